"""The writers of a run's results (harness.results.Results), one module a
format, each listed once in WRITERS: its FILE, the name it is written as
beside report.json (None: the terminal's), and render(results), its text.
check and report write and show every writer listed here, so a new
format is its module and its line here."""

import os
import sys

from harness.outputs import junit, ktap, report_json, table

WRITERS = (
    report_json,
    junit,
    ktap,
    table,
)
FILES = tuple(w.FILE for w in WRITERS if w.FILE)


def beside(path):
    """How a run's results are named on the terminal: report.json's path,
    and the files written beside it."""
    return "%s (and %s)" % (path, ", ".join(f for f in FILES if f != os.path.basename(path)))


def write(results, out):
    """Every file writer's text, in the directory out."""
    for writer in WRITERS:
        if writer.FILE:
            with open(os.path.join(out, writer.FILE), "w") as f:
                f.write(writer.render(results))


def show(results, stream=None):
    """The terminal's writers' text, on stream (standard output)."""
    for writer in WRITERS:
        if not writer.FILE:
            (stream or sys.stdout).write(writer.render(results))
