#!/usr/bin/env python3
"""Short runs of Vortan as a process: free particles drift ballistically to
TimeMax, snapshots appear at the scheduled times with consecutive numbers, and
the stop, restart and CPU-budget interruptions end or continue a run as they
should. The particles are free because their masses are so small that their
attraction moves them by far less than the precision of the files. Files are
written and read here with struct, independently of the code's own reader and
writer."""
import math
import os
import random
import re
import shutil
import struct
import unittest

import harness as hn

ARGS = None
N = 200
MASS = 1e-20  # their attraction stays below 1e-12 also with the G of astronomical units


def write_ics(path, pos, vel, ids, mass, time=0.0):
    """Legacy binary particle file, all particles of type 1 with a table mass."""
    n = len(ids)
    header = hn.legacy_header([0, n, 0, 0, 0, 0], [0, mass, 0, 0, 0, 0], time)
    hn.write_format1(path, header, [struct.pack(f"<{3 * n}f", *[c for p in pos for c in p]),
                                    struct.pack(f"<{3 * n}f", *[c for v in vel for c in v]),
                                    struct.pack(f"<{n}I", *ids)])


def read_snapshot(path):
    """Returns (time, {id: (pos, vel)}) of a legacy binary file of type-1 particles."""
    del hn.failures[:]
    h, fields = hn.read_legacy(path, 1)
    assert not hn.failures, hn.failures
    ids, pos, vel = (fields[(1, name)] for name in ("ParticleIDs", "Coordinates", "Velocities"))
    parts = {int(i): (tuple(float(c) for c in p), tuple(float(c) for c in v)) for i, p, v in zip(ids, pos, vel)}
    return h["time"], parts


def empty_model_drift(h0, a0, a1):
    """Drift integral of a model without matter or vacuum energy (H = H0 / a)
    from a0 to a1; with Omega0 = 0 a comoving run adds no background term to
    the accelerations either."""
    return (1.0 / a0 - 1.0 / a1) / h0


