// A writable session on an NVRAM image file, run by the driver's own write
// path: the file is loaded into a simulated flash chip (one area, or a main
// and a backup area back to back), the flash layer loads the current area as
// the driver does at start-up, the stores are arranged as start-up arranges
// them (main store, its default stores, an empty volatile store, the name
// cache), and every change goes through the flash layer's StoreOps, so the
// image gets exactly the bytes the firmware would program, including the
// backup-area swap of a whole-store rewrite. Save() writes the chip back.
//
// The driver keeps its stores in one global context, so one session (or
// StoreView) is open at a time; the destructor resets the context.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/uefi_base.h"

struct VarStore;

namespace sim {
class FlashChip;
}

namespace varstore::tool {

class StoreSession {
 public:
  // Loads and opens the image; ToolError (exit 2) when the file cannot be
  // read or holds no usable area (the tool never formats an image by
  // accident). storeConfig: the hand-over StoreConfig byte.
  // scratchSlot: the least ScratchPool slot size wanted (the area size at
  // least), for operations that copy from a larger source.
  static std::unique_ptr<StoreSession> Open(const std::string &path, uint8_t storeConfig, uint64_t scratchSlot = 0);
  ~StoreSession();
  StoreSession(const StoreSession &) = delete;
  StoreSession &operator=(const StoreSession &) = delete;

  VarStore *Main();
  uint64_t AreaSize() const;
  // TRUE when the current area is the file's second (backup) area.
  bool UsingBackup() const;
  const std::string &Path() const { return path_; }
  // The simulated chip the store lives on: its counters tell what an
  // operation programmed and erased.
  sim::FlashChip &Chip();

  // Writes the chip's bytes back to the file (atomically) when they differ
  // from what was read.
  void Save();

 private:
  StoreSession() = default;
  struct State;
  std::unique_ptr<State> state_;
  std::string path_;
};

// The UEFI name of a status, or its hex value.
std::string StatusText(EFI_STATUS status);

// The volatile store the tool gives the driver code it runs on an image.
inline constexpr size_t kToolVolatileStoreSize = 0x10000;

}  // namespace varstore::tool
