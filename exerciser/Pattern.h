// What GopExerciser draws: the coordinate-coded pattern, the colours, the
// seeds and the Blt cases, as plain data. harness/pattern.py is the Python
// twin the harness draws its pictures with; ExerciserScreens (tests/host/)
// writes what the exerciser drew on the fake Graphics Output, for a test to
// compare with it.
#pragma once

#include "uefi/Protocol/GraphicsOutput.h"

constexpr EFI_GRAPHICS_OUTPUT_BLT_PIXEL Rgb(UINT8 Red, UINT8 Green, UINT8 Blue) {
  return {Blue, Green, Red, 0};
}

// Every pixel tells where it is: blue the column's low byte, green the
// row's, red the high nibbles of both; the seed tells buffers apart.
constexpr EFI_GRAPHICS_OUTPUT_BLT_PIXEL PatternPixel(UINT32 X, UINT32 Y, UINT32 Seed) {
  return {UINT8((X ^ (Seed * 0x35)) & 0xFF), UINT8((Y ^ (Seed * 0x5B)) & 0xFF),
          UINT8((((X >> 8) & 0xF) | (((Y >> 8) & 0xF) << 4)) ^ ((Seed * 0x9D) & 0xFF)), 0};
}

constexpr EFI_GRAPHICS_OUTPUT_BLT_PIXEL kBltBackground = Rgb(0x10, 0x20, 0x40);
constexpr EFI_GRAPHICS_OUTPUT_BLT_PIXEL kFill1 = Rgb(0xC0, 0x30, 0x90);
constexpr EFI_GRAPHICS_OUTPUT_BLT_PIXEL kFill2 = Rgb(0x70, 0xD0, 0x20);
constexpr EFI_GRAPHICS_OUTPUT_BLT_PIXEL kSentinel = Rgb(0x33, 0x22, 0x11);
constexpr EFI_GRAPHICS_OUTPUT_BLT_PIXEL kInvalidBackground = Rgb(0x90, 0x60, 0x30);
constexpr EFI_GRAPHICS_OUTPUT_BLT_PIXEL kModesFill = Rgb(0x30, 0x50, 0x70);

constexpr UINT32 kFramebufferReadSeed = 4;
constexpr UINT32 kFramebufferWriteSeed = 5;
constexpr UINT32 kLastLineSeed = 6;

// The blt stage's cases run on a screen of at least this size.
constexpr UINT32 kBltMinimumWidth = 320;
constexpr UINT32 kBltMinimumHeight = 200;

// The result key each Blt case counts towards, in the order they are
// reported.
enum BltKey : UINT32 { BltFill, BltToVideo, BltToBuffer, BltVideoToVideo, BltKeyCount };

// One Blt call. A negative coordinate counts from the right or bottom edge
// (X + W, Y + H); a size of 0 by 0 is the whole screen. The buffer is
// to_video's source and to_buffer's destination: BufferWidth by
// BufferHeight (0 by 0: the whole screen), holding the pattern of Seed, or
// Colour everywhere when Seed is 0 (the pattern's seeds here start at 1).
// Colour is also a fill's colour; Delta is in bytes, as Blt takes it.
struct BltCase {
  BltKey Key;
  EFI_GRAPHICS_OUTPUT_BLT_OPERATION Operation;
  INT32 SourceX;
  INT32 SourceY;
  INT32 DestinationX;
  INT32 DestinationY;
  UINT32 Width;
  UINT32 Height;
  UINT32 BufferWidth;
  UINT32 BufferHeight;
  UINT32 Seed;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL Colour;
  UINT32 Delta;
};

