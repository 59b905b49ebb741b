#include "runner/Verdict.h"

#include "runner/Findings.h"

namespace {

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
  for (UINTN Index = 0; Index < Run.Watch.FillCount; Index++) {
    const FillRecord &Fill = Run.Watch.Fills[Index];
    if (Fill.Status != EFI_SUCCESS) {
      FailWith(Result, Say().Text("fill ").Decimal(Index).Text(" returned ").Status(Fill.Status));
    } else if (!Fill.Screen.Taken ||
               !ShowsSolid(Fill.Screen.Summary, Fill.Colour, Fill.ModeWidth, Fill.ModeHeight)) {
      Say Why;
      Why.Text("fill ").Decimal(Index).Text(" (").Colour(Fill.Colour).Text(") left the screen ");
      SayFrame(Why, Fill.Screen);
      FailWith(Result, Why);
    } else if (Fill.FrameBuffer == FrameBufferCheck::Differs) {
      Say Why;
      Why.Text("fill ").Decimal(Index).Text(": the frame buffer ");
      SayDifference(Why, Fill.Difference);
      FailWith(Result, Why);
    }
  }
  if (Run.Watch.FillCount == 0) {
    FailWith(Result, Say().Text("GrayRamp made no fill"));
  } else {
    const FillRecord &Last = Run.Watch.Fills[Run.Watch.FillCount - 1];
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

}  // namespace

Verdict Judge(const GrayRampRun &Run, const ExerciserRun &Exercise, UINTN *Findings) {
  Verdict Result = {};
  JudgeGrayRamp(Run, Result);
  *Findings = 0;
  for (UINTN Index = 0; Index < Exercise.StartCount; Index++) {
    const StageStart &Start = Exercise.Starts[Index];
    ForEachFinding(Start.Run.Output, [&](const char *Line, UINTN Length, bool Fail) {
      (*Findings)++;
      if (Fail) {
        FailWith(Result, Say().Text("GopExerciser ").Text(Start.Arguments[0]).Text(": ")
                             .Text(Line, Length));
      }
    });
  }
  if (!Result.Fail) {
    Result.Detail.Decimal(Run.Watch.FillCount).Text(" fills, ").Decimal(*Findings)
        .Text(" exerciser findings");
  }
  // A long reason is cut, so that the line still ends saying what is left.
  Result.Detail.Clip(Say::kCapacity - (sizeof(kVerdictLine) - 1) - (sizeof(kVerdictNone) - 1) - 2 -
                     (sizeof(kLeftToHost) - 1))
      .Text(kLeftToHost);
  return Result;
}
