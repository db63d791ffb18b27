// The Secure Boot questions the authenticated-write check asks, the
// variables they read, and the binding of the signature service at start-up
// on the reference platform.
#include <gtest/gtest.h>

#include "sim/machine.h"
#include "store/driver_state.h"
#include "tests/auth/auth_test_driver.h"

using namespace authtest;
using writetest::kBsRt;
using writetest::kNvBsRt;

namespace {

constexpr UINT32 kBsOnly = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

using SecureBootStateTest = AuthDriverTest;

TEST_F(SecureBootStateTest, FindVariableDataGivesTheStoredBytesInPlace) {
  ASSERT_EQ(Set(u"Boot", kVendor, kNvBs, {1, 2, 3}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Boot", kVendor, kNvBs, {4, 5}), EFI_SUCCESS);  // an update record
  const UINT8 *data = nullptr;
  UINTN size = 0;
  UINT32 attrs = 0;
  ASSERT_EQ(FindVariableData(u"Boot", &kVendor, &attrs, &data, &size), EFI_SUCCESS);
  EXPECT_EQ(Bytes(data, data + size), (Bytes{4, 5}));
  EXPECT_EQ(attrs, kNvBs);
  // In the store image itself, at the chain end's data.
  EXPECT_GE(data, D().Main()->StoreBase);
  EXPECT_LT(data, D().Main()->FreePtr);
  VariableCopies f;
  ASSERT_TRUE(FindVariableCopies(u"Boot", &kVendor, &f));
  EXPECT_EQ(data, (const UINT8 *)f.WritableEnd + 10);
  EXPECT_EQ(FindVariableData(u"Boot", &kVendor, nullptr, &data, &size), EFI_SUCCESS);
  // At run time a variable without runtime access is hidden from readers,
  // not from the key checks.
  gFlags->AtRuntime = TRUE;
  UINTN want = 0;
  EXPECT_EQ(GetVariableCore(u"Boot", &kVendor, nullptr, &want, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(FindVariableData(u"Boot", &kVendor, nullptr, &data, &size), EFI_SUCCESS);
  gFlags->AtRuntime = FALSE;
  EXPECT_EQ(FindVariableData(u"Missing", &kVendor, nullptr, &data, &size), EFI_NOT_FOUND);
  EXPECT_EQ(FindVariableData(u"Boot", &kVendor, nullptr, nullptr, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FindVariableData(u"Boot", &kVendor, nullptr, &data, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(SecureBootStateTest, PlatformKeyEnrolledOnlyForAnAuthenticatedPk) {
  EXPECT_FALSE(PlatformKeyEnrolled());
  // A PK without an authentication attribute (planted as an old store may
  // hold it) does not count.
  const Bytes pk = SignatureList(gEfiCertX509Guid, {Certificate("pk")});
  ASSERT_EQ(WriteNewRecord(u"PK", &gEfiGlobalVariableGuid, kNvBsRt, pk.size(), pk.data(), D().Main(), nullptr, nullptr,
                           nullptr, 0),
            EFI_SUCCESS);
  Reboot();
  ASSERT_TRUE(Read(u"PK", gEfiGlobalVariableGuid).Found);
  EXPECT_FALSE(PlatformKeyEnrolled());
  ASSERT_EQ(Set(u"PK", gEfiGlobalVariableGuid, 0, {}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"PK", gEfiGlobalVariableGuid, kNvBsRtTa, TimeBasedWrite(Time(2025, 1, 1), pk)), EFI_SUCCESS);
  EXPECT_TRUE(PlatformKeyEnrolled());
}

TEST_F(SecureBootStateTest, UnsignedKeyUpdatesNeedAccessDuringThePreBootPhase) {
  struct Planted {
    std::u16string Name;
    EFI_GUID Guid;
    UINT32 Attrs;
    Bytes Data;
  };
  const Planted qelAccess{u"QelSecureBootAccess", gSecureBootAccessGuid, kBsOnly, {7}};
  const Planted systemAccess{u"SystemAccess", gSystemAccessGuid, kBsOnly, {0}};
  const Bytes setupOff = {0, 0, 1, 1, 4, 4, 4}, setupOn = {0, 1, 1, 1, 4, 4, 4};
  struct Case {
    const char *What;
    std::vector<Planted> Vars;
    bool PreBootEnded;
    bool Want;
  };
  const Case cases[] = {
      {"no access variable", {}, false, false},
      {"QelSecureBootAccess, boot-service only: the factory SecureBootSetup allows", {qelAccess}, false, true},
      {"QelSecureBootAccess with runtime access", {{u"QelSecureBootAccess", gSecureBootAccessGuid, kBsRt, {7}}},
       false, false},
      {"QelSecureBootAccess of two bytes does not read", {{u"QelSecureBootAccess", gSecureBootAccessGuid, kBsOnly,
                                                           {7, 7}}},
       false, false},
      {"SystemAccess 0", {systemAccess}, false, true},
      {"SystemAccess 1", {{u"SystemAccess", gSystemAccessGuid, kBsOnly, {1}}}, false, false},
      {"SystemAccess 0, non-volatile", {{u"SystemAccess", gSystemAccessGuid, kNvBsRt, {0}}}, false, false},
      {"access, SecureBootSetup off", {systemAccess, {u"SecureBootSetup", gSecureBootVendorGuid, kNvBsRt, setupOff}},
       false, false},
      {"access, SecureBootSetup on", {systemAccess, {u"SecureBootSetup", gSecureBootVendorGuid, kNvBsRt, setupOn}},
       false, true},
      {"access, boot-service-only SecureBootSetup on",
       {qelAccess, {u"SecureBootSetup", gSecureBootVendorGuid, kBsOnly, setupOn}}, false, true},
      {"access, pre-boot phase over", {qelAccess, systemAccess}, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.What);
    Reboot();  // fresh state: the factory cache, the pre-boot phase
    for (const Planted &p : c.Vars) ASSERT_EQ(Set(p.Name, p.Guid, p.Attrs, p.Data), EFI_SUCCESS);
    gSecureBoot->PreBootEnded = c.PreBootEnded;
    EXPECT_EQ(UnsignedKeyUpdateAllowed(), c.Want);
    for (const Planted &p : c.Vars) ASSERT_EQ(Set(p.Name, p.Guid, 0, {}), EFI_SUCCESS);
  }
  // "QelSecureBootAccess" counts only during the pre-boot phase,
  // "SystemAccess" regardless (the question itself ends with the phase).
  ASSERT_EQ(Set(qelAccess.Name, qelAccess.Guid, qelAccess.Attrs, qelAccess.Data), EFI_SUCCESS);
  ASSERT_EQ(Set(systemAccess.Name, systemAccess.Guid, systemAccess.Attrs, systemAccess.Data), EFI_SUCCESS);
  gSecureBoot->PreBootEnded = TRUE;
  EXPECT_FALSE(SecureBootAccessVarCheck());
  EXPECT_TRUE(SystemAccessCheck());
}

// Each access check holds only for a variable with attributes exactly 0x2
// (volatile, boot-service access only: nothing at run time can make one),
// and then only with the value it asks for.
TEST_F(SecureBootStateTest, EachAccessCheckWantsAttributesExactlyBootServiceOnly) {
  struct Check {
    const char *What;
    BOOLEAN (*Holds)(VOID);
    std::u16string Name;
    EFI_GUID Guid;
    Bytes Granting, Refusing;  // a value that satisfies the check, one that does not (empty: any value does)
  };
  const Check checks[] = {
      {"SecureBootAccessVarCheck", SecureBootAccessVarCheck, u"QelSecureBootAccess", gSecureBootAccessGuid, {0x5A}, {}},
      {"SystemAccessCheck", SystemAccessCheck, u"SystemAccess", gSystemAccessGuid, {0}, {1}},
      {"SecureBootSetupCheck", SecureBootSetupCheck, u"SecureBootSetup", gSecureBootVendorGuid,
       {0, 1, 1, 1, 4, 4, 4}, {0, 0, 1, 1, 4, 4, 4}},
  };
  const UINT32 attributes[] = {kBsOnly, kNvBs, kBsRt, kNvBsRt};
  for (const Check &c : checks) {
    SCOPED_TRACE(c.What);
    Reboot();
    EXPECT_FALSE(c.Holds()) << "absent";
    for (UINT32 a : attributes) {
      SCOPED_TRACE(a);
      ASSERT_EQ(Set(c.Name, c.Guid, a, c.Granting), EFI_SUCCESS);
      EXPECT_EQ(c.Holds(), a == kBsOnly);
      ASSERT_EQ(Set(c.Name, c.Guid, 0, {}), EFI_SUCCESS);
    }
    ASSERT_EQ(Set(c.Name, c.Guid, kBsOnly, c.Granting), EFI_SUCCESS);
    EXPECT_TRUE(c.Holds());
    if (!c.Refusing.empty()) {
      ASSERT_EQ(Set(c.Name, c.Guid, kBsOnly, c.Refusing), EFI_SUCCESS);
      EXPECT_FALSE(c.Holds()) << "the value it asks for";
    }
    // One byte more than the check reads: the read is too small, the check
    // does not hold.
    Bytes longer = c.Granting;
    longer.push_back(0);
    ASSERT_EQ(Set(c.Name, c.Guid, kBsOnly, longer), EFI_SUCCESS);
    EXPECT_FALSE(c.Holds()) << "a longer variable";
    ASSERT_EQ(Set(c.Name, c.Guid, 0, {}), EFI_SUCCESS);
  }
}

TEST_F(SecureBootStateTest, TheSecureBootSetupCacheAndTheModeState) {
  const UINT8 *cache = gSecureBoot->SecureBootSetupCache;
  EXPECT_EQ(Bytes(cache, cache + 7), (Bytes{0, 1, 1, 1, 4, 4, 4}));
  EXPECT_EQ(LoadModeState(), EFI_NOT_FOUND);  // no "SecureBootSetup" yet
  EXPECT_EQ(gSecureBoot->SecureBootMode, SECURE_BOOT_MODE_USER);
  EXPECT_EQ(gSecureBoot->VendorKeys, 1);
  EXPECT_EQ(Bytes(cache, cache + 7), (Bytes{0, 1, 1, 1, 4, 4, 4}));
  ASSERT_EQ(Set(u"SecureBootSetup", gSecureBootVendorGuid, kNvBsRt, Bytes(8, 2)), EFI_SUCCESS);
  EXPECT_EQ(RefreshSecureBootSetup(), EFI_BUFFER_TOO_SMALL);  // larger than the cache: kept
  EXPECT_EQ(Bytes(cache, cache + 7), (Bytes{0, 1, 1, 1, 4, 4, 4}));
  ASSERT_EQ(Set(u"SecureBootSetup", gSecureBootVendorGuid, kNvBsRt, {9, 0, 9, 9, 9, 9, 9}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"DeploymentModeNv", gDeploymentModeNvGuid, kNvBsRt, {3}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"VendorKeysNv", gVendorKeysNvGuid, kNvBs, {0}), EFI_SUCCESS);
  EXPECT_EQ(LoadModeState(), EFI_SUCCESS);
  EXPECT_EQ(gSecureBoot->SecureBootMode, SECURE_BOOT_MODE_DEPLOYED);
  EXPECT_EQ(gSecureBoot->VendorKeys, 0);
  EXPECT_EQ(Bytes(cache, cache + 7), (Bytes{9, 0, 9, 9, 9, 9, 9}));
  // After the pre-boot phase the cache is no longer read.
  gSecureBoot->PreBootEnded = TRUE;
  ASSERT_EQ(Set(u"SecureBootSetup", gSecureBootVendorGuid, kNvBsRt, {1, 1, 1, 1, 1, 1, 1}), EFI_SUCCESS);
  EXPECT_EQ(RefreshSecureBootSetup(), EFI_SUCCESS);
  EXPECT_EQ(Bytes(cache, cache + 7), (Bytes{9, 0, 9, 9, 9, 9, 9}));
}

TEST_F(SecureBootStateTest, UnlockedKeysChangeWithoutSignatures) {
  EnrolKeys(SignatureList(gEfiCertX509Guid, {Certificate("kek")}), Certificate("pk"));
  const Bytes db = SignatureList(gEfiCertSha256Guid, {Hash32(1)});
  svc_.Verify = [](const SignedDataCall &) { return EFI_SECURITY_VIOLATION; };
  ASSERT_EQ(Set(u"MyVar", kVendor, kNvBsRtTa, TimeBasedWrite(Time(2025, 1, 1), {1})), EFI_SECURITY_VIOLATION);
  svc_.Verify = nullptr;
  ASSERT_EQ(Set(u"MyVar", kVendor, kNvBsRtTa, TimeBasedWrite(Time(2025, 1, 1), {1})), EFI_SUCCESS);
  svc_.Verify = [](const SignedDataCall &) { return EFI_SECURITY_VIOLATION; };
  EXPECT_EQ(Set(u"db", gEfiImageSecurityDatabaseGuid, kNvBsRtTa, TimeBasedWrite(Time(2025, 1, 1), db)),
            EFI_SECURITY_VIOLATION);
  // The user is granted access: key variables need no signature, and an
  // existing private variable can be deleted with a bare descriptor of any
  // time (its counter rules are not applied).
  ASSERT_EQ(Set(u"SystemAccess", gSystemAccessGuid, kBsOnly, {0}), EFI_SUCCESS);
  svc_.Clear();
  EXPECT_EQ(Set(u"db", gEfiImageSecurityDatabaseGuid, kNvBsRtTa, TimeBasedWrite(Time(2025, 1, 1), db)), EFI_SUCCESS);
  EXPECT_EQ(Set(u"MyVar", kVendor, kNvBsRtTa, TimeBasedWrite(Time(2020, 1, 1))), EFI_SUCCESS);
  EXPECT_FALSE(Read(u"MyVar", kVendor).Found);
  EXPECT_TRUE(svc_.SignedDataCalls.empty());
  // A private write with a payload still needs its signer.
  EXPECT_EQ(Set(u"MyVar", kVendor, kNvBsRtTa, TimeBasedWrite(Time(2025, 1, 2), {1})), EFI_SECURITY_VIOLATION);
  // The phase ends: signatures again.
  gSecureBoot->PreBootEnded = TRUE;
  EXPECT_EQ(Set(u"db", gEfiImageSecurityDatabaseGuid, kNvBsRtTa, TimeBasedWrite(Time(2025, 1, 2), db)),
            EFI_SECURITY_VIOLATION);
}

// ---- Start-up on the reference platform ----

Bytes ReadThroughBoot(sim::Machine &m, const std::u16string &name, const EFI_GUID &guid, EFI_STATUS *status,
                      UINT32 *attrs = nullptr) {
  std::vector<uint8_t> data;
  *status = m.BootNvram().GetVariable(name, guid, attrs, &data, 0x1000);
  return data;
}

TEST(SecureBootStartUp, TheReferencePlatformBindsTheServiceWhenItIsInstalled) {
  sim::Machine m;
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  // The platform's SecureBootSetup default loaded: both notifications wait.
  EXPECT_EQ(m.Platform().SmmNotifyCount(gSignatureServiceGuid), 1u);
  EXPECT_EQ(m.Platform().SmmNotifyCount(gPreBootEndProtocolGuid), 1u);
  EXPECT_FALSE(SignatureServiceBound());
  const Bytes write = TimeBasedWrite(Time(2025, 1, 1), {0x42});
  EXPECT_EQ(m.BootNvram().SetVariable(u"MyVar", kVendor, kNvBsRtTa, write), EFI_UNSUPPORTED);

  FakeSignatureService svc;
  ASSERT_EQ(m.InstallSignatureService(&svc.Protocol), EFI_SUCCESS);
  EXPECT_EQ(gSecureBoot->SignatureService, &svc.Protocol);
  // Through the communication buffer: the descriptor is stripped, the
  // payload stored.
  ASSERT_EQ(m.BootNvram().SetVariable(u"MyVar", kVendor, kNvBsRtTa, write), EFI_SUCCESS);
  EFI_STATUS s;
  UINT32 attrs = 0;
  EXPECT_EQ(ReadThroughBoot(m, u"MyVar", kVendor, &s, &attrs), Bytes{0x42});
  EXPECT_EQ(attrs, kNvBsRtTa);
  EXPECT_EQ(m.BootNvram().SetVariable(u"MyVar", kVendor, kNvBsRtTa, write), EFI_SECURITY_VIOLATION);  // replay

  // The end of the pre-boot phase.
  ASSERT_EQ(m.EndOfPreBoot(), EFI_SUCCESS);
  EXPECT_TRUE(gSecureBoot->PreBootEnded);
  EXPECT_EQ(ReadThroughBoot(m, u"AuthVarPreBootPhase", gSecureBootVendorGuid, &s, &attrs), Bytes{0});
  EXPECT_EQ(s, EFI_SUCCESS);
  EXPECT_EQ(attrs, kBsRt);
  // The binding survives nothing but the platform: after a power cycle the
  // service must be installed again.
  ASSERT_EQ(m.PowerCycle(), EFI_SUCCESS);
  EXPECT_FALSE(SignatureServiceBound());
}

TEST(SecureBootStartUp, AServiceInstalledBeforeTheDriverIsBoundAtStartUp) {
  sim::Machine m;
  FakeSignatureService svc;
  ASSERT_EQ(m.InstallSignatureService(&svc.Protocol), EFI_SUCCESS);
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  EXPECT_EQ(gSecureBoot->SignatureService, &svc.Protocol);
  EXPECT_EQ(m.Platform().SmmNotifyCount(gSignatureServiceGuid), 0u);
  EXPECT_EQ(m.Platform().SmmNotifyCount(gPreBootEndProtocolGuid), 1u);
}

TEST(SecureBootStartUp, WithoutSecureBootSetupNothingIsBoundForTheWholeRun) {
  sim::Machine m(sim::ParseMachineConfig(R"({"builtin_defaults": false})"));
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  EXPECT_EQ(m.Platform().SmmNotifyCount(gSignatureServiceGuid), 0u);
  EXPECT_EQ(m.Platform().SmmNotifyCount(gPreBootEndProtocolGuid), 0u);
  FakeSignatureService svc;
  ASSERT_EQ(m.InstallSignatureService(&svc.Protocol), EFI_SUCCESS);
  EXPECT_FALSE(SignatureServiceBound());
  EXPECT_EQ(m.BootNvram().SetVariable(u"MyVar", kVendor, kNvBsRtTa, TimeBasedWrite(Time(2025, 1, 1), {1})),
            EFI_UNSUPPORTED);
  ASSERT_EQ(m.EndOfPreBoot(), EFI_SUCCESS);
  EXPECT_FALSE(gSecureBoot->PreBootEnded);
}

}  // namespace
