// A formatted, empty NVRAM area as a firmware build lays it out: a PI
// firmware volume (EFI_SYSTEM_NV_DATA_FV_GUID, one block map entry of 4 KiB
// blocks, header checksum) holding one raw FFS file (NvarStoreFileGuid)
// that fills the volume, in state "in use", with an empty record area and an
// empty GUID table (erased bytes).
#pragma once

#include <cstdint>
#include <vector>

namespace varstore::tool {

inline constexpr uint64_t kAreaBlockSize = 0x1000;
inline constexpr uint64_t kDefaultAreaSize = 0x30000;
// The FFS file's Size field has 24 bits.
inline constexpr uint64_t kMaxAreaSize = 0x1000000;

// size: a multiple of kAreaBlockSize, 1 block .. kMaxAreaSize.
std::vector<uint8_t> FormatEmptyArea(uint64_t size);

}  // namespace varstore::tool
