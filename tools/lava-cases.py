#!/usr/bin/env python3
"""The test cases a LAVA job's log holds for the stick (harness.lava), as a
table: each check's result as LAVA recorded it, as the board showed it.

    tools/lava-cases.py LOG

The verdict, with the known faults applied, is ./grayramp report LOG's.
Exit status: 0 the log holds cases, 2 it holds none.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
try:
    from harness import lava  # noqa: E402
except ImportError as error:  # PyYAML, the one module it needs beyond Python's own
    sys.exit("error: %s: install python3-yaml (apt-get install python3-yaml)" % error)


def main(argv, out=sys.stdout):
    if len(argv) != 1 or argv[0].startswith("-"):
        print("usage: tools/lava-cases.py LOG (a LAVA job's log: lava-run's output or the server's output.yaml)",
              file=sys.stderr)
        return 2
    try:
        with open(argv[0], encoding="utf-8", errors="replace") as f:
            cases = lava.test_cases(f.read())
    except OSError as error:
        print("error: cannot read %s: %s" % (argv[0], error.strerror), file=sys.stderr)
        return 2
    if not cases:
        print("error: %s holds no test case of the stick's (%s): did the board print none?" % (
            argv[0], lava.MONITOR["name"]), file=sys.stderr)
        return 2
    for line in lava.case_table(cases):
        print(line, file=out)
    print("%d test cases: %s" % (len(cases), ", ".join("%d %s" % (n, r) for r, n in sorted(
        {r: sum(1 for c in cases if c[1] == r) for _, r, _, _ in cases}.items()))), file=out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
