// The start-up layer through EfiMain: tables recorded, the shell's UCS-2
// arguments handed to main as UTF-8, main called once, its result returned,
// and the pool left as it was found. main here is FakeMain, which records
// what it was given (CallMain's call is renamed by the build).

#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "startup/Library.h"
#include "tests/host/FakeFirmware.h"
#include "uefi/Protocol/ShellInterface.h"
#include "uefi/Protocol/ShellParameters.h"

// Runs the start-up code's EfiMain on the host against a FakeFirmware and checks what reached main
// and what was asked of the firmware. A test puts shell argument lists on the fake's image handle,
// calls EfiMain, and FakeMain appends a snapshot to gMainInvocations. The test then compares that
// snapshot, the returned status and the fake's call log with what it expects. FakeMain is a plain
// C function with no access to the fixture, so the two share file-level globals. SetUp must reset
// these before a run, and gMainResult has to be set before EfiMain is called.
extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

// What main was given, taken during the call. The strings are copies because the block behind argv
// is expected to be freed by the time a test looks at them.
struct MainInvocation {
  int Argc;
  std::vector<std::string> Arguments;  // argv[0] to argv[argc - 1]
  bool ArgvEndsWithNull;               // argv[argc] == NULL
  EFI_HANDLE ImageHandle;              // the globals as main saw them
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_BOOT_SERVICES *BootServices;
  size_t CallsBeforeMain;  // length of the fake's log when main was called
  bool ArgvInOnePoolBlock;  // the array and every string in one live block
};

// A list rather than a single record, so that no call and a second call both show up in its size.
std::vector<MainInvocation> gMainInvocations;
int gMainResult = 0;
// Borrowed from the running fixture: set in SetUp, cleared in TearDown, null between tests.
FakeFirmware *gFakeForMain = nullptr;

// The whole range of Length bytes must lie within the block, whose end is exclusive. In a block of
// 32 bytes, 8 bytes at offset 24 fit because 24 + 8 = 32, while 9 bytes there do not.
bool InsideBlock(const void *Start, size_t Length, const std::pair<VOID *const, UINTN> &Block) {
  auto *First = static_cast<const char *>(Start);
  auto *BlockStart = static_cast<const char *>(Block.first);
  return First >= BlockStart && First + Length <= BlockStart + Block.second;
}

// Finds the live block that holds the whole pointer array, then requires the strings to lie in
// that same block. The entries before argv[argc] must not be null, since strlen reads them. With
// Argc 0 just the terminating slot is checked.
bool ArgvInOnePoolBlock(int Argc, char **Argv) {
  for (const auto &Block : gFakeForMain->OutstandingPool()) {
    // The extra slot is the terminating null: with Argc 2 and 8-byte pointers the array takes 24
    // bytes.
    if (!InsideBlock(Argv, (size_t(Argc) + 1) * sizeof(char *), Block)) {
      continue;
    }
    for (int Index = 0; Index < Argc; Index++) {
      // The + 1 takes in the terminating zero, so a string whose last byte falls outside the block
      // is refused.
      if (!InsideBlock(Argv[Index], std::strlen(Argv[Index]) + 1, Block)) {
        return false;
      }
    }
    return true;
  }
  return false;
}

}  // namespace

extern "C" int FakeMain(int argc, char **argv) {
  // The globals and the log length are read on entry, so the record shows the state at the moment
  // of the call and not what EfiMain does afterwards.
  MainInvocation Invocation = {argc, {}, false, gImageHandle, gST, gBS, gFakeForMain->Log.size(),
                               false};
  // Such a call is still recorded, so the number of calls stays right. Both argv flags stay false,
  // which fails the tests that check them.
  if (argv == nullptr || argc < 0) {
    gMainInvocations.push_back(Invocation);  // main may always read argv[0]: a fault
    return gMainResult;
  }
  // For argc 0 this reads argv[0], so even an empty list needs an array with one null slot.
  Invocation.ArgvEndsWithNull = argv[argc] == nullptr;
  Invocation.ArgvInOnePoolBlock = ArgvInOnePoolBlock(argc, argv);
  for (int Index = 0; Index < argc; Index++) {
    Invocation.Arguments.push_back(argv[Index]);
  }
  gMainInvocations.push_back(Invocation);
  return gMainResult;
}

