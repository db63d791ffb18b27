// The reclaim of a full store (both passes), the rebuild primitives, and
// RecoverStore when flash no longer matches the image.
#include <gtest/gtest.h>

#include "sim/store_audit_host.h"
#include "tests/write/write_fixture.h"
#include "write/preserved_filters.h"

using namespace writetest;

namespace {

// Live head records and all well-formed records of the main store.
struct RecordCount {
  size_t Live = 0;
  size_t All = 0;
};
RecordCount CountRecords(VarStore *s) {
  RecordCount c;
  for (VarRecord *r = FirstVariable(s); r != nullptr; r = NextVariable(r, s)) c.Live++;
  VarRecord *r = s->FirstRecord;
  if (IsRecordWellFormed(r, s)) {
    for (; r != nullptr; r = NextRecord(r, s)) c.All++;
  }
  return c;
}

class ReclaimTest : public ::testing::TestWithParam<bool> {};  // param: backup area

TEST_P(ReclaimTest, RepeatedUpdatesReclaimToOneHeadPerVariable) {
  Driver d(DriverOptions{.AreaSize = 0x8000, .Backup = GetParam()});
  Content model;
  for (int i = 0; i < 8; i++) {
    std::string name = "Var" + std::to_string(i);
    ASSERT_EQ(d.Set(name, Bytes(40 + i, (uint8_t)i)), EFI_SUCCESS);
    model[VarKey{U(name), kVendorA}] = VarValue{kNvBsRt, Bytes(40 + i, (uint8_t)i)};
  }
  ASSERT_EQ(d.Set("Vol", {1, 2, 3}, kBsRt), EFI_SUCCESS);
  model[VarKey{u"Vol", kVendorA}] = VarValue{kBsRt, {1, 2, 3}};
  int reclaims = 0;
  UINT8 *freeBefore = d.Main()->FreePtr;
  for (int round = 0; round < 400; round++) {
    std::vector<uint8_t> v = Bytes(300, (uint8_t)round);
    ASSERT_EQ(d.Set("Hot", v), EFI_SUCCESS) << "round " << round;
    model[VarKey{u"Hot", kVendorA}] = VarValue{kNvBsRt, v};
    if (d.Main()->FreePtr < freeBefore) {
      reclaims++;
      // Right after a reclaim: one head record per variable, the last value.
      RecordCount c = CountRecords(d.Main());
      EXPECT_EQ(c.Live, 9u);
      EXPECT_EQ(c.All, 9u);
    }
    freeBefore = d.Main()->FreePtr;
    ASSERT_EQ(d.ReadAll(), model) << "round " << round;
    ASSERT_EQ(FirstDifference(d.FlashOfImage(), d.ImageBytes()), "") << "round " << round;
    ASSERT_EQ(sim::AuditDriver(&d.Chip(), sim::kAuditStrict | sim::kAuditSearch), "") << "round " << round;
  }
  EXPECT_GE(reclaims, 3);
  d.Reboot();
  model.erase(VarKey{u"Vol", kVendorA});
  EXPECT_EQ(d.ReadAll(), model);
}

INSTANTIATE_TEST_SUITE_P(BackupAndInPlace, ReclaimTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "WithBackup" : "InPlace"; });

// Bytes a new record may still take in the store (the space rule).
uint64_t Room(VarStore *s) {
  uint64_t end = (uint64_t)(uintptr_t)(s->StoreBase + s->StoreSize);
  uint64_t used = 16ull * (s->GuidCount + 1) + 10 + (uint64_t)(uintptr_t)s->FreePtr;
  return end > used ? end - used : 0;
}

// Fills the store with live variables until about 20 bytes are left. Only
// writes that fit are made, so no reclaim runs while filling.
void FillWithJunk(Driver &d, int *count) {
  for (*count = 0; Room(d.Main()) > 1100 + 40; (*count)++) {
    ASSERT_EQ(d.Set("Junk" + std::to_string(*count), Bytes(1100, (uint8_t)*count)), EFI_SUCCESS);
  }
  uint64_t room = Room(d.Main());
  if (room > 10 + 1 + 4 + 20) ASSERT_EQ(d.Set("Pad", Bytes(room - 10 - 1 - 4 - 20, 9)), EFI_SUCCESS);
  ASSERT_LT(Room(d.Main()), 64u);
}

