// The platform's signature service (platform/signature_service.h) on OpenSSL
// 3's libcrypto: what the simulated firmware installs in SMM under
// gSignatureServiceGuid for varstore_mm to verify authenticated writes with.
//
// Inputs are untrusted: every pointer, size and byte of DER may be wrong, and
// each such case is an error status, never a crash. Statuses:
//   EFI_INVALID_PARAMETER   null pointers, zero or oversized lengths, flags or
//                           a trusted certificate the operation does not take
//   EFI_UNSUPPORTED         an operation code, digest, signature algorithm or
//                           key type / size this service does not handle
//   EFI_SECURITY_VIOLATION  the SignedData does not prove what was asked: it
//                           does not parse, does not sign the given digest, or
//                           its signer is not trusted through the certificate
//   EFI_OUT_OF_RESOURCES    OpenSSL or the host ran out of memory
//
// What a verification accepts:
// - The SignedData is DER, bare (as efitools puts it into an .auth file) or
//   inside its ContentInfo (as `openssl smime -outform DER` writes it), with
//   nothing after it, and byte for byte what OpenSSL encodes again from it
//   (so no byte lies outside what is verified). It is version 1 over
//   pkcs7-data, and carries exactly one SignerInfo (version 1), whose digest
//   algorithm (SHA-256, SHA-384 or SHA-512) is listed in digestAlgorithms and
//   whose signature algorithm is RSA PKCS#1 v1.5 (rsaEncryption, or
//   shaNNNWithRSAEncryption of the same digest; parameters absent or NULL).
//   The signer certificate is the one of the SignedData's certificates named
//   by issuer and serial. Without a trusted certificate (operations 9 and 11)
//   nothing but the signer's key is used: the rest of its certificate is
//   not checked and does not enter the answer.
// - The content is detached: it is the message whose digest the caller
//   passes. Without signed attributes the signature is over that digest (its
//   DigestInfo); with them, the messageDigest attribute must equal the digest,
//   a contentType attribute must name the SignedData's content type, and the
//   signature is over the DER of the attributes.
// - Trust through a certificate T: the signer certificate is T itself, or
//   chains up to T through the SignedData's own certificates. T is a trust
//   anchor whether or not it is self-signed (a KEK entry may be issued by a
//   vendor CA that the platform never sees). Validity periods are not
//   checked: the platform has no trusted clock in SMM, and enrolled Secure
//   Boot certificates are used for years past their notAfter. Key usage of
//   the signer is not checked either (no purpose), as deployed Secure Boot
//   keys are used to sign variable updates whatever their keyUsage says;
//   certificates that issue another one in the chain must be CAs as X.509
//   says (basicConstraints cA, or a keyUsage with keyCertSign), and critical
//   extensions OpenSSL does not know refuse the chain.
//
// The operations (CheckSignedData codes):
//   1  flags 2, T required: verification, and trust through T.
//   6  flags 1, no T: *InOut names the SignerInfo's digest algorithm (1, 2,
//      3); the SignedData is parsed but not verified. *InOutSize becomes 1.
//   8  flags 2, T required: verification and trust through T; InOut/InOutSize
//      then designate the signer certificate's DER.
//   9  flags 2, no T: verification; the 32-byte signer identity, SHA-256 of
//      the signer's public key as a DER SubjectPublicKeyInfo (re-encoded from
//      the key, so the usual "pin-sha256"), is written over the
//      caller's buffer (*InOut unchanged, *InOutSize 32). The identity is the
//      key, not the certificate: a certificate renewed for the same key keeps
//      its variables, and no byte of a certificate outside its key can make
//      a verified SignedData name another signer.
//   11 flags 2, no T: verification; InOut/InOutSize then designate the
//      signer's RSA modulus, 256 bytes big-endian; another key size is
//      EFI_UNSUPPORTED.
// What 8 and 11 designate lives in the service instance and stays valid until
// its next CheckSignedData call. CheckRsaSignature takes the bare RSA-2048
// modulus of EFI_CERT_RSA2048_GUID keys with the public exponent 65537, the
// one every RSA-2048 Secure Boot key uses, and a modulus with its top bit set.
//
// One instance serves one caller thread at a time (SMM calls it from the SMI
// handler thread); OpenSSL itself needs no set-up.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/signature_service.h"

namespace sim {

class OpenSslSignatureService {
 public:
  // The protocol interface as installed: the three entries, then the instance
  // they serve (members behind the three entries are the implementation's).
  struct Interface {
    SIGNATURE_SERVICE_PROTOCOL Protocol;
    OpenSslSignatureService *Service;
  };

  OpenSslSignatureService();
  ~OpenSslSignatureService();
  OpenSslSignatureService(const OpenSslSignatureService &) = delete;
  OpenSslSignatureService &operator=(const OpenSslSignatureService &) = delete;

  // Fills an interface kept elsewhere (the platform keeps it in SMRAM) so
  // that calls through it reach this instance.
  void Bind(Interface &iface);
  // An interface inside the instance, for callers that need no placement.
  SIGNATURE_SERVICE_PROTOCOL *Protocol() { return &own_.Protocol; }

 private:
  static EFI_STATUS EFIAPI CheckRsaSignatureEntry(SIGNATURE_SERVICE_PROTOCOL *This,
                                                  const SIGNATURE_SERVICE_DESCRIPTOR *Key,
                                                  const SIGNATURE_SERVICE_DESCRIPTOR *Digest, const UINT8 *Signature,
                                                  UINT64 SignatureSize, UINT32 Flags);
  static EFI_STATUS EFIAPI CheckSignedDataEntry(SIGNATURE_SERVICE_PROTOCOL *This, const UINT8 *SignedData,
                                                UINT64 SignedDataSize, const UINT8 *TrustedCert,
                                                UINT64 TrustedCertSize, UINT8 **InOut, UINT64 *InOutSize,
                                                UINT8 Operation, UINT32 Flags);
  static EFI_STATUS EFIAPI ComputeDigestEntry(SIGNATURE_SERVICE_PROTOCOL *This, const EFI_GUID *Algorithm,
                                              UINT64 PieceCount, const VOID *const *Pieces,
                                              const UINT64 *PieceSizes, UINT8 *Output);

  EFI_STATUS CheckSignedData(const UINT8 *signedData, UINT64 signedDataSize, const UINT8 *trustedCert,
                             UINT64 trustedCertSize, UINT8 **inOut, UINT64 *inOutSize, UINT8 operation,
                             UINT32 flags);

  Interface own_;
  // What operations 8 and 11 hand back.
  std::vector<uint8_t> answer_;
  // The driver asks for the digest algorithm (operation 6) and then verifies
  // the same SignedData: the query's parse is kept, with a copy of the bytes
  // it was made from, for the one call that follows it. That call reuses it
  // only when it verifies and its input is byte for byte the same (a caller
  // may change its buffer in between); any call drops it, so a query, and a
  // verification that no query preceded, always parse afresh.
  struct QueriedSignedData;
  std::unique_ptr<QueriedSignedData> queried_;
};

}  // namespace sim
