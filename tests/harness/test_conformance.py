"""The exerciser's findings read back, judged, and the device's view of each
stage compared with its picture."""

import os
import tempfile
import unittest

from builders import EXERCISE_MODE, exercise_text, stage_runs  # first: puts the repository on the path

from harness import checks, contract
from harness.checks import Check, verdict
from harness.conformance import EXERCISER_CHECKS, debug_check, device_check, handover, judge_exercise
from harness.exerciser import DEFAULT_MODES, MODES_STAGE, parse_exercise, parse_modes, stage_arguments
from harness.matrix import read_png
from harness.pattern import stage_picture
from harness.session import Session

ALL_STAGES = stage_arguments(("all",))


def session(changes=None, screens=None, incomplete=(), arguments=ALL_STAGES):
    names = [a[0] for a in arguments]
    return Session([], "tcg", "a test", exercise=parse_exercise(exercise_text(names, changes, incomplete=incomplete)),
                   stages=stage_runs(arguments, screens=screens))


def by_name(found):
    return {c.name: c for c in found}


class Findings(unittest.TestCase):
    def test_lines_read_back_by_stage(self):
        text = (b"grayramp-exercise=1\r\nstage=facts\r\ninstances=2\r\nlocated=1\r\n"
                b"facts=fail PixelsPerScanLine 1000 < HorizontalResolution 1024\r\nend=facts\r\n"
                b"stage=blt\r\nmode=640x480\r\nblt.fill=pass 2 cases\r\n")  # stopped mid-stage
        stages = parse_exercise(text)
        facts, blt = stages["facts"], stages["blt"]
        self.assertTrue(facts.complete)
        self.assertEqual((facts.values["instances"], facts.values["located"]), ("2", "1"))
        self.assertEqual((facts.findings["facts"].result, facts.findings["facts"].detail),
                         ("fail", "PixelsPerScanLine 1000 < HorizontalResolution 1024"))
        self.assertFalse(blt.complete)
        self.assertEqual(blt.mode, (640, 480))
        self.assertEqual(parse_exercise(None), {})

    def test_modes_asked(self):
        for text, arguments in (("all", ("all",)), ("0,2, 1024X768", ("0", "2", "1024x768")), ("3", ("3",)),
                                (" Another ", DEFAULT_MODES)):
            with self.subTest(text):
                self.assertEqual(parse_modes(text), arguments)
        for text in ("", "every", "1024x", "-1", "all,2", "another,2", "another another"):
            with self.subTest(text):
                with self.assertRaises(ValueError):
                    parse_modes(text)
        self.assertEqual(stage_arguments(("0",), all_instances=True)[0], ("facts", "all"))
        # The modes stage on every boot, last: the modes asked, else the default word.
        self.assertEqual(stage_arguments()[-1], (MODES_STAGE,) + DEFAULT_MODES)
        self.assertEqual(stage_arguments(("0", "2"))[-1], (MODES_STAGE, "0", "2"))
        self.assertEqual([start[0] for start in stage_arguments()], [stage.name for stage in contract.STAGES])


