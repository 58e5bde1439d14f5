#!/usr/bin/env python3
"""Start-up of Vortan as a process: command line, parameter errors, island
layout and run-mode dispatch, on one island and on two islands."""
import fcntl
import glob
import os
import re
import shutil
import subprocess
import unittest

import h5py

import harness as hn

ARGS = None


def run(ranks, *args, cwd=None, timeout=120):
    """Runs Vortan under mpiexec; ranks is a count or hn.ISLANDS."""
    return hn.run(ARGS.mpiexec, ranks, ARGS.vortan, *args, cwd=cwd, timeout=timeout)


def edit_param(text, tag, value):
    return hn.set_params(text, **{tag: value})


class StartupTest(unittest.TestCase):
    def setUp(self):
        self.dir = hn.scratch_dir(self, "vortan_startup_")
        with open(ARGS.param) as f:
            self.param_text = f.read()
        self.param = self.write_param(self.param_text)

    def write_param(self, text, name="param.txt"):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_no_arguments_prints_usage_once_and_exits_cleanly(self):
        for ranks in (1, 2, hn.ISLANDS):
            with self.subTest(ranks=ranks):
                rc, out = run(ranks, cwd=self.dir)
                self.assertEqual(rc, 0, out)
                self.assertEqual(out.count("Parameters are missing."), 1, out)
                self.assertIn("Start as ./Vortan <ParameterFile> [<RestartFlag>] [<SpecialOptions>]", out)
                self.assertIn("       5          Convert snapshot file to different format [input=ICFormat  output=SnapFormat\n", out)
                self.assertIn("      11          Rearrange most-bound snapshot data", out)
                self.assertEqual(out.count("This is Vortan, version"), 1, out)
                self.assertIn("endrun called, calling MPI_Finalize()\nbye!", out)

    def test_island_layout_is_reported(self):
        rc, out = run(2, cwd=self.dir)
        self.assertIn("Shared memory islands host a minimum of 2 and a maximum of 2 MPI ranks.", out)
        self.assertNotIn("assisting one-sided communication", out)
        self.assertIn("Running on 2 MPI tasks.", out)

        rc, out = run(hn.ISLANDS, cwd=self.dir)
        self.assertEqual(rc, 0, out)
        self.assertIn("Shared memory islands host a minimum of 3 and a maximum of 3 MPI ranks.", out)
        self.assertIn("We shall use 2 MPI ranks in total for assisting one-sided communication (1 per shared memory node).", out)
        self.assertIn("Running on 4 MPI tasks.", out)

    def test_build_report(self):
        rc, out = run(1, cwd=self.dir)
        self.assertRegex(out, r"Git commit \S+, ")
        self.assertIn("Code was compiled with the following compiler and flags:\n", out)
        opts = re.search(r"Code was compiled with the following settings:\n((?:    .*\n)+)", out)
        self.assertIsNotNone(opts, out)
        self.assertEqual(opts.group(1).split("\n")[:-1], [
            "    COOLING", "    DOUBLEPRECISION=1", "    VORTAN2_HEADER", "    MULTIPOLE_ORDER=3",
            "    NSOFTCLASSES=2", "    NTYPES=6", "    POSITIONS_IN_64BIT", "    SELFGRAVITY",
            "    STARFORMATION", "    TREE_NUM_BEFORE_NODESPLIT=4"])
        self.assertRegex(out, r"BEGRUN: Size of particle structure\s+\d+  \[bytes\]")

    def test_bad_run_mode_is_refused(self):
        for mode in ("12", "-1", "abc", "3x"):
            with self.subTest(mode=mode):
                rc, out = run(2, self.param, mode, cwd=self.dir)
                self.assertNotEqual(rc, 0, out)
                self.assertIn(f"Unknown run mode '{mode}'", out)
                self.assertIn("Parameters are missing.", out)
        rc, out = run(hn.ISLANDS, self.param, "99", cwd=self.dir)
        self.assertNotEqual(rc, 0, out)
        self.assertIn("Unknown run mode '99'", out)

    def test_parameter_file_errors_end_all_ranks_with_failure(self):
        cases = [
            ("unknown tag", self.param_text + "\nNoSuchTag 3\n", "Tag 'NoSuchTag' not allowed"),
            ("bad number", edit_param(self.param_text, "ErrTolTheta", "0.7x"), "Tag 'ErrTolTheta' has value '0.7x'"),
            ("bad value", edit_param(self.param_text, "MaxMemSize", "0"), "MaxMemSize=0 must be positive"),
            ("missing tag", re.sub(r"(?m)^DesNumNgb.*\n", "", self.param_text), "I miss a value for tag 'DesNumNgb'"),
        ]
        for ranks in (2, hn.ISLANDS):
            for what, text, message in cases:
                with self.subTest(ranks=ranks, what=what):
                    # nothing may be created from a parameter file that failed
                    text = edit_param(text, "OutputDir", "fresh/sub") if "OutputDir" in text else text
                    path = self.write_param(text, "bad.txt")
                    before = set(os.listdir(self.dir))
                    rc, out = run(ranks, path, cwd=self.dir)
                    self.assertNotEqual(rc, 0, out)
                    self.assertIn(message, out)
                    self.assertIn("We stop because of an error in the parameterfile.", out)
                    self.assertNotIn("Code termination", out)  # an orderly stop, not an abort
                    self.assertEqual(set(os.listdir(self.dir)) - before, {"bad.txt-usedvalues"})
                    os.remove(os.path.join(self.dir, "bad.txt-usedvalues"))
        rc, out = run(1, os.path.join(self.dir, "missing.txt"), cwd=self.dir)
        self.assertNotEqual(rc, 0)
        self.assertIn("not found.", out)
        # a parameter file that is a directory or a FIFO (nothing would ever
        # be written into it) is refused by name
        for make in (os.mkdir, os.mkfifo):
            with self.subTest(parameter_file=make.__name__):
                path = os.path.join(self.dir, f"param_{make.__name__}")
                make(path)
                rc, out = run(2, path, cwd=self.dir)
                self.assertNotEqual(rc, 0, out)
                self.assertIn(f"Parameter file {path} is not a regular file.", out)
                self.assertIn("We stop because of an error in the parameterfile.", out)

    def test_unusable_settings_are_refused_at_start(self):
        comoving = dict(ComovingIntegrationOn=1, TimeBegin=0.1, TimeMax=1.0, TimeOfFirstSnapshot=0.1, TimeBetSnapshot=2)
        afile = os.path.join(self.dir, "afile")
        open(afile, "w").close()
        os.mkdir(os.path.join(self.dir, "adir"))
        locked = os.path.join(self.dir, "locked")
        os.mkdir(locked)
        # input files named in the parameter file that are FIFOs (whose open
        # would wait for a writer) or directories
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        os.mkfifo(os.path.join(self.dir, "ics_fifo.hdf5"))
        cases = [
            ("DesNumNgb below a particle's own weight in its kernel", dict(DesNumNgb=10),
             "DesNumNgb=10 is below 10.6667, the weight a particle has in its own kernel", True),
            ("output list is a FIFO", dict(OutputListOn=1, OutputListFilename=fifo),
             f"can't read output list in file '{fifo}' (OutputListFilename): it is not a regular file", False),
            ("background table is a FIFO", dict(TreecoolFile=fifo), f"the ionization table `{fifo}' (TreecoolFile) is not a regular file",
             False),
            ("background table is a directory", dict(TreecoolFile=os.path.join(self.dir, "adir")),
             f"the ionization table `{self.dir}/adir' (TreecoolFile) is not a regular file", False),
            ("initial conditions are a FIFO", dict(InitCondFile=os.path.join(self.dir, "ics_fifo")),
             f"the particle file `{self.dir}/ics_fifo.hdf5' is not a regular file", False),
            # what, parameters, message, whether it is a parameter-file error (an orderly stop)
            ("largest step is the whole run", dict(MaxSizeTimestep=3.0),
             "MaxSizeTimestep=3 is not smaller than the whole run from TimeBegin=0 to TimeMax=3", True),
            ("H(a)^2 negative within the run", dict(comoving, Omega0=0.1, OmegaLambda=2),
             "Omega0=0.1 and OmegaLambda=2 make H(a)^2 negative or zero at a=", True),
            ("scale factor too small for the integrals", dict(comoving, Omega0=1, TimeBegin="1e-300"),
             "TimeBegin=1e-300 is too small a scale factor", True),
            ("OutputDir is a regular file", dict(OutputDir=afile), f"OutputDir '{afile}/' cannot be a directory: it is a file", True),
            ("output list cannot be read", dict(OutputListOn=1, OutputListFilename=os.path.join(self.dir, "adir")),
             f"can't read output list in file '{self.dir}/adir'", False),
            ("another run writes into OutputDir", dict(OutputDir=locked),
             f"another run is writing into the output directory '{locked}/'", False),
        ]
        with open(os.path.join(locked, "vortan.lock"), "w") as held:
            fcntl.lockf(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
            for what, values, message, orderly in cases:
                with self.subTest(what=what):
                    rc, out = run(2, self.write_param(hn.set_params(self.param_text, **values), "bad.txt"), cwd=self.dir)
                    self.assertNotEqual(rc, 0, out)
                    self.assertIn(message, out)
                    if orderly:
                        self.assertIn("We stop because of an error in the parameterfile.", out)
                        self.assertNotIn("Code termination", out)

        # a path too long to name its report after would truncate into another name
        os.remove(os.path.join(self.dir, "bad.txt-usedvalues"))
        deep = "./" * 1100 + "bad.txt"
        rc, out = run(1, deep, cwd=self.dir)
        self.assertNotEqual(rc, 0, out)
        self.assertIn("the path of the parameter file is too long (2207 characters) to name its report", out)
        self.assertFalse([f for f in os.listdir(self.dir) if f.startswith("bad.txt-")], "a report was written under another name")

    def test_text_files_written_by_name_are_never_written_through_links(self):
        # links planted in the output directory under the names of the run's
        # own files; an editor's byte-order mark before the first tag is
        # harmless
        out_dir = os.path.join(self.dir, "output")
        os.makedirs(out_dir)
        victim = os.path.join(self.dir, "victim")
        with open(victim, "w") as f:
            f.write("not yours\n")
        for name in ("parameters-usedvalues", "memory.txt"):
            os.symlink(victim, os.path.join(out_dir, name))
        os.symlink(victim, self.param + "-usedvalues")
        self.write_param("\ufeff" + self.param_text)
        rc, out = run(2, self.param, "7", "1", cwd=self.dir)
        self.assertIn("Compile with option MERGERTREE for this option", out)
        with open(victim) as f:
            self.assertEqual(f.read(), "not yours\n")
        for path in [os.path.join(out_dir, n) for n in ("parameters-usedvalues", "memory.txt")] + [self.param + "-usedvalues"]:
            self.assertFalse(os.path.islink(path), path)
        with open(os.path.join(out_dir, "parameters-usedvalues")) as f:
            self.assertEqual(len(f.readlines()), 61)

    def test_parameters_are_read_and_reported(self):
        self.param = self.write_param(edit_param(self.param_text, "OutputDir", "runs/a/output"))
        rc, out = run(2, self.param, "7", "1", cwd=self.dir)
        self.assertIn("Obtaining parameters from file", out)
        self.assertIn("BEGRUN: G (internal units)       = 1\n", out)
        used = os.path.join(self.dir, "runs", "a", "output", "parameters-usedvalues")  # parents created
        self.assertTrue(os.path.exists(used))
        with open(used) as f:
            self.assertEqual(len(f.readlines()), 61)
        self.assertTrue(os.path.exists(self.param + "-usedvalues"))

    def test_modes_that_read_particles_then_stop(self):
        # Collisionless initial conditions from the generator, named as the
        # parameter file expects.
        os.makedirs(os.path.join(self.dir, "ics"))
        subprocess.run([ARGS.mpiexec, "-n", "2", ARGS.ics, "plummer", os.path.join(self.dir, "ics", "gas_collapse"),
                        "--n", "200", "--format", "3"], check=True, stdout=subprocess.DEVNULL)
        for ranks in (2, hn.ISLANDS):
            with self.subTest(ranks=ranks, mode=6):
                rc, out = run(ranks, self.param, "6", cwd=self.dir)
                self.assertNotEqual(rc, 0, out)
                self.assertIn("READIC: Total number of particles :  200", out)
                self.assertIn("Compile with option NGENIC to create cosmological initial conditions", out)
            with self.subTest(ranks=ranks, mode=4):
                snap = os.path.join(self.dir, "output", "snap_003.hdf5")
                os.makedirs(os.path.dirname(snap), exist_ok=True)
                shutil.copy(os.path.join(self.dir, "ics", "gas_collapse.hdf5"), snap)
                rc, out = run(ranks, self.param, "4", "3", cwd=self.dir)
                self.assertEqual(rc, 0, out)
                self.assertIn("This option (Power Spectrum) only works for PERIODIC and enabled PMGRID.", out)
                self.assertIn("endrun called", out)

    def test_snapshot_sets_of_any_size_and_their_times(self):
        # a snapshot written by three tasks as three files, converted by fewer tasks
        snapdir = os.path.join(self.dir, "output", "snapdir_007")
        os.makedirs(snapdir)
        subprocess.run([ARGS.mpiexec, "-n", "3", ARGS.ics, "plummer", os.path.join(snapdir, "snap_007"), "--n", "120", "--format", "3",
                        "--files", "3"], check=True, stdout=subprocess.DEVNULL)
        del hn.failures[:]
        want = hn.particles(os.path.join(snapdir, "snap_007"), 3, 3)
        self.assertEqual((len(want), hn.failures), (120, []))
        for ranks in (1, 2):
            with self.subTest(ranks=ranks):
                param = self.write_param(edit_param(self.param_text, "NumFilesPerSnapshot", 3), "three.txt")
                rc, out = run(ranks, param, "5", "7", cwd=self.dir)
                self.assertEqual(rc, 0, out[-2000:])
                base = os.path.join(snapdir if ranks > 1 else os.path.join(self.dir, "output"), "snap_converted_007")
                self.assertEqual(hn.particles(base, 3, ranks), want)
                self.assertEqual(hn.failures, [])
                for f in glob.glob(base + "*"):
                    os.remove(f)

        # a start from a snapshot at or after TimeMax has no run left to do
        snap = os.path.join(self.dir, "output", "snap_004.hdf5")
        shutil.copy(os.path.join(snapdir, "snap_007.0.hdf5"), snap)
        with h5py.File(snap, "r+") as f:
            f["Header"].attrs["Time"] = 3.0
            f["Header"].attrs["NumFilesPerSnapshot"] = 1
            f["Header"].attrs["NumPart_Total"] = f["Header"].attrs["NumPart_ThisFile"].astype("u8")
        rc, out = run(2, self.param, "2", "4", cwd=self.dir)
        self.assertNotEqual(rc, 0, out)
        self.assertIn("the snapshot 'output/snap_004' is at time 3, which is not before TimeMax=3: there is no run left to do", out)

    def test_run_modes_without_machinery_stop_with_their_message(self):
        cases = [
            (["3"], "Need to give the snapshot number for the chosen option."),
            (["5"], "Need to give the snapshot number for the chosen option."),
            (["7", "1"], "Compile with option MERGERTREE for this option"),
            (["8", "1"], "Compile with option MERGERTREE for this option"),
            (["10"], "need to compile with REARRANGE_OPTION for this option to work"),
            (["11"], "need to compile with REARRANGE_OPTION for this option to work"),
        ]
        for ranks in (2, hn.ISLANDS):
            for extra, message in cases:
                with self.subTest(ranks=ranks, mode=extra):
                    rc, out = run(ranks, self.param, *extra, cwd=self.dir)
                    self.assertNotEqual(rc, 0, out)
                    self.assertIn("Code termination on task=", out)
                    self.assertIn(message, out)


if __name__ == "__main__":
    hn.unittest_main("vortan", "param", "ics")
