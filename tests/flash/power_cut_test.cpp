// Power cuts through the whole driver: a run of SetVariable calls (updates,
// deletions and at least one reclaim of a full store) on the reference
// machine, cut at every mutating flash operation in turn, then a reboot.
// Whatever the cut hit, the rebooted driver must come up and every variable
// must hold the value of its last completed write or of the write in flight.
// With a backup area that is all a cut may cost; without one, a cut during
// an in-place rebuild may also lose variables not yet rewritten (by design).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine.h"
#include "write/flash_area.h"

namespace {

constexpr EFI_GUID kVendor = {0x7C0FFEE1, 0x4D2A, 0x4C11, {0x9A, 0x31, 0x5B, 0x60, 0x12, 0x34, 0x56, 0x78}};
constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
const std::u16string kNames[] = {u"Alpha", u"Beta", u"Gamma", u"Delta"};

struct Write {
  std::u16string Name;
  std::vector<uint8_t> Data;  // empty: delete
};

// Enough data to fill a 64 KiB store more than once, so that the run
// includes reclaims; every ninth write deletes.
std::vector<Write> Scenario() {
  std::vector<Write> w;
  for (int i = 0; i < 60; i++) {
    Write x{kNames[i % 4], {}};
    if (i % 9 != 8) x.Data.assign(1500 + static_cast<size_t>(i % 7) * 13, static_cast<uint8_t>(i + 1));
    w.push_back(x);
  }
  return w;
}

using Value = std::optional<std::vector<uint8_t>>;  // nullopt: no such variable

Value Read(sim::Machine &m, const std::u16string &name) {
  std::vector<uint8_t> data;
  EFI_STATUS s = m.BootNvram().GetVariable(name, kVendor, nullptr, &data, 0x1000);
  if (s == EFI_NOT_FOUND) return std::nullopt;
  EXPECT_EQ(s, EFI_SUCCESS);
  return data;
}

class PowerCutTest : public ::testing::TestWithParam<bool> {
 protected:
  PowerCutTest() : machine(Config(GetParam())) {}
  static sim::MachineConfig Config(bool backup) {
    sim::MachineConfig c;
    c.AreaSize = 0x10000;
    c.BackupArea = backup;
    return c;
  }
  // Flash as the run starts from: the formatted store with a first value of
  // every variable.
  void Baseline() {
    ASSERT_EQ(machine.Boot(), EFI_SUCCESS);
    for (const auto &n : kNames) ASSERT_EQ(machine.BootNvram().SetVariable(n, kVendor, kNvBs, {0xB0}), EFI_SUCCESS);
    start = machine.Flash().Snapshot(machine.Flash().Base(), machine.Flash().Size());
  }
  // A fresh boot over the baseline flash, counters at zero.
  void Restart() {
    machine.Flash().PowerOn();
    machine.Flash().Poke(machine.Flash().Base(), start);
    ASSERT_EQ(machine.PowerCycle(), EFI_SUCCESS);
    machine.Flash().ResetCounters();
    machine.Platform().ClearStatusCodes();
  }
  sim::Machine machine;
  std::vector<uint8_t> start;
};

// The clean run of the scenario: where each call's mutating operations
// begin, which calls rebuilt the store, and which ones appended an update
// record to an existing chain (their last operation links it).
struct CleanRun {
  std::vector<uint64_t> FirstOp;  // one more entry than calls: the end
  std::vector<bool> Rebuilt, Update;
  uint64_t Total = 0;
  size_t CallOf(uint64_t k) const {
    size_t c = 0;
    while (FirstOp[c + 1] <= k) c++;
    return c;
  }
  bool IsLink(uint64_t k) const {
    size_t c = CallOf(k);
    return Update[c] && k == FirstOp[c + 1] - 1;
  }
};

class PowerCutRun : public PowerCutTest {
 protected:
  void SetUp() override {
    Baseline();
    Restart();
    std::map<std::u16string, bool> present;
    for (const auto &n : kNames) present[n] = true;
    for (const Write &w : writes) {
      run.FirstOp.push_back(machine.Flash().MutatingOps() + 1);
      size_t erases = machine.Platform().CountStatusCode(STATUS_STORE_ERASE_TYPE, STATUS_STORE_ERASE_VALUE);
      ASSERT_EQ(machine.BootNvram().SetVariable(w.Name, kVendor, kNvBs, w.Data), EFI_SUCCESS);
      bool rebuilt = machine.Platform().CountStatusCode(STATUS_STORE_ERASE_TYPE, STATUS_STORE_ERASE_VALUE) > erases;
      run.Rebuilt.push_back(rebuilt);
      run.Update.push_back(!rebuilt && !w.Data.empty() && present[w.Name]);
      present[w.Name] = !w.Data.empty();
    }
    run.Total = machine.Flash().MutatingOps();
    run.FirstOp.push_back(run.Total + 1);
    ASSERT_TRUE(std::count(run.Rebuilt.begin(), run.Rebuilt.end(), true) >= 1) << "the run must include a reclaim";
  }

