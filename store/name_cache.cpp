// The name cache: 27 buckets of nodes over the live head records of
// StoreArray, a free list of released nodes and a 64 KiB node pool.
// Invariants [K1..K3] are stated in name_cache.h.
#include "store/name_cache.h"

#include "store/store_array.h"

namespace {

// First code unit of head record R's name (0 when the record holds none) and
// up to seven following units into Kept (zero-filled). Reads stay inside the
// record.
CHAR16 RecordNameUnits(const VarRecord *R, const VarStore *S, CHAR16 *Kept) {
  if (Kept != nullptr) ZeroMem(Kept, sizeof(CHAR16) * NAME_CACHE_KEPT_UNITS);
  if (!IsRecordWellFormed(R, S)) return 0;
  UINT64 Size = RecordSize(R);
  UINT64 P = RecordNameOffset(R);
  BOOLEAN Ascii = (RecordFlags(R) & NVAR_FLAG_ASCII_NAME) != 0;
  UINT64 Step = Ascii ? 1 : 2;
  CHAR16 First = 0;
  for (UINT32 I = 0; I < NAME_CACHE_KEPT_UNITS; I++, P += Step) {
    if (P + Step > Size) break;
    CHAR16 C = Ascii ? (CHAR16)R[P] : (CHAR16)ReadLe16(R + P);
    if (C == 0) break;
    if (I == 0) {
      First = C;
    } else if (Kept != nullptr) {
      Kept[I - 1] = C;
    }
  }
  return First;
}

NameCacheList *BucketOf(NameCache *C, UINT32 Bucket) { return &C->Buckets[Bucket < NAME_CACHE_BUCKETS ? Bucket : NAME_CACHE_OTHER_BUCKET]; }

// The store a node points into, or null when its index is no longer a slot.
VarStore *NodeStore(const NameCacheNode *Node) {
  if (Node->StoreIndex >= gStore->StoreCount) return nullptr;
  return &gStore->StoreArray[Node->StoreIndex];
}


VOID AppendTo(NameCacheList *List, NameCacheNode *Node) {
  Node->Next = nullptr;
  Node->Prev = List->Tail;
  if (List->Tail != nullptr) {
    List->Tail->Next = Node;
  } else {
    List->Head = Node;
  }
  List->Tail = Node;
}

VOID Unlink(NameCacheList *List, NameCacheNode *Node) {
  if (Node->Prev != nullptr) {
    Node->Prev->Next = Node->Next;
  } else {
    List->Head = Node->Next;
  }
  if (Node->Next != nullptr) {
    Node->Next->Prev = Node->Prev;
  } else {
    List->Tail = Node->Prev;
  }
  Node->Next = nullptr;
  Node->Prev = nullptr;
}

// [K3] a node from the pool, else the most recently released one.
NameCacheNode *TakeNode(NameCache *C) {
  if (C->Pool.Base != nullptr && C->Pool.Used + sizeof(NameCacheNode) <= C->Pool.Size) {
    NameCacheNode *Node = (NameCacheNode *)(C->Pool.Base + C->Pool.Used);
    C->Pool.Used += sizeof(NameCacheNode);
    return Node;
  }
  NameCacheNode *Node = C->FreeList.Tail;
  if (Node == nullptr) return nullptr;
  Unlink(&C->FreeList, Node);
  C->FreeList.Count--;
  return Node;
}

// Inserts Node into List in front of Before (at the tail when Before is null).
VOID InsertBefore(NameCacheList *List, NameCacheNode *Node, NameCacheNode *Before) {
  if (Before == nullptr) {
    AppendTo(List, Node);
    return;
  }
  Node->Next = Before;
  Node->Prev = Before->Prev;
  if (Before->Prev != nullptr) {
    Before->Prev->Next = Node;
  } else {
    List->Head = Node;
  }
  Before->Prev = Node;
}

// [K1, K3] counts Head in its bucket and gives it a node when one is left,
// linked in front of Before (or at the tail).
VOID AddNode(VarRecord *Head, const VarStore *Store, NameCacheNode *Before) {
  NameCache *C = gStore->Cache;
  if (C == nullptr) return;
  CHAR16 Kept[NAME_CACHE_KEPT_UNITS];
  UINT32 Bucket = NameCacheBucket(RecordNameUnits(Head, Store, Kept));
  UINT32 Index = StoreIndexOf(Store);
  // The count grows with or without a node; a head outside StoreArray gets
  // none (a node must name its store by index).
  BucketOf(C, Bucket)->Count++;
  if (Index >= STORE_ARRAY_MAX) return;
  NameCacheNode *Node = TakeNode(C);
  if (Node == nullptr && Before != nullptr) {
    // No node left: the later store's copy gives its node up, since a
    // lookup by name and GUID must never reach it first; that copy is
    // still counted, so a lookup that needs it searches the stores.
    Before->Record = Head;
    Before->ChainEnd = nullptr;
    Before->StoreIndex = Index;
    return;
  }
  if (Node == nullptr) return;
  Node->Record = Head;
  Node->ChainEnd = nullptr;
  Node->StoreIndex = Index;
  CopyMem(Node->Kept, Kept, sizeof(Kept));
  Node->Bucket = (UINT8)Bucket;
  InsertBefore(BucketOf(C, Bucket), Node, Before);
}

// Same name and GUID, whatever the volatility of the two stores.
BOOLEAN SameNameAndGuid(const VarRecord *R1, const VarStore *S1, const VarRecord *R2, const VarStore *S2) {
  VarStore Alike = *S2;
  Alike.StoreFlags = (UINT8)((Alike.StoreFlags & ~STORE_FLAG_NON_VOLATILE) | (S1->StoreFlags & STORE_FLAG_NON_VOLATILE));
  return SameVariable(R1, S1, R2, &Alike);
}

}  // namespace

