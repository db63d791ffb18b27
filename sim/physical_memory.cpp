#include "sim/physical_memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#if defined(__SANITIZE_ADDRESS__)
#define SIM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_ASAN 1
#endif
#endif
#ifdef SIM_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace sim {

void PoisonRange(uintptr_t address, size_t length) {
#ifdef SIM_ASAN
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<void *>(address), length);
#else
  (void)address;
  (void)length;
#endif
}

void UnpoisonRange(uintptr_t address, size_t length) {
#ifdef SIM_ASAN
  ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void *>(address), length);
#else
  (void)address;
  (void)length;
#endif
}

namespace {
constexpr size_t kPage = EFI_PAGE_SIZE;
constexpr size_t kPoolAlign = 16;
constexpr size_t kRedZone = 16;

uintptr_t AlignUp(uintptr_t v, size_t a) { return (v + a - 1) & ~(uintptr_t)(a - 1); }
uintptr_t AlignDown(uintptr_t v, size_t a) { return v & ~(uintptr_t)(a - 1); }
}  // namespace

bool FirmwareKeeps(EFI_MEMORY_TYPE type) {
  switch (type) {
    case EfiLoaderCode:
    case EfiLoaderData:
    case EfiBootServicesCode:
    case EfiBootServicesData:
    case EfiConventionalMemory:
    case EfiACPIReclaimMemory:
      return false;
    default:
      return static_cast<uint32_t>(type) < 0x80000000u;
  }
}

std::string MemoryTypeName(EFI_MEMORY_TYPE type) {
  static const char *const kNames[] = {"EfiReservedMemoryType", "EfiLoaderCode", "EfiLoaderData",
                                       "EfiBootServicesCode", "EfiBootServicesData", "EfiRuntimeServicesCode",
                                       "EfiRuntimeServicesData", "EfiConventionalMemory", "EfiUnusableMemory",
                                       "EfiACPIReclaimMemory", "EfiACPIMemoryNVS", "EfiMemoryMappedIO",
                                       "EfiMemoryMappedIOPortSpace", "EfiPalCode", "EfiPersistentMemory"};
  if (type < EfiMaxMemoryType) return kNames[type];
  char text[32];
  std::snprintf(text, sizeof text, "memory type 0x%08X", static_cast<unsigned>(type));
  return text;
}

// ---- Arena ---------------------------------------------------------------

void Arena::Init(uintptr_t base, size_t size, bool typedPages, bool poisoned) {
  base_ = base;
  size_ = size;
  typedPages_ = typedPages;
  passedToOs_ = false;
  cursor_ = base;
  highWater_ = base;
  free_.clear();
  spans_.clear();
  live_.clear();
  free_[base] = size;
  if (!poisoned) PoisonRange(base, size);
}

void Arena::PoisonReserved() {
  for (const auto &[start, span] : spans_) PoisonRange(start, span.Reserved);
}

uintptr_t Arena::Reserve(size_t bytes, size_t align, uintptr_t maxEnd, uintptr_t at) {
  if (bytes == 0 || bytes > size_) return 0;
  auto carve = [&](std::map<uintptr_t, size_t>::iterator it, uintptr_t start) {
    uintptr_t rStart = it->first;
    size_t rLen = it->second;
    uintptr_t rEnd = rStart + rLen;
    free_.erase(it);
    if (start > rStart) free_[rStart] = start - rStart;
    if (start + bytes < rEnd) free_[start + bytes] = rEnd - (start + bytes);
    spans_[start] = Span{bytes};
    cursor_ = start + bytes;
    highWater_ = std::max(highWater_, start + bytes);
    return start;
  };
  if (at != 0) {
    auto it = free_.upper_bound(at);
    if (it == free_.begin()) return 0;
    --it;
    if (at + bytes > it->first + it->second) return 0;
    return carve(it, at);
  }
  // Next fit: first the ranges at or after the cursor, then from the start.
  for (int pass = 0; pass < 2; ++pass) {
    auto it = pass == 0 ? free_.lower_bound(cursor_) : free_.begin();
    if (pass == 0 && it != free_.begin()) {
      auto prev = std::prev(it);
      if (prev->first + prev->second > cursor_) it = prev;
    }
    for (; it != free_.end(); ++it) {
      if (pass == 1 && it->first >= cursor_) break;
      uintptr_t lo = it->first;
      if (pass == 0 && lo < cursor_) lo = cursor_;
      uintptr_t start = AlignUp(lo, align);
      uintptr_t end = it->first + it->second;
      if (start < end && end - start >= bytes && start + bytes - 1 <= maxEnd) return carve(it, start);
    }
  }
  return 0;
}

