// libFuzzer target: the setup-password variables and the NvLock on a booted
// reference machine (the platform's password settings, a 64 KiB NVRAM area
// to keep each input cheap), driven by sequences of requests from the
// boot-time side (the communication buffer, untrusted from ready-to-lock on)
// and from other SMM drivers (the SMM variable protocol, trusted).
//
// Input: a sequence of steps, each an op byte, a length byte and that many
// body bytes (a short body is cut at the end of the input). Body byte 0 is
// the step's choice byte c, the rest its payload; bit 7 of c sends a write
// through the SMM variable protocol instead of the communication buffer.
//   op % 11 == 0  a new password: c bit 0 "$SETADMINPASSWD" else
//                 "$SETUSERPASSWD"; c bits 1..2 the form of the payload: as
//                 given, with a NUL unit added, as that many zero units, or
//                 encoded as the setup engine stores it;
//   op % 11 == 1  an unlock offer: c bit 0 "$SETUPPASSWDANY" else
//                 "$SETUPPASSWD"; c bits 1..3 the offer: the payload as
//                 given, with a NUL, as zero units, encoded, a password
//                 stored before (payload byte 0 picks it) in clear, with a
//                 NUL or encoded, or the no-password unlock value;
//                 c bit 4 other attributes (payload byte 0);
//   op % 11 == 2  "NvLockMailbox" (8 bytes, boot-service access): 0, 1 or the
//                 payload's u64; c bit 4 with runtime access (refused);
//   op % 11 == 3  arm the write filter (VAR_COMM_ENABLE_NV_LOCK);
//   op % 11 == 4  "MonotonicCounter": the current value plus one, plus
//                 payload byte 0, unchanged, a size other than 4, a
//                 deletion; c bit 3 with the time-based attribute;
//   op % 11 == 5  "PK", with (c bit 0) or without the time-based attribute;
//   op % 11 == 6  "MemoryOverwriteRequestControl" or (c bit 0) its lock;
//   op % 11 == 7  other variables: c bits 0..3 pick one of "Setup",
//                 "Timeout", a variable without rules, "SaSetup" and the six
//                 run-time guarded setup variables; payload byte 0 the
//                 attributes (a few sets), the rest the data;
//   op % 11 == 8  a read through the communication buffer of "QELKSUSetup",
//                 "SaveQELKSUSetup", one of the four password variables or
//                 the mailbox (c bits 0..2);
//   op % 11 == 9  ready-to-lock (once);
//   op % 11 == 10 exit-boot-services (once; ready-to-lock first).
//
// A model of the NvLock written from its rules, not from the code, follows
// the steps: the password fields (what each accepted new password encodes
// to), the mailbox as written, the locked state (at boot time the SMM side
// takes it from the mailbox before each hooked write; from the switch to run
// time on it is locked until a correct offer), the failed offers while
// locked, the armed filter and the counter. Checked after every step:
//   - an offer is dealt with (NVLOCK_STATUS_HANDLED) only when it is the
//     right one: a stored password in clear or encoded form, or the
//     no-password unlock value with no password stored; never once three
//     offers failed while locked (from then on every offer gets
//     EFI_ACCESS_DENIED); a wrong offer gets EFI_SECURITY_VIOLATION, an
//     offer with no password stored EFI_NOT_READY;
//   - a new password is refused while locked (EFI_SECURITY_VIOLATION) and
//     for a length outside 6..40 bytes (EFI_INVALID_PARAMETER); a handled
//     one is in its field, encoded, and no password variable is ever stored
//     (reads find none);
//   - "QELKSUSetup" as read holds the model's fields; runtime access for
//     the mailbox is refused;
//   - while armed and locked, the filter's refusals never succeed: the
//     counter other than one step up (or not 4 bytes, or with no current
//     value), PK and variables with defaults without the time-based
//     attribute; a step up and a variable without rules are not refused;
//   - after exit-boot-services an untrusted write of a guarded setup
//     variable never succeeds, a trusted one is not refused as write
//     protected;
//   - no password byte (the clear form of every password sent, where it is
//     distinctive, sent nowhere else and not part of the formatted area)
//     appears in a status code, in the boot-time copies of the stores after
//     the switch to run time (nor the encoded fields), or in freed SMM pool
//     (checked after every step that carried a password, and at the end).
// ASan and UBSan catch the rest. A report names the step; with
// NVLOCK_FUZZ_TRACE set, each step prints the model's state.
//
// Cost: one boot per input (a reproducer replays on its own), on a copy of
// the area the first boot formatted, so no input restores the defaults
// again; without the Secure Boot set-up agent (its "SetupMode" write plays
// no part here). At most 64 steps per input.
//
// Campaign: scripts/fuzz nvlock_request_fuzz --seconds N (seeds from scripts/fuzz-seeds).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/guids.h"
#include "platform/smm_services.h"
#include "protections/nvlock.h"
#include "sim/boot_nvram.h"
#include "sim/machine.h"
#include "sim/reference_defaults.h"
#include "sim/smm_platform.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kBs = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr uint32_t kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t kNvBsRt = EFI_VARIABLE_NON_VOLATILE | kBsRt;
constexpr uint32_t kTimeBased = EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr size_t kFieldSize = 40;
constexpr size_t kEngineSize = 81;
constexpr unsigned kAttemptLimit = 3;  // failed offers while locked before offers are refused
// Volatile data the generic writes may add: the volatile store keeps room
// for the mailbox writes of every lock and unlock.
constexpr size_t kVolatileBudget = 16384;

