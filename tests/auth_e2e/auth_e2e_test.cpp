// Authenticated variables end to end: .auth files made by efitools
// (cert-to-efi-sig-list, sign-efi-sig-list) and by openssl go through the
// communication buffer of a booted reference machine whose platform installs
// the signature service on OpenSSL. Counters are read back from the records
// on flash with the tool's store reader, and reboots between steps show that
// values, counters and signers are what the store keeps.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/authenticated_write.h"
#include "auth_fixtures/auth_fixtures.h"
#include "platform/guids.h"
#include "sim/machine.h"
#include "tools/store_view.h"

namespace {

namespace af = auth_fixtures;
namespace fs = std::filesystem;
using af::Bytes;

constexpr UINT32 kNvBsRtTa = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                             EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr UINT32 kAppend = EFI_VARIABLE_APPEND_WRITE;
constexpr EFI_GUID kVendor = {0x5e2a7c10, 0x3b4d, 0x4e6f, {0x80, 0x91, 0xa2, 0xb3, 0xc4, 0xd5, 0xe6, 0xf7}};

uint64_t Seconds(const EFI_TIME &t) {
  UINT64 s = 0;
  EXPECT_EQ(EfiTimeToSeconds(&t, &s), EFI_SUCCESS);
  return s;
}

Bytes Concat(const Bytes &a, const Bytes &b) {
  Bytes r = a;
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

// The signer's RSA modulus (256 bytes, big-endian) from its certificate.
Bytes Modulus(const std::string &signer) {
  const Bytes der = af::CertificateDer(signer);
  const unsigned char *p = der.data();
  X509 *x = d2i_X509(nullptr, &p, long(der.size()));
  EXPECT_NE(x, nullptr);
  BIGNUM *n = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(X509_get0_pubkey(x), OSSL_PKEY_PARAM_RSA_N, &n), 1);
  Bytes out(256);
  EXPECT_EQ(BN_bn2binpad(n, out.data(), int(out.size())), 256);
  BN_free(n);
  X509_free(x);
  return out;
}

// One EFI_SIGNATURE_LIST of EFI_CERT_RSA2048_GUID holding the signer's key.
Bytes Rsa2048List(const std::string &signer) {
  Bytes l(28);
  std::memcpy(l.data(), &gEfiCertRsa2048Guid, 16);
  const uint32_t listSize = 28 + 16 + 256, sigSize = 16 + 256;
  std::memcpy(l.data() + 16, &listSize, 4);
  std::memcpy(l.data() + 24, &sigSize, 4);
  const EFI_GUID owner = af::ListOwner();
  const auto *o = reinterpret_cast<const uint8_t *>(&owner);
  l.insert(l.end(), o, o + 16);
  const Bytes n = Modulus(signer);
  l.insert(l.end(), n.begin(), n.end());
  return l;
}

fs::path EslFile(const std::string &name, const Bytes &bytes) {
  const fs::path p = af::ScratchFile(name);
  af::WriteFileBytes(p, bytes);
  return p;
}

// Offsets inside a DER SignedData of the parts a flip test treats apart.
struct SignedDataParts {
  size_t certBegin = 0, certEnd = 0;      // the [0] certificates
  size_t sigBegin = 0, sigEnd = 0;        // the SignerInfo's encryptedDigest (content)
  size_t attrsBegin = 0, attrsEnd = 0;    // its [0] signed attributes, when present
};

struct Tlv {
  size_t header = 0, length = 0;  // header bytes, content length
  uint8_t tag = 0;
};
Tlv ReadTlv(const Bytes &b, size_t at) {
  Tlv t;
  t.tag = b.at(at);
  const uint8_t first = b.at(at + 1);
  if (first < 0x80) {
    t.header = 2;
    t.length = first;
  } else {
    const size_t n = first & 0x7F;
    for (size_t i = 0; i < n; i++) t.length = t.length << 8 | b.at(at + 2 + i);
    t.header = 2 + n;
  }
  return t;
}

SignedDataParts PartsOf(const Bytes &sd) {
  SignedDataParts p;
  const Tlv outer = ReadTlv(sd, 0);
  size_t at = outer.header;
  const size_t end = outer.header + outer.length;
  Tlv last;
  size_t lastAt = 0;
  while (at < end) {
    const Tlv t = ReadTlv(sd, at);
    if (t.tag == 0xA0) {
      p.certBegin = at;
      p.certEnd = at + t.header + t.length;
    }
    last = t;
    lastAt = at;
    at += t.header + t.length;
  }
  // signerInfos SET { SignerInfo SEQUENCE { version, issuerAndSerial,
  // digestAlgorithm, [0] attributes?, digestEncryptionAlgorithm,
  // encryptedDigest, ... } }
  size_t si = lastAt + last.header;
  const Tlv signerInfo = ReadTlv(sd, si);
  size_t f = si + signerInfo.header;
  for (int field = 0; f < si + signerInfo.header + signerInfo.length; field++) {
    const Tlv t = ReadTlv(sd, f);
    if (t.tag == 0xA0) {
      p.attrsBegin = f;
      p.attrsEnd = f + t.header + t.length;
    }
    if (t.tag == 0x04) {
      p.sigBegin = f + t.header;
      p.sigEnd = f + t.header + t.length;
      break;
    }
    f += t.header + t.length;
  }
  EXPECT_LT(p.sigBegin, p.sigEnd);
  EXPECT_LT(p.certBegin, p.certEnd);
  return p;
}

class AuthEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { Boot(true); }

