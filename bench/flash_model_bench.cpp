// Flash cost of the write engine, from the simulated chip's operation
// counters rather than host time, each next to the least the chip's rules
// allow for the same work. scripts/bench turns the counters into figures and
// models flash time from them (45 ms per 4 KiB block erased, 0.5 ms per
// 256-byte page programmed).
//
//   BM_FlashUpdate32/backup:B  10,000 updates of one 32-byte variable among 50
//       others in a 64 KiB area, the reclaims they make necessary included.
//       bytes_per_update / min_bytes_per_update: the least is the data-only
//       update record (10-byte header + 32 bytes) plus the three Next bytes
//       that link it. erases_per_10k / min_erases_per_10k: the least is the
//       erased space the 10,000 update records need beyond the free space
//       the store had at the start, in 4 KiB blocks (every erased byte
//       taken by a new record, nothing copied back).
//   BM_ReclaimFlash/variables:N/backup:B  one full reclaim (compaction and
//       commit) of N 32-byte variables on an area formatted just before, as
//       `varstore create` leaves it. flash_ms / min_flash_ms: the least
//       erases only the blocks of the area the rewrite writes that are not
//       blank already, and programs only the pages that hold the rewritten
//       store's bytes (with a backup area, plus the page of the old area's
//       state byte).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/write/write_fixture.h"
#include "write/flash_area.h"

using namespace writetest;

namespace {

constexpr double kEraseMs = 45.0;
constexpr double kPageMs = 0.5;
constexpr int kUpdates = 10000;

double FlashMs(uint64_t blocks, uint64_t pages) { return (double)blocks * kEraseMs + (double)pages * kPageMs; }

void BM_FlashUpdate32(benchmark::State &state) {
  uint64_t programmed = 0, erased = 0, pages = 0, updates = 0, free_at_start = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Driver d(DriverOptions{.AreaSize = 0x10000, .Backup = state.range(0) != 0});
    for (int i = 0; i < 50; i++) d.Set("Other" + std::to_string(i), Bytes(32, (uint8_t)i));
    d.Set("Hot", Bytes(32, 0));
    const VarStore *m = d.Main();
    free_at_start += (uint64_t)(m->GuidTableTop + GUID_TABLE_ENTRY_SIZE -
                                GUID_TABLE_ENTRY_SIZE * (size_t)m->GuidCount - m->FreePtr);
    const sim::FlashChip::Counters before = d.Chip().Stats();
    state.ResumeTiming();
    std::vector<uint8_t> value = Bytes(32, 0);
    for (int n = 1; n <= kUpdates; n++) {
      value[0] = (uint8_t)n;
      value[1] = (uint8_t)(n >> 8);
      if (d.Set("Hot", value) != EFI_SUCCESS) {
        state.SkipWithError("update failed");
        return;
      }
    }
    const sim::FlashChip::Counters &after = d.Chip().Stats();
    programmed += after.BytesProgrammed - before.BytesProgrammed;
    erased += after.BlocksErased - before.BlocksErased;
    pages += after.PagesProgrammed - before.PagesProgrammed;
    updates += kUpdates;
  }
  const double record = NVAR_HEADER_SIZE + 32;  // the data-only update record
  const double runs = (double)updates / kUpdates;
  const double beyond_free = record * kUpdates - (double)free_at_start / runs;
  state.counters["bytes_per_update"] = (double)programmed / (double)updates;
  state.counters["min_bytes_per_update"] = record + 3;  // + the Next bytes that link it
  state.counters["erases_per_10k"] = (double)erased / runs;
  state.counters["min_erases_per_10k"] = beyond_free > 0 ? beyond_free / (double)sim::kFlashBlockSize : 0;
  state.counters["flash_ms_per_update"] = FlashMs(erased, pages) / (double)updates;
}
BENCHMARK(BM_FlashUpdate32)->ArgName("backup")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

// Blocks of [address, address + length) on the chip that hold anything but
// 0xFF, and 256-byte pages likewise.
void NonBlank(const sim::FlashChip &chip, uint64_t address, uint64_t length, uint64_t *blocks, uint64_t *pages) {
  *blocks = 0;
  *pages = 0;
  for (uint64_t b = address; b < address + length; b += sim::kFlashBlockSize) {
    *blocks += !chip.IsErased(b, sim::kFlashBlockSize);
    for (uint64_t p = b; p < b + sim::kFlashBlockSize; p += sim::kFlashPageSize) *pages += !chip.IsErased(p, sim::kFlashPageSize);
  }
}

void BM_ReclaimFlash(benchmark::State &state) {
  const int count = (int)state.range(0);
  uint64_t erased = 0, pages = 0, min_blocks = 0, min_pages = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh chip: the first boot formats it, as `varstore create` does.
    Driver d(DriverOptions{.AreaSize = 0x40000, .Backup = state.range(1) != 0});
    for (int i = 0; i < count; i++) {
      if (d.Set("Var" + std::to_string(i), Bytes(32, (uint8_t)i)) != EFI_SUCCESS) {
        state.SkipWithError("store full");
        return;
      }
    }
    // The area the rewrite writes: the other area with a backup, else the
    // only one.
    const bool backup = state.range(1) != 0;
    const uint64_t target = backup ? gFlash->Area.BackupArea : gFlash->Area.MainArea;
    uint64_t b = 0, p = 0;
    NonBlank(d.Chip(), target, d.Options().AreaSize, &b, &p);
    min_blocks += b;
    const sim::FlashChip::Counters before = d.Chip().Stats();
    state.ResumeTiming();
    VarStore q{};
    if (BuildCompactedStore(d.Main(), nullptr, nullptr, &q, nullptr) != EFI_SUCCESS) {
      state.SkipWithError("compaction failed");
      return;
    }
    EFI_STATUS s = CommitStore(d.Main(), &q);
    ScratchFree(q.StoreBase);
    if (EFI_ERROR(s)) {
      state.SkipWithError("commit failed");
      return;
    }
    state.PauseTiming();
    const sim::FlashChip::Counters &after = d.Chip().Stats();
    erased += after.BlocksErased - before.BlocksErased;
    pages += after.PagesProgrammed - before.PagesProgrammed;
    NonBlank(d.Chip(), target, d.Options().AreaSize, &b, &p);
    min_pages += p + (backup ? 1 : 0);  // the old area's state byte
    state.ResumeTiming();
  }
  const double n = (double)state.iterations();
  state.counters["blocks_erased"] = (double)erased / n;
  state.counters["pages_programmed"] = (double)pages / n;
  state.counters["min_blocks_erased"] = (double)min_blocks / n;
  state.counters["min_pages_programmed"] = (double)min_pages / n;
  state.counters["flash_ms"] = FlashMs(erased, pages) / n;
  state.counters["min_flash_ms"] = FlashMs(min_blocks, min_pages) / n;
}
BENCHMARK(BM_ReclaimFlash)
    ->ArgNames({"variables", "backup"})
    ->Args({100, 1})
    ->Args({1000, 1})
    ->Args({100, 0})
    ->Args({1000, 0})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace
