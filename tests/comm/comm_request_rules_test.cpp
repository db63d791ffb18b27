// The size and name rules of every request of the communication buffer, the
// alignment rule, and the three flag-changing codes, through DriverEntry and
// the SMI handler.
#include <gtest/gtest.h>

#include <functional>

#include "startup/boot_fixture.h"

namespace {

using boot::BootedDriver;
using boot::Bytes;
using boot::GetLe;
using boot::kBs;
using boot::kNvBs;
using boot::kTestGuid;
using boot::PutLe;

// gtest builds a new fixture for each test, so a lock, a stored variable or a switch to run time
// made in one test does not reach the next.
class CommRequestRules : public ::testing::Test {
 protected:
  // Every request aimed at Five relies on this variable: four letters and a terminator make a
  // 10-byte name, and its data is 5 bytes. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    ASSERT_EQ(driver.Start(), EFI_SUCCESS);
    ASSERT_EQ(driver.SetVariable(u"Five", kTestGuid, kNvBs, Bytes{1, 2, 3, 4, 5}), EFI_SUCCESS);
  }
  BootedDriver driver;
};

// Build is a function rather than a finished buffer, so the request bytes are made only when the
// row runs. What is the text shown when the status differs from Expected.
struct RuleCase {
  const char *What;
  std::function<Bytes()> Build;
  EFI_STATUS Expected;
};

