// The NvLock and the setup-password variables on a booted driver, through
// the communication buffer as the setup engine and the operating system
// reach them; the run-time setup guard for untrusted and trusted writers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "properties/property_fixture.h"
#include "protections/nvlock.h"
#include "protections/setup_password.h"
#include "sim/reference_defaults.h"
#include "startup/varstore_context.h"

namespace {

using namespace props;
using boot::Utf16;

// Each fixture test boots its own simulated driver and drives one lock through variable writes. A
// write to $SETADMINPASSWD or $SETUSERPASSWD sets a password, a write to $SETUPPASSWD or
// $SETUPPASSWDANY offers one to unlock, and the mailbox variable carries the lock word, 1 for
// locked and 0 for unlocked. The tests read the outcome from the returned status, from the shared
// gNvLock state and from the password fields inside the engine variable. Order matters throughout:
// a password has to be set while the lock is open, and leaving boot services closes it again.
const std::u16string kMailbox = u"NvLockMailbox";
const std::u16string kEngine = u"QELKSUSetup";
constexpr uint32_t kBsOnly = EFI_VARIABLE_BOOTSERVICE_ACCESS;
// Neither this set nor kBsOnly has the non-volatile bit, so writes that must get through after
// ExitBootServices pass kNvBsRt instead.
constexpr uint32_t kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Utf16 ends its result with a two-byte NUL, so "hello" gives 12 bytes; withNul = false cuts that
// unit off and leaves 10.
Bytes Password(const std::u16string &s, bool withNul = true) {
  Bytes b = Utf16(s);
  if (!withNul) b.resize(b.size() - 2);
  return b;
}

Bytes Mailbox(uint64_t v) {
  Bytes b(8, 0);
  boot::PutLe(b, 0, v, 8);
  return b;
}

// The field expected for a password, built with the driver's own EncodePassword and the reference
// multiplier. One trailing NUL unit is dropped first, so both forms of a password give the same
// field. The formula itself is checked separately in the PasswordFields test.
Bytes Encoded(const Bytes &password) {
  UINT8 field[PASSWORD_FIELD_SIZE];
  size_t len = password.size();
  // The size test comes first so that empty or one-byte input never indexes before the start of
  // the vector.
  if (len >= 2 && password[len - 1] == 0 && password[len - 2] == 0) len -= 2;
  EncodePassword(password.data(), len, sim::kReferencePasswordMultiplier, field);
  return Bytes(field, field + sizeof field);
}

class NvLock : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(d.Boot(), EFI_SUCCESS); }
  EFI_STATUS Set(const std::u16string &name, const Bytes &data, uint32_t attributes = kBsRt) {
    return d.SetVariable(name, gPasswordVariableGuid, attributes, data);
  }
  // The boot-time side's word through the mailbox.
  EFI_STATUS WriteMailbox(uint64_t v) { return d.SetVariable(kMailbox, gNvLockMailboxGuid, kBsOnly, Mailbox(v)); }
  // An absent variable reads as an empty vector, so before-and-after comparisons also work when
  // nothing is stored.
  Bytes Engine() { return d.GetVariable(kEngine, gEngineSetupGuid).value_or(Bytes{}); }
  Bytes AdminField() {
    Bytes e = Engine();
    return Bytes(e.begin() + ENGINE_SETUP_ADMIN_FIELD, e.begin() + ENGINE_SETUP_ADMIN_FIELD + 40);
  }
  // The command carries no payload beyond its code, and the reply comes back in the same buffer,
  // which is why the status is read from r after the call.
  void ArmFilter() {
    Bytes r = boot::BootedDriver::CodeOnly(VAR_COMM_ENABLE_NV_LOCK);
    d.Communicate(r);
    ASSERT_EQ(boot::BootedDriver::StatusOf(r), EFI_SUCCESS);
  }
  // The lambda runs at once, because HandOver has to be set before the driver object is
  // constructed from the setup.
  PropertyDriver d{[] {
    boot::BootSetup s;
    s.HandOver = true;
    return s;
  }()};
};

