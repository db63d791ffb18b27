// The certificate check's working pool (see work_pool.h).
//
// Invariants between resets: descriptors from LowestSlot up to TopSlot are
// the slots handed out so far, in the order they were opened, each slot's
// blocks lying right after those of the descriptor above it; so the
// LowestSlot descriptor holds the highest blocks, and a new slot opens after
// them. Blocks grow upward and descriptors downward in the same region, and
// a slot is opened only while its blocks stay below its own descriptor, so
// the two never overlap.
#include "auth/work_pool.h"

#include "platform/base_lib.h"

namespace {

WORK_POOL_HEADER *Header(VOID) { return (WORK_POOL_HEADER *)gWorkPool->Region; }
WORK_POOL_SLOT *SlotAt(UINT64 Address) { return (WORK_POOL_SLOT *)(UINTN)Address; }

}  // namespace

VOID PoolInitialize(VOID *Region) {
  gWorkPool->Region = (UINT8 *)Region;
  if (Region == nullptr) return;
  WORK_POOL_HEADER *H = Header();
  UINT64 Start = (UINT64)(UINTN)Region;
  H->BlockArea = Start + sizeof(WORK_POOL_HEADER);
  H->AreaSize = WORK_POOL_SIZE - sizeof(WORK_POOL_HEADER);
  H->LowestSlot = 0;
  H->TopSlot = Start + WORK_POOL_SIZE - sizeof(WORK_POOL_SLOT);
  H->HighWater = H->BlockArea;
}

VOID PoolReset(VOID) {
  if (gWorkPool->Region == nullptr) return;
  WORK_POOL_HEADER *H = Header();
  ZeroMem((VOID *)(UINTN)H->BlockArea, H->AreaSize);
  H->LowestSlot = H->TopSlot;
  WORK_POOL_SLOT *Top = SlotAt(H->TopSlot);
  Top->Address = H->BlockArea;
  Top->Blocks = 0;
  Top->InUse = 0;
  H->HighWater = H->BlockArea;
}

VOID *PoolAlloc(UINTN Size) {
  if (gWorkPool->Region == nullptr) return nullptr;
  WORK_POOL_HEADER *H = Header();
  if (H->LowestSlot == 0) PoolReset();
  // Rounded up without Size + 127, which could wrap.
  UINTN Blocks = Size / WORK_POOL_BLOCK_SIZE + (Size % WORK_POOL_BLOCK_SIZE != 0 ? 1 : 0);
  if (Blocks > WORK_POOL_MAX_BLOCKS) return nullptr;
  // A freed slot large enough is taken again, keeping its block count.
  for (UINT64 At = H->LowestSlot; At <= H->TopSlot; At += sizeof(WORK_POOL_SLOT)) {
    WORK_POOL_SLOT *Slot = SlotAt(At);
    if (Slot->InUse == 0 && Slot->Blocks >= Blocks) {
      Slot->InUse = 1;
      return (VOID *)(UINTN)Slot->Address;
    }
  }
  // Otherwise a new slot right after the highest blocks. The descriptor
  // fresh after a reset (no blocks yet) records the first slot itself.
  WORK_POOL_SLOT *Lowest = SlotAt(H->LowestSlot);
  UINT64 Address = Lowest->Address + (UINT64)Lowest->Blocks * WORK_POOL_BLOCK_SIZE;
  UINT64 DescriptorAt = Lowest->Blocks == 0 ? H->LowestSlot : H->LowestSlot - sizeof(WORK_POOL_SLOT);
  UINT64 End = Address + (UINT64)Blocks * WORK_POOL_BLOCK_SIZE;
  if (End > DescriptorAt) return nullptr;
  // HighWater records what was handed out: a refused request leaves it.
  if (End > H->HighWater) H->HighWater = End;
  H->LowestSlot = DescriptorAt;
  WORK_POOL_SLOT *Slot = SlotAt(DescriptorAt);
  Slot->Address = Address;
  Slot->Blocks = (UINT8)Blocks;
  Slot->InUse = 1;
  // Blocks are not cleared here: a reset or a free has cleared them.
  return (VOID *)(UINTN)Address;
}

VOID PoolFree(VOID *Address) {
  if (gWorkPool->Region == nullptr || Address == nullptr) return;
  WORK_POOL_HEADER *H = Header();
  if (H->LowestSlot == 0) return;
  for (UINT64 At = H->LowestSlot; At <= H->TopSlot; At += sizeof(WORK_POOL_SLOT)) {
    WORK_POOL_SLOT *Slot = SlotAt(At);
    if (Slot->InUse != 0 && Slot->Address == (UINT64)(UINTN)Address) {
      Slot->InUse = 0;
      ZeroMem(Address, (UINTN)Slot->Blocks * WORK_POOL_BLOCK_SIZE);
      return;
    }
  }
}
