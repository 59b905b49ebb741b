#include "tests/host/FakeFirmware.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <sstream>

// The codes the fake returns, as the firmware encodes them on a 64-bit
// machine (UEFI specification, Appendix D), checked apart from uefi/Base.h.
static_assert(EFI_INVALID_PARAMETER == 0x8000000000000002);
static_assert(EFI_UNSUPPORTED == 0x8000000000000003);
static_assert(EFI_DEVICE_ERROR == 0x8000000000000007);
static_assert(EFI_OUT_OF_RESOURCES == 0x8000000000000009);
static_assert(EFI_NOT_FOUND == 0x800000000000000E);
// An attribute, not a status: OpenProtocol compares Attributes with it to decide whether a null
// Interface is acceptable.
static_assert(EFI_OPEN_PROTOCOL_GET_PROTOCOL == 0x00000002);

namespace {

// The trampolines find the fake through this pointer: firmware tables hold
// plain function pointers, with no room for a context argument.
FakeFirmware *gActiveFake = nullptr;

// Each trampoline goes through here, so a table used before the fake is constructed or after it is
// destroyed stops the process with a message instead of dereferencing null.
FakeFirmware &Active() {
  if (gActiveFake == nullptr) {
    std::fprintf(stderr, "FakeFirmware: a service was called with no fake active\n");
    std::abort();
  }
  return *gActiveFake;
}

// Like the trampolines below, a free function with the EFIAPI calling convention, as a table slot
// requires. Arguments pass through unchanged, nulls included; the checks are in the method.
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

// ConOut and the outputs from AddTextOutput share this function, so This is what tells them apart.
EFI_STATUS EFIAPI OutputStringTrampoline(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                         const CHAR16 *String) {
  return Active().OutputString(This, String);
}

// All graphics outputs share this trampoline and the two mode ones; InstanceOf later turns This
// back into the instance.
EFI_STATUS EFIAPI BltTrampoline(EFI_GRAPHICS_OUTPUT_PROTOCOL *This,
                                EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer,
                                EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX,
                                UINTN SourceY, UINTN DestinationX, UINTN DestinationY,
                                UINTN Width, UINTN Height, UINTN Delta) {
  return Active().Blt(This, BltBuffer, BltOperation, SourceX, SourceY, DestinationX,
                      DestinationY, Width, Height, Delta);
}

EFI_STATUS EFIAPI SetModeTrampoline(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber) {
  return Active().SetMode(This, ModeNumber);
}

EFI_STATUS EFIAPI QueryModeTrampoline(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber,
                                      UINTN *SizeOfInfo,
                                      EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info) {
  return Active().QueryMode(This, ModeNumber, SizeOfInfo, Info);
}

EFI_STATUS EFIAPI LocateHandleBufferTrampoline(EFI_LOCATE_SEARCH_TYPE SearchType,
                                               const EFI_GUID *Protocol, VOID *SearchKey,
                                               UINTN *NoHandles, EFI_HANDLE **Buffer) {
  return Active().LocateHandleBuffer(SearchType, Protocol, SearchKey, NoHandles, Buffer);
}

EFI_STATUS EFIAPI HandleProtocolTrampoline(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                           VOID **Interface) {
  return Active().HandleProtocol(Handle, Protocol, Interface);
}

// Returns a string rather than a status, so a null pointer is how this service reports failure.
CHAR16 *EFIAPI DevicePathToTextTrampoline(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                          BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  return Active().ConvertDevicePathToText(DevicePath, DisplayOnly, AllowShortcuts);
}

EFI_STATUS EFIAPI LocateDevicePathTrampoline(const EFI_GUID *Protocol, VOID *DevicePath,
                                             EFI_HANDLE *Device) {
  return Active().LocateDevicePath(Protocol, static_cast<EFI_DEVICE_PATH_PROTOCOL **>(DevicePath),
                                   Device);
}

EFI_STATUS EFIAPI PciReadTrampoline(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                    UINT32 Offset, UINTN Count, VOID *Buffer) {
  return Active().PciRead(This, Width, Offset, Count, Buffer);
}

EFI_STATUS EFIAPI ReadSectionTrampoline(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                        const EFI_GUID *NameGuid, EFI_SECTION_TYPE SectionType,
                                        UINTN SectionInstance, VOID **Buffer, UINTN *BufferSize,
                                        UINT32 *AuthenticationStatus) {
  return Active().ReadSection(This, NameGuid, SectionType, SectionInstance, Buffer, BufferSize,
                              AuthenticationStatus);
}

EFI_STATUS EFIAPI GetNextFileTrampoline(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, VOID *Key,
                                        EFI_FV_FILETYPE *FileType, EFI_GUID *NameGuid,
                                        EFI_FV_FILE_ATTRIBUTES *Attributes, UINTN *Size) {
  return Active().GetNextFile(This, Key, FileType, NameGuid, Attributes, Size);
}

EFI_STATUS EFIAPI OpenVolumeTrampoline(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This,
                                       EFI_FILE_PROTOCOL **Root) {
  return Active().OpenVolume(This, Root);
}

EFI_STATUS EFIAPI FileOpenTrampoline(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                                     const CHAR16 *Name, UINT64 OpenMode, UINT64) {
  return Active().FileOpen(This, NewHandle, Name, OpenMode);
}

EFI_STATUS EFIAPI FileCloseTrampoline(EFI_FILE_PROTOCOL *This) { return Active().FileClose(This); }

EFI_STATUS EFIAPI FileReadTrampoline(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  return Active().FileRead(This, BufferSize, Buffer);
}

EFI_STATUS EFIAPI FileGetInfoTrampoline(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType,
                                        UINTN *BufferSize, VOID *Buffer) {
  return Active().FileGetInfo(This, InformationType, BufferSize, Buffer);
}

EFI_STATUS EFIAPI CalculateCrc32Trampoline(const VOID *Data, UINTN DataSize, UINT32 *Crc32) {
  return Active().CalculateCrc32(Data, DataSize, Crc32);
}

// A pixel format as channel masks in a little-endian word: RGB and BGR are
// bytes in that order in memory. A mode with no frame buffer keeps its
// screen as BGR.
EFI_PIXEL_BITMASK MasksOf(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &Info) {
  switch (Info.PixelFormat) {
    case PixelRedGreenBlueReserved8BitPerColor:
      return {0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000};
    case PixelBitMask:
      // The one format that reads PixelInformation. Its channels need not be 8 bits wide, and its
      // pixels may take fewer than 4 bytes.
      return Info.PixelInformation;
    default:
      return {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
  }
}

// A channel's top bits in its mask, and back (the bits below the mask's
// precision read as zero).
UINT32 ToMask(UINT8 Value, UINT32 Mask) {
  // A channel the format lacks adds no bits. The early return also matters because __builtin_ctz
  // is undefined for 0.
  if (Mask == 0) {
    return 0;
  }
  int Shift = __builtin_ctz(Mask);
  int Bits = __builtin_popcount(Mask);
  // The mask's bits must be contiguous for shift and count to describe it. With mask 0xF800 (5
  // bits, shift 11), 0xFF becomes 0x1F and then 0xF800; with the 10-bit mask 0x3FF it becomes
  // 0x3FC.
  UINT32 Scaled = Bits <= 8 ? UINT32(Value) >> (8 - Bits) : UINT32(Value) << (Bits - 8);
  return (Scaled << Shift) & Mask;
}

UINT8 FromMask(UINT32 Word, UINT32 Mask) {
  if (Mask == 0) {
    return 0;
  }
  int Shift = __builtin_ctz(Mask);
  int Bits = __builtin_popcount(Mask);
  UINT32 Value = (Word & Mask) >> Shift;
  // Undoes ToMask up to the precision lost: 0xF800 under mask 0xF800 gives 0x1F, then 0xF8, so a
  // 0xFF written to a 5-bit channel reads back as 0xF8. Channels of 8 bits or more return the
  // exact value.
  return UINT8(Bits <= 8 ? Value << (8 - Bits) : Value >> (Bits - 8));
}

std::string GuidText(const EFI_GUID &Guid) {
  // The text takes 36 characters and a terminator, so 40 bytes hold it.
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                Guid.Data1, Guid.Data2, Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2],
                Guid.Data4[3], Guid.Data4[4], Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
  return Text;
}

// Makes control and non-ASCII characters visible on one line. It works on single UTF-16 units, so
// a surrogate pair comes out as two escapes.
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
      // A backslash, the letter u, four digits and the terminator need 7 bytes; a 16-bit unit
      // cannot produce more digits.
      char Escape[8];
      std::snprintf(Escape, sizeof(Escape), "\\u%04X", unsigned(Unit));
      Text += Escape;
    }
  }
  return Text;
}

}  // namespace

