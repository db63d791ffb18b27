// GetVariable and GetNextVariableName over the union of StoreArray.
//
// Enumeration state: EnumCursor (the store in which the last step ended) and
// each store's LastEnumerated. Both are hints: a step whose name is not in the
// cursor's store restarts at store 0, so interleaved enumerations and a
// rebuilt array cost a search, never a wrong or missing name.
#include "store/variable_read.h"

#include "store/store_array.h"

namespace {

// TRUE when some live head of Stores[0 .. Count) of S's volatility names
// the same variable as R. The name may be stored in the other form there: a
// search by name matches either form, so that copy is the one read, and R
// listed as well would be listed twice (and, handed back without a cursor,
// restart the walk at the earlier store). Over StoreArray the name cache
// knows the earliest store holding each variable (name_cache.h K5); walking
// the earlier stores for every variable made an enumeration cost the product
// of the stores' sizes, so the walk is left for when the cache cannot answer.
BOOLEAN HeldByEarlierStore(const VarRecord *R, const VarStore *S, VarStore *Stores, UINT32 Count) {
  UINT32 Earliest = 0;
  if (Stores == gStore->StoreArray && NameCacheEarliestCopy(R, S, &Earliest)) return Earliest < Count;
  for (UINT32 K = 0; K < Count; K++) {
    VarStore *Earlier = &Stores[K];
    if ((Earlier->StoreFlags ^ S->StoreFlags) & STORE_FLAG_NON_VOLATILE) continue;
    for (VarRecord *Q = FirstVariable(Earlier); Q != nullptr; Q = NextVariable(Q, Earlier)) {
      if (SameNameInEitherForm(R, S, Q, Earlier)) return TRUE;
    }
  }
  return FALSE;
}

}  // namespace

namespace {

// GetVariableCore's work, in the platform's own calling convention. Both
// services are EFIAPI (ms_abi) entry points, and an ms_abi function that
// calls ordinary code saves and restores ten XMM registers: SmmGetVariable
// calling the EFIAPI GetVariableCore paid that twice per read. The
// arguments were checked by the caller.
EFI_STATUS ReadVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes, UINTN *DataSize,
                        VOID *Data) {
  UINTN NameSize = 0;
  VarStore *Store = nullptr;
  VarRecord *Head = nullptr;
  VarRecord *End = nullptr;
  // A cache hit answers what FindVariable answers for a reader (it asks the
  // cache first and returns its node as found): the same node, store, head
  // and chain end, without the second call; the node also holds the value
  // and attributes the code below would find for them. A miss that the cache cannot
  // settle (heads without a node, a stale node) searches the stores as
  // before; a settled miss is NOT_FOUND without a search, as there.
  BOOLEAN SearchNeeded = TRUE;
  NameCacheNode *Node = NameCacheLookup(VariableName, VendorGuid, &NameSize, &Store, &SearchNeeded);
  if (Node != nullptr) {
    // [K7] the node holds what GetChainEndData and GetRecordAttributes
    // answer for its chain end and head at the current change count.
    if (RuntimeOnlyVisible() && !(RecordFlags(Node->Record) & NVAR_FLAG_RUNTIME)) return EFI_NOT_FOUND;
    if (Node->ChainEnd == nullptr) return EFI_NOT_FOUND;
    if (Node->DataOffset == 0) return EFI_ABORTED;
    const UINTN Have = *DataSize;
    const UINTN Need = Node->DataSize;
    *DataSize = Need;
    EFI_STATUS Status = EFI_SUCCESS;
    if (Have < Need) {
      Status = EFI_BUFFER_TOO_SMALL;
    } else if (Need != 0) {
      CopyMem(Data, Node->ChainEnd + Node->DataOffset, Need);  // Data is there: a non-zero size came with a buffer (checked above)
    }
    if (Attributes != nullptr && Node->Attributes != NAME_CACHE_NO_ATTRIBUTES) *Attributes = Node->Attributes;
    return Status;
  }
  if (gStore->Cache != nullptr && !SearchNeeded) {
    return EFI_NOT_FOUND;
  } else if (!FindVariable(VariableName, VendorGuid, &NameSize, &Store, &Head, &End, nullptr, nullptr, nullptr)) {
    return EFI_NOT_FOUND;
  }
  if (RuntimeOnlyVisible() && !(RecordFlags(Head) & NVAR_FLAG_RUNTIME)) return EFI_NOT_FOUND;
  // ReadVariableData(End) less its second chain walk: End is what
  // FindChainEnd just answered for the search, a usable record that no
  // usable update follows, so the walk from it would end at it again.
  if (End == nullptr) return EFI_NOT_FOUND;
  UINTN Need = 0;
  const UINT8 *Source = GetChainEndData(End, NameSize, Store, &Need);
  EFI_STATUS Status = EFI_SUCCESS;
  if (Source == nullptr) {
    Status = EFI_ABORTED;
  } else {
    const UINTN Have = *DataSize;
    *DataSize = Need;
    if (Have < Need) {
      Status = EFI_BUFFER_TOO_SMALL;
    } else if (Need != 0) {
      CopyMem(Data, Source, Need);  // Data is there: a non-zero size came with a buffer (checked above)
    }
  }
  if ((EFI_ERROR(Status) && Status != EFI_BUFFER_TOO_SMALL) || Attributes == nullptr) return Status;
  // Attributes are reported with EFI_BUFFER_TOO_SMALL as well.
  GetRecordAttributes(Head, Store, Attributes);
  return Status;
}

}  // namespace

