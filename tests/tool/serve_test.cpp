// varstore serve as a test harness drives it: raw SMIs to any handler,
// platform events, reboots, power cuts on demand, and the rule that decides
// whether the session's flash goes back to the image.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>

#include "tool_harness.h"
#include "tool_variables.h"
#include "tools/command.h"
#include "tools/output_format.h"
#include "tools/serve_command.h"

namespace varstore::tool::testing {
namespace {

using nlohmann::json;

const std::string kServeVendorB = "11223344-5566-7788-99aa-bbccddeeff00";
const std::string kNvramHandler = "45ac8863-e3fa-4a38-a23c-00bcd10cbd50";

class ServeHarness : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(RunTool({"create", image.string(), "--backup"}).exit, 0); }

  std::vector<json> Run(const std::vector<json> &requests, bool readOnly = false, const std::string &phase = "boot") {
    std::string input;
    for (const json &r : requests) input += (r.is_string() ? r.get<std::string>() : r.dump()) + "\n";
    return RunText(input, readOnly, phase);
  }
  std::vector<json> RunText(const std::string &input, bool readOnly = false, const std::string &phase = "boot") {
    ServeOptions o;
    o.image = image.string();
    o.readOnly = readOnly;
    o.phase = phase;
    return ServeLines(o, input);
  }

  TempDir dir;
  fs::path image = dir / "nvram.img";
};

json Set(const std::string &name, const std::string &data, const std::string &attributes = "NV+BS") {
  return {{"op", "set"}, {"name", name}, {"guid", kServeVendorB}, {"attributes", attributes}, {"data", data}};
}
json Get(const std::string &name) { return {{"op", "get"}, {"name", name}, {"guid", kServeVendorB}}; }
json Op(const std::string &op) { return {{"op", op}}; }
json Cut(uint64_t after, uint64_t seed) { return {{"op", "cut"}, {"after", after}, {"seed", seed}}; }
json Event(const std::string &name) { return {{"op", "event"}, {"name", name}}; }

