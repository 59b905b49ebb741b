#include "runner/Report.h"

#include "gop/Clock.h"
#include "runner/Json.h"
#include "runner/KnownFaults.h"
#include "runner/LabLines.h"
#include "runner/ReportNumber.h"
#include "runner/StickPaths.h"
#include "runner/Text.h"
#include "runner/Volume.h"
#include "startup/Library.h"

// The report is written once a boot: it is kept small, not fast.
#pragma clang attribute push(__attribute__((minsize)), apply_to = function)

namespace {

void WriteMode(JsonWriter &Json, const char *Key, const ModeSnapshot &Mode, bool Present) {
  Json.Key(Key);
  // The key is already out, so a mode that could not be had still needs a value: null.
  if (!Present || !Mode.Known) {
    Json.Null();
    return;
  }
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &Info = Mode.Info;
  Json.Object().Key("width").Number(Info.HorizontalResolution).Key("height").Number(Info.VerticalResolution);
  Json.Key("pixel_format");
  if (const char *Name = PixelFormatName(Info.PixelFormat)) {
    Json.String(Name);
  } else {
    // A format PixelFormatName has no word for is kept as its bare number, so the evidence is not
    // lost.
    Json.Number(Info.PixelFormat);
  }
  Json.Key("pixels_per_scan_line").Number(Info.PixelsPerScanLine).Close();
}

void WriteFrame(JsonWriter &Json, const char *Key, const Screenshot &Shot) {
  Json.Key(Key);
  if (!Shot.Taken) {
    Json.Null();
    return;
  }
  const FrameSummary &Frame = Shot.Summary;
  // Indexed by FrameKind, so the order must stay that of the enum in runner/Screen.h: Solid 0,
  // Tear 1, Other 2.
  static const char *const kKinds[] = {"solid", "tear", "other"};
  Json.Object().Key("width").Number(Frame.Width).Key("height").Number(Frame.Height);
  Json.Key("kind").String(kKinds[int(Frame.Kind)]).Key("rgb").Colour(Frame.Rgb);
  Json.Key("crc32").Hex(Shot.Crc, 8);
  // Only the fields SummariseFrame filled for this kind are written. With a width of 640 and the
  // first differing pixel at index 1290, a tear has tear_row 2, while an "other" frame has
  // uniform_rows 2 and first_other_column 10.
  if (Frame.Kind == FrameKind::Tear) {
    Json.Key("below").Colour(Frame.Below).Key("tear_row").Number(Frame.TearRow);
  } else if (Frame.Kind == FrameKind::Other) {
    Json.Key("uniform_rows").Number(Frame.UniformRows);
    Json.Key("first_other_column").Number(Frame.FirstOtherColumn);
    Json.Key("colours").Array();
    for (UINTN Index = 0; Index < Frame.ColourCount; Index++) {
      Json.Colour(Frame.Colours[Index]);
    }
    Json.Close();
  }
  Json.Close();
}

void WriteFill(JsonWriter &Json, const FillRecord &Fill) {
  Json.Object().Key("x").Number(Fill.X).Key("y").Number(Fill.Y);
  Json.Key("width").Number(Fill.Width).Key("height").Number(Fill.Height);
  Json.Key("color");
  if (Fill.HasColour) {
    Json.Colour(Fill.Colour);
  } else {
    Json.Null();
  }
  Json.Key("status").Hex(Fill.Status).Key("start").Number(Fill.Start);
  Json.Key("ticks").Number(Fill.Ticks);
  WriteFrame(Json, "screen", Fill.Screen);
  if (!Fill.Screen.Taken) {
    Json.Key("readback").Hex(Fill.Screen.Status);
  }
  Json.Key("frame_buffer");
  switch (Fill.FrameBuffer) {
    case FrameBufferCheck::Same:
      Json.String("same");
      break;
    case FrameBufferCheck::NotApplicable:
      Json.String("n/a");
      break;
    case FrameBufferCheck::Differs: {
      Phrase Text;
      DescribeDifference(Text, Fill.Difference);
      Json.String(Text.Data(), Text.Length());
      break;
    }
  }
  Json.Close();
}

// Each check as the host's report keeps it: id, status word, detail, and
// the cases of a failure.
void WriteChecks(JsonWriter &Json, const Verdict &Result) {
  Json.Key("checks").Array();
  for (UINTN Index = 0; Index < Result.CheckCount; Index++) {
    const CheckResult &Check = Result.Checks[Index];
    Json.Object().Key("id").String(Check.Id).Key("status").String(CheckStatusWord(Check.Status));
    Json.Key("detail").String(Check.Detail.Data(), Check.Detail.Length());
    if (!Check.Cases.Empty()) {
      Json.Key("cases").Array();
      const char *Cases = Check.Cases.Data();
      UINTN Start = 0;
      for (UINTN At = 0; At <= Check.Cases.Length(); At++) {
        if (At == Check.Cases.Length() || Cases[At] == '\n') {
          Json.String(Cases + Start, At - Start);
          Start = At + 1;
        }
      }
      Json.Close();
    }
    // What the runner judged before the lists, where they changed it.
    if (Result.List != nullptr && (Check.Judged != Check.Status || Check.JudgedLength != Check.Detail.Length())) {
      Json.Key("judged").Object().Key("status").String(CheckStatusWord(Check.Judged));
      Json.Key("detail").String(Check.Detail.Data(), Check.JudgedLength).Close();
    }
    // The entries a known fault cites, as the host's report keeps them.
    if (Check.Status == CheckStatus::Known) {
      Json.Key("known").Array();
      for (UINTN Known = 0; Known < Check.KnownCount; Known++) {
        const KnownEntry &Entry = Result.List->Entries[Check.Known[Known]];
        static constexpr struct {
          const char *Key;
          KnownField Field;
        } kKeys[] = {{"check", kKnownId},  {"case", kKnownCase},     {"found", kKnownFound},
                     {"why", kKnownWhy},   {"source", kKnownSource}, {"doc", kKnownDoc}};
        Json.Object();
        for (const auto &Key : kKeys) {
          const Span &Value = Entry.Field[Key.Field];
          if (Key.Field != kKnownDoc || Value.Length > 0) {
            Json.Key(Key.Key).String(Value.Text, Value.Length);
          }
        }
        Json.Close();
      }
      Json.Close();
    }
    Json.Close();
  }
  Json.Close();
}

void WriteOutput(JsonWriter &Json, const char *Key, const ByteBuffer &Output) {
  // Bytes can be null, so a valid pointer is put in its place.
  Json.Key(Key).String(Output.Bytes != nullptr ? Output.Bytes : "", Output.Length);
}

// Writes a UTF-16 string as a JSON value by way of a temporary UTF-8 buffer; a null Text becomes
// an empty string, not null.
void WriteString16(JsonWriter &Json, const CHAR16 *Text) {
  ByteBuffer Utf8;
  if (Text != nullptr) {
    AppendUtf8(Utf8, Text);
  }
  Json.String(Utf8.Bytes != nullptr ? Utf8.Bytes : "", Utf8.Length);
}

}  // namespace

