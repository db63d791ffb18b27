// The model-based soak (tests/soak/soak_engine.h) as part of the suite: a
// few seeds of random operation sequences against the reference machine,
// each shape of flash (64 KiB and 192 KiB areas, with and without a backup
// area) at least once. scripts/soak runs the long campaigns through
// SoakCampaign.FromEnvironment.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/soak/soak_engine.h"

namespace {

std::string Report(const soak::Options &o, const soak::Result &r) {
  std::string s = "seed " + std::to_string(o.Seed) + " diverged after " + std::to_string(r.OpsRun) +
                  " operations:\n  " + r.Divergence + "\nshortest diverging sequence found (" +
                  std::to_string(r.Shrunk.size()) + " operations):\n";
  for (size_t i = 0; i < r.Shrunk.size(); i++) s += "  " + std::to_string(i) + ": " + soak::Describe(r.Shrunk[i]) + "\n";
  s += "  -> " + r.ShrunkDivergence + "\nrerun: scripts/soak --seed " + std::to_string(o.Seed) + " --ops " +
       std::to_string(o.Ops);
  return s;
}

struct Shape {
  uint32_t AreaSize;
  int Backup;
};

class SoakSeeds : public ::testing::TestWithParam<Shape> {};

TEST_P(SoakSeeds, DriverAgreesWithTheModel) {
  soak::Options o;
  o.AreaSize = GetParam().AreaSize;
  o.Backup = GetParam().Backup;
  o.Ops = 500;
  for (uint64_t seed : {1u, 2u}) {
    o.Seed = seed + 100 * (o.AreaSize >> 16) + 10 * o.Backup;
    soak::Result r = soak::Run(o);
    std::printf("[soak] area 0x%x backup %d seed %llu: %s\n", o.AreaSize, o.Backup, (unsigned long long)o.Seed,
                r.Summary().c_str());
    ASSERT_FALSE(r.Diverged) << Report(o, r);
    EXPECT_GT(r.CutsThatFired, 0u);
    EXPECT_GT(r.Sets, o.Ops / 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, SoakSeeds,
                         ::testing::Values(Shape{0x10000, 0}, Shape{0x10000, 1}, Shape{0x30000, 0},
                                           Shape{0x30000, 1}),
                         [](const auto &info) {
                           return std::string(info.param.AreaSize == 0x10000 ? "Area64K" : "Area192K") +
                                  (info.param.Backup ? "WithBackup" : "NoBackup");
                         });

// A replay of a recorded sequence gives the run's own result: what the
// shrinking relies on.
TEST(SoakEngine, ReplayIsDeterministic) {
  soak::Options o;
  o.Seed = 77;
  o.Ops = 150;
  soak::Result first = soak::Run(o);
  ASSERT_FALSE(first.Diverged) << Report(o, first);
  soak::Result second = soak::Run(o);
  EXPECT_EQ(first.Summary(), second.Summary());
}

// A change the model did not make (a variable written behind its back after
// each reboot) is found, and the sequence shrinks to the reboot and the one
// check that sees it.
TEST(SoakEngine, FindsAFaultAndShrinksItsSequence) {
  soak::Options o;
  o.Seed = 5;
  o.Ops = 300;
  o.TamperAfterReboot = true;
  soak::Result r = soak::Run(o);
  ASSERT_TRUE(r.Diverged);
  EXPECT_NE(r.Divergence.find("SoakTamper"), std::string::npos) << r.Divergence;
  ASSERT_EQ(r.Shrunk.size(), 2u) << Report(o, r);
  EXPECT_EQ(r.Shrunk[0].What, soak::Op::Kind::Reboot);
  EXPECT_NE(r.ShrunkDivergence.find("SoakTamper"), std::string::npos) << r.ShrunkDivergence;
}

// A finding's shrunk sequence replayed on every flash shape (64 KiB and
// 192 KiB areas, with and without a backup area): the driver agrees with the
// model, and every power cut of the sequence fired.
void ExpectAgreementOnEveryShape(const std::vector<soak::Op> &ops, size_t cuts) {
  for (uint32_t area : {0x10000u, 0x30000u}) {
    for (int backup : {0, 1}) {
      soak::Options o;
      o.AreaSize = area;
      o.Backup = backup;
      soak::Result r = soak::Replay(o, ops);
      EXPECT_FALSE(r.Diverged) << "area " << area << " backup " << backup << ": " << r.Divergence;
      EXPECT_EQ(r.CutsThatFired, cuts);
    }
  }
}

// Found by the soak (192 KiB area without backup, seed 302): a power cut
// tore the link of an update, and the next write, an append that dropped
// runtime access, went through the rebuild that such a chain needs and
// succeeded, silently turning the variable into a boot-service-only one.
// The same request on an intact chain is refused; now it is refused on
// both paths.
TEST(SoakFindings, AttributesStayWhenAWriteRebuildsAfterATornLink) {
  const EFI_GUID guid = {0xD0B7186E, 0x3789, 0x0A10, {0xB1, 0x1E, 0x78, 0x25, 0x98, 0x0C, 0xA1, 0x82}};
  auto set = [&](uint32_t attributes, size_t size, uint8_t fill) {
    soak::Op op;
    op.What = soak::Op::Kind::Set;
    op.Name = u"SoakZ";
    op.Guid = guid;
    op.Attributes = attributes;
    op.Data.assign(size, fill);
    return op;
  };
  soak::Op cut = set(0x7, 1852, 0x22);
  cut.What = soak::Op::Kind::SetPowerCut;
  cut.CutAt = 3;  // create: record and signature; the update's record, signature, then its link
  cut.TearSeed = 3667523771638718257ull;
  std::vector<soak::Op> ops = {set(0x7, 64, 0x11), cut, set(0x43, 26, 0x33)};
  soak::Options o;
  o.AreaSize = 0x30000;
  o.Backup = 0;
  soak::Result r = soak::Replay(o, ops);
  EXPECT_FALSE(r.Diverged) << r.Divergence;
  EXPECT_EQ(r.CutsThatFired, 1u);
}

// Found by the soak (scripts/soak --seed 2): two power cuts in a row, the
// first tearing a record's program (signature still erased), the second
// tearing the signature of the next record written behind it, made the
// complete variable in front of them unreadable: its Size led to an
// unfinished record followed by a torn signature, which the reader took for
// damage. Every shape of flash.
TEST(SoakFindings, TwoCutsInARowKeepTheVariableInFrontOfThem) {
  const EFI_GUID guid = {0xBBC5F36E, 0x61A9, 0x5546, {0x19, 0xEE, 0xF9, 0xB8, 0x95, 0xCC, 0x40, 0xB3}};
  auto op = [&](soak::Op::Kind kind, const std::u16string &name, uint32_t attributes, size_t size, uint64_t cutAt,
                uint64_t tearSeed) {
    soak::Op o;
    o.What = kind;
    o.Name = name;
    o.Guid = guid;
    o.Attributes = attributes;
    o.Data.assign(size, 0x11);
    o.CutAt = cutAt;
    o.TearSeed = tearSeed;
    return o;
  };
  const std::vector<soak::Op> ops = {
      op(soak::Op::Kind::Set, u"SoakrY\u00c5U", 0x3, 62, 0, 0),
      // An append of nothing to a variable that does not exist: a record of
      // its own, torn inside its name.
      op(soak::Op::Kind::SetPowerCut, u"SoakSqsMsa", 0x43, 0, 1, 4394207368906056226ull),
      // A create behind it, torn inside its signature.
      op(soak::Op::Kind::SetPowerCut, u"Soak\u00b3oSb\u00f3", 0x7, 49, 2, 8816074415965224549ull),
      op(soak::Op::Kind::Walk, u"", 0, 0, 0, 0),
  };
  ExpectAgreementOnEveryShape(ops, 2);
}

// Found by the soak (scripts/soak --seed 11): two power cuts in a row, the
// first tearing a new record inside its Size (the restart put the free
// pointer right behind the torn bytes), the second tearing the record
// written there before its signature. The torn header was recognised only
// with a signed record behind it, so the complete variable in front of it
// ("SoakLLe") was lost. Every shape of flash.
TEST(SoakFindings, TornHeaderWithAnUnfinishedRecordBehindItKeepsTheVariableInFrontOfIt) {
  auto op = [](soak::Op::Kind kind, const std::u16string &name, const EFI_GUID &guid, uint32_t attributes,
               size_t size, uint64_t tearSeed) {
    soak::Op o;
    o.What = kind;
    o.Name = name;
    o.Guid = guid;
    o.Attributes = attributes;
    o.Data.assign(size, 0x5A);
    o.CutAt = kind == soak::Op::Kind::SetPowerCut ? 1 : 0;
    o.TearSeed = tearSeed;
    return o;
  };
  const EFI_GUID g1 = {0x8C7E93C7, 0x69A0, 0xCD3F, {0xC7, 0xB6, 0x73, 0x6C, 0x3C, 0xE9, 0x0A, 0x9B}};
  const EFI_GUID g2 = {0xA64DE94D, 0x8EC4, 0x600C, {0xE2, 0xDC, 0x5D, 0xA2, 0x3B, 0xFB, 0x0C, 0x5B}};
  const EFI_GUID g3 = {0xF1FD35F3, 0xE0D8, 0x29E2, {0xD1, 0x8F, 0x7A, 0x56, 0xB1, 0xEC, 0x90, 0x59}};
  using K = soak::Op::Kind;
  const std::vector<soak::Op> ops = {
      op(K::Set, u"SoakG", g1, 0x3, 14718, 0),
      op(K::Set, u"Soak6AjoaDo4", g2, 0x43, 3, 0),
      op(K::Set, u"SoakLLe", g3, 0x7, 11417, 0),
      // Torn inside its Size field.
      op(K::SetPowerCut, u"Soak6C", g3, 0x47, 0, 866052998542436785ull),
      // Written right behind the torn bytes, torn in its data.
      op(K::SetPowerCut, u"SoakfDc\u00c6\u00bavek", g2, 0x7, 1722, 16838295858375276215ull),
      op(K::Walk, u"", g1, 0, 0, 0),
  };
  ExpectAgreementOnEveryShape(ops, 2);
}

// The long campaign of scripts/soak: SOAK_OPS operations from SOAK_SEED
// (also SOAK_AREA, SOAK_BACKUP, SOAK_PROGRESS). Skipped unless SOAK_OPS is set.
TEST(SoakCampaign, FromEnvironment) {
  const char *ops = std::getenv("SOAK_OPS");
  if (!ops) GTEST_SKIP() << "SOAK_OPS not set (scripts/soak sets it)";
  soak::Options o;
  o.Ops = std::strtoull(ops, nullptr, 0);
  if (const char *v = std::getenv("SOAK_SEED")) o.Seed = std::strtoull(v, nullptr, 0);
  if (const char *v = std::getenv("SOAK_AREA")) o.AreaSize = static_cast<uint32_t>(std::strtoul(v, nullptr, 0));
  if (const char *v = std::getenv("SOAK_BACKUP")) o.Backup = std::atoi(v);
  o.ProgressEvery = 10000;
  if (const char *v = std::getenv("SOAK_PROGRESS")) o.ProgressEvery = std::strtoull(v, nullptr, 0);
  o.ShrinkBudget = 2000;
  soak::Result r = soak::Run(o);
  std::printf("[soak] seed %llu: %s\n", (unsigned long long)o.Seed, r.Summary().c_str());
  ASSERT_FALSE(r.Diverged) << Report(o, r);
}

}  // namespace
