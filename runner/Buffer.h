// ByteBuffer: pool memory (gop/PoolBlock.h) that grows as it is appended
// to (console text captured from a child image, the report being
// written). A buffer that could not grow keeps what it had and says so in
// Failed, so that a long capture is cut, never overrun. Like every owner,
// it lives in a function (main's, for what the report needs).
#pragma once

#include "gop/PoolBlock.h"

// The characters before Text's NUL.
inline UINTN LengthOf(const char *Text) {
  UINTN Count = 0;
  while (Text[Count] != '\0') {
    Count++;
  }
  return Count;
}

class ByteBuffer {
 public:
  char *Bytes = nullptr;
  UINTN Length = 0;
  UINTN Capacity = 0;
  bool Failed = false;

  ByteBuffer() = default;
  ~ByteBuffer() { Release(); }
  ByteBuffer(const ByteBuffer &) = delete;
  ByteBuffer &operator=(const ByteBuffer &) = delete;

  void Release() {
    if (Bytes != nullptr) {
      PoolFree(Bytes);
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

  bool Append(const char *Text) { return Append(Text, LengthOf(Text)); }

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
    char *Grown = static_cast<char *>(PoolAllocate(NewCapacity));
    if (Grown == nullptr) {
      Failed = true;
      return false;
    }
    for (UINTN Index = 0; Index < Length; Index++) {
      Grown[Index] = Bytes[Index];
    }
    if (Bytes != nullptr) {
      PoolFree(Bytes);
    }
    Bytes = Grown;
    Capacity = NewCapacity;
    return true;
  }
};
