// GopExerciser against the fake firmware: on a correct Graphics Output of
// several pixel formats and strides every stage passes every key and leaves
// its picture; each fault of a table fails its own keys and no other; the
// facts' rules one by one; the instances, the modes asked, bad arguments,
// allocation failures, no Graphics Output; and the pool freed after every
// run.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "exerciser/Pattern.h"
#include "gop/Contract.h"
#include "startup/Library.h"
#include "tests/host/FakeFirmware.h"
#include "uefi/Protocol/ShellParameters.h"

// The exerciser's main, renamed by the build (see CMakeLists.txt).
extern "C" int ExerciserMain(int argc, char **argv);
// The image's real entry point, used by the usage test alone. It records the firmware's tables
// itself; the tests that call ExerciserMain directly depend on SetUp for that.
extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

using Info = EFI_GRAPHICS_OUTPUT_MODE_INFORMATION;
using Pixel = EFI_GRAPHICS_OUTPUT_BLT_PIXEL;
using Arguments = std::vector<std::string>;

// The modes most tests run on: an odd size whose rows are longer than it,
// BGR, and a plain RGB one.
Info OddBgr() { return FakeMode(333, 211, PixelBlueGreenRedReserved8BitPerColor, 352); }
Info PlainRgb() { return FakeMode(320, 200, PixelRedGreenBlueReserved8BitPerColor, 320); }
// Stride counts pixels, not bytes, and may exceed Width. Masks are given in the order red, green,
// blue, reserved.
Info BitMask(UINT32 Width, UINT32 Height, UINT32 Stride, EFI_PIXEL_BITMASK Masks) {
  return FakeMode(Width, Height, PixelBitMask, Stride, Masks);
}

// Every stage of gop/Contract.h, in the order the harness runs them on one
// boot, each with "all" where it takes it.
std::vector<Arguments> EveryStage() {
  std::vector<Arguments> Stages;
  for (const ExerciserStage &Stage : kExerciserStages) {
    Stages.push_back({Stage.Name});
    // A stage that takes no words must not get "all": the usage test holds `blt all` and the like
    // to be mistakes, and such a stage would never run.
    if (Stage.Words != kNoWords) {
      Stages.back().push_back("all");
    }
  }
  return Stages;
}
const std::vector<Arguments> kEveryStage = EveryStage();

// The keys each stage of gop/Contract.h reports on a Graphics Output with
// one instance and two modes, in order: each family's members numbered.
std::map<std::string, std::vector<std::string>> StageKeys() {
  // One instance gives "facts." a single member, and the two modes give "mode." two. A new family
  // key in the contract needs an entry here: at() would otherwise throw while kStageKeys is being
  // initialised, before any test runs.
  const std::map<std::string, int> kMembers = {{"facts.", 1}, {"mode.", 2}};
  std::map<std::string, std::vector<std::string>> Keys;
  for (const ExerciserStage &Stage : kExerciserStages) {
    std::vector<std::string> &Printed = Keys[Stage.Name];
    for (const char *Key : Stage.Keys) {
      std::string Text = Key != nullptr ? Key : "";
      // A key ending in a dot stands for a family, so "mode." becomes mode.0 and mode.1. Other
      // keys are taken as they are, and null slots are passed over.
      if (!Text.empty() && Text.back() == '.') {
        for (int Member = 0; Member < kMembers.at(Text); Member++) {
          Printed.push_back(Text + std::to_string(Member));
        }
      } else if (!Text.empty()) {
        Printed.push_back(Text);
      }
    }
    // The screen's finding comes after the stage's own keys. The order matters, because the tests
    // compare these lists with the printed keys as sequences.
    if (Stage.Draws) {
      Printed.push_back(kScreenKey);
    }
  }
  return Keys;
}
const std::map<std::string, std::vector<std::string>> kStageKeys = StageKeys();

// What follows KEY= on a line, split at its first space: Result is the word before it, such as
// pass, fail, skip or n/a, and Detail is the rest, empty if there is no space.
struct Finding {
  std::string Result;
  std::string Detail;
};

// One start of the exerciser: its status and what it printed.
struct Output {
  int Status = 0;
  std::vector<std::string> Lines;            // without their CR LF
  // A key printed twice is listed twice here, while Findings keeps only its last line: `modes
  // 320x200 0 1` reports mode.1 two times.
  std::vector<std::string> Keys;             // the KEY=RESULT DETAIL lines' keys, in order
  std::map<std::string, Finding> Findings;   // and those lines by key
  std::map<std::string, std::string> Values; // every line, key to value
  // A failing Blt key's line for each of its failing cases (KEY.N), apart
  // from the findings: case number N to RESULT DETAIL, by key.
  std::map<std::string, std::map<std::string, std::string>> Cases;
};

// KEY.N, a line of one failing case of a Blt key: (KEY, N), or empty.
std::pair<std::string, std::string> CaseLine(const std::string &Key) {
  // Splits at the last dot, so blt.video_to_video.14 gives (blt.video_to_video, 14). A last dot at
  // index 3 is the one in "blt." itself, which leaves blt.fill an ordinary key. The test for a dot
  // at the very end is needed as well, since a search for a non-digit in nothing finds none.
  size_t Dot = Key.rfind('.');
  if (Key.rfind("blt.", 0) != 0 || Dot == std::string::npos || Dot == 3 ||
      Key.find_first_not_of("0123456789", Dot + 1) != std::string::npos || Dot + 1 == Key.size()) {
    return {};
  }
  return {Key.substr(0, Dot), Key.substr(Dot + 1)};
}

// Lines that frame the findings rather than report one.
bool IsFraming(const std::string &Key) {
  static const std::set<std::string> kFraming = {"grayramp-exercise", "stage", "mode", "end",
                                                 "instances", "located"};
  // "mode" is matched whole, so that the line mode=333x211 is framing while mode.0 remains a
  // finding. Instances are matched by prefix because their number varies.
  return kFraming.count(Key) > 0 || Key.rfind("instance.", 0) == 0;
}

std::string Hex(UINT64 Value) {
  // Room for 0x, sixteen digits and the NUL, 19 characters at the longest.
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%llx", static_cast<unsigned long long>(Value));
  return Text;
}

// The reserved byte is left out, so two pixels compared through this text are equal whenever their
// three colours are.
std::string Colour(const Pixel &P) {
  char Text[8];
  std::snprintf(Text, sizeof(Text), "#%02x%02x%02x", P.Red, P.Green, P.Blue);
  return Text;
}

// Each channel cut to the precision the mode keeps, as its screen holds it.
Pixel AtPrecision(const Pixel &P, const Info &Mode) {
  // Formats other than a bit mask are compared at eight bits a channel; only the reserved byte is
  // dropped.
  if (Mode.PixelFormat != PixelBitMask) {
    return {P.Blue, P.Green, P.Red, 0};
  }
  auto Cut = [](UINT8 Value, UINT32 Mask) {
    // A mask of five bits keeps the top five bits of the value: 0x9D & 0xF8 is 0x98. The cap at 8
    // is for masks wider than a byte, such as the ten-bit ones, where 8 - Bits would otherwise be
    // a negative shift.
    int Bits = std::min(__builtin_popcount(Mask), 8);
    return UINT8(Value & (0xFF << (8 - Bits)));
  };
  return {Cut(P.Blue, Mode.PixelInformation.BlueMask),
          Cut(P.Green, Mode.PixelInformation.GreenMask),
          Cut(P.Red, Mode.PixelInformation.RedMask), 0};
}

// The slots a fault replaces, as functions, and the fake's own, which they
// may forward to.
struct Patches {
  // An empty function means that the slot is left to the fake, so a fault fills in only what it
  // changes. The coordinates come in the order of the protocol: source, destination, size, then
  // Delta.
  std::function<EFI_STATUS(EFI_GRAPHICS_OUTPUT_PROTOCOL *, Pixel *,
                           EFI_GRAPHICS_OUTPUT_BLT_OPERATION, UINTN, UINTN, UINTN, UINTN, UINTN,
                           UINTN, UINTN)>
      Blt;
  std::function<EFI_STATUS(EFI_GRAPHICS_OUTPUT_PROTOCOL *, UINT32)> SetMode;
  std::function<EFI_STATUS(EFI_GRAPHICS_OUTPUT_PROTOCOL *, UINT32, UINTN *, Info **)> QueryMode;
};
// Global because the protocol's slots are plain function pointers, which cannot carry a lambda's
// captures. There is one set for the whole process, so only one Graphics Output can be patched at
// a time.
Patches gPatches;
// These three are saved by Patch before it replaces anything, and are null until then. A
// replacement must forward through them and not through This, whose slot leads back to the
// replacement.
EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT gFakeBlt = nullptr;
EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE gFakeSetMode = nullptr;
EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE gFakeQueryMode = nullptr;

// The function the protocol's slot really points to: it has the firmware's calling convention,
// which a std::function lacks, and hands every argument on unchanged.
EFI_STATUS EFIAPI PatchedBlt(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, Pixel *BltBuffer,
                             EFI_GRAPHICS_OUTPUT_BLT_OPERATION Operation, UINTN SourceX,
                             UINTN SourceY, UINTN DestinationX, UINTN DestinationY, UINTN Width,
                             UINTN Height, UINTN Delta) {
  return gPatches.Blt(This, BltBuffer, Operation, SourceX, SourceY, DestinationX, DestinationY,
                      Width, Height, Delta);
}

EFI_STATUS EFIAPI PatchedSetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber) {
  return gPatches.SetMode(This, ModeNumber);
}

EFI_STATUS EFIAPI PatchedQueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber,
                                   UINTN *SizeOfInfo, Info **Queried) {
  return gPatches.QueryMode(This, ModeNumber, SizeOfInfo, Queried);
}

void Patch(FakeGraphicsOutput &Screen, Patches With) {
  // Saved before any slot is replaced. Call Patch once for a Graphics Output: a second call would
  // save the patched functions as the fake's own, and forwarding would then call itself without
  // end.
  gFakeBlt = Screen.Protocol.Blt;
  gFakeSetMode = Screen.Protocol.SetMode;
  gFakeQueryMode = Screen.Protocol.QueryMode;
  gPatches = std::move(With);
  // An empty function must leave its slot alone, since calling an empty std::function throws.
  if (gPatches.Blt) {
    Screen.Protocol.Blt = PatchedBlt;
  }
  if (gPatches.SetMode) {
    Screen.Protocol.SetMode = PatchedSetMode;
  }
  if (gPatches.QueryMode) {
    Screen.Protocol.QueryMode = PatchedQueryMode;
  }
}

// A driver that reports its modes wrong, the same way every time: Change
// is applied to what QueryMode answers, and to what SetMode and the
// current mode report (with the frame buffer's size, which QueryMode does
// not give).
using Misreport = std::function<void(UINT32 ModeNumber, Info &Reported, UINTN *FrameBufferSize)>;

