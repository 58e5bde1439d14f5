#!/usr/bin/env python3
"""Writes the ionising-background table of the cooling (data/uv_background.txt):
per row log10(1+z), the photo-ionisation rates of H I, He I, He II (s^-1) and
their photo-heating rates (erg s^-1 per ion), in ascending log10(1+z).

Physical model
--------------
Spectrum: a power law in frequency, uniform in space,

    J_nu(z) = J21 * 1e-21 * (nu / nu_HI)^(-alpha) * F(z)   [erg s^-1 cm^-2 Hz^-1 sr^-1]

with alpha = 1 and the redshift dependence

    F(z) = ((1 + z) / 3)^3   for z < 2
    F(z) = 1                 for 2 <= z < 3
    F(z) = 4 / (1 + z)       for 3 <= z <= 6
    F(z) = 0                 for z > 6          (before reionisation)

the form adopted for the ultraviolet background in the cosmological
hydrodynamics of Katz, Weinberg & Hernquist (1996, ApJS 105, 19), after
Vedel, Hellsten & Sommer-Larsen (1994, MNRAS 271, 743). The spectral index
alpha = 1 is theirs as well. The amplitude is normalised so that the hydrogen
photo-ionisation rate on the plateau (2 <= z < 3) is 1.0e-12 s^-1, the value
measured from the mean transmission of the Lyman-alpha forest at these
redshifts by Becker & Bolton (2013, MNRAS 436, 1023); it corresponds to
J21 of about 0.3, within the range found from the quasar proximity effect by
Bajtlik, Duncan & Ostriker (1988, ApJ 327, 570).

Cross sections: the analytic fits of Verner, Ferland, Korista & Yakovlev
(1996, ApJ 465, 487) for the ground states of H I, He I and He II,

    sigma(E) = sigma0 * [(x - 1)^2 + yw^2] * y^(P/2 - 5.5) * (1 + sqrt(y/ya))^(-P),
    x = E/E0 - y0,  y = sqrt(x^2 + y1^2),

valid from the threshold E_th to E_max.

Rates per ion, with h the Planck constant:

    Gamma_i = 4 pi * integral_{nu_i}^{inf} J_nu sigma_i(nu) / (h nu) dnu
    eps_i   = 4 pi * integral_{nu_i}^{inf} J_nu sigma_i(nu) (h nu - h nu_i) / (h nu) dnu

integrated numerically on a logarithmic frequency grid up to E_max of the fit.

Limits of the model: one power law from 1 Ry up, so no He II absorption edge
in the spectrum (He II is photo-ionised as early as H I), no radiative
transfer, no self-shielding. F(z) jumps to zero above z = 6, so the table ends
there with a row of zeros, after which the background is off.

Run from the top of the repository:  python3 scripts/make_uv_background.py
(--check compares the shipped file with a fresh computation).
"""
import argparse
import math
import os
import sys

import numpy as np

H_PLANCK = 6.62607015e-27  # erg s
EV = 1.602176634e-12       # erg
RYDBERG_EV = 13.605693     # ionisation energy of H I, eV
ALPHA = 1.0
GAMMA_HI_PLATEAU = 1.0e-12  # s^-1, for 2 <= z < 3
Z_REION = 6.0

# Verner et al. (1996) fit parameters: E_th, E_max, E0 (eV), sigma0 (Mb), ya, P, yw, y0, y1
VERNER = {
    "HI": (13.6, 5.0e4, 4.298e-1, 5.475e4, 3.288e1, 2.963, 0.0, 0.0, 0.0),
    "HeI": (24.59, 5.0e4, 1.361e1, 9.492e2, 1.469, 3.188, 2.039, 4.434e-1, 2.136),
    "HeII": (54.42, 5.0e4, 1.720, 1.369e4, 3.288e1, 2.963, 0.0, 0.0, 0.0),
}


