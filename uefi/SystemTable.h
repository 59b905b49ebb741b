// EFI_SYSTEM_TABLE (UEFI 2.10, section 4.3).
#pragma once

#include "uefi/Base.h"
#include "uefi/BootServices.h"
#include "uefi/Protocol/SimpleTextIn.h"
#include "uefi/Protocol/SimpleTextOut.h"

// Describes the root table from which a UEFI program reaches its consoles and boot services. The
// signatures are ASCII text read as little-endian integers, so the lowest byte is the first
// character.
constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249;  // "IBI SYST"
constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42;  // "BOOTSERV"

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  // On 64-bit builds four padding bytes follow, which puts ConsoleInHandle at 0x28 and ConOut at
  // 0x40.
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
  VOID *RuntimeServices;  // EFI_RUNTIME_SERVICES *
  // Unusable once ExitBootServices has succeeded, as are the console interfaces above.
  EFI_BOOT_SERVICES *BootServices;
  // Length of the ConfigurationTable array, in entries rather than bytes.
  UINTN NumberOfTableEntries;
  VOID *ConfigurationTable;  // EFI_CONFIGURATION_TABLE *
};
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == (sizeof(VOID *) == 8 ? 0x40 : 0x2C));
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == (sizeof(VOID *) == 8 ? 0x60 : 0x3C));
static_assert(sizeof(EFI_SYSTEM_TABLE) == (sizeof(VOID *) == 8 ? 0x78 : 0x48));
