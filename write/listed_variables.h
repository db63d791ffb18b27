// The variables GetNextNameInStore lists for one store, walked in one pass.
//
// A rebuild and QueryVariableInfo visit every variable of a store in the
// enumeration's order. Stepping with GetNextNameInStore costs a walk from
// the store's first record per step (a head that an earlier head of the same
// variable shadows is never listed, and finding that out walks the heads in
// front of it), and a copy by name then searches the source and the
// destination again: the cost grows with the square of the variables.
//
// This walk yields the same variables in the same order, each with the head
// record the enumeration names, from one pass over the records: the heads
// passed so far are kept in a hash table (record offsets in a ScratchPool
// slot), so the shadow test is one lookup. The same table answers "does the
// destination have this variable" for the heads the destination held when
// the walk began.
//
// L1. Listed are exactly the heads GetNextNameInStore names: the walk steps
//     with NextVariable, skips a head whose variable an earlier head names
//     (same GUID, same name code units in either name form: the rule of
//     the enumeration's shadow test), names a head that passes
//     GetRecordName's test of the head it is asked for (a name of more than
//     its terminator, a GUID, a value that can be located) as GetRecordName
//     names it, and leaves every other head to GetRecordName (it moves past
//     heads whose name, GUID or value cannot be had; every head it moves
//     past is entered in the table too). The tests in
//     tests/write/listed_walk_test.cpp hold the two routes together.
// L2. The table holds the first head of every variable among the heads
//     passed (and among the destination's heads at the start); a later head
//     of the same variable is never entered. A head whose GUID or name
//     cannot be read shadows nothing and is not entered.
// L3. Nothing is allocated: the table borrows one ScratchPool slot, given
//     back by ListedWalkEnd. When no slot is free ListedWalkBegin fails and
//     the caller takes the step-by-step route, whose answers these are.
//     The table grows inside the slot as it fills; should it fill the slot
//     (only a damaged store packs heads closer than a sound one can), the
//     lookups from then on walk the heads in front instead, as the
//     enumeration does: slower, the same answers.
// L4. Without a destination, a source in StoreArray that the name cache
//     knows to hold no two live heads of one name and GUID in either name
//     form (name_cache.h K6) has no shadowed head: its heads are not entered
//     and no lookup is made. The enumeration's own shadow test
//     (ShadowedByEarlierHead) answers from the same bit, so the listed
//     heads stay exactly the ones it names (L1).
#pragma once

#include "platform/uefi_base.h"
#include "store/record_format.h"

struct VarStore;

struct ListedWalk {
  VarStore *Source;
  const VarStore *Destination;  // optional: its heads at the start are in the table
  UINT64 *Table;                // open addressing; 0 empty, else hash and tagged offset + 1
  UINTN Capacity;               // entries of Table
  UINTN MaxCapacity;            // entries the slot holds
  UINTN Count;                  // entries in use
  UINT8 *Slot;                  // the borrowed ScratchPool slot
  UINT8 *DestinationEnd;        // Destination's free pointer when the walk began
  VarRecord *Next;              // the next candidate head; null at the end
  UINTN NextNameSize;           // Next's stored name size when its step measured it, else 0
  BOOLEAN Started;
  BOOLEAN Overflowed;           // the table could not take a head: lookups walk the stores
  BOOLEAN Unshadowed;           // L4: no head of Source is shadowed; its heads are not entered
};

// Sets the walk up over Source (and the heads Destination holds now, when
// given). Reserved bytes at the start of the slot stay the caller's
// (*Reserved receives their address; optional). EFI_OUT_OF_RESOURCES (L3).
EFI_STATUS ListedWalkBegin(ListedWalk *Walk, VarStore *Source, const VarStore *Destination, UINTN ReservedBytes,
                           UINT8 **Reserved);
// What ListedWalkNext gives besides the name and GUID.
struct ListedVariable {
  VarRecord *Head;       // the head the enumeration names
  UINTN StoredNameSize;  // its stored name's bytes, terminator included (what RecordMatches reports)
  UINT8 *Data;           // its current value (GetRecordData); null when it cannot be located
  UINTN DataSize;
};

// The next listed variable: its name (NameSize in: the buffer's bytes) and
// GUID, its head record and value (Listed), and Source->LastEnumerated set
// to the head, as GetNextNameInStore leaves them. EFI_NOT_FOUND at the end
// (LastEnumerated cleared); EFI_BUFFER_TOO_SMALL as GetRecordName gives it.
EFI_STATUS ListedWalkNext(ListedWalk *Walk, CHAR16 *Name, UINTN *NameSize, EFI_GUID *Guid, ListedVariable *Listed);
// The first head of the variable Head (a head of Source) names among the
// heads Destination held when the walk began; null when it held none.
VarRecord *ListedWalkDestinationHead(const ListedWalk *Walk, const VarRecord *Head);
VOID ListedWalkEnd(ListedWalk *Walk);
