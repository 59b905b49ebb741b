// A mode's pixel format: where each channel sits in the frame buffer's
// words, and how many of its bits a comparison can count on.
#pragma once

#include "exerciser/Pixels.h"

UINT32 LowestBit(UINT32 Mask);

// The channel masks of a mode's pixels in a little-endian word: RGB and BGR
// are bytes in that order in memory.
EFI_PIXEL_BITMASK MasksOf(const ModeInfo &Info);

// Bytes a pixel takes in the frame buffer: those that hold the highest
// bit of the four masks together.
UINTN BytesPerPixel(const ModeInfo &Info);

// An 8-bit channel scaled to its mask's width (its top bits) and shifted
// into place, and back.
UINT32 EncodeChannel(UINT8 Value, UINT32 Mask);
UINT8 DecodeChannel(UINT32 Word, UINT32 Mask);

// How many top bits of each channel a mode keeps: comparisons are made at
// that precision (8 bits, exact, but for narrower masks).
struct Precision {
  UINT32 Red = 8;
  UINT32 Green = 8;
  UINT32 Blue = 8;
};

Precision PrecisionOf(const ModeInfo &Info);

// Inline: it is called for every pixel compared.
inline bool SameColour(const Pixel &A, const Pixel &B, const Precision &Kept) {
  return ((UINT32(A.Red) ^ B.Red) >> (8 - Kept.Red)) == 0 &&
         ((UINT32(A.Green) ^ B.Green) >> (8 - Kept.Green)) == 0 &&
         ((UINT32(A.Blue) ^ B.Blue) >> (8 - Kept.Blue)) == 0;
}
