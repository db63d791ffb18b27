// The audit of a store and of the whole store state. The rules A1..A9 and
// D1..D7 are stated in store/store_audit.h, with the invariants each checks.
#include "store/store_audit.h"

#include "platform/audit_hook.h"
#include "platform/guids.h"
#include "store/store_array.h"

namespace {

const CHAR16 kStdDefaultsName[] = u"StdDefaults";
const CHAR16 kMfgDefaultsName[] = u"MfgDefaults";

VarRecord *AreaStart(const VarStore *S) {
  UINT64 Header = S->HeaderLength <= S->StoreSize ? S->HeaderLength : S->StoreSize;
  return S->StoreBase + Header;
}

// The walk every reader makes over S: from the record area start over every
// usable record, stepping over and resuming behind damage [S6..S8, S10].
VarRecord *WalkFirst(const VarStore *S) {
  VarRecord *R = AreaStart(S);
  if (IsRecordUsable(R, S)) return R;
  return NextRecord(R, S);
}

// More steps than the image can hold records: the walk is broken.
UINT64 WalkBound(const VarStore *S) { return S->StoreSize / NVAR_MIN_SIZE + 2; }

BOOLEAN UsesGuidIndex(const VarRecord *R) { return (RecordFlags(R) & (NVAR_FLAG_GUID | NVAR_FLAG_DATA_ONLY)) == 0; }

// [A1..A5].
const char *AnyImageFailure(const VarStore *S, UINT32 Flags) {
  if (S->StoreBase == nullptr) return "A1 store has no image";
  if (S->HeaderLength > S->StoreSize) return "A1 header length beyond the image";
  UINT8 *End = StoreEnd(S);
  if (S->StoreSize >= GUID_TABLE_ENTRY_SIZE && S->GuidTableTop != End - GUID_TABLE_ENTRY_SIZE) {
    return "A1 GuidTableTop is not the image end - 16";
  }
  if (S->FreePtr < AreaStart(S) || S->FreePtr > End) return "A1 free pointer outside the record area";
  if (S->FirstRecord < AreaStart(S) || S->FirstRecord > S->FreePtr) return "A1 first record outside the records";
  if (S->LastEnumerated != nullptr && (S->LastEnumerated < S->StoreBase || S->LastEnumerated >= S->FreePtr)) {
    return "A1 enumeration hint outside the records";
  }
  if (S->GuidCount > GUID_TABLE_MAX_ENTRIES) return "A2 GUID count above 256";
  BOOLEAN FirstSeen = S->FirstRecord == AreaStart(S);
  UINT64 Steps = 0;
  for (VarRecord *R = WalkFirst(S); R != nullptr; R = NextRecord(R, S)) {
    if (++Steps > WalkBound(S)) return "A5 walk does not end";
    if (R == S->FirstRecord) FirstSeen = TRUE;
    if (UsesGuidIndex(R) && R[NVAR_OFFSET_GUID] >= S->GuidCount &&
        GUID_TABLE_ENTRY_SIZE * ((UINT64)R[NVAR_OFFSET_GUID] + 1) <= (UINT64)(End - S->FreePtr)) {
      return "A4 record uses a GUID index the count does not cover";
    }
    if (IsLiveHead(R) && R < S->FirstRecord) return "A5 live head before the first record";
  }
  if (!FirstSeen) return "A5 first record is not a record of the walk";
  UINT64 TableBytes = GUID_TABLE_ENTRY_SIZE * (UINT64)S->GuidCount;
  if (TableBytes <= S->StoreSize) {
    UINT8 *TableBottom = End - TableBytes;
    UINT8 *Erased = S->FreePtr;
    // A write that failed after part or all of its record reached flash
    // leaves the free pointer on that record [W5]: the header bytes there
    // are no longer erased, which makes the store unappendable, and the next
    // write rebuilds it. Only the record's own LastRecordSize bytes may then
    // be programmed.
    if (!(Flags & AUDIT_STRICT) && (UINT64)(End - S->FreePtr) >= NVAR_OFFSET_SIZE + 2 &&
        !IsBufferFilled(S->FreePtr, NVAR_OFFSET_SIZE + 2, 0xFF)) {
      Erased = S->FreePtr + S->LastRecordSize;
    }
    if (Erased < TableBottom && !IsBufferFilled(Erased, (UINTN)(TableBottom - Erased), 0xFF)) {
      return "A3 programmed byte in free space";
    }
  }
  return nullptr;
}

// [A6..A9], on a store whose records tile (checked first).
const char *StrictFailure(const VarStore *S) {
  VarRecord *Last = nullptr;
  UINT64 DataOnly = 0, Links = 0;
  UINT8 Used[GUID_TABLE_MAX_ENTRIES / 8];
  ZeroMem(Used, sizeof(Used));
  VarRecord *R = AreaStart(S);
  while (R < S->FreePtr) {
    if (!IsRecordUsable(R, S)) return "A6 record area holds bytes that are not a usable record";
    UINT8 Flags = RecordFlags(R);
    if (Flags & NVAR_FLAG_DATA_ONLY) DataOnly++;
    if (UsesGuidIndex(R)) Used[R[NVAR_OFFSET_GUID] / 8] |= (UINT8)(1u << (R[NVAR_OFFSET_GUID] % 8));
    if (RecordNext(R) != NVAR_NEXT_NONE) {
      if (!RecordLinksForward(R, S)) return "A8 chain ends in a torn link";
      VarRecord *T = R + RecordNext(R);
      if (!IsRecordUsable(T, S) || !(RecordFlags(T) & NVAR_FLAG_DATA_ONLY)) {
        return "A8 link to a record that is not a usable update record";
      }
      Links++;
    }
    if (IsLiveHead(R)) {
      UINTN NameSize = 0;
      EFI_GUID Guid;
      if (!GetStoredNameSize(R, S, &NameSize) || NameSize <= ((Flags & NVAR_FLAG_ASCII_NAME) ? 1u : 2u)) {
        return "A9 live head without a usable name";
      }
      if (!GetRecordGuid(R, S, &Guid)) return "A9 live head whose GUID does not resolve";
      if (GetRecordData(R, NameSize, S, nullptr) == nullptr) return "A9 live head whose value cannot be located";
    }
    Last = R;
    R += RecordSize(R);
  }
  if (R != S->FreePtr) return "A6 last record does not end at the free pointer";
  if (S->LastRecordSize != 0 && (Last == nullptr || S->LastRecordSize != RecordSize(Last))) {
    return "A6 LastRecordSize is not the last record's size";
  }
  if (Links != DataOnly) return "A8 update record that is not on exactly one chain";
  UINT64 TableBytes = GUID_TABLE_ENTRY_SIZE * (UINT64)S->GuidCount;
  if (TableBytes > (UINT64)(StoreEnd(S) - S->FreePtr)) return "A7 GUID table reaches into the records";
  for (UINT32 I = 0; I < S->GuidCount; I++) {
    const UINT8 *E = S->GuidTableTop - GUID_TABLE_ENTRY_SIZE * I;
    if (IsBufferFilled(E, GUID_TABLE_ENTRY_SIZE, 0xFF)) return "A7 GUID table entry not programmed";
    if (!(Used[I / 8] & (1u << (I % 8)))) return "A7 GUID table entry used by no record";
    for (UINT32 J = 0; J < I; J++) {
      if (CompareMem(E, S->GuidTableTop - GUID_TABLE_ENTRY_SIZE * J, GUID_TABLE_ENTRY_SIZE) == 0) {
        return "A7 GUID table holds a GUID twice";
      }
    }
  }
  for (VarRecord *P = AreaStart(S); P < S->FreePtr; P += RecordSize(P)) {
    if (!IsLiveHead(P)) continue;
    for (VarRecord *Q = P + RecordSize(P); Q < S->FreePtr; Q += RecordSize(Q)) {
      if (IsLiveHead(Q) && SameVariable(P, S, Q, S)) return "A9 two live heads of one variable";
    }
  }
  return nullptr;
}

// ---- Name cache ----

// The name of head R of S as a terminated UTF-16 string in a buffer of the
// audit's own (a name fits a record, so 32768 units hold any).
CHAR16 gName[NVAR_MAX_SIZE / 2 + 1];
BOOLEAN CopyName(const VarRecord *R, const VarStore *S) {
  UINTN Stored = 0;
  if (!GetStoredNameSize(R, S, &Stored)) return FALSE;
  const UINT8 *P = R + RecordNameOffset(R);
  if (RecordFlags(R) & NVAR_FLAG_ASCII_NAME) {
    for (UINTN I = 0; I < Stored; I++) gName[I] = P[I];
  } else {
    for (UINTN I = 0; I < Stored / 2; I++) gName[I] = ReadLe16(P + 2 * I);
  }
  return TRUE;
}

VarStore *NodeStore(const NameCacheNode *N) {
  return N->StoreIndex < gStore->StoreCount ? &gStore->StoreArray[N->StoreIndex] : nullptr;
}

// What NameCacheLookup answers for Name/Guid, without its side effects:
// the node it takes (or null) and whether a miss searches the stores.
NameCacheNode *LookupNode(const CHAR16 *Name, const EFI_GUID *Guid, BOOLEAN *SearchNeeded) {
  const UINT32 Hash = NameCacheHash(Name, Guid);
  NameCacheList *B = NameCacheBucketOf(Hash);
  UINT64 Passed = 0;
  BOOLEAN Stale = FALSE;
  for (NameCacheNode *N = B->Head; N != nullptr; N = N->Next) {
    Passed++;
    if (N->Hash != Hash || !NameCacheKeptMatch(N, Name)) continue;
    VarStore *S = NodeStore(N);
    if (S == nullptr || !IsRecordWellFormed(N->Record, S)) {
      Stale = TRUE;
      continue;
    }
    if (RecordMatches(N->Record, Name, Guid, S, nullptr)) return N;
  }
  *SearchNeeded = Stale || Passed < B->Count;
  return nullptr;
}

// FindVariable with the cache out of the way: the copy a store search finds.
BOOLEAN SearchStores(const CHAR16 *Name, const EFI_GUID *Guid, VarStore **Store, VarRecord **Head) {
  NameCache *Saved = gStore->Cache;
  gStore->Cache = nullptr;
  BOOLEAN Found = FindVariable(Name, Guid, nullptr, Store, Head, nullptr, nullptr, nullptr, nullptr);
  gStore->Cache = Saved;
  return Found;
}

// D3 for one list: well linked, nodes in the carved part of the cache's
// blocks, at most Limit.
const char *ListFailure(const NameCache *C, const NameCacheList *L, UINT64 Limit, UINT64 *Length) {
  UINT64 Count = 0;
  const NameCacheNode *Prev = nullptr;
  for (const NameCacheNode *N = L->Head; N != nullptr; N = N->Next) {
    if (++Count > Limit) return "D3 cache list longer than the pool (a cycle)";
    if (!NameCacheOwnsNode(C, N)) return "D3 cache node outside the used pool";
    if (N->Prev != Prev) return "D3 cache node whose Prev is not the node before it";
    Prev = N;
  }
  if (L->Tail != Prev) return "D3 cache list whose Tail is not its last node";
  *Length = Count;
  return nullptr;
}

// Nodes carved so far from every block (the bound of any list).
UINT64 CarvedNodes(const NameCache *C) {
  UINT64 Bytes = C->Current == nullptr ? C->Pool.Used : C->Installed.Size;
  for (const NameCacheBlock *B = C->Grown; C->Current != nullptr && B != nullptr; B = B->Next) {
    Bytes += B == C->Current ? C->Pool.Used : B->Size - sizeof(NameCacheBlock);
    if (B == C->Current) break;
  }
  return Bytes / sizeof(NameCacheNode) + 1;
}

// Two live heads of one name and GUID (either name form) in S, the earlier
// one a walk of S reaches before R: what the enumeration's shadow check
// finds by walking.
BOOLEAN WalkFindsEarlierTwin(const VarRecord *R, const VarStore *S) {
  EFI_GUID Guid;
  if (!CopyName(R, S) || !GetRecordGuid(R, S, &Guid)) return FALSE;
  for (VarRecord *E = FirstVariable(S); E != nullptr && E < R; E = NextVariable(E, S)) {
    if (RecordMatches(E, gName, &Guid, S, nullptr)) return TRUE;
  }
  return FALSE;
}

// D7: the enumeration's questions answered by the cache agree with walks.
const char *EnumerationAnswerFailure(VOID) {
  for (UINT32 I = 0; I < gStore->StoreCount; I++) {
    VarStore *S = &gStore->StoreArray[I];
    BOOLEAN Unique = FALSE;
    const BOOLEAN Known = NameCacheHeadsUnique(S, &Unique);
    for (VarRecord *R = FirstVariable(S); R != nullptr; R = NextVariable(R, S)) {
      if (Known && Unique && WalkFindsEarlierTwin(R, S)) return "D7 store the cache holds free of twins has two heads of a variable";
      UINT32 Earliest = 0;
      if (!NameCacheEarliestCopy(R, S, &Earliest)) continue;
      UINT32 First = I;
      for (UINT32 K = 0; K < I && First == I; K++) {
        VarStore *E = &gStore->StoreArray[K];
        for (VarRecord *Q = FirstVariable(E); Q != nullptr; Q = NextVariable(Q, E)) {
          if (SameVariable(R, S, Q, E)) {
            First = K;
            break;
          }
        }
      }
      if (Earliest != First) return "D7 cache places a variable's earliest copy in another store than a walk";
    }
  }
  return nullptr;
}

const char *CacheFailure(UINT32 Flags) {
  NameCache *C = gStore->Cache;
  if (C->Pool.Used > C->Pool.Size) return "D3 cache pool used beyond its size";
  if (C->BucketCount == 0 || (C->BucketCount & (C->BucketCount - 1)) != 0) {
    return "D3 bucket count is not a power of two";
  }
  const UINT64 Limit = CarvedNodes(C);
  UINT64 Length = 0;
  if (const char *M = ListFailure(C, &C->FreeList, Limit, &Length)) return M;
  if (Length != C->FreeList.Count) return "D3 free list Count is not its length";
  UINT64 Linked = 0, Homeless = 0;
  for (UINT32 B = 0; B < C->BucketCount; B++) {
    NameCacheList *L = &C->Buckets[B];
    if (const char *M = ListFailure(C, L, Limit, &Length)) return M;
    if (Length > L->Count) return "D3 bucket holds more nodes than its Count";
    Linked += Length;
    Homeless += L->Count - Length;
    for (NameCacheNode *N = L->Head; N != nullptr; N = N->Next) {
      if ((N->Hash & (C->BucketCount - 1)) != B) return "D3 cache node in a bucket its hash does not select";
      VarStore *S = NodeStore(N);
      if (S == nullptr || !IsRecordWellFormed(N->Record, S)) continue;  // stale: a lookup searches [K2]
      if (!IsLiveHead(N->Record)) return "D4 cache node on a record that is not a live head";
      // A head whose name has no terminator matches no lookup: its node is
      // inert, like a stale one.
      if (!CopyName(N->Record, S)) continue;
      EFI_GUID Guid;
      if (!GetRecordGuid(N->Record, S, &Guid)) ZeroMem(&Guid, sizeof(Guid));
      if (NameCacheHash(gName, &Guid) != N->Hash) return "D4 cache node whose hash is not its name's and GUID's";
      // Kept holds the 2nd..8th units up to the terminator, then zeros.
      BOOLEAN Ended = gName[0] == 0;
      for (UINT32 I = 0; I < NAME_CACHE_KEPT_UNITS; I++) {
        if (!Ended && gName[I + 1] == 0) Ended = TRUE;
        CHAR16 Want = Ended ? 0 : gName[I + 1];
        if (N->Kept[I] != Want) return "D4 cache node whose kept units are not its name's";
      }
      if (N->ChainEnd != nullptr) {
        BOOLEAN OnChain = FALSE;
        VarRecord *P = N->Record;
        for (UINT64 Step = 0; Step < WalkBound(S) && IsRecordUsable(P, S); Step++) {
          if (P == N->ChainEnd) OnChain = TRUE;
          if (OnChain || !RecordLinksForward(P, S)) break;
          P += RecordNext(P);
        }
        if (!OnChain) return "D4 cached chain end is not a record of the head's chain";
      }
      if (!(Flags & AUDIT_SEARCH)) continue;
      BOOLEAN Search = FALSE;
      if (LookupNode(gName, &Guid, &Search) != N) continue;  // shadowed by an earlier node
      VarStore *Found = nullptr;
      VarRecord *Head = nullptr;
      if (!SearchStores(gName, &Guid, &Found, &Head) || Head != N->Record || Found != S) {
        return "D5 cache node is not the copy a store search finds";
      }
    }
  }
  if (Linked != C->Nodes) return "D3 cache node total is not the nodes in its buckets";
  if (Homeless != C->Homeless) return "D3 heads counted without a node are not the buckets' shortfall";
  if (!(Flags & AUDIT_SEARCH)) return nullptr;
  for (UINT32 I = 0; I < gStore->StoreCount; I++) {
    VarStore *S = &gStore->StoreArray[I];
    for (VarRecord *R = FirstVariable(S); R != nullptr; R = NextVariable(R, S)) {
      EFI_GUID Guid;
      if (!CopyName(R, S) || !GetRecordGuid(R, S, &Guid)) continue;
      VarStore *Found = nullptr;
      VarRecord *Head = nullptr;
      if (!SearchStores(gName, &Guid, &Found, &Head) || Head != R) continue;  // not the copy readers see
      BOOLEAN Search = FALSE;
      NameCacheNode *N = LookupNode(gName, &Guid, &Search);
      if (N != nullptr ? N->Record != R : !Search) return "D6 live variable the cache cannot reach";
    }
  }
  return EnumerationAnswerFailure();
}

const char *DefaultsStoreFailure(const VarStore *S, UINT32 Flags) {
  if (S->StoreSize == 0) return nullptr;
  const VarStore *M = gStore->MainStore;
  if (M == nullptr || S->StoreBase < M->StoreBase || S->StoreBase + S->StoreSize > StoreEnd(M)) {
    return "D2 default store outside the main store's image";
  }
  if (!(Flags & AUDIT_SEARCH)) return nullptr;
  const CHAR16 *const Names[] = {kStdDefaultsName, kMfgDefaultsName};
  for (const CHAR16 *Name : Names) {
    VarStore Current;
    if (OpenDefaultsStore(Name, M, &Current) && Current.StoreBase == S->StoreBase &&
        Current.StoreSize == S->StoreSize) {
      return nullptr;
    }
  }
  return "D2 default store that is not the current data of a defaults variable";
}

}  // namespace

