// QueryVariableInfo (see query_variable_info.h).
#include "write/query_variable_info.h"

#include "store/driver_state.h"
#include "store/store_array.h"
#include "store/var_store.h"
#include "write/reclaim.h"
#include "write/scratch_pool.h"

namespace {
constexpr UINT32 kAttributeMask = 0x7F;
constexpr UINT64 kMaxRecordValue = 0xFFFF;
}  // namespace

EFI_STATUS EFIAPI QueryVariableInfo(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                    UINT64 *RemainingVariableStorageSize, UINT64 *MaximumVariableSize) {
  if (Attributes == 0 || (Attributes & ~kAttributeMask) != 0 || Attributes == EFI_VARIABLE_NON_VOLATILE ||
      (Attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) == EFI_VARIABLE_RUNTIME_ACCESS ||
      MaximumVariableStorageSize == nullptr || RemainingVariableStorageSize == nullptr ||
      MaximumVariableSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  VarStore *Store = (Attributes & EFI_VARIABLE_NON_VOLATILE) != 0 ? gStore->MainStore : gStore->VolatileStore;
  if (Store == nullptr) return EFI_NOT_READY;

  // What a reclaim would leave: compact the store and measure the result.
  VarStore Compacted;
  EFI_STATUS Status = BuildCompactedStore(Store, nullptr, nullptr, &Compacted, nullptr);
  if (EFI_ERROR(Status)) return Status;  // BuildCompactedStore released its slot
  // Free space between the records and the GuidTable, less the room of one
  // more GuidTable entry that a new variable may need.
  UINT8 *Limit = Compacted.StoreBase + Compacted.StoreSize - 16 * ((UINT64)Compacted.GuidCount + 1);
  UINT64 Remaining = Limit > Compacted.FreePtr ? (UINT64)(Limit - Compacted.FreePtr) : 0;
  ScratchFree(Compacted.StoreBase);

  *MaximumVariableStorageSize = Store->StoreSize;
  *RemainingVariableStorageSize = Remaining;
  UINT64 Capped = Remaining < kMaxRecordValue ? Remaining : kMaxRecordValue;
  *MaximumVariableSize = Capped > QUERY_RECORD_OVERHEAD ? Capped - QUERY_RECORD_OVERHEAD : 0;
  return EFI_SUCCESS;
}
