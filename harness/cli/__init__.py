"""The one command line, ./grayramp: a thin main(argv) over one module per
subcommand, each of which is main(argv, tools) and returns its exit
status: 0 pass, 1 fail, 2 no verdict, 130 interrupted."""

import sys

from harness.cli import bench, check, matrix, report, run

COMMANDS = {"run": run, "check": check, "matrix": matrix, "bench": bench, "report": report}

USAGE = """usage: grayramp COMMAND [OPTIONS]   (grayramp COMMAND --help for its options)

commands:
  run      run GrayRamp once on emulated firmware: a report, and pictures
  check    run it and judge what the firmware drew: PASS/FAIL checks,
           report.json and junit.xml (exit 0 pass, 1 fail, 2 no verdict)
  matrix   check on every firmware, architecture, display device and mode
  bench    size and speed figures
  report   read the reports a stick brought back from a board: the same
           table per boot (exit 1 a check failed, 2 no verdict)
"""


def main(argv=None, tools=None):
    argv = sys.argv[1:] if argv is None else list(argv)
    if not argv or argv[0] in ("-h", "--help", "help"):
        print(USAGE, end="")
        return 0 if argv else 2
    name, rest = argv[0], argv[1:]
    if name not in COMMANDS:
        print("error: %r is no grayramp command (valid: %s)" % (name, ", ".join(COMMANDS)), file=sys.stderr)
        return 2
    try:
        return COMMANDS[name].main(rest, tools)
    except SystemExit as done:  # --help
        return done.code or 0
