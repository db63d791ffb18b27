// SetVariableEntry: the one door of every SetVariable of the driver.
//
// Whatever interface a write arrives through (the communication buffer, the
// SMM variable protocol, the runtime services table used in SMM, start-up
// imports), it enters here. The entry path, in order:
//   1. SuperIoPreWriteSequence (the board wants it around every write);
//   2. CheckSetVariableAttributes: the UEFI attribute rules, the global
//      variable rules and the pre-write check (variable properties, check
//      handlers) with the request source;
//   3. the SetVariableHooks, in table order: a hook returns EFI_UNSUPPORTED
//      to pass the request on, or any other status to finish it (EFI_SUCCESS
//      included: the hook wrote the variable itself);
//   4. SetVariableCore for a request no hook claimed;
//   5. the PostWriteHooks with the final status (they run even when step 2
//      refused the request; their results never change the status);
//   6. SuperIoPostWriteSequence.
//
// Both hook tables are null-terminated, declared here (where they are
// consulted) and defined in startup/hook_tables.cpp. The entry path reads
// them through WriteEntryState so that a test can run the entry with tables
// of its own; VarstoreContextReset points the state back at the defaults.
//
// This file also owns the switch of RuntimeAccessCheck (gFlags): while it is
// on, run-time writes are held to EFI_VARIABLE_RUNTIME_ACCESS. Another SMM
// agent turns it off through BypassRuntimeAccessCheck, whose address the
// driver publishes as the SMM configuration table RuntimeAccessControlGuid.
#pragma once

#include "platform/uefi_base.h"

typedef EFI_STATUS (*SET_VARIABLE_HOOK)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                        UINTN DataSize, const VOID *Data);
// Status is the request's final status; the hook's result only decides
// whether the next post-write hook runs (EFI_UNSUPPORTED: go on).
typedef EFI_STATUS (*POST_WRITE_HOOK)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                      UINTN DataSize, const VOID *Data, EFI_STATUS Status);

// The driver's tables, terminated by a null entry (startup/hook_tables.cpp).
extern const SET_VARIABLE_HOOK SetVariableHooks[];
extern const POST_WRITE_HOOK PostWriteHooks[];

struct WriteEntryState {
  const SET_VARIABLE_HOOK *SetHooks;   // consulted by SetVariableEntry; reset: SetVariableHooks
  const POST_WRITE_HOOK *PostHooks;    // reset: PostWriteHooks
};
extern WriteEntryState *const gWriteEntry;

// Points the state at the driver's own tables (called by VarstoreContextReset).
VOID WriteEntryStateReset(WriteEntryState *State);

EFI_STATUS SetVariableEntry(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize,
                            const VOID *Data);

// RuntimeAccessCheck = !Bypass. Always EFI_SUCCESS. Called by other SMM
// agents through the RuntimeAccessControlGuid configuration table.
typedef EFI_STATUS(EFIAPI *BYPASS_RUNTIME_ACCESS_CHECK)(BOOLEAN Bypass);
EFI_STATUS EFIAPI BypassRuntimeAccessCheck(BOOLEAN Bypass);
