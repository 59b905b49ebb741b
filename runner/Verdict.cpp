#include "runner/Verdict.h"

#include "application/Sweep.h"
#include "gop/Digits.h"
#include "runner/Findings.h"
#include "runner/KnownFaults.h"

// The judgement runs once a boot: it is kept small, not fast.
#pragma clang attribute push(__attribute__((minsize)), apply_to = function)

namespace {

constexpr UINT32 kLastLevel = kNumberOfSteps - 1;
// The sweep's pauses, in microseconds and in whole milliseconds.
constexpr UINT64 kPausesMicroseconds = UINT64(kNumberOfSteps) * kPauseMicroseconds;
constexpr UINT64 kPausesMilliseconds = kPausesMicroseconds / 1000;

bool Same(const char *A, const char *B) { return Is(A, LengthOf(A), B); }

// Whether the console's bytes are GrayRamp's failure line as Print writes
// it: its line feed as CR LF.
bool IsFailureLine(const ByteBuffer &Console) {
  UINTN At = 0;
  for (const CHAR16 *Char = kFailureMessage; *Char != 0; Char++) {
    if (*Char == u'\n' && (At >= Console.Length || Console.Bytes[At++] != '\r')) {
      return false;
    }
    if (At >= Console.Length || Console.Bytes[At++] != char(*Char)) {
      return false;
    }
  }
  return At == Console.Length;
}

// The words of the cases of a check that fails in a few ways.
const char *const *CaseWordsOf(unsigned Number) {
  for (const CaseWords &Words : kCaseWords) {
    if (Words.Check == Number) {
      return Words.Words;
    }
  }
  return nullptr;
}

// A check's result: a slot of its own, the first time it is judged.
CheckResult &Add(Verdict &Result, unsigned Number, CheckStatus Status) {
  const char *Id = kCheckIds[Number];
  UINTN Index = 0;
  while (Index < Result.CheckCount && Result.Checks[Index].Id != Id) {
    Index++;
  }
  Result.CheckCount += Index == Result.CheckCount ? 1 : 0;
  CheckResult &Check = Result.Checks[Index];
  Check.Id = Id;
  Check.Status = Status;
  return Check;
}

CheckResult &Add(Verdict &Result, unsigned Number, bool Passed) {
  return Add(Result, Number, Passed ? CheckStatus::Pass : CheckStatus::Fail);
}

// Reads the red byte alone: this is the gray level only where IsGray holds, and for another colour
// it is just its red part.
UINT32 LevelOf(UINT32 Rgb) { return (Rgb >> 16) & 0xFF; }
bool IsGray(UINT32 Rgb) { return LevelOf(Rgb) == ((Rgb >> 8) & 0xFF) && LevelOf(Rgb) == (Rgb & 0xFF); }

// A torn frame is gray when both its colours are; a frame of another kind than Solid or Tear is
// not gray, whatever its Rgb.
bool IsGray(const FrameSummary &Frame) {
  return Frame.Kind == FrameKind::Solid ? IsGray(Frame.Rgb)
         : Frame.Kind == FrameKind::Tear ? IsGray(Frame.Rgb) && IsGray(Frame.Below)
                                         : false;
}

// One gray, or a fill caught mid-way between neighbouring levels.
bool IsFill(const FrameSummary &Frame) {
  // In a tear the new level must be exactly one over the old: 11 with 10 below passes, while 10
  // with 11 below, or 12 with 10 below, does not.
  return IsGray(Frame) && (Frame.Kind == FrameKind::Solid ||
                           (Frame.Kind == FrameKind::Tear && LevelOf(Frame.Rgb) == LevelOf(Frame.Below) + 1));
}

// The first test ignores the frame's Kind, so Rgb equal to kRgbMask counts even in a frame that is
// not plain gray. The second also catches a tear with white only in its lower part.
bool ShowsWhite(const FrameSummary &Frame) {
  return Frame.Rgb == kRgbMask ||
         (IsGray(Frame) && (LevelOf(Frame.Rgb) == 0xFF ||
                            (Frame.Kind == FrameKind::Tear && LevelOf(Frame.Below) == 0xFF)));
}

void JudgeSamples(const GrayRampRun &Run, Verdict &Result) {
  const FillWatch &Watch = Run.Watch;
  const UINTN FirstCheck = Result.CheckCount;
  // The samples: each fill's readback, from the first that differs from
  // the screen before GrayRamp started.
  UINTN First = 0;
  while (First < Watch.FillCount &&
         (!Watch.Fills[First].Screen.Taken ||
          (Run.ScreenBefore.Taken && Watch.Fills[First].Screen.Crc == Run.ScreenBefore.Crc))) {
    First++;
  }
  UINTN Samples = 0, Unread = Watch.FillCount;
  const FillRecord *NotFill = nullptr, *Fall = nullptr, *White = nullptr;
  UINT32 Previous = 0, FallFrom = 0;
  UINT32 Seen[8] = {};
  UINTN Distinct = 0;
  UINT32 Darkest = 0xFF;
  for (UINTN Index = 0; Index < Watch.FillCount; Index++) {
    const FillRecord &Fill = Watch.Fills[Index];
    if (!Fill.Screen.Taken) {
      Unread = Unread < Index ? Unread : Index;
      continue;
    }
    if (Index < First) {
      continue;
    }
    const FrameSummary &Frame = Fill.Screen.Summary;
    UINT32 Level = LevelOf(Frame.Rgb);
    NotFill = NotFill != nullptr || IsFill(Frame) ? NotFill : &Fill;
    if (Fall == nullptr && Samples > 0 && Level < Previous) {
      Fall = &Fill;
      FallFrom = Previous;
    }
    White = White != nullptr || !ShowsWhite(Frame) ? White : &Fill;
    if ((Seen[Level >> 5] & (1u << (Level & 31))) == 0) {
      Seen[Level >> 5] |= 1u << (Level & 31);
      Distinct++;
    }
    Darkest = Level < Darkest ? Level : Darkest;
    Previous = Level;
    Samples++;
  }
  // A fill whose readback failed is a sample missing: what the samples
  // would pass is not judged.
  auto Sampled = [&](unsigned Number, bool Passed) -> CheckResult & {
    if (Passed && Unread < Watch.FillCount) {
      CheckResult &Check = Add(Result, Number, CheckStatus::NotJudged);
      Check.Detail.Text("not judged: the readback after fill ").Decimal(Unread).Text(" failed (")
          .Status(Watch.Fills[Unread].Screen.Status).Text(")");
      return Check;
    }
    return Add(Result, Number, Passed);
  };
  auto DescribeFill = [&](Phrase &Line, const FillRecord &Fill) {
    UINTN Index = 0;
    while (&Watch.Fills[Index] != &Fill) {
      Index++;
    }
    Line.Text("fill ").Decimal(Index).Text(" (").Colour(Fill.Colour).Text(") left ");
    DescribeFrame(Line, Fill.Screen);
  };
  if (Samples == 0) {
    static constexpr unsigned kNeedAFill[] = {CheckNumber("grayramp.solid_gray"), CheckNumber("grayramp.levels_rise")};
    for (unsigned Number : kNeedAFill) {
      Add(Result, Number, CheckStatus::NotJudged).Detail.Text("not judged: no sample shows a fill");
    }
  } else {
    CheckResult &Solid = Sampled(CheckNumber("grayramp.solid_gray"), NotFill == nullptr);
    if (NotFill != nullptr) {
      DescribeFill(Solid.Detail, *NotFill);
    }
    CheckResult &Rise = Sampled(CheckNumber("grayramp.levels_rise"), Fall == nullptr);
    if (Fall != nullptr) {
      DescribeFill(Rise.Detail.Text("level ").Decimal(FallFrom).Text(", then "), *Fall);
    } else if (Rise.Status == CheckStatus::Pass) {
      Rise.Detail.Decimal(Samples).Text(" samples in rising order");
    }
  }
  bool WhiteAfter = White == nullptr && ShowsWhite(Run.ScreenAfter.Summary);
  CheckResult &NoWhite = Sampled(CheckNumber("grayramp.no_white"), White == nullptr && !WhiteAfter);
  if (White != nullptr) {
    DescribeFill(NoWhite.Detail.Text("white (255): "), *White);
  } else if (WhiteAfter) {
    DescribeFrame(NoWhite.Detail.Text("white (255) after the run: "), Run.ScreenAfter);
  } else if (NoWhite.Status == CheckStatus::Pass) {
    NoWhite.Detail.Text("no sample and no final screen shows level 255");
  }
  CheckResult &Sweep = Sampled(CheckNumber("grayramp.sweep_seen"), Distinct >= kMinLevelsSeen && Darkest < kDarkStart);
  if (Sweep.Detail.Empty()) {
    Sweep.Detail.Decimal(Distinct).Text(" levels seen (a sweep shows ").Decimal(kMinLevelsSeen)
        .Text(", the first below ").Decimal(kDarkStart).Text("), the darkest ").Decimal(Darkest);
  }
  if (Sweep.Status == CheckStatus::Fail) {
    // Its two ways of failing, in the table's words.
    Sweep.Cases.Text(CaseWordsOf(CheckNumber("grayramp.sweep_seen"))[Samples == 0 ? 0 : 1]);
  }
  // What the samples passed: how many there were.
  for (UINTN Index = FirstCheck; Index < Result.CheckCount; Index++) {
    if (Result.Checks[Index].Detail.Empty()) {
      Result.Checks[Index].Detail.Decimal(Samples).Text(" samples after the first fill: all one gray");
    }
  }
}

void JudgeScreen(const GrayRampRun &Run, Verdict &Result) {
  // The mode: the Graphics Output's before GrayRamp, else the screen's.
  UINTN Width = Run.Before.Known ? Run.Before.Info.HorizontalResolution : Run.ScreenBefore.Summary.Width;
  UINTN Height = Run.Before.Known ? Run.Before.Info.VerticalResolution : Run.ScreenBefore.Summary.Height;
  const FrameSummary &After = Run.ScreenAfter.Summary;
  bool Whole = After.Width == Width && After.Height == Height;
  bool Last = After.Kind == FrameKind::Solid && After.Rgb == (kLastLevel * 0x010101u) && Whole;
  CheckResult &LastScreen = Add(Result, CheckNumber("grayramp.last_screen"), Last);
  DescribeFrame(LastScreen.Detail, Run.ScreenAfter);
  LastScreen.Detail.Text(IsGray(After) ? "" : ", not gray");
  if (!Whole) {
    LastScreen.Detail.Text("; the mode is ").Decimal(Width).Text("x").Decimal(Height);
  }
  if (!Last) {
    // The screen left, as its case (harness/screen.py's in_brief).
    DescribeFrame(LastScreen.Cases, Run.ScreenAfter);
  }
  UINTN BeforeWidth = Run.ScreenBefore.Taken ? Run.ScreenBefore.Summary.Width : Width;
  UINTN BeforeHeight = Run.ScreenBefore.Taken ? Run.ScreenBefore.Summary.Height : Height;
  Add(Result, CheckNumber("grayramp.mode_kept"), BeforeWidth == Width && BeforeHeight == Height && Whole).Detail
      .Text("the screen ").Decimal(BeforeWidth).Text("x").Decimal(BeforeHeight).Text(" before, ")
      .Decimal(After.Width).Text("x").Decimal(After.Height).Text(" after; the mode ").Decimal(Width).Text("x")
      .Decimal(Height).Text(Run.Before.Known ? "" : " (the screen's before: no report of the firmware's mode)");
}

void JudgeGrayRamp(const GrayRampRun &Run, UINT64 Hz, Verdict &Result) {
  if (!Run.Child.Ran) {
    // As make check: an image the firmware did not start is no result of the firmware's.
    Add(Result, CheckNumber("grayramp.exit_status"), CheckStatus::NotJudged).Detail.Text("not judged: GrayRamp did not run: ")
        .Append(Run.Child.Error);
    return;
  }
  // A status of no name is said as the host says it: an unknown error, or warning.
  CheckResult &Exit = Add(Result, CheckNumber("grayramp.exit_status"), Run.Child.Status == EFI_SUCCESS);
  if (EfiStatusName(Run.Child.Status) != nullptr) {
    Exit.Detail.Status(Run.Child.Status);
  } else {
    Exit.Detail.Text(EFI_ERROR(Run.Child.Status) ? "an unknown error" : "an unknown warning");
  }
  Exit.Detail.Text(" (").Hex(Run.Child.Status).Text(")");
  CheckResult &Found = Add(Result, CheckNumber("grayramp.gop_found"), Run.HasGraphicsOutput);
  Found.Detail.Text(Run.HasGraphicsOutput ? "a Graphics Output located" : "no Graphics Output located");
  if (Run.HasGraphicsOutput && Run.Before.Known) {
    DescribeMode(Found.Detail.Text(", mode "), Run.Before);
  }
  const ByteBuffer &Console = Run.Child.Output;
  bool Silent = Console.Length == 0;
  bool FailureLine = IsFailureLine(Console);
  CheckResult &Text = Add(Result, CheckNumber("grayramp.console_text"), Run.HasGraphicsOutput ? Silent : FailureLine);
  if (Silent) {
    Text.Detail.Text("nothing printed");
  } else if (FailureLine && !Run.HasGraphicsOutput) {
    DescribeRepr(Text.Detail.Text("exactly the failure line, "), Console.Bytes, Console.Length - 2);
  } else {
    DescribeRepr(Text.Detail.Text("printed "), Console.Bytes, Console.Length < kConsoleShown ? Console.Length : kConsoleShown);
  }
  // The run's time without the observing, against the sweep's pauses.
  UINT64 Ticks = Run.Child.Ticks > Run.Watch.ObserverTicks ? Run.Child.Ticks - Run.Watch.ObserverTicks : 0;
  UINT64 Pauses = kPausesMicroseconds * Hz;  // in ticks, times a million
  UINT64 Rest;
  UINT64 Milliseconds = Divide(Ticks * 1000, Hz | (Hz == 0), &Rest);
  if (Run.HasGraphicsOutput && Run.ScreenAfter.Taken) {
    JudgeSamples(Run, Result);
    JudgeScreen(Run, Result);
  }
  unsigned TimeCheck = Run.HasGraphicsOutput ? CheckNumber("grayramp.pauses_taken") : CheckNumber("grayramp.failure_at_once");
  bool InTime = Run.HasGraphicsOutput
                    ? Ticks * 1000000 >= Pauses
                    : Ticks * 1000000 * kFailureAtOnceDenominator < Pauses * kFailureAtOnceNumerator;
  // A clock that did not run times nothing.
  CheckResult &Time = Hz == 0 ? Add(Result, TimeCheck, CheckStatus::NotJudged) : Add(Result, TimeCheck, InTime);
  if (Hz == 0) {
    Time.Detail.Text("not judged: the clock did not run (0 Hz)");
  } else {
    Time.Detail.Text("ran ").Decimal(Milliseconds).Text(" ms; the ").Decimal(kNumberOfSteps)
        .Text(" pauses alone take ").Decimal(kPausesMilliseconds).Text(" ms");
  }
  Time.Units = "ms";
  Time.Figure = Milliseconds;
  if (!Run.HasGraphicsOutput) {
    return;
  }
  // A figure, not judged: the host holds the budget (--fill-ms).
  UINT64 Over = Ticks * 1000000 > Pauses ? Ticks * 1000000 - Pauses : 0;
  CheckResult &Cost = Add(Result, CheckNumber("grayramp.cost_per_fill"), CheckStatus::NotJudged);
  Cost.Units = "us";
  Cost.Figure = Divide(Divide(Over, Hz | (Hz == 0), &Rest), kNumberOfSteps, &Rest);
  Cost.Detail.Text("not judged without a budget (./grayramp report --fill-ms): ").Decimal(Cost.Figure)
      .Text(" us per fill over the pauses");
  if (!Run.ScreenAfter.Taken) {
    Add(Result, CheckNumber("grayramp.last_screen"), CheckStatus::NotJudged).Detail
        .Text("not judged: the screen after GrayRamp could not be read back (").Status(Run.ScreenAfter.Status)
        .Text(")");
  }
}

// One line of a stage's output, "key=value", its line end left out.
struct StageLine {
  // Points into the stage's output and is not terminated, so it must be used with Length and only
  // while that buffer stands.
  const char *Text;
  UINTN Length;
  // Equal to Length when the line has no '='.
  UINTN KeyLength;  // up to its '='
  char Result;      // its finding's: 'p'ass, 'f'ail, 'n'/a, 's'kip, or 0 for none
};

// The next line of Output from *At; false past its end.
bool NextLine(const ByteBuffer &Output, UINTN *At, StageLine *Line) {
  if (*At >= Output.Length) {
    return false;
  }
  // A last line without a line feed is still returned. For "a=pass\r\nb" the first call gives a
  // Length of 6 and moves *At to 8, the start of "b".
  UINTN End = *At;
  while (End < Output.Length && Output.Bytes[End] != '\n') {
    End++;
  }
  Line->Text = Output.Bytes + *At;
  Line->Length = End - *At;
  while (Line->Length > 0 && Line->Text[Line->Length - 1] == '\r') {
    Line->Length--;
  }
  *At = End + 1;
  Line->KeyLength = 0;
  while (Line->KeyLength < Line->Length && Line->Text[Line->KeyLength] != '=') {
    Line->KeyLength++;
  }
  const char *Word;
  UINTN Size;
  Line->Result = 0;
  // Any other word leaves Result at 0, so the line is not a finding. The four accepted words
  // differ in their first letter, which is enough to keep.
  if (ResultOf(Line->Text, Line->Length, &Word, &Size) &&
      (Is(Word, Size, "pass") || Is(Word, Size, "fail") || Is(Word, Size, "n/a") || Is(Word, Size, "skip"))) {
    Line->Result = Word[0];
  }
  return true;
}

// Whether the line's key is Key (or starts with it, for a key ending in
// "."), the line's key running on past Key by Past characters or more.
bool KeyIs(const StageLine &Line, const char *Key, UINTN Past = 0) {
  // Key must not be empty, since its last character is read. With Past at 0 a key without a final
  // "." has to match in full; with Past at 2, "blt.fill" (8 characters) needs a line key of 10 or
  // more, such as "blt.fill.3".
  UINTN Size = LengthOf(Key);
  bool Prefix = Key[Size - 1] == '.';
  if (Line.KeyLength < Size + Past || (!Prefix && Past == 0 && Line.KeyLength != Size)) {
    return false;
  }
  for (UINTN Index = 0; Index < Size; Index++) {
    if (Line.Text[Index] != Key[Index]) {
      return false;
    }
  }
  return true;
}

// "key=value": whether the line is exactly that.
bool IsLine(const StageLine &Line, const char *Key, const char *Value) {
  // The first test makes sure there is an '=', without which the value's start would lie past the
  // line's end.
  return Line.KeyLength < Line.Length && Is(Line.Text, Line.KeyLength, Key) &&
         Is(Line.Text + Line.KeyLength + 1, Line.Length - Line.KeyLength - 1, Value);
}

// What follows the result word: the finding's detail.
void DescribeDetail(Phrase &Detail, const StageLine &Line) {
  UINTN From = Line.KeyLength + 1;
  while (From < Line.Length && Line.Text[From] != ' ') {
    From++;
  }
  From += From < Line.Length ? 1 : 0;
  Detail.Text(Line.Text + From, Line.Length - From);
}

// Whether Text[At...] starts with Word.
bool StartsWith(const char *Text, UINTN Size, UINTN At, const char *Word) {
  UINTN Length = LengthOf(Word);
  return Size - At >= Length && Is(Text + At, Length, Word);
}

// Text with every "not seen (WHY)" said as "not seen", and every "MaxMode
// N" as "MaxMode": why a row past the mode could not be seen is no part of
// a fault's shape, nor is how many modes there are of how a mode past them
// is refused (harness/conformance.py's finding_cases).
void DescribeShortened(Phrase &Out, const char *Text, UINTN Size) {
  for (UINTN At = 0; At < Size; At++) {
    UINTN Close = At;
    if (StartsWith(Text, Size, At, "not seen (")) {
      while (Close < Size && Text[Close] != ')') {
        Close++;
      }
      if (Close < Size) {
        Out.Text("not seen");
        At = Close;
        continue;
      }
    } else if (StartsWith(Text, Size, At, "MaxMode ") && At + 8 < Size && Text[At + 8] >= '0' &&
               Text[At + 8] <= '9') {
      for (Close = At + 8; Close < Size && Text[Close] >= '0' && Text[Close] <= '9'; Close++) {
      }
      Out.Text("MaxMode");
      At = Close - 1;
      continue;
    }
    Out.Text(Text + At, 1);
  }
}

// A failed Blt case's line "KEY.N=fail STATUS[ REST]" as "case N[ STATUS][ REST]",
// the status said where it is not EFI_SUCCESS, why a row past the mode was
// not seen left out: the case as the host's lists of known faults name it.
void DescribeCase(Phrase &Cases, const StageLine &Line, UINTN KeySize) {
  Cases.Text(Cases.Empty() ? "case " : "\ncase ").Text(Line.Text + KeySize + 1, Line.KeyLength - KeySize - 1);
  Phrase Detail;
  DescribeDetail(Detail, Line);
  const char *Text = Detail.Data();
  UINTN Size = Detail.Length(), At = 0;
  while (At < Size && Text[At] != ' ') {
    At++;
  }
  if (!Is(Text, At, "EFI_SUCCESS")) {
    Cases.Text(" ").Text(Text, At);
  }
  DescribeShortened(Cases, Text + At, Size - At);
}

// A non-Blt finding's failed line "KEY=fail DETAIL" as "KEY: DETAIL", why
// something was not seen and the count of modes left out: the case as the
// host's lists name it.
void DescribeKeyCase(Phrase &Cases, const StageLine &Line) {
  Cases.Text(Cases.Empty() ? "" : "\n").Text(Line.Text, Line.KeyLength).Text(": ");
  Phrase Detail;
  DescribeDetail(Detail, Line);
  DescribeShortened(Cases, Detail.Data(), Detail.Length());
}

bool AllDigits(const char *Text, UINTN Length) {
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Text[Index] < '0' || Text[Index] > '9') {
      return false;
    }
  }
  // Empty text is no number, so "blt.fill." would not be taken for a case.
  return Length > 0;
}

