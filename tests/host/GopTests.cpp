// gop/, the images' shared library, on its own: the line builder and its
// two sinks (a report's Line, printed; the runner's Say, printed with its
// prefix and kept in the step log), the digits, the pixel codec, the frame
// buffer read and written straight, and the current-mode snapshot.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "gop/Digits.h"
#include "gop/FrameBuffer.h"
#include "gop/Line.h"
#include "gop/ModeSnapshot.h"
#include "gop/PixelFormat.h"
#include "runner/Say.h"
#include "tests/host/FakeFirmware.h"

// The start-up's globals, which startup/EntryPoint.cpp defines in an image:
// these tests start no image, they set gST and gBS to a fake firmware's.
EFI_HANDLE gImageHandle = nullptr;
EFI_SYSTEM_TABLE *gST = nullptr;
EFI_BOOT_SERVICES *gBS = nullptr;

namespace {

// A fake firmware for Print (gST) and the pool (gBS), for one scope; on
// leaving, every pool block must have been freed.
class FirmwareScope {
 public:
  FirmwareScope() {
    gST = &Fake.SystemTable;
    gBS = &Fake.BootServices;
  }
  ~FirmwareScope() {
    EXPECT_TRUE(Fake.OutstandingPool().empty());
    gST = nullptr;
    gBS = nullptr;
  }
  FakeFirmware Fake;
};

std::string Narrow(const std::u16string &Text) { return std::string(Text.begin(), Text.end()); }

std::string TextOf(const Line &Built) { return Narrow(std::u16string(Built.Data(), Built.Length())); }
std::string TextOf(const Say &Built) { return std::string(Built.Data(), Built.Length()); }

// ---- The line builder: each format, in both sinks ---------------------------

// One build, applied to a Line and to a Say: the texts each must hold. The
// two differ only in Hex's case and in Decimal's width.
struct BuildCase {
  const char *Name;
  std::function<void(Line &)> OnLine;
  std::function<void(Say &)> OnSay;
  const char *LineText;
  const char *SayText;
};
void PrintTo(const BuildCase &Case, std::ostream *Out) { *Out << Case.Name; }

#define BOTH(Calls) [](Line &L) { L Calls; }, [](Say &L) { L Calls; }

const BuildCase kBuildCases[] = {
    {"TextAndCountedBytes", BOTH(.Text("a=").Text("bcdef", 3)), "a=bcd", "a=bcd"},
    {"FirmwareTextKeptPrintable", BOTH(.Text16(u"ok\tdone\x7F\x00e9")), "ok?done??", "ok?done??"},
    {"DecimalZero", BOTH(.Decimal(0)), "0", "0"},
    {"DecimalWidest", BOTH(.Decimal(~UINTN(0))), "18446744073709551615", "18446744073709551615"},
    {"HexZero", BOTH(.Hex(0)), "0x0", "0x0"},
    {"HexCaseIsTheSinks", BOTH(.Hex(0xABCDEF)), "0xabcdef", "0xABCDEF"},
    {"HexMinimumDigits", BOTH(.Hex(0x5, 4).Text(" ").Hex(0x12345, 4)), "0x0005 0x12345",
     "0x0005 0x12345"},
    {"HexMinimumPastSixteen", BOTH(.Hex(1, 20)), "0x0000000000000001", "0x0000000000000001"},
    {"HexWidest", BOTH(.Hex(~UINT64(0))), "0xffffffffffffffff", "0xFFFFFFFFFFFFFFFF"},
    {"ColourWordDropsTheTopByte", BOTH(.Colour(0xFF12AB34u)), "#12ab34", "#12ab34"},
    {"ColourOfAPixel", BOTH(.Colour(EFI_GRAPHICS_OUTPUT_BLT_PIXEL{0x01, 0x02, 0xA3, 0xFF})),
     "#a30201", "#a30201"},
    {"SizeAndPoint", BOTH(.Size(640, 480).Text(" ").Point(3, 0)), "640x480 (3,0)", "640x480 (3,0)"},
    {"StatusByName", BOTH(.Status(EFI_SUCCESS).Text(" ").Status(EFI_DEVICE_ERROR)),
     "EFI_SUCCESS EFI_DEVICE_ERROR", "EFI_SUCCESS EFI_DEVICE_ERROR"},
    {"StatusWithoutANameInHex", BOTH(.Status(EFI_STATUS(0x1234ab))), "0x1234ab", "0x1234AB"},
    {"FormatByName", BOTH(.Format(PixelBitMask)), "BitMask", "BitMask"},
    {"FormatWithoutANameInDecimal", BOTH(.Format(EFI_GRAPHICS_PIXEL_FORMAT(7))), "7", "7"},
    {"Clip", BOTH(.Text("abcdef").Clip(4).Clip(9)), "abcd", "abcd"},
};

class LineBuilderTest : public testing::TestWithParam<BuildCase> {};

TEST_P(LineBuilderTest, BuildsTheSameTextInEitherSink) {
  const BuildCase &Case = GetParam();
  Line OnLine;
  Case.OnLine(OnLine);
  EXPECT_EQ(TextOf(OnLine), Case.LineText);
  Say OnSay;
  Case.OnSay(OnSay);
  EXPECT_EQ(TextOf(OnSay), Case.SayText);
}

INSTANTIATE_TEST_SUITE_P(Formats, LineBuilderTest, testing::ValuesIn(kBuildCases),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST(LineBuilder, AppendTakesAnotherLineWhole) {
  Line Detail;
  Detail.Text(" in ").Decimal(12);
  Line Whole;
  EXPECT_EQ(TextOf(Whole.Text("rule").Append(Detail)), "rule in 12");
  Say Reason;
  Reason.Text("why");
  Say Told;
  EXPECT_EQ(TextOf(Told.Append(Reason).Append(Reason)), "whywhy");
}

// A line past its capacity is cut there, never overrun (ASan would stop
// the test), and still sent with its line end.
TEST(LineBuilder, CutsAtTheCapacity) {
  std::string Long(600, 'x');
  Line Report;
  EXPECT_EQ(TextOf(Report.Text(Long.c_str()).Decimal(7)), std::string(Line::kCapacity, 'x'));
  Say Step;
  EXPECT_EQ(TextOf(Step.Text(Long.c_str()).Hex(7)), std::string(Say::kCapacity, 'x'));

  FirmwareScope Firmware;
  Report.Send();
  EXPECT_EQ(Narrow(Firmware.Fake.ConsoleText()), std::string(Line::kCapacity, 'x') + "\r\n");
}

TEST(LineSink, PrintsTheLineWithItsLineEnd) {
  FirmwareScope Firmware;
  Line().Text("key=").Hex(0x2a).Send();
  Line().Text("next").Send();
  EXPECT_EQ(Firmware.Fake.ConsoleText(), u"key=0x2a\r\nnext\r\n");
}

TEST(SaySink, PrintsWithThePrefixAndKeepsEachLineForTheReport) {
  FirmwareScope Firmware;
  {
    StepLog Steps;
    Say().Text("first \"quoted\"").Send();
    Say().Text("tab\there").Send();
    // Said on the console kept to printable ASCII, in the report escaped.
    EXPECT_EQ(std::string(Steps.Lines().Bytes, Steps.Lines().Length),
              "\"first \\\"quoted\\\"\",\"tab\\u0009here\"");
  }
  EXPECT_EQ(Firmware.Fake.ConsoleText(), u"GrayRamp: first \"quoted\"\r\nGrayRamp: tab?here\r\n");
  // With no log living, a line is only said.
  Say().Text("after").Send();
  EXPECT_EQ(Firmware.Fake.ConsoleText(),
            u"GrayRamp: first \"quoted\"\r\nGrayRamp: tab?here\r\nGrayRamp: after\r\n");
}

// ---- Digits -------------------------------------------------------------------

struct DivideCase {
  UINT64 Dividend, Divisor, Quotient, Remainder;
};

TEST(Digits, DivideByShiftAndSubtract) {
  const DivideCase kCases[] = {
      {0, 10, 0, 0},
      {9, 10, 0, 9},
      {~UINT64(0), 10, 1844674407370955161ull, 5},
      {~UINT64(0), ~UINT64(0), 1, 0},
      {0x123456789ull, 1, 0x123456789ull, 0},
      {1000000007ull * 3 + 2, 1000000007ull, 3, 2},
  };
  for (const DivideCase &Case : kCases) {
    UINT64 Remainder = 99;
    EXPECT_EQ(Divide(Case.Dividend, Case.Divisor, &Remainder), Case.Quotient) << Case.Dividend;
    EXPECT_EQ(Remainder, Case.Remainder) << Case.Dividend;
  }
}

// The word-wide and the divided paths give the same digits: UINT32 takes
// the first on any host, UINT64 the second on a 32-bit one (and the first
// here, where Divide's own test stands for it).
TEST(Digits, DecimalDigitsHighestFirst) {
  auto Decimal = [](auto Value) {
    std::string Text;
    DecimalDigits(Value, [&](char Digit) { Text += Digit; });
    return Text;
  };
  EXPECT_EQ(Decimal(UINT32(0)), "0");
  EXPECT_EQ(Decimal(UINT32(4294967295u)), "4294967295");
  EXPECT_EQ(Decimal(UINT64(10000000000000000000ull)), "10000000000000000000");
}

// ---- The pixel codec ----------------------------------------------------------

struct LayoutCase {
  const char *Name;
  EFI_GRAPHICS_PIXEL_FORMAT Format;
  EFI_PIXEL_BITMASK Masks;
  bool Linear;
  UINTN BytesPerPixel;
  UINT32 RedShift, RedBits;
  UINT32 Kept;  // PrecisionOf
};
void PrintTo(const LayoutCase &Case, std::ostream *Out) { *Out << Case.Name; }

class PixelLayoutTest : public testing::TestWithParam<LayoutCase> {};

TEST_P(PixelLayoutTest, PlacesEachChannelAndKeepsItsTopBits) {
  const LayoutCase &Case = GetParam();
  PixelLayout Layout = LayoutOf(Case.Format, Case.Masks);
  EXPECT_EQ(Layout.Linear, Case.Linear);
  EXPECT_EQ(Layout.BytesPerPixel, Case.BytesPerPixel);
  EXPECT_EQ(Layout.Red.Shift, Case.RedShift);
  EXPECT_EQ(Layout.Red.Bits, Case.RedBits);
  EXPECT_EQ(PrecisionOf(Layout).Kept, Case.Kept);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, PixelLayoutTest,
    testing::Values(
        // RGB and BGR take their masks from the format, whatever the mode says.
        LayoutCase{"RGB", PixelRedGreenBlueReserved8BitPerColor, {1, 2, 4, 8}, true, 4, 0, 8,
                   0x00FFFFFF},
        LayoutCase{"BGR", PixelBlueGreenRedReserved8BitPerColor, {}, true, 4, 16, 8, 0x00FFFFFF},
        LayoutCase{"BitMask565", PixelBitMask, {0xF800, 0x07E0, 0x001F, 0}, true, 2, 11, 5,
                   0x00F8FCF8},
        LayoutCase{"BitMask24", PixelBitMask, {0xFF0000, 0x00FF00, 0x0000FF, 0}, true, 3, 16, 8,
                   0x00FFFFFF},
        LayoutCase{"BitMask101010", PixelBitMask, {0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000},
                   true, 4, 20, 10, 0x00FFFFFF},
        // A channel without bits keeps none: nothing of it can be compared.
        LayoutCase{"BitMaskNoBlue", PixelBitMask, {0xF0, 0x0F, 0, 0}, true, 1, 4, 4, 0x00F0F000},
        // No frame buffer: only Blt holds the pixels, at full precision.
        LayoutCase{"BltOnly", PixelBltOnly, {0xFF, 0xFF00, 0xFF0000, 0}, false, 0, 0, 0,
                   0x00FFFFFF},
        LayoutCase{"PastPixelFormatMax", EFI_GRAPHICS_PIXEL_FORMAT(PixelFormatMax), {}, false, 0,
                   0, 0, 0x00FFFFFF}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// Narrower channels keep the top bits; wider ones scale up, and come back
// exact.
TEST(PixelCodec, EncodesAndDecodesEachWidth) {
  ChannelLayout Five = ChannelOf(0xF800);
  EXPECT_EQ(EncodeChannel(0x8C, Five), 0x11u << 11);
  EXPECT_EQ(DecodeChannel(0x11u << 11, Five), 0x88);
  ChannelLayout Ten = ChannelOf(0x000FFC00);
  EXPECT_EQ(EncodeChannel(0xFF, Ten), 0x3FCu << 10);
  EXPECT_EQ(DecodeChannel(0x3FFu << 10, Ten), 0xFF);
  ChannelLayout None = ChannelOf(0);
  EXPECT_EQ(EncodeChannel(0xFF, None), 0u);
  EXPECT_EQ(DecodeChannel(0xFFFFFFFF, None), 0);
  // Only the channel's own bits are read.
  EXPECT_EQ(DecodeChannel(0xFFFF00FF, ChannelOf(0x0000FF00)), 0);
}

TEST(PixelCodec, ComparesInTheKeptBitsOnly) {
  Precision Kept = PrecisionOf(LayoutOf(PixelBitMask, {0xF800, 0x07E0, 0x001F, 0}));
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL A = {0x47, 0x23, 0x81, 0};
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL NearlyA = {0x40, 0x20, 0x86, 0xFF};  // low bits and reserved
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL NotA = {0x47, 0x23, 0x89, 0};        // the lowest bit red keeps
  EXPECT_TRUE(SameColour(A, NearlyA, Kept));
  EXPECT_FALSE(SameColour(A, NotA, Kept));
  EXPECT_FALSE(SameColour(A, NearlyA, PrecisionOf(LayoutOf(PixelBltOnly, {}))));
}

// ---- The frame buffer, read and written straight ------------------------------

struct FrameBufferCase {
  const char *Name;
  EFI_GRAPHICS_PIXEL_FORMAT Format;
  EFI_PIXEL_BITMASK Masks;
  std::vector<UINT8> Bytes;  // of the pixel {Blue 0x33, Green 0x22, Red 0x11}, in memory
};
void PrintTo(const FrameBufferCase &Case, std::ostream *Out) { *Out << Case.Name; }

class FrameBufferTest : public testing::TestWithParam<FrameBufferCase> {};

// Rows of 3 pixels, 2 of them shown: the pixel (1, 1) goes where the stride
// puts it, in the format's bytes and no others, and reads back.
TEST_P(FrameBufferTest, WritesAndReadsThePixelInTheFormatsBytes) {
  const FrameBufferCase &Case = GetParam();
  constexpr UINTN Stride = 3, Rows = 2;
  UINTN Bytes = Case.Bytes.size();
  std::vector<UINT8> Memory(Stride * Rows * Bytes, 0x5A);
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION Info = {};
  Info.HorizontalResolution = 2;
  Info.VerticalResolution = Rows;
  Info.PixelFormat = Case.Format;
  Info.PixelInformation = Case.Masks;
  Info.PixelsPerScanLine = Stride;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE Mode = {};
  Mode.Info = &Info;
  Mode.FrameBufferBase = EFI_PHYSICAL_ADDRESS(UINTN(Memory.data()));
  FrameBuffer Straight;
  ASSERT_TRUE(Straight.Open(Mode));

  Straight.Write(1, 1, {0x33, 0x22, 0x11, 0xFF});
  std::vector<UINT8> Expected(Memory.size(), 0x5A);
  std::memcpy(Expected.data() + (Stride + 1) * Bytes, Case.Bytes.data(), Bytes);
  EXPECT_EQ(Memory, Expected);
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL Read = Straight.Read(1, 1);
  EXPECT_EQ(RgbOf(Read), 0x112233u);
  EXPECT_EQ(Read.Reserved, 0);
  UINT32 Word = 0;
  std::memcpy(&Word, Case.Bytes.data(), Bytes);
  EXPECT_EQ(Straight.Word(1, 1), Word);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, FrameBufferTest,
    testing::Values(FrameBufferCase{"RGB", PixelRedGreenBlueReserved8BitPerColor, {},
                                    {0x11, 0x22, 0x33, 0x00}},
                    FrameBufferCase{"BGR", PixelBlueGreenRedReserved8BitPerColor, {},
                                    {0x33, 0x22, 0x11, 0x00}},
                    FrameBufferCase{"BitMask24", PixelBitMask, {0xFF0000, 0xFF00, 0xFF, 0},
                                    {0x33, 0x22, 0x11}}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST(FrameBuffer, SixteenBitPixelsTakeTwoBytes) {
  std::vector<UINT8> Memory(4, 0x5A);
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION Info = {};
  Info.PixelFormat = PixelBitMask;
  Info.PixelInformation = {0xF800, 0x07E0, 0x001F, 0};
  Info.PixelsPerScanLine = 2;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE Mode = {};
  Mode.Info = &Info;
  Mode.FrameBufferBase = EFI_PHYSICAL_ADDRESS(UINTN(Memory.data()));
  FrameBuffer Straight;
  ASSERT_TRUE(Straight.Open(Mode));
  Straight.Write(1, 0, {0xF8, 0x04, 0x88, 0});  // red 0x11, green 0x01, blue 0x1F
  EXPECT_EQ(Memory, (std::vector<UINT8>{0x5A, 0x5A, 0x3F, 0x88}));
  EXPECT_EQ(RgbOf(Straight.Read(1, 0)), 0x8804F8u);
}

TEST(FrameBuffer, ABltOnlyModeHasNoneToOpen) {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION Info = {};
  Info.PixelFormat = PixelBltOnly;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE Mode = {};
  Mode.Info = &Info;
  Mode.FrameBufferBase = 0x1000;
  FrameBuffer Straight;
  EXPECT_FALSE(Straight.Open(Mode));
}

// ---- The current-mode snapshot ------------------------------------------------

TEST(ModeSnapshot, CopiesTheModeAndKeepsItThroughAChange) {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION Info = {};
  Info.HorizontalResolution = 800;
  Info.VerticalResolution = 600;
  Info.PixelFormat = PixelBitMask;
  Info.PixelInformation = {0xF800, 0x07E0, 0x001F, 0};
  Info.PixelsPerScanLine = 832;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE Mode = {};
  Mode.MaxMode = 3;
  Mode.Mode = 2;
  Mode.Info = &Info;
  Mode.FrameBufferBase = 0x80000000;
  Mode.FrameBufferSize = 0x100000;
  EFI_GRAPHICS_OUTPUT_PROTOCOL Output = {};
  Output.Mode = &Mode;

  ModeSnapshot Taken = TakeSnapshot(&Output);
  Info.HorizontalResolution = 640;
  Mode.Mode = 0;
  Mode.FrameBufferBase = 0;
  EXPECT_TRUE(Taken.Known);
  EXPECT_EQ(Taken.Mode, 2u);
  EXPECT_EQ(Taken.Info.HorizontalResolution, 800u);
  EXPECT_EQ(Taken.Info.PixelInformation.GreenMask, 0x07E0u);
  EXPECT_EQ(Taken.Info.PixelsPerScanLine, 832u);
  EXPECT_EQ(Taken.FrameBufferBase, 0x80000000u);
  EXPECT_EQ(Taken.FrameBufferSize, 0x100000u);
}

TEST(ModeSnapshot, NothingKnownWithoutModeOrInfo) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE Mode = {};
  Mode.Mode = 1;
  EFI_GRAPHICS_OUTPUT_PROTOCOL Output = {};
  EXPECT_FALSE(TakeSnapshot(&Output).Known);
  Output.Mode = &Mode;
  ModeSnapshot Taken = TakeSnapshot(&Output);
  EXPECT_FALSE(Taken.Known);
  EXPECT_EQ(Taken.Mode, 0u);
}

}  // namespace
