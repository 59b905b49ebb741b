/*
 * Converts between 8-bit channels and frame buffer words by way of the mode's masks, which MasksOf
 * supplies.
 */
#include "exerciser/PixelFormat.h"

namespace {

UINT32 BitCount(UINT32 Mask) {
  UINT32 Count = 0;
  // Each step clears the lowest set bit, so scattered bits are counted too.
  for (; Mask != 0; Mask &= Mask - 1) {
    Count++;
  }
  return Count;
}

}  // namespace

// A zero Mask gives 31, so the channel functions below test for zero first.
UINT32 LowestBit(UINT32 Mask) {
  UINT32 Bit = 0;
  while (Bit < 31 && (Mask & (UINT32(1) << Bit)) == 0) {
    Bit++;
  }
  return Bit;
}

EFI_PIXEL_BITMASK MasksOf(const ModeInfo &Info) {
  switch (Info.PixelFormat) {
    case PixelRedGreenBlueReserved8BitPerColor:
      return {0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000};
    case PixelBlueGreenRedReserved8BitPerColor:
      return {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
    default:
      return Info.PixelInformation;
  }
}

UINTN BytesPerPixel(const ModeInfo &Info) {
  EFI_PIXEL_BITMASK Masks = MasksOf(Info);
  UINT32 All = Masks.RedMask | Masks.GreenMask | Masks.BlueMask | Masks.ReservedMask;
  UINTN Bytes = 0;
  // Counts up to the highest byte in use: 0x00FFFFFF gives 3, and no masks at all give 0.
  for (; All != 0; All >>= 8) {
    Bytes++;
  }
  return Bytes;
}

UINT32 EncodeChannel(UINT8 Value, UINT32 Mask) {
  if (Mask == 0) {
    return 0;
  }
  UINT32 Bits = BitCount(Mask);
  // With mask 0xF800, 0xCB becomes 0x19 and lands as 0xC800; DecodeChannel returns 0xC8, the low
  // three bits lost.
  UINT32 Scaled = Bits <= 8 ? UINT32(Value) >> (8 - Bits) : UINT32(Value) << (Bits - 8);
  return (Scaled << LowestBit(Mask)) & Mask;
}

UINT8 DecodeChannel(UINT32 Word, UINT32 Mask) {
  if (Mask == 0) {
    return 0;
  }
  UINT32 Bits = BitCount(Mask);
  UINT32 Value = (Word & Mask) >> LowestBit(Mask);
  return UINT8(Bits <= 8 ? Value << (8 - Bits) : Value >> (Bits - 8));
}

Precision PrecisionOf(const ModeInfo &Info) {
  Precision Kept;
  if (Info.PixelFormat == PixelBitMask) {
    // The cap at 8 keeps SameColour's shift of 8 - Kept from going below zero.
    auto Width = [](UINT32 Mask) { return BitCount(Mask) < 8 ? BitCount(Mask) : 8; };
    Kept.Red = Width(Info.PixelInformation.RedMask);
    Kept.Green = Width(Info.PixelInformation.GreenMask);
    Kept.Blue = Width(Info.PixelInformation.BlueMask);
  }
  return Kept;
}
