// Record navigation and validation over one store image, and the scan that
// finds a store's free pointer. Invariants [S1..S12] are stated in var_store.h.
#include "store/var_store.h"

#include "platform/audit_hook.h"
#include "store/name_cache.h"
#include "store/store_state.h"

namespace {

// [S1] R's 10-byte header lies inside [StoreBase, FreePtr) and FreePtr inside
// the image. Every header read below is guarded by this.
BOOLEAN HeaderInside(const VarRecord *R, const VarStore *S) {
  if (R == nullptr || S == nullptr || S->StoreBase == nullptr) return FALSE;
  if (S->FreePtr < S->StoreBase || S->FreePtr > StoreEnd(S)) return FALSE;
  if (R < S->StoreBase || R >= S->FreePtr) return FALSE;
  return (UINT64)(S->FreePtr - R) >= NVAR_HEADER_SIZE;
}

// Bytes of R that may be read: its Size, cut at FreePtr; 0 when the header is
// not inside the image. [S1, S2]
UINT64 RecordLimit(const VarRecord *R, const VarStore *S) {
  if (!HeaderInside(R, S)) return 0;
  UINT64 Size = RecordSize(R);
  UINT64 Avail = (UINT64)(S->FreePtr - R);
  return Size < Avail ? Size : Avail;
}

// The ext size of a record of Size bytes flagged NVAR_FLAG_EXT_HEADER, or 0
// when it cannot be an extended header of this record: the header must have
// at least its flags byte and must not reach into the 10-byte record header.
// [S2]
UINT32 ValidExtSize(const VarRecord *R, UINT64 Size) {
  if (Size < NVAR_MIN_SIZE) return 0;
  UINT32 Ext = ReadLe16(R + Size - NVAR_EXT_SIZE_FIELD);
  if (Ext == 0 || Ext > Size - NVAR_HEADER_SIZE) return 0;
  return Ext;
}

// GuidTable entry Index of S, or null when it lies outside the image. [S3]
const UINT8 *GuidEntry(const VarStore *S, UINT32 Index) {
  if (S->GuidTableTop == nullptr) return nullptr;
  INT64 FromBase = (INT64)((UINTN)S->GuidTableTop - (UINTN)S->StoreBase);
  INT64 Back = (INT64)GUID_TABLE_ENTRY_SIZE * Index;
  if (FromBase < Back) return nullptr;
  const UINT8 *Entry = S->GuidTableTop - Back;
  if ((UINT64)(StoreEnd(S) - Entry) < GUID_TABLE_ENTRY_SIZE) return nullptr;
  return Entry;
}

// The 16 bytes of two GUIDs agree. Every cached lookup compares one GUID, so
// this is two 8-byte compares rather than a call comparing byte by byte.
static inline BOOLEAN GuidBytesEqual(const UINT8 *A, const UINT8 *B) {
  return ReadLe64(A) == ReadLe64(B) && ReadLe64(A + 8) == ReadLe64(B + 8);
}

// The first position in [From, Until) that holds 'N', the first byte of a
// record signature, or null: every search for a record that may begin
// anywhere (a walk resuming behind damage, the chains inside an untrusted
// Size) tests only such positions, and finds them a word at a time.
const UINT8 *NextSignatureStart(const UINT8 *From, const UINT8 *Until) {
  if (From >= Until) return nullptr;
  UINTN Length = (UINTN)(Until - From);
  UINTN At = FindByte(From, Length, (UINT8)(NVAR_SIGNATURE & 0xFF));
  return At < Length ? From + At : nullptr;
}

// Address of R's vendor GUID, or null. [S2, S3]
const UINT8 *RecordGuidBytes(const VarRecord *R, const VarStore *S) {
  UINT64 Limit = RecordLimit(R, S);
  if (Limit == 0) return nullptr;
  if (RecordFlags(R) & NVAR_FLAG_GUID) {
    if (Limit < NVAR_OFFSET_NAME_FULL_GUID) return nullptr;
    return R + NVAR_OFFSET_GUID;
  }
  if (Limit <= NVAR_OFFSET_GUID) return nullptr;
  return GuidEntry(S, R[NVAR_OFFSET_GUID]);
}


// The record-level test of the format: signature "NVAR", flags not 0xFF,
// Size 11..65534 and ending at or before FreePtr, an extended header (when
// flagged) whose ext size fits, a zero checksum for a valid record that asks
// for one. Next is not part of it [S5]; where the record's Size leads is
// judged by RecordLands [S6].
BOOLEAN HeaderSound(const VarRecord *R, const VarStore *S) {
  if (!HeaderInside(R, S)) return FALSE;  // [S1]
  if (RecordSignature(R) != NVAR_SIGNATURE) return FALSE;
  UINT8 Flags = RecordFlags(R);
  if (Flags == NVAR_FLAGS_ERASED) return FALSE;
  UINT64 Size = RecordSize(R);
  if (Size < NVAR_MIN_SIZE || Size > NVAR_MAX_SIZE) return FALSE;
  UINT64 Avail = (UINT64)(S->FreePtr - R);
  if (Size > Avail) return FALSE;
  if (Flags & NVAR_FLAG_EXT_HEADER) {
    UINT32 Ext = ValidExtSize(R, Size);  // [S2]
    if (Ext == 0) return FALSE;
    if ((Flags & NVAR_FLAG_VALID) && (R[Size - Ext] & NVAR_EXT_FLAG_CHECKSUM) && RecordChecksum(R) != 0) {
      return FALSE;
    }
  }
  return TRUE;
}

// [S6] Default stores (the data of StdDefaults and MfgDefaults, the built-in
// image) end in their GUID table without a free pointer of their own: their
// records are taken by the format test alone, as before. Every other store
// has a free pointer after its last programmed byte (ScanRecordArea), so
// where a record's Size leads can be checked.
BOOLEAN SizesChecked(const VarStore *S) { return (S->StoreFlags & STORE_FLAG_DEFAULTS) == 0; }

// A Size field that can describe a record at P: 11..65534 and ending at or
// before FreePtr (the header is inside: [S1]).
BOOLEAN PlausibleSize(const VarRecord *P, const VarStore *S) {
  if (!HeaderInside(P, S)) return FALSE;
  UINT64 Size = RecordSize(P);
  return Size >= NVAR_MIN_SIZE && Size <= NVAR_MAX_SIZE && Size <= (UINT64)(S->FreePtr - P);
}

// TRUE when the Size field at L could describe a record inside S's image:
// 11..65534 bytes that end before the image does. Unlike PlausibleSize it
// does not depend on the free pointer, which moves with every append.
BOOLEAN SizeFitsStore(const UINT8 *L, const VarStore *S) {
  UINT64 Size = RecordSize(L);
  return Size >= NVAR_MIN_SIZE && Size <= NVAR_MAX_SIZE && Size <= (UINT64)(StoreEnd(S) - L);
}

BOOLEAN TornSignature(const UINT8 *L);

// [S7] TRUE when the record at L+K that follows a torn header is one whose
// own write a second cut left unfinished: the restart put the free pointer
// right behind the torn header's last programmed byte (L[K-1]), so the next
// write began there, and it tore too, leaving its signature erased or torn
// [W1] but some of the header bytes programmed before the signature. Taking
// only a signed record here would make one append at the free pointer change
// the verdict on the torn header, and with it on every record in front of it.
BOOLEAN UnfinishedBehindTornHeader(const UINT8 *L, UINT64 K, UINT64 Avail) {
  if (K == 0 || L[K - 1] == 0xFF || K + NVAR_SIGNATURE_SIZE >= Avail) return FALSE;
  const UINT8 *C = L + K;
  if (!IsBufferFilled(C, NVAR_SIGNATURE_SIZE, 0xFF) && !TornSignature(C)) return FALSE;
  UINT64 Until = Avail - K < NVAR_HEADER_SIZE ? Avail - K : NVAR_HEADER_SIZE;
  return !IsBufferFilled(C + NVAR_SIGNATURE_SIZE, (UINTN)(Until - NVAR_SIGNATURE_SIZE), 0xFF);
}

// [S7] TRUE when L holds the first bytes of a record whose write a power cut
// tore inside its header: signature still erased (it is programmed last)
// and, within the ten header bytes, the end of the records or the next
// record (written behind the torn bytes after a restart; signed, or left
// unfinished by a second cut: UnfinishedBehindTornHeader).
//
// A header whose signature is there but whose other header bytes are cut
// the same way (by the end of the records or by the next record's
// signature) is no power cut's work, but it is taken alike: only damage
// leaves it, it describes no record, and judging it by the bytes behind
// the free pointer would hide the records in front of it once the next
// record is appended there (their walk would stop at it) while showing
// them before.
BOOLEAN TornHeader(const UINT8 *L, const VarStore *S) {
  if (L >= S->FreePtr) return FALSE;
  UINT64 Avail = (UINT64)(S->FreePtr - L);
  UINT64 N = Avail < NVAR_SIGNATURE_SIZE ? Avail : NVAR_SIGNATURE_SIZE;
  const BOOLEAN Signed = Avail >= NVAR_SIGNATURE_SIZE && ReadLe32(L) == NVAR_SIGNATURE && !HeaderSound(L, S);
  for (UINT64 I = 0; I < N && !Signed; I++) {
    if (L[I] != 0xFF) return FALSE;
  }
  if (Avail <= NVAR_SIGNATURE_SIZE) return TRUE;
  // The next record is looked for inside the header only: an update
  // record's data begins at offset 10 and may itself hold records (a new
  // default store), which must not be taken for what follows a torn header.
  for (UINT64 K = NVAR_SIGNATURE_SIZE; K <= NVAR_HEADER_SIZE; K++) {
    if (K == Avail) return TRUE;
    if (K + NVAR_SIGNATURE_SIZE <= Avail && (K < NVAR_HEADER_SIZE || !SizeFitsStore(L, S)) &&
        (ReadLe32(L + K) == NVAR_SIGNATURE || UnfinishedBehindTornHeader(L, K, Avail))) {
      return TRUE;
    }
  }
  return FALSE;
}

// [S7] TRUE when P is the end of the records: FreePtr itself, or a torn
// record header right in front of it.
BOOLEAN AtRecordsEnd(const UINT8 *P, const VarStore *S) {
  if (P == S->FreePtr) return TRUE;
  return (UINT64)(S->FreePtr - P) <= NVAR_HEADER_SIZE && TornHeader(P, S);
}

// [S6] TRUE when the record at P, which fails the format test (an unfinished
// record: signature erased; or a damaged one), has a Size that runs over
// records of the store: a chain of sound records that begins inside it,
// other than the records nested in its own data (a default store), ends
// exactly where its Size ends. Such a Size is not trusted. Without this rule
// a record that failed the format test would be judged by the free pointer:
// a Size that runs past the free pointer is not plausible, but once the next
// record is appended there it can end exactly at the new free pointer, so
// one write of another variable would make the walk step over every record
// in between, the new one included.
BOOLEAN UnsoundSizeCoversRecords(const VarRecord *P, const VarStore *S) {
  const UINT8 *End = P + RecordSize(P);
  // Records nested in P's own data begin right behind its name (a head) or
  // at offset 10 (an update record); their chain is passed over.
  const UINT8 *OwnFrom = nullptr;
  const UINT8 *OwnTo = nullptr;
  if (RecordFlags(P) != NVAR_FLAGS_ERASED) {
    UINTN NameSize = 0;
    if (RecordFlags(P) & NVAR_FLAG_DATA_ONLY) {
      OwnFrom = P + NVAR_OFFSET_DATA_ONLY;
    } else if (GetStoredNameSize(P, S, &NameSize)) {
      OwnFrom = P + RecordNameOffset(P) + NameSize;
    }
    if (OwnFrom != nullptr) {
      OwnTo = OwnFrom;
      while (OwnTo < End && HeaderSound(OwnTo, S)) OwnTo += RecordSize(OwnTo);
    }
  }
  // Candidates: every position from P + 1 to End - 10 whose byte begins a
  // signature, with P's own nested chain [OwnFrom, OwnTo) skipped whole.
  const BOOLEAN SkipOwn = OwnTo > OwnFrom;
  const UINT8 *C = P + 1;
  while (C + NVAR_HEADER_SIZE <= End) {
    if (SkipOwn && C == OwnFrom) {
      C = OwnTo;
      continue;
    }
    const UINT8 *Until = End - NVAR_HEADER_SIZE + 1;
    if (SkipOwn && OwnFrom > C && OwnFrom < Until) Until = OwnFrom;
    const UINT8 *N = NextSignatureStart(C, Until);
    if (N == nullptr) {
      C = Until;  // OwnFrom (skipped next) or the end of the candidates
      continue;
    }
    C = N;
    if (HeaderSound(C, S)) {
      const UINT8 *Q = C;
      while (Q < End && HeaderSound(Q, S)) Q += RecordSize(Q);
      if (Q == End) return TRUE;
    }
    C++;
  }
  return FALSE;
}

// [S6] TRUE when a Size that leads to L can be trusted: L is the end of the
// records, or a record begins at L (its signature is there; whether that
// record is usable is its own matter), or a torn record header [S7], or
// erased bytes begin at L (free space in front of bytes the free pointer
// had to pass), or L holds a record
// with a damaged or unwritten signature whose own Size leads to one of those
// (through at most a few unfinished records: signature erased, Size
// plausible). A Size
// changed by damage almost always leads into the middle of other bytes and
// is caught here; the record that carries it is then not usable, and the
// records around it are not blamed.
constexpr UINTN kLandingDepth = 8;

// TRUE when the four signature bytes at L are what a power cut during their
// program leaves [W1]: "NVAR" complete up to some byte, that byte with only
// some of its bits cleared (every bit the signature keeps still set), the
// rest erased. Such a record is unfinished, as one with an erased signature
// is: its header was programmed before the signature, so its Size is the
// writer's. (Two cuts in a row leave an unfinished record with an erased
// signature followed by one with a torn signature; judging the second as
// damage made the last complete record in front of them unusable.)
BOOLEAN TornSignature(const UINT8 *L) {
  static const UINT8 Want[4] = {'N', 'V', 'A', 'R'};
  UINTN I = 0;
  while (I < 4 && L[I] == Want[I]) I++;
  if (I == 4) return FALSE;
  if ((L[I] & Want[I]) != Want[I]) return FALSE;
  for (UINTN J = I + 1; J < 4; J++) {
    if (L[J] != 0xFF) return FALSE;
  }
  return TRUE;
}

BOOLEAN RecordLands(const UINT8 *L, const VarStore *S) {
  // Behind a record with a damaged signature only a record or the free
  // pointer itself confirm its Size: its bytes are not known to be a record
  // at all, and a random Size read from the middle of other data would
  // otherwise be confirmed by the erased space it happens to reach.
  BOOLEAN ThroughDamaged = FALSE;
  for (UINTN Depth = 0; Depth < kLandingDepth; Depth++) {
    if (L == S->FreePtr) return TRUE;
    if (!ThroughDamaged && AtRecordsEnd(L, S)) return TRUE;
    if (L > S->FreePtr) return FALSE;
    // A signature marks where a record begins however few of its bytes lie
    // in front of the free pointer. Were it judged by the header bytes that
    // follow, the verdict would change with the next record appended at the
    // free pointer: a variable in front of such a remnant would be hidden
    // until some other write and then appear, and the enumeration and the
    // name cache (filled before that write) would disagree on it.
    if ((UINT64)(S->FreePtr - L) >= sizeof(UINT32) && RecordSignature(L) == NVAR_SIGNATURE) return TRUE;
    if ((UINT64)(S->FreePtr - L) < NVAR_HEADER_SIZE) return FALSE;
    UINT32 Signature = RecordSignature(L);
    if (ThroughDamaged) return FALSE;
    if (TornHeader(L, S)) return TRUE;
    if (IsBufferFilled(L, NVAR_HEADER_SIZE, 0xFF)) return TRUE;  // erased bytes the free pointer lies beyond
    if (Signature != NVAR_SIGNATURE_ERASED && !TornSignature(L)) {
      if (Depth > 0) return FALSE;
      ThroughDamaged = TRUE;
    }
    if (!PlausibleSize(L, S)) return FALSE;
    if (UnsoundSizeCoversRecords(L, S)) return FALSE;
    L += RecordSize(L);
  }
  return FALSE;
}

// [S6] TRUE when the Size of the record at P ends inside the records its own
// data begins with: a variable whose data is a store (a default store) has
// records nested in it, and a Size cut short by damage may end exactly at
// one of them. The chain of records from the data's start ends where those
// records end (at the nested store's GUID table or free space); a Size that
// ends exactly at one of the chain's records before that point is wrong.
// Ending anywhere else inside them, RecordLands has refused it already, and
// a chain that runs on past the Size because a nested record is damaged
// itself says nothing about the Size. When the chain runs on to the end of
// the records, the data holds no store of its own and nothing is judged.
// KnownNameSize: the head's stored name size when the caller has just
// measured it (RecordMatches), else 0. *Measured (optional) receives the
// stored name size of a head once it is known here, so that a caller that
// needs it next does not measure it again.
BOOLEAN EndsInsideOwnRecords(const VarRecord *P, const VarStore *S, UINTN KnownNameSize = 0,
                             UINTN *Measured = nullptr) {
  UINT64 Offset = NVAR_OFFSET_DATA_ONLY;
  if (!(RecordFlags(P) & NVAR_FLAG_DATA_ONLY)) {
    UINTN NameSize = KnownNameSize;
    if (NameSize == 0 && !GetStoredNameSize(P, S, &NameSize)) return FALSE;
    if (Measured != nullptr) *Measured = NameSize;
    Offset = RecordNameOffset(P) + NameSize;
  }
  const UINT8 *Data = P + Offset;
  const UINT8 *End = P + RecordSize(P);
  // A Size that leaves no data at all ends where the next record begins, as
  // an empty variable's does: nothing tells the two apart.
  if (End <= Data || Data >= S->FreePtr || (UINT64)(S->FreePtr - Data) < NVAR_HEADER_SIZE) return FALSE;
  if (Data[0] != 'N' || !HeaderSound(Data, S)) return FALSE;
  const UINT8 *X = Data;
  while (X < End && HeaderSound(X, S)) X += RecordSize(X);
  if (X != End) return FALSE;
  while (HeaderSound(X, S)) X += RecordSize(X);
  return !AtRecordsEnd(X, S);
}

// [S6] TRUE when the walk may step over the record at P by its Size: the
// Size is plausible and, in a store whose sizes are checked, leads where a
// record or the end lies, and not into the records nested in the record's
// own data. A record that fails the format test (bad signature, flags,
// checksum, extended header) is stepped over this way.
BOOLEAN SizeTrusted(const VarRecord *P, const VarStore *S, UINTN KnownNameSize = 0, UINTN *Measured = nullptr) {
  if (!PlausibleSize(P, S)) return FALSE;
  if (!SizesChecked(S)) return TRUE;
  if (!HeaderSound(P, S) && UnsoundSizeCoversRecords(P, S)) return FALSE;
  return RecordLands(P + RecordSize(P), S) && !EndsInsideOwnRecords(P, S, KnownNameSize, Measured);
}

// [S8] The end of the records nested in the data of the record at Q, whose
// Size cannot be trusted: when its data (behind the name of a head, from
// offset 10 of an update record) begins with a sound record header, the
// first byte behind the chain of sound records from there; Q + 1 when it
// does not. A variable whose data is a store (a default store) holds such
// records; they belong to the store in its data, not to this one. A head
// whose Size says it has no data at all is followed by its next record,
// which is not nested.
const UINT8 *NestedRecordsEnd(const VarRecord *Q, const VarStore *S) {
  if (!HeaderInside(Q, S) || RecordSignature(Q) != NVAR_SIGNATURE || RecordFlags(Q) == NVAR_FLAGS_ERASED) {
    return Q + 1;
  }
  const UINT8 *Data = Q + NVAR_OFFSET_DATA_ONLY;
  if (!(RecordFlags(Q) & NVAR_FLAG_DATA_ONLY)) {
    UINTN NameSize = 0;
    if (!GetStoredNameSize(Q, S, &NameSize)) return Q + 1;
    Data = Q + RecordNameOffset(Q) + NameSize;
    if (Q + RecordSize(Q) == Data) return Q + 1;
  }
  if (Data >= S->FreePtr || !HeaderSound(Data, S)) return Q + 1;
  const UINT8 *X = Data;
  while (HeaderSound(X, S)) X += RecordSize(X);
  return X;
}

// [S8] Where a walk resumes behind the record at Origin, whose Size cannot be
// trusted: the first position behind it where a usable record begins.
// Records nested in a variable's data (a default store) are well-formed too,
// and are never taken: the scan starts behind those of Origin's data and
// passes over those of any unusable record it meets the same way. The
// choice depends only on the bytes in front of the record it finds, so a
// record appended at the free pointer later never moves it: a variable
// that reads once reads at every boot.
VarRecord *ResumeAfterDamage(const VarRecord *Origin, const VarStore *S) {
  for (VarRecord *P = (VarRecord *)NestedRecordsEnd(Origin, S);
       P < S->FreePtr && (UINT64)(S->FreePtr - P) >= NVAR_HEADER_SIZE; P++) {
    P = (VarRecord *)NextSignatureStart(P, S->FreePtr - NVAR_HEADER_SIZE + 1);
    if (P == nullptr) return nullptr;
    if (RecordSignature(P) != NVAR_SIGNATURE) continue;
    if (IsRecordUsable(P, S)) return P;
    P = (VarRecord *)NestedRecordsEnd(P, S) - 1;
  }
  return nullptr;
}

}  // namespace

