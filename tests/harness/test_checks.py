"""The verdict's logic on synthetic runs: each property fails on the
evidence that breaks it, and on no other."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from harness.checks import judge, verdict  # noqa: E402
from harness.follow import FAILURE_LINE, Run  # noqa: E402
from harness.screen import classify  # noqa: E402

W, H = 16, 8
CONSOLE = bytes((0, 0, 0)) * (W * H // 2) + bytes((152, 152, 152, 0, 0, 0)) * (W * H // 4)


def gray(level, w=W, h=H):
    return bytes((level,) * 3) * (w * h)


def frame(pixels, elapsed=0.0, w=W, h=H):
    result = classify(w, h, pixels)
    result.digest = str(hash(pixels))
    result.elapsed = elapsed
    return result


def over(level, rows, below):
    """A fill of level caught after its first rows, over the screen below."""
    return bytes((level,) * 3) * (W * rows) + below[W * rows * 3:]


PROBE = {"instances": 1, "resolution": [W, H]}


def sweep(levels=range(0, 255, 8)):
    return [frame(gray(level), 0.01 * i) for i, level in enumerate(levels)]


def good_run(**changes):
    run = Run(before=frame(CONSOLE), samples=sweep(), after=frame(gray(254), 2.0), duration=2.0,
              serial_offset=0, console="", status="0x0")
    for name, value in changes.items():
        setattr(run, name, value)
    return run


def failed(run, probe=PROBE, display=True):
    return {c.name for c in judge(run, probe, display_attached=display) if not c.passed}


class Verdict(unittest.TestCase):
    def test_a_good_run_passes(self):
        checks = judge(good_run(), PROBE, display_attached=True)
        self.assertEqual(verdict(checks), "pass", [c for c in checks if not c.passed])

    def test_each_fault_fails_its_check_only(self):
        cases = {
            "levels fall": (dict(samples=sweep(list(range(0, 160, 8)) + [100] + list(range(160, 255, 8)))),
                            {"levels never fall"}),
            "white shown": (dict(samples=sweep(list(range(0, 250, 10)) + [255])), {"white never shown"}),
            "ends short of 254": (dict(after=frame(gray(253), 2.0)), {"last screen 254 over the whole mode"}),
            "not gray": (dict(samples=sweep()[:10] + [frame(bytes((80, 80, 0)) * (W * H), 0.5)] + sweep()[11:]),
                         {"every sample one solid gray"}),
            "too quick": (dict(duration=1.0), {"pauses taken"}),
            "printed": (dict(console="hello\r\n"), {"console text"}),
            "failed status": (dict(status="0x80000007"), {"exit status"}),
            "never drew": (dict(samples=[frame(CONSOLE, 0.1 * i) for i in range(20)], after=frame(CONSOLE)),
                           {"sweep seen", "last screen 254 over the whole mode"}),
        }
        for case, (changes, expected) in cases.items():
            with self.subTest(case):
                self.assertEqual(failed(good_run(**changes)), expected)

    def test_mode_change_fails_mode_kept(self):
        run = good_run(after=frame(gray(254, 8, 8), 2.0, 8, 8))
        self.assertIn("mode kept", failed(run))

    def test_first_fill_caught_over_the_console_is_no_fault(self):
        samples = [frame(over(0, 3, CONSOLE), 0.01), frame(over(0, 5, CONSOLE), 0.02)] + sweep(range(8, 255, 8))
        self.assertEqual(failed(good_run(samples=samples)), set())

    def test_a_fill_that_stops_part_way_every_time_is_caught(self):
        # Level after level over the top half only: the bottom keeps the console.
        samples = [frame(over(level, H // 2, CONSOLE), 0.01 * i) for i, level in enumerate(range(0, 255, 8))]
        run = good_run(samples=samples, after=frame(over(254, H // 2, CONSOLE), 2.0))
        self.assertEqual(failed(run), {"every sample one solid gray", "last screen 254 over the whole mode"})

    def test_without_graphics_output(self):
        run = Run(before=None, samples=[], after=None, duration=0.05, serial_offset=0,
                  console=FAILURE_LINE + "\r\n", status="0x0")
        nothing = {"instances": 0, "modes": []}
        self.assertEqual(failed(run, nothing, display=False), set())
        run.duration = 1.3  # as long as the pauses: they were taken
        self.assertEqual(failed(run, nothing, display=False), {"failure line at once"})
        run.duration, run.console = 0.05, ""
        self.assertEqual(failed(run, nothing, display=False), {"console text"})
        # A display was attached, but the firmware offers no Graphics Output for it.
        run.console = FAILURE_LINE + "\r\n"
        self.assertEqual(failed(run, nothing, display=True), {"graphics output found"})


if __name__ == "__main__":
    unittest.main()
