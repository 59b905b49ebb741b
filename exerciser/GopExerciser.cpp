// GopExerciser: puts the firmware's Graphics Output through its paces, one
// stage per start, on the instance LocateProtocol returns ("the located
// one"), and reports one key=value line each, for the harness to read back
// (the Shell redirects it: `GopExerciser.efi blt >a fs1:\EXERCISE.TXT`):
//
//   GopExerciser.efi facts [all]        what it reports, checked against itself
//   GopExerciser.efi framebuffer        the frame buffer, reached through those facts
//   GopExerciser.efi blt                every Blt operation, on non-uniform data
//   GopExerciser.efi invalid            bad Blt and SetMode calls refused
//   GopExerciser.efi modes all|MODE...  each mode (a number, or WxH) set and used
//
//   grayramp-exercise=1
//   stage=NAME
//   mode=WxH                 the current mode as the stage starts
//   KEY=RESULT DETAIL        RESULT: pass, fail, n/a (does not apply) or skip (cannot be judged)
//   screen=RESULT DETAIL     drawing stages: the screen at the end against the stage's picture
//   end=NAME
//
// With no Graphics Output, `instances=N` and end follow the stage line.
// Anything but the invocations above prints a usage line and returns
// EFI_INVALID_PARAMETER. Colours are written #RRGGBB, in hexadecimal.
//
// A blt key that fails lists its failing cases, in case order, separated
// by "; ": "case N: CALL: STATUS", then the first thing wrong (", first
// difference at (X,Y): expected #RRGGBB, seen #RRGGBB", or "in the buffer,
// ..." for a read into one) and, where the screen differed, its shape:
//
//   [inside: ROWS, COLUMNS; outside: ROWS, COLUMNS; past the mode: PAST]
//
// the bounding boxes of the differing pixels inside and outside the case's
// rectangle on the screen, in rows and columns from its top-left corner
// ("row 0", "rows -1 to 48", "column 3", "columns 0 to 63", or "none"),
// and, for a rectangle that ends at the mode's last row, whether the call
// changed the first row past it: "written", "unchanged" or "not seen
// (WHY)". A case that would not fit the line whole is left out, with those
// after it: "; and K more failing cases" ends the line. Then each failing
// case has a line of its own, whole whatever the line above left out:
//
//   KEY.N=fail STATUS[ in the buffer][ SHAPE]
//
// Only what the facts promise is ever written straight: the frame buffer of
// a mode whose facts hold, within its rows; the row past them is only read,
// when FrameBufferSize holds it. Every pool block is freed on every path.
// No 64-bit division (IA32 has no runtime for it) and no floating point.

#include "exerciser/Pattern.h"
#include "startup/Library.h"
#include "startup/Line.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/GraphicsOutput.h"

namespace {

typedef EFI_GRAPHICS_OUTPUT_BLT_PIXEL Pixel;
typedef EFI_GRAPHICS_OUTPUT_MODE_INFORMATION ModeInfo;
typedef EFI_GRAPHICS_OUTPUT_PROTOCOL Gop;

constexpr Pixel kBlack = Rgb(0, 0, 0);


enum Result { kPass, kFail, kNotApplicable, kSkip };

void Report(const Line &Key, Result Outcome, const Line &Detail) {
  static const char *const kResults[] = {"pass", "fail", "n/a", "skip"};
  Line().Append(Key).Text("=").Text(kResults[Outcome]).Text(" ").Append(Detail).Send();
}

void Report(const char *Key, Result Outcome, const Line &Detail) {
  Report(Line().Text(Key), Outcome, Detail);
}

bool SameText(const char *A, const char *B) {
  while (*A != '\0' && *A == *B) {
    A++;
    B++;
  }
  return *A == *B;
}

// Pool memory for Count pixels (none asked for 0), freed when it goes out
// of scope.
class Pixels {
 public:
  explicit Pixels(UINTN Count) : Count(Count) {
    VOID *Block = nullptr;
    if (Count > 0 && !EFI_ERROR(gBS->AllocatePool(EfiLoaderData, Count * sizeof(Pixel), &Block))) {
      Data = static_cast<Pixel *>(Block);
    }
  }
  ~Pixels() {
    if (Data != nullptr) {
      gBS->FreePool(Data);
    }
  }
  Pixels(const Pixels &) = delete;
  Pixels &operator=(const Pixels &) = delete;

  // False, with the reason in Why, if the allocation failed.
  bool Allocated(Line &Why) const {
    if (Data == nullptr) {
      Why.Text("an allocation of ").Decimal(Count * sizeof(Pixel)).Text(" bytes failed");
    }
    return Data != nullptr;
  }

