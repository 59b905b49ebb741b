#include "tests/host/FakeFirmware.h"

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <sstream>

// The codes the fake returns, as the firmware encodes them on a 64-bit
// machine (UEFI specification, Appendix D), checked apart from uefi/Base.h.
static_assert(EFI_INVALID_PARAMETER == 0x8000000000000002);
static_assert(EFI_UNSUPPORTED == 0x8000000000000003);
static_assert(EFI_DEVICE_ERROR == 0x8000000000000007);
static_assert(EFI_OUT_OF_RESOURCES == 0x8000000000000009);
static_assert(EFI_NOT_FOUND == 0x800000000000000E);
static_assert(EFI_OPEN_PROTOCOL_GET_PROTOCOL == 0x00000002);

namespace {

// The trampolines find the fake through this pointer: firmware tables hold
// plain function pointers, with no room for a context argument.
FakeFirmware *gActiveFake = nullptr;

FakeFirmware &Active() {
  if (gActiveFake == nullptr) {
    std::fprintf(stderr, "FakeFirmware: a service was called with no fake active\n");
    std::abort();
  }
  return *gActiveFake;
}

EFI_STATUS EFIAPI LocateProtocolTrampoline(const EFI_GUID *Protocol, VOID *Registration,
                                           VOID **Interface) {
  return Active().LocateProtocol(Protocol, Registration, Interface);
}

EFI_STATUS EFIAPI OpenProtocolTrampoline(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                         VOID **Interface, EFI_HANDLE AgentHandle,
                                         EFI_HANDLE ControllerHandle, UINT32 Attributes) {
  return Active().OpenProtocol(Handle, Protocol, Interface, AgentHandle, ControllerHandle,
                               Attributes);
}

EFI_STATUS EFIAPI AllocatePoolTrampoline(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  return Active().AllocatePool(PoolType, Size, Buffer);
}

EFI_STATUS EFIAPI FreePoolTrampoline(VOID *Buffer) { return Active().FreePool(Buffer); }

EFI_STATUS EFIAPI StallTrampoline(UINTN Microseconds) { return Active().Stall(Microseconds); }

EFI_STATUS EFIAPI OutputStringTrampoline(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                         const CHAR16 *String) {
  return Active().OutputString(This, String);
}

EFI_STATUS EFIAPI BltTrampoline(EFI_GRAPHICS_OUTPUT_PROTOCOL *This,
                                EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer,
                                EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX,
                                UINTN SourceY, UINTN DestinationX, UINTN DestinationY,
                                UINTN Width, UINTN Height, UINTN Delta) {
  return Active().Blt(This, BltBuffer, BltOperation, SourceX, SourceY, DestinationX,
                      DestinationY, Width, Height, Delta);
}

// Filled only so that a mode change, which the program must never make,
// shows up in the log rather than as a crash.
EFI_STATUS EFIAPI SetModeTrampoline(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber) {
  return Active().SetMode(This, ModeNumber);
}

std::string GuidText(const EFI_GUID &Guid) {
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                Guid.Data1, Guid.Data2, Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2],
                Guid.Data4[3], Guid.Data4[4], Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
  return Text;
}

std::string Ucs2Text(const std::u16string &String) {
  std::string Text;
  for (char16_t Unit : String) {
    if (Unit == u'\r') {
      Text += "\\r";
    } else if (Unit == u'\n') {
      Text += "\\n";
    } else if (Unit >= 0x20 && Unit < 0x7F) {
      Text += char(Unit);
    } else {
      char Escape[8];
      std::snprintf(Escape, sizeof(Escape), "\\u%04X", unsigned(Unit));
      Text += Escape;
    }
  }
  return Text;
}

}  // namespace

