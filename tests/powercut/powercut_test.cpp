// Power-cut and flash-failure harness for the write engine, on the whole
// reference machine.
//
// Every scenario starts from a given store and runs a sequence of
// SetVariable requests through the communication buffer. The expected
// content at every call boundary comes from a model that applies each call
// (and each write of the setup) to a map of variables, knowing the calls'
// meaning but nothing of the driver's records: a write the driver drops
// (a link never written, a record a rebuild leaves out) shows as a clean run
// that disagrees with the model. A clean run counts the mutating flash
// operations K (programs and erases) and checks that a boot at every call
// boundary finds the model's content. Then for every k in 1..K the
// scenario is replayed with the power cut at operation k (a torn program or
// erase, seeded tear point), the machine is power-cycled (only the flash
// survives) and the driver starts through its entry point, as firmware
// starts it; the harness checks:
//   * the driver starts;
//   * every variable reads either what the model holds before the
//     interrupted call or what it holds after it (so an emergency reclaim
//     may drop what it drops anyway, nothing else changes);
//   * a further SetVariable succeeds, and a second power cycle shows the
//     same content.
// Without a backup area a rebuild rewrites the only copy in place and may
// lose the variables it had not rewritten yet at the cut: a variable whose
// record in the rebuilt store was not yet wholly on flash. Those losses are
// counted per cut point and reported apart; the loss of a variable the clean
// run had already rewritten is a violation. The update and append scenarios
// must tear at least one link, and every armed fault must fire.
//
// Authenticated variables: the model knows what a time-based write means
// (the stored value is the payload behind the descriptor; a write's counter
// is its timestamp in seconds, an append keeps the larger of the stored and
// the new one; a private variable's key digest is its signer's, SHA-256 of
// the signer certificate's SubjectPublicKeyInfo), and the harness reads the
// counter and key digest a boot finds where the record format keeps them
// (the counter in the chain end's extended header, the key digest and the
// authentication kind in the head's). A variable that reads the old value
// must carry the old counter and digest, one that reads the new value the
// new ones: never the value of one write with the counter of another. The
// signed requests are made once per test binary with openssl, from the test
// keys scripts/make_test_keys generates.
//
// The same loop with "the Nth program (erase, write-enable, read) fails"
// instead of a cut checks that a call hit by the failure either reports an
// error (and the content obeys the rule above) or succeeds with exactly the
// clean run's result, and that the memory image and flash agree afterwards.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <tuple>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "auth/secure_boot_state.h"
#include "sim/machine.h"
#include "sim/reference_defaults.h"
#include "sim/store_audit_host.h"
#include "sim/store_image_builder.h"
#include "store/record_format.h"
#include "store/var_store.h"
#include "tests/auth_fixtures/auth_fixtures.h"
#include "tests/write/write_fixture.h"
#include "protections/nvlock.h"
#include "protections/setup_password.h"
#include "write/flash_area.h"
#include "write/nvram_update.h"
#include "write/preserved_filters.h"
#include "write/restore_defaults.h"

using namespace writetest;

namespace {

constexpr uint32_t kTimeBased = EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr uint32_t kNvBsRtTa = kNvBsRt | kTimeBased;

// The authentication data of a variable: its kind (the 0x30 attribute bits),
// its counter and its key digest.
struct AuthState {
  uint8_t Kind = 0;
  uint64_t Counter = 0;
  std::array<uint8_t, NVAR_KEY_DIGEST_SIZE> KeyDigest{};
  bool operator==(const AuthState &) const = default;
};
using AuthContent = std::map<VarKey, AuthState>;

std::string Hex(const uint8_t *p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; i++) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}
std::string ShownAuth(const AuthState &a) {
  return "kind 0x" + Hex(&a.Kind, 1) + ", counter " + std::to_string(a.Counter) + ", key digest " +
         Hex(a.KeyDigest.data(), 4) + "..";
}

// ---- Time-based writes as the interface defines them, worked out here ----

// An EFI_TIME in seconds since 1970-01-01 00:00:00 UTC (the C library's
// calendar, not the driver's); an all-zero time counts 0.
uint64_t SecondsOf(const EFI_TIME &t) {
  if (t.Year == 0 && t.Month == 0 && t.Day == 0 && t.Hour == 0 && t.Minute == 0 && t.Second == 0) return 0;
  std::tm tm{};
  tm.tm_year = t.Year - 1900;
  tm.tm_mon = t.Month - 1;
  tm.tm_mday = t.Day;
  tm.tm_hour = t.Hour;
  tm.tm_min = t.Minute;
  tm.tm_sec = t.Second;
  return static_cast<uint64_t>(timegm(&tm));
}

// A signer's identity: SHA-256 of its certificate's SubjectPublicKeyInfo.
std::array<uint8_t, NVAR_KEY_DIGEST_SIZE> SignerDigest(const std::string &signer) {
  const std::vector<uint8_t> der = auth_fixtures::CertificateDer(signer);
  const unsigned char *p = der.data();
  X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  std::array<uint8_t, NVAR_KEY_DIGEST_SIZE> digest{};
  unsigned char *spki = nullptr;
  int n = cert != nullptr ? i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &spki) : -1;
  unsigned int size = 0;
  const bool ok = n > 0 && EVP_Digest(spki, static_cast<size_t>(n), digest.data(), &size, EVP_sha256(), nullptr) == 1 &&
                  size == digest.size();
  OPENSSL_free(spki);
  X509_free(cert);
  if (!ok) throw std::runtime_error("no key digest for signer " + signer);
  return digest;
}

// A time-based request taken apart by its layout: the timestamp in front,
// the WIN_CERTIFICATE's dwLength at 16, the payload behind 16 + dwLength.
struct TimeBasedRequest {
  EFI_TIME TimeStamp{};
  std::vector<uint8_t> Payload;
};
TimeBasedRequest ParseTimeBased(const std::vector<uint8_t> &data) {
  TimeBasedRequest r;
  if (data.size() < 40) throw std::runtime_error("a time-based request shorter than its descriptor");
  std::memcpy(&r.TimeStamp, data.data(), sizeof r.TimeStamp);
  const size_t descriptor = 16 + ReadLe32(&data[16]);
  if (descriptor > data.size()) throw std::runtime_error("a time-based request whose descriptor overruns it");
  r.Payload.assign(data.begin() + static_cast<long>(descriptor), data.end());
  return r;
}

// A scenario's NVRAM area(s): one area, or a main and a backup area.
struct AreaLayout {
  uint64_t AreaSize = 0x8000;
  bool Backup = true;
  // Flash behind the area(s) and the 64 KiB of other firmware, where an
  // update puts the new firmware's area(s) (a relocation). Once the first
  // of them holds a volume, the platform starts the driver on them.
  uint64_t Spare = 0;
};

// The reference machine with a scenario's NVRAM area(s) and its built-in
// setup defaults, booted through the driver's entry point. Requests reach
// the driver only through the communication buffer, as the boot-time side
// sends them; the store internals (Main(), the image) are looked at only to
// steer a scenario and to compare the image with flash.
class PoweredMachine {
 public:
  // beforeBoot: what happens to the chip before the first start-up (a cut
  // armed in it).
  explicit PoweredMachine(const AreaLayout &o, const std::vector<uint8_t> *chip = nullptr,
                          const std::function<void(PoweredMachine &)> &beforeBoot = nullptr)
      : opt_(o) {
    sim::MachineConfig c;
    c.AreaSize = static_cast<uint32_t>(o.AreaSize);
    c.BackupArea = o.Backup;
    c.SpareFlash = o.Spare;
    c.Cpus = 1;
    m_ = std::make_unique<sim::Machine>(c);
    base_ = m_->MainArea();
    if (chip != nullptr && o.Spare != 0) {
      Chip().Poke(base_, *chip);
    } else if (chip != nullptr) {
      m_->LoadImage(*chip);
    }
    if (FollowUpdatedLayout()) {
      boot_ = m_->PowerCycle([&](sim::FlashChip &) {
        if (beforeBoot) beforeBoot(*this);
      });
    } else {
      if (beforeBoot) beforeBoot(*this);
      boot_ = m_->Boot();
    }
    InstallSignatureService();
  }
  // Where an update puts the new firmware's main area.
  uint64_t SpareArea() const { return base_ + opt_.AreaSize * (opt_.Backup ? 2 : 1) + sim::Machine::kBytesBehindAreas; }
  sim::Machine &M() { return *m_; }

  // A power cut at the mutating operation `op` (counted from the last
  // ResetCounters), torn exactly; it stays armed across a restart the
  // scenario itself makes (Restart), until it happens.
  void ArmCut(uint64_t op, uint64_t prefix, uint8_t mask) {
    armed_ = {op, prefix, mask};
    Chip().CutPowerAtExact(op, prefix, mask);
  }
  // A restart as a scenario step: the platform resets and the driver starts
  // again; a cut armed and not yet happened stays armed (the chip's
  // operation count goes on).
  EFI_STATUS Restart() {
    const bool pending = armed_ && !Chip().PowerLost();
    const auto cut = armed_;
    FollowUpdatedLayout();
    boot_ = m_->PowerCycle([&](sim::FlashChip &chip) {
      if (pending) chip.CutPowerAtExact(std::get<0>(*cut), std::get<1>(*cut), std::get<2>(*cut));
    });
    InstallSignatureService();
    return boot_;
  }

  // The area(s): main, then backup when there is one.
  std::vector<uint8_t> ChipBytes() {
    if (opt_.Spare != 0) return Chip().Snapshot(base_, SpareArea() - base_ + opt_.Spare);
    return Chip().Snapshot(m_->MainArea(), opt_.AreaSize * (opt_.Backup ? 2 : 1));
  }
  sim::FlashChip &Chip() { return m_->Flash(); }
  // Erase count of each block of the area(s), as ChipBytes orders them.
  std::vector<uint64_t> Wear() {
    std::vector<uint64_t> w;
    for (uint64_t at = 0; at < opt_.AreaSize * (opt_.Backup ? 2 : 1); at += sim::kFlashBlockSize) {
      w.push_back(Chip().BlockWear(m_->MainArea() + at));
    }
    return w;
  }
  // The block (as Wear orders them) the last torn operation tore, if any.
  std::optional<size_t> TornBlock() {
    std::optional<uint64_t> t = Chip().LastTearAddress();
    if (!t || *t < m_->MainArea()) return std::nullopt;
    return static_cast<size_t>((*t - m_->MainArea()) / sim::kFlashBlockSize);
  }
  // Power comes back: only the flash survives, the driver starts afresh.
  void Reboot() {
    armed_.reset();
    FollowUpdatedLayout();
    boot_ = m_->PowerCycle();
    InstallSignatureService();
  }
  EFI_STATUS BootStatus() const { return boot_; }

  VarStore *Main() { return gStore->MainStore; }
  std::vector<uint8_t> ImageBytes() { return {Main()->StoreBase, Main()->StoreBase + Main()->StoreSize}; }
  // The bytes of the area the image stands for, as flash holds them.
  std::vector<uint8_t> FlashOfImage() { return Chip().Snapshot(gFlash->Area.MainArea, Main()->StoreSize); }

  EFI_STATUS Set(const std::string &name, const std::vector<uint8_t> &data, uint32_t attrs = kNvBsRt,
                 const EFI_GUID &guid = kVendorA) {
    return Set(U(name), data, attrs, guid);
  }
  // signer: who signed an authenticated request (data is then the whole
  // request, descriptor and payload), for the model.
  EFI_STATUS Set(const std::u16string &name, const std::vector<uint8_t> &data, uint32_t attrs,
                 const EFI_GUID &guid, const std::string &signer = "") {
    EFI_STATUS s = m_->BootNvram().SetVariable(name, guid, attrs, data);
    if (log_ != nullptr && s == EFI_SUCCESS) log_->push_back({name, guid, attrs, data, signer});
    return s;
  }
  // Successful writes are recorded here (the setup's writes, for the model).
  struct Write {
    std::u16string Name;
    EFI_GUID Guid;
    uint32_t Attributes;
    std::vector<uint8_t> Data;
    std::string Signer;
  };
  void LogWritesTo(std::vector<Write> *log) { log_ = log; }
  // A setup step that is no successful SetVariable of its own value (a
  // ready-to-lock, a lock write that stores another value than it sends):
  // what it stored, for the model.
  void Note(const std::u16string &name, const EFI_GUID &guid, uint32_t attrs, const std::vector<uint8_t> &data) {
    if (log_ != nullptr) log_->push_back({name, guid, attrs, data, ""});
  }
  std::vector<Write> *Log() const { return log_; }

  // The non-volatile content (what survives a power cycle), enumerated with
  // GetNextVariableName and read with GetVariable. Start-up writes
  // HwErrRecSupport at every boot, so a boot shows it whatever the store held
  // (an emergency reclaim drops it like any unprotected variable, and the
  // next boot writes it again): it is left out of what the harness compares.
  Content ReadNonVolatile() {
    Content c;
    std::u16string name;
    EFI_GUID guid{};
    sim::BootNvramDriver &boot = m_->BootNvram();
    for (int guard = 0; guard < 100000; guard++) {
      EFI_STATUS s = boot.GetNextVariableName(&name, &guid, 2048);
      if (s == EFI_NOT_FOUND) break;
      if (EFI_ERROR(s)) {
        c[VarKey{u"<enumeration failed>", guid}] = {};
        break;
      }
      VarValue v;
      UINT32 attrs = 0;
      if (EFI_ERROR(boot.GetVariable(name, guid, &attrs, &v.Data, opt_.AreaSize))) attrs = 0xDEAD;
      v.Attributes = attrs;
      if (name == u"HwErrRecSupport" && GuidEqual(&guid, &gEfiGlobalVariableGuid)) continue;
      if (v.Attributes & EFI_VARIABLE_NON_VOLATILE) c[VarKey{name, guid}] = v;
    }
    return c;
  }

