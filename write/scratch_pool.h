// ScratchPool: the three equal working buffers that the write engine and the
// flash layer borrow instead of allocating during a store write.
//
// One SMRAM buffer, sized at start-up (three times a store image, so that one
// slot holds a whole image), cut into three slots of Size / 3 bytes (integer
// division). Bit i of InUse is set while slot i is lent out. A holder gives
// its slot back before it returns to its caller; nothing else is shared.
// The buffer is only replaced when the NVRAM area grows (relocation).
#pragma once

#include "platform/uefi_base.h"

#define SCRATCH_SLOT_COUNT 3u

struct ScratchPool {
  UINT8 *Base;   // null: no pool
  UINT32 Size;   // total bytes of the buffer
  UINT8 InUse;   // bit i: slot i taken
};

// A free slot of at least Size bytes (the lowest free one), or null when
// there is no pool, Size exceeds the slot size, or all three are taken.
UINT8 *ScratchAlloc(UINTN Size);
// Gives back the slot that starts at Address; any other address is ignored.
VOID ScratchFree(const VOID *Address);
// Bytes per slot (0 without a pool).
UINTN ScratchSlotSize(VOID);

// Uses Buffer (Size bytes) as the pool; all slots free. A null Buffer leaves
// the driver without a pool.
VOID ScratchPoolSet(UINT8 *Buffer, UINT32 Size);
// Allocates TotalSize bytes of SMRAM pages through the SMST and makes them
// the pool (replacing nothing: release the old pool first).
// EFI_OUT_OF_RESOURCES when the pages cannot be had or TotalSize does not
// fit the pool's 32-bit size; EFI_NOT_READY without an SMST.
EFI_STATUS ScratchPoolAllocate(UINT64 TotalSize);
// Returns the pool's pages to the SMST and leaves the driver without a pool.
VOID ScratchPoolRelease(VOID);
