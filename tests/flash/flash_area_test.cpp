// The flash access layer over the simulated chip: erase with neighbour
// preservation, writes and their failures (the image always shows flash),
// the area state rules, loading/formatting/taking over an area, rewrites with
// and without a backup area, power cuts during a rewrite, the status-code
// reports and the pointer conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "flash_fixture.h"
#include "platform/base_lib.h"

namespace flashtest {
namespace {

// ---- Pure area-state rules ----

TEST(AreaStateRules, PreferMainArea) {
  struct Case {
    uint8_t main, backup;
    bool use_main, backup_valid;
  };
  const Case cases[] = {
      {0x0F, 0x07, false, true},  // an area not yet taken over beats one in use
      {0x0F, 0x1F, true, true},   // a superseded area always loses
      {0x0F, 0x0F, true, true},   // a tie goes to the main area
      {0x1F, 0x0F, false, true},
      {0x20, 0x0F, false, true},  // invalid main, valid backup
      {0x0F, 0x20, true, false},
      {0x20, 0x20, false, false},
      {0x03, 0x0F, false, true},  // an unfinished rewrite is not valid
      {0x0F, 0x03, true, false},
      {0x07, 0x0F, true, true},
      {0x07, 0x07, true, true},
      {0x1F, 0x1F, true, true},   // both superseded: a superseded backup loses first
      {0x3F, 0x0F, false, true},  // values at or above 0x20 are never valid
      {0x1F, 0x20, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.main) << "/" << int(c.backup));
    BOOLEAN backup_valid = 0xAA;
    EXPECT_EQ(PreferMainArea(c.main, c.backup, &backup_valid), c.use_main);
    EXPECT_EQ(backup_valid, c.backup_valid);
    EXPECT_EQ(PreferMainArea(c.main, c.backup, nullptr), c.use_main);
  }
}

TEST(AreaStateRules, HeaderLength) {
  struct Case {
    uint16_t header_length, ext_offset;
    uint32_t ext_size;
    uint32_t expect;
  };
  const Case cases[] = {
      {72, 0, 0, 72},     {72, 72, 20, 96},  {72, 72, 21, 96},  {72, 72, 160, 232}, {72, 212, 20, 232},
      {72, 214, 20, 0},   {72, 72, 164, 0},  {72, 71, 20, 0},   {72, 72, 19, 0},    {64, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.ext_offset << "/" << c.ext_size);
    std::vector<uint8_t> a = AreaImage(0x1000, 0xF0, 0);
    WriteLe16(a.data() + 48, c.header_length);
    WriteLe16(a.data() + 52, c.ext_offset);
    if (c.ext_offset) WriteLe32(a.data() + c.ext_offset + 16, c.ext_size);
    EXPECT_EQ(FvHeaderLength(a.data(), a.size()), c.expect);
  }
  std::vector<uint8_t> a = AreaImage(0x1000, 0xF0, 0);
  a[40] = 'X';
  EXPECT_EQ(FvHeaderLength(a.data(), a.size()), 0u);
  EXPECT_EQ(AreaFileState(a.data(), a.size()), 0x20);
  // Reads stay inside the given length: the file header must fit too.
  a = AreaImage(0x1000, 0xF0, 0);
  EXPECT_EQ(FvHeaderLength(a.data(), 96), 72u);
  EXPECT_EQ(FvHeaderLength(a.data(), 95), 0u);
}

TEST(AreaStateRules, SetStateBitsAndEnsureAreaHeader) {
  std::vector<uint8_t> a = AreaImage(0x1000, 0xFC, 0);
  UINT8 *p = a.data();
  UINT8 bits = 0x1C;
  ASSERT_EQ(SetStateBits(&p, &bits), EFI_SUCCESS);
  EXPECT_EQ(p, a.data() + 95);
  EXPECT_EQ(bits, 0xE0);
  p = a.data();
  bits = 0x0C;
  ASSERT_EQ(SetStateBits(&p, &bits), EFI_SUCCESS);
  EXPECT_EQ(bits, 0xF0);
  bits = 0;
  EXPECT_EQ(SetStateBits(&p, &bits), EFI_INVALID_PARAMETER);
  std::vector<uint8_t> erased(0x1000, 0xFF);
  p = erased.data();
  bits = 0x08;
  EXPECT_EQ(SetStateBits(&p, &bits), EFI_DEVICE_ERROR);

  // A usable header of the right length is kept; anything else is rebuilt on
  // request, with the state byte of an area in use.
  EXPECT_TRUE(EnsureAreaHeader(a.data(), a.size(), TRUE));
  EXPECT_FALSE(EnsureAreaHeader(a.data(), 0x2000, FALSE));
  EXPECT_EQ(ReadLe64(a.data() + 32), 0x1000u);
  EXPECT_FALSE(EnsureAreaHeader(erased.data(), erased.size(), FALSE));
  EXPECT_TRUE(std::all_of(erased.begin(), erased.end(), [](uint8_t b) { return b == 0xFF; }));
  EXPECT_FALSE(EnsureAreaHeader(erased.data(), erased.size(), TRUE));
  EXPECT_EQ(ReadLe64(erased.data() + 32), 0x1000u);
  EXPECT_EQ(ReadLe32(erased.data() + 40), 0x4856465Fu);
  EXPECT_EQ(ReadLe16(erased.data() + 48), 72);
  EXPECT_EQ(ReadLe16(erased.data() + 52), 0);
  EXPECT_EQ(erased[95], 0xF0);
  EXPECT_EQ(AreaFileState(erased.data(), erased.size()), 0x0F);
  EXPECT_TRUE(EnsureAreaHeader(erased.data(), erased.size(), FALSE));
  std::vector<uint8_t> tiny(90, 0xFF);  // too short for the two headers: never written
  EXPECT_FALSE(EnsureAreaHeader(tiny.data(), tiny.size(), TRUE));
  EXPECT_TRUE(std::all_of(tiny.begin(), tiny.end(), [](uint8_t b) { return b == 0xFF; }));
}

// ---- Scratch pool ----

TEST_F(FlashLayerTest, ScratchSlots) {
  const UINTN slot = ScratchSlotSize();
  ASSERT_EQ(slot, kAreaSize);
  EXPECT_EQ(ScratchAlloc(slot + 1), nullptr) << "larger than a slot, even with all slots free";
  UINT8 *a = ScratchAlloc(slot);
  UINT8 *b = ScratchAlloc(1);
  UINT8 *c = ScratchAlloc(0);
  EXPECT_EQ(a, scratch.data());
  EXPECT_EQ(b, scratch.data() + slot);
  EXPECT_EQ(c, scratch.data() + 2 * slot);
  EXPECT_EQ(ScratchAlloc(1), nullptr) << "a fourth concurrent request";
  ScratchFree(b + 1);  // not a slot address: ignored
  EXPECT_EQ(ScratchAlloc(1), nullptr);
  ScratchFree(b);
  EXPECT_EQ(ScratchAlloc(10), b) << "the lowest free slot";
  ScratchFree(a);
  ScratchFree(a);  // twice: harmless
  EXPECT_EQ(ScratchAlloc(10), a);
  // Slot size is total / 3 rounded down.
  ScratchPoolSet(scratch.data(), 3 * 100 + 2);
  EXPECT_EQ(ScratchSlotSize(), 100u);
  EXPECT_EQ(ScratchAlloc(101), nullptr);
  ScratchPoolSet(nullptr, 0);
  EXPECT_EQ(ScratchAlloc(1), nullptr);
}

TEST_F(FlashLayerTest, ScratchPoolPagesComeFromTheSmst) {
  ASSERT_EQ(ScratchPoolAllocate(3 * 0x10000), EFI_SUCCESS);
  EXPECT_EQ(platform.pages_outstanding, 0x30u);
  EXPECT_EQ(ScratchSlotSize(), 0x10000u);
  UINT8 *slot = ScratchAlloc(0x10000);
  ASSERT_NE(slot, nullptr);
  slot[0xFFFF] = 1;  // the slot is really there
  ScratchPoolRelease();
  EXPECT_EQ(platform.pages_outstanding, 0u);
  EXPECT_EQ(ScratchAlloc(1), nullptr);
  EXPECT_EQ(ScratchPoolAllocate(0x100000000ull), EFI_OUT_OF_RESOURCES);  // the size is 32-bit
}

// ---- Erase and write ----

class LoadedAreaTest : public FlashLayerTest {
 protected:
  void SetUp() override {
    PutArea(kMain, 0x0F, 0x10);
    PutArea(kBackup, 0x1F, 0x80);
    ASSERT_EQ(Load(), EFI_SUCCESS);
    ASSERT_EQ(gFlash->Area.MainArea, kMain);
    ASSERT_TRUE(ImageMatchesMainArea());
    chip.ResetCounters();
    service.ResetCallCounts();
    platform.reports.clear();
  }
  // Fills the image and the main area (outside the headers) with a pattern so
  // that erased and preserved bytes can be told apart.
  void FillPattern() {
    for (size_t i = 96; i < kAreaSize; i++) image[i] = static_cast<uint8_t>(i * 7 + 3) & 0x7F;
    chip.Poke(kMain, image);
  }
};

TEST_F(LoadedAreaTest, EraseRangeKeepsNeighboursInTheSharedBlocks) {
  FillPattern();
  std::vector<uint8_t> before = image;
  // 10 bytes at 0x1FFA: 0xFFA bytes before and 0xFFC bytes after are saved in
  // one slot of 0x1FF6 bytes, the two blocks erased, and both written back.
  ASSERT_TRUE(ops->BeginWrite(ops, image.data(), kAreaSize));
  ASSERT_TRUE(ops->EraseRange(ops, image.data() + 0x1FFA, 10));
  ops->EndWrite(ops, image.data(), kAreaSize);
  std::vector<uint8_t> expect = before;
  std::fill_n(expect.begin() + 0x1FFA, 10, 0xFF);
  EXPECT_EQ(image, expect);
  EXPECT_TRUE(ImageMatchesMainArea());
  EXPECT_EQ(chip.Stats().Erases, 1u);
  EXPECT_EQ(chip.Stats().BlocksErased, 2u);
  EXPECT_EQ(chip.Stats().BytesProgrammed, 0xFFAu + 0xFFCu);
  EXPECT_EQ(gFlash->Scratch.InUse, 0) << "the slot is given back";

  // The same erase with a slot one byte too small fails without touching flash.
  FillPattern();
  ScratchPoolSet(scratch.data(), 3 * 0x1FF5);
  chip.ResetCounters();
  ASSERT_TRUE(ops->BeginWrite(ops, image.data(), kAreaSize));
  EXPECT_FALSE(ops->EraseRange(ops, image.data() + 0x1FFA, 10));
  ops->EndWrite(ops, image.data(), kAreaSize);
  EXPECT_EQ(chip.MutatingOps(), 0u);
  EXPECT_TRUE(ImageMatchesMainArea());
  ScratchPoolSet(scratch.data(), 3 * 0x1FF6);
  ASSERT_TRUE(ops->BeginWrite(ops, image.data(), kAreaSize));
  EXPECT_TRUE(ops->EraseRange(ops, image.data() + 0x1FFA, 10));
  ops->EndWrite(ops, image.data(), kAreaSize);
}

TEST_F(LoadedAreaTest, EraseRangeCases) {
  struct Case {
    size_t offset, length;
    bool pre_erased;     // the image range is already all 0xFF
    bool slots_taken;    // all three scratch slots are lent out
    bool ok;
    uint64_t erases;
  };
  const Case cases[] = {
      {0x1000, 0x1000, false, true, true, 1},  // one aligned block needs no slot
      {0x3000, 0x2000, false, true, true, 1},
      {0x1FFA, 10, false, true, false, 0},     // unaligned: needs a slot, none free
      {0x1FFA, 10, true, true, true, 0},       // already erased: flash is not touched
      {0x2000, 0, false, false, true, 0},      // empty range
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.offset << "+" << c.length);
    FillPattern();
    if (c.pre_erased) {
      std::fill_n(image.begin() + static_cast<long>(c.offset), c.length, 0xFF);
      chip.Poke(kMain, image);
    }
    std::vector<UINT8 *> held;
    if (c.slots_taken)
      for (int i = 0; i < 3; i++) held.push_back(ScratchAlloc(1));
    ASSERT_TRUE(ops->BeginWrite(ops, image.data(), kAreaSize));
    chip.ResetCounters();
    service.ResetCallCounts();
    std::vector<uint8_t> expect = image;
    if (c.ok) std::fill_n(expect.begin() + static_cast<long>(c.offset), c.length, 0xFF);
    EXPECT_EQ(ops->EraseRange(ops, image.data() + c.offset, c.length), c.ok);
    ops->EndWrite(ops, image.data(), kAreaSize);
    EXPECT_EQ(chip.Stats().Erases, c.erases);
    if (c.pre_erased || c.length == 0) {
      EXPECT_EQ(service.CallCounts().Read + service.CallCounts().Erase + service.CallCounts().Write, 0u);
    }
    EXPECT_EQ(image, expect);
    EXPECT_TRUE(ImageMatchesMainArea());
    for (UINT8 *h : held) ScratchFree(h);
  }
}