// Tries the call types in turn: get_if yields null unless the variant holds that type, so one
// branch at most writes. A new call type needs its own branch here, or its description is empty.
std::string Describe(const FakeCall &Call) {
  std::ostringstream Text;
  if (auto *C = std::get_if<LocateProtocolCall>(&Call)) {
    Text << "LocateProtocol(" << GuidText(C->Protocol) << ", " << C->Registration << ", "
         << C->Interface << ")";
  } else if (auto *C = std::get_if<OpenProtocolCall>(&Call)) {
    // The record keeps just whether Interface was given, so the text says so instead of printing
    // an address as LocateProtocol's does.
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
    // Pixel is empty when the caller passed no buffer; otherwise it is the buffer's first pixel,
    // whatever the operation.
    if (C->Pixel) {
      // Without the int casts the stream would write these byte-sized channels as characters, not
      // numbers.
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
  } else if (auto *C = std::get_if<QueryModeCall>(&Call)) {
    Text << "QueryMode(" << C->This << ", " << C->ModeNumber << ")";
  } else if (auto *C = std::get_if<LocateHandleBufferCall>(&Call)) {
    Text << "LocateHandleBuffer(" << C->SearchType << ", " << GuidText(C->Protocol) << ", "
         << C->SearchKey << ")";
  } else if (auto *C = std::get_if<HandleProtocolCall>(&Call)) {
    Text << "HandleProtocol(" << C->Handle << ", " << GuidText(C->Protocol) << ")";
  } else if (auto *C = std::get_if<DevicePathToTextCall>(&Call)) {
    Text << "ConvertDevicePathToText(" << C->DevicePath << ", " << int(C->DisplayOnly) << ", "
         << int(C->AllowShortcuts) << ")";
  }
  return Text.str();
}

// Names the listed codes by a linear search; the rest fall through to a numeric form.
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
  // An unlisted status keeps its kind and its number without the error bit: 0x8000000000000005
  // gives "Error5", and a plain 7 gives "Warning7".
  return (EFI_ERROR(Status) ? "Error" : "Warning") + std::to_string(Status & ~EFI_ERROR_BIT);
}

// Has the signature GoogleTest looks for when it prints a value, so a failed comparison can show
// Describe's text instead of raw bytes.
void PrintTo(const FakeCall &Call, std::ostream *Stream) { *Stream << Describe(Call); }

// PixelsPerScanLine may exceed HorizontalResolution to give rows padding at their end.
// PixelInformation affects the layout just for PixelBitMask.
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION FakeMode(UINT32 HorizontalResolution,
                                              UINT32 VerticalResolution,
                                              EFI_GRAPHICS_PIXEL_FORMAT PixelFormat,
                                              UINT32 PixelsPerScanLine,
                                              EFI_PIXEL_BITMASK PixelInformation) {
  // Zeroed first, so that fields not assigned below have a defined value.
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION Info = {};
  Info.HorizontalResolution = HorizontalResolution;
  Info.VerticalResolution = VerticalResolution;
  Info.PixelFormat = PixelFormat;
  Info.PixelInformation = PixelInformation;
  Info.PixelsPerScanLine = PixelsPerScanLine;
  return Info;
}

UINTN FakeGraphicsOutput::BytesPerPixel(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &Info) {
  EFI_PIXEL_BITMASK Masks = MasksOf(Info);
  UINT32 All = Masks.RedMask | Masks.GreenMask | Masks.BlueMask | Masks.ReservedMask;
  // The highest bit used by any mask, rounded up to whole bytes. Masks 0xF800, 0x07E0 and 0x001F
  // combine to 0xFFFF, so (32 - 16 + 7) / 8 gives 2. With no masks at all it answers 4, since
  // __builtin_clz is undefined for 0.
  return All == 0 ? 4 : (32 - __builtin_clz(All) + 7) / 8;
}

UINTN FakeGraphicsOutput::FrameBufferBytes(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &Info) {
  // Rows are counted at their full stride, padding included. The cast comes first so that the
  // product is computed in UINTN and not in 32 bits.
  return UINTN(Info.PixelsPerScanLine) * Info.VerticalResolution * BytesPerPixel(Info);
}

