// The work pool: its header, how slots are opened, reused and refused, and
// its allocation at start-up.
#include <gtest/gtest.h>

#include "auth/certificate_fixture.h"
#include "platform/guids.h"
#include "sim/machine.h"

namespace {

using certtest::PoolTest;

uint64_t Addr(const void *p) { return reinterpret_cast<uint64_t>(p); }

const WORK_POOL_SLOT &SlotAt(uint64_t address) { return *reinterpret_cast<const WORK_POOL_SLOT *>(address); }

bool AllZero(const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i] != 0) return false;
  return true;
}

// Slots of one block each open until their blocks would run into their own
// descriptors: k slots take 128 k bytes from the bottom and 16 k from the
// top of the 65,480 bytes between BlockArea and TopSlot's descriptor.
constexpr size_t kSingleBlockSlots = 454;
static_assert(128 * kSingleBlockSlots + 16 * (kSingleBlockSlots - 1) <= 65536 - 40 - 16 &&
                  128 * (kSingleBlockSlots + 1) + 16 * kSingleBlockSlots > 65536 - 40 - 16,
              "the capacity in single-block slots");

TEST_F(PoolTest, StartsWithTheHeaderStartUpWritesAndResetsOnFirstUse) {
  const uint64_t start = Addr(Region());
  EXPECT_EQ(Header().BlockArea, start + 40);
  EXPECT_EQ(Header().AreaSize, 65496u);
  EXPECT_EQ(Header().LowestSlot, 0u);
  EXPECT_EQ(Header().TopSlot, start + 65536 - 16);
  EXPECT_EQ(Header().HighWater, start + 40);

  // The region still holds what was there before; the first allocation
  // resets the pool, which clears every byte after the header but the top
  // descriptor, which names the first block.
  void *first = PoolAlloc(100);
  EXPECT_EQ(Addr(first), start + 40);
  EXPECT_TRUE(AllZero(Region() + 40, 65496 - 16));
  EXPECT_EQ(Header().LowestSlot, Header().TopSlot);
  const WORK_POOL_SLOT &top = SlotAt(Header().TopSlot);
  EXPECT_EQ(top.Address, start + 40);
  EXPECT_EQ(top.Blocks, 1);
  EXPECT_EQ(top.InUse, 1);
  EXPECT_EQ(Header().HighWater, start + 40 + 128);
}

TEST_F(PoolTest, OpensSlotsUpwardWithDescriptorsGrowingDown) {
  PoolReset();
  const uint64_t base = Header().BlockArea;
  void *a = PoolAlloc(1);
  void *b = PoolAlloc(129);  // two blocks
  void *c = PoolAlloc(128);  // one block, exactly
  EXPECT_EQ(Addr(a), base);
  EXPECT_EQ(Addr(b), base + 128);
  EXPECT_EQ(Addr(c), base + 3 * 128);
  EXPECT_EQ(Header().LowestSlot, Header().TopSlot - 32);
  EXPECT_EQ(SlotAt(Header().TopSlot - 16).Blocks, 2);
  EXPECT_EQ(SlotAt(Header().TopSlot - 16).Address, base + 128);
  EXPECT_EQ(Header().HighWater, base + 4 * 128);
}

TEST_F(PoolTest, FreedSlotsAreClearedAndTakenAgainByRequestsThatFit) {
  PoolReset();
  auto *a = static_cast<uint8_t *>(PoolAlloc(300));  // three blocks
  auto *b = static_cast<uint8_t *>(PoolAlloc(10));
  memset(a, 0x5A, 3 * 128);
  memset(b, 0x6B, 128);
  PoolFree(a);
  EXPECT_TRUE(AllZero(a, 3 * 128));
  EXPECT_EQ(b[0], 0x6B) << "a free clears only its own slot";

  // Four blocks do not fit the freed slot: a new one opens after b.
  void *d = PoolAlloc(4 * 128);
  EXPECT_EQ(Addr(d), Addr(b) + 128);
  // One block does, and takes all three; the slot keeps its size, so a
  // later three-block request does not fit it while it is in use...
  EXPECT_EQ(PoolAlloc(1), a);
  EXPECT_EQ(SlotAt(Header().TopSlot).Blocks, 3);
  void *e = PoolAlloc(3 * 128);
  EXPECT_EQ(Addr(e), Addr(d) + 4 * 128);
  // ...and after its free it does.
  PoolFree(a);
  EXPECT_EQ(PoolAlloc(3 * 128), a);
  // Freeing what the pool never handed out changes nothing.
  PoolFree(a + 1);
  PoolFree(nullptr);
  EXPECT_EQ(SlotAt(Header().TopSlot).InUse, 1);
}

