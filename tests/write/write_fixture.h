// A small driver for write-engine tests: the main store over a simulated
// NOR chip (optionally with a backup area) or in memory, a volatile store,
// the scratch pool and the name cache, started the way the driver's start-up
// does it, plus helpers to read the whole content back.
//
// Header-only so that the write tests and the power-cut harness share it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "platform/base_lib.h"
#include "platform/guids.h"
#include "sim/flash_chip.h"
#include "sim/flash_device_protocol.h"
#include "startup/varstore_context.h"
#include "store/store_array.h"
#include "store/variable_read.h"
#include "write/flash_area.h"
#include "write/reclaim.h"
#include "write/scratch_pool.h"
#include "write/record_writer.h"
#include "write/set_variable_core.h"

namespace writetest {

inline std::u16string U(const std::string &s) { return std::u16string(s.begin(), s.end()); }
inline std::string Narrow(const std::u16string &s) {
  std::string r;
  for (char16_t c : s) r.push_back(c < 0x80 ? (char)c : '?');
  return r;
}

inline constexpr EFI_GUID kVendorA = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
inline constexpr EFI_GUID kVendorB = {0xA0A0A0A0, 0xB1B1, 0xC2C2, {0xD3, 0xD3, 0xE4, 0xE4, 0xE4, 0xE4, 0xE4, 0xE4}};

inline constexpr uint32_t kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                    EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr uint32_t kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// One variable's key and value as the read services report them.
struct VarKey {
  std::u16string Name;
  EFI_GUID Guid;
  bool operator<(const VarKey &o) const {
    int c = std::memcmp(&Guid, &o.Guid, sizeof(EFI_GUID));
    if (c != 0) return c < 0;
    return Name < o.Name;
  }
  bool operator==(const VarKey &o) const { return Name == o.Name && GuidEqual(&Guid, &o.Guid); }
};
struct VarValue {
  uint32_t Attributes = 0;
  std::vector<uint8_t> Data;
  bool operator==(const VarValue &o) const { return Attributes == o.Attributes && Data == o.Data; }
};
using Content = std::map<VarKey, VarValue>;

inline void PrintTo(const VarKey &k, std::ostream *os) {
  for (char16_t c : k.Name) *os << (char)(c < 0x80 ? c : '?');
  char buf[16];
  std::snprintf(buf, sizeof buf, "/%08X", k.Guid.Data1);
  *os << buf;
}
inline void PrintTo(const VarValue &v, std::ostream *os) {
  *os << v.Data.size() << " bytes, attrs 0x" << std::hex << v.Attributes << std::dec;
  if (!v.Data.empty()) *os << ", first 0x" << std::hex << (int)v.Data[0] << std::dec;
}

inline std::string Describe(const Content &c) {
  std::string s;
  for (const auto &[k, v] : c) {
    s += Narrow(k.Name) + "(" + std::to_string(v.Data.size()) + " bytes, attrs " + std::to_string(v.Attributes) + ") ";
  }
  return s.empty() ? "(empty)" : s;
}

struct DriverOptions {
  uint64_t AreaSize = 0x10000;  // one NVRAM area
  bool Flash = true;            // main store flash-backed (else memory-only)
  bool Backup = true;           // a second area (flash only)
  uint64_t VolatileSize = 0x4000;
  bool NameCache = true;
};

// The simulated platform and one running instance of the driver over it.
// Reboot() starts a fresh driver from what the chip holds.
class Driver {
 public:
  static constexpr uint64_t kChipBase = 0xFF000000ull;

  explicit Driver(DriverOptions o = {}, const std::vector<uint8_t> *chip_bytes = nullptr) : opt_(o) {
    uint64_t chip_size = o.AreaSize * (o.Backup ? 2 : 1);
    chip_ = std::make_unique<sim::FlashChip>(kChipBase, chip_size);
    if (chip_bytes != nullptr) chip_->Poke(kChipBase, *chip_bytes);
    service_ = std::make_unique<sim::FlashDeviceService>(*chip_);
    Boot();
  }

  // The whole chip (main area, then the backup area when there is one).
  std::vector<uint8_t> ChipBytes() const { return chip_->Snapshot(kChipBase, chip_->Size()); }

  sim::FlashChip &Chip() { return *chip_; }
  uint64_t MainAddress() const { return kChipBase; }
  uint64_t BackupAddress() const { return opt_.Backup ? kChipBase + opt_.AreaSize : 0; }
  const DriverOptions &Options() const { return opt_; }
  EFI_STATUS BootStatus() const { return boot_status_; }

