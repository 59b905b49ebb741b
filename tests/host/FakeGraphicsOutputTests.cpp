// The fake Graphics Output itself, through its slots, against results
// worked out by hand: the exerciser's tests take it as the correct
// firmware, so a fault of its own would pass for one of the exerciser's.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/host/FakeFirmware.h"

namespace {

using Pixel = EFI_GRAPHICS_OUTPUT_BLT_PIXEL;

// The tests take this as the colour of any pixel not drawn since SetModes or SetMode.
constexpr Pixel kBlack = {0, 0, 0, 0};

// A pixel that tells where it came from.
Pixel Mark(UINT8 X, UINT8 Y, UINT8 Tag) { return {X, Y, Tag, 0}; }

// Each test gets a fresh firmware and so a fresh screen. The helpers call through Protocol, as a
// firmware client would, and look at the outcome through Screen, so a call's status and its effect
// on the pixels are checked apart.
class FakeGraphicsOutputTest : public testing::Test {
 protected:
  // Mode 0's rows are one pixel longer in memory than on screen, so an offset worked out from the
  // width instead of the stride lands on the wrong pixel. Mode 1 reverses the channel order and
  // has no padding.
  void SetUp() override {
    // 4x3, rows of 5 pixels; and 2x2 RGB.
    Screen.SetModes({FakeMode(4, 3, PixelBlueGreenRedReserved8BitPerColor, 5),
                     FakeMode(2, 2, PixelRedGreenBlueReserved8BitPerColor, 2)},
                    0);
  }

  EFI_STATUS Blt(Pixel *Buffer, EFI_GRAPHICS_OUTPUT_BLT_OPERATION Operation, UINTN SourceX,
                 UINTN SourceY, UINTN DestinationX, UINTN DestinationY, UINTN Width,
                 UINTN Height, UINTN Delta) {
    // Coordinates and sizes are in pixels, but Delta is in bytes.
    return Protocol->Blt(Protocol, Buffer, Operation, SourceX, SourceY, DestinationX,
                         DestinationY, Width, Height, Delta);
  }

  // The screen's rows, top to bottom.
  std::vector<std::vector<Pixel>> Rows() const {
    // The size comes from the mode shown, so after SetMode(1) this gives 2 rows of 2 rather than 3
    // of 4. The padding pixel at the end of mode 0's rows is left out.
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &Shown = Screen.Modes[Screen.Shown];
    std::vector<std::vector<Pixel>> Result(Shown.VerticalResolution);
    for (UINTN Y = 0; Y < Shown.VerticalResolution; Y++) {
      for (UINTN X = 0; X < Shown.HorizontalResolution; X++) {
        Result[Y].push_back(Screen.ScreenPixel(X, Y));
      }
    }
    return Result;
  }

  // Each pixel of the screen marked with its position.
  void MarkScreen() {
    // The bounds are mode 0's 4x3, so this may be called only while that mode is shown. Tag 9
    // keeps screen pixels distinct from those of the buffers, which are tagged 7 or 0xEE.
    for (UINT8 Y = 0; Y < 3; Y++) {
      for (UINT8 X = 0; X < 4; X++) {
        Screen.SetScreenPixel(X, Y, Mark(X, Y, 9));
      }
    }
  }

