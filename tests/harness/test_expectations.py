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
from harness.checks import (BAD_PARAMETERS, BLT_VIDEO_TO_VIDEO, DEVICE_VIEW, FRAME_BUFFER, MODE_FACTS,  # noqa: E402
                            SOLID_GRAY, Check, verdict)
from harness.expectations import (ExpectationError, Run, apply, check_record_path, lists_said, parse,  # noqa: E402
                                  record, write_record)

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
case = "%s"
found = 2026-12-24
why = "EFI_INVALID_PARAMETER for MaxMode"
''' % (SHA, SHAPE, SHA, "invalid.set_mode: SetMode(MaxMode): EFI_INVALID_PARAMETER, nothing changed")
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
            "no build": ("[[fault]]\n" + good.replace('firmware = ["%s"]\n' % SHA, ""), "name what carries the fault"),
            "no sha256": ("[[fault]]\n" + good.replace(SHA, "OVMF_CODE.fd"), "is no sha256"),
            "other table": ("[faults]\nx = 1\n", "only [[fault]] entries"),
            "unknown arch": ("[[fault]]\n" + good + 'arch = ["x86_64"]\n', "arch 'x86_64' is none the harness knows"),
            "unknown device": ("[[fault]]\n" + good + 'device = ["vga"]\n', "device 'vga' is none the harness knows"),
            "no mode": ("[[fault]]\n" + good + 'mode = ["big"]\n', "no mode asked"),
            "no driver image": ("[[fault]]\n" + good + 'driver = ["QemuVideoDxe"]\n', "pe-SIZE-CRC32"),
            "other build word": ("[[fault]]\n" + good + 'build = "all"\n', "build can only be \"any\""),
            "no such Blt case": ("[[fault]]\n" + good.replace("gop.debug_log", "gop.blt_video_fill")
                                 + 'case = "case 99 [inside: row 0]"\n', "for N from 0 to"),
            "a finding's key alone": ("[[fault]]\n" + good.replace("gop.debug_log", "gop.bad_parameters")
                                      + 'case = "invalid.set_mode"\n', "KEY: what the finding said"),
            "a whole check's case": ("[[fault]]\n" + good.replace("gop.debug_log", "grayramp.exit_status")
                                     + 'case = "status 1"\n', "fails as a whole"),
        }
        for name, (text, words) in cases.items():
            with self.subTest(name), self.assertRaises(ExpectationError) as caught:
                parse(text, "mine.toml")
            self.assertIn(words, str(caught.exception))
            self.assertIn("mine.toml, entry 1" if name not in ("not toml", "other table") else "mine.toml",
                          str(caught.exception))

    def test_any_build_is_a_users_own_scope_only(self):
        text = '[[fault]]\nbuild = "any"\ncheck = "gop.debug_log"\nfound = 2026-12-24\nwhy = "x"\n'
        self.assertTrue(parse(text, "mine.toml")[0].any_build)
        with self.assertRaises(ExpectationError) as caught:
            parse(text, "expectations/debian-12.toml", shipped=True)
        self.assertIn("a list of one's own", str(caught.exception))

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

    def test_a_condition_the_run_cannot_tell_never_holds_and_says_so(self):
        entries = parse(LIST.replace('firmware = ["%s"]' % SHA, 'identity = ["fv-90-1234abcd"]'), "stick.toml")
        set_mode = Check(BAD_PARAMETERS, False, "invalid.set_mode: ...", cases=(entries[1].case,))
        for name, board in {
                "device unknown": Run("x64", identity="fv-90-1234abcd", device=None, mode=None,
                                      display="pci 1234:1111:030000"),
                "another device": Run("x64", identity="fv-90-1234abcd", device="VGA", mode=None)}.items():
            with self.subTest(name):
                checks = apply([blt("case 8 " + SHAPE), set_mode], entries, board)
                self.assertEqual(statuses(checks)[BAD_PARAMETERS], "fail")
                self.assertIn("names the display device virtio-gpu-pci", checks[1].detail)
                self.assertIn("not known (pci 1234:1111:030000)" if board.device is None else "this run's is VGA",
                              checks[1].detail)
        # The mode: a board is asked for none, so an entry naming one never holds there.
        moded = parse(LIST.replace('device = ["VGA", "ramfb"]', 'mode = ["640x480"]'), "mode.toml")
        checks = apply([blt("case 8 " + SHAPE)], moded, Run("x64", firmware_sha256=SHA, device="VGA", mode=None))
        self.assertEqual(checks[0].status, "fail")
        self.assertIn("asked for none", checks[0].detail)

    def test_a_check_not_judged_for_a_known_faults_sake_is_known_with_it(self):
        facts = "facts: rule 6: FrameBufferSize 0x96000 is less than the 0x12c000 the mode needs"
        listed = parse('[[fault]]\nfirmware = ["%s"]\ncheck = "gop.mode_facts"\ncase = "%s"\nfound = 2026-12-24\n'
                       'why = "too small"\n' % (SHA, facts), "mine.toml")
        broken = Check(MODE_FACTS, False, facts, cases=(facts,))
        unreached = Check(FRAME_BUFFER, None, "not judged: the facts break rule 6", because=(MODE_FACTS,))
        checks = apply([broken, unreached], listed, VGA)
        self.assertEqual(statuses(checks), {MODE_FACTS: "known", FRAME_BUFFER: "known"})
        self.assertEqual(verdict(checks), "known")
        self.assertIn("a consequence of the known fault of mode facts", checks[1].detail)
        # Not listed: the cause fails, and its consequence stays not judged.
        self.assertEqual(statuses(apply([broken, unreached], [], VGA)), {MODE_FACTS: "fail", FRAME_BUFFER: "not judged"})
        # Not judged for another reason: no verdict, as ever.
        alone = Check(FRAME_BUFFER, None, "not judged: the framebuffer stage printed nothing")
        self.assertEqual(verdict(apply([broken, alone], listed, VGA)), "not judged")

    def test_an_entry_for_the_driver_lasts_while_the_driver_does(self):
        listed = parse(LIST.replace('firmware = ["%s"]' % SHA, 'driver = ["pe-4096-0badf00d"]'), "ours.toml")
        failing = [blt("case 8 " + SHAPE)]
        rebuilt = Run("x64", firmware_sha256=OTHER_SHA, device="VGA", driver="pe-4096-0badf00d")
        self.assertEqual(apply(failing, listed, rebuilt)[0].status, "known")
        self.assertEqual(lists_said(apply(failing, listed, rebuilt), listed, rebuilt), ["your list ours.toml: entry 1 matched"])
        # Under another driver loaded over it, whose Blt the Graphics Output now has.
        wrapped = Run("x64", firmware_sha256=OTHER_SHA, device="VGA", driver="pe-999-11111111",
                      loaded=("pe-4096-0badf00d", "pe-999-11111111"), drivers=("Ours.efi", "Other.efi"))
        self.assertEqual(apply(failing, listed, wrapped)[0].status, "known")
        changed = Run("x64", firmware_sha256=OTHER_SHA, device="VGA", driver="pe-4100-12345678")
        checks = apply(failing, listed, changed)
        self.assertEqual(checks[0].status, "fail")
        self.assertIn("your list ours.toml, entry 1 names this case, but it names driver pe-4096-0badf00d; this "
                      "build is firmware %s..., driver pe-4100-12345678: re-record, or widen the entry's scope" % OTHER_SHA[:16],
                      checks[0].detail)
        self.assertEqual(lists_said(checks, listed, changed), [
            "your list ours.toml names its faults for driver pe-4096-0badf00d; this build is firmware %s..., driver "
            "pe-4100-12345678: re-record, or widen the entries' scope" % OTHER_SHA[:16]])

    def test_a_failure_shaped_like_a_known_one_names_it(self):
        checks = apply([blt("case 14 " + SHAPE)], ENTRIES, Run("x64", firmware_sha256=OTHER_SHA, device="VGA"))
        self.assertEqual(checks[0].status, "fail")
        self.assertIn("resembles the known fault", checks[0].detail)
        self.assertIn("copies downwards one row off", checks[0].detail)
        unlike = apply([blt("case 8 [inside: row 5, column 1; outside: none]")], ENTRIES,
                       Run("x64", firmware_sha256=OTHER_SHA, device="VGA"))
        self.assertNotIn("resembles", unlike[0].detail)
        # A finding's key is its own shape.
        elsewhere = apply([Check(BAD_PARAMETERS, False, "invalid.set_mode: ...", cases=(ENTRIES[1].case,))],
                          ENTRIES, Run("x64", firmware_sha256=OTHER_SHA, device="virtio-gpu-pci"))
        self.assertIn("your list known.toml, entry 2 names this case, but it names firmware %s...; this build is "
                      "firmware %s...: re-record" % (SHA[:16], OTHER_SHA[:16]), elsewhere[0].detail)
        # The shipped list's own faults on a build it does not name are resemblances.
        shipped = parse(LIST, "debian.toml", shipped=True)
        other = apply([Check(BAD_PARAMETERS, False, "invalid.set_mode: ...", cases=(ENTRIES[1].case,))],
                      shipped, Run("x64", firmware_sha256=OTHER_SHA, device="virtio-gpu-pci"))
        self.assertIn("resembles the known fault %r listed for another run" % ENTRIES[1].case, other[0].detail)


    def test_cases_resembling_one_known_fault_say_its_reason_once(self):
        shipped = parse(read_file(os.path.join(REPO, expectations.SHIPPED)), "debian-12.toml", shipped=True)
        downwards = [e for e in shipped if e.check == "gop.blt_video_to_video" and "VGA" in e.device
                     and "past the mode: not seen" not in e.case]
        cases = [e.case for e in downwards]  # three cases of one known fault's shape, two of them also another's
        [check] = apply([blt(*cases)], shipped, Run("x64", firmware_sha256=OTHER_SHA, device="VGA"))
        self.assertEqual(check.status, "fail")
        said = check.detail.split("; resembles the known fault ")[1:]
        self.assertEqual(len(said), len({e.why for e in shipped if e.check == "gop.blt_video_to_video"}), said)
        self.assertTrue(said[0].startswith("%r listed for another run, as do 2 more cases of this run: %s (" % (
            cases[0], downwards[0].why)), said[0])
        for why in {e.why for e in shipped if e.check == "gop.blt_video_to_video"}:
            self.assertEqual(check.detail.count(why + " ("), 1, why)
        [one] = apply([blt(cases[0])], shipped, Run("x64", firmware_sha256=OTHER_SHA, device="VGA"))
        self.assertNotIn("more case", one.detail)

    def test_what_is_new_or_stale_about_the_list_comes_first(self):
        stale = apply([Check(BAD_PARAMETERS, True, "3 findings, all as they should be")], ENTRIES,
                      Run("x64", firmware_sha256=SHA, device="virtio-gpu-pci"))
        self.assertTrue(stale[0].detail.startswith("listed as a known fault of this firmware, but did not happen: "),
                        stale[0].detail)
        self.assertTrue(stale[0].detail.endswith("; 3 findings, all as they should be"), stale[0].detail)
        unlisted = apply([blt("case 8 " + SHAPE, "case 9 [inside: none; outside: row 1, column 0]")], ENTRIES, VGA)
        self.assertTrue(unlisted[0].detail.startswith(
            "not listed: 'case 9 [inside: none; outside: row 1, column 0]'; case 8 %s; case 9 " % SHAPE),
            unlisted[0].detail)


def read_file(path):
    with open(path) as f:
        return f.read()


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
        more = failing + [Check(BAD_PARAMETERS, False, "invalid.set_mode: ...", cases=(ENTRIES[1].case,))]
        checks = apply(more, entries, run)
        self.assertEqual([c.name for c in checks if c.status == "fail"], [BAD_PARAMETERS])
        # The list holds for that mode only.
        self.assertEqual(verdict(apply(failing, entries, Run("x64", firmware_sha256=OTHER_SHA,
                                                             device="bochs-display"))), "fail")

    def test_nothing_failed_records_an_empty_list(self):
        text, count = record([Check(SOLID_GRAY, True, "fine")], VGA, "a run")
        self.assertEqual((count, parse(text, "empty.toml")), (0, []))

    def test_each_entry_has_its_own_cases_words_or_the_known_faults_it_resembles(self):
        nine = "case 9 [inside: row 3, columns 0 to 76; outside: none]"
        check = Check(BLT_VIDEO_TO_VIDEO, False, "case 8: VideoToVideo from (131,9): first difference at (11,121) %s; "
                      "case 9: VideoToVideo from (203,61): first difference at (203,64) %s" % (SHAPE, nine[7:]),
                      cases=("case 8 " + SHAPE, nine))
        text, _ = record([check], Run("x64", firmware_sha256=OTHER_SHA, device="VGA"), "a run", known=ENTRIES)
        eight, other = parse(text, "new.toml")
        self.assertEqual((eight.why, eight.doc), ("copies downwards one row off", ENTRIES[0].doc))
        self.assertIn("case 9: VideoToVideo from (203,61)", other.why)
        self.assertNotIn("case 8", other.why)

    def test_the_driver_scopes_a_recorded_entry_where_the_run_can_tell_it(self):
        run = Run("x64", firmware_sha256=SHA, device="VGA", driver="pe-4096-0badf00d")
        (entry,) = parse(record([blt("case 8 " + SHAPE)], run, "a run")[0], "new.toml")
        self.assertEqual((entry.driver, entry.firmware), (("pe-4096-0badf00d",), ()))
        self.assertEqual(entry.arch, ("x64",))


class RecordingOntoAList(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(__import__("shutil").rmtree, self.dir)
        self.path = os.path.join(self.dir, "ours.toml")

    def test_recording_again_keeps_the_teams_words_and_names_what_did_not_happen(self):
        run = Run("x64", firmware_sha256=SHA, device="VGA", driver="pe-4096-0badf00d")
        write_record(self.path, [([blt("case 8 " + SHAPE), Check(DEVICE_VIEW, False, "...", cases=("blt",))],
                                  run, "a run")])
        with open(self.path) as f:
            text = f.read().replace("seen: ", "our words: ", 1)
        with open(self.path, "w") as f:
            f.write("# our notes\n" + text)
        # The next run: case 8 still fails, the device's view is right, case 9 is new.
        nine = "case 9 [inside: row 3, columns 0 to 76; outside: none]"
        count, unseen = write_record(self.path, [([blt("case 8 " + SHAPE, nine)], run, "the next run")])
        self.assertEqual(count, 1)
        self.assertEqual([e.case for e in unseen], ["blt"])
        with open(self.path) as f:
            after = f.read()
        self.assertTrue(after.startswith("# our notes\n" + text.rstrip("\n")), after)
        entries = expectations.load([self.path])
        self.assertEqual([e.case for e in entries], ["case 8 " + SHAPE, "blt", nine])
        self.assertTrue(entries[0].why.startswith("our words: "))

    def test_a_path_that_cannot_take_the_list_is_refused_before_anything_boots(self):
        cases = {
            "no directory": (os.path.join(self.dir, "nope", "x.toml"), "existing directory"),
            "a directory": (self.dir, "existing directory"),
            "a list that does not read": (self.path, "cannot be read, so it would be lost"),
        }
        with open(self.path, "w") as f:
            f.write("[[fault]\n")
        for name, (path, words) in cases.items():
            with self.subTest(name):
                self.assertIn(words, check_record_path(path))
        os.unlink(self.path)
        self.assertIsNone(check_record_path(self.path))
        if os.geteuid() != 0:  # root writes anywhere
            os.chmod(self.dir, 0o500)
            self.addCleanup(os.chmod, self.dir, 0o700)
            self.assertIn("read-only", check_record_path(self.path))


if __name__ == "__main__":
    unittest.main()
