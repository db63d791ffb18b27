// secureboot and enroll: the Secure Boot state of an image as the booted
// driver holds it, and the enrolment of signed key updates through it.
//
// secureboot boots the driver on the image (tools/driver_session.h) and
// reads through the communication buffer, as the operating system reads:
//   * the mode: the first byte of "DeploymentModeNv" under
//     {97E8965F-C761-4F48-B6E4-9FFA9CB2A2D6} (0 User, 1 Setup, 2 Audit,
//     3 Deployed); the driver loads its mode from that variable at start-up
//     and holds User Mode when it is absent, so that is what an absent one
//     shows (with the reason);
//   * SetupMode, SecureBoot and VendorKeys (EFI global variables; one byte
//     each): an absent one prints "absent" and null in JSON, since no value
//     is not the value 0;
//   * whether a PK is enrolled: "PK" exists with a time-based or
//     count-based authenticated-write attribute (a PK stored without one is
//     not counted by the driver);
//   * every entry of PK, KEK (EFI global) and db, dbx (image security
//     database GUID): owner, signature type by name, for X.509 certificates
//     subject, issuer and the SHA-256 fingerprint of the DER, for hashes the
//     hash. A malformed signature list is shown where it starts, as an entry
//     with an "error", with one warning line on stderr; the entries before it
//     are kept and the walk goes on with the next list whenever the broken
//     list's size can be trusted.
//
// enroll installs the platform's signature service (sim's OpenSSL one) and
// sends signed updates (EFI_VARIABLE_AUTHENTICATION_2 descriptors
// followed by the signature lists, as sign-efi-sig-list writes them) with
// NV+BS+RT+TA (+AP with --append), in the order a platform owner enrols:
// db, dbx, KEK, then PK, since the PK write ends Setup Mode and every later
// key write then needs a signature. Every given variable is sent and its
// status printed; the image is written only when all of them were taken.
// Unlike import, which skips what the image already holds and so can simply
// be run again, an enrolment cannot be repeated over a partial one (a
// time-based write must carry a newer timestamp than the stored one, and the
// PK write changes the mode), so a partial enrolment is never saved: the
// user fixes the refused file and runs the same command again.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/guids.h"
#include "sim/machine.h"
#include "tools/command.h"
#include "tools/driver_session.h"
#include "tools/efi_time.h"
#include "tools/image_file.h"
#include "tools/image_options.h"
#include "tools/output_format.h"
#include "tools/var_naming.h"

