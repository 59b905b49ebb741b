// The names of the status codes (UEFI 2.10, appendix D), for the lines the
// images print: errors by their code, warnings by theirs.
#pragma once

#include "uefi/Base.h"

// "EFI_SUCCESS", "EFI_NOT_FOUND", ...; nullptr for a code with no name.
inline const char *EfiStatusName(EFI_STATUS Status) {
  // Indexed by the code left once the error bit is cleared. The null entries hold the places of
  // codes without a name, so that later names keep their index: EFI_END_OF_FILE must stay at 31
  // and EFI_HTTP_ERROR at 35.
  static const char *const kErrors[] = {
      nullptr,
      "EFI_LOAD_ERROR",
      "EFI_INVALID_PARAMETER",
      "EFI_UNSUPPORTED",
      "EFI_BAD_BUFFER_SIZE",
      "EFI_BUFFER_TOO_SMALL",
      "EFI_NOT_READY",
      "EFI_DEVICE_ERROR",
      "EFI_WRITE_PROTECTED",
      "EFI_OUT_OF_RESOURCES",
      "EFI_VOLUME_CORRUPTED",
      "EFI_VOLUME_FULL",
      "EFI_NO_MEDIA",
      "EFI_MEDIA_CHANGED",
      "EFI_NOT_FOUND",
      "EFI_ACCESS_DENIED",
      "EFI_NO_RESPONSE",
      "EFI_NO_MAPPING",
      "EFI_TIMEOUT",
      "EFI_NOT_STARTED",
      "EFI_ALREADY_STARTED",
      "EFI_ABORTED",
      "EFI_ICMP_ERROR",
      "EFI_TFTP_ERROR",
      "EFI_PROTOCOL_ERROR",
      "EFI_INCOMPATIBLE_VERSION",
      "EFI_SECURITY_VIOLATION",
      "EFI_CRC_ERROR",
      "EFI_END_OF_MEDIA",
      nullptr,
      nullptr,
      "EFI_END_OF_FILE",
      "EFI_INVALID_LANGUAGE",
      "EFI_COMPROMISED_DATA",
      nullptr,
      "EFI_HTTP_ERROR",
  };
  // Indexed by the whole status, as a warning has no error bit. Success is code 0 here, while code
  // 0 with the error bit has no name.
  static const char *const kWarnings[] = {
      "EFI_SUCCESS",
      "EFI_WARN_UNKNOWN_GLYPH",
      "EFI_WARN_DELETE_FAILURE",
      "EFI_WARN_WRITE_FAILURE",
      "EFI_WARN_BUFFER_TOO_SMALL",
      "EFI_WARN_STALE_DATA",
      "EFI_WARN_FILE_SYSTEM",
      "EFI_WARN_RESET_REQUIRED",
  };
  if (EFI_ERROR(Status)) {
    UINTN Code = Status & ~EFI_ERROR_BIT;
    // EFI_NOT_FOUND, the error bit with 14, reads kErrors[14]; a code past the table gives null
    // instead of reading beyond it.
    return Code < sizeof(kErrors) / sizeof(kErrors[0]) ? kErrors[Code] : nullptr;
  }
  return Status < sizeof(kWarnings) / sizeof(kWarnings[0]) ? kWarnings[Status] : nullptr;
}
