// The tables through which lower layers reach services of other subsystems.
// Each table is declared where it is consulted; this file, the one place that
// knows every subsystem, fills them.
#include "auth/secure_boot_mode.h"
#include "mm_interfaces/comm_buffer_handler.h"
#include "mm_interfaces/memory_overwrite_control.h"
#include "mm_interfaces/variable_check.h"
#include "mm_interfaces/variable_policy.h"
#include "protections/platform_variable_hooks.h"
#include "protections/nvlock.h"
#include "store/name_cache.h"
#include "startup/store_import.h"
#include "startup/variable_services.h"
#include "store/variable_read.h"
#include "write/attribute_rules.h"
#include "write/nvram_update.h"
#include "write/query_variable_info.h"
#include "write/set_variable_entry.h"

namespace {

// The policy table's lock as the ready-to-lock handler calls it.
EFI_STATUS LockPolicyTable(VOID) { return LockVariablePolicy(); }

// The switch to run time: the name cache goes, and the boot-time copies keep
// no password field from then on.
VOID EnterRuntime(VOID) {
  NameCacheDrop();
  ScrubBootCopiesAtRuntime();
}

}  // namespace

const VarCommServices gVarCommServices = {
    SmmGetVariable,
    SmmGetNextVariableName,
    SmmSetVariable,
    QueryVariableInfo,
    RequestToLock,
    VariablePropertySet,
    VariablePropertyGet,
    EndOfRegistration,
    EnterRuntime,
};

// GetVariable hooks, asked in this order before the stores are read: the
// setting service's fields of the setup variables, then "SIBoardItemControl"
// and "QELKSUSetup" from the board's copies.
const GetVariableHook GetVariableHookTable[] = {
    SettingOverrideHook,
    BoardItemControlHook,
    SavedEngineSetupHook,
    nullptr,
};

// The pre-write check: variable properties, then the registered check
// handlers.
const SET_VARIABLE_CHECK gSetVariableCheckHook = SetVariableCheck;
const UINT8 *const gUntrustedSourceFlag = &gVarCheckInterface.UntrustedSource;

// The memory-overwrite filter writes through the same path as SmmSetVariable
// behind it; ready-to-lock locks the policy table.
const MorServices gMorServices = {
    SetVariableAndMirror,
    LockPolicyTable,
};

// SetVariable entry path (write/set_variable_entry.h), in this order:
//   1. the NvLock and the setup-password variables: first, so that a
//      password variable is dealt with (and never stored) before any other
//      hook sees it, and the write filter refuses before anything is written;
//   2-4. Secure Boot: the setup variable's guard, the key variables (written
//      here, then the mode follows), the mode variables' guard; the key hook
//      must come before the mode guard so that a key write is never taken
//      for a mode-variable write, and the setup guard before both since
//      "SecureBootSetup" decides whether keys may change unsigned;
//   5. the board's "BootFlow" hook, last: only a write every protection
//      above let through may be swallowed.
// Each table ends with a null entry. After every write, the setting service
// checks the fields it owns.
const SET_VARIABLE_HOOK SetVariableHooks[] = {
    NvLockHook,
    GuardSecureBootSetup,
    WriteKeyVariable,
    GuardModeVariables,
    BootFlowHook,
    nullptr,
};
const POST_WRITE_HOOK PostWriteHooks[] = {
    SettingChangeHook,
    nullptr,
};

// The NvLock writes its mailbox through the driver's own SetVariable in SMM.
const EFI_SET_VARIABLE gNvLockMailboxWriter = SmmSetVariable;

// After a relocation of the NVRAM the boot-time copies are refreshed by
// start-up's mirroring.
const NVRAM_MIRROR_HOOK gNvramMirrorHook = MirrorToBootCopies;
