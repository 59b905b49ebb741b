// The image's entry point: records the firmware's tables, fetches the
// shell's arguments and calls main once.

#include "startup/Arguments.h"
#include "startup/Library.h"
#include "uefi/Protocol/ShellInterface.h"
#include "uefi/Protocol/ShellParameters.h"

EFI_HANDLE gImageHandle = nullptr;
EFI_SYSTEM_TABLE *gST = nullptr;
EFI_BOOT_SERVICES *gBS = nullptr;

extern "C" int CallMain(int argc, char **argv);

// The image's one absolute address. X64 and AArch64 code reaches everything
// PC-relative, so without it the linker writes no base relocation table at
// all; with it the firmware's loader applies a fixup, as on IA32.
extern "C" __attribute__((used)) const void *const gImageSelf = &gImageSelf;

namespace {

VOID *GetProtocol(EFI_HANDLE Handle, const EFI_GUID &Protocol) {
  VOID *Interface = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Handle, &Protocol, &Interface, gImageHandle, nullptr,
                                        EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  return EFI_ERROR(Status) ? nullptr : Interface;
}

// The UEFI Shell installs EFI_SHELL_PARAMETERS_PROTOCOL on the image
// handle; the EFI 1.10 Shell installs EFI_SHELL_INTERFACE instead. Started
// without a shell, for instance by the boot manager, there is neither and
// the argument list is empty.
void GetShellArguments(UINTN *Argc, CHAR16 ***Argv) {
  *Argc = 0;
  *Argv = nullptr;
  if (auto *Parameters = static_cast<EFI_SHELL_PARAMETERS_PROTOCOL *>(
          GetProtocol(gImageHandle, gEfiShellParametersProtocolGuid))) {
    *Argc = Parameters->Argc;
    *Argv = Parameters->Argv;
  } else if (auto *Interface = static_cast<EFI_SHELL_INTERFACE *>(
                 GetProtocol(gImageHandle, gEfiShellInterfaceGuid))) {
    *Argc = Interface->Argc;
    *Argv = Interface->Argv;
  }
  if (*Argv == nullptr || *Argc > UINTN(INT32_MAX)) {
    *Argc = 0;
  }
}

// main's int cannot hold a 64-bit error status, so -N stands for the error
// with code N (Library.h's MainError); 0 and positive results, warnings,
// are returned as they are.
EFI_STATUS StatusOf(int Result) {
  return Result < 0 ? EncodeError(UINTN(0) - UINTN(INTN(Result))) : EFI_STATUS(Result);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gImageHandle = ImageHandle;
  gST = SystemTable;
  gBS = SystemTable->BootServices;

  UINTN Argc;
  CHAR16 **Argv;
  GetShellArguments(&Argc, &Argv);

  if (Argc == 0) {
    char *NoArguments[] = {nullptr};
    return StatusOf(CallMain(0, NoArguments));
  }

  char **Utf8Argv = nullptr;
  EFI_STATUS Status = BuildUtf8Argv(Argc, Argv, &Utf8Argv);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  int Result = CallMain(int(Argc), Utf8Argv);
  gBS->FreePool(Utf8Argv);
  return StatusOf(Result);
}
