// EFI_LOADED_IMAGE_PROTOCOL (UEFI 2.10, section 9.1), installed on every
// image's handle by LoadImage.
#pragma once

#include "uefi/Base.h"
#include "uefi/BootServices.h"
#include "uefi/Protocol/DevicePath.h"

constexpr EFI_GUID gEfiLoadedImageProtocolGuid = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  VOID *SystemTable;  // EFI_SYSTEM_TABLE *
  // Where the image was loaded from: the volume's handle, and the file's
  // path on it.
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  VOID *Reserved;
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  VOID *Unload;
};
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 3 * sizeof(VOID *));
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == (sizeof(VOID *) == 8 ? 0x40 : 0x20));
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == (sizeof(VOID *) == 8 ? 0x48 : 0x28));
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == (sizeof(VOID *) == 8 ? 0x60 : 0x3C + 4));
