// The name cache: buckets chosen by a hash of the whole name and GUID, a
// free list of released nodes and node blocks (the installed pool, then
// blocks of SMRAM pages grown on demand). Invariants K1..K6 are stated in
// name_cache.h.
#include "store/name_cache.h"

#include "platform/audit_hook.h"
#include "store/driver_state.h"
#include "store/store_array.h"

namespace {

// The code units packed four to a 64-bit word, one multiply per word (the
// last, partial word zero-filled: units are never 0, so no two names pack
// alike), one for the GUID (its two halves folded first), then a final mix
// so that the low bits, the ones that choose the bucket, depend on every
// input bit: names such as Var1 .. Var5000 differ only in a few bits of
// their last units. Every lookup pays for this, so it stays a short chain
// of multiplies; a multiply per unit made the hash the longest part of a
// cached GetVariable.
constexpr UINT64 kHashSeed = 0x9E3779B97F4A7C15ull;
constexpr UINT64 kHashMul = 0xFF51AFD7ED558CCDull;

struct UnitHasher {
  UINT64 H = kHashSeed;
  UINT64 Word = 0;
  UINT32 Shift = 0;
  VOID Add(CHAR16 U) {
    Word |= (UINT64)U << Shift;
    Shift += 16;
    if (Shift == 64) {
      H = (H ^ Word) * kHashMul;
      Word = 0;
      Shift = 0;
    }
  }
  UINT64 End() const { return (H ^ Word) * kHashMul; }
};

UINT32 FinishHash(UINT64 H, const UINT8 *Guid) {
  const UINT64 G = ReadLe64(Guid) ^ ((ReadLe64(Guid + 8) << 31) | (ReadLe64(Guid + 8) >> 33));
  H = (H ^ G) * kHashMul;
  H ^= H >> 32;
  H *= 0xC4CEB9FE1A85EC53ull;
  return (UINT32)(H >> 32);
}

// [K4] The hash of head record R's name (its units as a reader compares
// them, a one-byte name widened) and GUID, and the name's 2nd..8th code
// units into Kept (optional, zero-filled). Reads stay inside the record
// [S2]; a name without terminator is hashed up to the record's end (no
// lookup can match it), a GUID that does not resolve as zeros.
UINT32 RecordHash(const VarRecord *R, const VarStore *S, CHAR16 *Kept) {
  if (Kept != nullptr) ZeroMem(Kept, sizeof(CHAR16) * NAME_CACHE_KEPT_UNITS);
  UnitHasher H;
  EFI_GUID Guid;
  ZeroMem(&Guid, sizeof(Guid));
  if (IsRecordWellFormed(R, S)) {
    const UINT64 Size = RecordSize(R);
    const BOOLEAN Ascii = (RecordFlags(R) & NVAR_FLAG_ASCII_NAME) != 0;
    const UINT64 Step = Ascii ? 1 : 2;
    UINT64 P = RecordNameOffset(R);
    for (UINT32 I = 0; P + Step <= Size; I++, P += Step) {
      CHAR16 C = Ascii ? (CHAR16)R[P] : (CHAR16)ReadLe16(R + P);
      if (C == 0) break;
      H.Add(C);
      if (Kept != nullptr && I >= 1 && I <= NAME_CACHE_KEPT_UNITS) Kept[I - 1] = C;
    }
    GetRecordGuid(R, S, &Guid);
  }
  return FinishHash(H.End(), (const UINT8 *)&Guid);
}

NameCacheList *BucketOf(NameCache *C, UINT32 Hash) { return &C->Buckets[Hash & (C->BucketCount - 1)]; }

// The store a node points into, or null when its index is no longer a slot.
VarStore *NodeStore(const NameCacheNode *Node) {
  if (Node->StoreIndex >= gStore->StoreCount) return nullptr;
  return &gStore->StoreArray[Node->StoreIndex];
}

// NameCacheHash, and the name's units (terminator not counted) into *Units:
// a lookup measures the name in the same pass.
UINT32 HashName(const CHAR16 *Name, const EFI_GUID *Guid, UINTN *Units) {
  UnitHasher H;
  const CHAR16 *P = Name;
  for (; *P != 0; P++) H.Add(*P);
  *Units = (UINTN)(P - Name);
  return FinishHash(H.End(), (const UINT8 *)Guid);
}

// [K7] RecordMatches for a node checked at the current change count: its
// record is well-formed in S, so every byte of its Size may be read, and its
// GUID resolved when it was checked. Name has Units units before its
// terminator. The same answer as RecordMatches, with the bounds it tests
// known from the check.
BOOLEAN CheckedNodeMatches(const NameCacheNode *Node, const VarStore *S, const CHAR16 *Name, UINTN Units,
                           const EFI_GUID *Guid, UINTN *NameSize) {
  const VarRecord *R = Node->Record;
  const UINT8 Flags = RecordFlags(R);
  const UINT8 *G = (Flags & NVAR_FLAG_GUID) ? R + NVAR_OFFSET_GUID
                                             : S->GuidTableTop - (UINTN)GUID_TABLE_ENTRY_SIZE * R[NVAR_OFFSET_GUID];
  const UINT8 *W = (const UINT8 *)Guid;
  if (ReadLe64(G) != ReadLe64(W) || ReadLe64(G + 8) != ReadLe64(W + 8)) return FALSE;
  const UINT64 Size = RecordSize(R);
  const UINT8 *P = R + RecordNameOffset(R);
  const UINT64 Room = Size - RecordNameOffset(R);
  if (Flags & NVAR_FLAG_ASCII_NAME) {
    if ((UINT64)Units + 1 > Room || P[Units] != 0) return FALSE;
    for (UINTN I = 0; I < Units; I++) {
      if ((CHAR16)P[I] != Name[I]) return FALSE;
    }
    *NameSize = Units + 1;
    return TRUE;
  }
  if (2 * ((UINT64)Units + 1) > Room || ReadLe16(P + 2 * Units) != 0) return FALSE;
  for (UINTN I = 0; I < Units; I++) {
    if (ReadLe16(P + 2 * I) != Name[I]) return FALSE;
  }
  *NameSize = 2 * (Units + 1);
  return TRUE;
}

// [K7] The findings a lookup keeps on a node it has just checked in S
// (stored name size Size).
VOID KeepFindings(NameCacheNode *Node, VarStore *S, UINTN Size) {
  UINTN DataSize = 0;
  const UINT8 *Data = GetChainEndData(Node->ChainEnd, Size, S, &DataSize);
  // Data lie behind the ten header bytes of ChainEnd, and inside its Size.
  Node->DataOffset = Data != nullptr ? (UINT16)(Data - Node->ChainEnd) : 0;
  Node->DataSize = Data != nullptr ? (UINT16)DataSize : 0;
  UINT32 Attributes = 0;
  Node->Attributes = EFI_ERROR(GetRecordAttributes(Node->Record, S, &Attributes)) ? (UINT8)NAME_CACHE_NO_ATTRIBUTES
                                                                                  : (UINT8)Attributes;
}

// The chain end of Node's head, which was just found well-formed in S and
// matching with stored name size Size: walked on from the cached end, or
// from the head when there is none. A chain that starts at the head (never
// updated, or a first lookup) skips repeating the head's format test.
VarRecord *CheckedChainEnd(const NameCacheNode *Node, VarStore *S, UINTN Size) {
  VarRecord *End = Node->ChainEnd != nullptr && Node->ChainEnd != Node->Record ? FindChainEnd(Node->ChainEnd, S)
                                                                                 : FindChainEndOfSound(Node->Record, S, Size);
  if (End == nullptr) End = FindChainEnd(Node->Record, S);
  return End;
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

// Nodes follow a grown block's header.
UINT8 *BlockNodes(NameCacheBlock *B) { return (UINT8 *)B + sizeof(NameCacheBlock); }

// Carving moves to Block (a grown block), from its start.
VOID CarveFrom(NameCache *C, NameCacheBlock *Block) {
  C->Current = Block;
  C->Pool.Base = BlockNodes(Block);
  C->Pool.Used = 0;
  C->Pool.Size = Block->Size - sizeof(NameCacheBlock);
}

// A new node block from SMRAM pages, linked behind the last one; null when
// no pages are left (the cache then goes on as a full one does).
NameCacheBlock *GrowBlock(NameCache *C) {
  NameCacheBlock *B = (NameCacheBlock *)AllocateDriverPagesVia(gPlatform, NAME_CACHE_GROW_SIZE);
  if (B == nullptr) return nullptr;
  B->Next = nullptr;
  B->Size = NAME_CACHE_GROW_SIZE;
  if (C->Current != nullptr) {
    C->Current->Next = B;
  } else {
    C->Grown = B;
  }
  return B;
}

// [K3] a node: carved from the current block, else the most recently
// released one, else carved from the next block (one a rebuild handed back,
// or a new one grown from SMRAM pages).
NameCacheNode *TakeNode(NameCache *C) {
  for (;;) {
    if (C->Pool.Base != nullptr && C->Pool.Used + sizeof(NameCacheNode) <= C->Pool.Size) {
      NameCacheNode *Node = (NameCacheNode *)(C->Pool.Base + C->Pool.Used);
      C->Pool.Used += sizeof(NameCacheNode);
      return Node;
    }
    if (C->FreeList.Tail != nullptr) {
      NameCacheNode *Node = C->FreeList.Tail;
      Unlink(&C->FreeList, Node);
      C->FreeList.Count--;
      return Node;
    }
    NameCacheBlock *Next = C->Current != nullptr ? C->Current->Next : C->Grown;
    if (Next == nullptr) Next = GrowBlock(C);
    if (Next == nullptr) return nullptr;
    CarveFrom(C, Next);
  }
}

// Doubles the bucket table when it holds more than NAME_CACHE_LOAD nodes per
// bucket, so that bucket walks stay short however many variables there are.
// [K1] Only while every counted head has a node: a head without one has no
// hash to move by, and its count must stay in its bucket. Keeps the table
// when no pages can be had (lookups stay right, only longer).
VOID MaybeGrowTable(NameCache *C) {
  if (C->Homeless != 0 || C->Nodes <= (UINT64)NAME_CACHE_LOAD * C->BucketCount) return;
  if (C->BucketCount >= 0x80000000u) return;
  const UINT32 Count = C->BucketCount * 2;
  NameCacheList *Table = (NameCacheList *)AllocateDriverPagesVia(gPlatform, (UINT64)Count * sizeof(NameCacheList));
  if (Table == nullptr) return;
  ZeroMem(Table, (UINTN)Count * sizeof(NameCacheList));
  NameCacheList *Old = C->Buckets;
  const UINT32 OldCount = C->BucketCount;
  C->Buckets = Table;
  C->BucketCount = Count;
  // Nodes keep their order: those of one name and GUID share a bucket in
  // both tables, so the earliest copy stays in front [K5].
  for (UINT32 I = 0; I < OldCount; I++) {
    NameCacheNode *Node = Old[I].Head;
    while (Node != nullptr) {
      NameCacheNode *Next = Node->Next;
      NameCacheList *B = BucketOf(C, Node->Hash);
      AppendTo(B, Node);
      B->Count++;
      Node = Next;
    }
  }
  if (Old != C->Initial) FreeDriverPagesVia(gPlatform, Old, (UINT64)OldCount * sizeof(NameCacheList));
}

// [K1, K3, K4] counts Head in its bucket and gives it a node when one is
// left, linked in front of Before (or at the tail).
VOID AddNode(VarRecord *Head, const VarStore *Store, NameCacheNode *Before) {
  NameCache *C = gStore->Cache;
  if (C == nullptr) return;
  CHAR16 Kept[NAME_CACHE_KEPT_UNITS];
  const UINT32 Hash = RecordHash(Head, Store, Kept);
  const UINT32 Index = StoreIndexOf(Store);
  // The count grows with or without a node; a head outside StoreArray gets
  // none (a node must name its store by index).
  BucketOf(C, Hash)->Count++;
  if (Index >= STORE_ARRAY_MAX) {
    C->Homeless++;
    return;
  }
  NameCacheNode *Node = TakeNode(C);
  if (Node == nullptr) {
    C->Homeless++;
    if (Before != nullptr) {
      // No node left: the later store's copy gives its node up, since a
      // lookup by name and GUID must never reach it first; that copy is
      // still counted, so a lookup that needs it searches the stores.
      Before->Record = Head;
      Before->ChainEnd = nullptr;
      Before->VerifiedAt = 0;  // [K7]
      Before->StoreIndex = (UINT8)Index;
    }
    return;
  }
  Node->Record = Head;
  Node->ChainEnd = nullptr;
  Node->VerifiedAt = 0;  // [K7]
  Node->StoreIndex = (UINT8)Index;
  Node->Hash = Hash;
  CopyMem(Node->Kept, Kept, sizeof(Kept));
  InsertBefore(BucketOf(C, Hash), Node, Before);
  C->Nodes++;
  MaybeGrowTable(C);
}

// Same name and GUID, whatever the volatility of the two stores.
BOOLEAN SameNameAndGuid(const VarRecord *R1, const VarStore *S1, const VarRecord *R2, const VarStore *S2) {
  VarStore Alike = *S2;
  Alike.StoreFlags = (UINT8)((Alike.StoreFlags & ~STORE_FLAG_NON_VOLATILE) | (S1->StoreFlags & STORE_FLAG_NON_VOLATILE));
  return SameVariable(R1, S1, R2, &Alike);
}

// Same name and GUID in either name form: the test a store search applies
// (RecordMatches widens one-byte names).
BOOLEAN SameUnitsAndGuid(const VarRecord *R1, const VarRecord *R2, const VarStore *S) {
  EFI_GUID G1, G2;
  UINTN N1 = 0, N2 = 0;
  if (!GetRecordGuid(R1, S, &G1) || !GetRecordGuid(R2, S, &G2) || !GuidEqual(&G1, &G2)) return FALSE;
  if (!GetStoredNameSize(R1, S, &N1) || !GetStoredNameSize(R2, S, &N2)) return FALSE;
  const BOOLEAN A1 = (RecordFlags(R1) & NVAR_FLAG_ASCII_NAME) != 0;
  const BOOLEAN A2 = (RecordFlags(R2) & NVAR_FLAG_ASCII_NAME) != 0;
  const UINTN U1 = A1 ? N1 : N1 / 2;
  if (U1 != (A2 ? N2 : N2 / 2)) return FALSE;
  const UINT8 *P1 = R1 + RecordNameOffset(R1);
  const UINT8 *P2 = R2 + RecordNameOffset(R2);
  for (UINTN I = 0; I < U1; I++) {
    CHAR16 C1 = A1 ? (CHAR16)P1[I] : (CHAR16)ReadLe16(P1 + 2 * I);
    CHAR16 C2 = A2 ? (CHAR16)P2[I] : (CHAR16)ReadLe16(P2 + 2 * I);
    if (C1 != C2) return FALSE;
  }
  return TRUE;
}

}  // namespace

UINT32 NameCacheHash(const CHAR16 *Name, const EFI_GUID *Guid) {
  UINTN Units = 0;
  return HashName(Name, Guid, &Units);
}

NameCacheList *NameCacheBucketOf(UINT32 Hash) {
  NameCache *C = gStore->Cache;
  return C != nullptr ? BucketOf(C, Hash) : nullptr;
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

BOOLEAN NameCacheOwnsNode(const NameCache *C, const NameCacheNode *P) {
  // The installed block is carved wholly once carving moved on; each grown
  // block before the current one too; the current one up to Pool.Used; the
  // blocks behind it not at all (a rebuild handed them back).
  const UINT8 *N = (const UINT8 *)P;
  const UINT8 *Base = C->Installed.Base;
  UINT64 Carved = C->Current == nullptr ? C->Pool.Used : C->Installed.Size;
  if (Base != nullptr && N >= Base && (UINT64)(N - Base) + sizeof(NameCacheNode) <= Carved) {
    return (UINT64)(N - Base) % sizeof(NameCacheNode) == 0;
  }
  for (NameCacheBlock *B = C->Grown; B != nullptr; B = B->Next) {
    const UINT8 *Nodes = (const UINT8 *)B + sizeof(NameCacheBlock);
    Carved = B == C->Current ? C->Pool.Used : B->Size - sizeof(NameCacheBlock);
    if (N >= Nodes && (UINT64)(N - Nodes) + sizeof(NameCacheNode) <= Carved) {
      return (UINT64)(N - Nodes) % sizeof(NameCacheNode) == 0;
    }
    if (B == C->Current) break;
  }
  return FALSE;
}

VOID NameCacheInstall(VOID *PoolBase, UINT64 PoolSize) {
  NameCache *C = &gStore->CacheData;
  ZeroMem(C, sizeof(*C));
  C->Buckets = C->Initial;
  C->BucketCount = NAME_CACHE_INITIAL_BUCKETS;
  C->Installed.Base = (UINT8 *)PoolBase;
  C->Installed.Size = PoolBase != nullptr ? PoolSize : 0;
  C->Pool = C->Installed;
  gStore->Cache = C;
  StoreChanged();  // [K7] no count a node could carry from before is current
}

VOID NameCacheDrop(VOID) { gStore->Cache = nullptr; }

NameCacheNode *NameCacheLookup(const CHAR16 *Name, const EFI_GUID *Guid, UINTN *NameSize, VarStore **Store,
                               BOOLEAN *SearchNeeded) {
  NameCache *C = gStore->Cache;
  if (SearchNeeded != nullptr) *SearchNeeded = TRUE;
  if (C == nullptr || Name == nullptr || Guid == nullptr) return nullptr;
  UINTN Units = 0;
  const UINT32 Hash = HashName(Name, Guid, &Units);
  NameCacheList *Bucket = BucketOf(C, Hash);
  UINT64 Passed = 0;
  BOOLEAN StaleSeen = FALSE;
  const UINT64 Now = gStore->ChangeCount;
  for (NameCacheNode *Node = Bucket->Head; Node != nullptr; Node = Node->Next) {
    Passed++;
    // The 32-bit hash alone rejects the bucket's other variables; the kept
    // units would only reject what RecordMatches rejects below, at the cost
    // of a second compare on every hit.
    if (Node->Hash != Hash) continue;
    UINTN Size = 0;
    if (Node->VerifiedAt == Now) {
      // [K7] checked at this count: its slot, its record's soundness and its
      // chain end are what the checks below found then. Only the identity
      // is left to compare (the hash does not decide alone).
      VarStore *S = &gStore->StoreArray[Node->StoreIndex];
      const BOOLEAN Match = CheckedNodeMatches(Node, S, Name, Units, Guid, &Size);
#ifdef VARSTORE_AUDIT
      UINTN Checked = 0;
      if (NodeStore(Node) != S || !IsRecordWellFormed(Node->Record, S) ||
          RecordMatches(Node->Record, Name, Guid, S, &Checked) != Match || (Match && Checked != Size)) {
        PlatformAuditFailed("K7 a node checked at the current change count no longer passes its checks");
      }
      if (Match) {
        NameCacheNode Again = *Node;
        Again.ChainEnd = CheckedChainEnd(Node, S, Size);
        KeepFindings(&Again, S, Size);
        if (Again.ChainEnd != Node->ChainEnd || Again.DataOffset != Node->DataOffset || Again.DataSize != Node->DataSize ||
            Again.Attributes != Node->Attributes) {
          PlatformAuditFailed("K7 a node checked at the current change count no longer has the chain end it kept");
        }
      }
#endif
      if (!Match) continue;
      if (NameSize != nullptr) *NameSize = Size;
      if (Store != nullptr) *Store = S;
      return Node;
    }
    VarStore *S = NodeStore(Node);
    // [K2] a node whose record is gone is stale: it proves nothing.
    if (S == nullptr || !IsRecordWellFormed(Node->Record, S)) {
      StaleSeen = TRUE;
      continue;
    }
    if (!RecordMatches(Node->Record, Name, Guid, S, &Size)) continue;
    Node->ChainEnd = CheckedChainEnd(Node, S, Size);
    KeepFindings(Node, S, Size);
    Node->VerifiedAt = Now;  // [K7]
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
  const UINT32 Hash = RecordHash(Head, Store, nullptr);
  const UINT32 Index = StoreIndexOf(Store);
  NameCacheNode *Later = nullptr;
  if (Index < STORE_ARRAY_MAX) {
    // [K4] every node of this name and GUID is in this bucket; the hash
    // rejects the others without reading the store.
    for (NameCacheNode *Node = BucketOf(C, Hash)->Head; Node != nullptr; Node = Node->Next) {
      if (Node->Hash != Hash) continue;
      VarStore *S = NodeStore(Node);
      if (S == nullptr || !IsRecordWellFormed(Node->Record, S)) continue;
      // [K6] a second live head of this name and GUID in the same store (a
      // foreign or damaged image): the enumeration must check for shadowed
      // heads in this store.
      if (Node->StoreIndex == Index && Node->Record != Head && IsLiveHead(Node->Record) &&
          SameUnitsAndGuid(Node->Record, Head, Store)) {
        C->DuplicateHeads |= 1u << Index;
      }
      if (SameVariable(Node->Record, S, Head, Store)) {
        // A second live head of the variable further on in the same store
        // is not what a store search finds: the lowest address wins there,
        // so it wins here too.
        if (Node->StoreIndex == Index && Node->Record < Head && IsLiveHead(Node->Record)) return;
        Node->Record = Head;
        Node->ChainEnd = nullptr;
        Node->VerifiedAt = 0;  // [K7]
        Node->StoreIndex = (UINT8)Index;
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
  // [K4] the node keeps its hash, so removing it never reads the store.
  NameCacheList *Bucket = BucketOf(C, Node->Hash);
  Unlink(Bucket, Node);
  if (Bucket->Count > 0) Bucket->Count--;
  if (C->Nodes > 0) C->Nodes--;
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
      Node->VerifiedAt = 0;  // [K7]
      Node->StoreIndex = (UINT8)I;
      return;
    }
  }
  NameCacheRemove(Node);
}

VOID NameCacheRebuild(VOID) {
  NameCache *C = gStore->Cache;
  if (C == nullptr) return;
  // The table keeps the size it grew to; every block is handed back to be
  // carved again in order [K3].
  ZeroMem(C->Buckets, (UINTN)C->BucketCount * sizeof(NameCacheList));
  ZeroMem(&C->FreeList, sizeof(C->FreeList));
  C->Pool = C->Installed;
  C->Pool.Used = 0;
  C->Current = nullptr;
  C->Nodes = 0;
  C->Homeless = 0;
  C->DuplicateHeads = 0;
  // Later stores first: an earlier store's copy then takes over the node of
  // the same variable, so each node ends at the copy FindVariable reads
  // [K5]. Each head costs one walk of a bucket of a few nodes, so the
  // rebuild grows linearly with the heads.
  for (UINT32 I = gStore->StoreCount; I-- > 0;) {
    VarStore *S = &gStore->StoreArray[I];
    // NameCacheUpdate keeps the node on the first of two live heads of a
    // variable in one store, as a store search finds it.
    for (VarRecord *R = FirstVariable(S); R != nullptr; R = NextVariable(R, S)) NameCacheUpdate(R, S);
  }
}

BOOLEAN NameCacheEarliestCopy(const VarRecord *R, const VarStore *S, UINT32 *Index) {
  NameCache *C = gStore->Cache;
  const UINT32 Own = StoreIndexOf(S);
  if (C == nullptr || C->Homeless != 0 || Own >= STORE_ARRAY_MAX || !IsRecordWellFormed(R, S)) return FALSE;
  const UINT32 Hash = RecordHash(R, S, nullptr);
  for (NameCacheNode *Node = BucketOf(C, Hash)->Head; Node != nullptr; Node = Node->Next) {
    if (Node->Hash != Hash) continue;
    VarStore *NS = NodeStore(Node);
    if (NS == nullptr || !IsRecordWellFormed(Node->Record, NS) || !IsLiveHead(Node->Record)) return FALSE;  // [K2]
    if (!SameVariable(Node->Record, NS, R, S)) continue;
    // [K5] the node holds the earliest copy; one behind R itself would mean
    // the cache does not know R, and proves nothing.
    if (Node->StoreIndex > Own || (Node->StoreIndex == Own && Node->Record > R)) return FALSE;
    *Index = Node->StoreIndex;
    return TRUE;
  }
  return FALSE;
}

BOOLEAN NameCacheHeadsUnique(const VarStore *S, BOOLEAN *Unique) {
  NameCache *C = gStore->Cache;
  const UINT32 Index = StoreIndexOf(S);
  if (C == nullptr || C->Homeless != 0 || Index >= STORE_ARRAY_MAX) return FALSE;
  *Unique = (C->DuplicateHeads & (1u << Index)) == 0;
  return TRUE;
}