// How many mode lines the modes stage owes: one a mode asked, every mode
// for "all" as the probe counted them, 0 where it did not and any number
// but none will do (harness/conformance.py's _counts).
UINTN ModesOwed(const StageStart &Start, const BoardRun &Board) {
  return Start.Count == 2 && Same(Start.Arguments[1], "all") ? Board.MaxMode : Start.Count - 1;
}

// A pass of several findings: each key's finding, and a counted key's as
// how many passed, each by its number and, where its detail starts with
// one, its size ("2 modes passed (0 640x480, 1 800x600)").
void DescribePassed(Phrase &Detail, const ExerciserCheck &Check, const ByteBuffer &Output) {
  StageLine Line;
  for (UINTN Index = 0; Index < kMaxCheckKeys && Check.Keys[Index] != nullptr; Index++) {
    const char *Key = Check.Keys[Index];
    const char *Counted = Check.Counted[Index];
    Phrase Each;
    UINTN Count = 0;
    for (UINTN At = 0; NextLine(Output, &At, &Line);) {
      if (Line.Result == 0 || !KeyIs(Line, Key)) {
        continue;
      }
      Count++;
      if (Counted == nullptr) {
        Each.Text(Line.Text, Line.KeyLength).Text(": ");
        DescribeDetail(Each, Line);
        continue;
      }
      UINTN KeySize = LengthOf(Key);
      Each.Text(Each.Empty() ? "" : ", ").Text(Line.Text + KeySize, Line.KeyLength - KeySize);
      Phrase Said;
      DescribeDetail(Said, Line);
      UINTN Word = 0, Cross = 0;
      while (Word < Said.Length() && Said.Data()[Word] != ' ') {
        Cross = Said.Data()[Word] == 'x' ? Word : Cross;
        Word++;
      }
      if (Cross > 0 && Cross + 1 < Word && AllDigits(Said.Data(), Cross) &&
          AllDigits(Said.Data() + Cross + 1, Word - Cross - 1)) {
        Each.Text(" ").Text(Said.Data(), Word);
      }
    }
    if (Counted == nullptr && Count == 0) {
      continue;
    }
    Detail.Text(Detail.Empty() ? "" : "; ");
    if (Counted != nullptr) {
      // The word, "modes", for one as "mode".
      Detail.Decimal(Count).Text(" ").Text(Counted, LengthOf(Counted) - (Count == 1 ? 1 : 0)).Text(" passed (")
          .Append(Each).Text(")");
    } else {
      Detail.Append(Each);
    }
  }
}

