// The SetVariable entry path: which requests the UEFI rules let through to
// the hooks, the order and ending of the hook chain, the post-write hooks,
// the run-time rules and their bypass, and the Super I/O bracket around every
// request (logical device 8's register 0xF6 reads 0x0F exactly while a
// request is inside).
#include <gtest/gtest.h>

#include "entry_fixture.h"
#include "platform/guids.h"
#include "store/driver_state.h"

using namespace entrytest;

namespace {

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gScript.Reset();
    DriverOptions o;
    o.Flash = false;
    d_ = std::make_unique<Driver>(o);
    UseScriptedHooks();
  }
  void TearDown() override { gScript.Reset(); }
  Driver &D() { return *d_; }
  bool Stored(const std::string &name, const EFI_GUID &guid) {
    std::vector<uint8_t> v;
    return D().Get(name, &v, nullptr, guid) == EFI_SUCCESS;
  }
  std::unique_ptr<Driver> d_;
};

struct RuleCase {
  const char *name;
  const EFI_GUID *guid;
  uint32_t attributes;
  std::vector<uint8_t> data;
  EFI_STATUS expect;  // EFI_SUCCESS: the rules let it through (the hook claims it)
};

// Runs each case with a first hook that claims every request it sees: a
// request accepted by the rules ends with the hook's EFI_SUCCESS, a refused
// one never reaches a hook.
void RunRuleCases(const std::vector<RuleCase> &cases) {
  gScript.set = {[](const HookCall &) { return EFI_SUCCESS; }};
  for (const RuleCase &c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " attrs 0x" << std::hex << c.attributes << " size " << std::dec
                                    << c.data.size());
    gScript.setCalls.clear();
    gScript.postCalls.clear();
    EFI_STATUS s = Entry(c.name, *c.guid, c.attributes, c.data);
    EXPECT_EQ(StatusName(s), StatusName(c.expect));
    EXPECT_EQ(gScript.setCalls.size(), c.expect == EFI_SUCCESS ? 1u : 0u);
    ASSERT_EQ(gScript.postCalls.size(), 2u);  // post-write hooks run either way
    EXPECT_EQ(gScript.postCalls[0].second.status, s);
  }
}

