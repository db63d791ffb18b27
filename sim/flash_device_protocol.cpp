/*
 * Routes device calls that carry no context to the chip of the service bound at that moment. A
 * single file-wide pointer names that service, and the static tables are shared by whichever
 * service is bound. A thunk first checks the pointer, then counts the call, and lastly forwards it
 * and turns the chip's result into an EFI status. Constructing a service takes over the binding
 * and destroying it gives the binding back.
 */
#include "sim/flash_device_protocol.h"

namespace sim {

namespace {
FlashDeviceService *gBound = nullptr;
}  // namespace

EFI_STATUS FlashErrorStatus(FlashError e) {
  switch (e) {
    case FlashError::None:
      return EFI_SUCCESS;
    case FlashError::OutOfRange:
      return EFI_INVALID_PARAMETER;
    case FlashError::WriteProtected:
      return EFI_WRITE_PROTECTED;
    case FlashError::Injected:
      return EFI_DEVICE_ERROR;
  }
  return EFI_DEVICE_ERROR;
}

struct FlashDeviceThunks {
  static EFI_STATUS EFIAPI Read(EFI_PHYSICAL_ADDRESS address, UINTN length, VOID *buffer) {
    if (!gBound) return EFI_NOT_READY;
    gBound->calls_.Read++;
    // Checked after the count, so a rejected call still shows in the totals. A null buffer with
    // length 0 goes on to the chip, where empty operations succeed.
    if (length != 0 && buffer == nullptr) return EFI_INVALID_PARAMETER;
    return FlashErrorStatus(gBound->chip_.Read(address, length, buffer));
  }
  static EFI_STATUS EFIAPI Erase(EFI_PHYSICAL_ADDRESS address, UINTN length) {
    if (!gBound) return EFI_NOT_READY;
    gBound->calls_.Erase++;
    return FlashErrorStatus(gBound->chip_.Erase(address, length));
  }
  static EFI_STATUS EFIAPI Write(EFI_PHYSICAL_ADDRESS address, UINTN length, const VOID *source) {
    if (!gBound) return EFI_NOT_READY;
    gBound->calls_.Write++;
    if (length != 0 && source == nullptr) return EFI_INVALID_PARAMETER;
    return FlashErrorStatus(gBound->chip_.Program(address, length, source));
  }
  static EFI_STATUS EFIAPI WriteEnable() {
    if (!gBound) return EFI_NOT_READY;
    gBound->calls_.WriteEnable++;
    return FlashErrorStatus(gBound->chip_.WriteEnable());
  }
  static EFI_STATUS EFIAPI WriteDisable() {
    if (!gBound) return EFI_NOT_READY;
    gBound->calls_.WriteDisable++;
    gBound->chip_.WriteDisable();
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetDevice(FlashDevice **device) {
    if (!gBound) return EFI_NOT_READY;
    if (device == nullptr) return EFI_INVALID_PARAMETER;
    // An error status wins over the null-table setting and leaves *device unwritten.
    if (EFI_ERROR(gBound->get_status_)) return gBound->get_status_;
    *device = gBound->null_table_ ? nullptr : gBound->Device();
    return EFI_SUCCESS;
  }
};

namespace {
FlashDevice gDeviceTable = {FlashDeviceThunks::Read,        FlashDeviceThunks::Erase,
                            FlashDeviceThunks::Write,       nullptr,
                            FlashDeviceThunks::WriteEnable, FlashDeviceThunks::WriteDisable};
FlashDeviceProtocol gProtocol = {FlashDeviceThunks::GetDevice};
}  // namespace

// Remembers the service bound before, so a nested one can take over for a while.
FlashDeviceService::FlashDeviceService(FlashChip &chip) : chip_(chip), previous_(gBound) { gBound = this; }

FlashDeviceService::~FlashDeviceService() {
  // A service that is no longer the bound one leaves the newer binding alone.
  if (gBound == this) gBound = previous_;
}

FlashDeviceProtocol *FlashDeviceService::Protocol() { return &gProtocol; }
FlashDevice *FlashDeviceService::Device() { return &gDeviceTable; }
FlashDeviceService *FlashDeviceService::Current() { return gBound; }

}  // namespace sim
