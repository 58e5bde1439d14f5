#!/usr/bin/env python3
"""The gravity-walk kernels alone, evaluated by gwalk_kernels_eval on tables
of cases and checked against spline_reference (numpy, derived from the
kernel's density) or against the exact field of the masses a node stands for.

usage: gwalk_kernels_test.py --eval <gwalk_kernels_eval> [unittest args]
"""
import argparse
import subprocess
import sys
import unittest

import numpy as np

import spline_reference as ref

ARGS = None
TWO64 = 2**64


def evaluate(lines):
    """Runs the evaluator on case lines; returns one row of floats per output line."""
    p = subprocess.run([ARGS.eval], input="\n".join(lines) + "\n", stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True, timeout=60)
    if p.returncode != 0:
        raise RuntimeError(p.stderr)
    return [[float(x) for x in row.split()] for row in p.stdout.splitlines()]


def fmt(*values):
    return " ".join(repr(float(v)) if isinstance(v, (float, np.floating)) else str(int(v)) for v in values)


def relerr(a, b):
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    return np.abs(a - b) / np.maximum(np.abs(b), 1e-300)


class PairKernel(unittest.TestCase):
    SOFTENINGS = (0.028, 0.7, 1.0)
    FRACTIONS = (0.25, 0.5, 0.75, 1.0, 1.0 + 2**-40, 1.25, 2.0, 10.0)

    def test_reference_is_a_unit_mass(self):
        self.assertAlmostEqual(ref.TOTAL_MASS, 1.0, delta=1e-14)

    def test_force_and_potential_at_table_radii_and_random_ones(self):
        rng = np.random.default_rng(5)
        cases = [(f * h, h) for h in self.SOFTENINGS for f in self.FRACTIONS]
        cases += [(u * h, h) for h in self.SOFTENINGS for u in rng.uniform(1e-3, 1.5, 100)]
        rows = evaluate(["pair " + fmt(r * r, h) for r, h in cases])
        for (r, h), (f, phi) in zip(cases, rows):
            with self.subTest(r_over_h=r / h, h=h):
                self.assertLess(relerr(f, ref.force_factor(r, h)), 1e-13)
                self.assertLess(relerr(phi, ref.potential(r, h)), 1e-13)
                if r > h:
                    self.assertLess(relerr(f, 1 / r**3), 2e-16 * 4)
                    self.assertLess(relerr(phi, -1 / r), 2e-16 * 4)

    def test_continuous_at_the_softening_radius(self):
        for h in self.SOFTENINGS:
            below, at, above = evaluate(["pair " + fmt((h * (1 + e))**2, h) for e in (-1e-12, 0.0, 1e-12)])
            with self.subTest(h=h):
                # at r = h the spline has reached the Newtonian values
                self.assertLess(relerr(at[0], h**-3), 1e-14)
                self.assertLess(relerr(at[1], -1 / h), 1e-14)
                # the slope across h is that of r^-3 and -1/r: no jump
                self.assertLess(relerr(below[0], at[0]), 1e-11)
                self.assertLess(relerr(above[0], at[0]), 1e-11)
                self.assertLess(relerr(below[1], at[1]), 1e-11)
                self.assertLess(relerr(above[1], at[1]), 1e-11)

    def test_centre_of_the_kernel(self):
        for h in self.SOFTENINGS:
            centre, near = evaluate(["pair " + fmt(0.0, h), "pair " + fmt((1e-6 * h)**2, h)])
            with self.subTest(h=h):
                # coincident points: no force, the finite central potential
                self.assertEqual(centre[0], 0.0)
                self.assertLess(relerr(centre[1], -2.8 / h), 1e-14)
                # the factor is finite towards the centre, so the force vanishes as r
                self.assertLess(relerr(near[0], 32 / 3 / h**3), 1e-6)

    def test_zero_softening_is_newtonian_and_finite_at_zero(self):
        rows = evaluate(["pair " + fmt(r2, 0.0) for r2 in (0.0, 0.25, 4.0)])
        self.assertEqual(rows[0], [0.0, 0.0])
        self.assertEqual(rows[1], [8.0, -2.0])
        self.assertEqual(rows[2], [0.125, -0.5])


    def test_pair_on_integer_positions_takes_the_larger_softening(self):
        fac = 2.0**-60  # 16 length units across the integer cube
        x = (2**63, 5, TWO64 - 7)
        cases = [  # (source offset in units, h_i, h_s)
            ((2**56, 0, 0), 0.25, 0.0625),      # r = 1/16 ... inside either softening
            ((2**56, 0, 0), 0.0625, 0.25),
            ((-(2**57), 2**55, 3 * 2**54), 0.5, 0.125),
            ((2**60, -(2**59), 0), 0.125, 0.5),  # beyond both
            ((12, 20, -2**58), 0.0, 0.5),       # across the wrap-around in z
        ]
        lines = []
        for off, hi, hs in cases:
            xs = [(x[k] + off[k]) % TWO64 for k in range(3)]
            lines.append("pairacc " + fmt(*x, hi, *xs, 1.5, hs, fac))
        for (off, hi, hs), acc in zip(cases, evaluate(lines)):
            d = np.array(off, dtype=float) * fac
            with self.subTest(off=off, h_i=hi, h_s=hs):
                np.testing.assert_allclose(acc, ref.acceleration(d, [1.5], max(hi, hs)), rtol=1e-13, atol=0)


