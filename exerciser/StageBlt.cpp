// Stage blt: every Blt operation, on non-uniform data.

#include "exerciser/Facts.h"
#include "exerciser/Findings.h"
#include "exerciser/Screen.h"
#include "exerciser/Stages.h"

namespace {

// The longest line a finding may take: less than Line's 254 characters
// (gop/Line.h), so that what is written is never cut, and a trial Line
// measures whether a part fits, or would be cut.
constexpr UINTN kLineRoom = 250;
static_assert(kLineRoom < Line::kCapacity, "a trial Line must show a part too long");

struct Rectangle {
  UINTN SourceX;
  UINTN SourceY;
  UINTN DestinationX;
  UINTN DestinationY;
  UINTN Width;
  UINTN Height;
  UINTN BufferWidth;
  UINTN BufferHeight;
};

UINTN FromEdge(INT32 Coordinate, UINTN Size) {
  return Coordinate < 0 ? Size - UINTN(-INTN(Coordinate)) : UINTN(Coordinate);
}

Rectangle Resolve(const BltCase &Case, UINTN Width, UINTN Height) {
  bool Whole = Case.Width == 0 && Case.Height == 0;
  return {FromEdge(Case.SourceX, Width),
          FromEdge(Case.SourceY, Height),
          FromEdge(Case.DestinationX, Width),
          FromEdge(Case.DestinationY, Height),
          Whole ? Width : Case.Width,
          Whole ? Height : Case.Height,
          Case.BufferWidth == 0 ? Width : Case.BufferWidth,
          Case.BufferHeight == 0 ? Height : Case.BufferHeight};
}

Pixel BufferPixel(const BltCase &Case, UINTN X, UINTN Y) {
  return Case.Seed != 0 ? PatternPixel(UINT32(X), UINT32(Y), Case.Seed) : Case.Colour;
}

// What the case must do to a screen of Width pixels a row. A copy within
// the screen runs away from the overlap, so that it reads every source
// pixel before it is overwritten, as Blt must.
void Apply(const BltCase &Case, const Rectangle &R, Pixel *Screen, UINTN Width) {
  if (Case.Operation == EfiBltVideoToBltBuffer) {
    return;  // the screen is left as it is
  }
  for (UINTN Row = 0; Row < R.Height; Row++) {
    UINTN Y = R.DestinationY > R.SourceY ? R.Height - 1 - Row : Row;
    for (UINTN Column = 0; Column < R.Width; Column++) {
      UINTN X = R.DestinationX > R.SourceX ? R.Width - 1 - Column : Column;
      Pixel *To = &Screen[(R.DestinationY + Y) * Width + R.DestinationX + X];
      if (Case.Operation == EfiBltVideoFill) {
        *To = Case.Colour;
      } else if (Case.Operation == EfiBltBufferToVideo) {
        *To = BufferPixel(Case, R.SourceX + X, R.SourceY + Y);
      } else if (Case.Operation == EfiBltVideoToVideo) {
        *To = Screen[(R.SourceY + Y) * Width + R.SourceX + X];
      }
    }
  }
}

template <class Out>
void DescribeCase(Out &Text, UINT32 Number, const BltCase &Case, const Rectangle &R) {
  Text.Text("case ").Decimal(Number).Text(": ");
  switch (Case.Operation) {
    case EfiBltVideoFill:
      Text.Text("VideoFill ").Colour(Case.Colour).Text(" at ").Point(R.DestinationX, R.DestinationY);
      break;
    case EfiBltBufferToVideo:
      if (Case.Width == 0) {
        Text.Text("BufferToVideo of a whole-screen buffer of ").Colour(Case.Colour);
        return;
      }
      Text.Text("BufferToVideo of a ").Size(R.BufferWidth, R.BufferHeight).Text(" buffer of seed ");
      Text.Decimal(Case.Seed).Text(" from ").Point(R.SourceX, R.SourceY).Text(" to ");
      Text.Point(R.DestinationX, R.DestinationY);
      break;
    case EfiBltVideoToBltBuffer:
      Text.Text("VideoToBltBuffer from ").Point(R.SourceX, R.SourceY).Text(" ");
      Text.Size(R.Width, R.Height).Text(" into a ").Size(R.BufferWidth, R.BufferHeight);
      Text.Text(" buffer at ").Point(R.DestinationX, R.DestinationY).Text(", Delta ");
      Text.Decimal(Case.Delta);
      return;
    default:
      Text.Text("VideoToVideo from ").Point(R.SourceX, R.SourceY).Text(" to ");
      Text.Point(R.DestinationX, R.DestinationY);
      break;
  }
  Text.Text(" ").Size(R.Width, R.Height);
  if (Case.Operation == EfiBltBufferToVideo) {
    Text.Text(", Delta ").Decimal(Case.Delta);
  }
}

// Where the screen differed from the model after a case: the bounding box
// of the differing pixels, in rows and columns from the top-left corner of
// the case's rectangle (negative above it and left of it).
struct Box {
  bool Any = false;
  INTN Top = 0;
  INTN Bottom = 0;
  INTN Left = 0;
  INTN Right = 0;

