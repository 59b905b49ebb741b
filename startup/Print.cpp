#include "startup/Library.h"

namespace {

// Sends the first Length characters of Buffer to the console. Buffer has
// room for the terminating NUL that OutputString needs.
bool Flush(CHAR16 *Buffer, UINTN Length) {
  Buffer[Length] = u'\0';
  return !EFI_ERROR(gST->ConOut->OutputString(gST->ConOut, Buffer));
}

}  // namespace

UINTN Print(const CHAR16 *Format) {
  // Text goes out in chunks through a small stack buffer, so no memory is
  // allocated however long the text is.
  CHAR16 Buffer[64];
  constexpr UINTN Capacity = sizeof(Buffer) / sizeof(Buffer[0]) - 1;
  UINTN Length = 0;
  UINTN Written = 0;

  for (const CHAR16 *Cursor = Format; *Cursor != u'\0'; Cursor++) {
    if (Length + 2 > Capacity) {  // keep room for a CR LF pair
      if (!Flush(Buffer, Length)) {
        return Written;
      }
      Written += Length;
      Length = 0;
    }
    if (*Cursor == u'\n') {
      Buffer[Length++] = u'\r';
    }
    Buffer[Length++] = *Cursor;
  }
  if (Length > 0 && Flush(Buffer, Length)) {
    Written += Length;
  }
  return Written;
}
