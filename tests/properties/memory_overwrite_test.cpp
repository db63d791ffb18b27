// The memory-overwrite request and its lock, through the communication
// buffer as the operating system reaches them: the filter inactive before
// ready-to-lock, what ready-to-lock writes, every transition of the lock
// (with and without a key, the all-zero key, a wrong key that erases the
// key), and the request variable's value rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "mm_interfaces/memory_overwrite_control.h"
#include "property_fixture.h"
#include "startup/varstore_context.h"

namespace {

using namespace props;

const std::u16string kMor = u"MemoryOverwriteRequestControl";
const std::u16string kLock = u"MemoryOverwriteRequestControlLock";
const EFI_GUID kMorGuid = gEfiMemoryOverwriteControlDataGuid;
const EFI_GUID kLockGuid = gEfiMemoryOverwriteRequestControlLockGuid;
const Bytes kKey = {0x5A, 0x13, 0xC7, 0x02, 0xE9, 0x41, 0x7D, 0xB8};

class MemoryOverwrite : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(d.Boot(), EFI_SUCCESS); }
  EFI_STATUS Lock(const Bytes &data, uint32_t attributes = kNvBsRt) {
    return d.SetVariable(kLock, kLockGuid, attributes, data);
  }
  EFI_STATUS Request(const Bytes &data, uint32_t attributes = kNvBsRt) {
    return d.SetVariable(kMor, kMorGuid, attributes, data);
  }
  std::optional<Bytes> LockValue() { return d.GetVariable(kLock, kLockGuid); }
  bool KeyCleared() const { return std::all_of(gMor->Key, gMor->Key + MOR_LOCK_KEY_SIZE, [](UINT8 b) { return b == 0; }); }
  PropertyDriver d{[] {
    boot::BootSetup s;
    s.HandOver = true;  // a flash-backed store, kept over a power cycle
    return s;
  }()};
};

TEST_F(MemoryOverwrite, TheFilterIsInactiveBeforeReadyToLock) {
  EXPECT_EQ(Request({0x10}, kNvBs), EFI_SUCCESS);
  EXPECT_EQ(Request({0xFF}, kNvBs), EFI_SUCCESS);
  EXPECT_EQ(Lock({5}), EFI_SUCCESS);
  EXPECT_EQ(Lock(kKey), EFI_SUCCESS) << "stored as plain data: no lock";
  EXPECT_EQ(Lock({}, 0), EFI_SUCCESS);
  EXPECT_FALSE(gMor->Locked);
  EXPECT_TRUE(KeyCleared());
  // Ready-to-lock: the lock variable is rewritten 0, an existing request
  // variable keeps its value.
  d.SignalReadyToLock();
  EXPECT_EQ(LockValue(), Bytes{0});
  EXPECT_EQ(d.GetVariable(kMor, kMorGuid), Bytes{0xFF});
}

TEST_F(MemoryOverwrite, ReadyToLockCreatesBothVariablesUnlocked) {
  EXPECT_EQ(d.GetVariable(kMor, kMorGuid), std::nullopt);
  d.SignalReadyToLock();
  uint32_t attributes = 0;
  EXPECT_EQ(d.GetVariable(kLock, kLockGuid, nullptr, &attributes), Bytes{0});
  EXPECT_EQ(attributes, kNvBsRt);
  EXPECT_EQ(d.GetVariable(kMor, kMorGuid, nullptr, &attributes), Bytes{0});
  EXPECT_EQ(attributes, kNvBsRt);
  EXPECT_TRUE(gFlags->ReadyToLockReached);
  EXPECT_TRUE(gMor->FilterActive);
  EXPECT_TRUE(gVarCheck->RegistrationClosed);
}

// One step of a lock scenario: a write of the lock variable (or of the
// request variable), its status, and the lock variable's value afterwards.
struct Step {
  enum Target { kLockVar, kRequestVar } target;
  Bytes data;
  EFI_STATUS expected;
  uint8_t lockValue;
  uint32_t attributes = kNvBsRt;
};
struct Scenario {
  const char *what;
  std::vector<Step> steps;
  bool lockedAtEnd;
};

