// What GopExerciser promises its readers (StickRunner, and the harness,
// which reads this file itself: harness/contract.py): its stages, the
// keys of their findings and the result words. Plain C++ with no UEFI
// types, so that every image and the host tests can compile it; the
// harness reads the tables below by their layout, so keep one stage to a
// line and every word a string literal.
//
// One stage per start, named by the first argument; each prints:
//
//   grayramp-exercise=1
//   stage=NAME
//   mode=WxH                 the current mode as the stage starts
//   KEY=RESULT DETAIL        RESULT: pass, fail, n/a (does not apply) or skip (cannot be judged)
//   screen=RESULT DETAIL     drawing stages: the screen at the end against the stage's picture
//   end=NAME
//
// With no Graphics Output, `instances=N` and end follow the stage line
// (the facts stage says what it can without one). Other lines are
// key=value facts, not findings. Colours are written #RRGGBB, in
// hexadecimal.
//
// A blt key that fails lists its failing cases, in case order, separated
// by "; ": "case N: CALL: STATUS", then the first thing wrong (", first
// difference at (X,Y): expected #RRGGBB, seen #RRGGBB", or "in the buffer,
// ..." for a read into one) and, where the screen differed, its shape:
//
//   [inside: ROWS, COLUMNS; outside: ROWS, COLUMNS; past the mode: PAST]
//
// the bounding boxes of the differing pixels inside and outside the case's
// rectangle on the screen, in rows and columns from its top-left corner
// ("row 0", "rows -1 to 48", "column 3", "columns 0 to 63", or "none"),
// and, for a rectangle that ends at the mode's last row, whether the call
// changed the first row past it: "written", "unchanged" or "not seen
// (WHY)". Where a read into a buffer left the buffer wrong, the buffer's
// shape comes first, from the rectangle's top-left corner in the buffer
// (no "past the mode"), and the screen's, if it differed too, follows
// " on the screen". A case that would not fit the line whole is left out,
// with those after it: "; and K more failing cases" ends the line. Then
// each failing case has a line of its own, whole whatever the line above
// left out:
//
//   KEY.N=fail STATUS[ in the buffer SHAPE[ on the screen SHAPE]][ SHAPE]
#pragma once

// A finding's RESULT, in the order of kResultWords.
enum FindingResult { kPass, kFail, kNotApplicable, kSkip };
inline constexpr const char *kResultWords[] = {"pass", "fail", "n/a", "skip"};

// A drawing stage's last finding: its screen against its picture.
inline constexpr const char *kScreenKey = "screen";

// The words a stage takes after its name.
enum StageWords {
  kNoWords,       // NAME
  kOptionalAll,   // NAME [all]
  kModeWords,     // NAME all | NAME another | NAME MODE...: at least one
};

// The words of a stage of mode words when none are asked for: one mode
// other than the current one set, and the current one back. The mode is
// the first, in number order, whose resolution differs from the current
// one, else the first other number; its finding is mode.N. Where the
// firmware offers no other mode, the one finding is mode.another=n/a, and
// restore and screen are n/a too: nothing was set.
inline constexpr const char *kDefaultModeWord = "another";

constexpr unsigned kMaxStageKeys = 5;

struct ExerciserStage {
  const char *Name;
  StageWords Words;
  bool Draws;  // it leaves a picture, and reports kScreenKey last
  // Its findings' keys, in the order printed; one ending in "." stands
  // for a numbered family (mode.0, mode.1, ...).
  const char *Keys[kMaxStageKeys];
};

// In the order a boot starts them; those of mode words last.
inline constexpr ExerciserStage kExerciserStages[] = {
    {"facts", kOptionalAll, false, {"facts", "facts."}},
    {"framebuffer", kNoWords, true, {"framebuffer.read", "framebuffer.write"}},
    {"blt", kNoWords, true, {"blt.fill", "blt.to_video", "blt.to_buffer", "blt.video_to_video"}},
    {"invalid", kNoWords, true, {"invalid.operation", "invalid.rectangle", "invalid.set_mode"}},
    {"modes", kModeWords, true, {"mode.", "restore"}},
};
constexpr unsigned kExerciserStageCount = sizeof(kExerciserStages) / sizeof(kExerciserStages[0]);

// The stages before the first of mode words, which a boot starts with
// kDefaultModeWord unless modes are asked for.
constexpr unsigned PlainStageCount() {
  unsigned Count = 0;
  while (Count < kExerciserStageCount && kExerciserStages[Count].Words != kModeWords) {
    Count++;
  }
  return Count;
}
static_assert([] {
  for (unsigned Index = PlainStageCount(); Index < kExerciserStageCount; Index++) {
    if (kExerciserStages[Index].Words != kModeWords) {
      return false;
    }
  }
  return true;
}(), "the stages of mode words come last");
constexpr unsigned kPlainStageCount = PlainStageCount();

constexpr bool SameText(const char *A, const char *B) {
  while (*A != '\0' && *A == *B) {
    A++;
    B++;
  }
  return *A == *B;
}

// The stage of that name, or null.
constexpr const ExerciserStage *FindStage(const char *Name) {
  for (const ExerciserStage &Stage : kExerciserStages) {
    if (SameText(Stage.Name, Name)) {
      return &Stage;
    }
  }
  return nullptr;
}
