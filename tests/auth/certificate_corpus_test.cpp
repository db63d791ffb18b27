// The certificate check on certificates nobody here wrote: every certificate
// of the system's CA bundle and every X.509 file of python3-cryptography-
// vectors (its malformed and path-validation certificates included).
//
// What a file holds is what OpenSSL says: PEM blocks by their label, DER by
// which of OpenSSL's decoders takes it. Every certificate the check refuses
// must be listed below with the rule that refuses it; a refusal not listed,
// a listed one that does not happen, or one for another rule fails the
// test. Files OpenSSL cannot read at all, and the raw bytes of every file,
// go through the check as well, for crash-freedom under ASan (each input
// lies in a buffer of exactly its size).
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "auth/certificate_fixture.h"

namespace {

using namespace certtest;
namespace fs = std::filesystem;

const char kCaDir[] = "/etc/ssl/certs";
const char kVectorsPackage[] = "python3-cryptography-vectors";

struct Expected {
  const char *Id;  // path below the corpus root, "#n" for the n-th certificate of a file
  CERT_CHECK_PART Part;
  CERT_CHECK_RULE Rule;
};

// ---- What the rules refuse in the corpus --------------------------------------

// Debian's CA bundle: every certificate passes.
const std::vector<Expected> kCaBundleRefusals = {};

const std::vector<Expected> kVectorRefusals = {
    // PKITS: the signature was damaged in its first byte, the BIT STRING's
    // unused-bits count (1).
    {"PKITS_data/certs/BadSignedCACert.crt", CERT_PART_SIGNATURE_VALUE, CERT_RULE_BIT_STRING},
    {"PKITS_data/certs/InvalidDSASignatureTest6EE.crt", CERT_PART_SIGNATURE_VALUE, CERT_RULE_BIT_STRING},
    // notAfter is a UTCTime of 15 characters ("19020701025736Z").
    {"badasn1time.pem#0", CERT_PART_VALIDITY, CERT_RULE_TIME},
    // Version INTEGER 7.
    {"custom/invalid_version.pem#0", CERT_PART_VERSION, CERT_RULE_INTEGER},
    // The issuer's attribute value has application class ([APPLICATION 32]
    // in the long tag form), not universal.
    {"custom/long-form-name-attribute.pem#0", CERT_PART_ISSUER, CERT_RULE_UNEXPECTED_ELEMENT},
    // RFC 8410's example certificate spells critical FALSE out in keyUsage
    // and subjectKeyIdentifier.
    {"ed25519/ed25519-rfc8410.pem#0", CERT_PART_EXTENSIONS, CERT_RULE_CRITICAL_FALSE},
};

Bytes ReadFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Corpus {
  std::vector<std::pair<std::string, Bytes>> Certificates;  // id, DER
  std::vector<std::pair<std::string, Bytes>> RawFiles;      // id, bytes
  size_t NonCertificates = 0;  // PEM blocks and DER files OpenSSL reads as something else
  size_t Unreadable = 0;       // files OpenSSL reads as nothing
};

void ClearErrors() { ERR_clear_error(); }

// The labels OpenSSL gives certificates.
bool IsCertificateLabel(const std::string &label) {
  return label == "CERTIFICATE" || label == "X509 CERTIFICATE" || label == "TRUSTED CERTIFICATE";
}

// What a file that is not PEM holds, by OpenSSL's DER decoders (and its
// S/MIME reader): a certificate, something else, or nothing it can read.
enum class DerKind { Certificate, Other, Unreadable };

DerKind ClassifyDer(const Bytes &b) {
  auto tryDecode = [&](auto decode, auto release) {
    const unsigned char *p = b.data();
    auto *object = decode(nullptr, &p, long(b.size()));
    if (object == nullptr) return false;
    release(object);
    return true;
  };
  if (tryDecode(d2i_X509, X509_free)) return DerKind::Certificate;
  if (tryDecode(d2i_X509_CRL, X509_CRL_free) || tryDecode(d2i_X509_REQ, X509_REQ_free) ||
      tryDecode(d2i_PKCS12, PKCS12_free) || tryDecode(d2i_PKCS7, PKCS7_free) ||
      tryDecode(d2i_CMS_ContentInfo, CMS_ContentInfo_free) || tryDecode(d2i_AutoPrivateKey, EVP_PKEY_free) ||
      tryDecode(d2i_PUBKEY, EVP_PKEY_free) || tryDecode(d2i_OCSP_REQUEST, OCSP_REQUEST_free) ||
      tryDecode(d2i_OCSP_RESPONSE, OCSP_RESPONSE_free))
    return DerKind::Other;
  BIO *bio = BIO_new_mem_buf(b.data(), int(b.size()));
  PKCS7 *smime = SMIME_read_PKCS7(bio, nullptr);
  BIO_free(bio);
  if (smime != nullptr) {
    PKCS7_free(smime);
    return DerKind::Other;
  }
  return DerKind::Unreadable;
}

// Adds the certificates of one file (each PEM certificate block, or the
// file as a DER certificate) and its raw bytes.
void AddFile(Corpus &c, const fs::path &path, const std::string &id, std::set<Bytes> *seen) {
  const Bytes bytes = ReadFile(path);
  c.RawFiles.emplace_back(id, bytes);
  BIO *bio = BIO_new_mem_buf(bytes.data(), int(bytes.size()));
  int blocks = 0, certificates = 0;
  for (;;) {
    char *name = nullptr, *header = nullptr;
    unsigned char *data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    blocks++;
    if (IsCertificateLabel(name)) {
      Bytes der(data, data + len);
      if (seen == nullptr || seen->insert(der).second)
        c.Certificates.emplace_back(id + "#" + std::to_string(certificates), der);
      certificates++;
    } else {
      c.NonCertificates++;
      c.RawFiles.emplace_back(id + " (" + name + ")", Bytes(data, data + len));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  ClearErrors();
  if (blocks > 0) return;
  switch (ClassifyDer(bytes)) {
    case DerKind::Certificate:
      if (seen == nullptr || seen->insert(bytes).second) c.Certificates.emplace_back(id, bytes);
      break;
    case DerKind::Other:
      c.NonCertificates++;
      break;
    case DerKind::Unreadable:
      c.Unreadable++;
      break;
  }
  ClearErrors();
}

// Debian's CA bundle: the one-certificate .pem files first, then the
// bundles and hash links, each certificate once.
Corpus CaBundle() {
  Corpus c;
  std::vector<fs::path> files;
  for (const auto &e : fs::directory_iterator(kCaDir))
    if (fs::is_regular_file(e.path())) files.push_back(e.path());
  std::sort(files.begin(), files.end(), [](const fs::path &a, const fs::path &b) {
    const bool pa = a.extension() == ".pem", pb = b.extension() == ".pem";
    return pa != pb ? pa : a < b;
  });
  std::set<Bytes> seen;
  for (const fs::path &f : files) AddFile(c, f, f.filename().string(), &seen);
  return c;
}

// Every file of the package whose path names X.509, as dpkg lists it.
std::vector<fs::path> VectorFiles(fs::path *root) {
  std::vector<fs::path> files;
  const std::string command = std::string("dpkg -L ") + kVectorsPackage + " 2>/dev/null";
  FILE *list = popen(command.c_str(), "r");
  if (list == nullptr) return files;
  char line[4096];
  while (fgets(line, sizeof line, list) != nullptr) {
    std::string path(line);
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    std::string lower = path;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    const size_t at = lower.find("/x509");
    if (at == std::string::npos || !fs::is_regular_file(path)) continue;
    if (root->empty()) *root = fs::path(path.substr(0, at + 5));
    files.push_back(path);
  }
  pclose(list);
  std::sort(files.begin(), files.end());
  return files;
}

Corpus Vectors() {
  Corpus c;
  fs::path root;
  for (const fs::path &f : VectorFiles(&root)) AddFile(c, f, fs::relative(f, root).string(), nullptr);
  return c;
}

class CertificateCorpus : public PoolTest {
 protected:
  // Runs the corpus; fails for every refusal the table does not explain.
  void Run(const char *what, const Corpus &c, const std::vector<Expected> &table) {
    std::map<std::string, const Expected *> expected;
    for (const Expected &e : table) expected[e.Id] = &e;
    std::map<std::string, size_t> refusedBy;
    size_t accepted = 0;
    std::set<std::string> seenExpected;
    for (const auto &[id, der] : c.Certificates) {
      const Verdict v = Check(der);
      const auto it = expected.find(id);
      if (v.Accepted) {
        accepted++;
        if (it != expected.end()) ADD_FAILURE() << id << ": listed as refused, but accepted";
        continue;
      }
      refusedBy[std::string(PartName(v.Part)) + ": " + RuleName(v.Rule)]++;
      if (it == expected.end()) {
        ADD_FAILURE() << "refusal the table does not explain: {\"" << id << "\", " << int(v.Part) << ", "
                      << int(v.Rule) << "},  // " << Describe(v);
        continue;
      }
      seenExpected.insert(id);
      const Verdict want{false, it->second->Part, it->second->Rule};
      EXPECT_EQ(Describe(v), Describe(want)) << id;
    }
    for (const auto &[id, raw] : c.RawFiles) (void)Check(raw);  // crash-freedom only
    std::cout << what << ": " << c.Certificates.size() << " certificates tried, " << accepted << " accepted, "
              << c.Certificates.size() - accepted << " refused";
    for (const auto &[rule, n] : refusedBy) std::cout << "; " << n << " at " << rule;
    std::cout << " (" << c.NonCertificates << " non-certificates skipped, " << c.Unreadable
              << " files OpenSSL cannot read, " << c.RawFiles.size() << " raw inputs checked for crash-freedom)\n";
    for (const Expected &e : table)
      EXPECT_TRUE(seenExpected.count(e.Id)) << e.Id << ": listed as refused, not in the corpus any more";
  }
};

TEST_F(CertificateCorpus, DebianCaBundle) {
  ASSERT_TRUE(fs::is_directory(kCaDir)) << kCaDir << " is missing: scripts/deps installs ca-certificates";
  const Corpus c = CaBundle();
  ASSERT_GT(c.Certificates.size(), 50u) << "no CA bundle in " << kCaDir << ": scripts/deps installs ca-certificates";
  Run("CA bundle", c, kCaBundleRefusals);
}

TEST_F(CertificateCorpus, CryptographyVectors) {
  const Corpus c = Vectors();
  ASSERT_GT(c.Certificates.size(), 100u) << kVectorsPackage << " is not installed (scripts/deps installs it)";
  Run("cryptography vectors", c, kVectorRefusals);
}

}  // namespace
