// The name cache: buckets, hits and misses, stale nodes, an exhausted pool,
// the free list, deletions and rebuilds.
#include <algorithm>
#include <functional>

#include "sim/smm_platform.h"
#include "sim/store_audit_host.h"
#include "store/variable_read.h"
#include "store_fixture.h"

namespace storetest {
namespace {

// The bucket is chosen by the whole name and the GUID: names that share
// their first letters (Var1 .. Var5000) or differ only in case, or one name
// under two GUIDs, must not pile up in one bucket.
TEST(NameCacheHash, WholeNameAndGuid) {
  const EFI_GUID G1 = kGuidA, G2 = kGuidB;
  struct {
    std::u16string A, B;
    EFI_GUID GA, GB;
    bool Equal;
  } Cases[] = {
      {u"Boot0001", u"Boot0001", G1, G1, true},  {u"Boot0001", u"boot0001", G1, G1, false},
      {u"Var1", u"Var2", G1, G1, false},          {u"Var10", u"Var01", G1, G1, false},
      {u"Setup", u"Setup", G1, G2, false},        {u"LongName1", u"LongName2", G1, G1, false},
      {u"", u"", G1, G1, true},                   {u"\u00C0", u"\u01C0", G1, G1, false},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(std::string(C.A.begin(), C.A.end()) + " / " + std::string(C.B.begin(), C.B.end()));
    EXPECT_EQ(NameCacheHash(C.A.c_str(), &C.GA) == NameCacheHash(C.B.c_str(), &C.GB), C.Equal);
  }
  // The bucket index is the hash's low bits: 5000 names Var<i> spread over
  // 4096 buckets with no bucket holding more than a handful.
  std::vector<int> Load(4096, 0);
  for (int I = 0; I < 5000; I++) {
    std::u16string N = u"Var";
    for (char D : std::to_string(I)) N.push_back(char16_t(D));
    Load[NameCacheHash(N.c_str(), &G1) & 4095]++;
  }
  EXPECT_LE(*std::max_element(Load.begin(), Load.end()), 9);
}

class NameCacheTest : public StoreFixture {
 protected:
  NameCacheList &BucketFor(const std::u16string &Name, const EFI_GUID &G = kGuidA) {
    return *NameCacheBucketOf(NameCacheHash(Name.c_str(), &G));
  }
  size_t NodesIn(const std::u16string &Name, const EFI_GUID &G = kGuidA) {
    size_t N = 0;
    for (NameCacheNode *P = BucketFor(Name, G).Head; P; P = P->Next) N++;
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
  B.Head([] {
    HeadSpec H = Var(u"Ascii", kGuidB, {8});
    H.Names = sim::NameForm::Ascii;
    return H;
  }());
  Start(B.Image(), 0, 0);
  EXPECT_EQ(gStore->Cache->Nodes, 8u);
  EXPECT_EQ(gStore->Cache->Homeless, 0u);
  struct {
    std::u16string Name;
    EFI_GUID Guid;
    std::optional<uint8_t> Value;
  } Cases[] = {
      {u"Boot0001", kGuidA, 1}, {u"boot0001", kGuidA, 2},  {u"LongName1", kGuidA, 3}, {u"LongName2", kGuidA, 4},
      {u"LongName", kGuidA, {}}, {u"LongName3", kGuidA, {}}, {u"9Lives", kGuidA, 5},   {u"$Dollar", kGuidB, 6},
      {u"$Dollar", kGuidA, {}}, {u"B", kGuidA, 7},         {u"Bo", kGuidA, {}},       {u"", kGuidA, {}},
      {u"Ascii", kGuidB, 8},    {u"ascii", kGuidB, {}},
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
  BucketFor(u"Apple").Count++;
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

// A hit at an unchanged change count answers from what the node's last
// full check found; once anything changed the stores, the next hit checks
// the record again and refuses what the reading rules refuse. Each case
// damages the cached record in place (as a stray write would) and declares
// the change as every path of the driver does.
TEST_F(NameCacheTest, AHitAfterAChangeChecksTheRecordAgain) {
  struct Case {
    const char *What;
    std::function<void(uint8_t *Head, uint8_t *Update)> Damage;
    EFI_STATUS Want;
    Bytes Data;
  } Cases[] = {
      {"head signature cleared", [](uint8_t *H, uint8_t *) { H[0] = 0; }, EFI_NOT_FOUND, {}},
      {"head flags erased", [](uint8_t *H, uint8_t *) { H[NVAR_OFFSET_FLAGS] = 0xFF; }, EFI_NOT_FOUND, {}},
      {"update signature cleared", [](uint8_t *, uint8_t *U) { U[1] = 0; }, EFI_SUCCESS, Bytes{1}},
      {"update value changed", [](uint8_t *, uint8_t *U) { U[NVAR_OFFSET_DATA_ONLY] = 7; }, EFI_SUCCESS,
       (Bytes{7, 2})},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    VarstoreContextReset();
    StoreImageBuilder B(0x400);
    size_t H = B.Head(Var(u"Count", kGuidA, {1}));
    size_t U = B.Update(H, Upd({2, 2}));
    B.Head(Var(u"Other", kGuidA, {3}));
    Start(B.Image(), 0, 0);
    ASSERT_EQ(Read(u"Count", kGuidA).Data, (Bytes{2, 2}));
    NameCacheNode *N = Lookup(u"Count", kGuidA);
    ASSERT_NE(N, nullptr);
    EXPECT_EQ(N->VerifiedAt, gStore->ChangeCount);
    C.Damage(Main->Ptr() + H, Main->Ptr() + U);
    StoreChanged();
    EXPECT_NE(N->VerifiedAt, gStore->ChangeCount);
    ReadResult R = Read(u"Count", kGuidA);
    EXPECT_EQ(R.Status, C.Want);
    EXPECT_EQ(R.Data, C.Data);
    EXPECT_EQ(Read(u"Other", kGuidA).Data, Bytes{3}) << "the damage costs only its own variable";
  }
}

// Debug builds check the rule on every hit that relies on it: a change of
// a store that skipped StoreChanged stops the driver at the next read of
// the variable, instead of answering from the node.
TEST_F(NameCacheTest, AChangeWithoutTheChangeCountStopsADebugBuild) {
#ifdef NDEBUG
  GTEST_SKIP() << "the audit is compiled into debug builds only";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  StoreImageBuilder B(0x400);
  size_t H = B.Head(Var(u"Count", kGuidA, {1}));
  Start(B.Image(), 0, 0);
  ASSERT_EQ(Read(u"Count", kGuidA).Data, Bytes{1});
  Main->Ptr()[H] = 0;  // the signature, behind the cache's back
  EXPECT_DEATH(Read(u"Count", kGuidA), "K7");
#endif
}

TEST_F(NameCacheTest, ExhaustedPoolAndFreeList) {
  // No SMRAM pages to grow by (no SMST): a full pool stays full.
  StoreImageBuilder B(0x400);
  B.Head(Var(u"Alpha", kGuidA, {1}));
  B.Head(Var(u"Amber", kGuidA, {2}));
  B.Head(Var(u"Azure", kGuidA, {3}));
  Start(B.Image(), 0, 0, nullptr, 2 * sizeof(NameCacheNode) + 10);
  EXPECT_EQ(BucketFor(u"Azure").Count, 1u);
  EXPECT_EQ(NodesIn(u"Azure"), 0u);
  EXPECT_EQ(gStore->Cache->Homeless, 1u);
  // Rebuild visits records in address order: the last one got no node.
  BOOLEAN Search = FALSE;
  EXPECT_EQ(Lookup(u"Azure", kGuidA, &Search), nullptr);
  EXPECT_TRUE(Search);
  for (auto [Name, V] : {std::pair{u"Alpha", 1}, {u"Amber", 2}, {u"Azure", 3}}) {
    EXPECT_EQ(Read(Name, kGuidA).Data, Bytes{uint8_t(V)});
  }
  // A released node is reused before anything else; the count follows.
  NameCacheNode *Released = BucketFor(u"Alpha").Head;
  ASSERT_NE(Released, nullptr);
  NameCacheRemove(Released);
  EXPECT_EQ(BucketFor(u"Alpha").Count, 0u);
  EXPECT_EQ(gStore->Cache->FreeList.Count, 1u);
  VarRecord *Alpha = FindVariableInStore(u"Alpha", &kGuidA, gStore->MainStore, nullptr);
  NameCacheAdd(Alpha, gStore->MainStore);
  EXPECT_EQ(gStore->Cache->FreeList.Count, 0u);
  EXPECT_EQ(BucketFor(u"Alpha").Tail, Released);
  EXPECT_EQ(Lookup(u"Alpha", kGuidA), Released);
  // Pool and free list empty: the count still grows, lookups search.
  NameCacheAdd(Alpha, gStore->MainStore);
  EXPECT_EQ(BucketFor(u"Alpha").Count, 2u);
  EXPECT_EQ(NodesIn(u"Alpha"), 1u);
  EXPECT_EQ(gStore->Cache->Homeless, 2u);
}

// With SMRAM pages to grow by, the cache holds every variable however many
// there are: node blocks are added past the installed pool and the bucket
// table doubles, keeping buckets short; a rebuild reuses the blocks it has
// instead of taking more. When the pages run out it falls back to counting
// heads without nodes, and every variable still reads.
TEST_F(NameCacheTest, GrowsFromSmramPagesAndFallsBackWhenTheyRunOut) {
  sim::SmmPlatform Platform;
  auto M = StoreImageBuilder::NvramArea(0x40000);
  const int Count = 3000;
  auto NameOf = [](int I) {
    std::u16string N = u"Var";
    for (char D : std::to_string(I)) N.push_back(char16_t(D));
    return N;
  };
  for (int I = 0; I < Count; I++) M.Head(Var(NameOf(I), kGuidA, {uint8_t(I)}));
  gPlatform->Smst = Platform.Smst();
  Start(M.Image(), (uint32_t)M.HeaderLength(), 0);
  NameCache *C = gStore->Cache;
  EXPECT_EQ(C->Nodes, uint64_t(Count));
  EXPECT_EQ(C->Homeless, 0u);
  EXPECT_NE(C->Grown, nullptr) << "more nodes than the 64 KiB pool holds";
  EXPECT_GE(uint64_t(C->BucketCount) * NAME_CACHE_LOAD, uint64_t(Count));
  uint64_t Longest = 0;
  for (UINT32 B = 0; B < C->BucketCount; B++) Longest = std::max<uint64_t>(Longest, C->Buckets[B].Count);
  EXPECT_LE(Longest, 12u);
  EXPECT_EQ(sim::AuditDriver(nullptr, sim::kAuditSearch), "");
  for (int I : {0, 1023, 1024, 2999}) EXPECT_EQ(Read(NameOf(I), kGuidA).Data, Bytes{uint8_t(I)});

  const unsigned Pages = Platform.ServiceCalls(sim::Service::SmmAllocatePages);
  NameCacheRebuild();
  EXPECT_EQ(Platform.ServiceCalls(sim::Service::SmmAllocatePages), Pages) << "a rebuild reuses its blocks";
  EXPECT_EQ(C->Nodes, uint64_t(Count));
  EXPECT_EQ(sim::AuditDriver(nullptr, sim::kAuditSearch), "");

  // Pages refused from now on: a fresh cache fills its pool and the table
  // it starts with, then counts the rest without nodes.
  Platform.SetFaultHook([](sim::Service S, const EFI_GUID *, UINTN) -> std::optional<EFI_STATUS> {
    if (S == sim::Service::SmmAllocatePages) return EFI_OUT_OF_RESOURCES;
    return std::nullopt;
  });
  Pool.assign(NAME_CACHE_POOL_SIZE, 0);
  NameCacheInstall(Pool.data(), Pool.size());
  NameCacheRebuild();
  C = gStore->Cache;
  EXPECT_EQ(C->Nodes, uint64_t(NAME_CACHE_POOL_SIZE / sizeof(NameCacheNode)));
  EXPECT_EQ(C->Homeless, uint64_t(Count) - C->Nodes);
  EXPECT_EQ(sim::AuditDriver(nullptr, sim::kAuditSearch), "");
  for (int I : {0, 1023, 1024, 2999}) EXPECT_EQ(Read(NameOf(I), kGuidA).Data, Bytes{uint8_t(I)});
  Platform.SetFaultHook(nullptr);
  gPlatform->Smst = nullptr;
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
    EXPECT_EQ(NodesIn(u"Setup"), 1u) << "one variable to SameVariable: one node, on the earliest copy";
    EXPECT_EQ(BucketFor(u"Setup").Count, 1u);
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

  UINT64 Before = BucketFor(u"Lang").Count;
  Main->Ptr()[Lang + 9] &= ~NVAR_FLAG_VALID;
  NameCacheForget(u"Lang", &kGuidA, gStore->MainStore);
  EXPECT_EQ(BucketFor(u"Lang").Count, Before - 1);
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
    if (Pool == NAME_CACHE_POOL_SIZE) EXPECT_EQ(NodesIn(u"Twin"), 2u);
    if (Pool != 0) EXPECT_EQ(BucketFor(u"Twin").Count, 2u);
    // Deleting the main copy uncovers the volatile one.
    this->Main->Ptr()[Main + 9] &= ~NVAR_FLAG_VALID;
    NameCacheForget(u"Twin", &kGuidA, gStore->MainStore);
    R = Read(u"Twin", kGuidA);
    EXPECT_EQ(R.Data, Bytes{'V'});
    EXPECT_EQ(R.Attributes, 0x06u);
  }
}

// The enumeration asks the cache instead of walking: whether a main-store
// variable is held by a default store in front of it, and whether a store
// holds two heads of one name (here a UTF-16 and a one-byte "Boot", as a
// foreign image can). The answers list exactly what the walks list, with
// the cache and without it.
TEST_F(NameCacheTest, EnumerationAnswersFromTheCacheMatchTheWalks) {
  StoreImageBuilder D(0x400);
  D.Head(Var(u"Setup", kGuidA, {'D'}));
  D.Head(Var(u"Lang", kGuidA, {'d'}));
  auto M = StoreImageBuilder::NvramArea(0x2000);
  M.Head(Var(u"Boot", kGuidA, {1}));
  M.Head(Var(u"Setup", kGuidA, {'M'}));
  M.Head([] {
    HeadSpec H = Var(u"Boot", kGuidA, {2});
    H.Names = sim::NameForm::Ascii;
    return H;
  }());
  M.Head(Var(u"Other", kGuidB, {3}));
  M.Head(Var(u"StdDefaults", gDefaultsVariableGuid, D.Image()));
  auto Enumerate = [] {
    std::vector<std::u16string> Seen;
    CHAR16 Name[64] = {0};
    EFI_GUID G{};
    for (int Guard = 0; Guard < 50; Guard++) {
      UINTN Size = sizeof(Name);
      if (SmmGetNextVariableName(&Size, Name, &G) != EFI_SUCCESS) break;
      Seen.push_back(Name);
    }
    return Seen;
  };
  Start(M.Image(), (uint32_t)M.HeaderLength(), STORE_CONFIG_DEFAULTS_FIRST);
  VarStore *Std = &gStore->StoreArray[0];
  ASSERT_EQ(gStore->MainStore, &gStore->StoreArray[1]);
  BOOLEAN Unique = TRUE;
  ASSERT_TRUE(NameCacheHeadsUnique(gStore->MainStore, &Unique));
  EXPECT_FALSE(Unique) << "two heads of Boot";
  ASSERT_TRUE(NameCacheHeadsUnique(Std, &Unique));
  EXPECT_TRUE(Unique);
  UINT32 Earliest = 9;
  VarRecord *MainSetup = FindVariableInStore(u"Setup", &kGuidA, gStore->MainStore, nullptr);
  ASSERT_TRUE(NameCacheEarliestCopy(MainSetup, gStore->MainStore, &Earliest));
  EXPECT_EQ(Earliest, 0u) << "held by StdDefaults in front";
  VarRecord *Other = FindVariableInStore(u"Other", &kGuidB, gStore->MainStore, nullptr);
  ASSERT_TRUE(NameCacheEarliestCopy(Other, gStore->MainStore, &Earliest));
  EXPECT_EQ(Earliest, 1u);
  EXPECT_EQ(sim::AuditDriver(nullptr, sim::kAuditSearch), "");
  const std::vector<std::u16string> Expected = {u"Setup", u"Lang", u"Boot", u"Other", u"StdDefaults"};
  EXPECT_EQ(Enumerate(), Expected);
  NameCacheDrop();
  EXPECT_FALSE(NameCacheEarliestCopy(Other, gStore->MainStore, &Earliest));
  EXPECT_EQ(Enumerate(), Expected);
}

}  // namespace
}  // namespace storetest
