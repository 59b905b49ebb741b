// The frame buffer itself, read pixel by pixel and set against a Blt
// readback of the same mode: the device's memory must hold what Blt says
// it shows. RGB and BGR are bytes in that order in memory (UEFI 2.10,
// section 12.9, EFI_GRAPHICS_PIXEL_FORMAT); BitMask pixels take the bytes
// up to the highest bit of the four masks, each channel its mask's bits.
#pragma once

#include "uefi/Protocol/GraphicsOutput.h"

struct ChannelLayout {
  UINT32 Mask;
  UINT32 Shift;  // of the mask's lowest bit
  UINT32 Bits;
};

struct PixelLayout {
  bool Linear;  // false for BltOnly: there is no frame buffer to read
  UINTN BytesPerPixel;
  ChannelLayout Red, Green, Blue;
};

inline ChannelLayout ChannelOf(UINT32 Mask) {
  ChannelLayout Channel = {Mask, 0, 0};
  if (Mask != 0) {
    while ((Mask & (UINT32(1) << Channel.Shift)) == 0) {
      Channel.Shift++;
    }
  }
  for (UINT32 Rest = Mask; Rest != 0; Rest &= Rest - 1) {
    Channel.Bits++;
  }
  return Channel;
}

inline PixelLayout LayoutOf(EFI_GRAPHICS_PIXEL_FORMAT Format, const EFI_PIXEL_BITMASK &BitMask) {
  EFI_PIXEL_BITMASK Masks;
  switch (Format) {
    case PixelRedGreenBlueReserved8BitPerColor:
      Masks = {0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000};
      break;
    case PixelBlueGreenRedReserved8BitPerColor:
      Masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
      break;
    case PixelBitMask:
      Masks = BitMask;
      break;
    default:
      return PixelLayout{false, 0, {}, {}, {}};
  }
  PixelLayout Layout = {true, 0, ChannelOf(Masks.RedMask), ChannelOf(Masks.GreenMask),
                        ChannelOf(Masks.BlueMask)};
  for (UINT32 All = Masks.RedMask | Masks.GreenMask | Masks.BlueMask | Masks.ReservedMask;
       All != 0; All >>= 8) {
    Layout.BytesPerPixel++;
  }
  return Layout;
}

// One channel of a frame-buffer word widened (or narrowed) to 8 bits.
inline UINT32 DecodeChannel(UINT32 Word, const ChannelLayout &Channel) {
  if (Channel.Bits == 0) {
    return 0;
  }
  UINT32 Value = (Word & Channel.Mask) >> Channel.Shift;
  return Channel.Bits <= 8 ? Value << (8 - Channel.Bits) : Value >> (Channel.Bits - 8);
}

// A frame-buffer pixel as a Blt colour, 0x00RRGGBB.
inline UINT32 BltColourOf(UINT32 Word, const PixelLayout &Layout) {
  return (DecodeChannel(Word, Layout.Red) << 16) | (DecodeChannel(Word, Layout.Green) << 8) |
         DecodeChannel(Word, Layout.Blue);
}

// Whether a Blt colour and a frame-buffer word agree in the bits the
// channel keeps (all 8 but for narrower masks).
inline bool ChannelAgrees(UINT32 BltChannel, UINT32 Word, const ChannelLayout &Channel) {
  UINT32 Kept = Channel.Bits < 8 ? Channel.Bits : 8;
  return ((BltChannel ^ DecodeChannel(Word, Channel)) & 0xFF) >> (8 - Kept) == 0;
}

inline bool SameColour(UINT32 BltRgb, UINT32 Word, const PixelLayout &Layout) {
  return ChannelAgrees((BltRgb >> 16) & 0xFF, Word, Layout.Red) &&
         ChannelAgrees((BltRgb >> 8) & 0xFF, Word, Layout.Green) &&
         ChannelAgrees(BltRgb & 0xFF, Word, Layout.Blue);
}

struct FrameBufferDifference {
  bool Found;
  UINTN X;
  UINTN Y;
  UINT32 Blt;          // the readback's pixel, 0x00RRGGBB
  UINT32 FrameBuffer;  // the frame buffer's, as a Blt colour
};

// The frame buffer's pixel at (X, Y): BytesPerPixel little-endian bytes.
inline UINT32 FrameBufferWord(const volatile UINT8 *Base, UINTN PixelsPerScanLine,
                              const PixelLayout &Layout, UINTN X, UINTN Y) {
  UINTN Offset = (Y * PixelsPerScanLine + X) * Layout.BytesPerPixel;
  if (Layout.BytesPerPixel == 4) {
    return *reinterpret_cast<const volatile UINT32 *>(Base + Offset);
  }
  UINT32 Word = 0;
  for (UINTN Byte = 0; Byte < Layout.BytesPerPixel; Byte++) {
    Word |= UINT32(Base[Offset + Byte]) << (8 * Byte);
  }
  return Word;
}

// The first pixel, row by row, where the frame buffer at Base (rows of
// PixelsPerScanLine pixels) differs from Readback (Width x Height Blt
// pixels, reserved bytes ignored).
inline FrameBufferDifference CompareFrameBuffer(const volatile UINT8 *Base,
                                                UINTN PixelsPerScanLine,
                                                const PixelLayout &Layout,
                                                const UINT32 *Readback, UINTN Width,
                                                UINTN Height) {
  // BGR is the common case, and there the word is the Blt colour itself.
  bool Direct = Layout.BytesPerPixel == 4 && Layout.Red.Mask == 0x00FF0000 &&
                Layout.Green.Mask == 0x0000FF00 && Layout.Blue.Mask == 0x000000FF;
  for (UINTN Y = 0; Y < Height; Y++) {
    for (UINTN X = 0; X < Width; X++) {
      UINT32 Word = FrameBufferWord(Base, PixelsPerScanLine, Layout, X, Y);
      UINT32 Blt = Readback[Y * Width + X] & 0x00FFFFFF;
      if (Direct ? (Word & 0x00FFFFFF) == Blt : SameColour(Blt, Word, Layout)) {
        continue;
      }
      return FrameBufferDifference{true, X, Y, Blt, BltColourOf(Word, Layout)};
    }
  }
  return FrameBufferDifference{false, 0, 0, 0, 0};
}