// Malformed or boundary requests of each code, and what the status field
// must say afterwards.
std::vector<RuleCase> RuleCases() {
  // Room is the number of data bytes after the name. For Five the name ends at 48 + 10 = 58, so
  // room 5 gives a 63-byte request.
  auto get = [](uint64_t room) { return BootedDriver::GetVariableRequest(u"Five", kTestGuid, room); };
  // Takes the request by value and returns the patched copy, so a row breaks one field of an
  // otherwise well-formed request. Width is 8 for the size fields and 2 when a single name unit is
  // replaced.
  auto with = [](Bytes r, size_t offset, uint64_t value, size_t width = 8) {
    PutLe(r, offset, value, width);
    return r;
  };
  // Accepted requests stand beside the refused ones that differ by one step, so a bound that moves
  // by one fails a row. With 5 bytes of room, DataSize 5 passes while 4 and 6 are refused: the two
  // must be equal, not merely fit.
  return {
      {"get: data room 0, request ends after the name", [=] { return get(0); }, EFI_BUFFER_TOO_SMALL},
      {"get: exact room", [=] { return get(5); }, EFI_SUCCESS},
      {"get: DataSize one more than the room",
       [=] { return with(get(5), VAR_COMM_VARIABLE_DATA_SIZE, 6); }, EFI_INVALID_PARAMETER},
      {"get: DataSize one less than the room",
       [=] { return with(get(5), VAR_COMM_VARIABLE_DATA_SIZE, 4); }, EFI_INVALID_PARAMETER},
      {"get: L exactly 48", [] { return BootedDriver::CodeOnly(VAR_COMM_GET_VARIABLE, 48); },
       EFI_INVALID_PARAMETER},
      {"get: NameSize 0", [=] { return with(get(0), VAR_COMM_VARIABLE_NAME_SIZE, 0); }, EFI_INVALID_PARAMETER},
      {"get: NameSize odd", [=] { return with(get(0), VAR_COMM_VARIABLE_NAME_SIZE, 9); }, EFI_INVALID_PARAMETER},
      {"get: NameSize beyond the request",
       [=] { return with(get(0), VAR_COMM_VARIABLE_NAME_SIZE, 12); }, EFI_INVALID_PARAMETER},
      {"get: name not terminated",
       [=] { return with(get(0), VAR_COMM_VARIABLE_NAME + 8, 'x', 2); }, EFI_INVALID_PARAMETER},
      {"get: absent variable", [] { return BootedDriver::GetVariableRequest(u"Nope", kTestGuid, 0); },
       EFI_NOT_FOUND},

      {"next: 2-byte empty name starts the walk",
       [] { return BootedDriver::NextNameRequest(u"", kTestGuid, 64); }, EFI_SUCCESS},
      {"next: L exactly 32", [] { return BootedDriver::CodeOnly(VAR_COMM_GET_NEXT_VARIABLE_NAME, 32); },
       EFI_INVALID_PARAMETER},
      {"next: NameSize differs from L - 32",
       [=] { return with(BootedDriver::NextNameRequest(u"", kTestGuid, 64), VAR_COMM_NEXT_NAME_SIZE, 62); },
       EFI_INVALID_PARAMETER},
      {"next: NameSize 1",
       [=] { return BootedDriver::NextNameRequest(u"", kTestGuid, 1); }, EFI_INVALID_PARAMETER},
      {"next: odd NameSize holding a 0 unit is accepted",
       [=] { return BootedDriver::NextNameRequest(u"", kTestGuid, 65); }, EFI_SUCCESS},
      {"next: no 0 unit in the buffer",
       [=] {
         // All 8 bytes of the name buffer become 'a', which makes four units of 0x6161 and leaves
         // no terminator. NameSize itself stays valid, so only the search for a 0 unit can refuse
         // this request.
         Bytes r = BootedDriver::NextNameRequest(u"", kTestGuid, 8);
         for (size_t i = 0; i < 8; i++) r[VAR_COMM_NEXT_NAME + i] = 'a';
         return r;
       },
       EFI_INVALID_PARAMETER},
      {"next: unknown previous name",
       [] { return BootedDriver::NextNameRequest(u"NotThere", kTestGuid, 64); }, EFI_INVALID_PARAMETER},

      {"set: DataSize one more than the data",
       [=] {
         // The data is the single byte 7, so a DataSize of 2 claims one byte beyond the end of the
         // request.
         return with(BootedDriver::SetVariableRequest(u"New", kTestGuid, kNvBs, {7}), VAR_COMM_VARIABLE_DATA_SIZE, 2);
       },
       EFI_INVALID_PARAMETER},
      {"set: name not terminated",
       [=] {
         // New has three letters, which puts its terminator at byte 6 of the name. Writing 'x'
         // there keeps every size right and removes only the terminator.
         return with(BootedDriver::SetVariableRequest(u"New", kTestGuid, kNvBs, {7}), VAR_COMM_VARIABLE_NAME + 6,
                     'x', 2);
       },
       EFI_INVALID_PARAMETER},
      {"set: L exactly 48", [] { return BootedDriver::CodeOnly(VAR_COMM_SET_VARIABLE, 48); },
       EFI_INVALID_PARAMETER},

      {"query: L of 40", [] { return BootedDriver::QueryRequest(kNvBs); }, EFI_SUCCESS},
      {"query: L of 48",
       [] {
         // Eight zero bytes are added to a 40-byte request. A longer request is refused just as a
         // shorter one is, so the length has to match exactly.
         Bytes r = BootedDriver::QueryRequest(kNvBs);
         r.resize(48, 0);
         return r;
       },
       EFI_INVALID_PARAMETER},
      {"query: L of 32",
       [] {
         // Cuts the last 8 bytes off the request, the other side of the exact length of 40.
         Bytes r = BootedDriver::QueryRequest(kNvBs);
         r.resize(32);
         return r;
       },
       EFI_INVALID_PARAMETER},

      {"lock: NameSize differs from L - 32",
       [=] { return with(BootedDriver::LockRequest(u"Five", kTestGuid), VAR_COMM_LOCK_NAME_SIZE, 8); },
       EFI_INVALID_PARAMETER},
      {"lock: terminated name shorter than L - 32",
       [=] {
         // NameSize names the whole terminated name, but the request runs on
         // past it: only the L - 32 rule tells this from a well-formed lock.
         Bytes r = BootedDriver::LockRequest(u"Five", kTestGuid);
         r.resize(r.size() + 4, 0);
         return r;
       },
       EFI_INVALID_PARAMETER},
      {"lock: odd NameSize",
       [=] {
         // The added byte and the matching NameSize keep the L - 32 rule satisfied: the name area
         // grows from 10 to 11 bytes and NameSize says 11. That leaves the odd size as the reason
         // for the refusal.
         Bytes r = BootedDriver::LockRequest(u"Five", kTestGuid);
         r.push_back(0);
         return with(r, VAR_COMM_LOCK_NAME_SIZE, r.size() - VAR_COMM_LOCK_NAME);
       },
       EFI_INVALID_PARAMETER},
      {"lock: L exactly 32", [] { return BootedDriver::CodeOnly(VAR_COMM_REQUEST_TO_LOCK, 32); },
       EFI_INVALID_PARAMETER},

      {"property set: NameSize past the end",
       [=] {
         // The name of Five takes 10 bytes, so 12 reaches one unit past the request.
         return with(BootedDriver::PropertyRequest(VAR_COMM_SET_VARIABLE_PROPERTY, u"Five", kTestGuid),
                     VAR_COMM_PROPERTY_NAME_SIZE, 12);
       },
       EFI_INVALID_PARAMETER},
      {"property get: NameSize past the end",
       [=] {
         // The same oversized name as for the set code, because the two property codes are
         // separate requests and each must refuse it.
         return with(BootedDriver::PropertyRequest(VAR_COMM_GET_VARIABLE_PROPERTY, u"Five", kTestGuid),
                     VAR_COMM_PROPERTY_NAME_SIZE, 12);
       },
       EFI_INVALID_PARAMETER},
      {"property get: L exactly 56", [] { return BootedDriver::CodeOnly(VAR_COMM_GET_VARIABLE_PROPERTY, 56); },
       EFI_INVALID_PARAMETER},
      {"property get: name not terminated",
       [=] {
         // Byte 8 is the terminator after the four letters. NameSize is left right, so the size
         // rules pass and the terminator test decides.
         return with(BootedDriver::PropertyRequest(VAR_COMM_GET_VARIABLE_PROPERTY, u"Five", kTestGuid),
                     VAR_COMM_PROPERTY_NAME + 8, 'x', 2);
       },
       EFI_INVALID_PARAMETER},

      {"exit boot services: L of 16", [] { return BootedDriver::CodeOnly(VAR_COMM_EXIT_BOOT_SERVICES, 16); },
       EFI_INVALID_PARAMETER},
      {"enable nv lock: L of 16", [] { return BootedDriver::CodeOnly(VAR_COMM_ENABLE_NV_LOCK, 16); },
       EFI_INVALID_PARAMETER},
      {"unknown code", [] { return BootedDriver::CodeOnly(0xC000000000000009ull, 64); }, EFI_INVALID_PARAMETER},
      {"code 0", [] { return BootedDriver::CodeOnly(0, 64); }, EFI_INVALID_PARAMETER},
  };
}

