// The board's get and set hooks on the reference machine: reads come as the
// operating system's (through the communication buffer) or as another SMM
// driver's (the SMM runtime services table), board variables are planted by
// SMM code (the SMM variable protocol), and the setting service is the
// simulator's, whose answers and record each test sets and reads.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/guids.h"
#include "protections/platform_variable_hooks.h"
#include "protections/setting_fields.h"
#include "sim/machine.h"
#include "sim/reference_defaults.h"
#include "sim/setting_service.h"
#include "store/driver_state.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sim::SettingCall;

constexpr UINT32 kBs = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | kBsRt;

// SettingIds of some rows.
constexpr uint64_t kTuning548 = 0x8000000000007015;  // "VARSTORE_OCMR_SETTINGS_NAME" byte 548
constexpr uint64_t kTuning547 = 0x8000000000007016;
constexpr uint64_t kSa250 = 0x8000000000007001;  // "SaSetup" byte 250
constexpr uint64_t kSa1001 = 0x8000000000007002;
constexpr uint64_t kSa251 = 0x8000000000007003;  // "SaSetup" bytes 251..281
constexpr uint64_t kSa282 = 0x8000000000007004;
constexpr uint64_t kSetup3267 = 0x8000000100007006;
constexpr uint64_t kSetup3296 = 0x8000000000007011;
constexpr uint64_t kSetup2812 = 0x8000000000007018;

// A value whose every byte tells its offset.
Bytes Pattern(size_t n, uint8_t seed = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 7 + seed);
  return b;
}

struct Read {
  EFI_STATUS Status;
  UINT32 Attributes;
  Bytes Data;  // the bytes the driver reported (DataSize of them), or DataSize zeros on EFI_BUFFER_TOO_SMALL
};

class HookMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(m_.Boot(), EFI_SUCCESS);
    smmVariable_ = static_cast<EFI_SMM_VARIABLE_PROTOCOL *>(m_.Platform().FindSmmProtocol(gEfiSmmVariableProtocolGuid));
    ASSERT_NE(smmVariable_, nullptr);
  }

  // What the operating system reads, with a buffer of `room` bytes.
  Read OsRead(const std::u16string &name, const EFI_GUID &guid, uint64_t room = 0x2000) {
    Read r{};
    r.Status = m_.BootNvram().GetVariable(name, guid, &r.Attributes, &r.Data, room);
    return r;
  }
  EFI_STATUS OsWrite(const std::u16string &name, const EFI_GUID &guid, UINT32 attributes, const Bytes &data) {
    return m_.BootNvram().SetVariable(name, guid, attributes, data);
  }
  // What an SMM driver reads through the SMM runtime services table (as
  // core_tune_mm reads its settings), with a buffer of `room` bytes.
  Read SmmRead(const std::u16string &name, const EFI_GUID &guid, UINTN room) {
    Read r{};
    Bytes buffer(room, 0xEE);
    UINTN size = room;
    r.Status = m_.Platform().SmmRuntimeServices()->GetVariable(reinterpret_cast<const CHAR16 *>(name.c_str()), &guid,
                                                                &r.Attributes, &size, buffer.data());
    buffer.resize(r.Status == EFI_SUCCESS ? size : 0);
    if (r.Status == EFI_BUFFER_TOO_SMALL) buffer.assign(size, 0);
    r.Data = buffer;
    return r;
  }
  // Board code in SMM plants its variables (attributes 0 and no data: the
  // variable is removed, if it is there).
  void Plant(const std::u16string &name, const EFI_GUID &guid, UINT32 attributes, const Bytes &data) {
    const EFI_STATUS s = smmVariable_->SmmSetVariable(reinterpret_cast<const CHAR16 *>(name.c_str()), &guid,
                                                      attributes, data.size(), data.empty() ? nullptr : data.data());
    ASSERT_TRUE(s == EFI_SUCCESS || (data.empty() && s == EFI_NOT_FOUND)) << std::hex << s;
  }
  sim::SettingService &Service() { return m_.Settings(); }
  void InstallService() { ASSERT_EQ(m_.InstallSettingService(), EFI_SUCCESS); }

  sim::Machine m_;
  EFI_SMM_VARIABLE_PROTOCOL *smmVariable_ = nullptr;
};