namespace varstore::tool {
namespace {

using OrderedJson = nlohmann::ordered_json;

const VariableId kDeploymentModeNv{u"DeploymentModeNv", gDeploymentModeNvGuid};
const VariableId kVendorKeysNv{u"VendorKeysNv", gVendorKeysNvGuid};
const VariableId kSetupMode{u"SetupMode", gEfiGlobalVariableGuid};
const VariableId kSecureBoot{u"SecureBoot", gEfiGlobalVariableGuid};
const VariableId kVendorKeys{u"VendorKeys", gEfiGlobalVariableGuid};

struct KeyVariable {
  const char *label;
  VariableId id;
};
// The order secureboot shows them in: the hierarchy from the top.
const KeyVariable kKeyVariables[] = {
    {"PK", {u"PK", gEfiGlobalVariableGuid}},
    {"KEK", {u"KEK", gEfiGlobalVariableGuid}},
    {"db", {u"db", gEfiImageSecurityDatabaseGuid}},
    {"dbx", {u"dbx", gEfiImageSecurityDatabaseGuid}},
};

constexpr uint32_t kAuthenticatedAttributes =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

bool SameGuid(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

uint32_t Le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

EFI_GUID GuidAt(const uint8_t *p) {
  EFI_GUID g;
  std::memcpy(&g, p, sizeof g);
  return g;
}

std::string Plural(size_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// ---- Signature lists ----------------------------------------------------------------

// EFI_SIGNATURE_LIST: SignatureType (GUID), SignatureListSize, SignatureHeaderSize,
// SignatureSize (u32 each), the header, then the signatures, each an owner
// GUID and SignatureSize - 16 bytes of data.
constexpr size_t kListHeaderSize = 28;
constexpr size_t kOwnerSize = 16;

enum class Content { Certificate, Hash, Data };

struct SignatureType {
  const EFI_GUID *guid;
  const char *name;
  Content content;
  size_t dataSize;        // bytes after the owner; 0: any (certificates)
  const char *hashName;   // Content::Hash: the digest the entry holds
  size_t hashSize;        // its bytes (the first of the data); the rest is the revocation time
};

// The signature types of platform/guids.h, by their UEFI names.
const SignatureType kSignatureTypes[] = {
    {&gEfiCertX509Guid, "X509", Content::Certificate, 0, nullptr, 0},
    {&gEfiCertSha256Guid, "SHA256", Content::Hash, 32, "sha256", 32},
    {&gEfiCertRsa2048Guid, "RSA2048", Content::Data, 256, nullptr, 0},
    {&gEfiCertRsa2048Sha256Guid, "RSA2048_SHA256", Content::Hash, 32, "sha256", 32},
    {&gEfiCertRsa2048Sha1Guid, "RSA2048_SHA1", Content::Hash, 20, "sha1", 20},
    {&gEfiCertX509Sha256Guid, "X509_SHA256", Content::Hash, 32 + 16, "sha256", 32},
    {&gEfiCertX509Sha384Guid, "X509_SHA384", Content::Hash, 48 + 16, "sha384", 48},
    {&gEfiCertX509Sha512Guid, "X509_SHA512", Content::Hash, 64 + 16, "sha512", 64},
    {&gEfiCertExternalManagementGuid, "EXTERNAL_MANAGEMENT", Content::Data, 1, nullptr, 0},
};

const SignatureType *TypeOf(const EFI_GUID &guid) {
  for (const SignatureType &t : kSignatureTypes) {
    if (SameGuid(*t.guid, guid)) return &t;
  }
  return nullptr;
}

std::string TypeName(const EFI_GUID &guid) {
  const SignatureType *t = TypeOf(guid);
  return t ? t->name : FormatGuid(guid);
}

// One signature of a list, or (owner unset) a list that could not be read.
struct SignatureEntry {
  std::optional<EFI_GUID> owner;
  std::optional<EFI_GUID> type;
  std::optional<std::string> subject, issuer, sha256;
  std::string hashName;  // a hash other than SHA-256: its name and value
  std::optional<std::string> hash;
  std::optional<std::string> data;        // types that hold neither a certificate nor a hash
  std::optional<EfiTimeBytes> revocation;  // X509_SHA*: the time of revocation
  std::string error;
};

std::string Sha256Hex(const uint8_t *p, size_t n) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(p, n, md, &length, EVP_sha256(), nullptr) != 1) Fail("SHA-256 failed (OpenSSL)");
  return HexString({md, length});
}

// Subject and issuer as one line, RDNs in certificate order, UTF-8 kept:
// "C=US, O=Microsoft Corporation, CN=Microsoft Corporation KEK CA 2011", the
// form mokutil and openssl x509 -text print.
std::string NameText(const X509_NAME *name) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  const unsigned long flags = XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_FN_SN | (ASN1_STRFLGS_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, flags) < 0) return "";
  char *text = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &text);
  return std::string(text, static_cast<size_t>(n));
}

void DescribeCertificate(const uint8_t *p, size_t n, SignatureEntry &e) {
  const unsigned char *at = p;
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &at, static_cast<long>(n)), X509_free);
  if (!cert) {
    e.sha256 = Sha256Hex(p, n);
    e.error = "not a DER X.509 certificate (" + Plural(n, "byte", "bytes") + ")";
    return;
  }
  const size_t der = static_cast<size_t>(at - p);
  e.subject = NameText(X509_get_subject_name(cert.get()));
  e.issuer = NameText(X509_get_issuer_name(cert.get()));
  e.sha256 = Sha256Hex(p, der);
  if (der < n) e.error = Plural(n - der, "byte", "bytes") + " after the certificate's DER";
}

