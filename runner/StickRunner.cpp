// StickRunner: the boot file of a GrayRamp USB stick (\EFI\BOOT\BOOT<arch>.EFI).
// Started by a board's boot manager (or from a Shell), it runs the stick's
// images on the board's own firmware, watches GrayRamp's fills through the
// located Graphics Output's Blt, shows a verdict and leaves a report on the
// stick for the harness to read. The stick holds:
//
//   \GrayRamp\<arch>\GrayRamp.efi, GopProbe.efi, GopExerciser.efi
//   \GrayRamp\drivers\*.efi       drivers to load first (any architecture's)
//   \GrayRamp\modes.txt           if there: modes for the exerciser's modes stage,
//                                 such as "640x480 800x600" (make image MODES=)
//   \GrayRamp\reports\NNNN.json   the reports, one per run, from 0001
//
// Every step is said on the console as one line, `GrayRamp: <text>`:
// the firmware and its fingerprint, opening the volume, the clock, each
// driver, the probe, GrayRamp, each exerciser stage, the verdict, the
// report, the wait for a key.
//
// The report, ASCII JSON, one object (strings escaped: quote, backslash,
// bytes below 0x20 and from 0x7F as \u00XX, so UTF-8 text comes byte by
// byte; statuses as "0x..." of the native UINTN, as the Shell's
// %lasterror%; ticks in the clock's units):
//
//   {"grayramp-stick": 1, "report": "0001", "arch": "x64",
//    "firmware": {"vendor": "...", "revision": "0x...", "uefi_revision": "0x...",
//                 "volumes": M, "files": N, "fingerprint": "fv-N-xxxxxxxx" or null},
//                (the N files of the firmware's M firmware volumes, and
//                 their CRC, runner/Fingerprint.h: the build's identity,
//                 which the host's lists of known faults are keyed by;
//                 null, and files 0, when there is no file or they could
//                 not all be listed),
//    "clock": {"source": "rdtsc", "hz": N, "calibration_us": 100000},
//    "steps": ["<each line said before the report, without the prefix>", ...],
//    "drivers": [{"file": "NoDraw.efi", "machine": "0x8664", "load": "0x0", "start": "0x0"},
//                ("start": null when LoadImage failed)
//                {"file": "...", "machine": "0xAA64", "skipped": "built for PE machine 0xAA64"},
//                ("machine": null and "skipped": "<why>" for a file that is not
//                 a PE image or could not be read)],
//    "probe": {"status": "0x0", "ticks": N, "output": "..."} or null, then
//             "probe_error": "<why>",
//    "grayramp": {"status": "0x0", "console": "...", "ticks": N, "observer_ticks": N,
//       "mode_before": MODE or null, "mode_after": MODE or null,
//       "before": FRAME or null, "after": FRAME or null,
//       "fills": [{"x", "y", "width", "height", "color": "#rrggbb", "status": "0x0",
//                  "start": N, "ticks": N, "screen": FRAME or null,
//                  ("readback": "0x..." when the screen could not be read back)
//                  "frame_buffer": "same" | "n/a" |
//                                  "differs at (X,Y): Blt #rrggbb, frame buffer #rrggbb"}],
//       "fills_dropped": N, "other_blts": N} or null, then "grayramp_error": "<why>",
//    "exercise": [{"arguments": ["facts"], "status": "0x0", "ticks": N, "output": "..."}
//                 (["modes", "640x480", ...] for the modes stage)
//                 or {"arguments": [...], "status": null, "error": "<why>"}, ...],
//    "verdict": "FAIL" | "no fault seen",
//    "verdict_detail": "<reason or summary>; left to the host: ..."}
//
//   MODE  = {"width": W, "height": H, "pixel_format": "RGB|BGR|BitMask|BltOnly",
//            "pixels_per_scan_line": P}
//   FRAME = {"width": W, "height": H, "kind": "solid"|"tear"|"other", "rgb": "#rrggbb",
//            "crc32": "0x........"}, plus "below" and "tear_row" for a tear, and
//            "uniform_rows", "first_other_column" and "colours" for other
//            (runner/Screen.h; the CRC is CalculateCrc32's over the Blt
//            pixels with their reserved bytes zero).
//
// A fill's "ticks" are the Blt call's own; its "start" counts from just
// before GrayRamp's StartImage to the call, less the time the runner spent
// observing the fills before it (reading back, summarising, comparing),
// and "ticks" for GrayRamp less "observer_ticks" is its run time without
// the observing. The verdict line is the report's verdict, ": " and its
// verdict_detail, which ends with what only the host can judge:
//
//   GrayRamp: verdict: FAIL: <first reason>; left to the host: known faults
//             of this build (./grayramp report), the device's view and the
//             debug output (make check)
//   GrayRamp: verdict: no fault seen: <n> fills, <m> exerciser findings; left
//             to the host: ... (the same)

#include "runner/Fingerprint.h"
#include "runner/FrameBuffer.h"
#include "runner/Json.h"
#include "runner/PeMachine.h"
#include "runner/ReportNumber.h"
#include "runner/Screen.h"
#include "startup/Arguments.h"
#include "startup/Library.h"
#include "startup/StatusName.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/FirmwareVolume2.h"
#include "uefi/Protocol/GraphicsOutput.h"
#include "uefi/Protocol/LoadedImage.h"
#include "uefi/Protocol/ShellParameters.h"
#include "uefi/Protocol/SimpleFileSystem.h"

#ifndef GRAYRAMP_ARCH
#error "GRAYRAMP_ARCH, the make architecture's name, comes from the Makefile"
#endif

VOID *RunnerAllocate(UINTN Size) {
  VOID *Block = nullptr;
  return EFI_ERROR(gBS->AllocatePool(EfiLoaderData, Size, &Block)) ? nullptr : Block;
}

void RunnerFree(VOID *Block) { gBS->FreePool(Block); }

namespace {

constexpr const char kArch[] = GRAYRAMP_ARCH;
constexpr UINTN kCalibrationMicroseconds = 100000;
constexpr UINT64 kKeyWaitHundredNanoseconds = 30ULL * 10000000ULL;  // 30 s
constexpr UINTN kMaxFills = 1024;
constexpr UINTN kMaxDrivers = 64;
constexpr UINTN kMaxName = 128;
constexpr UINTN kMaxPath = 192;

// ---- The clock ------------------------------------------------------------

#if defined(__i386__) || defined(__x86_64__)
constexpr const char kClockSource[] = "rdtsc";
UINT64 ReadCounter() {
  UINT32 Low, High;
  __asm__ __volatile__("rdtsc" : "=a"(Low), "=d"(High));
  return (UINT64(High) << 32) | Low;
}
#elif defined(__aarch64__)
constexpr const char kClockSource[] = "CNTVCT_EL0";
UINT64 ReadCounter() {
  UINT64 Value;
  __asm__ __volatile__("isb; mrs %0, cntvct_el0" : "=r"(Value));
  return Value;
}
#elif defined(__arm__)
constexpr const char kClockSource[] = "CNTVCT";
UINT64 ReadCounter() {
  UINT32 Low, High;
  __asm__ __volatile__("isb; mrrc p15, 1, %0, %1, c14" : "=r"(Low), "=r"(High));
  return (UINT64(High) << 32) | Low;
}
#elif defined(__riscv)
constexpr const char kClockSource[] = "rdtime";
UINT64 ReadCounter() {
  UINT64 Value;
  __asm__ __volatile__("rdtime %0" : "=r"(Value));
  return Value;
}
#endif

constinit UINT64 gHz = 0;  // the counter's ticks per second

// ---- Small text helpers ----------------------------------------------------

UINTN Length16(const CHAR16 *Text) {
  UINTN Count = 0;
  while (Text[Count] != u'\0') {
    Count++;
  }
  return Count;
}

// Appends Text, or as much as fits, to a NUL-terminated path of kMaxPath.
void AppendPath(CHAR16 (&Path)[kMaxPath], const char *Text) {
  UINTN At = Length16(Path);
  while (*Text != '\0' && At + 1 < kMaxPath) {
    Path[At++] = CHAR16(*Text++);
  }
  Path[At] = u'\0';
}

void AppendPath(CHAR16 (&Path)[kMaxPath], const CHAR16 *Text) {
  UINTN At = Length16(Path);
  while (*Text != u'\0' && At + 1 < kMaxPath) {
    Path[At++] = *Text++;
  }
  Path[At] = u'\0';
}

// \GrayRamp\<arch>\<File>
void StickPath(CHAR16 (&Path)[kMaxPath], const char *File) {
  Path[0] = u'\0';
  AppendPath(Path, "\\GrayRamp\\");
  AppendPath(Path, kArch);
  AppendPath(Path, "\\");
  AppendPath(Path, File);
}

// UCS-2 text appended as UTF-8, a few characters at a time through the
// start-up's converter (a surrogate pair is never split).
void AppendUtf8(ByteBuffer &Out, const CHAR16 *Text) {
  while (*Text != u'\0') {
    CHAR16 Chunk[33];
    UINTN Count = 0;
    while (Text[Count] != u'\0' && Count < 31) {
      Chunk[Count] = Text[Count];
      Count++;
    }
    if (Text[Count] != u'\0' && Chunk[Count - 1] >= 0xD800 && Chunk[Count - 1] < 0xDC00) {
      Chunk[Count] = Text[Count];  // the low half of the pair
      Count++;
    }
    Chunk[Count] = u'\0';
    char Bytes[33 * 3 + 1];
    char *End = WriteUtf8(Chunk, Bytes);
    Out.Append(Bytes, UINTN(End - Bytes) - 1);
    Text += Count;
  }
}

// ---- Saying each step ----------------------------------------------------

// The lines said so far, as the report's "steps" (JSON strings, comma
// separated).
constinit ByteBuffer gSteps = {};
constinit UINTN gStepCount = 0;

// One line of text, built in a fixed buffer: said on the console with the
// prefix, kept for the report without it, or used as a reason.
class Say {
 public:
  static constexpr UINTN kCapacity = 448;
  constexpr Say() {}
  Say &Text(const char *Ascii) {
    while (*Ascii != '\0') {
      Put(*Ascii++);
    }
    return *this;
  }
  Say &Text(const char *Bytes, UINTN Count) {
    for (UINTN Index = 0; Index < Count; Index++) {
      Put(Bytes[Index]);
    }
    return *this;
  }
  // Firmware text, kept to printable ASCII.
  Say &Text16(const CHAR16 *String) {
    for (; *String != u'\0'; String++) {
      Put(*String >= 0x20 && *String < 0x7F ? char(*String) : '?');
    }
    return *this;
  }
  Say &Decimal(UINT64 Value) {
    char Digits[20];
    UINTN Count = JsonWriter::DecimalDigits(Value, Digits);
    while (Count > 0) {
      Put(Digits[--Count]);
    }
    return *this;
  }
  Say &Hex(UINT64 Value, UINTN MinimumDigits = 1) {
    char Digits[18];
    return Text(Digits, JsonWriter::FormatHex(Value, MinimumDigits, Digits));
  }
  Say &Colour(UINT32 Rgb) {
    Put('#');
    for (int Shift = 20; Shift >= 0; Shift -= 4) {
      Put("0123456789abcdef"[(Rgb >> Shift) & 0xF]);
    }
    return *this;
  }
  Say &Status(EFI_STATUS Status) {
    const char *Name = EfiStatusName(Status);
    return Name != nullptr ? Text(Name) : Hex(Status);
  }
  Say &Append(const Say &Other) { return Text(Other.Buffer, Other.Length); }
  // Cuts the line to its first Size bytes.
  Say &Clip(UINTN Size) {
    Length = Size < Length ? Size : Length;
    return *this;
  }

