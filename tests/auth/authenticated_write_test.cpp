// The authenticated-write check, with a fake signature service: each step
// that can refuse a write, the timestamp and counter rules, which keys
// verify which class of variable and what the service is handed, and what
// the write engine stores afterwards (payload, counter, key digest).
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "auth/calendar_seconds.h"
#include "store/var_store.h"
#include "tests/auth/auth_test_driver.h"

using namespace authtest;
using writetest::kNvBsRt;

namespace {

// Uses EfiTimeToSeconds, so expected counters are in the unit the counter rules compare. A time
// that does not convert fails the test through EXPECT_EQ, yet the function still returns, so call
// it only with times that are valid.
UINT64 Seconds(const EFI_TIME &t) {
  UINT64 s = 0;
  EXPECT_EQ(EfiTimeToSeconds(&t, &s), EFI_SUCCESS);
  return s;
}

// The tests rely on kT1 < kT2 < kT3. kT2 lies one second after kT1, the smallest step a counter in
// whole seconds can tell apart, so "newer" cases also probe the boundary of the comparison.
const EFI_TIME kT1 = Time(2025, 6, 1, 12, 0, 0);
const EFI_TIME kT2 = Time(2025, 6, 1, 12, 0, 1);
const EFI_TIME kT3 = Time(2026, 1, 1, 0, 0, 0);
// All sixteen bytes are zero. This is not a calendar date (month and day are 0), yet a new
// variable may be created with it and then has counter 0.
const EFI_TIME kZero = EFI_TIME{};

// ---- The check on its own ----

class CheckTest : public AuthDriverTest {
 protected:
  // What the check is told about the variable already in the store. The defaults describe a new
  // variable; a case that sets Kind to 0x10 (count-based) or 0x20 (time-based) turns it into an
  // existing one whose signer is the fake's default.
  struct Existing {
    UINT8 Kind = 0;  // 0: the variable does not exist
    UINT64 Counter = 0;
    Bytes KeyDigest = Bytes(32, 0x5A);  // what the fake service names as the signer by default
    Bytes Data = {0xEE};
  };
  // Plants the state of an existing variable in *info, runs CheckAuthenticatedWrite and hands back
  // what it left. The check moves the data pointer and size past the descriptor, so *payload
  // points into the caller's data; that buffer must outlive every use of it.
  EFI_STATUS Check(const std::u16string &name, const EFI_GUID &guid, UINT32 attrs, Bytes &data, const Existing &e,
                   VarAuthInfo *info, const VOID **payload = nullptr, UINTN *payloadSize = nullptr) {
    *info = VarAuthInfo{};
    // AUTH_KIND_NON_VOLATILE is set for a new variable too, so a Kind of 0 does not make AuthKind
    // zero. What tells the check that nothing exists is the absent kind bits together with the
    // null current data passed below.
    info->AuthKind = (UINT8)(e.Kind | AUTH_KIND_NON_VOLATILE);
    info->AuthCounter = e.Counter;
    // Copies a fixed 32 bytes, so a case that replaces KeyDigest must keep at least that length.
    std::memcpy(info->KeyDigest, e.KeyDigest.data(), 32);
    // data() of an empty vector may or may not be null; the request without data is made a
    // definite null pointer with size 0.
    const VOID *p = data.empty() ? nullptr : data.data();
    UINTN size = data.size();
    EFI_STATUS s = CheckAuthenticatedWrite(name.c_str(), &guid, attrs, &p, &size,
                                           e.Kind != 0 ? e.Data.data() : nullptr, e.Kind != 0 ? e.Data.size() : 0,
                                           info);
    if (payload != nullptr) *payload = p;
    if (payloadSize != nullptr) *payloadSize = size;
    return s;
  }
};

// Table test: each row changes one thing against a write that would pass, so the status can be put
// down to that one thing. The passing rows at the end show that the base request is sound and
// which rules appends relax.
TEST_F(CheckTest, EveryStepThatRefusesAPrivateWrite) {
  // The stored counter equals kT1, which makes kT2 newer, kT1 itself equal and 2025-05-31 older.
  const UINT64 old = Seconds(kT1);
  struct Case {
    const char *What;
    UINT32 Attrs;
    UINT8 ExistingKind;  // 0: new variable
    // A function rather than bytes, so the request is built anew inside the loop for the row that
    // uses it.
    std::function<Bytes()> Data;
    std::function<void(FakeSignatureService &)> Service;
    EFI_STATUS Want;
  };
  // The base request: timestamp kT2, one second above the stored counter, and a payload of two
  // bytes. Its total length is 16 + 24 + 48 + 2 = 90 bytes.
  auto newer = [] { return TimeBasedWrite(kT2, {1, 2}); };
  // Builds a request in which a row alters single descriptor fields. f is captured by value
  // because the returned lambda runs later, in the loop, when the parameter no longer exists.
  auto fields = [](std::function<void(TimeDescriptorFields &)> f) {
    return [f] {
      TimeDescriptorFields s;
      // Set before f runs, so a row that touches other fields still carries a newer timestamp and
      // is not refused for its time.
      s.TimeStamp = kT2;
      f(s);
      return TimeBasedWrite(s, {1, 2});
    };
  };
  auto withTime = [](EFI_TIME t) { return [t] { return TimeBasedWrite(t, {1, 2}); }; };
  auto none = [](FakeSignatureService &) {};
  // Each copy differs from the valid kT2 in one field, so a refusal shows that this field is
  // checked by itself. The seconds value would be acceptable in the first five; badMonth is no
  // calendar date at all.
  EFI_TIME badPad = kT2, badNano = kT2, badZone = kT2, badDaylight = kT2, badPad2 = kT2, badMonth = kT2;
  badPad.Pad1 = 1;
  badNano.Nanosecond = 5;
  badZone.TimeZone = -60;
  badDaylight.Daylight = 1;
  badPad2.Pad2 = 1;
  badMonth.Month = 13;
  const Case cases[] = {
      // Algorithm 1.
      {"count-based asked for, new", kNvBsRt | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, 0, newer, none,
       EFI_UNSUPPORTED},
      {"count-based asked for, existing count-based", kNvBsRt | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, 0x10,
       newer, none, EFI_UNSUPPORTED},
      {"plain write to a time-based variable", kNvBsRt, 0x20, newer, none, EFI_SECURITY_VIOLATION},
      {"time-based write to a count-based variable", kNvBsRtTa, 0x10, newer, none, EFI_SECURITY_VIOLATION},
      {"no data", kNvBsRtTa, 0, [] { return Bytes{}; }, none, EFI_SECURITY_VIOLATION},
      {"delete without a descriptor", 0, 0x20, [] { return Bytes{}; }, none, EFI_SECURITY_VIOLATION},
      {"service not bound", kNvBsRtTa, 0x20, newer, [](FakeSignatureService &) { gSecureBoot->SignatureService = nullptr; },
       EFI_UNSUPPORTED},
      // Algorithm 2, step 1: the descriptor's form.
      {"39 bytes", kNvBsRtTa, 0, [] {
         // The timestamp (16) and the certificate header up to the end of its type GUID (24) need
         // 40 bytes. Cutting to 39 tests the last length that cannot hold them. The dwLength rows
         // do the same on that field: 23 is one below the header, and 24 + 48 + 2 + 1 = 75 is one
         // more than the 74 bytes behind the timestamp.
         Bytes b = TimeBasedWrite(kT2);
         b.resize(39);
         return b;
       },
       none, EFI_SECURITY_VIOLATION},
      {"dwLength 23", kNvBsRtTa, 0, fields([](TimeDescriptorFields &s) { s.Length = 23; }), none,
       EFI_SECURITY_VIOLATION},
      {"dwLength past the data", kNvBsRtTa, 0, fields([](TimeDescriptorFields &s) { s.Length = 24 + 48 + 2 + 1; }),
       none, EFI_SECURITY_VIOLATION},
      {"wCertificateType 0x0EF0", kNvBsRtTa, 0, fields([](TimeDescriptorFields &s) { s.CertificateType = 0x0EF0; }),
       none, EFI_SECURITY_VIOLATION},
      {"CertType not PKCS#7", kNvBsRtTa, 0,
       fields([](TimeDescriptorFields &s) { s.CertType = gEfiCertTypeRsa2048Sha256Guid; }), none,
       EFI_SECURITY_VIOLATION},
      // Step 3: the timestamp.
      {"invalid time that is not all zero", kNvBsRtTa, 0, withTime(badMonth), none, EFI_SECURITY_VIOLATION},
      {"1969-12-31", kNvBsRtTa, 0, withTime(Time(1969, 12, 31)), none, EFI_SECURITY_VIOLATION},
      {"all-zero time on an existing variable", kNvBsRtTa, 0x20, withTime(kZero), none, EFI_SECURITY_VIOLATION},
      {"equal timestamp", kNvBsRtTa, 0x20, withTime(kT1), none, EFI_SECURITY_VIOLATION},
      {"older timestamp", kNvBsRtTa, 0x20, withTime(Time(2025, 5, 31)), none, EFI_SECURITY_VIOLATION},
      {"Pad1 set", kNvBsRtTa, 0, withTime(badPad), none, EFI_SECURITY_VIOLATION},
      {"Nanosecond set", kNvBsRtTa, 0, withTime(badNano), none, EFI_SECURITY_VIOLATION},
      {"TimeZone set", kNvBsRtTa, 0, withTime(badZone), none, EFI_SECURITY_VIOLATION},
      {"Daylight set", kNvBsRtTa, 0, withTime(badDaylight), none, EFI_SECURITY_VIOLATION},
      {"Pad2 set", kNvBsRtTa, 0, withTime(badPad2), none, EFI_SECURITY_VIOLATION},
      // Step 6 and algorithm 3: the digest and the signer.
      {"digest-algorithm query fails", kNvBsRtTa, 0, newer,
       [](FakeSignatureService &s) { s.AlgorithmStatus = EFI_DEVICE_ERROR; }, EFI_SECURITY_VIOLATION},
      {"digest algorithm 4", kNvBsRtTa, 0, newer, [](FakeSignatureService &s) { s.Algorithm = 4; },
       EFI_SECURITY_VIOLATION},
      {"digest algorithm 0", kNvBsRtTa, 0, newer, [](FakeSignatureService &s) { s.Algorithm = 0; },
       EFI_SECURITY_VIOLATION},
      {"digest computation fails", kNvBsRtTa, 0, newer,
       [](FakeSignatureService &s) { s.DigestStatus = EFI_DEVICE_ERROR; }, EFI_SECURITY_VIOLATION},
      {"signature does not verify", kNvBsRtTa, 0, newer,
       [](FakeSignatureService &s) { s.Verify = [](const SignedDataCall &) { return EFI_SECURITY_VIOLATION; }; },
       EFI_SECURITY_VIOLATION},
      {"signer identity of 31 bytes", kNvBsRtTa, 0, newer,
       [](FakeSignatureService &s) { s.Identity = Bytes(31, 0x5A); }, EFI_SECURITY_VIOLATION},
      {"another signer", kNvBsRtTa, 0x20, newer, [](FakeSignatureService &s) { s.Identity = Bytes(32, 0x77); },
       EFI_SECURITY_VIOLATION},
      // And what passes.
      {"new variable, all-zero time", kNvBsRtTa, 0, withTime(kZero), none, EFI_SUCCESS},
      {"newer timestamp, same signer", kNvBsRtTa, 0x20, newer, none, EFI_SUCCESS},
      {"append with pad fields set", kNvBsRtTa | kAppend, 0x20, withTime(badNano), none, EFI_SUCCESS},
      {"append with an invalid time", kNvBsRtTa | kAppend, 0x20, withTime(badMonth), none, EFI_SUCCESS},
      {"delete: attributes 0 and a descriptor", 0, 0x20, [] { return TimeBasedWrite(kT2); }, none, EFI_SUCCESS},
  };
  // Every row gets its own service, request and variable state, so a status or identity set by one
  // row cannot reach the next.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.What);
    FakeSignatureService svc;
    svc.Bind();
    // Must follow Bind: the "service not bound" row clears gSecureBoot->SignatureService, and
    // binding afterwards would undo it. The next row binds its own service again.
    c.Service(svc);
    Bytes data = c.Data();
    Existing e;
    e.Kind = c.ExistingKind;
    // Planted for new variables as well. The row "new variable, all-zero time" passes although
    // this counter is far above 0, so the stored counter must not count when no variable exists.
    e.Counter = old;
    VarAuthInfo info;
    const VOID *payload = nullptr;
    UINTN size = 0;
    EXPECT_EQ(Check(u"Var", kVendor, c.Attrs, data, e, &info, &payload, &size), c.Want);
    // The delete row has attributes 0 and is left out here; the rows that remain all carry a
    // descriptor of 16 + 24 + 48 = 88 bytes.
    if (c.Want == EFI_SUCCESS && (c.Attrs & kTimeBased) != 0) {
      // For the 90-byte request this is 90 - 88 = 2, the payload alone. The pointer test below
      // also proves that the payload is handed on in place and not as a copy.
      EXPECT_EQ(size, data.size() - (16 + 24 + 48));
      EXPECT_EQ(payload, data.data() + 16 + 24 + 48);
      // On success the digest in info is the identity the service named, which is what the engine
      // then stores as the owner of the variable.
      EXPECT_EQ(Bytes(info.KeyDigest, info.KeyDigest + 32), svc.Identity);
    }
  }
}