UINT32 FvHeaderLength(const UINT8 *Area, UINT64 AreaSize) {
  if (Area == nullptr || AreaSize < FV_HEADER_LENGTH) return 0;
  if (ReadLe32(Area + FV_OFFSET_SIGNATURE) != FV_SIGNATURE) return 0;
  if (ReadLe16(Area + FV_OFFSET_HEADER_LENGTH) != FV_HEADER_LENGTH) return 0;
  UINT32 ExtOffset = ReadLe16(Area + FV_OFFSET_EXT_HEADER_OFFSET);
  UINT32 Length = FV_HEADER_LENGTH;
  if (ExtOffset != 0) {
    if (ExtOffset < FV_EXT_HEADER_OFFSET_MIN || ExtOffset > FV_EXT_HEADER_OFFSET_MAX) return 0;
    // The ExtHeaderSize field must itself lie inside the area.
    if ((UINT64)ExtOffset + FV_EXT_OFFSET_EXT_HEADER_SIZE + 4 > AreaSize) return 0;
    UINT32 ExtSize = ReadLe32(Area + ExtOffset + FV_EXT_OFFSET_EXT_HEADER_SIZE);
    if (ExtSize < FV_EXT_HEADER_SIZE_MIN || ExtSize > FV_EXT_HEADER_SIZE_MAX) return 0;
    Length = (ExtOffset + ExtSize + 7u) & ~7u;
  }
  // The FFS file header (with the state byte) follows; an area that cannot
  // hold it has no usable header either.
  if ((UINT64)Length + FFS_FILE_HEADER_SIZE > AreaSize) return 0;
  return Length;
}