// Blt stays the fake's, so the device goes on drawing as its true mode requires, and only what it
// says about the mode is wrong. That difference is what the stages must notice.
void InstallMisreport(FakeGraphicsOutput &Screen, Misreport Change) {
  Patch(Screen, {nullptr,
                 [Change](EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 Number) {
                   EFI_STATUS Status = gFakeSetMode(This, Number);
                   if (Status == EFI_SUCCESS) {
                     // Changes what the fake's SetMode has just reported, and only after a
                     // success, so that a refused mode number leaves the current facts as they
                     // are.
                     Change(Number, *This->Mode->Info, &This->Mode->FrameBufferSize);
                   }
                   return Status;
                 },
                 [Change](EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 Number, UINTN *Size,
                          Info **Queried) {
                   EFI_STATUS Status = gFakeQueryMode(This, Number, Size, Queried);
                   if (Status == EFI_SUCCESS) {
                     // QueryMode reports no frame buffer size, hence the null; each Change has to
                     // test the pointer before it writes through it.
                     Change(Number, **Queried, nullptr);
                   }
                   return Status;
                 }});
  // The current mode was set before the patch, so its facts are changed here directly. Without
  // this the first stage would see QueryMode and Mode->Info disagree and fail rule 4, not the keys
  // the case is about.
  Change(Screen.Mode.Mode, Screen.Info, &Screen.Mode.FrameBufferSize);
}

// A driver whose Blt misbehaves in one way: Rewrite gets every call and
// forwards what it likes to the fake's own Blt.
using BltCall10 = std::function<EFI_STATUS(EFI_GRAPHICS_OUTPUT_PROTOCOL *, Pixel *,
                                           EFI_GRAPHICS_OUTPUT_BLT_OPERATION, UINTN, UINTN, UINTN,
                                           UINTN, UINTN, UINTN, UINTN)>;
void InstallBlt(FakeGraphicsOutput &Screen, BltCall10 Rewrite) {
  Patch(Screen, {std::move(Rewrite), nullptr, nullptr});
}

// The fixture under all tests here. Start runs the exerciser once and parses its lines, StartStage
// adds the checks on the framing, and NotPassed runs every stage and gathers what did not pass.
// ScreenIs and NothingWrittenOutsideTheModes then look at the fake's video memory itself and do
// not rely on what the exerciser said. Each test gets its own firmware, but the starts within one
// test share it, as stages on one boot do.
class ExerciserTest : public testing::Test {
 protected:
  // Sets the globals that EfiMain would have recorded, because Start calls the exerciser's main
  // directly. The two modes are a default, which many tests replace before their first start.
  void SetUp() override {
    gImageHandle = Fake.ImageHandle;
    gST = &Fake.SystemTable;
    gBS = &Fake.BootServices;
    Screen.SetModes({OddBgr(), PlainRgb()}, 0);
  }
  void TearDown() override {
    gImageHandle = nullptr;
    gST = nullptr;
    gBS = nullptr;
    // The replacements may hold a reference to this fixture's Screen, and gPatches outlives the
    // fixture, so they are dropped here.
    gPatches = {};
  }

  // Starts the exerciser with these arguments after its name, as the
  // Shell would, and checks what every start must: lines ending in CR LF,
  // and every pool block freed.
  Output Start(Arguments Given) {
    // The program's name becomes argv[0]. It has to go in before the pointers are taken below,
    // because an insertion moves the strings.
    Given.insert(Given.begin(), "GopExerciser.efi");
    std::vector<char *> Argv;
    for (std::string &Argument : Given) {
      Argv.push_back(Argument.data());
    }
    // main expects argv[argc] to be null; the count passed below does not include it.
    Argv.push_back(nullptr);
    // The console's text grows over all the starts of a test, so this start's output is what lies
    // past this length.
    size_t Before = Fake.ConsoleText().size();
    Output Result;
    Result.Status = ExerciserMain(int(Given.size()), Argv.data());

    std::u16string Text = Fake.ConsoleText().substr(Before);
    std::string Ascii;
    for (char16_t Unit : Text) {
      // Checked before the narrowing below, which would turn a wider character into some other one
      // without notice.
      EXPECT_LT(Unit, 0x80) << "a character that is not ASCII";
      Ascii += char(Unit);
    }
    EXPECT_TRUE(Ascii.empty() || Ascii.substr(Ascii.size() - 2) == "\r\n") << Ascii;
    for (size_t Start = 0; Start < Ascii.size();) {
      // For text after the last CR LF, End is npos: the substring then runs to the end of the text
      // and the loop stops after it.
      size_t End = Ascii.find("\r\n", Start);
      std::string Line = Ascii.substr(Start, End - Start);
      // The text is split at CR LF pairs only, so a CR or LF left within a line is one that was
      // written alone.
      EXPECT_EQ(Line.find_first_of("\r\n"), std::string::npos) << Line;
      // The longest line the exerciser may print. A failing Blt key leaves out detail to keep
      // within it, as the shape cases below show.
      EXPECT_LE(Line.size(), 250u) << Line;
      Result.Lines.push_back(Line);
      size_t Equals = Line.find('=');
      if (Equals != std::string::npos) {
        std::string Key = Line.substr(0, Equals);
        std::string Value = Line.substr(Equals + 1);
        Result.Values[Key] = Value;
        // Lines of single failing cases are sorted out first. Among the findings they would upset
        // the comparison of Keys with kStageKeys, which knows nothing of them.
        auto [Of, Number] = CaseLine(Key);
        if (!Of.empty()) {
          Result.Cases[Of][Number] = Value;
        } else if (!IsFraming(Key)) {
          size_t Space = Value.find(' ');
          Result.Keys.push_back(Key);
          Result.Findings[Key] = {Value.substr(0, Space),
                                  Space == std::string::npos ? "" : Value.substr(Space + 1)};
        }
      }
      Start = End == std::string::npos ? Ascii.size() : End + 2;
    }
    // Given[0] is the program's name by now, so Given[1] is the stage; a caller must therefore
    // pass at least one argument.
    EXPECT_TRUE(Fake.OutstandingPool().empty()) << "pool blocks left by " << Given[1];
    return Result;
  }

  // A start of a stage that must complete: the framing lines around its
  // findings.
  Output StartStage(const Arguments &Given) {
    Output Result = Start(Given);
    EXPECT_EQ(Result.Status, 0);
    const std::string &Stage = Given[0];
    // An EXPECT lets the test go on, so the size is tested again below before the lines are
    // indexed.
    EXPECT_GE(Result.Lines.size(), 3u);
    if (Result.Lines.size() >= 3) {
      EXPECT_EQ(Result.Lines[0], "grayramp-exercise=1");
      EXPECT_EQ(Result.Lines[1], "stage=" + Stage);
      // The end line has to be the last one, which shows that the stage ran to its end and did not
      // stop after its findings.
      EXPECT_EQ(Result.Lines.back(), "end=" + Stage);
    }
    return Result;
  }

  // Every stage in turn; the findings that did not pass, as STAGE:KEY to
  // RESULT, and the details of all, the same way.
  std::map<std::string, std::string> NotPassed(std::map<std::string, Finding> *All = nullptr) {
    std::map<std::string, std::string> Found;
    for (const Arguments &Stage : kEveryStage) {
      Output Result = StartStage(Stage);
      // The keys are compared too, because a finding that was never printed would otherwise look
      // the same as one that passed.
      EXPECT_EQ(Result.Keys, kStageKeys.at(Stage[0])) << Stage[0];
      for (const auto &[Key, Finding] : Result.Findings) {
        // Skip and n/a count as not passed, just as fail does, so a case has to list them as well.
        if (Finding.Result != "pass") {
          // The stage is part of the key because several stages report the same one:
          // framebuffer:screen and blt:screen are different findings.
          Found[Stage[0] + ":" + Key] = Finding.Result;
        }
        if (All != nullptr) {
          (*All)[Stage[0] + ":" + Key] = Finding;
        }
      }
    }
    return Found;
  }

  // Whether the screen, in the mode shown, is Expected(X, Y) everywhere,
  // at the mode's precision; names the first pixel that is not.
  testing::AssertionResult ScreenIs(const std::function<Pixel(UINTN, UINTN)> &Expected) {
    // Uses the mode the fake really shows, not Mode->Info, which a test may have made the driver
    // misreport.
    const Info &Shown = Screen.Modes.at(Screen.Shown);
    for (UINTN Y = 0; Y < Shown.VerticalResolution; Y++) {
      for (UINTN X = 0; X < Shown.HorizontalResolution; X++) {
        // Both colours are cut the same way, since a mode with five bits for red cannot give back
        // the low three bits of the value drawn.
        Pixel Want = AtPrecision(Expected(X, Y), Shown);
        Pixel Seen = AtPrecision(Screen.ScreenPixel(X, Y), Shown);
        if (Colour(Want) != Colour(Seen)) {
          return testing::AssertionFailure() << "at (" << X << "," << Y << "): expected "
                                             << Colour(Want) << ", seen " << Colour(Seen);
        }
      }
    }
    return testing::AssertionSuccess();
  }

  // No byte of video memory outside every mode's visible pixels was
  // written, by the device or straight.
  testing::AssertionResult NothingWrittenOutsideTheModes() {
    // Marks the bytes that at least one mode shows, every mode being laid out from the start of
    // the same memory. An OddBgr row takes 352 * 4 = 1408 bytes, of which 333 * 4 = 1332 are
    // visible; the other 76 are checked only where no other mode has pixels.
    std::vector<bool> Visible(Screen.MemoryBytes());
    for (const Info &Mode : Screen.Modes) {
      UINTN Bytes = FakeGraphicsOutput::BytesPerPixel(Mode);
      for (UINTN Y = 0; Y < Mode.VerticalResolution; Y++) {
        UINTN Row = Y * Mode.PixelsPerScanLine * Bytes;
        std::fill_n(Visible.begin() + Row, Mode.HorizontalResolution * Bytes, true);
      }
    }
    for (UINTN Offset = 0; Offset < Visible.size(); Offset++) {
      // A byte is taken as written once it differs from the value that marks untouched memory, so
      // a write of that very value goes unnoticed.
      if (!Visible[Offset] && Screen.Memory()[Offset] != FakeGraphicsOutput::kUntouchedByte) {
        return testing::AssertionFailure() << "byte " << Offset << " of video memory written";
      }
    }
    return testing::AssertionSuccess();
  }

  FakeFirmware Fake;
  // Declared after Fake because it refers into it: members are initialised in the order of their
  // declaration.
  FakeGraphicsOutput &Screen = Fake.GraphicsOutputs.front();
};

// ---- A correct Graphics Output -----------------------------------------

struct GeometryCase {
  const char *Name;
  std::vector<Info> Modes;  // the first is current
};

// GoogleTest prints a parameter through this function when it finds one; otherwise it would show
// the bytes of the struct.
void PrintTo(const GeometryCase &Case, std::ostream *Stream) { *Stream << Case.Name; }

// WithParamInterface, not TestWithParam: the fixture already derives from testing::Test, and
// TestWithParam would bring in a second copy of that base.
class ExerciserCorrectTest : public ExerciserTest,
                             public testing::WithParamInterface<GeometryCase> {};

