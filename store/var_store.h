// VarStore: the descriptor of one store image, and the read side of a store
// (record navigation and validation). Nothing here writes an image; the only
// descriptor field these operations change is LastEnumerated.
//
// Invariants every operation relies on (cited as [Sn] in var_store.cpp and
// store_array.cpp):
//   S1  A record R is only read when StoreBase <= R and R + 10 <= FreePtr, and
//       FreePtr <= StoreBase + StoreSize: no header byte is read outside the
//       image, whatever a Next, a Size or a stale cache pointer says.
//   S2  Every byte read from a record that passed IsRecordWellFormed lies in
//       [R, R + Size): names are measured, compared and copied only up to the
//       record's end, and an extended header is only used when its ext size
//       fits behind the 10-byte header.
//   S3  A GUID index is resolved only when its GuidTable entry lies inside the
//       image (a default store may be smaller than its highest index).
//   S4  LastEnumerated is a hint: it is used only after IsRecordWellFormed and
//       RecordMatches, so a stale value costs a search, never a wrong answer.
//   S5  A Next that is neither the end marker nor a forward link inside the
//       record area ends the chain at its record; it does not make the record
//       malformed. The three Next bytes of a chain's last record are the
//       last thing an update programs, after the new record is complete; a
//       power cut that tears them leaves a value with more bits set than the
//       link (so larger than it, and never pointing at a record of its own).
//       Rejecting the record would lose the value the last completed write
//       left, or the whole variable when the record is its head.
//
// Damage stays where it is (a record that is not usable costs at most its
// variable, or that variable's latest value; the first record is not
// special). Default stores keep the format test alone; every other store:
//   S6  A record is usable when it is well-formed and its Size leads where a
//       record begins (a signature), where erased bytes or a torn header
//       begin, to the end of the records, or to a damaged or unfinished
//       record whose own Size leads there (unfinished records, with an
//       erased signature or one a cut tore, through several in a row). A
//       walk steps over any record,
//       usable or not, whose Size passes that test. The Size of a record
//       that fails the format test (unfinished or damaged) is not trusted
//       when a chain of sound records that begins inside it (other than
//       the records nested in its own data) ends exactly where it ends: it
//       runs over records of the store, and judged by the free pointer it
//       would end there only once the next record is appended.
//   S7  The end of the records is the free pointer, or a torn header right
//       in front of it (signature erased, fewer than ten bytes left). A
//       torn header inside the store is stepped over to the record that
//       follows it within its ten bytes, or right behind them when their
//       Size fits no record in the image (so ten such bytes that end at the
//       free pointer stay a torn header once a record is appended there).
//       That record may be unfinished itself (a second cut: signature
//       erased or torn, header bytes programmed) when it begins right
//       behind the torn header's last programmed byte, where the restart
//       put the free pointer.
//   S8  Where no Size can be trusted, the walk resumes at the first usable
//       record behind it that is not nested in a variable's data: records
//       nested in the data of the record whose Size failed, or of any
//       unusable record passed over on the way (a default store in a
//       variable's data), are passed over. What is appended at the free
//       pointer never changes where an earlier walk resumes.
//   S9  A chain links only update records; a Next that leads to a head
//       record ends the chain.
//   S10 FirstVariable walks from FirstRecord like from any other record.
//   S11 The GUID count is 1 + the highest index any record found uses, and
//       at least the number of programmed GuidTable entries from the end.
//   S12 The free pointer follows the last programmed byte of the record
//       area (ScanRecordArea), after an unfinished last record: bytes that
//       are neither records nor erased are never taken for free space.
#pragma once

#include "store/record_format.h"

struct StoreOps;  // store/store_ops.h

// Field order and natural alignment give the layout the boot-time driver
// keeps for its copy of the main store (BootMainStore): StoreBase 0,
// StoreSize 8, GuidTableTop 16, FreePtr 24, FirstRecord 32, GuidCount 40,
// LastRecordSize 42, LastEnumerated 48, StoreFlags 56, HeaderLength 60, Ops 64.
struct VarStore {
  UINT8 *StoreBase;           // first byte of the image
  UINT64 StoreSize;           // image length in bytes
  UINT8 *GuidTableTop;        // StoreBase + StoreSize - 16: GuidTable entry 0
  UINT8 *FreePtr;             // first byte after the last record; bound of every record
  VarRecord *FirstRecord;     // where walks start
  UINT16 GuidCount;           // GuidTable entries in use
  UINT16 LastRecordSize;      // FreePtr - LastRecordSize = record written last
  VarRecord *LastEnumerated;  // GetNextVariableName hint inside this store
  UINT8 StoreFlags;           // STORE_FLAG_*
  UINT32 HeaderLength;        // offset of the record area from StoreBase
  const StoreOps *Ops;        // how the image is changed; null for read-only stores
};
static_assert(sizeof(VarStore) == 72, "VarStore layout is shared with the boot-time driver");
static_assert(offsetof(VarStore, GuidCount) == 40 && offsetof(VarStore, LastEnumerated) == 48 &&
                  offsetof(VarStore, StoreFlags) == 56 && offsetof(VarStore, HeaderLength) == 60 &&
                  offsetof(VarStore, Ops) == 64,
              "VarStore field offsets");

