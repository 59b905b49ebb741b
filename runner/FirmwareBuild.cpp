#include "runner/FirmwareBuild.h"

#include "runner/Buffer.h"
#include "runner/Protocols.h"
#include "runner/Say.h"
#include "uefi/Protocol/FirmwareVolume2.h"

namespace {

// Far more than a firmware flashes (OVMF: about 110); the bound also stops
// a volume whose listing never ends.
constexpr UINTN kMaxFirmwareFiles = 4096;

// Adds Volume's files to Files; says on Failure why they could not all be
// listed, and leaves it empty when they were.
void ListVolume(const EFI_FIRMWARE_VOLUME2_PROTOCOL *Volume, FirmwareFiles &Files, Say &Failure) {
  // KeySize zero bytes start the listing at the first file (one at least:
  // AllocatePool may refuse none).
  UINTN KeySize = Volume->KeySize > 0 ? Volume->KeySize : 1;
  PoolBlock<UINT8> Key(KeySize);
  if (Key.Empty()) {
    Failure.Text("no memory for a key of ").Decimal(KeySize).Text(" bytes");
    return;
  }
  for (UINTN Index = 0; Index < KeySize; Index++) {
    Key[Index] = 0;
  }
  for (;;) {
    EFI_FV_FILETYPE Type = EFI_FV_FILETYPE_ALL;
    EFI_GUID Name = {};
    EFI_FV_FILE_ATTRIBUTES Attributes = 0;
    UINTN Size = 0;
    EFI_STATUS Status = Volume->GetNextFile(Volume, Key.Get(), &Type, &Name, &Attributes, &Size);
    if (Status == EFI_NOT_FOUND) {  // past the last file
      break;
    }
    if (EFI_ERROR(Status)) {
      Failure.Text("GetNextFile ").Status(Status);
      break;
    }
    if (!Files.Add(Name, Type, Size)) {
      Failure.Text("more than ").Decimal(kMaxFirmwareFiles).Text(" files");
      break;
    }
  }
}

// Adds the files of every firmware volume to Files, and counts the volumes
// in *Volumes; as ListVolume, says on Failure why not.
void ListVolumes(FirmwareFiles &Files, UINTN *Volumes, Say &Failure) {
  PoolBlock<EFI_HANDLE> Handles;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, nullptr,
                                              Volumes, Handles.Receive());
  if (EFI_ERROR(Status)) {
    *Volumes = 0;
    if (Status != EFI_NOT_FOUND) {  // EFI_NOT_FOUND: there is no volume
      Failure.Text("LocateHandleBuffer ").Status(Status);
    }
    return;
  }
  for (UINTN Index = 0; Index < *Volumes; Index++) {
    auto *Volume = static_cast<const EFI_FIRMWARE_VOLUME2_PROTOCOL *>(
        GetProtocol(Handles[Index], gEfiFirmwareVolume2ProtocolGuid));
    Say Why;
    if (Volume == nullptr) {
      Why.Text("OpenProtocol failed");
    } else {
      ListVolume(Volume, Files, Why);
    }
    if (Why.Length() > 0) {
      Failure.Text("firmware volume ").Decimal(Index + 1).Text(" of ").Decimal(*Volumes).Text(": ")
          .Append(Why);
      break;
    }
  }
}

}  // namespace

void TakeFingerprint(FirmwareBuild &Build) {
  Say Line;
  Line.Text("firmware fingerprint ");
  PoolBlock<FirmwareFile> Room(kMaxFirmwareFiles * sizeof(FirmwareFile));
  if (Room.Empty()) {
    Line.Text("not taken: no memory for ").Decimal(kMaxFirmwareFiles).Text(" files").Send();
    return;
  }
  FirmwareFiles Files(Room.Get(), kMaxFirmwareFiles);
  Say Failure;
  ListVolumes(Files, &Build.Volumes, Failure);
  UINT32 Crc = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  if (Failure.Length() > 0) {  // a part of the build is no fingerprint of it
    Line.Text("not taken: ").Append(Failure);
  } else if (Files.Files() == 0) {  // nothing to hash (and CalculateCrc32 refuses no data)
    Line.Text(Build.Volumes == 0 ? "none: no firmware volume" : "none: no file in its firmware volumes");
  } else if (EFI_ERROR(Status = gBS->CalculateCrc32(Files.Data(), Files.Size(), &Crc))) {
    Line.Text("not taken: CalculateCrc32 ").Status(Status);
  } else {
    Build.Files = Files.Files();
    Build.HasFingerprint = true;
    Line.Text(Build.Fingerprint, FormatFingerprint(Build.Files, Crc, Build.Fingerprint))
        .Text(" (the files of ").Decimal(Build.Volumes)
        .Text(Build.Volumes == 1 ? " firmware volume)" : " firmware volumes)");
  }
  Line.Send();
}
