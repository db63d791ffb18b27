// SetVariableCore (see set_variable_core.h for W4 and W6, record_writer.h
// for the rules of the record writers).
//
// One request runs in three steps, each a function below:
//   1. LookUpTarget: find the variable's copies, choose the store to write
//      and read the current value (around RecoverStore, which may make every
//      address found stale and send the lookup round once more);
//   2. ChooseWrite: decide between delete, nothing to write, create, update
//      and rebuild, or refuse the request;
//   3. the write chosen (DeleteVariable, WriteNewRecord, AppendUpdateRecord,
//      ReclaimWithChange), then UpdateNameCache for what it changed.
#include "write/set_variable_core.h"

#include "platform/base_lib.h"
#include "store/driver_state.h"
#include "store/store_array.h"
#include "store/store_audit.h"
#include "store/store_ops.h"
#include "store/var_store.h"
#include "write/attribute_rules.h"
#include "write/preserved_filters.h"
#include "write/reclaim.h"
#include "write/record_writer.h"
#include "write/scratch_pool.h"
#include "write/write_outcome.h"

namespace {

// The store a write with these attributes goes to (none when it is absent).
VarStore *SelectedStore(UINT32 Attributes) {
  return (Attributes & EFI_VARIABLE_NON_VOLATILE) != 0 ? gStore->MainStore : gStore->VolatileStore;
}

// The old heads of a reclaimed variable, as they were when their
// NVAR_FLAG_VALID was cleared in the image. A bit is restored only while the
// image still holds that record: a commit that failed past its erase leaves
// other records (or erased space) at that address, and flipping a bit there
// would make the image disagree with flash.
//
// Every live head of the variable in the store is hidden, not only the one
// the lookup found: a damaged store can hold a second live head behind the
// first (the walk reads the first), and with only the first hidden the
// rebuild would copy the second as the variable's value and the new record
// would come behind it, so the write would read back the older value. At
// most kHiddenHeads are hidden; a store with more live heads of one
// variable than that keeps the rest (damage of that order is not repaired
// here).
constexpr UINTN kHiddenHeads = 8;
struct HiddenHeads {
  UINTN Count;
  UINT8 *Record[kHiddenHeads];
  UINT8 Header[kHiddenHeads][NVAR_HEADER_SIZE];  // with the VALID bit already cleared
};

VOID HideHeads(HiddenHeads *Hidden, UINT8 *Head, const CHAR16 *Name, const EFI_GUID *Guid, const VarStore *Store) {
  StoreChanged();  // [K7]
  Hidden->Count = 0;
  while (Head != nullptr && Hidden->Count < kHiddenHeads) {
    Head[NVAR_OFFSET_FLAGS] = (UINT8)(Head[NVAR_OFFSET_FLAGS] & ~NVAR_FLAG_VALID);
    Hidden->Record[Hidden->Count] = Head;
    CopyMem(Hidden->Header[Hidden->Count], Head, NVAR_HEADER_SIZE);
    Hidden->Count++;
    Head = FindVariableInStore(Name, Guid, Store, nullptr);
  }
}

VOID RestoreHiddenHeads(HiddenHeads *Hidden, const CHAR16 *Name, const EFI_GUID *Guid, VarStore *Store) {
  StoreChanged();  // [K7]
  for (UINTN I = 0; I < Hidden->Count; I++) {
    UINT8 *Head = Hidden->Record[I];
    if (Head < Store->StoreBase || Head + NVAR_HEADER_SIZE > StoreEnd(Store)) continue;
    if (CompareMem(Head, Hidden->Header[I], NVAR_HEADER_SIZE) != 0) continue;
    UINTN NameSize = 0;
    if (!RecordMatches(Head, Name, Guid, Store, &NameSize)) continue;
    Head[NVAR_OFFSET_FLAGS] = (UINT8)(Head[NVAR_OFFSET_FLAGS] | NVAR_FLAG_VALID);
  }
  Hidden->Count = 0;
}

// Everything one SetVariable knows after the lookup.
struct WriteRequest {
  const CHAR16 *Name;
  const EFI_GUID *Guid;
  UINT32 Attributes;
  UINTN NewSize;
  const VOID *Data;
  VariableCopies Found;  // Found.Writable*: none when only a default store (or nothing) has it
  VarStore *Target;
  const UINT8 *CurrentData;  // null and 0 when the variable has no value that can be read
  UINTN CurrentSize;
  VarAuthInfo Auth;
};

// ---- Step 1: the lookup ----

// Finds the copies of the variable, chooses the target store and reads the
// current value and authentication data from the copy a write starts from:
// the writable copy, else the copy in a default store. EFI_SUCCESS, or the
// refusal.
//
// Rules about which copy may be written belong here: each refusal below
// looks only at the copies found and the request's attributes.
EFI_STATUS LookUpOnce(WriteRequest *Req) {
  ZeroMem(&Req->Auth, sizeof(Req->Auth));
  Req->Target = nullptr;
  Req->CurrentData = nullptr;
  Req->CurrentSize = 0;
  VariableCopies *F = &Req->Found;
  BOOLEAN Exists = FindVariableCopies(Req->Name, Req->Guid, F);
  if (!Exists) {
    Req->Target = SelectedStore(Req->Attributes);
    return Req->Target == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
  }
  VarStore *From;
  VarRecord *Head;
  if (F->WritableHead != nullptr) {
    From = F->WritableStore;
    Head = F->WritableHead;
    if (gFlags->RuntimeAccessCheck && gFlags->AtRuntime && (RecordFlags(Head) & NVAR_FLAG_RUNTIME) == 0) {
      return EFI_INVALID_PARAMETER;
    }
    // A variable cannot move between the volatile and the non-volatile store.
    if ((Req->Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) != 0 && From != SelectedStore(Req->Attributes)) {
      return EFI_INVALID_PARAMETER;
    }
    Req->Target = From;
  } else {
    // Only a default store has it: a new copy goes to the store the
    // attributes select, which must then be the non-volatile one.
    From = F->Store;
    Head = F->Head;
    // A copy found only in a default store answers for the variable as a
    // writable copy would, so it gets the same run-time rule: without
    // runtime access it is hidden from run-time reads, and a write (an
    // append would carry its value into a new record with runtime access,
    // a plain write would replace it for every boot-time reader) is
    // refused like one to a main-store copy without runtime access.
    if (gFlags->RuntimeAccessCheck && gFlags->AtRuntime && (RecordFlags(Head) & NVAR_FLAG_RUNTIME) == 0) {
      return EFI_INVALID_PARAMETER;
    }
    if ((Req->Attributes & (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS)) ==
        EFI_VARIABLE_BOOTSERVICE_ACCESS) {
      return EFI_INVALID_PARAMETER;
    }
    Req->Target = SelectedStore(Req->Attributes);
  }
  GatherAuthInfo(Head, From, &Req->Auth);
  Req->CurrentData = GetRecordData(Head, F->NameSize, From, &Req->CurrentSize);
  if (Req->CurrentData == nullptr) Req->CurrentSize = 0;
  return Req->Target == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

// The lookup around RecoverStore: a store that RecoverStore reloaded or
// rebuilt makes every address found stale, so the lookup runs once more (and
// a second reload in a row is a device error).
EFI_STATUS LookUpTarget(WriteRequest *Req) {
  for (UINTN Attempt = 0;; Attempt++) {
    EFI_STATUS Status = LookUpOnce(Req);
    if (EFI_ERROR(Status)) return Status;
    EFI_STATUS Recovered = RecoverStore(Req->Target);
    switch (OutcomeOfReload(Recovered)) {
      case WriteOutcome::Failed:
        return Recovered;
      case WriteOutcome::Done:  // flash matched the image: the addresses hold
        return EFI_SUCCESS;
      default:  // Formatted or TakenOver: the image was reloaded
        if (Attempt == 1) return EFI_DEVICE_ERROR;
        break;
    }
  }
}

// ---- Step 2: the choice ----

enum class WriteChoice : UINT8 {
  Refuse,          // the request is refused; the status says why
  NothingToWrite,  // the value (and its attributes and authentication data) already read back
  Delete,          // clear NVAR_FLAG_VALID of the writable head [W4]
  Create,          // a new head record in the target store
  Update,          // a data-only record appended to the writable copy's chain
  Rebuild,         // the target store is rebuilt with the change written into it
};

// TRUE when the authenticated-write check left the authentication data as
// the variable holds them (no new counter or key to record).
BOOLEAN SameAuthInfo(const VarAuthInfo *A, const VarAuthInfo *B) {
  return A->AuthKind == B->AuthKind && A->AuthCounter == B->AuthCounter &&
         CompareMem(A->KeyDigest, B->KeyDigest, sizeof(A->KeyDigest)) == 0;
}

// Decides what the request does, after the authenticated-write check has
// set Req's payload and authentication data. Gathered is the authentication
// data the variable held before the check; Appendable what StoreIsAppendable
// said before anything was decided. *Refusal receives the status of a
// Refuse.
WriteChoice ChooseWrite(const WriteRequest *Req, const VarAuthInfo *Gathered, BOOLEAN Appendable,
                        EFI_STATUS *Refusal) {
  BOOLEAN Append = (Req->Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  if ((!Append && Req->NewSize == 0) || (Req->Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return WriteChoice::Delete;
  }
  // A write keeps the attributes the variable has (runtime access,
  // volatility, hardware error record, authentication), whichever record the
  // write then becomes: the rebuild of a full or torn store writes a new
  // head record with the request's attributes, so checking only in
  // AppendUpdateRecord would let the same request succeed or fail with the
  // state of the store, and silently change a variable's attributes.
  if (Req->Found.WritableHead != nullptr &&
      !AttributesMatchHead(Req->Found.WritableHead, Req->Target, Req->Attributes)) {
    *Refusal = EFI_INVALID_PARAMETER;
    return WriteChoice::Refuse;
  }
  BOOLEAN Unchanged = !Append && Req->CurrentData != nullptr && Req->NewSize == Req->CurrentSize &&
                      CompareMem(Req->CurrentData, Req->Data, Req->NewSize) == 0;
  // The smallest record that could ever hold the new value as a head record
  // (one-byte GUID reference): a rebuild copies every variable as a head
  // record, so a value that cannot be one would make the store impossible
  // to rebuild. Such a write is refused before anything is laid out.
  if (!Unchanged && MinHeadRecordSize(Req->Name, (UINT64)Req->NewSize + (Append ? Req->CurrentSize : 0),
                                      Req->Attributes) > NVAR_MAX_SIZE) {
    *Refusal = EFI_OUT_OF_RESOURCES;
    return WriteChoice::Refuse;
  }

  const VariableCopies *F = &Req->Found;
  if (F->WritableHead == nullptr) {
    if (F->Head != nullptr && Unchanged) return WriteChoice::NothingToWrite;  // the default value reads back
    return Appendable ? WriteChoice::Create : WriteChoice::Rebuild;
  }
  // A write that would change nothing writes nothing, whatever state the
  // store is in: a store that is not appendable would otherwise be rebuilt
  // for it, and a rebuild of a full store may fall back to the emergency
  // pass that keeps only the protected variables.
  if (Unchanged && AttributesMatchHead(F->WritableHead, Req->Target, Req->Attributes) &&
      SameAuthInfo(&Req->Auth, Gathered)) {
    return WriteChoice::NothingToWrite;
  }
  if (IsDefaultsContainer(Req->Name, Req->Guid)) {
    EFI_STATUS Status = ValidateDefaultsUpdate(Req->Name, Req->NewSize, Req->Data);
    if (EFI_ERROR(Status)) {
      *Refusal = Status;
      return WriteChoice::Refuse;
    }
  }
  // A chain whose last record's Next was torn by a power cut can never be
  // linked again (programming only clears bits); the rebuild copies the
  // current value into a fresh chain and applies the change there.
  if (!Appendable || RecordNext(F->WritableEnd) != NVAR_NEXT_NONE) return WriteChoice::Rebuild;
  if (Req->Target->Ops == nullptr) {
    *Refusal = EFI_UNSUPPORTED;
    return WriteChoice::Refuse;
  }
  return WriteChoice::Update;
}

// ---- Step 3: the writes ----

// Rebuilds the target store without the old copy and with the change
// written into the rebuilt image, then commits it. Pass 1 keeps every live
// variable; pass 2, tried only for a small change or a protected variable,
// keeps only what EmergencyKeepFilters accepts ([W6]: the rebuild borrows
// scratch slots and gives them back). Leading is the status that led here
// (returned when the rebuild cannot even be built and it is an error).
EFI_STATUS ReclaimWithChange(WriteRequest *Req, EFI_STATUS Leading) {
  VarStore *S = Req->Target;
  HiddenHeads Hidden;
  HideHeads(&Hidden, Req->Found.WritableHead, Req->Name, Req->Guid, S);
  BOOLEAN Append = (Req->Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;

  for (UINTN Pass = 1; Pass <= 2; Pass++) {
    VarStore Q;
    ZeroMem(&Q, sizeof(Q));
    VARIABLE_FILTER Filter = Pass == 1 ? nullptr : MatchAnyFilterCallback;
    VOID *Context = Pass == 1 ? nullptr : (VOID *)EmergencyKeepFilters;
    EFI_STATUS Status = BuildCompactedStore(S, Filter, Context, &Q, nullptr);
    if (EFI_ERROR(Status)) {
      // BuildCompactedStore released its slot already.
      RestoreHiddenHeads(&Hidden, Req->Name, Req->Guid, S);
      RecoverStore(S);
      return EFI_ERROR(Leading) ? Leading : Status;
    }
    Status = WriteNewRecord(Req->Name, Req->Guid, Req->Attributes, Req->NewSize, Req->Data, &Q, nullptr, &Req->Auth,
                            Append ? Req->CurrentData : nullptr, Append ? Req->CurrentSize : 0);
    if (Status == EFI_OUT_OF_RESOURCES) {
      ScratchFree(Q.StoreBase);
      BOOLEAN SmallChange = (UINT64)(Req->NewSize - Req->CurrentSize) < 512 || Req->NewSize < 1024;
      if (Pass == 1 && (SmallChange || MatchNameList(PreservedVariableList, Req->Name, Req->Guid) ||
                        MatchNameList(PreservedGuidList, Req->Name, Req->Guid))) {
        continue;
      }
      RestoreHiddenHeads(&Hidden, Req->Name, Req->Guid, S);
      RecoverStore(S);
      return EFI_OUT_OF_RESOURCES;
    }
    if (Status == EFI_SUCCESS) {
      Status = CommitStore(S, &Q);
      ScratchFree(Q.StoreBase);
      if (!EFI_ERROR(Status)) return Status;
    } else {
      ScratchFree(Q.StoreBase);
    }
    RestoreHiddenHeads(&Hidden, Req->Name, Req->Guid, S);
    RecoverStore(S);
    return Status;
  }
  return EFI_OUT_OF_RESOURCES;  // not reached: pass 2 always returns
}

// One-byte deletion of the writable copy [W4].
EFI_STATUS DeleteVariable(const WriteRequest *Req) {
  StoreChanged();  // [K7]
  VarStore *S = Req->Target;
  UINT8 *W = Req->Found.WritableHead;
  if (W == nullptr) return EFI_NOT_FOUND;  // a copy only in a default store cannot be deleted
  if (gFlags->AtRuntime && (S->StoreFlags & STORE_FLAG_NON_VOLATILE) == 0) return EFI_INVALID_PARAMETER;
  if (IsDefaultsContainer(Req->Name, Req->Guid)) return EFI_WRITE_PROTECTED;
  if (S->Ops == nullptr) return EFI_UNSUPPORTED;
  UINT8 *Flags = W + NVAR_OFFSET_FLAGS;
  UINT8 NewFlags = (UINT8)(*Flags ^ NVAR_FLAG_VALID);
  if (!S->Ops->BeginWrite(S->Ops, Flags, 1)) return EFI_DEVICE_ERROR;
  BOOLEAN Ok = S->Ops->WriteRange(S->Ops, Flags, 1, &NewFlags);
  S->Ops->EndWrite(S->Ops, Flags, 1);
  return Ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// Brings the name cache in line with what the write Done changed (Create
// and Update only when they succeeded; a rebuild rebuilds the cache itself).
VOID UpdateNameCache(const WriteRequest *Req, WriteChoice Done, EFI_STATUS Status) {
  const VariableCopies *F = &Req->Found;
  VarStore *S = Req->Target;
  BOOLEAN Container = IsDefaultsContainer(Req->Name, Req->Guid);
  switch (Done) {
    case WriteChoice::Delete:
      // A failed write may still have cleared the bit ([W5]: the image shows
      // what flash holds); the cache then forgets the variable all the same,
      // so that readers see what a restart would. The head was live when it
      // was found, so a clear bit means this request cleared it.
      if (F->WritableHead != nullptr && (RecordFlags(F->WritableHead) & NVAR_FLAG_VALID) == 0 && F->Store == S) {
        NameCacheForget(Req->Name, Req->Guid, S);
      }
      return;
    case WriteChoice::Create:
      if (Status != EFI_SUCCESS) return;
      if (Container) {
        RefreshDefaultsStores();
        NameCacheRebuild();
      } else if (F->Head == nullptr) {
        NameCacheAdd(S->FreePtr - S->LastRecordSize, S);
      } else if (S < F->Store) {
        // The new head is the copy readers see only when its store comes
        // before the one that answered so far; a default store placed ahead
        // of the main store (MfgDefaults, or StdDefaults first) keeps
        // answering. Skipping the update whenever one of those configuration
        // bits was set left the cache pointing at a StdDefaults copy that
        // lies after the main store: readers kept the default value and the
        // next write, missing its own head, wrote a second one.
        NameCacheUpdate(S->FreePtr - S->LastRecordSize, S);
      }
      return;
    case WriteChoice::Update:
      if (Status == EFI_SUCCESS && Container) {
        RefreshDefaultsStores();
        NameCacheRebuild();
      }
      return;
    default:
      return;
  }
}

EFI_STATUS SetVariableOnStores(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                               UINTN DataSize, const VOID *Data) {
  if (DataSize >= 0x10000) return EFI_OUT_OF_RESOURCES;
  // A request that came through SetVariableEntry passed these rules there
  // already, before the SetVariable hooks saw it; this is their second run
  // on it. They run again because SetVariableCore is also called without
  // the entry path (by hooks that claim a request, check it their own way
  // and write through the core; by the tool and by tests), and every caller
  // is held to the same rules. The second run is not redundant for the
  // entry path either: a hook that passed the request on may have changed
  // what the rules read (the driver flags, the pre-write check's state).
  // The price is one more run of the pre-write check hook per request.
  EFI_STATUS Status = CheckSetVariableAttributes(VariableName, VendorGuid, Attributes, DataSize, Data);
  if (EFI_ERROR(Status)) return Status;

  WriteRequest Req;
  ZeroMem(&Req, sizeof(Req));
  Req.Name = VariableName;
  Req.Guid = VendorGuid;
  Req.Attributes = Attributes;
  Status = LookUpTarget(&Req);
  if (EFI_ERROR(Status)) return Status;
  VarStore *S = Req.Target;

  BOOLEAN Appendable = StoreIsAppendable(S);

  // The name must fit the target store (it is scanned no further than that).
  UINTN MaxUnits = (UINTN)(S->StoreSize / 2);
  UINT64 NameBytes = (UINT64)S->StoreSize + 1;
  for (UINTN I = 0; I < MaxUnits; I++) {
    if (VariableName[I] == 0) {
      NameBytes = 2 * ((UINT64)I + 1);
      break;
    }
  }
  if (NameBytes > S->StoreSize) return EFI_OUT_OF_RESOURCES;

  const VOID *Payload = Data;
  UINTN PayloadSize = DataSize;
  const VarAuthInfo Gathered = Req.Auth;  // what the variable holds now
  Status = CheckAuthenticatedWrite(VariableName, VendorGuid, Attributes, &Payload, &PayloadSize, Req.CurrentData,
                                   Req.CurrentSize, &Req.Auth);
  switch (OutcomeOfAuthCheck(Status)) {
    case WriteOutcome::NothingToWrite:
      return EFI_SUCCESS;
    case WriteOutcome::Failed:
      return Status;
    default:
      break;
  }
  Req.Data = Payload;
  Req.NewSize = Attributes != 0 ? PayloadSize : 0;

  EFI_STATUS Refusal = EFI_SUCCESS;
  WriteChoice Choice = ChooseWrite(&Req, &Gathered, Appendable, &Refusal);
  switch (Choice) {
    case WriteChoice::Refuse:
      return Refusal;
    case WriteChoice::NothingToWrite:
      return EFI_SUCCESS;
    case WriteChoice::Rebuild:
      return ReclaimWithChange(&Req, Status);
    case WriteChoice::Delete:
      Status = DeleteVariable(&Req);
      UpdateNameCache(&Req, Choice, Status);
      return Status;
    case WriteChoice::Create: {
      BOOLEAN Append = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
      Status = WriteNewRecord(VariableName, VendorGuid, Attributes, Req.NewSize, Req.Data, S, nullptr, &Req.Auth,
                              Append ? Req.CurrentData : nullptr, Append ? Req.CurrentSize : 0);
      break;
    }
    case WriteChoice::Update:
      Status = AppendUpdateRecord(Req.Found.WritableHead, Req.Found.NameSize, Attributes, Req.NewSize, Req.Data,
                                  Req.Found.WritableEnd, &Req.Auth, S);
      break;
  }
  UpdateNameCache(&Req, Choice, Status);

  // A record write that ran out of room, or failed and left the store
  // unappendable, becomes a rebuild with the change included.
  if ((Status == EFI_DEVICE_ERROR && !StoreIsAppendable(S)) || Status == EFI_OUT_OF_RESOURCES) {
    return ReclaimWithChange(&Req, Status);
  }
  return Status;
}

}  // namespace

EFI_STATUS SetVariableCore(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize,
                           const VOID *Data) {
  // [K7] before and after: the lookups inside the write see the stores in
  // between its changes, and a node checked there is checked again by the
  // next reader.
  StoreChanged();
  EFI_STATUS Status = SetVariableOnStores(VariableName, VendorGuid, Attributes, DataSize, Data);
  StoreChanged();
  // Debug builds check every store after every write, reclaims included, so
  // that a write that breaks an invariant stops right there (nothing in a
  // release image).
  AuditAfterWrite();
  return Status;
}
