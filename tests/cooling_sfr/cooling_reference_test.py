#!/usr/bin/env python3
"""The cooling and the multiphase model against an independent evaluation
with numpy: the rate table, the ionising background as interpolated from the
shipped table, the equilibrium abundances (here by bisection on the charge
balance) and the net rates; the density threshold, the effective equation of
state in eos.txt and its slope at the threshold; the surface densities of
sfrrate.txt against an explicit integration of self-gravitating layers on
the effective equation of state."""
import argparse
import math
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np

ARGS = None
XH = 0.76
Y = (1 - XH) / (4 * XH)
MP = 1.67262178e-24
KB = 1.38065e-16
MHB = MP / KB
GM1 = 2.0 / 3.0
TMIN, TMAX, NTAB = 1.0, 9.0, 2000
DT = (TMAX - TMIN) / NTAB


def coefficients(T):
    """Rate coefficients (cgs) at temperatures T, each a numpy array."""
    T = np.asarray(T, dtype=float)
    tf = 1 / (1 + np.sqrt(T / 1e5))
    sq = np.sqrt(T)

    def cut(x):  # exp(-x/T), zero once x/T >= 70
        return np.where(x / T < 70, np.exp(-np.minimum(x / T, 700)), 0.0)

    aHp = 8.4e-11 * (T / 1e3) ** -0.2 / (1 + (T / 1e6) ** 0.7) / sq
    return {
        "bH0": 7.5e-19 * cut(118348) * tf,
        "bHep": 5.54e-17 * T ** -0.397 * cut(473638) * tf,
        "bff": 1.43e-27 * sq * (1.1 + 0.34 * np.exp(-(5.5 - np.log10(T)) ** 2 / 3)),
        "aHp": aHp,
        "aHep": 1.5e-10 * T ** -0.6353,
        "aHepp": 4 * aHp,
        "ad": np.where(470000 / T < 70, 1.9e-3 * T ** -1.5 * cut(470000) * (1 + 0.3 * cut(94000)), 0.0),
        "geH0": 5.85e-11 * sq * cut(157809.1) * tf,
        "geHe0": 2.38e-11 * sq * cut(285335.4) * tf,
        "geHep": 5.68e-12 * sq * cut(631515) * tf,
    }


TABLE = coefficients(10 ** (TMIN + DT * np.arange(NTAB + 1)))


def interpolated(logT):
    t = (logT - TMIN) / DT
    j = min(int(t), NTAB - 1)
    f = t - j
    return {k: (1 - f) * v[j] + f * v[j + 1] for k, v in TABLE.items()}


def background(path, a):
    """Photo-ionisation and heating rates at scale factor a (None: off)."""
    rows = np.loadtxt(path, ndmin=2)
    n = next((i for i in range(len(rows)) if rows[i, 1] == 0), len(rows))
    rows = rows[:n]
    if n == 1:
        r = rows[0]
    else:
        lz = math.log10(1 / a)
        if lz > rows[-1, 0]:
            return None
        if lz <= rows[0, 0]:
            r = rows[0]
        else:
            i = max(k for k in range(n - 1) if rows[k, 0] < lz)
            w = (lz - rows[i, 0]) / (rows[i + 1, 0] - rows[i, 0])
            lo, hi = rows[i], rows[i + 1]
            r = np.where((lo > 0) & (hi > 0), 10 ** ((1 - w) * np.log10(np.where(lo > 0, lo, 1)) + w * np.log10(np.where(hi > 0, hi, 1))),
                         (1 - w) * lo + w * hi)
    return dict(zip(("gH0", "gHe0", "gHep", "eH0", "eHe0", "eHep"), r[1:]))


def abundances(logT, nH, bg):
    if logT <= TMIN:
        return dict(nH0=1, nHp=0, nHe0=Y, nHep=0, nHepp=0, ne=0)
    if logT >= TMAX:
        return dict(nH0=0, nHp=1, nHe0=0, nHep=0, nHepp=Y, ne=1 + 2 * Y)
    c = interpolated(logT)

    def state(ne):
        necgs = ne * nH
        if bg is None or necgs <= 1e-25:
            g0 = g1 = g2 = 0.0
        else:
            g0, g1, g2 = bg["gH0"] / necgs, bg["gHe0"] / necgs, bg["gHep"] / necgs
        s = dict(nH0=c["aHp"] / (c["aHp"] + c["geH0"] + g0))
        s["nHp"] = 1 - s["nH0"]
        if c["geHe0"] + g1 <= 1e-60:
            s.update(nHep=0.0, nHepp=0.0, nHe0=Y)
        else:
            s["nHep"] = Y / (1 + (c["aHep"] + c["ad"]) / (c["geHe0"] + g1) + (c["geHep"] + g2) / c["aHepp"])
            s["nHe0"] = s["nHep"] * (c["aHep"] + c["ad"]) / (c["geHe0"] + g1)
            s["nHepp"] = s["nHep"] * (c["geHep"] + g2) / c["aHepp"]
        s["ne"] = s["nHp"] + s["nHep"] + 2 * s["nHepp"]
        return s

    if bg is None:
        return state(1.0)
    lo, hi = 0.0, 1 + 2 * Y
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        if state(mid)["ne"] > mid:
            lo = mid
        else:
            hi = mid
    return state(0.5 * (lo + hi))


