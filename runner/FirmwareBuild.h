// The firmware build's identity: the files of its firmware volumes and
// their CRC (runner/Fingerprint.h), taken before the stick's drivers load.
#pragma once

#include "runner/Fingerprint.h"

struct FirmwareBuild {
  char Fingerprint[kFingerprintRoom];
  UINTN Volumes;
  UINTN Files;
  bool HasFingerprint;  // false when the firmware has no firmware volume, or no file in them
};

// Takes the fingerprint into Build, and says it or why not.
void TakeFingerprint(FirmwareBuild &Build);
