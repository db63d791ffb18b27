#include "tools/other_area.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tools/command.h"

namespace varstore::tool {
namespace {

// A temporary file holding bytes, removed when it goes out of scope.
class TemporaryFile {
 public:
  TemporaryFile(const uint8_t *bytes, uint64_t size) {
    std::string name = (std::filesystem::temp_directory_path() / "varstore-area-XXXXXX").string();
    const int fd = mkstemp(name.data());
    if (fd < 0) Fail("cannot create a temporary file: " + std::string(std::strerror(errno)));
    close(fd);
    path_ = name;
    std::ofstream f(path_, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(bytes), static_cast<std::streamsize>(size));
    f.close();
    if (!f) {
      Remove();
      Fail("cannot write the temporary file " + name);
    }
  }
  ~TemporaryFile() { Remove(); }
  TemporaryFile(const TemporaryFile &) = delete;
  TemporaryFile &operator=(const TemporaryFile &) = delete;
  const std::string &path() const { return path_; }

 private:
  void Remove() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove(path_, ec);
    path_.clear();
  }
  std::string path_;
};

}  // namespace

std::optional<StoreDump> DumpOtherArea(const NvramImageFile &file, const std::string &store, uint8_t storeConfig) {
  if (!file.hasBackup) return std::nullopt;
  const uint8_t *other = file.bytes.data() + (file.usingBackup ? 0 : file.areaSize);
  TemporaryFile copy(other, file.areaSize);
  try {
    StoreView view = StoreView::Open(copy.path(), storeConfig);
    StoreDump d = view.Dump(store);
    // A header claiming half the area would make the copy read as a main +
    // backup pair of smaller areas: not this area's store.
    if (d.area.size != file.areaSize || d.area.hasBackup) return std::nullopt;
    d.area.which = file.usingBackup ? "main" : "backup";
    d.area.hasBackup = true;
    d.area.otherState = file.usingBackup ? file.backupState : file.mainState;
    return d;
  } catch (const ToolError &) {
    return std::nullopt;
  }
}

}  // namespace varstore::tool
