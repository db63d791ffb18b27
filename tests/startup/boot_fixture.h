// A booted varstore_mm on the simulated platform, for the start-up and
// communication-buffer tests.
//
// BootedDriver is a sim::Machine (platform, flash chip and flash-device
// protocol, boot-time NVRAM driver stand-in) with the HOB list a test asks
// for, and DriverEntry run on it by Start(). Requests reach the driver only
// through the communication buffer (Communicate, which also checks guard
// bytes around the buffer) or the protocols the driver installed.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mm_interfaces/comm_buffer_handler.h"
#include "platform/guids.h"
#include "platform/hob.h"
#include "sim/flash_chip.h"
#include "sim/flash_device_protocol.h"
#include "sim/hob_builder.h"
#include "sim/machine.h"
#include "sim/smm_platform.h"
#include "startup/driver_entry.h"
#include "startup/store_import.h"
#include "startup/varstore_context.h"

namespace boot {

using Bytes = std::vector<uint8_t>;

inline Bytes Utf16(const std::u16string &s) {
  Bytes b((s.size() + 1) * 2, 0);
  std::memcpy(b.data(), s.data(), s.size() * 2);
  return b;
}

inline void PutLe(Bytes &b, size_t offset, uint64_t value, size_t width) {
  if (b.size() < offset + width) b.resize(offset + width, 0);
  for (size_t i = 0; i < width; i++) b[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}
inline uint64_t GetLe(const uint8_t *p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; i++) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}
inline uint64_t GetLe(const Bytes &b, size_t offset, size_t width) { return GetLe(b.data() + offset, width); }
inline void PutBytes(Bytes &b, size_t offset, const void *data, size_t n) {
  if (b.size() < offset + n) b.resize(offset + n, 0);
  std::memcpy(b.data() + offset, data, n);
}

inline Bytes HandOverHobData(uint64_t main, uint64_t backup, uint32_t size, uint32_t config) {
  Bytes d(NVRAM_AREA_HOB_DATA_SIZE, 0);
  PutLe(d, NVRAM_AREA_HOB_MAIN, main, 8);
  PutLe(d, NVRAM_AREA_HOB_BACKUP, backup, 8);
  PutLe(d, NVRAM_AREA_HOB_SIZE, size, 4);
  PutLe(d, NVRAM_AREA_HOB_CONFIG, config, 4);
  return d;
}

struct BootSetup {
  sim::SmmPlatformOptions Platform;
  // Hand-over HOB naming a flash area (else a memory-only main store).
  bool HandOver = false;
  uint32_t AreaSize = 0x10000;
  bool Backup = true;
  uint32_t StoreConfig = 0;
  bool FlashProtocol = true;  // the flash-device protocol is installed
  // The memory-space region the DXE map reports around the flash.
  uint64_t FlashRegionBase = 0xFF000000ull;
  uint64_t FlashRegionSize = 0x1000000ull;
  bool NoHobList = false;
  // The platform's password settings HOB (the reference values; unset: none).
  std::optional<sim::MachineConfig::PasswordSettingsConfig> PasswordSettings =
      sim::MachineConfig::PasswordSettingsConfig{};
  std::optional<Bytes> HandOverOverride;  // raw data of the hand-over HOB
  // More HOBs, after the hand-over HOB (PEI store, PEI variable list ...).
  std::function<void(sim::HobListBuilder &)> Hobs;
  // Boot-time NVRAM driver.
  bool MailBox = true;
  uint64_t BootMainSize = 0;  // 0: the size the driver's main store will have
  std::optional<uint32_t> BootMainHeaderLength;  // unset: the machine's choice (the area's)
  uint64_t BootVolatileSize = VOLATILE_STORE_SIZE;
  bool RewriteMain = false;
  EFI_STATUS CompletionStatus = EFI_SUCCESS;
};

inline constexpr uint64_t kFlashBase = 0xFF800000ull;

class BootedDriver {
 public:
  explicit BootedDriver(BootSetup setup = {}) : setup_(std::move(setup)) {
    sim::MachineConfig config;
    config.Platform = setup_.Platform;
    config.NvramBase = kFlashBase;
    config.AreaSize = setup_.AreaSize;
    config.BackupArea = setup_.Backup;
    config.FlashRegionBase = setup_.FlashRegionBase;
    config.FlashRegionSize = setup_.FlashRegionSize;
    config.HandOverHob = setup_.HandOver;
    config.StoreConfig = setup_.StoreConfig;
    config.BootMainStoreSize = setup_.BootMainSize;
    config.BootVolatileStoreSize = setup_.BootVolatileSize;
    config.RewriteMainStore = setup_.RewriteMain;
    config.BootMainHeaderLength = setup_.BootMainHeaderLength;
    config.BootMailbox = setup_.MailBox;
    config.Cpus = 1;
    machine_ = std::make_unique<sim::Machine>(config);
    if (!setup_.FlashProtocol) P().RemoveSmmProtocol(gFlashDeviceProtocolGuid);
    // The HOB list as the test describes it.
    sim::HobListBuilder hobs;
    if (setup_.HandOverOverride) {
      hobs.AddGuidHob(gNvramAreaHobGuid, *setup_.HandOverOverride);
    } else if (setup_.HandOver) {
      sim::NvramAreaHob h;
      h.MainArea = machine_->MainArea();
      h.BackupArea = machine_->BackupArea();
      h.AreaSize = setup_.AreaSize;
      h.StoreConfig = setup_.StoreConfig;
      hobs.AddNvramArea(h);
    }
    if (setup_.PasswordSettings)
      hobs.AddPasswordSettings(setup_.PasswordSettings->EncodingMultiplier,
                               setup_.PasswordSettings->NoPasswordUnlockValue);
    if (setup_.Hobs) setup_.Hobs(hobs);
    P().SetHobList(setup_.NoHobList ? Bytes{} : hobs.Build());
    sim::BootNvramDriver &boot = machine_->BootNvram();
    boot.SetCompletionStatus(setup_.CompletionStatus);
    Context = boot.BootContext();
    MainDescriptor = boot.BootMainStore();
    VolatileDescriptor = boot.BootVolatileStore();
    MainImage = boot.MainImage();
    VolatileImage = boot.VolatileImage();
    MirrorStatus = boot.MirrorStatus();
    MainSize = boot.MainSize();
    VolatileSize = boot.VolatileSize();
  }

