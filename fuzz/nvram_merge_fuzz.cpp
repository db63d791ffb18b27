// Any bytes as the new firmware's NVRAM image handed to
// MergePreservedVariables: the header checks, the open and scan of the new
// image, and the copy of the preserved variables (PK, KEK, db, BootOrder and
// the options it lists ...) into it. The image sits in an exactly-sized heap
// buffer, so ASan reports any access outside it.
//
// Input byte 0: bit 0 = lay a valid volume and file header over the start of
// the image (so that the fuzzer spends its time on the records), bit 1 = fix
// FvLength to the image size, bit 2 = Commit (the image is cut or padded
// with erased bytes to the running store's size, so that a commit can be
// accepted). The rest is the image (at most 64 KiB).
//
// Checked: nothing stays borrowed from the scratch pool; without Commit the
// running store is unchanged, byte for byte; a successful merge leaves every
// preserved variable of the running store (and the boot option BootOrder
// lists) readable in the merged image, with the running store's data or, for
// one the new image already held, with the new image's data; a successful
// commit makes the running store hold what the merged image holds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/store_audit_host.h"
#include "platform/guids.h"
#include "tests/write/write_fixture.h"
#include "store/var_store.h"
#include "write/nvram_update.h"
#include "write/preserved_filters.h"

namespace {

// The running store, built once: a memory-only main store with preserved
// variables and boot options, planted past the rules.
writetest::Driver *Running() {
  static writetest::Driver *d = [] {
    writetest::DriverOptions o;
    o.Flash = false;
    o.AreaSize = 0x8000;
    auto *driver = new writetest::Driver(o);
    struct Var {
      const char16_t *name;
      const EFI_GUID *guid;
      uint32_t attributes;
      std::vector<uint8_t> data;
    };
    const Var vars[] = {
        {u"PK", &gEfiGlobalVariableGuid, 0x27, {1, 2, 3}},
        {u"db", &gEfiImageSecurityDatabaseGuid, 0x27, std::vector<uint8_t>(200, 0x44)},
        {u"BootOrder", &gEfiGlobalVariableGuid, 0x07, {0x01, 0x00, 0x02, 0x00}},
        {u"Boot0001", &gEfiGlobalVariableGuid, 0x07, {0x11}},
        {u"ConIn", &gEfiGlobalVariableGuid, 0x07, {0x22}},
        {u"Other", &writetest::kVendorA, 0x07, {0x33}},
    };
    for (const Var &v : vars) {
      VarAuthInfo info{};
      WriteNewRecord(v.name, v.guid, v.attributes, v.data.size(), v.data.data(), gStore->MainStore, nullptr,
                     (v.attributes & 0x30) ? &info : nullptr, nullptr, 0);
    }
    NameCacheRebuild();
    return driver;
  }();
  return d;
}

// The running store's image as it was set up; a commit is undone with it.
const std::vector<uint8_t> &Pristine() {
  static const std::vector<uint8_t> bytes = Running()->ImageBytes();
  return bytes;
}

struct Carried {
  std::u16string Name;
  EFI_GUID Guid;
};

// The preserved variables of the running store, and Boot0001 that its
// BootOrder lists.
const std::vector<Carried> &MustCarry() {
  static const std::vector<Carried> list = [] {
    std::vector<Carried> out;
    for (auto [name, guid] : {std::pair<const char16_t *, const EFI_GUID *>{u"PK", &gEfiGlobalVariableGuid},
                              {u"db", &gEfiImageSecurityDatabaseGuid},
                              {u"BootOrder", &gEfiGlobalVariableGuid},
                              {u"ConIn", &gEfiGlobalVariableGuid},
                              {u"Other", &writetest::kVendorA}}) {
      if (MatchAnyFilterCallback((VOID *)PreservedFilters, reinterpret_cast<const CHAR16 *>(name), guid))
        out.push_back({name, *guid});
    }
    out.push_back({u"Boot0001", gEfiGlobalVariableGuid});
    return out;
  }();
  return list;
}

// A store over an image laid out as MergePreservedVariables lays it out.
VarStore StoreOver(uint8_t *image, size_t n) {
  VarStore s{};
  s.StoreBase = image;
  s.StoreSize = n;
  s.HeaderLength = FvHeaderLength(image, n) + FFS_FILE_HEADER_SIZE;
  s.StoreFlags = STORE_FLAG_NON_VOLATILE;
  OpenStore(&s);
  ScanStore(&s);
  return s;
}

bool ReadFrom(VarStore *s, const Carried &v, std::vector<uint8_t> *data) {
  UINTN size = 0;
  UINT32 attributes = 0;
  EFI_STATUS st = GetVariableFromStore(reinterpret_cast<const CHAR16 *>(v.Name.c_str()), &v.Guid, &attributes,
                                       &size, nullptr, s, nullptr);
  if (st == EFI_SUCCESS && size == 0) {
    data->clear();
    return true;
  }
  if (st != EFI_BUFFER_TOO_SMALL) return false;
  data->assign(size, 0);
  return GetVariableFromStore(reinterpret_cast<const CHAR16 *>(v.Name.c_str()), &v.Guid, &attributes, &size,
                              data->data(), s, nullptr) == EFI_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 1 + 0x10000) return 0;
  writetest::Driver *d = Running();
  const std::vector<uint8_t> &pristine = Pristine();
  const uint8_t mode = data[0];
  const bool commit = mode & 4;
  const size_t n = commit ? pristine.size() : size - 1;
  std::unique_ptr<uint8_t[]> image(new uint8_t[n ? n : 1]);
  std::memset(image.get(), 0xFF, n);
  std::memcpy(image.get(), data + 1, size - 1 < n ? size - 1 : n);
  if ((mode & 1) && n >= 96) {
    std::vector<uint8_t> header(n, 0xFF);
    EnsureAreaHeader(header.data(), header.size(), TRUE);
    std::memcpy(image.get(), header.data(), 96);
  }
  if ((mode & 2) && n >= 40) WriteLe64(image.get() + 32, n);
  const std::vector<uint8_t> before(image.get(), image.get() + n);

