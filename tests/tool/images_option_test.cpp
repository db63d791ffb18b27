// --images DIR: the booted commands start the drivers from their hosted
// PE32+ images. What they answer must be what the linked-in code answers; a
// directory without the images is a usage error and a refused image a
// failure that leaves the file alone.
#include <gtest/gtest.h>

#include <cstring>

#include "tool_harness.h"
#include "tool_variables.h"

namespace varstore::tool::testing {
namespace {

using nlohmann::json;

const std::string kHosted = std::string(VARSTORE_EFI_DIR) + "/hosted";

TEST(ImagesOption, TheLoadedDriversAnswerAsTheLinkedInCode) {
  TempDir dir;
  const fs::path image = dir / "nvram.img";
  ASSERT_EQ(RunTool({"create", image.string(), "--backup"}).exit, 0);
  ToolResult set = RunTool({"--images", kHosted, "set", image.string(), "OnImage", "--guid", kVendor, "--data",
                            "0102", "--attrs", "NV+BS+RT"});
  ASSERT_EQ(set.exit, 0) << set.err;
  ToolResult onImages = RunTool({"--images", kHosted, "list", image.string(), "--json", "--phase", "locked"});
  ASSERT_EQ(onImages.exit, 0) << onImages.err;
  // Explicitly the linked-in code, whatever the process default is.
  ToolResult linkedIn = RunTool({"--images", "", "list", image.string(), "--json", "--phase", "locked"});
  ASSERT_EQ(linkedIn.exit, 0) << linkedIn.err;
  EXPECT_EQ(json::parse(onImages.out), json::parse(linkedIn.out));
  bool found = false;
  for (const auto &v : json::parse(onImages.out))
    if (v["name"] == "OnImage") found = v["store"] == "main";
  EXPECT_TRUE(found) << onImages.out;

  // The tuning driver on its image programs the processors as the linked-in one.
  ToolResult tune = RunTool({"--images", kHosted, "tune", image.string(), "--boot", "--topology", "desktop-6c6t", "--json"});
  ASSERT_EQ(tune.exit, 0) << tune.err;
  ToolResult tuneLinked = RunTool({"--images", "", "tune", image.string(), "--boot", "--topology", "desktop-6c6t", "--json"});
  ASSERT_EQ(tuneLinked.exit, 0) << tuneLinked.err;
  EXPECT_EQ(json::parse(tune.out), json::parse(tuneLinked.out));
}

TEST(ImagesOption, MissingOrRefusedImages) {
  TempDir dir;
  const fs::path image = dir / "nvram.img";
  ASSERT_EQ(RunTool({"create", image.string()}).exit, 0);
  ToolResult none = RunTool({"--images", dir.path().string(), "list", image.string()});
  EXPECT_EQ(none.exit, 2);
  EXPECT_NE(none.err.find("no varstore_mm.efi there"), std::string::npos) << none.err;

  // A varstore_mm.efi with an import table: refused before it reaches SMRAM.
  std::vector<uint8_t> f = ReadBytes(kHosted + "/varstore_mm.efi");
  uint32_t pe;
  std::memcpy(&pe, f.data() + 0x3C, 4);
  const size_t importDir = pe + 4 + 20 + 112 + 8;
  const uint32_t rva = 0x1000, size = 40;
  std::memcpy(f.data() + importDir, &rva, 4);
  std::memcpy(f.data() + importDir + 4, &size, 4);
  const fs::path broken = dir / "broken";
  fs::create_directories(broken);
  std::ofstream(broken / "varstore_mm.efi", std::ios::binary).write(reinterpret_cast<const char *>(f.data()),
                                                                    std::streamsize(f.size()));
  fs::copy_file(kHosted + "/core_tune_mm.efi", broken / "core_tune_mm.efi");
  FileSnapshot before(image);
  ToolResult refused = RunTool({"--images", broken.string(), "set", image.string(), "X", "--guid", kVendor, "--data",
                                "01", "--attrs", "NV+BS"});
  EXPECT_EQ(refused.exit, 1);
  EXPECT_NE(refused.err.find("the image has an import table"), std::string::npos) << refused.err;
  EXPECT_TRUE(before.Unchanged());
}

}  // namespace
}  // namespace varstore::tool::testing
