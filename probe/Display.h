// The display device behind the located Graphics Output, as GopProbe
// reports it (its lines: probe/GopProbe.cpp).
#pragma once

#include "uefi/Protocol/GraphicsOutput.h"

// display_path= and display=.
void ReportDisplay(const EFI_GRAPHICS_OUTPUT_PROTOCOL *Located);
