// The write commands say what the driver did: a write it turned into a
// deletion is reported as one, a volatile value as not in the image, a
// refusal with its status and the reason the tool can find, a store rebuild
// as such; --dry-run reports the same on the simulated flash and writes
// nothing.
#include <gtest/gtest.h>

#include <regex>

#include "tool_harness.h"
#include "tool_variables.h"

namespace varstore::tool::testing {
namespace {

using nlohmann::json;


bool Has(const std::string &text, const std::string &piece) { return text.find(piece) != std::string::npos; }

// A booted 64 KiB image: the reference defaults (Timeout, Setup ... in
// StdDefaults), HwErrRecSupport, and one vendor variable of each kind.
fs::path BootedImage(const TempDir &dir, const std::string &name = "nvram.img") {
  const fs::path image = dir / name;
  EXPECT_EQ(RunTool({"create", image.string(), "--size", "64K", "--backup"}).exit, 0);
  EXPECT_EQ(RunTool({"set", image.string(), "NoRt", "--guid", kVendor, "--data", "01", "--attrs", "NV+BS"}).exit, 0);
  EXPECT_EQ(RunTool({"set", image.string(), "WithRt", "--guid", kVendor, "--data", "02", "--attrs", "NV+BS+RT"}).exit, 0);
  return image;
}

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

std::string Hex(const std::vector<uint8_t> &b) {
  static const char *d = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) s += {d[v >> 4], d[v & 15]};
  return s;
}

TEST(HonestResults, WritesTheDriverTurnsIntoDeletionsOrKeepsInMemorySayWhatTheyAre) {
  TempDir dir;
  const fs::path image = BootedImage(dir);
  ASSERT_EQ(RunTool({"set", image.string(), "Gone1", "--guid", kVendor, "--data", "01", "--attrs", "NV+BS"}).exit, 0);
  ASSERT_EQ(RunTool({"set", image.string(), "Gone2", "--guid", kVendor, "--data", "01", "--attrs", "NV+BS"}).exit, 0);
  const struct {
    std::vector<std::string> args;
    const char *says;
  } deletions[] = {
      {{"set", image.string(), "Gone1", "--guid", kVendor, "--data", "", "--attrs", "NV+BS"}, "empty data"},
      {{"set", image.string(), "Gone2", "--guid", kVendor, "--data", "07", "--attrs", "NV"}, "attributes without BS"},
  };
  for (const auto &c : deletions) {
    SCOPED_TRACE(c.says);
    ToolResult r = RunTool(c.args);
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out.rfind("deleted " + kVendor + "-Gone", 0), 0u) << r.out;
    EXPECT_TRUE(Has(r.out, c.says)) << r.out;
    EXPECT_FALSE(Has(r.out, "set ")) << r.out;
    EXPECT_EQ(RunTool({"get", image.string(), c.args[2], "--guid", kVendor}).exit, 1);
  }

  // A volatile value never reaches the image: the file stays as it was.
  FileSnapshot before(image);
  ToolResult r = RunTool({"set", image.string(), "Vol", "--guid", kVendor, "--data", "0102", "--attrs", "BS+RT"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "set " + kVendor + "-Vol (2 bytes, BS+RT)")) << r.out;
  EXPECT_TRUE(Has(r.out, "only until the next boot and is not in the image")) << r.out;
  EXPECT_TRUE(before.Unchanged());
  EXPECT_EQ(RunTool({"get", image.string(), "Vol", "--guid", kVendor}).exit, 1);
  // Nor does the value a variable already holds.
  r = RunTool({"set", image.string(), "WithRt", "--guid", kVendor, "--data", "02", "--attrs", "NV+BS+RT"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "nothing to program; flash: 0 bytes programmed, 0 erases (0 blocks); the image was not "
                         "changed\n"))
      << r.out;
  EXPECT_TRUE(before.Unchanged());

