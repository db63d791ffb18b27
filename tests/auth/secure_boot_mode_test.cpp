// The guards and edges of the Secure Boot mode machine on the reference
// machine, through the communication buffer: who may write
// "SecureBootSetup", the read-only mode variables, the refused mode changes
// of Audit and Deployed Mode, the one-time clearing of VendorKeys, and the
// platform without a Secure Boot setup variable.
#include <gtest/gtest.h>

#include "auth/secure_boot_mode.h"
#include "sim/reference_defaults.h"
#include "store/store_array.h"
#include "tests/auth/secure_boot_test_machine.h"

using namespace sbtest;

namespace {

constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
const EFI_GUID kOtherVendor = {0x3c6f1f52, 0x1c1b, 0x4d8e, {0x9a, 0x11, 0x27, 0x5e, 0x60, 0x0d, 0x42, 0x9b}};

struct Var {
  std::u16string Name;
  EFI_GUID Guid;
  UINT32 Attributes;
  Bytes Data;
};
const Var kQelAccessBs{u"QelSecureBootAccess", gSecureBootAccessGuid, kBs, {1}};
const Var kQelAccessNvBs{u"QelSecureBootAccess", gSecureBootAccessGuid, kNvBs, {1}};
const Var kQelAccessBsRt{u"QelSecureBootAccess", gSecureBootAccessGuid, kBsRt, {1}};
const Var kSystemAccessBs{u"SystemAccess", gSystemAccessGuid, kBs, {0}};
const Var kSystemAccessBsOne{u"SystemAccess", gSystemAccessGuid, kBs, {1}};
const Var kSystemAccessNvBsRt{u"SystemAccess", gSystemAccessGuid, kNvBsRt, {0}};

// A reference machine whose built-in defaults hold `mode` in
// "DeploymentModeNv" (none: no such default).
sim::MachineConfig WithMode(std::optional<uint8_t> mode) {
  std::vector<sim::DefaultVariable> defaults;
  for (sim::DefaultVariable &v : sim::ReferenceSetupDefaults()) {
    if (v.Name == u"DeploymentModeNv") {
      if (!mode) continue;
      v.Data = {*mode};
    }
    defaults.push_back(v);
  }
  sim::MachineConfig c;
  c.BuiltInDefaults = sim::BuildBuiltInDefaults(defaults);
  return c;
}

TEST(SecureBootSetupGuard, WhoMayWriteTheSetupVariable) {
  const Bytes seven = {0, 1, 1, 1, 4, 4, 4};
  const Bytes eight = {0, 1, 1, 1, 4, 4, 4, 4};
  struct Case {
    const char *What;
    bool CmosUnlocked;
    std::vector<Var> Present;
    bool PreBootOver;
    Bytes Data;
    EFI_STATUS Want;
  };
  const Case cases[] = {
      {"no access variable", false, {}, false, seven, EFI_WRITE_PROTECTED},
      {"CMOS bit 2: no access needed", true, {}, false, seven, EFI_SUCCESS},
      {"CMOS bit 2: any size", true, {}, false, eight, EFI_SUCCESS},
      {"CMOS bit 2: after the pre-boot phase", true, {}, true, eight, EFI_SUCCESS},
      {"QelSecureBootAccess BS only", false, {kQelAccessBs}, false, seven, EFI_SUCCESS},
      {"QelSecureBootAccess BS only, 8 bytes", false, {kQelAccessBs}, false, eight, EFI_WRITE_PROTECTED},
      {"QelSecureBootAccess BS only, 0 bytes (a deletion)", false, {kQelAccessBs}, false, {}, EFI_WRITE_PROTECTED},
      {"QelSecureBootAccess NV+BS", false, {kQelAccessNvBs}, false, seven, EFI_WRITE_PROTECTED},
      {"QelSecureBootAccess BS+RT", false, {kQelAccessBsRt}, false, seven, EFI_WRITE_PROTECTED},
      {"SystemAccess BS only, 0", false, {kSystemAccessBs}, false, seven, EFI_SUCCESS},
      {"SystemAccess BS only, 1", false, {kSystemAccessBsOne}, false, seven, EFI_WRITE_PROTECTED},
      {"SystemAccess NV+BS+RT, 0", false, {kSystemAccessNvBsRt}, false, seven, EFI_WRITE_PROTECTED},
      {"both, after the pre-boot phase", false, {kQelAccessBs, kSystemAccessBs}, true, seven, EFI_WRITE_PROTECTED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.What);
    sim::MachineConfig config;
    // Bit 2 alone, or every bit but bit 2.
    config.Cmos[SECURE_BOOT_CMOS_REGISTER] = c.CmosUnlocked ? 0x04 : 0xFB;
    SecureBootMachine p(config);
    for (const Var &v : c.Present) ASSERT_EQ(p.Set(v.Name, v.Guid, v.Attributes, v.Data), EFI_SUCCESS);
    if (c.PreBootOver) ASSERT_EQ(p.M().EndOfPreBoot(), EFI_SUCCESS);
    const Bytes before = *p.Get(u"SecureBootSetup", gSecureBootVendorGuid);
    EXPECT_EQ(p.Set(u"SecureBootSetup", gSecureBootVendorGuid, kNvBsRt, c.Data), c.Want);
    EXPECT_EQ(p.Get(u"SecureBootSetup", gSecureBootVendorGuid), c.Want == EFI_SUCCESS ? c.Data : before);
  }
}

TEST(ModeVariableGuard, CreatedOnceDuringThePreBootPhaseThenReadOnly) {
  SecureBootMachine p;
  // Other firmware creates "AuditMode" once.
  EXPECT_EQ(p.Set(u"AuditMode", gEfiGlobalVariableGuid, kBsRt, {0}), EFI_SUCCESS);
  EXPECT_EQ(p.Set(u"AuditMode", gEfiGlobalVariableGuid, kBsRt, {1}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(p.Set(u"AuditMode", gEfiGlobalVariableGuid, 0, {}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(p.Get(u"AuditMode", gEfiGlobalVariableGuid), Bytes{0});
  // The same name under another GUID is anyone's.
  EXPECT_EQ(p.Set(u"AuditMode", kOtherVendor, kNvBsRt, {1}), EFI_SUCCESS);
  EXPECT_EQ(p.Set(u"AuditMode", kOtherVendor, kNvBsRt, {2}), EFI_SUCCESS);
  // What the driver or the platform created already: never from outside.
  struct Protected {
    std::u16string Name;
    EFI_GUID Guid;
    UINT32 Attributes;
  };
  const Protected existing[] = {
      {u"SetupMode", gEfiGlobalVariableGuid, kBsRt},
      {u"DeploymentModeNv", gDeploymentModeNvGuid, kNvBsRt},
  };
  for (const Protected &v : existing) {
    SCOPED_TRACE(std::string(v.Name.begin(), v.Name.end()));
    EXPECT_EQ(p.Set(v.Name, v.Guid, v.Attributes, {0}), EFI_WRITE_PROTECTED);
    EXPECT_EQ(p.Set(v.Name, v.Guid, 0, {}), EFI_WRITE_PROTECTED);
  }
  EXPECT_EQ(p.State(), p.SetupModeState());
  // After the pre-boot phase not even a new one.
  ASSERT_EQ(p.M().EndOfPreBoot(), EFI_SUCCESS);
  EXPECT_EQ(p.Set(u"DeployedMode", gEfiGlobalVariableGuid, kBsRt, {0}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(p.Set(u"VendorKeysNv", gVendorKeysNvGuid, kNvBs, {0}), EFI_WRITE_PROTECTED);
  EXPECT_FALSE(p.Get(u"DeployedMode", gEfiGlobalVariableGuid));
}

TEST(ModeChanges, AuditAndDeployedModeRefuseTheChangeButKeepThePkWrite) {
  // Audit Mode: the PK is enrolled, the move to Deployed Mode refused.
  {
    SecureBootMachine p(WithMode(2));
    EXPECT_EQ(p.SetupMode(), 1);
    EXPECT_EQ(p.SetKey(u"PK", auth_fixtures::ReadKeyFile("PK.auth")), EFI_INVALID_PARAMETER);
    EXPECT_EQ(p.Key(u"PK"), auth_fixtures::ReadKeyFile("PK.esl"));
    EXPECT_EQ(p.DeploymentModeNv(), 2);
    EXPECT_EQ(p.SetupMode(), 1);
    EXPECT_EQ(gSecureBoot->SecureBootMode, SECURE_BOOT_MODE_AUDIT);
  }
  // Deployed Mode: a PK enrolled stays Deployed; its deletion stands, the
  // move to Setup Mode is refused.
  {
    SecureBootMachine p(WithMode(3));
    EXPECT_EQ(p.SetupMode(), 0);
    EXPECT_EQ(p.SetKey(u"PK", auth_fixtures::ReadKeyFile("PK.auth")), EFI_SUCCESS);
    EXPECT_EQ(p.DeploymentModeNv(), 3);
    EXPECT_EQ(p.SetKey(u"PK", auth_fixtures::ReadKeyFile("PK-delete.auth")), EFI_INVALID_PARAMETER);
    EXPECT_FALSE(p.Key(u"PK"));
    EXPECT_EQ(p.DeploymentModeNv(), 3);
    EXPECT_EQ(p.SetupMode(), 0);
    p.Reboot();  // no start-up repair of these modes either
    EXPECT_EQ(p.DeploymentModeNv(), 3);
  }
  // Without "DeploymentModeNv" the driver holds User Mode, keys or not, and
  // a PK enrolment writes no mode.
  {
    SecureBootMachine p(WithMode(std::nullopt));
    EXPECT_EQ(p.SetupMode(), -1);
    EXPECT_EQ(gSecureBoot->SecureBootMode, SECURE_BOOT_MODE_USER);
    EXPECT_EQ(p.SetKey(u"PK", auth_fixtures::ReadKeyFile("PK.auth")), EFI_SUCCESS);
    EXPECT_EQ(p.DeploymentModeNv(), -1);
  }
}

// The user's unlock: "SystemAccess" (BS only, 0) during the pre-boot phase
// with the factory "SecureBootSetup" (byte 1 = 1).
void Unlock(SecureBootMachine &p) { ASSERT_EQ(p.Set(u"SystemAccess", gSystemAccessGuid, kBs, {0}), EFI_SUCCESS); }

// The record the reader sees of a variable (it moves when the variable is
// written again).
const void *ChainEnd(const std::u16string &name, const EFI_GUID &guid) {
  VariableCopies f;
  return FindVariableCopies(name.c_str(), &guid, &f) ? (const void *)f.ChainEnd : nullptr;
}

TEST(VendorKeys, ClearedOnceByAnUnlockedKeyWriteInUserMode) {
  SecureBootMachine p;
  ASSERT_EQ(p.SetKey(u"PK", auth_fixtures::ReadKeyFile("PK.auth")), EFI_SUCCESS);
  ASSERT_EQ(p.SetKey(u"KEK", auth_fixtures::ReadKeyFile("KEK.auth")), EFI_SUCCESS);
  EXPECT_EQ(gSecureBoot->VendorKeys, 1);
  EXPECT_EQ(p.VendorKeysNv(), -1);
  Unlock(p);
  // Unsigned (by a key nobody trusts), taken because of the unlock.
  ASSERT_EQ(p.SetKey(u"db", Signed("db", "db.esl", "other", 1)), EFI_SUCCESS);
  EXPECT_EQ(p.VendorKeysNv(), 0);
  EXPECT_EQ(p.VendorKeys(), 0);
  EXPECT_EQ(gSecureBoot->VendorKeys, 0);
  EXPECT_EQ(p.State(), p.UserModeState());
  // The next one writes neither again.
  const void *nv = ChainEnd(u"VendorKeysNv", gVendorKeysNvGuid);
  const void *vk = ChainEnd(u"VendorKeys", gEfiGlobalVariableGuid);
  ASSERT_EQ(p.SetKey(u"db", Signed("db", "db2.esl", "other", 2)), EFI_SUCCESS);
  EXPECT_EQ(ChainEnd(u"VendorKeysNv", gVendorKeysNvGuid), nv);
  EXPECT_EQ(ChainEnd(u"VendorKeys", gEfiGlobalVariableGuid), vk);
  // VendorKeysNv lasts; the driver loads 0 from it.
  p.Reboot();
  EXPECT_EQ(gSecureBoot->VendorKeys, 0);
  EXPECT_EQ(p.VendorKeysNv(), 0);
}

TEST(VendorKeys, OsRecoveryOrderUnderTheUnlockIsAKeyWriteWithoutAModeChange) {
  SecureBootMachine p;
  ASSERT_EQ(p.SetKey(u"PK", auth_fixtures::ReadKeyFile("PK.auth")), EFI_SUCCESS);
  Unlock(p);
  const Bytes order = {0x01, 0x00};
  ASSERT_EQ(p.Set(u"OsRecoveryOrder", gEfiGlobalVariableGuid, kNvBsRtTa,
                  auth_fixtures::MakeAuth(u"OsRecoveryOrder", gEfiGlobalVariableGuid, kNvBsRtTa,
                                          auth_fixtures::MakeTime(2026, 1, 1), order, "other")),
            EFI_SUCCESS);
  EXPECT_EQ(p.Get(u"OsRecoveryOrder", gEfiGlobalVariableGuid), order);
  EXPECT_EQ(p.VendorKeysNv(), 0);  // only the key-variable hook does that
  EXPECT_EQ(p.State(), p.UserModeState());
}

TEST(VendorKeys, TheSameUnlockedWriteInSetupModeLeavesThemTheVendors) {
  SecureBootMachine p;
  Unlock(p);
  ASSERT_EQ(p.SetKey(u"db", Signed("db", "db.esl", "other", 1)), EFI_SUCCESS);
  ASSERT_EQ(p.SetKey(u"KEK", Signed("KEK", "KEK.esl", "other", 1)), EFI_SUCCESS);
  EXPECT_EQ(gSecureBoot->VendorKeys, 1);
  EXPECT_EQ(p.VendorKeysNv(), -1);
  EXPECT_EQ(p.VendorKeys(), -1);
  EXPECT_EQ(p.State(), p.SetupModeState());
}

TEST(ModeState, WithoutSecureBootSetupAuthenticatedWritesStayUnsupported) {
  sim::MachineConfig c = WithMode(1);
  std::vector<sim::DefaultVariable> defaults;
  for (const sim::DefaultVariable &v : sim::ReferenceSetupDefaults())
    if (v.Name != u"SecureBootSetup") defaults.push_back(v);
  c.BuiltInDefaults = sim::BuildBuiltInDefaults(defaults);
  SecureBootMachine p(c);  // the service is installed after the driver started
  EXPECT_FALSE(SignatureServiceBound());
  EXPECT_EQ(p.SetKey(u"db", Signed("db", "db.esl", "other", 1)), EFI_UNSUPPORTED);
  EXPECT_EQ(p.SetKey(u"PK", auth_fixtures::ReadKeyFile("PK.auth")), EFI_UNSUPPORTED);
  EXPECT_FALSE(p.Key(u"PK"));
  EXPECT_EQ(p.M().EndOfPreBoot(), EFI_SUCCESS);
  EXPECT_FALSE(gSecureBoot->PreBootEnded);
  EXPECT_EQ(p.SetKey(u"db", Signed("db", "db.esl", "other", 1)), EFI_UNSUPPORTED);
  // The mode is still published.
  EXPECT_EQ(p.State(), p.SetupModeState());
}

}  // namespace

namespace {

// The boot-time driver answers from its copies: a key write through the
// communication buffer changes the volatile store too (SetupMode,
// VendorKeys), so its copy must follow.
TEST(ModeChanges, TheBootTimeCopiesFollowTheModeWrites) {
  SecureBootMachine p;
  auto volatileCopyMatches = [&] {
    const VarStore *v = gStore->VolatileStore;
    const std::vector<uint8_t> copy = p.M().BootNvram().VolatileCopy();
    return copy.size() >= v->StoreSize && std::equal(v->StoreBase, v->StoreBase + v->StoreSize, copy.begin());
  };
  ASSERT_TRUE(volatileCopyMatches());
  ASSERT_EQ(p.SetKey(u"PK", auth_fixtures::ReadKeyFile("PK.auth")), EFI_SUCCESS);
  EXPECT_EQ(p.SetupMode(), 0);
  EXPECT_TRUE(volatileCopyMatches());
  Unlock(p);
  ASSERT_EQ(p.SetKey(u"db", Signed("db", "db.esl", "other", 1)), EFI_SUCCESS);
  EXPECT_EQ(p.VendorKeys(), 0);
  EXPECT_TRUE(volatileCopyMatches());
  ASSERT_EQ(p.SetKey(u"PK", auth_fixtures::ReadKeyFile("PK-delete.auth")), EFI_SUCCESS);
  EXPECT_EQ(p.SetupMode(), 1);
  EXPECT_TRUE(volatileCopyMatches());
}

}  // namespace
