// The runner's pool memory, each block with an owner that frees it:
// PoolBlock, a block of a size known when it is allocated, and ByteBuffer,
// bytes that grow as they are appended (console text captured from a child
// image, the report being written). Pool memory comes from RunnerAllocate
// and RunnerFree: gBS in the image, the C library in the host tests. A
// buffer that could not grow keeps what it had and says so in Failed, so
// that a long capture is cut, never overrun.
//
// The image has no static constructors or destructors: an owner lives in a
// function (main's, for what the report needs), never in a global.
#pragma once

#include "uefi/Base.h"

VOID *RunnerAllocate(UINTN Size);
void RunnerFree(VOID *Block);

// Size bytes of pool memory as a T (or an array of them), or none if the
// allocation failed; freed when the owner goes, or when it takes another.
template <class T>
class PoolBlock {
 public:
  constexpr PoolBlock() = default;
  explicit PoolBlock(UINTN Size) : Block(static_cast<T *>(RunnerAllocate(Size))) {}
  ~PoolBlock() { Reset(); }
  PoolBlock(PoolBlock &&Other) : Block(Other.Block) { Other.Block = nullptr; }
  PoolBlock &operator=(PoolBlock &&Other) {
    if (this != &Other) {
      Reset();
      Block = Other.Block;
      Other.Block = nullptr;
    }
    return *this;
  }
  PoolBlock(const PoolBlock &) = delete;
  PoolBlock &operator=(const PoolBlock &) = delete;

  T *Get() const { return Block; }
  T *operator->() const { return Block; }
  T &operator[](UINTN Index) const { return Block[Index]; }
  bool Empty() const { return Block == nullptr; }

  void Reset() {
    if (Block != nullptr) {
      RunnerFree(Block);
    }
    Block = nullptr;
  }
  // For a block the firmware allocates and the caller frees (the handles of
  // LocateHandleBuffer, StartImage's exit data): pool memory all the same.
  T **Receive() {
    Reset();
    return &Block;
  }

 private:
  T *Block = nullptr;
};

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
