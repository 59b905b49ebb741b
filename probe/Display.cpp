#include "probe/Display.h"

#include "gop/DevicePathText.h"
#include "gop/GraphicsOutput.h"
#include "gop/Line.h"
#include "uefi/Protocol/PciIo.h"

namespace {

// The configuration header's start of the PCI function on Path (the
// handle with a PCI I/O nearest Path's end); false where there is none.
bool ReadPciHeader(EFI_DEVICE_PATH_PROTOCOL *Path, PCI_CONFIG_HEADER_START *Header) {
  EFI_DEVICE_PATH_PROTOCOL *Rest = Path;
  EFI_HANDLE Device = nullptr;
  EFI_PCI_IO_PROTOCOL *PciIo = nullptr;
  if (EFI_ERROR(gBS->LocateDevicePath(&gEfiPciIoProtocolGuid, &Rest, &Device)) ||
      EFI_ERROR(gBS->HandleProtocol(Device, &gEfiPciIoProtocolGuid,
                                    reinterpret_cast<VOID **>(&PciIo))) ||
      PciIo == nullptr) {
    return false;
  }
  // In 32-bit words, as configuration space is read on every bus.
  UINT32 Words[sizeof(*Header) / 4];
  if (EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint32, 0, sizeof(Words) / 4, Words))) {
    return false;
  }
  Header->VendorId = UINT16(Words[0]);
  Header->DeviceId = UINT16(Words[0] >> 16);
  for (UINTN Index = 0; Index < 3; Index++) {
    Header->ClassCode[Index] = UINT8(Words[2] >> (8 * (Index + 1)));
  }
  return true;
}

}  // namespace

void ReportDisplay(const EFI_GRAPHICS_OUTPUT_PROTOCOL *Located) {
  EFI_HANDLE Handle = GraphicsOutputHandle(Located);
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  if (Handle == nullptr ||
      EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid,
                                    reinterpret_cast<VOID **>(&Path))) ||
      Path == nullptr) {
    Line().Text("display=unknown").Send();
    return;
  }
  Line Text;
  AppendDevicePath(Text, Path);
  Line().Text("display_path=").Append(Text).Send();
  PCI_CONFIG_HEADER_START Header;
  if (ReadPciHeader(Path, &Header)) {
    UINT32 ClassCode = UINT32(Header.ClassCode[2]) << 16 | UINT32(Header.ClassCode[1]) << 8 |
                       Header.ClassCode[0];
    Line().Text("display=pci ").Digits(Header.VendorId, 4, kLowerHex).Text(":")
        .Digits(Header.DeviceId, 4, kLowerHex).Text(":").Digits(ClassCode, 6, kLowerHex).Send();
  } else {
    Line().Text("display=path ").Append(Text).Send();
  }
}