void Arena::Release(uintptr_t address) {
  auto s = spans_.find(address);
  if (s == spans_.end()) return;
  size_t len = s->second.Reserved;
  spans_.erase(s);
  PoisonRange(address, len);
  uintptr_t start = address;
  auto next = free_.lower_bound(start);
  if (next != free_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == start) {
      start = prev->first;
      len += prev->second;
      free_.erase(prev);
    }
  }
  next = free_.lower_bound(start);
  if (next != free_.end() && start + len == next->first) {
    len += next->second;
    free_.erase(next);
  }
  free_[start] = len;
}

uintptr_t Arena::AllocatePool(size_t size, EFI_MEMORY_TYPE type) {
  // A request larger than the arena cannot be met; refusing it here also
  // keeps the alignment and red-zone arithmetic below from wrapping round to
  // a small block for a size near SIZE_MAX.
  if (size > size_) return 0;
  if (passedToOs_ && FirmwareKeeps(type)) return 0;
  size_t bytes = AlignUp(size == 0 ? 1 : size, kPoolAlign) + kRedZone;
  size_t align = kPoolAlign;
  // Kept pool on pages of its own: the rest of its last page is its red zone.
  if (typedPages_ && FirmwareKeeps(type)) {
    bytes = AlignUp(bytes, kPage);
    align = kPage;
  }
  uintptr_t p = Reserve(bytes, align, UINTPTR_MAX, 0);
  if (p == 0) return 0;
  UnpoisonRange(p, size);
  std::memset(reinterpret_cast<void *>(p), kFreshFill, size);
  live_[p] = Block{size, AllocKind::Pool, type};
  return p;
}

uintptr_t Arena::AllocatePages(size_t pages, uintptr_t maxAddress, uintptr_t at, EFI_MEMORY_TYPE type) {
  if (pages == 0 || pages > size_ / kPage) return 0;
  if (passedToOs_ && FirmwareKeeps(type)) return 0;
  size_t bytes = pages * kPage;
  uintptr_t p = Reserve(bytes + kPage, kPage, maxAddress == UINTPTR_MAX ? UINTPTR_MAX : maxAddress + kPage, at);
  if (p == 0) return 0;
  UnpoisonRange(p, bytes);
  std::memset(reinterpret_cast<void *>(p), kFreshFill, bytes);
  live_[p] = Block{bytes, AllocKind::Pages, type};
  return p;
}

bool Arena::FreePool(uintptr_t address) {
  auto it = live_.find(address);
  if (it == live_.end() || it->second.Kind != AllocKind::Pool) return false;
  live_.erase(it);
  Release(address);
  return true;
}

bool Arena::FreePages(uintptr_t address, size_t pages) {
  auto it = live_.find(address);
  if (it == live_.end() || it->second.Kind != AllocKind::Pages || it->second.Bytes != pages * kPage) return false;
  live_.erase(it);
  Release(address);
  return true;
}

size_t Arena::LiveCount(AllocKind kind) const {
  size_t n = 0;
  for (auto &[a, b] : live_) n += b.Kind == kind;
  return n;
}

size_t Arena::LiveBytes(AllocKind kind) const {
  size_t n = 0;
  for (auto &[a, b] : live_)
    if (b.Kind == kind) n += b.Bytes;
  return n;
}

bool Arena::InsideLive(uintptr_t address, size_t length) const {
  auto it = live_.upper_bound(address);
  if (it == live_.begin()) return false;
  --it;
  return address - it->first <= it->second.Bytes && length <= it->second.Bytes - (address - it->first);
}

const std::pair<const uintptr_t, Arena::Block> *Arena::BlockAt(uintptr_t address) const {
  auto it = live_.upper_bound(address);
  if (it == live_.begin()) return nullptr;
  --it;
  if (address - it->first >= (it->second.Bytes == 0 ? 1 : it->second.Bytes)) return nullptr;
  return &*it;
}

namespace {

// Occurrences of the pattern in [from, to), appended to `out`. The range is
// poisoned memory under AddressSanitizer (freed blocks, red zones), which
// this scan reads on purpose: instrumentation is off for it, and it only
// reads what the arena's own mapping holds.
#if defined(SIM_ASAN)
__attribute__((no_sanitize("address")))
#endif
void ScanRange(uintptr_t from, uintptr_t to, const uint8_t *pattern, size_t length, std::vector<uintptr_t> *out) {
  if (to - from < length) return;
  const volatile uint8_t *p = reinterpret_cast<const volatile uint8_t *>(from);
  for (size_t at = 0; at + length <= to - from; at++) {
    size_t i = 0;
    while (i < length && p[at + i] == pattern[i]) i++;
    if (i == length) out->push_back(from + at);
  }
}

}  // namespace

