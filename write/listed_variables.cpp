// One-pass walk over the variables a store lists (see listed_variables.h).
#include "write/listed_variables.h"

#include "platform/audit_hook.h"
#include "platform/base_lib.h"
#include "store/name_cache.h"
#include "store/var_store.h"
#include "write/scratch_pool.h"

namespace {

// An entry: the head's offset + 1 (bit 31 set for a destination head) in
// its low half, the hash of its variable in its high half; 0 is empty.
constexpr UINT32 kDestinationTag = 0x80000000u;
constexpr UINT32 kOffsetMask = 0x7FFFFFFFu;

// What names a variable for the shadow test: its GUID and the code units of
// its stored name, terminator included, in either name form.
struct VariableKey {
  const UINT8 *Name;  // the stored name
  EFI_GUID Guid;
  UINTN Units;
  UINTN Stored;  // bytes of the stored name, terminator included
  BOOLEAN Ascii;
};

// FALSE when R's GUID or terminated name cannot be read (L2). Known: R's
// stored name size when the step that reached R measured it, else 0.
BOOLEAN KeyOf(const VarRecord *R, const VarStore *S, VariableKey *Key, UINTN Known = 0) {
  UINTN Stored = Known;
  if (!GetRecordGuid(R, S, &Key->Guid) || (Stored == 0 && !GetStoredNameSize(R, S, &Stored))) return FALSE;
#ifdef VARSTORE_AUDIT
  UINTN Again = 0;
  if (Known != 0 && (!GetStoredNameSize(R, S, &Again) || Again != Known)) {
    PlatformAuditFailed("L1 a walk step carried a name size that is not the head's");
  }
#endif
  Key->Name = R + RecordNameOffset(R);
  Key->Stored = Stored;
  Key->Ascii = (RecordFlags(R) & NVAR_FLAG_ASCII_NAME) != 0;
  Key->Units = Key->Ascii ? Stored : Stored / 2;
  return TRUE;
}

CHAR16 UnitOf(const VariableKey *Key, UINTN I) {
  return Key->Ascii ? (CHAR16)Key->Name[I] : (CHAR16)ReadLe16(Key->Name + 2 * I);
}

BOOLEAN SameKey(const VariableKey *A, const VariableKey *B) {
  if (A->Units != B->Units || CompareMem(&A->Guid, &B->Guid, sizeof(EFI_GUID)) != 0) return FALSE;
  for (UINTN I = 0; I < A->Units; I++) {
    if (UnitOf(A, I) != UnitOf(B, I)) return FALSE;
  }
  return TRUE;
}

UINT32 HashOf(const VariableKey *Key) {
  // The GUID's halves folded into one word, then the name's code units
  // packed four to a word, one multiply per word (the last word zero-filled
  // and the unit count mixed in, so no two names pack alike), then a final
  // mix so that the low bits, which choose the slot, depend on every input
  // bit. A multiply per unit made the hash the longest part of a walk step
  // whenever the table is in use.
  const UINT64 M = 0x9E3779B97F4A7C15ull;
  const UINT8 *G = (const UINT8 *)&Key->Guid;
  const UINT64 G2 = ReadLe64(G + 8);
  UINT64 H = (ReadLe64(G) ^ ((G2 << 31) | (G2 >> 33))) * M;
  UINT64 Word = 0;
  UINTN I = 0;
  // Whole words first, one loop per name form; then the units left over.
  if (Key->Ascii) {
    for (; I + 4 <= Key->Units; I += 4) {
      const UINT8 *P = Key->Name + I;
      H = (H ^ ((UINT64)P[0] | (UINT64)P[1] << 16 | (UINT64)P[2] << 32 | (UINT64)P[3] << 48)) * M;
    }
  } else {
    for (; I + 4 <= Key->Units; I += 4) H = (H ^ ReadLe64(Key->Name + 2 * I)) * M;
  }
  for (UINT32 Shift = 0; I < Key->Units; I++, Shift += 16) Word |= (UINT64)UnitOf(Key, I) << Shift;
  H = (H ^ Word ^ ((UINT64)Key->Units << 48)) * M;
  H ^= H >> 32;
  H *= 0xC4CEB9FE1A85EC53ull;
  return (UINT32)(H >> 32);
}

// The slot a hash starts probing at in a table of Capacity entries: the
// hash scaled to the table by a multiply, where a remainder would cost a
// division on every lookup and every entry (the hash's high bits are as
// well mixed as its low ones).
inline UINTN HomeSlot(UINT32 Hash, UINTN Capacity) { return (UINTN)(((UINT64)Hash * Capacity) >> 32); }

const VarStore *StoreOfEntry(const ListedWalk *Walk, UINT32 Entry) {
  return (Entry & kDestinationTag) != 0 ? Walk->Destination : Walk->Source;
}

// The table slot holding the entry of Key's variable (hash Hash) among the
// entries tagged Tag, or the empty slot where it would go.
UINTN Probe(const ListedWalk *Walk, const VariableKey *Key, UINT32 Hash, UINT32 Tag) {
  UINTN I = HomeSlot(Hash, Walk->Capacity);
  for (;;) {
    UINT64 Entry = Walk->Table[I];
    if (Entry == 0) return I;
    UINT32 Low = (UINT32)Entry;
    if ((UINT32)(Entry >> 32) == Hash && (Low & kDestinationTag) == Tag) {
      const VarStore *S = StoreOfEntry(Walk, Low);
      VariableKey Other;
      if (KeyOf(S->StoreBase + ((Low & kOffsetMask) - 1), S, &Other) && SameKey(Key, &Other)) return I;
    }
    I = I + 1 == Walk->Capacity ? 0 : I + 1;
  }
}

VarRecord *RecordOfEntry(const ListedWalk *Walk, UINT64 Entry) {
  UINT32 Low = (UINT32)Entry;
  return StoreOfEntry(Walk, Low)->StoreBase + ((Low & kOffsetMask) - 1);
}

// Doubles the table inside the slot, entries placed again by the hash they
// carry; FALSE when the slot has no room for the larger table (and the
// table beside it while it is filled).
BOOLEAN Grow(ListedWalk *Walk) {
  UINTN Old = Walk->Capacity;
  UINTN New = 2 * Old;
  if (Old + New > Walk->MaxCapacity) return FALSE;
  UINT64 *Larger = Walk->Table + Old;
  for (UINTN I = 0; I < New; I++) Larger[I] = 0;
  for (UINTN I = 0; I < Old; I++) {
    UINT64 Entry = Walk->Table[I];
    if (Entry == 0) continue;
    UINTN J = HomeSlot((UINT32)(Entry >> 32), New);
    while (Larger[J] != 0) J = J + 1 == New ? 0 : J + 1;
    Larger[J] = Entry;
  }
  // Moved down to the slot's start (forward: the target lies below).
  for (UINTN I = 0; I < New; I++) Walk->Table[I] = Larger[I];
  Walk->Capacity = New;
  return TRUE;
}

// Puts the entry of R (hash Hash) into the table; Slot, when not null, is
// the empty slot a probe found for it. A table that cannot take it any
// more is given up (L3).
VOID Fill(ListedWalk *Walk, const UINTN *Slot, const VarRecord *R, const VarStore *S, UINT32 Hash, UINT32 Tag) {
  // Linear probing stays short while a quarter of the table is empty.
  if (4 * (Walk->Count + 1) > 3 * Walk->Capacity) {
    if (!Grow(Walk)) {
      Walk->Overflowed = TRUE;
      return;
    }
    Slot = nullptr;  // the table moved
  }
  UINTN I;
  if (Slot != nullptr) {
    I = *Slot;
  } else {
    I = HomeSlot(Hash, Walk->Capacity);
    while (Walk->Table[I] != 0) I = I + 1 == Walk->Capacity ? 0 : I + 1;
  }
  Walk->Table[I] = ((UINT64)Hash << 32) | ((UINT32)(R - S->StoreBase + 1) | Tag);
  Walk->Count++;
}

// Enters R (a head of S tagged Tag) unless its variable has an entry (L2).
VOID Enter(ListedWalk *Walk, const VarRecord *R, const VarStore *S, UINT32 Tag) {
  if (Walk->Overflowed || (Walk->Unshadowed && Tag == 0)) return;  // L4
  VariableKey Key;
  if (!KeyOf(R, S, &Key)) return;
  UINT32 Hash = HashOf(&Key);
  UINTN I = Probe(Walk, &Key, Hash, Tag);
  if (Walk->Table[I] == 0) Fill(Walk, &I, R, S, Hash, Tag);
}

// The first head of S before End that names Key's variable (the walk the
// table stands in for).
VarRecord *FirstHeadBefore(const VarStore *S, const UINT8 *End, const VariableKey *Key) {
  for (VarRecord *E = FirstVariable(S); E != nullptr && E < End; E = NextVariable(E, S)) {
    VariableKey Other;
    if (KeyOf(E, S, &Other) && SameKey(Key, &Other)) return E;
  }
  return nullptr;
}

// A candidate head of Source, looked up once: Shadowed when a head in
// front of it names its variable; otherwise, with Keyed, Slot is where its
// entry goes.
struct Candidate {
  VariableKey Key;
  UINT32 Hash;
  UINTN Slot;
  BOOLEAN Keyed;
  BOOLEAN Shadowed;
};

VOID LookUp(const ListedWalk *Walk, VarRecord *R, UINTN KnownNameSize, Candidate *C) {
  C->Shadowed = FALSE;
  C->Keyed = KeyOf(R, Walk->Source, &C->Key, KnownNameSize);
  if (!C->Keyed || Walk->Unshadowed) return;  // L4
  if (Walk->Overflowed) {
    C->Shadowed = FirstHeadBefore(Walk->Source, R, &C->Key) != nullptr;
    return;
  }
  C->Hash = HashOf(&C->Key);
  C->Slot = Probe(Walk, &C->Key, C->Hash, 0);
  UINT64 Entry = Walk->Table[C->Slot];
  C->Shadowed = Entry != 0 && RecordOfEntry(Walk, Entry) != R;
}

}  // namespace

