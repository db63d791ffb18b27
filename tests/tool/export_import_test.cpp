// export and import: an image's variables as efivarfs files (read back by
// the real efivar) and as version-2 JSON; round trips through a fresh image
// reproduce the export byte for byte; import writes through the driver and
// reports, per variable, what the driver did not take.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "tool_harness.h"
#include "tool_variables.h"

namespace varstore::tool::testing {
namespace {

using nlohmann::json;

const std::string kHwError = "414e6bdd-e47b-47cc-b244-bb61020cf516";

std::string ReadText(const fs::path &p) {
  const std::vector<uint8_t> b = ReadBytes(p);
  return {b.begin(), b.end()};
}

void WriteText(const fs::path &p, const std::string &text) { std::ofstream(p, std::ios::binary) << text; }

// Every file of a directory with its bytes.
std::map<std::string, std::vector<uint8_t>> DirectoryFiles(const fs::path &dir) {
  std::map<std::string, std::vector<uint8_t>> out;
  for (const auto &e : fs::directory_iterator(dir)) out[e.path().filename().string()] = ReadBytes(e.path());
  return out;
}

// The rows of import's status table: variable -> status.
std::map<std::string, std::string> ImportStatuses(const std::string &out) {
  std::map<std::string, std::string> rows;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream cells(line);
    std::string status, variable;
    cells >> status >> variable;
    if (status != "STATUS" && variable.size() > 36 && variable[36] == '-') rows[variable] = status;
  }
  return rows;
}

// An image built the way users build one: created, then changed with set.
// It covers an override of a default (Timeout, written twice), a default
// shadowed with other attributes (Setup), an appended value, a hardware
// error record, a name with non-ASCII characters and one with dashes.
fs::path ImageBuiltWithSet(const TempDir &dir) {
  const fs::path image = dir / "built.img";
  EXPECT_EQ(RunTool({"create", image.string(), "--backup"}).exit, 0);
  const std::vector<std::vector<std::string>> sets = {
      {"Timeout", "--data", "0a00"},
      {"Timeout", "--data", "0500"},
      {"Setup", "--guid", kSetup, "--data", "0102030405", "--attrs", "NV+BS"},
      {"Log", "--guid", kVendor, "--data", "aa", "--attrs", "NV+BS"},
      {"Log", "--guid", kVendor, "--data", "bbcc", "--attrs", "NV+BS", "--append"},
      {"HwErrRec0001", "--guid", kHwError, "--data", "a5a5a5a5", "--attrs", "NV+BS+RT+HR"},
      {"Ωmega-€", "--guid", kVendor, "--data", "000102", "--attrs", "NV+BS+RT"},
      {"a-b-c", "--guid", kVendor, "--data", "01", "--attrs", "NV+BS"},
  };
  for (const auto &s : sets) {
    std::vector<std::string> args = {"set", image.string()};
    args.insert(args.end(), s.begin(), s.end());
    const ToolResult r = RunTool(args);
    EXPECT_EQ(r.exit, 0) << s[0] << ": " << r.err;
  }
  return image;
}

fs::path FreshImage(const TempDir &dir, const std::string &name) {
  const fs::path image = dir / name;
  EXPECT_EQ(RunTool({"create", image.string(), "--backup"}).exit, 0);
  return image;
}

// The JSON layout: version 2, variables sorted by GUID and name with name,
// guid, attr, data and, for the time-based db, the EFI_TIME of the AuthCounter
// in the last record of its chain (1970-01-01 00:00:02; the head holds 1).
// What it holds is what list and get show, StdDefaults' DefaultOnly included,
// and --phase runtime exports only runtime-visible variables.
TEST(ExportImport, JsonHoldsWhatListAndGetShow) {
  TempDir dir;
  const fs::path image = dir / "fixture.img";
  const json manifest = MakeFixture(image);
  FileSnapshot before(image);
  const ToolResult r = RunTool({"export", image.string(), "--json", "-"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(before.Unchanged());
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(r.out);
  ASSERT_EQ(doc.begin().key(), "version");
  EXPECT_EQ(doc["version"], 2);

  std::map<std::string, json> expected;  // efivar name -> manifest entry
  for (const auto &v : manifest["listing"])
    expected[v["guid"].get<std::string>() + "-" + v["name"].get<std::string>()] = v;
  expected.erase(kGlobal + "-HwErrRecSupport");  // written by the start-up, not by the fixture
  std::vector<std::string> order;
  for (const auto &v : doc["variables"]) {
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 4),
              (std::vector<std::string>{"name", "guid", "attr", "data"}));
    const std::string id = v["guid"].get<std::string>() + "-" + v["name"].get<std::string>();
    order.push_back(id);
    if (id == kGlobal + "-HwErrRecSupport") continue;
    ASSERT_TRUE(expected.count(id)) << id;
    EXPECT_EQ(v["attr"], expected[id]["attributes"]) << id;
    EXPECT_EQ(v["data"], expected[id]["data"]) << id;
    EXPECT_EQ(v.contains("time"), v["name"] == "db") << id;
    expected.erase(id);
  }
  EXPECT_TRUE(expected.empty()) << expected.begin()->first;
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end(), [](const std::string &a, const std::string &b) {
    return a.substr(0, 36) < b.substr(0, 36);
  }));
  for (const auto &v : doc["variables"]) {
    if (v["name"] == "db") EXPECT_EQ(v["time"], "b2070101000002000000000000000000");
  }

  const ToolResult runtime = RunTool({"export", image.string(), "--json", "-", "--phase", "runtime"});
  ASSERT_EQ(runtime.exit, 0) << runtime.err;
  size_t exported = 0;
  const json runtimeDoc = json::parse(runtime.out);
  for (const auto &v : runtimeDoc["variables"]) {
    EXPECT_TRUE(v["attr"].get<uint32_t>() & 0x4) << v["name"];
    exported++;
  }
  // The fixture's runtime variables, HwErrRecSupport, and the two
  // memory-overwrite variables that ready-to-lock writes.
  EXPECT_EQ(exported, 15u);
}

