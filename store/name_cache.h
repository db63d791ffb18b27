// NameCache: an index of the live variables of StoreArray by a hash of the
// whole name and the GUID, so that a lookup costs one short bucket walk and
// one full compare instead of linear store walks, whatever the number of
// variables. Present from start-up until the switch to run time.
//
// The hash is taken over the name's code units as a reader compares them (a
// one-byte name widened), so the one-byte and the UTF-16 copy of a name, and
// copies in stores of either volatility, meet in one bucket; which of them a
// lookup takes is then decided by the order of the bucket, as before.
//
// Memory: nodes are carved from the pool handed to NameCacheInstall, then
// from blocks of SMRAM pages the cache grows by (kept until reset, reused by
// every rebuild); the bucket table starts inside NameCache and is replaced by
// a larger one from SMRAM pages as the nodes grow. When pages cannot be had
// the cache goes on as a full cache does: heads are counted without a node
// and the lookups of their bucket search the stores.
//
// Invariants (cited as [Kn] in name_cache.cpp):
//   K1  A bucket's Count is the number of head records added to it and not
//       removed, whether or not they got a node. Count > nodes in the bucket
//       means some variable of that bucket is only in the stores. Homeless
//       is the sum of those differences; the table is rehashed only while it
//       is 0 (a head without a node has no hash to move by).
//   K2  A node is trusted only after its record is a live, well-formed head
//       inside StoreArray[StoreIndex] and RecordMatches the name and GUID; a
//       node failing the first test is stale and forces a store search.
//   K3  Nodes come from the pool blocks in order; released nodes go to the
//       free list's tail and are reused from there (most recent first). Only
//       NameCacheRebuild gives pool space back (to be carved again).
//   K4  A node sits in bucket Hash & (BucketCount - 1), Hash being
//       NameCacheHash of its record's name and GUID, fixed when it was filled.
//   K5  For each variable in the SameVariable sense, its node (when it has
//       one) holds its copy in the earliest store, at the lowest address
//       there; a node of another variable with the same name and GUID from a
//       later store sits behind it in the bucket.
//   K6  DuplicateHeads bit I is set when store slot I was seen to hold two
//       live heads of one name and GUID (either name form); it is exact
//       after a rebuild while Homeless is 0, and only ever set in between.
//   K7  A node's VerifiedAt is the StoreState ChangeCount at which a lookup
//       last made the checks of [K2] on it and found its chain end (0:
//       never; ChangeCount is at least 1 once NameCacheInstall has run, so
//       0 never matches); filling or moving a node clears it. Every change
//       of a store image, of a StoreArray descriptor or of the array is
//       preceded by
//       StoreChanged (store_state.h), so while VerifiedAt equals ChangeCount
//       the bytes and descriptors those checks read are the ones they read
//       then, and they would give the same verdict and the same chain end:
//       a lookup then compares the name and GUID only. Debug builds
//       (VARSTORE_AUDIT) make the full checks on such a hit as well and stop
//       at the first disagreement.
#pragma once

#include "store/var_store.h"

#define NAME_CACHE_KEPT_UNITS 7           // the 2nd..8th code units
#define NAME_CACHE_POOL_SIZE 0x10000u     // first node block, as start-up allocates it
#define NAME_CACHE_INITIAL_BUCKETS 256u   // the table inside NameCache, before the first growth
#define NAME_CACHE_LOAD 2u                // nodes per bucket before the table doubles
#define NAME_CACHE_GROW_SIZE 0x10000u     // bytes of each node block grown from SMRAM pages

#define NAME_CACHE_NO_ATTRIBUTES 0xFFu  // NameCacheNode.Attributes of a head GetRecordAttributes reports none for

struct NameCacheNode {
  NameCacheNode *Next;  // bucket or free list
  NameCacheNode *Prev;
  VarRecord *Record;    // head record
  VarRecord *ChainEnd;  // cached last record of the update chain, or null
  UINT64 VerifiedAt;    // [K7] ChangeCount of the last full check; 0: never
  UINT32 Hash;          // NameCacheHash of the record's name and GUID [K4]
  // [K7] What the last full check found, valid while VerifiedAt is the
  // current ChangeCount (a lookup that returns the node has made it so):
  // the current value at ChainEnd + DataOffset (GetChainEndData; offset 0
  // when it cannot be located), its size, and the head's attributes
  // (GetRecordAttributes, at most 0x3F; NAME_CACHE_NO_ATTRIBUTES when it
  // reports none). A record is at most 65534 bytes.
  UINT16 DataOffset;
  UINT16 DataSize;
  UINT8 StoreIndex;     // index of the record's store in StoreArray (< STORE_ARRAY_MAX)
  UINT8 Attributes;
  // The name's 2nd..8th code units, zeros behind its end (audit rule D4
  // checks them). A lookup does not compare them: a node whose 32-bit Hash
  // equals the name's is compared with its record at once [K2], which
  // decides alone.
  CHAR16 Kept[NAME_CACHE_KEPT_UNITS];
};
static_assert(sizeof(NameCacheNode) == 64, "a cache node is 64 bytes");

