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
  CHAR16 Wide[sizeof(Buffer) + 16];
  UINTN At = 0;
  for (const char *Prefix = "GrayRamp: "; *Prefix != '\0'; Prefix++) {
    Wide[At++] = CHAR16(*Prefix);
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    UINT8 Byte = UINT8(Buffer[Index]);
    Wide[At++] = Byte >= 0x20 && Byte < 0x7F ? CHAR16(Byte) : u'?';
  }
  Wide[At++] = u'\n';
  Wide[At] = u'\0';
  Print(Wide);
  if (gLog != nullptr) {
    gLog->Keep(Buffer, Count);
  }
}
