// QueryVariableInfo: the size of a store and the room a reclaim would leave.
//
// The remaining size is exact, not an estimate: the free space a compacted
// copy of the selected store (as a reclaim would make it) has. Every call
// measures it from one walk of the store, adding up the records the copy
// would write (compacting the store in a scratch slot only when the walk's
// slots cannot be had). A store full of superseded update records therefore
// reports nearly its whole record area as remaining.
#pragma once

#include "platform/uefi_base.h"

// Fixed cost of a head record beyond its name and data in its largest form:
// the 10-byte header and a full 16-byte GUID reference. The largest variable
// (name plus data) a caller can still store is the remaining size minus this.
#define QUERY_RECORD_OVERHEAD 26u

// Attributes select the store: EFI_VARIABLE_NON_VOLATILE the main store,
// otherwise the volatile one. EFI_INVALID_PARAMETER for attributes 0, 1
// (non-volatile alone), runtime access without boot-service access, unknown
// bits, or a missing output; EFI_OUT_OF_RESOURCES without a free scratch
// slot; EFI_NOT_READY when the selected store does not exist.
EFI_STATUS EFIAPI QueryVariableInfo(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                    UINT64 *RemainingVariableStorageSize, UINT64 *MaximumVariableSize);