  // The authentication data of the variables of c that read as
  // authenticated, from the records the store's walk finds for them: the
  // kind and the key digest in the head's extended header, the counter in
  // the chain end's (the record whose data the variable reads). A variable
  // whose records lack them reads as kind 0xFF.
  AuthContent ReadAuth(const Content &c) {
    AuthContent a;
    for (const auto &[k, v] : c) {
      if ((v.Attributes & (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | kTimeBased)) == 0) continue;
      AuthState &st = a[k];
      st.Kind = 0xFF;
      VarStore *s = Main();
      VarRecord *head = FindVariableInStore(k.Name.c_str(), &k.Guid, s, nullptr);
      VarRecord *end = head != nullptr ? FindChainEnd(head, s) : nullptr;
      UINTN headSize = 0, endSize = 0;
      const UINT8 *headExt = head != nullptr ? GetRecordExtHeader(head, s, &headSize) : nullptr;
      const UINT8 *endExt = end != nullptr ? GetRecordExtHeader(end, s, &endSize) : nullptr;
      if (headExt == nullptr || endExt == nullptr || headSize < NVAR_EXT_AUTH_HEAD_SIZE ||
          endSize < NVAR_EXT_AUTH_UPDATE_SIZE) {
        continue;
      }
      st.Kind = headExt[NVAR_EXT_OFFSET_FLAGS] & NVAR_EXT_FLAG_AUTH_MASK;
      st.Counter = ReadLe64(endExt + NVAR_EXT_OFFSET_AUTH_COUNTER);
      std::memcpy(st.KeyDigest.data(), headExt + NVAR_EXT_OFFSET_KEY_DIGEST, NVAR_KEY_DIGEST_SIZE);
    }
    return a;
  }

 private:
  AreaLayout opt_;
  std::unique_ptr<sim::Machine> m_;
  EFI_STATUS boot_ = EFI_SUCCESS;
  std::vector<Write> *log_ = nullptr;
  std::optional<std::tuple<uint64_t, uint64_t, uint8_t>> armed_;
  uint64_t base_ = 0;  // where the chip's first area starts

  // Once an update has put a volume where the new firmware's area goes, the
  // platform hands that area (and the one behind it, with a backup area) to
  // the driver at every start. True when the next start uses them.
  bool FollowUpdatedLayout() {
    if (opt_.Spare == 0) return false;
    if (m_->Config().NvramBase == SpareArea()) return true;
    if (ReadLe32(Chip().Data(SpareArea() + 40)) != 0x4856465Fu) return false;  // "_FVH"
    m_->MutableConfig().NvramBase = SpareArea();
    return true;
  }

  // The platform's signature service, installed at every boot (an
  // authenticated write needs it bound; the driver binds it when it comes).
  void InstallSignatureService() {
    if (!EFI_ERROR(boot_)) m_->InstallOpenSslSignatureService();
  }
};

struct Model;

struct Call {
  std::string Name;
  std::vector<uint8_t> Data;
  uint32_t Attributes = kNvBsRt;
  EFI_GUID Guid = kVendorA;
  // Instead of a SetVariable: another agent writes this complete store
  // (state 0x07) into the area the driver does not use. Not a driver
  // operation: it is never cut and never fails.
  std::vector<uint8_t> ForeignArea;
  // A write of StdDefaults: the default variables the new container holds.
  std::optional<std::vector<sim::DefaultVariable>> NewDefaults;
  // An authenticated (time-based) request: who signed Data.
  std::string Signer;
  // Instead of a SetVariable: another operation of the driver or of the
  // platform (ready-to-lock, a restore from defaults, a merge, a restart),
  // or, with Tampers, a change of flash behind the driver's back (made
  // without a flash operation: never cut, never failing; the driver's image
  // no longer describes flash).
  std::function<EFI_STATUS(PoweredMachine &)> Run;
  bool Tampers = false;
  // What the call does to the variables, when Apply (a SetVariable as the
  // interface defines it) does not say it.
  std::function<void(Model *)> Effect;
  // The status a clean run reports.
  EFI_STATUS Expect = EFI_SUCCESS;
};

struct Scenario {
  std::string Name;
  AreaLayout Options;
  std::function<void(PoweredMachine &)> Setup;  // builds the starting store
  std::vector<Call> Calls;
  // A reclaim scenario: the call that must rebuild the store, and for an
  // emergency reclaim a variable the rebuild must drop (so that the
  // scenario keeps exercising what it is named after).
  int RebuildingCall = -1;
  std::optional<VarKey> Dropped;
  // Update and append scenarios: some cut point must tear the link of an
  // update (the Next bytes of the old chain end).
  bool TearsLinks = false;
  // A take-over of another agent's store: the variables the agent wrote
  // into it (besides the defaults its own start-up put there).
  Content AgentContent;
};

// ---- The model ----

// What a boot shows: the default store's variables, each shadowed by the
// store's own variable of the same name and GUID.
struct Model {
  Content Own;
  Content Defaults;
  // After another agent replaced the store: what the running driver still
  // holds in memory of its own store, until its next write takes the
  // agent's store over.
  std::optional<Content> Replaced;
  // The authentication data of the authenticated variables of Own.
  AuthContent Auth;
  Content Visible() const {
    Content c = Defaults;
    for (const auto &[k, v] : Own) c[k] = v;
    return c;
  }
};

Content DefaultsOf(const std::vector<sim::DefaultVariable> &list) {
  Content c;
  for (const sim::DefaultVariable &v : list) {
    uint32_t attrs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
    if (v.Runtime) attrs |= EFI_VARIABLE_RUNTIME_ACCESS;
    c[VarKey{v.Name, v.Guid}] = VarValue{attrs, v.Data};
  }
  return c;
}

bool IsHwErrRecSupport(const VarKey &k) {
  return k.Name == u"HwErrRecSupport" && GuidEqual(&k.Guid, &gEfiGlobalVariableGuid);
}

// One SetVariable as the interface defines it: attributes without an access
// bit or no data delete (an append of nothing changes nothing), an append
// adds to the end of the current value, anything else replaces the value.
// Only non-volatile variables are modelled.
//
// An authenticated request (signer given) stores the payload behind its
// descriptor with the signer's key digest; its counter is the timestamp in
// seconds, and an append keeps the stored counter when that is later. Only
// accepted requests are modelled (every one of a scenario is).
void Apply(Model *m, const std::u16string &name, const EFI_GUID &guid, uint32_t attrs,
           const std::vector<uint8_t> &request, const std::string &signer = "") {
  const VarKey k{name, guid};
  if (IsHwErrRecSupport(k)) return;
  const bool append = attrs & EFI_VARIABLE_APPEND_WRITE;
  std::vector<uint8_t> data = request;
  if (!signer.empty()) {
    TimeBasedRequest r = ParseTimeBased(request);
    data = r.Payload;
    uint64_t counter = SecondsOf(r.TimeStamp);
    auto stored = m->Auth.find(k);
    if (append && stored != m->Auth.end()) counter = std::max(counter, stored->second.Counter);
    AuthState st{static_cast<uint8_t>(attrs & (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | kTimeBased)), counter,
                 SignerDigest(signer)};
    const bool deletes = !append && (data.empty() || (attrs & (EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                                                EFI_VARIABLE_RUNTIME_ACCESS)) == 0);
    if (deletes) {
      m->Auth.erase(k);
    } else {
      m->Auth[k] = st;
    }
  } else {
    m->Auth.erase(k);
  }
  attrs &= ~EFI_VARIABLE_APPEND_WRITE;
  Content visible = m->Visible();
  auto current = visible.find(k);
  if (append) {
    if (data.empty()) return;
    if (current != visible.end()) {
      VarValue v = current->second;
      v.Data.insert(v.Data.end(), data.begin(), data.end());
      m->Own[k] = v;
      return;
    }
  }
  if (data.empty() || (attrs & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) == 0) {
    m->Own.erase(k);
    return;
  }
  if (!(attrs & EFI_VARIABLE_NON_VOLATILE)) return;
  m->Own[k] = VarValue{attrs, data};
}

// What a boot on these area bytes shows, and the authentication data of
// what it shows.
Content RebootView(const AreaLayout &o, const std::vector<uint8_t> &chip, AuthContent *auth) {
  PoweredMachine d(o, &chip);
  Content c = d.ReadNonVolatile();
  *auth = d.ReadAuth(c);
  return c;
}

EFI_STATUS RunCall(PoweredMachine &d, const Call &c) {
  if (!c.ForeignArea.empty()) {
    d.Chip().Poke(gFlash->Area.BackupArea, c.ForeignArea);
    return EFI_SUCCESS;
  }
  if (c.Run) return c.Run(d);
  return d.Set(U(c.Name), c.Data, c.Attributes, c.Guid, c.Signer);
}

// Outcome of interrupted replays against the two allowed states.
const VarKey kStdDefaults = {u"StdDefaults", gDefaultsVariableGuid};

struct Judgement {
  size_t Violations = 0;
  size_t InPlaceLosses = 0;
  std::string First;  // description of the first violation
};

bool SameEntry(const Content &x, const Content &y, const VarKey &k) {
  auto a = x.find(k), b = y.find(k);
  bool ha = a != x.end(), hb = b != y.end();
  return ha == hb && (!ha || a->second == b->second);
}

std::string Shown(const Content &c, const VarKey &k) {
  auto it = c.find(k);
  return it == c.end() ? std::string("absent") : std::to_string(it->second.Data.size()) + " bytes";
}

// For a rebuild of the only area in place: the area as the clean run left it
// after the call, as it stands now, and which of its blocks the call has
// wholly erased so far (a block the cut tore is not).
struct InPlace {
  const std::vector<uint8_t> *Rebuilt = nullptr;
  std::vector<uint8_t> Now;
  std::vector<bool> Erased;
};

InPlace InPlaceState(PoweredMachine &d, const std::vector<uint8_t> &rebuilt, const std::vector<uint64_t> &wearAtCall) {
  InPlace p{&rebuilt, d.ChipBytes(), {}};
  std::vector<uint64_t> wear = d.Wear();
  for (size_t b = 0; b < wear.size(); b++) p.Erased.push_back(wear[b] > wearAtCall[b]);
  if (std::optional<size_t> torn = d.TornBlock(); torn && *torn < p.Erased.size()) p.Erased[*torn] = false;
  return p;
}

// Whether the call had already rewritten the variable `name`: a live head
// record of that name in the rebuilt area lies in blocks the call erased and
// is wholly programmed again. (Bytes the rebuild leaves where the old store
// had the same bytes do not count: before their block is erased they are
// the old store's, which the reader may no longer reach.) A walk of the
// record format over the rebuilt image (back-to-back records behind the
// area's FV and file headers), independent of the driver's reader.
bool RewrittenAlready(const std::u16string &name, const InPlace &p) {
  const std::vector<uint8_t> &img = *p.Rebuilt;
  size_t at = FV_HEADER_LENGTH + FFS_FILE_HEADER_SIZE;
  while (at + NVAR_MIN_SIZE <= img.size() && ReadLe32(&img[at]) == NVAR_SIGNATURE) {
    const size_t size = ReadLe16(&img[at + NVAR_OFFSET_SIZE]);
    if (size < NVAR_MIN_SIZE || at + size > img.size()) break;
    const uint8_t flags = img[at + NVAR_OFFSET_FLAGS];
    if ((flags & NVAR_FLAG_VALID) && !(flags & NVAR_FLAG_DATA_ONLY)) {
      size_t n = at + ((flags & NVAR_FLAG_GUID) ? NVAR_OFFSET_NAME_FULL_GUID : NVAR_OFFSET_NAME);
      std::u16string stored;
      const bool ascii = flags & NVAR_FLAG_ASCII_NAME;
      while (n + (ascii ? 1 : 2) <= at + size) {
        char16_t c = ascii ? img[n] : static_cast<char16_t>(ReadLe16(&img[n]));
        n += ascii ? 1 : 2;
        if (c == 0) break;
        stored.push_back(c);
      }
      bool erased = true;
      for (size_t b = at / sim::kFlashBlockSize; b <= (at + size - 1) / sim::kFlashBlockSize; b++) {
        erased &= b < p.Erased.size() && p.Erased[b];
      }
      if (stored == name && erased && std::equal(img.begin() + at, img.begin() + at + size, p.Now.begin() + at)) {
        return true;
      }
    }
    at += size;
  }
  return false;
}

// A variable that has a built-in default and reads it: what a lost record of
// that variable shows (the default shines through).
bool ReadsItsBuiltInDefault(const Content &got, const VarKey &k) {
  static const Content builtIn = DefaultsOf(sim::ReferenceSetupDefaults());
  auto d = builtIn.find(k), g = got.find(k);
  return d != builtIn.end() && g != got.end() && g->second == d->second;
}