  FakeFirmware Fake;
  // Screen points into Fake and Protocol into Screen, so the three must stay declared in this
  // order. The handle test adds a second output and goes on using Screen, so GraphicsOutputs must
  // not move its elements when it grows.
  FakeGraphicsOutput &Screen = Fake.GraphicsOutputs.front();
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Protocol = &Screen.Protocol;
};

TEST_F(FakeGraphicsOutputTest, ReportsTheModeShownAndItsFrameBuffer) {
  EXPECT_EQ(Screen.Mode.MaxMode, 2u);
  EXPECT_EQ(Screen.Mode.Mode, 0u);
  EXPECT_EQ(Screen.Mode.Info->HorizontalResolution, 4u);
  EXPECT_EQ(Screen.Mode.Info->PixelsPerScanLine, 5u);
  EXPECT_EQ(Screen.Mode.FrameBufferBase, EFI_PHYSICAL_ADDRESS(UINTN(Screen.Memory())));
  // The size counts the padding: 5 * 3 * 4 is 60 bytes, where the visible width would give 48.
  EXPECT_EQ(Screen.Mode.FrameBufferSize, 5u * 3 * 4);

  // BGR: blue, green, red, reserved in memory; (1,2) at (2 * 5 + 1) * 4.
  Pixel Colour = {0x11, 0x22, 0x33, 0};
  ASSERT_EQ(Blt(&Colour, EfiBltVideoFill, 0, 0, 1, 2, 1, 1, 0), EFI_SUCCESS);
  // This is byte 44. Counting rows by the visible width would give (2 * 4 + 1) * 4 = 36, another
  // pixel.
  const UINT8 *At = Screen.Memory() + (2 * 5 + 1) * 4;
  EXPECT_EQ(std::vector<UINT8>(At, At + 4), (std::vector<UINT8>{0x11, 0x22, 0x33, 0}));
}

TEST_F(FakeGraphicsOutputTest, FillsARectangle) {
  Pixel Colour = Mark(1, 2, 3);
  // The rectangle covers columns 1 to 2 and rows 1 to 2. It ends exactly at the screen's bottom, 1
  // + 2 = 3, which must still be accepted.
  ASSERT_EQ(Blt(&Colour, EfiBltVideoFill, 0, 0, 1, 1, 2, 2, 0), EFI_SUCCESS);

  Pixel C = Colour, K = kBlack;
  EXPECT_EQ(Rows(), (std::vector<std::vector<Pixel>>{{K, K, K, K}, {K, C, C, K}, {K, C, C, K}}));
}

TEST_F(FakeGraphicsOutputTest, BufferToVideoReadsRowsDeltaApartFromTheSource) {
  // A 3x3 buffer; its 2x2 from (1,1) to the screen's (0,0).
  std::vector<Pixel> Buffer;
  for (UINT8 Y = 0; Y < 3; Y++) {
    for (UINT8 X = 0; X < 3; X++) {
      Buffer.push_back(Mark(X, Y, 7));
    }
  }
  // Delta is the length of the buffer's whole row, 12 bytes, not of the 2 pixels copied. The copy
  // starts at element 1 * 3 + 1 = 4 and its second row at element 7.
  ASSERT_EQ(Blt(Buffer.data(), EfiBltBufferToVideo, 1, 1, 0, 0, 2, 2, 3 * sizeof(Pixel)),
            EFI_SUCCESS);

  Pixel K = kBlack;
  EXPECT_EQ(Rows(), (std::vector<std::vector<Pixel>>{{Mark(1, 1, 7), Mark(2, 1, 7), K, K},
                                                     {Mark(1, 2, 7), Mark(2, 2, 7), K, K},
                                                     {K, K, K, K}}));
}

TEST_F(FakeGraphicsOutputTest, VideoToBltBufferWritesAtTheDestinationRowsDeltaApart) {
  MarkScreen();
  // A filler unlike any screen mark, so a write outside the destination rectangle shows.
  Pixel S = Mark(0xEE, 0xEE, 0xEE);
  std::vector<Pixel> Buffer(3 * 3, S);

  // Here the source is on the screen and the destination in the buffer, so Delta spaces the
  // destination's rows: the screen's (2,1) goes to element 1 * 3 + 1 = 4.
  ASSERT_EQ(Blt(Buffer.data(), EfiBltVideoToBltBuffer, 2, 1, 1, 1, 2, 2, 3 * sizeof(Pixel)),
            EFI_SUCCESS);

  EXPECT_EQ(Buffer, (std::vector<Pixel>{S, S, S,                           //
                                        S, Mark(2, 1, 9), Mark(3, 1, 9),   //
                                        S, Mark(2, 2, 9), Mark(3, 2, 9)}));
}

// Overlapping copies move the rectangle whole, whichever way they go.
TEST_F(FakeGraphicsOutputTest, VideoToVideoMovesAnOverlappingRectangleWhole) {
  MarkScreen();
  // Moving down, a plain copy from the top row would overwrite row 1 before reading it: (2,2)
  // would then get Mark(0, 0) instead of Mark(1, 1).
  ASSERT_EQ(Blt(nullptr, EfiBltVideoToVideo, 0, 0, 1, 1, 3, 2, 0), EFI_SUCCESS);
  EXPECT_EQ(Rows(), (std::vector<std::vector<Pixel>>{
                        {Mark(0, 0, 9), Mark(1, 0, 9), Mark(2, 0, 9), Mark(3, 0, 9)},
                        {Mark(0, 1, 9), Mark(0, 0, 9), Mark(1, 0, 9), Mark(2, 0, 9)},
                        {Mark(0, 2, 9), Mark(0, 1, 9), Mark(1, 1, 9), Mark(2, 1, 9)}}));

  MarkScreen();
  // Moving up is the opposite trap: copying the bottom row first would put Mark(2, 2) at (0,0)
  // instead of Mark(1, 1). No single fixed row order passes both moves.
  ASSERT_EQ(Blt(nullptr, EfiBltVideoToVideo, 1, 1, 0, 0, 3, 2, 0), EFI_SUCCESS);
  EXPECT_EQ(Rows(), (std::vector<std::vector<Pixel>>{
                        {Mark(1, 1, 9), Mark(2, 1, 9), Mark(3, 1, 9), Mark(3, 0, 9)},
                        {Mark(1, 2, 9), Mark(2, 2, 9), Mark(3, 2, 9), Mark(3, 1, 9)},
                        {Mark(0, 2, 9), Mark(1, 2, 9), Mark(2, 2, 9), Mark(3, 2, 9)}}));
}

// One call that must be refused. Name also becomes part of the test's name, so it must be unique
// and hold only letters, digits and underscores.
struct RefusedCase {
  const char *Name;
  EFI_GRAPHICS_OUTPUT_BLT_OPERATION Operation;
  UINTN SourceX, SourceY, DestinationX, DestinationY, Width, Height;
  bool NullBuffer;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RefusedCase.
void PrintTo(const RefusedCase &Case, std::ostream *Stream) { *Stream << Case.Name; }

class FakeGraphicsOutputRefusedTest : public FakeGraphicsOutputTest,
                                      public testing::WithParamInterface<RefusedCase> {};

TEST_P(FakeGraphicsOutputRefusedTest, ReturnsInvalidParameterAndDrawsNothing) {
  const RefusedCase &Case = GetParam();
  // On a marked screen even a stray black pixel shows up against Before.
  MarkScreen();
  std::vector<std::vector<Pixel>> Before = Rows();
  std::vector<Pixel> Buffer(16, Mark(0xEE, 0xEE, 0xEE));

  // EXPECT rather than ASSERT, so a wrong status still lets the checks below tell whether
  // something was drawn or written.
  EXPECT_EQ(Blt(Case.NullBuffer ? nullptr : Buffer.data(), Case.Operation, Case.SourceX,
                Case.SourceY, Case.DestinationX, Case.DestinationY, Case.Width, Case.Height, 0),
            EFI_INVALID_PARAMETER);

  EXPECT_EQ(Rows(), Before);
  EXPECT_EQ(Buffer, std::vector<Pixel>(16, Mark(0xEE, 0xEE, 0xEE)));
}

// With this as X and a width of 2 the sum wraps to 1, which looks like it fits in 4 columns. A
// bounds check that simply adds the two would let it through.
constexpr UINTN kHuge = ~UINTN(0);

// The edge cases overrun by little: 3 + 2 = 5 of 4 columns, 2 + 2 = 4 of 3 rows, and (4,3) is just
// past the last pixel (3,2). Video to video has one case for each end, as both rectangles lie on
// the screen. The last case has a valid rectangle, so only its operation can be refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, FakeGraphicsOutputRefusedTest,
    testing::Values(
        RefusedCase{"FillPastTheRightEdge", EfiBltVideoFill, 0, 0, 3, 0, 2, 1, false},
        RefusedCase{"FillAtTheCorner", EfiBltVideoFill, 0, 0, 4, 3, 1, 1, false},
        RefusedCase{"FillWrappingAround", EfiBltVideoFill, 0, 0, kHuge, 0, 2, 1, false},
        RefusedCase{"FillWithNoColour", EfiBltVideoFill, 0, 0, 0, 0, 1, 1, true},
        RefusedCase{"FillOfNoWidth", EfiBltVideoFill, 0, 0, 0, 0, 0, 1, false},
        RefusedCase{"ToVideoPastTheBottom", EfiBltBufferToVideo, 0, 0, 0, 2, 1, 2, false},
        RefusedCase{"ToBufferFromPastTheEdge", EfiBltVideoToBltBuffer, 3, 2, 0, 0, 2, 1, false},
        RefusedCase{"VideoToVideoToPastTheEdge", EfiBltVideoToVideo, 0, 0, 3, 0, 2, 1, false},
        RefusedCase{"VideoToVideoFromPastTheEdge", EfiBltVideoToVideo, 0, 2, 0, 0, 1, 2, false},
        RefusedCase{"UnknownOperation", EfiGraphicsOutputBltOperationMax, 0, 0, 0, 0, 1, 1,
                    false}),
    [](const testing::TestParamInfo<RefusedCase> &Info) { return Info.param.Name; });

TEST_F(FakeGraphicsOutputTest, SetModeShowsTheModeClearedAndReportsIt) {
  MarkScreen();
  EFI_PHYSICAL_ADDRESS Base = Screen.Mode.FrameBufferBase;

  ASSERT_EQ(Protocol->SetMode(Protocol, 1), EFI_SUCCESS);

  EXPECT_EQ(Screen.Shown, 1u);
  EXPECT_EQ(Screen.Mode.Mode, 1u);
  EXPECT_EQ(Screen.Mode.Info->HorizontalResolution, 2u);
  EXPECT_EQ(Screen.Mode.Info->PixelFormat, PixelRedGreenBlueReserved8BitPerColor);
  // The frame buffer stays at the same address across the change; only its size and layout differ.
  EXPECT_EQ(Screen.Mode.FrameBufferBase, Base);
  EXPECT_EQ(Screen.Mode.FrameBufferSize, 2u * 2 * 4);
  EXPECT_EQ(Rows(), (std::vector<std::vector<Pixel>>(2, std::vector<Pixel>(2, kBlack))));
  // RGB: red first in memory.
  Pixel Colour = {0x11, 0x22, 0x33, 0};
  ASSERT_EQ(Blt(&Colour, EfiBltVideoFill, 0, 0, 1, 0, 1, 1, 0), EFI_SUCCESS);
  // Pixel (1,0) starts at byte 4. The same colour lay as 0x11, 0x22, 0x33 in mode 0, so the order
  // follows the mode and not the Blt pixel.
  EXPECT_EQ(std::vector<UINT8>(Screen.Memory() + 4, Screen.Memory() + 8),
            (std::vector<UINT8>{0x33, 0x22, 0x11, 0}));

  // Mode 2 equals MaxMode, the first number out of range. The refusal must leave the mode and the
  // drawn pixel as they were, so it may not clear the screen first. QueryMode refuses the same
  // number with another status.
  EXPECT_EQ(Protocol->SetMode(Protocol, 2), EFI_UNSUPPORTED);
  EXPECT_EQ(Screen.Mode.Mode, 1u);
  EXPECT_EQ(Screen.ScreenPixel(1, 0).Red, 0x33);
}

TEST_F(FakeGraphicsOutputTest, QueryModeHandsOutAPoolCopy) {
  UINTN Size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = nullptr;
  // Mode 1 is asked for while mode 0 is shown, so the answer must come from the mode's number.
  ASSERT_EQ(Protocol->QueryMode(Protocol, 1, &Size, &Info), EFI_SUCCESS);
  EXPECT_EQ(Size, 36u);
  EXPECT_EQ(Info->HorizontalResolution, 2u);
  EXPECT_EQ(Info->PixelsPerScanLine, 2u);
  // The caller owns the copy and must free it.
  EXPECT_EQ(Fake.OutstandingPool().count(Info), 1u);
  EXPECT_EQ(Fake.FreePool(Info), EFI_SUCCESS);

  EXPECT_EQ(Protocol->QueryMode(Protocol, 2, &Size, &Info), EFI_INVALID_PARAMETER);
  // A refused query must leave no allocation behind.
  EXPECT_TRUE(Fake.OutstandingPool().empty());
}

TEST_F(FakeGraphicsOutputTest, BitMaskPixelsAreLittleEndianWordsOfTheirBytes) {
  Screen.SetModes({FakeMode(3, 1, PixelBitMask, 3, {0xF800, 0x07E0, 0x001F, 0})}, 0);
  // The masks together reach bit 15, so a pixel takes 2 bytes.
  EXPECT_EQ(Screen.Mode.FrameBufferSize, 3u * 2);

  Pixel Colour = {0x08, 0x80, 0xFF, 0};  // blue, green, red
  // Red gives 31 << 11, green 32 << 5 and blue 1 << 0, together 0xFC01, stored low byte first.
  ASSERT_EQ(Blt(&Colour, EfiBltVideoFill, 0, 0, 1, 0, 1, 1, 0), EFI_SUCCESS);

  // 0b11111 100000 00001: red's top 5 bits, green's top 6, blue's top 5.
  EXPECT_EQ(std::vector<UINT8>(Screen.Memory() + 2, Screen.Memory() + 4),
            (std::vector<UINT8>{0x01, 0xFC}));
  Pixel Seen = Screen.ScreenPixel(1, 0);
  // Red loses its low 3 bits and comes back as 0xF8, not stretched to 0xFF. Green and blue had no
  // bits below those kept, so they return exact.
  EXPECT_EQ(Seen.Red, 0xF8);
  EXPECT_EQ(Seen.Green, 0x80);
  EXPECT_EQ(Seen.Blue, 0x08);
}

TEST_F(FakeGraphicsOutputTest, ListsItsHandlesWithTheirProtocolsAndDevicePaths) {
  FakeGraphicsOutput &Second = Fake.AddGraphicsOutput(8, 8);
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  ASSERT_EQ(Fake.BootServices.LocateHandleBuffer(ByProtocol, &kFirmwareGraphicsOutputGuid,
                                                 nullptr, &Count, &Handles),
            EFI_SUCCESS);
  ASSERT_EQ(Count, 2u);
  EXPECT_EQ(Handles[0], Screen.Handle());
  EXPECT_EQ(Handles[1], Second.Handle());

  VOID *Interface = nullptr;
  EXPECT_EQ(Fake.BootServices.HandleProtocol(Handles[1], &kFirmwareGraphicsOutputGuid,
                                             &Interface),
            EFI_SUCCESS);
  EXPECT_EQ(Interface, &Second.Protocol);
  ASSERT_EQ(Fake.BootServices.HandleProtocol(Handles[1], &kFirmwareDevicePathGuid, &Interface),
            EFI_SUCCESS);
  // The path ends with the end node, after the ACPI, PCI and _ADR nodes.
  const UINT8 *Path = static_cast<const UINT8 *>(Interface);
  EXPECT_EQ(std::vector<UINT8>(Path + 26, Path + 30), (std::vector<UINT8>{0x7F, 0xFF, 4, 0}));
  CHAR16 *Text = Fake.DevicePathToText.ConvertDevicePathToText(
      static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Interface), false, false);
  ASSERT_NE(Text, nullptr);
  EXPECT_EQ(std::u16string(Text), u"PciRoot(0x0)/Pci(0x3,0x0)/AcpiAdr(0x80010100)");
  EXPECT_EQ(Fake.FreePool(Text), EFI_SUCCESS);
  EXPECT_EQ(Fake.FreePool(Handles), EFI_SUCCESS);
  EXPECT_TRUE(Fake.OutstandingPool().empty());

  Fake.RemoveGraphicsOutputs();
  EXPECT_EQ(Fake.BootServices.LocateHandleBuffer(ByProtocol, &kFirmwareGraphicsOutputGuid,
                                                 nullptr, &Count, &Handles),
            EFI_NOT_FOUND);
}

}  // namespace
