#include "tools/area_format.h"

#include <cstring>

#include "platform/base_lib.h"
#include "platform/guids.h"
#include "store/record_format.h"

namespace varstore::tool {
namespace {

constexpr uint32_t kFvAttributes = 0x0004FEFF;  // read/write enabled and capable, erase polarity 1
constexpr uint8_t kFvRevision = 2;
constexpr uint8_t kFfsFixedFileChecksum = 0xAA;     // FFS_FIXED_CHECKSUM: no file checksum

void PutGuid(uint8_t *p, const EFI_GUID &g) { std::memcpy(p, &g, sizeof g); }

}  // namespace

std::vector<uint8_t> FormatEmptyArea(uint64_t size) {
  std::vector<uint8_t> a(size, 0xFF);
  uint8_t *fv = a.data();
  // EFI_FIRMWARE_VOLUME_HEADER with its block map.
  std::memset(fv, 0, FV_HEADER_LENGTH);
  PutGuid(fv + 16, kFirmwareFileSystem2Guid);
  WriteLe64(fv + FV_OFFSET_FV_LENGTH, size);
  WriteLe32(fv + FV_OFFSET_SIGNATURE, FV_SIGNATURE);
  WriteLe32(fv + 44, kFvAttributes);
  WriteLe16(fv + FV_OFFSET_HEADER_LENGTH, FV_HEADER_LENGTH);
  WriteLe16(fv + FV_OFFSET_EXT_HEADER_OFFSET, 0);
  fv[55] = kFvRevision;
  WriteLe32(fv + 56, static_cast<uint32_t>(size / kAreaBlockSize));
  WriteLe32(fv + 60, static_cast<uint32_t>(kAreaBlockSize));
  // fv + 64: the terminating block-map entry, zero.
  uint16_t sum = 0;
  for (uint32_t i = 0; i < FV_HEADER_LENGTH; i += 2) sum = static_cast<uint16_t>(sum + ReadLe16(fv + i));
  WriteLe16(fv + 50, static_cast<uint16_t>(0x10000 - sum));

  // EFI_FFS_FILE_HEADER of the one file; the header checksum counts State and
  // the file checksum as zero.
  uint8_t *ffs = fv + FV_HEADER_LENGTH;
  std::memset(ffs, 0, FFS_FILE_HEADER_SIZE);
  PutGuid(ffs, gNvarStoreFileGuid);
  ffs[FFS_OFFSET_TYPE] = FFS_FILE_TYPE_RAW;
  ffs[19] = 0;
  WriteLe24(ffs + FFS_OFFSET_SIZE, static_cast<uint32_t>(size - FV_HEADER_LENGTH));
  uint8_t fileSum = 0;
  for (uint32_t i = 0; i < FFS_FILE_HEADER_SIZE; ++i) fileSum = static_cast<uint8_t>(fileSum + ffs[i]);
  ffs[16] = static_cast<uint8_t>(0x100 - fileSum);
  ffs[17] = kFfsFixedFileChecksum;
  ffs[FFS_OFFSET_STATE] = FFS_STATE_IN_USE_STORED;
  return a;
}

}  // namespace varstore::tool