  const char *Data() const { return Buffer; }
  UINTN Size() const { return Length; }
  bool Empty() const { return Length == 0; }

  // Says the line on the console and keeps it for the report.
  void Send() {
    CHAR16 Wide[sizeof(Buffer) + 16];
    UINTN At = 0;
    for (const char *Prefix = "GrayRamp: "; *Prefix != '\0'; Prefix++) {
      Wide[At++] = CHAR16(*Prefix);
    }
    for (UINTN Index = 0; Index < Length; Index++) {
      UINT8 Byte = UINT8(Buffer[Index]);
      Wide[At++] = Byte >= 0x20 && Byte < 0x7F ? CHAR16(Byte) : u'?';
    }
    Wide[At++] = u'\n';
    Wide[At] = u'\0';
    Print(Wide);
    if (gStepCount++ > 0) {
      gSteps.Put(',');
    }
    AppendJsonString(gSteps, Buffer, Length);
  }

 private:
  void Put(char Character) {
    if (Length < sizeof(Buffer)) {
      Buffer[Length++] = Character;
    }
  }
  char Buffer[kCapacity] = {};
  UINTN Length = 0;
};

// ---- Capturing a child's console -----------------------------------------

struct Capture {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Protocol;
  SIMPLE_TEXT_OUTPUT_MODE Mode;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Real;
  ByteBuffer *Text;
};
constinit Capture gCapture = {};

// Section 4.3: the system table's CRC covers its header's HeaderSize bytes,
// with the CRC field itself zero.
void UpdateSystemTableCrc() {
  gST->Hdr.CRC32 = 0;
  UINT32 Crc = 0;
  if (!EFI_ERROR(gBS->CalculateCrc32(gST, gST->Hdr.HeaderSize, &Crc))) {
    gST->Hdr.CRC32 = Crc;
  }
}

EFI_STATUS EFIAPI CaptureReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI CaptureOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *String) {
  if (String != nullptr && gCapture.Text != nullptr) {
    AppendUtf8(*gCapture.Text, String);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CaptureTestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *) {
  return EFI_SUCCESS;
}

// The real console's answer: the child sees the geometry it would have.
EFI_STATUS EFIAPI CaptureQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN ModeNumber,
                                   UINTN *Columns, UINTN *Rows) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Real = gCapture.Real;
  if (Real == nullptr || Real->QueryMode == nullptr) {
    return EFI_UNSUPPORTED;
  }
  return Real->QueryMode(Real, ModeNumber, Columns, Rows);
}

// Taken note of, not passed on: the real console stays as it is.
EFI_STATUS EFIAPI CaptureSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN ModeNumber) {
  if (ModeNumber >= UINTN(gCapture.Mode.MaxMode)) {
    return EFI_UNSUPPORTED;
  }
  gCapture.Mode.Mode = INT32(ModeNumber);
  gCapture.Mode.CursorColumn = gCapture.Mode.CursorRow = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CaptureSetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN Attribute) {
  gCapture.Mode.Attribute = INT32(Attribute & 0x7F);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CaptureClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *) {
  gCapture.Mode.CursorColumn = gCapture.Mode.CursorRow = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CaptureSetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN Column,
                                           UINTN Row) {
  gCapture.Mode.CursorColumn = INT32(Column);
  gCapture.Mode.CursorRow = INT32(Row);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CaptureEnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN Visible) {
  gCapture.Mode.CursorVisible = Visible;
  return EFI_SUCCESS;
}

void BeginCapture(ByteBuffer *Into) {
  gCapture.Real = gST->ConOut;
  gCapture.Text = Into;
  gCapture.Mode = {};
  if (gCapture.Real != nullptr && gCapture.Real->Mode != nullptr) {
    gCapture.Mode = *gCapture.Real->Mode;
  }
  gCapture.Protocol = {CaptureReset,        CaptureOutputString,      CaptureTestString,
                       CaptureQueryMode,    CaptureSetMode,           CaptureSetAttribute,
                       CaptureClearScreen,  CaptureSetCursorPosition, CaptureEnableCursor,
                       &gCapture.Mode};
  gST->ConOut = &gCapture.Protocol;
  UpdateSystemTableCrc();
}

void EndCapture() {
  gST->ConOut = gCapture.Real;
  gCapture.Text = nullptr;
  UpdateSystemTableCrc();
}

// ---- The volume -----------------------------------------------------------

constinit EFI_FILE_PROTOCOL *gRoot = nullptr;
constinit EFI_DEVICE_PATH_PROTOCOL *gVolumePath = nullptr;  // the firmware's; may be null
constinit UINT16 gOwnMachine = 0;                          // 0 if unknown

VOID *GetProtocol(EFI_HANDLE Handle, const EFI_GUID &Protocol) {
  VOID *Interface = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Handle, &Protocol, &Interface, gImageHandle, nullptr,
                                        EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  return EFI_ERROR(Status) ? nullptr : Interface;
}

// This image's own Machine, from its headers as loaded: the build made it
// for one machine, and drivers for any other are skipped.
void ReadOwnMachine(const EFI_LOADED_IMAGE_PROTOCOL *Image) {
  const char *Why = nullptr;
  UINT16 Machine = 0;
  if (Image->ImageBase != nullptr && Image->ImageSize > 0 &&
      ReadPeMachine(static_cast<const UINT8 *>(Image->ImageBase), UINTN(Image->ImageSize),
                    &Machine, &Why)) {
    gOwnMachine = Machine;
  }
}

EFI_STATUS OpenOwnVolume() {
  Say Line;
  Line.Text("opening the volume this runner was loaded from: ");
  auto *Image = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(
      GetProtocol(gImageHandle, gEfiLoadedImageProtocolGuid));
  if (Image == nullptr) {
    Line.Text("no Loaded Image Protocol on its handle").Send();
    return EFI_NOT_FOUND;
  }
  ReadOwnMachine(Image);
  auto *FileSystem = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(
      GetProtocol(Image->DeviceHandle, gEfiSimpleFileSystemProtocolGuid));
  if (FileSystem == nullptr) {
    Line.Text("its device has no Simple File System").Send();
    return EFI_NOT_FOUND;
  }
  gVolumePath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(
      GetProtocol(Image->DeviceHandle, gEfiDevicePathProtocolGuid));
  EFI_STATUS Status = FileSystem->OpenVolume(FileSystem, &gRoot);
  if (EFI_ERROR(Status)) {
    gRoot = nullptr;
  }
  Line.Text("OpenVolume ").Status(Status).Send();
  return Status;
}

// Information on an open file, in pool memory (free with FreePool).
EFI_FILE_INFO *InfoOf(EFI_FILE_PROTOCOL *File, EFI_STATUS *Status) {
  UINTN Size = sizeof(EFI_FILE_INFO) + kMaxName * sizeof(CHAR16);
  for (int Attempt = 0; Attempt < 2; Attempt++) {
    auto *Info = static_cast<EFI_FILE_INFO *>(RunnerAllocate(Size));
    if (Info == nullptr) {
      *Status = EFI_OUT_OF_RESOURCES;
      return nullptr;
    }
    *Status = File->GetInfo(File, &gEfiFileInfoGuid, &Size, Info);
    if (!EFI_ERROR(*Status)) {
      return Info;
    }
    RunnerFree(Info);
    if (*Status != EFI_BUFFER_TOO_SMALL) {
      return nullptr;
    }
  }
  return nullptr;
}