constexpr EFI_GUID kFreeGuid = {0x3B0C5A71, 0x2D4E, 0x4F19, {0x8A, 0x62, 0x1C, 0x7D, 0x90, 0xE4, 0x35, 0xB8}};

unsigned gStep = 0;  // the step under way, for the report

[[noreturn]] void Fail(const char *what) {
  std::fprintf(stderr, "nvlock_request_fuzz: step %u: %s\n", gStep, what);
  std::abort();
}

// The setup engine's encoding, from its rules: zero-padded to 40 bytes, then
// unit i (1..20) XORed with the low 16 bits of i * multiplier.
Bytes Encode(const Bytes &password) {
  Bytes f(kFieldSize, 0);
  if (!password.empty()) std::memcpy(f.data(), password.data(), password.size() < kFieldSize ? password.size() : kFieldSize);
  for (unsigned i = 1; i <= 20; i++) {
    const uint16_t k = static_cast<uint16_t>(i * sim::kReferencePasswordMultiplier);
    f[2 * (i - 1)] ^= static_cast<uint8_t>(k);
    f[2 * (i - 1) + 1] ^= static_cast<uint8_t>(k >> 8);
  }
  return f;
}

// The password's bytes once a trailing NUL unit (the last whole UTF-16 unit)
// is dropped; none when the rest is outside 6..40 bytes.
std::optional<Bytes> Trimmed(const Bytes &data) {
  size_t n = data.size();
  if (n >= 2) {
    const size_t last = (n / 2 - 1) * 2;
    if (data[last] == 0 && data[last + 1] == 0) n -= 2;
  }
  if (n < 6 || n > kFieldSize) return std::nullopt;
  return Bytes(data.begin(), data.begin() + n);
}

bool AllZero(const Bytes &b) {
  for (uint8_t v : b) {
    if (v != 0) return false;
  }
  return true;
}

bool Contains(const Bytes &hay, const Bytes &needle) {
  return !needle.empty() && hay.size() >= needle.size() &&
         memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

// Reads memory the boot-time driver owns, whatever ASan thinks of it.
__attribute__((no_sanitize("address"))) bool InMemory(const uint8_t *base, size_t n, const Bytes &needle) {
  return !needle.empty() && n >= needle.size() && memmem(base, n, needle.data(), needle.size()) != nullptr;
}

Bytes PaddingStripped(const Bytes &s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == 0x00 || s[b] == 0xFF)) b++;
  while (e > b && (s[e - 1] == 0x00 || s[e - 1] == 0xFF)) e--;
  return Bytes(s.begin() + b, s.begin() + e);
}

