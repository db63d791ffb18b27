// Power-cut and flash-failure harness for the write engine.
//
// Every scenario starts from a given store and runs a sequence of
// SetVariable calls. A clean run counts the mutating flash operations K
// (programs and erases) and records, at every call boundary, what a reboot
// would find. Then for every k in 1..K the scenario is replayed with the
// power cut at operation k (a torn program or erase, seeded tear point), the
// driver is rebooted from what the chip holds, and the harness checks:
//   * the store loads;
//   * every variable reads either what a reboot just before the interrupted
//     call would have found or what the call leaves when it runs without a
//     cut (so an emergency reclaim may drop what it drops anyway, nothing
//     else changes);
//   * a further SetVariable succeeds, and a second reboot shows the same
//     content.
// Without a backup area a rebuild rewrites the only copy in place and may
// lose the variables it had not rewritten yet: those losses are counted per
// cut point and reported apart; they are not violations.
//
// The same loop with "the Nth program (erase, write-enable, read) fails"
// instead of a cut
// checks that a call hit by the failure either reports an error (and the
// content obeys the rule above) or succeeds with exactly the clean run's
// result, and that the memory image and flash agree afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>

#include "tests/write/write_fixture.h"
#include "write/preserved_filters.h"

using namespace writetest;

namespace {

struct Call {
  std::string Name;
  std::vector<uint8_t> Data;
  uint32_t Attributes = kNvBsRt;
  EFI_GUID Guid = kVendorA;
  // Instead of a SetVariable: another agent writes this complete store
  // (state 0x07) into the area the driver does not use. Not a driver
  // operation: it is never cut and never fails.
  std::vector<uint8_t> ForeignArea;
};

struct Scenario {
  std::string Name;
  DriverOptions Options;
  std::function<void(Driver &)> Setup;  // builds the starting store
  std::vector<Call> Calls;
};

Content RebootView(const DriverOptions &o, const std::vector<uint8_t> &chip) {
  Driver d(o, &chip);
  return d.ReadNonVolatile();
}

EFI_STATUS RunCall(Driver &d, const Call &c) {
  if (!c.ForeignArea.empty()) {
    d.Chip().Poke(gFlash->Area.BackupArea, c.ForeignArea);
    return EFI_SUCCESS;
  }
  return d.Set(c.Name, c.Data, c.Attributes, c.Guid);
}

// Outcome of interrupted replays against the two allowed states.
struct Judgement {
  size_t Violations = 0;
  size_t InPlaceLosses = 0;
  std::string First;  // description of the first violation
};

bool SameEntry(const Content &x, const Content &y, const VarKey &k) {
  auto a = x.find(k), b = y.find(k);
  bool ha = a != x.end(), hb = b != y.end();
  return ha == hb && (!ha || a->second == b->second);
}

std::string Shown(const Content &c, const VarKey &k) {
  auto it = c.find(k);
  return it == c.end() ? std::string("absent") : std::to_string(it->second.Data.size()) + " bytes";
}

void Judge(const Content &got, const Content &before, const Content &after, bool inPlaceRewrite, Judgement *j,
           const std::string &where) {
  std::set<VarKey> keys;
  for (const Content *c : {&got, &before, &after}) {
    for (const auto &kv : *c) keys.insert(kv.first);
  }
  for (const VarKey &k : keys) {
    if (SameEntry(got, before, k) || SameEntry(got, after, k)) continue;
    if (!got.count(k) && inPlaceRewrite && before.count(k) && after.count(k)) {
      j->InPlaceLosses++;
      continue;
    }
    if (j->Violations++ == 0) {
      j->First = where + ": " + Narrow(k.Name) + " reads " + Shown(got, k) + ", before " + Shown(before, k) +
                 ", after " + Shown(after, k);
    }
  }
}

// Whether a cut tore the three Next bytes of a record (the link of an
// update). The record format ends a chain at a Next that is no forward link,
// so such a record keeps showing its own (the previous) value; the harness
// counts these cut points to show that they were exercised, and judges them
// like every other cut point.
bool TearHitsALink(sim::FlashChip &chip) {
  std::optional<uint64_t> tear = chip.LastTearAddress();
  if (!tear) return false;
  for (uint64_t back = 6; back <= 8; back++) {
    uint64_t r = *tear - back;
    if (r < chip.Base() || !chip.Contains(r, 10)) continue;
    const uint8_t *p = chip.Data(r);
    uint16_t size = ReadLe16(p + 4);
    if (ReadLe32(p) == 0x5241564Eu && size >= 11 && size <= 65534) return true;
  }
  return false;
}

struct CleanRun {
  std::vector<uint8_t> Start;
  std::vector<Content> View;       // View[i]: what a reboot finds before call i (View[n]: after the last)
  std::vector<EFI_STATUS> Status;  // of each call
  std::vector<uint64_t> OpsBefore;  // mutating operations before call i (OpsBefore[n] = K)
  std::vector<uint64_t> ProgramsBefore, ErasesBefore, EnablesBefore, ReadsBefore;
  std::vector<bool> Erased;  // call i erased flash (a rebuild)
  // For a scenario in which another agent replaces the store: the content
  // after each call when the driver keeps its own store instead (what a
  // take-over that fails while merging falls back to: the old image written
  // back whole). Empty otherwise.
  std::vector<Content> KeptOwnStore;
};

CleanRun RunClean(const Scenario &s) {
  CleanRun r;
  {
    Driver setup(s.Options);
    s.Setup(setup);
    r.Start = setup.ChipBytes();
  }
  std::vector<std::vector<uint8_t>> chips;
  {
    Driver d(s.Options, &r.Start);
    d.Chip().ResetCounters();
    auto mark = [&]() {
      chips.push_back(d.ChipBytes());
      r.OpsBefore.push_back(d.Chip().MutatingOps());
      r.ProgramsBefore.push_back(d.Chip().Stats().Programs);
      r.ErasesBefore.push_back(d.Chip().Stats().Erases);
      r.EnablesBefore.push_back(d.Chip().Stats().WriteEnables);
      r.ReadsBefore.push_back(d.Chip().Stats().Reads);
    };
    for (const Call &c : s.Calls) {
      mark();
      r.Status.push_back(RunCall(d, c));
      r.Erased.push_back(d.Chip().Stats().Erases > r.ErasesBefore.back());
      if (c.ForeignArea.empty()) {
        EXPECT_EQ(FirstDifference(d.FlashOfImage(), d.ImageBytes()), "") << s.Name << ": clean run, " << c.Name;
      }
    }
    mark();
    Content running = d.ReadNonVolatile();
    for (const auto &chip : chips) r.View.push_back(RebootView(s.Options, chip));
    EXPECT_EQ(running, r.View.back()) << s.Name << ": the running driver and a reboot disagree";
  }
  bool foreign = false;
  for (const Call &c : s.Calls) foreign |= !c.ForeignArea.empty();
  if (foreign) {
    Driver d(s.Options, &r.Start);
    r.KeptOwnStore.push_back(d.ReadNonVolatile());
    for (const Call &c : s.Calls) {
      if (c.ForeignArea.empty()) RunCall(d, c);
      r.KeptOwnStore.push_back(d.ReadNonVolatile());
    }
  }
  return r;
}

// The call that operation n (1-based, counted as in Before) belongs to.
size_t CallOf(const std::vector<uint64_t> &before, uint64_t n) {
  size_t i = 0;
  while (i + 2 < before.size() && before[i + 1] < n) i++;
  return i;
}

// Each cut point is tried with this many tear points (seeds).
constexpr uint64_t kTearSeeds = 3;

struct Totals {
  size_t CutPoints = 0, Violations = 0, InPlaceLosses = 0, TornLinks = 0, FailPoints = 0, FailViolations = 0;
};

void RunPowerCuts(const Scenario &s, const CleanRun &clean, size_t scenarioIndex, Totals *t) {
  uint64_t K = clean.OpsBefore.back();
  Judgement j;
  size_t lossPoints = 0, tornPoints = 0;
  size_t tried = 0;
  for (uint64_t point = 0; point < K * kTearSeeds; point++) {
    uint64_t k = 1 + point / kTearSeeds;
    tried++;
    size_t call = CallOf(clean.OpsBefore, k);
    Driver d(s.Options, &clean.Start);
    d.Chip().ResetCounters();
    d.Chip().CutPowerAt(k, 0x9E3779B97F4A7C15ull * (point + 1) + scenarioIndex);
    for (size_t i = 0; i < s.Calls.size() && !d.Chip().PowerLost(); i++) RunCall(d, s.Calls[i]);
    EXPECT_TRUE(d.Chip().PowerLost()) << s.Name << ": cut " << k << " never happened";
    bool tornLink = TearHitsALink(d.Chip());
    d.Reboot();
    std::string where = s.Name + ", cut at " + std::to_string(k) + " (call " + std::to_string(call) + ")";
    if (EFI_ERROR(d.BootStatus())) {
      if (j.Violations++ == 0) j.First = where + ": the store does not load: " + StatusName(d.BootStatus());
      continue;
    }
    Content got = d.ReadNonVolatile();
    size_t lossesBefore = j.InPlaceLosses;
    Judge(got, clean.View[call], clean.View[call + 1], !s.Options.Backup && clean.Erased[call], &j, where);
    if (j.InPlaceLosses > lossesBefore) lossPoints++;
    if (tornLink) tornPoints++;
    EFI_STATUS probe = d.Set("PowercutProbe", {0x5A});
    if (probe != EFI_SUCCESS) {
      if (j.Violations++ == 0) j.First = where + ": a further SetVariable fails: " + StatusName(probe);
      continue;
    }
    got = d.ReadNonVolatile();
    d.Reboot();
    if (d.ReadNonVolatile() != got) {
      if (j.Violations++ == 0) j.First = where + ": a second reboot shows other content";
    }
  }
  std::printf(
      "[powercut] %-44s cut points tried %4llu  violations %zu  in-place losses %zu (at %zu cut points)  torn "
      "links %zu\n",
      s.Name.c_str(), (unsigned long long)tried, j.Violations, j.InPlaceLosses, lossPoints, tornPoints);
  if (j.Violations) std::printf("[powercut]   first: %s\n", j.First.c_str());
  t->CutPoints += tried;
  t->Violations += j.Violations;
  t->InPlaceLosses += j.InPlaceLosses;
  t->TornLinks += tornPoints;
  EXPECT_EQ(j.Violations, 0u) << j.First;
}

void RunFailures(const Scenario &s, const CleanRun &clean, Totals *t) {
  Judgement j;
  size_t points = 0, fallbacks = 0, masked = 0, notNoticed = 0;
  enum Kind { kProgram, kErase, kWriteEnable, kRead };
  const char *kindName[] = {"program", "erase", "write-enable", "read"};
  for (Kind kind : {kProgram, kErase, kWriteEnable, kRead}) {
    const std::vector<uint64_t> &before = kind == kProgram ? clean.ProgramsBefore
                                          : kind == kErase ? clean.ErasesBefore
                                          : kind == kWriteEnable ? clean.EnablesBefore
                                                                 : clean.ReadsBefore;
    uint64_t N = before.back();
    for (uint64_t n = 1; n <= N; n++) {
      points++;
      size_t call = CallOf(before, n);
      Driver d(s.Options, &clean.Start);
      d.Chip().ResetCounters();
      switch (kind) {
        case kProgram:
          d.Chip().FailProgram(n, n % 3);  // sometimes a part of the range is programmed first
          break;
        case kErase:
          d.Chip().FailErase(n);
          break;
        case kWriteEnable:
          d.Chip().FailWriteEnable(n);
          break;
        case kRead:
          d.Chip().FailRead(n);
          break;
      }
      std::string where = s.Name + ", " + kindName[kind] + " " + std::to_string(n) + " fails (call " +
                          std::to_string(call) + ")";
      EFI_STATUS status = EFI_SUCCESS;
      for (size_t i = 0; i <= call; i++) status = RunCall(d, s.Calls[i]);
      d.Chip().ClearFaults();
      std::string diff = FirstDifference(d.FlashOfImage(), d.ImageBytes());
      if (!diff.empty()) {
        if (j.Violations++ == 0) j.First = where + ": image and flash disagree, " + diff;
        continue;
      }
      Content running = d.ReadNonVolatile();
      // Another agent's store not noticed (yet): the call failed before the
      // driver looked at flash again, and the driver still shows its own
      // store. The next start-up takes the agent's store over.
      bool ownView = !clean.KeptOwnStore.empty() && EFI_ERROR(status) && running == clean.KeptOwnStore[call];
      if (ownView) {
        notNoticed++;
      } else if (!EFI_ERROR(status)) {
        // A failure that was worked around must leave the clean result (or,
        // for a take-over whose merge failed, the driver's own store written
        // back whole with the call's change).
        bool fallback = !clean.KeptOwnStore.empty() && running == clean.KeptOwnStore[call + 1];
        if (fallback) fallbacks++;
        if (status != clean.Status[call] || (running != clean.View[call + 1] && !fallback)) {
          if (j.Violations++ == 0) j.First = where + ": reported " + StatusName(status) + " with other content";
        }
      } else {
        Judge(running, clean.View[call], clean.View[call + 1], !s.Options.Backup && clean.Erased[call], &j, where);
      }
      d.Reboot();
      if (d.ReadNonVolatile() != running && !ownView) {
        if (kind == kRead && !clean.KeptOwnStore.empty()) {
          // A failed read of the other area's state while it holds another
          // agent's complete store reads as "nothing usable" there: the
          // check passes, the driver writes into its own store, and the next
          // start-up takes the agent's store over instead. Counted apart
          // (a double fault; see the report).
          masked++;
        } else if (j.Violations++ == 0) {
          j.First = where + ": a reboot shows other content than the running driver: " +
                    Describe(d.ReadNonVolatile()) + " after the reboot, " + Describe(running) + " before";
        }
      }
      EFI_STATUS probe = d.Set("PowercutProbe", {0x5A});
      if (probe != EFI_SUCCESS && j.Violations++ == 0) j.First = where + ": a further SetVariable fails";
    }
  }
  std::printf(
      "[powercut] %-44s fail points %4zu  violations %zu  take-overs abandoned for the own store %zu  agent "
      "store masked by a failed read %zu  failed before noticing it %zu\n",
      s.Name.c_str(), points, j.Violations, fallbacks, masked, notNoticed);
  if (j.Violations) std::printf("[powercut]   first: %s\n", j.First.c_str());
  t->FailPoints += points;
  t->FailViolations += j.Violations;
  EXPECT_EQ(j.Violations, 0u) << j.First;
}

// ---- Scenarios ----

void FillLive(Driver &d, int count, size_t size) {
  for (int i = 0; i < count; i++) ASSERT_EQ(d.Set("Live" + std::to_string(i), Bytes(size, (uint8_t)i)), EFI_SUCCESS);
}

uint64_t Room(VarStore *s) {
  uint64_t end = (uint64_t)(uintptr_t)(s->StoreBase + s->StoreSize);
  uint64_t used = 16ull * (s->GuidCount + 1) + 10 + (uint64_t)(uintptr_t)s->FreePtr;
  return end > used ? end - used : 0;
}

// Updates one variable until fewer than Left bytes are free: the store is
// full of superseded records, so the next larger write needs a pass-1
// reclaim.
void FillWithUpdates(Driver &d, uint64_t left) {
  for (int i = 0; Room(d.Main()) > left; i++) {
    uint64_t size = std::min<uint64_t>(400, Room(d.Main()) - 10);
    ASSERT_EQ(d.Set("Churn", Bytes(size, (uint8_t)i)), EFI_SUCCESS);
  }
}

// Fills the store with live variables (none of them protected) until about
// 20 bytes are left: only pass 2 can make room.
void FillWithLiveJunk(Driver &d) {
  for (int i = 0; Room(d.Main()) > 1100 + 40; i++) {
    ASSERT_EQ(d.Set("Junk" + std::to_string(i), Bytes(1100, (uint8_t)i)), EFI_SUCCESS);
  }
  uint64_t room = Room(d.Main());
  if (room > 40) ASSERT_EQ(d.Set("Pad", Bytes(room - 10 - 1 - 4 - 20, 9)), EFI_SUCCESS);
}

std::vector<uint8_t> ForeignStore(uint64_t areaSize) {
  // Built on a chip of its own before the scenario's driver exists.
  Driver other(DriverOptions{.AreaSize = areaSize, .Backup = false});
  EXPECT_EQ(other.Set("FromAgent", {0xAA, 0xBB}), EFI_SUCCESS);
  EXPECT_EQ(other.Set("Live0", {0x01}), EFI_SUCCESS);
  std::vector<uint8_t> image = other.FlashOfImage();
  image[72 + 23] = 0xF8;  // complete, not yet taken over
  return image;
}

// A packed default-store image (records, then the GuidTable) holding
// "Setup" and "Mode" under kVendorB.
std::vector<uint8_t> DefaultsContainer(uint8_t setupValue) {
  std::vector<uint8_t> work(1024, 0xFF);
  VarStore s{};
  s.StoreBase = work.data();
  s.StoreSize = work.size();
  s.StoreFlags = STORE_FLAG_NON_VOLATILE;
  s.Ops = &MemoryStoreOps;
  OpenStore(&s);
  ScanStore(&s);
  std::vector<uint8_t> setup(8, setupValue), mode = {1};
  EXPECT_EQ(WriteNewRecord(u"Setup", &kVendorB, kNvBsRt, setup.size(), setup.data(), &s, nullptr, nullptr, nullptr, 0),
            EFI_SUCCESS);
  EXPECT_EQ(WriteNewRecord(u"Mode", &kVendorB, kNvBsRt, mode.size(), mode.data(), &s, nullptr, nullptr, nullptr, 0),
            EFI_SUCCESS);
  std::vector<uint8_t> image(work.data(), s.FreePtr);
  image.insert(image.end(), work.end() - 16 * s.GuidCount, work.end());
  return image;
}

std::vector<Scenario> Scenarios() {
  std::vector<Scenario> list;
  const uint64_t area = 0x8000;
  std::vector<uint8_t> foreign = ForeignStore(area);
  for (bool backup : {true, false}) {
    DriverOptions o{.AreaSize = area, .Backup = backup};
    std::string suffix = backup ? " (backup area)" : " (no backup)";
    auto base = [](Driver &d) { FillLive(d, 12, 40); };
    std::u16string wide = u"\u0141ad";
    list.push_back({"create" + suffix, o, base,
                    {{"New", Bytes(30, 1)},
                     {"NewOtherGuid", Bytes(20, 2), kNvBsRt, kVendorB},
                     {"NewBootOnly", Bytes(5, 3), EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS}}});
    list.push_back({"update" + suffix, o, base,
                    {{"Live1", Bytes(50, 3)}, {"Live1", Bytes(10, 4)}, {"Live7", Bytes(40, 7)}, {"Live8", {1}}}});
    list.push_back({"append" + suffix, o, base,
                    {{"Live2", Bytes(16, 5), kNvBsRt | EFI_VARIABLE_APPEND_WRITE},
                     {"Live2", Bytes(8, 6), kNvBsRt | EFI_VARIABLE_APPEND_WRITE},
                     {"Fresh", Bytes(8, 6), kNvBsRt | EFI_VARIABLE_APPEND_WRITE}}});
    list.push_back({"delete" + suffix, o, base,
                    {{"Live3", {}}, {"Live4", {}, 0}, {"Live5", {1, 2}, EFI_VARIABLE_NON_VOLATILE}}});
    list.push_back({"delete, then create again" + suffix, o, base,
                    {{"Live6", {}}, {"Live6", Bytes(12, 1)}, {"Live6", Bytes(12, 2)}}});
    list.push_back({"pass-1 reclaim" + suffix, o,
                    [](Driver &d) {
                      FillLive(d, 10, 60);
                      FillWithUpdates(d, 300);
                    },
                    {{"Live5", Bytes(600, 7)}, {"Live6", Bytes(20, 8)}}});
    list.push_back({"pass-2 reclaim" + suffix, o,
                    [](Driver &d) {
                      ASSERT_EQ(d.Set("Kept", {1, 2, 3}, kNvBsRt, gPreservedVendorGuid1), EFI_SUCCESS);
                      FillWithLiveJunk(d);
                    },
                    {{"Small", Bytes(100, 9)}}});
    std::vector<uint8_t> defaultsOld = DefaultsContainer(0x11), defaultsNew = DefaultsContainer(0x22);
    list.push_back({"defaults container replaced" + suffix, o,
                    [defaultsOld](Driver &d) {
                      FillLive(d, 4, 30);
                      ASSERT_EQ(d.Set("StdDefaults", defaultsOld, kNvBsRt, gDefaultsVariableGuid), EFI_SUCCESS);
                      ASSERT_EQ(d.Set("Mode", {7}, kNvBsRt, kVendorB), EFI_SUCCESS);  // shadows its default
                    },
                    {{"StdDefaults", defaultsNew, kNvBsRt, gDefaultsVariableGuid},
                     {"Mode", {}, 0, kVendorB},  // the default comes back
                     {"Setup", Bytes(8, 3), kNvBsRt, kVendorB}}});
    if (backup) {
      // The other agent writes into whichever area the driver does not use:
      // once the platform's backup address, once (after one more rebuild
      // flipped the areas) the platform's main address.
      for (bool flipped : {false, true}) {
        list.push_back({std::string("store replaced by another agent") + (flipped ? ", areas flipped" : "") + suffix,
                        o,
                        [flipped](Driver &d) {
                          FillLive(d, 3, 20);
                          ASSERT_EQ(d.Set("Kept", {4}, kNvBsRt, gPreservedVendorGuid1), EFI_SUCCESS);
                          ASSERT_EQ(d.Set("BootOrder", {1, 0}, kNvBsRt, gEfiGlobalVariableGuid), EFI_SUCCESS);
                          ASSERT_EQ(d.Set("Boot0001", {9}, kNvBsRt, gEfiGlobalVariableGuid), EFI_SUCCESS);
                          if (flipped) {
                            VarStore q{};
                            ASSERT_EQ(BuildCompactedStore(d.Main(), nullptr, nullptr, &q, nullptr), EFI_SUCCESS);
                            ASSERT_EQ(CommitStore(d.Main(), &q), EFI_SUCCESS);
                            ScratchFree(q.StoreBase);
                          }
                        },
                        {Call{.ForeignArea = foreign}, {"AfterTakeOver", {5}}}});
      }
    }
  }
  return list;
}

TEST(PowerCut, EveryCutPointAndEveryFailingOperation) {
  Totals t;
  std::vector<Scenario> list = Scenarios();
  for (size_t i = 0; i < list.size(); i++) {
    CleanRun clean = RunClean(list[i]);
    for (size_t c = 0; c < clean.Status.size(); c++) {
      ASSERT_EQ(clean.Status[c], EFI_SUCCESS) << list[i].Name << ": clean run of call " << c;
    }
    RunPowerCuts(list[i], clean, i, &t);
    RunFailures(list[i], clean, &t);
  }
  std::printf(
      "[powercut] total: %zu cut points (%zu of them tore a link), %zu violations, %zu in-place losses; %zu fail "
      "points, %zu violations\n",
      t.CutPoints, t.TornLinks, t.Violations, t.InPlaceLosses, t.FailPoints, t.FailViolations);
}

}  // namespace
