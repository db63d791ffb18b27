// Contracts of the simulated SMM platform that the drivers and the other
// simulator parts rely on.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#if defined(__has_include)
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#endif

#include "platform/guids.h"
#include "platform/platform_refs.h"
#include "sim/physical_memory.h"
#include "sim/smm_platform.h"
#include "sim/varstore_binding.h"
#include "startup/varstore_context.h"

namespace {

using sim::Service;
using sim::SmmPlatform;

// Drives a simulated SMM machine through the same boot services, SMST and protocol pointers that
// drivers call, and checks the returned statuses, memory contents and callback order. Tests built
// on the fixture get a new machine apiece, while those that need special options, two machines in
// a row or a bare memory object build their own. Firmware callbacks are plain functions, so they
// report through namespace-level variables, and a test that reads a shared trace empties it first.
// Refused calls are checked as closely as successful ones, often followed by a proof that the
// refusal changed nothing.
constexpr EFI_GUID kGuidA = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kGuidB = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {8, 7, 6, 5, 4, 3, 2, 1}};

// Compares raw bytes. That is exact for EFI_GUID, whose 4 + 2 + 2 + 8 bytes fill the structure
// without padding.
bool Same(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// GoogleTest builds a new fixture object for each test, so no allocation, protocol or handler
// carries over from one to the next. A second platform cannot be constructed while this one lives,
// so a test that wants its own options has to use TEST rather than TEST_F.
class PlatformTest : public ::testing::Test {
 protected:
  SmmPlatform p;
  // The two table pointers are read from p while the fixture is being constructed. Members are
  // initialised in declaration order, so p has to stay above them.
  EFI_BOOT_SERVICES *bs = p.BootServices();
  EFI_SMM_SYSTEM_TABLE2 *smst = p.Smst();
};

// ---- Memory -------------------------------------------------------------------

TEST_F(PlatformTest, AllocatorsPlaceMemoryInsideOrOutsideSmram) {
  // One allocator to try: Smram picks the SMST over the boot services, and Pages picks the page
  // calls over the pool calls.
  struct Case {
    const char *Name;
    bool Smram;
    bool Pages;
  };
  const Case cases[] = {{"boot pool", false, false},
                        {"boot pages", false, true},
                        {"smm pool", true, false},
                        {"smm pages", true, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    // The sizes cover a single byte, a small block, one byte more than a page and a large block.
    // Rounded up to 4 KiB pages, 0x1001 takes 2 pages and 0x30000 takes 48.
    for (UINTN size : {UINTN{1}, UINTN{24}, UINTN{0x1001}, UINTN{0x30000}}) {
      void *ptr = nullptr;
      EFI_PHYSICAL_ADDRESS addr = 0;
      EFI_STATUS s;
      if (c.Pages) {
        UINTN pages = EFI_SIZE_TO_PAGES(size);
        s = c.Smram ? smst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, pages, &addr)
                    : bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, pages, &addr);
        // Simulated physical addresses are real addresses in this process, so the cast alone makes
        // the page usable.
        ptr = reinterpret_cast<void *>(addr);
        ASSERT_EQ(s, EFI_SUCCESS);
        EXPECT_EQ(addr % EFI_PAGE_SIZE, 0u);
      } else {
        s = c.Smram ? smst->SmmAllocatePool(EfiRuntimeServicesData, size, &ptr)
                    : bs->AllocatePool(EfiBootServicesData, size, &ptr);
        ASSERT_EQ(s, EFI_SUCCESS);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(ptr) % 8, 0u);
      }
      // The whole block, first to last byte, is on one side of the boundary.
      EXPECT_EQ(p.InSmram(ptr, size), c.Smram);
      // InSmram asks whether the block lies in SMRAM, this one whether it touches it. For a block
      // wholly on one side the two must agree; a block straddling the boundary would make them
      // differ.
      EXPECT_EQ(p.Memory().OverlapsSmram(ptr, size), c.Smram);
      auto *b = static_cast<uint8_t *>(ptr);
      // Fresh memory carries a known fill from all four allocators, so a driver that reads before
      // it writes meets the same bytes on each run. Checking the first and the last requested byte
      // shows that the fill spans the block.
      EXPECT_EQ(b[0], sim::kFreshFill);
      EXPECT_EQ(b[size - 1], sim::kFreshFill);
      std::memset(ptr, 0, size);  // writable to the last byte
      if (c.Pages) {
        UINTN pages = EFI_SIZE_TO_PAGES(size);
        EXPECT_EQ(c.Smram ? smst->SmmFreePages(addr, pages) : bs->FreePages(addr, pages), EFI_SUCCESS);
        // The second free must fail without harm. The page calls report an unknown range as
        // EFI_NOT_FOUND, whereas the pool calls below report an unknown pointer as
        // EFI_INVALID_PARAMETER.
        EXPECT_EQ(c.Smram ? smst->SmmFreePages(addr, pages) : bs->FreePages(addr, pages), EFI_NOT_FOUND);
      } else {
        EXPECT_EQ(c.Smram ? smst->SmmFreePool(ptr) : bs->FreePool(ptr), EFI_SUCCESS);
        EXPECT_EQ(c.Smram ? smst->SmmFreePool(ptr) : bs->FreePool(ptr), EFI_INVALID_PARAMETER);
      }
    }
  }
  // Four allocators times four sizes give 16 second frees, and the successful first frees must not
  // be counted.
  EXPECT_EQ(p.Memory().BadFrees(), 16u);  // each second free above
}

TEST_F(PlatformTest, AllocatorsRefuseWrongTypesAndForeignFrees) {
  // The counts are taken before the first call and compared at the end, so blocks the machine
  // already holds for itself do not disturb the leak check.
  const size_t liveBoot = p.Memory().System().Live().size(), liveSmram = p.Memory().Smram().Live().size();
  void *ptr = nullptr;
  EFI_PHYSICAL_ADDRESS a = 0;
  // SMRAM holds runtime code and data only.
  EXPECT_EQ(smst->SmmAllocatePool(EfiBootServicesData, 16, &ptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(smst->SmmAllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &a), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->AllocatePool(EfiConventionalMemory, 16, &ptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 16, nullptr), EFI_INVALID_PARAMETER);
  // A block freed through the other allocator is refused and stays allocated.
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 16, &ptr), EFI_SUCCESS);
  EXPECT_EQ(smst->SmmFreePool(ptr), EFI_INVALID_PARAMETER);
  // The pointer is one past the end of the 16-byte block. It is not the start of an allocation, so
  // it is refused, and the real pointer can still be freed afterwards.
  EXPECT_EQ(bs->FreePool(static_cast<uint8_t *>(ptr) + 16), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->FreePool(ptr), EFI_SUCCESS);
  // Pages freed with another count are refused.
  ASSERT_EQ(smst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 3, &a), EFI_SUCCESS);
  // The two refusals differ: an aligned address with the wrong count is EFI_NOT_FOUND, while a + 1
  // is not page aligned and so is EFI_INVALID_PARAMETER. The final free with 3 pages succeeds only
  // if neither attempt released part of the range.
  EXPECT_EQ(smst->SmmFreePages(a, 2), EFI_NOT_FOUND);
  EXPECT_EQ(smst->SmmFreePages(a + 1, 3), EFI_INVALID_PARAMETER);
  EXPECT_EQ(smst->SmmFreePages(a, 3), EFI_SUCCESS);
  // More than SMRAM holds.
  EXPECT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, p.Memory().Smram().Size(), &ptr), EFI_OUT_OF_RESOURCES);
  // Sizes whose alignment and red zone wrap round past SIZE_MAX: refused,
  // never a small block that the caller then overruns.
  for (UINTN huge : {~UINTN(0), ~UINTN(0) - 15, ~UINTN(0) - 16, ~UINTN(0) - 31, UINTN(1) << 63}) {
    // Set back to null for each size, because the check at the end of the round wants to see that
    // neither refused call handed out a pointer.
    ptr = nullptr;
    EXPECT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, huge, &ptr), EFI_OUT_OF_RESOURCES) << huge;
    EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, huge, &ptr), EFI_OUT_OF_RESOURCES) << huge;
    EXPECT_EQ(ptr, nullptr);
  }
  // With 64-bit UINTN and 4 KiB pages this is 2^52 pages, whose byte count is 2^64 and wraps to 0.
  // A page count multiplied without a range check would look like an empty request.
  EXPECT_EQ(smst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, ~UINTN(0) / EFI_PAGE_SIZE + 1, &a),
            EFI_OUT_OF_RESOURCES);
  // Nothing leaked and nothing lost by the refused calls.
  EXPECT_EQ(p.Memory().System().Live().size(), liveBoot);
  EXPECT_EQ(p.Memory().Smram().Live().size(), liveSmram);
}

