// What the runner prints for a lab that reads the board's console (a board
// farm's monitor, or any capture of the serial port), besides its steps:
// each check's result as a line a monitor pattern matches whole, and the
// report itself in lines of bounded length, each with its CRC, so that a
// report reaches the host without the stick and a cut or garbled capture
// is told from a whole one. harness/contract.py reads the strings below by
// their layout: keep each on one line, a plain or raw string literal.
//
//   GrayRamp-cases: start
//   GrayRamp-case: <check id> <result>[ <figure> <units>]
//   ...                                   (one a check, in the report's order)
//   GrayRamp-case: no_fault_seen <pass|fail|skip>
//   GrayRamp-cases: end
//   GrayRamp-report: begin NNNN.json <bytes> <crc32>
//   GrayRamp-report: <line> <up to kReportChunk bytes of the report> <crc32>
//   ...                                   (lines numbered from 1)
//   GrayRamp-report: end NNNN.json <lines>
//
// A result is a status of the check mapped onto the four a lab knows
// (kLabResults: pass, fail, n/a as skip, not judged as unknown, and a
// known fault, of the stick's lists, as skip: a CI's expected failure, as
// junit.xml shows it), so a lab shows what the board showed. The report's lines carry its text without its final
// newline; each CRC32 (CalculateCrc32's, 8 lower-case hex digits) is over
// that line's bytes, and the begin line's over them all. Every line ends
// with CR LF. The report's lines go to the serial consoles where the
// firmware has any (runner/SerialConsoles.h), the console saying so in one
// line; else to the console.
#pragma once

#include "runner/Buffer.h"
#include "runner/Verdict.h"

inline constexpr const char kCasesStart[] = "GrayRamp-cases: start";
inline constexpr const char kCasesEnd[] = "GrayRamp-cases: end";
inline constexpr const char kCasePrefix[] = "GrayRamp-case: ";
inline constexpr const char kReportPrefix[] = "GrayRamp-report: ";
// The verdict as a case that claims no more than the board can: no check
// failed (pass), one did (fail), or only known faults did (skip, as each
// of them). The stick never says PASS: the emulator's two checks are left
// to make check.
inline constexpr const char kVerdictCase[] = "no_fault_seen";

// A lab's result for each CheckStatus, in its order.
inline constexpr const char *kLabResults[] = {"pass", "fail", "skip", "unknown", "skip"};

// The monitor pattern for a case line (Python's re, as a lab's monitor
// takes it): from the line's start to its end, the end seen but not taken,
// so that a line half arrived, cut or ended CR CR LF is never a case.
inline constexpr const char kCasePattern[] =
    R"(\nGrayRamp-case: (?P<test_case_id>[a-z0-9_.]+) (?P<result>pass|fail|skip|unknown)(?: (?P<measurement>[0-9]+) (?P<units>us|ms))?(?=\r|\n))";

static_assert([] {
  for (UINTN Index = 0; Index < sizeof(kCasePrefix) - 1; Index++) {
    if (kCasePattern[Index + 2] != kCasePrefix[Index]) {
      return false;
    }
  }
  return kCasePattern[0] == '\\' && kCasePattern[1] == 'n';
}(), "the pattern starts with a line's start (\\n) and the case lines' prefix");

// The report's bytes a line: its lines stay short on any console.
constexpr UINTN kReportChunk = 64;

// The case lines of Result.
void SayCases(const Verdict &Result);

// Report, NNNN.json of Number (0000 where the stick gave it none), on the
// console between its begin and end lines.
void SayReport(const ByteBuffer &Report, const char *Number);
