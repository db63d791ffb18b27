// Unit conversions of the overclocking mailbox and the building of
// voltage/frequency requests from the settings variable.
#include <gtest/gtest.h>

#include "core_tune/core_procedures.h"
#include "core_tune/oc_mailbox.h"
#include "tuning_fixture.h"

namespace {

TEST(TuningConversions, MillivoltsToVoltageUnits) {
  // The result is mv * 1024 / 1000, rounded up for a large remainder and then limited to 0xFFF.
  // For 1350 mV, 1382400 gives 1382 with remainder 400, which is dropped. For 4000 mV the quotient
  // 4096 is one over the limit.
  struct Case {
    uint16_t mv, units;
  } cases[] = {
      {0, 0},        {1000, 1024}, {1350, 1382},
      {250, 256},    {1, 1},       // 1.024: remainder 24 rounds down
      {500, 512},                  // exact
      {3998, 4094},  {3999, 0xFFF}, {4000, 0xFFF}, {0xFFFF, 0xFFF},  // limited to 12 bits
      {2, 2},        // 2048 / 1000 = 2, remainder 48
      {1001, 1025},  // 1025024: remainder 24
      {1709, 1750},  // 1750016: remainder 16
      {1465, 1500},  // 1500160: remainder 160
      {1464, 1499},  // 1499136: remainder 136
      {489, 501},    // 500736: remainder 736 rounds up
      {1124, 1151},  // 1150976: remainder 976 rounds up
  };
  for (const auto &c : cases) EXPECT_EQ(MvToVoltUnits(c.mv), c.units) << c.mv << " mV";
}

TEST(TuningConversions, RoundingBoundIsFiveHundred) {
  // Both products are multiples of 8, so the remainders nearest the bound are
  // 496 (kept) and 504 (rounded up). For units -> mV a half-way bound of 512
  // would keep 504: the bound is 500.
  EXPECT_EQ(MvToVoltUnits(21), 22);    // 21504: remainder 504
  // Remainder 496 is below the bound, so 106 stays, while 21 mV with remainder 504 goes up from 21
  // to 22.
  EXPECT_EQ(MvToVoltUnits(104), 106);  // 106496: remainder 496
  EXPECT_EQ(VoltUnitsToMv(22), 21);    // 22000 = 21 * 1024 + 496
  // The quotient 104 becomes 105 because 504 is at least 500.
  EXPECT_EQ(VoltUnitsToMv(107), 105);  // 107000 = 104 * 1024 + 504
  EXPECT_EQ(MvToOffsetUnits(21), 22);
  // Rounding works on the magnitude and the sign is put back afterwards: 104 mV gives 106 units,
  // then -106. The result is a full 16-bit two's complement value, not yet cut to the 11-bit
  // field.
  EXPECT_EQ(MvToOffsetUnits(-104), uint16_t(-106));
  EXPECT_EQ(OffsetUnitsToMv(107), 105);
  // Cutting -107 to 11 bits gives 0x795, the form the field has in a request. Its magnitude of 107
  // converts to 105 mV before the sign returns.
  EXPECT_EQ(OffsetUnitsToMv(uint16_t(-107) & 0x7FF), -105);
  EXPECT_EQ(OffsetUnitsToMv(22), 21);
}

TEST(TuningConversions, VoltageUnitsToMillivolts) {
  struct Case {
    uint16_t units, mv;
  } cases[] = {
      {0, 0},       {1024, 1000}, {1382, 1350},  // 1381.. -> 1349 rem 624 -> 1350
      {256, 250},   {1, 1},                      // 1000 >> 10 = 0, low bits 1000 >= 500
      {2, 2},                                    // 2000: 1, low 976 -> 2
      {512, 500},   {0xFFF, 3999},               // 4095000: 3999 rem 24
      {1023, 999},                               // 1023000 = 999*1024 + 24
  };
  for (const auto &c : cases) EXPECT_EQ(VoltUnitsToMv(c.units), c.mv) << c.units << " units";

  // The bound is 500 of the dropped 1/1024 parts, not the half-way 512.
  for (uint32_t u = 1; u <= 0xFFF; u++) {
    // Multiplying by 1000 and shifting right by 10 divides by 1024, so the low ten bits are the
    // remainder. For 107 units, 107000 leaves 504 and the 104 is raised to 105.
    uint32_t low = (u * 1000) & 0x3FF;
    uint32_t expected = ((u * 1000) >> 10) + (low >= 500 ? 1 : 0);
    // ASSERT stops at the first wrong value; otherwise one wrong bound could report hundreds of
    // failures.
    ASSERT_EQ(VoltUnitsToMv(uint16_t(u)), expected) << u;
  }
}

TEST(TuningConversions, OffsetMillivoltsToUnits) {
  struct Case {
    int16_t mv;
    uint16_t field;  // the 11-bit field
  } cases[] = {
      {0, 0},
      {-50, 0x7CD},        // -51 units
      {50, 51},            // 51200: remainder 200
      {999, 1023},         // 1022976: rounds up
      {1200, 1023},        // limited to 999 mV
      {-1200, 0x401},      // -1023 units
      {-999, 0x401},
      {32767, 1023},
      {-32768, 0},         // the 15-bit magnitude of -32768 is 0
      {1, 1},
      {-1, 0x7FF},
  };
  // The mask leaves the 11 bits of the field. For -50 mV, 51200 / 1000 gives 51 units, and -51 is
  // 0xFFCD in 16 bits, or 0x7CD once masked.
  for (const auto &c : cases) EXPECT_EQ(MvToOffsetUnits(c.mv) & 0x7FF, c.field) << c.mv << " mV";
  // Unmasked, the bits above the field still carry the sign, so a caller has to mask the value
  // before packing it beside other fields.
  EXPECT_EQ(MvToOffsetUnits(-50), uint16_t(-51));
}

TEST(TuningConversions, OffsetUnitsToMillivolts) {
  struct Case {
    uint16_t field;
    int16_t mv;
  } cases[] = {
      {0, 0},       {0x7CD, -50}, {51, 50},  {1023, 999}, {0x401, -999},
      {0x400, 0},   // bit 10 alone: magnitude (-0x400) & 0x3FF = 0
      {0x7FF, -1},  {1, 1},
  };
  // Bit 10 is the sign. For 0x7CD the magnitude is 0x33, or 51 units; 51000 is 49 * 1024 + 824,
  // which rounds up to 50 and becomes -50 mV.
  for (const auto &c : cases) EXPECT_EQ(OffsetUnitsToMv(c.field), c.mv) << std::hex << c.field;
  // Round trip over every representable magnitude: converting back lands on
  // the same field.
  for (int mv = -999; mv <= 999; mv++) {
    // The sweep starts from millivolts because some fields are never produced from them and do not
    // survive the trip: 21 units convert to 21 mV, which converts back to 22 units.
    uint16_t field = MvToOffsetUnits(int16_t(mv)) & 0x7FF;
    ASSERT_EQ(MvToOffsetUnits(OffsetUnitsToMv(field)) & 0x7FF, field) << mv;
  }
}

using tuning_test::Settings;

// The middle members are raw settings and expect is the decoded request. When expectRequest is
// false, expect is not compared, so those rows leave it empty.
struct VfCase {
  const char *what;
  uint8_t mode;
  uint16_t fixed, target, offset;
  uint8_t negative, ratio;
  bool expectRequest;
  VfRequest expect;
};

// Writes one row into the fields of the chosen domain at one index and leaves everything else in
// the settings alone, which the leak checks in the test depend on.
void Fill(Settings &s, TUNING_DOMAIN domain, size_t index, const VfCase &c) {
  bool core = domain == TuningDomainCore;
  s.Set(core ? TuningCoreVoltageMode : TuningModuleVoltageMode, index, c.mode);
  s.Set(core ? TuningCoreFixedVoltage : TuningModuleFixedVoltage, index, c.fixed);
  s.Set(core ? TuningCoreTargetVoltage : TuningModuleTargetVoltage, index, c.target);
  s.Set(core ? TuningCoreVoltageOffset : TuningModuleVoltageOffset, index, c.offset);
  s.Set(core ? TuningCoreVoltageOffsetNegative : TuningModuleVoltageOffsetNegative, index, c.negative);
  s.Set(core ? TuningCoreRatio : TuningModuleRatio, index, c.ratio);
}

TEST(TuningRequests, VoltageFrequencyRequestFromSettings) {
  // A nonzero fixed setting n means n + 599 mV and a nonzero target n means n + 249 mV, both kept
  // in 16 bits: 751 gives 1350, and 0xFFFF wraps to 598 or 248. A setting of 0 means not set, so
  // no base is added. The request exists even when the sum wraps to 0.
  const VfCase cases[] = {
      {"fixed 751 -> 1350 mV", 1, 751, 0, 0, 0, 45, true, {VF_MODE_FIXED, 0, 1350, 0, 45}},
      {"fixed 0 asks nothing", 1, 0, 500, 50, 0, 45, false, {}},
      {"fixed ignores target and offset", 1, 1, 500, 50, 1, 0, true, {VF_MODE_FIXED, 0, 600, 0, 0}},
      {"fixed wraps in 16 bits", 1, 0xFFFF, 0, 0, 0, 0, true, {VF_MODE_FIXED, 0, 598, 0, 0}},
      {"fixed 0xFDA9 + 599 wraps to 0", 1, 0xFDA9, 0, 0, 0, 0, true, {VF_MODE_FIXED, 0, 0, 0, 0}},
      {"target 1 -> 250 mV", 3, 0, 1, 0, 0, 0, true, {VF_MODE_TARGET_OFFSET, 250, 0, 0, 0}},
      {"target wraps in 16 bits", 3, 0, 0xFFFF, 0, 0, 0, true, {VF_MODE_TARGET_OFFSET, 248, 0, 0, 0}},
      {"target 0, offset 50 negative", 3, 0, 0, 50, 1, 0, true, {VF_MODE_TARGET_OFFSET, 0, 0, -50, 0}},
      {"target and positive offset", 3, 999, 1101, 1200, 0, 30, true, {VF_MODE_TARGET_OFFSET, 1350, 0, 1200, 30}},
      {"mode 3 with nothing set", 3, 10, 0, 0, 1, 45, false, {}},
      {"mode 0 asks nothing", 0, 751, 1, 50, 0, 45, false, {}},
      {"mode 2 asks nothing", 2, 751, 1, 50, 0, 45, false, {}},
      {"offset 0x8000 negative stays -32768", 3, 0, 0, 0x8000, 1, 0, true, {VF_MODE_TARGET_OFFSET, 0, 0, -32768, 0}},
  };
  for (TUNING_DOMAIN domain : {TuningDomainCore, TuningDomainModule}) {
    // The first and last index of the tables, so an error in the element stride or the bound shows
    // at one of them.
    for (size_t index : {size_t(0), size_t(7)}) {
      for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.what << " domain " << int(domain) << " index " << index);
        Settings s;
        Fill(s, domain, index, c);
        // The other domain and neighbouring indices must not leak in.
        VfRequest other;
        // Only one domain and index were filled, so a request from the other domain would mean it
        // had read the wrong fields.
        EXPECT_FALSE(BuildVfRequest(s.bytes.data(), domain == TuningDomainCore ? TuningDomainModule : TuningDomainCore,
                                    index, &other));
        EXPECT_FALSE(BuildVfRequest(s.bytes.data(), domain, index == 0 ? 1 : 6, &other));
        VfRequest r;
        // ASSERT, because the fields compared below are meaningful only if a request was built.
        ASSERT_EQ(BuildVfRequest(s.bytes.data(), domain, index, &r) != FALSE, c.expectRequest);
        if (!c.expectRequest) continue;
        EXPECT_EQ(r.Mode, c.expect.Mode);
        EXPECT_EQ(r.TargetMv, c.expect.TargetMv);
        EXPECT_EQ(r.FixedMv, c.expect.FixedMv);
        EXPECT_EQ(r.OffsetMv, c.expect.OffsetMv);
        EXPECT_EQ(r.Ratio, c.expect.Ratio);
      }
    }
  }
}

