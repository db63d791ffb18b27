// Store descriptors over images, the ordered StoreArray, the built-in
// defaults image and FindVariable.
#include "store/store_array.h"

#include "platform/firmware_volume.h"
#include "platform/guids.h"
#include "store/driver_state.h"

namespace {

// Maintains the ordered array of stores that variable lookups go through. A store is a descriptor
// over an image; a defaults store is one whose image is the value of a variable inside the main
// store, so it must be reopened when the main image changes. Building the array copies the main
// store into its slot, puts the defaults before or after it, and scans the main store last.
// Lookups then take the first copy in array order, from the name cache when it can answer and
// otherwise by searching the slots. The array, its count and the cache are shared through gStore.
const CHAR16 kMfgDefaultsName[] = u"MfgDefaults";
const CHAR16 kStdDefaultsName[] = u"StdDefaults";

// Start of the record area, never beyond the image's end (a header length
// larger than the image leaves an empty store instead of a free pointer
// outside it).
VarRecord *RecordAreaStart(const VarStore *S) {
  UINT64 Header = S->HeaderLength;
  if (Header > S->StoreSize) Header = S->StoreSize;
  return S->StoreBase + Header;
}

}  // namespace

// Turns the pointer into an index by division, which rounds down: a pointer into the middle of
// slot 2 also gives 2, so the final address comparison is what rejects it. Testing P < First
// beforehand keeps the unsigned subtraction from wrapping.
UINT32 StoreIndexOf(const VarStore *Store) {
  UINTN First = (UINTN)&gStore->StoreArray[0];
  UINTN P = (UINTN)Store;
  if (Store == nullptr || P < First) return STORE_ARRAY_MAX;
  UINTN Index = (P - First) / sizeof(VarStore);
  if (Index >= gStore->StoreCount || Index >= STORE_ARRAY_MAX || &gStore->StoreArray[Index] != Store) {
    return STORE_ARRAY_MAX;
  }
  return (UINT32)Index;
}

BOOLEAN RuntimeOnlyVisible(VOID) { return gFlags->RuntimeAccessCheck && gFlags->AtRuntime; }

VOID OpenStore(VarStore *Store) {
  StoreChanged();  // [K7]
  Store->FirstRecord = RecordAreaStart(Store);
  Store->GuidCount = 0;
  Store->LastRecordSize = 0;
  Store->GuidTableTop = Store->StoreBase + Store->StoreSize - GUID_TABLE_ENTRY_SIZE;
  Store->LastEnumerated = nullptr;
  Store->FreePtr = StoreEnd(Store);  // a default store is searched whole
  // Every other store gets its free pointer (and GUID count) now: the walks
  // that find its first variable judge each record's Size against it.
  BOOLEAN Defaults = (Store->StoreFlags & STORE_FLAG_DEFAULTS) != 0;
  if (!Defaults) ScanRecordArea(Store, Store->FirstRecord);
  VarRecord *F = FirstVariable(Store);
  if (F == Store->FirstRecord) return;
  if (F != nullptr) {
    Store->FirstRecord = F;
    return;
  }
  // Reached when no live head was found. A defaults store still has FreePtr at the image end, so
  // it is pulled back if not even the first record is well formed; other stores keep the FreePtr
  // that the scan gave them.
  if (Defaults && !IsRecordWellFormed(Store->FirstRecord, Store)) Store->FreePtr = Store->FirstRecord;  // empty store
}

VOID ScanStore(VarStore *Store) {
  // The GUID count covers every record that carries an index, deleted heads
  // included, so the scan starts at the record area even when OpenStore
  // moved FirstRecord past leading deleted heads or damage.
  ScanRecordArea(Store, RecordAreaStart(Store));
}

// The descriptor owns no memory: StoreBase points at the variable's value inside Main's image. Out
// is written only after both lookups succeed, which lets RefreshDefaultsStores pass a slot in use
// and still find its old contents on failure.
BOOLEAN OpenDefaultsStore(const CHAR16 *Name, const VarStore *Main, VarStore *Out) {
  if (Main == nullptr || Out == nullptr) return FALSE;
  UINTN NameSize = 0;
  VarRecord *R = FindVariableInStore(Name, &gDefaultsVariableGuid, Main, &NameSize);
  if (R == nullptr) return FALSE;
  UINTN Size = 0;
  UINT8 *Data = GetRecordData(R, NameSize, Main, &Size);
  if (Data == nullptr) return FALSE;
  ZeroMem(Out, sizeof(*Out));
  Out->StoreBase = Data;
  Out->StoreSize = Size;
  // The variable's value has no store header, so records start at its first byte.
  Out->HeaderLength = 0;
  Out->Ops = nullptr;
  Out->StoreFlags = STORE_FLAGS_DEFAULT_STORE;
  OpenStore(Out);  // not scanned: FreePtr stays at the end, GuidCount 0
  return TRUE;
}

