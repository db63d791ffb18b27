// check: what it finds in images damaged one field at a time, which of its
// findings fail the check (exit 1: a variable can be hidden or lost) and
// which are only printed, and that its counts agree with list and dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "tool_harness.h"

namespace varstore::tool::testing {
namespace {

using nlohmann::json;

const json &RecordNamed(const json &records, const std::string &name, const std::string &kind = "head") {
  for (const auto &r : records) {
    if (r.value("name", "") == name && r["kind"] == kind) return r;
  }
  throw std::runtime_error("no " + kind + " record " + name);
}

size_t At(const json &record, size_t plus = 0) { return record["offset"].get<size_t>() + plus; }

struct Edit {
  size_t offset;
  std::vector<uint8_t> bytes;
};

json CheckJson(const fs::path &image, ToolResult *result = nullptr) {
  ToolResult r = RunTool({"check", image.string(), "--json"});
  if (result) *result = r;
  return json::parse(r.out);
}

bool HasFinding(const json &report, const std::string &code, const std::string &severity) {
  for (const auto &f : report["findings"]) {
    if (f["finding"] == code && f["severity"] == severity) return true;
  }
  return false;
}

// One intact image (the generator's main layout without its damaged records,
// in an FFS2 volume), changed in one place per case: the finding check must
// report, its severity, and the exit code.
TEST(CheckCommand, EachDamageGivesItsFindingAndExitCode) {
  TempDir dir;
  const fs::path pristine = dir / "pristine.img";
  const json m = MakeFixture(pristine, "--intact --file-system ffs2");
  const json &recs = m["records"];
  const auto good = ReadBytes(pristine);
  const size_t fv = m["area"]["fv_header_length"];
  const size_t state = fv + 23;
  const size_t freeAt = At(recs.back()) + recs.back()["size"].get<size_t>();
  const size_t vendorAEntry = good.size() - 16 * 2;  // GUID table entry 1 (VENDOR_A)
  const json &stdFirst = m["stores"]["StdDefaults"]["records"][0];
  auto flip = [&](size_t offset) { return Edit{offset, {static_cast<uint8_t>(good[offset] ^ 0x01)}}; };

  const struct {
    const char *what;
    std::vector<Edit> edits;
    int exit;
    const char *finding;  // null: no finding at all
    const char *severity;
    const char *store = "main";
  } cases[] = {
      {"intact", {}, 0, nullptr, nullptr},
      // Records.
      // The first record is not special: it costs its own variable.
      {"first record's signature", {flip(At(recs[0]))}, 1, "malformed-record", "error"},
      {"a head's signature", {flip(At(RecordNamed(recs, "Boot0001")))}, 1, "malformed-record", "error"},
      {"a checksummed head's data", {flip(At(RecordNamed(recs, "Checked"), 20))}, 1, "bad-checksum", "error"},
      {"Next torn (high byte)", {{At(RecordNamed(recs, "Timeout"), 8), {0x7F}}}, 1, "torn-link", "error"},
      {"Next into a record's middle", {{At(RecordNamed(recs, "Timeout"), 6), {22}}}, 1, "broken-link", "error"},
      {"Next cleared to the end marker",
       {{At(RecordNamed(recs, "Chained"), 6), {0xFF, 0xFF, 0xFF}}},
       1,
       "orphan-update",
       "error"},
      {"a deleted head made live again",
       {{At(RecordNamed(recs, "BootOrder", "deleted"), 9), {0x83}}},
       1,
       "duplicate-variable",
       "error"},
      {"Next to a head record", {{At(RecordNamed(recs, "Timeout"), 6), {0x21}}}, 1, "broken-link", "error"},
      // A Size no record has: that record is lost, the walk resumes behind it.
      {"a Size no record has", {{At(RecordNamed(recs, "Setup"), 5), {0xFF}}}, 1, "malformed-record", "error"},
      {"a Size no record has", {{At(RecordNamed(recs, "Setup"), 5), {0xFF}}}, 1, "walk-resumed", "note"},
      // Two of them around a record: the walk resumes at the well-formed
      // record between them, which is read; only the two damaged ones go.
      {"two bad Sizes around a record",
       {{At(RecordNamed(recs, "Café"), 5), {0xFF}}, {At(RecordNamed(recs, "Checked"), 5), {0xFF}}},
       1,
       "walk-resumed",
       "note"},
      // A default store's Size cut short: the records nested in its data are
      // lost with it, not records the walk hides.
      {"a default store's Size cut short",
       {{At(RecordNamed(recs, "StdDefaults"), 4), {0x10}}},
       1,
       "walk-resumed",
       "note"},
      // Written bytes that are no record: the free pointer lies behind them.
      {"a stray programmed byte after the records", {{freeAt + 0x100, {0x00}}}, 0, "records-end-early", "note"},
      {"a record's header erased", {{At(RecordNamed(recs, "Setup")), std::vector<uint8_t>(10, 0xFF)}}, 0,
       "walk-resumed", "note"},
      {"an erased GUID table entry", {{vendorAEntry, std::vector<uint8_t>(16, 0xFF)}}, 1, "erased-guid-entry", "error"},
      {"a default store's first record", {flip(At(stdFirst))}, 1, "records-not-read", "error", "StdDefaults"},
      {"an unfinished write between records",
       {{At(RecordNamed(recs, "Café")), {0xFF, 0xFF, 0xFF, 0xFF}}},
       0,
       "unfinished-record",
       "note"},
      {"an unfinished write at the end", {{At(recs.back()), {0xFF, 0xFF, 0xFF, 0xFF}}}, 0, "unfinished-record", "note"},
      // Headers and state.
      {"FileSystemGuid", {flip(16)}, 0, "file-system-guid", "note", ""},
      {"FileSystemGuid", {flip(16)}, 0, "volume-checksum", "note", ""},
      {"FFS header checksum", {flip(fv + 16)}, 0, "file-header-checksum", "note", ""},
      {"FFS type", {{fv + 18, {0x02}}}, 0, "file-type", "note", ""},
      {"FFS size", {flip(fv + 20)}, 0, "file-size", "note", ""},
      {"FFS file name", {flip(fv)}, 0, "file-name", "note", ""},
      {"IntegrityCheck.File", {{fv + 17, {0x00}}}, 0, "file-checksum", "note", ""},
      {"state complete, not taken over", {{state, {0xF8}}}, 0, "area-state", "note", ""},
      {"state superseded, no other area", {{state, {0xE0}}}, 1, "only-area-superseded", "error", ""},
      {"state being rewritten", {{state, {0xFC}}}, 1, "no-valid-area", "error", ""},
      {"volume signature", {flip(40)}, 1, "no-usable-header", "error", ""},
  };
  const fs::path image = dir / "damaged.img";
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.what) + (c.finding ? std::string(" -> ") + c.finding : ""));
    auto bytes = good;
    for (const Edit &e : c.edits)
      std::copy(e.bytes.begin(), e.bytes.end(), bytes.begin() + static_cast<long>(e.offset));
    WriteBytes(image, bytes);
    FileSnapshot before(image);
    ToolResult r;
    const json report = CheckJson(image, &r);
    EXPECT_EQ(r.exit, c.exit) << r.out << r.err;
    EXPECT_EQ(report["loses_variables"], c.exit == 1);
    if (c.exit == 1) {
      EXPECT_TRUE(IsOneLineError(r));
      EXPECT_NE(r.err.find("damaged store"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, "");
    }
    if (!c.finding) {
      EXPECT_EQ(report["findings"], json::array());
    } else {
      EXPECT_TRUE(HasFinding(report, c.finding, c.severity)) << report["findings"].dump(1);
      for (const auto &f : report["findings"]) {
        if (f["finding"] == c.finding) EXPECT_EQ(f.value("store", ""), c.store);
      }
    }
    // Every error is one the case explains: exit 0 cases have notes only.
    if (c.exit == 0) EXPECT_FALSE(HasFinding(report, c.finding ? c.finding : "", "error"));
    EXPECT_TRUE(before.Unchanged());
  }
}