std::string Describe(const FakeCall &Call) {
  std::ostringstream Text;
  if (auto *C = std::get_if<LocateProtocolCall>(&Call)) {
    Text << "LocateProtocol(" << GuidText(C->Protocol) << ", " << C->Registration << ", "
         << C->Interface << ")";
  } else if (auto *C = std::get_if<OpenProtocolCall>(&Call)) {
    Text << "OpenProtocol(" << C->Handle << ", " << GuidText(C->Protocol) << ", "
         << (C->HasInterface ? "&Interface" : "null") << ", " << C->AgentHandle << ", "
         << C->ControllerHandle << ", " << C->Attributes << ")";
  } else if (auto *C = std::get_if<AllocatePoolCall>(&Call)) {
    Text << "AllocatePool(" << C->PoolType << ", " << C->Size << ") -> " << C->Buffer;
  } else if (auto *C = std::get_if<FreePoolCall>(&Call)) {
    Text << "FreePool(" << C->Buffer << ")";
  } else if (auto *C = std::get_if<StallCall>(&Call)) {
    Text << "Stall(" << C->Microseconds << ")";
  } else if (auto *C = std::get_if<OutputStringCall>(&Call)) {
    Text << "OutputString(" << C->This << ", u\"" << Ucs2Text(C->String) << "\")";
  } else if (auto *C = std::get_if<BltCall>(&Call)) {
    Text << "Blt(" << C->This << ", ";
    if (C->Pixel) {
      Text << "{B" << int(C->Pixel->Blue) << " G" << int(C->Pixel->Green) << " R"
           << int(C->Pixel->Red) << " X" << int(C->Pixel->Reserved) << "}";
    } else {
      Text << "null";
    }
    Text << ", op " << C->BltOperation << ", " << C->SourceX << ", " << C->SourceY << ", "
         << C->DestinationX << ", " << C->DestinationY << ", " << C->Width << "x" << C->Height
         << ", " << C->Delta << ")";
  } else if (auto *C = std::get_if<SetModeCall>(&Call)) {
    Text << "SetMode(" << C->This << ", " << C->ModeNumber << ")";
  }
  return Text.str();
}