TEST(ReclaimPasses, FullStoreGrowthOutcomes) {
  struct Case {
    const char *What;
    const EFI_GUID *Guid;
    size_t OldSize, NewSize;
    EFI_STATUS Want;
    bool JunkSurvives;
  } cases[] = {
      // 600 bytes of growth on a 2000-byte variable: pass 1 only, it fails.
      {"large growth of an ordinary variable", &kVendorA, 2000, 2600, EFI_OUT_OF_RESOURCES, true},
      // The same growth of a protected variable tries pass 2, which drops
      // every unprotected variable.
      {"large growth of a preserved variable", &gPreservedVendorGuid1, 2000, 2600, EFI_SUCCESS, false},
      {"large growth of a PEI-list variable", &gPeiVarListVariableGuid, 2000, 2600, EFI_SUCCESS, false},
      // Growth below 512 bytes: pass 2.
      {"small growth of an ordinary variable", &kVendorA, 2000, 2400, EFI_SUCCESS, false},
      // A variable under 1024 bytes: pass 2.
      {"small variable", &kVendorA, 100, 1000, EFI_SUCCESS, false},
      // The droppable GUID is listed, so its growth tries pass 2; the pass
      // keeps no other variable of that GUID, but the one being written is
      // written into the rebuilt store all the same.
      {"large growth of a droppable variable", &gReclaimDroppableGuid, 2000, 2600, EFI_SUCCESS, false},
  };
  for (const Case &c : cases) {
    Driver d(DriverOptions{.AreaSize = 0x10000});
    ASSERT_EQ(d.Set("Subject", Bytes(c.OldSize, 1), kNvBsRt, *c.Guid), EFI_SUCCESS);
    ASSERT_EQ(d.Set("Kept", {5}, kNvBsRt, gPreservedVendorGuid2), EFI_SUCCESS);
    int junk = 0;
    FillWithJunk(d, &junk);
    ASSERT_GT(junk, 40);
    Content before = d.ReadAll();
    std::vector<uint8_t> flashBefore = d.FlashOfImage();
    EXPECT_EQ(d.Set("Subject", Bytes(c.NewSize, 2), kNvBsRt, *c.Guid), c.Want) << c.What;
    Content after = d.ReadAll();
    if (c.Want != EFI_SUCCESS) {
      EXPECT_EQ(after, before) << c.What;
      EXPECT_EQ(FirstDifference(d.FlashOfImage(), flashBefore), "") << c.What;
      continue;
    }
    std::vector<uint8_t> v;
    ASSERT_EQ(d.Get("Subject", &v, nullptr, *c.Guid), EFI_SUCCESS) << c.What;
    EXPECT_EQ(v, Bytes(c.NewSize, 2)) << c.What;
    ASSERT_EQ(d.Get("Kept", &v, nullptr, gPreservedVendorGuid2), EFI_SUCCESS) << c.What;
    EXPECT_EQ(d.Get("Junk0", &v) == EFI_SUCCESS, c.JunkSurvives) << c.What;
    EXPECT_EQ(d.Get("Pad", &v) == EFI_SUCCESS, c.JunkSurvives) << c.What;
    EXPECT_EQ(after.size(), c.JunkSurvives ? before.size() : 2u) << c.What << ": " << Describe(after);
    d.Reboot();
    EXPECT_EQ(d.ReadAll(), after) << c.What;
  }
}

TEST(ReclaimPasses, SignatureWriteFailureThatBreaksTheStoreIsRepairedByTheNextWrite) {
  // A record whose signature was partly programmed is complete enough to be
  // stepped over; one whose link failed makes the store unappendable. In the
  // second case any following write of the store rebuilds it.
  Driver d;
  ASSERT_EQ(d.Set("A", {1}), EFI_SUCCESS);
  ASSERT_EQ(d.Set("B", {2}), EFI_SUCCESS);
  d.Chip().ResetCounters();
  d.Chip().FailProgram(3, 1);  // the link of the update of A
  d.Chip().FailErase(1);       // and the rebuild that would follow it
  EXPECT_EQ(d.Set("A", {3}), EFI_DEVICE_ERROR);
  d.Chip().ClearFaults();
  EXPECT_FALSE(StoreIsAppendable(d.Main()));
  EXPECT_EQ(FirstDifference(d.FlashOfImage(), d.ImageBytes()), "");
  EXPECT_EQ(sim::AuditDriver(&d.Chip()), "");
  std::vector<uint8_t> v;
  ASSERT_EQ(d.Set("B", {4}), EFI_SUCCESS);  // rebuilds the store
  EXPECT_TRUE(StoreIsAppendable(d.Main()));
  EXPECT_EQ(sim::AuditDriver(&d.Chip(), sim::kAuditStrict | sim::kAuditSearch), "") << "after the rebuild";
  ASSERT_EQ(d.Get("B", &v), EFI_SUCCESS);
  EXPECT_EQ(v, std::vector<uint8_t>{4});
  d.Reboot();
  ASSERT_EQ(d.Get("B", &v), EFI_SUCCESS);
  EXPECT_EQ(v, std::vector<uint8_t>{4});
}

