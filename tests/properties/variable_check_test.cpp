// Variable properties and check handlers: what is enforced when (nothing
// before the end of registration), for whom (read-only and a handler's write
// protection bind untrusted writes only), the attribute and size rules, the
// wildcard rows, and the growth of both tables through the SMM pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "property_fixture.h"
#include "startup/varstore_context.h"

namespace {

using namespace props;

constexpr EFI_STATUS kWarning = 4;  // EFI_WARN_BUFFER_TOO_SMALL: a warning, not an error

TEST(VariableProperties, ReadOnlyBindsUntrustedWritesOnlyAfterReadyToLock) {
  PropertyDriver d;
  ASSERT_EQ(d.Boot(), EFI_SUCCESS);
  ASSERT_EQ(d.CommSetProperty(u"Frozen", kTestGuid, Property(VAR_CHECK_PROPERTY_READ_ONLY, 0, 0, 100)), EFI_SUCCESS);
  // Before the end of registration anyone may write it.
  EXPECT_EQ(d.SetVariable(u"Frozen", kTestGuid, kNvBs, {1}), EFI_SUCCESS);
  EXPECT_EQ(d.SetVariable(u"Frozen", kTestGuid, kNvBs, {2}), EFI_SUCCESS);

  d.SignalReadyToLock();
  EXPECT_EQ(d.SetVariable(u"Frozen", kTestGuid, kNvBs, {3}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(d.SetVariable(u"Frozen", kTestGuid, 0, {}), EFI_WRITE_PROTECTED) << "a deletion is a write too";
  EXPECT_EQ(d.GetVariable(u"Frozen", kTestGuid), Bytes{2});
  // Another SMM driver's write is trusted.
  EXPECT_EQ(d.TrustedSet(u"Frozen", kTestGuid, kNvBs, {4}), EFI_SUCCESS);
  EXPECT_EQ(d.GetVariable(u"Frozen", kTestGuid), Bytes{4});
  EXPECT_EQ(gVarCheckInterface.UntrustedSource, 1);
  // Same name under another GUID: no property.
  EXPECT_EQ(d.SetVariable(u"Frozen", boot::kOtherGuid, kNvBs, {5}), EFI_SUCCESS);
}

TEST(VariableProperties, AttributeAndSizeRulesAfterReadyToLock) {
  PropertyDriver d;
  ASSERT_EQ(d.Boot(), EFI_SUCCESS);
  ASSERT_EQ(d.CommSetProperty(u"Sized", kTestGuid, Property(0, kNvBsRt, 2, 4)), EFI_SUCCESS);
  // Before the end of registration the rules do not apply.
  EXPECT_EQ(d.SetVariable(u"Sized", kTestGuid, kNvBs, Bytes(9, 1)), EFI_SUCCESS);
  EXPECT_EQ(d.SetVariable(u"Sized", kTestGuid, 0, {}), EFI_SUCCESS);
  d.SignalReadyToLock();

  struct Case {
    const char *what;
    uint32_t attributes;
    size_t size;
    EFI_STATUS expected;
  } cases[] = {
      {"other attributes", kNvBs, 3, EFI_INVALID_PARAMETER},
      {"exact attributes", kNvBsRt, 3, EFI_SUCCESS},
      {"APPEND_WRITE is left out of the comparison", kNvBsRt | EFI_VARIABLE_APPEND_WRITE, 2, EFI_SUCCESS},
      {"an append is sized by what it appends", kNvBsRt | EFI_VARIABLE_APPEND_WRITE, 1, EFI_INVALID_PARAMETER},
      {"one byte below the range", kNvBsRt, 1, EFI_INVALID_PARAMETER},
      {"lowest size", kNvBsRt, 2, EFI_SUCCESS},
      {"highest size", kNvBsRt, 4, EFI_SUCCESS},
      {"one byte above the range", kNvBsRt, 5, EFI_INVALID_PARAMETER},
      {"a deletion is not looked at", kNvBs, 0, EFI_SUCCESS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(d.TrustedSet(u"Sized", kTestGuid, kNvBsRt, Bytes(3, 1)), EFI_SUCCESS);
    EXPECT_EQ(d.SetVariable(u"Sized", kTestGuid, c.attributes, Bytes(c.size, 7)), c.expected);
    // The SMM variable protocol is held to the same rules (only read-only
    // depends on the source).
    ASSERT_EQ(d.TrustedSet(u"Sized", kTestGuid, kNvBsRt, Bytes(3, 1)), EFI_SUCCESS);
    EXPECT_EQ(d.TrustedSet(u"Sized", kTestGuid, c.attributes, Bytes(c.size, 7)), c.expected);
  }
}

TEST(VariableProperties, WildcardRowsMatchFourUpperCaseHexDigits) {
  PropertyDriver d;
  ASSERT_EQ(d.Boot(), EFI_SUCCESS);
  VariableProperty got{};
  // The built-in rows have no property until one is set.
  EXPECT_EQ(d.CommGetProperty(u"Boot0001", gEfiGlobalVariableGuid), EFI_NOT_FOUND);
  EXPECT_EQ(d.CommGetProperty(u"Boot####", gEfiGlobalVariableGuid), EFI_NOT_FOUND);

  const VariableProperty boot = Property(VAR_CHECK_PROPERTY_READ_ONLY, kNvBsRt, 1, 64);
  ASSERT_EQ(d.CommSetProperty(u"Boot####", gEfiGlobalVariableGuid, boot), EFI_SUCCESS);
  EXPECT_EQ(gVarCheck->PropertyCount, 0u) << "the literal row name fills the row, not a new entry";
  ASSERT_EQ(d.CommSetProperty(u"HwErrRec####", gEfiHardwareErrorVariableGuid, Property(0, 0, 0, 8)), EFI_SUCCESS);

  struct Case {
    std::u16string name;
    EFI_GUID guid;
    EFI_STATUS expected;
  } cases[] = {
      {u"Boot0001", gEfiGlobalVariableGuid, EFI_SUCCESS},
      {u"Boot00AF", gEfiGlobalVariableGuid, EFI_SUCCESS},
      {u"Boot####", gEfiGlobalVariableGuid, EFI_SUCCESS},
      {u"Boot00af", gEfiGlobalVariableGuid, EFI_NOT_FOUND},
      {u"Boot00G1", gEfiGlobalVariableGuid, EFI_NOT_FOUND},
      {u"Boot001", gEfiGlobalVariableGuid, EFI_NOT_FOUND},
      {u"Boot00011", gEfiGlobalVariableGuid, EFI_NOT_FOUND},
      {u"boot0001", gEfiGlobalVariableGuid, EFI_NOT_FOUND},
      {u"Boot0001", kTestGuid, EFI_NOT_FOUND},
      {u"Driver0001", gEfiGlobalVariableGuid, EFI_NOT_FOUND},
      {u"HwErrRec12EF", gEfiHardwareErrorVariableGuid, EFI_SUCCESS},
      {u"HwErrRec12EF", gEfiGlobalVariableGuid, EFI_NOT_FOUND},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    EXPECT_EQ(d.CommGetProperty(c.name, c.guid, &got), c.expected);
    if (c.expected == EFI_SUCCESS && std::memcmp(&c.guid, &gEfiGlobalVariableGuid, sizeof c.guid) == 0)
      EXPECT_EQ(std::memcmp(&got, &boot, sizeof got), 0);
  }

  // The row binds writes: Boot00AF is read-only for the boot-time side.
  d.SignalReadyToLock();
  EXPECT_EQ(d.SetVariable(u"Boot00AF", gEfiGlobalVariableGuid, kNvBsRt, Bytes(8, 0)), EFI_WRITE_PROTECTED);
}

TEST(VariableProperties, SettingAgainReplacesTheOneEntry) {
  PropertyDriver d;
  ASSERT_EQ(d.Boot(), EFI_SUCCESS);
  ASSERT_EQ(d.CommSetProperty(u"Twice", kTestGuid, Property(VAR_CHECK_PROPERTY_READ_ONLY, 0, 0, 10)), EFI_SUCCESS);
  ASSERT_EQ(d.CommSetProperty(u"Twice", kTestGuid, Property(0, kNvBs, 1, 2)), EFI_SUCCESS);
  EXPECT_EQ(gVarCheck->PropertyCount, 1u);
  VariableProperty got{};
  ASSERT_EQ(d.CommGetProperty(u"Twice", kTestGuid, &got), EFI_SUCCESS);
  EXPECT_EQ(got.Property, 0);
  EXPECT_EQ(got.Attributes, kNvBs);
  EXPECT_EQ(got.MaxSize, 2u);
  // Case matters: another name, another entry.
  ASSERT_EQ(d.CommSetProperty(u"TWICE", kTestGuid, Property(0, 0, 0, 1)), EFI_SUCCESS);
  EXPECT_EQ(gVarCheck->PropertyCount, 2u);
  d.SignalReadyToLock();
  EXPECT_EQ(d.SetVariable(u"Twice", kTestGuid, kNvBs, {1}), EFI_SUCCESS) << "the old read-only flag is gone";
}

// The property requests of the communication buffer reach the same table
// as the VarCheckInterface: what one side sets the other reads, before and
// after ready-to-lock; a get answers the 24 bytes at offset 32 and nothing
// else of the request changes; a failed get leaves the record field alone.
TEST(VariableProperties, CommunicationBufferRequestsReachThePropertyTable) {
  PropertyDriver d;
  ASSERT_EQ(d.Boot(), EFI_SUCCESS);
  const VariableProperty viaComm = Property(VAR_CHECK_PROPERTY_READ_ONLY, kNvBsRt, 3, 0x1234);
  const VariableProperty viaProtocol = Property(0, kNvBs, 1, 2);
  ASSERT_EQ(d.CommSetProperty(u"ViaComm", kTestGuid, viaComm), EFI_SUCCESS);
  ASSERT_EQ(d.Check->VariablePropertySet(u"ViaProtocol", &kTestGuid, &viaProtocol), EFI_SUCCESS);
  VariableProperty got{};
  ASSERT_EQ(d.Check->VariablePropertyGet(u"ViaComm", &kTestGuid, &got), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(&got, &viaComm, sizeof got), 0);

  auto get = [&](const std::u16string &name, EFI_STATUS expected, const VariableProperty *want) {
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    Bytes r = boot::BootedDriver::PropertyRequest(VAR_COMM_GET_VARIABLE_PROPERTY, name, kTestGuid);
    std::fill_n(r.begin() + VAR_COMM_PROPERTY_RECORD, sizeof(VariableProperty), 0xCC);
    Bytes sent = r;
    d.Communicate(r);
    EXPECT_EQ(boot::BootedDriver::StatusOf(r), expected);
    if (want != nullptr) boot::PutBytes(sent, VAR_COMM_PROPERTY_RECORD, want, sizeof *want);
    EXPECT_TRUE(std::equal(r.begin() + 8, r.end(), sent.begin() + 8)) << "only the status and the record change";
  };
  for (int phase = 0; phase < 2; phase++) {
    SCOPED_TRACE(phase == 0 ? "before ready-to-lock" : "after ready-to-lock");
    get(u"ViaComm", EFI_SUCCESS, &viaComm);
    get(u"ViaProtocol", EFI_SUCCESS, &viaProtocol);
    get(u"Unknown", EFI_NOT_FOUND, nullptr);
    if (phase == 0) d.SignalReadyToLock();
  }
  // Closed: the boot-time side can no longer change a property, and the
  // table keeps what it had.
  EXPECT_EQ(d.CommSetProperty(u"ViaComm", kTestGuid, viaProtocol), EFI_ACCESS_DENIED);
  EXPECT_EQ(d.CommSetProperty(u"Another", kTestGuid, viaProtocol), EFI_ACCESS_DENIED);
  get(u"ViaComm", EFI_SUCCESS, &viaComm);
  get(u"Another", EFI_NOT_FOUND, nullptr);
  EXPECT_EQ(d.SetVariable(u"ViaComm", kTestGuid, kNvBsRt, Bytes(3, 1)), EFI_WRITE_PROTECTED);
  EXPECT_EQ(d.TrustedSet(u"ViaComm", kTestGuid, kNvBsRt, Bytes(2, 1)), EFI_INVALID_PARAMETER) << "below MinSize";
  EXPECT_EQ(d.TrustedSet(u"ViaComm", kTestGuid, kNvBsRt, Bytes(3, 1)), EFI_SUCCESS);
}

EFI_STATUS EFIAPI PassEverything(const CHAR16 *, const EFI_GUID *, UINT32, UINTN, const VOID *) { return EFI_SUCCESS; }

TEST(VariableProperties, ArgumentChecksComeBeforeTheRegistrationState) {
  PropertyDriver d;
  ASSERT_EQ(d.Boot(), EFI_SUCCESS);
  VarCheckInterface *c = d.Check;
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(static_cast<void *>(c), static_cast<void *>(&gVarCheckInterface));
  const VariableProperty good = Property(0, 0, 0, 1);
  const VariableProperty badRevision = Property(0, 0, 0, 1, 2);
  VariableProperty out{};
  for (int phase = 0; phase < 2; phase++) {
    SCOPED_TRACE(phase == 0 ? "open" : "closed");
    EXPECT_EQ(c->VariablePropertySet(nullptr, &kTestGuid, &good), EFI_INVALID_PARAMETER);
    EXPECT_EQ(c->VariablePropertySet(u"", &kTestGuid, &good), EFI_INVALID_PARAMETER);
    EXPECT_EQ(c->VariablePropertySet(u"A", nullptr, &good), EFI_INVALID_PARAMETER);
    EXPECT_EQ(c->VariablePropertySet(u"A", &kTestGuid, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(c->VariablePropertySet(u"A", &kTestGuid, &badRevision), EFI_INVALID_PARAMETER);
    EXPECT_EQ(c->VariablePropertyGet(u"", &kTestGuid, &out), EFI_INVALID_PARAMETER);
    EXPECT_EQ(c->VariablePropertyGet(u"A", nullptr, &out), EFI_INVALID_PARAMETER);
    EXPECT_EQ(c->VariablePropertyGet(u"A", &kTestGuid, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(c->RegisterSetVariableCheckHandler(nullptr), EFI_INVALID_PARAMETER);
    if (phase == 0) d.SignalReadyToLock();
  }
  // Closed: well-formed registrations are refused, reads still answer.
  EXPECT_EQ(c->VariablePropertySet(u"A", &kTestGuid, &good), EFI_ACCESS_DENIED);
  EXPECT_EQ(c->RegisterSetVariableCheckHandler(PassEverything), EFI_ACCESS_DENIED);
  EXPECT_EQ(c->VariablePropertyGet(u"A", &kTestGuid, &out), EFI_NOT_FOUND);
  EXPECT_EQ(d.CommSetProperty(u"A", kTestGuid, good), EFI_ACCESS_DENIED);
}

// ---- Check handlers ----

std::vector<int> gCalls;
EFI_STATUS gAnswer[16];

template <int N>
EFI_STATUS EFIAPI Recorder(const CHAR16 *, const EFI_GUID *guid, UINT32, UINTN, const VOID *) {
  if (std::memcmp(guid, &kTestGuid, sizeof kTestGuid) == 0) gCalls.push_back(N);
  return gAnswer[N];
}
const VAR_CHECK_SET_VARIABLE_HANDLER kRecorders[] = {
    Recorder<0>, Recorder<1>, Recorder<2>,  Recorder<3>,  Recorder<4>,  Recorder<5>,  Recorder<6>,  Recorder<7>,
    Recorder<8>, Recorder<9>, Recorder<10>, Recorder<11>, Recorder<12>, Recorder<13>, Recorder<14>, Recorder<15>};

class CheckHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    gCalls.clear();
    for (EFI_STATUS &a : gAnswer) a = EFI_SUCCESS;
    ASSERT_EQ(d.Boot(), EFI_SUCCESS);
  }
  PropertyDriver d;
};

TEST_F(CheckHandlers, TheNinthRegistrationGrowsTheTableAndKeepsTheOrder) {
  // Start-up may have registered handlers of its own first; ours fill the
  // table up to the eighth slot, then one more.
  const UINTN base = gVarCheck->HandlerCount;
  ASSERT_LT(base, 8u);
  int mine = 0;
  while (gVarCheck->HandlerCount < 8) ASSERT_EQ(d.Check->RegisterSetVariableCheckHandler(kRecorders[mine++]), EFI_SUCCESS);
  EXPECT_EQ(gVarCheck->HandlerCapacity, 8u);
  VAR_CHECK_SET_VARIABLE_HANDLER *before = gVarCheck->Handlers;
  ASSERT_EQ(d.Check->RegisterSetVariableCheckHandler(kRecorders[mine++]), EFI_SUCCESS);
  EXPECT_EQ(gVarCheck->HandlerCount, 9u);
  EXPECT_EQ(gVarCheck->HandlerCapacity, 16u);
  EXPECT_NE(gVarCheck->Handlers, before) << "a new, larger table";
  // Nothing is called before the end of registration.
  EXPECT_EQ(d.SetVariable(u"V", kTestGuid, kNvBs, {1}), EFI_SUCCESS);
  EXPECT_TRUE(gCalls.empty());
  d.SignalReadyToLock();
  gCalls.clear();
  EXPECT_EQ(d.SetVariable(u"V", kTestGuid, kNvBs, {2}), EFI_SUCCESS);
  std::vector<int> order;
  for (int i = 0; i < mine; i++) order.push_back(i);
  // The entry path applies the check twice (entry and core).
  std::vector<int> twice = order;
  twice.insert(twice.end(), order.begin(), order.end());
  EXPECT_TRUE(gCalls == order || gCalls == twice) << ::testing::PrintToString(gCalls);
}

TEST_F(CheckHandlers, AFailedGrowthLeavesTheTableAsItWas) {
  int mine = 0;
  while (gVarCheck->HandlerCount < 8) ASSERT_EQ(d.Check->RegisterSetVariableCheckHandler(kRecorders[mine++]), EFI_SUCCESS);
  VAR_CHECK_SET_VARIABLE_HANDLER *table = gVarCheck->Handlers;
  d.P().FailService(sim::Service::SmmAllocatePool, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(d.Check->RegisterSetVariableCheckHandler(kRecorders[mine]), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(gVarCheck->HandlerCount, 8u);
  EXPECT_EQ(gVarCheck->HandlerCapacity, 8u);
  EXPECT_EQ(gVarCheck->Handlers, table);
  EXPECT_EQ(gVarCheck->Handlers[7], kRecorders[mine - 1]);

  // A property whose entry cannot be allocated, then one whose table cannot
  // grow: neither is added, and the next one is.
  const VariableProperty p = Property(VAR_CHECK_PROPERTY_READ_ONLY, 0, 0, 1);
  d.P().FailService(sim::Service::SmmAllocatePool, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(d.Check->VariablePropertySet(u"NoEntry", &kTestGuid, &p), EFI_OUT_OF_RESOURCES);
  d.P().FailService(sim::Service::SmmAllocatePool, EFI_OUT_OF_RESOURCES, 1);
  EXPECT_EQ(d.Check->VariablePropertySet(u"NoTable", &kTestGuid, &p), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(gVarCheck->PropertyCount, 0u);
  EXPECT_EQ(d.Check->VariablePropertySet(u"Fine", &kTestGuid, &p), EFI_SUCCESS);
  EXPECT_EQ(gVarCheck->PropertyCount, 1u);
  EXPECT_EQ(d.CommGetProperty(u"NoTable", kTestGuid), EFI_NOT_FOUND);
}

TEST_F(CheckHandlers, WriteProtectionStopsOnlyUntrustedWritesOtherErrorsStopBoth) {
  ASSERT_EQ(d.Check->RegisterSetVariableCheckHandler(kRecorders[0]), EFI_SUCCESS);
  ASSERT_EQ(d.Check->RegisterSetVariableCheckHandler(kRecorders[1]), EFI_SUCCESS);
  d.SignalReadyToLock();
  struct Case {
    const char *what;
    EFI_STATUS first;
    EFI_STATUS untrusted, trusted;
    bool secondCalledUntrusted;
  } cases[] = {
      {"success", EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, true},
      {"a warning goes on", kWarning, EFI_SUCCESS, EFI_SUCCESS, true},
      {"write protection", EFI_WRITE_PROTECTED, EFI_WRITE_PROTECTED, EFI_SUCCESS, false},
      {"invalid parameter", EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER, false},
      {"access denied", EFI_ACCESS_DENIED, EFI_ACCESS_DENIED, EFI_ACCESS_DENIED, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    gAnswer[0] = c.first;
    gCalls.clear();
    EXPECT_EQ(d.SetVariable(u"H", kTestGuid, kNvBs, {1}), c.untrusted);
    EXPECT_EQ(std::count(gCalls.begin(), gCalls.end(), 1) > 0, c.secondCalledUntrusted);
    EXPECT_EQ(d.TrustedSet(u"H", kTestGuid, kNvBs, {2}), c.trusted);
    EXPECT_EQ(gVarCheckInterface.UntrustedSource, 1);
  }
}

// The request source by entry point: after ready-to-lock only the SMM
// variable protocol is trusted; the communication buffer, the runtime
// services table in SMM and the NvramInterfaceGuid protocol are not. A
// handler reads the source where other SMM code reads it: the byte after
// the three operations of the installed VarCheckInterface record.
const VarCheckInterface *gInstalledCheck = nullptr;
std::vector<UINT8> gSourcesSeen;
EFI_STATUS EFIAPI ReadSourceByte(const CHAR16 *, const EFI_GUID *guid, UINT32, UINTN, const VOID *) {
  if (std::memcmp(guid, &kTestGuid, sizeof kTestGuid) == 0) {
    gSourcesSeen.push_back(reinterpret_cast<const UINT8 *>(gInstalledCheck)[3 * sizeof(VOID *)]);
  }
  return EFI_SUCCESS;
}

TEST(VariableProperties, OnlyTheSmmVariableProtocolWritesAsATrustedSource) {
  PropertyDriver d;
  ASSERT_EQ(d.Boot(), EFI_SUCCESS);
  gInstalledCheck = d.Check;
  gSourcesSeen.clear();
  ASSERT_EQ(d.Check->RegisterSetVariableCheckHandler(ReadSourceByte), EFI_SUCCESS);
  const VariableProperty sealed = Property(VAR_CHECK_PROPERTY_READ_ONLY, 0, 0, 8);
  ASSERT_EQ(d.Check->VariablePropertySet(u"Sealed", &kTestGuid, &sealed), EFI_SUCCESS);
  auto *nvram = static_cast<EFI_SMM_VARIABLE_PROTOCOL *>(d.P().FindSmmProtocol(gNvramInterfaceGuid));
  EFI_RUNTIME_SERVICES *rt = d.P().SmmRuntimeServices();
  ASSERT_NE(nvram, nullptr);
  ASSERT_NE(rt, nullptr);
  const UINT8 one = 1;
  struct Entry {
    const char *what;
    std::function<EFI_STATUS()> write;
    bool trusted;
  } entries[] = {
      {"communication buffer", [&] { return d.SetVariable(u"Sealed", kTestGuid, kNvBs, {1}); }, false},
      {"runtime services table", [&] { return rt->SetVariable(u"Sealed", &kTestGuid, kNvBs, 1, &one); }, false},
      {"NvramInterfaceGuid protocol", [&] { return nvram->SmmSetVariable(u"Sealed", &kTestGuid, kNvBs, 1, &one); },
       false},
      {"SMM variable protocol", [&] { return d.TrustedSet(u"Sealed", kTestGuid, kNvBs, {1}); }, true},
  };
  // Before ready-to-lock every write is trusted and nothing is checked.
  for (const Entry &e : entries) EXPECT_EQ(e.write(), EFI_SUCCESS) << e.what;
  EXPECT_TRUE(gSourcesSeen.empty());
  d.SignalReadyToLock();
  for (const Entry &e : entries) {
    SCOPED_TRACE(e.what);
    gSourcesSeen.clear();
    EXPECT_EQ(e.write(), e.trusted ? EFI_SUCCESS : EFI_WRITE_PROTECTED);
    // The read-only property refuses an untrusted write before any handler
    // runs; a trusted one reaches the handler with the byte cleared.
    if (e.trusted) {
      ASSERT_FALSE(gSourcesSeen.empty());
      for (UINT8 b : gSourcesSeen) EXPECT_EQ(b, 0);
    } else {
      EXPECT_TRUE(gSourcesSeen.empty());
    }
    EXPECT_EQ(gVarCheckInterface.UntrustedSource, 1) << "set again after the call";
  }
  // An untrusted write the property lets through shows the byte at 1.
  gSourcesSeen.clear();
  EXPECT_EQ(d.SetVariable(u"Open", kTestGuid, kNvBs, {1}), EFI_SUCCESS);
  ASSERT_FALSE(gSourcesSeen.empty());
  for (UINT8 b : gSourcesSeen) EXPECT_EQ(b, 1);
}

// A platform configuration registers properties (and a test's check
// handlers) right after the start-up, before ready-to-lock.
TEST(PlatformRegistrations, TheMachineConfigurationRegistersPropertiesAndHandlers) {
  sim::MachineConfig config = sim::ParseMachineConfig(R"({"variable_properties": [
      {"name": "Boot####", "guid": "8BE4DF61-93CA-11D2-AA0D-00E098032B8C", "read_only": true},
      {"name": "Tuned", "guid": "11223344-5566-7788-99AA-BBCCDDEEFF00", "attributes": "0x3",
       "min_size": 2, "max_size": "0x10"}]})");
  ASSERT_EQ(config.VariableProperties.size(), 2u);
  EXPECT_EQ(config.VariableProperties[0].Property.MaxSize, UINT64_MAX) << "no upper limit unless given";
  config.CheckHandlers = {kRecorders[3]};
  sim::Machine m(config);
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  VariableProperty got{};
  ASSERT_EQ(VariablePropertyGet(u"Tuned", &kTestGuid, &got), EFI_SUCCESS);
  EXPECT_EQ(got.Attributes, kNvBs);
  EXPECT_EQ(got.MinSize, 2u);
  EXPECT_EQ(got.MaxSize, 16u);
  ASSERT_EQ(VariablePropertyGet(u"Boot1234", &gEfiGlobalVariableGuid, &got), EFI_SUCCESS);
  EXPECT_EQ(got.Property, VAR_CHECK_PROPERTY_READ_ONLY);
  ASSERT_GE(gVarCheck->HandlerCount, 1u);
  EXPECT_EQ(gVarCheck->Handlers[gVarCheck->HandlerCount - 1], kRecorders[3]);

  for (const char *bad : {R"({"variable_properties": [{"name": "", "guid": "11223344-5566-7788-99AA-BBCCDDEEFF00"}]})",
                          R"({"variable_properties": [{"name": "A", "guid": "11223344-5566-7788-99AA-BBCCDDEEFF00",
                              "min_size": 3, "max_size": 2}]})",
                          R"({"variable_properties": [{"name": "A", "guid": "11223344-5566-7788-99AA-BBCCDDEEFF00",
                              "readonly": true}]})",
                          R"({"variable_properties": {"name": "A"}})",
                          R"({"variable_properties": [{"guid": "11223344-5566-7788-99AA-BBCCDDEEFF00"}]})"}) {
    EXPECT_THROW(sim::ParseMachineConfig(bad), std::runtime_error) << bad;
  }
}

}  // namespace