// ---- SettingOverrideHook ----------------------------------------------------

using SettingOverride = HookMachine;

TEST_F(SettingOverride, FieldsOfTheServiceReplaceTheStoredBytes) {
  const Bytes setup = Pattern(3400);
  ASSERT_EQ(OsWrite(u"Setup", gSetupVariableGuid, kNvBsRt, setup), EFI_SUCCESS);
  InstallService();
  Service().SetValue(kSetup3296, {0xAB});
  Service().SetValue(kSetup3267, {0xCD});
  Service().ClearCalls();

  const Read r = OsRead(u"Setup", gSetupVariableGuid);
  ASSERT_EQ(r.Status, EFI_SUCCESS);
  EXPECT_EQ(r.Attributes, kNvBsRt);
  Bytes want = setup;
  want[3296] = 0xAB;
  want[3267] = 0xCD;
  EXPECT_EQ(r.Data, want);

  // Every "Setup" row was asked once, in table order, with the row's own
  // address; the service read each row's fields at their interface offsets.
  const std::vector<SettingCall> gets = Service().Calls(SettingCall::Op::Get);
  ASSERT_EQ(gets.size(), 8u);
  for (size_t i = 0; i < gets.size(); i++) {
    const SETTING_FIELD_ROW &row = SettingFieldTable[7 + i];
    EXPECT_EQ(gets[i].Row, &row);
    EXPECT_EQ(gets[i].SettingId, row.SettingId);
    EXPECT_EQ(gets[i].Name, u"Setup");
    EXPECT_EQ(std::memcmp(&gets[i].Guid, &gSetupVariableGuid, sizeof(EFI_GUID)), 0);
    EXPECT_EQ(gets[i].Offset, row.Offset);
    EXPECT_EQ(gets[i].Length, row.Length);
  }
  EXPECT_EQ(gets.front().SettingId, kSetup3267);
  EXPECT_EQ(gets.back().SettingId, kSetup2812);
  EXPECT_TRUE(Service().Calls(SettingCall::Op::Check).empty());

  // The stored value is untouched: a variable the table does not name, or
  // the service gone quiet, reads as stored.
  Service().Answers().clear();
  EXPECT_EQ(OsRead(u"Setup", gSetupVariableGuid).Data, setup);
}

TEST_F(SettingOverride, TheTuningSettingsThatCoreTuneReadsAreOverriddenToo) {
  const Bytes tuning = Pattern(549, 3);
  Plant(u"VARSTORE_OCMR_SETTINGS_NAME", gTuningSettingsGuid, kNvBsRt, tuning);
  m_.MutableConfig().SettingService = sim::SettingAnswers{};
  ASSERT_EQ(m_.PowerCycle(), EFI_SUCCESS);  // published before the driver starts
  Service().SetValue(kTuning548, {0x2A});
  Service().SetValue(kTuning547, {0x2B});
  const Read r = SmmRead(u"VARSTORE_OCMR_SETTINGS_NAME", gTuningSettingsGuid, 0x400);
  ASSERT_EQ(r.Status, EFI_SUCCESS);
  Bytes want = tuning;
  want[548] = 0x2A;
  want[547] = 0x2B;
  EXPECT_EQ(r.Data, want);
  EXPECT_EQ(r.Attributes, kNvBsRt);
}

