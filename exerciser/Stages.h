// The stages GopExerciser runs, one per start, each on the located Graphics
// Output: their entries, in gop/Contract.h's order, and the words their
// arguments are made of.
#pragma once

#include "exerciser/Pixels.h"
#include "gop/Contract.h"

// A mode asked for: a number, or a size WxH.
struct ModeAsked {
  bool BySize;
  UINT32 Number;
  UINT32 Width;
  UINT32 Height;
};

// Parses a mode asked for; false if Text is neither.
bool ParseModeAsked(const char *Text, ModeAsked *Parsed);

void FactsStage(Gop *Located, bool All);
void FramebufferStage(Gop *Output);
void BltStage(Gop *Output);
void InvalidStage(Gop *Output);
void ModesStage(Gop *Output, int Count, char **Modes);

// Each stage of the contract's table, in its order, and how it is run on
// the words after its name.
struct StageEntry {
  const char *Name;
  bool NeedsOutput;  // without a located Graphics Output, the instances are reported instead
  void (*Run)(Gop *Output, int Count, char **Words);
};

inline constexpr StageEntry kStageEntries[] = {
    {"facts", false, [](Gop *Located, int Count, char **) { FactsStage(Located, Count == 1); }},
    {"framebuffer", true, [](Gop *Output, int, char **) { FramebufferStage(Output); }},
    {"blt", true, [](Gop *Output, int, char **) { BltStage(Output); }},
    {"invalid", true, [](Gop *Output, int, char **) { InvalidStage(Output); }},
    {"modes", true, [](Gop *Output, int Count, char **Modes) { ModesStage(Output, Count, Modes); }},
};
static_assert(sizeof(kStageEntries) / sizeof(kStageEntries[0]) == kExerciserStageCount,
              "an entry for each stage of gop/Contract.h");
static_assert([] {
  for (unsigned Index = 0; Index < kExerciserStageCount; Index++) {
    if (!SameText(kStageEntries[Index].Name, kExerciserStages[Index].Name)) {
      return false;
    }
  }
  return true;
}(), "the entries in the order of gop/Contract.h");
