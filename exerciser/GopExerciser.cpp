// GopExerciser: puts the firmware's Graphics Output through its paces, one
// stage per start, on the instance LocateProtocol returns ("the located
// one"), and reports one key=value line each, for the harness to read back
// (the Shell redirects it: `GopExerciser.efi blt >a fs1:\EXERCISE.TXT`):
//
//   GopExerciser.efi facts [all]        what it reports, checked against itself
//   GopExerciser.efi framebuffer        the frame buffer, reached through those facts
//   GopExerciser.efi blt                every Blt operation, on non-uniform data
//   GopExerciser.efi invalid            bad Blt and SetMode calls refused
//   GopExerciser.efi modes all|MODE...  each mode (a number, or WxH) set and used
//
//   grayramp-exercise=1
//   stage=NAME
//   mode=WxH                 the current mode as the stage starts
//   KEY=RESULT DETAIL        RESULT: pass, fail, n/a (does not apply) or skip (cannot be judged)
//   screen=RESULT DETAIL     drawing stages: the screen at the end against the stage's picture
//   end=NAME
//
// With no Graphics Output, `instances=N` and end follow the stage line.
// Anything but the invocations above prints a usage line and returns
// EFI_INVALID_PARAMETER. Colours are written #RRGGBB, in hexadecimal.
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
// (WHY)". A case that would not fit the line whole is left out, with those
// after it: "; and K more failing cases" ends the line. Then each failing
// case has a line of its own, whole whatever the line above left out:
//
//   KEY.N=fail STATUS[ in the buffer][ SHAPE]
//
// Only what the facts promise is ever written straight: the frame buffer of
// a mode whose facts hold, within its rows; the row past them is only read,
// when FrameBufferSize holds it. Every pool block is freed on every path.
// No 64-bit division (IA32 has no runtime for it) and no floating point.

#include "gop/GraphicsOutput.h"
#include "exerciser/Stages.h"
#include "startup/Library.h"
#include "gop/Line.h"
#include "uefi/Protocol/GraphicsOutput.h"

namespace {

// Whether the arguments after the program name are one of the invocations.
bool ValidArguments(int argc, char **argv) {
  if (argc < 2) {
    return false;
  }
  const char *Stage = argv[1];
  if (SameText(Stage, "facts")) {
    return argc == 2 || (argc == 3 && SameText(argv[2], "all"));
  }
  if (SameText(Stage, "framebuffer") || SameText(Stage, "blt") || SameText(Stage, "invalid")) {
    return argc == 2;
  }
  if (!SameText(Stage, "modes") || argc < 3) {
    return false;
  }
  if (SameText(argv[2], "all")) {
    return argc == 3;
  }
  for (int Index = 2; Index < argc; Index++) {
    ModeAsked Ignored;
    if (!ParseModeAsked(argv[Index], &Ignored)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// C linkage: startup/CallMain.c calls it (see application/GrayRamp.cpp).
extern "C" int main(int argc, char **argv) {
  if (!ValidArguments(argc, argv)) {
    Line()
        .Text("usage: GopExerciser.efi facts [all] | framebuffer | blt | invalid | modes all | "
              "modes MODE... (MODE a mode number or a size WxH)")
        .Send();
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
  if (SameText(Stage, "facts")) {
    FactsStage(Located, argc == 3);
  } else if (Located == nullptr) {
    Line().Text("instances=").Decimal(CountInstances()).Send();
  } else if (SameText(Stage, "framebuffer")) {
    FramebufferStage(Located);
  } else if (SameText(Stage, "blt")) {
    BltStage(Located);
  } else if (SameText(Stage, "invalid")) {
    InvalidStage(Located);
  } else {
    ModesStage(Located, argc - 2, argv + 2);
  }
  Line().Text("end=").Text(Stage).Send();
  return 0;
}
