#!/usr/bin/env python3
"""Runs of gas colder than the cooling table (10 K), as users set them up:
test problems in cgs units, where gas of a few erg/g is far below 10 K, and
the adiabatic cooling of gas in an expanding universe before the ionising
background switches on. Neutral gas without a background neither heats nor
cools, so these runs must be what the hydrodynamics alone makes of them.
Each runs as a process on 2 tasks; snapshots are read with h5py.

usage: cold_gas_runs_test.py --mpiexec M --vortan V --ics I --param P --analyse A [cases]
"""
import glob
import os
import subprocess
import sys
import unittest

import numpy as np

import harness as hn

ARGS = None
GAMMA = 5.0 / 3
CGS = {"UnitLength_in_cm": 1, "UnitMass_in_g": 1, "UnitVelocity_in_cm_per_s": 1}
# no gas of these runs reaches the star-formation threshold (n_H in cm^-3)
NO_STAR_FORMATION = {"CritPhysDensity": 1e30}
# kelvin per (erg/g) of neutral primordial gas: (gamma - 1) m_p / k_B * mu
K_PER_ERG_G = (GAMMA - 1) * 1.2114741462354688e-8 * 4 / (1 + 3 * 0.76)


def softenings(eps):
    return {f"{kind}Class{c}": eps for kind in ("SofteningComoving", "SofteningMaxPhys") for c in (0, 1)}


def write_gas_ics(path, pos, mass, u, time, **cosmo):
    """A format-1 file of gas particles at rest."""
    n = len(pos)
    header = hn.legacy_header([n, 0, 0, 0, 0, 0], [0] * 6, time, **cosmo)
    hn.write_format1(path, header, [np.asarray(pos, "<f4").tobytes(), np.zeros((n, 3), "<f4").tobytes(),
                                    np.arange(1, n + 1, dtype="<u4").tobytes(), np.full(n, mass, "<f4").tobytes(),
                                    np.full(n, u, "<f4").tobytes()])


def lattice(n, spacing):
    x = (np.arange(n) - 0.5 * (n - 1)) * spacing
    return np.stack(np.meshgrid(x, x, x, indexing="ij"), axis=-1).reshape(-1, 3)


def read_gas(path):
    """time and {field: values by particle ID} of the gas of an HDF5 snapshot."""
    del hn.failures[:]
    h, f = hn.read_hdf5(path)
    assert not hn.failures, hn.failures
    order = np.argsort(f[(0, "ParticleIDs")])
    return h["time"], {name: v[order] for (t, name), v in f.items() if t == 0}


