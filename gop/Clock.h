// The clock the runner times its children and GrayRamp's fills with: the
// processor's own counter, read without the firmware (gop/Clock.cpp
// has one for each architecture), in ticks of its own.
#pragma once

#include "uefi/Base.h"

// The report's "clock" "source": the counter's name.
extern const char kClockSource[];

// How long the calibration's Stall is.
constexpr UINTN kCalibrationMicroseconds = 100000;

UINT64 ReadCounter();

// The counter's ticks per second, counted over a Stall of
// kCalibrationMicroseconds.
UINT64 CalibrateClock();
