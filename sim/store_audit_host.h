// The host side of the store audit (store/store_audit.h): the driver's own
// rules over its state, and what only the simulator can see, the bytes the
// flash chip holds under the main store's image.
//
// Each returns an empty string when everything holds, else one line naming
// the broken rule. Tests call them after every operation, e.g.
//   EXPECT_EQ(sim::AuditMachine(machine), "");
// and fuzzers with  if (!sim::AuditMachine(m).empty()) __builtin_trap();
#pragma once

#include <cstdint>
#include <string>

#include "sim/flash_chip.h"

namespace sim {

class Machine;

// Audit flags (store/store_audit.h): kAuditStrict for stores this driver
// wrote itself from a clean image, kAuditSearch to compare the default
// stores and the name cache with store searches (sound on images without
// damage; see the header). The default, no flag, holds on any image.
inline constexpr uint32_t kAuditStrict = 0x01;
inline constexpr uint32_t kAuditSearch = 0x02;
inline constexpr uint32_t kAuditDefault = 0;

// The driver's state (DriverAuditFailure with flags), then, when the main
// store is flash-backed and lies on chip, "image equal to flash": every byte
// of the main store's image equals the chip's byte at the address the flash
// area maps it to.
std::string AuditDriver(const FlashChip *chip, uint32_t flags = kAuditDefault);
// The same on the reference machine's chip.
std::string AuditMachine(Machine &machine, uint32_t flags = kAuditDefault);

}  // namespace sim