  // A deletion that uncovers a default says so; the default then answers.
  const std::string value = Hex(Bytes(8, 1));
  ASSERT_EQ(RunTool({"set", image.string(), "Setup", "--guid", kSetup, "--data", value, "--attrs", "NV+BS"}).exit, 0);
  r = RunTool({"delete", image.string(), "Setup", "--guid", kSetup});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "deleted " + kSetup + "-Setup")) << r.out;
  EXPECT_TRUE(Has(r.out, "its default in StdDefaults is visible again")) << r.out;
  r = RunTool({"get", image.string(), "Setup", "--guid", kSetup, "--json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["store"], "StdDefaults");
  EXPECT_NE(json::parse(r.out)["data"], value);
  // Without a default there is nothing to uncover.
  r = RunTool({"delete", image.string(), "WithRt", "--guid", kVendor});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_FALSE(Has(r.out, "default")) << r.out;
}

// Every refusal: exit 1, one line with the status and the reason, the file
// as it was.
TEST(HonestResults, EveryRefusalSaysWhy) {
  TempDir dir;
  const fs::path image = BootedImage(dir);
  const std::string img = image.string();
  const struct {
    std::vector<std::string> args;
    const char *status;
    const char *reason;
  } cases[] = {
      {{"set", img, "Timeout", "--data", "0500", "--attrs", "NV+BS"}, "EFI_INVALID_PARAMETER",
       ": the existing variable has attributes 0x7 (NV+BS+RT)"},
      {{"set", img, "NoRt", "--guid", kVendor, "--data", "05", "--attrs", "NV+BS+RT"}, "EFI_INVALID_PARAMETER",
       ": the existing variable has attributes 0x3 (NV+BS)"},
      {{"set", img, "NotAGlobal", "--data", "01"}, "EFI_INVALID_PARAMETER",
       ": 'NotAGlobal' is not a UEFI global variable"},
      {{"set", img, "BootCurrent", "--data", "0100"}, "EFI_INVALID_PARAMETER",
       ": BootCurrent takes the attributes 0x6 (BS+RT)"},
      {{"set", img, "Timeout", "--data", "05"}, "EFI_INVALID_PARAMETER", ": Timeout holds exactly 2 bytes"},
      {{"set", img, "NoRt", "--guid", kVendor, "--data", "05", "--attrs", "NV+BS", "--phase", "runtime"},
       "EFI_INVALID_PARAMETER",
       ": the existing variable has attributes 0x3 (NV+BS): without runtime access it cannot be changed after "
       "exit-boot-services"},
      {{"set", img, "Late", "--guid", kVendor, "--data", "01", "--attrs", "NV+BS", "--phase", "runtime"},
       "EFI_INVALID_PARAMETER", ": no runtime access: after exit-boot-services only variables with RT can be written"},
      {{"set", img, "Late", "--guid", kVendor, "--data", "01", "--attrs", "BS+RT", "--phase", "runtime"},
       "EFI_INVALID_PARAMETER", ": no volatile variable can be written after exit-boot-services"},
      {{"set", img, "Signed", "--guid", kVendor, "--data", "01", "--attrs", "NV+BS+RT+TA"}, "EFI_SECURITY_VIOLATION",
       ": malformed descriptor: 1 byte of data, an EFI_VARIABLE_AUTHENTICATION_2 descriptor alone takes 40"},
      {{"set", img, "Counted", "--guid", kVendor, "--data", "01", "--attrs", "NV+BS+RT+AW"}, "EFI_UNSUPPORTED",
       ": count-based authenticated writes (AW) are never accepted"},
      {{"delete", img, "Missing", "--guid", kVendor}, "EFI_NOT_FOUND", ": there is no such variable to delete"},
      {{"set", img, "Missing", "--guid", kVendor, "--data", "01", "--attrs", "NV"}, "EFI_NOT_FOUND",
       ": there is no such variable to delete (a write without BS deletes)"},
      {{"delete", img, "Setup", "--guid", kSetup}, "EFI_NOT_FOUND",
       ": only its default in StdDefaults exists, and a default cannot be deleted"},
      {{"set", img, "NvramMailBox", "--guid", "45AC8863-E3FA-4A38-A23C-00BCD10CBD50", "--data", "00", "--attrs",
        "NV+BS+RT", "--phase", "runtime"},
       "EFI_WRITE_PROTECTED", ": NvramMailBox is the boot-time driver's hand-over to the start-up"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FileSnapshot before(image);
    ToolResult r = RunTool(c.args);
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(IsOneLineError(r));
    EXPECT_TRUE(Has(r.err, std::string(c.status) + c.reason)) << r.err;
    EXPECT_TRUE(before.Unchanged());
  }
}

// A value too large for the store names the largest that fits now, and that
// one does fit.
TEST(HonestResults, AFullStoreTellsTheLargestValueThatFits) {
  TempDir dir;
  const fs::path image = BootedImage(dir);
  ASSERT_EQ(RunTool({"set", image.string(), "Fill", "--guid", kVendor, "--data", Hex(Bytes(40000, 3)), "--attrs",
                     "NV+BS"})
                .exit,
            0);
  FileSnapshot before(image);
  ToolResult r = RunTool({"set", image.string(), "Big", "--guid", kVendor, "--data", Hex(Bytes(30000, 5)), "--attrs",
                          "NV+BS"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(IsOneLineError(r));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("EFI_OUT_OF_RESOURCES: the value is 30000 bytes; the largest "
                                                     "that fits now is ([0-9]+) bytes")))
      << r.err;
  EXPECT_TRUE(before.Unchanged());
  const size_t fits = std::stoul(m[1]);
  ASSERT_GT(fits, 1000u);
  ASSERT_LT(fits, 30000u);
  r = RunTool({"set", image.string(), "Big", "--guid", kVendor, "--data", Hex(Bytes(fits, 5)), "--attrs", "NV+BS"});
  EXPECT_EQ(r.exit, 0) << r.err;

  // A default with other attributes is no reason for a refusal: the new
  // value only does not fit.
  r = RunTool({"set", image.string(), "Setup", "--guid", kSetup, "--data", Hex(Bytes(30000, 6)), "--attrs",
               "NV+BS+RT"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(Has(r.err, "EFI_OUT_OF_RESOURCES: the value is 30000 bytes; the largest that fits now is")) << r.err;
  EXPECT_FALSE(Has(r.err, "existing variable")) << r.err;
}

// The flash figures of a dry run, and of the real run after it.
struct Figures {
  uint64_t programmed = 0, erases = 0, blocks = 0;
  bool operator==(const Figures &) const = default;
};
Figures FiguresOf(const std::string &out) {
  std::smatch m;
  Figures f;
  if (std::regex_search(out, m, std::regex("flash: ([0-9]+) bytes? programmed, ([0-9]+) erases? \\(([0-9]+) blocks?\\)"))) {
    f = {std::stoull(m[1]), std::stoull(m[2]), std::stoull(m[3])};
  } else {
    ADD_FAILURE() << "no flash figures in: " << out;
  }
  return f;
}

// A dry run does the operation on the simulated flash exactly as the real
// run does (the same figures, the same outcome) and leaves the file alone.
TEST(HonestResults, DryRunsTellWhatWouldHappenAndLeaveTheFileUntouched) {
  TempDir dir;
  const fs::path image = BootedImage(dir);
  const std::string img = image.string();
  // A 25000-byte value and its superseded first value fill most of the
  // 64 KiB store: a third value needs a reclaim. Timeout differs from its
  // default, which restore-defaults brings back.
  for (uint8_t seed : {1, 2}) {
    ASSERT_EQ(RunTool({"set", img, "Big", "--guid", kVendor, "--data", Hex(Bytes(25000, seed)), "--attrs", "NV+BS"})
                  .exit,
              0);
  }
  ASSERT_EQ(RunTool({"set", img, "Timeout", "--data", "0900"}).exit, 0);
  const struct {
    std::vector<std::string> args;
    const char *dry;   // what the dry run says
    const char *real;  // what the real run then says
  } cases[] = {
      {{"set", img, "Small", "--guid", kVendor, "--data", "0102", "--attrs", "NV+BS"},
       "dry run: would set " /* ... */, "written to the free space"},
      {{"set", img, "Big", "--guid", kVendor, "--data", Hex(Bytes(25000, 3)), "--attrs", "NV+BS"},
       "needs a reclaim: the store is rebuilt", "the store was rebuilt (reclaim)"},
      {{"delete", img, "NoRt", "--guid", kVendor}, "dry run: would delete", "marked deleted in place"},
      {{"restore-defaults", img}, "dry run: would restore the defaults", "restored the defaults"},
      {{"reclaim", img}, "dry run: reclaim would free", "reclaimed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FileSnapshot before(image);
    std::vector<std::string> dry = c.args;
    dry.push_back("--dry-run");
    ToolResult d = RunTool(dry);
    ASSERT_EQ(d.exit, 0) << d.err;
    EXPECT_TRUE(Has(d.out, c.dry)) << d.out;
    EXPECT_TRUE(Has(d.out, "the image was not changed")) << d.out;
    EXPECT_TRUE(before.Unchanged());
    ToolResult r = RunTool(c.args);
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(Has(r.out, c.real)) << r.out;
    EXPECT_FALSE(before.Unchanged());
    EXPECT_EQ(FiguresOf(d.out), FiguresOf(r.out));
  }
  // A write that would fail says so with its status, exit 1.
  FileSnapshot before(image);
  ToolResult r = RunTool({"set", img, "Timeout", "--data", "05", "--dry-run"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(IsOneLineError(r));
  EXPECT_TRUE(Has(r.err, "would fail: EFI_INVALID_PARAMETER: Timeout holds exactly 2 bytes; dry run")) << r.err;
  EXPECT_TRUE(before.Unchanged());

  // update --dry-run writes neither image.
  const fs::path fresh = BootedImage(dir, "new.img");
  FileSnapshot freshBefore(fresh);
  r = RunTool({"update", img, fresh.string(), "--commit", "--dry-run"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "dry run: would merge")) << r.out;
  EXPECT_TRUE(Has(r.out, "neither image was changed")) << r.out;
  EXPECT_TRUE(before.Unchanged());
  EXPECT_TRUE(freshBefore.Unchanged());
}

std::vector<std::string> Names(const json &list) {
  std::vector<std::string> out;
  for (const auto &v : list) out.push_back(v["name"]);
  std::sort(out.begin(), out.end());
  return out;
}

// restore-defaults and update list what became of every variable: carried
// with its value, reset (to a default, or to the new image's value), dropped.
TEST(HonestResults, RebuildsListWhatTheyCarriedResetAndDropped) {
  TempDir dir;
  const fs::path image = BootedImage(dir);
  const std::string img = image.string();
  ASSERT_EQ(RunTool({"set", img, "Timeout", "--data", "0900"}).exit, 0);        // has a default
  ASSERT_EQ(RunTool({"set", img, "BootOrder", "--data", "0100"}).exit, 0);      // preserved
  ASSERT_EQ(RunTool({"set", img, "Setup", "--guid", kSetup, "--data", "0a0b0c0d", "--attrs", "NV+BS"}).exit, 0);

  ToolResult r = RunTool({"restore-defaults", img, "--json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  json j = json::parse(r.out);
  EXPECT_EQ(Names(j["reset"]), (std::vector<std::string>{"Setup", "Timeout"}));
  EXPECT_EQ(Names(j["dropped"]), std::vector<std::string>{});
  const std::vector<std::string> carried = Names(j["carried"]);
  for (const char *kept : {"BootOrder", "NoRt", "WithRt", "StdDefaults", "HwErrRecSupport"}) {
    EXPECT_NE(std::find(carried.begin(), carried.end(), kept), carried.end()) << kept << " in " << j["carried"];
  }
  EXPECT_GT(j["flash"]["bytes_programmed"].get<uint64_t>(), 0u);
  r = RunTool({"get", img, "Timeout", "--json"});
  ASSERT_EQ(r.exit, 0);
  EXPECT_EQ(json::parse(r.out)["store"], "StdDefaults");

  // The text form names every variable under its heading.
  ASSERT_EQ(RunTool({"set", img, "Timeout", "--data", "0900"}).exit, 0);
  r = RunTool({"restore-defaults", img, "--dry-run"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "would be reset (reads its default): 1\n  8be4df61-93ca-11d2-aa0d-00e098032b8c-Timeout\n"))
      << r.out;

  // The new firmware's image holds its own Timeout; only the preserved
  // variables come along.
  const fs::path fresh = dir / "new.img";
  ASSERT_EQ(RunTool({"create", fresh.string(), "--size", "64K"}).exit, 0);
  ASSERT_EQ(RunTool({"set", fresh.string(), "Timeout", "--data", "0300"}).exit, 0);
  r = RunTool({"update", img, fresh.string(), "--json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  j = json::parse(r.out);
  const std::vector<std::string> reset = Names(j["reset"]), dropped = Names(j["dropped"]);
  EXPECT_NE(std::find(reset.begin(), reset.end(), "Timeout"), reset.end()) << j.dump();
  EXPECT_NE(std::find(dropped.begin(), dropped.end(), "NoRt"), dropped.end()) << j.dump();
  EXPECT_NE(std::find(dropped.begin(), dropped.end(), "WithRt"), dropped.end()) << j.dump();
  const std::vector<std::string> moved = Names(j["carried"]);
  EXPECT_NE(std::find(moved.begin(), moved.end(), "BootOrder"), moved.end()) << j.dump();
  r = RunTool({"get", fresh.string(), "BootOrder", "--out", "-"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, std::string("\x01\x00", 2));
}

// create refuses what the reference machine cannot boot and says the limit;
// the largest size it accepts boots. Sizes take K and M.
TEST(HonestResults, CreateKnowsTheLargestAreaThePlatformBoots) {
  TempDir dir;
  const fs::path largest = dir / "largest.img";
  ToolResult r = RunTool({"create", largest.string(), "--size", "0x7F7000"});
  ASSERT_EQ(r.exit, 0) << r.err;
  r = RunTool({"list", largest.string()});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.err, "") << "the driver did not start on the largest size create accepts";
  fs::remove(largest);

  for (const char *size : {"0x7F8000", "8M", "0x800000"}) {
    SCOPED_TRACE(size);
    const fs::path image = dir / "toolarge.img";
    r = RunTool({"create", image.string(), "--size", size});
    EXPECT_EQ(r.exit, 2);
    EXPECT_TRUE(IsOneLineError(r));
    EXPECT_TRUE(Has(r.err, "at most 0x7f7000 bytes")) << r.err;
    EXPECT_FALSE(fs::exists(image));
  }
  // The limit is the driver's: an area one block larger (written by the
  // fixture generator) does not start.
  const fs::path beyond = dir / "beyond.img";
  MakeFixture(beyond, "--size 0x7F8000");
  r = RunTool({"list", beyond.string()});
  EXPECT_TRUE(Has(r.err, "did not start")) << r.err;
  EXPECT_TRUE(Has(r.err, "EFI_OUT_OF_RESOURCES")) << r.err;

  const struct {
    const char *size;
    uint64_t bytes;
  } suffixed[] = {{"64K", 0x10000}, {"64k", 0x10000}, {"1M", 0x100000}, {"0x10K", 0x4000}, {"7M", 0x700000}};
  for (const auto &c : suffixed) {
    SCOPED_TRACE(c.size);
    const fs::path image = dir / "sized.img";
    fs::remove(image);
    r = RunTool({"create", image.string(), "--size", c.size});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(fs::file_size(image), c.bytes);
  }
  for (const char *bad : {"K", "1.5M", "1G", "1KK", "-1K"}) {
    SCOPED_TRACE(bad);
    r = RunTool({"create", (dir / "bad.img").string(), "--size", bad});
    EXPECT_EQ(r.exit, 2);
    EXPECT_TRUE(IsOneLineError(r));
  }
}

// One spelling of the attributes option everywhere, --attributes accepted as
// well; --version.
TEST(HonestResults, AttributesAreSpelledAlikeAndTheVersionIsKnown) {
  TempDir dir;
  const fs::path image = BootedImage(dir);
  const std::string img = image.string();
  for (const char *option : {"--attrs", "--attributes"}) {
    SCOPED_TRACE(option);
    EXPECT_EQ(RunTool({"set", img, "Spelled", "--guid", kVendor, "--data", "01", option, "NV+BS"}).exit, 0);
    ToolResult q = RunTool({"query", img, option, "BS+RT", "--json"});
    EXPECT_EQ(q.exit, 0) << q.err;
    EXPECT_EQ(json::parse(q.out)["maximum_storage"], 0x10000);  // the volatile store
    ToolResult t = RunTool({"tune-settings", img, "--set", "CoreRatio[0]=40", option, "NV+BS+RT"});
    EXPECT_EQ(t.exit, 0) << t.err;
  }
  ToolResult v = RunTool({"--version"});
  EXPECT_EQ(v.exit, 0);
  EXPECT_TRUE(std::regex_match(v.out, std::regex("varstore [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << v.out;
}

// tune says when the tuning driver got no settings: absent from the image,
// or hidden from the phase it read them in.
TEST(HonestResults, TuneSaysWhenItRanWithZeroSettings) {
  TempDir dir;
  const fs::path image = dir / "nvram.img";
  ASSERT_EQ(RunTool({"create", image.string()}).exit, 0);
  for (const bool boot : {false, true}) {
    std::vector<std::string> args = {"tune", image.string(), "--topology", "desktop-6c6t"};
    if (boot) args.push_back("--boot");
    ToolResult r = RunTool(args);
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "VARSTORE_OCMR_SETTINGS_NAME is absent: the tuning driver ran with zero settings")) << r.out;
    args.push_back("--json");
    r = RunTool(args);
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["settings"], "absent");
  }
  ASSERT_EQ(RunTool({"tune-settings", image.string(), "--set", "CoreRatio[0]=45", "--attrs", "NV+BS"}).exit, 0);
  ToolResult r = RunTool({"tune", image.string(), "--topology", "desktop-6c6t", "--boot", "--phase", "runtime"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "(attributes 0x3 (NV+BS)) is not visible in the runtime phase: the tuning driver ran with "
                         "zero settings"))
      << r.out;
  r = RunTool({"tune", image.string(), "--topology", "desktop-6c6t", "--boot", "--json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["settings"], "read");
  r = RunTool({"tune", image.string(), "--topology", "desktop-6c6t"});
  EXPECT_FALSE(Has(r.out, "zero settings")) << r.out;
  // Read, but ignored: settings with runtime access, with and without --boot.
  const fs::path created = dir / "created.img";
  ASSERT_EQ(RunTool({"create", created.string()}).exit, 0);
  ASSERT_EQ(RunTool({"tune-settings", created.string(), "--set", "CoreRatio[0]=45", "--attrs", "NV+BS+RT",
                     "--phase", "runtime"})
                .exit,
            0);
  for (const bool boot : {false, true}) {
    std::vector<std::string> args = {"tune", created.string(), "--topology", "desktop-6c6t"};
    if (boot) args.insert(args.end(), {"--boot", "--phase", "runtime"});
    r = RunTool(args);
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "VARSTORE_OCMR_SETTINGS_NAME has runtime access (attributes 0x7 (NV+BS+RT)), which the "
                           "operating system can write: the tuning driver ignored it and ran with zero settings"))
        << r.out;
    args.push_back("--json");
    r = RunTool(args);
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["settings"], "ignored");
  }
}

}  // namespace
}  // namespace varstore::tool::testing
