#!/usr/bin/env python3
"""Particle files written and read by vortan-ics, checked with readers that
share no code with the engine: struct for the binary formats, h5py for HDF5."""
import argparse
import math
import os
import re
import shutil
import struct
import sys
import tempfile

import h5py
import numpy as np

import harness
from harness import BLOCKS, ISLANDS, check, failures, parse_header, particles, read_legacy


class Tool:
    def __init__(self, exe, mpiexec, work):
        self.exe, self.mpiexec, self.work = exe, mpiexec, work

    def run(self, ranks, *args, timeout=300, preexec=None):
        """ranks: None (no launcher), a task count, or ISLANDS."""
        return harness.run(self.mpiexec, ranks, self.exe, *args, cwd=self.work, timeout=timeout, interleave=False,
                           preexec=preexec)

    def dump(self, ranks, base, fmt):
        rc, out = self.run(ranks, "dump", base, "--from", fmt)
        check(rc == 0, f"dump {base} fmt {fmt} on {ranks}: rc={rc}\n{out[-2000:]}")
        rows = {}
        for line in out.splitlines():
            if line.startswith("P "):
                v = line.split()
                rows[int(v[1])] = (int(v[2]), [float(x) for x in v[3:]])
        return rows


def close(a, b, rel=2e-7):
    if not (math.isfinite(a) and math.isfinite(b)):  # inf would pass any relative bound
        return False
    return abs(a - b) <= rel * max(abs(a), abs(b), 1e-30)


def compare_dump(rows, ref, what):
    check(set(rows) == set(ref), f"{what}: ID sets differ ({len(rows)} vs {len(ref)})")
    bad = 0
    for pid, (t, v) in rows.items():
        if pid not in ref:
            continue
        rt, rpos, rvel, rmass, ru = ref[pid]
        ok = t == rt and all(close(v[k], rpos[k]) for k in range(3)) and all(close(v[3 + k], rvel[k]) for k in range(3))
        ok = ok and close(v[6], rmass) and close(v[7], ru)
        bad += not ok
    check(bad == 0, f"{what}: {bad} particles differ")


def round_trips(tool):
    # Per format: writer tasks, files, reader tasks. Together they cover 1 to 4
    # tasks and two islands on both sides, one and several files, even and
    # uneven spreads of files over tasks, and counts not divisible by the
    # task numbers. The particles must be the same in every case.
    layouts = {
        "collapse": [(1, 1, 2), (2, 2, 3), (4, 3, 1), (4, 1, 3), (ISLANDS, 3, None)],
        "plummer": [(1, 1, 4), (3, 3, 2)],
    }
    sizes = {"collapse": 301, "plummer": 257}
    ref = {}
    for fmt in (1, 2, 3):
        for model, rows in layouts.items():
            for writers, nfiles, readers in rows:
                # reading on the islands once is enough; elsewhere on one task
                readers = readers or (ISLANDS if fmt == 3 else 1)
                n = sizes[model]
                base = f"rt_{model}_{fmt}_{writers}_{nfiles}"
                rc, out = tool.run(writers, model, base, "--format", fmt, "--files", nfiles, "--n", n, "--concurrent", 1)
                check(rc == 0, f"write {base}: rc={rc}\n{out[-2000:]}")
                if rc:
                    continue
                got = particles(os.path.join(tool.work, base), fmt, nfiles)
                if model not in ref:
                    ref[model] = got
                    check(len(got) == n, f"{base}: {len(got)} particles")
                check(got == ref[model], f"{base}: particles differ from the reference")
                compare_dump(tool.dump(readers, base, fmt), got, f"read back {base} on {readers}")


