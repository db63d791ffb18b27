// The signature-list rules (validation and the filtering of appends), the
// timestamp conversion and the classes of authenticated variables.
#include <gtest/gtest.h>

#include "startup/varstore_context.h"
#include "tests/auth/fake_signature_service.h"

using namespace authtest;

namespace {

// Joins the parts back to back with no padding. Successive signature lists are laid out this way,
// each found from the size declared by the one before, so a wrong declared size affects everything
// after it.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes &p : parts) Append(b, p);
  return b;
}

// A list is a 28-byte header (type, list size, header size, signature size) followed by entries of
// a 16-byte owner plus data. A SHA-256 entry is therefore 48 bytes, and a list of two is 28 + 96 =
// 124 bytes.
TEST(ValidateSignatureLists, Rules) {
  VarstoreContextReset();
  InstallWorkPool();
  const Bytes cert = Certificate("lists");
  // Two entries but one list: the expected count is of lists, not of signatures.
  const Bytes sha = SignatureList(gEfiCertSha256Guid, {Hash32(1), Hash32(2)});
  const EFI_GUID unknown = kOwner;
  struct Case {
    const char *What;
    Bytes Data;
    EFI_STATUS Want;
    // Whole lists accepted. It is 0 on every refusal, even when a good list precedes the broken
    // one.
    UINTN Count;
  };
  // The smallest accepted list is 45 bytes: header, owner and one data byte. With a signature size
  // of 47, the 96 bytes of two SHA-256 entries leave a remainder of 2 and are refused. A tail too
  // short for a header, or for the size it declares, ends the walk without an error, but only
  // after at least one list; 27 bytes alone are refused. Oversized data has its own status,
  // EFI_SECURITY_VIOLATION. In an X.509 list only the first certificate is parsed, so a malformed
  // later one passes.
  const Case cases[] = {
      {"one SHA-256 list", sha, EFI_SUCCESS, 1},
      {"X.509 then SHA-256", Cat({SignatureList(gEfiCertX509Guid, {cert}), sha}), EFI_SUCCESS, 2},
      {"every accepted type",
       Cat({SignatureList(gEfiCertX509Sha256Guid, {Bytes(48, 1)}), SignatureList(gEfiCertX509Sha384Guid, {Bytes(64, 1)}),
            SignatureList(gEfiCertX509Sha512Guid, {Bytes(80, 1)}), SignatureList(gEfiCertRsa2048Guid, {Bytes(256, 1)}),
            SignatureList(gEfiCertRsa2048Sha256Guid, {Bytes(32, 1)}), SignatureList(gEfiCertRsa2048Sha1Guid, {Bytes(20, 1)}),
            SignatureList(gEfiCertExternalManagementGuid, {Bytes(1, 0)})}),
       EFI_SUCCESS, 7},
      {"trailing bytes fewer than a header", Cat({sha, Bytes(27, 0xAB)}), EFI_SUCCESS, 1},
      {"trailing bytes fewer than they declare",
       Cat({sha, SignatureList(gEfiCertSha256Guid, {Hash32(3)}, {}, 1000)}), EFI_SUCCESS, 1},
      {"unknown type", SignatureList(unknown, {Hash32(1)}), EFI_INVALID_PARAMETER, 0},
      {"list of 44 bytes", SignatureList(gEfiCertSha256Guid, {Bytes(0, 0)}, 16, 44, 0), EFI_INVALID_PARAMETER, 0},
      {"list of 45 bytes", SignatureList(gEfiCertExternalManagementGuid, {Bytes(1, 0)}), EFI_SUCCESS, 1},
      {"header size 4", SignatureList(gEfiCertSha256Guid, {Hash32(1)}, 48, {}, 4), EFI_INVALID_PARAMETER, 0},
      {"signature size 0", SignatureList(gEfiCertSha256Guid, {Hash32(1)}, 0), EFI_INVALID_PARAMETER, 0},
      {"signature size not dividing", SignatureList(gEfiCertSha256Guid, {Hash32(1), Hash32(2)}, 47),
       EFI_INVALID_PARAMETER, 0},
      {"second list broken", Cat({sha, SignatureList(gEfiCertSha256Guid, {Hash32(1)}, 0)}), EFI_INVALID_PARAMETER,
       0},
      {"X.509 list, malformed first certificate", SignatureList(gEfiCertX509Guid, {BadCertificate(), cert}),
       EFI_INVALID_PARAMETER, 0},
      {"X.509 list, malformed later certificate is not examined",
       SignatureList(gEfiCertX509Guid, {cert, Bytes(cert.size(), 0x04)}), EFI_SUCCESS, 1},
      {"X.509 list with an entry shorter than its owner", SignatureList(gEfiCertX509Guid, {Bytes(1, 0)}, 1),
       EFI_INVALID_PARAMETER, 0},
      {"fewer than 28 bytes: no list", Bytes(27, 0), EFI_INVALID_PARAMETER, 0},
      {"over 0x30000 bytes", Bytes(0x30001, 0), EFI_SECURITY_VIOLATION, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.What);
    // A starting value that no case expects, so a return path that leaves the count unwritten
    // fails the test.
    UINTN count = 99;
    EXPECT_EQ(ValidateSignatureLists(c.Data.data(), c.Data.size(), &count), c.Want);
    EXPECT_EQ(count, c.Count);
  }
  // The count is optional; callers that need only the verdict pass null.
  EXPECT_EQ(ValidateSignatureLists(sha.data(), sha.size(), nullptr), EFI_SUCCESS);
}

