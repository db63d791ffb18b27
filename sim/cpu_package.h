// A simulated processor package: every logical processor with its own MSRs,
// CPUID leaves and overclocking mailbox (MSR 0x150), and the SMM services
// that spread work over the processors (SmmStartupThisAp,
// CurrentlyExecutingCpu, NumberOfCpus).
//
// Processor numbering follows the usual client enumeration: the threads of
// the performance cores first (core c has processors 2c and 2c+1 when the
// cores have sibling threads), then the efficient cores, one thread each.
//
// The mailbox answers the tuning commands (capabilities 0x01, voltage/
// frequency 0x10/0x11 per domain in parameter 1, miscellaneous 0x14/0x15,
// configuration 0x1A/0x1B, core ratio 0x1C/0x1D, ratio groups 0x24/0x25 with
// the group 1..8 in parameter 1) and records every transaction. Faults can be
// injected per processor: a mailbox that stays busy, answers that change
// between two reads, commands refused with a completion code, a failing
// SmmStartupThisAp, and a processor that takes procedures but never runs
// them (it accepts SmmStartupThisAp and drops the procedure).
//
// With ApMode::Threads, SmmStartupThisAp hands the procedure to a host thread
// that stands for that processor and returns at once (the caller must wait
// for the procedure itself, as the tuning driver does with TuningLock);
// ApMode::Inline runs it to completion on the calling thread.
//
// Time is simulated: a microsecond delay only counts. So that a wait bounded
// by a number of delays never runs out because a host thread was slow to be
// scheduled, a delay on any thread that is not one of the processors' own
// (the thread that runs the SMI handler) first lets every procedure already
// handed to a processor run to its end.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/smm_services.h"
#include "sim/cpu_backend.h"

namespace sim {

enum class CoreKind { Performance, Efficient };

// Completion codes of the simulated mailbox.
inline constexpr uint8_t kOcSuccess = 0x00;
inline constexpr uint8_t kOcLocked = 0x01;          // refused: overclocking locked
inline constexpr uint8_t kOcInvalidParameter = 0x02;  // no such domain or group
inline constexpr uint8_t kOcUnknownCommand = 0x1F;

// One mailbox transaction as the processor saw it.
struct MailboxTransaction {
  uint32_t cpu = 0;
  bool write = false;  // by the command: reads answer data, writes take it
  uint8_t command = 0, param1 = 0, param2 = 0;
  uint32_t data = 0;  // read: the data answered; write: the data written
  uint8_t completion = 0;
  uint32_t CommandWord() const { return command | (uint32_t(param1) << 8) | (uint32_t(param2) << 16); }
  bool operator==(const MailboxTransaction &) const = default;
};

// What one processor's mailbox holds.
struct MailboxState {
  uint32_t capabilities = 0x700;           // 0x01: bits 8..10
  std::array<uint32_t, 5> vf{};            // 0x10/0x11: voltage/frequency word per domain
  uint32_t coreRatio = 0;                  // 0x1C/0x1D
  std::array<uint32_t, 8> groups{};        // 0x24/0x25: group g at [g - 1]
  uint32_t misc = 0;                       // 0x14/0x15
  uint32_t config = 0;                     // 0x1A/0x1B
  bool operator==(const MailboxState &) const = default;
};

// Per-processor differences from the package defaults, and faults.
struct ProcessorOverride {
  uint32_t cpu = 0;
  std::optional<uint64_t> flexRatio;       // MSR 0x194
  std::optional<MailboxState> mailbox;
  std::map<uint32_t, uint8_t> refuse;      // command word -> completion code
  uint64_t busyReads = 0;                  // the first N reads of MSR 0x150 show busy
  uint64_t busyAfterCommand = 0;           // each answer appears after N reads
  uint32_t unstableAnswers = 0;            // the first N answers are unstable
  std::optional<EFI_STATUS> startupFailure;  // SmmStartupThisAp on this processor fails
  bool neverRuns = false;                  // SmmStartupThisAp succeeds; the procedure never runs
};

struct PackageTopology {
  std::string name = "custom";
  uint32_t signature = 0x000B0671;          // CPUID(1).EAX
  bool hybrid = true;                       // CPUID(7,0).EDX bit 15
  uint32_t performanceCores = 8;
  uint32_t threadsPerPerformanceCore = 2;   // 1 or 2
  uint32_t efficientCores = 8;
  uint64_t turboRatioLimit = 0x3636363636363636;      // MSR 0x1AD
  uint64_t secondaryTurboRatioLimit = 0x2A2A2A2A2A2A2A2A;  // MSR 0x650
  uint64_t flexRatio = 0;                   // MSR 0x194
  MailboxState performanceMailbox;          // start state of performance-core mailboxes
  MailboxState efficientMailbox;            // start state of efficient-core mailboxes
  uint32_t bootCpu = 0;                     // the processor that takes the SMI
  std::vector<ProcessorOverride> overrides;

