#include "tools/image_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/base_lib.h"
#include "tools/area_format.h"
#include "tools/command.h"
#include "tools/output_format.h"
#include "store/record_format.h"
#include "write/flash_area.h"

namespace varstore::tool {
namespace {

constexpr uint64_t kMaxImageFileSize = 2 * kMaxAreaSize;

std::vector<uint8_t> ReadWholeFile(const std::string &path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    BadInput("cannot open " + path + ": " + (ec ? ec.message() : std::string(std::strerror(ENOENT))));
  }
  if (std::filesystem::is_directory(status)) BadInput("cannot open " + path + ": it is a directory");
  // A pipe or socket would block or stream forever; files and devices
  // (a flash chip's MTD node) have an end.
  if (std::filesystem::is_fifo(status) || std::filesystem::is_socket(status)) {
    BadInput("cannot open " + path + ": not a file or device");
  }
  std::ifstream f(path, std::ios::binary);
  if (!f) BadInput("cannot open " + path + ": " + std::strerror(errno));
  // Read at most one byte more than the largest image (two areas of the
  // largest size), so that a disk or a device file is refused, not slurped.
  std::vector<uint8_t> bytes;
  char chunk[1 << 16];
  while (f && bytes.size() <= kMaxImageFileSize) {
    f.read(chunk, sizeof chunk);
    bytes.insert(bytes.end(), chunk, chunk + f.gcount());
  }
  if (f.bad()) BadInput("cannot read " + path);
  if (bytes.size() > kMaxImageFileSize) {
    BadInput(path + " is larger than an NVRAM image can be (two areas of at most " + HexNumber(kMaxAreaSize) +
             " bytes)");
  }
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

void WriteFileAtomically(const std::string &path, const std::vector<uint8_t> &bytes) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::is_directory(path, ec)) BadInput("cannot write " + path + ": it is a directory");
  // The rename replaces the directory entry: never do that to a device or a
  // pipe (create /dev/something --force must not swap the device node).
  if (fs::exists(path, ec) && !fs::is_regular_file(path, ec)) {
    BadInput("cannot write " + path + ": not a regular file");
  }
  const std::string temp = path + ".tmp";
  {
    std::ofstream f(temp, std::ios::binary | std::ios::trunc);
    if (!f) BadInput("cannot write " + path + ": " + std::strerror(errno));
    f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    f.close();
    if (!f) {
      fs::remove(temp, ec);
      BadInput("cannot write " + path);
    }
  }
  fs::rename(temp, path, ec);
  if (ec) {
    const std::string reason = ec.message();
    fs::remove(temp, ec);
    BadInput("cannot write " + path + ": " + reason);
  }
}

}  // namespace varstore::tool