// The same rule with two areas: which one is current and why, the tie of
// two areas in use, a backup whose rewrite never completed.
TEST(CheckCommand, TwoAreasNameTheCurrentOneAndWhy) {
  TempDir dir;
  const fs::path pristine = dir / "pristine.img";
  const json m = MakeFixture(pristine, "--intact --file-system ffs2 --layout backup-current");
  const auto good = ReadBytes(pristine);
  const size_t area = good.size() / 2;
  const size_t state = m["area"]["fv_header_length"].get<size_t>() + 23;

  ToolResult text = RunTool({"check", pristine.string()});
  EXPECT_EQ(text.exit, 0) << text.out << text.err;
  EXPECT_NE(text.out.find("current: backup, the main area is superseded (main: 0x1f superseded; backup: 0x0f in use)"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("store OK"), std::string::npos) << text.out;

  const struct {
    const char *what;
    size_t offset;
    uint8_t byte;
    int exit;
    const char *finding;
    const char *current;
    const char *reason;
  } cases[] = {
      {"the current backup being rewritten", area + state, 0xFC, 1, "only-area-superseded", "main",
       "the backup area holds no valid store"},
      {"both in use, different stores", state, 0xF0, 1, "tied-areas", "main",
       "both areas are in use: the main area wins the tie"},
      {"the old area's volume header", 40, 0x00, 0, "volume-signature", "backup", "the main area holds no valid store"},
      {"the old area's FFS checksum", 72 + 16, 0x00, 0, "file-header-checksum", "backup",
       "the main area is superseded"},
  };
  const fs::path image = dir / "damaged.img";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = good;
    bytes[c.offset] = c.byte;
    WriteBytes(image, bytes);
    ToolResult r;
    const json report = CheckJson(image, &r);
    EXPECT_EQ(r.exit, c.exit) << r.out << r.err;
    EXPECT_TRUE(HasFinding(report, c.finding, c.exit ? "error" : "note")) << report["findings"].dump(1);
    EXPECT_EQ(report["current"]["which"], c.current);
    EXPECT_EQ(report["current"]["reason"], c.reason);
    ASSERT_EQ(report["areas"].size(), 2u);
    EXPECT_EQ(report["areas"][0]["current"], std::string(c.current) == "main");
    EXPECT_EQ(report["areas"][1]["current"], std::string(c.current) == "backup");
  }

  // Both areas byte for byte the same and in use: nothing differs, nothing is lost.
  auto same = good;
  same[state] = 0xF0;
  std::copy(same.begin(), same.begin() + static_cast<long>(area), same.begin() + static_cast<long>(area));
  WriteBytes(image, same);
  ToolResult r;
  const json report = CheckJson(image, &r);
  EXPECT_EQ(r.exit, 0) << r.out;
  EXPECT_TRUE(HasFinding(report, "tied-areas", "note"));
}