EFI_STATUS OpenBuiltInDefaults(VarStore *Store) {
  if (Store == nullptr) return EFI_INVALID_PARAMETER;
  EFI_BOOT_SERVICES *Bs = gPlatform->BootServices;
  if (Bs == nullptr || Bs->LocateHandleBuffer == nullptr || Bs->HandleProtocol == nullptr) return EFI_NOT_FOUND;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = Bs->LocateHandleBuffer(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, nullptr, &Count, &Handles);
  // Errors from locating handles or from a single volume are not passed on; the result stays
  // EFI_NOT_FOUND until one read succeeds.
  EFI_STATUS Result = EFI_NOT_FOUND;
  if (!EFI_ERROR(Status) && Handles != nullptr) {
    for (UINTN I = 0; I < Count; I++) {
      EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = nullptr;
      if (EFI_ERROR(Bs->HandleProtocol(Handles[I], &gEfiFirmwareVolume2ProtocolGuid, (VOID **)&Fv)) || Fv == nullptr ||
          Fv->ReadSection == nullptr) {
        continue;
      }
      VOID *Buffer = nullptr;  // null: the volume allocates it
      UINTN Size = 0;
      UINT32 AuthenticationStatus = 0;
      Status = Fv->ReadSection(Fv, &gDefaultsFileGuid, EFI_SECTION_RAW, 0, &Buffer, &Size, &AuthenticationStatus);
      if (!EFI_ERROR(Status) && Buffer != nullptr) {
        Store->StoreBase = (UINT8 *)Buffer;
        Store->StoreSize = Size;
        Result = EFI_SUCCESS;
        break;
      }
    }
  }
  // Frees just the handle list. The section buffer now belongs to the caller through
  // Store->StoreBase.
  if (Handles != nullptr && Bs->FreePool != nullptr) Bs->FreePool(Handles);
  return Result;
}

VOID BuildStoreArray(const VarStore *Main) {
  const VarStore M = *Main;  // Main may itself be a slot about to be overwritten
  StoreState *St = gStore;
  StoreChanged();  // [K7]
  UINT32 Count = 0;
  St->EnumCursor = 0;
  // Count advances only when a store opens, so an absent variable leaves no gap. With this flag
  // set and DEFAULTS_FIRST clear, both variables present give MfgDefaults 0, main 1, StdDefaults 2
  // and a count of 3; without MfgDefaults, main takes slot 0 and StdDefaults slot 1.
  if (St->StoreConfig & STORE_CONFIG_MFG_DEFAULTS) {
    if (OpenDefaultsStore(kMfgDefaultsName, &M, &St->StoreArray[Count])) Count++;
  }
  if (St->StoreConfig & STORE_CONFIG_DEFAULTS_FIRST) {
    if (OpenDefaultsStore(kStdDefaultsName, &M, &St->StoreArray[Count])) Count++;
    St->StoreArray[Count] = M;
    St->MainStore = &St->StoreArray[Count];
    St->MainStore->StoreFlags |= STORE_FLAG_SKIP_DUPLICATES;
    Count++;
  } else {
    St->StoreArray[Count] = M;
    St->MainStore = &St->StoreArray[Count];
    if (St->StoreConfig & STORE_CONFIG_MFG_DEFAULTS) St->MainStore->StoreFlags |= STORE_FLAG_SKIP_DUPLICATES;
    Count++;
    if (OpenDefaultsStore(kStdDefaultsName, &M, &St->StoreArray[Count])) Count++;
  }
  // The count covers just the slots filled here, so a volatile store has to be appended after this
  // call.
  St->StoreCount = Count;
  ScanStore(St->MainStore);
}

