// startup/CompilerSupport.c, built for this machine with memset and memcpy
// renamed (see CMakeLists.txt): every byte of the range written, none
// outside it, the value truncated to a byte, the destination returned.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

extern "C" void *CompilerSupportMemset(void *Destination, int Value, size_t Count);
extern "C" void *CompilerSupportMemcpy(void *Destination, const void *Source, size_t Count);

namespace {

constexpr size_t kGuardBytes = 16;
constexpr unsigned char kGuard = 0xA5;  // no case writes it, so an overwrite shows

std::string Hex(unsigned Byte) {
  char Text[8];
  std::snprintf(Text, sizeof(Text), "0x%02X", Byte);
  return Text;
}

// Count bytes at Offset past a 16-byte-aligned place, with guard bytes on
// both sides; Offset varies the alignment of the destination.
class GuardedDestination {
 public:
  GuardedDestination(size_t Offset, size_t Count)
      : Start(kGuardBytes + Offset), Bytes(Start + Count + kGuardBytes, kGuard) {}

  unsigned char *Destination() { return Bytes.data() + Start; }

  // The destination holds Range and every guard byte is untouched. Names
  // the first wrong byte by its place from the destination, so a write just
  // before it shows as Destination[-1].
  testing::AssertionResult Holds(const std::vector<unsigned char> &Range) const {
    for (size_t Index = 0; Index < Bytes.size(); Index++) {
      bool InRange = Index >= Start && Index - Start < Range.size();
      unsigned Expected = InRange ? Range[Index - Start] : kGuard;
      if (Bytes[Index] != Expected) {
        return testing::AssertionFailure()
               << "Destination[" << (std::ptrdiff_t(Index) - std::ptrdiff_t(Start)) << "] is "
               << Hex(Bytes[Index]) << ", expected " << Hex(Expected)
               << (InRange ? "" : " (a guard byte)");
      }
    }
    return testing::AssertionSuccess();
  }

 private:
  size_t Start;
  std::vector<unsigned char> Bytes;
};

struct MemsetCase {
  const char *Name;
  size_t Offset;
  size_t Count;
  int Value;
  unsigned char Written;  // Value converted to unsigned char
};

void PrintTo(const MemsetCase &Case, std::ostream *Stream) { *Stream << Case.Name; }

class CompilerSupportMemsetTest : public testing::TestWithParam<MemsetCase> {};

TEST_P(CompilerSupportMemsetTest, FillsExactlyTheRangeAndReturnsTheDestination) {
  const MemsetCase &Case = GetParam();
  ASSERT_NE(Case.Written, kGuard);
  GuardedDestination Buffer(Case.Offset, Case.Count);

  EXPECT_EQ(CompilerSupportMemset(Buffer.Destination(), Case.Value, Case.Count),
            Buffer.Destination());

  EXPECT_TRUE(Buffer.Holds(std::vector<unsigned char>(Case.Count, Case.Written)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompilerSupportMemsetTest,
    testing::Values(MemsetCase{"ZeroLength", 0, 0, 0x5A, 0x5A},
                    MemsetCase{"ZeroLengthUnaligned", 3, 0, 0xFF, 0xFF},
                    MemsetCase{"OneByte", 0, 1, 0x5A, 0x5A},
                    MemsetCase{"OneByteUnaligned", 1, 1, 0x00, 0x00},
                    MemsetCase{"ThreeBytesTopBitSet", 1, 3, 0x80, 0x80},
                    MemsetCase{"SevenBytes", 3, 7, 0xFF, 0xFF},
                    MemsetCase{"SeventeenBytes", 5, 17, 0x01, 0x01},
                    MemsetCase{"ValueTruncatedToFF", 0, 9, 0x1FF, 0xFF},
                    MemsetCase{"ValueTruncatedToZero", 2, 5, 0x100, 0x00},
                    MemsetCase{"NegativeValue", 6, 11, -2, 0xFE},
                    MemsetCase{"Long", 0, 4097, 0x3C, 0x3C},
                    MemsetCase{"LongUnaligned", 7, 4095, 0xC3, 0xC3}),
    [](const testing::TestParamInfo<MemsetCase> &Info) { return Info.param.Name; });

struct MemcpyCase {
  const char *Name;
  size_t DestinationOffset;
  size_t Count;
};

void PrintTo(const MemcpyCase &Case, std::ostream *Stream) { *Stream << Case.Name; }

// Bytes that differ from their neighbours and from the guard, so that a
// shifted, missing or extra byte shows.
std::vector<unsigned char> SourcePattern(size_t Count) {
  std::vector<unsigned char> Pattern;
  for (size_t Index = 0; Index < Count; Index++) {
    auto Byte = static_cast<unsigned char>(Index * 37 + 11);
    Pattern.push_back(Byte == kGuard ? 0x00 : Byte);
  }
  return Pattern;
}

class CompilerSupportMemcpyTest : public testing::TestWithParam<MemcpyCase> {};

TEST_P(CompilerSupportMemcpyTest, CopiesExactlyTheRangeAndReturnsTheDestination) {
  const MemcpyCase &Case = GetParam();
  const std::vector<unsigned char> Pattern = SourcePattern(Case.Count);
  // A heap block of exactly Count bytes: AddressSanitizer stops the test at
  // any read outside it.
  std::unique_ptr<unsigned char[]> Source(new unsigned char[Case.Count]);
  std::copy(Pattern.begin(), Pattern.end(), Source.get());
  GuardedDestination Buffer(Case.DestinationOffset, Case.Count);

  EXPECT_EQ(CompilerSupportMemcpy(Buffer.Destination(), Source.get(), Case.Count),
            Buffer.Destination());

  EXPECT_TRUE(Buffer.Holds(Pattern));
  EXPECT_EQ(std::vector<unsigned char>(Source.get(), Source.get() + Case.Count), Pattern)
      << "the source changed";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompilerSupportMemcpyTest,
    testing::Values(MemcpyCase{"ZeroLength", 0, 0}, MemcpyCase{"ZeroLengthUnaligned", 3, 0},
                    MemcpyCase{"OneByte", 0, 1}, MemcpyCase{"OneByteUnaligned", 1, 1},
                    MemcpyCase{"ThreeBytes", 1, 3}, MemcpyCase{"SevenBytes", 3, 7},
                    MemcpyCase{"SeventeenBytes", 5, 17}, MemcpyCase{"EveryByteValueButTheGuard", 2, 256},
                    MemcpyCase{"Long", 0, 4097}, MemcpyCase{"LongUnaligned", 7, 4095}),
    [](const testing::TestParamInfo<MemcpyCase> &Info) { return Info.param.Name; });

}  // namespace