namespace {

// A UCS-2 argument list laid out as the shell lays it out; a nullopt entry
// stands for a null pointer in Argv.
class ShellArgv {
 public:
  explicit ShellArgv(std::vector<std::optional<std::u16string>> Arguments)
      : Strings(std::move(Arguments)) {
    // Iterates by reference over the member: pointers into copies would dangle after each pass,
    // and short strings keep their characters inside the string object itself. Strings must not
    // change after this loop.
    for (std::optional<std::u16string> &String : Strings) {
      Pointers.push_back(String ? String->data() : nullptr);
    }
    // The terminator is not counted by Argc(): two arguments give Argc 2 and three pointers. It
    // also makes Argv() non-null for an empty list.
    Pointers.push_back(nullptr);
  }
  // A copy's Pointers would still point into the strings of the object it was copied from.
  // Declaring this also removes the implicit move.
  ShellArgv(const ShellArgv &) = delete;
  ShellArgv &operator=(const ShellArgv &) = delete;

  CHAR16 **Argv() { return Pointers.data(); }
  UINTN Argc() const { return Strings.size(); }

 private:
  std::vector<std::optional<std::u16string>> Strings;
  std::vector<CHAR16 *> Pointers;
};

class StartupTest : public testing::Test {
 protected:
  // The globals outlive a test. Clearing the three start-up globals means that a right value seen
  // by main was written during this run and not left by an earlier one.
  void SetUp() override {
    gImageHandle = nullptr;
    gST = nullptr;
    gBS = nullptr;
    gMainInvocations.clear();
    gMainResult = 0;
    gFakeForMain = &Fake;
  }
  // Fake is destroyed after this returns, so pointers to it or its tables must not stay behind in
  // the globals.
  void TearDown() override {
    gFakeForMain = nullptr;
    gImageHandle = nullptr;
    gST = nullptr;
    gBS = nullptr;
  }

  EFI_STATUS RunEfiMain() { return EfiMain(Fake.ImageHandle, &Fake.SystemTable); }

  // Installs EFI_SHELL_PARAMETERS_PROTOCOL with Arguments on the image handle.
  void StartFromShell(ShellArgv &Arguments) {
    // The fake is given the address of this member, and the member points into Arguments, so the
    // caller must keep Arguments alive until EfiMain has returned.
    Parameters = {Arguments.Argv(), Arguments.Argc(), nullptr, nullptr, nullptr};
    Fake.InstallOnImageHandle(kFirmwareShellParametersGuid, &Parameters);
  }

  // Every block handed out was freed once, after main returned, and nothing
  // else was freed.
  void ExpectPoolBalanced() {
    std::vector<VOID *> Allocated;
    for (const AllocatePoolCall &Call : Fake.CallsOf<AllocatePoolCall>()) {
      // A failed allocation is logged with a null buffer and owes no free. Frees are not filtered
      // this way, so FreePool on null makes the lists differ.
      if (Call.Buffer != nullptr) {
        Allocated.push_back(Call.Buffer);
      }
    }
    std::vector<VOID *> Freed;
    for (const FreePoolCall &Call : Fake.CallsOf<FreePoolCall>()) {
      Freed.push_back(Call.Buffer);
    }
    // Sorting allows blocks to be freed in any order while duplicates still count: a block
    // allocated once and freed twice leaves Freed one entry longer.
    std::sort(Allocated.begin(), Allocated.end());
    std::sort(Freed.begin(), Freed.end());
    EXPECT_EQ(Freed, Allocated);
    EXPECT_TRUE(Fake.OutstandingPool().empty());
    // CallsBeforeMain belongs to one particular call, so the order is checked only when main was
    // called exactly once. Log entries 0 to CallsBeforeMain - 1 came before it.
    if (gMainInvocations.size() == 1) {
      for (size_t Index = 0; Index < gMainInvocations[0].CallsBeforeMain; Index++) {
        EXPECT_FALSE(std::holds_alternative<FreePoolCall>(Fake.Log[Index]))
            << "freed before main was called: " << Describe(Fake.Log[Index]);
      }
    }
  }