TEST_F(SettingOverride, AFieldIsReplacedOnlyByAValueOfItsLengthInsideTheVariable) {
  // 300 bytes: rows 250 (1 byte) and 251..281 fit, 282..312 and 1001 do not.
  const Bytes sa = Pattern(300, 1);
  ASSERT_EQ(OsWrite(u"SaSetup", gSaSetupGuid, kNvBsRt, sa), EFI_SUCCESS);
  InstallService();
  struct Case {
    const char *What;
    sim::SettingAnswers Answers;
    std::vector<std::pair<size_t, Bytes>> Replaced;  // offset, bytes
  };
  const Bytes field31(31, 0x5A);
  const Case cases[] = {
      {"one byte for a one-byte field", {{kSa250, {Bytes{0x11}}}}, {{250, {0x11}}}},
      {"two bytes for a one-byte field: stored", {{kSa250, {Bytes{0x11, 0x12}}}}, {}},
      {"no bytes for a one-byte field: stored", {{kSa250, {Bytes{}}}}, {}},
      {"30 bytes for a 31-byte field: stored", {{kSa251, {Bytes(30, 0x5A)}}}, {}},
      {"31 bytes inside the variable", {{kSa251, {field31}}}, {{251, field31}}},
      {"31 bytes past the variable's end: skipped", {{kSa282, {field31}}}, {}},
      {"offset 1001 past the end: skipped", {{kSa1001, {Bytes{0x77}}}}, {}},
      {"a failing row does not stop the next",
       {{kSa250, {std::nullopt, EFI_DEVICE_ERROR}}, {kSa251, {field31}}},
       {{251, field31}}},
      {"a setting without a value (EFI_NOT_FOUND)", {{kSa250, {std::nullopt}}}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.What);
    Service().Answers() = c.Answers;
    const Read r = OsRead(u"SaSetup", gSaSetupGuid);
    ASSERT_EQ(r.Status, EFI_SUCCESS);
    EXPECT_EQ(r.Attributes, kNvBsRt);
    Bytes want = sa;
    for (const auto &[offset, bytes] : c.Replaced) std::copy(bytes.begin(), bytes.end(), want.begin() + offset);
    EXPECT_EQ(r.Data, want);
  }
}

