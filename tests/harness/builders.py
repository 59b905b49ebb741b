"""Synthetic screens and runs for the fast tests: frames made whole by the
harness's own classify, as a screendump would be, and runs made of them."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from harness.follow import Run  # noqa: E402
from harness.grayramp import FAILURE_LINE  # noqa: E402
from harness.screen import classify  # noqa: E402

W, H = 16, 8


def gray(level, w=W, h=H):
    """The pixels of a screen filled with one gray level."""
    return bytes((level,) * 3) * (w * h)


def console(w=W, h=H):
    """The pixels of a screen showing some text: black, with gray dots below."""
    return bytes(3 * w * (h // 2)) + bytes((152, 152, 152, 0, 0, 0)) * (w * h // 4)


def frame(pixels, elapsed=0.0, w=W, h=H):
    return classify(w, h, pixels, taken=elapsed, since=0.0)


def over(level, rows, below, w=W):
    """A fill of level caught after its first rows, over the screen below."""
    return bytes((level,) * 3) * (w * rows) + below[w * rows * 3:]


def sweep(levels=range(0, 255, 8), seconds=0.01):
    """Samples of a rising sweep, one every `seconds`."""
    return [frame(gray(level), seconds * i) for i, level in enumerate(levels)]


def good_run(**changes):
    """A start that drew the whole sweep over the console and returned success."""
    run = Run(before=frame(console()), samples=sweep(), after=frame(gray(254), 2.0), duration=2.0,
              serial_offset=0, console="", status="0x0")
    for name, value in changes.items():
        setattr(run, name, value)
    return run


def failure_line_run(duration=0.01, console_text=FAILURE_LINE + "\r\n", status="0x0"):
    """A start that found no Graphics Output."""
    return Run(before=None, samples=[], after=None, duration=duration, serial_offset=0,
               console=console_text, status=status)