  FakeFirmware Fake;
  EFI_SHELL_PARAMETERS_PROTOCOL Parameters = {};
};

TEST_F(StartupTest, RecordsTheTablesBeforeCallingMain) {
  ShellArgv Arguments({u"GrayRamp.efi"});
  StartFromShell(Arguments);

  RunEfiMain();

  // Stops the test here if main was not called, since the lines below index the first record.
  ASSERT_EQ(gMainInvocations.size(), 1u);
  EXPECT_EQ(gMainInvocations[0].ImageHandle, Fake.ImageHandle);
  EXPECT_EQ(gMainInvocations[0].SystemTable, &Fake.SystemTable);
  EXPECT_EQ(gMainInvocations[0].BootServices, &Fake.BootServices);
}

// Where the arguments come from: the UEFI Shell's protocol, the EFI 1.10
// Shell's interface, both or neither.
using Ucs2List = std::vector<std::optional<std::u16string>>;

struct ArgumentSourceCase {
  const char *Name;
  std::optional<Ucs2List> ShellParameters;  // nullopt: not installed
  std::optional<Ucs2List> ShellInterface;
  std::vector<std::string> Expected;
};

// Shown as its name in test output, where the default dumps its bytes.
void PrintTo(const ArgumentSourceCase &Case, std::ostream *Stream) { *Stream << Case.Name; }

class StartupArgumentSourceTest : public StartupTest,
                                  public testing::WithParamInterface<ArgumentSourceCase> {};

TEST_P(StartupArgumentSourceTest, HandsMainTheShellsArguments) {
  const ArgumentSourceCase &Case = GetParam();
  // Both lists are built even if their protocol stays uninstalled, so that they live at test scope
  // and outlast the EfiMain call that reads them.
  ShellArgv ParametersArgv(Case.ShellParameters.value_or(Ucs2List{}));
  ShellArgv InterfaceArgv(Case.ShellInterface.value_or(Ucs2List{}));
  EFI_SHELL_INTERFACE Interface = {};
  if (Case.ShellParameters) {
    StartFromShell(ParametersArgv);
  }
  if (Case.ShellInterface) {
    Interface.ImageHandle = Fake.ImageHandle;
    Interface.Argv = InterfaceArgv.Argv();
    Interface.Argc = InterfaceArgv.Argc();
    Fake.InstallOnImageHandle(kFirmwareShellInterfaceGuid, &Interface);
  }

  EXPECT_EQ(RunEfiMain(), EFI_SUCCESS);

  ASSERT_EQ(gMainInvocations.size(), 1u);
  const MainInvocation &Main = gMainInvocations[0];
  EXPECT_EQ(Main.Argc, int(Case.Expected.size()));
  EXPECT_EQ(Main.Arguments, Case.Expected);
  EXPECT_TRUE(Main.ArgvEndsWithNull);
  // An empty argument list may be passed without using the pool, so the block and the allocation
  // count are checked only when arguments are expected.
  if (!Case.Expected.empty()) {
    EXPECT_TRUE(Main.ArgvInOnePoolBlock);
    ASSERT_EQ(Fake.CallsOf<AllocatePoolCall>().size(), 1u);
    EXPECT_EQ(Fake.CallsOf<AllocatePoolCall>()[0].PoolType, EfiLoaderData);
  }
  // Shell protocols are only looked at, on our own image handle.
  for (const OpenProtocolCall &Call : Fake.CallsOf<OpenProtocolCall>()) {
    EXPECT_EQ(Call.Handle, Fake.ImageHandle);
    EXPECT_TRUE(Call.Protocol == kFirmwareShellParametersGuid ||
                Call.Protocol == kFirmwareShellInterfaceGuid);
    EXPECT_TRUE(Call.HasInterface);
    EXPECT_EQ(Call.AgentHandle, Fake.ImageHandle);
    EXPECT_EQ(Call.ControllerHandle, nullptr);
    EXPECT_EQ(Call.Attributes, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  }
  ExpectPoolBalanced();
}

// In the case with both sources the lists differ in length, 2 against 3, so taking the count from
// one and the strings from the other would show. A null entry must keep its place as an empty
// string: three entries still give argc 3, with "x" at index 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartupArgumentSourceTest,
    testing::Values(
        ArgumentSourceCase{"Neither", std::nullopt, std::nullopt, {}},
        ArgumentSourceCase{"ShellParameters",
                           Ucs2List{u"GrayRamp.efi", u"-x", u"two words"},
                           std::nullopt,
                           {"GrayRamp.efi", "-x", "two words"}},
        ArgumentSourceCase{
            "ShellInterfaceOnly", std::nullopt, Ucs2List{u"old.efi", u"arg"}, {"old.efi", "arg"}},
        ArgumentSourceCase{"BothPreferShellParameters",
                           Ucs2List{u"new.efi", u"p"},
                           Ucs2List{u"old.efi", u"i", u"j"},
                           {"new.efi", "p"}},
        ArgumentSourceCase{"ShellParametersWithNoArguments", Ucs2List{}, std::nullopt, {}},
        ArgumentSourceCase{"NullEntryIsEmpty",
                           Ucs2List{u"GrayRamp.efi", std::nullopt, u"x"},
                           std::nullopt,
                           {"GrayRamp.efi", "", "x"}}),
    [](const testing::TestParamInfo<ArgumentSourceCase> &Info) { return Info.param.Name; });

// The count claims 3 entries but there is no array, so the count must not be believed: main gets
// argc 0 and a valid, null-terminated argv.
TEST_F(StartupTest, ShellParametersWithNullArgvGiveNoArguments) {
  Parameters = {nullptr, 3, nullptr, nullptr, nullptr};
  Fake.InstallOnImageHandle(kFirmwareShellParametersGuid, &Parameters);

  EXPECT_EQ(RunEfiMain(), EFI_SUCCESS);

  ASSERT_EQ(gMainInvocations.size(), 1u);
  EXPECT_EQ(gMainInvocations[0].Argc, 0);
  EXPECT_TRUE(gMainInvocations[0].ArgvEndsWithNull);
  ExpectPoolBalanced();
}

// Overloaded on the string type, so a plain literal picks this version and a u"" literal the UCS-2
// one.
std::string Repeat(const std::string &Text, size_t Count) {
  std::string Result;
  for (size_t Index = 0; Index < Count; Index++) {
    Result += Text;
  }
  return Result;
}

std::u16string Repeat(const std::u16string &Text, size_t Count) {
  std::u16string Result;
  for (size_t Index = 0; Index < Count; Index++) {
    Result += Text;
  }
  return Result;
}

struct Utf8Case {
  const char *Name;
  std::u16string Ucs2;
  std::string Utf8;
};

// Keeps the long cases, up to 30,000 bytes of UTF-8, out of the test output.
void PrintTo(const Utf8Case &Case, std::ostream *Stream) { *Stream << Case.Name; }

class StartupUtf8Test : public StartupTest, public testing::WithParamInterface<Utf8Case> {};

TEST_P(StartupUtf8Test, ConvertsTheArgument) {
  const Utf8Case &Case = GetParam();
  // The argument under test sits between two fixed ones, so a wrong size or an overrun shows in a
  // neighbour.
  ShellArgv Arguments({u"GrayRamp.efi", Case.Ucs2, u"after"});
  StartFromShell(Arguments);

  EXPECT_EQ(RunEfiMain(), EFI_SUCCESS);

  ASSERT_EQ(gMainInvocations.size(), 1u);
  const MainInvocation &Main = gMainInvocations[0];
  ASSERT_EQ(Main.Argc, 3);
  EXPECT_EQ(Main.Arguments[0], "GrayRamp.efi");
  EXPECT_EQ(Main.Arguments[1], Case.Utf8);
  EXPECT_EQ(Main.Arguments[2], "after");  // the conversion stayed in its own string
  EXPECT_TRUE(Main.ArgvEndsWithNull);
  EXPECT_TRUE(Main.ArgvInOnePoolBlock);
  ExpectPoolBalanced();
}

const char16_t kHigh = 0xD800;  // the first high surrogate
const char16_t kLow = 0xDC00;   // the first low surrogate
const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The cases sit on both sides of the points where the UTF-8 length changes: U+07FF takes 2 bytes,
// U+0800 takes 3. A pair joins into one code point, so 0xD800 0xDC00 is U+10000 in 4 bytes. An
// unpaired surrogate becomes U+FFFD, and in HighThenPair the first high one must not consume the
// second, giving 3 + 4 bytes. The long cases stress the size calculation: 10,000 units give 30,000
// bytes for U+20AC but 20,000 as pairs, so 3 bytes per unit is the worst case.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartupUtf8Test,
    testing::Values(
        Utf8Case{"Ascii", u"Hello, world ~", "Hello, world ~"},
        Utf8Case{"Empty", u"", ""},
        Utf8Case{"TwoBytesFirst", u"\u0080", "\xC2\x80"},
        Utf8Case{"TwoBytes", u"gr\u00E4y", "gr\xC3\xA4y"},
        Utf8Case{"TwoBytesLast", u"\u07FF", "\xDF\xBF"},
        Utf8Case{"ThreeBytesFirst", u"\u0800", "\xE0\xA0\x80"},
        Utf8Case{"ThreeBytes", u"\u20AC\u732B", "\xE2\x82\xAC\xE7\x8C\xAB"},
        Utf8Case{"ThreeBytesLast", u"\uFFFF", "\xEF\xBF\xBF"},
        Utf8Case{"SurrogatePair", u"\U0001F600", "\xF0\x9F\x98\x80"},
        Utf8Case{"FirstSupplementary", std::u16string{kHigh, kLow}, "\xF0\x90\x80\x80"},
        Utf8Case{"LastSupplementary", u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
        Utf8Case{"LoneHighSurrogate", std::u16string{u'a', kHigh, u'b'}, "a" + kReplacement + "b"},
        Utf8Case{"LoneLowSurrogate", std::u16string{u'a', kLow, u'b'}, "a" + kReplacement + "b"},
        Utf8Case{"HighSurrogateAtEnd", std::u16string{u'a', 0xDBFF}, "a" + kReplacement},
        Utf8Case{"ReversedPair", std::u16string{kLow, kHigh}, kReplacement + kReplacement},
        Utf8Case{"HighThenPair", std::u16string{kHigh, kHigh, kLow},
                 kReplacement + "\xF0\x90\x80\x80"},
        Utf8Case{"LongAscii", std::u16string(10000, u'x'), std::string(10000, 'x')},
        Utf8Case{"LongThreeBytes", std::u16string(10000, u'\u20AC'),
                 Repeat("\xE2\x82\xAC", 10000)},
        Utf8Case{"LongSurrogatePairs", Repeat(u"\U0001F600", 5000),
                 Repeat("\xF0\x9F\x98\x80", 5000)},
        Utf8Case{"LongLoneSurrogates", std::u16string(10000, kHigh), Repeat(kReplacement, 10000)}),
    [](const testing::TestParamInfo<Utf8Case> &Info) { return Info.param.Name; });

class StartupExitStatusTest : public StartupTest,
                              public testing::WithParamInterface<std::tuple<int, bool>> {};

TEST_P(StartupExitStatusTest, ReturnsMainsResult) {
  auto [Result, FromShell] = GetParam();
  gMainResult = Result;
  ShellArgv Arguments({u"GrayRamp.efi", u"x"});
  if (FromShell) {
    StartFromShell(Arguments);
  }

  // The results used here are not negative, so widening to EFI_STATUS keeps the number: 42 comes
  // back as 42, even though that is no error status.
  EXPECT_EQ(RunEfiMain(), EFI_STATUS(Result));

  EXPECT_EQ(gMainInvocations.size(), 1u);
  ExpectPoolBalanced();
}

INSTANTIATE_TEST_SUITE_P(Results, StartupExitStatusTest,
                         testing::Combine(testing::Values(0, 1, 42, 255, 0x7FFFFFFF),
                                          testing::Bool()),
                         [](const auto &Info) {
                           return "Returns" + std::to_string(std::get<0>(Info.param)) +
                                  (std::get<1>(Info.param) ? "_FromShell" : "_NoShell");
                         });

// main's int cannot hold a 64-bit error status: -N is the error with code N.
class StartupErrorResultTest
    : public StartupTest,
      public testing::WithParamInterface<std::tuple<std::tuple<int, EFI_STATUS>, bool>> {};

TEST_P(StartupErrorResultTest, ReturnsTheErrorOfThatCode) {
  auto [Case, FromShell] = GetParam();
  auto [Result, Expected] = Case;
  gMainResult = Result;
  ShellArgv Arguments({u"GopExerciser.efi", u"x"});
  if (FromShell) {
    StartFromShell(Arguments);
  }

  EXPECT_EQ(RunEfiMain(), Expected);

  EXPECT_EQ(gMainInvocations.size(), 1u);
  ExpectPoolBalanced();
}

// The result -2 must come back as the error bit with code 2, EFI_INVALID_PARAMETER. INT32_MIN is
// the edge: its magnitude 0x80000000 does not fit in an int, so the negation has to be done in a
// wider type.
INSTANTIATE_TEST_SUITE_P(
    Results, StartupErrorResultTest,
    testing::Combine(testing::Values(std::make_tuple(-2, EFI_INVALID_PARAMETER),
                                     std::make_tuple(MainError(EFI_UNSUPPORTED), EFI_UNSUPPORTED),
                                     std::make_tuple(MainError(EFI_NOT_FOUND), EFI_NOT_FOUND),
                                     std::make_tuple(INT32_MIN, EFI_ERROR_BIT | 0x80000000)),
                     testing::Bool()),
    [](const auto &Info) {
      // Named after the expected status, because a minus sign is not allowed in a gtest name.
      return StatusName(std::get<1>(std::get<0>(Info.param))) +
             (std::get<1>(Info.param) ? "_FromShell" : "_NoShell");
    });

// What a failing AllocatePool leaves in *Buffer.
enum class FailedAllocationWrites { Nothing, Null, StalePointer, Garbage };

std::string WritesName(FailedAllocationWrites Writes) {
  switch (Writes) {
    case FailedAllocationWrites::Nothing:
      return "WritesNothing";
    case FailedAllocationWrites::Null:
      return "WritesNull";
    case FailedAllocationWrites::StalePointer:
      return "WritesStalePointer";
    case FailedAllocationWrites::Garbage:
      return "WritesGarbage";
  }
  // Reached only for a value outside the four enumerators.
  return "";
}

void PrintTo(FailedAllocationWrites Writes, std::ostream *Stream) { *Stream << WritesName(Writes); }

class StartupAllocatePoolFailureTest
    : public StartupTest,
      public testing::WithParamInterface<std::tuple<EFI_STATUS, FailedAllocationWrites>> {};

TEST_P(StartupAllocatePoolFailureTest, ReturnsOutOfResourcesWithoutCallingMain) {
  auto [Status, Writes] = GetParam();
  // The stale pointer is memory the program does not own: poisoned, so
  // that AddressSanitizer stops the test at any read or write through it.
  constexpr unsigned char kStaleByte = 0x5A;
  // The known fill lets the comparison at the end notice a changed byte even in a build without
  // AddressSanitizer, where the poisoning macros do nothing.
  std::vector<unsigned char> StaleBlock(4096, kStaleByte);
  VOID *Garbage = reinterpret_cast<VOID *>(uintptr_t(0xAFAFAFAFAFAFAFA0));  // not mapped
  Fake.AllocatePoolStatus = Status;
  switch (Writes) {
    case FailedAllocationWrites::Nothing:
      break;
    case FailedAllocationWrites::Null:
      Fake.AllocatePoolFailureBuffer = nullptr;
      break;
    case FailedAllocationWrites::StalePointer:
      Fake.AllocatePoolFailureBuffer = StaleBlock.data();
      break;
    case FailedAllocationWrites::Garbage:
      Fake.AllocatePoolFailureBuffer = Garbage;
      break;
  }
  ShellArgv Arguments({u"GrayRamp.efi", u"x"});
  // Arguments are needed here so that EfiMain has something to allocate for; otherwise the failure
  // might not be met.
  StartFromShell(Arguments);

  ASAN_POISON_MEMORY_REGION(StaleBlock.data(), StaleBlock.size());
  EFI_STATUS Result = RunEfiMain();
  // Must come before the comparison below and before the vector is freed, as both would touch
  // poisoned memory.
  ASAN_UNPOISON_MEMORY_REGION(StaleBlock.data(), StaleBlock.size());

  // The firmware's own status is not passed on: EFI_DEVICE_ERROR from AllocatePool also ends as
  // EFI_OUT_OF_RESOURCES.
  EXPECT_EQ(Result, EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(gMainInvocations.empty());
  ASSERT_EQ(Fake.CallsOf<AllocatePoolCall>().size(), 1u);  // the failure was met
  EXPECT_EQ(Fake.CallsOf<AllocatePoolCall>()[0].Buffer, nullptr);
  for (const FreePoolCall &Call : Fake.CallsOf<FreePoolCall>()) {
    ADD_FAILURE() << "nothing was allocated, yet it called " << Describe(Call);
  }
  EXPECT_TRUE(Fake.OutstandingPool().empty());
  EXPECT_EQ(StaleBlock, std::vector<unsigned char>(StaleBlock.size(), kStaleByte));
}

// Three statuses times four buffer behaviours give 12 tests, so success has to be judged by the
// status and not by what is in the buffer.
INSTANTIATE_TEST_SUITE_P(
    ErrorStatuses, StartupAllocatePoolFailureTest,
    testing::Combine(testing::Values(EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER,
                                     EFI_DEVICE_ERROR),
                     testing::Values(FailedAllocationWrites::Nothing, FailedAllocationWrites::Null,
                                     FailedAllocationWrites::StalePointer,
                                     FailedAllocationWrites::Garbage)),
    [](const auto &Info) {
      return StatusName(std::get<0>(Info.param)) + "_" + WritesName(std::get<1>(Info.param));
    });

}  // namespace