// Which counter a successful check leaves. A plain write takes the request's time. An append keeps
// the larger of the stored counter and the request's time, and a time that is zero or invalid
// never lowers it: stored t1 with an all-zero stamp stays t1, stored t3 with stamp kT1 stays t3.
TEST_F(CheckTest, CounterRules) {
  struct Case {
    const char *What;
    UINT32 Attrs;
    bool Exists;
    UINT64 Stored;
    EFI_TIME Stamp;
    UINT64 Want;
  };
  const UINT64 t1 = Seconds(kT1), t3 = Seconds(kT3);
  const Case cases[] = {
      {"new, all-zero time", kNvBsRtTa, false, 0, kZero, 0},
      {"new, a time", kNvBsRtTa, false, 0, kT1, t1},
      {"newer", kNvBsRtTa, true, t1, kT3, t3},
      {"append, older: the stored counter stays", kNvBsRtTa | kAppend, true, t3, kT1, t3},
      {"append, newer", kNvBsRtTa | kAppend, true, t1, kT3, t3},
      {"append, all-zero time", kNvBsRtTa | kAppend, true, t1, kZero, t1},
      {"append to a new variable, invalid time", kNvBsRtTa | kAppend, false, 0, Time(2025, 0, 1), 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.What);
    Bytes data = TimeBasedWrite(c.Stamp, {9});
    Existing e;
    // The last row has no variable to append to and month 0 in its time, so neither side offers a
    // counter and the result is 0 instead of a refusal.
    e.Kind = c.Exists ? 0x20 : 0;
    e.Counter = c.Stored;
    VarAuthInfo info;
    ASSERT_EQ(Check(u"Var", kVendor, c.Attrs, data, e, &info), EFI_SUCCESS);
    EXPECT_EQ(info.AuthCounter, c.Want);
  }
}

