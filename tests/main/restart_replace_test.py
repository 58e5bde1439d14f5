#!/usr/bin/env python3
"""How a restart set replaces the previous one: nothing is written through a
link planted at any of the names a writer uses (restart and bandwidth-test
files); a run that stops at any point of the exchange leaves a whole set under
restart.* or bak-restart.* that resumes (README's recovery); a writer that
fails on one task leaves no file of its pass on any task."""
import os
import shutil
import unittest

import harness as hn
from restart_test import RestartCase

ARGS = None


class ReplaceTest(RestartCase):
    def param(self, out="out", **values):
        # half the group's time (70 steps) for the runs that go on to the end
        values.setdefault("TimeMax", 0.5)
        return super().param(out, **values)

    def rdir(self, out="out"):
        return os.path.join(self.out(out), "restartfiles")

    def resumes(self):
        """The set under restart.* loads and the run goes on: a step, then a
        stop (at the stop file) that writes the next set."""
        open(os.path.join(self.out(), "stop"), "w").close()
        text = self.vortan(2, self.param(), 1, expect=None)
        ok = "Sync-Point" in text and "RESTART: Writing restart files." in text and "Code termination" not in text
        return ok, text

    def test_links_are_not_followed(self):
        outside = os.path.join(self.dir, "outside")
        os.makedirs(outside)
        precious = os.path.join(outside, "precious")
        absent = os.path.join(outside, "absent")
        self.stopped_set(2)
        saved = self.out("saved")
        shutil.copytree(self.out(), saved)

        cases = [
            # name, run mode (0: a first set, 1: the next set, 9: bandwidth test), name of the link, its target
            ("new file of a first set", 0, "restartfiles/restart.1.partial", precious),
            ("new file of a first set, dangling", 0, "restartfiles/restart.1.partial", absent),
            ("new file of the next set", 1, "restartfiles/restart.0.partial", precious),
            ("a file of a current set", 0, "restartfiles/restart.1", precious),
            ("a backup", 1, "restartfiles/bak-restart.1", precious),
            ("a backup being made", 1, "restartfiles/bak-restart.0.partial", precious),
            ("a backup being made, dangling", 1, "restartfiles/bak-restart.1.partial", absent),
            ("bandwidth test file", 9, "testdata/testdata.1", precious),
            ("bandwidth test file, dangling", 9, "testdata/testdata.0", absent),
        ]
        for name, mode, link, target in cases:
            with self.subTest(case=name):
                shutil.rmtree(self.out(), ignore_errors=True)
                if mode == 1:
                    shutil.copytree(saved, self.out())
                else:
                    os.makedirs(os.path.join(self.out(), os.path.dirname(link)))
                with open(precious, "wb") as f:
                    f.write(b"not to be written by a run\n")
                if os.path.lexists(absent):
                    os.remove(absent)
                path = os.path.join(self.out(), link)
                if os.path.lexists(path):
                    os.remove(path)
                os.symlink(target, path)
                if mode != 9:
                    open(os.path.join(self.out(), "stop"), "w").close()
                text = self.vortan(2, self.param(), *([mode] if mode else []))
                with open(precious, "rb") as f:
                    self.assertEqual(f.read(), b"not to be written by a run\n", "written through the link")
                self.assertFalse(os.path.lexists(absent), "created through the link")
                if mode == 9:
                    self.assertEqual(os.listdir(os.path.join(self.out(), "testdata")), [])
                    continue
                # the set written is whole, of regular files, and resumes
                for t in (0, 1):
                    self.assertFalse(os.path.islink(os.path.join(self.rdir(), f"restart.{t}")))
                ok, text = self.resumes()
                self.assertTrue(ok, text[-3000:])

    def test_a_stop_while_a_set_is_replaced_leaves_a_whole_set(self):
        self.vortan(2, self.param("ref"))
        # the set of step 2 with the backup of step 1: a whole generation on
        # either side of the exchange
        self.stopped_set(2)
        open(os.path.join(self.out(), "stop"), "w").close()
        self.vortan(2, self.param(), 1)
        self.assertEqual(sorted(os.listdir(self.rdir())), ["bak-restart.0", "bak-restart.1", "restart.0", "restart.1"])
        saved = self.out("saved")
        shutil.copytree(self.out(), saved)

        # the point of writing the next set at which one task stops, as in a crash
        for point, task in (("written", 1), ("before-backup", 1), ("before-backup", 0), ("after-publish", 1),
                            ("before-publish", 0), ("before-publish", 1)):
            with self.subTest(point=point, task=task):
                shutil.rmtree(self.out(), ignore_errors=True)
                shutil.copytree(saved, self.out())
                open(os.path.join(self.out(), "stop"), "w").close()
                os.environ["VORTAN_RESTART_STOP_AT"] = f"{point}:{task}"
                try:
                    # the hook's exit status (its line may be cut up by the other task's output)
                    self.vortan(2, self.param(), 1, expect=3)
                finally:
                    del os.environ["VORTAN_RESTART_STOP_AT"]

                # README: resume; if the set under restart.* is refused as
                # incomplete or mixed, rename bak-restart.* back and resume
                ok, text = self.resumes()
                if not ok:
                    self.assertIn("Code termination on task=", text)
                    self.assertNotIn("Sync-Point", text)
                    for f in os.listdir(self.rdir()):
                        if f.startswith("bak-restart.") and not f.endswith(".partial"):
                            os.replace(os.path.join(self.rdir(), f), os.path.join(self.rdir(), f[4:]))
                    ok, text = self.resumes()
                self.assertTrue(ok, text[-3000:])

        # the set recovered where neither name family alone is the new set
        # goes on to the end as the uninterrupted run
        text = self.vortan(2, self.param(), 1)
        self.assert_same_snapshots("out", "ref", text)

    def test_failed_writers_leave_no_files(self):
        self.stopped_set(2)
        saved = self.out("saved")
        shutil.copytree(self.out(), saved)

        def in_the_way(name):
            # a directory where task 1's file belongs: it cannot be created
            os.makedirs(os.path.join(self.out(), name, "x"))

        cases = [
            # name, run mode, task 1's file cannot be created at (None: it runs out of room), message
            ("restart file not created", 1, "restartfiles/restart.1.partial", "RESTART: Restart file '"),
            ("restart file out of room", 1, None, "File too large"),
            ("test file not created", 9, "testdata/testdata.1", "TEST: File '"),
            ("test file out of room", 9, None, "File too large"),
        ]
        for name, mode, blocked, message in cases:
            with self.subTest(case=name):
                shutil.rmtree(self.out(), ignore_errors=True)
                shutil.copytree(saved, self.out())
                open(os.path.join(self.out(), "stop"), "w").close()
                if mode == 9:
                    os.makedirs(os.path.join(self.out(), "testdata"))
                before = {f: open(os.path.join(self.rdir(), f), "rb").read() for f in os.listdir(self.rdir())}
                if blocked:
                    in_the_way(blocked)
                    rc, text = hn.run(self.args.mpiexec, 2, self.args.vortan, self.param(), mode, cwd=self.dir)
                else:
                    rc, text = self.vortan_limited(1, 1 << 14 if mode == 1 else 1 << 20, self.param(), mode)
                self.assertNotEqual(rc, 0, text[-3000:])
                # the previous set as it was, and nothing of the failed pass
                after = {f: open(os.path.join(self.rdir(), f), "rb").read() for f in os.listdir(self.rdir())
                         if not os.path.isdir(os.path.join(self.rdir(), f))}
                self.assertEqual(sorted(after), sorted(before))
                self.assertEqual(after, before)
                if mode == 9:
                    left = [f for f in os.listdir(os.path.join(self.out(), "testdata"))
                            if not os.path.isdir(os.path.join(self.out(), "testdata", f))]
                    self.assertEqual(left, [])
                self.assertIn(": the file of task 1 could not be written.", text, text[-3000:])
                self.assertIn(message, text)


if __name__ == "__main__":
    hn.unittest_main("vortan", "param")
