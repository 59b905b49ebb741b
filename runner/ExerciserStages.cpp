#include "runner/ExerciserStages.h"

#include "runner/Findings.h"
#include "runner/StickPaths.h"
#include "runner/Volume.h"

namespace {

bool IsSeparator(char Character) {
  return Character == ' ' || Character == ',' || Character == '\t' || Character == '\r' ||
         Character == '\n' || Character == '\0';
}

// The modes stage's words from \GrayRamp\modes.txt, or where the stick has
// none, the default word. Too many, or too long, and the stage is not
// started: it says why.
void PlanModesStage(StageStart &Start, ExerciserRun &Exercise) {
  CHAR16 Path[kMaxPath];
  Path[0] = u'\0';
  AppendPath(Path, "\\GrayRamp\\modes.txt");
  PoolBlock<UINT8> Data;
  UINTN Size = 0;
  const char *What = "";
  EFI_STATUS Status = ReadWholeFile(Path, &Data, &Size, &What);
  Start.Arguments[0] = kExerciserStages[kStageCount].Name;
  Start.Count = 1;
  Exercise.StartCount++;
  if (Status == EFI_NOT_FOUND) {
    Start.Arguments[Start.Count++] = kDefaultModeWord;
    return;
  }
  if (EFI_ERROR(Status)) {
    Start.Run.Error.Text16(Path).Text(" could not be read: ").Text(What).Text(" (").Status(Status)
        .Text(")");
    return;
  }
  UINTN Length = Size < kMaxModesText ? Size : kMaxModesText;
  for (UINTN Index = 0; Index < Length; Index++) {
    Exercise.ModesText[Index] = char(Data[Index]);
  }
  Data.Reset();
  if (Size > kMaxModesText) {
    Start.Run.Error.Text16(Path).Text(" is longer than ").Decimal(kMaxModesText).Text(" bytes");
    return;
  }
  for (UINTN At = 0; At < Length;) {
    while (At < Length && IsSeparator(Exercise.ModesText[At])) {
      Exercise.ModesText[At++] = '\0';
    }
    UINTN Word = At;
    while (At < Length && !IsSeparator(Exercise.ModesText[At])) {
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
    Start.Arguments[Start.Count++] = Exercise.ModesText + Word;
  }
  if (Start.Count == 1) {
    Start.Run.Error.Text16(Path).Text(" names no mode");
  }
}

}  // namespace

void RunExerciser(bool HasGraphicsOutput, ExerciserRun &Exercise) {
  if (!HasGraphicsOutput) {
    Say().Text("GopExerciser.efi: skipped, as no Graphics Output was located").Send();
    return;
  }
  Exercise.Exercised = true;
  for (UINTN Index = 0; Index < kStageCount; Index++) {
    Exercise.Starts[Index].Arguments[0] = kExerciserStages[Index].Name;
    Exercise.Starts[Index].Count = 1;
  }
  Exercise.StartCount = kStageCount;
  PlanModesStage(Exercise.Starts[kStageCount], Exercise);
  for (UINTN Index = 0; Index < Exercise.StartCount; Index++) {
    StageStart &Start = Exercise.Starts[Index];
    ChildRun &Stage = Start.Run;
    if (Stage.Error.Length() == 0) {
      // One more than Count, for the file name that RunChild puts first: a plain stage has Count 1
      // and Argc 2.
      RunChild("GopExerciser.efi", Start.Arguments, Start.Count + 1, Stage);
    }
    Say Line;
    Line.Text("GopExerciser.efi ").Text(Start.Arguments[0]).Text(": ");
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
