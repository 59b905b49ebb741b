// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL (UEFI 2.10, section 13.4),
// EFI_FILE_PROTOCOL (section 13.5) and EFI_FILE_INFO (section 13.5.16).
#pragma once

#include "uefi/Base.h"

// Lays out the firmware's file interfaces, so that a program can call straight through the
// function tables the firmware supplies. A caller locates the volume interface by its GUID, gets
// the root directory from OpenVolume, and opens other files relative to a handle it already holds.
// An open handle is given up through Close or Delete. The assertions pin the layout, since a
// shifted member would send a call through the wrong slot.
constexpr EFI_GUID gEfiSimpleFileSystemProtocolGuid = {
    0x964E5B22, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr EFI_GUID gEfiFileInfoGuid = {
    0x09576E92, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// Open modes and file attributes (section 13.5.2).
constexpr UINT64 EFI_FILE_MODE_READ = 0x0000000000000001;
constexpr UINT64 EFI_FILE_MODE_WRITE = 0x0000000000000002;
// Creating also needs read and write, so the full open mode is 0x8000000000000003; Attributes
// matters only then.
constexpr UINT64 EFI_FILE_MODE_CREATE = 0x8000000000000000;
constexpr UINT64 EFI_FILE_DIRECTORY = 0x0000000000000010;

struct EFI_FILE_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_FILE_OPEN)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                                          const CHAR16 *FileName, UINT64 OpenMode,
                                          UINT64 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_FILE_CLOSE)(EFI_FILE_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_FILE_DELETE)(EFI_FILE_PROTOCOL *This);
// BufferSize goes in as the capacity in bytes and comes back as the bytes read, so a loop must set
// it again before each call.
typedef EFI_STATUS(EFIAPI *EFI_FILE_READ)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize,
                                          VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_WRITE)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize,
                                           const VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_GET_INFO)(EFI_FILE_PROTOCOL *This,
                                              const EFI_GUID *InformationType, UINTN *BufferSize,
                                              VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_FLUSH)(EFI_FILE_PROTOCOL *This);

struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_FILE_OPEN Open;
  EFI_FILE_CLOSE Close;
  EFI_FILE_DELETE Delete;  // closes the handle too, whatever it returns
  EFI_FILE_READ Read;      // on a directory: one EFI_FILE_INFO per call, 0 bytes at the end
  EFI_FILE_WRITE Write;
  // Untyped slots still hold their place: without this one, Flush would move from offset 80 to 72
  // on a 64-bit build.
  VOID *GetPosition;
  VOID *SetPosition;
  EFI_FILE_GET_INFO GetInfo;
  VOID *SetInfo;
  EFI_FILE_FLUSH Flush;
  // This and the next three members exist only from revision 2 on, so Revision has to be checked
  // first.
  VOID *OpenEx;
  VOID *ReadEx;
  VOID *WriteEx;
  VOID *FlushEx;
};
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8);
static_assert(offsetof(EFI_FILE_PROTOCOL, Flush) == 8 + 9 * sizeof(VOID *));
static_assert(sizeof(EFI_FILE_PROTOCOL) == 8 + 14 * sizeof(VOID *));

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME)(
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME OpenVolume;
};
static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16);

// Section 8.3, "EFI_TIME".
struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);

// Followed by the NUL-terminated name; Size counts the whole record.
struct EFI_FILE_INFO {
  UINT64 Size;
  UINT64 FileSize;
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  UINT64 Attribute;
  // Marks where the name starts. Tail padding makes sizeof larger than 80, so sizes are worked out
  // from the offset: "a.txt" needs 80 + 6 * 2 = 92 bytes.
  CHAR16 FileName[1];
};
static_assert(offsetof(EFI_FILE_INFO, FileName) == 80);