def net_rate(logT, nH, bg, z):
    """(heating - cooling) / nH^2 and the electron abundance; z None: no Compton."""
    if logT <= TMIN:
        logT = TMIN + 0.5 * DT
    T = 10 ** logT
    heat = 0.0
    if logT < TMAX:
        s = abundances(logT, nH, bg)
        c = interpolated(logT)
        ne = s["ne"]
        cool = ne * (s["nH0"] * (c["bH0"] + 2.18e-11 * c["geH0"]) + s["nHe0"] * 3.94e-11 * c["geHe0"]
                     + s["nHep"] * (c["bHep"] + 8.72e-11 * c["geHep"] + 1.036e-16 * T * c["aHep"] + 6.526e-11 * c["ad"])
                     + 1.036e-16 * T * (s["nHp"] * c["aHp"] + s["nHepp"] * c["aHepp"])
                     + c["bff"] * (s["nHp"] + s["nHep"] + 4 * s["nHepp"]))
        if bg is not None:
            heat = (s["nH0"] * bg["eH0"] + s["nHe0"] * bg["eHe0"] + s["nHep"] * bg["eHep"]) / nH
    else:
        ne = 1 + 2 * Y
        cool = 1.42e-27 * math.sqrt(T) * (1.1 + 0.34 * math.exp(-(5.5 - logT) ** 2 / 3)) * (1 + 4 * Y) * ne
    if z is not None:
        cool += 5.65e-36 * ne * (T - 2.73 * (1 + z)) * (1 + z) ** 4 / nH
    return heat - cool, ne, heat + abs(cool)


def energy_of(logT, nH, bg):
    """Specific energy (cgs) of equilibrium gas at log T."""
    ne = abundances(logT, nH, bg)["ne"]
    return 10 ** logT * (1 + Y + ne) / (GM1 * MHB * (1 + 4 * Y))


def temperature_of(u, nH, bg):
    lo, hi = TMIN, 10.0
    for _ in range(80):
        mid = 0.5 * (lo + hi)
        if energy_of(mid, nH, bg) < u:
            lo = mid
        else:
            hi = mid
    return 0.5 * (lo + hi)


def collisional_rate_and_energy(logT):
    """Net rate / nH^2 (no background, no Compton term) and specific energy
    (cgs) of gas in collisional equilibrium at log T, for arrays: what the
    scalar functions above give without a background, vectorised."""
    logT = np.asarray(logT, dtype=float)
    t = (np.clip(logT, TMIN, TMAX) - TMIN) / DT
    j = np.clip(t.astype(int), 0, NTAB - 1)
    f = t - j
    c = {k: (1 - f) * v[j] + f * v[j + 1] for k, v in TABLE.items()}
    nH0 = c["aHp"] / (c["aHp"] + c["geH0"])
    he = c["geHe0"] > 1e-60
    ion = np.where(he, c["geHe0"], 1.0)
    nHep = np.where(he, Y / (1 + (c["aHep"] + c["ad"]) / ion + c["geHep"] / c["aHepp"]), 0.0)
    nHe0 = np.where(he, nHep * (c["aHep"] + c["ad"]) / ion, Y)
    nHepp = np.where(he, nHep * c["geHep"] / c["aHepp"], 0.0)
    neutral = logT <= TMIN
    nH0, nHe0 = np.where(neutral, 1.0, nH0), np.where(neutral, Y, nHe0)
    nHep, nHepp = np.where(neutral, 0.0, nHep), np.where(neutral, 0.0, nHepp)
    nHp = 1 - nH0
    ne = nHp + nHep + 2 * nHepp
    u = 10 ** logT * (1 + Y + ne) / (GM1 * MHB * (1 + 4 * Y))
    return c, (nH0, nHp, nHe0, nHep, nHepp, ne), u