TEST(FilterAppendedSignatures, RemovesWhatIsStoredAlready) {
  VarstoreContextReset();
  InstallWorkPool();
  const Bytes a = Hash32(0xA), b = Hash32(0xB), c = Hash32(0xC), d = Hash32(0xD);
  // Two different certificates. The case that cuts the last byte off the second changes the
  // signature size, which alone keeps the entries from being compared.
  const Bytes ca = Certificate("a"), cb = Certificate("b");
  // The same data under another owner still counts as stored.
  Bytes otherOwner = SignatureList(gEfiCertSha256Guid, {c});
  // Offset 28 is just past the list header, the first byte of the first entry's owner GUID. The
  // hash starts 16 bytes later and stays the same.
  otherOwner[28] ^= 0xFF;
  struct Case {
    const char *What;
    Bytes New;
    Bytes Existing;
    EFI_STATUS Want;
    // What must remain of the new data. Empty means that the size was brought down to 0.
    Bytes Left;
  };
  // Removing two of three SHA-256 entries takes the list from 172 to 76 bytes, and its declared
  // size must follow, since the result is compared with a freshly built list. EFI_ALREADY_STARTED
  // means nothing at all is left: with five trailing bytes remaining the status is still
  // EFI_SUCCESS, although no list survives.
  const Case cases[] = {
      {"two of three known: the list shrinks by two entries", SignatureList(gEfiCertSha256Guid, {b, c, a}),
       SignatureList(gEfiCertSha256Guid, {a, b}), EFI_SUCCESS, SignatureList(gEfiCertSha256Guid, {c})},
      {"a list whose every entry is known goes with its header",
       Cat({SignatureList(gEfiCertSha256Guid, {a}), SignatureList(gEfiCertSha256Guid, {d})}),
       SignatureList(gEfiCertSha256Guid, {a, b}), EFI_SUCCESS, SignatureList(gEfiCertSha256Guid, {d})},
      {"everything known", Cat({SignatureList(gEfiCertSha256Guid, {b}), SignatureList(gEfiCertX509Guid, {ca})}),
       Cat({SignatureList(gEfiCertX509Guid, {ca}), SignatureList(gEfiCertSha256Guid, {a, b})}), EFI_ALREADY_STARTED,
       {}},
      {"owner not compared", otherOwner, SignatureList(gEfiCertSha256Guid, {c}), EFI_ALREADY_STARTED, {}},
      {"another type is not compared", SignatureList(gEfiCertX509Sha256Guid, {a}),
       SignatureList(gEfiCertSha256Guid, {a}), EFI_SUCCESS, SignatureList(gEfiCertX509Sha256Guid, {a})},
      {"another signature size is not compared", SignatureList(gEfiCertX509Guid, {cb}),
       SignatureList(gEfiCertX509Guid, {Bytes(cb.begin(), cb.end() - 1)}), EFI_SUCCESS,
       SignatureList(gEfiCertX509Guid, {cb})},
      {"duplicates inside the new data are kept", SignatureList(gEfiCertSha256Guid, {d, d}),
       SignatureList(gEfiCertSha256Guid, {a}), EFI_SUCCESS, SignatureList(gEfiCertSha256Guid, {d, d})},
      {"the same entry twice in the new data, known", SignatureList(gEfiCertSha256Guid, {a, d, a}),
       SignatureList(gEfiCertSha256Guid, {a}), EFI_SUCCESS, SignatureList(gEfiCertSha256Guid, {d})},
      {"trailing bytes of the new data move up and stay",
       Cat({SignatureList(gEfiCertSha256Guid, {a}), Bytes(5, 0xEE)}), SignatureList(gEfiCertSha256Guid, {a}),
       EFI_SUCCESS, Bytes(5, 0xEE)},
      {"no existing data", SignatureList(gEfiCertSha256Guid, {a}), {}, EFI_SUCCESS,
       SignatureList(gEfiCertSha256Guid, {a})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.What);
    // The filter compacts the new data in its own buffer, so it gets a copy and the table stays
    // intact.
    Bytes work = c.New;
    UINTN size = work.size();
    // Absent existing data is passed as null with size 0, and then nothing is filtered out.
    EXPECT_EQ(FilterAppendedSignatures(work.data(), &size, c.Existing.empty() ? nullptr : c.Existing.data(),
                                       c.Existing.size()),
              c.Want);
    // Only the first size bytes are the result; whatever lies beyond them in the buffer is left
    // over from the compaction.
    EXPECT_EQ(Bytes(work.begin(), work.begin() + size), c.Left);
  }
  // The same buffer as existing data: nothing happens.
  Bytes same = SignatureList(gEfiCertSha256Guid, {a});
  UINTN size = same.size();
  // Compared with itself, every entry would count as stored and the data would shrink to nothing.
  // Success with an unchanged size shows that this comparison does not take place.
  EXPECT_EQ(FilterAppendedSignatures(same.data(), &size, same.data(), same.size()), EFI_SUCCESS);
  EXPECT_EQ(size, same.size());
}

