// The record writers (see record_writer.h for the power-failure rules
// W1, W2, W3, W5, W7 and the free-space rule cited here).
#include "write/record_writer.h"

#include "platform/base_lib.h"
#include "store/store_array.h"
#include "store/store_ops.h"
#include "store/var_store.h"

namespace {

constexpr UINT8 kSignatureBytes[NVAR_SIGNATURE_SIZE] = {'N', 'V', 'A', 'R'};

// The two extended headers the writers lay out, field by field.
static_assert(NVAR_EXT_OFFSET_KEY_DIGEST + NVAR_KEY_DIGEST_SIZE + NVAR_EXT_SIZE_FIELD == NVAR_EXT_AUTH_HEAD_SIZE,
              "head extended header: flags, AuthCounter, KeyDigest, ext size");
static_assert(NVAR_EXT_OFFSET_AUTH_COUNTER + NVAR_AUTH_COUNTER_SIZE + NVAR_EXT_SIZE_FIELD == NVAR_EXT_AUTH_UPDATE_SIZE,
              "update extended header: flags, AuthCounter, ext size");
static_assert(NVAR_FULL_GUID_SIZE == sizeof(EFI_GUID) && GUID_TABLE_ENTRY_SIZE == sizeof(EFI_GUID),
              "a full GUID reference and a GuidTable entry hold one EFI_GUID");

// GuidTable entry Index (the next free slot when Index is GuidCount).
UINT8 *GuidTableSlot(const VarStore *Store, UINTN Index) { return Store->GuidTableTop - GUID_TABLE_ENTRY_SIZE * Index; }

// Bytes between the free pointer and the space a record may not enter: the
// GuidTable in use, one more GuidTable slot and a header's margin.
UINT64 RoomForRecords(const VarStore *Store) {
  UINT64 End = (UINT64)(UINTN)StoreEnd(Store);
  UINT64 Reserved = GUID_TABLE_ENTRY_SIZE * ((UINT64)Store->GuidCount + 1) + NVAR_HEADER_SIZE;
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

UINT64 HeadRecordSize(UINTN NameSize, UINTN GuidReferenceSize, UINT64 ValueSize, BOOLEAN Auth) {
  return NVAR_HEADER_SIZE + (UINT64)GuidReferenceSize + (UINT64)NameSize + ValueSize +
         (Auth ? NVAR_EXT_AUTH_HEAD_SIZE : 0);
}

VOID LayOutName(UINT8 *At, const CHAR16 *Name, BOOLEAN Ascii) {
  UINTN Length = StrLen16(Name);
  if (Ascii) {
    for (UINTN I = 0; I <= Length; I++) At[I] = (UINT8)Name[I];
  } else {
    for (UINTN I = 0; I <= Length; I++) WriteLe16(At + 2 * I, (UINT16)Name[I]);
  }
}

// The header of a record about to be programmed: Signature and Next still
// erased [W1], [W3].
VOID LayOutHeader(UINT8 *Record, UINTN Size, UINT8 Flags) {
  WriteLe32(Record + NVAR_OFFSET_SIGNATURE, NVAR_SIGNATURE_ERASED);
  WriteLe16(Record + NVAR_OFFSET_SIZE, (UINT16)Size);
  WriteLe24(Record + NVAR_OFFSET_NEXT, NVAR_NEXT_NONE);
  Record[NVAR_OFFSET_FLAGS] = Flags;
}

// A value placed after the header (and, for a head, the GUID reference and
// the name): Prefix first (an append's old value), then Data. Returns the
// byte behind it.
UINT8 *LayOutValue(UINT8 *At, const VOID *Prefix, UINTN PrefixSize, const VOID *Data, UINTN DataSize) {
  if (PrefixSize != 0) {
    CopyMem(At, Prefix, PrefixSize);
    At += PrefixSize;
  }
  if (DataSize != 0) {
    CopyMem(At, Data, DataSize);
    At += DataSize;
  }
  return At;
}

// The extended header of an authenticated record, at the record's end: ext
// flags, the AuthCounter, the KeyDigest (heads only; zeros without
// AuthInfo), Pad zero bytes [W8] and the ext size in the last two bytes.
VOID LayOutAuthExtHeader(UINT8 *Ext, UINT8 ExtFlags, const VarAuthInfo *AuthInfo, BOOLEAN WithKeyDigest, UINTN Pad) {
  UINTN Fields = (WithKeyDigest ? NVAR_EXT_AUTH_HEAD_SIZE : NVAR_EXT_AUTH_UPDATE_SIZE) - NVAR_EXT_SIZE_FIELD;
  Ext[NVAR_EXT_OFFSET_FLAGS] = ExtFlags;
  WriteLe64(Ext + NVAR_EXT_OFFSET_AUTH_COUNTER, AuthInfo != nullptr ? AuthInfo->AuthCounter : 0);
  if (WithKeyDigest) {
    if (AuthInfo != nullptr) {
      CopyMem(Ext + NVAR_EXT_OFFSET_KEY_DIGEST, AuthInfo->KeyDigest, NVAR_KEY_DIGEST_SIZE);
    } else {
      ZeroMem(Ext + NVAR_EXT_OFFSET_KEY_DIGEST, NVAR_KEY_DIGEST_SIZE);
    }
  }
  ZeroMem(Ext + Fields, Pad);
  WriteLe16(Ext + Fields + Pad, (UINT16)(Fields + Pad + NVAR_EXT_SIZE_FIELD));
}

// [W8] The extended header a record that is not authenticated gets when its
// value would not read back whole: Size bytes, ext flags 0 (no checksum, no
// authentication), zeros, the ext size.
VOID LayOutPlainExtHeader(UINT8 *Ext, UINTN Size) {
  ZeroMem(Ext, Size - NVAR_EXT_SIZE_FIELD);
  WriteLe16(Ext + Size - NVAR_EXT_SIZE_FIELD, (UINT16)Size);
}

// [W8] The flags of a record laid out with Pad bytes of padding: a plain
// record that is padded carries an extended header of its own.
UINT8 PaddedFlags(UINT8 Flags, BOOLEAN Auth, UINTN Pad) {
  return Pad != 0 && !Auth ? (UINT8)(Flags | NVAR_FLAG_EXT_HEADER) : Flags;
}

// What follows the value at P: the authenticated extended header (with
// ExtFlags; the key digest for a head), padded by Pad zeros, or for a plain
// record the padding's own extended header when Pad is not 0 [W8].
VOID LayOutRecordTail(UINT8 *P, BOOLEAN Auth, UINT8 ExtFlags, const VarAuthInfo *AuthInfo, BOOLEAN Head, UINTN Pad) {
  if (Auth) {
    LayOutAuthExtHeader(P, ExtFlags, AuthInfo, Head, Pad);
  } else if (Pad != 0) {
    LayOutPlainExtHeader(P, Pad);
  }
}

// [W8] Extended-header bytes tried, one after another, on a record whose
// value makes a scan resume inside it: each try ends the record elsewhere,
// and a value would have to carry a crafted record chain for every one of
// them to defeat all.
constexpr UINTN kPaddingTries = 16;

// Bytes a record laid out with padding try T (0: as it is) adds. A plain
// record's first try is the smallest extended header (flags and size).
UINTN PaddingBytes(BOOLEAN HasExtHeader, UINTN Try) {
  if (Try == 0) return 0;
  return HasExtHeader ? Try : NVAR_EXT_SIZE_FIELD + Try;
}

// [W8] TRUE when the record laid out at R (signature still erased) reads
// back whole as the last record of Target, whose GUID table will hold
// GuidCount entries.
BOOLEAN ReadsBackWhole(const VarStore *Target, UINT8 *R, UINTN GuidCount) {
  VarStore After = *Target;
  After.GuidCount = (UINT16)GuidCount;
  CopyMem(R + NVAR_OFFSET_SIGNATURE, kSignatureBytes, NVAR_SIGNATURE_SIZE);
  BOOLEAN Whole = ScanStepsOverLastRecord(R, &After);
  WriteLe32(R + NVAR_OFFSET_SIGNATURE, NVAR_SIGNATURE_ERASED);
  return Whole;
}

// The write tail every record shares. R holds the record laid out in the
// image (N bytes, Signature erased). Slot (optional) is a new GuidTable
// entry for Guid, programmed first [W2]; ChainEnd (optional) is the old
// chain end the record is linked to, last [W3]. On success FreePtr moves
// behind the record; on failure ResyncFreePtr [W5] moves it past whatever
// reached flash, and the laid-out bytes that never did go back to erased.
EFI_STATUS ProgramRecord(VarStore *Target, UINT8 *R, UINTN N, UINT8 *Slot, const EFI_GUID *Guid, UINT8 *ChainEnd) {
  StoreChanged();  // [K7]
  const StoreOps *Ops = Target->Ops;
  UINT8 Link[NVAR_NEXT_SIZE];
  if (ChainEnd != nullptr) WriteLe24(Link, (UINT32)((UINTN)(R - ChainEnd) & NVAR_NEXT_NONE));
  UINT8 *LaidOutEnd = R;
  BOOLEAN Ok = Ops->BeginWrite(Ops, Target->StoreBase, Target->StoreSize);
  if (Ok && Slot != nullptr) {
    // [W2]: the table entry first; the count grows whatever happened.
    BOOLEAN SlotOk = Ops->WriteRange(Ops, Slot, GUID_TABLE_ENTRY_SIZE, Guid);
    Target->GuidCount++;
    Ok = SlotOk;
  }
  if (Ok) {
    LaidOutEnd = R + N;
    // [W1]: the record with its signature erased, then the signature; [W3]:
    // only then the link.
    Ok = Ops->WriteRange(Ops, R, N, R) &&
         Ops->WriteRange(Ops, R + NVAR_OFFSET_SIGNATURE, NVAR_SIGNATURE_SIZE, kSignatureBytes) &&
         (ChainEnd == nullptr || Ops->WriteRange(Ops, ChainEnd + NVAR_OFFSET_NEXT, NVAR_NEXT_SIZE, Link));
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

}  // namespace

// ---------------------------------------------------------------------------

BOOLEAN IsAuthenticatedWrite(UINT32 Attributes) {
  return (Attributes & (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)) !=
         0;
}

UINT64 MinHeadRecordSize(const CHAR16 *Name, UINT64 ValueSize, UINT32 Attributes) {
  BOOLEAN Ascii;
  return HeadRecordSize(StoredNameSize(Name, &Ascii), NVAR_GUID_INDEX_SIZE, ValueSize, IsAuthenticatedWrite(Attributes));
}

BOOLEAN AttributesMatchHead(const UINT8 *Head, const VarStore *Store, UINT32 Attributes) {
  UINT8 Flags = RecordFlags(Head);
  return ((Flags & NVAR_FLAG_RUNTIME) != 0) == ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0) &&
         ((Store->StoreFlags & STORE_FLAG_NON_VOLATILE) != 0) == ((Attributes & EFI_VARIABLE_NON_VOLATILE) != 0) &&
         ((Flags & NVAR_FLAG_HW_ERROR_RECORD) != 0) == ((Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0) &&
         ((Flags & NVAR_FLAG_AUTH_WRITE) != 0) == IsAuthenticatedWrite(Attributes);
}

VOID GatherAuthInfo(const UINT8 *Head, const VarStore *Store, VarAuthInfo *AuthInfo) {
  if ((Store->StoreFlags & STORE_FLAG_NON_VOLATILE) != 0) AuthInfo->AuthKind |= AUTH_KIND_NON_VOLATILE;
  UINT8 Flags = RecordFlags(Head);
  if ((Flags & (NVAR_FLAG_EXT_HEADER | NVAR_FLAG_AUTH_WRITE)) == 0) return;
  UINTN HeadExtSize = 0;
  UINTN EndExtSize = 0;
  const UINT8 *HeadExt = GetRecordExtHeader((VarRecord *)Head, Store, &HeadExtSize);
  VarRecord *End = FindChainEnd((VarRecord *)Head, Store);
  const UINT8 *EndExt = End != nullptr ? GetRecordExtHeader(End, Store, &EndExtSize) : nullptr;
  if (HeadExt != nullptr) AuthInfo->AuthKind |= (UINT8)(HeadExt[NVAR_EXT_OFFSET_FLAGS] & AUTH_KIND_ATTRIBUTE_MASK);
  // The counter lies in the chain end's extended header and the key digest
  // in the head's; each is read only when that extended header is long
  // enough to hold it (its ext size field included).
  if (EndExt != nullptr && EndExtSize >= NVAR_EXT_OFFSET_AUTH_COUNTER + NVAR_AUTH_COUNTER_SIZE + NVAR_EXT_SIZE_FIELD) {
    AuthInfo->AuthCounter = ReadLe64(EndExt + NVAR_EXT_OFFSET_AUTH_COUNTER);
  }
  if (HeadExt != nullptr && HeadExtSize >= NVAR_EXT_OFFSET_KEY_DIGEST + NVAR_KEY_DIGEST_SIZE + NVAR_EXT_SIZE_FIELD) {
    CopyMem(AuthInfo->KeyDigest, HeadExt + NVAR_EXT_OFFSET_KEY_DIGEST, NVAR_KEY_DIGEST_SIZE);
  }
}

BOOLEAN StoreIsAppendable(const VarStore *Store) {
  if (Store->LastRecordSize != 0 && !IsRecordWellFormed(Store->FreePtr - Store->LastRecordSize, Store)) return FALSE;
  const UINT8 *End = StoreEnd(Store);
  if (Store->FreePtr + NVAR_OFFSET_SIZE + sizeof(UINT16) > End) return FALSE;
  if (RecordSignature(Store->FreePtr) != NVAR_SIGNATURE_ERASED || RecordSize(Store->FreePtr) != NVAR_SIZE_ERASED) {
    return FALSE;
  }
  const UINT8 *NextSlot = GuidTableSlot(Store, Store->GuidCount);
  if (NextSlot < Store->StoreBase) return FALSE;
  if (ReadLe32(NextSlot) != NVAR_SIGNATURE_ERASED) return FALSE;
  // Programming only clears bits, so records and GUID entries can only be
  // added over erased bytes. The free space between the header just checked
  // and the next slot is not read again here: the free-space rule
  // (record_writer.h; audited as A3 after every write in debug builds) keeps
  // it erased whenever the header bytes at FreePtr are, and each writer
  // checks the bytes it programs before it programs them. Free space that a
  // scan found programmed (a torn erase, another agent's leftovers) never
  // lies above FreePtr: the scan puts FreePtr behind it [S12].
  return TRUE;
}

VOID ResyncFreePtr(VarStore *Store, const UINT8 *LaidOutEnd, UINTN RecordSize) {
  StoreChanged();  // [K7]
  UINT8 *R = Store->FreePtr;
  if (LaidOutEnd <= R) return;  // nothing was laid out
  if (ReadLe16(R + NVAR_OFFSET_SIZE) == RecordSize) {
    if (RecordSignature(R) != NVAR_SIGNATURE) {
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
  StoreChanged();  // [K7]
  if (Target->Ops == nullptr) return EFI_UNSUPPORTED;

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
  UINTN InImage = (UINTN)((Target->GuidTableTop + GUID_TABLE_ENTRY_SIZE - Target->StoreBase) / GUID_TABLE_ENTRY_SIZE);
  for (UINTN I = 0; I < Target->GuidCount && I < InImage; I++) {
    if (CompareMem(GuidTableSlot(Target, I), VendorGuid, GUID_TABLE_ENTRY_SIZE) == 0) {
      Index = I;
      break;
    }
  }
  BOOLEAN FullGuid = (Source != nullptr && (RecordFlags(Source) & NVAR_FLAG_GUID) != 0) ||
                     (Target->GuidCount > GUID_TABLE_MAX_ENTRIES - 1 && Index == Target->GuidCount);
  BOOLEAN NewIndex = !FullGuid && Index == Target->GuidCount;
  if (FullGuid) Flags |= NVAR_FLAG_GUID;

  BOOLEAN Ascii;
  UINTN NameSize = StoredNameSize(VariableName, &Ascii);
  if (Ascii) Flags |= NVAR_FLAG_ASCII_NAME;

  // The record's Size field has 16 bits: a record over NVAR_MAX_SIZE
  // is refused before anything is laid out (all terms are below 2^17 except
  // the caller's sizes, so the sum cannot wrap in 64 bits).
  if (PrefixSize > NVAR_MAX_SIZE || DataSize > NVAR_MAX_SIZE) return EFI_OUT_OF_RESOURCES;
  UINT64 Size64 = HeadRecordSize(NameSize, FullGuid ? NVAR_FULL_GUID_SIZE : NVAR_GUID_INDEX_SIZE,
                                 (UINT64)PrefixSize + (UINT64)DataSize, Auth);
  if (Size64 > NVAR_MAX_SIZE) return EFI_OUT_OF_RESOURCES;
  UINT8 *R = Target->FreePtr;
  UINT8 *Slot = NewIndex ? GuidTableSlot(Target, Target->GuidCount) : nullptr;
  // Programming only clears bits: the record and its GUID entry go only over
  // erased bytes (RoomForRecords keeps the entry above the record). These
  // are the only bytes the write programs, and the only ones checked.
  UINTN N = 0;
  for (UINTN Try = 0;; Try++) {
    // [W8]: laid out as it is first; padded only when the scan would not
    // read it back whole.
    if (Try > kPaddingTries) return EFI_INVALID_PARAMETER;
    UINTN Pad = PaddingBytes(Auth, Try);
    if (Size64 + Pad > NVAR_MAX_SIZE) return EFI_OUT_OF_RESOURCES;
    N = (UINTN)Size64 + Pad;
    if (RoomForRecords(Target) < N + (NewIndex ? GUID_TABLE_ENTRY_SIZE : 0)) return EFI_OUT_OF_RESOURCES;
    if (!IsBufferFilled(R, N, 0xFF) || (Slot != nullptr && !IsBufferFilled(Slot, GUID_TABLE_ENTRY_SIZE, 0xFF))) {
      return EFI_OUT_OF_RESOURCES;
    }
    LayOutHeader(R, N, PaddedFlags(Flags, Auth, Pad));
    UINT8 *P = R + NVAR_OFFSET_GUID;
    if (FullGuid) {
      CopyMem(P, VendorGuid, NVAR_FULL_GUID_SIZE);
      P += NVAR_FULL_GUID_SIZE;
    } else {
      *P = (UINT8)Index;
      P += NVAR_GUID_INDEX_SIZE;
    }
    LayOutName(P, VariableName, Ascii);
    P += NameSize;
    P = LayOutValue(P, Prefix, PrefixSize, Data, DataSize);
    LayOutRecordTail(P, Auth, (UINT8)(Attributes & AUTH_KIND_ATTRIBUTE_MASK), AuthInfo, TRUE, Pad);
    if (ReadsBackWhole(Target, R, Target->GuidCount + (NewIndex ? 1u : 0u))) break;
    SetMem(R, N, 0xFF);
  }

  // [W7]: with the record and its new GUID entry in place (memory only; both
  // go back to erased before anything is programmed), a fresh scan must end
  // the record area right behind the record and find it. [W9]: on a store
  // whose walk resumed behind damage, the fresh walk must also meet every
  // record the present one meets.
  BOOLEAN Resumed = (Target->StoreFlags & STORE_FLAG_WALK_RESUMED) != 0;
  if (Slot != nullptr || Resumed) {
    CopyMem(R + NVAR_OFFSET_SIGNATURE, kSignatureBytes, NVAR_SIGNATURE_SIZE);
    if (Slot != nullptr) CopyMem(Slot, VendorGuid, GUID_TABLE_ENTRY_SIZE);
    VarStore Fresh = *Target;
    OpenStore(&Fresh);
    BOOLEAN Findable = Fresh.FreePtr == R + N && FindVariableInStore(VariableName, VendorGuid, &Fresh, nullptr) == R &&
                       (!Resumed || WalkGainsOnly(Target, &Fresh, R));
    if (Slot != nullptr) SetMem(Slot, GUID_TABLE_ENTRY_SIZE, 0xFF);
    WriteLe32(R + NVAR_OFFSET_SIGNATURE, NVAR_SIGNATURE_ERASED);
    if (!Findable) {
      SetMem(R, N, 0xFF);
      return EFI_OUT_OF_RESOURCES;
    }
  }
  return ProgramRecord(Target, R, N, Slot, VendorGuid, nullptr);
}

EFI_STATUS AppendUpdateRecord(UINT8 *Head, UINTN StoredNameSize, UINT32 Attributes, UINTN DataSize, const VOID *Data,
                              UINT8 *ChainEnd, const VarAuthInfo *AuthInfo, VarStore *Target) {
  StoreChanged();  // [K7]
  if (!AttributesMatchHead(Head, Target, Attributes)) return EFI_INVALID_PARAMETER;
  BOOLEAN Auth = IsAuthenticatedWrite(Attributes);
  UINTN CurrentSize = 0;
  const UINT8 *Current = GetRecordData(Head, StoredNameSize, Target, &CurrentSize);
  if (Current == nullptr) return EFI_ABORTED;
  BOOLEAN Append = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  // The value already reads back: nothing is written (EFI_SUCCESS is what
  // this operation's callers expect for that). Not for an authenticated
  // variable: the same value under a newer timestamp or count must still
  // record the new counter, or an older signed update that lies between the
  // stored counter and the accepted one could be replayed over it later.
  // (SetVariableCore writes nothing when value and authentication data are
  // both unchanged.)
  if (!Auth && !Append && CurrentSize == DataSize && CompareMem(Current, Data, DataSize) == 0) return EFI_SUCCESS;

  if (Target->Ops == nullptr) return EFI_UNSUPPORTED;
  UINT8 Flags = Auth ? NVAR_FLAGS_AUTH_UPDATE : NVAR_FLAGS_UPDATE;
  UINTN ExtSize = Auth ? NVAR_EXT_AUTH_UPDATE_SIZE : 0;
  if (DataSize > NVAR_MAX_SIZE) return EFI_OUT_OF_RESOURCES;
  UINT64 Size64 = NVAR_HEADER_SIZE + (Append ? (UINT64)CurrentSize : 0) + (UINT64)DataSize + ExtSize;
  UINT8 *R = Target->FreePtr;
  UINTN N = 0;
  for (UINTN Try = 0;; Try++) {
    // [W8]: as for a new head.
    if (Try > kPaddingTries) return EFI_INVALID_PARAMETER;
    UINTN Pad = PaddingBytes(Auth, Try);
    if (Size64 + Pad > NVAR_MAX_SIZE) return EFI_OUT_OF_RESOURCES;
    N = (UINTN)(Size64 + Pad);
    if (RoomForRecords(Target) < N) return EFI_OUT_OF_RESOURCES;
    if (!IsBufferFilled(R, N, 0xFF)) return EFI_OUT_OF_RESOURCES;  // programmed only over erased bytes
    LayOutHeader(R, N, PaddedFlags(Flags, Auth, Pad));
    // An append stores the whole new value: the old one, then Data.
    UINT8 *P = LayOutValue(R + NVAR_OFFSET_DATA_ONLY, Current, Append ? CurrentSize : 0, Data, DataSize);
    LayOutRecordTail(P, Auth, 0, AuthInfo, FALSE, Pad);
    if (ReadsBackWhole(Target, R, Target->GuidCount)) break;
    SetMem(R, N, 0xFF);
  }
  if ((Target->StoreFlags & STORE_FLAG_WALK_RESUMED) != 0) {
    // [W9] as for a new head: the fresh walk meets what the present one
    // meets, then the new record.
    CopyMem(R + NVAR_OFFSET_SIGNATURE, kSignatureBytes, NVAR_SIGNATURE_SIZE);
    VarStore Fresh = *Target;
    OpenStore(&Fresh);
    BOOLEAN Kept = Fresh.FreePtr == R + N && WalkGainsOnly(Target, &Fresh, R);
    WriteLe32(R + NVAR_OFFSET_SIGNATURE, NVAR_SIGNATURE_ERASED);
    if (!Kept) {
      SetMem(R, N, 0xFF);
      return EFI_OUT_OF_RESOURCES;
    }
  }
  return ProgramRecord(Target, R, N, nullptr, nullptr, ChainEnd);
}