// export A -> import into a fresh image B -> export B: the same JSON and the
// same efivarfs files, for an image built with set. Importing again finds
// every variable unchanged and leaves the image alone.
TEST(ExportImport, RoundTripsThroughAFreshImageAreByteIdentical) {
  TempDir dir;
  const fs::path a = ImageBuiltWithSet(dir);

  const fs::path jsonA = dir / "a.json", jsonB = dir / "b.json";
  ASSERT_EQ(RunTool({"export", a.string(), "--json", jsonA.string()}).exit, 0);
  const fs::path b = FreshImage(dir, "b.img");
  ToolResult imported = RunTool({"import", b.string(), "--json", jsonA.string()});
  ASSERT_EQ(imported.exit, 0) << imported.out << imported.err;
  const auto statuses = ImportStatuses(imported.out);
  EXPECT_EQ(statuses.at(kSetup + "-Setup"), "written");
  // A's main-store copy of Timeout holds the default's value, which B's
  // default store already answers.
  EXPECT_EQ(statuses.at(kGlobal + "-Timeout"), "unchanged");
  EXPECT_EQ(statuses.at(kGlobal + "-HwErrRecSupport"), "unchanged");
  EXPECT_EQ(statuses.at(kGlobal + "-Lang"), "unchanged");  // the platform default in both
  ASSERT_EQ(RunTool({"export", b.string(), "--json", jsonB.string()}).exit, 0);
  EXPECT_EQ(ReadText(jsonA), ReadText(jsonB));
  EXPECT_EQ(RunTool({"diff", a.string(), b.string()}).exit, 0);

  FileSnapshot imagedB(b);
  imported = RunTool({"import", b.string(), "--json", jsonA.string()});
  ASSERT_EQ(imported.exit, 0) << imported.err;
  for (const auto &[variable, status] : ImportStatuses(imported.out)) EXPECT_EQ(status, "unchanged") << variable;
  EXPECT_NE(imported.out.find("b.img not changed"), std::string::npos) << imported.out;
  EXPECT_TRUE(imagedB.Unchanged());

  const fs::path dirA = dir / "efivars-a", dirC = dir / "efivars-c";
  ASSERT_EQ(RunTool({"export", a.string(), "--efivarfs", dirA.string()}).exit, 0);
  const fs::path c = FreshImage(dir, "c.img");
  imported = RunTool({"import", c.string(), "--efivarfs", dirA.string()});
  ASSERT_EQ(imported.exit, 0) << imported.out << imported.err;
  ASSERT_EQ(RunTool({"export", c.string(), "--efivarfs", dirC.string()}).exit, 0);
  const auto filesA = DirectoryFiles(dirA);
  EXPECT_EQ(filesA, DirectoryFiles(dirC));
  // Attributes first (u32, little-endian), then the value.
  EXPECT_EQ(filesA.at("Log-" + kVendor), (std::vector<uint8_t>{0x03, 0, 0, 0, 0xaa, 0xbb, 0xcc}));
  EXPECT_TRUE(filesA.count("Ωmega-€-" + kVendor));
  EXPECT_TRUE(filesA.count("a-b-c-" + kVendor));
}

