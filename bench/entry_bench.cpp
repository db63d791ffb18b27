// Entry-path benchmarks: QueryVariableInfo (the exact room a reclaim would
// leave, from one walk of the store) against one plain walk of the same
// store; DriverEntry on stores of growing size against a copy of the store
// and one std::map insert per variable; and one SetVariable through the
// whole entry path (Super I/O sequences, rules, hooks, core) against the
// core alone.
#include <benchmark/benchmark.h>

#include <map>

#include "sim/machine.h"
#include "sim/store_image_builder.h"
#include "sim/super_io.h"
#include "store/name_cache.h"
#include "tests/write/write_fixture.h"
#include "write/query_variable_info.h"
#include "write/set_variable_entry.h"

using namespace writetest;

namespace {

// A memory-only store of arg 0 KiB holding arg 1 live variables of 64
// bytes (Var<i>).
std::unique_ptr<Driver> FilledStore(benchmark::State &state) {
  DriverOptions o;
  o.AreaSize = (uint64_t)state.range(0) * 1024;
  o.Flash = false;
  auto d = std::make_unique<Driver>(o);
  for (int64_t i = 0; i < state.range(1); i++) {
    if (d->Set("Var" + std::to_string(i), Bytes(64, (uint8_t)i)) != EFI_SUCCESS) {
      state.SkipWithError("store full");
      return nullptr;
    }
  }
  return d;
}

// Arg 0: area size in KiB; arg 1: live variables of 64 bytes. The figure:
// against BM_StoreWalk with the same args (goal <= 2x).
void BM_QueryVariableInfo(benchmark::State &state) {
  auto d = FilledStore(state);
  if (!d) return;
  UINT64 max = 0, remaining = 0, variable = 0;
  for (auto _ : state) {
    EFI_STATUS s = QueryVariableInfo(kNvBsRt, &max, &remaining, &variable);
    benchmark::DoNotOptimize(s);
  }
  state.counters["remaining"] = (double)remaining;
}
BENCHMARK(BM_QueryVariableInfo)->Args({64, 10})->Args({192, 100})->Args({192, 1000})->Args({1024, 5000});

// The baseline of BM_QueryVariableInfo: one walk of the same store, every
// live variable's name measured and its value located.
void BM_StoreWalk(benchmark::State &state) {
  auto d = FilledStore(state);
  if (!d) return;
  VarStore *s = d->Main();
  for (auto _ : state) {
    UINTN bytes = 0;
    for (VarRecord *r = FirstVariable(s); r != nullptr; r = NextVariable(r, s)) {
      UINTN name = 0, size = 0;
      if (GetStoredNameSize(r, s, &name) && GetRecordData(r, name, s, &size) != nullptr) bytes += size;
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_StoreWalk)->Args({64, 10})->Args({192, 100})->Args({192, 1000})->Args({1024, 5000});

// An NVRAM area of count variables Var<i> of 32 bytes (256 KiB up to 1000
// variables, 1 MiB beyond) as the driver leaves it after its first boot
// (default stores, its own variables): what every later boot starts from.
sim::MachineConfig BootConfig(int64_t count) {
  sim::MachineConfig c;
  c.AreaSize = count > 1000 ? 0x100000 : 0x40000;
  return c;
}
std::vector<uint8_t> BootImage(const sim::MachineConfig &c, int64_t count) {
  sim::StoreImageBuilder b = sim::StoreImageBuilder::NvramArea(c.AreaSize);
  for (int64_t i = 0; i < count; i++) {
    sim::HeadSpec h;
    std::string n = "Var" + std::to_string(i);
    h.Name = std::u16string(n.begin(), n.end());
    h.Guid = kVendorA;
    h.Data = Bytes(32, (uint8_t)i);
    b.Head(h);
  }
  sim::Machine first(c);
  first.LoadImage(b.Image());
  if (first.Boot() != EFI_SUCCESS) return {};
  return first.MainAreaBytes();
}

// DriverEntry on a store of arg 0 variables (the machine is assembled
// outside the timing). The figure: (BM_DriverEntry/1000 - BM_DriverEntry/0)
// against BM_BootBaseline/1000 (goal <= 3x).
void BM_DriverEntry(benchmark::State &state) {
  const sim::MachineConfig c = BootConfig(state.range(0));
  const std::vector<uint8_t> image = BootImage(c, state.range(0));
  if (image.empty()) {
    state.SkipWithError("first boot failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto m = std::make_unique<sim::Machine>(c);
    m->LoadImage(image);
    state.ResumeTiming();
    if (m->Boot() != EFI_SUCCESS) {
      state.SkipWithError("boot failed");
      break;
    }
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DriverEntry)->ArgName("variables")->Arg(0)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

// One name cache rebuild on the store DriverEntry booted (the cache's own
// cost; DriverEntry runs it twice). Boot growth outside the cache:
// BM_DriverEntry/N - BM_DriverEntry/0 - 2 x (this/N - this/0).
void BM_BootNameCacheRebuild(benchmark::State &state) {
  const sim::MachineConfig c = BootConfig(state.range(0));
  const std::vector<uint8_t> image = BootImage(c, state.range(0));
  sim::Machine m(c);
  m.LoadImage(image);
  if (image.empty() || m.Boot() != EFI_SUCCESS) {
    state.SkipWithError("boot failed");
    return;
  }
  for (auto _ : state) NameCacheRebuild();
}
BENCHMARK(BM_BootNameCacheRebuild)->ArgName("variables")->Arg(0)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

// The baseline of BM_DriverEntry: a copy of the store image and one
// std::map insert (name and 32-byte value) per variable.
void BM_BootBaseline(benchmark::State &state) {
  const sim::MachineConfig c = BootConfig(state.range(0));
  const std::vector<uint8_t> image = BootImage(c, state.range(0));
  std::vector<std::u16string> names;
  for (int64_t i = 0; i < state.range(0); i++) names.push_back(U("Var" + std::to_string(i)));
  for (auto _ : state) {
    std::vector<uint8_t> copy(image);
    std::map<std::u16string, std::vector<uint8_t>> map;
    for (size_t i = 0; i < names.size(); i++) map.emplace(names[i], std::vector<uint8_t>(copy.begin() + 100, copy.begin() + 132));
    benchmark::DoNotOptimize(map);
  }
}
BENCHMARK(BM_BootBaseline)->ArgName("variables")->Arg(0)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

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