// A variable lost by a rebuild in place that had not rewritten it yet reads
// as absent, or as its default. inPlace2: a second rebuild in place (a
// recovery's, after a second cut).
void Judge(const Content &got, const Content &before, const Content &after, const InPlace *inPlace, Judgement *j,
           const std::string &where, const InPlace *inPlace2 = nullptr) {
  std::set<VarKey> keys;
  for (const Content *c : {&got, &before, &after}) {
    for (const auto &kv : *c) keys.insert(kv.first);
  }
  for (const VarKey &k : keys) {
    if (SameEntry(got, before, k) || SameEntry(got, after, k)) continue;
    auto notYet = [&k](const InPlace *p) { return p != nullptr && !RewrittenAlready(k.Name, *p); };
    if ((!got.count(k) || ReadsItsBuiltInDefault(got, k)) && before.count(k) && after.count(k) &&
        (notYet(inPlace) || notYet(inPlace2))) {
      j->InPlaceLosses++;
      continue;
    }
    if (j->Violations++ == 0) {
      j->First = where + ": " + Narrow(k.Name) + " reads " + Shown(got, k) + ", before " + Shown(before, k) +
                 ", after " + Shown(after, k);
    }
  }
}

// An authenticated variable that a boot shows must carry the authentication
// data of the state whose value it reads: the old value with the old
// counter and key digest, the new value with the new ones. (A variable that
// reads neither value is Judge's to report; with a value both states share,
// either state's data will do.)
void JudgeAuth(const Content &got, const AuthContent &gotAuth, const Content &before, const AuthContent &beforeAuth,
               const Content &after, const AuthContent &afterAuth, Judgement *j, const std::string &where) {
  auto holds = [&](const Content &c, const AuthContent &a, const VarKey &k, const AuthState &st) {
    auto v = c.find(k);
    auto w = a.find(k);
    return v != c.end() && w != a.end() && v->second == got.at(k) && w->second == st;
  };
  for (const auto &[k, st] : gotAuth) {
    if (holds(before, beforeAuth, k, st) || holds(after, afterAuth, k, st)) continue;
    if (j->Violations++ == 0) {
      auto side = [&](const Content &c, const AuthContent &a) {
        auto w = a.find(k);
        return Shown(c, k) + (w != a.end() ? " with " + ShownAuth(w->second) : "");
      };
      j->First = where + ": " + Narrow(k.Name) + " reads " + side(got, gotAuth) + "; before " +
                 side(before, beforeAuth) + ", after " + side(after, afterAuth);
    }
  }
}

// Whether a cut tore the three Next bytes of a record (the link of an
// update). The record format ends a chain at a Next that is no forward link,
// so such a record keeps showing its own (the previous) value; the harness
// counts these cut points to show that they were exercised, and judges them
// like every other cut point.
bool TearHitsALink(sim::FlashChip &chip) {
  std::optional<uint64_t> tear = chip.LastTearAddress();
  if (!tear) return false;
  for (uint64_t back = 6; back <= 8; back++) {
    uint64_t r = *tear - back;
    if (r < chip.Base() || !chip.Contains(r, 10)) continue;
    const uint8_t *p = chip.Data(r);
    uint16_t size = ReadLe16(p + 4);
    if (ReadLe32(p) == 0x5241564Eu && size >= 11 && size <= 65534) return true;
  }
  return false;
}

struct CleanRun {
  std::vector<uint8_t> Start;
  std::vector<Content> Expected;   // Expected[i]: the model's content before call i (Expected[n]: after the last)
  std::vector<AuthContent> ExpectedAuth;  // the model's authentication data, likewise
  std::vector<std::vector<uint8_t>> Chips;  // Chips[i]: the area(s) before call i (Chips[n]: after the last)
  std::vector<EFI_STATUS> Status;  // of each call
  std::vector<uint64_t> OpsBefore;  // mutating operations before call i (OpsBefore[n] = K)
  std::vector<uint64_t> ProgramsBefore, ErasesBefore, EnablesBefore, ReadsBefore;
  std::vector<bool> Erased;  // call i erased flash (a rebuild)
  // For a scenario in which another agent replaces the store: the content
  // after each call when the driver keeps its own store instead (what a
  // take-over that fails while merging falls back to: the old image written
  // back whole). Empty otherwise.
  std::vector<Content> KeptOwnStore;
};

bool EmergencyKeeps(const VarKey &k) { return MatchAnyFilter(EmergencyKeepFilters, k.Name.c_str(), &k.Guid); }
bool PreservedOnTakeOver(const VarKey &k) { return MatchAnyFilter(PreservedFilters, k.Name.c_str(), &k.Guid); }

// The model's content before the first call: the start-up's own content of
// a fresh area (the built-in defaults container), then the setup's writes.
Model StartModel(const std::vector<PoweredMachine::Write> &setupWrites) {
  Model m;
  std::vector<sim::DefaultVariable> defaults = sim::ReferenceSetupDefaults();
  m.Defaults = DefaultsOf(defaults);
  m.Own[kStdDefaults] = VarValue{EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                                 sim::BuildDefaultStore(defaults)};
  for (const auto &w : setupWrites) Apply(&m, w.Name, w.Guid, w.Attributes, w.Data, w.Signer);
  return m;
}

// What a take-over or a merge carries from the store `from` into `to` where
// `to` lacks it: the preserved variables, BootOrder and the boot options
// BootOrder lists.
void CarryPreserved(const Content &from, Content *to) {
  std::set<std::u16string> listed;
  auto order = from.find(VarKey{u"BootOrder", gEfiGlobalVariableGuid});
  if (order != from.end()) {
    for (size_t b = 0; b + 1 < order->second.Data.size(); b += 2) {
      char name[16];
      std::snprintf(name, sizeof name, "Boot%04X", ReadLe16(&order->second.Data[b]));
      listed.insert(U(name));
    }
  }
  for (const auto &[k, v] : from) {
    const bool global = GuidEqual(&k.Guid, &gEfiGlobalVariableGuid);
    if (PreservedOnTakeOver(k) || (global && (k.Name == u"BootOrder" || listed.count(k.Name)))) to->emplace(k, v);
  }
}

// The model after call i of scenario s.
void ApplyCall(const Scenario &s, size_t i, Model *m, Model *agent) {
  const Call &c = s.Calls[i];
  if (!c.ForeignArea.empty()) {
    // A boot now finds the agent's store and takes it over as it is (a
    // start-up has nothing in memory to carry over).
    Model taken = *agent;
    taken.Replaced = m->Own;
    *m = taken;
    return;
  }
  if (c.Effect || c.Run) {
    if (c.Effect) c.Effect(m);
    std::erase_if(m->Auth, [m](const auto &kv) { return !m->Own.count(kv.first); });
    return;
  }
  if (m->Replaced) {
    // The running driver's next write takes the agent's store over and
    // carries from memory what it lacks of the preserved variables,
    // BootOrder and the boot options BootOrder lists.
    CarryPreserved(*m->Replaced, &m->Own);
    m->Replaced.reset();
  }
  if (static_cast<int>(i) == s.RebuildingCall && s.Dropped) {
    // An emergency rebuild keeps only the protected variables.
    std::erase_if(m->Own, [](const auto &kv) { return !EmergencyKeeps(kv.first); });
  }
  Apply(m, U(c.Name), c.Guid, c.Attributes, c.Data, c.Signer);
  if (c.NewDefaults) m->Defaults = DefaultsOf(*c.NewDefaults);
  // What a rebuild or a take-over dropped takes its authentication data along.
  std::erase_if(m->Auth, [m](const auto &kv) { return !m->Own.count(kv.first); });
}

// Empty when equal, else the first variable in which two contents differ.
std::string ContentDifference(const Content &got, const Content &want) {
  std::set<VarKey> keys;
  for (const Content *c : {&got, &want}) {
    for (const auto &kv : *c) keys.insert(kv.first);
  }
  for (const VarKey &k : keys) {
    auto a = got.find(k), b = want.find(k);
    if (a != got.end() && b != want.end() && a->second == b->second) continue;
    const bool both = a != got.end() && b != want.end();
    return Narrow(k.Name) + " reads " + Shown(got, k) + (both ? " (other bytes or attributes)" : "") + ", expected " +
           Shown(want, k);
  }
  return "";
}

// Empty when equal, else the first variable whose authentication data
// differ.
std::string AuthDifference(const AuthContent &got, const AuthContent &want) {
  std::set<VarKey> keys;
  for (const AuthContent *c : {&got, &want}) {
    for (const auto &kv : *c) keys.insert(kv.first);
  }
  for (const VarKey &k : keys) {
    auto a = got.find(k), b = want.find(k);
    if (a != got.end() && b != want.end() && a->second == b->second) continue;
    return Narrow(k.Name) + " has " + (a != got.end() ? ShownAuth(a->second) : "no authentication data") +
           ", expected " + (b != want.end() ? ShownAuth(b->second) : "none");
  }
  return "";
}

CleanRun RunClean(const Scenario &s) {
  CleanRun r;
  std::vector<PoweredMachine::Write> setupWrites;
  {
    PoweredMachine setup(s.Options);
    setup.LogWritesTo(&setupWrites);
    s.Setup(setup);
    setup.LogWritesTo(nullptr);
    r.Start = setup.ChipBytes();
  }
  Model model = StartModel(setupWrites), own = model;
  Model agent;
  if (!s.AgentContent.empty()) {
    agent = StartModel({});
    for (const auto &[k, v] : s.AgentContent) agent.Own[k] = v;
  }
  r.Expected.push_back(model.Visible());
  r.ExpectedAuth.push_back(model.Auth);
  for (size_t i = 0; i < s.Calls.size(); i++) {
    ApplyCall(s, i, &model, &agent);
    r.Expected.push_back(model.Visible());
    r.ExpectedAuth.push_back(model.Auth);
  }
  Content running;
  AuthContent runningAuth;
  {
    PoweredMachine d(s.Options, &r.Start);
    d.Chip().ResetCounters();
    auto mark = [&]() {
      r.Chips.push_back(d.ChipBytes());
      r.OpsBefore.push_back(d.Chip().MutatingOps());
      r.ProgramsBefore.push_back(d.Chip().Stats().Programs);
      r.ErasesBefore.push_back(d.Chip().Stats().Erases);
      r.EnablesBefore.push_back(d.Chip().Stats().WriteEnables);
      r.ReadsBefore.push_back(d.Chip().Stats().Reads);
    };
    bool foreignSeen = false;
    for (const Call &c : s.Calls) {
      mark();
      r.Status.push_back(RunCall(d, c));
      r.Erased.push_back(d.Chip().Stats().Erases > r.ErasesBefore.back());
      if (c.ForeignArea.empty() && !c.Tampers) {
        EXPECT_EQ(FirstDifference(d.FlashOfImage(), d.ImageBytes()), "") << s.Name << ": clean run, " << c.Name;
      }
      // The driver wrote every store of a clean run itself: the strict rules
      // hold, and the cache agrees with store searches once no other agent's
      // store was taken over as it was.
      foreignSeen |= !c.ForeignArea.empty() || c.Tampers;
      if (!c.Tampers) {
        EXPECT_EQ(sim::AuditDriver(&d.Chip(), foreignSeen ? sim::kAuditSearch : sim::kAuditStrict | sim::kAuditSearch),
                  "")
            << s.Name << ": clean run, " << c.Name;
      }
    }
    mark();
    running = d.ReadNonVolatile();
    runningAuth = d.ReadAuth(running);
  }
  // One machine at a time: the boots are made after the run's machine is gone.
  for (size_t i = 0; i < r.Chips.size(); i++) {
    AuthContent auth;
    Content shown = RebootView(s.Options, r.Chips[i], &auth);
    const std::string at =
        s.Name + ": a boot " + (i < s.Calls.size() ? "before call " + std::to_string(i) : "after the last call");
    EXPECT_EQ(ContentDifference(shown, r.Expected[i]), "") << at << " disagrees with the model";
    EXPECT_EQ(AuthDifference(auth, r.ExpectedAuth[i]), "") << at << " disagrees with the model";
  }
  EXPECT_EQ(ContentDifference(running, r.Expected.back()), "")
      << s.Name << ": the running driver disagrees with the model";
  EXPECT_EQ(AuthDifference(runningAuth, r.ExpectedAuth.back()), "")
      << s.Name << ": the running driver disagrees with the model";
  bool foreign = false;
  for (const Call &c : s.Calls) foreign |= !c.ForeignArea.empty();
  if (foreign) {
    r.KeptOwnStore.push_back(own.Visible());
    for (size_t i = 0; i < s.Calls.size(); i++) {
      if (s.Calls[i].ForeignArea.empty()) ApplyCall(s, i, &own, &agent);
      r.KeptOwnStore.push_back(own.Visible());
    }
  }
  return r;
}

// The call that operation n (1-based, counted as in Before) belongs to.
size_t CallOf(const std::vector<uint64_t> &before, uint64_t n) {
  size_t i = 0;
  while (i + 2 < before.size() && before[i + 1] < n) i++;
  return i;
}

// Each cut point is tried with this many tear points (seeds).
constexpr uint64_t kTearSeeds = 3;

struct Totals {
  size_t CutPoints = 0, Violations = 0, InPlaceLosses = 0, TornLinks = 0, FailPoints = 0, FailViolations = 0;
};

// What one cut showed: whether it tore a link and whether the reboot lost a
// variable a rebuild in place had not yet rewritten.
struct CutOutcome {
  bool TornLink = false, LossAt = false;
  std::vector<uint8_t> PostCut;  // the area(s) as the cut left them
};

