#!/usr/bin/python3
"""Analysis of gravity runs, with plots as PNG.

  gravity_analysis.py plummer OUTPUT_DIR [--base snap] [--out DIR]
                              [--exact-up-to 20000] [--sample 2000]
      From the snapshots (HDF5) of a Newtonian run and its "energy.txt": total,
      kinetic and potential energy, virial ratio 2K/|W| and Lagrangian radii
      (about the centre of mass) against time. Writes plummer_evolution.png
      and plummer_evolution.txt. The potential energy is summed over all
      pairs with the code's softened kernel, exactly up to --exact-up-to
      particles and beyond that estimated from the potentials of --sample
      random particles ("energy.txt" carries no potential energy in this
      configuration; when it does, its total energy is plotted as well).

  gravity_analysis.py accuracy TABLE... [--out DIR]
      Relative force errors |a_tree - a_direct| / |a_direct| per table, with
      median and 99th percentile printed. A table is text: comment lines
      "# criterion: geometric" or "# criterion: relative" and
      "# parameter: <ErrTolTheta or ErrTolForceAcc>", then one row per
      particle: ax ay az of the tree, ax ay az of direct summation. Writes
      force_accuracy.png and force_accuracy.txt.
"""
import argparse
import glob
import os
import re
import sys

import numpy as np

LAGRANGE_FRACTIONS = (0.1, 0.25, 0.5, 0.75, 0.9)
GRAVITY_CGS = 6.6738e-8


def fail(msg):
    sys.exit("gravity_analysis: " + msg)


# ---------------------------------------------------------------- snapshots

def snapshot_files(outdir, base):
    """[(number, [files])] of the snapshots in outdir, lone files or sets."""
    snaps = {}
    for path in glob.glob(os.path.join(outdir, base + "_*.hdf5")):
        m = re.fullmatch(re.escape(base) + r"_(\d{3,})\.hdf5", os.path.basename(path))
        if m:
            snaps[int(m.group(1))] = [path]
    for d in glob.glob(os.path.join(outdir, "snapdir_*")):
        m = re.fullmatch(r"snapdir_(\d{3,})", os.path.basename(d))
        if not m:
            continue
        parts = []
        for path in glob.glob(os.path.join(d, base + "_" + m.group(1) + ".*.hdf5")):
            k = re.fullmatch(re.escape(base) + "_" + m.group(1) + r"\.(\d+)\.hdf5", os.path.basename(path))
            if k:
                parts.append((int(k.group(1)), path))
        if parts:
            snaps[int(m.group(1))] = [p for _, p in sorted(parts)]
    return sorted(snaps.items())


def read_snapshot(files):
    """Time, positions, velocities, masses, softening radii and G of one snapshot."""
    import h5py
    pos, vel, mass, soft = [], [], [], []
    for path in files:
        with h5py.File(path, "r") as f:
            head = f["Header"].attrs
            time = float(head["Time"])
            par = f["Parameters"].attrs
            try:
                if int(par["ComovingIntegrationOn"]) != 0:
                    fail(f"{path}: a comoving run; this analysis is for Newtonian runs")
                classes = [float(par[f"SofteningComovingClass{c}"]) for c in range(2)]
                g = float(par["GravityConstantInternal"])
                if g == 0:
                    t = float(par["UnitLength_in_cm"]) / float(par["UnitVelocity_in_cm_per_s"])
                    g = GRAVITY_CGS / float(par["UnitLength_in_cm"]) ** 3 * float(par["UnitMass_in_g"]) * t * t
                class_of_type = [int(par[f"SofteningClassOfPartType{t}"]) for t in range(6)]
            except KeyError as e:
                fail(f"{path}: run parameter {e} missing from /Parameters (not a snapshot written by Vortan?)")
            for t in range(6):
                n = int(head["NumPart_ThisFile"][t])
                if n == 0:
                    continue
                grp = f[f"PartType{t}"]
                pos.append(np.asarray(grp["Coordinates"], dtype=float))
                vel.append(np.asarray(grp["Velocities"], dtype=float))
                m_t = float(head["MassTable"][t])
                mass.append(np.full(n, m_t) if m_t != 0 else np.asarray(grp["Masses"], dtype=float))
                # the radius where gravity turns Newtonian: 2.8 softening lengths
                soft.append(np.full(n, 2.8 * classes[class_of_type[t]]))
    if not pos:
        fail(f"{files[0]}: no particles")
    return time, np.concatenate(pos), np.concatenate(vel), np.concatenate(mass), np.concatenate(soft), g


def spline_potential(r, h):
    """Potential per unit mass (G = 1) of a cubic-spline mass of radius h, -1/r beyond h."""
    u = r / h
    with np.errstate(divide="ignore", invalid="ignore"):
        inner = -2.8 + u * u * (16.0 / 3 + u * u * (6.4 * u - 9.6))
        outer = -3.2 + 1 / (15 * u) + u * u * (32.0 / 3 + u * (-16 + u * (9.6 - 32.0 / 15 * u)))
        newton = -1 / r
    return np.where(u < 0.5, inner / h, np.where(u < 1, outer / h, newton))


