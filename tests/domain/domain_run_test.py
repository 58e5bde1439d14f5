#!/usr/bin/env python3
"""Runs of Vortan as a process with the domain decomposition in the loop: a
Plummer sphere under its own gravity decomposes at every step the
schedule marks, "domain.txt" holds a balance report for each, and every
snapshot holds every particle exactly once; a run with gas decomposes, finds
its densities and runs to the end on two tasks and on two islands."""
import os
import re
import shutil
import unittest

import h5py
import numpy as np

import harness as hn

ARGS = None
N = 2000


class DomainRunTest(unittest.TestCase):
    def setUp(self):
        self.dir = hn.scratch_dir(self, "vortan_domain_run_")
        with open(ARGS.param) as f:
            self.base = f.read()

    def make_ics(self, model, n):
        os.makedirs(os.path.join(self.dir, "ics"), exist_ok=True)
        base = os.path.join(self.dir, "ics", model)
        rc, out = hn.run(ARGS.mpiexec, 1, ARGS.ics, model, base, "--format", 3, "--n", n, "--unit-length-cm", 1,
                         "--unit-mass-g", 1, "--unit-velocity-cms", 1, "--G", 1, timeout=120)
        self.assertEqual(rc, 0, out[-2000:])
        return base

    def param(self, **values):
        values.setdefault("OutputDir", os.path.join(self.dir, "out"))
        values.setdefault("TimeMax", 0.3)
        values.setdefault("TimeBetSnapshot", 0.1)
        # the gravity walk alone takes a work stack of 8 million entries (128 MB)
        values.setdefault("MaxMemSize", 200)
        return hn.write_params(self.base, os.path.join(self.dir, "param.txt"), **values)

    def run_vortan(self, ranks, param):
        return hn.run(ARGS.mpiexec, ranks, ARGS.vortan, param, cwd=self.dir, timeout=600)

    def marked_steps(self):
        """Steps whose highest active bin the time-bin log marks as decomposing."""
        steps, step = [], None
        with open(os.path.join(self.dir, "out", "timebins.txt")) as f:
            for line in f:
                m = re.match(r"Sync-Point (\d+),", line)
                if m:
                    step = int(m.group(1))
                m = re.match(r" .  bin=\s*\d+\s+\d+\s+\d+\s+\S+\s+\d+\s+\d+ (.) (.) ", line)
                if m and m.group(2) == "*":
                    steps.append(step)
        return steps

    def test_plummer_run_decomposes_on_schedule_and_keeps_every_particle(self):
        ics = self.make_ics("plummer", N)
        for ranks in (2, hn.ISLANDS):
            with self.subTest(ranks=ranks):
                shutil.rmtree(os.path.join(self.dir, "out"), ignore_errors=True)
                rc, out = self.run_vortan(ranks, self.param(InitCondFile=ics))
                self.assertEqual(rc, 0, out[-3000:])

                steps = [int(s) for s in re.findall(r"\nSync-Point (\d+), Time:", out)]
                self.assertGreater(len(steps), 10)
                decomposed = [int(s) for s in re.findall(r"DOMAIN: Begin domain decomposition \(sync-point (\d+)\)", out)]
                # start-up and the first step decompose before the loop does
                self.assertEqual(decomposed[:2], [0, 0], out[-3000:])
                self.assertEqual(decomposed[2:], self.marked_steps())
                # gravity leaves every particle at the largest step: every step is due
                self.assertEqual(decomposed[2:], steps)
                self.assertEqual(out.count("DOMAIN: domain decomposition done."), len(decomposed))

                with open(os.path.join(self.dir, "out", "domain.txt")) as f:
                    reports = [int(s) for s in re.findall(r"DOMAIN BALANCE, Sync-Point (\d+), Time:", f.read())]
                self.assertEqual(reports, decomposed)

                snaps = sorted(s for s in os.listdir(os.path.join(self.dir, "out")) if re.fullmatch(r"snap_\d{3}\.hdf5", s))
                self.assertEqual(len(snaps), 4, out[-3000:])
                for s in snaps:
                    with h5py.File(os.path.join(self.dir, "out", s), "r") as h:
                        ids = np.sort(h["PartType1/ParticleIDs"][:])
                    np.testing.assert_array_equal(ids, np.arange(1, N + 1), err_msg=s)

    def test_gas_run_decomposes_and_runs_to_the_end(self):
        ics = self.make_ics("collapse", 300)
        for ranks in (2, hn.ISLANDS):
            with self.subTest(ranks=ranks):
                shutil.rmtree(os.path.join(self.dir, "out"), ignore_errors=True)
                # the work stack of a walk alone takes 130 MB
                rc, out = self.run_vortan(ranks, self.param(InitCondFile=ics, MaxMemSize=300, TimeMax=0.1, TimeBetSnapshot=0.05))
                self.assertEqual(rc, 0, out[-3000:])
                self.assertIn("DOMAIN: domain decomposition done.", out)
                self.assertIn("SPH-DENSITY: density computation done.", out)
                self.assertIn("SPH-HYDRO: hydro-force computation done.", out)
                m = re.search(r"DOMAIN: Sum=(\S+)  TotalCost=(\S+)", out)
                self.assertIsNotNone(m, out[-3000:])
                self.assertAlmostEqual(float(m.group(1)), float(m.group(2)), places=4)
                with h5py.File(os.path.join(self.dir, "out", "snap_002.hdf5"), "r") as h:
                    ids = np.sort(h["PartType0/ParticleIDs"][:])
                    rho = h["PartType0/Density"][:]
                np.testing.assert_array_equal(ids, np.arange(1, 301))
                self.assertTrue(np.all(np.isfinite(rho)) and np.all(rho > 0))


if __name__ == "__main__":
    hn.unittest_main("vortan", "ics", "param")
