#include "sim/store_audit_host.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "sim/machine.h"
#include "store/store_audit.h"
#include "store/store_state.h"
#include "write/flash_area.h"

namespace sim {

static_assert(kAuditStrict == AUDIT_STRICT && kAuditSearch == AUDIT_SEARCH, "audit flags");

namespace {

// The main store's image against the chip, when the store is flash-backed.
std::string ImageAgainstFlash(const FlashChip &chip) {
  const VarStore *main = gStore->MainStore;
  if (main == nullptr || main->StoreBase == nullptr || !IsFlashStoreOps(main->Ops)) return "";
  const FlashArea &area = gFlash->Area;
  if (area.RewritePending) return "flash area left with a rewrite pending";
  uint64_t flash = (uint64_t)(uintptr_t)main->StoreBase + (uint64_t)area.ImageDelta;
  if (flash != area.MainArea) return "main store image is not mapped to the start of the main area";
  if (flash < chip.Base() || flash + main->StoreSize > chip.Base() + chip.Size()) {
    return "main store image maps outside the flash chip";
  }
  // Compared in place (the audit runs after every step of a fuzz input):
  // only a difference is looked at byte by byte, for its offset.
  const uint8_t *bytes = chip.Data(flash);
  if (std::memcmp(bytes, main->StoreBase, main->StoreSize) == 0) return "";
  for (uint64_t i = 0; i < main->StoreSize; i++) {
    if (bytes[i] != main->StoreBase[i]) {
      char line[128];
      std::snprintf(line, sizeof line, "image differs from flash at offset 0x%llx: image 0x%02x, flash 0x%02x",
                    (unsigned long long)i, main->StoreBase[i], bytes[i]);
      return line;
    }
  }
  return "";
}

}  // namespace

std::string AuditDriver(const FlashChip *chip, uint32_t flags) {
  if (const char *failure = DriverAuditFailure(flags)) return failure;
  return chip != nullptr ? ImageAgainstFlash(*chip) : "";
}

std::string AuditMachine(Machine &machine, uint32_t flags) { return AuditDriver(&machine.Flash(), flags); }

}  // namespace sim