def potential_energy(x, m, h, g, exact_up_to, sample, rng):
    """W = G/2 sum over pairs i != j of m_i m_j phi(r_ij, max(h_i, h_j)), and
    whether it was estimated from a sample of particles."""
    n = len(m)
    sampled = n > exact_up_to and sample < n
    targets = np.sort(rng.choice(n, sample, replace=False)) if sampled else np.arange(n)
    block = max(1, 4_000_000 // n)
    total = 0.0
    for start in range(0, len(targets), block):
        idx = targets[start:start + block]
        r2 = sum((x[idx, k, None] - x[None, :, k]) ** 2 for k in range(3))
        phi = spline_potential(np.sqrt(r2), np.maximum(h[idx, None], h[None, :]))
        phi[np.arange(len(idx)), idx] = 0.0  # no self-energy
        total += (m[idx] * (phi * m[None, :]).sum(axis=1)).sum()
    if sampled:
        total *= n / len(targets)
    return 0.5 * g * total, sampled


def lagrangian_radii(x, m):
    """Radii about the centre of mass within which the fractions LAGRANGE_FRACTIONS of the mass lie."""
    centre = (m[:, None] * x).sum(axis=0) / m.sum()
    r = np.sqrt(((x - centre) ** 2).sum(axis=1))
    order = np.argsort(r)
    cumulative = np.cumsum(m[order]) / m.sum()
    return [r[order][np.searchsorted(cumulative, f)] for f in LAGRANGE_FRACTIONS]


def read_energy_log(path):
    """Time, internal, potential and kinetic energy columns of energy.txt (None when absent)."""
    if not os.path.exists(path):
        return None
    data = np.loadtxt(path, ndmin=2)
    if data.size == 0:
        return None
    return data[:, 0], data[:, 1], data[:, 2], data[:, 3]


def plummer(args):
    files = snapshot_files(args.outdir, args.base)
    if not files:
        fail(f"no snapshots {args.base}_NNN in {args.outdir}")
    rng = np.random.default_rng(1)
    rows, notes = [], set()
    for num, paths in files:
        t, x, v, m, h, g = read_snapshot(paths)
        kin = 0.5 * (m * (v**2).sum(axis=1)).sum()
        pot, sampled = potential_energy(x, m, h, g, args.exact_up_to, args.sample, rng)
        if sampled:
            notes.add(f"potential energy estimated from {args.sample} random particles of {len(m)}")
        rows.append([t, kin + pot, kin, pot, 2 * kin / abs(pot) if pot != 0 else np.nan] + lagrangian_radii(x, m))
    rows = np.array(rows)
    log = read_energy_log(os.path.join(args.outdir, "energy.txt"))

    os.makedirs(args.out, exist_ok=True)
    header = "time E_total E_kin E_pot virial_2K/|W| " + " ".join(f"r_{int(100 * f)}%" for f in LAGRANGE_FRACTIONS)
    np.savetxt(os.path.join(args.out, "plummer_evolution.txt"), rows, header=header, fmt="%.10g")

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker
    fig, ax = plt.subplots(3, 1, figsize=(9, 10), sharex=True)
    ax[0].plot(rows[:, 0], rows[:, 1], "o-", label="total (snapshots)")
    ax[0].plot(rows[:, 0], rows[:, 2], "s", label="kinetic (snapshots)")
    ax[0].plot(rows[:, 0], rows[:, 3], "^", label="potential (snapshots)")
    if log is not None:
        ax[0].plot(log[0], log[3], "-", lw=1, label='kinetic ("energy.txt")')
        if np.any(log[2] != 0):
            ax[0].plot(log[0], log[1] + log[2] + log[3], "-", lw=1, label='total ("energy.txt")')
    ax[0].set_ylabel("energy")
    ax[0].legend(fontsize=8, loc="center left", bbox_to_anchor=(1.01, 0.5))
    ax[1].plot(rows[:, 0], rows[:, 4], "o-")
    ax[1].axhline(1.0, color="grey", lw=0.8, ls="--")
    ax[1].set_ylabel("virial ratio 2K/|W|")
    for k, f in enumerate(LAGRANGE_FRACTIONS):
        ax[2].plot(rows[:, 0], rows[:, 5 + k], "o-", label=f"{int(100 * f)}%")
    ax[2].set_yscale("log")
    ax[2].yaxis.set_major_locator(matplotlib.ticker.LogLocator(subs=(1.0, 2.0, 5.0)))
    ax[2].yaxis.set_major_formatter(matplotlib.ticker.FormatStrFormatter("%g"))
    ax[2].yaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
    ax[2].set_ylabel("Lagrangian radius")
    ax[2].set_xlabel("time")
    ax[2].legend(fontsize=8, title="mass fraction", loc="center left", bbox_to_anchor=(1.01, 0.5))
    fig.suptitle(f"Plummer sphere: {args.outdir}")
    fig.tight_layout()
    png = os.path.join(args.out, "plummer_evolution.png")
    fig.savefig(png, dpi=100, bbox_inches="tight")

    e0 = rows[0, 1]
    drift = np.max(np.abs(rows[:, 1] - e0)) / abs(e0) if e0 != 0 else np.nan
    print(f"snapshots: {len(rows)} from t={rows[0, 0]:g} to t={rows[-1, 0]:g}")
    for note in sorted(notes):
        print("note: " + note)
    if log is not None and not np.any(log[2] != 0):
        print('note: "energy.txt" holds no potential energy; total energies come from the snapshots')
    print(f"total energy: start {e0:.8g}, end {rows[-1, 1]:.8g}, largest relative change {drift:.3g}")
    print(f"virial ratio 2K/|W|: start {rows[0, 4]:.4g}, end {rows[-1, 4]:.4g}, "
          f"min {np.nanmin(rows[:, 4]):.4g}, max {np.nanmax(rows[:, 4]):.4g}")
    print("Lagrangian radii at start and end: " +
          ", ".join(f"{int(100 * f)}% {rows[0, 5 + k]:.4g} -> {rows[-1, 5 + k]:.4g}" for k, f in enumerate(LAGRANGE_FRACTIONS)))
    print(f"wrote {png}")


# ---------------------------------------------------------------- accuracy

def read_accel_table(path):
    meta = {}
    with open(path) as f:
        for line in f:
            m = re.match(r"#\s*(criterion|parameter)\s*:\s*(\S+)", line)
            if m:
                meta[m.group(1)] = m.group(2)
    if meta.get("criterion") not in ("geometric", "relative"):
        fail(f"{path}: no line '# criterion: geometric' or '# criterion: relative'")
    if "parameter" not in meta:
        fail(f"{path}: no line '# parameter: <value>'")
    data = np.loadtxt(path, comments="#", ndmin=2)
    if data.shape[1] != 6 or data.shape[0] == 0:
        fail(f"{path}: expected rows of 6 columns (tree ax ay az, direct ax ay az)")
    return meta["criterion"], float(meta["parameter"]), data[:, :3], data[:, 3:]


def accuracy(args):
    results = []
    for path in args.tables:
        crit, param, tree, direct = read_accel_table(path)
        size = np.sqrt((direct**2).sum(axis=1))
        ok = size > 0
        err = np.sqrt(((tree[ok] - direct[ok]) ** 2).sum(axis=1)) / size[ok]
        results.append((crit, param, err, int((~ok).sum()), path))
    results.sort(key=lambda r: (r[0], -r[1]))

    os.makedirs(args.out, exist_ok=True)
    name = {"geometric": "ErrTolTheta", "relative": "ErrTolForceAcc"}
    lines = []
    for crit, param, err, zero, path in results:
        line = (f"{crit:9s} {name[crit]}={param:<8g} particles={len(err):<8d} "
                f"median={np.median(err):.4g} p99={np.percentile(err, 99):.4g} max={err.max():.4g}")
        if zero:
            line += f"  ({zero} rows with zero direct acceleration left out)"
        lines.append(line)
        print(line)
    with open(os.path.join(args.out, "force_accuracy.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    crits = [c for c in ("geometric", "relative") if any(r[0] == c for r in results)]
    fig, axes = plt.subplots(1, len(crits), figsize=(6 * len(crits), 4.5), squeeze=False)
    for ax, crit in zip(axes[0], crits):
        for c, param, err, _, _ in results:
            if c != crit:
                continue
            e = np.sort(np.maximum(err, 1e-17))
            frac = np.arange(1, len(e) + 1) / len(e)
            line, = ax.plot(e, frac, label=f"{name[crit]}={param:g}")
            ax.plot([np.median(err), np.percentile(err, 99)], [0.5, 0.99], "o", color=line.get_color(), ms=4)
        ax.set_xscale("log")
        ax.set_xlabel("relative force error")
        ax.set_ylabel("fraction of particles below")
        ax.set_title(f"{crit} opening criterion (dots: median, 99%)")
        ax.grid(alpha=0.3)
        ax.legend(fontsize=8)
    fig.tight_layout()
    png = os.path.join(args.out, "force_accuracy.png")
    fig.savefig(png, dpi=100)
    print(f"wrote {png}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="what", required=True)
    p = sub.add_parser("plummer", help="energy, virial ratio and Lagrangian radii of a run")
    p.add_argument("outdir")
    p.add_argument("--base", default="snap", help="SnapshotFileBase of the run (default snap)")
    p.add_argument("--out", default=".", help="folder of the plot and table (default .)")
    p.add_argument("--exact-up-to", type=int, default=20000, help="particles up to which W is summed exactly")
    p.add_argument("--sample", type=int, default=2000, help="particles from which W is estimated beyond that")
    p.set_defaults(run=plummer)
    a = sub.add_parser("accuracy", help="relative force errors of tree against direct accelerations")
    a.add_argument("tables", nargs="+")
    a.add_argument("--out", default=".")
    a.set_defaults(run=accuracy)
    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()
