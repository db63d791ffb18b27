// Preserved-variable lists, filters, copy hooks and the defaults-container
// rules (see preserved_filters.h).
#include "write/preserved_filters.h"

#include "platform/base_lib.h"
#include "platform/guids.h"
#include "store/driver_state.h"
#include "store/var_store.h"
#include "store/store_array.h"
#include "write/attribute_rules.h"
#include "write/scratch_pool.h"
#include "write/write_outcome.h"

// Decides which variables outlive a rebuild that drops others, and whether a new defaults
// container may replace the current one. Two name lists feed small predicates, which
// null-terminated filter lists combine and MatchAnyFilter tries in order; a store copy reaches
// them through MatchAnyFilterCallback. BootOrder and its options are in neither name list, so a
// copy hook, run after the filtered copy, carries them. ValidateDefaultsUpdate stands apart: it
// opens the proposed and the current container as stores and compares them variable by variable.
const NameListEntry PreservedVariableList[] = {
    {u"KEK", &gEfiGlobalVariableGuid},
    {u"PK", &gEfiGlobalVariableGuid},
    {u"*", &gEfiImageSecurityDatabaseGuid},
    {u"SecureBootSetup", &gSecureBootVendorGuid},
    {u"*", &gReclaimDroppableGuid},
    {u"ConIn", &gEfiGlobalVariableGuid},
    {u"ConOut", &gEfiGlobalVariableGuid},
    {u"MemoryOverwriteRequestControl", &gEfiMemoryOverwriteControlDataGuid},
    {u"MemoryOverwriteRequestControlLock", &gEfiMemoryOverwriteRequestControlLockGuid},
    {u"*", &gPreservedVendorGuid1},
    {u"*", &gPreservedVendorGuid2},
    {u"HiiDBSize", &gHiiDbSizeVariableGuid},
    {u"TlsCaCertificate", &gEfiTlsCaCertificateGuid},
    {u"DeploymentModeNv", &gDeploymentModeNvGuid},
    {u"VendorKeysNv", &gVendorKeysNvGuid},
    {u"VornSecureVerifyKey", &gVerifyKeyVariableGuid},
    {u"SaveQELKSUSetup", &gSetupSaveVariableGuid},
    {nullptr, nullptr},
};

const NameListEntry PreservedGuidList[] = {
    {u"*", &gPeiVarListVariableGuid},
    {nullptr, nullptr},
};

// The order matters for cost only: the name lists are tried first, and HasDefaultOrIsContainer,
// which may search several stores, runs last.
const NAME_FILTER EmergencyKeepFilters[] = {IsPreservedForReclaim, IsPreservedGuidVariable, HasDefaultOrIsContainer,
                                            nullptr};
const NAME_FILTER PreservedFilters[] = {IsPreservedVariable, nullptr};
const COPY_HOOK BootOptionCopyHooks[] = {CopyBootOrderAndOptions, nullptr};

BOOLEAN MatchNameList(const NameListEntry *List, const CHAR16 *Name, const EFI_GUID *Guid) {
  if (List == nullptr || Name == nullptr || Guid == nullptr) return FALSE;
  for (const NameListEntry *E = List; E->Name != nullptr; E++) {
    // The loop ends on a null Name before this line can use the terminator's null GUID.
    if (!GuidEqual(E->Guid, Guid)) continue;
    if (StrCmp16(E->Name, u"*") == 0 || StrCmp16(E->Name, Name) == 0) return TRUE;
  }
  return FALSE;
}

BOOLEAN IsPreservedVariable(const CHAR16 *Name, const EFI_GUID *Guid) {
  return MatchNameList(PreservedVariableList, Name, Guid);
}

BOOLEAN IsPreservedForReclaim(const CHAR16 *Name, const EFI_GUID *Guid) {
  // The droppable GUID has a "*" entry in PreservedVariableList, so it must be refused before the
  // list is consulted.
  if (Guid == nullptr || GuidEqual(Guid, &gReclaimDroppableGuid)) return FALSE;
  return MatchNameList(PreservedVariableList, Name, Guid);
}

BOOLEAN IsPreservedGuidVariable(const CHAR16 *Name, const EFI_GUID *Guid) {
  return MatchNameList(PreservedGuidList, Name, Guid);
}

