#include "runner/Verdict.h"

#include "gop/Digits.h"
#include "runner/Findings.h"
#include "runner/KnownFaults.h"

// The judgement runs once a boot: it is kept small, not fast.
#pragma clang attribute push(__attribute__((minsize)), apply_to = function)

namespace {

// GrayRamp's sweep (application/GrayRamp.cpp): its levels, its pause after
// each fill, and the line it prints where it finds no Graphics Output.
constexpr UINT64 kSteps = 255;
constexpr UINT32 kLastLevel = kSteps - 1;
constexpr UINT64 kPauseMicroseconds = 5000;
constexpr const char kFailureLine[] = "Loading Graphics_Output_Protocol error!\r\n";
// A sweep seen shows this many levels at least, the first darker than kDarkStart.
constexpr UINTN kMinLevelsSeen = 16;
constexpr UINT32 kDarkStart = 64;

bool Same(const char *A, const char *B) { return Is(A, LengthOf(A), B); }

CheckResult &Add(Verdict &Result, const char *Id, CheckStatus Status) {
  CheckResult &Check = Result.Checks[Result.CheckCount < kMaxChecks ? Result.CheckCount++ : kMaxChecks - 1];
  Check.Id = Id;
  Check.Status = Status;
  return Check;
}

CheckResult &Add(Verdict &Result, const char *Id, bool Passed) {
  return Add(Result, Id, Passed ? CheckStatus::Pass : CheckStatus::Fail);
}

UINT32 LevelOf(UINT32 Rgb) { return (Rgb >> 16) & 0xFF; }
bool IsGray(UINT32 Rgb) { return LevelOf(Rgb) == ((Rgb >> 8) & 0xFF) && LevelOf(Rgb) == (Rgb & 0xFF); }

bool IsGray(const FrameSummary &Frame) {
  return Frame.Kind == FrameKind::Solid ? IsGray(Frame.Rgb)
         : Frame.Kind == FrameKind::Tear ? IsGray(Frame.Rgb) && IsGray(Frame.Below)
                                         : false;
}

// One gray, or a fill caught mid-way between neighbouring levels.
bool IsFill(const FrameSummary &Frame) {
  return IsGray(Frame) && (Frame.Kind == FrameKind::Solid ||
                           (Frame.Kind == FrameKind::Tear && LevelOf(Frame.Rgb) == LevelOf(Frame.Below) + 1));
}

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
  auto Sampled = [&](const char *Id, bool Passed) -> CheckResult & {
    if (Passed && Unread < Watch.FillCount) {
      CheckResult &Check = Add(Result, Id, CheckStatus::NotJudged);
      Check.Detail.Text("not judged: the readback after fill ").Decimal(Unread).Text(" failed (")
          .Status(Watch.Fills[Unread].Screen.Status).Text(")");
      return Check;
    }
    return Add(Result, Id, Passed);
  };
  auto SayFill = [&](Say &Line, const FillRecord &Fill) {
    UINTN Index = 0;
    while (&Watch.Fills[Index] != &Fill) {
      Index++;
    }
    Line.Text("fill ").Decimal(Index).Text(" (").Colour(Fill.Colour).Text(") left ");
    SayFrame(Line, Fill.Screen);
  };
  if (Samples == 0) {
    static const char *const kIds[] = {"grayramp.solid_gray", "grayramp.levels_rise"};
    for (const char *Id : kIds) {
      Add(Result, Id, CheckStatus::NotJudged).Detail.Text("not judged: no sample shows a fill");
    }
  } else {
    CheckResult &Solid = Sampled("grayramp.solid_gray", NotFill == nullptr);
    if (NotFill != nullptr) {
      SayFill(Solid.Detail, *NotFill);
    }
    CheckResult &Rise = Sampled("grayramp.levels_rise", Fall == nullptr);
    if (Fall != nullptr) {
      SayFill(Rise.Detail.Text("level ").Decimal(FallFrom).Text(", then "), *Fall);
    } else if (Rise.Status == CheckStatus::Pass) {
      Rise.Detail.Decimal(Samples).Text(" samples in rising order");
    }
  }
  bool WhiteAfter = White == nullptr && ShowsWhite(Run.ScreenAfter.Summary);
  CheckResult &NoWhite = Sampled("grayramp.no_white", White == nullptr && !WhiteAfter);
  if (White != nullptr) {
    SayFill(NoWhite.Detail.Text("white (255): "), *White);
  } else if (WhiteAfter) {
    SayFrame(NoWhite.Detail.Text("white (255) after the run: "), Run.ScreenAfter);
  } else if (NoWhite.Status == CheckStatus::Pass) {
    NoWhite.Detail.Text("no sample and no final screen shows level 255");
  }
  CheckResult &Sweep = Sampled("grayramp.sweep_seen", Distinct >= kMinLevelsSeen && Darkest < kDarkStart);
  if (Sweep.Detail.Empty()) {
    Sweep.Detail.Decimal(Distinct).Text(" levels seen (a sweep shows 16, the first below 64), the darkest ")
        .Decimal(Darkest);
  }
  if (Sweep.Status == CheckStatus::Fail) {
    // Its two ways of failing (harness/checks.py's TOO_FEW).
    Sweep.Cases.Text(Samples == 0 ? "the screen never changed" : "too few levels");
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
  CheckResult &LastScreen = Add(Result, "grayramp.last_screen", Last);
  SayFrame(LastScreen.Detail, Run.ScreenAfter);
  if (!Last) {
    // The screen left, as its case (harness/screen.py's in_brief).
    SayFrame(LastScreen.Cases, Run.ScreenAfter);
  }
  UINTN BeforeWidth = Run.ScreenBefore.Taken ? Run.ScreenBefore.Summary.Width : Width;
  UINTN BeforeHeight = Run.ScreenBefore.Taken ? Run.ScreenBefore.Summary.Height : Height;
  Add(Result, "grayramp.mode_kept", BeforeWidth == Width && BeforeHeight == Height && Whole).Detail
      .Text("the screen ").Decimal(BeforeWidth).Text("x").Decimal(BeforeHeight).Text(" before, ")
      .Decimal(After.Width).Text("x").Decimal(After.Height).Text(" after; the mode ").Decimal(Width).Text("x")
      .Decimal(Height);
}

void JudgeGrayRamp(const GrayRampRun &Run, UINT64 Hz, Verdict &Result) {
  if (!Run.Child.Ran) {
    // As make check: an image the firmware did not start is no result of the firmware's.
    Add(Result, "grayramp.exit_status", CheckStatus::NotJudged).Detail.Text("not judged: GrayRamp did not run: ")
        .Append(Run.Child.Error);
    return;
  }
  Add(Result, "grayramp.exit_status", Run.Child.Status == EFI_SUCCESS).Detail.Status(Run.Child.Status)
      .Text(" (").Hex(Run.Child.Status).Text(")");
  CheckResult &Found = Add(Result, "grayramp.gop_found", Run.HasGraphicsOutput);
  Found.Detail.Text(Run.HasGraphicsOutput ? "a Graphics Output located" : "no Graphics Output located");
  if (Run.HasGraphicsOutput && Run.Before.Known) {
    SayMode(Found.Detail.Text(", mode "), Run.Before);
  }
  const ByteBuffer &Console = Run.Child.Output;
  bool Silent = Console.Length == 0;
  bool FailureLine = Is(Console.Bytes, Console.Length, kFailureLine);
  CheckResult &Text = Add(Result, "grayramp.console_text", Run.HasGraphicsOutput ? Silent : FailureLine);
  if (Silent) {
    Text.Detail.Text("nothing printed");
  } else {
    Text.Detail.Text("printed \"").Text(Console.Bytes, Console.Length < 80 ? Console.Length : 80).Text("\"");
  }
  // The run's time without the observing, against the sweep's pauses.
  UINT64 Ticks = Run.Child.Ticks > Run.Watch.ObserverTicks ? Run.Child.Ticks - Run.Watch.ObserverTicks : 0;
  UINT64 Pauses = kSteps * kPauseMicroseconds * Hz;  // in ticks, times a million
  UINT64 Rest;
  UINT64 Milliseconds = Divide(Ticks * 1000, Hz | (Hz == 0), &Rest);
  if (Run.HasGraphicsOutput && Run.ScreenAfter.Taken) {
    JudgeSamples(Run, Result);
    JudgeScreen(Run, Result);
  }
  const char *TimeId = Run.HasGraphicsOutput ? "grayramp.pauses_taken" : "grayramp.failure_at_once";
  bool InTime = Run.HasGraphicsOutput ? Ticks * 1000000 >= Pauses : Ticks * 1000000 * 4 < Pauses * 3;
  // A clock that did not run times nothing.
  CheckResult &Time = Hz == 0 ? Add(Result, TimeId, CheckStatus::NotJudged) : Add(Result, TimeId, InTime);
  Time.Detail.Text(Hz == 0 ? "not judged: the clock did not run (0 Hz); " : "").Text("ran ").Decimal(Milliseconds)
      .Text(" ms; the pauses take 1275 ms");
  Time.Units = "ms";
  Time.Figure = Milliseconds;
  if (!Run.HasGraphicsOutput) {
    return;
  }
  // A figure, not a check: the host holds the budget (--fill-ms).
  UINT64 Over = Ticks * 1000000 > Pauses ? Ticks * 1000000 - Pauses : 0;
  CheckResult &Cost = Add(Result, "grayramp.cost_per_fill", CheckStatus::NotApplicable);
  Cost.Units = "us";
  Cost.Figure = Divide(Divide(Over, Hz | (Hz == 0), &Rest), kSteps, &Rest);
  Cost.Detail.Text("a figure: ").Decimal(Cost.Figure).Text(" us per fill over the pauses");
  if (!Run.ScreenAfter.Taken) {
    Add(Result, "grayramp.last_screen", CheckStatus::NotJudged).Detail
        .Text("not judged: the screen after GrayRamp could not be read back (").Status(Run.ScreenAfter.Status)
        .Text(")");
  }
}

// Each exerciser check: its stage and the keys it reads (a key ending in
// "." takes every key with that prefix), as harness/conformance.py's.
struct ExerciserCheck {
  const char *Id;
  const char *Stage;
  const char *Keys[3];
};
constexpr ExerciserCheck kExerciserChecks[] = {
    {"gop.mode_facts", "facts", {"facts", "facts."}},
    {"gop.frame_buffer", "framebuffer", {"framebuffer.read", "framebuffer.write"}},
    {"gop.blt_video_fill", "blt", {"blt.fill"}},
    {"gop.blt_buffer_to_video", "blt", {"blt.to_video"}},
    {"gop.blt_video_to_buffer", "blt", {"blt.to_buffer"}},
    {"gop.blt_video_to_video", "blt", {"blt.video_to_video"}},
    {"gop.bad_parameters", "invalid", {"invalid.operation", "invalid.rectangle", "invalid.set_mode"}},
    {"gop.every_mode", "modes", {"mode.", "restore"}},
};

// One line of a stage's output, "key=value", its line end left out.
struct StageLine {
  const char *Text;
  UINTN Length;
  UINTN KeyLength;  // up to its '='
  char Result;      // its finding's: 'p'ass, 'f'ail, 'n'/a, 's'kip, or 0 for none
};

// The next line of Output from *At; false past its end.
bool NextLine(const ByteBuffer &Output, UINTN *At, StageLine *Line) {
  if (*At >= Output.Length) {
    return false;
  }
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
  if (ResultOf(Line->Text, Line->Length, &Word, &Size) &&
      (Is(Word, Size, "pass") || Is(Word, Size, "fail") || Is(Word, Size, "n/a") || Is(Word, Size, "skip"))) {
    Line->Result = Word[0];
  }
  return true;
}

// Whether the line's key is Key (or starts with it, for a key ending in
// "."), the line's key running on past Key by Past characters or more.
bool KeyIs(const StageLine &Line, const char *Key, UINTN Past = 0) {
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
  return Line.KeyLength < Line.Length && Is(Line.Text, Line.KeyLength, Key) &&
         Is(Line.Text + Line.KeyLength + 1, Line.Length - Line.KeyLength - 1, Value);
}

// What follows the result word: the finding's detail.
void SayDetail(Say &Detail, const StageLine &Line) {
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
void SayShortened(Say &Out, const char *Text, UINTN Size) {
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
void SayCase(Say &Cases, const StageLine &Line, UINTN KeySize) {
  Cases.Text(Cases.Empty() ? "case " : "\ncase ").Text(Line.Text + KeySize + 1, Line.KeyLength - KeySize - 1);
  Say Detail;
  SayDetail(Detail, Line);
  const char *Text = Detail.Data();
  UINTN Size = Detail.Length(), At = 0;
  while (At < Size && Text[At] != ' ') {
    At++;
  }
  if (!Is(Text, At, "EFI_SUCCESS")) {
    Cases.Text(" ").Text(Text, At);
  }
  SayShortened(Cases, Text + At, Size - At);
}

// A non-Blt finding's failed line "KEY=fail DETAIL" as "KEY: DETAIL", why
// something was not seen and the count of modes left out: the case as the
// host's lists name it.
void SayKeyCase(Say &Cases, const StageLine &Line) {
  Cases.Text(Cases.Empty() ? "" : "\n").Text(Line.Text, Line.KeyLength).Text(": ");
  Say Detail;
  SayDetail(Detail, Line);
  SayShortened(Cases, Detail.Data(), Detail.Length());
}

bool AllDigits(const char *Text, UINTN Length) {
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Text[Index] < '0' || Text[Index] > '9') {
      return false;
    }
  }
  return Length > 0;
}

// How many mode lines the modes stage owes: one a mode asked, every mode
// for "all" as the probe counted them, 0 where it did not and any number
// but none will do (harness/conformance.py's _counts).
UINTN ModesOwed(const StageStart &Start, const BoardRun &Board) {
  return Start.Count == 2 && Same(Start.Arguments[1], "all") ? Board.MaxMode : Start.Count - 1;
}

void JudgeStage(const ExerciserCheck &Check, const StageStart &Start, const BoardRun &Board, Verdict &Result) {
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
  CheckResult &Judged = Add(Result, Check.Id, Status);
  Say &Detail = Judged.Detail;
  if (!Began || !Ended || Missing != nullptr || Found == 0) {
    Detail.Text("not judged: the ").Text(Check.Stage).Text(" stage ")
        .Text(!Began ? "printed nothing" : !Ended ? "stopped before its end line" : "has no line of ")
        .Text(Began && Ended ? (Missing != nullptr ? Missing : Check.Keys[0]) : "");
    return;
  }
  if (Status == CheckStatus::NotJudged && Skipped == 0) {
    Detail.Text("not judged: ").Decimal(Owed).Text(" modes asked, ").Decimal(Modes).Text(" reported");
    return;
  }
  Detail.Text(Status == CheckStatus::NotJudged ? "not judged: " : Status == CheckStatus::NotApplicable ? "n/a: " : "");
  // The findings the status rests on: those failed, else those skipped, else all.
  char Word = Failed > 0 ? 'f' : Skipped > 0 ? 's' : 0;
  for (const char *Key : Check.Keys) {
    bool KeyFailed = false;
    bool Blt = Key != nullptr && Key[0] == 'b';
    UINTN Cases = 0;
    for (UINTN At = 0; Key != nullptr && NextLine(Output, &At, &Line);) {
      UINTN KeySize = LengthOf(Key);
      if (Status == CheckStatus::Fail && Blt && Line.Result == 'f' && KeyIs(Line, Key, 2) &&
          Line.Text[KeySize] == '.' && AllDigits(Line.Text + KeySize + 1, Line.KeyLength - KeySize - 1)) {
        SayCase(Judged.Cases, Line, KeySize);
        Cases++;
      }
      if (Line.Result == 0 || !KeyIs(Line, Key) || (Word != 0 && Line.Result != Word)) {
        continue;
      }
      Detail.Text(Detail.Empty() || Detail.Data()[Detail.Length() - 1] == ' ' ? "" : "; ")
          .Text(Line.Text, Line.KeyLength).Text(": ");
      SayDetail(Detail, Line);
      if (Status == CheckStatus::Fail && !Blt) {
        SayKeyCase(Judged.Cases, Line);
      }
      KeyFailed = Status == CheckStatus::Fail;
    }
    if (KeyFailed && Blt && Cases == 0) {
      Judged.Cases.Text(Judged.Cases.Empty() ? "" : "\n").Text(Key);
    }
  }
}

void JudgeExerciser(const GrayRampRun &Run, const ExerciserRun &Exercise, const BoardRun &Board, Verdict &Result) {
  for (const ExerciserCheck &Check : kExerciserChecks) {
    for (UINTN Index = 0; Index < Exercise.StartCount; Index++) {
      const StageStart &Start = Exercise.Starts[Index];
      if (!Same(Start.Arguments[0], Check.Stage)) {
        continue;
      }
      JudgeStage(Check, Start, Board, Result);
      if (!Same(Check.Stage, "framebuffer")) {
        break;
      }
      // The frame buffer after each of GrayRamp's fills, too.
      CheckResult &FrameBuffer = Result.Checks[Result.CheckCount - 1];
      UINTN Compared = 0;
      for (UINTN Fill = 0; Fill < Run.Watch.FillCount && FrameBuffer.Status != CheckStatus::Fail; Fill++) {
        const FillRecord &Record = Run.Watch.Fills[Fill];
        Compared += Record.FrameBuffer == FrameBufferCheck::Same;
        if (Record.FrameBuffer == FrameBufferCheck::Differs) {
          FrameBuffer.Status = CheckStatus::Fail;
          FrameBuffer.Detail = Say();
          FrameBuffer.Detail.Text("after GrayRamp's fill ").Decimal(Fill + 1).Text(" the frame buffer ");
          SayDifference(FrameBuffer.Detail, Record.Difference);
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

const char *CheckStatusWord(CheckStatus Status) {
  static const char *const kWords[] = {"pass", "fail", "n/a", "not judged", "known"};
  return kWords[int(Status)];
}

void Judge(const GrayRampRun &Run, const ExerciserRun &Exercise, UINT64 Hz, const KnownList &List,
           const BoardRun &Board, Verdict &Result, UINTN *Findings) {
  JudgeGrayRamp(Run, Hz, Result);
  JudgeExerciser(Run, Exercise, Board, Result);
  if (Run.Child.Ran) {
    if (Exercise.StartCount > 0) {
      Add(Result, "gop.device_view", CheckStatus::NotJudged).Detail
          .Text("not judged on the stick: it needs the emulator's view of the screen (make check)");
    }
    Add(Result, "gop.debug_log", CheckStatus::NotJudged).Detail
        .Text("not judged on the stick: the debug output goes to the board's debug port (make check)");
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
  Result.Detail.Clip(Say::kCapacity - (sizeof(kVerdictLine) - 1) - kLongestWord - 2 - (sizeof(kLeftToHost) - 1))
      .Text(kLeftToHost);
}

#pragma clang attribute pop
