#include "sim/openssl_signature_service.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "platform/guids.h"

namespace sim {

namespace {

// The largest DER input taken: OpenSSL's decoders count in long and int.
constexpr UINT64 kMaxDerSize = 0x7FFFFFFF;
constexpr size_t kRsa2048Bytes = 256;

template <typename T, void (*Free)(T *)>
struct Deleter {
  void operator()(T *p) const { Free(p); }
};
template <typename T, void (*Free)(T *)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

void FreeBuffer(unsigned char *p) { OPENSSL_free(p); }

using OwnedPkcs7 = Owned<PKCS7, PKCS7_free>;
using OwnedSigned = Owned<PKCS7_SIGNED, PKCS7_SIGNED_free>;
using OwnedX509 = Owned<X509, X509_free>;
using OwnedStore = Owned<X509_STORE, X509_STORE_free>;
using OwnedStoreCtx = Owned<X509_STORE_CTX, X509_STORE_CTX_free>;
using OwnedPkey = Owned<EVP_PKEY, EVP_PKEY_free>;
using OwnedPkeyCtx = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using OwnedMdCtx = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using OwnedBn = Owned<BIGNUM, BN_free>;
using OwnedParamBld = Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using OwnedParams = Owned<OSSL_PARAM, OSSL_PARAM_free>;
using OwnedBytes = Owned<unsigned char, FreeBuffer>;

// OpenSSL leaves the reasons of a refusal in the thread's error queue; the
// caller learns them as a status, so each entry empties the queue on return.
struct ErrorQueueReset {
  ~ErrorQueueReset() { ERR_clear_error(); }
};

bool SameGuid(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

const EVP_MD *DigestByGuid(const EFI_GUID &g) {
  if (SameGuid(g, gEfiHashAlgorithmSha256Guid)) return EVP_sha256();
  if (SameGuid(g, gEfiHashAlgorithmSha384Guid)) return EVP_sha384();
  if (SameGuid(g, gEfiHashAlgorithmSha512Guid)) return EVP_sha512();
  return nullptr;
}

// The digest algorithms a SignedData may use, with the code operation 6
// names them by; 0 for any other.
UINT8 DigestCode(int nid) {
  switch (nid) {
    case NID_sha256: return SIGNATURE_DIGEST_ALGORITHM_SHA256;
    case NID_sha384: return SIGNATURE_DIGEST_ALGORITHM_SHA384;
    case NID_sha512: return SIGNATURE_DIGEST_ALGORITHM_SHA512;
    default: return 0;
  }
}

// RSA PKCS#1 v1.5 verification of `signature` over `digest` (already the
// digest of the signed bytes, by `md`): OpenSSL wraps it in the DigestInfo.
EFI_STATUS VerifyPkcs1(EVP_PKEY *key, const EVP_MD *md, const unsigned char *digest, size_t digestSize,
                       const unsigned char *signature, size_t signatureSize) {
  OwnedPkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx) return EFI_OUT_OF_RESOURCES;
  if (EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1)
    return EFI_SECURITY_VIOLATION;
  return EVP_PKEY_verify(ctx.get(), signature, signatureSize, digest, digestSize) == 1 ? EFI_SUCCESS
                                                                                       : EFI_SECURITY_VIOLATION;
}

// A SignedData taken apart as far as every operation needs it.
struct ParsedSignedData {
  OwnedPkcs7 wrapped;    // set when the input was a ContentInfo
  OwnedSigned bare;      // set when it was the SignedData alone
  PKCS7_SIGNED *sd = nullptr;
  PKCS7_SIGNER_INFO *signer = nullptr;
  const EVP_MD *md = nullptr;
  UINT8 digestCode = 0;
};

// The digest and RSA algorithms take no parameters: absent or NULL.
bool NoParameters(const X509_ALGOR *a) {
  const ASN1_OBJECT *oid = nullptr;
  int type = V_ASN1_UNDEF;
  const void *value = nullptr;
  X509_ALGOR_get0(&oid, &type, &value, a);
  return type == V_ASN1_UNDEF || type == V_ASN1_NULL;
}

// Parses the SignedData and its one SignerInfo; the digest algorithm must be
// one of the three and listed in digestAlgorithms.
EFI_STATUS ParseSignedData(const UINT8 *der, UINT64 size, ParsedSignedData &out) {
  const long length = long(size);
  const unsigned char *p = der;
  // A ContentInfo of type signedData, or the SignedData alone; either must
  // end exactly where the input does.
  if (PKCS7 *ci = d2i_PKCS7(nullptr, &p, length)) {
    out.wrapped.reset(ci);
    if (p != der + length || OBJ_obj2nid(ci->type) != NID_pkcs7_signed || ci->d.sign == nullptr)
      return EFI_SECURITY_VIOLATION;
    out.sd = ci->d.sign;
  } else {
    p = der;
    PKCS7_SIGNED *sd = d2i_PKCS7_SIGNED(nullptr, &p, length);
    if (sd == nullptr) return EFI_SECURITY_VIOLATION;
    out.bare.reset(sd);
    if (p != der + length) return EFI_SECURITY_VIOLATION;
    out.sd = sd;
  }
  // Only DER, byte for byte what OpenSSL encodes again from what it read: a
  // byte the decoder would read past (a BER length, a non-canonical
  // encoding inside a certificate) is not part of what is verified, so it
  // must not be there at all.
  unsigned char *again = nullptr;
  const int againSize = out.wrapped ? i2d_PKCS7(out.wrapped.get(), &again) : i2d_PKCS7_SIGNED(out.sd, &again);
  OwnedBytes againOwned(again);
  if (againSize != length || std::memcmp(again, der, size_t(length)) != 0) return EFI_SECURITY_VIOLATION;
  // PKCS#7 1.5: version 1, one signer named by issuer and serial, version 1,
  // over detached data.
  if (ASN1_INTEGER_get(out.sd->version) != 1) return EFI_SECURITY_VIOLATION;
  if (out.sd->contents == nullptr || OBJ_obj2nid(out.sd->contents->type) != NID_pkcs7_data)
    return EFI_SECURITY_VIOLATION;
  if (sk_PKCS7_SIGNER_INFO_num(out.sd->signer_info) != 1) return EFI_SECURITY_VIOLATION;
  out.signer = sk_PKCS7_SIGNER_INFO_value(out.sd->signer_info, 0);
  if (out.signer == nullptr || out.signer->digest_alg == nullptr || out.signer->issuer_and_serial == nullptr ||
      out.signer->digest_enc_alg == nullptr || ASN1_INTEGER_get(out.signer->version) != 1)
    return EFI_SECURITY_VIOLATION;
  if (!NoParameters(out.signer->digest_alg) || !NoParameters(out.signer->digest_enc_alg))
    return EFI_SECURITY_VIOLATION;
  const int mdNid = OBJ_obj2nid(out.signer->digest_alg->algorithm);
  out.digestCode = DigestCode(mdNid);
  if (out.digestCode == 0) return EFI_UNSUPPORTED;
  bool listed = false;
  for (int i = 0; i < sk_X509_ALGOR_num(out.sd->md_algs); i++) {
    const X509_ALGOR *a = sk_X509_ALGOR_value(out.sd->md_algs, i);
    if (a == nullptr || !NoParameters(a)) return EFI_SECURITY_VIOLATION;
    if (OBJ_obj2nid(a->algorithm) == mdNid) listed = true;
  }
  if (!listed) return EFI_SECURITY_VIOLATION;
  out.md = EVP_get_digestbynid(mdNid);
  return out.md ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// The signer certificate, named by the SignerInfo's issuer and serial.
X509 *SignerCertificate(const ParsedSignedData &s) {
  if (s.sd->cert == nullptr) return nullptr;
  return X509_find_by_issuer_and_serial(s.sd->cert, s.signer->issuer_and_serial->issuer,
                                        s.signer->issuer_and_serial->serial);
}

// Success when the signer signed `digest` (the digest of the detached
// content by the SignerInfo's algorithm), with or without signed attributes.
EFI_STATUS VerifySigner(const ParsedSignedData &s, X509 *cert, const UINT8 *digest, UINT64 digestSize) {
  const size_t mdSize = size_t(EVP_MD_get_size(s.md));
  if (digestSize != mdSize) return EFI_SECURITY_VIOLATION;
  EVP_PKEY *key = X509_get0_pubkey(cert);
  if (key == nullptr) return EFI_SECURITY_VIOLATION;
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return EFI_UNSUPPORTED;
  // PKCS#1 v1.5 only: rsaEncryption, or the RSA signature algorithm of the
  // same digest.
  if (s.signer->digest_enc_alg == nullptr) return EFI_SECURITY_VIOLATION;
  const int sigNid = OBJ_obj2nid(s.signer->digest_enc_alg->algorithm);
  if (sigNid != NID_rsaEncryption) {
    int hashNid = NID_undef, pkeyNid = NID_undef;
    if (!OBJ_find_sigid_algs(sigNid, &hashNid, &pkeyNid) || pkeyNid != NID_rsaEncryption ||
        hashNid != EVP_MD_get_type(s.md))
      return EFI_UNSUPPORTED;
  }
  const ASN1_OCTET_STRING *signature = s.signer->enc_digest;
  if (signature == nullptr || signature->length <= 0) return EFI_SECURITY_VIOLATION;

  STACK_OF(X509_ATTRIBUTE) *attrs = s.signer->auth_attr;
  if (attrs == nullptr) return VerifyPkcs1(key, s.md, digest, mdSize, signature->data, size_t(signature->length));
  // Signed attributes: they carry the content's digest and its type, and
  // the signature is over their DER (as a SET OF, not the [0] it is sent in).
  if (sk_X509_ATTRIBUTE_num(attrs) == 0) return EFI_SECURITY_VIOLATION;
  const ASN1_OCTET_STRING *messageDigest = PKCS7_digest_from_attributes(attrs);
  if (messageDigest == nullptr || size_t(messageDigest->length) != mdSize ||
      CRYPTO_memcmp(messageDigest->data, digest, mdSize) != 0)
    return EFI_SECURITY_VIOLATION;
  const ASN1_TYPE *contentType = PKCS7_get_signed_attribute(s.signer, NID_pkcs9_contentType);
  if (contentType == nullptr || contentType->type != V_ASN1_OBJECT || s.sd->contents == nullptr ||
      s.sd->contents->type == nullptr || OBJ_cmp(contentType->value.object, s.sd->contents->type) != 0)
    return EFI_SECURITY_VIOLATION;
  unsigned char *der = nullptr;
  const int derSize = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE *>(attrs), &der, ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
  OwnedBytes owned(der);
  if (derSize <= 0) return EFI_SECURITY_VIOLATION;
  unsigned char attrDigest[EVP_MAX_MD_SIZE];
  unsigned int attrDigestSize = 0;
  if (EVP_Digest(der, size_t(derSize), attrDigest, &attrDigestSize, s.md, nullptr) != 1)
    return EFI_OUT_OF_RESOURCES;
  return VerifyPkcs1(key, s.md, attrDigest, attrDigestSize, signature->data, size_t(signature->length));
}

// Success when `cert` is the trusted certificate or chains up to it through
// `untrusted` (the SignedData's certificates); the policy is in the header.
EFI_STATUS TrustedThrough(X509 *cert, STACK_OF(X509) *untrusted, const UINT8 *trustedDer, UINT64 trustedSize) {
  const unsigned char *p = trustedDer;
  OwnedX509 anchor(d2i_X509(nullptr, &p, long(trustedSize)));
  if (!anchor || p != trustedDer + trustedSize) return EFI_SECURITY_VIOLATION;
  OwnedStore store(X509_STORE_new());
  OwnedStoreCtx ctx(X509_STORE_CTX_new());
  if (!store || !ctx) return EFI_OUT_OF_RESOURCES;
  if (X509_STORE_add_cert(store.get(), anchor.get()) != 1) return EFI_OUT_OF_RESOURCES;
  if (X509_STORE_CTX_init(ctx.get(), store.get(), cert, untrusted) != 1) return EFI_OUT_OF_RESOURCES;
  X509_VERIFY_PARAM *param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_ANY);
  return X509_verify_cert(ctx.get()) == 1 ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
}

// The operations' fixed flags and whether they take a trusted certificate.
struct OperationRule {
  UINT8 Code;
  UINT32 Flags;
  bool NeedsTrust;
};
constexpr OperationRule kOperations[] = {
    {SIGNATURE_OP_VERIFY_TRUSTED, 2, true},   {SIGNATURE_OP_DIGEST_ALGORITHM, 1, false},
    {SIGNATURE_OP_SIGNER_CERTIFICATE, 2, true}, {SIGNATURE_OP_SIGNER_IDENTITY, 2, false},
    {SIGNATURE_OP_SIGNER_MODULUS, 2, false},
};

}  // namespace

struct OpenSslSignatureService::QueriedSignedData {
  std::vector<uint8_t> der;
  ParsedSignedData parsed;
};

OpenSslSignatureService::OpenSslSignatureService() { Bind(own_); }
OpenSslSignatureService::~OpenSslSignatureService() = default;

void OpenSslSignatureService::Bind(Interface &iface) {
  iface.Protocol.CheckRsaSignature = &CheckRsaSignatureEntry;
  iface.Protocol.CheckSignedData = &CheckSignedDataEntry;
  iface.Protocol.ComputeDigest = &ComputeDigestEntry;
  iface.Service = this;
}

// ---- The entries ----------------------------------------------------------------
// Each runs on the caller's (ms_abi) stack; nothing may leave it but a status.

EFI_STATUS EFIAPI OpenSslSignatureService::CheckRsaSignatureEntry(SIGNATURE_SERVICE_PROTOCOL *This,
                                                                  const SIGNATURE_SERVICE_DESCRIPTOR *Key,
                                                                  const SIGNATURE_SERVICE_DESCRIPTOR *Digest,
                                                                  const UINT8 *Signature, UINT64 SignatureSize,
                                                                  UINT32 Flags) {
  ErrorQueueReset reset;
  if (This == nullptr || Key == nullptr || Digest == nullptr || Signature == nullptr) return EFI_INVALID_PARAMETER;
  if (!SameGuid(Key->Algorithm, gEfiCertRsa2048Guid) || !SameGuid(Digest->Algorithm, gEfiHashAlgorithmSha256Guid))
    return EFI_UNSUPPORTED;
  if (Key->Size != kRsa2048Bytes || Key->Address == 0 || Digest->Size != 32 || Digest->Address == 0 ||
      SignatureSize != kRsa2048Bytes || Flags != 1)
    return EFI_INVALID_PARAMETER;
  const auto *modulus = reinterpret_cast<const unsigned char *>(uintptr_t(Key->Address));
  // A 2048-bit modulus has its top bit set; fewer bits is another key size.
  if ((modulus[0] & 0x80) == 0) return EFI_INVALID_PARAMETER;
  try {
    OwnedBn n(BN_bin2bn(modulus, int(kRsa2048Bytes), nullptr));
    OwnedBn e(BN_new());
    OwnedParamBld bld(OSSL_PARAM_BLD_new());
    if (!n || !e || !bld || BN_set_word(e.get(), RSA_F4) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
      return EFI_OUT_OF_RESOURCES;
    OwnedParams params(OSSL_PARAM_BLD_to_param(bld.get()));
    OwnedPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!params || !ctx) return EFI_OUT_OF_RESOURCES;
    EVP_PKEY *raw = nullptr;
    if (EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
      return EFI_INVALID_PARAMETER;
    OwnedPkey key(raw);
    return VerifyPkcs1(key.get(), EVP_sha256(), reinterpret_cast<const unsigned char *>(uintptr_t(Digest->Address)),
                       32, Signature, kRsa2048Bytes);
  } catch (...) {
    return EFI_OUT_OF_RESOURCES;
  }
}

EFI_STATUS EFIAPI OpenSslSignatureService::CheckSignedDataEntry(SIGNATURE_SERVICE_PROTOCOL *This,
                                                                const UINT8 *SignedData, UINT64 SignedDataSize,
                                                                const UINT8 *TrustedCert, UINT64 TrustedCertSize,
                                                                UINT8 **InOut, UINT64 *InOutSize, UINT8 Operation,
                                                                UINT32 Flags) {
  ErrorQueueReset reset;
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  OpenSslSignatureService *self = reinterpret_cast<Interface *>(This)->Service;
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  try {
    return self->CheckSignedData(SignedData, SignedDataSize, TrustedCert, TrustedCertSize, InOut, InOutSize,
                                 Operation, Flags);
  } catch (...) {
    return EFI_OUT_OF_RESOURCES;
  }
}

EFI_STATUS EFIAPI OpenSslSignatureService::ComputeDigestEntry(SIGNATURE_SERVICE_PROTOCOL *This,
                                                              const EFI_GUID *Algorithm, UINT64 PieceCount,
                                                              const VOID *const *Pieces, const UINT64 *PieceSizes,
                                                              UINT8 *Output) {
  ErrorQueueReset reset;
  if (This == nullptr || Algorithm == nullptr || Output == nullptr) return EFI_INVALID_PARAMETER;
  const EVP_MD *md = DigestByGuid(*Algorithm);
  if (md == nullptr) return EFI_UNSUPPORTED;
  if (PieceCount != 0 && (Pieces == nullptr || PieceSizes == nullptr)) return EFI_INVALID_PARAMETER;
  for (UINT64 i = 0; i < PieceCount; i++)
    if (Pieces[i] == nullptr && PieceSizes[i] != 0) return EFI_INVALID_PARAMETER;
  OwnedMdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) return EFI_OUT_OF_RESOURCES;
  if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return EFI_OUT_OF_RESOURCES;
  for (UINT64 i = 0; i < PieceCount; i++)
    if (PieceSizes[i] != 0 && EVP_DigestUpdate(ctx.get(), Pieces[i], size_t(PieceSizes[i])) != 1)
      return EFI_OUT_OF_RESOURCES;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return EFI_OUT_OF_RESOURCES;
  std::memcpy(Output, digest, size);
  return EFI_SUCCESS;
}

EFI_STATUS OpenSslSignatureService::CheckSignedData(const UINT8 *signedData, UINT64 signedDataSize,
                                                    const UINT8 *trustedCert, UINT64 trustedCertSize, UINT8 **inOut,
                                                    UINT64 *inOutSize, UINT8 operation, UINT32 flags) {
  // What an earlier call handed back is gone with the next one, and so is
  // the parse a digest-algorithm query left for it.
  answer_.clear();
  std::unique_ptr<QueriedSignedData> queried = std::move(queried_);
  const OperationRule *rule = nullptr;
  for (const OperationRule &r : kOperations)
    if (r.Code == operation) rule = &r;
  if (rule == nullptr) return EFI_UNSUPPORTED;
  if (flags != rule->Flags) return EFI_INVALID_PARAMETER;
  if (signedData == nullptr || signedDataSize == 0 || signedDataSize > kMaxDerSize) return EFI_INVALID_PARAMETER;
  if (inOut == nullptr || *inOut == nullptr) return EFI_INVALID_PARAMETER;
  const bool hasTrusted = trustedCert != nullptr || trustedCertSize != 0;
  if (hasTrusted != rule->NeedsTrust) return EFI_INVALID_PARAMETER;
  if (hasTrusted && (trustedCert == nullptr || trustedCertSize == 0 || trustedCertSize > kMaxDerSize))
    return EFI_INVALID_PARAMETER;
  // Every verifying operation gets the digest in the pair.
  if (operation != SIGNATURE_OP_DIGEST_ALGORITHM && inOutSize == nullptr) return EFI_INVALID_PARAMETER;

  // The parse is a function of the bytes alone: a verification of the same
  // bytes as the query just before would reach the same result, so it is
  // not redone. A query itself always parses.
  if (!queried || operation == SIGNATURE_OP_DIGEST_ALGORITHM || queried->der.size() != signedDataSize ||
      std::memcmp(queried->der.data(), signedData, size_t(signedDataSize)) != 0) {
    queried = std::make_unique<QueriedSignedData>();
    EFI_STATUS parse = ParseSignedData(signedData, signedDataSize, queried->parsed);
    if (EFI_ERROR(parse)) return parse;
    if (operation == SIGNATURE_OP_DIGEST_ALGORITHM) queried->der.assign(signedData, signedData + signedDataSize);
  }
  const ParsedSignedData &parsed = queried->parsed;
  if (operation == SIGNATURE_OP_DIGEST_ALGORITHM) {
    **inOut = parsed.digestCode;
    if (inOutSize != nullptr) *inOutSize = 1;
    queried_ = std::move(queried);
    return EFI_SUCCESS;
  }
  EFI_STATUS s;

  X509 *signer = SignerCertificate(parsed);
  if (signer == nullptr) return EFI_SECURITY_VIOLATION;
  s = VerifySigner(parsed, signer, *inOut, *inOutSize);
  if (EFI_ERROR(s)) return s;
  if (rule->NeedsTrust) {
    s = TrustedThrough(signer, parsed.sd->cert, trustedCert, trustedCertSize);
    if (EFI_ERROR(s)) return s;
  }

  switch (operation) {
    case SIGNATURE_OP_SIGNER_CERTIFICATE: {
      unsigned char *der = nullptr;
      const int size = i2d_X509(signer, &der);
      OwnedBytes owned(der);
      if (size <= 0) return EFI_OUT_OF_RESOURCES;
      answer_.assign(der, der + size);
      break;
    }
    case SIGNATURE_OP_SIGNER_IDENTITY: {
      unsigned char *der = nullptr;
      // The key as OpenSSL encodes it again from its numbers, so that only
      // the key itself enters, not how the certificate spelled it.
      const int size = i2d_PUBKEY(X509_get0_pubkey(signer), &der);
      OwnedBytes owned(der);
      if (size <= 0) return EFI_OUT_OF_RESOURCES;
      unsigned char identity[32];
      if (EVP_Digest(der, size_t(size), identity, nullptr, EVP_sha256(), nullptr) != 1) return EFI_OUT_OF_RESOURCES;
      // Over the caller's buffer (64 bytes, holding the digest).
      std::memcpy(*inOut, identity, sizeof identity);
      *inOutSize = sizeof identity;
      return EFI_SUCCESS;
    }
    case SIGNATURE_OP_SIGNER_MODULUS: {
      EVP_PKEY *key = X509_get0_pubkey(signer);
      BIGNUM *raw = nullptr;
      if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &raw) != 1) return EFI_SECURITY_VIOLATION;
      OwnedBn n(raw);
      if (BN_num_bits(n.get()) != int(kRsa2048Bytes * 8)) return EFI_UNSUPPORTED;
      answer_.resize(kRsa2048Bytes);
      if (BN_bn2binpad(n.get(), answer_.data(), int(kRsa2048Bytes)) != int(kRsa2048Bytes))
        return EFI_OUT_OF_RESOURCES;
      break;
    }
    default:  // operation 1: nothing to hand back
      return EFI_SUCCESS;
  }
  *inOut = answer_.data();
  *inOutSize = answer_.size();
  return EFI_SUCCESS;
}

}  // namespace sim
