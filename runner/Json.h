// JsonWriter: the report's JSON, appended to a ByteBuffer. The text is
// ASCII: a byte outside printable ASCII, a quote and a backslash are
// escaped (\u00XX of the byte for control characters and for bytes of
// 0x7F and above, so UTF-8 from the console comes out byte by byte).
#pragma once

#include "runner/Buffer.h"
#include "runner/Divide.h"

// Text as a JSON string, quotes included.
inline void AppendJsonString(ByteBuffer &Out, const char *Text, UINTN Count) {
  Out.Put('"');
  for (UINTN Index = 0; Index < Count; Index++) {
    UINT8 Byte = UINT8(Text[Index]);
    if (Byte == '"' || Byte == '\\') {
      Out.Put('\\');
      Out.Put(char(Byte));
    } else if (Byte < 0x20 || Byte >= 0x7F) {
      char Escape[] = {'\\', 'u', '0', '0', "0123456789abcdef"[Byte >> 4],
                       "0123456789abcdef"[Byte & 0xF]};
      Out.Append(Escape, sizeof(Escape));
    } else {
      Out.Put(char(Byte));
    }
  }
  Out.Put('"');
}

class JsonWriter {
 public:
  explicit JsonWriter(ByteBuffer &Out) : Out(Out) {}

  JsonWriter &Object() { return Open('{', '}'); }
  JsonWriter &Array() { return Open('[', ']'); }
  JsonWriter &Close() {
    if (Depth > 0) {
      Out.Put(Closers[--Depth]);
    }
    return *this;
  }

  // The key of the next value in an object.
  JsonWriter &Key(const char *Name) {
    Separate();
    AppendJsonString(Out, Name, Length(Name));
    Out.Put(':');
    AfterKey = true;
    return *this;
  }

  JsonWriter &String(const char *Text, UINTN Count) {
    Separate();
    AppendJsonString(Out, Text, Count);
    return *this;
  }
  JsonWriter &String(const char *Text) { return String(Text, Length(Text)); }

  JsonWriter &Number(UINT64 Value) {
    Separate();
    char Digits[20];
    UINTN Count = DecimalDigits(Value, Digits);
    while (Count > 0) {
      Out.Put(Digits[--Count]);
    }
    return *this;
  }

  // Value's decimal digits into Digits (room for 20), lowest first;
  // returns how many.
  static UINTN DecimalDigits(UINT64 Value, char *Digits) {
    UINTN Count = 0;
    do {
      UINT64 Digit;
      Value = Divide(Value, 10, &Digit);
      Digits[Count++] = char('0' + Digit);
    } while (Value != 0);
    return Count;
  }

  // "0x..." with no leading zeros beyond MinimumDigits, upper case.
  JsonWriter &Hex(UINT64 Value, UINTN MinimumDigits = 1) {
    char Text[2 + 16];
    return String(Text, FormatHex(Value, MinimumDigits, Text));
  }

  // "#rrggbb" of a Blt colour word (0x00RRGGBB).
  JsonWriter &Colour(UINT32 Rgb) {
    char Text[7] = {'#'};
    for (UINTN Index = 0; Index < 6; Index++) {
      Text[1 + Index] = "0123456789abcdef"[(Rgb >> (20 - 4 * Index)) & 0xF];
    }
    return String(Text, sizeof(Text));
  }

  JsonWriter &Bool(bool Value) {
    Separate();
    Out.Append(Value ? "true" : "false");
    return *this;
  }

  // Text that is JSON already, as one value; returns the buffer to go on
  // appending to.
  ByteBuffer &Raw(const char *Text) {
    Separate();
    Out.Append(Text);
    return Out;
  }

  JsonWriter &Null() {
    Separate();
    Out.Append("null");
    return *this;
  }

  // Writes "0x" and the digits to Text (room for 18); returns the length.
  static UINTN FormatHex(UINT64 Value, UINTN MinimumDigits, char *Text) {
    UINTN Digits = 1;
    while (Digits < 16 && (Value >> (4 * Digits)) != 0) {
      Digits++;
    }
    if (Digits < MinimumDigits) {
      Digits = MinimumDigits > 16 ? 16 : MinimumDigits;
    }
    Text[0] = '0';
    Text[1] = 'x';
    for (UINTN Index = 0; Index < Digits; Index++) {
      Text[2 + Index] = "0123456789ABCDEF"[(Value >> (4 * (Digits - 1 - Index))) & 0xF];
    }
    return 2 + Digits;
  }

 private:
  static UINTN Length(const char *Text) {
    UINTN Count = 0;
    while (Text[Count] != '\0') {
      Count++;
    }
    return Count;
  }

  JsonWriter &Open(char Opener, char Closer) {
    Separate();
    Out.Put(Opener);
    if (Depth < kMaxDepth) {
      Closers[Depth] = Closer;
      HasItem[Depth] = false;
      Depth++;
    }
    return *this;
  }

  // The comma before an item of a container but its first; none between a
  // key and its value.
  void Separate() {
    if (AfterKey) {
      AfterKey = false;
      return;
    }
    if (Depth > 0) {
      if (HasItem[Depth - 1]) {
        Out.Put(',');
      }
      HasItem[Depth - 1] = true;
    }
  }

  static constexpr UINTN kMaxDepth = 16;
  ByteBuffer &Out;
  char Closers[kMaxDepth] = {};
  bool HasItem[kMaxDepth] = {};
  UINTN Depth = 0;
  bool AfterKey = false;
};
