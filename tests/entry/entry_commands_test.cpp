// varstore query, restore-defaults and update on image files: the figures
// QueryVariableInfo reports, a rebuild from the image's own defaults or from
// a built-in defaults file, and the merge of preserved variables into a new
// firmware's NVRAM image, each read back with the tool's store view.
#include <gtest/gtest.h>

#include <fstream>

#include "entry_fixture.h"
#include "platform/guids.h"
#include "tool/tool_harness.h"
#include "tools/store_view.h"

using namespace entrytest;
using namespace varstore::tool::testing;

namespace {

const EFI_GUID &G = gEfiGlobalVariableGuid;
constexpr uint64_t kArea = 0x10000;
constexpr uint32_t kContainerAttrs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

// An image file written by the driver itself: a flash-backed store (with a
// backup area when asked) filled with `vars`, then the whole chip.
void WriteImage(const fs::path &path, const std::vector<Planted> &vars, bool backup = false,
                uint64_t area = kArea, const std::function<void(Driver &)> &more = nullptr) {
  DriverOptions o;
  o.AreaSize = area;
  o.Backup = backup;
  Driver d(o);
  for (const Planted &p : vars) PlantInMain(p);
  if (more) more(d);
  WriteBytes(path, d.Chip().Snapshot(Driver::kChipBase, area * (backup ? 2 : 1)));
}

// name -> first data byte, as the tool's view reads the image (defaults
// included, as a reader sees them).
std::map<std::string, std::vector<uint8_t>> ViewOf(const fs::path &path) {
  std::map<std::string, std::vector<uint8_t>> out;
  auto view = varstore::tool::StoreView::Open(path.string(), 0);
  for (const auto &v : view.List()) {
    auto value = view.Get(v.id);
    out[writetest::Narrow(v.id.name)] = value ? value->data : std::vector<uint8_t>{};
  }
  return out;
}

std::vector<Planted> Preserved() {
  return {
      {"PK", G, kTimeAuth, {0x01}},
      {"KEK", G, kTimeAuth, {0x02}},
      {"db", gEfiImageSecurityDatabaseGuid, kTimeAuth, {0x03}},
      {"BootOrder", G, kNvBsRt, Le16List({0x0001})},
      {"Boot0001", G, kNvBsRt, {0x11}},
  };
}

TEST(QueryCommand, ReportsTheRoomAReclaimWouldLeave) {
  TempDir dir;
  const fs::path image = dir / "nvram.img";
  WriteImage(image, {}, true, kArea, [](Driver &d) {
    for (int i = 0; i < 200; i++) ASSERT_EQ(d.Set("V", writetest::Bytes(64, (uint8_t)i)), EFI_SUCCESS);
  });
  FileSnapshot before(image);
  // query boots the driver; without a built-in defaults file the start-up
  // leaves a store without StdDefaults as it is and only adds HwErrRecSupport
  // (10 + 1 + 16 for its ASCII name + 2 bytes, and a table entry for the
  // global GUID).
  const fs::path config = dir / "machine.json";
  std::ofstream(config) << R"({"builtin_defaults": false})";
  ToolResult r = RunTool({"query", image.string(), "--json", "--config", config.string()});
  ASSERT_EQ(r.exit, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  const uint64_t headers = 72 + 24;
  const uint64_t remaining = kArea - headers - 2 * 16 - (10 + 1 + 2 + 64) - (16 + 10 + 1 + 16 + 2);
  EXPECT_EQ(j["maximum_storage"], kArea);
  EXPECT_EQ(j["remaining_storage"], remaining);
  EXPECT_EQ(j["maximum_variable_size"], remaining - 26);
  EXPECT_TRUE(before.Unchanged());

  r = RunTool({"query", image.string(), "--attrs", "BS+RT"});  // the (empty) volatile store
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("maximum storage size:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("remaining storage size:"), std::string::npos);
  EXPECT_NE(r.out.find("maximum variable size:"), std::string::npos);

  for (const char *bad : {"0x01", "RT", "0"}) {
    SCOPED_TRACE(bad);
    r = RunTool({"query", image.string(), "--attrs", bad});
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(IsOneLineError(r));
    EXPECT_NE(r.err.find("EFI_INVALID_PARAMETER"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(before.Unchanged());
}

TEST(RestoreDefaultsCommand, FromTheImageOrABuiltInFile) {
  TempDir dir;
  const std::vector<Planted> defaults = {{"WithDefault", kVendor, kNvBsRt, {0xD1}}, {"PK", G, kTimeAuth, {0xD2}}};
  const auto container = BuildStoreImage(0x400, defaults);
  std::vector<Planted> current = Preserved();
  current.push_back({"WithDefault", kVendor, kNvBsRt, {0xC1}});
  current.push_back({"NoDefault", kVendor, kNvBsRt, {0xC2}});

  struct Case {
    const char *what;
    bool containerInImage;
    bool builtin;
    int exit;
  };
  const Case cases[] = {
      {"the image's own StdDefaults", true, false, 0},
      {"a built-in defaults file", false, true, 0},
      {"no defaults anywhere", false, false, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path image = dir / "nvram.img";
    std::vector<Planted> vars = current;
    if (c.containerInImage) vars.push_back({"StdDefaults", gDefaultsVariableGuid, kContainerAttrs, container});
    WriteImage(image, vars, true);
    std::vector<std::string> args = {"restore-defaults", image.string()};
    if (c.builtin) {
      const fs::path file = dir / "defaults.bin";
      WriteBytes(file, BuildStoreImage(0x1000, {{"StdDefaults", gDefaultsVariableGuid, kContainerAttrs, container}}));
      args.insert(args.end(), {"--builtin", file.string()});
    }
    FileSnapshot before(image);
    ToolResult r = RunTool(args);
    ASSERT_EQ(r.exit, c.exit) << r.err;
    if (c.exit != 0) {
      EXPECT_TRUE(IsOneLineError(r));
      EXPECT_TRUE(before.Unchanged());
      continue;
    }
    auto view = ViewOf(image);
    EXPECT_EQ(view["WithDefault"], std::vector<uint8_t>{0xD1});  // back to its default
    EXPECT_EQ(view["NoDefault"], std::vector<uint8_t>{0xC2});    // no default: kept
    EXPECT_EQ(view["PK"], std::vector<uint8_t>{0x01});           // preserved
    EXPECT_EQ(view["BootOrder"], Le16List({0x0001}));
    EXPECT_EQ(view["Boot0001"], std::vector<uint8_t>{0x11});
    EXPECT_EQ(view["StdDefaults"], container);
  }
}

TEST(UpdateCommand, NewImageKeepsThePreservedVariables) {
  TempDir dir;
  const fs::path image = dir / "nvram.img";
  std::vector<Planted> vars = Preserved();
  vars.push_back({"Setup", kVendor, kNvBsRt, {0x55}});
  WriteImage(image, vars, true);
  const std::map<std::string, std::vector<uint8_t>> preserved = {
      {"PK", {0x01}}, {"KEK", {0x02}}, {"db", {0x03}}, {"BootOrder", Le16List({0x0001})}, {"Boot0001", {0x11}}};

  // Without --commit only the new image changes.
  const fs::path fresh = dir / "new.img";
  WriteImage(fresh, {{"PK", G, kTimeAuth, {0x99}}, {"NewSetting", kVendor, kNvBsRt, {0x77}}}, true);
  FileSnapshot imageBefore(image);
  ToolResult r = RunTool({"update", image.string(), fresh.string()});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(imageBefore.Unchanged());
  auto want = preserved;
  want["PK"] = {0x99};  // the new image's own value stays
  want["NewSetting"] = {0x77};
  EXPECT_EQ(ViewOf(fresh), want);

  // An area of another size cannot be committed; nothing is written.
  const fs::path small = dir / "small.img";
  ASSERT_EQ(RunTool({"create", small.string(), "--size", "0x8000"}).exit, 0);
  FileSnapshot smallBefore(small);
  r = RunTool({"update", image.string(), small.string(), "--commit"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(IsOneLineError(r));
  EXPECT_NE(r.err.find("EFI_BAD_BUFFER_SIZE"), std::string::npos) << r.err;
  EXPECT_TRUE(imageBefore.Unchanged());
  EXPECT_TRUE(smallBefore.Unchanged());

  // With --commit the merged image becomes the store.
  const fs::path empty = dir / "empty.img";
  ASSERT_EQ(RunTool({"create", empty.string(), "--size", "0x10000", "--backup"}).exit, 0);
  r = RunTool({"update", image.string(), empty.string(), "--commit", "--json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["committed"], true);
  EXPECT_EQ(ViewOf(empty), preserved);
  EXPECT_EQ(ViewOf(image), preserved);
}

}  // namespace

namespace {

// set and delete go through the firmware's SetVariable entry path, so the
// tool refuses what the firmware refuses, names the status and leaves the
// image as it was.
TEST(WriteCommandsThroughTheEntryPath, RefuseWhatTheFirmwareRefuses) {
  TempDir dir;
  const fs::path image = dir / "nvram.img";
  ASSERT_EQ(RunTool({"create", image.string(), "--size", "0x10000", "--backup"}).exit, 0);
  struct Case {
    std::vector<std::string> args;  // after "set IMAGE" / "delete IMAGE"
    bool set;
    int exit;
    const char *status;  // in the error line
  };
  const Case cases[] = {
      {{"Timeout", "--data", "05000000"}, true, 1, "EFI_INVALID_PARAMETER"},  // Timeout holds 2 bytes
      {{"BootOrder", "--data", "0100", "--attrs", "NV+BS"}, true, 1, "EFI_INVALID_PARAMETER"},
      {{"Foo", "--data", "01"}, true, 1, "EFI_INVALID_PARAMETER"},  // not a global variable
      {{"Boot00G1", "--data", "01"}, true, 1, "EFI_INVALID_PARAMETER"},
      {{"PlatformLang", "--data", "656e"}, true, 1, "EFI_INVALID_PARAMETER"},  // no terminator
      // Not the reference platform's default (05 00): a value equal to the
      // default would leave the store as it is and the delete below would
      // find only the read-only default copy.
      {{"Timeout", "--data", "0a00"}, true, 0, nullptr},
      {{"Boot000a", "--data", "01"}, true, 0, nullptr},
      {{"Foo", "--guid", "11111111-2222-3333-4444-555555555555", "--data", "01"}, true, 0, nullptr},
      {{"Timeout"}, false, 0, nullptr},
      {{"Timeout"}, false, 1, "EFI_NOT_FOUND"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {c.set ? "set" : "delete", image.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    FileSnapshot before(image);
    ToolResult r = RunTool(args);
    EXPECT_EQ(r.exit, c.exit) << r.err;
    if (c.status) {
      EXPECT_TRUE(IsOneLineError(r));
      EXPECT_NE(r.err.find(c.status), std::string::npos) << r.err;
      EXPECT_TRUE(before.Unchanged());
    } else {
      EXPECT_FALSE(before.Unchanged());
    }
  }
  // The start-up built the empty store from the reference platform's
  // built-in defaults: with its own copy deleted, Timeout reads as its
  // default again.
  auto view = ViewOf(image);
  EXPECT_EQ(view["Timeout"], (std::vector<uint8_t>{0x05, 0x00}));
  EXPECT_EQ(view["Boot000a"], std::vector<uint8_t>{0x01});
  EXPECT_EQ(view["Foo"], std::vector<uint8_t>{0x01});
}

}  // namespace
