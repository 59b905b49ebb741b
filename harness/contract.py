"""What GopExerciser promises its readers, read from the header the images
compile (gop/Contract.h): its stages in order, whether each draws, the
keys of each one's findings (a key ending in "." stands for a numbered
family, mode.0, mode.1, ...) and the result words, so that the harness
never reads the exerciser's lines by a copy that has drifted."""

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
    """(stages, result words, screen key) from the text of the header at path."""
    results = _strings(_found(r"kResultWords\[\]\s*=\s*\{([^}]*)\};", text, "kResultWords", path))
    screen = _found(r'kScreenKey\s*=\s*"([^"\\]*)";', text, "kScreenKey", path)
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
    return tuple(stages), results, screen


def load(path):
    """read() of the header at path."""
    with open(path, encoding="utf-8") as f:
        return read(f.read(), path)


STAGES, RESULTS, SCREEN_KEY = load(SOURCE)

BY_NAME = {stage.name: stage for stage in STAGES}

