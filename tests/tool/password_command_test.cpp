// varstore password and varstore nvlock: a password set through the tool is
// stored as its encoded field, and no byte of it appears in anything the tool
// prints, on success or on refusal.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>

#include "tool_harness.h"
#include "tools/command.h"

namespace varstore::tool::testing {
namespace {

// Runs the tool with `input` as its standard input.
ToolResult RunWithInput(const std::vector<std::string> &args, const std::string &input) {
  std::istringstream in(input);
  std::streambuf *old = std::cin.rdbuf(in.rdbuf());
  ToolResult r = RunTool(args);
  std::cin.rdbuf(old);
  return r;
}

// The password in every form it could leak in: as typed, and as the UTF-16
// the driver receives.
void ExpectNoTrace(const ToolResult &r, const std::string &password) {
  std::string utf16;
  for (char c : password) utf16 += std::string{c, '\0'};
  for (const std::string *s : {&r.out, &r.err}) {
    EXPECT_EQ(s->find(password), std::string::npos) << *s;
    EXPECT_EQ(s->find(utf16), std::string::npos);
  }
}

TEST(PasswordCommand, SetsAPasswordWithoutShowingIt) {
  TempDir dir;
  const std::string image = (dir / "nvram.img").string();
  ASSERT_EQ(RunTool({"create", image}).exit, 0);
  const std::string secret = "Tr0ub4dor&3";
  ToolResult r = RunWithInput({"password", image, "--admin", "--stdin"}, secret + "\n");
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("administrator password set"), std::string::npos);
  ExpectNoTrace(r, secret);

  ToolResult shown = RunTool({"nvlock", image});
  EXPECT_EQ(shown.exit, 0) << shown.err;
  EXPECT_NE(shown.out.find("admin password  set"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("user password   not set"), std::string::npos) << shown.out;
  ExpectNoTrace(shown, secret);
  ToolResult json = RunTool({"nvlock", image, "--json"});
  EXPECT_NE(json.out.find("\"admin_password\": \"set\""), std::string::npos) << json.out;

  // The clear password is nowhere in the image (the field is encoded).
  const std::vector<uint8_t> bytes = ReadBytes(image);
  std::string utf16;
  for (char c : secret) utf16 += std::string{c, '\0'};
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find(utf16), std::string::npos);
}

TEST(PasswordCommand, RefusalsNameTheReasonNotThePassword) {
  TempDir dir;
  const std::string image = (dir / "nvram.img").string();
  ASSERT_EQ(RunTool({"create", image}).exit, 0);
  FileSnapshot before(image);
  ToolResult r = RunWithInput({"password", image, "--user", "--stdin"}, "xy\n");
  EXPECT_EQ(r.exit, kExitFailed);
  EXPECT_TRUE(IsOneLineError(r));
  EXPECT_NE(r.err.find("EFI_INVALID_PARAMETER"), std::string::npos) << r.err;
  ExpectNoTrace(r, "xy");
  EXPECT_TRUE(before.Unchanged());
  // Exactly one of --admin and --user; the password never on the command line.
  EXPECT_EQ(RunWithInput({"password", image, "--stdin"}, "secret1\n").exit, kExitUsage);
  EXPECT_EQ(RunWithInput({"password", image, "--admin", "--user", "--stdin"}, "secret1\n").exit, kExitUsage);
  EXPECT_NE(RunTool({"password", image, "--admin", "secret1"}).exit, kExitOk);
  EXPECT_TRUE(before.Unchanged());
}

}  // namespace
}  // namespace varstore::tool::testing
