"""The stick's reports, read and judged (harness.stick.disk and
harness.stick.judge, ./grayramp report): synthetic reports in the
runner's format, on a disk image made by tools/make-disk-image and in a
directory as a mounted stick shows it."""

import contextlib
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, REPO)
sys.path.insert(0, HERE)

from builders import (PAUSE_TICKS, STICK_MODE, STICK_PROBE as PROBE, TEXT, gray_readback as gray,  # noqa: E402
                      readback as screen, stick_report as report)
from harness.checks import (BLT_VIDEO_TO_VIDEO, CONSOLE_TEXT, COST_PER_FILL, DEBUG_LOG, DEVICE_VIEW,  # noqa: E402
                            EXIT_STATUS, FRAME_BUFFER, GOP_FOUND, LAST_SCREEN, MODE_KEPT, NO_WHITE, PAUSES_TAKEN,
                            SOLID_GRAY, SWEEP_SEEN, verdict)
from harness.cli import main  # noqa: E402
from harness.cli.report import SET_MARK  # noqa: E402
from harness.grayramp import FAILURE_LINE, STEPS  # noqa: E402

W, H = STICK_MODE
from harness.stick.disk import StickError, read_reports  # noqa: E402
from harness.stick.judge import (FORMAT, BadReport, firmware_identity, judge_evidence, judge_known,  # noqa: E402
                                 parse_report, runner_checks)
from harness import expectations, outputs  # noqa: E402
from harness.checks import BLT_VIDEO_FILL  # noqa: E402

def failed(checks):
    return {c.name for c in checks if c.passed is False}


def each_fill(change):
    def apply(found):
        for fill in found["grayramp"]["fills"]:
            change(fill)
    return apply


def in_grayramp(**values):
    return lambda found: found["grayramp"].update(values)


def exercise_line(key, value):
    def apply(found):
        stage = next(s for s in found["exercise"] if ("\n%s=" % key) in s["output"])
        lines = [("%s=%s" % (key, value)) if line.startswith(key + "=") else line
                 for line in stage["output"].split("\r\n")]
        stage["output"] = "\r\n".join(lines)
    return apply


def no_graphics_output(found):
    found["probe"]["output"] = "grayramp-probe=1\r\ninstances=0\r\nend\r\n"
    found["grayramp"].update(console=FAILURE_LINE + "\r\n", ticks=2000, observer_ticks=0, fills=[], before=None,
                             after=None, mode_before=None, mode_after=None)
    found["exercise"] = []


