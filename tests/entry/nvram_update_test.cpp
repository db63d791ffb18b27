// The NVRAM update interface: merging the preserved variables into a new
// firmware's NVRAM image, and moving the main store to new flash areas
// (refusals that leave everything as it was, and a move to an area twice as
// large that replaces the image and the scratch pool from SMRAM).
#include <gtest/gtest.h>

#include "entry_fixture.h"
#include "platform/guids.h"
#include "sim/flash_device_protocol.h"
#include "sim/smm_platform.h"
#include "sim/varstore_binding.h"
#include "store/driver_state.h"
#include "store/variable_read.h"
#include "write/nvram_update.h"
#include "write/scratch_pool.h"

using namespace entrytest;

namespace {

const EFI_GUID &G = gEfiGlobalVariableGuid;
const EFI_GUID &Db = gEfiImageSecurityDatabaseGuid;

// What the running store holds before an update: preserved variables, the
// boot options, and variables an update may drop.
std::vector<Planted> CurrentVariables() {
  return {
      {"PK", G, kTimeAuth, {0x01, 0x01}},
      {"KEK", G, kTimeAuth, {0x02}},
      {"db", Db, kTimeAuth, {0x03, 0x03, 0x03}},
      {"dbx", Db, kTimeAuth, {0x04}},
      {"ConIn", G, kNvBsRt, {0x05}},
      {"BootOrder", G, kNvBsRt, Le16List({0x0001, 0x0004})},
      {"Boot0001", G, kNvBsRt, {0x11}},
      {"Boot0004", G, kNvBsRt, {0x14}},
      {"Boot0002", G, kNvBsRt, {0x12}},  // not listed: not carried over
      {"Setup", kVendor, kNvBsRt, {0x20, 0x21}},
  };
}

Content AsContent(const std::vector<Planted> &vars) {
  Content c;
  for (const Planted &p : vars) c[VarKey{U(p.name), p.guid}] = VarValue{p.attributes, p.data};
  return c;
}

// Every variable of one store, read with the store-level services.
Content ReadStore(VarStore *s) {
  Content c;
  std::vector<CHAR16> name(1024, 0);
  EFI_GUID guid{};
  for (;;) {
    UINTN size = name.size() * 2;
    if (GetNextNameInStore(&size, name.data(), &guid, s) != EFI_SUCCESS) break;
    VarValue v;
    UINTN dsize = 0x10000;
    v.Data.resize(dsize);
    if (GetVariableFromStore(name.data(), &guid, &v.Attributes, &dsize, v.Data.data(), s, nullptr) != EFI_SUCCESS) {
      v.Attributes = 0xDEAD;
    }
    v.Data.resize(dsize);
    c[VarKey{std::u16string(name.data()), guid}] = v;
  }
  return c;
}

// The new firmware's NVRAM image as an update agent hands it over: a
// formatted volume whose raw FFS file holds the store.
std::vector<uint8_t> NvramVolume(size_t size, const std::vector<Planted> &vars) {
  std::vector<uint8_t> image = BuildStoreImage(size, vars, 1, STORE_FLAG_NON_VOLATILE);
  UINT32 h = FvHeaderLength(image.data(), image.size());
  std::memcpy(image.data() + h + FFS_OFFSET_NAME, &gNvarStoreFileGuid, 16);
  image[h + FFS_OFFSET_TYPE] = FFS_FILE_TYPE_RAW;
  WriteLe24(image.data() + h + FFS_OFFSET_SIZE, (UINT32)(size - h));
  return image;
}

Content Without(Content c, std::initializer_list<const char *> names) {
  for (const char *n : names) {
    for (auto it = c.begin(); it != c.end();) it = it->first.Name == U(n) ? c.erase(it) : std::next(it);
  }
  return c;
}

// ---- MergePreservedVariables ----

class MergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = std::make_unique<Driver>();
    for (const Planted &p : CurrentVariables()) PlantInMain(p);
  }
  EFI_STATUS Merge(std::vector<uint8_t> &image, bool commit) {
    return gNvramUpdateInterface.MergePreservedVariables(&gNvramUpdateInterface, image.data(), image.size(), commit);
  }
  VarStore Over(std::vector<uint8_t> &image) {
    VarStore s{};
    s.StoreBase = image.data();
    s.StoreSize = image.size();
    s.HeaderLength = FvHeaderLength(image.data(), image.size()) + FFS_FILE_HEADER_SIZE;
    s.StoreFlags = STORE_FLAG_NON_VOLATILE;
    OpenStore(&s);
    return s;
  }
  std::unique_ptr<Driver> d_;
};

