// The audit: a check of a store, and of the whole store state, against the
// invariants the readers and writers rely on (store/var_store.h S1..S12,
// store/name_cache.h K1..K6). Tests call it after every operation; debug
// builds (VARSTORE_AUDIT) also run the cheap part at the end of every
// SetVariableCore and every store commit and stop through the platform's
// audit hook (platform/audit_hook.h) on the first failure. Release images
// never call it.
//
// Each function returns null when every rule holds, else a static message
// that starts with the number of the first rule broken ("A3 ...").
//
// Rules that hold on ANY image, after a scan and after every write of this
// driver, whatever damage or torn writes the image held:
//   A1  [S1] The descriptor lies inside its image: StoreBase set,
//       HeaderLength <= StoreSize, GuidTableTop = end - 16, the record area
//       start <= FirstRecord <= FreePtr <= end, LastEnumerated null or a
//       position in [StoreBase, FreePtr).
//   A2  [S11] GuidCount <= 256.
//   A3  [S12, W5] Free space is erased: every byte from FreePtr up to the
//       GUID table in use (end - 16 * GuidCount) reads 0xFF, so the next
//       record is never programmed over bytes already written. One state
//       is allowed outside strict audits: a write that failed after its
//       record reached flash in part leaves FreePtr on that record, whose
//       programmed header makes the store unappendable (the next write
//       rebuilds it); the LastRecordSize bytes from FreePtr may then be
//       programmed, not one byte more.
//   A4  [S3, S11] Every head record a walk of the store reaches that refers
//       to its GUID by index uses an index below GuidCount (an entry the
//       count does not cover could be given to another GUID), unless that
//       entry would lie below the free pointer, where the table cannot
//       grow (a damaged image only).
//   A5  [S10] FirstRecord is the record area start or a record the walk
//       from there reaches, and no live head the walk reaches lies before
//       it (a reader starting at FirstRecord sees every live variable).
// Rules that hold only on a store this driver wrote itself from a clean
// image, with no failed flash operation (AUDIT_STRICT):
//   A6  [S6, S7] The records tile the record area exactly: from the area
//       start every record is usable and its Size leads to the next, the
//       last one ends at FreePtr, and LastRecordSize is the last record's
//       Size (0 for an empty store).
//   A7  [S11, W2] The GUID table lies above the records; each of its
//       GuidCount entries is programmed, used by a head record, and
//       differs from every other entry.
//   A8  [S5, S9] Chain ends: every Next is the end marker or a forward link
//       to a data-only record, and every data-only record is the target of
//       exactly one link (no unlinked update, no record on two chains).
//   A9  Every live head has a non-empty name with its terminator, a GUID
//       that resolves, and a value that can be located; no two live heads
//       of the store name the same variable.
// Rules of the whole state (DriverAuditFailure):
//   D1  StoreCount <= STORE_ARRAY_MAX; MainStore and VolatileStore are null
//       or slots; EnumCursor <= StoreCount.
//   D2  Every store that is not a default store passes the store rules;
//       every default store is empty or lies inside the main store's image
//       and (with AUDIT_SEARCH) is the current data of StdDefaults or
//       MfgDefaults there.
//   D3  [K1, K3, K4] The name cache's lists are well linked (Prev/Next
//       agree, Tail is the last node, no cycle), every node lies in the
//       carved part of one of the cache's node blocks (the installed pool
//       and the blocks grown from SMRAM pages), the bucket count is a power
//       of two and every node sits in the bucket its hash selects, the free
//       list's Count is its length, no bucket holds more nodes than its
//       Count, Nodes is the number of nodes in buckets and Homeless the sum
//       of the buckets' shortfalls (Count minus nodes).
//   D4  [K2, K4] Every bucket node names a slot, and its record is a live,
//       well-formed head of that store whose name and GUID give the node's
//       hash and whose 2nd..8th units are the node's kept units; its cached
//       chain end is null or a record of that head's chain.
//   D5  The node a lookup takes for a name and GUID (the first matching
//       node of its bucket) holds the head that FindVariable finds without
//       the cache.
//   D6  [K1] Every live head that FindVariable without the cache answers
//       with is reachable through the cache: its bucket's first matching
//       node holds it, or the bucket tells the lookup to search (a stale
//       node, or fewer nodes than its Count).
//   D7  [K5, K6] What the enumeration asks the cache instead of walking
//       agrees with the walks: a store the cache holds free of twins has no
//       live head that an earlier head of the same name and GUID shadows,
//       and the store the cache gives as a variable's earliest copy is the
//       first store whose walk reaches a head of that variable.
// The search rules (D2's second half, D5, D6, D7) search the stores once per
// default store, node and live head; they run only with AUDIT_SEARCH. They
// also compare judgments made at different times: on a damaged image a
// record whose Size the reader trusted when the store was opened may lose
// that trust after a later append moved the free pointer (only the variable
// the damage touched is affected), so the debug-build check after every
// write leaves them out.
#pragma once

#include "store/var_store.h"

#define AUDIT_STRICT 0x01u        // the store was written only by this driver, from a clean image
#define AUDIT_SEARCH 0x02u  // D2 (current data), D5, D6, D7: compare with store searches

// The store rules ([A1..A5]; [A6..A9] with AUDIT_STRICT) for a store that is
// not a default store.
const char *StoreAuditFailure(const VarStore *S, UINT32 Flags);

// The rules of the whole store state: [D1..D4] (the search rules with
// AUDIT_SEARCH), with the store rules for every store that is not a
// default store ([A6..A9] with AUDIT_STRICT).
const char *DriverAuditFailure(UINT32 Flags);

// Debug builds: runs DriverAuditFailure without the searches and hands a
// failure to the platform's audit hook. Compiled to nothing without
// VARSTORE_AUDIT.
VOID AuditAfterWrite(VOID);
