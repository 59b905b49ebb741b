// The exerciser's finding lines: KEY=RESULT DETAIL (see GopExerciser.cpp).
#pragma once

#include "gop/Line.h"

enum Result { kPass, kFail, kNotApplicable, kSkip };

void Report(const Line &Key, Result Outcome, const Line &Detail);
void Report(const char *Key, Result Outcome, const Line &Detail);
