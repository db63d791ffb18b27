// The board's setting service from a --config machine configuration: the
// tool's reads show the fields the service owns as the service answers them,
// and the image keeps what was stored.
#include <gtest/gtest.h>

#include <fstream>

#include "tool_harness.h"

namespace varstore::tool::testing {
namespace {

const std::string kSaSetupGuid = "72c5e28c-7783-43a1-8767-fad73fccafa4";

TEST(SettingServiceConfig, ReadsShowTheServicesFieldsAndTheImageKeepsTheStoredOnes) {
  TempDir dir;
  const fs::path image = dir / "n.img";
  ASSERT_EQ(RunTool({"create", image.string()}).exit, 0);
  std::vector<uint8_t> stored(300);
  std::string hex;
  for (size_t i = 0; i < stored.size(); i++) {
    stored[i] = uint8_t(i);
    char b[3];
    std::snprintf(b, sizeof b, "%02x", stored[i]);
    hex += b;
  }
  ASSERT_EQ(RunTool({"set", image.string(), "SaSetup", "--guid", kSaSetupGuid, "--data", hex, "--attrs", "NV+BS+RT"})
                .exit,
            0);
  const fs::path config = dir / "board.json";
  std::ofstream(config) << R"({"setting_service": [
      {"id": "0x8000000000007001", "value": "ee"},
      {"id": "0x8000000000007004", "value": "ff"}]})";
  const fs::path out = dir / "sa.bin";
  const FileSnapshot before(image);
  const ToolResult r = RunTool({"get", image.string(), "SaSetup", "--guid", kSaSetupGuid, "--out", out.string(),
                                "--config", config.string()});
  ASSERT_EQ(r.exit, 0) << r.err;
  std::vector<uint8_t> want = stored;
  want[250] = 0xEE;  // the one-byte field; the 31-byte one at 282 got one byte and stays
  EXPECT_EQ(ReadBytes(out), want);
  EXPECT_TRUE(before.Unchanged());
  ASSERT_EQ(RunTool({"get", image.string(), "SaSetup", "--guid", kSaSetupGuid, "--out", out.string()}).exit, 0);
  EXPECT_EQ(ReadBytes(out), stored);

  std::ofstream(dir / "bad.json") << R"({"setting_service": [{"id": 1, "get_status": "EFI_MAYBE"}]})";
  const ToolResult bad = RunTool({"list", image.string(), "--config", (dir / "bad.json").string()});
  EXPECT_EQ(bad.exit, 2);
  EXPECT_TRUE(IsOneLineError(bad));
}

}  // namespace
}  // namespace varstore::tool::testing