// Calls Visit(const EFI_FILE_INFO &) for each entry of an open directory.
template <class Visitor>
EFI_STATUS ForEachEntry(EFI_FILE_PROTOCOL *Directory, Visitor Visit) {
  UINTN Capacity = sizeof(EFI_FILE_INFO) + 256 * sizeof(CHAR16);
  auto *Info = static_cast<EFI_FILE_INFO *>(RunnerAllocate(Capacity));
  if (Info == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status;
  for (;;) {
    UINTN Size = Capacity;
    Status = Directory->Read(Directory, &Size, Info);
    if (Status == EFI_BUFFER_TOO_SMALL && Size > Capacity) {
      RunnerFree(Info);
      Capacity = Size;
      Info = static_cast<EFI_FILE_INFO *>(RunnerAllocate(Capacity));
      if (Info == nullptr) {
        return EFI_OUT_OF_RESOURCES;
      }
      continue;
    }
    if (EFI_ERROR(Status) || Size == 0) {
      break;
    }
    Visit(*Info);
  }
  RunnerFree(Info);
  return Status;
}

// A whole file of the volume in pool memory. *What says what failed.
EFI_STATUS ReadWholeFile(const CHAR16 *Path, UINT8 **Data, UINTN *Size, const char **What) {
  *Data = nullptr;
  *Size = 0;
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS Status = gRoot->Open(gRoot, &File, Path, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(Status)) {
    *What = "opening it";
    return Status;
  }
  EFI_FILE_INFO *Info = InfoOf(File, &Status);
  if (Info == nullptr) {
    File->Close(File);
    *What = "asking its size";
    return Status;
  }
  UINTN Wanted = UINTN(Info->FileSize);
  RunnerFree(Info);
  UINT8 *Buffer = static_cast<UINT8 *>(RunnerAllocate(Wanted > 0 ? Wanted : 1));
  if (Buffer == nullptr) {
    File->Close(File);
    *What = "allocating a buffer for it";
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Read = Wanted;
  Status = File->Read(File, &Read, Buffer);
  File->Close(File);
  if (EFI_ERROR(Status) || Read != Wanted) {
    RunnerFree(Buffer);
    *What = "reading it";
    return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
  }
  *Data = Buffer;
  *Size = Wanted;
  return EFI_SUCCESS;
}

// The volume's device path with a file-path node for Path after it, in
// pool memory; null if the volume has none or memory ran out (LoadImage
// takes the buffer alone then).
EFI_DEVICE_PATH_PROTOCOL *FileDevicePath(const CHAR16 *Path) {
  if (gVolumePath == nullptr) {
    return nullptr;
  }
  UINTN Prefix = 0;
  for (const UINT8 *Node = reinterpret_cast<const UINT8 *>(gVolumePath);;) {
    const auto *Header = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Node);
    UINTN Length = Header->Length[0] | UINTN(Header->Length[1]) << 8;
    if (Header->Type == END_DEVICE_PATH_TYPE || Length < sizeof(*Header)) {
      break;
    }
    Prefix += Length;
    Node += Length;
  }
  UINTN NameBytes = (Length16(Path) + 1) * sizeof(CHAR16);
  UINTN NodeBytes = sizeof(EFI_DEVICE_PATH_PROTOCOL) + NameBytes;
  auto *Whole = static_cast<UINT8 *>(
      RunnerAllocate(Prefix + NodeBytes + sizeof(EFI_DEVICE_PATH_PROTOCOL)));
  if (Whole == nullptr || NodeBytes > 0xFFFF) {
    if (Whole != nullptr) {
      RunnerFree(Whole);
    }
    return nullptr;
  }
  const auto *From = reinterpret_cast<const UINT8 *>(gVolumePath);
  for (UINTN Index = 0; Index < Prefix; Index++) {
    Whole[Index] = From[Index];
  }
  UINT8 *Node = Whole + Prefix;
  Node[0] = MEDIA_DEVICE_PATH;
  Node[1] = MEDIA_FILEPATH_DP;
  Node[2] = UINT8(NodeBytes);
  Node[3] = UINT8(NodeBytes >> 8);
  const auto *Name = reinterpret_cast<const UINT8 *>(Path);
  for (UINTN Index = 0; Index < NameBytes; Index++) {
    Node[4 + Index] = Name[Index];
  }
  UINT8 *End = Node + NodeBytes;
  End[0] = END_DEVICE_PATH_TYPE;
  End[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  End[2] = 4;
  End[3] = 0;
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Whole);
}

// LoadImage of an image already read into memory, with its device path.
EFI_STATUS LoadFromBuffer(const CHAR16 *Path, UINT8 *Data, UINTN Size, EFI_HANDLE *Handle) {
  *Handle = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = FileDevicePath(Path);
  EFI_STATUS Status = gBS->LoadImage(false, gImageHandle, DevicePath, Data, Size, Handle);
  if (DevicePath != nullptr) {
    RunnerFree(DevicePath);
  }
  if (EFI_ERROR(Status)) {
    // A handle given with an error (a Secure Boot refusal) is unloaded.
    if (*Handle != nullptr) {
      gBS->UnloadImage(*Handle);
    }
    *Handle = nullptr;
  }
  return Status;
}

// StartImage, and the exit data freed, as the caller must (section 7.4).
EFI_STATUS StartLoaded(EFI_HANDLE Handle) {
  UINTN ExitDataSize = 0;
  CHAR16 *ExitData = nullptr;
  EFI_STATUS Status = gBS->StartImage(Handle, &ExitDataSize, &ExitData);
  if (ExitData != nullptr) {
    gBS->FreePool(ExitData);
  }
  return Status;
}

// ---- The firmware build ---------------------------------------------------

// runner/Fingerprint.h; taken before the stick's drivers load. Null when
// the firmware has no firmware volume, or no file in them.
constinit char gFingerprint[kFingerprintRoom] = {};
constinit UINTN gFirmwareVolumes = 0;
constinit UINTN gFirmwareFiles = 0;
constinit bool gHasFingerprint = false;

// Far more than a firmware flashes (OVMF: about 110); the bound also stops
// a volume whose listing never ends.
constexpr UINTN kMaxFirmwareFiles = 4096;

// Adds Volume's files to Files; says on Failure why they could not all be
// listed, and leaves it empty when they were.
void ListVolume(const EFI_FIRMWARE_VOLUME2_PROTOCOL *Volume, FirmwareFiles &Files, Say &Failure) {
  // KeySize zero bytes start the listing at the first file (one at least:
  // AllocatePool may refuse none).
  UINTN KeySize = Volume->KeySize > 0 ? Volume->KeySize : 1;
  auto *Key = static_cast<UINT8 *>(RunnerAllocate(KeySize));
  if (Key == nullptr) {
    Failure.Text("no memory for a key of ").Decimal(KeySize).Text(" bytes");
    return;
  }
  for (UINTN Index = 0; Index < KeySize; Index++) {
    Key[Index] = 0;
  }
  for (;;) {
    EFI_FV_FILETYPE Type = EFI_FV_FILETYPE_ALL;
    EFI_GUID Name = {};
    EFI_FV_FILE_ATTRIBUTES Attributes = 0;
    UINTN Size = 0;
    EFI_STATUS Status = Volume->GetNextFile(Volume, Key, &Type, &Name, &Attributes, &Size);
    if (Status == EFI_NOT_FOUND) {  // past the last file
      break;
    }
    if (EFI_ERROR(Status)) {
      Failure.Text("GetNextFile ").Status(Status);
      break;
    }
    if (!Files.Add(Name, Type, Size)) {
      Failure.Text("more than ").Decimal(kMaxFirmwareFiles).Text(" files");
      break;
    }
  }
  RunnerFree(Key);
}

// Adds the files of every firmware volume to Files, and counts the volumes
// in gFirmwareVolumes; as ListVolume, says on Failure why not.
void ListVolumes(FirmwareFiles &Files, Say &Failure) {
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, nullptr,
                                              &gFirmwareVolumes, &Handles);
  if (EFI_ERROR(Status)) {
    gFirmwareVolumes = 0;
    if (Status != EFI_NOT_FOUND) {  // EFI_NOT_FOUND: there is no volume
      Failure.Text("LocateHandleBuffer ").Status(Status);
    }
    return;
  }
  for (UINTN Index = 0; Index < gFirmwareVolumes; Index++) {
    auto *Volume = static_cast<const EFI_FIRMWARE_VOLUME2_PROTOCOL *>(
        GetProtocol(Handles[Index], gEfiFirmwareVolume2ProtocolGuid));
    Say Why;
    if (Volume == nullptr) {
      Why.Text("OpenProtocol failed");
    } else {
      ListVolume(Volume, Files, Why);
    }
    if (Why.Size() > 0) {
      Failure.Text("firmware volume ").Decimal(Index + 1).Text(" of ").Decimal(gFirmwareVolumes).Text(": ")
          .Append(Why);
      break;
    }
  }
  gBS->FreePool(Handles);
}

void TakeFingerprint() {
  Say Line;
  Line.Text("firmware fingerprint ");
  auto *Room = static_cast<FirmwareFile *>(RunnerAllocate(kMaxFirmwareFiles * sizeof(FirmwareFile)));
  if (Room == nullptr) {
    Line.Text("not taken: no memory for ").Decimal(kMaxFirmwareFiles).Text(" files").Send();
    return;
  }
  FirmwareFiles Files(Room, kMaxFirmwareFiles);
  Say Failure;
  ListVolumes(Files, Failure);
  UINT32 Crc = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  if (Failure.Size() > 0) {  // a part of the build is no fingerprint of it
    Line.Text("not taken: ").Append(Failure);
  } else if (Files.Files() == 0) {  // nothing to hash (and CalculateCrc32 refuses no data)
    Line.Text(gFirmwareVolumes == 0 ? "none: no firmware volume" : "none: no file in its firmware volumes");
  } else if (EFI_ERROR(Status = gBS->CalculateCrc32(Files.Data(), Files.Size(), &Crc))) {
    Line.Text("not taken: CalculateCrc32 ").Status(Status);
  } else {
    gFirmwareFiles = Files.Files();
    gHasFingerprint = true;
    Line.Text(gFingerprint, FormatFingerprint(gFirmwareFiles, Crc, gFingerprint))
        .Text(" (the files of ").Decimal(gFirmwareVolumes)
        .Text(gFirmwareVolumes == 1 ? " firmware volume)" : " firmware volumes)");
  }
  RunnerFree(Room);
  Line.Send();
}

