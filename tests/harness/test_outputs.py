"""The writers of a run's results (harness.outputs): results.ktap read by
a strict KTAP reader (ktap.py) against what report.json and junit.xml say
of the same checks, from real runs of `./grayramp check` and `./grayramp
report` on stand-ins; the reader proven strict, one fault a document; and
a writer listed in the registry written by both commands."""

import json
import os
import tempfile
import types
import unittest
from unittest import mock
import xml.etree.ElementTree as ElementTree

from builders import exercise_text, good_run, stage_runs, stick_report, sweep  # first: puts the repository on the path
import harness.outputs
from harness.check_table import TABLE
from harness.checks import EXIT_STATUS, LEVELS_RISE, MODE_FACTS, SOLID_GRAY, Check
from harness.errors import FirmwareError
from harness.exerciser import parse_exercise
from harness.outputs import ktap as ktap_writer
from harness.outputs import table as table_writer
from harness.results import Results
from harness.session import Session
from ktap import KtapError, read
from test_cli import World, invoke, raising

GOOD = """KTAP version 1
1..3
# before the first
ok 1 first
    KTAP version 1
    # Subtest: second
    1..2
    ok 1 inner one
    not ok 2 inner_two # SKIP a # in the reason
    # after the inner ones
not ok 2 second
ok 3 third # TODO
# the end
"""


def stand_in_run():
    """A sweep that falls once and returns an error status: two failures."""
    return good_run(status="0x80000007", samples=sweep(list(range(0, 160, 8)) + [64] + list(range(168, 255, 8))))


def without_frame_buffer(plan):
    """The session of a firmware whose mode has no frame buffer (BltOnly)."""
    stages = [a[0] for a in plan.stages]
    said = {"framebuffer.read": "n/a BltOnly: no frame buffer", "framebuffer.write": "n/a BltOnly: no frame buffer"}
    return Session([stand_in_run()], "tcg", "as the test says", probe={"instances": 1, "resolution": [16, 8]},
                   exercise=parse_exercise(exercise_text(stages, said)), stages=stage_runs(plan.stages))


class Reader(unittest.TestCase):
    def test_a_good_document(self):
        test = read(GOOD)
        self.assertEqual([(p.ok, p.number, p.name, p.directive) for p in test.points],
                         [(True, 1, "first", None), (False, 2, "second", None), (True, 3, "third", "TODO")])
        self.assertEqual(test.points[0].diagnostics, ["before the first"])
        inner = test.points[1].subtests
        self.assertEqual([(p.name, p.directive, p.reason) for p in inner],
                         [("inner one", None, None), ("inner_two", "SKIP", "a # in the reason")])
        self.assertEqual(test.points[1].diagnostics, ["after the inner ones"])
        self.assertEqual(test.diagnostics, ["the end"])

    def test_each_fault_is_refused(self):
        faults = {
            "no version line": ("KTAP version 1\n", "", "KTAP version 1"),
            "another version": ("KTAP version 1\n1..3", "KTAP version 2\n1..3", "KTAP version 1"),
            "no plan": ("1..3\n# before", "# before", "no plan"),
            "more points than planned": ("1..3", "1..2", "a test point after the plan's 2"),
            "fewer points than planned": ("1..3", "1..4", "the plan says 4 tests, 3 found"),
            "a number skipped": ("ok 3 third", "ok 4 third", "test 4 where test 3 comes next"),
            "numbers not from 1": ("ok 1 first", "ok 0 first", "is no test point"),
            "a # in a description": ("ok 1 first", "ok 1 fi#rst", "is no test point"),
            "a directive in lower case": ("# TODO", "# todo", "is no directive"),
            "a directive run on": ("# TODO", "#TODO", "is no test point"),
            "a directive of no such word": ("# TODO", "# SKIPPED", "is no directive"),
            "a line that is none of them": ("# the end", "the end", "is no test point"),
            "a blank line": ("ok 1 first\n", "ok 1 first\n\n", "is no test point"),
            "a diagnostic with no space": ("# the end", "#the end", "is no test point"),
            "a nested test indented wrong": ("    ok 1 inner one", "   ok 1 inner one", "not indented 4 spaces"),
            "a nested test with no point of its own": ("not ok 2 second\n", "", "test 3 where test 2 comes next"),
            "a nested test's count": ("    1..2", "    1..3", "the plan says 3 tests, 2 found"),
            "no newline at the end": ("# the end\n", "# the end", "each ending in a newline"),
            "a carriage return": ("ok 1 first\n", "ok 1 first\r\n", "carriage return"),
        }
        for fault, (good, bad, said) in faults.items():
            with self.subTest(fault):
                self.assertIn(good, GOOD)
                with self.assertRaises(KtapError) as raised:
                    read(GOOD.replace(good, bad, 1))
                self.assertIn(said, str(raised.exception))