  void Add(INTN Row, INTN Column) {
    if (!Any) {
      *this = {true, Row, Row, Column, Column};
      return;
    }
    Top = Row < Top ? Row : Top;
    Bottom = Row > Bottom ? Row : Bottom;
    Left = Column < Left ? Column : Left;
    Right = Column > Right ? Column : Right;
  }
};

// What the first row past the mode says of a case whose rectangle ends at
// the mode's last row.
enum Past : UINT8 { kPastNotAsked, kPastWritten, kPastUnchanged, kPastNotSeen };

// A case as it went, for its key's line.
struct CaseOutcome {
  EFI_STATUS Status = EFI_SUCCESS;
  bool Failed = false;
  bool Mismatched = false;  // as Wrong says
  Mismatch Wrong;
  bool BufferShaped = false;  // a to_buffer case's buffer differed, as its boxes say
  Box BufferInside;
  Box BufferOutside;
  bool Shaped = false;  // the screen differed, as Inside and Outside say
  Box Inside;
  Box Outside;
  Past Below = kPastNotAsked;
};

// A to_buffer case's destination: the rectangle as the screen holds it,
// the sentinel everywhere else. Where it differs, the first pixel and the
// shape, from the rectangle's top-left corner in the buffer: a Delta
// ignored and an offset ignored garble it differently.
bool BufferHolds(const Pixel *Buffer, const Rectangle &R, const Pixel *Screen, UINTN Width,
                 const Precision &Kept, CaseOutcome &Outcome) {
  for (UINTN Y = 0; Y < R.BufferHeight; Y++) {
    for (UINTN X = 0; X < R.BufferWidth; X++) {
      bool Inside = X >= R.DestinationX && X < R.DestinationX + R.Width &&
                    Y >= R.DestinationY && Y < R.DestinationY + R.Height;
      Pixel Want = Inside ? Screen[(R.SourceY + Y - R.DestinationY) * Width + R.SourceX + X -
                                   R.DestinationX]
                          : kSentinel;
      if (SameColour(Buffer[Y * R.BufferWidth + X], Want, Kept)) {
        continue;
      }
      if (!Outcome.BufferShaped) {
        Outcome.Wrong = {EFI_SUCCESS, true, X, Y, Want, Buffer[Y * R.BufferWidth + X]};
        Outcome.BufferShaped = true;
      }
      (Inside ? Outcome.BufferInside : Outcome.BufferOutside)
          .Add(INTN(Y) - INTN(R.DestinationY), INTN(X) - INTN(R.DestinationX));
    }
  }
  return !Outcome.BufferShaped;
}

// Seen against Model, in one pass: the differing pixels inside the case's
// rectangle on the screen (its destination, or the source a read into a
// buffer takes) and those outside it.
void ShapeOf(const Pixel *Seen, const Pixel *Model, UINTN Width, UINTN Height,
             const BltCase &Case, const Rectangle &R, const Precision &Kept,
             CaseOutcome &Outcome) {
  bool Reads = Case.Operation == EfiBltVideoToBltBuffer;
  INTN Left = INTN(Reads ? R.SourceX : R.DestinationX);
  INTN Top = INTN(Reads ? R.SourceY : R.DestinationY);
  for (UINTN Y = 0; Y < Height; Y++) {
    for (UINTN X = 0; X < Width; X++) {
      if (SameColour(Seen[Y * Width + X], Model[Y * Width + X], Kept)) {
        continue;
      }
      INTN Row = INTN(Y) - Top;
      INTN Column = INTN(X) - Left;
      bool Inside = Row >= 0 && Column >= 0 && Row < INTN(R.Height) && Column < INTN(R.Width);
      (Inside ? Outcome.Inside : Outcome.Outside).Add(Row, Column);
    }
  }
  Outcome.Shaped = true;
}

// Why the row past the mode's last one cannot be read, to see whether a
// Blt wrote there; null if it can, through Straight. Read only: nothing is
// ever written past the mode. Said in a word or two, as the bracket that
// holds it must fit a case's line whole.
[[gnu::noinline]] const char *PastTheModeHidden(Gop *Output, FrameBuffer &Straight) {
  const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE &Mode = *Output->Mode;
  const ModeInfo &Info = *Mode.Info;
  Line Ignored;
  if (Info.PixelFormat == PixelBltOnly) {
    return "PixelBltOnly";
  }
  if (!CheckFacts(Output, kModeRules, Ignored)) {
    return "facts broken";
  }
  UINT64 RowBytes = UINT64(Info.PixelsPerScanLine) * LayoutOf(Info).BytesPerPixel;
  if (Mode.FrameBufferSize < NeededSize(Info) + RowBytes) {
    return "no room";
  }
  if (!OpenFrameBuffer(Straight, Mode, Ignored)) {
    return "out of reach";
  }
  return nullptr;
}

template <class Out>
Out &Signed(Out &Text, INTN Value) {
  return Value < 0 ? Text.Text("-").Decimal(UINTN(-Value)) : Text.Decimal(UINTN(Value));
}

template <class Out>
void SaySpan(Out &Text, const char *One, const char *Many, INTN From, INTN To) {
  if (From == To) {
    Signed(Text.Text(One).Text(" "), From);
  } else {
    Signed(Signed(Text.Text(Many).Text(" "), From).Text(" to "), To);
  }
}

template <class Out>
void SayBox(Out &Text, const char *Where, const Box &Differing) {
  Text.Text(Where).Text(": ");
  if (!Differing.Any) {
    Text.Text("none");
    return;
  }
  SaySpan(Text, "row", "rows", Differing.Top, Differing.Bottom);
  SaySpan(Text.Text(", "), "column", "columns", Differing.Left, Differing.Right);
}

// Where the screen differed: "[inside: ...; outside: ...; past the mode: ...]".
template <class Out>
void SayShape(Out &Text, const Box &Inside, const Box &Outside, Past Below, const char *Hidden) {
  SayBox(Text.Text("["), "inside", Inside);
  SayBox(Text.Text("; "), "outside", Outside);
  if (Below == kPastWritten || Below == kPastUnchanged) {
    Text.Text("; past the mode: ").Text(Below == kPastWritten ? "written" : "unchanged");
  } else if (Below == kPastNotSeen) {
    Text.Text("; past the mode: not seen (").Text(Hidden).Text(")");
  }
  Text.Text("]");
}

// Where the buffer differed, then the screen: " [...]", " [...] on the
// screen [...]" or " [...]"; nothing if neither did.
template <class Out>
void SayShapes(Out &Text, const CaseOutcome &Outcome, const char *Hidden) {
  if (Outcome.BufferShaped) {
    SayShape(Text.Text(" "), Outcome.BufferInside, Outcome.BufferOutside, kPastNotAsked, Hidden);
  }
  if (Outcome.Shaped) {
    Text.Text(Outcome.BufferShaped ? " on the screen " : " ");
    SayShape(Text, Outcome.Inside, Outcome.Outside, Outcome.Below, Hidden);
  }
}

// A failing case as its key's line tells it: the call, its status, the
// first thing wrong and, if the buffer or the screen differed and
// WithShape, where: "[inside: ...; outside: ...; past the mode: ...]".
template <class Out>
void SayCase(Out &Text, UINT32 Number, const CaseOutcome &Outcome, UINTN Width, UINTN Height,
             const char *Hidden, bool WithShape) {
  const BltCase &Case = kBltCases[Number];
  DescribeCase(Text, Number, Case, Resolve(Case, Width, Height));
  Text.Text(": ").Status(Outcome.Status);
  if (Outcome.Mismatched) {
    Describe(Text.Text(", "), Outcome.Wrong);
  }
  if (WithShape) {
    SayShapes(Text, Outcome, Hidden);
  }
}

// A Blt key's line: on a pass its number of cases; else every failing
// case, in order, as far as the line has room whole, then how many more
// failed. The first is always told, without its shape if that would not
// fit: a bracket is never cut.
[[gnu::noinline]] void ReportBltKey(BltKey Key, const char *Name, const CaseOutcome *Outcomes,
                                    UINTN Width, UINTN Height, const char *Hidden) {
  UINT32 Cases = 0;
  UINT32 Failing = 0;
  for (UINT32 Number = 0; Number < kBltCaseCount; Number++) {
    if (kBltCases[Number].Key == Key) {
      Cases++;
      Failing += Outcomes[Number].Failed ? 1 : 0;
    }
  }
  if (Failing == 0) {
    Report(Name, kPass, Line().Decimal(Cases).Text(" cases"));
    return;
  }
  static_assert(kBltCaseCount < 100, "the room kept for the count of cases left out");
  UINTN More = Line().Text("; and 99 more failing cases").Length();
  Line Used;
  Used.Text(Name).Text("=fail ");
  Line Detail;
  UINT32 Told = 0;
  for (UINT32 Number = 0; Number < kBltCaseCount; Number++) {
    const CaseOutcome &Outcome = Outcomes[Number];
    if (kBltCases[Number].Key != Key || !Outcome.Failed) {
      continue;
    }
    Line Whole = Used;
    SayCase(Whole.Text(Told > 0 ? "; " : ""), Number, Outcome, Width, Height, Hidden, true);
    bool Fits = Whole.Length() + (Told + 1 < Failing ? More : 0) <= kLineRoom;
    if (!Fits && Told > 0) {
      break;
    }
    SayCase(Detail.Text(Told > 0 ? "; " : ""), Number, Outcome, Width, Height, Hidden, Fits);
    SayCase(Used.Text(Told > 0 ? "; " : ""), Number, Outcome, Width, Height, Hidden, Fits);
    Told++;
  }
  if (Told < Failing) {
    Detail.Text("; and ").Decimal(Failing - Told).Text(" more failing cases");
  }
  Report(Name, kFail, Detail);
  // Then each failing case on a line of its own, short enough to be whole:
  // what a list of known faults names.
  for (UINT32 Number = 0; Number < kBltCaseCount; Number++) {
    const CaseOutcome &Outcome = Outcomes[Number];
    if (kBltCases[Number].Key != Key || !Outcome.Failed) {
      continue;
    }
    Line Case;
    Case.Status(Outcome.Status);
    if (Outcome.Mismatched && Outcome.Wrong.InBuffer) {
      Case.Text(" in the buffer");
    }
    SayShapes(Case, Outcome, Hidden);
    Report(Line().Text(Name).Text(".").Decimal(Number), kFail, Case);
  }
}

}  // namespace

