// The firmware's Graphics Output instances, and the names of the pixel
// formats, as every image's lines and the report give them.
#pragma once

#include "gop/PoolBlock.h"
#include "startup/Library.h"
#include "uefi/Protocol/GraphicsOutput.h"

// Inline, as each image calls these once: calls of their own would swell
// GopProbe past a file-alignment step.

// The instance LocateProtocol returns ("the located one") into *Located,
// null if there is none; the call's status.
inline EFI_STATUS LocateGraphicsOutput(EFI_GRAPHICS_OUTPUT_PROTOCOL **Located) {
  *Located = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiGraphicsOutputProtocolGuid, nullptr,
                                          reinterpret_cast<VOID **>(Located));
  if (EFI_ERROR(Status)) {
    *Located = nullptr;  // whatever a failing call left there
  }
  return Status;
}

// The handles with a Graphics Output into Handles, as LocateHandleBuffer
// gives them, and how many; 0 if the call fails.
inline UINTN GraphicsOutputHandles(PoolBlock<EFI_HANDLE> &Handles) {
  UINTN Count = 0;
  EFI_STATUS Status = Handles.Received(gBS->LocateHandleBuffer(
      ByProtocol, &gEfiGraphicsOutputProtocolGuid, nullptr, &Count, Handles.Receive()));
  return EFI_ERROR(Status) ? 0 : Count;
}

// Whether Instance is the Graphics Output on Handle.
inline bool HoldsGraphicsOutput(EFI_HANDLE Handle, const EFI_GRAPHICS_OUTPUT_PROTOCOL *Instance) {
  VOID *Interface = nullptr;
  return !EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiGraphicsOutputProtocolGuid, &Interface)) &&
         Interface == Instance;
}

// The handle Instance is on, the first LocateHandleBuffer lists; null if
// it is on none of them.
inline EFI_HANDLE GraphicsOutputHandle(const EFI_GRAPHICS_OUTPUT_PROTOCOL *Instance) {
  PoolBlock<EFI_HANDLE> Handles;
  UINTN Count = GraphicsOutputHandles(Handles);
  for (UINTN Index = 0; Index < Count; Index++) {
    if (HoldsGraphicsOutput(Handles[Index], Instance)) {
      return Handles[Index];
    }
  }
  return nullptr;
}

inline UINTN CountInstances() {
  PoolBlock<EFI_HANDLE> Handles;
  return GraphicsOutputHandles(Handles);
}

// "RGB", "BGR", "BitMask" or "BltOnly"; null for one past PixelBltOnly.
const char *PixelFormatName(EFI_GRAPHICS_PIXEL_FORMAT Format);