  // The main store size the driver derives from the hand-over.
  uint64_t StoreSize() const {
    if (!setup_.HandOver && !setup_.HandOverOverride) return STORE_DEFAULT_SIZE;
    return setup_.AreaSize;
  }

  EFI_STATUS Start() { return machine_->Boot(); }
  unsigned CompletionCalls() { return machine_->BootNvram().CompletionCalls(); }

  sim::Machine &M() { return *machine_; }
  sim::SmmPlatform &P() { return machine_->Platform(); }
  sim::FlashChip *Chip() { return &machine_->Flash(); }
  sim::FlashDeviceService *Flash() { return &machine_->FlashService(); }

  // ---- The boot-time side ----
  uint8_t *Context = nullptr;
  uint8_t *MainDescriptor = nullptr;
  uint8_t *MainImage = nullptr;
  uint8_t *VolatileDescriptor = nullptr;
  uint8_t *VolatileImage = nullptr;
  uint8_t *MirrorStatus = nullptr;
  uint64_t MainSize = 0;
  uint64_t VolatileSize = 0;

  Bytes MainBytes() const { return Bytes(MainImage, MainImage + MainSize); }
  Bytes VolatileBytes() const { return Bytes(VolatileImage, VolatileImage + VolatileSize); }

  // ---- Requests through the communication buffer ----
  // Copies Request into a boot-services buffer at an address whose low three
  // bits are Misalign, dispatches it, and copies the buffer back. Guard bytes
  // around the buffer are checked to be untouched.
  EFI_STATUS Communicate(Bytes &request, size_t misalign = 0) {
    const size_t kGuard = 64;
    uint8_t *raw = static_cast<uint8_t *>(P().AllocateBootPool(request.size() + 2 * kGuard + 16));
    uint8_t *base = raw + kGuard;
    base += (8 - (reinterpret_cast<uintptr_t>(base) & 7)) & 7;
    base += misalign;
    std::memset(raw, 0xA5, request.size() + 2 * kGuard + 16);
    std::memcpy(base, request.data(), request.size());
    EFI_STATUS s = P().Communicate(gNvramInterfaceGuid, base, request.size());
    std::memcpy(request.data(), base, request.size());
    for (uint8_t *p = raw; p < base; p++) EXPECT_EQ(*p, 0xA5) << "byte before the buffer written";
    for (uint8_t *p = base + request.size(); p < raw + request.size() + 2 * kGuard + 16; p++)
      EXPECT_EQ(*p, 0xA5) << "byte after the buffer written";
    P().FreeBootPool(raw);
    return s;
  }

