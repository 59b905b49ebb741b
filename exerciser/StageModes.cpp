// Stage modes: each mode asked for set and used, or (kDefaultModeWord) one
// other than the current one.

#include "exerciser/Facts.h"
#include "exerciser/Findings.h"
#include "exerciser/Screen.h"
#include "exerciser/Stages.h"

namespace {

// Digits up to End (or the string's end) as a number that saturates.
const char *ParseNumber(const char *Text, char End, UINT32 *Value) {
  // At least one digit is needed, so "" and "x600" give null and leave Value untouched.
  if (*Text < '0' || *Text > '9') {
    return nullptr;
  }
  UINT32 Number = 0;
  for (; *Text >= '0' && *Text <= '9'; Text++) {
    UINT32 Digit = UINT32(*Text - '0');
    // The test comes before the multiplication, so nothing wraps. After 429496729 a digit 5 still
    // fits, giving 4294967295, but a 6 saturates, and further digits leave it there. A huge mode
    // number thus ends as "no such mode" and does not wrap round to a real one.
    Number = Number > (0xFFFFFFFF - Digit) / 10 ? 0xFFFFFFFF : Number * 10 + Digit;
  }
  *Value = Number;
  // The pointer is to End itself, so that the caller can go on behind it. Value has been set even
  // if null is returned here.
  return *Text == End ? Text : nullptr;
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
  // Info is only worth comparing once Mode->Mode confirms that it describes the mode asked for.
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
  // Too little room to judge the mode is a skip and not a failure, and ModesStage goes on to the
  // next mode.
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
  // Must come before anything is drawn: it looks for the black that SetMode itself leaves.
  if (!ScreenShows(Output, Seen.Get(), Width, Height, ColourPicture(kBlack), &Wrong)) {
    Describe(Detail.Text("not cleared to black: "), Wrong);
    return kFail;
  }

  bool Linear = Info.PixelFormat != PixelBltOnly;
  if (Linear) {
    FrameBuffer Straight;
    if (!OpenFrameBuffer(Straight, *Mode, Why)) {
      Detail.Append(Why);
      return kSkip;
    }
    for (UINTN X = 0; X < Width; X++) {
      // The last row is where a wrong row length shows most: 8 pixels too many a row puts row 599
      // off by 599 * 8 = 4792 pixels.
      Straight.Write(X, Height - 1, PatternPixel(UINT32(X), UINT32(Height - 1), kLastLineSeed));
    }
    // Reads that one row of the screen into row 0 of Seen.
    Status = Output->Blt(Output, Seen.Get(), EfiBltVideoToBltBuffer, 0, Height - 1, 0, 0, Width,
                         1, 0);
    // Matches is told that the buffer begins at (0, Height - 1), so that the pattern is worked out
    // at the row's place on the screen. It runs only after a good status, and so Wrong is
    // described below only then.
    if (Status != EFI_SUCCESS || !Matches(Seen.Get(), 0, Height - 1, Width, 1,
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
  // Covers the pattern left in the last row too, so a fill that stops one row short is seen.
  Status = Output->Blt(Output, &Colour, EfiBltVideoFill, 0, 0, 0, 0, Width, Height, 0);
  if (Status != EFI_SUCCESS || !ScreenShows(Output, Seen.Get(), Width, Height,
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

// The mode kDefaultModeWord asks for: the first, in number order, whose
// resolution differs from the current one's, else the first other number;
// false where MaxMode leaves no other. A mode QueryMode refuses is no
// other resolution: set, it fails as it should.
bool AnotherMode(Gop *Output, UINT32 *Number) {
  const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE &Current = *Output->Mode;
  bool Found = false;
  for (UINT32 Candidate = 0; Candidate < Current.MaxMode; Candidate++) {
    if (Candidate == Current.Mode) {
      continue;
    }
    ModeInfo Info;
    Line Ignored;
    if (Query(Output, Candidate, &Info, Ignored) &&
        (Info.HorizontalResolution != Current.Info->HorizontalResolution ||
         Info.VerticalResolution != Current.Info->VerticalResolution)) {
      *Number = Candidate;
      return true;
    }
    if (!Found) {
      *Number = Candidate;
      Found = true;
    }
  }
  return Found;
}

}  // namespace

void ModesStage(Gop *Output, int Count, char **Modes) {
  Line Why;
  if (Output->Mode == nullptr || Output->Mode->Info == nullptr) {
    Why.Text(Output->Mode == nullptr ? "Mode" : "Mode->Info").Text(" is NULL");
    Report("restore", kSkip, Why);
    Report("screen", kSkip, Why);
    return;
  }
  ModeSnapshot Before = TakeSnapshot(Output);
  UINT32 MaxMode = Output->Mode->MaxMode;
  bool All = SameText(Modes[0], "all");
  bool Another = SameText(Modes[0], kDefaultModeWord);
  UINT32 Other = 0;
  if (Another && !AnotherMode(Output, &Other)) {
    // Nothing to set, so nothing to restore or show: the property does not exist here.
    Why.Text("the firmware offers no mode but the current one (MaxMode ").Decimal(MaxMode).Text(")");
    Report(Line().Text("mode.").Text(kDefaultModeWord), kNotApplicable, Why);
    Report("restore", kNotApplicable, Why);
    Report("screen", kNotApplicable, Why);
    return;
  }
  UINT32 Asked = All ? MaxMode : UINT32(Count);
  for (UINT32 Index = 0; Index < Asked; Index++) {
    ModeAsked Mode = {false, Another ? Other : Index, 0, 0};
    if (!All && !Another) {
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
  FillColour(Buffer.Get(), Width * Height, kModesFill);
  Status = Draw(Output, Buffer.Get(), Width, Height);
  Restore.Text(", facts as before; BufferToVideo of ").Colour(kModesFill).Text(": ").Status(Status);
  Report("restore", Status == EFI_SUCCESS ? kPass : kFail, Restore);
  ReportScreen(Output, Buffer.Get(), Width, Height, ColourPicture(kModesFill), "the modes fill");
}

// Takes a mode number such as "3" or a size such as "800x600", and is false for anything else.
bool ParseModeAsked(const char *Text, ModeAsked *Parsed) {
  *Parsed = {};
  // For "800x600" this try stops at the x and leaves 800 in Number. ModesStage does not use that,
  // as with BySize set it looks the number up by size.
  if (ParseNumber(Text, '\0', &Parsed->Number) != nullptr) {
    return true;
  }
  const char *Times = ParseNumber(Text, 'x', &Parsed->Width);
  Parsed->BySize = true;
  // Times points at the x, so the height starts one further on; "800x" is refused, as no digit
  // follows.
  return Times != nullptr && ParseNumber(Times + 1, '\0', &Parsed->Height) != nullptr;
}