  void Boot(bool withService) {
    machine_.reset();  // one platform at a time
    machine_ = std::make_unique<sim::Machine>();
    ASSERT_EQ(machine_->Boot(), EFI_SUCCESS);
    if (withService) ASSERT_EQ(machine_->InstallOpenSslSignatureService(), EFI_SUCCESS);
  }

  // A power cycle: only the flash stays; the platform installs its service
  // again.
  void Reboot() {
    ASSERT_EQ(machine_->PowerCycle(), EFI_SUCCESS);
    ASSERT_EQ(machine_->InstallOpenSslSignatureService(), EFI_SUCCESS);
  }

  EFI_STATUS Set(const std::u16string &name, const EFI_GUID &guid, UINT32 attributes, const Bytes &data) {
    return machine_->BootNvram().SetVariable(name, guid, attributes, data);
  }
  EFI_STATUS SetFile(const std::u16string &name, const EFI_GUID &guid, UINT32 attributes, const std::string &file) {
    return Set(name, guid, attributes, af::ReadKeyFile(file));
  }

  std::optional<Bytes> Get(const std::u16string &name, const EFI_GUID &guid) {
    UINT32 attributes = 0;
    Bytes data;
    EFI_STATUS s = machine_->BootNvram().GetVariable(name, guid, &attributes, &data, 0);
    if (s == EFI_BUFFER_TOO_SMALL) s = machine_->BootNvram().GetVariable(name, guid, &attributes, &data, data.size());
    if (s != EFI_SUCCESS) return std::nullopt;
    return data;
  }

  // The AuthCounter in the last record of the variable's chain, as the
  // tool's store reader finds it on the flash. The reader takes the driver's
  // global state, so the machine reboots afterwards.
  std::optional<uint64_t> StoredCounter(const std::u16string &name, const EFI_GUID &guid) {
    const fs::path image = af::ScratchFile("counter.img");
    af::WriteFileBytes(image, machine_->MainAreaBytes());
    std::optional<uint64_t> counter;
    {
      varstore::tool::StoreView view = varstore::tool::StoreView::Open(image.string(), 0);
      const varstore::tool::StoreDump dump = view.Dump("main");
      std::optional<uint64_t> head;
      for (const auto &r : dump.records) {
        if (r.kind == "head" && r.id && r.id->name == name && std::memcmp(&r.id->guid, &guid, 16) == 0) {
          head = r.offset;
          counter = r.authCounter;
        } else if (head && r.kind == "update" && r.head == head) {
          counter = r.authCounter;
        }
      }
    }
    Reboot();
    return counter;
  }

