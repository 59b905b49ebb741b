/*
 * Makes the expected pictures and compares pixels read back with them. Each maker sets only its
 * own source, and Picture::At picks by what is set.
 */
#include "exerciser/Picture.h"

Picture ColourPicture(const Pixel &Colour) {
  Picture Result;
  Result.Colour = Colour;
  return Result;
}

// Seed 0 counts as unset and gives black.
Picture PatternPicture(UINT32 Seed) {
  Picture Result;
  Result.Seed = Seed;
  return Result;
}

// Buffer is borrowed, so it must outlive the picture.
Picture BufferPicture(const Pixel *Buffer, UINTN Width) {
  Picture Result;
  Result.Buffer = Buffer;
  Result.BufferWidth = Width;
  return Result;
}

bool Matches(const Pixel *Seen, UINTN Left, UINTN Top, UINTN Width, UINTN Height,
             const Picture &Expected, const Precision &Kept, Mismatch *Wrong) {
  for (UINTN Y = 0; Y < Height; Y++) {
    for (UINTN X = 0; X < Width; X++) {
      // Expected is asked in screen coordinates; Seen is indexed from its own corner.
      Pixel Want = Expected.At(Left + X, Top + Y);
      if (!SameColour(Seen[Y * Width + X], Want, Kept)) {
        *Wrong = {EFI_SUCCESS, false, Left + X, Top + Y, Want, Seen[Y * Width + X]};
        return false;
      }
    }
  }
  return true;
}
