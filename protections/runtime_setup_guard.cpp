/*
 * Compares a write request with a fixed list of name and GUID pairs once boot services have ended,
 * and keeps no state of its own.
 */
#include "protections/runtime_setup_guard.h"

#include "platform/base_lib.h"
#include "platform/guids.h"
#include "store/driver_state.h"

namespace {

struct GuardedVariable {
  const CHAR16 *Name;
  const EFI_GUID *Guid;
};

// Name and GUID must both match, so "Setup" under gSetupVariableGuid is let through.
const GuardedVariable kGuarded[] = {
    {u"SetupVolatileData", &gSetupVariableGuid},
    {u"InitSetupVariable", &gSetupVariableGuid},
    {u"SetupCpuFeatures", &gSetupVariableGuid},
    {u"BoardInfoSetup", &gBoardInfoSetupGuid},
    {u"CpuSetupVolatileData", &gCpuSetupVolatileDataGuid},
    {u"SecureBootEnable", &gSecureBootEnableGuid},
};

}  // namespace

EFI_STATUS EFIAPI RuntimeSetupGuard(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                    UINTN DataSize, const VOID *Data) {
  (void)Attributes;
  (void)DataSize;
  (void)Data;
  // A null name or GUID returns here, before the loop hands both pointers to the comparisons.
  if (!gFlags->BootServicesEnded || VariableName == 0 || VendorGuid == 0) return EFI_SUCCESS;
  for (const GuardedVariable &G : kGuarded) {
    if (GuidEqual(VendorGuid, G.Guid) && StrCmp16(VariableName, G.Name) == 0) return EFI_WRITE_PROTECTED;
  }
  return EFI_SUCCESS;
}
