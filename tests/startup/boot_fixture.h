// A booted varstore_mm on the simulated platform, for the start-up and
// communication-buffer tests.
//
// BootedDriver powers the platform on, plays the part of the boot-time NVRAM
// driver (NvramMailBox, its context with the two store descriptors, the
// boot-time store images, MirrorStatus, the completion function), builds the
// HOB list (hand-over HOB, PEI HOBs), optionally attaches a flash chip with
// the flash-device protocol, and runs DriverEntry. Requests reach the driver
// only through the communication buffer (Communicate) or the protocols the
// driver installed.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mm_interfaces/comm_buffer_handler.h"
#include "platform/guids.h"
#include "platform/hob.h"
#include "sim/flash_chip.h"
#include "sim/flash_device_protocol.h"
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

// ---- HOB list ----
class HobListBuilder {
 public:
  HobListBuilder &Guid(const EFI_GUID &name, const Bytes &data) {
    size_t length = (sizeof(EFI_HOB_GUID_TYPE) + data.size() + 7) & ~size_t{7};
    size_t at = bytes_.size();
    bytes_.resize(at + length, 0);
    PutLe(bytes_, at, EFI_HOB_TYPE_GUID_EXTENSION, 2);
    PutLe(bytes_, at + 2, length, 2);
    std::memcpy(bytes_.data() + at + 8, &name, sizeof name);
    if (!data.empty()) std::memcpy(bytes_.data() + at + sizeof(EFI_HOB_GUID_TYPE), data.data(), data.size());
    return *this;
  }
  Bytes Build() const {
    Bytes b = bytes_;
    size_t at = b.size();
    b.resize(at + 8, 0);
    PutLe(b, at, EFI_HOB_TYPE_END_OF_HOB_LIST, 2);
    PutLe(b, at + 2, 8, 2);
    return b;
  }

 private:
  Bytes bytes_;
};

inline Bytes HandOverHobData(uint64_t main, uint64_t backup, uint32_t size, uint32_t config) {
  Bytes d(NVRAM_HOB_DATA_SIZE, 0);
  PutLe(d, NVRAM_HOB_MAIN_AREA, main, 8);
  PutLe(d, NVRAM_HOB_BACKUP_AREA, backup, 8);
  PutLe(d, NVRAM_HOB_AREA_SIZE, size, 4);
  PutLe(d, NVRAM_HOB_STORE_CONFIG, config, 4);
  return d;
}

inline Bytes PeiListEntry(const std::u16string &name, const EFI_GUID &guid) {
  Bytes n = Utf16(name);
  Bytes d;
  PutLe(d, 0, n.size(), 2);
  PutBytes(d, 2, &guid, sizeof guid);
  PutBytes(d, 18, n.data(), n.size());
  return d;
}

// A PEI variable store (plain or authenticated format).
struct PeiRecord {
  std::u16string Name;
  EFI_GUID Guid;
  uint32_t Attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  Bytes Data;
  uint8_t State = PEI_RECORD_ADDED;
};
inline Bytes PeiStore(bool authenticated, const std::vector<PeiRecord> &records) {
  Bytes s(PEI_STORE_HEADER_SIZE, 0);
  const EFI_GUID &sig = authenticated ? gAuthVariableStoreGuid : gVariableStoreGuid;
  PutBytes(s, 0, &sig, sizeof sig);
  s[20] = PEI_STORE_FORMATTED;
  s[21] = PEI_STORE_HEALTHY;
  size_t at = (PEI_STORE_HEADER_SIZE + 3) & ~size_t{3};
  const size_t fixed = authenticated ? 60 : 32;
  for (const PeiRecord &r : records) {
    Bytes name = Utf16(r.Name);
    s.resize(at + fixed, 0);
    PutLe(s, at, PEI_RECORD_START_ID, 2);
    s[at + 2] = r.State;
    PutLe(s, at + 4, r.Attributes, 4);
    PutLe(s, at + (authenticated ? 36 : 8), name.size(), 4);
    PutLe(s, at + (authenticated ? 40 : 12), r.Data.size(), 4);
    PutBytes(s, at + (authenticated ? 44 : 16), &r.Guid, sizeof r.Guid);
    PutBytes(s, at + fixed, name.data(), name.size());
    PutBytes(s, at + fixed + name.size(), r.Data.data(), r.Data.size());
    at = (at + fixed + name.size() + r.Data.size() + 3) & ~size_t{3};
    s.resize(at, 0xFF);
  }
  PutLe(s, 16, s.size(), 4);
  return s;
}

