// A seeded model test: random packages, settings and per-processor faults;
// after one SMI 0xAA every processor's mailbox must hold what an independent
// model of the tuning rules predicts.
#include <gtest/gtest.h>

#include <random>

#include "core_tune/oc_mailbox.h"
#include "tuning_fixture.h"

namespace {

using sim::CoreKind;
using sim::CpuPackage;
using tuning_test::Settings;
using tuning_test::TuningPlatform;

// ---- The model (written from the rules, not from the driver) ----

uint32_t Units(uint32_t mv) { return mv == 0 ? 0 : std::min<uint32_t>((mv * 1024 + 500) / 1000, 0xFFF); }
// Inverse of Units to the nearest millivolt: 1350 mV is 1382 units and reads back as 1350, while
// 1381 units read as 1349.
uint32_t Millivolts(uint32_t u) { return u == 0 ? 0 : (u * 1000 + 524) / 1024; }
// Clamps the magnitude to 999 mV, which is 1023 units and just fits ten bits, then stores it as
// 11-bit two's complement. For -50 mV: 51 units, negated and masked, give 0x7CD.
uint32_t OffsetField(int32_t mv) {
  if (mv == 0) return 0;
  int32_t mag = std::min<int32_t>(std::abs(mv) & 0x7FFF, 999);
  int32_t u = (mag * 1024 + 500) / 1000;
  return uint32_t(mv < 0 ? -u : u) & 0x7FF;
}
// Bit 10 is the sign. 0x7CD gives 0x800 - 0x7CD = 51 units, so -50 mV. The field 0x400 masks to
// magnitude 0 and reads as 0 mV.
int32_t OffsetMillivolts(uint32_t field) {
  if (field == 0) return 0;
  bool neg = field & 0x400;
  uint32_t mag = neg ? (0x800 - field) & 0x3FF : field;
  int32_t mv = int32_t(Millivolts(mag));
  return neg ? -mv : mv;
}

// `any` covers voltage only: a request with nothing but a ratio leaves it false, and the voltage
// word then stays as it was.
struct ModelRequest {
  bool any;
  bool fixed;
  uint32_t mv;  // target or fixed
  int32_t offset;
  uint32_t ratio;
};

// Index n is a core entry or a module entry, depending on `core`. Modes other than 1 and 3 read
// target and offset as 0, so they request nothing.
ModelRequest Request(const Settings &s, bool core, size_t n) {
  auto get = [&](TUNING_FIELD f) { return uint32_t(TuningSettingGet(s.bytes.data(), f, n)); };
  uint32_t mode = get(core ? TuningCoreVoltageMode : TuningModuleVoltageMode);
  uint32_t ratio = get(core ? TuningCoreRatio : TuningModuleRatio);
  if (mode == 1) {
    uint32_t f = get(core ? TuningCoreFixedVoltage : TuningModuleFixedVoltage);
    // The stored value is biased: 751 means 1350 mV. `any` tests the raw value, because the biased
    // one is non-zero even when nothing was set.
    return {f != 0, true, (f + 599) & 0xFFFF, 0, ratio};
  }
  uint32_t t = mode == 3 ? get(core ? TuningCoreTargetVoltage : TuningModuleTargetVoltage) : 0;
  uint32_t o = mode == 3 ? get(core ? TuningCoreVoltageOffset : TuningModuleVoltageOffset) : 0;
  bool neg = get(core ? TuningCoreVoltageOffsetNegative : TuningModuleVoltageOffsetNegative) != 0;
  // A stored 0 means no target, so the bias of 249 is added only to non-zero values: 1 stands for
  // 250 mV.
  uint32_t target = t ? (t + 249) & 0xFFFF : 0;
  int32_t offset = o ? int16_t(neg ? uint16_t(0 - o) : uint16_t(o)) : 0;
  return {target != 0 || offset != 0, false, target, offset, ratio};
}

// The comparison is made in millivolts, not units. 21 and 22 units both read as 21 mV, so a word
// holding 21 units is kept when 21 mV is asked, although encoding the request would give 22.
uint32_t ApplyModel(uint32_t current, const ModelRequest &r) {
  sim::VfWord c = sim::VfWord::Decode(current);
  uint32_t ratio = r.ratio ? r.ratio : c.ratio;
  bool same = ratio == c.ratio && r.fixed == c.fixedMode && r.mv == Millivolts(c.voltageUnits) &&
              r.offset == OffsetMillivolts(c.offsetUnits);
  if (same) return current;
  return sim::VfWord{uint8_t(ratio), uint16_t(Units(r.mv & 0xFFFF)), r.fixed, uint16_t(OffsetField(int16_t(r.offset)))}
      .Encode();
}

// The three faults act at different points: a refused probe removes the processor from the
// numbering, a flex lock blocks only its ratio, and a missing capability blocks only its voltage
// word.
struct Faults {
  bool probeRefused = false, flexLocked = false, noCapability = false;
};

// The fixed seed and plain modulo draws repeat the same rounds on each run. Adding or removing a
// draw shifts every later one, so a round number names a scenario only for this exact sequence.
TEST(TuningModel, RandomPackagesSettingsAndFaults) {
  const uint32_t signatures[] = {0x00090672, 0x000906A3, 0x000B06E0, 0x000B0671, 0x000B06F2, 0x000A0671};
  std::mt19937 rng(20241223);
  auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
  for (int round = 0; round < 120; round++) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    sim::PackageTopology t = sim::NamedTopology("hybrid-gen1-8p8e");
    t.signature = signatures[pick(6)];
    t.hybrid = pick(4) != 0;
    // Up to 10 performance and 36 efficient cores go past the 8 core entries and the 8 modules of
    // four, so processors beyond the settings are exercised too.
    t.performanceCores = pick(11);
    t.threadsPerPerformanceCore = 1 + pick(2);
    t.efficientCores = pick(37);
    // A package needs at least one thread, or the boot processor pick below would divide by zero.
    if (t.Threads() == 0) t.efficientCores = 1;
    t.bootCpu = pick(t.Threads());
    t.performanceMailbox.vf[0] = uint32_t(rng()) & (pick(2) ? 0xFFFFFFFF : 0xFF);
    t.efficientMailbox.vf[0] = uint32_t(rng()) & (pick(2) ? 0xFFFFFFFF : 0xFF);
    std::vector<Faults> faults(t.Threads());
    for (auto &f : faults) {
      f.probeRefused = pick(8) == 0;
      f.flexLocked = pick(8) == 0;
      f.noCapability = pick(8) == 0;
    }

    Settings s;
    for (size_t n = 0; n < 8; n++) {
      for (TUNING_FIELD f : {TuningCoreRatio, TuningModuleRatio}) s.Set(f, n, pick(3) ? 0 : 20 + pick(40));
      for (TUNING_FIELD f : {TuningCoreVoltageMode, TuningModuleVoltageMode}) s.Set(f, n, pick(4));
      for (TUNING_FIELD f : {TuningCoreFixedVoltage, TuningModuleFixedVoltage, TuningCoreTargetVoltage,
                             TuningModuleTargetVoltage})
        s.Set(f, n, pick(3) ? pick(1500) : 0);
      for (TUNING_FIELD f : {TuningCoreVoltageOffset, TuningModuleVoltageOffset}) s.Set(f, n, pick(2) ? pick(1300) : 0);
      for (TUNING_FIELD f : {TuningCoreVoltageOffsetNegative, TuningModuleVoltageOffsetNegative}) s.Set(f, n, pick(2));
    }
    s.Set(TuningCoreRatioEnable, pick(4) == 0).Set(TuningModuleRatioEnable, pick(4) == 0).Set(TuningRatioMode, pick(7));

    TuningPlatform p(t, round % 4 == 0 ? CpuPackage::ApMode::Threads : CpuPackage::ApMode::Inline);
    for (uint32_t cpu = 0; cpu < t.Threads(); cpu++) {
      auto &c = p.package.Cpu(cpu);
      if (faults[cpu].probeRefused) c.RefuseCommand(OC_CMD_READ_CORE_RATIO, 1 + pick(255));
      if (faults[cpu].flexLocked) c.SetMsr(MSR_FLEX_RATIO, 0x00100000);
      // 0x800 has none of the bits 8 to 10, which are the ones that let the voltage step go on.
      if (faults[cpu].noCapability) c.Mailbox().capabilities = 0x800;
    }
    p.variable = s;

    // Expected per-processor words.
    std::vector<sim::MailboxState> expect;
    // The snapshot is taken after the faults are set and before the driver runs, so a processor
    // the model skips must keep its initial words.
    for (uint32_t cpu = 0; cpu < t.Threads(); cpu++) expect.push_back(p.package.Cpu(cpu).Mailbox());
    const bool siblings = t.Cores() < t.Threads();
    const uint8_t mode = uint8_t(TuningSettingGet(s.bytes.data(), TuningRatioMode, 0));
    size_t i = 0, k = 0;
    for (uint32_t cpu = 0; cpu < t.Threads(); cpu++) {
      // A refused processor uses up no index: if cpu 0 is refused, the next accepted core takes
      // entry 0.
      if (faults[cpu].probeRefused) continue;
      bool efficient = t.hybrid ? t.KindOf(cpu) == CoreKind::Efficient : (t.signature & 0x0FFF0FF0) == 0x000B06E0;
      auto &e = expect[cpu];
      if (!efficient) {
        if (siblings && cpu % 2) continue;
        size_t n = i++;
        if (n >= 8) continue;
        ModelRequest r = Request(s, true, n);
        if (r.any && !faults[cpu].noCapability) e.vf[0] = ApplyModel(e.vf[0], r);
        uint32_t ratio = TuningSettingGet(s.bytes.data(), TuningCoreRatio, n);
        bool want = TuningSettingGet(s.bytes.data(), TuningCoreRatioEnable, 0) || ratio || (mode >= 3 && mode <= 5);
        // The bump applies only to an explicit ratio: 50 becomes 51 in mode 3, 52 in mode 4 and
        // stays 50 in mode 5. Ratio 0 takes the low byte of the turbo limit.
        uint32_t value = ratio == 0 ? uint8_t(t.turboRatioLimit) : ratio + (mode == 3) + 2 * (mode == 4);
        if (want && !faults[cpu].flexLocked) e.coreRatio = value;
      } else {
        // Modules are counted over accepted efficient processors, so one refused probe moves later
        // processors into different groups of four.
        size_t n = k++, m = n / 4;
        if (m >= 8) continue;
        ModelRequest r = Request(s, false, m);
        if (r.any && !faults[cpu].noCapability) e.vf[0] = ApplyModel(e.vf[0], r);
        uint32_t ratio = TuningSettingGet(s.bytes.data(), TuningModuleRatio, m);
        // All four processors of a module get the voltage request, but only the first writes the
        // ratio. If that one is flex locked, no other takes its place.
        bool want = n % 4 == 0 && (TuningSettingGet(s.bytes.data(), TuningModuleRatioEnable, 0) || ratio);
        if (want && !faults[cpu].flexLocked) e.coreRatio = ratio ? ratio : uint8_t(t.secondaryTurboRatioLimit);
      }
    }

    ASSERT_EQ(p.LoadDriver(), EFI_SUCCESS);
    // The model makes no use of the boot processor, so the result has to be the same whichever one
    // runs the handler.
    p.package.SetExecutingCpu(t.bootCpu);
    ASSERT_EQ(p.RaiseSmi(), EFI_SUCCESS);
    for (uint32_t cpu = 0; cpu < t.Threads(); cpu++) {
      SCOPED_TRACE(testing::Message() << "cpu " << cpu << " of " << t.Threads() << " (P " << t.performanceCores << "x"
                                      << t.threadsPerPerformanceCore << ", E " << t.efficientCores << ")");
      const auto &got = p.package.Cpu(cpu).Mailbox();
      ASSERT_EQ(got.vf[0], expect[cpu].vf[0]) << std::hex << got.vf[0] << " vs " << expect[cpu].vf[0];
      ASSERT_EQ(got.coreRatio, expect[cpu].coreRatio);
    }
  }
}

}  // namespace