CheckResult &JudgeStage(const ExerciserCheck &Check, const StageStart &Start, const BoardRun &Board,
                        Verdict &Result) {
  const ByteBuffer &Output = Start.Run.Output;
  StageLine Line;
  bool Began = false, Ended = false;
  UINTN Found = 0, Failed = 0, Skipped = 0, NotApplicable = 0, Modes = 0;
  const char *Missing = nullptr;
  for (const char *Key : Check.Keys) {
    UINTN Before = Found;
    for (UINTN At = 0; Key != nullptr && NextLine(Output, &At, &Line);) {
      Began = Began || IsLine(Line, "stage", Check.Stage);
      Ended = Ended || IsLine(Line, "end", Check.Stage);
      if (Line.Result != 0 && KeyIs(Line, Key)) {
        Found++;
        Failed += Line.Result == 'f' ? 1 : 0;
        Skipped += Line.Result == 's' ? 1 : 0;
        NotApplicable += Line.Result == 'n' ? 1 : 0;
      }
    }
    if (Key != nullptr && Found == Before && Key[LengthOf(Key) - 1] != '.' && Missing == nullptr) {
      Missing = Key;
    }
    Modes = Key != nullptr && Same(Key, "mode.") ? Found - Before : Modes;
  }
  UINTN Owed = ModesOwed(Start, Board);
  bool ModesShort = Same(Check.Stage, "modes") && (Owed != 0 ? Modes != Owed : Modes == 0);
  // In harness/conformance.py's order: evidence missing, a failure, a
  // finding skipped, fewer modes than asked, nothing that applies.
  CheckStatus Status = !Began || !Ended || Missing != nullptr || Found == 0 ? CheckStatus::NotJudged
                       : Failed > 0                                          ? CheckStatus::Fail
                       : Skipped > 0                                         ? CheckStatus::NotJudged
                       : ModesShort                                          ? CheckStatus::NotJudged
                       : NotApplicable == Found                              ? CheckStatus::NotApplicable
                                                                             : CheckStatus::Pass;
  CheckResult &Judged = Add(Result, Check.Check, Status);
  Phrase &Detail = Judged.Detail;
  if (!Began || !Ended) {
    Detail.Text("not judged: the exerciser's ").Text(Check.Stage).Text(" stage ")
        .Text(!Began ? "printed nothing" : "stopped before its end line").Text(" (its status: ");
    if (Start.Run.Ran) {
      Detail.Hex(Start.Run.Status).Text(")");
    } else {
      Detail.Text("none recorded)");
    }
    return Judged;
  }
  if (Missing != nullptr || Found == 0) {
    Detail.Text("not judged: the ").Text(Check.Stage).Text(" stage has no ")
        .Text(Missing != nullptr ? Missing : Check.Keys[0]).Text(" line");
    return Judged;
  }
  if (Status == CheckStatus::NotJudged && Skipped == 0) {
    Detail.Text("not judged: ");
    if (Owed != 0) {
      Detail.Decimal(Owed);
    } else {
      Detail.Text("some");
    }
    Detail.Text(" ").Text(Check.Counted[0]).Text(" asked, the ").Text(Check.Stage).Text(" stage reported ")
        .Decimal(Modes);
    return Judged;
  }
  Detail.Text(Status == CheckStatus::NotJudged      ? "not judged: "
              : Status == CheckStatus::NotApplicable ? "not applicable: "
                                                     : "");
  // Each finding after its key where the check has more than one.
  bool Named = Found > 1;
  if (Status == CheckStatus::Pass && Named) {
    DescribePassed(Detail, Check, Output);
    return Judged;
  }
  // The findings the status rests on: those failed, else those skipped, else all.
  char Word = Failed > 0 ? 'f' : Skipped > 0 ? 's' : 0;
  for (const char *Key : Check.Keys) {
    bool KeyFailed = false;
    bool Blt = Check.BltCases;
    UINTN Cases = 0;
    for (UINTN At = 0; Key != nullptr && NextLine(Output, &At, &Line);) {
      UINTN KeySize = LengthOf(Key);
      if (Status == CheckStatus::Fail && Blt && Line.Result == 'f' && KeyIs(Line, Key, 2) &&
          Line.Text[KeySize] == '.' && AllDigits(Line.Text + KeySize + 1, Line.KeyLength - KeySize - 1)) {
        DescribeCase(Judged.Cases, Line, KeySize);
        Cases++;
      }
      if (Line.Result == 0 || !KeyIs(Line, Key) || (Word != 0 && Line.Result != Word)) {
        continue;
      }
      Detail.Text(Detail.Empty() || Detail.Data()[Detail.Length() - 1] == ' ' ? "" : "; ");
      if (Named) {
        Detail.Text(Line.Text, Line.KeyLength).Text(": ");
      }
      DescribeDetail(Detail, Line);
      if (Status == CheckStatus::Fail && !Blt) {
        DescribeKeyCase(Judged.Cases, Line);
      }
      KeyFailed = Status == CheckStatus::Fail;
    }
    if (KeyFailed && Blt && Cases == 0) {
      Judged.Cases.Text(Judged.Cases.Empty() ? "" : "\n").Text(Key);
    }
  }
  if (Status == CheckStatus::NotJudged && Skipped > 0 && Check.WhenSkipped != nullptr) {
    Detail.Text(": ").Text(Check.WhenSkipped);
  }
  return Judged;
}

