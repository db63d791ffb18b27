// The authenticated-write check (see authenticated_write.h).
//
// Order of the decisions, each of which can end the write:
//   1. the attribute rules that need no signature (count-based asked for,
//      not an authenticated variable, another authentication kind, no
//      data, no signature service);
//   2. the descriptor's form, then the timestamp or monotonic-count rules
//      (replays and rollbacks are refused before anything is verified);
//   3. the class of the variable decides whether and with which keys the
//      signature is verified;
//   4. the descriptor is stripped, and the signature-list rules apply to
//      the payload of PK, KEK and the signature databases; an append has
//      the signatures already present filtered out.
// Every read of the caller's data stays inside Data/DataSize, every read of
// a stored key list inside the variable's data; the key variables are read
// where they lie in the store. Nothing here writes a variable.
#include "auth/authenticated_write.h"

#include "auth/calendar_seconds.h"
#include "auth/certificate_check.h"
#include "auth/secure_boot_state.h"
#include "auth/work_pool.h"
#include "platform/base_lib.h"
#include "platform/guids.h"
#include "platform/signature_service.h"

namespace {

// ---- Layouts ----

// EFI_VARIABLE_AUTHENTICATION_2: TimeStamp, then a WIN_CERTIFICATE_UEFI_GUID
// whose CertData is a DER PKCS#7 SignedData.
constexpr UINTN kTimeStampSize = 16;
constexpr UINTN kTimeOffsetLength = 16;        // AuthInfo.Hdr.dwLength
constexpr UINTN kTimeOffsetCertType = 22;      // AuthInfo.Hdr.wCertificateType
constexpr UINTN kTimeOffsetCertGuid = 24;      // AuthInfo.CertType
constexpr UINTN kTimeOffsetCertData = 40;      // AuthInfo.CertData
constexpr UINTN kTimeDescriptorMin = 40;       // the data must hold at least this much
constexpr UINT32 kWinCertHeaderAndGuid = 24;   // dwLength covers header (8) and CertType (16)
constexpr UINT16 kWinCertTypeEfiGuid = 0x0EF1;

// EFI_VARIABLE_AUTHENTICATION: MonotonicCount, then a WIN_CERTIFICATE_UEFI_GUID
// whose CertData is an EFI_CERT_BLOCK_RSA_2048_SHA256.
constexpr UINTN kCountOffsetCertType = 14;
constexpr UINTN kCountOffsetCertGuid = 16;
constexpr UINTN kCountOffsetPublicKey = 48;
constexpr UINTN kCountOffsetSignature = 304;
constexpr UINTN kCountDescriptorSize = 560;
constexpr UINTN kRsa2048Size = 256;

// EFI_SIGNATURE_LIST header and EFI_SIGNATURE_DATA owner.
constexpr UINTN kListHeaderSize = 28;
constexpr UINTN kListOffsetListSize = 16;
constexpr UINTN kListOffsetHeaderSize = 20;
constexpr UINTN kListOffsetSignatureSize = 24;
constexpr UINTN kSignatureOwnerSize = 16;
constexpr UINT32 kListMinSize = 45;
constexpr UINT32 kListsMaxSize = 0x30000;

constexpr UINT32 kServiceFlagsQuery = 1;   // digest-algorithm query, RSA check
constexpr UINT32 kServiceFlagsVerify = 2;  // every SignedData verification

const EFI_GUID *const kAcceptedSignatureTypes[] = {
    &gEfiCertX509Sha256Guid, &gEfiCertX509Sha384Guid, &gEfiCertX509Sha512Guid,
    &gEfiCertSha256Guid,     &gEfiCertX509Guid,       &gEfiCertRsa2048Guid,
    &gEfiCertRsa2048Sha256Guid, &gEfiCertRsa2048Sha1Guid, &gEfiCertExternalManagementGuid,
};

BOOLEAN IsAcceptedSignatureType(const UINT8 *Type) {
  for (const EFI_GUID *G : kAcceptedSignatureTypes) {
    if (CompareMem(Type, G, sizeof(EFI_GUID)) == 0) return TRUE;
  }
  return FALSE;
}

BOOLEAN GuidAt(const UINT8 *P, const EFI_GUID *G) { return CompareMem(P, G, sizeof(EFI_GUID)) == 0; }

// One EFI_SIGNATURE_LIST header read from bytes that hold at least
// kListHeaderSize of them.
struct ListHeader {
  const UINT8 *Type;
  UINT32 ListSize;
  UINT32 HeaderSize;
  UINT32 SignatureSize;
};

ListHeader ReadListHeader(const UINT8 *P) {
  return {P, ReadLe32(P + kListOffsetListSize), ReadLe32(P + kListOffsetHeaderSize),
          ReadLe32(P + kListOffsetSignatureSize)};
}

// The walk rule shared by every list walk: a list is looked at while at
// least a header's worth of bytes remain and they cover its declared size.
// A declared size below the header itself cannot move the walk forward, so
// it ends the walk too (stored lists were validated when written, but an
// imported store is not).
BOOLEAN NextListFits(const UINT8 *P, UINTN Remaining, ListHeader *Out) {
  if (Remaining < kListHeaderSize) return FALSE;
  *Out = ReadListHeader(P);
  return Out->ListSize >= kListHeaderSize && Remaining >= Out->ListSize;
}

// Entries of a list that can be compared or verified: each at least an
// owner long, all inside the list. FALSE for a list without such entries.
BOOLEAN ListEntries(const ListHeader &L, UINTN *First, UINTN *Count) {
  if (L.SignatureSize < kSignatureOwnerSize) return FALSE;
  UINT64 Start = (UINT64)kListHeaderSize + L.HeaderSize;
  if (Start > L.ListSize) return FALSE;
  *First = (UINTN)Start;
  *Count = (UINTN)((L.ListSize - Start) / L.SignatureSize);
  return TRUE;
}

BOOLEAN NameIs(const CHAR16 *Name, const CHAR16 *Literal) { return StrCmp16(Name, Literal) == 0; }

BOOLEAN IsUpperHexDigit(CHAR16 C) { return (C >= u'0' && C <= u'9') || (C >= u'A' && C <= u'F'); }

SIGNATURE_SERVICE_PROTOCOL *Service(VOID) { return gSecureBoot->SignatureService; }

// ---- Digest of a time-based write ----

// Asks the service for the SignedData's digest algorithm, then digests the
// five pieces the signer signed into the driver-wide digest buffer.
EFI_STATUS DigestTimeBasedWrite(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, const UINT8 *TimeStamp,
                                const UINT8 *CertData, UINTN CertSize, const UINT8 *Payload, UINTN PayloadSize,
                                UINTN *DigestSize) {
  SIGNATURE_SERVICE_PROTOCOL *S = Service();
  UINT8 Algorithm = 0;
  UINT8 *Answer = &Algorithm;
  UINT64 AnswerSize = sizeof(Algorithm);
  EFI_STATUS Status = S->CheckSignedData(S, CertData, CertSize, nullptr, 0, &Answer, &AnswerSize,
                                         SIGNATURE_OP_DIGEST_ALGORITHM, kServiceFlagsQuery);
  if (EFI_ERROR(Status)) return Status;
  if (Answer == nullptr) return EFI_UNSUPPORTED;
  const EFI_GUID *Hash;
  switch (*Answer) {
    case SIGNATURE_DIGEST_ALGORITHM_SHA256:
      Hash = &gEfiHashAlgorithmSha256Guid;
      *DigestSize = 32;
      break;
    case SIGNATURE_DIGEST_ALGORITHM_SHA384:
      Hash = &gEfiHashAlgorithmSha384Guid;
      *DigestSize = 48;
      break;
    case SIGNATURE_DIGEST_ALGORITHM_SHA512:
      Hash = &gEfiHashAlgorithmSha512Guid;
      *DigestSize = 64;
      break;
    default:
      return EFI_UNSUPPORTED;
  }
  // The attribute word as the signer saw it: 4 little-endian bytes.
  UINT8 AttributeBytes[4];
  WriteLe32(AttributeBytes, Attributes);
  const VOID *Pieces[5] = {Name, Guid, AttributeBytes, TimeStamp, Payload};
  const UINT64 Sizes[5] = {(UINT64)StrLen16(Name) * sizeof(CHAR16), sizeof(EFI_GUID), sizeof(AttributeBytes),
                           kTimeStampSize, PayloadSize};
  return S->ComputeDigest(S, Hash, 5, Pieces, Sizes, gAuthWrite->Digest);
}

// ---- Verification ----

// With the platform key: the first entry of PK's first list is the enrolled
// X.509 certificate or RSA-2048 modulus; the service must name exactly that
// as the SignedData's signer.
BOOLEAN VerifyWithPlatformKey(const UINT8 *CertData, UINTN CertSize, UINTN DigestSize) {
  const UINT8 *Pk = nullptr;
  UINTN PkSize = 0;
  if (EFI_ERROR(FindVariableData(u"PK", &gEfiGlobalVariableGuid, nullptr, &Pk, &PkSize)) || PkSize == 0) {
    return FALSE;
  }
  ListHeader L;
  UINTN First = 0;
  UINTN Count = 0;
  if (!NextListFits(Pk, PkSize, &L) || !ListEntries(L, &First, &Count) || Count == 0) return FALSE;
  const UINT8 *Key = Pk + First + kSignatureOwnerSize;
  const UINTN KeySize = L.SignatureSize - kSignatureOwnerSize;
  const UINT8 *Trusted;
  UINTN TrustedSize;
  UINT8 Operation;
  if (GuidAt(L.Type, &gEfiCertX509Guid)) {
    Trusted = Key;
    TrustedSize = KeySize;
    Operation = SIGNATURE_OP_SIGNER_CERTIFICATE;
  } else if (GuidAt(L.Type, &gEfiCertRsa2048Guid)) {
    Trusted = nullptr;
    TrustedSize = 0;
    Operation = SIGNATURE_OP_SIGNER_MODULUS;
  } else {
    return FALSE;
  }
  SIGNATURE_SERVICE_PROTOCOL *S = Service();
  UINT8 *Answer = gAuthWrite->Digest;
  UINT64 AnswerSize = DigestSize;
  if (EFI_ERROR(S->CheckSignedData(S, CertData, CertSize, Trusted, TrustedSize, &Answer, &AnswerSize, Operation,
                                   kServiceFlagsVerify))) {
    return FALSE;
  }
  return Answer != nullptr && AnswerSize == KeySize && CompareMem(Answer, Key, KeySize) == 0;
}

// With a key list ("KEK", "dbr"): the first X.509 entry through which the
// service trusts the signer. Other entry types (RSA-2048 keys, hashes) are
// never used to verify a SignedData.
BOOLEAN VerifyWithKeyList(const CHAR16 *ListName, const EFI_GUID *ListGuid, const UINT8 *CertData, UINTN CertSize,
                          UINTN DigestSize) {
  const UINT8 *Lists = nullptr;
  UINTN Remaining = 0;
  if (EFI_ERROR(FindVariableData(ListName, ListGuid, nullptr, &Lists, &Remaining)) || Remaining == 0) return FALSE;
  SIGNATURE_SERVICE_PROTOCOL *S = Service();
  ListHeader L;
  while (NextListFits(Lists, Remaining, &L)) {
    UINTN First = 0;
    UINTN Count = 0;
    // An X.509 list whose entries are the owner GUID alone holds no
    // certificate to trust through; the service is never asked with one.
    if (GuidAt(L.Type, &gEfiCertX509Guid) && L.SignatureSize > kSignatureOwnerSize && ListEntries(L, &First, &Count)) {
      for (UINTN I = 0; I < Count; I++) {
        const UINT8 *Entry = Lists + First + I * L.SignatureSize;
        UINT8 *Answer = gAuthWrite->Digest;
        UINT64 AnswerSize = DigestSize;
        if (!EFI_ERROR(S->CheckSignedData(S, CertData, CertSize, Entry + kSignatureOwnerSize,
                                          L.SignatureSize - kSignatureOwnerSize, &Answer, &AnswerSize,
                                          SIGNATURE_OP_VERIFY_TRUSTED, kServiceFlagsVerify))) {
          return TRUE;
        }
      }
    }
    Lists += L.ListSize;
    Remaining -= L.ListSize;
  }
  return FALSE;
}

// A private variable belongs to the signer that created it: the service's
// 32-byte signer identity must match the stored one, and becomes it.
BOOLEAN VerifyPrivateSigner(const UINT8 *CertData, UINTN CertSize, UINTN DigestSize, BOOLEAN Exists,
                            VarAuthInfo *AuthInfo) {
  SIGNATURE_SERVICE_PROTOCOL *S = Service();
  UINT8 *Answer = gAuthWrite->Digest;
  UINT64 AnswerSize = DigestSize;
  if (EFI_ERROR(S->CheckSignedData(S, CertData, CertSize, nullptr, 0, &Answer, &AnswerSize,
                                   SIGNATURE_OP_SIGNER_IDENTITY, kServiceFlagsVerify))) {
    return FALSE;
  }
  if (Answer == nullptr || AnswerSize != sizeof(AuthInfo->KeyDigest)) return FALSE;
  if (Exists && CompareMem(Answer, AuthInfo->KeyDigest, sizeof(AuthInfo->KeyDigest)) != 0) return FALSE;
  CopyMem(AuthInfo->KeyDigest, Answer, sizeof(AuthInfo->KeyDigest));
  return TRUE;
}

// ---- The two checks ----

EFI_STATUS CheckTimeBasedWrite(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 F, const VOID **Data,
                               UINTN *DataSize, const VOID *CurrentData, UINTN CurrentSize, VarAuthInfo *AuthInfo) {
  const UINT8 *D = (const UINT8 *)*Data;
  const UINTN Size = *DataSize;
  const BOOLEAN Exists = CurrentData != nullptr;
  const BOOLEAN Append = (F & EFI_VARIABLE_APPEND_WRITE) != 0;

  // 1. The descriptor's form.
  if (Size < kTimeDescriptorMin) return EFI_SECURITY_VIOLATION;
  const UINT32 Length = ReadLe32(D + kTimeOffsetLength);
  if (Length < kWinCertHeaderAndGuid || Length > Size - kTimeStampSize) return EFI_SECURITY_VIOLATION;
  if (ReadLe16(D + kTimeOffsetCertType) != kWinCertTypeEfiGuid) return EFI_SECURITY_VIOLATION;
  if (!GuidAt(D + kTimeOffsetCertGuid, &gEfiCertTypePkcs7Guid)) return EFI_SECURITY_VIOLATION;
  const UINTN DescriptorSize = kTimeStampSize + Length;
  const UINT8 *CertData = D + kTimeOffsetCertData;
  const UINTN CertSize = Length - kWinCertHeaderAndGuid;
  const UINT8 *Payload = D + DescriptorSize;
  const UINTN PayloadSize = Size - DescriptorSize;

  // 2. An unsigned delete: keys unlocked, the variable there, no payload.
  const BOOLEAN Unlocked = UnsignedKeyUpdateAllowed();
  const BOOLEAN UnsignedDelete = Unlocked && Exists && PayloadSize == 0;

  // 3. The timestamp. An append may carry any time and never moves the
  //    counter back; any other write must be strictly newer than the stored
  //    counter, so a replayed or older update is refused.
  const UINT64 OldCounter = AuthInfo->AuthCounter;
  if (!UnsignedDelete) {
    EFI_TIME Time;
    CopyMem(&Time, D, sizeof(Time));
    UINT64 T = 0;
    if (EFI_ERROR(EfiTimeToSeconds(&Time, &T))) {
      // Year to Second all zero: the time a new variable may carry.
      if (!Append && !IsBufferFilled(D, 7, 0)) return EFI_SECURITY_VIOLATION;
      T = 0;
    }
    if (Append) {
      if (Exists && AuthInfo->AuthCounter > T) T = AuthInfo->AuthCounter;
    } else {
      if (Time.Pad1 != 0 || Time.Nanosecond != 0 || Time.TimeZone != 0 || Time.Daylight != 0 || Time.Pad2 != 0) {
        return EFI_SECURITY_VIOLATION;
      }
      if (Exists && T <= AuthInfo->AuthCounter) return EFI_SECURITY_VIOLATION;
    }
    AuthInfo->AuthCounter = T;
  }

  // 4., 5. Which keys decide.
  const AuthVarClass Class = ClassifyAuthVariable(Name, Guid);
  BOOLEAN Verify;
  if (Class == AuthVarPrivate) {
    Verify = !UnsignedDelete;
  } else {
    if ((F & EFI_VARIABLE_NON_VOLATILE) == 0) return EFI_INVALID_PARAMETER;
    // Setup Mode (no PK), or keys unlocked by the user: no signature needed.
    Verify = PlatformKeyEnrolled() && !Unlocked;
  }

  // 6. Verification.
  if (Verify) {
    UINTN DigestSize = 0;
    if (EFI_ERROR(DigestTimeBasedWrite(Name, Guid, F, D, CertData, CertSize, Payload, PayloadSize, &DigestSize))) {
      return EFI_SECURITY_VIOLATION;
    }
    BOOLEAN Ok;
    switch (Class) {
      case AuthVarPlatformKey:
      case AuthVarKeyExchangeKey:
        Ok = VerifyWithPlatformKey(CertData, CertSize, DigestSize);
        break;
      case AuthVarSignatureDatabase:
        Ok = VerifyWithKeyList(u"KEK", &gEfiGlobalVariableGuid, CertData, CertSize, DigestSize) ||
             VerifyWithPlatformKey(CertData, CertSize, DigestSize);
        break;
      case AuthVarOsRecovery:
        Ok = VerifyWithKeyList(u"dbr", &gEfiImageSecurityDatabaseGuid, CertData, CertSize, DigestSize) ||
             VerifyWithKeyList(u"KEK", &gEfiGlobalVariableGuid, CertData, CertSize, DigestSize) ||
             VerifyWithPlatformKey(CertData, CertSize, DigestSize);
        break;
      default:
        Ok = VerifyPrivateSigner(CertData, CertSize, DigestSize, Exists, AuthInfo);
        break;
    }
    if (!Ok) return EFI_SECURITY_VIOLATION;
  }

  // 7. Only the payload is stored.
  *Data = Payload;
  *DataSize = PayloadSize;

  // 8.-12. The signature-list rules of the key variables.
  if (PayloadSize == 0 || Class == AuthVarOsRecovery || Class == AuthVarPrivate) return EFI_SUCCESS;
  UINTN Lists = 0;
  EFI_STATUS Status = ValidateSignatureLists(Payload, PayloadSize, &Lists);
  if (EFI_ERROR(Status)) return Status;
  if (Class == AuthVarPlatformKey && Lists > 1) return EFI_INVALID_PARAMETER;  // one platform key
  if (!Append) return EFI_SUCCESS;
  if (Class == AuthVarPlatformKey) return EFI_INVALID_PARAMETER;
  // The payload is the request's own copy of the data: filtered in place.
  UINTN Filtered = PayloadSize;
  Status = FilterAppendedSignatures((VOID *)Payload, &Filtered, CurrentData, CurrentSize);
  *DataSize = Filtered;
  if (Status != EFI_ALREADY_STARTED) return Status;
  // Every signature is there already: a newer timestamp is still recorded
  // (an empty append), an unchanged one leaves nothing to write.
  if (AuthInfo->AuthCounter != OldCounter) {
    *DataSize = 0;
    return EFI_SUCCESS;
  }
  return EFI_ALREADY_STARTED;
}

// Only variables that already carry the count-based attribute get here (a
// write asking for it is refused first); they can be updated and deleted.
EFI_STATUS CheckCountBasedWrite(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 F, const VOID **Data,
                                UINTN *DataSize, BOOLEAN Exists, VarAuthInfo *AuthInfo) {
  const UINT8 *D = (const UINT8 *)*Data;
  const UINTN Size = *DataSize;
  if (Size < kTimeDescriptorMin || ReadLe16(D + kCountOffsetCertType) != kWinCertTypeEfiGuid ||
      !GuidAt(D + kCountOffsetCertGuid, &gEfiCertTypeRsa2048Sha256Guid) || Size < kCountDescriptorSize) {
    return EFI_SECURITY_VIOLATION;
  }
  if (ClassifyAuthVariable(Name, Guid) != AuthVarPrivate) return EFI_INVALID_PARAMETER;

  const UINT64 Count = ReadLe64(D);
  if ((F & EFI_VARIABLE_APPEND_WRITE) != 0) {
    AuthInfo->AuthCounter = (Exists && AuthInfo->AuthCounter > Count) ? AuthInfo->AuthCounter : Count;
  } else {
    if (Exists && Count <= AuthInfo->AuthCounter) return EFI_SECURITY_VIOLATION;
    AuthInfo->AuthCounter = Count;
  }

  SIGNATURE_SERVICE_PROTOCOL *S = Service();
  const UINT8 *Payload = D + kCountDescriptorSize;
  const UINTN PayloadSize = Size - kCountDescriptorSize;
  const VOID *Pieces[2] = {Payload, D};
  const UINT64 Sizes[2] = {PayloadSize, sizeof(UINT64)};
  if (EFI_ERROR(S->ComputeDigest(S, &gEfiHashAlgorithmSha256Guid, 2, Pieces, Sizes, gAuthWrite->Digest))) {
    return EFI_SECURITY_VIOLATION;
  }
  SIGNATURE_SERVICE_DESCRIPTOR Key;
  ZeroMem(&Key, sizeof(Key));
  CopyMem(&Key.Algorithm, &gEfiCertRsa2048Guid, sizeof(EFI_GUID));
  Key.Size = (UINT32)kRsa2048Size;
  Key.Address = (UINT64)(UINTN)(D + kCountOffsetPublicKey);
  SIGNATURE_SERVICE_DESCRIPTOR Hash;
  ZeroMem(&Hash, sizeof(Hash));
  CopyMem(&Hash.Algorithm, &gEfiHashAlgorithmSha256Guid, sizeof(EFI_GUID));
  Hash.Size = 32;
  Hash.Address = (UINT64)(UINTN)gAuthWrite->Digest;
  if (EFI_ERROR(S->CheckRsaSignature(S, &Key, &Hash, D + kCountOffsetSignature, kRsa2048Size, kServiceFlagsQuery))) {
    return EFI_SECURITY_VIOLATION;
  }
  // The variable stays bound to the key that created it.
  const VOID *KeyPiece[1] = {D + kCountOffsetPublicKey};
  const UINT64 KeySize[1] = {kRsa2048Size};
  if (EFI_ERROR(S->ComputeDigest(S, &gEfiHashAlgorithmSha256Guid, 1, KeyPiece, KeySize, gAuthWrite->KeyDigest))) {
    return EFI_SECURITY_VIOLATION;
  }
  if (Exists && CompareMem(gAuthWrite->KeyDigest, AuthInfo->KeyDigest, AUTH_KEY_DIGEST_SIZE) != 0) {
    return EFI_SECURITY_VIOLATION;
  }
  CopyMem(AuthInfo->KeyDigest, gAuthWrite->KeyDigest, AUTH_KEY_DIGEST_SIZE);
  *Data = Payload;
  *DataSize = PayloadSize;
  return EFI_SUCCESS;
}

}  // namespace

