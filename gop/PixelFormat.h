// A mode's pixel format as its frame buffer holds it: where each channel
// sits in a pixel's little-endian word, how many bytes a pixel takes, each
// channel widened or narrowed to a Blt pixel's 8 bits and back, and the bits
// a comparison can count on. RGB and BGR are bytes in that order in memory
// (UEFI 2.10, section 12.9, EFI_GRAPHICS_PIXEL_FORMAT); BitMask pixels take
// the bytes up to the highest bit of the four masks, each channel its
// mask's bits.
#pragma once

#include "uefi/Protocol/GraphicsOutput.h"

struct ChannelLayout {
  UINT32 Mask;
  UINT32 Shift;  // of the mask's lowest bit
  UINT32 Bits;
};

struct PixelLayout {
  bool Linear;  // false for BltOnly (and a format past PixelFormatMax): no frame buffer
  UINTN BytesPerPixel;
  ChannelLayout Red, Green, Blue;
};

ChannelLayout ChannelOf(UINT32 Mask);
PixelLayout LayoutOf(EFI_GRAPHICS_PIXEL_FORMAT Format, const EFI_PIXEL_BITMASK &BitMask);
inline PixelLayout LayoutOf(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &Info) {
  return LayoutOf(Info.PixelFormat, Info.PixelInformation);
}

// Inline, as the rest: they are called for every pixel read or written.
// An 8-bit channel scaled to its mask's width (its top bits) and shifted
// into place, and back.
inline UINT32 EncodeChannel(UINT8 Value, const ChannelLayout &Channel) {
  if (Channel.Bits == 0) {
    return 0;
  }
  UINT32 Scaled = Channel.Bits <= 8 ? UINT32(Value) >> (8 - Channel.Bits)
                                    : UINT32(Value) << (Channel.Bits - 8);
  return (Scaled << Channel.Shift) & Channel.Mask;
}

inline UINT8 DecodeChannel(UINT32 Word, const ChannelLayout &Channel) {
  if (Channel.Bits == 0) {
    return 0;
  }
  UINT32 Value = (Word & Channel.Mask) >> Channel.Shift;
  return UINT8(Channel.Bits <= 8 ? Value << (8 - Channel.Bits) : Value >> (Channel.Bits - 8));
}

// A Blt pixel as a colour word, 0x00RRGGBB (its bytes in memory, reserved
// byte dropped).
inline UINT32 RgbOf(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &Pixel) {
  return (UINT32(Pixel.Red) << 16) | (UINT32(Pixel.Green) << 8) | Pixel.Blue;
}

// A frame-buffer word as a Blt pixel, and a Blt pixel as one.
inline EFI_GRAPHICS_OUTPUT_BLT_PIXEL PixelOf(UINT32 Word, const PixelLayout &Layout) {
  return {DecodeChannel(Word, Layout.Blue), DecodeChannel(Word, Layout.Green),
          DecodeChannel(Word, Layout.Red), 0};
}
inline UINT32 WordOf(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &Pixel, const PixelLayout &Layout) {
  return EncodeChannel(Pixel.Red, Layout.Red) | EncodeChannel(Pixel.Green, Layout.Green) |
         EncodeChannel(Pixel.Blue, Layout.Blue);
}

// The bits of a colour word a mode keeps: each channel's top bits, all 8
// but for narrower masks (none of a missing one); all of them for a mode
// without a frame buffer, whose pixels only Blt holds.
struct Precision {
  UINT32 Kept;
};

Precision PrecisionOf(const PixelLayout &Layout);
inline Precision PrecisionOf(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &Info) {
  return PrecisionOf(LayoutOf(Info));
}

inline bool SameColour(UINT32 A, UINT32 B, const Precision &Kept) {
  return ((A ^ B) & Kept.Kept) == 0;
}
inline bool SameColour(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &A,
                       const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &B, const Precision &Kept) {
  return SameColour(RgbOf(A), RgbOf(B), Kept);
}