EFI_STATUS EFIAPI SmmGetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                                 UINTN *DataSize, VOID *Data) {
  if (VariableName == nullptr || VendorGuid == nullptr || DataSize == nullptr ||
      (Data == nullptr && *DataSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  for (const GetVariableHook *Hook = gStore->GetVariableHooks; Hook != nullptr && *Hook != nullptr; Hook++) {
    EFI_STATUS Status = (*Hook)(VariableName, VendorGuid, Attributes, DataSize, Data);
    if (Status != EFI_UNSUPPORTED) return Status;
  }
  return ReadVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI GetVariableCore(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                                  UINTN *DataSize, VOID *Data) {
  // Internal readers call this directly, so the name is checked here too: the
  // lookup reads it.
  if (VariableName == nullptr || VendorGuid == nullptr || DataSize == nullptr ||
      (Data == nullptr && *DataSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  return ReadVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI SmmGetNextVariableName(UINTN *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid) {
  if (VariableNameSize == nullptr || VariableName == nullptr || VendorGuid == nullptr) return EFI_INVALID_PARAMETER;
  // The caller's name must end inside the caller's buffer.
  UINTN Units = *VariableNameSize / sizeof(CHAR16);
  if (StrnLen16(VariableName, Units) >= Units) return EFI_INVALID_PARAMETER;
  return GetNextAcrossStores(VariableNameSize, VariableName, VendorGuid, gStore->StoreCount, gStore->StoreArray,
                             &gStore->EnumCursor, RuntimeOnlyVisible());
}

EFI_STATUS GetNextAcrossStores(UINTN *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid,
                               UINT32 StoreCount, VarStore *Stores, UINT32 *Cursor, BOOLEAN RuntimeOnly) {
  if (VariableNameSize == nullptr || VariableName == nullptr || VendorGuid == nullptr) return EFI_INVALID_PARAMETER;
  if (Stores == nullptr) StoreCount = 0;
  const CHAR16 FirstUnit = VariableName[0];
  if (FirstUnit == 0 && Cursor != nullptr) *Cursor = 0;
  UINT32 N = Cursor != nullptr ? *Cursor : 0;
  if (N >= StoreCount) N = 0;  // a cursor from a larger array starts over
  EFI_STATUS Status = EFI_INVALID_PARAMETER;
  while (N < StoreCount) {
    VarStore *S = &Stores[N];
    VarRecord *R = nullptr;
    Status = FindNextInStore(VariableName, VendorGuid, S, RuntimeOnly, &R);
    if (!EFI_ERROR(Status) && (S->StoreFlags & STORE_FLAG_SKIP_DUPLICATES)) {
      // The record tested against the earlier stores is the one that gets
      // named: GetRecordName would otherwise move on from a head it cannot
      // name to one an earlier store holds. Stepping on past a held head
      // keeps the in-store rules FindNextInStore applies (runtime heads
      // only, no head an earlier head of the same variable in S shadows),
      // so each name/GUID is listed once across the array.
      R = NameableRecord(R, S, RuntimeOnly, FALSE);
      while (R != nullptr && HeldByEarlierStore(R, S, Stores, N)) {
        R = NextVariable(R, S);
        while (RuntimeOnly && R != nullptr && !(RecordFlags(R) & NVAR_FLAG_RUNTIME)) R = NextVariable(R, S);
        R = NameableRecord(R, S, RuntimeOnly, TRUE);
      }
      if (R == nullptr) {
        S->LastEnumerated = nullptr;
        Status = EFI_NOT_FOUND;
      }
    }
    if (!EFI_ERROR(Status)) {
      Status = GetRecordName(R, VariableName, VariableNameSize, VendorGuid, S, RuntimeOnly);
      if (Status != EFI_NOT_FOUND) {
        if (EFI_ERROR(Status)) VariableName[0] = FirstUnit;
        if (Cursor != nullptr) *Cursor = N;
        return Status;
      }
      S->LastEnumerated = nullptr;
    }
    if (Status == EFI_NOT_FOUND) {
      // S has nothing more: enter the next store at its first variable.
      VariableName[0] = 0;
    } else if (N != 0 && Cursor != nullptr && N == *Cursor) {
      // The name is not in the store where the last step ended (another
      // enumeration moved the cursor): search from the first store.
      *Cursor = 0;
      N = 0;
      continue;
    }
    N++;
  }
  if (Cursor != nullptr) *Cursor = 0;
  return Status;
}
