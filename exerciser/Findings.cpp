#include "exerciser/Findings.h"

void Report(const Line &Key, Result Outcome, const Line &Detail) {
  static const char *const kResults[] = {"pass", "fail", "n/a", "skip"};
  Line().Append(Key).Text("=").Text(kResults[Outcome]).Text(" ").Append(Detail).Send();
}

void Report(const char *Key, Result Outcome, const Line &Detail) {
  Report(Line().Text(Key), Outcome, Detail);
}
