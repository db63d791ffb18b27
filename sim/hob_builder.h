// Builds PI HOB lists the way the PEI phase of this platform leaves them for
// varstore_mm: the hand-over HOB naming the NVRAM areas, the PEI variable
// store HOB (plain or authenticated format) and the PEI variable-list HOBs.
//
// Every HOB length is a multiple of 8 (GUID-extension data is padded with
// zeros), the list starts with a hand-off information table and ends with the
// end-of-list HOB. Build() returns the bytes; SmmPlatform::SetHobList puts
// them where the system table's configuration table points.
//
//   sim::HobListBuilder hobs;
//   hobs.AddNvramArea({.MainArea = 0xFF800000, .AreaSize = 0x30000});
//   hobs.AddPeiVariableStore(sim::PeiStore{.Authenticated = true, .Variables = {...}});
//   platform.SetHobList(hobs.Build());
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/uefi_base.h"

namespace sim {

// Data of the hand-over HOB (NvramAreaHobGuid).
struct NvramAreaHob {
  uint64_t MainArea = 0;
  uint64_t BackupArea = 0;  // 0: none
  uint32_t AreaSize = 0;
  uint32_t Unused = 0;
  uint32_t StoreConfig = 0;
};
inline constexpr size_t kNvramAreaHobDataSize = 28;

// One record of a PEI variable store.
struct PeiVariable {
  std::u16string Name;
  EFI_GUID Guid{};
  uint32_t Attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  std::vector<uint8_t> Data;
  uint8_t State = 0x3F;  // 0x3F added (live); anything else is not imported
  // Authenticated format only.
  uint64_t MonotonicCount = 0;
  EFI_TIME TimeStamp{};
  uint32_t PubKeyIndex = 0;
};

// A PEI variable store as the data of its HOB.
struct PeiStore {
  bool Authenticated = false;  // HOB named AuthVariableStoreGuid (else VariableStoreGuid)
  std::vector<PeiVariable> Variables;
  // Header fields; the defaults make a valid ("formatted", "healthy") store.
  uint8_t Format = 0x5A;
  uint8_t State = 0xFE;
  // 0: the size the records need (header included); else this value.
  uint32_t Size = 0;
  // Extra erased bytes (0xFF) after the last record, inside Size.
  uint32_t FreeSpace = 0x100;
};

// The bytes of a PEI variable store (header and records).
std::vector<uint8_t> BuildPeiStore(const PeiStore &store);

class HobListBuilder {
 public:
  HobListBuilder();

  // A GUID-extension HOB with these data bytes (padded to 8 in the HOB).
  HobListBuilder &AddGuidHob(const EFI_GUID &name, const std::vector<uint8_t> &data);
  // The hand-over HOB.
  HobListBuilder &AddNvramArea(const NvramAreaHob &hob);
  // The platform's password settings HOB (PasswordSettingsHobGuid): u16
  // encoding multiplier, then the 6-byte no-password unlock value.
  HobListBuilder &AddPasswordSettings(uint16_t multiplier, const std::array<uint8_t, 6> &noPasswordUnlock);
  // The PEI variable store HOB.
  HobListBuilder &AddPeiVariableStore(const PeiStore &store);
  // One PEI variable-list HOB: {u16 name size; GUID; UTF-16 name with NUL}.
  HobListBuilder &AddPeiVariableListEntry(const std::u16string &name, const EFI_GUID &guid);
  // A HOB of another type with `length` bytes (header included, 8..0xFFF8).
  HobListBuilder &AddOtherHob(uint16_t type, uint16_t length);

  std::vector<uint8_t> Build() const;

 private:
  std::vector<uint8_t> bytes_;
};

// Offset of the data of the first GUID-extension HOB named `name` in a built
// list, or -1 (for tests that look at what the driver changed in a HOB).
long FindGuidHobData(const std::vector<uint8_t> &list, const EFI_GUID &name);

}  // namespace sim