size_t Distinct(const uint8_t *p, size_t n) {
  bool seen[256] = {};
  size_t d = 0;
  for (size_t i = 0; i < n; i++) {
    if (!seen[p[i]]) d++;
    seen[p[i]] = true;
  }
  return d;
}

struct Model {
  Bytes UserField = Bytes(kFieldSize, 0);
  Bytes AdminField = Bytes(kFieldSize, 0);
  std::optional<uint64_t> Mailbox;  // as stored (8 bytes, boot-service access)
  bool Locked = false;              // the last state the SMM side took
  unsigned Failures = 0;            // failed offers while locked
  bool Armed = false;
  bool ReadyToLock = false;
  bool AtRuntime = false;
  bool Sure = true;  // false once a step left the lock state open (other attributes)
  std::optional<uint32_t> Counter;
  bool CounterKnown = true;  // false: stored with a size other than 4 or unread
  size_t VolatileUsed = 0;

  // The state the SMM side holds once a hooked write reached it: at boot
  // time taken from the mailbox, at run time locked from the first hooked
  // write on until a correct offer.
  bool LockedAtHook() {
    if (!AtRuntime && Mailbox.has_value()) Locked = *Mailbox == 1;
    return Locked;
  }
  bool NoPasswordStored() const { return AllZero(UserField) && AllZero(AdminField); }
};

class Harness {
 public:
  Harness(sim::Machine &m, const std::vector<uint8_t> &area) : m_(m), p_(m.Platform()), public_(area) {
    smmVariable_ = static_cast<EFI_SMM_VARIABLE_PROTOCOL *>(p_.FindSmmProtocol(gEfiSmmVariableProtocolGuid));
    if (smmVariable_ == nullptr) Fail("no SMM variable protocol");
    Bytes engine;
    if (TrustedGet(u"QELKSUSetup", gEngineSetupGuid, &engine, 256) == EFI_SUCCESS && engine.size() >= 80) {
      model_.UserField.assign(engine.begin(), engine.begin() + 40);
      model_.AdminField.assign(engine.begin() + 40, engine.begin() + 80);
    }
    Bytes counter;
    const EFI_STATUS s = TrustedGet(u"MonotonicCounter", gPeiVarListVariableGuid, &counter, 64);
    if (s == EFI_SUCCESS && counter.size() == 4) model_.Counter = Le32(counter.data());
    else if (s != EFI_NOT_FOUND) model_.CounterKnown = false;
    statusCodesSeen_ = p_.StatusCodes().size();
  }

  void Step(uint8_t op, const uint8_t *body, size_t n) {
    const uint8_t c = n > 0 ? body[0] : 0;
    const Bytes payload(body + (n > 0 ? 1 : 0), body + n);
    const bool trusted = (c & 0x80) != 0;
    bool secretStep = false;
    switch (op % 11) {
      case 0: secretStep = NewPassword(c, payload, trusted); break;
      case 1: secretStep = Offer(c, payload, trusted); break;
      case 2: WriteMailbox(c, payload, trusted); break;
      case 3:
        if (m_.BootNvram().EnableNvLock() == EFI_SUCCESS) model_.Armed = true;
        break;
      case 4: WriteCounter(c, payload, trusted); break;
      case 5: {
        const uint32_t a = kNvBsRt | ((c & 1) ? kTimeBased : 0);
        const bool filtered = model_.Armed && model_.LockedAtHook() && !(c & 1);
        const EFI_STATUS s = Write(u"PK", gEfiGlobalVariableGuid, a, payload, trusted);
        if (filtered && s == EFI_SUCCESS) Fail("PK written without the time-based attribute while locked and armed");
        break;
      }
      case 6: {
        Bytes data(payload.begin(), payload.begin() + (payload.size() < 16 ? payload.size() : 16));
        public_.insert(public_.end(), data.begin(), data.end());
        if (c & 1) Write(u"MemoryOverwriteRequestControlLock", gEfiMemoryOverwriteRequestControlLockGuid, kNvBsRt, data, trusted);
        else Write(u"MemoryOverwriteRequestControl", gEfiMemoryOverwriteControlDataGuid, kNvBsRt, data, trusted);
        break;
      }
      case 7: WriteOther(c, payload, trusted); break;
      case 8: Read(c, payload); break;
      case 9: ReachReadyToLock(); break;
      case 10:
        if (!model_.AtRuntime) {
          ReachReadyToLock();
          if (m_.ExitBootServices() != EFI_SUCCESS) Fail("exit-boot-services failed");
          model_.AtRuntime = true;
          model_.Locked = true;  // taken at the first hooked write of run time
        }
        break;
    }
    if (std::getenv("NVLOCK_FUZZ_TRACE")) {
      std::fprintf(stderr, "step %u op %u: locked %d mailbox %lld failures %u armed %d sure %d\n", gStep, op % 11,
                   model_.Locked, model_.Mailbox ? (long long)*model_.Mailbox : -1LL, model_.Failures, model_.Armed,
                   model_.Sure);
    }
    CheckStatusCodes();
    if (model_.AtRuntime) CheckBootCopies();
    if (secretStep) CheckFreedPool();
  }

