// Stage invalid: bad Blt and SetMode calls refused.

#include "exerciser/Facts.h"
#include "exerciser/Findings.h"
#include "exerciser/Screen.h"
#include "exerciser/Stages.h"

namespace {

// Makes Blt and SetMode calls with bad arguments, and passes a key if each call is refused and
// changes nothing. InvalidStage paints a plain background and takes a snapshot of the mode; after
// each bad call LeftAlone compares both and repaints if either changed. A key stops at its first
// bad outcome, so its line tells of that call alone, and the next key is still tried.
constexpr UINTN kSmallSide = 20;  // the bad rectangles' buffers are 20x20 at most

}  // namespace

void InvalidStage(Gop *Output) {
  static const char *const kKeys[] = {"invalid.operation", "invalid.rectangle",
                                      "invalid.set_mode"};
  Line Why;
  UINTN Width = 0;
  UINTN Height = 0;
  // At least 20x20, so that Width - 10, Height - 5 and the like below cannot wrap under zero.
  bool Usable = ScreenSize(Output, &Width, &Height, Why, kSmallSide, kSmallSide);
  Pixels Background(Usable ? Width * Height : 0);
  Pixels Seen(Usable ? Width * Height : 0);
  // Room for 400 pixels, which is what the 20x20 VideoToBltBuffer would write at Delta 0 if it
  // were carried out and not refused.
  Pixels Small(kSmallSide * kSmallSide);
  Usable = Usable && Background.Allocated(Why) && Seen.Allocated(Why) && Small.Allocated(Why);
  if (Usable) {
    FillColour(Background.Get(), Width * Height, kInvalidBackground);
    EFI_STATUS Status = Draw(Output, Background.Get(), Width, Height);
    // Without the background on the screen, LeftAlone would blame the first bad call for a
    // difference that was there before it.
    if (Status != EFI_SUCCESS) {
      Why.Text("the BufferToVideo of the background returned ").Status(Status);
      Usable = false;
    }
  }
  if (!Usable) {
    for (const char *Key : kKeys) {
      Report(Key, kSkip, Why);
    }
    Report("screen", kSkip, Why);
    return;
  }
  ModeSnapshot Before = TakeSnapshot(Output);
  Picture Expected = ColourPicture(kInvalidBackground);

  // Whether a call was refused (as Refused says) and left everything as it
  // was; what it changed goes in Detail, and the background is drawn again
  // so that the calls after it are judged on their own.
  auto LeftAlone = [&](bool Refused, Line &Detail) {
    Line Changed;
    Mismatch Wrong;
    if (!Unchanged(Output, Before, false, Changed)) {
      Detail.Text(", ").Append(Changed);
    } else if (!ScreenShows(Output, Seen.Get(), Width, Height, Expected, &Wrong)) {
      Describe(Detail.Text(", "), Wrong);
    } else {
      // Reached only if the mode and the screen are both as before, so the status alone decides
      // and no repaint is needed.
      return Refused;
    }
    Draw(Output, Background.Get(), Width, Height);
    return false;
  };

  // The first value past the four operations, the one after it, and the largest that a signed
  // 32-bit enum can hold.
  static const UINT32 kOperations[] = {EfiGraphicsOutputBltOperationMax, 5, 0x7FFFFFFF};
  Line Operation;
  bool Good = true;
  for (UINT32 Value : kOperations) {
    Small.Get()[0] = kSentinel;
    EFI_STATUS Status = Output->Blt(Output, Small.Get(), EFI_GRAPHICS_OUTPUT_BLT_OPERATION(Value),
                                    0, 0, 0, 0, 1, 1, 0);
    Operation.Text("BltOperation ").Decimal(Value).Text(" at (0,0) 1x1: ").Status(Status);
    // Only EFI_INVALID_PARAMETER will do here, while the rectangles below may be refused with any
    // error status.
    if (!LeftAlone(Status == EFI_INVALID_PARAMETER, Operation)) {
      Good = false;
      break;
    }
    // Emptied after a good call, so that a failure's line does not carry the calls before it.
    Operation = Line();
  }
  if (Good) {
    Report(kKeys[0], kPass, Line().Text("BltOperation 4, 5 and 0x7fffffff refused with "
                                        "EFI_INVALID_PARAMETER, nothing changed"));
  } else {
    Report(kKeys[0], kFail, Operation);
  }

  // Each reaches past the right or bottom edge.
  struct BadRectangle {
    EFI_GRAPHICS_OUTPUT_BLT_OPERATION Operation;
    UINTN SourceX, SourceY, DestinationX, DestinationY, Width, Height;
  };
  // Built from the mode's size: at Width 800 the first fill would run from column 790 to 809, 10
  // past the last one, 799. The fifth rectangle begins outside the screen altogether.
  const BadRectangle kRectangles[] = {
      {EfiBltVideoFill, 0, 0, Width - 10, 0, 20, 10},
      {EfiBltBufferToVideo, 0, 0, 0, Height - 5, 20, 10},
      {EfiBltVideoToBltBuffer, Width - 10, Height - 10, 0, 0, 20, 20},
      {EfiBltVideoToVideo, 0, 0, Width - 10, 0, 20, 10},
      {EfiBltVideoFill, 0, 0, Width, Height, 1, 1},
  };
  // Indexed by the operation's value, so the names stand in the enum's order, 0 to 3, and not in
  // that of kRectangles.
  static const char *const kNames[] = {"VideoFill", "VideoToBltBuffer", "BufferToVideo",
                                       "VideoToVideo"};
  Line Rectangle;
  Good = true;
  for (const BadRectangle &Bad : kRectangles) {
    // Filled anew for each call, as a VideoToBltBuffer that went through would have overwritten
    // it. VideoFill takes its colour from the first pixel, so a fill would paint kFill1 where a
    // BufferToVideo would paint mostly kFill2.
    FillColour(Small.Get(), kSmallSide * kSmallSide, kFill2);
    Small.Get()[0] = kFill1;
    EFI_STATUS Status = Output->Blt(Output, Small.Get(), Bad.Operation, Bad.SourceX, Bad.SourceY,
                                    Bad.DestinationX, Bad.DestinationY, Bad.Width, Bad.Height, 0);
    Rectangle.Text(kNames[Bad.Operation]).Text(" ");
    // Only the corners that lie on the screen are told: a source for the reads, a destination for
    // the draws, both for VideoToVideo.
    if (Bad.Operation == EfiBltVideoToBltBuffer || Bad.Operation == EfiBltVideoToVideo) {
      Rectangle.Text("from ").Point(Bad.SourceX, Bad.SourceY).Text(" ");
    }
    if (Bad.Operation != EfiBltVideoToBltBuffer) {
      Rectangle.Text("to ").Point(Bad.DestinationX, Bad.DestinationY).Text(" ");
    }
    Rectangle.Size(Bad.Width, Bad.Height).Text(": ").Status(Status);
    if (!LeftAlone(EFI_ERROR(Status), Rectangle)) {
      Good = false;
      break;
    }
    Rectangle = Line();
  }
  if (Good) {
    Report(kKeys[1], kPass, Line().Text("5 rectangles past the edges refused, nothing changed"));
  } else {
    Report(kKeys[1], kFail, Rectangle);
  }

  UINT32 MaxMode = Output->Mode->MaxMode;
  // Modes run from 0 to MaxMode - 1, so MaxMode is the first number that does not exist: with 3
  // modes, SetMode(3).
  EFI_STATUS Status = Output->SetMode(Output, MaxMode);
  Line SetMode;
  SetMode.Text("SetMode(MaxMode ").Decimal(MaxMode).Text("): ").Status(Status);
  // Said before LeftAlone is called, because a wrong status that changed nothing adds no words
  // there.
  if (Status != EFI_UNSUPPORTED) {
    SetMode.Text(", where ").Status(EFI_UNSUPPORTED).Text(" is due");
  }
  if (LeftAlone(Status == EFI_UNSUPPORTED, SetMode)) {
    Report(kKeys[2], kPass, SetMode.Text(", nothing changed"));
  } else {
    Report(kKeys[2], kFail, SetMode);
  }
  ReportScreen(Output, Seen.Get(), Width, Height, Expected, "the background");
}
