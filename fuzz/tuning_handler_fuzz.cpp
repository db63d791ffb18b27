// libFuzzer target: core_tune_mm's software-SMI handler (0xAA) on arbitrary
// settings data, processor topologies, mailbox start states and faults.
//
// Input layout:
//   byte 0   topology: bit 7 clear: the built-in topology (bits 0..6) modulo
//            their number; bit 7 set: a custom package from bytes 1..6.
//   bytes 1..6 (custom package) performance cores (b1 % 17), threads per
//            performance core (1 + b2 bit 0), hybrid (b2 bit 1), efficient
//            cores (b3 % 33), signature (b4 chooses one of the built-ins'
//            or, from 0x80 up, b4 << 16 | 0x0671), boot processor (b5 modulo
//            the processor count), mailbox capabilities (b6 << 4).
//   byte 7   a fault on one processor (b8 modulo the count): bits 0..2 0 none,
//            1 the mailbox refuses every command with completion b9, 2 the
//            first b9 reads show busy, 3 each answer appears after b9 % 8
//            reads, 4 the first b9 % 4 answers are unstable, 5 its
//            SmmStartupThisAp fails, 6 its flex ratio is b9, 7 it accepts
//            procedures and never runs them (working again for a second
//            SMI).
//   byte 10  the settings variable and the platform: bits 0..1 0 present
//            (the full size), 1 absent, 2 shorter than the full size (its
//            bytes are the input's), 3 longer than the handler's buffer;
//            bit 2 no SMM runtime services table; bit 3 the (b11 & 3)-th
//            SMM pool allocation fails; bit 4 the page allocation fails;
//            bit 5 the rest is (field, index, u16 value) triples set through
//            the field table, else raw bytes from offset 0; bit 6 a second
//            SMI on the state the first one left (the allocation faults of
//            bits 3 and 4 are the first SMI's only: one it did not reach is
//            dropped before the second).
//   byte 11  bits 2..3 the attributes GetVariable reports: 0 NV+BS, 1
//            NV+BS+RT, 2 BS+RT+AT, 3 none (the caller's value left alone).
//   rest     the settings (raw or triples).
//
// Checked beyond the sanitizers: the handler returns; every run frees its
// settings buffer and lock page, on every path, faults included; the lock
// word is released; the mailbox log names only processors that exist; the
// settings variable is never written. Settings with runtime access (or
// unreported attributes) give the very statuses and mailbox traffic of the
// same input with the variable absent. A processor that never runs its
// procedure ends the first SMI with EFI_TIMEOUT, before any processor after
// it or any package-wide step is touched; the second SMI, with it working
// again, succeeds.
//
// Campaign: scripts/fuzz tuning_handler_fuzz --seconds N (seeds from scripts/fuzz-seeds).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core_tune/tuning_context.h"
#include "core_tune/tuning_handler.h"
#include "core_tune/tuning_settings.h"
#include "platform/base_lib.h"
#include "platform/guids.h"
#include "sim/cpu_package.h"
#include "sim/smm_platform.h"