// Blocks whose bytes in the range read blank are not erased; the result
// is the same bytes as erasing every touched block. Range 0x1800..0x67FF:
// block 1 is blank in the range but not before it (left alone, its head
// bytes need no writing back), block 3 is blank, blocks 2 and 4..6 are not
// (two erase requests, block 6's bytes after the range written back).
TEST_F(LoadedAreaTest, EraseSkipsBlocksBlankInTheRange) {
  FillPattern();
  std::fill(image.begin() + 0x1800, image.begin() + 0x2000, 0xFF);
  std::fill(image.begin() + 0x3000, image.begin() + 0x4000, 0xFF);
  std::vector<uint8_t> expect = image;
  std::fill(expect.begin() + 0x1800, expect.begin() + 0x6800, 0xFF);
  // The chip holds the image; the range is erased through the ops.
  auto eraseRange = [&]() {
    chip.Poke(kMain, image);
    chip.ResetCounters();
    ASSERT_TRUE(ops->BeginWrite(ops, image.data(), kAreaSize));
    ASSERT_TRUE(ops->EraseRange(ops, image.data() + 0x1800, 0x5000));
    ops->EndWrite(ops, image.data(), kAreaSize);
    EXPECT_EQ(image, expect);
    EXPECT_TRUE(ImageMatchesMainArea());
  };
  eraseRange();
  EXPECT_EQ(chip.Stats().Erases, 2u);
  EXPECT_EQ(chip.Stats().BlocksErased, 4u);
  EXPECT_EQ(chip.Stats().BytesProgrammed, 0x800u) << "only block 6's bytes after the range";
  EXPECT_EQ(gFlash->Scratch.InUse, 0) << "the slots are given back";

  // With slots too small for the blocks (but large enough for the bytes
  // around the range) every touched block is erased, in one request.
  ScratchPoolSet(scratch.data(), 3 * 0x1000);
  std::fill(image.begin() + 0x1800, image.begin() + 0x2000, 0x11);
  eraseRange();
  EXPECT_EQ(chip.Stats().Erases, 1u);
  EXPECT_EQ(chip.Stats().BlocksErased, 6u);
}

