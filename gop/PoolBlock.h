// Pool memory with an owner that frees it. Blocks come from PoolAllocate
// and go back through PoolFree: gBS in the images (gop/Pool.cpp), the C
// library in host tests that have no firmware.
//
// The images have no static constructors or destructors: an owner lives in
// a function, never in a global.
#pragma once

#include "uefi/Base.h"

VOID *PoolAllocate(UINTN Size);
void PoolFree(VOID *Block);

// Size bytes of pool memory as a T (or an array of them), or none if the
// allocation failed; freed when the owner goes, or when it takes another.
template <class T>
class PoolBlock {
 public:
  constexpr PoolBlock() = default;
  explicit PoolBlock(UINTN Size) : Block(static_cast<T *>(PoolAllocate(Size))) {}
  // A block some call allocated and the caller frees.
  explicit PoolBlock(T *Adopted) : Block(Adopted) {}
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
      PoolFree(Block);
    }
    Block = nullptr;
  }
  // For a block the firmware allocates and the caller frees (the handles of
  // LocateHandleBuffer, QueryMode's information, StartImage's exit data).
  T **Receive() {
    Reset();
    return &Block;
  }
  // Status, for the call Receive's block was handed to: after a failure
  // whatever the call left there is not ours to free.
  EFI_STATUS Received(EFI_STATUS Status) {
    if (EFI_ERROR(Status)) {
      Block = nullptr;
    }
    return Status;
  }

 private:
  T *Block = nullptr;
};
