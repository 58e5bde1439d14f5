#!/usr/bin/env python3
"""A cold, dense gas cloud under gravity, cooling and star formation, run as a
process on 2 tasks and on two shared-memory islands (2 tasks and a listener on
each island). Gas and stars together keep the cloud's mass and particles; the
star-formation log "sfr.txt" accounts for every star in the snapshots, step by
step; stars keep the formation time and metallicity they were born with, and
the metals in the snapshots are what the enrichment of the logged steps
allows. Snapshots are read with h5py through the harness, the log as text.

usage: star_forming_cloud_test.py --mpiexec M --vortan V --ics I --param P [cases]
"""
import glob
import math
import os
import unittest

import numpy as np

import harness as hn

ARGS = None

# 1e9 solar masses of gas in a sphere of 1 kpc with density ~ 1/r (n_H of
# 5-40 cm^-3 in most of it, free fall in about 17 Myr), run for 10 Myr. Gas
# above n_H = 10 cm^-3 forms stars on a time scale of 50 Myr at that
# density, so the inner third of the mass turns about a tenth of its
# particles into stars while the outer gas only cools.
N = 1000
MASS = 0.1
TIME_MAX = 0.01
UNITS = {"UnitLength_in_cm": 3.085678e21, "UnitMass_in_g": 1.989e43, "UnitVelocity_in_cm_per_s": 1e5}
MSUN_PER_YEAR = (UNITS["UnitMass_in_g"] / 1.989e33) / (UNITS["UnitLength_in_cm"] / UNITS["UnitVelocity_in_cm_per_s"] / 3.15576e7)
YIELD = 0.02
# The step limit lets a star-forming particle expect at most a tenth of its
# mass in stars per step, so the enrichment of one step is at most this.
MAX_STEP_FRACTION = 1 - math.exp(-0.1)

# Two islands of two ranks: each sets one rank aside as listener.
ISLANDS_2x2 = ["-launcher", "fork", "-hosts", "nodeA:2,nodeB:2", "-n", "4"]


def read_sfr_log(path):
    """Rows of "sfr.txt": time, expected stellar mass of the step, summed rate
    of the gas (Msun/yr), rate of the step (Msun/yr), mass turned into stars in
    the step, cumulative mass of stars."""
    rows = np.loadtxt(path, ndmin=2)
    assert rows.shape[1] == 6, rows.shape
    return rows


def read_snapshot(path):
    """time and {name: array} over gas (type 0) and stars (type 4), by ID."""
    del hn.failures[:]
    h, f = hn.read_hdf5(path)
    assert not hn.failures, hn.failures
    assert all(h["npart"][t] == 0 for t in (1, 2, 3, 5)), h["npart"]
    out = {"time": h["time"]}
    for t in (0, 4):
        n = h["npart"][t]
        out[t] = {
            "id": f[(t, "ParticleIDs")].astype(np.int64) if n else np.zeros(0, np.int64),
            "mass": f[(t, "Masses")].astype(float) if n else np.zeros(0),
            "z": f[(t, "Metallicity")].astype(float) if n else np.zeros(0),
        }
        if t == 0:
            out[t]["sfr"] = f[(t, "StarFormationRate")].astype(float) if n else np.zeros(0)
        else:
            out[t]["age"] = f[(t, "StellarFormationTime")].astype(float) if n else np.zeros(0)
        for name, v in f.items():
            if name[0] == t:
                assert np.all(np.isfinite(v)), f"{path}: {name} not finite"
    return out