BOOLEAN HasDefaultOrIsContainer(const CHAR16 *Name, const EFI_GUID *Guid) {
  if (IsDefaultsContainer(Name, Guid)) return TRUE;
  if (Name == nullptr || Guid == nullptr) return FALSE;
  for (UINTN I = 0; I < gStore->StoreCount; I++) {
    VarStore *S = &gStore->StoreArray[I];
    // Only default stores count; the main store is in use during a reclaim, and a hit there would
    // say nothing about a default.
    if ((S->StoreFlags & STORE_FLAG_DEFAULTS) == 0) continue;
    UINTN NameSize = 0;
    if (FindVariableInStore(Name, Guid, S, &NameSize) != nullptr) return TRUE;
  }
  return FALSE;
}

BOOLEAN MatchAnyFilter(const NAME_FILTER *Filters, const CHAR16 *Name, const EFI_GUID *Guid) {
  if (Filters == nullptr) return FALSE;
  for (const NAME_FILTER *F = Filters; *F != nullptr; F++) {
    if ((*F)(Name, Guid)) return TRUE;
  }
  return FALSE;
}

// Context must point to a null-terminated NAME_FILTER list. RecoverStore passes PreservedFilters
// this way, casting away const only to fit the VOID pointer.
BOOLEAN MatchAnyFilterCallback(VOID *Context, const CHAR16 *Name, const EFI_GUID *Guid) {
  return MatchAnyFilter((const NAME_FILTER *)Context, Name, Guid);
}