TEST_F(PlatformTest, PagesAtAnAddressAndBelowAMaximum) {
  EFI_PHYSICAL_ADDRESS first = 0;
  // This allocate and free pair is a probe. It finds an address that is known to be available,
  // which the AllocateAddress request then asks for by value.
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &first), EFI_SUCCESS);
  ASSERT_EQ(bs->FreePages(first, 2), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS at = first;
  EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiBootServicesData, 2, &at), EFI_SUCCESS);
  EXPECT_EQ(at, first);
  EFI_PHYSICAL_ADDRESS again = first;
  // The address is now occupied, so even a request for one of its two pages has to fail rather
  // than move elsewhere.
  EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &again), EFI_NOT_FOUND);
  EFI_PHYSICAL_ADDRESS max = p.Memory().System().Base() - 1;  // below all memory
  EXPECT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &max), EFI_NOT_FOUND);
  // AllocateMaxAddress takes the highest address the block may touch, inclusive, hence the - 1.
  // The same variable returns the chosen address, so the check after the call works the limit out
  // again from the arena.
  max = p.Memory().System().Base() + p.Memory().System().Size() - 1;
  EXPECT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &max), EFI_SUCCESS);
  EXPECT_LE(max + EFI_PAGE_SIZE - 1, p.Memory().System().Base() + p.Memory().System().Size() - 1);
}
// Freed SMM pool keeps its bytes (poisoned, not cleared), and a test can ask
// where a secret stayed behind: in a freed block or a freed page, but not in
// a live allocation (its owner's business) and not once the block was wiped
// before it was freed.
TEST_F(PlatformTest, FreedSmramCanBeSearchedForWhatItStillHolds) {
  const uint8_t secret[8] = {0xC3, 0x5A, 0x17, 0xE2, 0x88, 0x09, 0x6B, 0xD4};
  const sim::Arena &smram = p.Memory().Smram();
  // Allocates a block and plants the pattern at the given offset. A failed ASSERT inside a lambda
  // leaves the lambda, not the test, so the copy is skipped but the calling test goes on.
  auto place = [&](void **block, size_t size, size_t offset) {
    ASSERT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, size, block), EFI_SUCCESS);
    std::memcpy(static_cast<uint8_t *>(*block) + offset, secret, sizeof secret);
  };
  void *kept = nullptr, *freed = nullptr, *wiped = nullptr;
  // The three blocks have different fates: one stays live, one is freed with the pattern in it and
  // one is wiped first. The odd offsets 3 and 17 make sure that the search does not depend on
  // alignment.
  place(&kept, 32, 3);
  place(&freed, 40, 17);
  place(&wiped, 24, 0);
  EXPECT_TRUE(smram.FindInFreeMemory(secret, sizeof secret).empty()) << "live blocks are not searched";
  ASSERT_EQ(smst->SmmFreePool(freed), EFI_SUCCESS);
  std::memset(wiped, 0, 24);
  ASSERT_EQ(smst->SmmFreePool(wiped), EFI_SUCCESS);
  // Exactly one hit is expected, at the address of the pattern itself rather than at the start of
  // its block.
  EXPECT_EQ(smram.FindInFreeMemory(secret, sizeof secret),
            std::vector<uintptr_t>{reinterpret_cast<uintptr_t>(freed) + 17});
  // Freed pages are searched too; the live block still is not.
  EFI_PHYSICAL_ADDRESS page = 0;
  ASSERT_EQ(smst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 1, &page), EFI_SUCCESS);
  // The pattern fills the last 8 bytes of the page, offsets 4088 to 4095, so a search that stopped
  // short of the page end would miss it.
  std::memcpy(reinterpret_cast<uint8_t *>(page) + EFI_PAGE_SIZE - sizeof secret, secret, sizeof secret);
  EXPECT_EQ(smram.FindInFreeMemory(secret, sizeof secret).size(), 1u);
  ASSERT_EQ(smst->SmmFreePages(page, 1), EFI_SUCCESS);
  // The vectors are compared in order, so the pool hit has to come before the page hit.
  EXPECT_EQ(smram.FindInFreeMemory(secret, sizeof secret),
            (std::vector<uintptr_t>{reinterpret_cast<uintptr_t>(freed) + 17,
                                    static_cast<uintptr_t>(page) + EFI_PAGE_SIZE - sizeof secret}));
  // Freeing the block that was live until now exposes its copy too, which makes three hits: the
  // first freed block, the page and this one.
  ASSERT_EQ(smst->SmmFreePool(kept), EFI_SUCCESS);
  EXPECT_EQ(smram.FindInFreeMemory(secret, sizeof secret).size(), 3u);
}


// A machine's address space goes to the next machine of its size, which must
// not be able to tell: what the first one left behind (a secret in a freed
// block's slack, a live block, a device window) neither reads back nor stays
// addressable.
TEST(PhysicalMemoryReuse, TheNextMachineFindsAFreshAddressSpace) {
  // Both machines are built from this one layout, because an address space is handed on to a
  // machine of the same size. The three sizes are 1 MiB each.
  const sim::MemoryLayout layout{1u << 20, 1u << 20, 1u << 20};
  const uint8_t secret[8] = {0x3C, 0xA5, 0x71, 0x2E, 0x88, 0x90, 0xB6, 0x4D};
  // Kept as integers outside the inner scope, since the addresses are looked at again after the
  // first machine is gone.
  uintptr_t live = 0, window = 0;
  {
    sim::PhysicalMemory first(layout);
    // The block is 40 bytes long so that the pattern, at bytes 17 to 24, lies beyond the 8 bytes
    // requested later from the second machine.
    const uintptr_t freed = first.Smram().AllocatePool(40);
    live = first.Smram().AllocatePool(24);
    ASSERT_NE(freed, 0u);
    ASSERT_NE(live, 0u);
    std::memcpy(reinterpret_cast<void *>(freed + 17), secret, sizeof secret);
    std::memcpy(reinterpret_cast<void *>(live), secret, sizeof secret);
    ASSERT_TRUE(first.Smram().FreePool(freed));
    // Confirms that the first machine really leaves the pattern behind. Without this, an empty
    // search on the second machine would prove nothing.
    ASSERT_EQ(first.Smram().FindInFreeMemory(secret, sizeof secret).size(), 1u);
    uint8_t *w = first.MapMmio(4096);
    ASSERT_NE(w, nullptr);
    std::memcpy(w, secret, sizeof secret);
    window = reinterpret_cast<uintptr_t>(w);
  }
  // The first machine was destroyed at the closing brace above, so its address space can be taken
  // over here.
  sim::PhysicalMemory next(layout);
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the sanitizer through __has_feature and GCC by defining __SANITIZE_ADDRESS__.
// Either one enables the poison checks below.
#define REUSE_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(REUSE_TEST_ASAN)
  // The second machine may be placed elsewhere. The old addresses say something about it only if
  // they fall within its own range, so the poison checks are skipped otherwise.
  if (next.Base() <= live && live < next.Base() + next.Size()) {
    EXPECT_TRUE(__asan_address_is_poisoned(reinterpret_cast<void *>(live))) << "the old live block";
    EXPECT_TRUE(__asan_address_is_poisoned(reinterpret_cast<void *>(window))) << "the old device window";
  }
#endif
  // A small block where the freed one began: its slack is what the old
  // block held behind the new requested size.
  const uintptr_t block = next.Smram().AllocatePool(8);
  ASSERT_NE(block, 0u);
  // The block is freed at once because FindInFreeMemory looks at freed blocks and not at live
  // ones.
  ASSERT_TRUE(next.Smram().FreePool(block));
  // Has the same size as the block that was still live when the first machine ended, and the
  // comparison below makes sure that it does not begin with that block's content.
  const uintptr_t still = next.Smram().AllocatePool(24);
  ASSERT_NE(still, 0u);
  EXPECT_TRUE(next.Smram().FindInFreeMemory(secret, sizeof secret).empty());
  EXPECT_NE(std::memcmp(reinterpret_cast<void *>(still), secret, sizeof secret), 0);
  uint8_t *w = next.MapMmio(4096);
  ASSERT_NE(w, nullptr);
  // Bytes 0 and 7 are the two ends of what the first machine wrote into its window. They would
  // read 0x3C and 0x4D if the old content had survived.
  EXPECT_EQ(w[0], 0xFF);
  EXPECT_EQ(w[7], 0xFF);
}

