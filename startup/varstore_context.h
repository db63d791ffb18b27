// All driver-wide state of varstore_mm, in one struct with one instance.
//
// Each subsystem declares the struct of its own state in its header and
// reaches it through a pointer declared there too (for example
// `extern StoreState *const gStore;`); those pointers are defined in
// varstore_context.cpp as the addresses of the members below, so they are
// constant-initialised (no static constructor) and lower layers never include
// this header. A test starts a fresh driver with VarstoreContextReset().
#pragma once

#include "mm_interfaces/comm_buffer_handler.h"
#include "mm_interfaces/memory_overwrite_control.h"
#include "mm_interfaces/variable_check.h"
#include "mm_interfaces/variable_policy.h"
#include "store/driver_state.h"
#include "store/store_state.h"
#include "write/flash_area.h"
#include "write/reclaim.h"
#include "auth/authenticated_write.h"
#include "auth/secure_boot_state.h"
#include "auth/work_pool.h"
#include "write/nvram_update.h"
#include "write/set_variable_entry.h"
#include "startup/store_import.h"
#include "protections/nvlock.h"

struct VarstoreContext {
  // One member per subsystem state struct, lowest layer first.
  PlatformRefs Platform;
  DriverFlags Flags;
  StoreState Store;
  FlashLayerState Flash;  // flash area, scratch pool (write/flash_area.h)
  CommHandlerState CommHandler;
  VarCheckState VarCheck;  // property and check-handler tables (mm_interfaces/variable_check.h)
  MorState Mor;            // memory-overwrite filter and lock key (mm_interfaces/memory_overwrite_control.h)
  ReclaimState Reclaim;      // copy-hook context of a store copy (write/reclaim.h)
  AuthWriteState AuthWrite;  // digest buffers of the authenticated-write check (auth/authenticated_write.h)
  SecureBootState SecureBoot;  // mode state and signature-service binding (auth/secure_boot_state.h)
  WorkPoolState WorkPool;    // the certificate check's pool (auth/work_pool.h)
  WriteEntryState WriteEntry;      // SetVariable hook tables in use (write/set_variable_entry.h)
  NvramUpdateState NvramUpdate;    // NVRAM region for relocations (write/nvram_update.h)
  StartupState Startup;            // hand-over and mirroring (startup/store_import.h)
  PolicyState Policy;              // variable-policy table and "VCPC" copy (mm_interfaces/variable_policy.h)
  NvLockState NvLock;              // NvLock, password settings (protections/nvlock.h)
};

extern VarstoreContext gVarstore;

// Puts every member back to its start-up value (mostly zero; flags that start
// true are set here).
VOID VarstoreContextReset(VOID);

// DriverEntry's first step. A freshly loaded image holds its context as the
// loader left it, all zeroes (the image runs no static constructors), which
// is not the start-up state: the runtime access check would be off and the
// hook tables unset. The context is reset here unless VarstoreContextReset
// already ran in this process (the host reset it, and a test may have
// prepared hooks for the entry since).
VOID VarstoreContextPrepare(VOID);
