// libFuzzer target: sequences of communication buffers (any bytes, any size,
// any misalignment, inside or outside SMRAM) handed to varstore_mm's
// MmCommBuffer SMI handler, on a freshly booted machine per input, in any
// phase.
//
// Input layout (every field little-endian):
//   byte 0      set-up: bits 0..1 phase reached before the first request
//               (0 boot, 1 after ready-to-lock, 2 after exit-boot-services),
//               or 3: the requests start at boot time, but exit-boot-services
//               comes without the boot-time driver's message (only the SMM
//               core's notification; see "Without the message" below);
//               bit 2 the main store lives in a flash area (hand-over HOB),
//               else in memory only;
//               bit 3 the platform's buffer-validation service accepts every
//               buffer, SMRAM included, so that only the handler's own SMRAM
//               range check stands between a caller and SMRAM.
//   then up to kMaxRequests frames:
//     u8  flags  0xFF: no request, the next platform event happens instead
//                (ready-to-lock, then exit-boot-services);
//                otherwise bits 0..2 misalignment (the buffer starts that many
//                bytes past a multiple of 8), bit 3 a second thread rewrites
//                the request while the handler works on it (see Racer),
//                bits 4..7 a function-code choice:
//                0..8 overwrite the first 8 request bytes with code
//                0xC000000000000000 + n (so that the fuzzer reaches each
//                code's rules without guessing the code), 9..15 keep the
//                bytes as they are.
//     u16 length bit 15: the buffer lies in SMRAM (the handler must refuse
//                it); bits 0..14 the buffer size (cut to what the input has).
//     length bytes: the buffer content.
//
// Without the message (set-up phase 3): boot-only variables exist from the
// start (one non-volatile, one volatile and, with a flash area, one whose
// only copy is in StdDefaults), and a request
// carrying the exit-boot-services code goes out with an unknown code instead,
// so the switch to run time rests on the notification alone. From the
// notification on, after every request:
//   - no GetVariable answers a boot-only variable (success, or its size),
//     and no GetNextVariableName lists one;
//   - with the runtime access check bypassed for the look, every boot-only
//     variable the notification saw holds the value it had, and no new one
//     exists; one may go only with a successful write of another variable
//     (the emergency pass of a reclaim keeps only protected variables).
//
// One boot per input keeps every input reproducible on its own (a crash file
// replays without the inputs that ran before it).
//
// What each request is checked for:
//   - nothing written before or after the buffer (guard bytes);
//   - a buffer in SMRAM, shorter than 8 bytes, or shorter than 8 bytes once
//     aligned is left exactly as it was (with either validation service);
//   - an unknown function code is answered with EFI_INVALID_PARAMETER;
//   - requests that keep no state (reads, queries, flag switches, and every
//     request refused as malformed) leave no SMRAM pool block behind: the
//     private copies are released on every path.
// ASan and UBSan catch reads outside the buffer or the driver's copies. With
// the racing thread only the guard bytes, the sanitizers and the status of an
// unknown code are checked (the buffer content changes under the handler): a
// handler that reads a size twice, once to check it and once to use it, walks
// off its copy or the request.
//
// Campaign: scripts/fuzz comm_buffer_fuzz --seconds N (seeds from scripts/fuzz-seeds).
#include <cstddef>
#include <cstdint>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/variable_snapshot.h"
#include "mm_interfaces/comm_buffer_handler.h"
#include "platform/guids.h"
#include "sim/machine.h"
#include "sim/reference_defaults.h"
#include "sim/store_audit_host.h"
#include "sim/store_image_builder.h"
#include "sim/smm_platform.h"
#include "startup/variable_services.h"
#include "write/set_variable_entry.h"