UINT8 AreaFileState(const UINT8 *Area, UINT64 AreaSize) {
  UINT32 H = FvHeaderLength(Area, AreaSize);
  if (H == 0) return EFI_FILE_HEADER_INVALID;
  UINT8 Stored = Area[H + FFS_OFFSET_STATE];
  if (Stored == 0xFF) return EFI_FILE_HEADER_INVALID;
  return (UINT8)(Stored ^ 0xFF);
}

UINT8 RecordChecksum(const VarRecord *R) {
  UINT32 Size = RecordSize(R);
  UINT8 Sum = (UINT8)(R[NVAR_OFFSET_SIZE] + R[NVAR_OFFSET_SIZE + 1] + R[NVAR_OFFSET_FLAGS]);
  for (UINT32 I = NVAR_HEADER_SIZE; I < Size; I++) Sum = (UINT8)(Sum + R[I]);
  return Sum;
}

BOOLEAN IsRecordWellFormed(const VarRecord *R, const VarStore *S) { return HeaderSound(R, S); }

BOOLEAN IsRecordUsable(const VarRecord *R, const VarStore *S) { return HeaderSound(R, S) && SizeTrusted(R, S); }  // [S6]

BOOLEAN RecordLinksForward(const VarRecord *R, const VarStore *S) {
  UINT32 Next = RecordNext(R);
  return Next != NVAR_NEXT_NONE && Next >= RecordSize(R) && Next <= (UINT64)(S->FreePtr - R);
}

