// What a Graphics Output says of itself: its rules, checked, and the
// mode a stage compares before and after.
#pragma once

#include "exerciser/Pixels.h"
#include "gop/ModeSnapshot.h"
#include "gop/PixelFormat.h"

// QueryMode(Number) into *Info, the pool block freed; false with the reason.
bool Query(Gop *Output, UINT32 Number, ModeInfo *Info, Line &Why);

// Whether QueryMode(Number) answers as Info says; if not, the reason.
bool AsQueried(Gop *Output, UINT32 Number, const ModeInfo &Info, Line &Why);

constexpr UINT32 Rule(UINT32 Number) { return UINT32(1) << Number; }
constexpr UINT32 kEveryRule = Rule(1) | Rule(2) | Rule(3) | Rule(4) | Rule(5) | Rule(6) |
                              Rule(7) | Rule(8);
// What drawing on a mode, straight or through Blt, relies on.
constexpr UINT32 kModeRules = Rule(1) | Rule(5) | Rule(6) | Rule(7);

// The frame buffer a mode needs: PixelsPerScanLine * VerticalResolution
// pixels.
UINT64 NeededSize(const ModeInfo &Info);

// Whether Output's facts keep the rules asked; if not, the first broken
// one named in Why.
bool CheckFacts(Gop *Output, UINT32 Rules, Line &Why);

// One `facts` line for Output: every rule, and the facts when they hold.
void ReportFacts(const Line &Key, Gop *Output);

// Whether Output's mode is still Before's (the mode and its frame buffer,
// taken by TakeSnapshot); if not, names in Why what changed.
bool Unchanged(const Gop *Output, const ModeSnapshot &Before, bool WithFrameBuffer, Line &Why);
