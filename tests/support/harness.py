"""Shared pieces of the Python tests: parameter files, runs on N tasks or on two
shared-memory islands, and readers and writers of the particle files that share
no code with the engine (struct for formats 1 and 2, h5py for HDF5).

The tests find this module through PYTHONPATH, which ctest sets."""
import argparse
import atexit
import os
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np

# Six ranks on two shared-memory islands of three: each island sets one rank
# aside as listener, so four tasks compute.
ISLANDS = "islands"
ISLAND_LAYOUT = ["-launcher", "fork", "-hosts", "nodeA:3,nodeB:3", "-n", "6"]


# --- command line of a test script -----------------------------------------

def unittest_main(*programs):
    """Runs the unittest cases of the calling script and exits. The script
    takes --mpiexec and --NAME PATH for each name given (made absolute), which
    the cases read from the script's global ARGS; the remaining arguments
    select cases."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--mpiexec", required=True)
    for name in programs:
        ap.add_argument(f"--{name}", required=True, type=os.path.abspath)
    args, rest = ap.parse_known_args()
    sys.modules["__main__"].ARGS = args
    signal.signal(signal.SIGTERM, _interrupted)
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest, verbosity=2)


def _interrupted(signum, frame):
    # as an interrupt from the keyboard: the running program is killed (run)
    # and the scratch directories go at the exit
    raise KeyboardInterrupt(f"signal {signum}")


# --- scratch directories ----------------------------------------------------

_scratch = set()


def _remove(path):
    shutil.rmtree(path, ignore_errors=True)
    _scratch.discard(path)


atexit.register(lambda: [_remove(d) for d in list(_scratch)])


def scratch_dir(test, prefix):
    """A new directory in the temp folder (TMPDIR) for a test case, or, given
    a TestCase class (in setUpClass), for all its cases. It goes when the case
    or the class is done, whether it passed or failed, also when setUp fails
    after making it, and at the latest when the script exits, also after an
    interrupt or SIGTERM."""
    path = tempfile.mkdtemp(prefix=prefix)
    _scratch.add(path)
    (test.addClassCleanup if isinstance(test, type) else test.addCleanup)(_remove, path)
    return path


# --- parameter files --------------------------------------------------------

def set_params(text, **values):
    """The parameter text with the value of each tag replaced; every tag must
    appear exactly once."""
    for tag, value in values.items():
        text, n = re.subn(rf"(?m)^{tag}\s+\S+", f"{tag} {value}", text)
        if n != 1:
            raise AssertionError(f"parameter {tag} found {n} times")
    return text


def write_params(base_text, path, **values):
    with open(path, "w") as f:
        f.write(set_params(base_text, **values))
    return path


# --- runs -------------------------------------------------------------------

def command(mpiexec, ranks, exe, *args):
    """ranks: None (no launcher), a task count, or ISLANDS."""
    cmd = [exe] + [str(a) for a in args]
    if ranks == ISLANDS:
        return [mpiexec] + ISLAND_LAYOUT + cmd
    if ranks is not None:
        return [mpiexec, "-n", str(ranks)] + cmd
    return cmd


def disk_full_at(nbytes):
    """For run(): no file of the run may grow beyond nbytes; writes past that
    fail with EFBIG as on a full disk (the signal that would kill the process
    is ignored). MPI's shared-memory transport maps files that the limit would
    cap too, so it is left out: a run under this limit is a run on one host."""
    def limit():
        os.environ["UCX_TLS"] = "self,tcp"
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (nbytes, nbytes))
    return limit


def run(mpiexec, ranks, exe, *args, cwd=None, timeout=300, interleave=True, preexec=None):
    """Runs exe; returns (exit status, output). The output is standard output
    and error as they came, or, without interleave, standard output followed
    by standard error (for output parsed line by line). A run that does not
    end in time gives status -1. preexec (e.g. disk_full_at) runs in the
    child before exe."""
    cmd = command(mpiexec, ranks, exe, *args)
    err = subprocess.STDOUT if interleave else subprocess.PIPE
    try:
        p = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=err, text=True, timeout=timeout, preexec_fn=preexec)
    except subprocess.TimeoutExpired as e:
        text = [x.decode(errors="replace") if isinstance(x, bytes) else (x or "") for x in (e.stdout, e.stderr)]
        return -1, f"timed out after {timeout} s: {' '.join(cmd)}\n{text[0]}{text[1]}"
    return p.returncode, p.stdout + (p.stderr or "")


# --- particle files ---------------------------------------------------------

HEADER = struct.Struct("<6i6d2d2i6I2i5d6I3if6q")
assert HEADER.size == 256
BLOCKS = [  # label, dataset, values, numpy type, selection
    ("POS ", "Coordinates", 3, "<f4", "all"),
    ("VEL ", "Velocities", 3, "<f4", "all"),
    ("ID  ", "ParticleIDs", 1, "<u4", "all"),
    ("MASS", "Masses", 1, "<f4", "mass"),
    ("U   ", "InternalEnergy", 1, "<f4", "gas"),
    ("RHO ", "Density", 1, "<f4", "gas"),
    ("HSML", "SmoothingLength", 1, "<f4", "gas"),
    ("SFR ", "StarFormationRate", 1, "<f4", "gas"),
    ("AGE ", "StellarFormationTime", 1, "<f4", "age"),
    ("Z   ", "Metallicity", 1, "<f4", "z"),
    ("NE  ", "ElectronAbundance", 1, "<f4", "gas"),
]

# What the readers found wrong with a file's structure, in reading order.
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def record(payload):
    """One Fortran record: the payload between two length words."""
    return struct.pack("<i", len(payload)) + payload + struct.pack("<i", len(payload))


def legacy_header(npart, mass, time, redshift=0.0, flag_sfr=0, flag_feedback=0, flag_cooling=0, num_files=1, box=0.0,
                  omega0=0.0, omega_lambda=0.0, hubble_param=0.0, hubble=0.0):
    """The 256-byte header of formats 1 and 2 of one lone file holding npart."""
    return HEADER.pack(*npart, *mass, time, redshift, flag_sfr, flag_feedback, *npart, flag_cooling, num_files, box, omega0,
                       omega_lambda, hubble_param, hubble, *([0] * 6), 0, 0, 0, 0.0, *npart)


def write_format1(path, header, blocks):
    """A format-1 file: the header record, then one record per block payload."""
    with open(path, "wb") as f:
        f.write(record(header))
        for payload in blocks:
            f.write(record(payload))


def parse_header(raw):
    v = HEADER.unpack(raw)
    return {"npart": v[0:6], "mass": v[6:12], "time": v[12], "redshift": v[13], "num_files": v[23], "low": v[16:22],
            "high": v[29:35], "total": v[39:45]}


def selected(sel, t, npart, mass):
    if npart[t] == 0:
        return False
    return {"all": True, "gas": t == 0, "mass": mass[t] == 0, "age": t == 4, "z": t in (0, 4)}[sel]


def read_legacy(path, fmt):
    """Reader of formats 1 and 2 that checks every record marker and label.
    Returns (header, {(type, dataset): values})."""
    with open(path, "rb") as f:
        data = f.read()
    pos = 0

    def next_record(expect_label):
        nonlocal pos
        if fmt == 2:
            a, lab, skip, b = struct.unpack_from("<i4sii", data, pos)
            check(a == 8 and b == 8, f"{path}: label record markers {a} {b}")
            check(lab.decode() == expect_label, f"{path}: label {lab!r} != {expect_label!r}")
            pos += 16
        (n1,) = struct.unpack_from("<i", data, pos)
        body = data[pos + 4: pos + 4 + n1]
        (n2,) = struct.unpack_from("<i", data, pos + 4 + n1)
        check(n1 == n2, f"{path}: record markers {n1} != {n2}")
        if fmt == 2:
            check(skip == n1 + 8, f"{path}: label skip {skip} != N + 8 = {n1 + 8}")
        pos += n1 + 8
        return body

    h = parse_header(next_record("HEAD"))
    npart, mass = h["npart"], h["mass"]
    fields = {}
    for label, name, nv, dt, sel in BLOCKS:
        types = [t for t in range(6) if selected(sel, t, npart, mass)]
        if not types:
            continue
        arr = np.frombuffer(next_record(label), dtype=dt)
        check(arr.size == nv * sum(npart[t] for t in types), f"{path}: {name} length")
        off = 0
        for t in types:
            n = npart[t] * nv
            fields[(t, name)] = arr[off: off + n].reshape(-1, nv) if nv > 1 else arr[off: off + n]
            off += n
    check(pos == len(data), f"{path}: {len(data) - pos} trailing bytes")
    return h, fields


def read_hdf5(path):
    """Reader of format 3 that checks the header, groups, datasets and types.
    Returns (header, {(type, dataset): values})."""
    import h5py

    fields = {}
    with h5py.File(path, "r") as f:
        hd = f["Header"].attrs
        check(hd["NumPart_ThisFile"].dtype == np.uint32, f"{path}: NumPart_ThisFile dtype")
        check(hd["NumPart_Total"].dtype == np.uint64, f"{path}: NumPart_Total dtype")
        for a in ("MassTable", "Time", "Redshift", "BoxSize", "NumFilesPerSnapshot", "Git_commit", "Git_date"):
            check(a in hd, f"{path}: attribute {a}")
        check("Config" in f and "Parameters" in f, f"{path}: Config/Parameters groups")
        check(f["Config"].attrs["NTYPES"] == 6.0, f"{path}: Config NTYPES")
        npart = [int(x) for x in hd["NumPart_ThisFile"]]
        mass = [float(x) for x in hd["MassTable"]]
        h = {"npart": npart, "mass": mass, "num_files": int(hd["NumFilesPerSnapshot"]),
             "total": [int(x) for x in hd["NumPart_Total"]], "time": float(hd["Time"]), "redshift": float(hd["Redshift"])}
        for t in range(6):
            g = f"PartType{t}"
            check((g in f) == (npart[t] > 0), f"{path}: group {g} presence")
            if g not in f:
                continue
            for label, name, nv, dt, sel in BLOCKS:
                want = selected(sel, t, npart, mass) or (sel in ("age", "z") and t in (2, 3))
                check((name in f[g]) == want, f"{path}: {g}/{name} presence")
                if name in f[g]:
                    d = f[g][name]
                    check(d.dtype == np.dtype(dt), f"{path}: {g}/{name} dtype {d.dtype}")
                    check(d.shape == ((npart[t], nv) if nv > 1 else (npart[t],)), f"{path}: {g}/{name} shape")
                    fields[(t, name)] = d[...]
            if "Coordinates" in f[g]:
                check(f[g]["Coordinates"].attrs["to_cgs"] > 0, f"{path}: unit attributes")
    return h, fields


def particles(base, fmt, nfiles):
    """ID -> (type, pos, vel, mass, u) of a file set."""
    names = [base] if nfiles == 1 else [f"{base}.{k}" for k in range(nfiles)]
    out = {}
    for name in names:
        h, fl = read_hdf5(name + ".hdf5") if fmt == 3 else read_legacy(name, fmt)
        check(h["num_files"] == nfiles, f"{name}: num_files {h['num_files']} != {nfiles}")
        for t in range(6):
            if h["npart"][t] == 0:
                continue
            ids = fl[(t, "ParticleIDs")]
            for i, pid in enumerate(ids):
                m = fl[(t, "Masses")][i] if (t, "Masses") in fl else np.float32(h["mass"][t])
                u = fl[(t, "InternalEnergy")][i] if t == 0 else 0
                out[int(pid)] = (t, tuple(fl[(t, "Coordinates")][i]), tuple(fl[(t, "Velocities")][i]), float(np.float32(m)),
                                 float(u))
    return out
