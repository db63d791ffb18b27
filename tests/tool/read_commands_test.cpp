// list, get and dump on images written by the independent fixture generator:
// the driver's reader must show exactly what the generator wrote, as text and
// as JSON, and never write the image. list and get boot the driver, whose
// start-up adds HwErrRecSupport to the main store (the only variable it adds
// to a store that has its StdDefaults): the expected listings include it.
#include <gtest/gtest.h>

#include <set>

#include "tool_harness.h"
#include "tool_variables.h"

namespace varstore::tool::testing {
namespace {

using nlohmann::json;


// list --json of a generated image; its only message is the warning about
// the generator's damaged records.
json ListJson(const fs::path &image, const json &manifest, const std::vector<std::string> &extra = {}) {
  std::vector<std::string> args = {"list", image.string(), "--json"};
  args.insert(args.end(), extra.begin(), extra.end());
  ToolResult r = RunTool(args);
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, SkippedRecordsWarning(manifest));
  return json::parse(r.out);
}

// The attributes as the NV+BS+RT... string the listing carries beside the
// number.
std::string AttributeNames(uint32_t attributes) {
  static const char *const kNames[] = {"NV", "BS", "RT", "HR", "AW", "TA", "AP"};
  std::string out;
  for (int bit = 0; bit < 7; ++bit) {
    if (attributes & (1u << bit)) out += (out.empty() ? "" : "+") + std::string(kNames[bit]);
  }
  return out.empty() ? "-" : out;
}

// The fields list --json reports, from manifest entries.
json ListingOf(const json &entries) {
  json out = json::array();
  for (const auto &v : entries) {
    out.push_back({{"name", v["name"]}, {"guid", v["guid"]}, {"attributes", v["attributes"]},
                   {"attribute_names", AttributeNames(v["attributes"].get<uint32_t>())}, {"size", v["size"]},
                   {"store", v["store"]}});
  }
  return out;
}

// A listing as the booted driver answers it: HwErrRecSupport (written by the
// start-up, appended to the main store) follows the main store's variables.
json BootedListing(json listing) {
  const json added = {{"name", "HwErrRecSupport"}, {"guid", kGlobal}, {"attributes", 7},
                      {"attribute_names", "NV+BS+RT"}, {"size", 2}, {"store", "main"}};
  size_t at = 0;
  for (size_t i = 0; i < listing.size(); ++i) {
    if (listing[i]["store"] == "main") at = i + 1;
  }
  listing.insert(listing.begin() + static_cast<long>(at), added);
  return listing;
}

// Every layout the generator has that holds a store: one area, two areas
// with either one current, an extended volume header, a full GUID table.
TEST(ReadCommands, ListMatchesTheGeneratorInEveryLayout) {
  const struct {
    const char *options;
    const char *which;
  } layouts[] = {
      {"--layout single", "main"},
      {"--layout main-current", "main"},
      {"--layout backup-current", "backup"},
      {"--layout backup-untaken", "backup"},
      {"--layout single --ext-header", "main"},
      {"--layout backup-current --ext-header --size 0x20000", "backup"},
      {"--layout many-guids", "main"},  // 256 table entries, then a GUID stored in full
  };
  for (const auto &l : layouts) {
    SCOPED_TRACE(l.options);
    TempDir dir;
    const fs::path image = dir / "nvram.img";
    const json manifest = MakeFixture(image, l.options);
    ASSERT_EQ(manifest["area"]["which"], l.which);
    FileSnapshot before(image);

    // Some layouts hold no StdDefaults variable; the reference platform's
    // start-up would rebuild those stores from its built-in defaults file, so
    // the machine here has none.
    const fs::path config = dir / "machine.json";
    std::ofstream(config) << R"({"builtin_defaults": false})";
    const json listing = BootedListing(ListingOf(manifest["listing"]));
    EXPECT_EQ(ListJson(image, manifest, {"--config", config.string()}), listing);

    ToolResult text = RunTool({"list", image.string(), "--config", config.string()});
    ASSERT_EQ(text.exit, 0) << text.err;
    std::string expected;
    for (const auto &v : listing) {
      expected += v["guid"].get<std::string>() + "-" + v["name"].get<std::string>() + "\n";
    }
    EXPECT_EQ(text.out, expected);

    ToolResult dump = RunTool({"dump", image.string(), "--json"});
    ASSERT_EQ(dump.exit, 0) << dump.err;
    const json d = json::parse(dump.out);
    EXPECT_EQ(d["area"]["which"], l.which);
    EXPECT_EQ(d["area"]["fv_header_length"], manifest["area"]["fv_header_length"]);
    EXPECT_EQ(d["area"]["header_length"], manifest["area"]["header_length"]);
    EXPECT_EQ(d["area"]["state_byte"], manifest["area"]["state_byte"]);
    EXPECT_EQ(d["area"]["state"], manifest["area"]["state"]);
    EXPECT_EQ(d["records"], manifest["records"]);
    EXPECT_EQ(d["guids"], manifest["guids"]);
    EXPECT_TRUE(before.Unchanged());
  }
}

// Every variable reads back with the generator's data and attributes, under
// each of the three ways of naming it.
TEST(ReadCommands, GetReturnsEveryVariableUnderEveryNameForm) {
  TempDir dir;
  const fs::path image = dir / "nvram.img";
  const json manifest = MakeFixture(image);
  FileSnapshot before(image);
  for (const auto &v : manifest["listing"]) {
    const std::string name = v["name"], guid = v["guid"];
    SCOPED_TRACE(name);
    const std::vector<std::vector<std::string>> forms = {
        {"get", image.string(), name, "--guid", guid, "--json"},
        {"get", image.string(), name + "-" + guid, "--json"},
        {"get", image.string(), guid + "-" + name, "--json"},
        {"get", "--json", "--guid", std::string(guid.begin(), guid.end()), image.string(), name},
    };
    for (const auto &args : forms) {
      ToolResult r = RunTool(args);
      ASSERT_EQ(r.exit, 0) << r.err;
      const json j = json::parse(r.out);
      EXPECT_EQ(j["name"], name);
      EXPECT_EQ(j["guid"], guid);
      EXPECT_EQ(j["attributes"], v["attributes"]);
      EXPECT_EQ(j["attribute_names"], AttributeNames(v["attributes"].get<uint32_t>()));
      EXPECT_EQ(j["size"], v["size"]);
      EXPECT_EQ(j["data"], v["data"]);
      EXPECT_EQ(j["store"], v["store"]);
    }
  }
  // The global GUID is the default; upper-case and braced GUIDs are accepted.
  ToolResult r = RunTool({"get", image.string(), "Timeout", "--json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["data"], "0300");
  r = RunTool({"get", image.string(), "Checked", "--guid", "{3F2A1B4C-5D6E-4F70-8192-A3B4C5D6E7F8}", "--json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["data"], "deadbeef");
  EXPECT_TRUE(before.Unchanged());
}

TEST(ReadCommands, GetPrintsTheEfivarLayout) {
  TempDir dir;
  const fs::path image = dir / "nvram.img";
  MakeFixture(image);
  ToolResult r = RunTool({"get", image.string(), "Boot0001"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out,
            "GUID: 8be4df61-93ca-11d2-aa0d-00e098032b8c\n"
            "Name: \"Boot0001\"\n"
            "Attributes: 0x00000007 (NV+BS+RT)\n"
            "Size: 32\n"
            "Store: main\n"
            "Value:\n"
            "00000000  01 00 00 00 04 00 55 00  45 00 46 00 49 00 20 00  |......U.E.F.I. .|\n"
            "00000010  53 00 68 00 65 00 6c 00  6c 00 00 00 7f ff 04 00  |S.h.e.l.l.......|\n");

  // A short last line is padded like hexdump -C; the attributes of an
  // authenticated variable include its TA bit; a UTF-16 name prints as UTF-8.
  r = RunTool({"get", image.string(), "Timeout"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("\n00000000  03 00" + std::string(45, ' ') + "|..|\n"), std::string::npos) << r.out;
  r = RunTool({"get", image.string(), "db", "--guid", "d719b2cb-3d3a-4596-a3bc-dad00e67656f"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("Attributes: 0x00000027 (NV+BS+RT+TA)\nSize: 64\n"), std::string::npos) << r.out;
  r = RunTool({"get", image.string(), "Empty", "--guid", kVendorA});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out.substr(r.out.find("Size:")), "Size: 0\nStore: main\nValue:\n");
  r = RunTool({"get", image.string(), "\xce\xa9mega-\xe2\x82\xac", "--guid", kVendorA});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("Name: \"\xce\xa9mega-\xe2\x82\xac\"\nAttributes: 0x00000003 (NV+BS)\n"), std::string::npos)
      << r.out;
}

TEST(ReadCommands, GetWritesTheRawValueToAFileOrStandardOutput) {
  TempDir dir;
  const fs::path image = dir / "nvram.img";
  MakeFixture(image);
  FileSnapshot before(image);
  const fs::path out = dir / "value.bin";
  ToolResult r = RunTool({"get", image.string(), "BootOrder", "--out", out.string()});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadBytes(out), (std::vector<uint8_t>{1, 0, 0, 0}));

  r = RunTool({"get", image.string(), "HwErrRec0001-414e6bdd-e47b-47cc-b244-bb61020cf516", "--out", "-"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, std::string(24, '\xa5'));

  // The image itself is never a valid --out, however it is spelled.
  r = RunTool({"get", image.string(), "BootOrder", "--out", (dir.path() / "." / "nvram.img").string()});
  EXPECT_EQ(r.exit, 2);
  EXPECT_TRUE(IsOneLineError(r));
  EXPECT_TRUE(before.Unchanged());
}

// The hand-over StoreConfig decides the order of the stores and therefore
// which copy a reader sees and in which order names are listed.
TEST(ReadCommands, StoreConfigOrdersTheDefaultStores) {
  TempDir dir;
  const fs::path image = dir / "nvram.img";
  const json manifest = MakeFixture(image);
  auto key = [](const json &v) { return v["name"].get<std::string>() + "/" + v["store"].get<std::string>(); };
  std::vector<std::string> mainKeys;
  for (const auto &v : manifest["variables"]) {
    if (v["name"] != "Setup") mainKeys.push_back(key(v));
  }
  mainKeys.push_back("HwErrRecSupport/main");  // written by the booted driver's start-up
  auto keys = [&](const json &list) {
    std::vector<std::string> out;
    for (const auto &v : list) out.push_back(key(v));
    return out;
  };
  auto concat = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const struct {
    const char *config;
    std::vector<std::string> order;
    const char *setupStore;
    const char *setupData;
  } cases[] = {
      {"0", concat({{"Setup/main"}, {}, {"DefaultOnly/StdDefaults"}}), "main", "01000100"},
      {"0x01", concat({{"Setup/MfgDefaults", "MfgOnly/MfgDefaults"}, mainKeys, {"DefaultOnly/StdDefaults"}}),
       "MfgDefaults", "0f0f0f0f"},
      {"0x04", concat({{"Setup/StdDefaults", "DefaultOnly/StdDefaults"}, mainKeys}), "StdDefaults", "00000000"},
      {"5", concat({{"Setup/MfgDefaults", "MfgOnly/MfgDefaults"}, {"DefaultOnly/StdDefaults"}, mainKeys}),
       "MfgDefaults", "0f0f0f0f"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.config);
    std::vector<std::string> listed = keys(ListJson(image, manifest, {"--store-config", c.config}));
    if (std::string(c.config) == "0") {
      // Main store first, in address order, then what only StdDefaults has.
      EXPECT_EQ(listed, keys(BootedListing(manifest["listing"])));
    } else {
      EXPECT_EQ(listed, c.order);
    }
    ToolResult r = RunTool({"get", image.string(), "Setup", "--guid", kSetup, "--json", "--store-config", c.config});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["store"], c.setupStore);
    EXPECT_EQ(json::parse(r.out)["data"], c.setupData);
  }
}

TEST(ReadCommands, VerboseListAndDumpTextAreAlignedTables) {
  TempDir dir;
  const fs::path image = dir / "nvram.img";
  const json manifest = MakeFixture(image);
  ToolResult r = RunTool({"list", image.string(), "--verbose"});
  ASSERT_EQ(r.exit, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line, header;
  std::getline(lines, header);
  ASSERT_EQ(header.rfind("VARIABLE", 0), 0u) << header;
  const size_t attrColumn = header.find("ATTRIBUTES");
  size_t rows = 0;
  bool sawDb = false;
  while (std::getline(lines, line)) {
    ++rows;
    // Column positions count characters; the UTF-16 name has multi-byte
    // UTF-8 characters, so compare on a name without them.
    if (line.find("-db ") != std::string::npos) {
      sawDb = true;
      EXPECT_EQ(line.find("0x00000027"), attrColumn) << line;
      EXPECT_NE(line.find("NV+BS+RT+TA"), std::string::npos);
      EXPECT_NE(line.find(" 64 "), std::string::npos);
      EXPECT_EQ(line.substr(line.size() - 4), "main");
    }
  }
  EXPECT_EQ(rows, BootedListing(manifest["listing"]).size());
  EXPECT_TRUE(sawDb);

  r = RunTool({"dump", image.string()});
  ASSERT_EQ(r.exit, 0) << r.err;
  for (const char *needle : {"state", "0x0f HEADER_CONSTRUCTION+HEADER_VALID+DATA_VALID+MARKED_FOR_UPDATE",
                             "(stored byte 0xf0)", "unfinished", "malformed", "deleted", "update",
                             "8be4df61-93ca-11d2-aa0d-00e098032b8c-BootOrder", "0badc0de-1234-4abc-9def-00112233aabb"}) {
    EXPECT_NE(r.out.find(needle), std::string::npos) << needle;
  }
}

// The default stores nested in StdDefaults and MfgDefaults, walked record by
// record; a store the image lacks is a failed operation.
TEST(ReadCommands, DumpWalksTheDefaultStores) {
  TempDir dir;
  const fs::path image = dir / "nvram.img";
  const json manifest = MakeFixture(image);
  for (const char *store : {"StdDefaults", "MfgDefaults"}) {
    SCOPED_TRACE(store);
    ToolResult r = RunTool({"dump", image.string(), "--store", store, "--json"});
    ASSERT_EQ(r.exit, 0) << r.err;
    const json d = json::parse(r.out);
    const json &expect = manifest["stores"][store];
    EXPECT_EQ(d["store"]["name"], store);
    EXPECT_EQ(d["store"]["offset"], expect["offset"]);
    EXPECT_EQ(d["store"]["size"], expect["size"]);
    EXPECT_EQ(d["store"]["free_erased"], true);
    EXPECT_EQ(d["records"], expect["records"]);
    EXPECT_EQ(d["guids"], expect["guids"]);
    EXPECT_EQ(d["area"]["header_length"], manifest["area"]["header_length"]);
  }
  const fs::path empty = dir / "empty.img";
  ASSERT_EQ(RunTool({"create", empty.string(), "--size", "0x4000"}).exit, 0);
  const struct {
    std::vector<std::string> args;
    int exit;
    const char *message;
  } bad[] = {
      {{"dump", empty.string(), "--store", "StdDefaults"}, 1, "no StdDefaults variable"},
      {{"dump", image.string(), "--store", "stddefaults"}, 2, "unknown store"},
  };
  for (const auto &c : bad) {
    ToolResult r = RunTool(c.args);
    EXPECT_EQ(r.exit, c.exit);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(IsOneLineError(r));
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// A first area erased in the middle of a rewrite: the backup, which the
// state bytes make current, is read.
TEST(ReadCommands, ErasedMainAreaFallsBackToTheCurrentBackup) {
  TempDir dir;
  const fs::path image = dir / "nvram.img";
  const json manifest = MakeFixture(image, "--layout backup-current");
  auto bytes = ReadBytes(image);
  std::fill(bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() / 2), 0xFF);
  WriteBytes(image, bytes);
  EXPECT_EQ(ListJson(image, manifest), BootedListing(ListingOf(manifest["listing"])));
}

// An area whose state is not DATA_VALID (a rewrite cut short, no backup) is
// still shown, with a one-line warning that the driver would format it.
TEST(ReadCommands, AnAreaWithoutValidStateIsShownWithAWarning) {
  TempDir dir;
  const fs::path image = dir / "nvram.img";
  const json manifest = MakeFixture(image);
  auto bytes = ReadBytes(image);
  bytes[manifest["area"]["fv_header_length"].get<size_t>() + 23] = 0xFC;  // state 0x03
  WriteBytes(image, bytes);
  ToolResult r = RunTool({"list", image.string(), "--json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(json::parse(r.out), ListingOf(manifest["listing"]));
  // The warning, then the one about the generator's damaged records.
  const std::string warning = SkippedRecordsWarning(manifest);
  ASSERT_GT(r.err.size(), warning.size());
  EXPECT_EQ(r.err.substr(r.err.size() - warning.size()), warning);
  EXPECT_TRUE(IsOneLineError({r.exit, r.out, r.err.substr(0, r.err.size() - warning.size())}));
  EXPECT_NE(r.err.find("warning: no area holds a valid store"), std::string::npos) << r.err;
}

// Every way the input can be unusable: one line on stderr, nothing on
// stdout, the documented exit code, and the image untouched.
TEST(ReadCommands, BadInputIsRefusedWithOneLineAndNothingWritten) {
  TempDir dir;
  const fs::path image = dir / "nvram.img";
  MakeFixture(image);
  const auto good = ReadBytes(image);
  auto withBytes = [&](const std::string &name, std::vector<uint8_t> bytes) {
    WriteBytes(dir / name, bytes);
    return (dir / name).string();
  };
  std::vector<uint8_t> grown = good;
  grown.resize(good.size() + 4096, 0xFF);
  std::vector<uint8_t> badSignature = good;
  badSignature[40] = 'X';
  std::vector<uint8_t> badHeaderLength = good;
  badHeaderLength[48] = 0x50;
  std::vector<uint8_t> extOutOfRange = good;
  extOutOfRange[52] = 214;  // ExtHeaderOffset beyond 212
  const std::string erased = (dir / "erased.img").string();
  MakeFixture(erased, "--layout both-erased");

  const struct {
    std::vector<std::string> args;
    int exit;
    const char *message;
  } cases[] = {
      {{"list", (dir / "missing.img").string()}, 2, "cannot open"},
      {{"list", dir.path().string()}, 2, "directory"},
      {{"list", withBytes("empty.img", {})}, 2, "too small"},
      {{"dump", withBytes("tiny.img", std::vector<uint8_t>(good.begin(), good.begin() + 90))}, 2, "too small"},
      {{"list", withBytes("zero.img", std::vector<uint8_t>(65536, 0))}, 2, "no usable firmware-volume header"},
      {{"get", withBytes("sig.img", badSignature), "Lang"}, 2, "no usable firmware-volume header"},
      {{"list", withBytes("hl.img", badHeaderLength)}, 2, "no usable firmware-volume header"},
      {{"list", withBytes("ext.img", extOutOfRange)}, 2, "no usable firmware-volume header"},
      {{"list", erased}, 2, "no usable firmware-volume header"},
      {{"list", withBytes("grown.img", grown)}, 2, "matches neither the file size"},
      {{"list", "/dev/zero"}, 2, "larger than an NVRAM image can be"},  // a device is not slurped
      {{"get", image.string(), "NoSuchVariable"}, 1, "not found"},
      {{"get", image.string(), "Lang", "--guid", kVendorA}, 1, "not found"},
      {{"get", image.string(), "lang"}, 1, "not found"},  // names are case-sensitive
      {{"get", image.string(), "Broken", "--guid", kVendorA}, 1, "not found"},   // bad checksum
      {{"get", image.string(), "Torn", "--guid", kVendorA}, 1, "not found"},     // never signed
      {{"get", image.string(), "Lang", "--guid", "8be4df61-93ca-11d2-aa0d"}, 2, "malformed GUID"},
      {{"get", image.string(), "Lang", "--guid", "zzzzzzzz-93ca-11d2-aa0d-00e098032b8c"}, 2, "malformed GUID"},
      {{"get", image.string(), ""}, 2, "empty variable name"},
      {{"list", image.string(), "--store-config", "0x08"}, 2, "--store-config"},
      {{"list", image.string(), "--store-config", "banana"}, 2, "--store-config"},
      {{"list"}, 2, "IMAGE"},
      {{"frobnicate", image.string()}, 2, "frobnicate"},
      {{}, 2, "subcommand"},
      {{"get", image.string(), "Lang", "--json", "--out", "x"}, 2, "excludes"},
  };
  for (const auto &c : cases) {
    std::string joined;
    for (const auto &a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    FileSnapshot before(image);
    ToolResult r = RunTool(c.args);
    EXPECT_EQ(r.exit, c.exit);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(IsOneLineError(r));
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(before.Unchanged());
  }
  EXPECT_FALSE(fs::exists(dir / "x"));
}

}  // namespace
}  // namespace varstore::tool::testing
