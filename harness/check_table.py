"""The verdict's checks as verdict/checks.toml gives them: one table for
both judges, the board's (runner/Verdict.cpp, through the header that
tools/check-table-header.py makes of the same file) and the emulator's
(harness.checks, harness.conformance). Read as the harness is imported;
a table that breaks its own rules stops the import, saying what is
wrong, so that no judge ever runs by half a table."""

import os
import re
import tomllib
from dataclasses import dataclass

from harness import REPO

SOURCE = os.path.join(REPO, "verdict", "checks.toml")

# How a failure names its cases (the table's header says what each means).
CASE_FORMS = ("whole", "words", "screen", "blt", "finding", "mode set", "stage", "line")
# A rule: the UEFI specification's version and section, the service in brackets, then the rule.
RULE = re.compile(r"(UEFI \d+\.\d+ [\dA-Z][\d.]*) \(.+\): \S")
# What "board" says other than why the board leaves a check to the emulator.
JUDGED_ON_BOARD, FIGURE_ON_BOARD = "judged", "figure"
FIELDS = {"id", "name", "rule", "group", "board", "cases", "case_words", "stage", "keys", "counted", "when_skipped",
          "left_not_judged_by", "when"}
SWEEP_FIELDS = {"min_levels_seen", "dark_start", "near_the_end", "failure_at_once"}


@dataclass(frozen=True)
class CheckEntry:
    id: str
    name: str
    rule: str  # "UEFI 2.10 SECTION (SERVICE): the rule in a few words"
    group: str
    board: str  # JUDGED_ON_BOARD, FIGURE_ON_BOARD, why the board leaves it to the emulator, or "" for none
    cases: str  # one of CASE_FORMS
    case_words: tuple = ()
    stage: str = ""  # the exerciser stage it reads, if any
    keys: tuple = ()  # that stage's finding keys
    left_not_judged_by: str = ""  # a check whose fault leaves this one not judged ...
    when: str = ""  # ... where this one's detail says so
    counted: tuple = ()  # ((key, word), ...): the keys a pass counts, and the word for their findings
    when_skipped: str = ""  # what a finding skipped asks of the user

    @property
    def section(self):
        """The rule's section, as a FAIL line ends: "UEFI 2.10 12.9.2.3"."""
        return RULE.match(self.rule).group(1)

    @property
    def emulator_only(self):
        """Why a board run leaves it to the emulator; "" where it judges it."""
        return "" if self.board in (JUDGED_ON_BOARD, FIGURE_ON_BOARD) else self.board


@dataclass(frozen=True)
class Sweep:
    min_levels_seen: int
    dark_start: int
    near_the_end: int
    failure_at_once: tuple  # (numerator, denominator) of the pauses' time


@dataclass(frozen=True)
class CheckTable:
    statuses: dict  # word: mark, in the runner's order
    left_to_emulator: str  # how a board run says it leaves a check to the emulator, before why
    groups: dict  # group: title
    sweep: Sweep
    console_shown: int  # the console's first characters that a detail quotes
    checks: tuple  # of CheckEntry, in the order a person reads them


class TableError(ImportError):
    pass


def read(data, path=SOURCE):
    """The table from the parsed TOML data; TableError where it breaks a rule."""
    def fail(what):
        raise TableError("%s: %s" % (path, what))

    statuses = data.get("statuses")
    if not statuses or any(len(pair) != 2 for pair in statuses):
        fail("statuses must be [word, mark] pairs")
    groups = data.get("groups") or fail("no [groups]")
    if not isinstance(data.get("left_to_emulator"), str):
        fail("no left_to_emulator")
    sweep = data.get("sweep") or fail("no [sweep]")
    if set(sweep) != SWEEP_FIELDS:
        fail("[sweep] must have exactly %s" % ", ".join(sorted(SWEEP_FIELDS)))
    checks = []
    for entry in data.get("check") or fail("no [[check]]"):
        said = entry.get("id", "a check without an id")
        if set(entry) - FIELDS:
            fail("%s: unknown fields %s" % (said, ", ".join(sorted(set(entry) - FIELDS))))
        for field in ("id", "name", "rule", "group", "cases"):
            if not isinstance(entry.get(field), str) or not entry[field]:
                fail("%s: no %s" % (said, field))
        if entry["group"] not in groups or not entry["id"].startswith(entry["group"] + "."):
            fail("%s: its group must be one of [groups] and its id's first part" % said)
        if not RULE.match(entry["rule"]):
            fail("%s: rule = %r is not \"UEFI 2.10 SECTION (SERVICE): the rule\"" % (said, entry["rule"]))
        if entry["cases"] not in CASE_FORMS:
            fail("%s: cases = %r is none of %s" % (said, entry["cases"], ", ".join(CASE_FORMS)))
        if bool(entry.get("case_words")) != (entry["cases"] == "words"):
            fail("%s: case_words go with cases = \"words\", and only there" % said)
        if bool(entry.get("stage")) != bool(entry.get("keys")) or (
                bool(entry.get("stage")) != (entry["cases"] in ("blt", "finding"))):
            fail("%s: an exerciser check has a stage, its keys, and cases \"blt\" or \"finding\"" % said)
        if bool(entry.get("left_not_judged_by")) != bool(entry.get("when")):
            fail("%s: left_not_judged_by and when go together" % said)
        if any(key not in entry.get("keys", ()) or not key.endswith(".") for key in entry.get("counted", {})):
            fail("%s: counted names keys of its own that end in \".\"" % said)
        checks.append(CheckEntry(
            entry["id"], entry["name"], entry["rule"], entry["group"], entry.get("board", ""), entry["cases"],
            tuple(entry.get("case_words", ())), entry.get("stage", ""), tuple(entry.get("keys", ())),
            entry.get("left_not_judged_by", ""), entry.get("when", ""), tuple(entry.get("counted", {}).items()),
            entry.get("when_skipped", "")))
    for field in ("id", "name"):
        seen = [getattr(c, field) for c in checks]
        if len(set(seen)) != len(seen):
            fail("two checks have the same %s" % field)
    ids = {c.id for c in checks}
    for check in checks:
        if check.left_not_judged_by and check.left_not_judged_by not in ids:
            fail("%s: left_not_judged_by names no check" % check.id)
    details = data.get("details") or fail("no [details]")
    if set(details) != {"console_shown"} or not isinstance(details["console_shown"], int):
        fail("[details] must have exactly console_shown, a number")
    numerator, denominator = sweep["failure_at_once"]
    if not 0 < numerator < denominator:
        fail("[sweep] failure_at_once must be a fraction under 1")
    return CheckTable(dict(map(tuple, statuses)), data["left_to_emulator"], dict(groups), Sweep(
        sweep["min_levels_seen"], sweep["dark_start"], sweep["near_the_end"], (numerator, denominator)),
        details["console_shown"], tuple(checks))


def load(path=SOURCE):
    with open(path, "rb") as f:
        try:
            return read(tomllib.load(f), path)
        except tomllib.TOMLDecodeError as error:
            raise TableError("%s: %s" % (path, error))


TABLE = load()