TEST_F(EntryTest, UefiRulesRefuseBeforeAnyHook) {
  const EFI_GUID *G = &gEfiGlobalVariableGuid;
  const EFI_GUID *Db = &gEfiImageSecurityDatabaseGuid;
  const EFI_GUID *Hw = &gEfiHardwareErrorVariableGuid;
  const EFI_GUID *V = &kVendor;
  const std::vector<uint8_t> two = {0x05, 0x00};
  const std::vector<uint8_t> auth(40, 0);  // an authentication descriptor's worth of bytes
  const EFI_STATUS ok = EFI_SUCCESS, bad = EFI_INVALID_PARAMETER;
  RunRuleCases({
      {"BootOrder", G, kNvBsRt, two, ok},
      {"BootOrder", G, kNvBs, two, bad},  // no runtime access
      {"BootOrder", G, 0, {}, ok},        // a delete is not subject to the global rule
      {"BootOrder", G, kNvBsRt | EFI_VARIABLE_APPEND_WRITE, two, ok},  // judged without the append bit
      {"Boot000a", G, kNvBsRt, two, ok},
      {"Boot000A", G, kNvBsRt, two, ok},
      {"Boot00G1", G, kNvBsRt, two, bad},
      {"Boot0001A", G, kNvBsRt, two, bad},
      {"Boot001", G, kNvBsRt, two, bad},
      {"Boot0001", G, kBsRt, two, bad},
      {"Driver00FF", G, kNvBsRt, two, ok},
      {"SysPrep0001", G, kNvBsRt, two, ok},
      {"Key0000", G, kNvBsRt, two, ok},
      {"PlatformRecovery0000", G, kBsRt, two, ok},
      {"PlatformRecovery0000", G, kNvBsRt, two, bad},
      {"Foo", G, kNvBsRt, two, bad},
      {"Foo", G, kBsRt, two, bad},
      {"bootorder", G, kNvBsRt, two, bad},  // names are case-sensitive
      {"Timeout", G, kNvBsRt, two, ok},
      {"Timeout", G, kNvBsRt, {1, 0, 0, 0}, bad},
      {"Timeout", G, kNvBsRt, {1}, bad},
      {"KEK", G, kTimeAuth, auth, ok},
      {"PK", G, kNvBsRt, two, bad},
      {"SecureBoot", G, kBsRt, {1}, ok},
      {"db", Db, kTimeAuth, auth, ok},
      {"dbx", Db, kTimeAuth, auth, ok},
      {"db", Db, kNvBsRt, two, bad},
      {"dbz", Db, kTimeAuth, auth, bad},
      {"HwErrRec0001", Hw, kNvBsRt | EFI_VARIABLE_HARDWARE_ERROR_RECORD, two, ok},
      {"HwErrRec00aF", Hw, kNvBsRt | EFI_VARIABLE_HARDWARE_ERROR_RECORD, two, ok},
      {"HwErrRec0001", V, kNvBsRt | EFI_VARIABLE_HARDWARE_ERROR_RECORD, two, bad},
      {"HwErrRec0001", G, kNvBsRt | EFI_VARIABLE_HARDWARE_ERROR_RECORD, two, bad},  // not a global name
      {"HwErrRec001", Hw, kNvBsRt | EFI_VARIABLE_HARDWARE_ERROR_RECORD, two, bad},
      {"HwErrRec000G", Hw, kNvBsRt | EFI_VARIABLE_HARDWARE_ERROR_RECORD, two, bad},
      {"Anything", V, kNvBsRt, two, ok},
      {"Anything", V, 0x80 | kNvBsRt, two, bad},  // unknown attribute bit
      {"Anything", V, EFI_VARIABLE_RUNTIME_ACCESS, two, bad},
      {"", V, kNvBsRt, two, bad},
  });
  // A missing GUID, and data size without data.
  std::u16string n = u"Anything";
  EXPECT_EQ(SetVariableEntry(n.c_str(), nullptr, kNvBsRt, 1, "x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SetVariableEntry(n.c_str(), &kVendor, kNvBsRt, 1, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SetVariableEntry(nullptr, &kVendor, kNvBsRt, 1, "x"), EFI_INVALID_PARAMETER);
}

TEST_F(EntryTest, PlatformLangMustBeOneCodeOfPlatformLangCodes) {
  const EFI_GUID *G = &gEfiGlobalVariableGuid;
  const EFI_STATUS ok = EFI_SUCCESS, bad = EFI_INVALID_PARAMETER;
  // Without a list any well-formed code passes.
  RunRuleCases({
      {"PlatformLang", G, kNvBsRt, Ascii("de-DE"), ok},
      {"PlatformLang", G, kNvBsRt, Ascii("x"), bad},  // shorter than 3 bytes
      {"PlatformLang", G, kNvBsRt, {'e', 'n', '-', 'U', 'S'}, bad},  // no terminator
      {"PlatformLang", G, kNvBsRt, {'e', 'n', 0, 'U', 'S', 0}, bad},  // the first NUL is not the last byte
  });
  ASSERT_EQ(D().Set("PlatformLangCodes", Ascii("en-US;fr-FR"), kBsRt, gEfiGlobalVariableGuid), EFI_SUCCESS);
  RunRuleCases({
      {"PlatformLang", G, kNvBsRt, Ascii("en-US"), ok},
      {"PlatformLang", G, kNvBsRt, Ascii("fr-FR"), ok},  // the last code, ended by the list's NUL
      {"PlatformLang", G, kNvBsRt, Ascii("en"), bad},    // the list continues with '-'
      {"PlatformLang", G, kNvBsRt, Ascii("en-US;fr-FR"), bad},  // two codes
      {"PlatformLang", G, kNvBsRt, Ascii("de-DE"), bad},
      {"PlatformLang", G, kNvBsRt, Ascii("fr-FR-long-code"), bad},  // longer than the list
      {"PlatformLang", G, kBsRt, Ascii("en-US"), bad},               // wrong attributes
  });
}

TEST_F(EntryTest, RunTimeWritesNeedNonVolatileAndRuntimeAccessUntilBypassed) {
  const EFI_GUID *V = &kVendor;
  const std::vector<uint8_t> one = {1};
  gFlags->AtRuntime = TRUE;
  const EFI_STATUS ok = EFI_SUCCESS, bad = EFI_INVALID_PARAMETER;
  RunRuleCases({
      {"Volatile", V, kBsRt, one, bad},
      {"NoRuntime", V, kNvBs, one, bad},
      {"Visible", V, kNvBsRt, one, ok},
      {"Deleted", V, 0, {}, ok},  // attributes 0 are not judged by the run-time rules
  });
  EXPECT_EQ(BypassRuntimeAccessCheck(TRUE), EFI_SUCCESS);
  EXPECT_FALSE(gFlags->RuntimeAccessCheck);
  RunRuleCases({
      {"Volatile", V, kBsRt, one, bad},  // only non-volatile variables change at run time
      {"NoRuntime", V, kNvBs, one, ok},
  });
  EXPECT_EQ(BypassRuntimeAccessCheck(FALSE), EFI_SUCCESS);
  EXPECT_TRUE(gFlags->RuntimeAccessCheck);
  RunRuleCases({{"NoRuntime", V, kNvBs, one, bad}});
}

// The chain: the first hook that answers anything but EFI_UNSUPPORTED owns
// the request; only a request no hook claims reaches SetVariableCore.
TEST_F(EntryTest, FirstClaimingHookEndsTheChain) {
  const EFI_STATUS Un = EFI_UNSUPPORTED;
  struct Case {
    const char *what;
    std::vector<EFI_STATUS> hooks;  // results of slots 0..2
    EFI_STATUS expect;
    size_t hooksCalled;
    bool stored;  // SetVariableCore wrote the variable
  };
  const Case cases[] = {
      {"nobody claims: the core writes", {Un, Un, Un}, EFI_SUCCESS, 3, true},
      {"first hook did the write itself", {EFI_SUCCESS, Un, Un}, EFI_SUCCESS, 1, false},
      {"second hook refuses", {Un, EFI_WRITE_PROTECTED, EFI_SUCCESS}, EFI_WRITE_PROTECTED, 2, false},
      {"last hook answers", {Un, Un, EFI_ACCESS_DENIED}, EFI_ACCESS_DENIED, 3, false},
      {"a warning also ends the chain", {Un, EFI_WARN_WRITE_FAILURE, Un}, EFI_WARN_WRITE_FAILURE, 2, false},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    gScript.Reset();
    for (EFI_STATUS r : c.hooks) gScript.set.push_back([r](const HookCall &) { return r; });
    std::string name = "Var" + std::to_string(n++);
    std::vector<uint8_t> data = {0xA5, 0x5A};
    EXPECT_EQ(StatusName(Entry(name, kVendor, kNvBsRt, data)), StatusName(c.expect));
    ASSERT_EQ(gScript.setCalls.size(), c.hooksCalled);
    for (size_t i = 0; i < gScript.setCalls.size(); i++) {
      const HookCall &h = gScript.setCalls[i].second;
      EXPECT_EQ(gScript.setCalls[i].first, (int)i);  // table order
      EXPECT_EQ(h.name, U(name));
      EXPECT_EQ(h.attributes, kNvBsRt);
      EXPECT_EQ(h.data, data);
    }
    EXPECT_EQ(Stored(name, kVendor), c.stored);
    ASSERT_FALSE(gScript.postCalls.empty());
    EXPECT_EQ(gScript.postCalls[0].second.status, c.expect);
  }
}

// Post-write hooks see the final status, stop at the first answer other than
// EFI_UNSUPPORTED, and never change what the caller gets.
TEST_F(EntryTest, PostWriteHooksObserveTheFinalStatus) {
  const EFI_STATUS Un = EFI_UNSUPPORTED;
  struct Case {
    const char *what;
    std::vector<uint8_t> data;  // empty: a delete of a missing variable (EFI_NOT_FOUND)
    uint32_t attributes;
    std::vector<EFI_STATUS> post;
    EFI_STATUS expect;
    size_t postCalled;
  };
  const Case cases[] = {
      {"both run after a write", {1}, kNvBsRt, {Un, Un}, EFI_SUCCESS, 2},
      {"an answer ends the chain", {1}, kNvBsRt, {EFI_SUCCESS, Un}, EFI_SUCCESS, 1},
      {"an error answer changes nothing", {1}, kNvBsRt, {EFI_DEVICE_ERROR, Un}, EFI_SUCCESS, 1},
      {"they see a core error", {}, 0, {Un, EFI_SUCCESS}, EFI_NOT_FOUND, 2},
      {"they see a refusal of the rules", {1}, 0x80 | kNvBsRt, {Un, Un}, EFI_INVALID_PARAMETER, 2},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    gScript.Reset();
    for (EFI_STATUS r : c.post) gScript.post.push_back([r](const HookCall &) { return r; });
    std::string name = "Post" + std::to_string(n++);
    EXPECT_EQ(StatusName(Entry(name, kVendor, c.attributes, c.data)), StatusName(c.expect));
    ASSERT_EQ(gScript.postCalls.size(), c.postCalled);
    for (size_t i = 0; i < gScript.postCalls.size(); i++) {
      EXPECT_EQ(gScript.postCalls[i].first, (int)i);
      EXPECT_EQ(gScript.postCalls[i].second.status, c.expect);
      EXPECT_EQ(gScript.postCalls[i].second.name, U(name));
      EXPECT_EQ(gScript.postCalls[i].second.data, c.data);
    }
  }
}

// The driver's own tables (empty so far) send every request to the core.
TEST_F(EntryTest, DefaultTablesReachTheCore) {
  WriteEntryStateReset(gWriteEntry);
  EXPECT_EQ(gWriteEntry->SetHooks, SetVariableHooks);
  EXPECT_EQ(gWriteEntry->PostHooks, PostWriteHooks);
  ASSERT_EQ(Entry("Plain", kVendor, kNvBsRt, {7}), EFI_SUCCESS);
  std::vector<uint8_t> v;
  ASSERT_EQ(D().Get("Plain", &v), EFI_SUCCESS);
  EXPECT_EQ(v, std::vector<uint8_t>{7});
}

// Register 0xF6 of logical device 8 is 0x0F while a request is inside the
// driver, on every path, and 0x00 before and after; the chip's configuration
// mode is as it was.
TEST_F(EntryTest, SuperIoBracketsEveryRequest) {
  struct Case {
    const char *what;
    uint32_t attributes;
    EFI_STATUS firstHook;
    EFI_STATUS expect;
  };
  const Case cases[] = {
      {"written by the core", kNvBsRt, EFI_UNSUPPORTED, EFI_SUCCESS},
      {"claimed by a hook", kNvBsRt, EFI_SUCCESS, EFI_SUCCESS},
      {"refused by the rules", EFI_VARIABLE_RUNTIME_ACCESS, EFI_UNSUPPORTED, EFI_INVALID_PARAMETER},
  };
  for (bool configuring : {false, true}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << (configuring ? ", chip in configuration mode" : ""));
      sim::SuperIoBus bus;
      bus.Chip().SetConfiguration(configuring);
      bus.Install();
      gScript.Reset();
      gScript.bus = &bus;
      gScript.set = {[r = c.firstHook](const HookCall &) { return r; }};
      EXPECT_EQ(StatusName(Entry("Bracketed", kVendor, c.attributes, {1})), StatusName(c.expect));
      for (const auto &[slot, call] : gScript.setCalls) EXPECT_EQ(call.ldn8f6, 0x0F) << "set hook " << slot;
      ASSERT_EQ(gScript.postCalls.size(), 2u);
      for (const auto &[slot, call] : gScript.postCalls) EXPECT_EQ(call.ldn8f6, 0x0F) << "post hook " << slot;
      EXPECT_EQ(bus.Chip().Register(0x08, 0xF6), 0x00);
      EXPECT_EQ(bus.Chip().History(0x08, 0xF6), (std::vector<uint8_t>{0x00, 0x0F, 0x00}));
      EXPECT_EQ(bus.Chip().InConfiguration(), configuring);
      // The POST-code pattern of the post-write sequence, once per request.
      EXPECT_EQ(bus.PostCodes().size(), 20u);
      // The first access is the probe's device select, the last the exit key
      // when the chip was found outside configuration mode.
      ASSERT_FALSE(bus.Log().empty());
      EXPECT_EQ(bus.Log().front(), (sim::PortAccess{true, 0x2E, 0x07}));
      EXPECT_EQ(bus.Log().back() == (sim::PortAccess{true, 0x2E, 0xAA}), !configuring);
      gScript.bus = nullptr;
    }
  }
}

}  // namespace

