// EFI_BOOT_SERVICES (UEFI 2.10, section 4.4). Every slot is declared in the
// table's order; slots this program does not call are plain pointers.
#pragma once

#include "uefi/Base.h"

// Section 7.2, "EFI_MEMORY_TYPE".
enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
};

// Section 7.2, "EFI_ALLOCATE_TYPE" (AllocatePages).
enum EFI_ALLOCATE_TYPE : UINT32 {
  AllocateAnyPages,
  AllocateMaxAddress,
  AllocateAddress,
};

// Section 7.2: AllocatePages and FreePages count in 4 KiB pages.
constexpr UINTN EFI_PAGE_SIZE = 4096;

// Section 7.3, OpenProtocol() attributes.
constexpr UINT32 EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x00000002;

// Section 7.3, "EFI_LOCATE_SEARCH_TYPE" (LocateHandle and LocateHandleBuffer).
enum EFI_LOCATE_SEARCH_TYPE : UINT32 {
  AllHandles,
  ByRegisterNotify,
  ByProtocol,
};

typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_PAGES)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                                UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
typedef EFI_STATUS(EFIAPI *EFI_FREE_PAGES)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FREE_POOL)(VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                VOID **Interface);
typedef EFI_STATUS(EFIAPI *EFI_STALL)(UINTN Microseconds);
typedef EFI_STATUS(EFIAPI *EFI_OPEN_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                              VOID **Interface, EFI_HANDLE AgentHandle,
                                              EFI_HANDLE ControllerHandle, UINT32 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE_BUFFER)(EFI_LOCATE_SEARCH_TYPE SearchType,
                                                     const EFI_GUID *Protocol, VOID *SearchKey,
                                                     UINTN *NoHandles, EFI_HANDLE **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_PROTOCOL)(const EFI_GUID *Protocol, VOID *Registration,
                                                VOID **Interface);

struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;

  // Task priority services
  VOID *RaiseTPL;
  VOID *RestoreTPL;

  // Memory services
  EFI_ALLOCATE_PAGES AllocatePages;
  EFI_FREE_PAGES FreePages;
  VOID *GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;

  // Event and timer services
  VOID *CreateEvent;
  VOID *SetTimer;
  VOID *WaitForEvent;
  VOID *SignalEvent;
  VOID *CloseEvent;
  VOID *CheckEvent;

  // Protocol handler services
  VOID *InstallProtocolInterface;
  VOID *ReinstallProtocolInterface;
  VOID *UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  VOID *Reserved;
  VOID *RegisterProtocolNotify;
  VOID *LocateHandle;
  VOID *LocateDevicePath;
  VOID *InstallConfigurationTable;

  // Image services
  VOID *LoadImage;
  VOID *StartImage;
  VOID *Exit;
  VOID *UnloadImage;
  VOID *ExitBootServices;

  // Miscellaneous services
  VOID *GetNextMonotonicCount;
  EFI_STALL Stall;
  VOID *SetWatchdogTimer;

  // DriverSupport services
  VOID *ConnectController;
  VOID *DisconnectController;

  // Open and close protocol services
  EFI_OPEN_PROTOCOL OpenProtocol;
  VOID *CloseProtocol;
  VOID *OpenProtocolInformation;

  // Library services
  VOID *ProtocolsPerHandle;
  EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  VOID *InstallMultipleProtocolInterfaces;
  VOID *UninstallMultipleProtocolInterfaces;

  // 32-bit CRC services
  VOID *CalculateCrc32;

  // Miscellaneous services
  VOID *CopyMem;
  VOID *SetMem;
  VOID *CreateEventEx;
};

// Byte offsets as laid out by the firmware: 4-byte slots on IA32, 8-byte
// slots on 64-bit architectures, all after the 24-byte header.
constexpr UINTN BootServicesOffset(UINTN Offset32, UINTN Offset64) {
  return sizeof(VOID *) == 8 ? Offset64 : Offset32;
}
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == BootServicesOffset(0x20, 0x28));
static_assert(offsetof(EFI_BOOT_SERVICES, FreePages) == BootServicesOffset(0x24, 0x30));
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == BootServicesOffset(0x2C, 0x40));
static_assert(offsetof(EFI_BOOT_SERVICES, FreePool) == BootServicesOffset(0x30, 0x48));
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == BootServicesOffset(0x58, 0x98));
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == BootServicesOffset(0x88, 0xF8));
static_assert(offsetof(EFI_BOOT_SERVICES, OpenProtocol) == BootServicesOffset(0x98, 0x118));
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer) == BootServicesOffset(0xA8, 0x138));
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == BootServicesOffset(0xAC, 0x140));
static_assert(sizeof(EFI_BOOT_SERVICES) == BootServicesOffset(0xC8, 0x178));
