// StickRunner: the boot file of a GrayRamp USB stick (\EFI\BOOT\BOOT<arch>.EFI).
// Started by a board's boot manager (or from a Shell), it runs the stick's
// images on the board's own firmware, watches GrayRamp's fills through the
// located Graphics Output's Blt, shows a verdict and leaves a report on the
// stick for the harness to read. The stick holds:
//
//   \GrayRamp\<arch>\GrayRamp.efi, GopProbe.efi, GopExerciser.efi
//   \GrayRamp\drivers\*.efi       drivers to load first (any architecture's)
//   \GrayRamp\modes.txt           if there: modes for the exerciser's modes stage,
//                                 such as "640x480 800x600" (make image MODES=)
//   \GrayRamp\known.txt           if there: the lists of known faults the verdict
//                                 applies (runner/KnownFaults.h; make image EXPECT=)
//   \GrayRamp\reports\NNNN.json   the reports, one per run, from 0001
//
// Every step is said on the console as one line, `GrayRamp: <text>`:
// the firmware and its fingerprint, opening the volume, the clock, each
// driver, the probe, GrayRamp, each exerciser stage, the verdict, the
// report, the wait for a key. After the verdict come a line a check, and
// after the report the report itself, for a lab (runner/LabLines.h).
//
// The report, ASCII JSON, one object (strings escaped: quote, backslash,
// bytes below 0x20 and from 0x7F as \u00XX, so UTF-8 text comes byte by
// byte; statuses as "0x..." of the native UINTN, as the Shell's
// %lasterror%; ticks in the clock's units):
//
//   {"grayramp-stick": 2, "report": "0001", "arch": "x64",
//    "firmware": {"vendor": "...", "revision": "0x...", "uefi_revision": "0x...",
//                 "volumes": M, "files": N, "fingerprint": "fv-N-xxxxxxxx" or null},
//                (the N files of the firmware's M firmware volumes, and
//                 their CRC, runner/Fingerprint.h: the build's identity,
//                 which the host's lists of known faults are keyed by;
//                 null, and files 0, when there is no file or they could
//                 not all be listed),
//    "clock": {"source": "rdtsc", "hz": N, "calibration_us": 100000},
//    "steps": ["<each line said before the report, without the prefix>", ...],
//    "drivers": [{"file": "NoDraw.efi", "machine": "0x8664", "load": "0x0", "start": "0x0"},
//                ("start": null when LoadImage failed)
//                {"file": "...", "machine": "0xAA64", "skipped": "built for PE machine 0xAA64"},
//                ("machine": null and "skipped": "<why>" for a file that is not
//                 a PE image or could not be read)],
//    "probe": {"status": "0x0", "ticks": N, "output": "..."} or null, then
//             "probe_error": "<why>",
//    "grayramp": {"status": "0x0", "console": "...", "ticks": N, "observer_ticks": N,
//       "mode_before": MODE or null, "mode_after": MODE or null,
//       "before": FRAME or null, "after": FRAME or null,
//       ("after_readback": "0x..." when the screen after could not be read back)
//       "fills": [{"x", "y", "width", "height", "color": "#rrggbb", "status": "0x0",
//                  "start": N, "ticks": N, "screen": FRAME or null,
//                  ("readback": "0x..." when the screen could not be read back)
//                  "frame_buffer": "same" | "n/a" |
//                                  "differs at (X,Y): Blt #rrggbb, frame buffer #rrggbb"}],
//       "fills_dropped": N, "other_blts": N} or null, then "grayramp_error": "<why>",
//    "exercise": [{"arguments": ["facts"], "status": "0x0", "ticks": N, "output": "..."}
//                 (["modes", "640x480", ...] for the modes stage)
//                 or {"arguments": [...], "status": null, "error": "<why>"}, ...],
//    "checks": [{"id": "grayramp.exit_status", "status": "pass", "detail": "..."},
//               {"id": "gop.blt_video_fill", "status": "fail", "detail": "...",
//                "cases": ["case 3 ...", ...]},
//               {"id": "gop.bad_parameters", "status": "known", "detail": "...",
//                "cases": ["invalid.set_mode: ..."], "known": [{"check": "...", "case": "...",
//                "found": "...", "why": "...", "source": "FILE, entry N", "doc": "..."}]}, ...]
//               (each check the stick can judge, by verdict/checks.toml's ids
//                and rules, runner/Verdict.cpp; status pass, fail, n/a,
//                not judged, or known: a failure the stick's lists name,
//                "known" the entries it cites, "doc" only where one is given),
//    "verdict": "FAIL" | "KNOWN FAULTS ONLY" | "no fault seen",
//    "verdict_detail": "<the failed checks' ids and why, or a summary>; left to the host: ..."}
//
//   MODE  = {"width": W, "height": H, "pixel_format": "RGB|BGR|BitMask|BltOnly",
//            "pixels_per_scan_line": P}
//   FRAME = {"width": W, "height": H, "kind": "solid"|"tear"|"other", "rgb": "#rrggbb",
//            "crc32": "0x........"}, plus "below" and "tear_row" for a tear, and
//            "uniform_rows", "first_other_column" and "colours" for other
//            (runner/Screen.h; the CRC is CalculateCrc32's over the Blt
//            pixels with their reserved bytes zero, worked out without
//            reading them for a solid frame, runner/RepeatedCrc.h).
//
// A fill's "ticks" are the Blt call's own; its "start" counts from just
// before GrayRamp's StartImage to the call, less the time the runner spent
// observing the fills before it (reading back, summarising, comparing),
// and "ticks" for GrayRamp less "observer_ticks" is its run time without
// the observing. The verdict line is the report's verdict, ": " and its
// verdict_detail, which ends with what only the host can judge:
//
//   GrayRamp: verdict: FAIL: <each failed check's id: why>; left to the host: the
//             device's view and the debug output (make check)
//   GrayRamp: verdict: KNOWN FAULTS ONLY: <n> fills, <m> exerciser findings; known
//             faults: <ids>; left to the host: ... (the same)
//   GrayRamp: verdict: no fault seen: <n> fills, <m> exerciser findings; left
//             to the host: ... (the same)
//
// then, for each known check, its known faults as ./grayramp report says them:
//
//   GrayRamp: known fault: <check's name>, <cases>: <why> (<source>; <doc>)

