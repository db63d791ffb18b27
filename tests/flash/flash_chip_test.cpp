// The NOR flash chip model: the device rules the flash layer relies on (AND
// programming, whole-block erase), its counters, the fault injection by
// operation number, torn operations at a power cut, and NVRAM files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <set>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/flash_chip.h"

namespace {

using sim::FlashChip;
using sim::FlashError;

constexpr uint64_t kBase = 0xFF800000;
constexpr uint64_t kSize = 0x8000;  // 8 blocks

class ChipTest : public ::testing::Test {
 protected:
  ChipTest() : chip(kBase, kSize) { EXPECT_EQ(chip.WriteEnable(), FlashError::None); }
  FlashError Program(uint64_t offset, std::vector<uint8_t> bytes) {
    return chip.Program(kBase + offset, bytes.size(), bytes.data());
  }
  uint8_t At(uint64_t offset) const { return *chip.Data(kBase + offset); }
  FlashChip chip;
};

TEST_F(ChipTest, ProgrammingOnlyClearsBitsAndReadsReturnTheArray) {
  // The second program asks for bits a part cannot set again: on purpose.
  chip.AllowPhysicsViolations(true);
  ASSERT_EQ(Program(0x10, {0xF0, 0x0F, 0xAA}), FlashError::None);
  ASSERT_EQ(Program(0x10, {0x3C, 0xFF, 0x55}), FlashError::None);  // ones never come back
  std::vector<uint8_t> got(4);
  ASSERT_EQ(chip.Read(kBase + 0x10, 4, got.data()), FlashError::None);
  EXPECT_EQ(got, (std::vector<uint8_t>{0x30, 0x0F, 0x00, 0xFF}));
  EXPECT_EQ(chip.Stats().Programs, 2u);
  EXPECT_EQ(chip.Stats().BytesProgrammed, 6u);
  EXPECT_EQ(chip.Stats().Reads, 1u);
  EXPECT_EQ(chip.Stats().BytesRead, 4u);
  EXPECT_EQ(chip.ProgramViolations(), 1u);
}

// What a real part could not do is reported: to the process-wide handler
// (which the test binaries point at a test failure) unless the chip allows
// it, and counted either way. A dead chip's requests change nothing and are
// not judged.
const sim::FlashChip *gSeenChip = nullptr;
std::vector<sim::FlashViolation> gSeen;
void Capture(const sim::FlashChip &c, const sim::FlashViolation &v) {
  gSeenChip = &c;
  gSeen.push_back(v);
}

TEST_F(ChipTest, ReportsProgramsThatSetBitsAndUnalignedErases) {
  gSeen.clear();
  sim::FlashViolationHandler previous = sim::SetFlashViolationHandler(Capture);
  const uint64_t reportedBefore = sim::ReportedFlashViolations();
  EXPECT_EQ(Program(0x20, {0xF0, 0xFF, 0x0F}), FlashError::None);
  EXPECT_EQ(Program(0x20, {0x30, 0xFF, 0x0F}), FlashError::None);  // clears more bits only: fine
  EXPECT_EQ(Program(0x1F, {0x00, 0x31, 0xFF, 0x1F}), FlashError::None);  // 2 bytes want 0 -> 1
  EXPECT_EQ(chip.Erase(kBase + 0x1000, 0x2000), FlashError::None);       // whole blocks: fine
  EXPECT_EQ(chip.Erase(kBase + 0x1800, 0x800), FlashError::None);        // half a block
  EXPECT_EQ(chip.Erase(kBase + 0x3000, 0x1001), FlashError::None);       // a block and a byte
  chip.FailProgram(chip.Stats().Programs + 1, 1);
  EXPECT_EQ(Program(0x22, {0xFF}), FlashError::Injected);  // a failing request is judged too
  ASSERT_EQ(gSeen.size(), 4u);
  EXPECT_EQ(gSeenChip, &chip);
  EXPECT_EQ(gSeen[0].What, sim::FlashViolation::Kind::ProgramSetsBits);
  EXPECT_EQ(gSeen[0].Address, kBase + 0x1F);
  EXPECT_EQ(gSeen[0].FirstBadAddress, kBase + 0x20);
  EXPECT_EQ(gSeen[0].Held, 0x30);
  EXPECT_EQ(gSeen[0].Wanted, 0x31);
  EXPECT_EQ(gSeen[0].BadBytes, 2u);  // 0x31 over 0x30 and 0x1F over 0x0F
  EXPECT_EQ(gSeen[1].What, sim::FlashViolation::Kind::UnalignedErase);
  EXPECT_EQ(gSeen[1].Address, kBase + 0x1800);
  EXPECT_EQ(gSeen[2].Length, 0x1001u);
  EXPECT_EQ(gSeen[3].What, sim::FlashViolation::Kind::ProgramSetsBits);
  EXPECT_EQ(chip.ProgramViolations(), 2u);
  EXPECT_EQ(chip.EraseViolations(), 2u);
  EXPECT_EQ(sim::ReportedFlashViolations() - reportedBefore, 4u);
  EXPECT_NE(sim::Describe(gSeen[0]).find("0 bits into 1"), std::string::npos);

  // Allowed: counted, not reported.
  chip.AllowPhysicsViolations(true);
  EXPECT_EQ(chip.Erase(kBase + 0x10, 1), FlashError::None);
  EXPECT_EQ(chip.EraseViolations(), 3u);
  EXPECT_EQ(gSeen.size(), 4u);
  chip.AllowPhysicsViolations(false);

  // Dead: nothing happens, nothing is judged.
  std::vector<uint8_t> zeros(4, 0x00), ones(4, 0xFF);
  chip.CutPowerAt(chip.MutatingOps() + 1, 3);
  EXPECT_EQ(chip.Program(kBase + 0x100, 4, zeros.data()), FlashError::None);  // torn
  EXPECT_EQ(chip.Program(kBase + 0x100, 4, ones.data()), FlashError::None);   // dead
  EXPECT_EQ(chip.Erase(kBase + 0x100, 1), FlashError::None);                  // dead
  EXPECT_EQ(gSeen.size(), 4u);
  sim::SetFlashViolationHandler(previous);
}

// Outside the test binaries' handler (the tool, with ctest's
// VARSTORE_FLASH_PHYSICS=fatal) a violation ends the process with its
// description.
TEST(ChipDeathTest, FatalModeAbortsOnAViolation) {
  EXPECT_DEATH(
      {
        setenv("VARSTORE_FLASH_PHYSICS", "fatal", 1);
        sim::SetFlashViolationHandler(nullptr);
        FlashChip c(kBase, kSize);
        c.SetRequireWriteEnable(false);
        c.Erase(kBase + 0x10, 0x1000);
      },
      "flash physics violation: erase of 0x1000 bytes at 0xff800010");
}

// Every block has its own erase count, kept over the chip's life.
TEST_F(ChipTest, CountsErasesPerBlock) {
  ASSERT_EQ(chip.Erase(kBase, 0x2000), FlashError::None);
  ASSERT_EQ(chip.Erase(kBase + 0x1000, 0x1000), FlashError::None);
  ASSERT_EQ(chip.Erase(kBase + 0x7000, 0x1000), FlashError::None);
  chip.ResetCounters();
  EXPECT_EQ(chip.EraseCounts(), (std::vector<uint64_t>{1, 2, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(chip.EraseCounts(kBase + 0x1000, 0x2000), (std::vector<uint64_t>{2, 0}));
  EXPECT_EQ(chip.MaxBlockWear(), 2u);
  EXPECT_THROW(chip.EraseCounts(kBase + kSize - 0x1000, 0x2000), std::out_of_range);
}

// A program costs one page program per 256-byte page its programmed bytes
// touch (the flash-time model of bench/ counts them); a failed program
// counts the pages of the prefix it programmed.
TEST_F(ChipTest, CountsThePagesEachProgramTouches) {
  struct Case {
    uint64_t offset, length, fail_prefix, pages;
  } cases[] = {
      {0x000, 1, 0, 1},       {0x000, 0x100, 0, 1},  {0x0FF, 2, 0, 2},   {0x080, 0x200, 0, 3},
      {0xF00, 0x200, 0, 2},   // across a block boundary
      {0x0F0, 0x100, 0x10, 1},  // failed after 16 bytes: only the first page was touched
      {0x0F0, 0x100, 0x11, 2},
  };
  for (const Case &c : cases) {
    FlashChip fresh(kBase, kSize);
    ASSERT_EQ(fresh.WriteEnable(), FlashError::None);
    if (c.fail_prefix != 0) fresh.FailProgram(1, c.fail_prefix);
    std::vector<uint8_t> bytes(c.length, 0x00);
    fresh.Program(kBase + c.offset, bytes.size(), bytes.data());
    EXPECT_EQ(fresh.Stats().PagesProgrammed, c.pages) << "offset 0x" << std::hex << c.offset << " length 0x"
                                                      << c.length << " prefix 0x" << c.fail_prefix;
  }
}

TEST_F(ChipTest, RefusesRangesOutsideTheChipAndWritesWithoutWriteEnable) {
  uint8_t b = 0;
  EXPECT_EQ(chip.Read(kBase - 1, 1, &b), FlashError::OutOfRange);
  EXPECT_EQ(chip.Read(kBase + kSize - 1, 2, &b), FlashError::OutOfRange);
  EXPECT_EQ(chip.Erase(kBase + kSize, 1), FlashError::OutOfRange);
  EXPECT_EQ(chip.Program(~0ull, 2, &b), FlashError::OutOfRange);  // wraps
  chip.WriteDisable();
  EXPECT_EQ(Program(0, {0x00}), FlashError::WriteProtected);
  EXPECT_EQ(chip.Erase(kBase, 1), FlashError::WriteProtected);
  EXPECT_EQ(At(0), 0xFF);
  EXPECT_EQ(chip.MutatingOps(), 0u);  // refused requests are no operations
  chip.SetRequireWriteEnable(false);
  EXPECT_EQ(Program(0, {0x00}), FlashError::None);
  EXPECT_EQ(At(0), 0x00);
}

TEST_F(ChipTest, EraseCoversEveryTouchedBlockAndCountsWear) {
  struct Case {
    uint64_t offset, length;
    std::vector<int> blocks;  // blocks that must come out erased
  };
  const Case cases[] = {
      {0x1FFA, 10, {1, 2}},    // straddles a block boundary
      {0x1000, 0x1000, {1}},   // exactly one aligned block
      {0x0FFF, 1, {0}},        // last byte of a block
      {0x0000, 0x3001, {0, 1, 2, 3}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.offset);
    FlashChip chip(kBase, kSize);
    chip.SetRequireWriteEnable(false);
    // What the model does with a request a real part would refuse.
    chip.AllowPhysicsViolations(true);
    chip.Fill(kBase, kSize, 0x00);
    ASSERT_EQ(chip.Erase(kBase + c.offset, c.length), FlashError::None);
    EXPECT_EQ(chip.EraseViolations(), c.offset % 0x1000 || c.length % 0x1000 ? 1u : 0u);
    for (int b = 0; b < 8; b++) {
      bool expect = std::find(c.blocks.begin(), c.blocks.end(), b) != c.blocks.end();
      EXPECT_EQ(chip.IsErased(kBase + b * 0x1000, 0x1000), expect) << "block " << b;
      EXPECT_EQ(chip.BlockWear(kBase + b * 0x1000), expect ? 1u : 0u) << "block " << b;
      if (!expect) EXPECT_EQ(*chip.Data(kBase + b * 0x1000), 0x00);
    }
    EXPECT_EQ(chip.Stats().Erases, 1u);
    EXPECT_EQ(chip.Stats().BlocksErased, c.blocks.size());
  }
}

TEST_F(ChipTest, FailsTheNumberedOperationOnly) {
  chip.FailProgram(2, 2);  // the second program fails after two bytes
  chip.FailErase(1);
  chip.FailRead(2);
  ASSERT_EQ(Program(0, {0x11}), FlashError::None);
  EXPECT_EQ(Program(8, {0x22, 0x33, 0x44, 0x55}), FlashError::Injected);
  EXPECT_EQ(chip.Snapshot(kBase + 8, 4), (std::vector<uint8_t>{0x22, 0x33, 0xFF, 0xFF}));
  EXPECT_EQ(Program(16, {0x66}), FlashError::None);
  EXPECT_EQ(chip.Erase(kBase, 0x1000), FlashError::Injected);
  EXPECT_EQ(At(0), 0x11);  // a failed erase erased nothing
  EXPECT_EQ(chip.Erase(kBase, 0x1000), FlashError::None);
  EXPECT_EQ(At(0), 0xFF);
  uint8_t b;
  EXPECT_EQ(chip.Read(kBase, 1, &b), FlashError::None);
  EXPECT_EQ(chip.Read(kBase, 1, &b), FlashError::Injected);
  EXPECT_EQ(chip.Read(kBase, 1, &b), FlashError::None);
  EXPECT_EQ(chip.MutatingOps(), 5u);  // failed operations count as operations

  FlashChip other(kBase, kSize);
  other.FailWriteEnable(1);
  EXPECT_EQ(other.WriteEnable(), FlashError::Injected);
  EXPECT_FALSE(other.WriteEnabled());
  EXPECT_EQ(other.WriteEnable(), FlashError::None);
}

TEST_F(ChipTest, TornProgramKeepsAPrefixAndPartOfOneByteThenTheChipIsDead) {
  const std::vector<uint8_t> data = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                                     0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13};
  std::set<uint64_t> tear_points;
  for (uint64_t seed = 1; seed <= 40; seed++) {
    FlashChip chip(kBase, kSize);
    ASSERT_EQ(chip.WriteEnable(), FlashError::None);
    chip.CutPowerAt(2, seed);
    ASSERT_EQ(chip.Program(kBase + 0x100, 1, data.data()), FlashError::None);
    ASSERT_EQ(chip.Program(kBase + 0x200, data.size(), data.data()), FlashError::None);  // torn
    ASSERT_TRUE(chip.PowerLost());
    ASSERT_TRUE(chip.LastTearAddress().has_value());
    uint64_t tear = *chip.LastTearAddress() - (kBase + 0x200);
    ASSERT_LT(tear, data.size());
    tear_points.insert(tear);
    for (uint64_t i = 0; i < data.size(); i++) {
      uint8_t got = *chip.Data(kBase + 0x200 + i);
      if (i < tear) EXPECT_EQ(got, data[i]);
      if (i > tear) EXPECT_EQ(got, 0xFF);
      if (i == tear) EXPECT_EQ(got & data[i], data[i]) << "only bits the program clears may be cleared";
    }
    // Dead: nothing changes any more, and the operations still report success.
    std::vector<uint8_t> before = chip.Snapshot(kBase, kSize);
    EXPECT_EQ(chip.Program(kBase, 4, data.data()), FlashError::None);
    EXPECT_EQ(chip.Erase(kBase + 0x200, 1), FlashError::None);
    EXPECT_EQ(chip.Snapshot(kBase, kSize), before);
    EXPECT_EQ(chip.MutatingOps(), 4u);
    chip.SetDeadOpsFail(true);
    EXPECT_EQ(chip.Erase(kBase, 1), FlashError::Injected);
    // A reboot brings the chip back with its contents.
    chip.PowerOn();
    EXPECT_FALSE(chip.PowerLost());
    EXPECT_EQ(chip.Snapshot(kBase, kSize), before);
    ASSERT_EQ(chip.WriteEnable(), FlashError::None);
    EXPECT_EQ(chip.Program(kBase, 1, data.data()), FlashError::None);
    EXPECT_EQ(*chip.Data(kBase), 0x00);
  }
  EXPECT_GT(tear_points.size(), 5u) << "the seed must move the tear point";
}

TEST_F(ChipTest, TornEraseLeavesItsBlockPartlyErased) {
  for (uint64_t seed = 1; seed <= 20; seed++) {
    FlashChip chip(kBase, kSize);
    chip.SetRequireWriteEnable(false);
    chip.Fill(kBase, kSize, 0x00);
    chip.CutPowerAt(1, seed);
    ASSERT_EQ(chip.Erase(kBase + 0x1000, 0x3000), FlashError::None);  // blocks 1..3
    uint64_t tear = *chip.LastTearAddress() - kBase;
    ASSERT_GE(tear, 0x1000u);
    ASSERT_LT(tear, 0x4000u);
    uint64_t torn_block = tear & ~0xFFFull;
    EXPECT_TRUE(chip.IsErased(kBase + 0x1000, torn_block - 0x1000));
    EXPECT_TRUE(chip.IsErased(kBase + torn_block, tear - torn_block));
    std::vector<uint8_t> rest = chip.Snapshot(kBase + tear + 1, 0x4000 - tear - 1);
    EXPECT_TRUE(std::all_of(rest.begin(), rest.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(*chip.Data(kBase), 0x00);  // outside the request: untouched
    EXPECT_EQ(*chip.Data(kBase + 0x4000), 0x00);
  }
}

TEST_F(ChipTest, CountThenCutAtEveryOperation) {
  // The harness pattern: count K mutating operations in a clean run, then
  // rerun with a cut at each k. Operations before k are complete, operation k
  // is torn, and nothing after it reaches the array.
  auto scenario = [](FlashChip &c) {
    c.SetRequireWriteEnable(false);
    uint8_t v = 0x5A;
    c.Erase(kBase, 0x1000);                                                     // op 1
    for (uint64_t i = 0; i < 5; i++) c.Program(kBase + i, 1, &v);              // ops 2..6
    c.Erase(kBase + 0x2000, 0x1000);                                            // op 7
  };
  FlashChip clean(kBase, kSize);
  scenario(clean);
  const uint64_t k_total = clean.MutatingOps();
  ASSERT_EQ(k_total, 7u);
  for (uint64_t k = 2; k <= k_total; k++) {
    SCOPED_TRACE(k);
    FlashChip chip(kBase, kSize);
    chip.Fill(kBase, kSize, 0x00);
    chip.CutPowerAt(k, k);
    scenario(chip);
    EXPECT_TRUE(chip.PowerLost());
    for (uint64_t i = 0; i < 5; i++) {
      uint8_t got = *chip.Data(kBase + i);
      if (i + 2 < k) EXPECT_EQ(got, 0x5A);
      if (i + 2 > k) EXPECT_EQ(got, 0xFF);
      if (i + 2 == k) EXPECT_EQ(got & 0x5A, 0x5A);
    }
    if (k < 7) EXPECT_EQ(*chip.Data(kBase + 0x2000), 0x00);  // the last erase never ran
  }
}

class NvramFileTest : public ::testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove(path); }
  static std::vector<uint8_t> AreaImage(uint64_t size, uint8_t marker) {
    std::vector<uint8_t> a(size, 0xFF);
    for (int i = 0; i < 8; i++) a[32 + i] = static_cast<uint8_t>(size >> (8 * i));
    a[40] = '_';
    a[41] = 'F';
    a[42] = 'V';
    a[43] = 'H';
    a[100] = marker;
    return a;
  }
  // The process id keeps concurrent test processes apart: under ASan two
  // processes can place the fixture at the same address.
  std::string path = (std::filesystem::temp_directory_path() /
                      ("flash_chip_test_" + std::to_string(getpid()) + "_" +
                       std::to_string(reinterpret_cast<uintptr_t>(this)) + ".bin"))
                         .string();
};

TEST_F(NvramFileTest, DetectsOneOrTwoAreasByFvLength) {
  std::vector<uint8_t> one = AreaImage(0x2000, 1);
  std::vector<uint8_t> two = one;
  two.insert(two.end(), one.begin(), one.end());
  std::vector<uint8_t> odd = one;
  odd.push_back(0);
  std::vector<uint8_t> unsigned_area(0x2000, 0xFF);
  struct Case {
    const std::vector<uint8_t> *file;
    bool ok, backup;
  };
  const Case cases[] = {{&one, true, false}, {&two, true, true}, {&odd, false, false}, {&unsigned_area, false, false}};
  for (const Case &c : cases) {
    auto layout = sim::DetectNvramFileLayout(*c.file);
    ASSERT_EQ(layout.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(layout->AreaSize, 0x2000u);
      EXPECT_EQ(layout->HasBackup, c.backup);
    }
  }
}

TEST_F(NvramFileTest, RoundTripsMainAndBackupAreas) {
  FlashChip chip(kBase, kSize);
  std::vector<uint8_t> main_area = AreaImage(0x2000, 0x11), backup_area = AreaImage(0x2000, 0x22);
  chip.Poke(kBase + 0x1000, main_area);
  chip.Poke(kBase + 0x5000, backup_area);
  sim::SaveNvramFile(chip, path, kBase + 0x1000, kBase + 0x5000, 0x2000);
  EXPECT_EQ(std::filesystem::file_size(path), 0x4000u);

  FlashChip loaded(kBase, kSize);
  sim::NvramFileLayout layout = sim::LoadNvramFile(loaded, path, kBase + 0x1000, kBase + 0x5000);
  EXPECT_TRUE(layout.HasBackup);
  EXPECT_EQ(loaded.Snapshot(kBase + 0x1000, 0x2000), main_area);
  EXPECT_EQ(loaded.Snapshot(kBase + 0x5000, 0x2000), backup_area);
  EXPECT_THROW(sim::LoadNvramFile(loaded, path, kBase + 0x1000, 0), std::runtime_error);  // no backup to take it

  sim::SaveNvramFile(chip, path, kBase + 0x1000, 0, 0x2000);
  FlashChip single(kBase, kSize);
  EXPECT_FALSE(sim::LoadNvramFile(single, path, kBase + 0x1000, kBase + 0x5000).HasBackup);
  EXPECT_TRUE(single.IsErased(kBase + 0x5000, 0x2000));
  EXPECT_THROW(sim::LoadNvramFile(single, path, kBase + kSize - 0x1000, 0), std::runtime_error);  // does not fit

  // Whole-chip save and load at an address.
  chip.SaveFile(path, kBase, kSize);
  FlashChip copy(kBase, kSize);
  EXPECT_EQ(copy.LoadFile(path, kBase), kSize);
  EXPECT_EQ(copy.Snapshot(kBase, kSize), chip.Snapshot(kBase, kSize));
}

}  // namespace