// Each field is checked against a fixed range, not against the length of the month, so day 30 of
// February passes and runs over into March: 10957 days up to 2000, plus 31 for January and 29
// more, make 11017 days, or 951868800 seconds.
TEST(EfiTimeToSeconds, RangesAndCalendar) {
  struct Case {
    const char *What;
    EFI_TIME Time;
    EFI_STATUS Want;
    UINT64 Seconds;
  };
  EFI_TIME withZone = Time(1970, 1, 2);
  // If the zone counted, 120 minutes would move the result by 7200 seconds; the expected value is
  // exactly one day, 86400.
  withZone.TimeZone = 120;
  withZone.Nanosecond = 999;
  withZone.Daylight = 1;
  const Case cases[] = {
      {"epoch", Time(1970, 1, 1), EFI_SUCCESS, 0},
      {"2000-03-01", Time(2000, 3, 1), EFI_SUCCESS, 951868800},
      {"2000-02-30 is 2000-03-01", Time(2000, 2, 30), EFI_SUCCESS, 951868800},
      {"2100 is no leap year: 2100-02-29 is 2100-03-01", Time(2100, 2, 29), EFI_SUCCESS, 4107542400},
      {"second 60", Time(2016, 12, 31, 23, 59, 60), EFI_SUCCESS, 1483228800},
      {"zone, nanoseconds and daylight do not enter", withZone, EFI_SUCCESS, 86400},
      {"1969-12-31", Time(1969, 12, 31), EFI_INVALID_PARAMETER, 0},
      {"month 0", Time(2020, 0, 1), EFI_INVALID_PARAMETER, 0},
      {"month 13", Time(2020, 13, 1), EFI_INVALID_PARAMETER, 0},
      {"day 0", Time(2020, 1, 0), EFI_INVALID_PARAMETER, 0},
      {"day 32", Time(2020, 1, 32), EFI_INVALID_PARAMETER, 0},
      {"hour 24", Time(2020, 1, 1, 24), EFI_INVALID_PARAMETER, 0},
      {"minute 60", Time(2020, 1, 1, 0, 60), EFI_INVALID_PARAMETER, 0},
      {"second 61", Time(2020, 1, 1, 0, 0, 61), EFI_INVALID_PARAMETER, 0},
      {"all zero", EFI_TIME{}, EFI_INVALID_PARAMETER, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.What);
    // Refused times must overwrite this with 0. The epoch also gives 0, so only the status tells
    // the two apart.
    UINT64 s = 12345;
    EXPECT_EQ(EfiTimeToSeconds(&c.Time, &s), c.Want);
    EXPECT_EQ(s, c.Seconds);
  }
}