TEST(TuningRequests, IndicesBeyondTheTablesHaveNoSettings) {
  Settings s;
  // Fill every byte: an index past the tables must still read as nothing
  // rather than as the next field's bytes.
  std::fill(s.bytes.begin(), s.bytes.end(), 0x03);
  VfRequest r;
  // Index 7 is the last entry. Bytes of 3 everywhere select the target mode with a nonzero target,
  // so a request does result here and the refusals at index 8 can come only from the index.
  EXPECT_TRUE(BuildVfRequest(s.bytes.data(), TuningDomainCore, 7, &r));
  EXPECT_FALSE(BuildVfRequest(s.bytes.data(), TuningDomainCore, 8, &r));
  EXPECT_FALSE(BuildVfRequest(s.bytes.data(), TuningDomainModule, 8, &r));
  // The getter returns 0 past the table although every stored byte is 3, so the bound is kept
  // there as well.
  EXPECT_EQ(TuningSettingGet(s.bytes.data(), TuningCoreRatio, 8), 0);
}

TEST(TuningRequests, RatioValues) {
  struct Case {
    uint8_t ratioMode, coreRatio;
    uint32_t expect;
  } cases[] = {
      {0, 45, 45}, {2, 45, 45}, {3, 45, 46}, {4, 45, 47}, {5, 45, 45},
      {3, 0, 54},  {4, 0, 54},  {0, 0, 54},  // 0 writes the default unchanged
      {4, 255, 257},                        // the addition is not folded into a byte
  };
  for (const auto &c : cases) {
    Settings s;
    // Mode 3 adds 1 and mode 4 adds 2 to a ratio that is set; modes 0, 2 and 5 add nothing. A
    // ratio of 0 takes the default of 54 without any addition.
    s.Set(TuningRatioMode, c.ratioMode).Set(TuningCoreRatio, 2, c.coreRatio);
    // The casts make the message print numbers, since a uint8_t would be streamed as a character.
    EXPECT_EQ(CoreRatioValue(s.bytes.data(), 2, 54), c.expect) << int(c.ratioMode) << "/" << int(c.coreRatio);
  }
  Settings m;
  m.Set(TuningModuleRatio, 1, 40).Set(TuningRatioMode, 4);
  EXPECT_EQ(ModuleRatioValue(m.bytes.data(), 1, 42), 40u);  // no RatioMode addition for modules
  // Module 0 has no ratio set, so the default passed in comes back, again without the addition for
  // mode 4.
  EXPECT_EQ(ModuleRatioValue(m.bytes.data(), 0, 42), 42u);
}

