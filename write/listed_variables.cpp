// One-pass walk over the variables a store lists (see listed_variables.h).
#include "write/listed_variables.h"

#include "platform/base_lib.h"
#include "store/var_store.h"
#include "write/scratch_pool.h"

namespace {

constexpr UINT32 kDestinationTag = 0x80000000u;
constexpr UINT32 kOffsetMask = 0x7FFFFFFFu;

// What names a variable for the shadow test: its GUID and the code units of
// its stored name, terminator included, in either name form.
struct VariableKey {
  const VarRecord *Record;
  EFI_GUID Guid;
  UINTN Units;
  BOOLEAN Ascii;
};

// FALSE when R's GUID or terminated name cannot be read (L2).
BOOLEAN KeyOf(const VarRecord *R, const VarStore *S, VariableKey *Key) {
  UINTN Stored = 0;
  if (!GetRecordGuid(R, S, &Key->Guid) || !GetStoredNameSize(R, S, &Stored)) return FALSE;
  Key->Record = R;
  Key->Ascii = (RecordFlags(R) & NVAR_FLAG_ASCII_NAME) != 0;
  Key->Units = Key->Ascii ? Stored : Stored / 2;
  return TRUE;
}

CHAR16 UnitOf(const VariableKey *Key, UINTN I) {
  const UINT8 *P = Key->Record + RecordNameOffset(Key->Record);
  return Key->Ascii ? (CHAR16)P[I] : (CHAR16)ReadLe16(P + 2 * I);
}

BOOLEAN SameKey(const VariableKey *A, const VariableKey *B) {
  if (A->Units != B->Units || CompareMem(&A->Guid, &B->Guid, sizeof(EFI_GUID)) != 0) return FALSE;
  for (UINTN I = 0; I < A->Units; I++) {
    if (UnitOf(A, I) != UnitOf(B, I)) return FALSE;
  }
  return TRUE;
}

UINT32 HashOf(const VariableKey *Key) {
  UINT32 H = 2166136261u;  // FNV-1a over the GUID bytes and the name units
  const UINT8 *G = (const UINT8 *)&Key->Guid;
  for (UINTN I = 0; I < sizeof(EFI_GUID); I++) H = (H ^ G[I]) * 16777619u;
  for (UINTN I = 0; I < Key->Units; I++) {
    CHAR16 U = UnitOf(Key, I);
    H = (H ^ (UINT8)U) * 16777619u;
    H = (H ^ (UINT8)(U >> 8)) * 16777619u;
  }
  return H;
}

const VarStore *StoreOfEntry(const ListedWalk *Walk, UINT32 Entry) {
  return (Entry & kDestinationTag) != 0 ? Walk->Destination : Walk->Source;
}

// The table slot holding the entry of Key's variable among the entries
// tagged Tag, or the empty slot where it would go.
UINTN Probe(const ListedWalk *Walk, const VariableKey *Key, UINT32 Tag) {
  UINTN I = HashOf(Key) % Walk->Capacity;
  for (;;) {
    UINT32 Entry = Walk->Table[I];
    if (Entry == 0) return I;
    if ((Entry & kDestinationTag) == Tag) {
      const VarStore *S = StoreOfEntry(Walk, Entry);
      VariableKey Other;
      if (KeyOf(S->StoreBase + ((Entry & kOffsetMask) - 1), S, &Other) && SameKey(Key, &Other)) return I;
    }
    I = I + 1 == Walk->Capacity ? 0 : I + 1;
  }
}

// Enters R (a head of S tagged Tag) unless its variable has an entry (L2).
// A table that cannot take it any more is given up (L3).
VOID Enter(ListedWalk *Walk, const VarRecord *R, const VarStore *S, UINT32 Tag) {
  if (Walk->Overflowed) return;
  VariableKey Key;
  if (!KeyOf(R, S, &Key)) return;
  UINTN I = Probe(Walk, &Key, Tag);
  if (Walk->Table[I] != 0) return;
  // Linear probing stays short while a quarter of the table is empty.
  if (4 * (Walk->Count + 1) > 3 * Walk->Capacity) {
    Walk->Overflowed = TRUE;
    return;
  }
  Walk->Table[I] = (UINT32)(R - S->StoreBase + 1) | Tag;
  Walk->Count++;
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

// TRUE when a head of Source in front of R names the variable R names.
BOOLEAN Shadowed(const ListedWalk *Walk, const VarRecord *R) {
  VariableKey Key;
  if (!KeyOf(R, Walk->Source, &Key)) return FALSE;
  if (Walk->Overflowed) return FirstHeadBefore(Walk->Source, R, &Key) != nullptr;
  UINT32 Entry = Walk->Table[Probe(Walk, &Key, 0)];
  return Entry != 0 && Walk->Source->StoreBase + ((Entry & kOffsetMask) - 1) != R;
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
  if (Bytes < Skip + 16 * sizeof(UINT32)) return EFI_OUT_OF_RESOURCES;
  UINT8 *Slot = ScratchAlloc(Bytes);
  if (Slot == nullptr) return EFI_OUT_OF_RESOURCES;
  if (Reserved != nullptr) *Reserved = Slot;
  Walk->Slot = Slot;
  Walk->Source = Source;
  Walk->Destination = Destination;
  Walk->Table = (UINT32 *)(Slot + Skip);
  // Twice as many entries as the stores can have sound heads (each at
  // least 12 bytes: header, GUID index, a terminated name), so that only a
  // damaged store fills the table; at most what the slot holds.
  UINT64 Heads = (UINT64)(Source->FreePtr - Source->StoreBase) / 12 + 1;
  if (Destination != nullptr) Heads += (UINT64)(Destination->FreePtr - Destination->StoreBase) / 12 + 1;
  UINT64 Capacity = (Bytes - Skip) / sizeof(UINT32);
  if (2 * Heads + 16 < Capacity) Capacity = 2 * Heads + 16;
  Walk->Capacity = (UINTN)Capacity;
  SetMem(Walk->Table, Walk->Capacity * sizeof(UINT32), 0);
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

EFI_STATUS ListedWalkNext(ListedWalk *Walk, CHAR16 *Name, UINTN *NameSize, EFI_GUID *Guid, VarRecord **Head) {
  VarStore *S = Walk->Source;
  VarRecord *P = Walk->Started ? Walk->Next : FirstVariable(S);
  Walk->Started = TRUE;
  // L1: a shadowed head is not named; its variable has an entry already.
  while (P != nullptr && Shadowed(Walk, P)) P = NextVariable(P, S);
  if (P == nullptr) {
    Walk->Next = nullptr;
    S->LastEnumerated = nullptr;
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status = GetRecordName(P, Name, NameSize, Guid, S, FALSE);
  if (Status == EFI_NOT_FOUND) Walk->Next = nullptr;  // nothing to name from P on
  if (EFI_ERROR(Status)) return Status;
  VarRecord *Named = S->LastEnumerated;
  for (VarRecord *R = P; R != nullptr && R < Named; R = NextVariable(R, S)) Enter(Walk, R, S, 0);
  Enter(Walk, Named, S, 0);
  Walk->Next = NextVariable(Named, S);
  *Head = Named;
  return EFI_SUCCESS;
}

VarRecord *ListedWalkDestinationHead(const ListedWalk *Walk, const VarRecord *Head) {
  if (Walk->Destination == nullptr) return nullptr;
  VariableKey Key;
  if (!KeyOf(Head, Walk->Source, &Key)) return nullptr;
  if (Walk->Overflowed) return FirstHeadBefore(Walk->Destination, Walk->DestinationEnd, &Key);
  UINT32 Entry = Walk->Table[Probe(Walk, &Key, kDestinationTag)];
  if (Entry == 0) return nullptr;
  return Walk->Destination->StoreBase + ((Entry & kOffsetMask) - 1);
}

VOID ListedWalkEnd(ListedWalk *Walk) {
  if (Walk->Slot != nullptr) ScratchFree(Walk->Slot);
  ZeroMem(Walk, sizeof(*Walk));
}
