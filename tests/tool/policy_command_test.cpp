// The variable-policy engine from outside: `varstore policy` listing what the
// booted driver holds, and raw "VCPC" SMIs through `varstore serve` that
// register, dump and lock policies as the operating system's side would,
// followed by a write the registered policy refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "mm_interfaces/policy_comm_handler.h"
#include "mm_interfaces/variable_policy.h"
#include "tool_harness.h"
#include "tools/command.h"
#include "tools/driver_session.h"
#include "tools/output_format.h"
#include "tools/serve_command.h"
#include "tools/var_naming.h"

namespace varstore::tool::testing {
namespace {

using nlohmann::json;

// Namespace of the configured and registered policies and of the variables written against them,
// so the two start-up policies, which lie in other namespaces, never judge those writes.
const std::string kVendorB = "11223344-5566-7788-99aa-bbccddeeff00";
// Sent as the "handler" of each smi request, which is how serve finds the policy engine's handler.
const std::string kPolicyHandler = "da1b0d11-d1a7-46c4-9dc9-f3714875c6eb";

// Runs the command once per phase and expects the same two policies each time. One snapshot taken
// before the first run is compared after the last, so a write in any phase or in text mode fails
// the test.
TEST(PolicyCommand, ListsWhatStartUpLockedInEveryPhaseAndNeverWritesTheFile) {
  TempDir dir;
  const fs::path image = dir / "nvram.img";
  MakeFixture(image);
  const FileSnapshot before(image);
  for (const char *phase : kPhaseNames) {
    SCOPED_TRACE(phase);
    ToolResult r = RunTool({"policy", image.string(), "--json", "--phase", phase});
    ASSERT_EQ(r.exit, 0) << r.err;
    const json j = json::parse(r.out);
    EXPECT_EQ(j["phase"], phase);
    ASSERT_EQ(j["policies"].size(), 2u);
    // Compares the whole object, so a missing or additional key fails too. A max_size of null
    // stands for no upper limit.
    EXPECT_EQ(j["policies"][0],
              (json{{"namespace", "8be4df61-93ca-11d2-aa0d-00e098032b8c"}, {"name", "HwErrRecSupport"},
                    {"min_size", 0}, {"max_size", nullptr}, {"attributes_must_have", "0x00000000"},
                    {"attributes_cant_have", "0x00000000"}, {"lock", "now"}}));
    EXPECT_EQ(j["policies"][1]["name"], "QelPeiVarStr");
    EXPECT_EQ(j["policies"][1]["namespace"], "01368881-c4ad-4b1d-b631-d57a8ec8db6b");
    // Two 44-byte headers plus the names as UTF-16 with their terminators: HwErrRecSupport is 15 +
    // 1 units and QelPeiVarStr 12 + 1, so 88 + 32 + 26 = 146 bytes.
    EXPECT_EQ(j["table_size"], 2 * 44 + 2 * 16 + 2 * 13);
  }
  ToolResult text = RunTool({"policy", image.string()});
  ASSERT_EQ(text.exit, 0) << text.err;
  EXPECT_NE(text.out.find("2 policies (146 bytes) after boot"), std::string::npos) << text.out;
  // The text form of the first entry above: sizes 0 to null print as "any", and each zero
  // attribute mask as "-".
  EXPECT_NE(text.out.find("8be4df61-93ca-11d2-aa0d-00e098032b8c  HwErrRecSupport  any   -          -           now"),
            std::string::npos)
      << text.out;
  EXPECT_TRUE(before.Unchanged());
}

TEST(PolicyCommand, UnusableInputIsAOneLineUsageError) {
  TempDir dir;
  ToolResult missing = RunTool({"policy", (dir / "none.img").string()});
  EXPECT_EQ(missing.exit, 2);
  EXPECT_TRUE(IsOneLineError(missing));
  const fs::path image = dir / "nvram.img";
  MakeFixture(image);
  ToolResult phase = RunTool({"policy", image.string(), "--phase", "later"});
  EXPECT_EQ(phase.exit, 2);
  EXPECT_TRUE(IsOneLineError(phase));
}

// Policies from a --config machine configuration are registered as platform
// drivers register theirs before ready-to-lock: `policy` lists them after
// the start-up's, in the same form as the configuration gives them, and from
// `--phase locked` on they judge the tool's writes.
TEST(PolicyCommand, ConfiguredPoliciesAreListedAndBindWritesFromReadyToLock) {
  TempDir dir;
  const fs::path image = dir / "nvram.img";
  ASSERT_EQ(RunTool({"create", image.string()}).exit, 0);
  // One policy for each of three lock types, written with every key the listing prints so that the
  // two can be compared as they are. "Slot##" and the nameless policy overlap: both could judge
  // Slot0A, and the cases below tell them apart by their size limits, 4 and 8.
  const json policies = json::array(
      {{{"namespace", kVendorB}, {"name", "Sealed"}, {"min_size", 0}, {"max_size", nullptr},
        {"attributes_must_have", "0x00000000"}, {"attributes_cant_have", "0x00000000"}, {"lock", "now"}},
       {{"namespace", kVendorB}, {"name", "Slot##"}, {"min_size", 1}, {"max_size", 4},
        {"attributes_must_have", "0x00000001"}, {"attributes_cant_have", "0x00000004"}, {"lock", "on-create"}},
       {{"namespace", kVendorB}, {"name", nullptr}, {"min_size", 0}, {"max_size", 8},
        {"attributes_must_have", "0x00000000"}, {"attributes_cant_have", "0x00000000"}, {"lock", "on-var-state"},
        {"lock_state", {{"namespace", kVendorB}, {"name", "GuardState"}, {"value", 1}}}}});
  const fs::path config = dir / "policies.json";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // tool reads it.
  std::ofstream(config) << json{{"variable_policies", policies}}.dump();
  ToolResult r = RunTool({"policy", image.string(), "--json", "--config", config.string()});
  ASSERT_EQ(r.exit, 0) << r.err;
  const json listed = json::parse(r.out)["policies"];
  ASSERT_EQ(listed.size(), 5u);
  // The first two entries are the start-up's, so the configured ones begin at index 2, in
  // configuration order.
  for (size_t i = 0; i < 3; i++) EXPECT_EQ(listed[2 + i], policies[i]) << i;

  // Each call is a separate run of the tool: the variables carry over in the image, while the
  // policies come from the configuration again and must be passed every time.
  auto set = [&](const std::string &name, const std::string &data, const std::string &phase,
                 const std::string &attrs = "NV+BS") {
    return RunTool({"set", image.string(), name, "--guid", kVendorB, "--data", data, "--attrs", attrs, "--phase",
                    phase, "--config", config.string()});
  };
  // The rows run in order on one image and build on each other. Five bytes for Slot0A exceed the 4
  // of "Slot##" but not the nameless policy's 8, so the more specific one decides. The first
  // accepted Slot0A creates the variable, and on-create then refuses the next write. Writing
  // GuardState likewise locks Other.
  struct Case {
    std::string name, data, phase, attrs;
    int exit;
    std::string status;
  } cases[] = {
      {"Sealed", "01", "boot", "NV+BS", 0, ""},  // nothing is checked before ready-to-lock
      {"Sealed", "02", "locked", "NV+BS", 1, "EFI_WRITE_PROTECTED"},
      {"Slot0A", "0102030405", "locked", "NV+BS", 1, "EFI_INVALID_PARAMETER"},
      {"Slot0A", "01", "locked", "NV+BS+RT", 1, "EFI_INVALID_PARAMETER"},
      {"Slot0A", "01", "locked", "NV+BS", 0, ""},
      {"Slot0A", "02", "locked", "NV+BS", 1, "EFI_WRITE_PROTECTED"},
      {"Other", "010203040506070809", "locked", "NV+BS", 1, "EFI_INVALID_PARAMETER"},
      {"Other", "01", "locked", "NV+BS", 0, ""},
      {"GuardState", "01", "locked", "NV+BS", 0, ""},  // the nameless policy locks on GuardState = 1 ...
      {"Other", "02", "locked", "NV+BS", 1, "EFI_WRITE_PROTECTED"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name + " " + c.data + " " + c.phase + " " + c.attrs);
    // Taken anew for each row, because the accepted writes before it have changed the image.
    const FileSnapshot before(image);
    const ToolResult w = set(c.name, c.data, c.phase, c.attrs);
    EXPECT_EQ(w.exit, c.exit) << w.err;
    if (c.exit != 0) {
      EXPECT_TRUE(IsOneLineError(w));
      EXPECT_NE(w.err.find(c.status), std::string::npos) << w.err;
      EXPECT_TRUE(before.Unchanged());
    }
  }

  std::ofstream(dir / "bad.json") << R"({"variable_policies": [{"namespace": ")" << kVendorB
                                  << R"(", "lock": "sometimes"}]})";
  const ToolResult bad = RunTool({"policy", image.string(), "--config", (dir / "bad.json").string()});
  EXPECT_EQ(bad.exit, 2);
  EXPECT_TRUE(IsOneLineError(bad));
}

