#!/usr/bin/env python3
"""The build without self-gravity, run as a user runs it: the settings it
reports and stores, collisionless particles that coast, the gravity
parameters it still checks; and the first step of a gas run, which must be
that of a build with gravity whose G is negligible.

usage: hydro_only_test.py --mpiexec M --vortan V --ics I --param P --layout L
                          [--gravity-vortan G] [cases]
"""
import argparse
import glob
import os
import signal
import sys
import unittest

import numpy as np

import harness as hn
import restart_files as rf

ARGS = None
CGS = {"UnitLength_in_cm": 1, "UnitMass_in_g": 1, "UnitVelocity_in_cm_per_s": 1}
NO_STAR_FORMATION = {"CritPhysDensity": 1e30}
SOFTENINGS = {f"{kind}Class{c}": 0.01 for kind in ("SofteningComoving", "SofteningMaxPhys") for c in (0, 1)}


def layout():
    """{field: offset} of the records, and the record sizes, from record_layout."""
    rc, out = hn.run(None, None, ARGS.layout)
    assert rc == 0, out
    return {name: int(v) for name, v in (line.split() for line in out.splitlines() if line.strip())}


def gas_of_restart_file(path, lay):
    """{field: values ordered by ID} of the gas in a restart file."""
    with open(path, "rb") as f:
        data = f.read()
    items = rf.layout(data)
    off, n = items["particles"]
    parts = np.frombuffer(data, np.uint8, n, off).reshape(-1, lay["particle_data"])
    off, n = items["gas records"]
    gas = np.frombuffer(data, np.uint8, n, off).reshape(-1, lay["sph_particle_data"])

    def doubles(rec, name, k=1):
        return rec[:, lay[name]:lay[name] + 8 * k].copy().view("<f8").reshape(len(rec), k).squeeze()

    ids = parts[:, lay["ID"]:lay["ID"] + 4].copy().view("<u4").ravel()[:len(gas)]
    order = np.argsort(ids)
    out = {"ID": ids[order], "GravAccel": doubles(parts, "GravAccel", 3)[:len(gas)][order],
           "Vel": doubles(parts, "Vel", 3)[:len(gas)][order]}
    for name in ("TimeBinGrav", "TimeBinHydro"):
        out[name] = parts[:len(gas), lay[name]].view(np.int8)[order]
    for name, k in (("Hsml", 1), ("Density", 1), ("Pressure", 1), ("DivVel", 1), ("HydroAccel", 3), ("DtEntropy", 1),
                    ("MaxSignalVel", 1), ("CurrentMaxTiStep", 1)):
        out[name] = doubles(gas, name, k)[order]
    return out


