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


# -- the exerciser ---------------------------------------------------------

EXERCISE_MODE = (320, 200)  # the smallest mode its Blt cases fit in
PASSING = {
    "facts": ("facts=pass 3 modes queried; mode 0 320x200 BGR, PixelsPerScanLine 320",),
    "framebuffer": ("framebuffer.read=pass every pixel as drawn", "framebuffer.write=pass every pixel as written"),
    "blt": ("blt.fill=pass 2 cases", "blt.to_video=pass 4 cases", "blt.to_buffer=pass 2 cases",
            "blt.video_to_video=pass 5 cases"),
    "invalid": ("invalid.operation=pass EFI_INVALID_PARAMETER for each", "invalid.rectangle=pass an error for each",
                "invalid.set_mode=pass EFI_UNSUPPORTED"),
    "modes": ("mode.0=pass 320x200 BGR: set, facts as listed, cleared, last line reachable, fill covers",
              "restore=pass mode 0 back"),
}


def exercise_text(stages, changes=None, mode=EXERCISE_MODE, incomplete=()):
    """EXERCISE.TXT as the exerciser writes it for these stage names, every
    finding passing and every picture read back right, unless changes
    ({key: "RESULT DETAIL", or None to leave the line out}, in the first
    stage that prints that key) say otherwise;
    the stages in incomplete lack their end line."""
    from harness.exerciser import DRAWING_STAGES
    changes = dict(changes or {})
    lines = []
    for stage in stages:
        found = list(PASSING[stage]) + (["screen=pass as drawn"] if stage in DRAWING_STAGES else [])
        lines += ["grayramp-exercise=1", "stage=" + stage, "mode=%dx%d" % mode]
        for line in found:
            key = line.split("=")[0]
            value = changes.pop(key, line.split("=", 1)[1])
            if value is not None:
                lines.append("%s=%s" % (key, value))
        if stage not in incomplete:
            lines.append("end=" + stage)
    assert not changes, "no such finding: %s" % ", ".join(changes)
    return ("\r\n".join(lines) + "\r\n").encode("ascii")


def stage_runs(arguments, mode=EXERCISE_MODE, screens=None):
    """The StageRun of each start, its screen the stage's picture unless
    screens ({stage name: (w, h, RGB)}) says otherwise."""
    from harness.pattern import stage_picture
    from harness.session import StageRun
    screens = screens or {}
    return [StageRun(tuple(a), Run(None, [], None, 0.5, 0, status="0x0"),
                     screens.get(a[0], stage_picture(a[0], *mode))) for a in arguments]
