"""Each rule of the verdict pinned on both sides of its bound: a synthetic
run just inside it passes, one just outside fails that check and no
other. The bounds come from GrayRamp's constants and the verdict's own
(harness.grayramp, harness.checks), never from copies of them."""

import unittest

from builders import H, W, console, frame, good_run, gray, over, sweep  # first: puts the repository on the path
from harness.checks import (CONSOLE_TEXT, DARK_START, EXIT_STATUS, FAILURE_AT_ONCE, GOP_FOUND, LAST_SAMPLE,
                            LAST_SCREEN, LEVELS_RISE, MIN_LEVELS_SEEN, MODE_KEPT, NEAR_THE_END, NO_WHITE,
                            PAUSES_TAKEN, SOLID_GRAY, SWEEP_SEEN, judge)
from harness.follow import Run
from harness.grayramp import FAILURE_LINE, LAST_LEVEL, PAUSES_SECONDS

PROBE = {"instances": 1, "resolution": [W, H]}
ODD = 50  # far from any level a case puts next to it


def pixel(rgb):
    return bytes(rgb)


def with_sample(index, pixels):
    """The good sweep with its sample at index replaced by pixels."""
    samples = sweep()
    samples[index] = frame(pixels, samples[index].elapsed)
    return good_run(samples=samples)


def levels_run(levels):
    """A sweep of exactly these levels, then the last level."""
    return good_run(samples=sweep(levels))


def failing(run, probe=PROBE, display=True, drawn_over_by=None):
    """The checks that did not pass (failed or not judged)."""
    return {c.name for c in judge(run, probe, display_attached=display, drawn_over_by=drawn_over_by)
            if c.passed is not True}


def failure_path(console_text=FAILURE_LINE + "\r\n", duration=0.01, status="0x0"):
    return Run(None, [], None, duration, 0, console=console_text, status=status)


