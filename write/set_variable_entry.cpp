// The SetVariable entry path (see set_variable_entry.h).
//
// Invariants the entry path keeps:
//   E1  The Super I/O pre-write sequence runs before anything else and the
//       post-write sequence after everything else, on every path: logical
//       device 8's register 0xF6 is 0x0F exactly while a request is inside.
//   E2  A request refused by the attribute rules reaches neither a hook nor
//       the core, but the post-write hooks still see it with its status.
//   E3  The first hook that answers anything but EFI_UNSUPPORTED owns the
//       request: no later hook and not the core sees it.
//   E4  Post-write hooks observe; the status returned is the one they got.
#include "write/set_variable_entry.h"

#include "store/driver_state.h"
#include "write/attribute_rules.h"
#include "write/set_variable_core.h"
#include "write/super_io_sequence.h"
#include "write/write_outcome.h"

VOID WriteEntryStateReset(WriteEntryState *State) {
  State->SetHooks = SetVariableHooks;
  State->PostHooks = PostWriteHooks;
}

EFI_STATUS SetVariableEntry(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize,
                            const VOID *Data) {
  SuperIoPreWriteSequence();  // [E1]

  // The attribute rules run here, before any hook sees the request (E2),
  // and SetVariableCore runs them once more for a request that reaches it:
  // the core is also called without this path, and holds every caller to
  // the same rules (see SetVariableOnStores).
  EFI_STATUS Status = CheckSetVariableAttributes(VariableName, VendorGuid, Attributes, DataSize, Data);
  if (!EFI_ERROR(Status)) {
    WriteOutcome Hooks = WriteOutcome::PassOn;
    // [E3]
    for (const SET_VARIABLE_HOOK *Hook = gWriteEntry->SetHooks;
         Hook != nullptr && *Hook != nullptr && Hooks == WriteOutcome::PassOn; Hook++) {
      Status = (*Hook)(VariableName, VendorGuid, Attributes, DataSize, Data);
      Hooks = OutcomeOfHook(Status);
    }
    if (Hooks == WriteOutcome::PassOn) Status = SetVariableCore(VariableName, VendorGuid, Attributes, DataSize, Data);
  }

  // [E2, E4]
  for (const POST_WRITE_HOOK *Hook = gWriteEntry->PostHooks; Hook != nullptr && *Hook != nullptr; Hook++) {
    if ((*Hook)(VariableName, VendorGuid, Attributes, DataSize, Data, Status) != EFI_UNSUPPORTED) break;
  }

  SuperIoPostWriteSequence();  // [E1]
  return Status;
}

EFI_STATUS EFIAPI BypassRuntimeAccessCheck(BOOLEAN Bypass) {
  gFlags->RuntimeAccessCheck = Bypass ? FALSE : TRUE;
  return EFI_SUCCESS;
}