// Pins the message that gets signed: name, GUID, attributes, timestamp, payload. The order and the
// exact bytes are fixed by what signing tools produce, so a change here would make every existing
// signed update fail.
TEST_F(CheckTest, TheFiveDigestPiecesInOrder) {
  for (UINT8 alg : {1, 2, 3}) {
    SCOPED_TRACE(alg);
    svc_.Clear();
    // Set after Clear, so nothing Clear resets can touch it.
    svc_.Algorithm = alg;
    const Bytes payload = {0xDE, 0xAD, 0xBE, 0xEF};
    Bytes data = TimeBasedWrite(kT1, payload);
    Existing e;  // a new variable
    VarAuthInfo info;
    ASSERT_EQ(Check(u"MyVar", kVendor, kNvBsRtTa, data, e, &info), EFI_SUCCESS);
    ASSERT_EQ(svc_.DigestCalls.size(), 1u);
    // A reference into the fake's call list; it stays usable until the next pass clears that list.
    const DigestCall &d = svc_.DigestCalls[0];
    const EFI_GUID *want = alg == 1 ? &gEfiHashAlgorithmSha256Guid
                                    : alg == 2 ? &gEfiHashAlgorithmSha384Guid : &gEfiHashAlgorithmSha512Guid;
    EXPECT_TRUE(GuidEqual(&d.Algorithm, want));
    ASSERT_EQ(d.Pieces.size(), 5u);
    EXPECT_EQ(d.Pieces[0], (Bytes{'M', 0, 'y', 0, 'V', 0, 'a', 0, 'r', 0}));  // no terminator
    EXPECT_EQ(d.Pieces[1], GuidBytes(kVendor));
    // The attributes as four little-endian bytes: 0x07 for non-volatile, boot service and runtime
    // access, plus 0x20 for time-based authentication.
    EXPECT_EQ(d.Pieces[2], (Bytes{0x27, 0, 0, 0}));
    // The first 16 bytes of the request as they stand, pad fields included, so the digest covers
    // the timestamp exactly as sent.
    EXPECT_EQ(d.Pieces[3], Bytes(data.begin(), data.begin() + 16));
    EXPECT_EQ(d.Pieces[4], payload);
    // Operation 6 first (flags 1, no certificate, a one-byte answer holding
    // 0 on entry), then operation 9 with that digest (flags 2).
    ASSERT_EQ(svc_.Operations(), (std::vector<UINT8>{6, 9}));
    // The first call asks for the digest algorithm, so it must come before any digest is computed;
    // the answer selects the hash GUID tested above.
    const SignedDataCall &q = svc_.SignedDataCalls[0];
    EXPECT_EQ(q.Flags, 1u);
    EXPECT_EQ(q.TrustedPointer, nullptr);
    EXPECT_EQ(q.InOut, Bytes{0});
    EXPECT_EQ(q.SignedData, SignedData());
    const SignedDataCall &v = svc_.SignedDataCalls[1];
    EXPECT_EQ(v.Flags, 2u);
    EXPECT_EQ(v.TrustedPointer, nullptr);
    // Compared with the digest the fake really produced, so the size handed on has to follow the
    // chosen algorithm and not assume SHA-256.
    EXPECT_EQ(v.InOutSize, d.Output.size());
    EXPECT_EQ(v.InOut, d.Output);
  }
}

// The fixture enrols no platform key, so these writes run in Setup Mode: signatures are waived,
// but the non-volatile attribute and the payload's form are still enforced. Refusals are
// EFI_INVALID_PARAMETER, distinct from the EFI_SECURITY_VIOLATION of a failed authentication.
TEST_F(CheckTest, KeyVariablesNeedNonVolatileAndSignatureLists) {
  // A well-formed list, so the "db without NV" row can fail for its attributes alone.
  const Bytes db = SignatureList(gEfiCertSha256Guid, {Hash32(1)});
  struct Case {
    const char *What;
    std::u16string Name;
    EFI_GUID Guid;
    UINT32 Attrs;
    UINT8 ExistingKind;
    Bytes Payload;
    EFI_STATUS Want;
  };
  const Case cases[] = {
      {"PK without NV", u"PK", gEfiGlobalVariableGuid, kNvBsRtTa & ~EFI_VARIABLE_NON_VOLATILE, 0,
       SignatureList(gEfiCertX509Guid, {Certificate("pk")}), EFI_INVALID_PARAMETER},
      {"PK deleted with attributes 0", u"PK", gEfiGlobalVariableGuid, 0, 0x20, {}, EFI_INVALID_PARAMETER},
      {"db without NV", u"db", gEfiImageSecurityDatabaseGuid, kNvBsRtTa & ~EFI_VARIABLE_NON_VOLATILE, 0, db,
       EFI_INVALID_PARAMETER},
      {"OsRecoveryOrder without NV", u"OsRecoveryOrder", gEfiGlobalVariableGuid,
       kNvBsRtTa & ~EFI_VARIABLE_NON_VOLATILE, 0, {1, 0}, EFI_INVALID_PARAMETER},
      {"KEK in Setup Mode, no signature needed", u"KEK", gEfiGlobalVariableGuid, kNvBsRtTa, 0, db, EFI_SUCCESS},
      {"KEK payload not a signature list", u"KEK", gEfiGlobalVariableGuid, kNvBsRtTa, 0, {1, 2, 3},
       EFI_INVALID_PARAMETER},
      {"PK of two lists", u"PK", gEfiGlobalVariableGuid, kNvBsRtTa, 0,
       [] {
         Bytes b = SignatureList(gEfiCertX509Guid, {Certificate("pk")});
         Append(b, SignatureList(gEfiCertX509Guid, {Certificate("pk2")}));
         return b;
       }(),
       EFI_INVALID_PARAMETER},
      {"append to PK", u"PK", gEfiGlobalVariableGuid, kNvBsRtTa | kAppend, 0x20,
       SignatureList(gEfiCertX509Guid, {Certificate("pk")}), EFI_INVALID_PARAMETER},
      {"db with a malformed first certificate", u"db", gEfiImageSecurityDatabaseGuid, kNvBsRtTa, 0,
       SignatureList(gEfiCertX509Guid, {BadCertificate()}), EFI_INVALID_PARAMETER},
      {"OsRecovery payload is not a list and need not be", u"OsRecovery0001", kVendor, kNvBsRtTa, 0, {7},
       EFI_SUCCESS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.What);
    Bytes data = TimeBasedWrite(kT1, c.Payload);
    // Counter stays 0 here, so kT1 is newer even in the rows with an existing variable and the
    // timestamp cannot be what refuses them.
    Existing e;
    e.Kind = c.ExistingKind;
    VarAuthInfo info;
    // svc_ is not cleared between rows, so the test below that no signed-data call was made covers
    // every row up to this one.
    EXPECT_EQ(Check(c.Name, c.Guid, c.Attrs, data, e, &info), c.Want);
    // Setup Mode: nothing was verified, no digest taken.
    EXPECT_TRUE(svc_.SignedDataCalls.empty());
  }
  // A signature-list payload over 0x30000 bytes.
  Bytes big = TimeBasedWrite(kT1, Bytes(0x30001, 0));
  Existing e;
  VarAuthInfo info;
  // 0x30001 is one byte over the limit. The zero bytes are no signature list either, which would
  // give EFI_INVALID_PARAMETER; getting EFI_SECURITY_VIOLATION shows that the size is refused
  // before the list is parsed.
  EXPECT_EQ(Check(u"db", gEfiImageSecurityDatabaseGuid, kNvBsRtTa, big, e, &info), EFI_SECURITY_VIOLATION);
}