namespace {

// The precondition of the walks that carry a record's usability verdict
// (NextUsableVariable, FindChainEndOfUsable): checked again in debug
// builds, where a caller that hands them another record stops.
inline VOID ExpectUsable(const VarRecord *R, const VarStore *S) {
#ifdef VARSTORE_AUDIT
  if (!IsRecordUsable(R, S)) PlatformAuditFailed("S6 a walk carried a usable verdict for a record that is not usable");
#else
  (VOID)R;
  (VOID)S;
#endif
}

// FindChainEnd; Sound: R passed IsRecordWellFormed just now, so its own test
// is only the Size test [S6] (the format test is the costlier half and a
// cached lookup has just made it), with R's stored name size NameSize.
VarRecord *ChainEndFrom(VarRecord *R, const VarStore *S, BOOLEAN Sound, UINTN NameSize) {
  VarRecord *Last = nullptr;
  VarRecord *P = R;
  if (Sound) {
    if (!SizeTrusted(P, S, NameSize)) return nullptr;
    Last = P;
    if (!RecordLinksForward(P, S)) return P;
    P += RecordNext(P);
  }
  // Each step moves forward by at least the record's Size and never beyond
  // FreePtr, so the walk ends; a Next that is no forward link ends the chain
  // at its record [S5]. [S9] A chain links only update records: a Next that
  // leads to a head record (another variable, or damage) ends the chain at
  // the record that holds it, so that no variable takes another's value
  // and no update is ever linked behind another variable's chain.
  while (IsRecordUsable(P, S)) {
    if (P != R && (RecordFlags(P) & NVAR_FLAG_DATA_ONLY) == 0) break;
    Last = P;
    if (!RecordLinksForward(P, S)) return P;
    P += RecordNext(P);
  }
  return Last;
}

}  // namespace

VarRecord *FindChainEnd(VarRecord *R, const VarStore *S) { return ChainEndFrom(R, S, FALSE, 0); }

VarRecord *FindChainEndOfUsable(VarRecord *R, const VarStore *S) {
  ExpectUsable(R, S);
  // ChainEndFrom with R's own test left out: R passed all of it.
  if (!RecordLinksForward(R, S)) return R;
  VarRecord *Last = R;
  VarRecord *P = R + RecordNext(R);
  while (IsRecordUsable(P, S)) {
    if ((RecordFlags(P) & NVAR_FLAG_DATA_ONLY) == 0) break;  // [S9]
    Last = P;
    if (!RecordLinksForward(P, S)) return P;
    P += RecordNext(P);
  }
  return Last;
}

VarRecord *FindChainEndOfSound(VarRecord *R, const VarStore *S, UINTN NameSize) {
  return ChainEndFrom(R, S, TRUE, NameSize);
}


UINT8 *GetRecordData(VarRecord *R, UINTN NameSize, const VarStore *S, UINTN *DataSize) {
  return GetChainEndData(FindChainEnd(R, S), NameSize, S, DataSize);
}

UINT8 *GetChainEndData(VarRecord *E, UINTN NameSize, const VarStore *S, UINTN *DataSize) {
  (VOID)S;  // E was bounded by S when FindChainEnd chose it
  if (E == nullptr) return nullptr;
  UINT64 Size = RecordSize(E);
  UINT8 Flags = RecordFlags(E);
  UINT64 Offset;
  if (Flags & NVAR_FLAG_DATA_ONLY) {
    Offset = NVAR_OFFSET_DATA_ONLY;
  } else {
    if (NameSize > Size) return nullptr;
    Offset = RecordNameOffset(E) + NameSize;
  }
  UINT64 Ext = (Flags & NVAR_FLAG_EXT_HEADER) ? ValidExtSize(E, Size) : 0;
  // [S2] the name, the data and the extended header must all fit in the
  // record; otherwise the data size would wrap and a copy would run past it.
  if (Offset + Ext > Size) return nullptr;
  if (DataSize != nullptr) *DataSize = (UINTN)(Size - Offset - Ext);
  return E + Offset;
}

