// SetVariable's update of one 32-byte variable (50 others present) in areas
// of 64 KiB and 1 MiB: the host time of an append must not grow with the
// size of the store. The area is started afresh, outside the timing, before
// it fills, so that no reclaim is part of the figure (reclaims have benches
// of their own).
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

void BM_UpdateInStore(benchmark::State &state) {
  const uint64_t area_size = (uint64_t)state.range(0) * 1024;
  auto d = FreshStore(area_size);
  std::vector<uint8_t> value = Bytes(32, 0);
  uint8_t n = 0;
  for (auto _ : state) {
    const VarStore *m = d->Main();
    if (m->FreePtr + 0x400 > m->GuidTableTop - GUID_TABLE_ENTRY_SIZE * (size_t)m->GuidCount) {
      state.PauseTiming();
      d = FreshStore(area_size);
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
