// libFuzzer target: a whole boot of varstore_mm on an arbitrary flash image,
// then reads and writes through the variable services, optionally a power
// cycle and a second boot on what the first one left in flash.
//
// Input layout:
//   byte 0  bit 0     a backup area follows the main area
//           bits 1..2 area size: 0x8000, 0x10000, 0x18000, 0x20000
//           bits 3..5 StoreConfig bits of the hand-over HOB: MFG_DEFAULTS,
//                     RESTORE_DEFAULTS, DEFAULTS_FIRST
//           bit 6     power cycle and boot again after the writes
//           bit 7     run the writes after exit-boot-services (run time)
//   byte 1  write plan: bits 0..1 number of new variables (0..3), bits 2..3
//           number of enumerated variables rewritten (0..3), bits 4..7 the
//           size class of the written data
//   rest    the flash bytes: the main area, then the backup area; a short
//           input leaves the rest of the areas erased (0xFF).
//
// Invariants checked (beyond "no crash" and the sanitizers):
//   (B1) an enumeration with GetNextVariableName ends, lists no name/GUID
//        twice and lists only names that GetVariable then reads (size query
//        answered with EFI_BUFFER_TOO_SMALL and the size, then the read);
//   (B2) a SetVariable that succeeds reads back with the same data and
//        attributes, and the variable is listed by the next enumeration;
//   (B4) a later write leaves the earlier ones as they were, except that an
//        emergency rebuild of a full store drops all unprotected variables
//        together (see the write lambda);
//   (B3) after a power cycle the machine boots again, and every
//        non-volatile variable of the fuzzer's vendor GUID whose last write
//        succeeded reads back with the data of that write.
//
// Campaign: scripts/fuzz boot_image_fuzz --seconds N (seeds from scripts/fuzz-seeds).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/guids.h"
#include "sim/machine.h"
#include "startup/variable_services.h"
#include "store/record_format.h"
#include "store/variable_read.h"

namespace {

constexpr EFI_GUID kFuzzGuid = {0x6d3f1a52, 0x0b4e, 0x4c8a, {0x9a, 0x1d, 0x2e, 0x57, 0xc0, 0x33, 0x81, 0x4f}};
// A 32 KiB area gives a main store of its own size beside scratch slots of
// 64 KiB; the others are as large as their stores.
constexpr uint32_t kAreaSizes[4] = {0x8000, 0x10000, 0x18000, 0x20000};
// Every record has a 10-byte header: the main store (at most 128 KiB, its
// default stores inside it) and the 64 KiB volatile store list fewer names.
constexpr int kMaxEnumerated = 0x30000 / 10;
constexpr uint32_t kNvBsRt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Reports a broken invariant with the variable it concerns, then stops.
[[noreturn]] void Fail(const char *what, const std::u16string &name = u"", uint64_t a = 0, uint64_t b = 0) {
  std::string ascii;
  for (char16_t c : name) ascii.push_back(c < 0x80 && c >= 0x20 ? char(c) : '?');
  std::fprintf(stderr, "boot_image_fuzz: %s [name \"%s\"] %#llx %#llx\n", what, ascii.c_str(),
               (unsigned long long)a, (unsigned long long)b);
  __builtin_trap();
}

using Key = std::pair<std::u16string, std::string>;  // name, GUID bytes

Key MakeKey(const std::u16string &name, const EFI_GUID &guid) {
  return {name, std::string(reinterpret_cast<const char *>(&guid), sizeof guid)};
}

struct Variable {
  std::u16string Name;
  EFI_GUID Guid;
  uint32_t Attributes;
};

// GetVariable as a caller does it: ask for the size, then read. Returns the
// final status; data and attributes on success.
EFI_STATUS Read(const std::u16string &name, const EFI_GUID &guid, uint32_t *attributes, std::vector<uint8_t> *data) {
  UINTN size = 0;
  uint32_t attr = 0;
  EFI_STATUS s = SmmGetVariable(reinterpret_cast<const CHAR16 *>(name.c_str()), &guid, &attr, &size, nullptr);
  if (s == EFI_SUCCESS && size == 0) {
    data->clear();
    *attributes = attr;
    return s;
  }
  if (s != EFI_BUFFER_TOO_SMALL) return s;
  if (size == 0 || size > 0x20000) Fail("implausible data size", name, size);
  data->assign(size, 0);
  UINTN room = size;
  s = SmmGetVariable(reinterpret_cast<const CHAR16 *>(name.c_str()), &guid, &attr, &room, data->data());
  if (s == EFI_SUCCESS && room != size) Fail("data size changed between two reads", name, size, room);
  *attributes = attr;
  return s;
}

// (B1) Lists every variable once; each must be readable.
std::vector<Variable> Enumerate() {
  std::vector<Variable> found;
  std::set<Key> seen;
  std::vector<CHAR16> name(1, 0);
  EFI_GUID guid{};
  for (int step = 0; step <= kMaxEnumerated; step++) {
    std::vector<CHAR16> buffer(name.size() < 512 ? 512 : name.size());
    std::memcpy(buffer.data(), name.data(), name.size() * sizeof(CHAR16));
    UINTN size = buffer.size() * sizeof(CHAR16);
    EFI_STATUS s = SmmGetNextVariableName(&size, buffer.data(), &guid);
    if (s == EFI_BUFFER_TOO_SMALL) {
      if (size <= buffer.size() * sizeof(CHAR16) || size > 0x10000) Fail("implausible name size", u"", size);
      buffer.resize(size / sizeof(CHAR16) + 1);
      std::memcpy(buffer.data(), name.data(), name.size() * sizeof(CHAR16));
      size = buffer.size() * sizeof(CHAR16);
      s = SmmGetNextVariableName(&size, buffer.data(), &guid);
    }
    if (s == EFI_NOT_FOUND) return found;
    if (s != EFI_SUCCESS) Fail("enumeration broke off with an error", u"", s);
    size_t len = 0;
    while (len < buffer.size() && buffer[len] != 0) len++;
    if (len == buffer.size()) Fail("listed name without terminator");
    name.assign(buffer.begin(), buffer.begin() + len + 1);
    std::u16string text(reinterpret_cast<const char16_t *>(buffer.data()), len);
    if (!seen.insert(MakeKey(text, guid)).second) Fail("variable listed twice", text);
    uint32_t attributes = 0;
    std::vector<uint8_t> data;
    EFI_STATUS r = Read(text, guid, &attributes, &data);
    // EFI_ABORTED: a record whose data cannot be located (its extended
    // header claims more than the record holds) is listed but not read.
    if (r != EFI_SUCCESS && r != EFI_ABORTED) Fail("listed variable cannot be read", text, r);
    if (r == EFI_ABORTED) continue;
    found.push_back({text, guid, attributes});
  }
  Fail("the enumeration does not end");
}

std::vector<uint8_t> DataFor(unsigned sizeClass, unsigned n, uint8_t salt) {
  static constexpr size_t kSizes[16] = {1, 2, 7, 16, 31, 64, 100, 255, 256, 511, 1000, 1500, 2048, 3000, 4000, 6000};
  std::vector<uint8_t> d(kSizes[(sizeClass + n) & 15]);
  for (size_t i = 0; i < d.size(); i++) d[i] = uint8_t(salt + n * 37 + i * 13);
  return d;
}

struct Expected {
  std::vector<uint8_t> Data;
  uint32_t Attributes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  if (size < 2) return 0;
  const uint8_t setup = input[0], plan = input[1];
  const uint8_t *flash = input + 2;
  const size_t flashSize = size - 2;

