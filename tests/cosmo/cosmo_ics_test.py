#!/usr/bin/env python3
"""vortan-ics cosmo: the generated Gaussian field against its input power
spectrum, the Zel'dovich displacements and velocities against linear theory
computed here independently (numpy), the particle files of 1 and 3 tasks, and
the inputs it must refuse without writing anything.

usage: cosmo_ics_test.py --mpiexec M --ics I [cases]
"""
import os
import unittest

import h5py
import numpy as np

import harness as hn

ARGS = None
MPC = 1000.0  # kpc/h per Mpc/h: the default length unit
HUBBLE = 0.1  # H0 in km/s per kpc/h
G = 6.6738e-8 / 3.085678e21**3 * 1.989e43 * (3.085678e21 / 1e5) ** 2


def e2(a, om, ol):
    return om / a**3 + (1 - om - ol) / a**2 + ol


def growth(a, om, ol):
    """D(a) = 5/2 Om E(a) int_0^a da' / (a' E)^3 (D = a when matter dominates)."""
    x = np.linspace(0, a, 400001)[1:]
    g = 1 / (x * np.sqrt(e2(x, om, ol))) ** 3
    integral = np.sum(0.5 * (g[1:] + g[:-1]) * np.diff(x)) + 0.4 * x[0] ** 2.5 / om**1.5
    return 2.5 * om * np.sqrt(e2(a, om, ol)) * integral


def growth_rate(a, om, ol, eps=1e-4):
    return (np.log(growth(a * (1 + eps), om, ol)) - np.log(growth(a * (1 - eps), om, ol))) / (np.log1p(eps) - np.log1p(-eps))


def eh_zero_baryon(k, om, h):
    q = k * (2.7255 / 2.7) ** 2 / (om * h)
    L0 = np.log(2 * np.e + 1.8 * q)
    C0 = 14.2 + 731 / (1 + 62.5 * q)
    return L0 / (L0 + C0 * q * q)


def sigma2_tophat(pk, R, kmin=1e-5, kmax=1e3):
    lnk = np.linspace(np.log(kmin), np.log(kmax), 200001)
    k = np.exp(lnk)
    x = k * R
    w = 3 * (np.sin(x) - x * np.cos(x)) / x**3
    y = k**3 * pk(k) * w * w / (2 * np.pi**2)
    return np.sum(0.5 * (y[1:] + y[:-1]) * np.diff(lnk))


