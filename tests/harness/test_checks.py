"""The verdict's logic on synthetic runs: each property fails on the
evidence that breaks it, and on no other."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from builders import H, W, console, failure_line_run, frame, gray, good_run, over, sweep  # noqa: E402
from harness.checks import (BLT_VIDEO_FILL, CONSOLE_TEXT, COST_PER_FILL, EXIT_STATUS, FAILURE_AT_ONCE, GOP_FOUND,  # noqa: E402
                            LAST_SCREEN, LEVELS_RISE, MODE_AS_ASKED, MODE_KEPT, NO_WHITE, PAUSES_TAKEN,
                            SOLID_GRAY, SWEEP_SEEN, Check, judge, verdict)

CONSOLE = console()
PROBE = {"instances": 1, "resolution": [W, H]}


def failed(run, probe=PROBE, display=True, **options):
    return {c.name for c in judge(run, probe, display_attached=display, **options) if c.passed is False}


def not_judged(run, probe=PROBE, display=True, **options):
    return {c.name for c in judge(run, probe, display_attached=display, **options) if c.passed is None}


class Verdict(unittest.TestCase):
    def test_a_good_run_passes(self):
        checks = judge(good_run(), PROBE, display_attached=True)
        self.assertEqual(verdict(checks), "pass", [c for c in checks if not c.passed])

    def test_each_fault_fails_its_check_only(self):
        cases = {
            "levels fall": (dict(samples=sweep(list(range(0, 160, 8)) + [100] + list(range(160, 255, 8)))),
                            {LEVELS_RISE}),
            "white shown": (dict(samples=sweep(list(range(0, 250, 10)) + [255])), {NO_WHITE}),
            "ends short of 254": (dict(after=frame(gray(253), 2.0)), {LAST_SCREEN}),
            "not gray": (dict(samples=sweep()[:10] + [frame(bytes((80, 80, 0)) * (W * H), 0.5)] + sweep()[11:]),
                         {SOLID_GRAY}),
            "too quick": (dict(duration=1.0), {PAUSES_TAKEN}),
            "printed": (dict(console="hello\r\n"), {CONSOLE_TEXT}),
            "failed status": (dict(status="0x80000007"), {EXIT_STATUS}),
            "never drew": (dict(samples=[frame(CONSOLE, 0.1 * i) for i in range(20)], after=frame(CONSOLE)),
                           {SWEEP_SEEN, LAST_SCREEN}),
        }
        for case, (changes, expected) in cases.items():
            with self.subTest(case):
                self.assertEqual(failed(good_run(**changes)), expected)

    def test_no_fill_seen_is_not_judged_never_passed(self):
        # Nothing drawn: the checks on the fills have no fill to look at.
        run = good_run(samples=[frame(CONSOLE, 0.1 * i) for i in range(20)], after=frame(CONSOLE))
        self.assertEqual(not_judged(run), {SOLID_GRAY, LEVELS_RISE})
        self.assertEqual(verdict(judge(run, PROBE, display_attached=True)), "fail")
        # Were nothing else wrong, a check not judged still keeps the verdict from passing.
        self.assertEqual(verdict([Check(EXIT_STATUS, True, ""), Check(SOLID_GRAY, None, "")]), "not judged")
        self.assertEqual(verdict([]), "not judged")

    def test_checks_the_boot_cannot_run_make_the_verdict_partial_never_pass(self):
        left_out = Check(BLT_VIDEO_FILL, None, "not judged: no Shell", by_setup=True)
        cases = {
            "the rest passed": ([Check(EXIT_STATUS, True, "")], "partial"),
            "a known fault": ([Check(EXIT_STATUS, False, "", known=("listed",))], "partial"),
            "a failure": ([Check(EXIT_STATUS, False, "")], "fail"),
            "evidence missing too": ([Check(EXIT_STATUS, True, ""), Check(SOLID_GRAY, None, "")], "not judged"),
        }
        for case, (checks, expected) in cases.items():
            with self.subTest(case):
                self.assertEqual(verdict(checks + [left_out]), expected)
        self.assertTrue(left_out.as_dict()["by_setup"])

    def test_without_a_probe_the_drawing_is_the_evidence(self):
        cases = {
            "drew, printed nothing": (good_run(), set()),
            "drew nothing": (good_run(samples=[frame(CONSOLE, 0.1 * i) for i in range(20)], after=frame(CONSOLE)),
                             {GOP_FOUND}),
            "printed the failure line": (failure_line_run(), {GOP_FOUND}),
        }
        for case, (run, expected) in cases.items():
            with self.subTest(case):
                self.assertEqual(failed(run, None) & {GOP_FOUND, MODE_KEPT}, expected)
        # A probe that ran and left no report is no evidence either way.
        self.assertEqual(not_judged(good_run(), None, probe_ran=True), {GOP_FOUND})
        self.assertEqual(failed(good_run(), None, probe_ran=True), set())
        detail = {c.name: c.detail for c in judge(good_run(), None, display_attached=True)}
        self.assertIn("no probe ran", detail[GOP_FOUND])
        self.assertIn("no report of the firmware's mode", detail[MODE_KEPT])

    def test_the_mode_asked_for_is_the_mode_drawn(self):
        self.assertEqual(failed(good_run(), asked_mode=(W, H)), set())
        for asked in ((W + 1, H), (W, H - 1)):
            with self.subTest(asked):
                self.assertEqual(failed(good_run(), asked_mode=asked), {MODE_AS_ASKED})
        self.assertNotIn(MODE_AS_ASKED, {c.name for c in judge(good_run(), PROBE, display_attached=True)})

    def test_a_mode_the_firmware_does_not_offer_is_the_askers_not_the_firmwares(self):
        listing = dict(PROBE, modes=[{"number": 0, "resolution": [W, H]}, {"number": 1, "resolution": [640, 480]}])
        cases = {
            # asked: (passed, words, cases)
            (640, 480): (False, "the firmware offers 640x480 (mode 1) but started in %dx%d" % (W, H),
                         ("set %dx%d" % (W, H),)),
            (99999, 99999): (None, "not judged: the firmware offers no 99999x99999 mode (its 2 modes go up to "
                             "640x480): ask for one it offers", ()),
        }
        for asked, (passed, words, cases_) in cases.items():
            with self.subTest(asked):
                found = {c.name: c for c in judge(good_run(), listing, display_attached=True, asked_mode=asked)}
                self.assertEqual((found[MODE_AS_ASKED].passed, found[MODE_AS_ASKED].cases), (passed, cases_))
                self.assertIn(words, found[MODE_AS_ASKED].detail)
        # No list of modes to tell: the firmware's, as before.
        blind = {c.name: c for c in judge(good_run(), PROBE, display_attached=True, asked_mode=(99999, 99999))}
        self.assertIs(blind[MODE_AS_ASKED].passed, False)

    def test_cost_per_fill_is_a_figure_unless_given_a_budget(self):
        # 2.0 s over 255 fills, less the pauses: (2.0 - 1.275) / 255 s = 2.84 ms each.
        self.assertNotIn(COST_PER_FILL, {c.name for c in judge(good_run(), PROBE, display_attached=True)})
        self.assertEqual(failed(good_run(), fill_ms=2.85), set())
        self.assertEqual(failed(good_run(), fill_ms=2.84), {COST_PER_FILL})

    def test_mode_change_fails_mode_kept(self):
        run = good_run(after=frame(gray(254, 8, 8), 2.0, 8, 8))
        self.assertIn(MODE_KEPT, failed(run))

    def test_first_fill_caught_over_the_console_is_no_fault(self):
        samples = [frame(over(0, 3, CONSOLE), 0.01), frame(over(0, 5, CONSOLE), 0.02)] + sweep(range(8, 255, 8))
        self.assertEqual(failed(good_run(samples=samples)), set())

    def test_a_fill_that_stops_part_way_every_time_is_caught(self):
        # Level after level over the top half only: the bottom keeps the console.
        samples = [frame(over(level, H // 2, CONSOLE), 0.01 * i) for i, level in enumerate(range(0, 255, 8))]
        run = good_run(samples=samples, after=frame(over(254, H // 2, CONSOLE), 2.0))
        self.assertEqual(failed(run), {SOLID_GRAY, LAST_SCREEN})

    def test_without_graphics_output(self):
        run = failure_line_run(duration=0.05)
        nothing = {"instances": 0, "modes": []}
        self.assertEqual(failed(run, nothing, display=False), set())
        run.duration = 1.3  # as long as the pauses: they were taken
        self.assertEqual(failed(run, nothing, display=False), {FAILURE_AT_ONCE})
        run.duration, run.console = 0.05, ""
        self.assertEqual(failed(run, nothing, display=False), {CONSOLE_TEXT})
        # A display was attached, but the firmware offers no Graphics Output for it.
        run.console = failure_line_run().console
        self.assertEqual(failed(run, nothing, display=True), {GOP_FOUND})


class Undriven(unittest.TestCase):
    """A display device the firmware is known to have no driver for is
    said where no Graphics Output was found, and nowhere else."""

    def test_the_firmware_with_no_driver_for_the_device_is_named(self):
        from harness.arches import ARCHES, Firmware
        from harness.families import uefi
        from harness.session import Display, Plan
        aa64 = ARCHES["aa64"]
        own = Firmware("uefi", "mine.fd", "/tmp/mine.fd", own=True)
        cases = {
            "a device AAVMF drives": (Plan(aa64, "x.efi", displays=(Display("ramfb"),)), ""),
            "one it does not": (Plan(aa64, "x.efi", displays=(Display("VGA"),)),
                                "AAVMF has no driver for VGA: it drives ramfb, virtio-gpu-pci (--device, DEVICE=)"),
            "a build of one's own": (Plan(aa64, "x.efi", firmware=own, displays=(Display("VGA"),)), ""),
            "no display": (Plan(aa64, "x.efi", displays=()), ""),
        }
        for case, (plan, said) in cases.items():
            with self.subTest(case):
                self.assertEqual(uefi.undriven(plan), said)
        why = "AAVMF has no driver for VGA"
        found = {c.name: c for c in judge(failure_line_run(), {"instances": 0}, display_attached=True, undriven=why)}
        self.assertIs(found[GOP_FOUND].passed, False)
        self.assertTrue(found[GOP_FOUND].detail.endswith("; " + why), found[GOP_FOUND].detail)
        drew = {c.name: c for c in judge(good_run(), PROBE, display_attached=True, undriven=why)}
        self.assertNotIn(why, drew[GOP_FOUND].detail)


if __name__ == "__main__":
    unittest.main()