class ExerciserChecks(unittest.TestCase):
    def test_every_finding_passing_passes(self):
        found = judge_exercise(session())
        # Every check of the stages, each once, in its order, then the device's view.
        self.assertEqual([c.name for c in found], [name for name, _, _ in EXERCISER_CHECKS] + [checks.DEVICE_VIEW])
        self.assertEqual(verdict(found), "pass", [c for c in found if c.passed is not True])

    def test_each_finding_moves_its_own_check_only(self):
        # key changed -> (the check it belongs to, what that check becomes)
        cases = {
            "facts": ("fail FrameBufferSize 0x1000 < 0x3e8000", checks.MODE_FACTS, False),
            "framebuffer.write": ("fail first difference at (1,0)", checks.FRAME_BUFFER, False),
            "framebuffer.read": ("skip the facts say the frame buffer is too small", checks.FRAME_BUFFER, None),
            "blt.fill": ("fail case 1: VideoFill (13,7) 101x37", checks.BLT_VIDEO_FILL, False),
            "blt.to_video": ("fail case 4: BufferToVideo", checks.BLT_BUFFER_TO_VIDEO, False),
            "blt.to_buffer": ("fail case 6: VideoToBltBuffer", checks.BLT_VIDEO_TO_BUFFER, False),
            "blt.video_to_video": ("fail case 9: VideoToVideo", checks.BLT_VIDEO_TO_VIDEO, False),
            "invalid.operation": ("fail operation 4 gave EFI_SUCCESS", checks.BAD_PARAMETERS, False),
            "invalid.set_mode": (None, checks.BAD_PARAMETERS, None),  # the line is missing
            "restore": ("fail SetMode(0) gave EFI_DEVICE_ERROR", checks.EVERY_MODE, False),
        }
        for key, (value, name, becomes) in cases.items():
            with self.subTest(key):
                found = by_name(judge_exercise(session({key: value})))
                self.assertIs(found[name].passed, becomes, found[name])
                if value:
                    self.assertIn(value.split(" ", 1)[1], found[name].detail)
                others = [c for c in found.values() if c.name != name and c.passed is not True]
                self.assertEqual(others, [])

    def test_a_blt_failure_names_each_case_from_its_own_line(self):
        # KEY.N lines follow a failing Blt key's line, one per failing case.
        text = exercise_text(["blt"], {"blt.video_to_video": "fail case 8: VideoToVideo ...; and 2 more failing cases"})
        text = text.replace(b"blt.video_to_video=fail case 8: VideoToVideo ...; and 2 more failing cases\r\n",
                            b"blt.video_to_video=fail case 8: VideoToVideo ...; and 2 more failing cases\r\n"
                            b"blt.video_to_video.8=fail EFI_SUCCESS [inside: row 0, columns 0 to 63; outside: none]\r\n"
                            b"blt.video_to_video.9=fail EFI_DEVICE_ERROR\r\n"
                            b"blt.video_to_video.13=fail EFI_SUCCESS [inside: row 0, columns 0 to 39; outside: none; "
                            b"past the mode: not seen (no room)]\r\n")
        found = by_name(judge_exercise(Session([], "tcg", "a test", exercise=parse_exercise(text),
                                               stages=stage_runs([("blt",)]))))
        copy = found[checks.BLT_VIDEO_TO_VIDEO]
        self.assertIs(copy.passed, False)
        self.assertEqual(copy.cases, ("case 8 [inside: row 0, columns 0 to 63; outside: none]",
                                      "case 9 EFI_DEVICE_ERROR",
                                      "case 13 [inside: row 0, columns 0 to 39; outside: none; past the mode: not seen]"))
        # The per-case lines are the key's, no check's of their own: the rest pass.
        self.assertEqual([c.name for c in found.values() if c.passed is not True], [checks.BLT_VIDEO_TO_VIDEO])
        # A finding that is not a Blt key's is its key and what it said went
        # wrong, as fine as the fault: the status, and what changed; how many
        # modes there are is no part of it.
        for detail, case in (
                ("SetMode(MaxMode 3): EFI_INVALID_PARAMETER, nothing changed",
                 "invalid.set_mode: SetMode(MaxMode): EFI_INVALID_PARAMETER, nothing changed"),
                ("SetMode(MaxMode 30): EFI_UNSUPPORTED, Mode->Info changed",
                 "invalid.set_mode: SetMode(MaxMode): EFI_UNSUPPORTED, Mode->Info changed")):
            refused = by_name(judge_exercise(session({"invalid.set_mode": "fail " + detail})))
            self.assertEqual(refused[checks.BAD_PARAMETERS].cases, (case,))
        # Why something was not seen is no part of a finding's case either.
        refused = by_name(judge_exercise(session({"invalid.set_mode": "fail SetMode(MaxMode 3): EFI_INVALID_PARAMETER, "
                                                  "nothing changed; row 9 not seen (no room)"})))
        self.assertEqual(refused[checks.BAD_PARAMETERS].cases, (
            "invalid.set_mode: SetMode(MaxMode): EFI_INVALID_PARAMETER, nothing changed; row 9 not seen",))

    def test_a_mode_asked_that_the_firmware_does_not_offer_is_not_judged_nor_counted(self):
        from harness.cli.check import stage_times
        arguments = stage_arguments(("0", "99"))
        text = exercise_text([a[0] for a in arguments]).replace(
            b"restore=pass", b"mode.99=skip no such mode: MaxMode is 3\r\nrestore=pass")
        s = Session([], "tcg", "a test", exercise=parse_exercise(text), stages=stage_runs(arguments))
        every = by_name(judge_exercise(s))[checks.EVERY_MODE]
        self.assertIsNone(every.passed)
        self.assertIn("mode.99: no such mode: MaxMode is 3: ask for modes the firmware offers", every.detail)
        modes = next(t for t in stage_times(s) if t["arguments"][0] == "modes")
        self.assertEqual(modes["modes"], 1)

    def test_fewer_modes_reported_than_asked_is_not_judged(self):
        # Two modes asked, one reported: no pass for the one missing.
        arguments = ALL_STAGES[:-1] + [("modes", "0", "1024x768")]
        found = by_name(judge_exercise(session(arguments=arguments)))
        self.assertIsNone(found[checks.EVERY_MODE].passed)
        self.assertIn("2 modes asked, the modes stage reported 1", found[checks.EVERY_MODE].detail)
        # With all of them asked, as many as the probe counted.
        every = session()
        every.probe = {"max_mode": 3}
        self.assertIn("3 modes asked", by_name(judge_exercise(every))[checks.EVERY_MODE].detail)
        every.probe = {"max_mode": 1}
        self.assertTrue(by_name(judge_exercise(every))[checks.EVERY_MODE].passed)
        # INSTANCES=all with no line for any instance.
        facts = by_name(judge_exercise(session(arguments=[("facts", "all")])))[checks.MODE_FACTS]
        self.assertIsNone(facts.passed)
        self.assertIn("some instances asked, the facts stage reported 0", facts.detail)

    def test_the_default_word_owes_one_mode(self):
        default = stage_arguments()
        every = by_name(judge_exercise(session(arguments=default)))[checks.EVERY_MODE]
        self.assertTrue(every.passed)
        self.assertTrue(every.detail.startswith("1 mode passed (0 320x200); restore: "), every.detail)
        text = exercise_text([a[0] for a in default]).replace(b"restore=pass", b"mode.2=pass 640x480\r\nrestore=pass")
        s = Session([], "tcg", "a test", exercise=parse_exercise(text), stages=stage_runs(default))
        every = by_name(judge_exercise(s))[checks.EVERY_MODE]
        self.assertIsNone(every.passed)
        self.assertIn("1 modes asked, the modes stage reported 2", every.detail)

    def test_one_mode_only_has_no_other_to_set(self):
        default = stage_arguments()
        why = "n/a the firmware offers no mode but the current one (MaxMode 1)"
        text = exercise_text([a[0] for a in default[:-1]]) + "".join(
            line + "\r\n" for line in ["grayramp-exercise=1", "stage=modes", "mode=320x200", "mode.another=" + why,
                                        "restore=" + why, "screen=" + why, "end=modes"]).encode()
        s = Session([], "tcg", "a test", exercise=parse_exercise(text), stages=stage_runs(default))
        self.assertEqual(list(s.exercise["modes"].findings), ["mode.another", "restore", "screen"])
        found = by_name(judge_exercise(s))
        every = found[checks.EVERY_MODE]
        self.assertEqual((every.passed, every.applies, every.status), (None, False, "n/a"))
        self.assertIn("no mode but the current one", every.detail)
        # Nothing drawn: the device's view is judged on the other stages.
        self.assertTrue(found[checks.DEVICE_VIEW].passed, found[checks.DEVICE_VIEW].detail)
        self.assertNotIn("modes", found[checks.DEVICE_VIEW].detail)

    def test_a_blt_only_mode_has_no_frame_buffer_to_judge(self):
        found = by_name(judge_exercise(session({
            "framebuffer.read": "n/a PixelBltOnly: the mode has no frame buffer",
            "framebuffer.write": "n/a PixelBltOnly: the mode has no frame buffer",
            "screen": "n/a nothing drawn"}, arguments=ALL_STAGES[:2])))
        frame_buffer = found[checks.FRAME_BUFFER]
        self.assertEqual((frame_buffer.passed, frame_buffer.applies), (None, False))
        self.assertIn("PixelBltOnly", frame_buffer.detail)
        self.assertEqual(verdict(list(found.values())), "not judged")  # the device view had nothing to see
        self.assertEqual(verdict([frame_buffer, Check("x", True, "")]), "pass")
        self.assertEqual(checks.mark(frame_buffer.as_dict()), "n/a  ")

    def test_a_stage_that_stopped_or_never_ran_is_not_judged(self):
        stopped = by_name(judge_exercise(session(incomplete=("blt",))))
        for name in (checks.BLT_VIDEO_FILL, checks.BLT_VIDEO_TO_VIDEO):
            self.assertIsNone(stopped[name].passed)
            self.assertIn("stopped before its end line", stopped[name].detail)
        self.assertIsNone(stopped[checks.DEVICE_VIEW].passed)
        nothing = Session([], "tcg", "a test", exercise={}, stages=stage_runs(ALL_STAGES[:1]))
        self.assertIn("printed nothing", judge_exercise(nothing)[0].detail)


