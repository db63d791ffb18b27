// Simulated physical memory of the host platform.
//
// One host mapping stands for the machine's physical address space; every
// address the drivers see is a real host address inside it, so a check of a
// buffer against SMRAM is a plain address comparison, exactly as on hardware.
// The mapping is reserved with MAP_NORESERVE and only touched pages cost host
// memory, so a large window is cheap.
//
// Layout (from the low end):
//   [ system memory  ]  boot-services pool and pages (AllocatePool/AllocatePages)
//   [ SMRAM (TSEG)   ]  SMM pool and pages (SmmAllocatePool/SmmAllocatePages)
//   [ MMIO window    ]  device windows handed out by MapMmio (memory-mapped flash)
//
// Allocation rules (what a driver may and may not rely on):
//   - Pool blocks are 16-byte aligned, pages 4 KiB aligned.
//   - New memory is filled with kFreshFill, not zero: firmware pool is not
//     zeroed either, and code that reads what it never wrote shows up.
//   - Under AddressSanitizer every byte that is not inside a live allocation is
//     poisoned: each pool block is followed by a red zone, each page run by a
//     guard page, and freed memory stays poisoned until reused. Allocation is
//     next-fit (a roving cursor), so freed memory is reused late and a
//     use-after-free is caught rather than hidden.
//   - Free* of an address that is not the start of a live allocation of the
//     matching kind fails (EFI_INVALID_PARAMETER for pool, EFI_NOT_FOUND for
//     pages) and is counted in BadFrees() for tests to assert on.
//   - Every allocation carries its memory type. In system memory, pool of a
//     type the firmware keeps after exit-boot-services (FirmwareKeeps: runtime
//     services code and data, reserved, ACPI NVS, ...) gets whole pages of its
//     own, as pool of each type does in firmware: a page is then either the
//     operating system's or the firmware's, never both.
//
// The end of boot time (PassToOs, from SmmPlatform::EndBootServices): every
// page of system memory that holds no allocation of a kept type passes to the
// operating system (boot-services code and data, loader code and data, free
// memory, ACPI reclaim memory); OsPages() lists those pages. From then on no
// memory of a kept type can be allocated there: the firmware allocated what
// it keeps while boot services lasted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/uefi_base.h"

namespace sim {

inline constexpr uint8_t kFreshFill = 0xAF;

enum class AllocKind : uint8_t { Pool, Pages };

// Whether the firmware keeps memory of this type once boot services end (the
// UEFI memory map the operating system receives marks it as not its own).
// Boot-services and loader code and data, conventional memory, ACPI reclaim
// memory (the OS's once it has read the tables) and the OS-defined types
// (0x80000000 and above) pass to the OS; every other type stays the firmware's.
bool FirmwareKeeps(EFI_MEMORY_TYPE type);
// "EfiBootServicesData", ..., or "memory type 0x..." for messages.
std::string MemoryTypeName(EFI_MEMORY_TYPE type);

// One allocator over one address range of the mapping.
class Arena {
 public:
  Arena() = default;
  // typedPages: pool of a kept type gets pages of its own (system memory).
  // poisoned: the range is poisoned already (an address space handed on by
  // an earlier PhysicalMemory, see there), so it is not poisoned again.
  void Init(uintptr_t base, size_t size, bool typedPages = false, bool poisoned = false);
  // Poisons every byte this arena has unpoisoned and not poisoned since: the
  // reserved spans of its live allocations. Afterwards the whole range is
  // poisoned, as after Init.
  void PoisonReserved();

  uintptr_t Base() const { return base_; }
  size_t Size() const { return size_; }
  // End of the highest span ever reserved since Init: no allocation has
  // touched memory above it.
  uintptr_t HighWater() const { return highWater_; }
  bool Contains(uintptr_t address, size_t length = 1) const {
    return address >= base_ && length <= size_ && address - base_ <= size_ - length;
  }

  // Returns 0 when there is no room (or, after PassToOs, for a kept type).
  uintptr_t AllocatePool(size_t size, EFI_MEMORY_TYPE type = EfiBootServicesData);
  // maxAddress: the last address the run may cover (AllocateMaxAddress), or
  // UINTPTR_MAX. at != 0: exactly at that page address (AllocateAddress).
  uintptr_t AllocatePages(size_t pages, uintptr_t maxAddress = UINTPTR_MAX, uintptr_t at = 0,
                          EFI_MEMORY_TYPE type = EfiBootServicesData);
  bool FreePool(uintptr_t address);
  bool FreePages(uintptr_t address, size_t pages);

  // Live allocations: start address -> (requested bytes, kind).
  struct Block {
    size_t Bytes;
    AllocKind Kind;
    EFI_MEMORY_TYPE Type = EfiBootServicesData;
  };
  const std::map<uintptr_t, Block> &Live() const { return live_; }
  size_t LiveCount(AllocKind kind) const;
  size_t LiveBytes(AllocKind kind) const;
  // Whether [address, address+length) lies inside one live allocation.
  bool InsideLive(uintptr_t address, size_t length) const;
  // The live allocation holding `address`, or null.
  const std::pair<const uintptr_t, Block> *BlockAt(uintptr_t address) const;

