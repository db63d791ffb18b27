// Power cuts in the memory-overwrite writes that reach flash.
//
// Of the memory-overwrite handling only the variables' values go to flash:
// ready-to-lock writes "MemoryOverwriteRequestControlLock" = 0 and creates
// "MemoryOverwriteRequestControl" = 0 when it is missing; a key lock writes
// the lock variable 2, the matching key writes it 0; a lock without key and
// every valid request write are ordinary writes. The lock state and the key
// live in SMRAM only. So whatever a cut tears:
//   * the driver starts, and each of the two variables reads the value it
//     had before the interrupted step or the one the step gives it (never a
//     torn or a third value, never lost);
//   * the next boot's ready-to-lock leaves the lock variable at 0 with no
//     lock held, keeps the request variable's value (or creates it 0), and
//     the filter is armed again: a lock taken then holds, a request write
//     under it is refused;
//   * a second power cycle shows the same.
// Every step is sent as the operating system sends it, through the
// communication buffer; the expected values come from the scenario table,
// not from the driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mm_interfaces/memory_overwrite_control.h"
#include "platform/guids.h"
#include "sim/machine.h"
#include "sim/store_audit_host.h"
#include "startup/varstore_context.h"
#include "store/var_store.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Value = std::optional<Bytes>;  // nullopt: the variable does not exist

constexpr uint32_t kNvBsRt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
const std::u16string kRequestName = u"MemoryOverwriteRequestControl";
const std::u16string kLockName = u"MemoryOverwriteRequestControlLock";
const Bytes kKey = {0x3C, 0x91, 0x5E, 0x07, 0xA8, 0x62, 0xF1, 0x4D};

std::string Shown(const Value &v) {
  if (!v) return "absent";
  std::string s = "{";
  for (uint8_t b : *v) {
    char t[4];
    std::snprintf(t, sizeof t, "%02x", b);
    s += t;
  }
  return s + "}";
}

struct Layout {
  uint32_t AreaSize;
  bool Backup;
};

// The reference machine on a scenario's flash, booted through the driver's
// entry point.
class MorMachine {
 public:
  MorMachine(const Layout &l, const Bytes *chip) : layout_(l), m_(Config(l)) {
    if (chip != nullptr) m_.LoadImage(*chip);
    boot_ = m_.Boot();
  }
  EFI_STATUS BootStatus() const { return boot_; }
  EFI_STATUS Reboot() { return boot_ = m_.PowerCycle(); }
  sim::Machine &M() { return m_; }
  sim::FlashChip &Chip() { return m_.Flash(); }
  Bytes ChipBytes() { return Chip().Snapshot(m_.MainArea(), uint64_t{layout_.AreaSize} * (layout_.Backup ? 2 : 1)); }

  Value Read(const std::u16string &name, const EFI_GUID &guid) {
    Bytes data;
    UINT32 attributes = 0;
    const EFI_STATUS s = m_.BootNvram().GetVariable(name, guid, &attributes, &data, 64);
    if (s == EFI_NOT_FOUND) return std::nullopt;
    if (s != EFI_SUCCESS || attributes != kNvBsRt) return Bytes{0xEE, 0xEE};  // neither value of any step
    return data;
  }
  Value Lock() { return Read(kLockName, gEfiMemoryOverwriteRequestControlLockGuid); }
  Value Request() { return Read(kRequestName, gEfiMemoryOverwriteControlDataGuid); }
  EFI_STATUS WriteLock(const Bytes &data) {
    return m_.BootNvram().SetVariable(kLockName, gEfiMemoryOverwriteRequestControlLockGuid, kNvBsRt, data);
  }
  EFI_STATUS WriteRequest(const Bytes &data) {
    return m_.BootNvram().SetVariable(kRequestName, gEfiMemoryOverwriteControlDataGuid, kNvBsRt, data);
  }

 private:
  static sim::MachineConfig Config(const Layout &l) {
    sim::MachineConfig c;
    c.AreaSize = l.AreaSize;
    c.BackupArea = l.Backup;
    c.Cpus = 1;
    return c;
  }
  Layout layout_;
  sim::Machine m_;
  EFI_STATUS boot_ = EFI_NOT_STARTED;
};

