// diff: two images compared by what the driver shows (variables added,
// removed, changed in attributes, data or timestamp) or record by record
// (--records); exit 0 equal, 1 differ, 2 unusable input.
#include <gtest/gtest.h>

#include "tool_harness.h"
#include "tool_variables.h"

namespace varstore::tool::testing {
namespace {

using nlohmann::json;


fs::path BaseImage(const TempDir &dir) {
  const fs::path image = dir / "a.img";
  EXPECT_EQ(RunTool({"create", image.string(), "--backup"}).exit, 0);
  Set(image, "Kept", "01");
  Set(image, "Gone", "02");
  Set(image, "Value", "0304");
  Set(image, "Attrs", "05");
  Set(image, "Long", std::string(64, 'a'));
  return image;
}

// Each kind of difference, in text and JSON; the summary is one line on the
// error stream and the exit code 1. An image compared with itself is equal.
TEST(DiffCommand, VariablesAddedRemovedAndChanged) {
  TempDir dir;
  const fs::path a = BaseImage(dir);
  const fs::path b = dir / "b.img";
  fs::copy_file(a, b);
  ASSERT_EQ(RunTool({"delete", b.string(), "Gone", "--guid", kVendor}).exit, 0);
  Set(b, "New", "06");
  Set(b, "Value", "0309");
  ASSERT_EQ(RunTool({"delete", b.string(), "Attrs", "--guid", kVendor}).exit, 0);
  Set(b, "Attrs", "05", "NV+BS+RT");
  Set(b, "Long", std::string(40, 'a') + "bb" + std::string(22, 'a'));

  const ToolResult same = RunTool({"diff", a.string(), a.string()});
  EXPECT_EQ(same.exit, 0) << same.err;
  EXPECT_EQ(same.err, "");

  FileSnapshot sa(a), sb(b);
  const ToolResult r = RunTool({"diff", a.string(), b.string()});
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(IsOneLineError(r));
  EXPECT_NE(r.err.find("1 added, 1 removed, 3 changed"), std::string::npos) << r.err;
  for (const std::string &line : std::vector<std::string>{
           "-  " + kVendor + "-Gone", "+  " + kVendor + "-New", "data 0304 -> 0309", "attributes NV+BS -> NV+BS+RT",
           "data 32 -> 32 bytes, first difference at 0x0014 (1 bytes differ)"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  EXPECT_EQ(r.out.find("Kept"), std::string::npos) << r.out;
  EXPECT_TRUE(sa.Unchanged());
  EXPECT_TRUE(sb.Unchanged());

  const ToolResult j = RunTool({"diff", a.string(), b.string(), "--json"});
  EXPECT_EQ(j.exit, 1);
  const json d = json::parse(j.out);
  EXPECT_EQ(d["equal"], false);
  ASSERT_EQ(d["added"].size(), 1u);
  EXPECT_EQ(d["added"][0]["name"], "New");
  ASSERT_EQ(d["removed"].size(), 1u);
  EXPECT_EQ(d["removed"][0]["data"], "02");
  ASSERT_EQ(d["changed"].size(), 3u);
  for (const auto &c : d["changed"]) {
    if (c["name"] == "Attrs") EXPECT_EQ(c["fields"], json::array({"attributes"}));
    if (c["name"] == "Value") EXPECT_EQ(c["b"]["data"], "0309");
  }
}

// Rewriting a value and writing the old one back leaves superseded records:
// the images are logically equal, and --records shows the appended updates
// by offset and the head whose chain now reaches them. A reclaimed copy is
// logically equal as well.
TEST(DiffCommand, SupersededRecordsAreLogicallyEqual) {
  TempDir dir;
  const fs::path a = BaseImage(dir);
  const fs::path b = dir / "b.img";
  fs::copy_file(a, b);
  Set(b, "Value", "ffff");
  Set(b, "Value", "0304");
  const fs::path c = dir / "c.img";
  fs::copy_file(b, c);
  ASSERT_EQ(RunTool({"reclaim", c.string()}).exit, 0);

  EXPECT_EQ(RunTool({"diff", a.string(), b.string()}).exit, 0);
  EXPECT_EQ(RunTool({"diff", b.string(), c.string()}).exit, 0);
  const ToolResult j = RunTool({"diff", a.string(), b.string(), "--json"});
  EXPECT_EQ(j.exit, 0);
  EXPECT_EQ(json::parse(j.out)["equal"], true);

  const json dumpA = json::parse(RunTool({"dump", a.string(), "--json"}).out);
  const ToolResult r = RunTool({"diff", a.string(), b.string(), "--records", "--json"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(IsOneLineError(r));
  const json d = json::parse(r.out);
  EXPECT_EQ(d["equal"], false);
  size_t added = 0;
  uint64_t valueHead = 0;
  for (const auto &rec : dumpA["records"]) {
    if (rec.value("name", "") == "Value") valueHead = rec["offset"];
  }
  bool headChanged = false;
  for (const auto &rec : d["records"]) {
    if (rec["change"] == "added") {
      added++;
      EXPECT_GE(rec["offset"].get<uint64_t>(), dumpA["area"]["free_offset"].get<uint64_t>());
      EXPECT_EQ(rec["b"]["name"], "Value");
    }
    if (rec["change"] == "changed" && rec["offset"] == valueHead) {
      headChanged = true;
      EXPECT_EQ(rec["fields"].size(), 1u);  // only its chain link
      EXPECT_EQ(rec["a"]["next"], nullptr);
    }
    EXPECT_NE(rec["change"], "removed");
  }
  EXPECT_EQ(added, 2u);
  EXPECT_TRUE(headChanged);
  const ToolResult text = RunTool({"diff", a.string(), b.string(), "--records"});
  EXPECT_NE(text.out.find("next - -> +"), std::string::npos) << text.out;
  EXPECT_EQ(RunTool({"diff", a.string(), a.string(), "--records"}).exit, 0);
}

// A timestamp of its own makes a time-based variable differ: the fixture's db
// with another AuthCounter in the last record of its chain (the extended
// header of the update at 580, counter at its last 10 bytes).
TEST(DiffCommand, TimestampsCount) {
  TempDir dir;
  const fs::path a = dir / "a.img";
  MakeFixture(a);
  const fs::path b = dir / "b.img";
  std::vector<uint8_t> bytes = ReadBytes(a);
  const size_t counter = 580 + 85 - 10;
  ASSERT_EQ(bytes[counter], 2);
  bytes[counter] = 3;
  WriteBytes(b, bytes);
  const ToolResult r = RunTool({"diff", a.string(), b.string()});
  EXPECT_EQ(r.exit, 1) << r.err;
  EXPECT_NE(r.out.find("time 1970-01-01 00:00:02 -> 1970-01-01 00:00:03"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("0 added, 0 removed, 1 changed"), std::string::npos) << r.err;
  const ToolResult rec = RunTool({"diff", a.string(), b.string(), "--records"});
  EXPECT_NE(rec.out.find("auth counter 2 -> 3"), std::string::npos) << rec.out;
}

// Default stores compare record by record too; unusable input is exit 2.
TEST(DiffCommand, StoresAndUnusableInput) {
  TempDir dir;
  const fs::path a = dir / "a.img";
  MakeFixture(a);
  EXPECT_EQ(RunTool({"diff", a.string(), a.string(), "--records", "--store", "StdDefaults"}).exit, 0);
  const fs::path missing = dir / "missing.img";
  const fs::path shortFile = dir / "short.img";
  WriteBytes(shortFile, {1, 2, 3});
  for (const auto &args :
       std::vector<std::vector<std::string>>{{"diff", a.string(), missing.string()},
                                             {"diff", shortFile.string(), a.string()},
                                             {"diff", a.string(), shortFile.string(), "--records"},
                                             {"diff", a.string(), a.string(), "--records", "--store", "Nowhere"},
                                             {"diff", a.string()}}) {
    const ToolResult r = RunTool(args);
    EXPECT_EQ(r.exit, 2) << args.back() << ": " << r.err;
    EXPECT_TRUE(IsOneLineError(r)) << r.err;
  }
}

}  // namespace
}  // namespace varstore::tool::testing