// All rows run against one driver. That works because the accepted rows only read or query, while
// every lock, mode change and write in the table is refused. A row that succeeds in changing state
// would affect the rows after it.
TEST_F(CommRequestRules, EachMalformedOrBoundaryRequestGetsItsStatus) {
  auto cases = RuleCases();
  for (const RuleCase &c : cases) {
    // The handler answers inside the request buffer, so the status is read back from the same
    // bytes that were sent. EXPECT lets the remaining rows run after a mismatch.
    Bytes r = c.Build();
    driver.Communicate(r);
    EXPECT_EQ(BootedDriver::StatusOf(r), c.Expected) << c.What;
  }
  std::printf("request rule cases: %zu\n", cases.size());
  // None of the malformed SetVariable requests stored anything.
  EFI_STATUS s = EFI_SUCCESS;
  // The set rows tried to write New with a bad size and a bad terminator. Since s starts as
  // EFI_SUCCESS, the EFI_NOT_FOUND checked next has to come from this call.
  EXPECT_FALSE(driver.GetVariable(u"New", kTestGuid, &s).has_value());
  EXPECT_EQ(s, EFI_NOT_FOUND);
}

// A caller may ask with no room to learn how much to allocate, so the size and attributes must be
// filled in even though the status is an error.
TEST_F(CommRequestRules, GetVariableWithoutRoomReportsSizeAndAttributes) {
  Bytes r = BootedDriver::GetVariableRequest(u"Five", kTestGuid, 0);
  driver.Communicate(r);
  EXPECT_EQ(BootedDriver::StatusOf(r), EFI_BUFFER_TOO_SMALL);
  // The request went out with DataSize 0, so the 5 found here was written by the handler.
  EXPECT_EQ(GetLe(r, VAR_COMM_VARIABLE_DATA_SIZE, 8), 5u);
  EXPECT_EQ(GetLe(r, VAR_COMM_VARIABLE_ATTRIBUTES, 4), kNvBs);

  Bytes full = BootedDriver::GetVariableRequest(u"Five", kTestGuid, 5);
  driver.Communicate(full);
  ASSERT_EQ(BootedDriver::StatusOf(full), EFI_SUCCESS);
  // The data follows the terminated name directly, at 48 + 10 = 58 here, and runs to the end of
  // the 63-byte buffer.
  const size_t at = VAR_COMM_VARIABLE_NAME + boot::Utf16(u"Five").size();
  EXPECT_EQ(Bytes(full.begin() + at, full.end()), (Bytes{1, 2, 3, 4, 5}));
}

