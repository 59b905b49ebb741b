// The verdict the board's screen shows and the report keeps: each check of
// verdict/checks.toml that the stick can judge, by its stable id, judged by
// the emulator's rules (harness/checks.py) from what the runner saw, the stick's lists of known
// faults applied (runner/KnownFaults.h); FAIL when any check fails, else
// KNOWN FAULTS ONLY when any is a known fault.
#pragma once

#include "runner/ExerciserStages.h"
#include "runner/FillWatch.h"
#include "runner/Say.h"
#include "verdict/CheckTable.h"

// In the order of verdict/checks.toml's statuses (kCheckStatusWords).
enum class CheckStatus { Pass, Fail, NotApplicable, NotJudged, Known };
static_assert(sizeof(kCheckStatusWords) / sizeof(kCheckStatusWords[0]) == int(CheckStatus::Known) + 1);

struct KnownList;
struct BoardRun;

// The entries a known check cites, one a case: more cases than this and
// it stays failed.
constexpr UINTN kMaxKnown = 32;

struct CheckResult {
  const char *Id;  // verdict/checks.toml's
  CheckStatus Status;
  Phrase Detail;
  Phrase Cases;  // what failed, one case a line, for the host's lists of known faults
  const char *Units;  // of Figure, a measurement for a lab; null for none
  UINT64 Figure;
  UINT16 Known[kMaxKnown];  // for Status Known: the list's entries it cites
  UINTN KnownCount;
  // As judged before the lists of known faults (ApplyKnown): the status,
  // and how much of Detail was said then. The report keeps both where the
  // lists changed them, for the host to apply its own lists to.
  CheckStatus Judged;
  UINTN JudgedLength;
};

struct Verdict {
  bool Fail;
  bool Known;  // no check failed, and some are known faults
  const KnownList *List;  // the entries Known cites
  Phrase Detail;  // the report's verdict_detail, and the verdict line after its word
  // Each check at most once, in the order judged: room for every check
  // of the table, so none is ever dropped.
  CheckResult Checks[kCheckCount];
  UINTN CheckCount;
};

// Only the emulator sees the rest: every verdict says so, so that the
// board's screen never claims a PASS.
inline constexpr const char kLeftToHost[] = "; left to the host: the device's view and the debug output (make check)";
inline constexpr const char kVerdictFail[] = "FAIL";
inline constexpr const char kVerdictKnown[] = "KNOWN FAULTS ONLY";
inline constexpr const char kVerdictNone[] = "no fault seen";
inline constexpr const char kVerdictLine[] = "verdict: ";

// The report's word for a check's status.
const char *CheckStatusWord(CheckStatus Status);

// The verdict's word.
inline const char *VerdictWord(const Verdict &Result) {
  return Result.Fail ? kVerdictFail : Result.Known ? kVerdictKnown : kVerdictNone;
}

// Judges GrayRamp's run (its times in ticks of Hz) and the exerciser's
// findings into Result, the known faults of List that hold for Board
// applied, and counts those findings in *Findings.
void Judge(const GrayRampRun &Run, const ExerciserRun &Exercise, UINT64 Hz, const KnownList &List,
           const BoardRun &Board, Verdict &Result, UINTN *Findings);
