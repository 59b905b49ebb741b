#!/usr/bin/env python3
"""Writes the runner's header of the verdict's checks (verdict/checks.toml,
as harness/check_table.py reads it): tools/check-table-header.py OUT.h.
The header is made at every build, never kept: the table has one home."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness.check_table import FIGURE_ON_BOARD, TABLE  # noqa: E402

MAX_KEYS = max(len(c.keys) for c in TABLE.checks)
MAX_WORDS = max(len(c.case_words) for c in TABLE.checks)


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
        "struct CheckEntry {",
        "  const char *Id;",
        "  bool OnBoard;  // judged on the board (a figure, too)",
        "  bool Figure;  // a measurement on the board, not a check",
        "  const char *LeftToEmulator;  // why not on the board, for those it leaves to the emulator",
        "  bool BltCases;  // a failure names each Blt case, not each finding",
        "  const char *CaseWords[kMaxCaseWords];  // its cases' words, for a check of a few ways of failing",
        "  const char *Stage;  // the exerciser stage it reads, if any,",
        "  const char *Keys[kMaxCheckKeys];  // and that stage's keys (\"mode.\": every mode.N),",
        "  const char *Counted[kMaxCheckKeys];  // each key's word for its findings where a pass counts them",
        "  const char *WhenSkipped;  // what a finding skipped asks of the user",
        "  const char *LeftNotJudgedBy;  // a check whose fault leaves this one not judged,",
        "  const char *When;  // where this one's detail says this",
        "};",
        "",
        "inline constexpr CheckEntry kChecks[] = {",
    ]
    for c in TABLE.checks:
        counted = dict(c.counted)
        lines.append("    {%s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s}," % (
            string(c.id), "true" if c.board and not c.emulator_only else "false",
            "true" if c.board == FIGURE_ON_BOARD else "false", string(c.emulator_only),
            "true" if c.cases == "blt" else "false", strings(c.case_words, MAX_WORDS), string(c.stage),
            strings(c.keys, MAX_KEYS), strings([counted.get(k, "") for k in c.keys], MAX_KEYS), string(c.when_skipped),
            string(c.left_not_judged_by), string(c.when)))
    lines += [
        "};",
        "inline constexpr unsigned kCheckCount = sizeof(kChecks) / sizeof(kChecks[0]);",
        "",
        "// A check's number in kChecks, by its id; an id the table does not have",
        "// stops the build, at the call of this function, which is never defined.",
        "unsigned NoSuchCheckInVerdictChecksToml();",
        "consteval unsigned CheckNumber(const char *Id) {",
        "  for (unsigned Number = 0; Number < kCheckCount; Number++) {",
        "    const char *A = kChecks[Number].Id;",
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