def cross_section(species, energy_ev):
    """Photo-ionisation cross section in cm^2 (0 below threshold)."""
    eth, emax, e0, s0, ya, p, yw, y0, y1 = VERNER[species]
    x = energy_ev / e0 - y0
    y = np.sqrt(x * x + y1 * y1)
    f = ((x - 1.0) ** 2 + yw * yw) * y ** (0.5 * p - 5.5) * (1.0 + np.sqrt(y / ya)) ** (-p)
    return np.where((energy_ev >= eth) & (energy_ev <= emax), s0 * 1.0e-18 * f, 0.0)


def redshift_factor(z):
    if z < 2:
        return ((1 + z) / 3.0) ** 3
    if z < 3:
        return 1.0
    if z <= Z_REION:
        return 4.0 / (1 + z)
    return 0.0


def rates_per_unit_j21(species):
    """(Gamma, eps) for J21 = 1 and F = 1."""
    eth, emax = VERNER[species][0], VERNER[species][1]
    e = np.geomspace(eth, emax, 200001)
    nu = e * EV / H_PLANCK
    nu_hi = RYDBERG_EV * EV / H_PLANCK
    j = 1.0e-21 * (nu / nu_hi) ** (-ALPHA)
    s = cross_section(species, e)
    # integrate over ln(nu): dnu = nu dln(nu)
    lnnu = np.log(nu)
    gamma = 4 * math.pi * np.trapz(j * s / H_PLANCK, lnnu)
    eps = 4 * math.pi * np.trapz(j * s * (e - eth) * EV / H_PLANCK, lnnu)
    return gamma, eps


def table():
    base = {sp: rates_per_unit_j21(sp) for sp in ("HI", "HeI", "HeII")}
    j21 = GAMMA_HI_PLATEAU / base["HI"][0]
    # rows every 0.01 in log10(1+z), plus the redshifts where F(z) changes form,
    # so that interpolation of log rates in log10(1+z) is exact between rows
    grid = set(round(v, 2) for v in np.arange(0.0, math.log10(1 + Z_REION), 0.01))
    grid |= {math.log10(3.0), math.log10(4.0), math.log10(1 + Z_REION)}
    rows = []
    for lz in sorted(grid):
        f = redshift_factor(10 ** lz - 1) * j21
        rows.append([lz] + [base[sp][0] * f for sp in ("HI", "HeI", "HeII")] + [base[sp][1] * f for sp in ("HI", "HeI", "HeII")])
    # the background switches on at z = 6: a terminating row without ionisation
    rows.append([round(math.log10(1 + Z_REION), 2) + 0.01] + [0.0] * 6)
    return j21, rows


def format_rows(rows):
    return "".join(" ".join(f"{v:.6e}" if i else f"{v:.6f}" for i, v in enumerate(r)) + "\n" for r in rows)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "uv_background.txt"))
    parser.add_argument("--check", action="store_true", help="compare the existing file with a fresh computation")
    args = parser.parse_args()

    # the fits must reproduce the known threshold cross sections
    for sp, want in (("HI", 6.30e-18), ("HeI", 7.42e-18), ("HeII", 1.58e-18)):
        got = float(cross_section(sp, np.array([VERNER[sp][0]]))[0])
        if abs(got / want - 1) > 0.02:
            sys.exit(f"{sp}: threshold cross section {got:.3e} cm^2, expected {want:.3e}")

    j21, rows = table()
    text = format_rows(rows)
    if args.check:
        with open(args.out) as f:
            if f.read() != text:
                sys.exit(f"{args.out} differs from a fresh computation")
        print(f"{args.out}: up to date")
        return
    with open(args.out, "w") as f:
        f.write(text)
    plateau = next(r for r in rows if abs(r[0] - 0.5) < 1e-9)
    print(f"wrote {len(rows)} rows to {args.out}: J21 = {j21:.3f}; at z = {10 ** 0.5 - 1:.2f}: "
          f"Gamma = {plateau[1]:.3e} {plateau[2]:.3e} {plateau[3]:.3e} s^-1, "
          f"eps/Gamma = {plateau[4] / plateau[1] / EV:.2f} {plateau[5] / plateau[2] / EV:.2f} {plateau[6] / plateau[3] / EV:.2f} eV")


if __name__ == "__main__":
    main()