  // Start-up: load the area from flash (formatting an empty chip), open and
  // scan the main store, build the store array, add the volatile store,
  // rebuild the name cache.
  void Boot() {
    VarstoreContextReset();
    scratch_.assign(3 * opt_.AreaSize, 0);
    ScratchPoolSet(scratch_.data(), (UINT32)scratch_.size());
    // A memory-only main store keeps its image across a reboot (start-up
    // takes it from the boot-time copy); a flash-backed one is read anew.
    if (opt_.Flash || image_.size() != opt_.AreaSize) image_.assign(opt_.AreaSize, 0xFF);
    volatile_.assign(opt_.VolatileSize, 0xFF);
    UINT32 header = 0;
    const StoreOps *ops = &MemoryStoreOps;
    if (opt_.Flash) {
      FlashAreaInit(MainAddress(), BackupAddress(), service_->Device());
      ops = &gFlash->Area.Ops;
      boot_status_ = ops->LoadArea(ops, image_.data(), image_.size(), FALSE, &header);
    } else {
      // A memory-only main store: a formatted image with the minimal header.
      EnsureAreaHeader(image_.data(), image_.size(), TRUE);
      header = FvHeaderLength(image_.data(), image_.size()) + FFS_FILE_HEADER_SIZE;
      boot_status_ = EFI_SUCCESS;
    }
    VarStore main{};
    main.StoreBase = image_.data();
    main.StoreSize = image_.size();
    main.HeaderLength = header;
    main.StoreFlags = STORE_FLAG_NON_VOLATILE;
    main.Ops = ops;
    OpenStore(&main);
    BuildStoreArray(&main);
    VarStore &vol = gStore->StoreArray[gStore->StoreCount];
    vol = VarStore{};
    vol.StoreBase = volatile_.data();
    vol.StoreSize = volatile_.size();
    vol.HeaderLength = 0;
    vol.StoreFlags = 0;
    vol.Ops = &MemoryStoreOps;
    OpenStore(&vol);
    ScanStore(&vol);
    gStore->VolatileStore = &vol;
    gStore->StoreCount++;
    if (opt_.NameCache) {
      pool_.assign(NAME_CACHE_POOL_SIZE, 0);
      NameCacheInstall(pool_.data(), pool_.size());
      NameCacheRebuild();
    }
  }

  // Power comes back: the chip works again and the driver starts afresh.
  void Reboot() {
    chip_->PowerOn();
    Boot();
  }

  VarStore *Main() { return gStore->MainStore; }
  uint8_t *Image() { return image_.data(); }
  std::vector<uint8_t> &ImageBytes() { return image_; }

  // The bytes of the area the image stands for, as flash holds them.
  std::vector<uint8_t> FlashOfImage() {
    return chip_->Snapshot(gFlash->Area.MainArea, opt_.AreaSize);
  }

  // ---- Variable access through the driver ----
  EFI_STATUS Set(const std::string &name, const std::vector<uint8_t> &data, uint32_t attrs = kNvBsRt,
                 const EFI_GUID &guid = kVendorA) {
    std::u16string n = U(name);
    return SetVariableCore(n.c_str(), &guid, attrs, data.size(), data.empty() ? nullptr : data.data());
  }
  EFI_STATUS Delete(const std::string &name, const EFI_GUID &guid = kVendorA) {
    std::u16string n = U(name);
    return SetVariableCore(n.c_str(), &guid, 0, 0, nullptr);
  }
  EFI_STATUS Get(const std::string &name, std::vector<uint8_t> *data, uint32_t *attrs = nullptr,
                 const EFI_GUID &guid = kVendorA) {
    std::u16string n = U(name);
    UINTN size = 0;
    EFI_STATUS s = GetVariableCore(n.c_str(), &guid, attrs, &size, nullptr);
    if (s != EFI_BUFFER_TOO_SMALL && s != EFI_SUCCESS) return s;
    data->assign(size, 0);
    return GetVariableCore(n.c_str(), &guid, attrs, &size, data->data());
  }

  // Every variable the read services report, enumerated with
  // GetNextVariableName and read with GetVariable.
  Content ReadAll() {
    Content c;
    std::vector<CHAR16> name(2048, 0);
    EFI_GUID guid{};
    for (int guard = 0; guard < 100000; guard++) {
      UINTN size = name.size() * 2;
      EFI_STATUS s = GetNextAcrossStores(&size, name.data(), &guid, gStore->StoreCount, gStore->StoreArray,
                                         &gStore->EnumCursor, FALSE);
      if (s == EFI_NOT_FOUND) break;
      if (EFI_ERROR(s)) {
        c[VarKey{u"<enumeration failed>", guid}] = {};
        break;
      }
      VarValue v;
      UINTN dsize = 0;
      EFI_STATUS g = GetVariableCore(name.data(), &guid, &v.Attributes, &dsize, nullptr);
      if (g == EFI_BUFFER_TOO_SMALL) {
        v.Data.assign(dsize, 0);
        g = GetVariableCore(name.data(), &guid, &v.Attributes, &dsize, v.Data.data());
      }
      if (EFI_ERROR(g)) v.Attributes = 0xDEAD;
      c[VarKey{std::u16string(name.data()), guid}] = v;
    }
    return c;
  }

  // Only the non-volatile content (what survives a reboot).
  Content ReadNonVolatile() {
    Content all = ReadAll();
    Content nv;
    for (auto &[k, v] : all) {
      if (v.Attributes & EFI_VARIABLE_NON_VOLATILE) nv[k] = v;
    }
    return nv;
  }

 private:
  DriverOptions opt_;
  std::unique_ptr<sim::FlashChip> chip_;
  std::unique_ptr<sim::FlashDeviceService> service_;
  std::vector<uint8_t> scratch_, image_, volatile_, pool_;
  EFI_STATUS boot_status_ = EFI_SUCCESS;
};

inline std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = (uint8_t)(seed + i * 7);
  return v;
}

// Empty when equal, else where and how two images first differ.
inline std::string FirstDifference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
  if (a.size() != b.size()) return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i] != b[i]) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "offset 0x%zx: 0x%02x vs 0x%02x", i, a[i], b[i]);
      return buf;
    }
  }
  return "";
}

inline std::string StatusName(EFI_STATUS s) {
  const char *n = EfiStatusName(s);
  return n ? n : std::to_string(s);
}

}  // namespace writetest
