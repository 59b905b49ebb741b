/*
 * Lists the .efi files of the drivers directory in a sorted table, then loads and starts them one
 * by one, and connects the controllers once at the end if a start was attempted. Each DriverRecord
 * carries a driver's outcome: Skipped with Why when it was not handed to the firmware, otherwise
 * Load and, if that succeeded, Start. A driver that fails doesn't stop those after it.
 */
#include "runner/Drivers.h"

#include "runner/PeMachine.h"
#include "runner/Say.h"
#include "runner/StickPaths.h"
#include "runner/Text.h"
#include "startup/Library.h"

namespace {

constexpr UINTN kMaxDrivers = 64;

bool EndsWithEfi(const CHAR16 *Name) {
  UINTN Length = Length16(Name);
  return Length >= 4 && SameExtension(Name + Length - 4, ".efi");
}

// Names in the order of their UCS-2 code units, so that a stick loads its
// drivers in the same order whatever order the directory lists them in.
bool NameBefore(const CHAR16 *A, const CHAR16 *B) {
  while (*A != u'\0' && *A == *B) {
    A++;
    B++;
  }
  // When one name is the beginning of the other, its NUL compares lower and the shorter name comes
  // first. Equal names give false.
  return *A < *B;
}

void CopyWhy(DriverRecord &Driver, const Say &Why) {
  // Why holds 95 characters and a NUL; a longer reason is cut.
  UINTN Count = Why.Length() < sizeof(Driver.Why) - 1 ? Why.Length() : sizeof(Driver.Why) - 1;
  for (UINTN Index = 0; Index < Count; Index++) {
    Driver.Why[Index] = Why.Data()[Index];
  }
  Driver.Why[Count] = '\0';
}

void ListDrivers(DriverList &Drivers) {
  EFI_FILE_PROTOCOL *Directory = nullptr;
  EFI_STATUS Status = OpenOnVolume(u"\\GrayRamp\\drivers", &Directory, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(Status)) {
    Say().Text("no \\GrayRamp\\drivers directory (").Status(Status).Text("): no drivers loaded").Send();
    return;
  }
  // The size is in bytes. The records are raw pool memory until the listing below clears each one
  // it uses.
  Drivers.Records = PoolBlock<DriverRecord>(kMaxDrivers * sizeof(DriverRecord));
  if (Drivers.Records.Empty()) {
    Directory->Close(Directory);
    Say().Text("no memory for the list of drivers: none loaded").Send();
    return;
  }
  UINTN Ignored = 0;
  ForEachEntry(Directory, [&](const EFI_FILE_INFO &Info) {
    if ((Info.Attribute & EFI_FILE_DIRECTORY) != 0 || !EndsWithEfi(Info.FileName)) {
      return;
    }
    // A name of kMaxName characters would leave no room for its NUL.
    if (Drivers.Count == kMaxDrivers || Length16(Info.FileName) >= kMaxName) {
      Ignored++;
      return;
    }
    // Insertion in name order.
    UINTN At = Drivers.Count++;
    // Later names move up one place to open a gap. With a.efi and c.efi listed, b.efi starts at 2,
    // c.efi moves from 1 to 2, and b.efi goes in at 1.
    for (; At > 0 && NameBefore(Info.FileName, Drivers.Records[At - 1].Name); At--) {
      Drivers.Records[At] = Drivers.Records[At - 1];
    }
    DriverRecord &Driver = Drivers.Records[At];
    // Clears what the shift left behind, and supplies the NUL that the copy below doesn't write.
    Driver = {};
    for (UINTN Index = 0; Info.FileName[Index] != u'\0'; Index++) {
      Driver.Name[Index] = Info.FileName[Index];
    }
  });
  Directory->Close(Directory);
  Say Line;
  Line.Text("\\GrayRamp\\drivers holds ").Decimal(Drivers.Count).Text(" driver(s)");
  if (Ignored > 0) {
    Line.Text("; ").Decimal(Ignored).Text(" more ignored (too many, or names too long)");
  }
  Line.Send();
}

void LoadDriver(DriverRecord &Driver) {
  CHAR16 Path[kMaxPath] = u"\\GrayRamp\\drivers\\";
  AppendPath(Path, Driver.Name);
  PoolBlock<UINT8> Data;
  UINTN Size = 0;
  const char *What = "";
  EFI_STATUS Status = ReadWholeFile(Path, &Data, &Size, &What);
  if (EFI_ERROR(Status)) {
    Say Why;
    Why.Text("could not be read: ").Text(What).Text(" (").Status(Status).Text(")");
    CopyWhy(Driver, Why);
    Driver.Skipped = true;
    Say().Text("skipping driver ").Text16(Driver.Name).Text(": ").Append(Why).Send();
    return;
  }
  const char *NotPe = nullptr;
  Driver.HasMachine = ReadPeMachine(Data.Get(), Size, &Driver.Machine, &NotPe);
  Say Why;
  if (!Driver.HasMachine) {
    // NotPe is read only here, where ReadPeMachine has refused the file.
    Why.Text("not a PE image: ").Text(NotPe);
  } else if (OwnMachine() != 0 && Driver.Machine != OwnMachine()) {
    Why.Text("built for PE machine ").Hex(Driver.Machine, 4);
  }
  if (!Why.Empty()) {
    CopyWhy(Driver, Why);
    Driver.Skipped = true;
    Say().Text("skipping driver ").Text16(Driver.Name).Text(": ").Append(Why).Send();
    return;
  }
  EFI_HANDLE Handle = nullptr;
  // A refusal here is kept in Load and doesn't set Skipped, which is for files that were not
  // tried.
  Driver.Load = LoadFromBuffer(Path, Data.Get(), Size, &Handle);
  Data.Reset();
  Say Line;
  Line.Text("loading driver ").Text16(Driver.Name).Text(": ").Status(Driver.Load);
  if (!EFI_ERROR(Driver.Load)) {
    // Means that the start was attempted: Start may still hold an error, and the controllers are
    // connected all the same.
    Driver.Started = true;
    Driver.Start = StartLoaded(Handle);
    Line.Text(", starting it: ").Status(Driver.Start);
  }
  Line.Send();
}

// Drivers that bind to devices do so when the controllers are connected.
void ConnectEveryController() {
  UINTN Count = 0;
  PoolBlock<EFI_HANDLE> Handles;
  EFI_STATUS Status =
      gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, Handles.Receive());
  if (EFI_ERROR(Status)) {
    Say().Text("connecting every controller: LocateHandleBuffer ").Status(Status).Send();
    return;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    // The result is ignored because the list holds all handles, many of which are no controller,
    // and errors are ordinary for those. The last argument makes the connection recursive, so that
    // child controllers are connected too.
    gBS->ConnectController(Handles[Index], nullptr, nullptr, true);
  }
  Handles.Reset();
  Say().Text("connected every controller (").Decimal(Count).Text(" handles)").Send();
}

}  // namespace

void LoadDrivers(DriverList &Drivers) {
  // The listing is complete and its directory closed before the first driver runs. If it fails,
  // Count is 0 and nothing below happens.
  ListDrivers(Drivers);
  bool AnyStarted = false;
  for (UINTN Index = 0; Index < Drivers.Count; Index++) {
    LoadDriver(Drivers.Records[Index]);
    AnyStarted = AnyStarted || Drivers.Records[Index].Started;
  }
  if (AnyStarted) {
    ConnectEveryController();
  }
}