  sim::MachineConfig config;
  config.AreaSize = kAreaSizes[(setup >> 1) & 3];
  config.BackupArea = setup & 1;
  config.StoreConfig = (setup >> 3) & (STORE_CONFIG_MFG_DEFAULTS | STORE_CONFIG_RESTORE_DEFAULTS |
                                       STORE_CONFIG_DEFAULTS_FIRST);
  config.Cpus = 1;
  config.Platform.Memory.SystemMemoryBytes = 8u << 20;
  config.Platform.Memory.SmramBytes = 8u << 20;
  config.Platform.Memory.MmioBytes = 1u << 20;
  const size_t areas = config.BackupArea ? 2 : 1;
  if (flashSize > areas * config.AreaSize) return 0;  // the fuzzer should not waste bytes

  sim::Machine machine(config);
  std::vector<uint8_t> image(areas * config.AreaSize, 0xFF);
  if (flashSize) std::memcpy(image.data(), flash, flashSize);
  machine.LoadImage(image);
  if (machine.Boot() != EFI_SUCCESS) return 0;  // refusing a broken image is allowed; crashing is not

  std::vector<Variable> listed = Enumerate();
  // A default store placed before the main store (MfgDefaults, or StdDefaults
  // with DEFAULTS_FIRST) answers reads of the variables it holds even after
  // the main store's copy changed: those are shadowed, and only their write
  // status is looked at.
  std::set<Key> initial, shadowed;
  for (const Variable &v : listed) initial.insert(MakeKey(v.Name, v.Guid));
  if (config.StoreConfig & (STORE_CONFIG_MFG_DEFAULTS | STORE_CONFIG_DEFAULTS_FIRST))
    for (const Variable &v : listed) shadowed.insert(MakeKey(v.Name, v.Guid));
  if (setup & 0x80) machine.ExitBootServices();

