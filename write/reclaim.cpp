// Reclaim and store rebuild (see reclaim.h).
//
// Invariants the rebuild relies on (cited below):
//   R1  A rebuild holds at most three scratch slots at once: the compacted
//       store, the enumeration's name buffer (CopyStoreVariables) and either
//       the table of its one-pass walk (write/listed_variables.h) or the
//       data buffer of a copy by name (CopyVariable). A commit needs one
//       slot (for an unaligned erase) only after the other two are back.
//   R2  A compacted store holds exactly one head record per variable and
//       nothing else, so its records can be written into freshly erased flash
//       in one write.
//   R3  The commit with a backup area publishes the new area through its
//       state byte only after every record and GuidTable entry is written
//       (EndRewrite); until then the old area wins at every load.
//   R4  Once BeginRewrite succeeded the target image changed, whatever
//       follows: the default stores that point into it are re-opened and the
//       name cache rebuilt before the commit returns, also on failure.
//   R5  A commit with a backup area that fails after BeginRewrite leaves the
//       image showing the abandoned new area while flash still selects the
//       old one: the image is read back from flash before the commit
//       returns, so that callers (RecoverStore in particular, which merges
//       from the image) never take the half-written area for the store.
//   R6  When a reload fails, the image is kept only when flash confirms it
//       (CheckArea); otherwise it holds whatever the load read before it
//       failed, and the driver's own image is put back (the flash layer keeps
//       its areas as they were when the chosen area cannot be read). Either
//       way the descriptor is re-opened over the image before the error is
//       returned.
#include "write/reclaim.h"

#include "platform/base_lib.h"
#include "store/driver_state.h"
#include "store/var_store.h"
#include "store/store_array.h"
#include "write/flash_area.h"
#include "write/listed_variables.h"
#include "write/scratch_pool.h"
#include "write/record_writer.h"
#include "write/write_outcome.h"

namespace {

VOID AfterImageChanged(VarStore *Store) {
  StoreChanged();  // [K7]
  gStore->EnumCursor = 0;
  if (Store == gStore->MainStore) RefreshDefaultsStores();
  NameCacheRebuild();
}

}  // namespace

EFI_STATUS CreateScratchStore(VarStore *Store, UINTN Size, UINT32 HeaderLength, UINT8 StoreFlags) {
  UINT8 *Slot = (UINT8 *)ScratchAlloc(Size);
  if (Slot == nullptr) return EFI_OUT_OF_RESOURCES;
  ZeroMem(Store, sizeof(*Store));
  Store->StoreBase = Slot;
  Store->StoreSize = Size;
  SetMem(Slot, Size, 0xFF);
  Store->StoreFlags = StoreFlags;
  Store->Ops = &MemoryStoreOps;
  Store->HeaderLength = HeaderLength;
  OpenStore(Store);
  return EFI_SUCCESS;
}

EFI_STATUS CopyVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, VarStore *Source,
                        VarStore *Destination) {
  if (VariableName == nullptr) return EFI_INVALID_PARAMETER;
  // The destination's copy wins. An existing variable with no data answers
  // EFI_SUCCESS to a size-0 read rather than EFI_BUFFER_TOO_SMALL; both mean
  // the destination has it (copying it again would make a second live head).
  UINTN Probe = 0;
  EFI_STATUS Status = GetVariableFromStore(VariableName, VendorGuid, nullptr, &Probe, nullptr, Destination, nullptr);
  if (Status == EFI_BUFFER_TOO_SMALL || Status == EFI_SUCCESS) return EFI_ALREADY_STARTED;

  UINT8 *Buffer = (UINT8 *)ScratchAlloc(Source->StoreSize);  // [R1]
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT32 Attributes = 0;
  UINTN Size = Source->StoreSize;
  UINT8 *Head = nullptr;
  Status = GetVariableFromStore(VariableName, VendorGuid, &Attributes, &Size, Buffer, Source, &Head);
  if (Status == EFI_SUCCESS) {
    VarAuthInfo Info;
    ZeroMem(&Info, sizeof(Info));
    GatherAuthInfo(Head, Source, &Info);
    BOOLEAN Auth = (Head[9] & NVAR_FLAG_AUTH_WRITE) != 0;
    Status = WriteNewRecord(VariableName, VendorGuid, Attributes, Size, Buffer, Destination, Head,
                            Auth ? &Info : nullptr, nullptr, 0);
  }
  ScratchFree(Buffer);
  return Status;
}