// The fixture holds what no SetVariable request can recreate: a variable of
// no data, a time-based authenticated variable (EFI_SECURITY_VIOLATION: the
// export holds no signed descriptor for it) and a StdDefaults of
// another shape than the fresh image's. Import says so per variable, takes
// the rest, writes the image and fails; an empty variable is never sent (a
// write of size 0 would delete the image's variable of that name).
TEST(ExportImport, ImportReportsWhatTheDriverDoesNotTake) {
  TempDir dir;
  const fs::path a = dir / "fixture.img";
  MakeFixture(a);
  const fs::path exported = dir / "a.json";
  ASSERT_EQ(RunTool({"export", a.string(), "--json", exported.string()}).exit, 0);
  const fs::path b = FreshImage(dir, "b.img");
  ASSERT_EQ(
      RunTool({"set", b.string(), "Empty", "--guid", "3f2a1b4c-5d6e-4f70-8192-a3b4c5d6e7f8", "--data", "77"}).exit, 0);
  FileSnapshot before(b);
  const ToolResult r = RunTool({"import", b.string(), "--json", exported.string()});
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(IsOneLineError(r));
  EXPECT_NE(r.err.find("3 of 19 variables not imported"), std::string::npos) << r.err;
  EXPECT_FALSE(before.Unchanged());
  const auto statuses = ImportStatuses(r.out);
  EXPECT_EQ(statuses.at("3f2a1b4c-5d6e-4f70-8192-a3b4c5d6e7f8-Empty"), "FAILED");
  EXPECT_EQ(statuses.at("d719b2cb-3d3a-4596-a3bc-dad00e67656f-db"), "FAILED");
  EXPECT_EQ(statuses.at("4599d26f-1a11-49b8-b91f-858745cff824-StdDefaults"), "FAILED");
  EXPECT_NE(r.out.find("EFI_SECURITY_VIOLATION"), std::string::npos);
  EXPECT_NE(r.out.find("EFI_ACCESS_DENIED"), std::string::npos);
  EXPECT_EQ(statuses.at("ec87d643-eba4-4bb5-a1e5-3f3e36b20da9-Setup"), "written");

  // Every variable that was taken reads back as exported.
  const json after = json::parse(RunTool({"export", b.string(), "--json", "-"}).out);
  std::map<std::string, json> inB;
  for (const auto &v : after["variables"]) inB[v["guid"].get<std::string>() + "-" + v["name"].get<std::string>()] = v;
  const json exportedDoc = json::parse(ReadText(exported));
  for (const auto &v : exportedDoc["variables"]) {
    const std::string id = v["guid"].get<std::string>() + "-" + v["name"].get<std::string>();
    if (statuses.at(id) == "FAILED") continue;
    ASSERT_TRUE(inB.count(id)) << id;
    EXPECT_EQ(inB[id]["attr"], v["attr"]) << id;
    EXPECT_EQ(inB[id]["data"], v["data"]) << id;
  }
  EXPECT_EQ(inB.at("3f2a1b4c-5d6e-4f70-8192-a3b4c5d6e7f8-Empty")["data"], "77");
}