// Runs the scenario on d (its chip armed with a cut at operation k) up to
// the cut, power-cycles and judges what the driver then shows; violations
// go to *j.
CutOutcome CutAndJudge(const Scenario &s, const CleanRun &clean, uint64_t k, PoweredMachine &d, Judgement *jp,
                       const std::function<bool(const std::vector<uint8_t> &, size_t)> &seenBefore = nullptr) {
  Judgement &j = *jp;
  CutOutcome out;
  size_t call = CallOf(clean.OpsBefore, k);
  std::vector<uint64_t> wearAtCall;
  for (size_t i = 0; i < s.Calls.size() && !d.Chip().PowerLost(); i++) {
    wearAtCall = d.Wear();
    RunCall(d, s.Calls[i]);
  }
  EXPECT_TRUE(d.Chip().PowerLost()) << s.Name << ": cut " << k << " never happened";
  out.TornLink = TearHitsALink(d.Chip());
  out.PostCut = d.ChipBytes();
  if (seenBefore && seenBefore(out.PostCut, call)) return out;
  std::optional<InPlace> inPlace;
  if (!s.Options.Backup && clean.Erased[call]) inPlace = InPlaceState(d, clean.Chips[call + 1], wearAtCall);
  d.Reboot();
  std::string where = s.Name + ", cut at " + std::to_string(k) + " (call " + std::to_string(call) + ")";
  if (EFI_ERROR(d.BootStatus())) {
    if (j.Violations++ == 0) j.First = where + ": the driver does not start: " + StatusName(d.BootStatus());
    return out;
  }
  if (std::string audit = sim::AuditDriver(&d.Chip(), sim::kAuditSearch); !audit.empty()) {
    if (j.Violations++ == 0) j.First = where + ": after the reboot the store audit fails: " + audit;
    return out;
  }
  Content got = d.ReadNonVolatile();
  size_t lossesBefore = j.InPlaceLosses;
  Judge(got, clean.Expected[call], clean.Expected[call + 1], inPlace ? &*inPlace : nullptr, &j, where);
  const AuthContent gotAuth = d.ReadAuth(got);
  JudgeAuth(got, gotAuth, clean.Expected[call], clean.ExpectedAuth[call], clean.Expected[call + 1],
            clean.ExpectedAuth[call + 1], &j, where);
  out.LossAt = j.InPlaceLosses > lossesBefore;
  EFI_STATUS probe = d.Set("PowercutProbe", {0x5A});
  if (probe != EFI_SUCCESS) {
    if (j.Violations++ == 0) j.First = where + ": a further SetVariable fails: " + StatusName(probe);
    return out;
  }
  // The further write (a rebuild, when the cut left the store
  // unappendable) keeps every authenticated variable's data as it found
  // them, and so does the next boot.
  got = d.ReadNonVolatile();
  if (std::string diff = AuthDifference(d.ReadAuth(got), gotAuth); !diff.empty()) {
    if (j.Violations++ == 0) j.First = where + ": a further SetVariable changed " + diff;
  }
  d.Reboot();
  Content again = d.ReadNonVolatile();
  if (again != got) {
    if (j.Violations++ == 0) j.First = where + ": a second reboot shows other content";
  } else if (std::string diff = AuthDifference(d.ReadAuth(again), gotAuth); !diff.empty()) {
    if (j.Violations++ == 0) j.First = where + ": after a second reboot " + diff;
  }
  return out;
}

void RunPowerCuts(const Scenario &s, const CleanRun &clean, size_t scenarioIndex, Totals *t) {
  uint64_t K = clean.OpsBefore.back();
  Judgement j;
  size_t lossPoints = 0, tornPoints = 0;
  size_t tried = 0;
  for (uint64_t point = 0; point < K * kTearSeeds; point++) {
    uint64_t k = 1 + point / kTearSeeds;
    tried++;
    PoweredMachine d(s.Options, &clean.Start);
    d.Chip().ResetCounters();
    d.Chip().CutPowerAt(k, 0x9E3779B97F4A7C15ull * (point + 1) + scenarioIndex);
    CutOutcome o = CutAndJudge(s, clean, k, d, &j);
    if (o.LossAt) lossPoints++;
    if (o.TornLink) tornPoints++;
  }
  std::printf(
      "[powercut] %-44s cut points tried %4llu  violations %zu  in-place losses %zu (at %zu cut points)  torn "
      "links %zu\n",
      s.Name.c_str(), (unsigned long long)tried, j.Violations, j.InPlaceLosses, lossPoints, tornPoints);
  if (j.Violations) std::printf("[powercut]   first: %s\n", j.First.c_str());
  t->CutPoints += tried;
  t->Violations += j.Violations;
  t->InPlaceLosses += j.InPlaceLosses;
  t->TornLinks += tornPoints;
  EXPECT_EQ(j.Violations, 0u) << j.First;
  if (s.TearsLinks) EXPECT_GT(tornPoints, 0u) << s.Name << ": no cut point tore the link of an update";
}

void RunFailures(const Scenario &s, const CleanRun &clean, Totals *t) {
  Judgement j;
  size_t points = 0, fallbacks = 0, masked = 0, notNoticed = 0, defaultsRestored = 0;
  enum Kind { kProgram, kErase, kWriteEnable, kRead };
  const char *kindName[] = {"program", "erase", "write-enable", "read"};
  for (Kind kind : {kProgram, kErase, kWriteEnable, kRead}) {
    const std::vector<uint64_t> &before = kind == kProgram ? clean.ProgramsBefore
                                          : kind == kErase ? clean.ErasesBefore
                                          : kind == kWriteEnable ? clean.EnablesBefore
                                                                 : clean.ReadsBefore;
    uint64_t N = before.back();
    for (uint64_t n = 1; n <= N; n++) {
      points++;
      size_t call = CallOf(before, n);
      PoweredMachine d(s.Options, &clean.Start);
      d.Chip().ResetCounters();
      switch (kind) {
        case kProgram:
          d.Chip().FailProgram(n, n % 3);  // sometimes a part of the range is programmed first
          break;
        case kErase:
          d.Chip().FailErase(n);
          break;
        case kWriteEnable:
          d.Chip().FailWriteEnable(n);
          break;
        case kRead:
          d.Chip().FailRead(n);
          break;
      }
      std::string where = s.Name + ", " + kindName[kind] + " " + std::to_string(n) + " fails (call " +
                          std::to_string(call) + ")";
      EFI_STATUS status = EFI_SUCCESS;
      std::vector<uint64_t> wearAtCall;
      for (size_t i = 0; i <= call; i++) {
        wearAtCall = d.Wear();
        status = RunCall(d, s.Calls[i]);
      }
      // The calls up to this one make the clean run's operations up to the
      // armed one at least: a fault that never fired tested nothing.
      const sim::FlashChip::Counters &done = d.Chip().Stats();
      const uint64_t reached = kind == kProgram ? done.Programs
                               : kind == kErase ? done.Erases
                               : kind == kWriteEnable ? done.WriteEnables
                                                      : done.Reads;
      if (reached < n) {
        if (j.Violations++ == 0) j.First = where + ": the armed fault never fired";
        continue;
      }
      d.Chip().ClearFaults();
      if (std::string audit = sim::AuditDriver(&d.Chip(), sim::kAuditSearch); !audit.empty()) {
        if (j.Violations++ == 0) j.First = where + ": after the failure the store audit fails: " + audit;
        continue;
      }
      std::optional<InPlace> inPlace;
      if (!s.Options.Backup && clean.Erased[call]) inPlace = InPlaceState(d, clean.Chips[call + 1], wearAtCall);
      std::string diff = FirstDifference(d.FlashOfImage(), d.ImageBytes());
      if (!diff.empty()) {
        if (j.Violations++ == 0) j.First = where + ": image and flash disagree, " + diff;
        continue;
      }
      Content running = d.ReadNonVolatile();
      // Another agent's store not noticed (yet): the call failed before the
      // driver looked at flash again, and the driver still shows its own
      // store. The next start-up takes the agent's store over.
      bool ownView = !clean.KeptOwnStore.empty() && EFI_ERROR(status) && running == clean.KeptOwnStore[call];
      if (ownView) {
        notNoticed++;
      } else if (!EFI_ERROR(status)) {
        // A failure that was worked around must leave the clean result (or,
        // for a take-over whose merge failed, the driver's own store written
        // back whole with the call's change).
        bool fallback = !clean.KeptOwnStore.empty() && running == clean.KeptOwnStore[call + 1];
        if (fallback) fallbacks++;
        if (status != clean.Status[call] || (running != clean.Expected[call + 1] && !fallback)) {
          if (j.Violations++ == 0) j.First = where + ": reported " + StatusName(status) + " with other content";
        } else if (std::string diff = AuthDifference(d.ReadAuth(running), clean.ExpectedAuth[call + 1]);
                   !fallback && !diff.empty()) {
          if (j.Violations++ == 0) j.First = where + ": reported " + StatusName(status) + ", but " + diff;
        }
      } else {
        Judge(running, clean.Expected[call], clean.Expected[call + 1], inPlace ? &*inPlace : nullptr, &j, where);
        JudgeAuth(running, d.ReadAuth(running), clean.Expected[call], clean.ExpectedAuth[call],
                  clean.Expected[call + 1], clean.ExpectedAuth[call + 1], &j, where);
      }
      d.Reboot();
      Content rebooted = d.ReadNonVolatile();
      if (!ownView) {
        JudgeAuth(rebooted, d.ReadAuth(rebooted), clean.Expected[call], clean.ExpectedAuth[call],
                  clean.Expected[call + 1], clean.ExpectedAuth[call + 1], &j, where + ", after a reboot");
      }
      if (rebooted != running && !ownView) {
        if (!running.count(kStdDefaults)) {
          // The failure cost the only copy its defaults container (an
          // in-place rebuild without a backup area): start-up rebuilds the
          // store from the built-in defaults, keeping what has no default.
          // Judged like the running view, against the two allowed states.
          defaultsRestored++;
          Judge(rebooted, clean.Expected[call], clean.Expected[call + 1], inPlace ? &*inPlace : nullptr, &j,
                where + ", after the defaults were restored");
        } else if (kind == kRead && !clean.KeptOwnStore.empty()) {
          // A failed read of the other area's state while it holds another
          // agent's complete store reads as "nothing usable" there: the
          // check passes, the driver writes into its own store, and the next
          // start-up takes the agent's store over instead. Counted apart
          // (a double fault; see the report).
          masked++;
        } else if (j.Violations++ == 0) {
          j.First = where + ": a reboot shows other content than the running driver: " + Describe(rebooted) +
                    " after the reboot, " + Describe(running) + " before";
        }
      }
      EFI_STATUS probe = d.Set("PowercutProbe", {0x5A});
      if (probe != EFI_SUCCESS && j.Violations++ == 0) j.First = where + ": a further SetVariable fails";
    }
  }
  std::printf(
      "[powercut] %-44s fail points %4zu  violations %zu  take-overs abandoned for the own store %zu  agent "
      "store masked by a failed read %zu  failed before noticing it %zu  defaults restored at the next boot %zu\n",
      s.Name.c_str(), points, j.Violations, fallbacks, masked, notNoticed, defaultsRestored);
  if (j.Violations) std::printf("[powercut]   first: %s\n", j.First.c_str());
  t->FailPoints += points;
  t->FailViolations += j.Violations;
  EXPECT_EQ(j.Violations, 0u) << j.First;
}

// ---- Scenarios ----

void FillLive(PoweredMachine &d, int count, size_t size) {
  for (int i = 0; i < count; i++) ASSERT_EQ(d.Set("Live" + std::to_string(i), Bytes(size, (uint8_t)i)), EFI_SUCCESS);
}

uint64_t Room(VarStore *s) {
  uint64_t end = (uint64_t)(uintptr_t)(s->StoreBase + s->StoreSize);
  uint64_t used = 16ull * (s->GuidCount + 1) + 10 + (uint64_t)(uintptr_t)s->FreePtr;
  return end > used ? end - used : 0;
}

// Updates one variable until fewer than Left bytes are free: the store is
// full of superseded records, so the next larger write needs a pass-1
// reclaim.
// A store of AreaSize bytes takes far fewer writes than this before it is
// full; a store whose free space never shrinks (records not taking room as
// they should) fails here instead of spinning.
constexpr int kFillBound = 1000;

void FillWithUpdates(PoweredMachine &d, uint64_t left) {
  for (int i = 0; Room(d.Main()) > left; i++) {
    ASSERT_LT(i, kFillBound) << "the store never filled up: " << Room(d.Main()) << " bytes still free";
    uint64_t size = std::min<uint64_t>(400, Room(d.Main()) - 10);
    ASSERT_EQ(d.Set("Churn", Bytes(size, (uint8_t)i)), EFI_SUCCESS);
  }
}

// Fills the store with live variables (none of them protected) until about
// 20 bytes are left: only pass 2 can make room.
void FillWithLiveJunk(PoweredMachine &d) {
  for (int i = 0; Room(d.Main()) > 1100 + 40; i++) {
    ASSERT_LT(i, kFillBound) << "the store never filled up: " << Room(d.Main()) << " bytes still free";
    ASSERT_EQ(d.Set("Junk" + std::to_string(i), Bytes(1100, (uint8_t)i)), EFI_SUCCESS);
  }
  uint64_t room = Room(d.Main());
  if (room > 40) ASSERT_EQ(d.Set("Pad", Bytes(room - 10 - 1 - 4 - 20, 9)), EFI_SUCCESS);
}

// Another agent's complete store, not yet taken over (FFS state 0x07),
// laid out by an independent writer: its own start-up's defaults container
// and two variables.
std::vector<uint8_t> ForeignStore(uint64_t areaSize) {
  sim::StoreImageBuilder b = sim::StoreImageBuilder::NvramArea(areaSize, sim::NvramAreaOptions{.StoredState = 0xF8});
  b.Head({.Name = u"StdDefaults",
          .Guid = gDefaultsVariableGuid,
          .Data = sim::BuildDefaultStore(sim::ReferenceSetupDefaults()),
          .Runtime = false});
  b.Head({.Name = u"FromAgent", .Guid = kVendorA, .Data = {0xAA, 0xBB}});
  b.Head({.Name = u"Live0", .Guid = kVendorA, .Data = {0x01}});
  return b.Image();
}

