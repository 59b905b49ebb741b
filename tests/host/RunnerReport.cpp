// RunnerReport [OPTIONS] OUT.json [MODES]: the stick runner's whole run (StickRunner's
// main and every part of it but runner/Volume.cpp) on the fake firmware's
// correct Graphics Output, its report written to OUT.json. In place of the
// stick's volume, a fake one (the functions of runner/Volume.h) holds
// GrayRamp, GopProbe and GopExerciser, whose real sources, built for the
// host, run when the runner starts them through the real start-up layer;
// \GrayRamp\modes.txt holds MODES if given; \GrayRamp\reports\ starts
// empty; there are no drivers. The options:
//   --blt-fails           every Blt call returns EFI_DEVICE_ERROR (having
//                         done its work), so that checks fail
//   --small-frame-buffer  every mode reports half the frame buffer it
//                         needs, so that the mode facts fail
//   --blt-only            every mode is PixelBltOnly: no frame buffer, so
//                         that the frame buffer's check does not apply
//   --serial SCREEN       a terminal on a serial port beside the screen's
//                         console; what the screen shows goes to SCREEN
//   --known FILE          FILE is the stick's \GrayRamp\known.txt
// The harness's contract test reads the report with the harness's own
// reader (harness/stick/judge.py).
//
// Time is the fake's: the counter (gop/Clock.h's, in place of the
// processor's) moves only when Stall is called, by the microseconds asked,
// so the runner's calibration and every time it reports are the same on
// each run: GrayRamp runs exactly its pauses, and nothing else takes time.
//
// Prints what the runner said; exits 1 if the calibration did not read that
// counter or no report was written, 2 on a usage error. Not a test: no check of the verdict is made here.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gop/Clock.h"
#include "runner/Volume.h"
#include "startup/Library.h"
#include "tests/host/FakeFirmware.h"
#include "uefi/Protocol/ShellParameters.h"

extern "C" int RunnerMain(int argc, char **argv);
extern "C" int GrayRampMain(int argc, char **argv);
extern "C" int ProbeMain(int argc, char **argv);
extern "C" int ExerciserMain(int argc, char **argv);
extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

// The images on the fake stick: a file's bytes are its name, and the
// handle LoadFromBuffer gives is its entry here.
struct ChildImage {
  const char *File;
  int (*Main)(int, char **);
  EFI_SHELL_PARAMETERS_PROTOCOL *Parameters;
};
ChildImage gImages[] = {
    {"GrayRamp.efi", GrayRampMain, nullptr},
    {"GopProbe.efi", ProbeMain, nullptr},
    {"GopExerciser.efi", ExerciserMain, nullptr},
};
int (*gStarted)(int, char **) = nullptr;

std::string gModes;       // \GrayRamp\modes.txt, if not empty
std::string gKnown;       // \GrayRamp\known.txt, if not empty
std::string gReportPath;  // where the report goes on the host
std::string gReport;      // the report file's bytes, once closed
int gReports = 0;

std::string Narrow(const CHAR16 *Text) {
  std::string Ascii;
  for (; *Text != u'\0'; Text++) {
    Ascii += char(*Text);
  }
  return Ascii;
}

ChildImage *ImageOf(EFI_HANDLE Handle) {
  for (ChildImage &Image : gImages) {
    if (Handle == &Image) {
      return &Image;
    }
  }
  return nullptr;
}

// ---- the clock ----------------------------------------------------------------

constexpr UINT64 kTicksPerMicrosecond = 3;
constexpr UINT64 kHz = kTicksPerMicrosecond * 1000000;
UINT64 gCounter = 0;

EFI_STALL gFakeStall = nullptr;

EFI_STATUS EFIAPI Stall(UINTN Microseconds) {
  gCounter += Microseconds * kTicksPerMicrosecond;
  return gFakeStall(Microseconds);
}

// ---- the fake firmware's missing services -----------------------------------

EFI_OPEN_PROTOCOL gFakeOpenProtocol = nullptr;

EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface,
                               EFI_HANDLE Agent, EFI_HANDLE Controller, UINT32 Attributes) {
  ChildImage *Image = ImageOf(Handle);
  if (Image == nullptr) {
    return gFakeOpenProtocol(Handle, Protocol, Interface, Agent, Controller, Attributes);
  }
  bool Found = *Protocol == kFirmwareShellParametersGuid && Image->Parameters != nullptr;
  *Interface = Found ? Image->Parameters : nullptr;
  return Found ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                           EFI_INTERFACE_TYPE, VOID *Interface) {
  ChildImage *Image = ImageOf(*Handle);
  if (Image == nullptr || !(*Protocol == kFirmwareShellParametersGuid)) {
    return EFI_UNSUPPORTED;
  }
  Image->Parameters = static_cast<EFI_SHELL_PARAMETERS_PROTOCOL *>(Interface);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *, VOID *) {
  ChildImage *Image = ImageOf(Handle);
  if (Image == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Image->Parameters = nullptr;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI SetWatchdogTimer(UINTN, UINT64, UINTN, CHAR16 *) { return EFI_SUCCESS; }
// No timer: the runner then waits for no key.
EFI_STATUS EFIAPI CreateEvent(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, VOID *, EFI_EVENT *) {
  return EFI_UNSUPPORTED;
}

// ---- the reports directory --------------------------------------------------

struct OpenFile {
  EFI_FILE_PROTOCOL Protocol;
  std::string Bytes;
};
OpenFile gReportFile = {};

EFI_STATUS EFIAPI FileWrite(EFI_FILE_PROTOCOL *This, UINTN *Size, const VOID *Buffer) {
  reinterpret_cast<OpenFile *>(This)->Bytes.append(static_cast<const char *>(Buffer), *Size);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FileFlush(EFI_FILE_PROTOCOL *) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL *This) {
  gReport = reinterpret_cast<OpenFile *>(This)->Bytes;
  gReports++;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FileDelete(EFI_FILE_PROTOCOL *) { return EFI_SUCCESS; }

// An empty directory: its only file is the one the runner creates.
EFI_STATUS EFIAPI DirectoryRead(EFI_FILE_PROTOCOL *, UINTN *Size, VOID *) {
  *Size = 0;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI DirectoryClose(EFI_FILE_PROTOCOL *) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI DirectoryOpen(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **File, const CHAR16 *, UINT64 Mode,
                                UINT64) {
  if ((Mode & EFI_FILE_MODE_CREATE) == 0) {
    return EFI_NOT_FOUND;
  }
  gReportFile.Bytes.clear();
  gReportFile.Protocol.Write = FileWrite;
  gReportFile.Protocol.Flush = FileFlush;
  gReportFile.Protocol.Close = FileClose;
  gReportFile.Protocol.Delete = FileDelete;
  *File = &gReportFile.Protocol;
  return EFI_SUCCESS;
}
EFI_FILE_PROTOCOL gReportsDirectory = {};

}  // namespace

// ---- gop/Clock.h's counter, in place of the processor's (CMakeLists.txt) ------
// (kClockSource stays the processor counter's name: the report keeps its form.)

UINT64 ReadCounter() { return gCounter; }

// ---- runner/Volume.h, on the fake stick --------------------------------------

EFI_STATUS OpenOwnVolume() {
  gReportsDirectory.Open = DirectoryOpen;
  gReportsDirectory.Read = DirectoryRead;
  gReportsDirectory.Close = DirectoryClose;
  return EFI_SUCCESS;
}

UINT16 OwnMachine() { return 0; }

EFI_STATUS OpenOnVolume(const CHAR16 *Path, EFI_FILE_PROTOCOL **File, UINT64, UINT64) {
  if (Narrow(Path) != "\\GrayRamp\\reports") {
    return EFI_NOT_FOUND;
  }
  *File = &gReportsDirectory;
  return EFI_SUCCESS;
}

void CloseVolume() {}

EFI_STATUS ReadWholeFile(const CHAR16 *Path, PoolBlock<UINT8> *Data, UINTN *Size, const char **What) {
  std::string Name = Narrow(Path);
  std::string Bytes;
  if (Name == "\\GrayRamp\\modes.txt" && !gModes.empty()) {
    Bytes = gModes;
  }
  if (Name == "\\GrayRamp\\known.txt" && !gKnown.empty()) {
    Bytes = gKnown;
  }
  for (const ChildImage &Image : gImages) {
    if (Name.size() > std::strlen(Image.File) && Name.ends_with(std::string("\\") + Image.File)) {
      Bytes = Image.File;
    }
  }
  if (Bytes.empty()) {
    *What = "opening it";
    return EFI_NOT_FOUND;
  }
  *Data = PoolBlock<UINT8>(Bytes.size());
  std::memcpy(Data->Get(), Bytes.data(), Bytes.size());
  *Size = Bytes.size();
  return EFI_SUCCESS;
}

EFI_STATUS LoadFromBuffer(const CHAR16 *, UINT8 *Data, UINTN Size, EFI_HANDLE *Handle) {
  for (ChildImage &Image : gImages) {
    if (std::string(reinterpret_cast<char *>(Data), Size) == Image.File) {
      *Handle = &Image;
      return EFI_SUCCESS;
    }
  }
  return EFI_LOAD_ERROR;
}

// As StartImage would: the image's entry point, the real start-up layer's,
// on its own handle; then the runner's handle is the current one again.
EFI_STATUS StartLoaded(EFI_HANDLE Handle) {
  EFI_HANDLE Runner = gImageHandle;
  gStarted = static_cast<ChildImage *>(Handle)->Main;
  EFI_STATUS Status = EfiMain(Handle, gST);
  gImageHandle = Runner;
  return Status;
}

// startup/EntryPoint.cpp's one call of main: the image being started.
extern "C" int CallMain(int argc, char **argv) { return gStarted(argc, argv); }

int main(int argc, char **argv) {
  bool BltFails = false, SmallFrameBuffer = false, BltOnly = false;
  const char *Screen = nullptr;
  int At = 1;
  for (; At < argc && std::strncmp(argv[At], "--", 2) == 0; At++) {
    std::string Option = argv[At];
    if (Option == "--blt-fails" || Option == "--small-frame-buffer" || Option == "--blt-only") {
      (Option == "--blt-fails" ? BltFails : Option == "--blt-only" ? BltOnly : SmallFrameBuffer) = true;
      continue;
    }
    if (At + 1 == argc || (Option != "--serial" && Option != "--known")) {
      At = argc;  // a usage error
      break;
    }
    const char *Value = argv[++At];
    if (Option == "--serial") {
      Screen = Value;
    } else {
      std::ifstream Known(Value, std::ios::binary);
      gKnown.assign(std::istreambuf_iterator<char>(Known), std::istreambuf_iterator<char>());
      if (!Known.good() && !Known.eof()) {
        std::fprintf(stderr, "RunnerReport: cannot read %s\n", Value);
        return 2;
      }
    }
  }
  int Given = argc - At;
  if (Given != 1 && Given != 2) {
    std::fprintf(stderr,
                 "usage: %s [--blt-fails] [--small-frame-buffer] [--blt-only] [--serial SCREEN] [--known FILE] "
                 "OUT.json [MODES]\n",
                 argv[0]);
    return 2;
  }
  gReportPath = argv[argc - Given];
  gModes = Given == 2 ? argv[argc - 1] : "";

  FakeFirmware Fake;
  gImageHandle = Fake.ImageHandle;
  gST = &Fake.SystemTable;
  gBS = &Fake.BootServices;
  gFakeOpenProtocol = Fake.BootServices.OpenProtocol;
  Fake.BootServices.OpenProtocol = OpenProtocol;
  Fake.BootServices.InstallProtocolInterface = InstallProtocolInterface;
  Fake.BootServices.UninstallProtocolInterface = UninstallProtocolInterface;
  Fake.BootServices.UnloadImage = UnloadImage;
  Fake.BootServices.SetWatchdogTimer = SetWatchdogTimer;
  Fake.BootServices.CreateEvent = CreateEvent;
  gFakeStall = Fake.BootServices.Stall;
  Fake.BootServices.Stall = Stall;
  if (CalibrateClock() != kHz) {
    std::fprintf(stderr, "RunnerReport: gop/Clock.cpp's calibration did not read the fake counter\n");
    return 1;
  }
  static CHAR16 Vendor[] = u"Fake firmware";
  Fake.SystemTable.FirmwareVendor = Vendor;
  Fake.GraphicsOutputs.front().SetModes(
      {FakeMode(333, 211, PixelBlueGreenRedReserved8BitPerColor, 352),
       FakeMode(320, 200, PixelRedGreenBlueReserved8BitPerColor, 320)},
      0);
  if (BltFails) {
    Fake.BltStatus = EFI_DEVICE_ERROR;
  }
  if (SmallFrameBuffer) {
    Fake.GraphicsOutputs.front().FrameBufferSizeDivisor = 2;
    Fake.GraphicsOutputs.front().Show(0);
  }
  if (BltOnly) {
    FakeGraphicsOutput &Output = Fake.GraphicsOutputs.front();
    for (EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &Mode : Output.Modes) {
      Mode.PixelFormat = PixelBltOnly;
    }
    Output.Show(0);
  }

  FakeTextOutput *ScreenConsole = nullptr;
  if (Screen != nullptr) {
    ScreenConsole = &Fake.AddTextOutput(ScreenConsolePath());
    Fake.AddTextOutput(SerialTerminalPath());
  }

  char *NoArguments[] = {nullptr};
  int Status = RunnerMain(0, NoArguments);
  // The console a lab reads: ConOut's text, which the firmware sends to the
  // serial terminal too, and the terminal's own, in the order sent.
  const EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ScreenOwn = ScreenConsole ? &ScreenConsole->Protocol : nullptr;
  for (const OutputStringCall &Call : Fake.CallsOf<OutputStringCall>()) {
    if (Call.This == ScreenOwn) {
      continue;
    }
    for (char16_t Unit : Call.String) {
      if (Unit != u'\r') {
        std::putchar(char(Unit));
      }
    }
  }
  if (Screen != nullptr) {
    // The screen: ConOut's text and its console's own.
    std::ofstream Shown(Screen, std::ios::binary);
    for (const OutputStringCall &Call : Fake.CallsOf<OutputStringCall>()) {
      if (Call.This == &Fake.ConOut || Call.This == ScreenOwn) {
        for (char16_t Unit : Call.String) {
          Shown.put(char(Unit));
        }
      }
    }
  }
  gImageHandle = nullptr;
  gST = nullptr;
  gBS = nullptr;
  if (Status != 0 || gReports != 1) {
    std::fprintf(stderr, "RunnerReport: the runner returned %d and wrote %d reports\n", Status, gReports);
    return 1;
  }
  std::ofstream Out(gReportPath, std::ios::binary);
  Out << gReport;
  return Out.close(), Out.good() ? 0 : 1;
}
