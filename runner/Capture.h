// Capturing a child's console: while a child runs, the system table's
// ConOut is the runner's, which keeps the text as UTF-8 and says nothing.
#pragma once

#include "runner/Buffer.h"

// From here to EndCapture, what is output on the console is appended to Into.
void BeginCapture(ByteBuffer *Into);
void EndCapture();