// A GET_VARIABLE (function 0) or SET_VARIABLE (function 2) request block as
// the communication buffer carries it, in hex.
std::string VariableRequest(uint8_t function, const std::u16string &name, const std::array<uint8_t, 16> &guid,
                            uint32_t attributes, const std::vector<uint8_t> &data) {
  std::vector<uint8_t> r(48, 0);
  r[0] = function;
  r[7] = 0xC0;
  std::copy(guid.begin(), guid.end(), r.begin() + 8);
  for (int i = 0; i < 4; i++) r[24 + i] = static_cast<uint8_t>(attributes >> (8 * i));
  r[32] = static_cast<uint8_t>(2 * (name.size() + 1));
  r[40] = static_cast<uint8_t>(data.size());
  for (char16_t c : name) r.insert(r.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
  r.insert(r.end(), {0, 0});
  r.insert(r.end(), data.begin(), data.end());
  return HexString(r);
}
constexpr std::array<uint8_t, 16> kGlobalBytes = {0x61, 0xdf, 0xe4, 0x8b, 0xca, 0x93, 0xd2, 0x11,
                                                  0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c};
constexpr std::array<uint8_t, 16> kVendorBytes = {0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0x88, 0x77,
                                                  0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00};
// GetVariable of HwErrRecSupport with room for its two bytes.
std::string HwErrRecSupportRequest() { return VariableRequest(0, u"HwErrRecSupport", kGlobalBytes, 0, {0, 0}); }

// An SMI reaches the handlers of its type with the bytes placed where the
// request says; the reply is the buffer as the handler left it, from the
// placed start. A buffer inside SMRAM is never touched by the variable
// handler, at any alignment; a type nobody registered answers the SMM core's
// status over untouched bytes.
TEST_F(ServeHarness, SmiPlacesTheBufferAndAnswersWhatTheHandlerLeft) {
  const std::string get = HwErrRecSupportRequest();
  // The same request skewed by 3: five filler bytes, then the request at the
  // next multiple of 8.
  const std::string skewed = "eeeeeeeeee" + get;
  struct Case {
    const char *what;
    std::string handler, data;
    uint64_t misalign;
    bool inSmram;
    const char *expectReturn;
    std::string expectData;  // empty: the data as sent
  };
  std::string answered = get;
  answered.replace(0, 16, "0000000000000000");  // EFI_SUCCESS
  answered.replace(48, 8, "07000000");           // NV+BS+RT
  answered.replace(answered.size() - 4, 4, "0100");
  const Case cases[] = {
      {"aligned, boot-services memory", kNvramHandler, get, 0, false, "EFI_SUCCESS", answered},
      {"skewed, boot-services memory", kNvramHandler, skewed, 3, false, "EFI_SUCCESS", "eeeeeeeeee" + answered},
      {"inside SMRAM", kNvramHandler, get, 0, true, "EFI_SUCCESS", ""},
      {"inside SMRAM, skewed", kNvramHandler, skewed, 3, true, "EFI_SUCCESS", ""},
      {"no handler of that type", kServeVendorB, get, 0, false, "EFI_INTERRUPT_PENDING", ""},
      {"empty buffer", kNvramHandler, "", 0, false, "EFI_SUCCESS", ""},
  };
  std::vector<json> requests;
  for (const Case &c : cases) {
    requests.push_back(
        {{"op", "smi"}, {"handler", c.handler}, {"data", c.data}, {"misalign", c.misalign}, {"in_smram", c.inSmram}});
  }
  const std::vector<json> r = Run(requests, true);
  ASSERT_EQ(r.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(r[i]["return"], cases[i].expectReturn) << r[i].dump();
    EXPECT_EQ(r[i]["data"], cases[i].expectData.empty() ? cases[i].data : cases[i].expectData);
  }
}

// Every reply carries the request's id, errors included; a line that is not
// a request (bytes that are not UTF-8 among them, which the error quotes)
// gets an error and the session goes on; "guid" defaults to the
// global-variable GUID.
TEST_F(ServeHarness, IdsErrorsAndTheDefaultGuid) {
  const std::vector<json> r = Run({
      json{{"op", "set"}, {"name", "Timeout"}, {"attributes", "NV+BS+RT"}, {"data", "0500"}, {"id", 1}},
      json{{"op", "get"}, {"name", "Timeout"}, {"guid", kGlobal}, {"id", "second"}},
      json{{"op", "lock"}, {"name", "Timeout"}, {"id", json{{"n", 3}}}},
      std::string("{not json"),
      std::string("[1,2]\xff"),
      json{{"id", 5}},
      json{{"op", "frobnicate"}, {"id", 6}},
      json{{"op", "smi"}, {"handler", kNvramHandler}, {"data", "00"}, {"misalign", 8}, {"id", 7}},
      json{{"op", "smi"}, {"handler", kNvramHandler}, {"in_smram", 1}, {"id", 8}},
      json{{"op", "smi"}, {"handler", "nope"}, {"id", 9}},
      json{{"op", "event"}, {"name", "power-button"}, {"id", 10}},
      json{{"op", "cut"}, {"seed", 1}, {"id", 11}},
      json{{"op", "set"}, {"name", "Odd"}, {"attributes", "NV+BS"}, {"data", "abc"}, {"id", 12}},
      json{{"op", "get"}, {"name", "Timeout"}, {"id", 13}},
  });
  ASSERT_EQ(r.size(), 14u);
  EXPECT_EQ(r[0], (json{{"id", 1}, {"status", "EFI_SUCCESS"}}));
  EXPECT_EQ(r[1]["id"], "second");
  EXPECT_EQ(r[1].value("data", ""), "0500");
  EXPECT_EQ(r[2]["id"], (json{{"n", 3}}));
  EXPECT_TRUE(r[2].contains("status"));
  for (size_t i = 3; i <= 12; i++) {
    EXPECT_TRUE(r[i].contains("error")) << r[i].dump();
    EXPECT_EQ(r[i].size(), i <= 4 ? 1u : 2u) << "only the error and the id: " << r[i].dump();
    if (i > 4) EXPECT_EQ(r[i]["id"], i) << r[i].dump();
  }
  EXPECT_EQ(r[13].value("data", ""), "0500") << "the session went on";
}

// A reboot keeps what is in flash and nothing else: non-volatile variables
// survive, volatile ones are gone. It re-raises the events of --phase, and
// only those: an event raised by a request before the reboot can be raised
// again after it, one of the phase cannot. (A lock request tells whether
// ready-to-lock was raised: the driver refuses it from then on.)
TEST_F(ServeHarness, RebootKeepsTheFlashAndReRaisesThePhase) {
  const json lock = {{"op", "lock"}, {"name", "L"}, {"guid", kServeVendorB}};
  const std::vector<json> boot = Run({Set("Kept", "aa"), Set("Gone", "bb", "BS"), Event("ready-to-lock"), lock,
                                      Op("reboot"), Get("Kept"), Get("Gone"), lock, Event("ready-to-lock"), lock});
  ASSERT_EQ(boot.size(), 10u);
  EXPECT_EQ(boot[3]["status"], "EFI_ACCESS_DENIED") << "after ready-to-lock";
  EXPECT_EQ(boot[4], (json{{"events", json::object()}, {"status", "EFI_SUCCESS"}}));
  EXPECT_EQ(boot[5].value("data", ""), "aa");
  EXPECT_EQ(boot[6]["status"], "EFI_NOT_FOUND");
  EXPECT_NE(boot[7]["status"], "EFI_ACCESS_DENIED") << "ready-to-lock was the request's, not the phase's";
  EXPECT_EQ(boot[8]["status"], "EFI_SUCCESS");
  EXPECT_EQ(boot[9]["status"], "EFI_ACCESS_DENIED");

  const std::vector<json> runtime =
      Run({Set("Rt", "cc", "NV+BS+RT"), Event("end-of-pre-boot"), Op("reboot"), Get("Rt"), Event("ready-to-lock"),
           Event("exit-boot-services"), Event("end-of-pre-boot")},
          false, "runtime");
  ASSERT_EQ(runtime.size(), 7u);
  EXPECT_EQ(runtime[2]["events"],
            (json{{"ready-to-lock", "EFI_SUCCESS"}, {"exit-boot-services", "EFI_SUCCESS"}}));
  EXPECT_EQ(runtime[3].value("data", ""), "cc");
  EXPECT_EQ(runtime[4], (json{{"error", "ready-to-lock was already raised"}}));
  EXPECT_EQ(runtime[5], (json{{"error", "exit-boot-services was already raised"}}));
  EXPECT_EQ(runtime[6]["status"], "EFI_SUCCESS");
}

// Each platform event is raised once, by name; the signature service is the
// simulator's stand-in, which the driver may bind without harm; after
// exit-boot-services a variable without runtime access is gone.
TEST_F(ServeHarness, EventsAreRaisedOnceEach) {
  const std::vector<json> r =
      Run({Set("BootOnly", "01"), Event("signature-service"), Event("end-of-pre-boot"), Event("ready-to-lock"),
           Event("exit-boot-services"), Get("BootOnly"), Event("signature-service"), Op("ready-to-lock"),
           Op("exit-boot-services"), Set("Auth", "01", "NV+BS+RT+TA")},
          true);
  ASSERT_EQ(r.size(), 10u);
  for (size_t i = 1; i <= 4; i++) EXPECT_EQ(r[i], (json{{"status", "EFI_SUCCESS"}})) << i;
  EXPECT_EQ(r[5]["status"], "EFI_NOT_FOUND");
  for (size_t i = 6; i <= 8; i++) EXPECT_TRUE(r[i].contains("error")) << r[i].dump();
  EXPECT_TRUE(r[9].contains("status")) << r[9].dump();
}

// A session of requests that do not change the flash leaves the file as it
// was, byte for byte and untouched, although the start-up itself writes to
// the flash; a write that succeeded, a save, a power cut and ready-to-lock
// (which creates the two memory-overwrite variables) each make the session
// write it back; --read-only never does.
TEST_F(ServeHarness, TheImageIsWrittenBackOnlyAfterAChange) {
  // A new image, on which the start-up writes (HwErrRecSupport).
  const json smramGet = {{"op", "smi"}, {"handler", kNvramHandler}, {"data", HwErrRecSupportRequest()},
                         {"in_smram", true}};
  const std::vector<json> reads = {Get("Old"),
                                   Op("list"),
                                   json{{"op", "next"}},
                                   json{{"op", "query"}, {"attributes", "NV+BS"}},
                                   Op("flash-ops"),
                                   json{{"op", "lock"}, {"name", "X"}, {"guid", kServeVendorB}},
                                   Set("Bad", "01", "RT"),
                                   smramGet,
                                   json{{"op", "raw"}, {"request", "0500000000000000"}},
                                   Cut(1000, 1),
                                   Op("reboot"),
                                   Get("Old")};
  {
    const FileSnapshot before(image);
    ASSERT_EQ(Run(reads).size(), reads.size());
    EXPECT_TRUE(before.Unchanged()) << "reads, events, refused writes, a cut that never fires, a reboot";
  }

  // save writes the start-up's changes, and answers whether it rewrote the file.
  const std::vector<json> saves = Run({Op("save"), Op("save"), Set("Old", "01"), Op("save")});
  ASSERT_EQ(saves.size(), 4u);
  EXPECT_EQ(saves[0]["saved"], true);
  EXPECT_EQ(saves[1]["saved"], false);
  EXPECT_EQ(saves[3]["saved"], true);
  EXPECT_TRUE(Run({Op("save")}, true)[0].contains("error")) << "a --read-only session does not save";

  struct Case {
    const char *what;
    std::vector<json> requests;
    bool readOnly;
    bool written;
  };
  const Case cases[] = {
      {"the reads again", reads, false, false},
      {"an update", {Set("Old", "02")}, false, true},
      {"a deletion", {Set("Old", "", "0")}, false, true},
      {"an update through smi",
       {json{{"op", "smi"}, {"handler", kNvramHandler}, {"data", VariableRequest(2, u"Old", kVendorBytes, 3, {7})}},
        Get("Old")},
       false,
       true},
      {"a power cut", {Cut(1, 7), Set("New", "03")}, false, true},
      {"ready-to-lock", {Event("ready-to-lock")}, false, true},
      {"read-only", {Set("New", "04"), Cut(1, 7), Set("Other", "05")}, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts on the same image.
    const std::vector<uint8_t> start = ReadBytes(image);
    const FileSnapshot before(image);
    const std::vector<json> r = Run(c.requests, c.readOnly);
    ASSERT_EQ(r.size(), c.requests.size());
    EXPECT_EQ(!before.Unchanged(), c.written);
    WriteBytes(image, start);
  }
}

// A session that may write IMAGE back refuses, before it boots, a file the
// user may not write (exit 2), unless --force, which keeps the mode; a
// --read-only session never writes and reads such a file.
TEST_F(ServeHarness, AFileTheUserMayNotWriteIsRefusedUnlessForced) {
  ASSERT_EQ(::chmod(image.c_str(), 0444), 0);
  const FileSnapshot before(image);
  ServeOptions o;
  o.image = image.string();
  std::istringstream in(Set("Old", "01").dump() + "\n");
  std::ostringstream out;
  try {
    varstore::tool::Serve(o, in, out);
    ADD_FAILURE() << "a 0444 image was served for writing";
  } catch (const ToolError &e) {
    EXPECT_EQ(e.ExitCode(), kExitUsage);
    EXPECT_NE(std::string(e.what()).find("--force"), std::string::npos) << e.what();
  }
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(before.Unchanged());

  EXPECT_EQ(Run({Get("Old")}, true).size(), 1u);
  EXPECT_TRUE(before.Unchanged());

  o.force = true;
  std::istringstream again(Set("Old", "01").dump() + "\n");
  varstore::tool::Serve(o, again, out);
  EXPECT_FALSE(before.Unchanged());
  struct stat st {};
  ASSERT_EQ(::stat(image.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
}

// A power cut tears the after-th mutating flash operation from the cut on:
// the request under which it fires and every request until the reboot answer
// "power lost"; after the reboot the variable has its old value or its new
// one, and the other variables are intact. Tried at every operation of an
// ordinary update and of an update that needs a reclaim, with a few seeds.
TEST_F(ServeHarness, ACutDuringAnUpdateLeavesTheOldOrTheNewValue) {
  const std::string keep(200, 'c');
  ASSERT_EQ(Run({Set("Keep", keep), Set("A", std::string(2000, '1'))})[1]["status"], "EFI_SUCCESS");
  const std::vector<uint8_t> ordinary = ReadBytes(image);

  // The image just before the update that fills the store: updates of A
  // until one needs more operations than an append.
  std::vector<json> probe;
  for (int i = 0; i < 400; i++) {
    probe.insert(probe.end(), {Set("A", std::string(2000, i % 2 ? '2' : '1')), Op("flash-ops")});
  }
  const std::vector<json> counts = Run(probe, true);
  ASSERT_EQ(counts.size(), probe.size());
  auto opsOf = [&](size_t update) { return counts[2 * update + 1]["flash_ops"].get<uint64_t>(); };
  size_t reclaimAt = 0;
  for (size_t i = 2; i < 400 && reclaimAt == 0; i++) {
    if (opsOf(i) - opsOf(i - 1) > opsOf(1) - opsOf(0)) reclaimAt = i;
  }
  ASSERT_NE(reclaimAt, 0u) << "no update needed a reclaim";
  const std::vector<json> fill(probe.begin(), probe.begin() + 2 * reclaimAt);
  Run(fill);
  const std::vector<uint8_t> full = ReadBytes(image);
  const std::string oldFull(2000, reclaimAt % 2 ? '1' : '2');

  // An append on an image of one area (no backup to fall back on).
  ASSERT_EQ(RunTool({"create", image.string(), "--force"}).exit, 0);
  ASSERT_EQ(Run({Set("Keep", keep), Set("A", std::string(2000, '1'))})[1]["status"], "EFI_SUCCESS");
  const std::vector<uint8_t> oneArea = ReadBytes(image);

  struct Scenario {
    const char *what;
    const std::vector<uint8_t> &image;
    std::string oldValue, newValue;
  };
  const Scenario scenarios[] = {
      {"an append", ordinary, std::string(2000, '1'), std::string(2000, '9')},
      {"an append, one area", oneArea, std::string(2000, '1'), std::string(2000, '9')},
      {"a reclaim", full, oldFull, std::string(2000, '9')},
  };
  for (const Scenario &s : scenarios) {
    SCOPED_TRACE(s.what);
    WriteBytes(image, s.image);
    const std::vector<json> clean = Run({Op("flash-ops"), Set("A", s.newValue), Op("flash-ops")}, true);
    const uint64_t ops = clean[2]["flash_ops"].get<uint64_t>() - clean[0]["flash_ops"].get<uint64_t>();
    ASSERT_GE(ops, 2u);
    for (uint64_t k = 1; k <= ops; k++) {
      for (uint64_t seed : {1ull, 2ull, 3ull, 0x9E3779B97F4A7C15ull}) {
        SCOPED_TRACE("cut at " + std::to_string(k) + " of " + std::to_string(ops) + ", seed " + std::to_string(seed));
        const std::vector<json> r =
            Run({Cut(k, seed), Set("A", s.newValue), Get("A"), Op("reboot"), Get("A"), Get("Keep")}, true);
        ASSERT_EQ(r.size(), 6u);
        EXPECT_EQ(r[1], (json{{"error", "power lost"}}));
        EXPECT_EQ(r[2], (json{{"error", "power lost"}}));
        EXPECT_EQ(r[3]["status"], "EFI_SUCCESS");
        ASSERT_EQ(r[4]["status"], "EFI_SUCCESS") << r[4].dump();
        const std::string got = r[4]["data"];
        EXPECT_TRUE(got == s.oldValue || got == s.newValue) << got.substr(0, 16);
        EXPECT_EQ(r[5]["data"], keep);
      }
    }

    // A cut beyond the update stays armed, through a reboot, and tears the
    // next write.
    const std::vector<json> late =
        Run({Cut(ops + 1, 5), Set("A", s.newValue), Op("reboot"), Set("B", "01"), Op("flash-ops"), Op("reboot"),
             Get("A")},
            true);
    EXPECT_EQ(late[0]["armed"], true);
    EXPECT_EQ(late[1]["status"], "EFI_SUCCESS");
    EXPECT_EQ(late[3], (json{{"error", "power lost"}}));
    EXPECT_EQ(late[4], (json{{"error", "power lost"}}));
    EXPECT_EQ(late[6]["data"], s.newValue);
  }

  // The torn flash goes back to the image; the next session's start-up
  // finds the old or the new value there.
  WriteBytes(image, ordinary);
  Run({Cut(2, 1), Set("A", std::string(2000, '9'))});
  const std::vector<json> after = Run({Get("A"), Get("Keep")}, true);
  EXPECT_TRUE(after[0]["data"] == std::string(2000, '1') || after[0]["data"] == std::string(2000, '9'));
  EXPECT_EQ(after[1]["data"], keep);
}

// An armed cut counts the start-up's writes too: deleting HwErrRecSupport
// makes the next start-up write it again, and a cut at any of those writes
// kills the machine under the reboot; the reboot after it ends the job.
TEST_F(ServeHarness, ACutCanTearTheStartUp) {
  const json hwErr = {{"op", "get"}, {"name", "HwErrRecSupport"}};
  const json remove = {{"op", "set"}, {"name", "HwErrRecSupport"}, {"attributes", 0}};
  const std::vector<json> clean = Run({remove, Op("flash-ops"), Op("reboot"), Op("flash-ops"), hwErr}, true);
  ASSERT_EQ(clean.size(), 5u);
  ASSERT_EQ(clean[0]["status"], "EFI_SUCCESS");
  ASSERT_EQ(clean[4].value("data", ""), "0100");
  const uint64_t ops = clean[3]["flash_ops"].get<uint64_t>() - clean[1]["flash_ops"].get<uint64_t>();
  ASSERT_GE(ops, 1u) << "the start-up writes HwErrRecSupport";
  for (uint64_t k = 1; k <= ops; k++) {
    SCOPED_TRACE("cut at " + std::to_string(k) + " of " + std::to_string(ops));
    const std::vector<json> r = Run({remove, Cut(k, k), Op("reboot"), hwErr, Op("reboot"), hwErr}, true);
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(r[2], (json{{"error", "power lost"}}));
    EXPECT_EQ(r[3], (json{{"error", "power lost"}}));
    EXPECT_EQ(r[4]["status"], "EFI_SUCCESS");
    EXPECT_EQ(r[5].value("data", ""), "0100");
  }
}

// flash-ops counts what reached the flash: the torn operation, not the
// driver's attempts on the dead chip after it. So after a reboot it has grown
// by the torn operation and the start-up's repair, which a new session's
// start-up on the same torn flash makes as well. A disarmed cut does not fire.
TEST_F(ServeHarness, FlashOpsAndDisarming) {
  ASSERT_EQ(Run({Set("A", "00")})[0]["status"], "EFI_SUCCESS");
  ASSERT_EQ(Run({Op("flash-ops")}, true)[0]["flash_ops"], 0) << "the start-up of a settled image writes nothing";
  json torn = Set("A", "0101");
  torn["id"] = "torn";
  const std::vector<json> r = Run({Op("flash-ops"), Cut(1, 3), torn, Op("reboot"), Op("flash-ops"), Cut(1, 3),
                                   Cut(0, 0), Set("A", "02"), Get("A")},
                                  true);
  ASSERT_EQ(r.size(), 9u);
  const uint64_t start = r[0]["flash_ops"];
  EXPECT_EQ(r[1], (json{{"armed", true}, {"at", start + 1}}));
  EXPECT_EQ(r[2], (json{{"error", "power lost"}, {"id", "torn"}}));
  EXPECT_EQ(r[6], (json{{"armed", false}}));
  EXPECT_EQ(r[7]["status"], "EFI_SUCCESS");
  EXPECT_EQ(r[8]["data"], "02");

  Run({Cut(1, 3), torn});  // the torn flash goes to the file
  const uint64_t repair = Run({Op("flash-ops")}, true)[0]["flash_ops"];
  EXPECT_EQ(r[4]["flash_ops"].get<uint64_t>(), start + 1 + repair);
}

}  // namespace
}  // namespace varstore::tool::testing
