// The tuning driver end to end: entry, registration and SMI 0xAA runs on
// simulated packages whose other processors are real host threads.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "core_tune/core_procedures.h"
#include "core_tune/oc_mailbox.h"
#include "tuning_fixture.h"

namespace {

using sim::CpuPackage;
using sim::MailboxTransaction;
using sim::NamedTopology;
using tuning_test::OnCpu;
using tuning_test::Settings;
using tuning_test::TuningPlatform;
using tuning_test::WithCommand;

std::vector<uint32_t> Words(const std::vector<MailboxTransaction> &log) {
  std::vector<uint32_t> out;
  for (const auto &t : log) out.push_back(t.CommandWord());
  return out;
}

// Ratios written per processor (0x1D), in processor order.
std::map<uint32_t, uint32_t> RatioWrites(const std::vector<MailboxTransaction> &log) {
  std::map<uint32_t, uint32_t> out;
  for (const auto &t : WithCommand(log, OC_CMD_WRITE_CORE_RATIO)) {
    EXPECT_EQ(out.count(t.cpu), 0u) << "two ratio writes on processor " << t.cpu;
    out[t.cpu] = t.data;
  }
  return out;
}

std::set<uint32_t> CpusWith(const std::vector<MailboxTransaction> &log, uint32_t word) {
  std::set<uint32_t> out;
  for (const auto &t : WithCommand(log, word)) out.insert(t.cpu);
  return out;
}

uint32_t FixedWord(uint8_t ratio, uint16_t mv) { return sim::VfWord{ratio, MvToVoltUnits(mv), true, 0}.Encode(); }

// Expect a run that leaves nothing allocated.
EFI_STATUS RunSmi(TuningPlatform &p) {
  EFI_STATUS s = p.RaiseSmi();
  EXPECT_EQ(p.LivePool(), 0u) << "settings buffers leaked";
  EXPECT_EQ(p.LivePages(), 0u) << "lock page leaked";
  EXPECT_EQ(gTuning.TuningLock, nullptr);
  return s;
}

// ---- Entry -----------------------------------------------------------------------

TEST(TuningEntry, BindsToSmmAndRegistersSoftwareSmi) {
  struct Case {
    const char *what;
    std::function<void(TuningPlatform &)> set;
    EFI_STATUS status;
    bool registered;
  } cases[] = {
      {"in SMM", [](TuningPlatform &) {}, EFI_SUCCESS, true},
      {"outside SMM: nothing registered", [](TuningPlatform &p) { p.inSmm = false; }, EFI_SUCCESS, false},
      {"no software-SMI dispatch", [](TuningPlatform &p) { p.offerSwDispatch = false; }, EFI_NOT_FOUND, false},
      {"registration refused", [](TuningPlatform &p) { p.registerStatus = EFI_OUT_OF_RESOURCES; },
       EFI_OUT_OF_RESOURCES, false},
      {"no SMM Base2 protocol",
       [](TuningPlatform &p) {
         p.beforeEntry = [](sim::SmmPlatform &s) { s.RemoveBootProtocol(gEfiSmmBase2ProtocolGuid); };
       },
       EFI_NOT_FOUND, false},
      {"SMST location refused",
       [](TuningPlatform &p) {
         p.beforeEntry = [](sim::SmmPlatform &s) { s.FailService(sim::Service::GetSmstLocation, EFI_UNSUPPORTED); };
       },
       EFI_UNSUPPORTED, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TuningPlatform p(NamedTopology("desktop-6c6t"));
    c.set(p);
    EXPECT_EQ(p.LoadDriver(), c.status);
    EXPECT_EQ(p.RegisteredValues(), c.registered ? std::vector<UINTN>{0xAA} : std::vector<UINTN>{});
    EXPECT_TRUE(p.package.Transactions().empty()) << "nothing happens at load time";
  }
}

TEST(TuningEntry, SettingsComeOnlyFromTheSmmRuntimeServices) {
  // Without an SMM runtime services table the only GetVariable is the
  // boot-time one outside SMRAM; an SMI handler must not call it (the
  // operating system controls that memory by then). The run still does the
  // package-wide steps with zero settings.
  for (bool smmTable : {true, false}) {
    SCOPED_TRACE(smmTable);
    TuningPlatform p(NamedTopology("desktop-6c6t"));
    p.smmRuntimeTable = smmTable;
    p.variable = Settings().Set(TuningCoreRatio, 0, 50);
    ASSERT_EQ(p.LoadDriver(), EFI_SUCCESS);
    EXPECT_EQ(RunSmi(p), EFI_SUCCESS);
    EXPECT_EQ(p.getVariableCalls, smmTable ? 2 : 0);
    EXPECT_EQ(p.bootGetVariableCalls, 0);
    auto log = p.package.Transactions();
    EXPECT_EQ(RatioWrites(log), smmTable ? (std::map<uint32_t, uint32_t>{{0, 50}}) : (std::map<uint32_t, uint32_t>{}));
    EXPECT_EQ(WithCommand(log, OC_CMD_READ_CONFIG).size(), 1u);
  }
  // A single processor: the handler's status is the settings read's.
  sim::PackageTopology one = NamedTopology("desktop-6c6t");
  one.performanceCores = 1;
  TuningPlatform p(one);
  p.smmRuntimeTable = false;
  p.variable = Settings().Set(TuningCoreRatio, 0, 50);
  ASSERT_EQ(p.LoadDriver(), EFI_SUCCESS);
  EXPECT_EQ(RunSmi(p), EFI_ACCESS_DENIED);
}

// ---- Spreading over the processors -------------------------------------------------

TEST(TuningHandler, SiblingThreadsSkipOddPerformanceThreads) {
  TuningPlatform p(NamedTopology("desktop-8c16t"));
  Settings s;
  for (size_t i = 0; i < 8; i++) s.Set(TuningCoreRatio, i, 40 + i).Set(TuningCoreVoltageMode, i, 1).Set(TuningCoreFixedVoltage, i, 600 + i);
  p.variable = s;
  ASSERT_EQ(p.LoadDriver(), EFI_SUCCESS);
  EXPECT_EQ(RunSmi(p), EFI_SUCCESS);
  EXPECT_TRUE(gTuning.SiblingThreadsPresent);
  auto log = p.package.Transactions();
  std::map<uint32_t, uint32_t> expect;
  for (uint32_t i = 0; i < 8; i++) expect[2 * i] = 40 + i;
  EXPECT_EQ(RatioWrites(log), expect);
  for (uint32_t cpu = 0; cpu < 16; cpu++) {
    SCOPED_TRACE(cpu);
    if (cpu % 2) {
      // Probed, then skipped as the second thread of a core.
      EXPECT_EQ(Words(OnCpu(log, cpu)), std::vector<uint32_t>{OC_CMD_READ_CORE_RATIO});
    } else {
      uint32_t i = cpu / 2;
      EXPECT_EQ(p.package.Cpu(cpu).Mailbox().vf[0], FixedWord(40 + i, 600 + i + 599));
      EXPECT_EQ(p.package.Cpu(cpu).Mailbox().coreRatio, 40 + i);
    }
  }
  // Every procedure off the handler's processor went through SmmStartupThisAp:
  // odd threads 2 (probe, type), even ones 4 (probe, type, V/F, ratio); the
  // handler's own processor none.
  EXPECT_EQ(p.package.StartupCount(), 8u * 2 + 7u * 4);
}

TEST(TuningHandler, EfficientModulesOfFour) {
  TuningPlatform p(NamedTopology("hybrid-gen1-8p16e"));  // P threads 0..15, E cores 16..31
  Settings s;
  for (size_t m = 0; m < 4; m++) {
    s.Set(TuningModuleRatio, m, 30 + m).Set(TuningModuleVoltageMode, m, 3);
    s.Set(TuningModuleTargetVoltage, m, 800 + 10 * m).Set(TuningModuleVoltageOffset, m, 20 + m);
    s.Set(TuningModuleVoltageOffsetNegative, m, m % 2);
  }
  p.variable = s;
  ASSERT_EQ(p.LoadDriver(), EFI_SUCCESS);
  EXPECT_EQ(RunSmi(p), EFI_SUCCESS);
  auto log = p.package.Transactions();
  EXPECT_EQ(RatioWrites(log), (std::map<uint32_t, uint32_t>{{16, 30}, {20, 31}, {24, 32}, {28, 33}}));
  for (uint32_t cpu = 16; cpu < 32; cpu++) {
    SCOPED_TRACE(cpu);
    uint32_t m = (cpu - 16) / 4;
    int16_t offset = int16_t(m % 2 ? -(20 + int(m)) : (20 + int(m)));
    // Every efficient core, odd-numbered ones too, gets its module's request;
    // the ratio byte of the request is the module ratio.
    sim::VfWord w{uint8_t(30 + m), MvToVoltUnits(uint16_t(800 + 10 * m + 249)), false,
                  uint16_t(MvToOffsetUnits(offset) & 0x7FF)};
    EXPECT_EQ(p.package.Cpu(cpu).Mailbox().vf[0], w.Encode());
  }
  // Performance cores were asked nothing but the probe (the handler's own
  // processor 0 also carries the package-wide steps after its probe).
  for (uint32_t cpu = 1; cpu < 16; cpu++)
    EXPECT_EQ(Words(OnCpu(log, cpu)), std::vector<uint32_t>{OC_CMD_READ_CORE_RATIO}) << cpu;
  EXPECT_EQ(Words(OnCpu(log, 0)), (std::vector<uint32_t>{OC_CMD_READ_CORE_RATIO, OC_CMD_READ_VF_DOMAIN2,
                                                         OC_CMD_WRITE_VF_DOMAIN2, OC_CMD_READ_CONFIG,
                                                         OC_CMD_WRITE_CONFIG}));
}

TEST(TuningHandler, ModuleRatioEnableWritesTheDefaultOnFirstCoresOnly) {
  TuningPlatform p(NamedTopology("efficient-gen0-8e"));  // non-hybrid, efficient by signature
  p.variable = Settings().Set(TuningModuleRatioEnable, 1).Set(TuningModuleRatio, 1, 36);
  ASSERT_EQ(p.LoadDriver(), EFI_SUCCESS);
  EXPECT_EQ(RunSmi(p), EFI_SUCCESS);
  EXPECT_FALSE(gTuning.SiblingThreadsPresent);
  EXPECT_EQ(RatioWrites(p.package.Transactions()), (std::map<uint32_t, uint32_t>{{0, 0x2A}, {4, 36}}));
}

TEST(TuningHandler, FailedProbeSkipsAndDoesNotCount) {
  struct Case {
    const char *what;
    std::string topology;
    uint32_t failing;
    std::map<uint32_t, uint32_t> ratios;
  } cases[] = {
      {"no siblings", "desktop-6c6t", 2, {{0, 40}, {1, 41}, {3, 42}, {4, 43}, {5, 44}}},
      {"the handler's own processor", "desktop-6c6t", 0, {{1, 40}, {2, 41}, {3, 42}, {4, 43}, {5, 44}}},
      // With siblings an even processor refusing the probe does not hand its
      // index to the odd thread: odd performance threads are always skipped.
      {"siblings", "desktop-8c16t", 2, {{0, 40}, {4, 41}, {6, 42}, {8, 43}, {10, 44}, {12, 45}, {14, 46}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TuningPlatform p(NamedTopology(c.topology));
    p.package.Cpu(c.failing).RefuseCommand(OC_CMD_READ_CORE_RATIO, 1);
    Settings s;
    for (size_t i = 0; i < 8; i++) s.Set(TuningCoreRatio, i, 40 + i);
    p.variable = s;
    ASSERT_EQ(p.LoadDriver(), EFI_SUCCESS);
    EXPECT_EQ(RunSmi(p), EFI_SUCCESS);
    auto log = p.package.Transactions();
    EXPECT_EQ(RatioWrites(log), c.ratios);
    auto words = Words(OnCpu(log, c.failing));
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(words[0], OC_CMD_READ_CORE_RATIO);
    if (c.failing != 0) EXPECT_EQ(words.size(), 1u);  // processor 0 also runs the package-wide steps
  }
}

TEST(TuningHandler, CoresBeyondTheTablesAreNotProgrammed) {
  sim::PackageTopology t = NamedTopology("desktop-6c6t");
  t.performanceCores = 10;
  t.hybrid = true;
  t.efficientCores = 36;  // 9 modules
  TuningPlatform p(t);
  p.variable = Settings().Set(TuningCoreRatioEnable, 1).Set(TuningModuleRatioEnable, 1);
  ASSERT_EQ(p.LoadDriver(), EFI_SUCCESS);
  EXPECT_EQ(RunSmi(p), EFI_SUCCESS);
  auto ratios = RatioWrites(p.package.Transactions());
  std::map<uint32_t, uint32_t> expect;
  for (uint32_t cpu = 0; cpu < 8; cpu++) expect[cpu] = 0x36;
  for (uint32_t m = 0; m < 8; m++) expect[10 + 4 * m] = 0x2A;
  EXPECT_EQ(ratios, expect);
}

TEST(TuningHandler, RatioModes) {
  struct Case {
    uint8_t mode;
    uint8_t coreRatio;
    std::optional<uint32_t> written;  // on processor 0
    size_t groupReads;
  } cases[] = {
      {0, 45, 45, 0}, {1, 45, 45, 0}, {2, 45, 45, 1}, {3, 45, 46, 8},        {4, 45, 47, 8},
      {5, 45, 45, 8}, {6, 45, 45, 8}, {0, 0, std::nullopt, 0}, {2, 0, std::nullopt, 1},
      {3, 0, 0x36, 8}, {4, 0, 0x36, 8}, {5, 0, 0x36, 8},  // forced: the default, no addition
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "RatioMode " << int(c.mode) << " CoreRatio " << int(c.coreRatio));
    TuningPlatform p(NamedTopology("hybrid-gen2-6p4e"));
    p.variable = Settings().Set(TuningRatioMode, c.mode).Set(TuningCoreRatio, 0, c.coreRatio).Set(TuningGroupEnable, 4, 1);
    ASSERT_EQ(p.LoadDriver(), EFI_SUCCESS);
    EXPECT_EQ(RunSmi(p), EFI_SUCCESS);
    auto log = p.package.Transactions();
    auto ratios = RatioWrites(log);
    if (c.written) {
      EXPECT_EQ(ratios.at(0), *c.written);
    } else {
      EXPECT_EQ(ratios.count(0), 0u);
    }
    // Groups are the handler processor's business only.
    size_t reads = 0;
    for (const auto &t : log)
      if (t.command == 0x24) {
        EXPECT_EQ(t.cpu, 0u);
        reads++;
      }
    EXPECT_EQ(reads, c.groupReads);
  }
}

TEST(TuningHandler, GroupsAlreadyMatchingAreNotWritten) {
  TuningPlatform p(NamedTopology("hybrid-gen1-8p8e"));
  auto &groups = p.package.Cpu(0).Mailbox().groups;
  Settings s;
  s.Set(TuningRatioMode, 3);
  for (size_t g = 0; g < 8; g++) {
    groups[g] = 0x01020304u * uint32_t(g + 1);
    uint32_t w = groups[g];
    s.Set(TuningGroupByte0Enable, g, 1).Set(TuningGroupByte0, g, w & 0xFF).Set(TuningGroupByte1, g, (w >> 8) & 0xFF);
    s.Set(TuningGroupByte2, g, (w >> 16) & 0xFF).Set(TuningGroupByte3Enable, g, 1).Set(TuningGroupByte3, g, w >> 24);
  }
  s.Set(TuningGroupByte2, 5, 0x77);  // group 6 differs in byte 2
  p.variable = s;
  ASSERT_EQ(p.LoadDriver(), EFI_SUCCESS);
  EXPECT_EQ(RunSmi(p), EFI_SUCCESS);
  auto writes = WithCommand(p.package.Transactions(), OC_CMD_WRITE_GROUP(6));
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].data, (0x01020304u * 6 & 0xFF00FFFFu) | 0x00770000u);
  size_t groupWrites = 0;
  for (const auto &t : p.package.Transactions()) groupWrites += t.command == 0x25;
  EXPECT_EQ(groupWrites, 1u);
}

// ---- Faults on one processor --------------------------------------------------------

TEST(TuningHandler, FaultsStayOnTheirProcessor) {
  struct Case {
    const char *what;
    std::function<void(sim::SimCpu &)> fault;
    bool vfChanged, ratioWritten;
  } cases[] = {
      {"stuck busy: counted, nothing changes", [](sim::SimCpu &c) { c.StayBusyForReads(~0ULL); }, false, false},
      {"unstable probe and capability read", [](sim::SimCpu &c) { c.GiveUnstableAnswers(2); }, false, true},
      {"flex ratio lock", [](sim::SimCpu &c) { c.SetMsr(MSR_FLEX_RATIO, 0x00100000); }, true, false},
      {"no capability", [](sim::SimCpu &c) { c.Mailbox().capabilities = 0; }, false, true},
      {"voltage write refused", [](sim::SimCpu &c) { c.RefuseCommand(OC_CMD_WRITE_VF, 1); }, false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TuningPlatform p(NamedTopology("desktop-6c6t"));
    Settings s;
    for (size_t i = 0; i < 6; i++)
      s.Set(TuningCoreRatio, i, 40 + i).Set(TuningCoreVoltageMode, i, 1).Set(TuningCoreFixedVoltage, i, 700);
    p.variable = s;
    uint32_t before = p.package.Cpu(3).Mailbox().vf[0];
    c.fault(p.package.Cpu(3));
    ASSERT_EQ(p.LoadDriver(), EFI_SUCCESS);
    EXPECT_EQ(RunSmi(p), EFI_SUCCESS);
    // The faulty processor keeps its index (3): its neighbours are unaffected.
    for (uint32_t cpu = 0; cpu < 6; cpu++) {
      SCOPED_TRACE(cpu);
      const auto &mb = p.package.Cpu(cpu).Mailbox();
      bool healthy = cpu != 3;
      EXPECT_EQ(mb.vf[0], healthy || c.vfChanged ? FixedWord(40 + cpu, 1299) : before);
      EXPECT_EQ(mb.coreRatio, healthy || c.ratioWritten ? 40 + cpu : 0x36u);
    }
  }
}

TEST(TuningHandler, FailingStartupThisApEndsTheRun) {
  TuningPlatform p(NamedTopology("desktop-6c6t"));
  Settings s;
  for (size_t i = 0; i < 6; i++) s.Set(TuningCoreRatio, i, 40 + i);
  s.Set(TuningRatioMode, 3);
  p.variable = s;
  p.package.FailStartupThisAp(4, EFI_DEVICE_ERROR);
  ASSERT_EQ(p.LoadDriver(), EFI_SUCCESS);
  EXPECT_EQ(RunSmi(p), EFI_DEVICE_ERROR);
  auto log = p.package.Transactions();
  EXPECT_EQ(RatioWrites(log), (std::map<uint32_t, uint32_t>{{0, 41}, {1, 42}, {2, 43}, {3, 44}}));
  EXPECT_TRUE(OnCpu(log, 4).empty());
  EXPECT_TRUE(OnCpu(log, 5).empty()) << "processors not yet visited keep their settings";
  // No package-wide step ran: no group, domain-2 or configuration traffic.
  for (const auto &t : log) {
    EXPECT_NE(t.command, 0x24);
    EXPECT_NE(t.CommandWord(), OC_CMD_READ_VF_DOMAIN2);
    EXPECT_NE(t.command, 0x1A);
  }
}

TEST(TuningHandler, MoreThreadsThanProcessorsEndsAtTheFirstMissingOne) {
  // MSR_CORE_THREAD_COUNT is believed: a package reporting more threads than
  // the SMM core knows ends the run with SmmStartupThisAp's refusal.
  TuningPlatform p(NamedTopology("desktop-6c6t"));
  p.package.Cpu(0).SetMsr(MSR_CORE_THREAD_COUNT, 8 | (8 << 16));
  p.variable = Settings().Set(TuningCoreRatio, 5, 45);
  ASSERT_EQ(p.LoadDriver(), EFI_SUCCESS);
  EXPECT_EQ(RunSmi(p), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RatioWrites(p.package.Transactions()), (std::map<uint32_t, uint32_t>{{5, 45}}));
}

// ---- Settings and driver state -------------------------------------------------------

TEST(TuningHandler, AbsentSettingsProgramNothingPerCore) {
  struct Case {
    std::string topology;
    EFI_STATUS status;  // the last SmmStartupThisAp, or the settings read
  } cases[] = {{"hybrid-gen1-8p8e", EFI_SUCCESS}, {"desktop-6c6t", EFI_SUCCESS}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.topology);
    TuningPlatform p(NamedTopology(c.topology));
    ASSERT_EQ(p.LoadDriver(), EFI_SUCCESS);
    EXPECT_EQ(RunSmi(p), c.status);
    auto log = p.package.Transactions();
    for (const auto &t : log) {
      EXPECT_NE(t.CommandWord(), OC_CMD_WRITE_VF) << t.cpu;
      EXPECT_NE(t.CommandWord(), OC_CMD_WRITE_CORE_RATIO) << t.cpu;
      EXPECT_NE(t.command, 0x24);
      if (t.cpu != 0) EXPECT_EQ(t.CommandWord(), OC_CMD_READ_CORE_RATIO);
    }
    // The package-wide steps still run with zero settings.
    EXPECT_EQ(WithCommand(log, OC_CMD_WRITE_VF_DOMAIN2).size(), 1u);
    EXPECT_EQ(WithCommand(log, OC_CMD_READ_CONFIG).size(), 1u);
  }
}

TEST(TuningHandler, SingleProcessorReturnsTheSettingsReadStatus) {
  sim::PackageTopology t = NamedTopology("desktop-6c6t");
  t.performanceCores = 1;
  TuningPlatform p(t);
  ASSERT_EQ(p.LoadDriver(), EFI_SUCCESS);
  EXPECT_EQ(RunSmi(p), EFI_NOT_FOUND);
  p.variable = Settings().Set(TuningCoreRatio, 0, 44);
  EXPECT_EQ(RunSmi(p), EFI_SUCCESS);
  EXPECT_EQ(p.package.Cpu(0).Mailbox().coreRatio, 44u);
  EXPECT_EQ(p.package.StartupCount(), 0u);
}

TEST(TuningHandler, SettingsWithRuntimeAccessAreIgnored) {
  // The setup program stores the settings without runtime access; the
  // variable has no default, so at run time the operating system can create
  // it with runtime access and choose the voltages. Such a variable must
  // program exactly what an absent one does, in both reads (the per-core
  // programming and the final configuration step).
  Settings s;
  s.Set(TuningCoreVoltageMode, 0, 1).Set(TuningCoreFixedVoltage, 0, 900).Set(TuningCoreRatio, 0, 60);
  s.Set(TuningRatioMode, 3).Set(TuningMiscConfigMode, 2).Set(TuningConfigBitDisable, 1);
  s.Set(TuningModuleRatio, 0, 33);
  auto run = [](const std::optional<Settings> &variable, std::optional<uint32_t> attributes) {
    TuningPlatform p(NamedTopology("hybrid-gen1-8p8e"));
    p.variable = variable;
    p.attributes = attributes;
    EXPECT_EQ(p.LoadDriver(), EFI_SUCCESS);
    EXPECT_EQ(RunSmi(p), EFI_SUCCESS);
    return p.package.Transactions();
  };
  const auto absent = run(std::nullopt, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
  const uint32_t nv = EFI_VARIABLE_NON_VOLATILE, bs = EFI_VARIABLE_BOOTSERVICE_ACCESS,
                 rt = EFI_VARIABLE_RUNTIME_ACCESS;
  struct Case {
    const char *what;
    std::optional<uint32_t> attributes;
    bool used;
  } cases[] = {
      {"NV+BS: the setup program's", nv | bs, true},
      {"BS", bs, true},
      {"NV+BS+RT", nv | bs | rt, false},
      {"BS+RT", bs | rt, false},
      {"NV+BS+RT+AT", nv | bs | rt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, false},
      {"attributes not reported", std::nullopt, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto log = run(s, c.attributes);
    if (c.used) {
      EXPECT_EQ(RatioWrites(log).at(0), 61u);
      EXPECT_EQ(WithCommand(log, OC_CMD_WRITE_VF).at(0).data, FixedWord(60, 1499));
      EXPECT_TRUE(WithCommand(log, OC_CMD_WRITE_CONFIG).empty());
    } else {
      EXPECT_EQ(log, absent) << "the same mailbox traffic as without the variable";
    }
  }
  // On a single processor the handler's status is the read's: as absent.
  sim::PackageTopology one = NamedTopology("desktop-6c6t");
  one.performanceCores = 1;
  TuningPlatform p(one);
  p.variable = s;
  p.attributes = nv | bs | rt;
  ASSERT_EQ(p.LoadDriver(), EFI_SUCCESS);
  EXPECT_EQ(RunSmi(p), EFI_NOT_FOUND);
  EXPECT_EQ(p.package.Cpu(0).Mailbox().coreRatio, 0x36u);
}

TEST(TuningHandler, ProcessorThatNeverRunsItsProcedureEndsTheRunWithTimeout) {
  // SmmStartupThisAp accepts the procedure but the processor never runs it:
  // the handler's wait for TuningLock gives up after its count of stalls and
  // the run ends with EFI_TIMEOUT, freeing everything (RunSmi), instead of
  // holding every processor in SMM. The next SMI works again.
  struct Case {
    const char *what;
    CpuPackage::ApMode mode;
    uint32_t handler, dead;
  } cases[] = {
      {"threads: processor 3", CpuPackage::ApMode::Threads, 0, 3},
      {"inline: the last processor", CpuPackage::ApMode::Inline, 0, 5},
      {"threads: processor 0, the handler on 4", CpuPackage::ApMode::Threads, 4, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TuningPlatform p(NamedTopology("desktop-6c6t"), c.mode);
    p.package.SetExecutingCpu(c.handler);
    Settings s;
    for (size_t i = 0; i < 6; i++) s.Set(TuningCoreRatio, i, 40 + i);
    p.variable = s.Set(TuningRatioMode, 3);
    p.package.NeverRunProcedures(c.dead);
    ASSERT_EQ(p.LoadDriver(), EFI_SUCCESS);
    const uint64_t stalls = p.package.Cpu(c.handler).DelayedMicroseconds();
    EXPECT_EQ(RunSmi(p), EFI_TIMEOUT);
    EXPECT_GE(p.package.Cpu(c.handler).DelayedMicroseconds() - stalls, uint64_t(TUNING_LOCK_WAIT_POLLS));
    auto log = p.package.Transactions();
    std::map<uint32_t, uint32_t> before;
    for (uint32_t cpu = 0; cpu < c.dead; cpu++) before[cpu] = 41 + cpu;
    EXPECT_EQ(RatioWrites(log), before);
    for (const auto &t : log) {
      EXPECT_LT(t.cpu, c.dead) << "processors from the silent one on keep their settings";
      EXPECT_NE(t.command, 0x24) << "no package-wide step runs";
      EXPECT_NE(t.command, 0x1A);
    }

    p.package.NeverRunProcedures(c.dead, false);
    p.package.ClearTransactions();
    EXPECT_EQ(RunSmi(p), EFI_SUCCESS);
    EXPECT_EQ(RatioWrites(p.package.Transactions()).size(), 6u);
    EXPECT_EQ(WithCommand(p.package.Transactions(), OC_CMD_READ_CONFIG).size(), 1u);
  }
}

TEST(TuningHandler, SiblingThreadsPresentStaysSet) {
  TuningPlatform p(NamedTopology("desktop-8c16t"));
  ASSERT_EQ(p.LoadDriver(), EFI_SUCCESS);
  EXPECT_FALSE(gTuning.SiblingThreadsPresent);
  EXPECT_EQ(RunSmi(p), EFI_SUCCESS);
  EXPECT_TRUE(gTuning.SiblingThreadsPresent);
  // Now the package claims one thread per core: the flag stays, odd
  // performance threads are still skipped.
  p.package.Cpu(0).SetMsr(MSR_CORE_THREAD_COUNT, 16 | (16 << 16));
  p.variable = Settings().Set(TuningCoreRatioEnable, 1);
  p.package.ClearTransactions();
  EXPECT_EQ(RunSmi(p), EFI_SUCCESS);
  EXPECT_TRUE(gTuning.SiblingThreadsPresent);
  auto ratios = RatioWrites(p.package.Transactions());
  EXPECT_EQ(ratios.size(), 8u);
  for (auto [cpu, r] : ratios) EXPECT_EQ(cpu % 2, 0u);
}

TEST(TuningHandler, AllocationFailures) {
  struct Case {
    const char *what;
    int failPool;
    bool failPages;
    EFI_STATUS status;
    bool anyTransaction, finalStep;
  } cases[] = {
      {"settings buffer", 0, false, EFI_OUT_OF_RESOURCES, false, false},
      {"lock page", -1, true, EFI_OUT_OF_RESOURCES, false, false},
      {"second settings buffer: final step skipped", 1, false, EFI_SUCCESS, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TuningPlatform p(NamedTopology("hybrid-gen1-8p8e"));
    p.variable = Settings().Set(TuningCoreRatio, 0, 50);
    p.failPoolAllocation = c.failPool;
    p.failPageAllocation = c.failPages;
    ASSERT_EQ(p.LoadDriver(), EFI_SUCCESS);
    EXPECT_EQ(RunSmi(p), c.status);
    auto log = p.package.Transactions();
    EXPECT_EQ(!log.empty(), c.anyTransaction);
    EXPECT_EQ(WithCommand(log, OC_CMD_READ_CONFIG).size(), c.finalStep ? 1u : 0u);
  }
}

TEST(TuningHandler, FinalStepReadsTheVariableAgain) {
  // The configuration step uses a second read: a variable that changes
  // between the two reads is seen fresh by the final step.
  TuningPlatform p(NamedTopology("hybrid-gen1-8p8e"));
  p.variable = Settings().Set(TuningConfigBitDisable, 1);
  ASSERT_EQ(p.LoadDriver(), EFI_SUCCESS);
  EXPECT_EQ(RunSmi(p), EFI_SUCCESS);
  EXPECT_TRUE(WithCommand(p.package.Transactions(), OC_CMD_WRITE_CONFIG).empty());
  EXPECT_EQ(p.getVariableCalls, 2);
}

TEST(TuningHandler, MiscConfigModeTwoOnTheHandlersProcessor) {
  for (uint8_t mode : {0, 1, 2, 3}) {
    TuningPlatform p(NamedTopology("hybrid-gen1-8p8e"));
    p.package.SetExecutingCpu(5);
    p.variable = Settings().Set(TuningMiscConfigMode, mode);
    ASSERT_EQ(p.LoadDriver(), EFI_SUCCESS);
    EXPECT_EQ(RunSmi(p), EFI_SUCCESS);
    auto writes = WithCommand(p.package.Transactions(), OC_CMD_WRITE_MISC_CONFIG);
    ASSERT_EQ(writes.size(), mode == 2 ? 1u : 0u) << int(mode);
    if (mode == 2) {
      EXPECT_EQ(writes[0].cpu, 5u);
      EXPECT_EQ(writes[0].data, 0xCu);
    }
  }
}

TEST(TuningHandler, HandlerOnAnotherProcessor) {
  // The same settings give the same per-processor result whichever processor
  // takes the SMI; the package-wide steps run on that processor.
  Settings s;
  for (size_t i = 0; i < 8; i++) s.Set(TuningCoreRatio, i, 40 + i).Set(TuningCoreVoltageMode, i, 1).Set(TuningCoreFixedVoltage, i, 650);
  s.Set(TuningModuleRatio, 1, 33).Set(TuningRatioMode, 2).Set(TuningGroupEnable, 0, 1).Set(TuningGroupByte1, 0, 0x50);
  std::vector<sim::MailboxState> reference;
  for (uint32_t bsp : {0u, 6u, 19u}) {
    SCOPED_TRACE(bsp);
    TuningPlatform p(NamedTopology("hybrid-gen1-8p8e"));
    p.package.SetExecutingCpu(bsp);
    p.variable = s;
    ASSERT_EQ(p.LoadDriver(), EFI_SUCCESS);
    EXPECT_EQ(RunSmi(p), EFI_SUCCESS);
    auto log = p.package.Transactions();
    for (const auto &t : log)
      if (t.command == 0x24 || t.command == 0x25 || t.command == 0x1A || t.command == 0x1B || (t.command == 0x10 && t.param1 == 2))
        EXPECT_EQ(t.cpu, bsp);
    std::vector<sim::MailboxState> state;
    for (uint32_t cpu = 0; cpu < p.package.Count(); cpu++) {
      sim::MailboxState m = p.package.Cpu(cpu).Mailbox();
      m.groups = {};  // the package-wide words live on the handler's processor
      m.config = 0;
      m.vf[2] = 0;
      state.push_back(m);
    }
    if (reference.empty()) reference = state;
    EXPECT_EQ(state, reference);
  }
}

TEST(TuningHandler, RepeatedRunsProgramAgainFromTheCurrentVariable) {
  TuningPlatform p(NamedTopology("hybrid-gen1-8p8e"));
  ASSERT_EQ(p.LoadDriver(), EFI_SUCCESS);
  for (uint8_t ratio : {45, 47, 0, 44}) {
    p.variable = Settings().Set(TuningCoreRatio, 3, ratio);
    p.package.ClearTransactions();
    EXPECT_EQ(RunSmi(p), EFI_SUCCESS);
    auto ratios = RatioWrites(p.package.Transactions());
    if (ratio) {
      EXPECT_EQ(ratios, (std::map<uint32_t, uint32_t>{{6, ratio}}));
    } else {
      EXPECT_TRUE(ratios.empty());
    }
  }
  EXPECT_EQ(p.package.Cpu(6).Mailbox().coreRatio, 44u);
}

TEST(TuningHandler, ThreadedAndInlineRunsAgree) {
  // The host threads that stand for the processors must not change what is
  // programmed: same log, same processor state, run after run.
  Settings s;
  for (size_t i = 0; i < 8; i++) {
    s.Set(TuningCoreRatio, i, 42 + i % 3).Set(TuningCoreVoltageMode, i, i % 2 ? 1 : 3);
    s.Set(TuningCoreFixedVoltage, i, 600 + 7 * i).Set(TuningCoreTargetVoltage, i, 900).Set(TuningCoreVoltageOffset, i, 15);
  }
  for (size_t m = 0; m < 8; m++) s.Set(TuningModuleRatio, m, 30 + m).Set(TuningModuleVoltageMode, m, 1).Set(TuningModuleFixedVoltage, m, 400);
  s.Set(TuningRatioMode, 4).Set(TuningMiscConfigMode, 2);
  std::vector<MailboxTransaction> inlineLog;
  {
    TuningPlatform p(NamedTopology("hybrid-gen1-8p16e"), CpuPackage::ApMode::Inline);
    p.variable = s;
    ASSERT_EQ(p.LoadDriver(), EFI_SUCCESS);
    EXPECT_EQ(RunSmi(p), EFI_SUCCESS);
    inlineLog = p.package.Transactions();
  }
  TuningPlatform p(NamedTopology("hybrid-gen1-8p16e"), CpuPackage::ApMode::Threads);
  p.variable = s;
  ASSERT_EQ(p.LoadDriver(), EFI_SUCCESS);
  for (int run = 0; run < 10; run++) {
    SCOPED_TRACE(run);
    p.package.ClearTransactions();
    // Restore the start state so every run has the same work to do.
    for (uint32_t cpu = 0; cpu < p.package.Count(); cpu++) {
      const auto &t = p.package.Topology();
      p.package.Cpu(cpu).Mailbox() = t.KindOf(cpu) == sim::CoreKind::Performance ? t.performanceMailbox : t.efficientMailbox;
    }
    EXPECT_EQ(RunSmi(p), EFI_SUCCESS);
    EXPECT_EQ(p.package.Transactions(), inlineLog);
  }
}

}  // namespace

namespace {

TEST(TuningHandler, WaitsForEveryProcedureToEnd) {
  // Processors that start their procedures late: a handler that moved on
  // before TuningLock came back would read the probe's completion before it
  // was written and program the refusing processor, or let two processors'
  // transactions interleave.
  TuningPlatform p(NamedTopology("desktop-6c6t"));
  p.package.SetApStartDelay(std::chrono::microseconds(300));
  p.package.Cpu(2).RefuseCommand(OC_CMD_READ_CORE_RATIO, 1);
  Settings s;
  for (size_t i = 0; i < 6; i++) s.Set(TuningCoreRatio, i, 40 + i).Set(TuningCoreVoltageMode, i, 1).Set(TuningCoreFixedVoltage, i, 700);
  p.variable = s;
  ASSERT_EQ(p.LoadDriver(), EFI_SUCCESS);
  EXPECT_EQ(RunSmi(p), EFI_SUCCESS);
  auto log = p.package.Transactions();
  EXPECT_EQ(RatioWrites(log), (std::map<uint32_t, uint32_t>{{0, 40}, {1, 41}, {3, 42}, {4, 43}, {5, 44}}));
  // Processor order is kept: once a processor's transactions end, it is not
  // seen again (processor 0, the handler's, also ends the run).
  std::set<uint32_t> done;
  uint32_t current = log.empty() ? 0 : log[0].cpu;
  for (const auto &t : log) {
    if (t.cpu == 0) continue;
    if (t.cpu != current) {
      done.insert(current);
      current = t.cpu;
    }
    EXPECT_EQ(done.count(t.cpu), 0u) << "processor " << t.cpu << " interleaved";
  }
}

}  // namespace