TEST_F(LoadedAreaTest, FailedEraseReReadsEveryTouchedByteOfTheImage) {
  // The erase succeeds but writing back the bytes after the range fails: the
  // block's tail is lost in flash, and the image must show it.
  FillPattern();
  chip.FailProgram(2);  // 1: the head bytes, 2: the tail bytes
  ASSERT_TRUE(ops->BeginWrite(ops, image.data(), kAreaSize));
  EXPECT_FALSE(ops->EraseRange(ops, image.data() + 0x1FFA, 10));
  ops->EndWrite(ops, image.data(), kAreaSize);
  EXPECT_TRUE(chip.IsErased(kMain + 0x2004, 0xFFC));
  EXPECT_TRUE(ImageMatchesMainArea());
  EXPECT_EQ(Count(kFlashError), 2u) << "the failed write and the failed erase";

  // A failing device erase leaves everything as it was.
  FillPattern();
  chip.ResetCounters();
  chip.FailErase(1);
  ASSERT_TRUE(ops->BeginWrite(ops, image.data(), kAreaSize));
  EXPECT_FALSE(ops->EraseRange(ops, image.data() + 0x2000, 0x1000));
  ops->EndWrite(ops, image.data(), kAreaSize);
  EXPECT_TRUE(ImageMatchesMainArea());
  EXPECT_EQ(image[0x2000], (0x2000 * 7 + 3) & 0x7F);
}

TEST_F(LoadedAreaTest, WriteRangeKeepsImageAndFlashInStep) {
  const uint8_t record[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x0E, 0x00, 0xFF, 0xFF, 0xFF, 0x83, 0x00, 0x41, 0x00, 0x01};
  uint8_t *at = image.data() + 0x200;
  ASSERT_TRUE(ops->BeginWrite(ops, at, sizeof(record)));
  // From a separate source, then in place (the record laid out in the image).
  EXPECT_TRUE(ops->WriteRange(ops, at, sizeof(record), record));
  EXPECT_TRUE(ops->WriteRange(ops, at, 4, "NVAR"));
  ops->EndWrite(ops, at, sizeof(record));
  EXPECT_EQ(std::memcmp(at, "NVAR", 4), 0);
  EXPECT_EQ(at[9], 0x83);
  EXPECT_TRUE(ImageMatchesMainArea());
  std::memcpy(at + 0x40, record, sizeof(record));
  ASSERT_TRUE(ops->BeginWrite(ops, at, 1));
  EXPECT_TRUE(ops->WriteRange(ops, at + 0x40, sizeof(record), at + 0x40));
  EXPECT_TRUE(ops->WriteRange(ops, at, 0, nullptr));
  ops->EndWrite(ops, at, 1);
  EXPECT_TRUE(ImageMatchesMainArea());
  EXPECT_TRUE(platform.reports.empty());
}

