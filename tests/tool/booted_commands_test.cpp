// The variable commands boot the driver on the image: what they show and do
// depends on the platform phase (--phase) and the platform configuration
// (--config), the requests travel through the communication buffer, and the
// image is written only after a write that succeeded, although every boot
// itself writes to flash.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>

#include "tool_harness.h"
#include "tool_variables.h"

namespace varstore::tool::testing {
namespace {

using nlohmann::json;


fs::path Config(const TempDir &dir, const std::string &name, const std::string &text) {
  const fs::path p = dir / name;
  std::ofstream(p) << text;
  return p;
}

bool Lists(const ToolResult &r, const std::string &name) {
  const json listed = json::parse(r.out);
  for (const auto &v : listed) {
    if (v["name"] == name) return true;
  }
  return false;
}

// After exit-boot-services a variable without runtime access is neither
// listed nor readable nor writable; before it (with or without ready-to-lock)
// it is all three. A refused write leaves the file as it was.
TEST(BootedCommands, ThePhaseDecidesWhatTheDriverAnswers) {
  TempDir dir;
  const fs::path image = dir / "nvram.img";
  ASSERT_EQ(RunTool({"create", image.string(), "--backup"}).exit, 0);
  ASSERT_EQ(RunTool({"set", image.string(), "NoRt", "--guid", kVendor, "--data", "01", "--attrs", "NV+BS"}).exit, 0);
  ASSERT_EQ(RunTool({"set", image.string(), "WithRt", "--guid", kVendor, "--data", "02", "--attrs", "NV+BS+RT"}).exit,
            0);
  const struct {
    const char *phase;
    bool noRtVisible;
  } cases[] = {{"boot", true}, {"locked", true}, {"runtime", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.phase);
    FileSnapshot before(image);
    ToolResult list = RunTool({"list", image.string(), "--json", "--phase", c.phase});
    ASSERT_EQ(list.exit, 0) << list.err;
    EXPECT_EQ(Lists(list, "NoRt"), c.noRtVisible);
    EXPECT_TRUE(Lists(list, "WithRt"));
    EXPECT_TRUE(Lists(list, "HwErrRecSupport"));

    ToolResult get = RunTool({"get", image.string(), "NoRt", "--guid", kVendor, "--out", "-", "--phase", c.phase});
    EXPECT_EQ(get.exit, c.noRtVisible ? 0 : 1) << get.err;
    if (c.noRtVisible) EXPECT_EQ(get.out, "\x01");
    get = RunTool({"get", image.string(), "WithRt", "--guid", kVendor, "--out", "-", "--phase", c.phase});
    EXPECT_EQ(get.exit, 0) << get.err;
    EXPECT_EQ(get.out, "\x02");

    ToolResult query = RunTool({"query", image.string(), "--json", "--phase", c.phase});
    EXPECT_EQ(query.exit, 0) << query.err;
    EXPECT_TRUE(before.Unchanged()) << "a read wrote the image";

    // The same value again: accepted (and written) before run time; at run
    // time a variable without runtime access refuses writes.
    ToolResult set =
        RunTool({"set", image.string(), "NoRt", "--guid", kVendor, "--data", "03", "--attrs", "NV+BS", "--phase", c.phase});
    if (c.noRtVisible) {
      EXPECT_EQ(set.exit, 0) << set.err;
      ASSERT_EQ(RunTool({"set", image.string(), "NoRt", "--guid", kVendor, "--data", "01", "--attrs", "NV+BS"}).exit, 0);
    } else {
      EXPECT_EQ(set.exit, 1);
      EXPECT_TRUE(IsOneLineError(set));
      EXPECT_NE(set.err.find("EFI_INVALID_PARAMETER"), std::string::npos) << set.err;
      EXPECT_TRUE(before.Unchanged());
    }
  }
}

// Every boot writes to flash (here: the whole store from the built-in
// defaults, then HwErrRecSupport), yet only a successful write saves it.
TEST(BootedCommands, OnlyASuccessfulWriteSavesWhatTheBootWrote) {
  TempDir dir;
  const fs::path image = dir / "nvram.img";
  ASSERT_EQ(RunTool({"create", image.string(), "--size", "0x10000"}).exit, 0);
  FileSnapshot empty(image);
  const struct {
    std::vector<std::string> args;
    const char *status;
  } refused[] = {
      {{"set", image.string(), "NotAGlobal", "--data", "01"}, "EFI_INVALID_PARAMETER"},
      // No access bits: a deletion, of a variable that does not exist.
      {{"set", image.string(), "X", "--guid", kVendor, "--data", "01", "--attrs", "NV"}, "EFI_NOT_FOUND"},
      {{"delete", image.string(), "Missing", "--guid", kVendor}, "EFI_NOT_FOUND"},
      {{"set", image.string(), "Late", "--guid", kVendor, "--data", "01", "--attrs", "NV+BS", "--phase", "runtime"},
       "EFI_INVALID_PARAMETER"},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ToolResult r = RunTool(c.args);
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(IsOneLineError(r));
    EXPECT_NE(r.err.find(c.status), std::string::npos) << r.err;
    EXPECT_TRUE(empty.Unchanged());
  }
  ASSERT_EQ(RunTool({"set", image.string(), "Kept", "--guid", kVendor, "--data", "0a0b"}).exit, 0);
  ToolResult dump = RunTool({"dump", image.string(), "--json"});
  ASSERT_EQ(dump.exit, 0) << dump.err;
  std::vector<std::string> heads;
  const json d = json::parse(dump.out);
  for (const auto &r : d["records"]) {
    if (r["kind"] == "head") heads.push_back(r["name"]);
  }
  EXPECT_EQ(heads, (std::vector<std::string>{"StdDefaults", "HwErrRecSupport", "Kept"}));
}

// --config selects the platform: its hand-over StoreConfig (which an
// explicit --store-config overrides), its built-in defaults, its services.
TEST(BootedCommands, TheConfigurationSelectsThePlatform) {
  TempDir dir;
  const fs::path image = dir / "nvram.img";
  MakeFixture(image);
  FileSnapshot before(image);
  const fs::path mfg = Config(dir, "mfg.json", R"({"store_config": 1})");
  const struct {
    std::vector<std::string> extra;
    const char *store;
  } cases[] = {
      {{}, "main"},
      {{"--config", mfg.string()}, "MfgDefaults"},
      {{"--config", mfg.string(), "--store-config", "0"}, "main"},
      {{"--store-config", "1"}, "MfgDefaults"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {"get", image.string(), "Setup", "--guid", kSetup, "--json"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    ToolResult r = RunTool(args);
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["store"], c.store);
  }

  // No built-in defaults file: an empty store stays empty but for what the
  // start-up writes itself.
  const fs::path fresh = dir / "fresh.img";
  ASSERT_EQ(RunTool({"create", fresh.string()}).exit, 0);
  const fs::path bare = Config(dir, "bare.json", R"({"builtin_defaults": false})");
  ToolResult r = RunTool({"list", fresh.string(), "--config", bare.string()});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "8be4df61-93ca-11d2-aa0d-00e098032b8c-HwErrRecSupport\n");

  // Without the buffer-validation service the communication-buffer handler
  // leaves every request untouched: the status field still holds the
  // function code, which the tool reports. Nothing is written.
  const fs::path noValidation = Config(dir, "novalidation.json", R"({"buffer_validation": false})");
  const struct {
    std::vector<std::string> args;
    const char *code;
  } untouched[] = {
      {{"list", image.string()}, "0xc000000000000001"},
      {{"get", image.string(), "Lang"}, "0xc000000000000000"},
      {{"set", image.string(), "Y", "--guid", kVendor, "--data", "01"}, "0xc000000000000002"},
      {{"query", image.string()}, "0xc000000000000003"},
  };
  for (const auto &c : untouched) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--config", noValidation.string()});
    SCOPED_TRACE(args[0]);
    ToolResult u = RunTool(args);
    EXPECT_EQ(u.exit, 1);
    EXPECT_TRUE(IsOneLineError(u));
    std::string lower = u.err;
    for (char &ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(lower.find(c.code), std::string::npos) << u.err;
  }
  EXPECT_TRUE(before.Unchanged());
}

TEST(BootedCommands, BadBootOptionsAreUsageErrors) {
  TempDir dir;
  const fs::path image = dir / "nvram.img";
  MakeFixture(image);
  FileSnapshot before(image);
  const fs::path unknownKey = Config(dir, "typo.json", R"({"store_confg": 1})");
  const fs::path notJson = Config(dir, "broken.json", "{");
  const struct {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{"list", image.string(), "--phase", "later"}, "--phase"},
      {{"get", image.string(), "Lang", "--config", (dir / "missing.json").string()}, "missing.json"},
      {{"set", image.string(), "Z", "--guid", kVendor, "--data", "01", "--config", unknownKey.string()}, "store_confg"},
      {{"query", image.string(), "--config", notJson.string()}, ""},
      {{"delete", image.string(), "Lang", "--phase", ""}, "--phase"},
      {{"tune", image.string(), "--phase", "runtime"}, "--boot"},  // the tuning run without --boot does not boot
      {{"dump", image.string(), "--phase", "boot"}, "--phase"},    // dump reads the image itself
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ToolResult r = RunTool(c.args);
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(IsOneLineError(r));
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_TRUE(before.Unchanged());
}

}  // namespace
}  // namespace varstore::tool::testing

