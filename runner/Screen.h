// SummariseFrame: what one whole-mode readback shows, in the words of the
// harness's screendump classifier (harness/screen.py): one colour
// ("solid"), one colour from the top and a second from some pixel to the
// end ("tear", a fill caught part-way), or anything else ("other").
//
// Pixels are Blt pixels, compared as 32-bit words with the reserved byte
// masked off, so that one pass over the mode is cheap under emulation; in
// a little-endian word, Blue Green Red Reserved is 0x00RRGGBB.
#pragma once

#include "gop/Digits.h"

enum class FrameKind { Solid, Tear, Other };

struct FrameSummary {
  UINTN Width;
  UINTN Height;
  FrameKind Kind;
  UINT32 Rgb;    // the top-left pixel
  // Tear: the second colour and the row of its first pixel.
  UINT32 Below;
  UINTN TearRow;
  // Other: whole rows of the first colour, the column of the first other
  // pixel in the next row, and up to six of the colours of every 251st
  // pixel, the lowest, sorted.
  UINTN UniformRows;
  UINTN FirstOtherColumn;
  UINT32 Colours[6];
  UINTN ColourCount;
};

constexpr UINT32 kRgbMask = 0x00FFFFFF;
constexpr UINTN kColourSampleStep = 251;

// The end of the run of Colour (0x00RRGGBB) in Pixels from From, reserved
// bytes ignored: the index of the first other pixel before Count, or Count.
// Eight pixels are taken at a time, their differences ORed and tested once:
// under emulation each instruction a pixel counts, over a whole screen after
// every one of 255 fills. Pixel is UINT32, or volatile UINT32 in a frame
// buffer.
template <typename Pixel>
inline UINTN EndOfRun(const Pixel *Pixels, UINTN From, UINTN Count, UINT32 Colour) {
  UINTN At = From;
  for (; Count - At >= 8; At += 8) {
    const Pixel *P = Pixels + At;
    UINT32 Differs = (P[0] ^ Colour) | (P[1] ^ Colour) | (P[2] ^ Colour) | (P[3] ^ Colour) |
                     (P[4] ^ Colour) | (P[5] ^ Colour) | (P[6] ^ Colour) | (P[7] ^ Colour);
    if ((Differs & kRgbMask) != 0) {
      break;
    }
  }
  while (At < Count && ((Pixels[At] ^ Colour) & kRgbMask) == 0) {
    At++;
  }
  return At;
}

// Keeps Colour among Colours if it is one of the lowest distinct six.
inline void KeepLowestColour(FrameSummary &Summary, UINT32 Colour) {
  constexpr UINTN Limit = sizeof(Summary.Colours) / sizeof(Summary.Colours[0]);
  UINTN At = 0;
  while (At < Summary.ColourCount && Summary.Colours[At] < Colour) {
    At++;
  }
  if ((At < Summary.ColourCount && Summary.Colours[At] == Colour) || At == Limit) {
    return;
  }
  UINTN Last = Summary.ColourCount < Limit ? Summary.ColourCount : Limit - 1;
  for (UINTN Index = Last; Index > At; Index--) {
    Summary.Colours[Index] = Summary.Colours[Index - 1];
  }
  Summary.Colours[At] = Colour;
  if (Summary.ColourCount < Limit) {
    Summary.ColourCount++;
  }
}

// Summarises Width x Height pixels. A frame that is not solid is left with
// each pixel's reserved byte cleared in place, for the report's CRC taken
// over it; a solid one is left as it was, its CRC being its colour's
// (runner/RepeatedCrc.h). An empty mode counts as solid black.
inline FrameSummary SummariseFrame(UINT32 *Pixels, UINTN Width, UINTN Height) {
  FrameSummary Summary = {};
  Summary.Width = Width;
  Summary.Height = Height;
  Summary.Kind = FrameKind::Solid;
  UINTN Count = Width * Height;
  if (Count == 0) {
    return Summary;
  }
  UINT32 First = Pixels[0] & kRgbMask;
  Summary.Rgb = First;
  UINTN Run = EndOfRun(Pixels, 1, Count, First);
  if (Run == Count) {
    return Summary;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    Pixels[Index] &= kRgbMask;
  }
  UINT32 Second = Pixels[Run];
  if (EndOfRun(Pixels, Run + 1, Count, Second) == Count) {
    Summary.Kind = FrameKind::Tear;
    Summary.Below = Second;
    UINT64 Column;
    Summary.TearRow = UINTN(Divide(Run, Width, &Column));
    return Summary;
  }
  Summary.Kind = FrameKind::Other;
  UINT64 Column;
  Summary.UniformRows = UINTN(Divide(Run, Width, &Column));
  Summary.FirstOtherColumn = UINTN(Column);
  for (UINTN Index = 0; Index < Count; Index += kColourSampleStep) {
    KeepLowestColour(Summary, Pixels[Index]);
  }
  return Summary;
}

// Whether the readback shows Colour (0x00RRGGBB) over the whole of a
// Width x Height mode.
inline bool ShowsSolid(const FrameSummary &Summary, UINT32 Colour, UINTN Width, UINTN Height) {
  return Summary.Kind == FrameKind::Solid && Summary.Rgb == (Colour & kRgbMask) &&
         Summary.Width == Width && Summary.Height == Height;
}