const char *StoreAuditFailure(const VarStore *S, UINT32 Flags) {
  if (S == nullptr) return "A1 no store";
  if (const char *M = AnyImageFailure(S, Flags)) return M;
  if (Flags & AUDIT_STRICT) return StrictFailure(S);
  return nullptr;
}

const char *DriverAuditFailure(UINT32 Flags) {
  StoreState *St = gStore;
  if (St->StoreCount > STORE_ARRAY_MAX) return "D1 StoreCount above the array";
  if (St->MainStore != nullptr && StoreIndexOf(St->MainStore) == STORE_ARRAY_MAX) return "D1 MainStore is not a slot";
  if (St->VolatileStore != nullptr && StoreIndexOf(St->VolatileStore) == STORE_ARRAY_MAX) {
    return "D1 VolatileStore is not a slot";
  }
  if (St->EnumCursor > St->StoreCount) return "D1 enumeration cursor beyond the stores";
  for (UINT32 I = 0; I < St->StoreCount; I++) {
    const VarStore *S = &St->StoreArray[I];
    const char *M = (S->StoreFlags & STORE_FLAG_DEFAULTS) ? DefaultsStoreFailure(S, Flags) : StoreAuditFailure(S, Flags);
    if (M != nullptr) return M;
  }
  if (St->Cache != nullptr) return CacheFailure(Flags);
  return nullptr;
}

VOID AuditAfterWrite(VOID) {
#ifdef VARSTORE_AUDIT
  const char *Failure = DriverAuditFailure(0);
  if (Failure != nullptr) PlatformAuditFailed(Failure);
#endif
}
