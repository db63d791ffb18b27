// The cost of the pre-write checks: an operating-system SetVariable (through
// the communication buffer, after ready-to-lock) with 100 variable policies
// registered through the VariablePolicyInterface protocol and 20 check
// handlers registered through RegisterSetVariableCheckHandler, against the
// same write with none. The figure: with / without (goal <= 1.2x).
//
// The written variable "Hot" (32 bytes, NV+BS+RT, 50 others beside it) is
// covered by one of the policies, whose limits it meets; the other 99 are
// for other names of its namespace and for nine other namespaces. Every
// handler passes the write. As in store_size_bench.cpp, the machine is made
// again outside the timing every kUpdatesPerMachine updates, so that no
// reclaim falls inside the timing.
//
// Only one simulated platform may exist at a time, and read_bench.cpp keeps
// its last machine alive to the end of the process; the benches that make
// machines of their own are registered before it (the benches run in the
// order of the file names).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mm_interfaces/variable_check.h"
#include "mm_interfaces/variable_policy.h"
#include "platform/guids.h"
#include "sim/machine.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr UINT32 kNvBsRt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

EFI_GUID Namespace(uint32_t i) {
  return EFI_GUID{0x7C4A2E10u + i, 0x51D3, 0x4F0B, {0x8E, 0x26, 0x3A, 0x90, 0x1B, 0x6C, 0xD4, (uint8_t)i}};
}

// A handler that passes every write; each instance a distinct function, as
// twenty drivers would register twenty.
template <int N>
EFI_STATUS EFIAPI PassingHandler(const CHAR16 *, const EFI_GUID *, UINT32, UINTN, const VOID *) {
  return EFI_SUCCESS;
}
template <size_t... I>
std::vector<VAR_CHECK_SET_VARIABLE_HANDLER> Handlers(std::index_sequence<I...>) {
  return {&PassingHandler<(int)I>...};
}

// A policy entry in its wire format: no lock, sizes min..max, one name.
Bytes PolicyEntry(const EFI_GUID &ns, const std::u16string &name, uint32_t minSize, uint32_t maxSize) {
  sim::VariablePolicyRegistration p;
  p.Namespace = ns;
  p.Name = name;
  p.MinSize = minSize;
  p.MaxSize = maxSize;
  return sim::PolicyEntryBytes(p);
}

// 200 updates of 32 bytes fit beside the 50 others in the default area.
constexpr int kUpdatesPerMachine = 200;

// A booted machine past ready-to-lock, "Hot" and 50 others written; with
// `checks`, 100 policies and 20 handlers registered before ready-to-lock.
std::unique_ptr<sim::Machine> Machine(bool checks) {
  sim::MachineConfig c;
  if (checks) c.CheckHandlers = Handlers(std::make_index_sequence<20>());
  auto m = std::make_unique<sim::Machine>(c);
  if (m->Boot() != EFI_SUCCESS) return nullptr;
  if (checks) {
    auto *policy = static_cast<const VARIABLE_POLICY_PROTOCOL *>(
        m->Platform().FindSmmProtocol(gVariablePolicyInterfaceGuid));
    if (policy == nullptr) return nullptr;
    for (uint32_t i = 0; i < 100; i++) {
      // Policy 0 covers "Hot"; the rest other names and namespaces.
      const Bytes e = i == 0 ? PolicyEntry(Namespace(0), u"Hot", 1, 64)
                             : PolicyEntry(Namespace(i % 10), u"Policy" + std::u16string(1, u'A' + i % 26) +
                                                                  std::u16string(1, u'a' + i / 26),
                                           0, 4096);
      if (policy->RegisterVariablePolicy(reinterpret_cast<const VARIABLE_POLICY_ENTRY *>(e.data())) !=
          EFI_SUCCESS) {
        return nullptr;
      }
    }
  }
  for (int i = 0; i < 50; i++) {
    const std::string n = "Other" + std::to_string(i);
    if (m->BootNvram().SetVariable(std::u16string(n.begin(), n.end()), Namespace(i % 10), kNvBsRt,
                                   Bytes(32, (uint8_t)i)) != EFI_SUCCESS) {
      return nullptr;
    }
  }
  if (m->BootNvram().SetVariable(u"Hot", Namespace(0), kNvBsRt, Bytes(32, 0)) != EFI_SUCCESS) return nullptr;
  if (m->ReadyToLock() != EFI_SUCCESS) return nullptr;
  return m;
}

// Arg 0: 1 with the policies and handlers, 0 without.
void BM_SetVariableWithChecks(benchmark::State &state) {
  const bool checks = state.range(0) != 0;
  std::unique_ptr<sim::Machine> m = Machine(checks);
  if (!m) {
    state.SkipWithError("machine set-up failed");
    return;
  }
  Bytes value(32, 0);
  uint8_t n = 0;
  int updates = 0;
  for (auto _ : state) {
    if (++updates > kUpdatesPerMachine) {
      state.PauseTiming();
      m.reset();  // one platform at a time
      m = Machine(checks);
      updates = 1;
      state.ResumeTiming();
      if (!m) {
        state.SkipWithError("machine set-up failed");
        break;
      }
    }
    value[0] = ++n;
    if (m->BootNvram().SetVariable(u"Hot", Namespace(0), kNvBsRt, value) != EFI_SUCCESS) {
      state.SkipWithError("update refused");
      break;
    }
  }
  m.reset();
}
BENCHMARK(BM_SetVariableWithChecks)->ArgName("checks")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