UINT32 NameCacheBucket(CHAR16 FirstUnit) {
  if (FirstUnit >= u'A' && FirstUnit <= u'Z') return FirstUnit - u'A';
  if (FirstUnit >= u'a' && FirstUnit <= u'z') return FirstUnit - u'a';
  return NAME_CACHE_OTHER_BUCKET;
}

BOOLEAN NameCacheKeptMatch(const NameCacheNode *Node, const CHAR16 *Name) {
  BOOLEAN Ended = (Name[0] == 0);
  const CHAR16 *Q = Name + 1;
  for (UINT32 I = 0; I < NAME_CACHE_KEPT_UNITS; I++) {
    CHAR16 K = Node->Kept[I];
    if (K == 0) return TRUE;
    CHAR16 U = Ended ? 0 : *Q;
    if (U != K) return FALSE;
    if (U == 0) Ended = TRUE;
    else Q++;
  }
  return TRUE;
}

VOID NameCacheInstall(VOID *PoolBase, UINT64 PoolSize) {
  NameCache *C = &gStore->CacheData;
  ZeroMem(C, sizeof(*C));
  C->Pool.Base = (UINT8 *)PoolBase;
  C->Pool.Size = PoolBase != nullptr ? PoolSize : 0;
  gStore->Cache = C;
}

VOID NameCacheDrop(VOID) { gStore->Cache = nullptr; }

NameCacheNode *NameCacheLookup(const CHAR16 *Name, const EFI_GUID *Guid, UINTN *NameSize, VarStore **Store,
                               BOOLEAN *SearchNeeded) {
  NameCache *C = gStore->Cache;
  if (SearchNeeded != nullptr) *SearchNeeded = TRUE;
  if (C == nullptr || Name == nullptr || Guid == nullptr) return nullptr;
  NameCacheList *Bucket = BucketOf(C, NameCacheBucket(Name[0]));
  UINT64 Passed = 0;
  BOOLEAN StaleSeen = FALSE;
  for (NameCacheNode *Node = Bucket->Head; Node != nullptr; Node = Node->Next) {
    Passed++;
    if (!NameCacheKeptMatch(Node, Name)) continue;
    VarStore *S = NodeStore(Node);
    // [K2] a node whose record is gone is stale: it proves nothing.
    if (S == nullptr || !IsRecordWellFormed(Node->Record, S)) {
      StaleSeen = TRUE;
      continue;
    }
    UINTN Size = 0;
    if (!RecordMatches(Node->Record, Name, Guid, S, &Size)) continue;
    VarRecord *End = FindChainEnd(Node->ChainEnd != nullptr ? Node->ChainEnd : Node->Record, S);
    if (End == nullptr) End = FindChainEnd(Node->Record, S);
    Node->ChainEnd = End;
    if (NameSize != nullptr) *NameSize = Size;
    if (Store != nullptr) *Store = S;
    return Node;
  }
  // [K1] fewer nodes than head records: some live only in the stores.
  if (SearchNeeded != nullptr) *SearchNeeded = StaleSeen || Passed < Bucket->Count;
  return nullptr;
}