namespace varstore::tool::testing {
namespace {

// tune --boot loads the tuning driver right after varstore_mm, then takes the
// platform to the phase, then raises SMI 0xAA: at run time settings without
// runtime access are no longer readable and the cores keep their ratios.
// Settings with runtime access are never used (the operating system could
// have written them).
TEST(BootedCommands, TuneRaisesThePhaseBetweenLoadAndSmi) {
  const struct {
    const char *attributes;
    const char *phase;
    bool applied;
  } cases[] = {
      {"NV+BS", "boot", true},      {"NV+BS", "locked", true},      {"NV+BS", "runtime", false},
      {"NV+BS+RT", "boot", false},  {"NV+BS+RT", "runtime", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.attributes) + " " + c.phase);
    TempDir dir;
    const fs::path image = dir / "nvram.img";
    ASSERT_EQ(RunTool({"create", image.string()}).exit, 0);
    ASSERT_EQ(RunTool({"tune-settings", image.string(), "--set", "CoreRatio[0]=45", "--attributes", c.attributes}).exit,
              0);
    FileSnapshot before(image);
    ToolResult r = RunTool({"tune", image.string(), "--boot", "--phase", c.phase, "--topology", "desktop-6c6t", "--json"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["cores"][0]["ratio"] == 45, c.applied) << r.out.substr(0, 400);
    EXPECT_TRUE(before.Unchanged());
  }
}

}  // namespace
}  // namespace varstore::tool::testing
