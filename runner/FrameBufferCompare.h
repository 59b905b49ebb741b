// The frame buffer set against a Blt readback of the same mode: the
// device's memory must hold what Blt says it shows, in the bits the mode
// keeps (gop/PixelFormat.h).
#pragma once

#include "gop/FrameBuffer.h"
#include "runner/Screen.h"

struct FrameBufferDifference {
  bool Found;
  UINTN X;
  UINTN Y;
  UINT32 Blt;          // the readback's pixel, 0x00RRGGBB
  UINT32 FrameBuffer;  // the frame buffer's, as a Blt colour
};

// The first pixel, row by row, where Straight differs from Readback
// (Frame.Width x Frame.Height Blt pixels, reserved bytes ignored), Frame
// being what SummariseFrame found in it.
inline FrameBufferDifference CompareFrameBuffer(const FrameBuffer &Straight,
                                                const UINT32 *Readback, const FrameSummary &Frame) {
  const PixelLayout &Layout = Straight.Format();
  const UINTN Width = Frame.Width;
  const UINTN Height = Frame.Height;
  // BGR is the common case, and there the word is the Blt colour itself:
  // each row is read straight through a pointer, and a solid readback,
  // whose colour is known, is not read again. Under emulation every
  // instruction per pixel counts, 255 times a sweep.
  if (Layout.BytesPerPixel == 4 && Layout.Red.Mask == 0x00FF0000 &&
      Layout.Green.Mask == 0x0000FF00 && Layout.Blue.Mask == 0x000000FF) {
    for (UINTN Y = 0; Y < Height; Y++) {
      const volatile UINT32 *Row = Straight.Row32(Y);
      const UINT32 *Blt = Readback + Y * Width;
      UINTN X = 0;
      if (Frame.Kind == FrameKind::Solid) {
        X = EndOfRun(Row, 0, Width, Frame.Rgb);
      } else {
        while (X < Width && ((Row[X] ^ Blt[X]) & kRgbMask) == 0) {
          X++;
        }
      }
      if (X < Width) {
        return FrameBufferDifference{true, X, Y, Blt[X] & kRgbMask, Row[X] & kRgbMask};
      }
    }
    return FrameBufferDifference{false, 0, 0, 0, 0};
  }
  Precision Kept = PrecisionOf(Layout);
  for (UINTN Y = 0; Y < Height; Y++) {
    for (UINTN X = 0; X < Width; X++) {
      UINT32 Word = Straight.Word(X, Y);
      UINT32 Blt = Readback[Y * Width + X] & kRgbMask;
      if (!SameColour(Blt, RgbOf(PixelOf(Word, Layout)), Kept)) {
        return FrameBufferDifference{true, X, Y, Blt, RgbOf(PixelOf(Word, Layout))};
      }
    }
  }
  return FrameBufferDifference{false, 0, 0, 0, 0};
}