  // Reruns the scenario with a cut at operation k, reboots, and checks every
  // variable against what the calls before the cut and the call in flight
  // wrote.
  void CutAndCheck(uint64_t k) {
    const size_t call = run.CallOf(k);
    SCOPED_TRACE(testing::Message() << "cut at operation " << k << " of " << run.Total << ", in call " << call);
    Restart();
    machine.Flash().CutPowerAt(k, 0xC0FFEE + k);
    for (const Write &w : writes) machine.BootNvram().SetVariable(w.Name, kVendor, kNvBs, w.Data);
    ASSERT_TRUE(machine.Flash().PowerLost());
    ASSERT_EQ(machine.PowerCycle(), EFI_SUCCESS);
    for (const auto &n : kNames) {
      Value done = std::vector<uint8_t>{0xB0};
      for (size_t i = 0; i < call; i++) {
        if (writes[i].Name == n) done = writes[i].Data.empty() ? Value{} : Value{writes[i].Data};
      }
      std::vector<Value> allowed = {done};
      if (writes[call].Name == n) allowed.push_back(writes[call].Data.empty() ? Value{} : Value{writes[call].Data});
      if (!GetParam() && run.Rebuilt[call]) allowed.push_back(std::nullopt);
      Value got = Read(machine, n);
      EXPECT_TRUE(std::find(allowed.begin(), allowed.end(), got) != allowed.end())
          << std::string(n.begin(), n.end()) << ": "
          << (got ? "value of write " + std::to_string(got->empty() ? -1 : int((*got)[0]) - 1) : std::string("missing"));
    }
  }

  const std::vector<Write> writes = Scenario();
  CleanRun run;
};

// Every cut but those that tear the three Next bytes linking an update (the
// test below takes all of those). At most ~300 cut points per configuration keep
// the run short; every operation of a rebuilding call is always cut.
TEST_P(PowerCutRun, EveryCutLeavesLastOrInFlightValues) {
  const uint64_t stride = std::max<uint64_t>(1, run.Total / 300);
  for (uint64_t k = 1; k <= run.Total && !HasFailure(); k++) {
    if (run.IsLink(k)) continue;
    if (k % stride != 0 && !run.Rebuilt[run.CallOf(k)]) continue;
    CutAndCheck(k);
  }
}

// A cut that tears the Next bytes of a chain's last record (the link written
// after the new record's signature) must cost only the write in flight: the
// chain ends at the torn record, and the next update of that variable
// rebuilds the store instead of linking from it.
TEST_P(PowerCutRun, TornLinkKeepsTheLastCompletedValue) {
  for (uint64_t k = 1; k <= run.Total; k++) {
    if (run.IsLink(k)) CutAndCheck(k);
  }
}

INSTANTIATE_TEST_SUITE_P(Areas, PowerCutRun, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "WithBackup" : "MainOnly"; });

}  // namespace