// Replaces the mode list and the memory behind it, then shows Current. Current must index the new
// list, because Show looks it up with at, which throws otherwise; an empty list therefore throws
// too.
void FakeGraphicsOutput::SetModes(std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> NewModes,
                                  UINT32 Current) {
  Modes = std::move(NewModes);
  // Memory is sized for the largest mode, so Show can switch modes without reallocating and the
  // frame buffer keeps its address until the next SetModes.
  UINTN Largest = 0;
  for (const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &Info : Modes) {
    Largest = std::max(Largest, FrameBufferBytes(Info));
  }
  // A whole word of the marker byte, because VideoMemory is filled by words.
  UINT32 Untouched;
  std::memset(&Untouched, kUntouchedByte, sizeof(Untouched));
  // Twice the largest frame buffer, rounded up to words. The part past the frame buffer keeps the
  // marker, so a write beyond its end changes memory that can be inspected. A single 1024x768 mode
  // at 4 bytes needs 3145728 bytes and gets 1572864 words, which is 6291456 bytes.
  VideoMemory.assign((2 * Largest + 3) / 4, Untouched);
  Show(Current);
}

void FakeGraphicsOutput::Show(UINT32 Number) {
  Shown = Number;
  Info = Modes.at(Number);
  Mode.MaxMode = UINT32(Modes.size());
  Mode.Mode = Number;
  Mode.Info = &Info;
  Mode.SizeOfInfo = sizeof(Info);
  bool Linear = Info.PixelFormat != PixelBltOnly;
  Mode.FrameBufferBase = Linear ? EFI_PHYSICAL_ADDRESS(UINTN(Memory())) : 0;
  Mode.FrameBufferSize = Linear ? FrameBufferBytes(Info) / FrameBufferSizeDivisor : 0;
  FillScreen(0, 0, Info.HorizontalResolution, Info.VerticalResolution, {0, 0, 0, 0});
}

// The rectangle is not checked here: callers must pass one that lies inside the mode shown, as Blt
// does after its bounds test.
void FakeGraphicsOutput::FillScreen(UINTN Left, UINTN Top, UINTN Width, UINTN Height,
                                    const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &Colour) {
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &Device = Modes.at(Shown);
  // VideoMemory is an array of 32-bit words, so the fast fill below works just for 4-byte pixels.
  // Narrower ones are written one at a time at byte offsets.
  if (BytesPerPixel(Device) != 4) {
    for (UINTN Y = Top; Y < Top + Height; Y++) {
      for (UINTN X = Left; X < Left + Width; X++) {
        SetScreenPixel(X, Y, Colour);
      }
    }
    return;
  }
  // Whole rows of one word: GrayRamp's sweeps fill the screen 255 times.
  EFI_PIXEL_BITMASK Masks = MasksOf(Device);
  UINT32 Word = ToMask(Colour.Red, Masks.RedMask) | ToMask(Colour.Green, Masks.GreenMask) |
                ToMask(Colour.Blue, Masks.BlueMask) | ToMask(Colour.Reserved, Masks.ReservedMask);
  for (UINTN Y = Top; Y < Top + Height; Y++) {
    // The index counts words, not bytes: with 1024 pixels per scan line, Top 2 and Left 10, the
    // first fill starts at word 2058. Filling Width words leaves the row's padding alone.
    std::fill_n(VideoMemory.begin() + Y * Device.PixelsPerScanLine + Left, Width, Word);
  }
}

EFI_GRAPHICS_OUTPUT_BLT_PIXEL FakeGraphicsOutput::ScreenPixel(UINTN X, UINTN Y) const {
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &Device = Modes.at(Shown);
  UINTN Bytes = BytesPerPixel(Device);
  // A byte offset by stride, not by visible width: for 3-byte pixels and 1024 per scan line, pixel
  // (5, 1) starts at (1024 + 5) * 3 = 3087.
  UINTN Offset = (Y * Device.PixelsPerScanLine + X) * Bytes;
  // Must start at zero, because a 2- or 3-byte pixel fills only the low bytes on a little-endian
  // host. Copying with memcpy also allows for pixels that are not word aligned.
  UINT32 Word = 0;
  std::memcpy(&Word, reinterpret_cast<const UINT8 *>(VideoMemory.data()) + Offset, Bytes);
  EFI_PIXEL_BITMASK Masks = MasksOf(Device);
  // The braces follow the Blt pixel's member order, blue first. A channel with no mask reads as 0.
  return {FromMask(Word, Masks.BlueMask), FromMask(Word, Masks.GreenMask),
          FromMask(Word, Masks.RedMask), FromMask(Word, Masks.ReservedMask)};
}

void FakeGraphicsOutput::SetScreenPixel(UINTN X, UINTN Y,
                                        const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &Pixel) {
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &Device = Modes.at(Shown);
  UINTN Bytes = BytesPerPixel(Device);
  UINTN Offset = (Y * Device.PixelsPerScanLine + X) * Bytes;
  EFI_PIXEL_BITMASK Masks = MasksOf(Device);
  UINT32 Word = ToMask(Pixel.Red, Masks.RedMask) | ToMask(Pixel.Green, Masks.GreenMask) |
                ToMask(Pixel.Blue, Masks.BlueMask) | ToMask(Pixel.Reserved, Masks.ReservedMask);
  // Copies just the pixel's own bytes, so with 2- or 3-byte pixels the next pixel is left intact.
  std::memcpy(Memory() + Offset, &Word, Bytes);
}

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
  BootServices.LocateHandleBuffer = LocateHandleBufferTrampoline;
  BootServices.HandleProtocol = HandleProtocolTrampoline;
  BootServices.LocateDevicePath = LocateDevicePathTrampoline;
  BootServices.CalculateCrc32 = CalculateCrc32Trampoline;

  DevicePathToText.ConvertDevicePathToText = DevicePathToTextTrampoline;

  ConOut.OutputString = OutputStringTrampoline;

  SystemTable.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  SystemTable.Hdr.HeaderSize = sizeof(SystemTable);
  SystemTable.ConOut = &ConOut;
  SystemTable.BootServices = &BootServices;

  LocateProtocolInterface = &AddGraphicsOutput(1024, 768).Protocol;

  // The Graphics Output's driver: its code around the fake's Blt, loaded
  // from a firmware volume's file.
  FakeLoadedImage &Image =
      AddLoadedImage(reinterpret_cast<VOID *>(UINTN(&BltTrampoline) - 0x40), 0x80);
  FakeFirmwareVolume &Volume = AddFirmwareVolume();
  Volume.Files.push_back({kDriverFile, std::vector<UINT8>(kDriverImage, kDriverImage + 9)});
  Image.Protocol.DeviceHandle = Volume.Handle();
  Image.SetFilePath(Joined({FvFileNode(kDriverFile), EndNode()}));
}

