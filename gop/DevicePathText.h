// A device path as text, our own formatter: the UEFI text forms (UEFI
// 2.10 section 10.6) of the nodes a display device's or a driver's path
// holds, every other node as Path(TYPE,SUBTYPE,HEXBYTES). The firmware's
// Device Path to Text protocol would do, where it is installed; this one
// gives the same text on every firmware, so a run's display reads the
// same on the emulator and on a board.
#pragma once

#include "gop/Digits.h"
#include "uefi/Base.h"
#include "uefi/Protocol/DevicePath.h"

// A node's bytes, read where they lie: nodes are packed, and their fields
// unaligned.
struct DevicePathNode {
  const UINT8 *Bytes;

  UINT8 Type() const { return Bytes[0]; }
  UINT8 SubType() const { return Bytes[1]; }
  UINTN Length() const { return Bytes[2] | UINTN(Bytes[3]) << 8; }
  bool Is(UINT8 NodeType, UINT8 NodeSubType) const {
    return Type() == NodeType && SubType() == NodeSubType;
  }
  bool EndOfPath() const { return Is(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE); }
  // Count little-endian bytes at Offset, as a number.
  UINT64 Number(UINTN Offset, UINTN Count) const {
    UINT64 Value = 0;
    for (UINTN Index = Count; Index > 0; Index--) {
      Value = Value << 8 | Bytes[Offset + Index - 1];
    }
    return Value;
  }
  EFI_GUID Guid(UINTN Offset) const {
    EFI_GUID Value = {UINT32(Number(Offset, 4)), UINT16(Number(Offset + 4, 2)),
                      UINT16(Number(Offset + 6, 2)), {}};
    for (UINTN Index = 0; Index < sizeof(Value.Data4); Index++) {
      Value.Data4[Index] = Bytes[Offset + 8 + Index];
    }
    return Value;
  }
};

// A bound on the nodes walked: a path that never ends is not read forever.
constexpr UINTN kMaxDevicePathNodes = 64;

// Calls Visit(DevicePathNode) for each node of Path up to its end node, or
// up to a node too short to step over; returns false in that case.
template <class Visitor>
bool ForEachNode(const EFI_DEVICE_PATH_PROTOCOL *Path, Visitor Visit) {
  DevicePathNode Node = {reinterpret_cast<const UINT8 *>(Path)};
  for (UINTN Count = 0; Count < kMaxDevicePathNodes; Count++) {
    if (Node.EndOfPath()) {
      return true;
    }
    if (Node.Length() < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return false;
    }
    Visit(Node);
    Node.Bytes += Node.Length();
  }
  return false;
}

// A file-path node's name, appended; Text takes ASCII, so other characters
// read as '?'.
template <class Builder>
void AppendFileName(Builder &Text, DevicePathNode Node) {
  for (UINTN Offset = 4; Offset + 2 <= Node.Length(); Offset += 2) {
    UINT16 Unit = UINT16(Node.Number(Offset, 2));
    if (Unit == 0) {
      break;
    }
    char Ascii[1] = {Unit >= 0x20 && Unit < 0x7F ? char(Unit) : '?'};
    Text.Text(Ascii, 1);
  }
}

// One node, in its text form.
template <class Builder>
void AppendNode(Builder &Text, DevicePathNode Node) {
  UINTN Length = Node.Length();
  if (Node.Is(ACPI_DEVICE_PATH, ACPI_DP) && Length == 12) {
    UINT32 Hid = UINT32(Node.Number(4, 4));
    UINT64 Uid = Node.Number(8, 4);
    if (Hid == (0x0A03u << 16 | kEisaPnpPrefix)) {
      Text.Text("PciRoot(").UpperHex0x(Uid).Text(")");
    } else if (Hid == (0x0A08u << 16 | kEisaPnpPrefix)) {
      Text.Text("PcieRoot(").UpperHex0x(Uid).Text(")");
    } else if ((Hid & 0xFFFF) == kEisaPnpPrefix) {
      Text.Text("Acpi(PNP").Digits(Hid >> 16, 4, kUpperHex).Text(",").UpperHex0x(Uid).Text(")");
    } else {
      Text.Text("Acpi(").UpperHex0x(Hid).Text(",").UpperHex0x(Uid).Text(")");
    }
  } else if (Node.Is(ACPI_DEVICE_PATH, ACPI_ADR_DP) && Length >= 8 && Length % 4 == 0) {
    Text.Text("AcpiAdr(");
    for (UINTN Offset = 4; Offset < Length; Offset += 4) {
      Text.Text(Offset > 4 ? "," : "").UpperHex0x(Node.Number(Offset, 4));
    }
    Text.Text(")");
  } else if (Node.Is(HARDWARE_DEVICE_PATH, HW_PCI_DP) && Length == 6) {
    Text.Text("Pci(").UpperHex0x(Node.Bytes[5]).Text(",").UpperHex0x(Node.Bytes[4]).Text(")");
  } else if (Node.Is(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP) && Length == 24) {
    Text.Text("MemoryMapped(").UpperHex0x(Node.Number(4, 4)).Text(",")
        .UpperHex0x(Node.Number(8, 8)).Text(",").UpperHex0x(Node.Number(16, 8)).Text(")");
  } else if (Node.Is(HARDWARE_DEVICE_PATH, HW_VENDOR_DP) && Length >= 20) {
    Text.Text("VenHw(").Guid(Node.Guid(4));
    if (Length > 20) {
      Text.Text(",");
      for (UINTN Offset = 20; Offset < Length; Offset++) {
        Text.Digits(Node.Bytes[Offset], 2, kUpperHex);
      }
    }
    Text.Text(")");
  } else if (Node.Is(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP)) {
    AppendFileName(Text, Node);
  } else if (Node.Is(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP) && Length == 20) {
    Text.Text("FvFile(").Guid(Node.Guid(4)).Text(")");
  } else if (Node.Is(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP) && Length == 20) {
    Text.Text("Fv(").Guid(Node.Guid(4)).Text(")");
  } else {
    Text.Text("Path(").Decimal(Node.Type()).Text(",").Decimal(Node.SubType()).Text(",");
    for (UINTN Offset = 4; Offset < Length; Offset++) {
      Text.Digits(Node.Bytes[Offset], 2, kUpperHex);
    }
    Text.Text(")");
  }
}

// The whole path: its nodes joined by '/', its instances by ','; a path
// cut short by a broken node ends in "/?".
template <class Builder>
void AppendDevicePath(Builder &Text, const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const char *Before = "";
  bool Whole = ForEachNode(Path, [&](DevicePathNode Node) {
    if (Node.Is(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE)) {
      Text.Text(",");
      Before = "";
      return;
    }
    Text.Text(Before);
    AppendNode(Text, Node);
    Before = "/";
  });
  if (!Whole) {
    Text.Text(Before).Text("?");
  }
}