// NVLOCK_STATUS_HANDLED, rather than EFI_SUCCESS, marks a write that was consumed by the lock
// code; the variable of that name then does not exist.
TEST_F(NvLock, ThePasswordIsEncodedIntoItsFieldAndNeverStored) {
  const Bytes pw = Password(u"hello");  // 5 characters: 10 bytes, 12 with the NUL
  EXPECT_EQ(Set(u"$SETADMINPASSWD", pw), NVLOCK_STATUS_HANDLED);
  EXPECT_EQ(d.GetVariable(u"$SETADMINPASSWD", gPasswordVariableGuid), std::nullopt);
  EXPECT_EQ(AdminField(), Encoded(pw));
  // Rules out that the comparison above passed merely because both sides were zeros.
  EXPECT_NE(AdminField(), Bytes(40, 0));
  EXPECT_EQ(Set(u"$SETUSERPASSWD", Password(u"userpw", false)), NVLOCK_STATUS_HANDLED);
  Bytes e = Engine();
  // The user field takes bytes 0 to 39. It was written without the NUL and is compared with the
  // encoding of the form that has it, so the terminator makes no difference.
  EXPECT_EQ(Bytes(e.begin(), e.begin() + 40), Encoded(Password(u"userpw")));
  EXPECT_EQ(AdminField(), Encoded(pw)) << "the other field stays";
}

TEST_F(NvLock, PasswordLengthsOutsideSixToFortyBytesAreRefused) {
  // The limits apply to the length without a trailing NUL unit. "ab" arrives as 6 bytes but counts
  // as 4 and is refused, while "abc" without its NUL also arrives as 6, counts as 6 and passes.
  // Twenty characters arrive as 42 bytes and count as 40.
  const struct {
    Bytes data;
    EFI_STATUS expected;
  } cases[] = {
      {Password(u"abcde", false), NVLOCK_STATUS_HANDLED},  // 10 bytes
      {Password(u"abcde"), NVLOCK_STATUS_HANDLED},         // 12 with the NUL
      {Password(u"ab"), EFI_INVALID_PARAMETER},            // 4 bytes
      {Password(u"abc", false), NVLOCK_STATUS_HANDLED},    // 6 bytes, the shortest
      {Password(std::u16string(20, u'x')), NVLOCK_STATUS_HANDLED},  // 40 bytes, the longest
      {Password(std::u16string(21, u'x')), EFI_INVALID_PARAMETER},  // 42 bytes
      {Bytes{}, EFI_INVALID_PARAMETER},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.data.size());
    const Bytes before = Engine();
    // The empty case is sent with attributes 0, the form of a deletion, and must get the same
    // refusal as a bad length.
    const EFI_STATUS s = c.data.empty() ? d.SetVariable(u"$SETADMINPASSWD", gPasswordVariableGuid, 0, {})
                                        : Set(u"$SETADMINPASSWD", c.data);
    EXPECT_EQ(s, c.expected);
    // The whole variable is compared, so a refused password may disturb neither field.
    if (c.expected != NVLOCK_STATUS_HANDLED) EXPECT_EQ(Engine(), before);
  }
}

TEST_F(NvLock, TheFeatureSwitchOffRefusesPasswordsAndLeavesTheMailboxAlone) {
  Bytes setup = d.GetVariable(u"Setup", gSetupVariableGuid).value();
  // Only this byte changes; the rest of "Setup" is written back as it was read.
  setup[NVLOCK_SETUP_FEATURE_BYTE] = 0;
  ASSERT_EQ(d.SetVariable(u"Setup", gSetupVariableGuid, kNvBsRt, setup), EFI_SUCCESS);
  gNvLock->Feature = NVLOCK_FEATURE_UNREAD;  // a fresh run reads the switch again
  EXPECT_EQ(Set(u"$SETADMINPASSWD", Password(u"hello")), EFI_NOT_STARTED);
  EXPECT_EQ(Set(u"$SETUPPASSWD", Password(u"hello")), EFI_NOT_STARTED);
  // The two refused writes made the driver read the switch anew and keep the result, so the field
  // has gone from NVLOCK_FEATURE_UNREAD to the 0 stored above.
  EXPECT_EQ(gNvLock->Feature, 0);
  EXPECT_EQ(d.SetVariable(kMailbox, gNvLockMailboxGuid, kBsRt, Mailbox(1)), EFI_SUCCESS)
      << "any attributes while the feature is off";
}

