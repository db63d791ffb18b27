// QueryVariableInfo (see query_variable_info.h).
#include "write/query_variable_info.h"

#include "platform/base_lib.h"
#include "store/driver_state.h"
#include "store/store_array.h"
#include "store/var_store.h"
#include "write/listed_variables.h"
#include "write/reclaim.h"
#include "write/scratch_pool.h"

namespace {
constexpr UINT32 kAttributeMask = 0x7F;
constexpr UINT64 kMaxRecordValue = 0xFFFF;

// The free space a compacted copy of Store would have, measured by
// compacting it in a scratch slot.
EFI_STATUS RemainingByCompacting(VarStore *Store, UINT64 *Remaining) {
  VarStore Compacted;
  EFI_STATUS Status = BuildCompactedStore(Store, nullptr, nullptr, &Compacted, nullptr);
  if (EFI_ERROR(Status)) return Status;  // BuildCompactedStore released its slot
  // Free space between the records and the GuidTable, less the room of one
  // more GuidTable entry that a new variable may need.
  UINT8 *Limit = Compacted.StoreBase + Compacted.StoreSize - 16 * ((UINT64)Compacted.GuidCount + 1);
  *Remaining = Limit > Compacted.FreePtr ? (UINT64)(Limit - Compacted.FreePtr) : 0;
  ScratchFree(Compacted.StoreBase);
  return EFI_SUCCESS;
}

// Bytes of the stored form of Name a new record gets: one byte per
// character when every code unit is below 0x100, else two; terminator
// included (the rule of WriteNewRecord). Length: Name's units without the
// terminator (the walk has measured them); Ascii: Name comes from a
// one-byte stored name, so every unit is below 0x100 without looking.
UINTN NewRecordNameSize(const CHAR16 *Name, UINTN Length, BOOLEAN Ascii) {
  if (Ascii) return Length + 1;
  for (UINTN I = 0; I < Length; I++) {
    if (Name[I] >= 0x100) return 2 * (Length + 1);
  }
  return Length + 1;
}

// The 16 bytes of two GUIDs agree (two 8-byte compares: one per variable).
BOOLEAN SameGuidBytes(const UINT8 *A, const UINT8 *B) {
  return ReadLe64(A) == ReadLe64(B) && ReadLe64(A + 8) == ReadLe64(B + 8);
}

// The same figure without building the compacted store: the walk of the
// rebuild (the variables in the enumeration's order, write/listed_variables.h)
// and, for each, the record CopyVariable would write into the empty scratch
// store, laid out only by its size. A compacted store is always clean (one
// image of erased bytes, records one after the other, nothing above them
// but the GuidTable), so of WriteNewRecord's checks only the size ones can
// refuse a record there: the room (GuidTable in use, one more entry, a
// header's margin) and the record's 16-bit Size. EFI_NOT_STARTED when the
// slots for the walk cannot be had (the caller compacts then).
EFI_STATUS RemainingByWalking(VarStore *Store, UINT64 *Remaining) {
  CHAR16 *Name = (CHAR16 *)ScratchAlloc(Store->StoreSize);
  if (Name == nullptr) return EFI_NOT_STARTED;
  // The GUIDs the compacted store's GuidTable would hold, in its order.
  const UINTN TableBytes = GUID_TABLE_MAX_ENTRIES * GUID_TABLE_ENTRY_SIZE;
  UINT8 *Guids = nullptr;
  ListedWalk Walk;
  if (EFI_ERROR(ListedWalkBegin(&Walk, Store, nullptr, TableBytes, &Guids))) {
    ScratchFree(Name);
    return EFI_NOT_STARTED;
  }
  const UINT64 End = Store->StoreSize;
  UINT64 Free = Store->HeaderLength < End ? Store->HeaderLength : End;  // the record area's start
  UINT64 GuidCount = 0;
  UINT64 LastIndex = 0;  // the entry the last variable's GUID matched or added
  const UINT64 InImage = End / GUID_TABLE_ENTRY_SIZE;  // entries WriteNewRecord compares
  EFI_STATUS Status;
  for (;;) {
    UINTN NameSize = Store->StoreSize;
    EFI_GUID Guid;
    ListedVariable Listed;
    Status = ListedWalkNext(&Walk, Name, &NameSize, &Guid, &Listed);
    if (EFI_ERROR(Status)) break;
    VarRecord *Head = Listed.Head;
    // Only the authentication bits are used, and a head has them only when
    // it is flagged authenticated (GetRecordAttributes reads them from its
    // extended header then).
    UINT32 Attributes = 0;
    if (RecordFlags(Head) & NVAR_FLAG_AUTH_WRITE) GetRecordAttributes(Head, Store, &Attributes);
    UINTN DataSize = Listed.DataSize;
    if (Listed.Data == nullptr) {
      Status = EFI_ABORTED;
      break;
    }
    if (DataSize > Store->StoreSize) {
      Status = EFI_BUFFER_TOO_SMALL;
      break;
    }
    // Whether the GUID is among the first GuidCount entries (of those inside
    // the image); most variables share the previous one's GUID, so its
    // entry is tried first.
    BOOLEAN Found = LastIndex < GuidCount && LastIndex < InImage &&
                    SameGuidBytes(Guids + GUID_TABLE_ENTRY_SIZE * LastIndex, (const UINT8 *)&Guid);
    for (UINT64 I = 0; I < GuidCount && I < InImage && !Found; I++) {
      Found = SameGuidBytes(Guids + GUID_TABLE_ENTRY_SIZE * I, (const UINT8 *)&Guid);
      if (Found) LastIndex = I;
    }
    BOOLEAN FullGuid = (RecordFlags(Head) & NVAR_FLAG_GUID) != 0 || (GuidCount >= GUID_TABLE_MAX_ENTRIES && !Found);
    BOOLEAN NewIndex = !FullGuid && !Found;
    BOOLEAN Auth = (Attributes & (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                                  EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)) != 0;
    // NameSize: the UTF-16 name's bytes with its terminator, as the walk
    // wrote it into Name.
    const UINTN Units = NameSize >= sizeof(CHAR16) ? NameSize / sizeof(CHAR16) - 1 : 0;
    const BOOLEAN Ascii = (RecordFlags(Head) & NVAR_FLAG_ASCII_NAME) != 0;
    UINT64 Size = NVAR_HEADER_SIZE + (FullGuid ? GUID_TABLE_ENTRY_SIZE : 1u) + NewRecordNameSize(Name, Units, Ascii) +
                  (Auth ? NVAR_EXT_AUTH_HEAD_SIZE : 0u) + (UINT64)DataSize;
    UINT64 Reserved = GUID_TABLE_ENTRY_SIZE * (GuidCount + 1) + NVAR_HEADER_SIZE;
    UINT64 Room = (End < Reserved || End - Reserved < Free) ? 0 : End - Reserved - Free;
    if (DataSize > NVAR_MAX_SIZE || Size > NVAR_MAX_SIZE || Room < Size + (NewIndex ? GUID_TABLE_ENTRY_SIZE : 0u)) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    if (NewIndex) {
      LastIndex = GuidCount;
      CopyMem(Guids + GUID_TABLE_ENTRY_SIZE * GuidCount++, &Guid, GUID_TABLE_ENTRY_SIZE);
    }
    Free += Size;
  }
  ListedWalkEnd(&Walk);
  ScratchFree(Name);
  if (Status != EFI_NOT_FOUND) return Status;
  UINT64 Taken = GUID_TABLE_ENTRY_SIZE * (GuidCount + 1);
  *Remaining = End > Taken && End - Taken > Free ? End - Taken - Free : 0;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI QueryVariableInfo(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                    UINT64 *RemainingVariableStorageSize, UINT64 *MaximumVariableSize) {
  if (Attributes == 0 || (Attributes & ~kAttributeMask) != 0 || Attributes == EFI_VARIABLE_NON_VOLATILE ||
      (Attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) == EFI_VARIABLE_RUNTIME_ACCESS ||
      MaximumVariableStorageSize == nullptr || RemainingVariableStorageSize == nullptr ||
      MaximumVariableSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  VarStore *Store = (Attributes & EFI_VARIABLE_NON_VOLATILE) != 0 ? gStore->MainStore : gStore->VolatileStore;
  if (Store == nullptr) return EFI_NOT_READY;

  // What a reclaim would leave: the free space of the compacted store,
  // measured in one walk of the store (or, without the slots for the walk,
  // by compacting it).
  UINT64 Remaining = 0;
  EFI_STATUS Status = RemainingByWalking(Store, &Remaining);
  if (Status == EFI_NOT_STARTED) Status = RemainingByCompacting(Store, &Remaining);
  if (EFI_ERROR(Status)) return Status;

  *MaximumVariableStorageSize = Store->StoreSize;
  *RemainingVariableStorageSize = Remaining;
  UINT64 Capped = Remaining < kMaxRecordValue ? Remaining : kMaxRecordValue;
  *MaximumVariableSize = Capped > QUERY_RECORD_OVERHEAD ? Capped - QUERY_RECORD_OVERHEAD : 0;
  return EFI_SUCCESS;
}