// ---- Drivers --------------------------------------------------------------

struct DriverRecord {
  CHAR16 Name[kMaxName];
  bool HasMachine;
  UINT16 Machine;
  bool Skipped;
  char Why[96];
  EFI_STATUS Load;
  bool Started;
  EFI_STATUS Start;
};
constinit DriverRecord *gDrivers = nullptr;
constinit UINTN gDriverCount = 0;

bool EndsWithEfi(const CHAR16 *Name) {
  UINTN Length = Length16(Name);
  if (Length < 4) {
    return false;
  }
  const char *Extension = ".efi";
  for (UINTN Index = 0; Index < 4; Index++) {
    CHAR16 Character = Name[Length - 4 + Index];
    if (Character >= u'A' && Character <= u'Z') {
      Character = CHAR16(Character - u'A' + u'a');
    }
    if (Character != CHAR16(Extension[Index])) {
      return false;
    }
  }
  return true;
}

// Names in the order of their UCS-2 code units, so that a stick loads its
// drivers in the same order whatever order the directory lists them in.
bool NameBefore(const CHAR16 *A, const CHAR16 *B) {
  while (*A != u'\0' && *A == *B) {
    A++;
    B++;
  }
  return *A < *B;
}

void CopyWhy(DriverRecord &Driver, const Say &Why) {
  UINTN Count = Why.Size() < sizeof(Driver.Why) - 1 ? Why.Size() : sizeof(Driver.Why) - 1;
  for (UINTN Index = 0; Index < Count; Index++) {
    Driver.Why[Index] = Why.Data()[Index];
  }
  Driver.Why[Count] = '\0';
}

void ListDrivers() {
  EFI_FILE_PROTOCOL *Directory = nullptr;
  EFI_STATUS Status =
      gRoot->Open(gRoot, &Directory, u"\\GrayRamp\\drivers", EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(Status)) {
    Say().Text("no \\GrayRamp\\drivers directory (").Status(Status).Text("): no drivers loaded").Send();
    return;
  }
  gDrivers = static_cast<DriverRecord *>(RunnerAllocate(kMaxDrivers * sizeof(DriverRecord)));
  if (gDrivers == nullptr) {
    Directory->Close(Directory);
    Say().Text("no memory for the list of drivers: none loaded").Send();
    return;
  }
  UINTN Ignored = 0;
  ForEachEntry(Directory, [&](const EFI_FILE_INFO &Info) {
    if ((Info.Attribute & EFI_FILE_DIRECTORY) != 0 || !EndsWithEfi(Info.FileName)) {
      return;
    }
    if (gDriverCount == kMaxDrivers || Length16(Info.FileName) >= kMaxName) {
      Ignored++;
      return;
    }
    // Insertion in name order.
    UINTN At = gDriverCount++;
    for (; At > 0 && NameBefore(Info.FileName, gDrivers[At - 1].Name); At--) {
      gDrivers[At] = gDrivers[At - 1];
    }
    DriverRecord &Driver = gDrivers[At];
    Driver = {};
    for (UINTN Index = 0; Info.FileName[Index] != u'\0'; Index++) {
      Driver.Name[Index] = Info.FileName[Index];
    }
  });
  Directory->Close(Directory);
  Say Line;
  Line.Text("\\GrayRamp\\drivers holds ").Decimal(gDriverCount).Text(" driver(s)");
  if (Ignored > 0) {
    Line.Text("; ").Decimal(Ignored).Text(" more ignored (too many, or names too long)");
  }
  Line.Send();
}

void LoadDriver(DriverRecord &Driver) {
  CHAR16 Path[kMaxPath] = u"\\GrayRamp\\drivers\\";
  AppendPath(Path, Driver.Name);
  UINT8 *Data = nullptr;
  UINTN Size = 0;
  const char *What = "";
  EFI_STATUS Status = ReadWholeFile(Path, &Data, &Size, &What);
  if (EFI_ERROR(Status)) {
    Say Why;
    Why.Text("could not be read: ").Text(What).Text(" (").Status(Status).Text(")");
    CopyWhy(Driver, Why);
    Driver.Skipped = true;
    Say().Text("skipping driver ").Text16(Driver.Name).Text(": ").Append(Why).Send();
    return;
  }
  const char *NotPe = nullptr;
  Driver.HasMachine = ReadPeMachine(Data, Size, &Driver.Machine, &NotPe);
  Say Why;
  if (!Driver.HasMachine) {
    Why.Text("not a PE image: ").Text(NotPe);
  } else if (gOwnMachine != 0 && Driver.Machine != gOwnMachine) {
    Why.Text("built for PE machine ").Hex(Driver.Machine, 4);
  }
  if (!Why.Empty()) {
    RunnerFree(Data);
    CopyWhy(Driver, Why);
    Driver.Skipped = true;
    Say().Text("skipping driver ").Text16(Driver.Name).Text(": ").Append(Why).Send();
    return;
  }
  EFI_HANDLE Handle = nullptr;
  Driver.Load = LoadFromBuffer(Path, Data, Size, &Handle);
  RunnerFree(Data);
  Say Line;
  Line.Text("loading driver ").Text16(Driver.Name).Text(": ").Status(Driver.Load);
  if (!EFI_ERROR(Driver.Load)) {
    Driver.Started = true;
    Driver.Start = StartLoaded(Handle);
    Line.Text(", starting it: ").Status(Driver.Start);
  }
  Line.Send();
}

// Drivers that bind to devices do so when the controllers are connected.
void ConnectEveryController() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) {
    Say().Text("connecting every controller: LocateHandleBuffer ").Status(Status).Send();
    return;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    gBS->ConnectController(Handles[Index], nullptr, nullptr, true);
  }
  gBS->FreePool(Handles);
  Say().Text("connected every controller (").Decimal(Count).Text(" handles)").Send();
}

void LoadDrivers() {
  ListDrivers();
  bool AnyStarted = false;
  for (UINTN Index = 0; Index < gDriverCount; Index++) {
    LoadDriver(gDrivers[Index]);
    AnyStarted = AnyStarted || gDrivers[Index].Started;
  }
  if (AnyStarted) {
    ConnectEveryController();
  }
}

// ---- Child images -----------------------------------------------------------

struct ChildRun {
  bool Ran;          // loaded and started
  EFI_STATUS Status;  // StartImage's
  UINT64 Ticks;
  ByteBuffer Output;
  Say Error;  // why it did not run
};

// Hooks around a child's StartImage (the Blt wrapper).
struct StartHooks {
  void (*Before)();
  void (*After)();
};

// A child's arguments, the file name first, and the longest of them.
constexpr UINTN kMaxArguments = 16;
constexpr UINTN kMaxWord = 24;

// Loads \GrayRamp\<arch>\<File> and starts it with Arguments (none if
// Argc is 0; else Argv[0] is the file name), capturing its console.
void RunChild(const char *File, const char *const *Arguments, UINTN Argc, ChildRun &Run,
              StartHooks Hooks = {nullptr, nullptr}) {
  CHAR16 Path[kMaxPath];
  StickPath(Path, File);
  UINT8 *Data = nullptr;
  UINTN Size = 0;
  const char *What = "";
  EFI_STATUS Status = ReadWholeFile(Path, &Data, &Size, &What);
  if (EFI_ERROR(Status)) {
    Run.Error.Text16(Path).Text(Status == EFI_NOT_FOUND ? " is not on the stick" : " could not be read")
        .Text(": ").Text(What).Text(" (").Status(Status).Text(")");
    return;
  }
  EFI_HANDLE Handle = nullptr;
  Status = LoadFromBuffer(Path, Data, Size, &Handle);
  RunnerFree(Data);
  if (EFI_ERROR(Status)) {
    Run.Error.Text16(Path).Text(" did not load: LoadImage ").Status(Status);
    return;
  }

  // The arguments, as the UEFI Shell hands them over.
  CHAR16 Words[kMaxArguments][kMaxWord] = {};
  CHAR16 *Argv[kMaxArguments] = {};
  EFI_SHELL_PARAMETERS_PROTOCOL Parameters = {};
  bool Installed = false;
  if (Argc > 0) {
    for (UINTN Index = 0; Index < Argc && Index < kMaxArguments; Index++) {
      const char *Word = Index == 0 ? File : Arguments[Index - 1];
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
  UINT64 Start = ReadCounter();
  Run.Status = StartLoaded(Handle);
  Run.Ticks = ReadCounter() - Start;
  EndCapture();
  if (Hooks.After != nullptr) {
    Hooks.After();
  }
  Run.Ran = true;
  if (Installed) {
    // The image is gone; its handle lives on while our protocol is on it.
    gBS->UninstallProtocolInterface(Handle, &gEfiShellParametersProtocolGuid, &Parameters);
  }
}

// ---- Watching GrayRamp's fills ----------------------------------------------

struct Screenshot {
  bool Taken;
  EFI_STATUS Status;  // the readback's
  FrameSummary Summary;
  UINT32 Crc;
};

enum class FrameBufferCheck { NotApplicable, Same, Differs };

struct FillRecord {
  UINTN X, Y, Width, Height;
  bool HasColour;
  UINT32 Colour;
  EFI_STATUS Status;
  UINT64 Start;
  UINT64 Ticks;
  UINTN ModeWidth, ModeHeight;  // the mode as the fill found it
  Screenshot Screen;
  FrameBufferCheck FrameBuffer;
  FrameBufferDifference Difference;
};

struct ModeRecord {
  bool Known;
  UINT32 Width, Height, PixelsPerScanLine;
  EFI_GRAPHICS_PIXEL_FORMAT Format;
};

struct Observer {
  EFI_GRAPHICS_OUTPUT_PROTOCOL *GraphicsOutput;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT Previous;
  UINT32 *Readback;
  UINTN ReadbackPixels;
  FillRecord *Fills;
  UINTN FillCount;
  UINTN Dropped;
  UINTN OtherBlts;
  UINT64 StartTicks;
  UINT64 ObserverTicks;
};
constinit Observer gObserver = {};

ModeRecord CurrentMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *GraphicsOutput) {
  ModeRecord Mode = {};
  if (GraphicsOutput->Mode != nullptr && GraphicsOutput->Mode->Info != nullptr) {
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = GraphicsOutput->Mode->Info;
    Mode = {true, Info->HorizontalResolution, Info->VerticalResolution, Info->PixelsPerScanLine,
            Info->PixelFormat};
  }
  return Mode;
}

bool SameMode(const ModeRecord &A, const ModeRecord &B) {
  return A.Known == B.Known && A.Width == B.Width && A.Height == B.Height &&
         A.PixelsPerScanLine == B.PixelsPerScanLine && A.Format == B.Format;
}

// A readback buffer of at least Pixels, allocated before it is needed.
bool ReserveReadback(UINTN Pixels) {
  if (Pixels <= gObserver.ReadbackPixels && gObserver.Readback != nullptr) {
    return true;
  }
  if (gObserver.Readback != nullptr) {
    RunnerFree(gObserver.Readback);
  }
  gObserver.Readback = static_cast<UINT32 *>(RunnerAllocate(Pixels * sizeof(UINT32)));
  gObserver.ReadbackPixels = gObserver.Readback != nullptr ? Pixels : 0;
  return gObserver.Readback != nullptr;
}

// The whole current mode read back through Blt and summarised.
Screenshot ReadScreen(EFI_GRAPHICS_OUTPUT_PROTOCOL *GraphicsOutput,
                      EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT Blt) {
  Screenshot Shot = {};
  ModeRecord Mode = CurrentMode(GraphicsOutput);
  UINTN Pixels = UINTN(Mode.Width) * Mode.Height;
  if (!Mode.Known || Pixels == 0) {
    Shot.Status = EFI_UNSUPPORTED;
    return Shot;
  }
  if (!ReserveReadback(Pixels)) {
    Shot.Status = EFI_OUT_OF_RESOURCES;
    return Shot;
  }
  Shot.Status = Blt(GraphicsOutput, reinterpret_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL *>(gObserver.Readback),
                    EfiBltVideoToBltBuffer, 0, 0, 0, 0, Mode.Width, Mode.Height, 0);
  if (EFI_ERROR(Shot.Status)) {
    return Shot;
  }
  Shot.Taken = true;
  Shot.Summary = SummariseFrame(gObserver.Readback, Mode.Width, Mode.Height);
  gBS->CalculateCrc32(gObserver.Readback, Pixels * sizeof(UINT32), &Shot.Crc);
  return Shot;
}

// The frame buffer against the readback just taken.
void CheckFrameBuffer(EFI_GRAPHICS_OUTPUT_PROTOCOL *GraphicsOutput, FillRecord &Fill) {
  Fill.FrameBuffer = FrameBufferCheck::NotApplicable;
  const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode = GraphicsOutput->Mode;
  if (!Fill.Screen.Taken || Mode == nullptr || Mode->Info == nullptr ||
      Mode->FrameBufferBase == 0) {
    return;
  }
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = Mode->Info;
  PixelLayout Layout = LayoutOf(Info->PixelFormat, Info->PixelInformation);
  UINTN Width = Fill.Screen.Summary.Width;
  UINTN Height = Fill.Screen.Summary.Height;
  // Only what the reported frame buffer covers is read.
  if (!Layout.Linear || Layout.BytesPerPixel == 0 || Info->PixelsPerScanLine < Width ||
      (UINTN(Info->PixelsPerScanLine) * (Height - 1) + Width) * Layout.BytesPerPixel >
          Mode->FrameBufferSize) {
    return;
  }
  Fill.Difference = CompareFrameBuffer(
      reinterpret_cast<const volatile UINT8 *>(UINTN(Mode->FrameBufferBase)),
      Info->PixelsPerScanLine, Layout, gObserver.Readback, Width, Height);
  Fill.FrameBuffer = Fill.Difference.Found ? FrameBufferCheck::Differs : FrameBufferCheck::Same;
}

EFI_STATUS EFIAPI ObservingBlt(EFI_GRAPHICS_OUTPUT_PROTOCOL *This,
                               EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer,
                               EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX,
                               UINTN SourceY, UINTN DestinationX, UINTN DestinationY,
                               UINTN Width, UINTN Height, UINTN Delta) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT Previous = gObserver.Previous;
  if (BltOperation != EfiBltVideoFill) {
    gObserver.OtherBlts++;
    return Previous(This, BltBuffer, BltOperation, SourceX, SourceY, DestinationX, DestinationY,
                    Width, Height, Delta);
  }
  UINT64 Before = ReadCounter();
  EFI_STATUS Status = Previous(This, BltBuffer, BltOperation, SourceX, SourceY, DestinationX,
                               DestinationY, Width, Height, Delta);
  UINT64 After = ReadCounter();
  if (gObserver.FillCount == kMaxFills) {
    gObserver.Dropped++;
    return Status;
  }
  FillRecord &Fill = gObserver.Fills[gObserver.FillCount++];
  Fill = {};
  Fill.X = DestinationX;
  Fill.Y = DestinationY;
  Fill.Width = Width;
  Fill.Height = Height;
  Fill.HasColour = BltBuffer != nullptr;
  if (Fill.HasColour) {
    Fill.Colour = UINT32(BltBuffer->Red) << 16 | UINT32(BltBuffer->Green) << 8 | BltBuffer->Blue;
  }
  Fill.Status = Status;
  Fill.Start = Before - gObserver.StartTicks - gObserver.ObserverTicks;
  Fill.Ticks = After - Before;
  ModeRecord Mode = CurrentMode(gObserver.GraphicsOutput);
  Fill.ModeWidth = Mode.Width;
  Fill.ModeHeight = Mode.Height;
  Fill.Screen = ReadScreen(gObserver.GraphicsOutput, Previous);
  CheckFrameBuffer(gObserver.GraphicsOutput, Fill);
  gObserver.ObserverTicks += ReadCounter() - After;
  return Status;
}

void PatchBlt() {
  gObserver.Previous = gObserver.GraphicsOutput->Blt;
  gObserver.GraphicsOutput->Blt = ObservingBlt;
  gObserver.StartTicks = ReadCounter();
}

void RestoreBlt() { gObserver.GraphicsOutput->Blt = gObserver.Previous; }

struct GrayRampRun {
  ChildRun Child;
  bool HasGraphicsOutput;
  ModeRecord Before, After;
  Screenshot ScreenBefore, ScreenAfter;
};

void SayMode(Say &Line, const ModeRecord &Mode) {
  if (!Mode.Known) {
    Line.Text("no mode information");
    return;
  }
  static const char *const kFormats[] = {"RGB", "BGR", "BitMask", "BltOnly"};
  Line.Decimal(Mode.Width).Text("x").Decimal(Mode.Height).Text(" ");
  if (Mode.Format < PixelFormatMax) {
    Line.Text(kFormats[Mode.Format]);
  } else {
    Line.Text("format ").Decimal(Mode.Format);
  }
  Line.Text(", ").Decimal(Mode.PixelsPerScanLine).Text(" pixels per scan line");
}

void SayFrame(Say &Line, const Screenshot &Shot) {
  if (!Shot.Taken) {
    Line.Text("not read back (").Status(Shot.Status).Text(")");
    return;
  }
  const FrameSummary &Frame = Shot.Summary;
  Line.Decimal(Frame.Width).Text("x").Decimal(Frame.Height).Text(" ");
  switch (Frame.Kind) {
    case FrameKind::Solid:
      Line.Text("all ").Colour(Frame.Rgb);
      break;
    case FrameKind::Tear:
      Line.Colour(Frame.Rgb).Text(" over ").Colour(Frame.Below).Text(" from row ").Decimal(Frame.TearRow);
      break;
    case FrameKind::Other:
      Line.Colour(Frame.Rgb).Text(" then other colours from row ").Decimal(Frame.UniformRows)
          .Text(" column ").Decimal(Frame.FirstOtherColumn);
      break;
  }
}