VOID NameCacheAdd(VarRecord *Head, const VarStore *Store) { AddNode(Head, Store, nullptr); }

VOID NameCacheUpdate(VarRecord *Head, const VarStore *Store) {
  NameCache *C = gStore->Cache;
  if (C == nullptr) return;
  UINT32 Bucket = NameCacheBucket(RecordNameUnits(Head, Store, nullptr));
  UINT32 Index = StoreIndexOf(Store);
  NameCacheNode *Later = nullptr;
  if (Index < STORE_ARRAY_MAX) {
    for (NameCacheNode *Node = BucketOf(C, Bucket)->Head; Node != nullptr; Node = Node->Next) {
      VarStore *S = NodeStore(Node);
      if (S == nullptr || !IsRecordWellFormed(Node->Record, S)) continue;
      if (SameVariable(Node->Record, S, Head, Store)) {
        // A second live head of the variable further on in the same store
        // (a foreign or damaged image) is not what a store search finds:
        // the lowest address wins there, so it wins here too.
        if (Node->StoreIndex == Index && Node->Record < Head && IsLiveHead(Node->Record)) return;
        Node->Record = Head;
        Node->ChainEnd = nullptr;
        Node->StoreIndex = Index;
        return;
      }
      // The same name and GUID held by a later store of the other volatility
      // (a main and a volatile copy) is a different variable to SameVariable,
      // but a lookup compares only name and GUID and takes the first node:
      // the earlier store's node goes in front, so that the cache answers
      // what a search of the stores answers.
      if (Later == nullptr && Node->StoreIndex > Index && SameNameAndGuid(Node->Record, S, Head, Store)) {
        Later = Node;
      }
    }
  }
  AddNode(Head, Store, Later);
}

VOID NameCacheRemove(NameCacheNode *Node) {
  NameCache *C = gStore->Cache;
  if (C == nullptr || Node == nullptr) return;
  // The node keeps its bucket, so removing it never reads the store.
  NameCacheList *Bucket = BucketOf(C, Node->Bucket);
  Unlink(Bucket, Node);
  if (Bucket->Count > 0) Bucket->Count--;
  AppendTo(&C->FreeList, Node);
  C->FreeList.Count++;
}

VOID NameCacheForget(const CHAR16 *Name, const EFI_GUID *Guid, const VarStore *Deleted) {
  NameCacheNode *Node = NameCacheLookup(Name, Guid, nullptr, nullptr, nullptr);
  if (Node == nullptr) return;
  if (Deleted != nullptr && (Deleted->StoreFlags & STORE_FLAG_NON_VOLATILE)) {
    for (UINT32 I = 0; I < gStore->StoreCount; I++) {
      VarStore *S = &gStore->StoreArray[I];
      if (S == Deleted) continue;
      const UINT8 Both = STORE_FLAG_NON_VOLATILE | STORE_FLAG_DEFAULTS;
      if ((S->StoreFlags & Both) != Both) continue;
      VarRecord *R = FindVariableInStore(Name, Guid, S, nullptr);
      if (R == nullptr) continue;
      // The default value is visible again.
      Node->Record = R;
      Node->ChainEnd = nullptr;
      Node->StoreIndex = I;
      return;
    }
  }
  NameCacheRemove(Node);
}

VOID NameCacheRebuild(VOID) {
  NameCache *C = gStore->Cache;
  if (C == nullptr) return;
  ZeroMem(C->Buckets, sizeof(C->Buckets));
  ZeroMem(&C->FreeList, sizeof(C->FreeList));
  C->Pool.Used = 0;
  // Later stores first: an earlier store's copy then takes over the node of
  // the same variable, so each node ends at the copy FindVariable reads.
  for (UINT32 I = gStore->StoreCount; I-- > 0;) {
    VarStore *S = &gStore->StoreArray[I];
    // NameCacheUpdate keeps the node on the first of two live heads of a
    // variable in one store, as a store search finds it.
    for (VarRecord *R = FirstVariable(S); R != nullptr; R = NextVariable(R, S)) NameCacheUpdate(R, S);
  }
}
