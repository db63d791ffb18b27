// All driver-wide state of core_tune_mm, in one struct with one instance.
//
// Between SMIs the driver keeps only its platform references and
// SiblingThreadsPresent; the lock pointer and the default ratios are set by
// each handler run and are meaningless outside one. Tests start a fresh
// driver with TuningContextReset().
#pragma once

#include "platform/platform_refs.h"

struct TuningContext {
  // SystemTable, BootServices, RuntimeServices (the table whose GetVariable
  // reads the settings), Smst and InSmm, kept by the driver entry.
  PlatformRefs Platform;
  // Platform.RuntimeServices is the SMM runtime services table found in the
  // SMST configuration table (SMRAM). When it is only the system table's
  // boot-time table, its GetVariable lies outside SMRAM and the handler never
  // calls it: code outside SMRAM is under the operating system's control by
  // the time software SMIs arrive.
  BOOLEAN RuntimeServicesInSmram;
  EFI_HANDLE SwDispatchHandle;
  // Set by a handler run when MSR_CORE_THREAD_COUNT reports fewer cores than
  // threads; never cleared.
  BOOLEAN SiblingThreadsPresent;
  // The TuningLock word of the current handler run (1 released, 2 acquired),
  // in its own SMRAM page; null outside a run.
  volatile UINT64 *TuningLock;
  // Low bytes of MSR_TURBO_RATIO_LIMIT and MSR_SECONDARY_TURBO_RATIO_LIMIT as
  // read at the start of the current run: the default ratios of performance
  // cores and of efficient-core modules.
  UINT8 DefaultCoreRatio;
  UINT8 DefaultModuleRatio;
};

extern TuningContext gTuning;

// Puts the driver back to its load-time state (everything zero).
VOID TuningContextReset(VOID);