static inline UINT8 *StoreEnd(const VarStore *S) { return S->StoreBase + S->StoreSize; }

// ---- Record level (R inside store S) ----

// The well-formed test of the format: signature "NVAR", flags not 0xFF,
// Size 11..65534 and ending at or before FreePtr, an extended header (when
// flagged) whose ext size lies in 1 .. Size - 10, and a zero checksum for a
// valid record that asks for one. Next is not part of it [S5].
BOOLEAN IsRecordWellFormed(const VarRecord *R, const VarStore *S);
// The test every walk and chain uses: well-formed and, outside default
// stores, a Size that leads where a record or the end of the records lies
// [S6]. A record that fails it costs its variable, or that variable's
// latest value, and nothing else.
BOOLEAN IsRecordUsable(const VarRecord *R, const VarStore *S);
// TRUE when R's Next links forward: past the record itself and not beyond
// FreePtr. The end marker and a torn link [S5] are not links.
BOOLEAN RecordLinksForward(const VarRecord *R, const VarStore *S);
// Last record of the update chain starting at R; null when R is not
// well-formed. A chain ends at a record whose Next is not a forward link, or
// at its last good record.
VarRecord *FindChainEnd(VarRecord *R, const VarStore *S);
// FindChainEnd for a head R that IsRecordWellFormed has just accepted and
// whose stored name size RecordMatches has just given (NameSize; 0 when it
// has not been measured): the same answer without repeating those tests.
VarRecord *FindChainEndOfSound(VarRecord *R, const VarStore *S, UINTN NameSize);
// FindChainEnd for a record R that IsRecordUsable accepts (every record
// FirstVariable, NextRecord and NextVariable hand out): the same answer
// without repeating R's own test.
VarRecord *FindChainEndOfUsable(VarRecord *R, const VarStore *S);
// Current data of the variable whose head is R (NameSize: the stored name
// size RecordMatches reported), and its size (optional). Null when the chain
// has no end or the record's parts do not fit in it.
UINT8 *GetRecordData(VarRecord *R, UINTN NameSize, const VarStore *S, UINTN *DataSize);
// The same for a chain whose end FindChainEnd has just given (E, or null):
// GetRecordData is FindChainEnd followed by this.
UINT8 *GetChainEndData(VarRecord *E, UINTN NameSize, const VarStore *S, UINTN *DataSize);
// Next well-formed record after R in address order, or null. Steps over
// unusable records whose Size can be trusted and resumes behind the others
// [S6..S8]; in a default store it ends at an implausible Size.
VarRecord *NextRecord(VarRecord *R, const VarStore *S);
// Next live head record (VALID set, DATA_ONLY clear) after R, or null.
VarRecord *NextVariable(VarRecord *R, const VarStore *S);
// NextVariable for an R that IsRecordUsable accepts (every record the walks
// hand out): R's Size is not tested again. A walk that starts at
// FirstVariable and steps with it tests each record once. *NameSize
// (optional): the stored name size of the head returned when its test
// measured it, else 0.
VarRecord *NextUsableVariable(VarRecord *R, const VarStore *S, UINTN *NameSize);
// First live head record of S, or null. In a default store none when the
// record at FirstRecord is not well-formed; elsewhere the walk steps over or
// resumes behind an unusable first record [S10].
VarRecord *FirstVariable(const VarStore *S);
// TRUE when head record R carries exactly Name (case-sensitive, a one-byte
// name widened) and Guid. NameSize (optional) receives the stored name size.
BOOLEAN RecordMatches(const VarRecord *R, const CHAR16 *Name, const EFI_GUID *Guid, const VarStore *S,
                      UINTN *NameSize);
// TRUE when two head records name the same variable: same name form, same
// volatility of their stores, equal GUIDs, equal stored names.
BOOLEAN SameVariable(const VarRecord *R1, const VarStore *S1, const VarRecord *R2, const VarStore *S2);
// UEFI attributes of head record R: EFI_INVALID_PARAMETER for a data-only
// record or a missing store or output.
EFI_STATUS GetRecordAttributes(const VarRecord *R, const VarStore *S, UINT32 *Attributes);