class ColdGasRuns(unittest.TestCase):
    def setUp(self):
        self.dir = hn.scratch_dir(self, "vortan_cold_gas_")
        with open(ARGS.param) as f:
            self.base = f.read()

    def run_vortan(self, time_max, **params):
        param = hn.write_params(self.base, os.path.join(self.dir, "param.txt"), OutputDir="out", MaxMemSize=200,
                                TimeMax=time_max, **params)
        rc, out = hn.run(ARGS.mpiexec, 2, ARGS.vortan, param, cwd=self.dir, timeout=300)
        self.assertEqual(rc, 0, out[-3000:])
        self.assertIn(f"Final time={time_max:g} reached. Simulation ends.", out)
        self.assertNotIn("Code warning", out)
        return sorted(glob.glob(os.path.join(self.dir, "out", "snap_*.hdf5")))

    def test_lattice_at_rest_in_cgs_units(self):
        # 20^3 particles 1 cm apart, 1e-24 g/cm^3 at u = 1 erg/g (8e-9 K):
        # sound speed 1.05 cm/s. The faces expand into the vacuum; a
        # rarefaction runs inward at the sound speed, so for 2 s the
        # particles within 3 cm of the centre feel nothing but the noise of
        # SPH on a lattice (motions below 1e-3 of it). The inner half of the
        # cube stays adiabatic for 8 s, the last 3 s of them in the
        # rarefaction, which reaches it after 5 s (the outer layers gain a
        # little entropy where the faces and edges expand into each other).
        # Gas heated or cooled towards the table shows in the first step.
        n, dx, u0, t_end, t_still = 20, 1.0, 1.0, 8.0, 2.0
        pos = lattice(n, dx)
        write_gas_ics(os.path.join(self.dir, "ics"), pos, 1e-24, u0, 0.0)
        snaps = self.run_vortan(t_end, InitCondFile="ics", ICFormat=1, TimeBegin=0, TimeOfFirstSnapshot=0,
                                TimeBetSnapshot=t_still / 2, TimeBetStatistics=t_still, MaxSizeTimestep=0.1,
                                GravityConstantInternal=0, **CGS, **NO_STAR_FORMATION, **softenings(0.5))
        self.assertEqual(len(snaps), 9)
        cs = np.sqrt(GAMMA * (GAMMA - 1) * u0)
        inner, half = (np.max(np.abs(pos), axis=1) < lim for lim in (3.0, 5.0))
        self.assertGreater(inner.sum(), 100)
        _, g0 = read_gas(snaps[0])
        entropy0 = g0["InternalEnergy"] / g0["Density"] ** (2 / 3)
        for path in snaps:
            t, g = read_gas(path)
            with self.subTest(t=t):
                # no heating: the entropy stays what it was
                entropy = g["InternalEnergy"] / g["Density"] ** (2 / 3)
                np.testing.assert_allclose(entropy[half], entropy0[half], rtol=2e-4)
                # the electron abundance is the equilibrium one from the first snapshot on
                np.testing.assert_array_equal(g["ElectronAbundance"], 0)
                if t <= t_still:
                    # the energy follows the density, which the
                    # neighbour-number tolerance lets move by about a percent
                    np.testing.assert_allclose(g["InternalEnergy"][inner], u0, rtol=0.02)
                    self.assertLess(np.max(np.linalg.norm(g["Velocities"][inner], axis=1)), 2e-3 * cs)

    def test_comoving_adiabatic_gas_keeps_its_entropy_through_10K(self):
        # A uniform gas sphere of the mean density in an Einstein-de Sitter
        # universe, at 100 K from a = 0.01 (z = 99) to a = 0.1: its interior
        # expands with the Hubble flow and cools adiabatically, T ~ a^-2,
        # through 10 K at a = 0.032 to 1 K, long before the background
        # switches on (z = 6). Neutral gas has no Compton term either.
        a0, a_end, spacing, radius = 0.01, 0.1, 4.0, 30.0
        G, hubble = 43007.1, 0.1
        rho = 3 * hubble**2 / (8 * np.pi * G)
        pos = lattice(int(2 * radius / spacing) + 1, spacing)
        pos = pos[np.linalg.norm(pos, axis=1) < radius]
        u0 = 100 / K_PER_ERG_G / 1e10  # (km/s)^2
        write_gas_ics(os.path.join(self.dir, "ics"), pos, rho * spacing**3, u0, a0, redshift=1 / a0 - 1, omega0=1.0,
                      hubble_param=0.7)
        snaps = self.run_vortan(a_end, InitCondFile="ics", ICFormat=1, ComovingIntegrationOn=1, Omega0=1, OmegaLambda=0,
                                OmegaBaryon=0.04, HubbleParam=0.7, Hubble=hubble, TimeBegin=a0, TimeOfFirstSnapshot=a0,
                                TimeBetSnapshot=np.sqrt(10), TimeBetStatistics=1.5, MaxSizeTimestep=0.05,
                                UnitLength_in_cm=3.085678e21, UnitMass_in_g=1.989e43, UnitVelocity_in_cm_per_s=1e5,
                                GravityConstantInternal=0, CritPhysDensity=0, **softenings(1.0))
        self.assertEqual(len(snaps), 3)
        inner = np.linalg.norm(pos, axis=1) < 12.0
        self.assertGreater(inner.sum(), 50)
        a_start, g0 = read_gas(snaps[0])
        # entropy u / rho_physical^(2/3), with the comoving density of the snapshot
        entropy0 = g0["InternalEnergy"][inner] * a_start**2 / g0["Density"][inner] ** (2 / 3)
        for path in snaps[1:]:
            a, g = read_gas(path)
            with self.subTest(a=a):
                temp = g["InternalEnergy"][inner] * 1e10 * K_PER_ERG_G
                print(f"a={a:.4f}: T of the interior {temp.min():.4g}-{temp.max():.4g} K (adiabatic: {100 * (a0 / a)**2:.4g} K)")
                entropy = g["InternalEnergy"][inner] * a**2 / g["Density"][inner] ** (2 / 3)
                np.testing.assert_allclose(entropy / entropy0, 1, rtol=2e-3)
                self.assertLess(temp.max(), 100 * (a0 / a) ** 2 * 1.05)

    def test_blast_wave_in_cgs_units(self):
        # The blast wave of the example with 1 erg in a 1 cm cube of 1 g: the
        # whole flow is colder than 10^-5 K, and the shock still follows the
        # self-similar radius.
        rc, out = hn.run(ARGS.mpiexec, 1, ARGS.ics, "blast", "ics", "--format", 3, "--n", 20, "--energy", 1, "--radius", 1,
                         "--mass", 1, "--unit-length-cm", 1, "--unit-mass-g", 1, "--unit-velocity-cms", 1, cwd=self.dir)
        self.assertEqual(rc, 0, out)
        snaps = self.run_vortan(0.05, InitCondFile="ics", ICFormat=3, TimeBegin=0, TimeOfFirstSnapshot=0,
                                TimeBetSnapshot=0.01, TimeBetStatistics=0.001, MaxSizeTimestep=0.001,
                                GravityConstantInternal=0, **CGS, **NO_STAR_FORMATION, **softenings(0.01))
        self.assertEqual(len(snaps), 6)
        p = subprocess.run([sys.executable, ARGS.analyse, os.path.join(self.dir, "out"), "--plot",
                            os.path.join(self.dir, "blast.png"), "--max-radius-error", "0.1"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        print(p.stdout)
        self.assertEqual(p.returncode, 0, p.stdout)
        _, g = read_gas(snaps[-1])
        self.assertLess(np.max(g["InternalEnergy"]) * K_PER_ERG_G, 1e-3, "no gas heated to the table")


if __name__ == "__main__":
    hn.unittest_main("vortan", "ics", "param", "analyse")
