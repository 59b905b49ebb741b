// VerdictEvidence: runs described on stdin, one a line, each judged by the
// board's real judge (runner/Verdict.cpp's Judge, with no known faults) and
// written as the real report (runner/Report.cpp's WriteReport), one JSON
// line a run on stdout, for the harness's tests to judge the same evidence
// by the emulator's rules. Not a test: it checks no verdict.
//
// A description is fields separated by spaces, each NAME=VALUE; TEXT is
// bytes with %XX (two hex digits) for '%', a space and any byte outside
// '!'..'~'. HEX is an EFI_STATUS or a colour, in hex without 0x; RGB is a
// colour 0xRRGGBB as six hex digits.
//   ran=0 error=TEXT      GrayRamp did not run, and why (its other fields unused)
//   status=HEX            its exit status (default 0)
//   gop=0|1               whether it had a Graphics Output (default 1)
//   mode=WxH|unknown      the Graphics Output's mode before it, BGR 8 bits, a
//                         scan line of W (default unknown); the probe says the same
//   mode_after=WxH|unknown  the mode after (default: mode's)
//   console=TEXT          what it printed
//   ticks=N observer=N    its run's ticks, and those spent observing it
//   hz=N                  the clock's (default 1000000)
//   before=FRAME after=FRAME  the screen before and after it (default unread:3)
//   fill=RGB/FRAME/FB     a fill of colour RGB, its readback and the frame
//                         buffer against it: same, differs, or n/a; one a fill
//   stage=NAME,WORD.../TEXT  an exerciser stage started with its words, and its
//                         output; one a start, in order
//   max_mode=N            the probe's MaxMode (default 1)
// A FRAME is solid:WxH:RGB, tear:WxH:RGB:RGB:ROW (one colour over another
// from ROW), other:WxH:RGB:ROWS:COLUMN (RGB over ROWS whole rows and COLUMN
// pixels of the next, then other colours), or unread:HEX (the readback's
// status). Each is drawn as pixels and summarised by the runner's own
// SummariseFrame, its CRC taken as the runner takes it.
//
// Exits 2 on a description it cannot read, naming its line.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "runner/KnownFaults.h"
#include "runner/RepeatedCrc.h"
#include "runner/Report.h"
#include "runner/StickPaths.h"
#include "runner/Volume.h"
#include "runner/Verdict.h"
#include "startup/Library.h"

