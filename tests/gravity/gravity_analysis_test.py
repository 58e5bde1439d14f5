#!/usr/bin/env python3
"""examples/gravity_analysis.py on the output of a short Plummer-sphere run
(lone snapshot files and file sets) and on acceleration tables with known
errors; the expected numbers are recomputed here from the snapshots, with the
softened potential of tests/gravtree/spline_reference.py.

usage: gravity_analysis_test.py --script S --vortan V --ics I --mpiexec M --param P
"""
import argparse
import os
import re
import sys
import unittest

import numpy as np

import harness

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gravtree"))
import spline_reference as ref  # noqa: E402

ARGS = None
N = 1000
# No gas: a star-formation threshold (n_H in cm^-3) above any density spares
# the start-up the layers of the star-formation law, which in these units take
# seconds to integrate.
NO_STAR_FORMATION = {"CritPhysDensity": 1e30}


def analyse(*args, cwd):
    return harness.run(None, None, sys.executable, ARGS.script, *args, cwd=cwd)


def is_png(path):
    with open(path, "rb") as f:
        return f.read(8) == b"\x89PNG\r\n\x1a\n" and os.path.getsize(path) > 10000


def expected_row(files):
    """time, E, K, W, 2K/|W| and Lagrangian radii recomputed from the snapshot files."""
    import h5py
    x, v, m, soft = [], [], [], []
    for path in files:
        with h5py.File(path, "r") as f:
            t = float(f["Header"].attrs["Time"])
            par = f["Parameters"].attrs
            g = float(par["GravityConstantInternal"])
            for typ in range(6):
                if f"PartType{typ}" not in f:
                    continue
                grp = f[f"PartType{typ}"]
                x.append(np.array(grp["Coordinates"], dtype=float))
                v.append(np.array(grp["Velocities"], dtype=float))
                mt = f["Header"].attrs["MassTable"][typ]
                m.append(np.full(len(x[-1]), mt) if mt else np.array(grp["Masses"], dtype=float))
                cls = int(par[f"SofteningClassOfPartType{typ}"])
                soft.append(np.full(len(x[-1]), 2.8 * float(par[f"SofteningComovingClass{cls}"])))
    x, v, m, h = map(np.concatenate, (x, v, m, soft))
    kin = 0.5 * np.sum(m * np.sum(v * v, axis=1))
    d = np.sqrt(((x[:, None, :] - x[None, :, :]) ** 2).sum(axis=2))
    phi = ref.potential(d, np.maximum(h[:, None], h[None, :]))
    np.fill_diagonal(phi, 0.0)
    pot = 0.5 * g * np.sum(m[:, None] * m[None, :] * phi)
    com = (m[:, None] * x).sum(axis=0) / m.sum()
    r = np.sqrt(((x - com) ** 2).sum(axis=1))
    order = np.argsort(r)
    cum = np.cumsum(m[order]) / m.sum()
    radii = [r[order][np.argmax(cum >= f)] for f in (0.1, 0.25, 0.5, 0.75, 0.9)]
    return [t, kin + pot, kin, pot, 2 * kin / abs(pot)] + radii


class PlummerRun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = harness.scratch_dir(cls, "vortan_gravity_analysis_")
        rc, out = harness.run(ARGS.mpiexec, 1, ARGS.ics, "plummer", "plummer", "--format", 3, "--n", N, "--seed", 7,
                              "--unit-length-cm", 1, "--unit-mass-g", 1, "--unit-velocity-cms", 1, "--G", 1, cwd=cls.dir)
        assert rc == 0, out
        with open(ARGS.param) as f:
            base = f.read()
        treecool = os.path.join(os.path.dirname(os.path.abspath(ARGS.param)), "..", "..", "data", "uv_background.txt")
        cls.outputs = {}
        for files in (1, 2):
            param = harness.write_params(base, os.path.join(cls.dir, f"param{files}.txt"), InitCondFile="plummer", TimeMax=0.5,
                                         TimeBetSnapshot=0.25, TreecoolFile=treecool, OutputDir=f"out{files}",
                                         NumFilesPerSnapshot=files, **NO_STAR_FORMATION)
            # a set of files needs as many tasks
            rc, out = harness.run(ARGS.mpiexec, files, ARGS.vortan, param, cwd=cls.dir)
            assert rc == 0, out
            cls.outputs[files] = os.path.join(cls.dir, f"out{files}")

    def check_against_snapshots(self, files, snapshot_paths):
        outdir = os.path.join(self.dir, f"analysis{files}")
        rc, out = analyse("plummer", self.outputs[files], "--out", outdir, cwd=self.dir)
        self.assertEqual(rc, 0, out)
        self.assertIn("snapshots: 3 from t=0 to t=0.5", out)
        self.assertTrue(is_png(os.path.join(outdir, "plummer_evolution.png")))
        rows = np.loadtxt(os.path.join(outdir, "plummer_evolution.txt"), ndmin=2)
        expected = np.array([expected_row(p) for p in snapshot_paths])
        np.testing.assert_allclose(rows, expected, rtol=1e-8, atol=0)
        self.assertRegex(out, r"total energy: start %.8g, end %.8g" % (expected[0, 1], expected[-1, 1]))
        return out, expected

    def test_lone_snapshot_files(self):
        out = self.outputs[1]
        out_text, expected = self.check_against_snapshots(1, [[os.path.join(out, f"snap_{k:03d}.hdf5")] for k in range(3)])
        # the start is a Plummer sphere near virial equilibrium
        self.assertAlmostEqual(expected[0, 4], 1.0, delta=0.1)
        self.assertIn('"energy.txt" holds no potential energy', out_text)

    def test_snapshot_sets(self):
        out = self.outputs[2]
        self.check_against_snapshots(
            2, [[os.path.join(out, f"snapdir_{k:03d}", f"snap_{k:03d}.{i}.hdf5") for i in range(2)] for k in range(3)])

    def test_sampled_potential_energy(self):
        outdir = os.path.join(self.dir, "sampled")
        rc, out = analyse("plummer", self.outputs[1], "--out", outdir, "--exact-up-to", "500", "--sample", "400", cwd=self.dir)
        self.assertEqual(rc, 0, out)
        self.assertIn(f"note: potential energy estimated from 400 random particles of {N}", out)
        rows = np.loadtxt(os.path.join(outdir, "plummer_evolution.txt"), ndmin=2)
        exact = expected_row([os.path.join(self.outputs[1], "snap_000.hdf5")])
        # statistical estimate: a few per cent for 400 of 1000 particles
        self.assertAlmostEqual(rows[0, 3] / exact[3], 1.0, delta=0.1)

    def test_no_snapshots(self):
        rc, out = analyse("plummer", self.dir, "--base", "nothing", cwd=self.dir)
        self.assertNotEqual(rc, 0)
        self.assertIn("no snapshots nothing_NNN in", out)


