// GopExerciser's stages, one start each, as the stick runs them.
#pragma once

#include "runner/Children.h"

// The exerciser's starts: its four stages, then the modes stage when the
// stick's \GrayRamp\modes.txt (make image MODES=) names modes to set.
inline constexpr const char *kStages[] = {"facts", "framebuffer", "blt", "invalid"};
constexpr UINTN kStageCount = sizeof(kStages) / sizeof(kStages[0]);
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
