// Authenticated-write benchmarks on the reference machine (boot-time side
// through the communication buffer, the simulator's OpenSSL signature
// service):
//
// - BM_AuthenticatedWrite: a time-based update of a private variable
//   (signed by the "db" test key, each with a later timestamp) against
//   BM_PlainWrite, the plain update of a variable with a payload of the same
//   size, and BM_SignatureVerification, one verification of such an update
//   through the same service alone (the signer-identity operation the
//   driver asks for). The figure: auth / (plain + verification).
// - BM_DbAppend: an append of 100 SHA-256 hashes to a db of N hashes in
//   Setup Mode (no signature needed); the driver filters the hashes already
//   enrolled out of every append, so the cost grows with N.
//
// Signatures are made before the timed loop, in-process with libcrypto's
// PKCS7_sign over the same bundle `openssl smime -sign -binary -noattr`
// signs, with the keys scripts/make_test_keys makes; the loop only writes.
// As in store_size_bench.cpp, the machine is made again outside the timing
// every few writes: each update programs one record behind the chain of the
// variable's earlier values, and a write walks to the chain's end, so
// without a restart the figure would measure the chain's length. The area
// is large enough that no reclaim falls inside the timing either (reclaims
// have benches of their own).
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/guids.h"
#include "platform/signature_service.h"
#include "sim/machine.h"
#include "sim/openssl_signature_service.h"
#include "tests/auth_fixtures/auth_fixtures.h"

namespace af = auth_fixtures;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr UINT32 kNvBsRt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kNvBsRtTa = kNvBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr UINT32 kAppend = EFI_VARIABLE_APPEND_WRITE;
constexpr EFI_GUID kVendor = {0x3B1E6D50, 0x8C2F, 0x4E71, {0x9A, 0x05, 0x6D, 0x21, 0xC4, 0x7E, 0x10, 0xB2}};
const std::u16string kPrivateName = u"BenchPrivate";
const std::u16string kPlainName = u"BenchPlain";

// ---- Signing ----

// The test key pair of one signer, loaded once.
class Signer {
 public:
  explicit Signer(const std::string &name) {
    const Bytes key = af::ReadKeyFile(name + ".key");
    const Bytes crt = af::ReadKeyFile(name + ".crt");
    BIO *kb = BIO_new_mem_buf(key.data(), (int)key.size());
    BIO *cb = BIO_new_mem_buf(crt.data(), (int)crt.size());
    key_ = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    cert_ = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    BIO_free(cb);
    if (key_ == nullptr || cert_ == nullptr) throw std::runtime_error("cannot read the " + name + " test key");
  }
  ~Signer() {
    EVP_PKEY_free(key_);
    X509_free(cert_);
  }
  Signer(const Signer &) = delete;
  Signer &operator=(const Signer &) = delete;

  // The bare SignedData over message (detached, SHA-256, no signed
  // attributes), as an .auth file carries it.
  Bytes SignDetached(const Bytes &message) const {
    BIO *in = BIO_new_mem_buf(message.data(), (int)message.size());
    const int flags = PKCS7_DETACHED | PKCS7_BINARY | PKCS7_NOATTR | PKCS7_NOSMIMECAP | PKCS7_PARTIAL;
    PKCS7 *p7 = PKCS7_sign(nullptr, nullptr, nullptr, nullptr, flags);
    bool ok = p7 != nullptr && PKCS7_sign_add_signer(p7, cert_, key_, EVP_sha256(), flags) != nullptr &&
              PKCS7_final(p7, in, flags) == 1;
    Bytes der;
    if (ok) {
      unsigned char *out = nullptr;
      const int n = i2d_PKCS7(p7, &out);
      ok = n > 0;
      if (ok) der.assign(out, out + n);
      OPENSSL_free(out);
    }
    PKCS7_free(p7);
    BIO_free(in);
    if (!ok) throw std::runtime_error("PKCS7_sign failed");
    return af::SignedDataOfContentInfo(der);
  }