  // The request placed behind Skip (1..7) junk bytes at a misaligned buffer
  // start: the buffer begins Skip bytes before an 8-byte boundary, so the
  // handler skips exactly those bytes and answers the request at the
  // boundary. The junk bytes must stay as they were.
  EFI_STATUS CommunicateMisaligned(Bytes &request, size_t skip) {
    Bytes framed(skip, 0x5C);
    framed.insert(framed.end(), request.begin(), request.end());
    uint8_t *raw = static_cast<uint8_t *>(P().AllocateBootPool(framed.size() + 32));
    uint8_t *aligned = raw + 16;
    aligned += (8 - (reinterpret_cast<uintptr_t>(aligned) & 7)) & 7;
    uint8_t *base = aligned - skip;
    std::memcpy(base, framed.data(), framed.size());
    EFI_STATUS s = P().Communicate(gNvramInterfaceGuid, base, framed.size());
    for (size_t i = 0; i < skip; i++) EXPECT_EQ(base[i], 0x5C) << "skipped byte " << i << " written";
    std::memcpy(request.data(), aligned, request.size());
    P().FreeBootPool(raw);
    return s;
  }

  // Status field of a request answered at its start (request aligned).
  static EFI_STATUS StatusOf(const Bytes &r) { return GetLe(r, 0, 8); }

  // ---- Request builders (offsets as the wire format gives them) ----
  static Bytes GetVariableRequest(const std::u16string &name, const EFI_GUID &guid, uint64_t dataRoom) {
    Bytes n = Utf16(name);
    Bytes r(VAR_COMM_VARIABLE_NAME + n.size() + dataRoom, 0);
    PutLe(r, 0, VAR_COMM_GET_VARIABLE, 8);
    PutBytes(r, VAR_COMM_VARIABLE_GUID, &guid, sizeof guid);
    PutLe(r, VAR_COMM_VARIABLE_NAME_SIZE, n.size(), 8);
    PutLe(r, VAR_COMM_VARIABLE_DATA_SIZE, dataRoom, 8);
    PutBytes(r, VAR_COMM_VARIABLE_NAME, n.data(), n.size());
    return r;
  }
  static Bytes SetVariableRequest(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes,
                                  const Bytes &data) {
    Bytes r = GetVariableRequest(name, guid, data.size());
    PutLe(r, 0, VAR_COMM_SET_VARIABLE, 8);
    PutLe(r, VAR_COMM_VARIABLE_ATTRIBUTES, attributes, 4);
    if (!data.empty()) PutBytes(r, VAR_COMM_VARIABLE_NAME + Utf16(name).size(), data.data(), data.size());
    return r;
  }
  static Bytes NextNameRequest(const std::u16string &name, const EFI_GUID &guid, uint64_t bufferSize) {
    Bytes n = Utf16(name);
    Bytes r(VAR_COMM_NEXT_NAME + bufferSize, 0);
    PutLe(r, 0, VAR_COMM_GET_NEXT_VARIABLE_NAME, 8);
    PutLe(r, VAR_COMM_NEXT_NAME_SIZE, bufferSize, 8);
    PutBytes(r, VAR_COMM_NEXT_GUID, &guid, sizeof guid);
    std::memcpy(r.data() + VAR_COMM_NEXT_NAME, n.data(), std::min<size_t>(n.size(), bufferSize));
    return r;
  }
  static Bytes QueryRequest(uint32_t attributes) {
    Bytes r(VAR_COMM_QUERY_SIZE, 0);
    PutLe(r, 0, VAR_COMM_QUERY_VARIABLE_INFO, 8);
    PutLe(r, VAR_COMM_QUERY_ATTRIBUTES, attributes, 4);
    return r;
  }
  static Bytes LockRequest(const std::u16string &name, const EFI_GUID &guid) {
    Bytes n = Utf16(name);
    Bytes r(VAR_COMM_LOCK_NAME + n.size(), 0);
    PutLe(r, 0, VAR_COMM_REQUEST_TO_LOCK, 8);
    PutLe(r, VAR_COMM_LOCK_NAME_SIZE, n.size(), 8);
    PutBytes(r, VAR_COMM_LOCK_GUID, &guid, sizeof guid);
    PutBytes(r, VAR_COMM_LOCK_NAME, n.data(), n.size());
    return r;
  }
  static Bytes PropertyRequest(uint64_t code, const std::u16string &name, const EFI_GUID &guid) {
    Bytes n = Utf16(name);
    Bytes r(VAR_COMM_PROPERTY_NAME + n.size(), 0);
    PutLe(r, 0, code, 8);
    PutBytes(r, VAR_COMM_PROPERTY_GUID, &guid, sizeof guid);
    PutLe(r, VAR_COMM_PROPERTY_NAME_SIZE, n.size(), 8);
    PutLe(r, VAR_COMM_PROPERTY_RECORD, VAR_CHECK_PROPERTY_REVISION, 2);
    PutBytes(r, VAR_COMM_PROPERTY_NAME, n.data(), n.size());
    return r;
  }
  static Bytes CodeOnly(uint64_t code, size_t length = 8) {
    Bytes r(length, 0);
    PutLe(r, 0, code, 8);
    return r;
  }