  std::unique_ptr<sim::Machine> machine_;
};

// ---- Private variables (openssl) ------------------------------------------

// A private variable is created with an all-zero timestamp, then rewritten
// only with a later one and only by its creator; appends may carry any time
// and never move the counter back; a reboot keeps value, counter and signer.
TEST_F(AuthEndToEnd, PrivateVariableBelongsToItsCreatorAndOnlyMovesForward) {
  const std::u16string name = u"E2ePrivate";
  const EFI_TIME zero{}, t0 = af::Timestamp("T0"), t1 = af::Timestamp("T1"), t2 = af::Timestamp("T2");
  const Bytes v1 = {1, 2, 3}, v2 = {4, 5}, v3 = {6}, tail = {7, 7};

  ASSERT_EQ(Set(name, kVendor, kNvBsRtTa, af::MakeAuth(name, kVendor, kNvBsRtTa, zero, v1, "db")), EFI_SUCCESS);
  EXPECT_EQ(Get(name, kVendor), v1);
  EXPECT_EQ(StoredCounter(name, kVendor), 0u);

  // Another signer, at a later time: refused.
  EXPECT_EQ(Set(name, kVendor, kNvBsRtTa, af::MakeAuth(name, kVendor, kNvBsRtTa, t1, v2, "other")),
            EFI_SECURITY_VIOLATION);
  // The creator at a later time.
  ASSERT_EQ(Set(name, kVendor, kNvBsRtTa, af::MakeAuth(name, kVendor, kNvBsRtTa, t1, v2, "db")), EFI_SUCCESS);
  EXPECT_EQ(Get(name, kVendor), v2);
  EXPECT_EQ(StoredCounter(name, kVendor), Seconds(t1));

  // Equal, older and zero timestamps are refused, even by the creator.
  for (const EFI_TIME &t : {t1, t0, zero}) {
    EXPECT_EQ(Set(name, kVendor, kNvBsRtTa, af::MakeAuth(name, kVendor, kNvBsRtTa, t, v3, "db")),
              EFI_SECURITY_VIOLATION);
  }
  // An append with an older timestamp is accepted; the counter stays.
  ASSERT_EQ(Set(name, kVendor, kNvBsRtTa | kAppend,
                af::MakeAuth(name, kVendor, kNvBsRtTa | kAppend, t0, tail, "db")),
            EFI_SUCCESS);
  EXPECT_EQ(Get(name, kVendor), Concat(v2, tail));
  EXPECT_EQ(StoredCounter(name, kVendor), Seconds(t1));
  // ... but not by another signer.
  EXPECT_EQ(Set(name, kVendor, kNvBsRtTa | kAppend,
                af::MakeAuth(name, kVendor, kNvBsRtTa | kAppend, t2, tail, "other")),
            EFI_SECURITY_VIOLATION);

  // After the reboots the signer is still the one that created it.
  EXPECT_EQ(Set(name, kVendor, kNvBsRtTa, af::MakeAuth(name, kVendor, kNvBsRtTa, t2, v3, "other")),
            EFI_SECURITY_VIOLATION);
  ASSERT_EQ(Set(name, kVendor, kNvBsRtTa, af::MakeAuth(name, kVendor, kNvBsRtTa, t2, v3, "db")), EFI_SUCCESS);
  Reboot();
  EXPECT_EQ(Get(name, kVendor), v3);
  EXPECT_EQ(StoredCounter(name, kVendor), Seconds(t2));

  // A signed empty update deletes it.
  ASSERT_EQ(Set(name, kVendor, kNvBsRtTa,
                af::MakeAuth(name, kVendor, kNvBsRtTa, af::MakeTime(2025, 1, 1), {}, "db")),
            EFI_SUCCESS);
  EXPECT_EQ(Get(name, kVendor), std::nullopt);
}