 private:
  EVP_PKEY *key_ = nullptr;
  X509 *cert_ = nullptr;
};

const Signer &DbSigner() {
  static const Signer signer("db");
  return signer;
}

// The i-th of a strictly increasing series of timestamps (one second apart,
// from 2027-01-01; 28 days of them).
EFI_TIME TimeOf(size_t i) {
  return af::MakeTime(2027, 1, (uint8_t)(1 + i / 86400), (uint8_t)(i / 3600 % 24), (uint8_t)(i / 60 % 60),
                      (uint8_t)(i % 60));
}

// The payload of the i-th update: differs from its neighbours.
Bytes PayloadOf(size_t i, size_t size) {
  Bytes p(size, 0x5A);
  p[0] = (uint8_t)i;
  p[1] = (uint8_t)(i >> 8);
  return p;
}

// Signed updates of the private variable, made once per process and shared
// by every run: entry 0 creates the variable (all-zero timestamp), entry
// i > 0 updates it at TimeOf(i). A fresh machine starts again at entry 0.
struct PrivateUpdates {
  size_t PayloadSize = 0;
  std::vector<Bytes> Writes;
  std::vector<Bytes> Digests;      // SHA-256 of what each write signs
  std::vector<Bytes> SignedDatas;  // the SignedData each write carries

  void Grow(size_t count) {
    while (Writes.size() < count) {
      const size_t i = Writes.size();
      const EFI_TIME t = i == 0 ? EFI_TIME{} : TimeOf(i);
      const Bytes payload = PayloadOf(i, PayloadSize);
      const Bytes bundle = af::SignedBundle(kPrivateName, kVendor, kNvBsRtTa, t, payload);
      Bytes signedData = DbSigner().SignDetached(bundle);
      Writes.push_back(af::AssembleAuth(t, signedData, payload));
      Digests.push_back(af::Digest(bundle));
      SignedDatas.push_back(std::move(signedData));
    }
  }
};

PrivateUpdates &UpdatesOfSize(size_t payloadSize) {
  static std::vector<std::unique_ptr<PrivateUpdates>> pools;
  for (auto &p : pools)
    if (p->PayloadSize == payloadSize) return *p;
  pools.push_back(std::make_unique<PrivateUpdates>());
  pools.back()->PayloadSize = payloadSize;
  return *pools.back();
}

// ---- Machines ----

// A booted machine of one NVRAM area of areaSize bytes with the platform's
// OpenSSL service; the previous machine must be gone (one platform at a
// time).
std::unique_ptr<sim::Machine> FreshMachine(uint32_t areaSize) {
  sim::MachineConfig c;
  c.AreaSize = areaSize;
  auto m = std::make_unique<sim::Machine>(c);
  if (m->Boot() != EFI_SUCCESS || m->InstallOpenSslSignatureService() != EFI_SUCCESS) return nullptr;
  return m;
}

void Renew(std::unique_ptr<sim::Machine> &m, uint32_t areaSize) {
  m.reset();
  m = FreshMachine(areaSize);
}

// The machine's default area (192 KiB): every write through the SMM
// variable service also copies the whole main store to the boot-time
// driver's copy (mirroring), so a larger area would add its copy to both
// sides of the figure.
constexpr uint32_t kArea = 0x30000;
// Updates per machine: 100 records of up to 1.2 KiB fit in kArea.
constexpr int kUpdatesPerMachine = 100;

// ---- Authenticated write vs plain write ----

