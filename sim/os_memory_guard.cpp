#include "sim/os_memory_guard.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace sim {

namespace {

constexpr uintptr_t kPage = 4096;
uintptr_t PageDown(uintptr_t v) { return v & ~(kPage - 1); }
uintptr_t PageUp(uintptr_t v) { return (v + kPage - 1) & ~(kPage - 1); }

// What the fault handler reads: set up before Protecting is raised, left
// alone while it is up.
struct FaultState {
  std::atomic<bool> Protecting{false};
  const std::pair<uintptr_t, uintptr_t> *Runs = nullptr;
  size_t RunCount = 0;
  static constexpr size_t kMaxHits = 256;
  OsMemoryGuard::Hit Hits[kMaxHits];
  std::atomic<size_t> HitCount{0};
};
FaultState gFault;
const OsMemoryGuard *gArmed = nullptr;
struct sigaction gPrevious;
std::once_flag gInstalled;

bool Covered(uintptr_t address) {
  size_t lo = 0, hi = gFault.RunCount;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (address < gFault.Runs[mid].first) hi = mid;
    else if (address >= gFault.Runs[mid].second) lo = mid + 1;
    else return true;
  }
  return false;
}

uintptr_t FaultPc(void *context) {
#if defined(__x86_64__) && defined(__linux__)
  return static_cast<uintptr_t>(static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_RIP]);
#else
  (void)context;
  return 0;
#endif
}

void OnFault(int sig, siginfo_t *info, void *context) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
  if (gFault.Protecting.load(std::memory_order_acquire) && info->si_code == SEGV_ACCERR && Covered(address)) {
    // A write into an OS page: record it, open the page and let the write
    // complete (one record per page and scope).
    if (mprotect(reinterpret_cast<void *>(PageDown(address)), kPage, PROT_READ | PROT_WRITE) == 0) {
      const size_t i = gFault.HitCount.fetch_add(1);
      if (i < FaultState::kMaxHits) gFault.Hits[i] = {address, FaultPc(context)};
      return;
    }
  }
  // Not a write into a protected page: whoever handled the signal before
  // (the sanitizer's report, or the default action once the faulting
  // instruction runs again).
  if (gPrevious.sa_flags & SA_SIGINFO) {
    gPrevious.sa_sigaction(sig, info, context);
  } else if (gPrevious.sa_handler == SIG_DFL || gPrevious.sa_handler == SIG_IGN) {
    signal(sig, SIG_DFL);
  } else {
    gPrevious.sa_handler(sig);
  }
}

void InstallFaultHandler() {
  std::call_once(gInstalled, [] {
    struct sigaction action {};
    action.sa_sigaction = OnFault;
    // SIGSEGV stays blocked while the handler runs: a fault inside it ends
    // the process instead of recursing.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGSEGV, &action, &gPrevious) != 0) {
      std::perror("OsMemoryGuard: sigaction");
      std::abort();
    }
  });
}

// Bytes that may be poisoned for the sanitizer (red zones, free memory):
// read past its checks, one volatile byte at a time.
__attribute__((no_sanitize("address", "thread"))) void ReadRaw(uintptr_t address, size_t length, uint8_t *out) {
  for (size_t i = 0; i < length; ++i) out[i] = *reinterpret_cast<const volatile uint8_t *>(address + i);
}

}  // namespace
}  // namespace sim

// The sanitizers' symbolizer, when the build has one.
extern "C" void __sanitizer_symbolize_pc(void *pc, const char *format, char *out, size_t size) __attribute__((weak));

namespace sim {
namespace {

// "function file:line" of an instruction, or "".
std::string Symbolize(uintptr_t pc) {
  char text[256] = "";
  if (__sanitizer_symbolize_pc != nullptr) {
    // It takes a return address and looks one byte back; a faulting
    // instruction's own address is given one past it.
    __sanitizer_symbolize_pc(reinterpret_cast<void *>(pc + 1), "%f %S", text, sizeof text);
    if (text[0] != 0 && std::strncmp(text, "<null>", 6) != 0) return text;
  }
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(pc), &info) != 0 && info.dli_sname != nullptr) return info.dli_sname;
  return "";
}

OsMemoryWriteHandler &Handler() {
  static OsMemoryWriteHandler handler;
  return handler;
}

}  // namespace

