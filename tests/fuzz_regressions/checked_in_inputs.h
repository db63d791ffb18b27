// Inputs a fuzz campaign found, checked in as they were found under
// tests/fuzz_regressions/inputs/<target>/, for replay through the target.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace fuzzreplay {

// (file name, bytes) of every input kept for Target, in name order.
inline std::vector<std::pair<std::string, std::vector<uint8_t>>> CheckedInInputs(const std::string &Target) {
  const std::filesystem::path Dir = std::filesystem::path(TESTS_SOURCE_DIR) / "fuzz_regressions/inputs" / Target;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> Out;
  for (const auto &Entry : std::filesystem::directory_iterator(Dir)) {
    std::ifstream In(Entry.path(), std::ios::binary);
    Out.emplace_back(Entry.path().filename().string(),
                     std::vector<uint8_t>((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>()));
  }
  std::sort(Out.begin(), Out.end());
  return Out;
}

}  // namespace fuzzreplay