def collisional_cooling(logT):
    """Cooling rate / nH^2 (positive) at log T without background, arrays."""
    logT = np.where(logT <= TMIN, TMIN + 0.5 * DT, logT)
    c, (nH0, nHp, nHe0, nHep, nHepp, ne), _ = collisional_rate_and_energy(logT)
    T = 10 ** logT
    return ne * (nH0 * (c["bH0"] + 2.18e-11 * c["geH0"]) + nHe0 * 3.94e-11 * c["geHe0"]
                 + nHep * (c["bHep"] + 8.72e-11 * c["geHep"] + 1.036e-16 * T * c["aHep"] + 6.526e-11 * c["ad"])
                 + 1.036e-16 * T * (nHp * c["aHp"] + nHepp * c["aHepp"]) + c["bff"] * (nHp + nHep + 4 * nHepp))


class Model:
    """The multiphase model in internal units, without background."""

    def __init__(self, units, params):
        self.UD, self.UP, self.UT, self.h, self.G, self.UM, self.UL = units
        # internal surface density in solar masses per square parsec
        self.csigma = 9.521408719684e36 * (self.UM / 1.989e33) * self.h / self.UL ** 2
        self.tstar, self.A0, self.uSN, self.ucold, self.beta, self.m_over_e = params
        self.u4 = 1 / GM1 * KB / MP / (4 / (8 - 5 * (1 - XH))) * 1e4 * self.m_over_e

    def cooling_time(self, u, rho):
        rho_cgs = rho * self.UD * self.h ** 2
        nH = XH * rho_cgs / MP
        u_cgs = u * self.UP / self.UD
        rate, _, _ = net_rate(temperature_of(u_cgs, nH, None), nH, None, None)
        if rate >= 0:
            return 0.0
        return u_cgs / (-nH * nH / rho_cgs * rate) * self.h / self.UT

    def threshold(self):
        egyhot = self.uSN / self.A0
        dens = 1e6 * 1e-29 / self.UD
        coolrate = egyhot / self.cooling_time(egyhot, dens) / dens
        x = (egyhot - self.u4) / (egyhot - self.ucold)
        return x / (1 - x) ** 2 * (self.beta * (self.uSN + self.ucold) - self.ucold) / (self.tstar * coolrate)

    def pressure(self, rho, thresh):
        tsfr = math.sqrt(thresh / rho) * self.tstar
        egyhot = self.uSN / (1 + (rho / thresh) ** -0.8 * self.A0) + self.ucold
        y = tsfr / self.cooling_time(egyhot, rho) * egyhot / (self.beta * self.uSN - (1 - self.beta) * self.ucold)
        x = 1 + 1 / (2 * y) - math.sqrt(1 / y + 1 / (4 * y * y))
        return GM1 * rho * (egyhot * (1 - x) + self.ucold * x)

    def pressure_and_cold_fraction(self, rho, thresh):
        """pressure() and the cold fraction for an array of densities."""
        rho = np.asarray(rho, dtype=float)
        tsfr = np.sqrt(thresh / rho) * self.tstar
        egyhot = self.uSN / (1 + (rho / thresh) ** -0.8 * self.A0) + self.ucold
        rho_cgs = rho * self.UD * self.h ** 2
        nH = XH * rho_cgs / MP
        u_cgs = egyhot * self.UP / self.UD
        lo, hi = np.full(rho.shape, TMIN), np.full(rho.shape, 10.0)
        for _ in range(60):
            mid = 0.5 * (lo + hi)
            below = collisional_rate_and_energy(mid)[2] < u_cgs
            lo, hi = np.where(below, mid, lo), np.where(below, hi, mid)
        tcool = u_cgs / (nH * nH / rho_cgs * collisional_cooling(0.5 * (lo + hi))) * self.h / self.UT
        y = tsfr / tcool * egyhot / (self.beta * self.uSN - (1 - self.beta) * self.ucold)
        x = 1 + 1 / (2 * y) - np.sqrt(1 / y + 1 / (4 * y * y))
        return GM1 * rho * (egyhot * (1 - x) + self.ucold * x), x

    def layers(self, thresh, rows):
        """Rows of sfrrate.txt: self-gravitating layers with midplane densities
        thresh * 1.02^r, integrated from the midplane in explicit steps of
        dz = 0.001 on rho'' = -(gamma - 2) rho'^2 / rho - 4 pi G rho^3 / (gamma P),
        gamma the slope of ln P over a factor 1.1 in density. The state of
        star-forming gas is interpolated linearly in ln rho on a grid so fine
        (1e-4) that the interpolation changes nothing the test can see."""
        dlog, lo = 1e-4, math.log(thresh)
        grid = np.exp(lo + dlog * np.arange(int(math.log(1.2e4) / dlog) + 2))
        P, x = self.pressure_and_cold_fraction(grid, thresh)
        lnP, x = np.log(P).tolist(), x.tolist()

        def state(rho):
            t = (math.log(rho) - lo) / dlog
            k = int(t)
            f = t - k
            return math.exp((1 - f) * lnP[k] + f * lnP[k + 1]), (1 - f) * x[k] + f * x[k + 1]

        dz, fourpiG = 0.001, 4 * math.pi * self.G
        csfr = 3.15576e7 / self.UT * self.UM / 1.989e33 * self.h ** 2
        out = []
        for r in rows:
            rho0 = thresh
            for _ in range(r):
                rho0 *= 1.02
            rho, q, sigma, sigma_sfr, sigma_u4 = rho0, 0.0, 0.0, 0.0, 0.0
            while rho > 1e-4 * rho0:
                if rho > thresh:
                    (p, xc), (p1, _) = state(rho), state(1.1 * rho)
                    gamma = math.log(p1 / p) / math.log(1.1)
                    tsfr = math.sqrt(thresh / rho) * self.tstar
                else:
                    p, gamma, tsfr = GM1 * rho * self.u4, 1.0, 0.0
                    sigma_u4 += rho * dz
                dq = -(gamma - 2) / rho * q * q - fourpiG * rho ** 3 / (gamma * p)
                sigma += rho * dz
                if tsfr > 0:
                    sigma_sfr += (1 - self.beta) * rho * xc / tsfr * dz
                rho += q * dz
                q += dq * dz
            out.append((rho0, 2 * sigma * self.csigma, 2 * sigma_sfr * csfr, 2 * sigma_u4 * self.csigma))
        return np.array(out)