// One step of the boot under test and the two variables' values after it.
struct Step {
  enum Kind { kReadyToLock, kLockWrite, kRequestWrite } What;
  Bytes Data;
  EFI_STATUS Expected;
  Value LockAfter, RequestAfter;
};

struct Scenario {
  std::string Name;
  // Only with a backup area: without one a rebuild rewrites the only copy in
  // place and may lose what it had not rewritten yet (the write engine's
  // harness counts those losses; here they are not the subject).
  bool BackupOnly = false;
  // The first step must rebuild the store (erase flash).
  bool FirstStepRebuilds = false;
  // What the previous boot left on flash (run on the first boot of a fresh
  // area, after its start-up).
  std::function<void(MorMachine &)> PreviousBoot;
  Value LockAtStart, RequestAtStart;
  std::vector<Step> Steps;
};

EFI_STATUS RunStep(MorMachine &d, const Step &s) {
  switch (s.What) {
    case Step::kReadyToLock:
      return d.M().ReadyToLock();
    case Step::kLockWrite:
      return d.WriteLock(s.Data);
    case Step::kRequestWrite:
      return d.WriteRequest(s.Data);
  }
  return EFI_INVALID_PARAMETER;
}

// Free bytes of the main store between its records and its GUID table.
uint64_t Room() {
  const VarStore *s = gStore->MainStore;
  const uint64_t end = (uint64_t)(uintptr_t)(s->StoreBase + s->StoreSize);
  const uint64_t used = 16ull * (s->GuidCount + 1) + 10 + (uint64_t)(uintptr_t)s->FreePtr;
  return end > used ? end - used : 0;
}

// Updates one variable until at most `left` bytes are free: the store is
// full of superseded records, and the next write needs a rebuild.
void FillWithUpdates(MorMachine &d, uint64_t left) {
  const EFI_GUID vendor = {0x0C0FFEE0, 0x1234, 0x4321, {1, 2, 3, 4, 5, 6, 7, 8}};
  for (int i = 0; Room() > left; i++) {
    ASSERT_LT(i, 1000) << "the store never filled up";
    const uint64_t size = std::min<uint64_t>(400, Room() > 40 ? Room() - 30 : 1);
    ASSERT_EQ(d.M().BootNvram().SetVariable(u"Churn", vendor, kNvBsRt, Bytes(size, static_cast<uint8_t>(i))),
              EFI_SUCCESS);
  }
}

std::vector<Scenario> Scenarios() {
  const Bytes wrong = {0x3C, 0x91, 0x5E, 0x07, 0xA8, 0x62, 0xF1, 0x4C};
  using S = Step;
  return {
      {"a fresh store: ready-to-lock creates both, a key locks and opens",
       false,
       false,
       [](MorMachine &) {},
       std::nullopt,
       std::nullopt,
       {{S::kReadyToLock, {}, EFI_SUCCESS, Bytes{0}, Bytes{0}},
        {S::kRequestWrite, {0x01}, EFI_SUCCESS, Bytes{0}, Bytes{0x01}},
        {S::kLockWrite, kKey, EFI_SUCCESS, Bytes{2}, Bytes{0x01}},
        {S::kLockWrite, kKey, EFI_SUCCESS, Bytes{0}, Bytes{0x01}},
        {S::kLockWrite, {1}, EFI_SUCCESS, Bytes{1}, Bytes{0x01}}}},
      {"after a boot that ended locked with a key",
       false,
       false,
       [](MorMachine &d) {
         d.M().ReadyToLock();
         ASSERT_EQ(d.WriteRequest({0x11}), EFI_SUCCESS);
         ASSERT_EQ(d.WriteLock(kKey), EFI_SUCCESS);
       },
       Bytes{2},
       Bytes{0x11},
       {{S::kReadyToLock, {}, EFI_SUCCESS, Bytes{0}, Bytes{0x11}},
        {S::kRequestWrite, {0x00}, EFI_SUCCESS, Bytes{0}, Bytes{0x00}},
        {S::kLockWrite, kKey, EFI_SUCCESS, Bytes{2}, Bytes{0x00}},
        {S::kLockWrite, wrong, EFI_ACCESS_DENIED, Bytes{2}, Bytes{0x00}},
        {S::kRequestWrite, {0x01}, EFI_ACCESS_DENIED, Bytes{2}, Bytes{0x00}}}},
      {"after a boot that ended locked without a key, request deleted before it",
       false,
       false,
       [](MorMachine &d) {
         d.M().ReadyToLock();
         ASSERT_EQ(d.WriteLock({1}), EFI_SUCCESS);
         ASSERT_EQ(d.M().PowerCycle(), EFI_SUCCESS);
         // Before ready-to-lock the filter lets a deletion through.
         ASSERT_EQ(d.M().BootNvram().SetVariable(kRequestName, gEfiMemoryOverwriteControlDataGuid, 0, {}),
                   EFI_SUCCESS);
       },
       Bytes{1},
       std::nullopt,
       {{S::kReadyToLock, {}, EFI_SUCCESS, Bytes{0}, Bytes{0}},
        {S::kLockWrite, {1}, EFI_SUCCESS, Bytes{1}, Bytes{0}}}},
      {"a full store: ready-to-lock's lock reset rebuilds it",
       true,
       true,
       [](MorMachine &d) {
         d.M().ReadyToLock();
         ASSERT_EQ(d.WriteLock(kKey), EFI_SUCCESS);
         FillWithUpdates(d, 12);
       },
       Bytes{2},
       Bytes{0},
       {{S::kReadyToLock, {}, EFI_SUCCESS, Bytes{0}, Bytes{0}},
        {S::kLockWrite, kKey, EFI_SUCCESS, Bytes{2}, Bytes{0}}}},
  };
}