class Bounds(unittest.TestCase):
    def check(self, cases, **judging):
        for case, (run, expected) in cases.items():
            with self.subTest(case):
                self.assertEqual(failing(run, **judging), expected)

    def test_exit_status(self):
        self.check({
            "success": (good_run(status="0x0"), set()),
            "a warning": (good_run(status="0x1"), {EXIT_STATUS}),
            "an error, 32-bit": (good_run(status="0x80000007"), {EXIT_STATUS}),
            "an error, 64-bit": (good_run(status="0x8000000000000003"), {EXIT_STATUS}),
            "none recorded": (good_run(status=""), {EXIT_STATUS}),
            "the boot manager's words": (good_run(status="failed to start Boot0001: Aborted"), {EXIT_STATUS}),
        })

    def test_console_text_when_drawing(self):
        self.check({
            "nothing": (good_run(console=""), set()),
            "one space": (good_run(console=" "), {CONSOLE_TEXT}),
            "an empty line": (good_run(console="\r\n"), {CONSOLE_TEXT}),
        })

    def test_console_text_on_the_failure_path_byte_for_byte(self):
        line = FAILURE_LINE
        self.check({
            "the line and CR LF": (failure_path(line + "\r\n"), set()),
            "without its line end": (failure_path(line), {CONSOLE_TEXT}),
            "LF only": (failure_path(line + "\n"), {CONSOLE_TEXT}),
            "twice": (failure_path((line + "\r\n") * 2), {CONSOLE_TEXT}),
            "after other text": (failure_path("x" + line + "\r\n"), {CONSOLE_TEXT}),
            "a space before the line end": (failure_path(line + " \r\n"), {CONSOLE_TEXT}),
            "one letter changed": (failure_path(line.lower() + "\r\n"), {CONSOLE_TEXT}),
            "nothing": (failure_path(""), {CONSOLE_TEXT}),
        }, probe={"instances": 0}, display=False)

    def test_failure_line_at_once(self):
        # Returning in under three quarters of the pauses' time shows they were not taken.
        bound = PAUSES_SECONDS * 0.75
        self.check({
            "just under": (failure_path(duration=bound - 0.001), set()),
            "at the bound": (failure_path(duration=bound), {FAILURE_AT_ONCE}),
            "all the pauses": (failure_path(duration=PAUSES_SECONDS), {FAILURE_AT_ONCE}),
        }, probe={"instances": 0}, display=False)

    def test_graphics_output_found(self):
        self.check({"one instance": (good_run(), set())}, probe={"instances": 1, "resolution": [W, H]})
        self.assertIn(GOP_FOUND, failing(failure_path(), probe={"instances": 0}, display=True))
        self.assertNotIn(GOP_FOUND, failing(failure_path(), probe={"instances": 0}, display=False))

    def test_one_solid_gray_on_every_channel_and_every_pixel(self):
        level = 80  # the sample at index 10 of the sweep
        cases = {
            "gray": (with_sample(10, gray(level)), set()),
            "caught between neighbouring levels": (with_sample(10, over(level + 1, 3, gray(level))), set()),
            "caught between levels two apart": (with_sample(10, over(level + 2, 3, gray(level))), {SOLID_GRAY}),
            "the old level over the new": (with_sample(10, over(level - 1, 3, gray(level))), {SOLID_GRAY}),
        }
        # The firmware draws one more console line after the looks began (a
        # boot manager writes its line to the serial port first): before the
        # first fill that is the screen the image draws over, after it a fault.
        line = bytearray(console())
        line[(H - 1) * W * 3:] = gray(152, h=1)
        drawing = frame(bytes(line))
        cases["the firmware's line, drawn before the first fill"] = (good_run(samples=[drawing] + sweep()), set())
        # A runner's own readback just before the image starts is the screen
        # before: what differs from it is the image's.
        cases["a line before the first fill, on the runner's readbacks"] = (
            good_run(samples=[drawing] + sweep(), looked=False), {SOLID_GRAY})
        # Where no fill follows, nothing is the firmware's: a white corner
        # that no fill ever covered is the image's, and shown.
        corner = bytearray(bytes(line))
        corner[0:3] = pixel((255, 255, 255))
        cases["no fill after it: the samples are the image's"] = (
            good_run(samples=[frame(bytes(corner))] * MIN_LEVELS_SEEN),
            {SOLID_GRAY, NO_WHITE, SWEEP_SEEN})
        cases["the firmware's line, drawn after it"] = (good_run(samples=sweep()[:3] + [drawing] + sweep()[3:]),
                                                       {SOLID_GRAY, LEVELS_RISE})
        for channel in range(3):
            rgb = [level] * 3
            rgb[channel] += 1
            cases["channel %d one off" % channel] = (with_sample(10, pixel(rgb) * (W * H)), {SOLID_GRAY})
        for where, index in {"first": 0, "middle": W * H // 2 + 3, "last": W * H - 1}.items():
            pixels = bytearray(gray(level))
            pixels[index * 3:index * 3 + 3] = pixel((ODD, ODD, ODD))
            # The top-left pixel is where the level is read: astray there, the level falls too.
            cases["one pixel astray, %s" % where] = (with_sample(10, bytes(pixels)),
                                                     {SOLID_GRAY} | ({LEVELS_RISE} if index == 0 else set()))
        self.check(cases)

    def test_levels_never_fall(self):
        self.check({
            "the same level twice": (levels_run([0, 8, 16, 16] + list(range(24, 255, 8))), set()),
            "one level lower": (levels_run([0, 8, 16, 15] + list(range(24, 255, 8))), {LEVELS_RISE}),
        })

    def test_white_never_shown(self):
        self.check({
            "the last level last": (levels_run(list(range(0, 255, 8)) + [LAST_LEVEL]), set()),
            "white in a sample": (levels_run(list(range(0, 255, 8)) + [255]), {NO_WHITE}),
            "white caught over the last level": (
                good_run(samples=sweep() + [frame(over(255, 3, gray(LAST_LEVEL)), 1.9)]), {NO_WHITE}),
            "white at the end": (good_run(after=frame(gray(255), 2.0)), {NO_WHITE, LAST_SCREEN}),
            "white under a fill": (good_run(samples=sweep() + [frame(over(LAST_LEVEL, 3, gray(255)), 1.9)]),
                                   {NO_WHITE, SOLID_GRAY}),
        })

    def test_sweep_seen(self):
        step = 12
        enough = [i * step for i in range(MIN_LEVELS_SEEN)]
        dark = DARK_START - 1
        self.check({
            "just enough levels": (levels_run(enough), set()),
            "one level short": (levels_run(enough[:-1] + enough[-2:-1]), {SWEEP_SEEN}),
            "starting just dark enough": (levels_run([dark + i * step for i in range(MIN_LEVELS_SEEN)]), set()),
            "starting one level too light": (levels_run([dark + 1 + i * step for i in range(MIN_LEVELS_SEEN)]),
                                             {SWEEP_SEEN}),
        })
        # Fewer looks than the levels asked for: too few to judge, and not the firmware's failure.
        seldom = {c.name: c for c in judge(levels_run(enough[:-1]), PROBE, display_attached=True)}[SWEEP_SEEN]
        self.assertIsNone(seldom.passed, seldom.detail)
        self.assertIn("%d looks at the screen" % (MIN_LEVELS_SEEN - 1), seldom.detail)
        # One sample a fill (the stick's readbacks): as few fills are the firmware's, and fail.
        few = levels_run(enough[:-1])
        few.looked = False
        sweep = {c.name: c for c in judge(few, PROBE, display_attached=True)}[SWEEP_SEEN]
        self.assertIs(sweep.passed, False, sweep.detail)

    def test_last_screen_over_the_whole_mode(self):
        last = bytearray(gray(LAST_LEVEL))
        last[-3:] = pixel((LAST_LEVEL - 1,) * 3)
        self.check({
            "the last level": (good_run(after=frame(gray(LAST_LEVEL), 2.0)), set()),
            "one level short": (good_run(after=frame(gray(LAST_LEVEL - 1), 2.0)), {LAST_SCREEN}),
            "its last pixel one short": (good_run(after=frame(bytes(last), 2.0)), {LAST_SCREEN}),
            "a channel one short": (good_run(after=frame(pixel((LAST_LEVEL, LAST_LEVEL, LAST_LEVEL - 1)) * (W * H),
                                                         2.0)), {LAST_SCREEN}),
        })

    def test_mode_kept(self):
        self.check({"the same mode throughout": (good_run(), set())})
        # The firmware reports one more line than was drawn, or the mode changes during the run.
        self.assertEqual(failing(good_run(), probe={"instances": 1, "resolution": [W, H + 1]}),
                         {MODE_KEPT, LAST_SCREEN})
        self.assertEqual(failing(good_run(after=frame(gray(LAST_LEVEL, W, H + 1), 2.0, W, H + 1))),
                         {MODE_KEPT, LAST_SCREEN})
        # The screen before the run in another mode, then the sweep in the one reported.
        self.assertEqual(failing(good_run(before=frame(console(W, H + 1), 0.0, W, H + 1))), {MODE_KEPT})

    def test_pauses_taken(self):
        self.check({
            "exactly the pauses": (good_run(duration=PAUSES_SECONDS), set()),
            "a millisecond short": (good_run(duration=PAUSES_SECONDS - 0.001), {PAUSES_TAKEN}),
        })

    def test_last_sample_before_the_firmware_draws_again(self):
        def ending(pixels):
            samples = sweep(range(0, NEAR_THE_END - 20, 8)) + [frame(pixels, 1.9)]
            return good_run(samples=samples, after=samples[-1])
        self.check({
            "at the bound": (ending(gray(NEAR_THE_END)), set()),
            "one level short of it": (ending(gray(NEAR_THE_END - 1)), {LAST_SAMPLE}),
            "the last level": (ending(gray(LAST_LEVEL)), set()),
            "caught between the last two levels": (ending(over(LAST_LEVEL, 3, gray(LAST_LEVEL - 1))), set()),
            "caught between levels two apart": (ending(over(LAST_LEVEL, 3, gray(LAST_LEVEL - 2))),
                                                {LAST_SAMPLE, SOLID_GRAY}),
            "not gray": (ending(pixel((LAST_LEVEL, LAST_LEVEL, LAST_LEVEL - 1)) * (W * H)),
                         {LAST_SAMPLE, SOLID_GRAY}),
            "white": (ending(gray(255)), {LAST_SAMPLE, NO_WHITE}),
        }, drawn_over_by="the boot manager")


if __name__ == "__main__":
    unittest.main()
