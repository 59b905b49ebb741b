/*
 * Checks what a Graphics Output reports about itself against a set of numbered rules, and tells
 * whether its mode is still the one a snapshot recorded. ReportFacts turns CheckFacts' answer into
 * a finding, and CheckFacts runs BreaksRule, which tries the rules in ascending order and stops at
 * the first one broken. The queries behind rules 3 and 4 go through Query, which copies
 * QueryMode's answer out for the caller. Reasons travel as text in a Line passed by reference,
 * each level adding its own words in front of those from the level below.
 */
#include "exerciser/Facts.h"

#include "exerciser/Findings.h"

namespace {

// Writes a fragment with a leading space, to follow the caller's own words, such as " in
// PixelFormat: 1 against 0". Masks are asked for in hex, where their bit positions can be read
// off.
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
  // The order of this table decides which difference is named when several fields differ. The
  // masks are compared whatever PixelFormat says.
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

// A run of ones that reaches down to bit 0 shares no bit with itself plus one: 0xFF & 0x100 is 0,
// while 0x5 & 0x6 leaves 0x4. Zero would pass that test too, so it is refused separately.
bool OneRun(UINT32 Mask) {
  UINT32 Run = Mask >> ChannelOf(Mask).Shift;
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
  // Only the three colour masks must be a single run. ReservedMask, last in the table, may be zero
  // or scattered, and takes part only in the overlap test below.
  for (UINTN Index = 0; Index < 3; Index++) {
    if (!OneRun(kMasks[Index].Mask)) {
      Why.Text(kMasks[Index].Name).Text(" ").Hex(kMasks[Index].Mask);
      Why.Text(kMasks[Index].Mask == 0 ? " is zero" : " is not one run of bits");
      return false;
    }
  }
  // B starts after A, so each of the six pairs is compared once and no mask is compared with
  // itself.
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
  // Written before any rule is known to be broken, so Why holds this word even when the answer is
  // false. CheckFacts passes a Line of its own for that reason.
  Why.Text("rule ");
  // Rule 1 is tested whether or not Rules asks for it, because everything below reads through Mode
  // and Mode->Info. The tests run in this order so that neither pointer is followed before it is
  // known not to be null.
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
  // Modes are numbered from 0 to MaxMode - 1, so a MaxMode of 0 breaks this rule whatever the
  // current mode is.
  if ((Rules & Rule(2)) != 0 && Mode->Mode >= Mode->MaxMode) {
    Why.Text("2: Mode->Mode ").Decimal(Mode->Mode).Text(" is not below MaxMode ");
    Why.Decimal(Mode->MaxMode);
    return true;
  }
  if ((Rules & Rule(3)) != 0) {
    // Only success and a large enough SizeOfInfo count here; the contents of Queried are dropped.
    // Rule 4 compares the contents, and for the current mode alone.
    for (UINT32 Number = 0; Number < Mode->MaxMode; Number++) {
      ModeInfo Queried;
      // A separate Line, so that the rule's number can go in front of the reason.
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
  // A PixelBltOnly mode offers no linear frame buffer, so its scan line, base and size are not
  // judged.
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
    // More than the mode needs is accepted here; ReportFacts mentions the surplus in its passing
    // line.
    if (Mode->FrameBufferSize < NeededSize(Info)) {
      Why.Text("6: FrameBufferSize ").Hex(Mode->FrameBufferSize).Text(" is less than the ");
      Why.Hex(NeededSize(Info)).Text(" the mode needs");
      return true;
    }
  }
  // PixelInformation defines the pixel layout only for PixelBitMask; the other formats imply
  // theirs.
  if ((Rules & Rule(7)) != 0 && Info.PixelFormat == PixelBitMask) {
    Line Reason;
    if (!CheckMasks(Info.PixelInformation, Reason)) {
      Why.Text("7: ").Append(Reason);
      return true;
    }
  }
  if ((Rules & Rule(8)) != 0) {
    UINTN SizeOfInfo = 0;
    PoolBlock<ModeInfo> Queried;
    // MaxMode is the first number past the valid ones. The refusal must be exactly
    // EFI_INVALID_PARAMETER: success breaks the rule, and so does any other error.
    EFI_STATUS Status =
        Queried.Received(Output->QueryMode(Output, Mode->MaxMode, &SizeOfInfo, Queried.Receive()));
    if (Status != EFI_INVALID_PARAMETER) {
      Why.Text("8: QueryMode(MaxMode ").Decimal(Mode->MaxMode).Text(") returned ").Status(Status);
      Why.Text(", not EFI_INVALID_PARAMETER");
      return true;
    }
  }
  return false;
}

}  // namespace

// *Info is written only when the answer is true; after a false one the caller's structure is as it
// was.
bool Query(Gop *Output, UINT32 Number, ModeInfo *Info, Line &Why) {
  UINTN SizeOfInfo = 0;
  PoolBlock<ModeInfo> Queried;
  EFI_STATUS Status =
      Queried.Received(Output->QueryMode(Output, Number, &SizeOfInfo, Queried.Receive()));
  // A success status that comes with no block counts as a failure too, and the message then says
  // "no Info with" before the status.
  if (EFI_ERROR(Status) || Queried.Get() == nullptr) {
    Why.Text("QueryMode(").Decimal(Number).Text(") returned ");
    Why.Text(EFI_ERROR(Status) ? "" : "no Info with ").Status(Status);
    return false;
  }
  // A larger SizeOfInfo is fine, since only the part ModeInfo describes is copied. With a smaller
  // one the copy would read past what the firmware says it filled in.
  bool Good = SizeOfInfo >= sizeof(ModeInfo);
  if (Good) {
    *Info = *Queried.Get();
  } else {
    Why.Text("QueryMode(").Decimal(Number).Text(") gave SizeOfInfo ").Decimal(SizeOfInfo);
  }
  return Good;
}

bool AsQueried(Gop *Output, UINT32 Number, const ModeInfo &Info, Line &Why) {
  ModeInfo Queried;
  if (!Query(Output, Number, &Queried, Why)) {
    return false;
  }
  // Collects the " in FIELD" fragment, which has to follow the sentence written below. The queried
  // value comes first in it and Info's second.
  Line Field;
  if (!SameInfo(Queried, Info, Field)) {
    Why.Text("QueryMode(").Decimal(Number).Text(") differs from Mode->Info").Append(Field);
    return false;
  }
  return true;
}

UINT64 NeededSize(const ModeInfo &Info) {
  // Widening the first factor makes the whole product 64-bit. In 32 bits, 32768 by 32768 pixels of
  // 4 bytes would wrap to 0 and any frame buffer would seem large enough.
  return UINT64(Info.PixelsPerScanLine) * Info.VerticalResolution * LayoutOf(Info).BytesPerPixel;
}

bool CheckFacts(Gop *Output, UINT32 Rules, Line &Why) {
  // Why is appended to only on failure, so a caller's Line stays untouched when the rules hold.
  Line Broken;
  if (BreaksRule(Output, Rules, Broken)) {
    Why.Append(Broken);
    return false;
  }
  return true;
}

void ReportFacts(const Line &Key, Gop *Output) {
  Line Detail;
  if (!CheckFacts(Output, kEveryRule, Detail)) {
    Report(Key, kFail, Detail);
    return;
  }
  // Both pointers can be followed here because rule 1 has just held.
  const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE &Mode = *Output->Mode;
  const ModeInfo &Info = *Mode.Info;
  Line Facts;
  Facts.Decimal(Mode.MaxMode).Text(" modes queried; mode ").Decimal(Mode.Mode).Text(" ");
  Facts.Size(Info.HorizontalResolution, Info.VerticalResolution).Text(" ").Format(Info.PixelFormat);
  Facts.Text(", PixelsPerScanLine ").Decimal(Info.PixelsPerScanLine);
  Facts.Text(", frame buffer ").Hex(Mode.FrameBufferBase).Text(" size ").Hex(Mode.FrameBufferSize);
  // A frame buffer larger than needed is a remark in a passing finding, not a failure. Rule 6 has
  // already ruled out a smaller one for these formats.
  if (Info.PixelFormat != PixelBltOnly && Mode.FrameBufferSize > NeededSize(Info)) {
    Facts.Text("; FrameBufferSize ").Hex(Mode.FrameBufferSize).Text(" is larger than the ");
    Facts.Hex(NeededSize(Info)).Text(" the mode needs");
  }
  Report(Key, kPass, Facts);
}

// Stops at the first change, testing the pointers before what they lead to. MaxMode and SizeOfInfo
// are not compared, and the frame buffer only when WithFrameBuffer asks for it.
bool Unchanged(const Gop *Output, const ModeSnapshot &Before, bool WithFrameBuffer, Line &Why) {
  const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode = Output->Mode;
  if (Mode == nullptr || Mode->Info == nullptr) {
    Why.Text(Mode == nullptr ? "Mode" : "Mode->Info").Text(" became NULL");
    return false;
  }
  if (Mode->Mode != Before.Mode) {
    Why.Text("Mode->Mode became ").Decimal(Mode->Mode).Text(", was ").Decimal(Before.Mode);
    return false;
  }
  // In this fragment the present value stands first and the one from Before second.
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