TEST_F(PoolTest, RefusesWhenBlocksWouldReachTheirDescriptorUntilReset) {
  PoolReset();
  std::vector<void *> slots;
  while (void *p = PoolAlloc(1)) slots.push_back(p);
  ASSERT_EQ(slots.size(), kSingleBlockSlots);
  // The last slot's blocks end at or below its descriptor.
  EXPECT_LE(Addr(slots.back()) + 128, Header().LowestSlot);
  EXPECT_EQ(PoolAlloc(1), nullptr);
  const uint64_t highWater = Header().HighWater;
  EXPECT_EQ(PoolAlloc(2 * 128), nullptr);
  EXPECT_EQ(Header().HighWater, highWater) << "a refused request hands nothing out";

  // A freed slot serves again, the rest of the pool stays full.
  PoolFree(slots[100]);
  EXPECT_EQ(PoolAlloc(50), slots[100]);
  EXPECT_EQ(PoolAlloc(50), nullptr);

  PoolReset();
  EXPECT_TRUE(AllZero(Region() + 40, 65496 - 16));
  EXPECT_EQ(Addr(PoolAlloc(255 * 128)), Header().BlockArea);
}

TEST_F(PoolTest, RefusesMoreThan255BlocksAndEverythingWithoutARegion) {
  PoolReset();
  EXPECT_EQ(PoolAlloc(255 * 128 + 1), nullptr);
  EXPECT_EQ(PoolAlloc(~UINTN(0)), nullptr) << "rounding up must not wrap";
  EXPECT_NE(PoolAlloc(255 * 128), nullptr);
  EXPECT_NE(PoolAlloc(255 * 128), nullptr);
  EXPECT_EQ(PoolAlloc(255 * 128), nullptr) << "two slots of 255 blocks take most of the 64 KiB";

  gWorkPool->Region = nullptr;
  EXPECT_EQ(PoolAlloc(1), nullptr);
  PoolFree(reinterpret_cast<void *>(16));
  PoolReset();
  // Without a pool the certificate check cannot take its parse record.
  const certtest::Verdict v = certtest::Check(certtest::Der(certtest::MakeCertificate().get()));
  EXPECT_FALSE(v.Accepted);
  EXPECT_EQ(v.Part, CERT_PART_PARSE_RECORD);
  EXPECT_EQ(v.Rule, CERT_RULE_POOL);
}

// ---- Start-up --------------------------------------------------------------------

TEST(WorkPoolStartUp, IsAllocatedInSmramWithItsHeader) {
  sim::Machine m;
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  uint8_t *region = gWorkPool->Region;
  ASSERT_NE(region, nullptr);
  EXPECT_TRUE(m.Platform().InSmram(region, WORK_POOL_SIZE));
  const auto &h = *reinterpret_cast<const WORK_POOL_HEADER *>(region);
  EXPECT_EQ(h.BlockArea, Addr(region) + 40);
  EXPECT_EQ(h.AreaSize, 65496u);
  EXPECT_EQ(h.LowestSlot, 0u);
  EXPECT_EQ(h.TopSlot, Addr(region) + 65536 - 16);
  EXPECT_EQ(h.HighWater, h.BlockArea);
  // The booted driver's pool serves the check.
  EXPECT_TRUE(certtest::Check(certtest::Der(certtest::MakeCertificate().get())).Accepted);
}

// The pool is the second SMM pool allocation of the start-up, after the
// SMRAM-range list. Without it the driver still starts; the check then
// refuses every certificate.
TEST(WorkPoolStartUp, AFailedAllocationLeavesTheDriverRunningAndRefusingCertificates) {
  sim::Machine m;
  m.Platform().FailService(sim::Service::SmmAllocatePool, EFI_OUT_OF_RESOURCES, 1);
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  EXPECT_EQ(gWorkPool->Region, nullptr);
  EXPECT_NE(m.Platform().FindSmmProtocol(gEfiSmmVariableProtocolGuid), nullptr);
  const certtest::Verdict v = certtest::Check(certtest::Der(certtest::MakeCertificate().get()));
  EXPECT_FALSE(v.Accepted);
  EXPECT_EQ(v.Rule, CERT_RULE_POOL);
}

}  // namespace
