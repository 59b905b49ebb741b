/*
 * Turns the shell's wide-character arguments into one block that main can use as argv. The work
 * takes two passes over the same strings: Utf8Length measures them to size the block, then
 * WriteUtf8 fills it. Both passes decode through NextCodePoint and choose the byte count through
 * EncodedLength, so the bytes written match the bytes counted; a change to one pass alone could
 * write past the block. Nothing is allocated until the total is known not to overflow.
 */
#include "startup/Arguments.h"

#include "startup/Library.h"

namespace {

constexpr UINT32 kReplacementCharacter = 0xFFFD;
constexpr UINTN kMaxUintn = ~UINTN(0);

constexpr bool IsHighSurrogate(UINT32 Unit) { return Unit >= 0xD800 && Unit <= 0xDBFF; }
constexpr bool IsLowSurrogate(UINT32 Unit) { return Unit >= 0xDC00 && Unit <= 0xDFFF; }

// Decodes one code point and advances Cursor past it. The string is
// NUL-terminated, so looking one unit past a high surrogate stays inside it.
UINT32 NextCodePoint(const CHAR16 *&Cursor) {
  UINT32 Unit = *Cursor++;
  if (IsHighSurrogate(Unit) && IsLowSurrogate(*Cursor)) {
    UINT32 Low = *Cursor++;
    // For the pair 0xD83D 0xDE00 this gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    return 0x10000 + ((Unit - 0xD800) << 10) + (Low - 0xDC00);
  }
  if (IsHighSurrogate(Unit) || IsLowSurrogate(Unit)) {
    return kReplacementCharacter;
  }
  return Unit;
}

constexpr UINTN EncodedLength(UINT32 CodePoint) {
  return CodePoint < 0x80 ? 1 : CodePoint < 0x800 ? 2 : CodePoint < 0x10000 ? 3 : 4;
}

bool CheckedAdd(UINTN A, UINTN B, UINTN *Sum) {
  // Tests by subtraction, because A + B would already have wrapped.
  if (A > kMaxUintn - B) {
    return false;
  }
  *Sum = A + B;
  return true;
}

}  // namespace

UINTN Utf8Length(const CHAR16 *String) {
  UINTN Length = 0;
  for (const CHAR16 *Cursor = String; *Cursor != u'\0';) {
    // Saturates rather than wraps, so an absurd length is refused later.
    if (!CheckedAdd(Length, EncodedLength(NextCodePoint(Cursor)), &Length)) {
      return kMaxUintn;
    }
  }
  return Length;
}

char *WriteUtf8(const CHAR16 *String, char *Destination) {
  auto *Out = reinterpret_cast<UINT8 *>(Destination);
  for (const CHAR16 *Cursor = String; *Cursor != u'\0';) {
    UINT32 CodePoint = NextCodePoint(Cursor);
    switch (EncodedLength(CodePoint)) {
      case 1:
        *Out++ = UINT8(CodePoint);
        break;
      case 2:
        *Out++ = UINT8(0xC0 | (CodePoint >> 6));
        *Out++ = UINT8(0x80 | (CodePoint & 0x3F));
        break;
      case 3:
        *Out++ = UINT8(0xE0 | (CodePoint >> 12));
        *Out++ = UINT8(0x80 | ((CodePoint >> 6) & 0x3F));
        *Out++ = UINT8(0x80 | (CodePoint & 0x3F));
        break;
      default:
        *Out++ = UINT8(0xF0 | (CodePoint >> 18));
        *Out++ = UINT8(0x80 | ((CodePoint >> 12) & 0x3F));
        *Out++ = UINT8(0x80 | ((CodePoint >> 6) & 0x3F));
        *Out++ = UINT8(0x80 | (CodePoint & 0x3F));
        break;
    }
  }
  *Out++ = 0;
  return reinterpret_cast<char *>(Out);
}

EFI_STATUS BuildUtf8Argv(UINTN Argc, CHAR16 *const *Argv, char ***Result) {
  static const CHAR16 kEmpty[] = u"";
  auto ArgumentAt = [Argv](UINTN Index) {
    return Argv[Index] != nullptr ? Argv[Index] : kEmpty;
  };

  // The pointer array comes first, then the strings, each with its NUL.
  if (Argc >= kMaxUintn / sizeof(char *)) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Size = (Argc + 1) * sizeof(char *);
  for (UINTN Index = 0; Index < Argc; Index++) {
    UINTN Length = Utf8Length(ArgumentAt(Index));
    // The saturated length is refused first, so Length + 1 cannot wrap to 0.
    if (Length == kMaxUintn || !CheckedAdd(Size, Length + 1, &Size)) {
      return EFI_OUT_OF_RESOURCES;
    }
  }

  VOID *Block = nullptr;
  EFI_STATUS Status = gBS->AllocatePool(EfiLoaderData, Size, &Block);
  if (EFI_ERROR(Status) || Block == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }

  auto **Pointers = static_cast<char **>(Block);
  char *Strings = reinterpret_cast<char *>(Pointers + Argc + 1);
  for (UINTN Index = 0; Index < Argc; Index++) {
    Pointers[Index] = Strings;
    // WriteUtf8 returns the byte after the NUL, which is where the next string begins.
    Strings = WriteUtf8(ArgumentAt(Index), Strings);
  }
  Pointers[Argc] = nullptr;
  *Result = Pointers;
  return EFI_SUCCESS;
}