TEST_P(ExerciserCorrectTest, EveryStagePassesEveryKeyAndLeavesItsPicture) {
  Screen.SetModes(GetParam().Modes, 0);
  const Info First = Screen.Modes[0];
  std::string Size = std::to_string(First.HorizontalResolution) + "x" +
                     std::to_string(First.VerticalResolution);

  for (const Arguments &Stage : kEveryStage) {
    SCOPED_TRACE(Stage[0]);
    // The stages share one firmware and draw over each other, so each picture is checked before
    // the next stage starts.
    Output Result = StartStage(Stage);
    EXPECT_EQ(Result.Lines.at(2), "mode=" + Size);
    EXPECT_EQ(Result.Keys, kStageKeys.at(Stage[0]));
    for (const auto &[Key, Finding] : Result.Findings) {
      EXPECT_EQ(Finding.Result, "pass") << Key << "=" << Finding.Result << " " << Finding.Detail;
    }
    // Only these three stages have a picture that one formula describes. The blt stage's
    // overlapping cases are checked point by point in the test after this one, and the facts stage
    // is held to its findings alone.
    if (Stage[0] == "framebuffer") {
      EXPECT_TRUE(ScreenIs([](UINTN X, UINTN Y) {
        return PatternPixel(UINT32(X), UINT32(Y), kFramebufferWriteSeed);
      }));
    } else if (Stage[0] == "invalid") {
      // Every call of this stage is meant to be refused, so the background it began with must
      // still cover the screen.
      EXPECT_TRUE(ScreenIs([](UINTN, UINTN) { return kInvalidBackground; }));
    } else if (Stage[0] == "modes") {
      // The stage visits every mode and must come back to the one it began in; the fill is then
      // looked for in that mode.
      EXPECT_EQ(Screen.Shown, 0u);
      EXPECT_TRUE(ScreenIs([](UINTN, UINTN) { return kModesFill; }));
    }
  }
  // Checked once after all the stages, as video memory keeps the trace of a stray write unless
  // something later puts the untouched value back.
  EXPECT_TRUE(NothingWrittenOutsideTheModes());
}

// The first mode of each pair is the one the stages start in, and the second has another pixel
// format, so `modes all` also crosses a change of format. The masks cover channels narrower than a
// byte (565), wider than one (ten bits), and channels out of their usual order with the reserved
// bits lowest.
INSTANTIATE_TEST_SUITE_P(
    Geometries, ExerciserCorrectTest,
    testing::Values(
        GeometryCase{"OddBgrWiderRows", {OddBgr(), PlainRgb()}},
        GeometryCase{"PlainRgb", {PlainRgb(), OddBgr()}},
        GeometryCase{"BitMask565", {BitMask(320, 240, 328, {0xF800, 0x07E0, 0x001F, 0}), OddBgr()}},
        GeometryCase{"BitMaskShuffled",
                     {BitMask(341, 203, 344, {0x0000FF00, 0xFF000000, 0x00FF0000, 0x000000FF}),
                      PlainRgb()}},
        GeometryCase{"BitMask24Bit",
                     {BitMask(330, 201, 333, {0xFF0000, 0x00FF00, 0x0000FF, 0}), PlainRgb()}},
        GeometryCase{"BitMask10Bit",
                     {BitMask(320, 200, 320, {0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000}),
                      OddBgr()}}),
    [](const testing::TestParamInfo<GeometryCase> &Info) { return Info.param.Name; });

// The blt stage's picture at points worked out by hand from the case
// table: what each case leaves where no later case reaches.
TEST_F(ExerciserTest, BltLeavesTheCasesPicture) {
  for (const Info &Mode : {OddBgr(), PlainRgb()}) {
    Screen.SetModes({Mode}, 0);
    UINTN W = Mode.HorizontalResolution;
    UINTN H = Mode.VerticalResolution;
    SCOPED_TRACE(std::to_string(W) + "x" + std::to_string(H));
    StartStage({"blt"});
    struct Point {
      UINTN X, Y;
      Pixel Expected;
    } kPoints[] = {
        {0, 0, kBltBackground},                  // case 0
        {13, 7, kFill1},                         // case 1, its first pixel
        {113, 43, kFill1},                       // and its last
        {114, 7, kBltBackground},                // just right of it
        {W - 51, H - 29, kFill2},                // case 2, left of case 5
        {W - 41, H - 1, kFill2},
        {W - 1, H - 1, PatternPixel(39, 29, 3)},  // case 5's last pixel
        {W - 40, H - 30, PatternPixel(0, 0, 3)},
        {131, 9, PatternPixel(0, 0, 1)},          // case 3
        {194, 56, PatternPixel(63, 47, 1)},
        {11, 121, PatternPixel(0, 0, 1)},         // case 8, left of case 12
        {20, 121, PatternPixel(0, 0, 1)},         // case 12 from case 11 from case 8
        {83, 168, PatternPixel(63, 47, 1)},
        {92, 168, PatternPixel(63, 47, 1)},       // case 11, right of case 12
        {203, 61, PatternPixel(0, 0, 2)},         // case 4, above case 10
        {203, 68, PatternPixel(0, 0, 2)},         // case 10 from case 9 from case 4
        {279, 110, PatternPixel(76, 42, 2)},
        {203, 111, PatternPixel(0, 36, 2)},       // case 9, below case 10
        {279, 117, PatternPixel(76, 42, 2)},
        {280, 118, kBltBackground},
        {W - 104, H - 24, PatternPixel(0, 0, 3)},  // case 13 from case 5
        {W - 65, H - 1, PatternPixel(39, 23, 3)},
        {W - 105, H - 1, kBltBackground},         // just left of it
        {110, 125, PatternPixel(0, 0, 1)},         // case 14 from case 3
        {173, 164, PatternPixel(63, 39, 1)},
        {110, 165, kBltBackground},               // just below it
        {11, 61, PatternPixel(0, 12, 7)},          // case 15, from its buffer's row 12
        {58, 100, PatternPixel(47, 51, 7)},
        {59, 61, kBltBackground},                 // just right of it
        {70, 61, PatternPixel(19, 0, 8)},          // case 16, from its buffer's column 19
        {125, 92, PatternPixel(74, 31, 8)},
        {126, 92, kBltBackground},                // just right of it
    };
    for (const Point &P : kPoints) {
      EXPECT_EQ(Colour(Screen.ScreenPixel(P.X, P.Y)), Colour(P.Expected))
          << "at (" << P.X << "," << P.Y << ")";
    }
  }
}

// ---- Faults, each failing its own keys ---------------------------------

struct FaultCase {
  const char *Name;
  std::vector<Info> Modes;  // the first is current
  // Puts the fault in place and runs after the modes are set. It does nothing where the mode
  // itself is the case, as with BltOnlyMode.
  std::function<void(FakeGraphicsOutput &)> Install;
  // Every finding that must not pass, STAGE:KEY to its result; every other
  // finding of every stage must pass.
  std::map<std::string, std::string> NotPassed;
  // How some of their details must begin.
  std::map<std::string, std::string> DetailStarts;
};

void PrintTo(const FaultCase &Case, std::ostream *Stream) { *Stream << Case.Name; }

class ExerciserFaultTest : public ExerciserTest, public testing::WithParamInterface<FaultCase> {};

TEST_P(ExerciserFaultTest, FailsItsOwnKeysAndNoOther) {
  const FaultCase &Case = GetParam();
  // The modes come first: InstallMisreport alters the current mode's facts at once, and setting
  // the modes afterwards would replace them with true ones.
  Screen.SetModes(Case.Modes, 0);
  Case.Install(Screen);

  std::map<std::string, Finding> All;
  // The whole maps are compared, so an expected failure that does not appear and an unexpected one
  // that does both fail the test.
  EXPECT_EQ(NotPassed(&All), Case.NotPassed);
  for (const auto &[Key, Start] : Case.DetailStarts) {
    // Only the start is compared, which lets a case leave out the tail of a long detail. A key
    // that was never reported gets an empty Finding here and so fails as well.
    EXPECT_EQ(All[Key].Detail.substr(0, Start.size()), Start) << Key;
  }
}

// Has to stay above kFaults, which copies it: objects of namespace scope in one source file are
// initialised from top to bottom.
const std::vector<Info> kTwoModes = {OddBgr(), PlainRgb()};

// Forwarded to the fake's Blt unchanged.
EFI_STATUS Forward(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, Pixel *Buffer,
                   EFI_GRAPHICS_OUTPUT_BLT_OPERATION Operation, UINTN SourceX, UINTN SourceY,
                   UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height,
                   UINTN Delta) {
  // Works only once Patch has saved the fake's function, so it is meant for use inside an
  // installed replacement.
  return gFakeBlt(This, Buffer, Operation, SourceX, SourceY, DestinationX, DestinationY, Width,
                  Height, Delta);
}

// Debian's OVMF and AAVMF: a VideoToVideo downwards, or to the right along
// the same rows, copies rows 1 to Height of the source onto rows 1 to
// Height of the destination, so that the first destination row is left as
// it was and the row just below the rectangle is written, past the mode
// when the rectangle ends at its last row (the video memory has room).
// OntoTheLastRowOnly takes only such copies so; without WritesBelow the row
// below is left alone.
void InstallOneRowLowCopy(FakeGraphicsOutput &Screen, bool OntoTheLastRowOnly = false,
                          bool WritesBelow = true) {
  InstallBlt(Screen, [&Screen, OntoTheLastRowOnly, WritesBelow](
                         auto *This, Pixel *Buffer, auto Operation, UINTN SourceX, UINTN SourceY,
                         UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height,
                         UINTN Delta) {
    const Info &Mode = *This->Mode->Info;
    // A copy that reaches past the mode goes on to the fake, whose answer is the one the invalid
    // stage expects; only copies that should succeed are spoiled.
    bool Inside = std::max(SourceX, DestinationX) + Width <= Mode.HorizontalResolution &&
                  std::max(SourceY, DestinationY) + Height <= Mode.VerticalResolution;
    // Upward copies stay right. Case 8, from row 9 to row 121, is spoiled, while case 10, from row
    // 75 up to row 68, goes to the fake.
    bool Forwards = DestinationY > SourceY || (DestinationY == SourceY && DestinationX > SourceX);
    // True of case 13 in the 333x211 mode, whose 24 rows from row 187 end at row 211, the mode's
    // height.
    bool OntoTheLastRow = DestinationY + Height == Mode.VerticalResolution;
    if (Operation != EfiBltVideoToVideo || !Inside || !Forwards ||
        (OntoTheLastRowOnly && !OntoTheLastRow)) {
      return Forward(This, Buffer, Operation, SourceX, SourceY, DestinationX, DestinationY, Width,
                     Height, Delta);
    }
    // The source is read whole before anything is written, so that overlapping rectangles show the
    // shift by one row and no smearing besides.
    std::vector<Pixel> Copy(Width * Height);
    for (UINTN Y = 0; Y < Height; Y++) {
      for (UINTN X = 0; X < Width; X++) {
        // The extra row read is SourceY + Height. In a downward copy it is still within the mode,
        // because the source starts above a destination that fits.
        Copy[Y * Width + X] = Screen.ScreenPixel(SourceX + X, SourceY + 1 + Y);
      }
    }
    // The last row written is DestinationY + Height, just below the rectangle. Without WritesBelow
    // the loop ends one row sooner, so only the missing first row is left to notice.
    for (UINTN Y = 0; Y < (WritesBelow ? Height : Height - 1); Y++) {
      for (UINTN X = 0; X < Width; X++) {
        Screen.SetScreenPixel(DestinationX + X, DestinationY + 1 + Y, Copy[Y * Width + X]);
      }
    }
    return EFI_SUCCESS;
  });
}

// What a buffer fault breaks: Delta (the buffer's rows taken as packed at
// Width pixels, the offset kept) or the buffer's offset (taken as (0,0),
// Delta kept), as the fault drivers DeltaIgnored, SourceOffsetIgnored,
// ReadbackWrong and DestinationOffsetIgnored do.
enum BufferProperty { kDelta, kOffset };

