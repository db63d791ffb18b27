// Secure Boot material for the tool's tests, made at test time: RSA keys
// and X.509 certificates (OpenSSL), EFI_SIGNATURE_LISTs, and NVRAM images
// holding key and mode variables (sim::StoreImageBuilder), so that no key or
// image is committed.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/guids.h"
#include "sim/store_image_builder.h"
#include "tool_harness.h"

namespace varstore::tool::testing {

using Bytes = std::vector<uint8_t>;

struct Credential {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;

  Bytes Der() const {
    unsigned char *out = nullptr;
    const int n = i2d_X509(cert.get(), &out);
    if (n <= 0) throw std::runtime_error("i2d_X509");
    Bytes b(out, out + n);
    OPENSSL_free(out);
    return b;
  }
  // SHA-256 fingerprint as OpenSSL computes it (X509_digest), lower-case hex.
  std::string Fingerprint() const {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    X509_digest(cert.get(), EVP_sha256(), md, &n);
    static const char *digits = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
      s += digits[md[i] >> 4];
      s += digits[md[i] & 15];
    }
    return s;
  }
  // PEM files for command-line tools (efitools).
  void WritePem(const fs::path &certFile, const fs::path &keyFile) const {
    std::unique_ptr<BIO, decltype(&BIO_free)> c(BIO_new_file(certFile.c_str(), "w"), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> k(BIO_new_file(keyFile.c_str(), "w"), BIO_free);
    if (!c || !k || PEM_write_bio_X509(c.get(), cert.get()) != 1 ||
        PEM_write_bio_PrivateKey(k.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
      throw std::runtime_error("cannot write PEM files");
  }
};

// A certificate with subject O=org, CN=cn (UTF-8), signed by issuer (self-signed
// without one). Keys are RSA-2048, as Secure Boot keys are; each name's
// credential is made once per test run.
inline const Credential &MakeCredential(const std::string &cn, const std::string &org = "",
                                        const Credential *issuer = nullptr) {
  static std::map<std::string, Credential> made;
  const std::string id = org + "/" + cn;
  auto it = made.find(id);
  if (it != made.end()) return it->second;
  Credential c;
  c.key.reset(EVP_RSA_gen(2048), EVP_PKEY_free);
  c.cert.reset(X509_new(), X509_free);
  X509 *x = c.cert.get();
  if (!c.key || !x) throw std::runtime_error("OpenSSL: no key or certificate");
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(made.size() + 1));
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3650L * 24 * 3600);
  X509_NAME *name = X509_get_subject_name(x);
  auto add = [&](const char *field, const std::string &value) {
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(value.c_str()), -1,
                               -1, 0);
  };
  if (!org.empty()) add("O", org);
  add("CN", cn);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
  X509_set_pubkey(x, c.key.get());
  if (X509_sign(x, issuer ? issuer->key.get() : c.key.get(), EVP_sha256()) <= 0)
    throw std::runtime_error("X509_sign");
  return made.emplace(id, std::move(c)).first->second;
}

inline void Append(Bytes &to, const Bytes &more) { to.insert(to.end(), more.begin(), more.end()); }
inline void AppendLe32(Bytes &to, uint32_t v) {
  for (int i = 0; i < 4; ++i) to.push_back(uint8_t(v >> (8 * i)));
}
inline void AppendGuid(Bytes &to, const EFI_GUID &g) {
  const auto b = sim::GuidToBytes(g);
  to.insert(to.end(), b.begin(), b.end());
}

// One EFI_SIGNATURE_LIST: every signature an owner and data of one size.
inline Bytes SignatureList(const EFI_GUID &type, const std::vector<std::pair<EFI_GUID, Bytes>> &signatures) {
  const size_t size = signatures.empty() ? 16 : 16 + signatures.front().second.size();
  Bytes out;
  AppendGuid(out, type);
  AppendLe32(out, uint32_t(28 + size * signatures.size()));
  AppendLe32(out, 0);
  AppendLe32(out, uint32_t(size));
  for (const auto &[owner, data] : signatures) {
    AppendGuid(out, owner);
    Append(out, data);
  }
  return out;
}

inline constexpr EFI_GUID kOwner = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
inline constexpr EFI_GUID kOtherOwner = {0x77FA9ABD, 0x0359, 0x4D32, {0xBD, 0x60, 0x28, 0xF4, 0xE7, 0x8F, 0x78, 0x4B}};

// A variable of a test image: one head record.
struct ImageVar {
  std::u16string name;
  EFI_GUID guid;
  Bytes data;
  uint8_t authBits = 0;  // 0x20 time-based, 0x10 count-based, 0: none
};

inline ImageVar KeyVar(const std::u16string &name, const Bytes &data, uint8_t authBits = 0x20) {
  const bool database = name == u"db" || name == u"dbx";
  return {name, database ? gEfiImageSecurityDatabaseGuid : gEfiGlobalVariableGuid, data, authBits};
}
inline ImageVar ModeVar(const std::u16string &name, uint8_t value) {
  return {name, name == u"DeploymentModeNv" ? gDeploymentModeNvGuid : gEfiGlobalVariableGuid, {value}, 0};
}

// One NVRAM area of 128 KiB holding the variables (as a platform's flash).
inline void WriteKeyImage(const fs::path &path, const std::vector<ImageVar> &vars) {
  sim::StoreImageBuilder b = sim::StoreImageBuilder::NvramArea(0x20000);
  for (const ImageVar &v : vars) {
    sim::HeadSpec h;
    h.Name = v.name;
    h.Guid = v.guid;
    h.Data = v.data;
    if (v.authBits) h.Auth = sim::AuthSpec{v.authBits, 1800000000u, {}};
    b.Head(h);
  }
  WriteBytes(path, b.Image());
}

// Whether something a test reads from a Debian package is there; when it
// is not and this runs as root, scripts/deps installs the packages first.
inline bool Installed(const std::function<bool()> &present) {
  if (present()) return true;
  if (geteuid() != 0) return false;
  const std::string deps = (SourceRoot() / "scripts" / "deps").string();
  return std::system(("'" + deps + "' >/dev/null 2>&1").c_str()) == 0 && present();
}
inline bool HaveProgram(const std::string &program) {
  return Installed([&] { return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0; });
}
inline bool HaveFile(const fs::path &file) {
  return Installed([&] { return fs::exists(file); });
}

}  // namespace varstore::tool::testing
