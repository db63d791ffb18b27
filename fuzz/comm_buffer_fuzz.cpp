// libFuzzer target: sequences of communication buffers (any bytes, any size,
// any misalignment, inside or outside SMRAM) handed to varstore_mm's
// MmCommBuffer SMI handler, on a freshly booted machine per input, in any
// phase.
//
// Input layout (every field little-endian):
//   byte 0      set-up: bits 0..1 phase reached before the first request
//               (0 boot, 1 after ready-to-lock, 2/3 after exit-boot-services);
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
#include <memory>
#include <thread>
#include <vector>

#include "mm_interfaces/comm_buffer_handler.h"
#include "platform/guids.h"
#include "sim/machine.h"
#include "sim/store_audit_host.h"
#include "sim/smm_platform.h"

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

struct Session {
  std::unique_ptr<sim::Machine> Machine;
  int Phase = 0;

  void NextEvent() {
    if (Phase == 0) Machine->ReadyToLock();
    else if (Phase == 1) Machine->ExitBootServices();
    if (Phase < 2) Phase++;
  }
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

void OneRequest(Session &s, uint8_t flags, bool inSmram, const uint8_t *content, size_t size) {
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

  if (inSmram) p.FreeSmramPool(raw);
  else p.FreeBootPool(raw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  Session s;
  s.Machine = std::make_unique<sim::Machine>(SmallMachine(data[0] & 4));
  if (s.Machine->Boot() != EFI_SUCCESS) __builtin_trap();
  if (data[0] & 8) s.Machine->Platform().SetBufferValidator([](const void *, UINTN) { return EFI_SUCCESS; });
  const int phase = data[0] & 3;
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
    OneRequest(s, flags, inSmram, data + at, n_bytes);
    // Whatever the request did, the stores and the cache keep the driver's
    // rules and the image equals the flash.
    if (!sim::AuditMachine(*s.Machine).empty()) __builtin_trap();
    at += n_bytes;
  }
  return 0;
}
