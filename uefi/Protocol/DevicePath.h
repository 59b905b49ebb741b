// EFI_DEVICE_PATH_PROTOCOL (UEFI 2.10, section 10.2) and
// EFI_DEVICE_PATH_TO_TEXT_PROTOCOL (UEFI 2.10, chapter 10, "Device Path to
// Text Protocol").
#pragma once

#include "uefi/Base.h"

constexpr EFI_GUID gEfiDevicePathProtocolGuid = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// One node's header; a path is a run of nodes up to the end node. Length
// counts the whole node, header included, and is unaligned.
struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);

// Section 10.3.1: the node that ends a whole path.
constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;
constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;
constexpr UINT8 END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;  // one instance ends, another follows

// Section 10.3.2, hardware nodes: a PCI function (Function, then Device:
// 6 bytes), a memory range (MemoryType, StartingAddress, EndingAddress,
// unaligned: 24 bytes), and a vendor's (its GUID, then its own data).
constexpr UINT8 HARDWARE_DEVICE_PATH = 0x01;
constexpr UINT8 HW_PCI_DP = 0x01;
constexpr UINT8 HW_MEMMAP_DP = 0x03;
constexpr UINT8 HW_VENDOR_DP = 0x04;

// Section 10.3.3, ACPI nodes: _HID and _UID (12 bytes), and _ADR (one
// UINT32 or more: 8 bytes and up). A _HID in EISA form is "PNP" and four
// hex digits, compressed into the low 16 bits (0x41D0) and the ID above.
constexpr UINT8 ACPI_DEVICE_PATH = 0x02;
constexpr UINT8 ACPI_DP = 0x01;
constexpr UINT8 ACPI_ADR_DP = 0x03;
constexpr UINT32 kEisaPnpPrefix = 0x41D0;

// Section 10.3.4, "UART Device Path": the messaging node of a UART, which a
// terminal on a serial port has in its path.
constexpr UINT8 MESSAGING_DEVICE_PATH = 0x03;
constexpr UINT8 MSG_UART_DP = 0x0E;

// Section 10.3.5.4: a media node holding a file's path name, NUL-terminated
// UCS-2 after the header (Length counts it).
constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;
// Section 10.3.5.6 and 10.3.5.7: a file in a firmware volume, and a
// firmware volume, each by its name GUID after the header (20 bytes).
constexpr UINT8 MEDIA_PIWG_FW_FILE_DP = 0x06;
constexpr UINT8 MEDIA_PIWG_FW_VOL_DP = 0x07;

struct FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  CHAR16 PathName[1];
};
static_assert(offsetof(FILEPATH_DEVICE_PATH, PathName) == 4);

constexpr EFI_GUID gEfiDevicePathToTextProtocolGuid = {
    0x8B843E20, 0x8132, 0x4852, {0x90, 0xCC, 0x55, 0x1A, 0x4E, 0x4A, 0x7F, 0x1C}};

// Both return text in pool memory, which the caller frees with FreePool,
// or NULL.
typedef CHAR16 *(EFIAPI *EFI_DEVICE_PATH_TO_TEXT_NODE)(const EFI_DEVICE_PATH_PROTOCOL *DeviceNode,
                                                       BOOLEAN DisplayOnly,
                                                       BOOLEAN AllowShortcuts);
typedef CHAR16 *(EFIAPI *EFI_DEVICE_PATH_TO_TEXT_PATH)(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                       BOOLEAN DisplayOnly,
                                                       BOOLEAN AllowShortcuts);

struct EFI_DEVICE_PATH_TO_TEXT_PROTOCOL {
  EFI_DEVICE_PATH_TO_TEXT_NODE ConvertDeviceNodeToText;
  EFI_DEVICE_PATH_TO_TEXT_PATH ConvertDevicePathToText;
};
static_assert(offsetof(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL, ConvertDevicePathToText) ==
              sizeof(VOID *));
static_assert(sizeof(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL) == 2 * sizeof(VOID *));
