// Reading an NVRAM image file: one area, or a main and a backup area back to
// back (a file twice as long as the FvLength in its volume header). The
// current area is chosen by the area state bytes with the flash layer's own
// rule (PreferMainArea), as the driver chooses at start-up. The file is only
// read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varstore::tool {

struct NvramImageFile {
  std::vector<uint8_t> bytes;  // the whole file
  uint64_t areaSize = 0;
  bool hasBackup = false;
  bool usingBackup = false;    // the second area is the current one
  uint8_t mainState = 0;       // inverted states (AREA_STATE_*) of both areas
  uint8_t backupState = 0;
  std::string warning;         // set when neither area is valid (the driver would format)

  const uint8_t *Current() const { return bytes.data() + (usingBackup ? areaSize : 0); }
};

// ToolError (exit 2) for a missing or unreadable file, a file too small for
// the two headers, no usable volume header, an FvLength that matches neither
// the file size nor half of it.
NvramImageFile ReadNvramImageFile(const std::string &path);

// The same rules on an image already in memory (what ReadNvramImageFile does
// after reading the file): `path` only names the image in messages. Refuses
// (exit 2) bytes larger than two areas of the largest size, as the reader
// does.
NvramImageFile ParseNvramImage(std::vector<uint8_t> bytes, const std::string &path);

// The bytes of a data file a command reads (a value, a built-in store, an
// exported variable); BadInput when it cannot be read.
std::vector<uint8_t> ReadFileBytes(const std::string &path);

// Refuses (exit 2) to change a file the user may not write, unless force:
// access(W_OK) fails, or, for root (who may write anything), the file has no
// owner write bit, so that a file made read-only on purpose stays so. A
// symbolic link is judged by its target. A path that does not exist passes.
void RequireWritable(const std::string &path, bool force);

// Writes bytes to path through a temporary file in the same directory,
// synced before it is renamed over the old file (and the directory synced
// after), so that an interrupted run never leaves a partial image under the
// name. The file keeps what it was: its permission bits, and its owner and
// group where the process may set them (root, or the owner itself); a
// symbolic link stays a link and its target is replaced. A new file gets the
// permissions the umask gives. ToolError (exit 2) when it cannot be written;
// the temporary is removed.
void WriteFileAtomically(const std::string &path, const std::vector<uint8_t> &bytes);

}  // namespace varstore::tool
