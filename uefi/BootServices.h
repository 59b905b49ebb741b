// EFI_BOOT_SERVICES (UEFI 2.10, section 4.4). Every slot is declared in the
// table's order; slots this program does not call are plain pointers.
#pragma once

#include "uefi/Base.h"

// Section 7.2, "EFI_MEMORY_TYPE".
enum EFI_MEMORY_TYPE : UINT32 {
  // Values count up from 0, so the order is the encoding and a new entry may only go at the end,
  // in the specification's order. Only the first five types are named here. The fixed UINT32 base
  // lets a field of this type hold a higher number reported by firmware, so code must not assume
  // these five are the whole range.
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
};

// Section 7.2, "EFI_ALLOCATE_TYPE" (AllocatePages).
enum EFI_ALLOCATE_TYPE : UINT32 {
  // Takes pages wherever they are free. The address in *Memory is ignored on input and overwritten
  // with the result.
  AllocateAnyPages,
  // *Memory is read as an upper limit here, so it must be set before the call, then it is replaced
  // by the address obtained.
  AllocateMaxAddress,
  // *Memory names the exact start wanted, page aligned. The call fails if that range is not free.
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
  // Has the value 2. With this search the Protocol GUID selects the handles and SearchKey is
  // ignored.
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
// The handle nearest *DevicePath's end that has Protocol: the one whose
// path is the longest whole-node prefix of it; *DevicePath is moved past
// that prefix. DevicePath is an EFI_DEVICE_PATH_PROTOCOL **.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_DEVICE_PATH)(const EFI_GUID *Protocol, VOID *DevicePath,
                                                   EFI_HANDLE *Device);
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_PROTOCOL)(const EFI_GUID *Protocol, VOID *Registration,
                                                VOID **Interface);

// Section 7.1, event and timer services.
constexpr UINT32 EVT_TIMER = 0x80000000;
// Above the level applications run at, so a notify function at this level can interrupt the main
// code. Data shared by the two has to allow for that.
constexpr EFI_TPL TPL_CALLBACK = 8;
typedef VOID(EFIAPI *EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID *Context);
enum EFI_TIMER_DELAY : UINT32 {
  TimerCancel,
  // Rearms itself after each expiry, until TimerCancel or CloseEvent.
  TimerPeriodic,
  // Fires once, TriggerTime after the call. A one second delay is 10,000,000 units.
  TimerRelative,
};
// Type decides whether NotifyFunction is used at all. EVT_TIMER alone carries no notify bit, so
// such an event is only waited on or polled.
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT)(UINT32 Type, EFI_TPL NotifyTpl,
                                             EFI_EVENT_NOTIFY NotifyFunction,
                                             VOID *NotifyContext, EFI_EVENT *Event);
// TriggerTime counts 100 ns units.
typedef EFI_STATUS(EFIAPI *EFI_SET_TIMER)(EFI_EVENT Event, EFI_TIMER_DELAY Type,
                                          UINT64 TriggerTime);
// Blocks until one event is signaled and stores its array position in *Index. The order of the
// array therefore tells the caller what woke it.
typedef EFI_STATUS(EFIAPI *EFI_WAIT_FOR_EVENT)(UINTN NumberOfEvents, EFI_EVENT *Event,
                                               UINTN *Index);
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_EVENT)(EFI_EVENT Event);

// Section 7.3, "EFI_INTERFACE_TYPE".
enum EFI_INTERFACE_TYPE : UINT32 {
  EFI_NATIVE_INTERFACE,
};
// Handle is a pointer to a handle: if it points to NULL, a new handle is created and stored there,
// otherwise the interface is added to the existing one. The firmware keeps the Interface pointer,
// so the object must outlive the installation.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE *Handle,
                                                           const EFI_GUID *Protocol,
                                                           EFI_INTERFACE_TYPE InterfaceType,
                                                           VOID *Interface);
// Takes the handle by value, and Interface must be the same pointer that was installed.
typedef EFI_STATUS(EFIAPI *EFI_UNINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle,
                                                             const EFI_GUID *Protocol,
                                                             VOID *Interface);
// Section 7.3, ConnectController(). The device paths are
// EFI_DEVICE_PATH_PROTOCOL; VOID here so that this header needs no other.
typedef EFI_STATUS(EFIAPI *EFI_CONNECT_CONTROLLER)(EFI_HANDLE ControllerHandle,
                                                   EFI_HANDLE *DriverImageHandle,
                                                   VOID *RemainingDevicePath, BOOLEAN Recursive);

