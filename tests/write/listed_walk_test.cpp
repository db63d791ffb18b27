// The one-pass walk a rebuild and QueryVariableInfo take over a store's
// variables, checked against the name-by-name route it stands in for, on
// random stores full of what damages and other agents leave (second heads
// of a variable in either name form, deleted heads, unfinished and broken
// records, garbage, full-GUID records, authenticated records, more GUIDs
// than the table takes) and on stores the driver wrote under random traffic:
//   * the walk lists the same variables, in the same order, with the same
//     head records as GetNextNameInStore;
//   * a compacted store (BuildCompactedStore) and a merge into a store that
//     has variables already (CopyStoreVariables) come out byte for byte as
//     copying name by name with CopyVariable makes them, with the same
//     status;
//   * QueryVariableInfo answers what compacting the store and measuring it
//     answers.
#include <gtest/gtest.h>

#include <random>

#include "sim/store_image_builder.h"
#include "store/name_cache.h"
#include "tests/write/write_fixture.h"
#include "write/listed_variables.h"
#include "write/query_variable_info.h"

using namespace writetest;

namespace {

struct Listed {
  std::u16string Name;
  EFI_GUID Guid;
  const uint8_t *Head;
  bool operator==(const Listed &o) const { return Name == o.Name && GuidEqual(&Guid, &o.Guid) && Head == o.Head; }
};
void PrintTo(const Listed &l, std::ostream *os) { *os << Narrow(l.Name) << " @" << (const void *)l.Head; }

struct Listing {
  std::vector<Listed> Variables;
  EFI_STATUS End = EFI_SUCCESS;
};

Listing ByName(VarStore *s) {
  Listing out;
  std::vector<CHAR16> name(s->StoreSize / 2 + 1, 0);
  EFI_GUID guid{};
  for (;;) {
    UINTN size = s->StoreSize;
    out.End = GetNextNameInStore(&size, name.data(), &guid, s);
    if (EFI_ERROR(out.End)) break;
    out.Variables.push_back({std::u16string(name.data()), guid, s->LastEnumerated});
  }
  return out;
}

Listing ByWalk(VarStore *s) {
  Listing out;
  ListedWalk walk;
  if (ListedWalkBegin(&walk, s, nullptr, 0, nullptr) != EFI_SUCCESS) {
    out.End = EFI_OUT_OF_RESOURCES;
    return out;
  }
  std::vector<CHAR16> name(s->StoreSize / 2 + 1, 0);
  EFI_GUID guid{};
  for (;;) {
    UINTN size = s->StoreSize;
    ListedVariable listed{};
    out.End = ListedWalkNext(&walk, name.data(), &size, &guid, &listed);
    if (EFI_ERROR(out.End)) break;
    VarRecord *head = listed.Head;
    EXPECT_EQ(s->LastEnumerated, head);
    UINTN matched = 0, data_size = 0;
    EXPECT_TRUE(RecordMatches(head, name.data(), &guid, s, &matched));
    EXPECT_EQ(listed.StoredNameSize, matched);
    EXPECT_EQ(listed.Data, GetRecordData(head, matched, s, &data_size));
    if (listed.Data != nullptr) EXPECT_EQ(listed.DataSize, data_size);
    out.Variables.push_back({std::u16string(name.data()), guid, head});
  }
  ListedWalkEnd(&walk);
  return out;
}

// The route the walk replaces: every listed name copied with CopyVariable.
EFI_STATUS CopyByName(VarStore *source, VarStore *destination) {
  std::vector<CHAR16> name(source->StoreSize / 2 + 1, 0);
  EFI_GUID guid{};
  EFI_STATUS s;
  for (;;) {
    UINTN size = source->StoreSize;
    s = GetNextNameInStore(&size, name.data(), &guid, source);
    if (EFI_ERROR(s)) break;
    EFI_STATUS c = CopyVariable(name.data(), &guid, source, destination);
    if (EFI_ERROR(c) && c != EFI_NOT_FOUND && c != EFI_ALREADY_STARTED) return c;
  }
  return s == EFI_NOT_FOUND ? EFI_SUCCESS : s;
}

// A writable memory store over bytes the test owns.
VarStore MemoryStore(std::vector<uint8_t> &bytes, uint32_t header) {
  VarStore s{};
  s.StoreBase = bytes.data();
  s.StoreSize = bytes.size();
  s.HeaderLength = header;
  s.StoreFlags = gStore->MainStore->StoreFlags;
  s.Ops = &MemoryStoreOps;
  OpenStore(&s);
  ScanStore(&s);
  return s;
}

struct Outcome {
  EFI_STATUS Status;
  std::vector<uint8_t> Bytes;
  uint16_t GuidCount = 0;
  bool operator==(const Outcome &o) const {
    return Status == o.Status && Bytes == o.Bytes && GuidCount == o.GuidCount;
  }
};
void PrintTo(const Outcome &o, std::ostream *os) { *os << StatusName(o.Status) << ", " << o.Bytes.size() << " bytes"; }

Outcome Compacted(VarStore *s) {
  VarStore q{};
  Outcome o{BuildCompactedStore(s, nullptr, nullptr, &q, nullptr), {}};
  if (o.Status == EFI_SUCCESS) {
    o.Bytes.assign(q.StoreBase, q.StoreBase + q.StoreSize);
    o.GuidCount = q.GuidCount;
    ScratchFree(q.StoreBase);
  }
  return o;
}

Outcome CompactedByName(VarStore *s) {
  VarStore q{};
  Outcome o{CreateScratchStore(&q, s->StoreSize, s->HeaderLength, s->StoreFlags), {}};
  if (o.Status != EFI_SUCCESS) return o;
  o.Status = CopyByName(s, &q);
  if (o.Status == EFI_SUCCESS) {
    o.Bytes.assign(q.StoreBase, q.StoreBase + q.StoreSize);
    o.GuidCount = q.GuidCount;
  }
  ScratchFree(q.StoreBase);
  return o;
}

struct Answer {
  EFI_STATUS Status;
  uint64_t Max = 0, Remaining = 0, MaxVariable = 0;
  bool operator==(const Answer &o) const {
    return Status == o.Status && Max == o.Max && Remaining == o.Remaining && MaxVariable == o.MaxVariable;
  }
};
void PrintTo(const Answer &a, std::ostream *os) {
  *os << StatusName(a.Status) << " max " << a.Max << " remaining " << a.Remaining << " variable " << a.MaxVariable;
}

Answer Query(uint32_t attributes) {
  Answer a{};
  a.Status = QueryVariableInfo(attributes, &a.Max, &a.Remaining, &a.MaxVariable);
  return a;
}

// What QueryVariableInfo answers by definition: the free space of the
// compacted store, less one GuidTable entry.
Answer QueryByCompacting(VarStore *s) {
  Answer a{};
  VarStore q{};
  a.Status = BuildCompactedStore(s, nullptr, nullptr, &q, nullptr);
  if (a.Status != EFI_SUCCESS) return a;
  uint8_t *limit = q.StoreBase + q.StoreSize - 16 * ((uint64_t)q.GuidCount + 1);
  a.Remaining = limit > q.FreePtr ? (uint64_t)(limit - q.FreePtr) : 0;
  ScratchFree(q.StoreBase);
  a.Max = s->StoreSize;
  uint64_t capped = std::min<uint64_t>(a.Remaining, 0xFFFF);
  a.MaxVariable = capped > QUERY_RECORD_OVERHEAD ? capped - QUERY_RECORD_OVERHEAD : 0;
  return a;
}

// Every check of this file on store s (a store of the running driver when
// attributes are given: QueryVariableInfo is compared then).
void CheckStore(VarStore *s, uint32_t attributes, const std::string &what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(ByWalk(s).Variables, ByName(s).Variables);
  Outcome walked = Compacted(s);
  Outcome named = CompactedByName(s);
  EXPECT_EQ(StatusName(walked.Status), StatusName(named.Status));
  EXPECT_EQ(FirstDifference(walked.Bytes, named.Bytes), "");
  EXPECT_EQ(walked.GuidCount, named.GuidCount);
  if (attributes != 0) EXPECT_EQ(Query(attributes), QueryByCompacting(s));
}

const std::u16string kNames[] = {u"Boot0000", u"Boot0001", u"BootOrder", u"Lang", u"PK", u"x",
                                 u"\u0100Wide",  u"Setup",   u"A",         u"Timeout"};

EFI_GUID NthGuid(uint32_t n) {
  EFI_GUID g = kVendorA;
  g.Data1 = 0x5000 + n;
  return g;
}

// A random store image of size bytes (records from header on): heads of a
// few names under a few GUIDs (so that second heads of one variable, in
// either name form, are common), updates, deletions and damage.
sim::StoreImageBuilder RandomStore(std::mt19937 &rng, size_t size, size_t header, uint32_t guids) {
  auto pick = [&](uint32_t n) { return (uint32_t)(rng() % n); };
  sim::StoreImageBuilder b =
      header == 0 ? sim::StoreImageBuilder(size) : sim::StoreImageBuilder::NvramArea(size);
  std::vector<size_t> heads;
  for (int i = 0, n = 10 + (int)pick(120); i < n; i++) {
    try {
      uint32_t kind = pick(20);
      if (kind < 12 || heads.empty()) {
        sim::HeadSpec h;
        h.Name = kNames[pick(std::size(kNames))];
        if (pick(4) == 0) h.Name += u"_" + std::u16string(1, (char16_t)(u'a' + pick(26)));
        h.Guid = NthGuid(pick(guids));
        h.Data = Bytes(pick(6) == 0 ? 0 : pick(200), (uint8_t)rng());
        h.Runtime = pick(2) == 0;
        h.Names = pick(5) == 0 ? sim::NameForm::Utf16 : sim::NameForm::Auto;
        h.Guids = pick(6) == 0 ? sim::GuidForm::Full : sim::GuidForm::Auto;
        h.Valid = pick(8) != 0;
        if (pick(10) == 0) h.Auth = sim::AuthSpec{0x20, rng(), {}};
        if (pick(30) == 0) h.Raw.Signature = false;
        if (pick(40) == 0) h.Raw.Size = (uint16_t)(11 + pick(400));
        if (pick(40) == 0) h.Raw.Flags = (uint8_t)rng();
        if (pick(25) == 0) h.Raw.Checksum = true, h.Raw.CorruptChecksum = pick(2) == 0;
        heads.push_back(b.Head(h));
      } else if (kind < 17) {
        sim::UpdateSpec u;
        u.Data = Bytes(pick(150), (uint8_t)rng());
        u.Link = pick(10) != 0;
        b.Update(heads[pick(heads.size())], u);
      } else if (kind < 19) {
        b.Delete(heads[pick(heads.size())]);
      } else {
        b.Raw(Bytes(1 + pick(40), (uint8_t)rng()));
      }
    } catch (const std::length_error &) {
      break;  // the store is full
    }
  }
  return b;
}

TEST(ListedWalk, RandomImagesMatchTheNameByNameRoute) {
  DriverOptions o;
  o.Flash = false;
  o.AreaSize = 0x8000;
  Driver d(o);
  std::mt19937 rng(20261225);
  for (int round = 0; round < 400; round++) {
    const bool area = round % 2 == 0;
    const uint32_t guids = round % 7 == 0 ? 300 : 1 + round % 4;
    sim::StoreImageBuilder b = RandomStore(rng, round % 3 == 0 ? 0x2000 : 0x8000, area ? 1 : 0, guids);
    std::vector<uint8_t> bytes = b.Image();
    VarStore s = MemoryStore(bytes, (uint32_t)b.HeaderLength());
    CheckStore(&s, 0, "round " + std::to_string(round));

    // A merge into a store that holds variables already: the destination's
    // copies win, its damage included.
    sim::StoreImageBuilder into = RandomStore(rng, bytes.size(), area ? 1 : 0, guids);
    std::vector<uint8_t> a = into.Image(), n = into.Image();
    VarStore da = MemoryStore(a, (uint32_t)into.HeaderLength());
    VarStore dn = MemoryStore(n, (uint32_t)into.HeaderLength());
    EFI_STATUS walked = CopyStoreVariables(&s, &da, nullptr, nullptr, nullptr);
    EFI_STATUS named = CopyByName(&s, &dn);
    EXPECT_EQ(StatusName(walked), StatusName(named)) << "merge, round " << round;
    EXPECT_EQ(FirstDifference(a, n), "") << "merge, round " << round;
    if (::testing::Test::HasFailure()) break;
  }
}

// The same on a store the driver boots from, for QueryVariableInfo.
TEST(ListedWalk, QueryVariableInfoOnBootedImagesMatchesCompacting) {
  std::mt19937 rng(4242);
  for (int round = 0; round < 60; round++) {
    sim::StoreImageBuilder b = RandomStore(rng, 0x8000, 1, round % 5 == 0 ? 300 : 3);
    DriverOptions o;
    o.AreaSize = 0x8000;
    o.Backup = false;
    Driver d(o, &b.Image());
    CheckStore(d.Main(), kNvBsRt, "booted round " + std::to_string(round));
    if (::testing::Test::HasFailure()) break;
  }
}

// A booted main store whose second head of a variable is in the other name
// form: only the name cache's twin-head bit tells the walk to look for
// shadowed heads, so the second head (listed by nobody, its value larger)
// must neither be listed nor counted by QueryVariableInfo; without the twin
// the walk keeps no head table and answers alike.
TEST(ListedWalk, ATwinHeadInTheOtherNameFormIsShadowedOnABootedStore) {
  for (bool twin : {false, true}) {
    SCOPED_TRACE(twin ? "with a twin head" : "without a twin head");
    sim::StoreImageBuilder b = sim::StoreImageBuilder::NvramArea(0x8000);
    for (int i = 0; i < 20; i++) {
      sim::HeadSpec h;
      h.Name = u"Var" + std::u16string(1, char16_t(u'A' + i));
      h.Guid = kVendorA;
      h.Data = Bytes(16, (uint8_t)i);
      h.Names = sim::NameForm::Ascii;
      b.Head(h);
    }
    if (twin) {
      sim::HeadSpec h;
      h.Name = u"VarC";
      h.Guid = kVendorA;
      h.Data = Bytes(600, 0xC3);
      h.Names = sim::NameForm::Utf16;
      b.Head(h);
    }
    DriverOptions o;
    o.AreaSize = 0x8000;
    o.Backup = false;
    Driver d(o, &b.Image());
    CheckStore(d.Main(), kNvBsRt, "booted");
    EXPECT_EQ(ByWalk(d.Main()).Variables.size(), ByName(d.Main()).Variables.size());
    BOOLEAN unique = FALSE;
    ASSERT_TRUE(NameCacheHeadsUnique(d.Main(), &unique));
    EXPECT_EQ(unique, !twin);
  }
}

// Stores the driver wrote itself under random traffic (the model test's
// kind): many reclaims, update chains, deletions, volatile variables.
TEST(ListedWalk, DriverWrittenStoresMatchTheNameByNameRoute) {
  for (bool backup : {true, false}) {
    DriverOptions o;
    o.AreaSize = 0x8000;
    o.Backup = backup;
    Driver d(o);
    std::mt19937 rng(backup ? 7 : 8);
    auto pick = [&](uint32_t n) { return (uint32_t)(rng() % n); };
    for (int op = 0; op < 1500; op++) {
      bool vol = pick(4) == 0;
      std::string name = (vol ? "vol" : "nv") + std::to_string(pick(vol ? 6 : 40));
      EFI_GUID guid = NthGuid(pick(3));
      uint32_t attrs = vol ? kBsRt : kNvBsRt;
      if (pick(6) == 0) {
        d.Delete(name, guid);
      } else {
        d.Set(name, Bytes(pick(300), (uint8_t)op), attrs, guid);
      }
      if (op % 100 == 0) {
        std::string what = "op " + std::to_string(op) + (backup ? " with backup" : "");
        CheckStore(d.Main(), kNvBsRt, what);
        CheckStore(gStore->VolatileStore, kBsRt, what + ", volatile");
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// More GUIDs than a GuidTable takes: the store holds 256 in its table and
// the rest in full form (some of the first ones too); the compacted copy
// gets the same 256 entries in the order it meets them and keeps the full
// forms.
TEST(ListedWalk, MoreGuidsThanTheTableTakes) {
  sim::StoreImageBuilder b = sim::StoreImageBuilder::NvramArea(0x8000);
  for (uint32_t i = 0; i < 300; i++) {
    sim::HeadSpec h;
    h.Name = u"G" + std::u16string(1, (char16_t)(u'A' + i % 26));
    h.Guid = NthGuid(i);
    h.Guids = i % 50 == 7 ? sim::GuidForm::Full : sim::GuidForm::Auto;
    h.Data = Bytes(i % 5, (uint8_t)i);
    b.Head(h);
  }
  DriverOptions o;
  o.AreaSize = 0x8000;
  o.Backup = false;
  Driver d(o, &b.Image());
  ASSERT_EQ(ByName(d.Main()).Variables.size(), 300u);
  CheckStore(d.Main(), kNvBsRt, "300 GUIDs");
  EXPECT_EQ(Compacted(d.Main()).GuidCount, 256u);
}

// A table that fills its slot (here a slot of 4 KiB against 260 variables,
// with second heads of some of them behind): the walk goes
// on looking heads up by walking the store, with the same listing.
TEST(ListedWalk, ATableThatFillsItsSlotGivesTheSameListing) {
  sim::StoreImageBuilder b = sim::StoreImageBuilder::NvramArea(0x8000);
  for (uint32_t round = 0; round < 2; round++) {
    for (uint32_t i = 0; i < (round == 0 ? 260u : 40u); i++) {
      sim::HeadSpec h;
      h.Name = u"T" + std::u16string(1, (char16_t)(u'A' + i % 26)) + std::u16string(1, (char16_t)(u'A' + i / 26));
      h.Guid = kVendorA;
      h.Names = round == 0 ? sim::NameForm::Auto : sim::NameForm::Utf16;
      h.Data = Bytes(1 + i % 3, (uint8_t)i);
      b.Head(h);
    }
  }
  DriverOptions o;
  o.AreaSize = 0x8000;
  o.Backup = false;
  Driver d(o, &b.Image());
  Listing named = ByName(d.Main());
  ASSERT_EQ(named.Variables.size(), 260u) << "the second heads are not listed";
  std::vector<uint8_t> small(3 * 0x1000);
  ScratchPoolSet(small.data(), (UINT32)small.size());
  EXPECT_EQ(ByWalk(d.Main()).Variables, named.Variables);
}

// A store filled to its last byte by another writer: the compacted copy
// keeps the margins this driver's writes keep (one more GuidTable entry, a
// header's length) and cannot take the last variables. Both routes refuse
// alike, and QueryVariableInfo reports that refusal.
TEST(ListedWalk, ACompactedCopyThatDoesNotFitIsRefusedAlike) {
  std::vector<uint8_t> image;
  for (size_t extra = 0; extra < 24; extra++) {
    sim::StoreImageBuilder b = sim::StoreImageBuilder::NvramArea(0x8000);
    for (uint32_t i = 0;; i++) {
      sim::HeadSpec h;
      h.Name = u"Var" + std::u16string(1, (char16_t)(u'A' + i % 26)) + std::u16string(1, (char16_t)(u'A' + i / 26));
      h.Guid = NthGuid(i % 2);
      h.Data = Bytes(i % 2 ? 100 : 100 + extra, (uint8_t)i);
      try {
        b.Head(h);
      } catch (const std::length_error &) {
        break;
      }
    }
    DriverOptions o;
    o.AreaSize = 0x8000;
    o.Backup = false;
    Driver d(o, &b.Image());
    CheckStore(d.Main(), kNvBsRt, "filled with " + std::to_string(extra) + " extra bytes per record");
    if (Compacted(d.Main()).Status == EFI_OUT_OF_RESOURCES) {
      EXPECT_EQ(StatusName(Query(kNvBsRt).Status), StatusName(EFI_OUT_OF_RESOURCES));
      return;
    }
  }
  ADD_FAILURE() << "no fill left the compacted copy without room";
}

}  // namespace
