/*
 * Swaps the system table's ConOut for a static protocol whose functions work on the one gCapture,
 * so text lands in a ByteBuffer while mode and cursor changes go to a private copy. BeginCapture
 * saves the real console and swaps the pointer; EndCapture puts it back. The calls pair up and
 * don't nest: a second BeginCapture would save the runner's own protocol as the real console.
 */
#include "runner/Capture.h"

#include "runner/Text.h"
#include "startup/Library.h"

namespace {

struct Capture {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Protocol;
  SIMPLE_TEXT_OUTPUT_MODE Mode;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Real;
  ByteBuffer *Text;
};
constinit Capture gCapture = {};

// Section 4.3: the system table's CRC covers its header's HeaderSize bytes,
// with the CRC field itself zero.
void UpdateSystemTableCrc() {
  gST->Hdr.CRC32 = 0;
  UINT32 Crc = 0;
  // If the calculation fails, the field stays zero.
  if (!EFI_ERROR(gBS->CalculateCrc32(gST, gST->Hdr.HeaderSize, &Crc))) {
    gST->Hdr.CRC32 = Crc;
  }
}

EFI_STATUS EFIAPI CaptureReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI CaptureOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *String) {
  if (String != nullptr && gCapture.Text != nullptr) {
    AppendUtf8(*gCapture.Text, String);
  }
  // Success even when the buffer could not grow, so a cut capture doesn't change how the child
  // behaves.
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CaptureTestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *) {
  return EFI_SUCCESS;
}

// The real console's answer: the child sees the geometry it would have.
EFI_STATUS EFIAPI CaptureQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN ModeNumber,
                                   UINTN *Columns, UINTN *Rows) {
  // The firmware's function gets its own instance as This, not the runner's protocol that the
  // child passed.
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Real = gCapture.Real;
  if (Real == nullptr || Real->QueryMode == nullptr) {
    return EFI_UNSUPPORTED;
  }
  return Real->QueryMode(Real, ModeNumber, Columns, Rows);
}

// Taken note of, not passed on: the real console stays as it is.
EFI_STATUS EFIAPI CaptureSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN ModeNumber) {
  // MaxMode is the real console's; without one it is 0 and each mode is refused.
  if (ModeNumber >= UINTN(gCapture.Mode.MaxMode)) {
    return EFI_UNSUPPORTED;
  }
  gCapture.Mode.Mode = INT32(ModeNumber);
  gCapture.Mode.CursorColumn = gCapture.Mode.CursorRow = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CaptureSetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN Attribute) {
  // Foreground is bits 0 to 3 and background bits 4 to 6, so 0x9F is kept as 0x1F.
  gCapture.Mode.Attribute = INT32(Attribute & 0x7F);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CaptureClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *) {
  gCapture.Mode.CursorColumn = gCapture.Mode.CursorRow = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CaptureSetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN Column,
                                           UINTN Row) {
  gCapture.Mode.CursorColumn = INT32(Column);
  gCapture.Mode.CursorRow = INT32(Row);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CaptureEnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN Visible) {
  gCapture.Mode.CursorVisible = Visible;
  return EFI_SUCCESS;
}

}  // namespace

void BeginCapture(ByteBuffer *Into) {
  gCapture.Real = gST->ConOut;
  gCapture.Text = Into;
  gCapture.Mode = {};
  if (gCapture.Real != nullptr && gCapture.Real->Mode != nullptr) {
    gCapture.Mode = *gCapture.Real->Mode;
  }
  // Filled by position, so the order must match the protocol's declaration.
  gCapture.Protocol = {CaptureReset,        CaptureOutputString,      CaptureTestString,
                       CaptureQueryMode,    CaptureSetMode,           CaptureSetAttribute,
                       CaptureClearScreen,  CaptureSetCursorPosition, CaptureEnableCursor,
                       &gCapture.Mode};
  gST->ConOut = &gCapture.Protocol;
  UpdateSystemTableCrc();
}

void EndCapture() {
  gST->ConOut = gCapture.Real;
  // A late call through a pointer the child kept now drops its text instead of appending to a
  // finished capture.
  gCapture.Text = nullptr;
  UpdateSystemTableCrc();
}