EFI_STATUS ListedWalkBegin(ListedWalk *Walk, VarStore *Source, const VarStore *Destination, UINTN ReservedBytes,
                           UINT8 **Reserved) {
  ZeroMem(Walk, sizeof(*Walk));
  // Entries hold 31-bit offsets.
  if (Source->StoreSize > kOffsetMask || (Destination != nullptr && Destination->StoreSize > kOffsetMask)) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Bytes = ScratchSlotSize();
  UINTN Skip = (ReservedBytes + 3) & ~(UINTN)3;
  if (Bytes < Skip + 8 + 16 * sizeof(UINT64)) return EFI_OUT_OF_RESOURCES;
  UINT8 *Slot = ScratchAlloc(Bytes);
  if (Slot == nullptr) return EFI_OUT_OF_RESOURCES;
  if (Reserved != nullptr) *Reserved = Slot;
  Walk->Slot = Slot;
  Walk->Source = Source;
  Walk->Destination = Destination;
  Skip = (Skip + 7) & ~(UINTN)7;
  Walk->Table = (UINT64 *)(Slot + Skip);
  // Sized for heads of 48 bytes on average at three quarters full, and
  // doubled while the slot has room (Grow), so that only a damaged store
  // (heads closer than a sound one packs them) fills it.
  UINT64 Heads = (UINT64)(Source->FreePtr - Source->FirstRecord) / 48 + 16;
  if (Destination != nullptr) Heads += (UINT64)(Destination->FreePtr - Destination->FirstRecord) / 48;
  Walk->MaxCapacity = (Bytes - Skip) / sizeof(UINT64);
  UINT64 Capacity = Heads + Heads / 3;
  if (Capacity > Walk->MaxCapacity) Capacity = Walk->MaxCapacity;
  BOOLEAN Unique = FALSE;
  Walk->Unshadowed = Destination == nullptr && NameCacheHeadsUnique(Source, &Unique) && Unique;  // L4
  // L4: nothing is entered then, so the table is not cleared for the heads.
  if (Walk->Unshadowed) Capacity = 16;
  Walk->Capacity = (UINTN)Capacity;
  for (UINTN I = 0; I < Walk->Capacity; I++) Walk->Table[I] = 0;
  if (Destination != nullptr) {
    // The destination's first head of each variable, as a search by name
    // finds it (lowest address wins). What the copy appends lies behind.
    Walk->DestinationEnd = Destination->FreePtr;
    for (VarRecord *R = FirstVariable(Destination); R != nullptr; R = NextVariable(R, Destination)) {
      Enter(Walk, R, Destination, kDestinationTag);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS ListedWalkNext(ListedWalk *Walk, CHAR16 *Name, UINTN *NameSize, EFI_GUID *Guid, ListedVariable *Listed) {
  VarStore *S = Walk->Source;
  VarRecord *P = Walk->Started ? Walk->Next : FirstVariable(S);
  UINTN Known = Walk->Started ? Walk->NextNameSize : 0;
  Walk->Started = TRUE;
  // L1: a shadowed head is not named; its variable has an entry already.
  Candidate C;
  // [S6] every head here came from FirstVariable or a step of the walk, so
  // it is usable, and the verdict is carried instead of tested again.
  for (; P != nullptr; P = NextUsableVariable(P, S, &Known)) {
    LookUp(Walk, P, Known, &C);
    if (!C.Shadowed) break;
  }
  if (P == nullptr) {
    Walk->Next = nullptr;
    S->LastEnumerated = nullptr;
    return EFI_NOT_FOUND;
  }
  VarRecord *Named = P;
  UINTN DataSize = 0;
  // GetRecordData(P) less its repeat of P's usability test: NextVariable
  // (and FirstVariable) hand out only usable records.
  UINT8 *Data = C.Keyed && C.Key.Units > 1
                    ? GetChainEndData(FindChainEndOfUsable(P, S), C.Key.Stored, S, &DataSize)
                    : nullptr;
  if (C.Keyed && C.Key.Units > 1 && (Data != nullptr || !IsRecordUsable(P, S))) {
    // L1: GetRecordName's test of the head it is asked for (a name of more
    // than its terminator, a GUID, a value that can be located), which
    // the key has half made already; P is named as GetRecordName names it.
    UINTN Need = C.Key.Ascii ? 2 * C.Key.Stored : C.Key.Stored;
    UINTN Have = *NameSize;
    *NameSize = Need;
    if (Have < Need) return EFI_BUFFER_TOO_SMALL;
    if (C.Key.Ascii) {
      for (UINTN I = 0; I < C.Key.Units; I++) Name[I] = C.Key.Name[I];
    } else {
      for (UINTN I = 0; I < C.Key.Units; I++) Name[I] = ReadLe16(C.Key.Name + 2 * I);
    }
    *Guid = C.Key.Guid;
    S->LastEnumerated = P;
  } else {
    // GetRecordName moves on from P to the next head it can name.
    EFI_STATUS Status = GetRecordName(P, Name, NameSize, Guid, S, FALSE);
    if (Status == EFI_NOT_FOUND) Walk->Next = nullptr;  // nothing to name from P on
    if (EFI_ERROR(Status)) return Status;
    Named = S->LastEnumerated;
  }
  if (Named == P) {
    if (C.Keyed && !Walk->Overflowed && !Walk->Unshadowed && Walk->Table[C.Slot] == 0) {
      Fill(Walk, &C.Slot, P, S, C.Hash, 0);
    }
  } else {
    // GetRecordName moved past P: every head it passed is entered.
    for (VarRecord *R = P; R != nullptr && R < Named; R = NextVariable(R, S)) Enter(Walk, R, S, 0);
    Enter(Walk, Named, S, 0);
  }
  // Named is P, or a head GetRecordName reached by stepping on: usable.
  Walk->Next = NextUsableVariable(Named, S, &Walk->NextNameSize);
  Listed->Head = Named;
  if (Named == P && C.Keyed) {
    Listed->StoredNameSize = C.Key.Stored;
  } else {
    // GetRecordName names only heads whose stored name has a terminator.
    Listed->StoredNameSize = 0;
    GetStoredNameSize(Named, S, &Listed->StoredNameSize);
    DataSize = 0;
    Data = GetRecordData(Named, Listed->StoredNameSize, S, &DataSize);
  }
  Listed->Data = Data;
  Listed->DataSize = Data != nullptr ? DataSize : 0;
  return EFI_SUCCESS;
}

VarRecord *ListedWalkDestinationHead(const ListedWalk *Walk, const VarRecord *Head) {
  if (Walk->Destination == nullptr) return nullptr;
  VariableKey Key;
  if (!KeyOf(Head, Walk->Source, &Key)) return nullptr;
  if (Walk->Overflowed) return FirstHeadBefore(Walk->Destination, Walk->DestinationEnd, &Key);
  UINT64 Entry = Walk->Table[Probe(Walk, &Key, HashOf(&Key), kDestinationTag)];
  return Entry == 0 ? nullptr : RecordOfEntry(Walk, Entry);
}

VOID ListedWalkEnd(ListedWalk *Walk) {
  if (Walk->Slot != nullptr) ScratchFree(Walk->Slot);
  ZeroMem(Walk, sizeof(*Walk));
}