// An export edited and imported into the image it came from: changed values
// are written, a changed attribute replaces the variable (the driver refuses
// to change attributes in place), the rest is unchanged, and the export
// afterwards is the edited file byte for byte. A timestamp of its own makes
// db differ (and fail), not count as unchanged.
TEST(ExportImport, EditedExportImportsBackIntoItsImage) {
  TempDir dir;
  const fs::path image = dir / "fixture.img";
  MakeFixture(image);
  const fs::path file = dir / "edited.json";
  ASSERT_EQ(RunTool({"export", image.string(), "--json", file.string()}).exit, 0);
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(ReadText(file));
  for (auto &v : doc["variables"]) {
    if (v["name"] == "Timeout") v["data"] = "0900";
    if (v["name"] == "Setup") v["attr"] = 7;
    if (v["name"] == "BootOrder") v["data"] = "0100020003000400";
  }
  const std::string edited = doc.dump(2) + "\n";
  WriteText(file, edited);
  ToolResult r = RunTool({"import", image.string(), "--json", file.string()});
  ASSERT_EQ(r.exit, 0) << r.out << r.err;
  const auto statuses = ImportStatuses(r.out);
  EXPECT_EQ(statuses.at(kGlobal + "-Timeout"), "written");
  EXPECT_EQ(statuses.at(kGlobal + "-BootOrder"), "written");
  EXPECT_EQ(statuses.at(kSetup + "-Setup"), "replaced");
  EXPECT_EQ(statuses.at("d719b2cb-3d3a-4596-a3bc-dad00e67656f-db"), "unchanged");
  size_t unchanged = 0;
  for (const auto &[variable, status] : statuses) unchanged += status == "unchanged";
  EXPECT_EQ(unchanged, statuses.size() - 3);
  EXPECT_EQ(RunTool({"export", image.string(), "--json", "-"}).out, edited);

  for (auto &v : doc["variables"]) {
    if (v["name"] == "db") v["time"] = "e8070c19010203000000000000000000";
  }
  WriteText(file, doc.dump(2) + "\n");
  FileSnapshot before(image);
  r = RunTool({"import", image.string(), "--json", file.string()});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(ImportStatuses(r.out).at("d719b2cb-3d3a-4596-a3bc-dad00e67656f-db"), "FAILED");
  EXPECT_NE(r.err.find("not changed"), std::string::npos) << r.err;
  EXPECT_TRUE(before.Unchanged());
}

// A StdDefaults of the same shape with another value for DefaultOnly, from an
// efivarfs directory (whose file order puts DefaultOnly first): the
// container is written first, so DefaultOnly then reads as unchanged and
// stays a default instead of becoming a main-store copy.
TEST(ExportImport, DefaultStoresGoFirst) {
  TempDir dir;
  const fs::path image = dir / "fixture.img";
  MakeFixture(image);
  const fs::path vars = dir / "efivars";
  ASSERT_EQ(RunTool({"export", image.string(), "--efivarfs", vars.string()}).exit, 0);
  const fs::path container = vars / "StdDefaults-4599d26f-1a11-49b8-b91f-858745cff824";
  std::vector<uint8_t> bytes = ReadBytes(container);
  const std::string record = std::string("DefaultOnly") + '\0' + '\x07';
  const auto at = std::search(bytes.begin(), bytes.end(), record.begin(), record.end());
  ASSERT_NE(at, bytes.end());
  *(at + record.size() - 1) = 0x08;
  WriteBytes(container, bytes);
  WriteBytes(vars / ("DefaultOnly-" + kSetup), {0x07, 0, 0, 0, 0x08});

  const ToolResult r = RunTool({"import", image.string(), "--efivarfs", vars.string()});
  ASSERT_EQ(r.exit, 0) << r.out << r.err;
  const auto statuses = ImportStatuses(r.out);
  EXPECT_EQ(statuses.at("4599d26f-1a11-49b8-b91f-858745cff824-StdDefaults"), "written");
  EXPECT_EQ(statuses.at(kSetup + "-DefaultOnly"), "unchanged");
  const json get = json::parse(RunTool({"get", image.string(), "DefaultOnly-" + kSetup, "--json"}).out);
  EXPECT_EQ(get["store"], "StdDefaults");
  EXPECT_EQ(get["data"], "08");
}

