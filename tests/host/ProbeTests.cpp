// GopProbe against the fake firmware: the display device and the driver
// behind the located Graphics Output, each way the firmware can hold them
// and each way it can fail to say; and our device path text, node by node.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "gop/DevicePathText.h"
#include "gop/Line.h"
#include "startup/Library.h"
#include "tests/host/FakeFirmware.h"

// The probe's main, renamed by the build (see CMakeLists.txt).
extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

// The probe's lines, key to value, and whether its last line was "end".
struct ProbeOutput {
  std::map<std::string, std::string> Values;
  bool Ended = false;
};

ProbeOutput RunProbe(FakeFirmware &Fake) {
  EXPECT_EQ(EfiMain(Fake.ImageHandle, &Fake.SystemTable), EFI_SUCCESS);
  std::string Text;
  for (char16_t Unit : Fake.ConsoleText()) {
    Text += char(Unit);
  }
  ProbeOutput Output;
  size_t Start = 0;
  for (size_t End; (End = Text.find("\r\n", Start)) != std::string::npos; Start = End + 2) {
    std::string Line = Text.substr(Start, End - Start);
    size_t Equals = Line.find('=');
    Output.Ended = Line == "end";
    Output.Values[Line.substr(0, Equals)] = Equals == std::string::npos ? "" : Line.substr(Equals + 1);
  }
  EXPECT_EQ(Start, Text.size()) << "a line without its CR LF";
  return Output;
}

// The keys of this part of the probe; a case's expected lines name each
// one it prints, and the rest must be absent.
const char *const kKeys[] = {"display_path", "display", "driver", "driver_image"};

std::vector<UINT8> VenHwNode(const EFI_GUID &Guid, std::vector<UINT8> Data = {}) {
  std::vector<UINT8> Node = {0x01, 0x04, UINT8(20 + Data.size()), 0};
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(&Guid);
  Node.insert(Node.end(), Bytes, Bytes + sizeof(Guid));
  Node.insert(Node.end(), Data.begin(), Data.end());
  return Node;
}

// ramfb's vendor node, as Debian's firmware gives its Graphics Output.
constexpr EFI_GUID kRamfbGuid = {
    0x557423A1, 0x63AB, 0x406C, {0xBE, 0x7E, 0x91, 0xCD, 0xBC, 0x08, 0xC4, 0x57}};