// ---- Through SetVariable: what is stored ----

using StoredTest = AuthDriverTest;

// Follows one private variable through its life: created with a zero time, refused for its time
// and for its signer, replaced, carried over a reboot and deleted.
TEST_F(StoredTest, PrivateVariableBelongsToItsSignerAndOnlyNewerTimestampsReplaceIt) {
  const std::u16string name = u"MyVar";
  ASSERT_EQ(Set(name, kVendor, kNvBsRtTa, TimeBasedWrite(kZero, {1, 2, 3})), EFI_SUCCESS);
  Stored s = Read(name, kVendor);
  ASSERT_TRUE(s.Found);
  EXPECT_EQ(s.Data, (Bytes{1, 2, 3}));
  EXPECT_EQ(s.Attributes, kNvBsRtTa);
  EXPECT_EQ(s.Counter, 0u);
  EXPECT_EQ(Bytes(s.KeyDigest.begin(), s.KeyDigest.end()), svc_.Identity);
  // The head record's extended header: flags 0x20, the counter, the key digest, 43.
  VariableCopies f;
  ASSERT_TRUE(FindVariableCopies(name.c_str(), &kVendor, &f));
  UINTN ext = 0;
  const UINT8 *x = GetRecordExtHeader(f.WritableHead, f.WritableStore, &ext);
  ASSERT_NE(x, nullptr);
  // One flag byte, eight counter bytes and 32 digest bytes take offsets 0 to 40; the two bytes
  // left make 43.
  ASSERT_EQ(ext, 43u);
  EXPECT_EQ(x[0], 0x20);
  EXPECT_EQ(ReadLe64(x + 1), 0u);
  EXPECT_EQ(Bytes(x + 9, x + 41), svc_.Identity);

  // Taken after the creation, so the comparison below proves that the refused writes changed no
  // byte of the image.
  const std::vector<uint8_t> flash = D().FlashOfImage();
  // The zero time that created the variable is not accepted once it exists; otherwise one such
  // request could be repeated forever.
  EXPECT_EQ(Set(name, kVendor, kNvBsRtTa, TimeBasedWrite(kZero, {4})), EFI_SECURITY_VIOLATION);
  FakeSignatureService other;
  other.Identity = Bytes(32, 0x77);
  other.Bind();
  // kT1 is newer than the stored 0, so the different identity is the sole reason for this refusal.
  EXPECT_EQ(Set(name, kVendor, kNvBsRtTa, TimeBasedWrite(kT1, {4})), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(D().FlashOfImage(), flash);  // nothing written on a refusal
  // Binding other replaced svc_ as the service; without this the owner's own write would be judged
  // under the wrong identity.
  svc_.Bind();
  ASSERT_EQ(Set(name, kVendor, kNvBsRtTa, TimeBasedWrite(kT1, {4})), EFI_SUCCESS);
  EXPECT_EQ(Set(name, kVendor, kNvBsRtTa, TimeBasedWrite(kT1, {5})), EFI_SECURITY_VIOLATION);  // replay
  // What follows is read after a restart, so value, counter and digest must come from the stored
  // image and not from state kept in memory.
  Reboot();
  s = Read(name, kVendor);
  EXPECT_EQ(s.Data, Bytes{4});
  EXPECT_EQ(s.Counter, Seconds(kT1));
  EXPECT_EQ(Bytes(s.KeyDigest.begin(), s.KeyDigest.end()), svc_.Identity);
  // A signed delete: a descriptor with no payload.
  ASSERT_EQ(Set(name, kVendor, kNvBsRtTa, TimeBasedWrite(kT3)), EFI_SUCCESS);
  EXPECT_FALSE(Read(name, kVendor).Found);
}

// The same value under a newer timestamp must move the stored counter: with
// the old counter kept, an older signed update lying between the two could
// be replayed over the value afterwards.
TEST_F(StoredTest, SameValueUnderANewerTimestampRecordsTheCounter) {
  const std::u16string name = u"MyVar";
  ASSERT_EQ(Set(name, kVendor, kNvBsRtTa, TimeBasedWrite(kT1, {1})), EFI_SUCCESS);
  const Bytes between = TimeBasedWrite(kT2, {0xBA, 0xD0});  // signed earlier, held back by an attacker
  // The data equals what is stored, so a write skipped as unchanged would also return success. The
  // counter read next is what tells the two apart.
  ASSERT_EQ(Set(name, kVendor, kNvBsRtTa, TimeBasedWrite(kT3, {1})), EFI_SUCCESS);
  EXPECT_EQ(Read(name, kVendor).Counter, Seconds(kT3));
  // kT2 lies between the two writes: above kT1, below kT3. It is refused only if the stored
  // counter has moved to kT3.
  EXPECT_EQ(Set(name, kVendor, kNvBsRtTa, between), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Read(name, kVendor).Data, Bytes{1});
}

TEST_F(StoredTest, WithoutTheServiceEveryAuthenticatedWriteIsUnsupported) {
  gSecureBoot->SignatureService = nullptr;
  const std::vector<uint8_t> flash = D().FlashOfImage();
  EXPECT_EQ(Set(u"MyVar", kVendor, kNvBsRtTa, TimeBasedWrite(kT1, {1})), EFI_UNSUPPORTED);
  // No platform key is enrolled, so this write needs no signature, and still it is refused: the
  // service must be present for every authenticated write, not just for those that call it.
  EXPECT_EQ(Set(u"db", gEfiImageSecurityDatabaseGuid, kNvBsRtTa,
                TimeBasedWrite(kT1, SignatureList(gEfiCertSha256Guid, {Hash32(1)}))),
            EFI_UNSUPPORTED);
  EXPECT_EQ(D().FlashOfImage(), flash);
  // Plain variables are not affected.
  EXPECT_EQ(Set(u"Plain", kVendor, kNvBsRt, {1}), EFI_SUCCESS);
}

// Setup Mode seen through the store: key variables are written without any service call while the
// timestamp and list rules hold, until the write of PK ends that mode.
TEST_F(StoredTest, SetupModeKeyWritesNeedNoSignatureButTheRules) {
  const Bytes kek = SignatureList(gEfiCertX509Guid, {Certificate("kek")});
  // Trailing bytes that do not make a list are accepted and stored.
  Bytes db = SignatureList(gEfiCertSha256Guid, {Hash32(1), Hash32(2)});
  Bytes dbWithTail = db;
  // A signature list begins with a 28-byte header (a 16-byte type GUID and three 32-bit sizes), so
  // 27 bytes are the longest tail that cannot hold one.
  Append(dbWithTail, Bytes(27, 0xAB));
  ASSERT_EQ(Set(u"KEK", gEfiGlobalVariableGuid, kNvBsRtTa, TimeBasedWrite(kT1, kek)), EFI_SUCCESS);
  ASSERT_EQ(Set(u"db", gEfiImageSecurityDatabaseGuid, kNvBsRtTa, TimeBasedWrite(kT1, dbWithTail)), EFI_SUCCESS);
  EXPECT_TRUE(svc_.SignedDataCalls.empty());
  EXPECT_EQ(Read(u"KEK", gEfiGlobalVariableGuid).Data, kek);
  EXPECT_EQ(Read(u"db", gEfiImageSecurityDatabaseGuid).Data, dbWithTail);
  EXPECT_EQ(Read(u"db", gEfiImageSecurityDatabaseGuid).Counter, Seconds(kT1));
  // The payload is no list either, but the status is the one for the timestamp, which shows that
  // the time is judged before the payload's form. For dbx below no variable exists, so the same
  // request gets as far as the list check.
  EXPECT_EQ(Set(u"db", gEfiImageSecurityDatabaseGuid, kNvBsRtTa, TimeBasedWrite(kT1, {1, 2})),
            EFI_SECURITY_VIOLATION);  // still not newer
  EXPECT_EQ(Set(u"dbx", gEfiImageSecurityDatabaseGuid, kNvBsRtTa, TimeBasedWrite(kT1, {1, 2})),
            EFI_INVALID_PARAMETER);  // not a list
  EXPECT_FALSE(PlatformKeyEnrolled());
  ASSERT_EQ(Set(u"PK", gEfiGlobalVariableGuid, kNvBsRtTa,
                TimeBasedWrite(kT1, SignatureList(gEfiCertX509Guid, {Certificate("pk")}))),
            EFI_SUCCESS);
  // The write that enrols PK is itself made in Setup Mode and so goes unverified; the mode ends
  // with its completion.
  EXPECT_TRUE(svc_.SignedDataCalls.empty());
  EXPECT_TRUE(PlatformKeyEnrolled());
  // From here on db needs a signature.
  svc_.Verify = [](const SignedDataCall &) { return EFI_SECURITY_VIOLATION; };
  // kT3 is newer than the stored kT1 and db is a proper list, so the rejected signature is all
  // that can refuse this write.
  EXPECT_EQ(Set(u"db", gEfiImageSecurityDatabaseGuid, kNvBsRtTa, TimeBasedWrite(kT3, db)), EFI_SECURITY_VIOLATION);
}

// The order in which db looks for a signer: each X.509 certificate in KEK in stored order, then
// the platform key. The recorded operations show both the order and where the search stops.
TEST_F(StoredTest, DbVerifiesWithKekCertificatesInPlaceThenWithThePlatformKey) {
  const Bytes kekCert1 = Certificate("kek1"), kekCert2 = Certificate("kek2"), pkCert = Certificate("pk");
  // The RSA-2048 list stands between the two certificates on purpose: the walk must step over it
  // by its size to find the second one.
  Bytes kek = SignatureList(gEfiCertX509Guid, {kekCert1});
  Append(kek, SignatureList(gEfiCertRsa2048Guid, {Bytes(256, 0x42)}));  // never used to verify
  Append(kek, SignatureList(gEfiCertX509Guid, {kekCert2}));
  EnrolKeys(kek, pkCert);
  const UINT8 *kekData = nullptr;
  UINTN kekSize = 0;
  // Gives the address of KEK's data inside the store, against which the trusted pointers are
  // compared later.
  ASSERT_EQ(FindVariableData(u"KEK", &gEfiGlobalVariableGuid, nullptr, &kekData, &kekSize), EFI_SUCCESS);
  ASSERT_EQ(Bytes(kekData, kekData + kekSize), kek);
  const Bytes db = SignatureList(gEfiCertSha256Guid, {Hash32(1)});

  // Signed by the second KEK certificate.
  svc_.Verify = [&](const SignedDataCall &c) {
    return c.Operation == 1 && c.Trusted == kekCert2 ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
  };
  ASSERT_EQ(Set(u"db", gEfiImageSecurityDatabaseGuid, kNvBsRtTa, TimeBasedWrite(kT1, db)), EFI_SUCCESS);
  // One query, then one operation 1 for each KEK certificate. Had the RSA entry been tried, a
  // further call would appear between them.
  ASSERT_EQ(svc_.Operations(), (std::vector<UINT8>{6, 1, 1}));
  // The trusted certificates are read where KEK lies in the store.
  EXPECT_EQ(svc_.SignedDataCalls[1].TrustedPointer, kekData + 28 + 16);
  EXPECT_EQ(svc_.SignedDataCalls[2].TrustedPointer, kekData + kek.size() - kekCert2.size());
  // Starts at 1 because call 0 is the algorithm query, which carries no digest.
  for (size_t i = 1; i < 3; i++) {
    EXPECT_EQ(svc_.SignedDataCalls[i].Flags, 2u);
    // The digest is that of name, GUID, attributes, timestamp and payload.
    Bytes message = {'d', 0, 'b', 0};
    Append(message, GuidBytes(gEfiImageSecurityDatabaseGuid));
    Append(message, Le32(kNvBsRtTa));
    Bytes stamp(16);
    std::memcpy(stamp.data(), &kT1, 16);
    Append(message, stamp);
    Append(message, db);
    // Hashing the five pieces joined must equal what was handed over, and the same digest has to
    // serve both attempts.
    EXPECT_EQ(svc_.SignedDataCalls[i].InOut, FakeSignatureService::Hash(gEfiHashAlgorithmSha256Guid, message));
  }
  EXPECT_EQ(Read(u"db", gEfiImageSecurityDatabaseGuid).Data, db);

  // Signed only by the PK certificate: the KEK entries fail, the platform
  // key (operation 8, the enrolled certificate as trusted) accepts.
  svc_.Clear();
  svc_.Signer = pkCert;
  svc_.Verify = [&](const SignedDataCall &c) { return c.Operation == 8 ? EFI_SUCCESS : EFI_SECURITY_VIOLATION; };
  ASSERT_EQ(Set(u"db", gEfiImageSecurityDatabaseGuid, kNvBsRtTa, TimeBasedWrite(kT2, db)), EFI_SUCCESS);
  // Both KEK certificates are tried again before operation 8, so the platform key is a last resort
  // and not a shortcut.
  ASSERT_EQ(svc_.Operations(), (std::vector<UINT8>{6, 1, 1, 8}));
  EXPECT_EQ(svc_.SignedDataCalls[3].Trusted, pkCert);
  // A service that names another signer than the enrolled certificate.
  svc_.Clear();
  svc_.Signer = kekCert1;
  EXPECT_EQ(Set(u"db", gEfiImageSecurityDatabaseGuid, kNvBsRtTa, TimeBasedWrite(kT3, db)), EFI_SECURITY_VIOLATION);
  // The counter still holds the time of the last accepted write, so the refusal left no trace in
  // the variable.
  EXPECT_EQ(Read(u"db", gEfiImageSecurityDatabaseGuid).Counter, Seconds(kT2));
  // Nothing verifies.
  svc_.Verify = [](const SignedDataCall &) { return EFI_SECURITY_VIOLATION; };
  EXPECT_EQ(Set(u"db", gEfiImageSecurityDatabaseGuid, kNvBsRtTa, TimeBasedWrite(kT3, db)), EFI_SECURITY_VIOLATION);
}

// Operation 1 must not appear when KEK is absent or holds no X.509 certificate; the search then
// goes straight from the query to operation 8.
TEST_F(StoredTest, WithoutAKekOrWithAnEmptyOneDbFallsBackToThePlatformKey) {
  const Bytes pkCert = Certificate("pk");
  ASSERT_EQ(Set(u"PK", gEfiGlobalVariableGuid, kNvBsRtTa,
                TimeBasedWrite(kT1, SignatureList(gEfiCertX509Guid, {pkCert}))),
            EFI_SUCCESS);
  // The fake has to name the enrolled certificate as signer, since an accepted operation 8 with
  // another signer is refused.
  svc_.Signer = pkCert;
  const Bytes db = SignatureList(gEfiCertSha256Guid, {Hash32(1)});
  ASSERT_EQ(Set(u"db", gEfiImageSecurityDatabaseGuid, kNvBsRtTa, TimeBasedWrite(kT1, db)), EFI_SUCCESS);
  EXPECT_EQ(svc_.Operations(), (std::vector<UINT8>{6, 8}));
  // A KEK holding only an RSA-2048 key and a hash list: nothing in it is
  // ever used to verify a SignedData.
  Bytes kek = SignatureList(gEfiCertRsa2048Guid, {Bytes(256, 1)});
  Append(kek, SignatureList(gEfiCertSha256Guid, {Hash32(2)}));
  // With PK enrolled, this write is itself verified with the platform key. Clear afterwards drops
  // its calls, so the list below belongs to the db write alone.
  ASSERT_EQ(Set(u"KEK", gEfiGlobalVariableGuid, kNvBsRtTa, TimeBasedWrite(kT1, kek)), EFI_SUCCESS);
  svc_.Clear();
  svc_.Verify = [](const SignedDataCall &c) { return c.Operation == 8 ? EFI_SUCCESS : EFI_SECURITY_VIOLATION; };
  ASSERT_EQ(Set(u"db", gEfiImageSecurityDatabaseGuid, kNvBsRtTa, TimeBasedWrite(kT2, db)), EFI_SUCCESS);
  EXPECT_EQ(svc_.Operations(), (std::vector<UINT8>{6, 8}));
}

TEST_F(StoredTest, PlatformKeyAsRsa2048ModulusAndKekWrites) {
  // A PK holding an RSA-2048 key: operation 11, and the modulus named must
  // be exactly the enrolled one.
  const Bytes modulus(256, 0x3C);
  ASSERT_EQ(Set(u"PK", gEfiGlobalVariableGuid, kNvBsRtTa,
                TimeBasedWrite(kT1, SignatureList(gEfiCertRsa2048Guid, {modulus}))),
            EFI_SUCCESS);
  ASSERT_TRUE(PlatformKeyEnrolled());
  const Bytes kek = SignatureList(gEfiCertX509Guid, {Certificate("kek")});
  struct Case {
    const char *What;
    Bytes Signer;
    EFI_STATUS Want;
  };
  // The first 256 bytes equal the enrolled modulus, so a comparison that ignored the length would
  // accept it. The flipped variant differs in the last bit of the last byte and catches one that
  // stops early.
  Bytes longer = modulus;
  longer.push_back(0);
  Bytes flipped = modulus;
  flipped[255] ^= 1;
  const Case cases[] = {
      {"a modulus one byte longer", longer, EFI_SECURITY_VIOLATION},
      {"another modulus", flipped, EFI_SECURITY_VIOLATION},
      {"the enrolled modulus", modulus, EFI_SUCCESS},
  };
  // The accepted modulus comes last by necessity: it stores KEK with counter kT2, after which
  // another write at kT2 would be refused for its time before any signature was looked at. The
  // refused rows leave KEK absent.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.What);
    svc_.Clear();
    svc_.Signer = c.Signer;
    EXPECT_EQ(Set(u"KEK", gEfiGlobalVariableGuid, kNvBsRtTa, TimeBasedWrite(kT2, kek)), c.Want);
    ASSERT_EQ(svc_.Operations(), (std::vector<UINT8>{6, 11}));
    // No trusted certificate is passed, because the enrolled key is a bare modulus; the match is
    // made on the signer that the service reports.
    EXPECT_EQ(svc_.SignedDataCalls[1].TrustedPointer, nullptr);
    EXPECT_EQ(svc_.SignedDataCalls[1].Flags, 2u);
  }
  EXPECT_EQ(Read(u"KEK", gEfiGlobalVariableGuid).Data, kek);
  // A PK of another type verifies nothing.
  svc_.Clear();
  // This replacement is still verified by the RSA key it replaces; the new PK takes effect for the
  // write after it.
  ASSERT_EQ(Set(u"PK", gEfiGlobalVariableGuid, kNvBsRtTa,
                TimeBasedWrite(kT3, SignatureList(gEfiCertSha256Guid, {Hash32(3)}))),
            EFI_SUCCESS);
  // kT3 is newer than KEK's stored kT2, so it is the hash-type PK, which offers no key, that makes
  // this fail.
  EXPECT_EQ(Set(u"KEK", gEfiGlobalVariableGuid, kNvBsRtTa, TimeBasedWrite(kT3, kek)), EFI_SECURITY_VIOLATION);
}