// What import does with input it cannot use: nothing is written and the
// error names the problem (exit 2).
TEST(ExportImport, UnusableInputWritesNothing) {
  TempDir dir;
  const fs::path image = ImageBuiltWithSet(dir);
  const std::string var = R"("name": "X", "guid": ")" + kVendor + R"(", "attr": 3)";
  const struct {
    const char *what;
    std::string text;
    const char *message;
  } cases[] = {
      {"not JSON", "{", "not JSON"},
      {"another version", R"({"version": 1, "variables": []})", "version 1"},
      {"no variables", R"({"version": 2})", "expected"},
      {"attr missing", R"({"version": 2, "variables": [{"name": "X", "guid": ")" + kVendor + R"(", "data": "01"}]})",
       "\"attr\""},
      {"odd hex", R"({"version": 2, "variables": [{)" + var + R"(, "data": "012"}]})", "odd number"},
      {"not hex", R"({"version": 2, "variables": [{)" + var + R"(, "data": "zz"}]})", "not a hexadecimal byte"},
      {"malformed GUID", R"({"version": 2, "variables": [{"name": "X", "guid": "1234", "attr": 3, "data": "01"}]})",
       "malformed GUID"},
      {"short time", R"({"version": 2, "variables": [{)" + var + R"(, "data": "01", "time": "e807"}]})",
       "16-byte EFI_TIME"},
      {"month 13",
       R"({"version": 2, "variables": [{)" + var + R"(, "data": "01", "time": "e8070d19010203000000000000000000"}]})",
       "not a valid EFI_TIME"},
      {"twice", R"({"version": 2, "variables": [{)" + var + R"(, "data": "01"}, {)" + var + R"(, "data": "02"}]})",
       "given twice"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = dir / "in.json";
    WriteText(file, c.text);
    FileSnapshot before(image);
    const ToolResult r = RunTool({"import", image.string(), "--json", file.string()});
    EXPECT_EQ(r.exit, 2);
    EXPECT_TRUE(IsOneLineError(r));
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(before.Unchanged());
  }

  // efivarfs: a file too short for its attributes stops the import; files
  // that name no variable are skipped with a warning.
  const fs::path vars = dir / "efivars";
  fs::create_directories(vars);
  WriteText(vars / "README", "not a variable");
  WriteBytes(vars / ("Short-" + kVendor), {0x07, 0x00});
  FileSnapshot before(image);
  ToolResult r = RunTool({"import", image.string(), "--efivarfs", vars.string()});
  EXPECT_EQ(r.exit, 2);
  EXPECT_NE(r.err.find("shorter than its 4-byte attributes"), std::string::npos) << r.err;
  EXPECT_TRUE(before.Unchanged());
  fs::remove(vars / ("Short-" + kVendor));
  WriteBytes(vars / ("New-" + kVendor), {0x07, 0x00, 0x00, 0x00, 0x42});
  r = RunTool({"import", image.string(), "--efivarfs", vars.string()});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.err.find("README names no variable"), std::string::npos) << r.err;
  EXPECT_EQ(RunTool({"get", image.string(), "New-" + kVendor, "--out", "-"}).out, "\x42");

  EXPECT_EQ(RunTool({"import", image.string()}).exit, 2);
  EXPECT_EQ(RunTool({"import", (dir / "missing.img").string(), "--efivarfs", vars.string()}).exit, 2);
}

