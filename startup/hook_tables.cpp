// The tables through which lower layers reach services of other subsystems.
// Each table is declared where it is consulted; this file, the one place that
// knows every subsystem, fills them.
#include "mm_interfaces/comm_buffer_handler.h"
#include "startup/driver_entry.h"
#include "store/variable_read.h"
#include "write/attribute_rules.h"
#include "write/query_variable_info.h"

namespace {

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
