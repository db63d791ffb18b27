// The store audit names the rule a state breaks: one sound store (heads,
// an update chain, a deleted head, StdDefaults, a volatile store, the name
// cache) with one fault put into it per case, in the image, the descriptor
// or the cache, audited as a store of any origin and as one this driver
// wrote from a clean image.
#include <functional>
#include <string>

#include "sim/store_audit_host.h"
#include "store/store_audit.h"
#include "store_fixture.h"

namespace storetest {
namespace {

struct Layout {
  bool ChecksumDamage = false;  // a head whose checksum fails
  bool Unlinked = false;        // an update record no chain leads to
  bool TwoHeads = false;        // a second live head of Alpha
};

struct Built {
  Bytes Main, Volatile;
  uint32_t HeaderLength;
  size_t Alpha, Beta, Old, Gamma;
};

Built Build(const Layout &L) {
  StoreImageBuilder D(0x200);
  D.Head(Var(u"Lang", kGuidB, {1, 2}));
  auto M = StoreImageBuilder::NvramArea(0x4000);
  Built B;
  B.Alpha = M.Head(Var(u"Alpha", kGuidA, {1, 2, 3}));
  B.Beta = M.Head(Var(u"Beta", kGuidB, {4}));
  M.Update(B.Beta, Upd({5, 6}));
  UpdateSpec Loose = Upd({7});
  Loose.Link = false;
  if (L.Unlinked) M.Update(B.Beta, Loose);
  B.Old = M.Head(Var(u"Old", kGuidA, {8}));
  M.Delete(B.Old);
  HeadSpec G = Var(u"Gamma", kGuidA, {9, 9});
  G.Raw.Checksum = true;
  G.Raw.CorruptChecksum = L.ChecksumDamage;
  B.Gamma = M.Head(G);
  if (L.TwoHeads) M.Head(Var(u"Alpha", kGuidA, {3, 2, 1}));
  M.Head(Var(u"StdDefaults", gDefaultsVariableGuid, D.Image(), false));
  StoreImageBuilder V(0x400);
  V.Head(Var(u"Alpha", kGuidA, {1}));  // the main copy is the one readers see
  B.Main = M.Image();
  B.HeaderLength = (uint32_t)M.HeaderLength();
  B.Volatile = V.Image();
  return B;
}

NameCacheNode *NodeOf(const std::u16string &Name, const EFI_GUID &Guid) {
  return NameCacheLookup(Name.c_str(), &Guid, nullptr, nullptr, nullptr);
}

class StoreAudit : public StoreFixture {};

TEST_F(StoreAudit, EachFaultNamesItsRule) {
  struct Case {
    const char *What;
    Layout L;
    std::function<void(const Built &)> Fault;
    const char *AnyImage;  // rule prefix of the audit without flags ("" = holds)
    const char *Strict;    // with AUDIT_STRICT | AUDIT_SEARCH
  };
  auto Main = [] { return gStore->MainStore; };
  const Case Cases[] = {
      {"sound store", {}, nullptr, "", ""},
      {"free pointer outside the image", {}, [&](const Built &) { Main()->FreePtr = StoreEnd(Main()) + 1; },
       "A1", "A1"},
      {"programmed byte in free space", {}, [&](const Built &) { Main()->FreePtr[40] = 0x7F; }, "A3", "A3"},
      {"programmed byte right at the free pointer", {},
       [&](const Built &) { Main()->FreePtr[0] = 0x4E; }, "", "A3"},
      {"GUID count one short", {}, [&](const Built &) { Main()->GuidCount--; }, "A4", "A4"},
      {"first record behind a live head", {},
       [&](const Built &B) { Main()->FirstRecord = Main()->StoreBase + B.Beta; }, "A5", "A5"},
      {"head with a failing checksum", {.ChecksumDamage = true}, nullptr, "", "A6"},
      {"free pointer one byte short of the records' end", {},
       [&](const Built &) { Main()->FreePtr -= 1; }, "", "A3"},  // as a failed write leaves it (see A3)
      {"free pointer one byte past the records' end", {}, [&](const Built &) { Main()->FreePtr += 1; },
       "", "A6"},
      {"LastRecordSize not the last record's", {}, [&](const Built &) { Main()->LastRecordSize = 3; }, "",
       "A6"},
      {"GUID entry used by no record", {},
       [&](const Built &) {
         Main()->GuidCount++;
         SetMem(Main()->GuidTableTop - 16 * (Main()->GuidCount - 1), 16, 0x11);
       },
       "", "A7"},
      {"update record on no chain", {.Unlinked = true}, nullptr, "", "A8"},
      {"two live heads of one variable", {.TwoHeads = true}, nullptr, "", "A9"},
      {"default store left over old data", {},
       [&](const Built &) { gStore->StoreArray[1].StoreSize -= 1; }, "", "D2"},
      {"node on a deleted head", {},
       [&](const Built &B) { NodeOf(u"Alpha", kGuidA)->Record = Main()->StoreBase + B.Old; }, "D4",
       "D4"},
      {"node whose chain end is another variable's", {},
       [&](const Built &B) { NodeOf(u"Alpha", kGuidA)->ChainEnd = Main()->StoreBase + B.Beta; },
       "D4", "D4"},
      {"node whose kept units are another name's", {},
       [&](const Built &) { NodeOf(u"Gamma", kGuidA)->Kept[0] = u'x'; }, "D4", "D4"},
      {"node on a copy nested in other data (stale, searched)", {},
       [&](const Built &) { NodeOf(u"Gamma", kGuidA)->Record = Main()->FreePtr - 3; }, "", ""},
      {"node of another store's copy in front", {},
       [&](const Built &) {
         NameCacheNode *N = NodeOf(u"Alpha", kGuidA);
         N->Record = gStore->VolatileStore->FirstRecord;
         N->StoreIndex = StoreIndexOf(gStore->VolatileStore);
         N->ChainEnd = nullptr;
       },
       "", "D5"},
      {"variable dropped from the cache", {},
       [&](const Built &) { NameCacheRemove(NodeOf(u"Gamma", kGuidA)); }, "", "D6"},
      {"bucket list cut short", {},
       [&](const Built &) {
         NameCacheNode *N = NodeOf(u"Beta", kGuidB);
         N->Prev = N;
       },
       "D3", "D3"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Built B = Build(C.L);
    VarstoreContextReset();
    Start(B.Main, B.HeaderLength, 0, &B.Volatile);
    if (C.Fault) C.Fault(B);
    std::string Any = sim::AuditDriver(nullptr);
    std::string Strict = sim::AuditDriver(nullptr, sim::kAuditStrict | sim::kAuditSearch);
    EXPECT_EQ(Any.substr(0, 2), std::string(C.AnyImage)) << Any;
    EXPECT_EQ(Strict.substr(0, 2), std::string(C.Strict)) << Strict;
  }
}

// A foreign or damaged image may hold two live heads of one variable in one
// store. A store search answers with the first; the cache, built before the
// switch to run time and dropped at it, must answer the same, or a reader
// would see the value change when the cache goes.
TEST_F(StoreAudit, TwoLiveHeadsOfAVariableReadTheSameWithAndWithoutTheCache) {
  Built B = Build(Layout{.TwoHeads = true});
  Start(B.Main, B.HeaderLength, 0, &B.Volatile);
  EXPECT_EQ(sim::AuditDriver(nullptr, sim::kAuditSearch), "");
  ReadResult Cached = Read(u"Alpha", kGuidA);
  NameCacheDrop();
  ReadResult Searched = Read(u"Alpha", kGuidA);
  ASSERT_EQ(Searched.Status, EFI_SUCCESS);
  EXPECT_EQ(Searched.Data, (Bytes{1, 2, 3}));
  EXPECT_EQ(Cached.Status, Searched.Status);
  EXPECT_EQ(Cached.Data, Searched.Data);
}

}  // namespace
}  // namespace storetest
