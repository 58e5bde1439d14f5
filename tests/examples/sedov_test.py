#!/usr/bin/python3
"""The self-similar blast-wave solution of examples/blast_wave/sedov.py,
checked against what it must satisfy: mass and energy conservation, the
strong-shock jump, the known flow at the centre, and the published
constants of the shock radius."""
import os
import sys
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "blast_wave"))
import sedov  # noqa: E402

GAMMAS = (5.0 / 3, 1.4, 1.2)


def trapezoid(y, x):
    return float(np.sum(0.5 * (y[1:] + y[:-1]) * np.diff(x)))


class SelfSimilarSolution(unittest.TestCase):
    def test_swept_up_mass_is_the_mass_of_the_sphere(self):
        for g in GAMMAS:
            with self.subTest(gamma=g):
                self.assertAlmostEqual(3 * sedov.integral(lambda xi, f, gg, h: gg * xi * xi, g), 1.0, delta=2e-6)

    def test_published_constants_of_the_shock_radius(self):
        # xi0 = 1.033 for air (gamma 1.4) and 1.152 for a monatomic gas
        for g, published in ((1.4, 1.0328), (5.0 / 3, 1.1517)):
            with self.subTest(gamma=g):
                self.assertAlmostEqual(sedov.xi0(g), published, delta=1e-4)

    def test_energy_of_the_flow_is_the_blast_energy(self):
        # the physical profiles on a grid of their own, integrated in r
        energy, rho0, t = 3.7, 0.45, 0.8
        for g in GAMMAS:
            with self.subTest(gamma=g):
                R = float(sedov.shock_radius(t, energy, rho0, g))
                r = np.linspace(0, R * (1 - 1e-12), 400001)
                rho, v, p = sedov.solution(r, t, energy, rho0, g)
                e = trapezoid((0.5 * rho * v * v + p / (g - 1)) * 4 * np.pi * r * r, r)
                self.assertAlmostEqual(e / energy, 1.0, delta=2e-4)
                m = trapezoid(rho * 4 * np.pi * r * r, r)
                self.assertAlmostEqual(m / (rho0 * 4 / 3 * np.pi * R**3), 1.0, delta=2e-4)

    def test_strong_shock_jump_at_the_radius(self):
        energy, rho0, t = 1.0, 1.0, 0.05
        for g in GAMMAS:
            with self.subTest(gamma=g):
                R = float(sedov.shock_radius(t, energy, rho0, g))
                dt = 1e-6 * t
                U = float(sedov.shock_radius(t + dt, energy, rho0, g) - sedov.shock_radius(t - dt, energy, rho0, g)) / (2 * dt)
                rho, v, p = (float(q[0]) for q in sedov.solution([R * (1 - 1e-9)], t, energy, rho0, g))
                self.assertAlmostEqual(rho / rho0, (g + 1) / (g - 1), delta=1e-5)
                self.assertAlmostEqual(v / U, 2 / (g + 1), delta=1e-5)
                self.assertAlmostEqual(p / (rho0 * U * U), 2 / (g + 1), delta=1e-5)
                ahead = [float(q[0]) for q in sedov.solution([R * 1.001], t, energy, rho0, g)]
                self.assertEqual(ahead, [rho0, 0.0, 0.0])

    def test_integrated_flow_reaches_the_central_forms(self):
        # From the shock inwards the integration must arrive at the known
        # flow near the centre: v = r / (gamma t'), with U/R = 0.4/t so
        # f = xi / gamma; uniform pressure; rho ~ r^(3/(gamma-1)).
        for g in GAMMAS:
            with self.subTest(gamma=g):
                xi, f, gg, h = sedov.similarity_profiles(g)
                sel = (xi > 0.03) & (xi < 0.06)
                self.assertLess(np.max(np.abs(f[sel] * g / xi[sel] - 1)), 1e-4)
                self.assertLess(np.ptp(h[sel]) / h[sel].mean(), 1e-6)
                slope = np.polyfit(np.log(xi[sel]), np.log(gg[sel]), 1)[0]
                self.assertAlmostEqual(slope, 3 / (g - 1), delta=1e-3)

    def test_profiles_stay_within_the_shell(self):
        for g in GAMMAS:
            with self.subTest(gamma=g):
                xi, f, gg, h = sedov.similarity_profiles(g)
                self.assertTrue(np.all(np.diff(xi) > 0))
                self.assertTrue(np.all(np.isfinite(f)) and np.all(np.isfinite(gg)) and np.all(np.isfinite(h)))
                # material moves out slower than the shock, density peaks at it
                self.assertTrue(np.all((f >= 0) & (f <= xi + 1e-12)))
                self.assertEqual(int(np.argmax(gg)), len(gg) - 1)


if __name__ == "__main__":
    unittest.main()
