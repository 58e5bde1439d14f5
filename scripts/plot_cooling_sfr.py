#!/usr/bin/env python3
"""Plots what the cooling and the multiphase model of Vortan compute (PNG):

1. the cooling curve of primordial gas, Lambda/nH^2 against temperature, in
   collisional ionisation equilibrium and in the ionising background at z = 2;
2. the effective equation of state of star-forming gas (eos.txt), with the
   pressure of isothermal gas at 10^4 K for comparison;
3. the star-formation law of self-gravitating layers (sfrrate.txt), with the
   observed relation of Kennicutt (1998, ApJ 498, 541):
   Sigma_SFR = 2.5e-4 (Sigma_gas / Msun pc^-2)^1.4 Msun yr^-1 kpc^-2.

The numbers come from the code itself, through the program cooling_dump that
the build makes (build/tests/cooling_sfr/cooling_dump): its "rates" mode
prints the net rates, its "model" mode runs the start-up of the multiphase
model in kpc / 1e10 Msun / km/s units (h = 0.7) and writes eos.txt and
sfrrate.txt. Alternatively --eos and --sfrrate take the files of a run
(whose star-formation column is per square unit of length of that run).

    python3 scripts/plot_cooling_sfr.py --build build --out cooling_sfr.png
"""
import argparse
import os
import subprocess
import sys
import tempfile

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

GM1 = 2.0 / 3.0
U4_CGS = 1.5 * 1.38065e-16 / 1.67262178e-24 / (4 / (8 - 5 * 0.24)) * 1e4  # ionised gas at 10^4 K, erg/g


def dump(build, *args, cwd):
    exe = os.path.abspath(os.path.join(build, "tests", "cooling_sfr", "cooling_dump"))
    mpiexec = "mpiexec"
    out = subprocess.run([mpiexec, "-n", "1", exe] + list(args), cwd=cwd, check=True, stdout=subprocess.PIPE, text=True).stdout
    return [l.split() for l in out.splitlines() if l.split()]


def main():
    parser = argparse.ArgumentParser(description="cooling curve, effective equation of state and star-formation law")
    parser.add_argument("--build", default="build", help="build directory with tests/cooling_sfr/cooling_dump")
    parser.add_argument("--eos", help="eos.txt of a run (default: computed by cooling_dump)")
    parser.add_argument("--sfrrate", help="sfrrate.txt of a run (default: computed by cooling_dump)")
    parser.add_argument("--out", default="cooling_sfr.png")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="vortan_plot_")
    rates = dump(args.build, "rates", cwd=work)
    model = dump(args.build, "model", work, cwd=work)
    units = next([float(v) for v in l[1:]] for l in model if l[0] == "units")
    thresh = next(float(l[1]) for l in model if l[0] == "threshold")
    eos = np.loadtxt(args.eos or os.path.join(work, "eos.txt"))
    law = np.loadtxt(args.sfrrate or os.path.join(work, "sfrrate.txt"))

    fig, ax = plt.subplots(1, 3, figsize=(16, 5))

    r = np.array([[float(v) for v in l[1:]] for l in rates if l[0] == "rate"])
    for a, nH, style, label in ((0.0, 1.0, "k-", "collisional equilibrium"),
                                (1 / 3, 1e-3, "b--", r"background at $z=2$, $n_H=10^{-3}$ cm$^{-3}$"),
                                (1 / 3, 1.0, "r:", r"background at $z=2$, $n_H=1$ cm$^{-3}$")):
        sel = (np.abs(r[:, 0] - a) < 1e-6) & (np.abs(r[:, 2] / nH - 1) < 1e-6)
        if not sel.any():
            continue
        T, net = 10 ** r[sel, 1], r[sel, 3]
        ax[0].loglog(T[net < 0], -net[net < 0], style, label=label)
    ax[0].set_xlim(1e3, 1e9)
    ax[0].set_ylim(1e-25, 1e-21)
    ax[0].set_xlabel("T [K]")
    ax[0].set_ylabel(r"net cooling $\Lambda / n_H^2$ [erg cm$^3$ s$^{-1}$]")
    ax[0].set_title("primordial cooling")
    ax[0].legend(fontsize=8)

    UD, UP, h = units[0], units[1], units[3]
    nH_of = lambda rho: rho * UD * h * h * 0.76 / 1.67262178e-24  # noqa: E731
    rho, P = eos[:, 0], eos[:, 1]
    ax[1].loglog(nH_of(rho), P, "k-", label="effective equation of state")
    ax[1].loglog(nH_of(rho), GM1 * rho * U4_CGS * UD / UP, "b--", label=r"isothermal, $10^4$ K")
    ax[1].axvline(nH_of(thresh), color="grey", lw=0.5)
    ax[1].set_xlabel(r"$n_H$ [$h^2$ cm$^{-3}$]")
    ax[1].set_ylabel("pressure [internal units]")
    ax[1].set_title("star-forming gas")
    ax[1].legend(fontsize=8)

    sigma, sfr = law[:, 1], law[:, 2]
    ok = sfr > 0
    ax[2].loglog(sigma[ok], sfr[ok], "k-", label="self-gravitating layers")
    s = np.logspace(0, 4, 50)
    ax[2].loglog(s, 2.5e-4 * s ** 1.4, "b--", label="Kennicutt (1998)")
    sel = ok & (sigma > 10) & (sigma < 1000)
    slope = np.polyfit(np.log10(sigma[sel]), np.log10(sfr[sel]), 1)[0]
    ax[2].set_xlabel(r"$\Sigma_{gas}$ [M$_\odot$ pc$^{-2}$]")
    ax[2].set_ylabel(r"$\Sigma_{SFR}$ [M$_\odot$ yr$^{-1}$ kpc$^{-2}$]")
    ax[2].set_title(f"star-formation law (slope {slope:.2f} over 10-1000)")
    ax[2].legend(fontsize=8)

    fig.tight_layout()
    fig.savefig(args.out, dpi=100)
    print(f"wrote {args.out}; slope of the star-formation law over 10-1000 Msun/pc^2: {slope:.2f}")


if __name__ == "__main__":
    sys.exit(main())
