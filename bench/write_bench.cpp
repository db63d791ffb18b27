// Write-engine benchmarks over the simulated NOR chip: host time per
// SetVariable or per full reclaim, with the flash cost of each operation as
// counters (bytes programmed and 4 KiB blocks erased per operation, the
// numbers that decide flash wear and real write time).
#include <benchmark/benchmark.h>

#include "tests/write/write_fixture.h"

using namespace writetest;

namespace {

void ReportFlash(benchmark::State &state, const sim::FlashChip::Counters &before, const sim::FlashChip::Counters &after) {
  state.counters["bytes_programmed"] =
      benchmark::Counter((double)(after.BytesProgrammed - before.BytesProgrammed), benchmark::Counter::kAvgIterations);
  state.counters["blocks_erased"] =
      benchmark::Counter((double)(after.BlocksErased - before.BlocksErased), benchmark::Counter::kAvgIterations);
}

// Updating one 32-byte variable among 50 others; the reclaims that the
// appended records make necessary now and then are part of the average.
void BM_Update32ByteVariable(benchmark::State &state) {
  Driver d(DriverOptions{.AreaSize = 0x10000, .Backup = state.range(0) != 0});
  for (int i = 0; i < 50; i++) d.Set("Other" + std::to_string(i), Bytes(32, (uint8_t)i));
  std::vector<uint8_t> value = Bytes(32, 0);
  sim::FlashChip::Counters before = d.Chip().Stats();
  uint8_t n = 0;
  for (auto _ : state) {
    value[0] = n++;
    if (d.Set("Hot", value) != EFI_SUCCESS) state.SkipWithError("update failed");
  }
  ReportFlash(state, before, d.Chip().Stats());
}
BENCHMARK(BM_Update32ByteVariable)->ArgName("backup")->Arg(1)->Arg(0);

// Creating a new 32-byte variable (each iteration a new name); the store is
// started afresh, outside the timing, when it is nearly full.
void BM_NewVariable(benchmark::State &state) {
  auto d = std::make_unique<Driver>(DriverOptions{.AreaSize = 0x40000});
  std::vector<uint8_t> value = Bytes(32, 1);
  uint64_t programmed = 0, erased = 0;
  sim::FlashChip::Counters before = d->Chip().Stats();
  int i = 0;
  for (auto _ : state) {
    if (d->Main()->FreePtr + 0x400 > d->Main()->GuidTableTop - 16 * (size_t)d->Main()->GuidCount) {
      state.PauseTiming();
      programmed += d->Chip().Stats().BytesProgrammed - before.BytesProgrammed;
      erased += d->Chip().Stats().BlocksErased - before.BlocksErased;
      d = std::make_unique<Driver>(DriverOptions{.AreaSize = 0x40000});
      before = d->Chip().Stats();
      state.ResumeTiming();
    }
    if (d->Set("New" + std::to_string(i++), value) != EFI_SUCCESS) state.SkipWithError("create failed");
  }
  programmed += d->Chip().Stats().BytesProgrammed - before.BytesProgrammed;
  erased += d->Chip().Stats().BlocksErased - before.BlocksErased;
  state.counters["bytes_programmed"] = benchmark::Counter((double)programmed, benchmark::Counter::kAvgIterations);
  state.counters["blocks_erased"] = benchmark::Counter((double)erased, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_NewVariable);

// Area size for a store of N variables that also holds a superseded record
// for each: 256 KiB up to 1000 variables, 1 MiB beyond.
uint64_t AreaFor(int count) { return count > 1000 ? 0x100000 : 0x40000; }

// A full reclaim (compact into a scratch store, commit) of a store of N
// variables named Var<i> that also holds a superseded record for each of
// them. The figure: 1000 against 100 variables, same run (linear: 10x).
void BM_FullReclaim(benchmark::State &state) {
  const int count = (int)state.range(0);
  const bool backup = state.range(1) != 0;
  Driver d(DriverOptions{.AreaSize = AreaFor(count), .Backup = backup});
  for (int i = 0; i < count; i++) {
    d.Set("Var" + std::to_string(i), Bytes(32, (uint8_t)i));
    d.Set("Var" + std::to_string(i), Bytes(32, (uint8_t)(i + 1)));
  }
  sim::FlashChip::Counters before = d.Chip().Stats();
  for (auto _ : state) {
    VarStore q{};
    if (BuildCompactedStore(d.Main(), nullptr, nullptr, &q, nullptr) != EFI_SUCCESS) {
      state.SkipWithError("compaction failed");
      break;
    }
    EFI_STATUS s = CommitStore(d.Main(), &q);
    ScratchFree(q.StoreBase);
    if (EFI_ERROR(s)) {
      state.SkipWithError("commit failed");
      break;
    }
  }
  ReportFlash(state, before, d.Chip().Stats());
  state.counters["variables"] = count;
}
BENCHMARK(BM_FullReclaim)
    ->ArgNames({"variables", "backup"})
    ->Args({100, 1})
    ->Args({1000, 1})
    ->Args({5000, 1})
    ->Args({100, 0})
    ->Args({1000, 0})
    ->Unit(benchmark::kMicrosecond);

// The modelled flash time of a reclaim against its minimum is
// BM_ReclaimFlash (bench/flash_model_bench.cpp).

}  // namespace