// Records with full GUIDs that run to the area's last byte leave no room for
// a GUID table and need none: every reader must see all four records, and
// the free space is zero bytes, not a wrapped-around count.
TEST(CheckCommand, FullGuidStoreToTheLastByteIsCountedAndDumpedWhole) {
  TempDir dir;
  const fs::path image = dir / "full.img";
  const json m = MakeFixture(image, "--layout full-guid-to-end --file-system ffs2");
  ASSERT_EQ(m["records"].size(), 4u);
  const json &last = m["records"][3];
  ASSERT_EQ(At(last) + last["size"].get<size_t>(), ReadBytes(image).size());

  ToolResult r;
  const json report = CheckJson(image, &r);
  EXPECT_EQ(r.exit, 0) << r.out << r.err;
  EXPECT_EQ(report["findings"], json::array());
  ASSERT_EQ(report["stores"].size(), 1u);
  EXPECT_EQ(report["stores"][0]["live"], 4);
  EXPECT_EQ(report["stores"][0]["guids"], 0);
  EXPECT_EQ(report["stores"][0]["free_bytes"], 0);

  r = RunTool({"list", image.string(), "--json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const json listed = json::parse(r.out);
  EXPECT_EQ(listed.size(), 4u) << listed.dump();
  for (const auto &v : listed) EXPECT_EQ(v["store"], "main");

  r = RunTool({"dump", image.string(), "--json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const json d = json::parse(r.out);
  EXPECT_EQ(d["records"], m["records"]);
  EXPECT_EQ(d["guids"], json::array());
  EXPECT_EQ(d["area"]["free_bytes"], 0);
  EXPECT_EQ(d["area"]["free_offset"], ReadBytes(image).size());
  EXPECT_EQ(d["store"]["free_bytes"], 0);
  r = RunTool({"dump", image.string()});
  EXPECT_NE(r.out.find("(0 bytes, erased)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Full3"), std::string::npos) << r.out;
}

// check's live count is the number of main-store variables list shows (the
// booted driver's start-up adds HwErrRecSupport when the image lacks it), and
// list warns about the records check reports as damaged.
TEST(CheckCommand, CountsAgreeWithListAndListWarnsAboutDamage) {
  TempDir dir;
  const fs::path image = dir / "nvram.img";
  const json m = MakeFixture(image);  // with the generator's damaged records
  ToolResult r;
  const json report = CheckJson(image, &r);
  EXPECT_EQ(r.exit, 1);
  size_t mainVariables = 0;
  for (const auto &v : m["variables"]) mainVariables += v["store"] == "main";
  EXPECT_EQ(report["stores"][0]["live"], mainVariables);
  EXPECT_EQ(report["stores"][0]["malformed"], 2);
  EXPECT_EQ(report["stores"][0]["unfinished"], 1);
  EXPECT_TRUE(HasFinding(report, "bad-checksum", "error"));
  EXPECT_TRUE(HasFinding(report, "malformed-record", "error"));
  EXPECT_TRUE(HasFinding(report, "unfinished-record", "note"));
  EXPECT_TRUE(HasFinding(report, "file-system-guid", "note"));  // the generator's NV-data volume

  ToolResult list = RunTool({"list", image.string(), "--json"});
  ASSERT_EQ(list.exit, 0);
  EXPECT_EQ(list.err, "varstore: warning: 2 damaged record(s) skipped (see varstore check)\n");
  size_t listedMain = 0;
  for (const auto &v : json::parse(list.out)) listedMain += v["store"] == "main" && v["name"] != "HwErrRecSupport";
  EXPECT_EQ(listedMain, report["stores"][0]["live"].get<size_t>());
  for (size_t i = 1; i < report["stores"].size(); ++i) {
    const std::string store = report["stores"][i]["name"];
    EXPECT_EQ(report["stores"][i]["live"], m["stores"][store]["records"].size()) << store;
  }

  // A head whose Size leads to no record costs its own variable: the walk
  // resumes behind it, list warns about one more damaged record and still
  // shows every other variable (Setup itself now reads its default).
  const size_t listedBefore = json::parse(list.out).size();
  auto bytes = ReadBytes(image);
  const json &setup = RecordNamed(m["records"], "Setup");
  bytes[At(setup, 5)] = 0xFF;
  WriteBytes(image, bytes);
  list = RunTool({"list", image.string(), "--json"});
  EXPECT_EQ(list.exit, 0);
  EXPECT_EQ(list.err, "varstore: warning: 3 damaged record(s) skipped (see varstore check)\n");
  const json listedAfter = json::parse(list.out);
  EXPECT_EQ(listedAfter.size(), listedBefore);
  for (const auto &v : listedAfter) {
    if (v["name"] == "Setup") EXPECT_EQ(v["store"], "StdDefaults");
  }
  ToolResult text = RunTool({"check", image.string()});
  EXPECT_EQ(text.exit, 1);
  char expected[96];
  std::snprintf(expected, sizeof expected, "walk-resumed: bad Size 0x%zx at 0x%04zx: the walk resumes at 0x%04zx",
                0xFF00 | setup["size"].get<size_t>(), At(setup), At(setup, setup["size"].get<size_t>()));
  EXPECT_NE(text.out.find(expected), std::string::npos) << text.out;
}

// What the driver's walk takes after damage, as list, check, dump and
// history tell it: a damaged record costs its own variable (the first one
// too), and only records between two untrusted Sizes are never read.
TEST(CheckCommand, DamageCostsWhatTheDriverLoses) {
  TempDir dir;
  const fs::path pristine = dir / "pristine.img";
  const json m = MakeFixture(pristine, "--intact --file-system ffs2");
  const json &recs = m["records"];
  const auto good = ReadBytes(pristine);
  auto names = [](const json &listed) {
    std::vector<std::string> out;
    for (const auto &v : listed) out.push_back(v["name"]);
    return out;
  };
  ToolResult r = RunTool({"list", pristine.string(), "--json"});
  ASSERT_EQ(r.exit, 0);
  const std::vector<std::string> all = names(json::parse(r.out));

  const struct {
    const char *what;
    std::vector<Edit> edits;
    std::vector<std::string> lost;
    std::vector<std::string> hidden;  // well-formed records dump marks as not read
    const char *warning;
  } cases[] = {
      {"first record's signature", {{At(recs[0]), {'M'}}}, {"Lang"}, {},
       "varstore: warning: 1 damaged record(s) skipped (see varstore check)\n"},
      {"a Size in the middle", {{At(RecordNamed(recs, "Boot0001"), 5), {0xFF}}}, {"Boot0001"}, {},
       "varstore: warning: 1 damaged record(s) skipped (see varstore check)\n"},
      {"two bad Sizes around a record",
       {{At(RecordNamed(recs, "Café"), 5), {0xFF}}, {At(RecordNamed(recs, "Checked"), 5), {0xFF}}},
       {"Café", "Checked"},
       {},
       "varstore: warning: 2 damaged record(s) skipped (see varstore check)\n"},
      {"a stray byte after the records", {{At(recs.back()) + 0x400, {0x00}}}, {}, {}, ""},
  };
  const fs::path image = dir / "damaged.img";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = good;
    for (const Edit &e : c.edits)
      std::copy(e.bytes.begin(), e.bytes.end(), bytes.begin() + static_cast<long>(e.offset));
    WriteBytes(image, bytes);

    r = RunTool({"list", image.string(), "--json"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.err, c.warning);
    std::vector<std::string> expected;
    for (const std::string &n : all) {
      if (std::find(c.lost.begin(), c.lost.end(), n) == c.lost.end()) expected.push_back(n);
    }
    const json listed = json::parse(r.out);
    EXPECT_EQ(names(listed), expected);

    const json report = CheckJson(image);
    size_t listedMain = 0;
    for (const auto &v : listed) listedMain += v["store"] == "main" && v["name"] != "HwErrRecSupport";
    EXPECT_EQ(report["stores"][0]["live"], listedMain);

    r = RunTool({"dump", image.string(), "--json"});
    ASSERT_EQ(r.exit, 0);
    std::vector<std::string> notRead;
    const json dumped = json::parse(r.out);
    for (const auto &rec : dumped["records"]) {
      if (rec.value("read", true) && rec["kind"] != "malformed") continue;
      if (rec["kind"] != "malformed") notRead.push_back(rec.value("name", "?"));
    }
    EXPECT_EQ(notRead, c.hidden);
    for (const std::string &h : c.hidden) {
      r = RunTool({"history", image.string(), h, "--guid", "3f2a1b4c-5d6e-4f70-8192-a3b4c5d6e7f8", "--json"});
      ASSERT_EQ(r.exit, 0) << r.err;
      EXPECT_EQ(json::parse(r.out)["values"][0]["state"], "hidden");
    }
  }
}

TEST(CheckCommand, UnreadableInputIsABadInputError) {
  TempDir dir;
  const fs::path tiny = dir / "tiny.img";
  WriteBytes(tiny, std::vector<uint8_t>(40, 0xFF));
  for (const auto &args : std::vector<std::vector<std::string>>{
           {"check", (dir / "missing.img").string()}, {"check", tiny.string()}, {"check", dir.path().string()}}) {
    ToolResult r = RunTool(args);
    EXPECT_EQ(r.exit, 2) << args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(IsOneLineError(r));
  }
}

}  // namespace
}  // namespace varstore::tool::testing