void WriteReport(ByteBuffer &Out, const char *Number, const RunRecord &Record) {
  const FirmwareBuild &Firmware = Record.Firmware;
  const ChildRun &Probe = Record.Probe;
  const GrayRampRun &Run = Record.GrayRamp;
  const ExerciserRun &Exercise = Record.Exercise;
  const Verdict &Result = Record.Result;
  JsonWriter Json(Out);
  Json.Object().Key("grayramp-stick").Number(2).Key("report").String(Number);
  Json.Key("arch").String(kArch);
  Json.Key("firmware").Object().Key("vendor");
  WriteString16(Json, gST->FirmwareVendor);
  Json.Key("revision").Hex(gST->FirmwareRevision).Key("uefi_revision").Hex(gST->Hdr.Revision);
  Json.Key("volumes").Number(Firmware.Volumes).Key("files").Number(Firmware.Files).Key("fingerprint");
  if (Firmware.HasFingerprint) {
    Json.String(Firmware.Fingerprint);
  } else {
    Json.Null();
  }
  Json.Close();
  Json.Key("clock").Object().Key("source").String(kClockSource);
  Json.Key("hz").Number(Record.Hz).Key("calibration_us").Number(kCalibrationMicroseconds).Close();

  // The steps are JSON strings already.
  const ByteBuffer &Steps = Record.Steps.Lines();
  Json.Key("steps").Raw("[").Append(Steps.Bytes != nullptr ? Steps.Bytes : "", Steps.Length);
  Out.Put(']');

  Json.Key("drivers").Array();
  for (UINTN Index = 0; Index < Record.Drivers.Count; Index++) {
    const DriverRecord &Driver = Record.Drivers.Records[Index];
    Json.Object().Key("file");
    WriteString16(Json, Driver.Name);
    Json.Key("machine");
    if (Driver.HasMachine) {
      Json.Hex(Driver.Machine, 4);
    } else {
      Json.Null();
    }
    if (Driver.Skipped) {
      Json.Key("skipped").String(Driver.Why);
    } else {
      Json.Key("load").Hex(Driver.Load).Key("start");
      if (Driver.Started) {
        Json.Hex(Driver.Start);
      } else {
        Json.Null();
      }
    }
    Json.Close();
  }
  Json.Close();

  Json.Key("probe");
  if (Probe.Ran) {
    Json.Object().Key("status").Hex(Probe.Status).Key("ticks").Number(Probe.Ticks);
    WriteOutput(Json, "output", Probe.Output);
    Json.Close();
  } else {
    Json.Null().Key("probe_error").String(Probe.Error.Data(), Probe.Error.Length());
  }

  Json.Key("grayramp");
  if (Run.Child.Ran) {
    Json.Object().Key("status").Hex(Run.Child.Status);
    WriteOutput(Json, "console", Run.Child.Output);
    Json.Key("ticks").Number(Run.Child.Ticks).Key("observer_ticks").Number(Run.Watch.ObserverTicks);
    WriteMode(Json, "mode_before", Run.Before, Run.HasGraphicsOutput);
    WriteMode(Json, "mode_after", Run.After, Run.HasGraphicsOutput);
    WriteFrame(Json, "before", Run.ScreenBefore);
    WriteFrame(Json, "after", Run.ScreenAfter);
    if (Run.HasGraphicsOutput && !Run.ScreenAfter.Taken) {
      Json.Key("after_readback").Hex(Run.ScreenAfter.Status);
    }
    Json.Key("fills").Array();
    for (UINTN Index = 0; Index < Run.Watch.FillCount; Index++) {
      WriteFill(Json, Run.Watch.Fills[Index]);
    }
    Json.Close();
    Json.Key("fills_dropped").Number(Run.Watch.Dropped).Key("other_blts").Number(Run.Watch.OtherBlts);
    Json.Close();
  } else {
    Json.Null().Key("grayramp_error").String(Run.Child.Error.Data(), Run.Child.Error.Length());
  }

  Json.Key("exercise").Array();
  for (UINTN Index = 0; Exercise.Exercised && Index < Exercise.StartCount; Index++) {
    const StageStart &Start = Exercise.Starts[Index];
    const ChildRun &Stage = Start.Run;
    Json.Object().Key("arguments").Array();
    for (UINTN Word = 0; Word < Start.Count; Word++) {
      Json.String(Start.Arguments[Word]);
    }
    Json.Close();
    if (Stage.Ran) {
      Json.Key("status").Hex(Stage.Status).Key("ticks").Number(Stage.Ticks);
      WriteOutput(Json, "output", Stage.Output);
    } else {
      Json.Key("status").Null().Key("error").String(Stage.Error.Data(), Stage.Error.Length());
    }
    Json.Close();
  }
  Json.Close();

  WriteChecks(Json, Result);
  Json.Key("verdict").String(VerdictWord(Result));
  Json.Key("verdict_detail").String(Result.Detail.Data(), Result.Detail.Length());
  Json.Close();
  Out.Put('\n');
}

