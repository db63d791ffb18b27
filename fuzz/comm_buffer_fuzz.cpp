// libFuzzer target: any bytes, any size, any misalignment, in any phase,
// handed to varstore_mm's communication-buffer SMI handler.
//
// Input: byte 0 selects the phase (boot, after ready-to-lock, at run time),
// byte 1 the misalignment (0..7) and, when below 9, byte 2 replaces the
// function code with one of the nine known codes so that the fuzzer reaches
// the per-code rules quickly. The rest is the buffer content.
//
// The driver is booted once per phase and kept while inputs stay in that
// phase; phases never go back, so an input asking for an earlier phase boots
// a fresh driver.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "mm_interfaces/comm_buffer_handler.h"
#include "platform/guids.h"
#include "sim/machine.h"
#include "sim/smm_platform.h"

namespace {

struct Booted {
  std::unique_ptr<sim::Machine> Machine;
  int Phase = -1;
};
Booted *gBooted = nullptr;

// Moves the booted driver forward to a later phase.
void Advance(int phase) {
  sim::Machine &m = *gBooted->Machine;
  if (gBooted->Phase < 1 && phase >= 1) m.ReadyToLock();
  if (gBooted->Phase < 2 && phase >= 2) m.ExitBootServices();
  if (phase > gBooted->Phase) gBooted->Phase = phase;
}

// A fresh reference machine (memory-only main store, so that no flash is
// rewritten between inputs) with the driver started.
void Boot(int phase) {
  delete gBooted;
  gBooted = new Booted;
  sim::MachineConfig config;
  config.HandOverHob = false;
  config.Cpus = 1;
  gBooted->Machine = std::make_unique<sim::Machine>(config);
  if (gBooted->Machine->Boot() != EFI_SUCCESS) __builtin_trap();
  gBooted->Phase = 0;
  Advance(phase);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  const int phase = data[0] % 3;
  const size_t misalign = data[1] & 7;
  if (gBooted == nullptr || phase < gBooted->Phase) Boot(phase);
  Advance(phase);
  sim::SmmPlatform &p = gBooted->Machine->Platform();
  std::vector<uint8_t> body(data + 3, data + size);
  if (data[2] < 9 && body.size() >= 8) {
    uint64_t code = 0xC000000000000000ull + data[2];
    std::memcpy(body.data(), &code, 8);
  }
  // The buffer in boot-services memory, followed by guard bytes.
  const size_t total = misalign + body.size() + 64;
  uint8_t *raw = static_cast<uint8_t *>(p.AllocateBootPool(total + 8));
  uint8_t *aligned = raw + ((8 - (reinterpret_cast<uintptr_t>(raw) & 7)) & 7);
  uint8_t *buffer = aligned + misalign;
  std::memset(raw, 0xA5, total + 8);
  if (!body.empty()) std::memcpy(buffer, body.data(), body.size());
  p.Communicate(gNvramInterfaceGuid, buffer, body.size());
  for (uint8_t *g = buffer + body.size(); g < raw + total + 8; g++) {
    if (*g != 0xA5) __builtin_trap();  // written past the buffer
  }
  for (uint8_t *g = raw; g < buffer; g++) {
    if (*g != 0xA5) __builtin_trap();  // written before the buffer
  }
  p.FreeBootPool(raw);
  return 0;
}
