/*
 * Sends a finished line to the console and, through Send, into the report's steps. A StepLog
 * registers itself in gLog while it lives; Send looks for it there, while SendAs alone keeps
 * nothing.
 */
#include "runner/Say.h"

#include "startup/Library.h"

namespace {
constinit StepLog *gLog = nullptr;
}  // namespace

StepLog::StepLog() { gLog = this; }

StepLog::~StepLog() { gLog = nullptr; }

void StepLog::Keep(const char *Line, UINTN Length) {
  // Counts lines, so that each one but the first is preceded by a comma.
  if (Count++ > 0) {
    Said.Put(',');
  }
  AppendJsonString(Said, Line, Length);
}

void Say::Send() {
  SendAs("GrayRamp: ");
  if (gLog != nullptr) {
    gLog->Keep(Buffer, Count);
  }
}

void Say::Widen(const char *Prefix, const CHAR16 *Ending, CHAR16 *Wide) const {
  UINTN At = 0;
  for (; *Prefix != '\0' && At < kPrefixRoom; Prefix++) {
    Wide[At++] = CHAR16(*Prefix);
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    UINT8 Byte = UINT8(Buffer[Index]);
    // Each byte outside printable ASCII becomes one question mark, so a two-byte UTF-8 character
    // shows as two.
    Wide[At++] = Byte >= 0x20 && Byte < 0x7F ? CHAR16(Byte) : u'?';
  }
  for (UINTN Index = 0; Index < 2 && Ending[Index] != u'\0'; Index++) {
    Wide[At++] = Ending[Index];
  }
  Wide[At] = u'\0';
}

void Say::SendAs(const char *Prefix) {
  CHAR16 Wide[kWideRoom];
  Widen(Prefix, u"\n", Wide);  // Print sends a line feed as CR LF
  Print(Wide);
}

void Say::SendAs(const char *Prefix, const SerialConsoles &To) {
  if (To.Count == 0) {
    SendAs(Prefix);
    return;
  }
  CHAR16 Wide[kWideRoom];
  Widen(Prefix, u"\r\n", Wide);
  for (UINTN Index = 0; Index < To.Count; Index++) {
    To.Outputs[Index]->OutputString(To.Outputs[Index], Wide);
  }
}
