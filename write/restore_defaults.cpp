// Rebuilding the main store from its defaults (see restore_defaults.h).
//
// The rebuild follows the pattern of every store rebuild: the wanted
// variables are copied into an empty scratch store, which is then committed
// as the store's new content (atomically when the NVRAM has a backup area).
// The store keeps its old content whenever the rebuild fails before the
// commit.
//
// Slot budget: the scratch store holds one ScratchPool slot for the whole
// rebuild; the copies borrow the other two (name and data buffers) and give
// them back before the commit needs one.
#include "write/restore_defaults.h"

#include "platform/base_lib.h"
#include "platform/guids.h"
#include "store/driver_state.h"
#include "store/store_array.h"
#include "store/var_store.h"
#include "write/flash_area.h"
#include "write/preserved_filters.h"
#include "write/reclaim.h"
#include "write/scratch_pool.h"
#include "write/write_outcome.h"

namespace {

// Copies one container; a source without it is not an error.
EFI_STATUS CopyContainer(const CHAR16 *Name, VarStore *Source, VarStore *Destination) {
  EFI_STATUS Status = CopyVariable(Name, &gDefaultsVariableGuid, Source, Destination);
  return Status == EFI_NOT_FOUND ? EFI_SUCCESS : Status;
}

// Bytes of the image up to the free pointer. A rebuild that kept every
// variable of a store without garbage has the store's used size; then there
// is nothing to commit.
UINT64 UsedSize(const VarStore *S) { return (UINT64)(S->FreePtr - S->StoreBase); }

}  // namespace

BOOLEAN DefaultsRebuildFilter(VOID *Context, const CHAR16 *Name, const EFI_GUID *Guid) {
  if (IsDefaultsContainer(Name, Guid)) return FALSE;  // copied before the variables
  const DefaultsRebuildContext *C = (const DefaultsRebuildContext *)Context;
  if (C == nullptr) return TRUE;
  if ((C->Options & DEFAULTS_KEEP_ALL) != 0) return TRUE;
  if ((C->Options & DEFAULTS_KEEP_NO_DEFAULT) != 0) {
    if (C->Defaults == nullptr) return TRUE;
    if (FindVariableInStore(Name, Guid, C->Defaults, nullptr) == nullptr) return TRUE;
  }
  if ((C->Options & DEFAULTS_KEEP_PRESERVED) != 0) return MatchAnyFilter(PreservedFilters, Name, Guid);
  return FALSE;
}

EFI_STATUS RestoreDefaultsFrom(VarStore *Store, VarStore *BuiltIn, UINT32 Options) {
  StoreChanged();  // [K7]
  if (Store == nullptr) return EFI_INVALID_PARAMETER;
  ReportStoreStatusCode(STATUS_DEFAULTS_REBUILD_TYPE, STATUS_DEFAULTS_REBUILD_VALUE, FALSE);

  VarStore Rebuilt;
  EFI_STATUS Status = CreateScratchStore(&Rebuilt, Store->StoreSize, Store->HeaderLength, Store->StoreFlags);
  if (EFI_ERROR(Status)) return Status;
  CopyMem(Rebuilt.StoreBase, Store->StoreBase, Store->HeaderLength);  // volume and file headers

  VarStore *Source = BuiltIn != nullptr ? BuiltIn : Store;
  Status = CopyContainer(u"StdDefaults", Source, &Rebuilt);
  if (!EFI_ERROR(Status)) Status = CopyContainer(u"MfgDefaults", Source, &Rebuilt);
  if (!EFI_ERROR(Status) && (Options & DEFAULTS_KEEP_ALL) != 0 && Source != Store) {
    Status = CopyContainer(u"MfgDefaults", Store, &Rebuilt);
    if (OutcomeOfCopy(Status) == WriteOutcome::NothingToWrite) Status = EFI_SUCCESS;  // copied from Source already
  }
  if (!EFI_ERROR(Status)) {
    VarStore Defaults;
    DefaultsRebuildContext Context;
    Context.Defaults = OpenDefaultsStore(u"StdDefaults", Source, &Defaults) ? &Defaults : nullptr;
    Context.Options = Options;
    Status = CopyStoreVariables(Store, &Rebuilt, DefaultsRebuildFilter, &Context,
                                (Options & DEFAULTS_KEEP_PRESERVED) != 0 ? RunBootOptionCopyHooks : nullptr);
  }

  // An empty result (nothing to keep, not even a container) is never
  // committed: wiping the store is not what a restore is for.
  if ((UINT8 *)Rebuilt.FirstRecord != Rebuilt.FreePtr && !EFI_ERROR(Status) &&
      (BuiltIn != nullptr || UsedSize(&Rebuilt) != UsedSize(Store))) {
    Status = CommitStore(Store, &Rebuilt);
  }
  ScratchFree(Rebuilt.StoreBase);
  return Status;
}

EFI_STATUS RestoreDefaults(VarStore *Store, BOOLEAN UseBuiltIn, UINT32 Options) {
  StoreChanged();  // [K7]
  if (!UseBuiltIn) return RestoreDefaultsFrom(Store, nullptr, Options);
  VarStore BuiltIn;
  ZeroMem(&BuiltIn, sizeof(BuiltIn));
  if (EFI_ERROR(OpenBuiltInDefaults(&BuiltIn))) {
    // Without an image there is nothing to restore from; the store stays.
    ReportStoreStatusCode(STATUS_DEFAULTS_REBUILD_TYPE, STATUS_DEFAULTS_REBUILD_VALUE, FALSE);
    return EFI_SUCCESS;
  }
  BuiltIn.StoreFlags = STORE_FLAGS_DEFAULT_STORE;
  BuiltIn.HeaderLength = 0;
  BuiltIn.Ops = nullptr;
  OpenStore(&BuiltIn);
  EFI_STATUS Status = RestoreDefaultsFrom(Store, &BuiltIn, Options);
  if (gPlatform->BootServices != nullptr) gPlatform->BootServices->FreePool(BuiltIn.StoreBase);
  return Status;
}
