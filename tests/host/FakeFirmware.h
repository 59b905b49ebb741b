// A fake firmware for the host tests: real UEFI tables whose slots are
// EFIAPI trampolines forwarding to one recording FakeFirmware. Slots the
// program has no business calling stay null, so a stray call crashes the
// test instead of passing unseen.
#pragma once

#include <deque>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "uefi/Base.h"
#include "uefi/BootServices.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/FirmwareVolume2.h"
#include "uefi/Protocol/GraphicsOutput.h"
#include "uefi/Protocol/LoadedImage.h"
#include "uefi/Protocol/PciIo.h"
#include "uefi/Protocol/SimpleFileSystem.h"
#include "uefi/Protocol/SimpleTextOut.h"
#include "uefi/SystemTable.h"

// The GUIDs the firmware installs its protocols under, written out here from
// the UEFI specification rather than taken from uefi/, so that a wrong GUID
// there is caught: the program would look for a protocol nobody installed.
constexpr EFI_GUID kFirmwareGraphicsOutputGuid = {
    0x9042A9DE, 0x23DC, 0x4A38, {0x96, 0xFB, 0x7A, 0xDE, 0xD0, 0x80, 0x51, 0x6A}};
constexpr EFI_GUID kFirmwareShellParametersGuid = {
    0x752F3136, 0x4E16, 0x4FDC, {0xA2, 0x2A, 0xE5, 0xF4, 0x68, 0x12, 0xF4, 0xCA}};