struct NameCacheList {
  UINT64 Count;
  NameCacheNode *Head;
  NameCacheNode *Tail;
};

struct NameCachePool {
  UINT8 *Base;
  UINT64 Used;
  UINT64 Size;
};

// Header of a block of SMRAM pages the cache grew by; the nodes follow it.
struct NameCacheBlock {
  NameCacheBlock *Next;  // the block grown after this one
  UINT64 Size;           // bytes of the block, header included
};

struct NameCache {
  NameCacheList *Buckets;        // BucketCount lists (Initial, or a table from SMRAM pages)
  UINT32 BucketCount;            // a power of two
  NameCacheList FreeList;
  NameCachePool Pool;            // the block nodes are carved from now
  NameCachePool Installed;       // the block handed to NameCacheInstall
  NameCacheBlock *Grown;         // node blocks grown from SMRAM pages, in order
  NameCacheBlock *Current;       // the grown block Pool lies in; null: Installed
  UINT64 Nodes;                  // nodes linked into buckets
  UINT64 Homeless;               // [K1] heads counted without a node
  UINT32 DuplicateHeads;         // [K6] bit per StoreArray slot
  NameCacheList Initial[NAME_CACHE_INITIAL_BUCKETS];
};

// The hash of a name (UTF-16, terminated) and GUID that places its node:
// the code units packed four to a word, one multiply per word.
UINT32 NameCacheHash(const CHAR16 *Name, const EFI_GUID *Guid);
// The bucket Hash selects in the published cache (null without one).
NameCacheList *NameCacheBucketOf(UINT32 Hash);
// TRUE when Node's kept units agree with Name's 2nd..8th code units, as a
// lookup compares them; Name is never read past its terminator.
BOOLEAN NameCacheKeptMatch(const NameCacheNode *Node, const CHAR16 *Name);
// TRUE when P lies in the carved part of one of the cache's node blocks, at
// a node boundary.
BOOLEAN NameCacheOwnsNode(const NameCache *C, const NameCacheNode *P);

// Publishes the cache over a node pool (start-up) and empties it; the caller
// then runs NameCacheRebuild. NameCacheDrop removes it for good (run time).
VOID NameCacheInstall(VOID *PoolBase, UINT64 PoolSize);
VOID NameCacheDrop(VOID);

// The node of Name/Guid, or null. On a hit *Store (optional) is the node's
// store and the node's chain end is refreshed (checked only when the stores
// changed since the node's last check [K7]). On a miss *SearchNeeded
// (optional) tells whether the stores may still hold the variable.
NameCacheNode *NameCacheLookup(const CHAR16 *Name, const EFI_GUID *Guid, UINTN *NameSize, VarStore **Store,
                               BOOLEAN *SearchNeeded);
// A new head record in Store (one of StoreArray).
VOID NameCacheAdd(VarRecord *Head, const VarStore *Store);
// A new head for a variable that may already have a node: the node moves to
// it, else NameCacheAdd (in front of a node of the same name and GUID from a
// later store, so that lookups keep finding the earliest copy).
VOID NameCacheUpdate(VarRecord *Head, const VarStore *Store);
VOID NameCacheRemove(NameCacheNode *Node);
// Name/Guid was deleted from store Deleted: a non-volatile default copy
// becomes visible again, else the node goes.
VOID NameCacheForget(const CHAR16 *Name, const EFI_GUID *Guid, const VarStore *Deleted);
// Empties the cache and fills it from StoreArray, earliest store winning.
VOID NameCacheRebuild(VOID);

// Questions the enumeration asks of the cache. Each returns FALSE when the
// cache cannot answer for sure (absent, a stale node or a head without a
// node on the way, S not a slot); the caller then walks the stores.
// *Index: the slot of the earliest copy of head R's variable (SameVariable).
BOOLEAN NameCacheEarliestCopy(const VarRecord *R, const VarStore *S, UINT32 *Index);
// *Unique: S holds at most one live head of each name and GUID [K6].
BOOLEAN NameCacheHeadsUnique(const VarStore *S, BOOLEAN *Unique);
