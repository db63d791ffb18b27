// The simulated processor package: topologies, per-processor MSRs and CPUID,
// and the SMM processor services it stands behind.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>

#include "sim/cpu_package.h"

namespace {

using sim::CoreKind;
using sim::CpuPackage;

// Exercises the simulated processor package that other tests run on, through its public calls.
// Topologies come from a built-in name or from JSON, a CpuPackage is built from one, and its
// processors are then probed through MSR, CPUID and mailbox access. The later tests hand
// procedures to processors with StartupThisAp and count runs in an atomic, mostly in both Inline
// and Threads mode. In Threads mode a procedure may still be pending when StartupThisAp returns,
// so WaitIdle or a Delay has to come before the count is read.
TEST(CpuPackage, NamedTopologies) {
  struct Case {
    std::string name;
    uint32_t threads, cores, pThreads;
    bool hybrid;
  } cases[] = {
      {"hybrid-gen1-8p16e", 32, 24, 16, true}, {"hybrid-gen1-8p8e", 24, 16, 16, true},
      {"hybrid-gen0-8p8e", 24, 16, 16, true},   {"hybrid-gen2-6p4e", 16, 10, 12, true},
      {"hybrid-gen0-4p8e-nosmt", 12, 12, 4, true}, {"efficient-gen0-8e", 8, 8, 0, false},
      {"desktop-8c16t", 16, 8, 16, false},     {"desktop-6c6t", 6, 6, 6, false},
  };
  // Ties the table to the library's list, so adding a named topology fails here until it gets a
  // row.
  EXPECT_EQ(sim::NamedTopologyNames().size(), std::size(cases));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    CpuPackage p(sim::NamedTopology(c.name), CpuPackage::ApMode::Inline);
    ASSERT_EQ(p.Count(), c.threads);
    for (uint32_t cpu = 0; cpu < c.threads; cpu++) {
      auto &m = p.Cpu(cpu);
      // Threads sit in the low 16 bits and cores start at bit 16: 32 threads and 24 cores read as
      // 0x00180020.
      EXPECT_EQ(m.ReadMsr(0x35), uint64_t(c.threads) | (uint64_t(c.cores) << 16));
      EXPECT_EQ(m.Kind(), cpu < c.pThreads ? CoreKind::Performance : CoreKind::Efficient);
      EXPECT_EQ((m.Cpuid(7, 0).edx >> 15) & 1, c.hybrid ? 1u : 0u);
      EXPECT_EQ(m.Cpuid(1, 0).eax, p.Topology().signature);
      uint32_t type = m.Cpuid(0x1A, 0).eax >> 24;
      // The core type is reported only by hybrid parts. The efficient-only package therefore
      // expects 0 here, although Kind() is Efficient on its processors.
      EXPECT_EQ(type, !c.hybrid ? 0u : cpu < c.pThreads ? 0x40u : 0x20u);
    }
  }
  EXPECT_THROW(sim::NamedTopology("no-such-part"), std::invalid_argument);
}