// Every flipped byte of an update is refused: the descriptor header (but
// wRevision, which is not checked), the timestamp, the SignedData's signature value and signed attributes, every
// other byte of the SignedData and the payload. The embedded signer
// certificate is the exception the service documents: without a trusted
// certificate only the signer's key is used, so a flip elsewhere in it may
// verify, and then with the same signer identity (the driver compares it
// with the stored one, so an accepted flip is one of the creator's key).
TEST_F(AuthEndToEnd, EveryFlippedByteOfAPrivateUpdateIsRefused) {
  const std::u16string name = u"E2eFlips";
  const Bytes payload = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
  ASSERT_EQ(Set(name, kVendor, kNvBsRtTa, af::MakeAuth(name, kVendor, kNvBsRtTa, af::Timestamp("T0"), payload, "db")),
            EFI_SUCCESS);
  // Each accepted write moves the counter: the next trials use a newer time.
  unsigned n = 0;
  for (bool attributes : {false, true}) {
    SCOPED_TRACE(attributes ? "signed attributes" : "no signed attributes");
    af::SignOptions options;
    options.SignedAttributes = attributes;
    auto fresh = [&] {
      const EFI_TIME t = af::MakeTime(2025, 1, 1, uint8_t(n / 3600), uint8_t(n / 60 % 60), uint8_t(n % 60));
      n++;
      return af::MakeAuth(name, kVendor, kNvBsRtTa, t, payload, "db", options);
    };
    Bytes update = fresh();
    const af::AuthFile parsed = af::ParseAuth(update);
    const SignedDataParts parts = PartsOf(parsed.SignedData);
    if (attributes) EXPECT_LT(parts.attrsBegin, parts.attrsEnd);
    size_t tried = 0, acceptedInCertificate = 0, acceptedRevision = 0;
    for (size_t at = 0; at < update.size(); at++) {
      Bytes flipped = update;
      flipped[at] ^= 0x01;
      const bool inCertificate = at >= 40 + parts.certBegin && at < 40 + parts.certEnd;
      // WIN_CERTIFICATE.wRevision (bytes 20 and 21) is neither signed nor
      // checked: any value is taken.
      const bool revision = at == 20 || at == 21;
      const EFI_STATUS s = Set(name, kVendor, kNvBsRtTa, flipped);
      tried++;
      if (s == EFI_SUCCESS && (inCertificate || revision)) {
        (revision ? acceptedRevision : acceptedInCertificate)++;
        update = fresh();  // the accepted one used up this timestamp
        continue;
      }
      EXPECT_NE(s, EFI_SUCCESS) << "byte " << at << " of " << update.size() << " (SignedData offset "
                                << (at >= 40 ? at - 40 : 0) << ", signature " << 40 + parts.sigBegin << ".."
                                << 40 + parts.sigEnd << ")";
      if (s == EFI_SUCCESS) update = fresh();
    }
    // The unflipped update still goes through: the refusals were the flips'.
    EXPECT_EQ(Set(name, kVendor, kNvBsRtTa, update), EFI_SUCCESS);
    EXPECT_EQ(acceptedRevision, 2u);
    std::printf("[ flips    ] %s: %zu bytes flipped, %zu of the embedded certificate's %zu accepted with the same "
                "signer\n",
                attributes ? "signed attributes" : "no signed attributes", tried, acceptedInCertificate,
                parts.certEnd - parts.certBegin);
  }
  EXPECT_EQ(Get(name, kVendor), payload);
}