FakeFirmware::~FakeFirmware() {
  // Blocks the code under test leaked are released here, so that a failing
  // test does not also trip the leak checker; the tests check Outstanding.
  for (auto &[Buffer, Size] : Outstanding) {
    std::free(Buffer);
  }
  // Lets the next fake be constructed and makes a late call through a kept table stop in Active.
  gActiveFake = nullptr;
}

FakeGraphicsOutput &FakeFirmware::AddGraphicsOutput(UINT32 HorizontalResolution,
                                                    UINT32 VerticalResolution) {
  FakeGraphicsOutput &Instance = GraphicsOutputs.emplace_back();
  Instance.Protocol.QueryMode = QueryModeTrampoline;
  Instance.Protocol.SetMode = SetModeTrampoline;
  Instance.Protocol.Blt = BltTrampoline;
  Instance.Protocol.Mode = &Instance.Mode;
  Instance.SetModes({FakeMode(HorizontalResolution, VerticalResolution,
                              PixelBlueGreenRedReserved8BitPerColor, HorizontalResolution)},
                    0);
  // PciRoot(0x0)/Pci(0xN,0x0)/AcpiAdr(0x80010100), N counting from 2: the
  // display's output on a VGA controller, the PCI function before it.
  UINT8 Device = UINT8(1 + GraphicsOutputs.size());
  AddPciFunction(Joined({PciRootNode(), PciNode(Device, 0), EndNode()}))
      .SetIds(0x1234, 0x1111, 0x030000);
  Instance.DevicePath = Joined({PciRootNode(), PciNode(Device, 0), AcpiAdrNode(0x80010100), EndNode()});
  char Text[64];
  std::snprintf(Text, sizeof(Text), "PciRoot(0x0)/Pci(0x%X,0x0)/AcpiAdr(0x80010100)", Device);
  Instance.DevicePathText = std::u16string(Text, Text + std::strlen(Text));
  return Instance;
}

void FakePciFunction::SetIds(UINT16 Vendor, UINT16 Device, UINT32 ClassCode) {
  Config[0] = UINT8(Vendor);
  Config[1] = UINT8(Vendor >> 8);
  Config[2] = UINT8(Device);
  Config[3] = UINT8(Device >> 8);
  Config[9] = UINT8(ClassCode);
  Config[10] = UINT8(ClassCode >> 8);
  Config[11] = UINT8(ClassCode >> 16);
}

void FakeLoadedImage::SetFilePath(std::vector<UINT8> Path) {
  FilePath = std::move(Path);
  Protocol.FilePath =
      FilePath.empty() ? nullptr : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(FilePath.data());
}

std::vector<UINT8> PciRootNode() { return {0x02, 0x01, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0}; }
std::vector<UINT8> PciNode(UINT8 Device, UINT8 Function) { return {0x01, 0x01, 6, 0, Function, Device}; }
std::vector<UINT8> AcpiAdrNode(UINT32 Address) {
  return {0x02, 0x03, 8, 0, UINT8(Address), UINT8(Address >> 8), UINT8(Address >> 16),
          UINT8(Address >> 24)};
}
std::vector<UINT8> FvFileNode(const EFI_GUID &Name) {
  std::vector<UINT8> Node = {0x04, 0x06, 20, 0};
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(&Name);
  Node.insert(Node.end(), Bytes, Bytes + sizeof(Name));
  return Node;
}
std::vector<UINT8> FilePathNode(const std::u16string &Name) {
  UINTN Length = 4 + 2 * (Name.size() + 1);
  std::vector<UINT8> Node = {0x04, 0x04, UINT8(Length), UINT8(Length >> 8)};
  for (char16_t Unit : Name + u'\0') {
    Node.push_back(UINT8(Unit));
    Node.push_back(UINT8(Unit >> 8));
  }
  return Node;
}
std::vector<UINT8> EndNode() { return {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0}; }
std::vector<UINT8> Joined(std::initializer_list<std::vector<UINT8>> Nodes) {
  std::vector<UINT8> Path;
  for (const std::vector<UINT8> &Node : Nodes) {
    Path.insert(Path.end(), Node.begin(), Node.end());
  }
  return Path;
}

FakePciFunction &FakeFirmware::AddPciFunction(std::vector<UINT8> DevicePath) {
  FakePciFunction &Function = PciFunctions.emplace_back();
  Function.Protocol.Pci.Read = PciReadTrampoline;
  Function.DevicePath = std::move(DevicePath);
  return Function;
}

FakeLoadedImage &FakeFirmware::AddLoadedImage(VOID *ImageBase, UINT64 ImageSize) {
  FakeLoadedImage &Image = LoadedImages.emplace_back();
  Image.Protocol.Revision = 0x1000;
  Image.Protocol.ImageBase = ImageBase;
  Image.Protocol.ImageSize = ImageSize;
  return Image;
}

FakeFirmwareVolume &FakeFirmware::AddFirmwareVolume() {
  FakeFirmwareVolume &Volume = FirmwareVolumes.emplace_back();
  Volume.Protocol.ReadSection = ReadSectionTrampoline;
  Volume.Protocol.GetNextFile = GetNextFileTrampoline;
  Volume.Protocol.KeySize = sizeof(UINTN);
  return Volume;
}

FakeFileSystem &FakeFirmware::AddFileSystem() {
  FakeFileSystem &System = FileSystems.emplace_back();
  System.Protocol.OpenVolume = OpenVolumeTrampoline;
  return System;
}

// The status and pointer must change along with the list, because LocateProtocol answers from them
// without looking at GraphicsOutputs. A display added afterwards does not restore them. References
// and protocol pointers obtained earlier become invalid.
void FakeFirmware::RemoveGraphicsOutputs() {
  GraphicsOutputs.clear();
  LocateProtocolInterface = nullptr;
  LocateProtocolStatus = EFI_NOT_FOUND;
}

// OpenProtocol takes the first match, so a second entry with the same GUID has no effect.
// Interface is stored as a bare pointer and must outlive its use.
void FakeFirmware::InstallOnImageHandle(const EFI_GUID &Protocol, VOID *Interface) {
  ImageHandleProtocols.emplace_back(Protocol, Interface);
}

