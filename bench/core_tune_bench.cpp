// One full SMI 0xAA run of core_tune_mm on a 24-thread hybrid package (8
// performance cores with sibling threads, 8 efficient cores), with settings
// that program every core.
//
// Counters (per logical processor):
//   tx_per_cpu      mailbox transactions the run made;
//   min_tx_per_cpu  the minimum the settings require: one probe per processor
//                   plus one write per mailbox word the run changed;
//   tx_overhead     tx_per_cpu / min_tx_per_cpu.
#include <benchmark/benchmark.h>

#include <optional>

#include "core_tune/tuning_context.h"
#include "core_tune/tuning_handler.h"
#include "core_tune/tuning_settings.h"
#include "platform/base_lib.h"
#include "platform/guids.h"
#include "sim/cpu_package.h"
#include "sim/smm_platform.h"

namespace {

// Shared with ServeSettings, whose signature is fixed by the GetVariable service and leaves no
// room for a context argument. BM_TuningSmiRun fills it before the driver entry runs.
std::vector<uint8_t> gSettings;

// Follows the GetVariable size protocol: a buffer that is too small gets only the needed size
// back, so the caller can retry with a larger one.
EFI_STATUS EFIAPI ServeSettings(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attr, UINTN *size, VOID *data) {
  if (StrCmp16(name, TUNING_SETTINGS_NAME) != 0 || !GuidEqual(guid, &gTuningSettingsGuid)) return EFI_NOT_FOUND;
  if (*size < gSettings.size()) {
    *size = gSettings.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (attr) *attr = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  *size = gSettings.size();
  CopyMem(data, gSettings.data(), gSettings.size());
  return EFI_SUCCESS;
}

// Starts from zeros, so a setting not named below stays 0.
std::vector<uint8_t> FullSettings() {
  std::vector<uint8_t> s(TUNING_SETTINGS_SIZE, 0);
  uint8_t *b = s.data();
  for (UINTN i = 0; i < 8; i++) {
    // The ratios cycle through 50, 51 and 52, so index 4 gets 51 and index 5 gets 52.
    TuningSettingSet(b, TuningCoreRatio, i, 50 + i % 3);
    TuningSettingSet(b, TuningCoreVoltageMode, i, i % 2 ? 1 : 3);
    TuningSettingSet(b, TuningCoreFixedVoltage, i, 700);
    TuningSettingSet(b, TuningCoreTargetVoltage, i, 1000);
    TuningSettingSet(b, TuningCoreVoltageOffset, i, 25);
    TuningSettingSet(b, TuningCoreVoltageOffsetNegative, i, 1);
    TuningSettingSet(b, TuningModuleRatio, i, 38);
    TuningSettingSet(b, TuningModuleVoltageMode, i, 3);
    TuningSettingSet(b, TuningModuleVoltageOffset, i, 40);
    TuningSettingSet(b, TuningModuleVoltageOffsetNegative, i, 1);
  }
  TuningSettingSet(b, TuningRatioMode, 0, 2);
  for (UINTN g = 0; g < 4; g++) {
    TuningSettingSet(b, TuningGroupEnable, g, 1);
    TuningSettingSet(b, TuningGroupByte1, g, 0x40 + g);
  }
  TuningSettingSet(b, TuningMiscConfigMode, 0, 2);
  return s;
}

// Mailbox words of a processor, for counting what a run changed.
size_t ChangedWords(const sim::MailboxState &a, const sim::MailboxState &b) {
  // Each comparison adds 0 or 1: a word counts once however many of its bits differ, and a word
  // rewritten with its old value does not count.
  size_t n = (a.capabilities != b.capabilities) + (a.coreRatio != b.coreRatio) + (a.misc != b.misc) +
             (a.config != b.config);
  for (size_t i = 0; i < a.vf.size(); i++) n += a.vf[i] != b.vf[i];
  for (size_t i = 0; i < a.groups.size(); i++) n += a.groups[i] != b.groups[i];
  return n;
}

void BM_TuningSmiRun(benchmark::State &state) {
  const auto mode = state.range(0) ? sim::CpuPackage::ApMode::Threads : sim::CpuPackage::ApMode::Inline;
  gSettings = FullSettings();
  sim::SmmPlatformOptions o;
  std::optional<sim::SmmPlatform> platform;
  o.NumberOfCpus = 24;
  platform.emplace(o);
  sim::CpuPackage package(sim::NamedTopology("hybrid-gen0-8p8e"), mode);
  if (package.Count() != 24) {
    state.SkipWithError("topology is not 24 threads");
    return;
  }
  package.PlugInto(*platform);
  // In place before the driver entry, so that reads from there on are answered from gSettings.
  platform->SmmRuntimeServices()->GetVariable = ServeSettings;
  TuningContextReset();
  if (TuningDriverEntry(platform->ImageHandle(), platform->SystemTable()) != EFI_SUCCESS) {
    state.SkipWithError("driver entry failed");
    return;
  }
  // Taken after the driver entry, so that only what the SMI itself changes is counted.
  std::vector<sim::MailboxState> start;
  for (size_t c = 0; c < package.Count(); c++) start.push_back(package.Cpu(c).Mailbox());

  size_t transactions = 0, minimum = 0, runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Without this, later runs would start from words already programmed, while ChangedWords still
    // compares against start.
    for (size_t c = 0; c < package.Count(); c++) package.Cpu(c).Mailbox() = start[c];
    package.ClearTransactions();
    state.ResumeTiming();
    EFI_STATUS s;
    {
      sim::CpuPackage::ScopedExecutingThread bsp(package);
      s = platform->RaiseSwSmi(TUNING_SW_SMI_VALUE);
    }
    package.WaitIdle();
    // The clock stops only after WaitIdle, so work still running on other processors is timed and
    // its transactions are in the count.
    state.PauseTiming();
    if (s != EFI_SUCCESS) state.SkipWithError("handler failed");
    transactions += package.Transactions().size();
    size_t changed = 0;
    for (size_t c = 0; c < package.Count(); c++) changed += ChangedWords(start[c], package.Cpu(c).Mailbox());
    // With 24 processors and 48 changed words the minimum is 72, or 3 per processor; 90
    // transactions would then give an overhead of 1.25.
    minimum += package.Count() + changed;
    runs++;
    state.ResumeTiming();
  }
  // package is declared after platform and so is destroyed first; the platform's startup hook is
  // cleared before that.
  platform->SetStartupThisAp(nullptr);
  // Dividing by 1 when no run completed avoids a division by zero.
  const double cpus = double(package.Count()) * double(runs ? runs : 1);
  state.counters["tx_per_cpu"] = double(transactions) / cpus;
  state.counters["min_tx_per_cpu"] = double(minimum) / cpus;
  state.counters["tx_overhead"] = minimum ? double(transactions) / double(minimum) : 0.0;
}

// Real time is used because with threads=1 processors run on threads of their own, whose work the
// main thread's CPU time would miss.
BENCHMARK(BM_TuningSmiRun)->ArgName("threads")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
