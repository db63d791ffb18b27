// A seeded model test: random SetVariable traffic (creates, updates,
// appends, deletes of non-volatile and volatile variables, with many
// reclaims) checked after every call against a std::map, with reboots that
// start a fresh driver from what flash holds (volatile variables vanish);
// the store audit runs after every call as well.
#include <gtest/gtest.h>

#include <random>

#include "sim/store_audit_host.h"
#include "tests/write/write_fixture.h"

using namespace writetest;

namespace {

struct ModelConfig {
  const char *Name;
  DriverOptions Options;
};

class ModelTest : public ::testing::TestWithParam<ModelConfig> {};

TEST_P(ModelTest, RandomTrafficMatchesAMap) {
  const ModelConfig &cfg = GetParam();
  for (uint32_t seed = 1; seed <= 3; seed++) {
    std::mt19937 rng(seed * 7919);
    Driver d(cfg.Options);
    Content model;
    auto pick = [&](uint32_t n) { return (uint32_t)(rng() % n); };
    int reboots = 0;
    for (int op = 0; op < 1200; op++) {
      bool vol = pick(4) == 0;
      std::string name = (vol ? "vol" : "nv") + std::to_string(pick(vol ? 6 : 14));
      const EFI_GUID &guid = pick(3) == 0 ? kVendorB : kVendorA;
      uint32_t attrs = vol ? kBsRt : (name.size() % 2 ? kNvBsRt : (kNvBsRt & ~EFI_VARIABLE_RUNTIME_ACCESS));
      VarKey key{U(name), guid};
      auto it = model.find(key);
      bool exists = it != model.end();
      uint32_t kind = pick(10);
      EFI_STATUS want, got;
      std::string what;
      if (kind < 2) {  // delete
        what = "delete " + name;
        got = d.Delete(name, guid);
        want = exists ? EFI_SUCCESS : EFI_NOT_FOUND;
        if (exists) model.erase(key);
      } else if (kind < 4 && exists && it->second.Data.size() < 900) {  // append
        std::vector<uint8_t> more = Bytes(pick(60), (uint8_t)op);
        what = "append " + std::to_string(more.size()) + " to " + name;
        got = d.Set(name, more, attrs | EFI_VARIABLE_APPEND_WRITE, guid);
        want = EFI_SUCCESS;
        it->second.Data.insert(it->second.Data.end(), more.begin(), more.end());
      } else {  // set (size 0 deletes)
        std::vector<uint8_t> v = Bytes(pick(5) == 0 ? 0 : 1 + pick(500), (uint8_t)(op * 3));
        what = "set " + name + " to " + std::to_string(v.size()) + " bytes";
        got = d.Set(name, v, attrs, guid);
        if (v.empty()) {
          want = exists ? EFI_SUCCESS : EFI_NOT_FOUND;
          model.erase(key);
        } else {
          want = EFI_SUCCESS;
          model[key] = VarValue{attrs, v};
        }
      }
      ASSERT_EQ(StatusName(got), StatusName(want)) << cfg.Name << " seed " << seed << " op " << op << ": " << what;
      if (pick(60) == 0) {
        d.Reboot();
        reboots++;
        for (auto m = model.begin(); m != model.end();) {
          m = (m->second.Attributes & EFI_VARIABLE_NON_VOLATILE) ? std::next(m) : model.erase(m);
        }
      }
      // Only this driver ever wrote these stores, from an erased chip: every
      // rule holds, the strict ones included.
      ASSERT_EQ(sim::AuditDriver(&d.Chip(), sim::kAuditStrict | sim::kAuditSearch), "")
          << cfg.Name << " seed " << seed << " op " << op << ": " << what;
      ASSERT_EQ(d.ReadAll(), model) << cfg.Name << " seed " << seed << " op " << op << ": " << what;
      if (cfg.Options.Flash && (op % 50) == 0) {
        ASSERT_EQ(FirstDifference(d.FlashOfImage(), d.ImageBytes()), "") << cfg.Name << " op " << op;
      }
    }
    EXPECT_GT(reboots, 5);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stores, ModelTest,
    ::testing::Values(ModelConfig{"FlashWithBackup", DriverOptions{.AreaSize = 0x8000, .Backup = true}},
                      ModelConfig{"FlashInPlace", DriverOptions{.AreaSize = 0x8000, .Backup = false}},
                      ModelConfig{"MemoryOnly", DriverOptions{.AreaSize = 0x8000, .Flash = false}},
                      ModelConfig{"NoNameCache", DriverOptions{.AreaSize = 0x8000, .NameCache = false}}),
    [](const auto &info) { return std::string(info.param.Name); });

}  // namespace
