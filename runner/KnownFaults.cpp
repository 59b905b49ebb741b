#include "runner/KnownFaults.h"

// Applied once a boot: kept small, not fast.
#pragma clang attribute push(__attribute__((minsize)), apply_to = function)

namespace {

bool SameText(Span A, const char *B, UINTN Length) {
  if (A.Length != Length) {
    return false;
  }
  for (UINTN Index = 0; Index < Length; Index++) {
    if (A.Text[Index] != B[Index]) {
      return false;
    }
  }
  return true;
}

bool SameText(Span A, Span B) { return SameText(A, B.Text, B.Length); }
bool SameText(Span A, const char *B) { return SameText(A, B, LengthOf(B)); }

// Whether Value is one of List's values ("|"-separated); never an empty one.
bool InList(Span List, Span Value) {
  if (Value.Length == 0) {
    return false;
  }
  UINTN Start = 0;
  for (UINTN At = 0; At <= List.Length; At++) {
    if (At == List.Length || List.Text[At] == '|') {
      if (SameText(Span{List.Text + Start, At - Start}, Value)) {
        return true;
      }
      Start = At + 1;
    }
  }
  return false;
}

// Splits a line at its tabs into Fields (at most Most); the count of fields.
UINTN SplitLine(const char *Text, UINTN Length, Span *Fields, UINTN Most) {
  UINTN Count = 0, Start = 0;
  for (UINTN At = 0; At <= Length; At++) {
    if (At == Length || Text[At] == '\t') {
      if (Count < Most) {
        Fields[Count] = Span{Text + Start, At - Start};
      }
      Count++;
      Start = At + 1;
    }
  }
  return Count;
}

// Calls Visit(Text, Length) for each line of Text, its line end left out.
template <class Visitor>
void ForEachLine(const char *Text, UINTN Length, Visitor Visit) {
  UINTN Start = 0;
  for (UINTN At = 0; At <= Length; At++) {
    if (At == Length || Text[At] == '\n') {
      UINTN End = At;
      while (End > Start && Text[End - 1] == '\r') {
        End--;
      }
      if (At < Length || End > Start) {
        Visit(Text + Start, End - Start);
      }
      Start = At + 1;
    }
  }
}

// Each failing case of Check ("" for a check failed as a whole) in turn.
template <class Visitor>
void ForEachCase(const CheckResult &Check, Visitor Visit) {
  if (Check.Status != CheckStatus::Fail) {
    return;
  }
  if (Check.Cases.Empty()) {
    Visit(Span{"", 0});
    return;
  }
  ForEachLine(Check.Cases.Data(), Check.Cases.Length(), [&](const char *Text, UINTN Length) {
    Visit(Span{Text, Length});
  });
}

bool Failed(const CheckResult &Check, Span Case) {
  bool Found = false;
  ForEachCase(Check, [&](Span Failing) { Found = Found || SameText(Failing, Case); });
  return Found;
}

template <typename Line>
void DescribeSpan(Line &Into, Span Text) {
  Into.Text(Text.Text, Text.Length);
}

CheckResult *Find(Verdict &Result, const char *Id) {
  for (UINTN Index = 0; Index < Result.CheckCount; Index++) {
    if (SameText(Span{Result.Checks[Index].Id, LengthOf(Result.Checks[Index].Id)}, Id)) {
      return &Result.Checks[Index];
    }
  }
  return nullptr;
}

bool Contains(const Phrase &Text, const char *Part) {
  UINTN Size = LengthOf(Part);
  for (UINTN At = 0; At + Size <= Text.Length(); At++) {
    if (SameText(Span{Text.Data() + At, Size}, Part)) {
      return true;
    }
  }
  return false;
}

void ApplyToCheck(CheckResult &Check, const KnownList &List, const BoardRun &Run) {
  if (Check.Status != CheckStatus::Pass && Check.Status != CheckStatus::Fail) {
    return;  // not judged, or n/a: a listed fault can be neither confirmed nor refuted
  }
  const KnownEntry *Entries = List.Entries.Get();
  Span Id{Check.Id, LengthOf(Check.Id)};
  bool Stale = false, Unlisted = false, TooMany = false;
  UINTN Known = 0;
  UINT16 Cited[kMaxKnown];
  // The holding entries whose case failed, the first of each case.
  for (UINTN Index = 0; Index < List.Count; Index++) {
    const KnownEntry &Entry = Entries[Index];
    if (!SameText(Entry.Field[kKnownId], Id) || !Holds(Entry, Run) || !Failed(Check, Entry.Field[kKnownCase])) {
      continue;
    }
    bool Again = false;
    for (UINTN Other = 0; Other < Known; Other++) {
      Again = Again || SameText(Entries[Cited[Other]].Field[kKnownCase], Entry.Field[kKnownCase]);
    }
    if (!Again && Known == kMaxKnown) {
      TooMany = true;
    } else if (!Again) {
      Cited[Known++] = UINT16(Index);
    }
  }
  Phrase Said;
  for (UINTN Index = 0; Index < List.Count; Index++) {
    const KnownEntry &Entry = Entries[Index];
    if (!SameText(Entry.Field[kKnownId], Id) || !Holds(Entry, Run) || Failed(Check, Entry.Field[kKnownCase]) ||
        Run.DriversLoaded) {
      continue;
    }
    Said.Text(Stale ? "; " : "; listed as a known fault of this firmware, but did not happen: ");
    if (Entry.Field[kKnownCase].Length > 0) {
      DescribeRepr(Said.Text("case "), Entry.Field[kKnownCase].Text, Entry.Field[kKnownCase].Length);
      Said.Text(", ");
    }
    DescribeSpan(Said, Entry.Field[kKnownSource]);
    Stale = true;
  }
  if (Stale) {
    Said.Text(": drop it from the list");
  }
  Phrase NotListed;
  ForEachCase(Check, [&](Span Case) {
    bool Listed = false;
    for (UINTN Other = 0; Other < Known; Other++) {
      Listed = Listed || SameText(Entries[Cited[Other]].Field[kKnownCase], Case);
    }
    if (!Listed) {
      DescribeRepr(NotListed.Text(Unlisted ? ", " : "; not listed: "), Case.Text, Case.Length);
      Unlisted = true;
    }
  });
  if (TooMany) {
    Said.Text("; more known cases than the runner holds");
  }
  if (Stale || Unlisted || TooMany) {
    Check.Status = CheckStatus::Fail;
    Check.Detail.Append(Said);
    if (Unlisted && Known > 0) {
      Check.Detail.Append(NotListed);
    }
    return;
  }
  if (Known > 0) {
    Check.Status = CheckStatus::Known;
    for (UINTN Index = 0; Index < Known; Index++) {
      Check.Known[Index] = Cited[Index];
    }
    Check.KnownCount = Known;
  }
}

}  // namespace

