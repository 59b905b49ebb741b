/*
 * Builds paths in fixed buffers, each append finding the end of what is there and cutting text
 * that does not fit.
 */
#include "runner/StickPaths.h"

#include "runner/Text.h"

#ifndef GRAYRAMP_ARCH
#error "GRAYRAMP_ARCH, the make architecture's name, comes from the Makefile"
#endif

const char kArch[] = GRAYRAMP_ARCH;

void AppendPath(CHAR16 (&Path)[kMaxPath], const char *Text) {
  UINTN At = Length16(Path);
  while (*Text != '\0' && At + 1 < kMaxPath) {
    Path[At++] = CHAR16(*Text++);
  }
  Path[At] = u'\0';
}

void AppendPath(CHAR16 (&Path)[kMaxPath], const CHAR16 *Text) {
  UINTN At = Length16(Path);
  while (*Text != u'\0' && At + 1 < kMaxPath) {
    Path[At++] = *Text++;
  }
  Path[At] = u'\0';
}

void StickPath(CHAR16 (&Path)[kMaxPath], const char *File) {
  // AppendPath starts at the terminating NUL, so the buffer must hold one before the first call.
  Path[0] = u'\0';
  AppendPath(Path, "\\GrayRamp\\");
  AppendPath(Path, kArch);
  AppendPath(Path, "\\");
  AppendPath(Path, File);
}
