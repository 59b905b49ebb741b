// Numbers as digits, for the line builder and the runner's JSON. A 64-bit
// number on a 32-bit processor is divided by shift and subtract: the images
// link no compiler runtime, and neither 32-bit ARM nor IA32 divides 64-bit
// numbers (nor does 32-bit ARM divide at all) without one.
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

// Value's decimal digits, highest first, each handed to Put. A number
// wider than the processor's word is divided by Divide.
template <typename Number, typename Sink>
inline void DecimalDigits(Number Value, Sink Put) {
  char Digits[20];
  UINTN Count = 0;
  do {
    UINT64 Digit;
    if constexpr (sizeof(Number) <= sizeof(UINTN)) {
      Digit = Value % 10;
      Value /= 10;
    } else {
      Value = Divide(Value, 10, &Digit);
    }
    Digits[Count++] = char('0' + Digit);
  } while (Value != 0);
  while (Count > 0) {
    Put(Digits[--Count]);
  }
}

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Value's hex digits, highest first, each handed to Put, with no leading
// zeros beyond MinimumDigits (at most 16); Alphabet gives the case
// (kLowerHex or kUpperHex).
template <typename Sink>
inline void HexDigits(UINT64 Value, UINTN MinimumDigits, const char *Alphabet, Sink Put) {
  int Shift = 60;
  while (Shift >= int(4 * MinimumDigits) && (Value >> Shift) == 0) {
    Shift -= 4;
  }
  for (; Shift >= 0; Shift -= 4) {
    Put(Alphabet[(Value >> Shift) & 0xF]);
  }
}

// "#rrggbb" of a Blt colour word (0x00RRGGBB) into Text (room for 7).
inline void ColourText(UINT32 Rgb, char *Text) {
  UINTN At = 0;
  Text[At++] = '#';
  HexDigits(Rgb & 0x00FFFFFF, 6, kLowerHex, [&](char Digit) { Text[At++] = Digit; });
}
