// Saying each step: one line of text, said on the console as
// `GrayRamp: <text>` and kept for the report's "steps".
#pragma once

#include "runner/Buffer.h"
#include "runner/Json.h"
#include "startup/StatusName.h"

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

// One line of text, built in a fixed buffer: said on the console with the
// prefix, kept for the report without it, or used as a reason.
class Say {
 public:
  static constexpr UINTN kCapacity = 448;
  constexpr Say() {}
  Say &Text(const char *Ascii) {
    while (*Ascii != '\0') {
      Put(*Ascii++);
    }
    return *this;
  }
  Say &Text(const char *Bytes, UINTN Count) {
    for (UINTN Index = 0; Index < Count; Index++) {
      Put(Bytes[Index]);
    }
    return *this;
  }
  // Firmware text, kept to printable ASCII.
  Say &Text16(const CHAR16 *String) {
    for (; *String != u'\0'; String++) {
      Put(*String >= 0x20 && *String < 0x7F ? char(*String) : '?');
    }
    return *this;
  }
  Say &Decimal(UINT64 Value) {
    char Digits[20];
    UINTN Count = JsonWriter::DecimalDigits(Value, Digits);
    while (Count > 0) {
      Put(Digits[--Count]);
    }
    return *this;
  }
  Say &Hex(UINT64 Value, UINTN MinimumDigits = 1) {
    char Digits[18];
    return Text(Digits, JsonWriter::FormatHex(Value, MinimumDigits, Digits));
  }
  Say &Colour(UINT32 Rgb) {
    Put('#');
    for (int Shift = 20; Shift >= 0; Shift -= 4) {
      Put("0123456789abcdef"[(Rgb >> Shift) & 0xF]);
    }
    return *this;
  }
  Say &Status(EFI_STATUS Status) {
    const char *Name = EfiStatusName(Status);
    return Name != nullptr ? Text(Name) : Hex(Status);
  }
  Say &Append(const Say &Other) { return Text(Other.Buffer, Other.Length); }
  // Cuts the line to its first Size bytes.
  Say &Clip(UINTN Size) {
    Length = Size < Length ? Size : Length;
    return *this;
  }

  const char *Data() const { return Buffer; }
  UINTN Size() const { return Length; }
  bool Empty() const { return Length == 0; }

  // Says the line on the console and keeps it for the report.
  void Send();

 private:
  void Put(char Character) {
    if (Length < sizeof(Buffer)) {
      Buffer[Length++] = Character;
    }
  }
  char Buffer[kCapacity] = {};
  UINTN Length = 0;
};
