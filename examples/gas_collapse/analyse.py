#!/usr/bin/python3
"""Energies of the adiabatic collapse of a cold gas sphere against time.

Reads the snapshots (HDF5) of a run's output directory and, if present, its
"energy.txt". For every snapshot: kinetic energy sum m v^2/2, thermal energy
sum m u, gravitational potential energy by direct summation with the run's
softening, and their total. The log "energy.txt" adds the kinetic and
thermal energy at every statistics time. Prints a table and the largest
change of the total energy relative to its initial value, and plots all
four curves.

    analyse.py OUTPUT_DIR [--plot energy.png] [--max-energy-error TOL]

G and the softening come from the parameters stored in the snapshots; files
without them (initial conditions) need --G and --softening.
"""

import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from gravity import potential_energy  # noqa: E402
from snapshots import Snapshot, read_energy_log, snapshot_bases  # noqa: E402


def energies(snap, G, eps):
    kin = 0.5 * float(np.sum(snap.mass * np.sum(snap.vel**2, axis=1)))
    therm = float(np.sum(snap.mass * snap.u))
    pot = potential_energy(snap.pos, snap.mass, G, eps)
    return kin, therm, pot


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("outdir", help="output directory of the run (or a directory of snapshot files)")
    ap.add_argument("--base", default="snap", help="snapshot file base (SnapshotFileBase)")
    ap.add_argument("--snapshots", nargs="*", help="snapshot base names to use instead of those in outdir")
    ap.add_argument("--G", type=float, help="gravitational constant, if the snapshots hold no parameters")
    ap.add_argument("--softening", type=float, help="softening length of the gas, likewise")
    ap.add_argument("--plot", default=None, help="PNG file of the energy curves (default OUTPUT_DIR/energy.png)")
    ap.add_argument("--max-energy-error", type=float, default=None,
                    help="fail (exit 1) if the total energy changes by more than this fraction")
    a = ap.parse_args(argv)

    bases = a.snapshots if a.snapshots else snapshot_bases(a.outdir, a.base)
    if not bases:
        sys.exit(f"analyse.py: no snapshots {a.base}_NNN in {a.outdir}")

    rows = []
    for base in bases:
        s = Snapshot(base)
        G = s.gravitational_constant(a.G)
        eps = s.softening(a.softening)
        kin, therm, pot = energies(s, G, eps)
        rows.append((s.time, kin, therm, pot, kin + therm + pot))
    rows = np.array(rows)
    t, kin, therm, pot, tot = rows.T

    scale = abs(tot[0]) if tot[0] != 0 else np.max(np.abs(rows[:, 1:4]))
    drift = np.max(np.abs(tot - tot[0])) / scale
    print("# time  kinetic  thermal  potential  total  (from the snapshots)")
    for r in rows:
        print("%10.5f %14.7g %14.7g %14.7g %14.7g" % tuple(r))
    print("largest change of the total energy: %.3g of its initial value %.7g" % (drift, tot[0]))

    log = read_energy_log(a.outdir)
    plot = a.plot or os.path.join(a.outdir, "energy.png")
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7, 5))
    if log is not None:
        ax.plot(log["Time"], log["EnergyKin"], "-", color="C0", lw=1, label="kinetic (energy.txt)")
        ax.plot(log["Time"], log["EnergyInt"], "-", color="C1", lw=1, label="thermal (energy.txt)")
    ax.plot(t, kin, "o", color="C0", label="kinetic")
    ax.plot(t, therm, "s", color="C1", label="thermal")
    ax.plot(t, pot, "^-", color="C2", label="potential")
    ax.plot(t, tot, "D-", color="k", label="total")
    ax.axhline(0, color="0.7", lw=0.5)
    ax.set_xlabel("time")
    ax.set_ylabel("energy")
    ax.set_title("Adiabatic collapse of a cold gas sphere (total energy change %.2g)" % drift, fontsize=10)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(plot, dpi=120)
    print("plot:", plot)

    if a.max_energy_error is not None and not drift <= a.max_energy_error:
        print("total energy changed by %.3g, more than %.3g" % (drift, a.max_energy_error))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
