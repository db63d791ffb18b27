// The mailbox transport and the procedures of the tuning driver, each run on
// one simulated processor (the test thread stands for it).
#include <gtest/gtest.h>

#include <functional>

#include "core_tune/core_procedures.h"
#include "core_tune/oc_mailbox.h"
#include "tuning_fixture.h"

namespace {

using sim::CoreKind;
using sim::CpuPackage;
using sim::MailboxTransaction;
using tuning_test::Settings;
using tuning_test::WithCommand;

constexpr uint64_t kBusy = 0x8000000000000000ULL;

// One package in inline mode; the test thread is processor `cpu`.
class OnOneCpu : public testing::Test {
 protected:
  // The driver context is a global, so it is reset before each test to keep a lock pointer or
  // other state from leaking between tests.
  explicit OnOneCpu(sim::PackageTopology t = sim::NamedTopology("hybrid-gen1-8p8e"))
      : package_(std::move(t), CpuPackage::ApMode::Inline) {
    TuningContextReset();
    Use(0);
  }
  // The thread's processor pointer refers into package_, which is destroyed right after this body,
  // so it is cleared first.
  ~OnOneCpu() override { sim::SetThreadCpu(nullptr); }
  // Keeps cpu_ and the thread's processor in step; the tests arrange faults through cpu_ and the
  // driver code acts on the thread's processor.
  void Use(uint32_t cpu) {
    cpu_ = &package_.Cpu(cpu);
    sim::SetThreadCpu(cpu_);
  }
  std::vector<MailboxTransaction> Log() { return package_.Transactions(); }
  std::vector<uint32_t> Commands() {
    std::vector<uint32_t> out;
    for (const auto &t : Log()) out.push_back(t.CommandWord());
    return out;
  }