// Each cut point is tried with this many tear points.
constexpr uint64_t kTearSeeds = 2;

void RunScenario(const Scenario &s, const Layout &layout, size_t index) {
  const std::string name = s.Name + (layout.Backup ? " (backup area)" : " (no backup)");
  Bytes start;
  {
    MorMachine first(layout, nullptr);
    ASSERT_EQ(first.BootStatus(), EFI_SUCCESS) << name;
    s.PreviousBoot(first);
    ASSERT_EQ(first.M().PowerCycle(), EFI_SUCCESS) << name;
    ASSERT_EQ(first.Lock(), s.LockAtStart) << name << ": the previous boot's lock variable";
    ASSERT_EQ(first.Request(), s.RequestAtStart) << name << ": the previous boot's request variable";
    start = first.ChipBytes();
  }
  // Clean run: the statuses and values of the table, and the mutating flash
  // operations before each step.
  std::vector<uint64_t> opsBefore;
  {
    MorMachine d(layout, &start);
    ASSERT_EQ(d.BootStatus(), EFI_SUCCESS);
    d.Chip().ResetCounters();
    for (size_t i = 0; i < s.Steps.size(); i++) {
      const Step &st = s.Steps[i];
      opsBefore.push_back(d.Chip().MutatingOps());
      const uint64_t erases = d.Chip().Stats().Erases;
      ASSERT_EQ(RunStep(d, st), st.Expected) << name << ": clean run, step " << i;
      if (i == 0 && s.FirstStepRebuilds) ASSERT_GT(d.Chip().Stats().Erases, erases) << name << ": no rebuild";
      ASSERT_EQ(d.Lock(), st.LockAfter) << name << ": clean run, step " << i;
      ASSERT_EQ(d.Request(), st.RequestAfter) << name << ": clean run, step " << i;
    }
    opsBefore.push_back(d.Chip().MutatingOps());
  }
  const uint64_t total = opsBefore.back();
  ASSERT_GT(total, 0u) << name;
  // The first step is ready-to-lock: its writes must reach flash here, or the
  // scenario does not test what it is named after.
  ASSERT_GT(opsBefore[1], 0u) << name << ": ready-to-lock wrote nothing";

  size_t violations = 0, keptEarlier = 0;
  std::string first;
  auto violation = [&](const std::string &what) {
    if (violations++ == 0) first = what;
  };
  for (uint64_t point = 0; point < total * kTearSeeds; point++) {
    const uint64_t k = 1 + point / kTearSeeds;
    size_t step = 0;
    while (step + 1 < s.Steps.size() && opsBefore[step + 1] < k) step++;
    const Value lockBefore = step == 0 ? s.LockAtStart : s.Steps[step - 1].LockAfter;
    const Value requestBefore = step == 0 ? s.RequestAtStart : s.Steps[step - 1].RequestAfter;
    const Step &cut = s.Steps[step];
    const std::string where = name + ", cut at " + std::to_string(k) + " (step " + std::to_string(step) + ")";

    MorMachine d(layout, &start);
    d.Chip().ResetCounters();
    d.Chip().CutPowerAt(k, 0xD6E8FEB86659FD93ull * (point + 1) + index);
    for (size_t i = 0; i < s.Steps.size() && !d.Chip().PowerLost(); i++) RunStep(d, s.Steps[i]);
    if (!d.Chip().PowerLost()) {
      violation(where + ": the cut never happened");
      continue;
    }
    if (d.Reboot() != EFI_SUCCESS) {
      violation(where + ": the driver does not start");
      continue;
    }
    if (std::string audit = sim::AuditDriver(&d.Chip(), sim::kAuditSearch); !audit.empty()) {
      violation(where + ": the store audit fails: " + audit);
      continue;
    }
    const Value lock = d.Lock(), request = d.Request();
    if (lock != lockBefore && lock != cut.LockAfter) {
      violation(where + ": the lock variable reads " + Shown(lock) + ", before " + Shown(lockBefore) + ", after " +
                Shown(cut.LockAfter));
      continue;
    }
    if (request != requestBefore && request != cut.RequestAfter) {
      violation(where + ": the request variable reads " + Shown(request) + ", before " + Shown(requestBefore) +
                ", after " + Shown(cut.RequestAfter));
      continue;
    }
    // A cut in a later step finds what the earlier steps wrote.
    keptEarlier += lock != s.LockAtStart || request != s.RequestAtStart;
    // The next boot's ready-to-lock: unlocked, the request kept (or made 0),
    // the filter armed.
    for (int boot = 0; boot < 2; boot++) {
      const std::string when = where + (boot == 0 ? ", next boot" : ", the boot after");
      const Value keep = request ? request : Value(Bytes{0});
      if (d.M().ReadyToLock() != EFI_SUCCESS) {
        violation(when + ": ready-to-lock fails");
        break;
      }
      if (d.Lock() != Value(Bytes{0}) || gMor->Locked) {
        violation(when + ": ready-to-lock leaves the lock variable " + Shown(d.Lock()) +
                  (gMor->Locked ? ", locked" : ""));
        break;
      }
      if (d.Request() != keep) {
        violation(when + ": ready-to-lock leaves the request variable " + Shown(d.Request()) + ", not " +
                  Shown(keep));
        break;
      }
      if (boot == 0) {
        if (d.WriteLock({1}) != EFI_SUCCESS || d.Lock() != Value(Bytes{1}) ||
            d.WriteRequest({0x01}) != EFI_ACCESS_DENIED) {
          violation(when + ": the lock does not hold after ready-to-lock");
          break;
        }
        if (d.Reboot() != EFI_SUCCESS) {
          violation(when + ": the second power cycle does not start");
          break;
        }
        if (d.Request() != keep) {
          violation(when + ": a power cycle changed the request variable to " + Shown(d.Request()));
          break;
        }
      }
    }
  }
  std::printf("[powercut] %-78s cut points %3llu  violations %zu  earlier steps kept at %zu\n", name.c_str(),
              (unsigned long long)(total * kTearSeeds), violations, keptEarlier);
  EXPECT_EQ(violations, 0u) << first;
  EXPECT_GT(keptEarlier, 0u) << name << ": no cut fell after a step's write had landed";
}

TEST(PowerCutMemoryOverwrite, EachVariableHoldsTheOldOrTheNewValueAndTheNextBootStartsUnlocked) {
  const Layout layouts[] = {{0x8000, true}, {0x8000, false}};
  std::vector<Scenario> list = Scenarios();
  for (const Layout &l : layouts) {
    for (size_t i = 0; i < list.size(); i++) {
      if (!list[i].BackupOnly || l.Backup) RunScenario(list[i], l, i);
    }
  }
}

}  // namespace
