// The volume this runner was loaded from, the stick: its files read, its
// images loaded and started.
#pragma once

#include "runner/Buffer.h"
#include "uefi/Protocol/SimpleFileSystem.h"

// The room for a file's name, in characters.
constexpr UINTN kMaxName = 128;

// Opens the volume, and says so; nothing else here works without it.
EFI_STATUS OpenOwnVolume();

// The PE Machine this image was built for, from its headers as loaded: 0
// if unknown.
UINT16 OwnMachine();

// Open on the volume's root directory.
EFI_STATUS OpenOnVolume(const CHAR16 *Path, EFI_FILE_PROTOCOL **File, UINT64 Mode,
                        UINT64 Attributes);

// Closes the volume: the last of it.
void CloseVolume();

// Calls Visit(const EFI_FILE_INFO &) for each entry of an open directory.
template <class Visitor>
EFI_STATUS ForEachEntry(EFI_FILE_PROTOCOL *Directory, Visitor Visit) {
  UINTN Capacity = sizeof(EFI_FILE_INFO) + 256 * sizeof(CHAR16);
  PoolBlock<EFI_FILE_INFO> Info(Capacity);
  if (Info.Empty()) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status;
  for (;;) {
    UINTN Size = Capacity;
    Status = Directory->Read(Directory, &Size, Info.Get());
    if (Status == EFI_BUFFER_TOO_SMALL && Size > Capacity) {
      Info.Reset();
      Capacity = Size;
      Info = PoolBlock<EFI_FILE_INFO>(Capacity);
      if (Info.Empty()) {
        return EFI_OUT_OF_RESOURCES;
      }
      continue;
    }
    if (EFI_ERROR(Status) || Size == 0) {
      break;
    }
    Visit(*Info.Get());
  }
  return Status;
}

// A whole file of the volume in pool memory. *What says what failed.
EFI_STATUS ReadWholeFile(const CHAR16 *Path, PoolBlock<UINT8> *Data, UINTN *Size,
                         const char **What);

// LoadImage of an image already read into memory, with its device path.
EFI_STATUS LoadFromBuffer(const CHAR16 *Path, UINT8 *Data, UINTN Size, EFI_HANDLE *Handle);

// StartImage, and the exit data freed, as the caller must (section 7.4).
EFI_STATUS StartLoaded(EFI_HANDLE Handle);