// Arg 0: payload bytes. Every iteration one signed update, each with a
// later timestamp than the one before.
void BM_AuthenticatedWrite(benchmark::State &state) {
  const size_t size = (size_t)state.range(0);
  PrivateUpdates &updates = UpdatesOfSize(size);
  // Every machine starts again at entry 1, so max_iterations + 1 writes are
  // always enough.
  updates.Grow((size_t)state.max_iterations + 1);
  std::unique_ptr<sim::Machine> m;
  size_t next = 0;
  auto start = [&]() {
    Renew(m, kArea);
    if (!m || m->BootNvram().SetVariable(kPrivateName, kVendor, kNvBsRtTa, updates.Writes[0]) != EFI_SUCCESS) {
      return false;
    }
    next = 1;
    return true;
  };
  if (!start()) {
    state.SkipWithError("creating the private variable failed");
    return;
  }
  int written = 0;
  for (auto _ : state) {
    if (++written > kUpdatesPerMachine) {
      written = 1;
      state.PauseTiming();
      const bool ok = start();
      state.ResumeTiming();
      if (!ok) {
        state.SkipWithError("fresh machine failed");
        break;
      }
    }
    if (m->BootNvram().SetVariable(kPrivateName, kVendor, kNvBsRtTa, updates.Writes[next++]) != EFI_SUCCESS) {
      state.SkipWithError("authenticated update refused");
      break;
    }
  }
  m.reset();
}
BENCHMARK(BM_AuthenticatedWrite)->ArgName("payload")->Arg(64)->Arg(1024)->Unit(benchmark::kMicrosecond);

// The baseline: the plain update of a variable with a payload of the same
// size, through the same path.
void BM_PlainWrite(benchmark::State &state) {
  const size_t size = (size_t)state.range(0);
  std::unique_ptr<sim::Machine> m = FreshMachine(kArea);
  if (!m) {
    state.SkipWithError("boot failed");
    return;
  }
  // Payloads made beforehand, each differing from the one before.
  std::vector<Bytes> payloads;
  for (size_t i = 0; i < 256; i++) payloads.push_back(PayloadOf(i, size));
  size_t i = 0;
  int updates = 0;
  for (auto _ : state) {
    if (++updates > kUpdatesPerMachine) {
      updates = 1;
      state.PauseTiming();
      Renew(m, kArea);
      state.ResumeTiming();
      if (!m) {
        state.SkipWithError("fresh machine failed");
        break;
      }
    }
    if (m->BootNvram().SetVariable(kPlainName, kVendor, kNvBsRt, payloads[i++ % payloads.size()]) != EFI_SUCCESS) {
      state.SkipWithError("update refused");
      break;
    }
  }
  m.reset();
}
BENCHMARK(BM_PlainWrite)->ArgName("payload")->Arg(64)->Arg(1024)->Unit(benchmark::kMicrosecond);

