// The report: the run's evidence as one JSON object (its format is at the
// top of runner/StickRunner.cpp), written as the stick's next
// \GrayRamp\reports\NNNN.json.
#pragma once

#include "runner/Drivers.h"
#include "runner/ExerciserStages.h"
#include "runner/FillWatch.h"
#include "runner/FirmwareBuild.h"
#include "runner/Say.h"
#include "runner/Verdict.h"

// What the run found, as main gathered it.
struct RunRecord {
  const FirmwareBuild &Firmware;
  UINT64 Hz;
  const StepLog &Steps;
  const DriverList &Drivers;
  const ChildRun &Probe;
  const GrayRampRun &GrayRamp;
  const ExerciserRun &Exercise;
  const Verdict &Result;
};

// The report numbered Number (four digits) as one JSON line into Out; Out
// says Failed where memory ran out.
void WriteReport(ByteBuffer &Out, const char *Number, const RunRecord &Record);

// Writes the report as the next NNNN.json, and closes the volume; says
// what failed if it could not.
void SaveReport(const RunRecord &Record);