void InstallBufferFault(FakeGraphicsOutput &Screen, EFI_GRAPHICS_OUTPUT_BLT_OPERATION Broken,
                        BufferProperty Ignored) {
  InstallBlt(Screen, [Broken, Ignored](auto *This, Pixel *Buffer, auto Operation, UINTN SourceX,
                                       UINTN SourceY, UINTN DestinationX, UINTN DestinationY,
                                       UINTN Width, UINTN Height, UINTN Delta) {
    UINTN &X = Operation == EfiBltBufferToVideo ? SourceX : DestinationX;
    UINTN &Y = Operation == EfiBltBufferToVideo ? SourceY : DestinationY;
    if (Operation == Broken && Ignored == kDelta) {
      Delta = 0;
    } else if (Operation == Broken) {
      X = Y = 0;
    }
    return Forward(This, Buffer, Operation, SourceX, SourceY, DestinationX, DestinationY, Width,
                   Height, Delta);
  });
}

const FaultCase kFaults[] = {
    {"StrideReportedWrong", kTwoModes,
     [](FakeGraphicsOutput &Screen) {
       InstallMisreport(Screen, [](UINT32 Number, Info &Reported, UINTN *Size) {
         if (Number == 0) {
           // Each row read straight is now looked for 16 pixels too far on: row 0 still starts at
           // offset 0 and matches, and row 1 is sought at pixel 368 when it lies at 352, hence the
           // first difference at (0,1). The size is recomputed to match, so that the facts agree
           // among themselves and the facts stage passes.
           Reported.PixelsPerScanLine += 16;
           if (Size != nullptr) {
             *Size = FakeGraphicsOutput::FrameBufferBytes(Reported);
           }
         }
       });
     },
     {{"framebuffer:framebuffer.read", "fail"},
      {"framebuffer:framebuffer.write", "fail"},
      {"framebuffer:screen", "fail"},
      // The last line, written through the facts, lands elsewhere.
      {"modes:mode.0", "fail"}},
     {{"framebuffer:framebuffer.read", "BufferToVideo of seed 4 read straight: EFI_SUCCESS, "
                                       "first difference at (0,1)"},
      {"modes:mode.0", "the last line written straight, read back: EFI_SUCCESS, first "
                       "difference at (0,210): expected #aef03e, seen #000000"}}},
    {"PixelFormatSwapped", kTwoModes,
     [](FakeGraphicsOutput &Screen) {
       InstallMisreport(Screen, [](UINT32, Info &Reported, UINTN *) {
         // Red and blue change places in what is written straight, so #11c709 reads back as
         // #09c711. The facts stage cannot tell, because QueryMode and Mode->Info are changed
         // alike.
         Reported.PixelFormat = Reported.PixelFormat == PixelRedGreenBlueReserved8BitPerColor
                                    ? PixelBlueGreenRedReserved8BitPerColor
                                    : PixelRedGreenBlueReserved8BitPerColor;
       });
     },
     {{"framebuffer:framebuffer.read", "fail"},
      {"framebuffer:framebuffer.write", "fail"},
      {"framebuffer:screen", "fail"},
      {"modes:mode.0", "fail"},
      {"modes:mode.1", "fail"}},
     {{"framebuffer:framebuffer.write", "seed 5 written straight, read back: first difference "
                                        "at (0,0): expected #11c709, seen #09c711"}}},
    {"FrameBufferTooSmall", kTwoModes,
     [](FakeGraphicsOutput &Screen) {
       // Half of 0x48880 is the 0x24440 in the detail. With so small a size reported, the
       // framebuffer stage must not touch the memory at all, so its keys are skipped and do not
       // fail.
       InstallMisreport(Screen, [](UINT32, Info &, UINTN *Size) {
         if (Size != nullptr) {
           *Size /= 2;
         }
       });
     },
     {{"facts:facts", "fail"},
      {"facts:facts.0", "fail"},
      {"framebuffer:framebuffer.read", "skip"},
      {"framebuffer:framebuffer.write", "skip"},
      {"framebuffer:screen", "skip"},
      {"modes:mode.0", "fail"},
      {"modes:mode.1", "fail"}},
     {{"facts:facts", "rule 6: FrameBufferSize 0x24440 is less than the 0x48880 the mode needs"},
      {"framebuffer:framebuffer.read", "nothing written straight, the facts break rule 6: "}}},
    {"DeltaIgnoredInBufferToVideo", kTwoModes,
     [](FakeGraphicsOutput &Screen) { InstallBufferFault(Screen, EfiBltBufferToVideo, kDelta); },
     {{"blt:blt.to_video", "fail"}, {"blt:screen", "fail"}},
     {{"blt:blt.to_video", "case 4: BufferToVideo of a 160x90 buffer of seed 2 from (0,0) to "
                           "(203,61) 77x43, Delta 640: EFI_SUCCESS, first difference at "
                           "(203,62)"}}},
    {"SourceOffsetIgnoredInBufferToVideo", kTwoModes,
     [](FakeGraphicsOutput &Screen) { InstallBufferFault(Screen, EfiBltBufferToVideo, kOffset); },
     {{"blt:blt.to_video", "fail"}, {"blt:screen", "fail"}},
     {{"blt:blt.to_video", "case 15: BufferToVideo of a 48x60 buffer of seed 7 from (0,12) to "
                           "(11,61) 48x40, Delta 0: EFI_SUCCESS, first difference at (11,61)"}}},
    {"DeltaIgnoredInVideoToBltBuffer", kTwoModes,
     [](FakeGraphicsOutput &Screen) { InstallBufferFault(Screen, EfiBltVideoToBltBuffer, kDelta); },
     {{"blt:blt.to_buffer", "fail"}},
     {{"blt:blt.to_buffer", "case 6: VideoToBltBuffer from (131,9) 64x48 into a 200x100 buffer "
                            "at (0,0), Delta 800: EFI_SUCCESS, in the buffer, first difference "
                            "at (64,0): expected #332211"}}},
    {"DestinationOffsetIgnoredInVideoToBltBuffer", kTwoModes,
     [](FakeGraphicsOutput &Screen) { InstallBufferFault(Screen, EfiBltVideoToBltBuffer, kOffset); },
     {{"blt:blt.to_buffer", "fail"}},
     {{"blt:blt.to_buffer", "case 17: VideoToBltBuffer from (131,9) 64x30 into a 64x48 buffer "
                            "at (0,11), Delta 0: EFI_SUCCESS, in the buffer, first difference "
                            "at (0,0): expected #332211"}}},
    {"VideoToVideoSmearsDownwards", kTwoModes,
     [](FakeGraphicsOutput &Screen) {
       // Row by row from the top, each through a one-row buffer.
       InstallBlt(Screen, [](auto *This, Pixel *Buffer, auto Operation, UINTN SourceX,
                             UINTN SourceY, UINTN DestinationX, UINTN DestinationY, UINTN Width,
                             UINTN Height, UINTN Delta) {
         if (Operation != EfiBltVideoToVideo) {
           return Forward(This, Buffer, Operation, SourceX, SourceY, DestinationX, DestinationY,
                          Width, Height, Delta);
         }
         // One row at a time from the top spoils a downward copy that overlaps its source. Case 9
         // moves 43 rows from row 61 to row 75, 14 rows down: by the time source row 75 is read,
         // it already holds row 61. The first wrong row is therefore 75 + 14 = 89.
         std::vector<Pixel> Row(Width);
         for (UINTN Y = 0; Y < Height; Y++) {
           EFI_STATUS Status = Forward(This, Row.data(), EfiBltVideoToBltBuffer, SourceX,
                                       SourceY + Y, 0, 0, Width, 1, 0);
           if (Status == EFI_SUCCESS) {
             Status = Forward(This, Row.data(), EfiBltBufferToVideo, 0, 0, DestinationX,
                              DestinationY + Y, Width, 1, 0);
           }
           if (Status != EFI_SUCCESS) {
             return Status;
           }
         }
         return EFI_SUCCESS;
       });
     },
     {{"blt:blt.video_to_video", "fail"}, {"blt:screen", "fail"}},
     {{"blt:blt.video_to_video", "case 9: VideoToVideo from (203,61) to (203,75) 77x43: "
                                 "EFI_SUCCESS, first difference at (203,89)"}}},
    {"VideoToVideoOneRowLow", kTwoModes,
     [](FakeGraphicsOutput &Screen) { InstallOneRowLowCopy(Screen); },
     {{"blt:blt.video_to_video", "fail"}, {"blt:screen", "fail"}},
     {{"blt:blt.video_to_video", "case 8: VideoToVideo from (131,9) to (11,121) 64x48: "
                                 "EFI_SUCCESS, first difference at (11,121)"}}},
    {"SubRectangleFillMisplaced", kTwoModes,
     [](FakeGraphicsOutput &Screen) {
       InstallBlt(Screen, [](auto *This, Pixel *Buffer, auto Operation, UINTN SourceX,
                             UINTN SourceY, UINTN DestinationX, UINTN DestinationY, UINTN Width,
                             UINTN Height, UINTN Delta) {
         // Fills from (0,0) are left alone, so that the background is still right and only the
         // smaller fills miss. Case 1 then starts at (14,8) and leaves the background's #102040 at
         // (13,7).
         if (Operation == EfiBltVideoFill && (DestinationX != 0 || DestinationY != 0)) {
           DestinationX++;
           DestinationY++;
         }
         return Forward(This, Buffer, Operation, SourceX, SourceY, DestinationX, DestinationY,
                        Width, Height, Delta);
       });
     },
     {{"blt:blt.fill", "fail"}, {"blt:screen", "fail"}},
     {{"blt:blt.fill", "case 1: VideoFill #c03090 at (13,7) 101x37: EFI_SUCCESS, first "
                       "difference at (13,7): expected #c03090, seen #102040"}}},
    {"UnknownOperationAccepted", kTwoModes,
     [](FakeGraphicsOutput &Screen) {
       InstallBlt(Screen, [](auto *This, Pixel *Buffer, auto Operation, UINTN SourceX,
                             UINTN SourceY, UINTN DestinationX, UINTN DestinationY, UINTN Width,
                             UINTN Height, UINTN Delta) {
         // The first value past the four operations is 4, the one named in the detail. The call
         // reports success and draws nothing, so only the status gives it away.
         if (Operation >= EfiGraphicsOutputBltOperationMax) {
           return EFI_SUCCESS;
         }
         return Forward(This, Buffer, Operation, SourceX, SourceY, DestinationX, DestinationY,
                        Width, Height, Delta);
       });
     },
     {{"invalid:invalid.operation", "fail"}},
     {{"invalid:invalid.operation", "BltOperation 4 at (0,0) 1x1: EFI_SUCCESS"}}},
    {"FillPastTheEdgeClippedAndDrawn", kTwoModes,
     [](FakeGraphicsOutput &Screen) {
       InstallBlt(Screen, [](auto *This, Pixel *Buffer, auto Operation, UINTN SourceX,
                             UINTN SourceY, UINTN DestinationX, UINTN DestinationY, UINTN Width,
                             UINTN Height, UINTN Delta) {
         const Info &Mode = *This->Mode->Info;
         // The start is tested first because the subtractions below are unsigned and would wrap
         // for one past the edge. A fill of 20x10 at (323,0) in a mode 333 wide is cut to 10
         // columns and drawn, where it should have been refused with nothing changed.
         if (Operation == EfiBltVideoFill && DestinationX < Mode.HorizontalResolution &&
             DestinationY < Mode.VerticalResolution) {
           Width = std::min<UINTN>(Width, Mode.HorizontalResolution - DestinationX);
           Height = std::min<UINTN>(Height, Mode.VerticalResolution - DestinationY);
         }
         return Forward(This, Buffer, Operation, SourceX, SourceY, DestinationX, DestinationY,
                        Width, Height, Delta);
       });
     },
     {{"invalid:invalid.rectangle", "fail"}},
     {{"invalid:invalid.rectangle", "VideoFill to (323,0) 20x10: EFI_SUCCESS, first difference "
                                    "at (323,0): expected #906030, seen #c03090"}}},
    {"UnknownModeRefusedWithTheWrongStatus", kTwoModes,
     [](FakeGraphicsOutput &Screen) {
       Patch(Screen, {nullptr,
                      [](EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 Number) {
                        // MaxMode is the first number that does not exist. Listed modes still go
                        // to the fake, so the modes stage passes and only the status of the
                        // refusal is wrong.
                        return Number >= This->Mode->MaxMode ? EFI_INVALID_PARAMETER
                                                             : gFakeSetMode(This, Number);
                      },
                      nullptr});
     },
     {{"invalid:invalid.set_mode", "fail"}},
     {{"invalid:invalid.set_mode",
       "SetMode(MaxMode 2): EFI_INVALID_PARAMETER, where EFI_UNSUPPORTED is due"}}},
    {"SetModeNotClearing", kTwoModes,
     [](FakeGraphicsOutput &Screen) {
       Patch(Screen, {nullptr,
                      [](EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 Number) {
                        EFI_STATUS Status = gFakeSetMode(This, Number);
                        if (Status == EFI_SUCCESS) {
                          // Paints over the screen that SetMode has just cleared, using the size
                          // of the new mode, which Mode->Info holds by now. The colour is the
                          // #402010 in the detail.
                          Pixel Left = Rgb(0x40, 0x20, 0x10);
                          Forward(This, &Left, EfiBltVideoFill, 0, 0, 0, 0,
                                  This->Mode->Info->HorizontalResolution,
                                  This->Mode->Info->VerticalResolution, 0);
                        }
                        return Status;
                      },
                      nullptr});
     },
     {{"modes:mode.0", "fail"}, {"modes:mode.1", "fail"}},
     {{"modes:mode.1", "not cleared to black: first difference at (0,0): expected #000000, "
                       "seen #402010"}}},
    {"SetModeNotUpdatingTheFacts", kTwoModes,
     [](FakeGraphicsOutput &Screen) {
       Patch(Screen, {nullptr,
                      [](EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 Number) {
                        // Both structures are copied by value before the call, because SetMode
                        // writes into the ones that This->Mode points at.
                        EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE Before = *This->Mode;
                        Info BeforeInfo = *This->Mode->Info;
                        EFI_STATUS Status = gFakeSetMode(This, Number);
                        if (Status == EFI_SUCCESS) {
                          // The device has changed its mode, but the facts are put back to the old
                          // ones. Mode 0 still passes, as the stage begins in it and the old facts
                          // fit; setting mode 1 is the first time they do not.
                          This->Mode->Mode = Before.Mode;
                          *This->Mode->Info = BeforeInfo;
                          This->Mode->FrameBufferBase = Before.FrameBufferBase;
                          This->Mode->FrameBufferSize = Before.FrameBufferSize;
                        }
                        return Status;
                      },
                      nullptr});
     },
     {{"modes:mode.1", "fail"}},
     {{"modes:mode.1", "Mode->Mode is 0 after SetMode(1)"}}},
    {"BltOnlyMode",
     {FakeMode(333, 211, PixelBltOnly, 333), PlainRgb()},
     [](FakeGraphicsOutput &) {},
     {{"framebuffer:framebuffer.read", "n/a"},
      {"framebuffer:framebuffer.write", "n/a"},
      {"framebuffer:screen", "n/a"}},
     {{"framebuffer:framebuffer.read", "PixelBltOnly: the mode has no frame buffer"}}},
};