void DescribeSignature(const SignatureType *type, const uint8_t *p, size_t n, SignatureEntry &e) {
  if (type == nullptr) {
    e.data = HexString({p, n});
    return;
  }
  if (type->content == Content::Certificate) {
    DescribeCertificate(p, n, e);
    return;
  }
  if (n != type->dataSize) {
    e.data = HexString({p, n});
    e.error = std::string(type->name) + " entry of " + Plural(n, "byte", "bytes") + " (" +
              std::to_string(type->dataSize) + " expected)";
    return;
  }
  if (type->content == Content::Data) {
    e.data = HexString({p, n});
    return;
  }
  const std::string digest = HexString({p, type->hashSize});
  if (std::strcmp(type->hashName, "sha256") == 0) {
    e.sha256 = digest;
  } else {
    e.hashName = type->hashName;
    e.hash = digest;
  }
  if (n > type->hashSize) {
    EfiTimeBytes t{};
    std::memcpy(t.data(), p + type->hashSize, t.size());
    e.revocation = t;
  }
}

struct KeyList {
  bool present = false;
  uint32_t attributes = 0;
  size_t lists = 0;
  std::vector<SignatureEntry> entries;
  size_t errors = 0;
};

SignatureEntry ListError(size_t at, const std::optional<EFI_GUID> &type, const std::string &what) {
  SignatureEntry e;
  e.type = type;
  e.error = "signature list at offset " + HexNumber(at) + ": " + what;
  return e;
}

// Walks the EFI_SIGNATURE_LISTs of a variable's data. A list whose size
// cannot be trusted ends the walk; one whose size is sound but whose inside
// is not is reported and stepped over.
KeyList ParseSignatureLists(const std::vector<uint8_t> &data) {
  KeyList out;
  size_t at = 0;
  while (at < data.size()) {
    const size_t left = data.size() - at;
    if (left < kListHeaderSize) {
      out.entries.push_back(ListError(at, std::nullopt,
                                      Plural(left, "byte", "bytes") + " left, too few for a list header (28 bytes)"));
      break;
    }
    const uint8_t *list = data.data() + at;
    const EFI_GUID type = GuidAt(list);
    const uint32_t listSize = Le32(list + 16), headerSize = Le32(list + 20), signatureSize = Le32(list + 24);
    out.lists++;
    if (listSize < kListHeaderSize || listSize > left) {
      out.entries.push_back(ListError(at, type,
                                      "SignatureListSize " + HexNumber(listSize) +
                                          (listSize < kListHeaderSize ? " is smaller than the 28-byte list header"
                                                                      : " runs past the variable's end (" +
                                                                            Plural(left, "byte", "bytes") + " left)")));
      break;
    }
    const size_t body = listSize - kListHeaderSize;
    std::string bad;
    if (headerSize > body) {
      bad = "SignatureHeaderSize " + HexNumber(headerSize) + " runs past the list";
    } else if (signatureSize < kOwnerSize) {
      bad = "SignatureSize " + HexNumber(signatureSize) + " is smaller than the 16-byte owner GUID";
    } else if ((body - headerSize) % signatureSize != 0) {
      bad = Plural(body - headerSize, "byte", "bytes") + " of signatures, not a multiple of SignatureSize " +
            HexNumber(signatureSize);
    } else if (body == headerSize) {
      bad = "no signatures";
    }
    if (!bad.empty()) {
      out.entries.push_back(ListError(at, type, bad));
    } else {
      const SignatureType *known = TypeOf(type);
      for (size_t s = kListHeaderSize + headerSize; s < listSize; s += signatureSize) {
        SignatureEntry e;
        e.type = type;
        e.owner = GuidAt(list + s);
        DescribeSignature(known, list + s + kOwnerSize, signatureSize - kOwnerSize, e);
        out.entries.push_back(std::move(e));
      }
    }
    at += listSize;
  }
  for (const SignatureEntry &e : out.entries) out.errors += !e.error.empty();
  return out;
}

// ---- The state the driver holds ---------------------------------------------------

const char *const kModeNames[] = {"User", "Setup", "Audit", "Deployed"};

struct SecureBootState {
  std::optional<uint8_t> deploymentModeNv;  // the stored byte
  std::optional<uint8_t> vendorKeysNv;
  bool vendorKeysNvVisible = true;
  std::optional<uint8_t> setupMode, secureBoot, vendorKeys;
  bool pkEnrolled = false;
  std::vector<std::pair<const KeyVariable *, KeyList>> keys;