class DeviceView(unittest.TestCase):
    def test_a_screen_unlike_its_picture_fails_naming_the_pixel_and_saving_pictures(self):
        width, height, pixels = stage_picture("blt", *EXERCISE_MODE)
        at = (5 * width + 300) * 3
        seen = (width, height, pixels[:at] + b"\x0a\x0b\x0c" + pixels[at + 3:])
        with tempfile.TemporaryDirectory() as out:
            found = device_check(session(screens={"blt": seen}).exercise, session(screens={"blt": seen}).stages, out)
            self.assertFalse(found.passed)
            self.assertIn("after the blt stage", found.detail)
            self.assertIn("first difference at (300,5)", found.detail)
            self.assertIn("seen #0a0b0c", found.detail)  # in lower case, as the exerciser writes colours
            self.assertEqual(sorted(os.listdir(out)), ["blt-difference.png", "blt-expected.png", "blt-seen.png"])
            with open(os.path.join(out, "blt-difference.png"), "rb") as f:
                shown_width, shown_height, shown = read_png(f.read())
        self.assertEqual(shown_width, width)
        pixel = lambda picture, x, y: picture[(y * width + x) * 3:(y * width + x + 1) * 3]
        # The differing pixel in magenta; an equal one is the expected picture's, dimmed.
        self.assertEqual(pixel(shown, 300, 5), b"\xff\x00\xff")
        for x, y in ((299, 5), (0, 0)):
            self.assertEqual(pixel(shown, x, y), bytes(v >> 1 for v in pixel(pixels, x, y)))
        # Below the picture a caption strip, with text on it.
        caption = shown[width * height * 3:]
        self.assertGreater(shown_height, height)
        self.assertIn(b"\xff\xff\xff", caption)

    def test_a_stage_whose_own_readback_differs_is_left_to_its_own_check(self):
        wrong = (EXERCISE_MODE[0], EXERCISE_MODE[1], bytes(3 * EXERCISE_MODE[0] * EXERCISE_MODE[1]))
        s = session({"screen": "fail first difference at (0,0)", "framebuffer.write": "fail first difference at (0,0)"},
                    screens={"framebuffer": wrong}, arguments=ALL_STAGES[:2])
        with tempfile.TemporaryDirectory() as out:
            found = device_check(s.exercise, s.stages, out)
            # Not compared, but the stage's pictures are kept for a person to see what it left.
            self.assertEqual(sorted(os.listdir(out)), ["framebuffer-difference.png", "framebuffer-expected.png",
                                                       "framebuffer-seen.png"])
        self.assertIsNone(found.passed)
        self.assertIn("own readback already differs", found.detail)
        self.assertIn("pictures: framebuffer-expected.png", found.detail)

    def test_the_other_stages_judge_the_device_when_one_readback_already_differs(self):
        s = session({"screen": "fail first difference at (0,0)", "framebuffer.write": "fail first difference at (0,0)"},
                    arguments=ALL_STAGES[:3])
        found = device_check(s.exercise, s.stages)
        self.assertIs(found.passed, True, found.detail)
        self.assertIn("the screendump after blt equals its picture", found.detail)
        self.assertIn("not compared: framebuffer (the Graphics Output's own readback already differs", found.detail)

    def test_a_screen_of_another_size(self):
        s = session(screens={"invalid": stage_picture("invalid", 640, 480)})
        found = device_check(s.exercise, s.stages)
        self.assertFalse(found.passed)
        self.assertIn("shows 640x480 where the Graphics Output drew 320x200", found.detail)


