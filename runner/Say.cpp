#include "runner/Say.h"

#include "startup/Library.h"

namespace {
constinit StepLog *gLog = nullptr;
}  // namespace

StepLog::StepLog() { gLog = this; }

StepLog::~StepLog() { gLog = nullptr; }

void StepLog::Keep(const char *Line, UINTN Length) {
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

UINTN Say::Widen(const char *Prefix, CHAR16 *Wide) const {
  UINTN At = 0;
  for (; *Prefix != '\0' && At < kPrefixRoom; Prefix++) {
    Wide[At++] = CHAR16(*Prefix);
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    UINT8 Byte = UINT8(Buffer[Index]);
    Wide[At++] = Byte >= 0x20 && Byte < 0x7F ? CHAR16(Byte) : u'?';
  }
  Wide[At++] = u'\r';
  Wide[At++] = u'\n';
  Wide[At] = u'\0';
  return At;
}

void Say::SendAs(const char *Prefix) {
  CHAR16 Wide[kWideRoom];
  UINTN Length = Widen(Prefix, Wide);
  Wide[Length - 2] = u'\n';  // Print sends a line feed as CR LF
  Wide[Length - 1] = u'\0';
  Print(Wide);
}

void Say::SendAs(const char *Prefix, const SerialConsoles &To) {
  CHAR16 Wide[kWideRoom];
  Widen(Prefix, Wide);
  for (UINTN Index = 0; Index < To.Count; Index++) {
    To.Outputs[Index]->OutputString(To.Outputs[Index], Wide);
  }
}
