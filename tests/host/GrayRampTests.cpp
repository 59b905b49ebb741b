// The application against the fake firmware: the sweep's exact call log,
// and what it does when the lookup fails or the firmware misbehaves.

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "application/GrayRamp.h"
#include "startup/Library.h"
#include "tests/host/FakeFirmware.h"
#include "uefi/Protocol/ShellParameters.h"

// The application's main, renamed by the build (see CMakeLists.txt).
extern "C" int GrayRampMain(int argc, char **argv);
extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

// What GrayRamp must do: 255 fills, levels 0 to 254, each followed by a
// 5 ms pause.
constexpr UINT32 kLevels = 255;
constexpr UINTN kPauseMicroseconds = 5000;
constexpr char16_t kFailureText[] = u"Loading Graphics_Output_Protocol error!\r\n";

struct Resolution {
  UINTN Width;
  UINTN Height;
};

LocateProtocolCall ExpectedLookup() {
  return LocateProtocolCall{kFirmwareGraphicsOutputGuid, nullptr,
                            reinterpret_cast<VOID **>(&gGraphicsOutput)};
}

// One level's fill: on Target (none if null) at Size.
struct Fill {
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Target;
  Resolution Size;
};

// The full log of a run: the lookup, then every level filled as FillAt(level)
// says and followed by a pause.
template <class FillFunction>
std::vector<FakeCall> ExpectedSweepOf(FillFunction FillAt) {
  std::vector<FakeCall> Log = {ExpectedLookup()};
  for (UINT32 Level = 0; Level < kLevels; Level++) {
    Fill Expected = FillAt(Level);
    if (Expected.Target != nullptr) {
      EFI_GRAPHICS_OUTPUT_BLT_PIXEL Gray = {UINT8(Level), UINT8(Level), UINT8(Level), 0};
      Log.push_back(BltCall{Expected.Target, Gray, EfiBltVideoFill, 0, 0, 0, 0,
                            Expected.Size.Width, Expected.Size.Height, 0});
    }
    Log.push_back(StallCall{kPauseMicroseconds});
  }
  return Log;
}

// Every level filled on Target (if not null) at the resolution
// ResolutionAt(level).
template <class ResolutionFunction>
std::vector<FakeCall> ExpectedSweep(EFI_GRAPHICS_OUTPUT_PROTOCOL *Target,
                                    ResolutionFunction ResolutionAt) {
  return ExpectedSweepOf([&](UINT32 Level) {
    return Fill{Target, Target != nullptr ? ResolutionAt(Level) : Resolution{}};
  });
}

std::vector<FakeCall> ExpectedSweep(FakeGraphicsOutput &Target) {
  Resolution Size = {Target.Info.HorizontalResolution, Target.Info.VerticalResolution};
  return ExpectedSweep(&Target.Protocol, [Size](UINT32) { return Size; });
}

// Compares logs call by call and names the first difference, rather than
// printing five hundred calls.
testing::AssertionResult LogsMatch(const std::vector<FakeCall> &Actual,
                                   const std::vector<FakeCall> &Expected) {
  for (size_t Index = 0; Index < Actual.size() && Index < Expected.size(); Index++) {
    if (!(Actual[Index] == Expected[Index])) {
      return testing::AssertionFailure() << "call " << Index << " is " << Describe(Actual[Index])
                                         << ", expected " << Describe(Expected[Index]);
    }
  }
  if (Actual.size() != Expected.size()) {
    auto Failure = testing::AssertionFailure();
    Failure << Actual.size() << " calls, expected " << Expected.size();
    if (Actual.size() > Expected.size()) {
      Failure << "; the first extra one is " << Describe(Actual[Expected.size()]);
    } else {
      Failure << "; the first missing one is " << Describe(Expected[Actual.size()]);
    }
    return Failure;
  }
  return testing::AssertionSuccess();
}

// Calls main directly, with the tables in place as EfiMain leaves them.
class GrayRampTest : public testing::Test {
 protected:
  void SetUp() override {
    gImageHandle = Fake.ImageHandle;
    gST = &Fake.SystemTable;
    gBS = &Fake.BootServices;
    gGraphicsOutput = nullptr;
  }
  void TearDown() override {
    gImageHandle = nullptr;
    gST = nullptr;
    gBS = nullptr;
  }

  int RunMain() {
    char ProgramName[] = "GrayRamp.efi";
    char *Argv[] = {ProgramName, nullptr};
    return GrayRampMain(1, Argv);
  }

  FakeFirmware Fake;
  FakeGraphicsOutput &Screen = Fake.GraphicsOutputs.front();
};

// Warnings have the top bit clear: the lookup succeeded.
class GrayRampSuccessfulLookupTest : public GrayRampTest,
                                     public testing::WithParamInterface<EFI_STATUS> {};

