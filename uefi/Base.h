// Base types of the UEFI specification (2.10, section 2.3.1 "Data Types"),
// the calling convention, status codes (Appendix D) and the table header
// (section 4.2).
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(__i386__)
// IA32 firmware uses the C calling convention (UEFI 2.3.2).
#define EFIAPI __attribute__((cdecl))
#elif defined(__x86_64__)
// X64 firmware uses the Microsoft x64 calling convention (UEFI 2.3.4.2).
#define EFIAPI __attribute__((ms_abi))
#elif defined(__aarch64__)
// AArch64 firmware uses the standard AAPCS64 (UEFI 2.3.6).
#define EFIAPI
#elif defined(__arm__)
// 32-bit ARM firmware uses the AAPCS, soft-float (UEFI 2.3.5).
#define EFIAPI
#elif defined(__riscv) && __riscv_xlen == 64
// RISC-V firmware uses the standard calling convention, lp64 (UEFI 2.3.7).
#define EFIAPI
#else
#error "EFIAPI is not defined for this architecture yet"
#endif

typedef uint8_t BOOLEAN;
typedef int8_t INT8;
typedef uint8_t UINT8;
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef intptr_t INTN;
typedef uintptr_t UINTN;
typedef char CHAR8;
// UCS-2 console text; char16_t lets u"..." literals be passed straight in.
typedef char16_t CHAR16;
typedef void VOID;

typedef UINTN EFI_STATUS;
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

static_assert(sizeof(CHAR16) == 2, "CHAR16 is a UCS-2 code unit");
static_assert(sizeof(UINTN) == sizeof(VOID *), "UINTN is the native word");
static_assert(alignof(UINT64) == 8, "UEFI aligns 64-bit fields naturally, IA32 too");

// Appendix D: errors have the top bit of the native word set; warnings
// are small positive values with the top bit clear.
constexpr EFI_STATUS EFI_ERROR_BIT = EFI_STATUS(1) << (sizeof(EFI_STATUS) * 8 - 1);

constexpr EFI_STATUS EncodeError(UINTN Code) { return EFI_ERROR_BIT | Code; }
constexpr bool EFI_ERROR(EFI_STATUS Status) { return (Status & EFI_ERROR_BIT) != 0; }

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = EncodeError(1);
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EncodeError(2);
constexpr EFI_STATUS EFI_UNSUPPORTED = EncodeError(3);
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EncodeError(5);
constexpr EFI_STATUS EFI_NOT_READY = EncodeError(6);
constexpr EFI_STATUS EFI_DEVICE_ERROR = EncodeError(7);
constexpr EFI_STATUS EFI_WRITE_PROTECTED = EncodeError(8);
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EncodeError(9);
constexpr EFI_STATUS EFI_VOLUME_FULL = EncodeError(11);
constexpr EFI_STATUS EFI_NOT_FOUND = EncodeError(14);
constexpr EFI_STATUS EFI_ACCESS_DENIED = EncodeError(15);
constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EncodeError(26);

constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 2;

struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID is 128 bits");

constexpr bool operator==(const EFI_GUID &A, const EFI_GUID &B) {
  if (A.Data1 != B.Data1 || A.Data2 != B.Data2 || A.Data3 != B.Data3) {
    return false;
  }
  for (UINTN Index = 0; Index < sizeof(A.Data4); Index++) {
    if (A.Data4[Index] != B.Data4[Index]) {
      return false;
    }
  }
  return true;
}

// Section 4.2.
struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER layout");