// A variable without NV cannot live in an image: skipped, not failed. At run
// time a variable without runtime access is refused, and the image is kept.
TEST(ExportImport, VolatileAndRuntimeRefusals) {
  TempDir dir;
  const fs::path image = ImageBuiltWithSet(dir);
  const fs::path file = dir / "in.json";
  WriteText(file, R"({"version": 2, "variables": [{"name": "Vol", "guid": ")" + kVendor +
                      R"(", "attr": 6, "data": "01"}, {"name": "BsOnly", "guid": ")" + kVendor +
                      R"(", "attr": 3, "data": "02"}]})");
  FileSnapshot before(image);
  ToolResult r = RunTool({"import", image.string(), "--json", file.string(), "--phase", "runtime"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(ImportStatuses(r.out).at(kVendor + "-Vol"), "skipped");
  EXPECT_EQ(ImportStatuses(r.out).at(kVendor + "-BsOnly"), "FAILED");
  EXPECT_TRUE(before.Unchanged());
  r = RunTool({"import", image.string(), "--json", file.string()});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(ImportStatuses(r.out).at(kVendor + "-BsOnly"), "written");
}

// Export refuses to overwrite unless --force; --force replaces the variable
// files of a directory (a variable deleted since leaves no file behind) and
// keeps the other files. A name holding '/', or one too long for a file
// name, has no efivarfs file: it is left out with a warning (and exported to
// JSON).
TEST(ExportImport, ExportTargets) {
  TempDir dir;
  const fs::path image = ImageBuiltWithSet(dir);
  const fs::path file = dir / "out.json";
  WriteText(file, "keep");
  ToolResult r = RunTool({"export", image.string(), "--json", file.string()});
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(IsOneLineError(r));
  EXPECT_EQ(ReadText(file), "keep");
  EXPECT_EQ(RunTool({"export", image.string(), "--json", file.string(), "--force"}).exit, 0);
  EXPECT_EQ(json::parse(ReadText(file))["version"], 2);
  EXPECT_EQ(RunTool({"export", image.string(), "--json", image.string(), "--force"}).exit, 2);
  EXPECT_EQ(RunTool({"export", image.string()}).exit, 2);
  EXPECT_EQ(RunTool({"export", image.string(), "--json", "-", "--efivarfs", "d"}).exit, 2);

  ASSERT_EQ(RunTool({"set", image.string(), "a/b", "--guid", kVendor, "--data", "01", "--attrs", "NV+BS"}).exit, 0);
  const std::string longName(255 - 37 + 1, 'L');  // one byte too many with "-GUID"
  ASSERT_EQ(RunTool({"set", image.string(), longName, "--guid", kVendor, "--data", "01", "--attrs", "NV+BS"}).exit, 0);
  const fs::path vars = dir / "efivars";
  r = RunTool({"export", image.string(), "--efivarfs", vars.string()});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.err.find(kVendor + "-a/b left out"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(kVendor + "-" + longName + " left out"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(vars / ("Log-" + kVendor)));
  r = RunTool({"export", image.string(), "--json", "-"});
  EXPECT_NE(r.out.find("\"a/b\""), std::string::npos);
  EXPECT_NE(r.out.find(longName), std::string::npos);

  ASSERT_EQ(RunTool({"delete", image.string(), "Log", "--guid", kVendor}).exit, 0);
  WriteText(vars / "notes.txt", "mine");
  r = RunTool({"export", image.string(), "--efivarfs", vars.string()});
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(fs::exists(vars / ("Log-" + kVendor)));
  r = RunTool({"export", image.string(), "--efivarfs", vars.string(), "--force"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_FALSE(fs::exists(vars / ("Log-" + kVendor)));
  EXPECT_TRUE(fs::exists(vars / ("Timeout-" + kGlobal)));
  EXPECT_EQ(ReadText(vars / "notes.txt"), "mine");
}

// ---- the real efivar on an exported directory ---------------------------------

// efivar on PATH; when it is missing and this runs as root, scripts/deps
// installs it.
bool HaveEfivar() {
  if (std::system("command -v efivar >/dev/null 2>&1") == 0) return true;
  if (geteuid() != 0) return false;
  const std::string deps = (SourceRoot() / "scripts" / "deps").string();
  return std::system(("'" + deps + "' >/dev/null 2>&1").c_str()) == 0 &&
         std::system("command -v efivar >/dev/null 2>&1") == 0;
}

std::set<std::string> Lines(const std::string &text) {
  std::set<std::string> out;
  std::istringstream s(text);
  std::string line;
  while (std::getline(s, line)) out.insert(line);
  return out;
}

// What efivar -p and varstore get both print: the GUID and Name lines, the
// attribute names and the value bytes (parsed from the hexdump, whose ASCII
// column the two pad differently).
struct Printed {
  std::string guid, name;
  std::set<std::string> attributes;
  std::vector<uint8_t> value;
  bool operator==(const Printed &) const = default;
};

std::vector<uint8_t> HexDumpBytes(std::istream &lines) {
  std::vector<uint8_t> bytes;
  std::string line;
  while (std::getline(lines, line)) {
    const size_t bar = line.find('|');
    std::istringstream cells(line.substr(0, bar));
    std::string offset, cell;
    cells >> offset;
    while (cells >> cell) bytes.push_back(static_cast<uint8_t>(std::stoul(cell, nullptr, 16)));
  }
  return bytes;
}

Printed ParseEfivar(const std::string &text) {
  Printed p;
  std::istringstream s(text);
  std::string line;
  while (std::getline(s, line)) {
    if (line.rfind("GUID: ", 0) == 0) p.guid = line.substr(6);
    if (line.rfind("Name: ", 0) == 0) p.name = line.substr(6);
    if (!line.empty() && line[0] == '\t') p.attributes.insert(line.substr(1));
    if (line == "Value:") p.value = HexDumpBytes(s);
  }
  return p;
}

Printed ParseGet(const std::string &text) {
  static const std::map<std::string, std::string> kEfivarNames = {
      {"NV", "Non-Volatile"},
      {"BS", "Boot Service Access"},
      {"RT", "Runtime Service Access"},
      {"HR", "Hardware Error Record"},
      {"AW", "Authenticated Write Access"},
      {"TA", "Time-Based Authenticated Write Access"},
  };
  Printed p;
  std::istringstream s(text);
  std::string line;
  while (std::getline(s, line)) {
    if (line.rfind("GUID: ", 0) == 0) p.guid = line.substr(6);
    if (line.rfind("Name: ", 0) == 0) p.name = line.substr(6);
    if (line.rfind("Attributes: ", 0) == 0) {
      const size_t open = line.find('('), close = line.find(')');
      std::istringstream names(line.substr(open + 1, close - open - 1));
      std::string name;
      while (std::getline(names, name, '+')) p.attributes.insert(kEfivarNames.at(name));
    }
    if (line == "Value:") p.value = HexDumpBytes(s);
  }
  return p;
}

// efivar, reading the exported directory through EFIVARFS_PATH, lists what
// varstore list lists and prints each variable as varstore get does, at boot
// time and at run time.
TEST(ExportImport, EfivarReadsTheExportedDirectory) {
  if (!HaveEfivar()) GTEST_SKIP() << "efivar is not installed and cannot be (scripts/deps installs it as root)";
  TempDir dir;
  const fs::path image = dir / "fixture.img";
  MakeFixture(image);
  for (const char *phase : {"boot", "runtime"}) {
    SCOPED_TRACE(phase);
    const fs::path vars = dir / (std::string("efivars-") + phase);
    ASSERT_EQ(RunTool({"export", image.string(), "--efivarfs", vars.string(), "--phase", phase}).exit, 0);
    const std::string env = "EFIVARFS_PATH='" + vars.string() + "/' ";
    const ToolResult list = RunTool({"list", image.string(), "--phase", phase});
    ASSERT_EQ(list.exit, 0) << list.err;
    const std::set<std::string> listed = Lines(list.out);
    EXPECT_EQ(Lines(CommandOutput(env + "efivar -l")), listed);
    for (const std::string &name : listed) {
      SCOPED_TRACE(name);
      const ToolResult get = RunTool({"get", image.string(), name, "--phase", phase});
      ASSERT_EQ(get.exit, 0) << get.err;
      const Printed efivar = ParseEfivar(CommandOutput(env + "efivar -p -n '" + name + "'"));
      EXPECT_FALSE(efivar.guid.empty());
      EXPECT_EQ(efivar, ParseGet(get.out));
    }
  }
}

}  // namespace
}  // namespace varstore::tool::testing
