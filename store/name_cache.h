// NameCache: a per-first-letter index of the live variables of StoreArray,
// so that most lookups cost one bucket walk and one full compare instead of
// linear store walks. Present from start-up until the switch to run time.
//
// Invariants (cited as [Kn] in name_cache.cpp):
//   K1  A bucket's Count is the number of head records added to it and not
//       removed, whether or not they got a node. Count > nodes in the bucket
//       means some variable of that bucket is only in the stores.
//   K2  A node is trusted only after its record is a live, well-formed head
//       inside StoreArray[StoreIndex] and RecordMatches the name and GUID; a
//       node failing the first test is stale and forces a store search.
//   K3  Nodes come from the pool in order; released nodes go to the free
//       list's tail and are reused from there (most recent first). Only
//       NameCacheRebuild gives pool space back.
#pragma once

#include "store/var_store.h"

#define NAME_CACHE_BUCKETS 27          // 'A'..'Z' / 'a'..'z' alike, then everything else
#define NAME_CACHE_OTHER_BUCKET 26
#define NAME_CACHE_KEPT_UNITS 8        // 2nd..8th code units, then a 0
#define NAME_CACHE_POOL_SIZE 0x10000u  // node pool as start-up allocates it

struct NameCacheNode {
  NameCacheNode *Next;  // bucket or free list
  NameCacheNode *Prev;
  VarRecord *Record;    // head record
  VarRecord *ChainEnd;  // cached last record of the update chain, or null
  UINT32 StoreIndex;    // index of the record's store in StoreArray
  CHAR16 Kept[NAME_CACHE_KEPT_UNITS];
  UINT8 Bucket;         // the bucket the node is linked into (in the tail padding)
};
static_assert(sizeof(NameCacheNode) == 56, "a cache node is 56 bytes");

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

struct NameCache {
  NameCacheList Buckets[NAME_CACHE_BUCKETS];
  NameCacheList FreeList;
  NameCachePool Pool;
};

// Bucket of a name by its first code unit.
UINT32 NameCacheBucket(CHAR16 FirstUnit);
// TRUE when Node's kept units agree with Name's 2nd..8th code units, as a
// lookup compares them; Name is never read past its terminator.
BOOLEAN NameCacheKeptMatch(const NameCacheNode *Node, const CHAR16 *Name);

// Publishes the cache over a node pool (start-up) and empties it; the caller
// then runs NameCacheRebuild. NameCacheDrop removes it for good (run time).
VOID NameCacheInstall(VOID *PoolBase, UINT64 PoolSize);
VOID NameCacheDrop(VOID);

// The node of Name/Guid, or null. On a hit *Store (optional) is the node's
// store and the node's chain end is refreshed. On a miss *SearchNeeded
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
