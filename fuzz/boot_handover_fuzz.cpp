// libFuzzer target: what the platform hands varstore_mm besides the flash
// areas, at a whole boot: the PEI variable store and the PEI variable-list
// HOBs (well-formed records with fuzzed fields, or raw bytes), a malformed or
// missing hand-over HOB, the boot-time driver's mailbox and its copies of
// the stores (descriptors and contents), the built-in defaults file; then the
// NVRAM update interface on the booted driver: MergePreservedVariables with
// Commit and RelocateNvram.
//
// Input layout:
//   byte 0  bit 0 a PEI variable store; bit 1 in the authenticated format;
//           bit 2 the store HOB holds the raw bytes of chunk 1 (else records
//           built from chunk 1); bit 3 PEI variable-list HOBs from chunk 2;
//           bit 4 the built-in defaults file from chunk 3 (else the
//           reference defaults): empty, no file; first byte 0, the rest;
//           else the reference defaults with bytes 3.. laid over them at
//           the offset in bytes 1..2; bit 5 no boot-time mailbox;
//           bit 6 the boot-time driver rewrites its main copy; bit 7 after
//           the boot, a merge with Commit of chunk 5 and a relocation.
//   byte 1  bits 0..1 the hand-over HOB: 0 as the platform builds it, 1 only
//           a hand-over HOB holding chunk 4, 2 the platform's and then one
//           holding chunk 4, 3 none (a memory-only store); bits 2..4 the
//           StoreConfig bits MFG_DEFAULTS, RESTORE_DEFAULTS, DEFAULTS_FIRST;
//           bit 5 the area is 0x8000 bytes (else 0x10000); bit 6 the boot
//           main copy holds chunk 5 and its descriptor the sizes of byte 2;
//           bit 7 one more GUID HOB, named by byte 2's high bits, holding
//           chunk 4.
//   byte 2  bits 0..3 boot copy sizes (main: 0x1000 << (b & 3), volatile:
//           0x1000 << ((b >> 2) & 3)); bits 4..5 the relocation (0 one new
//           area, 1 a new main and backup, 2 an area size one block larger,
//           3 overlapping areas); bits 6..7 the extra HOB's name (PEI store,
//           authenticated PEI store, PEI variable list, hand-over).
//   then six chunks, each a u16 length and its bytes (cut to what the input
//   holds): 0 the main area, 1 the PEI store, 2 the PEI variable list
//   (entries: u8 length, that many name bytes, u8 GUID choice), 3 the
//   built-in defaults file, 4 a HOB's data, 5 a new firmware image / the
//   boot main copy.
//   PEI store records from chunk 1: u8 name length, name bytes, u8
//   attributes, u8 state, u8 data length, data; a 2-byte prefix sets the
//   store header's Format and State.
//
// Checked beyond the sanitizers (fuzz/variable_snapshot.h): every
// enumeration lists each variable once and only readable ones; a written
// variable reads back; a second boot on the same hand-over keeps every
// non-volatile variable the first boot's driver showed, except those
// start-up and the PEI imports write; a refused relocation loses nothing;
// after a commit or a relocation the driver still enumerates and reads.
//
// Campaign: scripts/fuzz boot_handover_fuzz --seconds N (seeds from scripts/fuzz-seeds).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fuzz/variable_snapshot.h"
#include "platform/guids.h"
#include "sim/hob_builder.h"
#include "sim/machine.h"
#include "startup/variable_services.h"
#include "store/record_format.h"
#include "write/nvram_update.h"