// Helpers for readers of single records (the write engine, the tool).
// The vendor GUID of head record R; FALSE when it cannot be resolved inside
// the record or the image.
BOOLEAN GetRecordGuid(const VarRecord *R, const VarStore *S, EFI_GUID *Guid);
// Stored size of R's name (terminator included); FALSE when the name has no
// terminator inside the record.
BOOLEAN GetStoredNameSize(const VarRecord *R, const VarStore *S, UINTN *NameSize);
// The extended header of R and its size; null when R has none or its ext
// size does not fit behind the 10-byte header.
UINT8 *GetRecordExtHeader(VarRecord *R, const VarStore *S, UINTN *ExtSize);
// 8-bit sum of the Size bytes, the Flags byte and bytes 10 .. Size - 1 of a
// record whose Size bytes lie inside its image (callers check first).
UINT8 RecordChecksum(const VarRecord *R);
// TRUE for a live head record: VALID set, DATA_ONLY clear (flags only).
static inline BOOLEAN IsLiveHead(const VarRecord *R) {
  return (RecordFlags(R) & (NVAR_FLAG_VALID | NVAR_FLAG_DATA_ONLY)) == NVAR_FLAG_VALID;
}

// TRUE when a scan (ScanRecordArea) that meets the record at R as the last
// record of S, with erased bytes behind it up to the GUID table, steps over
// it by its Size: the record is sound and no rule of [S6..S8] makes the
// walk resume inside it. The bytes of a value are the caller's, and some
// values (a record of this format followed by erased bytes) read as a
// damaged record whose Size grew over the records behind it; the writers
// ask this before they program a record [W8].
BOOLEAN ScanStepsOverLastRecord(const VarRecord *R, const VarStore *S);

// TRUE when the walk of After (a store Before with the record at R
// appended and scanned again) meets every record the walk of Before meets,
// at the same places, then R and nothing else [W9].
BOOLEAN WalkGainsOnly(VarStore *Before, VarStore *After, VarRecord *R);

// For a store that is not a default store: sets FreePtr after the last
// programmed byte of the record area that begins at Start [S12], GuidCount
// [S11] and LastRecordSize (FreePtr - LastRecordSize is the last record).
VOID ScanRecordArea(VarStore *S, VarRecord *Start);

// ---- Store level ----

// First live head record of S with that name and GUID (lowest address wins;
// deleted heads and update records never match); NameSize optional.
VarRecord *FindVariableInStore(const CHAR16 *Name, const EFI_GUID *Guid, const VarStore *S, UINTN *NameSize);
EFI_STATUS ReadVariableData(VarRecord *R, UINTN NameSize, UINT32 *Attributes, UINTN *DataSize, VOID *Data,
                            const VarStore *S);
EFI_STATUS GetVariableFromStore(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize,
                                VOID *Data, const VarStore *S, VarRecord **Record);
// TRUE when R1 in S1 and R2 in S2 carry the same GUID and the same name,
// stored in either form (one byte or two per unit): a search by name
// matches both forms, so both name one variable to a reader. Unlike
// SameVariable, it ignores the stores' volatility.
BOOLEAN SameNameInEitherForm(const VarRecord *R1, const VarStore *S1, const VarRecord *R2, const VarStore *S2);
// The head record GetRecordName names for R: R when its name can be handed
// out, else the first live head after R (runtime ones only with
// RuntimeOnly) whose name can be and that no earlier head of the same
// variable in S shadows; null when none is left. Moved applies the shadow
// test to R as well (R was reached by stepping on, not asked for).
VarRecord *NameableRecord(VarRecord *R, const VarStore *S, BOOLEAN RuntimeOnly, BOOLEAN Moved);
// Name (as UTF-16) and GUID of head record R; moves on to the next variable
// (runtime ones only with RuntimeOnly) when R's name has no terminator, is
// empty (it could not be passed back to continue), or its GUID cannot be
// resolved.
// Sets S->LastEnumerated on success.
EFI_STATUS GetRecordName(VarRecord *R, CHAR16 *Name, UINTN *NameSize, EFI_GUID *Guid, VarStore *S,
                         BOOLEAN RuntimeOnly);
// The first live head from P on (P included) that an enumeration of S
// names: with RuntimeOnly a runtime one, and never one that an earlier head
// of the same name and GUID shadows. Null when there is none.
VarRecord *ListableFrom(VarRecord *P, const VarStore *S, BOOLEAN RuntimeOnly);
// One GetNextVariableName step inside S: the variable after Name/Guid (the
// first for an empty name). EFI_INVALID_PARAMETER when Name/Guid is not in S,
// EFI_NOT_FOUND (LastEnumerated cleared) at the end.
EFI_STATUS FindNextInStore(const CHAR16 *Name, const EFI_GUID *Guid, VarStore *S, BOOLEAN RuntimeOnly,
                           VarRecord **Record);
// The whole GetNextVariableName over one store.
EFI_STATUS GetNextNameInStore(UINTN *NameSize, CHAR16 *Name, EFI_GUID *Guid, VarStore *S);