def conversion_chain(tool):
    rc, out = tool.run(2, "collapse", "cv1", "--format", 1, "--n", 500)
    check(rc == 0, f"write cv1: {out[-1000:]}")
    chain = [("cv1", 1, "cv2", 2, 3), ("cv2", 2, "cv3", 3, 1), ("cv3", 3, "cv4", 1, 4)]
    for src, f1, dst, f2, ranks in chain:
        rc, out = tool.run(ranks, "convert", src, dst, "--from", f1, "--to", f2)
        check(rc == 0, f"convert {src}->{dst}: rc={rc}\n{out[-2000:]}")
    a = particles(os.path.join(tool.work, "cv1"), 1, 1)
    b = particles(os.path.join(tool.work, "cv4"), 1, 1)
    check(a == b, "conversion 1 -> 2 -> 3 -> 1 changed the particles")
    check(any(p[4] != 0 for p in a.values()), "conversion test needs non-zero internal energies")


def patch(path, offset, fmt, *values):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(struct.pack(fmt, *values))


def legacy_offsets(path, fmt):
    """label -> offset of the leading length word of its data record."""
    data = open(path, "rb").read()
    pos, out, i = 0, {}, 0
    order = ["HEAD"] + [b[0] for b in BLOCKS]
    while pos < len(data):
        if fmt == 2:
            lab = data[pos + 4: pos + 8].decode()
            out[lab + "@label"] = pos
            pos += 16
        else:
            lab = None
        (n,) = struct.unpack_from("<i", data, pos)
        out[lab or f"#{i}"] = pos
        pos += n + 8
        i += 1
    return out


