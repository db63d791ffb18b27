// Power cuts during the whole-store operations of this layer: a restore from
// defaults and a committed merge of preserved variables. With a backup area
// a restart after a cut at any program or erase finds either the old store
// or the new one, never a mix and never an unloadable area.
#include <gtest/gtest.h>

#include "entry_fixture.h"
#include "platform/guids.h"
#include "write/nvram_update.h"
#include "write/restore_defaults.h"

using namespace entrytest;

namespace {

const EFI_GUID &G = gEfiGlobalVariableGuid;
constexpr uint32_t kContainerAttrs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

struct Operation {
  const char *name;
  std::function<void(Driver &)> setup;  // builds the store before the operation
  std::function<EFI_STATUS(Driver &)> run;
};

std::vector<uint8_t> g_newImage;  // the merge's input, rebuilt per run

const Operation kOperations[] = {
    {"restore from StdDefaults",
     [](Driver &d) {
       auto container = BuildStoreImage(0x200, {{"WithDefault", kVendor, kNvBsRt, {0xD1}}});
       ASSERT_EQ(d.Set("StdDefaults", container, kContainerAttrs, gDefaultsVariableGuid), EFI_SUCCESS);
       PlantInMain({"WithDefault", kVendor, kNvBsRt, {0xC1}});
       PlantInMain({"NoDefault", kVendor, kNvBsRt, {0xC2}});
       PlantInMain({"PK", G, kTimeAuth, {0xC3}});
     },
     [](Driver &d) { return RestoreDefaults(d.Main(), FALSE, DEFAULTS_RESTORE_OPTIONS); }},
    {"committed merge",
     [](Driver &d) {
       PlantInMain({"PK", G, kTimeAuth, {0x01}});
       PlantInMain({"BootOrder", G, kNvBsRt, Le16List({0x0001})});
       PlantInMain({"Boot0001", G, kNvBsRt, {0x11}});
       PlantInMain({"Dropped", kVendor, kNvBsRt, {0x22}});
     },
     [](Driver &d) {
       g_newImage = BuildStoreImage(d.Options().AreaSize, {{"Fresh", kVendor, kNvBsRt, {0xF0}}}, 1,
                                    STORE_FLAG_NON_VOLATILE);
       return gNvramUpdateInterface.MergePreservedVariables(&gNvramUpdateInterface, g_newImage.data(),
                                                            g_newImage.size(), TRUE);
     }},
};

class WholeStorePowerCut : public ::testing::TestWithParam<Operation> {};

TEST_P(WholeStorePowerCut, RestartFindsTheOldOrTheNewStore) {
  const Operation &op = GetParam();
  DriverOptions o;
  o.AreaSize = 0x8000;
  std::vector<uint8_t> start;
  {
    Driver d(o);
    op.setup(d);
    start = d.ChipBytes();
  }
  // The clean run: the content before and after, and how many mutating
  // flash operations the operation makes.
  Content before, after;
  uint64_t ops = 0;
  {
    Driver d(o, &start);
    before = d.ReadNonVolatile();
    d.Chip().ResetCounters();
    ASSERT_EQ(StatusName(op.run(d)), StatusName(EFI_SUCCESS));
    ops = d.Chip().MutatingOps();
    d.Reboot();
    after = d.ReadNonVolatile();
  }
  ASSERT_GT(ops, 0u);
  RecordProperty("mutating_ops", std::to_string(ops));
  ASSERT_NE(before, after);
  for (uint64_t k = 1; k <= ops; k++) {
    for (uint64_t seed : {1ull, 7ull}) {
      SCOPED_TRACE(testing::Message() << "cut at " << k << " of " << ops << ", seed " << seed);
      Driver d(o, &start);
      d.Chip().ResetCounters();
      d.Chip().CutPowerAt(k, seed * 0x9E3779B97F4A7C15ull + k);
      (void)op.run(d);
      ASSERT_TRUE(d.Chip().PowerLost());
      d.Reboot();
      ASSERT_FALSE(EFI_ERROR(d.BootStatus())) << StatusName(d.BootStatus());
      Content got = d.ReadNonVolatile();
      EXPECT_TRUE(got == before || got == after) << writetest::Describe(got);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, WholeStorePowerCut, ::testing::ValuesIn(kOperations),
                         [](const auto &info) {
                           std::string n;
                           for (const char *c = info.param.name; *c; c++) n += std::isalnum((unsigned char)*c) ? *c : '_';
                           return n;
                         });

}  // namespace