TEST_F(PlatformTest, SmramCapabilitiesDescribeTheSmramAllocator) {
  auto *access = static_cast<EFI_SMM_ACCESS2_PROTOCOL *>(p.FindBootProtocol(gEfiSmmAccess2ProtocolGuid));
  ASSERT_NE(access, nullptr);
  UINTN size = 0;
  // The usual two-step query: a zero size and no buffer yield the needed byte count, and the
  // second call fills a buffer of that size.
  EXPECT_EQ(access->GetCapabilities(access, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  ASSERT_EQ(size % sizeof(EFI_SMRAM_DESCRIPTOR), 0u);
  std::vector<EFI_SMRAM_DESCRIPTOR> map(size / sizeof(EFI_SMRAM_DESCRIPTOR));
  ASSERT_EQ(access->GetCapabilities(access, &size, map.data()), EFI_SUCCESS);
  void *block = nullptr;
  ASSERT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, 64, &block), EFI_SUCCESS);
  // Tests the start first and then the distance from it. The subtraction cannot wrap once a is at
  // or above the start, and no start + size sum is formed that could overflow.
  auto inRanges = [&](const void *q) {
    auto a = reinterpret_cast<uintptr_t>(q);
    for (auto &d : map)
      if (a >= d.PhysicalStart && a - d.PhysicalStart < d.PhysicalSize) return true;
    return false;
  };
  EXPECT_TRUE(inRanges(block));
  EXPECT_TRUE(inRanges(smst));  // the SMST itself lives in SMRAM
  EXPECT_FALSE(inRanges(p.SystemTable()));
  void *boot = p.AllocateBootPool(64);
  EXPECT_FALSE(inRanges(boot));
}

TEST(PlatformSmramRanges, SeveralDescriptorsCoverSmramWithoutGaps) {
  sim::SmmPlatformOptions o;
  o.SmramRangeCount = 3;
  SmmPlatform p(o);
  const auto &d = p.SmramDescriptors();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].PhysicalStart, p.Memory().Smram().Base());
  // Each range has to begin where the one before it ends. Together with the fixed first start and
  // last end, this rules out both gaps and overlaps.
  for (size_t i = 1; i < d.size(); ++i) EXPECT_EQ(d[i].PhysicalStart, d[i - 1].PhysicalStart + d[i - 1].PhysicalSize);
  EXPECT_EQ(d[2].PhysicalStart + d[2].PhysicalSize, p.Memory().Smram().Base() + p.Memory().Smram().Size());
}

TEST(PlatformSingleton, OnlyOnePlatformAtATime) {
  {
    SmmPlatform p;
    EXPECT_EQ(SmmPlatform::Active(), &p);
    // The constructor throws while another platform lives. The failed attempt must not replace or
    // clear the active pointer, which the next line checks.
    EXPECT_THROW(SmmPlatform second, std::logic_error);
    EXPECT_EQ(SmmPlatform::Active(), &p);
  }
  // Leaving the scope destroyed the platform, and its destruction has to clear the active pointer
  // or the next construction would throw.
  EXPECT_EQ(SmmPlatform::Active(), nullptr);
  SmmPlatform again;  // a power cycle: a fresh machine
  EXPECT_EQ(SmmPlatform::Active(), &again);
}

#if defined(__SANITIZE_ADDRESS__)
TEST(PlatformMemoryDeathTest, ReadsPastABlockAreCaught) {
  // The threadsafe style runs the test again in a new process instead of continuing from a plain
  // fork, and the platforms are built inside the dying statements, so the parent never holds one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Index 20 is the first byte after a 20-byte request, although 8-byte alignment would round the
  // block up to 24. The read must be caught in that rounding gap, and volatile keeps the compiler
  // from dropping it.
  EXPECT_DEATH(
      {
        SmmPlatform p;
        void *b = nullptr;
        p.Smst()->SmmAllocatePool(EfiRuntimeServicesData, 20, &b);
        volatile uint8_t x = static_cast<volatile uint8_t *>(b)[20];
        (void)x;
      },
      "use-after-poison|unknown-crash");
  // The pointer stays readable to the processor after the free, so it is the poisoning of freed
  // pool that has to stop this read.
  EXPECT_DEATH(
      {
        SmmPlatform p;
        void *b = nullptr;
        p.BootServices()->AllocatePool(EfiBootServicesData, 32, &b);
        p.BootServices()->FreePool(b);
        volatile uint8_t x = static_cast<volatile uint8_t *>(b)[0];
        (void)x;
      },
      "use-after-poison|unknown-crash");
}
#endif

// ---- Protocols and notifications ----------------------------------------------

std::vector<std::string> gNotes;
// A notification function receives no context argument, so what it saw has to be left in variables
// that the test can reach.
void *gSeenInterface = nullptr;
EFI_HANDLE gSeenHandle = nullptr;
void *gLateRegistration = nullptr;

