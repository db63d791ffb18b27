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
//        see fuzz/variable_snapshot.h;
//   (B2) a SetVariable that succeeds reads back with the same data and
//        attributes, and the variable is listed by the next enumeration;
//   (B4) a write, successful or not, leaves every other readable variable
//        readable with its value and attributes. The one loss accepted: a
//        full store that is rebuilt (an erase happened) and even then has no
//        room for a small change keeps only protected variables (preserved
//        lists, defaults), so the variables this target created (its own
//        vendor GUID, not in the image, hence unprotected) all go together,
//        and nothing else goes while one of them stays;
//   (B3) after a power cycle the machine boots again, and every readable
//        non-volatile variable the first boot's driver showed before the
//        power cycle (the writes' results included) reads back with the same
//        value, except the variables start-up writes itself; a boot that
//        rebuilds the store may lose variables only under the B4 rule.
//
// Campaign: scripts/fuzz boot_image_fuzz --seconds N (seeds from scripts/fuzz-seeds).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/guids.h"
#include "sim/machine.h"
#include "sim/store_audit_host.h"
#include "startup/variable_services.h"
#include "store/record_format.h"
#include "store/variable_read.h"
#include "fuzz/variable_snapshot.h"

namespace {

using fuzzsnap::Fail;
using fuzzsnap::Key;
using fuzzsnap::MakeKey;
using fuzzsnap::Read;

using fuzzsnap::CompareKept;
using fuzzsnap::kFuzzGuid;
using fuzzsnap::WrittenByStartup;
// A 32 KiB area gives a main store of its own size beside scratch slots of
// 64 KiB; the others are as large as their stores.
constexpr uint32_t kAreaSizes[4] = {0x8000, 0x10000, 0x18000, 0x20000};
constexpr uint32_t kNvBsRt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

struct Variable {
  std::u16string Name;
  EFI_GUID Guid;
  uint32_t Attributes;
};

std::vector<Variable> Listed(const fuzzsnap::Snapshot &snap) {
  std::vector<Variable> out;
  for (const Key &k : snap.Order) out.push_back({k.first, fuzzsnap::GuidOf(k), snap.Readable.at(k).Attributes});
  return out;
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
  // The driver's own rules over its stores and cache, and image equal to
  // flash, after every step (the rules that hold on any image).
  if (std::string audit = sim::AuditMachine(machine); !audit.empty()) Fail(audit.c_str());

  fuzzsnap::Snapshot current = fuzzsnap::Take();
  std::vector<Variable> listed = Listed(current);
  // A default store placed before the main store (MfgDefaults, or StdDefaults
  // with DEFAULTS_FIRST) answers reads of the variables it holds even after
  // the main store's copy changed: those are shadowed, and only their write
  // status is looked at.
  std::set<Key> initial, shadowed;
  for (const Variable &v : listed) initial.insert(MakeKey(v.Name, v.Guid));
  if (config.StoreConfig & (STORE_CONFIG_MFG_DEFAULTS | STORE_CONFIG_DEFAULTS_FIRST))
    for (const Variable &v : listed) shadowed.insert(MakeKey(v.Name, v.Guid));
  if (setup & 0x80) {
    machine.ExitBootServices();
    current = fuzzsnap::Take();  // boot-service-only variables are hidden from now on
  }

  std::map<Key, Expected> model;  // last successful write of each variable
  std::set<Key> own;              // variables this target created
  auto write = [&](const std::u16string &name, const EFI_GUID &guid, uint32_t attributes,
                   const std::vector<uint8_t> &data) {
    Key key = MakeKey(name, guid);
    const uint64_t erases = machine.Flash().Stats().Erases;
    EFI_STATUS s = SmmSetVariable(reinterpret_cast<const CHAR16 *>(name.c_str()), &guid, attributes, data.size(),
                                  data.data());
    if (std::string audit = sim::AuditMachine(machine); !audit.empty()) Fail(audit.c_str(), name);
    // (B4) Whatever the status: the other variables as they were.
    fuzzsnap::Snapshot next = fuzzsnap::Take();
    std::set<Key> exempt = shadowed;
    exempt.insert(key);
    CompareKept("a write changed another variable", current, next, exempt, own,
                machine.Flash().Stats().Erases != erases, false);
    current = std::move(next);
    for (auto it = model.begin(); it != model.end();)
      it = current.Readable.count(it->first) ? std::next(it) : model.erase(it);
    if (s != EFI_SUCCESS || shadowed.count(key)) {
      model.erase(key);  // a failed write may or may not have changed the variable
      return;
    }
    if (std::memcmp(&guid, &kFuzzGuid, sizeof guid) == 0 && !initial.count(key)) own.insert(key);
    uint32_t got = 0;
    std::vector<uint8_t> back;
    EFI_STATUS r = Read(name, guid, &got, &back);
    if (r != EFI_SUCCESS) Fail("written variable cannot be read", name, r);                   // (B2)
    if (back != data) Fail("written variable reads back other data", name, data.size(), back.size());  // (B2)
    if (got != attributes) Fail("written variable reads back other attributes", name, attributes, got);  // (B2)
    model[key] = {data, attributes};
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

  // (B2) Every written variable is listed (and reads back: B4 compared
  // the last listing with the model).
  for (auto &[key, expected] : model) {
    auto it = current.Readable.find(key);
    if (it == current.Readable.end()) Fail("written variable not listed", key.first);
    if (it->second.Data != expected.Data) Fail("written variable reads back other data", key.first);
  }

  if (setup & 0x40) {
    // (B3) A second boot keeps what the first one's driver showed. The
    // platform asks for a rebuild from defaults once; the second boot starts
    // from what the first one left.
    machine.MutableConfig().StoreConfig &= ~STORE_CONFIG_RESTORE_DEFAULTS;
    const uint64_t erases = machine.Flash().Stats().Erases;
    if (EFI_STATUS r = machine.PowerCycle(); r != EFI_SUCCESS) Fail("second boot failed", u"", r);
    if (std::string audit = sim::AuditMachine(machine); !audit.empty()) Fail(audit.c_str());
    fuzzsnap::Snapshot again = fuzzsnap::Take();
    std::set<Key> exempt;
    for (const auto &[key, value] : current.Readable)
      if (WrittenByStartup(key)) exempt.insert(key);
    CompareKept("a variable changed in the power cycle", current, again, exempt, own,
                machine.Flash().Stats().Erases != erases, true);
  }
  return 0;
}
