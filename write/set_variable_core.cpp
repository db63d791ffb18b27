// SetVariableCore and the record writers (see set_variable_core.h for the
// power-failure rules [W1..W7] cited here).
#include "write/set_variable_core.h"

#include "platform/base_lib.h"
#include "platform/guids.h"
#include "store/driver_state.h"
#include "store/var_store.h"
#include "store/store_array.h"
#include "store/store_audit.h"
#include "store/store_ops.h"
#include "write/attribute_rules.h"
#include "write/preserved_filters.h"
#include "write/reclaim.h"
#include "write/scratch_pool.h"

namespace {

constexpr UINT8 kSignatureBytes[4] = {'N', 'V', 'A', 'R'};
constexpr UINTN kAuthHeadExtSize = 43;    // ext flags, AuthCounter, KeyDigest, ext size
constexpr UINTN kAuthUpdateExtSize = 11;  // ext flags, AuthCounter, ext size
constexpr UINTN kFullGuidSize = 16;

BOOLEAN IsAuthenticatedWrite(UINT32 Attributes) {
  return (Attributes & (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)) !=
         0;
}

// Bytes between the free pointer and the space a record may not enter: the
// GuidTable in use, one more GuidTable slot and a 10-byte header's margin.
UINT64 RoomForRecords(const VarStore *Store) {
  UINT64 End = (UINT64)(UINTN)(Store->StoreBase + Store->StoreSize);
  UINT64 Reserved = 16ull * ((UINT64)Store->GuidCount + 1) + NVAR_HEADER_SIZE;
  UINT64 Free = (UINT64)(UINTN)Store->FreePtr;
  if (End < Reserved || End - Reserved < Free) return 0;
  return End - Reserved - Free;
}

// Stored form of a name: one byte per character when every code unit is
// below 0x100 (the empty name included), else UTF-16. Returns the stored
// size in bytes, terminator included.
UINTN StoredNameSize(const CHAR16 *Name, BOOLEAN *Ascii) {
  UINTN Length = StrLen16(Name);
  BOOLEAN OneByte = TRUE;
  for (UINTN I = 0; I < Length; I++) {
    if (Name[I] >= 0x100) {
      OneByte = FALSE;
      break;
    }
  }
  *Ascii = OneByte;
  return OneByte ? Length + 1 : 2 * (Length + 1);
}

VOID LayOutName(UINT8 *At, const CHAR16 *Name, BOOLEAN Ascii) {
  UINTN Length = StrLen16(Name);
  if (Ascii) {
    for (UINTN I = 0; I <= Length; I++) At[I] = (UINT8)Name[I];
  } else {
    for (UINTN I = 0; I <= Length; I++) WriteLe16(At + 2 * I, (UINT16)Name[I]);
  }
}

VOID LayOutHeader(UINT8 *Record, UINTN Size, UINT8 Flags) {
  WriteLe32(Record, 0xFFFFFFFFu);
  WriteLe16(Record + 4, (UINT16)Size);
  WriteLe24(Record + 6, NVAR_NEXT_NONE);
  Record[9] = Flags;
}

const UINT8 *GuidTableEntry(const VarStore *Store, UINTN Index) { return Store->GuidTableTop - 16 * Index; }

// The store a write with these attributes goes to (none when it is absent).
VarStore *SelectedStore(UINT32 Attributes) {
  return (Attributes & EFI_VARIABLE_NON_VOLATILE) != 0 ? gStore->MainStore : gStore->VolatileStore;
}

// The old head of a reclaimed variable, as it was when its NVAR_FLAG_VALID
// was cleared in the image. The bit is restored only while the image still
// holds that record: a commit that failed past its erase leaves other
// records (or erased space) at that address, and flipping a bit there would
// make the image disagree with flash.
struct HiddenHead {
  UINT8 *Record;
  UINT8 Header[NVAR_HEADER_SIZE];  // with the VALID bit already cleared
};

VOID HideHead(HiddenHead *Hidden, UINT8 *Head) {
  Hidden->Record = Head;
  if (Head == nullptr) return;
  Head[9] = (UINT8)(Head[9] & ~NVAR_FLAG_VALID);
  CopyMem(Hidden->Header, Head, NVAR_HEADER_SIZE);
}

VOID RestoreHiddenHead(HiddenHead *Hidden, const CHAR16 *Name, const EFI_GUID *Guid, VarStore *Store) {
  UINT8 *Head = Hidden->Record;
  if (Head == nullptr) return;
  Hidden->Record = nullptr;
  if (Head < Store->StoreBase || Head + NVAR_HEADER_SIZE > Store->StoreBase + Store->StoreSize) return;
  if (CompareMem(Head, Hidden->Header, NVAR_HEADER_SIZE) != 0) return;
  UINTN NameSize = 0;
  if (!RecordMatches(Head, Name, Guid, Store, &NameSize)) return;
  Head[9] = (UINT8)(Head[9] | NVAR_FLAG_VALID);
}

// Everything one SetVariable knows after the lookup.
struct WriteRequest {
  const CHAR16 *Name;
  const EFI_GUID *Guid;
  UINT32 Attributes;
  UINTN NewSize;
  const VOID *Data;
  VarStore *Target;
  UINT8 *WritableHead;  // W, none when only a default store (or nothing) has the variable
  const UINT8 *CurrentData;
  UINTN CurrentSize;
  BOOLEAN HasCurrent;
  VarAuthInfo Auth;
};

// Rebuilds the target store without the old copy and with the change
// written into the rebuilt image, then commits it. Pass 1 keeps every live
// variable; pass 2, tried only for a small change or a protected variable,
// keeps only what EmergencyKeepFilters accepts. Leading is the status that
// led here (returned when the rebuild cannot even be built and it is an
// error).
EFI_STATUS ReclaimWithChange(WriteRequest *Req, EFI_STATUS Leading) {
  VarStore *S = Req->Target;
  HiddenHead Hidden;
  HideHead(&Hidden, Req->WritableHead);
  BOOLEAN Append = (Req->Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;

  for (UINTN Pass = 1; Pass <= 2; Pass++) {
    VarStore Q;
    ZeroMem(&Q, sizeof(Q));
    VARIABLE_FILTER Filter = Pass == 1 ? nullptr : MatchAnyFilterCallback;
    VOID *Context = Pass == 1 ? nullptr : (VOID *)EmergencyKeepFilters;
    EFI_STATUS Status = BuildCompactedStore(S, Filter, Context, &Q, nullptr);
    if (EFI_ERROR(Status)) {
      // BuildCompactedStore released its slot already.
      RestoreHiddenHead(&Hidden, Req->Name, Req->Guid, S);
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
      RestoreHiddenHead(&Hidden, Req->Name, Req->Guid, S);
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
    RestoreHiddenHead(&Hidden, Req->Name, Req->Guid, S);
    RecoverStore(S);
    return Status;
  }
  return EFI_OUT_OF_RESOURCES;  // not reached: pass 2 always returns
}

// One-byte deletion of the writable copy [W4].
EFI_STATUS DeleteVariable(WriteRequest *Req, const VarStore *PrimaryStore) {
  VarStore *S = Req->Target;
  UINT8 *W = Req->WritableHead;
  if (W == nullptr) return EFI_NOT_FOUND;  // a copy only in a default store cannot be deleted
  if (gFlags->AtRuntime && (S->StoreFlags & STORE_FLAG_NON_VOLATILE) == 0) return EFI_INVALID_PARAMETER;
  if (IsDefaultsContainer(Req->Name, Req->Guid)) return EFI_WRITE_PROTECTED;
  if (S->Ops == nullptr) return EFI_UNSUPPORTED;
  UINT8 NewFlags = (UINT8)(W[9] ^ NVAR_FLAG_VALID);
  if (!S->Ops->BeginWrite(S->Ops, W + 9, 1)) return EFI_DEVICE_ERROR;
  BOOLEAN Ok = S->Ops->WriteRange(S->Ops, W + 9, 1, &NewFlags);
  S->Ops->EndWrite(S->Ops, W + 9, 1);
  // A failed write may still have cleared the bit ([W5]: the image shows what
  // flash holds); the cache then forgets the variable all the same, so that
  // readers see what a restart would.
  BOOLEAN Deleted = Ok || (W[9] & NVAR_FLAG_VALID) == 0;
  if (Deleted && PrimaryStore == S) NameCacheForget(Req->Name, Req->Guid, S);
  return Ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// The smallest record that could ever hold the new value as a head record
// (one-byte GUID reference): a rebuild copies every variable as a head
// record, so a value that cannot be one would make the store impossible to
// rebuild. Such a write is refused before anything is laid out.
BOOLEAN FitsAsHeadRecord(const WriteRequest *Req) {
  BOOLEAN Ascii;
  UINT64 Size = NVAR_HEADER_SIZE + 1 + (UINT64)StoredNameSize(Req->Name, &Ascii) + (UINT64)Req->NewSize +
                (IsAuthenticatedWrite(Req->Attributes) ? kAuthHeadExtSize : 0);
  if ((Req->Attributes & EFI_VARIABLE_APPEND_WRITE) != 0) Size += Req->CurrentSize;
  return Size <= NVAR_MAX_SIZE;
}

// TRUE when head W in store S already has the attributes a write asks for:
// the bits AppendUpdateRecord insists on (runtime access, volatility,
// hardware error record, authentication).
BOOLEAN AttributesMatchHead(const UINT8 *W, const VarStore *S, UINT32 Attributes) {
  UINT8 Flags = W[9];
  return ((Flags & NVAR_FLAG_RUNTIME) != 0) == ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0) &&
         ((S->StoreFlags & STORE_FLAG_NON_VOLATILE) != 0) == ((Attributes & EFI_VARIABLE_NON_VOLATILE) != 0) &&
         ((Flags & NVAR_FLAG_HW_ERROR_RECORD) != 0) == ((Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0) &&
         ((Flags & NVAR_FLAG_AUTH_WRITE) != 0) == IsAuthenticatedWrite(Attributes);
}

// TRUE when the authenticated-write check left the authentication data as
// the variable holds them (no new counter or key to record).
BOOLEAN SameAuthInfo(const VarAuthInfo *A, const VarAuthInfo *B) {
  return A->AuthKind == B->AuthKind && A->AuthCounter == B->AuthCounter &&
         CompareMem(A->KeyDigest, B->KeyDigest, sizeof(A->KeyDigest)) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------

VOID GatherAuthInfo(const UINT8 *Head, const VarStore *Store, VarAuthInfo *AuthInfo) {
  if ((Store->StoreFlags & STORE_FLAG_NON_VOLATILE) != 0) AuthInfo->AuthKind |= AUTH_KIND_NON_VOLATILE;
  UINT8 Flags = Head[9];
  if ((Flags & (NVAR_FLAG_EXT_HEADER | NVAR_FLAG_AUTH_WRITE)) == 0) return;
  UINTN HeadExtSize = 0;
  UINTN EndExtSize = 0;
  const UINT8 *HeadExt = GetRecordExtHeader((VarRecord *)Head, Store, &HeadExtSize);
  VarRecord *End = FindChainEnd((VarRecord *)Head, Store);
  const UINT8 *EndExt = End != nullptr ? GetRecordExtHeader(End, Store, &EndExtSize) : nullptr;
  if (HeadExt != nullptr) AuthInfo->AuthKind |= (UINT8)(HeadExt[0] & AUTH_KIND_ATTRIBUTE_MASK);
  // The counter lies at offset 1 of the chain end's extended header and the
  // key digest at offset 9 of the head's; each is read only when that
  // extended header is long enough to hold it (its ext size field included).
  if (EndExt != nullptr && EndExtSize >= NVAR_EXT_OFFSET_AUTH_COUNTER + 8 + NVAR_EXT_SIZE_FIELD) {
    AuthInfo->AuthCounter = ReadLe64(EndExt + NVAR_EXT_OFFSET_AUTH_COUNTER);
  }
  if (HeadExt != nullptr && HeadExtSize >= NVAR_EXT_OFFSET_KEY_DIGEST + NVAR_KEY_DIGEST_SIZE + NVAR_EXT_SIZE_FIELD) {
    CopyMem(AuthInfo->KeyDigest, HeadExt + NVAR_EXT_OFFSET_KEY_DIGEST, NVAR_KEY_DIGEST_SIZE);
  }
}

BOOLEAN StoreIsAppendable(const VarStore *Store) {
  if (Store->LastRecordSize != 0 && !IsRecordWellFormed(Store->FreePtr - Store->LastRecordSize, Store)) return FALSE;
  const UINT8 *End = Store->StoreBase + Store->StoreSize;
  if (Store->FreePtr + 6 > End) return FALSE;
  if (ReadLe32(Store->FreePtr) != 0xFFFFFFFFu || ReadLe16(Store->FreePtr + 4) != 0xFFFF) return FALSE;
  const UINT8 *NextSlot = Store->GuidTableTop - 16 * (UINTN)Store->GuidCount;
  if (NextSlot < Store->StoreBase) return FALSE;
  if (ReadLe32(NextSlot) != 0xFFFFFFFFu) return FALSE;
  // Programming only clears bits, so records and GUID entries can only be
  // added over erased bytes. Free space that holds anything else (a torn
  // erase, another agent's leftovers) makes the store unappendable: the next
  // write rebuilds it rather than programming over the leftovers, which
  // would leave flash holding other bytes than the image and the caller.
  const UINT8 *FreeEnd = NextSlot + 16;
  if (FreeEnd > Store->FreePtr && !IsBufferFilled(Store->FreePtr, (UINTN)(FreeEnd - Store->FreePtr), 0xFF))
    return FALSE;
  return TRUE;
}

VOID ResyncFreePtr(VarStore *Store, const UINT8 *LaidOutEnd, UINTN RecordSize) {
  UINT8 *R = Store->FreePtr;
  if (LaidOutEnd <= R) return;  // nothing was laid out
  if (ReadLe16(R + 4) == RecordSize) {
    if (ReadLe32(R) != NVAR_SIGNATURE) {
      // The broken record is stepped over, as a scan would.
      Store->FreePtr = R + RecordSize;
      Store->LastRecordSize = 0;
    } else {
      // A complete record that could not be linked: the store is no longer
      // appendable and the next write rebuilds it.
      Store->LastRecordSize = (UINT16)RecordSize;
    }
    return;
  }
  const UINT8 *P = R;
  while (P < LaidOutEnd && *P == 0xFF) P++;
  if (P == LaidOutEnd) return;  // nothing reached flash
  Store->FreePtr = (UINT8 *)P;
  Store->LastRecordSize = (UINT16)RecordSize;
}

EFI_STATUS WriteNewRecord(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize,
                          const VOID *Data, VarStore *Target, const UINT8 *Source, const VarAuthInfo *AuthInfo,
                          const VOID *Prefix, UINTN PrefixSize) {
  const StoreOps *Ops = Target->Ops;
  if (Ops == nullptr) return EFI_UNSUPPORTED;

  BOOLEAN Auth = IsAuthenticatedWrite(Attributes);
  UINT8 Flags = NVAR_FLAG_VALID;
  if ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0) Flags |= NVAR_FLAG_RUNTIME;
  if ((Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0) Flags |= NVAR_FLAG_HW_ERROR_RECORD;
  if (Auth) Flags |= NVAR_FLAG_EXT_HEADER | NVAR_FLAG_AUTH_WRITE;

  // The count comes from the highest index the store's records use, so a
  // damaged or crafted store can claim more entries than its image holds:
  // only entries inside the image are compared. Such a store has no room
  // for a record either (RoomForRecords), so the write ends in a rebuild.
  UINTN Index = Target->GuidCount;
  UINTN InImage = (UINTN)((Target->GuidTableTop + 16 - Target->StoreBase) / 16);
  for (UINTN I = 0; I < Target->GuidCount && I < InImage; I++) {
    if (CompareMem(GuidTableEntry(Target, I), VendorGuid, 16) == 0) {
      Index = I;
      break;
    }
  }
  BOOLEAN FullGuid = (Source != nullptr && (Source[9] & NVAR_FLAG_GUID) != 0) ||
                     (Target->GuidCount > 255 && Index == Target->GuidCount);
  BOOLEAN NewIndex = !FullGuid && Index == Target->GuidCount;
  if (FullGuid) Flags |= NVAR_FLAG_GUID;

  BOOLEAN Ascii;
  UINTN NameSize = StoredNameSize(VariableName, &Ascii);
  if (Ascii) Flags |= NVAR_FLAG_ASCII_NAME;

  // The record's Size field has 16 bits: a record over NVAR_MAX_SIZE
  // is refused before anything is laid out (all terms are below 2^17 except
  // the caller's sizes, so the sum cannot wrap in 64 bits).
  UINTN ExtSize = Auth ? kAuthHeadExtSize : 0;
  UINT64 Size64 = NVAR_HEADER_SIZE + (UINT64)(FullGuid ? kFullGuidSize : 1) + NameSize + ExtSize;
  if (PrefixSize > NVAR_MAX_SIZE || DataSize > NVAR_MAX_SIZE) return EFI_OUT_OF_RESOURCES;
  Size64 += (UINT64)PrefixSize + (UINT64)DataSize;
  if (Size64 > NVAR_MAX_SIZE) return EFI_OUT_OF_RESOURCES;
  UINTN N = (UINTN)Size64;
  if (RoomForRecords(Target) < N + (NewIndex ? 16 : 0)) return EFI_OUT_OF_RESOURCES;

  UINT8 *R = Target->FreePtr;
  UINT8 *Slot = NewIndex ? Target->GuidTableTop - 16 * (UINTN)Target->GuidCount : nullptr;
  // Programming only clears bits: the record and its GUID entry go only over
  // erased bytes (RoomForRecords keeps the entry above the record).
  if (!IsBufferFilled(R, N, 0xFF) || (Slot != nullptr && !IsBufferFilled(Slot, 16, 0xFF))) {
    return EFI_OUT_OF_RESOURCES;
  }
  LayOutHeader(R, N, Flags);
  UINT8 *P = R + NVAR_HEADER_SIZE;
  if (FullGuid) {
    CopyMem(P, VendorGuid, 16);
    P += 16;
  } else {
    *P++ = (UINT8)Index;
  }
  LayOutName(P, VariableName, Ascii);
  P += NameSize;
  if (PrefixSize != 0) {
    CopyMem(P, Prefix, PrefixSize);
    P += PrefixSize;
  }
  if (DataSize != 0) {
    CopyMem(P, Data, DataSize);
    P += DataSize;
  }
  if (Auth) {
    *P++ = (UINT8)(Attributes & AUTH_KIND_ATTRIBUTE_MASK);
    WriteLe64(P, AuthInfo != nullptr ? AuthInfo->AuthCounter : 0);
    P += 8;
    if (AuthInfo != nullptr) {
      CopyMem(P, AuthInfo->KeyDigest, 32);
    } else {
      ZeroMem(P, 32);
    }
    P += 32;
    WriteLe16(P, (UINT16)kAuthHeadExtSize);
    P += 2;
  }
  // [W7]: with the record and its new GUID entry in place (memory only; both
  // go back to erased before anything is programmed), a fresh scan must end
  // the record area right behind the record and find it.
  if (Slot != nullptr) {
    CopyMem(R, kSignatureBytes, 4);
    CopyMem(Slot, VendorGuid, 16);
    VarStore Fresh = *Target;
    OpenStore(&Fresh);
    BOOLEAN Findable = Fresh.FreePtr == R + N && FindVariableInStore(VariableName, VendorGuid, &Fresh, nullptr) == R;
    SetMem(Slot, 16, 0xFF);
    WriteLe32(R, 0xFFFFFFFFu);
    if (!Findable) {
      SetMem(R, N, 0xFF);
      return EFI_OUT_OF_RESOURCES;
    }
  }

  UINT8 *LaidOutEnd = R;
  BOOLEAN Ok = Ops->BeginWrite(Ops, Target->StoreBase, Target->StoreSize);
  if (Ok && Slot != nullptr) {
    // [W2]: the table entry first; the count grows whatever happened.
    BOOLEAN SlotOk = Ops->WriteRange(Ops, Slot, 16, VendorGuid);
    Target->GuidCount++;
    Ok = SlotOk;
  }
  if (Ok) {
    LaidOutEnd = R + N;
    // [W1]: the record with its signature erased, then the signature.
    Ok = Ops->WriteRange(Ops, R, N, R) && Ops->WriteRange(Ops, R, 4, kSignatureBytes);
  } else {
    SetMem(R, N, 0xFF);  // nothing of the record reached flash
  }
  Ops->EndWrite(Ops, Target->StoreBase, Target->StoreSize);
  if (!Ok) {
    ResyncFreePtr(Target, LaidOutEnd, N);
    return EFI_DEVICE_ERROR;
  }
  Target->FreePtr = R + N;
  Target->LastRecordSize = (UINT16)N;
  return EFI_SUCCESS;
}

EFI_STATUS AppendUpdateRecord(UINT8 *Head, UINTN StoredNameSize, UINT32 Attributes, UINTN DataSize, const VOID *Data,
                              UINT8 *ChainEnd, const VarAuthInfo *AuthInfo, VarStore *Target) {
  UINT8 HeadFlags = Head[9];
  BOOLEAN Auth = IsAuthenticatedWrite(Attributes);
  if (((HeadFlags & NVAR_FLAG_RUNTIME) != 0) != ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0) ||
      ((Target->StoreFlags & STORE_FLAG_NON_VOLATILE) != 0) != ((Attributes & EFI_VARIABLE_NON_VOLATILE) != 0) ||
      ((HeadFlags & NVAR_FLAG_HW_ERROR_RECORD) != 0) != ((Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0) ||
      ((HeadFlags & NVAR_FLAG_AUTH_WRITE) != 0) != Auth) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN CurrentSize = 0;
  const UINT8 *Current = GetRecordData(Head, StoredNameSize, Target, &CurrentSize);
  if (Current == nullptr) return EFI_ABORTED;
  BOOLEAN Append = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  if (!Append && CurrentSize == DataSize && CompareMem(Current, Data, DataSize) == 0) return EFI_SUCCESS;

  const StoreOps *Ops = Target->Ops;
  if (Ops == nullptr) return EFI_UNSUPPORTED;
  UINT8 Flags = NVAR_FLAG_VALID | NVAR_FLAG_DATA_ONLY;
  if (Auth) Flags |= NVAR_FLAG_EXT_HEADER | NVAR_FLAG_AUTH_WRITE;
  UINTN ExtSize = Auth ? kAuthUpdateExtSize : 0;
  if (DataSize > NVAR_MAX_SIZE) return EFI_OUT_OF_RESOURCES;
  UINT64 Size64 = NVAR_HEADER_SIZE + (Append ? (UINT64)CurrentSize : 0) + (UINT64)DataSize + ExtSize;
  if (Size64 > NVAR_MAX_SIZE) return EFI_OUT_OF_RESOURCES;
  UINTN N = (UINTN)Size64;
  if (RoomForRecords(Target) < N) return EFI_OUT_OF_RESOURCES;

  UINT8 *R = Target->FreePtr;
  if (!IsBufferFilled(R, N, 0xFF)) return EFI_OUT_OF_RESOURCES;  // programmed only over erased bytes
  UINT8 Link[3];
  WriteLe24(Link, (UINT32)((UINTN)(R - ChainEnd) & 0xFFFFFF));
  LayOutHeader(R, N, Flags);
  UINT8 *P = R + NVAR_HEADER_SIZE;
  if (Append && CurrentSize != 0) {
    CopyMem(P, Current, CurrentSize);  // an append stores the whole new value
    P += CurrentSize;
  }
  if (DataSize != 0) {
    CopyMem(P, Data, DataSize);
    P += DataSize;
  }
  if (Auth) {
    *P++ = 0;
    WriteLe64(P, AuthInfo != nullptr ? AuthInfo->AuthCounter : 0);
    P += 8;
    WriteLe16(P, (UINT16)kAuthUpdateExtSize);
  }
  UINT8 *LaidOutEnd = R;
  BOOLEAN Ok = Ops->BeginWrite(Ops, Target->StoreBase, Target->StoreSize);
  if (Ok) {
    LaidOutEnd = R + N;
    // [W1] then [W3]: record, signature, and only then the link.
    Ok = Ops->WriteRange(Ops, R, N, R) && Ops->WriteRange(Ops, R, 4, kSignatureBytes) &&
         Ops->WriteRange(Ops, ChainEnd + 6, 3, Link);
  } else {
    SetMem(R, N, 0xFF);  // nothing of the record reached flash
  }
  Ops->EndWrite(Ops, Target->StoreBase, Target->StoreSize);
  if (!Ok) {
    ResyncFreePtr(Target, LaidOutEnd, N);
    return EFI_DEVICE_ERROR;
  }
  Target->FreePtr = R + N;
  Target->LastRecordSize = (UINT16)N;
  return EFI_SUCCESS;
}

namespace {

EFI_STATUS SetVariableOnStores(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                               UINTN DataSize, const VOID *Data) {
  if (DataSize >= 0x10000) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = CheckSetVariableAttributes(VariableName, VendorGuid, Attributes, DataSize, Data);
  if (EFI_ERROR(Status)) return Status;

  WriteRequest Req;
  ZeroMem(&Req, sizeof(Req));
  Req.Name = VariableName;
  Req.Guid = VendorGuid;
  Req.Attributes = Attributes;
  UINTN NameSize = 0;
  VarStore *PrimaryStore = nullptr;
  UINT8 *PrimaryHead = nullptr;
  UINT8 *WritableEnd = nullptr;

  // Find the variable and choose the store; a store that RecoverStore
  // reloaded or rebuilt makes every address found stale, so the lookup runs
  // once more (and a second rebuild in a row is a device error).
  for (UINTN Attempt = 0;; Attempt++) {
    ZeroMem(&Req.Auth, sizeof(Req.Auth));
    Req.Target = nullptr;
    Req.WritableHead = nullptr;
    Req.CurrentData = nullptr;
    Req.CurrentSize = 0;
    Req.HasCurrent = FALSE;
    PrimaryStore = nullptr;
    PrimaryHead = nullptr;
    WritableEnd = nullptr;
    UINT8 *PrimaryEnd = nullptr;
    VarStore *WritableStore = nullptr;
    BOOLEAN Found = FindVariable(VariableName, VendorGuid, &NameSize, &PrimaryStore, &PrimaryHead, &PrimaryEnd,
                                 &Req.WritableHead, &WritableEnd, &WritableStore);
    if (Found && Req.WritableHead != nullptr) {
      VarStore *S = WritableStore;
      if (gFlags->RuntimeAccessCheck && gFlags->AtRuntime && (Req.WritableHead[9] & NVAR_FLAG_RUNTIME) == 0) {
        return EFI_INVALID_PARAMETER;
      }
      // A variable cannot move between the volatile and the non-volatile store.
      if ((Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) != 0 && S != SelectedStore(Attributes)) {
        return EFI_INVALID_PARAMETER;
      }
      GatherAuthInfo(Req.WritableHead, S, &Req.Auth);
      Req.CurrentData = GetRecordData(Req.WritableHead, NameSize, S, &Req.CurrentSize);
      Req.HasCurrent = Req.CurrentData != nullptr;
      Req.Target = S;
    } else if (Found) {
      // A copy found only in a default store answers for the variable as a
      // writable copy would, so it gets the same run-time rule: without
      // runtime access it is hidden from run-time reads, and a write (an
      // append would carry its value into a new record with runtime access,
      // a plain write would replace it for every boot-time reader) is
      // refused like one to a main-store copy without runtime access.
      if (gFlags->RuntimeAccessCheck && gFlags->AtRuntime && (PrimaryHead[9] & NVAR_FLAG_RUNTIME) == 0) {
        return EFI_INVALID_PARAMETER;
      }
      if ((Attributes & (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS)) ==
          EFI_VARIABLE_BOOTSERVICE_ACCESS) {
        return EFI_INVALID_PARAMETER;
      }
      GatherAuthInfo(PrimaryHead, PrimaryStore, &Req.Auth);
      Req.CurrentData = GetRecordData(PrimaryHead, NameSize, PrimaryStore, &Req.CurrentSize);
      Req.HasCurrent = Req.CurrentData != nullptr;
      Req.Target = SelectedStore(Attributes);
      if (Req.Target == nullptr) return EFI_INVALID_PARAMETER;
    } else {
      PrimaryHead = nullptr;
      PrimaryStore = nullptr;
      Req.Target = SelectedStore(Attributes);
      if (Req.Target == nullptr) return EFI_INVALID_PARAMETER;
    }
    EFI_STATUS Recovered = RecoverStore(Req.Target);
    if (EFI_ERROR(Recovered)) return Recovered;
    if (Recovered == EFI_SUCCESS) break;
    if (Attempt == 1) return EFI_DEVICE_ERROR;
  }
  if (!Req.HasCurrent) {
    Req.CurrentData = nullptr;
    Req.CurrentSize = 0;
  }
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
  const VarAuthInfo GatheredAuth = Req.Auth;  // what the variable holds now
  Status = CheckAuthenticatedWrite(VariableName, VendorGuid, Attributes, &Payload, &PayloadSize, Req.CurrentData,
                                   Req.CurrentSize, &Req.Auth);
  if (Status == EFI_ALREADY_STARTED) return EFI_SUCCESS;
  if (EFI_ERROR(Status)) return Status;
  Req.Data = Payload;
  Req.NewSize = Attributes != 0 ? PayloadSize : 0;
  BOOLEAN Append = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;

  if ((!Append && Req.NewSize == 0) || (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return DeleteVariable(&Req, PrimaryStore);
  }

  BOOLEAN Unchanged = !Append && Req.HasCurrent && Req.NewSize == Req.CurrentSize &&
                      CompareMem(Req.CurrentData, Req.Data, Req.NewSize) == 0;
  if (!Unchanged && !FitsAsHeadRecord(&Req)) return EFI_OUT_OF_RESOURCES;

  BOOLEAN Container = IsDefaultsContainer(VariableName, VendorGuid);
  if (Req.WritableHead == nullptr) {
    if (PrimaryHead != nullptr && Unchanged) return EFI_SUCCESS;  // the default value already reads back
    if (!Appendable) return ReclaimWithChange(&Req, Status);
    Status = WriteNewRecord(VariableName, VendorGuid, Attributes, Req.NewSize, Req.Data, S, nullptr, &Req.Auth,
                            Append ? Req.CurrentData : nullptr, Append ? Req.CurrentSize : 0);
    if (Status == EFI_SUCCESS) {
      UINT8 *NewRecord = S->FreePtr - S->LastRecordSize;
      if (Container) {
        RefreshDefaultsStores();
        NameCacheRebuild();
      } else if (PrimaryHead == nullptr) {
        NameCacheAdd(NewRecord, S);
      } else if (S < PrimaryStore) {
        // The new head is the copy readers see only when its store comes
        // before the one that answered so far; a default store placed ahead
        // of the main store (MfgDefaults, or StdDefaults first) keeps
        // answering. Skipping the update whenever one of those configuration
        // bits was set left the cache pointing at a StdDefaults copy that
        // lies after the main store: readers kept the default value and the
        // next write, missing its own head, wrote a second one.
        NameCacheUpdate(NewRecord, S);
      }
    }
  } else {
    // A write that would change nothing writes nothing, whatever state the
    // store is in: a store that is not appendable would otherwise be rebuilt
    // for it, and a rebuild of a full store may fall back to the emergency
    // pass that keeps only the protected variables.
    if (Unchanged && AttributesMatchHead(Req.WritableHead, S, Attributes) &&
        SameAuthInfo(&Req.Auth, &GatheredAuth)) {
      return EFI_SUCCESS;
    }
    if (Container) {
      Status = ValidateDefaultsUpdate(VariableName, Req.NewSize, Req.Data);
      if (EFI_ERROR(Status)) return Status;
    }
    // A chain whose last record's Next was torn by a power cut can never be
    // linked again (programming only clears bits); the rebuild copies the
    // current value into a fresh chain and applies the change there.
    if (!Appendable || RecordNext(WritableEnd) != NVAR_NEXT_NONE) return ReclaimWithChange(&Req, Status);
    if (S->Ops == nullptr) return EFI_UNSUPPORTED;
    Status = AppendUpdateRecord(Req.WritableHead, NameSize, Attributes, Req.NewSize, Req.Data, WritableEnd,
                                &Req.Auth, S);
    if (Status == EFI_SUCCESS && Container) {
      RefreshDefaultsStores();
      NameCacheRebuild();
    }
  }

  if ((Status == EFI_DEVICE_ERROR && !StoreIsAppendable(S)) || Status == EFI_OUT_OF_RESOURCES) {
    return ReclaimWithChange(&Req, Status);
  }
  return Status;
}

}  // namespace

EFI_STATUS SetVariableCore(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize,
                           const VOID *Data) {
  EFI_STATUS Status = SetVariableOnStores(VariableName, VendorGuid, Attributes, DataSize, Data);
  // Debug builds check every store after every write, reclaims included, so
  // that a write that breaks an invariant stops right there (nothing in a
  // release image).
  AuditAfterWrite();
  return Status;
}