#include "gop/Clock.h"
#include "runner/Drivers.h"
#include "runner/ExerciserStages.h"
#include "runner/FillWatch.h"
#include "runner/FirmwareBuild.h"
#include "runner/KnownFaults.h"
#include "runner/LabLines.h"
#include "runner/Probe.h"
#include "runner/Report.h"
#include "runner/Say.h"
#include "runner/StickPaths.h"
#include "runner/Verdict.h"
#include "runner/Volume.h"
#include "startup/Library.h"

namespace {

constexpr UINT64 kKeyWaitHundredNanoseconds = 30ULL * 10000000ULL;  // 30 s

UINT64 Calibrate() {
  UINT64 Hz = CalibrateClock();
  Say().Text("clock: ").Text(kClockSource).Text(", ").Decimal(Hz)
      .Text(" Hz (calibrated against a 100 ms Stall)").Send();
  return Hz;
}

void WaitForKey() {
  Say().Text("press a key to return to the boot manager (30 s)").Send();
  EFI_EVENT Timer = nullptr;
  EFI_EVENT Events[2];
  UINTN Count = 0;
  if (gST->ConIn != nullptr && gST->ConIn->WaitForKey != nullptr) {
    Events[Count++] = gST->ConIn->WaitForKey;
  }
  if (!EFI_ERROR(gBS->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer))) {
    if (EFI_ERROR(gBS->SetTimer(Timer, TimerRelative, kKeyWaitHundredNanoseconds))) {
      gBS->CloseEvent(Timer);
      Timer = nullptr;
    } else {
      Events[Count++] = Timer;
    }
  }
  UINTN Index = 0;
  if (Count > 0 && !EFI_ERROR(gBS->WaitForEvent(Count, Events, &Index)) &&
      Events[Index] != Timer) {
    EFI_INPUT_KEY Key;
    gST->ConIn->ReadKeyStroke(gST->ConIn, &Key);
  }
  if (Timer != nullptr) {
    gBS->CloseEvent(Timer);
  }
  Say().Text("returning to the boot manager").Send();
}

