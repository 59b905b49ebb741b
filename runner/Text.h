// Small text helpers: firmware strings measured, a file name's extension
// matched, and appended as UTF-8.
#pragma once

#include "runner/Buffer.h"

UINTN Length16(const CHAR16 *Text);

// Whether the first characters at Name are Extension (lower case ASCII,
// ".efi"), in any case.
inline bool SameExtension(const CHAR16 *Name, const char *Extension) {
  for (; *Extension != '\0'; Name++, Extension++) {
    CHAR16 Character = *Name >= u'A' && *Name <= u'Z' ? CHAR16(*Name - u'A' + u'a') : *Name;
    if (Character != CHAR16(*Extension)) {
      return false;
    }
  }
  return true;
}

// UCS-2 text appended as UTF-8.
void AppendUtf8(ByteBuffer &Out, const CHAR16 *Text);
