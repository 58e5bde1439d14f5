#!/usr/bin/env python3
"""Vortan's gravity over many steps, as a process: an eccentric two-body orbit
keeps its period, its energy and its centre of mass over ten orbits, and a
Plummer sphere of 1000 particles conserves its energy and stays in virial
equilibrium on two tasks. Initial conditions are written and snapshots read
here (struct, h5py); energies use the softened potential of
tests/gravtree/spline_reference.py.

usage: gravity_dynamics_test.py --mpiexec M --vortan V --ics I --param P
"""
import math
import os
import struct
import sys
import unittest

import numpy as np

import harness as hn

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gravtree"))
import spline_reference as ref  # noqa: E402

ARGS = None
# No gas: a star-formation threshold (n_H in cm^-3) above any density spares
# the start-up the layers of the star-formation law, which in these units take
# seconds to integrate.
NO_STAR_FORMATION = {"CritPhysDensity": 1e30}


def snapshot(path):
    """time, positions, velocities and masses (by ID) of a format-3 file."""
    import h5py
    with h5py.File(path, "r") as f:
        head = f["Header"].attrs
        x, v, m, ids = [], [], [], []
        for t in range(6):
            if f"PartType{t}" not in f:
                continue
            g = f[f"PartType{t}"]
            x.append(np.array(g["Coordinates"], dtype=float))
            v.append(np.array(g["Velocities"], dtype=float))
            ids.append(np.array(g["ParticleIDs"]))
            mt = float(head["MassTable"][t])
            m.append(np.full(len(x[-1]), mt) if mt else np.array(g["Masses"], dtype=float))
        x, v, m, ids = map(np.concatenate, (x, v, m, ids))
        order = np.argsort(ids)
        return float(head["Time"]), x[order], v[order], m[order]


def energies(x, v, m, h):
    """Kinetic and softened potential energy (G = 1), all pairs."""
    d = np.sqrt(((x[:, None, :] - x[None, :, :]) ** 2).sum(axis=2))
    phi = ref.potential(d, h)
    np.fill_diagonal(phi, 0.0)
    return 0.5 * np.sum(m * (v * v).sum(axis=1)), 0.5 * np.sum(m[:, None] * m[None, :] * phi)


def energy(x, v, m, h):
    return sum(energies(x, v, m, h))