def grid_k(n, box):
    k1 = 2 * np.pi / box * np.fft.fftfreq(n, 1 / n)
    kz = 2 * np.pi / box * np.arange(n // 2 + 1)
    return np.meshgrid(k1, k1, kz, indexing="ij")


def read_field(path):
    with h5py.File(path, "r") as f:
        d = {k: f[k][...] for k in f}
        d.update({k: float(v) for k, v in f.attrs.items()})
    return d


def read_particles(base):
    """{type: (ids, pos, vel)} sorted by ID, and the header attributes."""
    out = {}
    with h5py.File(base + ".hdf5", "r") as f:
        header = dict(f["Header"].attrs)
        for t in (0, 1):
            g = f.get(f"PartType{t}")
            if g is None:
                continue
            ids = g["ParticleIDs"][...]
            o = np.argsort(ids)
            extra = {k: g[k][...][o] for k in ("InternalEnergy",) if k in g}
            out[t] = (ids[o], g["Coordinates"][...][o].astype(float), g["Velocities"][...][o].astype(float), extra)
    return out, header


def spectrum_ratio(delta, box, pk_expected):
    """Shell-averaged measured / expected P(k) and the number of independent
    modes per shell (the Nyquist planes, which the generator leaves empty,
    excluded)."""
    n = delta.shape[0]
    dk = np.fft.rfftn(delta) / n**3
    kx, ky, kz = grid_k(n, box)
    k = np.sqrt(kx**2 + ky**2 + kz**2)
    ix, iy, iz = np.meshgrid(np.arange(n), np.arange(n), np.arange(n // 2 + 1), indexing="ij")
    use = (ix != n // 2) & (iy != n // 2) & (iz != n // 2) & (k > 0)
    # modes of the kz = 0 plane come in conjugate pairs
    weight = np.where(iz == 0, 0.5, 1.0)
    pmeas = box**3 * np.abs(dk) ** 2
    edges = np.geomspace(2 * np.pi / box, k[use].max() * 1.0001, 9)
    rows = []
    for lo, hi in zip(edges[:-1], edges[1:]):
        s = use & (k >= lo) & (k < hi)
        nind = np.sum(weight[s])
        if nind < 10:
            continue
        ratio = np.sum(weight[s] * pmeas[s]) / np.sum(weight[s] * pk_expected(k[s]))
        rows.append((lo, hi, ratio, nind))
    nyq = ~use & (k > 0)
    return rows, np.max(np.abs(dk[nyq])), abs(dk[0, 0, 0])


class CosmoIcsTest(unittest.TestCase):
    def setUp(self):
        self.dir = hn.scratch_dir(self, "vortan_cosmo_ics_")

    def ics(self, ranks, *args, base="ics"):
        rc, out = hn.run(ARGS.mpiexec, ranks, ARGS.ics, "cosmo", base, *args, cwd=self.dir, timeout=300)
        return rc, out

    def path(self, name):
        return os.path.join(self.dir, name)

    def write_table(self, name, rows):
        with open(self.path(name), "w") as f:
            f.write("# k [h/Mpc]  P [(Mpc/h)^3]\n")
            for k, p in rows:
                f.write(f"{k!r} {p!r}\n")
        return self.path(name)

    def check_spectrum(self, field, pk_start, what):
        rows, nyquist, mean = spectrum_ratio(field["Delta"], field["BoxSize"], pk_start)
        self.assertGreaterEqual(len(rows), 5)
        for lo, hi, ratio, nind in rows:
            print(f"{what}: k {lo:.3g}-{hi:.3g} per kpc/h: measured/input {ratio:.4f} ({nind:.0f} modes)")
            # Gaussian modes: |delta_k|^2 is exponential, so a shell of N
            # independent modes scatters by 1/sqrt(N); 4 sigma
            self.assertLess(abs(ratio - 1), 4 / np.sqrt(nind), f"{what}: shell {lo:.3g}-{hi:.3g}")
        self.assertLess(nyquist, 1e-12 * np.sqrt(np.mean(field["Delta"] ** 2)))
        self.assertLess(mean, 1e-12)

    def test_field_has_the_power_of_a_table_and_of_the_transfer_function(self):
        om, ol, h, z = 0.3, 0.7, 0.7, 49.0
        a = 1 / (1 + z)
        d2 = (growth(a, om, ol) / growth(1.0, om, ol)) ** 2
        # a table: a bent power law covering the grid of a 20 Mpc/h box of
        # 32 cells (0.31 to 8.7 h/Mpc)
        ktab = np.geomspace(0.1, 20, 60)
        table = self.write_table("pk.txt", zip(ktab, 300 * ktab**-1.5 / (1 + ktab)))
        rc, out = self.ics(1, "--ngrid", 32, "--pk-table", table, "--field-out", "field_tab.hdf5", "--z-start", z)
        self.assertEqual(rc, 0, out)
        f = read_field(self.path("field_tab.hdf5"))
        self.check_spectrum(f, lambda k: d2 * np.exp(np.interp(np.log(k * MPC), np.log(ktab), np.log(300 * ktab**-1.5 / (1 + ktab))))
                            * MPC**3, "table")
        self.assertAlmostEqual(f["GrowthRatio"] ** 2 / d2, 1, places=5)

        # the zero-baryon transfer function normalised to sigma8 = 0.9
        s8, ns = 0.9, 0.96
        shape = lambda k: k**ns * eh_zero_baryon(k, om, h) ** 2
        amp = s8**2 / sigma2_tophat(shape, 8.0)
        rc, out = self.ics(1, "--ngrid", 32, "--sigma8", s8, "--ns", ns, "--field-out", "field_eh.hdf5", "--seed", 7)
        self.assertEqual(rc, 0, out)
        self.assertIn("sigma8 = 0.9,", out)
        f = read_field(self.path("field_eh.hdf5"))
        self.check_spectrum(f, lambda k: d2 * amp * shape(k * MPC) * MPC**3, "Eisenstein-Hu")

    def test_displacements_and_velocities_follow_the_field(self):
        om, ol, ob, h, z, n, box, radius = 0.25, 0.75, 0.04, 0.7, 30.0, 16, 8000.0, 3500.0
        rc, out = self.ics(1, "--ngrid", n, "--box", box, "--radius", radius, "--omega-m", om, "--omega-l", ol, "--omega-b", ob,
                           "--z-start", z, "--field-out", "field.hdf5", "--outputs", "5,0", "--format", 3)
        self.assertEqual(rc, 0, out)
        f = read_field(self.path("field.hdf5"))
        # div psi = -delta, mode by mode
        kx, ky, kz = grid_k(n, box)
        psik = [np.fft.rfftn(f[c]) for c in ("DisplacementX", "DisplacementY", "DisplacementZ")]
        div = 1j * (kx * psik[0] + ky * psik[1] + kz * psik[2])
        dk = np.fft.rfftn(f["Delta"])
        self.assertLess(np.max(np.abs(div + dk)), 1e-10 * np.max(np.abs(dk)))
        # and psi has no curl: it is the gradient of a potential
        curl = ky * psik[2] - kz * psik[1]
        self.assertLess(np.max(np.abs(curl)), 1e-10 * np.max(np.abs(kx * psik[0])) + 1e-300)

        parts, header = read_particles(self.path("ics"))
        a = 1 / (1 + z)
        self.assertAlmostEqual(header["Time"], a, places=12)
        self.assertAlmostEqual(header["Redshift"], z, places=9)
        # lattice points inside the sphere, x slowest; the gas and the
        # collisionless particle half a cell apart along the diagonal, their
        # centre of mass on the lattice point
        cell = box / n
        x1 = (np.arange(n) + 0.5) * cell - box / 2
        q = np.stack(np.meshgrid(x1, x1, x1, indexing="ij"), axis=-1).reshape(-1, 3)
        inside = np.sum(q**2, axis=1) < radius**2
        psi = np.stack([f[c].reshape(-1) for c in ("DisplacementX", "DisplacementY", "DisplacementZ")], axis=1)[inside]
        q = q[inside]
        npts = len(q)
        vfac = np.sqrt(a) * HUBBLE * np.sqrt(e2(a, om, ol)) * growth_rate(a, om, ol)
        self.assertAlmostEqual(f["GrowthRate"] / growth_rate(a, om, ol), 1, places=5)
        fb = ob / om
        for t, shift in ((1, -0.5 * fb), (0, 0.5 * (1 - fb))):
            ids, pos, vel, extra = parts[t]
            np.testing.assert_array_equal(ids, np.arange(1, npts + 1) + (npts if t == 0 else 0))
            np.testing.assert_allclose(pos, q + shift * cell + psi, atol=1e-6 * box)
            np.testing.assert_allclose(vel, vfac * psi, rtol=1e-5, atol=1e-6 * np.max(np.abs(vfac * psi)))
        # masses: the mean matter density of the box per lattice point, split Ob : Om - Ob
        m_cell = om * 3 * HUBBLE**2 / (8 * np.pi * G) * cell**3
        mass = header["MassTable"]
        self.assertAlmostEqual(mass[0] / (m_cell * ob / om), 1, places=5)
        self.assertAlmostEqual(mass[1] / (m_cell * (om - ob) / om), 1, places=5)
        # gas at the adiabatically cooled radiation temperature of z = 30, neutral
        temp = 2.7255 * 151 * (31 / 151) ** 2
        u = temp * 1.38065e-16 / (2 / 3 * 4 / (1 + 3 * 0.76) * 1.67262178e-24) / 1e10
        np.testing.assert_allclose(parts[0][3]["InternalEnergy"], u, rtol=1e-6)

        # the run files beside them: a start the program accepts, outputs at z = 5 and 0
        with open(self.path("ics-outputs.txt")) as fo:
            np.testing.assert_allclose([float(x) for x in fo.read().split()], [a, 1 / 6, 1.0], rtol=1e-9)
        with open(self.path("ics-param.txt")) as fp:
            params = dict(l.split()[:2] for l in fp if l.strip() and not l.startswith("%"))
        self.assertEqual(float(params["TimeBegin"]), float(f"{a:.10g}"))
        self.assertAlmostEqual(float(params["Hubble"]) / HUBBLE, 1, places=6)
        self.assertEqual((params["ComovingIntegrationOn"], params["OutputListOn"]), ("1", "1"))
        self.assertAlmostEqual(float(params["SofteningComovingClass1"]), cell / 25)
        self.assertEqual(params["InitCondFile"], self.path("ics"))

    def test_second_order_displacements(self):
        # psi2 = -3/7 Omega_m(a)^(-1/143) grad phi2, lap phi2 = sum_{i>j} (phi_ii phi_jj - phi_ij^2),
        # phi_ij = -d_j psi1_i; velocities a H (f psi1 + f2 psi2), f2 = 2 Omega_m(a)^(4/7)
        om, ol, z, n, box = 0.3, 0.7, 15.0, 16, 8000.0
        args = ("--ngrid", n, "--box", box, "--z-start", z, "--format", 3, "--outputs", "0")
        rc, out = self.ics(1, *args, "--field-out", "first_field.hdf5", base="first")
        self.assertEqual(rc, 0, out)
        rc, out = self.ics(1, *args, "--field-out", "second_field.hdf5", "--lpt", 2, base="second")
        self.assertEqual(rc, 0, out)
        f1, f = read_field(self.path("first_field.hdf5")), read_field(self.path("second_field.hdf5"))
        names = ("DisplacementX", "DisplacementY", "DisplacementZ")
        for c in names:
            np.testing.assert_array_equal(f[c], f1[c])  # the first order stays
        kv = grid_k(n, box)
        psik = [np.fft.rfftn(f[c]) for c in names]
        phi = {(i, j): -np.fft.irfftn(1j * kv[j] * psik[i], s=(n, n, n)) for i in range(3) for j in range(3)}
        src = sum(phi[i, i] * phi[j, j] - phi[i, j] ** 2 for i, j in ((1, 0), (2, 0), (2, 1)))
        a = 1 / (1 + z)
        om_a = om / a**3 / e2(a, om, ol)
        psi2k = [np.fft.rfftn(f[c.replace("ment", "ment2")]) for c in names]
        div2 = 1j * sum(k * p for k, p in zip(kv, psi2k))
        want = -3 / 7 * om_a ** (-1 / 143) * np.fft.rfftn(src)
        ix, iy, iz = np.meshgrid(np.arange(n), np.arange(n), np.arange(n // 2 + 1), indexing="ij")
        use = (ix != n // 2) & (iy != n // 2) & (iz != n // 2) & ((ix + iy + iz) > 0)
        self.assertLess(np.max(np.abs(div2 - want)[use]), 1e-9 * np.max(np.abs(want)))
        rms = lambda fields: np.sqrt(np.mean(sum(g**2 for g in fields)))
        ratio = rms([f[c.replace("ment", "ment2")] for c in names]) / rms([f[c] for c in names])
        print(f"z = {z:g}: rms second-order / first-order displacement {ratio:.3g}")
        self.assertGreater(ratio, 0.005)

        ids, pos, vel, _ = read_particles(self.path("second"))[0][1]
        ids1, pos1, vel1, _ = read_particles(self.path("first"))[0][1]
        cell = box / n
        x1 = (np.arange(n) + 0.5) * cell - box / 2
        q = np.stack(np.meshgrid(x1, x1, x1, indexing="ij"), axis=-1).reshape(-1, 3)
        inside = np.sum(q**2, axis=1) < (box / 2) ** 2
        p1 = np.stack([f[c].reshape(-1) for c in names], axis=1)[inside]
        p2 = np.stack([f[c.replace("ment", "ment2")].reshape(-1) for c in names], axis=1)[inside]
        np.testing.assert_allclose(pos, q[inside] + p1 + p2, atol=1e-6 * box)
        hubble = HUBBLE * np.sqrt(e2(a, om, ol))
        v = np.sqrt(a) * hubble * (growth_rate(a, om, ol) * p1 + 2 * om_a ** (4 / 7) * p2)
        np.testing.assert_allclose(vel, v, rtol=1e-5, atol=1e-6 * np.max(np.abs(v)))
        np.testing.assert_allclose(pos1, q[inside] + p1, atol=1e-6 * box)

    def test_same_seed_same_particles_on_1_and_3_tasks(self):
        args = ("--ngrid", 16, "--box", 10000, "--omega-b", 0.045, "--seed", 5, "--format", 3)
        sets = []
        for ranks, base in ((1, "one"), (3, "three")):
            rc, out = self.ics(ranks, *args, base=base)
            self.assertEqual(rc, 0, out)
            sets.append(read_particles(self.path(base))[0])
        for t in (0, 1):
            for a, b in zip(sets[0][t][:3], sets[1][t][:3]):
                np.testing.assert_array_equal(a, b)
        # the same particles in the other two formats, as the program reads them
        dumps = []
        for fmt, base in ((3, "one"), (1, "legacy"), (2, "labelled")):
            if fmt != 3:
                rc, out = self.ics(1, *args[:-2], "--format", fmt, base=base)
                self.assertEqual(rc, 0, out)
            rc, out = hn.run(ARGS.mpiexec, 1, ARGS.ics, "dump", base, "--from", fmt, cwd=self.dir, interleave=False)
            self.assertEqual(rc, 0, out)
            dumps.append([line for line in out.splitlines() if line.startswith("P ")])
        self.assertEqual(len(dumps[0]), 2 * len(sets[0][1][0]))
        self.assertEqual(dumps[1], dumps[0])
        self.assertEqual(dumps[2], dumps[0])
        # another seed, another field
        rc, out = self.ics(1, *args[:-4], "--seed", 6, "--format", 3, base="other")
        self.assertEqual(rc, 0, out)
        other = read_particles(self.path("other"))[0]
        self.assertGreater(np.max(np.abs(other[1][1] - sets[0][1][1])), 1.0)

    def test_refused_inputs_name_the_value_and_write_nothing(self):
        ok = [(0.2, 100.0), (1.0, 10.0), (50.0, 0.01)]
        tables = {
            "unsorted.txt": "0.1 100\n1.0 10\n0.5 20\n50 0.01\n",
            "negative.txt": "0.1 100\n1.0 -10\n50 0.01\n",
            "text.txt": "0.1 100\n1.0 ten\n50 0.01\n",
            "narrow.txt": "0.5 100\n1.0 10\n50 0.01\n",
        }
        for name, text in tables.items():
            with open(self.path(name), "w") as f:
                f.write(text)
        self.write_table("good.txt", ok)
        cases = [
            (["--omega-m", 0], r"Omega_m = 0: the matter density must be positive"),
            (["--omega-m", -0.3], r"Omega_m = -0.3"),
            (["--omega-b", 0.4], r"Omega_b = 0.4 must lie in \[0, Omega_m = 0.3\)"),
            (["--z-start", 0, "--z-end", 1], r"start scale factor 1 \(z = 0\) is not before the end 0.5 \(z = 1\)"),
            (["--sigma8", 0], r"sigma8 = 0 must be positive"),
            (["--sigma8", -0.8], r"sigma8 = -0.8 must be positive"),
            (["--ngrid", 8, "--box", 20000, "--radius", 6000], r"grid too coarse for the sphere: radius 6000 is 2.4 grid cells"),
            (["--box", 20000, "--radius", 12000], r"sphere radius 12000 is larger than half the box 20000"),
            (["--ngrid", 33], r"--ngrid 33: the grid needs an even number"),
            (["--omega-l", 3], r"no expanding universe at a = "),
            (["--transfer", "cdm"], r"--transfer 'cdm'"),
            (["--outputs", "3,60"], r"--outputs: z = 60 lies outside the run from z = 49 to z = 0"),
            (["--pk-table", "missing.txt"], r"cannot read the P\(k\) table 'missing.txt': No such file"),
            (["--pk-table", "unsorted.txt"], r"line 3: k=0.5 does not follow 1 in ascending order"),
            (["--pk-table", "negative.txt"], r"line 2: P=-10 at k=1 is negative"),
            (["--pk-table", "text.txt"], r"line 2: not two numbers"),
            (["--pk-table", "narrow.txt"], r"covers k = 0.5 to 50 h/Mpc; the grid needs 0.314159 to 8.1621 h/Mpc"),
            (["--field-out", "ics.hdf5"], r"--field-out 'ics.hdf5' would overwrite a file of the initial conditions"),
            (["--lpt", 3], r"--lpt 3: the order of the displacements is 1 \(Zel'dovich\) or 2"),
            (["--sigma8", 40, "--z-start", 4], r"the largest displacement [0-9.e+]+ exceeds the grid spacing 625 at z = 4"),
        ]
        before = sorted(os.listdir(self.dir))
        for args, message in cases:
            for ranks in (1, 2):
                with self.subTest(args=args, ranks=ranks):
                    rc, out = self.ics(ranks, *args)
                    self.assertNotEqual(rc, 0, out)
                    self.assertRegex(out, "vortan-ics cosmo: .*" + message)
                    self.assertEqual(sorted(os.listdir(self.dir)), before, "files written on a refused run")
        # the good table is accepted
        rc, out = self.ics(1, "--pk-table", "good.txt")
        self.assertEqual(rc, 0, out)


if __name__ == "__main__":
    hn.unittest_main("ics")