std::vector<uintptr_t> Arena::FindInFreeMemory(const void *pattern, size_t length) const {
  std::vector<uintptr_t> found;
  if (length == 0) return found;
  const uint8_t *bytes = static_cast<const uint8_t *>(pattern);
  uintptr_t at = base_;
  for (const auto &[address, block] : live_) {
    if (address >= highWater_) break;
    if (address > at) ScanRange(at, address, bytes, length, &found);
    at = std::max(at, address + block.Bytes);
  }
  if (at < highWater_) ScanRange(at, highWater_, bytes, length, &found);
  return found;
}

std::vector<std::pair<uintptr_t, uintptr_t>> Arena::PassToOs() {
  passedToOs_ = true;
  // The pages of the kept allocations (a kept pool block owns its pages, a
  // page run its pages), merged, then the complement within the arena.
  std::vector<std::pair<uintptr_t, uintptr_t>> kept;
  for (const auto &[address, block] : live_) {
    if (!FirmwareKeeps(block.Type)) continue;
    uintptr_t first = AlignDown(address, kPage), last = AlignUp(address + (block.Bytes ? block.Bytes : 1), kPage);
    if (!kept.empty() && first <= kept.back().second) kept.back().second = std::max(kept.back().second, last);
    else kept.push_back({first, last});
  }
  std::vector<std::pair<uintptr_t, uintptr_t>> os;
  uintptr_t at = AlignUp(base_, kPage), end = AlignDown(base_ + size_, kPage);
  for (const auto &[first, last] : kept) {
    if (first > at) os.push_back({at, first});
    at = std::max(at, last);
  }
  if (at < end) os.push_back({at, end});
  return os;
}

// ---- PhysicalMemory --------------------------------------------------------

namespace {
// Address spaces kept for the next PhysicalMemory of the same size (see the
// class comment): poisoned, their pages dropped.
constexpr size_t kSpareSpaces = 2;
struct SpareSpace {
  uint8_t *Base;
  size_t Total;
};
std::mutex gSpareLock;
SpareSpace gSpares[kSpareSpaces];
size_t gSpareCount = 0;

bool TakeSpareSpace(size_t total, uint8_t **base) {
  std::lock_guard<std::mutex> g(gSpareLock);
  for (size_t i = 0; i < gSpareCount; i++) {
    if (gSpares[i].Total != total) continue;
    *base = gSpares[i].Base;
    gSpares[i] = gSpares[--gSpareCount];
    return true;
  }
  return false;
}

bool KeepSpareSpace(size_t total, uint8_t *base) {
  std::lock_guard<std::mutex> g(gSpareLock);
  if (gSpareCount == kSpareSpaces) return false;
  gSpares[gSpareCount++] = SpareSpace{base, total};
  return true;
}
}  // namespace

PhysicalMemory::PhysicalMemory(const MemoryLayout &layout) {
  auto round = [](size_t v) { return (size_t)AlignUp(v, 1u << 20); };
  size_t sys = round(layout.SystemMemoryBytes), smram = round(layout.SmramBytes), mmio = round(layout.MmioBytes);
  if (sys == 0 || smram == 0) throw std::invalid_argument("PhysicalMemory: empty system memory or SMRAM");
  total_ = sys + smram + mmio;
  const bool reused = TakeSpareSpace(total_, &base_);
  if (!reused) {
    void *p = mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("PhysicalMemory: cannot map the simulated address space");
    base_ = static_cast<uint8_t *>(p);
  }
  uintptr_t b = reinterpret_cast<uintptr_t>(base_);
  system_.Init(b, sys, /*typedPages=*/true, reused);
  smram_.Init(b + sys, smram, /*typedPages=*/false, reused);
  mmioBase_ = b + sys + smram;
  mmioSize_ = mmio;
  if (!reused) PoisonRange(mmioBase_, mmioSize_);
}

namespace {
// The most of a range that is zeroed in place when its space is kept; a
// larger used part gets its pages dropped instead (a machine that touched
// that much would otherwise keep it all resident).
constexpr size_t kZeroInPlaceLimit = 16u << 20;
}  // namespace

