// The stick runner's pure parts: the screen summary, a solid screen's CRC, the frame buffer
// against a readback, the report's JSON, the next report number, the PE
// Machine reader, the firmware build's fingerprint, the exerciser's
// findings and the owners of pool memory.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "runner/Findings.h"
#include "runner/Fingerprint.h"
#include "runner/FrameBufferCompare.h"
#include "runner/Json.h"
#include "runner/KnownFaults.h"
#include "runner/PeMachine.h"
#include "runner/RepeatedCrc.h"
#include "runner/ReportNumber.h"
#include "runner/Screen.h"
#include "runner/SerialConsoles.h"

namespace {
long gLiveBlocks = 0;  // allocated and not yet freed
}  // namespace

VOID *PoolAllocate(UINTN Size) {
  gLiveBlocks++;
  return std::malloc(Size);
}
void PoolFree(VOID *Block) {
  gLiveBlocks--;
  std::free(Block);
}

namespace {

// ---- SummariseFrame ---------------------------------------------------------

struct Screen {
  UINTN Width;
  UINTN Height;
  std::vector<UINT32> Pixels;
  Screen(UINTN W, UINTN H, UINT32 Fill) : Width(W), Height(H), Pixels(W * H, Fill) {}
  // From pixel index Index (row-major) to the end.
  Screen &From(UINTN Index, UINT32 Colour) {
    for (; Index < Pixels.size(); Index++) {
      Pixels[Index] = Colour;
    }
    return *this;
  }
  Screen &At(UINTN X, UINTN Y, UINT32 Colour) {
    Pixels[Y * Width + X] = Colour;
    return *this;
  }
  FrameSummary Summary() { return SummariseFrame(Pixels.data(), Width, Height); }
};

TEST(RunnerSummary, OneColourIsSolidWhateverTheReservedBytes) {
  Screen S(7, 5, 0x00123456);
  S.At(3, 2, 0xFF123456).At(6, 4, 0x80123456);
  FrameSummary F = S.Summary();
  EXPECT_EQ(F.Kind, FrameKind::Solid);
  EXPECT_EQ(F.Rgb, 0x123456u);
  EXPECT_EQ(F.Width, 7u);
  EXPECT_EQ(F.Height, 5u);
  // Left as it was: its CRC is its colour's, the pixels are not read for it.
  EXPECT_EQ(S.Pixels[2 * 7 + 3], 0xFF123456u);
  EXPECT_EQ(S.Pixels[4 * 7 + 6], 0x80123456u);
}

// Whether no pixel has its reserved byte set, as the CRC of a frame that
// is not solid needs them.
bool ReservedBytesCleared(const Screen &S) {
  return std::all_of(S.Pixels.begin(), S.Pixels.end(),
                     [](UINT32 Pixel) { return (Pixel & 0xFF000000) == 0; });
}

TEST(RunnerSummary, OnePixelIsSolid) {
  Screen S(1, 1, 0xAB010203);
  FrameSummary F = S.Summary();
  EXPECT_EQ(F.Kind, FrameKind::Solid);
  EXPECT_EQ(F.Rgb, 0x010203u);
}

struct TearCase {
  const char *Name;
  UINTN SecondFrom;  // pixel index where the second colour starts
  UINTN TearRow;
};
void PrintTo(const TearCase &Case, std::ostream *Out) { *Out << Case.Name; }


class RunnerTear : public testing::TestWithParam<TearCase> {};

// The second colour from any pixel to the end is a tear; its row is the
// row of that first pixel, whether the tear starts a row or not.
TEST_P(RunnerTear, SecondColourToTheEnd) {
  Screen S(10, 6, 0x00050505);
  S.From(GetParam().SecondFrom, 0xFF040404).At(0, 0, 0x7F050505);
  FrameSummary F = S.Summary();
  EXPECT_TRUE(ReservedBytesCleared(S));
  EXPECT_EQ(F.Kind, FrameKind::Tear);
  EXPECT_EQ(F.Rgb, 0x050505u);
  EXPECT_EQ(F.Below, 0x040404u);
  EXPECT_EQ(F.TearRow, GetParam().TearRow);
}

INSTANTIATE_TEST_SUITE_P(Cases, RunnerTear,
                         testing::Values(TearCase{"AtRowStart", 30, 3},
                                         TearCase{"MidRow", 34, 3},
                                         TearCase{"SecondPixel", 1, 0},
                                         TearCase{"LastPixel", 59, 5}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST(RunnerSummary, ThreeRunsAreOtherWithWhereTheFirstColourEnds) {
  Screen S(10, 6, 0x00000010);
  S.From(23, 0x00000020).From(40, 0x00000010);  // back to the first colour: no tear
  FrameSummary F = S.Summary();
  EXPECT_EQ(F.Kind, FrameKind::Other);
  EXPECT_EQ(F.Rgb, 0x10u);
  EXPECT_EQ(F.UniformRows, 2u);
  EXPECT_EQ(F.FirstOtherColumn, 3u);
}

TEST(RunnerSummary, OtherKeepsTheLowestSixColoursOfEvery251stPixel) {
  // 251 x 9: pixel 251*k is the first of row k. Seven distinct colours
  // there (one twice), reserved bytes set, and one colour only off the
  // sampled pixels.
  Screen S(251, 9, 0x00000000);
  const UINT32 Rows[9] = {0x900000, 0x800000, 0x100000, 0x700000, 0x200000,
                          0x100000, 0x600000, 0x300000, 0x400000};
  for (UINTN Row = 0; Row < 9; Row++) {
    for (UINTN X = 0; X < 251; X++) {
      S.At(X, Row, 0xEE000000 | Rows[Row]);
    }
  }
  S.At(5, 0, 0x000001);  // row 0 is not all one colour; never sampled
  FrameSummary F = S.Summary();
  EXPECT_TRUE(ReservedBytesCleared(S));
  ASSERT_EQ(F.Kind, FrameKind::Other);
  EXPECT_EQ(F.UniformRows, 0u);
  EXPECT_EQ(F.FirstOtherColumn, 5u);
  std::vector<UINT32> Colours(F.Colours, F.Colours + F.ColourCount);
  EXPECT_EQ(Colours,
            (std::vector<UINT32>{0x100000, 0x200000, 0x300000, 0x400000, 0x600000, 0x700000}));
}

// Every run length either side of the eight pixels taken at a time, from
// each start, ending at each pixel or not at all; reserved bytes, set on
// every pixel, never end it. In memory and in a frame buffer alike.
template <typename Pixel>
void ExpectEveryRunEnd() {
  constexpr UINT32 Colour = 0x00A1B2C3;
  for (UINTN Count = 0; Count <= 26; Count++) {
    for (UINTN From = 0; From <= Count; From++) {
      for (UINTN Other = From; Other <= Count; Other++) {
        std::vector<UINT32> Words(Count, 0xFF000000 | Colour);
        if (Other < Count) {
          Words[Other] ^= 0x00000100;  // one bit of green
        }
        const Pixel *Pixels = Words.data();
        EXPECT_EQ(EndOfRun(Pixels, From, Count, Colour), Other)
            << "count " << Count << ", from " << From;
      }
    }
  }
}

TEST(RunnerSummary, EndOfRunIsTheFirstOtherPixel) {
  ExpectEveryRunEnd<UINT32>();
  ExpectEveryRunEnd<volatile UINT32>();
}

TEST(RunnerSummary, ShowsSolidWantsTheColourAndTheModeSize) {
  Screen S(4, 3, 0x00424242);
  FrameSummary F = S.Summary();
  EXPECT_TRUE(ShowsSolid(F, 0x424242, 4, 3));
  EXPECT_FALSE(ShowsSolid(F, 0x424243, 4, 3));
  EXPECT_FALSE(ShowsSolid(F, 0x424242, 4, 4));
  S.At(3, 2, 0);
  EXPECT_FALSE(ShowsSolid(S.Summary(), 0x424242, 4, 3));
}

// ---- Crc32OfRepeatedWord ----------------------------------------------------

// CRC-32 bit by bit, from its definition: the reflected ISO 3309
// polynomial, the register started and finished inverted. Register is the
// running one (inverted), so that a long input can be taken in pieces.
UINT32 BitwiseCrcStep(UINT32 Register, const UINT8 *Bytes, UINTN Length) {
  for (UINTN Index = 0; Index < Length; Index++) {
    Register ^= Bytes[Index];
    for (int Bit = 0; Bit < 8; Bit++) {
      Register = (Register & 1) != 0 ? (Register >> 1) ^ 0xEDB88320 : Register >> 1;
    }
  }
  return Register;
}
UINT32 BitwiseCrc(const void *Bytes, UINTN Length) {
  return ~BitwiseCrcStep(0xFFFFFFFF, static_cast<const UINT8 *>(Bytes), Length);
}

TEST(RunnerRepeatedCrc, TheReferenceIsZlibs) {
  EXPECT_EQ(BitwiseCrc("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(BitwiseCrc("", 0), 0u);
}

// zlib.crc32 of the 4 x Count bytes, little-endian, worked out apart from
// this code: a black and a light gray 1280x800 screen.
TEST(RunnerRepeatedCrc, ZlibsValuesForWholeScreens) {
  EXPECT_EQ(Crc32OfRepeatedWord(0x00000000, 1280 * 800), 0x224F7986u);
  EXPECT_EQ(Crc32OfRepeatedWord(0x00FEFEFE, 1280 * 800), 0x90A590AEu);
}

class RunnerRepeatedCrcOf : public testing::TestWithParam<UINT32> {};

// Against the bitwise CRC of Word repeated, taken as the count grows, at
// every count of the table: none, one, two, odd ones, powers of two either
// side, and whole 1280x800 and 2048x2048 screens.
TEST_P(RunnerRepeatedCrcOf, EqualsTheBitwiseCrcOfTheWordRepeated) {
  const UINT32 Word = GetParam();
  const UINTN Counts[] = {0, 1, 2, 3, 7, 255, 256, 1001, 65535, 65536, 1280 * 800, 2048 * 2048};
  const UINT8 Bytes[4] = {UINT8(Word), UINT8(Word >> 8), UINT8(Word >> 16), UINT8(Word >> 24)};
  UINT32 Register = 0xFFFFFFFF;
  UINTN Taken = 0;
  for (UINTN Count : Counts) {
    for (; Taken < Count; Taken++) {
      Register = BitwiseCrcStep(Register, Bytes, 4);
    }
    EXPECT_EQ(Crc32OfRepeatedWord(Word, Count), ~Register) << "count " << Count;
  }
}

INSTANTIATE_TEST_SUITE_P(Words, RunnerRepeatedCrcOf,
                         testing::Values(0x00000000u, 0x00FFFFFFu, 0x00FEFEFEu, 0x00123456u,
                                         0x00000001u, 0x80000000u, 0xFFFFFFFFu),
                         [](const auto &Info) {
                           char Name[16];
                           std::snprintf(Name, sizeof(Name), "x%08X", unsigned(Info.param));
                           return std::string(Name);
                         });

// ---- The frame buffer against a readback --------------------------------------

struct Memory {
  std::vector<UINT8> Bytes;
  UINTN Stride;
  UINTN BytesPerPixel;
  void Set(UINTN X, UINTN Y, UINT32 Word) {
    for (UINTN Byte = 0; Byte < BytesPerPixel; Byte++) {
      Bytes[(Y * Stride + X) * BytesPerPixel + Byte] = UINT8(Word >> (8 * Byte));
    }
  }
};

struct FormatCase {
  const char *Name;
  EFI_GRAPHICS_PIXEL_FORMAT Format;
  EFI_PIXEL_BITMASK Masks;
  UINTN BytesPerPixel;
  UINT32 Rgb;        // a Blt colour
  UINT32 Word;       // the same colour in the frame buffer
  UINT32 Decoded;    // that word read back as a Blt colour
  UINT32 WrongWord;  // the colour with one channel off
  UINT32 OtherRgb;   // a second Blt colour, kept whole by the format
  UINT32 OtherWord;  // that colour in the frame buffer
};
void PrintTo(const FormatCase &Case, std::ostream *Out) { *Out << Case.Name; }

// Width 3 in rows of 5, every pixel Case.Word: the two pixels past the
// width hold garbage that must not be compared. The readback is all
// Case.Rgb with its reserved bytes set, as Blt may leave them.
struct FrameBufferFixture {
  static constexpr UINTN W = 3, H = 2, Stride = 5;
  const FormatCase &Case;
  PixelLayout Layout;
  Memory Frame;
  std::vector<UINT32> Readback;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION Info = {};
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE Mode = {};
  FrameBuffer Straight;

  explicit FrameBufferFixture(const FormatCase &Of)
      : Case(Of),
        Layout(LayoutOf(Of.Format, Of.Masks)),
        Frame{std::vector<UINT8>(Stride * H * Of.BytesPerPixel, 0x5A), Stride, Of.BytesPerPixel},
        Readback(W * H, 0xFF000000 | Of.Rgb) {
    for (UINTN Y = 0; Y < H; Y++) {
      for (UINTN X = 0; X < W; X++) {
        Frame.Set(X, Y, Case.Word);
      }
    }
    Info.PixelFormat = Case.Format;
    Info.PixelInformation = Case.Masks;
    Info.PixelsPerScanLine = Stride;
    Mode.Info = &Info;
    Mode.FrameBufferBase = EFI_PHYSICAL_ADDRESS(UINTN(Frame.Bytes.data()));
  }
  // The readback summarised as the runner does, and compared: the first
  // difference as {found, X, Y, Blt colour, frame buffer colour}.
  std::vector<UINT32> FirstDifference() {
    std::vector<UINT32> Summarised = Readback;
    FrameSummary Summary = SummariseFrame(Summarised.data(), W, H);
    FrameBufferDifference Found = CompareFrameBuffer(Straight, Readback.data(), Summary);
    return {Found.Found, UINT32(Found.X), UINT32(Found.Y), Found.Blt, Found.FrameBuffer};
  }
  std::vector<UINT32> Differs(UINTN X, UINTN Y, UINT32 Blt, UINT32 Word) const {
    return {true, UINT32(X), UINT32(Y), Blt, RgbOf(PixelOf(Word, Layout))};
  }
  const std::vector<UINT32> Same = {false, 0, 0, 0, 0};
};

class RunnerFrameBuffer : public testing::TestWithParam<FormatCase> {};

// A solid readback: one wrong pixel is found where it is.
TEST_P(RunnerFrameBuffer, ComparesEachFormatWithinTheWidth) {
  FrameBufferFixture F(GetParam());
  const FormatCase &Case = F.Case;
  ASSERT_TRUE(F.Layout.Linear);
  EXPECT_EQ(F.Layout.BytesPerPixel, Case.BytesPerPixel);
  EXPECT_EQ(RgbOf(PixelOf(Case.Word, F.Layout)), Case.Decoded);
  ASSERT_TRUE(F.Straight.Open(F.Mode));
  EXPECT_EQ(F.FirstDifference(), F.Same);

  F.Frame.Set(1, 1, Case.WrongWord);
  EXPECT_EQ(F.FirstDifference(), F.Differs(1, 1, Case.Rgb, Case.WrongWord));
}

// A readback of two colours is compared pixel by pixel: the frame buffer
// showing the second colour where the readback has it is the same; the
// first colour there, or a wrong pixel after it, is the first difference.
TEST_P(RunnerFrameBuffer, ComparesAReadbackOfTwoColoursPixelByPixel) {
  FrameBufferFixture F(GetParam());
  const FormatCase &Case = F.Case;
  ASSERT_TRUE(F.Straight.Open(F.Mode));
  F.Readback[2] = 0xFF000000 | Case.OtherRgb;  // (2,0)
  F.Frame.Set(2, 0, Case.OtherWord);
  EXPECT_EQ(F.FirstDifference(), F.Same);

  F.Frame.Set(0, 1, Case.WrongWord);
  EXPECT_EQ(F.FirstDifference(), F.Differs(0, 1, Case.Rgb, Case.WrongWord));

  F.Frame.Set(2, 0, Case.Word);
  EXPECT_EQ(F.FirstDifference(), F.Differs(2, 0, Case.OtherRgb, Case.Word));
}

INSTANTIATE_TEST_SUITE_P(
    Formats, RunnerFrameBuffer,
    testing::Values(
        // RGB: red in the lowest byte.
        FormatCase{"RGB", PixelRedGreenBlueReserved8BitPerColor, {}, 4, 0x112233, 0xFF332211,
                   0x112233, 0x00332212, 0x445566, 0xAA665544},
        FormatCase{"BGR", PixelBlueGreenRedReserved8BitPerColor, {}, 4, 0x112233, 0xFF112233,
                   0x112233, 0x00102233, 0x445566, 0xAA445566},
        // 5:6:5 in two bytes: the Blt colour agrees in its top bits only
        // (0x8C is 0x11 in five bits, 0x46 is 0x11 in six).
        FormatCase{"BitMask565", PixelBitMask, {0xF800, 0x07E0, 0x001F, 0}, 2, 0x8C46FF,
                   (0x11u << 11) | (0x11u << 5) | 0x1F, 0x8844F8,
                   (0x11u << 11) | (0x12u << 5) | 0x1F, 0x0800F8, (0x01u << 11) | 0x1F}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST(RunnerFrameBufferLayout, BltOnlyHasNoFrameBuffer) {
  EXPECT_FALSE(LayoutOf(PixelBltOnly, {}).Linear);
}

// ---- JSON ---------------------------------------------------------------------

std::string Text(const ByteBuffer &Buffer) { return std::string(Buffer.Bytes, Buffer.Length); }

struct EscapeCase {
  const char *Name;
  std::string Raw;
  std::string Json;
};
void PrintTo(const EscapeCase &Case, std::ostream *Out) { *Out << Case.Name; }


class RunnerJsonEscape : public testing::TestWithParam<EscapeCase> {};

TEST_P(RunnerJsonEscape, EscapesWhatJsonMust) {
  ByteBuffer Out = {};
  AppendJsonString(Out, GetParam().Raw.data(), GetParam().Raw.size());
  EXPECT_EQ(Text(Out), GetParam().Json);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunnerJsonEscape,
    testing::Values(EscapeCase{"Plain", "Loading error!", "\"Loading error!\""},
                    EscapeCase{"QuoteAndBackslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
                    EscapeCase{"LineEnds", "x\r\n", "\"x\\u000d\\u000a\""},
                    EscapeCase{"Nul", std::string("a\0b", 3), "\"a\\u0000b\""},
                    EscapeCase{"Delete", "\x7f", "\"\\u007f\""},
                    EscapeCase{"Utf8Bytes", "\xc3\xa9", "\"\\u00c3\\u00a9\""}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST(RunnerJson, WriterSeparatesItemsAndNests) {
  ByteBuffer Out = {};
  JsonWriter Json(Out);
  Json.Object().Key("a").Number(0).Key("b").Array().Number(18446744073709551615ull).Null();
  Json.Object().Close().Close();
  Json.Key("s").Hex(0x8000000000000003ull).Key("m").Hex(0xAA64, 4).Key("c").Hex(0x1F, 8);
  Json.Key("rgb").Colour(0x0A0B0C).Key("t").Bool(true).Close();
  EXPECT_EQ(Text(Out),
            "{\"a\":0,\"b\":[18446744073709551615,null,{}],\"s\":\"0x8000000000000003\","
            "\"m\":\"0xAA64\",\"c\":\"0x0000001F\",\"rgb\":\"#0a0b0c\",\"t\":true}");
}

TEST(RunnerJson, BufferGrowsPastItsFirstBlock) {
  ByteBuffer Out = {};
  std::string Expected;
  for (int Index = 0; Index < 3000; Index++) {
    char Character = char('a' + Index % 26);
    Out.Put(Character);
    Expected += Character;
  }
  EXPECT_FALSE(Out.Failed);
  EXPECT_EQ(Text(Out), Expected);
}

// ---- The next report number -------------------------------------------------------

struct NumberCase {
  const char *Name;
  std::vector<std::u16string> Files;
  UINTN Next;
};
void PrintTo(const NumberCase &Case, std::ostream *Out) { *Out << Case.Name; }


class RunnerReportNumber : public testing::TestWithParam<NumberCase> {};

TEST_P(RunnerReportNumber, OneMoreThanTheHighest) {
  ReportNumbering Numbering;
  for (const std::u16string &File : GetParam().Files) {
    Numbering.See(File.c_str());
  }
  EXPECT_EQ(Numbering.Next(), GetParam().Next);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunnerReportNumber,
    testing::Values(
        NumberCase{"None", {}, 1},
        NumberCase{"Gaps", {u"0001.json", u"0005.json", u"0003.json"}, 6},
        NumberCase{"ExtensionInAnyCase", {u"0002.json", u"0041.JSON"}, 42},
        NumberCase{"ForeignNames",
                   {u"0002.json", u"12345.json", u"0900.txt", u"0900.json.bak", u"abcd.json",
                    u"900.json", u".", u"..", u"0800.jso"},
                   3},
        NumberCase{"LastTaken", {u"0007.json", u"9999.json"}, 0},
        NumberCase{"OneBeforeLast", {u"9998.json"}, 9999}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST(RunnerReportName, FourDigitsAndTheExtension) {
  CHAR16 Name[10];
  ReportFileName(7, Name);
  EXPECT_EQ(std::u16string(Name), u"0007.json");
  ReportFileName(9999, Name);
  EXPECT_EQ(std::u16string(Name), u"9999.json");
}

// ---- The PE Machine ---------------------------------------------------------------

std::vector<UINT8> PeImage(UINT32 Lfanew, UINT16 Machine, UINTN Size) {
  std::vector<UINT8> Image(Size, 0);
  Image[0] = 'M';
  Image[1] = 'Z';
  std::memcpy(&Image[0x3C], &Lfanew, 4);
  if (UINT64(Lfanew) + 6 <= Size) {
    std::memcpy(&Image[Lfanew], "PE\0\0", 4);
    std::memcpy(&Image[Lfanew + 4], &Machine, 2);
  }
  return Image;
}

TEST(RunnerPeMachine, ReadsTheMachine) {
  std::vector<UINT8> Image = PeImage(0x80, 0xAA64, 0x200);
  UINT16 Machine = 0;
  const char *Why = nullptr;
  ASSERT_TRUE(ReadPeMachine(Image.data(), Image.size(), &Machine, &Why));
  EXPECT_EQ(Machine, 0xAA64);
  // The header right at the end of the file, to its last byte.
  Image = PeImage(0x1FA, 0x8664, 0x200);
  ASSERT_TRUE(ReadPeMachine(Image.data(), Image.size(), &Machine, &Why));
  EXPECT_EQ(Machine, 0x8664);
}

struct BadPeCase {
  const char *Name;
  std::vector<UINT8> Image;
  const char *Why;
};
void PrintTo(const BadPeCase &Case, std::ostream *Out) { *Out << Case.Name; }


class RunnerBadPe : public testing::TestWithParam<BadPeCase> {};

TEST_P(RunnerBadPe, SaysWhy) {
  UINT16 Machine = 0x1234;
  const char *Why = nullptr;
  const std::vector<UINT8> &Image = GetParam().Image;
  EXPECT_FALSE(ReadPeMachine(Image.data(), Image.size(), &Machine, &Why));
  ASSERT_NE(Why, nullptr);
  EXPECT_STREQ(Why, GetParam().Why);
  EXPECT_EQ(Machine, 0x1234);
}

std::vector<UINT8> WithoutMz() {
  std::vector<UINT8> Image = PeImage(0x80, 0x14C, 0x200);
  Image[0] = 'Z';
  return Image;
}

std::vector<UINT8> WithoutPe() {
  std::vector<UINT8> Image = PeImage(0x80, 0x14C, 0x200);
  Image[0x81] = 'X';
  return Image;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunnerBadPe,
    testing::Values(
        BadPeCase{"Empty", {}, "shorter than an MS-DOS header"},
        BadPeCase{"Short", std::vector<UINT8>(0x3F, 'M'), "shorter than an MS-DOS header"},
        BadPeCase{"NoMz", WithoutMz(), "no MZ signature"},
        BadPeCase{"LfanewPastTheEnd", PeImage(0x200, 0x14C, 0x200),
                  "e_lfanew points past the end of the file"},
        BadPeCase{"MachineCutOff", PeImage(0x1FB, 0x14C, 0x200),
                  "e_lfanew points past the end of the file"},
        BadPeCase{"LfanewHuge", PeImage(0xFFFFFFFC, 0x14C, 0x200),
                  "e_lfanew points past the end of the file"},
        BadPeCase{"NoPeSignature", WithoutPe(), "no PE signature at e_lfanew"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// ---- The firmware build's fingerprint -----------------------------------------

EFI_GUID Named(UINT32 Data1) { return {Data1, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}}; }

struct Listed {
  EFI_GUID Name;
  EFI_FV_FILETYPE Type;
  UINT64 Size;
};

// A driver and an application (EFI_FV_FILETYPE_DRIVER, _APPLICATION).
constexpr EFI_FV_FILETYPE kDriver = 0x07;
constexpr EFI_FV_FILETYPE kApplication = 0x09;

// The bytes hashed for Files, listed in their order.
std::vector<UINT8> Hashed(const std::vector<Listed> &Files) {
  std::vector<FirmwareFile> Room(Files.size());
  FirmwareFiles Firmware(Room.data(), Room.size());
  for (const Listed &File : Files) {
    EXPECT_TRUE(Firmware.Add(File.Name, File.Type, File.Size));
  }
  EXPECT_EQ(Firmware.Files(), Files.size());
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Firmware.Data());
  return std::vector<UINT8>(Bytes, Bytes + Firmware.Size());
}

// One file's bytes, as written out here: the GUID's 16, then the type and
// the size as 8 little-endian bytes each.
std::vector<UINT8> Entry(const EFI_GUID &Name, UINT64 Type, UINT64 Size) {
  const UINT8 *Guid = reinterpret_cast<const UINT8 *>(&Name);
  std::vector<UINT8> Bytes(Guid, Guid + sizeof(Name));
  for (UINT64 Value : {Type, Size}) {
    for (int Byte = 0; Byte < 8; Byte++) {
      Bytes.push_back(UINT8(Value >> (8 * Byte)));
    }
  }
  return Bytes;
}

TEST(RunnerFingerprint, SortedByTheBytesHashedInWhateverOrderListed) {
  // Two volumes' listings, one file in both. Named(0x100)'s first byte is
  // 00, Named(0x1)'s 01, so the order is the bytes', not Data1's value;
  // sizes 0x2000 and 0x101 likewise.
  std::vector<Listed> Files = {
      {Named(0x1), kDriver, 0x101},       {Named(0x100), kApplication, 0x5000},
      {Named(0x1), kApplication, 0x100},  {Named(0x1), kDriver, 0x2000},
      {Named(0x2), kDriver, 0x1000},      {Named(0x2), kDriver, 0x1000},
  };
  std::vector<UINT8> Expected;
  for (const auto &Bytes : {Entry(Named(0x100), kApplication, 0x5000), Entry(Named(0x1), kDriver, 0x2000),
                            Entry(Named(0x1), kDriver, 0x101), Entry(Named(0x1), kApplication, 0x100),
                            Entry(Named(0x2), kDriver, 0x1000), Entry(Named(0x2), kDriver, 0x1000)}) {
    Expected.insert(Expected.end(), Bytes.begin(), Bytes.end());
  }
  std::vector<UINTN> Order = {0, 1, 2, 3, 4, 5};
  do {
    std::vector<Listed> InOrder;
    for (UINTN Index : Order) {
      InOrder.push_back(Files[Index]);
    }
    ASSERT_EQ(Hashed(InOrder), Expected);
  } while (std::next_permutation(Order.begin(), Order.end()));
}

TEST(RunnerFingerprint, EachFieldOfAFileCounts) {
  const std::vector<Listed> Build = {{Named(0x1), kDriver, 0x3000}, {Named(0x2), kDriver, 0x1000}};
  const std::vector<UINT8> Hash = Hashed(Build);
  struct Change {
    const char *Name;
    Listed File;
  };
  for (const Change &Case : {Change{"name", {Named(0x3), kDriver, 0x3000}},
                             Change{"type", {Named(0x1), kApplication, 0x3000}},
                             Change{"size", {Named(0x1), kDriver, 0x3200}},
                             Change{"size above 4 GiB", {Named(0x1), kDriver, 0x100003000}}}) {
    std::vector<Listed> Other = Build;
    Other[0] = Case.File;
    EXPECT_NE(Hashed(Other), Hash) << Case.Name;
  }
}

TEST(RunnerFingerprint, AFullRoomKeepsWhatItHad) {
  FirmwareFile Room[2];
  FirmwareFiles Files(Room, 2);
  EXPECT_TRUE(Files.Add(Named(0x2), kDriver, 0x1000));
  EXPECT_TRUE(Files.Add(Named(0x3), kDriver, 0x1000));
  // Sorts first: a full room that still made way for it would lose Named(0x3).
  EXPECT_FALSE(Files.Add(Named(0x1), kDriver, 0x1000));
  EXPECT_EQ(Files.Files(), 2u);
  EXPECT_EQ(Files.Size(), 2 * sizeof(FirmwareFile));
  EXPECT_TRUE(Room[0].Name == Named(0x2));
  EXPECT_TRUE(Room[1].Name == Named(0x3));
}

struct FingerprintTextCase {
  UINT64 Files;
  UINT32 Crc;
  const char *Text;
};

TEST(RunnerFingerprint, Text) {
  for (const FingerprintTextCase &Case : {FingerprintTextCase{93, 0x0BADCAFE, "fv-93-0badcafe"},
                                          FingerprintTextCase{1, 0, "fv-1-00000000"},
                                          FingerprintTextCase{~UINT64(0), 0xFFFFFFFF,
                                                              "fv-18446744073709551615-ffffffff"}}) {
    char Text[kFingerprintRoom];
    std::memset(Text, 'x', sizeof(Text));
    EXPECT_EQ(FormatFingerprint(Case.Files, Case.Crc, Text), std::strlen(Case.Text));
    EXPECT_STREQ(Text, Case.Text);
  }
}

// ---- The owners of pool memory ----------------------------------------------------

TEST(RunnerPool, EachBlockIsFreedOnceByItsLastOwner) {
  long Before = gLiveBlocks;
  {
    PoolBlock<UINT32> First(16 * sizeof(UINT32));
    PoolBlock<UINT32> Second(std::move(First));
    EXPECT_TRUE(First.Empty());
    EXPECT_FALSE(Second.Empty());
    EXPECT_EQ(gLiveBlocks - Before, 1);
    Second = PoolBlock<UINT32>(8 * sizeof(UINT32));  // the first block goes
    EXPECT_EQ(gLiveBlocks - Before, 1);
    UINT32 **Into = Second.Receive();  // as LocateHandleBuffer is handed it
    EXPECT_EQ(gLiveBlocks - Before, 0);
    *Into = static_cast<UINT32 *>(PoolAllocate(sizeof(UINT32)));
    ByteBuffer Text;
    Text.Append("grows");
    EXPECT_EQ(gLiveBlocks - Before, 2);
  }
  EXPECT_EQ(gLiveBlocks - Before, 0);
}

// ---- The exerciser's findings -----------------------------------------------------

TEST(RunnerFindings, ResultLinesOnlyAndWhichFail) {
  const char Output[] =
      "GopExerciser facts\r\n"
      "facts.mode=pass 640x480\r\n"
      "blt.fill=fail at (3,4)\n"
      "framebuffer.base=n/a\r\r\n"
      "modes.set=skip\n"
      "note: key=pass\n"        // a space before the '=': prose
      "=pass\n"                 // no key
      "blt.copy=passing\n"      // no such result
      "invalid.null=fail";       // the last line, without its line feed
  ByteBuffer Buffer;
  Buffer.Append(Output);
  std::vector<std::pair<std::string, bool>> Seen;
  ForEachFinding(Buffer, [&](const char *Line, UINTN Length, bool Fail) {
    Seen.emplace_back(std::string(Line, Length), Fail);
  });
  std::vector<std::pair<std::string, bool>> Expected = {{"facts.mode=pass 640x480", false},
                                                        {"blt.fill=fail at (3,4)", true},
                                                        {"framebuffer.base=n/a", false},
                                                        {"modes.set=skip", false},
                                                        {"invalid.null=fail", true}};
  EXPECT_EQ(Seen, Expected);
}

// ---- OnUart -------------------------------------------------------------------

// A device path node: type, subtype, the length it claims, and its data
// (zeros, to the claimed length where that is longer than the header).
std::vector<UINT8> Node(UINT8 Type, UINT8 SubType, UINTN Claimed, UINTN Data) {
  std::vector<UINT8> Bytes = {Type, SubType, UINT8(Claimed), UINT8(Claimed >> 8)};
  Bytes.resize(4 + Data, 0);
  return Bytes;
}

std::vector<UINT8> Path(std::initializer_list<std::vector<UINT8>> Nodes) {
  std::vector<UINT8> Bytes;
  for (const std::vector<UINT8> &One : Nodes) {
    Bytes.insert(Bytes.end(), One.begin(), One.end());
  }
  return Bytes;
}

struct UartCase {
  const char *Name;
  std::vector<UINT8> Bytes;
  UINTN Size;  // the bytes OnUart is given; 0: all of them
  bool OnUart;
};

void PrintTo(const UartCase &Case, std::ostream *Out) { *Out << Case.Name; }

class RunnerOnUart : public testing::TestWithParam<UartCase> {};

const std::vector<UINT8> kAcpi = Node(0x02, 0x01, 12, 8);
const std::vector<UINT8> kPci = Node(0x01, 0x01, 6, 2);
const std::vector<UINT8> kUart = Node(0x03, 0x0E, 19, 15);
const std::vector<UINT8> kAnsi = Node(0x03, 0x0A, 20, 16);
const std::vector<UINT8> kEnd = Node(0x7F, 0xFF, 4, 0);

TEST_P(RunnerOnUart, FindsTheUartNodeBeforeTheEnd) {
  const UartCase &Case = GetParam();
  UINTN Size = Case.Size != 0 ? Case.Size : Case.Bytes.size();
  EXPECT_EQ(OnUart(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Case.Bytes.data()), Size),
            Case.OnUart);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunnerOnUart,
    testing::Values(
        UartCase{"TerminalOnASerialPort", Path({kAcpi, kPci, kAcpi, kUart, kAnsi, kEnd}), 0, true},
        UartCase{"ConsoleOnAScreen", Path({kAcpi, kPci, Node(0x02, 0x03, 8, 4), kEnd}), 0, false},
        UartCase{"UartAfterTheEnd", Path({kAcpi, kEnd, kUart, kEnd}), 0, false},
        UartCase{"ZeroLengthNodeBeforeIt", Path({kAcpi, Node(0x01, 0x01, 0, 2), kUart, kEnd}), 0, false},
        UartCase{"NodeClaimingPastTheBytes", Path({Node(0x01, 0x01, 300, 2), kUart, kEnd}), 0, false},
        UartCase{"BytesEndBeforeIt", Path({kAcpi, kPci, kUart, kEnd}), 12 + 6 + 3, false},
        UartCase{"UartFirst", Path({kUart, kEnd}), 0, true}),
    [](const testing::TestParamInfo<UartCase> &Info) { return std::string(Info.param.Name); });

}  // namespace

// ---- the lists of known faults (runner/KnownFaults.h) --------------------------

namespace {

// An entry line of \GrayRamp\known.txt: its conditions as given, the rest fixed.
std::string EntryLine(const std::string &Identity, const std::string &Driver, const std::string &Build,
                      const std::string &Arch, const std::string &Display, const std::string &Mode) {
  return "gop.blt_video_fill\tcase 1\t2026-12-24\twhy\t\tmine.toml, entry 1\t" + Identity + "\t" + Driver + "\t" +
         Build + "\t" + Arch + "\t" + Display + "\t" + Mode;
}

Span SpanOf(const char *Text) { return Span{Text, std::strlen(Text)}; }

struct HoldsCase {
  const char *Name;
  std::string Line;
  bool Holds;
};

TEST(RunnerKnownFaults, AnEntryHoldsWhereItsScopeArchAndDisplayAreTheBoardsAndItNamesNoMode) {
  BoardRun Run = {SpanOf("fv-111-adc4c30c"), SpanOf("pe-40960-0badc0de"), SpanOf("pci 1234:1111:030000"),
                  SpanOf("x64"), false, 0};
  const HoldsCase Cases[] = {
      {"the fingerprint", EntryLine("fv-1-00000000|fv-111-adc4c30c", "", "", "", "", ""), true},
      {"another fingerprint", EntryLine("fv-1-00000000", "", "", "", "", ""), false},
      {"no build scope at all", EntryLine("", "", "", "", "", ""), false},
      {"the driver", EntryLine("fv-1-00000000", "pe-40960-0badc0de", "", "", "", ""), true},
      {"another driver", EntryLine("", "pe-40960-0badc0df", "", "", "", ""), false},
      {"any build", EntryLine("", "", "any", "", "", ""), true},
      {"the arch", EntryLine("", "", "any", "ia32|x64", "", ""), true},
      {"another arch", EntryLine("", "", "any", "aa64", "", ""), false},
      {"a value that only starts as the arch", EntryLine("", "", "any", "x6", "", ""), false},
      {"the display", EntryLine("", "", "any", "", "pci 1af4:1050:038000|pci 1234:1111:030000", ""), true},
      {"another display", EntryLine("", "", "any", "", "pci 1af4:1050:038000", ""), false},
      {"a mode", EntryLine("", "", "any", "", "", "640x480"), false},
  };
  for (const HoldsCase &Case : Cases) {
    KnownList List;
    ASSERT_TRUE(ReadKnownList(Case.Line.data(), Case.Line.size(), List)) << Case.Name;
    ASSERT_EQ(List.Count, 1u) << Case.Name;
    EXPECT_EQ(Holds(List.Entries[0], Run), Case.Holds) << Case.Name;
  }
  // A display the probe could not tell, or none reported, is never a device's.
  for (const char *Display : {"unknown", ""}) {
    std::string Line = EntryLine("", "", "any", "", "unknown|", "");
    KnownList List;
    ASSERT_TRUE(ReadKnownList(Line.data(), Line.size(), List));
    BoardRun Unknown = Run;
    Unknown.Display = SpanOf(Display);
    EXPECT_FALSE(Holds(List.Entries[0], Unknown)) << Display;
  }
  // A board with no fingerprint (U-Boot) matches no identity, not even an empty one.
  std::string Line = EntryLine("fv-1-00000000||", "", "", "", "", "");
  KnownList List;
  ASSERT_TRUE(ReadKnownList(Line.data(), Line.size(), List));
  BoardRun NoFingerprint = Run;
  NoFingerprint.Identity = Span{};
  EXPECT_FALSE(Holds(List.Entries[0], NoFingerprint));
}

TEST(RunnerKnownFaults, TheListIsReadLineByLineItsNamesApartAndAnyOtherLinePassedOver) {
  std::string Text = "# a comment\r\n\ngop.mode_facts\tmode facts\r\n" + EntryLine("", "", "any", "", "", "") +
                     "\r\na line of three\tfields\tonly\n" + EntryLine("", "", "any", "", "", "");
  KnownList List;
  ASSERT_TRUE(ReadKnownList(Text.data(), Text.size(), List));
  EXPECT_EQ(List.Count, 2u);
  EXPECT_EQ(List.Refused, 1u);
  Span Name = CheckName(List, "gop.mode_facts");
  EXPECT_EQ(std::string(Name.Text, Name.Length), "mode facts");
  Span Unnamed = CheckName(List, "gop.frame_buffer");
  EXPECT_EQ(std::string(Unnamed.Text, Unnamed.Length), "gop.frame_buffer");
  const Span &Source = List.Entries[1].Field[kKnownSource];
  EXPECT_EQ(std::string(Source.Text, Source.Length), "mine.toml, entry 1");  // its CR left out
}

TEST(RunnerKnownFaults, AProbesValueIsItsFirstLineOfThatKeyWhole) {
  const char Output[] = "grayramp-probe=1\r\ndisplay_x=no\r\ndisplay=pci 1234:1111:030000\r\ndisplay=second\r\nend\r\n";
  Span Display = OutputValue(Output, sizeof(Output) - 1, "display");
  EXPECT_EQ(std::string(Display.Text, Display.Length), "pci 1234:1111:030000");
  EXPECT_EQ(OutputValue(Output, sizeof(Output) - 1, "driver_image").Length, 0u);
}

}  // namespace
