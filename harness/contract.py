"""What GopExerciser promises its readers, read from the header the images
compile (gop/Contract.h): its stages in order, whether each draws, the
keys of each one's findings (a key ending in "." stands for a numbered
family, mode.0, mode.1, ...), the result words, and the word a stage of
mode words takes when none are asked for, so that the harness
never reads the exerciser's lines by a copy that has drifted. And, from
runner/LabLines.h, what the stick's runner prints for a lab: its case
lines, their monitor pattern, and its report's lines (harness.capture)."""

import os
import re
from dataclasses import dataclass

# Read as the harness is imported, from the checkout it is part of, as
# harness.grayramp reads GrayRamp's source (and for the same reason).
from harness import REPO

SOURCE = os.path.join(REPO, "gop", "Contract.h")
WORDS = {"kNoWords": "none", "kOptionalAll": "optional all", "kModeWords": "modes"}


@dataclass(frozen=True)
class ContractStage:
    name: str
    words: str  # one of WORDS' values
    draws: bool
    keys: tuple  # the finding keys, in the order printed; SCREEN_KEY last where it draws


def _found(pattern, text, what, path):
    found = re.search(pattern, text, re.S)
    if not found:
        raise ImportError("%s: no %s of the form the harness reads" % (path, what))
    return found.group(1)


def _strings(text):
    return tuple(re.findall(r'"([^"\\]*)"', text))


def read(text, path=SOURCE):
    """(stages, result words, screen key, default mode word) from the text
    of the header at path."""
    results = _strings(_found(r"kResultWords\[\]\s*=\s*\{([^}]*)\};", text, "kResultWords", path))
    screen = _found(r'kScreenKey\s*=\s*"([^"\\]*)";', text, "kScreenKey", path)
    default_modes = _found(r'kDefaultModeWord\s*=\s*"([^"\\]*)";', text, "kDefaultModeWord", path)
    table = _found(r"ExerciserStage\s+kExerciserStages\[\]\s*=\s*\{(.*?)\n\};", text, "kExerciserStages", path)
    stages = []
    for line in table.splitlines():
        line = line.strip()
        if not line or line.startswith("//"):
            continue
        row = re.fullmatch(r'\{"([^"\\]+)",\s*(\w+),\s*(true|false),\s*\{([^}]*)\}\},', line)
        if not row or row.group(2) not in WORDS:
            raise ImportError("%s: a stage the harness cannot read: %s" % (path, line))
        draws = row.group(3) == "true"
        stages.append(ContractStage(row.group(1), WORDS[row.group(2)], draws,
                                    _strings(row.group(4)) + ((screen,) if draws else ())))
    if not stages or not results:
        raise ImportError("%s: no stages or no result words" % path)
    return tuple(stages), results, screen, default_modes


def load(path):
    """read() of the header at path."""
    with open(path, encoding="utf-8") as f:
        return read(f.read(), path)


STAGES, RESULTS, SCREEN_KEY, DEFAULT_MODE_WORD = load(SOURCE)

BY_NAME = {stage.name: stage for stage in STAGES}



# -- what the stick's runner prints for a lab (runner/LabLines.h) ------------

LAB_SOURCE = os.path.join(REPO, "runner", "LabLines.h")
LAB_STRINGS = ("kCasesStart", "kCasesEnd", "kCasePrefix", "kReportPrefix", "kVerdictCase", "kCasePattern")


@dataclass(frozen=True)
class LabLines:
    cases_start: str
    cases_end: str
    case_prefix: str
    report_prefix: str
    verdict_case: str
    case_pattern: str  # Python's re, as a lab's monitor takes it
    results: tuple  # a lab's result for each of the report's status words, in their order
    report_chunk: int  # the report's bytes a line, at most


def read_lab(text, path=LAB_SOURCE):
    """The runner's lines for a lab, from the text of the header at path."""
    found = {}
    for name in LAB_STRINGS:
        match = re.search(r'\b%s\[\]\s*=\s*(?:R"\(([^\n]*?)\)"|"([^"\\\n]*)");' % name, text)
        if not match:
            raise ImportError("%s: no %s of the form the harness reads" % (path, name))
        found[name] = match.group(1) if match.group(1) is not None else match.group(2)
    results = _strings(_found(r"kLabResults\[\]\s*=\s*\{([^}]*)\};", text, "kLabResults", path))
    chunk = int(_found(r"kReportChunk\s*=\s*(\d+);", text, "kReportChunk", path))
    return LabLines(*(found[name] for name in LAB_STRINGS), results, chunk)


def load_lab(path):
    """read_lab() of the header at path."""
    with open(path, encoding="utf-8") as f:
        return read_lab(f.read(), path)


LAB = load_lab(LAB_SOURCE)
