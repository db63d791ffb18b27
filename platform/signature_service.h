// The platform's signature service: an SMM protocol, installed by other
// firmware under gSignatureServiceGuid, that verifies signatures and computes
// digests. The variable driver holds no cryptography of its own; it calls the
// three entries below and relies only on what each comment says.
#pragma once

#include "platform/uefi_base.h"

// A counted byte string with its algorithm, 32 bytes as laid out by the
// platform: GUID, size, 4 unused bytes, address.
struct SIGNATURE_SERVICE_DESCRIPTOR {
  EFI_GUID Algorithm;
  UINT32 Size;
  UINT32 Reserved;
  UINT64 Address;
};
static_assert(sizeof(SIGNATURE_SERVICE_DESCRIPTOR) == 32, "descriptor layout is fixed by the platform");

struct SIGNATURE_SERVICE_PROTOCOL;

// Success exactly when the PKCS#1 v1.5 Signature over the digest of Digest
// verifies with the RSA-2048 modulus of Key (Key: gEfiCertRsa2048Guid, 256
// bytes; Digest: gEfiHashAlgorithmSha256Guid, 32 bytes; Flags 1).
typedef EFI_STATUS(EFIAPI *SIGNATURE_SERVICE_CHECK_RSA_SIGNATURE)(SIGNATURE_SERVICE_PROTOCOL *This,
                                                                   const SIGNATURE_SERVICE_DESCRIPTOR *Key,
                                                                   const SIGNATURE_SERVICE_DESCRIPTOR *Digest,
                                                                   const UINT8 *Signature, UINT64 SignatureSize,
                                                                   UINT32 Flags);

// Verifies a DER PKCS#7 SignedData. TrustedCert/TrustedCertSize: an X.509
// certificate (null and 0 when none). InOut/InOutSize: on entry what the
// operation code asks for (usually the digest the SignedData must sign); on
// return what the operation hands back. See the SIGNATURE_OP_* codes.
typedef EFI_STATUS(EFIAPI *SIGNATURE_SERVICE_CHECK_SIGNED_DATA)(SIGNATURE_SERVICE_PROTOCOL *This,
                                                                 const UINT8 *SignedData, UINT64 SignedDataSize,
                                                                 const UINT8 *TrustedCert, UINT64 TrustedCertSize,
                                                                 UINT8 **InOut, UINT64 *InOutSize, UINT8 Operation,
                                                                 UINT32 Flags);

// Digest (SHA-256/384/512 by Algorithm) of PieceCount pieces taken in order
// as one message, into Output (32, 48 or 64 bytes).
typedef EFI_STATUS(EFIAPI *SIGNATURE_SERVICE_COMPUTE_DIGEST)(SIGNATURE_SERVICE_PROTOCOL *This,
                                                              const EFI_GUID *Algorithm, UINT64 PieceCount,
                                                              const VOID *const *Pieces, const UINT64 *PieceSizes,
                                                              UINT8 *Output);

// Only the first three members are used; an implementation may carry more
// behind them.
struct SIGNATURE_SERVICE_PROTOCOL {
  SIGNATURE_SERVICE_CHECK_RSA_SIGNATURE CheckRsaSignature;
  SIGNATURE_SERVICE_CHECK_SIGNED_DATA CheckSignedData;
  SIGNATURE_SERVICE_COMPUTE_DIGEST ComputeDigest;
};

// CheckSignedData operation codes, with the flags and trusted certificate the
// driver passes and what it relies on afterwards.
//   1 (flags 2, trusted: a certificate of a key list): success exactly when
//     the SignedData signs the digest in InOut and its signer is trusted
//     through the given certificate (the certificate itself or one it issued,
//     directly or through the SignedData's own certificates).
//   6 (flags 1, no certificate): InOut points to one byte holding 0; on
//     success that byte names the SignedData's digest algorithm: 1 SHA-256,
//     2 SHA-384, 3 SHA-512.
//   8 (flags 2, trusted: the certificate enrolled in PK): success only when
//     the SignedData signs the digest; InOut/InOutSize then designate the
//     signer's DER certificate.
//   9 (flags 2, no certificate): InOut is a 64-byte buffer holding the
//     digest; on success it designates 32 bytes identifying the signer, the
//     same for every SignedData of the same signer.
//   11 (flags 2, no certificate): success only when the SignedData signs the
//     digest; InOut/InOutSize then designate the signer's RSA-2048 modulus
//     (256 bytes, big-endian).
#define SIGNATURE_OP_VERIFY_TRUSTED 1u
#define SIGNATURE_OP_DIGEST_ALGORITHM 6u
#define SIGNATURE_OP_SIGNER_CERTIFICATE 8u
#define SIGNATURE_OP_SIGNER_IDENTITY 9u
#define SIGNATURE_OP_SIGNER_MODULUS 11u

#define SIGNATURE_DIGEST_ALGORITHM_SHA256 1u
#define SIGNATURE_DIGEST_ALGORITHM_SHA384 2u
#define SIGNATURE_DIGEST_ALGORITHM_SHA512 3u