// OS-recovery names have a chain of their own: dbr, then KEK, then PK. Each key that fails adds
// one operation, so the expected list tells which key accepted.
TEST_F(StoredTest, OsRecoveryVariablesVerifyWithDbrThenKekThenPk) {
  const Bytes dbrCert = Certificate("dbr"), kekCert = Certificate("kek"), pkCert = Certificate("pk");
  // Written before EnrolKeys, while Setup Mode still waives the signature.
  ASSERT_EQ(Set(u"dbr", gEfiImageSecurityDatabaseGuid, kNvBsRtTa,
                TimeBasedWrite(kT1, SignatureList(gEfiCertX509Guid, {dbrCert}))),
            EFI_SUCCESS);
  EnrolKeys(SignatureList(gEfiCertX509Guid, {kekCert}), pkCert);
  svc_.Signer = pkCert;
  struct Case {
    const char *What;
    std::u16string Name;
    EFI_GUID Guid;
    std::function<EFI_STATUS(const SignedDataCall &)> Verify;
    std::vector<UINT8> Ops;
  };
  // Accepts a signature for exactly one trusted certificate. The certificate is captured by value,
  // as the returned function outlives the parameter.
  auto only = [](Bytes cert) {
    return [cert](const SignedDataCall &c) { return c.Trusted == cert ? EFI_SUCCESS : EFI_SECURITY_VIOLATION; };
  };
  const Case cases[] = {
      {"OsRecoveryOrder by dbr", u"OsRecoveryOrder", gEfiGlobalVariableGuid, only(dbrCert), {6, 1}},
      {"OsRecovery00A1 by KEK, any GUID", u"OsRecovery00A1", kVendor, only(kekCert), {6, 1, 1}},
      {"OsRecoveryFFFF by PK", u"OsRecoveryFFFF", writetest::kVendorB,
       [](const SignedDataCall &c) { return c.Operation == 8 ? EFI_SUCCESS : EFI_SECURITY_VIOLATION; },
       {6, 1, 1, 8}},
      // Not OS-recovery names: private variables, verified by their signer.
      {"OsRecovery00a1 is private", u"OsRecovery00a1", kVendor, nullptr, {6, 9}},
      {"OsRecovery alone is private", u"OsRecovery", kVendor, nullptr, {6, 9}},
      {"OsRecoveryOrder under another GUID is private", u"OsRecoveryOrder", kVendor, nullptr, {6, 9}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.What);
    svc_.Clear();
    svc_.Verify = c.Verify;
    // Each row names a variable that does not exist yet, the two called OsRecoveryOrder being
    // separate because their GUIDs differ, so kT2 serves for every row. The two payload bytes are
    // no signature list, which these names do not require.
    EXPECT_EQ(Set(c.Name, c.Guid, kNvBsRtTa, TimeBasedWrite(kT2, {0x01, 0x00})), EFI_SUCCESS);
    EXPECT_EQ(svc_.Operations(), c.Ops);
    EXPECT_EQ(Read(c.Name, c.Guid).Data, (Bytes{0x01, 0x00}));
  }
}

