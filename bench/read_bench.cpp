// Read-side benchmarks on the reference machine (sim/machine.h) booted over
// N variables named Var<i> with 32-byte values: GetVariable answered from the
// name cache, directly and through the communication buffer, a whole
// GetNextVariableName pass, and the name cache rebuild that runs at boot and
// after every commit. Each figure has its baseline in the same run:
//   BM_GetVariableCached/N      vs BM_UnorderedMapFindCopy/N
//   BM_GetVariableCommBuffer/N  vs BM_GetVariableCached/N
//   BM_EnumerateAll/N, BM_NameCacheRebuild/N: per variable, against N = 100
// The variables are written through the driver, then the machine is power
// cycled, so the cache is the one start-up builds.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "mm_interfaces/comm_buffer_handler.h"
#include "platform/guids.h"
#include "sim/machine.h"
#include "store/store_array.h"
#include "store/variable_read.h"

namespace {

constexpr EFI_GUID kBenchVendor = {0x5B1E6C3A, 0x7D42, 0x4E8F, {0x9A, 0x10, 0x2C, 0x3D, 0x4E, 0x5F, 0x60, 0x71}};
constexpr UINT32 kNvBsRt = 0x07;

std::u16string VarName(int64_t i) {
  std::u16string n = u"Var";
  for (char c : std::to_string(i)) n.push_back(char16_t(c));
  return n;
}

std::vector<uint8_t> Value32(int64_t i) {
  std::vector<uint8_t> v(32);
  for (size_t k = 0; k < v.size(); k++) v[k] = uint8_t(i * 31 + k);
  return v;
}

// The booted machine of the last (count, StoreConfig) asked for. The
// driver's state is global, so only one machine exists at a time; the
// benchmarks are registered grouped by machine so that each is populated
// once.
class BenchMachine {
 public:
  static BenchMachine &For(int64_t count, uint32_t storeConfig = 0) {
    static std::unique_ptr<BenchMachine> current;
    if (!current || current->count_ != count || current->config_ != storeConfig) {
      current.reset();
      current.reset(new BenchMachine(count, storeConfig));
    }
    return *current;
  }
  sim::Machine &Machine() { return *machine_; }
  bool Ok() const { return ok_; }