void RunGrayRamp(GrayRampRun &Run) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL *GraphicsOutput = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiGraphicsOutputProtocolGuid, nullptr,
                                          reinterpret_cast<VOID **>(&GraphicsOutput));
  Run.HasGraphicsOutput = !EFI_ERROR(Status) && GraphicsOutput != nullptr;
  Say Located;
  Located.Text("Graphics Output: ");
  if (!Run.HasGraphicsOutput) {
    Located.Text("none located (").Status(Status).Text("); GrayRamp must say so").Send();
    RunChild("GrayRamp.efi", nullptr, 0, Run.Child);
  } else {
    Run.Before = CurrentMode(GraphicsOutput);
    ReserveReadback(UINTN(Run.Before.Width) * Run.Before.Height);
    SayMode(Located, Run.Before);
    Located.Send();
    // The screen just before GrayRamp starts: nothing is said from here on
    // until it has returned, so a fill that draws nothing leaves it as it is.
    Run.ScreenBefore = ReadScreen(GraphicsOutput, GraphicsOutput->Blt);
    gObserver.GraphicsOutput = GraphicsOutput;
    gObserver.Fills = static_cast<FillRecord *>(RunnerAllocate(kMaxFills * sizeof(FillRecord)));
    if (gObserver.Fills == nullptr) {
      Run.Child.Error.Text("no memory to record the fills in");
    } else {
      RunChild("GrayRamp.efi", nullptr, 0, Run.Child, StartHooks{PatchBlt, RestoreBlt});
    }
    Run.After = CurrentMode(GraphicsOutput);
    Run.ScreenAfter = ReadScreen(GraphicsOutput, GraphicsOutput->Blt);
  }
  Say Line;
  if (!Run.Child.Ran) {
    Line.Text("GrayRamp.efi: ").Append(Run.Child.Error).Send();
    return;
  }
  Line.Text("GrayRamp.efi: ").Status(Run.Child.Status).Text(", ").Decimal(gObserver.FillCount)
      .Text(" fills, ").Decimal(Run.Child.Output.Length).Text(" bytes of console text");
  if (Run.HasGraphicsOutput) {
    Line.Text("; screen before: ");
    SayFrame(Line, Run.ScreenBefore);
    Line.Text("; after: ");
    SayFrame(Line, Run.ScreenAfter);
  }
  Line.Send();
}

// ---- GopProbe and GopExerciser ----------------------------------------------

constinit ChildRun gProbe = {};

void RunProbe() {
  RunChild("GopProbe.efi", nullptr, 0, gProbe);
  Say Line;
  Line.Text("GopProbe.efi: ");
  if (gProbe.Ran) {
    Line.Status(gProbe.Status).Text(", ").Decimal(gProbe.Output.Length).Text(" bytes of output");
  } else {
    Line.Append(gProbe.Error);
  }
  Line.Send();
}

// The exerciser's starts: its four stages, then the modes stage when the
// stick's \GrayRamp\modes.txt (make image MODES=) names modes to set.
constexpr const char *kStages[] = {"facts", "framebuffer", "blt", "invalid"};
constexpr UINTN kStageCount = sizeof(kStages) / sizeof(kStages[0]);
struct StageStart {
  const char *Arguments[kMaxArguments - 1];  // the stage's name, then its words
  UINTN Count;
  ChildRun Run;
};
constinit StageStart gStarts[kStageCount + 1] = {};
constinit UINTN gStartCount = 0;
constinit bool gExercised = false;
constexpr UINTN kMaxModesText = 512;
constinit char gModesText[kMaxModesText + 1] = {};

bool IsSeparator(char Character) {
  return Character == ' ' || Character == ',' || Character == '\t' || Character == '\r' ||
         Character == '\n' || Character == '\0';
}

// The modes stage's words from \GrayRamp\modes.txt, if the stick has one.
// Too many, or too long, and the stage is not started: it says why.
void PlanModesStage(StageStart &Start) {
  CHAR16 Path[kMaxPath];
  Path[0] = u'\0';
  AppendPath(Path, "\\GrayRamp\\modes.txt");
  UINT8 *Data = nullptr;
  UINTN Size = 0;
  const char *What = "";
  EFI_STATUS Status = ReadWholeFile(Path, &Data, &Size, &What);
  if (Status == EFI_NOT_FOUND) {
    return;
  }
  Start.Arguments[0] = "modes";
  Start.Count = 1;
  gStartCount++;
  if (EFI_ERROR(Status)) {
    Start.Run.Error.Text16(Path).Text(" could not be read: ").Text(What).Text(" (").Status(Status)
        .Text(")");
    return;
  }
  UINTN Length = Size < kMaxModesText ? Size : kMaxModesText;
  for (UINTN Index = 0; Index < Length; Index++) {
    gModesText[Index] = char(Data[Index]);
  }
  RunnerFree(Data);
  if (Size > kMaxModesText) {
    Start.Run.Error.Text16(Path).Text(" is longer than ").Decimal(kMaxModesText).Text(" bytes");
    return;
  }
  for (UINTN At = 0; At < Length;) {
    while (At < Length && IsSeparator(gModesText[At])) {
      gModesText[At++] = '\0';
    }
    UINTN Word = At;
    while (At < Length && !IsSeparator(gModesText[At])) {
      At++;
    }
    if (At == Word) {
      break;
    }
    if (At - Word + 1 > kMaxWord || Start.Count == kMaxArguments - 1) {
      Start.Run.Error.Text16(Path).Text(" names more modes than one start takes (at most ")
          .Decimal(kMaxArguments - 2).Text(", each up to ").Decimal(kMaxWord - 1).Text(" characters)");
      return;
    }
    Start.Arguments[Start.Count++] = gModesText + Word;
  }
  if (Start.Count == 1) {
    Start.Run.Error.Text16(Path).Text(" names no mode");
  }
}

// The result word of an exerciser line "key=RESULT detail", if it has one.
bool ResultOf(const char *Line, UINTN Length, const char **Result, UINTN *ResultLength) {
  UINTN Equals = 0;
  while (Equals < Length && Line[Equals] != '=' && Line[Equals] != ' ') {
    Equals++;
  }
  if (Equals == 0 || Equals == Length || Line[Equals] != '=') {
    return false;
  }
  UINTN End = Equals + 1;
  while (End < Length && Line[End] != ' ' && Line[End] != '\r') {
    End++;
  }
  *Result = Line + Equals + 1;
  *ResultLength = End - Equals - 1;
  return true;
}

bool Is(const char *Text, UINTN Length, const char *Word) {
  UINTN Index = 0;
  for (; Index < Length && Word[Index] != '\0'; Index++) {
    if (Text[Index] != Word[Index]) {
      return false;
    }
  }
  return Index == Length && Word[Index] == '\0';
}

// Calls Visit(line, length, is_fail) for each line with a result word.
template <class Visitor>
void ForEachFinding(const ByteBuffer &Output, Visitor Visit) {
  UINTN Start = 0;
  while (Start < Output.Length) {
    UINTN End = Start;
    while (End < Output.Length && Output.Bytes[End] != '\n') {
      End++;
    }
    UINTN Length = End - Start;
    while (Length > 0 && Output.Bytes[Start + Length - 1] == '\r') {
      Length--;
    }
    const char *Result;
    UINTN ResultLength;
    if (ResultOf(Output.Bytes + Start, Length, &Result, &ResultLength) &&
        (Is(Result, ResultLength, "pass") || Is(Result, ResultLength, "fail") ||
         Is(Result, ResultLength, "n/a") || Is(Result, ResultLength, "skip"))) {
      Visit(Output.Bytes + Start, Length, Is(Result, ResultLength, "fail"));
    }
    Start = End + 1;
  }
}

void RunExerciser(bool HasGraphicsOutput) {
  if (!HasGraphicsOutput) {
    Say().Text("GopExerciser.efi: skipped, as no Graphics Output was located").Send();
    return;
  }
  gExercised = true;
  for (UINTN Index = 0; Index < kStageCount; Index++) {
    gStarts[Index].Arguments[0] = kStages[Index];
    gStarts[Index].Count = 1;
  }
  gStartCount = kStageCount;
  PlanModesStage(gStarts[kStageCount]);
  for (UINTN Index = 0; Index < gStartCount; Index++) {
    ChildRun &Stage = gStarts[Index].Run;
    if (Stage.Error.Size() == 0) {
      RunChild("GopExerciser.efi", gStarts[Index].Arguments, gStarts[Index].Count + 1, Stage);
    }
    Say Line;
    Line.Text("GopExerciser.efi ").Text(gStarts[Index].Arguments[0]).Text(": ");
    if (!Stage.Ran) {
      Line.Append(Stage.Error).Send();
      continue;
    }
    UINTN Findings = 0;
    UINTN Failures = 0;
    ForEachFinding(Stage.Output, [&](const char *, UINTN, bool Fail) {
      Findings++;
      Failures += Fail ? 1 : 0;
    });
    Line.Status(Stage.Status).Text(", ").Decimal(Findings).Text(" findings, ").Decimal(Failures)
        .Text(" fail").Send();
  }
}

// ---- The verdict ------------------------------------------------------------

struct Verdict {
  bool Fail;
  Say Detail;  // the report's verdict_detail, and the verdict line after its word
};

// The host may yet call a failure a known fault of this firmware build,
// and only the emulator sees the rest: every verdict says so, so that the
// board's screen never contradicts ./grayramp report.
constexpr const char kLeftToHost[] =
    "; left to the host: known faults of this build (./grayramp report), the device's view and "
    "the debug output (make check)";
constexpr const char kVerdictFail[] = "FAIL";
constexpr const char kVerdictNone[] = "no fault seen";
constexpr const char kVerdictLine[] = "verdict: ";

void FailWith(Verdict &Result, const Say &Why) {
  if (!Result.Fail) {
    Result.Fail = true;
    Result.Detail.Append(Why);
  }
}

