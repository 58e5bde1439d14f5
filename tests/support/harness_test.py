#!/usr/bin/env python3
"""The harness the Python tests stand on: a parameter rewrite that misses or
doubles a tag must fail rather than leave the file as it was, and a format-1
file written by the harness reads back through its checking reader."""
import os
import struct
import tempfile
import unittest

import numpy as np

import harness as hn

TEXT = "OutputDir   out\nTimeMax  1.0   % end\nTimeMaxFactor 2\n"


class HarnessTest(unittest.TestCase):
    def test_parameter_rewrite(self):
        self.assertEqual(hn.set_params(TEXT, TimeMax=3, OutputDir="/x/y"),
                         "OutputDir /x/y\nTimeMax 3   % end\nTimeMaxFactor 2\n")
        for bad in ({"NoSuchTag": 1}, {"Time": 1}):
            with self.subTest(values=bad), self.assertRaises(AssertionError):
                hn.set_params(TEXT, **bad)
        with self.assertRaises(AssertionError):
            hn.set_params(TEXT + "TimeMax 2\n", TimeMax=3)

    def test_launch_commands(self):
        self.assertEqual(hn.command("mpiexec", None, "tool", 1, "a"), ["tool", "1", "a"])
        self.assertEqual(hn.command("mpiexec", 3, "tool"), ["mpiexec", "-n", "3", "tool"])
        self.assertEqual(hn.command("mpiexec", hn.ISLANDS, "tool"),
                         ["mpiexec", "-launcher", "fork", "-hosts", "nodeA:3,nodeB:3", "-n", "6", "tool"])
        rc, out = hn.run("unused", None, "/bin/sh", "-c", "echo one; echo two >&2; exit 3")
        self.assertEqual((rc, out), (3, "one\ntwo\n"))
        rc, out = hn.run("unused", None, "/bin/sleep", 5, timeout=0.5)
        self.assertEqual(rc, -1)
        self.assertIn("timed out", out)

    def test_format1_round_trip_and_a_damaged_marker(self):
        pos = np.arange(12, dtype="<f4").reshape(4, 3)
        ids = np.array([4, 3, 2, 1], dtype="<u4")
        header = hn.legacy_header([0, 4, 0, 0, 0, 0], [0, 0.5, 0, 0, 0, 0], 0.25)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "f")
            hn.write_format1(path, header, [pos.tobytes(), (-pos).tobytes(), ids.tobytes()])
            del hn.failures[:]
            h, fields = hn.read_legacy(path, 1)
            self.assertEqual(hn.failures, [])
            self.assertEqual((list(h["npart"]), h["time"], h["num_files"]), ([0, 4, 0, 0, 0, 0], 0.25, 1))
            np.testing.assert_array_equal(fields[(1, "Coordinates")], pos)
            np.testing.assert_array_equal(fields[(1, "Velocities")], -pos)
            np.testing.assert_array_equal(fields[(1, "ParticleIDs")], ids)

            with open(path, "r+b") as f:
                f.seek((4 + 256 + 4) + 4 + 48)  # closing marker of the positions
                f.write(struct.pack("<i", 47))
            hn.read_legacy(path, 1)
            self.assertEqual(hn.failures, [f"{path}: record markers 48 != 47"])
            del hn.failures[:]


if __name__ == "__main__":
    unittest.main(verbosity=2)