class DebugOutput(unittest.TestCase):
    def test_assertions_and_exceptions_fail_quoting_the_line(self):
        cases = {
            "an ASSERT on the debug port": ("ok\nASSERT [GopDxe] Blt.c(42): Op < Max\n", "", "debug output"),
            "an x86 exception": ("!!!! X64 Exception Type - 0D(#GP - General Protection)  CPU Apic ID - 0 !!!!\n",
                                 "", "debug output"),
            "an Arm exception on the console": ("", "Shell> \nSynchronous Exception at 0x000000005F8A1234\n",
                                                "serial console"),
        }
        for label, (debug, console, where) in cases.items():
            with self.subTest(label):
                found = debug_check(debug, console, True)
                self.assertFalse(found.passed)
                self.assertIn(where, found.detail)
                self.assertIn((debug + console).strip().splitlines()[-1].strip()[:40], found.detail)
        self.assertIsNone(debug_check(None, "", True).passed)  # no log of the port: nothing seen
        clean = debug_check("InstallProtocolInterface: 9042A9DE\n", "#GR>#GR<", True)
        self.assertTrue(clean.passed)
        self.assertIn("1 lines", clean.detail)


class Handover(unittest.TestCase):
    def probe(self, **changes):
        facts = {"instances": 1, "resolution": [1280, 800], "pixel_format": "PixelBlueGreenRedReserved8BitPerColor",
                 "pixels_per_scan_line": 1280, "frame_buffer_base": "0x80000000", "frame_buffer_size": "0x3e8000",
                 "modes": [{"resolution": [1024, 768]}, {"resolution": [1280, 800]}]}
        facts.update(changes)
        return {f["name"]: f for f in handover(facts)}

    def test_findings(self):
        ready = self.probe()
        self.assertTrue(all(f["ready"] for f in ready.values()), ready)
        blt_only = self.probe(pixel_format="PixelBltOnly")
        self.assertFalse(blt_only["linear frame buffer"]["ready"])
        self.assertNotIn("frame buffer below 4 GiB", blt_only)
        other = self.probe(pixels_per_scan_line=1376, resolution=[1024, 768], frame_buffer_base="0x800000000",
                           pixel_format="PixelRedGreenBlueReserved8BitPerColor")
        for name in ("PixelsPerScanLine equals the width", "frame buffer below 4 GiB", "8-bit BGR pixels",
                     "current mode the largest offered"):
            self.assertFalse(other[name]["ready"], name)
        self.assertEqual(handover({"instances": 0, "modes": []}), [])


if __name__ == "__main__":
    unittest.main()
