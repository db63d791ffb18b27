// Baselines that the figures of scripts/bench are divided by. Each stands for
// the least a general-purpose container on the same host needs for the same
// work, so that a figure is a ratio measured in one run and does not depend
// on how fast the machine is:
//   BM_BaselineMapFindCopy32/N       std::unordered_map find of one of N names
//                                    Var<i> + copy of its 32-byte value (the
//                                    yardstick of a cached GetVariable);
//   BM_BaselineStoreCopyMapInserts/N copy of a store image holding N variables
//                                    + N std::map inserts keyed by name and
//                                    GUID (the yardstick of what boot does per
//                                    variable);
//   BM_BaselineStoreWalk/KiB/N       one walk of every record of a store of
//                                    KiB KiB holding N 64-byte variables, with
//                                    each record's Size summed (the yardstick
//                                    of QueryVariableInfo, same arguments as
//                                    BM_QueryVariableInfo).
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "tests/write/write_fixture.h"

using namespace writetest;

namespace {

std::u16string VarName(int64_t i) { return U("Var" + std::to_string(i)); }

void BM_BaselineMapFindCopy32(benchmark::State &state) {
  const int64_t count = state.range(0);
  std::unordered_map<std::u16string, std::vector<uint8_t>> map;
  std::vector<std::u16string> names;
  for (int64_t i = 0; i < count; i++) {
    names.push_back(VarName(i));
    map.emplace(names.back(), Bytes(32, (uint8_t)i));
  }
  uint8_t out[32];
  size_t i = 0;
  for (auto _ : state) {
    auto it = map.find(names[i]);
    std::memcpy(out, it->second.data(), sizeof out);
    benchmark::DoNotOptimize(out);
    if (++i == names.size()) i = 0;
  }
}
BENCHMARK(BM_BaselineMapFindCopy32)->Arg(100)->Arg(1000)->Arg(5000);

// The store the boot baseline copies: N variables Var<i> of 32 bytes in an
// area large enough for them (256 KiB up to 2000 variables, else 1 MiB).
void BM_BaselineStoreCopyMapInserts(benchmark::State &state) {
  const int64_t count = state.range(0);
  DriverOptions o;
  o.AreaSize = count <= 2000 ? 0x40000 : 0x100000;
  o.Flash = false;
  Driver d(o);
  std::vector<std::u16string> names;
  for (int64_t i = 0; i < count; i++) {
    names.push_back(VarName(i));
    if (d.Set("Var" + std::to_string(i), Bytes(32, (uint8_t)i)) != EFI_SUCCESS) {
      state.SkipWithError("store full");
      return;
    }
  }
  const std::vector<uint8_t> &image = d.ImageBytes();
  std::vector<uint8_t> copy(image.size());
  std::array<uint8_t, 16> guid;
  std::memcpy(guid.data(), &kVendorA, guid.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), image.data(), image.size());
    std::map<std::pair<std::array<uint8_t, 16>, std::u16string>, size_t> map;
    for (size_t i = 0; i < names.size(); i++) map.emplace(std::make_pair(guid, names[i]), i);
    benchmark::DoNotOptimize(copy.data());
    benchmark::DoNotOptimize(map);
  }
}
BENCHMARK(BM_BaselineStoreCopyMapInserts)->Arg(100)->Arg(1000)->Arg(5000);

// Arg 0: area size in KiB; arg 1: live variables of 64 bytes (the store
// BM_QueryVariableInfo answers for).
void BM_BaselineStoreWalk(benchmark::State &state) {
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
  const VarStore *s = d.Main();
  for (auto _ : state) {
    uint64_t bytes = 0;
    for (VarRecord *r = FirstVariable(s); r != nullptr; r = NextRecord(r, s)) bytes += RecordSize(r);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_BaselineStoreWalk)->Args({64, 10})->Args({192, 100})->Args({192, 1000})->Args({1024, 5000});

}  // namespace