void JudgeGrayRamp(const GrayRampRun &Run, Verdict &Result) {
  if (!Run.Child.Ran) {
    FailWith(Result, Say().Text("GrayRamp did not run: ").Append(Run.Child.Error));
    return;
  }
  if (Run.Child.Status != EFI_SUCCESS) {
    FailWith(Result, Say().Text("GrayRamp returned ").Status(Run.Child.Status));
  }
  const ByteBuffer &Console = Run.Child.Output;
  if (!Run.HasGraphicsOutput) {
    // The stick is there to judge a graphics output: a firmware with none fails.
    FailWith(Result, Say().Text("no Graphics Output located: GrayRamp ")
                         .Text(Console.Length == 0 ? "printed nothing" : "took its failure path"));
    return;
  }
  if (Console.Length > 0) {
    Say Why;
    Why.Text("GrayRamp printed on the console: \"")
        .Text(Console.Bytes, Console.Length < 80 ? Console.Length : 80)
        .Text("\"");
    FailWith(Result, Why);
  }
  for (UINTN Index = 0; Index < gObserver.FillCount; Index++) {
    const FillRecord &Fill = gObserver.Fills[Index];
    if (Fill.Status != EFI_SUCCESS) {
      FailWith(Result, Say().Text("fill ").Decimal(Index).Text(" returned ").Status(Fill.Status));
    } else if (!Fill.Screen.Taken ||
               !ShowsSolid(Fill.Screen.Summary, Fill.Colour, Fill.ModeWidth, Fill.ModeHeight)) {
      Say Why;
      Why.Text("fill ").Decimal(Index).Text(" (").Colour(Fill.Colour).Text(") left the screen ");
      SayFrame(Why, Fill.Screen);
      FailWith(Result, Why);
    } else if (Fill.FrameBuffer == FrameBufferCheck::Differs) {
      FailWith(Result, Say().Text("fill ").Decimal(Index).Text(": the frame buffer differs at (")
                           .Decimal(Fill.Difference.X).Text(",").Decimal(Fill.Difference.Y)
                           .Text("): Blt ").Colour(Fill.Difference.Blt).Text(", frame buffer ")
                           .Colour(Fill.Difference.FrameBuffer));
    }
  }
  if (gObserver.FillCount == 0) {
    FailWith(Result, Say().Text("GrayRamp made no fill"));
  } else {
    const FillRecord &Last = gObserver.Fills[gObserver.FillCount - 1];
    if (!Run.ScreenAfter.Taken ||
        !ShowsSolid(Run.ScreenAfter.Summary, Last.Colour, Run.After.Width, Run.After.Height)) {
      Say Why;
      Why.Text("the screen after GrayRamp is not the last fill's ").Colour(Last.Colour).Text(": ");
      SayFrame(Why, Run.ScreenAfter);
      FailWith(Result, Why);
    }
  }
  if (!SameMode(Run.Before, Run.After)) {
    Say Why;
    Why.Text("the mode after GrayRamp (");
    SayMode(Why, Run.After);
    Why.Text(") differs from the mode before (");
    SayMode(Why, Run.Before);
    FailWith(Result, Why.Text(")"));
  }
}

Verdict Judge(const GrayRampRun &Run, UINTN *Findings) {
  Verdict Result = {};
  JudgeGrayRamp(Run, Result);
  *Findings = 0;
  for (UINTN Index = 0; Index < gStartCount; Index++) {
    ForEachFinding(gStarts[Index].Run.Output, [&](const char *Line, UINTN Length, bool Fail) {
      (*Findings)++;
      if (Fail) {
        FailWith(Result, Say().Text("GopExerciser ").Text(gStarts[Index].Arguments[0]).Text(": ")
                             .Text(Line, Length));
      }
    });
  }
  if (!Result.Fail) {
    Result.Detail.Decimal(gObserver.FillCount).Text(" fills, ").Decimal(*Findings)
        .Text(" exerciser findings");
  }
  // A long reason is cut, so that the line still ends saying what is left.
  Result.Detail.Clip(Say::kCapacity - (sizeof(kVerdictLine) - 1) - (sizeof(kVerdictNone) - 1) - 2 -
                     (sizeof(kLeftToHost) - 1))
      .Text(kLeftToHost);
  return Result;
}

// ---- The report -------------------------------------------------------------

void WriteMode(JsonWriter &Json, const char *Key, const ModeRecord &Mode, bool Present) {
  Json.Key(Key);
  if (!Present || !Mode.Known) {
    Json.Null();
    return;
  }
  static const char *const kFormats[] = {"RGB", "BGR", "BitMask", "BltOnly"};
  Json.Object().Key("width").Number(Mode.Width).Key("height").Number(Mode.Height);
  Json.Key("pixel_format");
  if (Mode.Format < PixelFormatMax) {
    Json.String(kFormats[Mode.Format]);
  } else {
    Json.Number(Mode.Format);
  }
  Json.Key("pixels_per_scan_line").Number(Mode.PixelsPerScanLine).Close();
}

void WriteFrame(JsonWriter &Json, const char *Key, const Screenshot &Shot) {
  Json.Key(Key);
  if (!Shot.Taken) {
    Json.Null();
    return;
  }
  const FrameSummary &Frame = Shot.Summary;
  static const char *const kKinds[] = {"solid", "tear", "other"};
  Json.Object().Key("width").Number(Frame.Width).Key("height").Number(Frame.Height);
  Json.Key("kind").String(kKinds[int(Frame.Kind)]).Key("rgb").Colour(Frame.Rgb);
  Json.Key("crc32").Hex(Shot.Crc, 8);
  if (Frame.Kind == FrameKind::Tear) {
    Json.Key("below").Colour(Frame.Below).Key("tear_row").Number(Frame.TearRow);
  } else if (Frame.Kind == FrameKind::Other) {
    Json.Key("uniform_rows").Number(Frame.UniformRows);
    Json.Key("first_other_column").Number(Frame.FirstOtherColumn);
    Json.Key("colours").Array();
    for (UINTN Index = 0; Index < Frame.ColourCount; Index++) {
      Json.Colour(Frame.Colours[Index]);
    }
    Json.Close();
  }
  Json.Close();
}

void WriteFill(JsonWriter &Json, const FillRecord &Fill) {
  Json.Object().Key("x").Number(Fill.X).Key("y").Number(Fill.Y);
  Json.Key("width").Number(Fill.Width).Key("height").Number(Fill.Height);
  Json.Key("color");
  if (Fill.HasColour) {
    Json.Colour(Fill.Colour);
  } else {
    Json.Null();
  }
  Json.Key("status").Hex(Fill.Status).Key("start").Number(Fill.Start);
  Json.Key("ticks").Number(Fill.Ticks);
  WriteFrame(Json, "screen", Fill.Screen);
  if (!Fill.Screen.Taken) {
    Json.Key("readback").Hex(Fill.Screen.Status);
  }
  Json.Key("frame_buffer");
  switch (Fill.FrameBuffer) {
    case FrameBufferCheck::Same:
      Json.String("same");
      break;
    case FrameBufferCheck::NotApplicable:
      Json.String("n/a");
      break;
    case FrameBufferCheck::Differs: {
      Say Text;
      Text.Text("differs at (").Decimal(Fill.Difference.X).Text(",").Decimal(Fill.Difference.Y)
          .Text("): Blt ").Colour(Fill.Difference.Blt).Text(", frame buffer ")
          .Colour(Fill.Difference.FrameBuffer);
      Json.String(Text.Data(), Text.Size());
      break;
    }
  }
  Json.Close();
}

void WriteOutput(JsonWriter &Json, const char *Key, const ByteBuffer &Output) {
  Json.Key(Key).String(Output.Bytes != nullptr ? Output.Bytes : "", Output.Length);
}

void WriteString16(JsonWriter &Json, const CHAR16 *Text) {
  ByteBuffer Utf8 = {};
  if (Text != nullptr) {
    AppendUtf8(Utf8, Text);
  }
  Json.String(Utf8.Bytes != nullptr ? Utf8.Bytes : "", Utf8.Length);
  Utf8.Release();
}

