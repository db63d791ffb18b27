// The certificate check on certificates made by OpenSSL, each edge case one
// field of such a certificate replaced and the certificate put together
// again (the signature no longer matches; the check does not look at it).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "auth/certificate_fixture.h"

namespace {

using namespace certtest;

class CertificateRules : public PoolTest {
 protected:
  static const CertParts &Base() {
    static const CertParts parts = Split(MakeCertificate().get());
    return parts;
  }
};

Bytes Repeat(uint8_t b, size_t n) { return Bytes(n, b); }

Bytes NameOf(const std::vector<Bytes> &rdns) {
  Bytes content;
  for (const Bytes &r : rdns) content.insert(content.end(), r.begin(), r.end());
  return Tlv(0x30, content);
}

// n attributes taking turns over CN, O and OU.
std::vector<Bytes> Recorded(size_t n) {
  static const char *types[] = {"2.5.4.3", "2.5.4.10", "2.5.4.11"};
  std::vector<Bytes> out;
  for (size_t i = 0; i < n; i++) out.push_back(Rdn(types[i % 3], Text("value " + std::to_string(i))));
  return out;
}

std::vector<Bytes> Plus(std::vector<Bytes> a, const std::vector<Bytes> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Extension(const std::string &oid, const Bytes &value, const Bytes &critical = {}) {
  return Seq({Oid(oid), critical, Tlv(0x04, value)});
}
const Bytes kTrue = {0x01, 0x01, 0xFF};
const Bytes kFalse = {0x01, 0x01, 0x00};
const Bytes kInt3 = {0x02, 0x01, 0x03};
const Bytes kVersion1 = Tlv(0xA0, Tlv(0x02, {0x00}));
const Bytes kVersion2 = Tlv(0xA0, Tlv(0x02, {0x01}));

struct Case {
  const char *Name;
  std::function<void(CertParts &)> Change;
  bool Accepted;
  CERT_CHECK_PART Part = CERT_PART_NONE;
  CERT_CHECK_RULE Rule = CERT_RULE_NONE;
};

void RunCases(const CertParts &base, const std::vector<Case> &cases) {
  for (const Case &c : cases) {
    CertParts p = base;
    c.Change(p);
    const Verdict v = Check(p.Assemble());
    const Verdict want{c.Accepted, c.Part, c.Rule};
    EXPECT_EQ(Describe(v), Describe(want)) << c.Name;
  }
}

TEST_F(CertificateRules, OpenSslCertificateAsItStands) {
  const X509Ptr cert = MakeCertificate();
  // The pieces put together are OpenSSL's own encoding: every case below
  // differs from a real certificate only where it says.
  ASSERT_EQ(Split(cert.get()).Assemble(), Der(cert.get()));
  EXPECT_EQ(Describe(Check(Der(cert.get()))), "accepted");
  // So are version 1 certificates, GeneralizedTime and UTCTime validity.
  CertOptions v1;
  v1.Version = 0;
  v1.Extensions = false;
  v1.NotBefore = "491231235959Z";
  v1.NotAfter = "20500101000000Z";
  EXPECT_EQ(Describe(Check(Der(MakeCertificate(v1).get()))), "accepted");
}

TEST_F(CertificateRules, SerialNumberVersionAndTbsLayout) {
  RunCases(Base(), {
      {"20-byte serial", [](CertParts &p) { p.Serial = Tlv(0x02, Repeat(0x11, 20)); }, true},
      {"21-byte serial", [](CertParts &p) { p.Serial = Tlv(0x02, Repeat(0x11, 21)); }, false,
       CERT_PART_SERIAL_NUMBER, CERT_RULE_INTEGER},
      {"empty serial", [](CertParts &p) { p.Serial = {0x02, 0x00}; }, false, CERT_PART_SERIAL_NUMBER,
       CERT_RULE_INTEGER},
      {"serial as OCTET STRING", [](CertParts &p) { p.Serial = {0x04, 0x01, 0x01}; }, false,
       CERT_PART_SERIAL_NUMBER, CERT_RULE_UNEXPECTED_ELEMENT},
      {"version value 3", [](CertParts &p) { p.Version = Tlv(0xA0, Tlv(0x02, {0x03})); }, false, CERT_PART_VERSION,
       CERT_RULE_INTEGER},
      {"version of two bytes", [](CertParts &p) { p.Version = Tlv(0xA0, Tlv(0x02, {0x00, 0x02})); }, false,
       CERT_PART_VERSION, CERT_RULE_INTEGER},
      {"version wrapper's tag number is not checked", [](CertParts &p) { p.Version = Tlv(0xA5, Tlv(0x02, {0x02})); },
       true},
      {"version 1 ignores arbitrary bytes after the public key",
       [](CertParts &p) {
         p.Version.clear();
         p.Trailer = {0xDE, 0xAD, 0xBE, 0xEF, 0xFF};
       },
       true},
      {"explicit version 1 too",
       [](CertParts &p) {
         p.Version = kVersion1;
         p.Trailer = {0xFF, 0xFF};
       },
       true},
      {"version 3 does not", [](CertParts &p) { p.Trailer = {0xDE, 0xAD, 0xBE, 0xEF}; }, false,
       CERT_PART_OPTIONAL_FIELDS, CERT_RULE_TLV_LENGTH_FORM},
      {"version 3, a private-class element after the public key", [](CertParts &p) { p.Trailer = {0xDE, 0x01, 0xBE}; },
       false, CERT_PART_OPTIONAL_FIELDS, CERT_RULE_UNEXPECTED_ELEMENT},
      {"version 3, a universal element after the public key", [](CertParts &p) { p.Trailer = {0x05, 0x00}; }, false,
       CERT_PART_OPTIONAL_FIELDS, CERT_RULE_UNEXPECTED_ELEMENT},
      {"unique identifiers skipped",
       [](CertParts &p) { p.Trailer = Cat({Tlv(0x81, {0x00, 0x01}), Tlv(0x82, {0x00, 0x02}), p.Trailer}); }, true},
      {"unique identifiers then a universal element",
       [](CertParts &p) { p.Trailer = Cat({Tlv(0x81, {0x00, 0x01}), {0x05, 0x00}}); }, false,
       CERT_PART_OPTIONAL_FIELDS, CERT_RULE_UNEXPECTED_ELEMENT},
      {"version 2 with unique identifiers only",
       [](CertParts &p) {
         p.Version = kVersion2;
         p.Trailer = Tlv(0x81, {0x00, 0x01});
       },
       true},
      {"version 2 with extensions",
       [](CertParts &p) { p.Version = kVersion2; }, false, CERT_PART_OPTIONAL_FIELDS, CERT_RULE_EXTENSIONS_VERSION},
      {"another context tag ends tbsCertificate", [](CertParts &p) { p.Trailer = Cat({Tlv(0xA4, {}), {0xFF}}); },
       true},
      {"tbs signature without an OID", [](CertParts &p) { p.Signature = Seq({{0x05, 0x00}}); }, false,
       CERT_PART_SIGNATURE, CERT_RULE_UNEXPECTED_ELEMENT},
      {"empty tbs signature", [](CertParts &p) { p.Signature = Seq({}); }, false, CERT_PART_SIGNATURE,
       CERT_RULE_TLV_TRUNCATED},
      {"public key algorithm's parameters are not examined",
       [](CertParts &p) { p.PublicKey = Seq({Seq({Oid("1.2.840.10045.2.1"), {0xFF, 0x00}}), {0x03, 0x01, 0x00}}); },
       true},
      {"empty public key BIT STRING",
       [](CertParts &p) { p.PublicKey = Seq({Seq({Oid("1.2.840.10045.2.1")}), {0x03, 0x00}}); }, false,
       CERT_PART_PUBLIC_KEY_INFO, CERT_RULE_BIT_STRING},
  });
}

TEST_F(CertificateRules, SignatureValueAndOuterFraming) {
  RunCases(Base(), {
      {"unused-bits byte 1", [](CertParts &p) { p.SignatureValue[2] = 0x01; }, false, CERT_PART_SIGNATURE_VALUE,
       CERT_RULE_BIT_STRING},
      {"empty signature", [](CertParts &p) { p.SignatureValue = {0x03, 0x00}; }, false, CERT_PART_SIGNATURE_VALUE,
       CERT_RULE_BIT_STRING},
      {"signature as OCTET STRING", [](CertParts &p) { p.SignatureValue[0] = 0x04; }, false,
       CERT_PART_SIGNATURE_VALUE, CERT_RULE_UNEXPECTED_ELEMENT},
      {"no signature", [](CertParts &p) { p.SignatureValue.clear(); }, false, CERT_PART_SIGNATURE_VALUE,
       CERT_RULE_TLV_TRUNCATED},
      {"signature algorithm not a SEQUENCE", [](CertParts &p) { p.SignatureAlgorithm[0] = 0x31; }, false,
       CERT_PART_SIGNATURE_ALGORITHM, CERT_RULE_UNEXPECTED_ELEMENT},
  });
  const Bytes der = Base().Assemble();
  // Bytes after the certificate are not its concern.
  EXPECT_TRUE(Check(Cat({der, {0x00, 0xFF, 0x30}})).Accepted);
  // An outer length of 0x80 reads as 0: the tbsCertificate is missing.
  Bytes indefinite = {0x30, 0x80};
  indefinite.insert(indefinite.end(), der.begin() + 4, der.end());
  EXPECT_EQ(Describe(Check(indefinite)), "refused at tbsCertificate: truncated");
  // Five length bytes on the outer SEQUENCE.
  Bytes five = {0x30, 0x85, 0x00, 0x00, 0x00};
  five.insert(five.end(), der.begin() + 2, der.end());
  EXPECT_EQ(Describe(Check(five)), "refused at certificate: length form");
  // Not a SEQUENCE: an overlong high tag number that would wrap to 16.
  Bytes overlong = {0x3F, 0x90, 0x80, 0x80, 0x80, 0x10};
  overlong.insert(overlong.end(), der.begin() + 1, der.end());
  EXPECT_EQ(Describe(Check(overlong)), "refused at certificate: unexpected element");
}

// Every cut of a good certificate is refused, and none is read past (each
// cut lies in a buffer of exactly its size).
TEST_F(CertificateRules, EveryTruncationIsRefusedWithoutReadingPastIt) {
  const Bytes der = Base().Assemble();
  for (size_t n = 0; n < der.size(); n++) {
    const Verdict v = Check(Bytes(der.begin(), der.begin() + n));
    EXPECT_FALSE(v.Accepted) << n;
    EXPECT_EQ(v.Part, CERT_PART_CERTIFICATE) << n << ": the outer SEQUENCE does not fit";
  }
  // With the outer length made to fit, the cut shows up inside.
  for (size_t n = 4; n < der.size(); n++) {
    Bytes cut(der.begin(), der.begin() + n);
    const size_t inner = n - 4;
    cut[2] = uint8_t(inner >> 8);
    cut[3] = uint8_t(inner);
    EXPECT_FALSE(Check(cut).Accepted) << n;
  }
}

TEST_F(CertificateRules, NamesAndTheirAttributes) {
  const auto subject = [](std::vector<Bytes> rdns) { return [rdns](CertParts &p) { p.Subject = NameOf(rdns); }; };
  const Bytes email = Rdn("1.2.840.113549.1.9.1", Text("someone@example.com"), 0x16);
  const std::vector<Bytes> unknown = {Rdn("2.5.4.5", Text("1234")), Rdn("2.5.4.12", Text("Title")),
                                      Rdn("1.3.6.1.4.1.311.60.2.1.3", Text("DE"), 0x13),
                                      Rdn("2.5.4.97", Text("VATDE-1")), Rdn("0.9.2342.19200300.100.1.1", Text("uid"))};
  std::vector<Bytes> dc21;
  for (int i = 0; i < 21; i++) dc21.push_back(Rdn("0.9.2342.19200300.100.1.25", Text("dc"), 0x16));
  RunCases(Base(), {
      {"20 CN/O/OU attributes", subject(Recorded(20)), true},
      {"21 CN/O/OU attributes", subject(Recorded(21)), false, CERT_PART_SUBJECT, CERT_RULE_TOO_MANY_ATTRIBUTES},
      {"21 in the issuer", [](CertParts &p) { p.Issuer = NameOf(Recorded(21)); }, false, CERT_PART_ISSUER,
       CERT_RULE_TOO_MANY_ATTRIBUTES},
      {"20 in each name", [](CertParts &p) { p.Issuer = p.Subject = NameOf(Recorded(20)); }, true},
      {"unknown types do not count", subject(Plus(Recorded(20), unknown)), true},
      {"emailAddress does not count", subject(Plus(Recorded(20), {email, email, email})), true},
      {"21 domain components", subject(dc21), false, CERT_PART_SUBJECT, CERT_RULE_TOO_MANY_ATTRIBUTES},
      {"further elements of a SET are not examined",
       subject(Plus(Recorded(19), {Set({Seq({Oid("2.5.4.3"), Tlv(0x0C, Text("x"))}), {0xFF, 0xFF}})})), true},
      {"a second value in a SET does not count",
       subject(Plus(Recorded(20), {Set({Seq({Oid("2.5.4.5"), Tlv(0x0C, Text("x"))}),
                                        Seq({Oid("2.5.4.3"), Tlv(0x0C, Text("y"))})})})),
       true},
      {"empty name", subject({}), true},
      {"empty SET", subject({Set({})}), false, CERT_PART_SUBJECT, CERT_RULE_TLV_TRUNCATED},
      {"SEQUENCE in place of a SET", subject({Seq({Seq({Oid("2.5.4.3"), Tlv(0x0C, Text("x"))})})}), false,
       CERT_PART_SUBJECT, CERT_RULE_UNEXPECTED_ELEMENT},
      {"value of context class", subject({Set({Seq({Oid("2.5.4.3"), Tlv(0x80, Text("x"))})})}), false,
       CERT_PART_SUBJECT, CERT_RULE_UNEXPECTED_ELEMENT},
      {"value of any universal tag", subject({Set({Seq({Oid("2.5.4.3"), {0x05, 0x00}})})}), true},
      {"attribute without a value", subject({Set({Seq({Oid("2.5.4.3")})})}), false, CERT_PART_SUBJECT,
       CERT_RULE_TLV_TRUNCATED},
      {"attribute type of 21 components",
       subject({Set({Seq({Oid("1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18.19.20.21"), Tlv(0x0C, Text("x"))})})}),
       false, CERT_PART_SUBJECT, CERT_RULE_OBJECT_IDENTIFIER},
      {"zero bytes of a BMPString value are dropped", subject({Rdn("2.5.4.3", {0x00, 'A', 0x00, 'B'}, 0x1E)}),
       true},
  });
}

// A copy takes the value's length + 1 bytes in whole blocks; 255 blocks is
// the most one allocation gets.
TEST_F(CertificateRules, AttributeCopiesComeFromThePool) {
  const auto withCn = [](size_t n) {
    CertParts p = Base();
    p.Subject = NameOf({Rdn("2.5.4.3", Repeat('a', n))});
    return p.Assemble();
  };
  EXPECT_EQ(Describe(Check(withCn(32639))), "accepted");
  EXPECT_EQ(Describe(Check(withCn(32640))), "refused at subject: pool");
  // An unknown type is not copied, whatever its size.
  CertParts p = Base();
  p.Subject = NameOf({Rdn("2.5.4.12", Repeat('a', 40000))});
  EXPECT_EQ(Describe(Check(p.Assemble())), "accepted");
  // Each emailAddress copy frees the previous one: 300 copies of 200 bytes
  // (two blocks each) fit a pool that holds about 230 of them at once.
  std::vector<Bytes> emails(300, Rdn("1.2.840.113549.1.9.1", Repeat('e', 200), 0x16));
  p.Subject = NameOf(emails);
  EXPECT_EQ(Describe(Check(p.Assemble())), "accepted");
  // Recorded attributes stay: 20 of 3,500 bytes (28 blocks each) are more
  // than the pool holds.
  std::vector<Bytes> big;
  for (int i = 0; i < 20; i++) big.push_back(Rdn("2.5.4.3", Repeat('c', 3500)));
  p.Subject = NameOf(big);
  EXPECT_EQ(Describe(Check(p.Assemble())), "refused at subject: pool");
}

TEST_F(CertificateRules, Validity) {
  const auto validity = [](Bytes notBefore, Bytes notAfter) {
    return [=](CertParts &p) {
      p.NotBefore = notBefore;
      p.NotAfter = notAfter;
    };
  };
  const Bytes good = Tlv(0x17, Text("240101000000Z"));
  RunCases(Base(), {
      {"UTCTime YY 49", validity(good, Tlv(0x17, Text("490101000000Z"))), true},
      {"UTCTime YY 50 reads as 0", validity(Tlv(0x17, Text("500101000000Z")), good), true},
      {"GeneralizedTime 9999", validity(good, Tlv(0x18, Text("99991231235959Z"))), true},
      {"month 13", validity(Tlv(0x17, Text("241301000000Z")), good), false, CERT_PART_VALIDITY, CERT_RULE_TIME},
      {"UTCTime of 11 characters", validity(good, Tlv(0x17, Text("2401010000Z"))), false, CERT_PART_VALIDITY,
       CERT_RULE_TIME},
      {"PrintableString", validity(good, Tlv(0x13, Text("240101000000Z"))), false, CERT_PART_VALIDITY,
       CERT_RULE_TIME},
      {"context class", validity(good, Tlv(0x97, Text("240101000000Z"))), false, CERT_PART_VALIDITY,
       CERT_RULE_UNEXPECTED_ELEMENT},
      {"notAfter missing", validity(good, {}), false, CERT_PART_VALIDITY, CERT_RULE_TLV_TRUNCATED},
  });
}

TEST_F(CertificateRules, Extensions) {
  const auto extensions = [](std::initializer_list<Bytes> list) {
    const Bytes element = ExtensionsElement(list);
    return [element](CertParts &p) { p.Trailer = element; };
  };
  const auto bc = [](Bytes content, Bytes critical = {}) {
    return Extension("2.5.29.19", content, critical);
  };
  RunCases(Base(), {
      {"critical TRUE", extensions({bc(Seq({kTrue}), kTrue)}), true},
      {"critical as an explicit FALSE", extensions({bc(Seq({kTrue}), kFalse)}), false, CERT_PART_EXTENSIONS,
       CERT_RULE_CRITICAL_FALSE},
      {"critical as 0x01", extensions({bc(Seq({kTrue}), {0x01, 0x01, 0x01})}), false, CERT_PART_EXTENSIONS,
       CERT_RULE_BOOLEAN},
      {"basicConstraints: OCTET STRING where the INTEGER belongs",
       extensions({bc(Seq({kTrue, {0x04, 0x01, 0x03}}))}), false, CERT_PART_EXTENSIONS,
       CERT_RULE_UNEXPECTED_ELEMENT},
      {"basicConstraints: cA and pathLen", extensions({bc(Seq({kTrue, kInt3}))}), true},
      {"basicConstraints: pathLen alone", extensions({bc(Seq({kInt3}))}), true},
      {"basicConstraints: cA FALSE spelt out", extensions({bc(Seq({kFalse}))}), true},
      {"basicConstraints: empty", extensions({bc(Seq({}))}), true},
      {"basicConstraints: a third element", extensions({bc(Seq({kTrue, kInt3, kInt3}))}), false,
       CERT_PART_EXTENSIONS, CERT_RULE_UNEXPECTED_ELEMENT},
      {"basicConstraints: not a SEQUENCE", extensions({bc(kTrue)}), false, CERT_PART_EXTENSIONS,
       CERT_RULE_UNEXPECTED_ELEMENT},
      {"keyUsage", extensions({Extension("2.5.29.15", {0x03, 0x02, 0x01, 0x06})}), true},
      {"keyUsage: empty BIT STRING", extensions({Extension("2.5.29.15", {0x03, 0x00})}), false,
       CERT_PART_EXTENSIONS, CERT_RULE_BIT_STRING},
      {"keyUsage: OCTET STRING", extensions({Extension("2.5.29.15", {0x04, 0x01, 0x06})}), false,
       CERT_PART_EXTENSIONS, CERT_RULE_UNEXPECTED_ELEMENT},
      {"other extensions are skipped",
       extensions({Extension("2.5.29.17", {0xFF}), Extension("1.3.6.1.5.5.7.1.1", {}, kTrue)}), true},
      // 2.5.29.(2^32 + 19): not basicConstraints, so not looked into.
      {"an arc beyond 32 bits is no known extension",
       extensions({Seq({{0x06, 0x07, 0x55, 0x1D, 0x90, 0x80, 0x80, 0x80, 0x13}, Tlv(0x04, {0xFF})})}), true},
      {"the fourth arc decides, whatever follows",
       extensions({Extension("2.5.29.19.1", {0x05, 0x00})}), false, CERT_PART_EXTENSIONS,
       CERT_RULE_UNEXPECTED_ELEMENT},
      {"empty extension list", extensions({}), true},
      {"value not an OCTET STRING", extensions({Seq({Oid("2.5.29.14"), {0x03, 0x01, 0x00}})}), false,
       CERT_PART_EXTENSIONS, CERT_RULE_UNEXPECTED_ELEMENT},
      {"extension without a value", extensions({Seq({Oid("2.5.29.14"), kTrue})}), false, CERT_PART_EXTENSIONS,
       CERT_RULE_TLV_TRUNCATED},
      {"extension list not a SEQUENCE", [](CertParts &p) { p.Trailer = Tlv(0xA3, Set({})); }, false,
       CERT_PART_EXTENSIONS, CERT_RULE_UNEXPECTED_ELEMENT},
  });
}

}  // namespace