bool PhysicalMemory::ResetForNextMachine() {
  // Each of system memory, SMRAM and the device windows: the part below its
  // high-water mark (all that an allocation or a window ever covered; a
  // machine's boot keeps it to a few MiB) is zeroed in place and poisoned
  // whole, the rest gets its pages dropped (zero-fill-on-demand again;
  // untouched pages cost nothing to drop). Zeroing in place keeps the pages
  // a boot touches resident for the next machine: dropping them made every
  // machine fault each of them in again and have the kernel clear it, a
  // tenth of a boot-per-input fuzz target's time. Bytes written outside
  // any allocation (a test that opens a guard page) are zero again either
  // way.
  const uintptr_t b = Base();
  const size_t sys = system_.Size(), smram = smram_.Size();
  const struct {
    uintptr_t First, Used, End;
  } ranges[] = {{b, system_.HighWater(), b + sys},
                {b + sys, smram_.HighWater(), b + sys + smram},
                {mmioBase_, mmioBase_ + mmioUsed_, mmioBase_ + mmioSize_}};
  for (const auto &r : ranges) {
    uintptr_t used = std::min<uintptr_t>(AlignUp(std::max(r.Used, r.First), kPage), r.End);
    if (used - r.First > kZeroInPlaceLimit) used = r.First;
    if (used > r.First) {
      UnpoisonRange(r.First, used - r.First);
      std::memset(reinterpret_cast<void *>(r.First), 0, used - r.First);
      PoisonRange(r.First, used - r.First);
    }
    if (r.End > used && madvise(reinterpret_cast<void *>(used), r.End - used, MADV_DONTNEED) != 0) return false;
  }
  // A used part over the limit was dropped, not poisoned: its device
  // windows are poisoned here, its live allocations by the caller.
  for (const MmioWindow &w : mmio_) PoisonRange(w.Base, w.Size);
  return true;
}

PhysicalMemory::~PhysicalMemory() {
  // Back to what a fresh mapping is (a loaded image may have left pages
  // read-only): every byte zero and poisoned again, the device windows too
  // (ResetForNextMachine). A kept space is then indistinguishable from a
  // new one.
  if (mprotect(base_, total_, PROT_READ | PROT_WRITE) == 0 && ResetForNextMachine()) {
    system_.PoisonReserved();
    smram_.PoisonReserved();
    if (KeepSpareSpace(total_, base_)) return;
  }
  UnpoisonRange(reinterpret_cast<uintptr_t>(base_), total_);
  munmap(base_, total_);
}

uint8_t *PhysicalMemory::MapMmio(size_t size) {
  std::lock_guard<std::mutex> g(lock_);
  size_t bytes = AlignUp(size == 0 ? 1 : size, kPage);
  // One unmapped page between windows keeps an overrun from reaching the
  // next device.
  if (mmioUsed_ + bytes > mmioSize_) return nullptr;
  uintptr_t p = mmioBase_ + mmioUsed_;
  mmioUsed_ += bytes + kPage;
  UnpoisonRange(p, bytes);
  std::memset(reinterpret_cast<void *>(p), 0xFF, bytes);
  mmio_.push_back({p, bytes});
  return reinterpret_cast<uint8_t *>(p);
}

void PhysicalMemory::PassToOs() {
  std::lock_guard<std::mutex> g(lock_);
  osPages_ = system_.PassToOs();
}

bool PhysicalMemory::OsOwns(uintptr_t address) const {
  auto it = std::upper_bound(osPages_.begin(), osPages_.end(), address,
                             [](uintptr_t a, const std::pair<uintptr_t, uintptr_t> &r) { return a < r.first; });
  return it != osPages_.begin() && address < std::prev(it)->second;
}

std::string PhysicalMemory::Describe(uintptr_t address) const {
  const Arena &arena = smram_.Contains(address) ? smram_ : system_;
  char text[160];
  if (const auto *b = arena.BlockAt(address)) {
    std::snprintf(text, sizeof text, "%s %s of %zu bytes at 0x%llx (offset %llu)",
                  MemoryTypeName(b->second.Type).c_str(), b->second.Kind == AllocKind::Pool ? "pool" : "pages",
                  b->second.Bytes, static_cast<unsigned long long>(b->first),
                  static_cast<unsigned long long>(address - b->first));
    return text;
  }
  return arena.Contains(address) ? "free memory (or a red zone)" : "memory outside system memory and SMRAM";
}

bool PhysicalMemory::InSmram(const void *address, size_t length) const {
  return smram_.Contains(reinterpret_cast<uintptr_t>(address), length);
}

}  // namespace sim
