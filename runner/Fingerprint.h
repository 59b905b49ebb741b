// The firmware build's fingerprint. Every EDK II build says the same vendor
// and revisions; what tells one build from another is what was flashed. So
// the fingerprint is the files of the firmware's volumes as
// EFI_FIRMWARE_VOLUME2_PROTOCOL's GetNextFile lists them, every type: each
// file's name GUID, type and size, sorted, hashed with CRC32 and written
// "fv-<files>-<crc, 8 lower-case hex digits>".
//
// The flash is the same whatever display device is plugged in and however
// the stick was started; the images loaded from it are not (a driver whose
// device is absent unloads itself). Sorted, as the order of the volumes'
// handles is the firmware's to choose. A volume seen twice (an outer one
// and one unpacked from a file of it) is listed twice: both are part of the
// build, and are listed the same each boot.
#pragma once

#include "gop/Digits.h"
#include "uefi/Base.h"
#include "uefi/Protocol/FirmwareVolume2.h"

// One file as hashed, in the machine's (little-endian) order: the name
// GUID's 16 bytes as GetNextFile gives them, then the type and the size,
// each as a UINT64, so that no padding is hashed and a 32-bit firmware's
// files are laid out as a 64-bit one's.
struct FirmwareFile {
  EFI_GUID Name;
  UINT64 Type;
  UINT64 Size;
};
static_assert(sizeof(FirmwareFile) == 32, "no padding is hashed");

// By the bytes hashed: any fixed order would do, and equal files are the
// same bytes whichever goes first.
inline bool FirmwareFileBefore(const FirmwareFile &A, const FirmwareFile &B) {
  const UINT8 *Left = reinterpret_cast<const UINT8 *>(&A);
  const UINT8 *Right = reinterpret_cast<const UINT8 *>(&B);
  for (UINTN Index = 0; Index < sizeof(FirmwareFile); Index++) {
    if (Left[Index] != Right[Index]) {
      return Left[Index] < Right[Index];
    }
  }
  return false;
}

// The firmware's files, kept sorted in room the caller gives.
class FirmwareFiles {
 public:
  FirmwareFiles(FirmwareFile *Room, UINTN Capacity) : Room(Room), Capacity(Capacity) {}

  // Keeps the file; false, keeping nothing, when the room is full.
  bool Add(const EFI_GUID &Name, EFI_FV_FILETYPE Type, UINT64 Size) {
    if (Count == Capacity) {
      return false;
    }
    FirmwareFile File = {Name, Type, Size};
    UINTN At = Count++;
    for (; At > 0 && FirmwareFileBefore(File, Room[At - 1]); At--) {
      Room[At] = Room[At - 1];
    }
    Room[At] = File;
    return true;
  }

  // The bytes the CRC is taken over.
  const FirmwareFile *Data() const { return Room; }
  UINTN Size() const { return Count * sizeof(FirmwareFile); }
  UINTN Files() const { return Count; }

 private:
  FirmwareFile *Room;
  UINTN Capacity;
  UINTN Count = 0;
};

// Room for "fv-", 20 digits, "-", 8 digits and the NUL.
constexpr UINTN kFingerprintRoom = 3 + 20 + 1 + 8 + 1;

// "fv-<Files>-<Crc>" into Text, NUL-terminated; returns its length.
inline UINTN FormatFingerprint(UINT64 Files, UINT32 Crc, char (&Text)[kFingerprintRoom]) {
  UINTN At = 0;
  auto Put = [&](char Character) { Text[At++] = Character; };
  Put('f');
  Put('v');
  Put('-');
  DecimalDigits(Files, Put);
  Put('-');
  HexDigits(Crc, 8, kLowerHex, Put);
  Text[At] = '\0';
  return At;
}
