#!/usr/bin/python3
"""Blast wave in a uniform medium against the self-similar solution.

Reads the snapshots (HDF5) of a run's output directory. The blast energy E
and the ambient density rho0 come from the first snapshot (E: its kinetic
energy plus the thermal energy above that of the ambient gas; rho0: the
median SPH density, or the mass of the lattice over its volume when the
file holds no densities) unless given. For every later snapshot:

- the radial density and velocity profiles about the centre, binned, next to
  the self-similar profiles at that time;
- the shock radius, where the binned radial velocity on the outer flank
  falls to half its peak, next to R(t) = xi0 (E t^2 / rho0)^(1/5),
  xi0 = 1.1517 for gamma = 5/3. (The velocity behind the shock falls
  slowly, so smearing the shock over a few smoothing lengths hardly moves
  this point; the density shell is thin, and its smeared peak drops and
  moves.)

Snapshots whose shock is not yet a few smoothing lengths out, or close to the
edge of the gas, are listed but not judged. Prints a table with the relative
radius errors and the power of t fitted to the judged radii, and plots both.

    analyse.py OUTPUT_DIR [--plot blast_wave.png] [--max-radius-error TOL]
"""

import argparse
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
sys.path.insert(0, HERE)
import sedov  # noqa: E402
from snapshots import Snapshot, snapshot_bases  # noqa: E402

GAMMA = 5.0 / 3


def ambient(first, center):
    """E, rho0, ambient spacing and the distance from the centre to the edge
    of the gas, from the first snapshot."""
    u_amb = np.median(first.u)
    energy = float(np.sum(first.mass * (first.u - u_amb)) + 0.5 * np.sum(first.mass * np.sum(first.vel**2, axis=1)))
    lo, hi = first.pos.min(axis=0), first.pos.max(axis=0)
    n = len(first.mass)
    side = np.cbrt(n)  # particles per side of a lattice cube
    spacing = float(np.mean(hi - lo)) / max(side - 1, 1)
    if np.median(first.rho) > 0:
        rho0 = float(np.median(first.rho))
    else:
        rho0 = float(np.sum(first.mass)) / float(np.prod(hi - lo + spacing))
    edge = float(min(np.min(hi - center), np.min(center - lo)))
    return energy, rho0, spacing, edge


def binned_profile(r, rho, width, rmax, counts=False):
    edges = np.arange(0.0, rmax + width, width)
    k = np.digitize(r, edges) - 1
    ok = (k >= 0) & (k < len(edges) - 1)
    count = np.bincount(k[ok], minlength=len(edges) - 1)
    total = np.bincount(k[ok], weights=rho[ok], minlength=len(edges) - 1)
    mid = 0.5 * (edges[1:] + edges[:-1])
    has = count > 0
    if counts:
        return mid[has], total[has] / count[has], count[has]
    return mid[has], total[has] / count[has]


def half_fall(mid, mean, count=None):
    """Outermost radius where the binned profile falls below half its peak,
    interpolated between bins. With the bins' particle counts, the peak is
    sought only where a bin holds a tenth of the fullest one's: the hot
    interior of a blast holds a handful of particles whose velocities are
    noise, and one of them must not set the level."""
    if count is None:
        peak = int(np.argmax(mean))
    else:
        full = np.flatnonzero(count >= 0.1 * np.max(count))
        peak = int(full[np.argmax(mean[full])])
    level = 0.5 * mean[peak]
    for k in range(len(mean) - 1, peak, -1):
        if mean[k - 1] >= level > mean[k]:
            x0, x1, y0, y1 = mid[k - 1], mid[k], mean[k - 1], mean[k]
            return x0 + (level - y0) * (x1 - x0) / (y1 - y0)
    return mid[peak]


