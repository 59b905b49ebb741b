/*
 * Turns a pixel format into channel masks, shifts and widths, and those into the colour bits worth
 * comparing. LayoutOf picks the masks and has ChannelOf measure each; PrecisionOf works from the
 * finished layout.
 */
#include "gop/PixelFormat.h"

ChannelLayout ChannelOf(UINT32 Mask) {
  ChannelLayout Channel = {Mask, 0, 0};
  // A zero mask has no lowest bit: the search would never find one and would shift past bit 31.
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

PixelLayout LayoutOf(EFI_GRAPHICS_PIXEL_FORMAT Format, const EFI_PIXEL_BITMASK &BitMask) {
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
  // Masks 0xF800, 0x07E0 and 0x001F join to 0xFFFF, gone after two shifts: 2 bytes.
  for (UINT32 All = Masks.RedMask | Masks.GreenMask | Masks.BlueMask | Masks.ReservedMask;
       All != 0; All >>= 8) {
    Layout.BytesPerPixel++;
  }
  return Layout;
}

Precision PrecisionOf(const PixelLayout &Layout) {
  if (!Layout.Linear) {
    return {0x00FFFFFF};
  }
  auto Top = [](const ChannelLayout &Channel) {
    UINT32 Bits = Channel.Bits < 8 ? Channel.Bits : 8;
    // 5 bits give 0xFF00 >> 5 = 0x7F8, cut to 0xF8; 0 bits give 0.
    return (0xFF00u >> Bits) & 0xFF;
  };
  return {(Top(Layout.Red) << 16) | (Top(Layout.Green) << 8) | Top(Layout.Blue)};
}
