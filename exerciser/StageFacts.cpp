// Stage facts: the instances, and what the located one (or each) reports.

#include "exerciser/Facts.h"
#include "exerciser/Findings.h"
#include "exerciser/Stages.h"
#include "gop/GraphicsOutput.h"
#include "uefi/Protocol/DevicePath.h"

void FactsStage(Gop *Located, bool All) {
  PoolBlock<EFI_HANDLE> Handles;
  UINTN Count = GraphicsOutputHandles(Handles);
  if (Handles.Empty()) {
    Count = 0;
  }
  Line().Text("instances=").Decimal(Count).Send();
  if (Count == 0 && Located == nullptr) {
    return;
  }
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *ToText = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiDevicePathToTextProtocolGuid, nullptr,
                                    reinterpret_cast<VOID **>(&ToText)))) {
    ToText = nullptr;
  }
  UINTN LocatedIndex = Count;
  for (UINTN Index = 0; Index < Count; Index++) {
    Line Instance;
    Instance.Text("instance.").Decimal(Index).Text("=");
    EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiDevicePathProtocolGuid,
                                      reinterpret_cast<VOID **>(&Path))) ||
        Path == nullptr) {
      Instance.Text("(no device path)");
    } else if (ToText == nullptr) {
      Instance.Text("(no device path text protocol)");
    } else if (PoolBlock<CHAR16> Text(ToText->ConvertDevicePathToText(Path, false, false));
               Text.Get() != nullptr) {
      Instance.Text16(Text.Get());
    } else {
      Instance.Text("(no device path text)");
    }
    Instance.Send();
    if (HoldsGraphicsOutput(Handles[Index], Located) && LocatedIndex == Count) {
      LocatedIndex = Index;
    }
  }
  if (LocatedIndex < Count) {
    Line().Text("located=").Decimal(LocatedIndex).Send();
  } else {
    Line().Text("located=none").Send();
  }
  if (Located != nullptr) {
    ReportFacts(Line().Text("facts"), Located);
  } else {
    Report("facts", kFail, Line().Text("LocateProtocol found none of the ").Decimal(Count)
                               .Text(" instances LocateHandleBuffer lists"));
  }
  for (UINTN Index = 0; All && Index < Count; Index++) {
    VOID *Interface = nullptr;
    EFI_STATUS Status = gBS->HandleProtocol(Handles[Index], &gEfiGraphicsOutputProtocolGuid,
                                            &Interface);
    if (EFI_ERROR(Status) || Interface == nullptr) {
      Report(Line().Text("facts.").Decimal(Index), kFail,
             Line().Text("HandleProtocol returned ").Status(Status));
    } else {
      ReportFacts(Line().Text("facts.").Decimal(Index), static_cast<Gop *>(Interface));
    }
  }
}
