// The Graphics Output's types by the exerciser's short names, and pixels
// in pool memory.
#pragma once

#include "exerciser/Pattern.h"
#include "gop/PoolBlock.h"
#include "gop/Line.h"
#include "uefi/Protocol/GraphicsOutput.h"

typedef EFI_GRAPHICS_OUTPUT_BLT_PIXEL Pixel;
typedef EFI_GRAPHICS_OUTPUT_MODE_INFORMATION ModeInfo;
typedef EFI_GRAPHICS_OUTPUT_PROTOCOL Gop;

constexpr Pixel kBlack = Rgb(0, 0, 0);

// Pool memory for Count pixels (none asked for 0), freed when it goes out
// of scope.
class Pixels : public PoolBlock<Pixel> {
 public:
  explicit Pixels(UINTN Count) : Count(Count) {
    if (Count > 0) {
      PoolBlock<Pixel>::operator=(PoolBlock<Pixel>(Count * sizeof(Pixel)));
    }
  }

  // False, with the reason in Why, if the allocation failed.
  bool Allocated(Line &Why) const {
    if (Empty()) {
      Why.Text("an allocation of ").Decimal(Count * sizeof(Pixel)).Text(" bytes failed");
    }
    return !Empty();
  }

  UINTN Count;
};

void FillColour(Pixel *Into, UINTN Count, const Pixel &Colour);
void FillPattern(Pixel *Into, UINTN Width, UINTN Height, UINT32 Seed);
