// The tool's write commands: set/delete/reclaim through the driver's write
// engine on an image file, read back with get; failures leave the file
// untouched; check judges an image.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "sim/flash_chip.h"
#include "tools/cli.h"

namespace {

namespace fs = std::filesystem;

struct Result {
  int Code;
  std::string Out, Err;
};

Result RunTool(const std::vector<std::string> &args) {
  std::ostringstream out, err;
  int code = varstore::tool::RunCli(args, out, err);
  return {code, out.str(), err.str()};
}

class WriteCommandsTest : public ::testing::TestWithParam<bool> {  // param: --backup image
 protected:
  void SetUp() override {
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(test.begin(), test.end(), '/', '_');
    path_ = (fs::temp_directory_path() / ("varstore_write_" + std::to_string(::getpid()) + "_" + test + ".img"))
                .string();
    // 64 KiB: the smallest area the booted driver starts on (its store is at
    // least 64 KiB).
    std::vector<std::string> create = {"create", path_, "--size", "0x10000", "--force"};
    if (GetParam()) create.push_back("--backup");
    ASSERT_EQ(RunTool(create).Code, 0);
  }
  void TearDown() override { fs::remove(path_); }
  std::vector<uint8_t> File() { return sim::ReadFileBytes(path_); }
  // The raw value as `get --out -` prints it.
  std::string Value(const std::string &name) {
    Result r = RunTool({"get", path_, name, "--guid", kGuid, "--out", "-"});
    EXPECT_EQ(r.Code, 0) << r.Err;
    return r.Out;
  }
  static constexpr const char *kGuid = "11111111-2222-3333-4444-555555555555";
  std::string path_;
};

TEST_P(WriteCommandsTest, SetReadsBackThroughGetAlsoAfterReclaim) {
  ASSERT_EQ(RunTool({"set", path_, "Alpha", "--guid", kGuid, "--data", "01 02 03"}).Code, 0);
  ASSERT_EQ(RunTool({"set", path_, "Beta", "--guid", kGuid, "--data", "0xAABB", "--attrs", "NV+BS"}).Code, 0);
  ASSERT_EQ(RunTool({"set", path_, "Alpha", "--guid", kGuid, "--data", "04", "--append"}).Code, 0);
  std::string valueFile = path_ + ".value";
  sim::WriteFileBytes(valueFile, std::vector<uint8_t>(300, 0x5C));
  ASSERT_EQ(RunTool({"set", path_, "Gamma", "--guid", kGuid, "--file", valueFile}).Code, 0);
  fs::remove(valueFile);
  EXPECT_EQ(Value("Alpha"), std::string("\x01\x02\x03\x04"));
  EXPECT_EQ(Value("Beta"), std::string("\xAA\xBB"));
  EXPECT_EQ(Value("Gamma"), std::string(300, '\x5C'));
  Result attrs = RunTool({"get", path_, "Beta", "--guid", kGuid});
  EXPECT_NE(attrs.Out.find("NV+BS)"), std::string::npos) << attrs.Out;

  // Enough updates to need rebuilds on their own, then an explicit one:
  // with a backup area each rebuild switches the current area.
  for (int i = 0; i < 120; i++) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02x", i);
    ASSERT_EQ(RunTool({"set", path_, "Gamma", "--guid", kGuid, "--data", std::string(600, 'a') + hex}).Code, 0) << i;
  }
  Result reclaim = RunTool({"reclaim", path_});
  ASSERT_EQ(reclaim.Code, 0) << reclaim.Err;
  ASSERT_EQ(RunTool({"delete", path_, "Beta", "--guid", kGuid}).Code, 0);
  EXPECT_EQ(Value("Alpha"), std::string("\x01\x02\x03\x04"));
  // The last of the updates, byte for byte: 300 bytes of 0xAA, then 119.
  EXPECT_EQ(Value("Gamma"), std::string(300, '\xAA') + '\x77');
  EXPECT_EQ(RunTool({"get", path_, "Beta", "--guid", kGuid}).Code, 1);
  Result check = RunTool({"check", path_});
  EXPECT_EQ(check.Code, 0) << check.Out << check.Err;
  if (GetParam()) EXPECT_NE(check.Out.find(": 0x1f superseded"), std::string::npos) << check.Out;
}

