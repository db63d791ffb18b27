#include "auth/certificate_fixture.h"

#include <openssl/bn.h>

#include <cstring>
#include <stdexcept>

namespace certtest {

namespace {

template <class F, class T>
Bytes Encode(F encode, T value) {
  unsigned char *der = nullptr;
  int n = encode(value, &der);
  if (n < 0) throw std::runtime_error("OpenSSL could not encode a certificate field");
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

void Require(int ok, const char *what) {
  if (ok <= 0) throw std::runtime_error(std::string("OpenSSL: ") + what);
}

void AddExtension(X509 *cert, int nid, const char *value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Require(ext != nullptr, "extension");
  Require(X509_add_ext(cert, ext, -1), "add extension");
  X509_EXTENSION_free(ext);
}

}  // namespace

EVP_PKEY *TestKey() {
  static EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) throw std::runtime_error("OpenSSL: EC key generation");
  return key;
}

X509Ptr MakeCertificate(const CertOptions &o) {
  X509Ptr cert(X509_new(), X509_free);
  Require(X509_set_version(cert.get(), o.Version), "version");
  BIGNUM *bn = BN_bin2bn(o.Serial.data(), int(o.Serial.size()), nullptr);
  ASN1_INTEGER *serial = BN_to_ASN1_INTEGER(bn, nullptr);
  BN_free(bn);
  Require(X509_set_serialNumber(cert.get(), serial), "serial");
  ASN1_INTEGER_free(serial);
  X509_NAME *name = X509_NAME_new();
  for (const auto &[type, value] : o.Subject)
    Require(X509_NAME_add_entry_by_txt(name, type.c_str(), MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char *>(value.c_str()), -1, -1, 0),
            "name entry");
  Require(X509_set_subject_name(cert.get(), name), "subject");
  Require(X509_set_issuer_name(cert.get(), name), "issuer");
  X509_NAME_free(name);
  // 13 characters make a UTCTime, 15 a GeneralizedTime.
  Require(ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), o.NotBefore.c_str()), "notBefore");
  Require(ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), o.NotAfter.c_str()), "notAfter");
  Require(X509_set_pubkey(cert.get(), TestKey()), "public key");
  if (o.Extensions) {
    AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(cert.get(), NID_subject_key_identifier, "hash");
  }
  Require(X509_sign(cert.get(), TestKey(), EVP_sha256()), "sign");
  return cert;
}

Bytes Der(X509 *cert) { return Encode(i2d_X509, cert); }

CertParts Split(X509 *cert) {
  CertParts p;
  long version = X509_get_version(cert);
  if (version != 0) p.Version = Tlv(0xA0, Tlv(0x02, {uint8_t(version)}));
  p.Serial = Encode(i2d_ASN1_INTEGER, X509_get0_serialNumber(cert));
  p.Signature = Encode(i2d_X509_ALGOR, X509_get0_tbs_sigalg(cert));
  p.Issuer = Encode(i2d_X509_NAME, X509_get_issuer_name(cert));
  p.NotBefore = Encode(i2d_ASN1_TIME, X509_get0_notBefore(cert));
  p.NotAfter = Encode(i2d_ASN1_TIME, X509_get0_notAfter(cert));
  p.Subject = Encode(i2d_X509_NAME, X509_get_subject_name(cert));
  p.PublicKey = Encode(i2d_X509_PUBKEY, X509_get_X509_PUBKEY(cert));
  const STACK_OF(X509_EXTENSION) *exts = X509_get0_extensions(cert);
  if (exts != nullptr && sk_X509_EXTENSION_num(exts) > 0) p.Trailer = Tlv(0xA3, Encode(i2d_X509_EXTENSIONS, exts));
  const ASN1_BIT_STRING *sig = nullptr;
  const X509_ALGOR *alg = nullptr;
  X509_get0_signature(&sig, &alg, cert);
  p.SignatureAlgorithm = Encode(i2d_X509_ALGOR, alg);
  p.SignatureValue = Encode(i2d_ASN1_BIT_STRING, sig);
  return p;
}

Verdict Check(const Bytes &der) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[der.empty() ? 1 : der.size()]);
  if (!der.empty()) std::memcpy(exact.get(), der.data(), der.size());
  CERT_CHECK_REPORT report{CERT_PART_CERTIFICATE, CERT_RULE_TLV_TRUNCATED};
  PoolReset();
  const bool accepted = CheckCertificateWithReport(exact.get(), der.size(), &report) != FALSE;
  PoolReset();
  return {accepted, report.Part, report.Rule};
}

const char *PartName(CERT_CHECK_PART part) {
  switch (part) {
    case CERT_PART_NONE: return "none";
    case CERT_PART_PARSE_RECORD: return "parse record";
    case CERT_PART_CERTIFICATE: return "certificate";
    case CERT_PART_TBS_CERTIFICATE: return "tbsCertificate";
    case CERT_PART_VERSION: return "version";
    case CERT_PART_SERIAL_NUMBER: return "serialNumber";
    case CERT_PART_SIGNATURE: return "signature";
    case CERT_PART_ISSUER: return "issuer";
    case CERT_PART_VALIDITY: return "validity";
    case CERT_PART_SUBJECT: return "subject";
    case CERT_PART_PUBLIC_KEY_INFO: return "subjectPublicKeyInfo";
    case CERT_PART_OPTIONAL_FIELDS: return "uniqueIDs/[3]";
    case CERT_PART_EXTENSIONS: return "extensions";
    case CERT_PART_SIGNATURE_ALGORITHM: return "signatureAlgorithm";
    case CERT_PART_SIGNATURE_VALUE: return "signatureValue";
  }
  return "?";
}

const char *RuleName(CERT_CHECK_RULE rule) {
  switch (rule) {
    case CERT_RULE_NONE: return "none";
    case CERT_RULE_TLV_TRUNCATED: return "truncated";
    case CERT_RULE_TLV_LENGTH_FORM: return "length form";
    case CERT_RULE_BOOLEAN: return "BOOLEAN";
    case CERT_RULE_UNEXPECTED_ELEMENT: return "unexpected element";
    case CERT_RULE_OBJECT_IDENTIFIER: return "object identifier";
    case CERT_RULE_INTEGER: return "INTEGER";
    case CERT_RULE_TIME: return "time";
    case CERT_RULE_TOO_MANY_ATTRIBUTES: return "too many attributes";
    case CERT_RULE_POOL: return "pool";
    case CERT_RULE_BIT_STRING: return "BIT STRING";
    case CERT_RULE_CRITICAL_FALSE: return "critical FALSE";
    case CERT_RULE_EXTENSIONS_VERSION: return "extensions version";
  }
  return "?";
}

std::string Describe(const Verdict &v) {
  if (v.Accepted) return "accepted";
  return std::string("refused at ") + PartName(v.Part) + ": " + RuleName(v.Rule);
}

}  // namespace certtest
