// Power cuts during the write that creates a variable under a
// POLICY_LOCK_ON_CREATE policy. The lock rests on nothing but the variable's
// existence, read back through GetVariable at the next write, so a cut at any
// mutating flash operation of the create must leave one of two states after
// the next start-up (the policy registered again by the platform, as every
// boot does, and ready-to-lock reached):
//   * the variable is absent: the lock has not taken, and the operating
//     system's next write creates it, once, and is then locked out;
//   * the variable is present with exactly the written bytes: every further
//     write and the deletion answer EFI_WRITE_PROTECTED.
// A variable present with other bytes (a torn record the driver accepted),
// or present and writable, is a violation. The cut is tried with and without
// a backup area, on a fresh store and on one whose next write needs a
// reclaim (the create then rides on the rebuild of the whole store). Each cut
// point is tried with three tear seeds.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr EFI_GUID kVendor = {0x6A1C0E55, 0x0D2E, 0x4B7A, {0x91, 0x3C, 0x5F, 0x00, 0x7E, 0x22, 0xA4, 0x10}};
constexpr uint32_t kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr uint32_t kAreaSize = 0x10000;

sim::MachineConfig LockOnCreateConfig(bool backup) {
  sim::MachineConfig c;
  c.AreaSize = kAreaSize;
  c.BackupArea = backup;
  c.Cpus = 1;
  sim::VariablePolicyRegistration once;
  once.Namespace = kVendor;
  once.Name = u"Once";
  once.LockType = POLICY_LOCK_ON_CREATE;
  c.VariablePolicies.push_back(once);
  return c;
}

struct LockMachine {
  LockMachine(bool backup, const Bytes *chip) : m(LockOnCreateConfig(backup)), areas(backup ? 2 : 1) {
    if (chip != nullptr) m.LoadImage(*chip);
    boot = m.Boot();
    if (boot == EFI_SUCCESS) locked = m.ReadyToLock();
  }
  void Reboot() {
    boot = m.PowerCycle();
    if (boot == EFI_SUCCESS) locked = m.ReadyToLock();
  }
  EFI_STATUS Write(const Bytes &data, uint32_t attributes = kNvBs) {
    return m.BootNvram().SetVariable(u"Once", kVendor, attributes, data);
  }
  // The variable's bytes, or nothing when it is absent (any other read
  // status is reported as a violation by the caller through `readStatus`).
  std::optional<Bytes> Read() {
    Bytes d;
    readStatus = m.BootNvram().GetVariable(u"Once", kVendor, nullptr, &d, 0x2000);
    if (readStatus != EFI_SUCCESS) return std::nullopt;
    return d;
  }
  Bytes Chip() { return m.Flash().Snapshot(m.MainArea(), areas * kAreaSize); }

  sim::Machine m;
  size_t areas;
  EFI_STATUS boot = EFI_NOT_STARTED;
  EFI_STATUS locked = EFI_NOT_STARTED;
  EFI_STATUS readStatus = EFI_NOT_STARTED;
};

// A store that the next write of `size` bytes cannot take without a
// reclaim: the same filler variable rewritten until its stale copies fill
// the area, stopped before the write that would reclaim.
Bytes NearlyFullStore(bool backup, size_t size) {
  LockMachine p(backup, nullptr);
  EXPECT_EQ(p.boot, EFI_SUCCESS);
  Bytes before = p.Chip();
  for (int i = 0; i < 200; i++) {
    const uint64_t erases = p.m.Flash().Stats().Erases;
    const Bytes churn(size, uint8_t(i));
    if (p.m.BootNvram().SetVariable(u"Churn", kVendor, kNvBs, churn) != EFI_SUCCESS) break;
    if (p.m.Flash().Stats().Erases != erases) return before;
    before = p.Chip();
  }
  ADD_FAILURE() << "the filler never made the store reclaim";
  return before;
}

