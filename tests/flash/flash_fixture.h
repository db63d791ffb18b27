// A small fixture for the flash layer: a fresh driver context over a
// simulated flash chip with a main and a backup NVRAM area, a minimal SMST
// (page allocation and protocol lookup of the status-code protocol), a
// status-code recorder, a runtime services table with a recording
// ConvertPointer, and the scratch pool.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "platform/guids.h"
#include "sim/flash_chip.h"
#include "sim/flash_device_protocol.h"
#include "startup/varstore_context.h"
#include "write/flash_area.h"

namespace flashtest {

constexpr uint64_t kChipBase = 0xFF000000;
constexpr uint64_t kChipSize = 0x100000;
constexpr uint64_t kMain = kChipBase + 0x10000;
constexpr uint64_t kBackup = kChipBase + 0x40000;
constexpr uint64_t kAreaSize = 0x10000;

struct StatusReport {
  uint32_t Type, Value;
  bool operator==(const StatusReport &o) const { return Type == o.Type && Value == o.Value; }
};

inline const StatusReport kFlashError{0x80000002, 0x00051008};
inline const StatusReport kStoreErase{0x00000001, 0x03108001};

// The platform half: an SMST and a runtime services table whose services the
// flash layer calls through gPlatform.
class FakePlatform {
 public:
  FakePlatform() {
    current_ = this;
    std::memset(&smst_, 0, sizeof(smst_));
    smst_.SmmAllocatePages = AllocatePages;
    smst_.SmmFreePages = FreePages;
    smst_.SmmLocateProtocol = LocateProtocol;
    status_code_.ReportStatusCode = Report;
    std::memset(&runtime_, 0, sizeof(runtime_));
    runtime_.ConvertPointer = Convert;
  }
  ~FakePlatform() { current_ = nullptr; }

  void Attach() {
    gPlatform->InSmm = TRUE;
    gPlatform->Smst = &smst_;
    gPlatform->RuntimeServices = &runtime_;
  }

  std::vector<StatusReport> reports;
  std::vector<void **> converted;  // addresses handed to ConvertPointer, in order
  uint64_t convert_offset = 0;     // added to every converted pointer
  size_t pages_outstanding = 0;

 private:
  static EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN pages, EFI_PHYSICAL_ADDRESS *memory) {
    void *p = std::aligned_alloc(EFI_PAGE_SIZE, EFI_PAGES_TO_SIZE(pages));
    if (!p) return EFI_OUT_OF_RESOURCES;
    current_->pages_outstanding += pages;
    *memory = reinterpret_cast<uintptr_t>(p);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
    std::free(reinterpret_cast<void *>(memory));
    current_->pages_outstanding -= pages;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *guid, VOID *, VOID **iface) {
    if (std::memcmp(guid, &gEfiSmmStatusCodeProtocolGuid, sizeof(EFI_GUID)) != 0) return EFI_NOT_FOUND;
    *iface = &current_->status_code_;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Report(const EFI_SMM_STATUS_CODE_PROTOCOL *, EFI_STATUS_CODE_TYPE type,
                                  EFI_STATUS_CODE_VALUE value, UINT32, const EFI_GUID *, EFI_STATUS_CODE_DATA *) {
    current_->reports.push_back({type, value});
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Convert(UINTN, VOID **address) {
    current_->converted.push_back(address);
    *address = reinterpret_cast<VOID *>(reinterpret_cast<uintptr_t>(*address) + current_->convert_offset);
    return EFI_SUCCESS;
  }

  static inline FakePlatform *current_ = nullptr;
  EFI_SMM_SYSTEM_TABLE2 smst_;
  EFI_SMM_STATUS_CODE_PROTOCOL status_code_;
  EFI_RUNTIME_SERVICES runtime_;
};

// An NVRAM area image: volume header (72 bytes, no extension), FFS file
// header with the given stored State byte, and a marker byte pattern in the
// record area so that tests can tell areas apart.
inline std::vector<uint8_t> AreaImage(uint64_t size, uint8_t stored_state, uint8_t marker) {
  std::vector<uint8_t> a(size, 0xFF);
  auto le = [&](size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; i++) a[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  };
  std::memset(a.data(), 0, 72);
  le(32, size, 8);
  le(40, 0x4856465F, 4);
  le(48, 72, 2);
  le(52, 0, 2);
  std::memcpy(a.data() + 72, &gNvarStoreFileGuid, 16);
  a[72 + 18] = 0x01;
  le(72 + 20, size - 72, 3);
  a[72 + 23] = stored_state;
  for (int i = 0; i < 64; i++) a[96 + static_cast<size_t>(i)] = static_cast<uint8_t>(marker + i);
  return a;
}

// The stored state byte for an inverted state (0x20: erased).
inline uint8_t Stored(uint8_t state) { return state == 0x20 ? 0xFF : static_cast<uint8_t>(state ^ 0xFF); }

class FlashLayerTest : public ::testing::Test {
 protected:
  FlashLayerTest() : chip(kChipBase, kChipSize), service(chip) {
    VarstoreContextReset();
    platform.Attach();
    scratch.assign(3 * kAreaSize, 0);
    ScratchPoolSet(scratch.data(), static_cast<UINT32>(scratch.size()));
    image.assign(kAreaSize, 0);
    FlashAreaInit(kMain, kBackup, service.Device());
    ops = &gFlash->Area.Ops;
  }

  // Writes area images straight into the chip (setup, not counted).
  void PutArea(uint64_t address, uint8_t state, uint8_t marker) {
    chip.Poke(address, AreaImage(kAreaSize, Stored(state), marker));
  }
  uint8_t FlashState(uint64_t area) const {
    uint8_t b = *chip.Data(area + 95);
    return b == 0xFF ? 0x20 : static_cast<uint8_t>(b ^ 0xFF);
  }
  std::vector<uint8_t> Flash(uint64_t address, uint64_t length) const { return chip.Snapshot(address, length); }
  std::vector<uint8_t> Image(size_t offset, size_t length) const {
    return std::vector<uint8_t>(image.begin() + static_cast<long>(offset),
                                image.begin() + static_cast<long>(offset + length));
  }
  bool ImageMatchesMainArea() const { return Flash(gFlash->Area.MainArea, kAreaSize) == image; }
  EFI_STATUS Load(BOOLEAN no_repair = FALSE, UINT32 *header_length = nullptr) {
    return ops->LoadArea(ops, image.data(), image.size(), no_repair, header_length);
  }
  size_t Count(const StatusReport &r) const {
    return static_cast<size_t>(std::count(platform.reports.begin(), platform.reports.end(), r));
  }

  sim::FlashChip chip;
  sim::FlashDeviceService service;
  FakePlatform platform;
  std::vector<uint8_t> scratch;
  std::vector<uint8_t> image;
  const StoreOps *ops = nullptr;
};

}  // namespace flashtest