// The same for a db update made by sign-efi-sig-list and verified through
// KEK's certificate (a trusted certificate, so the signer's whole
// certificate counts): every byte of the descriptor but wRevision, of the
// signature value and of the payload, and every third byte elsewhere in the
// SignedData, certificate included.
TEST_F(AuthEndToEnd, EveryFlippedByteOfAKekSignedDbUpdateIsRefused) {
  ASSERT_EQ(SetFile(u"KEK", gEfiGlobalVariableGuid, kNvBsRtTa, "KEK.auth"), EFI_SUCCESS);
  ASSERT_EQ(SetFile(u"PK", gEfiGlobalVariableGuid, kNvBsRtTa, "PK.auth"), EFI_SUCCESS);
  const EFI_GUID db = gEfiImageSecurityDatabaseGuid;
  const Bytes update = af::ReadKeyFile("db.auth");
  const af::AuthFile parsed = af::ParseAuth(update);
  const SignedDataParts parts = PartsOf(parsed.SignedData);
  const size_t payloadAt = update.size() - parsed.Payload.size();
  size_t tried = 0;
  for (size_t at = 0; at < update.size(); at++) {
    const bool signature = at >= 40 + parts.sigBegin && at < 40 + parts.sigEnd;
    if (at == 20 || at == 21) continue;  // wRevision: not checked
    if (at >= 40 && at < payloadAt && !signature && at % 3 != 0) continue;
    Bytes flipped = update;
    flipped[at] ^= 0x01;
    tried++;
    EXPECT_NE(Set(u"db", db, kNvBsRtTa, flipped), EFI_SUCCESS)
        << "byte " << at << " (SignedData offset " << at - 40 << ", certificates " << parts.certBegin << ".."
        << parts.certEnd << ", signature " << parts.sigBegin << ".." << parts.sigEnd << ")";
  }
  std::printf("[ flips    ] db.auth: %zu of %zu bytes flipped\n", tried, update.size());
  EXPECT_EQ(Get(u"db", db), std::nullopt);
  EXPECT_EQ(Set(u"db", db, kNvBsRtTa, update), EFI_SUCCESS);
}

// The signature service not yet installed: every authenticated write is
// EFI_UNSUPPORTED; once the platform installs it, the driver's notification
// binds it and the same write is checked and taken.
TEST_F(AuthEndToEnd, WithoutTheServiceUnsupportedThenBoundByItsNotification) {
  Boot(false);
  const std::u16string name = u"E2eLate";
  const Bytes write = af::MakeAuth(name, kVendor, kNvBsRtTa, af::Timestamp("T1"), {9}, "db");
  EXPECT_EQ(Set(name, kVendor, kNvBsRtTa, write), EFI_UNSUPPORTED);
  EXPECT_EQ(SetFile(u"KEK", gEfiGlobalVariableGuid, kNvBsRtTa, "KEK.auth"), EFI_UNSUPPORTED);
  EXPECT_EQ(Get(name, kVendor), std::nullopt);
  ASSERT_EQ(machine_->InstallOpenSslSignatureService(), EFI_SUCCESS);
  EXPECT_EQ(Set(name, kVendor, kNvBsRtTa, write), EFI_SUCCESS);
  EXPECT_EQ(Set(name, kVendor, kNvBsRtTa, af::MakeAuth(name, kVendor, kNvBsRtTa, af::Timestamp("T2"), {8}, "other")),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Get(name, kVendor), Bytes{9});
}

// ---- Secure Boot key variables (efitools) ---------------------------------

