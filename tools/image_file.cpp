#include "tools/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

#include "platform/base_lib.h"
#include "tools/area_format.h"
#include "tools/command.h"
#include "tools/output_format.h"
#include "store/record_format.h"
#include "write/flash_area.h"

namespace varstore::tool {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMaxImageFileSize = 2 * kMaxAreaSize;

std::vector<uint8_t> ReadImageBytes(const std::string &path) {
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

// The file a write replaces: path itself, or the file its chain of
// symbolic links ends at (which need not exist yet).
fs::path FinalTarget(const std::string &path) {
  fs::path p = path;
  std::error_code ec;
  for (int hops = 0; fs::is_symlink(fs::symlink_status(p, ec)); ++hops) {
    if (hops == 40) BadInput("cannot write " + path + ": too many levels of symbolic links");
    const fs::path link = fs::read_symlink(p, ec);
    if (ec) BadInput("cannot write " + path + ": " + ec.message());
    p = link.is_absolute() ? link : p.parent_path() / link;
  }
  return p;
}

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "0%03o", static_cast<unsigned>(mode & 0777));
  return text;
}

}  // namespace

NvramImageFile ReadNvramImageFile(const std::string &path) { return ParseNvramImage(ReadImageBytes(path), path); }

NvramImageFile ParseNvramImage(std::vector<uint8_t> bytes, const std::string &path) {
  if (bytes.size() > kMaxImageFileSize) {
    BadInput(path + " is larger than an NVRAM image can be (two areas of at most " + HexNumber(kMaxAreaSize) +
             " bytes)");
  }
  NvramImageFile img;
  img.bytes = std::move(bytes);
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

void RequireWritable(const std::string &path, bool force) {
  if (force) return;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;  // reading or writing it reports
  const bool writable = ::geteuid() == 0 ? (st.st_mode & S_IWUSR) != 0 : ::access(path.c_str(), W_OK) == 0;
  if (!writable) {
    BadInput(path + " is not writable (mode " + ModeText(st.st_mode) +
             "); nothing was written (--force writes it anyway, keeping its mode)");
  }
}

void WriteFileAtomically(const std::string &path, const std::vector<uint8_t> &bytes) {
  const fs::path target = FinalTarget(path);
  struct stat old {};
  const bool exists = ::stat(target.c_str(), &old) == 0;
  if (exists && S_ISDIR(old.st_mode)) BadInput("cannot write " + path + ": it is a directory");
  // The rename replaces the directory entry: never do that to a device or a
  // pipe (create /dev/something --force must not swap the device node).
  if (exists && !S_ISREG(old.st_mode)) BadInput("cannot write " + path + ": not a regular file");

  // The temporary lies in the target's directory, so that the rename stays
  // on one file system and replaces the target in one step.
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string temp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    BadInput("cannot write " + path + ": no temporary file in " + dir.string() + ": " + std::strerror(errno));
  }
  auto fail = [&](const std::string &what, int error) {
    ::close(fd);
    ::unlink(temp.c_str());
    BadInput("cannot write " + path + ": " + what + (error ? std::string(": ") + std::strerror(error) : ""));
  };
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("writing the temporary file", n < 0 ? errno : 0);
    done += static_cast<size_t>(n);
  }
  if (exists) {
    // Owner first: a change of owner clears the set-id bits that the mode
    // then restores. Only root may give a file away; the owner itself may
    // still choose the group, so a refused change is not an error.
    if (::geteuid() == 0 || ::geteuid() == old.st_uid) {
      if (::fchown(fd, old.st_uid, old.st_gid) != 0 && ::geteuid() == 0) fail("keeping the owner", errno);
    }
    if (::fchmod(fd, old.st_mode & 07777) != 0) fail("keeping the mode", errno);
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd, 0666 & ~mask) != 0) fail("setting the mode", errno);
  }
  if (::fsync(fd) != 0) fail("syncing the temporary file", errno);
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    BadInput("cannot write " + path + ": " + std::strerror(error));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    BadInput("cannot write " + path + ": " + std::strerror(error));
  }
  // The rename itself is durable once the directory is synced; the image is
  // already complete under its name, so a directory that cannot be synced
  // is no reason to fail.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

std::vector<uint8_t> ReadFileBytes(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) BadInput("cannot read " + path + ": " + std::strerror(errno));
  std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(f), {}};
  if (f.bad()) BadInput("cannot read " + path);
  return bytes;
}

}  // namespace varstore::tool
