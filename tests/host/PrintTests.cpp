// Print: the text reaches ConOut exactly, each line feed as CR LF, however
// it falls across the chunks Print sends; and it reports what was written.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "startup/Library.h"
#include "tests/host/FakeFirmware.h"

namespace {

// What the console must receive for Text.
std::u16string WithCarriageReturns(const std::u16string &Text) {
  std::u16string Console;
  for (char16_t Unit : Text) {
    if (Unit == u'\n') {
      Console += u'\r';
    }
    Console += Unit;
  }
  return Console;
}

// Installs Fake as the firmware Print writes to, for one scope.
class ConsoleScope {
 public:
  explicit ConsoleScope(FakeFirmware &Fake) { gST = &Fake.SystemTable; }
  ~ConsoleScope() { gST = nullptr; }
};

void ExpectPrinted(const std::u16string &Text) {
  FakeFirmware Fake;
  ConsoleScope Console(Fake);

  UINTN Written = Print(Text.c_str());

  std::u16string Expected = WithCarriageReturns(Text);
  EXPECT_EQ(Fake.ConsoleText(), Expected);
  EXPECT_EQ(Written, Expected.size());
  // Nothing but text, and all of it to ConOut.
  EXPECT_EQ(Fake.CallsOf<OutputStringCall>().size(), Fake.Log.size());
  for (const OutputStringCall &Call : Fake.CallsOf<OutputStringCall>()) {
    EXPECT_EQ(Call.This, &Fake.ConOut);
  }
}

struct PrintCase {
  const char *Name;
  std::u16string Text;
};

// Shown as its name in test output, where the default dumps its bytes.
void PrintTo(const PrintCase &Case, std::ostream *Stream) { *Stream << Case.Name; }

class PrintTextTest : public testing::TestWithParam<PrintCase> {};

TEST_P(PrintTextTest, ReachesTheConsoleExactly) { ExpectPrinted(GetParam().Text); }

std::u16string Alternating(size_t Pairs) {
  std::u16string Text;
  for (size_t Index = 0; Index < Pairs; Index++) {
    Text += u"a\n";
  }
  return Text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrintTextTest,
    testing::Values(PrintCase{"Empty", u""},
                    PrintCase{"OneCharacter", u"x"},
                    PrintCase{"OnlyLineFeed", u"\n"},
                    PrintCase{"FailureMessage", u"Loading Graphics_Output_Protocol error!\n"},
                    PrintCase{"ExistingCarriageReturn", u"a\r\nb"},
                    PrintCase{"NonAscii", u"gr\u00E4u \u732B \u2588\n"},
                    PrintCase{"Long", std::u16string(1000, u'x')},
                    PrintCase{"ManyLineFeeds", std::u16string(200, u'\n')},
                    PrintCase{"AlternatingLineFeeds", Alternating(150)}),
    [](const testing::TestParamInfo<PrintCase> &Info) { return Info.param.Name; });

// A line feed at every position across the first chunks, so that one of
// them falls on every boundary whatever the buffer's size.
TEST(PrintTest, LineFeedAtEveryPositionReachesTheConsoleExactly) {
  for (size_t Before = 0; Before <= 200; Before++) {
    SCOPED_TRACE("line feed after " + std::to_string(Before) + " characters");
    ExpectPrinted(std::u16string(Before, u'a') + u'\n' + u"bcd");
  }
}

// Two line feeds in a row at every position: a CR LF pair next to another.
TEST(PrintTest, LineFeedPairAtEveryPositionReachesTheConsoleExactly) {
  for (size_t Before = 0; Before <= 200; Before++) {
    SCOPED_TRACE("line feeds after " + std::to_string(Before) + " characters");
    ExpectPrinted(std::u16string(Before, u'a') + u"\n\n" + u"bcd");
  }
}

// When OutputString fails, Print stops and counts only the text the console
// accepted. Tried with the failure at each of the calls Print makes.
TEST(PrintTest, StopsAtTheFirstFailedOutputStringAndCountsWhatWasWritten) {
  std::u16string Text;
  for (int Line = 0; Line < 20; Line++) {
    Text += u"line " + std::u16string(Line, u'-') + u'\n';
  }

  UINTN Calls = 0;
  {
    FakeFirmware Fake;
    ConsoleScope Console(Fake);
    Print(Text.c_str());
    Calls = Fake.CallsOf<OutputStringCall>().size();
  }
  ASSERT_GT(Calls, 2u) << "the text should need several chunks";

  for (UINTN FailingCall = 0; FailingCall < Calls; FailingCall++) {
    SCOPED_TRACE("OutputString fails from call " + std::to_string(FailingCall));
    FakeFirmware Fake;
    ConsoleScope Console(Fake);
    Fake.OutputStringFailsFrom = FailingCall;

    UINTN Written = Print(Text.c_str());

    std::vector<OutputStringCall> Sent = Fake.CallsOf<OutputStringCall>();
    ASSERT_EQ(Sent.size(), FailingCall + 1);  // nothing after the failure
    std::u16string Accepted;
    for (UINTN Index = 0; Index < FailingCall; Index++) {
      Accepted += Sent[Index].String;
    }
    EXPECT_EQ(Written, Accepted.size());
    // What was sent, the failed chunk included, is the start of the text.
    std::u16string Expected = WithCarriageReturns(Text);
    EXPECT_EQ(Expected.compare(0, Fake.ConsoleText().size(), Fake.ConsoleText()), 0);
  }
}

}  // namespace