// The reference platform's StdDefaults container with Setup's default
// bytes all set to setupValue (same variables, sizes and attributes, so the
// driver accepts it as an update of the stored container).
std::vector<sim::DefaultVariable> NewSetupDefaults(uint8_t setupValue) {
  std::vector<sim::DefaultVariable> vars = sim::ReferenceSetupDefaults();
  for (sim::DefaultVariable &v : vars) {
    if (v.Name == u"Setup") std::fill(v.Data.begin(), v.Data.end(), setupValue);
  }
  return vars;
}
std::vector<uint8_t> DefaultsContainer(uint8_t setupValue) {
  return sim::BuildDefaultStore(NewSetupDefaults(setupValue));
}

// ---- Authenticated requests ----

// Private time-based variables: AuthPriv (signed by "db") and AuthKept
// (signed by "other"), and the requests the scenarios send them, signed once
// per test binary.
constexpr EFI_GUID kAuthVendor = {0x5EC0DE00, 0x7A11, 0x4C07, {0x9A, 0x3E, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}};
const std::string kAuthPriv = "AuthPriv";
const std::string kAuthKept = "AuthKept";

struct SignedRequests {
  // AuthPriv: created with an all-zero timestamp (counter 0), updated at
  // T1, appended to at T0 < T1 (the counter stays T1's); for the rebuild
  // scenario updated again at T2 with a value too large for the full store.
  std::vector<uint8_t> Create, Update, Append, UpdateLarge;
  // AuthKept: created at T0, updated at T1 (its counter in an update record).
  std::vector<uint8_t> KeptCreate, KeptUpdate;
};

const SignedRequests &Signed() {
  static const SignedRequests r = [] {
    using auth_fixtures::MakeAuth;
    using auth_fixtures::MakeTime;
    const EFI_TIME zero{}, t0 = MakeTime(2024, 2, 29, 23, 59, 60), t1 = MakeTime(2025, 6, 1, 12, 0, 0),
                   t2 = MakeTime(2026, 1, 2, 3, 4, 5);
    const std::u16string priv = U(kAuthPriv), kept = U(kAuthKept);
    SignedRequests s;
    s.Create = MakeAuth(priv, kAuthVendor, kNvBsRtTa, zero, Bytes(24, 0xA0), "db");
    s.Update = MakeAuth(priv, kAuthVendor, kNvBsRtTa, t1, Bytes(40, 0xA1), "db");
    s.Append = MakeAuth(priv, kAuthVendor, kNvBsRtTa | EFI_VARIABLE_APPEND_WRITE, t0, Bytes(16, 0xA2), "db");
    s.UpdateLarge = MakeAuth(priv, kAuthVendor, kNvBsRtTa, t2, Bytes(600, 0xA3), "db");
    s.KeptCreate = MakeAuth(kept, kAuthVendor, kNvBsRtTa, t0, Bytes(30, 0xB0), "other");
    s.KeptUpdate = MakeAuth(kept, kAuthVendor, kNvBsRtTa, t1, Bytes(20, 0xB1), "other");
    return s;
  }();
  return r;
}

Call AuthCall(const std::string &name, const std::vector<uint8_t> &request, uint32_t attrs, const std::string &signer) {
  return Call{.Name = name, .Data = request, .Attributes = attrs, .Guid = kAuthVendor, .Signer = signer};
}

std::vector<Scenario> Scenarios(uint64_t area = 0x8000) {
  std::vector<Scenario> list;
  std::vector<uint8_t> foreign = ForeignStore(area);
  for (bool backup : {true, false}) {
    AreaLayout o{.AreaSize = area, .Backup = backup};
    std::string suffix = backup ? " (backup area)" : " (no backup)";
    auto base = [](PoweredMachine &d) { FillLive(d, 12, 40); };
    std::u16string wide = u"\u0141ad";
    list.push_back({"create" + suffix, o, base,
                    {{"New", Bytes(30, 1)},
                     {"NewOtherGuid", Bytes(20, 2), kNvBsRt, kVendorB},
                     {"NewBootOnly", Bytes(5, 3), EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS}}});
    list.push_back({"update" + suffix, o, base,
                    {{"Live1", Bytes(50, 3)}, {"Live1", Bytes(10, 4)}, {"Live7", Bytes(40, 7)}, {"Live8", {1}}},
                    -1, std::nullopt, /*TearsLinks=*/true});
    list.push_back({"append" + suffix, o, base,
                    {{"Live2", Bytes(16, 5), kNvBsRt | EFI_VARIABLE_APPEND_WRITE},
                     {"Live2", Bytes(8, 6), kNvBsRt | EFI_VARIABLE_APPEND_WRITE},
                     {"Fresh", Bytes(8, 6), kNvBsRt | EFI_VARIABLE_APPEND_WRITE}},
                    -1, std::nullopt, /*TearsLinks=*/true});
    list.push_back({"delete" + suffix, o, base,
                    {{"Live3", {}}, {"Live4", {}, 0}, {"Live5", {1, 2}, EFI_VARIABLE_NON_VOLATILE}}});
    list.push_back({"delete, then create again" + suffix, o, base,
                    {{"Live6", {}}, {"Live6", Bytes(12, 1)}, {"Live6", Bytes(12, 2)}}});
    list.push_back({"pass-1 reclaim" + suffix, o,
                    [](PoweredMachine &d) {
                      FillLive(d, 10, 60);
                      FillWithUpdates(d, 300);
                    },
                    {{"Live5", Bytes(600, 7)}, {"Live6", Bytes(20, 8)}},
                    0});
    list.push_back({"pass-2 reclaim" + suffix, o,
                    [](PoweredMachine &d) {
                      ASSERT_EQ(d.Set("Kept", {1, 2, 3}, kNvBsRt, gPreservedVendorGuid1), EFI_SUCCESS);
                      FillWithLiveJunk(d);
                    },
                    {{"Small", Bytes(100, 9)}},
                    0,
                    VarKey{u"Junk0", kVendorA}});
    // The machine comes up with the reference defaults; the container is
    // replaced by one with other Setup defaults, a variable shadowing its
    // default is deleted (the default comes back), Setup itself is written.
    const uint32_t kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
    std::vector<uint8_t> defaultsNew = DefaultsContainer(0x22);
    list.push_back({"defaults container replaced" + suffix, o,
                    [](PoweredMachine &d) {
                      FillLive(d, 4, 30);
                      ASSERT_EQ(d.Set("SaSetup", Bytes(0x80, 7), kNvBsRt, gSaSetupGuid), EFI_SUCCESS);
                    },
                    {{"StdDefaults", defaultsNew, kNvBs, gDefaultsVariableGuid, {}, NewSetupDefaults(0x22)},
                     {"SaSetup", {}, 0, gSaSetupGuid},
                     {"Setup", Bytes(0x180, 3), kNvBsRt, gSetupVariableGuid}}});
    // A private time-based variable created, updated by its signer with a
    // later timestamp, then appended to with an older one; and a rebuild
    // that an authenticated update needs, carrying another authenticated
    // variable (its counter in an update record) along.
    const SignedRequests &req = Signed();
    const uint32_t kAppendTa = kNvBsRtTa | EFI_VARIABLE_APPEND_WRITE;
    list.push_back({"authenticated create, update, append" + suffix, o, base,
                    {AuthCall(kAuthPriv, req.Create, kNvBsRtTa, "db"),
                     AuthCall(kAuthPriv, req.Update, kNvBsRtTa, "db"),
                     AuthCall(kAuthPriv, req.Append, kAppendTa, "db")},
                    -1, std::nullopt, /*TearsLinks=*/true});
    list.push_back({"authenticated update rebuilds" + suffix, o,
                    [](PoweredMachine &d) {
                      const SignedRequests &r = Signed();
                      FillLive(d, 8, 60);
                      for (const auto &[name, request, signer] :
                           {std::tuple{kAuthPriv, &r.Create, "db"}, std::tuple{kAuthPriv, &r.Update, "db"},
                            std::tuple{kAuthKept, &r.KeptCreate, "other"},
                            std::tuple{kAuthKept, &r.KeptUpdate, "other"}}) {
                        ASSERT_EQ(d.Set(U(name), *request, kNvBsRtTa, kAuthVendor, signer), EFI_SUCCESS) << name;
                      }
                      FillWithUpdates(d, 300);
                    },
                    {AuthCall(kAuthPriv, req.UpdateLarge, kNvBsRtTa, "db"),
                     AuthCall(kAuthPriv, req.Append, kAppendTa, "db")},
                    0});
    if (backup) {
      // The other agent writes into whichever area the driver does not use:
      // once the platform's backup address, once (after one more rebuild
      // flipped the areas) the platform's main address.
      for (bool flipped : {false, true}) {
        list.push_back({std::string("store replaced by another agent") + (flipped ? ", areas flipped" : "") + suffix,
                        o,
                        [flipped](PoweredMachine &d) {
                          FillLive(d, 3, 20);
                          ASSERT_EQ(d.Set("Kept", {4}, kNvBsRt, gPreservedVendorGuid1), EFI_SUCCESS);
                          ASSERT_EQ(d.Set("BootOrder", {1, 0}, kNvBsRt, gEfiGlobalVariableGuid), EFI_SUCCESS);
                          ASSERT_EQ(d.Set("Boot0001", {9}, kNvBsRt, gEfiGlobalVariableGuid), EFI_SUCCESS);
                          if (flipped) {
                            VarStore q{};
                            ASSERT_EQ(BuildCompactedStore(d.Main(), nullptr, nullptr, &q, nullptr), EFI_SUCCESS);
                            ASSERT_EQ(CommitStore(d.Main(), &q), EFI_SUCCESS);
                            ScratchFree(q.StoreBase);
                          }
                        },
                        {Call{.ForeignArea = foreign}, {"AfterTakeOver", {5}}},
                        -1, std::nullopt, false,
                        Content{{VarKey{u"FromAgent", kVendorA}, VarValue{kNvBsRt, {0xAA, 0xBB}}},
                                {VarKey{u"Live0", kVendorA}, VarValue{kNvBsRt, {0x01}}}}});
      }
    }
  }
  return list;
}

// ---- Scenarios of the matrix alone ----
//
// The whole-store operations besides reclaim (a restore from defaults, at
// start-up and as the tool makes it; a committed merge of preserved
// variables) and the writes of the protections that reach flash
// (ready-to-lock's memory-overwrite variables and the lock's key, a
// password change, a write the armed NvLock lets pass). Their model effects
// are written here from what the operations mean.

const uint32_t kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
const VarKey kMorRequest{u"MemoryOverwriteRequestControl", gEfiMemoryOverwriteControlDataGuid};
const VarKey kMorLock{u"MemoryOverwriteRequestControlLock", gEfiMemoryOverwriteRequestControlLockGuid};
const std::vector<uint8_t> kMorKey = {0x3C, 0x91, 0x5E, 0x07, 0xA8, 0x62, 0xF1, 0x4D};
const VarKey kEngineSetup{u"QELKSUSetup", gEngineSetupGuid};

// Ready-to-lock: the lock variable is reset to 0, the request variable is
// created 0 when missing.
void ReadyToLockEffect(Model *m) {
  m->Own[kMorLock] = VarValue{kNvBsRt, {0}};
  m->Own.emplace(kMorRequest, VarValue{kNvBsRt, {0}});
}
Call ReadyToLockCall() {
  return Call{.Name = "ready-to-lock", .Run = [](PoweredMachine &d) { return d.M().ReadyToLock(); },
              .Effect = ReadyToLockEffect};
}
// A write of the lock variable that stores `stored` (a key stores 2, the
// matching key 0).
Call MorLockCall(const std::vector<uint8_t> &data, uint8_t stored) {
  return Call{.Name = Narrow(kMorLock.Name),
              .Data = data,
              .Attributes = kNvBsRt,
              .Guid = kMorLock.Guid,
              .Effect = [stored](Model *m) { m->Own[kMorLock] = VarValue{kNvBsRt, {stored}}; }};
}

