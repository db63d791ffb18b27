// Any bytes as the new firmware's NVRAM image handed to
// MergePreservedVariables: the header checks, the open and scan of the new
// image, and the copy of the preserved variables (PK, KEK, db, BootOrder and
// the options it lists ...) into it. The image sits in an exactly-sized heap
// buffer, so ASan reports any access outside it.
//
// Input byte 0: bit 0 = lay a valid volume and file header over the start of
// the image (so that the fuzzer spends its time on the records), bit 1 = fix
// FvLength to the image size. The rest is the image (at most 64 KiB).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/guids.h"
#include "tests/write/write_fixture.h"
#include "write/nvram_update.h"

namespace {

// The running store, built once: a memory-only main store with preserved
// variables and boot options, planted past the rules.
writetest::Driver *Running() {
  static writetest::Driver *d = [] {
    writetest::DriverOptions o;
    o.Flash = false;
    o.AreaSize = 0x8000;
    auto *driver = new writetest::Driver(o);
    struct Var {
      const char16_t *name;
      const EFI_GUID *guid;
      uint32_t attributes;
      std::vector<uint8_t> data;
    };
    const Var vars[] = {
        {u"PK", &gEfiGlobalVariableGuid, 0x27, {1, 2, 3}},
        {u"db", &gEfiImageSecurityDatabaseGuid, 0x27, std::vector<uint8_t>(200, 0x44)},
        {u"BootOrder", &gEfiGlobalVariableGuid, 0x07, {0x01, 0x00, 0x02, 0x00}},
        {u"Boot0001", &gEfiGlobalVariableGuid, 0x07, {0x11}},
        {u"ConIn", &gEfiGlobalVariableGuid, 0x07, {0x22}},
        {u"Other", &writetest::kVendorA, 0x07, {0x33}},
    };
    for (const Var &v : vars) {
      VarAuthInfo info{};
      WriteNewRecord(v.name, v.guid, v.attributes, v.data.size(), v.data.data(), gStore->MainStore, nullptr,
                     (v.attributes & 0x30) ? &info : nullptr, nullptr, 0);
    }
    NameCacheRebuild();
    return driver;
  }();
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 1 + 0x10000) return 0;
  Running();
  const uint8_t mode = data[0];
  std::unique_ptr<uint8_t[]> image(new uint8_t[size - 1]);
  const size_t n = size - 1;
  std::memcpy(image.get(), data + 1, n);
  if ((mode & 1) && n >= 96) {
    std::vector<uint8_t> header(n, 0xFF);
    EnsureAreaHeader(header.data(), header.size(), TRUE);
    std::memcpy(image.get(), header.data(), 96);
  }
  if ((mode & 2) && n >= 40) WriteLe64(image.get() + 32, n);
  (void)gNvramUpdateInterface.MergePreservedVariables(&gNvramUpdateInterface, image.get(), n, FALSE);
  // Nothing may be left borrowed, and the running store must not change.
  if (gFlash->Scratch.InUse != 0) __builtin_trap();
  return 0;
}