  void Finish() {
    CheckFreedPool();
    Bytes engine;
    if (TrustedGet(u"QELKSUSetup", gEngineSetupGuid, &engine, 256) == EFI_SUCCESS) CheckFields(engine);
  }

 private:
  static uint32_t Le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

  EFI_STATUS Write(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes, const Bytes &data,
                   bool trusted) {
    if (!trusted) return m_.BootNvram().SetVariable(name, guid, attributes, data);
    return smmVariable_->SmmSetVariable(reinterpret_cast<const CHAR16 *>(name.c_str()), &guid, attributes,
                                        data.size(), data.empty() ? nullptr : data.data());
  }

  EFI_STATUS TrustedGet(const std::u16string &name, const EFI_GUID &guid, Bytes *data, size_t room) {
    data->assign(room, 0);
    UINTN size = room;
    UINT32 attributes = 0;
    const EFI_STATUS s = smmVariable_->SmmGetVariable(reinterpret_cast<const CHAR16 *>(name.c_str()), &guid,
                                                      &attributes, &size, data->data());
    data->resize(s == EFI_SUCCESS ? size : 0);
    return s;
  }

  uint32_t WriteAttributes() const { return model_.AtRuntime ? kNvBsRt : kBsRt; }

  // A password sent: its clear form is a secret from now on.
  void AddSecret(const Bytes &data) {
    const std::optional<Bytes> t = Trimmed(data);
    const Bytes s = t ? *t : data;
    if (s.size() < 6 || Distinct(s.data(), s.size()) < 4) return;
    for (const Bytes &known : secrets_) {
      if (known == s) return;
    }
    if (secrets_.size() < 24) secrets_.push_back(s);
  }

  Bytes Form(unsigned form, const Bytes &payload) {
    Bytes b = payload.size() > 48 ? Bytes(payload.begin(), payload.begin() + 48) : payload;
    switch (form) {
      case 1: b.push_back(0); b.push_back(0); break;
      case 2: b.assign(2 * (payload.empty() ? 0 : payload[0] % 24), 0); break;
      case 3: {
        const std::optional<Bytes> t = Trimmed(b);
        b = Encode(t ? *t : Bytes(b.begin(), b.begin() + (b.size() < kFieldSize ? b.size() : kFieldSize)));
        break;
      }
      default: break;
    }
    return b;
  }

