// Child images: the stick's GrayRamp, GopProbe and GopExerciser, each
// loaded from \GrayRamp\<arch>\ and started with its console captured.
#pragma once

#include "runner/Buffer.h"
#include "runner/Say.h"

struct ChildRun {
  bool Ran = false;                // loaded and started
  EFI_STATUS Status = EFI_SUCCESS;  // StartImage's
  UINT64 Ticks = 0;
  ByteBuffer Output;
  Phrase Error;  // why it did not run
};

// Hooks around a child's StartImage (the Blt wrapper).
struct StartHooks {
  void (*Before)();
  void (*After)();
};

// A child's arguments, the file name first, and the longest of them.
constexpr UINTN kMaxArguments = 16;
constexpr UINTN kMaxWord = 24;

// Loads \GrayRamp\<arch>\<File> and starts it with Arguments (none if
// Argc is 0; else Argv[0] is the file name), capturing its console.
void RunChild(const char *File, const char *const *Arguments, UINTN Argc, ChildRun &Run,
              StartHooks Hooks = {nullptr, nullptr});
