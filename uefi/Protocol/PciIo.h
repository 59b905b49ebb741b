// EFI_PCI_IO_PROTOCOL (UEFI 2.10, section 14.4), installed by the PCI bus
// driver on the handle of each PCI function. Only the configuration-space
// read is typed: the rest are plain pointers, in the table's order.
#pragma once

#include "uefi/Base.h"

constexpr EFI_GUID gEfiPciIoProtocolGuid = {
    0x4CF5B200, 0x68B8, 0x4CA5, {0x9E, 0xEC, 0xB2, 0x3E, 0x3F, 0x50, 0x02, 0x9A}};

enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
  EfiPciIoWidthUint8,
  EfiPciIoWidthUint16,
  EfiPciIoWidthUint32,
  EfiPciIoWidthUint64,
};

struct EFI_PCI_IO_PROTOCOL;

// Count items of Width from configuration space at Offset into Buffer.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_CONFIG)(EFI_PCI_IO_PROTOCOL *This,
                                                       EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       UINT32 Offset, UINTN Count, VOID *Buffer);

struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  EFI_PCI_IO_PROTOCOL_CONFIG Read;
  EFI_PCI_IO_PROTOCOL_CONFIG Write;
};

struct EFI_PCI_IO_PROTOCOL {
  VOID *PollMem;
  VOID *PollIo;
  VOID *Mem[2];  // EFI_PCI_IO_PROTOCOL_ACCESS: Read, Write
  VOID *Io[2];
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  VOID *CopyMem;
  VOID *Map;
  VOID *Unmap;
  VOID *AllocateBuffer;
  VOID *FreeBuffer;
  VOID *Flush;
  VOID *GetLocation;
  VOID *Attributes;
  VOID *GetBarAttributes;
  VOID *SetBarAttributes;
  UINT64 RomSize;
  VOID *RomImage;
};
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 6 * sizeof(VOID *));
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 18 * sizeof(VOID *));
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == (sizeof(VOID *) == 8 ? 160 : 88));

// PCI Local Bus 3.0, section 6.1: the configuration header's first bytes
// as a little-endian read gives them.
struct PCI_CONFIG_HEADER_START {
  UINT16 VendorId;
  UINT16 DeviceId;
  UINT16 Command;
  UINT16 Status;
  UINT8 RevisionId;
  UINT8 ClassCode[3];  // programming interface, sub-class, base class
};
static_assert(sizeof(PCI_CONFIG_HEADER_START) == 12);
static_assert(offsetof(PCI_CONFIG_HEADER_START, ClassCode) == 9);