  bool NewPassword(uint8_t c, const Bytes &payload, bool trusted) {
    const bool admin = c & 1;
    const Bytes data = Form((c >> 1) & 3, payload);
    AddSecret(data);
    const bool locked = model_.LockedAtHook();
    const std::optional<Bytes> t = Trimmed(data);
    const EFI_STATUS s = Write(admin ? u"$SETADMINPASSWD" : u"$SETUSERPASSWD", gPasswordVariableGuid,
                               WriteAttributes(), data, trusted);
    if (model_.Sure && locked && s != EFI_SECURITY_VIOLATION) Fail("a new password was not refused while locked");
    if (!locked && !t && s != EFI_INVALID_PARAMETER) Fail("a password of a bad length was not refused");
    if (s == NVLOCK_STATUS_HANDLED) {
      if (!t) Fail("a password of a bad length was stored");
      (admin ? model_.AdminField : model_.UserField) = Encode(*t);
      encodedFields_.push_back(Encode(*t));
      storedClear_.push_back(*t);
    }
    return true;
  }

  // Whether the offer is one of the stored passwords, as the rules define it.
  bool RightOffer(const Bytes &data) const {
    const std::optional<Bytes> t = Trimmed(data);
    if (!t) return false;
    Bytes padded(kFieldSize, 0);
    std::memcpy(padded.data(), t->data(), t->size());
    const Bytes encoded = Encode(*t);
    for (const Bytes *field : {&model_.AdminField, &model_.UserField}) {
      // An empty field is "no password": nothing matches it.
      if (!AllZero(*field) && (padded == *field || encoded == *field)) return true;
    }
    return false;
  }

  bool Offer(uint8_t c, const Bytes &payload, bool trusted) {
    const unsigned form = (c >> 1) & 7;
    Bytes data;
    if (form <= 3) {
      data = Form(form, payload);
    } else if (form == 7) {
      data.assign(sim::kReferenceNoPasswordUnlock.begin(), sim::kReferenceNoPasswordUnlock.end());
    } else if (storedClear_.empty()) {
      data = Form(0, payload);
    } else {
      data = storedClear_[(payload.empty() ? 0 : payload[0]) % storedClear_.size()];
      if (form == 5) data.insert(data.end(), {0, 0});
      if (form == 6) data = Encode(data);
    }
    AddSecret(data);
    uint32_t attributes = WriteAttributes();
    if (c & 0x10) {
      attributes = payload.empty() ? 0 : payload[0];
      model_.Sure = false;  // the request may stop before the NvLock sees it
    }
    const bool locked = model_.LockedAtHook();
    const bool right = model_.NoPasswordStored()
                           ? data.size() == 6 && std::memcmp(data.data(), sim::kReferenceNoPasswordUnlock.data(), 6) == 0
                           : RightOffer(data);
    const EFI_STATUS s = Write((c & 1) ? u"$SETUPPASSWDANY" : u"$SETUPPASSWD", gPasswordVariableGuid, attributes,
                               data, trusted);
    if (s == NVLOCK_STATUS_HANDLED && !right) Fail("a wrong offer unlocked");
    if (s == NVLOCK_STATUS_HANDLED && model_.Sure && model_.Failures >= kAttemptLimit) {
      Fail("an offer unlocked after the attempt limit");
    }
    if (model_.Sure) {
      EFI_STATUS expected;
      if (model_.Failures >= kAttemptLimit) expected = EFI_ACCESS_DENIED;
      else if (right) expected = NVLOCK_STATUS_HANDLED;
      else if (model_.NoPasswordStored()) expected = EFI_NOT_READY;
      else expected = EFI_SECURITY_VIOLATION;
      if (s != expected) Fail("an offer got another answer than its rules give");
    }
    // The state the offer leaves.
    if (s == NVLOCK_STATUS_HANDLED) {
      model_.Locked = false;
      model_.Failures = 0;
    } else if (s == EFI_SECURITY_VIOLATION || s == EFI_NOT_READY) {
      if (s == EFI_SECURITY_VIOLATION) model_.Failures = locked ? model_.Failures + 1 : 0;
      model_.Locked = true;
    } else if (s != EFI_ACCESS_DENIED) {
      return true;  // stopped before the NvLock: nothing written
    }
    if (s != EFI_ACCESS_DENIED && !model_.AtRuntime) model_.Mailbox = s == NVLOCK_STATUS_HANDLED ? 0 : 1;
    return true;
  }