namespace {

// A flash store with leftovers above its records (LayOutLeftoversAboveRecords):
// a new variable under a new GUID, appended in place, would add the GUID
// entry that makes the next start-up take the leftovers for records and
// hide what the store showed before. The write goes where a scan finds it
// (a rebuild of the store if need be): what the store showed before the
// writes, and the two new variables, survive a restart. (Which of Keep and
// the leftover record J the reader shows in the first place is the reader's
// resume rule, judged elsewhere.)
TEST(LeftoversAboveRecords, NewVariableAndKeepSurviveARestart) {
  DriverOptions o;
  o.AreaSize = 0x2000;
  o.Backup = false;
  std::vector<uint8_t> chip = sim::StoreImageBuilder::NvramArea(o.AreaSize).Image();
  LayOutLeftoversAboveRecords(chip);
  Driver d(o, &chip);
  Content want = d.ReadNonVolatile();
  ASSERT_FALSE(want.empty()) << "the store shows none of its records";

  const EFI_GUID other = writetest::kVendorB;
  ASSERT_EQ(StatusName(d.Set("New", {0x42}, kNvBsRt, other)), StatusName(EFI_SUCCESS));
  ASSERT_EQ(StatusName(d.Set("Keep2", {0x43}, kNvBsRt, kVendor)), StatusName(EFI_SUCCESS));
  want[VarKey{u"New", other}] = VarValue{kNvBsRt, {0x42}};
  want[VarKey{u"Keep2", kVendor}] = VarValue{kNvBsRt, {0x43}};
  EXPECT_EQ(d.ReadNonVolatile(), want) << writetest::Describe(d.ReadNonVolatile());
  d.Reboot();
  EXPECT_EQ(d.ReadNonVolatile(), want) << writetest::Describe(d.ReadNonVolatile());
}

}  // namespace