std::string Describe(const OsMemoryWrite &write) {
  char head[96];
  std::snprintf(head, sizeof head, "SMM wrote into memory the operating system owns at 0x%llx",
                static_cast<unsigned long long>(write.Address));
  std::string text = head;
  text += " (" + write.Holds + ")";
  if (write.Pc != 0) {
    char pc[48];
    std::snprintf(pc, sizeof pc, ", by the instruction at 0x%llx", static_cast<unsigned long long>(write.Pc));
    text += pc;
    const std::string where = Symbolize(write.Pc);
    if (!where.empty()) text += " (" + where + ")";
  } else {
    text += ", beside the communication buffer";
  }
  return text + ", during " + write.During;
}

OsMemoryWriteHandler SetOsMemoryWriteHandler(OsMemoryWriteHandler handler) {
  OsMemoryWriteHandler previous = std::move(Handler());
  Handler() = std::move(handler);
  return previous;
}

void ReportOsMemoryWrite(const OsMemoryWrite &write) {
  if (Handler()) {
    Handler()(write);
    return;
  }
  std::fprintf(stderr, "%s\n", Describe(write).c_str());
  std::fflush(nullptr);
  std::abort();
}

OsMemoryGuard::~OsMemoryGuard() {
  if (gArmed != this) return;
  gFault.Protecting.store(false, std::memory_order_release);
  if (depth_ > 0) Protect(PROT_READ | PROT_WRITE, 0, 0);
  gFault.Runs = nullptr;
  gFault.RunCount = 0;
  gArmed = nullptr;
}

void OsMemoryGuard::Arm(const std::vector<std::pair<uintptr_t, uintptr_t>> &pages) {
  InstallFaultHandler();
  pages_ = pages;
  armed_ = true;
  gArmed = this;
  gFault.Runs = pages_.data();
  gFault.RunCount = pages_.size();
}

void OsMemoryGuard::Protect(int prot, uintptr_t skipFirst, uintptr_t skipLast) {
  for (const auto &[first, last] : pages_) {
    auto apply = [&](uintptr_t a, uintptr_t b) {
      if (a < b && mprotect(reinterpret_cast<void *>(a), b - a, prot) != 0) {
        std::perror("OsMemoryGuard: mprotect");
        std::abort();
      }
    };
    if (skipFirst < skipLast && skipFirst < last && skipLast > first) {
      apply(first, std::max(first, skipFirst));
      apply(std::min(last, skipLast), last);
    } else {
      apply(first, last);
    }
  }
}

void OsMemoryGuard::EnterOutermost(const void *exempt, size_t exemptSize) {
  if (gArmed != this) return;
  exemptFirst_ = exemptLast_ = 0;
  around_.clear();
  const uintptr_t b = reinterpret_cast<uintptr_t>(exempt), e = b + exemptSize;
  if (exempt != nullptr && exemptSize != 0 && e > b) {
    exemptFirst_ = PageDown(b);
    exemptLast_ = PageUp(e);
    // Each piece lies on one page; only OS pages are read (the buffer may
    // be anywhere, SMRAM or unmapped memory included).
    for (auto [a, z] : {std::pair<uintptr_t, uintptr_t>{exemptFirst_, b}, {e, exemptLast_}}) {
      if (a >= z || !Covered(a)) continue;
      std::vector<uint8_t> bytes(z - a);
      ReadRaw(a, bytes.size(), bytes.data());
      around_.push_back({a, std::move(bytes)});
    }
  }
  gFault.HitCount.store(0);
  Protect(PROT_READ, exemptFirst_, exemptLast_);
  gFault.Protecting.store(true, std::memory_order_release);
}

std::vector<OsMemoryGuard::Hit> OsMemoryGuard::LeaveOutermost() {
  if (gArmed != this) return {};
  gFault.Protecting.store(false, std::memory_order_release);
  Protect(PROT_READ | PROT_WRITE, 0, 0);
  std::vector<Hit> hits(gFault.Hits, gFault.Hits + std::min(gFault.HitCount.load(), FaultState::kMaxHits));
  std::sort(hits.begin(), hits.end(), [](const Hit &a, const Hit &b) { return a.Address < b.Address; });
  for (const auto &[at, before] : around_) {
    std::vector<uint8_t> now(before.size());
    ReadRaw(at, now.size(), now.data());
    auto diff = std::mismatch(before.begin(), before.end(), now.begin());
    if (diff.first == before.end()) continue;
    const uintptr_t address = at + (diff.first - before.begin());
    if (Covered(address)) hits.push_back({address, 0});
  }
  around_.clear();
  return hits;
}

}  // namespace sim
