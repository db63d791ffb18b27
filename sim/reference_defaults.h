// The reference platform's built-in defaults: the setup defaults a platform
// build ships, as the raw section of the firmware file DefaultsFileGuid.
//
// The file is a store image (records from offset 0, GUID table at its end)
// holding "StdDefaults" under DefaultsVariableGuid; that variable's data is
// itself a default store with the setup variables' default values. A fresh
// NVRAM area has no StdDefaults, so start-up rebuilds the main store from
// this image and the store comes up complete: every setup variable reads its
// default until something writes it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/uefi_base.h"

namespace sim {

struct DefaultVariable {
  std::u16string Name;
  EFI_GUID Guid{};
  bool Runtime = true;  // EFI_VARIABLE_RUNTIME_ACCESS besides NV + BS
  std::vector<uint8_t> Data;
};

// The reference "Setup" form: its size (the driver reads up to 3373 bytes
// of it) and the offset of the NvLock feature switch in it.
inline constexpr size_t kReferenceSetupSize = 3300;
inline constexpr size_t kReferenceNvLockSwitch = 3207;

// The reference password settings, which the setup engine of the reference
// platform shares with varstore_mm (the "PasswordSettings" HOB): the
// encoding multiplier and the value offered to unlock when no password is
// set.
inline constexpr uint16_t kReferencePasswordMultiplier = 0x3A5D;
inline constexpr std::array<uint8_t, 6> kReferenceNoPasswordUnlock = {0x4E, 0x00, 0x50, 0x00, 0x57, 0x00};  // "NPW"

// The reference setup defaults: "Setup", "SaSetup", "QELKSUSetup", "Timeout",
// "PlatformLang", "Lang", "SecureBootSetup" and "DeploymentModeNv" (Setup Mode). The tuning settings of core_tune_mm have no
// default: a rebuild from defaults resets every variable that has one, and
// tuning values a user stored must survive it.
std::vector<DefaultVariable> ReferenceSetupDefaults();

// A default store holding exactly these variables (no free space): the data
// of a StdDefaults or MfgDefaults variable.
std::vector<uint8_t> BuildDefaultStore(const std::vector<DefaultVariable> &variables);

// The built-in defaults file: StdDefaults with `standard`, and MfgDefaults
// with `manufacturing` when that is not empty.
std::vector<uint8_t> BuildBuiltInDefaults(const std::vector<DefaultVariable> &standard,
                                          const std::vector<DefaultVariable> &manufacturing = {});

// BuildBuiltInDefaults(ReferenceSetupDefaults()).
const std::vector<uint8_t> &ReferenceBuiltInDefaults();

}  // namespace sim