  // ---- Convenience round trips ----
  EFI_STATUS SetVariable(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes, const Bytes &data) {
    Bytes r = SetVariableRequest(name, guid, attributes, data);
    Communicate(r);
    return StatusOf(r);
  }
  // Data of a variable, or nothing (Status receives the status).
  std::optional<Bytes> GetVariable(const std::u16string &name, const EFI_GUID &guid, EFI_STATUS *status = nullptr,
                                   uint32_t *attributes = nullptr) {
    Bytes probe = GetVariableRequest(name, guid, 0);
    Communicate(probe);
    EFI_STATUS s = StatusOf(probe);
    if (s == EFI_BUFFER_TOO_SMALL) {
      uint64_t size = GetLe(probe, VAR_COMM_VARIABLE_DATA_SIZE, 8);
      Bytes r = GetVariableRequest(name, guid, size);
      Communicate(r);
      s = StatusOf(r);
      if (status) *status = s;
      if (s != EFI_SUCCESS) return std::nullopt;
      if (attributes) *attributes = static_cast<uint32_t>(GetLe(r, VAR_COMM_VARIABLE_ATTRIBUTES, 4));
      size_t at = VAR_COMM_VARIABLE_NAME + Utf16(name).size();
      return Bytes(r.begin() + at, r.begin() + at + GetLe(r, VAR_COMM_VARIABLE_DATA_SIZE, 8));
    }
    if (status) *status = s;
    if (s == EFI_SUCCESS) return Bytes{};
    return std::nullopt;
  }
  // Every (name, GUID) the enumeration lists, in order.
  std::vector<std::pair<std::u16string, std::string>> Enumerate() {
    std::vector<std::pair<std::u16string, std::string>> out;
    std::u16string name;
    EFI_GUID guid{};
    for (int guard = 0; guard < 10000; guard++) {
      Bytes r = NextNameRequest(name, guid, 512);
      Communicate(r);
      if (StatusOf(r) != EFI_SUCCESS) break;
      name.assign(reinterpret_cast<const char16_t *>(r.data() + VAR_COMM_NEXT_NAME));
      std::memcpy(&guid, r.data() + VAR_COMM_NEXT_GUID, sizeof guid);
      out.emplace_back(name, sim::GuidKey(guid));
    }
    return out;
  }

  void SignalReadyToLock() { machine_->ReadyToLock(); }

 private:
  BootSetup setup_;
  std::unique_ptr<sim::Machine> machine_;
};

inline constexpr EFI_GUID kTestGuid = {0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00}};
inline constexpr EFI_GUID kOtherGuid = {0xA1B2C3D4, 0xE5F6, 0x0718, {0x29, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E, 0x8F, 0x90}};

inline constexpr uint32_t kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
inline constexpr uint32_t kNvBsRt = kNvBs | EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr uint32_t kBs = EFI_VARIABLE_BOOTSERVICE_ACCESS;
inline constexpr uint32_t kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

}  // namespace boot