class HydroOnlyBuild(unittest.TestCase):
    def setUp(self):
        self.dir = hn.scratch_dir(self, "vortan_hydro_only_")
        with open(ARGS.param) as f:
            self.base = f.read()

    def param(self, name, **values):
        values.setdefault("OutputDir", "out")
        values.setdefault("MaxMemSize", 200)
        return hn.write_params(self.base, os.path.join(self.dir, name), **values)

    def test_settings_and_collisionless_particles(self):
        # 6^3 gas on a lattice with 20 particles of type 1 and 5 of type 3
        # flying through it: the gas is the only thing with forces.
        rng = np.random.default_rng(3)
        x = (np.arange(6) - 2.5) * 0.2
        gas = np.stack(np.meshgrid(x, x, x, indexing="ij"), axis=-1).reshape(-1, 3)
        dark = rng.uniform(-0.5, 0.5, (25, 3))
        vdark = rng.uniform(-1, 1, (25, 3))
        pos = np.concatenate([gas, dark]).astype("<f4")
        vel = np.concatenate([np.zeros_like(gas), vdark]).astype("<f4")
        npart = [len(gas), 20, 0, 5, 0, 0]
        n = len(pos)
        hn.write_format1(os.path.join(self.dir, "ics"), hn.legacy_header(npart, [0] * 6, 0.0),
                         [pos.tobytes(), vel.tobytes(), np.arange(1, n + 1, dtype="<u4").tobytes(),
                          np.full(n, 1e-3, "<f4").tobytes(), np.full(len(gas), 1.0, "<f4").tobytes()])
        common = dict(InitCondFile="ics", ICFormat=1, SnapFormat=3, TimeBegin=0, TimeMax=0.2, TimeOfFirstSnapshot=0,
                      TimeBetSnapshot=0.1, TimeBetStatistics=0.1, MaxSizeTimestep=0.01, GravityConstantInternal=1,
                      **CGS, **NO_STAR_FORMATION, **SOFTENINGS)
        rc, out = hn.run(ARGS.mpiexec, 2, ARGS.vortan, self.param("param.txt", **common), cwd=self.dir)
        self.assertEqual(rc, 0, out[-3000:])
        settings = out.split("Code was compiled with the following settings:\n")[1].split("\n\n")[0].split("\n")
        self.assertIn("    STARFORMATION", settings)
        self.assertNotIn("    SELFGRAVITY", settings)
        notice = ("NOTICE: This build has no self-gravity. Collisionless particles found: type 1 (20), type 3 (5); "
                  "they move without forces.")
        self.assertEqual(out.count(notice), 1, out[:5000])
        self.assertNotIn("GRAVTREE: Begin tree force", out)

        snaps = sorted(glob.glob(os.path.join(self.dir, "out", "snap_*.hdf5")))
        self.assertEqual(len(snaps), 3)
        import h5py
        with h5py.File(snaps[-1], "r") as f:
            config = set(f["Config"].attrs)
            t = float(f["Header"].attrs["Time"])
            ids = np.concatenate([f[g]["ParticleIDs"][...] for g in ("PartType1", "PartType3")])
            p = np.concatenate([f[g]["Coordinates"][...] for g in ("PartType1", "PartType3")])
            v = np.concatenate([f[g]["Velocities"][...] for g in ("PartType1", "PartType3")])
            moved = np.linalg.norm(f["PartType0"]["Velocities"][...], axis=1).max()
        self.assertIn("STARFORMATION", config)
        self.assertNotIn("SELFGRAVITY", config)
        self.assertAlmostEqual(t, 0.2)
        k = ids - len(gas) - 1
        # straight lines at their initial velocities, although G = 1 would
        # pull them about by far more than this in a build with gravity
        np.testing.assert_allclose(v, vdark[k], rtol=0, atol=1e-7)
        np.testing.assert_allclose(p, dark[k] + vdark[k] * t, rtol=0, atol=2e-6)
        self.assertGreater(moved, 1e-3, "the gas has its forces")

        # one parameter file serves both builds: those of gravity are checked
        rc, out = hn.run(ARGS.mpiexec, 1, ARGS.vortan, self.param("bad.txt", **dict(common, ErrTolTheta=0)), cwd=self.dir)
        self.assertNotEqual(rc, 0, out[-3000:])
        self.assertIn("ErrTolTheta=0 must be positive", out)

    def test_first_step_as_with_gravity(self):
        # Gas of uneven temperature in random motion on one task, stopped
        # after its first step, in this build and in one with gravity at
        # G = 1e-30: densities, smoothing lengths, velocity divergences,
        # forces, entropy rates, signal speeds, time bins and velocities of
        # the restart files agree.
        self.assertTrue(ARGS.gravity_vortan, "no program of a build with gravity given")
        rng = np.random.default_rng(5)
        n = 12
        x = (np.arange(n) - (n - 1) / 2) / n
        pos = np.stack(np.meshgrid(x, x, x, indexing="ij"), axis=-1).reshape(-1, 3) + rng.uniform(-0.2, 0.2, (n**3, 3)) / n
        vel = rng.normal(0, 0.3, (n**3, 3))
        u = rng.uniform(0.5, 2, n**3)
        hn.write_format1(os.path.join(self.dir, "ics"), hn.legacy_header([n**3, 0, 0, 0, 0, 0], [0] * 6, 0.0),
                         [pos.astype("<f4").tobytes(), vel.astype("<f4").tobytes(),
                          np.arange(1, n**3 + 1, dtype="<u4").tobytes(), np.full(n**3, 1 / n**3, "<f4").tobytes(),
                          u.astype("<f4").tobytes()])
        lay = layout()
        gas = {}
        for name, program in (("without", ARGS.vortan), ("with", ARGS.gravity_vortan)):
            outdir = os.path.join(self.dir, name)
            os.makedirs(outdir)
            open(os.path.join(outdir, "stop"), "w").close()
            param = self.param(f"{name}.txt", OutputDir=name, InitCondFile="ics", ICFormat=1, SnapFormat=3, TimeBegin=0,
                               TimeMax=0.05, TimeOfFirstSnapshot=0, TimeBetSnapshot=0.05, TimeBetStatistics=0.01,
                               MaxSizeTimestep=0.001, GravityConstantInternal=1e-30, **CGS, **NO_STAR_FORMATION, **SOFTENINGS)
            rc, out = hn.run(ARGS.mpiexec, 1, program, param, cwd=self.dir)
            self.assertEqual(rc, 0, out[-3000:])
            self.assertIn("stop-file detected", out)
            self.assertEqual("GRAVTREE: Begin tree force" in out, name == "with")
            gas[name] = gas_of_restart_file(os.path.join(outdir, "restartfiles", "restart.0"), lay)
        a, b = gas["without"], gas["with"]
        np.testing.assert_array_equal(a["ID"], b["ID"])
        self.assertEqual(len(a["ID"]), 12**3)
        self.assertTrue(np.all(a["GravAccel"] == 0))
        self.assertGreater(np.abs(b["GravAccel"]).max(), 0, "the build with gravity computed its forces")
        for name in ("Hsml", "Density", "Pressure", "DivVel", "HydroAccel", "DtEntropy", "MaxSignalVel", "CurrentMaxTiStep"):
            with self.subTest(field=name):
                scale = np.abs(b[name]).max()
                self.assertGreater(scale, 0)
                np.testing.assert_allclose(a[name], b[name], rtol=1e-12, atol=1e-12 * scale)
        # the same steps, and the velocities after the first half-kicks
        for name in ("TimeBinGrav", "TimeBinHydro"):
            np.testing.assert_array_equal(a[name], b[name], err_msg=name)
        np.testing.assert_allclose(a["Vel"], b["Vel"], rtol=1e-12, atol=1e-12 * np.abs(b["Vel"]).max())
        # the total acceleration as well: gravity at G = 1e-30 is below 1e-12 of it
        np.testing.assert_allclose(a["HydroAccel"] + a["GravAccel"], b["HydroAccel"] + b["GravAccel"], rtol=1e-12,
                                   atol=1e-12 * np.abs(b["HydroAccel"]).max())


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--mpiexec", required=True)
    for name in ("vortan", "ics", "param", "layout"):
        ap.add_argument(f"--{name}", required=True, type=os.path.abspath)
    ap.add_argument("--gravity-vortan", default="", type=lambda p: os.path.abspath(p) if p else "")
    ARGS, rest = ap.parse_known_args()
    signal.signal(signal.SIGTERM, hn._interrupted)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
