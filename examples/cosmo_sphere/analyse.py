#!/usr/bin/python3
"""Checks of a comoving run of a cosmological sphere (examples/cosmo_sphere).

Reads the HDF5 snapshots of OUTPUT_DIR, the parameter file of the run and
"sfr.txt", and writes PNG plots into OUTPUT_DIR:

- growth.png: linear growth. The matter density contrast in a cube of half
  side 0.55 R (R the sphere's radius), assigned to cells of three mean
  spacings, against its start: the least-squares ratio delta(a) / delta(a0)
  against D(a) / D(a0) of linear theory. Judged at the snapshots where the
  rms contrast is below 0.15 (linear); fails (exit 1) when off by more than
  --max-growth-error.
- density.png: projected collisionless density at z = 3, 1 and 0.
- mass_function.png: friends-of-friends groups (linking length 0.2 of the
  mean spacing, at least 32 particles, centres within 0.8 R) at the
  last snapshot, against the Sheth-Tormen mass function of the same
  cosmology (zero-baryon transfer function normalised to sigma8).
- gas.png: temperature against overdensity of the gas at the last snapshot,
  and the star-formation history from "sfr.txt" (runs with gas).

    analyse.py OUTPUT_DIR --param PARAMFILE [--sigma8 S] [--ns N] [--max-growth-error E]

Needs numpy, h5py and matplotlib.
"""

import argparse
import glob
import os
import sys

import h5py
import numpy as np

GRAVITY = 6.6738e-8
HUBBLE = 3.2407789e-18
PROTONMASS = 1.67262178e-24
BOLTZMANN = 1.38065e-16
XH = 0.76
# snapshots whose cell contrast is below this rms are judged as linear
LINEAR_RMS = 0.15


def read_params(path):
    p = {}
    with open(path) as f:
        for line in f:
            w = line.split()
            if len(w) >= 2 and not w[0].startswith(("%", "#")):
                p[w[0]] = w[1]
    return p


def read_snapshot(path):
    """scale factor and {type: fields sorted by ID}."""
    out = {}
    with h5py.File(path, "r") as f:
        a = float(f["Header"].attrs["Time"])
        mass_table = f["Header"].attrs["MassTable"]
        for t in range(6):
            g = f.get(f"PartType{t}")
            if g is None:
                continue
            ids = g["ParticleIDs"][...]
            o = np.argsort(ids)
            d = {k: g[k][...][o].astype(float) for k in g}
            if "Masses" not in d:
                d["Masses"] = np.full(len(ids), float(mass_table[t]))
            out[t] = d
    return a, out


# --- linear theory -------------------------------------------------------

def e2(a, om, ol):
    return om / a**3 + (1 - om - ol) / a**2 + ol


def growth(a, om, ol):
    x = np.linspace(0, a, 200001)[1:]
    g = 1 / (x * np.sqrt(e2(x, om, ol))) ** 3
    integral = np.sum(0.5 * (g[1:] + g[:-1]) * np.diff(x)) + 0.4 * x[0] ** 2.5 / om**1.5
    return 2.5 * om * np.sqrt(e2(a, om, ol)) * integral


def power_z0(k, om, h, ns, sigma8):
    """Linear P(k) at z = 0, k in h/Mpc: zero-baryon transfer function of
    Eisenstein & Hu, normalised to sigma8."""
    def shape(k):
        q = k * (2.7255 / 2.7) ** 2 / (om * h)
        L0 = np.log(2 * np.e + 1.8 * q)
        T = L0 / (L0 + (14.2 + 731 / (1 + 62.5 * q)) * q * q)
        return k**ns * T * T
    amp = sigma8**2 / sigma2(shape, 8.0)
    return amp * shape(k)


def sigma2(pk, R):
    lnk = np.linspace(np.log(1e-5), np.log(1e3), 20001)
    k = np.exp(lnk)
    x = k * R
    w = 3 * (np.sin(x) - x * np.cos(x)) / x**3
    y = k**3 * pk(k) * w * w / (2 * np.pi**2)
    return np.sum(0.5 * (y[1:] + y[:-1]) * np.diff(lnk))


def sheth_tormen(masses, om, h, ns, sigma8, rho_m):
    """dn/dlnM at z = 0 (per (Mpc/h)^3) for masses in Msun/h; rho_m in Msun/h per (Mpc/h)^3."""
    pk = lambda k: power_z0(k, om, h, ns, sigma8)
    R = (3 * masses / (4 * np.pi * rho_m)) ** (1 / 3)
    sig = np.sqrt([sigma2(pk, r) for r in R])
    dlns = np.gradient(np.log(sig), np.log(masses))
    nu = 1.686 / sig
    A, a, p = 0.3222, 0.707, 0.3
    f = A * np.sqrt(2 * a / np.pi) * (1 + (a * nu * nu) ** -p) * nu * np.exp(-a * nu * nu / 2)
    return rho_m / masses * f * np.abs(dlns)


