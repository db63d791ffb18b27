// The name cache: buckets, hits and misses, stale nodes, an exhausted pool,
// the free list, deletions and rebuilds.
#include "store_fixture.h"

namespace storetest {
namespace {

TEST(NameCacheBucket, ByFirstLetterCaseInsensitive) {
  struct {
    CHAR16 Unit;
    UINT32 Bucket;
  } Cases[] = {{u'A', 0}, {u'a', 0}, {u'B', 1}, {u'b', 1}, {u'Z', 25}, {u'z', 25}, {u'0', 26},
               {u'$', 26}, {u'@', 26}, {u'[', 26}, {u'`', 26}, {u'{', 26}, {0x00C0, 26}, {0, 26}};
  for (auto C : Cases) EXPECT_EQ(NameCacheBucket(C.Unit), C.Bucket) << int(C.Unit);
}

class NameCacheTest : public StoreFixture {
 protected:
  NameCacheList &BucketFor(CHAR16 First) { return gStore->Cache->Buckets[NameCacheBucket(First)]; }
  size_t NodesIn(CHAR16 First) {
    size_t N = 0;
    for (NameCacheNode *P = BucketFor(First).Head; P; P = P->Next) N++;
    return N;
  }
  NameCacheNode *Lookup(const std::u16string &Name, const EFI_GUID &G, BOOLEAN *Search = nullptr,
                        VarStore **Store = nullptr) {
    BOOLEAN S = FALSE;
    NameCacheNode *N = NameCacheLookup(Name.c_str(), &G, nullptr, Store, &S);
    if (Search) *Search = S;
    return N;
  }
};

TEST_F(NameCacheTest, HitsAndCandidates) {
  StoreImageBuilder B(0x1000);
  B.Head(Var(u"Boot0001", kGuidA, {1}));
  B.Head(Var(u"boot0001", kGuidA, {2}));
  B.Head(Var(u"LongName1", kGuidA, {3}));
  B.Head(Var(u"LongName2", kGuidA, {4}));
  B.Head(Var(u"9Lives", kGuidA, {5}));
  B.Head(Var(u"$Dollar", kGuidB, {6}));
  B.Head(Var(u"B", kGuidA, {7}));
  Start(B.Image(), 0, 0);
  EXPECT_EQ(NodesIn(u'B'), 3u) << "Boot0001, boot0001 and B share bucket 1";
  EXPECT_EQ(NodesIn(u'9'), 2u) << "digits and '$' go to bucket 26";
  struct {
    std::u16string Name;
    EFI_GUID Guid;
    std::optional<uint8_t> Value;
  } Cases[] = {
      {u"Boot0001", kGuidA, 1}, {u"boot0001", kGuidA, 2},  {u"LongName1", kGuidA, 3}, {u"LongName2", kGuidA, 4},
      {u"LongName", kGuidA, {}}, {u"LongName3", kGuidA, {}}, {u"9Lives", kGuidA, 5},   {u"$Dollar", kGuidB, 6},
      {u"$Dollar", kGuidA, {}}, {u"B", kGuidA, 7},         {u"Bo", kGuidA, {}},       {u"", kGuidA, {}},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(std::string(C.Name.begin(), C.Name.end()));
    BOOLEAN Search = TRUE;
    NameCacheNode *N = Lookup(C.Name, C.Guid, &Search);
    EXPECT_EQ(N != nullptr, C.Value.has_value());
    if (!C.Value) EXPECT_FALSE(Search) << "every head of the bucket has a node";
    ReadResult R = Read(C.Name, C.Guid);
    if (C.Value) {
      EXPECT_EQ(R.Data, Bytes{*C.Value});
    } else {
      EXPECT_EQ(R.Status, EFI_NOT_FOUND);
    }
  }
  NameCacheNode *Long = Lookup(u"LongName1", kGuidA);
  ASSERT_NE(Long, nullptr);
  EXPECT_EQ(std::u16string(Long->Kept), u"ongName") << "2nd..8th units, one-byte name widened";
}

TEST_F(NameCacheTest, AMissWithACompleteBucketDoesNotSearch) {
  StoreImageBuilder B(0x400);
  B.Head(Var(u"Alpha", kGuidA, {1}));
  Start(B.Image(), 0, 0);
  // A record appears in the image behind the cache's back (no NameCacheAdd):
  // the bucket count equals its nodes, so the lookup answers from the cache.
  StoreImageBuilder More = B;
  More.Head(Var(u"Apple", kGuidA, {2}));
  std::copy(More.Image().begin(), More.Image().end(), Main->Ptr());
  ScanStore(gStore->MainStore);
  EXPECT_EQ(Read(u"Apple", kGuidA).Status, EFI_NOT_FOUND);
  // Counting the new head without a node makes the bucket incomplete: search.
  gStore->Cache->Buckets[0].Count++;
  EXPECT_EQ(Read(u"Apple", kGuidA).Data, Bytes{2});
  // Without the cache every lookup searches.
  NameCacheDrop();
  EXPECT_EQ(gStore->Cache, nullptr);
  EXPECT_EQ(Read(u"Apple", kGuidA).Data, Bytes{2});
}

TEST_F(NameCacheTest, StaleNodeForcesASearch) {
  StoreImageBuilder B(0x400);
  B.Head(Var(u"Pad", kGuidA, {0}));
  B.Head(Var(u"Timeout", kGuidA, {1}));
  Start(B.Image(), 0, 0);
  // The image is rewritten (as a reclaim would) with the variable first and
  // larger, so the node's old address now lies inside it.
  StoreImageBuilder New(0x400);
  New.Head(Var(u"Timeout", kGuidA, Bytes(0x20, 9)));
  std::copy(New.Image().begin(), New.Image().end(), Main->Ptr());
  OpenStore(gStore->MainStore);
  ScanStore(gStore->MainStore);
  BOOLEAN Search = FALSE;
  EXPECT_EQ(Lookup(u"Timeout", kGuidA, &Search), nullptr);
  EXPECT_TRUE(Search);
  EXPECT_EQ(Read(u"Timeout", kGuidA).Data, Bytes(0x20, 9));
}

TEST_F(NameCacheTest, ChainEndFollowsUpdates) {
  StoreImageBuilder B(0x400);
  size_t H = B.Head(Var(u"Count", kGuidA, {1}));
  Start(B.Image(), 0, 0);
  EXPECT_EQ(Read(u"Count", kGuidA).Data, Bytes{1});
  NameCacheNode *N = Lookup(u"Count", kGuidA);
  ASSERT_NE(N, nullptr);
  EXPECT_EQ(N->ChainEnd, Main->Ptr() + H);
  StoreImageBuilder More = B;
  size_t U = More.Update(H, Upd({2, 2}));
  std::copy(More.Image().begin(), More.Image().end(), Main->Ptr());
  ScanStore(gStore->MainStore);
  EXPECT_EQ(Read(u"Count", kGuidA).Data, (Bytes{2, 2})) << "the cached chain end is followed on";
  EXPECT_EQ(N->ChainEnd, Main->Ptr() + U);
}

TEST_F(NameCacheTest, ExhaustedPoolAndFreeList) {
  StoreImageBuilder B(0x400);
  B.Head(Var(u"Alpha", kGuidA, {1}));
  B.Head(Var(u"Amber", kGuidA, {2}));
  B.Head(Var(u"Azure", kGuidA, {3}));
  Start(B.Image(), 0, 0, nullptr, 2 * sizeof(NameCacheNode) + 10);
  EXPECT_EQ(BucketFor(u'A').Count, 3u);
  EXPECT_EQ(NodesIn(u'A'), 2u);
  // Rebuild visits records in address order: the last one got no node.
  BOOLEAN Search = FALSE;
  EXPECT_EQ(Lookup(u"Azure", kGuidA, &Search), nullptr);
  EXPECT_TRUE(Search);
  for (auto [Name, V] : {std::pair{u"Alpha", 1}, {u"Amber", 2}, {u"Azure", 3}}) {
    EXPECT_EQ(Read(Name, kGuidA).Data, Bytes{uint8_t(V)});
  }
  // A released node is reused before anything else; the count follows.
  NameCacheNode *Released = BucketFor(u'A').Head;
  NameCacheRemove(Released);
  EXPECT_EQ(BucketFor(u'A').Count, 2u);
  EXPECT_EQ(gStore->Cache->FreeList.Count, 1u);
  VarRecord *Alpha = FindVariableInStore(u"Alpha", &kGuidA, gStore->MainStore, nullptr);
  NameCacheAdd(Alpha, gStore->MainStore);
  EXPECT_EQ(gStore->Cache->FreeList.Count, 0u);
  EXPECT_EQ(BucketFor(u'A').Tail, Released);
  EXPECT_EQ(Lookup(u"Alpha", kGuidA), Released);
  // Pool and free list empty: the count still grows, lookups search.
  NameCacheAdd(Alpha, gStore->MainStore);
  EXPECT_EQ(BucketFor(u'A').Count, 4u);
  EXPECT_EQ(NodesIn(u'A'), 2u);
}

TEST_F(NameCacheTest, RebuildPointsEachNodeAtTheEarliestCopy) {
  StoreImageBuilder D(0x200);
  D.Head(Var(u"Setup", kGuidA, {'D'}));
  auto M = StoreImageBuilder::NvramArea(0x2000);
  M.Head(Var(u"Setup", kGuidA, {'M'}));
  M.Head(Var(u"StdDefaults", gDefaultsVariableGuid, D.Image()));
  for (uint8_t Config : {uint8_t(0), uint8_t(STORE_CONFIG_DEFAULTS_FIRST)}) {
    SCOPED_TRACE(int(Config));
    VarstoreContextReset();
    Start(M.Image(), (uint32_t)M.HeaderLength(), Config);
    VarStore *S = nullptr;
    NameCacheNode *N = Lookup(u"Setup", kGuidA, nullptr, &S);
    ASSERT_NE(N, nullptr);
    EXPECT_EQ(N->StoreIndex, 0u);
    EXPECT_EQ(S, &gStore->StoreArray[0]);
    EXPECT_EQ(NodesIn(u'S'), 2u) << "Setup and StdDefaults";
    EXPECT_EQ(Read(u"Setup", kGuidA).Data, Bytes{uint8_t(Config ? 'D' : 'M')});
  }
}

TEST_F(NameCacheTest, ForgetRestoresTheDefaultOrRemoves) {
  StoreImageBuilder D(0x200);
  D.Head(Var(u"Setup", kGuidA, {'D'}));
  auto M = StoreImageBuilder::NvramArea(0x2000);
  size_t Setup = M.Head(Var(u"Setup", kGuidA, {'M'}));
  size_t Lang = M.Head(Var(u"Lang", kGuidA, {'e'}));
  M.Head(Var(u"StdDefaults", gDefaultsVariableGuid, D.Image()));
  Start(M.Image(), (uint32_t)M.HeaderLength(), 0);
  ASSERT_EQ(Read(u"Setup", kGuidA).Data, Bytes{'M'});
  // The write engine's deletion: VALID cleared in the image, then Forget.
  Main->Ptr()[Setup + 9] &= ~NVAR_FLAG_VALID;
  NameCacheForget(u"Setup", &kGuidA, gStore->MainStore);
  NameCacheNode *N = Lookup(u"Setup", kGuidA);
  ASSERT_NE(N, nullptr);
  EXPECT_EQ(N->StoreIndex, 1u) << "the default copy is visible again";
  EXPECT_EQ(Read(u"Setup", kGuidA).Data, Bytes{'D'});

  UINT64 Before = BucketFor(u'L').Count;
  Main->Ptr()[Lang + 9] &= ~NVAR_FLAG_VALID;
  NameCacheForget(u"Lang", &kGuidA, gStore->MainStore);
  EXPECT_EQ(BucketFor(u'L').Count, Before - 1);
  EXPECT_EQ(gStore->Cache->FreeList.Count, 1u);
  BOOLEAN Search = TRUE;
  EXPECT_EQ(Lookup(u"Lang", kGuidA, &Search), nullptr);
  EXPECT_FALSE(Search);
  EXPECT_EQ(Read(u"Lang", kGuidA).Status, EFI_NOT_FOUND);
}

TEST_F(NameCacheTest, ForgetFromAVolatileStoreDoesNotBringBackADefault) {
  StoreImageBuilder D(0x200);
  D.Head(Var(u"Mode", kGuidA, {'D'}));
  auto M = StoreImageBuilder::NvramArea(0x2000);
  M.Head(Var(u"StdDefaults", gDefaultsVariableGuid, D.Image()));
  StoreImageBuilder V(0x400);
  size_t Vm = V.Head(Var(u"Mode", kGuidB, {'V'}));
  Bytes VI = V.Image();
  Start(M.Image(), (uint32_t)M.HeaderLength(), 0, &VI);
  Vol->Ptr()[Vm + 9] &= ~NVAR_FLAG_VALID;
  NameCacheForget(u"Mode", &kGuidB, gStore->VolatileStore);
  EXPECT_EQ(Lookup(u"Mode", kGuidB), nullptr);
  EXPECT_EQ(Read(u"Mode", kGuidB).Status, EFI_NOT_FOUND);
  EXPECT_EQ(Read(u"Mode", kGuidA).Data, Bytes{'D'});
}

TEST_F(NameCacheTest, MainAndVolatileCopiesOfOneNameReadAsWithoutTheCache) {
  // The same name and GUID in the main and the volatile store (a boot-time
  // volatile image can bring that in): to SameVariable they are two
  // variables, to a reader the main store's copy comes first.
  auto M = StoreImageBuilder::NvramArea(0x2000);
  size_t Main = M.Head(Var(u"Twin", kGuidA, {'N'}));
  StoreImageBuilder V(0x400);
  V.Head(Var(u"Twin", kGuidA, {'V'}));
  Bytes VI = V.Image();
  // No cache, a roomy pool, and a pool with one node (the volatile copy
  // gets it first, then must give it up).
  for (size_t Pool : {size_t(0), size_t(NAME_CACHE_POOL_SIZE), sizeof(NameCacheNode)}) {
    SCOPED_TRACE(Pool);
    VarstoreContextReset();
    Start(M.Image(), (uint32_t)M.HeaderLength(), 0, &VI, Pool);
    ReadResult R = Read(u"Twin", kGuidA);
    EXPECT_EQ(R.Data, Bytes{'N'});
    EXPECT_EQ(R.Attributes, 0x07u);
    if (Pool == NAME_CACHE_POOL_SIZE) EXPECT_EQ(NodesIn(u'T'), 2u);
    if (Pool != 0) EXPECT_EQ(BucketFor(u'T').Count, 2u);
    // Deleting the main copy uncovers the volatile one.
    this->Main->Ptr()[Main + 9] &= ~NVAR_FLAG_VALID;
    NameCacheForget(u"Twin", &kGuidA, gStore->MainStore);
    R = Read(u"Twin", kGuidA);
    EXPECT_EQ(R.Data, Bytes{'V'});
    EXPECT_EQ(R.Attributes, 0x06u);
  }
}

}  // namespace
}  // namespace storetest
