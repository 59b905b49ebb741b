#include "runner/SerialConsoles.h"

#include "startup/Library.h"

// Device paths are read whole, so no firmware's path is walked for ever;
// one longer than this is taken for no UART's.
constexpr UINTN kLongestPath = 4096;

void FindSerialConsoles(SerialConsoles &Found) {
  Found = {};
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleTextOutProtocolGuid, nullptr,
                                        &Count, &Handles)) ||
      Handles == nullptr) {
    return;
  }
  for (UINTN Index = 0; Index < Count && Found.Count < kMaxSerialConsoles; Index++) {
    VOID *Path = nullptr;
    VOID *Output = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiDevicePathProtocolGuid, &Path)) ||
        Path == nullptr ||
        EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiSimpleTextOutProtocolGuid, &Output)) ||
        Output == nullptr) {
      continue;
    }
    if (OnUart(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path), kLongestPath)) {
      Found.Outputs[Found.Count++] = static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *>(Output);
    }
  }
  gBS->FreePool(Handles);
}