// Case K is kBltCases[K]. Each case after 0 works on what the ones before
// it left: to_buffer and video_to_video read the patterns to_video drew.
// A buffer case varies one property at a time (a Delta wider than the
// rectangle, the buffer's row offset, its column offset), so that a
// driver that breaks one property fails a case that a driver breaking
// another passes: a list of known faults that names one never accepts
// the other. A column offset needs a wide Delta; its row offset is 0, so
// that a driver ignoring Delta garbles rows 1 on only, and one ignoring
// the offset every row.
constexpr BltCase kBltCases[] = {
    {BltToVideo, EfiBltBufferToVideo, 0, 0, 0, 0, 0, 0, 0, 0, 0, kBltBackground, 0},
    {BltFill, EfiBltVideoFill, 0, 0, 13, 7, 101, 37, 0, 0, 0, kFill1, 0},
    {BltFill, EfiBltVideoFill, 0, 0, -51, -29, 51, 29, 0, 0, 0, kFill2, 0},
    {BltToVideo, EfiBltBufferToVideo, 0, 0, 131, 9, 64, 48, 64, 48, 1, {}, 0},
    {BltToVideo, EfiBltBufferToVideo, 0, 0, 203, 61, 77, 43, 160, 90, 2, {}, 160 * 4},
    {BltToVideo, EfiBltBufferToVideo, 0, 0, -40, -30, 40, 30, 40, 30, 3, {}, 0},
    {BltToBuffer, EfiBltVideoToBltBuffer, 131, 9, 0, 0, 64, 48, 200, 100, 0, kSentinel, 200 * 4},
    {BltToBuffer, EfiBltVideoToBltBuffer, -40, -30, 0, 0, 40, 30, 40, 30, 0, kSentinel, 0},
    {BltVideoToVideo, EfiBltVideoToVideo, 131, 9, 11, 121, 64, 48, 0, 0, 0, {}, 0},
    {BltVideoToVideo, EfiBltVideoToVideo, 203, 61, 203, 75, 77, 43, 0, 0, 0, {}, 0},
    {BltVideoToVideo, EfiBltVideoToVideo, 203, 75, 203, 68, 77, 43, 0, 0, 0, {}, 0},
    {BltVideoToVideo, EfiBltVideoToVideo, 11, 121, 29, 121, 64, 48, 0, 0, 0, {}, 0},
    {BltVideoToVideo, EfiBltVideoToVideo, 29, 121, 20, 121, 64, 48, 0, 0, 0, {}, 0},
    // Downwards onto the mode's last row, from case 5's pattern: a copy that
    // runs one row low writes past the mode.
    {BltVideoToVideo, EfiBltVideoToVideo, -40, -30, -104, -24, 40, 24, 0, 0, 0, {}, 0},
    // Downwards from case 3's pattern, its last row left behind, onto
    // background: a copy that runs one row low shows below the rectangle.
    {BltVideoToVideo, EfiBltVideoToVideo, 131, 9, 110, 125, 64, 40, 0, 0, 0, {}, 0},
    // A row offset alone, Delta 0; then a column offset, with the Delta it
    // needs: into the screen, then into a buffer.
    {BltToVideo, EfiBltBufferToVideo, 0, 12, 11, 61, 48, 40, 48, 60, 7, {}, 0},
    {BltToVideo, EfiBltBufferToVideo, 19, 0, 70, 61, 56, 32, 96, 40, 8, {}, 96 * 4},
    {BltToBuffer, EfiBltVideoToBltBuffer, 131, 9, 0, 11, 64, 30, 64, 48, 0, kSentinel, 0},
    {BltToBuffer, EfiBltVideoToBltBuffer, 140, 12, 23, 0, 40, 30, 100, 40, 0, kSentinel, 100 * 4},
};
constexpr UINT32 kBltCaseCount = sizeof(kBltCases) / sizeof(kBltCases[0]);

// The largest buffer a case other than the whole-screen one needs, in
// pixels.
constexpr UINT32 BltLargestBuffer() {
  UINT32 Largest = 0;
  for (const BltCase &Case : kBltCases) {
    UINT32 Pixels = Case.BufferWidth * Case.BufferHeight;
    Largest = Pixels > Largest ? Pixels : Largest;
  }
  return Largest;
}
constexpr UINT32 kBltLargestBuffer = BltLargestBuffer();

// Every case fits the smallest screen the stage runs on, and its buffer
// holds the rectangle it reads or writes (Delta 0 meaning Width pixels a
// row), so that each call the cases make is a valid one; and a buffer case
// varies one property at a time, as kBltCases says.
constexpr bool FitsIn(INT32 Start, UINT32 Size, UINT32 Whole) {
  INT64 First = Start < 0 ? INT64(Whole) + Start : Start;
  return First >= 0 && First + Size <= Whole;
}
constexpr bool BltCasesAreValid() {
  for (const BltCase &Case : kBltCases) {
    bool WholeScreen = Case.Width == 0 && Case.Height == 0;
    bool ScreenSource = Case.Operation == EfiBltVideoToBltBuffer ||
                        Case.Operation == EfiBltVideoToVideo;
    bool ScreenDestination = Case.Operation != EfiBltVideoToBltBuffer;
    bool UsesBuffer = Case.Operation == EfiBltBufferToVideo ||
                      Case.Operation == EfiBltVideoToBltBuffer;
    if (WholeScreen) {
      if (Case.Operation != EfiBltBufferToVideo || Case.BufferWidth != 0 || Case.Seed != 0) {
        return false;
      }
      continue;
    }
    if (ScreenSource && !(FitsIn(Case.SourceX, Case.Width, kBltMinimumWidth) &&
                          FitsIn(Case.SourceY, Case.Height, kBltMinimumHeight))) {
      return false;
    }
    if (ScreenDestination && !(FitsIn(Case.DestinationX, Case.Width, kBltMinimumWidth) &&
                               FitsIn(Case.DestinationY, Case.Height, kBltMinimumHeight))) {
      return false;
    }
    if (UsesBuffer) {
      // The buffer side's corner is never edge-relative.
      INT32 X = Case.Operation == EfiBltBufferToVideo ? Case.SourceX : Case.DestinationX;
      INT32 Y = Case.Operation == EfiBltBufferToVideo ? Case.SourceY : Case.DestinationY;
      UINT32 RowPixels = Case.Delta == 0 ? Case.Width : Case.Delta / 4;
      if (X < 0 || Y < 0 || RowPixels != Case.BufferWidth || UINT32(X) + Case.Width > RowPixels ||
          UINT32(Y) + Case.Height > Case.BufferHeight) {
        return false;
      }
      // One property at a time: a row offset only with Delta 0.
      if (Y != 0 && (X != 0 || RowPixels != Case.Width)) {
        return false;
      }
    }
  }
  return true;
}
static_assert(BltCasesAreValid(),
              "a Blt case reaches outside its screen or its buffer, or varies two properties");