class NodeKernel(unittest.TestCase):
    def test_derivative_factors_against_the_density(self):
        rng = np.random.default_rng(7)
        cases = [(u * h, h) for h in (0.05, 1.0) for u in
                 list(rng.uniform(0.01, 2.0, 200)) + [0.25, 0.5, 0.75, 1.0, 1.5]]
        rows = evaluate(["factors " + fmt(r * r, h) for r, h in cases])
        for (r, h), g in zip(cases, rows):
            exact, scale = ref.derivative_factors(r, h)
            with self.subTest(r_over_h=r / h, h=h):
                for k in range(3):
                    self.assertLessEqual(abs(g[k] - exact[k]), 1e-14 * scale[k], k)

    @staticmethod
    def two_mass_node(sep, axis):
        """Masses 1 and 3 about their centre of mass at the origin (unequal, so the
        octupole, the first term the node omits, does not vanish)."""
        e = np.asarray(axis, dtype=float) / np.linalg.norm(axis)
        m = np.array([1.0, 3.0])
        x = np.array([0.75 * sep * e, -0.25 * sep * e])
        q = np.einsum("k,ki,kj->ij", m, x, x)
        return m, x, [q[0, 0], q[0, 1], q[0, 2], q[1, 1], q[1, 2], q[2, 2]]

    def node_errors(self, target, sep, axis, h):
        """Relative errors of the monopole and of monopole + quadrupole at the
        target, each against the exact sum over the two masses."""
        m, x, q = self.two_mass_node(sep, axis)
        d = -np.asarray(target, dtype=float)
        mono, quad = evaluate(["node " + fmt(*d, m.sum(), *([0.0] * 6), h),
                               "node " + fmt(*d, m.sum(), *q, h)])
        exact = ref.acceleration(x - target, m, h)
        size = np.linalg.norm(exact)
        return np.linalg.norm(mono - exact) / size, np.linalg.norm(quad - exact) / size

    def test_quadrupole_improves_on_monopole_at_the_expected_order(self):
        distances = np.array([4.0, 8.0, 16.0, 32.0, 64.0])
        directions = {"on axis": (1, 0, 0), "off axis": (1, 2, 2), "broadside": (0, 1, 0)}
        for name, direction in directions.items():
            u = np.asarray(direction, dtype=float) / np.linalg.norm(direction)
            errs = np.array([self.node_errors(R * u, 1.0, (1, 0, 0), 0.01) for R in distances])
            with self.subTest(name):
                self.assertTrue(np.all(errs[:, 1] < 0.5 * errs[:, 0]), errs)
                slope_mono = np.polyfit(np.log(distances), np.log(errs[:, 0]), 1)[0]
                slope_quad = np.polyfit(np.log(distances), np.log(errs[:, 1]), 1)[0]
                self.assertAlmostEqual(slope_mono, -2.0, delta=0.1)
                self.assertAlmostEqual(slope_quad, -3.0, delta=0.1)

    def test_within_the_softening_radius(self):
        # node members and target all inside h, on both branches of the spline
        seps = np.array([0.02, 0.01, 0.005, 0.0025])
        for R in (0.35, 0.7):
            for name, direction in {"on axis": (1, 0, 0), "off axis": (1, 2, 2)}.items():
                u = np.asarray(direction, dtype=float) / np.linalg.norm(direction)
                errs = np.array([self.node_errors(R * u, s, (1, 0, 0), 1.0) for s in seps])
                with self.subTest(R=R, direction=name):
                    self.assertTrue(np.all(errs[:, 1] < 0.5 * errs[:, 0]), errs)
                    slope_mono = np.polyfit(np.log(seps), np.log(errs[:, 0]), 1)[0]
                    slope_quad = np.polyfit(np.log(seps), np.log(errs[:, 1]), 1)[0]
                    self.assertAlmostEqual(slope_mono, 2.0, delta=0.15)
                    self.assertAlmostEqual(slope_quad, 3.0, delta=0.15)

    def test_single_mass_node_is_the_pair_force(self):
        # a zero second moment leaves the softened monopole: r < h, r = h, r > h
        for r in (0.3, 1.0, 2.5):
            (acc,) = evaluate(["node " + fmt(0.0, r, 0.0, 2.0, *([0.0] * 6), 1.0)])
            with self.subTest(r=r):
                np.testing.assert_allclose(acc, [0.0, 2.0 * r * ref.force_factor(r, 1.0), 0.0], rtol=1e-14, atol=0)


