// Stage framebuffer: the frame buffer, reached through the facts.

#include "exerciser/Facts.h"
#include "exerciser/Findings.h"
#include "exerciser/Screen.h"
#include "exerciser/Stages.h"

// Checks that Blt and the frame buffer give the same pixels both ways: a pattern drawn by
// BufferToVideo is read through Straight, then another written through Straight is read by Blt.
// The facts must hold before Straight is opened, because its addresses rest on them. If anything
// needed is absent, all three keys are reported with one shared reason and nothing is drawn.
void FramebufferStage(Gop *Output) {
  static const char *const kKeys[] = {"framebuffer.read", "framebuffer.write", "screen"};
  Line Why;
  Result Outcome = kSkip;
  UINTN Width = 0;
  UINTN Height = 0;
  FrameBuffer Straight;
  Line Broken;
  // Asked before CheckFacts, so that a PixelBltOnly mode is told as not applicable and not as a
  // skip.
  if (Output->Mode != nullptr && Output->Mode->Info != nullptr &&
      Output->Mode->Info->PixelFormat == PixelBltOnly) {
    Outcome = kNotApplicable;
    Why.Text("PixelBltOnly: the mode has no frame buffer");
  } else if (!CheckFacts(Output, kModeRules, Broken)) {
    Why.Text("nothing written straight, the facts break ").Append(Broken);
  } else if (ScreenSize(Output, &Width, &Height, Why) && OpenFrameBuffer(Straight, *Output->Mode, Why)) {
    // From here kPass only means that the stage can go on; each key gets its own verdict below.
    Outcome = kPass;
  }
  Pixels Buffer(Outcome == kPass ? Width * Height : 0);
  if (Outcome == kPass && !Buffer.Allocated(Why)) {
    Outcome = kSkip;
  }
  if (Outcome != kPass) {
    for (const char *Key : kKeys) {
      Report(Key, Outcome, Why);
    }
    return;
  }
  Precision Kept = PrecisionOf(*Output->Mode->Info);

  // Drawn through Blt, read straight.
  FillPattern(Buffer.Get(), Width, Height, kFramebufferReadSeed);
  EFI_STATUS Status = Draw(Output, Buffer.Get(), Width, Height);
  Line Read;
  Read.Text("BufferToVideo of seed ").Decimal(kFramebufferReadSeed).Text(" read straight: ");
  Read.Status(Status);
  if (Status != EFI_SUCCESS) {
    Report(kKeys[0], kFail, Read);
  } else {
    for (UINTN Y = 0; Y < Height; Y++) {
      for (UINTN X = 0; X < Width; X++) {
        // The readback overwrites the pattern that was drawn. Nothing is lost, as PatternPicture
        // works the expected pixels out again from the seed.
        Buffer.Get()[Y * Width + X] = Straight.Read(X, Y);
      }
    }
    Mismatch Wrong;
    if (Matches(Buffer.Get(), 0, 0, Width, Height, PatternPicture(kFramebufferReadSeed), Kept,
                &Wrong)) {
      Report(kKeys[0], kPass, Line().Text("every pixel of a BufferToVideo of seed ")
                                  .Decimal(kFramebufferReadSeed)
                                  .Text(" read straight at PixelsPerScanLine ")
                                  .Decimal(Output->Mode->Info->PixelsPerScanLine));
    } else {
      Report(kKeys[0], kFail, Describe(Read.Text(", "), Wrong));
    }
  }

  // Written straight, read through Blt.
  for (UINTN Y = 0; Y < Height; Y++) {
    for (UINTN X = 0; X < Width; X++) {
      // Done even if the straight read failed, so that each direction is judged by itself. It also
      // replaces the whole first pattern, so pixels left from that cannot pass for the second.
      Straight.Write(X, Y, PatternPixel(UINT32(X), UINT32(Y), kFramebufferWriteSeed));
    }
  }
  Mismatch Wrong;
  if (ScreenShows(Output, Buffer.Get(), Width, Height, PatternPicture(kFramebufferWriteSeed),
                  &Wrong)) {
    Report(kKeys[1], kPass, Line().Text("every pixel of seed ")
                                .Decimal(kFramebufferWriteSeed)
                                .Text(" written straight reads back through VideoToBltBuffer"));
  } else {
    Line Written;
    Written.Text("seed ").Decimal(kFramebufferWriteSeed).Text(" written straight, read back: ");
    Report(kKeys[1], kFail, Describe(Written, Wrong));
  }
  ReportScreen(Output, Buffer.Get(), Width, Height, PatternPicture(kFramebufferWriteSeed),
               "the pattern of seed 5");
}