namespace {

// ---- the few boot services the judge and the writer use -----------------

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer) {
  *Buffer = std::malloc(Size != 0 ? Size : 1);
  return *Buffer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS EFIAPI FreePool(VOID *Buffer) {
  std::free(Buffer);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CalculateCrc32(const VOID *Data, UINTN Size, UINT32 *Crc) {
  UINT32 Register = 0xFFFFFFFF;
  for (UINTN Index = 0; Index < Size; Index++) {
    Register ^= static_cast<const UINT8 *>(Data)[Index];
    for (int Bit = 0; Bit < 8; Bit++) {
      Register = (Register >> 1) ^ ((Register & 1) != 0 ? kCrc32Polynomial : 0);
    }
  }
  *Crc = ~Register;
  return EFI_SUCCESS;
}

struct Unreadable {
  std::string Why;
};

[[noreturn]] void Refuse(const std::string &Why) { throw Unreadable{Why}; }

UINT64 Number(const std::string &Text, int Base = 10) {
  size_t Used = 0;
  UINT64 Value = 0;
  try {
    Value = std::stoull(Text, &Used, Base);
  } catch (const std::exception &) {
    Used = 0;
  }
  if (Used == 0 || Used != Text.size()) {
    Refuse("not a number: " + Text);
  }
  return Value;
}

std::string Unescape(const std::string &Text) {
  std::string Bytes;
  for (size_t At = 0; At < Text.size(); At++) {
    if (Text[At] != '%') {
      Bytes += Text[At];
      continue;
    }
    if (At + 2 >= Text.size()) {
      Refuse("a % without two hex digits in " + Text);
    }
    Bytes += char(Number(Text.substr(At + 1, 2), 16));
    At += 2;
  }
  return Bytes;
}

std::vector<std::string> Split(const std::string &Text, char Separator) {
  std::vector<std::string> Parts;
  std::string Part;
  std::istringstream In(Text);
  while (std::getline(In, Part, Separator)) {
    Parts.push_back(Part);
  }
  if (!Text.empty() && Text.back() == Separator) {
    Parts.push_back("");
  }
  return Parts;
}

// WxH, or unknown.
ModeSnapshot ModeOf(const std::string &Text) {
  ModeSnapshot Mode = {};
  if (Text == "unknown") {
    return Mode;
  }
  std::vector<std::string> Size = Split(Text, 'x');
  if (Size.size() != 2) {
    Refuse("not a mode: " + Text);
  }
  Mode.Known = true;
  Mode.Info.HorizontalResolution = UINT32(Number(Size[0]));
  Mode.Info.VerticalResolution = UINT32(Number(Size[1]));
  Mode.Info.PixelFormat = PixelBlueGreenRedReserved8BitPerColor;
  Mode.Info.PixelsPerScanLine = Mode.Info.HorizontalResolution;
  return Mode;
}

// A FRAME, drawn and read back as the runner reads one (runner/FillWatch.cpp).
Screenshot FrameOf(const std::string &Text) {
  std::vector<std::string> Part = Split(Text, ':');
  Screenshot Shot = {};
  if (Part.size() == 2 && Part[0] == "unread") {
    Shot.Status = EFI_STATUS(Number(Part[1], 16));
    return Shot;
  }
  const size_t Fields = Part.empty() ? 0 : Part[0] == "solid" ? 3 : Part[0] == "tear" ? 5 : Part[0] == "other" ? 5 : 0;
  if (Fields == 0 || Part.size() != Fields) {
    Refuse("not a frame: " + Text);
  }
  std::vector<std::string> Size = Split(Part[1], 'x');
  if (Size.size() != 2) {
    Refuse("not a size: " + Part[1]);
  }
  UINTN Width = Number(Size[0]), Height = Number(Size[1]);
  UINT32 Top = UINT32(Number(Part[2], 16));
  std::vector<UINT32> Pixels(Width * Height, Top);
  if (Part[0] == "tear") {
    UINT32 Below = UINT32(Number(Part[3], 16));
    for (UINTN At = Number(Part[4]) * Width; At < Pixels.size(); At++) {
      Pixels[At] = Below;
    }
  } else if (Part[0] == "other") {
    // Two colours other than the top one, taking turns.
    const UINT32 Others[] = {Top ^ 0x000001, Top ^ 0x010000};
    for (UINTN At = Number(Part[3]) * Width + Number(Part[4]); At < Pixels.size(); At++) {
      Pixels[At] = Others[At & 1];
    }
  }
  Shot.Taken = true;
  Shot.Summary = SummariseFrame(Pixels.data(), Width, Height);
  if (Shot.Summary.Kind == FrameKind::Solid) {
    Shot.Crc = Crc32OfRepeatedWord(Shot.Summary.Rgb, Pixels.size());
  } else {
    CalculateCrc32(Pixels.data(), Pixels.size() * sizeof(UINT32), &Shot.Crc);
  }
  return Shot;
}

void SetOutput(ByteBuffer &Output, const std::string &Bytes) {
  Output.Release();
  Output.Append(Bytes.data(), Bytes.size());
}

// What the board saw of one run, as main gathers it, held while it is judged.
struct Described {
  GrayRampRun Run = {};
  ExerciserRun Exercise = {};
  std::vector<std::vector<std::string>> Words;  // each start's arguments
  ChildRun Probe = {};
  UINT64 Hz = 1000000;
  UINTN MaxMode = 1;
};

void Read(const std::string &Line, Described &Board) {
  GrayRampRun &Run = Board.Run;
  Run.Child.Ran = true;
  Run.HasGraphicsOutput = true;
  Run.ScreenBefore.Status = Run.ScreenAfter.Status = EFI_UNSUPPORTED;
  bool ModeAfter = false;
  std::vector<FillRecord> Fills;
  std::istringstream Fields(Line);
  std::string Field;
  while (Fields >> Field) {
    size_t Equals = Field.find('=');
    if (Equals == std::string::npos) {
      Refuse("a field without '=': " + Field);
    }
    std::string Name = Field.substr(0, Equals), Value = Field.substr(Equals + 1);
    if (Name == "ran") {
      Run.Child.Ran = Number(Value) != 0;
    } else if (Name == "error") {
      std::string Why = Unescape(Value);
      Run.Child.Error.Text(Why.data(), Why.size());
    } else if (Name == "status") {
      Run.Child.Status = EFI_STATUS(Number(Value, 16));
    } else if (Name == "gop") {
      Run.HasGraphicsOutput = Number(Value) != 0;
    } else if (Name == "mode") {
      Run.Before = ModeOf(Value);
      Run.After = ModeAfter ? Run.After : Run.Before;
    } else if (Name == "mode_after") {
      Run.After = ModeOf(Value);
      ModeAfter = true;
    } else if (Name == "console") {
      SetOutput(Run.Child.Output, Unescape(Value));
    } else if (Name == "ticks") {
      Run.Child.Ticks = Number(Value);
    } else if (Name == "observer") {
      Run.Watch.ObserverTicks = Number(Value);
    } else if (Name == "hz") {
      Board.Hz = Number(Value);
    } else if (Name == "before" || Name == "after") {
      (Name == "before" ? Run.ScreenBefore : Run.ScreenAfter) = FrameOf(Value);
    } else if (Name == "fill") {
      // The frame buffer's word last, as "n/a" holds a '/'.
      size_t First = Value.find('/'), Second = Value.find('/', First + 1);
      std::vector<std::string> Part = {Value.substr(0, First), Value.substr(First + 1, Second - First - 1),
                                       Second == std::string::npos ? "" : Value.substr(Second + 1)};
      if (Second == std::string::npos || (Part[2] != "same" && Part[2] != "differs" && Part[2] != "n/a")) {
        Refuse("not a fill: " + Value);
      }
      FillRecord Fill = {};
      Fill.HasColour = true;
      Fill.Colour = UINT32(Number(Part[0], 16));
      Fill.Screen = FrameOf(Part[1]);
      Fill.Width = Fill.ModeWidth = Fill.Screen.Summary.Width;
      Fill.Height = Fill.ModeHeight = Fill.Screen.Summary.Height;
      Fill.FrameBuffer = Part[2] == "same" ? FrameBufferCheck::Same
                         : Part[2] == "n/a" ? FrameBufferCheck::NotApplicable
                                            : FrameBufferCheck::Differs;
      Fill.Difference = {true, 0, 0, Fill.Colour, Fill.Colour ^ 0x000001};
      Fills.push_back(Fill);
    } else if (Name == "stage") {
      size_t Slash = Value.find('/');
      if (Slash == std::string::npos || Slash == 0) {
        Refuse("not a stage: " + Value);
      }
      if (Board.Words.size() == sizeof(Board.Exercise.Starts) / sizeof(Board.Exercise.Starts[0])) {
        Refuse("more stages than the runner starts: " + Value);
      }
      Board.Words.push_back(Split(Value.substr(0, Slash), ','));
      StageStart &Start = Board.Exercise.Starts[Board.Exercise.StartCount++];
      Start.Run.Ran = true;
      SetOutput(Start.Run.Output, Unescape(Value.substr(Slash + 1)));
    } else if (Name == "max_mode") {
      Board.MaxMode = Number(Value);
    } else {
      Refuse("no field " + Name);
    }
  }
  if (Fills.size() > kMaxFills) {
    Refuse("more fills than the runner records");
  }
  Run.Watch.Fills = PoolBlock<FillRecord>(kMaxFills * sizeof(FillRecord));
  for (const FillRecord &Fill : Fills) {
    Run.Watch.Fills[Run.Watch.FillCount++] = Fill;
  }
  for (UINTN Index = 0; Index < Board.Exercise.StartCount; Index++) {
    StageStart &Start = Board.Exercise.Starts[Index];
    for (const std::string &Word : Board.Words[Index]) {
      Start.Arguments[Start.Count++] = Word.c_str();
    }
  }
  Board.Exercise.Exercised = Board.Exercise.StartCount > 0;
}

// GopProbe's lines for the board described: its one instance's mode, or none.
std::string ProbeOutput(const Described &Board) {
  std::ostringstream Out;
  Out << "grayramp-probe=1\ninstances=" << (Board.Run.HasGraphicsOutput ? 1 : 0) << "\n";
  if (Board.Run.HasGraphicsOutput) {
    const ModeSnapshot &Mode = Board.Run.Before;
    Out << "located=0x1000\ndisplay=unknown\ndriver=unknown\nmax_mode=" << Board.MaxMode << "\ncurrent_mode=0\n";
    if (Mode.Known) {
      Out << "pixel_format=PixelBlueGreenRedReserved8BitPerColor\npixels_per_scan_line="
          << Mode.Info.PixelsPerScanLine << "\nresolution=" << Mode.Info.HorizontalResolution << "x"
          << Mode.Info.VerticalResolution << "\nframe_buffer_base=0x80000000\nframe_buffer_size=0x"
          << std::hex << Mode.Info.PixelsPerScanLine * Mode.Info.VerticalResolution * 4 << std::dec << "\n";
    }
  }
  Out << "end\n";
  return Out.str();
}

void JudgeAndWrite(const std::string &Line) {
  auto Board = std::make_unique<Described>();
  Read(Line, *Board);
  Board->Probe.Ran = true;
  SetOutput(Board->Probe.Output, ProbeOutput(*Board));
  BoardRun On = {};
  On.Arch = Span{kArch, LengthOf(kArch)};
  On.MaxMode = Board->MaxMode;
  KnownList None;
  auto Result = std::make_unique<Verdict>();
  UINTN Findings = 0;
  Judge(Board->Run, Board->Exercise, Board->Hz, None, On, *Result, &Findings);
  FirmwareBuild Firmware = {};
  StepLog Steps;
  DriverList Drivers;
  ByteBuffer Out;
  WriteReport(Out, "0001", {Firmware, Board->Hz, Steps, Drivers, Board->Probe, Board->Run, Board->Exercise, *Result});
  if (Out.Failed) {
    Refuse("out of memory writing the report");
  }
  std::fwrite(Out.Bytes, 1, Out.Length, stdout);  // one line, its line feed included
}

}  // namespace

// No image is started and no file read: the parts of the runner linked
// for the judge and the report's writer need these, and never call them.
EFI_HANDLE gImageHandle = nullptr;
EFI_SYSTEM_TABLE *gST = nullptr;
EFI_BOOT_SERVICES *gBS = nullptr;
EFI_STATUS OpenOnVolume(const CHAR16 *, EFI_FILE_PROTOCOL **, UINT64, UINT64) { return EFI_UNSUPPORTED; }
void CloseVolume() {}
EFI_STATUS ReadWholeFile(const CHAR16 *, PoolBlock<UINT8> *, UINTN *, const char **) { return EFI_UNSUPPORTED; }
EFI_STATUS LoadFromBuffer(const CHAR16 *, UINT8 *, UINTN, EFI_HANDLE *) { return EFI_UNSUPPORTED; }
EFI_STATUS StartLoaded(EFI_HANDLE) { return EFI_UNSUPPORTED; }

int main() {
  static CHAR16 Vendor[] = u"Described firmware";
  static EFI_BOOT_SERVICES BootServices = {};
  static EFI_SYSTEM_TABLE SystemTable = {};
  BootServices.AllocatePool = AllocatePool;
  BootServices.FreePool = FreePool;
  BootServices.CalculateCrc32 = CalculateCrc32;
  SystemTable.BootServices = &BootServices;
  SystemTable.FirmwareVendor = Vendor;
  gST = &SystemTable;
  gBS = &BootServices;
  std::string Line;
  for (UINTN Number = 1; std::getline(std::cin, Line); Number++) {
    try {
      JudgeAndWrite(Line);
    } catch (const Unreadable &Error) {
      std::fprintf(stderr, "VerdictEvidence: line %zu: %s\n", size_t(Number), Error.Why.c_str());
      return 2;
    }
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
