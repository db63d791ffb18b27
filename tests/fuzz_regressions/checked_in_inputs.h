// Inputs a fuzz campaign found, checked in as they were found under
// tests/fuzz_regressions/inputs/<target>/, for replay through the target.
// Findings not mended yet are kept under tests/fuzz_regressions/open/<target>/
// and replayed only by disabled tests (run them with
// --gtest_also_run_disabled_tests); once a fault is mended its input moves
// to inputs/.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace fuzzreplay {

// (file name, bytes) of every input kept for Target, in name order.
// Kind: "inputs" (mended faults) or "open" (findings not mended yet).
inline std::vector<std::pair<std::string, std::vector<uint8_t>>> CheckedInInputs(const std::string &Target,
                                                                               const std::string &Kind = "inputs") {
  const std::filesystem::path Dir = std::filesystem::path(TESTS_SOURCE_DIR) / "fuzz_regressions" / Kind / Target;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> Out;
  for (const auto &Entry : std::filesystem::directory_iterator(Dir)) {
    std::ifstream In(Entry.path(), std::ios::binary);
    Out.emplace_back(Entry.path().filename().string(),
                     std::vector<uint8_t>((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>()));
  }
  std::sort(Out.begin(), Out.end());
  return Out;
}

// Runs every input kept for Target through the fuzz target's entry point
// (renamed when the target's source is included), each under its file name;
// the target's own checks trap on a fault.
inline void ReplayCheckedInInputs(const std::string &Target, int (*OneInput)(const uint8_t *, size_t),
                                  const std::string &Kind = "inputs") {
  const auto Inputs = CheckedInInputs(Target, Kind);
  ASSERT_FALSE(Inputs.empty()) << "no inputs kept for " << Target;
  for (const auto &[Name, Input] : Inputs) {
    SCOPED_TRACE(Name);
    EXPECT_EQ(OneInput(Input.data(), Input.size()), 0);
  }
}

}  // namespace fuzzreplay