  // What the driver loads at start-up: DeploymentModeNv, or User Mode.
  uint8_t Mode() const { return deploymentModeNv.value_or(0); }
  bool KnownMode() const { return Mode() < std::size(kModeNames); }
};

// The first data byte of a variable; none when it does not exist (or holds
// nothing). Any other answer of the driver is a failure.
std::optional<uint8_t> ReadByte(DriverSession &session, const VariableId &id) {
  DriverSession::Value v;
  const EFI_STATUS s = session.GetVariable(id, &v);
  if (s == EFI_NOT_FOUND) return std::nullopt;
  if (s != EFI_SUCCESS) Fail("GetVariable " + EfivarName(id) + ": " + StatusName(s));
  if (v.data.empty()) return std::nullopt;
  return v.data[0];
}

SecureBootState ReadState(DriverSession &session, const std::string &phase) {
  SecureBootState st;
  st.deploymentModeNv = ReadByte(session, kDeploymentModeNv);
  // VendorKeysNv has no runtime access: after exit-boot-services its absence
  // says nothing.
  st.vendorKeysNvVisible = phase != "runtime";
  if (st.vendorKeysNvVisible) st.vendorKeysNv = ReadByte(session, kVendorKeysNv);
  st.setupMode = ReadByte(session, kSetupMode);
  st.secureBoot = ReadByte(session, kSecureBoot);
  st.vendorKeys = ReadByte(session, kVendorKeys);
  for (const KeyVariable &k : kKeyVariables) {
    DriverSession::Value v;
    const EFI_STATUS s = session.GetVariable(k.id, &v);
    KeyList list;
    if (s == EFI_SUCCESS) {
      list = ParseSignatureLists(v.data);
      list.present = true;
      list.attributes = v.attributes;
    } else if (s != EFI_NOT_FOUND) {
      Fail("GetVariable " + EfivarName(k.id) + ": " + StatusName(s));
    }
    // The driver counts a PK as enrolled only when it is an authenticated
    // variable, whatever its data.
    if (std::string(k.label) == "PK") st.pkEnrolled = list.present && (list.attributes & kAuthenticatedAttributes) != 0;
    st.keys.emplace_back(&k, std::move(list));
  }
  return st;
}

std::string ModeText(const SecureBootState &st) {
  if (!st.deploymentModeNv) return "User Mode (DeploymentModeNv absent: the driver starts in User Mode)";
  if (!st.KnownMode()) {
    return "unknown (DeploymentModeNv = " + HexNumber(*st.deploymentModeNv, 2) +
           ": no mode the driver changes from or to)";
  }
  return std::string(kModeNames[st.Mode()]) + " Mode (DeploymentModeNv = " + std::to_string(st.Mode()) + ")";
}

std::string ByteText(const std::optional<uint8_t> &b) { return b ? std::to_string(*b) : "absent"; }

OrderedJson ByteJson(const std::optional<uint8_t> &b) { return b ? OrderedJson(*b) : OrderedJson(nullptr); }

OrderedJson EntryJson(const SignatureEntry &e) {
  auto text = [](const std::optional<std::string> &s) { return s ? OrderedJson(*s) : OrderedJson(nullptr); };
  OrderedJson j = {{"owner", e.owner ? OrderedJson(FormatGuid(*e.owner)) : OrderedJson(nullptr)},
            {"type", e.type ? OrderedJson(TypeName(*e.type)) : OrderedJson(nullptr)},
            {"subject", text(e.subject)},
            {"issuer", text(e.issuer)},
            {"sha256", text(e.sha256)}};
  // Only where the five keys cannot carry an entry.
  if (e.hash) j[e.hashName] = *e.hash;
  if (e.data) j["data"] = *e.data;
  if (!e.error.empty()) j["error"] = e.error;
  return j;
}

