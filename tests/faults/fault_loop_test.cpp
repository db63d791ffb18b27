// Every SMM pool allocation, SMM page allocation and flash read that a boot,
// a reclaim, a relocation and a merge make is failed in turn, one per run, on
// the reference machine. Each run must end with an error status or with the
// clean run's result, the machine must stay usable, and nothing the flash
// held may be lost:
//   - a run that reports success shows exactly what the clean run shows;
//   - a run that fails (other than a boot) still serves every variable with
//     the value it had before or the one the clean run gave it;
//   - after a power cycle without faults every variable reads the value it
//     had before the run or the clean run's value, never anything else, and
//     a further write and read work.
// The clean run first counts the points, so a change of the driver that adds
// allocations or reads is covered without editing the test.
// At the end, one case for each fault these loops found.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mm_interfaces/comm_buffer_handler.h"
#include "platform/guids.h"
#include "sim/machine.h"
#include "sim/store_image_builder.h"
#include "store/driver_state.h"
#include "tests/write/write_fixture.h"
#include "write/flash_area.h"
#include "write/nvram_update.h"

namespace {

using sim::Machine;
using sim::MachineConfig;
using sim::Service;
using writetest::Content;
using writetest::StatusName;
using writetest::VarKey;
using writetest::VarValue;
using Bytes = std::vector<uint8_t>;

constexpr UINT32 kNvBsRt = writetest::kNvBsRt;
constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr EFI_GUID kVendor = writetest::kVendorA;
const EFI_GUID &kGlobal = gEfiGlobalVariableGuid;
const VarKey kProbe{u"FaultProbe", kVendor};
const Bytes kProbeData = {0x5A, 0xA5, 0x01};

// Every non-volatile variable the running driver serves, through the
// communication buffer. A variable listed but not readable is kept with
// attributes 0xDEAD, so that it shows up as a difference.
Content ReadNv(Machine &m) {
  Content c;
  std::u16string name;
  EFI_GUID guid{};
  for (int i = 0; i < 4096; i++) {
    EFI_STATUS s = m.BootNvram().GetNextVariableName(&name, &guid);
    if (s == EFI_NOT_FOUND) return c;
    if (s != EFI_SUCCESS) {
      c[VarKey{u"(listing failed: " + writetest::U(StatusName(s)) + u")", {}}] = {};
      return c;
    }
    UINT32 attributes = 0;
    Bytes data;
    s = m.BootNvram().GetVariable(name, guid, &attributes, &data, 0x10000);
    if (s != EFI_SUCCESS) {
      c[VarKey{name, guid}] = VarValue{0xDEAD, {}};
    } else if (attributes & EFI_VARIABLE_NON_VOLATILE) {
      c[VarKey{name, guid}] = VarValue{attributes, data};
    }
  }
  c[VarKey{u"(listing does not end)", {}}] = {};
  return c;
}

std::optional<VarValue> Find(const Content &c, const VarKey &k) {
  auto it = c.find(k);
  if (it == c.end()) return std::nullopt;
  return it->second;
}

std::string Show(const std::optional<VarValue> &v) {
  if (!v) return "absent";
  std::string s = std::to_string(v->Data.size()) + " bytes, attrs " + std::to_string(v->Attributes);
  if (!v->Data.empty()) s += ", first " + std::to_string(v->Data[0]);
  return s;
}

// Empty when every variable of `got` (and every one it lacks) holds its
// value in one of the allowed states (before, the clean result ...); else
// the first variable that does not.
std::string Judge(const Content &got, const std::vector<const Content *> &allowed) {
  std::set<VarKey> keys;
  for (auto &[k, v] : got) keys.insert(k);
  for (const Content *c : allowed)
    for (auto &[k, v] : *c) keys.insert(k);
  for (const VarKey &k : keys) {
    auto g = Find(got, k);
    std::string seen;
    bool ok = false;
    for (const Content *c : allowed) {
      ok = ok || Find(*c, k) == g;
      seen += (seen.empty() ? "" : " or ") + Show(Find(*c, k));
    }
    if (!ok) return writetest::Narrow(k.Name) + " is " + Show(g) + ", allowed: " + seen;
  }
  return "";
}

// Writes the variables a used machine holds: preserved ones (boot options,
// ConIn), setup-like vendor variables, an updated one and a deleted one.
void Populate(Machine &m) {
  auto set = [&](const std::u16string &n, const EFI_GUID &g, UINT32 a, const Bytes &d) {
    ASSERT_EQ(StatusName(m.BootNvram().SetVariable(n, g, a, d)), StatusName(EFI_SUCCESS));
  };
  set(u"BootOrder", kGlobal, kNvBsRt, {0x01, 0x00, 0x02, 0x00});
  set(u"Boot0001", kGlobal, kNvBsRt, Bytes(0x60, 0x11));
  set(u"Boot0002", kGlobal, kNvBsRt, Bytes(0x48, 0x12));
  set(u"ConIn", kGlobal, kNvBsRt, Bytes(0x20, 0x21));
  set(u"Tuning", kVendor, kNvBs, Bytes(0x300, 0x31));
  set(u"Counter", kVendor, kNvBsRt, {0x01});
  set(u"Counter", kVendor, kNvBsRt, {0x02});
  set(u"Counter", kVendor, kNvBsRt, {0x03, 0x03});
  set(u"Gone", kVendor, kNvBsRt, {0x44});
  set(u"Gone", kVendor, kNvBsRt, {});
}

struct Scenario {
  std::string Name;
  MachineConfig Config;
  Bytes Chip;      // the whole flash chip when the scenario starts
  Content Before;  // what a session on that flash served
  // The configuration of the scenario's own boot (PEI hand-over ...).
  std::function<void(MachineConfig &)> AtStart;
  // The operation, on a booted machine; null: the boot is the operation.
  std::function<EFI_STATUS(Machine &)> Run;
  // What a boot shows when the operation replaced the store before any of
  // the driver's variables were carried into it (a store another agent
  // wrote, which the driver had not noticed yet).
  std::optional<Content> Replaced;
  // Points the configuration at the areas the driver uses after the run.
  std::function<void(Machine &)> Follow;
};

enum class Kind { Pool, Pages, Read };
const char *KindName(Kind k) { return k == Kind::Pool ? "pool allocation" : k == Kind::Pages ? "page allocation" : "read"; }

uint64_t Count(Machine &m, Kind k) {
  switch (k) {
    case Kind::Pool:
      return m.Platform().ServiceCalls(Service::SmmAllocatePool);
    case Kind::Pages:
      return m.Platform().ServiceCalls(Service::SmmAllocatePages);
    case Kind::Read:
      return m.Flash().Stats().Reads;
  }
  return 0;
}

void Arm(Machine &m, Kind k, uint64_t n) {
  switch (k) {
    case Kind::Pool:
      m.Platform().FailService(Service::SmmAllocatePool, EFI_OUT_OF_RESOURCES, unsigned(n - 1));
      break;
    case Kind::Pages:
      m.Platform().FailService(Service::SmmAllocatePages, EFI_OUT_OF_RESOURCES, unsigned(n - 1));
      break;
    case Kind::Read:
      m.Flash().FailRead(m.Flash().Stats().Reads + n);
      break;
  }
}

// Puts the scenario's flash in place and runs it; `armed` runs just before
// the operation (for a boot: before the entry point, on the new platform).
EFI_STATUS Start(Machine &m, const Scenario &s, const std::function<void()> &armed) {
  m.Flash().Poke(m.Flash().Base(), s.Chip);
  if (s.AtStart) s.AtStart(m.MutableConfig());
  if (!s.Run) return m.PowerCycle([&](sim::FlashChip &) { armed(); });
  EFI_STATUS booted = m.PowerCycle();
  if (booted != EFI_SUCCESS) return EFI_ABORTED;  // the clean run asserts this away
  armed();
  return s.Run(m);
}

struct CleanRun {
  EFI_STATUS Status = EFI_SUCCESS;
  Content After;
  uint64_t Points[3] = {};
};

CleanRun RunClean(const Scenario &s) {
  CleanRun r;
  Machine m(s.Config);
  uint64_t base[3] = {};
  const Kind kinds[] = {Kind::Pool, Kind::Pages, Kind::Read};
  r.Status = Start(m, s, [&] {
    for (Kind k : kinds) base[int(k)] = Count(m, k);
  });
  for (Kind k : kinds) r.Points[int(k)] = Count(m, k) - base[int(k)];
  r.After = ReadNv(m);
  if (s.Follow) s.Follow(m);
  EXPECT_EQ(m.PowerCycle(), EFI_SUCCESS);
  EXPECT_EQ(ReadNv(m), r.After) << s.Name << ": the clean result does not survive a power cycle";
  return r;
}

int Failures() { return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(); }

// The loop. Returns the number of fault points tried.
uint64_t RunFaultLoop(const Scenario &s) {
  const CleanRun clean = RunClean(s);
  EXPECT_EQ(StatusName(clean.Status), StatusName(EFI_SUCCESS)) << s.Name << ": clean run";
  uint64_t tried = 0;
  const int failuresBefore = Failures();
  for (Kind k : {Kind::Pool, Kind::Pages, Kind::Read}) {
    for (uint64_t n = 1; n <= clean.Points[int(k)]; n++) {
      tried++;
      const std::string where = s.Name + ", " + KindName(k) + " " + std::to_string(n) + " of " +
                                std::to_string(clean.Points[int(k)]) + " fails";
      SCOPED_TRACE(where);
      Machine m(s.Config);
      uint64_t base = 0;
      EFI_STATUS status = Start(m, s, [&] {
        base = Count(m, k);
        Arm(m, k, n);
      });
      EXPECT_GE(Count(m, k) - base, n) << "the armed failure never came";
      m.Platform().ClearServiceFaults();
      m.Flash().ClearFaults();

      // The status is an error, or the result is the clean one.
      const bool serving = s.Run != nullptr || !EFI_ERROR(status);
      if (serving) {
        // The buffer checks still know where SMRAM is.
        const EFI_SMRAM_DESCRIPTOR &smram = m.Platform().SmramDescriptors().front();
        EXPECT_FALSE(BufferOutsideSmram((const VOID *)(UINTN)smram.CpuStart, 16)) << "SMRAM passes for outside";
        Content running = ReadNv(m);
        if (!EFI_ERROR(status)) {
          EXPECT_EQ(StatusName(status), StatusName(clean.Status));
          EXPECT_EQ(running, clean.After) << "success reported with other content: " << writetest::Describe(running);
        } else {
          std::vector<const Content *> allowed = {&s.Before, &clean.After};
          if (s.Replaced) allowed.push_back(&*s.Replaced);
          std::string bad = Judge(running, allowed);
          EXPECT_EQ(bad, "") << "after " << StatusName(status);
          if (s.Run) {
            // The caller, told of the failure, tries again and gets the
            // clean result.
            EXPECT_EQ(StatusName(s.Run(m)), StatusName(clean.Status)) << "the operation repeated";
            EXPECT_EQ(ReadNv(m), clean.After) << "the operation repeated";
          }
        }
        // Usable at once: a further write and read.
        EXPECT_EQ(StatusName(m.BootNvram().SetVariable(kProbe.Name, kProbe.Guid, kNvBsRt, kProbeData)),
                  StatusName(EFI_SUCCESS));
      }
      Content running = serving ? ReadNv(m) : Content{};
      if (serving) EXPECT_EQ(Find(running, kProbe), (VarValue{kNvBsRt, kProbeData}));

      EXPECT_EQ(m.Platform().Memory().BadFrees(), 0u) << "SMRAM freed that was not allocated so";

      // Nothing flash held is lost.
      if (s.Follow) s.Follow(m);
      const EFI_STATUS rebootStatus = m.PowerCycle();
      EXPECT_EQ(StatusName(rebootStatus), StatusName(EFI_SUCCESS)) << "no boot after the failure";
      if (rebootStatus != EFI_SUCCESS) return tried;
      Content rebooted = ReadNv(m);
      if (serving) {
        EXPECT_EQ(rebooted, running) << "the power cycle shows other content than the running driver";
      }
      rebooted.erase(kProbe);
      std::vector<const Content *> allowed = {&s.Before, &clean.After};
      if (s.Replaced) allowed.push_back(&*s.Replaced);
      std::string bad = Judge(rebooted, allowed);
      EXPECT_EQ(bad, "") << "after the power cycle (status " << StatusName(status) << ")";
      EXPECT_EQ(m.BootNvram().SetVariable(kProbe.Name, kProbe.Guid, kNvBsRt, {0x77}), EFI_SUCCESS);
      Bytes back;
      EXPECT_EQ(m.BootNvram().GetVariable(kProbe.Name, kProbe.Guid, nullptr, &back, 16), EFI_SUCCESS);
      EXPECT_EQ(back, Bytes{0x77});
      if (Failures() != failuresBefore) return tried;  // the first failing point tells it
    }
  }
  std::printf("[faults] %s: %llu pool, %llu page allocations, %llu reads\n", s.Name.c_str(),
              (unsigned long long)clean.Points[0], (unsigned long long)clean.Points[1],
              (unsigned long long)clean.Points[2]);
  return tried;
}

// A configuration of the reference machine with an area of `size` bytes.
MachineConfig Config(uint32_t size, bool backup) {
  MachineConfig c;
  c.AreaSize = size;
  c.BackupArea = backup;
  c.Cpus = 1;
  return c;
}

// Boots a fresh machine, populates it, and lets `more` act on it; the
// scenario starts from the flash that session leaves and what it served.
void UsedMachine(Scenario *s, const std::function<void(Machine &)> &more = {}) {
  Machine m(s->Config);
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  Populate(m);
  if (more) more(m);
  s->Before = ReadNv(m);
  s->Chip = m.Flash().Snapshot(m.Flash().Base(), m.Flash().Size());
}

// The NVRAM volume a new firmware brings along: a formatted area of `size`
// bytes with variables of its own.
// It carries the running store's defaults container and HwErrRecSupport, as
// a firmware of the same platform does, so that the boot after the update
// has nothing to restore.
Bytes NewFirmwareArea(uint32_t size, const Content &running, const std::vector<sim::HeadSpec> &heads) {
  sim::StoreImageBuilder b = sim::StoreImageBuilder::NvramArea(size);
  for (const VarKey &k : {VarKey{u"StdDefaults", gDefaultsVariableGuid}, VarKey{u"HwErrRecSupport", kGlobal}}) {
    auto v = Find(running, k);
    EXPECT_TRUE(v.has_value()) << writetest::Narrow(k.Name);
    if (!v) continue;
    sim::HeadSpec h{k.Name, k.Guid, v->Data};
    h.Runtime = (v->Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0;
    b.Head(h);
  }
  for (const sim::HeadSpec &h : heads) b.Head(h);
  return b.Image();
}

NvramUpdateInterface *UpdateInterface(Machine &m) {
  return static_cast<NvramUpdateInterface *>(m.Platform().FindSmmProtocol(gNvramUpdateGuid));
}

TEST(FaultLoop, Boot) {
  for (bool backup : {true, false}) {
    Scenario s;
    s.Name = backup ? "boot with a backup area" : "boot without a backup area";
    s.Config = Config(0x10000, backup);
    UsedMachine(&s);
    // The PEI phase recorded variables and a variable list for this boot.
    s.AtStart = [](MachineConfig &c) {
      sim::PeiStore pei;
      pei.Variables.push_back({u"PeiNew", kVendor, kNvBs, {1, 2, 3, 4}});
      pei.Variables.push_back({u"Counter", kVendor, kNvBsRt, {0x09}});
      c.PeiVariableStore = pei;
      c.PeiVariableList = {{u"PeiListed", kVendor}, {u"Tuning", kVendor}};
    };
    EXPECT_GT(RunFaultLoop(s), 0u) << "no fault point";
  }
}

TEST(FaultLoop, Reclaim) {
  struct Layout {
    const char *Name;
    uint32_t Size;
    bool Backup;
  };
  // Areas that do not end on a block boundary share a block, so each erase
  // first reads the other area's bytes in it to write them back.
  const Layout layouts[] = {{"reclaim with a backup area", 0x10000, true},
                            {"reclaim without a backup area", 0x10000, false},
                            {"reclaim, areas sharing a block", 0xF800, true}};
  for (const Layout &layout : layouts) {
    Scenario s;
    s.Name = layout.Name;
    s.Config = Config(layout.Size, layout.Backup);
    // Rewrite a large variable until a write reclaims; the scenario is that
    // write, from the flash as it was before it.
    Bytes chip;
    Content before;
    int reclaimAt = -1;
    {
      Machine m(s.Config);
      ASSERT_EQ(m.Boot(), EFI_SUCCESS);
      Populate(m);
      for (int i = 0; i < 64 && reclaimAt < 0; i++) {
        chip = m.Flash().Snapshot(m.Flash().Base(), m.Flash().Size());
        ASSERT_EQ(m.PowerCycle(), EFI_SUCCESS);
        before = ReadNv(m);
        uint64_t erases = m.Flash().Stats().Erases;
        ASSERT_EQ(m.BootNvram().SetVariable(u"Filler", kVendor, kNvBsRt, Bytes(0x1400, uint8_t(i))), EFI_SUCCESS);
        if (m.Flash().Stats().Erases != erases) reclaimAt = i;
      }
    }
    ASSERT_GE(reclaimAt, 1) << "no write reclaimed";
    s.Chip = chip;
    s.Before = before;
    s.Run = [reclaimAt](Machine &m) {
      return m.BootNvram().SetVariable(u"Filler", kVendor, kNvBsRt, Bytes(0x1400, uint8_t(reclaimAt)));
    };
    EXPECT_GT(RunFaultLoop(s), 0u) << "no fault point";
  }
}

TEST(FaultLoop, Relocation) {
  // The old area of 0x8000 bytes; the new one in spare flash, already
  // formatted by the new firmware with a variable of its own: larger than
  // the scratch slots (a new image and a larger scratch pool), or of the
  // same size.
  constexpr uint32_t kOld = 0x8000;
  for (uint32_t kNew : {0x20000u, kOld}) {
    Scenario s;
    s.Name = kNew > kOld ? "relocation to a larger area" : "relocation to an area of the same size";
    s.Config = Config(kOld, false);
    s.Config.SpareFlash = kNew;
    const uint64_t newOffset = kOld + Machine::kBytesBehindAreas;
    const uint64_t newMain = s.Config.NvramBase + newOffset;
    UsedMachine(&s);
    const Bytes fresh = NewFirmwareArea(kNew, s.Before, {{u"Fresh", kVendor, {0xF0}}});
    ASSERT_EQ(s.Chip.size(), newOffset + kNew);
    std::copy(fresh.begin(), fresh.end(), s.Chip.begin() + newOffset);
    const Bytes oldArea(s.Chip.begin(), s.Chip.begin() + kOld);
    s.Run = [newMain, kNew, oldArea](Machine &m) {
      NvramUpdateInterface *u = UpdateInterface(m);
      if (u == nullptr) return EFI_NOT_FOUND;
      EFI_STATUS status = u->RelocateNvram(u, newMain, 0, kNew);
      // The old area stays as it was, whatever happened.
      EXPECT_TRUE(m.Flash().Snapshot(m.Flash().Base(), oldArea.size()) == oldArea) << "the old area changed";
      return status;
    };
    // The next boot uses the areas the driver uses.
    s.Follow = [newMain, kNew](Machine &m) {
      if (gFlash->Area.MainArea == newMain) {
        m.MutableConfig().NvramBase = newMain;
        m.MutableConfig().AreaSize = kNew;
      }
    };
    EXPECT_GT(RunFaultLoop(s), 0u) << "no fault point";
  }
}

TEST(FaultLoop, RecoveryOfAStoreAnotherAgentWrote) {
  // Another agent (a capsule update at run time, a flash tool) writes a
  // complete store over the main area; the driver's next write notices,
  // takes the store over and carries the preserved variables into it.
  Scenario s;
  s.Name = "recovery of another agent's store";
  s.Config = Config(0x10000, false);
  UsedMachine(&s);
  sim::NvramAreaOptions complete;
  complete.StoredState = 0xF8;  // reads 0x07: written completely by another agent
  sim::StoreImageBuilder agent = sim::StoreImageBuilder::NvramArea(0x10000, complete);
  for (const VarKey &k : {VarKey{u"StdDefaults", gDefaultsVariableGuid}, VarKey{u"HwErrRecSupport", kGlobal},
                          VarKey{u"Setup", gSetupVariableGuid}}) {
    auto v = Find(s.Before, k);
    ASSERT_TRUE(v.has_value()) << writetest::Narrow(k.Name);
    sim::HeadSpec h{k.Name, k.Guid, v->Data};
    h.Runtime = (v->Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0;
    agent.Head(h);
  }
  agent.Head({u"AgentWrote", kVendor, {0xA6, 0xE7}});
  const Bytes agentArea = agent.Image();
  {
    Machine m(s.Config);
    m.Flash().Poke(m.MainArea(), agentArea);
    ASSERT_EQ(m.PowerCycle(), EFI_SUCCESS);
    s.Replaced = ReadNv(m);
  }
  s.Run = [agentArea](Machine &m) {
    m.Flash().Poke(m.MainArea(), agentArea);
    return m.BootNvram().SetVariable(u"Counter", kVendor, kNvBsRt, {0x04});
  };
  EXPECT_GT(RunFaultLoop(s), 0u) << "no fault point";
}

// A merge with commit allocates nothing and reads no flash today (it works in
// the caller's buffer and the scratch pool, and only writes flash): the loop
// has no point to fail, and stays so that a merge that starts to is covered.
TEST(FaultLoop, MergeWithCommit) {
  for (bool backup : {true, false}) {
    Scenario s;
    s.Name = backup ? "merge with commit, backup area" : "merge with commit, no backup area";
    s.Config = Config(0x10000, backup);
    UsedMachine(&s);
    const Bytes fresh =
        NewFirmwareArea(0x10000, s.Before, {{u"Fresh", kVendor, {0xF0}}, {u"ConIn", kGlobal, {0xC1}}});
    s.Run = [fresh](Machine &m) {
      NvramUpdateInterface *u = UpdateInterface(m);
      if (u == nullptr) return EFI_NOT_FOUND;
      Bytes image = fresh;
      return u->MergePreservedVariables(u, image.data(), image.size(), TRUE);
    };
    RunFaultLoop(s);
  }
}

}  // namespace


// ---- The faults the loops found, one case each ----

namespace {

// A store another agent wrote over the main area of a used machine (no
// backup area): the defaults and one variable of its own; everything else
// the driver had is dropped unless it is preserved.
Bytes AgentStore(const Content &running) {
  sim::NvramAreaOptions complete;
  complete.StoredState = 0xF8;  // reads 0x07
  sim::StoreImageBuilder agent = sim::StoreImageBuilder::NvramArea(0x10000, complete);
  for (const VarKey &k : {VarKey{u"StdDefaults", gDefaultsVariableGuid}, VarKey{u"HwErrRecSupport", kGlobal}}) {
    auto v = Find(running, k);
    EXPECT_TRUE(v.has_value());
    if (!v) continue;
    sim::HeadSpec h{k.Name, k.Guid, v->Data};
    h.Runtime = (v->Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0;
    agent.Head(h);
  }
  agent.Head({u"AgentWrote", kVendor, {0xA6}});
  return agent.Image();
}

bool Readable(Machine &m, const std::u16string &name, const EFI_GUID &guid, Bytes *data = nullptr) {
  Bytes d;
  EFI_STATUS s = m.BootNvram().GetVariable(name, guid, nullptr, &d, 0x10000);
  if (data) *data = d;
  return s == EFI_SUCCESS;
}

}  // namespace

// The state read of the check before a write fails while another agent's
// store is in flash: the store must still be taken for the agent's, so the
// variables the agent dropped stay dropped.
TEST(FailedRead, OfTheAreaStateDoesNotBringBackWhatAnotherAgentDropped) {
  Machine m(Config(0x10000, false));
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  Populate(m);
  m.Flash().Poke(m.MainArea(), AgentStore(ReadNv(m)));
  m.Flash().FailRead(m.Flash().Stats().Reads + 1);  // the check's first read
  ASSERT_EQ(m.BootNvram().SetVariable(u"Counter", kVendor, kNvBsRt, {0x04}), EFI_SUCCESS);
  EXPECT_TRUE(Readable(m, u"AgentWrote", kVendor));
  EXPECT_TRUE(Readable(m, u"BootOrder", kGlobal));  // preserved: carried over
  EXPECT_FALSE(Readable(m, u"Tuning", kVendor));    // dropped by the agent
  ASSERT_EQ(m.PowerCycle(), EFI_SUCCESS);
  EXPECT_FALSE(Readable(m, u"Tuning", kVendor));
  EXPECT_TRUE(Readable(m, u"Counter", kVendor));
}

// The whole-area read of the reload fails after the probe read took the
// agent's area header into the image: the driver must not take its own
// records under that header for the store in flash. The write fails; the
// next one notices the agent's store, and what it writes survives a power
// cycle (before, it was programmed at offsets that mean nothing there).
TEST(FailedRead, OfTheWholeAreaLeavesNoHalfLoadedImage) {
  Machine m(Config(0x10000, false));
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  Populate(m);
  m.Flash().Poke(m.MainArea(), AgentStore(ReadNv(m)));
  // Reads: the check's two, the reload's probe, then the whole area.
  m.Flash().FailRead(m.Flash().Stats().Reads + 4);
  EXPECT_NE(m.BootNvram().SetVariable(u"Counter", kVendor, kNvBsRt, {0x04}), EFI_SUCCESS);
  ASSERT_EQ(m.BootNvram().SetVariable(u"AfterFailure", kVendor, kNvBsRt, {0x0A}), EFI_SUCCESS);
  EXPECT_TRUE(Readable(m, u"AgentWrote", kVendor));
  ASSERT_EQ(m.PowerCycle(), EFI_SUCCESS);
  Bytes data;
  EXPECT_TRUE(Readable(m, u"AfterFailure", kVendor, &data));
  EXPECT_EQ(data, Bytes{0x0A});
  EXPECT_TRUE(Readable(m, u"AgentWrote", kVendor));
  EXPECT_TRUE(Readable(m, u"BootOrder", kGlobal));
}

// RelocateNvram cannot read the new main area while loading it: the driver
// stays on its old area (its image describes that flash), writes go on
// there and survive a power cycle, the new area is not touched, and the
// caller's second attempt moves the store with its preserved variables.
TEST(FailedRead, OfTheNewAreaLeavesARelocationUndone) {
  for (uint32_t size : {0x8000u, 0x20000u}) {
    SCOPED_TRACE(size);
    MachineConfig c = Config(0x8000, false);
    c.SpareFlash = size;
    Machine m(c);
    const uint64_t newMain = c.NvramBase + 0x8000 + Machine::kBytesBehindAreas;
    ASSERT_EQ(m.Boot(), EFI_SUCCESS);
    Populate(m);
    const Bytes fresh = NewFirmwareArea(size, ReadNv(m), {{u"Fresh", kVendor, {0xF0}}});
    m.Flash().Poke(newMain, fresh);
    NvramUpdateInterface *u = UpdateInterface(m);
    ASSERT_NE(u, nullptr);
    m.Flash().FailRead(m.Flash().Stats().Reads + 2);  // 1: the check of the new area, 2: its load
    EXPECT_TRUE(EFI_ERROR(u->RelocateNvram(u, newMain, 0, size)));
    EXPECT_EQ(gFlash->Area.MainArea, c.NvramBase);
    ASSERT_EQ(m.BootNvram().SetVariable(u"AfterFailure", kVendor, kNvBsRt, {0x0A}), EFI_SUCCESS);
    EXPECT_EQ(m.Flash().Snapshot(newMain, size), fresh) << "the new area was written to";
    EXPECT_EQ(m.Platform().Memory().BadFrees(), 0u);

    ASSERT_EQ(StatusName(u->RelocateNvram(u, newMain, 0, size)), StatusName(EFI_SUCCESS));
    EXPECT_EQ(m.Platform().Memory().BadFrees(), 0u);
    m.MutableConfig().NvramBase = newMain;
    m.MutableConfig().AreaSize = size;
    ASSERT_EQ(m.PowerCycle(), EFI_SUCCESS);
    for (const char16_t *name : {u"BootOrder", u"Boot0001", u"ConIn"}) EXPECT_TRUE(Readable(m, name, kGlobal));
    EXPECT_TRUE(Readable(m, u"Fresh", kVendor));
  }
}

// The SMRAM-range list cannot be allocated: the start-up stops before
// anything is registered, instead of running with buffer checks that take
// SMRAM for outside it (the completion function and the boot-time copies
// are checked against that list alone).
TEST(FailedAllocation, OfTheSmramRangeListStopsTheStartUp) {
  Machine m(Config(0x10000, true));
  m.Platform().FailService(Service::SmmAllocatePool, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(StatusName(m.Boot()), StatusName(EFI_OUT_OF_RESOURCES));
  EXPECT_EQ(m.Platform().SmiHandlerCount(&gNvramInterfaceGuid), 0u);
  EXPECT_EQ(m.Platform().FindSmmProtocol(gEfiSmmVariableProtocolGuid), nullptr);
  ASSERT_EQ(m.PowerCycle(), EFI_SUCCESS);
  const EFI_SMRAM_DESCRIPTOR &smram = m.Platform().SmramDescriptors().front();
  EXPECT_FALSE(BufferOutsideSmram((const VOID *)(UINTN)smram.CpuStart, 16));
}
