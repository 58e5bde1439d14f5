"""Reading the output of a Vortan run for the example analyses: HDF5
snapshots (format 3, lone files or sets), their run parameters, and the
energy log "energy.txt". Needs numpy and h5py."""

import glob
import os
import re

import h5py
import numpy as np

GRAVITY_CGS = 6.6738e-8


def snapshot_bases(outdir, base="snap"):
    """Base names (without .hdf5 / .k.hdf5) of the snapshots in outdir, in
    the order of their numbers."""
    found = {}
    for path in glob.glob(os.path.join(outdir, f"{base}_[0-9][0-9][0-9]*.hdf5")):
        m = re.fullmatch(re.escape(base) + r"_(\d{3,})\.hdf5", os.path.basename(path))
        if m:
            found[int(m.group(1))] = path[: -len(".hdf5")]
    for path in glob.glob(os.path.join(outdir, "snapdir_[0-9][0-9][0-9]*")):
        m = re.fullmatch(r"snapdir_(\d{3,})", os.path.basename(path))
        if m:
            found[int(m.group(1))] = os.path.join(path, f"{base}_{m.group(1)}")
    return [found[k] for k in sorted(found)]


def _files_of(base):
    if os.path.exists(base + ".hdf5"):
        return [base + ".hdf5"]
    if os.path.exists(base + ".0.hdf5"):
        with h5py.File(base + ".0.hdf5", "r") as f:
            n = int(f["Header"].attrs["NumFilesPerSnapshot"])
        return [f"{base}.{k}.hdf5" for k in range(n)]
    raise FileNotFoundError(f"no snapshot {base}.hdf5 or {base}.0.hdf5")


def _scalar(v):
    if isinstance(v, bytes):
        return v.decode().rstrip("\0")
    a = np.asarray(v)
    return a.item() if a.size == 1 else a


class Snapshot:
    """The gas (type 0) of one snapshot: time, positions, velocities, masses,
    internal energies, densities, smoothing lengths, IDs (float64, sorted by
    ID), and the run parameters stored with it (empty for files written by
    vortan-ics)."""

    def __init__(self, base, ptype=0):
        self.base = base
        fields = {}
        self.params = {}
        for name in _files_of(base):
            with h5py.File(name, "r") as f:
                hd = f["Header"].attrs
                self.time = float(hd["Time"])
                mass_table = float(hd["MassTable"][ptype])
                if "Parameters" in f:
                    self.params = {k: _scalar(v) for k, v in f["Parameters"].attrs.items()}
                g = f.get(f"PartType{ptype}")
                if g is None:
                    continue
                n = int(hd["NumPart_ThisFile"][ptype])
                for dname in ("Coordinates", "Velocities", "Masses", "InternalEnergy", "Density", "SmoothingLength", "ParticleIDs"):
                    if dname in g:
                        data = g[dname][...]
                    elif dname == "Masses":
                        data = np.full(n, mass_table)
                    else:
                        data = np.zeros((n, 3) if dname in ("Coordinates", "Velocities") else n)
                    fields.setdefault(dname, []).append(data)
        if not fields:
            raise ValueError(f"{base}: no particles of type {ptype}")
        f = {k: np.concatenate(v) for k, v in fields.items()}
        order = np.argsort(f["ParticleIDs"], kind="stable")
        self.ids = f["ParticleIDs"][order].astype(np.int64)
        self.pos = f["Coordinates"][order].astype(np.float64)
        self.vel = f["Velocities"][order].astype(np.float64)
        self.mass = f["Masses"][order].astype(np.float64)
        self.u = f["InternalEnergy"][order].astype(np.float64)
        self.rho = f["Density"][order].astype(np.float64)
        self.hsml = f["SmoothingLength"][order].astype(np.float64)

    def gravitational_constant(self, default=None):
        """G of the run from its parameters (0 derives it from the units), or
        `default` when the file holds no parameters."""
        p = self.params
        if "GravityConstantInternal" not in p:
            if default is None:
                raise KeyError(f"{self.base}: no run parameters stored; give G")
            return default
        if p["GravityConstantInternal"] != 0:
            return float(p["GravityConstantInternal"])
        ul, um, uv = (float(p[k]) for k in ("UnitLength_in_cm", "UnitMass_in_g", "UnitVelocity_in_cm_per_s"))
        ut = ul / uv
        return GRAVITY_CGS / ul**3 * um * ut**2

    def softening(self, default=None):
        """Softening length of the gas: the class of type 0, as a Newtonian
        run uses it."""
        p = self.params
        if "SofteningClassOfPartType0" not in p:
            if default is None:
                raise KeyError(f"{self.base}: no run parameters stored; give the softening")
            return default
        return float(p["SofteningComovingClass%d" % int(p["SofteningClassOfPartType0"])])


# Columns of "energy.txt": time, then the internal, potential and kinetic
# energy of the whole system; per type 0..5 the same three; per type the mass.
ENERGY_COLUMNS = ["Time", "EnergyInt", "EnergyPot", "EnergyKin"] + [
    f"{q}{t}" for t in range(6) for q in ("EnergyInt", "EnergyPot", "EnergyKin")
] + [f"Mass{t}" for t in range(6)]


def read_energy_log(outdir):
    """The rows of outdir/energy.txt as a dict of arrays by column name, or
    None if there is no such file or it is empty."""
    path = os.path.join(outdir, "energy.txt")
    if not os.path.exists(path) or os.path.getsize(path) == 0:
        return None
    rows = np.loadtxt(path, ndmin=2)
    if rows.shape[1] != len(ENERGY_COLUMNS):
        raise ValueError(f"{path}: {rows.shape[1]} columns, expected {len(ENERGY_COLUMNS)}")
    return {name: rows[:, k] for k, name in enumerate(ENERGY_COLUMNS)}
