// Store descriptors over images, the ordered StoreArray and the lookup of a
// variable across it (the copy in the earliest store wins for readers).
//
// Order of StoreArray after start-up:
//   [MfgDefaults]      when STORE_CONFIG_MFG_DEFAULTS and the variable exists
//   StdDefaults, main  when STORE_CONFIG_DEFAULTS_FIRST (main flagged SKIP_DUPLICATES)
//   main, StdDefaults  otherwise (main flagged SKIP_DUPLICATES after MfgDefaults)
//   volatile           appended by start-up
// Default-store descriptors point into MainStore's image.
#pragma once

#include "store/store_state.h"

// Sets the navigation fields of a descriptor whose StoreBase, StoreSize and
// HeaderLength are set: FirstRecord at the first live head (or the record
// area), FreePtr at the image end (or at FirstRecord for an empty store),
// GuidCount 0, LastRecordSize 0, LastEnumerated none.
VOID OpenStore(VarStore *Store);
// For a writable store after OpenStore: FreePtr after the last record (and
// over one unfinished record behind it), GuidCount, LastRecordSize.
VOID ScanStore(VarStore *Store);
// Descriptor over the current data of variable Name (DefaultsVariableGuid)
// of Main: flags 0x07, header 0, no Ops, opened, not scanned. FALSE (Out
// untouched) when the variable is absent.
BOOLEAN OpenDefaultsStore(const CHAR16 *Name, const VarStore *Main, VarStore *Out);
// Boot time only: the built-in defaults image, the raw section of file
// DefaultsFileGuid in the first firmware volume that has it. Sets StoreBase
// and StoreSize; the buffer is boot-services pool that the caller frees.
// EFI_NOT_FOUND, EFI_INVALID_PARAMETER (no descriptor).
EFI_STATUS OpenBuiltInDefaults(VarStore *Store);
// Builds StoreArray around the opened main store M (copied into its slot)
// and its default stores; scans MainStore; EnumCursor 0.
VOID BuildStoreArray(const VarStore *Main);
// Re-opens the default stores after MainStore's image changed; a default
// store whose variable disappeared becomes empty.
VOID RefreshDefaultsStores(VOID);

// Which copy a reader sees: the first store with a live head of Name/Guid
// (primary outputs, all optional except as needed); with WritableHead given,
// also the first copy at or after it in a store without STORE_FLAG_DEFAULTS
// (WritableHead null when only default stores have it). TRUE when found.
BOOLEAN FindVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINTN *NameSize, VarStore **Store,
                     VarRecord **Head, VarRecord **ChainEnd, VarRecord **WritableHead, VarRecord **WritableEnd,
                     VarStore **WritableStore);

// Everything FindVariable answers about one variable, for the callers that
// want all of it (the write engine): the copy readers see and the copy a
// write changes. Writable* are null when only default stores have it.
struct VariableCopies {
  UINTN NameSize;  // stored name size of the copies (needed to locate data)
  VarStore *Store;
  VarRecord *Head;
  VarRecord *ChainEnd;
  VarStore *WritableStore;
  VarRecord *WritableHead;
  VarRecord *WritableEnd;
};
// FindVariable with every output; Found is zeroed first. TRUE when found.
static inline BOOLEAN FindVariableCopies(const CHAR16 *Name, const EFI_GUID *Guid, VariableCopies *Found) {
  ZeroMem(Found, sizeof(*Found));
  return FindVariable(Name, Guid, &Found->NameSize, &Found->Store, &Found->Head, &Found->ChainEnd,
                      &Found->WritableHead, &Found->WritableEnd, &Found->WritableStore);
}

// Index of Store in StoreArray, or STORE_ARRAY_MAX when it is not a slot.
UINT32 StoreIndexOf(const VarStore *Store);

// TRUE while variables without runtime access are hidden from the read
// services: at run time with RuntimeAccessCheck on.
BOOLEAN RuntimeOnlyVisible(VOID);