TEST(TuningRequests, RatioStepSelection) {
  struct Case {
    const char *what;
    uint8_t enable, ratio, mode;
    bool want;
  } cases[] = {
      {"nothing", 0, 0, 0, false}, {"enable", 1, 0, 0, true}, {"ratio", 0, 45, 0, true},
      {"mode 2", 0, 0, 2, false},  {"mode 3", 0, 0, 3, true}, {"mode 4", 0, 0, 4, true},
      {"mode 5", 0, 0, 5, true},   {"mode 6", 0, 0, 6, false},
  };
  for (const auto &c : cases) {
    Settings s;
    // Any one of three things asks for the step: the enable flag, a nonzero ratio for this core,
    // or a mode from 3 to 5. Each row sets at most one of them, so each is shown to be enough
    // alone.
    s.Set(TuningCoreRatioEnable, c.enable).Set(TuningCoreRatio, 3, c.ratio).Set(TuningRatioMode, c.mode);
    EXPECT_EQ(CoreRatioStepWanted(s.bytes.data(), 3) != FALSE, c.want) << c.what;
  }
  Settings m;
  m.Set(TuningModuleRatio, 1, 40);
  // The index counts efficient cores, four to a module. Only module 1 has a ratio, so the step is
  // wanted at core 4, its first, and not at cores 5 to 7, which share it.
  for (size_t k = 0; k < 12; k++)
    EXPECT_EQ(ModuleRatioStepWanted(m.bytes.data(), k) != FALSE, k == 4) << "efficient core " << k;
  Settings e;
  e.Set(TuningModuleRatioEnable, 1);
  // The enable flag is not tied to one module, so the first core of each one is selected: 0, 4 and
  // 8.
  for (size_t k = 0; k < 12; k++)
    EXPECT_EQ(ModuleRatioStepWanted(e.bytes.data(), k) != FALSE, k % 4 == 0) << "efficient core " << k;
}