void PrintEntries(const KeyList &list, CommandIo &io) {
  size_t n = 0;
  for (const SignatureEntry &e : list.entries) {
    if (!e.owner) {
      io.out << "  malformed: " << e.error << '\n';
      continue;
    }
    io.out << "  " << ++n << ". " << TypeName(*e.type) << ", owner " << FormatGuid(*e.owner) << '\n';
    if (e.subject) io.out << "     subject: " << *e.subject << '\n';
    if (e.issuer) io.out << "     issuer:  " << *e.issuer << '\n';
    if (e.sha256) io.out << "     sha256:  " << *e.sha256 << '\n';
    if (e.hash) io.out << "     " << e.hashName << ":  " << *e.hash << '\n';
    if (e.revocation) {
      const bool always = std::all_of(e.revocation->begin(), e.revocation->end(), [](uint8_t b) { return b == 0; });
      io.out << "     revoked: " << (always ? "always (no time of revocation)" : EfiTimeText(*e.revocation)) << '\n';
    }
    if (e.data) io.out << "     data:    " << *e.data << '\n';
    if (!e.error.empty()) io.out << "     malformed: " << e.error << '\n';
  }
}

void PrintState(const SecureBootState &st, CommandIo &io) {
  io.out << "mode:        " << ModeText(st) << '\n';
  io.out << "SetupMode:   " << ByteText(st.setupMode) << '\n';
  io.out << "SecureBoot:  " << ByteText(st.secureBoot) << '\n';
  io.out << "VendorKeys:  " << ByteText(st.vendorKeys);
  if (!st.vendorKeys && st.vendorKeysNvVisible) {
    io.out << (st.vendorKeysNv ? " (VendorKeysNv = " + std::to_string(*st.vendorKeysNv) + ")"
                               : " (VendorKeysNv absent: the driver holds 1)");
  }
  io.out << '\n';
  const KeyList &pk = st.keys.front().second;
  io.out << "PK enrolled: " << (st.pkEnrolled ? "yes" : "no");
  if (pk.present && !st.pkEnrolled) {
    io.out << " (PK is stored with " << FormatAttributeNames(pk.attributes)
           << ", without an authenticated-write attribute)";
  }
  io.out << '\n';
  if (st.KnownMode()) {
    if (st.Mode() == 1 && st.pkEnrolled) io.out << "note: Setup Mode with a PK enrolled\n";
    if ((st.Mode() == 0 || st.Mode() == 3) && !st.pkEnrolled) {
      io.out << "note: " << kModeNames[st.Mode()] << " Mode without an enrolled PK\n";
    }
  }
  for (const auto &[key, list] : st.keys) {
    io.out << key->label << ": ";
    if (!list.present) {
      io.out << "absent\n";
      continue;
    }
    const size_t signatures = list.entries.size() - std::count_if(list.entries.begin(), list.entries.end(),
                                                                  [](const SignatureEntry &e) { return !e.owner; });
    io.out << Plural(signatures, "entry", "entries") << " in " << Plural(list.lists, "list", "lists") << " ("
           << FormatAttributeNames(list.attributes) << ")\n";
    PrintEntries(list, io);
  }
}

OrderedJson StateJson(const SecureBootState &st) {
  static const char *const kJsonModes[] = {"user", "setup", "audit", "deployed"};
  OrderedJson keys = OrderedJson::object();
  for (const auto &[key, list] : st.keys) {
    OrderedJson entries = OrderedJson::array();
    for (const SignatureEntry &e : list.entries) entries.push_back(EntryJson(e));
    keys[key->label] = std::move(entries);
  }
  return {{"mode", st.KnownMode() ? OrderedJson(kJsonModes[st.Mode()]) : OrderedJson(nullptr)},
          {"setup_mode", ByteJson(st.setupMode)},
          {"secure_boot", ByteJson(st.secureBoot)},
          {"vendor_keys", ByteJson(st.vendorKeys)},
          {"pk_enrolled", st.pkEnrolled},
          {"keys", std::move(keys)}};
}

// The driver's view is the point of this command: an image the start-up
// would format is refused rather than shown formatted.
std::unique_ptr<DriverSession> BootOn(const std::string &path, const BootOptions &boot) {
  NvramImageFile file = ReadNvramImageFile(path);
  if (!file.warning.empty()) BadInput(path + ": " + file.warning + " (the driver would format it)");
  return DriverSession::Open(path, std::move(file), boot);
}

