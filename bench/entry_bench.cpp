// Entry-path benchmarks: QueryVariableInfo, which compacts the whole store in
// memory on every call to give an exact answer, on stores of growing size
// and fill; and one SetVariable through the whole entry path (Super I/O
// sequences, rules, hooks, core) against the core alone.
#include <benchmark/benchmark.h>

#include "sim/super_io.h"
#include "tests/write/write_fixture.h"
#include "write/query_variable_info.h"
#include "write/set_variable_entry.h"

using namespace writetest;

namespace {

// Arg 0: area size in KiB; arg 1: live variables of 64 bytes.
void BM_QueryVariableInfo(benchmark::State &state) {
  DriverOptions o;
  o.AreaSize = (uint64_t)state.range(0) * 1024;
  o.Flash = false;
  Driver d(o);
  for (int64_t i = 0; i < state.range(1); i++) {
    if (d.Set("Var" + std::to_string(i), Bytes(64, (uint8_t)i)) != EFI_SUCCESS) {
      state.SkipWithError("store full");
      return;
    }
  }
  UINT64 max = 0, remaining = 0, variable = 0;
  for (auto _ : state) {
    EFI_STATUS s = QueryVariableInfo(kNvBsRt, &max, &remaining, &variable);
    benchmark::DoNotOptimize(s);
  }
  state.counters["remaining"] = (double)remaining;
}
BENCHMARK(BM_QueryVariableInfo)->Args({64, 10})->Args({192, 100})->Args({192, 1000})->Args({1024, 5000});

// Arg 0: 1 = through SetVariableEntry (with the Super I/O bus), 0 = the core.
void BM_SetVariable(benchmark::State &state) {
  DriverOptions o;
  o.AreaSize = 0x40000;
  Driver d(o);
  sim::SuperIoBus bus;
  bus.Install();
  const bool entry = state.range(0) != 0;
  uint8_t n = 0;
  for (auto _ : state) {
    std::vector<uint8_t> value = Bytes(32, n++);
    EFI_STATUS s = entry ? SetVariableEntry(u"Bench", &kVendorA, kNvBsRt, value.size(), value.data())
                         : SetVariableCore(u"Bench", &kVendorA, kNvBsRt, value.size(), value.data());
    if (s != EFI_SUCCESS) {
      state.SkipWithError("SetVariable failed");
      break;
    }
    bus.ClearLog();
  }
}
BENCHMARK(BM_SetVariable)->Arg(0)->Arg(1);

}  // namespace