# --- measurements ----------------------------------------------------------

def cic(pos, mass, cell, half):
    """Mass per cell of a cube [-half, half)^3 (cloud in cell)."""
    n = int(round(2 * half / cell))
    g = np.zeros((n, n, n))
    u = (pos + half) / cell - 0.5
    i0 = np.floor(u).astype(int)
    f = u - i0
    for dx in (0, 1):
        for dy in (0, 1):
            for dz in (0, 1):
                w = mass * (f[:, 0] if dx else 1 - f[:, 0]) * (f[:, 1] if dy else 1 - f[:, 1]) * (f[:, 2] if dz else 1 - f[:, 2])
                idx = i0 + np.array([dx, dy, dz])
                ok = np.all((idx >= 0) & (idx < n), axis=1)
                np.add.at(g, tuple(idx[ok].T), w[ok])
    return g


def friends_of_friends(pos, b):
    """Group label of every particle: particles closer than b are linked.
    Cell list of side b (neighbours in the 27 cells around), then union by
    repeated minimum-label propagation with pointer jumping."""
    n = len(pos)
    cell = np.floor(pos / b).astype(np.int64)
    cell -= cell.min(axis=0) - 1
    dims = cell.max(axis=0) + 2
    key = (cell[:, 0] * dims[1] + cell[:, 1]) * dims[2] + cell[:, 2]
    order = np.argsort(key, kind="stable")
    skey = key[order]
    pi, pj = [], []
    for dx in (-1, 0, 1):
        for dy in (-1, 0, 1):
            for dz in (-1, 0, 1):
                if (dx, dy, dz) < (0, 0, 0):
                    continue  # each pair of cells once
                nk = key + (dx * dims[1] + dy) * dims[2] + dz
                lo = np.searchsorted(skey, nk, "left")
                cnt = np.searchsorted(skey, nk, "right") - lo
                i = np.repeat(np.arange(n), cnt)
                start = np.repeat(lo - (np.cumsum(cnt) - cnt), cnt)
                j = order[start + np.arange(cnt.sum())]
                keep = (i < j) if (dx, dy, dz) == (0, 0, 0) else np.ones(len(i), bool)
                i, j = i[keep], j[keep]
                close = np.sum((pos[i] - pos[j]) ** 2, axis=1) < b * b
                pi.append(i[close])
                pj.append(j[close])
    pi, pj = np.concatenate(pi), np.concatenate(pj)
    label = np.arange(n)
    while True:
        m = np.minimum(label[pi], label[pj])
        new = label.copy()
        np.minimum.at(new, pi, m)
        np.minimum.at(new, pj, m)
        while True:  # pointer jumping
            nxt = new[new]
            if np.array_equal(nxt, new):
                break
            new = nxt
        if np.array_equal(new, label):
            return label
        label = new


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("outdir")
    ap.add_argument("--param", required=True, help="parameter file of the run")
    ap.add_argument("--sigma8", type=float, default=0.8)
    ap.add_argument("--ns", type=float, default=0.96)
    ap.add_argument("--max-growth-error", type=float, default=None, help="fail when the linear growth is off by more")
    a = ap.parse_args(argv)

    p = read_params(a.param)
    om, ol, ob, h = (float(p[k]) for k in ("Omega0", "OmegaLambda", "OmegaBaryon", "HubbleParam"))
    ul, um, uv = (float(p[k]) for k in ("UnitLength_in_cm", "UnitMass_in_g", "UnitVelocity_in_cm_per_s"))
    mpc = 3.085678e24 / ul                              # length units per Mpc/h
    msun = 1.989e33 / um                                # mass units per Msun/h
    G = GRAVITY / ul**3 * um * (ul / uv) ** 2
    H0 = HUBBLE * ul / uv
    rho_m = om * 3 * H0**2 / (8 * np.pi * G)            # comoving, internal units

    paths = sorted(glob.glob(os.path.join(a.outdir, "snap_[0-9][0-9][0-9].hdf5")))
    if len(paths) < 2:
        sys.exit(f"analyse.py: fewer than two snapshots in {a.outdir}")
    snaps = [read_snapshot(x) for x in paths]
    a0, s0 = snaps[0]
    kinds = [t for t in (0, 1) if t in s0]
    x0 = np.concatenate([s0[t]["Coordinates"] for t in kinds])
    radius = np.max(np.linalg.norm(x0, axis=1))
    spacing = (s0[1]["Masses"][0] * (1 if 0 not in s0 else 1 + s0[0]["Masses"][0] / s0[1]["Masses"][0]) / rho_m) ** (1 / 3)
    inner = 0.6 * radius
    half = 3 * spacing * np.floor(0.55 * radius / (3 * spacing))  # a cube inside the sphere
    print(f"sphere radius {radius:.4g}, mean spacing {spacing:.4g}, inner cube of side {2 * half:.4g} in cells of {3 * spacing:.4g}")

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    # linear growth
    def contrast(s):
        pos = np.concatenate([s[t]["Coordinates"] for t in kinds])
        m = np.concatenate([s[t]["Masses"] for t in kinds])
        g = cic(pos, m, 3 * spacing, half)
        return (g / (rho_m * (3 * spacing) ** 3) - 1).ravel()

    d0 = contrast(s0)
    D0 = growth(a0, om, ol)
    rows, failed = [], False
    print("# a  z  rms delta  measured delta(a)/delta(a0)  D(a)/D(a0)  error")
    for ai, s in snaps:
        d = contrast(s)
        ratio = np.sum(d * d0) / np.sum(d0 * d0)
        want = growth(ai, om, ol) / D0
        rms = np.sqrt(np.mean(d * d))
        linear = rms < LINEAR_RMS
        err = ratio / want - 1
        rows.append((ai, rms, ratio, want, linear))
        judged = linear and ai > a0
        print(f"{ai:8.4f} {1 / ai - 1:7.3f} {rms:9.4f} {ratio:10.4f} {want:10.4f} {err:+8.4f}" + ("" if judged else "  (not judged)"))
        if judged and a.max_growth_error is not None and abs(err) > a.max_growth_error:
            failed = True
    rows = np.array(rows)
    fig, ax = plt.subplots(figsize=(6, 4.5))
    ag = np.geomspace(a0, rows[:, 0].max(), 100)
    ax.plot(ag, [growth(x, om, ol) / D0 for x in ag], "-", label="D(a)/D(a0), linear theory")
    lin = rows[:, 4] > 0
    ax.plot(rows[lin, 0], rows[lin, 2], "o", label=f"measured, linear (rms < {LINEAR_RMS})")
    ax.plot(rows[~lin, 0], rows[~lin, 2], "x", label="measured, non-linear")
    ax.set_xscale("log"), ax.set_yscale("log"), ax.set_xlabel("a"), ax.set_ylabel("delta(a) / delta(a0)")
    ax.legend(), ax.set_title("growth of the density contrast in cells of 3 spacings")
    fig.tight_layout(), fig.savefig(os.path.join(a.outdir, "growth.png"), dpi=110), plt.close(fig)

    # projected density at z = 3, 1, 0
    fig, axes = plt.subplots(1, 3, figsize=(13, 4.5))
    for ax, z in zip(axes, (3, 1, 0)):
        ai, s = min(snaps, key=lambda x: abs(1 / x[0] - 1 - z))
        pos = s[1]["Coordinates"] / mpc
        hist, xe, ye = np.histogram2d(pos[:, 0], pos[:, 1], bins=128, range=[[-radius / mpc, radius / mpc]] * 2)
        ax.imshow(np.log10(1 + hist.T), origin="lower", extent=[xe[0], xe[-1], ye[0], ye[-1]], cmap="magma")
        ax.set_title(f"z = {1 / ai - 1:.2f}"), ax.set_xlabel("x [Mpc/h, comoving]"), ax.set_ylabel("y [Mpc/h]")
    fig.tight_layout(), fig.savefig(os.path.join(a.outdir, "density.png"), dpi=110), plt.close(fig)

    # friends-of-friends groups at the last snapshot
    ai, s = snaps[-1]
    pos = s[1]["Coordinates"]
    label = friends_of_friends(pos, 0.2 * spacing)
    groups, count = np.unique(label, return_counts=True)
    mass_dm = s[1]["Masses"][0]
    big = groups[count >= 32]
    mtot = om / (om - ob) if 0 in s else 1.0  # the group's matter: its collisionless mass and the cosmic share of gas
    centres = np.array([pos[label == g].mean(axis=0) for g in big]).reshape(-1, 3)
    # the groups' region: within 0.8 R, away from the vacuum boundary
    region = 0.8 * radius
    keep = np.linalg.norm(centres, axis=1) < region
    masses = np.array([np.sum(label == g) for g in big])[keep] * mass_dm * mtot / msun
    vol = 4 / 3 * np.pi * (region / mpc) ** 3
    m_region = sum(np.sum(s[t]["Masses"][np.linalg.norm(s[t]["Coordinates"], axis=1) < region]) for t in s)
    print(f"z = {1 / ai - 1:.2f}: the matter within 0.8 R is {m_region / (rho_m * 4 / 3 * np.pi * region**3):.3f} times the mean "
          "(one region of the universe: halo counts follow its density)")
    print(f"z = {1 / ai - 1:.2f}: {len(big)} groups of at least 32 particles, {keep.sum()} within 0.8 R")
    fig, ax = plt.subplots(figsize=(6, 4.5))
    mgrid = np.geomspace(32 * mass_dm * mtot / msun, 1e15, 40)
    st = sheth_tormen(mgrid, om, h, a.ns, a.sigma8, om * 2.775e11)
    ax.plot(mgrid, st, "-", label="Sheth-Tormen")
    if len(masses):
        # bins of 0.4 dex from the smallest mass resolved
        edges = mgrid[0] * 10 ** (0.4 * np.arange(0, int(np.log10(masses.max() / mgrid[0]) / 0.4) + 2))
        n, _ = np.histogram(masses, edges)
        mid = np.sqrt(edges[1:] * edges[:-1])
        dn = n / vol / np.diff(np.log(edges))
        ax.errorbar(mid[n > 0], dn[n > 0], yerr=dn[n > 0] / np.sqrt(n[n > 0]), fmt="o", label="FoF groups (>= 32 particles)")
        for mi, ni, di in zip(mid, n, dn):
            if ni:
                print(f"  M = {mi:.3g} Msun/h: {ni} groups, dn/dlnM = {di:.3g} (Sheth-Tormen {np.interp(mi, mgrid, st):.3g}) per (Mpc/h)^3")
    ax.set_xscale("log"), ax.set_yscale("log"), ax.set_xlabel("M [Msun/h]"), ax.set_ylabel("dn/dlnM [(Mpc/h)^-3]")
    ax.legend(), ax.set_title(f"halo mass function at z = {1 / ai - 1:.2f}")
    fig.tight_layout(), fig.savefig(os.path.join(a.outdir, "mass_function.png"), dpi=110), plt.close(fig)

    # the gas: temperature against overdensity, star-formation history
    if 0 in s:
        g = s[0]
        ne = g.get("ElectronAbundance", np.zeros(len(g["InternalEnergy"])))
        mu = 4 / (1 + 3 * XH + 4 * XH * ne)
        temp = 2 / 3 * g["InternalEnergy"] * uv**2 * mu * PROTONMASS / BOLTZMANN
        over = g["Density"] / (rho_m * ob / om)
        fig, axes = plt.subplots(1, 2, figsize=(12, 4.5))
        hist, xe, ye = np.histogram2d(np.log10(over), np.log10(temp), bins=80)
        axes[0].imshow(np.log10(1 + hist.T), origin="lower", extent=[xe[0], xe[-1], ye[0], ye[-1]], aspect="auto", cmap="viridis")
        axes[0].set_xlabel("log10 rho_gas / mean"), axes[0].set_ylabel("log10 T [K]"), axes[0].set_title(f"gas at z = {1 / ai - 1:.2f}")
        print(f"gas at z = {1 / ai - 1:.2f}: median T {np.median(temp):.3g} K, {np.mean(temp > 1e5):.3f} of it above 1e5 K")
        sfr_file = os.path.join(a.outdir, "sfr.txt")
        if os.path.exists(sfr_file) and os.path.getsize(sfr_file) > 0:
            sfr = np.loadtxt(sfr_file, ndmin=2)
            vol_all = 4 / 3 * np.pi * (radius / mpc) ** 3
            # the rate of every step, averaged in bins of the scale factor
            edges = np.linspace(sfr[0, 0], 1.0, 41)
            which = np.clip(np.digitize(sfr[:, 0], edges) - 1, 0, len(edges) - 2)
            mean = np.bincount(which, sfr[:, 3], len(edges) - 1) / np.maximum(np.bincount(which, None, len(edges) - 1), 1)
            zmid = 2 / (edges[1:] + edges[:-1]) - 1
            if np.any(mean > 0):
                axes[1].plot(zmid[mean > 0], mean[mean > 0] / vol_all, "o-")
                axes[1].set_yscale("log")
            stars = 4 in s and len(s[4]["Masses"])
            print(f"star formation: {int(stars and len(s[4]['Masses']))} star particles at the end, "
                  f"peak rate {sfr[:, 3].max():.3g} Msun/yr in the sphere")
        axes[1].set_xlabel("z"), axes[1].set_ylabel("SFR density [Msun/yr per (Mpc/h)^3]"), axes[1].set_title("sfr.txt")
        axes[1].invert_xaxis()
        fig.tight_layout(), fig.savefig(os.path.join(a.outdir, "gas.png"), dpi=110), plt.close(fig)

    if failed:
        print(f"analyse.py: linear growth off by more than {a.max_growth_error}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
