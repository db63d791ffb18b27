// history on images written as the firmware writes them (create, then set
// and delete through the booted driver) and on the fixture generator's
// images: every value still stored, in write order, each with the record
// that holds it and whether it is current, superseded or deleted.
#include <gtest/gtest.h>

#include "tool_harness.h"
#include "tool_variables.h"

namespace varstore::tool::testing {
namespace {

using nlohmann::json;

const std::string kImageSecurityDb = "d719b2cb-3d3a-4596-a3bc-dad00e67656f";

json History(const std::vector<std::string> &args) {
  std::vector<std::string> all = {"history"};
  all.insert(all.end(), args.begin(), args.end());
  all.push_back("--json");
  const ToolResult r = RunTool(all);
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, "");
  return r.exit == 0 ? json::parse(r.out) : json();
}

// One line per entry: "kind state data", to compare a whole history at once.
std::vector<std::string> Lines(const json &h) {
  std::vector<std::string> out;
  for (const auto &v : h["values"]) {
    out.push_back(v["kind"].get<std::string>() + " " + v["state"].get<std::string>() +
                  (v.contains("data") ? " " + v["data"].get<std::string>() : ""));
  }
  return out;
}

// The record offsets dump --json ties to a variable: its heads (live or
// deleted) and the updates of their chains, in address order.
std::vector<uint64_t> DumpedOffsets(const fs::path &image, const std::string &name) {
  const ToolResult r = RunTool({"dump", image.string(), "--json"});
  EXPECT_EQ(r.exit, 0) << r.err;
  const json d = json::parse(r.out);
  std::vector<uint64_t> heads, out;
  for (const auto &rec : d["records"]) {
    const bool head = rec.value("name", "") == name && (rec["kind"] == "head" || rec["kind"] == "deleted");
    if (head) heads.push_back(rec["offset"]);
    const bool update = rec.contains("head") && std::find(heads.begin(), heads.end(), rec["head"]) != heads.end();
    if (head || update) out.push_back(rec["offset"]);
  }
  return out;
}

std::vector<uint64_t> Offsets(const json &h) {
  std::vector<uint64_t> out;
  for (const auto &v : h["values"]) out.push_back(v["offset"]);
  return out;
}

// Six values (a head and five updates), a deletion, then a new head: the
// deleted head's chain keeps all six values, the last of them marked
// deleted, and the new head is the current value. The image is only read.
TEST(HistoryCommand, ShowsEveryValueOfAnUpdatedDeletedAndRewrittenVariable) {
  TempDir dir;
  const fs::path image = dir / "nvram.img";
  ASSERT_EQ(RunTool({"create", image.string()}).exit, 0);
  const std::vector<std::string> values = {"01", "0202", "030303", "04", "05", "0606060606"};
  for (const auto &v : values) Set(image, "Hello", v);
  ASSERT_EQ(RunTool({"delete", image.string(), "Hello", "--guid", kVendor}).exit, 0);

  FileSnapshot before(image);
  json h = History({image.string(), "Hello", "--guid", kVendor});
  EXPECT_EQ(h["name"], "Hello");
  EXPECT_EQ(h["guid"], kVendor);
  EXPECT_EQ(h["store"], "main");
  EXPECT_EQ(Lines(h), (std::vector<std::string>{"head superseded 01", "update superseded 0202",
                                                "update superseded 030303", "update superseded 04",
                                                "update superseded 05", "update deleted 0606060606"}));
  EXPECT_EQ(Offsets(h), DumpedOffsets(image, "Hello"));
  for (const auto &v : h["values"]) {
    EXPECT_EQ(v["attributes"], 3);
    EXPECT_EQ(v["area"], "main");
    EXPECT_EQ(v["current_area"], true);
    EXPECT_FALSE(v.contains("timestamp"));
    if (v["kind"] == "update") EXPECT_EQ(v["head"], h["values"][0]["offset"]);
  }
  EXPECT_TRUE(before.Unchanged());

  Set(image, "Hello", "07", "NV+BS+RT");
  h = History({"--guid", kVendor, image.string(), "Hello"});
  ASSERT_EQ(h["values"].size(), 7u);
  EXPECT_EQ(Lines(h).back(), "head current 07");
  EXPECT_EQ(h["values"][6]["attributes"], 7);
  EXPECT_EQ(Offsets(h), DumpedOffsets(image, "Hello"));

  // The text form: every entry numbered in the same order, with its value
  // as a hexdump.
  const ToolResult text = RunTool({"history", image.string(), "Hello-" + kVendor});
  ASSERT_EQ(text.exit, 0) << text.err;
  size_t at = 0;
  for (const char *part : {"[1] ", "head, superseded", "|.|", "[6] ", "update of ", ", deleted",
                           "06 06 06 06 06", "[7] ", "head, current", "NV+BS+RT"}) {
    const size_t found = text.out.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << " after " << at << " in\n" << text.out;
    at = found;
  }
}

// An append-write update holds the whole new value, so each record is a
// complete value on its own.
TEST(HistoryCommand, EachAppendRecordHoldsTheWholeValue) {
  TempDir dir;
  const fs::path image = dir / "nvram.img";
  ASSERT_EQ(RunTool({"create", image.string(), "--size", "0x10000"}).exit, 0);
  Set(image, "Log", "01");
  Set(image, "Log", "02", "NV+BS", true);
  Set(image, "Log", "0304", "NV+BS", true);
  EXPECT_EQ(Lines(History({image.string(), "Log", "--guid", kVendor})),
            (std::vector<std::string>{"head superseded 01", "update superseded 0102", "update current 01020304"}));
}

// The fixture's records: timestamps of a time-based authenticated variable
// (head and update), a deleted head before the live one, a chain end that
// links to a damaged record, a head cut before its signature, and the
// default stores.
TEST(HistoryCommand, FixtureRecordsAuthenticationAndDamage) {
  TempDir dir;
  const fs::path image = dir / "fixture.img";
  MakeFixture(image);

  json h = History({image.string(), "db", "--guid", kImageSecurityDb});
  ASSERT_EQ(h["values"].size(), 2u);
  EXPECT_EQ(h["values"][0]["timestamp"], "1970-01-01 00:00:01");
  EXPECT_EQ(h["values"][0]["auth_counter"], 1);
  EXPECT_EQ(h["values"][1]["timestamp"], "1970-01-01 00:00:02");
  EXPECT_EQ(h["values"][1]["attributes"], 0x27);
  EXPECT_EQ(h["values"][1]["state"], "current");
  const ToolResult text = RunTool({"history", image.string(), "db", "--guid", kImageSecurityDb});
  EXPECT_NE(text.out.find("Timestamp: 1970-01-01 00:00:02"), std::string::npos) << text.out;

  const struct {
    std::vector<std::string> args;
    std::vector<std::string> lines;
  } cases[] = {
      {{"BootOrder"}, {"head deleted 0000", "head current 01000000"}},
      {{"Timeout"}, {"head superseded 0500", "update superseded 0a00", "update current 0300"}},
      {{"Chained", "--guid", kVendorA}, {"head superseded 01", "update current 0202", "update malformed"}},
      {{"Torn", "--guid", kVendorA}, {"head unfinished"}},
      {{"Broken", "--guid", kVendorA}, {"head malformed"}},
      {{"Setup", "--guid", kSetup}, {"head current 01000100"}},
      {{"Setup", "--guid", kSetup, "--store", "StdDefaults"}, {"head current 00000000"}},
      {{"Setup", "--guid", kSetup, "--store", "MfgDefaults"}, {"head current 0f0f0f0f"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {image.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(Lines(History(args)), c.lines);
  }
  // A damaged record carries no value to show.
  h = History({image.string(), "Torn", "--guid", kVendorA});
  EXPECT_FALSE(h["values"][0].contains("data"));
  EXPECT_EQ(h["values"][0]["record_size"], 24);
}

// A rebuild into the backup area leaves the generation before it in the
// superseded area: those values come first, none of them current.
TEST(HistoryCommand, TheSupersededAreaHoldsTheValuesBeforeARebuild) {
  TempDir dir;
  const fs::path image = dir / "nvram.img";
  ASSERT_EQ(RunTool({"create", image.string(), "--backup", "--size", "0x10000"}).exit, 0);
  Set(image, "A", "01");
  Set(image, "A", "02");
  ASSERT_EQ(RunTool({"reclaim", image.string()}).exit, 0);
  Set(image, "A", "03");
  const json h = History({image.string(), "A", "--guid", kVendor});
  EXPECT_EQ(Lines(h), (std::vector<std::string>{"head superseded 01", "update superseded 02", "head superseded 02",
                                                "update current 03"}));
  ASSERT_EQ(h["values"].size(), 4u);
  EXPECT_EQ(h["values"][0]["current_area"], false);
  EXPECT_EQ(h["values"][1]["current_area"], false);
  EXPECT_NE(h["values"][0]["area"], h["values"][2]["area"]);
  EXPECT_EQ(h["values"][2]["current_area"], true);
  EXPECT_EQ(Offsets(h).back(), DumpedOffsets(image, "A").back());

  // The fixture's superseded main area holds an older Timeout.
  const fs::path fixture = dir / "backup-current.img";
  MakeFixture(fixture, "--layout backup-current");
  const json t = History({fixture.string(), "Timeout"});
  EXPECT_EQ(Lines(t), (std::vector<std::string>{"head superseded 0900", "head superseded 0500",
                                                "update superseded 0a00", "update current 0300"}));
  EXPECT_EQ(t["values"][0]["area"], "main");
  EXPECT_EQ(t["values"][1]["area"], "backup");
  const ToolResult text = RunTool({"history", fixture.string(), "Timeout"});
  EXPECT_NE(text.out.find("[1] 0x0060 head, superseded (main area, replaced by a rebuild)"), std::string::npos)
      << text.out;
  // Only the superseded area counts: in the untaken layout the other area
  // (in use, but not current) is left out.
  const fs::path untaken = dir / "backup-untaken.img";
  MakeFixture(untaken, "--layout backup-untaken");
  EXPECT_EQ(Lines(History({untaken.string(), "Timeout"})).size(), 3u);
}

TEST(HistoryCommand, RefusalsAreOneLine) {
  TempDir dir;
  const fs::path image = dir / "fixture.img";
  MakeFixture(image);
  FileSnapshot before(image);
  const struct {
    std::vector<std::string> args;
    int exit;
    const char *message;
  } cases[] = {
      {{"history", image.string(), "Missing", "--guid", kVendorA}, 1, "no record of"},
      // A live variable in a store is not one of the store searched.
      {{"history", image.string(), "Lang", "--store", "StdDefaults"}, 1, "no record of"},
      {{"history", image.string(), "Lang", "--store", "Nowhere"}, 2, "unknown store"},
      {{"history", image.string(), "Lang", "--guid", "not-a-guid"}, 2, "not-a-guid"},
      {{"history", (dir / "absent.img").string(), "Lang"}, 2, "cannot open"},
      {{"history", image.string()}, 2, "NAME"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ToolResult r = RunTool(c.args);
    EXPECT_EQ(r.exit, c.exit);
    EXPECT_TRUE(IsOneLineError(r));
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(before.Unchanged());
}

}  // namespace
}  // namespace varstore::tool::testing