  void WriteMailbox(uint8_t c, const Bytes &payload, bool trusted) {
    uint64_t v = c & 1;
    if ((c & 6) == 6 && payload.size() >= 8) std::memcpy(&v, payload.data(), 8);
    Bytes data(8, 0);
    std::memcpy(data.data(), &v, 8);
    public_.insert(public_.end(), data.begin(), data.end());
    const bool runtimeAccess = c & 0x10;
    const EFI_STATUS s = Write(u"NvLockMailbox", gNvLockMailboxGuid, runtimeAccess ? kBsRt : kBs, data, trusted);
    // (At run time the attribute rules refuse a volatile write before that.)
    if (runtimeAccess && !model_.AtRuntime && s != EFI_ACCESS_DENIED) Fail("the mailbox was given runtime access");
    if (runtimeAccess && s == EFI_SUCCESS) Fail("the mailbox was given runtime access");
    if (!runtimeAccess && s == EFI_SUCCESS) {
      if (model_.AtRuntime) Fail("a volatile variable changed at run time");
      model_.Mailbox = v;
    }
  }

  void WriteCounter(uint8_t c, const Bytes &payload, bool trusted) {
    const uint32_t cur = model_.Counter.value_or(0);
    const uint8_t k = payload.empty() ? 2 : payload[0];
    Bytes data(4, 0);
    uint32_t v = cur + 1;
    uint32_t attributes = kNvBsRt | ((c & 8) ? kTimeBased : 0);
    switch (c & 7) {
      case 1: v = cur + k; break;
      case 2: v = cur; break;
      case 3: data.resize(k % 9 == 4 ? 5 : k % 9); break;
      case 4: data.clear(); attributes = 0; break;
      default: break;
    }
    for (size_t i = 0; i < data.size() && i < 4; i++) data[i] = static_cast<uint8_t>(v >> (8 * i));
    public_.insert(public_.end(), data.begin(), data.end());
    const bool filtered = model_.Armed && model_.LockedAtHook() && !(c & 8);
    const bool step = model_.CounterKnown && model_.Counter.has_value() && data.size() == 4 && v == cur + 1;
    const EFI_STATUS s = Write(u"MonotonicCounter", gPeiVarListVariableGuid, attributes, data, trusted);
    if (filtered && model_.Sure && model_.CounterKnown && !step && s == EFI_SUCCESS) {
      Fail("the counter moved other than one step up while locked and armed");
    }
    if (filtered && model_.Sure && step && s == EFI_SECURITY_VIOLATION) Fail("a step of the counter was refused");
    if (s == EFI_SUCCESS) {
      if (c & 8) {
        model_.CounterKnown = false;  // what an authenticated write keeps is the payload's
      } else if (data.empty()) {
        model_.Counter.reset();
      } else if (data.size() == 4) {
        model_.Counter = v;
      } else {
        model_.CounterKnown = false;
      }
    }
  }

