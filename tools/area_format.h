// A formatted, empty NVRAM area as a firmware build lays it out: a PI
// firmware volume holding one raw FFS file (NvarStoreFileGuid) that fills
// the volume, in state "in use", with an empty record area and an empty GUID
// table (erased bytes). The record store is an FFS file, so the volume's
// FileSystemGuid is EFI_FIRMWARE_FILE_SYSTEM2_GUID: firmware-image parsers
// pick the volume's format by that GUID and only look for FFS files in an
// FFS volume. One block map entry of 4 KiB blocks; header checksum.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/uefi_base.h"

namespace varstore::tool {

// EFI_FIRMWARE_FILE_SYSTEM2_GUID and EFI_FIRMWARE_FILE_SYSTEM3_GUID (PI
// specification): the file systems of volumes that hold FFS files.
inline constexpr EFI_GUID kFirmwareFileSystem2Guid = {
    0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
inline constexpr EFI_GUID kFirmwareFileSystem3Guid = {
    0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}};

inline constexpr uint64_t kAreaBlockSize = 0x1000;
inline constexpr uint64_t kDefaultAreaSize = 0x30000;
// The FFS file's Size field has 24 bits.
inline constexpr uint64_t kMaxAreaSize = 0x1000000;

// size: a multiple of kAreaBlockSize, 1 block .. kMaxAreaSize.
std::vector<uint8_t> FormatEmptyArea(uint64_t size);

}  // namespace varstore::tool
