// The exerciser's finding lines: KEY=RESULT DETAIL (see gop/Contract.h).
#pragma once

#include "gop/Contract.h"
#include "gop/Line.h"

using Result = FindingResult;

void Report(const Line &Key, Result Outcome, const Line &Detail);
void Report(const char *Key, Result Outcome, const Line &Detail);