  void WriteOther(uint8_t c, const Bytes &payload, bool trusted) {
    struct Row {
      const char16_t *Name;
      const EFI_GUID *Guid;
      bool Default;  // has a default: the filter keeps it
      bool Guarded;  // refused to untrusted writers at run time
    };
    static const Row rows[] = {
        {u"Setup", &gSetupVariableGuid, true, false},
        {u"Timeout", &gEfiGlobalVariableGuid, true, false},
        {u"FreeVariable", &kFreeGuid, false, false},
        {u"SaSetup", &gSaSetupGuid, true, false},
        {u"SetupVolatileData", &gSetupVariableGuid, false, true},
        {u"InitSetupVariable", &gSetupVariableGuid, false, true},
        {u"SetupCpuFeatures", &gSetupVariableGuid, false, true},
        {u"BoardInfoSetup", &gBoardInfoSetupGuid, false, true},
        {u"CpuSetupVolatileData", &gCpuSetupVolatileDataGuid, false, true},
        {u"SecureBootEnable", &gSecureBootEnableGuid, false, true},
    };
    static const uint32_t attributeSets[] = {kNvBsRt, kBsRt, EFI_VARIABLE_NON_VOLATILE | kBs, 0, kBs};
    const Row &row = rows[(c & 15) % 10];
    const uint32_t attributes = attributeSets[(payload.empty() ? 0 : payload[0]) % 5];
    Bytes data(payload.begin() + (payload.empty() ? 0 : 1), payload.end());
    if (attributes == 0) data.clear();
    if ((attributes & EFI_VARIABLE_NON_VOLATILE) == 0) {
      if (model_.VolatileUsed + data.size() > kVolatileBudget) return;
      model_.VolatileUsed += data.size() + 64;
    }
    public_.insert(public_.end(), data.begin(), data.end());
    const bool filtered = model_.Armed && model_.LockedAtHook();
    const EFI_STATUS s = Write(row.Name, *row.Guid, attributes, data, trusted);
    if (filtered && model_.Sure && row.Default && s == EFI_SUCCESS) {
      Fail("a variable with a default changed while locked and armed");
    }
    if (filtered && model_.Sure && !row.Default && !row.Guarded && s == EFI_SECURITY_VIOLATION) {
      Fail("a variable without rules was refused by the filter");
    }
    if (row.Guarded && model_.AtRuntime) {
      if (!trusted && s == EFI_SUCCESS) Fail("an untrusted run-time write of a guarded setup variable succeeded");
      if (trusted && s == EFI_WRITE_PROTECTED) Fail("a trusted run-time write of a guarded setup variable was refused");
    }
  }

  void CheckFields(const Bytes &engine) {
    if (engine.size() < 80) Fail("\"QELKSUSetup\" shorter than its fields");
    if (!std::equal(model_.UserField.begin(), model_.UserField.end(), engine.begin()) ||
        !std::equal(model_.AdminField.begin(), model_.AdminField.end(), engine.begin() + 40)) {
      Fail("\"QELKSUSetup\" does not hold the passwords set");
    }
  }

  void Read(uint8_t c, const Bytes &payload) {
    static const char16_t *const names[] = {u"QELKSUSetup", u"SaveQELKSUSetup", u"$SETUPPASSWD", u"$SETUPPASSWDANY",
                                            u"$SETADMINPASSWD", u"$SETUSERPASSWD", u"NvLockMailbox"};
    const unsigned which = (c & 7) % 7;
    const EFI_GUID &guid = which < 2 ? gEngineSetupGuid : which < 6 ? gPasswordVariableGuid : gNvLockMailboxGuid;
    const uint64_t room = payload.empty() ? 128 : payload[0];
    UINT32 attributes = 0;
    Bytes data;
    const EFI_STATUS s = m_.BootNvram().GetVariable(names[which], guid, &attributes, &data, room);
    if (which >= 2 && which < 6 && s != EFI_NOT_FOUND) Fail("a password variable was stored");
    if (which == 0 && s == EFI_SUCCESS) {
      if (data.size() != kEngineSize) Fail("\"QELKSUSetup\" changed its size");
      CheckFields(data);
    }
    if (which == 6 && s == EFI_SUCCESS && !model_.AtRuntime && model_.Mailbox.has_value()) {
      uint64_t v = 0;
      if (data.size() != 8) Fail("the mailbox is not 8 bytes");
      std::memcpy(&v, data.data(), 8);
      if (v != *model_.Mailbox) Fail("the mailbox holds another value than written");
    }
  }

  void ReachReadyToLock() {
    if (model_.ReadyToLock) return;
    model_.ReadyToLock = true;
    m_.ReadyToLock();
  }

