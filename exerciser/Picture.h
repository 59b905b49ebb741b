// What the screen should show, and the first thing found wrong with it.
#pragma once

#include "exerciser/Pixels.h"
#include "gop/PixelFormat.h"

// The first thing a comparison found wrong: a pixel, or the readback that
// was to show them.
struct Mismatch {
  EFI_STATUS ReadStatus = EFI_SUCCESS;  // else the readback failed
  bool InBuffer = false;                // a to_buffer case's destination, not the screen
  UINTN X = 0;
  UINTN Y = 0;
  Pixel Expected = {};
  Pixel Seen = {};
};

// Written on a Line, or on the blt stage's Measure to learn its length
// first.
template <class Out>
Out &Describe(Out &Why, const Mismatch &Wrong) {
  if (Wrong.ReadStatus != EFI_SUCCESS) {
    return Why.Text("the readback returned ").Status(Wrong.ReadStatus);
  }
  Why.Text(Wrong.InBuffer ? "in the buffer, " : "").Text("first difference at ");
  Why.Point(Wrong.X, Wrong.Y).Text(": expected ").Colour(Wrong.Expected).Text(", seen ");
  return Why.Colour(Wrong.Seen);
}

// What a stretch of the screen should show.
struct Picture {
  const Pixel *Buffer = nullptr;  // if set, rows of BufferWidth pixels
  UINTN BufferWidth = 0;
  UINT32 Seed = 0;  // else, if set, the pattern of this seed
  Pixel Colour = kBlack;  // else this colour everywhere

  Pixel At(UINTN X, UINTN Y) const {
    if (Buffer != nullptr) {
      return Buffer[Y * BufferWidth + X];
    }
    return Seed != 0 ? PatternPixel(UINT32(X), UINT32(Y), Seed) : Colour;
  }
};

Picture ColourPicture(const Pixel &Colour);
Picture PatternPicture(UINT32 Seed);
Picture BufferPicture(const Pixel *Buffer, UINTN Width);

// Seen holds Width by Height pixels of the screen from (Left, Top); false,
// with the first difference in screen coordinates, if any differs.
bool Matches(const Pixel *Seen, UINTN Left, UINTN Top, UINTN Width, UINTN Height,
             const Picture &Expected, const Precision &Kept, Mismatch *Wrong);
