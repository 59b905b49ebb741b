#include "runner/FillWatch.h"

#include "gop/Clock.h"
#include "runner/RepeatedCrc.h"
#include "startup/Library.h"

namespace {

// The run being watched: ObservingBlt, called by the firmware's callers,
// has no other way to it.
constinit FillWatch *gWatch = nullptr;

// A readback buffer of at least Pixels, allocated before it is needed.
bool ReserveReadback(UINTN Pixels) {
  if (Pixels <= gWatch->ReadbackPixels && !gWatch->Readback.Empty()) {
    return true;
  }
  // The old block is freed first, so that both need not fit in memory at once. If the allocation
  // fails, ReadbackPixels is 0 and the next call tries again.
  gWatch->Readback.Reset();
  gWatch->Readback = PoolBlock<UINT32>(Pixels * sizeof(UINT32));
  gWatch->ReadbackPixels = !gWatch->Readback.Empty() ? Pixels : 0;
  return !gWatch->Readback.Empty();
}

// The whole current mode read back through Blt and summarised.
Screenshot ReadScreen(EFI_GRAPHICS_OUTPUT_PROTOCOL *GraphicsOutput,
                      EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT Blt) {
  // Blt is passed in so that ObservingBlt can hand over the firmware's own function; going through
  // the patched one would raise OtherBlts. The pixels stay in gWatch->Readback until the next
  // call.
  Screenshot Shot = {};
  ModeSnapshot Mode = TakeSnapshot(GraphicsOutput);
  UINTN Width = Mode.Info.HorizontalResolution;
  UINTN Height = Mode.Info.VerticalResolution;
  UINTN Pixels = Width * Height;
  if (!Mode.Known || Pixels == 0) {
    Shot.Status = EFI_UNSUPPORTED;
    return Shot;
  }
  if (!ReserveReadback(Pixels)) {
    Shot.Status = EFI_OUT_OF_RESOURCES;
    return Shot;
  }
  // With a Delta of 0 the rows are packed, Width pixels each, which the summary and the CRC rely
  // on.
  Shot.Status = Blt(GraphicsOutput,
                    reinterpret_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL *>(gWatch->Readback.Get()),
                    EfiBltVideoToBltBuffer, 0, 0, 0, 0, Width, Height, 0);
  if (EFI_ERROR(Shot.Status)) {
    return Shot;
  }
  Shot.Taken = true;
  Shot.Summary = SummariseFrame(gWatch->Readback.Get(), Width, Height);
  // A solid readback is one word repeated: its CRC is worked out, not read.
  if (Shot.Summary.Kind == FrameKind::Solid) {
    Shot.Crc = Crc32OfRepeatedWord(Shot.Summary.Rgb, Pixels);
  } else {
    gBS->CalculateCrc32(gWatch->Readback.Get(), Pixels * sizeof(UINT32), &Shot.Crc);
  }
  return Shot;
}

// The frame buffer against the readback just taken.
void CheckFrameBuffer(EFI_GRAPHICS_OUTPUT_PROTOCOL *GraphicsOutput, FillRecord &Fill) {
  // This result stands on each early return below, so a frame buffer that can't be read is not
  // counted as different.
  Fill.FrameBuffer = FrameBufferCheck::NotApplicable;
  const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode = GraphicsOutput->Mode;
  if (!Fill.Screen.Taken || Mode == nullptr || Mode->Info == nullptr ||
      Mode->FrameBufferBase == 0) {
    return;
  }
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = Mode->Info;
  FrameBuffer Straight;
  // The size test below counts the last row only up to Width. At 800x600 with 832 pixels per scan
  // line and 4 bytes per pixel it needs (832 * 599 + 800) * 4 = 1996672 bytes, not the 1996800 of
  // 600 full scan lines.
  UINTN Width = Fill.Screen.Summary.Width;
  UINTN Height = Fill.Screen.Summary.Height;
  // Only what the reported frame buffer covers is read.
  if (!Straight.Open(*Mode) || Straight.Format().BytesPerPixel == 0 ||
      Info->PixelsPerScanLine < Width ||
      (UINTN(Info->PixelsPerScanLine) * (Height - 1) + Width) * Straight.Format().BytesPerPixel >
          Mode->FrameBufferSize) {
    return;
  }
  // Readback must still hold this fill's screen, so no other ReadScreen may come between.
  Fill.Difference = CompareFrameBuffer(Straight, gWatch->Readback.Get(), Fill.Screen.Summary);
  Fill.FrameBuffer = Fill.Difference.Found ? FrameBufferCheck::Differs : FrameBufferCheck::Same;
}

EFI_STATUS EFIAPI ObservingBlt(EFI_GRAPHICS_OUTPUT_PROTOCOL *This,
                               EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer,
                               EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX,
                               UINTN SourceY, UINTN DestinationX, UINTN DestinationY,
                               UINTN Width, UINTN Height, UINTN Delta) {
  // Fetched once, and used both for the caller's call and for the readback.
  EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT Previous = gWatch->Previous;
  if (BltOperation != EfiBltVideoFill) {
    gWatch->OtherBlts++;
    return Previous(This, BltBuffer, BltOperation, SourceX, SourceY, DestinationX, DestinationY,
                    Width, Height, Delta);
  }
  // The two readings enclose the firmware's call alone, so Ticks leaves out the observing.
  UINT64 Before = ReadCounter();
  EFI_STATUS Status = Previous(This, BltBuffer, BltOperation, SourceX, SourceY, DestinationX,
                               DestinationY, Width, Height, Delta);
  UINT64 After = ReadCounter();
  // The fill has been drawn by now; with the table full it is only counted, and the caller still
  // gets its status.
  if (gWatch->FillCount == kMaxFills) {
    gWatch->Dropped++;
    return Status;
  }
  FillRecord &Fill = gWatch->Fills[gWatch->FillCount++];
  Fill = {};
  Fill.X = DestinationX;
  Fill.Y = DestinationY;
  Fill.Width = Width;
  Fill.Height = Height;
  // A fill without a colour is recorded as such, and the pointer is not followed.
  Fill.HasColour = BltBuffer != nullptr;
  if (Fill.HasColour) {
    // Packed as 0xRRGGBB: red 0x12, green 0x34 and blue 0x56 give 0x123456.
    Fill.Colour = UINT32(BltBuffer->Red) << 16 | UINT32(BltBuffer->Green) << 8 | BltBuffer->Blue;
  }
  Fill.Status = Status;
  // Time on GrayRamp's own clock, with earlier observing taken out. If StartTicks is 1000, and
  // observing the first fill took 500 ticks, a second fill at 1700 gets Start 200.
  Fill.Start = Before - gWatch->StartTicks - gWatch->ObserverTicks;
  Fill.Ticks = After - Before;
  ModeSnapshot Mode = TakeSnapshot(gWatch->GraphicsOutput);
  Fill.ModeWidth = Mode.Info.HorizontalResolution;
  Fill.ModeHeight = Mode.Info.VerticalResolution;
  Fill.Screen = ReadScreen(gWatch->GraphicsOutput, Previous);
  CheckFrameBuffer(gWatch->GraphicsOutput, Fill);
  // Has to come after the readback and the comparison, as they are the time to be taken out of
  // later Starts.
  gWatch->ObserverTicks += ReadCounter() - After;
  return Status;
}

void PatchBlt() {
  // The firmware's function has to be saved before the pointer is replaced, as ObservingBlt and
  // RestoreBlt both depend on it.
  gWatch->Previous = gWatch->GraphicsOutput->Blt;
  gWatch->GraphicsOutput->Blt = ObservingBlt;
  gWatch->StartTicks = ReadCounter();
}

// Must run before gWatch is cleared: ObservingBlt follows it without a check.
void RestoreBlt() { gWatch->GraphicsOutput->Blt = gWatch->Previous; }

}  // namespace