TEST(CpuPackage, TopologyFromJson) {
  auto j = nlohmann::json::parse(R"({
    "base": "desktop-6c6t", "name": "lab board", "signature": "0x000B06F2", "hybrid": true,
    "performance_cores": 2, "threads_per_performance_core": 2, "efficient_cores": 4,
    "turbo_ratio_limit": "0x2D", "flex_ratio": 1048576,
    "efficient_mailbox": {"core_ratio": 30, "vf": [30, 0, 7]},
    "processors": [
      {"cpu": 5, "refuse": [{"command": "0x1C", "completion": 3}], "flex_ratio": 0},
      {"cpu": 1, "busy_reads": 1000, "startup_failure": "0x8000000000000007"},
      {"cpu": 3, "never_runs": true}
    ]})");
  sim::PackageTopology t = sim::TopologyFromJson(j);
  EXPECT_EQ(t.name, "lab board");
  // The JSON overrides the base's six cores: 2 cores with 2 threads each plus 4 efficient cores
  // give 8, so processors 0 to 3 are performance threads and 4 to 7 efficient cores.
  EXPECT_EQ(t.Threads(), 8u);
  CpuPackage p(t, CpuPackage::ApMode::Inline);
  EXPECT_EQ(p.Cpu(0).ReadMsr(0x1AD), 0x2Du);
  EXPECT_EQ(p.Cpu(0).ReadMsr(0x194), 0x100000u);
  // A processor's own entry wins over the package-wide value, even when it is 0.
  EXPECT_EQ(p.Cpu(5).ReadMsr(0x194), 0u);
  EXPECT_EQ(p.Cpu(4).Mailbox().vf[2], 7u);
  EXPECT_EQ(p.Cpu(4).Mailbox().coreRatio, 30u);
  // The refusal, the busy mailbox and the start-up failure act on their
  // processor only.
  sim::SetThreadCpu(&p.Cpu(5));
  // The upper half carries the command 0x1C with bit 31 set, which is bit 63 of the MSR. The
  // completion code comes back in bits 39 to 32, here the 3 given in the JSON.
  p.Cpu(5).WriteMsr(0x150, (uint64_t(0x8000001C) << 32));
  EXPECT_EQ((p.Cpu(5).ReadMsr(0x150) >> 32) & 0xFF, 3u);
  sim::SetThreadCpu(nullptr);
  EXPECT_NE(p.Cpu(1).ReadMsr(0x150) >> 63, 0u);
  EXPECT_EQ(p.Cpu(2).ReadMsr(0x150) >> 63, 0u);
  EFI_AP_PROCEDURE proc = [](VOID *a) EFIAPI { static_cast<std::atomic<int> *>(a)->fetch_add(1); };
  std::atomic<int> ran{0};
  // The JSON value 0x8000000000000007 is EFI_DEVICE_ERROR in its 64-bit form: the error bit plus
  // 7. The procedure must not run, so the count is still 1 after the next start.
  EXPECT_EQ(p.StartupThisAp(proc, 1, &ran), EFI_DEVICE_ERROR);
  EXPECT_EQ(p.StartupThisAp(proc, 2, &ran), EFI_SUCCESS);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(p.StartupThisAp(proc, 3, &ran), EFI_SUCCESS) << "accepted by a processor that never runs it";
  EXPECT_EQ(ran.load(), 1);
  // A topology survives the round trip through JSON.
  EXPECT_EQ(sim::TopologyToJson(sim::TopologyFromJson(sim::TopologyToJson(t))), sim::TopologyToJson(t));
}

TEST(CpuPackage, BadTopologiesAreRefused) {
  const char *bad[] = {
      R"([1, 2])",
      R"({"threads_per_performance_core": 3})",
      R"({"performance_cores": 0, "efficient_cores": 0})",
      R"({"boot_cpu": 24})",
      R"({"signature": "fast"})",
      R"({"processors": [{"cpu": 99}]})",
      R"({"processors": [{"refuse": []}]})",
      R"({"performance_mailbox": {"groups": [1, 2]}})",
      R"({"base": "no-such-part"})",
  };
  for (const char *text : bad) {
    SCOPED_TRACE(text);
    // Keep every text valid JSON: parse runs inside the expectation, so a syntax error would
    // satisfy it without reaching TopologyFromJson.
    EXPECT_THROW(sim::TopologyFromJson(nlohmann::json::parse(text)), std::exception);
  }
  // A file that is not JSON names the file in the error.
  std::string path = testing::TempDir() + "/bad_topology.json";
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // LoadTopology opens the file.
  std::ofstream(path) << "{ not json";
  try {
    sim::LoadTopology(path);
    ADD_FAILURE() << "loaded a broken file";
  } catch (const std::invalid_argument &e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos);
  }
}