class AccuracyTables(unittest.TestCase):
    def setUp(self):
        self.dir = harness.scratch_dir(self, "vortan_force_accuracy_")

    def table(self, name, criterion, parameter, errors, zero_rows=0, seed=0):
        """Direct accelerations at random, tree ones off by the given relative errors."""
        rng = np.random.default_rng(seed)
        direct = rng.normal(size=(len(errors), 3)) * 10 ** rng.uniform(-2, 2, size=(len(errors), 1))
        off = rng.normal(size=(len(errors), 3))
        off /= np.linalg.norm(off, axis=1)[:, None]
        tree = direct + off * (errors * np.linalg.norm(direct, axis=1))[:, None]
        rows = np.hstack([tree, direct])
        rows = np.vstack([rows, np.zeros((zero_rows, 6))])
        path = os.path.join(self.dir, name)
        np.savetxt(path, rows, fmt="%.17g", header=f"criterion: {criterion}\nparameter: {parameter}")
        return path

    def test_median_and_percentile_per_table(self):
        rng = np.random.default_rng(1)
        cases = [("geometric", 0.7, 10 ** rng.uniform(-4, -1, 3000), 0),
                 ("geometric", 0.3, 10 ** rng.uniform(-6, -3, 2000), 2),
                 ("relative", 0.005, 10 ** rng.uniform(-5, -2, 1000), 0)]
        paths = [self.table(f"t{k}.txt", c, p, e, z, seed=k) for k, (c, p, e, z) in enumerate(cases)]
        rc, out = analyse("accuracy", *paths[::-1], "--out", self.dir, cwd=self.dir)
        self.assertEqual(rc, 0, out)
        self.assertTrue(is_png(os.path.join(self.dir, "force_accuracy.png")))
        with open(os.path.join(self.dir, "force_accuracy.txt")) as f:
            lines = f.read().splitlines()
        # given in reverse, listed geometric from the largest angle down, then relative
        self.assertEqual(len(lines), 3, lines)
        for line, (crit, param, err, zero) in zip(lines, cases):
            name = "ErrTolTheta" if crit == "geometric" else "ErrTolForceAcc"
            with self.subTest(line=line):
                self.assertTrue(line.startswith(f"{crit:9s} {name}={param:g} "), line)
                self.assertIn(line, out)
                got = dict(re.findall(r"(particles|median|p99|max)=(\S+)", line))
                self.assertEqual(int(got["particles"]), len(err))
                self.assertAlmostEqual(float(got["median"]) / np.median(err), 1, delta=1e-3)
                self.assertAlmostEqual(float(got["p99"]) / np.percentile(err, 99), 1, delta=1e-3)
                self.assertAlmostEqual(float(got["max"]) / err.max(), 1, delta=1e-3)
                self.assertEqual(f"({zero} rows with zero direct acceleration left out)" in line, zero > 0)

    def test_table_without_criterion_is_refused(self):
        path = os.path.join(self.dir, "bare.txt")
        np.savetxt(path, np.ones((3, 6)), header="parameter: 0.5")
        rc, out = analyse("accuracy", path, "--out", self.dir, cwd=self.dir)
        self.assertNotEqual(rc, 0)
        self.assertIn("no line '# criterion: geometric' or '# criterion: relative'", out)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for opt in ("--script", "--vortan", "--ics", "--mpiexec", "--param"):
        parser.add_argument(opt, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