bool ReadKnownList(const char *Text, UINTN Length, KnownList &List) {
  UINTN Lines = 1;
  for (UINTN Index = 0; Index < Length; Index++) {
    Lines += Text[Index] == '\n';
  }
  List.Entries = PoolBlock<KnownEntry>(Lines * sizeof(KnownEntry));
  List.Names = PoolBlock<Span>(Lines * 2 * sizeof(Span));
  List.Count = List.NameCount = List.Refused = 0;
  if (List.Entries.Empty() || List.Names.Empty()) {
    return false;
  }
  ForEachLine(Text, Length, [&](const char *Line, UINTN Size) {
    if (Size == 0 || Line[0] == '#') {
      return;
    }
    KnownEntry &Entry = List.Entries[List.Count];
    UINTN Fields = SplitLine(Line, Size, Entry.Field, kKnownFields);
    if (Fields == 2) {
      List.Names[List.NameCount * 2] = Entry.Field[0];
      List.Names[List.NameCount * 2 + 1] = Entry.Field[1];
      List.NameCount++;
    } else if (Fields == kKnownFields && Entry.Field[kKnownId].Length > 0) {
      List.Count++;
    } else {
      List.Refused++;
    }
  });
  return true;
}

Span OutputValue(const char *Output, UINTN Length, const char *Key) {
  Span Found;
  UINTN Size = LengthOf(Key);
  bool Seen = false;
  ForEachLine(Output, Length, [&](const char *Line, UINTN LineLength) {
    if (!Seen && LineLength > Size && Line[Size] == '=' && SameText(Span{Line, Size}, Key)) {
      Found = Span{Line + Size + 1, LineLength - Size - 1};
      Seen = true;
    }
  });
  return Found;
}

bool Holds(const KnownEntry &Entry, const BoardRun &Run) {
  const Span *Field = Entry.Field;
  bool Build = InList(Field[kKnownIdentity], Run.Identity) || InList(Field[kKnownDriver], Run.Driver) ||
               SameText(Field[kKnownBuild], "any");
  bool Display = Field[kKnownDisplay].Length == 0 ||
                 (!SameText(Run.Display, "unknown") && InList(Field[kKnownDisplay], Run.Display));
  return Build && (Field[kKnownArch].Length == 0 || InList(Field[kKnownArch], Run.Arch)) && Display &&
         Field[kKnownMode].Length == 0;
}

