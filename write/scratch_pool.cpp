/*
 * Lends fixed slots of one buffer, tracked by a bitmask; lending and giving back both compute
 * addresses from the current base and size, so replace the pool only while no slot is out.
 */
#include "write/scratch_pool.h"

#include "store/driver_state.h"
#include "write/flash_area.h"

UINTN ScratchSlotSize(VOID) {
  if (gFlash->Scratch.Base == 0) return 0;
  // A 100-byte buffer gives 33-byte slots at offsets 0, 33 and 66; the last byte stays unused.
  return gFlash->Scratch.Size / SCRATCH_SLOT_COUNT;
}

UINT8 *ScratchAlloc(UINTN Size) {
  ScratchPool *Pool = &gFlash->Scratch;
  if (Pool->Base == 0) return 0;
  UINTN SlotSize = ScratchSlotSize();
  if (Size > SlotSize) return 0;
  for (UINT32 I = 0; I < SCRATCH_SLOT_COUNT; I++) {
    if ((Pool->InUse & (1u << I)) == 0) {
      Pool->InUse = (UINT8)(Pool->InUse | (1u << I));
      return Pool->Base + SlotSize * I;
    }
  }
  return 0;
}

VOID ScratchFree(const VOID *Address) {
  ScratchPool *Pool = &gFlash->Scratch;
  if (Pool->Base == 0 || Address == 0) return;
  UINTN SlotSize = ScratchSlotSize();
  for (UINT32 I = 0; I < SCRATCH_SLOT_COUNT; I++) {
    if ((const UINT8 *)Address == Pool->Base + SlotSize * I) {
      Pool->InUse = (UINT8)(Pool->InUse & ~(1u << I));
      return;
    }
  }
}

VOID ScratchPoolSet(UINT8 *Buffer, UINT32 Size) {
  gFlash->Scratch.Base = Buffer;
  gFlash->Scratch.Size = Buffer == 0 ? 0 : Size;
  gFlash->Scratch.InUse = 0;
}

EFI_STATUS ScratchPoolAllocate(UINT64 TotalSize) {
  // The upper bound keeps the UINT32 cast below from truncating: 0x100000000 would become 0.
  if (TotalSize == 0 || TotalSize > 0xFFFFFFFFull) return EFI_OUT_OF_RESOURCES;
  UINT8 *Memory = (UINT8 *)AllocateDriverPagesVia(gPlatform, TotalSize);
  if (Memory == 0) return EFI_OUT_OF_RESOURCES;
  ScratchPoolSet(Memory, (UINT32)TotalSize);
  return EFI_SUCCESS;
}

VOID ScratchPoolRelease(VOID) {
  ScratchPool *Pool = &gFlash->Scratch;
  // The pages go back first, because ScratchPoolSet clears the base and size this call needs.
  if (Pool->Base != 0) FreeDriverPagesVia(gPlatform, Pool->Base, Pool->Size);
  ScratchPoolSet(0, 0);
}
