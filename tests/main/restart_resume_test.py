#!/usr/bin/env python3
"""Runs stopped through restart files at the steps where resuming is hardest,
resumed in run mode 1, and compared with the same run done in one go: the
snapshots (legacy binary, so the files hold nothing but the particles and the
time) byte for byte, and the step numbers and times of the logs line by line.

- gas and collisionless particles stopped at a step without a domain
  decomposition: gas has left the top-level leaves of its task since the last
  one, and the resumed run must walk the neighbour tree the stopped one
  walked;
- the same run with one step on another split of the tasks into
  shared-memory islands, so that sets are read on another layout than wrote
  them (the results then agree within the rounding of the snapshots);
- a star-forming cloud stopped at its end, right after a snapshot step that
  turned gas into stars, and continued with a larger TimeMax.

One ctest per case and layout (test_<case>_<layout>), so that -j spreads them.

usage: restart_resume_test.py --mpiexec M --vortan V --ics I --param P [cases]
"""
import filecmp
import math
import os
import random
import re
import struct
import unittest

import numpy as np

import harness as hn

ARGS = None

LAYOUTS = {
    "two_tasks": ["-n", "2"],
    "two_islands": hn.ISLAND_LAYOUT,  # 4 tasks and 2 listeners
}
# two tasks as two islands of one task and a listener each
TWO_TASKS_ON_TWO_ISLANDS = ["-launcher", "fork", "-hosts", "nodeA:2,nodeB:2", "-n", "4"]

# Hot gas in a sphere with density falling as 1/r inside a wider sphere of
# collisionless particles: the gas takes steps two to four times shorter than
# the rest, so that between decompositions (ActivePartFracForNewDomainDecomp
# 0.9) steps move part of the gas, which spreads out and leaves the leaves of
# its task.
NGAS, NDM, GAS_U = 2000, 2000, 20.0
GAS_RUN = {"TimeMax": 0.15, "TimeBetSnapshot": 0.05, "MaxSizeTimestep": 0.02, "ActivePartFracForNewDomainDecomp": 0.9}

# The cloud of the star-formation test (1000 gas particles, some of the inner
# ones turned into stars in every step), stopped after 5 Myr and continued to
# 10 Myr; snapshots every 2.5 Myr, the longest step.
CLOUD_N, CLOUD_T = 1000, 0.005
CLOUD_RUN = {"InitCondFile": "cloud", "TimeBetSnapshot": CLOUD_T / 2, "TimeBetStatistics": CLOUD_T / 5,
             "MaxSizeTimestep": CLOUD_T / 2, "GravityConstantInternal": 0, "CritPhysDensity": 10, "MaxSfrTimescale": 0.05,
             "UnitLength_in_cm": 3.085678e21, "UnitMass_in_g": 1.989e43, "UnitVelocity_in_cm_per_s": 1e5,
             **{f"{kind}Class{c}": 0.05 for kind in ("SofteningComoving", "SofteningMaxPhys") for c in (0, 1)}}

STEP = re.compile(r"^Sync-Point (\d+), Time: (\S+), .*Nsync-grv:\s+(\d+), Nsync-hyd:\s+(\d+)", re.M)


def steps(text):
    """(number, time, active particles, active gas) of every step a run's
    output reports."""
    return [(int(n), t, int(a), int(h)) for n, t, a, h in STEP.findall(text)]


def decomposed(text, step):
    return f"DOMAIN: Begin domain decomposition (sync-point {step})." in text


def write_gas_ics(path):
    rng = random.Random(5)
    pos, vel = [], []
    for i in range(NGAS + NDM):
        r = math.sqrt(rng.random()) if i < NGAS else 1.5 * rng.random() ** (1 / 3)
        c, phi = 2 * rng.random() - 1, 2 * math.pi * rng.random()
        s = math.sqrt(1 - c * c)
        pos.append((r * s * math.cos(phi), r * s * math.sin(phi), r * c))
        vel.append(tuple(rng.gauss(0, 0.1) for _ in range(3)))
    n, m = NGAS + NDM, 1.0 / (NGAS + NDM)
    header = hn.legacy_header([NGAS, NDM, 0, 0, 0, 0], [m, m, 0, 0, 0, 0], 0.0)
    hn.write_format1(path, header, [struct.pack(f"<{3 * n}f", *[c for p in pos for c in p]),
                                    struct.pack(f"<{3 * n}f", *[c for v in vel for c in v]),
                                    struct.pack(f"<{n}I", *range(1, n + 1)),
                                    struct.pack(f"<{NGAS}f", *([GAS_U] * NGAS))])