EFI_STATUS EFIAPI NoteFirst(const EFI_GUID *, VOID *iface, EFI_HANDLE h) {
  gNotes.push_back("first");
  gSeenInterface = iface;
  gSeenHandle = h;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI NoteLate(const EFI_GUID *, VOID *, EFI_HANDLE) {
  gNotes.push_back("late");
  return EFI_SUCCESS;
}
// Registers NoteLate while the notifications for an install are still being delivered. It finds
// the machine through Active() because its arguments carry no pointer to it.
EFI_STATUS EFIAPI NoteSecond(const EFI_GUID *g, VOID *, EFI_HANDLE) {
  gNotes.push_back("second");
  // A notification registered from inside a callback sees later installs only.
  SmmPlatform::Active()->Smst()->SmmRegisterProtocolNotify(g, NoteLate, &gLateRegistration);
  return EFI_SUCCESS;
}

TEST_F(PlatformTest, SmmNotificationsRunInRegistrationOrderForLaterInstallsOnly) {
  gNotes.clear();
  int ifaceA = 1, ifaceA2 = 2, ifaceB = 3;
  EFI_HANDLE existing = nullptr;
  // Installed before anything is registered, to show later that a registration does not look back
  // at existing interfaces.
  ASSERT_EQ(smst->SmmInstallProtocolInterface(&existing, &kGuidA, EFI_NATIVE_INTERFACE, &ifaceA), EFI_SUCCESS);
  void *r1 = nullptr, *r2 = nullptr;
  ASSERT_EQ(smst->SmmRegisterProtocolNotify(&kGuidA, NoteFirst, &r1), EFI_SUCCESS);
  ASSERT_EQ(smst->SmmRegisterProtocolNotify(&kGuidA, NoteSecond, &r2), EFI_SUCCESS);
  EXPECT_TRUE(gNotes.empty()) << "registration must not report installs made before it";

  EFI_HANDLE h = nullptr;
  ASSERT_EQ(smst->SmmInstallProtocolInterface(&h, &kGuidB, EFI_NATIVE_INTERFACE, &ifaceB), EFI_SUCCESS);
  EXPECT_TRUE(gNotes.empty()) << "other GUIDs do not notify";
  // The handle already carries kGuidB, so this adds a second protocol to it. NoteSecond registers
  // NoteLate during this delivery, yet "late" must be missing from the trace of this same install.
  ASSERT_EQ(smst->SmmInstallProtocolInterface(&h, &kGuidA, EFI_NATIVE_INTERFACE, &ifaceA2), EFI_SUCCESS);
  EXPECT_EQ(gNotes, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(gSeenInterface, &ifaceA2);
  EXPECT_EQ(gSeenHandle, h);

  // Unhooking the first leaves the others, the late one now included.
  ASSERT_EQ(smst->SmmRegisterProtocolNotify(&kGuidA, nullptr, &r1), EFI_SUCCESS);
  // A null function means unhook, and the registration value names which one. Once it has been
  // removed, the same value is unknown.
  EXPECT_EQ(smst->SmmRegisterProtocolNotify(&kGuidA, nullptr, &r1), EFI_NOT_FOUND);
  gNotes.clear();
  EFI_HANDLE h2 = nullptr;
  ASSERT_EQ(smst->SmmInstallProtocolInterface(&h2, &kGuidA, EFI_NATIVE_INTERFACE, &ifaceA), EFI_SUCCESS);
  // NoteLate now takes part, after NoteSecond, in the order of registration. NoteFirst is gone
  // from the trace because it was unhooked.
  EXPECT_EQ(gNotes, (std::vector<std::string>{"second", "late"}));
}

TEST_F(PlatformTest, InstallLocateAndHandleRules) {
  int a = 1, b = 2;
  // The boot and SMM calls share their signatures, so one table of function pointers lets the same
  // rules run against both databases.
  struct Db {
    const char *Name;
    EFI_INSTALL_PROTOCOL_INTERFACE Install;
    EFI_LOCATE_PROTOCOL Locate;
    EFI_HANDLE_PROTOCOL Handle;
    EFI_LOCATE_HANDLE LocateHandle;
  };
  const Db dbs[] = {{"boot", bs->InstallProtocolInterface, bs->LocateProtocol, bs->HandleProtocol, bs->LocateHandle},
                    {"smm", smst->SmmInstallProtocolInterface, smst->SmmLocateProtocol, smst->SmmHandleProtocol,
                     smst->SmmLocateHandle}};
  // The two databases must be separate: the boot round leaves kGuidA installed, and the SMM round
  // still begins by expecting EFI_NOT_FOUND for it.
  for (const Db &d : dbs) {
    SCOPED_TRACE(d.Name);
    // Starts out non-null so that the check after the failed lookup shows that the call itself
    // cleared it.
    void *found = &a;
    EXPECT_EQ(d.Locate(&kGuidA, nullptr, &found), EFI_NOT_FOUND);
    EXPECT_EQ(found, nullptr);
    EFI_HANDLE h1 = nullptr, h2 = nullptr;
    ASSERT_EQ(d.Install(&h1, &kGuidA, EFI_NATIVE_INTERFACE, &a), EFI_SUCCESS);
    ASSERT_NE(h1, nullptr);
    EXPECT_EQ(d.Install(&h1, &kGuidA, EFI_NATIVE_INTERFACE, &b), EFI_INVALID_PARAMETER);  // twice on one handle
    EXPECT_EQ(d.Install(nullptr, &kGuidA, EFI_NATIVE_INTERFACE, &b), EFI_INVALID_PARAMETER);
    ASSERT_EQ(d.Install(&h1, &kGuidB, EFI_NATIVE_INTERFACE, &b), EFI_SUCCESS);  // same handle, other GUID
    ASSERT_EQ(d.Install(&h2, &kGuidA, EFI_NATIVE_INTERFACE, &b), EFI_SUCCESS);  // new handle
    EXPECT_NE(h1, h2);
    ASSERT_EQ(d.Locate(&kGuidA, nullptr, &found), EFI_SUCCESS);
    EXPECT_EQ(found, &a);  // the first installed
    EXPECT_EQ(d.Handle(h1, &kGuidB, &found), EFI_SUCCESS);
    EXPECT_EQ(found, &b);
    // A real handle without the protocol gives EFI_UNSUPPORTED, whereas a pointer that is no
    // handle at all gives EFI_INVALID_PARAMETER below.
    EXPECT_EQ(d.Handle(h2, &kGuidB, &found), EFI_UNSUPPORTED);
    int notAHandle = 0;
    EXPECT_EQ(d.Handle(&notAHandle, &kGuidB, &found), EFI_INVALID_PARAMETER);
    UINTN size = 0;
    // The size is counted in bytes, not handles. Two handles carry kGuidA, so the first call has
    // to report twice the size of a handle, and the second returns them in the order they were
    // created.
    EXPECT_EQ(d.LocateHandle(ByProtocol, &kGuidA, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
    EFI_HANDLE list[2] = {};
    EXPECT_EQ(d.LocateHandle(ByProtocol, &kGuidA, nullptr, &size, list), EFI_SUCCESS);
    EXPECT_EQ(list[0], h1);
    EXPECT_EQ(list[1], h2);
  }
  // LocateHandleBuffer hands out a boot-services pool block the caller frees.
  UINTN n = 0;
  EFI_HANDLE *buf = nullptr;
  ASSERT_EQ(bs->LocateHandleBuffer(ByProtocol, &kGuidA, nullptr, &n, &buf), EFI_SUCCESS);
  EXPECT_EQ(n, 2u);
  EXPECT_FALSE(p.InSmram(buf));
  EXPECT_EQ(bs->FreePool(buf), EFI_SUCCESS);
  EXPECT_EQ(bs->LocateHandleBuffer(ByProtocol, &kGuidB, nullptr, &n, &buf), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePool(buf), EFI_SUCCESS);
  constexpr EFI_GUID kNone = {0x99, 0, 0, {}};
  EXPECT_EQ(bs->LocateHandleBuffer(ByProtocol, &kNone, nullptr, &n, &buf), EFI_NOT_FOUND);
}

int gEventFires = 0;
// The context must point to an int that is still alive whenever the event fires.
void EFIAPI CountFire(EFI_EVENT, VOID *ctx) {
  ++gEventFires;
  ++*static_cast<int *>(ctx);
}

TEST_F(PlatformTest, BootNotificationSignalsItsEventAndQueuesEachNewInterface) {
  int fires = 0;
  EFI_EVENT ev = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountFire, &fires, &ev), EFI_SUCCESS);
  void *reg = nullptr;
  ASSERT_EQ(bs->RegisterProtocolNotify(&kGuidA, ev, &reg), EFI_SUCCESS);
  int x = 1, y = 2;
  void *found = nullptr;
  // A lookup with a registration returns interfaces installed after that registration. None has
  // arrived yet, so there is nothing to find.
  EXPECT_EQ(bs->LocateProtocol(&kGuidA, reg, &found), EFI_NOT_FOUND);
  ASSERT_EQ(p.InstallBootProtocol(kGuidA, &x), EFI_SUCCESS);
  ASSERT_EQ(p.InstallBootProtocol(kGuidA, &y), EFI_SUCCESS);
  EXPECT_EQ(fires, 2);
  // Both installs happened before the first lookup, so the queue must keep x and y apart and in
  // order. Each successful call moves on by one, and the third finds the queue empty.
  EXPECT_EQ(bs->LocateProtocol(&kGuidA, reg, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &x);
  EXPECT_EQ(bs->LocateProtocol(&kGuidA, reg, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &y);
  EXPECT_EQ(bs->LocateProtocol(&kGuidA, reg, &found), EFI_NOT_FOUND);
}

std::vector<int> gOrder;
void EFIAPI RecordOrder(EFI_EVENT, VOID *ctx) { gOrder.push_back(*static_cast<int *>(ctx)); }

TEST_F(PlatformTest, EventGroupsSignalByTplThenCreationOrder) {
  gOrder.clear();
  // Each event's context points to its own number, so the recorded order reads directly as event
  // indices.
  static int ids[4] = {0, 1, 2, 3};
  EFI_EVENT e[4];
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordOrder, &ids[0], &gExitBootServicesEventGroupGuid, &e[0]), EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, RecordOrder, &ids[1], &gExitBootServicesEventGroupGuid, &e[1]), EFI_SUCCESS);
  // The legacy form joins the same group.
  ASSERT_EQ(bs->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, RecordOrder, &ids[2], &e[2]), EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, RecordOrder, &ids[3], &kGuidA, &e[3]), EFI_SUCCESS);
  EXPECT_EQ(p.EventCount(gExitBootServicesEventGroupGuid), 3u);
  p.SignalEventGroup(gExitBootServicesEventGroupGuid);
  // Events 1 and 2 run at TPL_NOTIFY, which ranks above the TPL_CALLBACK of event 0, so they go
  // first although event 0 was created first. Between equals, creation order decides. Event 3
  // belongs to another group and must not appear.
  EXPECT_EQ(gOrder, (std::vector<int>{1, 2, 0}));
  gOrder.clear();
  // Signalling one member signals the whole group.
  EXPECT_EQ(bs->SignalEvent(e[0]), EFI_SUCCESS);
  EXPECT_EQ(gOrder, (std::vector<int>{1, 2, 0}));
  // Malformed creations.
  EFI_EVENT bad;
  // The three refusals are a legacy event type combined with an explicit group, a notify event
  // without a function, and a notify level that is too high.
  EXPECT_EQ(bs->CreateEventEx(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, RecordOrder, &ids[0], &kGuidA, &bad), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, nullptr, nullptr, &bad), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, RecordOrder, &ids[0], &bad), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CloseEvent(e[3]), EFI_SUCCESS);
  EXPECT_EQ(bs->SignalEvent(e[3]), EFI_INVALID_PARAMETER);
}