struct SecureBootOptions {
  ImageOptions image;
  BootOptions boot;
};

void RunSecureBoot(const SecureBootOptions &o, CommandIo &io) {
  const std::unique_ptr<DriverSession> session = BootOn(o.image.image, BootOptionsFor(o.image, o.boot));
  const SecureBootState st = ReadState(*session, o.boot.phase);
  for (const auto &[key, list] : st.keys) {
    if (list.errors) {
      io.err << "varstore: warning: " << key->label << " holds "
             << Plural(list.errors, "malformed entry", "malformed entries") << " (shown with the error)\n";
    }
  }
  if (o.image.json) {
    io.out << StateJson(st).dump(2) << '\n';
  } else {
    PrintState(st, io);
  }
}

// ---- enroll -------------------------------------------------------------------------

struct EnrollOptions {
  std::string image;
  std::optional<std::string> pk, kek, db, dbx;
  bool append = false;
  bool dryRun = false;
  bool force = false;
  BootOptions boot;
};

// EFI_VARIABLE_AUTHENTICATION_2: a 16-byte EFI_TIME, then a
// WIN_CERTIFICATE_UEFI_GUID (u32 dwLength, u16 wRevision, u16
// wCertificateType = WIN_CERT_TYPE_EFI_GUID, CertType = EFI_CERT_TYPE_PKCS7_GUID,
// the PKCS#7 data) whose dwLength covers the header and the signature; the
// signature lists follow.
constexpr size_t kTimeSize = 16;
constexpr size_t kWinCertificateHeader = 24;
constexpr uint16_t kWinCertTypeEfiGuid = 0x0EF1;

struct SignedUpdate {
  const KeyVariable *key;
  std::string file;
  std::vector<uint8_t> bytes;
  size_t payload = 0;  // bytes of signature lists after the descriptor
};

// Reads an update file and checks that it is a signed descriptor, so that a
// signature list given in its place (an .esl for an .auth) is named as such
// instead of being sent and refused with a bare status.
SignedUpdate ReadSignedUpdate(const KeyVariable &key, const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) BadInput("cannot read " + path + ": " + std::strerror(errno));
  SignedUpdate u{&key, path, {std::istreambuf_iterator<char>(f), {}}, 0};
  if (f.bad()) BadInput("cannot read " + path);
  const std::string notSigned = path + ": not a signed update for " + key.label +
                                " (EFI_VARIABLE_AUTHENTICATION_2, as sign-efi-sig-list writes it): ";
  if (u.bytes.size() < kTimeSize + kWinCertificateHeader) {
    BadInput(notSigned + Plural(u.bytes.size(), "byte", "bytes") + ", too few for the descriptor");
  }
  const uint8_t *cert = u.bytes.data() + kTimeSize;
  const uint32_t length = Le32(cert);
  const uint16_t certType = uint16_t(cert[6] | cert[7] << 8);
  if (certType != kWinCertTypeEfiGuid || !SameGuid(GuidAt(cert + 8), gEfiCertTypePkcs7Guid)) {
    BadInput(notSigned + "no PKCS#7 WIN_CERTIFICATE_UEFI_GUID after the timestamp");
  }
  if (length < kWinCertificateHeader || length > u.bytes.size() - kTimeSize) {
    BadInput(notSigned + "its certificate length " + HexNumber(length) + " does not fit the file");
  }
  u.payload = u.bytes.size() - kTimeSize - length;
  return u;
}

std::string CurrentModeName(DriverSession &session) {
  const std::optional<uint8_t> b = ReadByte(session, kDeploymentModeNv);
  const uint8_t mode = b.value_or(0);
  return mode < std::size(kModeNames) ? kModeNames[mode] : "unknown (" + HexNumber(mode, 2) + ")";
}

