// ByteBuffer: bytes that grow as they are appended (console text captured
// from a child image, the report being written). Pool memory comes from
// RunnerAllocate and RunnerFree: gBS in the image, the C library in the
// host tests. A buffer that could not grow keeps what it had and says so
// in Failed, so that a long capture is cut, never overrun.
#pragma once

#include "uefi/Base.h"

VOID *RunnerAllocate(UINTN Size);
void RunnerFree(VOID *Block);

// No constructor or destructor: the image has no static constructors, so
// a global one is zero-initialised and Release is called by hand.
struct ByteBuffer {
  char *Bytes;
  UINTN Length;
  UINTN Capacity;
  bool Failed;

  void Release() {
    if (Bytes != nullptr) {
      RunnerFree(Bytes);
    }
    Bytes = nullptr;
    Length = Capacity = 0;
    Failed = false;
  }

  bool Append(const char *Data, UINTN Count) {
    if (!Reserve(Count)) {
      return false;
    }
    for (UINTN Index = 0; Index < Count; Index++) {
      Bytes[Length++] = Data[Index];
    }
    return true;
  }

  bool Append(const char *Text) {
    UINTN Count = 0;
    while (Text[Count] != '\0') {
      Count++;
    }
    return Append(Text, Count);
  }

  bool Put(char Character) { return Append(&Character, 1); }

 private:
  // Room for More bytes past Length, doubling as it goes.
  bool Reserve(UINTN More) {
    if (Failed) {
      return false;
    }
    if (More <= Capacity - Length) {
      return true;
    }
    UINTN NewCapacity = Capacity < 256 ? 256 : Capacity;
    while (NewCapacity - Length < More) {
      if (NewCapacity > (~UINTN(0)) / 2) {
        Failed = true;
        return false;
      }
      NewCapacity *= 2;
    }
    char *Grown = static_cast<char *>(RunnerAllocate(NewCapacity));
    if (Grown == nullptr) {
      Failed = true;
      return false;
    }
    for (UINTN Index = 0; Index < Length; Index++) {
      Grown[Index] = Bytes[Index];
    }
    if (Bytes != nullptr) {
      RunnerFree(Bytes);
    }
    Bytes = Grown;
    Capacity = NewCapacity;
    return true;
  }
};
