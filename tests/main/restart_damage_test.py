#!/usr/bin/env python3
"""Damaged restart sets are refused, naming the file: single-byte flips in
every part of task 0's and task 1's file (header, run data, frame, counts,
particle and gas records, time-bin lists, domain, neighbour tree, the seals
themselves), files cut short or grown by a byte, and files that are each as
written but do not belong together (sealed again after the change, so that only the
comparison across tasks can tell)."""
import os
import re
import shutil
import struct
import unittest

import harness as hn
import restart_files as rf
import restart_test as rt
from restart_test import RestartCase

ARGS = None

# item of the layout, place within it (negative: from its end)
FLIPS = [
    ("header", 0), ("header", 12), ("header", 50), ("seal 0", 3),
    ("run data", 100), ("run data", -9), ("frame", 2 * 8 + 6), ("frame", 8 * 8), ("MaxPart", 0), ("MaxPartSph", 1),
    ("TotNumPart", 0), ("TotNumGas", 0), ("seal 1", 7),
    ("NumPart", 0), ("particles", 0), ("particles", 5), ("particles", 1041), ("particles", -1),
    ("NumGas", 0), ("gas records", 40), ("gas records", -3), ("generator", 4), ("timers", 8),
    ("TimeBinSynchronized", 20), ("NActive gravity", 0), ("GlobalNActive", 9), ("active list gravity", 1),
    ("next in bin hydro", 2), ("next in bin gravity", -4), ("previous in bin hydro", 7), ("previous in bin gravity", 0),
    ("bin counts", 30), ("bin heads", 3), ("bin tails", 60), ("bin star formation", 12), ("NTopleaves", 0),
    ("NTopnodes", 1), ("seal 2", 0),
    ("top nodes", 4), ("task of leaf", 0), ("list of leaves", -4), ("first leaf of task", 4), ("leaves of task", 0),
    ("seal 3", 0), ("seal 3", 7),
    ("tree NumNodes", 0), ("tree Ninsert", 3), ("tree successors", 2),
    ("tree parents", -1), ("tree top nodes", 8), ("tree top leaves", 0), ("tree top leaf levels", 0),
    ("seal 4", 0), ("seal 4", 7),
]


class DamageTest(RestartCase):
    def saved_set(self):
        self.stopped_set(2)
        saved = self.out("saved")
        shutil.copytree(self.out(), saved)
        return saved

    def file(self, t):
        return os.path.join(self.out(), "restartfiles", f"restart.{t}")

    def assert_refused(self, text, name, *also):
        """The run ended before its first step, with a report naming the file."""
        reports = re.findall(r"Code termination on task=\d+, function \w+\(\), file [^,]+, line \d+: (.*?)(?=\nCode |\Z)", text,
                             re.S)
        self.assertTrue(reports, text[-3000:])
        self.assertIn(f"/restartfiles/{name}'", reports[0], text[-3000:])
        for a in also:
            self.assertIn(a, reports[0])
        self.assertNotIn("Sync-Point", text)

    def damage_table(self, t):
        saved = self.saved_set()
        with open(self.file(t).replace(self.out(), saved), "rb") as f:
            data = f.read()
        items = rf.layout(data)

        def flip(item, at):
            off, length = items[item]
            self.assertGreater(length, abs(at) if at < 0 else at, item)
            pos = off + at if at >= 0 else off + length + at
            with open(self.file(t), "r+b") as f:
                f.seek(pos)
                b = f.read(1)[0]
                f.seek(pos)
                f.write(bytes([b ^ 0xFF]))

        def cut(n):
            with open(self.file(t), "r+b") as f:
                f.truncate(len(data) - n)

        def grow(extra):
            with open(self.file(t), "ab") as f:
                f.write(extra)

        cases = [(f"{item} byte {at}", lambda item=item, at=at: flip(item, at)) for item, at in FLIPS]
        cases += [("one byte short", lambda: cut(1)), ("short by its last seal and a byte", lambda: cut(9)),
                  ("only the header", lambda: cut(len(data) - rf.HEADER.size)), ("empty", lambda: cut(len(data))),
                  ("a byte appended", lambda: grow(b"\0")), ("a copy of its last seal appended", lambda: grow(data[-8:]))]
        for name, damage in cases:
            with self.subTest(task=t, case=name):
                shutil.rmtree(self.out(), ignore_errors=True)
                shutil.copytree(saved, self.out())
                damage()
                text = self.vortan(2, self.param(MaxMemSize=rt.REFUSED_MEM), 1, expect=None)
                self.assert_refused(text, f"restart.{t}")

    def test_damage_in_the_file_of_task_0(self):
        self.damage_table(0)

    def test_damage_in_the_file_of_task_1(self):
        self.damage_table(1)

    def test_files_that_disagree(self):
        saved = self.saved_set()
        self.stopped_set(2, "again")  # the same run stopped at the same step: another pass
        f1 = self.file(1)

        def run_data_value(value, new):
            off, length = rf.where(f1, "run data")
            with open(f1, "rb") as fh:
                fh.seek(off)
                record = fh.read(length)
            at = record.find(struct.pack("<d", value))
            self.assertGreaterEqual(at, 0)
            self.assertEqual(record.find(struct.pack("<d", value), at + 1), -1, "the value is not unique in the record")
            rf.patch(f1, off + at, "<d", lambda v: new)

        cases = [
            ("a file of another pass at the same step",
             lambda: shutil.copy(os.path.join(self.out("again"), "restartfiles", "restart.1"), f1),
             "are not files of the same set"),
            ("a parameter", lambda: run_data_value(57.7, 58.7), "differ in the run data (the parameter CritOverDensity)"),
            ("the position frame", lambda: rf.patch(f1, rf.where(f1, "frame")[0] + 2 * 8, "<d", lambda v: 2 * v),
             "differ in the integer-position frame"),
            ("the particle totals", lambda: rf.patch(f1, rf.where(f1, "TotNumGas")[0], "<q", lambda v: v - 1),
             "differ in the run totals"),
            ("the active totals", lambda: rf.patch(f1, rf.where(f1, "GlobalNActive")[0] + 8, "<q", lambda v: v + 1),
             "differ in the run totals"),
            ("the top-level tree", lambda: rf.patch(f1, rf.where(f1, "task of leaf")[0], "<i", lambda v: 1 - v),
             "differ in the domain's top-level tree"),
        ]
        for name, change, message in cases:
            with self.subTest(case=name):
                shutil.rmtree(self.out(), ignore_errors=True)
                shutil.copytree(saved, self.out())
                change()
                text = self.vortan(2, self.param(MaxMemSize=rt.REFUSED_MEM), 1, expect=None)
                self.assert_refused(text, "restart.1", message, "/restartfiles/restart.0'",
                                    "The restart file on task=1 is not consistent with the one on task=0")

        # and the set as written resumes
        shutil.rmtree(self.out(), ignore_errors=True)
        shutil.copytree(saved, self.out())
        text = self.vortan(2, self.param(), 1)
        self.assertIn("Final time=1 reached. Simulation ends.", text)


if __name__ == "__main__":
    hn.unittest_main("vortan", "param")