namespace {

// CopyVariable for the variable whose head the walk listed: the same
// destination test and the same record, without searching either store by
// name (the walk holds the source head, and its table the destination's
// heads from before the copy; what the copy adds never names a listed
// variable again, each is listed once).
EFI_STATUS CopyListedVariable(const ListedWalk *Walk, const CHAR16 *Name, const EFI_GUID *Guid,
                              const ListedVariable *Listed, VarStore *Source, VarStore *Destination) {
  // The destination's copy wins when its value can be read (see CopyVariable).
  UINTN NameSize = 0;
  VarRecord *Head = Listed->Head;
  VarRecord *Have = ListedWalkDestinationHead(Walk, Head);
  if (Have != nullptr && RecordMatches(Have, Name, Guid, Destination, &NameSize) &&
      IsRecordWellFormed(Have, Destination) && GetRecordData(Have, NameSize, Destination, nullptr) != nullptr) {
    return EFI_ALREADY_STARTED;
  }
  // A search by the listed name finds Head: its value is the one listed.
  UINT32 Attributes = 0;
  GetRecordAttributes(Head, Source, &Attributes);
  UINTN Size = Listed->DataSize;
  const UINT8 *Data = Listed->Data;
  if (Data == nullptr) return EFI_ABORTED;
  if (Size > Source->StoreSize) return EFI_BUFFER_TOO_SMALL;  // CopyVariable's buffer is one image
  VarAuthInfo Info;
  ZeroMem(&Info, sizeof(Info));
  GatherAuthInfo(Head, Source, &Info);
  BOOLEAN Auth = (RecordFlags(Head) & NVAR_FLAG_AUTH_WRITE) != 0;
  // The value is written straight from the source image: source and
  // destination are never the same image.
  return WriteNewRecord(Name, Guid, Attributes, Size, Data, Destination, Head, Auth ? &Info : nullptr, nullptr, 0);
}

}  // namespace

EFI_STATUS CopyStoreVariables(VarStore *Source, VarStore *Destination, VARIABLE_FILTER Filter, VOID *Context,
                              COPY_HOOK_RUNNER Runner) {
  CHAR16 *Name = (CHAR16 *)ScratchAlloc(Source->StoreSize);  // [R1]
  if (Name == nullptr) return EFI_OUT_OF_RESOURCES;
  Name[0] = 0;
  EFI_GUID Guid;
  ZeroMem(&Guid, sizeof(Guid));
  EFI_STATUS Status;
  // The variables in the enumeration's order, each copied from the head
  // the enumeration names. The walk borrows the slot a copy by name would
  // take for the value [R1]; without it the copy goes name by name, which
  // searches both stores for every variable.
  ListedWalk Walk;
  BOOLEAN Walking = !EFI_ERROR(ListedWalkBegin(&Walk, Source, Destination, 0, nullptr));
  for (;;) {
    UINTN Size = Source->StoreSize;
    ListedVariable Listed;
    Status = Walking ? ListedWalkNext(&Walk, Name, &Size, &Guid, &Listed) : GetNextNameInStore(&Size, Name, &Guid, Source);
    if (EFI_ERROR(Status)) break;
    if (Filter != nullptr && !Filter(Context, Name, &Guid)) continue;
    EFI_STATUS Copied = Walking ? CopyListedVariable(&Walk, Name, &Guid, &Listed, Source, Destination)
                                : CopyVariable(Name, &Guid, Source, Destination);
    if (EFI_ERROR(Copied) && Copied != EFI_NOT_FOUND && Copied != EFI_ALREADY_STARTED) {
      if (Walking) ListedWalkEnd(&Walk);
      ScratchFree(Name);
      return Copied;
    }
  }
  if (Walking) ListedWalkEnd(&Walk);
  if (Status == EFI_NOT_FOUND || Status == EFI_ALREADY_STARTED) Status = EFI_SUCCESS;
  if (Status == EFI_SUCCESS && Runner != nullptr) {
    gReclaim->CopySource = Source;
    gReclaim->CopyDestination = Destination;
    Status = Runner(GetFromSourceStore, CopyFromSourceStore);
    gReclaim->CopySource = nullptr;
    gReclaim->CopyDestination = nullptr;
  }
  ScratchFree(Name);
  return Status;
}