  Pixel *Data = nullptr;
  UINTN Count;
};

void FillColour(Pixel *Into, UINTN Count, const Pixel &Colour) {
  for (UINTN Index = 0; Index < Count; Index++) {
    Into[Index] = Colour;
  }
}

void FillPattern(Pixel *Into, UINTN Width, UINTN Height, UINT32 Seed) {
  for (UINTN Y = 0; Y < Height; Y++) {
    for (UINTN X = 0; X < Width; X++) {
      Into[Y * Width + X] = PatternPixel(UINT32(X), UINT32(Y), Seed);
    }
  }
}

// ---- Pixel formats ------------------------------------------------------

UINT32 LowestBit(UINT32 Mask) {
  UINT32 Bit = 0;
  while (Bit < 31 && (Mask & (UINT32(1) << Bit)) == 0) {
    Bit++;
  }
  return Bit;
}

UINT32 BitCount(UINT32 Mask) {
  UINT32 Count = 0;
  for (; Mask != 0; Mask &= Mask - 1) {
    Count++;
  }
  return Count;
}

// The channel masks of a mode's pixels in a little-endian word: RGB and BGR
// are bytes in that order in memory.
EFI_PIXEL_BITMASK MasksOf(const ModeInfo &Info) {
  switch (Info.PixelFormat) {
    case PixelRedGreenBlueReserved8BitPerColor:
      return {0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000};
    case PixelBlueGreenRedReserved8BitPerColor:
      return {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
    default:
      return Info.PixelInformation;
  }
}

// Bytes a pixel takes in the frame buffer: those that hold the highest
// bit of the four masks together.
UINTN BytesPerPixel(const ModeInfo &Info) {
  EFI_PIXEL_BITMASK Masks = MasksOf(Info);
  UINT32 All = Masks.RedMask | Masks.GreenMask | Masks.BlueMask | Masks.ReservedMask;
  UINTN Bytes = 0;
  for (; All != 0; All >>= 8) {
    Bytes++;
  }
  return Bytes;
}

// An 8-bit channel scaled to its mask's width (its top bits) and shifted
// into place, and back.
UINT32 EncodeChannel(UINT8 Value, UINT32 Mask) {
  if (Mask == 0) {
    return 0;
  }
  UINT32 Bits = BitCount(Mask);
  UINT32 Scaled = Bits <= 8 ? UINT32(Value) >> (8 - Bits) : UINT32(Value) << (Bits - 8);
  return (Scaled << LowestBit(Mask)) & Mask;
}

UINT8 DecodeChannel(UINT32 Word, UINT32 Mask) {
  if (Mask == 0) {
    return 0;
  }
  UINT32 Bits = BitCount(Mask);
  UINT32 Value = (Word & Mask) >> LowestBit(Mask);
  return UINT8(Bits <= 8 ? Value << (8 - Bits) : Value >> (Bits - 8));
}

// How many top bits of each channel a mode keeps: comparisons are made at
// that precision (8 bits, exact, but for narrower masks).
struct Precision {
  UINT32 Red = 8;
  UINT32 Green = 8;
  UINT32 Blue = 8;
};

Precision PrecisionOf(const ModeInfo &Info) {
  Precision Kept;
  if (Info.PixelFormat == PixelBitMask) {
    auto Width = [](UINT32 Mask) { return BitCount(Mask) < 8 ? BitCount(Mask) : 8; };
    Kept.Red = Width(Info.PixelInformation.RedMask);
    Kept.Green = Width(Info.PixelInformation.GreenMask);
    Kept.Blue = Width(Info.PixelInformation.BlueMask);
  }
  return Kept;
}

bool SameColour(const Pixel &A, const Pixel &B, const Precision &Kept) {
  return ((UINT32(A.Red) ^ B.Red) >> (8 - Kept.Red)) == 0 &&
         ((UINT32(A.Green) ^ B.Green) >> (8 - Kept.Green)) == 0 &&
         ((UINT32(A.Blue) ^ B.Blue) >> (8 - Kept.Blue)) == 0;
}

// The length a text would take on a Line, for a finding to leave out a
// part that would not fit rather than have it cut: the calls of Line that
// the Blt findings make, counting.
struct Measure {
  UINTN Length = 0;

  Measure &Text(const char *Ascii) {
    while (*Ascii++ != '\0') {
      Length++;
    }
    return *this;
  }
  Measure &Decimal(UINTN Value) {
    do {
      Length++;
      Value /= 10;
    } while (Value != 0);
    return *this;
  }
  Measure &Hex(UINT64 Value) {
    Length += 3;  // "0x" and the last digit
    for (Value >>= 4; Value != 0; Value >>= 4) {
      Length++;
    }
    return *this;
  }
  Measure &Colour(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &) { return Text("#rrggbb"); }
  Measure &Size(UINTN Width, UINTN Height) { return Decimal(Width).Text("x").Decimal(Height); }
  Measure &Point(UINTN X, UINTN Y) { return Text("(").Decimal(X).Text(",").Decimal(Y).Text(")"); }
  Measure &Status(EFI_STATUS Status) {
    const char *Name = EfiStatusName(Status);
    return Name != nullptr ? Text(Name) : Hex(Status);
  }
};

// The longest line a finding may take: less than Line's 254 characters
// (startup/Line.h), so that what is written is never cut.
constexpr UINTN kLineRoom = 250;

// The first thing a comparison found wrong: a pixel, or the readback that
// was to show them.
struct Mismatch {
  EFI_STATUS ReadStatus = EFI_SUCCESS;  // else the readback failed
  bool InBuffer = false;                // a to_buffer case's destination, not the screen
  UINTN X = 0;
  UINTN Y = 0;
  Pixel Expected = {};
  Pixel Seen = {};
};

// Written on a Line, or on a Measure to learn its length first.
template <class Out>
Out &Describe(Out &Why, const Mismatch &Wrong) {
  if (Wrong.ReadStatus != EFI_SUCCESS) {
    return Why.Text("the readback returned ").Status(Wrong.ReadStatus);
  }
  Why.Text(Wrong.InBuffer ? "in the buffer, " : "").Text("first difference at ");
  Why.Point(Wrong.X, Wrong.Y).Text(": expected ").Colour(Wrong.Expected).Text(", seen ");
  return Why.Colour(Wrong.Seen);
}

// What a stretch of the screen should show.
struct Picture {
  const Pixel *Buffer = nullptr;  // if set, rows of BufferWidth pixels
  UINTN BufferWidth = 0;
  UINT32 Seed = 0;  // else, if set, the pattern of this seed
  Pixel Colour = kBlack;  // else this colour everywhere

  Pixel At(UINTN X, UINTN Y) const {
    if (Buffer != nullptr) {
      return Buffer[Y * BufferWidth + X];
    }
    return Seed != 0 ? PatternPixel(UINT32(X), UINT32(Y), Seed) : Colour;
  }
};

Picture ColourPicture(const Pixel &Colour) {
  Picture Result;
  Result.Colour = Colour;
  return Result;
}

Picture PatternPicture(UINT32 Seed) {
  Picture Result;
  Result.Seed = Seed;
  return Result;
}

Picture BufferPicture(const Pixel *Buffer, UINTN Width) {
  Picture Result;
  Result.Buffer = Buffer;
  Result.BufferWidth = Width;
  return Result;
}

// Seen holds Width by Height pixels of the screen from (Left, Top); false,
// with the first difference in screen coordinates, if any differs.
bool Matches(const Pixel *Seen, UINTN Left, UINTN Top, UINTN Width, UINTN Height,
             const Picture &Expected, const Precision &Kept, Mismatch *Wrong) {
  for (UINTN Y = 0; Y < Height; Y++) {
    for (UINTN X = 0; X < Width; X++) {
      Pixel Want = Expected.At(Left + X, Top + Y);
      if (!SameColour(Seen[Y * Width + X], Want, Kept)) {
        *Wrong = {EFI_SUCCESS, false, Left + X, Top + Y, Want, Seen[Y * Width + X]};
        return false;
      }
    }
  }
  return true;
}

// ---- The facts ----------------------------------------------------------

void Field(Line &Why, const char *Name, UINT32 A, UINT32 B, bool AsHex) {
  Why.Text(" in ").Text(Name).Text(": ");
  if (AsHex) {
    Why.Hex(A).Text(" against ").Hex(B);
  } else {
    Why.Decimal(A).Text(" against ").Decimal(B);
  }
}

// Whether A and B agree on everything a mode is; if not, names in Why the
// first field that differs (" in FIELD: A's against B's").
bool SameInfo(const ModeInfo &A, const ModeInfo &B, Line &Why) {
  const struct {
    const char *Name;
    UINT32 A;
    UINT32 B;
    bool AsHex;
  } kFields[] = {
      {"Version", A.Version, B.Version, false},
      {"HorizontalResolution", A.HorizontalResolution, B.HorizontalResolution, false},
      {"VerticalResolution", A.VerticalResolution, B.VerticalResolution, false},
      {"PixelFormat", A.PixelFormat, B.PixelFormat, false},
      {"RedMask", A.PixelInformation.RedMask, B.PixelInformation.RedMask, true},
      {"GreenMask", A.PixelInformation.GreenMask, B.PixelInformation.GreenMask, true},
      {"BlueMask", A.PixelInformation.BlueMask, B.PixelInformation.BlueMask, true},
      {"ReservedMask", A.PixelInformation.ReservedMask, B.PixelInformation.ReservedMask, true},
      {"PixelsPerScanLine", A.PixelsPerScanLine, B.PixelsPerScanLine, false},
  };
  for (const auto &F : kFields) {
    if (F.A != F.B) {
      Field(Why, F.Name, F.A, F.B, F.AsHex);
      return false;
    }
  }
  return true;
}

// QueryMode(Number) into *Info, the pool block freed; false with the reason.
bool Query(Gop *Output, UINT32 Number, ModeInfo *Info, Line &Why) {
  UINTN SizeOfInfo = 0;
  ModeInfo *Queried = nullptr;
  EFI_STATUS Status = Output->QueryMode(Output, Number, &SizeOfInfo, &Queried);
  if (EFI_ERROR(Status) || Queried == nullptr) {
    Why.Text("QueryMode(").Decimal(Number).Text(") returned ");
    Why.Text(EFI_ERROR(Status) ? "" : "no Info with ").Status(Status);
    return false;
  }
  bool Good = SizeOfInfo >= sizeof(ModeInfo);
  if (Good) {
    *Info = *Queried;
  } else {
    Why.Text("QueryMode(").Decimal(Number).Text(") gave SizeOfInfo ").Decimal(SizeOfInfo);
  }
  gBS->FreePool(Queried);
  return Good;
}

// Whether QueryMode(Number) answers as Info says; if not, the reason.
bool AsQueried(Gop *Output, UINT32 Number, const ModeInfo &Info, Line &Why) {
  ModeInfo Queried;
  if (!Query(Output, Number, &Queried, Why)) {
    return false;
  }
  Line Field;
  if (!SameInfo(Queried, Info, Field)) {
    Why.Text("QueryMode(").Decimal(Number).Text(") differs from Mode->Info").Append(Field);
    return false;
  }
  return true;
}

constexpr UINT32 Rule(UINT32 Number) { return UINT32(1) << Number; }
constexpr UINT32 kEveryRule = Rule(1) | Rule(2) | Rule(3) | Rule(4) | Rule(5) | Rule(6) |
                              Rule(7) | Rule(8);
// What drawing on a mode, straight or through Blt, relies on.
constexpr UINT32 kModeRules = Rule(1) | Rule(5) | Rule(6) | Rule(7);

// The frame buffer a mode needs: PixelsPerScanLine * VerticalResolution
// pixels.
UINT64 NeededSize(const ModeInfo &Info) {
  return UINT64(Info.PixelsPerScanLine) * Info.VerticalResolution * BytesPerPixel(Info);
}

bool OneRun(UINT32 Mask) {
  UINT32 Run = Mask >> LowestBit(Mask);
  return Mask != 0 && (Run & (Run + 1)) == 0;
}

bool CheckMasks(const EFI_PIXEL_BITMASK &Masks, Line &Why) {
  const struct {
    const char *Name;
    UINT32 Mask;
  } kMasks[] = {{"RedMask", Masks.RedMask},
                {"GreenMask", Masks.GreenMask},
                {"BlueMask", Masks.BlueMask},
                {"ReservedMask", Masks.ReservedMask}};
  for (UINTN Index = 0; Index < 3; Index++) {
    if (!OneRun(kMasks[Index].Mask)) {
      Why.Text(kMasks[Index].Name).Text(" ").Hex(kMasks[Index].Mask);
      Why.Text(kMasks[Index].Mask == 0 ? " is zero" : " is not one run of bits");
      return false;
    }
  }
  for (UINTN A = 0; A < 4; A++) {
    for (UINTN B = A + 1; B < 4; B++) {
      if ((kMasks[A].Mask & kMasks[B].Mask) != 0) {
        Why.Text(kMasks[A].Name).Text(" and ").Text(kMasks[B].Name).Text(" share bits ");
        Why.Hex(kMasks[A].Mask & kMasks[B].Mask);
        return false;
      }
    }
  }
  return true;
}

// Whether Output's facts break one of the rules asked (Rule(N) bits); if
// so, the first broken one is named in Why.
bool BreaksRule(Gop *Output, UINT32 Rules, Line &Why) {
  const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode = Output->Mode;
  Why.Text("rule ");
  if (Mode == nullptr || Mode->Info == nullptr || Mode->SizeOfInfo < sizeof(ModeInfo)) {
    Why.Text("1: ");
    if (Mode == nullptr) {
      Why.Text("Mode is NULL");
    } else if (Mode->Info == nullptr) {
      Why.Text("Mode->Info is NULL");
    } else {
      Why.Text("SizeOfInfo ").Decimal(Mode->SizeOfInfo).Text(" is below ").Decimal(sizeof(ModeInfo));
    }
    return true;
  }
  const ModeInfo &Info = *Mode->Info;
  if ((Rules & Rule(2)) != 0 && Mode->Mode >= Mode->MaxMode) {
    Why.Text("2: Mode->Mode ").Decimal(Mode->Mode).Text(" is not below MaxMode ");
    Why.Decimal(Mode->MaxMode);
    return true;
  }
  if ((Rules & Rule(3)) != 0) {
    for (UINT32 Number = 0; Number < Mode->MaxMode; Number++) {
      ModeInfo Queried;
      Line Reason;
      if (!Query(Output, Number, &Queried, Reason)) {
        Why.Text("3: ").Append(Reason);
        return true;
      }
    }
  }
  if ((Rules & Rule(4)) != 0) {
    Line Reason;
    if (!AsQueried(Output, Mode->Mode, Info, Reason)) {
      Why.Text("4: ").Append(Reason);
      return true;
    }
  }
  if ((Rules & Rule(5)) != 0 && Info.PixelFormat >= PixelFormatMax) {
    Why.Text("5: PixelFormat ").Decimal(Info.PixelFormat).Text(" is not below PixelFormatMax");
    return true;
  }
  if ((Rules & Rule(6)) != 0 && Info.PixelFormat != PixelBltOnly) {
    if (Info.PixelsPerScanLine < Info.HorizontalResolution) {
      Why.Text("6: PixelsPerScanLine ").Decimal(Info.PixelsPerScanLine);
      Why.Text(" is below HorizontalResolution ").Decimal(Info.HorizontalResolution);
      return true;
    }
    if (Mode->FrameBufferBase == 0) {
      Why.Text("6: FrameBufferBase is 0");
      return true;
    }
    if (Mode->FrameBufferSize < NeededSize(Info)) {
      Why.Text("6: FrameBufferSize ").Hex(Mode->FrameBufferSize).Text(" is less than the ");
      Why.Hex(NeededSize(Info)).Text(" the mode needs");
      return true;
    }
  }
  if ((Rules & Rule(7)) != 0 && Info.PixelFormat == PixelBitMask) {
    Line Reason;
    if (!CheckMasks(Info.PixelInformation, Reason)) {
      Why.Text("7: ").Append(Reason);
      return true;
    }
  }
  if ((Rules & Rule(8)) != 0) {
    UINTN SizeOfInfo = 0;
    ModeInfo *Queried = nullptr;
    EFI_STATUS Status = Output->QueryMode(Output, Mode->MaxMode, &SizeOfInfo, &Queried);
    if (!EFI_ERROR(Status) && Queried != nullptr) {
      gBS->FreePool(Queried);
    }
    if (Status != EFI_INVALID_PARAMETER) {
      Why.Text("8: QueryMode(MaxMode ").Decimal(Mode->MaxMode).Text(") returned ").Status(Status);
      Why.Text(", not EFI_INVALID_PARAMETER");
      return true;
    }
  }
  return false;
}

// Whether Output's facts keep the rules asked; if not, the first broken
// one named in Why.
bool CheckFacts(Gop *Output, UINT32 Rules, Line &Why) {
  Line Broken;
  if (BreaksRule(Output, Rules, Broken)) {
    Why.Append(Broken);
    return false;
  }
  return true;
}

// One `facts` line for Output: every rule, and the facts when they hold.
void ReportFacts(const Line &Key, Gop *Output) {
  Line Detail;
  if (!CheckFacts(Output, kEveryRule, Detail)) {
    Report(Key, kFail, Detail);
    return;
  }
  const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE &Mode = *Output->Mode;
  const ModeInfo &Info = *Mode.Info;
  Line Facts;
  Facts.Decimal(Mode.MaxMode).Text(" modes queried; mode ").Decimal(Mode.Mode).Text(" ");
  Facts.Size(Info.HorizontalResolution, Info.VerticalResolution).Text(" ").Format(Info.PixelFormat);
  Facts.Text(", PixelsPerScanLine ").Decimal(Info.PixelsPerScanLine);
  Facts.Text(", frame buffer ").Hex(Mode.FrameBufferBase).Text(" size ").Hex(Mode.FrameBufferSize);
  if (Info.PixelFormat != PixelBltOnly && Mode.FrameBufferSize > NeededSize(Info)) {
    Facts.Text("; FrameBufferSize ").Hex(Mode.FrameBufferSize).Text(" is larger than the ");
    Facts.Hex(NeededSize(Info)).Text(" the mode needs");
  }
  Report(Key, kPass, Facts);
}

// What a stage compares before and after: the mode and its frame buffer.
struct Snapshot {
  UINT32 Mode;
  ModeInfo Info;
  EFI_PHYSICAL_ADDRESS FrameBufferBase;
  UINTN FrameBufferSize;
};

Snapshot Take(const Gop *Output) {
  const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE &Mode = *Output->Mode;
  return {Mode.Mode, *Mode.Info, Mode.FrameBufferBase, Mode.FrameBufferSize};
}

// Whether Output's mode is still Before's; if not, names in Why what
// changed. Mode and Mode->Info must not have gone.
bool Unchanged(const Gop *Output, const Snapshot &Before, bool WithFrameBuffer, Line &Why) {
  const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode = Output->Mode;
  if (Mode == nullptr || Mode->Info == nullptr) {
    Why.Text(Mode == nullptr ? "Mode" : "Mode->Info").Text(" became NULL");
    return false;
  }
  if (Mode->Mode != Before.Mode) {
    Why.Text("Mode->Mode became ").Decimal(Mode->Mode).Text(", was ").Decimal(Before.Mode);
    return false;
  }
  Line Field;
  if (!SameInfo(*Mode->Info, Before.Info, Field)) {
    Why.Text("Mode->Info changed").Append(Field);
    return false;
  }
  if (WithFrameBuffer && (Mode->FrameBufferBase != Before.FrameBufferBase ||
                          Mode->FrameBufferSize != Before.FrameBufferSize)) {
    Why.Text("the frame buffer became ").Hex(Mode->FrameBufferBase).Text(" size ");
    Why.Hex(Mode->FrameBufferSize).Text(", was ").Hex(Before.FrameBufferBase).Text(" size ");
    Why.Hex(Before.FrameBufferSize);
    return false;
  }
  return true;
}

// ---- The screen ---------------------------------------------------------

// The current mode's size, if there is one small enough to hold in pool
// memory: false with the reason otherwise.
bool ScreenSize(const Gop *Output, UINTN *Width, UINTN *Height, Line &Why, UINTN MinimumWidth = 1,
                UINTN MinimumHeight = 1) {
  if (Output->Mode == nullptr || Output->Mode->Info == nullptr) {
    Why.Text(Output->Mode == nullptr ? "Mode" : "Mode->Info").Text(" is NULL");
    return false;
  }
  const ModeInfo &Info = *Output->Mode->Info;
  UINT64 Bytes = UINT64(Info.HorizontalResolution) * Info.VerticalResolution * sizeof(Pixel);
  if (Bytes == 0 || Bytes > 0x40000000) {
    Why.Text("the mode ").Size(Info.HorizontalResolution, Info.VerticalResolution);
    Why.Text(" is too ").Text(Bytes == 0 ? "small" : "large").Text(" to buffer");
    return false;
  }
  *Width = Info.HorizontalResolution;
  *Height = Info.VerticalResolution;
  if (*Width < MinimumWidth || *Height < MinimumHeight) {
    Why.Text("the mode ").Size(*Width, *Height).Text(" is smaller than ");
    Why.Size(MinimumWidth, MinimumHeight);
    return false;
  }
  return true;
}

// The plain operations: the whole screen from (0,0), Delta 0.
EFI_STATUS Readback(Gop *Output, Pixel *Into, UINTN Width, UINTN Height) {
  return Output->Blt(Output, Into, EfiBltVideoToBltBuffer, 0, 0, 0, 0, Width, Height, 0);
}

EFI_STATUS Draw(Gop *Output, Pixel *From, UINTN Width, UINTN Height) {
  return Output->Blt(Output, From, EfiBltBufferToVideo, 0, 0, 0, 0, Width, Height, 0);
}

// A plain readback into Into compared with Expected; false with what was
// wrong.
bool ScreenShows(Gop *Output, Pixel *Into, UINTN Width, UINTN Height, const Picture &Expected,
                 Mismatch *Wrong) {
  EFI_STATUS Status = Readback(Output, Into, Width, Height);
  if (Status != EFI_SUCCESS) {
    Wrong->ReadStatus = Status;
    return false;
  }
  return Matches(Into, 0, 0, Width, Height, Expected, PrecisionOf(*Output->Mode->Info), Wrong);
}

// The stage's last line: its own readback of the whole screen against the
// stage's picture.
void ReportScreen(Gop *Output, Pixel *Into, UINTN Width, UINTN Height, const Picture &Expected,
                  const char *PictureName) {
  Mismatch Wrong;
  if (ScreenShows(Output, Into, Width, Height, Expected, &Wrong)) {
    Report("screen", kPass, Line().Size(Width, Height).Text(" as ").Text(PictureName));
  } else {
    Line Why;
    Report("screen", kFail, Describe(Why, Wrong));
  }
}

// The frame buffer as the facts describe it, read and written straight.
class FrameBuffer {
 public:
  // False with the reason if the frame buffer is out of this image's reach.
  bool Open(const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE &Mode, Line &Why) {
    if (UINT64(UINTN(Mode.FrameBufferBase)) != Mode.FrameBufferBase) {
      Why.Text("the frame buffer at ").Hex(Mode.FrameBufferBase).Text(" is out of a 32-bit image's reach");
      return false;
    }
    Base = reinterpret_cast<volatile UINT8 *>(UINTN(Mode.FrameBufferBase));
    Stride = Mode.Info->PixelsPerScanLine;
    Bytes = BytesPerPixel(*Mode.Info);
    Masks = MasksOf(*Mode.Info);
    return true;
  }

  Pixel Read(UINTN X, UINTN Y) const {
    volatile UINT8 *At = Base + (Y * Stride + X) * Bytes;
    UINT32 Word = 0;
    if (Bytes == 4) {
      Word = *reinterpret_cast<volatile UINT32 *>(At);
    } else if (Bytes == 2) {
      Word = *reinterpret_cast<volatile UINT16 *>(At);
    } else {
      for (UINTN Byte = 0; Byte < Bytes; Byte++) {
        Word |= UINT32(At[Byte]) << (8 * Byte);
      }
    }
    return {DecodeChannel(Word, Masks.BlueMask), DecodeChannel(Word, Masks.GreenMask),
            DecodeChannel(Word, Masks.RedMask), 0};
  }

  void Write(UINTN X, UINTN Y, const Pixel &Colour) const {
    volatile UINT8 *At = Base + (Y * Stride + X) * Bytes;
    UINT32 Word = EncodeChannel(Colour.Red, Masks.RedMask) |
                  EncodeChannel(Colour.Green, Masks.GreenMask) |
                  EncodeChannel(Colour.Blue, Masks.BlueMask);
    if (Bytes == 4) {
      *reinterpret_cast<volatile UINT32 *>(At) = Word;
    } else if (Bytes == 2) {
      *reinterpret_cast<volatile UINT16 *>(At) = UINT16(Word);
    } else {
      for (UINTN Byte = 0; Byte < Bytes; Byte++) {
        At[Byte] = UINT8(Word >> (8 * Byte));
      }
    }
  }

 private:
  volatile UINT8 *Base = nullptr;
  UINTN Stride = 0;
  UINTN Bytes = 0;
  EFI_PIXEL_BITMASK Masks = {};
};

// ---- Stage framebuffer --------------------------------------------------

[[gnu::noinline]] void FramebufferStage(Gop *Output) {
  static const char *const kKeys[] = {"framebuffer.read", "framebuffer.write", "screen"};
  Line Why;
  Result Outcome = kSkip;
  UINTN Width = 0;
  UINTN Height = 0;
  FrameBuffer Straight;
  Line Broken;
  if (Output->Mode != nullptr && Output->Mode->Info != nullptr &&
      Output->Mode->Info->PixelFormat == PixelBltOnly) {
    Outcome = kNotApplicable;
    Why.Text("PixelBltOnly: the mode has no frame buffer");
  } else if (!CheckFacts(Output, kModeRules, Broken)) {
    Why.Text("nothing written straight, the facts break ").Append(Broken);
  } else if (ScreenSize(Output, &Width, &Height, Why) && Straight.Open(*Output->Mode, Why)) {
    Outcome = kPass;
  }
  Pixels Buffer(Outcome == kPass ? Width * Height : 0);
  if (Outcome == kPass && !Buffer.Allocated(Why)) {
    Outcome = kSkip;
  }
  if (Outcome != kPass) {
    for (const char *Key : kKeys) {
      Report(Key, Outcome, Why);
    }
    return;
  }
  Precision Kept = PrecisionOf(*Output->Mode->Info);

  // Drawn through Blt, read straight.
  FillPattern(Buffer.Data, Width, Height, kFramebufferReadSeed);
  EFI_STATUS Status = Draw(Output, Buffer.Data, Width, Height);
  Line Read;
  Read.Text("BufferToVideo of seed ").Decimal(kFramebufferReadSeed).Text(" read straight: ");
  Read.Status(Status);
  if (Status != EFI_SUCCESS) {
    Report(kKeys[0], kFail, Read);
  } else {
    for (UINTN Y = 0; Y < Height; Y++) {
      for (UINTN X = 0; X < Width; X++) {
        Buffer.Data[Y * Width + X] = Straight.Read(X, Y);
      }
    }
    Mismatch Wrong;
    if (Matches(Buffer.Data, 0, 0, Width, Height, PatternPicture(kFramebufferReadSeed), Kept,
                &Wrong)) {
      Report(kKeys[0], kPass, Line().Text("every pixel of a BufferToVideo of seed ")
                                  .Decimal(kFramebufferReadSeed)
                                  .Text(" read straight at PixelsPerScanLine ")
                                  .Decimal(Output->Mode->Info->PixelsPerScanLine));
    } else {
      Report(kKeys[0], kFail, Describe(Read.Text(", "), Wrong));
    }
  }

  // Written straight, read through Blt.
  for (UINTN Y = 0; Y < Height; Y++) {
    for (UINTN X = 0; X < Width; X++) {
      Straight.Write(X, Y, PatternPixel(UINT32(X), UINT32(Y), kFramebufferWriteSeed));
    }
  }
  Mismatch Wrong;
  if (ScreenShows(Output, Buffer.Data, Width, Height, PatternPicture(kFramebufferWriteSeed),
                  &Wrong)) {
    Report(kKeys[1], kPass, Line().Text("every pixel of seed ")
                                .Decimal(kFramebufferWriteSeed)
                                .Text(" written straight reads back through VideoToBltBuffer"));
  } else {
    Line Written;
    Written.Text("seed ").Decimal(kFramebufferWriteSeed).Text(" written straight, read back: ");
    Report(kKeys[1], kFail, Describe(Written, Wrong));
  }
  ReportScreen(Output, Buffer.Data, Width, Height, PatternPicture(kFramebufferWriteSeed),
               "the pattern of seed 5");
}

// ---- Stage blt ----------------------------------------------------------

struct Rectangle {
  UINTN SourceX;
  UINTN SourceY;
  UINTN DestinationX;
  UINTN DestinationY;
  UINTN Width;
  UINTN Height;
  UINTN BufferWidth;
  UINTN BufferHeight;
};

UINTN FromEdge(INT32 Coordinate, UINTN Size) {
  return Coordinate < 0 ? Size - UINTN(-INTN(Coordinate)) : UINTN(Coordinate);
}

Rectangle Resolve(const BltCase &Case, UINTN Width, UINTN Height) {
  bool Whole = Case.Width == 0 && Case.Height == 0;
  return {FromEdge(Case.SourceX, Width),
          FromEdge(Case.SourceY, Height),
          FromEdge(Case.DestinationX, Width),
          FromEdge(Case.DestinationY, Height),
          Whole ? Width : Case.Width,
          Whole ? Height : Case.Height,
          Case.BufferWidth == 0 ? Width : Case.BufferWidth,
          Case.BufferHeight == 0 ? Height : Case.BufferHeight};
}

Pixel BufferPixel(const BltCase &Case, UINTN X, UINTN Y) {
  return Case.Seed != 0 ? PatternPixel(UINT32(X), UINT32(Y), Case.Seed) : Case.Colour;
}

// What the case must do to a screen of Width pixels a row. A copy within
// the screen runs away from the overlap, so that it reads every source
// pixel before it is overwritten, as Blt must.
void Apply(const BltCase &Case, const Rectangle &R, Pixel *Screen, UINTN Width) {
  if (Case.Operation == EfiBltVideoToBltBuffer) {
    return;  // the screen is left as it is
  }
  for (UINTN Row = 0; Row < R.Height; Row++) {
    UINTN Y = R.DestinationY > R.SourceY ? R.Height - 1 - Row : Row;
    for (UINTN Column = 0; Column < R.Width; Column++) {
      UINTN X = R.DestinationX > R.SourceX ? R.Width - 1 - Column : Column;
      Pixel *To = &Screen[(R.DestinationY + Y) * Width + R.DestinationX + X];
      if (Case.Operation == EfiBltVideoFill) {
        *To = Case.Colour;
      } else if (Case.Operation == EfiBltBufferToVideo) {
        *To = BufferPixel(Case, R.SourceX + X, R.SourceY + Y);
      } else if (Case.Operation == EfiBltVideoToVideo) {
        *To = Screen[(R.SourceY + Y) * Width + R.SourceX + X];
      }
    }
  }
}

template <class Out>
void DescribeCase(Out &Text, UINT32 Number, const BltCase &Case, const Rectangle &R) {
  Text.Text("case ").Decimal(Number).Text(": ");
  switch (Case.Operation) {
    case EfiBltVideoFill:
      Text.Text("VideoFill ").Colour(Case.Colour).Text(" at ").Point(R.DestinationX, R.DestinationY);
      break;
    case EfiBltBufferToVideo:
      if (Case.Width == 0) {
        Text.Text("BufferToVideo of a whole-screen buffer of ").Colour(Case.Colour);
        return;
      }
      Text.Text("BufferToVideo of a ").Size(R.BufferWidth, R.BufferHeight).Text(" buffer of seed ");
      Text.Decimal(Case.Seed).Text(" from ").Point(R.SourceX, R.SourceY).Text(" to ");
      Text.Point(R.DestinationX, R.DestinationY);
      break;
    case EfiBltVideoToBltBuffer:
      Text.Text("VideoToBltBuffer from ").Point(R.SourceX, R.SourceY).Text(" ");
      Text.Size(R.Width, R.Height).Text(" into a ").Size(R.BufferWidth, R.BufferHeight);
      Text.Text(" buffer at ").Point(R.DestinationX, R.DestinationY).Text(", Delta ");
      Text.Decimal(Case.Delta);
      return;
    default:
      Text.Text("VideoToVideo from ").Point(R.SourceX, R.SourceY).Text(" to ");
      Text.Point(R.DestinationX, R.DestinationY);
      break;
  }
  Text.Text(" ").Size(R.Width, R.Height);
  if (Case.Operation == EfiBltBufferToVideo) {
    Text.Text(", Delta ").Decimal(Case.Delta);
  }
}

// A to_buffer case's destination: the rectangle as the screen holds it,
// the sentinel everywhere else.
bool BufferHolds(const Pixel *Buffer, const Rectangle &R, const Pixel *Screen, UINTN Width,
                 const Precision &Kept, Mismatch *Wrong) {
  for (UINTN Y = 0; Y < R.BufferHeight; Y++) {
    for (UINTN X = 0; X < R.BufferWidth; X++) {
      bool Inside = X >= R.DestinationX && X < R.DestinationX + R.Width &&
                    Y >= R.DestinationY && Y < R.DestinationY + R.Height;
      Pixel Want = Inside ? Screen[(R.SourceY + Y - R.DestinationY) * Width + R.SourceX + X -
                                   R.DestinationX]
                          : kSentinel;
      if (!SameColour(Buffer[Y * R.BufferWidth + X], Want, Kept)) {
        *Wrong = {EFI_SUCCESS, true, X, Y, Want, Buffer[Y * R.BufferWidth + X]};
        return false;
      }
    }
  }
  return true;
}

// Where the screen differed from the model after a case: the bounding box
// of the differing pixels, in rows and columns from the top-left corner of
// the case's rectangle (negative above it and left of it).
struct Box {
  bool Any = false;
  INTN Top = 0;
  INTN Bottom = 0;
  INTN Left = 0;
  INTN Right = 0;

  void Add(INTN Row, INTN Column) {
    if (!Any) {
      *this = {true, Row, Row, Column, Column};
      return;
    }
    Top = Row < Top ? Row : Top;
    Bottom = Row > Bottom ? Row : Bottom;
    Left = Column < Left ? Column : Left;
    Right = Column > Right ? Column : Right;
  }
};

// What the first row past the mode says of a case whose rectangle ends at
// the mode's last row.
enum Past : UINT8 { kPastNotAsked, kPastWritten, kPastUnchanged, kPastNotSeen };

// A case as it went, for its key's line.
struct CaseOutcome {
  EFI_STATUS Status = EFI_SUCCESS;
  bool Failed = false;
  bool Mismatched = false;  // as Wrong says
  Mismatch Wrong;
  bool Shaped = false;  // the screen differed, as Inside and Outside say
  Box Inside;
  Box Outside;
  Past Below = kPastNotAsked;
};

// Seen against Model, in one pass: the differing pixels inside the case's
// rectangle on the screen (its destination, or the source a read into a
// buffer takes) and those outside it.
void ShapeOf(const Pixel *Seen, const Pixel *Model, UINTN Width, UINTN Height,
             const BltCase &Case, const Rectangle &R, const Precision &Kept,
             CaseOutcome &Outcome) {
  bool Reads = Case.Operation == EfiBltVideoToBltBuffer;
  INTN Left = INTN(Reads ? R.SourceX : R.DestinationX);
  INTN Top = INTN(Reads ? R.SourceY : R.DestinationY);
  for (UINTN Y = 0; Y < Height; Y++) {
    for (UINTN X = 0; X < Width; X++) {
      if (SameColour(Seen[Y * Width + X], Model[Y * Width + X], Kept)) {
        continue;
      }
      INTN Row = INTN(Y) - Top;
      INTN Column = INTN(X) - Left;
      bool Inside = Row >= 0 && Column >= 0 && Row < INTN(R.Height) && Column < INTN(R.Width);
      (Inside ? Outcome.Inside : Outcome.Outside).Add(Row, Column);
    }
  }
  Outcome.Shaped = true;
}

// Why the row past the mode's last one cannot be read, to see whether a
// Blt wrote there; null if it can, through Straight. Read only: nothing is
// ever written past the mode. Said in a word or two, as the bracket that
// holds it must fit a case's line whole.
[[gnu::noinline]] const char *PastTheModeHidden(Gop *Output, FrameBuffer &Straight) {
  const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE &Mode = *Output->Mode;
  const ModeInfo &Info = *Mode.Info;
  Line Ignored;
  if (Info.PixelFormat == PixelBltOnly) {
    return "PixelBltOnly";
  }
  if (!CheckFacts(Output, kModeRules, Ignored)) {
    return "facts broken";
  }
  UINT64 RowBytes = UINT64(Info.PixelsPerScanLine) * BytesPerPixel(Info);
  if (Mode.FrameBufferSize < NeededSize(Info) + RowBytes) {
    return "no room";
  }
  if (!Straight.Open(Mode, Ignored)) {
    return "out of reach";
  }
  return nullptr;
}

template <class Out>
Out &Signed(Out &Text, INTN Value) {
  return Value < 0 ? Text.Text("-").Decimal(UINTN(-Value)) : Text.Decimal(UINTN(Value));
}

template <class Out>
void SaySpan(Out &Text, const char *One, const char *Many, INTN From, INTN To) {
  if (From == To) {
    Signed(Text.Text(One).Text(" "), From);
  } else {
    Signed(Signed(Text.Text(Many).Text(" "), From).Text(" to "), To);
  }
}

template <class Out>
void SayBox(Out &Text, const char *Where, const Box &Differing) {
  Text.Text(Where).Text(": ");
  if (!Differing.Any) {
    Text.Text("none");
    return;
  }
  SaySpan(Text, "row", "rows", Differing.Top, Differing.Bottom);
  SaySpan(Text.Text(", "), "column", "columns", Differing.Left, Differing.Right);
}

// Where the screen differed: "[inside: ...; outside: ...; past the mode: ...]".
template <class Out>
void SayShape(Out &Text, const CaseOutcome &Outcome, const char *Hidden) {
  SayBox(Text.Text("["), "inside", Outcome.Inside);
  SayBox(Text.Text("; "), "outside", Outcome.Outside);
  if (Outcome.Below == kPastWritten || Outcome.Below == kPastUnchanged) {
    Text.Text("; past the mode: ").Text(Outcome.Below == kPastWritten ? "written" : "unchanged");
  } else if (Outcome.Below == kPastNotSeen) {
    Text.Text("; past the mode: not seen (").Text(Hidden).Text(")");
  }
  Text.Text("]");
}

// A failing case as its key's line tells it: the call, its status, the
// first thing wrong and, if the screen differed and WithShape, where:
// "[inside: ...; outside: ...; past the mode: ...]".
template <class Out>
void SayCase(Out &Text, UINT32 Number, const CaseOutcome &Outcome, UINTN Width, UINTN Height,
             const char *Hidden, bool WithShape) {
  const BltCase &Case = kBltCases[Number];
  DescribeCase(Text, Number, Case, Resolve(Case, Width, Height));
  Text.Text(": ").Status(Outcome.Status);
  if (Outcome.Mismatched) {
    Describe(Text.Text(", "), Outcome.Wrong);
  }
  if (WithShape && Outcome.Shaped) {
    SayShape(Text.Text(" "), Outcome, Hidden);
  }
}

// A Blt key's line: on a pass its number of cases; else every failing
// case, in order, as far as the line has room whole, then how many more
// failed. The first is always told, without its shape if that would not
// fit: a bracket is never cut.
[[gnu::noinline]] void ReportBltKey(BltKey Key, const char *Name, const CaseOutcome *Outcomes,
                                    UINTN Width, UINTN Height, const char *Hidden) {
  UINT32 Cases = 0;
  UINT32 Failing = 0;
  for (UINT32 Number = 0; Number < kBltCaseCount; Number++) {
    if (kBltCases[Number].Key == Key) {
      Cases++;
      Failing += Outcomes[Number].Failed ? 1 : 0;
    }
  }
  if (Failing == 0) {
    Report(Name, kPass, Line().Decimal(Cases).Text(" cases"));
    return;
  }
  static_assert(kBltCaseCount < 100, "the room kept for the count of cases left out");
  UINTN More = Measure().Text("; and 99 more failing cases").Length;
  Measure Used;
  Used.Text(Name).Text("=fail ");
  Line Detail;
  UINT32 Told = 0;
  for (UINT32 Number = 0; Number < kBltCaseCount; Number++) {
    const CaseOutcome &Outcome = Outcomes[Number];
    if (kBltCases[Number].Key != Key || !Outcome.Failed) {
      continue;
    }
    Measure Whole = Used;
    SayCase(Whole.Text(Told > 0 ? "; " : ""), Number, Outcome, Width, Height, Hidden, true);
    bool Fits = Whole.Length + (Told + 1 < Failing ? More : 0) <= kLineRoom;
    if (!Fits && Told > 0) {
      break;
    }
    SayCase(Detail.Text(Told > 0 ? "; " : ""), Number, Outcome, Width, Height, Hidden, Fits);
    SayCase(Used.Text(Told > 0 ? "; " : ""), Number, Outcome, Width, Height, Hidden, Fits);
    Told++;
  }
  if (Told < Failing) {
    Detail.Text("; and ").Decimal(Failing - Told).Text(" more failing cases");
  }
  Report(Name, kFail, Detail);
  // Then each failing case on a line of its own, short enough to be whole:
  // what a list of known faults names.
  for (UINT32 Number = 0; Number < kBltCaseCount; Number++) {
    const CaseOutcome &Outcome = Outcomes[Number];
    if (kBltCases[Number].Key != Key || !Outcome.Failed) {
      continue;
    }
    Line Case;
    Case.Status(Outcome.Status);
    if (Outcome.Mismatched && Outcome.Wrong.InBuffer) {
      Case.Text(" in the buffer");
    }
    if (Outcome.Shaped) {
      SayShape(Case.Text(" "), Outcome, Hidden);
    }
    Report(Line().Text(Name).Text(".").Decimal(Number), kFail, Case);
  }
}

[[gnu::noinline]] void BltStage(Gop *Output) {
  static const char *const kKeys[BltKeyCount] = {"blt.fill", "blt.to_video", "blt.to_buffer",
                                                 "blt.video_to_video"};
  Line Why;
  UINTN Width = 0;
  UINTN Height = 0;
  bool Usable = ScreenSize(Output, &Width, &Height, Why, kBltMinimumWidth, kBltMinimumHeight);
  Pixels Model(Usable ? Width * Height : 0);
  Pixels Seen(Usable ? Width * Height : 0);
  Pixels Scratch(Usable ? kBltLargestBuffer : 0);
  Pixels Below(Usable ? Width : 0);  // the row past the mode, before a case
  Usable = Usable && Model.Allocated(Why) && Seen.Allocated(Why) && Scratch.Allocated(Why) &&
           Below.Allocated(Why);
  if (!Usable) {
    for (const char *Key : kKeys) {
      Report(Key, kSkip, Why);
    }
    Report("screen", kSkip, Why);
    return;
  }
  Precision Kept = PrecisionOf(*Output->Mode->Info);
  FrameBuffer Straight;
  const char *Hidden = PastTheModeHidden(Output, Straight);

  CaseOutcome Outcomes[kBltCaseCount];
  for (UINT32 Number = 0; Number < kBltCaseCount; Number++) {
    const BltCase &Case = kBltCases[Number];
    CaseOutcome &Outcome = Outcomes[Number];
    Rectangle R = Resolve(Case, Width, Height);
    // The whole-screen buffer is the readback's, which is not needed until
    // after the call.
    Pixel *Buffer = Case.Width == 0 ? Seen.Data : Scratch.Data;
    if (Case.Operation == EfiBltBufferToVideo || Case.Operation == EfiBltVideoToBltBuffer) {
      for (UINTN Y = 0; Y < R.BufferHeight; Y++) {
        for (UINTN X = 0; X < R.BufferWidth; X++) {
          Buffer[Y * R.BufferWidth + X] = BufferPixel(Case, X, Y);
        }
      }
    }
    bool EndsAtLastRow = Case.Operation != EfiBltVideoToBltBuffer &&
                         R.DestinationY + R.Height == Height;
    for (UINTN X = 0; EndsAtLastRow && Hidden == nullptr && X < Width; X++) {
      Below.Data[X] = Straight.Read(X, Height);
    }
    Pixel Colour = Case.Colour;
    Outcome.Status = Output->Blt(Output, Case.Operation == EfiBltVideoFill ? &Colour : Buffer,
                                 Case.Operation, R.SourceX, R.SourceY, R.DestinationX,
                                 R.DestinationY, R.Width, R.Height, Case.Delta);
    if (EndsAtLastRow) {
      Outcome.Below = Hidden != nullptr ? kPastNotSeen : kPastUnchanged;
      for (UINTN X = 0; Hidden == nullptr && X < Width; X++) {
        if (!SameColour(Straight.Read(X, Height), Below.Data[X], Kept)) {
          Outcome.Below = kPastWritten;
          break;
        }
      }
    }
    Apply(Case, R, Model.Data, Width);

    // The buffer judged first, then the screen; the first thing wrong is
    // named.
    bool Good = Case.Operation != EfiBltVideoToBltBuffer ||
                BufferHolds(Buffer, R, Model.Data, Width, Kept, &Outcome.Wrong);
    Mismatch ScreenWrong;
    if (!ScreenShows(Output, Seen.Data, Width, Height, BufferPicture(Model.Data, Width),
                     &ScreenWrong)) {
      if (ScreenWrong.ReadStatus == EFI_SUCCESS) {
        ShapeOf(Seen.Data, Model.Data, Width, Height, Case, R, Kept, Outcome);
        // Later cases are judged on what the screen shows now.
        for (UINTN Index = 0; Index < Width * Height; Index++) {
          Model.Data[Index] = Seen.Data[Index];
        }
      }
      if (Good) {
        Outcome.Wrong = ScreenWrong;
        Good = false;
      }
    }
    Outcome.Mismatched = !Good;
    Outcome.Failed = Outcome.Status != EFI_SUCCESS || !Good;
  }
  for (UINT32 Key = 0; Key < BltKeyCount; Key++) {
    ReportBltKey(BltKey(Key), kKeys[Key], Outcomes, Width, Height, Hidden);
  }

  // The stage's picture: every case as it should have gone.
  for (UINT32 Number = 0; Number < kBltCaseCount; Number++) {
    Apply(kBltCases[Number], Resolve(kBltCases[Number], Width, Height), Model.Data, Width);
  }
  ReportScreen(Output, Seen.Data, Width, Height, BufferPicture(Model.Data, Width),
               "the Blt cases leave it");
}

// ---- Stage invalid ------------------------------------------------------

constexpr UINTN kSmallSide = 20;  // the bad rectangles' buffers are 20x20 at most

[[gnu::noinline]] void InvalidStage(Gop *Output) {
  static const char *const kKeys[] = {"invalid.operation", "invalid.rectangle",
                                      "invalid.set_mode"};
  Line Why;
  UINTN Width = 0;
  UINTN Height = 0;
  bool Usable = ScreenSize(Output, &Width, &Height, Why, kSmallSide, kSmallSide);
  Pixels Background(Usable ? Width * Height : 0);
  Pixels Seen(Usable ? Width * Height : 0);
  Pixels Small(kSmallSide * kSmallSide);
  Usable = Usable && Background.Allocated(Why) && Seen.Allocated(Why) && Small.Allocated(Why);
  if (Usable) {
    FillColour(Background.Data, Width * Height, kInvalidBackground);
    EFI_STATUS Status = Draw(Output, Background.Data, Width, Height);
    if (Status != EFI_SUCCESS) {
      Why.Text("the BufferToVideo of the background returned ").Status(Status);
      Usable = false;
    }
  }
  if (!Usable) {
    for (const char *Key : kKeys) {
      Report(Key, kSkip, Why);
    }
    Report("screen", kSkip, Why);
    return;
  }
  Snapshot Before = Take(Output);
  Picture Expected = ColourPicture(kInvalidBackground);

  // Whether a call was refused (as Refused says) and left everything as it
  // was; what it changed goes in Detail, and the background is drawn again
  // so that the calls after it are judged on their own.
  auto LeftAlone = [&](bool Refused, Line &Detail) {
    Line Changed;
    Mismatch Wrong;
    if (!Unchanged(Output, Before, false, Changed)) {
      Detail.Text(", ").Append(Changed);
    } else if (!ScreenShows(Output, Seen.Data, Width, Height, Expected, &Wrong)) {
      Describe(Detail.Text(", "), Wrong);
    } else {
      return Refused;
    }
    Draw(Output, Background.Data, Width, Height);
    return false;
  };

  static const UINT32 kOperations[] = {EfiGraphicsOutputBltOperationMax, 5, 0x7FFFFFFF};
  Line Operation;
  bool Good = true;
  for (UINT32 Value : kOperations) {
    Small.Data[0] = kSentinel;
    EFI_STATUS Status = Output->Blt(Output, Small.Data, EFI_GRAPHICS_OUTPUT_BLT_OPERATION(Value),
                                    0, 0, 0, 0, 1, 1, 0);
    Operation.Text("BltOperation ").Decimal(Value).Text(" at (0,0) 1x1: ").Status(Status);
    if (!LeftAlone(Status == EFI_INVALID_PARAMETER, Operation)) {
      Good = false;
      break;
    }
    Operation = Line();
  }
  if (Good) {
    Report(kKeys[0], kPass, Line().Text("BltOperation 4, 5 and 0x7fffffff refused with "
                                        "EFI_INVALID_PARAMETER, nothing changed"));
  } else {
    Report(kKeys[0], kFail, Operation);
  }

  // Each reaches past the right or bottom edge.
  struct BadRectangle {
    EFI_GRAPHICS_OUTPUT_BLT_OPERATION Operation;
    UINTN SourceX, SourceY, DestinationX, DestinationY, Width, Height;
  };
  const BadRectangle kRectangles[] = {
      {EfiBltVideoFill, 0, 0, Width - 10, 0, 20, 10},
      {EfiBltBufferToVideo, 0, 0, 0, Height - 5, 20, 10},
      {EfiBltVideoToBltBuffer, Width - 10, Height - 10, 0, 0, 20, 20},
      {EfiBltVideoToVideo, 0, 0, Width - 10, 0, 20, 10},
      {EfiBltVideoFill, 0, 0, Width, Height, 1, 1},
  };
  static const char *const kNames[] = {"VideoFill", "VideoToBltBuffer", "BufferToVideo",
                                       "VideoToVideo"};
  Line Rectangle;
  Good = true;
  for (const BadRectangle &Bad : kRectangles) {
    FillColour(Small.Data, kSmallSide * kSmallSide, kFill2);
    Small.Data[0] = kFill1;
    EFI_STATUS Status = Output->Blt(Output, Small.Data, Bad.Operation, Bad.SourceX, Bad.SourceY,
                                    Bad.DestinationX, Bad.DestinationY, Bad.Width, Bad.Height, 0);
    Rectangle.Text(kNames[Bad.Operation]).Text(" ");
    if (Bad.Operation == EfiBltVideoToBltBuffer || Bad.Operation == EfiBltVideoToVideo) {
      Rectangle.Text("from ").Point(Bad.SourceX, Bad.SourceY).Text(" ");
    }
    if (Bad.Operation != EfiBltVideoToBltBuffer) {
      Rectangle.Text("to ").Point(Bad.DestinationX, Bad.DestinationY).Text(" ");
    }
    Rectangle.Size(Bad.Width, Bad.Height).Text(": ").Status(Status);
    if (!LeftAlone(EFI_ERROR(Status), Rectangle)) {
      Good = false;
      break;
    }
    Rectangle = Line();
  }
  if (Good) {
    Report(kKeys[1], kPass, Line().Text("5 rectangles past the edges refused, nothing changed"));
  } else {
    Report(kKeys[1], kFail, Rectangle);
  }

  UINT32 MaxMode = Output->Mode->MaxMode;
  EFI_STATUS Status = Output->SetMode(Output, MaxMode);
  Line SetMode;
  SetMode.Text("SetMode(MaxMode ").Decimal(MaxMode).Text("): ").Status(Status);
  if (Status != EFI_UNSUPPORTED) {
    SetMode.Text(", where ").Status(EFI_UNSUPPORTED).Text(" is due");
  }
  if (LeftAlone(Status == EFI_UNSUPPORTED, SetMode)) {
    Report(kKeys[2], kPass, SetMode.Text(", nothing changed"));
  } else {
    Report(kKeys[2], kFail, SetMode);
  }
  ReportScreen(Output, Seen.Data, Width, Height, Expected, "the background");
}

// ---- Stage modes --------------------------------------------------------

// A mode asked for: a number, or a size WxH.
struct ModeAsked {
  bool BySize;
  UINT32 Number;
  UINT32 Width;
  UINT32 Height;
};

// Digits up to End (or the string's end) as a number that saturates.
const char *ParseNumber(const char *Text, char End, UINT32 *Value) {
  if (*Text < '0' || *Text > '9') {
    return nullptr;
  }
  UINT32 Number = 0;
  for (; *Text >= '0' && *Text <= '9'; Text++) {
    UINT32 Digit = UINT32(*Text - '0');
    Number = Number > (0xFFFFFFFF - Digit) / 10 ? 0xFFFFFFFF : Number * 10 + Digit;
  }
  *Value = Number;
  return *Text == End ? Text : nullptr;
}

bool ParseModeAsked(const char *Text, ModeAsked *Parsed) {
  *Parsed = {};
  if (ParseNumber(Text, '\0', &Parsed->Number) != nullptr) {
    return true;
  }
  const char *Times = ParseNumber(Text, 'x', &Parsed->Width);
  Parsed->BySize = true;
  return Times != nullptr && ParseNumber(Times + 1, '\0', &Parsed->Height) != nullptr;
}

// Sets mode Number and checks it, in order; at the first check that fails
// the reason goes in Detail and the checks that would rely on it are not
// made. On a pass Detail lists what held.
[[gnu::noinline]] Result ExerciseMode(Gop *Output, UINT32 Number, Line &Detail) {
  EFI_STATUS Status = Output->SetMode(Output, Number);
  if (Status != EFI_SUCCESS) {
    Detail.Text("SetMode(").Decimal(Number).Text(") returned ").Status(Status);
    return kFail;
  }
  const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode = Output->Mode;
  if (Mode == nullptr || Mode->Info == nullptr) {
    Detail.Text(Mode == nullptr ? "Mode" : "Mode->Info").Text(" is NULL after SetMode");
    return kFail;
  }
  if (Mode->Mode != Number) {
    Detail.Text("Mode->Mode is ").Decimal(Mode->Mode).Text(" after SetMode(").Decimal(Number);
    Detail.Text(")");
    return kFail;
  }
  if (!AsQueried(Output, Number, *Mode->Info, Detail)) {
    return kFail;
  }
  if (!CheckFacts(Output, kModeRules, Detail)) {
    return kFail;
  }
  const ModeInfo &Info = *Mode->Info;
  UINTN Width = 0;
  UINTN Height = 0;
  Line Why;
  if (!ScreenSize(Output, &Width, &Height, Why)) {
    Detail.Append(Why);
    return kSkip;
  }
  Pixels Seen(Width * Height);
  if (!Seen.Allocated(Why)) {
    Detail.Append(Why);
    return kSkip;
  }
  Mismatch Wrong;
  if (!ScreenShows(Output, Seen.Data, Width, Height, ColourPicture(kBlack), &Wrong)) {
    Describe(Detail.Text("not cleared to black: "), Wrong);
    return kFail;
  }

  bool Linear = Info.PixelFormat != PixelBltOnly;
  if (Linear) {
    FrameBuffer Straight;
    if (!Straight.Open(*Mode, Why)) {
      Detail.Append(Why);
      return kSkip;
    }
    for (UINTN X = 0; X < Width; X++) {
      Straight.Write(X, Height - 1, PatternPixel(UINT32(X), UINT32(Height - 1), kLastLineSeed));
    }
    Status = Output->Blt(Output, Seen.Data, EfiBltVideoToBltBuffer, 0, Height - 1, 0, 0, Width,
                         1, 0);
    if (Status != EFI_SUCCESS || !Matches(Seen.Data, 0, Height - 1, Width, 1,
                                          PatternPicture(kLastLineSeed), PrecisionOf(Info),
                                          &Wrong)) {
      Detail.Text("the last line written straight, read back: ").Status(Status);
      if (Status == EFI_SUCCESS) {
        Describe(Detail.Text(", "), Wrong);
      }
      return kFail;
    }
  }

  Pixel Colour = kModesFill;
  Status = Output->Blt(Output, &Colour, EfiBltVideoFill, 0, 0, 0, 0, Width, Height, 0);
  if (Status != EFI_SUCCESS || !ScreenShows(Output, Seen.Data, Width, Height,
                                            ColourPicture(kModesFill), &Wrong)) {
    Detail.Text("VideoFill ").Colour(kModesFill).Text(" of the whole mode: ").Status(Status);
    if (Status == EFI_SUCCESS) {
      Describe(Detail.Text(", "), Wrong);
    }
    return kFail;
  }
  Detail.Size(Width, Height).Text(" ").Format(Info.PixelFormat).Text(", PixelsPerScanLine ");
  Detail.Decimal(Info.PixelsPerScanLine).Text(": set, facts as listed, cleared");
  Detail.Text(Linear ? ", last line reachable" : ", no frame buffer").Text(", fill covers");
  return kPass;
}

[[gnu::noinline]] void ModesStage(Gop *Output, int Count, char **Modes) {
  Line Why;
  if (Output->Mode == nullptr || Output->Mode->Info == nullptr) {
    Why.Text(Output->Mode == nullptr ? "Mode" : "Mode->Info").Text(" is NULL");
    Report("restore", kSkip, Why);
    Report("screen", kSkip, Why);
    return;
  }
  Snapshot Before = Take(Output);
  UINT32 MaxMode = Output->Mode->MaxMode;
  bool All = SameText(Modes[0], "all");
  UINT32 Asked = All ? MaxMode : UINT32(Count);
  for (UINT32 Index = 0; Index < Asked; Index++) {
    ModeAsked Mode = {false, Index, 0, 0};
    if (!All) {
      ParseModeAsked(Modes[Index], &Mode);
    }
    Line Detail;
    if (Mode.BySize) {
      bool Found = false;
      for (UINT32 Number = 0; Number < MaxMode && !Found; Number++) {
        ModeInfo Info;
        Line Ignored;
        if (Query(Output, Number, &Info, Ignored) && Info.HorizontalResolution == Mode.Width &&
            Info.VerticalResolution == Mode.Height) {
          Mode.Number = Number;
          Found = true;
        }
      }
      // A mode the firmware does not offer is the asker's to change, not a
      // fault of the firmware's: it cannot be judged.
      if (!Found) {
        Report(Line().Text("mode.").Size(Mode.Width, Mode.Height), kSkip,
               Line().Text("no mode of that size among the ").Decimal(MaxMode).Text(" modes"));
        continue;
      }
    } else if (Mode.Number >= MaxMode) {
      Report(Line().Text("mode.").Decimal(Mode.Number), kSkip,
             Line().Text("no such mode: MaxMode is ").Decimal(MaxMode));
      continue;
    }
    Result Outcome = ExerciseMode(Output, Mode.Number, Detail);
    Report(Line().Text("mode.").Decimal(Mode.Number), Outcome, Detail);
  }

  // Back to the mode the stage began in, filled.
  EFI_STATUS Status = Output->SetMode(Output, Before.Mode);
  Line Restore;
  Restore.Text("SetMode(").Decimal(Before.Mode).Text("): ").Status(Status);
  Why = Line();
  if (Status != EFI_SUCCESS || !Unchanged(Output, Before, true, Why)) {
    Report("restore", kFail, Restore.Text(Status == EFI_SUCCESS ? ", " : "").Append(Why));
    Report("screen", kSkip, Line().Text("the mode was not restored"));
    return;
  }
  UINTN Width = 0;
  UINTN Height = 0;
  bool Usable = ScreenSize(Output, &Width, &Height, Why);
  Pixels Buffer(Usable ? Width * Height : 0);
  if (!Usable || !Buffer.Allocated(Why)) {
    Report("restore", kSkip, Why);
    Report("screen", kSkip, Why);
    return;
  }
  FillColour(Buffer.Data, Width * Height, kModesFill);
  Status = Draw(Output, Buffer.Data, Width, Height);
  Restore.Text(", facts as before; BufferToVideo of ").Colour(kModesFill).Text(": ").Status(Status);
  Report("restore", Status == EFI_SUCCESS ? kPass : kFail, Restore);
  ReportScreen(Output, Buffer.Data, Width, Height, ColourPicture(kModesFill), "the modes fill");
}

// ---- Stage facts --------------------------------------------------------

[[gnu::noinline]] void FactsStage(Gop *Located, bool All) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiGraphicsOutputProtocolGuid, nullptr,
                                        &Count, &Handles)) ||
      Handles == nullptr) {
    Count = 0;
    Handles = nullptr;  // nothing of ours to free, whatever a failing call left there
  }
  Line().Text("instances=").Decimal(Count).Send();
  if (Count == 0 && Located == nullptr) {
    return;
  }
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *ToText = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiDevicePathToTextProtocolGuid, nullptr,
                                    reinterpret_cast<VOID **>(&ToText)))) {
    ToText = nullptr;
  }
  UINTN LocatedIndex = Count;
  for (UINTN Index = 0; Index < Count; Index++) {
    Line Instance;
    Instance.Text("instance.").Decimal(Index).Text("=");
    EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiDevicePathProtocolGuid,
                                      reinterpret_cast<VOID **>(&Path))) ||
        Path == nullptr) {
      Instance.Text("(no device path)");
    } else if (ToText == nullptr) {
      Instance.Text("(no device path text protocol)");
    } else if (CHAR16 *Text = ToText->ConvertDevicePathToText(Path, false, false)) {
      Instance.Text16(Text);
      gBS->FreePool(Text);
    } else {
      Instance.Text("(no device path text)");
    }
    Instance.Send();
    VOID *Interface = nullptr;
    if (!EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiGraphicsOutputProtocolGuid,
                                       &Interface)) &&
        Interface == Located && LocatedIndex == Count) {
      LocatedIndex = Index;
    }
  }
  if (LocatedIndex < Count) {
    Line().Text("located=").Decimal(LocatedIndex).Send();
  } else {
    Line().Text("located=none").Send();
  }
  if (Located != nullptr) {
    ReportFacts(Line().Text("facts"), Located);
  } else {
    Report("facts", kFail, Line().Text("LocateProtocol found none of the ").Decimal(Count)
                               .Text(" instances LocateHandleBuffer lists"));
  }
  for (UINTN Index = 0; All && Index < Count; Index++) {
    VOID *Interface = nullptr;
    EFI_STATUS Status = gBS->HandleProtocol(Handles[Index], &gEfiGraphicsOutputProtocolGuid,
                                            &Interface);
    if (EFI_ERROR(Status) || Interface == nullptr) {
      Report(Line().Text("facts.").Decimal(Index), kFail,
             Line().Text("HandleProtocol returned ").Status(Status));
    } else {
      ReportFacts(Line().Text("facts.").Decimal(Index), static_cast<Gop *>(Interface));
    }
  }
  if (Handles != nullptr) {
    gBS->FreePool(Handles);
  }
}