// The image security database GUID decides by itself, whatever the name, even "PK". Under other
// GUIDs the name is compared whole and with case, and a name that matches no rule makes the
// variable private.
TEST(ClassifyAuthVariable, ByGuidThenName) {
  const EFI_GUID vendor = kOwner;
  struct Case {
    std::u16string Name;
    EFI_GUID Guid;
    AuthVarClass Want;
  };
  // "OsRecoveryOrder" counts only under the global GUID, while "OsRecovery" plus four hexadecimal
  // digits also counts under a vendor GUID. The digits must be exactly four and upper case: 00A1
  // matches, but 00a1, 00A, 00A12 and 00G1 do not.
  const Case cases[] = {
      {u"db", gEfiImageSecurityDatabaseGuid, AuthVarSignatureDatabase},
      {u"anything", gEfiImageSecurityDatabaseGuid, AuthVarSignatureDatabase},
      {u"PK", gEfiImageSecurityDatabaseGuid, AuthVarSignatureDatabase},
      {u"PK", gEfiGlobalVariableGuid, AuthVarPlatformKey},
      {u"KEK", gEfiGlobalVariableGuid, AuthVarKeyExchangeKey},
      {u"PK", vendor, AuthVarPrivate},
      {u"pk", gEfiGlobalVariableGuid, AuthVarPrivate},
      {u"PKX", gEfiGlobalVariableGuid, AuthVarPrivate},
      {u"OsRecoveryOrder", gEfiGlobalVariableGuid, AuthVarOsRecovery},
      {u"OsRecoveryOrder", vendor, AuthVarPrivate},
      {u"OsRecovery00A1", vendor, AuthVarOsRecovery},
      {u"OsRecovery0000", gEfiGlobalVariableGuid, AuthVarOsRecovery},
      {u"OsRecoveryFFFF", vendor, AuthVarOsRecovery},
      {u"OsRecovery00a1", vendor, AuthVarPrivate},
      {u"OsRecovery", vendor, AuthVarPrivate},
      {u"OsRecovery00A", vendor, AuthVarPrivate},
      {u"OsRecovery00A12", vendor, AuthVarPrivate},
      {u"OsRecovery00G1", vendor, AuthVarPrivate},
  };
  for (const Case &c : cases) {
    // Narrowing each UTF-16 unit to a char loses nothing here, because the names in the table are
    // plain ASCII.
    SCOPED_TRACE(std::string(c.Name.begin(), c.Name.end()));
    EXPECT_EQ(ClassifyAuthVariable(c.Name.c_str(), &c.Guid), c.Want);
  }
}

}  // namespace
