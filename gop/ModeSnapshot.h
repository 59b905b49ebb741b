// The current mode as a Graphics Output says it, copied: what a stage of
// the exerciser compares before and after, and what the runner records of
// the mode before and after GrayRamp.
#pragma once

#include "uefi/Protocol/GraphicsOutput.h"

struct ModeSnapshot {
  bool Known;  // false if Mode or Mode->Info was NULL; nothing else is set then
  UINT32 Mode;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION Info;
  EFI_PHYSICAL_ADDRESS FrameBufferBase;
  UINTN FrameBufferSize;
};

inline ModeSnapshot TakeSnapshot(const EFI_GRAPHICS_OUTPUT_PROTOCOL *Output) {
  const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode = Output->Mode;
  if (Mode == nullptr || Mode->Info == nullptr) {
    return {};
  }
  return {true, Mode->Mode, *Mode->Info, Mode->FrameBufferBase, Mode->FrameBufferSize};
}