// ---- SMIs -----------------------------------------------------------------------

std::vector<std::string> gSmiTrace;
// A pending status tells the dispatcher that the interrupt was not dealt with, so it goes on to
// the next handler of the same type.
EFI_STATUS EFIAPI HandlerPass(EFI_HANDLE, const VOID *, VOID *, UINTN *) {
  gSmiTrace.push_back("pass");
  return EFI_WARN_INTERRUPT_SOURCE_PENDING;
}
// Puts the received size into the trace, so the test can check what was passed on. Its EFI_SUCCESS
// ends the dispatch.
EFI_STATUS EFIAPI HandlerTake(EFI_HANDLE, const VOID *, VOID *buf, UINTN *size) {
  gSmiTrace.push_back("take:" + std::to_string(*size));
  if (buf) *static_cast<UINT64 *>(buf) = 0x5A;
  return EFI_SUCCESS;
}
// Quiesced differs from both plain success and pending, so a test can tell that the status of a
// root handler reaches the caller of SmiManage.
EFI_STATUS EFIAPI HandlerRoot(EFI_HANDLE, const VOID *, VOID *, UINTN *) {
  gSmiTrace.push_back("root");
  return EFI_WARN_INTERRUPT_SOURCE_QUIESCED;
}

TEST_F(PlatformTest, SmiManageDispatchesByHandlerTypeInOrderUntilOneHandles) {
  gSmiTrace.clear();
  EFI_HANDLE hPass, hTake, hTake2, hRoot, hB;
  ASSERT_EQ(smst->SmiHandlerRegister(HandlerPass, &kGuidA, &hPass), EFI_SUCCESS);
  ASSERT_EQ(smst->SmiHandlerRegister(HandlerTake, &kGuidA, &hTake), EFI_SUCCESS);
  ASSERT_EQ(smst->SmiHandlerRegister(HandlerTake, &kGuidA, &hTake2), EFI_SUCCESS);
  ASSERT_EQ(smst->SmiHandlerRegister(HandlerRoot, nullptr, &hRoot), EFI_SUCCESS);
  ASSERT_EQ(smst->SmiHandlerRegister(HandlerPass, &kGuidB, &hB), EFI_SUCCESS);
  EXPECT_EQ(smst->SmiHandlerRegister(nullptr, &kGuidA, &hB), EFI_INVALID_PARAMETER);

  UINT64 body = 0;
  EXPECT_EQ(p.Communicate(kGuidA, &body, sizeof body), EFI_SUCCESS);
  // HandlerTake is registered twice for this type but appears once, because the first success
  // stops the walk before the second registration.
  EXPECT_EQ(gSmiTrace, (std::vector<std::string>{"pass", "take:8"}));
  EXPECT_EQ(body, 0x5Au);

  struct Case {
    const EFI_GUID *Type;
    EFI_STATUS Expect;
    std::vector<std::string> Trace;
  };
  constexpr EFI_GUID kNobody = {0x77, 0, 0, {}};
  // A null type selects the root handlers. A type whose handlers all pass and a type nobody
  // registered for both end in EFI_INTERRUPT_PENDING, and only the trace tells them apart.
  const Case cases[] = {{nullptr, EFI_WARN_INTERRUPT_SOURCE_QUIESCED, {"root"}},
                        {&kGuidB, EFI_INTERRUPT_PENDING, {"pass"}},
                        {&kNobody, EFI_INTERRUPT_PENDING, {}}};
  for (const Case &c : cases) {
    gSmiTrace.clear();
    UINTN size = 0;
    EXPECT_EQ(smst->SmiManage(c.Type, nullptr, nullptr, &size), c.Expect);
    EXPECT_EQ(gSmiTrace, c.Trace);
  }
  // Unregistering takes a handler out of the dispatch.
  ASSERT_EQ(smst->SmiHandlerUnRegister(hTake), EFI_SUCCESS);
  EXPECT_EQ(smst->SmiHandlerUnRegister(hTake), EFI_INVALID_PARAMETER);
  gSmiTrace.clear();
  EXPECT_EQ(p.Communicate(kGuidA, &body, 3), EFI_SUCCESS);
  // With the first HandlerTake gone, the second registration takes its place. The shorter length
  // of 3 has to arrive unchanged.
  EXPECT_EQ(gSmiTrace, (std::vector<std::string>{"pass", "take:3"}));
  EXPECT_EQ(p.SmiHandlerCount(&kGuidA), 2u);
}

// The CPU index starts at 99, which is outside the four CPUs set up by the test, so a handler that
// never ran cannot pass for a correct result.
UINTN gSwCpu = 99, gSwValue = 0, gSwRegistered = 0;
// Takes the registered value from ctx and the raised value from the communication buffer, so the
// test can check the two against each other and against what it asked for.
EFI_STATUS EFIAPI SwHandler(EFI_HANDLE, const VOID *ctx, VOID *buf, UINTN *size) {
  gSwRegistered = static_cast<const EFI_SMM_SW_REGISTER_CONTEXT *>(ctx)->SwSmiInputValue;
  EXPECT_EQ(*size, sizeof(EFI_SMM_SW_CONTEXT));
  auto *sw = static_cast<EFI_SMM_SW_CONTEXT *>(buf);
  gSwCpu = sw->SwSmiCpuIndex;
  gSwValue = sw->CommandPort;
  return EFI_SUCCESS;
}

