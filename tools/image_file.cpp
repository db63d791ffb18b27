#include "tools/image_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/base_lib.h"
#include "tools/command.h"
#include "tools/output_format.h"
#include "store/record_format.h"
#include "write/flash_area.h"

namespace varstore::tool {
namespace {

std::vector<uint8_t> ReadWholeFile(const std::string &path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    BadInput("cannot open " + path + ": " + (ec ? ec.message() : std::string(std::strerror(ENOENT))));
  }
  if (std::filesystem::is_directory(status)) BadInput("cannot open " + path + ": it is a directory");
  std::ifstream f(path, std::ios::binary);
  if (!f) BadInput("cannot open " + path + ": " + std::strerror(errno));
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) BadInput("cannot read " + path);
  return bytes;
}

// The area size an area image at P claims (its FvLength), or 0 when it has no
// usable header within Length bytes.
uint64_t ClaimedAreaSize(const uint8_t *p, uint64_t length) {
  if (FvHeaderLength(p, length) == 0) return 0;
  return ReadLe64(p + FV_OFFSET_FV_LENGTH);
}

}  // namespace

NvramImageFile ReadNvramImageFile(const std::string &path) {
  NvramImageFile img;
  img.bytes = ReadWholeFile(path);
  const uint64_t size = img.bytes.size();
  const uint8_t *p = img.bytes.data();
  if (size < FV_HEADER_LENGTH + FFS_FILE_HEADER_SIZE) {
    BadInput(path + " is too small for an NVRAM area (" + std::to_string(size) + " bytes)");
  }

  // The first area's header says how long an area is. When it was erased (a
  // rewrite into the other area that was cut short) the second half may
  // still carry one.
  const uint64_t first = ClaimedAreaSize(p, size);
  if (first != 0) {
    if (first == size) {
      img.areaSize = size;
    } else if (first * 2 == size) {
      img.areaSize = first;
      img.hasBackup = true;
    } else {
      BadInput(path + ": the volume header's FvLength " + HexNumber(first) + " matches neither the file size " +
               HexNumber(size) + " (one area) nor half of it (a main and a backup area)");
    }
  } else if (size % 2 == 0 && ClaimedAreaSize(p + size / 2, size / 2) == size / 2) {
    img.areaSize = size / 2;
    img.hasBackup = true;
  } else {
    BadInput(path + " has no usable firmware-volume header (\"_FVH\", HeaderLength 72)");
  }

  img.mainState = AreaFileState(p, img.areaSize);
  img.backupState = img.hasBackup ? AreaFileState(p + img.areaSize, img.areaSize) : (UINT8)EFI_FILE_HEADER_INVALID;
  BOOLEAN backupValid = FALSE;
  const BOOLEAN useMain = PreferMainArea(img.mainState, img.backupState, &backupValid);
  img.usingBackup = !useMain && backupValid;
  if (!useMain && !backupValid) {
    img.warning = "no area holds a valid store (state " + HexNumber(img.mainState, 2) +
                  (img.hasBackup ? ", backup " + HexNumber(img.backupState, 2) : std::string()) +
                  "); the driver would format it at start-up";
    // Show what the first area holds if it can be read at all.
    if (FvHeaderLength(p, img.areaSize) == 0) img.usingBackup = true;
  }
  const uint8_t *current = img.Current();
  if (FvHeaderLength(current, img.areaSize) == 0 || ReadLe64(current + FV_OFFSET_FV_LENGTH) != img.areaSize) {
    BadInput(path + ": the " + std::string(img.usingBackup ? "backup" : "main") +
             " area has no usable firmware-volume header for " + HexNumber(img.areaSize) + " bytes");
  }
  return img;
}

}  // namespace varstore::tool
