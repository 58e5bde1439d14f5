#!/usr/bin/python3
"""The analysis scripts of the two gas examples, run on snapshots whose
answers are known: a blast wave laid out by the self-similar solution, the
collapse initial conditions of vortan-ics, and a homologous contraction
whose energy is conserved by construction.

    analysis_test.py --tool build/vortan-ics --mpiexec mpiexec [unittest args]
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

import h5py
import numpy as np

import harness as hn

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(TOP, "examples", "blast_wave"))
sys.path.insert(0, os.path.join(TOP, "examples", "tools"))
import sedov  # noqa: E402
from gravity import potential_energy, spline_potential  # noqa: E402
from snapshots import Snapshot  # noqa: E402

BLAST = os.path.join(TOP, "examples", "blast_wave", "analyse.py")
COLLAPSE = os.path.join(TOP, "examples", "gas_collapse", "analyse.py")
ARGS = None  # --tool (vortan-ics) and --mpiexec, set by the harness


def write_snapshot(path, time, pos, vel, mass, u, rho=None, hsml=None, params=None):
    """A lone format-3 file as Vortan writes it (gas only)."""
    n = len(mass)
    with h5py.File(path, "w") as f:
        h = f.create_group("Header")
        h.attrs["NumPart_ThisFile"] = np.array([n, 0, 0, 0, 0, 0], dtype=np.uint32)
        h.attrs["NumPart_Total"] = np.array([n, 0, 0, 0, 0, 0], dtype=np.uint64)
        h.attrs["MassTable"] = np.zeros(6)
        h.attrs["Time"] = float(time)
        h.attrs["Redshift"] = 0.0
        h.attrs["BoxSize"] = 0.0
        h.attrs["NumFilesPerSnapshot"] = np.int32(1)
        p = f.create_group("Parameters")
        for k, v in (params or {}).items():
            p.attrs[k] = v
        g = f.create_group("PartType0")
        g["Coordinates"] = np.asarray(pos, dtype=np.float32)
        g["Velocities"] = np.asarray(vel, dtype=np.float32)
        g["ParticleIDs"] = np.arange(1, n + 1, dtype=np.uint32)
        g["Masses"] = np.asarray(mass, dtype=np.float32)
        g["InternalEnergy"] = np.asarray(u, dtype=np.float32)
        g["Density"] = np.asarray(rho if rho is not None else np.zeros(n), dtype=np.float32)
        g["SmoothingLength"] = np.asarray(hsml if hsml is not None else np.zeros(n), dtype=np.float32)


def run(script, *args):
    p = subprocess.run([sys.executable, script, *args], capture_output=True, text=True, timeout=600)
    return p.returncode, p.stdout + p.stderr


class BlastWaveAnalysis(unittest.TestCase):
    """A 32^3 lattice of unit mass in the unit cube, blast energy 1, whose
    particles are moved to where the self-similar flow takes them (each keeps
    the mass inside its radius) and given its density and velocity."""

    N, E, RHO0 = 32, 1.0, 1.0
    TIMES = (0.0005, 0.03, 0.05)

    def make_run(self, outdir, stretch=1.0, smear=0.0, noisy_core=False):
        n = self.N
        a = 1.0 / n
        g1 = (np.arange(n) + 0.5) * a - 0.5
        x0 = np.stack(np.meshgrid(g1, g1, g1, indexing="ij"), axis=-1).reshape(-1, 3)
        m = np.full(len(x0), self.RHO0 / n**3)
        r0 = np.sqrt((x0**2).sum(axis=1))
        hot = r0 < 1.5 * a
        u = np.full(len(x0), 1e-6)
        u[hot] = self.E / (hot.sum() * m[0])
        h_amb = a * np.cbrt(64 / (4 * np.pi / 3))
        write_snapshot(os.path.join(outdir, "snap_000.hdf5"), 0.0, x0, np.zeros_like(x0), m, u,
                       np.full(len(m), self.RHO0), np.full(len(m), h_amb))

        # mass fraction inside xi, to move each particle to its place
        xi, f, g, h = sedov.similarity_profiles()
        q = np.concatenate([[0], np.cumsum(0.5 * (g[1:] * xi[1:] ** 2 + g[:-1] * xi[:-1] ** 2) * np.diff(xi))]) * 3
        for k, t in enumerate(self.TIMES, start=1):
            R = float(sedov.shock_radius(t, self.E, self.RHO0))
            inside = r0 < R
            r = r0.copy()
            r[inside] = R * np.interp((r0[inside] / R) ** 3, q / q[-1], xi)
            r *= stretch
            direction = x0 / np.maximum(r0, 1e-30)[:, None]
            rho, v, p = sedov.solution(r / stretch, t, self.E, self.RHO0)
            if smear > 0:
                # the profiles smeared over the radius as a shock a few
                # smoothing lengths wide would show them
                grid = np.linspace(-0.2, 0.8, 10001)
                kern = np.exp(-0.5 * (np.arange(-500, 501) * (grid[1] - grid[0]) / smear) ** 2)
                fine = sedov.solution(np.abs(grid), t, self.E, self.RHO0)
                rho = np.interp(r, grid, np.convolve(fine[0], kern / kern.sum(), mode="same"))
                v = np.interp(r, grid, np.convolve(np.sign(grid) * fine[1], kern / kern.sum(), mode="same"))
            if noisy_core:
                # a handful of particles in the hot, nearly empty interior
                # rushing outwards at twice the speed behind the shock, as the
                # few interior particles of a run do
                core = np.argsort(np.abs(r - 0.45 * R))[:8]
                v[core] = 2.0 * float(sedov.solution(np.array([0.999 * R]), t, self.E, self.RHO0)[1][0])
            uu = np.where(rho > 0, p / (2.0 / 3 * np.maximum(rho, 1e-300)), 0.0) + 1e-6
            write_snapshot(os.path.join(outdir, "snap_%03d.hdf5" % k), t, direction * r[:, None], direction * v[:, None],
                           m, uu, rho, np.full(len(m), h_amb))

    def table(self, out):
        rows = re.findall(r"^\s*([0-9.e+-]+)\s+([0-9.e+-]+)\s+([0-9.e+-]+)\s+([+-][0-9.]+)\s+([0-9.]+)\s+(yes|no)$", out, re.M)
        return [(float(t), float(R), float(RL), float(e), float(pk), j == "yes") for t, R, RL, e, pk, j in rows]

    def test_measures_the_self_similar_radius_and_flags_a_wrong_one(self):
        with tempfile.TemporaryDirectory() as d:
            self.make_run(d)
            code, out = run(BLAST, d, "--max-radius-error", "0.02")
            self.assertEqual(code, 0, out)
            m = re.search(r"E = ([0-9.e+-]+)\s+rho0 = ([0-9.e+-]+)\s+xi0 = ([0-9.]+)", out)
            self.assertAlmostEqual(float(m.group(1)), self.E, delta=1e-5 * self.E)  # float32 energies
            self.assertAlmostEqual(float(m.group(2)), self.RHO0, delta=1e-6)
            rows = self.table(out)
            self.assertEqual([r[0] for r in rows], list(self.TIMES[0:]))
            self.assertEqual([r[5] for r in rows], [False, True, True])  # the first shock is within two kernels
            for t, R, RL, err, peak, judged in rows[1:]:
                self.assertAlmostEqual(RL, 1.15167 * t**0.4, delta=1e-4 * RL)
                self.assertLess(abs(err), 0.02)  # a quarter of the lattice spacing
                self.assertGreater(peak, 3.0)  # the lattice, sampled at the shell, shows most of the fourfold jump
            self.assertTrue(os.path.getsize(os.path.join(d, "blast_wave.png")) > 10000)

        # a shock smeared over 0.02 (a quarter of the smoothing length): the
        # radius stays within 2.5% (1.8%), while the density peak halves
        with tempfile.TemporaryDirectory() as d:
            self.make_run(d, smear=0.02)
            code, out = run(BLAST, d, "--max-radius-error", "0.025")
            self.assertEqual(code, 0, out)
            self.assertTrue(all(r[4] < 2.2 for r in self.table(out)[1:]), out)

        # noise in the sparse interior does not set the level of the radius
        with tempfile.TemporaryDirectory() as d:
            self.make_run(d, noisy_core=True)
            code, out = run(BLAST, d, "--max-radius-error", "0.02")
            self.assertEqual(code, 0, out)

        with tempfile.TemporaryDirectory() as d:
            self.make_run(d, stretch=1.06)
            code, out = run(BLAST, d, "--max-radius-error", "0.02")
            self.assertEqual(code, 1, out)
            self.assertIn("shock radius off by", out)


    def test_cost_of_the_run_from_its_logs(self):
        # the last block of cpu.txt counts (times averaged over the tasks),
        # the last total of density.txt the updates; timers two levels down
        # are no shares of their own
        def block(step, tasks, rows):
            lines = ["Step %d, Time: 0.05, CPUs: %d, HighestActiveTimeBin: 23" % (step, tasks),
                     "                          diff                 cumulative"]
            for depth, name, cum, pct in rows:
                lines.append("%*s%*s%10.2f  %5.1f%% %10.2f  %5.1f%%" % (2 * depth, "", 2 * depth - 20, name, 0.5, 1.0, cum, pct))
            return "\n".join(lines) + "\n\n"

        with tempfile.TemporaryDirectory() as d:
            self.make_run(d)
            code, out = run(BLAST, d)
            self.assertEqual(code, 0, out)
            self.assertNotIn("cost per gas update", out)  # no logs, no cost
            with open(os.path.join(d, "cpu.txt"), "w") as f:
                f.write(block(9, 2, [(0, "total", 40, 100), (1, "sph", 40, 100), (2, "density", 8, 20), (3, "densitywalk", 4, 10)]))
                f.write(block(10, 2, [(0, "total", 50, 100), (1, "treegrav", 5, 10), (2, "treebuild", 5, 10),
                                      (1, "sph", 40, 80), (2, "density", 10, 20), (3, "densitywalk", 8, 16), (1, "domain", 5, 10),
                                      (1, "logs", 0.1, 0.2)]))
            with open(os.path.join(d, "density.txt"), "w") as f:
                f.write("Nf=     1000  highest active timebin=23  total-Nf=1000\n   work-load balance: 1\n")
                f.write("Nf=     4000  highest active timebin=23  total-Nf=5000\n   work-load balance: 1\n")
            code, out = run(BLAST, d)
            self.assertEqual(code, 0, out)
            # 50 s on each of 2 tasks for 5000 updates; the density walk 16 s of them
            self.assertIn("cost per gas update: 2e+04 us (100 s of CPU time over all tasks / 5000 gas updates), 6.25 times the "
                          "density walk's time per update in this run", out)
            self.assertIn("where the time went: sph 80.0%, treegrav 10.0%, domain 10.0%\n", out)


class CollapseAnalysis(unittest.TestCase):
    def test_initial_conditions_of_the_collapse(self):
        # rho ~ 1/r in a sphere of mass 1 and radius 1 with G = 1:
        # potential energy -2/3, thermal energy 0.05, at rest
        with tempfile.TemporaryDirectory() as d:
            base = os.path.join(d, "collapse")
            subprocess.run([ARGS.mpiexec, "-n", "1", ARGS.tool, "collapse", base, "--format", "3", "--n", "4000", "--G", "1",
                            "--unit-length-cm", "1", "--unit-mass-g", "1", "--unit-velocity-cms", "1"],
                           check=True, capture_output=True, timeout=300)
            code, out = run(COLLAPSE, d, "--snapshots", base, "--G", "1", "--softening", "0.001")
            self.assertEqual(code, 0, out)
            t, kin, therm, pot, tot = (float(x) for x in re.search(r"^\s*(0\.0+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)$", out, re.M).groups())
            self.assertEqual(kin, 0)
            self.assertAlmostEqual(therm, 0.05, delta=1e-7)
            self.assertAlmostEqual(pot, -2.0 / 3, delta=0.01)  # a sample of 4000 points: about 0.003

    def test_energy_conservation_of_a_homologous_contraction(self):
        # Without softening a contraction by lam makes the potential energy
        # 1/lam times larger; the run below gives the difference to the
        # kinetic energy (conserved) or twice that (not conserved).
        rng = np.random.default_rng(4)
        n = 1500
        x = rng.normal(size=(n, 3)) * 0.3
        m = rng.uniform(0.5, 1.5, n) / n
        u = np.full(n, 0.02)
        params = {"GravityConstantInternal": 2.0, "SofteningClassOfPartType0": np.int32(1),
                  "SofteningComovingClass0": 0.3, "SofteningComovingClass1": 0.0,
                  "UnitLength_in_cm": 1.0, "UnitMass_in_g": 1.0, "UnitVelocity_in_cm_per_s": 1.0}
        # the potential energy at the start, straight from the pairs
        d = x[:, None, :] - x[None, :, :]
        r = np.sqrt((d * d).sum(axis=2))
        np.fill_diagonal(r, np.inf)
        w0 = -0.5 * 2.0 * float(m @ (1 / r) @ m)
        for factor, expect_code in ((1.0, 0), (2.0, 1)):
            with tempfile.TemporaryDirectory() as dd:
                write_snapshot(os.path.join(dd, "snap_000.hdf5"), 0.0, x, np.zeros_like(x), m, u, params=params)
                for k, lam in enumerate((0.9, 0.7), start=1):
                    kin = w0 - w0 / lam  # positive for lam < 1
                    y = lam * x
                    c = np.sqrt(factor * 2 * kin / float(np.sum(m * (y * y).sum(axis=1))))
                    write_snapshot(os.path.join(dd, "snap_%03d.hdf5" % k), 0.1 * k, y, -c * y, m, u, params=params)
                code, out = run(COLLAPSE, dd, "--max-energy-error", "1e-4")
                self.assertEqual(code, expect_code, out)
                drift = float(re.search(r"largest change of the total energy: (\S+)", out).group(1))
                if factor == 1.0:
                    self.assertLess(drift, 1e-5)
                    self.assertTrue(os.path.getsize(os.path.join(dd, "energy.png")) > 10000)
                else:
                    self.assertGreater(drift, 0.1)


class SoftenedPotential(unittest.TestCase):
    def test_force_of_the_potential_is_the_tree_force(self):
        # -dphi/dr = r P1(u) / h^3, P1 of the tree's pair force
        h = 0.7

        def p1(u):
            return np.where(u < 0.5, 32.0 / 3 + u * u * (32 * u - 38.4),
                            64.0 / 3 - 48 * u + 38.4 * u * u - 32.0 / 3 * u**3 - 1.0 / 15 / u**3)

        u = np.array([0.05, 0.3, 0.49, 0.51, 0.75, 0.99])
        r = u * h
        dr = 1e-6 * h
        slope = (spline_potential(r + dr, h) - spline_potential(r - dr, h)) / (2 * dr)
        np.testing.assert_allclose(slope, r * p1(u) / h**3, rtol=1e-6)
        for join in (0.5, 1.0):
            self.assertAlmostEqual(float(spline_potential(join * h * (1 - 1e-10), h)),
                                   float(spline_potential(join * h * (1 + 1e-10), h)), delta=1e-8)
        np.testing.assert_allclose(spline_potential(np.array([1.0, 3.0]) * h, h), -1 / (np.array([1.0, 3.0]) * h), rtol=1e-14)

    def test_uniform_sphere(self):
        # a lattice filling a sphere of mass M and radius R: -3/5 G M^2 / R
        a = 0.1
        g1 = np.arange(-10, 11) * a
        x = np.stack(np.meshgrid(g1, g1, g1, indexing="ij"), axis=-1).reshape(-1, 3)
        x = x[(x**2).sum(axis=1) < 1.0]
        R = np.cbrt(len(x) * a**3 / (4 * np.pi / 3))  # radius of the lattice's volume
        m = np.full(len(x), 1.0 / len(x))
        w = potential_energy(x, m, 3.0, 0.002)
        self.assertAlmostEqual(w / (-0.6 * 3.0 / R), 1.0, delta=0.01)

    def test_gravitational_constant_of_the_run(self):
        with tempfile.TemporaryDirectory() as d:
            base = os.path.join(d, "s")
            one = np.zeros((1, 3))
            write_snapshot(base + ".hdf5", 0.0, one, one, [1.0], [0.0], params={
                "GravityConstantInternal": 0.0, "UnitLength_in_cm": 3.085678e21, "UnitMass_in_g": 1.989e43,
                "UnitVelocity_in_cm_per_s": 1e5, "SofteningClassOfPartType0": np.int32(0),
                "SofteningComovingClass0": 0.25, "SofteningComovingClass1": 0.5})
            s = Snapshot(base)
            # vortan-ics states G for these units (kpc, 1e10 solar masses, km/s)
            usage = subprocess.run([ARGS.mpiexec, "-n", "1", ARGS.tool, "--help"], capture_output=True, text=True, timeout=60).stdout
            G = float(re.search(r"from the units, ([0-9.e+]+) for the default units", usage).group(1))
            self.assertAlmostEqual(s.gravitational_constant() / G, 1.0, delta=1e-5)
            self.assertEqual(s.softening(), 0.25)


if __name__ == "__main__":
    hn.unittest_main("tool")
