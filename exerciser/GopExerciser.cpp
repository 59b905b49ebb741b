// GopExerciser: puts the firmware's Graphics Output through its paces, one
// stage per start, on the instance LocateProtocol returns ("the located
// one"), and reports one key=value line each, for the harness to read back
// (the Shell redirects it: `GopExerciser.efi blt >a fs1:\EXERCISE.TXT`):
//
//   GopExerciser.efi facts [all]        what it reports, checked against itself
//   GopExerciser.efi framebuffer        the frame buffer, reached through those facts
//   GopExerciser.efi blt                every Blt operation, on non-uniform data
//   GopExerciser.efi invalid            bad Blt and SetMode calls refused
//   GopExerciser.efi modes all|another|MODE...
//                                       each mode (every one, one other than the current
//                                       one, or each a number or WxH) set and used
//
// Its stages, their keys and the lines' format are in gop/Contract.h, the
// one description its readers share. Anything but the invocations above
// prints a usage line and returns EFI_INVALID_PARAMETER.
//
// Only what the facts promise is ever written straight: the frame buffer of
// a mode whose facts hold, within its rows; the row past them is only read,
// when FrameBufferSize holds it. Every pool block is freed on every path.
// No 64-bit division (IA32 has no runtime for it) and no floating point.

#include "exerciser/Stages.h"
#include "gop/Contract.h"
#include "gop/GraphicsOutput.h"
#include "gop/Line.h"
#include "startup/Library.h"
#include "uefi/Protocol/GraphicsOutput.h"

namespace {

// Whether the words after a stage's name are those it takes.
bool ValidWords(StageWords Words, int Count, char **Word) {
  switch (Words) {
    case kNoWords:
      return Count == 0;
    case kOptionalAll:
      return Count == 0 || (Count == 1 && SameText(Word[0], "all"));
    case kModeWords:
      break;
  }
  if (Count < 1) {
    return false;
  }
  if (SameText(Word[0], "all") || SameText(Word[0], kDefaultModeWord)) {
    return Count == 1;
  }
  for (int Index = 0; Index < Count; Index++) {
    ModeAsked Ignored;
    if (!ParseModeAsked(Word[Index], &Ignored)) {
      return false;
    }
  }
  return true;
}

// The stage the arguments after the program name ask for, or -1.
int StageAsked(int argc, char **argv) {
  if (argc < 2) {
    return -1;
  }
  for (unsigned Index = 0; Index < kExerciserStageCount; Index++) {
    if (SameText(argv[1], kExerciserStages[Index].Name)) {
      return ValidWords(kExerciserStages[Index].Words, argc - 2, argv + 2) ? int(Index) : -1;
    }
  }
  return -1;
}

void SendUsage() {
  Line Usage;
  Usage.Text("usage: GopExerciser.efi ");
  bool ModeWords = false;
  for (unsigned Index = 0; Index < kExerciserStageCount; Index++) {
    const ExerciserStage &Stage = kExerciserStages[Index];
    Usage.Text(Index == 0 ? "" : " | ").Text(Stage.Name);
    if (Stage.Words == kOptionalAll) {
      Usage.Text(" [all]");
    } else if (Stage.Words == kModeWords) {
      Usage.Text(" all | ").Text(Stage.Name).Text(" ").Text(kDefaultModeWord).Text(" | ");
      Usage.Text(Stage.Name).Text(" MODE...");
      ModeWords = true;
    }
  }
  if (ModeWords) {
    Usage.Text(" (MODE a mode number or a size WxH)");
  }
  Usage.Send();
}

}  // namespace

// C linkage: startup/CallMain.c calls it (see application/GrayRamp.cpp).
extern "C" int main(int argc, char **argv) {
  int Asked = StageAsked(argc, argv);
  if (Asked < 0) {
    SendUsage();
    return MainError(EFI_INVALID_PARAMETER);
  }
  const char *Stage = argv[1];
  Line().Text("grayramp-exercise=1").Send();
  Line().Text("stage=").Text(Stage).Send();

  Gop *Located = nullptr;
  LocateGraphicsOutput(&Located);
  if (Located != nullptr && Located->Mode != nullptr && Located->Mode->Info != nullptr) {
    const ModeInfo &Info = *Located->Mode->Info;
    Line().Text("mode=").Size(Info.HorizontalResolution, Info.VerticalResolution).Send();
  }
  const StageEntry &Entry = kStageEntries[Asked];
  if (Entry.NeedsOutput && Located == nullptr) {
    Line().Text("instances=").Decimal(CountInstances()).Send();
  } else {
    Entry.Run(Located, argc - 2, argv + 2);
  }
  Line().Text("end=").Text(Stage).Send();
  return 0;
}