namespace {

enum class VariableMode { Present, Absent, Short, Long };

struct Served {
  VariableMode Mode = VariableMode::Present;
  std::vector<uint8_t> Bytes;
  std::optional<uint32_t> Attributes;  // none: not reported
};
Served *gServed = nullptr;

EFI_STATUS EFIAPI ServeSettings(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *size,
                                VOID *data) {
  if (name == nullptr || guid == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  if (StrCmp16(name, TUNING_SETTINGS_NAME) != 0 || !GuidEqual(guid, &gTuningSettingsGuid)) return EFI_NOT_FOUND;
  if (gServed->Mode == VariableMode::Absent) return EFI_NOT_FOUND;
  if (attributes && gServed->Attributes) *attributes = *gServed->Attributes;
  const std::vector<uint8_t> &bytes = gServed->Bytes;
  if (*size < bytes.size()) {
    *size = bytes.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  *size = bytes.size();
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  return EFI_SUCCESS;
}

uint8_t At(const uint8_t *data, size_t size, size_t i) { return i < size ? data[i] : 0; }

sim::PackageTopology TopologyFrom(const uint8_t *data, size_t size) {
  const std::vector<std::string> names = sim::NamedTopologyNames();
  const uint8_t choice = At(data, size, 0);
  if (!(choice & 0x80)) return sim::NamedTopology(names[(choice & 0x7F) % names.size()]);
  sim::PackageTopology t = sim::NamedTopology(names[0]);
  t.name = "fuzz";
  t.performanceCores = At(data, size, 1) % 17;
  t.threadsPerPerformanceCore = 1 + (At(data, size, 2) & 1);
  t.hybrid = At(data, size, 2) & 2;
  t.efficientCores = At(data, size, 3) % 33;
  if (t.Threads() == 0) t.efficientCores = 1;
  const uint8_t sig = At(data, size, 4);
  if (sig < 0x80) t.signature = sim::NamedTopology(names[sig % names.size()]).signature;
  else t.signature = (uint32_t(sig) << 16) | 0x0671;
  t.bootCpu = At(data, size, 5) % t.Threads();
  t.performanceMailbox.capabilities = uint32_t(At(data, size, 6)) << 4;
  t.efficientMailbox.capabilities = uint32_t(At(data, size, 6)) << 4;
  return t;
}

void AddFault(sim::PackageTopology &t, const uint8_t *data, size_t size) {
  const unsigned kind = At(data, size, 7) & 7;
  if (kind == 0) return;
  sim::ProcessorOverride o;
  o.cpu = At(data, size, 8) % t.Threads();
  const uint8_t v = At(data, size, 9);
  switch (kind) {
    case 1:
      for (uint32_t word : {0x01u, 0x10u, 0x11u, 0x1Cu, 0x1Du, 0x24u, 0x25u, 0x14u, 0x15u, 0x1Au, 0x1Bu})
        o.refuse[word] = v ? v : sim::kOcLocked;
      break;
    case 2: o.busyReads = v; break;
    case 3: o.busyAfterCommand = v % 8; break;
    case 4: o.unstableAnswers = v % 4; break;
    case 5: o.startupFailure = EFI_DEVICE_ERROR; break;
    case 6: o.flexRatio = v; break;
    case 7: o.neverRuns = true; break;
  }
  t.overrides.push_back(o);
}

std::optional<uint32_t> AttributesFrom(uint8_t choice) {
  const uint32_t nv = EFI_VARIABLE_NON_VOLATILE, bs = EFI_VARIABLE_BOOTSERVICE_ACCESS, rt = EFI_VARIABLE_RUNTIME_ACCESS;
  switch ((choice >> 2) & 3) {
    case 0: return nv | bs;
    case 1: return nv | bs | rt;
    case 2: return bs | rt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
    default: return std::nullopt;
  }
}

// What the SMIs of one input did.
struct Outcome {
  std::vector<EFI_STATUS> Statuses;
  std::vector<std::vector<sim::MailboxTransaction>> Logs;
};

// One input's SMIs on a fresh driver and package, with every per-run check.
Outcome RunInput(const sim::PackageTopology &topology, Served &served, uint8_t mode, uint8_t extra) {
  const std::vector<uint8_t> settings = served.Bytes;
  gServed = &served;
  Outcome outcome;
  // Inline processors: each procedure runs to its end on this thread, so a
  // run is deterministic and replays from its input alone.
  sim::CpuPackage package(topology, sim::CpuPackage::ApMode::Inline);
  TuningContextReset();
  sim::SmmPlatformOptions options;
  options.SmmRuntimeServices = !(mode & 4);
  options.NumberOfCpus = package.Count();
  options.Memory.SystemMemoryBytes = 4u << 20;  // far more than a run needs; a smaller
  options.Memory.SmramBytes = 4u << 20;         // map keeps each input fast
  options.Memory.MmioBytes = 1u << 20;
  std::optional<sim::SmmPlatform> platform;
  platform.emplace(options);
  package.PlugInto(*platform);
  if (platform->SmmRuntimeServices()) platform->SmmRuntimeServices()->GetVariable = ServeSettings;
  platform->RuntimeServices()->GetVariable = ServeSettings;
  if (TuningDriverEntry(platform->ImageHandle(), platform->SystemTable()) != EFI_SUCCESS) __builtin_trap();

  const int runs = (mode & 0x40) ? 2 : 1;
  for (int run = 0; run < runs; run++) {
    if (run == 0 && (mode & 8)) platform->FailService(sim::Service::SmmAllocatePool, EFI_OUT_OF_RESOURCES, extra & 3);
    if (run == 1) {
      for (const sim::ProcessorOverride &o : topology.overrides) package.NeverRunProcedures(o.cpu, false);
      // The allocation faults are the first SMI's. One that SMI did not reach
      // (a skip past the calls of a run that ended early, such as the second
      // pool allocation of a run ended by EFI_TIMEOUT) must not fire in the
      // second SMI, which stands for a platform working again.
      platform->ClearServiceFaults();
    }
    if (run == 0 && (mode & 0x10)) platform->FailService(sim::Service::SmmAllocatePages, EFI_OUT_OF_RESOURCES);
    sim::Arena &smram = platform->Memory().Smram();
    const size_t pool = smram.LiveCount(sim::AllocKind::Pool), pages = smram.LiveCount(sim::AllocKind::Pages);
    platform->SetCurrentCpu(package.ExecutingCpu());
    package.ClearTransactions();
    {
      sim::CpuPackage::ScopedExecutingThread bsp(package);
      outcome.Statuses.push_back(platform->RaiseSwSmi(TUNING_SW_SMI_VALUE));
    }
    package.WaitIdle();
    outcome.Logs.push_back(package.Transactions());
    if (smram.LiveCount(sim::AllocKind::Pool) != pool) __builtin_trap();    // settings buffer kept
    if (smram.LiveCount(sim::AllocKind::Pages) != pages) __builtin_trap();  // lock page kept
    if (gTuning.TuningLock != nullptr) __builtin_trap();                    // lock word left behind
    for (const sim::MailboxTransaction &t : package.Transactions())
      if (t.cpu >= package.Count()) __builtin_trap();
    if (served.Bytes != settings) __builtin_trap();  // the handler wrote the settings
  }
  platform->SetStartupThisAp(nullptr);
  gServed = nullptr;
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  constexpr size_t kHeader = 12;
  if (size < kHeader) return 0;
  sim::PackageTopology topology = TopologyFrom(data, size);
  AddFault(topology, data, size);
  try {
    topology.Validate();
  } catch (const std::invalid_argument &) {
    return 0;
  }
  const uint8_t mode = data[10];
  const uint8_t extra = data[11];
  const uint8_t *rest = data + kHeader;
  const size_t restSize = size - kHeader;

  Served served;
  served.Mode = static_cast<VariableMode>(mode & 3);
  served.Attributes = AttributesFrom(extra);
  std::vector<uint8_t> settings(TUNING_SETTINGS_SIZE, 0);
  if (mode & 0x20) {
    for (size_t i = 0; i + 4 <= restSize; i += 4)
      TuningSettingSet(settings.data(), TUNING_FIELD(rest[i] % TuningFieldCount), rest[i + 1] % 9,
                       uint16_t(rest[i + 2] | (rest[i + 3] << 8)));
  } else {
    std::memcpy(settings.data(), rest, restSize < settings.size() ? restSize : settings.size());
  }
  if (served.Mode == VariableMode::Short) settings.resize(restSize < settings.size() ? restSize : settings.size() - 1);
  if (served.Mode == VariableMode::Long) settings.resize(settings.size() + 1 + (restSize & 0xFF), 0);
  served.Bytes = settings;

  const Outcome outcome = RunInput(topology, served, mode, extra);

  // Settings the operating system could have written change nothing: the
  // same input with the variable absent does exactly the same (a variable
  // too long for the buffer is not read at all, so only its status, too
  // small, differs).
  const bool trusted = served.Attributes && (*served.Attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0;
  if (!trusted && served.Mode != VariableMode::Absent) {
    Served absent = served;
    absent.Mode = VariableMode::Absent;
    const Outcome reference = RunInput(topology, absent, mode, extra);
    if (served.Mode != VariableMode::Long && outcome.Statuses != reference.Statuses) __builtin_trap();
    if (outcome.Logs != reference.Logs) __builtin_trap();
  }

  // A processor that never runs its procedure is waited for within the bound
  // and ends the run, unless the run ended before it (allocation failures) or
  // it is the handler's own processor (its procedures are direct calls).
  for (const sim::ProcessorOverride &o : topology.overrides) {
    if (!o.neverRuns || o.cpu == topology.bootCpu) continue;
    const bool allocated = !(mode & 0x10) && !((mode & 8) && (extra & 3) == 0);
    if (!allocated) continue;
    if (outcome.Statuses[0] != EFI_TIMEOUT) __builtin_trap();
    for (const sim::MailboxTransaction &t : outcome.Logs[0]) {
      const bool miscStep = t.cpu == topology.bootCpu && (t.command == 0x14 || t.command == 0x15);
      if (t.cpu >= o.cpu && !miscStep) __builtin_trap();  // touched after the silent processor
    }
    if (outcome.Statuses.size() > 1 && outcome.Statuses[1] != EFI_SUCCESS) __builtin_trap();
  }
  return 0;
}
