#!/usr/bin/env python3
"""The gravity walk over one scene on several task layouts: one task, four
tasks on one island, two islands of two and of three compute tasks, three
islands of one and of two (each island with its listener). The tree below the
fixed top-level tree is the same in all of them, so every particle meets the
same nodes and particles: its interaction count (GravCost) is identical, and
its acceleration agrees to rounding (the order of the sum changes where nodes
are fetched from other islands in later cycles), to double rounding with
double kernels and to single-precision rounding with float ones. Also with
particles that sit on the wrong task and are walked as imported points.

usage: gwalk_layouts_test.py --mpiexec M --driver gwalk_layouts
"""
import os
import unittest

import numpy as np

import harness

ARGS = None
LAYOUTS = [
    ("1 task", ["-n", "1"]),
    ("4 tasks on one island", ["-n", "4"]),
    ("2 islands x 2 tasks", ["-launcher", "fork", "-hosts", "a:3,b:3", "-n", "6"]),
    ("2 islands x 3 tasks", ["-launcher", "fork", "-hosts", "a:4,b:4", "-n", "8"]),
    ("3 islands x 1 task", ["-launcher", "fork", "-hosts", "a:2,b:2,c:2", "-n", "6"]),
    ("3 islands x 2 tasks", ["-launcher", "fork", "-hosts", "a:3,b:3,c:3", "-n", "9"]),
]


def load(path):
    data = np.loadtxt(path, ndmin=2)
    return data[:, 0].astype(int), data[:, 1:4], data[:, 4].astype(int)


class Layouts(unittest.TestCase):
    def setUp(self):
        self.dir = harness.scratch_dir(self, "vortan_gwalk_layouts_")

    def run_layouts(self, stray_every):
        prefixes = []
        for k, (name, launch) in enumerate(LAYOUTS):
            prefix = os.path.join(self.dir, f"layout{k}_stray{stray_every}")
            rc, out = harness.run(None, None, ARGS.mpiexec, *launch, ARGS.driver, prefix, stray_every, cwd=self.dir, timeout=300)
            self.assertEqual(rc, 0, f"{name}:\n{out[-3000:]}")
            prefixes.append((name, prefix))
        return prefixes

    def check(self, stray_every):
        prefixes = self.run_layouts(stray_every)
        for walk, bound in (("geometric", 1e-12), ("relative", 1e-12), ("geometric_float", 1e-6), ("relative_float", 1e-6)):
            ids0, acc0, cost0 = load(prefixes[0][1] + "." + walk)
            self.assertEqual(list(ids0), list(range(1, 3001)))
            self.assertTrue(np.all(cost0 > 0))
            for name, prefix in prefixes[1:]:
                with self.subTest(layout=name, walk=walk):
                    ids, acc, cost = load(prefix + "." + walk)
                    np.testing.assert_array_equal(ids, ids0)
                    np.testing.assert_array_equal(cost, cost0)
                    err = np.linalg.norm(acc - acc0, axis=1) / np.linalg.norm(acc0, axis=1)
                    self.assertLess(err.max(), bound)

    def test_particles_on_the_tasks_of_their_leaves(self):
        self.check(0)

    def test_with_particles_walked_as_imported_points(self):
        self.check(7)


def main():
    harness.unittest_main("driver")


if __name__ == "__main__":
    main()