def run_dump(*args):
    p = subprocess.run([ARGS.mpiexec, "-n", "1", ARGS.dump] + list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True, timeout=300, cwd=ARGS.work)
    if p.returncode != 0:
        raise AssertionError(p.stdout[-3000:])
    return [l.split() for l in p.stdout.splitlines() if l.split()]


class CoolingReference(unittest.TestCase):
    def test_background_and_rates(self):
        lines = run_dump("rates")
        bgs = {}
        for l in lines:
            if l[0] == "background":
                a = float(l[1])
                want = background(ARGS.table, a) if a > 0 else None
                if want is None:
                    self.assertEqual(l[2], "0", l)
                else:
                    got = [float(v) for v in l[3:]]
                    ref = [want[k] for k in ("gH0", "gHe0", "gHep", "eH0", "eHe0", "eHep")]
                    np.testing.assert_allclose(got, ref, rtol=1e-6, err_msg=f"background at a={a}")
                bgs[a] = want
        n = 0
        for l in lines:
            if l[0] != "rate":
                continue
            a, logT, nH, rate, ne = (float(v) for v in l[1:])
            z = 1 / a - 1 if a > 0 else None
            ref, ref_ne, scale = net_rate(logT, nH, bgs[a], z)
            with self.subTest(a=a, logT=logT, nH=nH):
                self.assertLessEqual(abs(rate - ref), 1e-6 * scale, (rate, ref))
                self.assertLessEqual(abs(ne - ref_ne), 1e-6 * max(ref_ne, 1e-3))
            n += 1
        self.assertGreater(n, 1000)

    def test_threshold_effective_pressure_and_layers(self):
        with tempfile.TemporaryDirectory(prefix="vortan_eos_") as d:
            lines = run_dump("model", d)
            val = {l[0]: [float(v) for v in l[1:]] for l in lines if l[0] in ("threshold", "units", "model")}
            eos = np.loadtxt(os.path.join(d, "eos.txt"))
            law = np.loadtxt(os.path.join(d, "sfrrate.txt"))
        thresh = val["threshold"][0]
        m = Model(val["units"], val["model"])

        self.assertAlmostEqual(m.threshold() / thresh, 1, delta=2e-3)

        rho, P = eos[:, 0], eos[:, 1]
        self.assertAlmostEqual(rho[0] / thresh, 1, delta=1e-5)
        for k in list(range(0, len(rho), 8)) + [1]:
            self.assertAlmostEqual(P[k] / m.pressure(rho[k], thresh), 1, delta=5e-3, msg=f"rho={rho[k]}")
        # at the threshold: the pressure of ionised gas at 10^4 K, and stiffer
        # than isothermal above it
        self.assertAlmostEqual(P[0] / (GM1 * rho[0] * m.u4), 1, delta=1e-2)
        slope = math.log(P[1] / P[0]) / math.log(rho[1] / rho[0])
        ref = math.log(m.pressure(rho[1], thresh) / m.pressure(rho[0], thresh)) / math.log(rho[1] / rho[0])
        self.assertAlmostEqual(slope, ref, delta=0.05)
        self.assertGreater(slope, 1.0)

        # the layers of the star-formation law, row by row
        self.assertEqual(len(law), 466)
        self.check_layers(m, thresh, law, list(range(0, len(law), 25)) + [1, 10, len(law) - 1])
        # the star-formation law rises faster than linearly with the gas
        sel = (law[:, 1] > 10) & (law[:, 1] < 1000) & (law[:, 2] > 0)
        fit = np.polyfit(np.log10(law[sel, 1]), np.log10(law[sel, 2]), 1)[0]
        print(f"slope of the star-formation law over 10-1000 Msun/pc^2: {fit:.2f}")
        self.assertGreater(fit, 1.2)
        self.assertLess(fit, 2.0)


    def check_layers(self, m, thresh, law, rows):
        """Rows of sfrrate.txt against the explicit integration of the layers
        here: gas and star formation to 0.1 %, the gas below the threshold to
        0.1 % of the whole column (a step more or less below it)."""
        for r, ref in zip(rows, m.layers(thresh, rows)):
            with self.subTest(row=r):
                self.assertAlmostEqual(law[r, 0] / ref[0], 1, delta=1e-5)
                self.assertAlmostEqual(law[r, 1] / ref[1], 1, delta=1e-3)
                if ref[2] == 0:
                    self.assertEqual(law[r, 2], 0)
                else:
                    self.assertAlmostEqual(law[r, 2] / ref[2], 1, delta=2e-3)
                self.assertLessEqual(abs(law[r, 3] - ref[3]), 1e-3 * ref[1])

    def test_layers_in_other_units(self):
        # The unit of time stays that of kpc and km/s. In Mpc a step of a
        # kiloparsec crosses a layer in two steps, and the rate of star
        # formation is per square Mpc. In units of 30 pc the thin layers of
        # dense midplanes are integrated as before, while the thick ones near
        # the threshold would need more steps than a layer may take: the file
        # and the log say which were cut.
        cases = [
            (3.085678e24, 1e8, [0, 1, 10, 100, 465], None),
            (9.257034e19, 3e3, [100, 300, 465], (51, 0, 50)),
        ]
        for length, velocity, rows, cut in cases:
            with self.subTest(UnitLength_in_cm=length), tempfile.TemporaryDirectory(prefix="vortan_eos_") as d:
                p = subprocess.run([ARGS.mpiexec, "-n", "1", ARGS.dump, "model", d, str(length), str(velocity)], stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True, timeout=300, cwd=ARGS.work)
                self.assertEqual(p.returncode, 0, p.stdout[-3000:])
                lines = [l.split() for l in p.stdout.splitlines() if l.split()]
                val = {l[0]: [float(v) for v in l[1:]] for l in lines if l[0] in ("threshold", "units", "model")}
                with open(os.path.join(d, "sfrrate.txt")) as f:
                    text = f.read()
                law = np.loadtxt(os.path.join(d, "sfrrate.txt"))
                self.assertEqual(len(law), 466)
                if cut:
                    n, first, last = cut
                    what = f"{n} layers with midplane densities from {law[first, 0]:g} to {law[last, 0]:g}"
                    self.assertIn(f"# {what} were cut after 100000 steps of dz=0.001 before their density fell", text.splitlines()[-1])
                    self.assertIn(f"{n} layers of the star-formation law in '{d}/sfrrate.txt' (midplane densities from "
                                  f"{law[first, 0]:g} to {law[last, 0]:g}) were cut after 100000 steps of dz=0.001 "
                                  f"(UnitLength_in_cm={length:g})", p.stdout)
                else:
                    self.assertNotIn("#", text)
                    self.assertNotIn("were cut", p.stdout)
                self.check_layers(Model(val["units"], val["model"]), val["threshold"][0], law, rows)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--dump", required=True)
    parser.add_argument("--mpiexec", required=True)
    parser.add_argument("--table", required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.dump = os.path.abspath(ARGS.dump)
    ARGS.work = tempfile.mkdtemp(prefix="vortan_cooling_ref_")
    try:
        unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
    finally:
        shutil.rmtree(ARGS.work, ignore_errors=True)