class Judged(unittest.TestCase):
    """A report's evidence judged by make check's rules (judge_evidence),
    as the runner's checks must be."""

    def test_right_firmware_fails_nothing_and_is_never_passed_on_the_stick(self):
        checks = judge_evidence(report())
        self.assertEqual(failed(checks), set())
        unjudged = {c.name: c.detail for c in checks if c.passed is None}
        self.assertEqual(set(unjudged), {DEVICE_VIEW, DEBUG_LOG})
        self.assertTrue(all(d.startswith("not judged on the stick") for d in unjudged.values()), unjudged)
        self.assertEqual(verdict(checks), "not judged")
        frame_buffer = next(c for c in checks if c.name == FRAME_BUFFER)
        self.assertIn("after 255 of GrayRamp's fills", frame_buffer.detail)

    def test_the_firmware_build_is_known_by_the_runners_fingerprint(self):
        def firmware(**fields):
            return {"x": lambda r: r["firmware"].update(fields)}
        cases = {
            "recorded": (firmware(volumes=1, files=93, fingerprint="fv-93-0badcafe"), "fv-93-0badcafe"),
            "an older runner's report, without one": ({}, None),
            "no firmware volume": (firmware(volumes=0, files=0, fingerprint=None), None),
            "no firmware object": ({"firmware": None}, None),
        }
        for case, (changes, expected) in cases.items():
            with self.subTest(case):
                self.assertEqual(firmware_identity(report(**changes)), expected)

    def test_each_fault_fails_its_checks(self):
        def partial(fill):
            fill["screen"] = screen("tear", tuple(int(fill["color"][1:3], 16) for _ in range(3)), below="#000000",
                                    tear_row=H // 2)

        def brighter(fill):
            level = min(255, int(fill["color"][1:3], 16) + 1)
            fill["screen"] = gray(level)

        def unchanged(fill):
            fill["screen"] = TEXT

        cases = {
            "half of each fill": ({"x": each_fill(partial), "y": in_grayramp(after=screen(
                "tear", (254, 254, 254), below="#000000", tear_row=H // 2))}, {SOLID_GRAY, LAST_SCREEN}),
            "one level too bright": ({"x": each_fill(brighter), "y": in_grayramp(after=gray(255))},
                                     {NO_WHITE, LAST_SCREEN}),
            "nothing drawn": ({"x": each_fill(unchanged), "y": in_grayramp(after=TEXT)}, {SWEEP_SEEN, LAST_SCREEN}),
            "frame buffer unlike the readback": (
                {"x": lambda r: r["grayramp"]["fills"][7].update(
                    frame_buffer="differs at (3,4): Blt #070707, frame buffer #000000")}, {FRAME_BUFFER}),
            "an error returned": ({"x": in_grayramp(status="0x8000000000000007")}, {EXIT_STATUS}),
            "text printed": ({"x": in_grayramp(console="hello\r\n")}, {CONSOLE_TEXT}),
            "mode changed": ({"x": in_grayramp(after=gray(254, width=640, height=480))}, {MODE_KEPT, LAST_SCREEN}),
            "no pauses": ({"x": in_grayramp(ticks=STEPS * 1000 + 40000)}, {PAUSES_TAKEN}),
            "an exerciser finding": ({"x": exercise_line("blt.video_to_video", "fail case 8: first difference")},
                                     {BLT_VIDEO_TO_VIDEO}),
            "no Graphics Output": ({"x": no_graphics_output}, {GOP_FOUND}),
        }
        for case, (changes, expected) in cases.items():
            with self.subTest(case):
                checks = judge_evidence(report(**changes))
                self.assertEqual(failed(checks), expected, [(c.name, c.detail) for c in checks if not c.passed])
                self.assertEqual(verdict(checks), "fail")

    def test_a_budget_per_fill_is_a_check(self):
        slow = report(x=lambda r: r["grayramp"].update(ticks=STEPS * (21000 + PAUSE_TICKS) + 40000))
        self.assertEqual(failed(judge_evidence(slow, fill_ms=10)), {COST_PER_FILL})
        self.assertEqual(failed(judge_evidence(report(), fill_ms=10)), set())
        self.assertNotIn(COST_PER_FILL, {c.name for c in judge_evidence(slow)})

    def test_missing_evidence_is_not_judged(self):
        cases = {
            "probe cut short": (lambda r: r["probe"].update(output=PROBE.replace("end\r\n", "")), GOP_FOUND),
            "a stage without its end line": (lambda r: r["exercise"][2].update(
                output=r["exercise"][2]["output"].replace("end=blt", "")), BLT_VIDEO_TO_VIDEO),
            "a readback that failed": (lambda r: r["grayramp"]["fills"][5].update(
                screen=None, readback="0x8000000000000007"), SOLID_GRAY),
            "the screen after unread": (lambda r: r["grayramp"].update(after=None), LAST_SCREEN),
            "GrayRamp not started": (lambda r: r.update(grayramp=None, grayramp_error="GrayRamp.efi did not load: "
                                                        "LoadImage EFI_SECURITY_VIOLATION"), EXIT_STATUS),
        }
        for case, (change, check) in cases.items():
            with self.subTest(case):
                checks = {c.name: c for c in judge_evidence(report(x=change))}
                self.assertIsNone(checks[check].passed, checks[check].detail)

    def test_what_is_no_report(self):
        cases = {
            "cut short": (b"{\"grayramp-stick\": %d, \"gra" % FORMAT, "not JSON"),
            "no object": (b"[]", "not a report of this runner"),
            "without its checks": (b'{"grayramp-stick": %d}' % FORMAT, "not a report of this runner"),
            "a newer runner's": (b'{"grayramp-stick": %d, "checks": []}' % (FORMAT + 1), "not a report of this runner"),
            "not text": (b"\xff\xfe", "not JSON"),
            # Before the runner judged: its evidence alone, no "checks".
            "an older runner's": (json.dumps(older_report()).encode(), "a report of an older runner (format 1, this "
                                  "harness reads %d): make a new stick (make image)" % FORMAT),
        }
        for case, (data, said) in cases.items():
            with self.subTest(case):
                with self.assertRaises(BadReport) as raised:
                    parse_report(data)
                self.assertIn(said, str(raised.exception))
        self.assertEqual(parse_report(json.dumps(report()).encode())["report"], "0001")


def older_report():
    """A report of the runner before it judged (format 1): its evidence
    alone."""
    found = report()
    del found["checks"]
    found["grayramp-stick"] = 1
    return found


def runner_judged(found, **statuses):
    """found with its "checks" told apart from the evidence's (each detail
    "the runner's: "), save the statuses given ({id with "_" for ".":
    (status, cases)})."""
    for entry in found["checks"]:
        entry["detail"] = "the runner's: " + entry["detail"]
    for key, (status, cases) in statuses.items():
        entry = next(c for c in found["checks"] if c["id"] == key.replace("_", ".", 1))
        entry.update(status=status, cases=list(cases))
    return found


class RunnerJudged(unittest.TestCase):
    """A report that holds the runner's checks is taken as the runner judged
    it on the board, never judged again from its evidence."""

    def test_the_runners_statuses_stand(self):
        cases = {
            "a failure the evidence does not show": (report(), {"grayramp_solid_gray": ("fail", ())},
                                                     {SOLID_GRAY}),
            "a pass where the evidence would fail": (report(x=in_grayramp(console="hello\r\n")),
                                                     {"grayramp_console_text": ("pass", ())}, set()),
            "the emulator's own checks never passed": (report(), {"gop_device_view": ("pass", ()),
                                                                  "gop_debug_log": ("pass", ())}, set()),
            "not judged on the board": (report(), {"grayramp_last_screen": ("not judged", ())}, set()),
        }
        for case, (found, statuses, expected) in cases.items():
            with self.subTest(case):
                checks = runner_checks(runner_judged(found, **statuses))
                self.assertEqual(failed(checks), expected, [(c.name, c.detail) for c in checks])
                by_name = {c.name: c for c in checks}
                self.assertTrue(by_name[EXIT_STATUS].detail.startswith("the runner's: "))
                self.assertIsNone(by_name[DEVICE_VIEW].passed)
                self.assertTrue(by_name[DEBUG_LOG].detail.startswith("not judged on the stick"))
        unjudged = runner_checks(runner_judged(report(), grayramp_last_screen=("not judged", ())))
        self.assertEqual(verdict(unjudged), "not judged")

    def test_cost_per_fill_is_a_check_only_with_the_hosts_budget(self):
        slow = runner_judged(report(x=lambda r: r["grayramp"].update(ticks=STEPS * (21000 + PAUSE_TICKS) + 40000)))
        self.assertNotIn(COST_PER_FILL, {c.name for c in runner_checks(slow)})
        self.assertEqual(failed(runner_checks(slow, fill_ms=10)), {COST_PER_FILL})
        self.assertEqual(failed(runner_checks(runner_judged(report()), fill_ms=10)), set())

    def test_the_runners_cases_meet_the_known_faults(self):
        entries = expectations.parse('[[fault]]\nidentity = ["fv-90-0badcafe"]\ncheck = "gop.blt_video_fill"\n'
                                     'case = "case 3 [inside: row 0]"\nfound = 2026-12-25\nwhy = "one row off"\n',
                                     "board.toml")
        for cases, status in (((["case 3 [inside: row 0]"]), "known"),
                              ((["case 3 [inside: row 0]", "case 4 [inside: row 1]"]), "fail")):
            with self.subTest(cases):
                found = runner_judged(report(), gop_blt_video_fill=("fail", cases))
                found["firmware"]["fingerprint"] = "fv-90-0badcafe"
                check = next(c for c in judge_known(found, entries) if c.name == BLT_VIDEO_FILL)
                self.assertEqual(check.status, status, check)


class Read(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="grayramp-stick-read-")
        self.addCleanup(shutil.rmtree, self.dir)

    def file(self, name, data):
        path = os.path.join(self.dir, "files", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def stick(self, reports, name="stick.img"):
        """A stick made as make image makes it, with these reports
        ({name: bytes}) in \\GrayRamp\\reports\\."""
        entries = ["EFI/BOOT/BOOTX64.EFI=" + self.file("runner.efi", b"MZ runner")]
        entries += ["GrayRamp/reports/%s=%s" % (n, self.file(n, data)) for n, data in reports.items()]
        out = os.path.join(self.dir, name)
        subprocess.run([os.path.join(REPO, "tools", "make-disk-image"), out, *entries], check=True,
                       capture_output=True, stdin=subprocess.DEVNULL, timeout=60)
        return out

    def test_every_report_by_number_from_an_image_read_only(self):
        stick = self.stick({"0010.json": b"ten", "0002.json": b"two", "notes.txt": b"x", "0003.json.bak": b"y"})
        os.chmod(stick, 0o444)
        with open(stick, "rb") as f:
            before = f.read()
        self.assertEqual(read_reports(stick), [("0002.json", b"two"), ("0010.json", b"ten")])
        with open(stick, "rb") as f:
            self.assertTrue(f.read() == before, "reading changed the stick")

    def test_a_mounted_stick(self):
        reports = os.path.join(self.dir, "mnt", "grayramp", "REPORTS")  # FAT names in any case
        os.makedirs(reports)
        for name, data in (("0001.json", b"one"), ("0002.JSON", b"two"), ("other.json", b"x")):
            with open(os.path.join(reports, name), "wb") as f:
                f.write(data)
        both = [("0001.json", b"one"), ("0002.json", b"two")]
        for given, found in ((os.path.join(self.dir, "mnt"), both),
                             (reports, both),  # \GrayRamp\reports itself, mounted
                             (os.path.join(reports, "0002.JSON"), both[1:])):  # one report
            with self.subTest(given):
                self.assertEqual(read_reports(given), found)

    def test_what_cannot_be_read_says_why(self):
        whole = self.stick({"0001.json": b"{}"})
        with open(whole, "rb") as f:
            data = f.read()
        cases = {
            "no such path": (os.path.join(self.dir, "none.img"), "no stick at"),
            "no disk": (self.file("notes.txt", b"hello" * 200), "is no stick"),
            "cut short": (self.file("short.img", data[:2 << 20]), "ends before its EFI System Partition does"),
            "never booted": (self.stick({}, "new.img"), "no reports on"),
            "a directory without reports": (self.dir, "no reports on"),
        }
        for case, (path, said) in cases.items():
            with self.subTest(case):
                with self.assertRaises(StickError) as raised:
                    read_reports(path)
                self.assertIn(said, str(raised.exception))


class Command(Read):
    def report_command(self, *argv):
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = main(["report", "--out", os.path.join(self.dir, "results"), *argv])
        return status, out.getvalue(), err.getvalue()

    def test_each_report_leaves_its_report_json_and_junit_xml(self):
        wrong = runner_judged(report(x=exercise_line("blt.video_to_video", "fail case 8: first difference")))
        wrong["firmware"]["fingerprint"] = "fv-90-0badcafe"
        stick = self.stick({"0001.json": json.dumps(report()).encode(), "0002.json": json.dumps(wrong).encode()})
        status, out, _ = self.report_command(stick)
        self.assertEqual(status, 1, out)
        results = os.path.join(self.dir, "results")
        for number, said in (("0001", "pass"), ("0002", "fail")):
            with self.subTest(number):
                # Each file the writers wrote beside report.json, named.
                beside = [f for f in outputs.FILES if f != "report.json"]
                self.assertIn("report:      %s (and %s)" % (os.path.join(results, number, "report.json"),
                                                            ", ".join(beside)), out)
                self.assertEqual(sorted(os.listdir(os.path.join(results, number))),
                                 sorted(outputs.FILES + (SET_MARK,)))
                with open(os.path.join(results, number, "report.json")) as f:
                    written = json.load(f)
                self.assertEqual((written["verdict"], written["report"]), (said, number + ".json"))
                self.assertTrue(written["judged_by"].startswith("the runner"), written["judged_by"])
                with open(os.path.join(results, number, "junit.xml")) as f:
                    junit = f.read()
                self.assertIn('name="%s"' % written["suite"], junit)
                self.assertIn("stick-" + number, written["suite"])
                self.assertIn('failures="%d"' % (said == "fail"), junit)
                self.assertIn('name="gop.device_view"><skipped', junit)
        self.assertIn("fv-90-0badcafe", written["suite"])

    def test_two_sticks_in_turn_give_two_sets_that_never_mix(self):
        results = os.path.join(self.dir, "results")
        boots = {}
        for stick, fingerprint in (("one", "fv-1-11111111"), ("two", "fv-2-22222222")):
            boots[stick] = runner_judged(report())
            boots[stick]["firmware"]["fingerprint"] = fingerprint
        first = self.stick({"%04d.json" % n: json.dumps(boots["one"]).encode() for n in (1, 2, 3)}, "one.img")
        self.assertEqual(self.report_command(first)[0], 0)
        # The user's own files, beside the sets and in one of them, and a folder of theirs.
        for path in ("notes.txt", os.path.join("0003", "notes.txt"), os.path.join("0004", "notes.txt")):
            os.makedirs(os.path.dirname(os.path.join(results, path)), exist_ok=True)
            with open(os.path.join(results, path), "w") as f:
                f.write("mine")
        second = self.stick({"0001.json": json.dumps(boots["two"]).encode()}, "two.img")
        self.assertEqual(self.report_command(second)[0], 0)
        self.assertEqual(sorted(os.listdir(results)), ["0001", "0003", "0004", "notes.txt"])
        self.assertEqual(os.listdir(os.path.join(results, "0003")), ["notes.txt"])
        self.assertEqual(os.listdir(os.path.join(results, "0004")), ["notes.txt"])
        with open(os.path.join(results, "0001", "report.json")) as f:
            written = json.load(f)
        self.assertEqual((written["stick"], written["firmware"]["fingerprint"]), (second, "fv-2-22222222"))

    def test_a_table_a_boot_and_the_latest_for_the_exit_status(self):
        wrong = json.dumps(report(x=exercise_line("blt.video_to_video", "fail case 8: first difference"))).encode()
        right = json.dumps(report()).encode()
        cases = {
            "the latest fails": ({"0001.json": right, "0002.json": wrong}, 1),
            "the latest fails nothing": ({"0001.json": wrong, "0002.json": right}, 0),
            "the latest is no report": ({"0001.json": wrong, "0002.json": b"{\"grayr"}, 2),
        }
        for case, (reports, expected) in cases.items():
            with self.subTest(case):
                status, out, err = self.report_command(self.stick(reports))
                self.assertEqual((status, err), (expected, ""), out)
                self.assertEqual(out.count("GrayRamp on the stick, report "), 2, out)
                self.assertIn("----   %s" % DEVICE_VIEW, out)
                self.assertIn("verdict: FAIL on the stick (something unexpected failed: ", out)
                self.assertIn("the runner said on the board: no fault seen", out)
                self.assertIn("stick.img; the exit status is the latest's (0002.json)", out)
                self.assertIn("\n2 reports on ", out)
        status, out, _ = self.report_command(self.stick({"0001.json": right}))
        # Never a PASS: what only the emulator sees is left to make check, and said.
        self.assertEqual(status, 0, out)
        self.assertNotIn("PASS on", out)
        self.assertIn("verdict: NO FAULT SEEN on the stick (nothing unexpected among the checks it can judge: ", out)
        self.assertIn("; %s and %s left to make check (the emulator's view)" % (DEVICE_VIEW, DEBUG_LOG), out)

    def test_an_older_runners_report_says_to_make_a_new_stick(self):
        status, out, err = self.report_command(self.stick({"0001.json": json.dumps(older_report()).encode()}))
        self.assertEqual((status, err), (2, ""), out)
        self.assertIn("\n  ERROR a report of an older runner (format 1, this harness reads %d): make a new stick "
                      "(make image) and boot the board from it again\nverdict: ERROR, no verdict (exit 2)\n" % FORMAT,
                      out)

    def test_each_drivers_statuses_by_name(self):
        drivers = [{"file": "Good.efi", "machine": "0x8664", "load": "0x0", "start": "0x0"},
                   {"file": "Bad.efi", "machine": "0x8664", "load": "0x800000000000001A", "start": None}]
        _, out, _ = self.report_command(self.stick({"0001.json": json.dumps(report(drivers=drivers)).encode()}))
        self.assertIn("driver:      Good.efi: load EFI_SUCCESS (0x0), start EFI_SUCCESS (0x0)\n", out)
        self.assertIn("driver:      Bad.efi: load EFI_SECURITY_VIOLATION (0x800000000000001A), start not called\n",
                      out)

    def test_a_driver_the_runner_skipped_leaves_the_board_not_judged(self):
        skipped = [{"file": "PartialFill.efi", "machine": "0x8664", "skipped": "built for PE machine 0x8664"}]
        cases = {
            "nothing else failed": (report(drivers=skipped), 2, "verdict: NOT JUDGED (exit 2): the stick's drivers "
                                    "PartialFill.efi (built for PE machine 0x8664) were not loaded"),
            "a check failed too": (report(drivers=skipped, x=exercise_line("blt.fill", "fail case 1: VideoFill")), 1,
                                   "verdict: FAIL on the stick"),
        }
        for case, (found, expected, said) in cases.items():
            with self.subTest(case):
                status, out, _ = self.report_command(self.stick({"0001.json": json.dumps(found).encode()},
                                                                case.replace(" ", "-") + ".img"))
                self.assertEqual(status, expected, out)
                self.assertIn(said, out)
                self.assertIn("the runner did not load PartialFill.efi (built for PE machine 0x8664), so the board "
                              "was judged without it", out)

    def test_known_faults_by_the_runners_record_of_the_firmware(self):
        # The key's line, then its failing case's own.
        downwards = ("fail case 8: VideoToVideo from (131,9) to (11,121) 64x48: EFI_SUCCESS [inside: row 0, columns 0 "
                     "to 63]\r\nblt.video_to_video.8=fail EFI_SUCCESS [inside: row 0, columns 0 to 63]")
        listed = os.path.join(self.dir, "board.toml")
        with open(listed, "w") as f:
            f.write('[[fault]]\nidentity = ["fv-90-0badcafe"]\ncheck = "gop.blt_video_to_video"\n'
                    'case = "case 8 [inside: row 0, columns 0 to 63]"\nfound = 2026-12-25\nwhy = "one row off"\n')

        def stick_of(fingerprint, *lines):
            found = report(**{k: v for k, v in lines})
            found["firmware"]["fingerprint"] = fingerprint
            return self.stick({"0001.json": json.dumps(found).encode()}, fingerprint + ".img")
        known = [("x", exercise_line("blt.video_to_video", downwards))]
        cases = {
            "listed for this build": (stick_of("fv-90-0badcafe", *known), 0, "KNOWN FAULTS ONLY on the stick"),
            "another build": (stick_of("fv-91-12345678", *known), 1, "FAIL on the stick"),
        }
        for case, (stick, expected, words) in cases.items():
            with self.subTest(case):
                status, out, err = self.report_command(stick, "--expect", listed)
                self.assertEqual((status, err), (expected, ""), out)
                self.assertIn("verdict: " + words, out)
        status, out, _ = self.report_command(cases["listed for this build"][0], "--expect", listed)
        self.assertIn("known fault: %s, case 8 [inside: row 0, columns 0 to 63]: one row off" % BLT_VIDEO_TO_VIDEO, out)
        status, out, _ = self.report_command(cases["listed for this build"][0], "--strict")
        self.assertEqual(status, 1, out)

    def test_a_device_entry_holds_only_on_a_board_known_to_have_that_device(self):
        # Debian's virtio-gpu fault, listed for virtio-gpu-pci alone; a
        # driver answering SetMode(MaxMode) the same way on another board.
        listed = os.path.join(self.dir, "virtio.toml")
        with open(listed, "w") as f:
            f.write('[[fault]]\nidentity = ["fv-90-0badcafe"]\ndevice = ["virtio-gpu-pci"]\n'
                    'check = "gop.bad_parameters"\ncase = "invalid.set_mode: SetMode(MaxMode): EFI_INVALID_PARAMETER, '
                    'where EFI_UNSUPPORTED is due"\nfound = 2026-12-24\nwhy = "virtio-gpu\'s answer"\n')
        refused = exercise_line("invalid.set_mode", "fail SetMode(MaxMode 3): EFI_INVALID_PARAMETER, where "
                                                    "EFI_UNSUPPORTED is due")

        def board(display):
            found = report(x=refused)
            found["firmware"]["fingerprint"] = "fv-90-0badcafe"
            if display:
                found["probe"]["output"] = found["probe"]["output"].replace("end\r\n", "display=%s\r\nend\r\n" % display)
            return self.stick({"0001.json": json.dumps(found).encode()}, "%s.img" % len(display or ""))
        cases = {
            "a VGA board": ("pci 1234:1111:030000", 1, "names the display device virtio-gpu-pci; this run's is VGA"),
            "a board whose display nothing names": ("pci 8086:0166:030000", 1, "this run's is not known "
                                                                               "(pci 8086:0166:030000)"),
            "a board the probe could not tell": (None, 1, "this run's is not known (nothing identifies it)"),
            "a virtio-gpu board": ("pci 1af4:1050:038000", 0, "known fault: bad parameters refused"),
        }
        for name, (display, status, words) in cases.items():
            with self.subTest(name):
                said, out, _ = self.report_command(board(display), "--expect", listed)
                self.assertEqual(said, status, out)
                # A failure's whole detail is report.json's; the terminal's lines are cut short.
                with open(re.search(r"report: +(\S+report\.json)", out).group(1)) as f:
                    details = "; ".join(c["detail"] for c in json.load(f)["checks"])
                self.assertIn(words, out if status == 0 else details)

    def test_a_record_of_a_sticks_reports_accepts_them(self):
        found = report(x=exercise_line("blt.video_to_video", "fail case 8: VideoToVideo [inside: row 0, column 3]\r\n"
                                                             "blt.video_to_video.8=fail EFI_SUCCESS [inside: row 0, column 3]"))
        found["firmware"]["fingerprint"] = "fv-90-0badcafe"
        stick = self.stick({"0001.json": json.dumps(found).encode()})
        recorded = os.path.join(self.dir, "recorded.toml")
        status, out, _ = self.report_command(stick, "--record", recorded)
        self.assertEqual(status, 1, out)
        self.assertIn("recorded: 1 new failing case as known faults in " + recorded, out)
        status, out, _ = self.report_command(stick, "--expect", recorded)
        self.assertEqual(status, 0, out)
        found["firmware"]["fingerprint"] = "fv-90-00000000"
        other = self.stick({"0001.json": json.dumps(found).encode()}, "other.img")
        self.assertEqual(self.report_command(other, "--expect", recorded)[0], 1)

    def test_the_reports_directory_or_one_report_given_directly(self):
        reports = os.path.join(self.dir, "mnt", "GrayRamp", "reports")
        os.makedirs(reports)
        with open(os.path.join(reports, "0001.JSON"), "wb") as f:
            f.write(json.dumps(report()).encode())
        for given in (reports, os.path.join(reports, "0001.JSON")):
            with self.subTest(given):
                status, out, err = self.report_command(given)
                self.assertEqual((status, err), (0, ""), out)
                self.assertIn("1 report on %s; the exit status is the latest's (0001.json)" % given, out)

    def test_usage_errors(self):
        empty = os.path.join(self.dir, "full", "GrayRamp", "reports")  # the runner could write no report
        os.makedirs(empty)
        for argv, said in ((["--fill-ms", "0"], "--fill-ms (FILL_MS=) is a budget"),
                           ([os.path.join(self.dir, "none")], "no stick at"),
                           ([os.path.dirname(os.path.dirname(empty))],
                            "is empty): boot a board from the stick first; if one was booted, its runner could "
                            "not write a report (a full or write-protected stick?)"),
                           ([empty], "is empty): boot a board from the stick first; if one was booted"),
                           (["a", "b"], "unrecognized arguments")):
            with self.subTest(argv):
                status, out, err = self.report_command(*argv)
                self.assertEqual(status, 2)
                self.assertIn(said, err)
                self.assertEqual(len(err.strip().splitlines()), 1, err)


if __name__ == "__main__":
    unittest.main()