AuthVarClass ClassifyAuthVariable(const CHAR16 *Name, const EFI_GUID *Guid) {
  if (GuidEqual(Guid, &gEfiImageSecurityDatabaseGuid)) return AuthVarSignatureDatabase;
  const BOOLEAN Global = GuidEqual(Guid, &gEfiGlobalVariableGuid);
  if (Global && NameIs(Name, u"PK")) return AuthVarPlatformKey;
  if (Global && NameIs(Name, u"KEK")) return AuthVarKeyExchangeKey;
  if (Global && NameIs(Name, u"OsRecoveryOrder")) return AuthVarOsRecovery;
  // "OsRecovery%04X": exactly four upper-case hex digits after the prefix.
  static constexpr CHAR16 kPrefix[] = u"OsRecovery";
  constexpr UINTN kPrefixLength = sizeof(kPrefix) / sizeof(CHAR16) - 1;
  if (StrnCmp16(Name, kPrefix, kPrefixLength) == 0) {
    const CHAR16 *Digits = Name + kPrefixLength;
    if (IsUpperHexDigit(Digits[0]) && IsUpperHexDigit(Digits[1]) && IsUpperHexDigit(Digits[2]) &&
        IsUpperHexDigit(Digits[3]) && Digits[4] == 0) {
      return AuthVarOsRecovery;
    }
  }
  return AuthVarPrivate;
}

