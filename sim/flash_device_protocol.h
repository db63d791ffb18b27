// The platform's flash-device protocol served over a simulated FlashChip.
//
// The FlashDevice functions take no context argument, so one service is
// bound at a time: constructing a FlashDeviceService binds its chip to the
// static tables, destroying it unbinds (calls then fail with EFI_NOT_READY).
// Install Protocol() under gFlashDeviceProtocolGuid in the SMM protocol
// database; its GetFlashDevice hands out Device().
#pragma once

#include <cstdint>

#include "platform/flash_device.h"
#include "sim/flash_chip.h"

namespace sim {

class FlashDeviceService {
 public:
  explicit FlashDeviceService(FlashChip &chip);
  ~FlashDeviceService();
  FlashDeviceService(const FlashDeviceService &) = delete;
  FlashDeviceService &operator=(const FlashDeviceService &) = delete;

  FlashChip &Chip() { return chip_; }
  FlashDeviceProtocol *Protocol();
  FlashDevice *Device();

  // When set, GetFlashDevice fails with this status (or hands out a null
  // table when the status is EFI_SUCCESS and NullTable is set).
  void SetGetDeviceResult(EFI_STATUS status, bool null_table = false) {
    get_status_ = status;
    null_table_ = null_table;
  }

  // Calls per function, whatever their result.
  struct Calls {
    uint64_t Read = 0, Erase = 0, Write = 0, WriteEnable = 0, WriteDisable = 0;
  };
  const Calls &CallCounts() const { return calls_; }
  void ResetCallCounts() { calls_ = Calls{}; }

  // The bound service, or null.
  static FlashDeviceService *Current();

 private:
  friend struct FlashDeviceThunks;
  FlashChip &chip_;
  FlashDeviceService *previous_;
  Calls calls_;
  EFI_STATUS get_status_ = EFI_SUCCESS;
  bool null_table_ = false;
};

// The EFI status a chip error maps to.
EFI_STATUS FlashErrorStatus(FlashError e);

}  // namespace sim