// The new image keeps its own variables and values and gains the preserved
// ones it lacks; without commit the running store does not change.
TEST_F(MergeTest, PreservedVariablesJoinTheNewImage) {
  const std::vector<Planted> fresh = {
      {"PK", G, kTimeAuth, {0x99}},  // the new image's own value wins
      {"NewSetting", kVendor, kNvBsRt, {0x77}},
  };
  std::vector<uint8_t> image = NvramVolume(d_->Options().AreaSize, fresh);
  Content before = d_->ReadNonVolatile();
  std::vector<uint8_t> flash = d_->FlashOfImage();
  ASSERT_EQ(StatusName(Merge(image, false)), StatusName(EFI_SUCCESS));

  Content want = Without(AsContent(CurrentVariables()), {"Boot0002", "Setup"});
  want[VarKey{u"PK", G}] = VarValue{kTimeAuth, {0x99}};
  want[VarKey{u"NewSetting", kVendor}] = VarValue{kNvBsRt, {0x77}};
  VarStore merged = Over(image);
  Content got = ReadStore(&merged);
  EXPECT_EQ(got, want) << writetest::Describe(got);
  EXPECT_EQ(d_->ReadNonVolatile(), before);
  EXPECT_EQ(d_->FlashOfImage(), flash);

  // With commit the merged content becomes the store's.
  std::vector<uint8_t> again = NvramVolume(d_->Options().AreaSize, fresh);
  ASSERT_EQ(StatusName(Merge(again, true)), StatusName(EFI_SUCCESS));
  d_->Reboot();
  EXPECT_EQ(d_->ReadNonVolatile(), want) << writetest::Describe(d_->ReadNonVolatile());
}

