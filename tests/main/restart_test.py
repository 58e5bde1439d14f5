#!/usr/bin/env python3
"""Runs of Vortan stopped through restart files and resumed (run mode 1): the
resumed run of a self-gravitating group with gas ends where an uninterrupted one ends,
bit for bit (the files are a memory image, and the same tasks carry on with
the same operations in the same order); changed parameters, a longer TimeMax,
restart sets that must be refused, writes that fail, and the I/O bandwidth run
mode 9."""
import filecmp
import math
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import unittest

import harness as hn
import restart_files as rf
from run_test import read_snapshot

ARGS = None
# gas and collisionless particles mixed, so the resumed run carries the
# neighbour tree and the smoothing lengths too
NGAS, NDM = 64, 200
BOUND = 0.01  # mass of a particle of the self-gravitating group
FREE = 1e-20  # their attraction stays below 1e-12: they move on straight lines
# MaxMemSize of runs that must stop while they read a set: no room for the
# walks, so that the shared memory of the tasks is set up quickly
REFUSED_MEM = 20


def write_ics(path, pos, vel, ids, mass):
    """Legacy binary file: NGAS gas particles, then NDM of type 1, table masses."""
    n = len(ids)
    header = hn.legacy_header([NGAS, NDM, 0, 0, 0, 0], [mass, mass, 0, 0, 0, 0], 0.0)
    hn.write_format1(path, header, [struct.pack(f"<{3 * n}f", *[c for p in pos for c in p]),
                                    struct.pack(f"<{3 * n}f", *[c for v in vel for c in v]),
                                    struct.pack(f"<{n}I", *ids)] + ([struct.pack(f"<{NGAS}f", *([1.0] * NGAS))] if NGAS else []))


class RestartCase(unittest.TestCase):
    """A group of particles, its parameters and runs of it; no cases. The
    paths of the programs come from the ARGS of the script that runs."""

    @property
    def args(self):
        return sys.modules["__main__"].ARGS

    def setUp(self):
        self.dir = hn.scratch_dir(self, "vortan_restart_")
        rng = random.Random(11)
        self.ids = list(range(1, NGAS + NDM + 1))
        self.pos = [[rng.uniform(-1, 1) for _ in range(3)] for _ in self.ids]
        self.vel = [[rng.uniform(-2, 2) for _ in range(3)] for _ in self.ids]
        self.masses(BOUND)
        with open(self.args.param) as f:
            self.base = f.read()

    def masses(self, m):
        write_ics(os.path.join(self.dir, "ics"), self.pos, self.vel, self.ids, m)

    def out(self, name="out"):
        return os.path.join(self.dir, name)

    def param(self, out="out", **values):
        values.setdefault("InitCondFile", os.path.join(self.dir, "ics"))
        values.setdefault("OutputDir", self.out(out))
        values.setdefault("ICFormat", 1)
        values.setdefault("SnapFormat", 1)
        values.setdefault("TimeBegin", 0.0)
        values.setdefault("TimeMax", 1.0)
        values.setdefault("TimeOfFirstSnapshot", 0.0)
        values.setdefault("TimeBetSnapshot", 0.25)
        values.setdefault("MaxSizeTimestep", 0.05)
        values.setdefault("MaxMemSize", 200)  # room for the gravity walk's work stack
        return hn.write_params(self.base, os.path.join(self.dir, f"param_{out}.txt"), **values)

    def vortan(self, ranks, param, *mode, expect=0):
        rc, text = hn.run(self.args.mpiexec, ranks, self.args.vortan, param, *mode, cwd=self.dir, timeout=300)
        if expect is not None:
            self.assertEqual(rc, expect, text[-3000:])
        return text

    def vortan_limited(self, task, nbytes, param, *mode):
        """Runs on 2 tasks, the files of one of them limited to nbytes: its
        writes past that fail (EFBIG) as on a full disk. MPI's shared-memory
        transport maps files that the limit would cap too, so it is left out."""
        limiter = ("import os, resource, signal, sys; signal.signal(signal.SIGXFSZ, signal.SIG_IGN); "
                   f"resource.setrlimit(resource.RLIMIT_FSIZE, ({nbytes}, {nbytes})); os.execv(sys.argv[1], sys.argv[1:])")
        prog = [self.args.vortan, param] + [str(m) for m in mode]
        cmd = [self.args.mpiexec]
        for t in range(2):
            cmd += ([":"] if t else []) + ["-n", "1"] + ([sys.executable, "-c", limiter] if t == task else []) + prog
        env = dict(os.environ, UCX_TLS="self,tcp")
        p = subprocess.run(cmd, cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300, env=env)
        return p.returncode, p.stdout

    def snapshots(self, out="out", base="snap"):
        return sorted(f for f in os.listdir(self.out(out)) if re.fullmatch(base + r"_\d{3}", f))

    def stopped_set(self, ranks, out="out", control="stop", **values):
        """A run stopped after its first step; its restart files are left."""
        shutil.rmtree(self.out(out), ignore_errors=True)
        os.makedirs(self.out(out))
        if control:
            open(os.path.join(self.out(out), control), "w").close()
        return self.vortan(ranks, self.param(out, **values))

    def assert_same_snapshots(self, out, ref, text):
        names = self.snapshots(ref)
        self.assertEqual(self.snapshots(out), names, text[-3000:])
        for n in names:
            self.assertTrue(filecmp.cmp(os.path.join(self.out(out), n), os.path.join(self.out(ref), n), shallow=False),
                            f"{n} differs from the uninterrupted run")


