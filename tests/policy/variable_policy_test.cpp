// The variable-policy engine on a booted driver: which policy judges a
// variable, what a policy refuses (sizes, attributes, the three locks), how
// registration is refused, and the lock request built on top of it.
// Policies arrive through the VariablePolicyInterface protocol as another
// SMM driver would register them; writes come from the operating system's
// side (communication buffer, untrusted after ready-to-lock) or from the SMM
// variable protocol (trusted).
#include "policy/policy_fixture.h"

#include <stdexcept>

#include "platform/base_lib.h"
#include "startup/varstore_context.h"
#include "store/variable_read.h"

namespace policy_test {
namespace {

// ---- Which policy judges a variable ----------------------------------------------------

struct MatchCase {
  const char16_t *Variable;
  int Expected;  // index into the registered policies, -1 for none
  // The number of '#' wildcards in the winning name: 0 for an exact name, 255 for a nameless
  // policy. It is not compared when Expected is -1; ExpectMatches then wants 0.
  uint8_t Priority;
};

// Registers `names` under kG (nullopt: nameless) and checks that each case is
// judged by the expected one.
void ExpectMatches(Booted &t, std::vector<std::optional<std::u16string>> names, std::vector<MatchCase> cases,
                   std::function<EFI_STATUS(const Policy &)> reg) {
  // These point into the live table, so they are collected only after the last registration;
  // registering another policy can grow the table and leave them stale.
  std::vector<const UINT8 *> entries;
  for (const auto &n : names) {
    Policy p;
    p.Name = n;
    // A fatal assertion in a helper returns from the helper only, so the calling test goes on
    // after it.
    ASSERT_EQ(reg(p), EFI_SUCCESS);
  }
  // The table as it is now: the registered entries are its last ones.
  const UINT8 *e = gPolicy->Table;
  // Entries lie back to back with no index, so the only way to the next one is to add the Size
  // stored in the current one.
  for (UINT32 i = 0; i < gPolicy->EntryCount; i++, e += ReadLe16(e + POLICY_ENTRY_SIZE)) entries.push_back(e);
  // The start-up's own policies come first in the table. Dropping all but the last names.size()
  // pointers makes entries[0] the first policy registered here, which is what Expected counts
  // from.
  entries.erase(entries.begin(), entries.end() - names.size());
  for (const MatchCase &c : cases) {
    // A value that no case expects, so the check also shows that the priority is written when
    // nothing matches.
    UINT8 priority = 0xEE;
    std::u16string name = c.Variable;
    const UINT8 *best = GetBestPolicyMatch(name.c_str(), &kG, &priority);
    const std::string label(name.begin(), name.end());
    if (c.Expected < 0) {
      EXPECT_EQ(best, nullptr) << label;
      EXPECT_EQ(priority, 0) << label;
    } else {
      // Addresses are compared, not contents: two entries registered with the same wildcard name
      // are byte for byte equal, and only the address tells which one was chosen.
      EXPECT_EQ(best, entries[c.Expected]) << label;
      EXPECT_EQ(priority, c.Priority) << label;
    }
  }
  (void)t;
}

// The wildcard name is registered before the exact one on purpose. "Mode12" fits both, and index 1
// must win with priority 0, so registration order cannot be what decides.
TEST_F(Booted, ExactNameBeatsWildcardsWhichBeatTheNamelessPolicy) {
  ExpectMatches(*this, {u"Mode##", u"Mode12", std::nullopt},
                {
                    {u"Mode12", 1, 0},     // exact name
                    {u"Mode1A", 0, 2},     // two wildcards
                    {u"Mode1a", 0, 2},     // lower-case hex digits match a '#'
                    {u"Other", 2, 255},    // only the nameless policy
                    {u"mode12", 2, 255},   // names compare case-sensitively
                    {u"Mode1G", 2, 255},   // 'G' is no hex digit
                    {u"Mode##", 2, 255},   // a '#' in the name matches no wildcard
                    {u"Mode123", 2, 255},  // longer than every name
                    {u"Mode1", 2, 255},    // shorter
                },
                [this](const Policy &p) { return Register(p); });
}

// "Boot0001" fits all three, with 2, 1 and 2 wildcards, so index 1 wins. "Boot1001" has '1' where
// the second name has a fixed '0', leaving indexes 0 and 2 tied at 2, and the earlier one stays.
// "Boot0002" fails on the last character and there is no nameless policy to catch it. The third
// name repeats the first and must still register, unlike a repeated name without wildcards, which
// gets EFI_ALREADY_STARTED.
TEST_F(Booted, FewerWildcardsWinAndEqualPrioritiesKeepTheFirst) {
  ExpectMatches(*this, {u"Boot##01", u"Boot0#01", u"Boot##01"},
                {
                    {u"Boot0001", 1, 1},  // matches all three; one wildcard wins
                    {u"Boot1001", 0, 2},  // the second policy does not match; first of the equal ones
                    {u"Boot0002", -1, 0},
                },
                [this](const Policy &p) { return Register(p); });
}

TEST_F(Booted, OtherNamespacesAreNotConsulted) {
  Policy p;
  p.Name = u"Mode12";
  p.Namespace = kH;
  ASSERT_EQ(Register(p), EFI_SUCCESS);
  UINT8 priority = 0xEE;
  EXPECT_EQ(GetBestPolicyMatch(u"Mode12", &kG, &priority), nullptr);
  // Priority 0 is also what an exact match reports, so a caller has to look at the returned
  // pointer to tell a match from none.
  EXPECT_EQ(priority, 0);
}

// ---- Registration -----------------------------------------------------------------------

TEST_F(Booted, MalformedEntriesAreRefusedAndLeaveTheTableAsItWas) {
  // Two well-formed entries serve as bases, one with only a name and one with a state variable.
  // The cases below each damage a copy in one respect, so a refusal can be put down to that
  // respect.
  Policy named;
  named.Name = u"Var";
  Policy state;
  state.Name = u"Var";
  state.LockType = POLICY_LOCK_ON_VAR_STATE;
  state.StateName = u"State";
  struct Case {
    const char *What;
    Bytes E;
  };
  // Takes the entry by value, so the base stays intact for the next case. The field is written
  // little-endian in w bytes.
  auto with = [](Bytes e, size_t at, uint64_t v, size_t w) {
    PutLe(e, at, v, w);
    return e;
  };
  const Bytes n = Entry(named);
  const Bytes s = Entry(state);
  // Entry puts 18 bytes of state GUID, value and padding after the 44-byte header, so the state
  // name starts at 62. "State" with its NUL takes 12 bytes and ends at 74, where the policy name
  // has to start.
  const size_t stateNameEnd = POLICY_STATE_NAME + Utf16z(u"State").size();
  Bytes unterminatedName = n;
  // The entry is 44 + 8 = 52 bytes long; this replaces the NUL at offset 50 and leaves Size as it
  // was.
  PutLe(unterminatedName, n.size() - 2, u'x', 2);
  Bytes nulInsideName = n;
  // Clears the second character, so the name reads "V", NUL, "r", NUL: it does end in a NUL, but
  // not in its first one.
  PutLe(nulInsideName, POLICY_ENTRY_HEADER_SIZE + 2, 0, 2);
  Bytes oddName = n;
  oddName.push_back(0);
  // Size has to follow the added byte, otherwise the entry would still describe the valid 52
  // bytes. The name now takes 9 bytes, which is no whole number of UTF-16 characters.
  PutLe(oddName, POLICY_ENTRY_SIZE, oddName.size(), 2);
  // A match reports its wildcard count in a UINT8, so 255 is the largest count that fits. The
  // refused policy has 256, and the accepted one below has one fewer.
  std::u16string many(256, u'#');
  Policy tooWild;
  tooWild.Name = many;
  Policy wildEnough;
  wildEnough.Name = many.substr(1);
  Bytes stateUnterminated = Entry(state);
  // Leaves room for exactly two characters of state name, "ST" without a NUL. Size and
  // OffsetToName both move to the new end, so the entry is a consistent nameless policy apart from
  // the missing terminator.
  stateUnterminated.resize(POLICY_STATE_NAME + 4);
  PutLe(stateUnterminated, POLICY_STATE_NAME, u'S', 2);
  PutLe(stateUnterminated, POLICY_STATE_NAME + 2, u'T', 2);
  PutLe(stateUnterminated, POLICY_ENTRY_SIZE, stateUnterminated.size(), 2);
  PutLe(stateUnterminated, POLICY_ENTRY_OFFSET_TO_NAME, stateUnterminated.size(), 2);
  Bytes stateTooShort = Entry(state);
  // Cuts the entry right where the state name would begin, so not even a lone NUL fits.
  stateTooShort.resize(POLICY_STATE_NAME);
  PutLe(stateTooShort, POLICY_ENTRY_SIZE, POLICY_STATE_NAME, 2);
  PutLe(stateTooShort, POLICY_ENTRY_OFFSET_TO_NAME, POLICY_STATE_NAME, 2);
  // In the last two cases the offset is at fault. Moving it from 74 to 76 leaves a two-byte gap
  // after the state name; changing only the lock type keeps it at 74, while a policy without state
  // data must have its name at 44.
  const std::vector<Case> refused = {
      {"version", with(n, POLICY_ENTRY_VERSION, 0x00020000, 4)},
      {"size below 44", with(n, POLICY_ENTRY_SIZE, 43, 2)},
      {"MaxSize 0", with(n, POLICY_ENTRY_MAX_SIZE, 0, 4)},
      {"lock type 4", with(n, POLICY_ENTRY_LOCK_TYPE, 4, 1)},
      {"name not at 44", with(n, POLICY_ENTRY_OFFSET_TO_NAME, 46, 2)},
      {"name offset past the end", with(n, POLICY_ENTRY_OFFSET_TO_NAME, n.size() + 2, 2)},
      {"name not terminated", unterminatedName},
      {"NUL before the end of the name", nulInsideName},
      {"odd name length", oddName},
      {"256 wildcards", Entry(tooWild)},
      {"state name not terminated", stateUnterminated},
      {"no room for a state name", stateTooShort},
      {"policy name not right after the state name", with(s, POLICY_ENTRY_OFFSET_TO_NAME, stateNameEnd + 2, 2)},
      {"type 3 layout read as type 1", with(s, POLICY_ENTRY_LOCK_TYPE, POLICY_LOCK_NOW, 1)},
  };
  const uint32_t before = TableSize();
  for (const Case &c : refused) {
    EXPECT_EQ(Protocol()->RegisterVariablePolicy(reinterpret_cast<const VARIABLE_POLICY_ENTRY *>(c.E.data())),
              EFI_INVALID_PARAMETER)
        << c.What;
  }
  // A refused entry must not use up any table space, not even for a part of it.
  EXPECT_EQ(TableSize(), before);
  EXPECT_EQ(Register(wildEnough), EFI_SUCCESS) << "255 wildcards are allowed";
  EXPECT_EQ(Register(state), EFI_SUCCESS);
  Policy nameless;
  EXPECT_EQ(Register(nameless), EFI_SUCCESS);
  // Entries are stored without padding: 44 + 512 = 556 bytes for the 255 wildcards and their NUL,
  // 82 for the state policy and 44 for the nameless one, 682 in all.
  EXPECT_EQ(TableSize(), before + Entry(wildEnough).size() + s.size() + POLICY_ENTRY_HEADER_SIZE);
}

TEST_F(Booted, TheSameNameTwiceIsAlreadyStartedAndTheTableGrowsKeepingOrder) {
  Policy p;
  p.Name = u"Twice";
  ASSERT_EQ(Register(p), EFI_SUCCESS);
  EXPECT_EQ(Register(p), EFI_ALREADY_STARTED);
  p.Namespace = kH;
  EXPECT_EQ(Register(p), EFI_SUCCESS) << "the same name in another namespace is another variable";
  // Enough entries of about 1 KiB to grow the table past several 4 KiB
  // steps; the dump is every entry in registration order.
  Bytes expected(TableSize());
  // The size is both input and output: the buffer's capacity going in, the bytes used coming out.
  // This first dump captures the start-up's policies as well, so the later comparison covers the
  // whole table.
  UINT32 size = expected.size();
  ASSERT_EQ(Protocol()->DumpVariablePolicy(expected.data(), &size), EFI_SUCCESS);
  // Each entry takes 44 + 2 * 501 = 1046 bytes, so twenty add 20920 bytes, more than five steps of
  // 4096.
  for (int i = 0; i < 20; i++) {
    Policy big;
    // A different letter each time, 'A' to 'T', because a repeated name would be refused.
    big.Name = std::u16string(500, u'A' + i);
    big.MinSize = i;
    ASSERT_EQ(Register(big), EFI_SUCCESS) << i;
    Bytes e = Entry(big);
    expected.insert(expected.end(), e.begin(), e.end());
  }
  EXPECT_EQ(gPolicy->TableAllocated % 4096, 0u);
  EXPECT_GE(gPolicy->TableAllocated, expected.size());
  // Seven bytes more than needed: the call must report the bytes it used and not the capacity it
  // was given. The surplus is cut off before the comparison.
  Bytes dump(expected.size() + 7, 0xCC);
  size = dump.size();
  ASSERT_EQ(Protocol()->DumpVariablePolicy(dump.data(), &size), EFI_SUCCESS);
  ASSERT_EQ(size, expected.size());
  dump.resize(size);
  EXPECT_EQ(dump, expected);
}

TEST_F(Booted, DumpArgumentsAndTheProtocolRecord) {
  EXPECT_EQ(Protocol()->Revision, VARIABLE_POLICY_PROTOCOL_REVISION);
  UINT32 size = 4;
  EXPECT_EQ(Protocol()->DumpVariablePolicy(nullptr, nullptr), EFI_INVALID_PARAMETER);
  // A null buffer is accepted only as a size query with size 0, the way TableSize asks; with a
  // non-zero size it is an error.
  EXPECT_EQ(Protocol()->DumpVariablePolicy(nullptr, &size), EFI_INVALID_PARAMETER);
  UINT8 small[4];
  EXPECT_EQ(Protocol()->DumpVariablePolicy(small, &size), EFI_BUFFER_TOO_SMALL);
  // The call that fails for lack of room still reports the size needed, so a caller can allocate
  // that much and try again.
  EXPECT_EQ(size, gPolicy->TableUsed);
}

TEST_F(Booted, EnforcementCannotBeSwitchedOffAndLockingClosesRegistration) {
  // Tried here before the lock and again at the end after it: the answer is the same, so it does
  // not depend on the table being locked.
  EXPECT_EQ(Protocol()->DisableVariablePolicy(), EFI_WRITE_PROTECTED);
  BOOLEAN on = FALSE;
  EXPECT_EQ(Protocol()->IsVariablePolicyEnabled(&on), EFI_SUCCESS);
  EXPECT_TRUE(on);
  EXPECT_EQ(Protocol()->LockVariablePolicy(), EFI_SUCCESS);
  EXPECT_EQ(Protocol()->LockVariablePolicy(), EFI_WRITE_PROTECTED);
  Policy p;
  p.Name = u"Late";
  const uint32_t before = TableSize();
  EXPECT_EQ(Register(p), EFI_WRITE_PROTECTED);
  // TableSize itself goes through DumpVariablePolicy, so this checks both that reading still works
  // and that the refused policy added nothing.
  EXPECT_EQ(TableSize(), before) << "dumps go on after the lock";
  EXPECT_EQ(Protocol()->DisableVariablePolicy(), EFI_WRITE_PROTECTED);
}

TEST_F(Booted, ReadyToLockLocksTheTable) {
  ASSERT_EQ(m.ReadyToLock(), EFI_SUCCESS);
  Policy p;
  p.Name = u"Late";
  EXPECT_EQ(Register(p), EFI_WRITE_PROTECTED);
  // Ready-to-lock has already locked the table, so an explicit lock gets the answer of a second
  // one.
  EXPECT_EQ(Protocol()->LockVariablePolicy(), EFI_WRITE_PROTECTED);
}

TEST(PolicyEngine, EveryOperationWaitsForInitialisation) {
  // No machine is booted here. The shared context is reset first, so the engine does not look
  // initialised because of an earlier test in the same process.
  VarstoreContextReset();
  Bytes e = Entry(Policy{});
  UINT32 size = 0;
  // Starts as TRUE so that the FALSE checked below must have been written by the call. This query
  // is the one operation here that succeeds before initialisation.
  BOOLEAN on = TRUE;
  EXPECT_EQ(DisableVariablePolicy(), EFI_NOT_READY);
  EXPECT_EQ(IsVariablePolicyEnabled(&on), EFI_SUCCESS);
  EXPECT_FALSE(on);
  EXPECT_EQ(RegisterVariablePolicy(reinterpret_cast<const VARIABLE_POLICY_ENTRY *>(e.data())), EFI_NOT_READY);
  EXPECT_EQ(DumpVariablePolicy(nullptr, &size), EFI_NOT_READY);
  EXPECT_EQ(LockVariablePolicy(), EFI_NOT_READY);
  EXPECT_EQ(ValidateSetVariable(u"V", &kG, kNvBs, 1, "x"), EFI_NOT_READY);
  // Initialising twice keeps the first GetVariable.
  InitVariablePolicy(SmmGetVariable);
  InitVariablePolicy(nullptr);
  EXPECT_EQ(gPolicy->GetVariable, &SmmGetVariable);
  // Leaves no half-built engine behind for the tests that follow.
  VarstoreContextReset();
}

// ---- What a policy refuses ------------------------------------------------------------

TEST_F(Booted, SizeAndAttributeRulesSpareDeletions) {
  // A value has to be 2 to 4 bytes long, be non-volatile and have no runtime access. There is no
  // lock, so each refusal below comes from the shape rules.
  Policy p;
  p.Name = u"Shaped";
  p.MinSize = 2;
  p.MaxSize = 4;
  p.MustHave = EFI_VARIABLE_NON_VOLATILE;
  p.CantHave = EFI_VARIABLE_RUNTIME_ACCESS;
  ASSERT_EQ(Register(p), EFI_SUCCESS);
  struct Case {
    UINT32 Attributes;
    size_t Size;
    EFI_STATUS Expected;
  };
  const Case cases[] = {
      {kNvBs, 2, EFI_SUCCESS},
      {kNvBs, 4, EFI_SUCCESS},
      {kNvBs, 1, EFI_INVALID_PARAMETER},
      {kNvBs, 5, EFI_INVALID_PARAMETER},
      {EFI_VARIABLE_BOOTSERVICE_ACCESS, 3, EFI_INVALID_PARAMETER},  // lacks NON_VOLATILE
      {kNvBsRt, 3, EFI_INVALID_PARAMETER},                          // carries RUNTIME_ACCESS
      {kNvBs, 0, EFI_SUCCESS},                                      // a deletion
      {kNvBs | EFI_VARIABLE_APPEND_WRITE, 0, EFI_INVALID_PARAMETER},  // an empty append is no deletion
  };
  for (const Case &c : cases) {
    // Asks the engine directly, which judges even before ready-to-lock. The literal holds at least
    // the 5 bytes that the longest case claims.
    EXPECT_EQ(ValidateSetVariable(u"Shaped", &kG, c.Attributes, c.Size, "abcde"), c.Expected)
        << std::hex << c.Attributes << " " << c.Size;
  }
  // Through the write path: nothing is checked before ready-to-lock, then the
  // rules hold for every writer.
  EXPECT_EQ(OsWrite(u"Shaped", kG, kNvBs, {1}), EFI_SUCCESS);
  ASSERT_EQ(m.ReadyToLock(), EFI_SUCCESS);
  EXPECT_EQ(OsWrite(u"Shaped", kG, kNvBs, {1}), EFI_INVALID_PARAMETER);
  // The shape rules bind the trusted SMM path too, whereas a lock lets that path through.
  EXPECT_EQ(SmmWrite(u"Shaped", kG, kNvBs, {1}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(OsWrite(u"Shaped", kG, kNvBs, {1, 2}), EFI_SUCCESS);
  EXPECT_EQ(OsWrite(u"Shaped", kG, kNvBs, {}), EFI_SUCCESS);
}

TEST_F(Booted, LockOnCreateLetsTheFirstWriteThroughOnly) {
  Policy p;
  p.Name = u"Once";
  p.LockType = POLICY_LOCK_ON_CREATE;
  ASSERT_EQ(Register(p), EFI_SUCCESS);
  ASSERT_EQ(m.ReadyToLock(), EFI_SUCCESS);
  EXPECT_EQ(OsWrite(u"Once", kG, kNvBs, {1}), EFI_SUCCESS);
  EXPECT_EQ(OsWrite(u"Once", kG, kNvBs, {2}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(OsWrite(u"Once", kG, kNvBs | EFI_VARIABLE_APPEND_WRITE, {3}), EFI_WRITE_PROTECTED);
  // The size and attribute rules let a deletion pass, but the lock does not; otherwise deleting
  // and creating again would replace the value.
  EXPECT_EQ(OsWrite(u"Once", kG, kNvBs, {}), EFI_WRITE_PROTECTED);
  std::vector<uint8_t> data;
  ASSERT_EQ(m.BootNvram().GetVariable(u"Once", kG, nullptr, &data, 16), EFI_SUCCESS);
  // The first value must have survived all three refusals; an append that got through would have
  // left {1, 3}.
  EXPECT_EQ(data, Bytes{1});
  // Another SMM driver is trusted: a lock does not hold it back.
  EXPECT_EQ(SmmWrite(u"Once", kG, kNvBs, {4}), EFI_SUCCESS);
}

TEST_F(Booted, LockOnVarStateLocksOnlyWhileTheStateByteHoldsTheValue) {
  Policy p;
  p.Name = u"Guarded";
  p.LockType = POLICY_LOCK_ON_VAR_STATE;
  p.StateNamespace = kH;
  p.StateName = u"GuardState";
  p.StateValue = 7;
  ASSERT_EQ(Register(p), EFI_SUCCESS);
  struct Case {
    const char *What;
    std::optional<Bytes> State;  // none: the state variable does not exist
    EFI_STATUS Expected;
  };
  // The cases run in order on one state variable, each replacing or deleting what the one before
  // left. Only a state of exactly one byte equal to 7 locks; {7, 7} starts with the value but is
  // two bytes long.
  const Case cases[] = {
      {"state missing", std::nullopt, EFI_SUCCESS},
      {"state holds another value", Bytes{6}, EFI_SUCCESS},
      {"state holds the value", Bytes{7}, EFI_WRITE_PROTECTED},
      {"state longer than one byte", Bytes{7, 7}, EFI_SUCCESS},
      {"state empty again", std::nullopt, EFI_SUCCESS},
  };
  for (const Case &c : cases) {
    if (c.State) {
      ASSERT_EQ(SmmWrite(u"GuardState", kH, kNvBs, *c.State), EFI_SUCCESS) << c.What;
    } else {
      // The status is not checked because in the first case there is no variable to delete yet.
      SmmWrite(u"GuardState", kH, kNvBs, {});
    }
    EXPECT_EQ(ValidateSetVariable(u"Guarded", &kG, kNvBs, 1, "x"), c.Expected) << c.What;
    // A deletion with no attributes and no data gets the same answer as a write, so this lock
    // covers both.
    EXPECT_EQ(ValidateSetVariable(u"Guarded", &kG, 0, 0, nullptr), c.Expected) << c.What << " (deletion)";
  }
  // Through the write path after ready-to-lock, state set: refused.
  ASSERT_EQ(SmmWrite(u"GuardState", kH, kNvBs, {7}), EFI_SUCCESS);
  ASSERT_EQ(m.ReadyToLock(), EFI_SUCCESS);
  EXPECT_EQ(OsWrite(u"Guarded", kG, kNvBs, {1}), EFI_WRITE_PROTECTED);
  // The state is read anew for each write and the lock does not latch: once the byte is 0, the
  // write just refused goes through.
  ASSERT_EQ(SmmWrite(u"GuardState", kH, kNvBs, {0}), EFI_SUCCESS);
  EXPECT_EQ(OsWrite(u"Guarded", kG, kNvBs, {1}), EFI_SUCCESS);
}

TEST_F(Booted, LockNowRefusesEveryUntrustedWriteAndDeletion) {
  ASSERT_EQ(OsWrite(u"Frozen", kG, kNvBs, {1}), EFI_SUCCESS);
  Policy p;
  p.Name = u"Frozen";
  p.LockType = POLICY_LOCK_NOW;
  // Keeps the two refusals apart: one byte passes the size rule and reaches the lock, while two
  // bytes fail before it.
  p.MaxSize = 1;
  ASSERT_EQ(Register(p), EFI_SUCCESS);
  ASSERT_EQ(m.ReadyToLock(), EFI_SUCCESS);
  EXPECT_EQ(OsWrite(u"Frozen", kG, kNvBs, {2}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(OsWrite(u"Frozen", kG, kNvBs, {}), EFI_WRITE_PROTECTED) << "a deletion is refused by the lock";
  EXPECT_EQ(OsWrite(u"Frozen", kG, kNvBs, {2, 2}), EFI_INVALID_PARAMETER) << "size rules come before the lock";
}

// ---- The lock request -------------------------------------------------------------------

TEST_F(Booted, RequestToLockAnswersForWhatAlreadyCoversTheVariable) {
  // The three answers: a name whose own policy already locks it succeeds without a new entry, a
  // name whose policy has no lock is denied, and an uncovered name gets a new lock entry.
  Policy sizeOnly;
  sizeOnly.Name = u"SizeOnly";
  sizeOnly.MaxSize = 8;
  ASSERT_EQ(Register(sizeOnly), EFI_SUCCESS);
  Policy locked = sizeOnly;
  locked.Name = u"Locked";
  locked.LockType = POLICY_LOCK_NOW;
  ASSERT_EQ(Register(locked), EFI_SUCCESS);
  EXPECT_EQ(RequestToLock(u"Locked", &kG), EFI_SUCCESS);
  EXPECT_EQ(RequestToLock(u"SizeOnly", &kG), EFI_ACCESS_DENIED);
  const uint32_t before = TableSize();
  EXPECT_EQ(RequestToLock(u"Fresh", &kG), EFI_SUCCESS);
  // The new entry is a header and a name, 44 + 12 = 56 bytes for "Fresh".
  EXPECT_EQ(TableSize(), before + POLICY_ENTRY_HEADER_SIZE + Utf16z(u"Fresh").size());
  EXPECT_EQ(RequestToLock(u"Fresh", &kG), EFI_SUCCESS) << "a second request finds its own lock";
  EXPECT_EQ(ValidateSetVariable(u"Fresh", &kG, kNvBs, 1, "x"), EFI_WRITE_PROTECTED);
  EXPECT_EQ(RequestToLock(u"", &kG), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RequestToLock(nullptr, &kG), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RequestToLock(u"X", nullptr), EFI_INVALID_PARAMETER);
  std::u16string longest(0xFFFF - POLICY_ENTRY_HEADER_SIZE, u'L');
  // (65535 - 44) / 2 - 1 = 32744 characters, which makes an entry of 65534 bytes. One more
  // character makes 65536, too much for the 16-bit Size field.
  longest.resize((0xFFFF - POLICY_ENTRY_HEADER_SIZE) / 2 - 1);  // 44 + 2 * length + 2 <= 65535
  EXPECT_EQ(RequestToLock(reinterpret_cast<const CHAR16 *>(longest.c_str()), &kH), EFI_SUCCESS);
  longest.push_back(u'L');
  EXPECT_EQ(RequestToLock(reinterpret_cast<const CHAR16 *>(longest.c_str()), &kH), EFI_BUFFER_TOO_SMALL);
}

TEST_F(Booted, StartUpLocksTheHardwareErrorAndPeiVariableNames) {
  // HwErrRecSupport is written by the start-up and then locked; the
  // operating system cannot change it after ready-to-lock.
  EXPECT_EQ(ValidateSetVariable(u"HwErrRecSupport", &gEfiGlobalVariableGuid, kNvBsRt, 2, "\1\0"),
            EFI_WRITE_PROTECTED);
  // The engine refuses this even before ready-to-lock, because it is asked directly and not
  // through the write path.
  EXPECT_EQ(ValidateSetVariable(u"QelPeiVarStr", &gPeiVarListVariableGuid, kNvBs, 1, "x"), EFI_WRITE_PROTECTED);
  ASSERT_EQ(m.ReadyToLock(), EFI_SUCCESS);
  EXPECT_EQ(OsWrite(u"HwErrRecSupport", gEfiGlobalVariableGuid, kNvBsRt, {2, 0}), EFI_WRITE_PROTECTED);
}

TEST(PolicyStartUp, TheEngineIsSetUpBeforeTheStoresAndOutlivesAFailedHandlerRegistration) {
  sim::Machine m;
  // The "VCPC" handler is the first SMI handler the start-up registers.
  m.Platform().FailService(sim::Service::SmiHandlerRegister, EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  EXPECT_EQ(m.Platform().SmiHandlerCount(&gPolicyCommHandlerGuid), 0u);
  // The later handler did register, so the injected failure hit a single registration and the
  // start-up carried on past it.
  EXPECT_EQ(m.Platform().SmiHandlerCount(&gNvramInterfaceGuid), 1u);
  auto *protocol =
      static_cast<const VARIABLE_POLICY_PROTOCOL *>(m.Platform().FindSmmProtocol(gVariablePolicyInterfaceGuid));
  ASSERT_NE(protocol, nullptr);
  BOOLEAN on = FALSE;
  EXPECT_EQ(protocol->IsVariablePolicyEnabled(&on), EFI_SUCCESS);
  EXPECT_TRUE(on);
  EXPECT_EQ(RequestToLock(u"HwErrRecSupport", &gEfiGlobalVariableGuid), EFI_SUCCESS) << "locked at start-up";
}


// ---- Policies a platform configuration registers -----------------------------------------

// The machine registers a configuration's policies through the
// VariablePolicyInterface right after the start-up, as platform drivers do
// before ready-to-lock: the table holds them after the start-up's own, each
// encoded as a well-behaved caller encodes it, and from ready-to-lock on
// they judge the operating system's writes.
TEST(PlatformPolicies, TheMachineConfigurationRegistersPoliciesBeforeReadyToLock) {
  // The text forms of kG and kH, so that the parsed policies can be compared with entries the
  // fixture builds from the constants.
  const std::string g = "6A1C0E55-0D2E-4B7A-913C-5F007E22A410", h = "6A1C0E56-0D2E-4B7A-913C-5F007E22A411";
  // The optional settings are given in several forms: a limit left out or null means no maximum,
  // numbers come as JSON numbers or hex strings, and a null name makes the policy cover its
  // namespace.
  sim::MachineConfig config = sim::ParseMachineConfig(R"({"variable_policies": [
      {"namespace": ")" + g + R"(", "name": "Sealed", "lock": "now"},
      {"namespace": ")" + g + R"(", "name": "Once", "lock": "on-create", "min_size": 1, "max_size": null},
      {"namespace": ")" + g + R"(", "name": "Guarded", "lock": "on-var-state",
       "lock_state": {"namespace": ")" + h + R"(", "name": "GuardState", "value": "0x07"}},
      {"namespace": ")" + g + R"(", "name": null, "max_size": 8, "attributes_must_have": "0x1",
       "attributes_cant_have": 4}]})");
  ASSERT_EQ(config.VariablePolicies.size(), 4u);
  Policy sealed, once, guarded, rest;
  sealed.Name = u"Sealed";
  sealed.LockType = POLICY_LOCK_NOW;
  once.Name = u"Once";
  once.LockType = POLICY_LOCK_ON_CREATE;
  once.MinSize = 1;
  guarded.Name = u"Guarded";
  guarded.LockType = POLICY_LOCK_ON_VAR_STATE;
  guarded.StateNamespace = kH;
  guarded.StateName = u"GuardState";
  guarded.StateValue = 7;
  rest.MaxSize = 8;
  rest.MustHave = EFI_VARIABLE_NON_VOLATILE;
  rest.CantHave = EFI_VARIABLE_RUNTIME_ACCESS;
  Bytes expected;
  // The order has to be that of the configuration, since the table is compared as one run of
  // bytes.
  for (const Policy *p : {&sealed, &once, &guarded, &rest}) {
    const Bytes e = Entry(*p);
    expected.insert(expected.end(), e.begin(), e.end());
  }

  sim::Machine m(config);
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  // Must be fatal: with a shorter table the subtraction below would point before its start.
  ASSERT_GE(gPolicy->TableUsed, expected.size());
  EXPECT_EQ(Bytes(gPolicy->Table + gPolicy->TableUsed - expected.size(), gPolicy->Table + gPolicy->TableUsed),
            expected);
  // Before ready-to-lock nothing is checked.
  EXPECT_EQ(m.BootNvram().SetVariable(u"Sealed", kG, kNvBs, {1}), EFI_SUCCESS);
  ASSERT_EQ(m.ReadyToLock(), EFI_SUCCESS);
  EXPECT_TRUE(gPolicy->Locked);
  struct Case {
    const char16_t *Name;
    const EFI_GUID *Guid;
    UINT32 Attributes;
    Bytes Data;
    EFI_STATUS Expected;
  };
  // The rows depend on their order. "Once" is missing, then created, then locked; "Guarded" can be
  // written until GuardState becomes 7. GuardState lies in kH, so the nameless policy of kG does
  // not judge it. "Other" has no policy of its own and falls to the nameless one, which takes 8
  // bytes but not 9.
  const Case cases[] = {
      {u"Sealed", &kG, kNvBs, {2}, EFI_WRITE_PROTECTED},
      {u"Sealed", &kG, kNvBs, {}, EFI_WRITE_PROTECTED},
      {u"Once", &kG, kNvBs, {}, EFI_NOT_FOUND},  // a deletion is spared the size rule; nothing to delete
      {u"Once", &kG, kNvBs, {1}, EFI_SUCCESS},
      {u"Once", &kG, kNvBs, {2}, EFI_WRITE_PROTECTED},
      {u"Guarded", &kG, kNvBs, {1}, EFI_SUCCESS},
      {u"GuardState", &kH, kNvBs, {7}, EFI_SUCCESS},
      {u"Guarded", &kG, kNvBs, {2}, EFI_WRITE_PROTECTED},
      {u"Other", &kG, kNvBs, Bytes(9, 1), EFI_INVALID_PARAMETER},
      {u"Other", &kG, kNvBsRt, {1}, EFI_INVALID_PARAMETER},
      {u"Other", &kG, kNvBs, Bytes(8, 1), EFI_SUCCESS},
  };
  for (const Case &c : cases) {
    const std::u16string name = c.Name;
    EXPECT_EQ(m.BootNvram().SetVariable(name, *c.Guid, c.Attributes, c.Data), c.Expected)
        << std::string(name.begin(), name.end()) << " with " << c.Data.size() << " bytes";
  }
}

TEST(PlatformPolicies, ConfigurationErrorsAndRefusedRegistrations) {
  const std::string g = R"("namespace": "6A1C0E55-0D2E-4B7A-913C-5F007E22A410")";
  // Some of these are pure range errors: 0x100000000 needs 33 bits, a state value of 256 does not
  // fit a byte, and a name of 40000 characters would need 44 + 80002 bytes, beyond the 16-bit
  // Size. Others are contradictions, such as a lock_state without the lock that uses it, or
  // unknown words.
  const std::string bad[] = {
      R"({"variable_policies": {}})",
      "{\"variable_policies\": [{\"name\": \"A\"}]}",  // no namespace
      R"({"variable_policies": [{)" + g + R"(, "name": ""}]})",
      R"({"variable_policies": [{)" + g + R"(, "max_size": 0}]})",
      R"({"variable_policies": [{)" + g + R"(, "min_size": 5, "max_size": 4}]})",
      R"({"variable_policies": [{)" + g + R"(, "min_size": "0x100000000"}]})",
      R"({"variable_policies": [{)" + g + R"(, "lock": "later"}]})",
      R"({"variable_policies": [{)" + g + R"(, "lock": "on-var-state"}]})",
      R"({"variable_policies": [{)" + g + R"(, "lock_state": {"namespace": "6A1C0E55-0D2E-4B7A-913C-5F007E22A410",
          "name": "S", "value": 1}}]})",
      R"({"variable_policies": [{)" + g + R"(, "lock": "on-var-state", "lock_state": {"namespace":
          "6A1C0E55-0D2E-4B7A-913C-5F007E22A410", "name": "S", "value": 256}}]})",
      R"({"variable_policies": [{)" + g + R"(, "lock": "now", "locked": true}]})",
      R"({"variable_policies": [{)" + g + R"(, "name": ")" + std::string(40000, 'L') + R"("}]})",
  };
  for (const std::string &b : bad) {
    EXPECT_THROW(sim::ParseMachineConfig(b), std::runtime_error) << b.substr(0, 160);
  }
  // The driver refuses a policy for a name the start-up locked already.
  sim::MachineConfig config = sim::ParseMachineConfig(R"({"variable_policies": [
      {"namespace": "8BE4DF61-93CA-11D2-AA0D-00E098032B8C", "name": "HwErrRecSupport"}]})");
  // The configuration itself parses; the refusal comes from the driver, so it appears only during
  // Boot, as an exception and not as a status.
  sim::Machine m(config);
  try {
    m.Boot();
    ADD_FAILURE() << "the refused registration went unreported";
  } catch (const std::runtime_error &e) {
    // The message must name the policy, so that someone with a long configuration can find the
    // entry that was refused.
    EXPECT_NE(std::string(e.what()).find("HwErrRecSupport"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace policy_test