// \GrayRamp\known.txt into List (its text in Text), saying how many
// entries it holds, or that there is none.
void ReadKnownFaults(PoolBlock<UINT8> &Text, KnownList &List) {
  UINTN Size = 0;
  const char *What = "";
  EFI_STATUS Status = ReadWholeFile(u"\\GrayRamp\\known.txt", &Text, &Size, &What);
  if (EFI_ERROR(Status)) {
    Say().Text("no list of known faults: \\GrayRamp\\known.txt: ").Text(What).Text(": ").Status(Status).Send();
    return;
  }
  if (!ReadKnownList(reinterpret_cast<const char *>(Text.Get()), Size, List)) {
    Say().Text("no list of known faults: \\GrayRamp\\known.txt: no memory to read it").Send();
    return;
  }
  Say Line;
  Line.Text("known faults: ").Decimal(List.Count).Text(" entries in \\GrayRamp\\known.txt");
  if (List.Refused > 0) {
    Line.Text(", ").Decimal(List.Refused).Text(" lines of no entry's form passed over");
  }
  Line.Send();
}

// Each known fault under the verdict, in the host's words (harness/outputs/table.py).
void SayKnownFaults(const Verdict &Result, const KnownList &List) {
  for (UINTN Index = 0; Index < Result.CheckCount; Index++) {
    Say Line;
    for (UINTN From = 0; KnownLine(Result.Checks[Index], List, &From, Line); Line = Say()) {
      Line.Send();
    }
  }
}

}  // namespace

// C linkage: startup/CallMain.c calls it, and in a freestanding build main
// is an ordinary function, whose name an ELF target (RISC-V) would mangle.
extern "C" int main(int argc, char **argv) {
  (void)argc;
  (void)argv;
  StepLog Steps;
  Say Hello;
  Hello.Text("stick runner for ").Text(kArch).Text(", on ").Text16(gST->FirmwareVendor)
      .Text(" ").Hex(gST->FirmwareRevision).Text(", UEFI ").Hex(gST->Hdr.Revision);
  Hello.Send();
  FirmwareBuild Firmware = {};
  TakeFingerprint(Firmware);
  // The boot manager's five-minute watchdog would reset the board part-way
  // through a slow run; it sets its own again once this image returns.
  Say().Text("watchdog timer off for the run: ").Status(gBS->SetWatchdogTimer(0, 0, 0, nullptr)).Send();

  EFI_STATUS Status = OpenOwnVolume();
  if (EFI_ERROR(Status)) {
    Say().Text("cannot go on without the stick's volume").Send();
    return MainError(Status);
  }
  UINT64 Hz = Calibrate();
  DriverList Drivers;
  LoadDrivers(Drivers);
  ChildRun Probe = {};
  RunProbe(Probe);
  GrayRampRun GrayRamp = {};
  RunGrayRamp(GrayRamp);
  ExerciserRun Exercise = {};
  RunExerciser(GrayRamp.HasGraphicsOutput, Exercise);

  PoolBlock<UINT8> KnownText;
  KnownList Known;
  ReadKnownFaults(KnownText, Known);
  BoardRun Board = {};
  Board.Identity = Firmware.HasFingerprint ? Span{Firmware.Fingerprint, LengthOf(Firmware.Fingerprint)} : Span{};
  const char *ProbeText = Probe.Output.Bytes != nullptr ? Probe.Output.Bytes : "";
  Board.Driver = OutputValue(ProbeText, Probe.Output.Length, "driver_image");
  Board.Display = OutputValue(ProbeText, Probe.Output.Length, "display");
  Span MaxMode = OutputValue(ProbeText, Probe.Output.Length, "max_mode");
  for (UINTN Index = 0; Index < MaxMode.Length && MaxMode.Text[Index] >= '0' && MaxMode.Text[Index] <= '9';
       Index++) {
    Board.MaxMode = Board.MaxMode * 10 + UINTN(MaxMode.Text[Index] - '0');
  }
  Board.Arch = Span{kArch, LengthOf(kArch)};
  for (UINTN Index = 0; Index < Drivers.Count; Index++) {
    Board.DriversLoaded = Board.DriversLoaded || !Drivers.Records[Index].Skipped;
  }

  UINTN Findings = 0;
  Verdict Result = {};
  Judge(GrayRamp, Exercise, Hz, Known, Board, Result, &Findings);
  Say().Text(kVerdictLine).Text(VerdictWord(Result)).Text(": ").Append(Result.Detail).Send();
  SayKnownFaults(Result, Known);
  SayCases(Result);
  SaveReport({Firmware, Hz, Steps, Drivers, Probe, GrayRamp, Exercise, Result});
  WaitForKey();
  return 0;
}