void SaveReport(const RunRecord &Record) {
  Phrase Failure;
  EFI_STATUS Status = EFI_SUCCESS;
  EFI_FILE_PROTOCOL *Directory = nullptr;
  EFI_FILE_PROTOCOL *File = nullptr;
  CHAR16 Name[10] = {};
  // The report's number, 0000 on the console where the stick gave it none.
  char Digits[5] = "0000";
  ByteBuffer Text;
  do {
    Status = OpenOnVolume(u"\\GrayRamp\\reports", &Directory,
                          EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE,
                          EFI_FILE_DIRECTORY);
    if (EFI_ERROR(Status)) {
      Failure.Text("opening or creating \\GrayRamp\\reports");
      break;
    }
    ReportNumbering Numbering;
    Status = ForEachEntry(Directory, [&](const EFI_FILE_INFO &Info) { Numbering.See(Info.FileName); });
    if (EFI_ERROR(Status)) {
      Failure.Text("listing \\GrayRamp\\reports");
      break;
    }
    UINTN Number = Numbering.Next();
    // A name that is there after all (the listing missed it) is passed over.
    for (; Number != 0; Number = Number < kLastReportNumber ? Number + 1 : 0) {
      ReportFileName(Number, Name);
      EFI_FILE_PROTOCOL *Existing = nullptr;
      if (EFI_ERROR(Directory->Open(Directory, &Existing, Name, EFI_FILE_MODE_READ, 0))) {
        break;
      }
      Existing->Close(Existing);
    }
    if (Number == 0) {
      Status = EFI_VOLUME_FULL;
      Failure.Text("report 9999 is there already");
      break;
    }
    for (UINTN Index = 0; Index < 4; Index++) {
      Digits[Index] = char(Name[Index]);
    }
    WriteReport(Text, Digits, Record);
    if (Text.Failed) {
      Status = EFI_OUT_OF_RESOURCES;
      Failure.Text("building it in memory");
      break;
    }
    Status = Directory->Open(Directory, &File, Name,
                             EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0);
    if (EFI_ERROR(Status)) {
      File = nullptr;
      Failure.Text("creating ").Text16(Name);
      break;
    }
    UINTN Size = Text.Length;
    Status = File->Write(File, &Size, Text.Bytes);
    if (!EFI_ERROR(Status) && Size != Text.Length) {
      Status = EFI_VOLUME_FULL;
    }
    if (EFI_ERROR(Status)) {
      Failure.Text("writing ").Text16(Name);
      break;
    }
    Status = File->Flush(File);
    if (EFI_ERROR(Status)) {
      Failure.Text("flushing ").Text16(Name);
      break;
    }
    Status = File->Close(File);
    File = nullptr;
    if (EFI_ERROR(Status)) {
      Failure.Text("closing ").Text16(Name);
      break;
    }
  } while (false);
  if (File != nullptr) {
    File->Delete(File);  // closes it too
  }
  if (Directory != nullptr) {
    Directory->Close(Directory);
  }
  CloseVolume();
  if (Failure.Empty()) {
    Say().Text("report \\GrayRamp\\reports\\").Text16(Name).Text(" written").Send();
  } else {
    Say().Text("the report could not be written: ").Append(Failure).Text(" (").Status(Status)
        .Text(")").Send();
  }
  // On the console too, whether the stick took it or not, for a lab that keeps no stick.
  if (Text.Length == 0 && !Text.Failed) {
    WriteReport(Text, Digits, Record);
  }
  if (!Text.Failed) {
    SayReport(Text, Digits);
  }
}

#pragma clang attribute pop
