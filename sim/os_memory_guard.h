// Catches SMM code writing into memory the operating system owns.
//
// After exit-boot-services the pages of system memory that PhysicalMemory
// hands to the OS (PhysicalMemory::OsPages) are the OS's: whatever SMM code
// writes there lands in memory the OS may have reused. SmmPlatform opens an
// SMM scope around every piece of SMM code it runs (an SMI, a software SMI,
// an SMM protocol notification); while the outermost scope is open the OS
// pages are read-only (mprotect), so every write SMM code makes into them
// faults, whichever way it is made: CopyMem, a plain store, a store from a
// processor-model thread. The fault handler records the address and the
// writing instruction, opens that page for the rest of the scope (the write
// then completes, so one record per page and scope) and returns.
//
// The communication buffer of an SMI is OS memory the OS asked SMM to write:
// its pages stay writable, and the bytes that share its first and last page
// are compared at the end of the scope instead (a record without an
// instruction address).
//
// At the end of the outermost scope every new record goes to the handler set
// with SetOsMemoryWriteHandler. Without one the record is printed and the
// process aborts: a test that lets SMM write into OS memory fails, whether or
// not it thought of looking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace sim {

struct OsMemoryWrite {
  uintptr_t Address = 0;  // the first byte written (per page and SMM scope)
  uintptr_t Pc = 0;       // the writing instruction; 0 when found by comparison
  std::string During;     // the SMM code that ran ("SMI for handler type ...")
  std::string Holds;      // what the OS memory held (PhysicalMemory::Describe)
};

// "SMM wrote into memory the operating system owns: ..." on one line.
std::string Describe(const OsMemoryWrite &write);

// Replaces the process-wide handler of new records; returns the previous one.
// An empty handler restores the default (print, then abort).
using OsMemoryWriteHandler = std::function<void(const OsMemoryWrite &)>;
OsMemoryWriteHandler SetOsMemoryWriteHandler(OsMemoryWriteHandler handler);
// Calls the current handler.
void ReportOsMemoryWrite(const OsMemoryWrite &write);

// The page protection of one platform's OS pages. One guard is armed at a
// time in the process (the platform is a singleton); a guard that is not
// armed does nothing.
class OsMemoryGuard {
 public:
  OsMemoryGuard() = default;
  ~OsMemoryGuard();
  OsMemoryGuard(const OsMemoryGuard &) = delete;
  OsMemoryGuard &operator=(const OsMemoryGuard &) = delete;

  // From now on Enter/Leave protect these page runs [first, last).
  void Arm(const std::vector<std::pair<uintptr_t, uintptr_t>> &pages);
  bool Armed() const { return armed_; }

  struct Hit {
    uintptr_t Address;
    uintptr_t Pc;
  };
  // Opens an SMM scope; nested scopes only count. `exempt`: the SMI's
  // communication buffer (may be null).
  // Inline up to the armed test: every SMI opens and closes a scope, and
  // before exit-boot-services (no guard armed) that is all it does.
  void Enter(const void *exempt = nullptr, size_t exemptSize = 0) {
    if (depth_++ > 0 || !armed_) return;
    EnterOutermost(exempt, exemptSize);
  }
  // Closes a scope; at the outermost one the pages become writable again
  // and the writes found since its Enter are returned.
  std::vector<Hit> Leave() {
    if (depth_ == 0 || --depth_ > 0 || !armed_) return {};
    return LeaveOutermost();
  }

 private:
  void EnterOutermost(const void *exempt, size_t exemptSize);
  std::vector<Hit> LeaveOutermost();
  void Protect(int prot, uintptr_t skipFirst, uintptr_t skipLast);

  bool armed_ = false;
  unsigned depth_ = 0;
  std::vector<std::pair<uintptr_t, uintptr_t>> pages_;
  // The bytes around the communication buffer on its first and last page,
  // as they were at Enter: {address, bytes}.
  std::vector<std::pair<uintptr_t, std::vector<uint8_t>>> around_;
  uintptr_t exemptFirst_ = 0, exemptLast_ = 0;  // its pages
};

}  // namespace sim
