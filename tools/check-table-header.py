#!/usr/bin/env python3
"""Writes the runner's header of the verdict's checks (verdict/checks.toml,
as harness/check_table.py reads it): tools/check-table-header.py OUT.h.
The header is made at every build, never kept: the table has one home.
Its tables are small, one for each thing the runner does with a check,
as the runner is kept small."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness.check_table import TABLE  # noqa: E402

MAX_KEYS = max(len(c.keys) for c in TABLE.checks)
MAX_WORDS = max(len(c.case_words) for c in TABLE.checks)
IDS = [c.id for c in TABLE.checks]


def string(text):
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"') if text else "nullptr"


def strings(texts, size):
    return "{%s}" % ", ".join([string(t) for t in texts] + ["nullptr"] * (size - len(texts)))


def header():
    sweep = TABLE.sweep
    lines = [
        "// Made by tools/check-table-header.py from verdict/checks.toml at every",
        "// build: change that file, not this one. Plain C++, no UEFI types.",
        "#pragma once",
        "",
        "// The status words, in the order of CheckStatus (runner/Verdict.h).",
        "inline constexpr const char *kCheckStatusWords[] = {%s};" % ", ".join(string(s) for s in TABLE.statuses),
        "",
        "// How a board run says a check it leaves to the emulator, before why.",
        "inline constexpr const char kLeftToEmulator[] = %s;" % string(TABLE.left_to_emulator),
        "",
        "inline constexpr unsigned kMinLevelsSeen = %d;" % sweep.min_levels_seen,
        "inline constexpr unsigned kDarkStart = %d;" % sweep.dark_start,
        "inline constexpr unsigned kFailureAtOnceNumerator = %d;" % sweep.failure_at_once[0],
        "inline constexpr unsigned kFailureAtOnceDenominator = %d;" % sweep.failure_at_once[1],
        "",
        "// The console's first characters that a detail quotes.",
        "inline constexpr unsigned kConsoleShown = %d;" % TABLE.console_shown,
        "",
        "inline constexpr unsigned kMaxCheckKeys = %d;" % MAX_KEYS,
        "inline constexpr unsigned kMaxCaseWords = %d;" % MAX_WORDS,
        "",
        "// Every check's id, in the table's order: a check's number is its place here.",
        "inline constexpr const char *kCheckIds[] = {",
    ]
    lines += ["    %s," % string(ident) for ident in IDS]
    lines += [
        "};",
        "inline constexpr unsigned kCheckCount = sizeof(kCheckIds) / sizeof(kCheckIds[0]);",
        "",
        "// Each check of a stage's findings: the stage, the keys it reads (a key",
        "// ending in \".\" takes every key with that prefix), each key's word for",
        "// its findings where a pass counts them, what a finding skipped asks of",
        "// the user, and whether a failure names each Blt case.",
        "struct ExerciserCheck {",
        "  unsigned Check;",
        "  const char *Stage;",
        "  const char *Keys[kMaxCheckKeys];",
        "  const char *Counted[kMaxCheckKeys];",
        "  const char *WhenSkipped;",
        "  bool BltCases;",
        "};",
        "inline constexpr ExerciserCheck kExerciserChecks[] = {",
    ]
    for c in TABLE.checks:
        if c.stage:
            counted = dict(c.counted)
            lines.append("    {%d, %s, %s, %s, %s, %s}," % (
                IDS.index(c.id), string(c.stage), strings(c.keys, MAX_KEYS),
                strings([counted.get(k, "") for k in c.keys], MAX_KEYS), string(c.when_skipped),
                "true" if c.cases == "blt" else "false"))
    lines += [
        "};",
        "",
        "// Each check left not judged by another's fault, where its detail says When.",
        "struct Consequence {",
        "  unsigned Check;",
        "  const char *When;",
        "  unsigned Cause;",
        "};",
        "inline constexpr Consequence kConsequences[] = {",
    ]
    lines += ["    {%d, %s, %d}," % (IDS.index(c.id), string(c.when), IDS.index(c.left_not_judged_by))
              for c in TABLE.checks if c.left_not_judged_by]
    lines += [
        "};",
        "",
        "// Each check the board leaves to the emulator, and why, in the words the stick says.",
        "struct LeftToEmulator {",
        "  unsigned Check;",
        "  const char *Why;",
        "};",
        "inline constexpr LeftToEmulator kLeftToEmulatorChecks[] = {",
    ]
    lines += ["    {%d, %s}," % (IDS.index(c.id), string(c.emulator_only)) for c in TABLE.checks if c.emulator_only]
    lines += [
        "};",
        "",
        "// The words of the cases of each check that fails in a few ways.",
        "struct CaseWords {",
        "  unsigned Check;",
        "  const char *Words[kMaxCaseWords];",
        "};",
        "inline constexpr CaseWords kCaseWords[] = {",
    ]
    lines += ["    {%d, %s}," % (IDS.index(c.id), strings(c.case_words, MAX_WORDS)) for c in TABLE.checks
              if c.case_words]
    lines += [
        "};",
        "",
        "// A check's number, by its id; an id the table does not have stops the",
        "// build, at the call of this function, which is never defined.",
        "unsigned NoSuchCheckInVerdictChecksToml();",
        "consteval unsigned CheckNumber(const char *Id) {",
        "  for (unsigned Number = 0; Number < kCheckCount; Number++) {",
        "    const char *A = kCheckIds[Number];",
        "    const char *B = Id;",
        "    while (*A != 0 && *A == *B) {",
        "      A++;",
        "      B++;",
        "    }",
        "    if (*A == *B) {",
        "      return Number;",
        "    }",
        "  }",
        "  return NoSuchCheckInVerdictChecksToml();",
        "}",
        "",
    ]
    return "\n".join(lines)


def main(argv):
    if len(argv) != 1:
        sys.stderr.write("usage: tools/check-table-header.py OUT.h\n")
        return 2
    text = header()
    os.makedirs(os.path.dirname(os.path.abspath(argv[0])), exist_ok=True)
    with open(argv[0] + ".new", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(argv[0] + ".new", argv[0])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