TEST_F(LoadedAreaTest, FailedWriteLeavesTheImageShowingFlash) {
  const uint8_t data[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  for (bool at_runtime : {false, true}) {
    SCOPED_TRACE(at_runtime);
    gFlags->AtRuntime = at_runtime;
    platform.reports.clear();
    uint8_t *at = image.data() + (at_runtime ? 0x400 : 0x300);
    chip.ResetCounters();
    chip.FailProgram(1, 3);  // three bytes reach flash, then the device fails
    ASSERT_TRUE(ops->BeginWrite(ops, at, 8));
    EXPECT_FALSE(ops->WriteRange(ops, at, 8, data));
    ops->EndWrite(ops, at, 8);
    EXPECT_EQ(std::vector<uint8_t>(at, at + 8), (std::vector<uint8_t>{1, 2, 3, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_TRUE(ImageMatchesMainArea());
    EXPECT_EQ(Count(kFlashError), at_runtime ? 0u : 1u) << "a failed write is silent at run time";
  }
}

TEST_F(LoadedAreaTest, WriteEnableFailureAndBracketing) {
  struct Case {
    bool at_runtime;
    size_t reports;
  };
  for (const Case c : {Case{false, 1}, Case{true, 0}}) {
    gFlags->AtRuntime = c.at_runtime;
    platform.reports.clear();
    chip.ResetCounters();
    chip.FailWriteEnable(1);
    EXPECT_FALSE(ops->BeginWrite(ops, image.data(), 1));
    EXPECT_EQ(Count(kFlashError), c.reports);
  }
  // Writes outside a BeginWrite bracket are refused by the device (and the
  // image shows it).
  EXPECT_TRUE(ops->EndWrite(ops, image.data(), 1));
  uint8_t zero = 0;
  EXPECT_FALSE(ops->WriteRange(ops, image.data() + 0x500, 1, &zero));
  EXPECT_EQ(image[0x500], 0xFF);
  EXPECT_EQ(service.CallCounts().WriteEnable, 2u);
}

// ---- Loading ----

TEST_F(FlashLayerTest, LoadAreaChoosesFormatsAndTakesOver) {
  struct Case {
    const char *name;
    uint8_t main_state, backup_state;  // 0x20: erased area
    bool no_repair;
    EFI_STATUS status;
    uint8_t loaded_marker;  // marker of the area loaded (0: formatted, empty)
    uint8_t main_after, backup_after;  // flash states afterwards (of the areas as then named)
  };
  const Case cases[] = {
      {"in use", 0x0F, 0x1F, FALSE, EFI_SUCCESS, 0x10, 0x0F, 0x1F},
      {"tie", 0x0F, 0x0F, FALSE, EFI_SUCCESS, 0x10, 0x0F, 0x0F},
      {"backup newer", 0x1F, 0x0F, FALSE, EFI_SUCCESS, 0x80, 0x0F, 0x1F},
      {"main gone", 0x20, 0x0F, FALSE, EFI_SUCCESS, 0x80, 0x0F, 0x20},
      {"unfinished rewrite", 0x03, 0x0F, FALSE, EFI_SUCCESS, 0x80, 0x0F, 0x03},
      {"take over main", 0x07, 0x1F, FALSE, STORE_STATUS_TAKEN_OVER, 0x10, 0x0F, 0x1F},
      // The area that was in use is superseded, so the next load cannot
      // fall back to it by address.
      {"take over backup", 0x0F, 0x07, FALSE, STORE_STATUS_TAKEN_OVER, 0x80, 0x0F, 0x1F},
      {"no take-over when no-repair", 0x07, 0x20, TRUE, EFI_SUCCESS, 0x10, 0x07, 0x20},
      {"both erased", 0x20, 0x20, FALSE, STORE_STATUS_FORMATTED, 0, 0x0F, 0x1F},
      {"both erased, no repair", 0x20, 0x20, TRUE, EFI_VOLUME_CORRUPTED, 0, 0x20, 0x20},
      {"neither valid", 0x03, 0x03, FALSE, STORE_STATUS_FORMATTED, 0, 0x0F, 0x1F},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    chip.Fill(kChipBase, kChipSize, 0xFF);
    if (c.main_state != 0x20) PutArea(kMain, c.main_state, 0x10);
    if (c.backup_state != 0x20) PutArea(kBackup, c.backup_state, 0x80);
    FlashAreaInit(kMain, kBackup, service.Device());
    std::fill(image.begin(), image.end(), 0);
    chip.ResetCounters();
    UINT32 header_length = 0;
    EXPECT_EQ(Load(c.no_repair, &header_length), c.status);
    const FlashArea &area = gFlash->Area;
    if (c.status == EFI_SUCCESS) {
      // The choice is made from 256 bytes of each area; only the chosen one
      // is read whole.
      EXPECT_EQ(chip.Stats().Reads, 3u);
      EXPECT_EQ(chip.Stats().BytesRead, 512u + kAreaSize);
    }
    EXPECT_EQ(area.ImageDelta, static_cast<INT64>(area.MainArea - reinterpret_cast<uintptr_t>(image.data())));
    if (c.status == EFI_VOLUME_CORRUPTED) continue;
    EXPECT_EQ(header_length, 96u);
    EXPECT_TRUE(ImageMatchesMainArea());
    EXPECT_EQ(FlashState(area.MainArea), c.main_after);
    EXPECT_EQ(FlashState(area.BackupArea), c.backup_after);
    if (c.loaded_marker) {
      EXPECT_EQ(image[96], c.loaded_marker);
      EXPECT_EQ(area.MainArea, c.loaded_marker == 0x10 ? kMain : kBackup);
    } else {
      EXPECT_TRUE(IsBufferFilled(image.data() + 96, kAreaSize - 96, 0xFF)) << "an empty store";
      EXPECT_EQ(ReadLe64(image.data() + 32), kAreaSize);
    }
  }
}

TEST_F(FlashLayerTest, LoadAreaWithoutBackupAndItsLimits) {
  FlashAreaInit(kMain, 0, service.Device());
  // Erased: formatted in place.
  EXPECT_EQ(Load(), STORE_STATUS_FORMATTED);
  EXPECT_EQ(FlashState(kMain), 0x0F);
  EXPECT_TRUE(ImageMatchesMainArea());
  EXPECT_EQ(Load(), EFI_SUCCESS);

  // Too short for the probes.
  EXPECT_EQ(ops->LoadArea(ops, image.data(), 255, FALSE, nullptr), EFI_OUT_OF_RESOURCES);
  FlashAreaInit(kMain, kBackup, service.Device());
  EXPECT_EQ(ops->LoadArea(ops, image.data(), 511, FALSE, nullptr), EFI_OUT_OF_RESOURCES);

  // An area whose FvLength is not the store size.
  PutArea(kMain, 0x0F, 0x10);
  WriteLe64(chip.Data(kMain + 32), 2 * kAreaSize);
  FlashAreaInit(kMain, 0, service.Device());
  EXPECT_EQ(Load(), EFI_INVALID_PARAMETER);

  // A read failure is returned as it is.
  PutArea(kMain, 0x0F, 0x10);
  chip.ResetCounters();
  chip.FailRead(2);  // the whole-area read after the probe
  EXPECT_EQ(Load(), EFI_DEVICE_ERROR);

  // An extension header moves the records (and the state byte).
  std::vector<uint8_t> a = AreaImage(kAreaSize, 0xFF, 0);
  WriteLe16(a.data() + 52, 72);
  WriteLe32(a.data() + 72 + 16, 20);
  a[96 + 23] = 0xF0;
  chip.Poke(kMain, a);
  UINT32 header_length = 0;
  EXPECT_EQ(Load(FALSE, &header_length), EFI_SUCCESS);
  EXPECT_EQ(header_length, 120u);
}

TEST_F(FlashLayerTest, FailedFormatOrTakeOverIsADeviceError) {
  // Leftovers that are no store: the format must erase them (blank blocks
  // are not erased at all).
  chip.Fill(kMain + 0x1000, 16, 0x00);
  chip.Fill(kBackup + 0x1000, 16, 0x00);
  chip.FailErase(1);
  EXPECT_EQ(Load(), EFI_DEVICE_ERROR);
  EXPECT_EQ(gFlash->Area.MainArea, kMain) << "the areas are as they were";
  EXPECT_FALSE(gFlash->Area.RewritePending);
  EXPECT_TRUE(ImageMatchesMainArea());

  chip.PowerOn();
  PutArea(kMain, 0x07, 0x10);
  chip.ResetCounters();
  chip.FailProgram(1);
  EXPECT_EQ(Load(), EFI_DEVICE_ERROR);
  EXPECT_EQ(FlashState(kMain), 0x07);
  EXPECT_TRUE(ImageMatchesMainArea());
}

// ---- Checking ----

TEST_F(LoadedAreaTest, CheckAreaNoticesOtherWriters) {
  EXPECT_EQ(ops->CheckArea(ops, image.data()), EFI_SUCCESS);
  struct Case {
    const char *name;
    uint64_t area;
    uint8_t stored;
    EFI_STATUS status;
  };
  const Case cases[] = {
      {"main rewritten complete by someone else", kMain, 0xF8, EFI_MEDIA_CHANGED},
      {"backup written complete by someone else", kBackup, 0xF8, EFI_MEDIA_CHANGED},
      {"main erased", kMain, 0xFF, EFI_VOLUME_CORRUPTED},
      {"main superseded behind our back", kMain, 0xE0, EFI_VOLUME_CORRUPTED},
      {"backup now in use: it would win", kBackup, 0xF0, EFI_SUCCESS},  // a tie goes to main
      {"backup unfinished", kBackup, 0xFC, EFI_SUCCESS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t saved = *chip.Data(c.area + 95);
    *chip.Data(c.area + 95) = c.stored;
    EXPECT_EQ(ops->CheckArea(ops, image.data()), c.status);
    *chip.Data(c.area + 95) = saved;
  }
  // A signature gone from flash reads as an unusable area.
  chip.Data(kMain + 40)[0] = 0;
  EXPECT_EQ(ops->CheckArea(ops, image.data()), EFI_VOLUME_CORRUPTED);
  chip.Data(kMain + 40)[0] = '_';
  // An image without a valid state cannot be checked.
  image[95] = 0xFC;
  EXPECT_EQ(ops->CheckArea(ops, image.data()), EFI_INVALID_PARAMETER);
  image[40] = 0;
  EXPECT_EQ(ops->CheckArea(ops, image.data()), EFI_INVALID_PARAMETER);
}

// ---- Rewriting ----

// Writes the records of a new store into the image/flash through the table,
// the way a whole-store commit does.
bool WriteRecords(const StoreOps *ops, uint8_t *image, const std::vector<uint8_t> &records) {
  if (!ops->BeginWrite(ops, image, kAreaSize)) return false;
  bool ok = ops->WriteRange(ops, image + 96, records.size(), records.data());
  ops->EndWrite(ops, image, kAreaSize);
  return ok;
}

std::vector<uint8_t> NewRecords() {
  std::vector<uint8_t> r(0x1800);
  for (size_t i = 0; i < r.size(); i++) r[i] = static_cast<uint8_t>(0x40 + i % 61);
  return r;
}

TEST_F(LoadedAreaTest, RewriteWithBackupSwapsAreasAndPublishesLast) {
  std::vector<uint8_t> old_main = Flash(kMain, kAreaSize);
  ASSERT_EQ(ops->BeginRewrite(ops, image.data(), kAreaSize), EFI_SUCCESS);
  EXPECT_EQ(gFlash->Area.MainArea, kBackup);
  EXPECT_EQ(gFlash->Area.BackupArea, kMain);
  EXPECT_EQ(FlashState(kBackup), 0x03) << "headers written, records not yet complete";
  EXPECT_EQ(Flash(kMain, kAreaSize), old_main) << "the old store is untouched";
  EXPECT_TRUE(IsBufferFilled(image.data() + 96, kAreaSize - 96, 0xFF));
  EXPECT_TRUE(ImageMatchesMainArea());
  EXPECT_EQ(Count(kStoreErase), 1u);
  BOOLEAN backup_valid;
  EXPECT_TRUE(PreferMainArea(FlashState(kMain), FlashState(kBackup), &backup_valid));

  std::vector<uint8_t> records = NewRecords();
  ASSERT_TRUE(WriteRecords(ops, image.data(), records));
  ASSERT_EQ(ops->EndRewrite(ops, FALSE, image.data()), EFI_SUCCESS);
  EXPECT_EQ(FlashState(kMain), 0x1F);
  EXPECT_EQ(FlashState(kBackup), 0x0F);
  EXPECT_EQ(image[95], 0xF0);
  EXPECT_TRUE(ImageMatchesMainArea());
  EXPECT_EQ(ops->CheckArea(ops, image.data()), EFI_SUCCESS);
  EXPECT_EQ(gFlash->Area.ImageDelta,
            static_cast<INT64>(kBackup - reinterpret_cast<uintptr_t>(image.data())));

  // A fresh driver loads the new store.
  std::vector<uint8_t> expect = image;
  FlashAreaInit(kMain, kBackup, service.Device());
  std::fill(image.begin(), image.end(), 0);
  EXPECT_EQ(Load(), EFI_SUCCESS);
  EXPECT_EQ(image, expect);
  EXPECT_EQ(gFlash->Area.MainArea, kBackup);

  // A second rewrite goes back to the first area.
  ASSERT_EQ(ops->BeginRewrite(ops, image.data(), kAreaSize), EFI_SUCCESS);
  EXPECT_EQ(gFlash->Area.MainArea, kMain);
  ASSERT_EQ(ops->EndRewrite(ops, FALSE, image.data()), EFI_SUCCESS);
  EXPECT_EQ(FlashState(kMain), 0x0F);
  EXPECT_EQ(FlashState(kBackup), 0x1F);
}

TEST_F(LoadedAreaTest, AbandonedRewriteUndoesTheSwap) {
  ASSERT_EQ(ops->BeginRewrite(ops, image.data(), kAreaSize), EFI_SUCCESS);
  ASSERT_EQ(ops->EndRewrite(ops, TRUE, image.data()), EFI_SUCCESS);
  EXPECT_EQ(gFlash->Area.MainArea, kMain);
  EXPECT_EQ(gFlash->Area.BackupArea, kBackup);
  EXPECT_EQ(ops->EndRewrite(ops, TRUE, image.data()), EFI_SUCCESS) << "nothing left to undo";
  EXPECT_EQ(gFlash->Area.MainArea, kMain);
  EXPECT_EQ(ops->EndRewrite(ops, FALSE, image.data()), EFI_NOT_STARTED);
  EXPECT_EQ(FlashState(kMain), 0x0F);
}

TEST_F(LoadedAreaTest, FailedBeginRewriteKeepsTheOldStoreInUse) {
  struct Case {
    const char *name;
    int fail_enable, fail_erase, fail_program;  // operation numbers, 0: none
  };
  const Case cases[] = {
      {"write enable", 1, 0, 0},
      {"erase", 0, 1, 0},
      {"header write", 0, 0, 1},
  };
  const std::vector<uint8_t> old_main = Flash(kMain, kAreaSize);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PutArea(kBackup, 0x1F, 0x80);
    chip.ClearFaults();
    chip.ResetCounters();
    if (c.fail_enable) chip.FailWriteEnable(c.fail_enable);
    if (c.fail_erase) chip.FailErase(c.fail_erase);
    if (c.fail_program) chip.FailProgram(c.fail_program);
    EXPECT_EQ(ops->BeginRewrite(ops, image.data(), kAreaSize), EFI_DEVICE_ERROR);
    EXPECT_EQ(gFlash->Area.MainArea, kMain);
    EXPECT_EQ(gFlash->Area.BackupArea, kBackup);
    EXPECT_EQ(image, old_main) << "the image still shows the store in use";
    EXPECT_EQ(ops->CheckArea(ops, image.data()), EFI_SUCCESS);
    // A caller that abandons the rewrite does not swap the areas back again.
    EXPECT_EQ(ops->EndRewrite(ops, TRUE, image.data()), EFI_SUCCESS);
    EXPECT_EQ(gFlash->Area.MainArea, kMain);
  }
}

TEST_F(LoadedAreaTest, FailedPublishLeavesTheOldAreaWinning) {
  ASSERT_EQ(ops->BeginRewrite(ops, image.data(), kAreaSize), EFI_SUCCESS);
  ASSERT_TRUE(WriteRecords(ops, image.data(), NewRecords()));
  chip.ResetCounters();
  chip.FailProgram(1);  // marking the old area superseded
  EXPECT_EQ(ops->EndRewrite(ops, FALSE, image.data()), EFI_DEVICE_ERROR);
  EXPECT_EQ(FlashState(kMain), 0x0F);
  EXPECT_EQ(FlashState(kBackup), 0x03);
  EXPECT_EQ(ops->EndRewrite(ops, TRUE, image.data()), EFI_SUCCESS);
  EXPECT_EQ(gFlash->Area.MainArea, kMain);
  FlashAreaInit(kMain, kBackup, service.Device());
  EXPECT_EQ(Load(), EFI_SUCCESS);
  EXPECT_EQ(image[96], 0x10) << "the old store loads";

  // The second step failing (old area already superseded) leaves the
  // superseded old store as the only valid one.
  ASSERT_EQ(ops->BeginRewrite(ops, image.data(), kAreaSize), EFI_SUCCESS);
  ASSERT_TRUE(WriteRecords(ops, image.data(), NewRecords()));
  chip.ResetCounters();
  chip.FailProgram(2);
  EXPECT_EQ(ops->EndRewrite(ops, FALSE, image.data()), EFI_DEVICE_ERROR);
  EXPECT_EQ(FlashState(kMain), 0x1F);
  EXPECT_EQ(FlashState(kBackup), 0x03);
  EXPECT_TRUE(ImageMatchesMainArea());
  FlashAreaInit(kMain, kBackup, service.Device());
  EXPECT_EQ(Load(), EFI_SUCCESS);
  EXPECT_EQ(image[96], 0x10);
}

TEST_F(FlashLayerTest, RewriteWithoutBackupErasesInPlace) {
  FlashAreaInit(kMain, 0, service.Device());
  PutArea(kMain, 0x0F, 0x10);
  ASSERT_EQ(Load(), EFI_SUCCESS);
  EXPECT_EQ(ops->BeginRewrite(ops, image.data(), kAreaSize), REWRITE_IN_PLACE);
  EXPECT_FALSE(EFI_ERROR(REWRITE_IN_PLACE));
  EXPECT_EQ(gFlash->Area.MainArea, kMain);
  EXPECT_EQ(FlashState(kMain), 0x0F) << "the only area keeps its state";
  EXPECT_TRUE(IsBufferFilled(image.data() + 96, kAreaSize - 96, 0xFF));
  EXPECT_TRUE(ImageMatchesMainArea());
  EXPECT_EQ(ops->EndRewrite(ops, FALSE, image.data()), EFI_SUCCESS);

  // A header that does not fit the length is rebuilt first.
  WriteLe64(image.data() + 32, 0x1234);
  EXPECT_EQ(ops->BeginRewrite(ops, image.data(), kAreaSize), REWRITE_IN_PLACE);
  EXPECT_EQ(ReadLe64(chip.Data(kMain + 32)), kAreaSize);
  EXPECT_TRUE(ImageMatchesMainArea());
}

TEST_F(FlashLayerTest, RewriteOfAnImageWithoutHeaderRebuildsTheCurrentAreaFirst) {
  PutArea(kMain, 0x0F, 0x10);
  PutArea(kBackup, 0x1F, 0x80);
  ASSERT_EQ(Load(), EFI_SUCCESS);
  std::fill_n(image.begin(), 96, 0xFF);  // the image lost its headers
  ASSERT_EQ(ops->BeginRewrite(ops, image.data(), kAreaSize), EFI_SUCCESS);
  // The area in use now carries the rebuilt headers over an empty record area.
  EXPECT_EQ(FlashState(kMain), 0x0F);
  EXPECT_TRUE(chip.IsErased(kMain + 96, kAreaSize - 96));
  EXPECT_EQ(FlashState(kBackup), 0x03);
  ASSERT_EQ(ops->EndRewrite(ops, FALSE, image.data()), EFI_SUCCESS);
  EXPECT_EQ(FlashState(kMain), 0x1F);
  EXPECT_EQ(FlashState(kBackup), 0x0F);
}

// A power cut at every mutating operation of a whole-store rewrite: a
// restart always finds one complete store, the old or the new one.
TEST_F(LoadedAreaTest, PowerCutDuringRewriteLeavesOneCompleteStore) {
  const std::vector<uint8_t> records = NewRecords();
  const std::vector<uint8_t> initial_main = Flash(kMain, kAreaSize);
  const std::vector<uint8_t> initial_backup = Flash(kBackup, kAreaSize);
  auto rewrite = [&]() {
    if (EFI_ERROR(ops->BeginRewrite(ops, image.data(), kAreaSize))) return;
    bool ok = WriteRecords(ops, image.data(), records);
    ops->EndRewrite(ops, !ok, image.data());
  };
  rewrite();
  const uint64_t k_total = chip.MutatingOps();
  const std::vector<uint8_t> new_store = image;
  ASSERT_GE(k_total, 5u);
  for (uint64_t seed : {1u, 2u, 3u}) {
    for (uint64_t k = 1; k <= k_total; k++) {
      SCOPED_TRACE(testing::Message() << "cut at " << k << " seed " << seed);
      chip.PowerOn();
      chip.Poke(kMain, initial_main);
      chip.Poke(kBackup, initial_backup);
      FlashAreaInit(kMain, kBackup, service.Device());
      ASSERT_EQ(Load(), EFI_SUCCESS);
      chip.ResetCounters();
      chip.CutPowerAt(k, seed * 1000 + k);
      rewrite();
      ASSERT_TRUE(chip.PowerLost());
      // Restart: a fresh driver over what flash holds.
      chip.PowerOn();
      VarstoreContextReset();
      platform.Attach();
      ScratchPoolSet(scratch.data(), static_cast<UINT32>(scratch.size()));
      FlashAreaInit(kMain, kBackup, service.Device());
      std::fill(image.begin(), image.end(), 0);
      EFI_STATUS s = Load(TRUE);
      ASSERT_EQ(s, EFI_SUCCESS) << std::hex << int(FlashState(kMain)) << " " << int(FlashState(kBackup));
      // Past the headers (the state byte may carry a torn state change).
      bool is_old = std::equal(image.begin() + 96, image.end(), initial_main.begin() + 96);
      bool is_new = std::equal(image.begin() + 96, image.end(), new_store.begin() + 96);
      EXPECT_TRUE(is_old || is_new) << "mixed or lost store " << std::hex << int(FlashState(kMain)) << " "
                                    << int(FlashState(kBackup)) << " tear " << *chip.LastTearAddress();
    }
  }
}

// A seeded run of random erases and writes, some with an injected device
// failure: after every operation the image equals flash, and a successful
// operation changed exactly its range (checked against a plain model).
TEST_F(LoadedAreaTest, RandomWritesAndErasesKeepTheImageEqualToFlash) {
  std::mt19937_64 rng(0x5EED2026);
  std::vector<uint8_t> model = image;
  auto pick = [&](uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng); };
  for (int step = 0; step < 400; step++) {
    SCOPED_TRACE(step);
    const bool erase = pick(0, 2) == 0;
    const size_t offset = pick(96, kAreaSize - 1);
    const size_t length = std::min<size_t>(pick(1, 0x2400), kAreaSize - offset);
    const bool fault = pick(0, 3) == 0;
    chip.ClearFaults();
    if (fault) {
      if (erase && pick(0, 1) == 0) {
        chip.FailErase(chip.Stats().Erases + 1);
      } else {
        chip.FailProgram(chip.Stats().Programs + pick(1, 2), pick(0, length));
      }
    }
    std::vector<uint8_t> source(length);
    for (size_t i = 0; i < length; i++) source[i] = static_cast<uint8_t>(rng()) & image[offset + i];
    ASSERT_TRUE(ops->BeginWrite(ops, image.data(), kAreaSize));
    bool ok = erase ? ops->EraseRange(ops, image.data() + offset, length)
                    : ops->WriteRange(ops, image.data() + offset, length, source.data());
    ops->EndWrite(ops, image.data(), kAreaSize);
    ASSERT_TRUE(ImageMatchesMainArea());
    if (!fault) ASSERT_TRUE(ok);
    if (ok) {
      if (erase) {
        std::fill_n(model.begin() + static_cast<long>(offset), length, 0xFF);
      } else {
        std::copy(source.begin(), source.end(), model.begin() + static_cast<long>(offset));
      }
      ASSERT_EQ(image, model);
    }
    model = image;
  }
}

// A power cut at every operation of a format (both areas erased) or a
// take-over: a restart always loads a usable store, empty after a format.
TEST_F(FlashLayerTest, PowerCutDuringFormatOrTakeOver) {
  struct Case {
    const char *name;
    uint8_t main_state, backup_state;
  };
  const Case cases[] = {{"format", 0x20, 0x20}, {"take over", 0x07, 0x1F}};
  for (const Case &c : cases) {
    auto prepare = [&]() {
      chip.PowerOn();
      chip.Fill(kChipBase, kChipSize, 0xFF);
      if (c.main_state != 0x20) PutArea(kMain, c.main_state, 0x10);
      if (c.backup_state != 0x20) PutArea(kBackup, c.backup_state, 0x80);
      FlashAreaInit(kMain, kBackup, service.Device());
      chip.ResetCounters();
    };
    prepare();
    ASSERT_FALSE(EFI_ERROR(Load()));
    const uint64_t k_total = chip.MutatingOps();
    ASSERT_GE(k_total, 1u);
    for (uint64_t k = 1; k <= k_total; k++) {
      SCOPED_TRACE(testing::Message() << c.name << " cut at " << k);
      prepare();
      chip.CutPowerAt(k, 77 + k);
      Load();
      chip.PowerOn();
      FlashAreaInit(kMain, kBackup, service.Device());
      EFI_STATUS s = Load();
      ASSERT_FALSE(EFI_ERROR(s)) << std::hex << s;
      EXPECT_TRUE(ImageMatchesMainArea());
      // In use, or superseded when the cut tore the last state change (the
      // new area then stays unfinished and loses).
      const uint8_t state = FlashState(gFlash->Area.MainArea);
      EXPECT_TRUE(state == 0x0F || state == 0x1F) << std::hex << int(state);
      if (c.main_state == 0x20) {
        EXPECT_TRUE(IsBufferFilled(image.data() + 96, kAreaSize - 96, 0xFF));
      } else {
        EXPECT_EQ(image[96], 0x10);
      }
    }
  }
}

// ---- Memory stores ----

TEST_F(FlashLayerTest, MemoryStoreOps) {
  const StoreOps *m = &MemoryStoreOps;
  std::vector<uint8_t> area = AreaImage(0x2000, 0xF0, 0x10);
  std::vector<uint8_t> plain(0x2000, 0x12);
  EXPECT_TRUE(m->BeginWrite(m, plain.data(), 1));
  EXPECT_TRUE(m->WriteRange(m, plain.data() + 4, 3, "abc"));
  EXPECT_EQ(plain[5], 'b');
  EXPECT_TRUE(m->EraseRange(m, plain.data() + 4, 2));
  EXPECT_EQ(plain[5], 0xFF);
  EXPECT_EQ(plain[6], 'c');
  EXPECT_TRUE(m->EndWrite(m, plain.data(), 1));
  // A rewrite keeps the two headers of an area image, clears a plain one whole.
  EXPECT_EQ(m->BeginRewrite(m, area.data(), area.size()), EFI_SUCCESS);
  EXPECT_EQ(area[95], 0xF0);
  EXPECT_EQ(ReadLe32(area.data() + 40), 0x4856465Fu);
  EXPECT_TRUE(IsBufferFilled(area.data() + 96, area.size() - 96, 0xFF));
  EXPECT_EQ(m->BeginRewrite(m, plain.data(), plain.size()), EFI_SUCCESS);
  EXPECT_TRUE(IsBufferFilled(plain.data(), plain.size(), 0xFF));
  EXPECT_EQ(m->EndRewrite(m, FALSE, plain.data()), EFI_SUCCESS);
  EXPECT_EQ(m->CheckArea(m, plain.data()), EFI_SUCCESS);
  EXPECT_EQ(m->LoadArea(m, plain.data(), plain.size(), FALSE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(m->ConvertPointers(m, plain.data()), EFI_SUCCESS);
  EXPECT_EQ(Count(kStoreErase), 2u);
  EXPECT_EQ(chip.Stats().Reads + chip.MutatingOps(), 0u) << "memory stores never touch flash";
  EXPECT_FALSE(IsFlashStoreOps(m));
  EXPECT_TRUE(IsFlashStoreOps(ops));
}

// ---- Status codes ----

TEST_F(LoadedAreaTest, StatusCodesBeforeAndAtRuntime) {
  struct Case {
    bool at_runtime;
    size_t store_erase, flash_error;
  };
  for (const Case c : {Case{false, 1, 2}, Case{true, 0, 1}}) {
    SCOPED_TRACE(c.at_runtime);
    gFlags->AtRuntime = c.at_runtime;
    platform.reports.clear();
    chip.ClearFaults();
    chip.ResetCounters();
    chip.FailErase(1);
    PutArea(kBackup, 0x1F, 0x80);
    EXPECT_EQ(ops->BeginRewrite(ops, image.data(), kAreaSize), EFI_DEVICE_ERROR);
    EXPECT_EQ(Count(kStoreErase), c.store_erase);
    EXPECT_EQ(Count(kFlashError), 1u) << "a failed erase is reported even at run time";
    chip.ResetCounters();
    chip.FailWriteEnable(1);
    EXPECT_FALSE(ops->BeginWrite(ops, image.data(), 1));
    EXPECT_EQ(Count(kFlashError), c.flash_error);
  }
}

// ---- Pointer conversion ----

TEST_F(LoadedAreaTest, ConvertPointersConvertsEveryReference) {
  FlashArea &area = gFlash->Area;
  for (bool with_backup : {true, false}) {
    SCOPED_TRACE(with_backup);
    FlashAreaInit(kMain, with_backup ? kBackup : 0, service.Device());
    platform.converted.clear();
    platform.convert_offset = 0x1000;
    std::vector<uint8_t> moved(kAreaSize);
    EXPECT_EQ(ops->ConvertPointers(ops, moved.data()), EFI_SUCCESS);
    std::vector<void **> expect = {reinterpret_cast<void **>(&area.MainArea)};
    if (with_backup) expect.push_back(reinterpret_cast<void **>(&area.BackupArea));
    expect.push_back(reinterpret_cast<void **>(&area.FlashDevice));
    void **slots = reinterpret_cast<void **>(&area.Ops);
    for (int i = 0; i < 9; i++) expect.push_back(&slots[i]);
    EXPECT_EQ(platform.converted, expect);
    EXPECT_EQ(area.MainArea, kMain + 0x1000);
    EXPECT_EQ(area.BackupArea, with_backup ? kBackup + 0x1000 : 0);
    EXPECT_EQ(area.ImageDelta, static_cast<INT64>(kMain + 0x1000 - reinterpret_cast<uintptr_t>(moved.data())));
  }
  platform.convert_offset = 0;
}

// ---- An image that is the flash area itself (ImageDelta 0) ----

// A memory-mapped flash device: flash addresses are host addresses.
EFI_STATUS EFIAPI MappedRead(EFI_PHYSICAL_ADDRESS a, UINTN n, VOID *b) {
  std::memmove(b, reinterpret_cast<void *>(a), n);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI MappedErase(EFI_PHYSICAL_ADDRESS a, UINTN n) {
  uint8_t *first = reinterpret_cast<uint8_t *>(a & ~uint64_t{0xFFF});
  uint8_t *end = reinterpret_cast<uint8_t *>(((a + n - 1) | 0xFFF) + 1);
  std::fill(first, end, 0xFF);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI MappedWrite(EFI_PHYSICAL_ADDRESS a, UINTN n, const VOID *s) {
  uint8_t *d = reinterpret_cast<uint8_t *>(a);
  const uint8_t *src = static_cast<const uint8_t *>(s);
  for (UINTN i = 0; i < n; i++) d[i] &= src[i];
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI MappedFail(EFI_PHYSICAL_ADDRESS, UINTN, const VOID *) { return EFI_DEVICE_ERROR; }
EFI_STATUS EFIAPI MappedOk() { return EFI_SUCCESS; }

TEST_F(FlashLayerTest, ImageThatIsTheFlashAreaItself) {
  // With ImageDelta 0 the image is flash: the layer never writes it as memory.
  alignas(4096) static uint8_t area[kAreaSize];
  std::vector<uint8_t> a = AreaImage(kAreaSize, 0xF0, 0x10);
  std::memcpy(area, a.data(), kAreaSize);
  std::memset(area + 0x1000, 0x00, 0x1000);
  FlashDevice device = {MappedRead, MappedErase, MappedWrite, nullptr, MappedOk, MappedOk};
  FlashAreaInit(reinterpret_cast<uintptr_t>(area), 0, &device);
  const StoreOps *f = &gFlash->Area.Ops;
  ASSERT_EQ(f->LoadArea(f, area, kAreaSize, TRUE, nullptr), EFI_SUCCESS);
  ASSERT_EQ(gFlash->Area.ImageDelta, 0);
  ASSERT_TRUE(f->BeginWrite(f, area, kAreaSize));
  EXPECT_TRUE(f->EraseRange(f, area + 0x1000, 0x1000));
  EXPECT_TRUE(IsBufferFilled(area + 0x1000, 0x1000, 0xFF));
  const uint8_t v[2] = {0x12, 0x34};
  EXPECT_TRUE(f->WriteRange(f, area + 0x1000, 2, v));
  EXPECT_EQ(area[0x1000], 0x12);
  EXPECT_EQ(area[0x1001], 0x34);
  // Programming can only clear bits, and the image (flash) shows exactly that.
  const uint8_t w[2] = {0xFF, 0x30};
  EXPECT_TRUE(f->WriteRange(f, area + 0x1000, 2, w));
  EXPECT_EQ(area[0x1000], 0x12);
  EXPECT_EQ(area[0x1001], 0x30);
  device.FlashWrite = MappedFail;
  EXPECT_FALSE(f->WriteRange(f, area + 0x1002, 2, v));
  EXPECT_EQ(area[0x1002], 0xFF);
  f->EndWrite(f, area, kAreaSize);
}

}  // namespace
}  // namespace flashtest