class RestartTest(RestartCase):

    def resumed_runs_end_where_an_uninterrupted_run_ends(self, ranks):
        def from_backups(out):
            # the set of the step before the last: the backups of the final set
            rdir = os.path.join(self.out(out), "restartfiles")
            for f in os.listdir(rdir):
                if f.startswith("bak-"):
                    os.replace(os.path.join(rdir, f), os.path.join(rdir, f[4:]))

        cases = [
            # name, control file, parameters of the first run, step before resuming, ranks; the resumed run takes the
            # same parameters, but for the ones that interrupted the first run
            ("stop file, one file at a time", "stop", {"MaxFilesWithConcurrentIO": 1}, None, (1, 2, hn.ISLANDS)),
            ("CPU budget, all files at once", None, {"TimeLimitCPU": "1e-9", "MaxFilesWithConcurrentIO": 0}, None, (2,)),
            ("restart request, then the backups", "restart", {}, from_backups, (2,)),
            ("regular interval, then the backups", None, {"CpuTimeBetRestartFile": 0}, from_backups, (2, hn.ISLANDS)),
        ]
        triggers = ("TimeLimitCPU", "CpuTimeBetRestartFile")
        # half the run: 70 steps, three snapshots
        first_half = {"TimeMax": 0.5}
        self.vortan(ranks, self.param("ref", **first_half))
        for name, control, first, prepare, where in cases:
            if ranks not in where:
                continue
            with self.subTest(ranks=ranks, case=name):
                text = self.stopped_set(ranks, control=control, **first_half, **first)
                ntask = {1: 1, 2: 2, hn.ISLANDS: 4}[ranks]
                if "TimeLimitCPU" in first:
                    self.assertTrue(os.path.exists(os.path.join(self.out(), "cont")))
                if first.get("MaxFilesWithConcurrentIO") == 1:
                    self.assertIn(f"RESTART: Writing restart files group #{ntask} out of {ntask}...", text)
                if first.get("MaxFilesWithConcurrentIO") == 0:
                    self.assertIn("NOTICE: MaxFilesWithConcurrentIO has been set to be equal to the number of processors", text)
                    self.assertNotIn("RESTART: Writing restart files group #2", text)
                if "CpuTimeBetRestartFile" in first:
                    # a set every step, each renaming the one before
                    self.assertGreater(text.count("RESTART: done renaming pre-existing restart files to bak files."), 10)
                if prepare:
                    prepare("out")
                resumed = {k: v for k, v in first.items() if k not in triggers}
                text = self.vortan(ranks, self.param(**first_half, **resumed), 1)
                self.assertIn("RESTART: Loading restart files...", text)
                modified = set(re.findall(r"RESTART: (\w+) modified from", text))
                self.assertEqual(modified, {k for k in first if k in triggers}, text[-3000:])
                self.assertIn("Final time=0.5 reached. Simulation ends.", text)
                self.assertFalse(os.path.exists(os.path.join(self.out(), "cont")))
                self.assert_same_snapshots("out", "ref", text)

    # one case per layout, so that -j spreads them
    def test_resumed_runs_end_where_an_uninterrupted_run_ends_on_one_task(self):
        self.resumed_runs_end_where_an_uninterrupted_run_ends(1)

    def test_resumed_runs_end_where_an_uninterrupted_run_ends_on_two_tasks(self):
        self.resumed_runs_end_where_an_uninterrupted_run_ends(2)

    def test_resumed_runs_end_where_an_uninterrupted_run_ends_on_two_islands(self):
        self.resumed_runs_end_where_an_uninterrupted_run_ends(hn.ISLANDS)

    def test_changed_parameters(self):
        # half the group's time: the snapshots of 0.25 and 0.5 tell the schedules apart
        first_half = {"TimeMax": 0.5}
        self.stopped_set(2, **first_half)
        saved = self.out("saved")
        shutil.copytree(self.out(), saved)
        cases = [
            # name, changes, message, snapshot base, snapshot times after the first
            ("unchanged", {}, None, "snap", [0.25, 0.5]),
            ("double", {"TimeBetSnapshot": 0.5}, "RESTART: TimeBetSnapshot modified from 0.25 to 0.5 while restarting at Time=0\n",
             "snap", [0.5]),
            ("string", {"SnapshotFileBase": "other"}, "RESTART: SnapshotFileBase modified from 'snap' to 'other' while restarting",
             "other", [0.25, 0.5]),
            ("int", {"MaxFilesWithConcurrentIO": 1}, "RESTART: MaxFilesWithConcurrentIO modified from 2 to 1 while restarting",
             "snap", [0.25, 0.5]),
            # fixed for a run: the files' values stay, each change announced
            ("fixed double", {"BoxSize": 77},
             "RESTART: BoxSize is fixed for a run; the value of the restart files is kept: 0 (the parameter file has 77)\n",
             "snap", [0.25, 0.5]),
            ("fixed double, a change below six digits", {"SofteningComovingClass1": 0.0200000001},
             "RESTART: SofteningComovingClass1 is fixed for a run; the value of the restart files is kept: 0.02 (the parameter "
             "file has 0.020000000099999998)\n", "snap", [0.25, 0.5]),
            ("fixed int", {"TypeOfOpeningCriterion": 0},
             "RESTART: TypeOfOpeningCriterion is fixed for a run; the value of the restart files is kept: 1 "
             "(the parameter file has 0)\n", "snap", [0.25, 0.5]),
            ("fixed string", {"InitCondFile": "elsewhere"},
             "RESTART: InitCondFile is fixed for a run; the value of the restart files is kept: '", "snap", [0.25, 0.5]),
            ("fixed and changeable together", {"CritOverDensity": 60, "UnitLength_in_cm": 3e24, "TimeBetSnapshot": 0.5},
             "RESTART: TimeBetSnapshot modified from 0.25 to 0.5 while restarting at Time=0\n", "snap", [0.5]),
        ]
        notices = {"fixed and changeable together": ["CritOverDensity", "UnitLength_in_cm"]}
        for name, changes, message, base, times in cases:
            with self.subTest(case=name):
                shutil.rmtree(self.out(), ignore_errors=True)
                shutil.copytree(saved, self.out())
                text = self.vortan(2, self.param(**first_half, **changes), 1)
                fixed = re.findall(r"RESTART: (\w+) is fixed for a run; the value of the restart files is kept", text)
                if message:
                    self.assertEqual(text.count(message), 1, text[-3000:])
                self.assertEqual(text.count("modified from"), int("modified from" in (message or "")), text[-3000:])
                want = notices.get(name, [] if not message or "modified from" in message else [next(iter(changes))])
                self.assertEqual(sorted(fixed), sorted(want), text[-3000:])
                names = [n for n in self.snapshots(base=base) if n != "snap_000"]
                self.assertEqual(names, [f"{base}_{n:03d}" for n in range(1, len(times) + 1)], text[-3000:])
                for n, t in zip(names, times):
                    self.assertAlmostEqual(read_snapshot(os.path.join(self.out(), n))[0], t, places=12)

    def test_longer_timemax_rescales_the_timeline(self):
        self.masses(FREE)
        self.vortan(2, self.param())
        saved = self.out("saved")
        shutil.copytree(self.out(), saved)

        text = self.vortan(2, self.param(TimeMax=3.0), 1)
        self.assertIn("RESTART: All.TimeMax has been changed in the parameterfile from 1 to 3. Need to adjust integer timeline.",
                      text)
        self.assertIn("Final time=3 reached. Simulation ends.", text)
        # the run goes on at the same times and stops at the new TimeMax
        names = self.snapshots()
        self.assertEqual(names, [f"snap_{n:03d}" for n in range(13)], text[-3000:])
        for n, name in enumerate(names):
            t, parts = read_snapshot(os.path.join(self.out(), name))
            self.assertAlmostEqual(t, 0.25 * n, places=12)
            # the collisionless ones (the snapshots' type 1) move on straight
            # lines; the gas feels its pressure
            self.assertEqual(sorted(parts), self.ids[NGAS:])
            worst = 0.0
            for i, x0, v in zip(self.ids[NGAS:], self.pos[NGAS:], self.vel[NGAS:]):
                for k in range(3):
                    x = struct.unpack("<f", struct.pack("<f", x0[k]))[0] + struct.unpack("<f", struct.pack("<f", v[k]))[0] * t
                    worst = max(worst, abs(parts[i][0][k] - x) / (1 + abs(x)))
            self.assertLess(worst, 3e-7, name)

        text = self.vortan(2, self.param(TimeMax=3.0), 1)
        self.assertIn("RESTART: the run has reached TimeMax=3 already", text)

        refusals = [
            (0.5, "It is not allowed to reduce All.TimeMax"),
            # every halving moves the particles one bin down, until none is left
            (1.0e8, "Error in readjust_timebase(). Minimum Timebin for particle"),
        ]
        for tmax, message in refusals:
            with self.subTest(TimeMax=tmax):
                shutil.rmtree(self.out(), ignore_errors=True)
                shutil.copytree(saved, self.out())
                text = self.vortan(2, self.param(TimeMax=tmax), 1, expect=None)
                self.assertIn(message, text)

    def test_refused_restart_sets(self):
        self.stopped_set(2)
        self.vortan(2, self.param("later"))  # a set of the same run at its end
        saved = self.out("saved")
        shutil.copytree(self.out(), saved)
        rdir = os.path.join(self.out(), "restartfiles")

        def f(t):
            return os.path.join(rdir, f"restart.{t}")

        def truncate(p, n):
            with open(p, "r+b") as fh:
                fh.truncate(os.path.getsize(p) - n)

        def append(p, data):
            with open(p, "ab") as fh:
                fh.write(data)

        cases = [
            # name, change to the set, tasks, message
            ("truncated", lambda: truncate(f(1), 10), 2, "I/O error (fread) has occured: end of file"),
            ("bytes after the last item", lambda: append(f(0), b"\0" * 8), 2, "is corrupt: it goes on after its last item"),
            # sealed again after the change: the checks behind the checksums
            ("particle count beyond the capacity",
             lambda: rf.patch(f(0), rf.where(f(0), "NumPart")[0], "<i", lambda v: 10 ** 6, seal=False), 2,
             "is corrupt: NumPart is 1000000"),
            ("gas capacity beyond the particle capacity",
             lambda: rf.patch(f(1), rf.where(f(1), "MaxPartSph")[0], "<i", lambda v: 10 ** 7), 2,
             "is corrupt: MaxPartSph is 10000000"),
            ("totals that the files do not add up to",
             lambda: [rf.patch(f(t), rf.where(f(t), "TotNumPart")[0], "<q", lambda v: v + 1) for t in (0, 1)], 2,
             f"they hold {NGAS + NDM} particles in all, but the run totals say {NGAS + NDM + 1}"),
            ("a time-bin list link out of range",
             lambda: rf.patch(f(1), rf.where(f(1), "next in bin gravity")[0] + 8, "<i", lambda v: 10 ** 6), 2,
             "restart.1' is corrupt: a time-bin list link is 1000000"),
            ("files of two different times", lambda: shutil.copy(os.path.join(self.out("later"), "restartfiles", "restart.1"), f(1)),
             2, "The restart file on task=1 is not consistent with the one on task=0"),
            ("files of two tasks swapped", lambda: (os.replace(f(0), f(9)), os.replace(f(1), f(0)), os.replace(f(9), f(1))), 2,
             "is corrupt: it holds the state of task 1"),
            ("a file missing", lambda: os.remove(f(1)), 2, "/restartfiles/restart.1' not found."),
            ("not a restart file", lambda: shutil.copy(os.path.join(self.dir, "ics"), f(0)), 2, "is not a restart file of this code"),
            ("written by 2 tasks, read by 1", lambda: None, 1, "were written by a run on 2 tasks, but this run has 1 tasks"),
            ("written by 2 tasks, read by 3", lambda: None, 3, "were written by a run on 2 tasks, but this run has 3 tasks"),
        ]
        for name, change, ranks, message in cases:
            with self.subTest(case=name):
                shutil.rmtree(self.out(), ignore_errors=True)
                shutil.copytree(saved, self.out())
                change()
                text = self.vortan(ranks, self.param(MaxMemSize=REFUSED_MEM), 1, expect=None)
                self.assertIn(message, text)
                self.assertIn("Code termination on task=", text)
                self.assertNotIn("Sync-Point 2,", text)

    def test_failed_writes_leave_the_previous_set(self):
        first_half = {"TimeMax": 0.5}  # the runs to the end: half the group's time
        # a file where the directory of the restart files belongs
        os.makedirs(self.out())
        open(os.path.join(self.out(), "restartfiles"), "w").close()
        open(os.path.join(self.out(), "stop"), "w").close()
        text = self.vortan(2, self.param(**first_half), expect=None)
        self.assertIn("restartfiles' is not a directory; restart files cannot be written there", text)

        # a full disk while the next set is written
        self.stopped_set(2, **first_half)
        rdir = os.path.join(self.out(), "restartfiles")

        def complete_files():
            # a task whose file was complete may leave it under its temporary name
            return {f: open(os.path.join(rdir, f), "rb").read() for f in os.listdir(rdir) if not f.endswith(".partial")}

        before = complete_files()
        self.assertEqual(sorted(before), ["restart.0", "restart.1"])
        open(os.path.join(self.out(), "stop"), "w").close()
        rc, text = self.vortan_limited(1, 1 << 14, self.param(**first_half), 1)
        self.assertNotEqual(rc, 0)
        self.assertRegex(text, r"I/O error \((fwrite|fflush)\) has occured: File too large")
        self.assertEqual(complete_files(), before, "the previous set was touched")
        self.assertFalse(os.path.lexists(os.path.join(rdir, "restart.1.partial")), "the failed file was left behind")

        # and it still resumes
        self.vortan(2, self.param("ref", **first_half))
        text = self.vortan(2, self.param(**first_half), 1)
        self.assert_same_snapshots("out", "ref", text)

    def test_bandwidth_mode(self):
        for ranks, levels in ((1, []), (2, [2]), (4, [4, 2])):
            with self.subTest(ranks=ranks):
                shutil.rmtree(self.out(), ignore_errors=True)
                text = self.vortan(ranks, self.param(), 9)
                found = re.findall(r"TEST: done\.  MaxFilesWithConcurrentIO=\s*(\d+)   load/save took \S+ sec, total size (\S+) MB", text)
                self.assertEqual([int(n) for n, _ in found], levels, text[-3000:])
                for _, mb in found:
                    self.assertAlmostEqual(float(mb), 10.0 * ranks)
                self.assertIn("\n\nTEST: Completed.\n", text)
                self.assertEqual(os.listdir(os.path.join(self.out(), "testdata")), [])


if __name__ == "__main__":
    hn.unittest_main("vortan", "param")