// Section 7.4, image services. DevicePath is an EFI_DEVICE_PATH_PROTOCOL.
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_LOAD)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                           VOID *DevicePath, VOID *SourceBuffer,
                                           UINTN SourceSize, EFI_HANDLE *ImageHandle);
// Returns once the started image exits, with that image's own status. Exit data, if any, is in
// pool memory that the caller frees.
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_START)(EFI_HANDLE ImageHandle, UINTN *ExitDataSize,
                                            CHAR16 **ExitData);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_UNLOAD)(EFI_HANDLE ImageHandle);

// Section 7.5, miscellaneous boot services.
typedef EFI_STATUS(EFIAPI *EFI_SET_WATCHDOG_TIMER)(UINTN Timeout, UINT64 WatchdogCode,
                                                   UINTN DataSize, CHAR16 *WatchdogData);
typedef EFI_STATUS(EFIAPI *EFI_CALCULATE_CRC32)(const VOID *Data, UINTN DataSize,
                                                UINT32 *Crc32);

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
  EFI_CREATE_EVENT CreateEvent;
  EFI_SET_TIMER SetTimer;
  EFI_WAIT_FOR_EVENT WaitForEvent;
  VOID *SignalEvent;
  EFI_CLOSE_EVENT CloseEvent;
  VOID *CheckEvent;

  // Protocol handler services
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  VOID *ReinstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  VOID *Reserved;
  VOID *RegisterProtocolNotify;
  VOID *LocateHandle;
  EFI_LOCATE_DEVICE_PATH LocateDevicePath;
  VOID *InstallConfigurationTable;

  // Image services
  EFI_IMAGE_LOAD LoadImage;
  EFI_IMAGE_START StartImage;
  VOID *Exit;
  EFI_IMAGE_UNLOAD UnloadImage;
  VOID *ExitBootServices;

  // Miscellaneous services
  VOID *GetNextMonotonicCount;
  EFI_STALL Stall;
  EFI_SET_WATCHDOG_TIMER SetWatchdogTimer;

  // DriverSupport services
  EFI_CONNECT_CONTROLLER ConnectController;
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
  EFI_CALCULATE_CRC32 CalculateCrc32;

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
static_assert(offsetof(EFI_BOOT_SERVICES, LocateDevicePath) == BootServicesOffset(0x68, 0xB8));
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == BootServicesOffset(0x88, 0xF8));
static_assert(offsetof(EFI_BOOT_SERVICES, OpenProtocol) == BootServicesOffset(0x98, 0x118));
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer) == BootServicesOffset(0xA8, 0x138));
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == BootServicesOffset(0xAC, 0x140));
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == BootServicesOffset(0x34, 0x50));
static_assert(offsetof(EFI_BOOT_SERVICES, SetTimer) == BootServicesOffset(0x38, 0x58));
static_assert(offsetof(EFI_BOOT_SERVICES, WaitForEvent) == BootServicesOffset(0x3C, 0x60));
static_assert(offsetof(EFI_BOOT_SERVICES, CloseEvent) == BootServicesOffset(0x44, 0x70));
static_assert(offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == BootServicesOffset(0x4C, 0x80));
static_assert(offsetof(EFI_BOOT_SERVICES, UninstallProtocolInterface) == BootServicesOffset(0x54, 0x90));
static_assert(offsetof(EFI_BOOT_SERVICES, LoadImage) == BootServicesOffset(0x70, 0xC8));
static_assert(offsetof(EFI_BOOT_SERVICES, StartImage) == BootServicesOffset(0x74, 0xD0));
static_assert(offsetof(EFI_BOOT_SERVICES, UnloadImage) == BootServicesOffset(0x7C, 0xE0));
static_assert(offsetof(EFI_BOOT_SERVICES, SetWatchdogTimer) == BootServicesOffset(0x8C, 0x100));
static_assert(offsetof(EFI_BOOT_SERVICES, ConnectController) == BootServicesOffset(0x90, 0x108));
static_assert(offsetof(EFI_BOOT_SERVICES, CalculateCrc32) == BootServicesOffset(0xB8, 0x158));
static_assert(sizeof(EFI_BOOT_SERVICES) == BootServicesOffset(0xC8, 0x178));
