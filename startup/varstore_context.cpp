#include "startup/varstore_context.h"

#include "platform/base_lib.h"

VarstoreContext gVarstore;

PlatformRefs *const gPlatform = &gVarstore.Platform;
DriverFlags *const gFlags = &gVarstore.Flags;
StoreState *const gStore = &gVarstore.Store;
FlashLayerState *const gFlash = &gVarstore.Flash;
CommHandlerState *const gCommHandler = &gVarstore.CommHandler;
VarCheckState *const gVarCheck = &gVarstore.VarCheck;
MorState *const gMor = &gVarstore.Mor;
ReclaimState *const gReclaim = &gVarstore.Reclaim;
AuthWriteState *const gAuthWrite = &gVarstore.AuthWrite;
SecureBootState *const gSecureBoot = &gVarstore.SecureBoot;
WorkPoolState *const gWorkPool = &gVarstore.WorkPool;
WriteEntryState *const gWriteEntry = &gVarstore.WriteEntry;
NvramUpdateState *const gNvramUpdate = &gVarstore.NvramUpdate;
StartupState *const gStartup = &gVarstore.Startup;
PolicyState *const gPolicy = &gVarstore.Policy;
NvLockState *const gNvLock = &gVarstore.NvLock;

// Whether VarstoreContextReset has run: outside the context, which the reset
// zeroes.
static BOOLEAN gVarstoreContextSet = FALSE;

VOID VarstoreContextPrepare(VOID) {
  if (!gVarstoreContextSet) VarstoreContextReset();
}

VOID VarstoreContextReset(VOID) {
  gVarstoreContextSet = TRUE;
  ZeroMem(&gVarstore, sizeof(gVarstore));
  gVarstore.Flags.RuntimeAccessCheck = TRUE;
  // The flag lives in the VarCheckInterface record that other SMM code reads.
  gVarCheckInterface.UntrustedSource = 1;
  gVarstore.Store.GetVariableHooks = GetVariableHookTable;
  WriteEntryStateReset(&gVarstore.WriteEntry);
  NvLockStateReset(&gVarstore.NvLock);
  // "SecureBootSetup" reads as the platform's factory value until it is
  // first read from the stores.
  CopyMem(gVarstore.SecureBoot.SecureBootSetupCache, kSecureBootSetupInitial, sizeof(kSecureBootSetupInitial));
}
