/*
 * Moves whole screens between the Graphics Output and pixel buffers, and judges what comes back.
 * ScreenSize comes first: it proves Mode and Info present and gives the size the buffers and the
 * other calls use.
 */
#include "exerciser/Screen.h"

#include "exerciser/Findings.h"

namespace {

// The plain readback: the whole screen from (0,0), Delta 0.
EFI_STATUS Readback(Gop *Output, Pixel *Into, UINTN Width, UINTN Height) {
  return Output->Blt(Output, Into, EfiBltVideoToBltBuffer, 0, 0, 0, 0, Width, Height, 0);
}

}  // namespace

bool ScreenSize(const Gop *Output, UINTN *Width, UINTN *Height, Line &Why, UINTN MinimumWidth,
                UINTN MinimumHeight) {
  if (Output->Mode == nullptr || Output->Mode->Info == nullptr) {
    Why.Text(Output->Mode == nullptr ? "Mode" : "Mode->Info").Text(" is NULL");
    return false;
  }
  const ModeInfo &Info = *Output->Mode->Info;
  // Computed in 64 bits so that a huge mode cannot wrap to a small size. 16384 by 16384 pixels
  // come to exactly 0x40000000 bytes and still pass.
  UINT64 Bytes = UINT64(Info.HorizontalResolution) * Info.VerticalResolution * sizeof(Pixel);
  if (Bytes == 0 || Bytes > 0x40000000) {
    Why.Text("the mode ").Size(Info.HorizontalResolution, Info.VerticalResolution);
    Why.Text(" is too ").Text(Bytes == 0 ? "small" : "large").Text(" to buffer");
    return false;
  }
  *Width = Info.HorizontalResolution;
  *Height = Info.VerticalResolution;
  // The size is already stored by now, so a caller refused here still has it.
  if (*Width < MinimumWidth || *Height < MinimumHeight) {
    Why.Text("the mode ").Size(*Width, *Height).Text(" is smaller than ");
    Why.Size(MinimumWidth, MinimumHeight);
    return false;
  }
  return true;
}

EFI_STATUS Draw(Gop *Output, Pixel *From, UINTN Width, UINTN Height) {
  return Output->Blt(Output, From, EfiBltBufferToVideo, 0, 0, 0, 0, Width, Height, 0);
}

bool ScreenShows(Gop *Output, Pixel *Into, UINTN Width, UINTN Height, const Picture &Expected,
                 Mismatch *Wrong) {
  EFI_STATUS Status = Readback(Output, Into, Width, Height);
  // Anything but plain success counts as a failed readback, warnings included, and no pixels are
  // compared.
  if (Status != EFI_SUCCESS) {
    Wrong->ReadStatus = Status;
    return false;
  }
  // The precision comes from the current mode, so narrow channels are compared only in the bits
  // they keep. Mode and Info must not be null here.
  return Matches(Into, 0, 0, Width, Height, Expected, PrecisionOf(*Output->Mode->Info), Wrong);
}

void ReportScreen(Gop *Output, Pixel *Into, UINTN Width, UINTN Height, const Picture &Expected,
                  const char *PictureName) {
  Mismatch Wrong;
  if (ScreenShows(Output, Into, Width, Height, Expected, &Wrong)) {
    Report("screen", kPass, Line().Size(Width, Height).Text(" as ").Text(PictureName));
  } else {
    Line Why;
    Report("screen", kFail, Describe(Why, Wrong));
  }
}

bool OpenFrameBuffer(FrameBuffer &Straight, const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE &Mode, Line &Why) {
  // Asked before Open, so that an address out of reach gets its own reason instead of being
  // reported as a missing frame buffer.
  if (!FrameBuffer::InReach(Mode)) {
    Why.Text("the frame buffer at ").Hex(Mode.FrameBufferBase).Text(" is out of a 32-bit image's reach");
    return false;
  }
  if (!Straight.Open(Mode)) {
    Why.Text("the mode has no frame buffer");
    return false;
  }
  return true;
}
