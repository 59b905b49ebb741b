"""What GrayRamp itself does, as the verdict needs to know it: its steps,
its pause and its one failure line, read from the header the application
and the stick's runner compile (application/Sweep.h), so that the verdict
never judges by a copy that has drifted. The verdict imports these, and nothing of the code
that runs the firmware."""

import os
import re

# The source is read as the harness is imported, from the checkout it is
# part of: the verdict's rules and tables are built from these at import
# (no caller has another GrayRamp to judge by), so this and harness.contract
# are the two modules outside the commands that take REPO.
from harness import REPO

SOURCE = os.path.join(REPO, "application", "Sweep.h")


def _constant(text, name, pattern, path):
    found = re.search(r"constexpr\s+\w+\s+%s(?:\[\])?\s*=\s*%s;" % (name, pattern), text)
    if not found:
        raise ImportError("%s: no constant %s of the form the harness reads" % (path, name))
    return found.group(1)


def read(path):
    """(steps, pause in microseconds, failure line) from GrayRamp's header at path."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    # The line without its final line feed; Print writes that as CR LF.
    return (int(_constant(text, "kNumberOfSteps", r"(\d+)", path)),
            int(_constant(text, "kPauseMicroseconds", r"(\d+)", path)),
            _constant(text, "kFailureMessage", r'u"([^"\\]*)\\n"', path))


STEPS, PAUSE_MICROSECONDS, FAILURE_LINE = read(SOURCE)  # levels 0 to STEPS - 1
LAST_LEVEL = STEPS - 1
PAUSES_SECONDS = STEPS * PAUSE_MICROSECONDS / 1e6  # the sweep's pauses alone