void WriteReport(ByteBuffer &Out, const char *Number, const GrayRampRun &Run, const Verdict &Result) {
  JsonWriter Json(Out);
  Json.Object().Key("grayramp-stick").Number(1).Key("report").String(Number);
  Json.Key("arch").String(kArch);
  Json.Key("firmware").Object().Key("vendor");
  WriteString16(Json, gST->FirmwareVendor);
  Json.Key("revision").Hex(gST->FirmwareRevision).Key("uefi_revision").Hex(gST->Hdr.Revision);
  Json.Key("volumes").Number(gFirmwareVolumes).Key("files").Number(gFirmwareFiles).Key("fingerprint");
  if (gHasFingerprint) {
    Json.String(gFingerprint);
  } else {
    Json.Null();
  }
  Json.Close();
  Json.Key("clock").Object().Key("source").String(kClockSource);
  Json.Key("hz").Number(gHz).Key("calibration_us").Number(kCalibrationMicroseconds).Close();

  // The steps are JSON strings already.
  Json.Key("steps").Raw("[").Append(gSteps.Bytes != nullptr ? gSteps.Bytes : "", gSteps.Length);
  Out.Put(']');

  Json.Key("drivers").Array();
  for (UINTN Index = 0; Index < gDriverCount; Index++) {
    const DriverRecord &Driver = gDrivers[Index];
    Json.Object().Key("file");
    WriteString16(Json, Driver.Name);
    Json.Key("machine");
    if (Driver.HasMachine) {
      Json.Hex(Driver.Machine, 4);
    } else {
      Json.Null();
    }
    if (Driver.Skipped) {
      Json.Key("skipped").String(Driver.Why);
    } else {
      Json.Key("load").Hex(Driver.Load).Key("start");
      if (Driver.Started) {
        Json.Hex(Driver.Start);
      } else {
        Json.Null();
      }
    }
    Json.Close();
  }
  Json.Close();

  Json.Key("probe");
  if (gProbe.Ran) {
    Json.Object().Key("status").Hex(gProbe.Status).Key("ticks").Number(gProbe.Ticks);
    WriteOutput(Json, "output", gProbe.Output);
    Json.Close();
  } else {
    Json.Null().Key("probe_error").String(gProbe.Error.Data(), gProbe.Error.Size());
  }

  Json.Key("grayramp");
  if (Run.Child.Ran) {
    Json.Object().Key("status").Hex(Run.Child.Status);
    WriteOutput(Json, "console", Run.Child.Output);
    Json.Key("ticks").Number(Run.Child.Ticks).Key("observer_ticks").Number(gObserver.ObserverTicks);
    WriteMode(Json, "mode_before", Run.Before, Run.HasGraphicsOutput);
    WriteMode(Json, "mode_after", Run.After, Run.HasGraphicsOutput);
    WriteFrame(Json, "before", Run.ScreenBefore);
    WriteFrame(Json, "after", Run.ScreenAfter);
    Json.Key("fills").Array();
    for (UINTN Index = 0; Index < gObserver.FillCount; Index++) {
      WriteFill(Json, gObserver.Fills[Index]);
    }
    Json.Close();
    Json.Key("fills_dropped").Number(gObserver.Dropped).Key("other_blts").Number(gObserver.OtherBlts);
    Json.Close();
  } else {
    Json.Null().Key("grayramp_error").String(Run.Child.Error.Data(), Run.Child.Error.Size());
  }

  Json.Key("exercise").Array();
  for (UINTN Index = 0; gExercised && Index < gStartCount; Index++) {
    const ChildRun &Stage = gStarts[Index].Run;
    Json.Object().Key("arguments").Array();
    for (UINTN Word = 0; Word < gStarts[Index].Count; Word++) {
      Json.String(gStarts[Index].Arguments[Word]);
    }
    Json.Close();
    if (Stage.Ran) {
      Json.Key("status").Hex(Stage.Status).Key("ticks").Number(Stage.Ticks);
      WriteOutput(Json, "output", Stage.Output);
    } else {
      Json.Key("status").Null().Key("error").String(Stage.Error.Data(), Stage.Error.Size());
    }
    Json.Close();
  }
  Json.Close();

  Json.Key("verdict").String(Result.Fail ? kVerdictFail : kVerdictNone);
  Json.Key("verdict_detail").String(Result.Detail.Data(), Result.Detail.Size());
  Json.Close();
  Out.Put('\n');
}

// Writes the report as the next NNNN.json; says what failed if it could not.
void SaveReport(const GrayRampRun &Run, const Verdict &Result) {
  Say Failure;
  EFI_STATUS Status = EFI_SUCCESS;
  EFI_FILE_PROTOCOL *Directory = nullptr;
  EFI_FILE_PROTOCOL *File = nullptr;
  CHAR16 Name[10] = {};
  ByteBuffer Text = {};
  do {
    Status = gRoot->Open(gRoot, &Directory, u"\\GrayRamp\\reports",
                         EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE,
                         EFI_FILE_DIRECTORY);
    if (EFI_ERROR(Status)) {
      Failure.Text("opening or creating \\GrayRamp\\reports");
      break;
    }
    ReportNumbering Numbering;
    Status = ForEachEntry(Directory, [&](const EFI_FILE_INFO &Info) { Numbering.See(Info.FileName); });
    if (EFI_ERROR(Status)) {
      Failure.Text("listing \\GrayRamp\\reports");
      break;
    }
    UINTN Number = Numbering.Next();
    // A name that is there after all (the listing missed it) is passed over.
    for (; Number != 0; Number = Number < kLastReportNumber ? Number + 1 : 0) {
      ReportFileName(Number, Name);
      EFI_FILE_PROTOCOL *Existing = nullptr;
      if (EFI_ERROR(Directory->Open(Directory, &Existing, Name, EFI_FILE_MODE_READ, 0))) {
        break;
      }
      Existing->Close(Existing);
    }
    if (Number == 0) {
      Status = EFI_VOLUME_FULL;
      Failure.Text("report 9999 is there already");
      break;
    }
    char Digits[5] = {char(Name[0]), char(Name[1]), char(Name[2]), char(Name[3]), '\0'};
    WriteReport(Text, Digits, Run, Result);
    if (Text.Failed) {
      Status = EFI_OUT_OF_RESOURCES;
      Failure.Text("building it in memory");
      break;
    }
    Status = Directory->Open(Directory, &File, Name,
                             EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0);
    if (EFI_ERROR(Status)) {
      File = nullptr;
      Failure.Text("creating ").Text16(Name);
      break;
    }
    UINTN Size = Text.Length;
    Status = File->Write(File, &Size, Text.Bytes);
    if (!EFI_ERROR(Status) && Size != Text.Length) {
      Status = EFI_VOLUME_FULL;
    }
    if (EFI_ERROR(Status)) {
      Failure.Text("writing ").Text16(Name);
      break;
    }
    Status = File->Flush(File);
    if (EFI_ERROR(Status)) {
      Failure.Text("flushing ").Text16(Name);
      break;
    }
    Status = File->Close(File);
    File = nullptr;
    if (EFI_ERROR(Status)) {
      Failure.Text("closing ").Text16(Name);
      break;
    }
  } while (false);
  if (File != nullptr) {
    File->Delete(File);  // closes it too
  }
  if (Directory != nullptr) {
    Directory->Close(Directory);
  }
  gRoot->Close(gRoot);
  gRoot = nullptr;
  Text.Release();
  if (Failure.Empty()) {
    Say().Text("report \\GrayRamp\\reports\\").Text16(Name).Text(" written").Send();
  } else {
    Say().Text("the report could not be written: ").Append(Failure).Text(" (").Status(Status)
        .Text(")").Send();
  }
}

// ---- Start and end ------------------------------------------------------------

void Calibrate() {
  UINT64 Start = ReadCounter();
  gBS->Stall(kCalibrationMicroseconds);
  UINT64 Ticks = ReadCounter() - Start;
  gHz = Ticks * (1000000 / kCalibrationMicroseconds);
  Say().Text("clock: ").Text(kClockSource).Text(", ").Decimal(gHz)
      .Text(" Hz (calibrated against a 100 ms Stall)").Send();
}

void WaitForKey() {
  Say().Text("press a key to return to the boot manager (30 s)").Send();
  EFI_EVENT Timer = nullptr;
  EFI_EVENT Events[2];
  UINTN Count = 0;
  if (gST->ConIn != nullptr && gST->ConIn->WaitForKey != nullptr) {
    Events[Count++] = gST->ConIn->WaitForKey;
  }
  if (!EFI_ERROR(gBS->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer))) {
    if (EFI_ERROR(gBS->SetTimer(Timer, TimerRelative, kKeyWaitHundredNanoseconds))) {
      gBS->CloseEvent(Timer);
      Timer = nullptr;
    } else {
      Events[Count++] = Timer;
    }
  }
  UINTN Index = 0;
  if (Count > 0 && !EFI_ERROR(gBS->WaitForEvent(Count, Events, &Index)) &&
      Events[Index] != Timer) {
    EFI_INPUT_KEY Key;
    gST->ConIn->ReadKeyStroke(gST->ConIn, &Key);
  }
  if (Timer != nullptr) {
    gBS->CloseEvent(Timer);
  }
  Say().Text("returning to the boot manager").Send();
}

void ReleaseAll(GrayRampRun &Run) {
  Run.Child.Output.Release();
  gProbe.Output.Release();
  for (StageStart &Start : gStarts) {
    Start.Run.Output.Release();
  }
  if (gDrivers != nullptr) {
    RunnerFree(gDrivers);
  }
  if (gObserver.Fills != nullptr) {
    RunnerFree(gObserver.Fills);
  }
  if (gObserver.Readback != nullptr) {
    RunnerFree(gObserver.Readback);
  }
  gSteps.Release();
}

constinit GrayRampRun gGrayRamp = {};

}  // namespace

// C linkage: startup/CallMain.c calls it, and in a freestanding build main
// is an ordinary function, whose name an ELF target (RISC-V) would mangle.
extern "C" int main(int argc, char **argv) {
  (void)argc;
  (void)argv;
  Say Hello;
  Hello.Text("stick runner for ").Text(kArch).Text(", on ").Text16(gST->FirmwareVendor)
      .Text(" ").Hex(gST->FirmwareRevision).Text(", UEFI ").Hex(gST->Hdr.Revision);
  Hello.Send();
  TakeFingerprint();
  // The boot manager's five-minute watchdog would reset the board part-way
  // through a slow run; it sets its own again once this image returns.
  Say().Text("watchdog timer off for the run: ").Status(gBS->SetWatchdogTimer(0, 0, 0, nullptr)).Send();

  EFI_STATUS Status = OpenOwnVolume();
  if (EFI_ERROR(Status)) {
    Say().Text("cannot go on without the stick's volume").Send();
    gSteps.Release();
    return MainError(Status);
  }
  Calibrate();
  LoadDrivers();
  RunProbe();
  RunGrayRamp(gGrayRamp);
  RunExerciser(gGrayRamp.HasGraphicsOutput);

  UINTN Findings = 0;
  Verdict Result = Judge(gGrayRamp, &Findings);
  Say().Text(kVerdictLine).Text(Result.Fail ? kVerdictFail : kVerdictNone).Text(": ")
      .Append(Result.Detail).Send();
  SaveReport(gGrayRamp, Result);
  WaitForKey();
  ReleaseAll(gGrayRamp);
  return 0;
}