std::vector<Scenario> Scenarios() {
  const Bytes wrong = {0x5A, 0x13, 0xC7, 0x02, 0xE9, 0x41, 0x7D, 0xB9};  // last bit differs
  const Bytes zero(8, 0);
  using S = Step;
  return {
      {"unlocked, 0: stays unlocked",
       {{S::kLockVar, {0}, EFI_SUCCESS, 0}, {S::kRequestVar, {1}, EFI_SUCCESS, 0}},
       false},
      {"unlocked, 1: locked without key; nothing opens it",
       {{S::kLockVar, {1}, EFI_SUCCESS, 1},
        {S::kRequestVar, {1}, EFI_ACCESS_DENIED, 1},
        {S::kLockVar, {0}, EFI_ACCESS_DENIED, 1},
        {S::kLockVar, {1}, EFI_ACCESS_DENIED, 1},
        {S::kLockVar, zero, EFI_ACCESS_DENIED, 1},
        {S::kLockVar, {}, EFI_WRITE_PROTECTED, 1}},
       true},
      {"key, then the same key: locked holding 2, then unlocked holding 0",
       {{S::kLockVar, Bytes{0x5A, 0x13, 0xC7, 0x02, 0xE9, 0x41, 0x7D, 0xB8}, EFI_SUCCESS, 2},
        {S::kRequestVar, {1}, EFI_ACCESS_DENIED, 2},
        {S::kLockVar, {0}, EFI_ACCESS_DENIED, 2},
        {S::kLockVar, Bytes{0x5A, 0x13, 0xC7, 0x02, 0xE9, 0x41, 0x7D, 0xB8}, EFI_SUCCESS, 0},
        {S::kRequestVar, {0x11}, EFI_SUCCESS, 0}},
       false},
      {"a wrong key erases the key: the right one no longer opens",
       {{S::kLockVar, Bytes{0x5A, 0x13, 0xC7, 0x02, 0xE9, 0x41, 0x7D, 0xB8}, EFI_SUCCESS, 2},
        {S::kLockVar, wrong, EFI_ACCESS_DENIED, 2},
        {S::kLockVar, Bytes{0x5A, 0x13, 0xC7, 0x02, 0xE9, 0x41, 0x7D, 0xB8}, EFI_ACCESS_DENIED, 2},
        {S::kRequestVar, {0}, EFI_ACCESS_DENIED, 2}},
       true},
      {"the all-zero key locks, and no key opens it",
       {{S::kLockVar, zero, EFI_SUCCESS, 2},
        {S::kLockVar, zero, EFI_ACCESS_DENIED, 2},
        {S::kLockVar, Bytes{0x5A, 0x13, 0xC7, 0x02, 0xE9, 0x41, 0x7D, 0xB8}, EFI_ACCESS_DENIED, 2}},
       true},
      {"malformed lock writes change nothing, locked or not",
       {{S::kLockVar, {2}, EFI_INVALID_PARAMETER, 0},
        {S::kLockVar, {1, 0}, EFI_INVALID_PARAMETER, 0},
        {S::kLockVar, {1}, EFI_INVALID_PARAMETER, 0, kNvBs},
        {S::kLockVar, {}, EFI_WRITE_PROTECTED, 0},
        {S::kLockVar, {1}, EFI_WRITE_PROTECTED, 0, 0},
        {S::kLockVar, Bytes(8, 1), EFI_SUCCESS, 2},
        {S::kLockVar, Bytes(9, 1), EFI_INVALID_PARAMETER, 2},
        {S::kLockVar, Bytes(8, 1), EFI_INVALID_PARAMETER, 2, kNvBs},
        {S::kLockVar, {}, EFI_WRITE_PROTECTED, 2},
        {S::kLockVar, Bytes(8, 1), EFI_SUCCESS, 0}},
       false},
  };
}

TEST_F(MemoryOverwrite, EveryLockTransition) {
  for (const Scenario &sc : Scenarios()) {
    SCOPED_TRACE(sc.what);
    // Each scenario starts from a fresh boot: the lock lasts until reset.
    ASSERT_EQ(d.M().PowerCycle(), EFI_SUCCESS);
    d.SignalReadyToLock();
    ASSERT_EQ(LockValue(), Bytes{0}) << "every boot starts unlocked";
    int i = 0;
    for (const Step &st : sc.steps) {
      SCOPED_TRACE("step " + std::to_string(i++));
      if (st.target == Step::kLockVar) {
        EXPECT_EQ(Lock(st.data, st.attributes), st.expected);
      } else {
        EXPECT_EQ(Request(st.data, st.attributes), st.expected);
      }
      EXPECT_EQ(LockValue(), Bytes{st.lockValue});
      // The key is kept only in SMRAM and only while it can still open the
      // lock; it never reaches the stores.
      if (gMor->Locked && !KeyCleared()) {
        const Bytes flash = d.MainBytes();
        EXPECT_EQ(std::search(flash.begin(), flash.end(), kKey.begin(), kKey.end()), flash.end());
      }
    }
    EXPECT_EQ(bool(gMor->Locked), sc.lockedAtEnd);
  }
}

