// A whole file read through EFI_FILE_PROTOCOL into pool memory: the
// runner's reads from its stick, and GopProbe's of a driver's file.
#pragma once

#include "gop/PoolBlock.h"
#include "uefi/Protocol/SimpleFileSystem.h"

// Information on an open file; the room first given holds a name of 128
// characters, and a longer one is asked again at the size the file says.
inline PoolBlock<EFI_FILE_INFO> InfoOf(EFI_FILE_PROTOCOL *File, EFI_STATUS *Status) {
  UINTN Size = sizeof(EFI_FILE_INFO) + 128 * sizeof(CHAR16);
  for (int Attempt = 0; Attempt < 2; Attempt++) {
    PoolBlock<EFI_FILE_INFO> Info(Size);
    if (Info.Empty()) {
      *Status = EFI_OUT_OF_RESOURCES;
      return {};
    }
    *Status = File->GetInfo(File, &gEfiFileInfoGuid, &Size, Info.Get());
    if (!EFI_ERROR(*Status)) {
      return Info;
    }
    if (*Status != EFI_BUFFER_TOO_SMALL) {
      return {};
    }
  }
  return {};
}

// The file at Path under Directory, whole, into *Data and *Size; *What
// says what failed.
inline EFI_STATUS ReadWholeFile(EFI_FILE_PROTOCOL *Directory, const CHAR16 *Path,
                                PoolBlock<UINT8> *Data, UINTN *Size, const char **What) {
  Data->Reset();
  *Size = 0;
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS Status = Directory->Open(Directory, &File, Path, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(Status)) {
    *What = "opening it";
    return Status;
  }
  UINTN Wanted = 0;
  {
    PoolBlock<EFI_FILE_INFO> Info = InfoOf(File, &Status);
    if (Info.Empty()) {
      File->Close(File);
      *What = "asking its size";
      return Status;
    }
    Wanted = UINTN(Info->FileSize);
  }
  PoolBlock<UINT8> Buffer(Wanted > 0 ? Wanted : 1);
  if (Buffer.Empty()) {
    File->Close(File);
    *What = "allocating a buffer for it";
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Read = Wanted;
  Status = File->Read(File, &Read, Buffer.Get());
  File->Close(File);
  if (EFI_ERROR(Status) || Read != Wanted) {
    *What = "reading it";
    return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
  }
  *Data = static_cast<PoolBlock<UINT8> &&>(Buffer);
  *Size = Wanted;
  return EFI_SUCCESS;
}
