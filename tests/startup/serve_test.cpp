// varstore serve: the booted driver answering JSON-lines requests through the
// communication buffer, and the flash written back to the image.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tools/cli.h"
#include "tools/command.h"
#include "tools/serve_command.h"

namespace {

using nlohmann::json;
using varstore::tool::Serve;
using varstore::tool::ServeOptions;
using varstore::tool::ToolError;

// Runs whole serve sessions against a real image file: a fixture creates the image through the
// command line, feeds request lines to Serve as one stream and parses its output as one JSON reply
// a line. The image is the only state that passes from one Run to the next, so what a later
// session reads must have been saved by an earlier one. Replies are matched to requests by
// position, which is why the tests check the number of replies before they index them. Each test
// has its own directory, removed afterwards.
class ServeSession : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("varstore_serve_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    image = (dir / "nvram.img").string();
    std::ostringstream out, err;
    ASSERT_EQ(varstore::tool::RunCli({"create", image, "--backup"}, out, err), 0) << err.str();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Takes the options by value because it overwrites the image path with the fixture's own. An
  // exception from Serve passes through to the caller, and an output line that is not JSON makes
  // json::parse throw, so stray output fails the test.
  std::vector<json> Run(const std::vector<std::string> &lines, ServeOptions o = {}) {
    o.image = image;
    std::string input;
    for (const std::string &l : lines) input += l + "\n";
    std::istringstream in(input);
    std::ostringstream out;
    Serve(o, in, out);
    std::vector<json> replies;
    std::istringstream back(out.str());
    for (std::string l; std::getline(back, l);) replies.push_back(json::parse(l));
    return replies;
  }
  std::vector<uint8_t> ImageBytes() {
    std::ifstream f(image, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }

  std::filesystem::path dir;
  std::string image;
};

const std::string kGuid = "11223344-5566-7788-99aa-bbccddeeff00";

TEST_F(ServeSession, RequestsReachTheDriverAndTheFlashIsSaved) {
  auto r = Run({
      R"({"op":"set","name":"Hello","guid":")" + kGuid + R"(","attributes":"NV+BS","data":"0a0b0c"})",
      R"({"op":"get","name":"Hello","guid":")" + kGuid + R"("})",
      R"({"op":"get","name":"Hello","guid":")" + kGuid + R"(","size":1})",
      R"({"op":"next","name":"","guid":"00000000-0000-0000-0000-000000000000"})",
      R"({"op":"query","attributes":3})",
      R"({"op":"enable-nv-lock"})",
      R"({"op":"enable-nv-lock"})",
      "not json",
      R"({"op":"frobnicate"})",
      R"({"op":"get","guid":")" + kGuid + R"("})",
      R"({"op":"raw","request":"0500000000000000","misalign":0})",
  });
  ASSERT_EQ(r.size(), 11u);
  EXPECT_EQ(r[0]["status"], "EFI_SUCCESS");
  EXPECT_EQ(r[1]["status"], "EFI_SUCCESS");
  EXPECT_EQ(r[1]["data"], "0a0b0c");
  // NV is 1 and BS is 2, so the "NV+BS" of the set request reads back as 3.
  EXPECT_EQ(r[1]["attributes"], 3);
  EXPECT_EQ(r[2]["status"], "EFI_BUFFER_TOO_SMALL");
  // The value has three bytes and the request allowed one: the reply carries the size needed.
  EXPECT_EQ(r[2]["size"], 3);
  EXPECT_EQ(r[3]["status"], "EFI_SUCCESS");
  EXPECT_EQ(r[4]["status"], "EFI_SUCCESS");
  EXPECT_EQ(r[4]["maximum"], 0x30000);
  EXPECT_EQ(r[5]["status"], "EFI_SUCCESS");
  EXPECT_EQ(r[6]["status"], "EFI_ALREADY_STARTED");
  // Text that is no JSON, an unknown op and a get without a name are answered with an error each,
  // and the session goes on: the raw request behind them still gets its reply.
  for (int i : {7, 8, 9}) EXPECT_TRUE(r[i].contains("error")) << r[i].dump();
  // An unknown function code (5 without the 0xC0 top byte): INVALID_PARAMETER
  // over it.
  EXPECT_EQ(r[10]["response"], "0200000000000080");

  // The write reached the flash, which was saved: a new session sees it.
  auto again = Run({R"({"op":"get","name":"Hello","guid":")" + kGuid + R"("})"});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["data"], "0a0b0c");
}

TEST_F(ServeSession, PhasesAndReadOnly) {
  const std::vector<uint8_t> before = ImageBytes();
  struct Case {
    const char *Phase;
    // Null where the reply to the lock request is not checked.
    const char *LockStatus;  // a lock request is refused after ready-to-lock
    const char *BootOnlyRead;
  };
  const Case cases[] = {
      {"boot", nullptr, "EFI_SUCCESS"},
      {"locked", "EFI_ACCESS_DENIED", "EFI_SUCCESS"},
      {"runtime", "EFI_ACCESS_DENIED", "EFI_NOT_FOUND"},
  };
  for (const Case &c : cases) {
    ServeOptions o;
    o.phase = c.Phase;
    // Without saving, the variable B written in one phase cannot reach the image that the next
    // phase starts from.
    o.readOnly = true;
    // HwErrRecSupport has runtime access and stays readable; a boot-service
    // variable can be written and read only before run time.
    auto r = Run({R"({"op":"lock","name":"X","guid":")" + kGuid + R"("})",
                  R"({"op":"get","name":"HwErrRecSupport","guid":"8be4df61-93ca-11d2-aa0d-00e098032b8c"})",
                  R"({"op":"set","name":"B","guid":")" + kGuid + R"(","attributes":"NV+BS","data":"01"})",
                  R"({"op":"get","name":"B","guid":")" + kGuid + R"("})"},
                 o);
    ASSERT_EQ(r.size(), 4u) << c.Phase;
    if (c.LockStatus) EXPECT_EQ(r[0]["status"], c.LockStatus) << c.Phase;
    EXPECT_EQ(r[1]["status"], "EFI_SUCCESS") << c.Phase;
    EXPECT_EQ(r[3]["status"], c.BootOnlyRead) << c.Phase;
  }
  EXPECT_EQ(ImageBytes(), before) << "--read-only sessions leave the image alone";

  ServeOptions bad;
  bad.phase = "later";
  // The input is empty, so the phase name itself must be refused, not a request made in it.
  EXPECT_THROW(Run({}, bad), ToolError);
}

}  // namespace
