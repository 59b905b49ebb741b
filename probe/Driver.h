// The Graphics Output's driver: the loaded image that holds the located
// instance's Blt, where it was loaded from, and its image as stored, as
// GopProbe reports them (its lines: probe/GopProbe.cpp).
#pragma once

#include "uefi/Protocol/GraphicsOutput.h"

// driver= and driver_image=.
void ReportDriver(const EFI_GRAPHICS_OUTPUT_PROTOCOL *Located);