// An append to db adds just the signatures that are missing, never lowers the counter, and writes
// nothing when neither value nor counter would change.
TEST_F(StoredTest, AppendsToDbKeepOnlyNewSignaturesAndTheLaterCounter) {
  const Bytes a = Hash32(0xA), b = Hash32(0xB), c = Hash32(0xC);
  const Bytes first = SignatureList(gEfiCertSha256Guid, {a, b});
  ASSERT_EQ(Set(u"db", gEfiImageSecurityDatabaseGuid, kNvBsRtTa, TimeBasedWrite(kT2, first)), EFI_SUCCESS);

  // Three entries of which two exist: one is kept, the list shrinks by two
  // entry sizes; an older timestamp is accepted and the counter stays.
  ASSERT_EQ(Set(u"db", gEfiImageSecurityDatabaseGuid, kNvBsRtTa | kAppend,
                TimeBasedWrite(kT1, SignatureList(gEfiCertSha256Guid, {b, c, a}))),
            EFI_SUCCESS);
  // The stored lists stay as they are and the new one follows them. A SHA-256 entry is 16 + 32 =
  // 48 bytes, so the appended list shrinks from 28 + 3 * 48 = 172 to 28 + 48 = 76 bytes.
  Bytes want = first;
  Append(want, SignatureList(gEfiCertSha256Guid, {c}));
  Stored s = Read(u"db", gEfiImageSecurityDatabaseGuid);
  EXPECT_EQ(s.Data, want);
  EXPECT_EQ(s.Counter, Seconds(kT2));

  // Everything already there, same timestamp: success and nothing written.
  const std::vector<uint8_t> flash = D().FlashOfImage();
  // The same three signatures, grouped differently from the stored lists, so duplicates have to be
  // found entry by entry and not by comparing whole lists.
  Bytes repeat = SignatureList(gEfiCertSha256Guid, {c});
  Append(repeat, SignatureList(gEfiCertSha256Guid, {a, b}));
  ASSERT_EQ(Set(u"db", gEfiImageSecurityDatabaseGuid, kNvBsRtTa | kAppend, TimeBasedWrite(kT2, repeat)),
            EFI_SUCCESS);
  EXPECT_EQ(D().FlashOfImage(), flash);
  // With a newer timestamp: an empty append records the counter only.
  ASSERT_EQ(Set(u"db", gEfiImageSecurityDatabaseGuid, kNvBsRtTa | kAppend, TimeBasedWrite(kT3, repeat)),
            EFI_SUCCESS);
  s = Read(u"db", gEfiImageSecurityDatabaseGuid);
  EXPECT_EQ(s.Data, want);
  EXPECT_EQ(s.Counter, Seconds(kT3));
  // An append with no payload at all keeps the value too.
  ASSERT_EQ(Set(u"db", gEfiImageSecurityDatabaseGuid, kNvBsRtTa | kAppend, TimeBasedWrite(kT1)), EFI_SUCCESS);
  // After the restart the value must still be the joined one and the counter kT3, although the
  // last records written were appends without new data.
  Reboot();
  s = Read(u"db", gEfiImageSecurityDatabaseGuid);
  EXPECT_EQ(s.Data, want);
  EXPECT_EQ(s.Counter, Seconds(kT3));
  // A non-append write without payload deletes.
  ASSERT_EQ(Set(u"db", gEfiImageSecurityDatabaseGuid, kNvBsRtTa, TimeBasedWrite(Time(2027, 1, 1))), EFI_SUCCESS);
  EXPECT_FALSE(Read(u"db", gEfiImageSecurityDatabaseGuid).Found);
}

