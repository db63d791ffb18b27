// Variable properties from a --config machine configuration, registered as
// platform drivers register them before ready-to-lock, and the
// memory-overwrite lock as the tool's writes meet it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tool_harness.h"
#include "tools/output_format.h"
#include "tools/serve_command.h"

namespace varstore::tool::testing {
namespace {

const std::string kVendorB = "11223344-5566-7788-99aa-bbccddeeff00";
const std::string kLockGuid = "bb983ccf-151d-40e1-a07b-4a17be168292";
const std::string kMorGuid = "e20939be-32d4-41be-a150-897f85d49829";

using nlohmann::json;

// A VAR_COMM_SET_VARIABLE_PROPERTY (7) / GET_VARIABLE_PROPERTY (8) request
// as the boot-time side lays it out: GUID at 8, NameSize at 24, the 24-byte
// property at 32, the name at 56.
std::vector<uint8_t> PropertyRequest(uint8_t function, const std::u16string &name, uint16_t flags,
                                     uint32_t attributes, uint64_t min, uint64_t max) {
  static const uint8_t vendor[16] = {0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0x88, 0x77,
                                     0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00};
  std::vector<uint8_t> r(56, 0);
  auto put = [&r](size_t at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) r[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(0, 0xC000000000000000ull | function, 8);
  std::copy(std::begin(vendor), std::end(vendor), r.begin() + 8);
  put(24, 2 * (name.size() + 1), 8);
  put(32, function == 7 ? 1 : 0, 2);  // Revision: a get's record is an output
  put(34, flags, 2);
  put(36, attributes, 4);
  put(40, min, 8);
  put(48, max, 8);
  for (char16_t c : name) r.insert(r.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
  r.insert(r.end(), {0, 0});
  return r;
}

std::vector<json> Serve(const fs::path &image, const std::vector<json> &requests) {
  ServeOptions o;
  o.image = image.string();
  return ServeRequests(o, requests);
}

TEST(VariablePropertyConfig, PropertiesBindWritesFromReadyToLockOn) {
  TempDir dir;
  const fs::path image = dir / "n.img";
  ASSERT_EQ(RunTool({"create", image.string()}).exit, 0);
  const fs::path config = dir / "props.json";
  std::ofstream(config) << R"({"variable_properties": [
      {"name": "Frozen", "guid": ")" << kVendorB << R"(", "read_only": true},
      {"name": "Sized", "guid": ")" << kVendorB << R"(", "attributes": "0x7", "min_size": 2, "max_size": 4}]})";
  auto set = [&](const std::string &name, const std::string &data, const std::string &phase) {
    return RunTool({"set", image.string(), name, "--guid", kVendorB, "--data", data, "--phase", phase, "--config",
                    config.string()});
  };
  struct Case {
    std::string name, data, phase;
    int exit;
    std::string status;
  } cases[] = {
      {"Frozen", "01", "boot", 0, ""},
      {"Frozen", "02", "locked", 1, "EFI_WRITE_PROTECTED"},
      {"Sized", "0102030405", "boot", 0, ""},
      {"Sized", "0102030405", "locked", 1, "EFI_INVALID_PARAMETER"},
      {"Sized", "01", "locked", 1, "EFI_INVALID_PARAMETER"},
      {"Sized", "010203", "locked", 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name + " " + c.data + " " + c.phase);
    const FileSnapshot before(image);
    const ToolResult r = set(c.name, c.data, c.phase);
    EXPECT_EQ(r.exit, c.exit) << r.err;
    if (c.exit != 0) {
      EXPECT_TRUE(IsOneLineError(r));
      EXPECT_NE(r.err.find(c.status), std::string::npos) << r.err;
      EXPECT_TRUE(before.Unchanged());
    }
  }
  // Without the configuration the same write passes.
  EXPECT_EQ(RunTool({"set", image.string(), "Frozen", "--guid", kVendorB, "--data", "03", "--phase", "locked"}).exit, 0);

  std::ofstream(dir / "bad.json") << R"({"variable_properties": [{"name": "X", "guid": ")" << kVendorB
                                  << R"(", "min_size": 5, "max_size": 4}]})";
  const ToolResult bad = RunTool({"list", image.string(), "--config", (dir / "bad.json").string()});
  EXPECT_EQ(bad.exit, 2);
  EXPECT_TRUE(IsOneLineError(bad));
}

