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
#include "sim/smm_platform.h"
#include "startup/driver_entry.h"
#include "startup/store_import.h"
#include "startup/varstore_context.h"

namespace {

struct Booted {
  std::unique_ptr<sim::SmmPlatform> Platform;
  uint8_t *Context = nullptr;
  uint8_t *Descriptors = nullptr;
  uint8_t *MainImage = nullptr;
  uint8_t *VolatileImage = nullptr;
  uint8_t *MirrorStatus = nullptr;
  int Phase = -1;
};
Booted *gBooted = nullptr;

EFI_STATUS EFIAPI Completion(VOID) { return EFI_SUCCESS; }

void Put64(uint8_t *p, uint64_t v) { std::memcpy(p, &v, 8); }

// Moves the booted driver forward to a later phase.
void Advance(int phase) {
  sim::SmmPlatform &p = *gBooted->Platform;
  if (gBooted->Phase < 1 && phase >= 1) {
    static int token;
    EFI_HANDLE h = nullptr;
    p.InstallSmmProtocol(gSmmReadyToLockProtocolGuid, &token, &h);
  }
  if (gBooted->Phase < 2 && phase >= 2) {
    uint64_t code = VAR_COMM_EXIT_BOOT_SERVICES;
    uint8_t *b = static_cast<uint8_t *>(p.AllocateBootPool(8));
    std::memcpy(b, &code, 8);
    p.Communicate(gNvramInterfaceGuid, b, 8);
    p.FreeBootPool(b);
  }
  if (phase > gBooted->Phase) gBooted->Phase = phase;
}

void Boot(int phase) {
  if (gBooted != nullptr) {
    gBooted->Platform.reset();
    delete gBooted;
  }
  gBooted = new Booted;
  sim::SmmPlatformOptions options;
  gBooted->Platform = std::make_unique<sim::SmmPlatform>(options);
  sim::SmmPlatform &p = *gBooted->Platform;
  auto alloc = [&](size_t n, uint8_t fill) {
    uint8_t *b = static_cast<uint8_t *>(p.AllocateBootPool(n));
    std::memset(b, fill, n);
    return b;
  };
  gBooted->Context = alloc(0x300, 0);
  gBooted->Descriptors = alloc(BOOT_MAIN_STORE_DESCRIPTOR_SIZE + BOOT_VOLATILE_STORE_DESCRIPTOR_SIZE, 0);
  gBooted->MainImage = alloc(STORE_SIZE_WITHOUT_HANDOVER, 0xFF);
  gBooted->VolatileImage = alloc(VOLATILE_STORE_SIZE, 0xFF);
  gBooted->MirrorStatus = alloc(2, 0);
  uint8_t *mainDesc = gBooted->Descriptors;
  uint8_t *volDesc = gBooted->Descriptors + BOOT_MAIN_STORE_DESCRIPTOR_SIZE;
  Put64(gBooted->Context + BOOT_CONTEXT_MAIN_STORE, reinterpret_cast<uintptr_t>(mainDesc));
  Put64(gBooted->Context + BOOT_CONTEXT_VOLATILE_STORE, reinterpret_cast<uintptr_t>(volDesc));
  Put64(mainDesc, reinterpret_cast<uintptr_t>(gBooted->MainImage));
  Put64(mainDesc + 8, STORE_SIZE_WITHOUT_HANDOVER);
  Put64(volDesc, reinterpret_cast<uintptr_t>(gBooted->VolatileImage));
  Put64(volDesc + 8, VOLATILE_STORE_SIZE);
  std::vector<uint8_t> mailbox(NVRAM_MAILBOX_SIZE, 0);
  Put64(mailbox.data() + NVRAM_MAILBOX_BOOT_CONTEXT, reinterpret_cast<uintptr_t>(gBooted->Context));
  Put64(mailbox.data() + NVRAM_MAILBOX_COMPLETION, reinterpret_cast<uintptr_t>(&Completion));
  Put64(mailbox.data() + NVRAM_MAILBOX_MIRROR_STATUS, reinterpret_cast<uintptr_t>(gBooted->MirrorStatus));
  p.SetBootVariable(u"NvramMailBox", gNvramInterfaceGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, mailbox);
  VarstoreContextReset();
  if (DriverEntry(p.ImageHandle(), p.SystemTable()) != EFI_SUCCESS) __builtin_trap();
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
  sim::SmmPlatform &p = *gBooted->Platform;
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