namespace {

using fuzzsnap::Fail;
using fuzzsnap::Key;
using fuzzsnap::kFuzzGuid;
using fuzzsnap::MakeKey;

constexpr uint32_t kNvBsRt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

const EFI_GUID *GuidChoice(uint8_t c) {
  static const EFI_GUID *const kGuids[] = {&kFuzzGuid, &gEfiGlobalVariableGuid, &gSetupVariableGuid,
                                           &gPeiVarListVariableGuid, &gDefaultsVariableGuid, &gSaSetupGuid,
                                           &gEfiImageSecurityDatabaseGuid, &gEngineSetupGuid};
  return kGuids[c % (sizeof kGuids / sizeof kGuids[0])];
}

struct Reader {
  const uint8_t *At;
  size_t Left;
  uint8_t Byte() {
    if (Left == 0) return 0;
    Left--;
    return *At++;
  }
  std::vector<uint8_t> Bytes(size_t n) {
    if (n > Left) n = Left;
    std::vector<uint8_t> out(At, At + n);
    At += n;
    Left -= n;
    return out;
  }
  std::vector<uint8_t> Chunk() {
    size_t n = Byte();
    n |= size_t(Byte()) << 8;
    return Bytes(n);
  }
};

std::u16string Widen(const std::vector<uint8_t> &bytes) {
  std::u16string s;
  for (uint8_t b : bytes) s.push_back(char16_t(b));
  return s;
}

sim::PeiStore PeiStoreFrom(const std::vector<uint8_t> &chunk, bool authenticated) {
  sim::PeiStore store;
  store.Authenticated = authenticated;
  Reader r{chunk.data(), chunk.size()};
  const uint8_t format = r.Byte(), state = r.Byte();
  if (format != 0) store.Format = format;
  if (state != 0) store.State = state;
  while (r.Left > 0 && store.Variables.size() < 64) {
    sim::PeiVariable v;
    v.Name = Widen(r.Bytes(r.Byte() % 32));
    const uint8_t attributes = r.Byte();
    v.Attributes = attributes;
    v.State = r.Byte();
    if (v.State == 0) v.State = 0x3F;  // most records live, as a PEI phase leaves them
    v.Data = r.Bytes(r.Byte());
    v.Guid = *GuidChoice(attributes >> 5);
    v.MonotonicCount = attributes;
    store.Variables.push_back(std::move(v));
  }
  return store;
}

std::vector<std::pair<std::u16string, EFI_GUID>> VariableListFrom(const std::vector<uint8_t> &chunk) {
  std::vector<std::pair<std::u16string, EFI_GUID>> list;
  Reader r{chunk.data(), chunk.size()};
  while (r.Left > 0 && list.size() < 32) {
    std::u16string name = Widen(r.Bytes(r.Byte() % 32));
    list.push_back({name, *GuidChoice(r.Byte())});
  }
  return list;
}

// Chunk 3 as the built-in defaults file: empty, no file; first byte 0 the
// rest as the file; else the reference defaults with the rest laid over
// them from the offset in bytes 1..2 (a damaged copy of a real file).
std::vector<uint8_t> DefaultsFileFrom(const std::vector<uint8_t> &chunk) {
  if (chunk.empty()) return {};
  if (chunk[0] == 0) return std::vector<uint8_t>(chunk.begin() + 1, chunk.end());
  std::vector<uint8_t> file = sim::ReferenceBuiltInDefaults();
  if (chunk.size() < 3 || file.empty()) return file;
  const size_t at = (chunk[1] | (size_t(chunk[2]) << 8)) % file.size();
  for (size_t i = 3; i < chunk.size() && at + i - 3 < file.size(); i++) file[at + i - 3] = chunk[i];
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  const uint8_t f0 = data[0], f1 = data[1], f2 = data[2];
  Reader r{data + 3, size - 3};
  std::vector<uint8_t> chunks[6];
  for (auto &c : chunks) c = r.Chunk();

  sim::MachineConfig config;
  config.AreaSize = (f1 & 0x20) ? 0x8000 : 0x10000;
  config.StoreConfig = (f1 >> 2) & (STORE_CONFIG_MFG_DEFAULTS | STORE_CONFIG_RESTORE_DEFAULTS |
                                    STORE_CONFIG_DEFAULTS_FIRST);
  config.Cpus = 1;
  config.Platform.Memory.SystemMemoryBytes = 8u << 20;
  config.Platform.Memory.SmramBytes = 8u << 20;
  config.Platform.Memory.MmioBytes = 1u << 20;
  const unsigned hob = f1 & 3;
  config.HandOverHob = hob == 0 || hob == 2;
  if (hob == 1 || hob == 2) config.ExtraHobs.push_back({gNvramAreaHobGuid, chunks[4]});
  if (f1 & 0x80) {
    static const EFI_GUID *const kNames[] = {&gVariableStoreGuid, &gAuthVariableStoreGuid, &gPeiVarListHobGuid,
                                             &gNvramAreaHobGuid};
    config.ExtraHobs.push_back({*kNames[f2 >> 6], chunks[4]});
  }
  if (f0 & 1) {
    if (f0 & 4) config.ExtraHobs.push_back({(f0 & 2) ? gAuthVariableStoreGuid : gVariableStoreGuid, chunks[1]});
    else config.PeiVariableStore = PeiStoreFrom(chunks[1], f0 & 2);
  }
  if (f0 & 8) config.PeiVariableList = VariableListFrom(chunks[2]);
  if (f0 & 0x10) config.BuiltInDefaults = DefaultsFileFrom(chunks[3]);
  config.BootMailbox = !(f0 & 0x20);
  config.RewriteMainStore = f0 & 0x40;
  if (f1 & 0x40) {
    config.BootMainStoreSize = 0x1000u << (f2 & 3);
    config.BootVolatileStoreSize = 0x1000u << ((f2 >> 2) & 3);
    config.BootMainImage = chunks[5];
    if (config.BootMainImage.size() > config.BootMainStoreSize) config.BootMainImage.resize(config.BootMainStoreSize);
  }

  // Names the PEI hand-over may write at every boot.
  std::set<Key> imported;
  if (config.PeiVariableStore)
    for (const sim::PeiVariable &v : config.PeiVariableStore->Variables) imported.insert(MakeKey(v.Name, v.Guid));
  for (auto &[name, guid] : config.PeiVariableList) imported.insert(MakeKey(name, guid));
  const bool anyRawStoreHob = (f0 & 5) == 5 || ((f1 & 0x80) && (f2 >> 6) < 2);

  sim::Machine machine(config);
  std::vector<uint8_t> image(config.AreaSize, 0xFF);
  // An empty chunk's data() may be null, which memcpy must not be given.
  if (!chunks[0].empty())
    std::memcpy(image.data(), chunks[0].data(), chunks[0].size() < image.size() ? chunks[0].size() : image.size());
  machine.LoadImage(image);
  if (machine.Boot() != EFI_SUCCESS) return 0;  // refusing a broken hand-over is allowed; crashing is not

  fuzzsnap::Snapshot first = fuzzsnap::Take();
  // One write of a variable of our own, read back.
  const std::vector<uint8_t> value(1 + (f2 & 0x3F), uint8_t(f0 ^ f1));
  const std::u16string name = u"FuzzHandOver";
  std::set<Key> own;
  if (SmmSetVariable(reinterpret_cast<const CHAR16 *>(name.c_str()), &kFuzzGuid, kNvBsRt, value.size(),
                     value.data()) == EFI_SUCCESS) {
    uint32_t attributes = 0;
    std::vector<uint8_t> back;
    if (fuzzsnap::Read(name, kFuzzGuid, &attributes, &back) != EFI_SUCCESS || back != value)
      Fail("written variable does not read back", name);
    own.insert(MakeKey(name, kFuzzGuid));
  }
  fuzzsnap::Snapshot written = fuzzsnap::Take();
  (void)first;

  if (f0 & 0x80) {
    // A refused relocation changes nothing; an accepted one leaves a driver
    // that still reads. The new areas lie in the flash behind the current
    // ones; the new main area holds chunk 5 (a formatted volume, if the
    // fuzzer made one).
    const uint64_t behind = machine.MainArea() + config.AreaSize;
    const unsigned how = (f2 >> 4) & 3;
    uint64_t areaSize = config.AreaSize, newMain = behind, newBackup = 0;
    if (how == 1) newBackup = behind + areaSize;
    if (how == 2) areaSize += 0x1000;
    if (how == 3) newBackup = behind + 0x1000;
    if (newMain + areaSize <= machine.Flash().Base() + machine.Flash().Size()) {
      std::vector<uint8_t> fresh(areaSize, 0xFF);
      if (!chunks[5].empty())
        std::memcpy(fresh.data(), chunks[5].data(), chunks[5].size() < fresh.size() ? chunks[5].size() : fresh.size());
      machine.Flash().Poke(newMain, fresh);
    }
    const uint64_t erases = machine.Flash().Stats().Erases;
    EFI_STATUS s = gNvramUpdateInterface.RelocateNvram(&gNvramUpdateInterface, newMain, newBackup, areaSize);
    fuzzsnap::Snapshot after = fuzzsnap::Take();
    if (EFI_ERROR(s) && s != EFI_DEVICE_ERROR)
      fuzzsnap::CompareKept("a refused relocation changed a variable", written, after, {}, own,
                            machine.Flash().Stats().Erases != erases, false);

    // The merge with Commit: the image the caller gives is sized to the
    // running main store; on success it is the running store.
    std::vector<uint8_t> merged = chunks[5];
    UINTN storeSize = 0;
    {
      // The running store's size is the area size a relocation left.
      storeSize = s == EFI_SUCCESS ? areaSize : config.AreaSize;
    }
    merged.resize(storeSize, 0xFF);
    (void)gNvramUpdateInterface.MergePreservedVariables(&gNvramUpdateInterface, merged.data(), merged.size(), TRUE);
    fuzzsnap::Take();
    return 0;  // the hand-over of the next boot no longer names these areas
  }

  // A second boot on the same hand-over keeps what the first one showed.
  machine.MutableConfig().StoreConfig &= ~STORE_CONFIG_RESTORE_DEFAULTS;
  const uint64_t erases = machine.Flash().Stats().Erases;
  if (EFI_STATUS s = machine.PowerCycle(); s != EFI_SUCCESS) Fail("second boot failed", u"", s);
  fuzzsnap::Snapshot again = fuzzsnap::Take();
  if (anyRawStoreHob || !config.HandOverHob) return 0;  // raw PEI bytes name variables we cannot tell apart
  std::set<Key> exempt = imported;
  for (const auto &[key, v] : written.Readable)
    if (fuzzsnap::WrittenByStartup(key)) exempt.insert(key);
  fuzzsnap::CompareKept("a variable changed in the power cycle", written, again, exempt, own,
                        machine.Flash().Stats().Erases != erases, true);
  return 0;
}