EFI_STATUS EFIAPI FailingPciRead(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT32, UINTN,
                                 VOID *) {
  return EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI OtherBlt(EFI_GRAPHICS_OUTPUT_PROTOCOL *, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *,
                           EFI_GRAPHICS_OUTPUT_BLT_OPERATION, UINTN, UINTN, UINTN, UINTN, UINTN,
                           UINTN, UINTN) {
  return EFI_SUCCESS;
}

// The driver loaded from a file, \drivers\Gop.efi, of the fake's image's
// bytes, given by FilePath.
void DriverFromFile(FakeFirmware &Fake, std::vector<UINT8> FilePath) {
  FakeFileSystem &Disk = Fake.AddFileSystem();
  Disk.Files[u"\\drivers\\Gop.efi"] =
      std::vector<UINT8>(FakeFirmware::kDriverImage, FakeFirmware::kDriverImage + 9);
  Fake.Driver().Protocol.DeviceHandle = Disk.Handle();
  Fake.Driver().SetFilePath(std::move(FilePath));
}

const std::string kDefaultPath = "PciRoot(0x0)/Pci(0x2,0x0)/AcpiAdr(0x80010100)";
const std::string kDriverFv = "fv 1A2B3C4D-5E6F-4071-8293-A4B5C6D7E8F9";
// CRC-32's check value: that of "123456789", the fake driver's image.
const std::string kDriverImage = "pe-9-cbf43926";

struct ProbeCase {
  const char *Name;
  std::function<void(FakeFirmware &)> Setup;
  std::map<std::string, std::string> Expected;  // of kKeys; a key left out must not be printed
};

void PrintTo(const ProbeCase &Case, std::ostream *Stream) { *Stream << Case.Name; }

class ProbeIdentityTest : public testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeIdentityTest, SaysWhatIsBehindTheLocatedGraphicsOutput) {
  FakeFirmware Fake;
  GetParam().Setup(Fake);
  ProbeOutput Output = RunProbe(Fake);
  EXPECT_TRUE(Output.Ended);
  for (const char *Key : kKeys) {
    auto Expected = GetParam().Expected.find(Key);
    auto Seen = Output.Values.find(Key);
    if (Expected == GetParam().Expected.end()) {
      EXPECT_EQ(Seen, Output.Values.end()) << Key << "=" << Seen->second;
    } else {
      ASSERT_NE(Seen, Output.Values.end()) << "no " << Key << " line";
      EXPECT_EQ(Seen->second, Expected->second) << Key;
    }
  }
  EXPECT_TRUE(Fake.OutstandingPool().empty()) << Fake.OutstandingPool().size() << " pool blocks left";
  for (const FakeFileSystem &Disk : Fake.FileSystems) {
    EXPECT_EQ(Disk.Open, 0) << "files left open";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeIdentityTest,
    testing::Values(
        ProbeCase{"FirmwareDriverOnAPciDisplay", [](FakeFirmware &) {},
                  {{"display_path", kDefaultPath},
                   {"display", "pci 1234:1111:030000"},
                   {"driver", kDriverFv},
                   {"driver_image", kDriverImage}}},
        // The second instance located, on another device: its own parent's
        // ids, not the first's.
        ProbeCase{"SecondInstanceLocated",
                  [](FakeFirmware &Fake) {
                    FakeGraphicsOutput &Second = Fake.AddGraphicsOutput(640, 480);
                    Fake.PciFunctions[1].SetIds(0x1AF4, 0x1050, 0x038000);
                    Fake.LocateProtocolInterface = &Second.Protocol;
                  },
                  {{"display_path", "PciRoot(0x0)/Pci(0x3,0x0)/AcpiAdr(0x80010100)"},
                   {"display", "pci 1af4:1050:038000"},
                   {"driver", kDriverFv},
                   {"driver_image", kDriverImage}}},
        ProbeCase{"NoDevicePath",
                  [](FakeFirmware &Fake) { Fake.GraphicsOutputs[0].DevicePath.clear(); },
                  {{"display", "unknown"}, {"driver", kDriverFv}, {"driver_image", kDriverImage}}},
        // LocateProtocol's instance on no handle LocateHandleBuffer lists.
        ProbeCase{"LocatedOnNoHandle",
                  [](FakeFirmware &Fake) {
                    static EFI_GRAPHICS_OUTPUT_PROTOCOL Stray;
                    Stray = Fake.GraphicsOutputs[0].Protocol;
                    Fake.LocateProtocolInterface = &Stray;
                  },
                  {{"display", "unknown"}, {"driver", kDriverFv}, {"driver_image", kDriverImage}}},
        // ramfb's: a vendor node, and no PCI function on the path.
        ProbeCase{"NoPciFunctionOnThePath",
                  [](FakeFirmware &Fake) {
                    Fake.GraphicsOutputs[0].DevicePath =
                        Joined({VenHwNode(kRamfbGuid), AcpiAdrNode(0x80010300), EndNode()});
                  },
                  {{"display_path", "VenHw(557423A1-63AB-406C-BE7E-91CDBC08C457)/AcpiAdr(0x80010300)"},
                   {"display", "path VenHw(557423A1-63AB-406C-BE7E-91CDBC08C457)/AcpiAdr(0x80010300)"},
                   {"driver", kDriverFv},
                   {"driver_image", kDriverImage}}},
        // A PCI function whose path is no whole-node prefix of the display's.
        ProbeCase{"PciFunctionElsewhere",
                  [](FakeFirmware &Fake) {
                    Fake.PciFunctions[0].DevicePath = Joined({PciRootNode(), PciNode(2, 1), EndNode()});
                  },
                  {{"display_path", kDefaultPath},
                   {"display", "path " + kDefaultPath},
                   {"driver", kDriverFv},
                   {"driver_image", kDriverImage}}},
        ProbeCase{"PciReadFails",
                  [](FakeFirmware &Fake) { Fake.PciFunctions[0].Protocol.Pci.Read = FailingPciRead; },
                  {{"display_path", kDefaultPath},
                   {"display", "path " + kDefaultPath},
                   {"driver", kDriverFv},
                   {"driver_image", kDriverImage}}},
        // The same image from a file reads the same as from the volume.
        ProbeCase{"DriverFromAFile",
                  [](FakeFirmware &Fake) {
                    DriverFromFile(Fake, Joined({FilePathNode(u"\\drivers\\Gop.efi"), EndNode()}));
                  },
                  {{"display_path", kDefaultPath},
                   {"display", "pci 1234:1111:030000"},
                   {"driver", "file \\drivers\\Gop.efi"},
                   {"driver_image", kDriverImage}}},
        ProbeCase{"DriverFromAFileInTwoNodes",
                  [](FakeFirmware &Fake) {
                    DriverFromFile(Fake, Joined({FilePathNode(u"\\drivers"), FilePathNode(u"Gop.efi"),
                                                 EndNode()}));
                  },
                  {{"display_path", kDefaultPath},
                   {"display", "pci 1234:1111:030000"},
                   {"driver", "file \\drivers\\Gop.efi"},
                   {"driver_image", kDriverImage}}},
        ProbeCase{"DriversFileMissing",
                  [](FakeFirmware &Fake) {
                    DriverFromFile(Fake, Joined({FilePathNode(u"\\drivers\\Other.efi"), EndNode()}));
                  },
                  {{"display_path", kDefaultPath},
                   {"display", "pci 1234:1111:030000"},
                   {"driver", "file \\drivers\\Other.efi"}}},
        ProbeCase{"VolumeFileMissing",
                  [](FakeFirmware &Fake) { Fake.FirmwareVolumes[0].Files.clear(); },
                  {{"display_path", kDefaultPath},
                   {"display", "pci 1234:1111:030000"},
                   {"driver", kDriverFv}}},
        // Another image listed first, whose code does not hold Blt.
        ProbeCase{"AnotherImageFirst",
                  [](FakeFirmware &Fake) {
                    static UINT8 Elsewhere[64];
                    FakeLoadedImage Driver = Fake.Driver();
                    Fake.LoadedImages.emplace_front();
                    Fake.LoadedImages.front().Protocol = Driver.Protocol;
                    Fake.LoadedImages.front().Protocol.ImageBase = Elsewhere;
                    Fake.LoadedImages.front().Protocol.ImageSize = sizeof(Elsewhere);
                    Fake.LoadedImages.front().SetFilePath(
                        Joined({FilePathNode(u"\\Decoy.efi"), EndNode()}));
                  },
                  {{"display_path", kDefaultPath},
                   {"display", "pci 1234:1111:030000"},
                   {"driver", kDriverFv},
                   {"driver_image", kDriverImage}}},
        ProbeCase{"BltInNoImage",
                  [](FakeFirmware &Fake) { Fake.GraphicsOutputs[0].Protocol.Blt = OtherBlt; },
                  {{"display_path", kDefaultPath},
                   {"display", "pci 1234:1111:030000"},
                   {"driver", "unknown"}}},
        ProbeCase{"ImageWithNoFilePath",
                  [](FakeFirmware &Fake) { Fake.Driver().SetFilePath({}); },
                  {{"display_path", kDefaultPath},
                   {"display", "pci 1234:1111:030000"},
                   {"driver", "unknown"}}},
        // Loaded from memory: named by its path, never read.
        ProbeCase{"ImageFromMemory",
                  [](FakeFirmware &Fake) {
                    Fake.Driver().SetFilePath({0x01, 0x03, 24, 0, 0x0B, 0, 0, 0,
                                               0, 0x10, 0, 0, 0, 0, 0, 0,
                                               0xFF, 0x1F, 0, 0, 0, 0, 0, 0, 0x7F, 0xFF, 4, 0});
                  },
                  {{"display_path", kDefaultPath},
                   {"display", "pci 1234:1111:030000"},
                   {"driver", "path MemoryMapped(0xB,0x1000,0x1FFF)"}}}),
    [](const testing::TestParamInfo<ProbeCase> &Info) { return std::string(Info.param.Name); });

TEST(ProbeIdentity, NoGraphicsOutputSaysNothingOfOne) {
  FakeFirmware Fake;
  Fake.RemoveGraphicsOutputs();
  ProbeOutput Output = RunProbe(Fake);
  EXPECT_TRUE(Output.Ended);
  EXPECT_EQ(Output.Values.at("instances"), "0");
  for (const char *Key : kKeys) {
    EXPECT_EQ(Output.Values.count(Key), 0u) << Key;
  }
}

// ---- the device path text, node by node -------------------------------------

class PathText : public LineBuilder<PathText, char, 254, false, UINTN> {
 public:
  std::string String() const { return std::string(Data(), Length()); }
};

std::string TextOf(const std::vector<UINT8> &Path) {
  PathText Builder;
  AppendDevicePath(Builder, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data()));
  return Builder.String();
}