TEST_F(MemoryOverwrite, TheKeyIsClearedAfterEveryComparison) {
  d.SignalReadyToLock();
  ASSERT_EQ(Lock(kKey), EFI_SUCCESS);
  EXPECT_TRUE(std::equal(kKey.begin(), kKey.end(), gMor->Key));
  ASSERT_EQ(Lock(kKey), EFI_SUCCESS);
  EXPECT_TRUE(KeyCleared()) << "after the right key";
  ASSERT_EQ(Lock(kKey), EFI_SUCCESS);
  ASSERT_EQ(Lock(Bytes(8, 0xEE)), EFI_ACCESS_DENIED);
  EXPECT_TRUE(KeyCleared()) << "after a wrong key";
  EXPECT_TRUE(gMor->Locked);
  // The next boot forgets lock and key.
  ASSERT_EQ(d.M().PowerCycle(), EFI_SUCCESS);
  EXPECT_FALSE(gMor->Locked);
  d.SignalReadyToLock();
  EXPECT_EQ(LockValue(), Bytes{0});
  EXPECT_EQ(Request({1}), EFI_SUCCESS);
}

// The key crosses the communication buffer into an SMM pool copy; nothing of
// it may stay behind in SMM memory that a later owner could read: not in the
// freed copy, not in any other freed pool or page, whether the key locked,
// opened, missed or came while the lock was already taken. Only the lock cell
// holds it, and only while it can still open the lock.
TEST_F(MemoryOverwrite, NoCopyOfTheKeyStaysInSmmMemory) {
  // The platform (and its SMRAM) is made anew at each power cycle.
  auto freed = [&](const Bytes &b) { return d.P().Memory().Smram().FindInFreeMemory(b.data(), b.size()).size(); };
  d.SignalReadyToLock();
  const Bytes other = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  struct Step {
    const char *what;
    Bytes data;
    EFI_STATUS expected;
    bool keyHeld;
  } steps[] = {
      {"the key locks", kKey, EFI_SUCCESS, true},
      {"the key again while locked with it: opens", kKey, EFI_SUCCESS, false},
      {"locked with the key once more", kKey, EFI_SUCCESS, true},
      {"a wrong key erases it", other, EFI_ACCESS_DENIED, false},
      {"the key offered to a lock that no key opens", kKey, EFI_ACCESS_DENIED, false},
  };
  for (const Step &st : steps) {
    SCOPED_TRACE(st.what);
    ASSERT_EQ(Lock(st.data), st.expected);
    EXPECT_EQ(freed(kKey), 0u);
    EXPECT_EQ(freed(other), 0u) << "the wrong key neither";
    EXPECT_EQ(std::equal(kKey.begin(), kKey.end(), gMor->Key), st.keyHeld);
  }
  // The same through the SMM variable protocol, whose caller owns the data:
  // the driver makes no copy of its own that outlives the call.
  ASSERT_EQ(d.M().PowerCycle(), EFI_SUCCESS);
  d.SignalReadyToLock();
  ASSERT_EQ(d.TrustedSet(kLock, kLockGuid, kNvBsRt, kKey), EFI_SUCCESS);
  ASSERT_EQ(d.TrustedSet(kLock, kLockGuid, kNvBsRt, kKey), EFI_SUCCESS);
  EXPECT_EQ(freed(kKey), 0u);
  EXPECT_TRUE(KeyCleared());
}

