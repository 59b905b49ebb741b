#include "runner/LabLines.h"

#include "runner/Say.h"
#include "runner/SerialConsoles.h"
#include "startup/Library.h"

// Said once a boot: kept small, not fast.
#pragma clang attribute push(__attribute__((minsize)), apply_to = function)

static_assert(sizeof(kLabResults) / sizeof(kLabResults[0]) == int(CheckStatus::Known) + 1,
              "a lab's result for every status");

namespace {

UINT32 Crc32(const char *Bytes, UINTN Length) {
  UINT32 Crc = 0;
  if (Length > 0) {  // CalculateCrc32 refuses no data; the CRC of none is 0
    gBS->CalculateCrc32(const_cast<char *>(Bytes), Length, &Crc);
  }
  return Crc;
}

Say &Crc(Say &Line, UINT32 Value) {
  HexDigits(Value, 8, kLowerHex, [&](char Digit) { Line.Text(&Digit, 1); });
  return Line;
}

}  // namespace

void SayCases(const Verdict &Result) {
  Say().SendAs(kCasesStart);
  for (UINTN Index = 0; Index < Result.CheckCount; Index++) {
    const CheckResult &Check = Result.Checks[Index];
    Say Line;
    Line.Text(Check.Id).Text(" ").Text(kLabResults[int(Check.Status)]);
    if (Check.Units != nullptr) {
      Line.Text(" ").Decimal(Check.Figure).Text(" ").Text(Check.Units);
    }
    Line.SendAs(kCasePrefix);
  }
  Say().Text(kVerdictCase).Text(Result.Fail ? " fail" : Result.Known ? " skip" : " pass").SendAs(kCasePrefix);
  Say().SendAs(kCasesEnd);
}

void SayReport(const ByteBuffer &Report, const char *Number) {
  const char *Text = Report.Bytes != nullptr ? Report.Bytes : "";
  // Only one final newline is dropped; the length is tested first, so an empty report never reads
  // the byte before Text.
  UINTN Length = Report.Length > 0 && Text[Report.Length - 1] == '\n' ? Report.Length - 1 : Report.Length;
  // Rounds up: 130 bytes make 3 lines of 64, 64 and 2, while an empty report makes 0, leaving just
  // begin and end.
  UINTN Lines = (Length + kReportChunk - 1) / kReportChunk;
  SerialConsoles Serial = {};
  FindSerialConsoles(Serial);
  if (Serial.Count > 0) {
    // The 2 added are the begin and end lines.
    Say().Text("the report's ").Decimal(Lines + 2).Text(" lines for a lab: on the serial console")
        .SendAs("GrayRamp: ");
  }
  Say Begin;
  Begin.Text("begin ").Text(Number).Text(".json ").Decimal(Length).Text(" ");
  Crc(Begin, Crc32(Text, Length)).SendAs(kReportPrefix, Serial);
  for (UINTN Line = 1, At = 0; At < Length; Line++, At += kReportChunk) {
    UINTN Size = Length - At < kReportChunk ? Length - At : kReportChunk;
    Say Chunk;
    Chunk.Decimal(Line).Text(" ").Text(Text + At, Size).Text(" ");
    Crc(Chunk, Crc32(Text + At, Size)).SendAs(kReportPrefix, Serial);
  }
  Say().Text("end ").Text(Number).Text(".json ").Decimal(Lines).SendAs(kReportPrefix, Serial);
}

#pragma clang attribute pop