TEST(PowerCutPolicy, LockOnCreateHoldsOrTheVariableIsStillCreatableOnce) {
  struct Case {
    const char *What;
    bool Backup;
    bool NeedsReclaim;
    size_t Size;
  };
  const Case cases[] = {
      {"fresh store, backup area", true, false, 24},
      {"fresh store, one area", false, false, 24},
      {"create that reclaims, backup area", true, true, 0x800},
      {"create that reclaims, one area", false, true, 0x800},
  };
  constexpr uint64_t kSeeds = 3;
  size_t keptAnywhere = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.What);
    Bytes start;
    if (c.NeedsReclaim) {
      start = NearlyFullStore(c.Backup, c.Size);
    } else {
      LockMachine p(c.Backup, nullptr);
      ASSERT_EQ(p.boot, EFI_SUCCESS);
      start = p.Chip();
    }
    Bytes data(c.Size);
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(0x40 + i * 7);
    uint64_t K = 0;
    {
      LockMachine p(c.Backup, &start);
      ASSERT_EQ(p.boot, EFI_SUCCESS);
      ASSERT_EQ(p.locked, EFI_SUCCESS);
      p.m.Flash().ResetCounters();
      ASSERT_EQ(p.Write(data), EFI_SUCCESS);
      K = p.m.Flash().MutatingOps();
      if (c.NeedsReclaim) ASSERT_GT(p.m.Flash().Stats().Erases, 0u) << "the create did not reclaim";
      ASSERT_EQ(p.Write({1}), EFI_WRITE_PROTECTED);
    }
    ASSERT_GE(K, 2u);
    size_t violations = 0, kept = 0, lost = 0;
    std::string first;
    auto violation = [&](const std::string &what) {
      if (violations++ == 0) first = what;
    };
    for (uint64_t point = 0; point < K * kSeeds; point++) {
      const uint64_t k = 1 + point / kSeeds;
      const std::string where = "cut at " + std::to_string(k) + ": ";
      LockMachine p(c.Backup, &start);
      ASSERT_EQ(p.locked, EFI_SUCCESS);
      p.m.Flash().ResetCounters();
      p.m.Flash().CutPowerAt(k, 0x9E3779B97F4A7C15ull * (point + 1));
      p.Write(data);
      EXPECT_TRUE(p.m.Flash().PowerLost()) << where << "the cut never happened";
      p.Reboot();
      if (p.boot != EFI_SUCCESS || p.locked != EFI_SUCCESS) {
        violation(where + "the driver does not start or reach ready-to-lock");
        continue;
      }
      const std::optional<Bytes> got = p.Read();
      if (!got) {
        if (p.readStatus != EFI_NOT_FOUND) {
          violation(where + "the variable reads neither present nor absent");
          continue;
        }
        lost++;
        // Still creatable, exactly once.
        if (p.Write(data) != EFI_SUCCESS) violation(where + "absent, and the create is refused");
        else if (p.Write({2}) != EFI_WRITE_PROTECTED) violation(where + "created again, and not locked");
      } else {
        kept++;
        if (*got != data) {
          violation(where + "present with other bytes");
          continue;
        }
        if (p.Write({3}) != EFI_WRITE_PROTECTED) violation(where + "present, and an update passes");
        if (p.Write({}) != EFI_WRITE_PROTECTED) violation(where + "present, and the deletion passes");
        if (p.Write({4}, kNvBs | EFI_VARIABLE_APPEND_WRITE) != EFI_WRITE_PROTECTED)
          violation(where + "present, and an append passes");
      }
      // The state survives another power cycle.
      const std::optional<Bytes> now = p.Read();
      p.Reboot();
      if (p.Read() != now) violation(where + "a second power cycle changed the variable");
      if (p.Write({5}) != EFI_WRITE_PROTECTED) violation(where + "after a second power cycle the lock is gone");
    }
    std::printf("[powercut] lock-on-create, %-36s cut points %4llu  violations %zu  created %zu  absent %zu\n",
                c.What, (unsigned long long)(K * kSeeds), violations, kept, lost);
    EXPECT_EQ(violations, 0u) << first;
    EXPECT_GT(lost, 0u) << "no cut fell before the create landed";
    keptAnywhere += kept;
  }
  // A plain create's last operation is its signature, so a cut there
  // always leaves the variable absent; a reclaim with a backup area commits
  // the rebuilt store, new variable included, before its last operations.
  EXPECT_GT(keptAnywhere, 0u) << "no cut fell after the create landed";
}

}  // namespace
