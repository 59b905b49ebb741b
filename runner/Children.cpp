/*
 * Reads an image from the stick, loads it from memory, hangs shell-style arguments on its handle
 * when asked to, and starts it with the console captured and the time taken. A failure before the
 * start leaves its reason in Run.Error and Run.Ran false.
 */
#include "runner/Children.h"

#include "runner/Capture.h"
#include "gop/Clock.h"
#include "runner/StickPaths.h"
#include "runner/Volume.h"
#include "startup/Library.h"
#include "uefi/Protocol/ShellParameters.h"

void RunChild(const char *File, const char *const *Arguments, UINTN Argc, ChildRun &Run,
              StartHooks Hooks) {
  CHAR16 Path[kMaxPath];
  StickPath(Path, File);
  PoolBlock<UINT8> Data;
  UINTN Size = 0;
  const char *What = "";
  EFI_STATUS Status = ReadWholeFile(Path, &Data, &Size, &What);
  if (EFI_ERROR(Status)) {
    Run.Error.Text16(Path).Text(Status == EFI_NOT_FOUND ? " is not on the stick" : " could not be read")
        .Text(": ").Text(What).Text(" (").Status(Status).Text(")");
    return;
  }
  EFI_HANDLE Handle = nullptr;
  Status = LoadFromBuffer(Path, Data.Get(), Size, &Handle);
  Data.Reset();
  if (EFI_ERROR(Status)) {
    Run.Error.Text16(Path).Text(" did not load: LoadImage ").Status(Status);
    return;
  }

  // The arguments, as the UEFI Shell hands them over.
  CHAR16 Words[kMaxArguments][kMaxWord] = {};
  // The installed protocol points to these arrays in this stack frame, so it has to be uninstalled
  // before the function returns.
  CHAR16 *Argv[kMaxArguments] = {};
  EFI_SHELL_PARAMETERS_PROTOCOL Parameters = {};
  bool Installed = false;
  if (Argc > 0) {
    for (UINTN Index = 0; Index < Argc && Index < kMaxArguments; Index++) {
      // Argc counts the file name: with Argc 3, Arguments[0] and Arguments[1] are read.
      const char *Word = Index == 0 ? File : Arguments[Index - 1];
      // Stops at 23 characters, so the zeroed last element remains as the NUL.
      for (UINTN At = 0; Word[At] != '\0' && At + 1 < kMaxWord; At++) {
        Words[Index][At] = CHAR16(Word[At]);
      }
      Argv[Index] = Words[Index];
    }
    Parameters.Argv = Argv;
    Parameters.Argc = Argc < kMaxArguments ? Argc : kMaxArguments;
    EFI_HANDLE Target = Handle;
    Status = gBS->InstallProtocolInterface(&Target, &gEfiShellParametersProtocolGuid,
                                           EFI_NATIVE_INTERFACE, &Parameters);
    if (EFI_ERROR(Status)) {
      // The image was loaded but not started, so it has to be unloaded here.
      gBS->UnloadImage(Handle);
      Run.Error.Text("its arguments could not be installed: ").Status(Status);
      return;
    }
    Installed = true;
  }

  if (Hooks.Before != nullptr) {
    Hooks.Before();
  }
  BeginCapture(&Run.Output);
  // Read inside the hooks and the capture's set-up, so that Ticks covers the start alone.
  UINT64 Start = ReadCounter();
  Run.Status = StartLoaded(Handle);
  Run.Ticks = ReadCounter() - Start;
  EndCapture();
  if (Hooks.After != nullptr) {
    Hooks.After();
  }
  // Set even if the child returned an error, which is in Status.
  Run.Ran = true;
  if (Installed) {
    // The image is gone; its handle lives on while our protocol is on it.
    gBS->UninstallProtocolInterface(Handle, &gEfiShellParametersProtocolGuid, &Parameters);
  }
}
