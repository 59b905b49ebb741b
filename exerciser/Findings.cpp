/*
 * Builds a finding in one Line and sends it whole; the text-key form wraps its key and calls the
 * other.
 */
#include "exerciser/Findings.h"

void Report(const Line &Key, Result Outcome, const Line &Detail) {
  Line().Append(Key).Text("=").Text(kResultWords[Outcome]).Text(" ").Append(Detail).Send();
}

void Report(const char *Key, Result Outcome, const Line &Detail) {
  Report(Line().Text(Key), Outcome, Detail);
}
