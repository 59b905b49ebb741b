#include "runner/Text.h"

#include "startup/Arguments.h"

UINTN Length16(const CHAR16 *Text) {
  UINTN Count = 0;
  while (Text[Count] != u'\0') {
    Count++;
  }
  return Count;
}

// A few characters at a time through the start-up's converter (a
// surrogate pair is never split).
void AppendUtf8(ByteBuffer &Out, const CHAR16 *Text) {
  while (*Text != u'\0') {
    CHAR16 Chunk[33];
    UINTN Count = 0;
    while (Text[Count] != u'\0' && Count < 31) {
      Chunk[Count] = Text[Count];
      Count++;
    }
    if (Text[Count] != u'\0' && Chunk[Count - 1] >= 0xD800 && Chunk[Count - 1] < 0xDC00) {
      Chunk[Count] = Text[Count];  // the low half of the pair
      Count++;
    }
    Chunk[Count] = u'\0';
    char Bytes[33 * 3 + 1];
    char *End = WriteUtf8(Chunk, Bytes);
    Out.Append(Bytes, UINTN(End - Bytes) - 1);
    Text += Count;
  }
}