// Setup Mode: KEK and then PK go in without a signature check (PK ends
// Setup Mode); from then on db is verified through KEK's certificate, or a
// certificate KEK issued, and never by an unrelated signer.
TEST_F(AuthEndToEnd, DbVerifiedThroughKekAndAppendsFilteredAndCounted) {
  ASSERT_EQ(SetFile(u"KEK", gEfiGlobalVariableGuid, kNvBsRtTa, "KEK.auth"), EFI_SUCCESS);
  ASSERT_EQ(SetFile(u"PK", gEfiGlobalVariableGuid, kNvBsRtTa, "PK.auth"), EFI_SUCCESS);
  Reboot();
  EXPECT_EQ(Get(u"PK", gEfiGlobalVariableGuid), af::ReadKeyFile("PK.esl"));

  const EFI_GUID db = gEfiImageSecurityDatabaseGuid;
  EXPECT_EQ(SetFile(u"db", db, kNvBsRtTa, "db-by-other.auth"), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(SetFile(u"db", db, kNvBsRtTa, "db.auth"), EFI_SUCCESS);
  const Bytes dbEsl = af::ReadKeyFile("db.esl"), db2Esl = af::ReadKeyFile("db2.esl"),
              otherEsl = af::ReadKeyFile("other.esl");
  EXPECT_EQ(Get(u"db", db), dbEsl);
  EXPECT_EQ(StoredCounter(u"db", db), Seconds(af::Timestamp("T1")));
  // A replay of the same update is refused; KEK and PK changes need PK.
  EXPECT_EQ(SetFile(u"db", db, kNvBsRtTa, "db.auth"), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Set(u"KEK", gEfiGlobalVariableGuid, kNvBsRtTa,
                af::SignEfiSigList("KEK", af::KeyFile("KEK.esl"), "KEK", af::TimestampText("T2"))),
            EFI_SECURITY_VIOLATION);

  // Appends: at T2 (db2 added, counter T2), at T0 (other added, counter
  // kept), the same list again at T1 (nothing new: success, nothing written).
  ASSERT_EQ(SetFile(u"db", db, kNvBsRtTa | kAppend, "db-append.auth"), EFI_SUCCESS);
  EXPECT_EQ(Get(u"db", db), Concat(dbEsl, db2Esl));
  ASSERT_EQ(SetFile(u"db", db, kNvBsRtTa | kAppend, "db-append-old.auth"), EFI_SUCCESS);
  const Bytes three = Concat(Concat(dbEsl, db2Esl), otherEsl);
  EXPECT_EQ(Get(u"db", db), three);
  EXPECT_EQ(StoredCounter(u"db", db), Seconds(af::Timestamp("T2")));
  machine_->Flash().ResetCounters();
  EXPECT_EQ(SetFile(u"db", db, kNvBsRtTa | kAppend, "db-append-same.auth"), EFI_SUCCESS);
  EXPECT_EQ(machine_->Flash().MutatingOps(), 0u) << "an append that adds nothing writes nothing";

  // The same lists appended at a newer time: only the counter moves.
  const std::string t3 = "2025-03-01 08:00:00";
  ASSERT_EQ(Set(u"db", db, kNvBsRtTa | kAppend,
                af::SignEfiSigList("db", EslFile("all.esl", three), "KEK", t3, {"-a"})),
            EFI_SUCCESS);
  EXPECT_EQ(Get(u"db", db), three);
  EXPECT_EQ(StoredCounter(u"db", db), Seconds(af::MakeTime(2025, 3, 1, 8)));
  // ... and once more at that very time: nothing is left to write.
  machine_->Flash().ResetCounters();
  EXPECT_EQ(Set(u"db", db, kNvBsRtTa | kAppend,
                af::SignEfiSigList("db", EslFile("db-again.esl", dbEsl), "KEK", t3, {"-a"})),
            EFI_SUCCESS);
  EXPECT_EQ(machine_->Flash().MutatingOps(), 0u) << "an append at the stored time that adds nothing";

  // A list of a known and a new certificate: only the new one is added.
  const Bytes pkEsl = af::ReadKeyFile("PK.esl");
  ASSERT_EQ(Set(u"db", db, kNvBsRtTa | kAppend,
                af::SignEfiSigList("db", EslFile("mixed.esl", Concat(dbEsl, pkEsl)), "KEK", "2025-04-01 00:00:00",
                                   {"-a"})),
            EFI_SUCCESS);
  EXPECT_EQ(Get(u"db", db), Concat(three, pkEsl));

  // A replacement signed by the KEK-issued db2 (trusted through KEK).
  ASSERT_EQ(Set(u"db", db, kNvBsRtTa,
                af::SignEfiSigList("db", af::KeyFile("db.esl"), "db2", "2025-05-01 00:00:00")),
            EFI_SUCCESS);
  Reboot();
  EXPECT_EQ(Get(u"db", db), dbEsl);
  EXPECT_EQ(StoredCounter(u"db", db), Seconds(af::MakeTime(2025, 5, 1)));
}

// Without a KEK, db falls back to the platform key: PK enrolled in Setup
// Mode (unsigned), then db signed by PK only is taken and db signed by the
// (not enrolled) KEK is not; dbx the same way.
TEST_F(AuthEndToEnd, DbThroughThePlatformKeyWithoutKek) {
  const EFI_GUID db = gEfiImageSecurityDatabaseGuid;
  // Setup Mode: PK's own signature is not looked at (signed by "other").
  ASSERT_EQ(Set(u"PK", gEfiGlobalVariableGuid, kNvBsRtTa,
                af::SignEfiSigList("PK", af::KeyFile("PK.esl"), "other", af::TimestampText("T0"))),
            EFI_SUCCESS);
  Reboot();
  EXPECT_EQ(SetFile(u"db", db, kNvBsRtTa, "db.auth"), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(SetFile(u"db", db, kNvBsRtTa, "db-by-pk.auth"), EFI_SUCCESS);
  EXPECT_EQ(Get(u"db", db), af::ReadKeyFile("db.esl"));
  EXPECT_EQ(SetFile(u"dbx", db, kNvBsRtTa, "dbx.auth"), EFI_SECURITY_VIOLATION);  // by KEK
  ASSERT_EQ(Set(u"dbx", db, kNvBsRtTa,
                af::SignEfiSigList("dbx", af::KeyFile("other.esl"), "PK", af::TimestampText("T1"))),
            EFI_SUCCESS);
  // Once PK is enrolled, KEK needs PK's signature.
  EXPECT_EQ(Set(u"KEK", gEfiGlobalVariableGuid, kNvBsRtTa,
                af::SignEfiSigList("KEK", af::KeyFile("KEK.esl"), "KEK", af::TimestampText("T1"))),
            EFI_SECURITY_VIOLATION);
  ASSERT_EQ(SetFile(u"KEK", gEfiGlobalVariableGuid, kNvBsRtTa, "KEK.auth"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"db", db, kNvBsRtTa,
                af::SignEfiSigList("db", af::KeyFile("db2.esl"), "KEK", af::TimestampText("T2"))),
            EFI_SUCCESS);
  EXPECT_EQ(Get(u"db", db), af::ReadKeyFile("db2.esl"));
}

// An EFI_CERT_RSA2048_GUID entry of KEK holding the very key that signed a
// db update never verifies it; the same key as an X.509 entry does.
TEST_F(AuthEndToEnd, Rsa2048EntryOfKekNeverVerifies) {
  const EFI_GUID db = gEfiImageSecurityDatabaseGuid;
  const fs::path rsaOnly = EslFile("kek-rsa.esl", Rsa2048List("KEK"));
  ASSERT_EQ(Set(u"KEK", gEfiGlobalVariableGuid, kNvBsRtTa,
                af::SignEfiSigList("KEK", rsaOnly, "PK", af::TimestampText("T0"))),
            EFI_SUCCESS);
  ASSERT_EQ(SetFile(u"PK", gEfiGlobalVariableGuid, kNvBsRtTa, "PK.auth"), EFI_SUCCESS);
  Reboot();
  EXPECT_EQ(Get(u"KEK", gEfiGlobalVariableGuid), Rsa2048List("KEK"));
  EXPECT_EQ(SetFile(u"db", db, kNvBsRtTa, "db.auth"), EFI_SECURITY_VIOLATION);
  // KEK's X.509 certificate appended (signed by PK): now db.auth verifies.
  ASSERT_EQ(Set(u"KEK", gEfiGlobalVariableGuid, kNvBsRtTa | kAppend,
                af::SignEfiSigList("KEK", af::KeyFile("KEK.esl"), "PK", af::TimestampText("T2"), {"-a"})),
            EFI_SUCCESS);
  EXPECT_EQ(Get(u"KEK", gEfiGlobalVariableGuid), Concat(Rsa2048List("KEK"), af::ReadKeyFile("KEK.esl")));
  EXPECT_EQ(SetFile(u"db", db, kNvBsRtTa, "db.auth"), EFI_SUCCESS);
}

}  // namespace
