// What the start-up layer offers the application: the firmware's tables,
// recorded at entry, and console output.
#pragma once

#include "uefi/Base.h"
#include "uefi/SystemTable.h"

extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;

// Writes Format to gST->ConOut, each line feed as a carriage return and a
// line feed. Format is plain text: there are no formatting directives.
// Returns the number of characters written.
UINTN Print(const CHAR16 *Format);

// What main returns to end the image with the error status Error (its code
// must fit an int): main's result -N is the error with code N.
constexpr int MainError(EFI_STATUS Error) { return -int(Error & ~EFI_ERROR_BIT); }
