// The tool on a platform that starts varstore_mm outside SMM
// ({"in_smm": false}): the driver starts, and list, set, get and the
// run-time phase behave as they do in SMM.
#include <gtest/gtest.h>

#include <fstream>

#include "tool_harness.h"

namespace varstore::tool::testing {
namespace {

const std::string kGuid = "5e1f0a11-2b3c-4d5e-8f90-a1b2c3d4e5f6";

TEST(OutsideSmm, ListsSetsAndReadsBack) {
  TempDir dir;
  const fs::path image = dir / "t.img";
  const std::string config = (dir / "c.json").string();
  ASSERT_EQ(RunTool({"create", image.string()}).exit, 0);
  std::ofstream(config) << R"({"in_smm": false})";

  const ToolResult list = RunTool({"list", image.string(), "--config", config});
  EXPECT_EQ(list.exit, 0) << list.err;
  EXPECT_EQ(list.err.find("did not start"), std::string::npos) << list.err;
  EXPECT_NE(list.out.find("-StdDefaults"), std::string::npos);

  const ToolResult set =
      RunTool({"set", image.string(), "Demo", "--guid", kGuid, "--data", "0102ab", "--config", config});
  ASSERT_EQ(set.exit, 0) << set.err;
  ASSERT_EQ(RunTool({"set", image.string(), "BootOnly", "--guid", kGuid, "--attrs", "NV+BS", "--data", "05",
                     "--config", config})
                .exit,
            0);

  // Read back outside SMM, and in SMM from the same file.
  for (const std::vector<std::string> &extra : {std::vector<std::string>{"--config", config}, {}}) {
    std::vector<std::string> args{"get", image.string(), "Demo", "--guid", kGuid};
    args.insert(args.end(), extra.begin(), extra.end());
    const ToolResult get = RunTool(args);
    EXPECT_EQ(get.exit, 0) << get.err;
    EXPECT_NE(get.out.find("01 02 ab"), std::string::npos) << get.out;
  }
  const ToolResult listed = RunTool({"list", image.string(), "--config", config});
  EXPECT_NE(listed.out.find(kGuid + "-Demo"), std::string::npos);

  // After exit-boot-services a boot-service-only variable is hidden.
  const ToolResult hidden =
      RunTool({"get", image.string(), "BootOnly", "--guid", kGuid, "--phase", "runtime", "--config", config});
  EXPECT_NE(hidden.exit, 0);
  EXPECT_NE(hidden.err.find("not found"), std::string::npos) << hidden.err;
  EXPECT_EQ(RunTool({"get", image.string(), "BootOnly", "--guid", kGuid, "--config", config}).exit, 0);
}

}  // namespace
}  // namespace varstore::tool::testing
