"""GopExerciser's findings: what the firmware's Graphics Output does when it
is used as an operating system and a boot loader use it.

GopExerciser.efi (exerciser/) runs one stage per start, from the Shell
after GrayRamp, and prints key=value lines that the Shell appends to the
report disk's EXERCISE.TXT, in the format gop/Contract.h describes; its
stages, their keys and the result words are read from there
(harness.contract).

After each start the harness takes a screendump, to compare with the
stage's picture (harness.pattern).
"""

import re
import sys
from dataclasses import dataclass, field

from harness import contract

EXERCISER_IMAGE = "GopExerciser.efi"
EXERCISE_FILE = "EXERCISE.TXT"
# Every stage runs on every boot, in contract.STAGES' order: the stage of
# mode words ("modes", last) with the modes asked for, else with
# DEFAULT_MODES (one mode other than the current one, and back).
MODES_STAGE = next(s.name for s in contract.STAGES if s.words == "modes")
DEFAULT_MODES = (contract.DEFAULT_MODE_WORD,)
DRAWING_STAGES = tuple(s.name for s in contract.STAGES if s.draws)
RESULTS = contract.RESULTS
# A mode asked for, as the exerciser's ParseModeAsked takes it (a number, or
# a size WxH): tests/harness/test_contract.py holds the two to agreement by
# running the real exerciser on the words either side of it.
MODE_ASKED = re.compile(r"^(\d+|\d+x\d+)$")


@dataclass
class Finding:
    result: str  # one of RESULTS
    detail: str


@dataclass
class Stage:
    """One start of the exerciser, as its lines tell it."""
    name: str
    complete: bool = False  # its end line was there
    mode: tuple = None  # (width, height) when the stage began
    findings: dict = field(default_factory=dict)  # key -> Finding, in the order printed
    values: dict = field(default_factory=dict)  # other key=value lines (instances, located, ...)

    @property
    def screen(self):
        return self.findings.get("screen")


def parse_modes(text):
    """The modes asked for (MODES=): "all", the default word of
    DEFAULT_MODES, or numbers and sizes separated by commas or spaces.
    Returns the exerciser's arguments."""
    words = [w for w in re.split(r"[,\s]+", (text or "").strip().lower()) if w]
    if words in (["all"], list(DEFAULT_MODES)):
        return tuple(words)
    bad = [w for w in words if not MODE_ASKED.match(w)]
    if not words or bad:
        raise ValueError("MODES=%s: give all or %s (each alone), or mode numbers and sizes such as 0,2,1024x768%s" % (
            text, DEFAULT_MODES[0], " (%r is neither)" % bad[0] if bad else ""))
    return tuple(words)


def stage_arguments(modes=None, all_instances=False):
    """The exerciser's arguments for each start, in order: the modes stage
    with modes, or DEFAULT_MODES where none are asked."""
    return [(stage.name, "all") if all_instances and stage.words == "optional all" else
            (stage.name,) + tuple(modes or DEFAULT_MODES) if stage.words == "modes" else (stage.name,)
            for stage in contract.STAGES]


def parse_exercise(data):
    """{stage name: Stage} from EXERCISE.TXT (ASCII; None or b"" when the
    exerciser wrote nothing). A stage whose end line is missing is kept,
    incomplete, with what it printed."""
    stages = {}
    current = None
    for line in (data or b"").decode("latin-1").replace("\r", "").split("\n"):
        key, _, value = line.strip().partition("=")
        if key == "stage":
            current = stages[value] = Stage(value)
        elif current is None or not key:
            continue
        elif key == "end" and value == current.name:
            current.complete = True
            current = None
        elif key == "mode" and "x" in value:
            width, _, height = value.partition("x")
            if width.isdigit() and height.isdigit():
                current.mode = (int(width), int(height))
        else:
            result, _, detail = value.partition(" ")
            if result in RESULTS:
                current.findings[key] = Finding(result, detail.strip())
            else:
                current.values[key] = value
    return stages


if __name__ == "__main__":
    # python3 -m harness.exerciser modes TEXT: the modes stage's arguments for
    # MODES=TEXT, one line, for the Makefile; the error in one line if none.
    try:
        print(" ".join(parse_modes(sys.argv[2] if sys.argv[1:2] == ["modes"] and len(sys.argv) == 3 else None)))
    except ValueError as error:
        sys.exit("error: %s" % error)