constexpr EFI_GUID kFirmwareShellInterfaceGuid = {
    0x47C7B223, 0xC42A, 0x11D2, {0x8E, 0x57, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr EFI_GUID kFirmwareDevicePathGuid = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr EFI_GUID kFirmwareSimpleTextOutGuid = {
    0x387477C2, 0x69C7, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr EFI_GUID kFirmwareDevicePathToTextGuid = {
    0x8B843E20, 0x8132, 0x4852, {0x90, 0xCC, 0x55, 0x1A, 0x4E, 0x4A, 0x7F, 0x1C}};
constexpr EFI_GUID kFirmwarePciIoGuid = {
    0x4CF5B200, 0x68B8, 0x4CA5, {0x9E, 0xEC, 0xB2, 0x3E, 0x3F, 0x50, 0x02, 0x9A}};
constexpr EFI_GUID kFirmwareLoadedImageGuid = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr EFI_GUID kFirmwareVolume2Guid = {
    0x220E73B6, 0x6BDB, 0x4413, {0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A}};
constexpr EFI_GUID kFirmwareSimpleFileSystemGuid = {
    0x964E5B22, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr EFI_GUID kFirmwareFileInfoGuid = {
    0x09576E92, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

constexpr bool operator==(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &A,
                          const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &B) {
  return A.Blue == B.Blue && A.Green == B.Green && A.Red == B.Red && A.Reserved == B.Reserved;
}

// One entry of the call log per service call, holding every argument by
// value (GUIDs and pixels are copied, so a later change cannot hide a fault).
struct LocateProtocolCall {
  EFI_GUID Protocol;
  VOID *Registration;
  VOID **Interface;
  bool operator==(const LocateProtocolCall &) const = default;
};

struct OpenProtocolCall {
  EFI_HANDLE Handle;
  EFI_GUID Protocol;
  bool HasInterface;  // the Interface pointer lives on the caller's stack
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  UINT32 Attributes;
  bool operator==(const OpenProtocolCall &) const = default;
};

struct AllocatePoolCall {
  EFI_MEMORY_TYPE PoolType;
  UINTN Size;
  VOID *Buffer;  // what the fake handed out; null when it refused
  bool operator==(const AllocatePoolCall &) const = default;
};

struct FreePoolCall {
  VOID *Buffer;
  bool operator==(const FreePoolCall &) const = default;
};

struct StallCall {
  UINTN Microseconds;
  bool operator==(const StallCall &) const = default;
};

struct OutputStringCall {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This;
  std::u16string String;
  bool operator==(const OutputStringCall &) const = default;
};

struct BltCall {
  EFI_GRAPHICS_OUTPUT_PROTOCOL *This;
  std::optional<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> Pixel;  // BltBuffer[0]; empty if null
  EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation;
  UINTN SourceX;
  UINTN SourceY;
  UINTN DestinationX;
  UINTN DestinationY;
  UINTN Width;
  UINTN Height;
  UINTN Delta;
  bool operator==(const BltCall &) const = default;
};

struct SetModeCall {
  EFI_GRAPHICS_OUTPUT_PROTOCOL *This;
  UINT32 ModeNumber;
  bool operator==(const SetModeCall &) const = default;
};

struct QueryModeCall {
  EFI_GRAPHICS_OUTPUT_PROTOCOL *This;
  UINT32 ModeNumber;
  bool operator==(const QueryModeCall &) const = default;
};

struct LocateHandleBufferCall {
  EFI_LOCATE_SEARCH_TYPE SearchType;
  EFI_GUID Protocol;
  VOID *SearchKey;
  bool operator==(const LocateHandleBufferCall &) const = default;
};

struct HandleProtocolCall {
  EFI_HANDLE Handle;
  EFI_GUID Protocol;
  bool operator==(const HandleProtocolCall &) const = default;
};

struct DevicePathToTextCall {
  const EFI_DEVICE_PATH_PROTOCOL *DevicePath;
  BOOLEAN DisplayOnly;
  BOOLEAN AllowShortcuts;
  bool operator==(const DevicePathToTextCall &) const = default;
};

using FakeCall = std::variant<LocateProtocolCall, OpenProtocolCall, AllocatePoolCall,
                              FreePoolCall, StallCall, OutputStringCall, BltCall, SetModeCall,
                              QueryModeCall, LocateHandleBufferCall, HandleProtocolCall,
                              DevicePathToTextCall>;

// Readable one-line form of a call, for failure messages.
std::string Describe(const FakeCall &Call);
// EFI_NOT_FOUND and so on; a code with no name here as ErrorN or WarningN.
// Also fit for a test name.
std::string StatusName(EFI_STATUS Status);
void PrintTo(const FakeCall &Call, std::ostream *Stream);

// A mode as QueryMode lists it.
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION FakeMode(UINT32 HorizontalResolution,
                                              UINT32 VerticalResolution,
                                              EFI_GRAPHICS_PIXEL_FORMAT PixelFormat,
                                              UINT32 PixelsPerScanLine,
                                              EFI_PIXEL_BITMASK PixelInformation = {});

// A PCI function on its own handle, as the PCI bus driver installs its
// PCI I/O: its device path and the start of its configuration space, which
// Pci.Read reads (in any width, within these bytes).
struct FakePciFunction {
  EFI_PCI_IO_PROTOCOL Protocol;
  std::vector<UINT8> DevicePath;
  UINT8 Config[16] = {};

  // Vendor and device ids, and the class code (base class, sub-class,
  // programming interface as one number), written into Config.
  void SetIds(UINT16 Vendor, UINT16 Device, UINT32 ClassCode);
  EFI_HANDLE Handle() { return &HandleStorage; }

 private:
  int HandleStorage = 0;  // its address is the handle
};

// A loaded image on its own handle, as LoadImage installs one: where it
// lies (ImageBase, ImageSize) and where it was loaded from (DeviceHandle,
// and FilePath, which SetFilePath keeps pointing at its own bytes).
struct FakeLoadedImage {
  EFI_LOADED_IMAGE_PROTOCOL Protocol;
  std::vector<UINT8> FilePath;

  void SetFilePath(std::vector<UINT8> Path);
  EFI_HANDLE Handle() { return &HandleStorage; }

 private:
  int HandleStorage = 0;
};

// A firmware volume on its own handle: its files, each of one PE32
// section, which ReadSection reads into a pool block of the firmware's and
// GetNextFile lists.
struct FakeFirmwareVolume {
  EFI_FIRMWARE_VOLUME2_PROTOCOL Protocol;
  std::vector<std::pair<EFI_GUID, std::vector<UINT8>>> Files;

  EFI_HANDLE Handle() { return &HandleStorage; }

 private:
  int HandleStorage = 0;
};

// A file system on its own handle: its files by path from the root
// ("\\drivers\\Gop.efi"), opened, asked their size and read whole; how
// many are open now.
struct FakeFileSystem {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Protocol;
  std::map<std::u16string, std::vector<UINT8>> Files;
  int Open = 0;

  EFI_HANDLE Handle() { return &HandleStorage; }

 private:
  int HandleStorage = 0;
};

// A file of a FakeFileSystem opened, or its root (Bytes null); Open
// counts it until it is closed.
struct FakeOpenFile {
  EFI_FILE_PROTOCOL Protocol;
  FakeFileSystem *System;
  const std::vector<UINT8> *Bytes;
  UINTN Position = 0;
  bool Closed = false;
};

// Device path nodes as bytes: a PCI root bridge, a PCI function, an ACPI
// _ADR, a firmware volume's file, a file path, the end.
std::vector<UINT8> PciRootNode();
std::vector<UINT8> PciNode(UINT8 Device, UINT8 Function);
std::vector<UINT8> AcpiAdrNode(UINT32 Address);
std::vector<UINT8> FvFileNode(const EFI_GUID &Name);
std::vector<UINT8> FilePathNode(const std::u16string &Name);
std::vector<UINT8> EndNode();
std::vector<UINT8> Joined(std::initializer_list<std::vector<UINT8>> Nodes);

// One Graphics Output instance on its own handle, as a display driver would
// install it: its modes, a screen in its own video memory, and a device
// path. Blt, QueryMode and SetMode work on what the device really does,
// Modes[Shown]; Mode and Info are what it reports, which a test may change
// to play a driver that misreports.
struct FakeGraphicsOutput {
  EFI_GRAPHICS_OUTPUT_PROTOCOL Protocol;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE Mode;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION Info;

  std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> Modes;
  UINT32 Shown = 0;
  // The frame buffer of every mode starts at its first byte. Twice what
  // the largest mode needs, as a device has more memory than any one mode
  // uses; bytes no mode has shown hold kUntouchedByte.
  std::vector<UINT32> VideoMemory;
  static constexpr UINT8 kUntouchedByte = 0xA5;

  // A device path, its PCI function's path and an ACPI _ADR node, and the
  // text the firmware gives for it; none installed if DevicePath is empty.
  std::vector<UINT8> DevicePath;
  std::u16string DevicePathText;
  // A fault of the facts: every mode shown reports its frame buffer this
  // many times smaller than it is.
  UINTN FrameBufferSizeDivisor = 1;

  EFI_HANDLE Handle() { return &HandleStorage; }

  // Replaces the modes, sizes the video memory for them anew and shows
  // mode Current.
  void SetModes(std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> NewModes, UINT32 Current);
  // What SetMode does: shows mode Number, cleared to black, and reports it.
  void Show(UINT32 Number);

  // The screen as the device shows it, in the mode shown; channels kept at
  // the pixel format's precision.
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL ScreenPixel(UINTN X, UINTN Y) const;
  void SetScreenPixel(UINTN X, UINTN Y, const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &Pixel);
  void FillScreen(UINTN Left, UINTN Top, UINTN Width, UINTN Height,
                  const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &Colour);
  UINT8 *Memory() { return reinterpret_cast<UINT8 *>(VideoMemory.data()); }
  UINTN MemoryBytes() const { return VideoMemory.size() * sizeof(UINT32); }
  // Bytes a pixel of the mode takes, and the bytes of its frame buffer.
  static UINTN BytesPerPixel(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &Info);
  static UINTN FrameBufferBytes(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &Info);

 private:
  int HandleStorage = 0;  // its address is the handle
};

// A text output on a handle of its own, as a console driver installs one (a
// terminal on a serial port, the screen's console): its device path. What
// it is sent is in the firmware's log, under its protocol.
struct FakeTextOutput {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Protocol;
  std::vector<UINT8> DevicePath;  // none installed if empty

  EFI_HANDLE Handle() { return &HandleStorage; }

 private:
  int HandleStorage = 0;  // its address is the handle
};

// Device paths as firmware gives its consoles (UEFI 2.10 chapter 10): a
// terminal on a PC's first serial port, PciRoot(0x0)/Pci(0x1F,0x0)/
// Serial(0x0)/Uart(115200,8,N,1)/VenPcAnsi(), and the screen's console on
// a display, PciRoot(0x0)/Pci(0x2,0x0)/AcpiAdr(0x80010100).
std::vector<UINT8> SerialTerminalPath();
std::vector<UINT8> ScreenConsolePath();

class FakeFirmware {
 public:
  // Installs one Graphics Output instance, which LocateProtocol returns.
  FakeFirmware();
  ~FakeFirmware();
  FakeFirmware(const FakeFirmware &) = delete;
  FakeFirmware &operator=(const FakeFirmware &) = delete;

  // The tables handed to EfiMain.
  EFI_SYSTEM_TABLE SystemTable = {};
  EFI_BOOT_SERVICES BootServices = {};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL ConOut = {};
  EFI_HANDLE ImageHandle;

  // Graphics Output instances, in the order LocateHandleBuffer lists their
  // handles; a deque so their addresses stay put. Each starts with one BGR
  // mode of the size given, PixelsPerScanLine equal to its width.
  std::deque<FakeGraphicsOutput> GraphicsOutputs;
  FakeGraphicsOutput &AddGraphicsOutput(UINT32 HorizontalResolution, UINT32 VerticalResolution);
  // None installed: LocateProtocol and LocateHandleBuffer find nothing.
  void RemoveGraphicsOutputs();

  // The console drivers' text outputs, which LocateHandleBuffer lists for
  // the Simple Text Output GUID (ConOut, the firmware's splitter over them,
  // is on no handle of its own); none unless a test adds them.
  std::deque<FakeTextOutput> TextOutputs;
  FakeTextOutput &AddTextOutput(std::vector<UINT8> DevicePath);

  // The PCI functions, one the parent of each Graphics Output that
  // AddGraphicsOutput adds (a VGA controller, 1234:1111:030000), in order;
  // LocateDevicePath finds them for the PCI I/O GUID.
  std::deque<FakePciFunction> PciFunctions;
  FakePciFunction &AddPciFunction(std::vector<UINT8> DevicePath);

  // The loaded images, and the firmware volumes and file systems they may
  // come from. To start with one image, the Graphics Output's driver: its
  // code holds the fake's Blt (every instance's, until a test patches it),
  // and it was loaded from DriverFile in the one volume, whose PE32 section
  // holds kDriverImage.
  std::deque<FakeLoadedImage> LoadedImages;
  std::deque<FakeFirmwareVolume> FirmwareVolumes;
  std::deque<FakeFileSystem> FileSystems;
  FakeLoadedImage &AddLoadedImage(VOID *ImageBase, UINT64 ImageSize);
  FakeFirmwareVolume &AddFirmwareVolume();
  FakeFileSystem &AddFileSystem();
  static constexpr EFI_GUID kDriverFile = {
      0x1A2B3C4D, 0x5E6F, 0x4071, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};
  // The check value of CRC-32 (ISO 3309) is that of these nine bytes:
  // 0xCBF43926.
  static constexpr char kDriverImage[] = "123456789";
  FakeLoadedImage &Driver() { return LoadedImages.front(); }

  // Installed unless a test says otherwise; LocateProtocol finds it.
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL DevicePathToText = {};
  bool DevicePathToTextInstalled = true;

  // What LocateProtocol answers for the Graphics Output GUID: it writes
  // LocateProtocolInterface to *Interface, then returns LocateProtocolStatus,
  // so a failing firmware that still wrote a pointer can be played.
  EFI_STATUS LocateProtocolStatus = EFI_SUCCESS;
  VOID *LocateProtocolInterface;

  EFI_STATUS BltStatus = EFI_SUCCESS;  // returned by every valid Blt
  // Any status but EFI_SUCCESS makes AllocatePool fail (the firmware's own
  // allocations for QueryMode, LocateHandleBuffer and device path text
  // still succeed); it then writes
  // AllocatePoolFailureBuffer, if set, to *Buffer, so that a failing
  // firmware that leaves garbage or a stale pointer there can be played.
  EFI_STATUS AllocatePoolStatus = EFI_SUCCESS;
  std::optional<VOID *> AllocatePoolFailureBuffer;
  // OutputString fails from this call on (counting from 0); never if empty.
  std::optional<UINTN> OutputStringFailsFrom;

  // Protocols installed on the image handle, looked up by OpenProtocol.
  void InstallOnImageHandle(const EFI_GUID &Protocol, VOID *Interface);

  // Called after every call has been logged, before it returns: lets a test
  // act mid-run, for instance change the mode after the hundredth fill.
  std::function<void(const FakeCall &)> AfterCall;

  std::vector<FakeCall> Log;

  template <class CallType>
  std::vector<CallType> CallsOf() const {
    std::vector<CallType> Calls;
    for (const FakeCall &Call : Log) {
      if (auto *Match = std::get_if<CallType>(&Call)) {
        Calls.push_back(*Match);
      }
    }
    return Calls;
  }

  // Everything passed to OutputString, in order, on ConOut and on every
  // text output: a serial console that is one of ConOut's shows all of it.
  std::u16string ConsoleText() const;

  // Pool blocks handed out and not yet freed, with their sizes.
  const std::map<VOID *, UINTN> &OutstandingPool() const { return Outstanding; }

  // The service implementations, reached through the trampolines.
  EFI_STATUS LocateProtocol(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
  EFI_STATUS OpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface,
                          EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle, UINT32 Attributes);
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
  EFI_STATUS FreePool(VOID *Buffer);
  EFI_STATUS Stall(UINTN Microseconds);
  EFI_STATUS OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
  EFI_STATUS Blt(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer,
                 EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX, UINTN SourceY,
                 UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height, UINTN Delta);
  EFI_STATUS SetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber);
  EFI_STATUS QueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber, UINTN *SizeOfInfo,
                       EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info);
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                VOID *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer);
  EFI_STATUS HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface);
  CHAR16 *ConvertDevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN DisplayOnly,
                                  BOOLEAN AllowShortcuts);
  EFI_STATUS LocateDevicePath(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                              EFI_HANDLE *Device);
  EFI_STATUS PciRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                     UINTN Count, VOID *Buffer);
  EFI_STATUS ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid,
                         EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID **Buffer,
                         UINTN *BufferSize, UINT32 *AuthenticationStatus);
  EFI_STATUS GetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, VOID *Key,
                         EFI_FV_FILETYPE *FileType, EFI_GUID *NameGuid,
                         EFI_FV_FILE_ATTRIBUTES *Attributes, UINTN *Size);
  EFI_STATUS OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);
  EFI_STATUS FileOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *Name,
                      UINT64 OpenMode);
  EFI_STATUS FileClose(EFI_FILE_PROTOCOL *This);
  EFI_STATUS FileRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
  EFI_STATUS FileGetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType,
                         UINTN *BufferSize, VOID *Buffer);
  EFI_STATUS CalculateCrc32(const VOID *Data, UINTN DataSize, UINT32 *Crc32);

 private:
  void Record(FakeCall Call);
  FakeGraphicsOutput *InstanceOf(const EFI_GRAPHICS_OUTPUT_PROTOCOL *This);
  // Protocol's interface on Handle, as HandleProtocol and OpenProtocol
  // answer for a handle other than the image's.
  EFI_STATUS Lookup(EFI_HANDLE Handle, const EFI_GUID &Protocol, VOID **Interface);
  // A block of the pool, as the firmware allocates for itself.
  VOID *AllocateBlock(UINTN Size);
  // LocateHandleBuffer's answer: the handle of each of Devices, in order.
  template <class Devices>
  EFI_STATUS ListHandles(Devices &Listed, UINTN *NoHandles, EFI_HANDLE **Buffer);
  // HandleProtocol's answer for a device on its own handle: Own under its
  // GUID, Path (where it has one) under the device path's.
  template <class Device>
  static EFI_STATUS Answer(const EFI_GUID &Protocol, const EFI_GUID &OwnGuid, Device &Own,
                           VOID **Interface);

  std::deque<FakeOpenFile> OpenFiles;
  FakeOpenFile *OpenFileOf(EFI_FILE_PROTOCOL *This);

  int ImageHandleStorage = 0;  // its address is the image handle
  std::vector<std::pair<EFI_GUID, VOID *>> ImageHandleProtocols;
  std::map<VOID *, UINTN> Outstanding;
  UINTN OutputStringCount = 0;
};
