// The screen of the current mode: its size, the plain Blt calls on it, the
// stage's last line, and the frame buffer read and written straight.
#pragma once

#include "exerciser/Picture.h"

// The current mode's size, if there is one small enough to hold in pool
// memory: false with the reason otherwise.
bool ScreenSize(const Gop *Output, UINTN *Width, UINTN *Height, Line &Why, UINTN MinimumWidth = 1,
                UINTN MinimumHeight = 1);

// The plain draw: the whole screen from (0,0), Delta 0.
EFI_STATUS Draw(Gop *Output, Pixel *From, UINTN Width, UINTN Height);

// A plain readback into Into compared with Expected; false with what was
// wrong.
bool ScreenShows(Gop *Output, Pixel *Into, UINTN Width, UINTN Height, const Picture &Expected,
                 Mismatch *Wrong);

// The stage's last line: its own readback of the whole screen against the
// stage's picture.
void ReportScreen(Gop *Output, Pixel *Into, UINTN Width, UINTN Height, const Picture &Expected,
                  const char *PictureName);

// The frame buffer as the facts describe it, read and written straight.
class FrameBuffer {
 public:
  // False with the reason if the frame buffer is out of this image's reach.
  bool Open(const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE &Mode, Line &Why) {
    if (UINT64(UINTN(Mode.FrameBufferBase)) != Mode.FrameBufferBase) {
      Why.Text("the frame buffer at ").Hex(Mode.FrameBufferBase).Text(" is out of a 32-bit image's reach");
      return false;
    }
    Base = reinterpret_cast<volatile UINT8 *>(UINTN(Mode.FrameBufferBase));
    Stride = Mode.Info->PixelsPerScanLine;
    Bytes = BytesPerPixel(*Mode.Info);
    Masks = MasksOf(*Mode.Info);
    return true;
  }

  Pixel Read(UINTN X, UINTN Y) const {
    volatile UINT8 *At = Base + (Y * Stride + X) * Bytes;
    UINT32 Word = 0;
    if (Bytes == 4) {
      Word = *reinterpret_cast<volatile UINT32 *>(At);
    } else if (Bytes == 2) {
      Word = *reinterpret_cast<volatile UINT16 *>(At);
    } else {
      for (UINTN Byte = 0; Byte < Bytes; Byte++) {
        Word |= UINT32(At[Byte]) << (8 * Byte);
      }
    }
    return {DecodeChannel(Word, Masks.BlueMask), DecodeChannel(Word, Masks.GreenMask),
            DecodeChannel(Word, Masks.RedMask), 0};
  }

  void Write(UINTN X, UINTN Y, const Pixel &Colour) const {
    volatile UINT8 *At = Base + (Y * Stride + X) * Bytes;
    UINT32 Word = EncodeChannel(Colour.Red, Masks.RedMask) |
                  EncodeChannel(Colour.Green, Masks.GreenMask) |
                  EncodeChannel(Colour.Blue, Masks.BlueMask);
    if (Bytes == 4) {
      *reinterpret_cast<volatile UINT32 *>(At) = Word;
    } else if (Bytes == 2) {
      *reinterpret_cast<volatile UINT16 *>(At) = UINT16(Word);
    } else {
      for (UINTN Byte = 0; Byte < Bytes; Byte++) {
        At[Byte] = UINT8(Word >> (8 * Byte));
      }
    }
  }

 private:
  volatile UINT8 *Base = nullptr;
  UINTN Stride = 0;
  UINTN Bytes = 0;
  EFI_PIXEL_BITMASK Masks = {};
};