// The handler copies a GetVariable name a word at a time and its last units
// one by one, onto its stack up to 256 bytes and into SMM pool beyond: names
// of every length modulo a word, at the stack copy's limit and one unit past
// it, must reach the service whole (a name one unit shorter or differing in
// its last unit is another variable).
TEST_F(CommRequestRules, GetVariableNamesOfEveryLengthReachTheServiceWhole) {
  // A word holds four units, so lengths 1 to 9 cover every remainder. With the terminator, 127
  // units take 256 bytes and are the last to fit the stack copy, while 128 take 258 and go to
  // pool.
  for (size_t units : {1, 2, 3, 4, 5, 6, 7, 8, 9, 126, 127, 128, 129, 200}) {
    std::u16string name;
    // Each shorter name is a prefix of the longer ones and stays stored. If ABCDE lost its last
    // unit, the lookup would find ABCD and return a value starting with 4 instead of 5.
    for (size_t i = 0; i < units; i++) name.push_back(char16_t(u'A' + i % 26));
    const Bytes value{uint8_t(units), 9};
    ASSERT_EQ(driver.SetVariable(name, kTestGuid, kNvBs, value), EFI_SUCCESS) << units;
    Bytes r = BootedDriver::GetVariableRequest(name, kTestGuid, value.size());
    driver.Communicate(r);
    ASSERT_EQ(BootedDriver::StatusOf(r), EFI_SUCCESS) << units << " units";
    EXPECT_EQ(Bytes(r.end() - value.size(), r.end()), value) << units;
    std::u16string other = name;
    // The names use only A to Z, so a lower-case z cannot match a stored variable. Finding one
    // would mean the last unit was not compared as sent.
    other.back() = u'z';
    Bytes miss = BootedDriver::GetVariableRequest(other, kTestGuid, value.size());
    driver.Communicate(miss);
    EXPECT_EQ(BootedDriver::StatusOf(miss), EFI_NOT_FOUND) << units << " units, last unit changed";
  }
}

