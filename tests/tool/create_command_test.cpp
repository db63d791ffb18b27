// create: a formatted, empty image the driver reads as an empty store, with
// the PI headers a firmware build would give it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <numeric>

#include "platform/base_lib.h"
#include "platform/guids.h"
#include "tool_harness.h"

namespace varstore::tool::testing {
namespace {

using nlohmann::json;

TEST(CreateCommand, WritesAnEmptyAreaTheDriverOpens) {
  const struct {
    std::vector<std::string> options;
    uint64_t areaSize;
    bool backup;
  } cases[] = {
      {{}, 0x30000, false},
      {{"--backup"}, 0x30000, true},
      {{"--size", "0x10000", "--backup"}, 0x10000, true},
      {{"--size", "8192"}, 0x2000, false},
  };
  for (const auto &c : cases) {
    TempDir dir;
    const fs::path image = dir / "nvram.img";
    std::vector<std::string> args = {"create", image.string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    SCOPED_TRACE(c.options.empty() ? "" : c.options.back());
    ToolResult r = RunTool(args);
    ASSERT_EQ(r.exit, 0) << r.err;
    const auto bytes = ReadBytes(image);
    ASSERT_EQ(bytes.size(), c.areaSize * (c.backup ? 2 : 1));

    // PI headers: FvLength, "_FVH", a zero 16-bit header sum, the block map;
    // the FFS file (NvarStoreFileGuid, raw, filling the volume, header
    // checksum zero with State and file checksum counted as zero), in use.
    const uint8_t *fv = bytes.data();
    EXPECT_EQ(ReadLe64(fv + 32), c.areaSize);
    EXPECT_EQ(ReadLe32(fv + 40), 0x4856465Fu);
    EXPECT_EQ(ReadLe16(fv + 48), 72);
    uint16_t sum = 0;
    for (int i = 0; i < 72; i += 2) sum = static_cast<uint16_t>(sum + ReadLe16(fv + i));
    EXPECT_EQ(sum, 0);
    EXPECT_EQ(ReadLe32(fv + 56) * ReadLe32(fv + 60), c.areaSize);
    const uint8_t *ffs = fv + 72;
    EXPECT_EQ(0, CompareMem(ffs, &gNvarStoreFileGuid, 16));
    EXPECT_EQ(ffs[18], 0x01);
    EXPECT_EQ(ReadLe24(ffs + 20), c.areaSize - 72);
    EXPECT_EQ(ffs[23], 0xF0);
    uint8_t fileSum = 0;
    for (int i = 0; i < 24; ++i) fileSum = static_cast<uint8_t>(fileSum + (i == 17 || i == 23 ? 0 : ffs[i]));
    EXPECT_EQ(fileSum, 0);
    EXPECT_TRUE(std::all_of(bytes.begin() + 96, bytes.end(), [](uint8_t b) { return b == 0xFF; }));

    // list boots the driver on the image. An empty store has no StdDefaults,
    // so the start-up builds the store from the reference platform's
    // built-in defaults: the StdDefaults variable, HwErrRecSupport, then the
    // variables of that default store; last the volatile SetupMode that the
    // platform's Secure Boot set-up code publishes (the defaults put the
    // platform in Setup Mode). An area smaller than 64 KiB boots like any
    // other.
    r = RunTool({"list", image.string(), "--json"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const json listed = json::parse(r.out);
    ASSERT_GE(listed.size(), 3u) << listed.dump();
    EXPECT_EQ(listed[0]["name"], "StdDefaults");
    EXPECT_EQ(listed[0]["store"], "main");
    EXPECT_EQ(listed[1]["name"], "HwErrRecSupport");
    EXPECT_EQ(listed[1]["store"], "main");
    bool sawSetup = false;
    ASSERT_EQ(listed.back()["name"], "SetupMode") << listed.dump();
    EXPECT_EQ(listed.back()["store"], "volatile");
    for (size_t i = 2; i + 1 < listed.size(); ++i) {
      EXPECT_EQ(listed[i]["store"], "StdDefaults") << listed[i].dump();
      sawSetup = sawSetup || listed[i]["name"] == "Setup";
    }
    EXPECT_TRUE(sawSetup) << listed.dump();
    r = RunTool({"dump", image.string(), "--json"});
    ASSERT_EQ(r.exit, 0) << r.err;
    const json d = json::parse(r.out);
    EXPECT_EQ(d["records"], json::array());
    EXPECT_EQ(d["guids"], json::array());
    EXPECT_EQ(d["area"]["which"], "main");
    EXPECT_EQ(d["area"]["backup"], c.backup);
    EXPECT_EQ(d["area"]["state"], 0x0F);
    EXPECT_EQ(d["area"]["header_length"], 96);
    EXPECT_EQ(d["area"]["free_offset"], 96);
    EXPECT_EQ(d["area"]["free_bytes"], c.areaSize - 96);
    EXPECT_EQ(d["area"]["free_erased"], true);
  }
}

TEST(CreateCommand, NeverReplacesAFileUnlessForcedAndRefusesBadSizes) {
  TempDir dir;
  const fs::path image = dir / "nvram.img";
  MakeFixture(image);
  FileSnapshot before(image);
  ToolResult r = RunTool({"create", image.string()});
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(IsOneLineError(r));
  EXPECT_NE(r.err.find("already exists"), std::string::npos);
  EXPECT_TRUE(before.Unchanged());

  r = RunTool({"create", image.string(), "--force", "--size", "0x4000"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(fs::file_size(image), 0x4000u);

  for (const char *size : {"0", "0x1001", "0x2000000", "abc", "-4096", "0x"}) {
    SCOPED_TRACE(size);
    const fs::path fresh = dir / "fresh.img";
    r = RunTool({"create", fresh.string(), "--size", size});
    EXPECT_EQ(r.exit, 2);
    EXPECT_TRUE(IsOneLineError(r));
    EXPECT_NE(r.err.find("--size"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(fresh));
  }
  // Never a directory, and never a special file such as a pipe or a device
  // node (the rename would replace it).
  const fs::path pipe = dir / "pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  for (const std::string target : {dir.path().string(), pipe.string()}) {
    r = RunTool({"create", target, "--force"});
    EXPECT_EQ(r.exit, 2) << target;
    EXPECT_TRUE(IsOneLineError(r));
  }
  EXPECT_TRUE(fs::is_fifo(pipe));
  r = RunTool({"list", pipe.string()});  // reading one would block
  EXPECT_EQ(r.exit, 2);
  EXPECT_TRUE(IsOneLineError(r));
}

}  // namespace
}  // namespace varstore::tool::testing