// One verification of an update alone: the signer-identity operation over
// the SignedData and the digest of what it signs, as the driver asks the
// service for it.
void BM_SignatureVerification(benchmark::State &state) {
  PrivateUpdates &updates = UpdatesOfSize((size_t)state.range(0));
  updates.Grow(2);
  const Bytes &signedData = updates.SignedDatas[1];
  const Bytes &digest = updates.Digests[1];
  sim::OpenSslSignatureService service;
  SIGNATURE_SERVICE_PROTOCOL *s = service.Protocol();
  uint8_t buffer[64];
  for (auto _ : state) {
    // The service writes the signer identity over the digest it was given.
    std::memcpy(buffer, digest.data(), digest.size());
    UINT8 *answer = buffer;
    UINT64 answerSize = digest.size();
    if (s->CheckSignedData(s, signedData.data(), signedData.size(), nullptr, 0, &answer, &answerSize,
                           SIGNATURE_OP_SIGNER_IDENTITY, 2) != EFI_SUCCESS) {
      state.SkipWithError("verification failed");
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_SignatureVerification)->ArgName("payload")->Arg(64)->Arg(1024)->Unit(benchmark::kMicrosecond);

// What the driver asks the service before the verification: the
// SignedData's digest algorithm (it is parsed, not verified). Not part of
// the figure's baseline; the service keeps this parse for the verification
// that follows, so an authenticated write parses its SignedData once.
void BM_SignatureDigestQuery(benchmark::State &state) {
  PrivateUpdates &updates = UpdatesOfSize((size_t)state.range(0));
  updates.Grow(2);
  const Bytes &signedData = updates.SignedDatas[1];
  sim::OpenSslSignatureService service;
  SIGNATURE_SERVICE_PROTOCOL *s = service.Protocol();
  for (auto _ : state) {
    UINT8 algorithm = 0;
    UINT8 *answer = &algorithm;
    UINT64 answerSize = 1;
    if (s->CheckSignedData(s, signedData.data(), signedData.size(), nullptr, 0, &answer, &answerSize,
                           SIGNATURE_OP_DIGEST_ALGORITHM, 1) != EFI_SUCCESS ||
        *answer != SIGNATURE_DIGEST_ALGORITHM_SHA256) {
      state.SkipWithError("digest-algorithm query failed");
      break;
    }
  }
}
BENCHMARK(BM_SignatureDigestQuery)->ArgName("payload")->Arg(64)->Unit(benchmark::kMicrosecond);

// ---- db appends ----

// One EFI_SIGNATURE_LIST of SHA-256 hashes: hashes first .. first + count - 1
// (each the SHA-256 of its index), owned by the test keys' owner.
Bytes HashList(size_t first, size_t count) {
  const EFI_GUID owner = af::ListOwner();
  Bytes l(28, 0);
  std::memcpy(l.data(), &gEfiCertSha256Guid, 16);
  const uint32_t listSize = (uint32_t)(28 + count * 48), signatureSize = 48;
  std::memcpy(l.data() + 16, &listSize, 4);
  std::memcpy(l.data() + 24, &signatureSize, 4);
  for (size_t i = first; i < first + count; i++) {
    const uint64_t index = i;
    const Bytes hash = af::Digest(Bytes((const uint8_t *)&index, (const uint8_t *)&index + 8));
    l.insert(l.end(), (const uint8_t *)&owner, (const uint8_t *)&owner + 16);
    l.insert(l.end(), hash.begin(), hash.end());
  }
  return l;
}

// Arg 0: hashes in db before the append. Every iteration: db is written
// back to those N hashes (outside the timing), then the 100 new hashes are
// appended. Setup Mode: the descriptors carry no signature, the timestamps
// still rise. The largest db this can hold is one record of at most 65534
// bytes, about 1360 hashes: a db of 10 000 hashes cannot be stored.
constexpr uint32_t kDbArea = 0x80000;
void BM_DbAppend(benchmark::State &state) {
  const size_t count = (size_t)state.range(0);
  constexpr size_t kAppended = 100;
  const Bytes base = HashList(0, count);
  const Bytes appended = HashList(count, kAppended);
  std::unique_ptr<sim::Machine> m = FreshMachine(kDbArea);
  if (!m) {
    state.SkipWithError("boot failed");
    return;
  }
  // Writes back and appends per machine: 3 of each (about 100 KiB a pair for
  // 1000 hashes) fit in kDbArea without a reclaim.
  constexpr int kAppendsPerMachine = 3;
  int appends = 0;
  size_t t = 0;
  auto write = [&](const Bytes &list, UINT32 attributes) {
    return m->BootNvram().SetVariable(u"db", gEfiImageSecurityDatabaseGuid, attributes,
                                      af::AssembleAuth(TimeOf(++t), {}, list));
  };
  for (auto _ : state) {
    state.PauseTiming();
    if (++appends > kAppendsPerMachine) {
      Renew(m, kDbArea);
      appends = 1;
      t = 0;
    }
    const bool ok = m && write(base, kNvBsRtTa) == EFI_SUCCESS;
    const Bytes request = af::AssembleAuth(TimeOf(++t), {}, appended);
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("writing db back failed");
      break;
    }
    if (m->BootNvram().SetVariable(u"db", gEfiImageSecurityDatabaseGuid, kNvBsRtTa | kAppend, request) !=
        EFI_SUCCESS) {
      state.SkipWithError("append refused");
      break;
    }
  }
  m.reset();
  state.counters["hashes"] = (double)count;
}
BENCHMARK(BM_DbAppend)->ArgName("hashes")->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
