// The firmware's text outputs on a serial port: those whose device path
// holds a UART node, as a terminal on a UART has. A lab reads the board's
// console there, and the screen's own console, which draws every character
// and scrolls the whole screen at every line, takes seconds (on a real
// frame buffer, far longer) to show the report's thousand lines, which no
// one reads on a screen.
#pragma once

#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/SimpleTextOut.h"

constexpr UINTN kMaxSerialConsoles = 4;  // more are not looked for

struct SerialConsoles {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Outputs[kMaxSerialConsoles];
  UINTN Count;
};

// Whether Path, of at most Size bytes, has a UART node before its end. A
// node too short to step over, or one past Size, ends the search: no.
inline bool OnUart(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN Size) {
  const UINT8 *Node = reinterpret_cast<const UINT8 *>(Path);
  for (UINTN At = 0; At + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= Size;) {
    UINT8 Type = Node[At];
    UINT8 SubType = Node[At + 1];
    UINTN Length = UINTN(Node[At + 2]) | UINTN(Node[At + 3]) << 8;
    if (Type == END_DEVICE_PATH_TYPE && SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      return false;
    }
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Length > Size - At) {
      return false;
    }
    if (Type == MESSAGING_DEVICE_PATH && SubType == MSG_UART_DP) {
      return true;
    }
    At += Length;
  }
  return false;
}

// The text outputs whose device path is on a UART, in the firmware's order.
void FindSerialConsoles(SerialConsoles &Found);
