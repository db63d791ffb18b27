// The default-store containers as the entry path protects them, and the
// rebuild of the main store from its defaults: from the store's own
// StdDefaults and from a built-in defaults image, keeping variables without a
// default, the preserved variables, BootOrder and the options it lists.
#include <gtest/gtest.h>

#include "entry_fixture.h"
#include "platform/guids.h"
#include "sim/smm_platform.h"
#include "sim/varstore_binding.h"
#include "store/driver_state.h"
#include "write/restore_defaults.h"
#include "write/scratch_pool.h"

using namespace entrytest;

namespace {

const EFI_GUID &G = gEfiGlobalVariableGuid;
const EFI_GUID &kDefaults = gDefaultsVariableGuid;
constexpr uint32_t kContainerAttrs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr size_t kContainerSize = 0x400;

std::vector<Planted> BaseDefaults() {
  return {
      {"Setup", kVendor, kNvBsRt, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"PlatformLang", G, kNvBsRt, Ascii("en-US")},
      {"Other", kVendor, kNvBs, {9, 9, 9, 9}},
  };
}

// ---- The containers written through the entry path ----

class ContainerUpdateTest : public ::testing::Test {
 protected:
  // A store with a StdDefaults container, restarted so that the container is
  // open as a default store.
  void SetUp() override {
    d_ = std::make_unique<Driver>();
    auto image = BuildStoreImage(kContainerSize, BaseDefaults());
    ASSERT_EQ(Entry("StdDefaults", kDefaults, kContainerAttrs, image), EFI_SUCCESS);
    d_->Reboot();
  }
  std::unique_ptr<Driver> d_;
};

TEST_F(ContainerUpdateTest, OnlyAContainerOfTheSameShapeReplacesIt) {
  struct Case {
    const char *what;
    std::function<void(std::vector<Planted> &)> change;
    size_t size;  // the new container's size
    EFI_STATUS expect;
  };
  const Case cases[] = {
      {"a value changed, same size and attributes", [](auto &v) { v[0].data[0] = 0xEE; }, kContainerSize,
       EFI_SUCCESS},
      {"a variable added", [](auto &v) { v.push_back({"Extra", kVendor, kNvBsRt, {1}}); }, kContainerSize,
       EFI_ACCESS_DENIED},
      {"a variable removed", [](auto &v) { v.pop_back(); }, kContainerSize, EFI_ACCESS_DENIED},
      {"a variable's attributes changed", [](auto &v) { v[2].attributes = kNvBsRt; }, kContainerSize,
       EFI_ACCESS_DENIED},
      {"a variable's size changed", [](auto &v) { v[0].data.push_back(0); }, kContainerSize, EFI_ACCESS_DENIED},
      {"PlatformLang grew by 2 with the container", [](auto &v) { v[1].data = Ascii("en-US-x"); },
       kContainerSize + 2, EFI_SUCCESS},
      {"PlatformLang grew by 2, the container by 4", [](auto &v) { v[1].data = Ascii("en-US-x"); },
       kContainerSize + 4, EFI_ACCESS_DENIED},
      {"the container grew without a reason", [](auto &) {}, kContainerSize + 2, EFI_ACCESS_DENIED},
      {"another variable grew by 2 with the container", [](auto &v) { v[0].data.resize(10); }, kContainerSize + 2,
       EFI_ACCESS_DENIED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();  // each case against the original container
    auto vars = BaseDefaults();
    c.change(vars);
    auto image = BuildStoreImage(c.size, vars);
    std::vector<uint8_t> before;
    ASSERT_EQ(d_->Get("StdDefaults", &before, nullptr, kDefaults), EFI_SUCCESS);
    EXPECT_EQ(StatusName(Entry("StdDefaults", kDefaults, kContainerAttrs, image)), StatusName(c.expect));
    std::vector<uint8_t> after;
    ASSERT_EQ(d_->Get("StdDefaults", &after, nullptr, kDefaults), EFI_SUCCESS);
    EXPECT_EQ(after, c.expect == EFI_SUCCESS ? image : before);
  }
  // The accepted value is what readers of the defaults see.
  SetUp();
  std::vector<uint8_t> setup;
  ASSERT_EQ(d_->Get("Setup", &setup), EFI_SUCCESS);
  EXPECT_EQ(setup, BaseDefaults()[0].data);
  auto vars = BaseDefaults();
  vars[0].data[0] = 0xEE;
  ASSERT_EQ(Entry("StdDefaults", kDefaults, kContainerAttrs, BuildStoreImage(kContainerSize, vars)), EFI_SUCCESS);
  ASSERT_EQ(d_->Get("Setup", &setup), EFI_SUCCESS);
  EXPECT_EQ(setup, vars[0].data);
}

TEST_F(ContainerUpdateTest, ContainersCannotBeDeleted) {
  EXPECT_EQ(StatusName(Entry("StdDefaults", kDefaults, 0, {})), StatusName(EFI_WRITE_PROTECTED));
  // A non-volatile request without boot-service access is a delete too.
  EXPECT_EQ(StatusName(Entry("StdDefaults", kDefaults, EFI_VARIABLE_NON_VOLATILE, {1})),
            StatusName(EFI_WRITE_PROTECTED));
  std::vector<uint8_t> v;
  EXPECT_EQ(d_->Get("StdDefaults", &v, nullptr, kDefaults), EFI_SUCCESS);
}

// ---- DefaultsRebuildFilter ----

TEST(DefaultsRebuildFilter, WhichCurrentVariablesSurvive) {
  DriverOptions o;
  o.Flash = false;
  Driver d(o);
  auto image = BuildStoreImage(kContainerSize, {{"HasDefault", kVendor, kNvBsRt, {1}}, {"PK", G, kTimeAuth, {2}}});
  VarStore defaults{};
  defaults.StoreBase = image.data();
  defaults.StoreSize = image.size();
  defaults.StoreFlags = STORE_FLAGS_DEFAULT_STORE;
  OpenStore(&defaults);
  DefaultsRebuildContext none{nullptr, DEFAULTS_RESTORE_OPTIONS};
  DefaultsRebuildContext keepNoDefault{&defaults, DEFAULTS_KEEP_NO_DEFAULT};
  DefaultsRebuildContext both{&defaults, DEFAULTS_RESTORE_OPTIONS};
  DefaultsRebuildContext nothing{&defaults, 0};
  struct Case {
    const char *name;
    const EFI_GUID *guid;
    DefaultsRebuildContext *ctx;
    bool keep;
  };
  const Case cases[] = {
      {"StdDefaults", &kDefaults, nullptr, false},  // containers are copied on their own
      {"MfgDefaults", &kDefaults, &both, false},
      {"HasDefault", &kVendor, nullptr, true},      // no context: keep everything
      {"HasDefault", &kVendor, &both, false},       // its default applies again
      {"NoDefault", &kVendor, &both, true},
      {"NoDefault", &kVendor, &keepNoDefault, true},
      {"NoDefault", &kVendor, &nothing, false},
      {"NoDefault", &kVendor, &none, true},         // no defaults store: nothing has a default
      {"PK", &G, &both, true},                      // preserved even though it has a default
      {"PK", &G, &keepNoDefault, false},
      {"db", &gEfiImageSecurityDatabaseGuid, &both, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string n = U(c.name);
    EXPECT_EQ(DefaultsRebuildFilter(c.ctx, n.c_str(), c.guid), c.keep);
  }
}

// ---- RestoreDefaults ----

// A main store with current values, some of which have defaults.
struct RestoreScenario {
  std::vector<Planted> defaults = {
      {"WithDefault", kVendor, kNvBsRt, {0xD1}},
      {"PK", G, kTimeAuth, {0xD2}},
      {"BootOrder", G, kNvBsRt, Le16List({0x0002})},
      {"Boot0001", G, kNvBsRt, {0xD3}},
      {"Boot0002", G, kNvBsRt, {0xD4}},
  };
  std::vector<Planted> current = {
      {"WithDefault", kVendor, kNvBsRt, {0xC1}},
      {"NoDefault", kVendor, kNvBsRt, {0xC2}},
      {"PK", G, kTimeAuth, {0xC3}},
      {"BootOrder", G, kNvBsRt, Le16List({0x0003, 0x0001})},
      {"Boot0003", G, kNvBsRt, {0xC4}},
      {"Boot0001", G, kNvBsRt, {0xC5}},
      {"Boot0002", G, kNvBsRt, {0xC6}},  // not listed in BootOrder: back to its default
  };
};

Content Expected(const RestoreScenario &s, bool withMfg) {
  Content want;
  auto put = [&](const Planted &p) { want[VarKey{U(p.name), p.guid}] = VarValue{p.attributes, p.data}; };
  put(s.defaults[0]);  // WithDefault reads its default
  put(s.current[1]);   // NoDefault keeps its value
  put(s.current[2]);   // PK is preserved
  put(s.current[3]);   // BootOrder and the options it lists come along
  put(s.current[4]);
  put(s.current[5]);
  put(s.defaults[4]);  // Boot0002 reads its default
  (void)withMfg;
  return want;
}

// Drops the containers from a read-back (compared separately).
Content WithoutContainers(Content c) {
  c.erase(VarKey{u"StdDefaults", kDefaults});
  c.erase(VarKey{u"MfgDefaults", kDefaults});
  return c;
}

TEST(RestoreDefaults, FromTheStoresOwnDefaults) {
  RestoreScenario s;
  Driver d;  // flash-backed, so that a reboot reads what the restore committed
  auto container = BuildStoreImage(kContainerSize, s.defaults);
  ASSERT_EQ(d.Set("StdDefaults", container, kContainerAttrs, kDefaults), EFI_SUCCESS);
  for (const Planted &p : s.current) PlantInMain(p);
  Content before = d.ReadNonVolatile();

  ASSERT_EQ(StatusName(RestoreDefaults(d.Main(), FALSE, DEFAULTS_RESTORE_OPTIONS)), StatusName(EFI_SUCCESS));
  d.Reboot();
  Content after = d.ReadNonVolatile();
  EXPECT_EQ(WithoutContainers(after), Expected(s, false)) << writetest::Describe(after);
  EXPECT_EQ(after.at(VarKey{u"StdDefaults", kDefaults}).Data, container);
  // The main store itself no longer holds the variables that have defaults.
  EXPECT_EQ(FindVariableInStore(u"WithDefault", &kVendor, d.Main(), nullptr), nullptr);
  EXPECT_NE(FindVariableInStore(u"NoDefault", &kVendor, d.Main(), nullptr), nullptr);
  EXPECT_NE(before, after);
}

TEST(RestoreDefaults, FromABuiltInImage) {
  RestoreScenario s;
  auto container = BuildStoreImage(kContainerSize, s.defaults);
  auto mfg = BuildStoreImage(0x100, {{"Mfg", kVendor, kNvBsRt, {0x4D}}});
  auto builtIn = BuildStoreImage(0x1000, {{"StdDefaults", kDefaults, kContainerAttrs, container},
                                          {"MfgDefaults", kDefaults, kContainerAttrs, mfg}});
  Driver d;
  for (const Planted &p : s.current) PlantInMain(p);

  VarStore image{};
  image.StoreBase = builtIn.data();
  image.StoreSize = builtIn.size();
  image.StoreFlags = STORE_FLAGS_DEFAULT_STORE;
  OpenStore(&image);
  ASSERT_EQ(StatusName(RestoreDefaultsFrom(d.Main(), &image, DEFAULTS_RESTORE_OPTIONS)), StatusName(EFI_SUCCESS));
  d.Reboot();
  Content after = d.ReadNonVolatile();
  EXPECT_EQ(WithoutContainers(after), Expected(s, true)) << writetest::Describe(after);
  EXPECT_EQ(after.at(VarKey{u"StdDefaults", kDefaults}).Data, container);
  EXPECT_EQ(after.at(VarKey{u"MfgDefaults", kDefaults}).Data, mfg);
}

// The start-up form finds the image through the firmware volumes and frees
// it; without an image nothing changes.
TEST(RestoreDefaults, StartUpFormUsesTheFirmwareVolume) {
  RestoreScenario s;
  auto container = BuildStoreImage(kContainerSize, s.defaults);
  auto builtIn = BuildStoreImage(0x1000, {{"StdDefaults", kDefaults, kContainerAttrs, container}});
  for (bool present : {false, true}) {
    SCOPED_TRACE(present ? "image present" : "no image");
    sim::SmmPlatform platform;
    if (present) platform.AddFirmwareFile(gDefaultsFileGuid, EFI_SECTION_RAW, builtIn);
    Driver d;
    sim::BindVarstorePlatform(platform);
    for (const Planted &p : s.current) PlantInMain(p);
    Content before = d.ReadNonVolatile();
    std::vector<uint8_t> flashBefore = d.FlashOfImage();
    ASSERT_EQ(StatusName(RestoreDefaults(d.Main(), TRUE, DEFAULTS_RESTORE_OPTIONS)), StatusName(EFI_SUCCESS));
    if (!present) {
      EXPECT_EQ(d.FlashOfImage(), flashBefore);
      continue;
    }
    EXPECT_EQ(platform.CountStatusCode(EFI_PROGRESS_CODE, 0x03108002u), 1u);
    d.Reboot();
    Content after = d.ReadNonVolatile();
    EXPECT_EQ(WithoutContainers(after), Expected(s, false)) << writetest::Describe(after);
  }
}

// A restore that cannot complete its copy commits nothing: the store keeps
// its old content.
TEST(RestoreDefaults, FailedCopyLeavesTheStore) {
  RestoreScenario s;
  Driver d;
  ASSERT_EQ(d.Set("StdDefaults", BuildStoreImage(kContainerSize, s.defaults), kContainerAttrs, kDefaults), EFI_SUCCESS);
  for (const Planted &p : s.current) PlantInMain(p);
  std::vector<uint8_t> flashBefore = d.FlashOfImage();
  Content before = d.ReadNonVolatile();
  // The rebuild needs all three scratch slots (the new store, the name and
  // the data buffer of the copy); with one taken the copy runs out.
  UINT8 *taken = ScratchAlloc(1);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(StatusName(RestoreDefaults(d.Main(), FALSE, DEFAULTS_RESTORE_OPTIONS)), StatusName(EFI_OUT_OF_RESOURCES));
  ScratchFree(taken);
  EXPECT_EQ(gFlash->Scratch.InUse, 0);
  EXPECT_EQ(d.FlashOfImage(), flashBefore);
  EXPECT_EQ(d.ReadNonVolatile(), before);
}

// A restore that changes nothing is not written to flash.
TEST(RestoreDefaults, NothingToChangeWritesNothing) {
  Driver d;
  auto container = BuildStoreImage(kContainerSize, {{"WithDefault", kVendor, kNvBsRt, {0xD1}}});
  ASSERT_EQ(d.Set("StdDefaults", container, kContainerAttrs, kDefaults), EFI_SUCCESS);
  ASSERT_EQ(d.Set("NoDefault", {1}), EFI_SUCCESS);
  std::vector<uint8_t> flashBefore = d.FlashOfImage();
  uint64_t mutating = d.Chip().MutatingOps();
  ASSERT_EQ(RestoreDefaults(d.Main(), FALSE, DEFAULTS_RESTORE_OPTIONS), EFI_SUCCESS);
  EXPECT_EQ(d.Chip().MutatingOps(), mutating);
  EXPECT_EQ(d.FlashOfImage(), flashBefore);
}

}  // namespace
