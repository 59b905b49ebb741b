#!/usr/bin/env python3
"""Where make test's time went, from its last run: each test's time as
CTest measured it (BUILD/tests/ctest.xml), and the phases of every boot
it made (BUILD/tests/timings/, harness/timings.py): setup (disks, flash,
QEMU started), the firmware's boot up to the first start, the run up to
power-off, and the harness's own work (the rest of the test's time). By
class of test (the name without its last part), longest first, then the
longest tests.

    tools/test-times.py [BUILD] [--tests N]

Boots a test runs side by side add up to more than its own time; its
harness work is then shown as 0.
"""

import argparse
import collections
import json
import os
import sys
import xml.etree.ElementTree as ElementTree

PHASES = ("setup", "boot", "run")


def read_tests(path):
    """{test name: seconds} from CTest's JUnit file."""
    root = ElementTree.parse(path).getroot()
    return {case.get("name"): float(case.get("time") or 0) for case in root.iter("testcase")}


def read_boots(directory):
    """{test name: [boot record]} from the timings directory."""
    boots = collections.defaultdict(list)
    if os.path.isdir(directory):
        for name in sorted(os.listdir(directory)):
            with open(os.path.join(directory, name)) as f:
                for line in f:
                    record = json.loads(line)
                    boots[record.get("test")].append(record)
    return boots


def class_of(test):
    return test.rsplit(".", 1)[0] if test.count(".") > 1 else test


def rows_by(key, tests, boots):
    """[(name, tests, seconds, boots, setup, boot, run, harness)], longest first."""
    table = {}
    for test, seconds in tests.items():
        row = table.setdefault(key(test), [0, 0.0, 0, 0.0, 0.0, 0.0])
        phases = [sum(b["phases"].get(p, 0) for b in boots.get(test, ())) for p in PHASES]
        row[0] += 1
        row[1] += seconds
        row[2] += len(boots.get(test, ()))
        for index, value in enumerate(phases):
            row[3 + index] += value
    out = []
    for name, (count, seconds, booted, setup, boot, run) in table.items():
        out.append((name, count, seconds, booted, setup, boot, run, max(0.0, seconds - setup - boot - run)))
    return sorted(out, key=lambda row: -row[2])


def table(title, rows):
    lines = ["%s" % title, "",
             "| %s | tests | seconds | boots | setup | boot | run | harness |" % title.split(" ")[1],
             "|---|---|---|---|---|---|---|---|"]
    lines += ["| %s | %d | %.1f | %d | %.1f | %.1f | %.1f | %.1f |" % row for row in rows]
    return "\n".join(lines)


def main(argv):
    parser = argparse.ArgumentParser(prog="tools/test-times.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("build", nargs="?", default=os.path.join(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__))), "build"), help="the build directory make test ran in (default: build)")
    parser.add_argument("--tests", type=int, default=20, help="how many of the longest tests to list (default: 20)")
    options = parser.parse_args(argv)
    junit = os.path.join(options.build, "tests", "ctest.xml")
    if not os.path.exists(junit):
        print("error: no %s: run make test first" % junit, file=sys.stderr)
        return 2
    tests = read_tests(junit)
    boots = read_boots(os.path.join(options.build, "tests", "timings"))
    total = sum(tests.values())
    booted = sum(len(b) for b in boots.values())
    print("%d tests, %.1f s of test time, %d boots\n" % (len(tests), total, booted))
    print(table("By class", rows_by(class_of, tests, boots)))
    print()
    print(table("By test", rows_by(lambda test: test, tests, boots)[:options.tests]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
