// The line builder: one line of text in a fixed buffer, built from text,
// numbers, sizes, points, colours, statuses and pixel formats in the words
// the harness reads back, then handed whole to a sink, since Print takes no
// directives. Line is GopProbe's and GopExerciser's key=value reports
// (UCS-2, printed); the runner's Say (runner/Say.h) is its step log.
#pragma once

#include "gop/Digits.h"
#include "gop/GraphicsOutput.h"
#include "startup/Library.h"
#include "startup/StatusName.h"
#include "uefi/Protocol/GraphicsOutput.h"

// Self is the sink (the class deriving from it), Char the buffer's
// character, Capacity the characters a line holds (a longer one is cut,
// never overrun), UpperHex the case of Hex's digits, Number what Decimal
// takes (UINTN spares a 32-bit image the 64-bit division). Kept small:
// frames past 4 KiB would need stack probes, which the images have no
// runtime for.
template <typename Self, typename Char, UINTN Capacity, bool UpperHex, typename Number>
class LineBuilder {
 public:
  static constexpr UINTN kCapacity = Capacity;

  // Not inlined, nor Decimal or Hex: a copy at every call would swell the
  // images.
  [[gnu::noinline]] Self &Text(const char *Ascii) {
    while (*Ascii != '\0') {
      Put(Char(*Ascii++));
    }
    return Me();
  }

  [[gnu::noinline]] Self &Text(const char *Bytes, UINTN Count) {
    for (UINTN Index = 0; Index < Count; Index++) {
      Put(Char(Bytes[Index]));
    }
    return Me();
  }

  // Firmware text, kept to printable ASCII.
  Self &Text16(const CHAR16 *String) {
    for (; *String != u'\0'; String++) {
      Put(*String >= 0x20 && *String < 0x7F ? Char(*String) : Char('?'));
    }
    return Me();
  }

  // Another line's text, of any line builder of the same character.
  template <typename Other>
  Self &Append(const Other &Text) {
    for (UINTN Index = 0; Index < Text.Length(); Index++) {
      Put(Text.Data()[Index]);
    }
    return Me();
  }

  [[gnu::noinline]] Self &Decimal(Number Value) {
    DecimalDigits(Value, [this](char Digit) { Put(Char(Digit)); });
    return Me();
  }

  // "0x" and no leading zeros beyond MinimumDigits.
  [[gnu::noinline]] Self &Hex(UINT64 Value, UINTN MinimumDigits = 1) {
    Text("0x");
    HexDigits(Value, MinimumDigits, UpperHex ? kUpperHex : kLowerHex,
              [this](char Digit) { Put(Char(Digit)); });
    return Me();
  }

  // Value's hex digits alone, at least MinimumDigits of them, in the case
  // Alphabet gives (kLowerHex or kUpperHex).
  Self &Digits(UINT64 Value, UINTN MinimumDigits, const char *Alphabet) {
    HexDigits(Value, MinimumDigits, Alphabet, [this](char Digit) { Put(Char(Digit)); });
    return Me();
  }

  // "0x" and upper-case digits, as the UEFI text forms of device path
  // nodes write their numbers.
  Self &UpperHex0x(UINT64 Value) { return Text("0x").Digits(Value, 1, kUpperHex); }

  // The usual 8-4-4-4-12 upper-case text of a GUID.
  Self &Guid(const EFI_GUID &Guid) {
    Digits(Guid.Data1, 8, kUpperHex).Text("-").Digits(Guid.Data2, 4, kUpperHex).Text("-");
    Digits(Guid.Data3, 4, kUpperHex).Text("-");
    for (UINTN Index = 0; Index < sizeof(Guid.Data4); Index++) {
      if (Index == 2) {
        Text("-");
      }
      Digits(Guid.Data4[Index], 2, kUpperHex);
    }
    return Me();
  }

  // "#rrggbb" of a Blt colour word (0x00RRGGBB), or of a Blt pixel.
  Self &Colour(UINT32 Rgb) {
    char Digits[7];
    ColourText(Rgb, Digits);
    return Text(Digits, sizeof(Digits));
  }
  Self &Colour(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &Pixel) {
    return Colour((UINT32(Pixel.Red) << 16) | (UINT32(Pixel.Green) << 8) | Pixel.Blue);
  }

  Self &Size(UINTN Width, UINTN Height) { return Decimal(Width).Text("x").Decimal(Height); }

  Self &Point(UINTN X, UINTN Y) { return Text("(").Decimal(X).Text(",").Decimal(Y).Text(")"); }

  Self &Status(EFI_STATUS Status) {
    const char *Name = EfiStatusName(Status);
    return Name != nullptr ? Text(Name) : Hex(Status);
  }

  Self &Format(EFI_GRAPHICS_PIXEL_FORMAT Format) {
    const char *Name = PixelFormatName(Format);
    return Name != nullptr ? Text(Name) : Decimal(Format);
  }

  // Cuts the line to its first Size characters.
  Self &Clip(UINTN Size) {
    Count = Size < Count ? Size : Count;
    return Me();
  }

  const Char *Data() const { return Buffer; }
  UINTN Length() const { return Count; }
  bool Empty() const { return Count == 0; }

 protected:
  LineBuilder() {}  // no clearing of the buffer: only its first Count characters are read

  void Put(Char Character) {
    if (Count < Capacity) {
      Buffer[Count++] = Character;
    }
  }

  // Two past the capacity: room for a sink's line end and NUL.
  Char Buffer[Capacity + 2];
  UINTN Count = 0;

 private:
  Self &Me() { return static_cast<Self &>(*this); }
};

// One line of a key=value report: a key, a result and about 200 characters
// of detail, printed as one line.
class Line : public LineBuilder<Line, CHAR16, 254, false, UINTN> {
 public:
  Line() {}

  [[gnu::noinline]] void Send() {
    Buffer[Count] = u'\n';
    Buffer[Count + 1] = u'\0';
    Print(Buffer);
  }
};
