// A handle's protocol, as this image looks it up.
#pragma once

#include "startup/Library.h"

// The interface of Protocol on Handle, or null if it has none.
inline VOID *GetProtocol(EFI_HANDLE Handle, const EFI_GUID &Protocol) {
  VOID *Interface = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Handle, &Protocol, &Interface, gImageHandle, nullptr,
                                        EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  return EFI_ERROR(Status) ? nullptr : Interface;
}
