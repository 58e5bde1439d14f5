#!/usr/bin/python3
"""The analysis of the cosmological-sphere example: its friends-of-friends
grouping against a brute-force one, and its linear-growth check on snapshots
made from vortan-ics cosmo initial conditions by scaling the displacements
(passes for the growth of linear theory, fails for 10 % more).

    cosmo_analysis_test.py --ics build/vortan-ics --mpiexec mpiexec [unittest args]
"""
import os
import shutil
import subprocess
import sys
import unittest

import h5py
import numpy as np

import harness as hn

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
ANALYSE = os.path.join(TOP, "examples", "cosmo_sphere", "analyse.py")
sys.path.insert(0, os.path.dirname(ANALYSE))
import analyse  # noqa: E402

ARGS = None


def brute_force_groups(pos, b):
    """Partition by transitive closure of |xi - xj| < b, as a boolean matrix."""
    n = len(pos)
    near = np.linalg.norm(pos[:, None] - pos[None], axis=2) < b
    label = np.arange(n)
    while True:
        new = np.array([label[near[i]].min() for i in range(n)])
        if np.array_equal(new, label):
            return label[:, None] == label[None]
        label = new


class CosmoAnalysisTest(unittest.TestCase):
    def test_friends_of_friends_matches_brute_force(self):
        rng = np.random.default_rng(3)
        clump = rng.normal(0, 0.3, (150, 3))
        chain = np.stack([np.arange(30) * 0.44, np.zeros(30), np.zeros(30)], axis=1) + 2  # links across many cells
        cases = {
            "uniform": rng.uniform(-4, 4, (600, 3)),
            "clump in a uniform field": np.concatenate([clump, rng.uniform(-4, 4, (450, 3))]),
            "a chain of links spanning cells": np.concatenate([chain, rng.uniform(-4, 4, (300, 3))]),
            "negative and offset coordinates": rng.uniform(-1000.4, -992.4, (500, 3)),
        }
        for name, pos in cases.items():
            with self.subTest(case=name):
                label = analyse.friends_of_friends(pos, 0.45)
                np.testing.assert_array_equal(label[:, None] == label[None], brute_force_groups(pos, 0.45))
        # the chain is one group
        label = analyse.friends_of_friends(chain, 0.45)
        self.assertEqual(len(np.unique(label)), 1)
        # particles exactly b apart are not linked: b is the strict limit
        pair = np.array([[0.0, 0, 0], [0.5, 0, 0]])
        self.assertEqual(len(np.unique(analyse.friends_of_friends(pair, 0.5))), 2)

    def test_growth_check_passes_linear_growth_and_fails_ten_percent_more(self):
        d = hn.scratch_dir(self, "vortan_cosmo_analysis_")
        rc, out = hn.run(ARGS.mpiexec, 1, ARGS.ics, "cosmo", "ics", "--format", 3, "--ngrid", 24, "--box", 20000, "--z-start", 49,
                         cwd=d)
        self.assertEqual(rc, 0, out)
        with h5py.File(os.path.join(d, "ics.hdf5"), "r") as f:
            x0 = f["PartType1/Coordinates"][...].astype(float)
        cell = 20000 / 24
        q = (np.round((x0 + 10000) / cell - 0.5) + 0.5) * cell - 10000
        self.assertLess(np.max(np.abs(x0 - q)), 0.4 * cell)
        times = [0.02, 0.05, 0.1, 0.15]
        growth = [analyse.growth(a, 0.3, 0.7) / analyse.growth(0.02, 0.3, 0.7) for a in times]
        for extra, expect in ((1.0, 0), (1.1, 1)):
            with self.subTest(growth_factor=extra):
                out_dir = os.path.join(d, f"out{extra}")
                os.makedirs(out_dir)
                for k, (a, g) in enumerate(zip(times, growth)):
                    path = os.path.join(out_dir, f"snap_{k:03d}.hdf5")
                    shutil.copy(os.path.join(d, "ics.hdf5"), path)
                    with h5py.File(path, "r+") as f:
                        f["Header"].attrs["Time"] = a
                        f["PartType1/Coordinates"][...] = q + g * (extra if k else 1) * (x0 - q)
                p = subprocess.run([sys.executable, ANALYSE, out_dir, "--param", os.path.join(d, "ics-param.txt"),
                                    "--max-growth-error", "0.05"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                print(p.stdout)
                self.assertEqual(p.returncode, expect, p.stdout)
                for png in ("growth.png", "density.png", "mass_function.png"):
                    self.assertGreater(os.path.getsize(os.path.join(out_dir, png)), 1000)


if __name__ == "__main__":
    hn.unittest_main("ics")