namespace {

constexpr size_t kMaxRequests = 24;
constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xA5;

// A small platform: the default memory windows are far larger than a boot
// needs, and setting them up (and their ASan shadow) dominated each input.
sim::MachineConfig SmallMachine(bool flashStore) {
  sim::MachineConfig config;
  config.HandOverHob = flashStore;
  config.AreaSize = 0x10000;
  config.Cpus = 1;
  config.Platform.Memory.SystemMemoryBytes = 8u << 20;
  config.Platform.Memory.SmramBytes = 8u << 20;
  config.Platform.Memory.MmioBytes = 1u << 20;
  return config;
}

// A flash area whose StdDefaults holds the reference defaults and a boot-only
// one, FuzzBootDefault: the main store has no copy of it (start-up rebuilds
// the store from defaults only when StdDefaults is missing), so the default
// store's copy is the variable.
const std::vector<uint8_t> &AreaWithBootOnlyDefault() {
  static const std::vector<uint8_t> area = [] {
    std::vector<sim::DefaultVariable> standard = sim::ReferenceSetupDefaults();
    standard.push_back({u"FuzzBootDefault", fuzzsnap::kFuzzGuid, false, {0xD0, 0xD1, 0xD2, 0xD3}});
    sim::StoreImageBuilder image = sim::StoreImageBuilder::NvramArea(SmallMachine(true).AreaSize);
    image.Head({.Name = u"StdDefaults",
                .Guid = gDefaultsVariableGuid,
                .Data = sim::BuildDefaultStore(standard),
                .Runtime = false});
    return image.Image();
  }();
  return area;
}

bool HasRuntimeAccess(uint32_t attributes) { return (attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0; }

struct Session {
  std::unique_ptr<sim::Machine> Machine;
  int Phase = 0;
  bool NoMessage = false;  // exit-boot-services without the boot-time driver's message
  bool Watching = false;   // the notification came: boot-only variables are out of reach
  std::map<fuzzsnap::Key, fuzzsnap::Value> BootOnly;  // as the notification found them

  void NextEvent() {
    if (Phase == 0) {
      Machine->ReadyToLock();
    } else if (Phase == 1 && !NoMessage) {
      Machine->ExitBootServices();
    } else if (Phase == 1) {
      const fuzzsnap::Snapshot before = fuzzsnap::Take();
      for (const auto &[key, value] : before.Readable)
        if (!HasRuntimeAccess(value.Attributes)) BootOnly.emplace(key, value);
      if (Machine->ExitBootServicesWithoutMessage() != EFI_SUCCESS) __builtin_trap();
      Watching = true;
    }
    if (Phase < 2) Phase++;
  }
};

// What one request was and how it was answered (aligned views).
struct Outcome {
  bool Answered = false;  // reached the dispatch (not refused for its placement or size)
  bool Raced = false;
  uint64_t Code = 0;
  uint64_t Status = 0;
  std::vector<uint8_t> Request, Reply;
};

// Flips bits of the size fields while the SMI handler runs: the high bit
// and bit 31 (a size far past any buffer) and bit 12 (4 KiB past the
// request), at the offsets of NameSize and DataSize of GetVariable and
// SetVariable, and of NameSize of GetNextVariableName and the lock request.
// Each flip is undone by the next flip of the same bit, so the fields swing
// between the caller's value and the huge one. Only buffers outside SMRAM
// race: a caller cannot write SMRAM.
class Racer {
 public:
  Racer(uint8_t *request, size_t size) : request_(request), size_(size), thread_([this] { Run(); }) {
    while (!started_.load(std::memory_order_acquire)) {
    }
  }
  ~Racer() {
    stop_.store(true, std::memory_order_relaxed);
    thread_.join();
  }

 private:
  void Run() {
    static constexpr size_t kFields[] = {VAR_COMM_VARIABLE_NAME_SIZE, VAR_COMM_VARIABLE_DATA_SIZE,
                                         VAR_COMM_NEXT_NAME_SIZE};
    static constexpr unsigned kBits[] = {63, 31, 12};
    started_.store(true, std::memory_order_release);
    volatile uint8_t *v = request_;
    for (unsigned i = 0; !stop_.load(std::memory_order_relaxed); i++) {
      const size_t field = kFields[i % 3];
      const unsigned bit = kBits[(i / 3) % 3];
      if (field + 8 > size_) continue;
      v[field + bit / 8] = v[field + bit / 8] ^ uint8_t(1u << (bit % 8));
    }
  }
  uint8_t *request_;
  size_t size_;
  std::atomic<bool> started_{false}, stop_{false};
  std::thread thread_;
};

bool KeepsNoState(uint64_t code) {
  switch (code) {
    case VAR_COMM_SET_VARIABLE:           // may store a variable
    case VAR_COMM_REQUEST_TO_LOCK:        // may add a policy entry
    case VAR_COMM_SET_VARIABLE_PROPERTY:  // may add a property entry
      return false;
    default:
      return true;
  }
}

Outcome OneRequest(Session &s, uint8_t flags, bool inSmram, const uint8_t *content, size_t size) {
  const bool race = (flags & 8) && !inSmram;
  sim::SmmPlatform &p = s.Machine->Platform();
  const size_t misalign = flags & 7;
  const size_t skip = (8 - misalign) & 7;  // bytes the handler skips to reach alignment
  std::vector<uint8_t> body(content, content + size);
  const unsigned choice = flags >> 4;
  if (choice < 9 && body.size() >= skip + 8) {
    uint64_t code = VAR_COMM_GET_VARIABLE + choice;
    std::memcpy(body.data() + skip, &code, 8);
  }
  if (s.NoMessage && body.size() >= skip + 8) {
    uint64_t code = 0;
    std::memcpy(&code, body.data() + skip, 8);
    if (code == VAR_COMM_EXIT_BOOT_SERVICES) {
      code = VAR_COMM_GET_VARIABLE_PROPERTY + 1;  // never sent: an unknown code instead
      std::memcpy(body.data() + skip, &code, 8);
    }
  }

  // Buffer layout: [pad to 8][misalign bytes][body][guard]; everything but the
  // body holds the guard byte.
  const size_t total = 8 + misalign + body.size() + kGuard;
  uint8_t *raw = static_cast<uint8_t *>(inSmram ? p.AllocateSmramPool(total) : p.AllocateBootPool(total));
  uint8_t *aligned = raw + ((8 - (reinterpret_cast<uintptr_t>(raw) & 7)) & 7);
  uint8_t *buffer = aligned + misalign;
  std::memset(raw, kGuardByte, total);
  if (!body.empty()) std::memcpy(buffer, body.data(), body.size());

  const size_t smramBefore = p.Memory().Smram().LiveCount(sim::AllocKind::Pool);
  if (race && body.size() >= skip + 8) {
    Racer racer(buffer + skip, body.size() - skip);
    p.Communicate(gNvramInterfaceGuid, buffer, body.size());
  } else {
    p.Communicate(gNvramInterfaceGuid, buffer, body.size());
  }
  const size_t smramAfter = p.Memory().Smram().LiveCount(sim::AllocKind::Pool);

  for (uint8_t *g = raw; g < buffer; g++)
    if (*g != kGuardByte) __builtin_trap();  // written before the buffer
  for (uint8_t *g = buffer + body.size(); g < raw + total; g++)
    if (*g != kGuardByte) __builtin_trap();  // written past the buffer

  const bool refused = inSmram || body.size() < 8 || body.size() - skip < 8;
  if (race) {
    // The sizes the handler saw are unknown; the code field is not raced.
    if (!refused) {
      uint64_t code = 0, status = 0;
      std::memcpy(&code, body.data() + skip, 8);
      std::memcpy(&status, buffer + skip, 8);
      const bool known = code >= VAR_COMM_GET_VARIABLE && code <= VAR_COMM_GET_VARIABLE_PROPERTY;
      if (!known && status != EFI_INVALID_PARAMETER) __builtin_trap();
    }
  } else if (refused) {
    if (!body.empty() && std::memcmp(buffer, body.data(), body.size()) != 0) __builtin_trap();
  } else {
    uint64_t code = 0, status = 0;
    std::memcpy(&code, body.data() + skip, 8);
    std::memcpy(&status, buffer + skip, 8);
    const bool known = code >= VAR_COMM_GET_VARIABLE && code <= VAR_COMM_GET_VARIABLE_PROPERTY;
    if (!known && status != EFI_INVALID_PARAMETER) __builtin_trap();
    if ((!known || KeepsNoState(code) || status == EFI_INVALID_PARAMETER) && smramAfter != smramBefore)
      __builtin_trap();  // a private copy outlived its request
  }

  Outcome o;
  o.Answered = !refused;
  o.Raced = race;
  if (!refused) {
    std::memcpy(&o.Code, body.data() + skip, 8);
    std::memcpy(&o.Status, buffer + skip, 8);
    o.Request.assign(body.begin() + skip, body.end());
    o.Reply.assign(buffer + skip, buffer + body.size());
  }
  if (inSmram) p.FreeSmramPool(raw);
  else p.FreeBootPool(raw);
  return o;
}

uint64_t Le64(const std::vector<uint8_t> &b, size_t at) {
  uint64_t v = 0;
  if (at + 8 <= b.size()) std::memcpy(&v, b.data() + at, 8);
  return v;
}

// The name and GUID at these offsets of a request or reply; false when they
// do not fit in it.
bool KeyAt(const std::vector<uint8_t> &b, size_t guidAt, size_t nameAt, uint64_t nameSize, fuzzsnap::Key *key) {
  if (guidAt + 16 > b.size() || nameAt > b.size() || nameSize > b.size() - nameAt) return false;
  std::u16string name;
  for (size_t i = 0; i + 1 < nameSize; i += 2) {
    const char16_t c = char16_t(b[nameAt + i] | (b[nameAt + i + 1] << 8));
    if (c == 0) break;
    name.push_back(c);
  }
  EFI_GUID guid;
  std::memcpy(&guid, b.data() + guidAt, 16);
  *key = fuzzsnap::MakeKey(name, guid);
  return true;
}

// After the notification alone: boot-only variables are neither answered
// nor changed (see "Without the message" above).
void CheckBootOnlyOutOfReach(Session &s, const Outcome &o) {
  fuzzsnap::Key asked;
  bool named = false;
  if (o.Answered && !o.Raced) {
    if (o.Code == VAR_COMM_GET_VARIABLE || o.Code == VAR_COMM_SET_VARIABLE)
      named = KeyAt(o.Request, VAR_COMM_VARIABLE_GUID, VAR_COMM_VARIABLE_NAME, Le64(o.Request, VAR_COMM_VARIABLE_NAME_SIZE),
                    &asked);
    if (o.Code == VAR_COMM_GET_VARIABLE && (o.Status == EFI_SUCCESS || o.Status == EFI_BUFFER_TOO_SMALL) && named &&
        s.BootOnly.count(asked))
      fuzzsnap::Fail("a boot-only variable was read after exit-boot-services", asked.first, o.Status);
    fuzzsnap::Key listed;
    if (o.Code == VAR_COMM_GET_NEXT_VARIABLE_NAME && o.Status == EFI_SUCCESS &&
        KeyAt(o.Reply, VAR_COMM_NEXT_GUID, VAR_COMM_NEXT_NAME, Le64(o.Reply, VAR_COMM_NEXT_NAME_SIZE), &listed) &&
        s.BootOnly.count(listed))
      fuzzsnap::Fail("a boot-only variable was listed after exit-boot-services", listed.first);
  }
  BypassRuntimeAccessCheck(TRUE);
  const fuzzsnap::Snapshot now = fuzzsnap::Take();
  BypassRuntimeAccessCheck(FALSE);
  for (const auto &[key, value] : now.Readable) {
    if (!HasRuntimeAccess(value.Attributes) && !s.BootOnly.count(key))
      fuzzsnap::Fail("a boot-only variable was created after exit-boot-services", key.first);
  }
  for (auto it = s.BootOnly.begin(); it != s.BootOnly.end();) {
    auto found = now.Readable.find(it->first);
    if (found != now.Readable.end()) {
      // Runtime access gained counts as a change: a copy with it would now
      // answer in place of the boot-only one.
      if (found->second.Data != it->second.Data || found->second.Attributes != it->second.Attributes)
        fuzzsnap::Fail("a boot-only variable was changed after exit-boot-services", it->first.first);
      ++it;
      continue;
    }
    if (now.Unreadable.count(it->first)) {
      ++it;
      continue;
    }
    const bool reclaimed = o.Answered && o.Code == VAR_COMM_SET_VARIABLE && o.Status == EFI_SUCCESS &&
                           (o.Raced || !named || asked != it->first);
    if (!reclaimed) fuzzsnap::Fail("a boot-only variable was deleted after exit-boot-services", it->first.first);
    it = s.BootOnly.erase(it);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  Session s;
  s.NoMessage = (data[0] & 3) == 3;
  s.Machine = std::make_unique<sim::Machine>(SmallMachine(data[0] & 4));
  if (s.NoMessage && (data[0] & 4)) s.Machine->LoadImage(AreaWithBootOnlyDefault());
  if (s.Machine->Boot() != EFI_SUCCESS) __builtin_trap();
  if (data[0] & 8) s.Machine->Platform().SetBufferValidator([](const void *, UINTN) { return EFI_SUCCESS; });
  if (s.NoMessage) {
    // Boot-only variables of both stores, set at boot time.
    const uint8_t nv[8] = {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A}, vol[4] = {0xA5, 0xA5, 0xA5, 0xA5};
    if (SmmSetVariable(u"FuzzBootNv", &fuzzsnap::kFuzzGuid, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                       sizeof nv, nv) != EFI_SUCCESS ||
        SmmSetVariable(u"FuzzBootVol", &fuzzsnap::kFuzzGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof vol, vol) !=
            EFI_SUCCESS)
      __builtin_trap();
  }
  const int phase = s.NoMessage ? 0 : data[0] & 3;
  while (s.Phase < phase && s.Phase < 2) s.NextEvent();

  size_t at = 1;
  for (size_t n = 0; n < kMaxRequests && at < size; n++) {
    const uint8_t flags = data[at++];
    if (flags == 0xFF) {
      s.NextEvent();
      continue;
    }
    uint16_t length = 0;
    if (at < size) length = data[at++];
    if (at < size) length |= uint16_t(data[at++]) << 8;
    const bool inSmram = length & 0x8000;
    size_t n_bytes = length & 0x7FFF;
    if (n_bytes > size - at) n_bytes = size - at;
    const Outcome o = OneRequest(s, flags, inSmram, data + at, n_bytes);
    // Whatever the request did, the stores and the cache keep the driver's
    // rules and the image equals the flash.
    if (!sim::AuditMachine(*s.Machine).empty()) __builtin_trap();
    if (s.Watching) CheckBootOnlyOutOfReach(s, o);
    at += n_bytes;
  }
  return 0;
}