VOID RefreshDefaultsStores(VOID) {
  StoreState *St = gStore;
  VarStore *Main = St->MainStore;
  if (Main == nullptr) return;
  StoreChanged();  // [K7]
  const CHAR16 *const Names[] = {kMfgDefaultsName, kStdDefaultsName};
  UINT32 Next = (St->StoreConfig & STORE_CONFIG_MFG_DEFAULTS) ? 0 : 1;
  for (UINT32 I = 0; I < St->StoreCount && Next < 2; I++) {
    VarStore *S = &St->StoreArray[I];
    if (S->StoreFlags != STORE_FLAGS_DEFAULT_STORE) continue;
    // A defaults store whose image lies outside Main's does not depend on Main's variables and is
    // left as it is.
    if (S->StoreBase < Main->StoreBase || S->StoreBase > StoreEnd(Main)) continue;
    if (!OpenDefaultsStore(Names[Next], Main, S)) {
      // The slot is emptied rather than removed, so later stores keep their indexes, which cache
      // nodes refer to. Basing it inside Main lets it pass the range test above on the next
      // refresh.
      S->StoreBase = Main->StoreBase;
      S->StoreSize = 0;
      OpenStore(S);
    }
    Next++;
  }
}

// When nothing is found the outputs are left unwritten, so callers must initialise them or check
// the result. Example with StdDefaults in slot 0 and main in slot 1: a variable in both gives slot
// 0 as the reader's copy and slot 1 as the writable one; one only in main gives slot 1 for both.
BOOLEAN FindVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINTN *NameSize, VarStore **Store,
                     VarRecord **Head, VarRecord **ChainEnd, VarRecord **WritableHead, VarRecord **WritableEnd,
                     VarStore **WritableStore) {
  StoreState *St = gStore;
  BOOLEAN Found = FALSE;
  UINT32 Start = 0;
  if (St->Cache != nullptr) {
    UINTN Size = 0;
    VarStore *S = nullptr;
    BOOLEAN SearchNeeded = FALSE;
    NameCacheNode *Node = NameCacheLookup(Name, Guid, &Size, &S, &SearchNeeded);
    if (Node != nullptr) {
      if (NameSize != nullptr) *NameSize = Size;
      if (Store != nullptr) *Store = S;
      if (Head != nullptr) *Head = Node->Record;
      if (ChainEnd != nullptr) *ChainEnd = Node->ChainEnd;
      if (WritableHead == nullptr) return TRUE;
      if (!(S->StoreFlags & STORE_FLAG_DEFAULTS)) {
        *WritableHead = Node->Record;
        if (WritableEnd != nullptr) *WritableEnd = Node->ChainEnd;
        if (WritableStore != nullptr) *WritableStore = S;
        return TRUE;
      }
      // The cached node stands for the earliest copy, here in a defaults store, so the search for
      // a writable copy can begin at the next slot.
      Start = Node->StoreIndex + 1;
      Found = TRUE;
    } else if (!SearchNeeded) {
      // A miss that needs no search is final for all stores.
      return FALSE;
    }
  }
  for (UINT32 I = Start; I < St->StoreCount; I++) {
    VarStore *S = &St->StoreArray[I];
    if (Found && (S->StoreFlags & STORE_FLAG_DEFAULTS)) continue;
    UINTN Size = 0;
    VarRecord *R = FindVariableInStore(Name, Guid, S, &Size);
    if (R == nullptr) continue;
    if (!Found) {
      if (NameSize != nullptr) *NameSize = Size;
      if (Store != nullptr) *Store = S;
      if (Head != nullptr) *Head = R;
      if (ChainEnd != nullptr) *ChainEnd = FindChainEnd(R, S);
    }
    if (WritableHead == nullptr) return TRUE;
    if (!Found && (S->StoreFlags & STORE_FLAG_DEFAULTS)) {
      Found = TRUE;
      continue;
    }
    *WritableHead = R;
    if (WritableEnd != nullptr) *WritableEnd = FindChainEnd(R, S);
    if (WritableStore != nullptr) *WritableStore = S;
    return TRUE;
  }
  // Found can be set here only if WritableHead was given, since both paths return earlier without
  // it; the pointer can therefore be written unchecked.
  if (Found) {
    *WritableHead = nullptr;
    if (WritableEnd != nullptr) *WritableEnd = nullptr;
    if (WritableStore != nullptr) *WritableStore = nullptr;
    return TRUE;
  }
  return FALSE;
}