TEST_F(PlatformTest, SoftwareSmiReachesTheHandlerRegisteredForItsValue) {
  auto *sw = static_cast<EFI_SMM_SW_DISPATCH2_PROTOCOL *>(p.FindSmmProtocol(gEfiSmmSwDispatch2ProtocolGuid));
  ASSERT_NE(sw, nullptr);
  EFI_SMM_SW_REGISTER_CONTEXT ctx{0xAA};
  EFI_HANDLE h = nullptr, h2 = nullptr;
  ASSERT_EQ(sw->Register(sw, SwHandler, &ctx, &h), EFI_SUCCESS);
  EXPECT_EQ(sw->Register(sw, SwHandler, &ctx, &h2), EFI_INVALID_PARAMETER);  // value in use
  // 0x100 is one more than the highest value that fits the one-byte range, so it is refused.
  EFI_SMM_SW_REGISTER_CONTEXT big{0x100};
  EXPECT_EQ(sw->Register(sw, SwHandler, &big, &h2), EFI_INVALID_PARAMETER);
  // The value -1 asks the dispatcher to choose a free value, which it writes back into the
  // context. It must not be the 0xAA already in use and has to fit in a byte.
  EFI_SMM_SW_REGISTER_CONTEXT any{static_cast<UINTN>(-1)};
  ASSERT_EQ(sw->Register(sw, SwHandler, &any, &h2), EFI_SUCCESS);
  EXPECT_NE(any.SwSmiInputValue, 0xAAu);
  EXPECT_LE(any.SwSmiInputValue, 0xFFu);

  p.SetNumberOfCpus(4);
  EXPECT_EQ(p.RaiseSwSmi(0xAA, 2), EFI_SUCCESS);
  EXPECT_EQ(gSwValue, 0xAAu);
  EXPECT_EQ(gSwRegistered, 0xAAu);
  EXPECT_EQ(gSwCpu, 2u);
  EXPECT_EQ(smst->CurrentlyExecutingCpu, 0u);  // restored after the SMI
  // The dispatcher may have chosen 0xAB for the second handler, so the expected status depends on
  // what it picked.
  EXPECT_EQ(p.RaiseSwSmi(0xAB), any.SwSmiInputValue == 0xAB ? EFI_SUCCESS : EFI_NOT_FOUND);
  ASSERT_EQ(sw->UnRegister(sw, h), EFI_SUCCESS);
  EXPECT_EQ(p.RaiseSwSmi(0xAA), EFI_NOT_FOUND);
}

std::vector<std::pair<UINTN, void *>> gApRuns;
// The 999 stands in for a processor number, which a procedure cannot learn from its argument.
void EFIAPI ApProc(VOID *arg) { gApRuns.push_back({999, arg}); }

TEST_F(PlatformTest, StartupThisApGoesToTheHookForValidProcessorsOnly) {
  gApRuns.clear();
  p.SetNumberOfCpus(4);
  p.SetCurrentCpu(1);
  int arg = 0;
  // Without a hook the procedure runs on the calling thread.
  EXPECT_EQ(smst->SmmStartupThisAp(ApProc, 0, &arg), EFI_SUCCESS);
  ASSERT_EQ(gApRuns.size(), 1u);
  std::vector<UINTN> hooked;
  // The hook replaces the run: it records the processor and returns without calling the procedure.
  // The timeout for CPU 3 shows that its status is handed back to the caller.
  p.SetStartupThisAp([&](EFI_AP_PROCEDURE proc, UINTN cpu, void *a) {
    hooked.push_back(cpu);
    EXPECT_EQ(proc, &ApProc);
    EXPECT_EQ(a, &arg);
    return cpu == 3 ? EFI_TIMEOUT : EFI_SUCCESS;
  });
  struct Case {
    UINTN Cpu;
    EFI_STATUS Expect;
  };
  // CPU 1 is the caller itself and CPU 4 lies one past the last of four, so both must be refused
  // before the hook is reached. That leaves 0, 2 and 3 in the hooked list.
  for (Case c : {Case{0, EFI_SUCCESS}, Case{1, EFI_INVALID_PARAMETER}, Case{2, EFI_SUCCESS}, Case{3, EFI_TIMEOUT},
                 Case{4, EFI_INVALID_PARAMETER}}) {
    EXPECT_EQ(smst->SmmStartupThisAp(ApProc, c.Cpu, &arg), c.Expect) << "cpu " << c.Cpu;
  }
  EXPECT_EQ(hooked, (std::vector<UINTN>{0, 2, 3}));
  EXPECT_EQ(smst->SmmStartupThisAp(nullptr, 0, &arg), EFI_INVALID_PARAMETER);
  EXPECT_EQ(smst->NumberOfCpus, 4u);
  EXPECT_EQ(smst->CurrentlyExecutingCpu, 1u);
}

// ---- Tables ---------------------------------------------------------------------

TEST_F(PlatformTest, ConfigurationTablesAddReplaceAndRemove) {
  auto *smmRt = static_cast<EFI_RUNTIME_SERVICES *>(
      FindConfigurationTable(smst->SmmConfigurationTable, smst->NumberOfTableEntries, &gSmmRuntimeServicesTableGuid));
  ASSERT_NE(smmRt, nullptr);
  EXPECT_EQ(smmRt, p.SmmRuntimeServices());
  // The SMM runtime table must be a separate one inside SMRAM, not the table that code outside SMM
  // uses.
  EXPECT_NE(smmRt, p.RuntimeServices());
  EXPECT_TRUE(p.InSmram(smmRt, sizeof *smmRt));
  EXPECT_EQ(smmRt->GetVariable(u"X", &kGuidA, nullptr, nullptr, nullptr), EFI_UNSUPPORTED);  // until a driver fills it

  UINT64 cell1 = 1, cell2 = 2;
  UINTN before = smst->NumberOfTableEntries;
  EXPECT_EQ(smst->SmmInstallConfigurationTable(smst, &kGuidA, &cell1, 8), EFI_SUCCESS);
  EXPECT_EQ(smst->NumberOfTableEntries, before + 1);
  // Installing under a GUID that is already present swaps the pointer in place, so the count stays
  // at before + 1 and the lookup returns the address of cell2.
  EXPECT_EQ(smst->SmmInstallConfigurationTable(smst, &kGuidA, &cell2, 8), EFI_SUCCESS);
  EXPECT_EQ(smst->NumberOfTableEntries, before + 1);
  EXPECT_EQ(FindConfigurationTable(smst->SmmConfigurationTable, smst->NumberOfTableEntries, &kGuidA), &cell2);
  // A null table pointer removes the entry. A second removal finds nothing, and the count returns
  // to where it began.
  EXPECT_EQ(smst->SmmInstallConfigurationTable(smst, &kGuidA, nullptr, 0), EFI_SUCCESS);
  EXPECT_EQ(smst->SmmInstallConfigurationTable(smst, &kGuidA, nullptr, 0), EFI_NOT_FOUND);
  EXPECT_EQ(smst->NumberOfTableEntries, before);
  EXPECT_EQ(smst->SmmInstallConfigurationTable(nullptr, &kGuidA, &cell1, 8), EFI_INVALID_PARAMETER);

  EFI_SYSTEM_TABLE *st = p.SystemTable();
  EXPECT_NE(FindConfigurationTable(st->ConfigurationTable, st->NumberOfTableEntries, &gHobListGuid), nullptr);
  auto *dxe = static_cast<DXE_SERVICES *>(
      FindConfigurationTable(st->ConfigurationTable, st->NumberOfTableEntries, &gEfiDxeServicesTableGuid));
  ASSERT_NE(dxe, nullptr);
  EXPECT_EQ(dxe->Hdr.Signature, DXE_SERVICES_SIGNATURE);
  // An empty HOB list takes its configuration table entry away altogether, so a lookup gives null
  // rather than a pointer to an empty list.
  p.SetHobList({});
  EXPECT_EQ(FindConfigurationTable(st->ConfigurationTable, st->NumberOfTableEntries, &gHobListGuid), nullptr);
}