// A commit that fails after the only copy was erased leaves other records
// (or erased space) where the old head was: clearing and restoring the old
// head's VALID bit must not touch those bytes, so the image keeps matching
// flash whichever program fails.
TEST(ReclaimPasses, FailedInPlaceCommitLeavesImageEqualToFlash) {
  for (uint64_t nth = 1; nth <= 12; nth++) {
    Driver d(DriverOptions{.AreaSize = 0x10000, .Backup = false});
    // V1 with one update, then W, then a large zero-filled V3: in the
    // rebuilt layout W's old Flags byte falls inside V3's zero data.
    ASSERT_EQ(d.Set("V1", Bytes(200, 1)), EFI_SUCCESS);
    ASSERT_EQ(d.Set("V1", Bytes(200, 2)), EFI_SUCCESS);
    ASSERT_EQ(d.Set("W", Bytes(100, 3)), EFI_SUCCESS);
    ASSERT_EQ(d.Set("V3", std::vector<uint8_t>(64797, 0)), EFI_SUCCESS);
    d.Chip().ResetCounters();
    d.Chip().FailProgram(nth);
    EFI_STATUS s = d.Set("W", Bytes(100, 4));  // does not fit: reclaim in place
    d.Chip().ClearFaults();
    EXPECT_TRUE(s == EFI_SUCCESS || s == EFI_DEVICE_ERROR) << nth << ": " << StatusName(s);
    EXPECT_EQ(FirstDifference(d.FlashOfImage(), d.ImageBytes()), "") << "failing program " << nth << ", "
                                                                       << StatusName(s);
    EXPECT_EQ(sim::AuditDriver(&d.Chip()), "") << "failing program " << nth;
    Content now = d.ReadAll();
    d.Reboot();
    EXPECT_EQ(sim::AuditDriver(&d.Chip()), "") << "failing program " << nth << ", rebooted";
    EXPECT_EQ(d.ReadAll(), now) << "failing program " << nth;
    EXPECT_EQ(d.Set("After", {1}), EFI_SUCCESS) << "failing program " << nth;
  }
}

TEST(RebuildPrimitives, CopyVariableKeepsTheDestinationsCopy) {
  Driver d(DriverOptions{.Flash = false});
  ASSERT_EQ(d.Set("X", {1, 2}), EFI_SUCCESS);
  ASSERT_EQ(d.Set("Empty", {}, kNvBsRt | EFI_VARIABLE_APPEND_WRITE), EFI_SUCCESS);
  VarStore q{};
  ASSERT_EQ(CreateScratchStore(&q, d.Main()->StoreSize, d.Main()->HeaderLength, d.Main()->StoreFlags), EFI_SUCCESS);
  EXPECT_EQ(CopyVariable(u"X", &kVendorA, d.Main(), &q), EFI_SUCCESS);
  UINT8 *free = q.FreePtr;
  EXPECT_EQ(CopyVariable(u"X", &kVendorA, d.Main(), &q), EFI_ALREADY_STARTED);
  EXPECT_EQ(CopyVariable(u"Empty", &kVendorA, d.Main(), &q), EFI_SUCCESS);
  UINT8 *free2 = q.FreePtr;
  // A variable with no data is recognised as present too.
  EXPECT_EQ(CopyVariable(u"Empty", &kVendorA, d.Main(), &q), EFI_ALREADY_STARTED);
  EXPECT_EQ(q.FreePtr, free2);
  EXPECT_GT(free2, free);
  EXPECT_EQ(CopyVariable(u"Missing", &kVendorA, d.Main(), &q), EFI_NOT_FOUND);
  EXPECT_EQ(CopyVariable(nullptr, &kVendorA, d.Main(), &q), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CopyStoreVariables(d.Main(), &q, nullptr, nullptr, nullptr), EFI_SUCCESS);
  ScratchFree(q.StoreBase);
  // Every slot is back.
  for (int i = 0; i < 3; i++) EXPECT_NE(ScratchAlloc(1), nullptr);
}