// ---- The completion function the boot-time driver hands over ----
struct CompletionRecord {
  unsigned Calls = 0;
  EFI_STATUS Result = EFI_SUCCESS;
};
inline CompletionRecord gCompletion;
inline EFI_STATUS EFIAPI BootCompletion(VOID) {
  gCompletion.Calls++;
  return gCompletion.Result;
}

struct BootSetup {
  sim::SmmPlatformOptions Platform;
  // Hand-over HOB naming a flash area (else a memory-only main store).
  bool HandOver = false;
  uint32_t AreaSize = 0x10000;
  bool Backup = true;
  uint32_t StoreConfig = 0;
  bool FlashProtocol = true;   // install the flash-device protocol
  bool NoHobList = false;
  std::vector<std::pair<EFI_GUID, Bytes>> ExtraHobs;  // after the hand-over HOB
  std::optional<Bytes> HandOverOverride;              // raw data of the hand-over HOB
  // Boot-time NVRAM driver.
  bool MailBox = true;
  uint64_t BootMainSize = 0;  // 0: the size the driver's main store will have
  uint32_t BootMainHeaderLength = 0;
  uint64_t BootVolatileSize = VOLATILE_STORE_SIZE;
  uint8_t RewriteMain = 0;
  EFI_STATUS CompletionStatus = EFI_SUCCESS;
};

inline constexpr uint64_t kFlashBase = 0xFF000000ull;

class BootedDriver {
 public:
  explicit BootedDriver(BootSetup setup = {}) : setup_(std::move(setup)) {
    platform_ = std::make_unique<sim::SmmPlatform>(setup_.Platform);
    if (setup_.HandOver) {
      uint64_t chipSize = uint64_t(setup_.AreaSize < 0x10000 ? 0x10000 : setup_.AreaSize) * 4;
      chip_ = std::make_unique<sim::FlashChip>(kFlashBase, chipSize);
      flash_ = std::make_unique<sim::FlashDeviceService>(*chip_);
      if (setup_.FlashProtocol) platform_->InstallSmmProtocol(gFlashDeviceProtocolGuid, flash_->Protocol());
    }
    HobListBuilder hobs;
    if (setup_.HandOverOverride) {
      hobs.Guid(gNvramAreaHobGuid, *setup_.HandOverOverride);
    } else if (setup_.HandOver) {
      uint64_t areaSpan = setup_.AreaSize < 0x10000 ? 0x10000 : setup_.AreaSize;
      hobs.Guid(gNvramAreaHobGuid, HandOverHobData(kFlashBase, setup_.Backup ? kFlashBase + areaSpan : 0,
                                                   setup_.AreaSize, setup_.StoreConfig));
    }
    for (auto &[g, d] : setup_.ExtraHobs) hobs.Guid(g, d);
    if (!setup_.NoHobList) platform_->SetHobList(hobs.Build());
    BuildBootSide();
  }
  ~BootedDriver() {
    flash_.reset();
    platform_.reset();
  }

  // The main store size the driver derives from the hand-over.
  uint64_t StoreSize() const {
    if (!setup_.HandOver && !setup_.HandOverOverride) return STORE_SIZE_WITHOUT_HANDOVER;
    return setup_.AreaSize < STORE_SIZE_MINIMUM ? STORE_SIZE_MINIMUM : setup_.AreaSize;
  }

  EFI_STATUS Start() {
    VarstoreContextReset();
    gCompletion = {};
    gCompletion.Result = setup_.CompletionStatus;
    return DriverEntry(platform_->ImageHandle(), platform_->SystemTable());
  }

