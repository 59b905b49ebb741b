#include "gop/GraphicsOutput.h"

// The names in one string, found by offset: a table of pointers (or the
// jump table a switch becomes) would need a relocation for each name,
// which outweighs the names in a small image.
const char *PixelFormatName(EFI_GRAPHICS_PIXEL_FORMAT Format) {
  static const char kNames[] = "RGB\0BGR\0BitMask\0BltOnly";
  static const UINT8 kOffsets[] = {0, 4, 8, 16};
  return Format < PixelFormatMax ? kNames + kOffsets[Format] : nullptr;
}
