r"""The lists of known faults as a board's stick carries them:
\GrayRamp\known.txt, which the runner reads and applies on the board
(runner/KnownFaults.h), by the same rules and in the same words as the
host's harness.expectations.apply. The lists are parsed once, here, by
harness.expectations; the stick gets a flat text the runner reads with
little code:

    # comment lines, and blank lines, are passed over
    ID<TAB>NAME
    ID<TAB>CASE<TAB>FOUND<TAB>WHY<TAB>DOC<TAB>SOURCE<TAB>IDENTITY<TAB>DRIVER<TAB>BUILD<TAB>ARCH<TAB>DISPLAY<TAB>MODE

first every check's id and its name in words (harness.checks: the host's
known-fault line names a check so), then one entry per case a line: the
check's id, the case ("" for the check as a whole), when it was found,
why, its doc, where it is written ("FILE, entry N"); then its conditions, each a list of values separated by "|"
(a display's device path holds commas): the runner's fingerprints of the
firmware (identity), the Graphics Output driver's images (driver,
pe-SIZE-CRC32), BUILD "any" for an entry that holds on any build, the
architectures, the display ids (as the probe's display= line gives them:
"pci VVVV:DDDD:CCCCCC" or "path TEXT") of the devices it names, and the
modes it names. An empty list is no condition.

What can never hold on a board is left off: an entry scoped to the
firmware's sha256 alone (a board has no flash image to hash), one that
names a mode (a board is never asked for one), and one whose devices have
no display id the probe could report.

    python3 -m harness.stick_list --out FILE [--strict] [LIST.toml ...]

run from the repository's root, writes the shipped list
(expectations/debian-12.toml) and the given ones (make image EXPECT=),
each entry's source named as ./grayramp names it there; a list
that does not parse, or a value the flat form cannot hold, is one line
on standard error and exit status 2.
"""

import argparse
import sys

from harness import expectations
from harness.arches import DEVICES
from harness.checks import NAMES

PATH = ("GrayRamp", "known.txt")  # \GrayRamp\known.txt on the stick
SEPARATOR = "|"  # between a condition's values
ANY_BUILD = "any"
FIELDS = ("id", "case", "found", "why", "doc", "source",
          "identity", "driver", "build", "arch", "display", "mode")


class ListError(Exception):
    """An entry the flat form cannot hold: the message names it."""


def displays(device_names):
    """The display ids of the devices named, as the probe reports a display."""
    ids = []
    for name in device_names:
        for display in DEVICES[name].displays:
            if display not in ids:
                ids.append(display)
    return tuple(ids)


def board_fields(entry):
    """The entry's fields for the stick, or None where it can never hold on
    a board."""
    driver, any_build = entry.driver, entry.any_build
    display = displays(entry.device)
    if not (entry.identity or driver or any_build) or entry.mode or (entry.device and not display):
        return None
    fields = (entry.check, entry.case, entry.found, entry.why, entry.doc, entry.source,
              entry.identity, driver, (ANY_BUILD,) if any_build else (), entry.arch, display, entry.mode)
    for field, value in zip(FIELDS, fields):
        values = value if isinstance(value, tuple) else (value,)
        for text in values:
            if "\t" in text or "\n" in text or "\r" in text or (isinstance(value, tuple) and
                                                                 (SEPARATOR in text or not text)):
                raise ListError("%s: its %s %r cannot go on the stick (no tab, line break, or %r in a list)" % (
                    entry.source, field, text, SEPARATOR))
    return fields


def text_of(entries):
    """known.txt for the entries (harness.expectations.Expectation)."""
    lines = ["# Known faults for the stick's runner (harness/stick_list.py writes it; make image EXPECT=).",
             "# " + "\t".join(FIELDS)]
    lines += ["%s\t%s" % (ident, name) for ident, name in NAMES.items()]
    for entry in entries:
        fields = board_fields(entry)
        if fields is not None:
            lines.append("\t".join(SEPARATOR.join(f) if isinstance(f, tuple) else f for f in fields))
    return "\n".join(lines) + "\n"


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m harness.stick_list",
                                     description="writes the lists of known faults for a board's stick")
    parser.add_argument("--out", required=True, metavar="FILE")
    parser.add_argument("--strict", action="store_true", help="no list at all (STRICT=1)")
    parser.add_argument("lists", nargs="*", metavar="LIST.toml", help="the user's lists (EXPECT=)")
    options = parser.parse_args(argv)
    if options.strict and options.lists:
        print("error: STRICT=1 puts no list of known faults on the stick: drop EXPECT= or STRICT=1", file=sys.stderr)
        return 2
    try:
        entries = expectations.load(expectations.lists(options.lists, options.strict, [expectations.SHIPPED]))
        text = text_of(entries)
    except (expectations.ExpectationError, ListError) as error:
        print("error: EXPECT=: %s" % error, file=sys.stderr)
        return 2
    try:
        with open(options.out, "w", encoding="utf-8") as f:
            f.write(text)
    except OSError as error:
        print("error: cannot write %s: %s" % (options.out, error.strerror or error), file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
