#pragma once

#include "uefi/Protocol/GraphicsOutput.h"

// The Graphics Output instance that LocateProtocol returned; null when the
// lookup failed. It belongs to the firmware and is never freed or closed.
extern EFI_GRAPHICS_OUTPUT_PROTOCOL *gGraphicsOutput;
