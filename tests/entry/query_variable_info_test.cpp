// QueryVariableInfo: the attribute checks, which store answers, and that the
// remaining size is what a reclaim would leave (superseded records do not
// count), with the maximum variable size derived from it.
#include <gtest/gtest.h>

#include "entry_fixture.h"
#include "write/query_variable_info.h"
#include "write/scratch_pool.h"

using namespace entrytest;

namespace {

struct Info {
  EFI_STATUS status;
  uint64_t max = 0, remaining = 0, maxVariable = 0;
};
Info Query(uint32_t attributes) {
  Info i{};
  i.status = QueryVariableInfo(attributes, &i.max, &i.remaining, &i.maxVariable);
  return i;
}

// Free room of an empty store: everything after the headers, less one
// GuidTable entry.
uint64_t EmptyRemaining(const VarStore *s) { return s->StoreSize - s->HeaderLength - 16; }

TEST(QueryVariableInfo, AttributesSelectTheStore) {
  DriverOptions o;
  o.Flash = false;
  o.AreaSize = 0x8000;
  o.VolatileSize = 0x3000;
  Driver d(o);
  struct Case {
    uint32_t attributes;
    EFI_STATUS expect;
    uint64_t max;  // 0x8000 main, 0x3000 volatile
  };
  const Case cases[] = {
      {0, EFI_INVALID_PARAMETER, 0},
      {EFI_VARIABLE_NON_VOLATILE, EFI_INVALID_PARAMETER, 0},
      {EFI_VARIABLE_RUNTIME_ACCESS, EFI_INVALID_PARAMETER, 0},
      {EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS, EFI_INVALID_PARAMETER, 0},
      {0x80 | kNvBsRt, EFI_INVALID_PARAMETER, 0},
      {kNvBs, EFI_SUCCESS, 0x8000},
      {kNvBsRt, EFI_SUCCESS, 0x8000},
      {kTimeAuth, EFI_SUCCESS, 0x8000},
      {kNvBsRt | EFI_VARIABLE_HARDWARE_ERROR_RECORD, EFI_SUCCESS, 0x8000},
      {EFI_VARIABLE_BOOTSERVICE_ACCESS, EFI_SUCCESS, 0x3000},
      {kBsRt, EFI_SUCCESS, 0x3000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "attributes 0x" << std::hex << c.attributes);
    Info i = Query(c.attributes);
    EXPECT_EQ(StatusName(i.status), StatusName(c.expect));
    if (c.expect != EFI_SUCCESS) continue;
    EXPECT_EQ(i.max, c.max);
    const VarStore *s = c.max == 0x8000 ? d.Main() : gStore->VolatileStore;
    EXPECT_EQ(i.remaining, EmptyRemaining(s));
    EXPECT_EQ(i.maxVariable, i.remaining - 26);
  }
  UINT64 a, b, c;
  EXPECT_EQ(QueryVariableInfo(kNvBsRt, nullptr, &b, &c), EFI_INVALID_PARAMETER);
  EXPECT_EQ(QueryVariableInfo(kNvBsRt, &a, nullptr, &c), EFI_INVALID_PARAMETER);
  EXPECT_EQ(QueryVariableInfo(kNvBsRt, &a, &b, nullptr), EFI_INVALID_PARAMETER);
}

// Superseded update records and deleted variables are free space as far as
// the query is concerned; the store itself is not touched by the query.
TEST(QueryVariableInfo, RemainingIsWhatAReclaimWouldLeave) {
  for (bool flash : {false, true}) {
    SCOPED_TRACE(flash ? "flash main store" : "memory main store");
    DriverOptions o;
    o.Flash = flash;
    o.AreaSize = 0x8000;
    Driver d(o);
    const uint64_t empty = EmptyRemaining(d.Main());
    // One live variable of 64 bytes, updated until the store is nearly full,
    // and a deleted one.
    ASSERT_EQ(d.Set("Gone", std::vector<uint8_t>(100, 1)), EFI_SUCCESS);
    ASSERT_EQ(d.Delete("Gone"), EFI_SUCCESS);
    int updates = 0;
    while (d.Main()->FreePtr + 200 < d.Main()->StoreBase + d.Main()->StoreSize - 64) {
      ASSERT_EQ(d.Set("V", writetest::Bytes(64, (uint8_t)updates)), EFI_SUCCESS);
      updates++;
    }
    ASSERT_GT(updates, 100);
    std::vector<uint8_t> image(d.Main()->StoreBase, d.Main()->StoreBase + d.Main()->StoreSize);
    Info i = Query(kNvBsRt);
    ASSERT_EQ(i.status, EFI_SUCCESS);
    // The compacted store holds one head record: 10 header + 1 GUID index +
    // "V\0" + 64 data bytes, and one GuidTable entry.
    EXPECT_EQ(i.remaining, empty - 16 - (10 + 1 + 2 + 64));
    EXPECT_EQ(i.maxVariable, i.remaining - 26);
    EXPECT_EQ(std::vector<uint8_t>(d.Main()->StoreBase, d.Main()->StoreBase + d.Main()->StoreSize), image);
    // Nothing is left borrowed.
    EXPECT_EQ(gFlash->Scratch.InUse, 0);
  }
}

// The maximum variable size is the remaining size less the 26 bytes of a
// record's largest fixed part, never below 0.
TEST(QueryVariableInfo, MaximumVariableSizeNearAFullStore) {
  struct Case {
    uint64_t remaining;
    uint64_t maxVariable;
  };
  const Case cases[] = {{20, 0}, {26, 0}, {27, 1}, {300, 274}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.remaining);
    DriverOptions o;
    o.Flash = false;
    o.AreaSize = 0x4000;
    Driver d(o);
    // One variable under a new GUID whose record leaves exactly c.remaining.
    uint64_t record = EmptyRemaining(d.Main()) - 16 - c.remaining;
    ASSERT_EQ(d.Set("F", std::vector<uint8_t>(record - (10 + 1 + 2), 0x42)), EFI_SUCCESS);
    Info i = Query(kNvBsRt);
    ASSERT_EQ(i.status, EFI_SUCCESS);
    EXPECT_EQ(i.remaining, c.remaining);
    EXPECT_EQ(i.maxVariable, c.maxVariable);
  }
}

TEST(QueryVariableInfo, NoFreeScratchSlot) {
  DriverOptions o;
  o.Flash = false;
  Driver d(o);
  std::vector<UINT8 *> taken;
  while (UINT8 *slot = ScratchAlloc(1)) taken.push_back(slot);
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(Query(kNvBsRt).status, EFI_OUT_OF_RESOURCES);
  for (UINT8 *slot : taken) ScratchFree(slot);
  EXPECT_EQ(Query(kNvBsRt).status, EFI_SUCCESS);
}

}  // namespace
