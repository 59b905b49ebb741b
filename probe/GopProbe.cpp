// GopProbe: reports what the firmware's Graphics Output offers, one
// key=value line each, for a check to read back (the Shell can redirect it
// to a file with `GopProbe.efi >a fs1:\probe.txt`):
//
//   grayramp-probe=1
//   instances=N              handles with Graphics Output (LocateHandleBuffer)
//   located=0x...            the instance LocateProtocol returns, as GrayRamp sees it
//   display_path=TEXT        the device path of its handle (gop/DevicePathText.h's text),
//                            left out when it has none
//   display=pci VVVV:DDDD:CCCCCC   the PCI function on that path: vendor, device and class
//                            code (base class, sub-class, interface), lower-case hex;
//                            or display=path TEXT (a path, no PCI function on it),
//                            or display=unknown (no handle, or no device path)
//   driver=fv GUID           the loaded image whose code holds its Blt: a file of a
//                            firmware volume (upper-case GUID), or driver=file \PATH
//                            (a file), driver=path TEXT (another FilePath), or
//                            driver=unknown (no loaded image holds Blt, or it has no FilePath)
//   driver_image=pe-SIZE-CRC that image as stored (the volume file's PE32 section, or the
//                            file): its bytes in decimal and their CRC32 (CalculateCrc32's,
//                            8 lower-case hex digits); left out when it cannot be read
//   max_mode=K
//   current_mode=M
//   mode.I=WxH pixel_format=NAME pixels_per_scan_line=P    for I in 0..K-1 (QueryMode)
//   pixel_format=NAME        the current mode's, from Mode->Info
//   pixels_per_scan_line=P
//   resolution=WxH
//   frame_buffer_base=0x...
//   frame_buffer_size=0x...
//   end
//
// With no instance (or a failing lookup) only instances=0 and end follow
// the first line. A mode that QueryMode refuses is reported as
// `mode.I=error status=0x...`. Numbers are decimal, addresses and sizes
// hexadecimal. The probe changes no mode and draws nothing. The display
// and driver lines let a known fault name the device or the driver it
// belongs to: the driver's image reads the same whether the firmware holds
// it or a .efi file does, and whatever else the firmware holds.

#include "gop/GraphicsOutput.h"
#include "gop/Line.h"
#include "probe/Display.h"
#include "probe/Driver.h"
#include "startup/Library.h"
#include "uefi/Protocol/GraphicsOutput.h"

namespace {

void ReportModes(EFI_GRAPHICS_OUTPUT_PROTOCOL *GraphicsOutput) {
  for (UINT32 ModeNumber = 0; ModeNumber < GraphicsOutput->Mode->MaxMode; ModeNumber++) {
    UINTN SizeOfInfo = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = nullptr;
    EFI_STATUS Status = GraphicsOutput->QueryMode(GraphicsOutput, ModeNumber, &SizeOfInfo, &Info);
    Line ModeLine;
    ModeLine.Text("mode.").Decimal(ModeNumber).Text("=");
    if (EFI_ERROR(Status) || Info == nullptr) {
      ModeLine.Text("error status=").Hex(Status).Send();
      continue;
    }
    ModeLine.Size(Info->HorizontalResolution, Info->VerticalResolution)
        .Text(" pixel_format=")
        .Format(Info->PixelFormat)
        .Text(" pixels_per_scan_line=")
        .Decimal(Info->PixelsPerScanLine)
        .Send();
    gBS->FreePool(Info);
  }
}

void Report(EFI_GRAPHICS_OUTPUT_PROTOCOL *GraphicsOutput) {
  const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode = GraphicsOutput->Mode;
  Line().Text("located=").Hex(UINTN(GraphicsOutput)).Send();
  ReportDisplay(GraphicsOutput);
  ReportDriver(GraphicsOutput);
  if (Mode == nullptr) {
    return;
  }
  Line().Text("max_mode=").Decimal(Mode->MaxMode).Send();
  Line().Text("current_mode=").Decimal(Mode->Mode).Send();
  ReportModes(GraphicsOutput);
  if (Mode->Info == nullptr) {
    return;
  }
  Line().Text("pixel_format=").Format(Mode->Info->PixelFormat).Send();
  Line().Text("pixels_per_scan_line=").Decimal(Mode->Info->PixelsPerScanLine).Send();
  Line().Text("resolution=").Size(Mode->Info->HorizontalResolution, Mode->Info->VerticalResolution).Send();
  Line().Text("frame_buffer_base=").Hex(Mode->FrameBufferBase).Send();
  Line().Text("frame_buffer_size=").Hex(Mode->FrameBufferSize).Send();
}

}  // namespace

// C linkage: startup/CallMain.c calls it, and in a freestanding build main
// is an ordinary function, whose name an ELF target (RISC-V) would mangle.
extern "C" int main(int argc, char **argv) {
  (void)argc;
  (void)argv;

  Line().Text("grayramp-probe=1").Send();
  UINTN Instances = CountInstances();
  Line().Text("instances=").Decimal(Instances).Send();
  if (Instances > 0) {
    EFI_GRAPHICS_OUTPUT_PROTOCOL *GraphicsOutput = nullptr;
    LocateGraphicsOutput(&GraphicsOutput);
    if (GraphicsOutput != nullptr) {
      Report(GraphicsOutput);
    }
  }
  Line().Text("end").Send();
  return 0;
}
