// EFI_SIMPLE_TEXT_INPUT_PROTOCOL (UEFI 2.10, section 12.3).
#pragma once

#include "uefi/Base.h"

// Describes the firmware's keyboard interface: ReadKeyStroke returns at once even when no key is
// pending, so a caller that wants to block waits on the WaitForKey event first.
constexpr EFI_GUID gEfiSimpleTextInProtocolGuid = {
    0x387477C1, 0x69C7, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

struct EFI_INPUT_KEY {
  // Zero for a printable key, which arrives in UnicodeChar; arrow and function keys set this and
  // leave UnicodeChar zero.
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
};

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_INPUT_RESET)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This,
                                            BOOLEAN ExtendedVerification);
typedef EFI_STATUS(EFIAPI *EFI_INPUT_READ_KEY)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This,
                                               EFI_INPUT_KEY *Key);

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  EFI_INPUT_RESET Reset;
  EFI_INPUT_READ_KEY ReadKeyStroke;
  EFI_EVENT WaitForKey;  // signalled while a key is waiting
};
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey) == 2 * sizeof(VOID *));
