// Line: one line of a key=value report (GopProbe's, GopExerciser's),
// built in a fixed buffer and printed whole, since Print takes no
// directives: text, numbers, sizes, points, colours, statuses and pixel
// formats in the words the harness reads back.
#pragma once

#include "gop/GraphicsOutput.h"
#include "startup/Library.h"
#include "startup/StatusName.h"
#include "uefi/Protocol/GraphicsOutput.h"

// One output line, built in a fixed buffer: Print takes no directives.
class Line {
 public:
  Line() {}  // no clearing of the buffer: Send ends the text with a NUL

  // Not inlined, nor Send: a copy at every line would swell the image.
  [[gnu::noinline]] Line &Text(const char *Ascii) {
    while (*Ascii != '\0') {
      Put(CHAR16(*Ascii++));
    }
    return *this;
  }

  // Firmware text, kept to printable ASCII.
  Line &Text16(const CHAR16 *String) {
    for (; *String != u'\0'; String++) {
      Put(*String >= 0x20 && *String < 0x7F ? *String : u'?');
    }
    return *this;
  }

  Line &Append(const Line &Other) {
    for (UINTN Index = 0; Index < Other.Length; Index++) {
      Put(Other.Buffer[Index]);
    }
    return *this;
  }

  [[gnu::noinline]] Line &Decimal(UINTN Value) {
    CHAR16 Digits[20];
    UINTN Count = 0;
    do {
      Digits[Count++] = CHAR16(u'0' + Value % 10);
      Value /= 10;
    } while (Value != 0);
    while (Count > 0) {
      Put(Digits[--Count]);
    }
    return *this;
  }

  // 64-bit, but by shifts only.
  [[gnu::noinline]] Line &Hex(UINT64 Value) {
    Text("0x");
    int Shift = 60;
    while (Shift > 0 && (Value >> Shift) == 0) {
      Shift -= 4;
    }
    return Digits(Value, Shift);
  }

  Line &Colour(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &Colour) {
    Text("#");
    return Digits((UINT32(Colour.Red) << 16) | (UINT32(Colour.Green) << 8) | Colour.Blue, 20);
  }

  Line &Size(UINTN Width, UINTN Height) { return Decimal(Width).Text("x").Decimal(Height); }

  Line &Point(UINTN X, UINTN Y) {
    return Text("(").Decimal(X).Text(",").Decimal(Y).Text(")");
  }

  Line &Status(EFI_STATUS Status) {
    const char *Name = EfiStatusName(Status);
    return Name != nullptr ? Text(Name) : Hex(Status);
  }

  Line &Format(EFI_GRAPHICS_PIXEL_FORMAT Format) {
    const char *Name = PixelFormatName(Format);
    return Name != nullptr ? Text(Name) : Decimal(Format);
  }

  [[gnu::noinline]] void Send() {
    Put(u'\n');
    Buffer[Length] = u'\0';
    Print(Buffer);
  }

 private:
  Line &Digits(UINT64 Value, int Shift) {
    for (; Shift >= 0; Shift -= 4) {
      Put(u"0123456789abcdef"[(Value >> Shift) & 0xF]);
    }
    return *this;
  }

  // A key, a result and about 200 characters of detail; a longer line is
  // cut, never overrun. Kept small: frames past 4 KiB would need stack
  // probes, which the images have no runtime for.
  void Put(CHAR16 Character) {
    if (Length + 2 < sizeof(Buffer) / sizeof(Buffer[0])) {  // room for "\n" and NUL
      Buffer[Length++] = Character;
    }
  }

  CHAR16 Buffer[256];
  UINTN Length = 0;
};
