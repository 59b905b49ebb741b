// ExerciserScreens OUTDIR: runs every stage of GopExerciser (gop/Contract.h),
// in the harness's order, each with "all" where it takes it, on the fake
// firmware's correct Graphics Output (333x211 BGR with rows of 352 pixels,
// and a 320x200 RGB second mode for `modes all`), and writes the screen
// after each drawing stage as OUTDIR/<stage>.ppm, a binary PPM (P6, RGB):
// framebuffer.ppm, blt.ppm, invalid.ppm, modes.ppm. The harness's tests
// compare them with harness/pattern.py's pictures, and read what it
// printed with the harness's own reader.
//
// `ExerciserScreens OUTDIR WORD...` runs the stage of mode words alone,
// with those words (none: "--"), for the harness's tests to hold its
// reading of MODES= to the exerciser's own.
//
// Prints what the exerciser printed; exits 1 if any finding did not pass,
// the exerciser refused its arguments or a file could not be written, 2 on
// a usage error.

#include <cstdio>
#include <string>
#include <vector>

#include "gop/Contract.h"
#include "startup/Library.h"
#include "tests/host/FakeFirmware.h"

extern "C" int ExerciserMain(int argc, char **argv);

namespace {

bool WriteScreen(const FakeGraphicsOutput &Screen, const std::string &Path) {
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &Shown = Screen.Modes[Screen.Shown];
  std::FILE *File = std::fopen(Path.c_str(), "wb");
  if (File == nullptr) {
    std::perror(Path.c_str());
    return false;
  }
  std::fprintf(File, "P6\n%u %u\n255\n", Shown.HorizontalResolution, Shown.VerticalResolution);
  std::vector<unsigned char> Row;
  for (UINTN Y = 0; Y < Shown.VerticalResolution; Y++) {
    Row.clear();
    for (UINTN X = 0; X < Shown.HorizontalResolution; X++) {
      EFI_GRAPHICS_OUTPUT_BLT_PIXEL Pixel = Screen.ScreenPixel(X, Y);
      Row.insert(Row.end(), {Pixel.Red, Pixel.Green, Pixel.Blue});
    }
    std::fwrite(Row.data(), 1, Row.size(), File);
  }
  bool Written = std::ferror(File) == 0;
  return std::fclose(File) == 0 && Written;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTDIR [WORD...|--]\n", argv[0]);
    return 2;
  }
  const std::string OutDir = argv[1];
  const bool WordsGiven = argc > 2;

  FakeFirmware Fake;
  gImageHandle = Fake.ImageHandle;
  gST = &Fake.SystemTable;
  gBS = &Fake.BootServices;
  FakeGraphicsOutput &Screen = Fake.GraphicsOutputs.front();
  Screen.SetModes({FakeMode(333, 211, PixelBlueGreenRedReserved8BitPerColor, 352),
                   FakeMode(320, 200, PixelRedGreenBlueReserved8BitPerColor, 320)},
                  0);

  bool AllPassed = true;
  for (const ExerciserStage &Contract : kExerciserStages) {
    if (WordsGiven && Contract.Words != kModeWords) {
      continue;
    }
    std::vector<std::string> Stage = {"GopExerciser.efi", Contract.Name};
    if (WordsGiven) {
      for (int Index = 2; Index < argc; Index++) {
        if (std::string(argv[Index]) != "--") {
          Stage.push_back(argv[Index]);
        }
      }
    } else if (Contract.Words != kNoWords) {
      Stage.push_back("all");
    }
    std::vector<char *> Argv;
    for (std::string &Argument : Stage) {
      Argv.push_back(Argument.data());
    }
    Argv.push_back(nullptr);
    size_t Before = Fake.ConsoleText().size();
    int Status = ExerciserMain(int(Stage.size()), Argv.data());

    std::string Printed;
    for (char16_t Unit : Fake.ConsoleText().substr(Before)) {
      if (Unit != u'\r') {
        Printed += char(Unit);
      }
    }
    std::fputs(Printed.c_str(), stdout);
    // A finding is KEY=RESULT DETAIL: anything but pass spoils the picture.
    for (size_t Start = 0; Start < Printed.size();) {
      size_t End = Printed.find('\n', Start);
      std::string Line = Printed.substr(Start, End - Start);
      size_t Equals = Line.find('=');
      if (Equals != std::string::npos && Line.find(' ', Equals) != std::string::npos &&
          Line.compare(Equals + 1, 5, "pass ") != 0) {
        AllPassed = false;
      }
      Start = End == std::string::npos ? Printed.size() : End + 1;
    }
    AllPassed = AllPassed && Status == 0 && Fake.OutstandingPool().empty();
    if (Contract.Draws && !WriteScreen(Screen, OutDir + "/" + Stage[1] + ".ppm")) {
      return 1;
    }
  }
  gImageHandle = nullptr;
  gST = nullptr;
  gBS = nullptr;
  return AllPassed ? 0 : 1;
}