std::vector<uint8_t> Utf16z(const std::u16string &text) {
  std::vector<uint8_t> b;
  for (char16_t c : text) {
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
  b.insert(b.end(), {0, 0});
  return b;
}
// A password request: the driver stores the encoded password in its field
// of QELKSUSetup (the variable keeps its attributes) and reports it handled.
Call PasswordCall(const std::string &request, size_t field, const std::u16string &password) {
  return Call{.Name = request,
              .Data = Utf16z(password),
              .Attributes = kNvBsRt,
              .Guid = gPasswordVariableGuid,
              .Effect =
                  [field, password](Model *m) {
                    const std::vector<uint8_t> text = Utf16z(password);
                    UINT8 encoded[PASSWORD_FIELD_SIZE];
                    EncodePassword(text.data(), text.size() - 2, sim::kReferencePasswordMultiplier, encoded);
                    VarValue v = m->Visible().at(kEngineSetup);
                    std::copy(encoded, encoded + PASSWORD_FIELD_SIZE, v.Data.begin() + static_cast<long>(field));
                    m->Own[kEngineSetup] = v;
                  },
              .Expect = static_cast<EFI_STATUS>(NVLOCK_STATUS_HANDLED)};
}

// The new firmware's NVRAM area a merge takes: the built-in defaults
// container, a variable of its own and one the current store holds too
// (the new image's value stays).
Content MergeImageContent() {
  return {{kStdDefaults, VarValue{kNvBs, sim::BuildDefaultStore(sim::ReferenceSetupDefaults())}},
          {VarKey{u"Fresh", kVendorA}, VarValue{kNvBsRt, {0xF0}}},
          {VarKey{u"Live0", kVendorA}, VarValue{kNvBsRt, {0x77}}}};
}
std::vector<uint8_t> MergeImage(uint64_t area) {
  sim::StoreImageBuilder b = sim::StoreImageBuilder::NvramArea(area);
  for (const auto &[k, v] : MergeImageContent()) {
    b.Head({.Name = k.Name, .Guid = k.Guid, .Data = v.Data, .Runtime = (v.Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0});
  }
  return b.Image();
}

// Clears the valid flag of the StdDefaults record on flash (a container the
// next start-up no longer finds), behind the driver's back.
EFI_STATUS DamageDefaultsContainer(PoweredMachine &d) {
  VarRecord *r = FindVariableInStore(kStdDefaults.Name.c_str(), &kStdDefaults.Guid, d.Main(), nullptr);
  if (r == nullptr) return EFI_NOT_FOUND;
  const uint64_t at = gFlash->Area.MainArea + static_cast<uint64_t>(reinterpret_cast<uint8_t *>(r) - d.Main()->StoreBase) +
                      NVAR_OFFSET_FLAGS;
  const uint8_t flags = static_cast<uint8_t>(*d.Chip().Data(at) & ~NVAR_FLAG_VALID);
  d.Chip().Poke(at, &flags, 1);
  return EFI_SUCCESS;
}

std::vector<Scenario> MatrixOnlyScenarios(uint64_t area) {
  std::vector<Scenario> list;
  for (bool backup : {true, false}) {
    AreaLayout o{.AreaSize = area, .Backup = backup};
    std::string suffix = backup ? " (backup area)" : " (no backup)";
    auto withDefaults = [](PoweredMachine &d) {
      FillLive(d, 4, 30);
      ASSERT_EQ(d.Set("SaSetup", Bytes(0x80, 7), kNvBsRt, gSaSetupGuid), EFI_SUCCESS);
      ASSERT_EQ(d.Set("Setup", Bytes(0x180, 3), kNvBsRt, gSetupVariableGuid), EFI_SUCCESS);
      ASSERT_EQ(d.Set("Kept", {1, 2, 3}, kNvBsRt, gPreservedVendorGuid1), EFI_SUCCESS);
    };
    // Start-up finds the container damaged and rebuilds the store with the
    // built-in one, keeping every variable; then a write.
    list.push_back({"start-up restores a damaged StdDefaults" + suffix, o, withDefaults,
                    {Call{.Name = "damage StdDefaults", .Run = DamageDefaultsContainer, .Tampers = true,
                          .Effect = [](Model *) {}},
                     Call{.Name = "restart", .Run = [](PoweredMachine &d) { return d.Restart(); },
                          .Effect = [](Model *) {}},
                     {"AfterRestore", {2}}},
                    1});
    // The restore the tool makes (RestoreDefaultsFrom with the store's own
    // container): what has a default reads it again, the rest stays.
    list.push_back(
        {"RestoreDefaults from StdDefaults" + suffix, o, withDefaults,
         {Call{.Name = "RestoreDefaults",
               .Run = [](PoweredMachine &d) { return RestoreDefaultsFrom(d.Main(), nullptr, DEFAULTS_RESTORE_OPTIONS); },
               .Effect =
                   [](Model *m) {
                     std::erase_if(m->Own, [m](const auto &kv) {
                       return m->Defaults.count(kv.first) && !PreservedOnTakeOver(kv.first) && !(kv.first == kStdDefaults);
                     });
                   }},
          {"AfterRestore", {2}}},
         0});
    list.push_back({"MergePreservedVariables, commit" + suffix, o,
                    [](PoweredMachine &d) {
                      FillLive(d, 4, 30);
                      ASSERT_EQ(d.Set("Kept", {4}, kNvBsRt, gPreservedVendorGuid1), EFI_SUCCESS);
                      ASSERT_EQ(d.Set("BootOrder", {1, 0}, kNvBsRt, gEfiGlobalVariableGuid), EFI_SUCCESS);
                      ASSERT_EQ(d.Set("Boot0001", {9}, kNvBsRt, gEfiGlobalVariableGuid), EFI_SUCCESS);
                      ASSERT_EQ(d.Set("Boot0002", {8}, kNvBsRt, gEfiGlobalVariableGuid), EFI_SUCCESS);
                    },
                    {Call{.Name = "MergePreservedVariables",
                          .Run =
                              [area](PoweredMachine &) {
                                std::vector<uint8_t> image = MergeImage(area);
                                return gNvramUpdateInterface.MergePreservedVariables(
                                    &gNvramUpdateInterface, image.data(), image.size(), TRUE);
                              },
                          .Effect =
                              [](Model *m) {
                                const Content old = m->Own;
                                m->Own = MergeImageContent();
                                CarryPreserved(old, &m->Own);
                              }},
                     {"AfterMerge", {3}}},
                    0});
    // An update put the new firmware's area(s) behind the old ones; the
    // running driver moves there and carries the preserved variables from
    // memory; from then on the platform starts it on the new area(s).
    AreaLayout moved = o;
    moved.Spare = area * (backup ? 2 : 1);
    list.push_back(
        {"RelocateNvram" + suffix, moved,
         [](PoweredMachine &d) {
           FillLive(d, 4, 30);
           ASSERT_EQ(d.Set("Kept", {4}, kNvBsRt, gPreservedVendorGuid1), EFI_SUCCESS);
           ASSERT_EQ(d.Set("BootOrder", {1, 0}, kNvBsRt, gEfiGlobalVariableGuid), EFI_SUCCESS);
           ASSERT_EQ(d.Set("Boot0001", {9}, kNvBsRt, gEfiGlobalVariableGuid), EFI_SUCCESS);
         },
         {Call{.Name = "the update writes the new area",
               .Run =
                   [area](PoweredMachine &d) {
                     d.Chip().Poke(d.SpareArea(), MergeImage(area));
                     return EFI_SUCCESS;
                   },
               .Tampers = true,
               .Effect =
                   [](Model *m) {
                     m->Replaced = m->Own;  // what the running driver still holds
                     m->Own = MergeImageContent();
                   }},
          Call{.Name = "RelocateNvram",
               .Run =
                   [area, backup](PoweredMachine &d) {
                     const uint64_t to = d.SpareArea();
                     return gNvramUpdateInterface.RelocateNvram(&gNvramUpdateInterface, to, backup ? to + area : 0,
                                                                area);
                   },
               .Effect =
                   [](Model *m) {
                     CarryPreserved(*m->Replaced, &m->Own);
                     m->Replaced.reset();
                   }},
          {"AfterRelocate", {4}}}});
    // Ready-to-lock on a store without the memory-overwrite variables, a
    // request, the lock taken with a key and opened again, a lock without
    // key.
    list.push_back({"MOR: ready-to-lock, request, key lock and unlock" + suffix, o,
                    [](PoweredMachine &d) { FillLive(d, 4, 30); },
                    {ReadyToLockCall(),
                     {Narrow(kMorRequest.Name), {0x01}, kNvBsRt, kMorRequest.Guid},
                     MorLockCall(kMorKey, 2), MorLockCall(kMorKey, 0), MorLockCall({1}, 1)}});
    // The previous boot ended locked with a key and left the store full:
    // ready-to-lock's reset of the lock variable rebuilds it.
    list.push_back({"MOR: ready-to-lock's lock reset rebuilds a full store" + suffix, o,
                    [](PoweredMachine &d) {
                      FillLive(d, 4, 30);
                      ASSERT_EQ(d.M().ReadyToLock(), EFI_SUCCESS);
                      d.Note(kMorLock.Name, kMorLock.Guid, kNvBsRt, {0});
                      d.Note(kMorRequest.Name, kMorRequest.Guid, kNvBsRt, {0});
                      ASSERT_EQ(d.M().BootNvram().SetVariable(kMorLock.Name, kMorLock.Guid, kNvBsRt, kMorKey),
                                EFI_SUCCESS);
                      d.Note(kMorLock.Name, kMorLock.Guid, kNvBsRt, {2});
                      FillWithUpdates(d, 12);
                    },
                    {ReadyToLockCall(), MorLockCall(kMorKey, 2)},
                    0});
    // Passwords: the user's set, the administrator's set and changed.
    list.push_back({"NvLock: password stores" + suffix, o, [](PoweredMachine &d) { FillLive(d, 4, 30); },
                    {PasswordCall("$SETUSERPASSWD", 0, u"userpass"),
                     PasswordCall("$SETADMINPASSWD", ENGINE_SETUP_ADMIN_FIELD, u"oldpass1"),
                     PasswordCall("$SETADMINPASSWD", ENGINE_SETUP_ADMIN_FIELD, u"newpass2")}});
    // The armed, locked NvLock refuses a MonotonicCounter write that does
    // not step it by one and lets the step pass.
    const std::vector<uint8_t> counter1ff = {0xFF, 0x01, 0, 0}, counter200 = {0, 0x02, 0, 0},
                               counter300 = {0, 0x03, 0, 0};
    list.push_back({"NvLock: a write the armed lock lets pass" + suffix, o,
                    [counter1ff](PoweredMachine &d) {
                      FillLive(d, 4, 30);
                      ASSERT_EQ(d.Set("MonotonicCounter", counter1ff, kNvBsRt, gPeiVarListVariableGuid), EFI_SUCCESS);
                    },
                    {Call{.Name = "EnableNvLock",
                          .Run = [](PoweredMachine &d) { return d.M().BootNvram().EnableNvLock(); },
                          .Effect = [](Model *) {}},
                     {"NvLockMailbox", {1, 0, 0, 0, 0, 0, 0, 0}, EFI_VARIABLE_BOOTSERVICE_ACCESS, gNvLockMailboxGuid},
                     Call{.Name = "MonotonicCounter",
                          .Data = counter300,
                          .Attributes = kNvBsRt,
                          .Guid = gPeiVarListVariableGuid,
                          .Effect = [](Model *) {},
                          .Expect = EFI_SECURITY_VIOLATION},
                     {"MonotonicCounter", counter200, kNvBsRt, gPeiVarListVariableGuid}}});
  }
  return list;
}

TEST(PowerCut, EveryCutPointAndEveryFailingOperation) {
  Totals t;
  std::vector<Scenario> list = Scenarios();
  for (size_t i = 0; i < list.size(); i++) {
    CleanRun clean = RunClean(list[i]);
    // A scenario whose clean run already fails has nothing to replay; the
    // others still run.
    bool cleanOk = true;
    for (size_t c = 0; c < clean.Status.size(); c++) {
      EXPECT_EQ(clean.Status[c], list[i].Calls[c].Expect) << list[i].Name << ": clean run of call " << c;
      cleanOk &= clean.Status[c] == list[i].Calls[c].Expect;
    }
    if (!cleanOk) continue;
    if (int c = list[i].RebuildingCall; c >= 0) {
      EXPECT_TRUE(clean.Erased[c]) << list[i].Name << ": call " << c << " did not rebuild the store";
      if (const std::optional<VarKey> &k = list[i].Dropped) {
        EXPECT_TRUE(clean.Expected[c].count(*k) && !clean.Expected[c + 1].count(*k))
            << list[i].Name << ": nothing dropped";
      }
    }
    RunPowerCuts(list[i], clean, i, &t);
    RunFailures(list[i], clean, &t);
  }
  std::printf(
      "[powercut] total: %zu cut points (%zu of them tore a link), %zu violations, %zu in-place losses; %zu fail "
      "points, %zu violations\n",
      t.CutPoints, t.TornLinks, t.Violations, t.InPlaceLosses, t.FailPoints, t.FailViolations);
}


// ---- The matrix: every layout and tear mode, one row per scenario ----
//
// Run by scripts/powercut (VARSTORE_POWERCUT_MATRIX=1; too long for the
// regular suite). Each scenario runs over areas of 64 KiB and 192 KiB, with
// and without a backup area, in both tear modes: the operations after the
// cut change nothing and report success (the controller still acknowledges
// while the array is gone), or they report an error. Every operation is cut
// untouched and at spread tear points; a short program (a state byte, the
// flags, a link, a small record header with its signature) is torn at every
// byte prefix with every subset of the bits it clears. Post-cut images are
// deduplicated by SHA-256 per call, so the figures count distinct flash
// states. Each scenario has a second row: a second cut in what follows an
// untorn first cut (see "A second cut" below). Every violation prints an id
// "layout.scenario:operation:prefix:mask", for a second cut followed by
// "+operation:prefix:mask", that VARSTORE_POWERCUT_REPLAY=ID
// (scripts/powercut --replay ID) reruns. Several processes can share one
// run (VARSTORE_POWERCUT_QUEUE; scripts/powercut --jobs); each prints its
// rows as "[powercut-row]" lines for the script to merge.

struct MatrixLayout {
  uint64_t Area;
  bool Backup;
  bool DeadOpsFail;
};
const MatrixLayout kMatrixLayouts[] = {
    {0x10000, true, false}, {0x10000, true, true}, {0x10000, false, false}, {0x10000, false, true},
    {0x30000, true, false}, {0x30000, true, true}, {0x30000, false, false}, {0x30000, false, true},
};
std::string LayoutName(const MatrixLayout &l) {
  return std::to_string(l.Area / 1024) + "K " + (l.Backup ? "backup" : "single") + (l.DeadOpsFail ? " fail" : " ack");
}
// Programs up to this long are torn bit by bit at every byte.
constexpr uint64_t kBitwiseProgramMax = 32;

struct ReplayId {
  size_t Layout = 0, Scenario = 0;
  uint64_t Op = 0, Prefix = 0;
  unsigned Mask = 0;
  // A second cut in what follows the first: its operation counted from the
  // restart after the first cut, its tear.
  struct Second {
    uint64_t Op = 0, Prefix = 0;
    unsigned Mask = 0;
  };
  std::optional<Second> Then;
};
std::string IdOf(const ReplayId &r) {
  char b[160];
  int n = std::snprintf(b, sizeof b, "%zu.%zu:%llu:%llu:%02x", r.Layout, r.Scenario, (unsigned long long)r.Op,
                        (unsigned long long)r.Prefix, r.Mask);
  if (r.Then && n > 0) {
    std::snprintf(b + n, sizeof b - static_cast<size_t>(n), "+%llu:%llu:%02x", (unsigned long long)r.Then->Op,
                  (unsigned long long)r.Then->Prefix, r.Then->Mask);
  }
  return b;
}
std::optional<ReplayId> ParseId(const char *text) {
  ReplayId r;
  unsigned long long op = 0, prefix = 0, op2 = 0, prefix2 = 0;
  unsigned mask2 = 0;
  int used = 0;
  if (std::sscanf(text, "%zu.%zu:%llu:%llu:%x%n", &r.Layout, &r.Scenario, &op, &prefix, &r.Mask, &used) != 5) {
    return std::nullopt;
  }
  r.Op = op;
  r.Prefix = prefix;
  const char *rest = text + used;
  if (*rest == '+') {
    int used2 = 0;
    if (std::sscanf(rest + 1, "%llu:%llu:%x%n", &op2, &prefix2, &mask2, &used2) != 3 || rest[1 + used2] != '\0' ||
        mask2 > 0xFF || op2 == 0) {
      return std::nullopt;
    }
    r.Then = ReplayId::Second{op2, prefix2, mask2};
  } else if (*rest != '\0') {
    return std::nullopt;
  }
  if (r.Layout >= std::size(kMatrixLayouts) || r.Mask > 0xFF || r.Op == 0) return std::nullopt;
  return r;
}

using ImageKey = std::pair<size_t, std::array<uint8_t, 32>>;
ImageKey KeyOf(size_t call, const std::vector<uint8_t> &bytes) {
  ImageKey k{call, {}};
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), k.second.data(), &n, EVP_sha256(), nullptr);
  return k;
}