TEST(TuningSettingsLayout, FieldTableMatchesTheVariable) {
  // Spot-check the table against the variable's published offsets, and that
  // no two fields overlap.
  struct Spot {
    TUNING_FIELD f;
    size_t index;
    size_t offset;
  } spots[] = {
      {TuningConfigBitDisable, 0, 0x2D},     {TuningCoreRatio, 7, 0x47},
      {TuningModuleRatio, 0, 0x5A},          {TuningRatioMode, 0, 0x63},
      {TuningGroupByte3, 7, 0xC4},           {TuningMiscConfigMode, 0, 0x15C},
      {TuningCoreVoltageOffset, 1, 0x41E},   {TuningCoreTargetVoltage, 7, 0x452},
      {TuningModuleTargetVoltage, 7, 0x4A2}, {TuningConfigBitBlockB, 0, 0xCE},
  };
  for (const auto &s : spots) {
    Settings v;
    v.bytes[s.offset] = 0x5A;
    // Some fields are wider than a byte. The marker sits at the field's lowest offset, so the low
    // byte of the value read is the one to compare.
    EXPECT_EQ(TuningSettingGet(v.bytes.data(), s.f, s.index) & 0xFF, 0x5A) << TuningSettingsFields[s.f].Name;
  }
  // Records which field claims each byte of the variable, with -1 for none, so an overlap can be
  // reported with both names.
  std::vector<int> owner(TUNING_SETTINGS_SIZE, -1);
  for (int f = 0; f < TuningFieldCount; f++) {
    const auto &d = TuningSettingsFields[f];
    // A field covers Width * Count bytes from its offset, so its whole array is checked, not just
    // the first element.
    for (size_t b = d.Offset; b < size_t(d.Offset) + d.Width * d.Count; b++) {
      EXPECT_EQ(owner[b], -1) << d.Name << " overlaps " << (owner[b] >= 0 ? TuningSettingsFields[owner[b]].Name : "");
      owner[b] = f;
    }
  }
  Settings w;
  // Checks the write direction and the byte order: element 2 has its low byte 0x34 at the lower
  // offset and 0x12 after it.
  TuningSettingSet(w.bytes.data(), TuningCoreFixedVoltage, 2, 0x1234);
  EXPECT_EQ(w.bytes[0x438], 0x34);
  EXPECT_EQ(w.bytes[0x439], 0x12);
}

}  // namespace