  sim::SmmPlatform &P() { return *platform_; }
  sim::FlashChip *Chip() { return chip_.get(); }
  sim::FlashDeviceService *Flash() { return flash_.get(); }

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
    uint8_t *raw = static_cast<uint8_t *>(platform_->AllocateBootPool(request.size() + 2 * kGuard + 16));
    uint8_t *base = raw + kGuard;
    base += (8 - (reinterpret_cast<uintptr_t>(base) & 7)) & 7;
    base += misalign;
    std::memset(raw, 0xA5, request.size() + 2 * kGuard + 16);
    std::memcpy(base, request.data(), request.size());
    EFI_STATUS s = platform_->Communicate(gNvramInterfaceGuid, base, request.size());
    std::memcpy(request.data(), base, request.size());
    for (uint8_t *p = raw; p < base; p++) EXPECT_EQ(*p, 0xA5) << "byte before the buffer written";
    for (uint8_t *p = base + request.size(); p < raw + request.size() + 2 * kGuard + 16; p++)
      EXPECT_EQ(*p, 0xA5) << "byte after the buffer written";
    platform_->FreeBootPool(raw);
    return s;
  }

  // The request placed behind Skip (1..7) junk bytes at a misaligned buffer
  // start: the buffer begins Skip bytes before an 8-byte boundary, so the
  // handler skips exactly those bytes and answers the request at the
  // boundary. The junk bytes must stay as they were.
  EFI_STATUS CommunicateMisaligned(Bytes &request, size_t skip) {
    Bytes framed(skip, 0x5C);
    framed.insert(framed.end(), request.begin(), request.end());
    uint8_t *raw = static_cast<uint8_t *>(platform_->AllocateBootPool(framed.size() + 32));
    uint8_t *aligned = raw + 16;
    aligned += (8 - (reinterpret_cast<uintptr_t>(aligned) & 7)) & 7;
    uint8_t *base = aligned - skip;
    std::memcpy(base, framed.data(), framed.size());
    EFI_STATUS s = platform_->Communicate(gNvramInterfaceGuid, base, framed.size());
    for (size_t i = 0; i < skip; i++) EXPECT_EQ(base[i], 0x5C) << "skipped byte " << i << " written";
    std::memcpy(request.data(), aligned, request.size());
    platform_->FreeBootPool(raw);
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

  void SignalReadyToLock() {
    EFI_HANDLE h = nullptr;
    static int token;
    platform_->InstallSmmProtocol(gSmmReadyToLockProtocolGuid, &token, &h);
  }

 private:
  void BuildBootSide() {
    auto alloc = [&](size_t n, uint8_t fill) {
      uint8_t *p = static_cast<uint8_t *>(platform_->AllocateBootPool(n));
      std::memset(p, fill, n);
      return p;
    };
    MainSize = setup_.BootMainSize != 0 ? setup_.BootMainSize : StoreSize();
    VolatileSize = setup_.BootVolatileSize;
    Context = alloc(0x300, 0);
    MainDescriptor = alloc(BOOT_MAIN_STORE_DESCRIPTOR_SIZE, 0);
    VolatileDescriptor = alloc(BOOT_VOLATILE_STORE_DESCRIPTOR_SIZE, 0);
    MainImage = alloc(MainSize ? MainSize : 1, 0xFF);
    VolatileImage = alloc(VolatileSize ? VolatileSize : 1, 0xFF);
    MirrorStatus = alloc(2, 0);
    std::memcpy(Context + BOOT_CONTEXT_MAIN_STORE, &MainDescriptor, 8);
    std::memcpy(Context + BOOT_CONTEXT_VOLATILE_STORE, &VolatileDescriptor, 8);
    Bytes md(BOOT_MAIN_STORE_DESCRIPTOR_SIZE, 0);
    PutLe(md, 0, reinterpret_cast<uintptr_t>(MainImage), 8);
    PutLe(md, 8, MainSize, 8);
    PutLe(md, 60, setup_.BootMainHeaderLength, 4);
    std::memcpy(MainDescriptor, md.data(), md.size());
    PutLe64(VolatileDescriptor, reinterpret_cast<uintptr_t>(VolatileImage));
    PutLe64(VolatileDescriptor + 8, VolatileSize);
    if (setup_.MailBox) {
      Bytes mb(NVRAM_MAILBOX_SIZE, 0);
      PutLe(mb, NVRAM_MAILBOX_BOOT_CONTEXT, reinterpret_cast<uintptr_t>(Context), 8);
      PutLe(mb, NVRAM_MAILBOX_COMPLETION, reinterpret_cast<uintptr_t>(&BootCompletion), 8);
      PutLe(mb, NVRAM_MAILBOX_MIRROR_STATUS, reinterpret_cast<uintptr_t>(MirrorStatus), 8);
      mb[NVRAM_MAILBOX_REWRITE_MAIN] = setup_.RewriteMain;
      platform_->SetBootVariable(u"NvramMailBox", gNvramInterfaceGuid,
                                 EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, mb);
    }
  }
  static void PutLe64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }

  BootSetup setup_;
  std::unique_ptr<sim::SmmPlatform> platform_;
  std::unique_ptr<sim::FlashChip> chip_;
  std::unique_ptr<sim::FlashDeviceService> flash_;
};

inline constexpr EFI_GUID kTestGuid = {0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00}};
inline constexpr EFI_GUID kOtherGuid = {0xA1B2C3D4, 0xE5F6, 0x0718, {0x29, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E, 0x8F, 0x90}};

inline constexpr uint32_t kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
inline constexpr uint32_t kNvBsRt = kNvBs | EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr uint32_t kBs = EFI_VARIABLE_BOOTSERVICE_ACCESS;
inline constexpr uint32_t kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

}  // namespace boot
