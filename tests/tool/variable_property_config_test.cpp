// Variable properties from a --config machine configuration, registered as
// platform drivers register them before ready-to-lock, and the
// memory-overwrite lock as the tool's writes meet it.
#include <gtest/gtest.h>

#include <fstream>

#include "tool_harness.h"

namespace varstore::tool::testing {
namespace {

const std::string kVendor = "11223344-5566-7788-99aa-bbccddeeff00";
const std::string kLockGuid = "bb983ccf-151d-40e1-a07b-4a17be168292";
const std::string kMorGuid = "e20939be-32d4-41be-a150-897f85d49829";

TEST(VariablePropertyConfig, PropertiesBindWritesFromReadyToLockOn) {
  TempDir dir;
  const fs::path image = dir / "n.img";
  ASSERT_EQ(RunTool({"create", image.string()}).exit, 0);
  const fs::path config = dir / "props.json";
  std::ofstream(config) << R"({"variable_properties": [
      {"name": "Frozen", "guid": ")" << kVendor << R"(", "read_only": true},
      {"name": "Sized", "guid": ")" << kVendor << R"(", "attributes": "0x7", "min_size": 2, "max_size": 4}]})";
  auto set = [&](const std::string &name, const std::string &data, const std::string &phase) {
    return RunTool({"set", image.string(), name, "--guid", kVendor, "--data", data, "--phase", phase, "--config",
                    config.string()});
  };
  struct Case {
    std::string name, data, phase;
    int exit;
    std::string status;
  } cases[] = {
      {"Frozen", "01", "boot", 0, ""},
      {"Frozen", "02", "locked", 1, "EFI_WRITE_PROTECTED"},
      {"Sized", "0102030405", "boot", 0, ""},
      {"Sized", "0102030405", "locked", 1, "EFI_INVALID_PARAMETER"},
      {"Sized", "01", "locked", 1, "EFI_INVALID_PARAMETER"},
      {"Sized", "010203", "locked", 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name + " " + c.data + " " + c.phase);
    const FileSnapshot before(image);
    const ToolResult r = set(c.name, c.data, c.phase);
    EXPECT_EQ(r.exit, c.exit) << r.err;
    if (c.exit != 0) {
      EXPECT_TRUE(IsOneLineError(r));
      EXPECT_NE(r.err.find(c.status), std::string::npos) << r.err;
      EXPECT_TRUE(before.Unchanged());
    }
  }
  // Without the configuration the same write passes.
  EXPECT_EQ(RunTool({"set", image.string(), "Frozen", "--guid", kVendor, "--data", "03", "--phase", "locked"}).exit, 0);

  std::ofstream(dir / "bad.json") << R"({"variable_properties": [{"name": "X", "guid": ")" << kVendor
                                  << R"(", "min_size": 5, "max_size": 4}]})";
  const ToolResult bad = RunTool({"list", image.string(), "--config", (dir / "bad.json").string()});
  EXPECT_EQ(bad.exit, 2);
  EXPECT_TRUE(IsOneLineError(bad));
}

// A key lock holds for the session it was made in: the file keeps the lock
// variable's 2, never the key, and the next boot's ready-to-lock writes it
// back to 0.
TEST(VariablePropertyConfig, TheMemoryOverwriteLockLastsOneBoot) {
  TempDir dir;
  const fs::path image = dir / "n.img";
  ASSERT_EQ(RunTool({"create", image.string()}).exit, 0);
  const std::string key = "8877665544332211";
  ToolResult r = RunTool({"set", image.string(), "MemoryOverwriteRequestControlLock", "--guid", kLockGuid, "--data",
                          key, "--phase", "locked"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::vector<uint8_t> bytes = ReadBytes(image);
  const std::vector<uint8_t> keyBytes = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(std::search(bytes.begin(), bytes.end(), keyBytes.begin(), keyBytes.end()), bytes.end());
  r = RunTool({"get", image.string(), "MemoryOverwriteRequestControlLock", "--guid", kLockGuid, "--json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("\"02\""), std::string::npos) << r.out;
  r = RunTool({"get", image.string(), "MemoryOverwriteRequestControlLock", "--guid", kLockGuid, "--json", "--phase",
               "locked"});
  EXPECT_NE(r.out.find("\"00\""), std::string::npos) << r.out;
  r = RunTool({"set", image.string(), "MemoryOverwriteRequestControl", "--guid", kMorGuid, "--data", "10", "--phase",
               "locked"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("EFI_INVALID_PARAMETER"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace varstore::tool::testing
