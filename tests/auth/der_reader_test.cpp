// The DER readers under the certificate check: headers, object identifiers
// and times, each on a table of encodings.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "auth/certificate_fixture.h"

namespace {

using certtest::Bytes;

// A copy of exactly the given bytes, so that ASan reports a read past them.
struct Exact {
  // An empty input still allocates one byte while size stays 0, so the reader gets a usable
  // pointer with a length of zero.
  explicit Exact(const Bytes &b) : data(new uint8_t[b.empty() ? 1 : b.size()]), size(b.size()) {
    // An empty vector's data() may be null, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (!b.empty()) memcpy(data.get(), b.data(), b.size());
  }
  std::unique_ptr<uint8_t[]> data;
  size_t size;
};

// The members after Ok have defaults, so a refused encoding lists just its name, its bytes and
// false.
struct TlvCase {
  const char *Name;
  Bytes Input;
  bool Ok;
  // Both come from the first byte: 0xA3 is 10 1 00011 in binary, giving class 2, constructed 1 and
  // tag 3.
  uint8_t Class = 0, Constructed = 0;
  uint32_t Tag = 0, Length = 0;
  // Offset of the content from the start of Input, which is the header's size: 0x04 0x84 and four
  // length bytes put it at 6.
  size_t ContentAt = 0;
};

TEST(ReadTlv, Headers) {
  // A low tag of 31 moves the number into the following bytes, seven bits each: 0x5F 0x81 0x00
  // gives 1 * 128 + 0 = 128, and the last 0x00 is the length. BOOLEAN content is checked already
  // at this level: one byte, 0x00 or 0xFF, and just for the universal class.
  const TlvCase cases[] = {
      {"short length", {0x04, 0x02, 'a', 'b'}, true, 0, 0, 4, 2, 2},
      {"constructed SEQUENCE", {0x30, 0x00}, true, 0, 1, 16, 0, 2},
      {"context class", {0xA3, 0x01, 0x00}, true, 2, 1, 3, 1, 2},
      {"0x80 reads as length 0", {0x04, 0x80, 'x'}, true, 0, 0, 4, 0, 2},
      {"one length byte", {0x04, 0x81, 0x01, 'a'}, true, 0, 0, 4, 1, 3},
      {"four length bytes", {0x04, 0x84, 0x00, 0x00, 0x00, 0x02, 'a', 'b'}, true, 0, 0, 4, 2, 6},
      {"0x85: five length bytes", {0x04, 0x85, 0x00, 0x00, 0x00, 0x00, 0x01, 'a'}, false},
      {"0xFF length", {0x04, 0xFF, 'a'}, false},
      {"content past the end", {0x04, 0x03, 'a', 'b'}, false},
      {"4 GiB content", {0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}, false},
      {"length bytes cut short", {0x04, 0x82, 0x01}, false},
      {"no length byte", {0x04}, false},
      {"nothing", {}, false},
      {"high tag number", {0x5F, 0x81, 0x00, 0x00}, true, 1, 0, 128, 0, 4},
      {"high tag number cut short", {0x1F, 0x81}, false},
      {"high tag number without its byte", {0x1F}, false},
      // Five groups: 0x10 << 28 does not fit 32 bits. It must not wrap to 16
      // and pass for a SEQUENCE.
      {"overlong tag number saturates", {0x3F, 0x90, 0x80, 0x80, 0x80, 0x10, 0x00}, true, 0, 1, 0xFFFFFFFFu, 0, 7},
      {"BOOLEAN TRUE", {0x01, 0x01, 0xFF}, true, 0, 0, 1, 1, 2},
      {"BOOLEAN FALSE", {0x01, 0x01, 0x00}, true, 0, 0, 1, 1, 2},
      {"BOOLEAN 0x01", {0x01, 0x01, 0x01}, false},
      {"BOOLEAN of two bytes", {0x01, 0x02, 0xFF, 0xFF}, false},
      {"empty BOOLEAN", {0x01, 0x00}, false},
      {"context tag 1 is no BOOLEAN", {0x81, 0x01, 0x01}, true, 2, 0, 1, 1, 2},
  };
  for (const TlvCase &c : cases) {
    SCOPED_TRACE(c.Name);
    Exact in(c.Input);
    DER_TLV t{};
    // A mismatch ends the whole test, so the rows after it do not run.
    ASSERT_EQ(ReadTlv(in.data.get(), in.size, &t) != FALSE, c.Ok);
    // After a refusal the output fields are not compared; the table promises nothing about them.
    if (!c.Ok) continue;
    EXPECT_EQ(t.Class, c.Class);
    EXPECT_EQ(t.Constructed, c.Constructed);
    EXPECT_EQ(t.Tag, c.Tag);
    EXPECT_EQ(t.Length, c.Length);
    // Content points into the caller's buffer, so that buffer must outlive the DER_TLV.
    EXPECT_EQ(t.Content, in.data.get() + c.ContentAt);
  }
}

// The range handed down bounds the read, not the buffer behind it.
TEST(ReadTlv, StopsAtTheRangeItIsGiven) {
  // Two header bytes and three of content make 5. A range of 4 is refused although the fifth byte
  // exists, and a range of 1 lacks the length byte.
  const uint8_t bytes[] = {0x04, 0x03, 'a', 'b', 'c'};
  DER_TLV t{};
  EXPECT_FALSE(ReadTlv(bytes, 4, &t));
  EXPECT_TRUE(ReadTlv(bytes, 5, &t));
  EXPECT_FALSE(ReadTlv(bytes, 1, &t));
}

struct OidCase {
  const char *Name;
  Bytes Tlv;
  bool Ok;
  std::vector<uint32_t> Components;
};

TEST(ReadObjectIdentifier, Components) {
  // The first number packs two components: 0x2A is 42 = 1 * 40 + 2. The 19 content bytes are that
  // one and 18 more.
  Bytes twenty = {0x06, 19, 0x2A};  // 1.2 then 18 more: 20 components
  // The values 3 to 20 lie below 0x80, so each takes a single byte.
  for (int i = 0; i < 18; i++) twenty.push_back(uint8_t(i + 3));
  Bytes twentyOne = twenty;
  // The length must grow with the appended byte. Left at 19, it would keep the extra component
  // outside the content and the row would hold 20 components again.
  twentyOne[1] = 20;
  twentyOne.push_back(0x7F);
  std::vector<uint32_t> twentyArcs = {1, 2};
  for (uint32_t i = 0; i < 18; i++) twentyArcs.push_back(i + 3);
  // From 80 up the first component is 2 and the rest is the second: 0x88 0x37 is 8 * 128 + 55 =
  // 1079, and 1079 - 80 = 999. Likewise 0x55 is 85, giving 2.5.
  const OidCase cases[] = {
      {"basicConstraints", {0x06, 0x03, 0x55, 0x1D, 0x13}, true, {2, 5, 29, 19}},
      {"emailAddress", certtest::Oid("1.2.840.113549.1.9.1"), true, {1, 2, 840, 113549, 1, 9, 1}},
      {"domainComponent", certtest::Oid("0.9.2342.19200300.100.1.25"), true, {0, 9, 2342, 19200300, 100, 1, 25}},
      {"first number above 119: first component capped at 2", {0x06, 0x02, 0x88, 0x37}, true, {2, 999}},
      {"20 components", twenty, true, twentyArcs},
      {"21 components", twentyOne, false, {}},
      {"empty", {0x06, 0x00}, false, {}},
      {"number cut short", {0x06, 0x02, 0x55, 0x81}, false, {}},
      {"not tag 6", {0x04, 0x03, 0x55, 0x1D, 0x13}, false, {}},
      {"context class", {0x86, 0x03, 0x55, 0x1D, 0x13}, false, {}},
      // 2^32 + 19 must not read as 19 (basicConstraints).
      {"arc beyond 32 bits saturates", {0x06, 0x07, 0x55, 0x1D, 0x90, 0x80, 0x80, 0x80, 0x13}, true,
       {2, 5, 29, 0xFFFFFFFFu}},
  };
  for (const OidCase &c : cases) {
    SCOPED_TRACE(c.Name);
    Exact in(c.Tlv);
    DER_TLV t{};
    // Each row has a well-formed header, even the refused ones, so a refusal below comes from the
    // identifier reader.
    ASSERT_TRUE(ReadTlv(in.data.get(), in.size, &t));
    DER_OBJECT_IDENTIFIER oid{};
    const UINT8 *cursor = nullptr;
    ASSERT_EQ(ReadObjectIdentifier(&t, &oid, &cursor) != FALSE, c.Ok);
    if (!c.Ok) continue;
    EXPECT_EQ(std::vector<uint32_t>(oid.Components, oid.Components + oid.Count), c.Components);
    // Accepted rows hold one TLV with nothing behind it, so the end of the content is also the end
    // of the input.
    EXPECT_EQ(cursor, in.data.get() + in.size);
  }
}

struct TimeCase {
  const char *Name;
  uint32_t Tag;
  // Holds the content alone; the tag is passed separately and there is no header.
  std::string Text;
  bool Ok;
  // Not compared when Ok is false.
  uint32_t Seconds;
};

// The universal tag numbers of the two ASN.1 time types.
constexpr uint32_t kUtc = 23, kGeneralized = 24;

TEST(X509TimeToSeconds, FormsRangesAndTheirQuirks) {
  // Years before 1970 give 0 before the other fields are range-checked, so month 13 passes in 1960
  // but not in 2020. Fields may also carry over: 30 February 2000 gives 951868800, which is 1
  // March, and 23:59:60 gives the next midnight.
  const TimeCase cases[] = {
      {"UTCTime 2020", kUtc, "200101120005Z", true, 1577880005},
      {"UTCTime leap day", kUtc, "200229123456Z", true, 1582979696},
      {"UTCTime YY 49 is 2049", kUtc, "490101000000Z", true, 2493072000u},
      {"UTCTime YY 50 is 1950: reads as 0", kUtc, "500101000000Z", true, 0},
      {"UTCTime 1969 reads as 0", kUtc, "691231235959Z", true, 0},
      {"UTCTime the epoch", kUtc, "700101000001Z", true, 1},
      {"leap second", kUtc, "201231235960Z", true, 1609459200},
      {"day not checked against the month", kUtc, "000230000000Z", true, 951868800},
      {"fields stop at a non-digit", kUtc, "200101120a00Z", true, 1577880000},
      {"UTCTime of 12 characters", kUtc, "2001011200Z", false, 0},
      {"UTCTime of 15 characters", kUtc, "20200101000000Z", false, 0},
      {"UTCTime without Z", kUtc, "2001011200000", false, 0},
      {"month 13 in 2020", kUtc, "201301000000Z", false, 0},
      {"hour 24", kUtc, "200101240000Z", false, 0},
      {"month 13 in 1960 reads as 0", kUtc, "601301000000Z", true, 0},
      {"GeneralizedTime 2050", kGeneralized, "20500101000000Z", true, 2524608000u},
      {"GeneralizedTime 1950 reads as 0", kGeneralized, "19500101000000Z", true, 0},
      {"GeneralizedTime fraction ignored", kGeneralized, "20200101120005.25Z", true, 1577880005},
      {"last second of 32 bits", kGeneralized, "21060207062815Z", true, 0xFFFFFFFFu},
      // Past 2106 the time would wrap to an early one; it stays the latest.
      {"past 32 bits saturates", kGeneralized, "99991231235959Z", true, 0xFFFFFFFFu},
      {"GeneralizedTime month 0", kGeneralized, "20200001000000Z", false, 0},
      {"GeneralizedTime without Z", kGeneralized, "20200101000000", false, 0},
      // Its fields are read only inside its content: year 2, before 1970.
      {"GeneralizedTime of two characters", kGeneralized, "2Z", true, 0},
      {"GeneralizedTime of 2020 cut short", kGeneralized, "202001Z", false, 0},
      {"empty GeneralizedTime", kGeneralized, "", false, 0},
      {"PrintableString", 19, "200101000000Z", false, 0},
  };
  for (const TimeCase &c : cases) {
    SCOPED_TRACE(c.Name);
    // The string's terminating zero is not copied, so reading one character too far leaves the
    // allocation.
    Exact in(Bytes(c.Text.begin(), c.Text.end()));
    // A value no row expects: without it, a reader that returned success but never stored its
    // result would pass the rows that expect 0.
    UINT32 seconds = 12345;
    ASSERT_EQ(X509TimeToSeconds(in.data.get(), in.size, c.Tag, &seconds) != FALSE, c.Ok);
    if (c.Ok) EXPECT_EQ(seconds, c.Seconds);
  }
}

// Against OpenSSL's reading of the same times, over the years where both
// agree (1970 to 2105).
TEST(X509TimeToSeconds, AgreesWithOpenSsl) {
  for (const char *text : {"19700101000000Z", "19991231235959Z", "20000229000000Z", "20380119031408Z",
                           "20991231235959Z", "21000301000000Z", "21051231235959Z", "700615083000Z",
                           "991231235959Z", "000101000000Z", "491231235959Z"}) {
    SCOPED_TRACE(text);
    // The deleter frees the time on each pass, also when an ASSERT leaves the test early.
    std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> t(ASN1_TIME_new(), ASN1_TIME_free);
    ASSERT_EQ(ASN1_TIME_set_string(t.get(), text), 1);
    struct tm tm {};
    ASSERT_EQ(ASN1_TIME_to_tm(t.get(), &tm), 1);
    // timegm takes the fields as UTC, where mktime would apply the local time zone. The latest
    // year here is 2105, so the result fits 32 bits.
    const uint32_t expected = uint32_t(timegm(&tm));
    const size_t n = strlen(text);
    UINT32 seconds = 0;
    // The length tells the forms apart: 13 characters with a two-digit year, 15 with a four-digit
    // one. The short texts include 49 and 70, so the choice of century is compared as well.
    ASSERT_TRUE(X509TimeToSeconds(reinterpret_cast<const UINT8 *>(text), n, n == 13 ? kUtc : kGeneralized, &seconds));
    EXPECT_EQ(seconds, expected);
  }
}

}  // namespace
