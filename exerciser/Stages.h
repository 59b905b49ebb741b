// The stages GopExerciser runs, one per start, each on the located Graphics
// Output, and the words their arguments are made of.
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
