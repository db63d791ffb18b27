// Power cuts during the setup engine's writes: a password change (the new
// field is written into "QELKSUSetup" by the driver) and a write the armed,
// locked NvLock lets pass ("MonotonicCounter" stepped by one). After a cut at
// every mutating flash operation the driver starts, and the stored value is
// the old one or the new one, never a mix; a write made again then lands.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/guids.h"
#include "protections/nvlock.h"
#include "protections/setup_password.h"
#include "sim/machine.h"
#include "sim/reference_defaults.h"
#include "startup/varstore_context.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kNvBsRt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

sim::MachineConfig CutConfig(bool backup) {
  sim::MachineConfig c;
  c.AreaSize = 0x10000;
  c.BackupArea = backup;
  c.Cpus = 1;
  return c;
}

// Lays the text out as little-endian UTF-16 and closes it with a two-byte zero terminator, so
// u"ab" becomes 61 00 62 00 00 00.
Bytes Utf16(const std::u16string &s) {
  Bytes b;
  for (char16_t c : s) {
    b.push_back(uint8_t(c));
    b.push_back(uint8_t(c >> 8));
  }
  b.push_back(0);
  b.push_back(0);
  return b;
}

Bytes Encoded(const std::u16string &s) {
  Bytes pw = Utf16(s);
  UINT8 f[PASSWORD_FIELD_SIZE];
  // The length passed leaves out the terminator: u"userpass" is 18 bytes in pw, and 16 of them are
  // encoded.
  EncodePassword(pw.data(), pw.size() - 2, sim::kReferencePasswordMultiplier, f);
  return Bytes(f, f + sizeof f);
}

Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

struct Machine {
  Machine(bool backup, const Bytes *chip) : config(CutConfig(backup)), m(config) {
    if (chip) m.LoadImage(*chip);
    boot = m.Boot();
  }
  EFI_STATUS Set(const std::u16string &name, const EFI_GUID &guid, uint32_t attrs, const Bytes &data) {
    return m.BootNvram().SetVariable(name, guid, attrs, data);
  }
  Bytes Get(const std::u16string &name, const EFI_GUID &guid) {
    Bytes d;
    // A failed read comes back as an empty vector. Both scenarios expect non-empty values, so a
    // lost variable counts as neither old nor new.
    if (m.BootNvram().GetVariable(name, guid, nullptr, &d, 0x200) != EFI_SUCCESS) return {};
    return d;
  }
  Bytes Chip() { return m.Flash().Snapshot(m.MainArea(), config.AreaSize * (config.BackupArea ? 2 : 1)); }
  // Must stay declared before m, which is constructed from it.
  sim::MachineConfig config;
  sim::Machine m;
  EFI_STATUS boot = EFI_NOT_STARTED;
};

struct CutScenario {
  std::string Name;
  std::function<void(Machine &)> Setup;                      // the starting store
  // Runs on every machine that makes the write, and again after the power cycle, because this
  // state does not survive one.
  std::function<void(Machine &)> Prepare;                    // volatile state of the run (lock, filter)
  std::function<EFI_STATUS(Machine &)> Write;                // the write that is cut
  EFI_STATUS Expected;                                       // its status in a clean run
  std::function<Bytes(Machine &)> Read;                      // what is compared
  Bytes Old, New;
};

// Works in three passes: build the starting flash image once, count the write's mutating
// operations K in a clean run, then replay the write from that same image with power cut at each
// operation 1 to K.
void RunCuts(const CutScenario &s, bool backup) {
  SCOPED_TRACE(s.Name + (backup ? ", with backup area" : ", one area"));
  Bytes start;
  {
    Machine p(backup, nullptr);
    ASSERT_EQ(p.boot, EFI_SUCCESS);
    s.Setup(p);
    ASSERT_EQ(s.Read(p), s.Old);
    start = p.Chip();
  }
  uint64_t K = 0;
  {
    Machine p(backup, &start);
    s.Prepare(p);
    // Reset after Prepare, here and in the replays, so operation k means the same step of the
    // write in both and Prepare's own flash traffic is not counted.
    p.m.Flash().ResetCounters();
    ASSERT_EQ(s.Write(p), s.Expected);
    K = p.m.Flash().MutatingOps();
    ASSERT_EQ(s.Read(p), s.New);
  }
  ASSERT_GE(K, 2u);
  constexpr uint64_t kSeeds = 3;
  size_t violations = 0, kept = 0;
  std::string first;
  for (uint64_t point = 0; point < K * kSeeds; point++) {
    // Three consecutive points share one operation: points 0 to 2 cut at operation 1, points 3 to
    // 5 at operation 2, and the last point, 3K - 1, at K. The seed still differs for each point.
    const uint64_t k = 1 + point / kSeeds;
    Machine p(backup, &start);
    s.Prepare(p);
    p.m.Flash().ResetCounters();
    p.m.Flash().CutPowerAt(k, 0x9E3779B97F4A7C15ull * (point + 1));
    // The status is ignored, since only what the next start finds in flash is judged.
    s.Write(p);
    EXPECT_TRUE(p.m.Flash().PowerLost()) << "cut " << k << " never happened";
    const std::string where = "cut at " + std::to_string(k) + ": ";
    p.boot = p.m.PowerCycle();
    if (p.boot != EFI_SUCCESS) {
      if (violations++ == 0) first = where + "the driver does not start";
      continue;
    }
    // Read before Prepare runs again, so the value judged is the one start-up itself recovered.
    const Bytes got = s.Read(p);
    if (got == s.New) {
      kept++;
      continue;
    }
    if (got != s.Old) {
      if (violations++ == 0) first = where + "neither the old nor the new value";
      continue;
    }
    // The old value survived, so the volatile state is set up afresh and the same write must now
    // give its clean-run status and the new value.
    s.Prepare(p);
    if (s.Write(p) != s.Expected || s.Read(p) != s.New) {
      if (violations++ == 0) first = where + "the write made again does not land";
    }
  }
  std::printf("[powercut] %-40s %-10s cut points %4llu  violations %zu  new value kept at %zu\n", s.Name.c_str(),
              backup ? "backup" : "one area", (unsigned long long)(K * kSeeds), violations, kept);
  EXPECT_EQ(violations, 0u) << first;
}