Span CheckName(const KnownList &List, const char *Id) {
  for (UINTN Index = 0; Index < List.NameCount; Index++) {
    if (SameText(List.Names[Index * 2], Id)) {
      return List.Names[Index * 2 + 1];
    }
  }
  return Span{Id, LengthOf(Id)};
}

void ApplyKnown(Verdict &Result, const KnownList &List, const BoardRun &Run) {
  Result.List = &List;
  for (UINTN Index = 0; Index < Result.CheckCount; Index++) {
    CheckResult &Check = Result.Checks[Index];
    Check.Judged = Check.Status;
    Check.JudgedLength = Check.Detail.Length();
    ApplyToCheck(Check, List, Run);
  }
  // A check left not judged by another's fault is known where that fault
  // is (verdict/checks.toml's left_not_judged_by).
  for (const Consequence &Consequence : kConsequences) {
    CheckResult *Cause = Find(Result, kCheckIds[Consequence.Cause]);
    CheckResult *Check = Find(Result, kCheckIds[Consequence.Check]);
    if (Cause == nullptr || Check == nullptr || Cause->Status != CheckStatus::Known ||
        Check->Status != CheckStatus::NotJudged || !Contains(Check->Detail, Consequence.When)) {
      continue;
    }
    Check->Status = CheckStatus::Known;
    for (UINTN Known = 0; Known < Cause->KnownCount; Known++) {
      Check->Known[Known] = Cause->Known[Known];
    }
    Check->KnownCount = Cause->KnownCount;
    Span Name = CheckName(List, Cause->Id);
    Check->Detail.Text("; a consequence of the known fault of ").Text(Name.Text, Name.Length);
  }
}

bool KnownLine(const CheckResult &Check, const KnownList &List, UINTN *From, Say &Line) {
  const KnownEntry *Entries = List.Entries.Get();
  // The first entry of a source not said yet.
  UINTN First = *From;
  for (; First < Check.KnownCount; First++) {
    bool Said = false;
    for (UINTN Before = 0; Before < First; Before++) {
      Said = Said || SameText(Entries[Check.Known[Before]].Field[kKnownSource],
                              Entries[Check.Known[First]].Field[kKnownSource]);
    }
    if (!Said) {
      break;
    }
  }
  if (First >= Check.KnownCount) {
    return false;
  }
  const KnownEntry &Head = Entries[Check.Known[First]];
  DescribeSpan(Line.Text("known fault: "), CheckName(List, Check.Id));
  bool Cases = false;
  for (UINTN Index = First; Index < Check.KnownCount; Index++) {
    const KnownEntry &Entry = Entries[Check.Known[Index]];
    if (SameText(Entry.Field[kKnownSource], Head.Field[kKnownSource]) && Entry.Field[kKnownCase].Length > 0) {
      DescribeSpan(Line.Text(Cases ? "; " : ", "), Entry.Field[kKnownCase]);
      Cases = true;
    }
  }
  DescribeSpan(Line.Text(": "), Head.Field[kKnownWhy]);
  DescribeSpan(Line.Text(" ("), Head.Field[kKnownSource]);
  if (Head.Field[kKnownDoc].Length > 0) {
    DescribeSpan(Line.Text("; "), Head.Field[kKnownDoc]);
  }
  Line.Text(")");
  *From = First + 1;
  return true;
}

void DescribeRepr(Phrase &Into, const char *Text, UINTN Length) {
  bool Single = false, Double = false;
  for (UINTN Index = 0; Index < Length; Index++) {
    Single = Single || Text[Index] == '\'';
    Double = Double || Text[Index] == '"';
  }
  char Quote = Single && !Double ? '"' : '\'';
  Into.Text(&Quote, 1);
  for (UINTN Index = 0; Index < Length; Index++) {
    UINT8 Character = UINT8(Text[Index]);
    const char *Escape = Character == '\t' ? "\\t" : Character == '\n' ? "\\n" : Character == '\r' ? "\\r" : nullptr;
    if (Escape != nullptr) {
      Into.Text(Escape);
    } else if (Character < 0x20 || (Character >= 0x7F && Character < 0xA0)) {
      Into.Text("\\x").Digits(Character, 2, kLowerHex);
    } else {
      Into.Text(Character == '\\' || Character == UINT8(Quote) ? "\\" : "").Text(Text + Index, 1);
    }
  }
  Into.Text(&Quote, 1);
}

#pragma clang attribute pop