TEST(RecoverStore, MemoryStoreHasNothingToRecover) {
  Driver d(DriverOptions{.Flash = false});
  EXPECT_EQ(RecoverStore(d.Main()), EFI_SUCCESS);
  EXPECT_EQ(RecoverStore(gStore->VolatileStore), EFI_SUCCESS);
  EXPECT_EQ(RecoverStore(nullptr), EFI_UNSUPPORTED);
}

// Another agent (an update tool, the boot-time driver) wrote a complete
// store into the area this driver does not use and marked it complete
// (0x07). The next write takes it over: the preserved variables, BootOrder
// and the boot options it lists that the new store lacks are carried over
// from memory; everything else that existed only in memory is gone.
TEST(RecoverStore, StoreWrittenByAnotherAgentIsTakenOver) {
  std::vector<uint8_t> foreign;
  {
    Driver other;
    ASSERT_EQ(other.Set("FromAgent", {0xAA}), EFI_SUCCESS);
    ASSERT_EQ(other.Set("Shared", {0x01}), EFI_SUCCESS);
    foreign = other.FlashOfImage();
  }
  // Mark it complete but not taken over: stored state byte 0xF8.
  foreign[72 + 23] = 0xF8;

  Driver d;
  ASSERT_EQ(d.Set("Shared", {0x02}), EFI_SUCCESS);
  ASSERT_EQ(d.Set("OnlyMine", {0x03}), EFI_SUCCESS);
  ASSERT_EQ(d.Set("Kept", {0x04}, kNvBsRt, gPreservedVendorGuid1), EFI_SUCCESS);
  ASSERT_EQ(d.Set("ConOut", {0x05}, kNvBsRt, gEfiGlobalVariableGuid), EFI_SUCCESS);
  ASSERT_EQ(d.Set("BootOrder", {0x03, 0x00, 0x01, 0x00}, kNvBsRt, gEfiGlobalVariableGuid), EFI_SUCCESS);
  ASSERT_EQ(d.Set("Boot0003", {0x33}, kNvBsRt, gEfiGlobalVariableGuid), EFI_SUCCESS);
  ASSERT_EQ(d.Set("Boot0002", {0x22}, kNvBsRt, gEfiGlobalVariableGuid), EFI_SUCCESS);
  ASSERT_EQ(d.Set("Vol", {0x06}, kBsRt), EFI_SUCCESS);
  uint64_t unused = gFlash->Area.BackupArea;
  uint64_t own = gFlash->Area.MainArea;
  ASSERT_NE(unused, 0u);
  d.Chip().Poke(unused, foreign);

  EXPECT_EQ(d.Set("Trigger", {0x07}), EFI_SUCCESS);
  Content want;
  want[VarKey{u"FromAgent", kVendorA}] = VarValue{kNvBsRt, {0xAA}};
  want[VarKey{u"Shared", kVendorA}] = VarValue{kNvBsRt, {0x01}};  // flash's value wins
  want[VarKey{u"Kept", gPreservedVendorGuid1}] = VarValue{kNvBsRt, {0x04}};
  want[VarKey{u"ConOut", gEfiGlobalVariableGuid}] = VarValue{kNvBsRt, {0x05}};
  want[VarKey{u"BootOrder", gEfiGlobalVariableGuid}] = VarValue{kNvBsRt, {0x03, 0x00, 0x01, 0x00}};
  want[VarKey{u"Boot0003", gEfiGlobalVariableGuid}] = VarValue{kNvBsRt, {0x33}};  // listed; Boot0001 missing
  want[VarKey{u"Trigger", kVendorA}] = VarValue{kNvBsRt, {0x07}};
  want[VarKey{u"Vol", kVendorA}] = VarValue{kBsRt, {0x06}};  // the volatile store is not touched
  EXPECT_EQ(d.ReadAll(), want) << Describe(d.ReadAll());
  EXPECT_EQ(gFlash->Area.MainArea, unused);
  // The replaced area is superseded, the taken-over one in use: the next
  // start-up cannot go back to the replaced store.
  EXPECT_EQ(*d.Chip().Data(own + 72 + 23), 0xE0);
  EXPECT_EQ(*d.Chip().Data(unused + 72 + 23), 0xF0);
  EXPECT_EQ(FirstDifference(d.FlashOfImage(), d.ImageBytes()), "");

  want.erase(VarKey{u"Vol", kVendorA});
  d.Reboot();
  EXPECT_EQ(d.ReadAll(), want) << Describe(d.ReadAll());
}