TEST(PowerCutNvLock, APasswordChangeLeavesTheOldOrTheNewField) {
  CutScenario s;
  s.Name = "administrator password change";
  s.Setup = [](Machine &p) {
    ASSERT_EQ(p.Set(u"$SETUSERPASSWD", gPasswordVariableGuid, kNvBsRt, Utf16(u"userpass")), NVLOCK_STATUS_HANDLED);
    ASSERT_EQ(p.Set(u"$SETADMINPASSWD", gPasswordVariableGuid, kNvBsRt, Utf16(u"oldpass1")), NVLOCK_STATUS_HANDLED);
  };
  s.Prepare = [](Machine &) {};
  s.Write = [](Machine &p) {
    return p.Set(u"$SETADMINPASSWD", gPasswordVariableGuid, kNvBsRt, Utf16(u"newpass2"));
  };
  s.Expected = NVLOCK_STATUS_HANDLED;
  // The request names are not where the password ends up, so the comparison reads the whole
  // variable that holds both fields.
  s.Read = [](Machine &p) { return p.Get(u"QELKSUSetup", gEngineSetupGuid); };
  // The two images differ only in the administrator field. The user field and the zero bytes are
  // compared as well, so a cut that disturbs them is a violation too.
  Bytes old(81, 0), neu(81, 0);
  const Bytes user = Encoded(u"userpass"), a = Encoded(u"oldpass1"), b = Encoded(u"newpass2");
  std::copy(user.begin(), user.end(), old.begin());
  std::copy(user.begin(), user.end(), neu.begin());
  std::copy(a.begin(), a.end(), old.begin() + ENGINE_SETUP_ADMIN_FIELD);
  std::copy(b.begin(), b.end(), neu.begin() + ENGINE_SETUP_ADMIN_FIELD);
  s.Old = old;
  s.New = neu;
  for (bool backup : {false, true}) RunCuts(s, backup);
}

TEST(PowerCutNvLock, AWriteTheArmedLockLetsPassLandsWhole) {
  // The step from 0x01FF to 0x0200 changes two bytes, FF 01 to 00 02, so a half-applied update
  // would read 0x0100 or 0x02FF and match neither value.
  CutScenario s;
  s.Name = "MonotonicCounter step while locked";
  s.Setup = [](Machine &p) {
    ASSERT_EQ(p.Set(u"MonotonicCounter", gPeiVarListVariableGuid, kNvBsRt, Le32(0x01FF)), EFI_SUCCESS);
  };
  s.Prepare = [](Machine &p) {
    ASSERT_EQ(p.m.BootNvram().EnableNvLock(), EFI_SUCCESS);
    // Written without the non-volatile attribute, so it has to be sent again after each power
    // cycle.
    ASSERT_EQ(p.Set(u"NvLockMailbox", gNvLockMailboxGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, Bytes{1, 0, 0, 0, 0, 0, 0, 0}),
              EFI_SUCCESS);
    // A refused write stores nothing.
    ASSERT_EQ(p.Set(u"MonotonicCounter", gPeiVarListVariableGuid, kNvBsRt, Le32(0x0300)), EFI_SECURITY_VIOLATION);
  };
  s.Write = [](Machine &p) { return p.Set(u"MonotonicCounter", gPeiVarListVariableGuid, kNvBsRt, Le32(0x0200)); };
  s.Expected = EFI_SUCCESS;
  s.Read = [](Machine &p) { return p.Get(u"MonotonicCounter", gPeiVarListVariableGuid); };
  s.Old = Le32(0x01FF);
  s.New = Le32(0x0200);
  for (bool backup : {false, true}) RunCuts(s, backup);
}

}  // namespace
