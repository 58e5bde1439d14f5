#!/usr/bin/env python3
"""The force-accuracy half of examples/validate_gravity.sh on a small sphere:
gravity_bench writes the tree and direct accelerations of 2000 sampled
targets for each opening angle and tolerance, gravity_analysis.py reads them.
Rows that paired the tree's acceleration of one particle with the direct one
of another would give errors of order one; correct tables give small errors
that fall with the opening angle and the tolerance, and the relative
criterion within its tolerance.

usage: accuracy_tables_test.py --mpiexec M --bench B --script S
"""
import glob
import os
import re
import sys
import unittest

import numpy as np

import harness

ARGS = None
N = 20000


class AccuracyTables(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = harness.scratch_dir(cls, "vortan_accuracy_tables_")
        rc, out = harness.run(ARGS.mpiexec, 1, ARGS.bench, "tables", N, cls.dir, cwd=cls.dir)
        assert rc == 0, out
        rc, cls.out = harness.run(None, None, sys.executable, ARGS.script, "accuracy",
                                  *sorted(glob.glob(os.path.join(cls.dir, "accel_*.txt"))), "--out", cls.dir, cwd=cls.dir)
        assert rc == 0, cls.out

    def results(self):
        got = {}
        for line in self.out.splitlines():
            m = re.match(r"(geometric|relative)\s+\w+=(\S+)\s+particles=(\d+)\s+median=(\S+) p99=(\S+)", line)
            if m:
                got[(m.group(1), float(m.group(2)))] = (int(m.group(3)), float(m.group(4)), float(m.group(5)))
        return got

    def test_errors_fall_with_the_opening_parameter(self):
        got = self.results()
        families = {"geometric": [1.0, 0.7, 0.5, 0.3], "relative": [0.02, 0.005, 0.001]}
        for crit, params in families.items():
            for loose, tight in zip(params, params[1:]):
                with self.subTest(criterion=crit, loose=loose, tight=tight):
                    self.assertEqual(got[(crit, loose)][0], 2000)
                    self.assertLess(got[(crit, tight)][1], got[(crit, loose)][1])
                    self.assertLess(got[(crit, tight)][2], got[(crit, loose)][2])
        # a pairing of rows of different particles would give errors of order 1
        self.assertLess(got[("geometric", 0.5)][2], 0.01)
        for tol in families["relative"]:
            self.assertLess(got[("relative", tol)][2], tol)
        with open(os.path.join(self.dir, "force_accuracy.png"), "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


def main():
    harness.unittest_main("bench", "script")


if __name__ == "__main__":
    main()
