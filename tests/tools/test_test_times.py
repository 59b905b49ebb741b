"""tools/test-times.py on a made-up last run: CTest's JUnit file and the
boots' phases as harness/timings.py writes them, read back into the
table by class and by test."""

import importlib.util
import io
import os
import shutil
import sys
import tempfile
import unittest
from contextlib import redirect_stderr, redirect_stdout

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, REPO)

from harness import timings  # noqa: E402

loader = importlib.util.spec_from_file_location("test_times", os.path.join(REPO, "tools", "test-times.py"))
test_times = importlib.util.module_from_spec(loader)
loader.loader.exec_module(test_times)

JUNIT = """<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="Linux" tests="3">
  <testcase name="firmware.x64.check.Faults.test_a" classname="firmware.x64.check.Faults.test_a" time="20.0"/>
  <testcase name="firmware.x64.check.Faults.test_b" classname="firmware.x64.check.Faults.test_b" time="10.0"/>
  <testcase name="harness.unit" classname="harness.unit" time="3.5"/>
</testsuite>
"""


def boot(environ, test, phases):
    """A boot's record, written by the harness's own clock."""
    clock = timings.BootClock("check-x64")
    clock.phases = dict(phases)
    return clock.save(dict(environ, GRAYRAMP_TEST=test))


class TestTimes(unittest.TestCase):
    def setUp(self):
        self.build = tempfile.mkdtemp(prefix="grayramp-test-times-")
        self.addCleanup(shutil.rmtree, self.build)
        os.makedirs(os.path.join(self.build, "tests"))

    def run_tool(self, *argv):
        out, err = io.StringIO(), io.StringIO()
        with redirect_stdout(out), redirect_stderr(err):
            status = test_times.main([self.build, *argv])
        return status, out.getvalue(), err.getvalue()

    def test_a_class_sums_its_tests_and_splits_their_boots(self):
        with open(os.path.join(self.build, "tests", "ctest.xml"), "w") as f:
            f.write(JUNIT)
        environ = {timings.DIRECTORY: os.path.join(self.build, "tests", "timings")}
        boot(environ, "firmware.x64.check.Faults.test_a", {"setup": 1.0, "boot": 6.0, "run": 8.0})
        boot(environ, "firmware.x64.check.Faults.test_b", {"setup": 1.0, "boot": 4.0, "run": 2.0})
        status, out, err = self.run_tool("--tests", "2")
        self.assertEqual(status, 0, err)
        self.assertIn("3 tests, 33.5 s of test time, 2 boots", out)
        by_class, by_test = out.split("By test")
        # The class first, its two tests summed: 30 s, of which 2 + 10 + 10 in boots, 8 the harness's.
        rows = [line for line in by_class.splitlines() if line.startswith("| firmware") or line.startswith("| harness")]
        self.assertEqual(rows, ["| firmware.x64.check.Faults | 2 | 30.0 | 2 | 2.0 | 10.0 | 10.0 | 8.0 |",
                                "| harness.unit | 1 | 3.5 | 0 | 0.0 | 0.0 | 0.0 | 3.5 |"])
        tests = [line for line in by_test.splitlines() if line.startswith("| firmware")]
        self.assertEqual(tests, ["| firmware.x64.check.Faults.test_a | 1 | 20.0 | 1 | 1.0 | 6.0 | 8.0 | 5.0 |",
                                 "| firmware.x64.check.Faults.test_b | 1 | 10.0 | 1 | 1.0 | 4.0 | 2.0 | 3.0 |"])

    def test_no_run_yet_says_so(self):
        status, out, err = self.run_tool()
        self.assertEqual(status, 2)
        self.assertIn("run make test first", err)

    def test_the_clock_keeps_nothing_unless_asked(self):
        clock = timings.BootClock("run-x64")
        clock.end("setup")
        clock.heard("the image started")
        clock.heard("the exerciser's blt stage started")  # only the first start ends the boot
        clock.end("run")
        self.assertEqual(list(clock.phases), ["setup", "boot", "run"])
        self.assertIsNone(clock.save({}))


if __name__ == "__main__":
    unittest.main()
