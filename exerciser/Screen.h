// The screen of the current mode: its size, the plain Blt calls on it, the
// stage's last line, and the frame buffer read and written straight.
#pragma once

#include "exerciser/Picture.h"
#include "gop/FrameBuffer.h"

// The current mode's size, if there is one small enough to hold in pool
// memory: false with the reason otherwise.
bool ScreenSize(const Gop *Output, UINTN *Width, UINTN *Height, Line &Why, UINTN MinimumWidth = 1,
                UINTN MinimumHeight = 1);

// The plain draw: the whole screen from (0,0), Delta 0.
EFI_STATUS Draw(Gop *Output, Pixel *From, UINTN Width, UINTN Height);

// A plain readback into Into compared with Expected; false with what was
// wrong.
bool ScreenShows(Gop *Output, Pixel *Into, UINTN Width, UINTN Height, const Picture &Expected,
                 Mismatch *Wrong);

// The stage's last line: its own readback of the whole screen against the
// stage's picture.
void ReportScreen(Gop *Output, Pixel *Into, UINTN Width, UINTN Height, const Picture &Expected,
                  const char *PictureName);

// Straight opened on the mode's frame buffer; false with the reason if it
// is out of this image's reach.
bool OpenFrameBuffer(FrameBuffer &Straight, const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE &Mode, Line &Why);
