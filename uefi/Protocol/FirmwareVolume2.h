// EFI_FIRMWARE_VOLUME2_PROTOCOL (UEFI Platform Initialization, volume 3,
// "Firmware Volume2 Protocol"), installed by a PI firmware on a
// handle for each firmware volume its DXE phase knows of.
#pragma once

#include "uefi/Base.h"

constexpr EFI_GUID gEfiFirmwareVolume2ProtocolGuid = {
    0x220E73B6, 0x6BDB, 0x4413, {0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A}};

typedef UINT8 EFI_FV_FILETYPE;
typedef UINT32 EFI_FV_FILE_ATTRIBUTES;

// GetNextFile's FileType on input: files of every type.
constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_ALL = 0x00;

struct EFI_FIRMWARE_VOLUME2_PROTOCOL;

// Key is the caller's KeySize bytes, all zero to start from the first
// file, and left alone between calls; EFI_NOT_FOUND after the last file.
typedef EFI_STATUS(EFIAPI *EFI_FV_GET_NEXT_FILE)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, VOID *Key,
                                                 EFI_FV_FILETYPE *FileType, EFI_GUID *NameGuid,
                                                 EFI_FV_FILE_ATTRIBUTES *Attributes, UINTN *Size);

// PI volume 3, "EFI_SECTION_TYPE": a section holding a PE32 or PE32+
// image, as the image's file holds it.
typedef UINT8 EFI_SECTION_TYPE;
constexpr EFI_SECTION_TYPE EFI_SECTION_PE32 = 0x10;

// Section SectionInstance (from 0) of type SectionType in file NameGuid,
// without its header. With *Buffer null the volume allocates it from pool
// (the caller frees it) and sets *BufferSize.
typedef EFI_STATUS(EFIAPI *EFI_FV_READ_SECTION)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                const EFI_GUID *NameGuid,
                                                EFI_SECTION_TYPE SectionType,
                                                UINTN SectionInstance, VOID **Buffer,
                                                UINTN *BufferSize, UINT32 *AuthenticationStatus);

struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  VOID *GetVolumeAttributes;
  VOID *SetVolumeAttributes;
  VOID *ReadFile;
  EFI_FV_READ_SECTION ReadSection;
  VOID *WriteFile;
  EFI_FV_GET_NEXT_FILE GetNextFile;
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  VOID *GetInfo;
  VOID *SetInfo;
};
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadSection) == 3 * sizeof(VOID *));
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, GetNextFile) == 5 * sizeof(VOID *));
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, KeySize) == 6 * sizeof(VOID *));
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ParentHandle) == (sizeof(VOID *) == 8 ? 0x38 : 0x1C));
static_assert(sizeof(EFI_FIRMWARE_VOLUME2_PROTOCOL) == (sizeof(VOID *) == 8 ? 0x50 : 0x28));
