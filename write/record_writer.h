// The record writers: every record the write engine programs into a store
// goes through here, whether SetVariableCore creates or changes a variable
// or a rebuild (reclaim.h) copies one. This file sits below both: it uses
// the store layer (store/) and the StoreOps of the target store, and calls
// neither the core nor the rebuild.
//
// Power-failure rules the writers keep (numbered; W4 and W6 belong to
// SetVariableCore and are listed in set_variable_core.h):
//   W1  A record is laid out and programmed with its Signature still erased;
//       the four signature bytes are programmed last. A record without its
//       signature is skipped by readers.
//   W2  A new GuidTable entry is programmed before the record that uses it,
//       and the GUID count grows even when that write failed (a partly
//       programmed slot is never reused).
//   W3  An update becomes current only when the three Next bytes of the old
//       chain end are programmed, after the new record's signature [W1].
//   W5  After any failed write the image shows what flash holds (StoreOps
//       contract); ResyncFreePtr moves the free pointer past whatever reached
//       flash, so no byte is programmed twice.
//   W7  Records are programmed only over erased bytes. A new GUID entry is
//       written only when a fresh scan of the image with the record and the
//       entry in place ends the record area right behind the record and
//       finds it: on an image with programmed bytes above its records (a
//       foreign image handed to a merge, leftovers in the GUID table), one
//       more entry can make the scan take those bytes for records, end the
//       record area among them and hide the new record and the variables
//       before it. Refused, the write reports EFI_OUT_OF_RESOURCES, and
//       SetVariable rebuilds the store.
//   W8  Every record is laid out so that a scan meeting it as the last
//       record reads it whole (ScanStepsOverLastRecord). The bytes of a
//       value are the caller's: one that holds a record of this format
//       followed by erased bytes reads, at the end of the records, like a
//       damaged record whose Size grew over the records behind it, and the
//       next boot would resume the walk inside it: the value lost, the
//       record it carries listed as a variable, and the next record
//       programmed over its erased tail. Such a record gets an extended
//       header (a plain one: ext flags 0, zeros, ext size; an authenticated
//       one grows by zeros in front of its ext size), one byte longer at a
//       time until it reads whole; readers take the value as before, from
//       behind the name to the extended header. After kPaddingTries the
//       write is refused with EFI_INVALID_PARAMETER (a value crafted with a
//       record chain for every one of those ends).
//   W9  On a store whose last scan resumed behind damage
//       (STORE_FLAG_WALK_RESUMED), a record is programmed only when a fresh
//       scan with it in place meets every record the present walk meets,
//       then the new record, and ends there (WalkGainsOnly). A record there
//       whose Size the walk does not trust may end past the free pointer,
//       and an append that ends where it ends (or puts a signature or
//       erased bytes there) would make the walk take it whole, over every
//       record behind it. Refused, the write reports EFI_OUT_OF_RESOURCES,
//       and SetVariable rebuilds the store, which leaves the damage behind.
//       A store without damage pays nothing for this.
//
// The free-space rule (store_audit.h A3, established by every scan [S12]):
// every byte from FreePtr up to the GUID table in use is erased, except
// after a write that failed with part of its record in flash, whose
// programmed header at FreePtr makes the store unappendable. Each writer
// keeps it: a record goes exactly at FreePtr and FreePtr moves to its end,
// a GUID entry goes into the next slot and GuidCount grows over it, and
// ResyncFreePtr [W5] leaves FreePtr on the first byte a failed write
// programmed. That is why StoreIsAppendable looks only at the bytes at
// FreePtr and at the next GUID slot, and each writer checks only the bytes
// it is about to program.
#pragma once

#include "auth/authenticated_write.h"
#include "platform/uefi_base.h"
#include "store/record_format.h"

struct VarStore;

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
// the old value followed by Data. EFI_SUCCESS (also when the value of a
// variable that is not authenticated is unchanged and nothing was written;
// an authenticated one always gets the record, which carries its new
// counter), EFI_INVALID_PARAMETER (the attributes
// do not match the variable), EFI_ABORTED, EFI_OUT_OF_RESOURCES,
// EFI_DEVICE_ERROR.
EFI_STATUS AppendUpdateRecord(UINT8 *Head, UINTN StoredNameSize, UINT32 Attributes, UINTN DataSize, const VOID *Data,
                              UINT8 *ChainEnd, const VarAuthInfo *AuthInfo, VarStore *Target);

// FALSE when the last record written is not well-formed, when the free
// pointer does not look at erased space, or when the next GuidTable slot is
// not erased: the next write must rebuild the store. Constant time: the
// rest of the free space is erased by the free-space rule above.
BOOLEAN StoreIsAppendable(const VarStore *Store);

// After a failed record write of RecordSize bytes laid out up to LaidOutEnd:
// moves the free pointer past whatever reached flash [W5].
VOID ResyncFreePtr(VarStore *Store, const UINT8 *LaidOutEnd, UINTN RecordSize);

// Fills AuthInfo from head Head of Store (AuthKind bits, the chain end's
// counter, the head's key digest).
VOID GatherAuthInfo(const UINT8 *Head, const VarStore *Store, VarAuthInfo *AuthInfo);

// ---- Layout rules shared with SetVariableCore ----

// TRUE when the attributes ask for an authenticated variable (either
// authenticated-write bit): its records carry an extended header.
BOOLEAN IsAuthenticatedWrite(UINT32 Attributes);

// Size of the smallest head record that can hold a value of ValueSize bytes
// under Name: one-byte GUID reference, the stored name, the value and, for
// an authenticated variable, its extended header. A rebuild copies every
// variable as one head record, so a value whose head would exceed
// NVAR_MAX_SIZE would make the store impossible to rebuild.
UINT64 MinHeadRecordSize(const CHAR16 *Name, UINT64 ValueSize, UINT32 Attributes);

// TRUE when head Head in store Store already has the attributes a write asks
// for: the bits AppendUpdateRecord insists on (runtime access, volatility,
// hardware error record, authentication).
BOOLEAN AttributesMatchHead(const UINT8 *Head, const VarStore *Store, UINT32 Attributes);