// Flash that no longer matches the image (someone damaged the area in use)
// is reloaded and every variable the image had is re-applied.
TEST(RecoverStore, DamagedAreaGetsEveryVariableBack) {
  for (bool backup : {true, false}) {
    Driver d(DriverOptions{.Backup = backup});
    ASSERT_EQ(d.Set("One", {1}), EFI_SUCCESS);
    ASSERT_EQ(d.Set("Two", {2, 2}), EFI_SUCCESS);
    Content before = d.ReadAll();
    // Someone erased the first block of the area in use (its headers and
    // the first records) behind the driver's back.
    d.Chip().Fill(gFlash->Area.MainArea, 0x1000, 0xFF);
    EXPECT_EQ(RecoverStore(d.Main()), STORE_STATUS_FORMATTED) << backup;
    EXPECT_EQ(d.ReadAll(), before) << backup;
    EXPECT_EQ(RecoverStore(d.Main()), EFI_SUCCESS) << backup;
    ASSERT_EQ(d.Set("Three", {3}), EFI_SUCCESS) << backup;
    before = d.ReadAll();
    d.Reboot();
    EXPECT_EQ(d.ReadAll(), before) << backup;
  }
}

}  // namespace

namespace {

// The 257th distinct GUID is stored in full in its record; a rebuild keeps
// that form (and the table at 256 entries) and every variable readable.
TEST(GuidTable, TheTwoHundredFiftySeventhGuidIsStoredInFull) {
  for (bool backup : {true, false}) {
    Driver d(DriverOptions{.AreaSize = 0x10000, .Backup = backup});
    auto guid = [](int i) {
      EFI_GUID g = kVendorA;
      g.Data1 = 0x10000000u + (uint32_t)i;
      return g;
    };
    for (int i = 0; i < 257; i++) ASSERT_EQ(d.Set("G", {(uint8_t)i}, kNvBsRt, guid(i)), EFI_SUCCESS) << i;
    EXPECT_EQ(d.Main()->GuidCount, 256);
    VarRecord *last = d.Main()->FreePtr - d.Main()->LastRecordSize;
    EXPECT_EQ(last[9] & NVAR_FLAG_GUID, NVAR_FLAG_GUID);
    const EFI_GUID g256 = guid(256);
    EXPECT_EQ(0, std::memcmp(last + 10, &g256, 16));
    // Fill with updates until the store is rebuilt, then check every value.
    UINT8 *free = d.Main()->FreePtr;
    for (int round = 0; d.Main()->FreePtr >= free && round < 2000; round++) {
      free = d.Main()->FreePtr;
      ASSERT_EQ(d.Set("Churn", Bytes(500, (uint8_t)round)), EFI_SUCCESS);
    }
    ASSERT_LT(d.Main()->FreePtr, free) << "no rebuild happened";
    EXPECT_EQ(d.Main()->GuidCount, 256);
    EXPECT_EQ(sim::AuditDriver(&d.Chip(), sim::kAuditStrict | sim::kAuditSearch), "");
    d.Reboot();
    EXPECT_EQ(sim::AuditDriver(&d.Chip(), sim::kAuditStrict | sim::kAuditSearch), "") << "rebooted";
    for (int i = 0; i < 257; i++) {
      std::vector<uint8_t> v;
      ASSERT_EQ(d.Get("G", &v, nullptr, guid(i)), EFI_SUCCESS) << i;
      EXPECT_EQ(v, std::vector<uint8_t>{(uint8_t)i}) << i;
    }
    VarRecord *full = FindVariableInStore(u"G", &g256, d.Main(), nullptr);
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(full[9] & NVAR_FLAG_GUID, NVAR_FLAG_GUID);
  }
}

// A rebuild erases only the blocks of the target area that hold anything
// (of the 16 blocks of each area, those the headers and records took), in
// both directions. What flash holds afterwards is the compacted store, read
// back whole by the next boot.
TEST(Reclaim, ErasesOnlyTheBlocksThatAreNotBlank) {
  DriverOptions o;
  o.AreaSize = 0x10000;
  Driver d(o);
  for (int i = 0; i < 40; i++) ASSERT_EQ(d.Set("Var" + std::to_string(i), Bytes(100, (uint8_t)i)), EFI_SUCCESS);
  Content before = d.ReadAll();
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round == 0 ? "into the backup area" : "back into the first area");
    uint64_t target = gFlash->Area.BackupArea;
    uint64_t programmed = 0;
    for (uint64_t b = 0; b < o.AreaSize; b += 0x1000) programmed += d.Chip().IsErased(target + b, 0x1000) ? 0 : 1;
    EXPECT_LT(programmed, 4u) << "headers and 40 records take at most three blocks";
    sim::FlashChip::Counters c0 = d.Chip().Stats();
    VarStore q{};
    ASSERT_EQ(BuildCompactedStore(d.Main(), nullptr, nullptr, &q, nullptr), EFI_SUCCESS);
    EFI_STATUS s = CommitStore(d.Main(), &q);
    ScratchFree(q.StoreBase);
    ASSERT_EQ(s, EFI_SUCCESS);
    EXPECT_EQ(d.Chip().Stats().BlocksErased - c0.BlocksErased, programmed);
    EXPECT_EQ(gFlash->Area.MainArea, target);
    EXPECT_EQ(FirstDifference(d.FlashOfImage(), d.ImageBytes()), "");
    d.Reboot();
    EXPECT_EQ(d.ReadAll(), before);
  }
}

}  // namespace