// The case's Name becomes part of the test's name, so it has to be unique in the table and made of
// characters that GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Faults, ExerciserFaultTest, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<FaultCase> &Info) {
                           return Info.param.Name;
                         });

// ---- What a failing Blt key says ---------------------------------------

// Operation draws Right columns right and Down rows down of where it was
// asked, but at (0,0).
void InstallMoved(FakeGraphicsOutput &Screen, EFI_GRAPHICS_OUTPUT_BLT_OPERATION Moved, INTN Right,
                  INTN Down) {
  InstallBlt(Screen, [Moved, Right, Down](auto *This, Pixel *Buffer, auto Operation,
                                          UINTN SourceX, UINTN SourceY, UINTN DestinationX,
                                          UINTN DestinationY, UINTN Width, UINTN Height,
                                          UINTN Delta) {
    // The exception for (0,0) keeps the full-screen draws in place; without it they would reach
    // past the edge and the background itself would be missing.
    if (Operation == Moved && (DestinationX != 0 || DestinationY != 0)) {
      // A negative step works through unsigned wrap-around: 13 with -1 added is 12.
      DestinationX += Right;
      DestinationY += Down;
    }
    return Forward(This, Buffer, Operation, SourceX, SourceY, DestinationX, DestinationY, Width,
                   Height, Delta);
  });
}

struct ShapeCase {
  const char *Name;
  Info Mode;
  // Decides whether the exerciser may look at the row below the mode: it reads there only if the
  // reported frame buffer holds that row.
  bool RoomPastTheMode;  // FrameBufferSize holds one row more than the mode
  std::function<void(FakeGraphicsOutput &)> Install;
  const char *Key;
  std::string Detail;  // the key's, fail
};

void PrintTo(const ShapeCase &Case, std::ostream *Stream) { *Stream << Case.Name; }

class ExerciserShapeTest : public ExerciserTest, public testing::WithParamInterface<ShapeCase> {};

TEST_P(ExerciserShapeTest, AFailingKeySaysWhereEachCaseDiffers) {
  const ShapeCase &Case = GetParam();
  Screen.SetModes({Case.Mode}, 0);
  if (Case.RoomPastTheMode) {
    // Adds one row, 352 * 4 = 1408 bytes in OddBgr. It comes after SetModes, which sets the size
    // for the mode alone.
    Screen.Mode.FrameBufferSize +=
        Case.Mode.PixelsPerScanLine * FakeGraphicsOutput::BytesPerPixel(Case.Mode);
  }
  Case.Install(Screen);

  Output Result = StartStage({"blt"});
  EXPECT_EQ(Result.Findings["blt." + std::string(Case.Key)].Result, "fail");
  // The whole detail is compared here, not just its start, so the wording of the shape and the
  // count of further cases are fixed too.
  EXPECT_EQ(Result.Findings["blt." + std::string(Case.Key)].Detail, Case.Detail);
}

// #9d5b35 is the first pixel of the pattern with seed 1, which case 3 drew at the source, and
// #102040 is the background that a missing first row leaves.
const std::string kCase8 =
    "case 8: VideoToVideo from (131,9) to (11,121) 64x48: EFI_SUCCESS, first difference at "
    "(11,121): expected #9d5b35, seen #102040";
// The bracket is left open on purpose: each case that uses this adds what was found past the mode,
// and closes it. The source (293,181) is where case 5 draws, 40 columns and 30 rows from the
// bottom right corner of 333x211.
const std::string kCase13 =
    "case 13: VideoToVideo from (293,181) to (229,187) 40x24: EFI_SUCCESS, first difference at "
    "(229,187): expected #d7119f, seen #102040 [inside: row 0, columns 0 to 39; outside: none; "
    "past the mode: ";

INSTANTIATE_TEST_SUITE_P(
    Shapes, ExerciserShapeTest,
    testing::Values(
        // Cases 8, 9, 13 and 14 fail, and the line holds the first whole. Case
        // 11 fails unseen: the first row it leaves is background, as case 8
        // left its source's.
        ShapeCase{"OneRowLow", OddBgr(), true,
                  [](FakeGraphicsOutput &Screen) { InstallOneRowLowCopy(Screen); },
                  "video_to_video",
                  kCase8 + " [inside: row 0, columns 0 to 63; outside: none]; and 3 more failing "
                           "cases"},
        ShapeCase{"OneRowLowOntoTheLastRow", OddBgr(), true,
                  [](FakeGraphicsOutput &Screen) { InstallOneRowLowCopy(Screen, true); },
                  "video_to_video", kCase13 + "written]"},
        ShapeCase{"OneRowLowOntoTheLastRowWithNoRoom", OddBgr(), false,
                  [](FakeGraphicsOutput &Screen) { InstallOneRowLowCopy(Screen, true); },
                  "video_to_video", kCase13 + "not seen (no room)]"},
        ShapeCase{"FirstRowLeftOntoTheLastRow", OddBgr(), true,
                  [](FakeGraphicsOutput &Screen) { InstallOneRowLowCopy(Screen, true, false); },
                  "video_to_video", kCase13 + "unchanged]"},
        ShapeCase{"OneRowLowOntoTheLastRowBltOnly", FakeMode(333, 211, PixelBltOnly, 333), true,
                  [](FakeGraphicsOutput &Screen) { InstallOneRowLowCopy(Screen, true); },
                  "video_to_video", kCase13 + "not seen (PixelBltOnly)]"},
        // Case 2's fill, moved, reaches past the edge and is refused.
        ShapeCase{"FillOneDownAndRight", PlainRgb(), false,
                  [](FakeGraphicsOutput &Screen) { InstallMoved(Screen, EfiBltVideoFill, 1, 1); },
                  "fill",
                  "case 1: VideoFill #c03090 at (13,7) 101x37: EFI_SUCCESS, first difference at "
                  "(13,7): expected #c03090, seen #102040 [inside: rows 0 to 36, columns 0 to "
                  "100; outside: rows 1 to 37, columns 1 to 101]; and 1 more failing cases"},
        ShapeCase{"FillOneUpAndLeft", PlainRgb(), false,
                  [](FakeGraphicsOutput &Screen) { InstallMoved(Screen, EfiBltVideoFill, -1, -1); },
                  "fill",
                  "case 1: VideoFill #c03090 at (13,7) 101x37: EFI_SUCCESS, first difference at "
                  "(12,6): expected #102040, seen #c03090 [inside: rows 0 to 36, columns 0 to "
                  "100; outside: rows -1 to 35, columns -1 to 99]; and 1 more failing cases"},
        // Case 3 with its shape would not fit the line: it is told
        // without, and never cut; cases 4, 5 (refused), 15 and 16 follow
        // unseen.
        ShapeCase{"DrawOneDownAndRight", PlainRgb(), false,
                  [](FakeGraphicsOutput &Screen) {
                    InstallMoved(Screen, EfiBltBufferToVideo, 1, 1);
                  },
                  "to_video",
                  "case 3: BufferToVideo of a 64x48 buffer of seed 1 from (0,0) to (131,9) "
                  "64x48, Delta 0: EFI_SUCCESS, first difference at (131,9): expected #9d5b35, "
                  "seen #102040; and 4 more failing cases"},
        // Copied right, but an error said: no shape, and each case whole.
        ShapeCase{"CopiesButSaysDeviceError", OddBgr(), false,
                  [](FakeGraphicsOutput &Screen) {
                    InstallBlt(Screen, [](auto *This, Pixel *Buffer, auto Operation,
                                          UINTN SourceX, UINTN SourceY, UINTN DestinationX,
                                          UINTN DestinationY, UINTN Width, UINTN Height,
                                          UINTN Delta) {
                      EFI_STATUS Status = Forward(This, Buffer, Operation, SourceX, SourceY,
                                                  DestinationX, DestinationY, Width, Height,
                                                  Delta);
                      return Operation == EfiBltVideoToVideo ? EFI_DEVICE_ERROR : Status;
                    });
                  },
                  "video_to_video",
                  "case 8: VideoToVideo from (131,9) to (11,121) 64x48: EFI_DEVICE_ERROR; case "
                  "9: VideoToVideo from (203,61) to (203,75) 77x43: EFI_DEVICE_ERROR; and 5 more "
                  "failing cases"}),
    [](const testing::TestParamInfo<ShapeCase> &Info) { return Info.param.Name; });