// A name past the stack copy goes to SMM pool: no pool is an
// EFI_OUT_OF_RESOURCES, and a refused long name leaves no pool behind.
TEST_F(CommRequestRules, LongGetVariableNamesUseSmmPoolAndReleaseIt) {
  // With its terminator the name takes 260 bytes, past the 256-byte stack copy.
  const std::u16string name(129, u'L');
  ASSERT_EQ(driver.SetVariable(name, kTestGuid, kNvBs, Bytes{4}), EFI_SUCCESS);
  // Set after the variable is stored, so the failure meets the name copy of the GetVariable
  // request and not the preparation.
  driver.P().FailService(sim::Service::SmmAllocatePool, EFI_OUT_OF_RESOURCES);
  Bytes r = BootedDriver::GetVariableRequest(name, kTestGuid, 1);
  driver.Communicate(r);
  EXPECT_EQ(BootedDriver::StatusOf(r), EFI_OUT_OF_RESOURCES);

  // Restarts the counters, so the totals at the end cover just the three requests below.
  driver.P().ResetServiceCalls();
  Bytes unterminated = BootedDriver::GetVariableRequest(name, kTestGuid, 1);
  // Byte 129 * 2 = 258 of the name holds the terminator; the name length stays as it was.
  PutLe(unterminated, VAR_COMM_VARIABLE_NAME + name.size() * 2, 'x', 2);
  driver.Communicate(unterminated);
  EXPECT_EQ(BootedDriver::StatusOf(unterminated), EFI_INVALID_PARAMETER);
  Bytes wrongRoom = BootedDriver::GetVariableRequest(name, kTestGuid, 1);
  // The request has room for 1 byte but DataSize says 2, so it is refused for a reason that has
  // nothing to do with the name.
  PutLe(wrongRoom, VAR_COMM_VARIABLE_DATA_SIZE, 2, 8);
  driver.Communicate(wrongRoom);
  EXPECT_EQ(BootedDriver::StatusOf(wrongRoom), EFI_INVALID_PARAMETER);
  Bytes good = BootedDriver::GetVariableRequest(name, kTestGuid, 1);
  driver.Communicate(good);
  EXPECT_EQ(BootedDriver::StatusOf(good), EFI_SUCCESS);
  EXPECT_EQ(good.back(), 4);
  // One allocation for each of the three requests shows that the two refusals came after the name
  // was copied to pool. An equal number of frees shows that the error paths release it too.
  EXPECT_EQ(driver.P().ServiceCalls(sim::Service::SmmAllocatePool), 3u);
  EXPECT_EQ(driver.P().ServiceCalls(sim::Service::SmmFreePool), 3u);
}

TEST_F(CommRequestRules, NextNameTooSmallReportsNeededSizeAndKeepsFields) {
  // Find the name that follows the empty name, then ask again with room for
  // only two units: BUFFER_TOO_SMALL, the size needed, name and GUID fields
  // as they were.
  Bytes first = BootedDriver::NextNameRequest(u"", boot::kOtherGuid, 256);
  driver.Communicate(first);
  ASSERT_EQ(BootedDriver::StatusOf(first), EFI_SUCCESS);
  // The string is built up to the first 0 unit, so this relies on the handler having returned a
  // terminated name.
  std::u16string name(reinterpret_cast<const char16_t *>(first.data() + VAR_COMM_NEXT_NAME));
  // At least two letters and a terminator need 6 bytes, which guarantees that the 4-byte buffer
  // below is too small.
  ASSERT_GT(name.size(), 1u);

  Bytes small = BootedDriver::NextNameRequest(u"", boot::kOtherGuid, 4);
  // Communicate overwrites the request, so the comparison needs a copy taken first.
  const Bytes before = small;
  driver.Communicate(small);
  EXPECT_EQ(BootedDriver::StatusOf(small), EFI_BUFFER_TOO_SMALL);
  // The size is in bytes and includes the terminator: a name of four letters would give (4 + 1) *
  // 2 = 10.
  EXPECT_EQ(GetLe(small, VAR_COMM_NEXT_NAME_SIZE, 8), (name.size() + 1) * 2);
  // The comparison starts at the GUID because the status and size fields ahead of it are meant to
  // change.
  EXPECT_TRUE(std::equal(small.begin() + VAR_COMM_NEXT_GUID, small.end(), before.begin() + VAR_COMM_NEXT_GUID));

  // The reported size is enough.
  Bytes again = BootedDriver::NextNameRequest(u"", boot::kOtherGuid, GetLe(small, VAR_COMM_NEXT_NAME_SIZE, 8));
  driver.Communicate(again);
  EXPECT_EQ(BootedDriver::StatusOf(again), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(again.data() + VAR_COMM_NEXT_NAME)), name);
}

