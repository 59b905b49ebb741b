// GopProbe: the stick's report of the firmware's Graphics Output, kept
// for the host to read.
#pragma once

#include "runner/Children.h"

// Runs the stick's GopProbe.efi into Probe, and says how it went.
void RunProbe(ChildRun &Probe);