// Each failing case on a line of its own, whole however long the key's
// line is: one row low, the row below shows where the source's next row
// differs from what lay below the destination (case 14), not where both are
// background (cases 8 and 9).
TEST_F(ExerciserTest, EachFailingCaseHasALineOfItsOwn) {
  Screen.SetModes({OddBgr()}, 0);
  // One row of room past the mode, without which case 13 would say "not seen" where "written" is
  // expected.
  Screen.Mode.FrameBufferSize += OddBgr().PixelsPerScanLine * FakeGraphicsOutput::BytesPerPixel(OddBgr());
  InstallOneRowLowCopy(Screen);
  Output Result = StartStage({"blt"});
  // Case 14 copies 40 rows of the 48 that case 3 drew. The next row of the source is therefore
  // pattern, and shows when it is written as row 40, just below the rectangle. Case 8 copies all
  // 48, so the row after them is background and falls on background.
  EXPECT_EQ(Result.Cases["blt.video_to_video"], (std::map<std::string, std::string>{
                       {"8", "fail EFI_SUCCESS [inside: row 0, columns 0 to 63; outside: none]"},
                       {"9", "fail EFI_SUCCESS [inside: row 0, columns 0 to 76; outside: none]"},
                       {"13", "fail EFI_SUCCESS [inside: row 0, columns 0 to 39; outside: none; past "
                              "the mode: written]"},
                       {"14", "fail EFI_SUCCESS [inside: row 0, columns 0 to 63; outside: row 40, "
                              "columns 0 to 63]"}}));
  // A key that passes has none.
  EXPECT_EQ(Result.Cases.size(), 1U);
}

// A buffer case's each property broken alone: the cases it fails, as
// their own lines say them. Each fault fails a case, or a shape of one,
// that no fault of another property fails, so that a list of known faults
// that names one never accepts another.
struct BufferFaultCase {
  const char *Name;
  EFI_GRAPHICS_OUTPUT_BLT_OPERATION Broken;
  BufferProperty Ignored;
  const char *Key;
  std::map<std::string, std::string> Cases;  // the key's, by number
};

const BufferFaultCase kBufferFaults[] = {
    {"DeltaIgnoredInBufferToVideo", EfiBltBufferToVideo, kDelta, "blt.to_video",
     {{"4", "fail EFI_SUCCESS [inside: rows 1 to 42, columns 0 to 76; outside: none]"},
      {"16", "fail EFI_SUCCESS [inside: rows 1 to 31, columns 0 to 55; outside: none]"}}},
    {"SourceOffsetIgnoredInBufferToVideo", EfiBltBufferToVideo, kOffset, "blt.to_video",
     {{"15", "fail EFI_SUCCESS [inside: rows 0 to 39, columns 0 to 47; outside: none]"},
      {"16", "fail EFI_SUCCESS [inside: rows 0 to 31, columns 0 to 55; outside: none]"}}},
    {"DeltaIgnoredInVideoToBltBuffer", EfiBltVideoToBltBuffer, kDelta, "blt.to_buffer",
     {{"6", "fail EFI_SUCCESS in the buffer [inside: rows 1 to 47, columns 0 to 63; outside: "
            "rows 0 to 15, columns 64 to 199]"},
      {"18", "fail EFI_SUCCESS in the buffer [inside: rows 1 to 29, columns 0 to 39; outside: "
             "rows 0 to 12, columns -23 to 76]"}}},
    {"DestinationOffsetIgnoredInVideoToBltBuffer", EfiBltVideoToBltBuffer, kOffset,
     "blt.to_buffer",
     {{"17", "fail EFI_SUCCESS in the buffer [inside: rows 0 to 29, columns 0 to 63; outside: "
             "rows -11 to -1, columns 0 to 63]"},
      {"18", "fail EFI_SUCCESS in the buffer [inside: rows 0 to 29, columns 0 to 39; outside: "
             "rows 0 to 29, columns -23 to -1]"}}},
};

TEST_F(ExerciserTest, EachBufferPropertyBrokenAloneFailsCasesOfItsOwn) {
  std::vector<std::set<std::string>> Failed;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT Own = Screen.Protocol.Blt;
  for (const BufferFaultCase &Case : kBufferFaults) {
    SCOPED_TRACE(Case.Name);
    Screen.SetModes({OddBgr()}, 0);
    Screen.Protocol.Blt = Own;
    InstallBufferFault(Screen, Case.Broken, Case.Ignored);
    Output Result = StartStage({"blt"});
    EXPECT_EQ(Result.Cases[Case.Key], Case.Cases);
    EXPECT_EQ(Result.Cases.size(), 1U);
    Failed.emplace_back();
    for (const auto &[Number, Line] : Result.Cases[Case.Key]) {
      Failed.back().insert(std::string(Case.Key) + "." + Number + "=" + Line);
    }
  }
  for (size_t One = 0; One < Failed.size(); One++) {
    for (size_t Other = 0; Other < Failed.size(); Other++) {
      bool Own = std::any_of(Failed[One].begin(), Failed[One].end(),
                             [&](const std::string &Line) { return !Failed[Other].count(Line); });
      EXPECT_TRUE(One == Other || Own) << kBufferFaults[One].Name << " fails no case "
                                       << kBufferFaults[Other].Name << " passes";
    }
  }
}

TEST_F(ExerciserTest, WithoutGraphicsOutputEveryStageSaysNoInstance) {
  Fake.RemoveGraphicsOutputs();
  for (const Arguments &Stage : kEveryStage) {
    Output Result = StartStage(Stage);
    // The lines are compared whole: no mode line and no findings, and StartStage has already
    // required the status 0, so a missing Graphics Output is not an error of the run.
    EXPECT_EQ(Result.Lines, (std::vector<std::string>{"grayramp-exercise=1", "stage=" + Stage[0],
                                                      "instances=0", "end=" + Stage[0]}));
  }
  // The log covers all the stages run above, so one pass over it shows that none of them drew or
  // set a mode.
  for (const FakeCall &Call : Fake.Log) {
    EXPECT_FALSE(std::holds_alternative<BltCall>(Call) || std::holds_alternative<SetModeCall>(Call));
  }
}

// ---- The facts ---------------------------------------------------------

struct RuleCase {
  const char *Name;
  // Works on the fixture's default modes. The rules are tried in order and the first broken one is
  // named, so a Break has to leave the earlier rules intact.
  std::function<void(FakeGraphicsOutput &)> Break;
  std::string Detail;  // the facts line's, fail
};

void PrintTo(const RuleCase &Case, std::ostream *Stream) { *Stream << Case.Name; }

class ExerciserRuleTest : public ExerciserTest, public testing::WithParamInterface<RuleCase> {};

TEST_P(ExerciserRuleTest, FactsFailNamingTheFirstBrokenRule) {
  GetParam().Break(Screen);

  Output Result = StartStage({"facts"});

  // Without "all" there is a single line for the located instance and none for each instance, so
  // no facts.0 is expected.
  EXPECT_EQ(Result.Keys, std::vector<std::string>{"facts"});
  EXPECT_EQ(Result.Findings["facts"].Result, "fail");
  EXPECT_EQ(Result.Findings["facts"].Detail, GetParam().Detail);
}

// QueryMode(Number) answered by Answer instead of the fake.
void PatchQueryMode(
    FakeGraphicsOutput &Screen, UINT32 Number,
    std::function<EFI_STATUS(EFI_GRAPHICS_OUTPUT_PROTOCOL *, UINTN *, Info **)> Answer) {
  Patch(Screen, {nullptr, nullptr,
                 [Number, Answer](EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 Asked, UINTN *Size,
                                  Info **Queried) {
                   // Only the mode number under test gets the special answer. The others must
                   // still be answered properly, or the facts would fail on an earlier number.
                   return Asked == Number ? Answer(This, Size, Queried)
                                          : gFakeQueryMode(This, Asked, Size, Queried);
                 }});
}

// Both what the device does and what it reports, so that only the rule
// under test is broken.
void ChangeMode(FakeGraphicsOutput &Screen, const std::function<void(Info &)> &Change) {
  // The first line changes the mode as the device lists it, the second the current facts. Changing
  // only one would make QueryMode(0) differ from Mode->Info, and rule 4 would be named before the
  // rule under test.
  Change(Screen.Modes[0]);
  Change(Screen.Info);
}

void OnlyMode(FakeGraphicsOutput &Screen, EFI_PIXEL_BITMASK Masks) {
  // A single bit mask mode that is also the current one, so that its masks alone can break a rule.
  Screen.SetModes({BitMask(320, 200, 320, Masks)}, 0);
}