  CpuPackage package_;
  // Points into package_ and owns nothing. Tests that build a package of their own set the thread
  // back to this processor before that package goes out of scope.
  sim::SimCpu *cpu_ = nullptr;
};

// ---- Mailbox transport --------------------------------------------------------------

TEST_F(OnOneCpu, RequestEncodingAndAnswer) {
  // 0xEE is a marker no test uses as a real completion code, so a 0 afterwards proves the call
  // stored it.
  UINT32 completion = 0xEE;
  ASSERT_EQ(MailboxWrite(OC_CMD_WRITE_GROUP(3), 0x11223344, &completion), EFI_SUCCESS);
  EXPECT_EQ(completion, 0u);
  ASSERT_EQ(cpu_->MailboxRequests().size(), 1u);
  // The high half holds the command byte 0x25, the group number 3 in the next byte and the run bit
  // 31; the low half is the data. Groups count from 1 here, but from 0 in the simulated array.
  EXPECT_EQ(cpu_->MailboxRequests()[0], (uint64_t(0x0325 | 0x80000000u) << 32) | 0x11223344);
  EXPECT_EQ(cpu_->Mailbox().groups[2], 0x11223344u);

  cpu_->Mailbox().vf[2] = 0xCAFE0042;
  UINT32 data = 0x5555;  // a read sends the caller's in-value as data
  ASSERT_EQ(MailboxRead(OC_CMD_READ_VF_DOMAIN2, &data, &completion), EFI_SUCCESS);
  EXPECT_EQ(cpu_->MailboxRequests()[1], (uint64_t(0x0210 | 0x80000000u) << 32) | 0x5555);
  EXPECT_EQ(data, 0xCAFE0042u);
  EXPECT_EQ(completion, 0u);
  // Each transaction: one ready wait before, one after, two settled reads
  // 10 us apart (simulated time only).
  EXPECT_EQ(cpu_->MailboxReads(), 8u);
  // Each transaction makes 4 reads and waits 12 us, so two of them give 8 reads and 24 us. A
  // change to the polling or settling steps shows up in these two numbers.
  EXPECT_EQ(cpu_->DelayedMicroseconds(), 2 * (1 + 1 + 10));
}

// The ready wait gives up after 1000 reads. 999 busy reads followed by a ready one still pass,
// while 1000 busy reads end the call before the command is written.
TEST_F(OnOneCpu, BusyMailbox) {
  struct Case {
    const char *what;
    // busyReads delays the wait before the command and busyAfterCommand the wait after it. Only
    // the first can make the call return a timeout; the second leaves the status at success.
    uint64_t busyReads, busyAfterCommand;
    EFI_STATUS status;
    size_t writes;
    bool answered;  // data and completion are the processor's answer
  } cases[] = {
      {"ready at once", 0, 0, EFI_SUCCESS, 1, true},
      {"ready on the 1000th read", 999, 0, EFI_SUCCESS, 1, true},
      {"busy for 1000 reads times out, nothing written", 1000, 0, EFI_TIMEOUT, 0, false},
      {"stuck busy", ~0ULL, 0, EFI_TIMEOUT, 0, false},
      {"slow answer", 0, 500, EFI_SUCCESS, 1, true},
      {"answer still pending after the wait", 0, 5000, EFI_SUCCESS, 1, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh package per row starts the request and read counters at zero, which the exact counts
    // below depend on.
    CpuPackage p(sim::NamedTopology("desktop-6c6t"), CpuPackage::ApMode::Inline);
    sim::SimCpu &cpu = p.Cpu(0);
    sim::SetThreadCpu(&cpu);
    cpu.Mailbox().coreRatio = 47;
    cpu.StayBusyForReads(c.busyReads);
    cpu.StayBusyAfterEachCommand(c.busyAfterCommand);
    UINT32 data = 0, completion = 0xEE;
    EXPECT_EQ(MailboxRead(OC_CMD_READ_CORE_RATIO, &data, &completion), c.status);
    EXPECT_EQ(cpu.MailboxRequests().size(), c.writes);
    if (c.status == EFI_TIMEOUT) {
      EXPECT_EQ(completion, 0xEEu) << "a failed call leaves the completion alone";
      // Together the two bounds demand exactly 1000 reads, for the row that becomes ready later as
      // well as for the one that stays busy.
      EXPECT_GE(cpu.MailboxReads(), 1000u);
      EXPECT_LE(cpu.MailboxReads(), 1000u);
    } else if (c.answered) {
      EXPECT_EQ(data, 47u);
      EXPECT_EQ(completion, 0u);
    } else {
      // A mailbox still busy shows the request: its command byte reads as a
      // non-zero completion code, so the caller sees a failed call.
      EXPECT_EQ(completion, 0x1Cu);
    }
    // The thread must stop pointing at the local package before that package is destroyed at the
    // end of the iteration.
    sim::SetThreadCpu(cpu_);
  }
}

// The two settled reads are compared by halves, and the call fails only when both halves differ. A
// change confined to one half is accepted.
TEST_F(OnOneCpu, UnstableAnswers) {
  struct Case {
    const char *what;
    // Bits flipped in the unstable answer. Bit 63 is left out of each mask, since it is the busy
    // bit and would make the answer look pending rather than unstable.
    uint64_t mask;
    EFI_STATUS status;
  } cases[] = {
      {"both halves change", 0x0000000100000001ULL, EFI_INVALID_PARAMETER},
      {"both halves, many bits", 0x7FFFFFFFFFFFFFFFULL, EFI_INVALID_PARAMETER},
      {"only the low half changes", 0x00000000000000FFULL, EFI_SUCCESS},
      {"only the high half changes", 0x0000FF0000000000ULL, EFI_SUCCESS},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    cpu_->Mailbox().coreRatio = 0x30;
    cpu_->GiveUnstableAnswers(1, c.mask);
    UINT32 data = 0x77, completion = 0xEE;
    EXPECT_EQ(MailboxRead(OC_CMD_READ_CORE_RATIO, &data, &completion), c.status);
    if (c.status == EFI_SUCCESS) {
      // The first settled read counts (the ready wait saw the flipped value).
      EXPECT_EQ(completion, 0u);
      // With mask 0xFF the flipped value would be 0xCF, so 0x30 shows which of the reads was used.
      EXPECT_EQ(data, 0x30u);
    } else {
      // On failure neither output is touched, so a caller that ignores the status goes on with its
      // own earlier values.
      EXPECT_EQ(data, 0x77u);
      EXPECT_EQ(completion, 0xEEu);
    }
    // The next transaction is stable again.
    data = 0;
    EXPECT_EQ(MailboxRead(OC_CMD_READ_CORE_RATIO, &data, &completion), EFI_SUCCESS);
    EXPECT_EQ(data, 0x30u);
  }
}

// A refusal is not a transport failure: the status stays success and only the completion code,
// here 7, tells that the processor did not carry out the command.
TEST_F(OnOneCpu, RefusedCommandReportsItsCompletionCode) {
  cpu_->RefuseCommand(OC_CMD_WRITE_CORE_RATIO, 0x07);
  UINT32 completion = 0;
  EXPECT_EQ(MailboxWrite(OC_CMD_WRITE_CORE_RATIO, 50, &completion), EFI_SUCCESS);
  EXPECT_EQ(completion, 7u);
  EXPECT_EQ(cpu_->Mailbox().coreRatio, 0x36u) << "a refused write changes nothing";
}

// ---- Per-processor procedures --------------------------------------------------------

uint32_t Vf(uint8_t ratio, uint16_t units, bool fixed, uint16_t offset) {
  // Takes raw field values, not millivolts: units 1382 stand for 1350 mV and offset 0x7CD for -50
  // mV.
  return sim::VfWord{ratio, units, fixed, offset}.Encode();
}

TEST_F(OnOneCpu, ApplyVoltageFrequency) {
  struct Case {
    const char *what;
    // Any one of the bits 8, 9 and 10 is enough, as the rows with 0x100, 0x200 and 0x400 show.
    // 0x0F8 has none of them and ends the procedure after the first command.
    uint32_t capabilities;
    uint32_t current;
    uint32_t refuse;  // command word refused with completion 1, or 0
    // Filled by position: mode, target mV, fixed mV, signed offset mV, ratio. Swapping target and
    // fixed would still compile but test something else.
    VfRequest request;
    // The full sequence is read capabilities (0x01), read the current word (0x10), write (0x11)
    // and read back (0x10). A shorter list shows the step at which the procedure stopped.
    std::vector<uint32_t> commands;
    uint32_t finalVf;
  } cases[] = {
      {"fixed 1350 mV is sent as 1382 units with bit 20",
       0x700, Vf(54, 0, false, 0), 0, {VF_MODE_FIXED, 0, 1350, 0, 45},
       {0x01, 0x10, 0x11, 0x10}, Vf(45, 1382, true, 0)},
      {"ratio 0 keeps the current ratio", 0x100, Vf(54, 0, false, 0), 0, {VF_MODE_TARGET_OFFSET, 250, 0, 0, 0},
       {0x01, 0x10, 0x11, 0x10}, Vf(54, 256, false, 0)},
      {"target 0 and offset -50: 0x7CD in bits 31..21", 0x200, Vf(54, 0, false, 0), 0,
       {VF_MODE_TARGET_OFFSET, 0, 0, -50, 0}, {0x01, 0x10, 0x11, 0x10}, Vf(54, 0, false, 0x7CD)},
      {"offset 1200 mV is limited to 999 mV", 0x400, Vf(54, 0, false, 0), 0,
       {VF_MODE_TARGET_OFFSET, 0, 0, 1200, 0}, {0x01, 0x10, 0x11, 0x10}, Vf(54, 0, false, 1023)},
      {"equal settings write nothing", 0x700, Vf(54, 1382, true, 0), 0, {VF_MODE_FIXED, 0, 1350, 0, 0},
       {0x01, 0x10}, Vf(54, 1382, true, 0)},
      {"1381 units read as 1349 mV: a change", 0x700, Vf(54, 1381, true, 0), 0,
       {VF_MODE_FIXED, 0, 1350, 0, 0}, {0x01, 0x10, 0x11, 0x10}, Vf(54, 1382, true, 0)},
      {"mode switch alone is a change", 0x700, Vf(54, 1382, true, 0), 0, {VF_MODE_TARGET_OFFSET, 1350, 0, 0, 0},
       {0x01, 0x10, 0x11, 0x10}, Vf(54, 1382, false, 0)},
      {"no capability bit: nothing else", 0x0F8, Vf(54, 0, false, 0), 0, {VF_MODE_FIXED, 0, 1350, 0, 45}, {0x01},
       Vf(54, 0, false, 0)},
      {"capability refused", 0x700, Vf(54, 0, false, 0), 0x01, {VF_MODE_FIXED, 0, 1350, 0, 45}, {0x01},
       Vf(54, 0, false, 0)},
      {"current settings refused", 0x700, Vf(54, 0, false, 0), 0x10, {VF_MODE_FIXED, 0, 1350, 0, 45}, {0x01, 0x10},
       Vf(54, 0, false, 0)},
      {"refused write still reads back", 0x700, Vf(54, 0, false, 0), 0x11, {VF_MODE_FIXED, 0, 1350, 0, 45},
       {0x01, 0x10, 0x11, 0x10}, Vf(54, 0, false, 0)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Refusals and capabilities set for one row must not reach the next, so each row gets its own
    // processor.
    CpuPackage p(sim::NamedTopology("desktop-6c6t"), CpuPackage::ApMode::Inline);
    sim::SimCpu &cpu = p.Cpu(0);
    sim::SetThreadCpu(&cpu);
    cpu.Mailbox().capabilities = c.capabilities;
    cpu.Mailbox().vf[0] = c.current;
    if (c.refuse) cpu.RefuseCommand(c.refuse, 1);
    // The loop variable is const but the array behind it is not, so casting the const away for the
    // procedure's parameter is well defined.
    ApplyVoltageFrequency(const_cast<VfRequest *>(&c.request));
    std::vector<uint32_t> commands;
    for (const auto &t : p.Transactions()) {
      commands.push_back(t.CommandWord());
      EXPECT_EQ(t.param1, 0) << "the executing processor's own domain";
    }
    EXPECT_EQ(commands, c.commands);
    EXPECT_EQ(cpu.Mailbox().vf[0], c.finalVf) << std::hex << cpu.Mailbox().vf[0];
    sim::SetThreadCpu(cpu_);
  }
}

// The faults pile up from line to line and the order matters: each new one strikes an earlier step
// than the last, so it hides the faults already set.
TEST_F(OnOneCpu, ApplyVoltageFrequencyResult) {
  cpu_->Mailbox().vf[0] = Vf(54, 0, false, 0);
  VfRequest r = {VF_MODE_FIXED, 0, 1350, 0, 0};
  EXPECT_EQ(ApplyVoltageFrequencyPass(&r), EFI_SUCCESS);  // written and read back
  EXPECT_EQ(ApplyVoltageFrequencyPass(&r), EFI_SUCCESS);  // nothing left to change
  cpu_->RefuseCommand(OC_CMD_READ_VF, 2);
  EXPECT_EQ(ApplyVoltageFrequencyPass(&r), EFI_DEVICE_ERROR);
  // The refused read of the current word is still armed, but the capability check comes first and
  // decides the result.
  cpu_->Mailbox().capabilities = 0;
  EXPECT_EQ(ApplyVoltageFrequencyPass(&r), EFI_UNSUPPORTED);
  // 1000 busy reads use up the whole ready wait, so not even the capability command is sent.
  cpu_->StayBusyForReads(1000);
  EXPECT_EQ(ApplyVoltageFrequencyPass(&r), EFI_TIMEOUT);
}

// Only bit 20 of the flex ratio MSR decides. The third value has every bit but that one set and
// still allows the write; the last has bits 17 to 20 set and blocks it.
TEST_F(OnOneCpu, WriteCoreRatioHonoursFlexRatioLock) {
  struct Case {
    uint64_t flex;
    bool written;
  } cases[] = {{0, true}, {0x00100000, false}, {0xFFFFFFFFFFEFFFFFULL, true}, {0x001E0000, false}};
  for (const auto &c : cases) {
    package_.ClearTransactions();
    cpu_->SetMsr(MSR_FLEX_RATIO, c.flex);
    cpu_->Mailbox().coreRatio = 40;
    RatioArg arg = {52, 0xEE};
    WriteCoreRatio(&arg);
    EXPECT_EQ(cpu_->Mailbox().coreRatio, c.written ? 52u : 40u) << std::hex << c.flex;
    EXPECT_EQ(Log().size(), c.written ? 1u : 0u);
    // A locked processor sends no command, so the completion keeps its preset 0xEE; 0 would mean
    // that the write was accepted.
    EXPECT_EQ(arg.Completion, c.written ? 0u : 0xEEu);
  }
  // The last row left the lock bit set. Without this reset the command would not be sent and its
  // refusal could not be seen.
  cpu_->SetMsr(MSR_FLEX_RATIO, 0);
  cpu_->RefuseCommand(OC_CMD_WRITE_CORE_RATIO, 3);
  RatioArg arg = {52, 0};
  WriteCoreRatio(&arg);
  EXPECT_EQ(arg.Completion, 3u);
}

TEST_F(OnOneCpu, ProbeAndLockRelease) {
  UINT64 lock = TUNING_LOCK_ACQUIRED;
  // The procedures reach the lock through the global context, so the test points it at a local
  // variable and can watch the release.
  gTuning.TuningLock = &lock;
  cpu_->Mailbox().coreRatio = 0x2F;
  RatioArg probe = {0, 0xEE};
  ProbeCoreMailbox(&probe);
  EXPECT_EQ(probe.Data, 0x2Fu);
  EXPECT_EQ(probe.Completion, 0u);
  EXPECT_EQ(lock, TUNING_LOCK_RELEASED);

  // Every procedure releases the lock on every path, also its early exits.
  cpu_->RefuseCommand(OC_CMD_READ_CORE_RATIO, 9);
  // The lock is set again before each call, because the call before left it released and the check
  // would then pass without any release.
  lock = TUNING_LOCK_ACQUIRED;
  ProbeCoreMailbox(&probe);
  EXPECT_EQ(probe.Completion, 9u);
  EXPECT_EQ(lock, TUNING_LOCK_RELEASED);
  lock = TUNING_LOCK_ACQUIRED;
  CoreTypeArg type = {0};
  GetCoreType(&type);
  EXPECT_EQ(lock, TUNING_LOCK_RELEASED);
  cpu_->Mailbox().capabilities = 0;
  lock = TUNING_LOCK_ACQUIRED;
  VfRequest r = {VF_MODE_FIXED, 0, 1350, 0, 0};
  ApplyVoltageFrequency(&r);
  EXPECT_EQ(lock, TUNING_LOCK_RELEASED);
  // From here the mailbox stays busy for good, so the next call leaves through the transport
  // timeout rather than through the capability check.
  cpu_->StayBusyForReads(~0ULL);
  lock = TUNING_LOCK_ACQUIRED;
  ApplyVoltageFrequency(&r);
  EXPECT_EQ(lock, TUNING_LOCK_RELEASED);
  cpu_->SetMsr(MSR_FLEX_RATIO, 0x00100000);
  lock = TUNING_LOCK_ACQUIRED;
  RatioArg ratio = {50, 0};
  WriteCoreRatio(&ratio);
  EXPECT_EQ(lock, TUNING_LOCK_RELEASED);
  // Released twice (a direct call on the handler's processor) stays released.
  WriteCoreRatio(&ratio);
  EXPECT_EQ(lock, TUNING_LOCK_RELEASED);
  // The lock is a local variable; the global pointer must not outlive it.
  gTuning.TuningLock = nullptr;
}

// On a hybrid package the type follows the processor: with two performance cores first, cpu 0 is
// performance and cpu 3 efficient. On a non-hybrid package the signature decides.
TEST(TuningCpuid, CoreTypeAndGeneration) {
  struct Case {
    const char *what;
    // Stepping and processor type bits are ignored when matching: 0x000B3671 counts as 0x000B0670,
    // generation 1. The extended family is kept, so 0x001B0671 matches nothing and gives 255.
    uint32_t signature;
    bool hybrid;
    uint32_t pCores, eCores;
    uint32_t cpu;
    uint8_t type;
    uint8_t generation;
  } cases[] = {
      {"hybrid performance core", 0x000B0671, true, 2, 2, 0, CORE_TYPE_PERFORMANCE, 1},
      {"hybrid efficient core", 0x000B0671, true, 2, 2, 3, CORE_TYPE_EFFICIENT, 1},
      {"generation 0 signature 0x90670", 0x00090672, true, 2, 2, 0, CORE_TYPE_PERFORMANCE, 0},
      {"generation 0 signature 0x906A0", 0x000906A3, true, 2, 2, 3, CORE_TYPE_EFFICIENT, 0},
      {"generation 2 signature 0xB06F0", 0x000B06F2, true, 2, 2, 0, CORE_TYPE_PERFORMANCE, 2},
      {"efficient-only part by signature", 0x000B06E0, false, 0, 4, 1, CORE_TYPE_EFFICIENT, 0},
      {"its later stepping", 0x000B06E5, false, 0, 4, 1, CORE_TYPE_EFFICIENT, 0},
      {"processor type bits are masked off", 0x000B3671, false, 4, 0, 0, CORE_TYPE_PERFORMANCE, 1},
      {"extended family differs", 0x001B0671, true, 2, 2, 0, CORE_TYPE_PERFORMANCE, 255},
      {"non-hybrid client", 0x000A0671, false, 4, 0, 0, CORE_TYPE_PERFORMANCE, 255},
      {"non-hybrid, efficient-only signature wins over count", 0x000B06E0, false, 4, 0, 0, CORE_TYPE_EFFICIENT, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    sim::PackageTopology t = sim::NamedTopology("desktop-6c6t");
    t.signature = c.signature;
    t.hybrid = c.hybrid;
    t.performanceCores = c.pCores;
    // One thread per core makes processor numbers equal core numbers, which the cpu column of the
    // table relies on.
    t.threadsPerPerformanceCore = 1;
    t.efficientCores = c.eCores;
    CpuPackage p(t, CpuPackage::ApMode::Inline);
    sim::SetThreadCpu(&p.Cpu(c.cpu));
    CoreTypeArg arg = {0};
    GetCoreType(&arg);
    EXPECT_EQ(arg.CoreType, c.type);
    EXPECT_EQ(CpuGeneration(), c.generation);
    sim::SetThreadCpu(nullptr);
  }
}

// ---- Package-wide steps ------------------------------------------------------------

TEST_F(OnOneCpu, SetMiscConfigBit) {
  struct Case {
    const char *what;
    uint32_t misc;
    uint32_t refuseRead;  // completion for 0x14, or 0
    uint32_t unstable;    // the read answers unstable
    bool written;
    uint32_t result;
  } cases[] = {
      {"bit 2 kept", 0x4, 0, 0, true, 0xC},
      {"bit 2 clear", 0x0, 0, 0, true, 0x8},
      {"other bits dropped", 0xF3, 0, 0, true, 0x8},
      {"everything set", 0xFFFFFFFF, 0, 0, true, 0xC},
      {"read refused: no write", 0x4, 5, 0, false, 0x4},
      {"read failed outright: written with bit 2 clear", 0x4, 0, 1, true, 0x8},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    package_.ClearTransactions();
    // All rows share one processor, so a refusal set by one row would otherwise stay in force for
    // the following ones.
    cpu_->ClearRefusals();
    cpu_->Mailbox().misc = c.misc;
    if (c.refuseRead) cpu_->RefuseCommand(OC_CMD_READ_MISC_CONFIG, uint8_t(c.refuseRead));
    cpu_->GiveUnstableAnswers(c.unstable);
    SetMiscConfigBit();
    EXPECT_EQ(WithCommand(Log(), OC_CMD_WRITE_MISC_CONFIG).size(), c.written ? 1u : 0u);
    EXPECT_EQ(cpu_->Mailbox().misc, c.result);
  }
}

// RatioMode 0 and 1 touch nothing, 2 handles only groups with their enable set, and the rows with
// 3 and 4 handle all eight. A group is written when its four bytes differ from the settings, even
// if merging then yields the old word.
TEST_F(OnOneCpu, ProgramRatioGroups) {
  const uint32_t start = 0x11223344;  // bytes 0..3: 44 33 22 11
  struct Case {
    const char *what;
    std::function<void(Settings &)> set;
    std::vector<uint32_t> reads;             // groups read
    // Holds one word per group, the last one written, so a group written twice would look the same
    // as one written once.
    std::map<uint32_t, uint32_t> written;    // group -> word written
  } cases[] = {
      {"RatioMode 0", [](Settings &s) { s.Set(TuningGroupEnable, 0, 1).Set(TuningGroupByte1, 0, 9); }, {}, {}},
      {"RatioMode 1", [](Settings &s) { s.Set(TuningRatioMode, 1).Set(TuningGroupByte1, 0, 9); }, {}, {}},
      {"RatioMode 2 reads only flagged groups",
       [](Settings &s) {
         // Settings count from 0 and mailbox groups from 1: indexes 2 and 5 are groups 3 and 6.
         // Index 4 also gets a byte but no enable, so group 5 is not even read.
         s.Set(TuningRatioMode, 2).Set(TuningGroupEnable, 2, 1).Set(TuningGroupEnable, 5, 1);
         s.Set(TuningGroupByte1, 2, 0x99).Set(TuningGroupByte1, 4, 0x99);
       },
       {3, 6},
       {{3, 0x11229944}, {6, 0x11223344}}},  // group 6: settings 0, bytes differ -> rewritten unchanged
      {"RatioMode 3 reads all eight", [](Settings &s) { s.Set(TuningRatioMode, 3).Set(TuningGroupByte2, 7, 0x55); },
       {1, 2, 3, 4, 5, 6, 7, 8},
       {{1, start}, {2, start}, {3, start}, {4, start}, {5, start}, {6, start}, {7, start}, {8, 0x11553344}}},
      {"matching group is not written even with enables set",
       [](Settings &s) {
         // The settings spell 44 33 22 11 from byte 0 up, the same as the start word, so the
         // comparison finds no difference and the write is skipped.
         s.Set(TuningRatioMode, 2).Set(TuningGroupEnable, 0, 1);
         s.Set(TuningGroupByte0Enable, 0, 1).Set(TuningGroupByte0, 0, 0x44).Set(TuningGroupByte1, 0, 0x33);
         s.Set(TuningGroupByte2, 0, 0x22).Set(TuningGroupByte3Enable, 0, 1).Set(TuningGroupByte3, 0, 0x11);
       },
       {1},
       {}},
      {"byte 0 and 3 need their enables; 1 and 2 keep on 0",
       [](Settings &s) {
         s.Set(TuningRatioMode, 2).Set(TuningGroupEnable, 1, 1).Set(TuningGroupEnable, 2, 1);
         s.Set(TuningGroupByte0, 1, 0xA0).Set(TuningGroupByte3, 1, 0xA3);  // enables 0: kept
         // Group 3 takes bytes 0, 2 and 3 from the settings. Byte 1 is set to 0, which means keep,
         // so 0x33 stays and the word becomes 0xB3B233B0.
         s.Set(TuningGroupByte0Enable, 2, 1).Set(TuningGroupByte0, 2, 0xB0);
         s.Set(TuningGroupByte3Enable, 2, 1).Set(TuningGroupByte3, 2, 0xB3).Set(TuningGroupByte2, 2, 0xB2);
       },
       {2, 3},
       {{2, start}, {3, 0xB3B233B0}}},
      {"an enabled byte 0 may be set to zero",
       [](Settings &s) { s.Set(TuningRatioMode, 4).Set(TuningGroupByte0Enable, 0, 1).Set(TuningGroupByte0, 0, 0); },
       {1, 2, 3, 4, 5, 6, 7, 8},
       {{1, 0x11223300}, {2, start}, {3, start}, {4, start}, {5, start}, {6, start}, {7, start}, {8, start}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    package_.ClearTransactions();
    for (auto &g : cpu_->Mailbox().groups) g = start;
    Settings s;
    c.set(s);
    ProgramRatioGroups(s.bytes.data());
    std::vector<uint32_t> reads;
    std::map<uint32_t, uint32_t> written;
    for (const auto &t : Log()) {
      // Command 0x24 reads a group and 0x25 writes one; param1 carries the group number from 1 to
      // 8.
      if (t.command == 0x24) reads.push_back(t.param1);
      if (t.command == 0x25) written[t.param1] = t.data;
    }
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(written, c.written);
  }
}

// One refused group must not stop the others: group 2 stays 0, while groups 1 and 3 end as 0x4000
// and 0x4200. The call still returns success, since a refusal is a completion code and not a
// transport status.
TEST_F(OnOneCpu, ProgramRatioGroupsLeavesAFailedGroupAlone) {
  for (auto &g : cpu_->Mailbox().groups) g = 0;
  cpu_->RefuseCommand(OC_CMD_READ_GROUP(2), 1);
  Settings s;
  s.Set(TuningRatioMode, 3);
  for (size_t g = 0; g < 8; g++) s.Set(TuningGroupByte1, g, 0x40 + g);
  cpu_->GiveUnstableAnswers(0);
  EXPECT_EQ(ProgramRatioGroups(s.bytes.data()), EFI_SUCCESS);
  for (uint32_t g = 1; g <= 8; g++)
    EXPECT_EQ(cpu_->Mailbox().groups[g - 1], g == 2 ? 0u : uint32_t(0x40 + g - 1) << 8) << "group " << g;
  // A timed-out group read: the status of the last mailbox call is reported.
  Settings only8;
  // Enabling only the last group makes its read the single mailbox call, so no later success can
  // replace the timeout status.
  only8.Set(TuningRatioMode, 2).Set(TuningGroupEnable, 7, 1);
  cpu_->StayBusyForReads(1000);
  EXPECT_EQ(ProgramRatioGroups(only8.bytes.data()), EFI_TIMEOUT);
}

// A non-zero word is written back unchanged; a zero word or a refused read causes no write. The
// stored value is the same in each case, so only the transaction log can tell them apart.
TEST_F(OnOneCpu, WriteBackDomain2) {
  struct Case {
    uint32_t word;
    uint8_t refuse;
    size_t writes;
  } cases[] = {{0x0000002E, 0, 1}, {0, 0, 0}, {0x12345678, 4, 0}};
  for (const auto &c : cases) {
    package_.ClearTransactions();
    cpu_->ClearRefusals();
    cpu_->Mailbox().vf[2] = c.word;
    if (c.refuse) cpu_->RefuseCommand(OC_CMD_READ_VF_DOMAIN2, c.refuse);
    WriteBackDomain2();
    auto w = WithCommand(Log(), OC_CMD_WRITE_VF_DOMAIN2);
    ASSERT_EQ(w.size(), c.writes) << std::hex << c.word;
    if (c.writes) EXPECT_EQ(w[0].data, c.word);
    EXPECT_EQ(cpu_->Mailbox().vf[2], c.word);
  }
}

// Generation 0 sets bit 10 only if flex bits 19 to 17 are all set, a core ratio or its enable is
// given, the disable is not 1 and neither block is set. Generations 1 and 2 need neither the flex
// bits nor a ratio.
TEST(TuningConfigBit, ApplyConfigBit) {
  struct Case {
    const char *what;
    uint32_t signature;
    uint64_t flex;
    std::function<void(Settings &)> set;
    bool read;
    // No value means that no write is expected. 0x1234 is a plain rewrite of the word that was
    // read, and 0x1234 | 0x400 = 0x1634 is the word with the bit added.
    std::optional<uint32_t> written;
  } cases[] = {
      {"gen 0: all conditions met", 0x00090672, 0x000E0000, [](Settings &s) { s.Set(TuningCoreRatio, 7, 50); }, true,
       0x1234 | 0x400},
      {"gen 0: CoreRatioEnable counts as a ratio", 0x000906A3, 0x000E0000,
       [](Settings &s) { s.Set(TuningCoreRatioEnable, 1); }, true, 0x1234 | 0x400},
      {"gen 0: flex bits 19..17 not all set", 0x00090672, 0x000C0000,
       [](Settings &s) { s.Set(TuningCoreRatio, 0, 50); }, true, std::nullopt},
      {"gen 0: not all set, rewrite asked", 0x00090672, 0x000C0000,
       [](Settings &s) { s.Set(TuningCoreRatio, 0, 50).Set(TuningConfigRewrite, 1); }, true, 0x1234},
      {"gen 0: disabled", 0x00090672, 0x000E0000,
       [](Settings &s) { s.Set(TuningCoreRatio, 0, 50).Set(TuningConfigBitDisable, 1); }, true, std::nullopt},
      {"gen 0: disable value 2 is not 1", 0x00090672, 0x000E0000,
       [](Settings &s) { s.Set(TuningCoreRatio, 0, 50).Set(TuningConfigBitDisable, 2); }, true, 0x1234 | 0x400},
      {"gen 0: block A", 0x000B06E0, 0x000E0000,
       [](Settings &s) { s.Set(TuningCoreRatio, 0, 50).Set(TuningConfigBitBlockA, 1).Set(TuningConfigRewrite, 1); },
       true, 0x1234},
      {"gen 0: block B", 0x00090672, 0x000E0000,
       [](Settings &s) { s.Set(TuningCoreRatio, 0, 50).Set(TuningConfigBitBlockB, 1); }, true, std::nullopt},
      {"gen 0: no ratio asked", 0x00090672, 0x000E0000, [](Settings &s) { s.Set(TuningModuleRatio, 0, 50); }, true,
       std::nullopt},
      {"gen 1: sets the bit", 0x000B0671, 0, [](Settings &) {}, true, 0x1234 | 0x400},
      {"gen 1: block A does not apply", 0x000B0671, 0, [](Settings &s) { s.Set(TuningConfigBitBlockA, 1); }, true,
       0x1234 | 0x400},
      {"gen 2: disabled", 0x000B06F2, 0, [](Settings &s) { s.Set(TuningConfigBitDisable, 1); }, true, std::nullopt},
      {"gen 2: sets the bit", 0x000B06F2, 0, [](Settings &) {}, true, 0x1234 | 0x400},
      {"generation 255: untouched even with rewrite", 0x000A0671, 0x000E0000,
       [](Settings &s) { s.Set(TuningCoreRatio, 0, 50).Set(TuningConfigRewrite, 1); }, true, std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    sim::PackageTopology t = sim::NamedTopology("desktop-6c6t");
    t.signature = c.signature;
    t.flexRatio = c.flex;
    // The start value has bit 10 clear, so a rewrite and a set bit give different words.
    t.performanceMailbox.config = 0x1234;
    CpuPackage p(t, CpuPackage::ApMode::Inline);
    sim::SetThreadCpu(&p.Cpu(0));
    Settings s;
    c.set(s);
    ApplyConfigBit(s.bytes.data());
    auto log = p.Transactions();
    EXPECT_EQ(WithCommand(log, OC_CMD_READ_CONFIG).size(), c.read ? 1u : 0u);
    auto w = WithCommand(log, OC_CMD_WRITE_CONFIG);
    // The count must stop the test on a mismatch, because the next line reads the first element.
    ASSERT_EQ(w.size(), c.written ? 1u : 0u);
    if (c.written) EXPECT_EQ(w[0].data, *c.written);
    EXPECT_EQ(p.Cpu(0).Mailbox().config, c.written.value_or(0x1234));
    sim::SetThreadCpu(nullptr);
  }
  // A refused read stops the step.
  sim::PackageTopology t = sim::NamedTopology("hybrid-gen1-8p8e");
  CpuPackage p(t, CpuPackage::ApMode::Inline);
  // The read is refused with a completion code while the transport itself succeeds, so the step
  // has to look at the completion before it writes.
  p.Cpu(0).RefuseCommand(OC_CMD_READ_CONFIG, 1);
  sim::SetThreadCpu(&p.Cpu(0));
  Settings s;
  ApplyConfigBit(s.bytes.data());
  EXPECT_TRUE(WithCommand(p.Transactions(), OC_CMD_WRITE_CONFIG).empty());
  sim::SetThreadCpu(nullptr);
}

}  // namespace