// A lock-variable write the filter makes and the write path then refuses
// (here a platform check handler; a full store or a flash failure alike)
// leaves the lock state as the caller was told: a refused key lock leaves it
// open without a key, a refused unlock leaves it held. Otherwise a retry of
// the same request would flip the lock the other way under a success.
bool gRefuseLockWrites = false;
EFI_STATUS EFIAPI RefuseLockWrites(const CHAR16 *, const EFI_GUID *guid, UINT32, UINTN, const VOID *) {
  const bool lockVariable = std::memcmp(guid, &gEfiMemoryOverwriteRequestControlLockGuid, sizeof *guid) == 0;
  return gRefuseLockWrites && lockVariable ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

TEST_F(MemoryOverwrite, ARefusedLockWriteLeavesTheLockAsTheCallerWasTold) {
  gRefuseLockWrites = false;
  ASSERT_EQ(d.Check->RegisterSetVariableCheckHandler(RefuseLockWrites), EFI_SUCCESS);
  d.SignalReadyToLock();
  gRefuseLockWrites = true;
  EXPECT_EQ(Lock(kKey), EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(gMor->Locked);
  EXPECT_TRUE(KeyCleared());
  EXPECT_EQ(LockValue(), Bytes{0});
  EXPECT_EQ(Lock(kKey), EFI_OUT_OF_RESOURCES) << "the retry locks nothing either";
  EXPECT_FALSE(gMor->Locked);
  EXPECT_EQ(Request({1}), EFI_SUCCESS);

  gRefuseLockWrites = false;
  ASSERT_EQ(Lock(kKey), EFI_SUCCESS);
  gRefuseLockWrites = true;
  EXPECT_EQ(Lock(kKey), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(gMor->Locked);
  EXPECT_TRUE(KeyCleared()) << "the key is spent by the comparison";
  EXPECT_EQ(LockValue(), Bytes{2});
  EXPECT_EQ(Request({0}), EFI_ACCESS_DENIED);
  gRefuseLockWrites = false;
  EXPECT_EQ(Lock(kKey), EFI_ACCESS_DENIED) << "no retry opens it under a success";
  EXPECT_TRUE(gMor->Locked);
}

TEST_F(MemoryOverwrite, RequestValueRules) {
  d.SignalReadyToLock();
  struct Case {
    Bytes data;
    uint32_t attributes;
    EFI_STATUS expected;
  } cases[] = {
      {{0x00}, kNvBsRt, EFI_SUCCESS},           {{0x01}, kNvBsRt, EFI_SUCCESS},
      {{0x11}, kNvBsRt, EFI_SUCCESS},           {{0x10}, kNvBsRt, EFI_INVALID_PARAMETER},
      {{0x02}, kNvBsRt, EFI_INVALID_PARAMETER}, {{0x81}, kNvBsRt, EFI_INVALID_PARAMETER},
      {{0x01}, kNvBs, EFI_INVALID_PARAMETER},   {{0x01, 0x00}, kNvBsRt, EFI_INVALID_PARAMETER},
      {{}, kNvBsRt, EFI_INVALID_PARAMETER},     {{}, 0, EFI_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.data) + " attributes " + std::to_string(c.attributes));
    ASSERT_EQ(Request({0x01}), EFI_SUCCESS);
    EXPECT_EQ(Request(c.data, c.attributes), c.expected);
    if (c.expected != EFI_SUCCESS) EXPECT_EQ(d.GetVariable(kMor, kMorGuid), Bytes{0x01}) << "left as it was";
  }
  // The names under other GUIDs are ordinary variables.
  EXPECT_EQ(d.SetVariable(kMor, kTestGuid, kNvBs, {0x10, 0x10}), EFI_SUCCESS);
  EXPECT_EQ(d.SetVariable(kLock, kTestGuid, kNvBs, {}), EFI_NOT_FOUND);
}

TEST_F(MemoryOverwrite, ARefusedSmmProtocolWriteLeavesTheSourceUntrusted) {
  d.SignalReadyToLock();
  EXPECT_EQ(d.TrustedSet(kMor, kMorGuid, kNvBsRt, {0x10}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gVarCheckInterface.UntrustedSource, 1);
  EXPECT_EQ(d.TrustedSet(kLock, kLockGuid, kNvBsRt, {}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(gVarCheckInterface.UntrustedSource, 1);
  // A size without data is malformed, not a deletion.
  EXPECT_EQ(d.SmmVariable->SmmSetVariable(W(kLock), &kLockGuid, kNvBsRt, MOR_LOCK_KEY_SIZE, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(gVarCheckInterface.UntrustedSource, 1);
  // The filter binds other SMM drivers as it binds the operating system.
  EXPECT_EQ(d.TrustedSet(kLock, kLockGuid, kNvBsRt, {1}), EFI_SUCCESS);
  EXPECT_EQ(d.TrustedSet(kMor, kMorGuid, kNvBsRt, {0}), EFI_ACCESS_DENIED);
  EXPECT_EQ(gVarCheckInterface.UntrustedSource, 1);
}

}  // namespace