TEST(PlatformOptions, AbsentServicesAreAbsent) {
  sim::SmmPlatformOptions o;
  o.SmmRuntimeServices = false;
  o.BufferValidation = false;
  o.DxeServices = false;
  o.InSmm = false;
  SmmPlatform p(o);
  EXPECT_EQ(p.FindSmmConfigurationTable(gSmmRuntimeServicesTableGuid), nullptr);
  EXPECT_EQ(p.FindSmmProtocol(gSmmBufferValidationProtocolGuid), nullptr);
  EXPECT_EQ(p.FindSystemConfigurationTable(gEfiDxeServicesTableGuid), nullptr);
  auto *base2 = static_cast<EFI_SMM_BASE2_PROTOCOL *>(p.FindBootProtocol(gEfiSmmBase2ProtocolGuid));
  ASSERT_NE(base2, nullptr);
  // Starts as TRUE so that the FALSE checked below must have been written by the call.
  BOOLEAN in = TRUE;
  EXPECT_EQ(base2->InSmm(base2, &in), EFI_SUCCESS);
  EXPECT_FALSE(in);
  EFI_SMM_SYSTEM_TABLE2 *smst = nullptr;
  // Outside SMM the protocol is still there but does not give away the SMST, so a caller has to
  // check this status before using the pointer.
  EXPECT_EQ(base2->GetSmstLocation(base2, &smst), EFI_UNSUPPORTED);
}

TEST_F(PlatformTest, MemorySpaceDescriptorsFollowTheMemoryMap) {
  auto *dxe = p.DxeServices();
  uint8_t *flash = p.Memory().MapMmio(0x20000);
  ASSERT_NE(flash, nullptr);
  EXPECT_EQ(flash[0], 0xFF);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
  // An address in the middle of the window must yield the descriptor of the whole window, with its
  // real base and length, not one that starts at the address asked for.
  ASSERT_EQ(dxe->GetMemorySpaceDescriptor(reinterpret_cast<uintptr_t>(flash) + 0x1234, &d), EFI_SUCCESS);
  EXPECT_EQ(d.BaseAddress, reinterpret_cast<uintptr_t>(flash));
  EXPECT_EQ(d.Length, 0x20000u);
  EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeMemoryMappedIo);
  void *pool = p.AllocateBootPool(8);
  ASSERT_EQ(dxe->GetMemorySpaceDescriptor(reinterpret_cast<uintptr_t>(pool), &d), EFI_SUCCESS);
  EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeSystemMemory);
  EXPECT_EQ(dxe->GetMemorySpaceDescriptor(0x1000, &d), EFI_NOT_FOUND);
  p.AddMemorySpace(0x1000, 0x1000, EfiGcdMemoryTypeReserved);
  // The added range covers 0x1000 to 0x1FFF, so its last byte is found and 0x2000 is not. The same
  // lookup at 0x1000 failed before the range was added.
  ASSERT_EQ(dxe->GetMemorySpaceDescriptor(0x1FFF, &d), EFI_SUCCESS);
  EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeReserved);
  EXPECT_EQ(dxe->GetMemorySpaceDescriptor(0x2000, &d), EFI_NOT_FOUND);
}

