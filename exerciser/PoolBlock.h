// A pool block, freed when it goes out of scope.
#pragma once

#include "startup/Library.h"

template <class T>
class PoolBlock {
 public:
  explicit PoolBlock(T *Data = nullptr) : Data(Data) {}
  ~PoolBlock() {
    if (Data != nullptr) {
      gBS->FreePool(Data);
    }
  }
  PoolBlock(const PoolBlock &) = delete;
  PoolBlock &operator=(const PoolBlock &) = delete;

  // Status, for a call that hands a block back in Data: after a failure
  // whatever the call left there is not ours to free.
  EFI_STATUS Received(EFI_STATUS Status) {
    if (EFI_ERROR(Status)) {
      Data = nullptr;
    }
    return Status;
  }

  T *Data = nullptr;
};