class Ktap(unittest.TestCase):
    """results.ktap of real runs, point by point against the checks of
    report.json and junit.xml's skipped messages."""

    def setUp(self):
        scratch = tempfile.TemporaryDirectory(prefix="grayramp-test-outputs-")
        self.addCleanup(scratch.cleanup)
        self.tmp = scratch.name
        self.listed = os.path.join(self.tmp, "ours.toml")
        with open(self.listed, "w") as f:
            f.write('[[fault]]\nbuild = "any"\ncheck = "grayramp.levels_rise"\nfound = 2026-12-24\n'
                    'why = "our own # fault"\n')

    def check(self, label, argv, world):
        out = os.path.join(self.tmp, label)
        invoke(["check", "--out", out, "--image", os.path.join(self.tmp, "GrayRamp.efi")] + argv, world)
        return out

    def report(self, found):
        reports = os.path.join(self.tmp, "stick")
        os.makedirs(reports)
        with open(os.path.join(reports, "0001.json"), "w") as f:
            json.dump(found, f)
        invoke(["report", "--out", os.path.join(self.tmp, "results"), reports], World())
        return os.path.join(self.tmp, "results", "0001")

    def test_each_check_is_its_test_point(self):
        runs = {
            "a pass and a failure": self.check("failing", [], World(runs=[stand_in_run()])),
            "a known fault and one not applicable": self.check("known", ["--expect", self.listed],
                                                               World(session=without_frame_buffer)),
            "not judged by the boot asked for": self.check("partial", ["--boot", "loader"], World(runs=[good_run()])),
            "no verdict": self.check("error", [], World(effects={"session": raising(FirmwareError(
                "the Shell never came\nits last lines: # none", "hang"))})),
            "the stick": self.report(stick_report()),
        }
        seen = set()
        for label, out in runs.items():
            with self.subTest(label):
                with open(os.path.join(out, "report.json")) as f:
                    report = json.load(f)
                skipped = {case.get("name"): case.find("skipped").get("message")
                           for case in ElementTree.parse(os.path.join(out, "junit.xml")).getroot().iter("testcase")
                           if case.find("skipped") is not None}
                with open(os.path.join(out, "results.ktap")) as f:
                    test = read(f.read())
                checks = report["checks"]
                self.assertEqual([p.number for p in test.points], list(range(1, len(test.points) + 1)))
                self.assertEqual([p.name for p in test.points[:len(checks)]], [c["id"] for c in checks])
                for point, check in zip(test.points, checks):
                    seen.add(check["status"])
                    self.assertEqual((point.ok, point.directive), {
                        "pass": (True, None), "fail": (False, None)}.get(check["status"], (True, "SKIP")), check)
                    if check["status"] == "known":
                        self.assertEqual(point.reason, skipped[check["id"]])
                        self.assertIn("our own # fault", point.reason)
                    elif point.directive:
                        status, _, why = point.reason.partition(": ")
                        self.assertEqual(status, check["status"])
                        self.assertIn(why, " ".join(check["detail"].split()))
                    else:
                        # A failure ends with the UEFI rule's section, as the terminal's line does.
                        self.assertEqual(point.diagnostics, ["%s: %s%s" % (check["name"], check["detail"], (
                            " (%s)" % Terminal.SECTION[check["id"]] if check["status"] == "fail" else ""))])
                if report.get("error"):
                    seen.add("error")
                    self.assertEqual([(p.ok, p.name) for p in test.points[len(checks):]], [(False, "run")])
                    self.assertEqual(test.points[-1].diagnostics, report["error"].split("\n"))
                else:
                    self.assertEqual(len(test.points), len(checks))
                self.assertIn("suite: " + skipped_suite(out), test.diagnostics)
        self.assertEqual(seen, {"pass", "fail", "known", "not judged", "n/a", "error"})

    def test_a_detail_on_several_lines_or_with_a_hash_is_one_line(self):
        results = Results(suite="s", checks=[
            Check(EXIT_STATUS, False, "two\nlines # and  a hash"),
            Check(SOLID_GRAY, None, "not judged: a # in\nit"),
            Check(MODE_FACTS, None, "not applicable: #\nBltOnly", applies=False)])
        test = read(ktap_writer.render(results))
        self.assertEqual([(p.name, p.ok, p.reason, p.diagnostics) for p in test.points], [
            ("grayramp.exit_status", False, None, ["exit status: two lines # and a hash (%s)" %
                                                   Terminal.SECTION["grayramp.exit_status"]]),
            ("grayramp.solid_gray", True, "not judged: a # in it", []),
            ("gop.mode_facts", True, "n/a: # BltOnly", [])])