class Dynamics(unittest.TestCase):
    def setUp(self):
        self.dir = hn.scratch_dir(self, "vortan_gravity_dynamics_")
        with open(ARGS.param) as f:
            self.base = f.read()

    def run_vortan(self, ranks, **values):
        treecool = os.path.join(os.path.dirname(ARGS.param), "..", "..", "data", "uv_background.txt")
        values.setdefault("TreecoolFile", treecool)
        values.setdefault("OutputDir", "out")
        values = {**NO_STAR_FORMATION, **values}
        param = hn.write_params(self.base, os.path.join(self.dir, "param.txt"), **values)
        rc, out = hn.run(ARGS.mpiexec, ranks, ARGS.vortan, param, cwd=self.dir, timeout=500)
        self.assertEqual(rc, 0, out[-3000:])

    def write_two_body(self, pos, vel):
        header = hn.legacy_header([0, 2, 0, 0, 0, 0], [0, 0.5, 0, 0, 0, 0], 0.0)
        hn.write_format1(os.path.join(self.dir, "twobody"), header,
                         [struct.pack("<6f", *[c for p in pos for c in p]),
                          struct.pack("<6f", *[c for p in vel for c in p]), struct.pack("<2I", 1, 2)])

    def test_zero_softening_is_refused_at_start_up(self):
        # type 1 takes class 1; class 0 serves only types absent here
        self.write_two_body([[0.5, 0, 0], [-0.5, 0, 0]], [[0, 0.1, 0], [0, -0.1, 0]])
        cases = [("class of the present type", 1, True), ("class of absent types only", 0, False)]
        for what, cls, refused in cases:
            with self.subTest(what):
                treecool = os.path.join(os.path.dirname(ARGS.param), "..", "..", "data", "uv_background.txt")
                param = hn.write_params(self.base, os.path.join(self.dir, "param.txt"), TreecoolFile=treecool,
                                        OutputDir=f"out{cls}", InitCondFile="twobody", ICFormat=1, TimeMax=0.1,
                                        TimeBetSnapshot=0.1, **NO_STAR_FORMATION,
                                        **{f"SofteningComovingClass{cls}": 0, f"SofteningMaxPhysClass{cls}": 0})
                rc, out = hn.run(ARGS.mpiexec, 2, ARGS.vortan, param, cwd=self.dir, timeout=300)
                if refused:
                    self.assertNotEqual(rc, 0, out[-2000:])
                    self.assertIn("was assigned zero softening", out)
                    self.assertRegex(out, r"Particle with ID=[12] of type=1 and softening type=1 was assigned zero softening")
                    # before the first step, not in its walk
                    self.assertNotIn("Sync-Point", out)
                else:
                    self.assertEqual(rc, 0, out[-2000:])
                    self.assertIn("Sync-Point", out)

    def test_eccentric_two_body_orbit(self):
        # masses 1/2 and 1/2 from apocentre r = 1 with eccentricity 1/2:
        # semi-major axis 2/3, pericentre 1/3, period 2 pi (2/3)^(3/2);
        # softening far inside the pericentre, so the orbit is Keplerian
        ecc, a = 0.5, 2.0 / 3.0
        period = 2 * math.pi * a**1.5
        v_rel = math.sqrt((1 - ecc) / (a * (1 + ecc)))
        centre = np.array([0.3, -0.2, 0.1])
        pos = [centre + [0.5, 0, 0], centre - [0.5, 0, 0]]
        vel = [[0, 0.5 * v_rel, 0], [0, -0.5 * v_rel, 0]]
        self.write_two_body(pos, vel)
        orbits = 10
        self.run_vortan(1, InitCondFile="twobody", ICFormat=1, TimeMax=orbits * period, TimeBetSnapshot=period,
                                SofteningComovingClass1=0.002, SofteningMaxPhysClass1=0.002, MaxSizeTimestep=0.05)
        snaps = [snapshot(os.path.join(self.dir, "out", f"snap_{k:03d}.hdf5")) for k in range(orbits + 1)]
        e0 = energy(snaps[0][1], snaps[0][2], snaps[0][3], 2.8 * 0.002)
        self.assertAlmostEqual(e0, -0.25 / (2 * a), delta=1e-6)  # -G m1 m2 / (2a)
        for k, (t, x, v, m) in enumerate(snaps[1:], start=1):
            with self.subTest(orbit=k):
                # snapshots fall on the step nearest to each full period
                self.assertAlmostEqual(t, k * period, delta=0.05)
                # the Kepler orbit from apocentre (eccentric anomaly pi at t = 0)
                mean = math.pi + 2 * math.pi * t / period
                ecc_anom = mean
                for _ in range(50):
                    ecc_anom -= (ecc_anom - ecc * math.sin(ecc_anom) - mean) / (1 - ecc * math.cos(ecc_anom))
                kepler = -a * np.array([math.cos(ecc_anom) - ecc, math.sqrt(1 - ecc**2) * math.sin(ecc_anom), 0])
                print(f"orbit {k}: t={t:.6f} separation off Kepler by {np.linalg.norm(x[0] - x[1] - kepler):.3g}, "
                      f"relative energy change {energy(x, v, m, 2.8 * 0.002) / e0 - 1:.3g}")
                # near apocentre the orbit moves at 0.7: a relative period error
                # of 2e-4 puts it off by 5e-4 per orbit (measured: 1.5e-4)
                self.assertLess(np.linalg.norm(x[0] - x[1] - kepler), 5e-4 * k, f"t={t}")
                # measured: a few 1e-8 (kick-drift-kick on block steps)
                self.assertLess(abs(energy(x, v, m, 2.8 * 0.002) / e0 - 1), 1e-5)
                np.testing.assert_allclose(0.5 * (x[0] + x[1]), centre, atol=1e-5)

    def test_plummer_sphere_conserves_energy(self):
        rc, out = hn.run(ARGS.mpiexec, 1, ARGS.ics, "plummer", "plummer", "--format", 3, "--n", 1000, "--seed", 5,
                         "--unit-length-cm", 1, "--unit-mass-g", 1, "--unit-velocity-cms", 1, "--G", 1, cwd=self.dir)
        self.assertEqual(rc, 0, out)
        tmax, nsnap = 4.0, 5
        self.run_vortan(2, InitCondFile="plummer", TimeMax=tmax, TimeBetSnapshot=tmax / (nsnap - 1))
        rows = []
        for k in range(nsnap):
            t, x, v, m = snapshot(os.path.join(self.dir, "out", f"snap_{k:03d}.hdf5"))
            kin, pot = energies(x, v, m, 2.8 * 0.02)
            com = (m[:, None] * x).sum(axis=0) / m.sum()
            r = np.sort(np.linalg.norm(x - com, axis=1))
            rows.append((t, kin + pot, 2 * kin / abs(pot), r[len(r) // 2]))
            print(f"t={t:g} E={kin + pot:.8g} 2K/|W|={2 * kin / abs(pot):.4f} r_half={r[len(r) // 2]:.4f}")
        e0, r0 = rows[0][1], rows[0][3]
        for t, e, virial, rhalf in rows[1:]:
            with self.subTest(t=t):
                # measured: 2e-5 by t = 4 (relative criterion, 0.005)
                self.assertLess(abs(e / e0 - 1), 2e-4)
                self.assertAlmostEqual(virial, 1.0, delta=0.1)
                self.assertAlmostEqual(rhalf / r0, 1.0, delta=0.1)


def main():
    hn.unittest_main("vortan", "ics", "param")


if __name__ == "__main__":
    main()
