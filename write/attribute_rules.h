// The UEFI attribute rules every SetVariable passes before anything is
// written: attribute combinations, the UEFI global variables and the names
// allowed under the security-database and hardware-error GUIDs, the value
// rules of "Timeout" and "PlatformLang", and finally the pre-write check of
// the variable properties and registered check handlers.
//
// The entry path applies them first; SetVariableCore applies them again, so
// that the hooks that call the core directly (and the tool and tests, which
// call it without the entry path) are held to the same rules. A request that
// comes through the entry path therefore passes them twice, the pre-write
// check hook included; both calls are commented where they are made.
#pragma once

#include "platform/uefi_base.h"

// Request source handed to the pre-write check: before ready-to-lock every
// write is trusted; afterwards only writes from the SMM variable protocol.
#define REQUEST_SOURCE_TRUSTED 2u
#define REQUEST_SOURCE_UNTRUSTED 3u

// The pre-write check of the variable properties and check handlers. It sees
// the attributes without EFI_VARIABLE_APPEND_WRITE when the request writes
// data, and for a time-based authenticated write only the payload behind the
// EFI_VARIABLE_AUTHENTICATION_2 descriptor. EFI_SUCCESS and EFI_NOT_READY
// let the write go on.
typedef EFI_STATUS (*SET_VARIABLE_CHECK)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                         UINTN DataSize, const VOID *Data, UINT32 RequestSource);
// Bound in startup/hook_tables.cpp; null while no check is linked in (then
// every write passes this step).
extern const SET_VARIABLE_CHECK gSetVariableCheckHook;
// The UntrustedSource byte of the variable check interface record, which
// other SMM drivers may set: after ready-to-lock a non-zero byte makes every
// request that did not come through the SMM variable protocol untrusted.
// Bound in startup/hook_tables.cpp; null: every request is trusted.
extern const UINT8 *const gUntrustedSourceFlag;

// EFI_SUCCESS, or EFI_INVALID_PARAMETER for a violated rule, or the error of
// the pre-write check.
EFI_STATUS CheckSetVariableAttributes(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                      UINTN DataSize, const VOID *Data);

// The global-variable rule alone: TRUE when Name may be written under
// EFI_GLOBAL_VARIABLE with exactly Attributes (EFI_VARIABLE_APPEND_WRITE
// already removed). Exact names first, then the Boot#### style patterns.
BOOLEAN GlobalVariableAllowed(const CHAR16 *Name, UINT32 Attributes);

// TRUE for "HwErrRec" followed by exactly four hexadecimal digits.
BOOLEAN IsHardwareErrorRecordName(const CHAR16 *Name);
