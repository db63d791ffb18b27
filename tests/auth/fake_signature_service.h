// A signature service for tests of the authenticated-write check: every
// call is recorded with copies of what the driver passed (and the pointers,
// so that a test can tell where the driver's bytes lie), and each operation
// answers as the test sets it up. Digests are real SHA-256/384/512 (OpenSSL)
// over the pieces, so a test can recompute the message the driver digested.
//
// Also the builders the auth tests share: EFI_TIME values, time-based and
// count-based descriptors, EFI_SIGNATURE_LIST payloads.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "auth/authenticated_write.h"
#include "auth/secure_boot_state.h"
#include "auth/work_pool.h"
#include "auth_fixtures/auth_fixtures.h"
#include "platform/base_lib.h"
#include "platform/guids.h"
#include "platform/signature_service.h"

namespace authtest {

using Bytes = std::vector<uint8_t>;

struct SignedDataCall {
  UINT8 Operation;
  UINT32 Flags;
  Bytes SignedData;
  const UINT8 *TrustedPointer;
  Bytes Trusted;
  Bytes InOut;  // the bytes the in/out pointer designated on entry (InOutSize of them, at most 64)
  UINT64 InOutSize;
};

struct DigestCall {
  EFI_GUID Algorithm;
  std::vector<Bytes> Pieces;
  Bytes Output;
};

struct RsaCall {
  SIGNATURE_SERVICE_DESCRIPTOR Key, Digest;
  Bytes KeyBytes, DigestBytes, Signature;
  UINT32 Flags;
};

class FakeSignatureService {
 public:
  SIGNATURE_SERVICE_PROTOCOL Protocol{CheckRsa, CheckSignedData, ComputeDigest};

  // ---- Answers ----
  UINT8 Algorithm = SIGNATURE_DIGEST_ALGORITHM_SHA256;  // operation 6
  EFI_STATUS AlgorithmStatus = EFI_SUCCESS;
  // Operations 1, 8, 9, 11: the status, given the call (default: success).
  std::function<EFI_STATUS(const SignedDataCall &)> Verify;
  Bytes Signer;                  // operations 8 and 11: the signer's certificate / modulus
  Bytes Identity = Bytes(32, 0x5A);  // operation 9 (its size is what is reported)
  EFI_STATUS DigestStatus = EFI_SUCCESS;
  EFI_STATUS RsaStatus = EFI_SUCCESS;

  // ---- What the driver asked ----
  std::vector<SignedDataCall> SignedDataCalls;
  std::vector<DigestCall> DigestCalls;
  std::vector<RsaCall> RsaCalls;

  FakeSignatureService() { Registry()[&Protocol] = this; }
  ~FakeSignatureService() {
    Registry().erase(&Protocol);
    if (gSecureBoot->SignatureService == &Protocol) gSecureBoot->SignatureService = nullptr;
  }
  FakeSignatureService(const FakeSignatureService &) = delete;
  FakeSignatureService &operator=(const FakeSignatureService &) = delete;

  // Binds this service in the driver's Secure Boot state.
  void Bind() { gSecureBoot->SignatureService = &Protocol; }

  std::vector<UINT8> Operations() const {
    std::vector<UINT8> ops;
    for (const SignedDataCall &c : SignedDataCalls) ops.push_back(c.Operation);
    return ops;
  }
  void Clear() {
    SignedDataCalls.clear();
    DigestCalls.clear();
    RsaCalls.clear();
  }

 private:
  // The service behind an interface pointer the driver hands back.
  static std::map<const SIGNATURE_SERVICE_PROTOCOL *, FakeSignatureService *> &Registry() {
    static std::map<const SIGNATURE_SERVICE_PROTOCOL *, FakeSignatureService *> services;
    return services;
  }
  static FakeSignatureService &Of(SIGNATURE_SERVICE_PROTOCOL *This) { return *Registry().at(This); }

  static EFI_STATUS EFIAPI CheckRsa(SIGNATURE_SERVICE_PROTOCOL *This, const SIGNATURE_SERVICE_DESCRIPTOR *Key,
                                    const SIGNATURE_SERVICE_DESCRIPTOR *Digest, const UINT8 *Signature,
                                    UINT64 SignatureSize, UINT32 Flags) {
    FakeSignatureService &s = Of(This);
    RsaCall c{*Key, *Digest, {}, {}, Bytes(Signature, Signature + SignatureSize), Flags};
    const UINT8 *k = (const UINT8 *)(UINTN)Key->Address;
    const UINT8 *d = (const UINT8 *)(UINTN)Digest->Address;
    c.KeyBytes.assign(k, k + Key->Size);
    c.DigestBytes.assign(d, d + Digest->Size);
    s.RsaCalls.push_back(c);
    return s.RsaStatus;
  }

