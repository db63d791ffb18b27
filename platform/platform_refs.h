// The platform references a driver keeps from start-up: the tables it was
// handed or located, and the protocols it found. Each driver owns one
// instance in its context struct; platform helpers take it as a parameter.
#pragma once

#include "platform/dxe_services.h"
#include "platform/smm_services.h"
#include "platform/status_code.h"

struct PlatformRefs {
  EFI_HANDLE ImageHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_BOOT_SERVICES *BootServices;
  // The runtime services table that receives the variable services: the SMM
  // runtime services table when the SMST has one, else the system table's.
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_SMM_SYSTEM_TABLE2 *Smst;
  BOOLEAN InSmm;
  EFI_SMRAM_DESCRIPTOR *SmramRanges;
  UINTN SmramRangeCount;
  const VOID *HobList;
  DXE_SERVICES *DxeServices;
  VOID *BufferValidation;  // optional; typed where it is used
  // Located on first use; StatusCodeLocated records that the lookup ran.
  EFI_SMM_STATUS_CODE_PROTOCOL *SmmStatusCode;
  EFI_STATUS_CODE_PROTOCOL *StatusCode;
  BOOLEAN StatusCodeLocated;
};

// The first entry of a configuration table named Guid, or null.
VOID *FindConfigurationTable(const EFI_CONFIGURATION_TABLE *Table, UINTN Count, const EFI_GUID *Guid);

// Reports a status code through the SMM status-code protocol when the driver
// runs in SMM, else through the runtime status-code protocol; the protocol is
// located on the first report. Reports without a protocol are dropped.
VOID ReportStatusCodeVia(PlatformRefs *Refs, EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value);

// Size bytes (rounded up to whole pages) for buffers that live until the
// platform resets or until they are handed back with FreeDriverPagesVia (same
// Size): SMRAM from the SMST's page allocator when the driver has an SMST,
// else (a run outside SMM) runtime-services pages from the boot services.
// Null when there is no allocator or it has no pages left.
VOID *AllocateDriverPagesVia(PlatformRefs *Refs, UINT64 Size);
VOID FreeDriverPagesVia(PlatformRefs *Refs, VOID *Buffer, UINT64 Size);

// Size bytes of long-lived pool, the same way: SMM pool with an SMST, else
// (outside SMM) runtime-services pool from the boot services, which is gone
// with them at exit-boot-services. FreeDriverPoolVia hands a block back to
// the pool it came from.
VOID *AllocateDriverPoolVia(PlatformRefs *Refs, UINTN Size);
VOID FreeDriverPoolVia(PlatformRefs *Refs, VOID *Buffer);