class OpeningCriteria(unittest.TestCase):
    def test_geometric_and_relative_criteria(self):
        # (rel, theta, thetamax, errtol, len, mass, r2, aold, opened, why); values
        # are exact binary numbers so that the ties are exact
        tiny = 2**-40
        cases = [
            (0, 0.5, 1.0, 0.005, 1.0, 1.0, 4.0, 1.0, 0, "len/r = theta: kept"),
            (0, 0.5, 1.0, 0.005, 1.0, 1.0, 4.0 * (1 - tiny), 1.0, 1, "len/r just above theta"),
            (0, 0.5, 1.0, 0.005, 1.0, 1.0, 4.0 * (1 + tiny), 1.0, 0, "len/r just below theta"),
            (0, 0.5, 1.0, 0.005, 1.0, 1e30, 400.0, 0.0, 0, "geometric ignores mass and aold"),
            (1, 0.5, 2.0, 0.5, 1.0, 1.0, 1.0, 2.0, 0, "M len^3 / r^5 = errtol * aold: kept"),
            (1, 0.5, 2.0, 0.5, 1.0, 1.0, 1.0 - tiny, 2.0, 1, "relative error just above tolerance"),
            (1, 0.5, 2.0, 0.5, 1.0, 1.0, 1.0 + tiny, 2.0, 0, "relative error just below tolerance"),
            (1, 0.5, 2.0, 0.5, 1.0, 1.0, 1.0, 2.0 * (1 - tiny), 1, "smaller previous acceleration opens"),
            (1, 0.5, 2.0, 0.5, 1.0, 1.0, 100.0, 0.0, 1, "no previous acceleration: open"),
            (1, 0.5, 2.0, 0.5, 1.0, 0.0, 100.0, 0.0, 0, "massless node, no previous acceleration: kept"),
            (1, 0.5, 1.0, 0.5, 1.0, 1e-30, 1.0, 1.0, 0, "len/r = thetamax: kept"),
            (1, 0.5, 1.0, 0.5, 1.0, 1e-30, 1.0 - tiny, 1.0, 1, "len/r above thetamax opens whatever the mass"),
            (1, 0.1, 1.0, 0.5, 1.0, 1e-30, 4.0, 1.0, 0, "relative criterion ignores theta"),
        ]
        rows = evaluate(["accuracy " + fmt(*c[:8]) for c in cases])
        for c, (opened,) in zip(cases, rows):
            with self.subTest(c[9]):
                self.assertEqual(opened, c[8])

    def test_softening_rule(self):
        # ForceSoftening: class 0 0.1, class 1 0.2, sentinels 0 and 1e37
        soft = (0.125, 0.25, 0.0, 1e37)
        cases = [  # (maxsoft, minsoft, r2, h_i, opened, h, why)
            (1, 0, 0.0625 * (1 - 2**-40), 0.125, 1, None, "mixed classes, target just within the larger softening"),
            (1, 0, 0.0625, 0.125, 0, 0.25, "mixed classes at r = H: kept with H"),
            (1, 0, 0.25, 0.125, 0, 0.25, "mixed classes beyond H: kept with H"),
            (1, 1, 0.01, 0.125, 0, 0.25, "single class within H: kept with H"),
            (1, 0, 0.01, 0.25, 0, 0.25, "target softening equals H: kept"),
            (1, 0, 0.01, 0.5, 0, 0.5, "target softening larger: kept with it"),
        ]
        rows = evaluate(["softening " + fmt(*soft, *c[:4]) for c in cases])
        for c, (opened, h) in zip(cases, rows):
            with self.subTest(c[6]):
                self.assertEqual(opened, c[4])
                if c[5] is not None:
                    self.assertEqual(h, c[5])
        # two classes of equal softening do not count as mixed
        (row,) = evaluate(["softening " + fmt(0.25, 0.25, 0.0, 1e37, 0, 1, 0.01, 0.125)])
        self.assertEqual(row, [0.0, 0.25])

    def test_target_within_reach_of_the_node(self):
        side = 2**61  # level 3
        c = 2**63
        cases = [  # (level, centre, target, opened, why)
            (0, (c, c, c), (0, 0, 0), 1, "the root is always opened"),
            (3, (c, c, c), (c + side - 1,) * 3, 1, "just within one side on every axis"),
            (3, (c, c, c), (c - side + 1,) * 3, 1, "the same below the centre"),
            (3, (c, c, c), (c + side - 1, c + side - 1, c + side), 0, "one axis a full side away"),
            (3, (c, c, c), (c, c - side, c), 0, "a full side below on one axis"),
            (3, (0, 0, 0), (TWO64 - side + 1, 1, 0), 1, "reach across the wrap-around"),
            (3, (0, 0, 0), (TWO64 - side, 0, 0), 0, "a full side across the wrap-around"),
            (63, (c, c, c), (c + 1, c - 1, c), 1, "deepest level: side 2"),
            (63, (c, c, c), (c + 2, c, c), 0, "deepest level, two units away"),
        ]
        rows = evaluate(["reach " + fmt(lev, *cc, *x) for lev, cc, x, _, _ in cases])
        for c_, (opened,) in zip(cases, rows):
            with self.subTest(c_[4]):
                self.assertEqual(opened, c_[3])

    def test_whole_decision(self):
        # a level-10 node (side 2^54 units = 2^-4 with FacIntToCoord 2^-58) far from the target
        fac = 2.0**-58
        soft = (0.01, 0.02, 0.0, 1e37)
        c = 2**63
        x = (c - 2**60, c, c)  # 2^60 units = 4 below the node in x
        s = (c + 3, c - 5, c + 7)
        q = (1e-4, 2e-5, -1e-5, 3e-4, 4e-5, 2e-4)

        def decide(rel, theta, aold, h_i, level, centre, maxsoft, minsoft, target=x):
            return "decide " + fmt(rel, theta, 1.0, 0.005, fac, *soft, *target, aold, h_i, level, *centre, *s, 2.0, *q, maxsoft, minsoft)

        cases = [  # (case, opened, softening of the interaction, why)
            (decide(0, 0.7, 1.0, 0.01, 10, s, 1, 1), 0, 0.02, "far node: interaction with the node's softening"),
            (decide(0, 0.7, 1.0, 0.04, 10, s, 1, 0), 0, 0.04, "target softening larger than the node's"),
            (decide(0, 1e-3, 1.0, 0.01, 10, s, 1, 1), 1, None, "small theta opens"),
            (decide(1, 0.7, 0.0, 0.01, 10, s, 1, 1), 1, None, "relative criterion without previous acceleration"),
            (decide(1, 0.7, 1e9, 0.01, 10, s, 1, 1), 0, 0.02, "relative criterion met"),
            (decide(0, 0.7, 1.0, 0.01, 0, s, 1, 1), 1, None, "the root"),
            (decide(0, 1e6, 1.0, 0.01, 2, s, 1, 1), 1, None, "target within reach: opened whatever theta"),
            (decide(0, 1e6, 1.0, 0.01, 10, s, 1, 0, target=(c - 2**54 - 2**50, c, c)), 0, 0.02,
             "just beyond reach, mixed classes but farther than H"),
        ]
        rows = evaluate([cs for cs, _, _, _ in cases])
        for (_, opened, h, why), row in zip(cases, rows):
            with self.subTest(why):
                self.assertEqual(row[0], opened)
                if opened:
                    self.assertEqual(row[1:], [0.0, 0.0, 0.0])

        # the interaction is the node kernel at the centre-of-mass offset
        for (cs, opened, h, why), row in zip(cases, rows):
            if opened:
                continue
            target = [int(v) for v in cs.split()[10:13]]
            dd = [((s[k] - target[k] + 2**63) % TWO64 - 2**63) * fac for k in range(3)]
            (expect,) = evaluate(["node " + fmt(*dd, 2.0, *q, h)])
            with self.subTest(why, part="acceleration"):
                self.assertEqual(row[1:], expect)

    def test_mixed_softening_node_within_reach_of_its_softening(self):
        # target 0.01 from the centre of mass of a node with classes 0.01 and 0.02
        fac = 2.0**-58
        c = 2**63
        s = (c, c, c)
        x = (c - int(0.015 / fac), c, c)
        q = (0.0,) * 6
        soft = (0.01, 0.02, 0.0, 1e37)
        rows = evaluate(["decide " + fmt(0, 0.7, 1.0, 0.005, fac, *soft, *x, 1.0, 0.01, 50, *s, *s, 1.0, *q, mx, mn)
                         for mx, mn in ((1, 0), (1, 1))])
        self.assertEqual([r[0] for r in rows], [1, 0])
        # the single-class node acts with its own softening, on the target inside it
        self.assertLess(relerr(rows[1][1], 1.0 * 0.015 * ref.force_factor(0.015, 0.02)), 1e-12)


