// Small text helpers: firmware strings measured, and appended as UTF-8.
#pragma once

#include "runner/Buffer.h"

UINTN Length16(const CHAR16 *Text);

// UCS-2 text appended as UTF-8.
void AppendUtf8(ByteBuffer &Out, const CHAR16 *Text);