def run_cost(outdir):
    """(CPU seconds of the whole run over all tasks, gas updates (densities
    computed), CPU seconds of the density walk, [(timer, share of the run)]
    of the timers directly below the total) from the logs cpu.txt and
    density.txt of a run, or None without them."""
    try:
        with open(os.path.join(outdir, "cpu.txt")) as f:
            blocks = f.read().split("Step ")
        with open(os.path.join(outdir, "density.txt")) as f:
            updates = [int(line.split("total-Nf=")[1]) for line in f if "total-Nf=" in line]
    except OSError:
        return None
    if len(blocks) < 2 or not updates:
        return None
    lines = blocks[-1].splitlines()
    tasks = int(lines[0].split("CPUs:")[1].split(",")[0])
    cumulative, denswalk, shares = None, None, []
    for line in lines[2:]:
        if not line.strip():
            continue
        name, cum, share = line[:20], float(line.split()[-2]), float(line.split()[-1].rstrip("%"))
        if name.startswith("total"):
            cumulative = cum
        elif name.strip() == "densitywalk":
            denswalk = cum * tasks
        elif name.startswith("  ") and not name.startswith("   "):
            shares.append((name.strip(), share))
    if cumulative is None or denswalk is None:
        return None
    return cumulative * tasks, updates[-1], denswalk, shares


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("outdir", help="output directory of the run")
    ap.add_argument("--base", default="snap", help="snapshot file base (SnapshotFileBase)")
    ap.add_argument("--snapshots", nargs="*", help="snapshot base names to use instead of those in outdir")
    ap.add_argument("--energy", type=float, help="blast energy (default: from the first snapshot)")
    ap.add_argument("--rho0", type=float, help="ambient density (default: from the first snapshot)")
    ap.add_argument("--center", type=float, nargs=3, default=[0.0, 0.0, 0.0], help="centre of the blast")
    ap.add_argument("--plot", default=None, help="PNG file (default OUTPUT_DIR/blast_wave.png)")
    ap.add_argument("--max-radius-error", type=float, default=None,
                    help="fail (exit 1) if a judged shock radius is off by more than this fraction")
    a = ap.parse_args(argv)

    bases = a.snapshots if a.snapshots else snapshot_bases(a.outdir, a.base)
    if len(bases) < 2:
        sys.exit(f"analyse.py: need the initial and at least one later snapshot in {a.outdir}")
    center = np.array(a.center)
    snaps = [Snapshot(b) for b in bases]
    energy, rho0, spacing, edge = ambient(snaps[0], center)
    energy = a.energy if a.energy is not None else energy
    rho0 = a.rho0 if a.rho0 is not None else rho0
    h_amb = np.median(snaps[0].hsml) if np.median(snaps[0].hsml) > 0 else 2.5 * spacing
    print("E = %.6g  rho0 = %.6g  xi0 = %.5f  spacing = %.4g  smoothing length %.4g  gas edge at r = %.4g"
          % (energy, rho0, sedov.xi0(GAMMA), spacing, h_amb, edge))

    results = []
    profiles = []
    print("#     time   R_measured      R_self-similar  error    peak/rho0  judged")
    for s in snaps[1:]:
        if s.time <= 0:
            continue
        d = s.pos - center
        r = np.sqrt(np.sum(d**2, axis=1))
        vr = np.sum(d * s.vel, axis=1) / np.maximum(r, 1e-300)
        R_law = float(sedov.shock_radius(s.time, energy, rho0, GAMMA))
        mid, mean = binned_profile(r, s.rho, 0.25 * spacing, edge)
        vmid, vmean, vcount = binned_profile(r, vr, 0.25 * spacing, edge, counts=True)
        R = half_fall(vmid, vmean, vcount)
        peak = float(np.max(mean))
        judged = 2 * h_amb < R_law < 0.8 * edge
        err = R / R_law - 1
        results.append((s.time, R, R_law, err, peak / rho0, judged))
        profiles.append((s.time, r, s.rho, mid, mean, vr, vmid, vmean))
        print("%10.5g %12.5g %14.5g %+9.4f %9.3f   %s" % (s.time, R, R_law, err, peak / rho0, "yes" if judged else "no"))

    judged = [x for x in results if x[5]]
    worst = max((abs(x[3]) for x in judged), default=float("nan"))
    if len(judged) >= 2:
        slope = np.polyfit(np.log([x[0] for x in judged]), np.log([x[1] for x in judged]), 1)[0]
        print("fitted R ~ t^%.4f (self-similar: t^0.4)" % slope)
    print("largest relative error of the judged shock radii: %.4g (%d of %d snapshots judged)"
          % (worst, len(judged), len(results)))

    plot = a.plot or os.path.join(a.outdir, "blast_wave.png")
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (ax1, axv, ax2) = plt.subplots(1, 3, figsize=(17, 5))
    for k, (t, r, rho, mid, mean, vr, vmid, vmean) in enumerate(profiles):
        c = "C%d" % (k % 10)
        R_law = sedov.shock_radius(t, energy, rho0, GAMMA)
        U = 0.4 * R_law / t
        rr = np.linspace(0, 1.2 * R_law, 400)
        exact = sedov.solution(rr, t, energy, rho0, GAMMA)
        ax1.plot(r, rho / rho0, ",", color=c, alpha=0.3)
        ax1.plot(mid, mean / rho0, "-", color=c, lw=1.5, label="t = %.3g" % t)
        ax1.plot(rr, exact[0] / rho0, "--", color=c, lw=1)
        axv.plot(r / R_law, vr / U, ",", color=c, alpha=0.3)
        axv.plot(vmid / R_law, vmean / U, "-", color=c, lw=1.5, label="t = %.3g" % t)
    axv.plot(rr / R_law, exact[1] / U, "k--", lw=1, label="self-similar")
    ax1.set_xlim(0, edge)
    ax1.set_ylim(0, 1.1 * (GAMMA + 1) / (GAMMA - 1))
    ax1.set_xlabel("r")
    ax1.set_ylabel("density / rho0")
    ax1.set_title("density: particles, binned (solid), self-similar (dashed)", fontsize=10)
    ax1.legend(fontsize=7)
    axv.set_xlim(0, 1.5)
    axv.set_ylim(-0.1, 1.0)
    axv.set_xlabel("r / R(t)")
    axv.set_ylabel("radial velocity / (dR/dt)")
    axv.set_title("radial velocity in units of the self-similar shock", fontsize=10)
    axv.legend(fontsize=7)

    t_all = np.array([x[0] for x in results])
    tt = np.geomspace(t_all.min(), t_all.max(), 100)
    ax2.loglog(tt, sedov.shock_radius(tt, energy, rho0, GAMMA), "k-", label="%.4f (E t^2/rho0)^(1/5)" % sedov.xi0(GAMMA))
    for judged_flag, mark, lab in ((True, "o", "measured"), (False, "x", "measured, not judged")):
        pts = [x for x in results if x[5] == judged_flag]
        if pts:
            ax2.loglog([x[0] for x in pts], [x[1] for x in pts], mark, color="C3", label=lab)
    ax2.set_xlabel("time")
    ax2.set_ylabel("shock radius")
    ax2.set_title("shock radius (largest judged error %.2g)" % worst, fontsize=10)
    ax2.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(plot, dpi=120)
    print("plot:", plot)

    cost = run_cost(a.outdir)
    if cost:
        seconds, updates, denswalk, shares = cost
        # the density walk of the same run as the unit: timed under the
        # same conditions; its passes of the smoothing-length iteration make
        # it a little dearer per update than one settled pass
        print("cost per gas update: %.4g us (%.4g s of CPU time over all tasks / %d gas updates), %.2f times the density"
              " walk's time per update in this run" % (1e6 * seconds / updates, seconds, updates, seconds / denswalk))
        print("where the time went: " + ", ".join("%s %.1f%%" % x for x in sorted(shares, key=lambda x: -x[1]) if x[1] >= 0.5))

    if a.max_radius_error is not None:
        if not judged:
            print("no snapshot could be judged")
            return 1
        if not worst <= a.max_radius_error:
            print("shock radius off by %.3g, more than %.3g" % (worst, a.max_radius_error))
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
