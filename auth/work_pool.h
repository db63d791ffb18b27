// The 64 KiB working pool of the certificate check, allocated once at
// start-up from SMRAM. Allocations are whole 128-byte blocks; everything is
// discarded by PoolReset, which the caller runs before and after each
// certificate.
#pragma once

#include "platform/uefi_base.h"

VOID PoolReset(VOID);
// Null when the pool does not exist or is exhausted.
VOID *PoolAlloc(UINTN Size);
VOID PoolFree(VOID *Address);
