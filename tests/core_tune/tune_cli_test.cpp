// varstore tune and tune-settings on NVRAM images that hold the tuning
// settings variable.
#include <gtest/gtest.h>

#include <cstring>

#include "tool/tool_harness.h"
#include "tuning_fixture.h"

namespace varstore::tool::testing {
namespace {

using nlohmann::json;
using tuning_test::Settings;

// A created (empty, formatted) image with the settings variable as its first
// record: a head record with the vendor GUID stored in full and an ASCII name.
fs::path ImageWithSettings(const TempDir &dir, const std::optional<Settings> &settings) {
  fs::path image = dir / "nvram.img";
  ToolResult c = RunTool({"create", image.string()});
  EXPECT_EQ(c.exit, 0) << c.err;
  if (!settings) return image;
  std::vector<uint8_t> bytes = ReadBytes(image);
  const char name[] = "VARSTORE_OCMR_SETTINGS_NAME";
  std::vector<uint8_t> rec = {'N', 'V', 'A', 'R', 0, 0, 0xFF, 0xFF, 0xFF, 0x80 | 0x04 | 0x02};
  const uint8_t *g = reinterpret_cast<const uint8_t *>(&gTuningSettingsGuid);
  rec.insert(rec.end(), g, g + 16);
  rec.insert(rec.end(), name, name + sizeof name);  // with the NUL
  rec.insert(rec.end(), settings->bytes.begin(), settings->bytes.end());
  rec[4] = uint8_t(rec.size());
  rec[5] = uint8_t(rec.size() >> 8);
  const size_t firstRecord = 96;  // volume header and FFS file header of a created image
  EXPECT_TRUE(std::all_of(bytes.begin() + firstRecord, bytes.begin() + firstRecord + rec.size(),
                          [](uint8_t b) { return b == 0xFF; }));
  std::copy(rec.begin(), rec.end(), bytes.begin() + firstRecord);
  WriteBytes(image, bytes);
  return image;
}

TEST(TuneCli, SettingsAreShownAsTheDriverReadsThem) {
  TempDir dir;
  Settings s;
  s.Set(TuningCoreRatio, 0, 45).Set(TuningCoreVoltageMode, 1, 3).Set(TuningCoreVoltageOffset, 1, 300);
  fs::path image = ImageWithSettings(dir, s);
  ToolResult list = RunTool({"list", image.string()});
  ASSERT_EQ(list.exit, 0) << list.err;
  ASSERT_NE(list.out.find("VARSTORE_OCMR_SETTINGS_NAME"), std::string::npos) << list.out;

  FileSnapshot before(image);
  ToolResult r = RunTool({"tune-settings", image.string(), "--json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  json j = json::parse(r.out);
  EXPECT_EQ(j["present"], true);
  EXPECT_EQ(j["size"], TUNING_SETTINGS_SIZE);
  EXPECT_EQ(j["fields"]["CoreRatio"][0], 45);
  EXPECT_EQ(j["fields"]["CoreVoltageMode"][1], 3);
  EXPECT_EQ(j["fields"]["CoreVoltageOffset"][1], 300);
  ToolResult text = RunTool({"tune-settings", image.string()});
  EXPECT_NE(text.out.find("VARSTORE_OCMR_SETTINGS_NAME, 19956 bytes"), std::string::npos) << text.out;

  // A preview changes the shown fields and nothing in the image.
  ToolResult dry = RunTool({"tune-settings", image.string(), "--set", "CoreRatio[0]=47", "--set",
                            "RatioMode=3", "--dry-run", "--json"});
  ASSERT_EQ(dry.exit, 0) << dry.err;
  json d = json::parse(dry.out);
  EXPECT_EQ(d["fields"]["CoreRatio"][0], 47);
  EXPECT_EQ(d["fields"]["RatioMode"], 3);
  EXPECT_EQ(d["fields"]["CoreVoltageOffset"][1], 300);
  // Each --set takes one assignment, so IMAGE may follow them.
  ToolResult order = RunTool({"tune-settings", "--set", "CoreRatio[0]=47", "--set", "RatioMode=3",
                              image.string(), "--dry-run", "--json"});
  ASSERT_EQ(order.exit, 0) << order.err;
  EXPECT_EQ(json::parse(order.out), d);
  EXPECT_TRUE(before.Unchanged());

  // Bad assignments are usage errors, with and without --dry-run, and
  // leave the image alone.
  for (const char *bad : {"CoreRatio=1", "CoreRatio[9]=1", "RatioMode=300", "Bogus=1"}) {
    for (bool dryRun : {true, false}) {
      std::vector<std::string> args = {"tune-settings", image.string(), "--set", bad};
      if (dryRun) args.push_back("--dry-run");
      ToolResult b = RunTool(args);
      EXPECT_EQ(b.exit, 2) << bad;
      EXPECT_TRUE(IsOneLineError(b)) << bad;
    }
  }
  EXPECT_TRUE(before.Unchanged());
}

// The variable's raw bytes as `get --out` writes them.
std::vector<uint8_t> RawSettings(const TempDir &dir, const fs::path &image) {
  fs::path out = dir / "settings.bin";
  ToolResult g = RunTool({"get", image.string(), "VARSTORE_OCMR_SETTINGS_NAME", "--guid",
                          "a3a3b874-7636-4182-ba1e-f52c584494e3", "--out", out.string()});
  EXPECT_EQ(g.exit, 0) << g.err;
  return ReadBytes(out);
}

TEST(TuneCli, SetChangesOnlyTheNamedFieldsThroughTheVariableDriver) {
  TempDir dir;
  Settings s;
  uint32_t x = 12345;
  for (auto &b : s.bytes) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);  // other setup data
  fs::path image = ImageWithSettings(dir, s);
  ToolResult r = RunTool({"tune-settings", image.string(), "--set", "CoreRatio[3]=45", "--set",
                          "CoreTargetVoltage[2]=0x1234", "--json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  json j = json::parse(r.out);
  EXPECT_EQ(j["fields"]["CoreRatio"][3], 45);
  std::vector<uint8_t> after = RawSettings(dir, image);
  ASSERT_EQ(after.size(), s.bytes.size());
  for (size_t i = 0; i < after.size(); i++) {
    if (i == 0x43 || i == 0x448 || i == 0x449) continue;
    ASSERT_EQ(after[i], s.bytes[i]) << "byte " << i;
  }
  EXPECT_EQ(after[0x43], 45);
  EXPECT_EQ(after[0x448], 0x34);
  EXPECT_EQ(after[0x449], 0x12);
  // The tuning driver sees the change.
  ToolResult t = RunTool({"tune", image.string(), "--topology", "desktop-6c6t", "--json"});
  ASSERT_EQ(t.exit, 0) << t.err;
  EXPECT_EQ(json::parse(t.out)["cores"][3]["ratio"], 45);
}

TEST(TuneCli, SetCreatesTheVariableWithTheGivenAttributes) {
  struct Case {
    std::vector<std::string> extra;
    std::string attributes;
  } cases[] = {{{}, "NV+BS"}, {{"--attributes", "NV+BS+RT"}, "NV+BS+RT"}};
  for (const auto &c : cases) {
    TempDir dir;
    fs::path image = ImageWithSettings(dir, std::nullopt);
    const fs::path twin = dir / "twin.img";
    fs::copy_file(image, twin);
    std::vector<std::string> args = {"tune-settings", image.string(), "--set", "RatioMode=3"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ToolResult r = RunTool(args);
    ASSERT_EQ(r.exit, 0) << r.err;
    ToolResult g = RunTool({"get", image.string(), "VARSTORE_OCMR_SETTINGS_NAME", "--guid",
                            "a3a3b874-7636-4182-ba1e-f52c584494e3", "--json"});
    ASSERT_EQ(g.exit, 0) << g.err;
    json gj = json::parse(g.out);
    EXPECT_EQ(gj["size"], TUNING_SETTINGS_SIZE);
    std::vector<uint8_t> raw = RawSettings(dir, image);
    ASSERT_EQ(raw.size(), size_t(TUNING_SETTINGS_SIZE));
    for (size_t i = 0; i < raw.size(); i++) ASSERT_EQ(raw[i], i == 0x63 ? 3 : 0) << i;
    ToolResult l = RunTool({"list", image.string(), "--verbose"});
    EXPECT_NE(l.out.find(c.attributes + " "), std::string::npos) << l.out;
    // Nothing but the change is written: the booted driver's start-up writes
    // what it writes on every boot of this empty store (the built-in
    // defaults, HwErrRecSupport), and then the one SetVariable; `set` with
    // the same bytes and attributes leaves the very same image.
    const fs::path raw_file = dir / "raw.bin";
    WriteBytes(raw_file, raw);
    ToolResult s = RunTool({"set", twin.string(), "VARSTORE_OCMR_SETTINGS_NAME", "--guid",
                            "a3a3b874-7636-4182-ba1e-f52c584494e3", "--file", raw_file.string(), "--attrs",
                            c.attributes});
    ASSERT_EQ(s.exit, 0) << s.err;
    EXPECT_EQ(ReadBytes(image), ReadBytes(twin)) << "nothing but the change is written";
  }
  TempDir dir;
  fs::path image = ImageWithSettings(dir, std::nullopt);
  FileSnapshot before(image);
  ToolResult bad = RunTool({"tune-settings", image.string(), "--set", "RatioMode=3", "--attributes", "XX"});
  EXPECT_EQ(bad.exit, 2);
  EXPECT_TRUE(before.Unchanged());
}

TEST(TuneCli, TuneRunsTheDriverWithTheImagesSettings) {
  TempDir dir;
  Settings s;
  s.Set(TuningCoreRatio, 0, 45).Set(TuningCoreVoltageMode, 0, 1).Set(TuningCoreFixedVoltage, 0, 751);
  s.Set(TuningCoreRatio, 1, 44);
  fs::path image = ImageWithSettings(dir, s);
  FileSnapshot before(image);
  ToolResult r = RunTool({"tune", image.string(), "--topology", "desktop-8c16t", "--json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  json j = json::parse(r.out);
  ASSERT_EQ(j["cores"].size(), 16u);
  EXPECT_EQ(j["cores"][0]["ratio"], 45);
  EXPECT_EQ(j["cores"][0]["voltage_mode"], 1);
  EXPECT_EQ(j["cores"][0]["voltage_mv"], 1350);
  EXPECT_EQ(j["cores"][2]["ratio"], 44) << "performance core 1 is processor 2 with sibling threads";
  EXPECT_EQ(j["cores"][1]["ratio"], 0x36);
  for (const auto &t : j["transactions"]) {
    ASSERT_TRUE(t["cpu"].is_number_integer());
    if (t["cpu"] == 1) EXPECT_EQ(t["command"], 0x1C);
  }
  EXPECT_TRUE(before.Unchanged());

  // Text mode: every transaction per processor, then the per-core state.
  ToolResult text = RunTool({"tune", image.string(), "--topology", "desktop-8c16t"});
  ASSERT_EQ(text.exit, 0) << text.err;
  EXPECT_NE(text.out.find("cpu 0 (performance)"), std::string::npos);
  EXPECT_NE(text.out.find("write command 0x1D param1 0x00 param2 0x00 data 0x0000002D"), std::string::npos)
      << text.out;

  // A topology file: the same package with processor 2 refusing the probe.
  fs::path topo = dir / "topology.json";
  std::ofstream(topo) << R"({"base": "desktop-8c16t", "processors": [{"cpu": 2, "refuse": [{"command": 28}]}]})";
  ToolResult f = RunTool({"tune", image.string(), "--topology", topo.string(), "--json"});
  ASSERT_EQ(f.exit, 0) << f.err;
  json fj = json::parse(f.out);
  EXPECT_EQ(fj["cores"][2]["ratio"], 0x36);
  EXPECT_EQ(fj["cores"][4]["ratio"], 44);
}

TEST(TuneCli, BootedVariableDriverServesTheSettings) {
  // With --boot the settings reach the tuning driver through varstore_mm's
  // own GetVariable in the SMM runtime services table: the run must be the
  // same as with the read path, and the image stays as it was.
  TempDir dir;
  Settings s;
  for (size_t i = 0; i < 8; i++) s.Set(TuningCoreRatio, i, 40 + i).Set(TuningCoreVoltageMode, i, 3).Set(TuningCoreTargetVoltage, i, 900);
  s.Set(TuningModuleRatio, 1, 36).Set(TuningRatioMode, 2).Set(TuningGroupEnable, 0, 1).Set(TuningGroupByte1, 0, 0x50);
  fs::path image = ImageWithSettings(dir, s);
  FileSnapshot before(image);
  ToolResult read = RunTool({"tune", image.string(), "--json"});
  ToolResult booted = RunTool({"tune", image.string(), "--boot", "--json"});
  ASSERT_EQ(read.exit, 0) << read.err;
  ASSERT_EQ(booted.exit, 0) << booted.err;
  EXPECT_EQ(json::parse(booted.out), json::parse(read.out));
  EXPECT_EQ(json::parse(booted.out)["cores"][4]["ratio"], 42);
  EXPECT_TRUE(before.Unchanged());
}

TEST(TuneCli, SettingsTheOperatingSystemCreatedChangeNoMailboxWord) {
  // At run time the operating system creates the settings variable (it has
  // no default) with runtime access and asks for a fixed 1499 mV at ratio 60
  // on core 0. SMI 0xAA must then do exactly what it does with no variable.
  TempDir dir;
  const fs::path image = dir / "nvram.img", empty = dir / "empty.img";
  for (const auto &i : {image, empty}) ASSERT_EQ(RunTool({"create", i.string()}).exit, 0);
  ToolResult w = RunTool({"tune-settings", image.string(), "--phase", "runtime", "--attributes", "NV+BS+RT", "--set",
                          "CoreVoltageMode[0]=1", "--set", "CoreFixedVoltage[0]=900", "--set", "CoreRatio[0]=60"});
  ASSERT_EQ(w.exit, 0) << w.err;
  EXPECT_NE(w.out.find("has runtime access (attributes 0x7 (NV+BS+RT)), which the operating system can write: the "
                       "driver ignores it and reads all fields as 0"),
            std::string::npos)
      << w.out;
  ToolResult shown = RunTool({"tune-settings", image.string(), "--phase", "runtime", "--json"});
  ASSERT_EQ(shown.exit, 0) << shown.err;
  json sj = json::parse(shown.out);
  EXPECT_EQ(sj["attributes"], 7);
  EXPECT_EQ(sj["read_by_driver"], false);
  EXPECT_EQ(sj["fields"]["CoreRatio"][0], 0);

  const std::vector<std::string> tune = {"--topology", "desktop-6c6t", "--json"};
  for (const std::vector<std::string> &how : {std::vector<std::string>{"--boot", "--phase", "runtime"},
                                              std::vector<std::string>{"--boot"}, std::vector<std::string>{}}) {
    SCOPED_TRACE(::testing::PrintToString(how));
    auto run = [&](const fs::path &i) {
      std::vector<std::string> args = {"tune", i.string()};
      args.insert(args.end(), how.begin(), how.end());
      args.insert(args.end(), tune.begin(), tune.end());
      ToolResult r = RunTool(args);
      EXPECT_EQ(r.exit, 0) << r.err;
      return json::parse(r.out);
    };
    json attacked = run(image), reference = run(empty);
    EXPECT_EQ(attacked["transactions"], reference["transactions"]);
    EXPECT_EQ(attacked["cores"][0]["ratio"], 0x36);
    EXPECT_EQ(attacked["settings"], "ignored");
  }

  // The setup program's variable (NV+BS, written before run time) still
  // programs core 0.
  ASSERT_EQ(RunTool({"tune-settings", empty.string(), "--set", "CoreVoltageMode[0]=1", "--set",
                     "CoreFixedVoltage[0]=900", "--set", "CoreRatio[0]=60"})
                .exit,
            0);
  ToolResult setup = RunTool({"tune", empty.string(), "--boot", "--topology", "desktop-6c6t", "--json"});
  ASSERT_EQ(setup.exit, 0) << setup.err;
  json j = json::parse(setup.out);
  EXPECT_EQ(j["settings"], "read");
  EXPECT_EQ(j["cores"][0]["ratio"], 60);
  EXPECT_EQ(j["cores"][0]["voltage_mode"], 1);
  EXPECT_EQ(j["cores"][0]["voltage_mv"], 1499);
}

TEST(TuneCli, FailuresAreReported) {
  TempDir dir;
  fs::path image = ImageWithSettings(dir, std::nullopt);
  ToolResult unknown = RunTool({"tune", image.string(), "--topology", "no-such-part"});
  EXPECT_EQ(unknown.exit, 2);
  EXPECT_TRUE(IsOneLineError(unknown));
  ToolResult missing = RunTool({"tune", (dir / "absent.img").string()});
  EXPECT_EQ(missing.exit, 2);
  // A run cut short by SmmStartupThisAp prints its report and fails.
  fs::path topo = dir / "failing.json";
  std::ofstream(topo) << R"({"base": "desktop-6c6t", "processors": [{"cpu": 3, "startup_failure": "0x8000000000000007"}]})";
  ToolResult cut = RunTool({"tune", image.string(), "--topology", topo.string()});
  EXPECT_EQ(cut.exit, 1);
  EXPECT_TRUE(IsOneLineError(cut));
  EXPECT_NE(cut.err.find("EFI_DEVICE_ERROR"), std::string::npos);
  EXPECT_NE(cut.out.find("cpu 2 (performance): 1 transaction"), std::string::npos) << cut.out;
  // A processor that takes its procedure and never runs it: the run ends with
  // EFI_TIMEOUT, reported like any failed run.
  fs::path silent = dir / "silent.json";
  std::ofstream(silent) << R"({"base": "desktop-6c6t", "processors": [{"cpu": 2, "never_runs": true}]})";
  ToolResult timeout = RunTool({"tune", image.string(), "--topology", silent.string()});
  EXPECT_EQ(timeout.exit, 1);
  EXPECT_TRUE(IsOneLineError(timeout));
  EXPECT_NE(timeout.err.find("EFI_TIMEOUT"), std::string::npos) << timeout.err;
  EXPECT_NE(timeout.out.find("cpu 1 (performance): 1 transaction"), std::string::npos) << timeout.out;
  // No variable at all: nothing per core.
  ToolResult none = RunTool({"tune", image.string(), "--json"});
  ASSERT_EQ(none.exit, 0) << none.err;
  json nj = json::parse(none.out);
  for (const auto &t : nj["transactions"]) EXPECT_NE(t["command"], 0x1D);
}

}  // namespace
}  // namespace varstore::tool::testing
