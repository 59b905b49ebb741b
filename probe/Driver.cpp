#include "probe/Driver.h"

#include "gop/DevicePathText.h"
#include "gop/File.h"
#include "gop/Line.h"
#include "uefi/Protocol/FirmwareVolume2.h"
#include "uefi/Protocol/LoadedImage.h"
#include "uefi/Protocol/SimpleFileSystem.h"

namespace {

// The loaded image whose [ImageBase, ImageBase + ImageSize) holds Address;
// null if none does.
const EFI_LOADED_IMAGE_PROTOCOL *ImageHolding(UINTN Address) {
  PoolBlock<EFI_HANDLE> Handles;
  UINTN Count = 0;
  if (EFI_ERROR(Handles.Received(gBS->LocateHandleBuffer(
          ByProtocol, &gEfiLoadedImageProtocolGuid, nullptr, &Count, Handles.Receive())))) {
    return nullptr;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiLoadedImageProtocolGuid,
                                      reinterpret_cast<VOID **>(&Image))) ||
        Image == nullptr) {
      continue;
    }
    UINTN Base = UINTN(Image->ImageBase);
    if (Address >= Base && Address - Base < Image->ImageSize) {
      return Image;
    }
  }
  return nullptr;
}

// Room for a driver's file path, in characters; a longer one is not read.
constexpr UINTN kMaxPath = 200;

// Where an image was loaded from, by its FilePath: a file of a firmware
// volume (its last node names one), a file (every node is a file-path
// node, joined into one path), or neither.
struct ImageSource {
  enum Kind { kNone, kVolumeFile, kFile, kOther } Kind = kNone;
  EFI_GUID Name = {};
  CHAR16 Path[kMaxPath + 1] = {};
  UINTN Length = 0;
  bool Whole = true;  // the path fitted

  void AddName(DevicePathNode Node) {
    bool Separated = Length == 0 || Path[Length - 1] == u'\\';
    for (UINTN Offset = 4; Offset + 2 <= Node.Length(); Offset += 2) {
      CHAR16 Unit = CHAR16(Node.Number(Offset, 2));
      if (Unit == u'\0') {
        break;
      }
      if (!Separated && Unit != u'\\') {
        Put(u'\\');
      }
      Separated = true;
      Put(Unit);
    }
    Path[Length] = u'\0';
  }

  void Put(CHAR16 Unit) {
    if (Length < kMaxPath) {
      Path[Length++] = Unit;
    } else {
      Whole = false;
    }
  }
};

void Identify(const EFI_DEVICE_PATH_PROTOCOL *FilePath, ImageSource &Source) {
  if (FilePath == nullptr) {
    return;
  }
  bool AllFiles = true;
  bool Any = false;
  bool LastIsVolumeFile = false;
  bool Whole = ForEachNode(FilePath, [&](DevicePathNode Node) {
    Any = true;
    LastIsVolumeFile = Node.Is(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP) && Node.Length() == 20;
    if (LastIsVolumeFile) {
      Source.Name = Node.Guid(4);
    }
    if (Node.Is(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP)) {
      Source.AddName(Node);
    } else {
      AllFiles = false;
    }
  });
  if (!Whole || !Any) {
    Source.Kind = Any ? ImageSource::kOther : ImageSource::kNone;
  } else if (LastIsVolumeFile) {
    Source.Kind = ImageSource::kVolumeFile;
  } else if (AllFiles && Source.Length > 0) {
    Source.Kind = ImageSource::kFile;
  } else {
    Source.Kind = ImageSource::kOther;
  }
}

// The PE32 section of file Name in the firmware volume on Volume.
EFI_STATUS ReadVolumeFile(EFI_HANDLE Volume, const EFI_GUID &Name, PoolBlock<UINT8> *Data,
                          UINTN *Size) {
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(Volume, &gEfiFirmwareVolume2ProtocolGuid, reinterpret_cast<VOID **>(&Fv));
  if (EFI_ERROR(Status) || Fv == nullptr) {
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }
  UINT32 Authentication = 0;
  *Size = 0;
  return Data->Received(Fv->ReadSection(Fv, &Name, EFI_SECTION_PE32, 0,
                                        reinterpret_cast<VOID **>(Data->Receive()), Size,
                                        &Authentication));
}

// The file at Path on the file system on Device.
EFI_STATUS ReadFile(EFI_HANDLE Device, const CHAR16 *Path, PoolBlock<UINT8> *Data, UINTN *Size) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(Device, &gEfiSimpleFileSystemProtocolGuid,
                                          reinterpret_cast<VOID **>(&FileSystem));
  if (EFI_ERROR(Status) || FileSystem == nullptr) {
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }
  EFI_FILE_PROTOCOL *Root = nullptr;
  Status = FileSystem->OpenVolume(FileSystem, &Root);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const char *What = nullptr;
  Status = ReadWholeFile(Root, Path, Data, Size, &What);
  Root->Close(Root);
  return Status;
}

}  // namespace

void ReportDriver(const EFI_GRAPHICS_OUTPUT_PROTOCOL *Located) {
  const EFI_LOADED_IMAGE_PROTOCOL *Image = ImageHolding(UINTN(Located->Blt));
  ImageSource Source;
  if (Image != nullptr) {
    Identify(Image->FilePath, Source);
  }
  PoolBlock<UINT8> Data;
  UINTN Size = 0;
  EFI_STATUS Status = EFI_NOT_FOUND;
  Line Driver;
  Driver.Text("driver=");
  switch (Source.Kind) {
    case ImageSource::kVolumeFile:
      Driver.Text("fv ").Guid(Source.Name);
      Status = ReadVolumeFile(Image->DeviceHandle, Source.Name, &Data, &Size);
      break;
    case ImageSource::kFile:
      Driver.Text("file ").Text16(Source.Path);
      if (Source.Whole) {
        Status = ReadFile(Image->DeviceHandle, Source.Path, &Data, &Size);
      }
      break;
    case ImageSource::kOther:
      // Loaded from elsewhere (a buffer, a device): named, never read.
      Driver.Text("path ");
      AppendDevicePath(Driver, Image->FilePath);
      break;
    case ImageSource::kNone:
      Driver.Text("unknown");
      break;
  }
  Driver.Send();
  UINT32 Crc = 0;
  if (!EFI_ERROR(Status) && Size > 0 && Data.Get() != nullptr &&
      !EFI_ERROR(gBS->CalculateCrc32(Data.Get(), Size, &Crc))) {
    Line().Text("driver_image=pe-").Decimal(Size).Text("-").Digits(Crc, 8, kLowerHex).Send();
  }
}