TEST_F(NvLock, TheMailboxNeverGetsRuntimeAccess) {
  // Both writes carry the same value; the runtime attribute alone makes the first one fail.
  EXPECT_EQ(d.SetVariable(kMailbox, gNvLockMailboxGuid, kBsRt, Mailbox(1)), EFI_ACCESS_DENIED);
  EXPECT_EQ(d.SetVariable(kMailbox, gNvLockMailboxGuid, kBsOnly, Mailbox(1)), EFI_SUCCESS);
  EXPECT_EQ(d.GetVariable(kMailbox, gNvLockMailboxGuid), Mailbox(1));
}

TEST_F(NvLock, APasswordCannotBeSetWhileLocked) {
  // No password is stored yet, so it is the lock alone that refuses the write below.
  ASSERT_EQ(WriteMailbox(1), EFI_SUCCESS);
  const Bytes before = Engine();
  EXPECT_EQ(Set(u"$SETADMINPASSWD", Password(u"hello")), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Engine(), before);
  EXPECT_TRUE(gNvLock->Locked);
}

TEST_F(NvLock, ThreeWrongOffersWhileLockedShutTheDoorUntilReset) {
  ASSERT_EQ(Set(u"$SETADMINPASSWD", Password(u"secret1")), NVLOCK_STATUS_HANDLED);
  ASSERT_EQ(WriteMailbox(1), EFI_SUCCESS);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(Set(u"$SETUPPASSWD", Password(u"wrong99")), EFI_SECURITY_VIOLATION);
    // The count goes 1, 2, 3, and each of these offers still gets the status of a wrong password.
    EXPECT_EQ(gNvLock->UnlockFailures, i + 1);
  }
  // The correct password is used here so that only the used-up count can explain the refusal,
  // which also has a status of its own.
  EXPECT_EQ(Set(u"$SETUPPASSWD", Password(u"secret1")), EFI_ACCESS_DENIED);
  EXPECT_TRUE(gNvLock->Locked);
  EXPECT_EQ(d.GetVariable(u"$SETUPPASSWD", gPasswordVariableGuid), std::nullopt) << "offers are never stored";
}

TEST_F(NvLock, TheRightOfferUnlocksInEitherFormAndResetsTheCount) {
  const Bytes pw = Password(u"secret1");
  ASSERT_EQ(Set(u"$SETUSERPASSWD", pw), NVLOCK_STATUS_HANDLED);
  ASSERT_EQ(WriteMailbox(1), EFI_SUCCESS);
  // One failure first, so that the count of 0 checked below shows a reset and not just the
  // starting value.
  EXPECT_EQ(Set(u"$SETUPPASSWD", Password(u"wrong99")), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Set(u"$SETUPPASSWDANY", pw), NVLOCK_STATUS_HANDLED);
  EXPECT_FALSE(gNvLock->Locked);
  EXPECT_EQ(gNvLock->UnlockFailures, 0);
  // Unlocking also writes the mailbox back to 0, keeping it in step with gNvLock->Locked.
  EXPECT_EQ(d.GetVariable(kMailbox, gNvLockMailboxGuid), Mailbox(0));
  // Locked again, because the offer above has opened the lock and the second form has to be tried
  // against a closed one.
  ASSERT_EQ(WriteMailbox(1), EFI_SUCCESS);
  EXPECT_EQ(Set(u"$SETUPPASSWD", Encoded(pw)), NVLOCK_STATUS_HANDLED) << "the stored form is accepted too";
}

