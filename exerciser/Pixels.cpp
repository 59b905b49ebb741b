/*
 * Fills buffers the caller provides; pattern coordinates count from the buffer's own corner, with
 * rows packed Width pixels apart.
 */
#include "exerciser/Pixels.h"

void FillColour(Pixel *Into, UINTN Count, const Pixel &Colour) {
  for (UINTN Index = 0; Index < Count; Index++) {
    Into[Index] = Colour;
  }
}

void FillPattern(Pixel *Into, UINTN Width, UINTN Height, UINT32 Seed) {
  for (UINTN Y = 0; Y < Height; Y++) {
    for (UINTN X = 0; X < Width; X++) {
      Into[Y * Width + X] = PatternPixel(UINT32(X), UINT32(Y), Seed);
    }
  }
}
