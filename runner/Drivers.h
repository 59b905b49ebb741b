// The stick's drivers: each \GrayRamp\drivers\*.efi built for this
// machine, loaded and started in name order before anything else runs,
// then every controller connected for them to bind to.
#pragma once

#include "runner/Buffer.h"
#include "runner/Volume.h"

struct DriverRecord {
  CHAR16 Name[kMaxName];
  bool HasMachine;
  UINT16 Machine;
  bool Skipped;
  char Why[96];
  EFI_STATUS Load;
  bool Started;
  EFI_STATUS Start;
};

struct DriverList {
  PoolBlock<DriverRecord> Records;
  UINTN Count = 0;
};

// Loads and starts them, saying each; Drivers records what became of them.
void LoadDrivers(DriverList &Drivers);