EFI_STATUS RunCopyHooks(const COPY_HOOK *Hooks, COPY_GET_CALLBACK Get, COPY_COPY_CALLBACK Copy) {
  if (Hooks == nullptr) return EFI_SUCCESS;
  for (const COPY_HOOK *H = Hooks; *H != nullptr; H++) {
    EFI_STATUS Status = (*H)(Get, Copy);
    // The error travels through CopyStoreVariables to its caller; RecoverStore answers it by
    // committing the whole old contents instead.
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS RunBootOptionCopyHooks(COPY_GET_CALLBACK Get, COPY_COPY_CALLBACK Copy) {
  return RunCopyHooks(BootOptionCopyHooks, Get, Copy);
}

// The list of options is read from the source store, before anything is copied, and then drives
// one Copy call per entry.
EFI_STATUS CopyBootOrderAndOptions(COPY_GET_CALLBACK Get, COPY_COPY_CALLBACK Copy) {
  UINT8 Order[100];  // at most 50 entries
  UINTN Size = sizeof(Order);
  if (EFI_ERROR(Get(u"BootOrder", &gEfiGlobalVariableGuid, nullptr, &Size, Order))) return EFI_SUCCESS;
  EFI_STATUS Status = Copy(u"BootOrder", &gEfiGlobalVariableGuid);
  if (OutcomeOfCopy(Status) == WriteOutcome::Failed) return Status;
  // Get has set Size to the bytes read, so a 6-byte BootOrder gives three options; an odd last
  // byte is ignored.
  for (UINTN I = 0; I < Size / 2; I++) {
    CHAR16 Name[9];
    // Nine units hold "Boot", four hex digits and the terminator: entry 0x0012 becomes Boot0012,
    // length 8.
    if (FormatPrefixedHex(Name, 9, u"Boot", ReadLe16(Order + 2 * I), 4) != 8) return EFI_OUT_OF_RESOURCES;
    Status = Copy(Name, &gEfiGlobalVariableGuid);
    if (OutcomeOfCopy(Status) == WriteOutcome::Failed && Status != EFI_NOT_FOUND) return Status;  // a listed option may be missing
  }
  return EFI_SUCCESS;
}

BOOLEAN IsDefaultsContainer(const CHAR16 *Name, const EFI_GUID *Guid) {
  if (Name == nullptr || Guid == nullptr || !GuidEqual(Guid, &gDefaultsVariableGuid)) return FALSE;
  return StrCmp16(Name, u"StdDefaults") == 0 || StrCmp16(Name, u"MfgDefaults") == 0;
}

// Live variables of a default store. Every variable of a new container must
// exist in the old one; equal counts then mean that none was removed either
// (a removal alone does not change the container's size, so the walk over
// the new container cannot see it).
static UINTN CountVariables(const VarStore *S) {
  UINTN Count = 0;
  for (VarRecord *R = FirstVariable(S); R != nullptr; R = NextVariable(R, S)) Count++;
  return Count;
}

// Walks the new container and looks each variable up in the old one. The loop leaves by break,
// never by return, so that the scratch name buffer is always given back.
EFI_STATUS ValidateDefaultsUpdate(const CHAR16 *Name, UINTN NewSize, const VOID *NewData) {
  VarStore New;
  ZeroMem(&New, sizeof(New));
  New.StoreBase = (UINT8 *)NewData;
  New.StoreSize = NewSize;
  New.StoreFlags = STORE_FLAG_NON_VOLATILE | STORE_FLAG_DEFAULTS | STORE_FLAG_SKIP_DUPLICATES;
  New.HeaderLength = 0;
  OpenStore(&New);

  VarStore Old;
  ZeroMem(&Old, sizeof(Old));
  if (gStore->MainStore == nullptr || !OpenDefaultsStore(Name, gStore->MainStore, &Old)) return EFI_NOT_FOUND;
  // Signed, because the container may also shrink. It holds the size change not yet explained by a
  // variable.
  INT64 Delta = (INT64)NewSize - (INT64)Old.StoreSize;

  CHAR16 *VarName = (CHAR16 *)ScratchAlloc(NewSize);
  if (VarName == nullptr) return EFI_OUT_OF_RESOURCES;
  VarName[0] = 0;
  EFI_GUID Guid;
  ZeroMem(&Guid, sizeof(Guid));
  BOOLEAN SizeChangeUsed = FALSE;
  EFI_STATUS Status;
  for (;;) {
    // The enumeration overwrites Size with the name's length, so the full capacity is restored
    // each round.
    UINTN Size = NewSize;
    Status = GetNextNameInStore(&Size, VarName, &Guid, &New);
    if (EFI_ERROR(Status)) break;

    UINTN NewNameSize = 0;
    UINT8 *NewHead = FindVariableInStore(VarName, &Guid, &New, &NewNameSize);
    UINT32 NewAttributes = 0;
    UINTN S = 0;
    const UINT8 *NewValue = NewHead != nullptr ? GetRecordData(NewHead, NewNameSize, &New, &S) : nullptr;
    if (NewHead == nullptr || NewValue == nullptr || EFI_ERROR(GetRecordAttributes(NewHead, &New, &NewAttributes))) {
      Status = EFI_ACCESS_DENIED;
      break;
    }
    EFI_STATUS Rule = CheckSetVariableAttributes(VarName, &Guid, NewAttributes, S, NewValue);
    // Write protection alone is no refusal here: the variable may be present, but its bytes are
    // compared with the old ones below.
    BOOLEAN WriteProtected = Rule == EFI_WRITE_PROTECTED;
    if (EFI_ERROR(Rule) && !WriteProtected) {
      Status = EFI_ACCESS_DENIED;
      break;
    }
    UINTN OldNameSize = 0;
    UINT8 *OldHead = FindVariableInStore(VarName, &Guid, &Old, &OldNameSize);
    UINT32 OldAttributes = 0;
    UINTN SOld = 0;
    const UINT8 *OldValue = OldHead != nullptr ? GetRecordData(OldHead, OldNameSize, &Old, &SOld) : nullptr;
    if (OldHead == nullptr || OldValue == nullptr || EFI_ERROR(GetRecordAttributes(OldHead, &Old, &OldAttributes))) {
      Status = EFI_ACCESS_DENIED;
      break;
    }
    if (S != SOld) {
      BOOLEAN PlatformLang = StrCmp16(VarName, u"PlatformLang") == 0 && GuidEqual(&Guid, &gEfiGlobalVariableGuid);
      // If PlatformLang grows from 3 to 6 bytes, the container must grow by exactly 3. Delta then
      // becomes 0, and a second size change is refused.
      if (SizeChangeUsed || !PlatformLang || Delta != (INT64)S - (INT64)SOld) {
        Status = EFI_ACCESS_DENIED;
        break;
      }
      SizeChangeUsed = TRUE;
      Delta = 0;
    }
    if (NewAttributes != OldAttributes) {
      Status = EFI_ACCESS_DENIED;
      break;
    }
    // The bytes of a write-protected variable must not change. They are
    // compared over the old size, and never past the end of the new value
    // (only PlatformLang can change its size, above).
    if (WriteProtected && CompareMem(NewValue, OldValue, S < SOld ? S : SOld) != 0) {
      Status = EFI_ACCESS_DENIED;
      break;
    }
  }
  ScratchFree(VarName);
  if (Status == EFI_ACCESS_DENIED) return EFI_ACCESS_DENIED;
  // A remaining Delta means the container changed size without a matching PlatformLang change.
  if (Delta != 0) return EFI_ACCESS_DENIED;
  // With A, B and C in the old container and only A and B in the new, each lookup succeeds, but 2
  // differs from 3.
  if (Status == EFI_NOT_FOUND && CountVariables(&New) != CountVariables(&Old)) return EFI_ACCESS_DENIED;
  // EFI_NOT_FOUND from the walk means that it reached the end. It becomes success, since callers
  // get EFI_NOT_FOUND for a missing current container.
  if (Status == EFI_NOT_FOUND) return EFI_SUCCESS;
  return Status;
}
