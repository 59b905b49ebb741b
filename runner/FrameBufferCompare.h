// The frame buffer set against a Blt readback of the same mode: the
// device's memory must hold what Blt says it shows, in the bits the mode
// keeps (gop/PixelFormat.h).
#pragma once

#include "gop/FrameBuffer.h"

struct FrameBufferDifference {
  bool Found;
  UINTN X;
  UINTN Y;
  UINT32 Blt;          // the readback's pixel, 0x00RRGGBB
  UINT32 FrameBuffer;  // the frame buffer's, as a Blt colour
};

// The first pixel, row by row, where Straight differs from Readback
// (Width x Height Blt pixels, reserved bytes ignored).
inline FrameBufferDifference CompareFrameBuffer(const FrameBuffer &Straight,
                                                const UINT32 *Readback, UINTN Width,
                                                UINTN Height) {
  const PixelLayout &Layout = Straight.Format();
  Precision Kept = PrecisionOf(Layout);
  // BGR is the common case, and there the word is the Blt colour itself.
  bool Direct = Layout.BytesPerPixel == 4 && Layout.Red.Mask == 0x00FF0000 &&
                Layout.Green.Mask == 0x0000FF00 && Layout.Blue.Mask == 0x000000FF;
  for (UINTN Y = 0; Y < Height; Y++) {
    for (UINTN X = 0; X < Width; X++) {
      UINT32 Word = Straight.Word(X, Y);
      UINT32 Blt = Readback[Y * Width + X] & 0x00FFFFFF;
      if (Direct ? (Word & 0x00FFFFFF) == Blt : SameColour(Blt, RgbOf(PixelOf(Word, Layout)), Kept)) {
        continue;
      }
      return FrameBufferDifference{true, X, Y, Blt, RgbOf(PixelOf(Word, Layout))};
    }
  }
  return FrameBufferDifference{false, 0, 0, 0, 0};
}