UINTN CountInstances() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiGraphicsOutputProtocolGuid, nullptr,
                                        &Count, &Handles))) {
    return 0;
  }
  if (Handles != nullptr) {
    gBS->FreePool(Handles);
  }
  return Count;
}

// Whether the arguments after the program name are one of the invocations.
bool ValidArguments(int argc, char **argv) {
  if (argc < 2) {
    return false;
  }
  const char *Stage = argv[1];
  if (SameText(Stage, "facts")) {
    return argc == 2 || (argc == 3 && SameText(argv[2], "all"));
  }
  if (SameText(Stage, "framebuffer") || SameText(Stage, "blt") || SameText(Stage, "invalid")) {
    return argc == 2;
  }
  if (!SameText(Stage, "modes") || argc < 3) {
    return false;
  }
  if (SameText(argv[2], "all")) {
    return argc == 3;
  }
  for (int Index = 2; Index < argc; Index++) {
    ModeAsked Ignored;
    if (!ParseModeAsked(argv[Index], &Ignored)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// C linkage: startup/CallMain.c calls it (see application/GrayRamp.cpp).
extern "C" int main(int argc, char **argv) {
  if (!ValidArguments(argc, argv)) {
    Line()
        .Text("usage: GopExerciser.efi facts [all] | framebuffer | blt | invalid | modes all | "
              "modes MODE... (MODE a mode number or a size WxH)")
        .Send();
    return MainError(EFI_INVALID_PARAMETER);
  }
  const char *Stage = argv[1];
  Line().Text("grayramp-exercise=1").Send();
  Line().Text("stage=").Text(Stage).Send();

  Gop *Located = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiGraphicsOutputProtocolGuid, nullptr,
                                    reinterpret_cast<VOID **>(&Located)))) {
    Located = nullptr;
  }
  if (Located != nullptr && Located->Mode != nullptr && Located->Mode->Info != nullptr) {
    const ModeInfo &Info = *Located->Mode->Info;
    Line().Text("mode=").Size(Info.HorizontalResolution, Info.VerticalResolution).Send();
  }
  if (SameText(Stage, "facts")) {
    FactsStage(Located, argc == 3);
  } else if (Located == nullptr) {
    Line().Text("instances=").Decimal(CountInstances()).Send();
  } else if (SameText(Stage, "framebuffer")) {
    FramebufferStage(Located);
  } else if (SameText(Stage, "blt")) {
    BltStage(Located);
  } else if (SameText(Stage, "invalid")) {
    InvalidStage(Located);
  } else {
    ModesStage(Located, argc - 2, argv + 2);
  }
  Line().Text("end=").Text(Stage).Send();
  return 0;
}