class Terminal(unittest.TestCase):
    SECTION = {c.id: c.section for c in TABLE.checks}

    def test_a_fail_names_each_failed_check_with_its_section_before_the_known_faults(self):
        with tempfile.TemporaryDirectory(prefix="grayramp-test-terminal-") as tmp:
            listed = os.path.join(tmp, "ours.toml")
            with open(listed, "w") as f:
                f.write('[[fault]]\nbuild = "any"\ncheck = "grayramp.levels_rise"\nfound = 2026-12-24\n'
                        'why = "our own fault"\n')
            status, stdout, stderr = invoke(["check", "--out", os.path.join(tmp, "out"), "--image", os.path.join(
                tmp, "GrayRamp.efi"), "--expect", listed], World(runs=[stand_in_run()]))
            with open(os.path.join(tmp, "out", "report.json")) as f:
                detail = {c["id"]: c["detail"] for c in json.load(f)["checks"]}
        self.assertEqual(status, 1, stdout + stderr)
        lines = stdout.splitlines()
        verdict = next(i for i, line in enumerate(lines) if line.startswith("verdict: FAIL"))
        self.assertEqual(lines[verdict + 1:verdict + 3], [
            "  failed: grayramp.exit_status: %s (%s)" % (detail["grayramp.exit_status"],
                                                         self.SECTION["grayramp.exit_status"]),
            "  known fault: %s: our own fault (%s, entry 1)" % (LEVELS_RISE, listed)])
        self.assertEqual(self.SECTION["grayramp.exit_status"], "UEFI 2.10 7.4.2")
        # Its table line carries the id; a known one's does not need to.
        [row] = [line for line in lines[:verdict] if line.startswith("    FAIL ")]
        self.assertIn("  grayramp.exit_status: " + detail["grayramp.exit_status"], row)

    def test_a_long_detail_is_cut_on_the_terminal_and_whole_in_the_report(self):
        long = "case %d [EFI_SUCCESS] 3x3 at (1,1): not copied; " * 12
        results = Results(suite="s", verdict="fail", verdict_line="verdict: FAIL", checks=[
            Check(EXIT_STATUS, False, long % tuple(range(12))), Check(SOLID_GRAY, True, "short")])
        text = table_writer.render(results).splitlines()
        [row] = [line for line in text if line.startswith("    FAIL ")]
        [failed] = [line for line in text if line.startswith("  failed: ")]
        self.assertEqual((len(row), row[-3:]), (table_writer.LINE_CAP, "..."))
        self.assertTrue(row.startswith("    FAIL   exit status"), row)
        self.assertEqual(failed, "  failed: grayramp.exit_status: %s... (%s)" % (
            (long % tuple(range(12)))[:table_writer.FAILED_DETAIL_CAP - 3], self.SECTION["grayramp.exit_status"]))
        self.assertIn("    PASS   every sample one solid gray  short", text)
        whole = json.loads(harness.outputs.report_json.render(results))
        self.assertEqual(whole["checks"][0]["detail"], long % tuple(range(12)))


def skipped_suite(out):
    return ElementTree.parse(os.path.join(out, "junit.xml")).getroot().get("name")


class Registry(unittest.TestCase):
    def test_a_writer_listed_is_written_by_check_and_report(self):
        stand_in = types.SimpleNamespace(FILE="stand-in.txt", render=lambda results: "suite %s\n" % results.suite)
        with tempfile.TemporaryDirectory(prefix="grayramp-test-outputs-") as tmp, \
                mock.patch.object(harness.outputs, "WRITERS", harness.outputs.WRITERS + (stand_in,)):
            check = os.path.join(tmp, "check")
            invoke(["check", "--out", check, "--image", os.path.join(tmp, "GrayRamp.efi")], World(runs=[good_run()]))
            reports = os.path.join(tmp, "stick")
            os.makedirs(reports)
            with open(os.path.join(reports, "0001.json"), "w") as f:
                json.dump(stick_report(), f)
            invoke(["report", "--out", os.path.join(tmp, "results"), reports], World())
            for out in (check, os.path.join(tmp, "results", "0001")):
                with self.subTest(out):
                    with open(os.path.join(out, "stand-in.txt")) as f:
                        self.assertEqual(f.read(), "suite %s\n" % skipped_suite(out))


if __name__ == "__main__":
    unittest.main()
