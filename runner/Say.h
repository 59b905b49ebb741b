// Saying each step: one line of text, said on the console as
// `GrayRamp: <text>` and kept for the report's "steps".
#pragma once

#include "runner/Buffer.h"
#include "gop/Line.h"
#include "runner/Json.h"
#include "runner/SerialConsoles.h"

// The lines said while it lives, as the report's "steps" (JSON strings,
// comma separated). main holds the run's one log.
class StepLog {
 public:
  StepLog();
  ~StepLog();
  StepLog(const StepLog &) = delete;
  StepLog &operator=(const StepLog &) = delete;

  void Keep(const char *Line, UINTN Length);
  const ByteBuffer &Lines() const { return Said; }

 private:
  ByteBuffer Said;
  UINTN Count = 0;
};

// A text of the run that is kept, never said by itself: a check's detail
// and cases, the verdict's reason, why a child did not run. Built by the
// shared line builder, as a Say line is, which may append one; its hex
// upper case, as the report's.
class Phrase : public LineBuilder<Phrase, char, 448, true, UINT64> {
 public:
  Phrase() {}
};

// One line of the run, built by the shared line builder: said on the
// console with the prefix, and kept for the report without it. Its hex is
// upper case, as the report's.
class Say : public LineBuilder<Say, char, 448, true, UINT64> {
 public:
  Say() {}

  // Says the line on the console and keeps it for the report.
  void Send();
  // Says the line on the console after Prefix instead, not kept: the
  // lines for a lab (runner/LabLines.h).
  void SendAs(const char *Prefix);
  // As SendAs, on each of To's outputs instead of the console; on the
  // console where To has none.
  void SendAs(const char *Prefix, const SerialConsoles &To);

 private:
  // Prefix, the line and Ending (at most two characters) into Wide.
  void Widen(const char *Prefix, const CHAR16 *Ending, CHAR16 *Wide) const;
  static constexpr UINTN kPrefixRoom = 32;  // a longer prefix is cut
  static constexpr UINTN kWideRoom = sizeof(Buffer) + kPrefixRoom + 3;
};
