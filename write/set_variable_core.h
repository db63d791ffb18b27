// SetVariableCore: one SetVariable carried out on the stores.
//
// It finds the variable, chooses the store to write, and either creates the
// variable as a head record, appends a data-only update record to its chain,
// or deletes it by clearing NVAR_FLAG_VALID of its head with a one-byte
// write. A full or damaged store is rebuilt with the change included (the
// reclaim, reclaim.h).
//
// Power-failure rules every writer here keeps (numbered; cited below and in
// set_variable_core.cpp):
//   W1  A record is laid out and programmed with its Signature still erased;
//       the four signature bytes are programmed last. A record without its
//       signature is skipped by readers.
//   W2  A new GuidTable entry is programmed before the record that uses it,
//       and the GUID count grows even when that write failed (a partly
//       programmed slot is never reused).
//   W3  An update becomes current only when the three Next bytes of the old
//       chain end are programmed, after the new record's signature [W1].
//   W4  A deletion is one one-byte write of the head's Flags.
//   W5  After any failed write the image shows what flash holds (StoreOps
//       contract); ResyncFreePtr moves the free pointer past whatever reached
//       flash, so no byte is programmed twice.
//   W6  Nothing is allocated: the rebuild borrows ScratchPool slots and gives
//       them back before the call returns.
//   W7  Records are programmed only over erased bytes. A new GUID entry is
//       written only when a fresh scan of the image with the record and the
//       entry in place ends the record area right behind the record and
//       finds it: on an image with programmed bytes above its records (a
//       foreign image handed to a merge, leftovers in the GUID table), one
//       more entry can make the scan take those bytes for records, end the
//       record area among them and hide the new record and the variables
//       before it. Refused, the write reports EFI_OUT_OF_RESOURCES, and
//       SetVariable rebuilds the store.
#pragma once

#include "auth/authenticated_write.h"
#include "platform/uefi_base.h"

struct VarStore;

EFI_STATUS SetVariableCore(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize,
                           const VOID *Data);

// Writes a new head record at the free pointer of Target. Source (optional)
// is the record being copied by a rebuild: its full-GUID form is kept.
// AuthInfo (optional) fills the extended header of an authenticated record.
// Prefix (optional) is placed before Data (an append's old value).
// EFI_SUCCESS, EFI_UNSUPPORTED (no StoreOps), EFI_OUT_OF_RESOURCES (no room,
// or a record over NVAR_MAX_SIZE (65534) bytes), EFI_DEVICE_ERROR.
EFI_STATUS WriteNewRecord(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize,
                          const VOID *Data, VarStore *Target, const UINT8 *Source, const VarAuthInfo *AuthInfo,
                          const VOID *Prefix, UINTN PrefixSize);

// Appends a data-only record to the chain of head Head (chain end ChainEnd)
// in Target and links it. With EFI_VARIABLE_APPEND_WRITE the record holds
// the old value followed by Data. EFI_SUCCESS (also when the value is
// unchanged and nothing was written), EFI_INVALID_PARAMETER (the attributes
// do not match the variable), EFI_ABORTED, EFI_OUT_OF_RESOURCES,
// EFI_DEVICE_ERROR.
EFI_STATUS AppendUpdateRecord(UINT8 *Head, UINTN StoredNameSize, UINT32 Attributes, UINTN DataSize, const VOID *Data,
                              UINT8 *ChainEnd, const VarAuthInfo *AuthInfo, VarStore *Target);

// FALSE when the last record written is not well-formed, when the free
// pointer does not look at erased space, or when the next GuidTable slot is
// not erased: the next write must rebuild the store.
BOOLEAN StoreIsAppendable(const VarStore *Store);

// After a failed record write of RecordSize bytes laid out up to LaidOutEnd:
// moves the free pointer past whatever reached flash [W5].
VOID ResyncFreePtr(VarStore *Store, const UINT8 *LaidOutEnd, UINTN RecordSize);

// Fills AuthInfo from head Head of Store (AuthKind bits, the chain end's
// counter, the head's key digest).
VOID GatherAuthInfo(const UINT8 *Head, const VarStore *Store, VarAuthInfo *AuthInfo);
