// The tool on a fresh image: `create` gives a platform in Setup Mode, with
// no keys; `enroll` of the owner's PK, KEK and db (made by openssl and
// efitools at test time) takes all of them and ends Setup Mode;
// `secureboot` shows User Mode and the keys.
#include <gtest/gtest.h>

#include "tests/auth_fixtures/auth_fixtures.h"
#include "tool_harness.h"
#include "tools/output_format.h"

namespace varstore::tool::testing {
namespace {

using nlohmann::json;

TEST(SecureBootFlow, AFreshImageIsInSetupModeAndEnrolLeavesItInUserMode) {
  TempDir dir;
  const fs::path image = dir / "nvram.img";
  ASSERT_EQ(RunTool({"create", image.string()}).exit, 0);

  ToolResult r = RunTool({"secureboot", image.string(), "--json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  json state = json::parse(r.out);
  EXPECT_EQ(state["mode"], "setup");
  EXPECT_EQ(state["setup_mode"], 1);
  EXPECT_EQ(state["pk_enrolled"], false);
  EXPECT_TRUE(state["keys"]["PK"].empty());

  r = RunTool({"enroll", image.string(), "--pk", auth_fixtures::KeyFile("PK.auth").string(), "--kek",
               auth_fixtures::KeyFile("KEK.auth").string(), "--db", auth_fixtures::KeyFile("db.auth").string()});
  ASSERT_EQ(r.exit, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("3 of 3 taken"), std::string::npos) << r.out;

  r = RunTool({"secureboot", image.string(), "--json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  state = json::parse(r.out);
  EXPECT_EQ(state["mode"], "user");
  EXPECT_EQ(state["setup_mode"], 0);
  EXPECT_EQ(state["pk_enrolled"], true);
  for (const char *key : {"PK", "KEK", "db"}) {
    SCOPED_TRACE(key);
    ASSERT_EQ(state["keys"][key].size(), 1u);
    EXPECT_EQ(state["keys"][key][0]["sha256"], HexString(auth_fixtures::Digest(auth_fixtures::CertificateDer(key))));
  }
  EXPECT_TRUE(state["keys"]["dbx"].empty());
}

}  // namespace
}  // namespace varstore::tool::testing