bool SameMode(const ModeSnapshot &A, const ModeSnapshot &B) {
  // Only these fields count: modes that differ in their colour masks alone are the same here.
  return A.Known == B.Known && A.Info.HorizontalResolution == B.Info.HorizontalResolution &&
         A.Info.VerticalResolution == B.Info.VerticalResolution &&
         A.Info.PixelsPerScanLine == B.Info.PixelsPerScanLine &&
         A.Info.PixelFormat == B.Info.PixelFormat;
}

void DescribeMode(Phrase &Line, const ModeSnapshot &Mode) {
  if (!Mode.Known) {
    Line.Text("no mode information");
    return;
  }
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &Info = Mode.Info;
  Line.Size(Info.HorizontalResolution, Info.VerticalResolution).Text(" ");
  if (PixelFormatName(Info.PixelFormat) == nullptr) {
    Line.Text("format ");
  }
  Line.Format(Info.PixelFormat).Text(", ").Decimal(Info.PixelsPerScanLine).Text(" pixels per scan line");
}

void DescribeFrame(Phrase &Line, const Screenshot &Shot) {
  if (!Shot.Taken) {
    Line.Text("not read back (").Status(Shot.Status).Text(")");
    return;
  }
  const FrameSummary &Frame = Shot.Summary;
  Line.Decimal(Frame.Width).Text("x").Decimal(Frame.Height).Text(" ");
  switch (Frame.Kind) {
    case FrameKind::Solid:
      Line.Text("all ").Colour(Frame.Rgb);
      break;
    case FrameKind::Tear:
      Line.Colour(Frame.Rgb).Text(" over ").Colour(Frame.Below).Text(" from row ").Decimal(Frame.TearRow);
      break;
    case FrameKind::Other:
      Line.Colour(Frame.Rgb).Text(" then other colours from row ").Decimal(Frame.UniformRows)
          .Text(" column ").Decimal(Frame.FirstOtherColumn);
      break;
  }
}

