// SetVariable's update of one 32-byte variable (50 others present) in areas
// of 64 KiB and 1 MiB: the host time of an append must not grow with the
// size of the store. An update programs one data-only record behind the
// chain of the variable's earlier values, and finding the chain's end
// (every read and write of the variable does) walks from where the cache
// saw it last; to show the cost of the free space alone, the driver is
// started afresh (outside the timing) every kUpdatesPerDriver updates, so
// that every size does the same work: the same chain lengths and no
// reclaim (reclaims have benches of their own). Started afresh only when
// the store fills, the 1 MiB store let the chain grow 16 times as long.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/write/write_fixture.h"

using namespace writetest;

namespace {

std::unique_ptr<Driver> FreshStore(uint64_t area_size) {
  auto d = std::make_unique<Driver>(DriverOptions{.AreaSize = area_size});
  for (int i = 0; i < 50; i++) d->Set("Other" + std::to_string(i), Bytes(32, (uint8_t)i));
  d->Set("Hot", Bytes(32, 0));
  return d;
}

// 200 updates of 45 bytes fit in the 64 KiB area beside the 50 others.
constexpr int kUpdatesPerDriver = 200;

void BM_UpdateInStore(benchmark::State &state) {
  const uint64_t area_size = (uint64_t)state.range(0) * 1024;
  auto d = FreshStore(area_size);
  std::vector<uint8_t> value = Bytes(32, 0);
  uint8_t n = 0;
  int updates = 0;
  for (auto _ : state) {
    if (++updates > kUpdatesPerDriver) {
      state.PauseTiming();
      d = FreshStore(area_size);
      updates = 1;
      state.ResumeTiming();
    }
    value[0] = n++;
    if (d->Set("Hot", value) != EFI_SUCCESS) {
      state.SkipWithError("update failed");
      break;
    }
  }
}
BENCHMARK(BM_UpdateInStore)->ArgName("area_kib")->Arg(64)->Arg(1024)->Unit(benchmark::kMicrosecond);

}  // namespace