 private:
  BenchMachine(int64_t count, uint32_t storeConfig) : count_(count), config_(storeConfig) {
    sim::MachineConfig c;
    c.AreaSize = 0x80000;
    c.StoreConfig = storeConfig;
    machine_ = std::make_unique<sim::Machine>(c);
    ok_ = machine_->Boot() == EFI_SUCCESS;
    for (int64_t i = 0; ok_ && i < count; i++) {
      ok_ = machine_->BootNvram().SetVariable(VarName(i), kBenchVendor, kNvBsRt, Value32(i)) == EFI_SUCCESS;
    }
    ok_ = ok_ && machine_->PowerCycle() == EFI_SUCCESS;
  }
  int64_t count_;
  uint32_t config_;
  std::unique_ptr<sim::Machine> machine_;
  bool ok_ = false;
};

void BM_UnorderedMapFindCopy(benchmark::State &state) {
  const int64_t n = state.range(0);
  std::unordered_map<std::u16string, std::array<uint8_t, 32>> map;
  std::vector<std::u16string> names;
  for (int64_t i = 0; i < n; i++) {
    names.push_back(VarName(i));
    std::array<uint8_t, 32> v{};
    std::vector<uint8_t> x = Value32(i);
    std::copy(x.begin(), x.end(), v.begin());
    map.emplace(names.back(), v);
  }
  std::array<uint8_t, 32> out{};
  size_t k = 0;
  for (auto _ : state) {
    auto it = map.find(names[k]);
    std::memcpy(out.data(), it->second.data(), out.size());
    benchmark::DoNotOptimize(out);
    if (++k == names.size()) k = 0;
  }
}

// SmmGetVariable, the service every caller reaches (platform hooks first,
// then the name cache).
void BM_GetVariableCached(benchmark::State &state) {
  const int64_t n = state.range(0);
  BenchMachine &m = BenchMachine::For(n);
  if (!m.Ok()) {
    state.SkipWithError("could not populate the store");
    return;
  }
  std::vector<std::u16string> names;
  for (int64_t i = 0; i < n; i++) names.push_back(VarName(i));
  uint8_t out[32];
  size_t k = 0;
  for (auto _ : state) {
    UINTN size = sizeof(out);
    UINT32 attributes = 0;
    EFI_STATUS s = SmmGetVariable(names[k].c_str(), &kBenchVendor, &attributes, &size, out);
    if (s != EFI_SUCCESS) {
      state.SkipWithError("GetVariable failed");
      break;
    }
    benchmark::DoNotOptimize(out);
    if (++k == names.size()) k = 0;
  }
  state.counters["cache_nodes"] = gStore->Cache != nullptr ? double(gStore->Cache->Nodes) : 0;
}

// The same requests through the communication buffer, as the boot-time side
// sends them: each request laid out once in boot-services memory, then per
// iteration only the function code and the data size (which the handler
// overwrites) are set again before the SMI.
void BM_GetVariableCommBuffer(benchmark::State &state) {
  const int64_t n = state.range(0);
  BenchMachine &m = BenchMachine::For(n);
  if (!m.Ok()) {
    state.SkipWithError("could not populate the store");
    return;
  }
  sim::SmmPlatform &platform = m.Machine().Platform();
  std::vector<uint8_t *> requests;
  std::vector<size_t> sizes;
  for (int64_t i = 0; i < n; i++) {
    std::u16string name = VarName(i);
    size_t nameBytes = (name.size() + 1) * 2;
    size_t size = VAR_COMM_VARIABLE_NAME + nameBytes + 32;
    auto *r = static_cast<uint8_t *>(platform.AllocateBootPool(size));
    std::memset(r, 0, size);
    std::memcpy(r + VAR_COMM_VARIABLE_GUID, &kBenchVendor, sizeof(EFI_GUID));
    uint64_t ns = nameBytes;
    std::memcpy(r + VAR_COMM_VARIABLE_NAME_SIZE, &ns, 8);
    std::memcpy(r + VAR_COMM_VARIABLE_NAME, name.c_str(), nameBytes);
    requests.push_back(r);
    sizes.push_back(size);
  }
  const uint64_t function = VAR_COMM_GET_VARIABLE, room = 32;
  size_t k = 0;
  for (auto _ : state) {
    uint8_t *r = requests[k];
    std::memcpy(r, &function, 8);
    std::memcpy(r + VAR_COMM_VARIABLE_DATA_SIZE, &room, 8);
    platform.Communicate(gNvramInterfaceGuid, r, sizes[k]);
    uint64_t status;
    std::memcpy(&status, r, 8);
    if (status != EFI_SUCCESS) {
      state.SkipWithError("GetVariable through the buffer failed");
      break;
    }
    benchmark::DoNotOptimize(r);
    if (++k == requests.size()) k = 0;
  }
  for (uint8_t *r : requests) platform.FreeBootPool(r);
}

// One whole GetNextVariableName pass (SmmGetNextVariableName) over the N
// variables, the start-up's own variables and a StdDefaults store. Arg 1:
// StoreConfig, 0 (main store first) or 4 (StdDefaults first: every main-store
// variable is checked against the default store before it is listed).
void BM_EnumerateAll(benchmark::State &state) {
  const int64_t n = state.range(0);
  BenchMachine &m = BenchMachine::For(n, uint32_t(state.range(1)));
  if (!m.Ok()) {
    state.SkipWithError("could not populate the store");
    return;
  }
  std::vector<CHAR16> name(1024);
  int64_t listed = 0;
  for (auto _ : state) {
    name[0] = 0;
    EFI_GUID guid{};
    listed = 0;
    for (;;) {
      UINTN size = name.size() * sizeof(CHAR16);
      EFI_STATUS s = SmmGetNextVariableName(&size, name.data(), &guid);
      if (s == EFI_NOT_FOUND) break;
      if (s != EFI_SUCCESS) {
        state.SkipWithError("GetNextVariableName failed");
        return;
      }
      listed++;
    }
  }
  state.counters["listed"] = double(listed);
}

// NameCacheRebuild over the booted stores: what start-up runs twice and
// every commit once.
void BM_NameCacheRebuild(benchmark::State &state) {
  const int64_t n = state.range(0);
  BenchMachine &m = BenchMachine::For(n);
  if (!m.Ok() || gStore->Cache == nullptr) {
    state.SkipWithError("no cache");
    return;
  }
  for (auto _ : state) NameCacheRebuild();
  state.counters["cache_nodes"] = double(gStore->Cache->Nodes);
}
// Grouped by machine: every benchmark of one store runs before the next
// store is built.
#define READ_BENCHES(N)                                                                            \
  BENCHMARK(BM_UnorderedMapFindCopy)->Arg(N);                                                      \
  BENCHMARK(BM_GetVariableCached)->Arg(N);                                                         \
  BENCHMARK(BM_GetVariableCommBuffer)->Arg(N);                                                     \
  BENCHMARK(BM_NameCacheRebuild)->Arg(N)->Unit(benchmark::kMicrosecond);                           \
  BENCHMARK(BM_EnumerateAll)->ArgNames({"variables", "config"})->Args({N, 0})->Unit(benchmark::kMicrosecond); \
  BENCHMARK(BM_EnumerateAll)->ArgNames({"variables", "config"})->Args({N, 4})->Unit(benchmark::kMicrosecond)
READ_BENCHES(100);
READ_BENCHES(1000);
READ_BENCHES(5000);

}  // namespace
