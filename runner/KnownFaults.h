// The lists of known faults on the board: \GrayRamp\known.txt, which
// make image writes (harness/stick_list.py says its form: a line a
// check's name, "ID<TAB>NAME", and a line an entry's case, its fields
// tab-separated, each condition's values separated by "|"), applied to
// the verdict by the rules and in the words of the host's
// harness/expectations.py apply, so that the board's screen and a lab's
// cases say KNOWN where ./grayramp report does.
//
// An entry holds for the board's run where its build scope matches (the
// runner's fingerprint in identity, the probe's driver_image= in driver,
// or build "any"), its arch is empty or holds the run's, its display is
// empty or holds the display the probe reported (never "unknown"), and it
// names no mode (a board is never asked for one).
#pragma once

#include "runner/Buffer.h"
#include "runner/Verdict.h"

// Text that lives elsewhere: the list's, or a child's output.
struct Span {
  const char *Text = nullptr;
  UINTN Length = 0;
};

// An entry's fields, in the line's order.
enum KnownField : UINTN {
  kKnownId,
  kKnownCase,
  kKnownFound,
  kKnownWhy,
  kKnownDoc,
  kKnownSource,
  kKnownIdentity,
  kKnownDriver,
  kKnownBuild,
  kKnownArch,
  kKnownDisplay,
  kKnownMode,
  kKnownFields
};

struct KnownEntry {
  Span Field[kKnownFields];
};

// A list read: its entries and the checks' names point into the text the
// caller keeps while the list lives.
struct KnownList {
  PoolBlock<KnownEntry> Entries;
  UINTN Count = 0;
  PoolBlock<Span> Names;  // two a check: its id, then its name
  UINTN NameCount = 0;
  UINTN Refused = 0;  // lines of neither form, passed over
};

// What an entry is matched against on the board.
struct BoardRun {
  Span Identity;  // the firmware's fingerprint; empty where it has none
  Span Driver;    // the probe's driver_image=, empty where it gave none
  Span Display;   // the probe's display=, empty where it gave none
  Span Arch;
  bool DriversLoaded;  // from \GrayRamp\drivers\: a fault that did not happen proves nothing then
  UINTN MaxMode;       // the probe's max_mode=: the modes "all" asks for; 0 where it gave none
};

// Reads the list's text into List; false where memory ran out.
bool ReadKnownList(const char *Text, UINTN Length, KnownList &List);

// The value of Output's first line "Key=VALUE" (its line end left out);
// empty where there is none.
Span OutputValue(const char *Output, UINTN Length, const char *Key);

// Whether Entry holds for Run.
bool Holds(const KnownEntry &Entry, const BoardRun &Run);

// The check's name in words from the list, else its id.
Span CheckName(const KnownList &List, const char *Id);

// Marks Result's checks by the entries of List that hold for Run: a failure
// whose every case is an entry's is known, citing them; a holding entry
// whose case did not happen fails its check where no driver was loaded; a
// frame buffer left unjudged by the facts it needs counts with the mode
// facts' known fault.
void ApplyKnown(Verdict &Result, const KnownList &List, const BoardRun &Run);

// The known-fault lines of Check, as the host's harness/outputs/table.py
// print_known writes them (without its indent): one an entry's source,
// starting at entry Check.Known[*From], which it moves past them; false
// when there are no more.
bool KnownLine(const CheckResult &Check, const KnownList &List, UINTN *From, Say &Line);

// Text as Python's repr() of a string writes it, as the host's words do:
// in quotes, a backslash, the quote, a tab, CR, LF and other control
// characters escaped.
void DescribeRepr(Phrase &Into, const char *Text, UINTN Length);