TEST_F(PlatformTest, ReadSectionServesFirmwareFiles) {
  auto *fv = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(p.FindBootProtocol(gEfiFirmwareVolume2ProtocolGuid));
  ASSERT_NE(fv, nullptr);
  // The file gets a PE32 section ahead of the raw one, so the read has to select by section type
  // and not simply take the first section.
  p.AddFirmwareFile(gDefaultsFileGuid, EFI_SECTION_PE32, {9, 9});
  p.AddFirmwareFile(gDefaultsFileGuid, EFI_SECTION_RAW, {1, 2, 3, 4, 5});
  // A non-zero start value shows that the call really writes the authentication status.
  UINT32 auth = 7;
  VOID *buf = nullptr;
  UINTN size = 0;
  ASSERT_EQ(fv->ReadSection(fv, &gDefaultsFileGuid, EFI_SECTION_RAW, 0, &buf, &size, &auth), EFI_SUCCESS);
  ASSERT_EQ(size, 5u);
  EXPECT_EQ(static_cast<uint8_t *>(buf)[4], 5);
  EXPECT_EQ(auth, 0u);
  EXPECT_FALSE(p.InSmram(buf));
  EXPECT_EQ(p.BootServices()->FreePool(buf), EFI_SUCCESS);  // the caller owns the copy
  // A caller buffer that is too small is filled and the size reported.
  uint8_t small[3] = {};
  // The buffer pointer decides who supplies the memory: null, as above, makes the call allocate a
  // pool block, while a non-null one is filled up to the given size. Here 3 of 5 bytes fit, so the
  // status is a warning and not an error.
  buf = small;
  size = sizeof small;
  EXPECT_EQ(fv->ReadSection(fv, &gDefaultsFileGuid, EFI_SECTION_RAW, 0, &buf, &size, &auth), EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(small[2], 3);
  buf = nullptr;
  // Instances count from 0 within one section type. The file has a single raw section, so instance
  // 1 does not exist even though the file has two sections.
  EXPECT_EQ(fv->ReadSection(fv, &gDefaultsFileGuid, EFI_SECTION_RAW, 1, &buf, &size, &auth), EFI_NOT_FOUND);
  EXPECT_EQ(fv->ReadSection(fv, &kGuidA, EFI_SECTION_RAW, 0, &buf, &size, &auth), EFI_NOT_FOUND);
}

// ---- Status codes, buffer validation, variables, faults -------------------------

TEST_F(PlatformTest, StatusCodesAreRecordedWithTheirPath) {
  auto *smm = static_cast<EFI_SMM_STATUS_CODE_PROTOCOL *>(p.FindSmmProtocol(gEfiSmmStatusCodeProtocolGuid));
  auto *rt = static_cast<EFI_STATUS_CODE_PROTOCOL *>(p.FindBootProtocol(gEfiStatusCodeRuntimeProtocolGuid));
  ASSERT_NE(smm, nullptr);
  ASSERT_NE(rt, nullptr);
  smm->ReportStatusCode(smm, EFI_ERROR_CODE | EFI_ERROR_MAJOR, 0x00051008, 0, &kGuidA, nullptr);
  rt->ReportStatusCode(EFI_PROGRESS_CODE, 0x03108001, 2, nullptr, nullptr);
  ASSERT_EQ(p.StatusCodes().size(), 2u);
  EXPECT_TRUE(p.StatusCodes()[0].ThroughSmm);
  // EFI_ERROR_MAJOR is 0x80000000 and EFI_ERROR_CODE is 2, so the recorded type is the two
  // combined, unmodified.
  EXPECT_EQ(p.StatusCodes()[0].Type, 0x80000002u);
  ASSERT_TRUE(p.StatusCodes()[0].CallerId.has_value());
  EXPECT_TRUE(Same(*p.StatusCodes()[0].CallerId, kGuidA));
  EXPECT_FALSE(p.StatusCodes()[1].ThroughSmm);
  EXPECT_EQ(p.StatusCodes()[1].Instance, 2u);
  EXPECT_EQ(p.CountStatusCode(EFI_PROGRESS_CODE, 0x03108001), 1u);
}

TEST_F(PlatformTest, BufferValidationRefusesEveryRangeTouchingSmram) {
  auto *v = static_cast<SMM_BUFFER_VALIDATION_PROTOCOL *>(p.FindSmmProtocol(gSmmBufferValidationProtocolGuid));
  ASSERT_NE(v, nullptr);
  // lo is the first SMRAM byte and hi the first byte after it, so a range passes if it ends at or
  // below lo or begins at or above hi.
  uintptr_t lo = p.Memory().Smram().Base(), hi = lo + p.Memory().Smram().Size();
  struct Case {
    uintptr_t Address;
    UINTN Size;
    bool Ok;
  };
  // The pairs sit right on the edges. From lo - 16, a length of 16 ends at lo - 1 and passes,
  // while 17 reaches lo itself and fails. For the wrapping entry, hi plus 2^64 - 1 comes out as hi
  // - 1, so a check that merely compares the computed end would be fooled.
  const Case cases[] = {
      {lo - 16, 16, true},            // ends right below SMRAM
      {lo - 16, 17, false},           // last byte in SMRAM
      {lo + 100, 8, false},           // inside
      {hi - 1, 1, false},             // last SMRAM byte
      {hi, 64, true},                 // right above
      {lo - 8, 0x10000000, false},    // spans all of SMRAM
      {hi, ~UINTN{0}, false},         // wraps around
      {0, 8, false},                  // null
  };
  for (const Case &c : cases) {
    EFI_STATUS s = v->ValidateBuffer(reinterpret_cast<const void *>(c.Address), c.Size);
    // Compares acceptance alone, so the protocol may choose which error it returns.
    EXPECT_EQ(!EFI_ERROR(s), c.Ok) << std::hex << c.Address << " + " << c.Size;
  }
}

TEST_F(PlatformTest, BootTimeVariableServiceFollowsUefiRules) {
  EFI_RUNTIME_SERVICES *rt = p.RuntimeServices();
  const uint8_t data[4] = {1, 2, 3, 4};
  // Attribute value 3 is non-volatile (1) plus boot-service access (2), and it has to come back
  // unchanged from the later read.
  ASSERT_EQ(rt->SetVariable(u"NvramMailBox", &gNvramInterfaceGuid, 3, 4, data), EFI_SUCCESS);
  UINT32 attr = 0;
  // Two bytes are too few for the 4-byte value, so the call must fail and replace the size with
  // the 4 bytes needed.
  UINTN size = 2;
  uint8_t out[8] = {};
  EXPECT_EQ(rt->GetVariable(u"NvramMailBox", &gNvramInterfaceGuid, &attr, &size, out), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 4u);
  size = sizeof out;
  EXPECT_EQ(rt->GetVariable(u"NvramMailBox", &gNvramInterfaceGuid, &attr, &size, out), EFI_SUCCESS);
  EXPECT_EQ(attr, 3u);
  EXPECT_EQ(0, std::memcmp(out, data, 4));
  // A variable is identified by name and GUID together, so the same name under another GUID is a
  // different one.
  EXPECT_EQ(rt->GetVariable(u"NvramMailBox", &kGuidA, &attr, &size, out), EFI_NOT_FOUND);
  // A size of zero deletes the variable. The repeated delete below reports EFI_NOT_FOUND, which
  // shows that the first one took effect.
  ASSERT_EQ(rt->SetVariable(u"NvramMailBox", &gNvramInterfaceGuid, 0, 0, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(p.GetBootVariable(u"NvramMailBox", gNvramInterfaceGuid).has_value());
  EXPECT_EQ(rt->SetVariable(u"NvramMailBox", &gNvramInterfaceGuid, 0, 0, nullptr), EFI_NOT_FOUND);
}

TEST_F(PlatformTest, InjectedFaultsHitTheChosenCallAndAreLogged) {
  // The last argument is the number of calls to let through first. With 1, the first allocation
  // succeeds, the second fails and the third succeeds again, so the fault strikes once.
  p.FailService(Service::SmmAllocatePages, EFI_OUT_OF_RESOURCES, 1);
  EFI_PHYSICAL_ADDRESS a = 0;
  EXPECT_EQ(smst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 1, &a), EFI_SUCCESS);
  EXPECT_EQ(smst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 1, &a), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(smst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 1, &a), EFI_SUCCESS);
  // An empty optional lets the call run normally, and a status replaces its result. The null check
  // on g has to come before Same, which dereferences it.
  p.SetFaultHook([](Service s, const EFI_GUID *g, UINTN) -> std::optional<EFI_STATUS> {
    if (s == Service::SmmLocateProtocol && g && Same(*g, gFlashDeviceProtocolGuid)) return EFI_NOT_FOUND;
    return std::nullopt;
  });
  int iface = 0;
  // The protocol really is installed, so the EFI_NOT_FOUND below can come only from the hook.
  ASSERT_EQ(p.InstallSmmProtocol(gFlashDeviceProtocolGuid, &iface), EFI_SUCCESS);
  void *found = nullptr;
  EXPECT_EQ(smst->SmmLocateProtocol(&gFlashDeviceProtocolGuid, nullptr, &found), EFI_NOT_FOUND);
  EXPECT_EQ(smst->SmmLocateProtocol(&gEfiSmmStatusCodeProtocolGuid, nullptr, &found), EFI_SUCCESS);
  auto located = p.CallGuids(Service::SmmLocateProtocol);
  // Calls refused by the hook are logged as well, so both lookups appear, in the order they were
  // made.
  ASSERT_EQ(located.size(), 2u);
  EXPECT_TRUE(Same(located[0], gFlashDeviceProtocolGuid));
  EXPECT_EQ(p.Calls().back().Status, EFI_SUCCESS);
}

TEST_F(PlatformTest, BootServicesFailAndAreRecordedAfterTheEndOfBootTime) {
  void *a = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &a), EFI_SUCCESS);
  p.EndBootServices();
  void *b = nullptr;
  // The same call succeeded before the end of boot time, so this failure comes from the change of
  // phase and not from its arguments.
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &b), EFI_UNSUPPORTED);
  EXPECT_EQ(bs->LocateProtocol(&gEfiSmmAccess2ProtocolGuid, nullptr, &b), EFI_UNSUPPORTED);
  EXPECT_EQ(p.BootServiceCallsAfterExit(), (std::vector<Service>{Service::AllocatePool, Service::LocateProtocol}));
  // SMM services and the runtime services stay.
  EXPECT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, 8, &b), EFI_SUCCESS);
  UINTN size = 0;
  // EFI_NOT_FOUND is an ordinary answer from a working service: the variable was never set. A
  // disabled service would be expected to answer EFI_UNSUPPORTED, as the boot calls above do.
  EXPECT_EQ(p.RuntimeServices()->GetVariable(u"X", &kGuidA, nullptr, &size, nullptr), EFI_NOT_FOUND);
}

TEST_F(PlatformTest, BindingGivesTheDriverThePlatformAndItsStatusCodePath) {
  // gPlatform is global and outlives this test's machine, so the context is reset before binding
  // and again at the end.
  VarstoreContextReset();
  sim::BindVarstorePlatform(p);
  EXPECT_EQ(gPlatform->SystemTable, p.SystemTable());
  EXPECT_EQ(gPlatform->Smst, p.Smst());
  // The driver must be given the SMM copy of the runtime services, not the table that the system
  // table user sees.
  EXPECT_EQ(gPlatform->RuntimeServices, p.SmmRuntimeServices());
  EXPECT_TRUE(gPlatform->InSmm);
  ASSERT_EQ(gPlatform->SmramRangeCount, 1u);
  EXPECT_EQ(gPlatform->SmramRanges[0].PhysicalStart, p.Memory().Smram().Base());
  EXPECT_EQ(gPlatform->HobList, p.HobList());
  EXPECT_EQ(gPlatform->DxeServices, p.DxeServices());
  EXPECT_NE(gPlatform->BufferValidation, nullptr);
  // The bound platform says it is in SMM, so the report has to take the SMM protocol. The record's
  // ThroughSmm flag shows which path was used.
  ReportStatusCodeVia(gPlatform, EFI_PROGRESS_CODE, 0x03108002);
  ASSERT_EQ(p.StatusCodes().size(), 1u);
  EXPECT_TRUE(p.StatusCodes()[0].ThroughSmm);
  EXPECT_EQ(p.StatusCodes()[0].Value, 0x03108002u);
  VarstoreContextReset();
}

}  // namespace
