#!/usr/bin/env python3
"""Comoving runs of Vortan end to end, started from vortan-ics cosmo or from
a lattice written here: a sphere at the background density stays in the
Hubble flow (1 task and two islands), an overdense top-hat follows the exact
spherical-collapse solution to turnaround, adiabatic gas of the generator
keeps its entropy while it cools as a^-2, and a run resumed with a larger
TimeMax ends where an uninterrupted one ends.

usage: comoving_runs_test.py --mpiexec M --vortan V --ics I [cases]
"""
import glob
import os
import shutil
import unittest

import h5py
import numpy as np

import harness as hn

ARGS = None
HUBBLE = 0.1  # H0 in km/s per kpc/h
G = 6.6738e-8 / 3.085678e21**3 * 1.989e43 * (3.085678e21 / 1e5) ** 2
K_PER_KMS2 = 1e10 * (2 / 3) * 1.2114741462354688e-8 * 4 / (1 + 3 * 0.76)  # K per (km/s)^2 of neutral gas


def read_snapshot(path):
    """time, {type: dict of fields sorted by ID} of an HDF5 snapshot."""
    out = {}
    with h5py.File(path, "r") as f:
        time = float(f["Header"].attrs["Time"])
        for t in range(6):
            g = f.get(f"PartType{t}")
            if g is None:
                continue
            o = np.argsort(g["ParticleIDs"][...])
            out[t] = {k: g[k][...][o].astype(float) for k in g}
    return time, out


