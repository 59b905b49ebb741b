// The verdict the board's screen shows and the report keeps: each check of
// harness/checks.py that the stick can judge, by its stable id, judged by
// the same rules from what the runner saw; FAIL when any check fails.
#pragma once

#include "runner/ExerciserStages.h"
#include "runner/FillWatch.h"
#include "runner/Say.h"

enum class CheckStatus { Pass, Fail, NotApplicable, NotJudged };

struct CheckResult {
  const char *Id;  // harness/checks.py CHECKS
  CheckStatus Status;
  Say Detail;
  Say Cases;  // what failed, one case a line, for the host's lists of known faults
  const char *Units;  // of Figure, a measurement for a lab; null for none
  UINT64 Figure;
};

constexpr UINTN kMaxChecks = 24;

struct Verdict {
  bool Fail;
  Say Detail;  // the report's verdict_detail, and the verdict line after its word
  CheckResult Checks[kMaxChecks];
  UINTN CheckCount;
};

// The host may yet call a failure a known fault of this firmware build,
// and only the emulator sees the rest: every verdict says so, so that the
// board's screen never contradicts ./grayramp report.
inline constexpr const char kLeftToHost[] =
    "; left to the host: known faults of this build (./grayramp report), the device's view and "
    "the debug output (make check)";
inline constexpr const char kVerdictFail[] = "FAIL";
inline constexpr const char kVerdictNone[] = "no fault seen";
inline constexpr const char kVerdictLine[] = "verdict: ";

// The report's word for a check's status (harness/checks.py STATUSES).
const char *CheckStatusWord(CheckStatus Status);

// Judges GrayRamp's run (its times in ticks of Hz) and the exerciser's
// findings into Result, and counts those findings in *Findings.
void Judge(const GrayRampRun &Run, const ExerciserRun &Exercise, UINT64 Hz, Verdict &Result, UINTN *Findings);
