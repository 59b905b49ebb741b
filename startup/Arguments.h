// The shell's UCS-2 argument list, turned into the UTF-8 argv that main
// expects.
#pragma once

#include "uefi/Base.h"

// Lays out Argc UTF-8 strings and the argv array that points at them in one
// pool allocation: argv[Argc] is null. A null entry in Argv is taken as an
// empty string; an unpaired surrogate becomes U+FFFD. On success *Result
// holds the block, to be released with one FreePool.
EFI_STATUS BuildUtf8Argv(UINTN Argc, CHAR16 *const *Argv, char ***Result);

// The number of UTF-8 bytes that the NUL-terminated String converts to,
// not counting the terminating NUL.
UINTN Utf8Length(const CHAR16 *String);

// Writes String as UTF-8 with a terminating NUL to Destination, which must
// hold Utf8Length(String) + 1 bytes. Returns the byte after the NUL.
char *WriteUtf8(const CHAR16 *String, char *Destination);