  uint32_t Threads() const { return performanceCores * threadsPerPerformanceCore + efficientCores; }
  uint32_t Cores() const { return performanceCores + efficientCores; }
  CoreKind KindOf(uint32_t cpu) const;
  void Validate() const;  // throws std::invalid_argument
};

// The built-in topologies, by name.
std::vector<std::string> NamedTopologyNames();
PackageTopology NamedTopology(const std::string &name);  // throws std::invalid_argument
// A topology from JSON (see TopologyFromJson in cpu_package.cpp for the keys).
PackageTopology TopologyFromJson(const nlohmann::json &j);
nlohmann::json TopologyToJson(const PackageTopology &t);
// A file name (JSON) when such a file exists, else a built-in name.
PackageTopology LoadTopology(const std::string &nameOrFile);

class CpuPackage;
class SmmPlatform;

// One logical processor.
class SimCpu final : public CpuModel {
 public:
  SimCpu(CpuPackage *package, uint32_t number, CoreKind kind, const PackageTopology &topology);

  uint64_t ReadMsr(uint32_t index) override;
  void WriteMsr(uint32_t index, uint64_t value) override;
  CpuidResult Cpuid(uint32_t leaf, uint32_t subleaf) override;
  void Delay(uint64_t microseconds) override;

  uint32_t Number() const { return number_; }
  CoreKind Kind() const { return kind_; }
  MailboxState &Mailbox() { return mailbox_; }
  const MailboxState &Mailbox() const { return mailbox_; }
  void SetMsr(uint32_t index, uint64_t value) { msrs_[index] = value; }
  uint64_t Msr(uint32_t index) const;
  uint64_t DelayedMicroseconds() const { return delayedUs_; }
  uint64_t MailboxReads() const { return mailboxReads_; }
  uint64_t MailboxWrites() const { return mailboxWrites_; }
  // The raw values written to MSR 0x150, in order.
  const std::vector<uint64_t> &MailboxRequests() const { return requests_; }

  // Faults.
  void StayBusyForReads(uint64_t reads) { busyReads_ = reads; }
  void StayBusyAfterEachCommand(uint64_t reads) { busyAfterCommand_ = reads; }
  // The next N answers change between reads: every other read shows the
  // answer XOR flipMask (by default one bit in each half, which the driver
  // must see as unstable).
  void GiveUnstableAnswers(uint32_t answers, uint64_t flipMask = 0x0000000100000001ULL) {
    unstableLeft_ = answers;
    unstableMask_ = flipMask & ~0x8000000000000000ULL;
  }
  void RefuseCommand(uint32_t commandWord, uint8_t completion) { refuse_[commandWord] = completion; }
  void ClearRefusals() { refuse_.clear(); }

 private:
  void Execute(uint64_t request);

  CpuPackage *package_;
  uint32_t number_;
  CoreKind kind_;
  uint32_t signature_;
  bool hybrid_;
  uint32_t threads_;
  std::map<uint32_t, uint64_t> msrs_;
  MailboxState mailbox_;
  std::map<uint32_t, uint8_t> refuse_;
  uint64_t register_ = 0;        // what MSR 0x150 shows once ready
  uint64_t pendingRequest_ = 0;  // shown (busy) while an answer is pending
  uint64_t pendingReads_ = 0;
  uint64_t busyReads_ = 0;
  uint64_t busyAfterCommand_ = 0;
  uint32_t unstableLeft_ = 0;
  uint64_t unstableMask_ = 0x0000000100000001ULL;
  bool unstable_ = false;
  bool toggle_ = false;
  uint64_t delayedUs_ = 0;
  uint64_t mailboxReads_ = 0;
  uint64_t mailboxWrites_ = 0;
  std::vector<uint64_t> requests_;
};

class CpuPackage {
 public:
  enum class ApMode { Threads, Inline };

  explicit CpuPackage(PackageTopology topology, ApMode mode = ApMode::Threads);
  ~CpuPackage();
  CpuPackage(const CpuPackage &) = delete;
  CpuPackage &operator=(const CpuPackage &) = delete;

