// JsonWriter: the report's JSON, appended to a ByteBuffer. The text is
// ASCII: a byte outside printable ASCII, a quote and a backslash are
// escaped (\u00XX of the byte for control characters and for bytes of
// 0x7F and above, so UTF-8 from the console comes out byte by byte).
#pragma once

#include "runner/Buffer.h"
#include "gop/Digits.h"

// Text as a JSON string, quotes included.
inline void AppendJsonString(ByteBuffer &Out, const char *Text, UINTN Count) {
  Out.Put('"');
  for (UINTN Index = 0; Index < Count; Index++) {
    UINT8 Byte = UINT8(Text[Index]);
    if (Byte == '"' || Byte == '\\') {
      Out.Put('\\');
      Out.Put(char(Byte));
    } else if (Byte < 0x20 || Byte >= 0x7F) {
      char Escape[] = {'\\', 'u', '0', '0', kLowerHex[Byte >> 4], kLowerHex[Byte & 0xF]};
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
    AppendJsonString(Out, Name, LengthOf(Name));
    Out.Put(':');
    AfterKey = true;
    return *this;
  }

  JsonWriter &String(const char *Text, UINTN Count) {
    Separate();
    AppendJsonString(Out, Text, Count);
    return *this;
  }
  JsonWriter &String(const char *Text) { return String(Text, LengthOf(Text)); }

  JsonWriter &Number(UINT64 Value) {
    Separate();
    DecimalDigits(Value, [this](char Digit) { Out.Put(Digit); });
    return *this;
  }

  // "0x..." with no leading zeros beyond MinimumDigits, upper case.
  JsonWriter &Hex(UINT64 Value, UINTN MinimumDigits = 1) {
    char Text[2 + 16] = {'0', 'x'};
    UINTN At = 2;
    HexDigits(Value, MinimumDigits, kUpperHex, [&](char Digit) { Text[At++] = Digit; });
    return String(Text, At);
  }

  // "#rrggbb" of a Blt colour word (0x00RRGGBB).
  JsonWriter &Colour(UINT32 Rgb) {
    char Text[7];
    ColourText(Rgb, Text);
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

 private:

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
