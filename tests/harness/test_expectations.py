"""Lists of known faults: what a list must say, which runs an entry holds
for, and what applying one makes of each check: a failure whose every case
is listed is known, anything else fails, and so does a listed case that did
not happen."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from harness import REPO, expectations  # noqa: E402
from harness.checks import BAD_PARAMETERS, BLT_VIDEO_TO_VIDEO, DEVICE_VIEW, SOLID_GRAY, Check, verdict  # noqa: E402
from harness.expectations import ExpectationError, Run, apply, parse, record  # noqa: E402

SHA = "ab" * 32
OTHER_SHA = "cd" * 32
SHAPE = "[inside: row 0, columns 0 to 63; outside: row 48, columns 0 to 63]"
LIST = '''
[[fault]]
firmware = ["%s"]
device = ["VGA", "ramfb"]
check = "gop.blt_video_to_video"
case = "case 8 %s"
found = 2026-12-24
why = "copies downwards one row off"
doc = "docs/known-faults.md#blt-video-to-video-downwards"

[[fault]]
firmware = ["%s"]
device = ["virtio-gpu-pci"]
check = "gop.bad_parameters"
case = "invalid.set_mode"
found = 2026-12-24
why = "EFI_INVALID_PARAMETER for MaxMode"
''' % (SHA, SHAPE, SHA)
ENTRIES = parse(LIST, "known.toml")
VGA = Run("x64", firmware_sha256=SHA, device="VGA")


def blt(*cases, passed=False):
    return Check(BLT_VIDEO_TO_VIDEO, passed, "; ".join(cases) or "13 cases", cases=cases)


def statuses(checks):
    return {c.name: c.status for c in checks}


class Parsing(unittest.TestCase):
    def test_a_list_reads_back_as_written(self):
        entry = ENTRIES[0]
        self.assertEqual((entry.check, entry.case, entry.found, entry.firmware, entry.device),
                         ("gop.blt_video_to_video", "case 8 " + SHAPE, "2026-12-24", (SHA,), ("VGA", "ramfb")))
        self.assertEqual(entry.source, "known.toml, entry 1")

    def test_a_wrong_entry_is_refused_naming_it(self):
        good = 'firmware = ["%s"]\ncheck = "gop.debug_log"\nfound = 2026-12-24\nwhy = "x"\n' % SHA
        cases = {
            "not toml": ("[[fault]\n", "not TOML"),
            "unknown field": ("[[fault]]\n" + good + "colour = 1\n", "unknown field colour"),
            "no check": ("[[fault]]\n" + good.replace('check = "gop.debug_log"\n', ""), "check is missing"),
            "unknown check": ("[[fault]]\n" + good.replace("gop.debug_log", "debug log"), "no check's id"),
            "no date": ("[[fault]]\n" + good.replace("found = 2026-12-24", 'found = "yesterday"'), "YYYY-MM-DD"),
            "no reason": ("[[fault]]\n" + good.replace('why = "x"', 'why = " "'), "cause in one line"),
            "no build": ("[[fault]]\n" + good.replace('firmware = ["%s"]\n' % SHA, ""), "name the firmware build"),
            "no sha256": ("[[fault]]\n" + good.replace(SHA, "OVMF_CODE.fd"), "is no sha256"),
            "other table": ("[faults]\nx = 1\n", "only [[fault]] entries"),
        }
        for name, (text, words) in cases.items():
            with self.subTest(name), self.assertRaises(ExpectationError) as caught:
                parse(text, "mine.toml")
            self.assertIn(words, str(caught.exception))
            self.assertIn("mine.toml", str(caught.exception))

    def test_the_shipped_list_reads_and_each_entry_is_explained(self):
        entries = expectations.load([os.path.join(REPO, expectations.SHIPPED)])
        self.assertTrue(entries)
        with open(os.path.join(REPO, "docs", "known-faults.md")) as f:
            anchors = {line.lstrip("#").strip() for line in f if line.startswith("#")}
        for entry in entries:
            with self.subTest(entry.source):
                page, _, anchor = entry.doc.partition("#")
                self.assertEqual(page, "docs/known-faults.md")
                self.assertIn(anchor, anchors)


class Applying(unittest.TestCase):
    def test_a_failure_listed_for_this_build_is_known(self):
        checks = apply([blt("case 8 " + SHAPE), Check(SOLID_GRAY, True, "fine")], ENTRIES, VGA)
        self.assertEqual(statuses(checks), {BLT_VIDEO_TO_VIDEO: "known", SOLID_GRAY: "pass"})
        self.assertEqual(verdict(checks), "known")
        self.assertEqual(checks[0].known[0].why, "copies downwards one row off")

    def test_what_the_list_does_not_cover_fails(self):
        cases = {
            "another build": (Run("x64", firmware_sha256=OTHER_SHA, device="VGA"), ("case 8 " + SHAPE,)),
            "another device": (Run("x64", firmware_sha256=SHA, device="bochs-display"), ("case 8 " + SHAPE,)),
            "another case as well": (VGA, ("case 8 " + SHAPE, "case 9 [inside: row 3, column 2]")),
            "the same case, another shape": (VGA, ("case 8 [inside: rows 0 to 47, columns 0 to 63; outside: none]",)),
        }
        for name, (run, failed) in cases.items():
            with self.subTest(name):
                checks = apply([blt(*failed)], ENTRIES, run)
                self.assertEqual(statuses(checks), {BLT_VIDEO_TO_VIDEO: "fail"})
                self.assertEqual(verdict(checks), "fail")

    def test_a_listed_fault_that_did_not_happen_fails(self):
        for name, check in {"the check passed": blt(passed=True),
                            "another case failed": blt("case 11 [inside: row 0, column 5; outside: none]")}.items():
            with self.subTest(name):
                checks = apply([check], ENTRIES, VGA)
                self.assertEqual(checks[0].status, "fail")
                self.assertIn("drop it from the list", checks[0].detail)
                self.assertIn("known.toml, entry 1", checks[0].detail)

    def test_with_a_driver_over_the_firmware_a_listed_fault_may_not_happen(self):
        with_driver = Run("x64", firmware_sha256=SHA, device="VGA", drivers=("MyGop.efi",))
        self.assertEqual(apply([blt(passed=True)], ENTRIES, with_driver)[0].status, "pass")
        self.assertEqual(apply([blt("case 8 " + SHAPE)], ENTRIES, with_driver)[0].status, "known")

    def test_a_check_not_judged_or_not_applicable_is_left_as_it_is(self):
        for check in (Check(BLT_VIDEO_TO_VIDEO, None, "not judged: no blt stage"),
                      Check(BLT_VIDEO_TO_VIDEO, None, "n/a", applies=False)):
            with self.subTest(check.detail):
                self.assertEqual(apply([check], ENTRIES, VGA), [check])

    def test_a_condition_the_run_cannot_tell_holds_but_is_never_stale(self):
        board = Run("x64", identity="fv-90-1234abcd", device=None, mode=None)
        entries = parse(LIST.replace('firmware = ["%s"]' % SHA, 'identity = ["fv-90-1234abcd"]'), "stick.toml")
        known = apply([blt("case 8 " + SHAPE)], entries, board)
        self.assertEqual(known[0].status, "known")
        # Both entries hold on a board whose display device is unknown; the
        # virtio-gpu one did not happen, and cannot be said to be wrong.
        refused = apply([Check(BAD_PARAMETERS, True, "all refused")], entries, board)
        self.assertEqual(refused[0].status, "pass")

    def test_a_failure_shaped_like_a_known_one_names_it(self):
        checks = apply([blt("case 8 " + SHAPE)], ENTRIES, Run("x64", firmware_sha256=OTHER_SHA, device="VGA"))
        self.assertEqual(checks[0].status, "fail")
        self.assertIn("resembles the known fault", checks[0].detail)
        self.assertIn("copies downwards one row off", checks[0].detail)
        unlike = apply([blt("case 8 [inside: row 5, column 1; outside: none]")], ENTRIES,
                       Run("x64", firmware_sha256=OTHER_SHA, device="VGA"))
        self.assertNotIn("resembles", unlike[0].detail)
        # A finding's key is its own shape.
        elsewhere = apply([Check(BAD_PARAMETERS, False, "invalid.set_mode: ...", cases=("invalid.set_mode",))],
                          ENTRIES, Run("x64", firmware_sha256=OTHER_SHA, device="virtio-gpu-pci"))
        self.assertIn("resembles the known fault 'invalid.set_mode'", elsewhere[0].detail)


class Recording(unittest.TestCase):
    def test_a_recorded_list_accepts_exactly_that_run(self):
        run = Run("x64", firmware_sha256=OTHER_SHA, device="bochs-display", mode="640x480")
        failing = [blt("case 8 " + SHAPE, "case 9 [inside: row 0, columns 0 to 76; outside: row 43, columns 0 to 76]"),
                   Check(DEVICE_VIEW, False, "after the blt stage ...", cases=("blt",)),
                   Check(SOLID_GRAY, True, "fine")]
        text, count = record(failing, run, "a run")
        self.assertEqual(count, 3)
        with tempfile.NamedTemporaryFile("w", suffix=".toml", delete=False) as f:
            f.write(text)
        self.addCleanup(os.unlink, f.name)
        entries = expectations.load([f.name])
        self.assertEqual(verdict(apply(failing, entries, run)), "known")
        # A second fault on the same build is new.
        more = failing + [Check(BAD_PARAMETERS, False, "invalid.set_mode: ...", cases=("invalid.set_mode",))]
        checks = apply(more, entries, run)
        self.assertEqual([c.name for c in checks if c.status == "fail"], [BAD_PARAMETERS])
        # The list holds for that mode only.
        self.assertEqual(verdict(apply(failing, entries, Run("x64", firmware_sha256=OTHER_SHA,
                                                             device="bochs-display"))), "fail")

    def test_nothing_failed_records_an_empty_list(self):
        text, count = record([Check(SOLID_GRAY, True, "fine")], VGA, "a run")
        self.assertEqual((count, parse(text, "empty.toml")), (0, []))


if __name__ == "__main__":
    unittest.main()
