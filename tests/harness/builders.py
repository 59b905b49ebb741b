"""Synthetic screens and runs for the fast tests: frames made whole by the
harness's own classify, as a screendump would be, and runs made of them."""

import json
import os
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from harness.checks import COST_PER_FILL, IDS  # noqa: E402
from harness.follow import Run  # noqa: E402
from harness.exerciser import stage_arguments  # noqa: E402
from harness.grayramp import FAILURE_LINE, STEPS  # noqa: E402
from harness.screen import classify  # noqa: E402
from harness.stick.judge import FORMAT, judge_evidence  # noqa: E402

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
    "blt": ("blt.fill=pass 2 cases", "blt.to_video=pass 6 cases", "blt.to_buffer=pass 4 cases",
            "blt.video_to_video=pass 7 cases"),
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


# -- the stick --------------------------------------------------------------

STICK_MODE = EXERCISE_MODE  # the exerciser's findings of exercise_text are of this mode
HZ = 1000000  # a microsecond clock
PAUSE_TICKS = 5000  # GrayRamp's 5 ms pause, in ticks


def readback(kind="solid", rgb=(0, 0, 0), width=STICK_MODE[0], height=STICK_MODE[1], **more):
    """A readback's summary as the runner writes it; its CRC tells screens apart."""
    summary = {"width": width, "height": height, "kind": kind, "rgb": "#%02x%02x%02x" % rgb,
               "crc32": "0x%08x" % zlib.crc32(json.dumps([kind, rgb, width, height, more], sort_keys=True).encode())}
    summary.update(more)
    return summary


def gray_readback(level, **more):
    return readback(rgb=(level,) * 3, **more)


TEXT = readback("other", (0, 0, 0), uniform_rows=16, first_other_column=8, colours=["#000000", "#aaaaaa"])
SW, SH = STICK_MODE
STICK_PROBE = "\r\n".join(["grayramp-probe=1", "instances=1", "located=0x7E000000", "max_mode=1", "current_mode=0",
                     "mode.0=%dx%d pixel_format=BGR pixels_per_scan_line=%d" % (SW, SH, SW), "pixel_format=BGR",
                     "pixels_per_scan_line=%d" % SW, "resolution=%dx%d" % (SW, SH),
                     "frame_buffer_base=0x80000000", "frame_buffer_size=0x3e800", "end"]) + "\r\n"


def stick_report(**changes):
    """A boot on firmware that does everything right, as the runner reports
    it, unless changes ({key: value} at the top, or a function of the
    report) say otherwise; its "checks" those the evidence shows, unless
    changes give them."""
    fills = [{"x": 0, "y": 0, "width": SW, "height": SH, "color": "#%02x%02x%02x" % ((level,) * 3), "status": "0x0",
              "start": level * (1000 + PAUSE_TICKS), "ticks": 1000, "screen": gray_readback(level), "frame_buffer": "same"}
             for level in range(STEPS)]
    starts = stage_arguments()  # as the runner starts them on a stick with no modes.txt
    outputs = exercise_text([start[0] for start in starts]).decode().split("grayramp-exercise=1")[1:]
    found = {
        "grayramp-stick": FORMAT, "report": "0001", "arch": "x64",
        "firmware": {"vendor": "EDK II", "revision": "0x10000", "uefi_revision": "0x20046"},
        "clock": {"source": "rdtsc", "hz": HZ, "calibration_us": 100000},
        "steps": ["loading nothing"], "drivers": [],
        "probe": {"status": "0x0", "ticks": 1000, "output": STICK_PROBE},
        "grayramp": {"status": "0x0", "console": "", "ticks": STEPS * (1000 + PAUSE_TICKS) + 40000,
                     "observer_ticks": 40000,
                     "mode_before": {"width": SW, "height": SH, "pixel_format": "BGR", "pixels_per_scan_line": SW},
                     "mode_after": {"width": SW, "height": SH, "pixel_format": "BGR", "pixels_per_scan_line": SW},
                     "before": TEXT, "after": gray_readback(STEPS - 1), "fills": fills, "fills_dropped": 0, "other_blts": 0},
        "exercise": [{"arguments": list(start), "status": "0x0", "ticks": 500000,
                      "output": "grayramp-exercise=1" + output} for start, output in zip(starts, outputs)],
        "verdict": "no fault seen", "verdict_detail": "255 fills",
    }
    for key, value in changes.items():
        if callable(value):
            value(found)
        else:
            found[key] = value
    if "checks" not in found:
        found["checks"] = evidence_checks(found)
    return found


def evidence_checks(found):
    """The report's "checks" as the runner writes them, judged from its
    evidence by the host's rules (which test_contract holds the runner's
    to); cost per fill the figure the board makes it."""
    checks = [dict({"id": c.id, "status": c.status, "detail": c.detail},
                   **({"cases": list(c.cases)} if c.cases else {})) for c in judge_evidence(found)]
    return checks + [{"id": IDS[COST_PER_FILL], "status": "not judged",
                      "detail": "not judged without a budget (./grayramp report --fill-ms): 1000 us per fill over the pauses"}]


# What YAML's emitter escapes in a double-quoted scalar, by its letter.
YAML_ESCAPES = {"\0": "0", "\a": "a", "\b": "b", "\t": "t", "\n": "n", "\v": "v", "\f": "f", "\r": "r",
                "\x1b": "e", '"': '"', "\\": "\\", "\x85": "N", "\xa0": "_", "\u2028": "L", "\u2029": "P"}


def yaml_quoted(text):
    """text as PyYAML writes a double-quoted scalar (no unicode allowed)."""
    out = []
    for ch in text:
        if ch in YAML_ESCAPES:
            out.append("\\" + YAML_ESCAPES[ch])
        elif " " <= ch <= "~":
            out.append(ch)
        else:
            code = ord(ch)
            out.append("\\x%02X" % code if code <= 0xFF else "\\u%04X" % code if code <= 0xFFFF else "\\U%08X" % code)
    return '"%s"' % "".join(out)


def lava_log(lines, feedback_from=None, server=False):
    """A LAVA log of the board's console lines as lava-dispatcher 2023.01
    writes one (tests/harness/data/lava-run.log is a real one, which
    test_lava holds this to): each line with every " escaped and every CR
    and ESC dropped, then a record of YAML, flow style, every scalar
    double-quoted; the lines from feedback_from on read after the test
    action, as feedback. server: as the server's output.yaml keeps it,
    each record a list's item."""
    records = []
    for number, line in enumerate(lines):
        message = line.replace('"', '\\"').replace("\r", "").replace("\x1b", "")
        feedback = feedback_from is not None and number >= feedback_from
        records.append('%s{"dt": "2026-01-01T00:00:%02d.%06d", "lvl": "%s", "msg": %s%s}\n' % (
            "- " if server else "", number // 1000000 % 60, number % 1000000, "feedback" if feedback else "target",
            yaml_quoted(message), ', "ns": "common"' if feedback else ""))
    return "".join(records)