class DirectSummation(unittest.TestCase):
    def test_against_pairs_summed_in_numpy(self):
        rng = np.random.default_rng(11)
        n, fac = 60, 2.0**-62  # the integer cube spans 4 length units
        pos = rng.integers(0, 2**63, size=(n, 3), dtype=np.uint64) * np.uint64(2)
        pos[1] = pos[0]                                       # coincident pair
        pos[3] = pos[2] + np.uint64(2**55)                    # a pair well inside the softening
        pos[5] = pos[4] + np.uint64(2**63) + np.uint64(2**60) # a pair across the wrap-around
        mass = rng.uniform(0.5, 2.0, n)
        h = np.where(np.arange(n) % 3 == 0, 0.2, 0.05)
        lines = ["direct " + fmt(n, fac)] + [fmt(*pos[i], mass[i], h[i]) for i in range(n)]
        out = np.array(evaluate(lines))
        acc, pot = out[:, :3], out[:, 3]

        d = (pos[None, :, :] - pos[:, None, :]).view(np.int64).astype(float) * fac  # d[i, j] = x_j - x_i
        r = np.sqrt((d**2).sum(axis=2))
        hij = np.maximum(h[:, None], h[None, :])
        other = ~np.eye(n, dtype=bool)
        with np.errstate(divide="ignore", invalid="ignore"):
            f = np.where(r > 0, mass[None, :] * ref.force_factor(r, hij), 0.0)
        contrib = f[:, :, None] * d
        expect_acc = contrib.sum(axis=1)
        expect_pot = np.where(other, mass[None, :] * ref.potential(r, hij), 0.0).sum(axis=1)
        scale = np.abs(contrib).sum(axis=1)
        self.assertTrue(np.all(np.abs(acc - expect_acc) <= 1e-13 * scale), np.abs(acc - expect_acc) / scale)
        np.testing.assert_allclose(pot, expect_pot, rtol=1e-13, atol=0)
        # coincident particles exert no force on each other, and nothing turns NaN
        self.assertTrue(np.all(np.isfinite(acc)))
        # action equals reaction: total momentum change vanishes to rounding
        total = (mass[:, None] * acc).sum(axis=0)
        self.assertTrue(np.all(np.abs(total) <= 1e-14 * (mass[:, None] * np.abs(acc)).sum()), total)

    def test_target_list(self):
        rng = np.random.default_rng(3)
        n = 20
        pos = rng.integers(0, 2**62, size=(n, 3), dtype=np.uint64)
        lines = ["direct " + fmt(n, 2.0**-62)] + [fmt(*pos[i], 1.0, 0.1) for i in range(n)]
        full = np.array(evaluate(lines))
        sub = np.array(evaluate(["direct " + fmt(n, 2.0**-62, 17, 4, 0)] + lines[1:]))
        np.testing.assert_array_equal(sub, full[[17, 4, 0]])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--eval", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