  // The needles: distinctive clear passwords that no other request carried.
  // Bytes a store puts around carried data (a name's terminator, zero
  // padding, erased space) are 00 or FF, so a password that is other data
  // with such bytes at its ends is found wherever that data is stored: only
  // its core, without them, counts against the public bytes.
  template <typename F>
  void ForEachNeedle(F f) {
    for (const Bytes &s : secrets_) {
      if (Contains(public_, s) || Contains(public_, PaddingStripped(s))) continue;
      bool isField = false;
      for (const Bytes &e : encodedFields_) isField = isField || Contains(e, s);
      if (!isField) f(s);
    }
  }

  void CheckStatusCodes() {
    const std::vector<sim::StatusCodeReport> &codes = p_.StatusCodes();
    for (; statusCodesSeen_ < codes.size(); statusCodesSeen_++) {
      const sim::StatusCodeReport &r = codes[statusCodesSeen_];
      ForEachNeedle([&](const Bytes &s) {
        for (size_t i = 0; i + 4 <= s.size(); i++) {
          if (Distinct(s.data() + i, 4) < 3) continue;
          const uint32_t w = Le32(s.data() + i);
          if (r.Value == w || r.Type == w || r.Instance == w) Fail("password bytes in a status code");
        }
      });
    }
  }

  // From the switch to run time on the boot-time copies hold no password
  // and no password field.
  void CheckBootCopies() {
    sim::BootNvramDriver &b = m_.BootNvram();
    auto look = [&](const Bytes &needle, const char *what) {
      if (InMemory(b.MainImage(), b.MainSize(), needle) || InMemory(b.VolatileImage(), b.VolatileSize(), needle)) {
        Fail(what);
      }
    };
    ForEachNeedle([&](const Bytes &s) { look(s, "a password in a boot-time copy at run time"); });
    // A field of few distinct bytes (a password of zeros and one unit,
    // encoded twice) may well be part of another variable's data.
    for (const Bytes *field : {&model_.AdminField, &model_.UserField}) {
      if (Distinct(field->data(), field->size()) >= 4 && !Contains(public_, *field)) {
        look(*field, "a password field in a boot-time copy at run time");
      }
    }
  }

  void CheckFreedPool() {
    ForEachNeedle([&](const Bytes &s) {
      if (!p_.Memory().Smram().FindInFreeMemory(s.data(), s.size()).empty()) Fail("a password in freed SMM pool");
    });
  }

  sim::Machine &m_;
  sim::SmmPlatform &p_;
  EFI_SMM_VARIABLE_PROTOCOL *smmVariable_ = nullptr;
  Model model_;
  std::vector<Bytes> secrets_;
  std::vector<Bytes> encodedFields_;
  std::vector<Bytes> storedClear_;
  Bytes public_;  // the formatted area, and every non-password byte the steps sent
  size_t statusCodesSeen_ = 0;
};

sim::MachineConfig Config() {
  sim::MachineConfig c;
  c.AreaSize = 0x8000;
  c.Platform.Memory.SystemMemoryBytes = 8u << 20;
  c.Platform.Memory.SmramBytes = 4u << 20;
  c.DriverImages.clear();     // the linked-in driver: its SMM pool is the platform's
  c.SecureBootAgent = false;  // "SetupMode" plays no part here; its write is a boot's largest cost
  return c;
}

// The NVRAM area as the first boot leaves it (the built-in defaults
// restored): every input boots on a copy, so no boot restores them again.
const std::vector<uint8_t> &FormattedArea() {
  static const std::vector<uint8_t> area = [] {
    sim::Machine m(Config());
    if (m.Boot() != EFI_SUCCESS) Fail("the reference machine does not boot");
    return m.MainAreaBytes();
  }();
  return area;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::vector<uint8_t> &area = FormattedArea();
  sim::Machine m(Config());
  m.LoadImage(area);
  if (m.Boot() != EFI_SUCCESS) Fail("the reference machine does not boot");
  Harness h(m, area);
  size_t at = 0;
  for (gStep = 0; at + 2 <= size && gStep < 64; gStep++) {
    const uint8_t op = data[at];
    size_t n = data[at + 1];
    at += 2;
    if (n > size - at) n = size - at;
    h.Step(op, data + at, n);
    at += n;
  }
  h.Finish();
  return 0;
}
