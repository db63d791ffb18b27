// The whole key hierarchy on the reference machine, with files made by
// openssl and efitools (sign-efi-sig-list) at test time, through the
// communication buffer as the operating system's tools write them: a fresh
// platform in Setup Mode, an unsigned enrolment, the PK that ends Setup
// Mode, signed updates, the PK replacement and deletion, with power cycles
// in between.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/auth/secure_boot_test_machine.h"

using namespace sbtest;

namespace {

Bytes Esl(const std::string &name) { return auth_fixtures::ReadKeyFile(name); }

// An EFI_SIGNATURE_LIST of SHA-256 hashes (owner: the fixtures' owner).
Bytes HashList(const std::vector<uint8_t> &seeds) {
  const uint32_t entry = 16 + 32;
  const uint32_t size = 28 + entry * uint32_t(seeds.size());
  Bytes list(28);
  std::memcpy(list.data(), &gEfiCertSha256Guid, 16);
  std::memcpy(list.data() + 16, &size, 4);
  std::memcpy(list.data() + 24, &entry, 4);
  const EFI_GUID owner = auth_fixtures::ListOwner();
  for (uint8_t seed : seeds) {
    list.insert(list.end(), (const uint8_t *)&owner, (const uint8_t *)&owner + 16);
    const Bytes hash = auth_fixtures::Digest(Bytes{seed});
    list.insert(list.end(), hash.begin(), hash.end());
  }
  return list;
}

Bytes SignedFile(const std::string &var, const Bytes &esl, const std::string &signer, int day,
                 const std::vector<std::string> &options = {}) {
  const auto path = auth_fixtures::ScratchFile("list-" + std::to_string(day) + ".esl");
  auth_fixtures::WriteFileBytes(path, esl);
  return auth_fixtures::SignEfiSigList(var, path, signer, Day(day), options);
}

// An update with the time-based descriptor but no signature in it (an empty
// PKCS#7 certificate), as efi-updatevar writes one in Setup Mode.
Bytes Unsigned(int day, const Bytes &lists) {
  return auth_fixtures::AssembleAuth(auth_fixtures::MakeTime(2026, 1, uint8_t(day)), {}, lists);
}

TEST(SecureBootEnrolment, FromAFreshPlatformThroughUserModeAndBackToSetupMode) {
  SecureBootMachine p;
  // A fresh platform: Setup Mode, no keys.
  EXPECT_EQ(p.State(), p.SetupModeState());
  EXPECT_FALSE(p.Key(u"PK") || p.Key(u"KEK") || p.Key(u"db") || p.Key(u"dbx"));

  // Setup Mode: db and KEK need no signature (signed by a key nobody
  // trusts), and neither changes the mode.
  ASSERT_EQ(p.SetKey(u"db", Signed("db", "db.esl", "other", 1)), EFI_SUCCESS);
  EXPECT_EQ(p.State(), p.SetupModeState());
  ASSERT_EQ(p.SetKey(u"KEK", Signed("KEK", "KEK.esl", "other", 1)), EFI_SUCCESS);
  EXPECT_EQ(p.State(), p.SetupModeState());
  // ... and a descriptor without any signature will do too.
  const Bytes revoked = HashList({9});
  ASSERT_EQ(p.SetKey(u"dbx", Unsigned(1, revoked)), EFI_SUCCESS);
  EXPECT_EQ(p.State(), p.SetupModeState());
  p.Reboot();
  EXPECT_EQ(p.State(), p.SetupModeState());
  EXPECT_EQ(p.Key(u"db"), Esl("db.esl"));
  EXPECT_EQ(p.Key(u"KEK"), Esl("KEK.esl"));

  // The PK ends Setup Mode.
  ASSERT_EQ(p.SetKey(u"PK", auth_fixtures::ReadKeyFile("PK.auth")), EFI_SUCCESS);
  EXPECT_EQ(p.State(), p.UserModeState());
  EXPECT_EQ(p.Key(u"PK"), Esl("PK.esl"));
  p.Reboot();
  EXPECT_EQ(p.State(), p.UserModeState());

  // User Mode: db changes only when signed by the KEK.
  EXPECT_EQ(p.SetKey(u"db", Unsigned(2, Esl("db2.esl"))), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(p.SetKey(u"db", Signed("db", "db2.esl", "other", 2)), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(p.Key(u"db"), Esl("db.esl"));
  ASSERT_EQ(p.SetKey(u"db", Signed("db", "db2.esl", "KEK", 3)), EFI_SUCCESS);
  EXPECT_EQ(p.Key(u"db"), Esl("db2.esl"));
  // Appends: a new hash list is added; the same list again adds nothing.
  const Bytes hashes = HashList({1, 2});
  ASSERT_EQ(p.SetKey(u"db", SignedFile("db", hashes, "KEK", 4, {"-a"}), kAppend), EFI_SUCCESS);
  Bytes want = Esl("db2.esl");
  want.insert(want.end(), hashes.begin(), hashes.end());
  EXPECT_EQ(p.Key(u"db"), want);
  ASSERT_EQ(p.SetKey(u"db", SignedFile("db", hashes, "KEK", 5, {"-a"}), kAppend), EFI_SUCCESS);
  EXPECT_EQ(p.Key(u"db"), want);
  EXPECT_EQ(p.State(), p.UserModeState());
  p.Reboot();
  EXPECT_EQ(p.Key(u"db"), want);
  EXPECT_EQ(p.State(), p.UserModeState());

  // The PK is replaced only by an update the old PK signed.
  EXPECT_EQ(p.SetKey(u"PK", Signed("PK", "other.esl", "other", 6)), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(p.SetKey(u"PK", Signed("PK", "other.esl", "PK", 6)), EFI_SUCCESS);
  EXPECT_EQ(p.Key(u"PK"), Esl("other.esl"));
  EXPECT_EQ(p.State(), p.UserModeState());
  p.Reboot();
  EXPECT_EQ(p.State(), p.UserModeState());

  // Deleting it takes an empty update signed by the (new) PK; the platform
  // returns to Setup Mode and keeps KEK and db.
  EXPECT_EQ(p.SetKey(u"PK", Signed("PK", "empty.esl", "PK", 7)), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(p.SetKey(u"PK", Signed("PK", "empty.esl", "other", 7)), EFI_SUCCESS);
  EXPECT_FALSE(p.Key(u"PK"));
  EXPECT_EQ(p.State(), p.SetupModeState());
  p.Reboot();
  EXPECT_EQ(p.State(), p.SetupModeState());
  EXPECT_EQ(p.Key(u"KEK"), Esl("KEK.esl"));
  EXPECT_EQ(p.Key(u"db"), want);
  EXPECT_EQ(p.Key(u"dbx"), revoked);
  // Setup Mode again: db changes without a signature.
  EXPECT_EQ(p.SetKey(u"db", Signed("db", "db.esl", "other", 8)), EFI_SUCCESS);
}

}  // namespace