TEST_P(WriteCommandsTest, FailedWritesLeaveTheFileUnchanged) {
  ASSERT_EQ(RunTool({"set", path_, "Keep", "--guid", kGuid, "--data", "01"}).Code, 0);
  // Fill the store with live values until the next one cannot fit.
  Result r{0, "", ""};
  for (int i = 0; i < 64 && r.Code == 0; i++) {
    std::vector<uint8_t> before = File();
    r = RunTool({"set", path_, "Big" + std::to_string(i), "--guid", kGuid, "--data", std::string(2 * 3000, '7')});
    if (r.Code != 0) EXPECT_EQ(File(), before) << "a failed set changed the file";
  }
  ASSERT_EQ(r.Code, 1);
  EXPECT_NE(r.Err.find("EFI_OUT_OF_RESOURCES"), std::string::npos) << r.Err;

  struct Case {
    std::vector<std::string> Args;
    int Code;
    const char *Status;
  } cases[] = {
      {{"delete", path_, "Missing", "--guid", kGuid}, 1, "EFI_NOT_FOUND"},
      {{"set", path_, "NotAGlobal", "--data", "01"}, 1, "EFI_INVALID_PARAMETER"},
      {{"set", path_, "Keep", "--guid", kGuid, "--data", "01", "--attrs", "BS+RT"}, 1, "EFI_INVALID_PARAMETER"},
      {{"set", path_, "Keep", "--guid", kGuid, "--data", "0g"}, 2, nullptr},
      {{"set", path_, "Keep", "--guid", kGuid}, 2, nullptr},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> before = File();
    Result res = RunTool(c.Args);
    EXPECT_EQ(res.Code, c.Code) << c.Args[0] << " " << c.Args[2] << ": " << res.Err;
    if (c.Status) EXPECT_NE(res.Err.find(c.Status), std::string::npos) << res.Err;
    EXPECT_EQ(File(), before);
  }
  EXPECT_EQ(Value("Keep"), std::string("\x01"));
}

TEST_P(WriteCommandsTest, CheckReportsDamage) {
  ASSERT_EQ(RunTool({"set", path_, "One", "--guid", kGuid, "--data", "01"}).Code, 0);
  ASSERT_EQ(RunTool({"set", path_, "Two", "--guid", kGuid, "--data", "0202"}).Code, 0);
  Result ok = RunTool({"check", path_});
  EXPECT_EQ(ok.Code, 0) << ok.Out;
  // The two, and what the booted driver's start-up wrote to the empty store:
  // the reference platform's StdDefaults and HwErrRecSupport.
  EXPECT_NE(ok.Out.find("4 live"), std::string::npos) << ok.Out;

  std::vector<uint8_t> bytes = File();
  size_t area = GetParam() ? bytes.size() / 2 : 0;
  // The current area is the one whose state byte reads 0x0F (stored 0xF0).
  if (GetParam() && bytes[95] == 0xF0) area = 0;
  std::vector<uint8_t> damaged = bytes;
  damaged[area + 96 + 9] = 0xFF;  // the first record's flags become 0xFF: malformed
  sim::WriteFileBytes(path_, damaged);
  Result bad = RunTool({"check", path_});
  EXPECT_EQ(bad.Code, 1) << bad.Out;
  EXPECT_NE(bad.Err.find("damaged"), std::string::npos) << bad.Err;

  // A programmed byte past the last record is no longer free space for the
  // driver (its free pointer follows the last programmed byte, so nothing is
  // programmed over it); the check's view of free space follows the scan.
  damaged = bytes;
  damaged[area + 0x2000] = 0x00;
  sim::WriteFileBytes(path_, damaged);
  Result stray = RunTool({"check", path_});
  EXPECT_EQ(stray.Code, 0) << stray.Err;
  EXPECT_NE(stray.Out.find("4 live"), std::string::npos) << stray.Out;
}

INSTANTIATE_TEST_SUITE_P(Images, WriteCommandsTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "WithBackup" : "OneArea"; });

}  // namespace
