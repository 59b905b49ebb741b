// GopExerciser's stages, one start each, as the stick runs them.
#pragma once

#include "gop/Contract.h"
#include "runner/Children.h"

// The exerciser's starts: the stages that take no mode words
// (gop/Contract.h), then the stage of mode words, with the modes the
// stick's \GrayRamp\modes.txt names (make image MODES=), else with
// kDefaultModeWord.
constexpr UINTN kStageCount = kPlainStageCount;
static_assert(kExerciserStageCount == kPlainStageCount + 1, "one stage of mode words, started last");
struct StageStart {
  const char *Arguments[kMaxArguments - 1];  // the stage's name, then its words
  UINTN Count;
  ChildRun Run;
};

constexpr UINTN kMaxModesText = 512;

struct ExerciserRun {
  bool Exercised;
  StageStart Starts[kStageCount + 1];
  UINTN StartCount;
  char ModesText[kMaxModesText + 1];  // the modes stage's words point into it
};

// Runs the stages when there is a Graphics Output to exercise, saying how
// each went.
void RunExerciser(bool HasGraphicsOutput, ExerciserRun &Exercise);