// The numbers in the details follow from the values set: 0x48880 less 4 is 0x4887c, 0xF800 and
// 0x0FE0 share 0x800, and 0x001F and 0x10001 share 0x1. In 0xF0F0 the set bits form two runs with
// a gap between them, which rule 7 does not allow in a mask.
INSTANTIATE_TEST_SUITE_P(
    Rules, ExerciserRuleTest,
    testing::Values(
        RuleCase{"SizeOfInfoShort", [](auto &S) { S.Mode.SizeOfInfo = 32; },
                 "rule 1: SizeOfInfo 32 is below 36"},
        RuleCase{"ModeNotBelowMaxMode", [](auto &S) { S.Mode.Mode = 2; },
                 "rule 2: Mode->Mode 2 is not below MaxMode 2"},
        RuleCase{"QueryModeFails",
                 [](auto &S) {
                   PatchQueryMode(S, 1, [](auto *, UINTN *, Info **) { return EFI_DEVICE_ERROR; });
                 },
                 "rule 3: QueryMode(1) returned EFI_DEVICE_ERROR"},
        RuleCase{"QueryModeShortInfo",
                 [](auto &S) {
                   PatchQueryMode(S, 1, [](auto *This, UINTN *Size, Info **Queried) {
                     // The fake answers first, so the caller gets a real block that it must free
                     // as usual, even though it then rejects the size. Start's check of the pool
                     // would show a block left behind.
                     EFI_STATUS Status = gFakeQueryMode(This, 1, Size, Queried);
                     *Size = 20;
                     return Status;
                   });
                 },
                 "rule 3: QueryMode(1) gave SizeOfInfo 20"},
        RuleCase{"InfoNotAsQueried",
                 [](auto &S) {
                   // Only the current facts change, not the listed mode, so the two differ in this
                   // one field. The size is adjusted with it, so that the longer rows do not also
                   // break rule 6.
                   S.Info.PixelsPerScanLine = 360;
                   S.Mode.FrameBufferSize = FakeGraphicsOutput::FrameBufferBytes(S.Info);
                 },
                 "rule 4: QueryMode(0) differs from Mode->Info in PixelsPerScanLine: 352 against "
                 "360"},
        RuleCase{"FormatOutOfRange",
                 [](auto &S) {
                   ChangeMode(S, [](Info &M) { M.PixelFormat = EFI_GRAPHICS_PIXEL_FORMAT(7); });
                 },
                 "rule 5: PixelFormat 7 is not below PixelFormatMax"},
        RuleCase{"RowsShorterThanTheMode",
                 [](auto &S) { ChangeMode(S, [](Info &M) { M.PixelsPerScanLine = 300; }); },
                 "rule 6: PixelsPerScanLine 300 is below HorizontalResolution 333"},
        RuleCase{"NoFrameBufferBase", [](auto &S) { S.Mode.FrameBufferBase = 0; },
                 "rule 6: FrameBufferBase is 0"},
        RuleCase{"FrameBufferFourBytesShort", [](auto &S) { S.Mode.FrameBufferSize -= 4; },
                 "rule 6: FrameBufferSize 0x4887c is less than the 0x48880 the mode needs"},
        RuleCase{"BlueMaskZero", [](auto &S) { OnlyMode(S, {0xF800, 0x07E0, 0, 0}); },
                 "rule 7: BlueMask 0x0 is zero"},
        RuleCase{"RedMaskInTwoRuns", [](auto &S) { OnlyMode(S, {0xF0F0, 0x0700, 0x000F, 0}); },
                 "rule 7: RedMask 0xf0f0 is not one run of bits"},
        RuleCase{"MasksSharingBits", [](auto &S) { OnlyMode(S, {0xF800, 0x0FE0, 0x001F, 0}); },
                 "rule 7: RedMask and GreenMask share bits 0x800"},
        RuleCase{"ReservedSharingBits",
                 [](auto &S) { OnlyMode(S, {0xF800, 0x07E0, 0x001F, 0x10001}); },
                 "rule 7: BlueMask and ReservedMask share bits 0x1"},
        RuleCase{"QueryModeAnswersMaxMode",
                 [](auto &S) {
                   PatchQueryMode(S, 2, [](auto *This, UINTN *Size, Info **Queried) {
                     // Mode 0's description is given out for a number that does not exist. The
                     // exerciser has to call this an error and still free the block it was handed.
                     return gFakeQueryMode(This, 0, Size, Queried);
                   });
                 },
                 "rule 8: QueryMode(MaxMode 2) returned EFI_SUCCESS, not EFI_INVALID_PARAMETER"}),
    [](const testing::TestParamInfo<RuleCase> &Info) { return Info.param.Name; });

TEST_F(ExerciserTest, FactsPassSayWhatTheyAre) {
  // The size is 352 * 4 * 211 = 297088 bytes, or 0x48880: whole rows with their padding, not just
  // the visible pixels. The base is taken from the fake and not written out here, as it depends on
  // where the fake's memory lies.
  std::string Facts = "2 modes queried; mode 0 333x211 BGR, PixelsPerScanLine 352, frame buffer " +
                      Hex(Screen.Mode.FrameBufferBase) + " size 0x48880";

  EXPECT_EQ(StartStage({"facts"}).Findings["facts"].Detail, Facts);

  // A frame buffer larger than needed breaks no rule; the detail only gains a clause about it.
  // 0x48880 with 0x1000 added is 0x49880.
  Screen.Mode.FrameBufferSize += 0x1000;
  EXPECT_EQ(StartStage({"facts"}).Findings["facts"].Detail,
            "2 modes queried; mode 0 333x211 BGR, PixelsPerScanLine 352, frame buffer " +
                Hex(Screen.Mode.FrameBufferBase) +
                " size 0x49880; FrameBufferSize 0x49880 is larger than the 0x48880 the mode needs");
}

struct InstancesCase {
  const char *Name;
  // Runs once both Graphics Outputs exist, so it may refer to the second.
  std::function<void(FakeFirmware &)> Arrange;
  std::vector<std::string> Lines;  // after the stage line, all but end
};

void PrintTo(const InstancesCase &Case, std::ostream *Stream) { *Stream << Case.Name; }

class ExerciserInstancesTest : public ExerciserTest,
                               public testing::WithParamInterface<InstancesCase> {};

// With `all`, each instance is judged on its own; the second one here has
// a frame buffer too small.
TEST_P(ExerciserInstancesTest, ListsEveryInstanceAndJudgesEach) {
  FakeGraphicsOutput &Second = Fake.AddGraphicsOutput(640, 480);
  // 640 * 480 * 4 is 0x12c000, far more than this, so the second instance breaks rule 6 while the
  // first one stays correct.
  Second.Mode.FrameBufferSize = 0x1000;
  GetParam().Arrange(Fake);

  Output Result = StartStage({"facts", "all"});

  // Drops the two opening lines and the end line, which StartStage has already checked.
  std::vector<std::string> Lines(Result.Lines.begin() + 2, Result.Lines.end() - 1);
  for (std::string &Line : Lines) {
    // Cuts a passing line down to facts=pass. A failing line does not contain this text, so the
    // search gives npos and the line stays whole.
    Line = Line.substr(0, Line.find(" 2 modes queried"));  // the facts' details are tested above
  }
  EXPECT_EQ(Lines, GetParam().Lines);
  // Both flags must be false, which asks for the full text of the path. Where the text protocol is
  // missing there are no such calls, and the loop has nothing to check.
  for (const DevicePathToTextCall &Call : Fake.CallsOf<DevicePathToTextCall>()) {
    EXPECT_FALSE(Call.DisplayOnly);
    EXPECT_FALSE(Call.AllowShortcuts);
  }
}

// Shared by the cases, since no Arrange touches the second instance's frame buffer. The line
// always comes last.
const std::vector<std::string> kSecondJudged = {
    "facts.1=fail rule 6: FrameBufferSize 0x1000 is less than the 0x12c000 the mode needs"};

std::vector<std::string> Join(std::vector<std::string> A, const std::vector<std::string> &B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExerciserInstancesTest,
    testing::Values(
        InstancesCase{"FirstLocated", [](FakeFirmware &) {},
                      Join({"mode=333x211", "instances=2", "instance.0=PciRoot(0x0)/Pci(0x2,0x0)/AcpiAdr(0x80010100)",
                            "instance.1=PciRoot(0x0)/Pci(0x3,0x0)/AcpiAdr(0x80010100)", "located=0", "facts=pass",
                            "facts.0=pass"},
                           kSecondJudged)},
        InstancesCase{"SecondLocated",
                      [](FakeFirmware &Fake) {
                        Fake.LocateProtocolInterface = &Fake.GraphicsOutputs[1].Protocol;
                      },
                      {"mode=640x480", "instances=2", "instance.0=PciRoot(0x0)/Pci(0x2,0x0)/AcpiAdr(0x80010100)",
                       "instance.1=PciRoot(0x0)/Pci(0x3,0x0)/AcpiAdr(0x80010100)", "located=1",
                       "facts=fail rule 6: FrameBufferSize 0x1000 is less than the 0x12c000 the "
                       "mode needs",
                       "facts.0=pass", kSecondJudged[0]}},
        InstancesCase{"NoDevicePath",
                      [](FakeFirmware &Fake) { Fake.GraphicsOutputs[0].DevicePath.clear(); },
                      Join({"mode=333x211", "instances=2", "instance.0=(no device path)",
                            "instance.1=PciRoot(0x0)/Pci(0x3,0x0)/AcpiAdr(0x80010100)", "located=0", "facts=pass",
                            "facts.0=pass"},
                           kSecondJudged)},
        InstancesCase{"NoDevicePathTextProtocol",
                      [](FakeFirmware &Fake) { Fake.DevicePathToTextInstalled = false; },
                      Join({"mode=333x211", "instances=2",
                            "instance.0=(no device path text protocol)",
                            "instance.1=(no device path text protocol)", "located=0",
                            "facts=pass", "facts.0=pass"},
                           kSecondJudged)},
        InstancesCase{"NoneLocated",
                      [](FakeFirmware &Fake) {
                        Fake.LocateProtocolInterface = nullptr;
                        Fake.LocateProtocolStatus = EFI_NOT_FOUND;
                      },
                      Join({"instances=2", "instance.0=PciRoot(0x0)/Pci(0x2,0x0)/AcpiAdr(0x80010100)",
                            "instance.1=PciRoot(0x0)/Pci(0x3,0x0)/AcpiAdr(0x80010100)", "located=none",
                            "facts=fail LocateProtocol found none of the 2 instances "
                            "LocateHandleBuffer lists",
                            "facts.0=pass"},
                           kSecondJudged)}),
    [](const testing::TestParamInfo<InstancesCase> &Info) { return Info.param.Name; });

// ---- Modes asked, arguments, failures ----------------------------------

struct ModesCase {
  const char *Name;
  Arguments Asked;
  std::vector<std::string> Findings;  // KEY=RESULT, in order
};

void PrintTo(const ModesCase &Case, std::ostream *Stream) { *Stream << Case.Name; }

class ExerciserModesTest : public ExerciserTest, public testing::WithParamInterface<ModesCase> {};

TEST_P(ExerciserModesTest, ExercisesTheModesAskedInOrderThenRestores) {
  Arguments Given = {"modes"};
  Given.insert(Given.end(), GetParam().Asked.begin(), GetParam().Asked.end());

  Output Result = StartStage(Given);

  std::vector<std::string> Findings;
  for (const std::string &Key : Result.Keys) {
    // Built from Keys, which keeps the order and the repeats, so a mode asked twice must appear
    // twice.
    Findings.push_back(Key + "=" + Result.Findings[Key].Result);
  }
  EXPECT_EQ(Findings, GetParam().Findings);
  std::vector<UINT32> Set;
  for (const SetModeCall &Call : Fake.CallsOf<SetModeCall>()) {
    Set.push_back(Call.ModeNumber);
  }
  // The last SetMode has to be the restoring one. It is expected even where every mode asked for
  // is skipped, as in NumberPastMaxMode, so the list is not empty.
  EXPECT_EQ(Set.back(), 0u);  // the mode the stage began in, restored
  EXPECT_EQ(Screen.Shown, 0u);
}

// A mode can be named by number or by size, and is reported by number once found; a size that is
// not listed keeps its own text as the key. Nothing removes repeats: 320x200 and 1 are the same
// mode, exercised twice. 99999999999 does not fit 32 bits and is reported as the largest value
// that does, 4294967295, instead of wrapping round to a mode that might exist.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExerciserModesTest,
    testing::Values(
        ModesCase{"ByNumber", {"1"}, {"mode.1=pass", "restore=pass", "screen=pass"}},
        ModesCase{"BySize", {"320x200"}, {"mode.1=pass", "restore=pass", "screen=pass"}},
        ModesCase{"SeveralInTheOrderAsked",
                  {"320x200", "0", "1"},
                  {"mode.1=pass", "mode.0=pass", "mode.1=pass", "restore=pass", "screen=pass"}},
        ModesCase{"SizeNotListed",
                  {"640x480", "1"},
                  {"mode.640x480=skip", "mode.1=pass", "restore=pass", "screen=pass"}},
        ModesCase{"NumberPastMaxMode",
                  {"2", "99999999999"},
                  {"mode.2=skip", "mode.4294967295=skip", "restore=pass", "screen=pass"}}),
    [](const testing::TestParamInfo<ModesCase> &Info) { return Info.param.Name; });