void RunEnroll(const EnrollOptions &o, CommandIo &io) {
  // The order of enrolment: the signature databases, then KEK, then PK.
  const std::pair<const std::optional<std::string> *, const KeyVariable *> order[] = {
      {&o.db, &kKeyVariables[2]}, {&o.dbx, &kKeyVariables[3]}, {&o.kek, &kKeyVariables[1]}, {&o.pk, &kKeyVariables[0]}};
  std::vector<SignedUpdate> updates;
  for (const auto &[file, key] : order) {
    if (*file) updates.push_back(ReadSignedUpdate(*key, **file));
  }
  if (updates.empty()) BadInput("enroll: give at least one of --db, --dbx, --kek, --pk");
  if (!o.dryRun) RequireWritable(o.image, o.force);

  const uint32_t attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                              EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS |
                              (o.append ? EFI_VARIABLE_APPEND_WRITE : 0u);
  const std::unique_ptr<DriverSession> session = DriverSession::OpenForWrite(o.image, o.boot);
  // The reference platform's signature service, as its firmware installs it
  // during every boot: without it the driver refuses every authenticated
  // write, in Setup Mode too.
  if (const EFI_STATUS s = session->Machine().InstallOpenSslSignatureService(); EFI_ERROR(s)) {
    Fail("enroll: the signature service could not be installed: " + StatusName(s));
  }
  const std::string before = CurrentModeName(*session);

  TextTable table({"STATUS", "VARIABLE", "ATTRIBUTES", "FILE", ""});
  std::string refused;
  size_t failed = 0;
  for (const SignedUpdate &u : updates) {
    const EFI_STATUS s = session->SetVariable(u.key->id, attributes, u.bytes);
    if (EFI_ERROR(s)) {
      failed++;
      refused += (refused.empty() ? "" : ", ") + std::string(u.key->label) + " " + StatusName(s);
    }
    // A signed update without lists deletes the variable, or appends nothing.
    const std::string what = u.payload != 0 ? Plural(u.payload, "byte", "bytes") + " of signature lists"
                             : o.append     ? std::string("empty: appends nothing")
                                            : "empty: deletes " + std::string(u.key->label);
    table.Add({StatusName(s), EfivarName(u.key->id), FormatAttributeNames(attributes), u.file, what});
  }
  table.Write(io.out);
  io.out << "mode: " << before << " before, " << CurrentModeName(*session) << " after\n";

  const std::string total = std::to_string(updates.size());
  if (failed) {
    io.out << failed << " of " << total << " refused; " << o.image << " not changed\n";
    Fail("enroll: " + refused + "; " + o.image + " not changed");
  }
  if (o.dryRun) {
    io.out << total << " of " << total << " would be taken; dry run, " << o.image << " not changed\n";
    return;
  }
  session->Save();
  io.out << total << " of " << total << " taken; " << o.image << " written\n";
}

}  // namespace

void RegisterSecureBootCommands(CLI::App &app, CommandIo &io) {
  {
    auto o = std::make_shared<SecureBootOptions>();
    CLI::App *cmd = app.add_subcommand(
        "secureboot", "boot the driver on the image and show its Secure Boot mode, mode variables and keys");
    AddImageOptions(cmd, o->image);
    AddBootOptions(cmd, o->boot);
    cmd->callback([o, &io] { RunSecureBoot(*o, io); });
  }
  {
    auto o = std::make_shared<EnrollOptions>();
    CLI::App *cmd = app.add_subcommand(
        "enroll", "boot the driver on the image and write signed key updates in order: db, dbx, KEK, PK");
    cmd->add_option("IMAGE", o->image, "NVRAM image: one area, or a main and a backup area back to back")
        ->required()
        ->type_name("FILE");
    cmd->add_option("--pk", o->pk, "signed update of PK (written last)")->type_name("FILE");
    cmd->add_option("--kek", o->kek, "signed update of KEK")->type_name("FILE");
    cmd->add_option("--db", o->db, "signed update of db")->type_name("FILE");
    cmd->add_option("--dbx", o->dbx, "signed update of dbx")->type_name("FILE");
    cmd->add_flag("--append", o->append, "append the lists to the variables' (EFI_VARIABLE_APPEND_WRITE)");
    cmd->add_flag("--dry-run", o->dryRun, "do the writes on the simulated flash, report them, leave the file untouched");
    cmd->add_flag("--force", o->force, "write the image even when its mode does not allow it (the mode is kept)");
    AddBootOptions(cmd, o->boot);
    cmd->callback([o, &io] { RunEnroll(*o, io); });
  }
}

}  // namespace varstore::tool