TEST_F(MergeTest, Refusals) {
  const size_t n = d_->Options().AreaSize;
  struct Case {
    const char *what;
    std::function<std::vector<uint8_t>()> image;
    bool commit;
    EFI_STATUS expect;
  };
  const Case cases[] = {
      {"commit with another size", [&] { return NvramVolume(n / 2, {}); }, true, EFI_BAD_BUFFER_SIZE},
      {"no volume header", [&] { return std::vector<uint8_t>(n, 0xFF); }, false, EFI_VOLUME_CORRUPTED},
      {"FvLength not the image size",
       [&] {
         auto v = NvramVolume(n, {});
         WriteLe64(v.data() + FV_OFFSET_FV_LENGTH, n * 2);
         return v;
       },
       false, EFI_VOLUME_CORRUPTED},
      {"too short for a header", [&] { return std::vector<uint8_t>(40, 0); }, false, EFI_VOLUME_CORRUPTED},
      {"records name more GUIDs than the image holds",
       [&] {
         // One head record whose GUID index 255 puts the GUID table (256
         // entries, 4 KiB) below the image's start.
         auto v = NvramVolume(0x1000, {});
         const std::vector<uint8_t> record = {'N', 'V', 'A', 'R', 14, 0, 0xFF, 0xFF, 0xFF, 0x83, 0xFF, 'A', 0, 1};
         std::copy(record.begin(), record.end(), v.begin() + 96);
         return v;
       },
       false, EFI_VOLUME_CORRUPTED},
  };
  Content before = d_->ReadNonVolatile();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> image = c.image();
    std::vector<uint8_t> copy = image;
    EXPECT_EQ(StatusName(Merge(image, c.commit)), StatusName(c.expect));
    EXPECT_EQ(image, copy);
  }
  std::vector<uint8_t> image = NvramVolume(n, {});
  EXPECT_EQ(gNvramUpdateInterface.MergePreservedVariables(&gNvramUpdateInterface, nullptr, n, FALSE),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(gNvramUpdateInterface.MergePreservedVariables(&gNvramUpdateInterface, image.data(), 0, FALSE),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(d_->ReadNonVolatile(), before);
}

// Images a merge could spoil for a fresh reader, each holding the variable
// Keep behind a damaged first record:
//  - leftovers in the top GUID-table entries that hold record-like bytes: a
//    merge that adds GUID entries below them makes a scan take them for
//    records and end the record area among them, where the walk past the
//    damaged record resumes;
//  - programmed bytes between Keep and the free space: no walk from Keep
//    reaches the end of the records, so the walk resumes at Keep as the
//    first usable record; a record written behind those bytes reaches the
//    end, and the walk would resume there instead.
// Either way Keep and the records before the new ones would be hidden. The
// merge must carry the preserved variables readably and keep Keep, or
// refuse and leave the image untouched.
TEST_F(MergeTest, ImagesWithDamageLoseNothing) {
  const size_t n = 0x2000;
  std::vector<uint8_t> leftovers = NvramVolume(n, {});
  LayOutLeftoversAboveRecords(leftovers);
  std::vector<uint8_t> stray = NvramVolume(n, {});
  LayOutLeftoversAboveRecords(stray);
  std::fill(stray.end() - 8 * 16, stray.end() - 16, 0xFF);  // no leftovers above the records
  std::fill(stray.begin() + 0x200, stray.begin() + 0x205, 0x5A);  // stray bytes behind Keep

  for (std::vector<uint8_t> *image : {&leftovers, &stray}) {
    SCOPED_TRACE(image == &leftovers ? "leftovers above the records" : "stray bytes behind the records");
    // What the image shows before the merge (which of Keep and the leftover
    // record J a reader shows in front of leftovers is the reader's resume
    // rule, judged elsewhere) is what it shows after, with the preserved
    // variables added.
    Content held;
    {
      VarStore s = Over(*image);
      held = ReadStore(&s);
      ASSERT_FALSE(held.empty()) << "the image shows none of its records";
    }
    if (image == &stray) ASSERT_EQ((held[VarKey{u"Keep", kVendor}]), LeftoversImageKeep()) << writetest::Describe(held);
    const std::vector<uint8_t> copy = *image;
    const EFI_STATUS status = Merge(*image, false);
    if (status == EFI_SUCCESS) {
      Content want = held;
      for (const auto &[key, value] : Without(AsContent(CurrentVariables()), {"Boot0002", "Setup"})) want[key] = value;
      VarStore merged = Over(*image);
      Content got = ReadStore(&merged);
      EXPECT_EQ(got, want) << writetest::Describe(got);
    } else {
      EXPECT_TRUE(status == EFI_OUT_OF_RESOURCES || status == EFI_VOLUME_CORRUPTED) << StatusName(status);
      EXPECT_EQ(*image, copy);
    }
  }
}

// ---- RelocateNvram ----

// A driver whose main image and scratch pool come from SMRAM pages of the
// simulated platform, over one flash chip that holds several areas.
class RelocationRig {
 public:
  static constexpr uint64_t kChipBase = 0xFF000000ull;
  static constexpr uint64_t kChipSize = 0x40000;
  static constexpr uint64_t kAreaSize = 0x8000;

  RelocationRig() : chip_(kChipBase, kChipSize), service_(chip_) { Boot(kChipBase, kChipBase + kAreaSize, kAreaSize); }

  // Start-up over the given areas: SMRAM image and pool, LoadArea, the store
  // array with the volatile store, the name cache, the NVRAM region.
  void Boot(uint64_t main, uint64_t backup, uint64_t size) {
    VarstoreContextReset();
    sim::BindVarstorePlatform(platform_);
    ASSERT_EQ(ScratchPoolAllocate(3 * size), EFI_SUCCESS);
    EFI_PHYSICAL_ADDRESS image = 0;
    ASSERT_EQ(gPlatform->Smst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, EFI_SIZE_TO_PAGES(size),
                                                &image),
              EFI_SUCCESS);
    FlashAreaInit(main, backup, service_.Device());
    VarStore m{};
    m.StoreBase = (UINT8 *)(UINTN)image;
    m.StoreSize = size;
    m.StoreFlags = STORE_FLAG_NON_VOLATILE;
    m.Ops = &gFlash->Area.Ops;
    EFI_STATUS s = m.Ops->LoadArea(m.Ops, m.StoreBase, size, FALSE, &m.HeaderLength);
    ASSERT_FALSE(EFI_ERROR(s));
    OpenStore(&m);
    BuildStoreArray(&m);
    volatile_.assign(0x2000, 0xFF);
    VarStore &v = gStore->StoreArray[gStore->StoreCount++];
    v = VarStore{};
    v.StoreBase = volatile_.data();
    v.StoreSize = volatile_.size();
    v.Ops = &MemoryStoreOps;
    OpenStore(&v);
    ScanStore(&v);
    gStore->VolatileStore = &v;
    pool_.assign(NAME_CACHE_POOL_SIZE, 0);
    NameCacheInstall(pool_.data(), pool_.size());
    NameCacheRebuild();
    gNvramUpdate->NvramRegionBase = kChipBase;
    gNvramUpdate->NvramRegionLength = kChipSize;
  }

  sim::SmmPlatform &Platform() { return platform_; }
  sim::FlashChip &Chip() { return chip_; }
  VarStore *Main() { return gStore->MainStore; }

  EFI_STATUS Relocate(uint64_t main, uint64_t backup, uint64_t size) {
    return gNvramUpdateInterface.RelocateNvram(&gNvramUpdateInterface, main, backup, size);
  }
  void PutArea(uint64_t address, const std::vector<uint8_t> &bytes) {
    std::memcpy(chip_.Data(address), bytes.data(), bytes.size());
  }
  Content ReadNonVolatile() {
    Content all = ReadStore(Main());
    return all;
  }

 private:
  sim::SmmPlatform platform_;
  sim::FlashChip chip_;
  sim::FlashDeviceService service_;
  std::vector<uint8_t> volatile_, pool_;
};

