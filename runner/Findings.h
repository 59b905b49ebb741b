// An exerciser's findings: its lines "key=RESULT detail" whose result is
// one of gop/Contract.h's result words.
#pragma once

#include "gop/Contract.h"
#include "runner/Buffer.h"

// The result word of an exerciser line "key=RESULT detail", if it has one.
inline bool ResultOf(const char *Line, UINTN Length, const char **Result, UINTN *ResultLength) {
  UINTN Equals = 0;
  while (Equals < Length && Line[Equals] != '=' && Line[Equals] != ' ') {
    Equals++;
  }
  if (Equals == 0 || Equals == Length || Line[Equals] != '=') {
    return false;
  }
  UINTN End = Equals + 1;
  while (End < Length && Line[End] != ' ' && Line[End] != '\r') {
    End++;
  }
  *Result = Line + Equals + 1;
  *ResultLength = End - Equals - 1;
  return true;
}

inline bool Is(const char *Text, UINTN Length, const char *Word) {
  UINTN Index = 0;
  for (; Index < Length && Word[Index] != '\0'; Index++) {
    if (Text[Index] != Word[Index]) {
      return false;
    }
  }
  return Index == Length && Word[Index] == '\0';
}

// Calls Visit(line, length, is_fail) for each line with a result word.
template <class Visitor>
void ForEachFinding(const ByteBuffer &Output, Visitor Visit) {
  UINTN Start = 0;
  while (Start < Output.Length) {
    UINTN End = Start;
    while (End < Output.Length && Output.Bytes[End] != '\n') {
      End++;
    }
    UINTN Length = End - Start;
    while (Length > 0 && Output.Bytes[Start + Length - 1] == '\r') {
      Length--;
    }
    const char *Result;
    UINTN ResultLength;
    if (ResultOf(Output.Bytes + Start, Length, &Result, &ResultLength)) {
      for (const char *Word : kResultWords) {
        if (Is(Result, ResultLength, Word)) {
          Visit(Output.Bytes + Start, Length, Is(Result, ResultLength, kResultWords[kFail]));
          break;
        }
      }
    }
    Start = End + 1;
  }
}
