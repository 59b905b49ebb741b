// A fake firmware for the host tests: real UEFI tables whose slots are
// EFIAPI trampolines forwarding to one recording FakeFirmware. Slots the
// program has no business calling stay null, so a stray call crashes the
// test instead of passing unseen.
#pragma once

#include <deque>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "uefi/Base.h"
#include "uefi/BootServices.h"
#include "uefi/Protocol/GraphicsOutput.h"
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

using FakeCall = std::variant<LocateProtocolCall, OpenProtocolCall, AllocatePoolCall,
                              FreePoolCall, StallCall, OutputStringCall, BltCall, SetModeCall>;

// Readable one-line form of a call, for failure messages.
std::string Describe(const FakeCall &Call);
// EFI_NOT_FOUND and so on; a code with no name here as ErrorN or WarningN.
// Also fit for a test name.
std::string StatusName(EFI_STATUS Status);
void PrintTo(const FakeCall &Call, std::ostream *Stream);

// One Graphics Output instance with its own mode and mode information, as a
// display driver would install it.
struct FakeGraphicsOutput {
  EFI_GRAPHICS_OUTPUT_PROTOCOL Protocol;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE Mode;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION Info;
};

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

  // Graphics Output instances; a deque so their addresses stay put.
  std::deque<FakeGraphicsOutput> GraphicsOutputs;
  FakeGraphicsOutput &AddGraphicsOutput(UINT32 HorizontalResolution, UINT32 VerticalResolution);

  // What LocateProtocol answers for the Graphics Output GUID: it writes
  // LocateProtocolInterface to *Interface, then returns LocateProtocolStatus,
  // so a failing firmware that still wrote a pointer can be played.
  EFI_STATUS LocateProtocolStatus = EFI_SUCCESS;
  VOID *LocateProtocolInterface;

  EFI_STATUS BltStatus = EFI_SUCCESS;  // returned by every valid Blt
  // Any status but EFI_SUCCESS makes AllocatePool fail; it then writes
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

  // Everything passed to OutputString, in order.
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

 private:
  void Record(FakeCall Call);
  bool IsInstalledGraphicsOutput(const EFI_GRAPHICS_OUTPUT_PROTOCOL *This) const;

  int ImageHandleStorage = 0;  // its address is the image handle
  std::vector<std::pair<EFI_GUID, VOID *>> ImageHandleProtocols;
  std::map<VOID *, UINTN> Outstanding;
  UINTN OutputStringCount = 0;
};
