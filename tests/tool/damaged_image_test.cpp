// Images damaged in the ways flash goes wrong (torn writes, flipped bits,
// sizes and indexes that point anywhere): the tool must answer every command
// with a defined exit code, without reading outside the image (the ASan build
// runs this) and without writing it.
#include <gtest/gtest.h>

#include <random>

#include "tool_harness.h"

namespace varstore::tool::testing {
namespace {

using nlohmann::json;

TEST(DamagedImage, EveryCommandCopesWithCorruptRecords) {
  TempDir dir;
  const fs::path pristine = dir / "pristine.img";
  const json manifest = MakeFixture(pristine, "--size 0x4000");
  const auto good = ReadBytes(pristine);
  const size_t recordsFrom = manifest["area"]["header_length"];
  size_t recordsEnd = recordsFrom;
  std::vector<size_t> fieldStarts;
  for (const auto &r : manifest["records"]) {
    fieldStarts.push_back(r["offset"]);
    recordsEnd = std::max<size_t>(recordsEnd, r["offset"].get<size_t>() + r["size"].get<size_t>());
  }

  std::mt19937 rng(20261223);
  const fs::path image = dir / "damaged.img";
  for (int round = 0; round < 150; ++round) {
    std::vector<uint8_t> bytes = good;
    const size_t rec = fieldStarts[rng() % fieldStarts.size()];
    switch (round % 5) {
      case 0:  // random bytes anywhere in the record area
        for (int i = 0; i < 4; ++i) bytes[recordsFrom + rng() % (recordsEnd - recordsFrom)] = static_cast<uint8_t>(rng());
        break;
      case 1:  // a record's Size
        bytes[rec + 4] = static_cast<uint8_t>(rng());
        bytes[rec + 5] = static_cast<uint8_t>(rng() % 3 == 0 ? 0xFF : rng() % 2);
        break;
      case 2:  // a record's Next
        bytes[rec + 6] = static_cast<uint8_t>(rng());
        bytes[rec + 7] = static_cast<uint8_t>(rng() % 4);
        bytes[rec + 8] = static_cast<uint8_t>(rng() % 2 ? 0 : 0xFF);
        break;
      case 3:  // a record's Flags and GUID index (up to 255 entries below a small store's end)
        bytes[rec + 9] = static_cast<uint8_t>(rng());
        bytes[rec + 10] = static_cast<uint8_t>(0xF0 | rng());
        break;
      case 4:  // the last bytes of a record: terminators, extended-header sizes
        bytes[rec + 10 + rng() % 6] = 0xFF;
        bytes[rec + 11] = static_cast<uint8_t>(rng());
        break;
    }
    WriteBytes(image, bytes);
    FileSnapshot before(image);
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"list", image.string(), "--json"},
             {"list", image.string(), "--verbose", "--store-config", "5"},
             {"dump", image.string()},
             {"dump", image.string(), "--json"},
             {"check", image.string()},
             {"check", image.string(), "--json"},
             {"get", image.string(), "Timeout"},
             {"get", image.string(), "Setup", "--guid", "ec87d643-eba4-4bb5-a1e5-3f3e36b20da9", "--store-config", "1"},
         }) {
      ToolResult r = RunTool(args);
      ASSERT_TRUE(r.exit == 0 || r.exit == 1) << "round " << round << " " << args[0] << ": " << r.err;
      if (args.back() == "--json" && (r.exit == 0 || args[0] == "check")) {
        EXPECT_TRUE(json::accept(r.out)) << "round " << round;
      }
    }
    ASSERT_TRUE(before.Unchanged());
  }
}

}  // namespace
}  // namespace varstore::tool::testing