  // Where `pattern` occurs in memory of this arena that was handed out at
  // some time and that no live allocation holds now: freed blocks and pages,
  // red zones and guard pages, the slack behind a block's requested size.
  // Freed memory keeps its bytes (only poisoned), so this is what a later
  // owner of the memory could read: a test asks it whether a secret outlived
  // the buffer that held it. Ascending addresses; a match must lie wholly
  // outside the live allocations.
  std::vector<uintptr_t> FindInFreeMemory(const void *pattern, size_t length) const;

  // The end of boot time: the page runs [first, last) that hold no
  // allocation of a kept type, in address order. Allocations of kept types
  // fail from here on.
  std::vector<std::pair<uintptr_t, uintptr_t>> PassToOs();
  bool PassedToOs() const { return passedToOs_; }

 private:
  // A reserved span: the usable bytes plus the red zone or guard page after.
  struct Span {
    size_t Reserved;
  };
  uintptr_t Reserve(size_t bytes, size_t align, uintptr_t maxEnd, uintptr_t at);
  void Release(uintptr_t address);

  uintptr_t base_ = 0;
  size_t size_ = 0;
  bool typedPages_ = false;
  bool passedToOs_ = false;
  uintptr_t cursor_ = 0;
  uintptr_t highWater_ = 0;  // end of the highest span ever reserved
  std::map<uintptr_t, size_t> free_;  // start -> length, coalesced
  std::map<uintptr_t, Span> spans_;   // start -> reserved length
  std::map<uintptr_t, Block> live_;
};

struct MemoryLayout {
  size_t SystemMemoryBytes = 64u << 20;
  size_t SmramBytes = 32u << 20;
  size_t MmioBytes = 32u << 20;
};

// The address space of a PhysicalMemory that goes is kept for the next one
// of the same size (at most a few are kept, per process), in the state a
// fresh mapping has: readable and writable, every byte zero (the pages a
// machine used cleared in place, the others zero-fill-on-demand again) and,
// under AddressSanitizer, every byte poisoned. A
// new machine then neither maps nor poisons its whole address space again;
// poisoning and unpoisoning the shadow of the default 128 MiB on every
// machine (and every power cycle) was most of what making a machine cost.
class PhysicalMemory {
 public:
  explicit PhysicalMemory(const MemoryLayout &layout = {});
  ~PhysicalMemory();
  PhysicalMemory(const PhysicalMemory &) = delete;
  PhysicalMemory &operator=(const PhysicalMemory &) = delete;

  Arena &System() { return system_; }
  Arena &Smram() { return smram_; }
  const Arena &System() const { return system_; }
  const Arena &Smram() const { return smram_; }

  // Reserves a device window of `size` bytes (rounded up to 4 KiB) in the
  // MMIO range; the bytes are the caller's to fill (0xFF at first). Returns
  // null when the window is exhausted. Windows are never given back.
  uint8_t *MapMmio(size_t size);
  struct MmioWindow {
    uintptr_t Base;
    size_t Size;
  };
  const std::vector<MmioWindow> &MmioWindows() const { return mmio_; }

  // The end of boot time for system memory (see the header comment).
  void PassToOs();
  // The pages of system memory the operating system owns, as runs
  // [first, last); empty while boot services last.
  const std::vector<std::pair<uintptr_t, uintptr_t>> &OsPages() const { return osPages_; }
  bool OsOwns(uintptr_t address) const;
  // What the address holds, for messages: "free memory", or the type and
  // extent of the allocation around it.
  std::string Describe(uintptr_t address) const;

  bool InSmram(const void *address, size_t length = 1) const;
  // Whether [address, address+length) overlaps SMRAM at all.
  // Inline: the buffer validation of every SMI asks it.
  bool OverlapsSmram(const void *address, size_t length) const {
    uintptr_t a = reinterpret_cast<uintptr_t>(address);
    if (length == 0) return false;
    uintptr_t lo = smram_.Base(), hi = smram_.Base() + smram_.Size();
    uintptr_t end = a + length;
    if (end < a) return true;  // wraps: covers everything above a
    return a < hi && end > lo;
  }
  uintptr_t Base() const { return reinterpret_cast<uintptr_t>(base_); }
  size_t Size() const { return total_; }

  unsigned BadFrees() const { return badFrees_; }
  void CountBadFree() { ++badFrees_; }

  std::mutex &Lock() { return lock_; }

 private:
  // Zeroes and poisons the whole space for the next machine (see the class
  // comment); false when the pages could not be dropped.
  bool ResetForNextMachine();

  uint8_t *base_ = nullptr;
  size_t total_ = 0;
  Arena system_;
  Arena smram_;
  uintptr_t mmioBase_ = 0;
  size_t mmioSize_ = 0;
  size_t mmioUsed_ = 0;
  std::vector<MmioWindow> mmio_;
  std::vector<std::pair<uintptr_t, uintptr_t>> osPages_;
  unsigned badFrees_ = 0;
  std::mutex lock_;
};

// AddressSanitizer manual poisoning; no-ops in other builds.
void PoisonRange(uintptr_t address, size_t length);
void UnpoisonRange(uintptr_t address, size_t length);

}  // namespace sim
