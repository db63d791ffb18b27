// The tables through which lower layers reach services of other subsystems.
// Each table is declared where it is consulted; this file, the one place that
// knows every subsystem, fills them.
#include "auth/secure_boot_mode.h"
#include "mm_interfaces/comm_buffer_handler.h"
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

// Without a variable-policy engine the lock front end answers as an engine
// that was never initialised does.
EFI_STATUS AbsentRequestToLock(const CHAR16 *, const EFI_GUID *) { return EFI_NOT_READY; }
// Without a property table: nothing can be attached, nothing is found.
EFI_STATUS AbsentPropertySet(const CHAR16 *, const EFI_GUID *, const VariableProperty *) { return EFI_UNSUPPORTED; }
EFI_STATUS AbsentPropertyGet(const CHAR16 *, const EFI_GUID *, VariableProperty *) { return EFI_NOT_FOUND; }
VOID Nothing(VOID) {}

}  // namespace

const VarCommServices gVarCommServices = {
    SmmGetVariable,
    SmmGetNextVariableName,
    SmmSetVariable,
    QueryVariableInfo,
    AbsentRequestToLock,  // variable policy not built yet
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

// The pre-write check of variable properties and check handlers is not part
// of this build yet: every write passes that step.
const SET_VARIABLE_CHECK gSetVariableCheckHook = nullptr;

// SetVariable entry path (write/set_variable_entry.h), in this order:
//   1. the setup-password protections (not part of this build yet);
//   2-4. Secure Boot: the setup variable's guard, the key variables (written
//      here, then the mode follows), the mode variables' guard; the key hook
//      must come before the mode guard so that a key write is never taken
//      for a mode-variable write, and the setup guard before both since
//      "SecureBootSetup" decides whether keys may change unsigned;
//   5. the platform's set hook (not part of this build yet).
// Each table ends with a null entry.
const SET_VARIABLE_HOOK SetVariableHooks[] = {
    GuardSecureBootSetup,
    WriteKeyVariable,
    GuardModeVariables,
    nullptr,
};
const POST_WRITE_HOOK PostWriteHooks[] = {
    nullptr,
};

// After a relocation of the NVRAM the boot-time copies are refreshed by
// start-up's mirroring.
const NVRAM_MIRROR_HOOK gNvramMirrorHook = MirrorToBootCopies;
