#include "runner/Say.h"

#include "startup/Library.h"

namespace {
constexpr UINTN kPrefixRoom = 32;  // a longer prefix is cut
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

void Say::SendAs(const char *Prefix) {
  CHAR16 Wide[sizeof(Buffer) + kPrefixRoom + 2];
  UINTN At = 0;
  for (; *Prefix != '\0' && At < kPrefixRoom; Prefix++) {
    Wide[At++] = CHAR16(*Prefix);
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    UINT8 Byte = UINT8(Buffer[Index]);
    Wide[At++] = Byte >= 0x20 && Byte < 0x7F ? CHAR16(Byte) : u'?';
  }
  Wide[At++] = u'\n';
  Wide[At] = u'\0';
  Print(Wide);
}