namespace {

// NextRecord; Usable: R passed IsRecordUsable, so the step over it needs no
// second test of its Size. *Measured (optional): the stored name size of
// the record returned, when its test measured it (else left alone).
VarRecord *NextRecordFrom(VarRecord *R, const VarStore *S, BOOLEAN Usable, UINTN *Measured = nullptr) {
  if (R == nullptr || S == nullptr || R >= S->FreePtr || R < S->StoreBase) return nullptr;
  if (!SizesChecked(S)) {
    if (IsRecordWellFormed(R, S)) R += RecordSize(R);
    while (R < S->FreePtr) {
      if (IsRecordWellFormed(R, S)) return R;
      if (!PlausibleSize(R, S)) return nullptr;  // erased space, or a Size that cannot be
      R += RecordSize(R);
    }
    return nullptr;
  }
  // [S6, S8] Step over R and every unusable record whose Size can be
  // trusted; where a Size cannot be trusted, resume at the next usable
  // record. Every step moves forward, so the walk ends.
  VarRecord *P = R;
  for (;;) {
    if (!Usable && !SizeTrusted(P, S)) return ResumeAfterDamage(P, S);
    Usable = FALSE;
    P += RecordSize(P);
    if (AtRecordsEnd(P, S)) return nullptr;
    if (HeaderSound(P, S) && SizeTrusted(P, S, 0, Measured)) return P;  // IsRecordUsable
  }
}

}  // namespace

VarRecord *NextRecord(VarRecord *R, const VarStore *S) { return NextRecordFrom(R, S, FALSE); }

VarRecord *NextVariable(VarRecord *R, const VarStore *S) {
  do {
    R = NextRecord(R, S);
  } while (R != nullptr && !IsLiveHead(R));
  return R;
}

VarRecord *NextUsableVariable(VarRecord *R, const VarStore *S, UINTN *NameSize) {
  ExpectUsable(R, S);
  // Every record NextRecord hands out is usable too, so the verdict is
  // carried from one step to the next: each record is tested once.
  do {
    if (NameSize != nullptr) *NameSize = 0;
    R = NextRecordFrom(R, S, TRUE, NameSize);
  } while (R != nullptr && !IsLiveHead(R));
  return R;
}

VarRecord *FirstVariable(const VarStore *S) {
  if (S == nullptr) return nullptr;
  VarRecord *R = S->FirstRecord;
  if (IsRecordUsable(R, S)) {
    if (IsLiveHead(R)) return R;
  } else if (!SizesChecked(S) || R == nullptr || R >= S->FreePtr) {
    return nullptr;
  }
  // [S10] The first record is not special: when it is not usable, the walk
  // steps over it or resumes behind it like anywhere else.
  return NextVariable(R, S);
}

BOOLEAN RecordMatches(const VarRecord *R, const CHAR16 *Name, const EFI_GUID *Guid, const VarStore *S,
                      UINTN *NameSize) {
  if (Name == nullptr || Guid == nullptr) return FALSE;
  UINT64 Limit = RecordLimit(R, S);
  if (Limit == 0) return FALSE;
  const UINT64 Start = RecordNameOffset(R);
  UINT64 P = Start;
  // N = bytes left in the record from P. Every read below is made only after
  // N shows the bytes are there. [S2]
  INT64 N = (INT64)Limit - (INT64)Start;
  const CHAR16 *Q = Name;
  if (RecordFlags(R) & NVAR_FLAG_ASCII_NAME) {
    for (;;) {
      if (N <= 0) return FALSE;
      CHAR16 C = R[P];
      if (C != *Q) return FALSE;
      if (C == 0) break;  // both terminators
      P += 1;
      Q += 1;
      N -= 1;
    }
    P += 1;
  } else {
    for (;;) {
      if (N < 2) return FALSE;
      CHAR16 C = ReadLe16(R + P);
      if (C != *Q) return FALSE;
      if (C == 0) break;
      P += 2;
      Q += 1;
      N -= 2;
    }
    P += 2;
  }
  const UINT8 *G = RecordGuidBytes(R, S);
  if (G == nullptr || !GuidBytesEqual(G, (const UINT8 *)Guid)) return FALSE;
  if (NameSize != nullptr) *NameSize = (UINTN)(P - Start);
  return TRUE;
}

BOOLEAN SameVariable(const VarRecord *R1, const VarStore *S1, const VarRecord *R2, const VarStore *S2) {
  UINT64 L1 = RecordLimit(R1, S1);
  UINT64 L2 = RecordLimit(R2, S2);
  if (L1 == 0 || L2 == 0) return FALSE;
  UINT8 F1 = RecordFlags(R1);
  if ((F1 ^ RecordFlags(R2)) & NVAR_FLAG_ASCII_NAME) return FALSE;
  if ((S1->StoreFlags ^ S2->StoreFlags) & STORE_FLAG_NON_VOLATILE) return FALSE;
  const UINT8 *G1 = RecordGuidBytes(R1, S1);
  const UINT8 *G2 = RecordGuidBytes(R2, S2);
  if (G1 == nullptr || G2 == nullptr || !GuidBytesEqual(G1, G2)) return FALSE;
  UINT64 O1 = RecordNameOffset(R1);
  UINT64 O2 = RecordNameOffset(R2);
  INT64 N1 = (INT64)L1 - (INT64)O1;
  INT64 N2 = (INT64)L2 - (INT64)O2;
  INT64 N = N1 < N2 ? N1 : N2;
  const VarRecord *P1 = R1 + O1;
  const VarRecord *P2 = R2 + O2;
  // [S2] N bytes may be read from both names.
  if (F1 & NVAR_FLAG_ASCII_NAME) {
    for (;;) {
      if (N <= 0) return FALSE;
      if (*P1 != *P2) return FALSE;
      if (*P1 == 0) return TRUE;
      P1++;
      P2++;
      N--;
    }
  }
  for (;;) {
    if (N < 2) return FALSE;
    UINT16 C1 = ReadLe16(P1);
    if (C1 != ReadLe16(P2)) return FALSE;
    if (C1 == 0) return TRUE;
    P1 += 2;
    P2 += 2;
    N -= 2;
  }
}

EFI_STATUS GetRecordAttributes(const VarRecord *R, const VarStore *S, UINT32 *Attributes) {
  if (S == nullptr || Attributes == nullptr || !HeaderInside(R, S)) return EFI_INVALID_PARAMETER;
  UINT8 Flags = RecordFlags(R);
  if (Flags & NVAR_FLAG_DATA_ONLY) return EFI_INVALID_PARAMETER;
  UINT32 A = EFI_VARIABLE_BOOTSERVICE_ACCESS;
  if (Flags & NVAR_FLAG_RUNTIME) A |= EFI_VARIABLE_RUNTIME_ACCESS;
  if (S->StoreFlags & STORE_FLAG_NON_VOLATILE) A |= EFI_VARIABLE_NON_VOLATILE;
  if (Flags & NVAR_FLAG_HW_ERROR_RECORD) A |= EFI_VARIABLE_HARDWARE_ERROR_RECORD;
  if (Flags & NVAR_FLAG_AUTH_WRITE) {
    // The ext flags byte is only read from an extended header that fits in
    // the record; a record flagged authenticated without one has no
    // authentication bits to report. [S2]
    UINTN Ext = 0;
    const UINT8 *Header = GetRecordExtHeader((VarRecord *)R, S, &Ext);
    if (Header != nullptr) A |= Header[0] & NVAR_EXT_FLAG_AUTH_MASK;
  }
  *Attributes = A;
  return EFI_SUCCESS;
}

BOOLEAN GetRecordGuid(const VarRecord *R, const VarStore *S, EFI_GUID *Guid) {
  const UINT8 *G = RecordGuidBytes(R, S);
  if (G == nullptr || Guid == nullptr) return FALSE;
  CopyMem(Guid, G, sizeof(EFI_GUID));
  return TRUE;
}

