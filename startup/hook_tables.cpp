// The tables through which lower layers reach services of other subsystems.
// Each table is declared where it is consulted; this file, the one place that
// knows every subsystem, fills them.
#include "mm_interfaces/comm_buffer_handler.h"
#include "mm_interfaces/variable_policy.h"
#include "store/driver_state.h"
#include "startup/store_import.h"
#include "startup/variable_services.h"
#include "store/variable_read.h"
#include "write/attribute_rules.h"
#include "write/nvram_update.h"
#include "write/query_variable_info.h"
#include "write/set_variable_entry.h"

namespace {

// Services whose subsystems are not part of this build answer what the
// missing service would: no variable is found, nothing is stored.

// Without a property table: nothing can be attached, nothing is found.
EFI_STATUS AbsentPropertySet(const CHAR16 *, const EFI_GUID *, const VariableProperty *) { return EFI_UNSUPPORTED; }
EFI_STATUS AbsentPropertyGet(const CHAR16 *, const EFI_GUID *, VariableProperty *) { return EFI_NOT_FOUND; }
VOID Nothing(VOID) {}

// The pre-write check while the variable policy is its only handler. As the
// check-handler table would: nothing is checked before registration closes
// at ready-to-lock, and a lock refusal (EFI_WRITE_PROTECTED) is passed over
// for a trusted writer (the SMM variable protocol, or anyone before
// ready-to-lock); any other error refuses the write.
EFI_STATUS PolicyCheck(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize,
                       const VOID *Data, UINT32 RequestSource) {
  if (!gFlags->ReadyToLockReached) return EFI_SUCCESS;
  const EFI_STATUS Status = ValidateSetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
  if (Status == EFI_WRITE_PROTECTED && RequestSource == REQUEST_SOURCE_TRUSTED) return EFI_SUCCESS;
  return EFI_ERROR(Status) ? Status : EFI_SUCCESS;
}

}  // namespace

const VarCommServices gVarCommServices = {
    SmmGetVariable,
    SmmGetNextVariableName,
    SmmSetVariable,
    QueryVariableInfo,
    RequestToLock,
    AbsentPropertySet,    // variable check properties not built yet
    AbsentPropertyGet,
    Nothing,              // end of check-handler registration: no check handlers yet
    NameCacheDrop,
};

// GetVariable hooks, asked in this order before the stores are read. The
// platform's setup-variable hooks are appended here as they are built.
const GetVariableHook GetVariableHookTable[] = {
    nullptr,
};

// The pre-write check: the variable policy (variable properties and further
// check handlers join it with their subsystem).
const SET_VARIABLE_CHECK gSetVariableCheckHook = PolicyCheck;

// SetVariable entry path (write/set_variable_entry.h): the hooks of the
// protections, Secure Boot and platform subsystems are added here as they
// are built, in the documented order; each table ends with a null entry.
const SET_VARIABLE_HOOK SetVariableHooks[] = {
    nullptr,
};
const POST_WRITE_HOOK PostWriteHooks[] = {
    nullptr,
};

// After a relocation of the NVRAM the boot-time copies are refreshed by
// start-up's mirroring.
const NVRAM_MIRROR_HOOK gNvramMirrorHook = MirrorToBootCopies;
