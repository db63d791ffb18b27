// Power cuts during SetVariable on the whole machine: for every program or
// erase a write makes, a run cuts power there, powers the machine up again
// and boots. The driver must start and take writes; where the design makes
// the write power-fail safe (record writes, and whole-store rebuilds with a
// backup area) the variable must read its old or its new value (a deletion:
// present with the old value, or gone) and the other variables must be
// unchanged.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/guids.h"
#include "sim/machine.h"

namespace {

using sim::Machine;
using Bytes = std::vector<uint8_t>;

constexpr EFI_GUID kVendor = {0xC0DEC0DE, 0x0BAD, 0x4ACE, {1, 1, 2, 3, 5, 8, 13, 21}};
constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

std::optional<Bytes> Value(Machine &m, const std::u16string &name) {
  Bytes data;
  EFI_STATUS s = m.BootNvram().GetVariable(name, kVendor, nullptr, &data, 0x8000);
  if (s == EFI_NOT_FOUND) return std::nullopt;
  EXPECT_EQ(s, EFI_SUCCESS);
  return data;
}

struct Scenario {
  const char *Name;
  std::function<void(Machine &)> Before;  // brings the store to its start state
  std::u16string Var;
  std::optional<Bytes> Old, New;           // nullopt: absent
  bool WithBackup;
  // An in-place rebuild of the only area erases it before rewriting: a cut
  // there loses the store by design (the backup area is what makes whole-store
  // replacements power-fail safe). Such runs check that the machine starts
  // again with a usable store and that what is left reads whole.
  bool ValuesSurvive = true;
};

Bytes Fill(size_t n, uint8_t v) { return Bytes(n, v); }

void Write(Machine &m, const std::u16string &name, const std::optional<Bytes> &v) {
  m.BootNvram().SetVariable(name, kVendor, kNvBsRt, v ? *v : Bytes{});
}

TEST(PowerCutBoot, EveryCutDuringAWriteLeavesTheOldOrTheNewValue) {
  const Scenario scenarios[] = {
      {"update", [](Machine &m) { Write(m, u"A", Bytes{1, 1}); }, u"A", Bytes{1, 1}, Bytes{2, 2, 2}, false},
      {"new variable", [](Machine &) {}, u"B", std::nullopt, Bytes{7}, false},
      {"deletion", [](Machine &m) { Write(m, u"C", Bytes{3}); }, u"C", Bytes{3}, std::nullopt, false},
      {"update that reclaims, with a backup area",
       [](Machine &m) {
         for (int i = 0; i < 11; ++i) Write(m, u"Big", Fill(0x4000, uint8_t(i)));
       },
       u"Big", Fill(0x4000, 10), Fill(0x4000, 0xAA), true},
      {"update that reclaims in place",
       [](Machine &m) {
         for (int i = 0; i < 11; ++i) Write(m, u"Big", Fill(0x4000, uint8_t(i)));
       },
       u"Big", Fill(0x4000, 10), Fill(0x4000, 0xAA), false, false},
  };
  for (const Scenario &sc : scenarios) {
    SCOPED_TRACE(sc.Name);
    sim::MachineConfig cfg;
    cfg.BackupArea = sc.WithBackup;
    auto prepare = [&](Machine &m) {
      ASSERT_EQ(m.Boot(), EFI_SUCCESS);
      Write(m, u"Witness", Bytes{0x77});
      sc.Before(m);
      ASSERT_EQ(Value(m, sc.Var), sc.Old);
      m.Flash().ResetCounters();
    };
    // A clean run counts the mutating operations of the write.
    uint64_t ops = 0;
    {
      Machine m(cfg);
      prepare(m);
      Write(m, sc.Var, sc.New);
      ASSERT_EQ(Value(m, sc.Var), sc.New);
      ops = m.Flash().MutatingOps();
      ASSERT_GT(ops, 0u);
    }
    for (uint64_t k = 1; k <= ops; ++k) {
      SCOPED_TRACE("cut at operation " + std::to_string(k) + " of " + std::to_string(ops));
      Machine m(cfg);
      prepare(m);
      m.Flash().CutPowerAt(k, 0x5EED + k);
      Write(m, sc.Var, sc.New);
      // The write makes as many operations as in the clean run up to the
      // cut: a cut that never happened would test nothing.
      ASSERT_TRUE(m.Flash().PowerLost());
      ASSERT_EQ(m.PowerCycle(), EFI_SUCCESS);
      std::optional<Bytes> v = Value(m, sc.Var);
      std::optional<Bytes> witness = Value(m, u"Witness");
      if (sc.ValuesSurvive) {
        EXPECT_TRUE(v == sc.Old || v == sc.New);
        EXPECT_EQ(witness, Bytes{0x77});
      } else {
        // Lost or whole, never a value made of both or of other bytes.
        EXPECT_TRUE(v == sc.Old || v == sc.New || !v);
        EXPECT_TRUE(witness == Bytes{0x77} || !witness);
      }
      // The store takes writes again.
      EXPECT_EQ(m.BootNvram().SetVariable(u"After", kVendor, kNvBsRt, {1}), EFI_SUCCESS);
      if (HasFatalFailure()) return;
    }
  }
}

TEST(PowerCutBoot, ACutDuringTheFirstBootIsRepairedByTheNext) {
  for (bool backup : {false, true}) {
    SCOPED_TRACE(backup ? "with a backup area" : "one area");
    sim::MachineConfig cfg;
    cfg.BackupArea = backup;
    uint64_t ops = 0;
    {
      Machine m(cfg);
      ASSERT_EQ(m.Boot(), EFI_SUCCESS);  // formats the area and restores the defaults
      ops = m.Flash().MutatingOps();
      ASSERT_GT(ops, 0u);
    }
    for (uint64_t k = 1; k <= ops; ++k) {
      SCOPED_TRACE("cut at operation " + std::to_string(k) + " of " + std::to_string(ops));
      Machine m(cfg);
      m.Flash().CutPowerAt(k, 0xB007 + k);
      m.Boot();  // whatever it reports with the flash dead under it
      ASSERT_TRUE(m.Flash().PowerLost());
      ASSERT_EQ(m.PowerCycle(), EFI_SUCCESS);
      Bytes timeout;
      EXPECT_EQ(m.BootNvram().GetVariable(u"Timeout", gEfiGlobalVariableGuid, nullptr, &timeout, 16), EFI_SUCCESS);
      EXPECT_EQ(timeout, (Bytes{5, 0}));
      EXPECT_EQ(m.BootNvram().SetVariable(u"After", kVendor, kNvBsRt, {1}), EFI_SUCCESS);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
