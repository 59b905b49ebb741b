"""What GrayRamp itself does, as the verdict needs to know it: its steps,
its pause and its one failure line, read from the application's own
source (application/GrayRamp.cpp), so that the verdict never judges by a
copy that has drifted. The verdict imports these, and nothing of the code
that runs the firmware."""

import os
import re

from harness import REPO

SOURCE = os.path.join(REPO, "application", "GrayRamp.cpp")


def _constant(text, name, pattern):
    found = re.search(r"constexpr\s+\w+\s+%s(?:\[\])?\s*=\s*%s;" % (name, pattern), text)
    if not found:
        raise ImportError("%s: no constant %s of the form the harness reads" % (SOURCE, name))
    return found.group(1)


with open(SOURCE, encoding="utf-8") as _f:
    _text = _f.read()

STEPS = int(_constant(_text, "kNumberOfSteps", r"(\d+)"))  # levels 0 to STEPS - 1
LAST_LEVEL = STEPS - 1
PAUSE_MICROSECONDS = int(_constant(_text, "kPauseMicroseconds", r"(\d+)"))
PAUSES_SECONDS = STEPS * PAUSE_MICROSECONDS / 1e6  # the sweep's pauses alone
# The line without its final line feed; Print writes that as CR LF.
FAILURE_LINE = _constant(_text, "kFailureMessage", r'u"([^"\\]*)\\n"')