class StarFormingCloud(unittest.TestCase):
    def setUp(self):
        self.dir = hn.scratch_dir(self, "vortan_sfr_cloud_")
        rc, out = hn.run(ARGS.mpiexec, 1, ARGS.ics, "collapse", "cloud", "--format", 3, "--n", N, "--mass", MASS,
                         "--radius", 1, "--seed", 11, cwd=self.dir)
        self.assertEqual(rc, 0, out)
        with open(ARGS.param) as f:
            self.base = f.read()

    def cloud_param(self, **values):
        soft = {f"{kind}Class{c}": 0.05 for kind in ("SofteningComoving", "SofteningMaxPhys") for c in (0, 1)}
        values = dict(dict(InitCondFile="cloud", OutputDir="out", TimeBegin=0, TimeMax=TIME_MAX, TimeOfFirstSnapshot=0,
                           TimeBetSnapshot=TIME_MAX / 4, TimeBetStatistics=TIME_MAX / 10, MaxSizeTimestep=TIME_MAX / 4,
                           GravityConstantInternal=0, MaxMemSize=200, CritPhysDensity=10, MaxSfrTimescale=0.05, **UNITS, **soft),
                      **values)
        return hn.write_params(self.base, os.path.join(self.dir, "param.txt"), **values)

    def run_cloud(self, layout, listeners):
        param = self.cloud_param()
        rc, out = hn.run(ARGS.mpiexec, None, ARGS.mpiexec, *layout, ARGS.vortan, param, cwd=self.dir, timeout=300)
        self.assertEqual(rc, 0, out[-3000:])
        self.assertIn("Running on 2 MPI tasks.", out)
        if listeners:
            self.assertIn(f"We shall use {listeners} MPI ranks in total for assisting one-sided communication", out)
        else:
            self.assertNotIn("assisting one-sided communication", out)
        self.assertIn(f"Final time={TIME_MAX:g} reached. Simulation ends.", out)
        self.assertRegex(out, r"SFR: spawned 0 stars, converted [1-9]\d* gas particles into stars")
        return os.path.join(self.dir, "out")

    def check_run(self, outdir):
        log = read_sfr_log(os.path.join(outdir, "sfr.txt"))
        paths = sorted(glob.glob(os.path.join(outdir, "snap_*.hdf5")))
        self.assertEqual(len(paths), 5, paths)
        snaps = [read_snapshot(p) for p in paths]
        t_log, expected, gas_rate, step_rate, formed, cum = log.T
        m_part = MASS / N

        with self.subTest("the log"):
            # one row per step, from the start to the end
            self.assertEqual(t_log[0], 0)
            self.assertAlmostEqual(t_log[-1], TIME_MAX, delta=1e-12)
            self.assertTrue(np.all(np.diff(t_log) > 0))
            # every star is a whole gas particle
            np.testing.assert_allclose(formed / m_part, np.round(formed / m_part), atol=1e-5)
            np.testing.assert_allclose(cum, np.cumsum(formed), rtol=1e-6, atol=1e-12)
            # the rate of a step is its expected stellar mass over its length
            np.testing.assert_allclose(step_rate[1:], expected[1:] / np.diff(t_log) * MSUN_PER_YEAR, rtol=1e-5)
            self.assertEqual(step_rate[0], 0)
            # the stars formed are a random draw of the expected mass: a
            # binomial sum of many small chances, nearly Poisson
            n_formed, n_expected = cum[-1] / m_part, expected.sum() / m_part
            print(f"stars formed: {n_formed:.0f}, expected {n_expected:.1f}, over {len(log) - 1} steps")
            self.assertGreater(n_formed, 20)
            self.assertLess(abs(n_formed - n_expected), 4 * math.sqrt(n_expected) + 1)

        ids0 = np.sort(snaps[0][0]["id"])
        self.assertEqual(len(ids0), N)
        self.assertEqual(len(snaps[0][4]["id"]), 0)
        for k, s in enumerate(snaps):
            with self.subTest("mass and particles conserved", snapshot=k):
                self.assertAlmostEqual(s["time"], k * TIME_MAX / 4, delta=1e-12)
                np.testing.assert_array_equal(np.sort(np.concatenate([s[0]["id"], s[4]["id"]])), ids0)
                total = s[0]["mass"].sum() + s[4]["mass"].sum()
                self.assertAlmostEqual(total / MASS, 1, delta=1e-6)
                # the log and the snapshot written at the same step agree on
                # the stellar mass formed so far
                row = np.argmin(abs(t_log - s["time"]))
                self.assertAlmostEqual(t_log[row], s["time"], delta=1e-9)
                self.assertAlmostEqual(s[4]["mass"].sum(), cum[row], delta=1e-6 * MASS)

        final = snaps[-1]
        with self.subTest("formation times: each star at a logged step"):
            age, smass = final[4]["age"], final[4]["mass"]
            rows = np.array([np.argmin(abs(t_log - a)) for a in age])
            np.testing.assert_allclose(t_log[rows], age, rtol=1e-6)
            self.assertTrue(np.all(age > 0) and np.all(age <= TIME_MAX * (1 + 1e-7)))
            per_row = np.bincount(rows, weights=smass, minlength=len(log))
            np.testing.assert_allclose(per_row, formed, atol=1e-3 * m_part)

        for k in range(1, len(snaps)):
            old, new = snaps[k - 1], snaps[k]
            with self.subTest("stars appear in order and keep what they were born with", snapshot=k):
                o_star = dict(zip(old[4]["id"], zip(old[4]["age"], old[4]["z"], old[4]["mass"])))
                o_gas = dict(zip(old[0]["id"], zip(old[0]["z"], old[0]["mass"], old[0]["sfr"])))
                for pid, age, z, m in zip(new[4]["id"], new[4]["age"], new[4]["z"], new[4]["mass"]):
                    if pid in o_star:
                        self.assertEqual((age, z, m), o_star[pid], pid)
                    else:
                        # born after the previous snapshot, from its gas, and
                        # enriched in the step that made it
                        self.assertTrue(old["time"] < age <= new["time"] * (1 + 1e-7), (pid, age))
                        self.assertGreater(z, o_gas[pid][0], pid)
                        self.assertEqual(m, o_gas[pid][1], pid)
                # gas metallicity never falls, and grows in the next step of
                # gas that was forming stars
                n_gas = dict(zip(new[0]["id"], new[0]["z"]))
                for pid, (z, _, sfr) in o_gas.items():
                    if pid in n_gas:
                        if sfr > 0:
                            self.assertGreater(n_gas[pid], z, pid)
                        else:
                            self.assertGreaterEqual(n_gas[pid], z, pid)

            with self.subTest("the gas rate of the log after a snapshot", snapshot=k):
                # the first step after a full synchronisation sums the rates the
                # snapshot holds, less those of the gas it turns into stars
                row = np.argmin(abs(t_log - old["time"])) + 1
                born = set(new[4]["id"][np.abs(new[4]["age"] - t_log[row]) <= 1e-6 * t_log[row]])
                gone = sum(sfr for pid, (_, _, sfr) in o_gas.items() if pid in born)
                self.assertAlmostEqual(gas_rate[row], old[0]["sfr"].sum() - gone, delta=1e-4 * max(gas_rate[row], 1e-3))

        with self.subTest("metallicities as the model sets them"):
            z_all = np.concatenate([final[0]["z"], final[4]["z"]])
            m_all = np.concatenate([final[0]["mass"], final[4]["mass"]])
            self.assertTrue(np.all(z_all >= 0) and np.all(z_all < YIELD))
            self.assertTrue(np.all(final[4]["z"] > 0))
            # the outer gas never formed stars and stays clean
            clean = np.count_nonzero(final[0]["z"] == 0)
            print(f"gas without metals: {clean} of {len(final[0]['z'])}")
            self.assertGreater(clean, N // 5)
            # each step gives every star-forming particle the yield times the
            # mass fraction it expects to turn into stars; a particle turned
            # into a star keeps only a random part of it, at most
            # MAX_STEP_FRACTION of its mass
            metals, budget = (m_all * z_all).sum(), YIELD * expected.sum()
            print(f"metal mass {metals:.6g} of {budget:.6g} produced")
            self.assertLessEqual(metals, budget * (1 + 1e-5))
            self.assertGreaterEqual(metals, budget * (1 - 1e-5) - YIELD * MAX_STEP_FRACTION * cum[-1])

    def test_threshold_far_below_the_gas(self):
        # CritPhysDensity = 1e-30 cm^-3: all gas forms stars, on time scales
        # far below the shortest step of the timeline. Such gas takes that
        # step, its rate over the step, and the run goes on.
        t_max = TIME_MAX / 10
        param = self.cloud_param(CritPhysDensity="1e-30", TimeMax=t_max, TimeBetSnapshot=t_max, MaxSizeTimestep=t_max / 4)
        rc, out = hn.run(ARGS.mpiexec, 2, ARGS.vortan, param, cwd=self.dir, timeout=300)
        self.assertEqual(rc, 0, out[-3000:])
        self.assertNotIn("A timestep of size zero", out)
        self.assertIn(f"Final time={t_max:g} reached. Simulation ends.", out)
        first, last = (read_snapshot(os.path.join(self.dir, "out", f"snap_{k:03d}.hdf5")) for k in (0, 1))
        # every gas particle forms stars; the rates stay finite and
        # non-negative, and the log accounts for the stars
        self.assertTrue(np.all(first[0]["sfr"] > 0))
        self.assertTrue(np.all(last[0]["sfr"] >= 0))
        log = read_sfr_log(os.path.join(self.dir, "out", "sfr.txt"))
        self.assertTrue(np.all(np.isfinite(log)) and np.all(log[:, 1:] >= 0), log)
        self.assertAlmostEqual(log[-1, 0], t_max, delta=1e-12)
        self.assertLessEqual(log[-1, 5], MASS * (1 + 1e-6))
        self.assertAlmostEqual(log[-1, 5], last[4]["mass"].sum(), delta=1e-6 * MASS)
        print(f"{len(log) - 1} steps, {len(last[4]['id'])} stars")

    def test_two_tasks(self):
        self.check_run(self.run_cloud(["-n", "2"], 0))

    def test_two_islands(self):
        self.check_run(self.run_cloud(ISLANDS_2x2, 2))


def main():
    hn.unittest_main("vortan", "ics", "param")


if __name__ == "__main__":
    main()
