// ReadPeMachine: the Machine field of a PE image's COFF header (PE Format:
// the MS-DOS stub's e_lfanew at 0x3C points at "PE\0\0", then Machine),
// so that a driver built for another machine is skipped, not loaded.
#pragma once

#include "uefi/Base.h"

// On success *Machine holds the field; else *Why says what is wrong.
inline bool ReadPeMachine(const UINT8 *Data, UINTN Size, UINT16 *Machine, const char **Why) {
  constexpr UINTN kLfanewOffset = 0x3C;
  if (Size < kLfanewOffset + 4) {
    *Why = "shorter than an MS-DOS header";
    return false;
  }
  if (Data[0] != 'M' || Data[1] != 'Z') {
    *Why = "no MZ signature";
    return false;
  }
  UINT32 Lfanew = UINT32(Data[kLfanewOffset]) | UINT32(Data[kLfanewOffset + 1]) << 8 |
                  UINT32(Data[kLfanewOffset + 2]) << 16 | UINT32(Data[kLfanewOffset + 3]) << 24;
  // The signature and the Machine field after it: 6 bytes.
  if (Lfanew > Size || Size - Lfanew < 6) {
    *Why = "e_lfanew points past the end of the file";
    return false;
  }
  const UINT8 *Header = Data + Lfanew;
  if (Header[0] != 'P' || Header[1] != 'E' || Header[2] != 0 || Header[3] != 0) {
    *Why = "no PE signature at e_lfanew";
    return false;
  }
  *Machine = UINT16(Header[4] | Header[5] << 8);
  return true;
}