BOOLEAN GetStoredNameSize(const VarRecord *R, const VarStore *S, UINTN *NameSize) {
  UINT64 Limit = RecordLimit(R, S);
  if (Limit == 0) return FALSE;
  UINT64 Start = RecordNameOffset(R);
  if (Start >= Limit) return FALSE;
  const UINTN Room = (UINTN)(Limit - Start);  // [S2] the name ends inside the record
  if (RecordFlags(R) & NVAR_FLAG_ASCII_NAME) {
    UINTN At = FindByte(R + Start, Room, 0);
    if (At == Room) return FALSE;
    if (NameSize != nullptr) *NameSize = At + 1;
    return TRUE;
  }
  UINTN Units = Room / 2;
  UINTN At = FindZeroUnit16(R + Start, Units);
  if (At == Units) return FALSE;
  if (NameSize != nullptr) *NameSize = 2 * (At + 1);
  return TRUE;
}

UINT8 *GetRecordExtHeader(VarRecord *R, const VarStore *S, UINTN *ExtSize) {
  if (!HeaderInside(R, S) || !(RecordFlags(R) & NVAR_FLAG_EXT_HEADER)) return nullptr;
  UINT64 Size = RecordSize(R);
  if (Size > (UINT64)(S->FreePtr - R)) return nullptr;
  UINT32 Ext = ValidExtSize(R, Size);
  if (Ext == 0) return nullptr;
  if (ExtSize != nullptr) *ExtSize = Ext;
  return R + Size - Ext;
}

VarRecord *FindVariableInStore(const CHAR16 *Name, const EFI_GUID *Guid, const VarStore *S, UINTN *NameSize) {
  for (VarRecord *R = FirstVariable(S); R != nullptr; R = NextVariable(R, S)) {
    if (RecordMatches(R, Name, Guid, S, NameSize)) return R;
  }
  return nullptr;
}

