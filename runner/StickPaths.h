// Where things are on the stick: \GrayRamp\<arch>\ holds the images the
// runner starts, <arch> being the make architecture's name.
#pragma once

#include "uefi/Base.h"

// The make architecture's name (runner/StickPaths.cpp alone is told it).
extern const char kArch[];

constexpr UINTN kMaxPath = 192;

// Appends Text, or as much as fits, to a NUL-terminated path of kMaxPath.
void AppendPath(CHAR16 (&Path)[kMaxPath], const char *Text);
void AppendPath(CHAR16 (&Path)[kMaxPath], const CHAR16 *Text);

// \GrayRamp\<arch>\<File>
void StickPath(CHAR16 (&Path)[kMaxPath], const char *File);
