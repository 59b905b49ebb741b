// Report files are \GrayRamp\reports\NNNN.json, four digits from 0001: the
// next one is one more than the highest already there, so a report is
// never written over, and names of any other form are left alone.
#pragma once

#include "runner/Text.h"

constexpr UINTN kLastReportNumber = 9999;

// Whether Name is "NNNN.json" (the extension in any case); if so, its number.
inline bool ReportNumberOf(const CHAR16 *Name, UINTN *Number) {
  UINTN Value = 0;
  for (UINTN Index = 0; Index < 4; Index++) {
    if (Name[Index] < u'0' || Name[Index] > u'9') {
      return false;
    }
    Value = Value * 10 + UINTN(Name[Index] - u'0');
  }
  if (!SameExtension(Name + 4, ".json") || Name[9] != u'\0') {
    return false;
  }
  *Number = Value;
  return true;
}

class ReportNumbering {
 public:
  void See(const CHAR16 *Name) {
    UINTN Number;
    if (ReportNumberOf(Name, &Number) && Number > Highest) {
      Highest = Number;
    }
  }
  // The next report's number, or 0 when 9999 is taken.
  UINTN Next() const { return Highest < kLastReportNumber ? Highest + 1 : 0; }

 private:
  UINTN Highest = 0;
};

// "NNNN.json" of Number (1 to 9999) in Name, NUL-terminated.
inline void ReportFileName(UINTN Number, CHAR16 (&Name)[10]) {
  for (UINTN Index = 4; Index-- > 0; Number /= 10) {
    Name[Index] = CHAR16(u'0' + Number % 10);
  }
  const char16_t *Extension = u".json";
  for (UINTN Index = 0; Index < 6; Index++) {
    Name[4 + Index] = Extension[Index];
  }
}
