// The built varstore program itself: exit codes and streams as a shell sees
// them (main passes RunCli's code through; errors go to stderr only).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "tool_harness.h"

namespace varstore::tool::testing {
namespace {

// The program is built beside the test binaries.
fs::path ToolBinary() { return fs::read_symlink("/proc/self/exe").parent_path() / "varstore"; }

struct ProcessResult {
  int exit = -1;
  std::string out, err;
};

ProcessResult RunProgram(const TempDir &dir, const std::string &args) {
  const fs::path out = dir / "stdout", err = dir / "stderr";
  const std::string cmd = "'" + ToolBinary().string() + "' " + args + " >'" + out.string() + "' 2>'" + err.string() + "'";
  const int status = std::system(cmd.c_str());
  ProcessResult r;
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const auto o = ReadBytes(out), e = ReadBytes(err);
  r.out.assign(o.begin(), o.end());
  r.err.assign(e.begin(), e.end());
  return r;
}

TEST(ToolBinary, ExitCodesAndStreamsAsTheShellSeesThem) {
  // test_tool depends on the varstore target: a missing program is a broken
  // build, not a reason to pass.
  ASSERT_TRUE(fs::exists(ToolBinary())) << "no varstore binary beside the tests: " << ToolBinary();
  TempDir dir;
  const fs::path image = dir / "nvram.img";
  const nlohmann::json manifest = MakeFixture(image);
  const std::string img = "'" + image.string() + "'";

  const struct {
    std::string args;
    int exit;
    const char *stdoutHas;  // null: stdout empty, one error line on stderr
  } cases[] = {
      {"list " + img, 0, "8be4df61-93ca-11d2-aa0d-00e098032b8c-Boot0001\n"},
      {"get " + img + " BootOrder --json", 0, "\"data\": \"01000000\""},
      {"--help", 0, "Subcommands:"},
      {"get " + img + " NoSuchVariable", 1, nullptr},
      {"list '" + (dir / "missing.img").string() + "'", 2, nullptr},
      {"get " + img + " Lang --guid not-a-guid", 2, nullptr},
      {"", 2, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    ProcessResult r = RunProgram(dir, c.args);
    EXPECT_EQ(r.exit, c.exit);
    if (c.stdoutHas) {
      EXPECT_NE(r.out.find(c.stdoutHas), std::string::npos) << r.out;
      // list warns about the generator's damaged records, on stderr only.
      EXPECT_EQ(r.err, c.args.rfind("list", 0) == 0 ? SkippedRecordsWarning(manifest) : "");
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(IsOneLineError(ToolResult{r.exit, r.out, r.err}));
    }
  }
  // The program prints what RunCli prints.
  EXPECT_EQ(RunProgram(dir, "dump " + img + " --json").out, RunTool({"dump", image.string(), "--json"}).out);
}

}  // namespace
}  // namespace varstore::tool::testing