struct Snapshot {
  uint64_t mainArea, backupArea;
  UINT8 *base;
  uint64_t size;
  Content content;
};
Snapshot Take(RelocationRig &r) {
  return {gFlash->Area.MainArea, gFlash->Area.BackupArea, r.Main()->StoreBase, r.Main()->StoreSize,
          r.ReadNonVolatile()};
}

TEST(RelocateNvram, RefusalsLeaveEverythingAsItWas) {
  constexpr uint64_t B = RelocationRig::kChipBase;
  constexpr uint64_t N = RelocationRig::kAreaSize;
  struct Case {
    const char *what;
    uint64_t main, backup, size;
    std::function<void(RelocationRig &)> prepare;
    EFI_STATUS expect;
  };
  auto formatMain = [](uint64_t at, uint64_t size) {
    return [=](RelocationRig &r) { r.PutArea(at, NvramVolume(size, {})); };
  };
  const Case cases[] = {
      {"no NVRAM region known", B + 0x10000, 0, N,
       [&](RelocationRig &r) {
         formatMain(B + 0x10000, N)(r);
         gNvramUpdate->NvramRegionBase = 0;
         gNvramUpdate->NvramRegionLength = 0;
       },
       EFI_SECURITY_VIOLATION},
      {"main area beyond the region", B + 0x40000 - N / 2, 0, N, nullptr, EFI_SECURITY_VIOLATION},
      {"main area below the region", B - 0x1000, 0, N, nullptr, EFI_SECURITY_VIOLATION},
      {"main area wraps", ~0ull - 0xFFF, 0, N, nullptr, EFI_SECURITY_VIOLATION},
      {"backup area beyond the region", B + 0x10000, B + 0x3C000, N, formatMain(B + 0x10000, N),
       EFI_SECURITY_VIOLATION},
      {"backup area overlaps the main area", B + 0x10000, B + 0x14000, N, formatMain(B + 0x10000, N),
       EFI_SECURITY_VIOLATION},
      {"backup area not erased", B + 0x10000, B + 0x20000, N,
       [&](RelocationRig &r) {
         formatMain(B + 0x10000, N)(r);
         r.Chip().Data(B + 0x20000 + N - 1)[0] = 0x00;
       },
       EFI_SECURITY_VIOLATION},
      {"backup area not erased, area twice as large", B + 0x10000, B + 0x20000, 2 * N,
       [&](RelocationRig &r) {
         formatMain(B + 0x10000, 2 * N)(r);
         r.Chip().Data(B + 0x20000 + 5)[0] = 0xFE;
       },
       EFI_SECURITY_VIOLATION},
      {"main area not formatted", B + 0x10000, 0, N, nullptr, EFI_SECURITY_VIOLATION},
      {"main area's file is not the store's", B + 0x10000, 0, N,
       [&](RelocationRig &r) {
         auto v = NvramVolume(N, {});
         v[FvHeaderLength(v.data(), v.size()) + FFS_OFFSET_TYPE] = 0x02;
         r.PutArea(B + 0x10000, v);
       },
       EFI_SECURITY_VIOLATION},
      {"main area's file does not fill the volume", B + 0x10000, 0, N, formatMain(B + 0x10000, N / 2),
       EFI_SECURITY_VIOLATION},
      {"main area unreadable", B + 0x10000, 0, N,
       [&](RelocationRig &r) {
         formatMain(B + 0x10000, N)(r);
         r.Chip().FailRead(r.Chip().Stats().Reads + 1);
       },
       EFI_SECURITY_VIOLATION},
      {"size 0", B + 0x10000, 0, 0, nullptr, EFI_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    RelocationRig r;
    for (const Planted &p : CurrentVariables()) PlantInMain(p);
    if (c.prepare) c.prepare(r);
    Snapshot before = Take(r);
    EXPECT_EQ(StatusName(r.Relocate(c.main, c.backup, c.size)), StatusName(c.expect));
    Snapshot after = Take(r);
    EXPECT_EQ(after.mainArea, before.mainArea);
    EXPECT_EQ(after.backupArea, before.backupArea);
    EXPECT_EQ(after.base, before.base);
    EXPECT_EQ(after.size, before.size);
    EXPECT_EQ(after.content, before.content);
    EXPECT_EQ(gFlash->Scratch.InUse, 0);
  }
}

TEST(RelocateNvram, OnlyAFlashStoreMoves) {
  DriverOptions o;
  o.Flash = false;
  Driver d(o);
  EXPECT_EQ(gNvramUpdateInterface.RelocateNvram(&gNvramUpdateInterface, 0xFF010000ull, 0, 0x8000), EFI_UNSUPPORTED);
}

// The new areas are twice as large: the main image and the scratch pool are
// replaced by larger SMRAM buffers, the preserved variables and boot options
// come along into what the new main area holds, and the larger store is
// usable at once and after a restart.
TEST(RelocateNvram, MoveToAnAreaTwiceAsLarge) {
  constexpr uint64_t B = RelocationRig::kChipBase;
  constexpr uint64_t N = 2 * RelocationRig::kAreaSize;
  constexpr uint64_t M2 = B + 0x10000, B2 = B + 0x20000;
  RelocationRig r;
  // The old store has a defaults container; so has the new area, with other
  // default values, which must be the ones read afterwards.
  const auto oldDefaults = BuildStoreImage(0x100, {{"Dflt", kVendor, kNvBsRt, {0xA0}}});
  const auto newDefaults = BuildStoreImage(0x100, {{"Dflt", kVendor, kNvBsRt, {0xB0}}});
  ASSERT_EQ(Entry("StdDefaults", gDefaultsVariableGuid, kNvBs, oldDefaults), EFI_SUCCESS);
  r.Boot(B, B + RelocationRig::kAreaSize, RelocationRig::kAreaSize);  // opens the default store
  for (const Planted &p : CurrentVariables()) PlantInMain(p);
  r.PutArea(M2, NvramVolume(N, {{"Fresh", kVendor, kNvBsRt, {0xF0}},
                                 {"StdDefaults", gDefaultsVariableGuid, kNvBs, newDefaults}}));
  std::vector<uint8_t> dflt;
  UINTN size = 16;
  dflt.resize(size);
  ASSERT_EQ(GetVariableCore(u"Dflt", &kVendor, nullptr, &size, dflt.data()), EFI_SUCCESS);
  ASSERT_EQ(dflt[0], 0xA0);

  UINT8 *oldBase = r.Main()->StoreBase;
  UINT8 *oldPool = gFlash->Scratch.Base;
  ASSERT_EQ(StatusName(r.Relocate(M2, B2, N)), StatusName(EFI_SUCCESS));

  EXPECT_EQ(gFlash->Area.MainArea, M2);
  EXPECT_EQ(gFlash->Area.BackupArea, B2);
  EXPECT_EQ(r.Main()->StoreSize, N);
  EXPECT_NE(r.Main()->StoreBase, oldBase);
  EXPECT_TRUE(r.Platform().InSmram(r.Main()->StoreBase, N));
  EXPECT_EQ(gFlash->Scratch.Size, 3 * N);
  EXPECT_NE(gFlash->Scratch.Base, oldPool);
  EXPECT_TRUE(r.Platform().InSmram(gFlash->Scratch.Base, 3 * N));
  EXPECT_EQ(ScratchSlotSize(), N);

  Content want = Without(AsContent(CurrentVariables()), {"Boot0002", "Setup"});
  want[VarKey{u"Fresh", kVendor}] = VarValue{kNvBsRt, {0xF0}};
  want[VarKey{u"StdDefaults", gDefaultsVariableGuid}] = VarValue{kNvBs, newDefaults};
  EXPECT_EQ(r.ReadNonVolatile(), want) << writetest::Describe(r.ReadNonVolatile());
  // The default store follows the new image.
  size = 16;
  ASSERT_EQ(GetVariableCore(u"Dflt", &kVendor, nullptr, &size, dflt.data()), EFI_SUCCESS);
  EXPECT_EQ(dflt[0], 0xB0);

  // A variable larger than the whole old area now fits.
  std::vector<uint8_t> big(RelocationRig::kAreaSize + 0x1000, 0x3C);
  ASSERT_EQ(StatusName(Entry("Big", kVendor, kNvBsRt, big)), StatusName(EFI_SUCCESS));
  want[VarKey{u"Big", kVendor}] = VarValue{kNvBsRt, big};

  // A restart from the new areas finds the same store.
  r.Boot(M2, B2, N);
  EXPECT_EQ(r.ReadNonVolatile(), want) << writetest::Describe(r.ReadNonVolatile());
}

// When the new main area cannot be loaded the image goes back to what the
// driver had, at its old size, and so do the areas whose flash it describes:
// every variable still reads as before, and writes go on in the old area.
TEST(RelocateNvram, FailedLoadKeepsTheOldVariables) {
  constexpr uint64_t B = RelocationRig::kChipBase;
  for (uint64_t n : {RelocationRig::kAreaSize, 2 * RelocationRig::kAreaSize}) {
    SCOPED_TRACE(n);
    RelocationRig r;
    for (const Planted &p : CurrentVariables()) PlantInMain(p);
    r.PutArea(B + 0x10000, NvramVolume(n, {}));
    Content before = r.ReadNonVolatile();
    const uint64_t oldSize = r.Main()->StoreSize;
    const uint64_t oldMain = gFlash->Area.MainArea, oldBackup = gFlash->Area.BackupArea;
    // Reads: the new backup area, the new main area (both checks), then the
    // first read of the load.
    r.Chip().FailRead(r.Chip().Stats().Reads + 3);
    EXPECT_TRUE(EFI_ERROR(r.Relocate(B + 0x10000, B + 0x20000, n)));
    EXPECT_EQ(gFlash->Area.MainArea, oldMain);
    EXPECT_EQ(gFlash->Area.BackupArea, oldBackup);
    EXPECT_EQ(r.Main()->StoreSize, oldSize);
    EXPECT_EQ(r.ReadNonVolatile(), before);
    std::vector<uint8_t> v;
    UINTN size = 16;
    v.resize(size);
    EXPECT_EQ(GetVariableCore(u"Setup", &kVendor, nullptr, &size, v.data()), EFI_SUCCESS);
    EXPECT_EQ(gFlash->Scratch.InUse, 0);
  }
}

// FUZZ REGRESSION. The new main area is a formatted volume with no room for
// the preserved variables: the copy failed after the areas had switched,
// and the driver ran on in the new area without PK, KEK, the databases and
// the boot options, with nothing left to copy them from on a second attempt
// (the old area still held them; nothing read it). Undone as a failed load
// is: areas, image, size and every variable stay as they were, writes go on
// in the old area, and once the new area has room the second attempt moves
// the store with its preserved variables.
TEST(RelocateNvram, FailedCopyKeepsTheOldVariables) {
  constexpr uint64_t B = RelocationRig::kChipBase;
  constexpr uint64_t M2 = B + 0x10000, B2 = B + 0x20000;
  for (uint64_t n : {RelocationRig::kAreaSize, 2 * RelocationRig::kAreaSize}) {
    SCOPED_TRACE(n);
    RelocationRig r;
    for (const Planted &p : CurrentVariables()) PlantInMain(p);
    // One variable of the new firmware fills the new store to within a few
    // bytes, less than any preserved record needs.
    sim::StoreImageBuilder probe = sim::StoreImageBuilder::NvramArea(n);
    sim::HeadSpec filler;
    filler.Name = u"Filler";
    filler.Guid = kVendor;
    filler.Runtime = true;
    probe.Head(filler);
    const size_t room = n - GUID_TABLE_ENTRY_SIZE * probe.GuidCount() - probe.FreeOffset();
    r.PutArea(M2, NvramVolume(n, {{"Filler", kVendor, kNvBsRt, std::vector<uint8_t>(room - 8, 0x5A)}}));

    const Content before = r.ReadNonVolatile();
    UINT8 *const base = r.Main()->StoreBase;
    const uint64_t oldSize = r.Main()->StoreSize;
    const uint64_t oldMain = gFlash->Area.MainArea, oldBackup = gFlash->Area.BackupArea;
    EXPECT_EQ(StatusName(r.Relocate(M2, B2, n)), StatusName(EFI_OUT_OF_RESOURCES));
    EXPECT_EQ(gFlash->Area.MainArea, oldMain);
    EXPECT_EQ(gFlash->Area.BackupArea, oldBackup);
    EXPECT_EQ(r.Main()->StoreBase, base);
    EXPECT_EQ(r.Main()->StoreSize, oldSize);
    EXPECT_EQ(r.ReadNonVolatile(), before) << writetest::Describe(r.ReadNonVolatile());
    EXPECT_EQ(gFlash->Scratch.InUse, 0);
    EXPECT_EQ(r.Platform().Memory().BadFrees(), 0u);

    // The driver writes on in the old area: a restart from it shows the write.
    ASSERT_EQ(StatusName(Entry("AfterFailure", kVendor, kNvBsRt, {0x0A})), StatusName(EFI_SUCCESS));
    Content kept = before;
    kept[VarKey{u"AfterFailure", kVendor}] = VarValue{kNvBsRt, {0x0A}};
    r.Boot(oldMain, oldBackup, oldSize);
    EXPECT_EQ(r.ReadNonVolatile(), kept) << writetest::Describe(r.ReadNonVolatile());

    // The update agent makes room; the second attempt carries the preserved
    // variables over.
    r.PutArea(M2, NvramVolume(n, {{"Filler", kVendor, kNvBsRt, {0x5A}}}));
    ASSERT_EQ(StatusName(r.Relocate(M2, B2, n)), StatusName(EFI_SUCCESS));
    Content want = Without(AsContent(CurrentVariables()), {"Boot0002", "Setup"});
    want[VarKey{u"Filler", kVendor}] = VarValue{kNvBsRt, {0x5A}};
    EXPECT_EQ(r.ReadNonVolatile(), want) << writetest::Describe(r.ReadNonVolatile());
    r.Boot(M2, B2, n);
    EXPECT_EQ(r.ReadNonVolatile(), want) << writetest::Describe(r.ReadNonVolatile());
  }
}

// Moving to areas of the same size, without a backup area, keeps the image
// and the pool.
TEST(RelocateNvram, SameSizeWithoutBackup) {
  constexpr uint64_t B = RelocationRig::kChipBase;
  constexpr uint64_t N = RelocationRig::kAreaSize;
  RelocationRig r;
  for (const Planted &p : CurrentVariables()) PlantInMain(p);
  r.PutArea(B + 0x30000, NvramVolume(N, {}));
  UINT8 *base = r.Main()->StoreBase;
  UINT32 pool = gFlash->Scratch.Size;
  ASSERT_EQ(StatusName(r.Relocate(B + 0x30000, 0, N)), StatusName(EFI_SUCCESS));
  EXPECT_EQ(gFlash->Area.MainArea, B + 0x30000);
  EXPECT_EQ(gFlash->Area.BackupArea, 0u);
  EXPECT_EQ(r.Main()->StoreBase, base);
  EXPECT_EQ(gFlash->Scratch.Size, pool);
  Content want = Without(AsContent(CurrentVariables()), {"Boot0002", "Setup"});
  EXPECT_EQ(r.ReadNonVolatile(), want);
  r.Boot(B + 0x30000, 0, N);
  EXPECT_EQ(r.ReadNonVolatile(), want);
}

}  // namespace