  static EFI_STATUS EFIAPI CheckSignedData(SIGNATURE_SERVICE_PROTOCOL *This, const UINT8 *SignedData,
                                           UINT64 SignedDataSize, const UINT8 *Trusted, UINT64 TrustedSize,
                                           UINT8 **InOut, UINT64 *InOutSize, UINT8 Operation, UINT32 Flags) {
    FakeSignatureService &s = Of(This);
    SignedDataCall c{Operation, Flags, Bytes(SignedData, SignedData + SignedDataSize), Trusted,
                     Trusted ? Bytes(Trusted, Trusted + TrustedSize) : Bytes{}, {}, *InOutSize};
    if (Operation != SIGNATURE_OP_DIGEST_ALGORITHM) {
      c.InOut.assign(*InOut, *InOut + (*InOutSize < 64 ? *InOutSize : 64));
    } else {
      c.InOut.assign(*InOut, *InOut + 1);
    }
    s.SignedDataCalls.push_back(c);
    if (Operation == SIGNATURE_OP_DIGEST_ALGORITHM) {
      if (EFI_ERROR(s.AlgorithmStatus)) return s.AlgorithmStatus;
      **InOut = s.Algorithm;
      return EFI_SUCCESS;
    }
    EFI_STATUS status = s.Verify ? s.Verify(c) : EFI_SUCCESS;
    if (EFI_ERROR(status)) return status;
    if (Operation == SIGNATURE_OP_SIGNER_CERTIFICATE || Operation == SIGNATURE_OP_SIGNER_MODULUS) {
      *InOut = s.Signer.data();
      *InOutSize = s.Signer.size();
    } else if (Operation == SIGNATURE_OP_SIGNER_IDENTITY) {
      std::memcpy(*InOut, s.Identity.data(), s.Identity.size() < 64 ? s.Identity.size() : 64);
      *InOutSize = s.Identity.size();
    }
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI ComputeDigest(SIGNATURE_SERVICE_PROTOCOL *This, const EFI_GUID *Algorithm, UINT64 Count,
                                         const VOID *const *Pieces, const UINT64 *Sizes, UINT8 *Output) {
    FakeSignatureService &s = Of(This);
    DigestCall c{*Algorithm, {}, {}};
    for (UINT64 i = 0; i < Count; i++) {
      const UINT8 *p = (const UINT8 *)Pieces[i];
      c.Pieces.emplace_back(p, p + Sizes[i]);
    }
    if (!EFI_ERROR(s.DigestStatus)) {
      Bytes message;
      for (const Bytes &p : c.Pieces) message.insert(message.end(), p.begin(), p.end());
      c.Output = Hash(*Algorithm, message);
      std::memcpy(Output, c.Output.data(), c.Output.size());
    }
    s.DigestCalls.push_back(c);
    return s.DigestStatus;
  }

 public:
  static Bytes Hash(const EFI_GUID &Algorithm, const Bytes &message) {
    const EVP_MD *md = GuidEqual(&Algorithm, &gEfiHashAlgorithmSha512Guid)   ? EVP_sha512()
                       : GuidEqual(&Algorithm, &gEfiHashAlgorithmSha384Guid) ? EVP_sha384()
                                                                             : EVP_sha256();
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_Digest(message.data(), message.size(), out.data(), &n, md, nullptr);
    out.resize(n);
    return out;
  }
};

// The certificate check's work pool, as start-up sets it up (tests that run
// the driver without its start-up install it after each context reset).
inline void InstallWorkPool() {
  alignas(16) static UINT8 region[WORK_POOL_SIZE];
  PoolInitialize(region);
}

// ---- Builders ----

inline EFI_TIME Time(UINT16 year, UINT8 month, UINT8 day, UINT8 hour = 0, UINT8 minute = 0, UINT8 second = 0) {
  return auth_fixtures::MakeTime(year, month, day, hour, minute, second);
}

inline Bytes GuidBytes(const EFI_GUID &g) {
  const UINT8 *p = (const UINT8 *)&g;
  return Bytes(p, p + sizeof(g));
}

inline void Append(Bytes &to, const Bytes &more) { to.insert(to.end(), more.begin(), more.end()); }

inline Bytes Le32(UINT32 v) { return {(UINT8)v, (UINT8)(v >> 8), (UINT8)(v >> 16), (UINT8)(v >> 24)}; }

// A SignedData stand-in: the service under test never parses it.
inline Bytes SignedData(UINT8 tag = 0xA5, size_t size = 48) {
  Bytes b(size, tag);
  b[0] = 0x30;
  return b;
}

struct TimeDescriptorFields {
  EFI_TIME TimeStamp{};
  Bytes CertData = SignedData();
  UINT16 CertificateType = 0x0EF1;
  EFI_GUID CertType = gEfiCertTypePkcs7Guid;
  std::optional<UINT32> Length;  // dwLength; default 24 + CertData size
};

// EFI_VARIABLE_AUTHENTICATION_2 followed by the payload.
inline Bytes TimeBasedWrite(const TimeDescriptorFields &fields, const Bytes &payload = {}) {
  Bytes b(sizeof(EFI_TIME));
  std::memcpy(b.data(), &fields.TimeStamp, sizeof(EFI_TIME));
  Append(b, Le32(fields.Length.value_or((UINT32)(24 + fields.CertData.size()))));
  b.push_back(0x00);
  b.push_back(0x02);  // wRevision 0x0200
  b.push_back((UINT8)fields.CertificateType);
  b.push_back((UINT8)(fields.CertificateType >> 8));
  Append(b, GuidBytes(fields.CertType));
  Append(b, fields.CertData);
  Append(b, payload);
  return b;
}
inline Bytes TimeBasedWrite(const EFI_TIME &t, const Bytes &payload = {}) {
  TimeDescriptorFields fields;
  fields.TimeStamp = t;
  return TimeBasedWrite(fields, payload);
}

// EFI_VARIABLE_AUTHENTICATION (560 bytes) followed by the payload.
inline Bytes CountBasedWrite(UINT64 count, const Bytes &publicKey, const Bytes &payload = {},
                             const EFI_GUID &certType = gEfiCertTypeRsa2048Sha256Guid) {
  Bytes b(8);
  std::memcpy(b.data(), &count, 8);
  Append(b, Le32(560 - 8));
  b.push_back(0x00);
  b.push_back(0x02);
  b.push_back(0xF1);
  b.push_back(0x0E);
  Append(b, GuidBytes(certType));
  Append(b, GuidBytes(gEfiHashAlgorithmSha256Guid));  // HashType
  Bytes key = publicKey;
  key.resize(256);
  Append(b, key);
  Append(b, Bytes(256, 0x51));  // Signature
  Append(b, payload);
  return b;
}

inline constexpr EFI_GUID kOwner = {0x0C1B2A39, 0x4857, 0x6675, {0x84, 0x93, 0xA2, 0xB1, 0xC0, 0xD9, 0xE8, 0xF7}};

// One EFI_SIGNATURE_LIST with the given entries' SignatureData (all of one
// size); SignatureSize = 16 + that size unless given.
inline Bytes SignatureList(const EFI_GUID &type, const std::vector<Bytes> &entries,
                           std::optional<UINT32> signatureSize = {}, std::optional<UINT32> listSize = {},
                           UINT32 headerSize = 0) {
  UINT32 size = signatureSize.value_or(entries.empty() ? 17u : (UINT32)(16 + entries[0].size()));
  Bytes body(headerSize, 0);
  for (const Bytes &e : entries) {
    Append(body, GuidBytes(kOwner));
    Append(body, e);
  }
  Bytes b = GuidBytes(type);
  Append(b, Le32(listSize.value_or((UINT32)(28 + body.size()))));
  Append(b, Le32(headerSize));
  Append(b, Le32(size));
  Append(b, body);
  return b;
}

// A real self-signed X.509 certificate (DER, P-256 key), made with OpenSSL
// once per common name, so that the structural certificate check accepts
// it whatever its implementation.
inline Bytes Certificate(const std::string &commonName) {
  static std::map<std::string, Bytes> made;
  auto found = made.find(commonName);
  if (found != made.end()) return found->second;
  EVP_PKEY *key = EVP_EC_gen("P-256");
  X509 *x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), (long)(made.size() + 1));
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
  X509_NAME *name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char *)commonName.c_str(), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  unsigned char *der = nullptr;
  int n = i2d_X509(x, &der);
  Bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  X509_free(x);
  EVP_PKEY_free(key);
  made[commonName] = out;
  return out;
}
// Not a DER SEQUENCE at all.
inline Bytes BadCertificate() { return Bytes(40, 0x04); }

inline Bytes Hash32(UINT8 v) { return Bytes(32, v); }

}  // namespace authtest
