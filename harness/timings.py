"""Where a test's time goes, for tools/test-times: each boot's phases,
kept only when GRAYRAMP_TIMINGS names a directory (make test's CTest sets
it, and GRAYRAMP_TEST to the test's name). A boot is its setup (disks and
flash made, QEMU started), the firmware's boot up to the first start it
tells of, and the rest of the run up to power-off. The test's own time
beyond its boots is the harness's.
"""

import json
import os
import time

DIRECTORY = "GRAYRAMP_TIMINGS"
TEST = "GRAYRAMP_TEST"


class BootClock:
    """The phases of one boot, told by session.run as they end."""

    def __init__(self, name):
        self.name = name
        self.started = self.last = time.monotonic()
        self.phases = {}

    def end(self, phase):
        """Ends phase (once: a phase told again is not moved)."""
        if phase not in self.phases:
            now = time.monotonic()
            self.phases[phase] = round(now - self.last, 3)
            self.last = now

    def heard(self, text):
        """A progress line: the first start the family tells of ends the boot."""
        if text.endswith(" started") and "setup" in self.phases:
            self.end("boot")

    def save(self, environ=None):
        environ = os.environ if environ is None else environ
        directory = environ.get(DIRECTORY)
        if not directory:
            return None
        os.makedirs(directory, exist_ok=True)
        record = {"test": environ.get(TEST), "boot": self.name, "phases": self.phases,
                  "seconds": round(time.monotonic() - self.started, 3)}
        path = os.path.join(directory, "%d.jsonl" % os.getpid())
        with open(path, "a") as f:  # one process, one file: no writer shares it
            f.write(json.dumps(record) + "\n")
        return path