  std::map<Key, Expected> model;  // last successful write of each variable
  auto write = [&](const std::u16string &name, const EFI_GUID &guid, uint32_t attributes,
                   const std::vector<uint8_t> &data) {
    EFI_STATUS s = SmmSetVariable(reinterpret_cast<const CHAR16 *>(name.c_str()), &guid, attributes, data.size(),
                                  data.data());
    Key key = MakeKey(name, guid);
    if (s != EFI_SUCCESS || shadowed.count(key)) {
      model.erase(key);  // a failed write may or may not have changed the variable
      return;
    }
    uint32_t got = 0;
    std::vector<uint8_t> back;
    EFI_STATUS r = Read(name, guid, &got, &back);
    if (r != EFI_SUCCESS) Fail("written variable cannot be read", name, r);                   // (B2)
    if (back != data) Fail("written variable reads back other data", name, data.size(), back.size());  // (B2)
    if (got != attributes) Fail("written variable reads back other attributes", name, attributes, got);  // (B2)
    model[key] = {data, attributes};

    // (B4) The other variables written so far. A full store is rebuilt; when
    // even that leaves no room for a small change, the second reclaim pass
    // keeps only protected variables (preserved lists, defaults) and drops
    // the rest. So the variables this target created (its own vendor GUID,
    // not in the image, hence unprotected) either all survive with their
    // data or all go, together; an enumerated variable that is still there
    // keeps its data.
    size_t created = 0, lost = 0;
    for (auto it = model.begin(); it != model.end();) {
      if (it->first == key) {
        ++it;
        continue;
      }
      EFI_GUID g;
      std::memcpy(&g, it->first.second.data(), sizeof g);
      const bool own = std::memcmp(&g, &kFuzzGuid, sizeof g) == 0 && !initial.count(it->first);
      uint32_t a = 0;
      std::vector<uint8_t> d;
      EFI_STATUS rs = Read(it->first.first, g, &a, &d);
      if (own) created++;
      if (rs == EFI_NOT_FOUND) {
        if (own) lost++;
        it = model.erase(it);
        continue;
      }
      if (rs != EFI_SUCCESS) Fail("an earlier write became unreadable", it->first.first, rs);
      if (d != it->second.Data) Fail("an earlier write changed under a later one", it->first.first);
      ++it;
    }
    if (lost != 0 && lost != created) Fail("a rebuild dropped some unprotected variables and kept others", name, lost, created);
  };

  // New variables.
  for (unsigned n = 0; n < (plan & 3u); n++) {
    std::u16string name = u"FuzzVar";
    name.push_back(char16_t(u'0' + n));
    write(name, kFuzzGuid, kNvBsRt, DataFor(plan >> 4, n, setup));
  }
  // Enumerated variables, rewritten with their own attributes (authenticated
  // ones would need signed data, so they are left alone).
  unsigned rewrites = (plan >> 2) & 3u;
  for (size_t i = 0; i < listed.size() && rewrites > 0; i++) {
    const Variable &v = listed[(i * 7 + plan) % listed.size()];
    if (v.Attributes & (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS))
      continue;
    write(v.Name, v.Guid, v.Attributes, DataFor(plan >> 4, rewrites + 4, uint8_t(i)));
    rewrites--;
  }
  // A second value for the first new variable: an update record, or a
  // rebuild when the area is full.
  if (plan & 3u) write(u"FuzzVar0", kFuzzGuid, kNvBsRt, DataFor(plan >> 4, 9, uint8_t(setup ^ plan)));

  // (B2) Every written variable is listed.
  std::vector<Variable> after = Enumerate();
  std::set<Key> present;
  for (const Variable &v : after) present.insert(MakeKey(v.Name, v.Guid));
  for (auto &[key, expected] : model)
    if (!present.count(key)) Fail("written variable not listed", key.first);

  if (setup & 0x40) {
    // (B3) What was written survives a power cycle. The platform asks for a
    // rebuild from defaults once; the second boot starts from what the first
    // one left.
    machine.MutableConfig().StoreConfig &= ~STORE_CONFIG_RESTORE_DEFAULTS;
    if (EFI_STATUS r = machine.PowerCycle(); r != EFI_SUCCESS) Fail("second boot failed", u"", r);
    Enumerate();
    for (auto &[key, expected] : model) {
      if (!(expected.Attributes & EFI_VARIABLE_NON_VOLATILE)) continue;
      EFI_GUID guid;
      std::memcpy(&guid, key.second.data(), sizeof guid);
      // Start-up writes variables of its own (HwErrRecSupport, the Secure
      // Boot mode, the PEI hand-over ...); only the fuzzer's vendor GUID is
      // known to be left alone.
      if (std::memcmp(&guid, &kFuzzGuid, sizeof guid) != 0) continue;
      uint32_t got = 0;
      std::vector<uint8_t> back;
      EFI_STATUS r = Read(key.first, guid, &got, &back);
      if (r != EFI_SUCCESS) Fail("written variable lost in the power cycle", key.first, r);
      if (back != expected.Data) Fail("written variable changed in the power cycle", key.first);
    }
  }
  return 0;
}
