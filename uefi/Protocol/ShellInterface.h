// EFI_SHELL_INTERFACE, the interface the older EFI 1.10 Shell installs on the
// image handle of every application it starts.
#pragma once

#include "uefi/Base.h"

constexpr EFI_GUID gEfiShellInterfaceGuid = {
    0x47C7B223, 0xC42A, 0x11D2, {0x8E, 0x57, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

struct EFI_SHELL_INTERFACE {
  EFI_HANDLE ImageHandle;
  VOID *Info;  // EFI_LOADED_IMAGE_PROTOCOL *
  CHAR16 **Argv;
  UINTN Argc;
  CHAR16 **RedirArgv;
  UINTN RedirArgc;
  VOID *StdIn;   // EFI_FILE_PROTOCOL *
  VOID *StdOut;  // EFI_FILE_PROTOCOL *
  VOID *StdErr;  // EFI_FILE_PROTOCOL *
  VOID *ArgInfo;
  BOOLEAN EchoOn;
};
static_assert(offsetof(EFI_SHELL_INTERFACE, Argv) == 2 * sizeof(VOID *));
static_assert(offsetof(EFI_SHELL_INTERFACE, Argc) == 3 * sizeof(VOID *));
