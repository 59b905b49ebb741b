/*
 * Backs PoolBlock with boot services pool memory, a failed allocation becoming null.
 */
#include "gop/PoolBlock.h"

#include "startup/Library.h"

VOID *PoolAllocate(UINTN Size) {
  VOID *Block = nullptr;
  return EFI_ERROR(gBS->AllocatePool(EfiLoaderData, Size, &Block)) ? nullptr : Block;
}

void PoolFree(VOID *Block) { gBS->FreePool(Block); }
