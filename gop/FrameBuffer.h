// A mode's frame buffer, read and written straight, pixel by pixel, in the
// mode's own pixel format (gop/PixelFormat.h).
#pragma once

#include "gop/PixelFormat.h"

class FrameBuffer {
 public:
  // Whether this image can reach the mode's frame buffer: a 32-bit image
  // cannot one above 4 GiB.
  static bool InReach(const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE &Mode) {
    return UINT64(UINTN(Mode.FrameBufferBase)) == Mode.FrameBufferBase;
  }

  // False if the mode has no frame buffer (BltOnly) or it is out of reach.
  bool Open(const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE &Mode) {
    Layout = LayoutOf(*Mode.Info);
    if (!Layout.Linear || !InReach(Mode)) {
      return false;
    }
    Base = reinterpret_cast<volatile UINT8 *>(UINTN(Mode.FrameBufferBase));
    Stride = Mode.Info->PixelsPerScanLine;
    return true;
  }

  const PixelLayout &Format() const { return Layout; }

  // The pixel at (X, Y) as the frame buffer holds it: BytesPerPixel
  // little-endian bytes, read as one access where the size allows.
  UINT32 Word(UINTN X, UINTN Y) const {
    volatile UINT8 *At = Base + (Y * Stride + X) * Layout.BytesPerPixel;
    if (Layout.BytesPerPixel == 4) {
      return *reinterpret_cast<volatile UINT32 *>(At);
    }
    if (Layout.BytesPerPixel == 2) {
      return *reinterpret_cast<volatile UINT16 *>(At);
    }
    UINT32 Word = 0;
    for (UINTN Byte = 0; Byte < Layout.BytesPerPixel; Byte++) {
      Word |= UINT32(At[Byte]) << (8 * Byte);
    }
    return Word;
  }

  // Row Y as 32-bit words, for a mode of 4 bytes per pixel: read through
  // it, a pixel is one load, with no size to decide each time.
  const volatile UINT32 *Row32(UINTN Y) const {
    return reinterpret_cast<const volatile UINT32 *>(Base + Y * Stride * 4);
  }

  void SetWord(UINTN X, UINTN Y, UINT32 Word) const {
    volatile UINT8 *At = Base + (Y * Stride + X) * Layout.BytesPerPixel;
    if (Layout.BytesPerPixel == 4) {
      *reinterpret_cast<volatile UINT32 *>(At) = Word;
    } else if (Layout.BytesPerPixel == 2) {
      *reinterpret_cast<volatile UINT16 *>(At) = UINT16(Word);
    } else {
      for (UINTN Byte = 0; Byte < Layout.BytesPerPixel; Byte++) {
        At[Byte] = UINT8(Word >> (8 * Byte));
      }
    }
  }

  EFI_GRAPHICS_OUTPUT_BLT_PIXEL Read(UINTN X, UINTN Y) const { return PixelOf(Word(X, Y), Layout); }

  void Write(UINTN X, UINTN Y, const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &Colour) const {
    SetWord(X, Y, WordOf(Colour, Layout));
  }

 private:
  volatile UINT8 *Base = nullptr;
  UINTN Stride = 0;
  PixelLayout Layout = {};
};