TEST(CpuPackage, StartupThisApFollowsThePiRules) {
  for (auto mode : {CpuPackage::ApMode::Inline, CpuPackage::ApMode::Threads}) {
    CpuPackage p(sim::NamedTopology("desktop-6c6t"), mode);
    // With processor 2 executing, processor 0 becomes an ordinary target and 2 is refused.
    p.SetExecutingCpu(2);
    std::atomic<int> ran{0};
    EFI_AP_PROCEDURE proc = [](VOID *a) EFIAPI {
      // Runs as the target processor: its own MSRs and CPUID.
      static_cast<std::atomic<int> *>(a)->fetch_add(int(sim::ThreadCpu() != nullptr));
    };
    EXPECT_EQ(p.StartupThisAp(proc, 2, &ran), EFI_INVALID_PARAMETER) << "the executing processor itself";
    EXPECT_EQ(p.StartupThisAp(proc, 6, &ran), EFI_INVALID_PARAMETER) << "no such processor";
    EXPECT_EQ(p.StartupThisAp(nullptr, 1, &ran), EFI_INVALID_PARAMETER);
    // Processor 1 appears three times because a processor may be started again; seven starts are
    // accepted in total.
    for (UINTN cpu : {0, 1, 3, 4, 5, 1, 1}) EXPECT_EQ(p.StartupThisAp(proc, cpu, &ran), EFI_SUCCESS);
    // The count is final only once the threads are idle. They also hold the address of ran, which
    // is destroyed before p.
    p.WaitIdle();
    EXPECT_EQ(ran.load(), 7);
    // The three refused calls above are not counted.
    EXPECT_EQ(p.StartupCount(), 7u);
  }
}

TEST(CpuPackage, ProcessorThatNeverRunsItsProcedures) {
  for (auto mode : {CpuPackage::ApMode::Inline, CpuPackage::ApMode::Threads}) {
    CpuPackage p(sim::NamedTopology("desktop-6c6t"), mode);
    std::atomic<int> ran{0};
    EFI_AP_PROCEDURE proc = [](VOID *a) EFIAPI { static_cast<std::atomic<int> *>(a)->fetch_add(1); };
    p.NeverRunProcedures(4);
    EXPECT_EQ(p.StartupThisAp(proc, 4, &ran), EFI_SUCCESS);
    EXPECT_EQ(p.StartupThisAp(proc, 4, &ran), EFI_SUCCESS) << "it keeps taking procedures";
    EXPECT_EQ(p.StartupThisAp(proc, 3, &ran), EFI_SUCCESS);
    p.WaitIdle();
    EXPECT_EQ(ran.load(), 1) << "only processor 3 ran one";
    // Accepted starts count even when the procedure is dropped: two on processor 4 and one on 3.
    EXPECT_EQ(p.StartupCount(), 3u);
    // Working again, it runs new procedures; the dropped ones stay dropped.
    p.NeverRunProcedures(4, false);
    EXPECT_EQ(p.StartupThisAp(proc, 4, &ran), EFI_SUCCESS);
    p.WaitIdle();
    // One earlier run plus the new one; replaying the two dropped procedures would give 4.
    EXPECT_EQ(ran.load(), 2);
  }
}

TEST(CpuPackage, AStallOnTheHandlersThreadLetsHandedOutProceduresEnd) {
  // Simulated time passes for every processor alike: after one microsecond
  // stall of the SMI handler, a processor that was slow (in host time) to
  // start has run its procedure, so waits counted in stalls are exact.
  CpuPackage p(sim::NamedTopology("desktop-6c6t"), CpuPackage::ApMode::Threads);
  // The delay makes it likely that both procedures are still pending when Delay is called, so a
  // Delay that did not wait would show up as a low count.
  p.SetApStartDelay(std::chrono::milliseconds(20));
  std::atomic<int> ran{0};
  EFI_AP_PROCEDURE proc = [](VOID *a) EFIAPI { static_cast<std::atomic<int> *>(a)->fetch_add(1); };
  for (UINTN cpu : {1, 2}) ASSERT_EQ(p.StartupThisAp(proc, cpu, &ran), EFI_SUCCESS);
  p.NeverRunProcedures(3);
  ASSERT_EQ(p.StartupThisAp(proc, 3, &ran), EFI_SUCCESS);
  const uint64_t before = p.Cpu(0).DelayedMicroseconds();
  // There is deliberately no WaitIdle here: Delay itself has to let processors 1 and 2 finish, and
  // still return although processor 3 never runs its procedure.
  p.Cpu(0).Delay(1);
  EXPECT_EQ(ran.load(), 2) << "a dropped procedure is not waited for";
  // Simulated time moves by the requested microsecond only, however long the host waited.
  EXPECT_EQ(p.Cpu(0).DelayedMicroseconds(), before + 1);
}

}  // namespace