TEST_F(SettingOverride, WithoutTheServiceOrWithAFailingReadTheNormalPathAnswers) {
  const Bytes setup = Pattern(3400);
  ASSERT_EQ(OsWrite(u"Setup", gSetupVariableGuid, kNvBsRt, setup), EFI_SUCCESS);
  Service().SetValue(kSetup3296, {0xAB});  // answers set, but nothing published
  EXPECT_EQ(OsRead(u"Setup", gSetupVariableGuid).Data, setup);
  EXPECT_TRUE(Service().Calls().empty());

  // A service published after the driver has started is found at the next
  // read.
  InstallService();
  EXPECT_EQ(OsRead(u"Setup", gSetupVariableGuid).Data[3296], 0xAB);

  // A buffer too small, or a size query, is the normal path's answer and
  // asks the service nothing.
  Service().ClearCalls();
  Read small = OsRead(u"Setup", gSetupVariableGuid, 100);
  EXPECT_EQ(small.Status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(small.Data.size(), 3400u);
  EXPECT_EQ(OsRead(u"Setup", gSetupVariableGuid, 0).Status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(OsRead(u"Setup", gSetupVariableGuid, 3399).Status, EFI_BUFFER_TOO_SMALL);
  EXPECT_TRUE(Service().Calls().empty());

  // The reference platform's "SaSetup" default (0x80 bytes) reaches no field
  // of the table: read as stored.
  Service().SetValue(kSa250, {1});
  const Read sa = OsRead(u"SaSetup", gSaSetupGuid);
  EXPECT_EQ(sa.Status, EFI_SUCCESS);
  for (const sim::DefaultVariable &d : sim::ReferenceSetupDefaults())
    if (d.Name == u"SaSetup") EXPECT_EQ(sa.Data, d.Data);
  // A name of the table under another GUID is not a row's variable.
  EXPECT_EQ(OsWrite(u"SaSetup", gSetupVariableGuid, kNvBsRt, Pattern(300)), EFI_SUCCESS);
  EXPECT_EQ(OsRead(u"SaSetup", gSetupVariableGuid).Data, Pattern(300));
}

// A driver that runs outside SMM has no SMST of its own to look in, and so
// no setting service, whatever the platform's SMST holds.
TEST_F(SettingOverride, OutsideSmmThereIsNoService) {
  const Bytes setup = Pattern(3400);
  ASSERT_EQ(OsWrite(u"Setup", gSetupVariableGuid, kNvBsRt, setup), EFI_SUCCESS);
  InstallService();
  Service().SetValue(kSetup3296, {0xAB});
  gPlatform->InSmm = FALSE;
  EXPECT_EQ(OsRead(u"Setup", gSetupVariableGuid).Data, setup);
  EXPECT_EQ(FindSettingService(), nullptr);
  gPlatform->InSmm = TRUE;
  EXPECT_EQ(OsRead(u"Setup", gSetupVariableGuid).Data[3296], 0xAB);
  EXPECT_EQ(FindSettingService(), m_.Settings().Interface());
}

// ---- BoardItemControlHook ---------------------------------------------------

using BoardItemControl = HookMachine;

TEST_F(BoardItemControl, AnsweredFromTheFlagTableWhileItIsEnabled) {
  const Bytes stored = Pattern(BOARD_ITEM_CONTROL_SIZE, 9);
  Plant(u"SIBoardItemControl", gBoardItemControlGuid, kNvBsRt, stored);
  Bytes table = Pattern(BOARD_FLAG_TABLE_SIZE, 100);
  const Bytes answer(table.begin() + 2, table.end());
  struct Case {
    const char *What;
    std::optional<Bytes> Table;
    bool Answered;
  };
  Bytes enabled = table, disabled = table;
  enabled[1] = 1;
  disabled[1] = 0;
  Bytes shortTable(enabled.begin(), enabled.begin() + 20), longTable = enabled;
  longTable.push_back(0);
  const Case cases[] = {
      {"byte 1 = 1", enabled, true},
      {"byte 1 = 0", disabled, false},
      {"no flag table", std::nullopt, false},
      {"a table of 34 bytes does not read", longTable, false},
      {"a table of 20 bytes holds no whole value", shortTable, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.What);
    if (c.Table) Plant(u"SIBoardFlagTable", gBoardFlagTableGuid, kNvBs | EFI_VARIABLE_RUNTIME_ACCESS, *c.Table);
    else Plant(u"SIBoardFlagTable", gBoardFlagTableGuid, 0, {});
    const Read r = OsRead(u"SIBoardItemControl", gBoardItemControlGuid, 64);
    ASSERT_EQ(r.Status, EFI_SUCCESS);
    EXPECT_EQ(r.Data, c.Answered ? answer : stored);
    EXPECT_EQ(r.Attributes, kNvBsRt);
  }
}

TEST_F(BoardItemControl, ABufferBelow31BytesIsTooSmall) {
  Bytes table(BOARD_FLAG_TABLE_SIZE, 0x44);
  table[1] = 1;
  Plant(u"SIBoardFlagTable", gBoardFlagTableGuid, kBsRt, table);
  // Answered even with no stored "SIBoardItemControl" at all.
  Read r = OsRead(u"SIBoardItemControl", gBoardItemControlGuid, 30);
  EXPECT_EQ(r.Status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(r.Data.size(), BOARD_ITEM_CONTROL_SIZE);
  // The answer's size and attributes are the answer's, whatever the buffer.
  r = SmmRead(u"SIBoardItemControl", gBoardItemControlGuid, 200);
  EXPECT_EQ(r.Status, EFI_SUCCESS);
  EXPECT_EQ(r.Data, Bytes(BOARD_ITEM_CONTROL_SIZE, 0x44));
  EXPECT_EQ(r.Attributes, kBsRt);
  // A size query has no buffer: the normal path answers it.
  EXPECT_EQ(OsRead(u"SIBoardItemControl", gBoardItemControlGuid, 0).Status, EFI_NOT_FOUND);
}

// ---- SavedEngineSetupHook ---------------------------------------------------

using SavedEngineSetup = HookMachine;

TEST_F(SavedEngineSetup, AnsweredFromTheSavedCopyWhileTheFlagTableEnablesIt) {
  const Bytes stored = Pattern(ENGINE_SETUP_SIZE, 50);
  Plant(u"QELKSUSetup", gEngineSetupGuid, kNvBs, stored);
  const Bytes saved = Pattern(SAVED_ENGINE_SETUP_SIZE, 200);
  const Bytes copy(saved.begin() + 1, saved.begin() + 1 + ENGINE_SETUP_SIZE);
  Plant(u"SaveQELKSUSetup", gSetupSaveVariableGuid, kNvBs, saved);

  // No flag table, then a disabled one: the stored value.
  Read r = OsRead(u"QELKSUSetup", gEngineSetupGuid);
  EXPECT_EQ(r.Data, stored);
  EXPECT_EQ(r.Attributes, kNvBs);
  Plant(u"VORNPSWFlagTable", gPasswordFlagTableGuid, kNvBs, {0, 1});
  EXPECT_EQ(OsRead(u"QELKSUSetup", gEngineSetupGuid).Data, stored);

  Plant(u"VORNPSWFlagTable", gPasswordFlagTableGuid, kNvBs, {1, 0});
  r = OsRead(u"QELKSUSetup", gEngineSetupGuid, 0x100);
  ASSERT_EQ(r.Status, EFI_SUCCESS);
  EXPECT_EQ(r.Data, copy);
  EXPECT_EQ(r.Attributes, ENGINE_SETUP_ANSWER_ATTRIBUTES);

  // A 10-byte buffer: too small, and the size to ask with is 81.
  r = OsRead(u"QELKSUSetup", gEngineSetupGuid, 10);
  EXPECT_EQ(r.Status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(r.Data.size(), ENGINE_SETUP_SIZE);

  // A one-byte flag table still has its byte 0; a saved copy that does not
  // reach byte 81, or one larger than 163 bytes, is not used.
  Plant(u"VORNPSWFlagTable", gPasswordFlagTableGuid, kNvBs, {1});
  EXPECT_EQ(OsRead(u"QELKSUSetup", gEngineSetupGuid).Data, copy);
  Plant(u"SaveQELKSUSetup", gSetupSaveVariableGuid, kNvBs, Bytes(saved.begin(), saved.begin() + 81));
  EXPECT_EQ(OsRead(u"QELKSUSetup", gEngineSetupGuid).Data, stored);
  Plant(u"SaveQELKSUSetup", gSetupSaveVariableGuid, kNvBs, Pattern(SAVED_ENGINE_SETUP_SIZE + 1));
  EXPECT_EQ(OsRead(u"QELKSUSetup", gEngineSetupGuid).Data, stored);
  Plant(u"SaveQELKSUSetup", gSetupSaveVariableGuid, 0, {});
  EXPECT_EQ(OsRead(u"QELKSUSetup", gEngineSetupGuid).Data, stored);
}

TEST_F(SavedEngineSetup, AtRunTimeThePasswordFieldsOfTheCopyReadAsZeros) {
  const Bytes saved = Pattern(SAVED_ENGINE_SETUP_SIZE, 7);
  Plant(u"SaveQELKSUSetup", gSetupSaveVariableGuid, kNvBsRt, saved);
  Plant(u"VORNPSWFlagTable", gPasswordFlagTableGuid, kNvBsRt, {1, 0});
  const Bytes copy(saved.begin() + 1, saved.begin() + 1 + ENGINE_SETUP_SIZE);
  EXPECT_EQ(OsRead(u"QELKSUSetup", gEngineSetupGuid).Data, copy);
  ASSERT_EQ(m_.ReadyToLock(), EFI_SUCCESS);
  ASSERT_EQ(m_.ExitBootServices(), EFI_SUCCESS);
  Bytes want = copy;
  std::fill_n(want.begin(), ENGINE_SETUP_PASSWORD_FIELDS, 0);
  const Read r = OsRead(u"QELKSUSetup", gEngineSetupGuid);
  ASSERT_EQ(r.Status, EFI_SUCCESS);
  EXPECT_EQ(r.Data, want);
  EXPECT_EQ(SmmRead(u"QELKSUSetup", gEngineSetupGuid, 0x100).Data, want);
}

// ---- BootFlowHook -----------------------------------------------------------

using BootFlow = HookMachine;

TEST_F(BootFlow, SixIsSwallowedOnlyWhileTheStoredControlStartsWithOneZero) {
  auto control = [](std::initializer_list<uint8_t> head) {
    Bytes c(BOARD_ITEM_CONTROL_SIZE, 0);
    std::copy(head.begin(), head.end(), c.begin());
    return c;
  };
  struct Case {
    const char *What;
    std::optional<Bytes> Control;  // the stored "SIBoardItemControl"
    Bytes Write;
    bool Swallowed;
  };
  const Bytes six = {6, 0, 0, 0}, five = {5, 0, 0, 0};
  const Case cases[] = {
      {"control 1,0: 6 swallowed", control({1, 0}), six, true},
      {"control 1,0: 6 in 8 bytes swallowed", control({1, 0}), {6, 0, 0, 0, 9, 9, 9, 9}, true},
      {"control 1,0: 5 stored", control({1, 0}), five, false},
      {"control 1,0: 6 in two bytes stored", control({1, 0}), {6, 0}, false},
      {"control 1,0: 0x106 stored", control({1, 0}), {6, 1, 0, 0}, false},
      {"control 1,1: 6 stored", control({1, 1}), six, false},
      {"control 0,0: 6 stored", control({0, 0}), six, false},
      {"control 2,0: 6 stored", control({2, 0}), six, false},
      {"no control: 6 stored", std::nullopt, six, false},
      {"a one-byte control 1: 6 stored", Bytes{1}, six, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.What);
    Plant(u"SIBoardItemControl", gBoardItemControlGuid, 0, {});
    ASSERT_EQ(OsWrite(u"BootFlow", gBootFlowGuid, kNvBsRt, {2, 0, 0, 0}), EFI_SUCCESS);
    if (c.Control) Plant(u"SIBoardItemControl", gBoardItemControlGuid, kNvBsRt, *c.Control);
    EXPECT_EQ(OsWrite(u"BootFlow", gBootFlowGuid, kNvBsRt, c.Write), EFI_SUCCESS);
    EXPECT_EQ(OsRead(u"BootFlow", gBootFlowGuid).Data, c.Swallowed ? Bytes({2, 0, 0, 0}) : c.Write);
  }
  // The decision rests on the stored control, not on what the flag table
  // makes reads of it answer.
  Plant(u"SIBoardItemControl", gBoardItemControlGuid, kNvBsRt, control({0, 0}));
  Bytes table(BOARD_FLAG_TABLE_SIZE, 0);
  table[1] = 1;
  table[2] = 1;  // the answered control: 1, 0, ...
  Plant(u"SIBoardFlagTable", gBoardFlagTableGuid, kNvBsRt, table);
  ASSERT_EQ(OsRead(u"SIBoardItemControl", gBoardItemControlGuid, 64).Data, control({1, 0}));
  EXPECT_EQ(OsWrite(u"BootFlow", gBootFlowGuid, kNvBsRt, six), EFI_SUCCESS);
  EXPECT_EQ(OsRead(u"BootFlow", gBootFlowGuid).Data, six);
  // A deletion is never swallowed.
  Plant(u"SIBoardItemControl", gBoardItemControlGuid, kNvBsRt, control({1, 0}));
  EXPECT_EQ(OsWrite(u"BootFlow", gBootFlowGuid, 0, {}), EFI_SUCCESS);
  EXPECT_EQ(OsRead(u"BootFlow", gBootFlowGuid).Status, EFI_NOT_FOUND);
}

TEST_F(BootFlow, ASwallowedWriteLeavesTheFlashAsItWas) {
  Plant(u"SIBoardItemControl", gBoardItemControlGuid, kNvBsRt, {1, 0});
  const Bytes before = m_.MainAreaBytes();
  EXPECT_EQ(OsWrite(u"BootFlow", gBootFlowGuid, kNvBsRt, {6, 0, 0, 0}), EFI_SUCCESS);
  EXPECT_EQ(m_.MainAreaBytes(), before);
  EXPECT_EQ(OsRead(u"BootFlow", gBootFlowGuid).Status, EFI_NOT_FOUND);
}

// ---- SettingChangeHook ------------------------------------------------------

using SettingChange = HookMachine;

TEST_F(SettingChange, ASuccessfulWriteHandsEachFieldInsideItToTheService) {
  InstallService();
  const Bytes setup = Pattern(3400, 5);
  ASSERT_EQ(OsWrite(u"Setup", gSetupVariableGuid, kNvBsRt, setup), EFI_SUCCESS);
  std::vector<SettingCall> checks = Service().Calls(SettingCall::Op::Check);
  ASSERT_EQ(checks.size(), 8u);
  for (size_t i = 0; i < checks.size(); i++) {
    const SETTING_FIELD_ROW &row = SettingFieldTable[7 + i];
    EXPECT_EQ(checks[i].Row, &row);
    EXPECT_EQ(checks[i].SettingId, row.SettingId);
    EXPECT_EQ(checks[i].LengthArgument, row.Length);
    EXPECT_EQ(checks[i].Field, Bytes(setup.begin() + row.Offset, setup.begin() + row.Offset + row.Length));
  }
  EXPECT_TRUE(Service().Calls(SettingCall::Op::Get).empty());

  // 3000 bytes reach only the field at 2812.
  Service().ClearCalls();
  ASSERT_EQ(OsWrite(u"Setup", gSetupVariableGuid, kNvBsRt, Pattern(3000)), EFI_SUCCESS);
  checks = Service().Calls(SettingCall::Op::Check);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].SettingId, kSetup2812);

  // Writes whose data is not the variable's value from byte 0 are not
  // checked: an append, a deletion.
  Service().ClearCalls();
  ASSERT_EQ(OsWrite(u"Setup", gSetupVariableGuid, kNvBsRt | EFI_VARIABLE_APPEND_WRITE, Pattern(3400)), EFI_SUCCESS);
  ASSERT_EQ(OsWrite(u"Setup", gSetupVariableGuid, 0, {}), EFI_SUCCESS);
  ASSERT_EQ(OsWrite(u"Other", gSetupVariableGuid, kNvBsRt, setup), EFI_SUCCESS);
  EXPECT_TRUE(Service().Calls().empty());
}

TEST_F(SettingChange, AProtectedFieldIsAskedForAgainAndTheWriteStands) {
  InstallService();
  Service().SetCheckStatus(kSa251, EFI_WRITE_PROTECTED);
  Service().SetCheckStatus(kSa250, EFI_DEVICE_ERROR);  // any other refusal: nothing follows
  const Bytes sa = Pattern(400, 2);
  EXPECT_EQ(OsWrite(u"SaSetup", gSaSetupGuid, kNvBsRt, sa), EFI_SUCCESS);
  const std::vector<SettingCall> &calls = Service().Calls();
  // Rows 250, 251 (then its GetSetting), 282, 313.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].SettingId, kSa250);
  EXPECT_EQ(calls[1].SettingId, kSa251);
  EXPECT_EQ(calls[1].Which, SettingCall::Op::Check);
  EXPECT_EQ(calls[2].SettingId, kSa251);
  EXPECT_EQ(calls[2].Which, SettingCall::Op::Get);
  EXPECT_EQ(calls[2].Row, calls[1].Row);
  EXPECT_EQ(calls[3].Which, SettingCall::Op::Check);
  EXPECT_EQ(calls[4].Which, SettingCall::Op::Check);
  // The write is stored whatever the service said.
  Service().Answers().clear();
  EXPECT_EQ(OsRead(u"SaSetup", gSaSetupGuid).Data, sa);
}

TEST_F(SettingChange, AFailedWriteDoesNotReachTheService) {
  InstallService();
  const Bytes setup = Pattern(3400);
  struct Case {
    const char *What;
    UINT32 Attributes;
    Bytes Data;
    EFI_STATUS Want;
  };
  const Case cases[] = {
      {"runtime access without boot-service access", EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS, setup,
       EFI_INVALID_PARAMETER},
      {"larger than the store", kNvBsRt, Bytes(0x40000, 1), EFI_OUT_OF_RESOURCES},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.What);
    Service().ClearCalls();
    EXPECT_EQ(OsWrite(u"Setup", gSetupVariableGuid, c.Attributes, c.Data), c.Want);
    EXPECT_TRUE(Service().Calls().empty());
  }
  // A flash that fails the write.
  m_.Flash().FailWriteEnable(m_.Flash().Stats().WriteEnables + 1);
  Service().ClearCalls();
  EXPECT_TRUE(EFI_ERROR(OsWrite(u"Setup", gSetupVariableGuid, kNvBsRt, setup)));
  EXPECT_TRUE(Service().Calls().empty());
}

// ---- The configuration ------------------------------------------------------

TEST(SettingServiceConfig, TheMachineConfigurationPublishesTheServiceWithItsAnswers) {
  const sim::MachineConfig c = sim::ParseMachineConfig(R"({"setting_service": [
      {"id": "0x8000000000007011", "value": "ab"},
      {"id": 9223372036854804498, "get_status": "EFI_DEVICE_ERROR", "check_status": "EFI_WRITE_PROTECTED"},
      {"id": "0x8000000000007013", "check_status": "0x8000000000000008"}]})");
  ASSERT_TRUE(c.SettingService.has_value());
  const sim::SettingAnswers &a = *c.SettingService;
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a.at(kSetup3296).Value, Bytes{0xAB});
  EXPECT_EQ(a.at(0x8000000000007012).GetStatus, EFI_DEVICE_ERROR);
  EXPECT_EQ(a.at(0x8000000000007012).CheckStatus, EFI_WRITE_PROTECTED);
  EXPECT_FALSE(a.at(0x8000000000007013).Value.has_value());
  EXPECT_EQ(a.at(0x8000000000007013).CheckStatus, EFI_WRITE_PROTECTED);
  EXPECT_FALSE(sim::ParseMachineConfig("{}").SettingService.has_value());
  EXPECT_TRUE(sim::ParseMachineConfig(R"({"setting_service": []})").SettingService.has_value());
  for (const char *bad : {R"({"setting_service": {}})", R"({"setting_service": [{"value": "01"}]})",
                          R"({"setting_service": [{"id": 1, "value": "0"}]})",
                          R"({"setting_service": [{"id": 1, "check_status": "EFI_NOPE"}]})",
                          R"({"setting_service": [{"id": 1, "colour": 1}]})",
                          R"({"setting_service": [{"id": 1}, {"id": "0x1"}]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(sim::ParseMachineConfig(bad), std::runtime_error);
  }

  sim::Machine m(c);
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  ASSERT_NE(m.Platform().FindSmmConfigurationTable(gSettingServiceGuid), nullptr);
  Bytes setup = Pattern(3400);
  ASSERT_EQ(m.BootNvram().SetVariable(u"Setup", gSetupVariableGuid, kNvBsRt, setup), EFI_SUCCESS);
  Bytes read;
  ASSERT_EQ(m.BootNvram().GetVariable(u"Setup", gSetupVariableGuid, nullptr, &read, 0x2000), EFI_SUCCESS);
  setup[3296] = 0xAB;
  EXPECT_EQ(read, setup);
  // Published again at every boot, answers and record kept.
  ASSERT_EQ(m.PowerCycle(), EFI_SUCCESS);
  ASSERT_EQ(m.BootNvram().GetVariable(u"Setup", gSetupVariableGuid, nullptr, &read, 0x2000), EFI_SUCCESS);
  EXPECT_EQ(read, setup);
  EXPECT_FALSE(m.Settings().Calls().empty());
}

}  // namespace