void DescribeDifference(Phrase &Line, const FrameBufferDifference &Difference) {
  Line.Text("differs at (").Decimal(Difference.X).Text(",").Decimal(Difference.Y).Text("): Blt ")
      .Colour(Difference.Blt).Text(", frame buffer ").Colour(Difference.FrameBuffer);
}

void RunGrayRamp(GrayRampRun &Run) {
  gWatch = &Run.Watch;
  EFI_GRAPHICS_OUTPUT_PROTOCOL *GraphicsOutput = nullptr;
  EFI_STATUS Status = LocateGraphicsOutput(&GraphicsOutput);
  Run.HasGraphicsOutput = GraphicsOutput != nullptr;
  Say Located;
  Located.Text("Graphics Output: ");
  if (!Run.HasGraphicsOutput) {
    Located.Text("none located (").Status(Status).Text("); GrayRamp must say so").Send();
    RunChild("GrayRamp.efi", nullptr, 0, Run.Child);
  } else {
    Run.Before = TakeSnapshot(GraphicsOutput);
    ReserveReadback(UINTN(Run.Before.Info.HorizontalResolution) * Run.Before.Info.VerticalResolution);
    Phrase Mode;
    DescribeMode(Mode, Run.Before);
    Located.Append(Mode).Send();
    // The screen just before GrayRamp starts: nothing is said from here on
    // until it has returned, so a fill that draws nothing leaves it as it is.
    Run.ScreenBefore = ReadScreen(GraphicsOutput, GraphicsOutput->Blt);
    gWatch->GraphicsOutput = GraphicsOutput;
    gWatch->Fills = PoolBlock<FillRecord>(kMaxFills * sizeof(FillRecord));
    if (gWatch->Fills.Empty()) {
      Run.Child.Error.Text("no memory to record the fills in");
    } else {
      RunChild("GrayRamp.efi", nullptr, 0, Run.Child, StartHooks{PatchBlt, RestoreBlt});
    }
    Run.After = TakeSnapshot(GraphicsOutput);
    Run.ScreenAfter = ReadScreen(GraphicsOutput, GraphicsOutput->Blt);
  }
  gWatch = nullptr;
  Say Line;
  if (!Run.Child.Ran) {
    Line.Text("GrayRamp.efi: ").Append(Run.Child.Error).Send();
    return;
  }
  Line.Text("GrayRamp.efi: ").Status(Run.Child.Status).Text(", ").Decimal(Run.Watch.FillCount)
      .Text(" fills, ").Decimal(Run.Child.Output.Length).Text(" bytes of console text");
  if (Run.HasGraphicsOutput) {
    Phrase Before, After;
    DescribeFrame(Before, Run.ScreenBefore);
    DescribeFrame(After, Run.ScreenAfter);
    Line.Text("; screen before: ").Append(Before).Text("; after: ").Append(After);
  }
  Line.Send();
}