class ComovingRuns(unittest.TestCase):
    def setUp(self):
        self.dir = hn.scratch_dir(self, "vortan_comoving_")

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def generate(self, *args, ranks=1):
        rc, out = hn.run(ARGS.mpiexec, ranks, ARGS.ics, "cosmo", "ics", "--format", 3, *args, cwd=self.dir)
        self.assertEqual(rc, 0, out)
        with open(self.path("ics-param.txt")) as f:
            return f.read()

    def vortan(self, layout, base, name, *mode, **params):
        params.setdefault("MaxMemSize", 150)
        param = hn.write_params(base, self.path(f"{name}.txt"), OutputDir=self.path(name), **params)
        rc, out = hn.run(ARGS.mpiexec, layout, ARGS.vortan, param, *mode, cwd=self.dir, timeout=600)
        self.assertEqual(rc, 0, out[-3000:])
        self.assertIn("Simulation ends.", out)
        self.assertNotIn("Code warning", out)
        return sorted(glob.glob(self.path(name, "snap_*.hdf5")))

    def write_outputs(self, name, times):
        with open(self.path(name), "w") as f:
            f.write("".join(f"{a!r}\n" for a in times))
        return self.path(name)

    def hubble_flow(self, layout):
        # a lattice sphere at the mean density of a Lambda universe with a
        # field 1e-6 of the usual one: only the background term of the
        # gravity keeps its comoving positions where they are; without it
        # the sphere falls in by a tenth of its radius by a = 0.2
        base = self.generate("--ngrid", 16, "--box", 16000, "--radius", 8000, "--sigma8", 8e-7, "--z-start", 49, "--z-end", 4,
                             "--outputs", "9,4")
        snaps = self.vortan(layout, base, "out")
        self.assertEqual(len(snaps), 3)
        _, s0 = read_snapshot(snaps[0])
        x0 = s0[1]["Coordinates"]
        r0 = np.linalg.norm(x0, axis=1)
        spacing = 1000.0
        inner = r0 < 5000
        for path in snaps[1:]:
            a, s = read_snapshot(path)
            with self.subTest(a=a):
                x = s[1]["Coordinates"]
                moved = np.linalg.norm(x - x0, axis=1)
                print(f"a={a:.3f}: comoving displacement inner max {moved[inner].max() / spacing:.3g}, "
                      f"all max {moved.max() / spacing:.3g} spacings; radius {np.sqrt(np.mean(np.sum(x**2, 1))) / np.sqrt(np.mean(r0**2)):.5f}")
                # the interior stays put to discreteness level; the rim of a
                # lattice sphere is not a smooth one and drifts outwards
                self.assertLess(moved[inner].max(), 0.02 * spacing)
                self.assertLess(moved.max(), spacing)
                rms = np.sqrt(np.mean(np.sum(x**2, 1)) / np.mean(r0**2))
                self.assertAlmostEqual(rms, 1, delta=0.02)

    def test_uniform_sphere_stays_in_the_hubble_flow_on_one_task(self):
        self.hubble_flow(1)

    def test_uniform_sphere_stays_in_the_hubble_flow_on_two_islands(self):
        self.hubble_flow(hn.ISLANDS)

    def test_top_hat_follows_spherical_collapse_to_turnaround(self):
        # Einstein-de Sitter; a uniform sphere 7.5 % denser than the
        # background at a = 0.02 in the Hubble flow turns around near a = 0.5.
        # Every shell of a uniform sphere moves as its rim: r(theta) =
        # A (1 - cos theta), t(theta) = B (theta - sin theta) + t0, with the
        # energy of the start.
        a0, delta, n, spacing = 0.02, 0.075, 22, 1000.0
        rho = 3 * HUBBLE**2 / (8 * np.pi * G)
        age = lambda a: 2 / (3 * HUBBLE) * a**1.5
        gm = G * 4 / 3 * np.pi * rho * (1 + delta)  # G M / r^3, comoving r
        r0, v0 = a0, HUBBLE * a0**-0.5  # physical radius and speed per comoving radius
        energy = 0.5 * v0**2 - gm / r0
        A, B = gm / (-2 * energy), gm / (-2 * energy) ** 1.5
        th0 = np.arccos(1 - r0 / A)
        shift = age(a0) - B * (th0 - np.sin(th0))
        a_turn = (1.5 * HUBBLE * (np.pi * B + shift)) ** (2 / 3)
        theta = np.linspace(0, np.pi, 20001)

        def exact_ratio(a):
            th = np.interp(age(a) - shift, B * (theta - np.sin(theta)), theta)
            return A * (1 - np.cos(th)) / r0, th

        x1 = (np.arange(n) - (n - 1) / 2) * spacing
        q = np.stack(np.meshgrid(x1, x1, x1, indexing="ij"), axis=-1).reshape(-1, 3)
        radius = n / 2 * spacing
        q = q[np.linalg.norm(q, axis=1) < radius]
        m = rho * (1 + delta) * spacing**3
        npart = len(q)
        header = hn.legacy_header([0, npart, 0, 0, 0, 0], [0, m, 0, 0, 0, 0], a0, redshift=1 / a0 - 1, omega0=1.0,
                                  hubble_param=0.7)
        hn.write_format1(self.path("tophat"), header, [q.astype("<f4").tobytes(), np.zeros((npart, 3), "<f4").tobytes(),
                                                      np.arange(1, npart + 1, dtype="<u4").tobytes()])
        times = [a0, 0.1, 0.2, 0.3, 0.4, a_turn]
        base = self.generate("--ngrid", 16)  # a parameter file to start from
        eps = spacing / 10
        snaps = self.vortan(2, base, "out", InitCondFile=self.path("tophat"), ICFormat=1, Omega0=1, OmegaLambda=0, OmegaBaryon=0,
                            TimeBegin=a0, TimeMax=a_turn, OutputListFilename=self.write_outputs("times.txt", times),
                            SofteningComovingClass1=eps, SofteningMaxPhysClass1=eps)
        self.assertEqual(len(snaps), len(times))

        inner = np.linalg.norm(q, axis=1) < 0.6 * radius
        for path in snaps[1:]:
            a, s = read_snapshot(path)
            x = s[1]["Coordinates"]
            # physical radius over the start's, of every inner particle
            ratio = a * np.linalg.norm(x[inner], axis=1) / (a0 * np.linalg.norm(q[inner], axis=1))
            want, th = exact_ratio(a)
            print(f"a={a:.4f}: r/r0 median {np.median(ratio):.4f} ({ratio.min():.4f}-{ratio.max():.4f}), exact {want:.4f}, "
                  f"theta/pi {th / np.pi:.3f}, unperturbed {a / a0:.4f}")
            with self.subTest(a=a):
                np.testing.assert_allclose(ratio, want, rtol=0.01)
        # at turnaround the sphere has stopped expanding: the physical radial
        # velocity is a small fraction of the Hubble flow at its radius
        a, s = read_snapshot(snaps[-1])
        x, v = s[1]["Coordinates"][inner], s[1]["Velocities"][inner] * np.sqrt(a)
        vr = np.sum(x * v, axis=1) / np.linalg.norm(x, axis=1)  # peculiar radial velocity
        hubble = HUBBLE * a**-1.5 * a * np.linalg.norm(x, axis=1)  # H(a) times the physical radius
        total = (vr + hubble) / hubble
        print(f"a={a:.4f}: physical radial velocity / Hubble flow {total.min():.3f} to {total.max():.3f}")
        self.assertLess(np.max(np.abs(total)), 0.05)

    def test_adiabatic_gas_in_the_hubble_flow_keeps_its_entropy(self):
        # the generator's gas at 45 K at z = 49 in a near-uniform sphere:
        # neutral, below the ionising background (z > 6), it cools as a^-2 to
        # 1.8 K at z = 9 with its entropy
        base = self.generate("--ngrid", 16, "--box", 16000, "--radius", 8000, "--sigma8", 8e-7, "--omega-b", 0.045, "--z-start",
                             49, "--z-end", 9, "--outputs", "19,9", ranks=2)
        snaps = self.vortan(2, base, "out", DesNumNgb=32)
        self.assertEqual(len(snaps), 3)
        a0, s0 = read_snapshot(snaps[0])
        inner = np.linalg.norm(s0[0]["Coordinates"], axis=1) < 4000
        self.assertGreater(inner.sum(), 200)
        t0 = s0[0]["InternalEnergy"] * K_PER_KMS2
        np.testing.assert_allclose(t0, 2.7255 * 151 * (50 / 151) ** 2, rtol=1e-5)
        ent0 = s0[0]["InternalEnergy"][inner] * a0**2 / s0[0]["Density"][inner] ** (2 / 3)
        for path in snaps[1:]:
            a, s = read_snapshot(path)
            with self.subTest(a=a):
                g = s[0]
                temp = g["InternalEnergy"][inner] * K_PER_KMS2
                ent = g["InternalEnergy"][inner] * a**2 / g["Density"][inner] ** (2 / 3)
                print(f"a={a:.3f}: T {temp.min():.4g}-{temp.max():.4g} K, adiabatic {t0[0] * (a0 / a) ** 2:.4g} K; "
                      f"entropy ratio {np.min(ent / ent0):.5f}-{np.max(ent / ent0):.5f}")
                np.testing.assert_allclose(ent / ent0, 1, rtol=3e-3)
                np.testing.assert_allclose(temp, t0[0] * (a0 / a) ** 2, rtol=0.02)
                # and the gas stays with the Hubble flow
                moved = np.linalg.norm(g["Coordinates"][inner] - s0[0]["Coordinates"][inner], axis=1)
                self.assertLess(moved.max(), 20.0)

    def test_resumed_with_a_larger_timemax_ends_where_an_uninterrupted_run_ends(self):
        # a sphere of the usual field from z = 49: to a = 0.1, then resumed to
        # a = 0.5; ln a doubles, so the timeline halves its ticks once and the
        # resumed run steps as the uninterrupted one does
        base = self.generate("--ngrid", 16, "--box", 16000, "--radius", 8000, "--z-start", 49, "--z-end", 1, "--outputs", "4,1")
        params = dict(TimeBegin=0.02, TimeLimitCPU=3600)
        ref = self.vortan(2, base, "ref", TimeMax=0.5, **params)
        # the first run ends with a snapshot at its TimeMax, 0.1
        first = self.vortan(2, base, "out", TimeMax=0.1, **params)
        self.assertEqual([round(read_snapshot(p)[0], 9) for p in first], [0.02, 0.1])
        resumed = self.vortan(2, base, "out", 1, TimeMax=0.5, **params)
        by_time = lambda paths: {round(read_snapshot(p)[0], 9): p for p in paths}
        resumed, ref = by_time(resumed), by_time(ref)
        # outputs lie on the grid of the largest step: z = 4 at a = 0.2022
        self.assertEqual(len(ref), 3)
        self.assertEqual(sorted(resumed), [0.02, 0.1] + sorted(ref)[1:])
        for a in sorted(ref)[1:]:
            _, s = read_snapshot(resumed[a])
            _, t = read_snapshot(ref[a])
            with self.subTest(a=a):
                dx = np.linalg.norm(s[1]["Coordinates"] - t[1]["Coordinates"], axis=1)
                dv = np.linalg.norm(s[1]["Velocities"] - t[1]["Velocities"], axis=1)
                vscale = np.sqrt(np.mean(np.sum(t[1]["Velocities"] ** 2, axis=1)))
                print(f"a={a}: resumed - uninterrupted: position {dx.max():.3g} (spacing 1000), velocity "
                      f"{dv.max() / vscale:.3g} of the rms")
                self.assertLess(dx.max(), 1.0)
                self.assertLess(dv.max(), 3e-3 * vscale)


if __name__ == "__main__":
    hn.unittest_main("vortan", "ics")
