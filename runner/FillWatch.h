// Watching GrayRamp's fills: while GrayRamp runs, the located Graphics
// Output's Blt is the runner's, which records each EfiBltVideoFill, reads
// the whole screen back after it and compares the frame buffer with that.
#pragma once

#include "gop/GraphicsOutput.h"
#include "gop/ModeSnapshot.h"
#include "runner/Buffer.h"
#include "runner/Children.h"
#include "runner/FrameBufferCompare.h"
#include "runner/Say.h"
#include "runner/Screen.h"
#include "uefi/Protocol/GraphicsOutput.h"

constexpr UINTN kMaxFills = 1024;

struct Screenshot {
  bool Taken;
  EFI_STATUS Status;  // the readback's
  FrameSummary Summary;
  UINT32 Crc;
};

enum class FrameBufferCheck { NotApplicable, Same, Differs };

struct FillRecord {
  UINTN X, Y, Width, Height;
  bool HasColour;
  UINT32 Colour;
  EFI_STATUS Status;
  UINT64 Start;
  UINT64 Ticks;
  UINTN ModeWidth, ModeHeight;  // the mode as the fill found it
  Screenshot Screen;
  FrameBufferCheck FrameBuffer;
  FrameBufferDifference Difference;
};

struct FillWatch {
  EFI_GRAPHICS_OUTPUT_PROTOCOL *GraphicsOutput = nullptr;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT Previous = nullptr;
  PoolBlock<UINT32> Readback;  // room for the whole screen, taken before it is needed
  UINTN ReadbackPixels = 0;
  PoolBlock<FillRecord> Fills;  // kMaxFills of them
  UINTN FillCount = 0;
  UINTN Dropped = 0;  // fills past kMaxFills, not recorded
  UINTN OtherBlts = 0;
  UINT64 StartTicks = 0;
  UINT64 ObserverTicks = 0;  // the time spent observing, so far
};

struct GrayRampRun {
  ChildRun Child;
  bool HasGraphicsOutput;
  ModeSnapshot Before, After;
  Screenshot ScreenBefore, ScreenAfter;
  FillWatch Watch;
};

// Whether A and B are the same mode as GrayRamp draws on it: its size,
// format and scan line (both known, or neither).
bool SameMode(const ModeSnapshot &A, const ModeSnapshot &B);

// The mode, the frame a screenshot found, and where the frame buffer
// differs from the readback, said in words on Line.
void DescribeMode(Phrase &Line, const ModeSnapshot &Mode);
void DescribeFrame(Phrase &Line, const Screenshot &Shot);
void DescribeDifference(Phrase &Line, const FrameBufferDifference &Difference);

// Runs the stick's GrayRamp.efi, watching its fills when there is a Graphics
// Output to watch, and says how it went.
void RunGrayRamp(GrayRampRun &Run);