EFI_STATUS BuildCompactedStore(VarStore *Store, VARIABLE_FILTER Filter, VOID *Context, VarStore *Compacted,
                               COPY_HOOK_RUNNER Runner) {
  EFI_STATUS Status = CreateScratchStore(Compacted, Store->StoreSize, Store->HeaderLength, Store->StoreFlags);
  if (EFI_ERROR(Status)) return Status;
  Status = CopyStoreVariables(Store, Compacted, Filter, Context, Runner);
  if (EFI_ERROR(Status)) {
    ScratchFree(Compacted->StoreBase);
    Compacted->StoreBase = nullptr;
  }
  return Status;
}

EFI_STATUS CommitStore(VarStore *Target, VarStore *Compacted) {
  StoreChanged();  // [K7]
  const StoreOps *Ops = Target->Ops;
  if (Ops == nullptr) return EFI_UNSUPPORTED;
  EFI_STATUS Rewrite = Ops->BeginRewrite(Ops, Target->StoreBase, Target->StoreSize);
  if (EFI_ERROR(Rewrite)) return Rewrite;  // nothing changed, or the image shows flash again
  BOOLEAN InPlace = OutcomeOfRewrite(Rewrite) == WriteOutcome::RewriteInPlace;
  OpenStore(Target);

  EFI_STATUS Status;
  if (InPlace) {
    // The only copy is erased already: every variable becomes its own record
    // under the signature-last rule, so a power failure loses at most the
    // variables not yet rewritten.
    Status = CopyStoreVariables(Compacted, Target, nullptr, nullptr, nullptr);
  } else {
    // [R2, R3]: the whole record area in one write, then the GuidTable.
    BOOLEAN Ok = Ops->BeginWrite(Ops, Target->StoreBase, Target->StoreSize);
    if (Ok) {
      UINTN Length = (UINTN)(Compacted->FreePtr - Compacted->FirstRecord);
      Ok = Ops->WriteRange(Ops, Target->FirstRecord, Length, Compacted->FirstRecord);
      if (Ok) {
        Target->FreePtr = Target->FirstRecord + Length;
        Target->GuidCount = Compacted->GuidCount;
        UINTN TableBytes = GUID_TABLE_ENTRY_SIZE * (UINTN)Compacted->GuidCount;
        Ok = Ops->WriteRange(Ops, Target->GuidTableTop + GUID_TABLE_ENTRY_SIZE - TableBytes, TableBytes,
                             Compacted->GuidTableTop + GUID_TABLE_ENTRY_SIZE - TableBytes);
      }
    }
    Ops->EndWrite(Ops, Target->StoreBase, Target->StoreSize);
    Status = Ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  }

  EFI_STATUS Ended = Ops->EndRewrite(Ops, EFI_ERROR(Status), Target->StoreBase);
  if (!EFI_ERROR(Status) && EFI_ERROR(Ended)) Ops->EndRewrite(Ops, TRUE, Target->StoreBase);
  if (!InPlace && (EFI_ERROR(Status) || EFI_ERROR(Ended))) {
    // [R5]: the abandoned area is not the store. The old area is complete
    // and still the one a load selects; read it back so that the image
    // shows the store flash holds again, not the half-written new area.
    Ops->LoadArea(Ops, Target->StoreBase, Target->StoreSize, TRUE, &Target->HeaderLength);
    OpenStore(Target);
    ScanStore(Target);
  }
  AfterImageChanged(Target);  // [R4]
  if (EFI_ERROR(Status)) return Status;
  return Ended;
}

