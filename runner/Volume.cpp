#include "runner/Volume.h"

#include "gop/File.h"
#include "runner/PeMachine.h"
#include "runner/Protocols.h"
#include "runner/Say.h"
#include "runner/Text.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/LoadedImage.h"

namespace {

// Null until OpenOwnVolume succeeds and again after CloseVolume; OpenOnVolume and CloseVolume use
// it without a test.
constinit EFI_FILE_PROTOCOL *gRoot = nullptr;
constinit EFI_DEVICE_PATH_PROTOCOL *gVolumePath = nullptr;  // the firmware's; may be null
constinit UINT16 gOwnMachine = 0;                          // 0 if unknown

// The build made this image for one machine, and drivers for any other are
// skipped.
void ReadOwnMachine(const EFI_LOADED_IMAGE_PROTOCOL *Image) {
  const char *Why = nullptr;
  UINT16 Machine = 0;
  // Reads the headers of this image as it lies in memory; if they cannot be read, gOwnMachine
  // stays 0.
  if (Image->ImageBase != nullptr && Image->ImageSize > 0 &&
      ReadPeMachine(static_cast<const UINT8 *>(Image->ImageBase), UINTN(Image->ImageSize),
                    &Machine, &Why)) {
    gOwnMachine = Machine;
  }
}

// The volume's device path with a file-path node for Path after it; none
// if the volume has none or memory ran out (LoadImage takes the buffer
// alone then).
PoolBlock<UINT8> FileDevicePath(const CHAR16 *Path) {
  if (gVolumePath == nullptr) {
    return {};
  }
  UINTN Prefix = 0;
  for (const UINT8 *Node = reinterpret_cast<const UINT8 *>(gVolumePath);;) {
    const auto *Header = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Node);
    // The length is stored low byte first: 0x2C, 0x01 is 300. A node shorter than its own header
    // ends the walk, since a length of 0 would never advance.
    UINTN Length = Header->Length[0] | UINTN(Header->Length[1]) << 8;
    if (Header->Type == END_DEVICE_PATH_TYPE || Length < sizeof(*Header)) {
      break;
    }
    Prefix += Length;
    Node += Length;
  }
  // The terminator is part of the node. A path of 10 characters takes 22 bytes, its node 26, and
  // the whole path Prefix + 26 + 4.
  UINTN NameBytes = (Length16(Path) + 1) * sizeof(CHAR16);
  UINTN NodeBytes = sizeof(EFI_DEVICE_PATH_PROTOCOL) + NameBytes;
  PoolBlock<UINT8> Whole(Prefix + NodeBytes + sizeof(EFI_DEVICE_PATH_PROTOCOL));
  // A node's length field has 16 bits, so a longer name cannot be described.
  if (Whole.Empty() || NodeBytes > 0xFFFF) {
    return {};
  }
  const auto *From = reinterpret_cast<const UINT8 *>(gVolumePath);
  for (UINTN Index = 0; Index < Prefix; Index++) {
    Whole[Index] = From[Index];
  }
  UINT8 *Node = Whole.Get() + Prefix;
  Node[0] = MEDIA_DEVICE_PATH;
  Node[1] = MEDIA_FILEPATH_DP;
  Node[2] = UINT8(NodeBytes);
  Node[3] = UINT8(NodeBytes >> 8);
  // Copied by bytes, because Prefix is a sum of byte lengths and the name may land on an odd
  // address.
  const auto *Name = reinterpret_cast<const UINT8 *>(Path);
  for (UINTN Index = 0; Index < NameBytes; Index++) {
    Node[4 + Index] = Name[Index];
  }
  UINT8 *End = Node + NodeBytes;
  End[0] = END_DEVICE_PATH_TYPE;
  End[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  End[2] = 4;
  End[3] = 0;
  return Whole;
}

}  // namespace

EFI_STATUS OpenOwnVolume() {
  Say Line;
  Line.Text("opening the volume this runner was loaded from: ");
  auto *Image = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(
      GetProtocol(gImageHandle, gEfiLoadedImageProtocolGuid));
  if (Image == nullptr) {
    Line.Text("no Loaded Image Protocol on its handle").Send();
    return EFI_NOT_FOUND;
  }
  // Done before the file system is looked for, so OwnMachine can answer even if the volume does
  // not open.
  ReadOwnMachine(Image);
  auto *FileSystem = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(
      GetProtocol(Image->DeviceHandle, gEfiSimpleFileSystemProtocolGuid));
  if (FileSystem == nullptr) {
    Line.Text("its device has no Simple File System").Send();
    return EFI_NOT_FOUND;
  }
  // Null is accepted here: FileDevicePath then returns an empty block.
  gVolumePath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(
      GetProtocol(Image->DeviceHandle, gEfiDevicePathProtocolGuid));
  EFI_STATUS Status = FileSystem->OpenVolume(FileSystem, &gRoot);
  if (EFI_ERROR(Status)) {
    gRoot = nullptr;
  }
  Line.Text("OpenVolume ").Status(Status).Send();
  return Status;
}

UINT16 OwnMachine() { return gOwnMachine; }

EFI_STATUS OpenOnVolume(const CHAR16 *Path, EFI_FILE_PROTOCOL **File, UINT64 Mode,
                        UINT64 Attributes) {
  return gRoot->Open(gRoot, File, Path, Mode, Attributes);
}

void CloseVolume() {
  gRoot->Close(gRoot);
  gRoot = nullptr;
}

EFI_STATUS ReadWholeFile(const CHAR16 *Path, PoolBlock<UINT8> *Data, UINTN *Size,
                         const char **What) {
  return ReadWholeFile(gRoot, Path, Data, Size, What);
}

EFI_STATUS LoadFromBuffer(const CHAR16 *Path, UINT8 *Data, UINTN Size, EFI_HANDLE *Handle) {
  *Handle = nullptr;
  // The device path is a temporary that lives until LoadImage returns.
  EFI_STATUS Status =
      gBS->LoadImage(false, gImageHandle, FileDevicePath(Path).Get(), Data, Size, Handle);
  if (EFI_ERROR(Status)) {
    // A handle given with an error (a Secure Boot refusal) is unloaded.
    if (*Handle != nullptr) {
      gBS->UnloadImage(*Handle);
    }
    *Handle = nullptr;
  }
  return Status;
}

// Once the image has started, the status returned is the one it exited with. ExitData receives any
// exit data, which the firmware allocates and the caller has to free.
EFI_STATUS StartLoaded(EFI_HANDLE Handle) {
  UINTN ExitDataSize = 0;
  PoolBlock<CHAR16> ExitData;
  return gBS->StartImage(Handle, &ExitDataSize, ExitData.Receive());
}
