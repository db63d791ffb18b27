// The software-SMI handler of core_tune_mm (input value 0xAA) and the image
// entry that registers it.
#pragma once

#include "platform/smm_services.h"

#define TUNING_SW_SMI_VALUE 0xAAu

// Reads the settings variable and programs every logical processor through
// its overclocking mailbox, then runs the package-wide steps on the processor
// that took the SMI. The arguments are ignored. Returns the status of the
// last SmmStartupThisAp (a failing one ends the run at once), or the first
// settings read's status when no other processor was dispatched (EFI_NOT_FOUND
// also for a settings variable with runtime access, which is ignored);
// EFI_TIMEOUT, at once, when a processor does not run or end its procedure
// within the bounded wait; EFI_OUT_OF_RESOURCES when the settings buffer or
// the lock page cannot be allocated.
EFI_STATUS EFIAPI TuningSmiHandler(EFI_HANDLE DispatchHandle, const VOID *Context, VOID *CommBuffer,
                                   UINTN *CommBufferSize);

extern "C" EFI_STATUS EFIAPI TuningDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
