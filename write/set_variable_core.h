// SetVariableCore: one SetVariable carried out on the stores.
//
// It finds the variable, chooses the store to write, and either creates the
// variable as a head record, appends a data-only record to its chain, or
// deletes it by clearing NVAR_FLAG_VALID of its head with a one-byte write.
// A full or damaged store is rebuilt with the change included (the reclaim,
// reclaim.h). The records themselves are written by the record writers
// (record_writer.h), which keep the power-failure rules W1, W2, W3, W5 and
// W7 listed there.
//
// Power-failure rules the core itself keeps (cited in set_variable_core.cpp):
//   W4  A deletion is one one-byte write of the head's Flags.
//   W6  Nothing is allocated: the rebuild borrows ScratchPool slots and gives
//       them back before the call returns.
#pragma once

#include "platform/uefi_base.h"

EFI_STATUS SetVariableCore(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize,
                           const VOID *Data);
