// The verdict the board's screen shows and the report keeps: FAIL at the
// first fault the runner sees itself, else "no fault seen".
#pragma once

#include "runner/ExerciserStages.h"
#include "runner/FillWatch.h"
#include "runner/Say.h"

struct Verdict {
  bool Fail;
  Say Detail;  // the report's verdict_detail, and the verdict line after its word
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

// Judges GrayRamp's run and the exerciser's findings, and counts those in
// *Findings.
Verdict Judge(const GrayRampRun &Run, const ExerciserRun &Exercise, UINTN *Findings);