// Covers all consoles and includes strings whose call was answered with an error, because
// OutputString records before it checks.
std::u16string FakeFirmware::ConsoleText() const {
  std::u16string Text;
  for (const OutputStringCall &Call : CallsOf<OutputStringCall>()) {
    Text += Call.String;
  }
  return Text;
}

// Nodes lie back to back, each with its length in bytes 3 and 4, and an end node closes the path.
// Changing a node's size means changing its length too, or a reader steps to the wrong place.
std::vector<UINT8> SerialTerminalPath() {
  return {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00,  // PciRoot(0x0)
          0x01, 0x01, 0x06, 0x00, 0x00, 0x1F,                                      // Pci(0x1F,0x0)
          0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x01, 0x05, 0x00, 0x00, 0x00, 0x00,  // Serial(0x0)
          0x03, 0x0E, 0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC2, 0x01, 0x00,  // Uart(115200,
          0x00, 0x00, 0x00, 0x00, 0x08, 0x01, 0x01,                                //   8,N,1)
          0x03, 0x0A, 0x14, 0x00, 0x53, 0x47, 0xC1, 0xE0, 0xBE, 0xF9, 0xD2, 0x11,  // VenPcAnsi()
          0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D,
          0x7F, 0xFF, 0x04, 0x00};
}

// The first 18 bytes equal those AddGraphicsOutput gives the first display, so this console's path
// runs through that display's device and then one node further.
std::vector<UINT8> ScreenConsolePath() {
  return {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00,  // PciRoot(0x0)
          0x01, 0x01, 0x06, 0x00, 0x00, 0x02,                                      // Pci(0x2,0x0)
          0x02, 0x03, 0x08, 0x00, 0x00, 0x01, 0x01, 0x80,                          // AcpiAdr
          0x7F, 0xFF, 0x04, 0x00};
}

// An empty DevicePath is allowed: HandleProtocol then reports the path protocol as unsupported on
// this handle. ConOut is not in this list, so LocateHandleBuffer does not return it.
FakeTextOutput &FakeFirmware::AddTextOutput(std::vector<UINT8> DevicePath) {
  FakeTextOutput &Output = TextOutputs.emplace_back();
  Output.Protocol.OutputString = OutputStringTrampoline;
  Output.DevicePath = std::move(DevicePath);
  return Output;
}

void FakeFirmware::Record(FakeCall Call) {
  Log.push_back(std::move(Call));
  // The hook runs before the service has settled its answer, so it can, for example, change
  // BltStatus or LocateProtocolStatus for the very call it is shown.
  if (AfterCall) {
    AfterCall(Log.back());
  }
}

// Matches by address, so a null, copied or foreign protocol pointer yields null, which callers
// report as an invalid parameter.
FakeGraphicsOutput *FakeFirmware::InstanceOf(const EFI_GRAPHICS_OUTPUT_PROTOCOL *This) {
  for (FakeGraphicsOutput &Instance : GraphicsOutputs) {
    if (This == &Instance.Protocol) {
      return &Instance;
    }
  }
  return nullptr;
}

// Supplies the buffers that other services hand to the caller, who releases them with FreePool. It
// neither records an AllocatePool call nor obeys AllocatePoolStatus. Callers ask for at least one
// byte, since malloc may return null for zero and that would abort.
VOID *FakeFirmware::AllocateBlock(UINTN Size) {
  VOID *Block = std::malloc(Size);
  if (Block == nullptr) {
    std::abort();
  }
  Outstanding[Block] = Size;
  return Block;
}

