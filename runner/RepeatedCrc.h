// The CRC-32 of a solid readback without reading it: Count copies of one
// 32-bit word, exactly as CalculateCrc32 gives it over their 4 x Count
// little-endian bytes (the ISO 3309 / ITU-T V.42 CRC, reflected polynomial
// 0xEDB88320, register started and finished inverted: zlib's crc32).
//
// Why: under emulation a byte-at-a-time CRC over a 1280x800 readback takes
// tens of milliseconds, and the runner takes one after each of GrayRamp's
// 255 fills, nearly all of them one colour.
//
// How: taking one word into the CRC register is an affine map over GF(2),
// Register -> Z(Register) ^ Z(Word), where Z shifts the register through 32
// zero bits and is linear. Count words are that map applied Count times,
// a power taken by repeated squaring in log2(Count) steps, each on a 32x32
// bit matrix (zlib's crc32_combine squares its zeros operator the same way).
#pragma once

#include "uefi/Base.h"

constexpr UINT32 kCrc32Polynomial = 0xEDB88320;  // reflected

// Register -> Linear(Register) ^ Constant; Linear holds the images of the
// register's 32 bits, lowest first.
struct CrcMap {
  UINT32 Linear[32];
  UINT32 Constant;
};

// Register shifted through 32 zero bits, least significant first.
inline UINT32 CrcShift32(UINT32 Register) {
  for (int Bit = 0; Bit < 32; Bit++) {
    Register = (Register >> 1) ^ ((Register & 1) != 0 ? kCrc32Polynomial : 0);
  }
  return Register;
}

inline UINT32 ApplyLinear(const CrcMap &Map, UINT32 Register) {
  UINT32 Image = 0;
  for (int Bit = 0; Bit < 32; Bit++, Register >>= 1) {
    if ((Register & 1) != 0) {
      Image ^= Map.Linear[Bit];
    }
  }
  return Image;
}

// Map applied twice.
inline CrcMap Squared(const CrcMap &Map) {
  CrcMap Twice;
  for (int Bit = 0; Bit < 32; Bit++) {
    Twice.Linear[Bit] = ApplyLinear(Map, Map.Linear[Bit]);
  }
  Twice.Constant = ApplyLinear(Map, Map.Constant) ^ Map.Constant;
  return Twice;
}

inline UINT32 Crc32OfRepeatedWord(UINT32 Word, UINTN Count) {
  // One word; then, squared, two, four, eight... All of them are powers of
  // the one map, so the order they are applied in does not matter.
  CrcMap Power;
  for (int Bit = 0; Bit < 32; Bit++) {
    Power.Linear[Bit] = CrcShift32(UINT32(1) << Bit);
  }
  Power.Constant = CrcShift32(Word);
  UINT32 Register = 0xFFFFFFFF;
  while (Count != 0) {
    if ((Count & 1) != 0) {
      Register = ApplyLinear(Power, Register) ^ Power.Constant;
    }
    Count >>= 1;
    if (Count != 0) {
      Power = Squared(Power);
    }
  }
  return ~Register;
}
