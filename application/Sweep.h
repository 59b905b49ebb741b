// GrayRamp's sweep: its steps, its pause after each fill and the line it
// prints where it finds no Graphics Output. One home for what the
// application does and what its judges hold it to: the stick's runner
// includes this header, and the harness reads it (harness/grayramp.py),
// so keep each a constexpr of one line.
#pragma once

#include "uefi/Base.h"

// Each file's own, as a constant is: an unnamed namespace, where GrayRamp's
// source has always held them (the RISC-V image keeps their symbols' names).
namespace {

constexpr UINT32 kNumberOfSteps = 255;  // levels 0 to 254: full white is never drawn
constexpr UINTN kPauseMicroseconds = 5000;
constexpr CHAR16 kFailureMessage[] = u"Loading Graphics_Output_Protocol error!\n";
static_assert(sizeof(kFailureMessage) / sizeof(CHAR16) == 40 + 1);

}  // namespace