std::string StatusName(EFI_STATUS Status) {
  static const std::pair<EFI_STATUS, const char *> kNames[] = {
      {EFI_SUCCESS, "EFI_SUCCESS"},
      {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
      {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
      {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
      {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
      {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
      {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
      {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
      {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
      {EFI_WARN_UNKNOWN_GLYPH, "EFI_WARN_UNKNOWN_GLYPH"},
      {EFI_WARN_DELETE_FAILURE, "EFI_WARN_DELETE_FAILURE"},
  };
  for (auto &[Value, Name] : kNames) {
    if (Value == Status) {
      return Name;
    }
  }
  return (EFI_ERROR(Status) ? "Error" : "Warning") + std::to_string(Status & ~EFI_ERROR_BIT);
}

void PrintTo(const FakeCall &Call, std::ostream *Stream) { *Stream << Describe(Call); }

FakeFirmware::FakeFirmware() : ImageHandle(&ImageHandleStorage) {
  if (gActiveFake != nullptr) {
    std::fprintf(stderr, "FakeFirmware: only one fake may be active at a time\n");
    std::abort();
  }
  gActiveFake = this;

  BootServices.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  BootServices.Hdr.HeaderSize = sizeof(BootServices);
  BootServices.AllocatePool = AllocatePoolTrampoline;
  BootServices.FreePool = FreePoolTrampoline;
  BootServices.Stall = StallTrampoline;
  BootServices.OpenProtocol = OpenProtocolTrampoline;
  BootServices.LocateProtocol = LocateProtocolTrampoline;

  ConOut.OutputString = OutputStringTrampoline;

  SystemTable.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  SystemTable.Hdr.HeaderSize = sizeof(SystemTable);
  SystemTable.ConOut = &ConOut;
  SystemTable.BootServices = &BootServices;

  LocateProtocolInterface = &AddGraphicsOutput(1024, 768).Protocol;
}

FakeFirmware::~FakeFirmware() {
  // Blocks the code under test leaked are released here, so that a failing
  // test does not also trip the leak checker; the tests check Outstanding.
  for (auto &[Buffer, Size] : Outstanding) {
    std::free(Buffer);
  }
  gActiveFake = nullptr;
}

FakeGraphicsOutput &FakeFirmware::AddGraphicsOutput(UINT32 HorizontalResolution,
                                                    UINT32 VerticalResolution) {
  FakeGraphicsOutput &Instance = GraphicsOutputs.emplace_back();
  Instance.Info.HorizontalResolution = HorizontalResolution;
  Instance.Info.VerticalResolution = VerticalResolution;
  Instance.Info.PixelFormat = PixelBlueGreenRedReserved8BitPerColor;
  Instance.Info.PixelsPerScanLine = HorizontalResolution;
  Instance.Mode.MaxMode = 1;
  Instance.Mode.Mode = 0;
  Instance.Mode.Info = &Instance.Info;
  Instance.Mode.SizeOfInfo = sizeof(Instance.Info);
  Instance.Protocol.SetMode = SetModeTrampoline;
  Instance.Protocol.Blt = BltTrampoline;
  Instance.Protocol.Mode = &Instance.Mode;
  return Instance;
}

void FakeFirmware::InstallOnImageHandle(const EFI_GUID &Protocol, VOID *Interface) {
  ImageHandleProtocols.emplace_back(Protocol, Interface);
}

std::u16string FakeFirmware::ConsoleText() const {
  std::u16string Text;
  for (const OutputStringCall &Call : CallsOf<OutputStringCall>()) {
    Text += Call.String;
  }
  return Text;
}

void FakeFirmware::Record(FakeCall Call) {
  Log.push_back(std::move(Call));
  if (AfterCall) {
    AfterCall(Log.back());
  }
}

bool FakeFirmware::IsInstalledGraphicsOutput(const EFI_GRAPHICS_OUTPUT_PROTOCOL *This) const {
  for (const FakeGraphicsOutput &Instance : GraphicsOutputs) {
    if (This == &Instance.Protocol) {
      return true;
    }
  }
  return false;
}

EFI_STATUS FakeFirmware::LocateProtocol(const EFI_GUID *Protocol, VOID *Registration,
                                        VOID **Interface) {
  Record(LocateProtocolCall{Protocol != nullptr ? *Protocol : EFI_GUID{}, Registration,
                            Interface});
  if (Protocol == nullptr || Interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Only the Graphics Output protocol is installed: any other GUID, or one
  // passed with a registration key nobody handed out, finds nothing.
  if (!(*Protocol == kFirmwareGraphicsOutputGuid) || Registration != nullptr) {
    *Interface = nullptr;
    return EFI_NOT_FOUND;
  }
  *Interface = LocateProtocolInterface;
  return LocateProtocolStatus;
}

EFI_STATUS FakeFirmware::OpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                      VOID **Interface, EFI_HANDLE AgentHandle,
                                      EFI_HANDLE ControllerHandle, UINT32 Attributes) {
  Record(OpenProtocolCall{Handle, Protocol != nullptr ? *Protocol : EFI_GUID{},
                          Interface != nullptr, AgentHandle, ControllerHandle, Attributes});
  if (Protocol == nullptr || (Attributes == EFI_OPEN_PROTOCOL_GET_PROTOCOL && Interface == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Handle != ImageHandle) {
    return EFI_INVALID_PARAMETER;  // no other handle exists here
  }
  for (auto &[Guid, Installed] : ImageHandleProtocols) {
    if (Guid == *Protocol) {
      if (Interface != nullptr) {
        *Interface = Installed;
      }
      return EFI_SUCCESS;
    }
  }
  if (Interface != nullptr) {
    *Interface = nullptr;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS FakeFirmware::AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  // Exactly the requested size, so that the sanitizer sees any write past it.
  VOID *Block = nullptr;
  if (AllocatePoolStatus == EFI_SUCCESS && Buffer != nullptr) {
    Block = std::malloc(Size);
    if (Block != nullptr) {
      Outstanding[Block] = Size;
    }
  }
  Record(AllocatePoolCall{PoolType, Size, Block});
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (AllocatePoolStatus != EFI_SUCCESS) {
    if (AllocatePoolFailureBuffer) {
      *Buffer = *AllocatePoolFailureBuffer;
    }
    return AllocatePoolStatus;
  }
  if (Block == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  *Buffer = Block;
  return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::FreePool(VOID *Buffer) {
  Record(FreePoolCall{Buffer});
  auto Found = Outstanding.find(Buffer);
  if (Found == Outstanding.end()) {
    return EFI_INVALID_PARAMETER;  // not a block this pool handed out
  }
  Outstanding.erase(Found);
  std::free(Buffer);
  return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::Stall(UINTN Microseconds) {
  Record(StallCall{Microseconds});
  return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                      const CHAR16 *String) {
  Record(OutputStringCall{This, String != nullptr ? std::u16string(String) : std::u16string()});
  UINTN Index = OutputStringCount++;
  if (This != &ConOut || String == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (OutputStringFailsFrom && Index >= *OutputStringFailsFrom) {
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::Blt(EFI_GRAPHICS_OUTPUT_PROTOCOL *This,
                             EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer,
                             EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX,
                             UINTN SourceY, UINTN DestinationX, UINTN DestinationY, UINTN Width,
                             UINTN Height, UINTN Delta) {
  std::optional<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> Pixel;
  if (BltBuffer != nullptr) {
    Pixel = BltBuffer[0];
  }
  Record(BltCall{This, Pixel, BltOperation, SourceX, SourceY, DestinationX, DestinationY, Width,
                 Height, Delta});
  // Refused as a display driver refuses them; the tests look at the log.
  if (!IsInstalledGraphicsOutput(This) || BltOperation >= EfiGraphicsOutputBltOperationMax ||
      BltBuffer == nullptr || Width == 0 || Height == 0) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = This->Mode->Info;
  if (BltOperation == EfiBltVideoFill &&
      (DestinationX + Width > Info->HorizontalResolution ||
       DestinationY + Height > Info->VerticalResolution)) {
    return EFI_INVALID_PARAMETER;
  }
  return BltStatus;
}

EFI_STATUS FakeFirmware::SetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber) {
  Record(SetModeCall{This, ModeNumber});
  return EFI_UNSUPPORTED;
}