// The property requests of the communication buffer, sent raw through a
// serve session as the boot-time NVRAM driver sends them: a property set
// before ready-to-lock is read back and binds the operating system's writes
// from ready-to-lock on; after it a set is refused whatever it holds, and a
// get still answers.
TEST(VariablePropertyConfig, PropertyRequestsThroughServeBeforeAndAfterReadyToLock) {
  TempDir dir;
  const fs::path image = dir / "n.img";
  ASSERT_EQ(RunTool({"create", image.string()}).exit, 0);
  const std::vector<uint8_t> set = PropertyRequest(7, u"Frozen", 1, 0, 0, 16);
  const std::vector<uint8_t> get = PropertyRequest(8, u"Frozen", 0, 0, 0, 0);
  std::vector<uint8_t> truncated = PropertyRequest(7, u"Frozen", 1, 0, 0, 16);
  truncated.resize(truncated.size() - 2);  // NameSize now reaches past the end
  auto raw = [](const std::vector<uint8_t> &r) { return json{{"op", "raw"}, {"request", HexString(r)}}; };
  auto write = [](const std::string &data) {
    return json{{"op", "set"}, {"name", "Frozen"}, {"guid", kVendorB}, {"attributes", "NV+BS"}, {"data", data}};
  };
  const std::vector<json> r = Serve(image, {raw(truncated), raw(set), raw(get), write("01"), json{{"op", "ready-to-lock"}},
                                            write("02"), raw(get), raw(set), raw(truncated),
                                            json{{"op", "get"}, {"name", "Frozen"}, {"guid", kVendorB}}});
  ASSERT_EQ(r.size(), 10u);
  auto status = [](const json &reply) { return reply["response"].get<std::string>().substr(0, 16); };
  const std::string success = "0000000000000000", invalid = "0200000000000080", denied = "0f00000000000080";
  EXPECT_EQ(status(r[0]), invalid) << r[0].dump();
  EXPECT_EQ(status(r[1]), success) << r[1].dump();
  // The get answers the record as it was set, at offset 32, and leaves the
  // name as it was.
  std::vector<uint8_t> answered = set;
  std::fill_n(answered.begin(), 8, 0);
  EXPECT_EQ(r[2]["response"], HexString(answered));
  EXPECT_EQ(r[3]["status"], "EFI_SUCCESS");
  EXPECT_EQ(r[4]["status"], "EFI_SUCCESS");
  EXPECT_EQ(r[5]["status"], "EFI_WRITE_PROTECTED");
  EXPECT_EQ(r[6]["response"], HexString(answered));
  EXPECT_EQ(status(r[7]), denied) << "registration closed";
  EXPECT_EQ(status(r[8]), denied) << "the phase is told before the request is looked at";
  EXPECT_EQ(r[9]["data"], "01");
}

// A key lock holds for the session it was made in: the file keeps the lock
// variable's 2, never the key, and the next boot's ready-to-lock writes it
// back to 0.
TEST(VariablePropertyConfig, TheMemoryOverwriteLockLastsOneBoot) {
  TempDir dir;
  const fs::path image = dir / "n.img";
  ASSERT_EQ(RunTool({"create", image.string()}).exit, 0);
  const std::string key = "8877665544332211";
  ToolResult r = RunTool({"set", image.string(), "MemoryOverwriteRequestControlLock", "--guid", kLockGuid, "--data",
                          key, "--phase", "locked"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::vector<uint8_t> bytes = ReadBytes(image);
  const std::vector<uint8_t> keyBytes = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(std::search(bytes.begin(), bytes.end(), keyBytes.begin(), keyBytes.end()), bytes.end());
  r = RunTool({"get", image.string(), "MemoryOverwriteRequestControlLock", "--guid", kLockGuid, "--json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("\"02\""), std::string::npos) << r.out;
  r = RunTool({"get", image.string(), "MemoryOverwriteRequestControlLock", "--guid", kLockGuid, "--json", "--phase",
               "locked"});
  EXPECT_NE(r.out.find("\"00\""), std::string::npos) << r.out;
  r = RunTool({"set", image.string(), "MemoryOverwriteRequestControl", "--guid", kMorGuid, "--data", "10", "--phase",
               "locked"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("EFI_INVALID_PARAMETER"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace varstore::tool::testing