class ShortRunTest(unittest.TestCase):
    def setUp(self):
        self.dir = hn.scratch_dir(self, "vortan_run_")
        rng = random.Random(7)
        self.ids = list(range(1, N + 1))
        self.pos = [[rng.uniform(-1, 1) for _ in range(3)] for _ in self.ids]
        self.vel = [[rng.uniform(-2, 2) for _ in range(3)] for _ in self.ids]
        write_ics(os.path.join(self.dir, "ics"), self.pos, self.vel, self.ids, MASS)
        with open(ARGS.param) as f:
            self.base = f.read()

    def param(self, **values):
        values.setdefault("InitCondFile", os.path.join(self.dir, "ics"))
        values.setdefault("OutputDir", os.path.join(self.dir, "out"))
        values.setdefault("ICFormat", 1)
        values.setdefault("SnapFormat", 1)
        values.setdefault("TimeBegin", 0.0)
        values.setdefault("TimeMax", 1.0)
        values.setdefault("TimeOfFirstSnapshot", 0.0)
        values.setdefault("TimeBetSnapshot", 0.25)
        # free particles take the largest step: 2^24 ticks, 32 steps to TimeMax
        values.setdefault("MaxSizeTimestep", 0.05)
        # the gravity walk alone takes a work stack of 8 million entries (128 MB)
        values.setdefault("MaxMemSize", 200)
        return hn.write_params(self.base, os.path.join(self.dir, "param.txt"), **values)

    def run_vortan(self, ranks, param, timeout=300):
        return hn.run(ARGS.mpiexec, ranks, ARGS.vortan, param, cwd=self.dir, timeout=timeout)

    def snapshots(self):
        out = os.path.join(self.dir, "out")
        return sorted(f for f in os.listdir(out) if re.fullmatch(r"snap_\d{3}", f))

    def check_ballistic(self, path, expected_time, displacement):
        """Every particle sits at x0 + v * displacement(t) of the snapshot time."""
        t, parts = read_snapshot(path)
        self.assertAlmostEqual(t, expected_time, places=10, msg=path)
        self.assertEqual(sorted(parts), self.ids, path)
        d = displacement(t)
        worst = 0.0
        for i, x0, v in zip(self.ids, self.pos, self.vel):
            x0 = [struct.unpack("<f", struct.pack("<f", c))[0] for c in x0]  # as stored in the file
            v = [struct.unpack("<f", struct.pack("<f", c))[0] for c in v]
            p, _ = parts[i]
            for k in range(3):
                worst = max(worst, abs(p[k] - (x0[k] + v[k] * d)) / (1 + abs(x0[k] + v[k] * d)))
        self.assertLess(worst, 3e-7, f"{path}: largest relative deviation from the ballistic path {worst}")

    def test_newtonian_run_drifts_ballistically_to_the_scheduled_outputs(self):
        grid = 2.0 ** 24 / 2.0 ** 29  # largest power-of-two step below MaxSizeTimestep, in time units
        cases = [
            # spacing, expected snapshot times (the last one at TimeMax)
            (0.25, [0.0, 0.25, 0.5, 0.75, 1.0]),
            # off-grid times round to the nearest step boundary; the final
            # time gets a snapshot of its own
            (0.3, [0.0, round(0.3 / grid) * grid, round(0.6 / grid) * grid, round(0.9 / grid) * grid, 1.0]),
        ]
        for ranks in (2, hn.ISLANDS):
            for spacing, times in cases:
                with self.subTest(ranks=ranks, spacing=spacing):
                    shutil.rmtree(os.path.join(self.dir, "out"), ignore_errors=True)
                    rc, out = self.run_vortan(ranks, self.param(TimeBetSnapshot=spacing))
                    self.assertEqual(rc, 0, out[-3000:])
                    self.assertIn("ACCEL: tree force computation done.", out)
                    self.assertIn("Final time=1 reached. Simulation ends.", out)
                    self.assertEqual(out.count("RESTART: Writing restart files."), 1, out[-3000:])
                    self.assertTrue(all(os.path.isfile(os.path.join(self.dir, "out", "restartfiles", f"restart.{t}"))
                                        for t in range(2 if ranks == 2 else 4)))
                    self.assertEqual(self.snapshots(), [f"snap_{n:03d}" for n in range(len(times))], out[-3000:])
                    for n, t in enumerate(times):
                        self.check_ballistic(os.path.join(self.dir, "out", f"snap_{n:03d}"), t, lambda t: t)
                    self.assertFalse(os.path.exists(os.path.join(self.dir, "out", "cont")))

    def test_particles_leaving_the_start_region_keep_their_positions(self):
        # The region starts at four times the extent of the particles; fast ones
        # leave it several times over and the frame must widen to follow them.
        self.vel = [[20 * c for c in v] for v in self.vel]
        write_ics(os.path.join(self.dir, "ics"), self.pos, self.vel, self.ids, MASS)
        rc, out = self.run_vortan(2, self.param(TimeBetSnapshot=0.5))
        self.assertEqual(rc, 0, out[-3000:])
        self.assertIn("DOMAIN: Simulation region has enlarged, need to adjusted mapping.", out)
        for n, t in enumerate([0.0, 0.5, 1.0]):
            self.check_ballistic(os.path.join(self.dir, "out", f"snap_{n:03d}"), t, lambda t: t)

    def test_comoving_run_follows_the_drift_integral(self):
        # empty model; internal units of kpc/h, 1e10 Msun/h, km/s
        h0 = 0.1
        param = self.param(ComovingIntegrationOn=1, Omega0=0, OmegaLambda=0, Hubble=h0, HubbleParam=0.7,
                           UnitLength_in_cm="3.085678e21", UnitMass_in_g="1.989e43", UnitVelocity_in_cm_per_s="1e5",
                           GravityConstantInternal=0, TimeBegin=0.1, TimeMax=0.8, TimeOfFirstSnapshot=0.1,
                           TimeBetSnapshot=2, MaxSizeTimestep=0.02)
        for ranks in (2, hn.ISLANDS):
            with self.subTest(ranks=ranks):
                shutil.rmtree(os.path.join(self.dir, "out"), ignore_errors=True)
                rc, out = self.run_vortan(ranks, param)
                self.assertEqual(rc, 0, out[-3000:])
                self.assertEqual(self.snapshots(), ["snap_000", "snap_001", "snap_002", "snap_003"], out[-3000:])
                # output times lie on the grid of the largest step: 2^22 ticks of ln(8)/2^29
                grid = math.log(8) / 128
                times = [0.1 * math.exp(round(math.log(a / 0.1) / grid) * grid) for a in (0.1, 0.2, 0.4, 0.8)]
                self.assertAlmostEqual(times[1], 0.2011, places=4)
                # files hold v_file = a^2 dx/dt * a^(-3/2); x moves by a0^(3/2) v_file * drift integral
                for n, a in enumerate(times):
                    self.check_ballistic(os.path.join(self.dir, "out", f"snap_{n:03d}"), a,
                                         lambda t: 0.1 ** 1.5 * empty_model_drift(h0, 0.1, t))

    def test_interruptions(self):
        cases = [
            # name, control file placed before the start, extra parameters, message, ends early, leaves "cont"
            ("stop", "stop", {}, "stop-file detected. stopping.", True, False),
            ("restart", "restart", {}, "restart-file detected. writing restart files.", False, False),
            ("cpu budget", None, {"TimeLimitCPU": "1e-9"}, "reaching time-limit. stopping.", True, True),
        ]
        for ranks in (2, hn.ISLANDS):
            for name, control, extra, message, early, cont in cases:
                with self.subTest(ranks=ranks, case=name):
                    out_dir = os.path.join(self.dir, "out")
                    shutil.rmtree(out_dir, ignore_errors=True)
                    os.makedirs(out_dir)
                    if control:
                        open(os.path.join(out_dir, control), "w").close()
                    rc, out = self.run_vortan(ranks, self.param(**extra))
                    self.assertEqual(rc, 0, out[-3000:])
                    self.assertEqual(out.count(message), 1, out[-3000:])
                    # the restart request writes a set and goes on to the end, which writes another
                    self.assertEqual(out.count("RESTART: Writing restart files."), 1 if early else 1 + (name == "restart"),
                                     out[-3000:])
                    self.assertTrue(os.path.isfile(os.path.join(out_dir, "restartfiles", "restart.0")))
                    self.assertEqual("Final time=1 reached" in out, not early, out[-3000:])
                    self.assertEqual(len(self.snapshots()), 1 if early else 5)
                    self.assertEqual(os.path.exists(os.path.join(out_dir, "cont")), cont)
                    if control:
                        self.assertFalse(os.path.exists(os.path.join(out_dir, control)), "control file not removed")

        # Only a regular file is a control file: a directory or a FIFO at its
        # name is reported once and left alone, and the run goes to its end.
        for name, make in (("stop", os.mkdir), ("restart", os.mkdir), ("stop", os.mkfifo), ("restart", os.mkfifo)):
            with self.subTest(control=name, kind=make.__name__):
                out_dir = os.path.join(self.dir, "out")
                shutil.rmtree(out_dir, ignore_errors=True)
                os.makedirs(out_dir)
                path = os.path.join(out_dir, name)
                make(path)
                rc, out = self.run_vortan(2, self.param(), timeout=120)
                self.assertEqual(rc, 0, out[-3000:])
                self.assertEqual(out.count(f"'{path}' is not a regular file; it is ignored as a control file"), 1, out[-3000:])
                self.assertNotIn("file detected", out)
                self.assertIn("Final time=1 reached", out)
                self.assertEqual(out.count("RESTART: Writing restart files."), 1, out[-3000:])
                self.assertEqual(len(self.snapshots()), 5)
                self.assertTrue(os.path.lexists(path))


if __name__ == "__main__":
    hn.unittest_main("vortan", "param")