void JudgeExerciser(const GrayRampRun &Run, const ExerciserRun &Exercise, const BoardRun &Board, Verdict &Result) {
  for (const ExerciserCheck &Check : kExerciserChecks) {
    for (UINTN Index = 0; Index < Exercise.StartCount; Index++) {
      const StageStart &Start = Exercise.Starts[Index];
      if (!Same(Start.Arguments[0], Check.Stage)) {
        continue;
      }
      CheckResult &FrameBuffer = JudgeStage(Check, Start, Board, Result);
      if (Check.Check != CheckNumber("gop.frame_buffer")) {
        break;
      }
      // The frame buffer after each of GrayRamp's fills, too.
      UINTN Compared = 0;
      for (UINTN Fill = 0; Fill < Run.Watch.FillCount && FrameBuffer.Status != CheckStatus::Fail; Fill++) {
        const FillRecord &Record = Run.Watch.Fills[Fill];
        Compared += Record.FrameBuffer == FrameBufferCheck::Same;
        if (Record.FrameBuffer == FrameBufferCheck::Differs) {
          FrameBuffer.Status = CheckStatus::Fail;
          FrameBuffer.Detail = Phrase();
          FrameBuffer.Detail.Text("after GrayRamp's fill ").Decimal(Fill + 1).Text(" the frame buffer ");
          DescribeDifference(FrameBuffer.Detail, Record.Difference);
        }
      }
      if (FrameBuffer.Status == CheckStatus::Pass && Compared > 0) {
        FrameBuffer.Detail.Text("; the frame buffer equals the Blt readback after ").Decimal(Compared)
            .Text(" of GrayRamp's fills");
      }
      break;
    }
  }
}

}  // namespace