EFI_STATUS EfiTimeToSeconds(const EFI_TIME *Time, UINT64 *Seconds) {
  return CalendarToSeconds(Time->Year, Time->Month, Time->Day, Time->Hour, Time->Minute, Time->Second, Seconds);
}

EFI_STATUS ValidateSignatureLists(const VOID *Data, UINTN Size, UINTN *ListCount) {
  if (ListCount != nullptr) *ListCount = 0;
  if (Size > kListsMaxSize) return EFI_SECURITY_VIOLATION;
  const UINT8 *P = (const UINT8 *)Data;
  UINTN Remaining = Size;
  UINTN Count = 0;
  while (Remaining >= kListHeaderSize) {
    ListHeader L = ReadListHeader(P);
    if (Remaining < L.ListSize) break;  // trailing bytes, not examined
    if (!IsAcceptedSignatureType(L.Type) || L.ListSize < kListMinSize || L.ListSize > kListsMaxSize ||
        L.HeaderSize != 0 || L.SignatureSize == 0 || (L.ListSize - kListHeaderSize) % L.SignatureSize != 0) {
      return EFI_INVALID_PARAMETER;
    }
    if (GuidAt(L.Type, &gEfiCertX509Guid)) {
      // Only the first certificate of the list is parsed; the work pool is
      // emptied around it so that nothing of one check reaches the next.
      if (L.SignatureSize < kSignatureOwnerSize) return EFI_INVALID_PARAMETER;
      PoolReset();
      BOOLEAN Parsed = CheckCertificate(P + kListHeaderSize + kSignatureOwnerSize, L.SignatureSize - kSignatureOwnerSize);
      PoolReset();
      if (!Parsed) return EFI_INVALID_PARAMETER;
    }
    Count++;
    P += L.ListSize;
    Remaining -= L.ListSize;
  }
  if (ListCount != nullptr) *ListCount = Count;
  return Count != 0 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS FilterAppendedSignatures(VOID *NewData, UINTN *NewSize, const VOID *ExistingData, UINTN ExistingSize) {
  if (ExistingData == nullptr || ExistingSize == 0 || ExistingData == NewData) return EFI_SUCCESS;
  UINT8 *New = (UINT8 *)NewData;
  const UINT8 *E = (const UINT8 *)ExistingData;
  UINTN ERemaining = ExistingSize;
  ListHeader EL;
  while (NextListFits(E, ERemaining, &EL)) {
    UINTN EFirst = 0;
    UINTN ECount = 0;
    if (ListEntries(EL, &EFirst, &ECount)) {
      const UINTN DataSize = EL.SignatureSize - kSignatureOwnerSize;
      for (UINTN I = 0; I < ECount; I++) {
        const UINT8 *Known = E + EFirst + I * EL.SignatureSize + kSignatureOwnerSize;
        // Scan the new lists; a removal moves the bytes behind it up, so the
        // scan goes on at the same place.
        UINTN At = 0;
        ListHeader NL;
        while (NextListFits(New + At, *NewSize - At, &NL)) {
          UINTN NFirst = 0;
          UINTN NCount = 0;
          if (CompareMem(NL.Type, EL.Type, sizeof(EFI_GUID)) != 0 || NL.SignatureSize != EL.SignatureSize ||
              !ListEntries(NL, &NFirst, &NCount) || NCount == 0) {
            At += NL.ListSize;
            continue;
          }
          UINT8 *List = New + At;
          UINTN Entry = NFirst;
          UINT32 ListSize = NL.ListSize;
          while (Entry + NL.SignatureSize <= ListSize) {
            if (CompareMem(List + Entry + kSignatureOwnerSize, Known, DataSize) != 0) {
              Entry += NL.SignatureSize;
              continue;
            }
            UINT8 *Behind = List + Entry + NL.SignatureSize;
            CopyMem(List + Entry, Behind, (UINTN)(New + *NewSize - Behind));
            ListSize -= NL.SignatureSize;
            *NewSize -= NL.SignatureSize;
          }
          WriteLe32(List + kListOffsetListSize, ListSize);
          if (ListSize - NFirst < NL.SignatureSize) {
            // The list lost its last entry: it goes, header included.
            CopyMem(List, List + ListSize, (UINTN)(New + *NewSize - (List + ListSize)));
            *NewSize -= ListSize;
            continue;
          }
          At += ListSize;
        }
      }
    }
    E += EL.ListSize;
    ERemaining -= EL.ListSize;
  }
  return *NewSize == 0 ? EFI_ALREADY_STARTED : EFI_SUCCESS;
}

EFI_STATUS CheckAuthenticatedWrite(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                   const VOID **Data, UINTN *DataSize, const VOID *CurrentData,
                                   UINTN CurrentSize, VarAuthInfo *AuthInfo) {
  const UINT32 Requested = Attributes & AUTH_KIND_ATTRIBUTE_MASK;
  const UINT32 Existing = AuthInfo->AuthKind & AUTH_KIND_ATTRIBUTE_MASK;

  // Count-based authentication cannot be asked for; existing count-based
  // variables are updated under their own rules below.
  if ((Attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) != 0) return EFI_UNSUPPORTED;
  if (Requested == 0 && Existing == 0) return EFI_SUCCESS;
  // A delete (attributes 0) may name no kind; any other write must name the
  // variable's own kind.
  if (Existing != 0 && Attributes != 0 && (Existing & Attributes) == 0) return EFI_SECURITY_VIOLATION;
  if (*DataSize == 0 || *Data == nullptr) return EFI_SECURITY_VIOLATION;
  if (!SignatureServiceBound()) return EFI_UNSUPPORTED;
  const UINT32 F = Existing | Attributes;
  if ((F & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0) {
    return CheckTimeBasedWrite(VariableName, VendorGuid, F, Data, DataSize, CurrentData, CurrentSize, AuthInfo);
  }
  return CheckCountBasedWrite(VariableName, VendorGuid, F, Data, DataSize, CurrentData != nullptr, AuthInfo);
}