TEST_F(CommRequestRules, MisalignedBufferIsAnsweredAtTheNextBoundary) {
  // Skipped bytes 1..7 for a GetVariable with exact room: the request starts
  // at the boundary, and its length is the buffer size less the skipped bytes.
  for (size_t skip = 1; skip < 8; skip++) {
    Bytes r = BootedDriver::GetVariableRequest(u"Five", kTestGuid, 5);
    driver.CommunicateMisaligned(r, skip);
    EXPECT_EQ(BootedDriver::StatusOf(r), EFI_SUCCESS) << "skip " << skip;
  }
  // 0x33 bytes at an address ending in 3: 5 skipped, L = 0x2E, which is too
  // short for a GetVariable (48 bytes of header): INVALID_PARAMETER at the
  // boundary.
  Bytes r = BootedDriver::CodeOnly(VAR_COMM_GET_VARIABLE, 0x2E);
  driver.CommunicateMisaligned(r, 5);
  EXPECT_EQ(BootedDriver::StatusOf(r), EFI_INVALID_PARAMETER);
  // A misaligned buffer whose remainder is below 8 bytes is left alone.
  for (size_t skip = 1; skip < 8; skip++) {
    Bytes tiny = BootedDriver::CodeOnly(VAR_COMM_EXIT_BOOT_SERVICES, 8);
    // One byte short of a complete code. With the eighth byte this would be a well-formed request
    // to leave boot time.
    tiny.resize(7);
    driver.CommunicateMisaligned(tiny, skip);
    // Seven bytes are read back, so the expected code loses its top byte. Finding the code still
    // there shows that no status was written over it.
    EXPECT_EQ(GetLe(tiny.data(), 7), VAR_COMM_EXIT_BOOT_SERVICES & 0x00FFFFFFFFFFFFFFull) << skip;
  }
}

TEST_F(CommRequestRules, BuffersBelowEightBytesAreLeftUntouched) {
  for (size_t n = 1; n < 8; n++) {
    // There is no room for an 8-byte status, so any answer would run past the buffer. The nonzero
    // fill makes a partial write visible.
    Bytes r(n, 0xC0);
    driver.Communicate(r);
    EXPECT_EQ(r, Bytes(n, 0xC0)) << n;
  }
}

TEST_F(CommRequestRules, ExitBootServicesSwitchesToRunTimeOnlyWhenWellFormed) {
  // A variable without run-time access is the probe: whether it can be read tells which mode the
  // driver is in.
  ASSERT_EQ(driver.SetVariable(u"BootOnly", kTestGuid, kBs, Bytes{9}), EFI_SUCCESS);
  Bytes bad = BootedDriver::CodeOnly(VAR_COMM_EXIT_BOOT_SERVICES, 16);
  driver.Communicate(bad);
  EXPECT_EQ(BootedDriver::StatusOf(bad), EFI_INVALID_PARAMETER);
  EFI_STATUS s = EFI_SUCCESS;
  EXPECT_TRUE(driver.GetVariable(u"BootOnly", kTestGuid, &s).has_value()) << "still boot time";

  // The second pass checks that repeating the switch is answered with success, not as an error.
  for (int i = 0; i < 2; i++) {
    Bytes ok = BootedDriver::CodeOnly(VAR_COMM_EXIT_BOOT_SERVICES);
    driver.Communicate(ok);
    EXPECT_EQ(BootedDriver::StatusOf(ok), EFI_SUCCESS) << "repeat " << i;
  }
  EXPECT_FALSE(driver.GetVariable(u"BootOnly", kTestGuid, &s).has_value());
  EXPECT_EQ(s, EFI_NOT_FOUND) << "a boot-service-only variable is hidden at run time";
}

TEST_F(CommRequestRules, EnableNvLockOnce) {
  // The three requests go to the same driver, so the first one's effect is what the later two
  // report. The order of the array matters.
  const EFI_STATUS expected[] = {EFI_SUCCESS, EFI_ALREADY_STARTED, EFI_ALREADY_STARTED};
  for (EFI_STATUS e : expected) {
    Bytes r = BootedDriver::CodeOnly(VAR_COMM_ENABLE_NV_LOCK);
    driver.Communicate(r);
    EXPECT_EQ(BootedDriver::StatusOf(r), e);
  }
}

