// The 64 KiB working pool of the certificate check, allocated once at
// start-up from SMRAM. Allocations are whole 128-byte blocks; everything is
// discarded by PoolReset, which the caller runs before and after each
// certificate.
//
// Layout of the region (native 64-bit fields, the region is SMRAM the driver
// owns):
//   start + 0    WORK_POOL_HEADER (five u64: BlockArea, AreaSize, LowestSlot,
//                TopSlot, HighWater)
//   start + 40   blocks, handed out upward
//   end - 16     the highest slot descriptor (TopSlot); further descriptors
//                lie 16 bytes apart below it, the lowest in use at LowestSlot.
// Each allocation keeps its descriptor for good: a freed slot is taken again
// by a later request of at most its block count, so addresses never move
// until the next reset.
#pragma once

#include "platform/uefi_base.h"

#define WORK_POOL_SIZE 0x10000u
#define WORK_POOL_BLOCK_SIZE 128u
#define WORK_POOL_MAX_BLOCKS 255u

struct WORK_POOL_HEADER {
  UINT64 BlockArea;   // address of the first block, right after this header
  UINT64 AreaSize;    // the region less this header
  UINT64 LowestSlot;  // address of the lowest descriptor in use; 0 until the first reset
  UINT64 TopSlot;     // address of the highest descriptor, at the top of the region
  UINT64 HighWater;   // the highest block address handed out so far
};
static_assert(sizeof(WORK_POOL_HEADER) == 40, "the pool header is five u64");

struct WORK_POOL_SLOT {
  UINT64 Address;  // first block of the slot
  UINT8 Blocks;    // its size in blocks; kept when the slot is freed
  UINT8 InUse;
  UINT8 Reserved[6];
};
static_assert(sizeof(WORK_POOL_SLOT) == 16, "slot descriptors lie 16 bytes apart");

// Driver-wide state: the region, or null while it was not (or could not be)
// allocated. Without a region every allocation fails, so every certificate
// is refused.
struct WorkPoolState {
  UINT8 *Region;  // WORK_POOL_SIZE bytes, 8-byte aligned
};
extern WorkPoolState *const gWorkPool;

// Takes Region (WORK_POOL_SIZE bytes) as the pool and writes its start-up
// header: BlockArea = start + 40, AreaSize = 65496, LowestSlot = 0 (the
// first allocation resets the pool), TopSlot = end - 16, HighWater =
// BlockArea.
VOID PoolInitialize(VOID *Region);

VOID PoolReset(VOID);
// Null when the pool does not exist or is exhausted, or Size needs more than
// 255 blocks (32,640 bytes).
VOID *PoolAlloc(UINTN Size);
VOID PoolFree(VOID *Address);
