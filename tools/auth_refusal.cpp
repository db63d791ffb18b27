// Why an authenticated write was refused: see tools/auth_refusal.h.
//
// The decisions are taken in the order of the driver's check
// (auth/authenticated_write.cpp): attribute rules, the service binding, the
// descriptor's form, the timestamp, the signature and the keys, then the
// signature-list rules of PK, KEK and the signature databases. Each step only
// names a cause when the driver's status is the one that cause gives, so a
// refusal from elsewhere (the UEFI attribute rules, the flash) is left to
// the caller's other explanations.
#include "tools/auth_refusal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>

#include "auth/authenticated_write.h"
#include "auth/certificate_check.h"
#include "auth/secure_boot_state.h"
#include "auth/work_pool.h"
#include "platform/base_lib.h"
#include "platform/guids.h"
#include "platform/signature_service.h"
#include "store/store_array.h"
#include "store/var_store.h"
#include "tools/driver_session.h"
#include "tools/efi_time.h"
#include "tools/output_format.h"
#include "write/record_writer.h"

namespace varstore::tool {
namespace {

// These two bits decide whether a write counts as authenticated. The same masks are applied to the
// requested attributes and to those of the stored variable, because either side alone can bring
// the authentication rules into play.
constexpr uint32_t kTimeBased = EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr uint32_t kCountBased = EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS;
// 16 bytes of EFI_TIME, 8 of WIN_CERTIFICATE header and 16 of CertType make 40, so the CertData
// starts at offset 40 of the data.
constexpr size_t kDescriptorMin = 40;  // EFI_TIME, WIN_CERTIFICATE header, CertType
// This limit applies twice in SignatureListProblem: to the whole payload and to the
// SignatureListSize of a single list.
constexpr uint32_t kListsMax = 0x30000;

// Reading byte by byte works at any alignment, which matters because lists and descriptors start
// at arbitrary payload offsets. The top byte is widened to uint32_t first, since a value of 0x80
// or more shifted by 24 would not fit a signed int.
uint32_t Le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t Le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

std::string Hex32(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%X", v);
  return b;
}

// The variable as the driver holds it.
struct Existing {
  bool found = false;
  uint32_t attributes = 0;
  VarAuthInfo auth{};
  const uint8_t *data = nullptr;
  size_t size = 0;
};

// Uses the driver's own lookup, so the answer reflects the store as it is at the time of the call.
// If there is no writable copy or its attributes cannot be read, found stays false and the caller
// reasons as if the write created the variable.
Existing LookUp(const VariableId &id) {
  Existing e;
  VariableCopies f;
  const auto *name = reinterpret_cast<const CHAR16 *>(id.name.c_str());
  if (!FindVariableCopies(name, &id.guid, &f) || f.WritableHead == nullptr) return e;
  UINT32 attributes = 0;
  if (EFI_ERROR(GetRecordAttributes(f.WritableHead, f.WritableStore, &attributes))) return e;
  e.found = true;
  e.attributes = attributes;
  // Supplies the two stored facts that later updates are compared with: AuthCounter, the last
  // accepted time in seconds, and KeyDigest, the identity of the signer.
  GatherAuthInfo(reinterpret_cast<const UINT8 *>(f.WritableHead), f.WritableStore, &e.auth);
  UINTN size = 0;
  e.data = GetRecordData(f.WritableHead, f.NameSize, f.WritableStore, &size);
  e.size = e.data ? size : 0;
  return e;
}

// A stored counter that does not convert to a calendar date is still shown, as plain seconds, so
// the message keeps the value that was compared.
std::string DateOfSeconds(uint64_t seconds) {
  const std::optional<EfiTimeBytes> t = SecondsToEfiTime(seconds);
  return t ? EfiTimeText(*t) : std::to_string(seconds) + " s";
}

// Prints the raw fields without validating them, because it also has to show timestamps that are
// no valid date. The year is little-endian: bytes E8 07 give 0x07E8, printed as 2024.
std::string TimeFields(const EfiTimeBytes &t) {
  char b[64];
  std::snprintf(b, sizeof b, "%04u-%02u-%02u %02u:%02u:%02u", unsigned(t[0] | t[1] << 8), t[2], t[3], t[4], t[5],
                t[6]);
  return b;
}

// Only meant for the classes whose signer is checked against enrolled keys. A private variable
// gets an empty string here, because its signer is compared with the stored identity instead.
const char *ClassKeys(AuthVarClass c) {
  switch (c) {
    case AuthVarPlatformKey:
    case AuthVarKeyExchangeKey:
      return "not signed by the platform key: PK and KEK updates must be signed by the key of the enrolled PK";
    case AuthVarSignatureDatabase:
      return "not signed by a key of KEK or by the platform key (no X.509 entry of KEK, nor PK, trusts the "
             "signer; RSA-2048 and hash entries of KEK never verify a signature)";
    case AuthVarOsRecovery:
      return "not signed by a key of dbr, KEK or the platform key";
    default:
      return "";
  }
}

const char *CertPartName(CERT_CHECK_PART p) {
  switch (p) {
    case CERT_PART_PARSE_RECORD: return "the parse record";
    case CERT_PART_CERTIFICATE: return "the Certificate SEQUENCE";
    case CERT_PART_TBS_CERTIFICATE: return "the tbsCertificate";
    case CERT_PART_VERSION: return "the version";
    case CERT_PART_SERIAL_NUMBER: return "the serial number";
    case CERT_PART_SIGNATURE: return "the tbsCertificate signature algorithm";
    case CERT_PART_ISSUER: return "the issuer";
    case CERT_PART_VALIDITY: return "the validity";
    case CERT_PART_SUBJECT: return "the subject";
    case CERT_PART_PUBLIC_KEY_INFO: return "the subjectPublicKeyInfo";
    case CERT_PART_OPTIONAL_FIELDS: return "the unique identifiers or the [3] wrapper";
    case CERT_PART_EXTENSIONS: return "the extensions";
    case CERT_PART_SIGNATURE_ALGORITHM: return "the signatureAlgorithm";
    case CERT_PART_SIGNATURE_VALUE: return "the signatureValue";
    default: return "the certificate";
  }
}

const char *CertRuleName(CERT_CHECK_RULE r) {
  switch (r) {
    case CERT_RULE_TLV_TRUNCATED: return "a DER element is cut short";
    case CERT_RULE_TLV_LENGTH_FORM: return "a DER length of a form DER does not allow";
    case CERT_RULE_BOOLEAN: return "a BOOLEAN that is not one byte 00 or FF";
    case CERT_RULE_UNEXPECTED_ELEMENT: return "an element of another class or tag than X.509 puts there";
    case CERT_RULE_OBJECT_IDENTIFIER: return "a malformed OBJECT IDENTIFIER";
    case CERT_RULE_INTEGER: return "a version or serial number of a size or value refused";
    case CERT_RULE_TIME: return "a time that does not read as one";
    case CERT_RULE_TOO_MANY_ATTRIBUTES: return "more than 20 attributes in one Name";
    case CERT_RULE_POOL: return "the work pool ran out";
    case CERT_RULE_BIT_STRING: return "an empty BIT STRING or a signature with unused bits";
    case CERT_RULE_CRITICAL_FALSE: return "an extension that encodes critical as FALSE";
    case CERT_RULE_EXTENSIONS_VERSION: return "extensions in a certificate below version 3";
    default: return "refused";
  }
}

bool IsAcceptedSignatureType(const uint8_t *type) {
  static const EFI_GUID *const kTypes[] = {
      &gEfiCertX509Sha256Guid, &gEfiCertX509Sha384Guid,    &gEfiCertX509Sha512Guid,
      &gEfiCertSha256Guid,     &gEfiCertX509Guid,          &gEfiCertRsa2048Guid,
      &gEfiCertRsa2048Sha256Guid, &gEfiCertRsa2048Sha1Guid, &gEfiCertExternalManagementGuid,
  };
  for (const EFI_GUID *g : kTypes)
    if (std::memcmp(type, g, sizeof(EFI_GUID)) == 0) return true;
  return false;
}

// The first signature-list rule the payload of a key variable breaks ("" for
// none), walked as ValidateSignatureLists walks it.
std::string SignatureListProblem(const uint8_t *p, size_t size) {
  if (size > kListsMax) return "the signature lists are " + std::to_string(size) + " bytes, more than 0x30000";
  size_t at = 0, count = 0;
  // at only advances by a listSize already checked against the remaining bytes, so size - at
  // cannot wrap below zero. Fewer than 28 bytes left over, or a list that claims more than what
  // remains, ends the walk without a message of its own; it is reported only when no complete list
  // came before it.
  while (size - at >= 28) {
    const uint8_t *l = p + at;
    const uint32_t listSize = Le32(l + 16), headerSize = Le32(l + 20), sigSize = Le32(l + 24);
    if (size - at < listSize) break;
    const std::string which = "malformed signature list " + std::to_string(count + 1) + " (at payload offset " +
                              std::to_string(at) + "): ";
    EFI_GUID type;
    std::memcpy(&type, l, sizeof type);
    if (!IsAcceptedSignatureType(l)) return which + "unknown SignatureType " + FormatGuid(type);
    // The minimum of 45 is the 28-byte list header, a 16-byte owner GUID and one byte of signature
    // data. It also guarantees that at moves forward on every round and that listSize - 28 below
    // is not zero or negative.
    if (listSize < 45 || listSize > kListsMax)
      return which + "SignatureListSize " + std::to_string(listSize) + " outside 45..0x30000";
    if (headerSize != 0) return which + "SignatureHeaderSize " + std::to_string(headerSize) + ", not 0";
    // The zero test must come first, as it keeps the remainder from dividing by zero. For example,
    // a list of 76 bytes with SignatureSize 48 has 76 - 28 = 48 bytes of entries, exactly one
    // entry.
    if (sigSize == 0 || (listSize - 28) % sigSize != 0)
      return which + "SignatureSize " + std::to_string(sigSize) + " does not divide the " +
             std::to_string(listSize - 28) + " bytes of entries";
    // Only the first entry of an X.509 list is parsed. Its certificate follows the 28-byte header
    // and the 16-byte owner, so sigSize must be at least 16 or the length sigSize - 16 would wrap.
    // The divisibility test above already ensures that this entry ends within the list.
    if (std::memcmp(l, &gEfiCertX509Guid, sizeof(EFI_GUID)) == 0) {
      if (sigSize < 16) return which + "SignatureSize " + std::to_string(sigSize) + " leaves no room for an owner";
      CERT_CHECK_REPORT report{};
      // The certificate check draws on the shared work pool. Resetting it first gives the parse
      // the whole pool, and resetting it afterwards leaves nothing allocated behind; the report is
      // a local and outlives the reset.
      PoolReset();
      const bool parsed = CheckCertificateWithReport(l + 28 + 16, sigSize - 16, &report);
      PoolReset();
      if (!parsed)
        return which + "its first X.509 certificate is refused in " + CertPartName(report.Part) + ": " +
               CertRuleName(report.Rule);
    }
    count++;
    at += listSize;
  }
  if (count == 0) return "malformed signature list: the payload holds no complete EFI_SIGNATURE_LIST";
  return "";
}

// The write's signature, checked with the platform's service as the driver
// checks it: the SignedData's digest algorithm, the digest of name, GUID,
// attributes, timestamp and payload, and the signer identity (operation 9,
// a verification that trusts no certificate). The identity, or the reason.
struct SignatureCheck {
  // identity is meaningful only when verified is true; otherwise problem holds the text for the
  // user.
  bool verified = false;
  std::string problem;
  uint8_t identity[32] = {};
};

// The order of the service calls matters: the digest algorithm has to be read from the SignedData
// before the write can be digested, and the digest has to exist before the signer can be verified.
// The caller must have made sure that the service is bound, since the pointer is used without a
// test.
SignatureCheck CheckSignature(const VariableId &id, uint32_t attributes, const uint8_t *time, const uint8_t *cert,
                              size_t certSize, const uint8_t *payload, size_t payloadSize) {
  SignatureCheck r;
  SIGNATURE_SERVICE_PROTOCOL *s = gSecureBoot->SignatureService;
  UINT8 algorithm = 0;
  // The service receives the address of this pointer and may redirect it, so results are read
  // through answer and not from the local buffer.
  UINT8 *answer = &algorithm;
  UINT64 answerSize = 1;
  if (EFI_ERROR(s->CheckSignedData(s, cert, certSize, nullptr, 0, &answer, &answerSize,
                                   SIGNATURE_OP_DIGEST_ALGORITHM, 1)) ||
      answer == nullptr) {
    r.problem = "bad signature: the descriptor's CertData is no PKCS#7 SignedData the signature service reads "
                "(DER, SHA-256/384/512, one RSA signer)";
    return r;
  }
  const EFI_GUID *hash = *answer == SIGNATURE_DIGEST_ALGORITHM_SHA384   ? &gEfiHashAlgorithmSha384Guid
                         : *answer == SIGNATURE_DIGEST_ALGORITHM_SHA512 ? &gEfiHashAlgorithmSha512Guid
                                                                        : &gEfiHashAlgorithmSha256Guid;
  uint8_t attributeBytes[4] = {uint8_t(attributes), uint8_t(attributes >> 8), uint8_t(attributes >> 16),
                               uint8_t(attributes >> 24)};
  // The order and the sizes of the pieces are part of what was signed. The name goes in without
  // its terminating NUL: "PK" contributes 4 bytes, not 6. A change in the order, the widths or the
  // attribute byte order would make every valid signature fail.
  const VOID *pieces[5] = {id.name.data(), &id.guid, attributeBytes, time, payload};
  const UINT64 sizes[5] = {id.name.size() * 2, sizeof(EFI_GUID), 4, 16, payloadSize};
  uint8_t digest[64] = {};
  const UINT64 digestSize = hash == &gEfiHashAlgorithmSha256Guid ? 32 : hash == &gEfiHashAlgorithmSha384Guid ? 48 : 64;
  if (EFI_ERROR(s->ComputeDigest(s, hash, 5, pieces, sizes, digest))) {
    r.problem = "the signature service could not digest the write";
    return r;
  }
  // The same pointer now carries the digest into the call and the signer identity out of it. That
  // is why the size is set again here and then required to be 32.
  answer = digest;
  answerSize = digestSize;
  if (EFI_ERROR(s->CheckSignedData(s, cert, certSize, nullptr, 0, &answer, &answerSize,
                                   SIGNATURE_OP_SIGNER_IDENTITY, 2)) ||
      answer == nullptr || answerSize != 32) {
    r.problem = "bad signature: the SignedData does not sign this name, GUID, attributes, timestamp and value "
                "(they differ from what was signed, or the signature is damaged)";
    return r;
  }
  r.verified = true;
  std::memcpy(r.identity, answer, 32);
  return r;
}

std::string IdentityText(const uint8_t *identity) {
  return HexString(std::span<const uint8_t>(identity, 8)) + "...";
}

}  // namespace

// status must be what the driver returned for exactly this write, and the variable must still be
// as the write met it, because it is looked up again here. An empty result means that no cause
// known here fits. The order of the tests matters, as later steps rely on the sizes and the
// service binding established by earlier ones.
std::string WhyAuthenticatedWriteRefused(DriverSession &session, const VariableId &id, uint32_t attributes,
                                         const std::vector<uint8_t> &data, EFI_STATUS status) {
  const Existing existing = LookUp(id);
  const uint32_t existingKind = existing.found ? existing.attributes & (kTimeBased | kCountBased) : 0;
  const uint32_t requested = attributes & (kTimeBased | kCountBased);

  if ((attributes & kCountBased) && status == EFI_UNSUPPORTED) {
    return "count-based authenticated writes (AW) are never accepted; sign the update as a time-based one (TA, "
           "an EFI_VARIABLE_AUTHENTICATION_2 descriptor)";
  }
  if (requested == 0 && existingKind == 0) return "";
  // A plain delete, with attributes 0, is excluded here and explained by the next test. An example
  // that matches: the variable has TA (0x20) and the write asks for NV+BS+RT (0x7), so no
  // authentication bit is shared.
  if (status == EFI_SECURITY_VIOLATION && existingKind != 0 && attributes != 0 && (existingKind & attributes) == 0) {
    return "the variable is " + std::string(existingKind & kTimeBased ? "time-based (TA)" : "count-based (AW)") +
           " authenticated: every write to it names that attribute and carries its signed descriptor";
  }
  if (status == EFI_SECURITY_VIOLATION && data.empty()) {
    if (attributes == 0)
      return "an authenticated variable is deleted by a signed write of an empty value (set --file with such an "
             ".auth), not by a plain delete";
    return "no data: a time-based authenticated write starts with its EFI_VARIABLE_AUTHENTICATION_2 descriptor";
  }
  // Narrows the missing binding down step by step: the session has no service, SecureBootSetup
  // cannot be read, or it has the wrong size. The last return covers a setup variable that looks
  // right while the binding is still absent.
  if (status == EFI_UNSUPPORTED && !SignatureServiceBound()) {
    if (!session.HasSignatureService()) return "no signature service: the platform was booted without it "
                                               "(--no-signature-service)";
    DriverSession::Value setup;
    const EFI_STATUS s = session.GetVariable({u"SecureBootSetup", gSecureBootVendorGuid}, &setup);
    if (s != EFI_SUCCESS)
      return "no signature service: the platform's start-up found no SecureBootSetup (" +
             FormatGuid(gSecureBootVendorGuid) + "), and without it the driver never binds the service";
    if (setup.data.size() != SECURE_BOOT_SETUP_SIZE)
      return "no signature service: the platform's start-up could not read SecureBootSetup (" +
             std::to_string(setup.data.size()) + " bytes, not 7), and without it the driver never binds the "
             "service";
    return "no signature service is bound yet";
  }
  if (!((attributes | existingKind) & kTimeBased)) return "";
  // CheckSignature below dereferences the bound service, so nothing past this point may run
  // without one.
  if (!SignatureServiceBound()) return "";

  // The descriptor's form.
  const size_t size = data.size();
  const uint8_t *d = data.data();
  if (status == EFI_SECURITY_VIOLATION) {
    if (size < kDescriptorMin)
      return "malformed descriptor: " + std::to_string(size) + (size == 1 ? " byte" : " bytes") +
             " of data, an EFI_VARIABLE_AUTHENTICATION_2 descriptor alone takes 40 (EFI_TIME, "
             "WIN_CERTIFICATE_UEFI_GUID header and CertType)";
    // dwLength counts from offset 16, where the WIN_CERTIFICATE begins, and covers its 8-byte
    // header and the 16-byte CertType, hence the minimum of 24. With 1000 bytes of data it can be
    // at most 984.
    const uint32_t length = Le32(d + 16);
    if (length < 24 || length > size - 16)
      return "malformed descriptor: dwLength " + std::to_string(length) + " is outside 24.." +
             std::to_string(size - 16) + " (the header, the CertType and the SignedData within the data)";
    if (Le16(d + 22) != 0x0EF1)
      return "malformed descriptor: wCertificateType " + Hex32(Le16(d + 22)) + ", not WIN_CERT_TYPE_EFI_GUID (0xEF1)";
    EFI_GUID certType;
    std::memcpy(&certType, d + 24, sizeof certType);
    if (!GuidEqual(&certType, &gEfiCertTypePkcs7Guid))
      return "malformed descriptor: CertType " + FormatGuid(certType) + ", not EFI_CERT_TYPE_PKCS7_GUID";
  }
  // The form tests above run only for EFI_SECURITY_VIOLATION. These bounds are repeated for every
  // other status, because the pointers and subtractions that follow would otherwise leave the data
  // or wrap.
  if (size < kDescriptorMin) return "";
  const uint32_t length = Le32(d + 16);
  if (length < 24 || length > size - 16) return "";
  const uint8_t *cert = d + 40;
  const size_t certSize = length - 24;
  // With 1500 bytes of data and dwLength 1224, the SignedData takes 1200 bytes from offset 40 and
  // the payload is the 260 bytes from offset 1240.
  const uint8_t *payload = d + 16 + length;
  const size_t payloadSize = size - 16 - length;
  // Joins the stored authentication bits to the requested attributes. This value is also what
  // CheckSignature digests, so the append bit is part of the signed content.
  const uint32_t f = existingKind | attributes;
  const bool append = (f & EFI_VARIABLE_APPEND_WRITE) != 0;
  const bool unlocked = UnsignedKeyUpdateAllowed();
  // With unsigned updates allowed, an empty payload for an existing variable is a delete that
  // needs neither a newer timestamp nor, for a private variable, a signature.
  const bool unsignedDelete = unlocked && existing.found && payloadSize == 0;

  // The timestamp.
  if (status == EFI_SECURITY_VIOLATION && !unsignedDelete) {
    EfiTimeBytes time;
    std::memcpy(time.data(), d, 16);
    std::optional<uint64_t> t = EfiTimeToSeconds(time);
    // Looks only at the date and time bytes, 0 to 6; the remaining bytes get their own test below.
    // A zero time that does not convert counts as 0 seconds.
    const bool zero = std::all_of(time.begin(), time.begin() + 7, [](uint8_t b) { return b == 0; });
    if (!t && !append && !zero)
      return "timestamp " + TimeFields(time) + " is no valid date (and not all zero, the time of a new variable)";
    if (!append) {
      if (time[7] || time[8] || time[9] || time[10] || time[11] || time[12] || time[13] || time[14] || time[15])
        return "timestamp " + TimeFields(time) + ": Nanosecond, TimeZone, Daylight and the pad bytes must be 0";
      const uint64_t seconds = t.value_or(0);
      // found has to be tested first: for a new variable AuthCounter is still 0, and an all-zero
      // timestamp would be reported as equal to it.
      if (existing.found && seconds <= existing.auth.AuthCounter)
        return std::string(seconds == existing.auth.AuthCounter ? "equal" : "older") + " timestamp: the write carries " +
               (t ? EfiTimeText(time) : std::string("0000-00-00 00:00:00")) + ", the variable's is " +
               DateOfSeconds(existing.auth.AuthCounter) + " (an update must be newer; only an append may be older)";
    }
  }

  // Which keys decide, and the signature.
  const auto *name = reinterpret_cast<const CHAR16 *>(id.name.c_str());
  const AuthVarClass cls = ClassifyAuthVariable(name, &id.guid);
  if (cls != AuthVarPrivate && !(f & EFI_VARIABLE_NON_VOLATILE) && status == EFI_INVALID_PARAMETER)
    return Utf16ToUtf8(id.name, true) + " is a Secure Boot key variable: it must be non-volatile (NV)";
  // A private variable is verified against its own creator, whatever the enrolled keys are. The
  // key variables are verified only once a platform key is enrolled and unsigned updates are not
  // allowed.
  const bool verify = cls == AuthVarPrivate ? !unsignedDelete : PlatformKeyEnrolled() && !unlocked;
  if (verify && status == EFI_SECURITY_VIOLATION) {
    const SignatureCheck sig = CheckSignature(id, f, d, cert, certSize, payload, payloadSize);
    if (!sig.verified) return sig.problem;
    if (cls == AuthVarPrivate) {
      if (existing.found && std::memcmp(sig.identity, existing.auth.KeyDigest, 32) != 0)
        return "another signer: the variable belongs to the key that created it (identity " +
               IdentityText(existing.auth.KeyDigest) + "), this update is signed by " + IdentityText(sig.identity);
    } else {
      // The signature itself verified, so what remains to name is the signer's lack of trust.
      // Returning here means that the list rules below are reached with EFI_SECURITY_VIOLATION
      // only when no verification was due.
      return ClassKeys(cls);
    }
  }

  // The signature-list rules of the key variables.
  if (cls == AuthVarPrivate || cls == AuthVarOsRecovery || payloadSize == 0) return "";
  if (status != EFI_INVALID_PARAMETER && status != EFI_SECURITY_VIOLATION) return "";
  const std::string problem = SignatureListProblem(payload, payloadSize);
  if (!problem.empty()) return problem;
  if (cls == AuthVarPlatformKey && status == EFI_INVALID_PARAMETER) {
    if (append) return "PK cannot be appended to: the platform key is replaced, never extended";
    size_t lists = 0;
    // Counts complete lists only. A size below 28 stops the loop, since a size of 0 would never
    // advance it. Two lists of 76 bytes in a 152-byte payload move at to 76 and then 152, giving a
    // count of 2.
    for (size_t at = 0; payloadSize - at >= 28;) {
      const uint32_t listSize = Le32(payload + at + 16);
      if (listSize < 28 || listSize > payloadSize - at) break;
      lists++;
      at += listSize;
    }
    if (lists > 1)
      return "a PK payload holds exactly one signature list (one platform key), this one holds " +
             std::to_string(lists);
  }
  return "";
}

}  // namespace varstore::tool
