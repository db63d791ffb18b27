// The two read services, GetVariable and GetNextVariableName, over the union
// of the stores in StoreArray. SmmGetVariable and SmmGetNextVariableName are
// what the runtime services table and the SMM variable protocols carry;
// internal readers that must not be filtered by the platform hooks call
// GetVariableCore.
#pragma once

#include "store/store_state.h"

EFI_STATUS EFIAPI SmmGetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                                 UINTN *DataSize, VOID *Data);
EFI_STATUS EFIAPI GetVariableCore(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                                  UINTN *DataSize, VOID *Data);
EFI_STATUS EFIAPI SmmGetNextVariableName(UINTN *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid);
// One enumeration step over Stores[0 .. StoreCount); Cursor (optional) lets a
// step resume in the store where the previous one ended.
EFI_STATUS GetNextAcrossStores(UINTN *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid,
                               UINT32 StoreCount, VarStore *Stores, UINT32 *Cursor, BOOLEAN RuntimeOnly);
