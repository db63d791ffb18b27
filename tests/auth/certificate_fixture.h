// Shared pieces of the certificate-check tests: a work pool of the driver's
// size, a minimal DER encoder for the hand-made elements, and certificates
// made by OpenSSL taken apart into their DER fields so that a test can
// replace one field and put the certificate together again.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "auth/certificate_check.h"
#include "auth/work_pool.h"

namespace certtest {

using Bytes = std::vector<uint8_t>;

// A 64 KiB region as the driver allocates it, installed as the pool for the
// test's lifetime.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    region_.assign(WORK_POOL_SIZE / sizeof(uint64_t), 0xA5A5A5A5A5A5A5A5ull);
    PoolInitialize(region_.data());
  }
  void TearDown() override { gWorkPool->Region = nullptr; }
  uint8_t *Region() { return reinterpret_cast<uint8_t *>(region_.data()); }
  const WORK_POOL_HEADER &Header() { return *reinterpret_cast<const WORK_POOL_HEADER *>(Region()); }

 private:
  std::vector<uint64_t> region_;
};

// ---- DER encoding --------------------------------------------------------------

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The definite length in its shortest form.
inline Bytes DerLength(size_t n) {
  if (n < 0x80) return {uint8_t(n)};
  Bytes digits;
  for (size_t v = n; v != 0; v >>= 8) digits.insert(digits.begin(), uint8_t(v));
  Bytes out{uint8_t(0x80 | digits.size())};
  out.insert(out.end(), digits.begin(), digits.end());
  return out;
}

inline Bytes Tlv(uint8_t tag, const Bytes &content) { return Cat({{tag}, DerLength(content.size()), content}); }
inline Bytes Seq(std::initializer_list<Bytes> parts) { return Tlv(0x30, Cat(parts)); }
inline Bytes Set(std::initializer_list<Bytes> parts) { return Tlv(0x31, Cat(parts)); }
inline Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// An OBJECT IDENTIFIER TLV from its dotted form, by OpenSSL.
inline Bytes Oid(const std::string &dotted) {
  std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> o(OBJ_txt2obj(dotted.c_str(), 1), ASN1_OBJECT_free);
  if (!o) throw std::runtime_error("bad OID " + dotted);
  unsigned char *der = nullptr;
  int n = i2d_ASN1_OBJECT(o.get(), &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

// One AttributeTypeAndValue in a SET of its own.
inline Bytes Rdn(const std::string &type, const Bytes &value, uint8_t valueTag = 0x0C) {
  return Set({Seq({Oid(type), Tlv(valueTag, value)})});
}

// ---- OpenSSL certificates ----------------------------------------------------

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// An EC P-256 key, made once (key generation is the slow part).
EVP_PKEY *TestKey();

struct CertOptions {
  long Version = 2;  // X509 version value: 2 is v3
  std::vector<uint8_t> Serial = {0x01, 0x23};
  std::vector<std::pair<std::string, std::string>> Subject = {{"CN", "Test Root"}, {"O", "Varstore"}};
  std::string NotBefore = "20240101000000Z";  // ASN1_TIME_set_string_X509 form
  std::string NotAfter = "20340101000000Z";
  bool Extensions = true;  // basicConstraints (critical CA), keyUsage, subjectKeyIdentifier
};

// Self-signed with SHA-256.
X509Ptr MakeCertificate(const CertOptions &options = {});
Bytes Der(X509 *cert);

// The DER of each field of a certificate, as OpenSSL encodes it.
struct CertParts {
  Bytes Version;  // the [0] element, empty for version 1
  Bytes Serial;
  Bytes Signature;
  Bytes Issuer;
  Bytes NotBefore, NotAfter;
  Bytes Subject;
  Bytes PublicKey;
  Bytes Trailer;  // what follows the public key: unique identifiers, [3]
  Bytes SignatureAlgorithm;
  Bytes SignatureValue;

  Bytes Tbs() const {
    return Seq({Version, Serial, Signature, Issuer, Seq({NotBefore, NotAfter}), Subject, PublicKey, Trailer});
  }
  Bytes Assemble() const { return Seq({Tbs(), SignatureAlgorithm, SignatureValue}); }
};

CertParts Split(X509 *cert);

// The [3] element holding the given extensions.
inline Bytes ExtensionsElement(std::initializer_list<Bytes> extensions) { return Tlv(0xA3, Seq(extensions)); }

// CheckCertificateWithReport between two pool resets, as the driver calls it.
struct Verdict {
  bool Accepted;
  CERT_CHECK_PART Part;
  CERT_CHECK_RULE Rule;
};
// The bytes are copied to a buffer of exactly their size, so ASan reports a
// read past them.
Verdict Check(const Bytes &der);

const char *PartName(CERT_CHECK_PART part);
const char *RuleName(CERT_CHECK_RULE rule);
std::string Describe(const Verdict &v);

}  // namespace certtest