TEST(ReclaimPasses, ProgrammedBytesUnderTheNextRecordAreNeverProgrammedOver) {
  // The free space is read only where the next write programs: the record
  // at the free pointer and, for a new GUID, the next GuidTable slot. A byte
  // already programmed anywhere there (put into flash and image alike, where
  // no scan would leave one) sends the write to a rebuild instead.
  static constexpr EFI_GUID kVendorC = {0xC0C0C0C0, 0x1, 0x2, {3, 3, 3, 3, 3, 3, 3, 3}};
  struct Case {
    const char *What;
    const char *Name;
    const EFI_GUID *Guid;
    bool InSlot;      // the byte lies in the next GuidTable slot
    size_t Offset;    // from the free pointer (or from the slot's first byte)
  } cases[] = {
      // "Var" is updated: a 14-byte data-only record.
      {"update: signature", "Var", &kVendorA, false, 0},
      {"update: Next", "Var", &kVendorA, false, 7},
      {"update: Flags", "Var", &kVendorA, false, 9},
      {"update: last data byte", "Var", &kVendorA, false, 13},
      // "New" is created under a GUID the table has: 10 + 1 + 4 + 4 bytes.
      {"create: name", "New", &kVendorA, false, 12},
      {"create: last data byte", "New", &kVendorA, false, 18},
      // Under a new GUID, its table entry is programmed too.
      {"create, new GUID: slot's first byte", "New", &kVendorC, true, 0},
      {"create, new GUID: slot's last byte", "New", &kVendorC, true, 15},
  };
  for (const Case &c : cases) {
    Driver d;
    ASSERT_EQ(d.Set("Keep", {9, 9}, kNvBsRt, kVendorB), EFI_SUCCESS);
    ASSERT_EQ(d.Set("Var", {1, 1, 1}), EFI_SUCCESS);
    ASSERT_TRUE(StoreIsAppendable(d.Main())) << c.What;
    VarStore *s = d.Main();
    uint8_t *at = c.InSlot ? s->GuidTableTop - 16 * (size_t)s->GuidCount + c.Offset : s->FreePtr + c.Offset;
    const uint8_t programmed = 0x5A;
    *at = programmed;
    d.Chip().Poke(gFlash->Area.MainArea + (uint64_t)(at - d.Image()), &programmed, 1);
    d.Chip().ResetCounters();

    EXPECT_EQ(d.Set(c.Name, {2, 2, 2, 2}, kNvBsRt, *c.Guid), EFI_SUCCESS) << c.What;
    EXPECT_GT(d.Chip().Stats().BlocksErased, 0u) << c.What << ": the write was not turned into a rebuild";
    EXPECT_EQ(FirstDifference(d.FlashOfImage(), d.ImageBytes()), "") << c.What;
    EXPECT_EQ(sim::AuditDriver(&d.Chip(), sim::kAuditStrict | sim::kAuditSearch), "") << c.What;
    Content want = {{VarKey{u"Keep", kVendorB}, VarValue{kNvBsRt, {9, 9}}},
                    {VarKey{u"Var", kVendorA}, VarValue{kNvBsRt, {1, 1, 1}}}};
    want[VarKey{writetest::U(c.Name), *c.Guid}] = VarValue{kNvBsRt, {2, 2, 2, 2}};
    EXPECT_EQ(d.ReadAll(), want) << c.What << ": " << Describe(d.ReadAll());
    d.Reboot();
    EXPECT_EQ(d.ReadAll(), want) << c.What << " after a reboot";
  }
}