struct MatrixRow {
  std::string Path;
  size_t Runs = 0, Distinct = 0, Violations = 0;
  std::vector<std::string> Failures;  // replay id and the first violation of each
  std::string Note;                   // what a bounded row covered
};

// One cut, armed exactly. An image already judged for the same call (when
// seen is given) is not judged again. Returns the operation the cut tore.
std::optional<sim::FlashChip::TornOperation> MatrixCut(const Scenario &s, const CleanRun &clean,
                                                       const MatrixLayout &l, const ReplayId &id,
                                                       std::set<ImageKey> *seen, MatrixRow *row) {
  PoweredMachine d(s.Options, &clean.Start);
  d.Chip().ResetCounters();
  d.Chip().SetDeadOpsFail(l.DeadOpsFail);
  d.ArmCut(id.Op, id.Prefix, static_cast<uint8_t>(id.Mask));
  Judgement j;
  bool duplicate = false;
  std::optional<sim::FlashChip::TornOperation> op;
  row->Runs++;
  CutAndJudge(s, clean, id.Op, d, &j, [&](const std::vector<uint8_t> &img, size_t call) {
    op = d.Chip().LastTornOperation();
    duplicate = seen != nullptr && !seen->insert(KeyOf(call, img)).second;
    return duplicate;
  });
  if (!duplicate) row->Distinct++;
  if (j.Violations) {
    row->Violations += j.Violations;
    row->Failures.push_back(IdOf(id) + "  " + j.First);
  }
  return op;
}

// Every tear this matrix tries at one operation.
void MatrixOperation(const Scenario &s, const CleanRun &clean, const MatrixLayout &l, ReplayId id,
                     std::set<ImageKey> *seen, MatrixRow *row) {
  id.Prefix = 0;
  id.Mask = 0;  // the operation changed nothing
  std::optional<sim::FlashChip::TornOperation> op = MatrixCut(s, clean, l, id, seen, row);
  if (!op) return;
  if (!op->Erase && op->Length <= kBitwiseProgramMax) {
    for (uint64_t p = 0; p < op->Length; p++) {
      id.Prefix = p;
      id.Mask = 0xFF;  // the byte at p completes too
      std::optional<sim::FlashChip::TornOperation> at = MatrixCut(s, clean, l, id, seen, row);
      const uint8_t c = at ? at->Changing : 0;
      for (unsigned m = (c - 1u) & c; m != 0 && m != c; m = (m - 1u) & c) {
        id.Mask = m;
        MatrixCut(s, clean, l, id, seen, row);
      }
    }
    return;
  }
  const uint64_t n = op->Length;
  for (uint64_t p : {uint64_t{1}, n / 4, n / 2, 3 * n / 4, n - 1}) {
    for (unsigned m : {0xFFu, 0x5Au}) {
      id.Prefix = p;
      id.Mask = m;
      MatrixCut(s, clean, l, id, seen, row);
    }
  }
}

// ---- A second cut in what follows the first ----
//
// The first cut falls on an operation of the scenario, untorn (the
// operation changed nothing). The flash it left starts again, and the power
// is cut a second time at a mutating operation of what follows: the
// start-up with its recovery, then the further write the judge makes
// (PowercutProbe). The machine then starts once more and is judged as after
// one cut, against the two states of the call the first cut interrupted (the
// probe, when it landed, reads its own value). A rebuild in place of the only
// copy, by the interrupted call or by the recovery, may lose what it had not
// rewritten yet at its cut.
//
// Where the first cut leaves a half-made rebuild, the recovery redoes it and
// the pairs of cut points are many: a row tries at most a budget of pairs
// (VARSTORE_POWERCUT_SECOND_BUDGET, default kSecondCutBudget, 0 for all),
// every stride-th second cut point with an offset that turns with the first
// cut point, and says how many of all pairs it tried.

constexpr size_t kSecondCutBudget = 4000;
const char kProbe[] = "PowercutProbe";

// What the first cut left.
struct FirstCut {
  size_t Call = 0;
  std::vector<uint8_t> PostCut;
  std::optional<InPlace> Loss;  // for a rebuild in place of the only copy
};
FirstCut MakeFirstCut(const Scenario &s, const CleanRun &clean, const MatrixLayout &l, const ReplayId &id) {
  FirstCut f;
  f.Call = CallOf(clean.OpsBefore, id.Op);
  PoweredMachine d(s.Options, &clean.Start);
  d.Chip().ResetCounters();
  d.Chip().SetDeadOpsFail(l.DeadOpsFail);
  d.ArmCut(id.Op, id.Prefix, static_cast<uint8_t>(id.Mask));
  std::vector<uint64_t> wearAtCall;
  for (size_t i = 0; i < s.Calls.size() && !d.Chip().PowerLost(); i++) {
    wearAtCall = d.Wear();
    RunCall(d, s.Calls[i]);
  }
  f.PostCut = d.ChipBytes();
  if (!s.Options.Backup && clean.Erased[f.Call]) f.Loss = InPlaceState(d, clean.Chips[f.Call + 1], wearAtCall);
  return f;
}

// What follows the first cut, uninterrupted: the mutating operations of the
// start-up and of the probe write, and for a rebuild in place among them the
// area as it left it.
struct Recovery {
  bool Ok = false;
  uint64_t BootOps = 0, Ops = 0;
  bool BootErased = false;
  std::vector<uint8_t> AfterBoot, AfterProbe;
};
Recovery RunRecovery(const Scenario &s, const FirstCut &f) {
  Recovery r;
  PoweredMachine p(s.Options, &f.PostCut, [](PoweredMachine &m) { m.Chip().ResetCounters(); });
  if (EFI_ERROR(p.BootStatus())) return r;
  r.BootOps = p.Chip().MutatingOps();
  r.BootErased = p.Chip().Stats().Erases > 0;
  r.AfterBoot = p.ChipBytes();
  if (p.Set(kProbe, {0x5A}) != EFI_SUCCESS) return r;
  r.Ops = p.Chip().MutatingOps();
  r.AfterProbe = p.ChipBytes();
  r.Ok = true;
  return r;
}

void SecondCut(const Scenario &s, const CleanRun &clean, const MatrixLayout &l, const FirstCut &f,
               const Recovery &rec, const ReplayId &id, std::set<ImageKey> *seen, MatrixRow *row) {
  const ReplayId::Second &two = *id.Then;
  std::vector<uint64_t> wearAtPart;
  uint64_t erasesAtPart = 0;
  PoweredMachine q(s.Options, &f.PostCut, [&](PoweredMachine &m) {
    m.Chip().ResetCounters();
    m.Chip().SetDeadOpsFail(l.DeadOpsFail);
    m.ArmCut(two.Op, two.Prefix, static_cast<uint8_t>(two.Mask));
    wearAtPart = m.Wear();
  });
  const bool inBoot = q.Chip().PowerLost();
  if (!inBoot) {
    wearAtPart = q.Wear();
    erasesAtPart = q.Chip().Stats().Erases;
    if (!EFI_ERROR(q.BootStatus())) q.Set(kProbe, {0x5A});
  }
  row->Runs++;
  Judgement j;
  const std::string where =
      s.Name + ", cuts " + IdOf(id) + " (call " + std::to_string(f.Call) + ", then " + (inBoot ? "the start-up" : "the probe write") + ")";
  auto report = [&] {
    if (j.Violations) {
      row->Violations += j.Violations;
      row->Failures.push_back(IdOf(id) + "  " + j.First);
    }
  };
  if (!q.Chip().PowerLost()) {
    j.Violations++;
    j.First = where + ": the second cut never happened";
    report();
    return;
  }
  if (seen != nullptr && !seen->insert(KeyOf(f.Call, q.ChipBytes())).second) return;
  row->Distinct++;
  std::optional<InPlace> loss;
  const bool erased = inBoot ? rec.BootErased : q.Chip().Stats().Erases > erasesAtPart;
  if (!s.Options.Backup && erased && rec.Ok) loss = InPlaceState(q, inBoot ? rec.AfterBoot : rec.AfterProbe, wearAtPart);
  q.Reboot();
  if (EFI_ERROR(q.BootStatus())) {
    j.Violations++;
    j.First = where + ": the driver does not start: " + StatusName(q.BootStatus());
    return report();
  }
  if (std::string audit = sim::AuditDriver(&q.Chip(), sim::kAuditSearch); !audit.empty()) {
    j.Violations++;
    j.First = where + ": after the reboot the store audit fails: " + audit;
    return report();
  }
  Content got = q.ReadNonVolatile();
  const VarKey probe{U(kProbe), kVendorA};
  if (auto p = got.find(probe); p != got.end()) {
    if (!(p->second == VarValue{kNvBsRt, {0x5A}}) && j.Violations++ == 0) {
      j.First = where + ": the probe reads " + Shown(got, probe);
    }
    got.erase(p);
  }
  Judge(got, clean.Expected[f.Call], clean.Expected[f.Call + 1], f.Loss ? &*f.Loss : nullptr, &j, where,
        loss ? &*loss : nullptr);
  const AuthContent gotAuth = q.ReadAuth(got);
  JudgeAuth(got, gotAuth, clean.Expected[f.Call], clean.ExpectedAuth[f.Call], clean.Expected[f.Call + 1],
            clean.ExpectedAuth[f.Call + 1], &j, where);
  if (EFI_STATUS st = q.Set(kProbe, {0x5B}); st != EFI_SUCCESS) {
    if (j.Violations++ == 0) j.First = where + ": a further SetVariable fails: " + StatusName(st);
    return report();
  }
  const Content written = q.ReadNonVolatile();
  q.Reboot();
  if (q.ReadNonVolatile() != written && j.Violations++ == 0) j.First = where + ": a second reboot shows other content";
  report();
}

// The second cuts of one row: every first cut point, untorn.
void MatrixSecondCuts(const Scenario &s, const CleanRun &clean, const MatrixLayout &l, ReplayId id,
                      size_t budget, MatrixRow *row) {
  const uint64_t K = clean.OpsBefore.back();
  std::vector<uint64_t> points(K + 1, 0);
  uint64_t pairs = 0;
  for (uint64_t k = 1; k <= K; k++) {
    id.Op = k;
    const Recovery rec = RunRecovery(s, MakeFirstCut(s, clean, l, id));
    points[k] = rec.Ok ? rec.Ops : 0;  // a first cut that fails its own judgement is the single cut's to report
    pairs += points[k];
  }
  const uint64_t stride = budget == 0 || pairs <= budget ? 1 : (pairs + budget - 1) / budget;
  std::set<ImageKey> seen;
  uint64_t tried = 0;
  for (uint64_t k = 1; k <= K; k++) {
    if (points[k] == 0) continue;
    id.Op = k;
    const FirstCut f = MakeFirstCut(s, clean, l, id);
    const Recovery rec = RunRecovery(s, f);
    for (uint64_t k2 = 1 + (k - 1) % stride; k2 <= points[k]; k2 += stride) {
      id.Then = ReplayId::Second{k2, 0, 0};
      SecondCut(s, clean, l, f, rec, id, &seen, row);
      tried++;
    }
    id.Then.reset();
  }
  row->Note = "second cuts " + std::to_string(tried) + " of " + std::to_string(pairs) + " pairs" +
              (stride > 1 ? " (every " + std::to_string(stride) + "th)" : " (all)");
}