EFI_STATUS RecoverStore(VarStore *Store) {
  StoreChanged();  // [K7]
  if (Store == nullptr || Store->Ops == nullptr) return EFI_UNSUPPORTED;
  const StoreOps *Ops = Store->Ops;
  EFI_STATUS Check = Ops->CheckArea(Ops, Store->StoreBase);
  if (!EFI_ERROR(Check)) return EFI_SUCCESS;
  BOOLEAN Changed = Check == EFI_MEDIA_CHANGED;

  // O: what this driver believed the store to be.
  VarStore Old;
  EFI_STATUS Status = CreateScratchStore(&Old, Store->StoreSize, Store->HeaderLength, Store->StoreFlags);
  if (EFI_ERROR(Status)) return Status;
  CopyMem(Old.StoreBase, Store->StoreBase, Store->StoreSize);
  OpenStore(&Old);
  ScanStore(&Old);

  EFI_STATUS Loaded = Ops->LoadArea(Ops, Store->StoreBase, Store->StoreSize, FALSE, &Store->HeaderLength);
  if (EFI_ERROR(Loaded)) {
    // [R6]: a load that failed after reading a whole area (its take-over
    // write failed) leaves an image that flash confirms: it is kept. One
    // that failed while reading leaves whatever it read: the driver's own
    // image is put back (flash still holds it: the areas are as they were),
    // and the next write checks flash again.
    if (EFI_ERROR(Ops->CheckArea(Ops, Store->StoreBase))) CopyMem(Store->StoreBase, Old.StoreBase, Store->StoreSize);
    ScratchFree(Old.StoreBase);
    OpenStore(Store);
    ScanStore(Store);
    AfterImageChanged(Store);
    return Loaded;
  }
  // Another agent's complete store that loaded without formatting is
  // accepted: only the preserved variables are carried over from memory.
  // A load that took an area over found such a store, whatever the check
  // said (a state byte the check could not read looks like no store, and
  // the store would be taken for a damaged one: every variable the agent
  // dropped would come back).
  WriteOutcome Load = OutcomeOfReload(Loaded);
  if (Load == WriteOutcome::TakenOver) Changed = TRUE;
  BOOLEAN Filtered = Changed && Load != WriteOutcome::Formatted;
  OpenStore(Store);
  ScanStore(Store);

  // Only variables missing in flash are re-applied; flash's values win.
  EFI_STATUS Merged =
      CopyStoreVariables(&Old, Store, Filtered ? MatchAnyFilterCallback : nullptr,
                         Filtered ? (VOID *)PreservedFilters : nullptr, Filtered ? RunBootOptionCopyHooks : nullptr);
  if (EFI_ERROR(Merged)) Merged = CommitStore(Store, &Old);  // the old contents, whole
  ScratchFree(Old.StoreBase);
  if (EFI_ERROR(Merged)) return Merged;
  AfterImageChanged(Store);
  return Filtered ? STORE_STATUS_TAKEN_OVER : STORE_STATUS_FORMATTED;
}

EFI_STATUS GetFromSourceStore(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                              UINTN *DataSize, VOID *Data) {
  if (gReclaim->CopySource == nullptr) return EFI_UNSUPPORTED;
  if (VariableName == nullptr) return EFI_INVALID_PARAMETER;
  return GetVariableFromStore(VariableName, VendorGuid, Attributes, DataSize, Data, gReclaim->CopySource, nullptr);
}

EFI_STATUS CopyFromSourceStore(const CHAR16 *VariableName, const EFI_GUID *VendorGuid) {
  if (gReclaim->CopySource == nullptr || gReclaim->CopyDestination == nullptr) return EFI_UNSUPPORTED;
  return CopyVariable(VariableName, VendorGuid, gReclaim->CopySource, gReclaim->CopyDestination);
}