EFI_STATUS ReadVariableData(VarRecord *R, UINTN NameSize, UINT32 *Attributes, UINTN *DataSize, VOID *Data,
                            const VarStore *S) {
  if (R == nullptr || !IsRecordWellFormed(R, S)) return EFI_NOT_FOUND;
  if (Attributes != nullptr) GetRecordAttributes(R, S, Attributes);
  UINTN Need = 0;
  const UINT8 *Source = GetRecordData(R, NameSize, S, &Need);
  if (Source == nullptr) return EFI_ABORTED;
  if (DataSize == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Have = *DataSize;
  *DataSize = Need;
  if (Have < Need) return EFI_BUFFER_TOO_SMALL;
  if (Need != 0) {
    if (Data == nullptr) return EFI_INVALID_PARAMETER;
    CopyMem(Data, Source, Need);
  }
  return EFI_SUCCESS;
}

EFI_STATUS GetVariableFromStore(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize,
                                VOID *Data, const VarStore *S, VarRecord **Record) {
  if (Guid == nullptr || DataSize == nullptr || (Data == nullptr && *DataSize != 0)) return EFI_INVALID_PARAMETER;
  UINTN NameSize = 0;
  VarRecord *R = FindVariableInStore(Name, Guid, S, &NameSize);
  if (R != nullptr && Record != nullptr) *Record = R;
  return ReadVariableData(R, NameSize, Attributes, DataSize, Data, S);
}

namespace {

// Unit I of the terminated stored name of R (Stored bytes, terminator
// included, as GetStoredNameSize gives it).
CHAR16 StoredNameUnit(const VarRecord *R, UINTN I) {
  const UINT8 *P = R + RecordNameOffset(R);
  return (RecordFlags(R) & NVAR_FLAG_ASCII_NAME) ? (CHAR16)P[I] : (CHAR16)ReadLe16(P + 2 * I);
}

// TRUE when a live head before R in S names the same variable as R, in
// either name form: a search by name finds that head, never R, so R cannot
// be listed (its name would be listed twice and read the other head's
// value). Only a damaged image, or one cut off between writing a new head
// and clearing the old one, holds two.
//
// The walk makes a whole enumeration quadratic in the variables, so it runs
// only where it can find something: the name cache saw every live head of
// each of its stores when it was rebuilt and every head written since
// (name_cache.h K6), and answers for a store that holds no two heads of one
// name and GUID.
BOOLEAN ShadowedByEarlierHead(const VarRecord *R, const VarStore *S) {
  BOOLEAN Unique = FALSE;
  if (NameCacheHeadsUnique(S, &Unique) && Unique) return FALSE;
  for (VarRecord *E = FirstVariable(S); E != nullptr && E < R; E = NextVariable(E, S)) {
    if (SameNameInEitherForm(E, S, R, S)) return TRUE;
  }
  return FALSE;
}

}  // namespace

BOOLEAN SameNameInEitherForm(const VarRecord *R1, const VarStore *S1, const VarRecord *R2, const VarStore *S2) {
  UINTN Stored1 = 0;
  UINTN Stored2 = 0;
  const UINT8 *G1 = RecordGuidBytes(R1, S1);
  const UINT8 *G2 = RecordGuidBytes(R2, S2);
  if (G1 == nullptr || G2 == nullptr || CompareMem(G1, G2, sizeof(EFI_GUID)) != 0) return FALSE;
  // [S2] both names end inside their records.
  if (!GetStoredNameSize(R1, S1, &Stored1) || !GetStoredNameSize(R2, S2, &Stored2)) return FALSE;
  const UINTN Units1 = (RecordFlags(R1) & NVAR_FLAG_ASCII_NAME) ? Stored1 : Stored1 / 2;
  const UINTN Units2 = (RecordFlags(R2) & NVAR_FLAG_ASCII_NAME) ? Stored2 : Stored2 / 2;
  if (Units1 != Units2) return FALSE;
  for (UINTN I = 0; I < Units1; I++) {
    if (StoredNameUnit(R1, I) != StoredNameUnit(R2, I)) return FALSE;
  }
  return TRUE;
}

VarRecord *NameableRecord(VarRecord *R, const VarStore *S, BOOLEAN RuntimeOnly, BOOLEAN Moved) {
  if (S == nullptr) return nullptr;
  UINTN Stored = 0;
  while (R != nullptr) {
    // A name without terminator inside the record, or a GUID that cannot be
    // resolved inside the image, cannot be handed out: move on. [S2, S3]
    // Nor can an empty name: handed back as the next call's input it would
    // restart the enumeration, and every walk over the store (a reader's loop,
    // a rebuild copying the store name by name) would never end. No writer
    // stores one (SetVariable refuses empty names); only a damaged or foreign
    // image holds it.
    // Nor can a variable whose value cannot be located (its name, data and
    // extended header do not fit its records: a damaged name or Size): it
    // is not usable, and a rebuild copying the store name by name would
    // fail on it for good. (A record that is not usable at all is never
    // reached by a walk; asked for directly, its name is still given.)
    // Nor, once the walk moved on from the record asked for, a head that an
    // earlier head of the same variable shadows (FindNextInStore skips those
    // before it names one).
    if (GetStoredNameSize(R, S, &Stored) && Stored > ((RecordFlags(R) & NVAR_FLAG_ASCII_NAME) ? 1u : 2u) &&
        RecordGuidBytes(R, S) != nullptr && (!IsRecordUsable(R, S) || GetRecordData(R, Stored, S, nullptr) != nullptr) &&
        !(Moved && ShadowedByEarlierHead(R, S))) {
      return R;
    }
    Moved = TRUE;
    R = NextVariable(R, S);
    while (RuntimeOnly && R != nullptr && !(RecordFlags(R) & NVAR_FLAG_RUNTIME)) R = NextVariable(R, S);
  }
  return nullptr;
}

EFI_STATUS GetRecordName(VarRecord *R, CHAR16 *Name, UINTN *NameSize, EFI_GUID *Guid, VarStore *S,
                         BOOLEAN RuntimeOnly) {
  if (R == nullptr || NameSize == nullptr || Name == nullptr || Guid == nullptr || S == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  R = NameableRecord(R, S, RuntimeOnly, FALSE);
  UINTN Stored = 0;
  if (R == nullptr || !GetStoredNameSize(R, S, &Stored)) return EFI_NOT_FOUND;
  BOOLEAN Ascii = (RecordFlags(R) & NVAR_FLAG_ASCII_NAME) != 0;
  UINTN Need = Ascii ? 2 * Stored : Stored;
  UINTN Have = *NameSize;
  *NameSize = Need;
  if (Have < Need) return EFI_BUFFER_TOO_SMALL;
  const UINT8 *P = R + RecordNameOffset(R);
  if (Ascii) {
    for (UINTN I = 0; I < Stored; I++) Name[I] = P[I];
  } else {
    for (UINTN I = 0; I < Stored / 2; I++) Name[I] = ReadLe16(P + 2 * I);
  }
  GetRecordGuid(R, S, Guid);
  S->LastEnumerated = R;
  return EFI_SUCCESS;
}

VarRecord *ListableFrom(VarRecord *P, const VarStore *S, BOOLEAN RuntimeOnly) {
  // A second live head of a variable is not listed again: a search by name
  // finds the first one.
  for (;;) {
    while (RuntimeOnly && P != nullptr && !(RecordFlags(P) & NVAR_FLAG_RUNTIME)) P = NextVariable(P, S);
    if (P == nullptr || !ShadowedByEarlierHead(P, S)) return P;
    P = NextVariable(P, S);
  }
}

EFI_STATUS FindNextInStore(const CHAR16 *Name, const EFI_GUID *Guid, VarStore *S, BOOLEAN RuntimeOnly,
                           VarRecord **Record) {
  if (Guid == nullptr || Name == nullptr || S == nullptr || Record == nullptr) return EFI_INVALID_PARAMETER;
  VarRecord *P;
  if (Name[0] == 0) {
    P = FirstVariable(S);
  } else {
    VarRecord *Current = nullptr;
    VarRecord *Hint = S->LastEnumerated;  // [S4]
    if (Hint != nullptr && IsRecordWellFormed(Hint, S) && RecordMatches(Hint, Name, Guid, S, nullptr)) {
      Current = Hint;
    } else {
      Current = FindVariableInStore(Name, Guid, S, nullptr);
    }
    if (Current == nullptr) return EFI_INVALID_PARAMETER;
    if (RuntimeOnly && !(RecordFlags(Current) & NVAR_FLAG_RUNTIME)) return EFI_INVALID_PARAMETER;
    P = NextVariable(Current, S);
  }
  P = ListableFrom(P, S, RuntimeOnly);
  if (P == nullptr) {
    S->LastEnumerated = nullptr;
    return EFI_NOT_FOUND;
  }
  *Record = P;
  return EFI_SUCCESS;
}

EFI_STATUS GetNextNameInStore(UINTN *NameSize, CHAR16 *Name, EFI_GUID *Guid, VarStore *S) {
  if (Name == nullptr) return EFI_INVALID_PARAMETER;
  VarRecord *R = nullptr;
  EFI_STATUS Status = FindNextInStore(Name, Guid, S, FALSE, &R);
  if (EFI_ERROR(Status)) return Status;
  return GetRecordName(R, Name, NameSize, Guid, S, FALSE);
}

namespace {

// TRUE when the Size of the sound record at P leads into erased bytes
// after swallowing records: a chain of sound records inside it ends exactly
// where the erased bytes it ends with begin. Such a Size was enlarged by
// damage (it runs over the records behind it into the free space); a last
// record whose own data ends in 0xFF bytes holds no such chain.
BOOLEAN SwallowsRecords(const VarRecord *P, const VarStore *S) {
  const UINT8 *L = P + RecordSize(P);
  if (L >= S->FreePtr) return FALSE;
  UINT64 Left = (UINT64)(S->FreePtr - L);
  if (!IsBufferFilled(L, (UINTN)(Left < NVAR_HEADER_SIZE ? Left : NVAR_HEADER_SIZE), 0xFF)) return FALSE;
  // F: where the erased bytes P's Size ends with begin (not in front of
  // P's header).
  const UINT8 *Floor = P + NVAR_HEADER_SIZE;
  const UINT8 *F = Floor + LengthBeforeFill(Floor, (UINTN)(L - Floor), 0xFF);
  if (F == L) return FALSE;
  for (const UINT8 *C = P + 1; C + NVAR_HEADER_SIZE <= F; C++) {
    C = NextSignatureStart(C, F - NVAR_HEADER_SIZE + 1);
    if (C == nullptr) return FALSE;
    if (!HeaderSound(C, S)) continue;
    const UINT8 *Q = C;
    while (Q < F && HeaderSound(Q, S)) Q += RecordSize(Q);
    if (Q == F) return TRUE;
  }
  return FALSE;
}

// The next position from P on where a sound record header begins, or null.
// Only a position holding the signature's first byte can be one; they are
// searched for a word at a time (erased space, most of a store, holds none).
VarRecord *NextSoundHeader(VarRecord *P, const VarStore *S) {
  while (P < S->FreePtr && (UINT64)(S->FreePtr - P) >= NVAR_HEADER_SIZE) {
    P = (VarRecord *)NextSignatureStart(P, S->FreePtr - NVAR_HEADER_SIZE + 1);
    if (P == nullptr) return nullptr;
    if (HeaderSound(P, S)) return P;
    P++;
  }
  return nullptr;
}

BOOLEAN Erased16(const UINT8 *P) { return IsBufferFilled(P, GUID_TABLE_ENTRY_SIZE, 0xFF); }

// What one pass over the record area found.
struct AreaWalk {
  UINT32 Highest;      // highest GUID index a sound head record uses
  BOOLEAN AnyRecord;   // a sound record header was found
  VarRecord *Last;     // the last sound record header
  UINT8 *RecordsEnd;   // end of the last record stepped over
  BOOLEAN Resumed;     // the walk resumed at a record behind bytes it could not step over
};

// Every record from Start on in address order, bounded by Bound (S's free
// pointer for the pass): stepping by the Sizes that can be trusted and
// resuming at the next sound record header anywhere else.
VOID WalkRecordArea(VarStore *S, VarRecord *Start, UINT8 *Bound, AreaWalk *W) {
  S->FreePtr = Bound;
  W->Highest = 0;
  W->AnyRecord = FALSE;
  W->Last = nullptr;
  W->RecordsEnd = Start;
  W->Resumed = FALSE;
  VarRecord *P = Start;
  while (P != nullptr && P < Bound && (UINT64)(Bound - P) >= NVAR_HEADER_SIZE) {
    if (HeaderSound(P, S)) {
      W->AnyRecord = TRUE;
      W->Last = P;
      if (!(RecordFlags(P) & (NVAR_FLAG_GUID | NVAR_FLAG_DATA_ONLY)) && P[NVAR_OFFSET_GUID] > W->Highest) {
        W->Highest = P[NVAR_OFFSET_GUID];
      }
    }
    // Stepped over whole: a record, damaged or unfinished, whose Size leads
    // where a record, erased bytes or a torn header begin [S6] without
    // swallowing the records behind it, so that bytes of its data are never
    // taken for records. A torn header with a record behind it is not: its
    // Size field runs into that record.
    if (!TornHeader(P, S) && SizeTrusted(P, S) && !SwallowsRecords(P, S)) {
      P += RecordSize(P);
      W->RecordsEnd = P;
    } else {
      // Past the last record this finds nothing: only a record found
      // behind bytes the walk could not step over counts.
      P = NextSoundHeader(P + 1, S);
      if (P != nullptr) W->Resumed = TRUE;
    }
  }
}

// [S12] The free pointer of a record area whose walk ended at RecordsEnd and
// whose GUID table begins at TableBottom: behind the last programmed byte of
// the record area, so that bytes that are neither records nor erased are
// never taken for free space and nothing is programmed over them. An
// unfinished record (Size written, signature not) right behind the last
// one is stepped over once, so that it is never written over.
UINT8 *FreeAfterRecords(UINT8 *RecordsEnd, UINT8 *TableBottom) {
  if ((UINT64)(TableBottom - RecordsEnd) >= NVAR_OFFSET_SIZE + 2) {
    UINT32 Size = RecordSize(RecordsEnd);
    if (Size != NVAR_SIZE_ERASED && Size >= NVAR_MIN_SIZE && (UINT64)Size <= (UINT64)(TableBottom - RecordsEnd)) {
      RecordsEnd += Size;
    }
  }
  if (TableBottom <= RecordsEnd) return RecordsEnd;
  return RecordsEnd + LengthBeforeFill(RecordsEnd, (UINTN)(TableBottom - RecordsEnd), 0xFF);
}

}  // namespace

BOOLEAN ScanStepsOverLastRecord(const VarRecord *R, const VarStore *S) {
  // The two bounds ScanRecordArea walks against: the image's end, then the
  // bottom of the GUID table in use (the record and the erased bytes behind
  // it lie below both).
  UINT8 *End = StoreEnd(S);
  UINT64 Table = GUID_TABLE_ENTRY_SIZE * (UINT64)S->GuidCount;
  UINT8 *const Bounds[2] = {End, Table < (UINT64)(End - R) ? End - Table : End};
  for (UINT8 *Bound : Bounds) {
    if ((UINT64)(Bound - R) < NVAR_HEADER_SIZE) return FALSE;
    VarStore T = *S;
    T.FreePtr = Bound;
    if (!HeaderSound(R, &T) || TornHeader(R, &T) || !SizeTrusted(R, &T) || SwallowsRecords(R, &T)) return FALSE;
  }
  return TRUE;
}

BOOLEAN WalkGainsOnly(VarStore *Before, VarStore *After, VarRecord *R) {
  // From the start of the record area, as ScanRecordArea walks: FirstRecord
  // moves past leading deleted heads.
  VarRecord *A = Before->StoreBase + Before->HeaderLength;
  VarRecord *B = After->StoreBase + After->HeaderLength;
  if (!IsRecordUsable(A, Before)) A = NextRecord(A, Before);
  if (!IsRecordUsable(B, After)) B = NextRecord(B, After);
  for (; A != nullptr; A = NextRecord(A, Before), B = NextRecord(B, After)) {
    if (A != B) return FALSE;
  }
  return B == R && NextRecord(B, After) == nullptr;
}

VOID ScanRecordArea(VarStore *S, VarRecord *Start) {
  StoreChanged();  // [K7] the free pointer and the GUID count are set anew
  UINT8 *End = StoreEnd(S);
  // Pass 1 looks at the whole image; it gives the GUID count the records
  // use. When their GUID table lies above every record found, pass 2 walks
  // again up to the table, so that a last record that ends exactly where
  // the table begins (a full store) is taken as well.
  AreaWalk W;
  WalkRecordArea(S, Start, End, &W);
  UINT64 UsedTable = W.AnyRecord ? GUID_TABLE_ENTRY_SIZE * ((UINT64)W.Highest + 1) : 0;
  if (UsedTable != 0 && UsedTable <= (UINT64)(End - W.RecordsEnd)) WalkRecordArea(S, Start, End - UsedTable, &W);
  UINT32 Highest = W.Highest;
  BOOLEAN AnyRecord = W.AnyRecord;
  VarRecord *Last = W.Last;
  UINT8 *RecordsEnd = W.RecordsEnd;
  // [S11] The GUID table in use: 1 + the highest index a record uses, and
  // never fewer than the programmed entries from the store's end down (an
  // entry whose only user is damaged, or one written before a record write
  // failed, is still in use: nothing may be programmed over it).
  UINT32 Count = AnyRecord ? Highest + 1 : 0;
  UINT32 Programmed = 0;
  while (Programmed < GUID_TABLE_MAX_ENTRIES) {
    const UINT8 *Entry = End - GUID_TABLE_ENTRY_SIZE * (UINTN)(Programmed + 1);
    if ((UINT64)(End - S->StoreBase) < GUID_TABLE_ENTRY_SIZE * (UINT64)(Programmed + 1) || Entry < RecordsEnd ||
        Erased16(Entry)) {
      break;
    }
    Programmed++;
  }
  if (Programmed > Count) Count = Programmed;
  S->GuidCount = (UINT16)Count;
  // [S11] The passes above judge Sizes against their own bounds, so on a
  // damaged image the reader's walk, judged against the final free pointer,
  // can reach a head they stepped over. The count covers its index too, as
  // long as the table it then spans lies above the free pointer (an entry
  // below it can never be handed to another GUID: the table cannot grow
  // there).
  UINT64 TableBytes = GUID_TABLE_ENTRY_SIZE * (UINT64)Count;
  S->FreePtr = FreeAfterRecords(RecordsEnd, (UINT64)(End - RecordsEnd) > TableBytes ? End - TableBytes : RecordsEnd);
  // Each index counts on its own: one head's index out of the table's reach
  // does not keep the count from covering another head's that is in reach.
  UINT32 Reached = 0;
  const UINT64 Room = (UINT64)(End - S->FreePtr);
  VarRecord *R = IsRecordUsable(Start, S) ? Start : NextRecord(Start, S);
  for (; R != nullptr; R = NextRecord(R, S)) {
    if ((RecordFlags(R) & (NVAR_FLAG_GUID | NVAR_FLAG_DATA_ONLY)) != 0) continue;
    const UINT32 Need = R[NVAR_OFFSET_GUID] + 1u;
    if (Need > Reached && GUID_TABLE_ENTRY_SIZE * (UINT64)Need <= Room) Reached = Need;
  }
  if (Reached > Count) {
    Count = Reached;
    S->GuidCount = (UINT16)Count;
  }
  UINT8 *Free = S->FreePtr;
  // [W9] A store whose records do not simply follow one another up to the
  // free pointer.
  BOOLEAN Resumed = W.Resumed || Free != RecordsEnd;
  S->StoreFlags = (UINT8)((S->StoreFlags & ~STORE_FLAG_WALK_RESUMED) | (Resumed ? STORE_FLAG_WALK_RESUMED : 0));
  UINT64 SinceLast = Last != nullptr ? (UINT64)(Free - Last) : 0;
  S->LastRecordSize = (UINT16)(SinceLast <= 0xFFFF ? SinceLast : 0);
}