  std::vector<uint8_t> running(gStore->MainStore->StoreBase, gStore->MainStore->StoreBase + gStore->MainStore->StoreSize);
  const EFI_STATUS status = gNvramUpdateInterface.MergePreservedVariables(&gNvramUpdateInterface, image.get(), n, commit);
  // Nothing may be left borrowed, and the running driver keeps its rules.
  if (gFlash->Scratch.InUse != 0) __builtin_trap();
  if (!sim::AuditDriver(nullptr).empty()) __builtin_trap();
  if (!commit && std::memcmp(running.data(), gStore->MainStore->StoreBase, running.size()) != 0)
    __builtin_trap();  // a merge without Commit changed the running store

  if (status == EFI_SUCCESS) {
    VarStore merged = StoreOver(image.get(), n);
    std::vector<uint8_t> earlier(before);
    VarStore old = StoreOver(earlier.data(), earlier.size());
    VarStore runningStore = StoreOver(running.data(), running.size());
    for (const Carried &v : MustCarry()) {
      std::vector<uint8_t> want, got, held;
      if (!ReadFrom(&runningStore, v, &want)) __builtin_trap();  // the fixture holds it
      if (!ReadFrom(&merged, v, &got)) __builtin_trap();         // a preserved variable left behind
      if (got != want && !(ReadFrom(&old, v, &held) && got == held)) __builtin_trap();  // carried with other data
      if (commit) {
        std::vector<uint8_t> now;
        if (!ReadFrom(gStore->MainStore, v, &now) || now != got) __builtin_trap();  // the commit did not take
      }
    }
  }
  if (commit) {
    // Back to the running store every input starts from.
    d->ImageBytes() = pristine;
    d->Boot();
  }
  return 0;
}
