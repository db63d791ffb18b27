#include "startup/varstore_context.h"

#include "platform/base_lib.h"

VarstoreContext gVarstore;

PlatformRefs *const gPlatform = &gVarstore.Platform;
DriverFlags *const gFlags = &gVarstore.Flags;
StoreState *const gStore = &gVarstore.Store;
FlashLayerState *const gFlash = &gVarstore.Flash;
CommHandlerState *const gCommHandler = &gVarstore.CommHandler;
ReclaimState *const gReclaim = &gVarstore.Reclaim;
AuthWriteState *const gAuthWrite = &gVarstore.AuthWrite;
StartupState *const gStartup = &gVarstore.Startup;
DriverEntryState *const gDriverEntry = &gVarstore.DriverEntry;

VOID VarstoreContextReset(VOID) {
  ZeroMem(&gVarstore, sizeof(gVarstore));
  gVarstore.Flags.RuntimeAccessCheck = TRUE;
  gVarstore.Flags.UntrustedSource = TRUE;
  gVarstore.Store.GetVariableHooks = GetVariableHookTable;
}