EFI_STATUS FakeFirmware::LocateProtocol(const EFI_GUID *Protocol, VOID *Registration,
                                        VOID **Interface) {
  // Recorded before any check, so refused calls appear in the log as well. A null GUID pointer is
  // stored as an all-zero GUID.
  Record(LocateProtocolCall{Protocol != nullptr ? *Protocol : EFI_GUID{}, Registration,
                            Interface});
  if (Protocol == nullptr || Interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Only Graphics Output and the device path text protocol are installed:
  // any other GUID, or one passed with a registration key nobody handed
  // out, finds nothing.
  if (Registration == nullptr && *Protocol == kFirmwareGraphicsOutputGuid) {
    *Interface = LocateProtocolInterface;
    // Pointer and status are set independently, so a test can pair a success with a null interface
    // or an error with a non-null one.
    return LocateProtocolStatus;
  }
  if (Registration == nullptr && *Protocol == kFirmwareDevicePathToTextGuid &&
      DevicePathToTextInstalled) {
    *Interface = &DevicePathToText;
    return EFI_SUCCESS;
  }
  *Interface = nullptr;
  return EFI_NOT_FOUND;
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
    VOID *Found = nullptr;
    EFI_STATUS Status = Lookup(Handle, *Protocol, &Found);
    if (Interface != nullptr) {
      *Interface = Found;
    }
    return Status;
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
  // The block is allocated before the call is recorded so that the record can hold its address. It
  // stays null when the call is going to be refused.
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
    // A failed call normally leaves *Buffer untouched. When this is set, its value is stored
    // instead, which shows whether the caller wrongly relies on the pointer after an error.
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

// A null pointer, a block already freed or one from elsewhere is not in Outstanding, so it is
// refused without reaching free; the attempt still appears in the log.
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
  // Returns at once without waiting; the requested time exists only in the log.
  Record(StallCall{Microseconds});
  return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                      const CHAR16 *String) {
  // The text is copied, so it survives the caller's buffer. Null becomes an empty string here
  // because constructing a u16string from a null pointer is undefined.
  Record(OutputStringCall{This, String != nullptr ? std::u16string(String) : std::u16string()});
  // Counts each call from 0, refused ones included. With OutputStringFailsFrom at 2, calls 0 and 1
  // can succeed and the third and later ones fail.
  UINTN Index = OutputStringCount++;
  bool Known = This == &ConOut || std::any_of(TextOutputs.begin(), TextOutputs.end(),
                                              [&](const FakeTextOutput &O) { return This == &O.Protocol; });
  if (!Known || String == nullptr) {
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
  // Copied before anything is drawn, so for a screen-to-buffer transfer this is what the caller's
  // buffer held beforehand. A non-null buffer must hold at least one pixel.
  if (BltBuffer != nullptr) {
    Pixel = BltBuffer[0];
  }
  Record(BltCall{This, Pixel, BltOperation, SourceX, SourceY, DestinationX, DestinationY, Width,
                 Height, Delta});
  // Refused as a display driver refuses them (UEFI 2.10 section 12.9,
  // Blt()): an unknown operation, no buffer to use, an empty rectangle, or
  // one that reaches past the mode the device shows.
  FakeGraphicsOutput *Instance = InstanceOf(This);
  if (Instance == nullptr || BltOperation >= EfiGraphicsOutputBltOperationMax ||
      (BltBuffer == nullptr && BltOperation != EfiBltVideoToVideo) || Width == 0 ||
      Height == 0) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &Device = Instance->Modes.at(Instance->Shown);
  // Subtracting avoids the wrap that Start + Size could have with huge values. For Start 1020,
  // Size 10 and Whole 1024, the test is 10 <= 4, so the rectangle is refused.
  auto Fits = [](UINTN Start, UINTN Size, UINTN Whole) {
    return Start <= Whole && Size <= Whole - Start;
  };
  auto OnScreen = [&](UINTN X, UINTN Y) {
    return Fits(X, Width, Device.HorizontalResolution) &&
           Fits(Y, Height, Device.VerticalResolution);
  };
  // Each operation has just its screen-side rectangles checked. Buffer coordinates cannot be,
  // since the buffer's size is not passed; the caller must provide enough room.
  bool ScreenSource = BltOperation == EfiBltVideoToBltBuffer || BltOperation == EfiBltVideoToVideo;
  bool ScreenDestination = BltOperation != EfiBltVideoToBltBuffer;
  if ((ScreenSource && !OnScreen(SourceX, SourceY)) ||
      (ScreenDestination && !OnScreen(DestinationX, DestinationY))) {
    return EFI_INVALID_PARAMETER;
  }
  // Comes after the argument checks, so an invalid call still reports an invalid parameter, and
  // before drawing, so a forced failure leaves screen and buffer unchanged.
  if (BltStatus != EFI_SUCCESS) {
    return BltStatus;
  }
  // A buffer's rows are Delta bytes apart, Width pixels when Delta is 0.
  UINTN Row = Delta == 0 ? Width : Delta / sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL);
  switch (BltOperation) {
    case EfiBltVideoFill:
      // A fill reads one pixel from the buffer and ignores both the source coordinates and Delta.
      Instance->FillScreen(DestinationX, DestinationY, Width, Height, BltBuffer[0]);
      break;
    case EfiBltVideoToBltBuffer:
      for (UINTN Y = 0; Y < Height; Y++) {
        for (UINTN X = 0; X < Width; X++) {
          // The destination coordinates select a place inside the buffer: with Row 100,
          // DestinationX 3 and DestinationY 2, the first pixel goes to index 203.
          BltBuffer[(DestinationY + Y) * Row + DestinationX + X] =
              Instance->ScreenPixel(SourceX + X, SourceY + Y);
        }
      }
      break;
    case EfiBltBufferToVideo:
      for (UINTN Y = 0; Y < Height; Y++) {
        for (UINTN X = 0; X < Width; X++) {
          // The mirror of the case above: here the source coordinates index the buffer and the
          // destination is the screen.
          Instance->SetScreenPixel(DestinationX + X, DestinationY + Y,
                                   BltBuffer[(SourceY + Y) * Row + SourceX + X]);
        }
      }
      break;
    // Video to video is what remains, since values from EfiGraphicsOutputBltOperationMax up were
    // refused earlier.
    default: {
      // Through a copy, so that an overlapping rectangle moves whole.
      std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> Copy(Width * Height);
      for (UINTN Y = 0; Y < Height; Y++) {
        for (UINTN X = 0; X < Width; X++) {
          Copy[Y * Width + X] = Instance->ScreenPixel(SourceX + X, SourceY + Y);
        }
      }
      for (UINTN Y = 0; Y < Height; Y++) {
        for (UINTN X = 0; X < Width; X++) {
          Instance->SetScreenPixel(DestinationX + X, DestinationY + Y, Copy[Y * Width + X]);
        }
      }
      break;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::SetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber) {
  Record(SetModeCall{This, ModeNumber});
  FakeGraphicsOutput *Instance = InstanceOf(This);
  if (Instance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (ModeNumber >= Instance->Modes.size()) {
    return EFI_UNSUPPORTED;
  }
  // Blanks the screen even when the requested mode is the one already shown.
  Instance->Show(ModeNumber);
  return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::QueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber,
                                   UINTN *SizeOfInfo,
                                   EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info) {
  Record(QueryModeCall{This, ModeNumber});
  FakeGraphicsOutput *Instance = InstanceOf(This);
  if (Instance == nullptr || SizeOfInfo == nullptr || Info == nullptr ||
      ModeNumber >= Instance->Modes.size()) {
    return EFI_INVALID_PARAMETER;
  }
  // The caller gets its own pool block and must free it; one left unfreed stays in Outstanding.
  // The mode shown does not change.
  auto *Copy = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(
      AllocateBlock(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION)));
  *Copy = Instance->Modes[ModeNumber];
  *SizeOfInfo = sizeof(*Copy);
  *Info = Copy;
  return EFI_SUCCESS;
}

// Works for any indexable list whose elements offer Handle(), and lists them in the order they
// were added. The caller owns the array, and the list must not be empty because of AllocateBlock's
// size rule.
template <class Devices>
EFI_STATUS FakeFirmware::ListHandles(Devices &Listed, UINTN *NoHandles, EFI_HANDLE **Buffer) {
  auto *Handles = static_cast<EFI_HANDLE *>(AllocateBlock(Listed.size() * sizeof(EFI_HANDLE)));
  for (UINTN Index = 0; Index < Listed.size(); Index++) {
    Handles[Index] = Listed[Index].Handle();
  }
  *NoHandles = Listed.size();
  *Buffer = Handles;
  return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType,
                                            const EFI_GUID *Protocol, VOID *SearchKey,
                                            UINTN *NoHandles, EFI_HANDLE **Buffer) {
  Record(LocateHandleBufferCall{SearchType, Protocol != nullptr ? *Protocol : EFI_GUID{},
                                SearchKey});
  if (SearchType != ByProtocol || Protocol == nullptr || NoHandles == nullptr ||
      Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;  // the only search this fake knows
  }
  if (*Protocol == kFirmwareSimpleTextOutGuid && !TextOutputs.empty()) {
    return ListHandles(TextOutputs, NoHandles, Buffer);
  }
  if (*Protocol == kFirmwareGraphicsOutputGuid && !GraphicsOutputs.empty()) {
    return ListHandles(GraphicsOutputs, NoHandles, Buffer);
  }
  if (*Protocol == kFirmwarePciIoGuid && !PciFunctions.empty()) {
    return ListHandles(PciFunctions, NoHandles, Buffer);
  }
  if (*Protocol == kFirmwareLoadedImageGuid && !LoadedImages.empty()) {
    return ListHandles(LoadedImages, NoHandles, Buffer);
  }
  if (*Protocol == kFirmwareVolume2Guid && !FirmwareVolumes.empty()) {
    return ListHandles(FirmwareVolumes, NoHandles, Buffer);
  }
  if (*Protocol == kFirmwareSimpleFileSystemGuid && !FileSystems.empty()) {
    return ListHandles(FileSystems, NoHandles, Buffer);
  }
  return EFI_NOT_FOUND;
}

// Offers a device's own protocol and, if it has one, its path. On failure it leaves *Interface
// alone, relying on HandleProtocol to have cleared it.
template <class Device>
EFI_STATUS FakeFirmware::Answer(const EFI_GUID &Protocol, const EFI_GUID &OwnGuid, Device &Own,
                                VOID **Interface) {
  if (Protocol == OwnGuid) {
    *Interface = &Own.Protocol;
    return EFI_SUCCESS;
  }
  // The pointer leads into the device's own vector, so it is not a pool block to free, and it is
  // what ConvertDevicePathToText later recognises.
  if (Protocol == kFirmwareDevicePathGuid && !Own.DevicePath.empty()) {
    *Interface = Own.DevicePath.data();
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS FakeFirmware::HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                        VOID **Interface) {
  Record(HandleProtocolCall{Handle, Protocol != nullptr ? *Protocol : EFI_GUID{}});
  if (Protocol == nullptr || Interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return Lookup(Handle, *Protocol, Interface);
}

EFI_STATUS FakeFirmware::Lookup(EFI_HANDLE Handle, const EFI_GUID &Wanted, VOID **Interface) {
  const EFI_GUID *Protocol = &Wanted;
  *Interface = nullptr;
  for (FakeTextOutput &Output : TextOutputs) {
    if (Handle == Output.Handle()) {
      return Answer(*Protocol, kFirmwareSimpleTextOutGuid, Output, Interface);
    }
  }
  for (FakeGraphicsOutput &Instance : GraphicsOutputs) {
    if (Handle == Instance.Handle()) {
      return Answer(*Protocol, kFirmwareGraphicsOutputGuid, Instance, Interface);
    }
  }
  for (FakePciFunction &Function : PciFunctions) {
    if (Handle == Function.Handle()) {
      return Answer(*Protocol, kFirmwarePciIoGuid, Function, Interface);
    }
  }
  // One protocol on the handle, and no device path.
  auto Only = [&](const EFI_GUID &Own, VOID *Installed) {
    *Interface = *Protocol == Own ? Installed : nullptr;
    return *Protocol == Own ? EFI_SUCCESS : EFI_UNSUPPORTED;
  };
  for (FakeLoadedImage &Image : LoadedImages) {
    if (Handle == Image.Handle()) {
      return Only(kFirmwareLoadedImageGuid, &Image.Protocol);
    }
  }
  for (FakeFirmwareVolume &Volume : FirmwareVolumes) {
    if (Handle == Volume.Handle()) {
      return Only(kFirmwareVolume2Guid, &Volume.Protocol);
    }
  }
  for (FakeFileSystem &System : FileSystems) {
    if (Handle == System.Handle()) {
      return Only(kFirmwareSimpleFileSystemGuid, &System.Protocol);
    }
  }
  return EFI_INVALID_PARAMETER;  // no such handle
}

CHAR16 *FakeFirmware::ConvertDevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                              BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  Record(DevicePathToTextCall{DevicePath, DisplayOnly, AllowShortcuts});
  for (const FakeGraphicsOutput &Instance : GraphicsOutputs) {
    // Compares addresses, not contents: the path must be the pointer HandleProtocol returned. A
    // copy of the bytes, or a text output's path, gives null. DisplayOnly and AllowShortcuts are
    // recorded but do not change the text.
    if (!Instance.DevicePath.empty() &&
        reinterpret_cast<const UINT8 *>(DevicePath) == Instance.DevicePath.data()) {
      // One extra unit leaves room for the terminator. The caller frees the string with FreePool.
      auto *Text = static_cast<CHAR16 *>(
          AllocateBlock((Instance.DevicePathText.size() + 1) * sizeof(CHAR16)));
      std::copy(Instance.DevicePathText.begin(), Instance.DevicePathText.end(), Text);
      Text[Instance.DevicePathText.size()] = u'\0';
      return Text;
    }
  }
  return nullptr;  // a path no device here has
}

EFI_STATUS FakeFirmware::LocateDevicePath(const EFI_GUID *Protocol,
                                          EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                          EFI_HANDLE *Device) {
  if (Protocol == nullptr || DevicePath == nullptr || *DevicePath == nullptr || Device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!(*Protocol == kFirmwarePciIoGuid)) {
    return EFI_NOT_FOUND;  // the only protocol here on a handle with a path of its own
  }
  // The function whose path, less its end node, is the longest prefix of
  // the one given, whole nodes compared.
  const UINT8 *Given = reinterpret_cast<const UINT8 *>(*DevicePath);
  auto NodesBefore = [](const UINT8 *Path, UINTN Limit) {
    UINTN Bytes = 0;
    while (Bytes + 4 <= Limit && Path[Bytes] != END_DEVICE_PATH_TYPE) {
      Bytes += Path[Bytes + 2] | UINTN(Path[Bytes + 3]) << 8;
    }
    return Bytes;
  };
  FakePciFunction *Best = nullptr;
  UINTN BestBytes = 0;
  for (FakePciFunction &Function : PciFunctions) {
    UINTN Bytes = NodesBefore(Function.DevicePath.data(), Function.DevicePath.size());
    // The given path's own nodes up to as many bytes, so that a prefix
    // ends on a node boundary of both.
    UINTN GivenBytes = NodesBefore(Given, Bytes);
    if (GivenBytes == Bytes && std::memcmp(Given, Function.DevicePath.data(), Bytes) == 0 &&
        (Best == nullptr || Bytes > BestBytes)) {
      Best = &Function;
      BestBytes = Bytes;
    }
  }
  if (Best == nullptr) {
    return EFI_NOT_FOUND;
  }
  *Device = Best->Handle();
  *DevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<UINT8 *>(Given) + BestBytes);
  return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::PciRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                 UINT32 Offset, UINTN Count, VOID *Buffer) {
  for (FakePciFunction &Function : PciFunctions) {
    if (This != &Function.Protocol) {
      continue;
    }
    UINTN Bytes = (UINTN(1) << Width) * Count;
    if (Width > EfiPciIoWidthUint64 || Buffer == nullptr || Offset + Bytes > sizeof(Function.Config)) {
      return EFI_INVALID_PARAMETER;
    }
    std::memcpy(Buffer, Function.Config + Offset, Bytes);  // the host is little-endian, as PCI is
    return EFI_SUCCESS;
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS FakeFirmware::ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                     const EFI_GUID *NameGuid, EFI_SECTION_TYPE SectionType,
                                     UINTN SectionInstance, VOID **Buffer, UINTN *BufferSize,
                                     UINT32 *AuthenticationStatus) {
  for (FakeFirmwareVolume &Volume : FirmwareVolumes) {
    if (This != &Volume.Protocol) {
      continue;
    }
    if (NameGuid == nullptr || Buffer == nullptr || BufferSize == nullptr ||
        AuthenticationStatus == nullptr || *Buffer != nullptr) {
      return EFI_INVALID_PARAMETER;  // a buffer of the caller's is not played here
    }
    for (auto &[Name, Section] : Volume.Files) {
      if (Name == *NameGuid) {
        if (SectionType != EFI_SECTION_PE32 || SectionInstance != 0) {
          return EFI_NOT_FOUND;
        }
        *Buffer = AllocateBlock(Section.size());
        std::memcpy(*Buffer, Section.data(), Section.size());
        *BufferSize = Section.size();
        *AuthenticationStatus = 0;
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS FakeFirmware::GetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, VOID *Key,
                                     EFI_FV_FILETYPE *FileType, EFI_GUID *NameGuid,
                                     EFI_FV_FILE_ATTRIBUTES *Attributes, UINTN *Size) {
  for (FakeFirmwareVolume &Volume : FirmwareVolumes) {
    if (This != &Volume.Protocol) {
      continue;
    }
    // The key counts the files listed.
    UINTN Next = 0;
    std::memcpy(&Next, Key, sizeof(Next));
    if (Next >= Volume.Files.size()) {
      return EFI_NOT_FOUND;
    }
    *FileType = 0x07;  // EFI_FV_FILETYPE_DRIVER
    *NameGuid = Volume.Files[Next].first;
    *Attributes = 0;
    *Size = Volume.Files[Next].second.size();
    Next++;
    std::memcpy(Key, &Next, sizeof(Next));
    return EFI_SUCCESS;
  }
  return EFI_INVALID_PARAMETER;
}

FakeOpenFile *FakeFirmware::OpenFileOf(EFI_FILE_PROTOCOL *This) {
  for (FakeOpenFile &File : OpenFiles) {
    if (This == &File.Protocol && !File.Closed) {
      return &File;
    }
  }
  return nullptr;
}

EFI_STATUS FakeFirmware::OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  for (FakeFileSystem &System : FileSystems) {
    if (This == &System.Protocol) {
      FakeOpenFile &File = OpenFiles.emplace_back();
      File.Protocol.Open = FileOpenTrampoline;
      File.Protocol.Close = FileCloseTrampoline;
      File.Protocol.Read = FileReadTrampoline;
      File.Protocol.GetInfo = FileGetInfoTrampoline;
      File.System = &System;
      File.Bytes = nullptr;
      System.Open++;
      *Root = &File.Protocol;
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS FakeFirmware::FileOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                                  const CHAR16 *Name, UINT64 OpenMode) {
  FakeOpenFile *Directory = OpenFileOf(This);
  if (Directory == nullptr || Directory->Bytes != nullptr || NewHandle == nullptr || Name == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (OpenMode != EFI_FILE_MODE_READ) {
    return EFI_WRITE_PROTECTED;
  }
  auto Found = Directory->System->Files.find(Name);
  if (Found == Directory->System->Files.end()) {
    return EFI_NOT_FOUND;
  }
  FakeOpenFile &File = OpenFiles.emplace_back(*Directory);
  File.Bytes = &Found->second;
  File.Position = 0;
  File.System->Open++;
  *NewHandle = &File.Protocol;
  return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::FileClose(EFI_FILE_PROTOCOL *This) {
  FakeOpenFile *File = OpenFileOf(This);
  if (File == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  File->Closed = true;
  File->System->Open--;
  return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::FileRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  FakeOpenFile *File = OpenFileOf(This);
  if (File == nullptr || File->Bytes == nullptr || BufferSize == nullptr) {
    return EFI_INVALID_PARAMETER;  // directories are not listed here
  }
  UINTN Count = std::min(*BufferSize, File->Bytes->size() - File->Position);
  std::memcpy(Buffer, File->Bytes->data() + File->Position, Count);
  File->Position += Count;
  *BufferSize = Count;
  return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::FileGetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType,
                                     UINTN *BufferSize, VOID *Buffer) {
  FakeOpenFile *File = OpenFileOf(This);
  if (File == nullptr || InformationType == nullptr || BufferSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!(*InformationType == kFirmwareFileInfoGuid)) {
    return EFI_UNSUPPORTED;
  }
  // No name: the record is its fixed part and a NUL.
  UINTN Needed = offsetof(EFI_FILE_INFO, FileName) + sizeof(CHAR16);
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  EFI_FILE_INFO Info = {};
  Info.Size = Needed;
  Info.FileSize = File->Bytes != nullptr ? File->Bytes->size() : 0;
  Info.PhysicalSize = Info.FileSize;
  Info.Attribute = File->Bytes != nullptr ? 0 : EFI_FILE_DIRECTORY;
  std::memcpy(Buffer, &Info, Needed);
  *BufferSize = Needed;
  return EFI_SUCCESS;
}

// CRC-32 as section 4.3 describes it: the ISO 3309 polynomial, reflected.
EFI_STATUS FakeFirmware::CalculateCrc32(const VOID *Data, UINTN DataSize, UINT32 *Crc32) {
  if (Data == nullptr || DataSize == 0 || Crc32 == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Crc = 0xFFFFFFFF;
  for (UINTN Index = 0; Index < DataSize; Index++) {
    Crc ^= static_cast<const UINT8 *>(Data)[Index];
    for (int Bit = 0; Bit < 8; Bit++) {
      Crc = (Crc >> 1) ^ (0xEDB88320 & (0u - (Crc & 1)));
    }
  }
  *Crc32 = ~Crc;
  return EFI_SUCCESS;
}