const char *CheckStatusWord(CheckStatus Status) { return kCheckStatusWords[int(Status)]; }

void Judge(const GrayRampRun &Run, const ExerciserRun &Exercise, UINT64 Hz, const KnownList &List,
           const BoardRun &Board, Verdict &Result, UINTN *Findings) {
  JudgeGrayRamp(Run, Hz, Result);
  JudgeExerciser(Run, Exercise, Board, Result);
  if (Run.Child.Ran) {
    // What only the emulator sees, in the table's words; the device's view
    // only where a stage drew.
    for (const LeftToEmulator &Left : kLeftToEmulatorChecks) {
      if (Left.Check != CheckNumber("gop.device_view") || Exercise.StartCount > 0) {
        Add(Result, Left.Check, CheckStatus::NotJudged).Detail.Text(kLeftToEmulator).Text(Left.Why);
      }
    }
  }
  *Findings = 0;
  for (UINTN Index = 0; Index < Exercise.StartCount; Index++) {
    StageLine Line;
    for (UINTN At = 0; NextLine(Exercise.Starts[Index].Run.Output, &At, &Line);) {
      *Findings += Line.Result != 0 ? 1 : 0;
    }
  }
  ApplyKnown(Result, List, Board);
  // Every check failed, each with why, as far as the line holds.
  for (UINTN Index = 0; Index < Result.CheckCount; Index++) {
    const CheckResult &Check = Result.Checks[Index];
    if (Check.Status == CheckStatus::Fail) {
      Result.Detail.Text(Result.Fail ? "; " : "").Text(Check.Id).Text(": ").Append(Check.Detail);
      Result.Fail = true;
    }
    Result.Known = Result.Known || Check.Status == CheckStatus::Known;
  }
  if (!Result.Fail) {
    Result.Detail.Decimal(Run.Watch.FillCount).Text(" fills, ").Decimal(*Findings)
        .Text(" exerciser findings");
    for (UINTN Index = 0, Known = 0; Index < Result.CheckCount; Index++) {
      if (Result.Checks[Index].Status == CheckStatus::Known) {
        Result.Detail.Text(Known++ == 0 ? "; known faults: " : ", ").Text(Result.Checks[Index].Id);
      }
    }
  }
  // A long reason is cut, so that the line still ends saying what is left.
  constexpr UINTN kLongestWord = sizeof(kVerdictKnown) > sizeof(kVerdictNone) ? sizeof(kVerdictKnown) - 1
                                                                              : sizeof(kVerdictNone) - 1;
  Result.Detail.Clip(Phrase::kCapacity - (sizeof(kVerdictLine) - 1) - kLongestWord - 2 - (sizeof(kLeftToHost) - 1))
      .Text(kLeftToHost);
}

#pragma clang attribute pop
