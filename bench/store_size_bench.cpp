// Cost of one SetVariable update against the size of the store: the same
// 32-byte variable among 50 others, in NVRAM areas from 64 KiB to 1 MiB.
// An update programs one data-only record; nothing in it should grow with
// the bytes of free space the store still has. The driver is started afresh
// (outside the timing) every kUpdatesPerDriver updates, so that every size
// does the same work: the same update chain lengths (reading a value walks
// its chain) and no reclaim (measured by BM_FullReclaim).
#include <benchmark/benchmark.h>

#include <memory>

#include "tests/write/write_fixture.h"

using namespace writetest;

namespace {

std::unique_ptr<Driver> FreshDriver(uint64_t area_size) {
  auto d = std::make_unique<Driver>(DriverOptions{.AreaSize = area_size, .Backup = true});
  for (int i = 0; i < 50; i++) d->Set("Other" + std::to_string(i), Bytes(32, (uint8_t)i));
  return d;
}

constexpr int kUpdatesPerDriver = 200;

void BM_UpdateByStoreSize(benchmark::State &state) {
  const uint64_t area_size = (uint64_t)state.range(0) * 1024;
  std::unique_ptr<Driver> d = FreshDriver(area_size);
  std::vector<uint8_t> value = Bytes(32, 0);
  uint8_t n = 0;
  int updates = 0;
  for (auto _ : state) {
    if (++updates > kUpdatesPerDriver) {
      state.PauseTiming();
      d = FreshDriver(area_size);
      updates = 1;
      state.ResumeTiming();
    }
    value[0] = n++;
    if (d->Set("Hot", value) != EFI_SUCCESS) state.SkipWithError("update failed");
  }
}
BENCHMARK(BM_UpdateByStoreSize)->ArgName("KiB")->Arg(64)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);

}  // namespace