struct PathCase {
  const char *Name;
  std::vector<UINT8> Path;
  std::string Text;
};

void PrintTo(const PathCase &Case, std::ostream *Stream) { *Stream << Case.Name; }

class DevicePathTextTest : public testing::TestWithParam<PathCase> {};

TEST_P(DevicePathTextTest, ReadsAsTheUefiTextForm) {
  EXPECT_EQ(TextOf(GetParam().Path), GetParam().Text);
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, DevicePathTextTest,
    testing::Values(
        PathCase{"Display", Joined({PciRootNode(), PciNode(0x1F, 7), AcpiAdrNode(0x80010100), EndNode()}),
                 "PciRoot(0x0)/Pci(0x1F,0x7)/AcpiAdr(0x80010100)"},
        PathCase{"PcieRootOfUid",
                 Joined({{0x02, 0x01, 12, 0, 0xD0, 0x41, 0x08, 0x0A, 0x2A, 0, 0, 0}, EndNode()}),
                 "PcieRoot(0x2A)"},
        PathCase{"OtherEisaAcpi",
                 Joined({{0x02, 0x01, 12, 0, 0xD0, 0x41, 0x01, 0x05, 1, 0, 0, 0}, EndNode()}),
                 "Acpi(PNP0501,0x1)"},
        PathCase{"NonEisaAcpi",
                 Joined({{0x02, 0x01, 12, 0, 0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0}, EndNode()}),
                 "Acpi(0x12345678,0x0)"},
        PathCase{"TwoAddresses",
                 Joined({{0x02, 0x03, 12, 0, 0x00, 0x01, 0x01, 0x80, 0x01, 0x02, 0, 0}, EndNode()}),
                 "AcpiAdr(0x80010100,0x201)"},
        PathCase{"VendorWithData", Joined({VenHwNode(kRamfbGuid, {0x01, 0xAB}), EndNode()}),
                 "VenHw(557423A1-63AB-406C-BE7E-91CDBC08C457,01AB)"},
        PathCase{"FirmwareVolumeAndFile",
                 Joined({{0x04, 0x07, 20, 0, 0x78, 0x56, 0x34, 0x12, 0x34, 0x12, 0x78, 0x56,
                          1, 2, 3, 4, 5, 6, 7, 8},
                         FvFileNode(FakeFirmware::kDriverFile), EndNode()}),
                 "Fv(12345678-1234-5678-0102-030405060708)/FvFile(1A2B3C4D-5E6F-4071-8293-A4B5C6D7E8F9)"},
        PathCase{"FileName", Joined({FilePathNode(u"\\EFI\\Boot\\x.efi"), EndNode()}), "\\EFI\\Boot\\x.efi"},
        // A node of no form here; and a PCI node of the wrong length is one.
        PathCase{"AnyOtherNode", Joined({{0x03, 0x0E, 6, 0, 0xC2, 0x01}, EndNode()}), "Path(3,14,C201)"},
        PathCase{"PciNodeOfTheWrongLength", Joined({{0x01, 0x01, 5, 0, 0x02}, EndNode()}), "Path(1,1,02)"},
        PathCase{"TwoInstances",
                 Joined({PciRootNode(), {0x7F, 0x01, 4, 0}, PciRootNode(), PciNode(1, 0), EndNode()}),
                 "PciRoot(0x0),PciRoot(0x0)/Pci(0x1,0x0)"},
        PathCase{"Empty", EndNode(), ""},
        // A node too short to step over ends the text.
        PathCase{"BrokenNode", Joined({PciRootNode(), {0x01, 0x01, 2, 0}}), "PciRoot(0x0)/?"}),
    [](const testing::TestParamInfo<PathCase> &Info) { return std::string(Info.param.Name); });

}  // namespace