std::vector<Scenario> MatrixScenarios(const MatrixLayout &l) {
  std::vector<Scenario> list;
  for (std::vector<Scenario> part : {Scenarios(l.Area), MatrixOnlyScenarios(l.Area)}) {
    for (Scenario &s : part) {
      if (s.Options.Backup == l.Backup) list.push_back(std::move(s));
    }
  }
  return list;
}

// The matrix's units (a layout and a scenario) go to the processes that
// share a run through a queue file (VARSTORE_POWERCUT_QUEUE): a counter that
// each process takes the next unit number from, under a file lock. Without
// it one process runs every unit.
std::optional<size_t> ClaimUnit(size_t *next, size_t count) {
  const char *queue = std::getenv("VARSTORE_POWERCUT_QUEUE");
  if (queue == nullptr) return *next < count ? std::optional<size_t>((*next)++) : std::nullopt;
  const int fd = open(queue, O_RDWR | O_CREAT, 0644);
  if (fd < 0 || flock(fd, LOCK_EX) != 0) throw std::runtime_error(std::string("cannot lock ") + queue);
  char text[32] = {};
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  const size_t unit = n > 0 ? std::strtoull(text, nullptr, 10) : 0;
  const int len = std::snprintf(text, sizeof text, "%zu\n", unit + 1);
  const bool written = ftruncate(fd, 0) == 0 && pwrite(fd, text, static_cast<size_t>(len), 0) == len;
  flock(fd, LOCK_UN);
  close(fd);
  if (!written) throw std::runtime_error(std::string("cannot write ") + queue);
  return unit < count ? std::optional<size_t>(unit) : std::nullopt;
}

void PrintRow(const MatrixRow &r, size_t layout, size_t scenario, int kind) {
  std::printf("[powercut] %-72s cuts %6zu  distinct images %6zu  violations %zu%s%s\n", r.Path.c_str(), r.Runs,
              r.Distinct, r.Violations, r.Note.empty() ? "" : "  ", r.Note.c_str());
  for (size_t f = 0; f < r.Failures.size() && f < 5; f++) std::printf("[powercut]   replay %s\n", r.Failures[f].c_str());
  // For scripts/powercut, which merges the rows of several processes.
  std::printf("[powercut-row]\t%zu\t%zu\t%d\t%s\t%zu\t%zu\t%zu\t%s\n", layout, scenario, kind, r.Path.c_str(), r.Runs,
              r.Distinct, r.Violations, r.Note.c_str());
  std::fflush(stdout);
}

TEST(PowerCutMatrix, EveryLayoutAndTearMode) {
  const char *replay = std::getenv("VARSTORE_POWERCUT_REPLAY");
  const char *matrix = std::getenv("VARSTORE_POWERCUT_MATRIX");
  if (replay == nullptr && (matrix == nullptr || std::string(matrix) != "1")) {
    GTEST_SKIP() << "run by scripts/powercut";
  }
  if (replay != nullptr) {
    std::optional<ReplayId> id = ParseId(replay);
    ASSERT_TRUE(id) << "not a replay id: " << replay;
    const MatrixLayout &l = kMatrixLayouts[id->Layout];
    std::vector<Scenario> list = MatrixScenarios(l);
    ASSERT_LT(id->Scenario, list.size()) << "no such scenario";
    const Scenario &s = list[id->Scenario];
    CleanRun clean = RunClean(s);
    ASSERT_LE(id->Op, clean.OpsBefore.back()) << "the scenario has only " << clean.OpsBefore.back() << " operations";
    MatrixRow row{LayoutName(l) + " / " + s.Name};
    if (id->Then) {
      const FirstCut f = MakeFirstCut(s, clean, l, *id);
      const Recovery rec = RunRecovery(s, f);
      ASSERT_TRUE(rec.Ok) << "the restart after the first cut fails (replay the first cut alone)";
      ASSERT_LE(id->Then->Op, rec.Ops) << "what follows the first cut has only " << rec.Ops << " operations";
      row.Path += " / second cut";
      SecondCut(s, clean, l, f, rec, *id, nullptr, &row);
    } else {
      MatrixCut(s, clean, l, *id, nullptr, &row);
    }
    std::printf("[powercut] replay %s: %s, %zu violations\n", replay, row.Path.c_str(), row.Violations);
    for (const std::string &f : row.Failures) std::printf("[powercut]   %s\n", f.c_str());
    EXPECT_EQ(row.Violations, 0u);
    return;
  }
  size_t budget = kSecondCutBudget;
  if (const char *b = std::getenv("VARSTORE_POWERCUT_SECOND_BUDGET")) budget = std::strtoull(b, nullptr, 10);
  const char *only = std::getenv("VARSTORE_POWERCUT_FILTER");
  // Units: the larger areas first (they take longest), so that the processes
  // sharing a run finish close together.
  std::vector<std::vector<Scenario>> lists;
  std::vector<std::pair<size_t, size_t>> units;
  for (size_t li = 0; li < std::size(kMatrixLayouts); li++) lists.push_back(MatrixScenarios(kMatrixLayouts[li]));
  for (bool large : {true, false}) {
    for (size_t li = 0; li < std::size(kMatrixLayouts); li++) {
      if ((kMatrixLayouts[li].Area > 0x10000) != large) continue;
      for (size_t si = 0; si < lists[li].size(); si++) units.emplace_back(li, si);
    }
  }
  std::vector<MatrixRow> rows;
  size_t next = 0;
  while (std::optional<size_t> u = ClaimUnit(&next, units.size())) {
    const auto [li, si] = units[*u];
    const MatrixLayout &l = kMatrixLayouts[li];
    const Scenario &s = lists[li][si];
    MatrixRow row{LayoutName(l) + " / " + s.Name};
    if (only != nullptr && row.Path.find(only) == std::string::npos) continue;
    CleanRun clean = RunClean(s);
    bool cleanOk = true;
    for (size_t c = 0; c < clean.Status.size(); c++) {
      cleanOk &= clean.Status[c] == s.Calls[c].Expect;
      EXPECT_EQ(clean.Status[c], s.Calls[c].Expect) << row.Path << ": clean run of call " << c;
    }
    if (s.RebuildingCall >= 0) {
      EXPECT_TRUE(clean.Erased[s.RebuildingCall]) << row.Path << ": call " << s.RebuildingCall << " did not rebuild";
    }
    EXPECT_TRUE(cleanOk) << row.Path << ": the clean run fails";
    if (!cleanOk) continue;
    std::set<ImageKey> seen;
    for (uint64_t k = 1; k <= clean.OpsBefore.back(); k++) {
      MatrixOperation(s, clean, l, ReplayId{li, si, k, 0, 0, std::nullopt}, &seen, &row);
    }
    PrintRow(row, li, si, 0);
    rows.push_back(std::move(row));
    MatrixRow second{LayoutName(l) + " / " + s.Name + " / second cut"};
    MatrixSecondCuts(s, clean, l, ReplayId{li, si, 0, 0, 0, std::nullopt}, budget, &second);
    PrintRow(second, li, si, 1);
    rows.push_back(std::move(second));
  }
  size_t distinct = 0, violations = 0;
  std::printf("\n| path | distinct post-cut images checked | violations |\n|---|---:|---:|\n");
  for (const MatrixRow &r : rows) {
    std::printf("| %s | %zu | %zu |\n", r.Path.c_str(), r.Distinct, r.Violations);
    distinct += r.Distinct;
    violations += r.Violations;
  }
  std::printf("| total | %zu | %zu |\n", distinct, violations);
  EXPECT_EQ(violations, 0u);
}
}  // namespace

// ---- Secure Boot: the mode after a cut in a PK enrolment or deletion ----
//
// A PK write is three writes: the PK, then "DeploymentModeNv", then the
// volatile "SetupMode". After a cut anywhere in them the next start must
// publish a mode that agrees with the PK it finds stored: User Mode
// ("DeploymentModeNv" 0, "SetupMode" 0) with a PK, Setup Mode (1, 1)
// without one; and the interrupted write can then be made again.
namespace {

sim::MachineConfig PkCutConfig() {
  sim::MachineConfig c;
  c.AreaSize = 0x10000;
  c.BackupArea = true;
  c.Cpus = 1;
  return c;
}

struct PkMachine {
  explicit PkMachine(const std::vector<uint8_t> *chip = nullptr) : m(PkCutConfig()) {
    if (chip != nullptr) m.LoadImage(*chip);
    boot = m.Boot();
    if (boot == EFI_SUCCESS) m.InstallOpenSslSignatureService();
  }
  void Reboot() {
    boot = m.PowerCycle();
    if (boot == EFI_SUCCESS) m.InstallOpenSslSignatureService();
  }
  EFI_STATUS WritePk(const std::string &file) {
    return m.BootNvram().SetVariable(u"PK", gEfiGlobalVariableGuid,
                                     EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                         EFI_VARIABLE_RUNTIME_ACCESS |
                                         EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS,
                                     auth_fixtures::ReadKeyFile(file));
  }
  int Byte(const std::u16string &name, const EFI_GUID &guid) {
    std::vector<uint8_t> d;
    return m.BootNvram().GetVariable(name, guid, nullptr, &d, 16) == EFI_SUCCESS && d.size() == 1 ? d[0] : -1;
  }
  // "" when the mode agrees with the PK, else what disagrees.
  std::string Disagreement() {
    const bool enrolled = PlatformKeyEnrolled();
    const int want = enrolled ? 0 : 1;
    const int nv = Byte(u"DeploymentModeNv", gDeploymentModeNvGuid);
    const int setupMode = Byte(u"SetupMode", gEfiGlobalVariableGuid);
    if (nv == want && setupMode == want && gSecureBoot->SecureBootMode == want) return "";
    return std::string("PK ") + (enrolled ? "stored" : "absent") + ", DeploymentModeNv " + std::to_string(nv) +
           ", SetupMode " + std::to_string(setupMode) + ", driver mode " +
           std::to_string(gSecureBoot->SecureBootMode);
  }
  std::vector<uint8_t> Chip() { return m.Flash().Snapshot(m.MainArea(), 2 * PkCutConfig().AreaSize); }

  sim::Machine m;
  EFI_STATUS boot = EFI_NOT_STARTED;
};

TEST(PowerCutSecureBoot, TheModeAgreesWithThePkAfterEveryCut) {
  struct PkScenario {
    const char *Name;
    bool StartEnrolled;
    const char *File;
  };
  const PkScenario scenarios[] = {
      {"PK enrolment", false, "PK.auth"},
      {"PK deletion", true, "PK-delete.auth"},
  };
  constexpr uint64_t kSeeds = 3;
  for (const PkScenario &s : scenarios) {
    SCOPED_TRACE(s.Name);
    std::vector<uint8_t> start;
    {
      PkMachine p;
      ASSERT_EQ(p.boot, EFI_SUCCESS);
      if (s.StartEnrolled) ASSERT_EQ(p.WritePk("PK.auth"), EFI_SUCCESS);
      ASSERT_EQ(p.Disagreement(), "");
      start = p.Chip();
    }
    uint64_t K = 0;
    {
      PkMachine p(&start);
      p.m.Flash().ResetCounters();
      ASSERT_EQ(p.WritePk(s.File), EFI_SUCCESS);
      K = p.m.Flash().MutatingOps();
      ASSERT_EQ(PlatformKeyEnrolled(), !s.StartEnrolled);
      ASSERT_EQ(p.Disagreement(), "");
    }
    ASSERT_GE(K, 4u);  // at least the PK and the mode, each a record and its signature
    size_t violations = 0, completed = 0;
    std::string first;
    for (uint64_t point = 0; point < K * kSeeds; point++) {
      const uint64_t k = 1 + point / kSeeds;
      PkMachine p(&start);
      p.m.Flash().ResetCounters();
      p.m.Flash().CutPowerAt(k, 0xC2B2AE3D27D4EB4Full * (point + 1));
      p.WritePk(s.File);
      EXPECT_TRUE(p.m.Flash().PowerLost()) << "cut " << k << " never happened";
      p.Reboot();
      const std::string where = "cut at " + std::to_string(k) + ": ";
      if (p.boot != EFI_SUCCESS) {
        if (violations++ == 0) first = where + "the driver does not start";
        continue;
      }
      if (std::string d = p.Disagreement(); !d.empty()) {
        if (violations++ == 0) first = where + d;
        continue;
      }
      // The write was lost or not: made again when lost, it lands.
      if (PlatformKeyEnrolled() == s.StartEnrolled) {
        if (p.WritePk(s.File) != EFI_SUCCESS || PlatformKeyEnrolled() == s.StartEnrolled) {
          if (violations++ == 0) first = where + "the write made again fails";
          continue;
        }
      } else {
        completed++;
      }
      p.Reboot();
      if (std::string d = p.Disagreement(); !d.empty() && violations++ == 0) first = where + "after a reboot: " + d;
    }
    std::printf("[powercut] %-44s cut points tried %4llu  violations %zu  PK write kept at %zu\n", s.Name,
                (unsigned long long)(K * kSeeds), violations, completed);
    EXPECT_EQ(violations, 0u) << first;
    EXPECT_GT(completed, 0u);  // some cuts fell after the PK had landed
  }
}

}  // namespace