TEST_F(CommRequestRules, ReadyToLockOrdersTheLockAndPropertyTests) {
  driver.SignalReadyToLock();
  struct Case {
    const char *What;
    Bytes Request;
    EFI_STATUS Expected;
  };
  Bytes badLock = BootedDriver::LockRequest(u"Five", kTestGuid);
  PutLe(badLock, VAR_COMM_LOCK_NAME + 8, 'x', 2);  // not terminated
  // The set request is broken as well as locked out. EFI_ACCESS_DENIED instead of
  // EFI_INVALID_PARAMETER therefore proves which test runs first.
  Bytes badSet = BootedDriver::PropertyRequest(VAR_COMM_SET_VARIABLE_PROPERTY, u"Five", kTestGuid);
  PutLe(badSet, VAR_COMM_PROPERTY_NAME_SIZE, 3, 8);
  Bytes shortSet = BootedDriver::CodeOnly(VAR_COMM_SET_VARIABLE_PROPERTY, 8);
  Bytes badGet = BootedDriver::PropertyRequest(VAR_COMM_GET_VARIABLE_PROPERTY, u"Five", kTestGuid);
  PutLe(badGet, VAR_COMM_PROPERTY_NAME_SIZE, 3, 8);
  std::vector<Case> cases = {
      {"lock, well-formed", BootedDriver::LockRequest(u"Five", kTestGuid), EFI_ACCESS_DENIED},
      {"lock, malformed name: size tests first", badLock, EFI_INVALID_PARAMETER},
      {"property set, well-formed", BootedDriver::PropertyRequest(VAR_COMM_SET_VARIABLE_PROPERTY, u"Five", kTestGuid),
       EFI_ACCESS_DENIED},
      {"property set, malformed: lock test first", badSet, EFI_ACCESS_DENIED},
      {"property set, only a code: lock test first", shortSet, EFI_ACCESS_DENIED},
      {"property get, malformed: no lock test", badGet, EFI_INVALID_PARAMETER},
  };
  // The reference is not const because the status is written into the stored request.
  for (Case &c : cases) {
    driver.Communicate(c.Request);
    EXPECT_EQ(BootedDriver::StatusOf(c.Request), c.Expected) << c.What;
  }
  // Writes still go through after ready-to-lock.
  EXPECT_EQ(driver.SetVariable(u"Late", kTestGuid, kNvBs, Bytes{1}), EFI_SUCCESS);
}

// Uses no fixture, since the presence of the validation service has to be chosen before the driver
// boots.
TEST(CommBufferGate, NoValidationServiceOrARefusalLeavesTheRequestAlone) {
  struct Case {
    const char *What;
    bool Service;
    EFI_STATUS Verdict;
  };
  const Case cases[] = {
      {"no buffer-validation protocol", false, EFI_SUCCESS},
      {"validation refuses", true, EFI_ACCESS_DENIED},
  };
  for (const Case &c : cases) {
    boot::BootSetup setup;
    setup.Platform.BufferValidation = c.Service;
    BootedDriver driver(setup);
    ASSERT_EQ(driver.Start(), EFI_SUCCESS) << c.What;
    // Installed after Start, so the refusal applies to the request below and not to booting. The
    // lambda refers to c, which outlives every call made in this pass.
    if (c.Service) driver.P().SetBufferValidator([&](const void *, UINTN) { return c.Verdict; });
    Bytes r = BootedDriver::SetVariableRequest(u"Gate", kTestGuid, kNvBs, Bytes{1, 2});
    const Bytes before = r;
    driver.Communicate(r);
    // The whole buffer is compared, including the code field, where a status would otherwise
    // appear.
    EXPECT_EQ(r, before) << c.What;
    // Takes the refusal away before the store is read, so a missing variable cannot be blamed on
    // the validator.
    driver.P().SetBufferValidator(nullptr);
    if (!c.Service) continue;
    EFI_STATUS s = EFI_SUCCESS;
    EXPECT_FALSE(driver.GetVariable(u"Gate", kTestGuid, &s).has_value()) << c.What;
  }
}

}  // namespace