TEST_F(ExerciserTest, ModesNotOfferedSaySo) {
  // Neither is offered, for different reasons: a size is looked for among the listed modes, while
  // a number is compared with MaxMode. Each has a wording of its own.
  Output Result = StartStage({"modes", "640x480", "7"});

  EXPECT_EQ(Result.Findings["mode.640x480"].Detail, "no mode of that size among the 2 modes");
  EXPECT_EQ(Result.Findings["mode.7"].Detail, "no such mode: MaxMode is 2");
}

TEST_F(ExerciserTest, ModePassSaysWhatHeld) {
  Output Result = StartStage({"modes", "all"});

  // A pass names every check that held, in the order they are listed here, so a check that was
  // dropped would show as a changed detail.
  EXPECT_EQ(Result.Findings["mode.0"].Detail,
            "333x211 BGR, PixelsPerScanLine 352: set, facts as listed, cleared, last line "
            "reachable, fill covers");
  EXPECT_EQ(Result.Findings["mode.1"].Detail,
            "320x200 RGB, PixelsPerScanLine 320: set, facts as listed, cleared, last line "
            "reachable, fill covers");
}

// The default word: one mode other than the current one, set and back.
struct AnotherCase {
  const char *Name;
  std::vector<Info> Modes;
  UINT32 Current;
  std::vector<std::string> Findings;  // KEY=RESULT, in order
  std::vector<UINT32> Set;            // the SetMode calls, in order
};

void PrintTo(const AnotherCase &Case, std::ostream *Stream) { *Stream << Case.Name; }

class ExerciserAnotherTest : public ExerciserTest,
                             public testing::WithParamInterface<AnotherCase> {};

TEST_P(ExerciserAnotherTest, SetsOneOtherModeThenRestores) {
  const AnotherCase &Case = GetParam();
  Screen.SetModes(Case.Modes, Case.Current);
  std::vector<UINT8> Before(Screen.Memory(), Screen.Memory() + Screen.MemoryBytes());

  Output Result = StartStage({"modes", kDefaultModeWord});

  std::vector<std::string> Findings;
  for (const std::string &Key : Result.Keys) {
    Findings.push_back(Key + "=" + Result.Findings[Key].Result);
  }
  EXPECT_EQ(Findings, Case.Findings);
  std::vector<UINT32> Set;
  for (const SetModeCall &Call : Fake.CallsOf<SetModeCall>()) {
    Set.push_back(Call.ModeNumber);
  }
  EXPECT_EQ(Set, Case.Set);
  EXPECT_EQ(Screen.Shown, Case.Current);
  if (Set.empty()) {  // nothing set, so nothing drawn either
    EXPECT_TRUE(std::equal(Before.begin(), Before.end(), Screen.Memory()));
  } else {
    EXPECT_TRUE(ScreenIs([](UINTN, UINTN) { return kModesFill; }));
  }
}

// 333x211 as OddBgr, in another pixel format: a mode of the same size.
Info OddRgb() { return FakeMode(333, 211, PixelRedGreenBlueReserved8BitPerColor, 352); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ExerciserAnotherTest,
    testing::Values(
        AnotherCase{"TheNextOfAnotherSize", {OddBgr(), PlainRgb()}, 0,
                    {"mode.1=pass", "restore=pass", "screen=pass"}, {1, 0}},
        AnotherCase{"PastOneOfTheSameSize", {OddBgr(), OddRgb(), PlainRgb()}, 0,
                    {"mode.2=pass", "restore=pass", "screen=pass"}, {2, 0}},
        AnotherCase{"BeforeTheCurrentOne", {PlainRgb(), OddBgr(), OddRgb()}, 1,
                    {"mode.0=pass", "restore=pass", "screen=pass"}, {0, 1}},
        AnotherCase{"EveryModeOfTheSameSize", {OddBgr(), OddRgb()}, 1,
                    {"mode.0=pass", "restore=pass", "screen=pass"}, {0, 1}},
        AnotherCase{"OnlyOneMode", {OddBgr()}, 0,
                    {"mode.another=n/a", "restore=n/a", "screen=n/a"}, {}}),
    [](const testing::TestParamInfo<AnotherCase> &Info) { return Info.param.Name; });

TEST_F(ExerciserTest, OnlyOneModeSaysSo) {
  Screen.SetModes({OddBgr()}, 0);

  Output Result = StartStage({"modes", kDefaultModeWord});

  for (const char *Key : {"mode.another", "restore", "screen"}) {
    EXPECT_EQ(Result.Findings[Key].Detail,
              "the firmware offers no mode but the current one (MaxMode 1)") << Key;
  }
}

// Each SetMode fault of the fault table that mode 1 shows under "all", the
// default word shows too, on mode 1, the one it sets.
TEST_F(ExerciserTest, TheDefaultWordCatchesEachSetModeFault) {
  const EFI_GRAPHICS_OUTPUT_PROTOCOL Unpatched = Screen.Protocol;
  int Faults = 0;
  for (const FaultCase &Case : kFaults) {
    auto Fails = Case.NotPassed.find("modes:mode.1");
    if (Fails == Case.NotPassed.end()) {
      continue;
    }
    SCOPED_TRACE(Case.Name);
    Faults++;
    Screen.Protocol = Unpatched;
    Screen.SetModes(Case.Modes, 0);
    Case.Install(Screen);

    Output Result = StartStage({"modes", kDefaultModeWord});

    EXPECT_EQ(Result.Findings["mode.1"].Result, Fails->second);
    auto Detail = Case.DetailStarts.find("modes:mode.1");
    if (Detail != Case.DetailStarts.end()) {
      EXPECT_EQ(Result.Findings["mode.1"].Detail.substr(0, Detail->second.size()), Detail->second);
    }
  }
  EXPECT_GE(Faults, 2);  // not clearing, and the facts left stale, at least
}

class ExerciserUsageTest : public ExerciserTest, public testing::WithParamInterface<Arguments> {};

// Through EfiMain, as the Shell starts it: the status is the image's own.
TEST_P(ExerciserUsageTest, PrintsUsageAndReturnsInvalidParameter) {
  std::vector<std::u16string> Strings = {u"GopExerciser.efi"};
  for (const std::string &Argument : GetParam()) {
    Strings.emplace_back(Argument.begin(), Argument.end());
  }
  std::vector<CHAR16 *> Argv;
  for (std::u16string &String : Strings) {
    Argv.push_back(String.data());
  }
  EFI_SHELL_PARAMETERS_PROTOCOL Parameters = {Argv.data(), Argv.size(), nullptr, nullptr, nullptr};
  Fake.InstallOnImageHandle(kFirmwareShellParametersGuid, &Parameters);

  EXPECT_EQ(EfiMain(Fake.ImageHandle, &Fake.SystemTable), EFI_INVALID_PARAMETER);

  std::u16string Text = Fake.ConsoleText();
  // Made from gop/Contract.h's stages, word for word the line it always was.
  EXPECT_EQ(Text, u"usage: GopExerciser.efi facts [all] | framebuffer | blt | invalid | modes all | "
                  u"modes another | modes MODE... (MODE a mode number or a size WxH)\r\n");
  for (const FakeCall &Call : Fake.Log) {
    EXPECT_FALSE(std::holds_alternative<BltCall>(Call) ||
                 std::holds_alternative<SetModeCall>(Call) ||
                 std::holds_alternative<LocateProtocolCall>(Call));
  }
  EXPECT_TRUE(Fake.OutstandingPool().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Mistakes, ExerciserUsageTest,
    testing::Values(Arguments{}, Arguments{"bogus"}, Arguments{"Facts"},
                    Arguments{"facts", "some"}, Arguments{"facts", "all", "all"},
                    Arguments{"blt", "all"}, Arguments{"framebuffer", "x"},
                    Arguments{"invalid", ""}, Arguments{"modes"},
                    Arguments{"modes", "all", "1"}, Arguments{"modes", "1", "all"},
                    Arguments{"modes", "another", "1"}, Arguments{"modes", "1", "another"},
                    Arguments{"modes", "another", "another"}, Arguments{"modes", "Another"},
                    Arguments{"modes", "1x"}, Arguments{"modes", "x2"},
                    Arguments{"modes", "-1"}, Arguments{"modes", "1024X768"},
                    Arguments{"modes", "2", ""}),
    [](const testing::TestParamInfo<Arguments> &Info) {
      // The words, each with any character a test name cannot hold as X.
      std::string Name = std::to_string(Info.index);
      for (const std::string &Word : Info.param) {
        Name += "_";
        for (char C : Word) {
          Name += std::isalnum(static_cast<unsigned char>(C)) ? C : 'X';
        }
      }
      return Name;
    });

TEST_F(ExerciserTest, AllocationsRefusedSkipWhatNeedsThem) {
  // Every pool allocation fails from here on. The facts stage is absent from the map below, so its
  // findings must still pass.
  Fake.AllocatePoolStatus = EFI_OUT_OF_RESOURCES;

  std::map<std::string, Finding> All;
  EXPECT_EQ(NotPassed(&All), (std::map<std::string, std::string>{
                                 {"framebuffer:framebuffer.read", "skip"},
                                 {"framebuffer:framebuffer.write", "skip"},
                                 {"framebuffer:screen", "skip"},
                                 {"blt:blt.fill", "skip"},
                                 {"blt:blt.to_video", "skip"},
                                 {"blt:blt.to_buffer", "skip"},
                                 {"blt:blt.video_to_video", "skip"},
                                 {"blt:screen", "skip"},
                                 {"invalid:invalid.operation", "skip"},
                                 {"invalid:invalid.rectangle", "skip"},
                                 {"invalid:invalid.set_mode", "skip"},
                                 {"invalid:screen", "skip"},
                                 {"modes:mode.0", "skip"},
                                 {"modes:mode.1", "skip"},
                                 {"modes:restore", "skip"},
                                 {"modes:screen", "skip"},
                             }));
  // 333 * 211 * 4 bytes: a buffer for the visible pixels only, without the padding of the rows.
  // Mode 1 needs 320 * 200 * 4 = 256000 in the same way.
  EXPECT_EQ(All["framebuffer:framebuffer.read"].Detail, "an allocation of 281052 bytes failed");
  EXPECT_EQ(All["modes:mode.1"].Detail, "an allocation of 256000 bytes failed");
}

TEST_F(ExerciserTest, BltSkipsAModeBelow320x200) {
  // One column short of the smallest size the blt cases fit in. The other stages have no such
  // limit and must pass in this mode too, as the map lists blt's keys alone.
  Screen.SetModes({FakeMode(319, 200, PixelBlueGreenRedReserved8BitPerColor, 320), PlainRgb()}, 0);

  std::map<std::string, Finding> All;
  EXPECT_EQ(NotPassed(&All),
            (std::map<std::string, std::string>{{"blt:blt.fill", "skip"},
                                                {"blt:blt.to_video", "skip"},
                                                {"blt:blt.to_buffer", "skip"},
                                                {"blt:blt.video_to_video", "skip"},
                                                {"blt:screen", "skip"}}));
  EXPECT_EQ(All["blt:blt.fill"].Detail, "the mode 319x200 is smaller than 320x200");
}

}  // namespace