class ResumeTest(unittest.TestCase):
    def setUp(self):
        self.dir = hn.scratch_dir(self, "vortan_resume_")
        self.nparam = 0
        with open(ARGS.param) as f:
            self.base = f.read()

    def out(self, name):
        return os.path.join(self.dir, name)

    def param(self, out, **values):
        values.setdefault("OutputDir", self.out(out))
        values.setdefault("ICFormat", 1)
        values.setdefault("SnapFormat", 1)
        values.setdefault("TimeBegin", 0.0)
        values.setdefault("TimeOfFirstSnapshot", 0.0)
        values.setdefault("MaxMemSize", 200)
        self.nparam += 1
        return hn.write_params(self.base, os.path.join(self.dir, f"param_{self.nparam}.txt"), **values)

    def vortan(self, layout, param, *mode, stop=None):
        """A run (stop: the output directory gets a stop file first, so the
        run ends after its first step); its output."""
        if stop:
            os.makedirs(stop, exist_ok=True)
            open(os.path.join(stop, "stop"), "w").close()
        rc, text = hn.run(ARGS.mpiexec, None, ARGS.mpiexec, *layout, ARGS.vortan, param, *mode, cwd=self.dir, timeout=300)
        self.assertEqual(rc, 0, text[-3000:])
        return text

    def snapshots(self, out):
        return sorted(f for f in os.listdir(self.out(out)) if re.fullmatch(r"snap_\d{3}", f))

    def assert_same_snapshots(self, out, ref, names=None):
        names = names or self.snapshots(ref)
        self.assertEqual(self.snapshots(out), self.snapshots(ref))
        for n in names:
            self.assertTrue(filecmp.cmp(os.path.join(self.out(out), n), os.path.join(self.out(ref), n), shallow=False),
                            f"{n} differs from the uninterrupted run")

    def assert_close_snapshots(self, out, ref):
        """Every particle of every snapshot where the uninterrupted run has it,
        to the rounding of single precision over a few steps."""
        self.assertEqual(self.snapshots(out), self.snapshots(ref))
        for n in self.snapshots(ref):
            del hn.failures[:]
            a = hn.particles(os.path.join(self.out(out), n), 1, 1)
            b = hn.particles(os.path.join(self.out(ref), n), 1, 1)
            self.assertEqual(hn.failures, [])
            self.assertEqual(sorted(a), sorted(b), n)
            for pid in b:
                self.assertEqual(a[pid][0], b[pid][0], (n, pid))
                np.testing.assert_allclose(np.array(a[pid][1:3]), np.array(b[pid][1:3]), rtol=0, atol=1e-5,
                                           err_msg=f"{n}: particle {pid}")

    # --- the cases ---------------------------------------------------------

    def gas_stopped_without_decomposition(self, layout, other=None):
        """Stops after step 0 (a decomposition) and after step 1 (none); the
        rest of the run, resumed before step 2, which moves much of the gas
        without a decomposition, writes a set every step; its backup set, the
        step before the last, is resumed once more. other: the layout of the
        run of step 1 (the sets are read on another layout than wrote them,
        both ways)."""
        write_gas_ics(os.path.join(self.dir, "ics"))
        run = dict(GAS_RUN, InitCondFile=os.path.join(self.dir, "ics"))
        ref = self.vortan(layout, self.param("ref", **run))
        ref_steps = steps(ref)
        # steps 1 and 2 move part of the gas and nothing else, without a
        # decomposition; step 2 a good part of it
        self.assertEqual([s[0] for s in ref_steps[:3]], [0, 1, 2])
        for n, _, _, gas in ref_steps[1:3]:
            self.assertFalse(decomposed(ref, n), ref[-3000:])
            self.assertLess(gas, NGAS)
        self.assertGreater(ref_steps[2][3], NGAS // 4)

        text = self.vortan(layout, self.param("out", **run), stop=self.out("out"))
        self.assertIn("stop-file detected", text)
        seen = steps(text)
        self.assertEqual([s[0] for s in seen], [0])

        text = self.vortan(other or layout, self.param("out", **run), 1, stop=self.out("out"))
        self.assertIn("RESTART: Loading restart files...", text)
        seen += steps(text)
        self.assertEqual([s[0] for s in seen], [0, 1])

        text = self.vortan(layout, self.param("out", CpuTimeBetRestartFile=0, **run), 1)
        seen += steps(text)
        self.assertIn(f"Final time={run['TimeMax']:g} reached.", text)
        self.assertEqual(seen, ref_steps)
        if other:
            self.assert_close_snapshots("out", "ref")
            return
        self.assert_same_snapshots("out", "ref")

        # the backups hold the step before the last, again one without a
        # decomposition; from there the last step once more
        self.assertFalse(decomposed(ref, ref_steps[-2][0]))
        rdir = os.path.join(self.out("out"), "restartfiles")
        for f in os.listdir(rdir):
            if f.startswith("bak-"):
                os.replace(os.path.join(rdir, f), os.path.join(rdir, f[4:]))
        final = self.snapshots("ref")[-1]
        os.remove(os.path.join(self.out("out"), final))
        text = self.vortan(layout, self.param("out", **run), 1)
        self.assertEqual(steps(text), ref_steps[-1:])
        self.assert_same_snapshots("out", "ref", [final])

    def cloud_continued_after_its_end(self, layout):
        """The cloud run to CLOUD_T, whose last step is a snapshot step that
        forms stars, continued to 2 CLOUD_T."""
        rc, out = hn.run(ARGS.mpiexec, 1, ARGS.ics, "collapse", "cloud", "--format", 1, "--n", CLOUD_N, "--mass", 0.1, "--radius", 1,
                         "--seed", 11, cwd=self.dir)
        self.assertEqual(rc, 0, out)
        ref = self.vortan(layout, self.param("ref", TimeMax=2 * CLOUD_T, **CLOUD_RUN))
        first = self.vortan(layout, self.param("out", TimeMax=CLOUD_T, **CLOUD_RUN))
        self.assertIn(f"Final time={CLOUD_T:g} reached.", first)
        # stars formed in the last step stay in the gas block of the set
        last_step = first[first.rindex("Sync-Point "):]
        self.assertRegex(last_step, r"SFR: spawned 0 stars, converted [1-9]\d* gas particles into stars")
        self.assertIn("SNAPSHOT: ", last_step)

        text = self.vortan(layout, self.param("out", TimeMax=2 * CLOUD_T, **CLOUD_RUN), 1)
        self.assertIn(f"RESTART: All.TimeMax has been changed in the parameterfile from {CLOUD_T:g} to {2 * CLOUD_T:g}.", text)
        self.assertIn(f"Final time={2 * CLOUD_T:g} reached.", text)
        self.assertRegex(text, r"SFR: spawned 0 stars, converted [1-9]\d* gas particles into stars")
        self.assertEqual(steps(first) + steps(text), steps(ref))
        self.assertEqual(len(self.snapshots("ref")), 5)
        self.assert_same_snapshots("out", "ref")


for _name, _layout in LAYOUTS.items():
    setattr(ResumeTest, f"test_gas_stopped_without_decomposition_{_name}", lambda self, l=_layout: self.gas_stopped_without_decomposition(l))
    setattr(ResumeTest, f"test_cloud_continued_after_its_end_{_name}", lambda self, l=_layout: self.cloud_continued_after_its_end(l))
ResumeTest.test_gas_stopped_without_decomposition_other_islands = (
    lambda self: self.gas_stopped_without_decomposition(TWO_TASKS_ON_TWO_ISLANDS, LAYOUTS["two_tasks"]))

if __name__ == "__main__":
    hn.unittest_main("vortan", "ics", "param")