// ---- Through serve ---------------------------------------------------------------

std::vector<uint8_t> Vcpc(uint32_t command, std::vector<uint8_t> params = {}, size_t size = 0) {
  // Zero-filled, so header fields not set below, the Result among them, go out as 0.
  std::vector<uint8_t> r(VCPC_HEADER_SIZE, 0);
  std::memcpy(r.data(), "VCPC", 4);
  r[VCPC_REVISION_OFFSET] = 1;
  // Stores the low byte only, so a command must be below 256.
  r[VCPC_COMMAND_OFFSET] = static_cast<uint8_t>(command);
  r.insert(r.end(), params.begin(), params.end());
  // Pads short requests up to the command's minimum size; a longer one is never cut.
  if (r.size() < size) r.resize(size, 0);
  return r;
}

// A POLICY_LOCK_NOW policy for `name` under kVendorB, at most 4 bytes.
std::vector<uint8_t> LockNowEntry(const std::u16string &name) {
  std::vector<uint8_t> e(POLICY_ENTRY_HEADER_SIZE, 0);
  // The name counts with its terminator: "Sealed" adds 2 * (6 + 1) = 14 bytes to the header.
  const size_t size = POLICY_ENTRY_HEADER_SIZE + 2 * (name.size() + 1);
  e[POLICY_ENTRY_VERSION + 2] = 1;  // 0x00010000
  // Only the low byte is written, so names must stay short enough for the entry to fit in 255
  // bytes.
  e[POLICY_ENTRY_SIZE] = static_cast<uint8_t>(size);
  e[POLICY_ENTRY_OFFSET_TO_NAME] = POLICY_ENTRY_HEADER_SIZE;
  const EFI_GUID g = *ParseGuid(kVendorB);
  std::memcpy(e.data() + POLICY_ENTRY_NAMESPACE, &g, 16);
  e[POLICY_ENTRY_MAX_SIZE] = 4;
  e[POLICY_ENTRY_LOCK_TYPE] = POLICY_LOCK_NOW;
  // UTF-16, low byte first; the two zero bytes after the loop are the terminator already counted
  // in the size.
  for (char16_t c : name) e.insert(e.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
  e.insert(e.end(), {0, 0});
  return e;
}

json Smi(const std::vector<uint8_t> &request) {
  return {{"op", "smi"}, {"handler", kPolicyHandler}, {"data", HexString(request)}};
}

// All requests go through one call, so policies, the lock and ready-to-lock from earlier requests
// still hold for later ones.
std::vector<json> Serve(const fs::path &image, const std::vector<json> &requests) {
  ServeOptions o;
  o.image = image.string();
  o.readOnly = true;
  return ServeRequests(o, requests);
}

// The Result field of a reply's buffer, and a byte range of it.
uint64_t ResultIn(const json &reply) {
  // Assembles the eight bytes low byte first; at() throws if the reply is too short to hold the
  // field.
  const std::vector<uint8_t> b = ParseHexString(reply["data"]).bytes;
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v |= static_cast<uint64_t>(b.at(VCPC_RESULT_OFFSET + i)) << (8 * i);
  return v;
}
// The caller must keep at + n within the reply's buffer, as the range is not checked.
std::vector<uint8_t> BytesIn(const json &reply, size_t at, size_t n) {
  const std::vector<uint8_t> b = ParseHexString(reply["data"]).bytes;
  return std::vector<uint8_t>(b.begin() + at, b.begin() + at + n);
}

TEST(PolicyServe, RegisterDumpLockThenAWriteIsRefused) {
  TempDir dir;
  const fs::path image = dir / "nvram.img";
  ASSERT_EQ(RunTool({"create", image.string()}).exit, 0);
  const std::vector<uint8_t> entry = LockNowEntry(u"Sealed");
  // Dump parameter: a four-byte page number, low byte first. Page 0 asks for the sizes, page 1 for
  // the first entries.
  std::vector<uint8_t> page1(4, 0);
  page1[0] = 1;
  // The order matters: the second register repeats the first, "Late" comes after the lock, and the
  // writes follow ready-to-lock, before which policies are not enforced.
  const std::vector<json> r = Serve(
      image, {Smi(Vcpc(VCPC_COMMAND_REGISTER, entry, VCPC_REGISTER_MIN_SIZE)),
              Smi(Vcpc(VCPC_COMMAND_REGISTER, entry, VCPC_REGISTER_MIN_SIZE)),
              Smi(Vcpc(VCPC_COMMAND_DUMP, {0, 0, 0, 0}, VCPC_DUMP_MIN_SIZE)),
              Smi(Vcpc(VCPC_COMMAND_DUMP, page1, VCPC_DUMP_MIN_SIZE)), Smi(Vcpc(VCPC_COMMAND_LOCK)),
              Smi(Vcpc(VCPC_COMMAND_REGISTER, LockNowEntry(u"Late"), VCPC_REGISTER_MIN_SIZE)),
              {{"op", "ready-to-lock"}},
              {{"op", "set"}, {"name", "Sealed"}, {"guid", kVendorB}, {"attributes", "NV+BS"}, {"data", "01"}},
              {{"op", "set"}, {"name", "Free"}, {"guid", kVendorB}, {"attributes", "NV+BS"}, {"data", "01"}},
              Smi(std::vector<uint8_t>(VCPC_BUFFER_SIZE + 1, 0))});
  ASSERT_EQ(r.size(), 10u);
  // "return" tells only that the handler took the SMI. The policy engine's own verdict is in the
  // buffer's Result, so the refused requests 1 and 5 succeed here as well.
  for (size_t i = 0; i < 6; i++) EXPECT_EQ(r[i]["return"], "EFI_SUCCESS") << i;
  EXPECT_EQ(ResultIn(r[0]), EFI_SUCCESS);
  EXPECT_EQ(ResultIn(r[1]), EFI_ALREADY_STARTED);
  EXPECT_EQ(ResultIn(r[2]), EFI_SUCCESS);
  // Start-up's two locks (146 bytes), then the new entry, all on page 1.
  const uint32_t total = 146 + entry.size();
  const std::vector<uint8_t> sizes = BytesIn(r[2], VCPC_DUMP_TOTAL_SIZE, 9);
  // The total is 146 + 58 = 204, low byte first, then four zero bytes, then has-more = 1, since
  // page 1 is still to be fetched.
  EXPECT_EQ(sizes, (std::vector<uint8_t>{static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8), 0, 0, 0, 0,
                                         0, 0, 1}));
  EXPECT_EQ(ResultIn(r[3]), EFI_SUCCESS);
  EXPECT_EQ(BytesIn(r[3], VCPC_DUMP_HAS_MORE, 1), std::vector<uint8_t>{0});
  // The new entry follows the start-up's 146 bytes and comes back byte for byte as it was
  // registered.
  EXPECT_EQ(BytesIn(r[3], VCPC_DUMP_PAGE + 146, entry.size()), entry);
  EXPECT_EQ(ResultIn(r[4]), EFI_SUCCESS);
  EXPECT_EQ(ResultIn(r[5]), EFI_WRITE_PROTECTED);
  EXPECT_EQ(r[6]["status"], "EFI_SUCCESS");
  EXPECT_EQ(r[7]["status"], "EFI_WRITE_PROTECTED");
  // No policy matches Free, so its success shows that the refusal of Sealed comes from the
  // registered policy and not from the phase.
  EXPECT_EQ(r[8]["status"], "EFI_SUCCESS");
  // A buffer larger than the handler's copy is not taken.
  EXPECT_NE(r[9]["return"], "EFI_SUCCESS");
  // The refused buffer comes back unchanged, still all zeros.
  EXPECT_EQ(r[9]["data"], HexString(std::vector<uint8_t>(VCPC_BUFFER_SIZE + 1, 0)));
}

}  // namespace
}  // namespace varstore::tool::testing