def failure_table(tool):
    w = tool.work
    for fmt in (1, 2, 3):
        rc, out = tool.run(None, "collapse", f"good{fmt}", "--format", fmt, "--n", 200)
        check(rc == 0, f"write good{fmt}")
    ext = {1: "", 2: "", 3: ".hdf5"}

    def variant(fmt, name, mutate):
        src = os.path.join(w, f"good{fmt}{ext[fmt]}")
        dst = os.path.join(w, f"{name}{ext[fmt]}")
        shutil.copy(src, dst)
        mutate(dst)
        return name

    rc, out = tool.run(2, "collapse", "goodset", "--format", 1, "--files", 2, "--n", 200)
    check(rc == 0, f"write goodset: {out[-800:]}")

    def set_variant(name, filenr, num_files, *header_patches):
        """goodset with num_files of one file replaced, and further (file,
        offset in the header, struct format, value) patches."""
        for k in range(2):
            shutil.copy(os.path.join(w, f"goodset.{k}"), os.path.join(w, f"{name}.{k}"))
        patch(os.path.join(w, f"{name}.{filenr}"), 4 + 124, "<i", num_files)
        for k, at, f, v in header_patches:
            patch(os.path.join(w, f"{name}.{k}"), 4 + at, f, v)
        return name

    def truncate(p):
        os.truncate(p, os.path.getsize(p) * 6 // 10)

    o1 = legacy_offsets(os.path.join(w, "good1"), 1)
    o2 = legacy_offsets(os.path.join(w, "good2"), 2)
    pos_len = struct.unpack_from("<i", open(os.path.join(w, "good1"), "rb").read(), o1["#1"])[0]

    def h5mod(fn):
        def m(p):
            with h5py.File(p, "r+") as f:
                fn(f)
        return m

    def short_coords(f):
        del f["PartType0/Coordinates"]
        f["PartType0"].create_dataset("Coordinates", data=np.zeros((150, 3), "f4"))

    def del_ids(f):
        del f["PartType0/ParticleIDs"]

    def h5_as_float(path):
        def m(f):
            if path.startswith("Header/"):
                name = path.split("/")[1]
                v = f["Header"].attrs[name].astype("f8")
                del f["Header"].attrs[name]
                f["Header"].attrs.create(name, v)
            else:
                d = f[path][...].astype("f8")
                del f[path]
                f.create_dataset(path, data=d)
        return m

    def h5_attr_resized(name):
        def m(f):
            v = f["Header"].attrs[name]
            del f["Header"].attrs[name]
            f["Header"].attrs.create(name, np.concatenate([v, v]))
        return m

    def values(label, k, fmt, *v, f=1):
        """Patches the float32 values from value k on in the record at label."""
        o = (o1 if f == 1 else o2)[label]
        return lambda p: patch(p, o + 4 + 4 * k, fmt, *v)

    def all_masses_zero(p):
        (n,) = struct.unpack_from("<i", open(p, "rb").read(), o1["#4"])
        patch(p, 4 + 24, "<6d", *([0.0] * 6))
        patch(p, o1["#4"] + 4, f"<{n // 4}f", *([0.0] * (n // 4)))

    def wide_h5_ids(f):
        ids = f["PartType0/ParticleIDs"][...].astype("u8") + (np.uint64(1) << np.uint64(32))
        del f["PartType0/ParticleIDs"]
        f["PartType0"].create_dataset("ParticleIDs", data=ids)

    cases = [
        # name, fmt, file (None: missing), expected message
        ("missing", 1, None, r"Can't find files, neither as"),
        ("trunc1", 1, variant(1, "trunc1", truncate), r"truncated"),
        ("trunc2", 2, variant(2, "trunc2", truncate), r"truncated"),
        ("trunc3", 3, variant(3, "trunc3", truncate), r"Error detected in HDF5: unable to open file"),
        ("marker", 1, variant(1, "marker", lambda p: patch(p, o1["#1"] + 4 + pos_len, "<i", pos_len - 12)),
         r"incorrect block-sizes detected"),
        ("headlen", 1, variant(1, "headlen", lambda p: patch(p, 0, "<i", 255)), r"incorrect VORTAN2 header format"),
        ("label", 2, variant(2, "label", lambda p: patch(p, o2["POS @label"] + 4, "4s", b"XXXX")), r"Block 'POS ' not found"),
        ("labelword", 2, variant(2, "labelword", lambda p: patch(p, o2["VEL @label"], "<i", 9)), r"Incorrect Format \(blksize=9\)"),
        ("skip", 2, variant(2, "skip", lambda p: patch(p, o2["POS @label"] + 8, "<i", 1 << 30)), r"bytes to the next label"),
        ("negcount", 1, variant(1, "negcount", lambda p: patch(p, 4, "<i", -5)), r"negative"),
        ("count+1", 1, variant(1, "count+1", lambda p: patch(p, 4, "<i", 201)), r"record length .* does not fit|truncated"),
        ("numfiles", 1, variant(1, "numfiles", lambda p: patch(p, 4 + 124, "<i", 1 << 30)), r"num_files"),
        # only a lone file may leave num_files unset
        ("nf0later", 1, set_variant("nf0later", 1, 0), r"file '.*nf0later\.1': corrupt header, num_files=0 in a file of a set"),
        ("nfneglater", 1, set_variant("nfneglater", 1, -2), r"file '.*nfneglater\.1': corrupt header, num_files=-2"),
        ("nf0first", 1, set_variant("nf0first", 0, 0), r"file: '.*nf0first\.0' says num_files=0"),
        ("nonfinite", 1, variant(1, "nonfinite", lambda p: patch(p, o1["#1"] + 4 + 12, "<f", float("nan"))), r"non-finite"),
        ("empty", 1, variant(1, "empty", lambda p: (patch(p, 4, "<i", 0), patch(p, 4 + 208, "<q", 0))), r"no particles"),
        ("h5shape", 3, variant(3, "h5shape", h5mod(short_coords)), r"dataset 'Coordinates' of particle type 0 has shape"),
        ("h5ids", 3, variant(3, "h5ids", h5mod(del_ids)), r"required dataset 'ParticleIDs' is missing"),
        ("h5ids64", 3, variant(3, "h5ids64", h5mod(wide_h5_ids)),
         r"dataset 'ParticleIDs' of particle type 0 holds integers that do not fit the 4-byte type"),
        # the files of a set hold one snapshot: time, file count, mass table and totals agree
        ("settime", 1, set_variant("settime", 1, 2, (1, 72, "<d", 0.5)),
         r"file '.*settime\.1' does not belong to the set of '.*settime\.0': its time is 0\.5"),
        ("setmass", 1, set_variant("setmass", 1, 2, (1, 24 + 8, "<d", 3.0)),
         r"file '.*setmass\.1' does not belong to the set of '.*setmass\.0': its mass table is 3 for type 1"),
        # and the totals of the set are what its files hold
        ("settotal", 1, set_variant("settotal", 1, 2, (0, 208, "<q", 250), (1, 208, "<q", 250)),
         r"file '.*settotal\.0' says its set holds 250 particles of type 0, but the 2 files of the set hold 200"),
        # one particle far out would collapse the rest onto one point of the integer frame
        ("outlier", 1, variant(1, "outlier", values("#1", 3 * 17, "<f", 1e17)),
         r"'.*outlier': particle ID \d+ \(type 0\) at \(1e\+17 .*lies far from the rest"),
        ("outlier38", 2, variant(2, "outlier38", values("POS ", 3 * 40 + 2, "<f", -3e38, f=2)),
         r"'.*outlier38': particle ID \d+ \(type 0\) at \(.* -3e\+38\) lies far from the rest"),
        # masses: finite and not negative, from the table or the particles, and not all zero
        ("negmass", 1, variant(1, "negmass", values("#4", 7, "<f", -1.0)),
         r"file '.*negmass': particle 7 of type 0 \(ID \d+\) has a mass of -1; a mass must be finite and not negative"),
        ("nanmass", 2, variant(2, "nanmass", values("MASS", 9, "<f", float("nan"), f=2)),
         r"file '.*nanmass': particle 9 of type 0 \(ID \d+\) has a mass of -?nan"),
        ("tablemass", 1, variant(1, "tablemass", lambda p: patch(p, 4 + 24 + 8 * 2, "<d", float("inf"))),
         r"file '.*tablemass': the mass-table entry of type 2 is inf; a mass must be finite and not negative"),
        ("nomass", 1, variant(1, "nomass", all_masses_zero), r"'.*nomass': every particle has zero mass"),
        # velocities and internal energies must be finite when read
        ("nanvel", 1, variant(1, "nanvel", values("#2", 3 * 5 + 1, "<f", float("inf"))),
         r"file '.*nanvel': particle 5 of type 0 has a velocity component of inf; it must be finite"),
        ("nanu", 3, variant(3, "nanu", h5mod(lambda f: f["PartType0/InternalEnergy"].__setitem__(11, np.nan))),
         r"file '.*nanu\.hdf5': particle 11 of type 0 \(ID \d+\) has an internal energy of -?nan"),
        # a labelled file in which one block appears twice
        ("twice", 2, variant(2, "twice", lambda p: patch(p, o2["RHO @label"] + 4, "4s", b"VEL ")),
         r"file '.*twice': block 'VEL ' appears twice"),
        # HDF5 failures name the file, the object and the cause
        ("h5nohead", 3, variant(3, "h5nohead", h5mod(lambda f: f.__delitem__("Header"))),
         r"unable to open group /Header\nfile: '.*h5nohead\.hdf5'\ncause: "),
        ("h5attrsize", 3, variant(3, "h5attrsize", h5mod(h5_attr_resized("MassTable"))),
         r"mismatch in size for attribute MassTable, expected size = 6, actual attribute size = 12\n"
         r"file: '.*h5attrsize\.hdf5'"),
        ("h5ntypes", 3, variant(3, "h5ntypes", h5mod(h5_attr_resized("NumPart_ThisFile"))),
         r"file '.*h5ntypes\.hdf5': length of attribute /Header/NumPart_ThisFile \(12\) does not match"),
        # integers stored as floating point would be truncated without a word
        ("h5floatcount", 3, variant(3, "h5floatcount", h5mod(h5_as_float("Header/NumPart_ThisFile"))),
         r"attribute NumPart_ThisFile holds floating-point values where integers are expected\nfile: '.*h5floatcount\.hdf5'"),
        ("h5floatids", 3, variant(3, "h5floatids", h5mod(h5_as_float("PartType0/ParticleIDs"))),
         r"file '.*h5floatids\.hdf5': dataset 'ParticleIDs' of particle type 0 holds floating-point values where integers"),
    ]
    for name, fmt, f, msg in cases:
        rc, out = tool.run(None, "dump", name if f else "nosuchfile", "--from", fmt)
        check(rc != 0, f"failure case {name}: exit status 0")
        check(re.search(msg, out) is not None, f"failure case {name}: message /{msg}/ not in output:\n{out[-1500:]}")

    # an error on two islands ends every rank, the listeners included
    rc, out = tool.run(ISLANDS, "dump", "nosuchfile", "--from", 1, timeout=120)
    check(rc > 0 and "Can't find files, neither as" in out, f"failure on islands: rc={rc} {out[-1500:]}")

    # 64-bit IDs: accepted when they fit, refused when high bits would be lost
    def wide_ids(high):
        def m(p):
            data = bytearray(open(p, "rb").read())
            at = o1["#3"]
            (n,) = struct.unpack_from("<i", data, at)
            ids = np.frombuffer(bytes(data[at + 4: at + 4 + n]), "<u4").astype("<u8") + (np.uint64(high) << np.uint64(32))
            rec = struct.pack("<i", 2 * n) + ids.tobytes() + struct.pack("<i", 2 * n)
            open(p, "wb").write(bytes(data[:at]) + rec + bytes(data[at + n + 8:]))
        return m

    rows = tool.dump(None, variant(1, "ids64", wide_ids(0)), 1)
    check(sorted(rows) == list(range(1, 201)), "64-bit IDs that fit are read exactly")
    rc, out = tool.run(None, "dump", variant(1, "ids64hi", wide_ids(1)), "--from", 1)
    check(rc != 0 and "does not fit into 32 bits" in out, f"64-bit IDs with high bits: {out[-800:]}")

    # the skipped star-formation block must still be consumed in format 1
    def sfr_and_z(p):
        for lab, val in (("#8", 7.0), ("#9", 0.02)):  # SFR, Z (no AGE for gas)
            at = o1[lab]
            (n,) = struct.unpack_from("<i", open(p, "rb").read(), at)
            patch(p, at + 4, f"<{n // 4}f", *([val] * (n // 4)))

    rows = tool.dump(None, variant(1, "sfrz", sfr_and_z), 1)
    check(rows and all(abs(v[10] - 0.02) < 1e-7 for _, v in rows.values()), "metallicity read from the wrong record")

    # a dataset missing for an optional field is zero-filled with a notice
    rc, out = tool.run(None, "dump", variant(3, "novel", h5mod(lambda f: f.__delitem__("PartType0/Velocities"))), "--from", 3)
    check(rc == 0 and "Dataset Velocities not present for particle type 0, using zero." in out, "missing optional dataset")

    # floating-point datasets stored as other writers store them (double,
    # big-endian) hold the same values, read by one task or handed to two
    def other_floats(f):
        for name, dt in (("Coordinates", "<f8"), ("Velocities", ">f4"), ("Masses", ">f8"), ("InternalEnergy", "<f8")):
            if name in f["PartType0"]:
                d = f[f"PartType0/{name}"][...].astype(dt)
                del f[f"PartType0/{name}"]
                f["PartType0"].create_dataset(name, data=d)
    floats = variant(3, "floats", h5mod(other_floats))
    ref = tool.dump(None, "good3", 3)
    for ranks in (None, 2):
        check(tool.dump(ranks, floats, 3) == ref, f"datasets of other float types read differently on {ranks or 1} task(s)")

    # a 4-byte float layout that is not IEEE single precision (11-bit exponent)
    # holds values beyond any float; they must arrive intact
    def wide_exponent(f):
        t = h5py.h5t.IEEE_F64LE.copy()
        t.set_fields(31, 20, 11, 0, 20)
        t.set_precision(32)
        t.set_size(4)
        u = f["PartType0/InternalEnergy"][...].astype("f8") * 1e45
        del f["PartType0/InternalEnergy"]
        d = h5py.h5d.create(f["PartType0"].id, b"InternalEnergy", t, h5py.h5s.create_simple(u.shape))
        d.write(h5py.h5s.ALL, h5py.h5s.ALL, u, mtype=h5py.h5t.NATIVE_DOUBLE)
    rows = tool.dump(None, variant(3, "widefloat", h5mod(wide_exponent)), 3)
    check(all(v[7] > 0 for _, v in ref.values()), "the reference gas has no internal energy to scale")
    bad = sum(not close(v[7], ref[i][1][7] * 1e45, 2e-6) for i, (_, v) in rows.items())
    check(rows.keys() == ref.keys() and bad == 0, f"internal energies in a non-IEEE 4-byte float type: {bad} differ")

    # unwritable place: the parent of the output is a regular file
    open(os.path.join(w, "afile"), "w").close()
    for fmt, msg in ((1, r"can't open file `.*afile/ic.partial' for writing"), (3, r"unable to create file .*afile/ic.hdf5")):
        rc, out = tool.run(None, "collapse", "afile/ic", "--format", fmt, "--n", 10)
        check(rc != 0 and re.search(msg, out) is not None, f"unwritable directory fmt {fmt}: {out[-800:]}")

    # a write that fails part-way (the disk is full after 64 kB) is reported
    # with the file and the system's error, removes the incomplete file and
    # leaves the previous good file untouched
    for fmt in (1, 2, 3):
        base = f"keep{fmt}"
        rc, _ = tool.run(None, "collapse", base, "--format", fmt, "--n", 100)
        final = os.path.join(w, base + ext[fmt])
        before = open(final, "rb").read()
        rc, out = tool.run(None, "collapse", base, "--format", fmt, "--n", 20000, preexec=harness.disk_full_at(65536))
        failed = r"I/O error \(f(write|flush|close)\) has occured: File too large" if fmt < 3 else \
            r"Error detected in HDF5: .*\nfile: '.*keep3\.hdf5\.partial'\ncause: .*File too large"
        check(rc != 0 and re.search(failed, out) is not None, f"failed write fmt {fmt} not reported: rc={rc} {out[-800:]}")
        check(f"the incomplete file '{base}{ext[fmt]}.partial' was removed" in out, f"failed write fmt {fmt}: no removal notice")
        check(not os.path.lexists(final + ".partial"), f"failed write fmt {fmt} left the .partial file behind")
        if os.path.lexists(final + ".partial"):
            os.unlink(final + ".partial")
        check(open(final, "rb").read() == before, f"failed write fmt {fmt} damaged the previous file")
        check(not os.path.exists(os.path.join(w, "bak-" + base + ext[fmt])), f"failed write fmt {fmt} moved the file to backup")

    # A link planted at the temporary name is removed, not followed: the
    # file it points to stays as it was and the new file is a regular file.
    for fmt in (1, 3):
        base, victim = f"linked{fmt}", os.path.join(w, f"victim{fmt}")
        open(victim, "wb").write(b"not yours\n")
        os.symlink(victim, os.path.join(w, base + ext[fmt] + ".partial"))
        rc, out = tool.run(None, "collapse", base, "--format", fmt, "--n", 30)
        final = os.path.join(w, base + ext[fmt])
        check(rc == 0 and open(victim, "rb").read() == b"not yours\n", f"link at the temporary name fmt {fmt}: target written\n{out[-800:]}")
        check(os.path.isfile(final) and not os.path.islink(final) and len(particles(os.path.join(w, base), fmt, 1)) == 30,
              f"link at the temporary name fmt {fmt}: the new file is not a regular file with the particles")

    # A set is replaced as a whole: when the second file cannot be written,
    # the first one, already complete, must not replace its old file either.
    rc, out = tool.run(2, "collapse", "whole", "--format", 1, "--files", 2, "--n", 100)
    check(rc == 0, f"write whole: {out[-800:]}")
    old = [open(os.path.join(w, f"whole.{k}"), "rb").read() for k in range(2)]
    os.mkdir(os.path.join(w, "whole.1.partial"))  # in the way, and cannot be removed as a file
    rc, out = tool.run(2, "collapse", "whole", "--format", 1, "--files", 2, "--n", 120, "--concurrent", 1)
    check(rc != 0 and "whole.1.partial" in out, f"set with an unwritable second file: rc={rc} {out[-800:]}")
    check([open(os.path.join(w, f"whole.{k}"), "rb").read() for k in range(2)] == old, "a failed set write replaced part of the set")
    check(not [f for f in os.listdir(w) if f.startswith("bak-whole") or f == "whole.0.partial"],
          f"a failed set write left files behind: {sorted(f for f in os.listdir(w) if 'whole' in f)}")
    os.rmdir(os.path.join(w, "whole.1.partial"))
    rc, out = tool.run(2, "collapse", "whole", "--format", 1, "--files", 2, "--n", 120)
    check(rc == 0 and len(particles(os.path.join(w, "whole"), 1, 2)) == 120 and
          len(particles(os.path.join(w, "bak-whole"), 1, 2)) == 100, f"set rewrite with backups: {out[-800:]}")

    # every 32-bit ID passes through unchanged, 2^31 and above included
    def high_ids(p):
        patch(p, o1["#3"] + 4, "<3I", 0xffffffff, 0x80000000, 0x80000001)
    src = variant(1, "highids", high_ids)
    want = set(range(4, 201)) | {0xffffffff, 0x80000000, 0x80000001}
    check(set(tool.dump(None, src, 1)) == want, "IDs of 2^31 and above read back changed")
    for fmt in (1, 3):
        rc, out = tool.run(2, "convert", src, f"highids_to{fmt}", "--from", 1, "--to", fmt)
        got = set(particles(os.path.join(w, f"highids_to{fmt}"), fmt, 1)) if rc == 0 else set()
        check(got == want, f"IDs of 2^31 and above written to format {fmt} changed: {sorted(got - want)[:3]}\n{out[-800:]}")

    # model options out of range are refused, naming the option
    for args, msg in ((("--n", -5), r"--n must be at least 1"), (("--mass", 0), r"--mass, --radius and --energy must be positive"),
                      (("--radius", "nan"), r"not a finite number: --radius nan"), (("--files", 1.5), r"not a whole number")):
        rc, out = tool.run(None, "plummer", "opts", *args)
        check(rc != 0 and re.search(msg, out) is not None, f"option {args}: rc={rc} {out[-500:]}")

    # a successful rewrite keeps the old file as backup
    rc, _ = tool.run(None, "collapse", "keep1", "--format", 1, "--n", 50)
    check(rc == 0, "rewrite of keep1")
    check(particles(os.path.join(w, "bak-keep1"), 1, 1).keys() == set(range(1, 101)), "backup holds the previous file")
    check(particles(os.path.join(w, "keep1"), 1, 1).keys() == set(range(1, 51)), "new file in place")


def header_totals_and_frames(tool):
    w = tool.work
    hdr = 4  # the header body follows the record's length word

    # Totals in the legacy header: high words 0, low words and 64-bit totals
    # equal to the counts.
    n = 301
    rc, out = tool.run(2, "collapse", "tot", "--format", 1, "--files", 2, "--n", n)
    check(rc == 0, f"write tot: {out[-800:]}")
    for k in range(2):
        h = parse_header(open(os.path.join(w, f"tot.{k}"), "rb").read()[hdr:hdr + 256])
        want = (n, 0, 0, 0, 0, 0)
        check(h["low"] == want and h["high"] == (0,) * 6 and h["total"] == want, f"tot.{k}: header totals {h}")

    # On reading, the 64-bit total is preferred; the two 32-bit words stand in
    # only when it is 0 (headers of older writers), high word included. A total
    # that the files do not hold is refused, naming it.
    cases = [
        # low word, high word, 64-bit total of gas in both files -> total read
        (n + 7, 0, n, n),
        (5, 3, n, n),
        (n, 0, 0, n),
        (n, 1, 0, (1 << 32) + n),
    ]
    refused = r"says its set holds (\d+) particles of type 0, but the 2 files of the set hold 301"
    for low, high, tot, want in cases:
        for k in range(2):
            shutil.copy(os.path.join(w, f"tot.{k}"), os.path.join(w, f"totp.{k}"))
            path = os.path.join(w, f"totp.{k}")
            patch(path, hdr + 96, "<I", low)
            patch(path, hdr + 168, "<I", high)
            patch(path, hdr + 208, "<q", tot)
        rc, out = tool.run(None, "dump", "totp", "--from", 1)
        if want != n:
            m = re.search(refused, out)
            check(rc != 0 and m is not None and int(m.group(1)) == want,
                  f"totals low={low} high={high} 64-bit={tot}: not refused with total {want}\n{out[-800:]}")
            continue
        m = re.search(r"READIC: Total number of particles :\s+(\d+)", out)
        rows = sum(line.startswith("P ") for line in out.splitlines())
        check(rc == 0 and m is not None and int(m.group(1)) == want and rows == n,
              f"totals low={low} high={high} 64-bit={tot}: read {m and m.group(1)}, {rows} particles, want {want}\n{out[-800:]}")

    # Zero extent: one particle, or all particles at one point, must still get
    # a frame of positive size in which the positions survive the round trip.
    # (A frame of size 0 maps every integer back onto its corner, so the
    # positions alone would not show it; the reported size does.)
    def at_point(point):
        def m(p):
            o = legacy_offsets(p, 1)["#1"]
            (ln,) = struct.unpack_from("<i", open(p, "rb").read(), o)
            patch(p, o + 4, f"<{ln // 4}f", *(point * (ln // 12)))
        return m

    frames = [
        # particles, position patched in (None: as generated), reading tasks
        (1, None, 2),
        (1, (1e12, -3e11, 2.5e11), None),
        (40, (3.25, -1.5, 7.0), 2),
        (40, (0.0, 0.0, 0.0), None),
    ]
    for i, (count, point, ranks) in enumerate(frames):
        base = f"frame{i}"
        rc, out = tool.run(None, "collapse", base, "--format", 1, "--n", count)
        check(rc == 0, f"write {base}: {out[-800:]}")
        if point:
            at_point(point)(os.path.join(w, base))
        _, fl = read_legacy(os.path.join(w, base), 1)
        want = {int(pid): tuple(fl[(0, "Coordinates")][j]) for j, pid in enumerate(fl[(0, "ParticleIDs")])}
        rc, out = tool.run(ranks, "dump", base, "--from", 1)
        m = re.search(r"READIC: Initial root node size: (\S+)", out)
        size = float(m.group(1)) if m else float("nan")
        check(rc == 0 and 0 < size < float("inf"), f"{base} ({count} at {point}) on {ranks}: frame size {size}\n{out[-800:]}")
        rows = {int(v[1]): [float(x) for x in v[3:6]] for v in (ln.split() for ln in out.splitlines() if ln.startswith("P "))}
        got = {pid: tuple(np.float32(x) for x in v) for pid, v in rows.items()}
        check(len(want) == count and got == want, f"{base} ({count} at {point}) on {ranks}: positions {list(got.items())[:2]} "
                                                  f"!= {list(want.items())[:2]}")

    # a lone file may leave num_files unset
    patch(os.path.join(w, "frame2"), hdr + 124, "<i", 0)
    rc, out = tool.run(None, "dump", "frame2", "--from", 1)
    check(rc == 0 and sum(line.startswith("P ") for line in out.splitlines()) == 40, f"lone file with num_files=0: {out[-800:]}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--mpiexec", required=True)
    ap.add_argument("--only", default="")
    a = ap.parse_args()
    if not os.path.exists(a.tool):
        sys.exit(f"{a.tool} not found: the ics/ folder must be part of the build (add_subdirectory(ics))")
    work = tempfile.mkdtemp(prefix="vortan_io_")
    try:
        tool = Tool(os.path.abspath(a.tool), a.mpiexec, work)
        groups = {"roundtrip": round_trips, "convert": conversion_chain, "failures": failure_table,
                  "headers": header_totals_and_frames}
        for name, fn in groups.items():
            if a.only and name != a.only:
                continue
            before = len(failures)
            fn(tool)
            print(f"{name}: {'ok' if len(failures) == before else 'FAILED'}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
