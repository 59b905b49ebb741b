// Unsigned division by shift and subtract: the images link no compiler
// runtime, and neither 32-bit ARM nor IA32 divides 64-bit numbers (nor
// does 32-bit ARM divide at all) without one.
#pragma once

#include "uefi/Base.h"

// Dividend / Divisor, Divisor not zero; *Remainder the rest.
inline UINT64 Divide(UINT64 Dividend, UINT64 Divisor, UINT64 *Remainder) {
  UINT64 Quotient = 0;
  UINT64 Rest = 0;
  for (int Bit = 63; Bit >= 0; Bit--) {
    Rest = (Rest << 1) | ((Dividend >> Bit) & 1);
    if (Rest >= Divisor) {
      Rest -= Divisor;
      Quotient |= UINT64(1) << Bit;
    }
  }
  *Remainder = Rest;
  return Quotient;
}