TEST_P(GrayRampSuccessfulLookupTest, FillsEveryLevelThenPausesAndPrintsNothing) {
  Fake.LocateProtocolStatus = GetParam();

  EXPECT_EQ(RunMain(), 0);

  // The exact log also shows that nothing was printed and the mode was
  // never changed: either would be an extra call.
  EXPECT_TRUE(LogsMatch(Fake.Log, ExpectedSweep(Screen)));
  EXPECT_EQ(gGraphicsOutput, &Screen.Protocol);
}

INSTANTIATE_TEST_SUITE_P(SuccessAndWarnings, GrayRampSuccessfulLookupTest,
                         testing::Values(EFI_SUCCESS, EFI_WARN_UNKNOWN_GLYPH,
                                         EFI_WARN_DELETE_FAILURE),
                         [](const auto &Info) { return StatusName(Info.param); });

class GrayRampFailedLookupTest
    : public GrayRampTest,
      public testing::WithParamInterface<std::tuple<EFI_STATUS, bool>> {};

TEST_P(GrayRampFailedLookupTest, PrintsTheMessageOnceAndDrawsNothing) {
  auto [Status, WritesInstanceBeforeFailing] = GetParam();
  Fake.LocateProtocolStatus = Status;
  Fake.LocateProtocolInterface = WritesInstanceBeforeFailing ? &Screen.Protocol : nullptr;

  EXPECT_EQ(RunMain(), 0);

  ASSERT_FALSE(Fake.Log.empty());
  EXPECT_EQ(Fake.Log.front(), FakeCall(ExpectedLookup()));
  // After the lookup only text: no fill, no pause.
  for (size_t Index = 1; Index < Fake.Log.size(); Index++) {
    EXPECT_TRUE(std::holds_alternative<OutputStringCall>(Fake.Log[Index]))
        << "call " << Index << " is " << Describe(Fake.Log[Index]);
  }
  for (const OutputStringCall &Call : Fake.CallsOf<OutputStringCall>()) {
    EXPECT_EQ(Call.This, &Fake.ConOut);
  }
  EXPECT_EQ(Fake.ConsoleText(), kFailureText);
  EXPECT_EQ(gGraphicsOutput, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    ErrorStatuses, GrayRampFailedLookupTest,
    testing::Combine(testing::Values(EFI_NOT_FOUND, EFI_UNSUPPORTED, EFI_DEVICE_ERROR,
                                     EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES,
                                     EFI_LOAD_ERROR, EFI_ACCESS_DENIED, EFI_SECURITY_VIOLATION,
                                     EFI_ERROR_BIT),
                     testing::Bool()),
    [](const auto &Info) {
      return StatusName(std::get<0>(Info.param)) +
             (std::get<1>(Info.param) ? "_InstanceWritten" : "_NullWritten");
    });

TEST_F(GrayRampTest, SuccessWithNullInterfaceOnlyPauses) {
  Fake.LocateProtocolInterface = nullptr;

  EXPECT_EQ(RunMain(), 0);

  EXPECT_TRUE(LogsMatch(Fake.Log, ExpectedSweep(nullptr, [](UINT32) { return Resolution{}; })));
}

class GrayRampFailingBltTest : public GrayRampTest,
                               public testing::WithParamInterface<EFI_STATUS> {};

TEST_P(GrayRampFailingBltTest, StillFillsEveryLevelAndPauses) {
  Fake.BltStatus = GetParam();

  EXPECT_EQ(RunMain(), 0);

  EXPECT_TRUE(LogsMatch(Fake.Log, ExpectedSweep(Screen)));
}

INSTANTIATE_TEST_SUITE_P(ErrorStatuses, GrayRampFailingBltTest,
                         testing::Values(EFI_DEVICE_ERROR, EFI_UNSUPPORTED, EFI_INVALID_PARAMETER),
                         [](const auto &Info) { return StatusName(Info.param); });

// Another agent (a timer, a driver) may change the mode while we pause or
// draw: either the resolution in the current Info changes, or Mode->Info is
// replaced by the new mode's, as SetMode does.
struct ModeChangeCase {
  const char *Name;
  bool DuringBlt;        // else during the Stall
  bool ReplacesInfo;     // else changes the current Info in place
  UINT32 FirstNewLevel;  // the change happens in the service call before it
};

// Shown as its name in test output, where the default dumps its bytes.
void PrintTo(const ModeChangeCase &Case, std::ostream *Stream) { *Stream << Case.Name; }

class GrayRampModeChangeTest : public GrayRampTest,
                               public testing::WithParamInterface<ModeChangeCase> {};

TEST_P(GrayRampModeChangeTest, LaterFillsUseTheNewResolution) {
  const ModeChangeCase &Case = GetParam();
  const Resolution Old = {Screen.Info.HorizontalResolution, Screen.Info.VerticalResolution};
  const Resolution New = {640, 480};
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION NewInfo = Screen.Info;
  NewInfo.HorizontalResolution = UINT32(New.Width);
  NewInfo.VerticalResolution = UINT32(New.Height);
  NewInfo.PixelsPerScanLine = UINT32(New.Width);

  UINT32 CallsSeen = 0;
  Fake.AfterCall = [&](const FakeCall &Call) {
    bool Counts = Case.DuringBlt ? std::holds_alternative<BltCall>(Call)
                                 : std::holds_alternative<StallCall>(Call);
    // During a Blt the change comes after the previous level's fill, during
    // a Stall after the previous level's pause: both before FirstNewLevel.
    if (Counts && ++CallsSeen == Case.FirstNewLevel) {
      if (Case.ReplacesInfo) {
        Screen.Mode.Mode = 1;
        Screen.Mode.Info = &NewInfo;
      } else {
        Screen.Info = NewInfo;
      }
    }
  };

  EXPECT_EQ(RunMain(), 0);

  EXPECT_TRUE(LogsMatch(Fake.Log, ExpectedSweep(&Screen.Protocol, [&](UINT32 Level) {
                          return Level < Case.FirstNewLevel ? Old : New;
                        })));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GrayRampModeChangeTest,
    testing::Values(ModeChangeCase{"InPlaceDuringStallAfterFirstLevel", false, false, 1},
                    ModeChangeCase{"InPlaceDuringStallMidway", false, false, 100},
                    ModeChangeCase{"NewInfoDuringStallMidway", false, true, 100},
                    ModeChangeCase{"NewInfoDuringStallBeforeLastLevel", false, true, 254},
                    ModeChangeCase{"NewInfoDuringBltMidway", true, true, 100},
                    ModeChangeCase{"InPlaceDuringBltMidway", true, false, 100}),
    [](const testing::TestParamInfo<ModeChangeCase> &Info) { return Info.param.Name; });

// The Graphics Output pointer itself may change mid-sweep, to another
// instance or to null: each level fills whatever gGraphicsOutput holds at
// its step, and pauses either way.
enum class Instance { Located, Other, None };

struct PointerChange {
  UINT32 FirstLevel;  // made in the service call just before this level
  Instance To;
};

struct PointerChangeCase {
  const char *Name;
  bool DuringBlt;  // else during the Stall; a change in a Blt needs a fill to happen in
  std::vector<PointerChange> Changes;
};

void PrintTo(const PointerChangeCase &Case, std::ostream *Stream) { *Stream << Case.Name; }

class GrayRampPointerChangeTest : public GrayRampTest,
                                  public testing::WithParamInterface<PointerChangeCase> {};

TEST_P(GrayRampPointerChangeTest, EachFillGoesToTheInstanceOfTheMoment) {
  const PointerChangeCase &Case = GetParam();
  FakeGraphicsOutput &Other = Fake.AddGraphicsOutput(640, 480);
  auto InstanceFor = [&](Instance Which) -> FakeGraphicsOutput * {
    return Which == Instance::Located ? &Screen : Which == Instance::Other ? &Other : nullptr;
  };

  UINT32 StallsSeen = 0;  // the level in progress
  Fake.AfterCall = [&](const FakeCall &Call) {
    // During a Blt the change comes after that level's fill, during a Stall
    // after its pause: both before the next level.
    UINT32 NextLevel;
    if (std::holds_alternative<StallCall>(Call)) {
      NextLevel = ++StallsSeen;
      if (Case.DuringBlt) {
        return;
      }
    } else if (std::holds_alternative<BltCall>(Call) && Case.DuringBlt) {
      NextLevel = StallsSeen + 1;
    } else {
      return;
    }
    for (const PointerChange &Change : Case.Changes) {
      if (Change.FirstLevel == NextLevel) {
        FakeGraphicsOutput *Target = InstanceFor(Change.To);
        gGraphicsOutput = Target != nullptr ? &Target->Protocol : nullptr;
      }
    }
  };

  EXPECT_EQ(RunMain(), 0);

  EXPECT_TRUE(LogsMatch(Fake.Log, ExpectedSweepOf([&](UINT32 Level) {
                          Instance Current = Instance::Located;
                          for (const PointerChange &Change : Case.Changes) {
                            if (Change.FirstLevel <= Level) {
                              Current = Change.To;
                            }
                          }
                          FakeGraphicsOutput *Target = InstanceFor(Current);
                          if (Target == nullptr) {
                            return Fill{nullptr, {}};
                          }
                          return Fill{&Target->Protocol,
                                      {Target->Info.HorizontalResolution,
                                       Target->Info.VerticalResolution}};
                        })));
  EXPECT_EQ(Fake.CallsOf<StallCall>().size(), kLevels);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GrayRampPointerChangeTest,
    testing::Values(
        PointerChangeCase{"OtherDuringStallAfterFirstLevel", false, {{1, Instance::Other}}},
        PointerChangeCase{"OtherDuringStallMidway", false, {{100, Instance::Other}}},
        PointerChangeCase{"OtherDuringStallBeforeLastLevel", false, {{254, Instance::Other}}},
        PointerChangeCase{"OtherDuringBltMidway", true, {{100, Instance::Other}}},
        PointerChangeCase{"OtherThenBackDuringStall",
                          false,
                          {{100, Instance::Other}, {200, Instance::Located}}},
        PointerChangeCase{"NullDuringStallAfterFirstLevel", false, {{1, Instance::None}}},
        PointerChangeCase{"NullDuringStallMidway", false, {{100, Instance::None}}},
        PointerChangeCase{"NullDuringBltMidway", true, {{100, Instance::None}}},
        PointerChangeCase{"NullThenOtherDuringStall",
                          false,
                          {{100, Instance::None}, {200, Instance::Other}}}),
    [](const testing::TestParamInfo<PointerChangeCase> &Info) { return Info.param.Name; });

class GrayRampSeveralInstancesTest : public GrayRampTest,
                                     public testing::WithParamInterface<size_t> {};

TEST_P(GrayRampSeveralInstancesTest, FillsOnlyTheLocatedInstance) {
  Fake.AddGraphicsOutput(640, 480);
  Fake.AddGraphicsOutput(1920, 1080);
  FakeGraphicsOutput &Located = Fake.GraphicsOutputs.at(GetParam());
  Fake.LocateProtocolInterface = &Located.Protocol;

  EXPECT_EQ(RunMain(), 0);

  EXPECT_TRUE(LogsMatch(Fake.Log, ExpectedSweep(Located)));
}

INSTANTIATE_TEST_SUITE_P(EachInstance, GrayRampSeveralInstancesTest, testing::Values(0, 1, 2));

// The whole image, EfiMain included, started by the shell with various
// command lines: the arguments change nothing that GrayRamp does.
struct CommandLineCase {
  const char *Name;
  bool FromShell;  // else no shell protocol on the image handle
  std::vector<std::u16string> Arguments;
};

// Shown as its name in test output, where the default dumps its bytes.
void PrintTo(const CommandLineCase &Case, std::ostream *Stream) { *Stream << Case.Name; }

class GrayRampCommandLineTest : public testing::TestWithParam<CommandLineCase> {
 protected:
  void TearDown() override {
    gImageHandle = nullptr;
    gST = nullptr;
    gBS = nullptr;
  }
  FakeFirmware Fake;
};

TEST_P(GrayRampCommandLineTest, ArgumentsMakeNoDifferenceToTheSweep) {
  const CommandLineCase &Case = GetParam();
  std::vector<std::u16string> Arguments = Case.Arguments;
  std::vector<CHAR16 *> Argv;
  for (std::u16string &Argument : Arguments) {
    Argv.push_back(Argument.data());
  }
  Argv.push_back(nullptr);
  EFI_SHELL_PARAMETERS_PROTOCOL Parameters = {Argv.data(), Arguments.size(), nullptr, nullptr,
                                              nullptr};
  if (Case.FromShell) {
    Fake.InstallOnImageHandle(kFirmwareShellParametersGuid, &Parameters);
  }

  EXPECT_EQ(EfiMain(Fake.ImageHandle, &Fake.SystemTable), EFI_SUCCESS);

  // The start-up layer's own calls are checked by StartupTests.
  std::vector<FakeCall> ApplicationCalls;
  for (const FakeCall &Call : Fake.Log) {
    if (!std::holds_alternative<OpenProtocolCall>(Call) &&
        !std::holds_alternative<AllocatePoolCall>(Call) &&
        !std::holds_alternative<FreePoolCall>(Call)) {
      ApplicationCalls.push_back(Call);
    }
  }
  EXPECT_TRUE(LogsMatch(ApplicationCalls, ExpectedSweep(Fake.GraphicsOutputs.front())));
  EXPECT_TRUE(Fake.OutstandingPool().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GrayRampCommandLineTest,
    testing::Values(
        CommandLineCase{"NoShell", false, {}},
        CommandLineCase{"ProgramNameOnly", true, {u"GrayRamp.efi"}},
        CommandLineCase{"Several", true, {u"GrayRamp.efi", u"-v", u"fs0:\\x", u"", u"42"}},
        CommandLineCase{"NonAscii", true, {u"GrayRamp.efi", u"gr\u00E4u", u"\u732B", u"\U0001F600"}},
        CommandLineCase{"Long", true, {u"GrayRamp.efi", std::u16string(10000, u'\u20AC')}}),
    [](const testing::TestParamInfo<CommandLineCase> &Info) { return Info.param.Name; });

}  // namespace
