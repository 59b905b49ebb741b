/*
 * Runs the probe as a child, then prints its status and output size, or its error.
 */
#include "runner/Probe.h"

void RunProbe(ChildRun &Probe) {
  RunChild("GopProbe.efi", nullptr, 0, Probe);
  Say Line;
  Line.Text("GopProbe.efi: ");
  if (Probe.Ran) {
    Line.Status(Probe.Status).Text(", ").Decimal(Probe.Output.Length).Text(" bytes of output");
  } else {
    Line.Append(Probe.Error);
  }
  Line.Send();
}