void BltStage(Gop *Output) {
  static const char *const kKeys[BltKeyCount] = {"blt.fill", "blt.to_video", "blt.to_buffer",
                                                 "blt.video_to_video"};
  Line Why;
  UINTN Width = 0;
  UINTN Height = 0;
  bool Usable = ScreenSize(Output, &Width, &Height, Why, kBltMinimumWidth, kBltMinimumHeight);
  Pixels Model(Usable ? Width * Height : 0);
  Pixels Seen(Usable ? Width * Height : 0);
  Pixels Scratch(Usable ? kBltLargestBuffer : 0);
  Pixels Below(Usable ? Width : 0);  // the row past the mode, before a case
  Usable = Usable && Model.Allocated(Why) && Seen.Allocated(Why) && Scratch.Allocated(Why) &&
           Below.Allocated(Why);
  if (!Usable) {
    for (const char *Key : kKeys) {
      Report(Key, kSkip, Why);
    }
    Report("screen", kSkip, Why);
    return;
  }
  Precision Kept = PrecisionOf(*Output->Mode->Info);
  FrameBuffer Straight;
  const char *Hidden = PastTheModeHidden(Output, Straight);

  CaseOutcome Outcomes[kBltCaseCount];
  for (UINT32 Number = 0; Number < kBltCaseCount; Number++) {
    const BltCase &Case = kBltCases[Number];
    CaseOutcome &Outcome = Outcomes[Number];
    Rectangle R = Resolve(Case, Width, Height);
    // The whole-screen buffer is the readback's, which is not needed until
    // after the call.
    Pixel *Buffer = Case.Width == 0 ? Seen.Get() : Scratch.Get();
    if (Case.Operation == EfiBltBufferToVideo || Case.Operation == EfiBltVideoToBltBuffer) {
      for (UINTN Y = 0; Y < R.BufferHeight; Y++) {
        for (UINTN X = 0; X < R.BufferWidth; X++) {
          Buffer[Y * R.BufferWidth + X] = BufferPixel(Case, X, Y);
        }
      }
    }
    bool EndsAtLastRow = Case.Operation != EfiBltVideoToBltBuffer &&
                         R.DestinationY + R.Height == Height;
    for (UINTN X = 0; EndsAtLastRow && Hidden == nullptr && X < Width; X++) {
      Below.Get()[X] = Straight.Read(X, Height);
    }
    Pixel Colour = Case.Colour;
    Outcome.Status = Output->Blt(Output, Case.Operation == EfiBltVideoFill ? &Colour : Buffer,
                                 Case.Operation, R.SourceX, R.SourceY, R.DestinationX,
                                 R.DestinationY, R.Width, R.Height, Case.Delta);
    if (EndsAtLastRow) {
      Outcome.Below = Hidden != nullptr ? kPastNotSeen : kPastUnchanged;
      for (UINTN X = 0; Hidden == nullptr && X < Width; X++) {
        if (!SameColour(Straight.Read(X, Height), Below.Get()[X], Kept)) {
          Outcome.Below = kPastWritten;
          break;
        }
      }
    }
    Apply(Case, R, Model.Get(), Width);

    // The buffer judged first, then the screen; the first thing wrong is
    // named.
    bool Good = Case.Operation != EfiBltVideoToBltBuffer ||
                BufferHolds(Buffer, R, Model.Get(), Width, Kept, Outcome);
    Mismatch ScreenWrong;
    if (!ScreenShows(Output, Seen.Get(), Width, Height, BufferPicture(Model.Get(), Width),
                     &ScreenWrong)) {
      if (ScreenWrong.ReadStatus == EFI_SUCCESS) {
        ShapeOf(Seen.Get(), Model.Get(), Width, Height, Case, R, Kept, Outcome);
        // Later cases are judged on what the screen shows now.
        for (UINTN Index = 0; Index < Width * Height; Index++) {
          Model.Get()[Index] = Seen.Get()[Index];
        }
      }
      if (Good) {
        Outcome.Wrong = ScreenWrong;
        Good = false;
      }
    }
    Outcome.Mismatched = !Good;
    Outcome.Failed = Outcome.Status != EFI_SUCCESS || !Good;
  }
  for (UINT32 Key = 0; Key < BltKeyCount; Key++) {
    ReportBltKey(BltKey(Key), kKeys[Key], Outcomes, Width, Height, Hidden);
  }

  // The stage's picture: every case as it should have gone.
  for (UINT32 Number = 0; Number < kBltCaseCount; Number++) {
    Apply(kBltCases[Number], Resolve(kBltCases[Number], Width, Height), Model.Get(), Width);
  }
  ReportScreen(Output, Seen.Get(), Width, Height, BufferPicture(Model.Get(), Width),
               "the Blt cases leave it");
}