TEST_F(NvLock, AWrongOfferWhileUnlockedLocksWithoutCounting) {
  ASSERT_EQ(Set(u"$SETADMINPASSWD", Password(u"secret1")), NVLOCK_STATUS_HANDLED);
  EXPECT_EQ(Set(u"$SETUPPASSWD", Password(u"wrong99")), EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(gNvLock->Locked);
  // Counting applies only to offers made while locked, so this one locks but uses up none of the
  // three tries.
  EXPECT_EQ(gNvLock->UnlockFailures, 0);
  EXPECT_EQ(d.GetVariable(kMailbox, gNvLockMailboxGuid), Mailbox(1));
}

TEST_F(NvLock, AnOfferOfZeroUnitsNeverMatchesAnEmptyField) {
  // Only a user password: the administrator field is empty, and an offer of
  // zero units pads to exactly that.
  ASSERT_EQ(Set(u"$SETUSERPASSWD", Password(u"secret1")), NVLOCK_STATUS_HANDLED);
  ASSERT_EQ(WriteMailbox(1), EFI_SUCCESS);
  EXPECT_EQ(Set(u"$SETUPPASSWD", Bytes(8, 0)), EFI_SECURITY_VIOLATION);
  // Forty bytes is the size of the stored form, so this offer equals the empty field byte for byte
  // and must still fail. With the one above it makes two failures, below the limit of three, so
  // both report a wrong password.
  EXPECT_EQ(Set(u"$SETUPPASSWD", Bytes(40, 0)), EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(gNvLock->Locked);
}

TEST_F(NvLock, WithoutAPasswordOnlyTheSettingsUnlockValueUnlocks) {
  ASSERT_EQ(WriteMailbox(1), EFI_SUCCESS);
  // With no password stored there is nothing to compare with, and the answer is EFI_NOT_READY
  // instead of the status for a wrong password.
  EXPECT_EQ(Set(u"$SETUPPASSWD", Password(u"anything")), EFI_NOT_READY);
  EXPECT_TRUE(gNvLock->Locked);
  const Bytes unlock(sim::kReferenceNoPasswordUnlock.begin(), sim::kReferenceNoPasswordUnlock.end());
  EXPECT_EQ(Set(u"$SETUPPASSWD", unlock), NVLOCK_STATUS_HANDLED);
  EXPECT_FALSE(gNvLock->Locked);
}

// Uses no fixture, because the settings have to be removed before the driver is constructed and
// booted.
TEST(NvLockSettings, WithoutThePlatformSettingsNoPasswordCanBeSetOrUnlockedByTheValue) {
  boot::BootSetup s;
  s.PasswordSettings.reset();
  PropertyDriver d(s);
  ASSERT_EQ(d.Boot(), EFI_SUCCESS);
  EXPECT_FALSE(gNvLock->Settings.Loaded);
  EXPECT_EQ(d.SetVariable(u"$SETADMINPASSWD", gPasswordVariableGuid, kBsRt, Password(u"hello")), EFI_NOT_READY);
  const Bytes unlock(sim::kReferenceNoPasswordUnlock.begin(), sim::kReferenceNoPasswordUnlock.end());
  // The same value unlocks in the test above; without loaded settings it is not recognised.
  EXPECT_EQ(d.SetVariable(u"$SETUPPASSWD", gPasswordVariableGuid, kBsRt, unlock), EFI_NOT_READY);
}

TEST_F(NvLock, TheArmedFilterWhileLocked) {
  // The counter is stored as 5 before the filter is armed and the lock closed, so the steps below
  // start from a known value.
  Bytes counter(4, 0);
  boot::PutLe(counter, 0, 5, 4);
  ASSERT_EQ(d.SetVariable(u"MonotonicCounter", gPeiVarListVariableGuid, kNvBsRt, counter), EFI_SUCCESS);
  ArmFilter();
  ASSERT_EQ(WriteMailbox(1), EFI_SUCCESS);
  auto step = [&](uint32_t v) {
    Bytes b(4, 0);
    boot::PutLe(b, 0, v, 4);
    return d.SetVariable(u"MonotonicCounter", gPeiVarListVariableGuid, kNvBsRt, b);
  };
  // From 5, a write of 7 skips a value and is refused, while 6 is exactly one more and passes. The
  // eight-byte write after them fails because the size is not the counter's four bytes.
  EXPECT_EQ(step(7), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(step(6), EFI_SUCCESS);
  EXPECT_EQ(d.SetVariable(u"MonotonicCounter", gPeiVarListVariableGuid, kNvBsRt, Bytes(8, 0)),
            EFI_SECURITY_VIOLATION);
  // PK: a preserved variable; unsigned writes are refused, authenticated ones
  // go on to their own check.
  // (Without the time-based attribute the attribute rules refuse PK before
  // any hook; a preserved variable without those rules shows the filter.)
  EXPECT_TRUE(EFI_ERROR(d.SetVariable(u"PK", gEfiGlobalVariableGuid, kNvBsRt, Bytes(16, 1))));
  EXPECT_EQ(d.SetVariable(u"Setup", gSetupVariableGuid, kNvBsRt, Bytes(16, 1)), EFI_SECURITY_VIOLATION);
  // The payload is no valid signed update, so the write may well fail; the test only demands that
  // the failure is not the filter's.
  EXPECT_NE(d.SetVariable(u"PK", gEfiGlobalVariableGuid, kNvBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS,
                          Bytes(64, 1)),
            EFI_SECURITY_VIOLATION);
  // A variable with a default is protected; one without is not.
  EXPECT_EQ(d.SetVariable(u"Timeout", gEfiGlobalVariableGuid, kNvBsRt, {9, 0}), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(d.SetVariable(u"Free", kTestGuid, kNvBsRt, {1}), EFI_SUCCESS);
  // The memory-overwrite variables pass on to their own filter.
  EXPECT_EQ(d.SetVariable(u"MemoryOverwriteRequestControl", gEfiMemoryOverwriteControlDataGuid, kNvBsRt, {0}),
            EFI_SUCCESS);
  // Suspended, or with the option cleared, the filter does not apply.
  EXPECT_EQ(SetNvLockEnforcement(FALSE), EFI_SUCCESS);
  EXPECT_EQ(d.SetVariable(u"Timeout", gEfiGlobalVariableGuid, kNvBsRt, {8, 0}), EFI_SUCCESS);
  // Enforcement is switched back on first, so the success below rests on the cleared option alone.
  SetNvLockEnforcement(TRUE);
  gNvLock->FilterOption = 0;
  EXPECT_EQ(d.SetVariable(u"Timeout", gEfiGlobalVariableGuid, kNvBsRt, {7, 0}), EFI_SUCCESS);
}

TEST_F(NvLock, TheTablesArePublishedForOtherSmmCode) {
  ASSERT_EQ(d.SetVariable(u"Free", kTestGuid, kNvBsRt, {1}), EFI_SUCCESS);
  // The table is the address of a cell that holds a function pointer, hence the double indirection
  // in the calls.
  auto *cell = static_cast<SET_NVLOCK_ENFORCEMENT *>(d.P().FindSmmConfigurationTable(gNvLockEnforcementTableGuid));
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ((*cell)(FALSE), EFI_SUCCESS);
  EXPECT_TRUE(gNvLock->Suspended);
  (*cell)(TRUE);
  auto *option = static_cast<UINT8 *>(d.P().FindSmmConfigurationTable(gNvLockOptionTableGuid));
  // The published address is that of the live byte in gNvLock, not of a copy, so a caller that
  // writes through it changes the filter directly.
  ASSERT_EQ(option, &gNvLock->FilterOption);
}

TEST_F(NvLock, AtRunTimeTheSmmSideLocksAndStopsReadingTheMailbox) {
  // The password has to be stored before boot services end, since the lock that follows refuses
  // new ones.
  ASSERT_EQ(Set(u"$SETADMINPASSWD", Password(u"secret1")), NVLOCK_STATUS_HANDLED);
  ASSERT_EQ(d.M().ExitBootServices(), EFI_SUCCESS);
  // At run time only non-volatile runtime writes get past the attribute rules.
  EXPECT_EQ(Set(u"$SETADMINPASSWD", Password(u"other12"), kNvBsRt), EFI_SECURITY_VIOLATION);
  // No mailbox write came before this; leaving boot services is enough to lock.
  EXPECT_TRUE(gNvLock->RuntimeLocked);
  EXPECT_EQ(WriteMailbox(0), EFI_INVALID_PARAMETER) << "the mailbox is boot-time only";
  EXPECT_EQ(Set(u"$SETUPPASSWD", Password(u"secret1"), kNvBsRt), NVLOCK_STATUS_HANDLED);
  EXPECT_FALSE(gNvLock->Locked) << "a correct password unlocks for this run";
  EXPECT_EQ(Set(u"$SETADMINPASSWD", Password(u"other12"), kNvBsRt), NVLOCK_STATUS_HANDLED);
}

TEST_F(NvLock, RuntimeSetupGuardRefusesUntrustedWritersAfterBootServices) {
  const EFI_GUID kSecureBootEnable = gSecureBootEnableGuid;
  // Ready-to-lock alone does not start the guard: the write below still succeeds, and only the end
  // of boot services changes the answer.
  d.SignalReadyToLock();
  EXPECT_EQ(d.SetVariable(u"SecureBootEnable", kSecureBootEnable, kNvBsRt, {1}), EFI_SUCCESS) << "before the end";
  ASSERT_EQ(d.M().ExitBootServices(), EFI_SUCCESS);
  EXPECT_TRUE(gFlags->BootServicesEnded);
  EXPECT_EQ(d.SetVariable(u"SecureBootEnable", kSecureBootEnable, kNvBsRt, {0}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(d.SetVariable(u"SecureBootEnable", kSecureBootEnable, 0, {}), EFI_WRITE_PROTECTED) << "deletions too";
  // Only the last letter differs while GUID and attributes are the same, so the guard must compare
  // the whole name.
  EXPECT_EQ(d.SetVariable(u"SecureBootEnablf", kSecureBootEnable, kNvBsRt, {0}), EFI_SUCCESS) << "exact names";
  // The same write was refused above for the untrusted writer; the value read back next shows that
  // it was really stored.
  EXPECT_EQ(d.TrustedSet(u"SecureBootEnable", kSecureBootEnable, kNvBsRt, {0}), EFI_SUCCESS);
  EXPECT_EQ(d.GetVariable(u"SecureBootEnable", kSecureBootEnable), Bytes{0});
}

// ---- Secrets ----

// Reads memory the simulator's allocator has poisoned (freed pool) too.
__attribute__((no_sanitize("address"))) bool Contains(const uint8_t *hay, size_t n, const Bytes &needle) {
  // Without this check an empty needle would match at offset 0.
  if (needle.empty() || n < needle.size()) return false;
  // The last start is n minus the needle's size, inclusive: 10 bytes and a needle of 4 give starts
  // 0 to 6.
  for (size_t i = 0; i + needle.size() <= n; i++) {
    size_t j = 0;
    while (j < needle.size() && hay[i + j] == needle[j]) j++;
    if (j == needle.size()) return true;
  }
  return false;
}

TEST_F(NvLock, NoPasswordByteStaysInSmramStatusCodesOrTheRunTimeCopies) {
  // Left without its NUL so that the search also finds copies stored without a terminator; the
  // needle is 16 bytes.
  const Bytes pw = Password(u"Zq8#Kx!v", false);
  ASSERT_EQ(Set(u"$SETADMINPASSWD", pw), NVLOCK_STATUS_HANDLED);
  ASSERT_EQ(WriteMailbox(1), EFI_SUCCESS);
  EXPECT_EQ(Set(u"$SETUPPASSWD", pw), NVLOCK_STATUS_HANDLED);
  // Differs from the password in its first character only. It comes while unlocked, so it closes
  // the lock again and sends a failed comparison through the code before memory is searched.
  EXPECT_EQ(Set(u"$SETUPPASSWD", Password(u"Wq8#Kx!v", false)), EFI_SECURITY_VIOLATION);
  // SMRAM, freed pool included: the clear password appears nowhere.
  for (const EFI_SMRAM_DESCRIPTOR &r : d.P().SmramDescriptors()) {
    const uint8_t *base = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(r.CpuStart));
    EXPECT_FALSE(Contains(base, r.PhysicalSize, pw)) << "the password in SMRAM";
  }
  for (const sim::StatusCodeReport &c : d.P().StatusCodes()) {
    // The first four bytes, 'Z' and 'q' as UTF-16, read as 0x0071005A; a report carrying the start
    // of the password would show that number.
    EXPECT_NE(c.Value, ReadLe32(pw.data()));
    EXPECT_NE(c.Type, ReadLe32(pw.data()));
  }
  // Before run time the boot-time copy holds the field; from the switch on
  // only zeros.
  const Bytes field = Encoded(pw);
  // Has to be found here, or its absence after the switch would prove nothing about erasing.
  EXPECT_TRUE(Contains(d.MainImage, d.MainSize, field));
  ASSERT_EQ(d.M().ExitBootServices(), EFI_SUCCESS);
  EXPECT_FALSE(Contains(d.MainImage, d.MainSize, field));
  EXPECT_FALSE(Contains(d.MainImage, d.MainSize, pw));
  // A password set at run time (after an unlock) never reaches them either.
  ASSERT_EQ(Set(u"$SETUPPASSWD", pw, kNvBsRt), NVLOCK_STATUS_HANDLED);
  const Bytes pw2 = Password(u"Nn4$Rt7u", false);
  ASSERT_EQ(Set(u"$SETUSERPASSWD", pw2, kNvBsRt), NVLOCK_STATUS_HANDLED);
  EXPECT_TRUE(Contains(d.MainImage, d.MainSize, Bytes(40, 0)));
  EXPECT_FALSE(Contains(d.MainImage, d.MainSize, Encoded(pw2)));
  // The multiplier must outlive the clearing, because passwords set or offered at run time are
  // still encoded with it.
  EXPECT_EQ(gNvLock->Settings.EncodingMultiplier, sim::kReferencePasswordMultiplier);
}

TEST(PasswordFields, EncodingAndConstantTimeComparison) {
  const Bytes pw = Password(u"abc", false);
  UINT8 field[PASSWORD_FIELD_SIZE];
  EncodePassword(pw.data(), pw.size(), 0x0101, field);
  // Unit i is XORed with i * multiplier.
  EXPECT_EQ(ReadLe16(field), u'a' ^ 0x0101);
  EXPECT_EQ(ReadLe16(field + 2), u'b' ^ 0x0202);
  // Offset 38 is the 20th and last unit, far past the three characters. Its padding is zero before
  // the XOR, so it holds 20 * 0x0101 = 0x1414.
  EXPECT_EQ(ReadLe16(field + 38), 20 * 0x0101);
  const Bytes a(40, 7), b(40, 7);
  Bytes c = b;
  // The difference sits in the last byte, so a comparison that stops early would miss it.
  c[39] = 8;
  EXPECT_TRUE(SecretEqual(a.data(), b.data(), 40));
  EXPECT_FALSE(SecretEqual(a.data(), c.data(), 40));
  UINTN len = 0;
  EXPECT_TRUE(PasswordLength(pw.data(), pw.size(), &len));
  EXPECT_EQ(len, 6u);
  // The last two bytes are both zero but straddle two units: byte 5 is the high half of 'c' and
  // byte 6 stands alone. Looking only at the last two bytes would wrongly give 5.
  const Bytes odd = {'a', 0, 'b', 0, 'c', 0, 0};
  EXPECT_TRUE(PasswordLength(odd.data(), odd.size(), &len));
  EXPECT_EQ(len, 7u) << "no whole NUL unit at the end of an odd size";
}

}  // namespace

namespace {

using namespace props;

// The notifications as platform code drives them.
TEST_F(NvLock, TheNotificationsLockAndUnlock) {
  // The handlers are called directly with null arguments. This one sets the flag and writes the
  // mailbox itself, so no separate mailbox write is needed.
  NvLockTriggerNotify(nullptr, nullptr);
  EXPECT_TRUE(gNvLock->Locked);
  EXPECT_EQ(d.GetVariable(kMailbox, gNvLockMailboxGuid), Mailbox(1));
  PasswordCheckNotify(nullptr, nullptr);  // no password stored: unlock
  EXPECT_FALSE(gNvLock->Locked);
  EXPECT_EQ(d.GetVariable(kMailbox, gNvLockMailboxGuid), Mailbox(0));
  ASSERT_EQ(Set(u"$SETUSERPASSWD", Password(u"secret1")), NVLOCK_STATUS_HANDLED);
  NvLockTriggerNotify(nullptr, nullptr);
  PasswordCheckNotify(nullptr, nullptr);  // a password stored: nothing changes
  EXPECT_TRUE(gNvLock->Locked);
  // Both flags are set before the release, which has to clear the run-time lock as well and does
  // so although a password is stored.
  gNvLock->RuntimeLocked = TRUE;
  NvLockReleaseNotify(nullptr, nullptr);
  EXPECT_FALSE(gNvLock->Locked);
  EXPECT_FALSE(gNvLock->RuntimeLocked);
  EXPECT_EQ(d.GetVariable(kMailbox, gNvLockMailboxGuid), Mailbox(0));
}

// The same image outside SMM: the first hooked write removes a left-over
// offer and registers the three notifications; the trigger protocol then
// locks through the boot-time variable service, the side's only way to the
// SMM side.
TEST_F(NvLock, TheBootTimeSideRegistersItsNotificationsOnce) {
  ASSERT_EQ(d.SetVariable(u"$SETUPPASSWD", gPasswordVariableGuid, kBsRt, Password(u"left-over")),
            EFI_NOT_READY);  // the SMM side never stores an offer
  EXPECT_EQ(d.GetVariable(u"$SETUPPASSWD", gPasswordVariableGuid), std::nullopt);
  // Outside SMM the runtime services are the system table's.
  EFI_RUNTIME_SERVICES *smmRuntime = gPlatform->RuntimeServices;
  gPlatform->InSmm = FALSE;
  gPlatform->RuntimeServices = d.P().RuntimeServices();
  const Bytes data = {1};
  EXPECT_EQ(NvLockHook(u"Free", &kTestGuid, kNvBsRt, data.size(), data.data()), EFI_UNSUPPORTED);
  EXPECT_TRUE(gNvLock->BootSetUpDone);
  // A second hooked write must register nothing more; the counts below stay at 1 for each
  // notification.
  EXPECT_EQ(NvLockHook(u"Free", &kTestGuid, kNvBsRt, data.size(), data.data()), EFI_UNSUPPORTED);
  EXPECT_EQ(d.P().BootNotifyCount(gNvLockTriggerGuid), 1u);
  EXPECT_EQ(d.P().BootNotifyCount(gPasswordCheckGuid), 1u);
  EXPECT_EQ(d.P().BootNotifyCount(gNvLockReleaseGuid), 1u);
  static int trigger = 0;
  // Installing the protocol fires the registered notification; the static variable only supplies
  // an address for the interface.
  ASSERT_EQ(d.P().InstallBootProtocol(gNvLockTriggerGuid, &trigger), EFI_SUCCESS);
  EXPECT_TRUE(gNvLock->Locked);
  auto box = d.P().GetBootVariable(u"NvLockMailbox", gNvLockMailboxGuid);
  ASSERT_TRUE(box.has_value());
  EXPECT_EQ(box->Data, Mailbox(1));
  // The mailbox is created without runtime access, as the SMM side demands of it.
  EXPECT_EQ(box->Attributes, kBsOnly);
  gPlatform->InSmm = TRUE;
  gPlatform->RuntimeServices = smmRuntime;
}

}  // namespace