  const PackageTopology &Topology() const { return topology_; }
  size_t Count() const { return cpus_.size(); }
  SimCpu &Cpu(size_t number) { return *cpus_.at(number); }
  const SimCpu &Cpu(size_t number) const { return *cpus_.at(number); }
  ApMode Mode() const { return mode_; }

  // The SMST services the package stands behind.
  UINTN ExecutingCpu() const { return executing_; }
  void SetExecutingCpu(UINTN cpu);
  UINTN NumberOfCpus() const { return cpus_.size(); }
  // PI semantics: EFI_INVALID_PARAMETER for a processor number out of range,
  // the executing processor itself or a null procedure. When the target still
  // runs an earlier procedure, waits for it to end first.
  EFI_STATUS StartupThisAp(EFI_AP_PROCEDURE procedure, UINTN cpu, VOID *argument);
  void FailStartupThisAp(UINTN cpu, EFI_STATUS status) { startupFailures_[cpu] = status; }
  // SmmStartupThisAp on this processor succeeds (and counts) but the
  // procedure is dropped: it never runs, now or later. false: it works again.
  void NeverRunProcedures(UINTN cpu, bool never = true) { neverRuns_.at(cpu) = never; }
  uint64_t StartupCount() const { return startups_; }
  // Waits until no processor runs a procedure.
  void WaitIdle();
  // A delay on the calling thread: unless it is a processor's own thread,
  // waits until every procedure handed out has ended (simulated time passes
  // for all processors alike).
  void LetProceduresEnd();
  // Puts the package behind the platform's SMST: NumberOfCpus, the current
  // processor and the SmmStartupThisAp hook. The package must outlive the
  // hook (or be unplugged by SetStartupThisAp(nullptr)).
  void PlugInto(SmmPlatform &platform);
  // ApMode::Threads: each processor waits this long (host time) before it
  // starts a procedure, so that a caller which does not wait for the
  // procedure's end reads its results too early.
  void SetApStartDelay(std::chrono::microseconds delay) { apStartDelay_ = delay; }

  // Makes the calling host thread stand for the executing processor while
  // the object lives (the thread that raises the SMI runs the handler).
  class ScopedExecutingThread {
   public:
    explicit ScopedExecutingThread(CpuPackage &p) : previous_(ThreadCpu()) { SetThreadCpu(&p.Cpu(p.ExecutingCpu())); }
    ~ScopedExecutingThread() { SetThreadCpu(previous_); }
    ScopedExecutingThread(const ScopedExecutingThread &) = delete;
    ScopedExecutingThread &operator=(const ScopedExecutingThread &) = delete;

   private:
    CpuModel *previous_;
  };

  std::vector<MailboxTransaction> Transactions() const;
  void ClearTransactions();
  void Record(const MailboxTransaction &t);

 private:
  struct ApWorker {
    std::thread thread;
    std::mutex m;
    std::condition_variable cv;
    EFI_AP_PROCEDURE procedure = nullptr;
    VOID *argument = nullptr;
    bool stop = false;
  };
  ApWorker &Worker(UINTN cpu);
  static void WorkerLoop(CpuPackage *package, ApWorker *w, SimCpu *cpu);

  PackageTopology topology_;
  ApMode mode_;
  std::vector<std::unique_ptr<SimCpu>> cpus_;
  UINTN executing_ = 0;
  std::atomic<std::chrono::microseconds> apStartDelay_{std::chrono::microseconds(0)};
  std::map<UINTN, EFI_STATUS> startupFailures_;
  std::vector<bool> neverRuns_;
  uint64_t startups_ = 0;
  // Procedures handed to processor threads and not yet ended.
  std::atomic<uint64_t> running_{0};
  std::mutex runningMutex_;
  std::condition_variable runningEnded_;
  std::mutex workersMutex_;
  std::vector<std::unique_ptr<ApWorker>> workers_;
  mutable std::mutex logMutex_;
  std::vector<MailboxTransaction> log_;
};

// Decoding helpers for display and tests (1 unit = 1/1024 V).
struct VfWord {
  uint8_t ratio;
  uint16_t voltageUnits;
  bool fixedMode;
  uint16_t offsetUnits;  // 11-bit two's complement
  static VfWord Decode(uint32_t w) {
    return {uint8_t(w & 0xFF), uint16_t((w >> 8) & 0xFFF), ((w >> 20) & 1) != 0, uint16_t((w >> 21) & 0x7FF)};
  }
  uint32_t Encode() const {
    return ratio | (uint32_t(voltageUnits & 0xFFF) << 8) | (uint32_t(fixedMode) << 20) |
           (uint32_t(offsetUnits & 0x7FF) << 21);
  }
};

}  // namespace sim