// Count-based variables cannot be created, and a write that names the
// time-based or no authentication kind is refused for them, so what is left
// of them is the delete: attributes 0 and a valid descriptor under their
// rules (a greater count, the same key, a verified signature).
TEST_F(StoredTest, CountBasedVariablesFromAnOlderStoreCanBeDeletedUnderTheirRules) {
  const Bytes key(256, 0x6B);
  VarAuthInfo planted{};
  planted.AuthCounter = 10;
  const Bytes k = FakeSignatureService::Hash(gEfiHashAlgorithmSha256Guid, key);
  std::memcpy(planted.KeyDigest, k.data(), 32);
  const Bytes old = {1};
  const UINT32 countBased = kNvBsRt | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS;
  // Writes the record directly, past the authentication check, because a request with this
  // attribute is refused. The planted state is counter 10 and the digest of key.
  ASSERT_EQ(WriteNewRecord(u"Legacy", &kVendor, countBased, old.size(), old.data(), D().Main(), nullptr, &planted,
                           nullptr, 0),
            EFI_SUCCESS);
  Reboot();
  ASSERT_EQ(Read(u"Legacy", kVendor).Attributes, countBased);
  // Count 12 is above the stored 10 and the key is the right one, so these three refusals come
  // from the attributes alone.
  EXPECT_EQ(Set(u"Legacy", kVendor, countBased, CountBasedWrite(12, key, {4})), EFI_UNSUPPORTED);
  EXPECT_EQ(Set(u"Legacy", kVendor, kNvBsRt, CountBasedWrite(12, key, {4})), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Set(u"Legacy", kVendor, kNvBsRtTa, TimeBasedWrite(kT1, {4})), EFI_SECURITY_VIOLATION);
  struct Case {
    const char *What;
    UINT64 Count;
    Bytes Key;
    EFI_GUID CertType;
    // The descriptor takes 560 bytes: count 8, certificate header 24, and 16 + 256 + 256 for hash
    // type, key and signature. With two payload bytes that is 562, and a cut of 3 leaves 559, one
    // too few.
    size_t Cut;  // bytes dropped from the descriptor's end
    EFI_STATUS Rsa;
    EFI_STATUS Want;
  };
  const Case cases[] = {
      {"559 bytes", 11, key, gEfiCertTypeRsa2048Sha256Guid, 3, EFI_SUCCESS, EFI_SECURITY_VIOLATION},
      {"count not greater", 10, key, gEfiCertTypeRsa2048Sha256Guid, 0, EFI_SUCCESS, EFI_SECURITY_VIOLATION},
      {"wrong CertType", 11, key, gEfiCertTypePkcs7Guid, 0, EFI_SUCCESS, EFI_SECURITY_VIOLATION},
      {"signature does not verify", 11, key, gEfiCertTypeRsa2048Sha256Guid, 0, EFI_SECURITY_VIOLATION,
       EFI_SECURITY_VIOLATION},
      {"another key", 11, Bytes(256, 0x6C), gEfiCertTypeRsa2048Sha256Guid, 0, EFI_SUCCESS, EFI_SECURITY_VIOLATION},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.What);
    svc_.RsaStatus = c.Rsa;
    Bytes data = CountBasedWrite(c.Count, c.Key, {2, 3}, c.CertType);
    data.resize(data.size() - c.Cut);
    EXPECT_EQ(Set(u"Legacy", kVendor, 0, data), c.Want);
    EXPECT_TRUE(Read(u"Legacy", kVendor).Found);
  }
  // Drops the calls recorded by the refused rows, so the counts below belong to the delete alone.
  svc_.Clear();
  svc_.RsaStatus = EFI_SUCCESS;
  // The payload does not keep the variable alive: attributes 0 make this a delete, and the two
  // bytes matter only as part of the signed digest.
  ASSERT_EQ(Set(u"Legacy", kVendor, 0, CountBasedWrite(11, key, {2, 3})), EFI_SUCCESS);
  EXPECT_FALSE(Read(u"Legacy", kVendor).Found);
  // The digest of payload then count, the RSA check with the key and that
  // digest, then the key's digest.
  ASSERT_EQ(svc_.DigestCalls.size(), 2u);
  // The payload comes before the count, which is hashed as eight little-endian bytes.
  EXPECT_EQ(svc_.DigestCalls[0].Pieces, (std::vector<Bytes>{{2, 3}, {11, 0, 0, 0, 0, 0, 0, 0}}));
  EXPECT_TRUE(GuidEqual(&svc_.DigestCalls[0].Algorithm, &gEfiHashAlgorithmSha256Guid));
  // The key's digest is what the store holds in place of the key, so it is computed to compare the
  // signer with the owner.
  EXPECT_EQ(svc_.DigestCalls[1].Pieces, std::vector<Bytes>{key});
  ASSERT_EQ(svc_.RsaCalls.size(), 1u);
  const RsaCall &r = svc_.RsaCalls[0];
  EXPECT_TRUE(GuidEqual(&r.Key.Algorithm, &gEfiCertRsa2048Guid));
  EXPECT_EQ(r.Key.Size, 256u);
  EXPECT_EQ(r.KeyBytes, key);
  EXPECT_TRUE(GuidEqual(&r.Digest.Algorithm, &gEfiHashAlgorithmSha256Guid));
  EXPECT_EQ(r.DigestBytes, svc_.DigestCalls[0].Output);
  EXPECT_EQ(r.Signature, Bytes(256, 0x51));
  EXPECT_EQ(r.Flags, 1u);

  // The check on its own: the counter and key digest it leaves, and a
  // count-based descriptor on a key variable.
  VarAuthInfo info{};
  info.AuthKind = 0x10;
  info.AuthCounter = 10;
  std::memcpy(info.KeyDigest, k.data(), 32);
  Bytes data = CountBasedWrite(20, key, {7});
  const VOID *p = data.data();
  UINTN size = data.size();
  const Bytes cur = {0};
  ASSERT_EQ(CheckAuthenticatedWrite(u"Legacy", &kVendor, 0, &p, &size, cur.data(), cur.size(), &info), EFI_SUCCESS);
  // The count in the request becomes the new counter, so the same descriptor could not be used a
  // second time.
  EXPECT_EQ(info.AuthCounter, 20u);
  EXPECT_EQ(p, data.data() + 560);
  EXPECT_EQ(size, 1u);
  // Count 30 is above the 20 the last check left in info, so the count cannot be the reason for
  // the refusal. Assigning data may move its buffer, which is why p and size are taken again.
  data = CountBasedWrite(30, key);
  p = data.data();
  size = data.size();
  EXPECT_EQ(CheckAuthenticatedWrite(u"KEK", &gEfiGlobalVariableGuid, 0, &p, &size, cur.data(), cur.size(), &info),
            EFI_INVALID_PARAMETER);
}

}  // namespace
