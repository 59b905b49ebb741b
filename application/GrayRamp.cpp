// GrayRamp: fills the whole screen of the current graphics mode with 255
// grays in turn, black first, pausing after every fill.

#include "application/GrayRamp.h"

#include "application/Sweep.h"
#include "startup/Library.h"

constinit EFI_GRAPHICS_OUTPUT_PROTOCOL *gGraphicsOutput = nullptr;

// C linkage: startup/CallMain.c calls it, and in a freestanding build main
// is an ordinary function, whose name an ELF target (RISC-V) would mangle.
extern "C" int main(int argc, char **argv) {
  (void)argc;
  (void)argv;

  EFI_STATUS Status = gBS->LocateProtocol(&gEfiGraphicsOutputProtocolGuid, nullptr,
                                          reinterpret_cast<VOID **>(&gGraphicsOutput));
  if (EFI_ERROR(Status)) {
    gGraphicsOutput = nullptr;
    Print(kFailureMessage);
    return 0;
  }

  // One pixel drives each fill, so no screen-sized buffer is needed.
  // Reserved is left at zero; the fill takes its colour from the other three.
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL FillPixel = {};
  for (UINT32 Level = 0; Level < kNumberOfSteps; Level++) {
    FillPixel.Blue = UINT8(Level);
    FillPixel.Green = UINT8(Level);
    FillPixel.Red = UINT8(Level);

    // Read afresh at every step: the mode may change between fills.
    EFI_GRAPHICS_OUTPUT_PROTOCOL *GraphicsOutput = gGraphicsOutput;
    if (GraphicsOutput != nullptr) {
      const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = GraphicsOutput->Mode->Info;
      GraphicsOutput->Blt(GraphicsOutput, &FillPixel, EfiBltVideoFill, 0, 0, 0, 0,
                          Info->HorizontalResolution, Info->VerticalResolution, 0);
    }
    gBS->Stall(kPauseMicroseconds);
  }
  return 0;
}
