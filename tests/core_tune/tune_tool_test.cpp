// The pieces of the tool's tune and tune-settings commands.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "tools/tune_commands.h"
#include "tuning_fixture.h"

namespace {

using tuning_test::Settings;
using varstore::tool::ApplyAssignments;
using varstore::tool::FieldAssignment;
using varstore::tool::ParseFieldAssignment;

// Runs the tuning driver once on a simulated package and checks that the result struct, its JSON
// form and its printed text all tell the same story.
TEST(TuneTool, RunReportsTransactionsAndCoreState) {
  Settings s;
  s.Set(TuningCoreRatio, 0, 45).Set(TuningCoreVoltageMode, 0, 1).Set(TuningCoreFixedVoltage, 0, 751);
  // Settings are indexed by core or module, results by processor. With two threads per performance
  // core, core 1 shows up at cores[2], and its magnitude 50 with the negative flag set reads back
  // as -50.
  s.Set(TuningCoreVoltageMode, 1, 3).Set(TuningCoreVoltageOffset, 1, 50).Set(TuningCoreVoltageOffsetNegative, 1, 1);
  s.Set(TuningModuleRatio, 0, 33);
  auto r = varstore::tool::RunTuning(sim::NamedTopology("hybrid-gen1-8p8e"), s.bytes);
  EXPECT_EQ(r.entryStatus, EFI_SUCCESS);
  EXPECT_EQ(r.smiStatus, EFI_SUCCESS);
  // Eight performance cores with two threads each take processors 0 to 15 and eight efficient
  // cores take 16 to 23, so module 0's ratio of 33 is looked for at processor 16.
  ASSERT_EQ(r.cores.size(), 24u);
  EXPECT_EQ(r.cores[0].ratio, 45u);
  EXPECT_EQ(r.cores[0].voltageMode, 1u);
  EXPECT_EQ(r.cores[0].voltageMv, 1350);
  EXPECT_EQ(r.cores[2].offsetMv, -50);
  EXPECT_EQ(r.cores[16].ratio, 33u);
  EXPECT_EQ(r.cores[16].kind, sim::CoreKind::Efficient);

  nlohmann::json j = varstore::tool::TuneResultJson(r);
  ASSERT_EQ(j["transactions"].size(), r.transactions.size());
  for (const auto &t : j["transactions"]) {
    // These fields must be JSON integers; a value formatted as a hex string would fail here.
    for (const char *k : {"cpu", "command", "param1", "param2", "data", "completion"})
      EXPECT_TRUE(t[k].is_number_integer()) << k;
    EXPECT_TRUE(t["kind"] == "read" || t["kind"] == "write");
  }
  const auto &c0 = j["cores"][0];
  EXPECT_EQ(c0["type"], "performance");
  EXPECT_EQ(c0["ratio"], 45);
  EXPECT_EQ(c0["voltage_mv"], 1350);
  EXPECT_EQ(j["cores"][2]["offset_mv"], -50);
  EXPECT_EQ(j["cores"][23]["type"], "efficient");
  // The fixed-voltage write as the processor saw it.
  bool seen = false;
  for (const auto &t : j["transactions"])
    if (t["cpu"] == 0 && t["command"] == 0x11 && t["param1"] == 0) {
      // The data word carries the ratio in its low byte, the voltage from bit 8 in units of 1/1024
      // V, and bit 20 for the fixed voltage. 1350 mV * 1.024 is 1382 after truncation, so the word
      // is 0x15662D.
      EXPECT_EQ(t["data"], 45 | (1382 << 8) | (1 << 20));
      EXPECT_EQ(t["kind"], "write");
      seen = true;
    }
  // Without this flag the loop would also pass on a log that holds no such write.
  EXPECT_TRUE(seen);

  std::ostringstream text;
  varstore::tool::PrintTuneResult(text, r);
  // Processor 1 is the sibling thread of core 0 and gets no writes of its own. The newline in the
  // searched text pins both the count and the singular form.
  EXPECT_NE(text.str().find("cpu 1 (performance): 1 transaction\n"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("write command 0x11"), std::string::npos);

  // Absent variable: nothing per core is written; the same variable with
  // runtime access is served with its attributes and ignored alike.
  auto none = varstore::tool::RunTuning(sim::NamedTopology("desktop-6c6t"), std::nullopt);
  for (const auto &t : none.transactions) EXPECT_NE(t.command, 0x1D);
  auto withRt = varstore::tool::RunTuning(sim::NamedTopology("desktop-6c6t"), s.bytes,
                                          varstore::tool::kSetupSettingsAttributes | EFI_VARIABLE_RUNTIME_ACCESS);
  // Comparing the whole logs also catches a stray read or a changed order, not just an extra
  // write.
  EXPECT_EQ(withRt.transactions, none.transactions);
}

TEST(TuneTool, FieldAssignments) {
  struct Good {
    const char *text;
    TUNING_FIELD field;
    // Stays 0 for a field that is not an array, whether the text leaves the index out or gives
    // [0].
    size_t index;
    uint16_t value;
  } good[] = {
      {"CoreRatio[0]=45", TuningCoreRatio, 0, 45},
      {"CoreVoltageMode[1]=3", TuningCoreVoltageMode, 1, 3},
      {"RatioMode=4", TuningRatioMode, 0, 4},
      {"RatioMode[0]=0x5", TuningRatioMode, 0, 5},
      {"CoreFixedVoltage[7]=0xFFFF", TuningCoreFixedVoltage, 7, 0xFFFF},
      {"ModuleRatio[7]=255", TuningModuleRatio, 7, 255},
  };
  for (const auto &g : good) {
    SCOPED_TRACE(g.text);
    FieldAssignment a = ParseFieldAssignment(g.text);
    EXPECT_EQ(a.field, g.field);
    EXPECT_EQ(a.index, g.index);
    EXPECT_EQ(a.value, g.value);
  }
  // Covers a missing value or index, an index past 7, signs, wrong case, unknown names, a broken
  // bracket, trailing characters, and values one above the field's width: 256 for a byte, 65536
  // for a word.
  const char *bad[] = {"CoreRatio[0]",      "CoreRatio=45",      "CoreRatio[8]=1",     "CoreRatio[0]=256",
                       "CoreRatio[-1]=1",   "CoreRatio[0]=-1",   "coreratio[0]=1",     "Nope=1",
                       "RatioMode[1]=1",    "CoreRatio[0=1",     "CoreRatio[0]=4x",    "CoreFixedVoltage[0]=65536",
                       "RatioMode=",        "CoreRatio[]=1"};
  for (const char *b : bad) EXPECT_THROW(ParseFieldAssignment(b), std::invalid_argument) << b;
}

TEST(TuneTool, AssignmentsKeepEveryOtherByte) {
  std::mt19937 rng(7);
  std::vector<uint8_t> variable(TUNING_SETTINGS_SIZE);
  // Random content stands for data that other fields own, so a result rebuilt from zeros would
  // fail. The fixed seed makes a failure repeatable.
  for (auto &b : variable) b = uint8_t(rng());
  std::vector<FieldAssignment> set = {ParseFieldAssignment("CoreRatio[3]=45"),
                                      ParseFieldAssignment("CoreTargetVoltage[2]=0x1234")};
  auto out = ApplyAssignments(variable, set);
  ASSERT_EQ(out.size(), variable.size());
  for (size_t i = 0; i < out.size(); i++) {
    // CoreRatio starts at 0x40, so entry 3 is byte 0x43. CoreTargetVoltage entry 2 is the two
    // bytes at 0x448, low byte first. Both are checked after the loop.
    if (i == 0x43 || i == 0x448 || i == 0x449) continue;
    ASSERT_EQ(out[i], variable[i]) << "byte " << i;
  }
  EXPECT_EQ(TuningSettingGet(out.data(), TuningCoreRatio, 3), 45);
  EXPECT_EQ(TuningSettingGet(out.data(), TuningCoreTargetVoltage, 2), 0x1234);

  // A new variable has the driver's size; a short one grows just enough.
  EXPECT_EQ(ApplyAssignments(std::nullopt, set).size(), size_t(TUNING_SETTINGS_SIZE));
  std::vector<uint8_t> shortVar(0x30, 0xEE);
  auto grown = ApplyAssignments(shortVar, {ParseFieldAssignment("CoreRatio[1]=9")});
  // Entry 1 of CoreRatio is byte 0x41, so the 0x30 bytes grow to 0x42: the old bytes keep 0xEE and
  // the gap before the new value is filled with 0.
  ASSERT_EQ(grown.size(), 0x42u);
  EXPECT_EQ(grown[0x2F], 0xEE);
  EXPECT_EQ(grown[0x30], 0);
  EXPECT_EQ(grown[0x41], 9);
}

TEST(TuneTool, SettingsAsTheDriverReadsThem) {
  Settings s;
  s.Set(TuningCoreRatio, 2, 44).Set(TuningRatioMode, 3);
  auto j = varstore::tool::SettingsJson(s.bytes);
  EXPECT_EQ(j["present"], true);
  EXPECT_EQ(j["fields"]["CoreRatio"][2], 44);
  EXPECT_EQ(j["fields"]["RatioMode"], 3);
  // Fields that were never set are listed too, with their value of 0.
  EXPECT_EQ(j["fields"].size(), size_t(TuningFieldCount));
  // One byte too long, and filled with 0x01 so that RatioMode would show 1 if the oversized data
  // were still decoded.
  std::vector<uint8_t> tooBig(TUNING_SETTINGS_SIZE + 1, 0x01);
  auto big = varstore::tool::SettingsJson(tooBig);
  EXPECT_EQ(big["read_by_driver"], false);
  EXPECT_EQ(big["fields"]["RatioMode"], 0);
  auto absent = varstore::tool::SettingsJson(std::nullopt);
  EXPECT_EQ(absent["present"], false);
  // Null keeps an absent variable distinct from one with size or attributes 0.
  EXPECT_TRUE(absent["size"].is_null());
  EXPECT_TRUE(absent["attributes"].is_null());
  // The driver ignores a variable with runtime access: all fields read 0.
  for (uint32_t attributes : {0x3u, 0x7u, 0x6u, 0x27u}) {
    SCOPED_TRACE(attributes);
    auto a = varstore::tool::SettingsJson(s.bytes, attributes);
    // Runtime access is bit 0x4, so of the four values only 0x3 leaves the variable in use.
    const bool used = (attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0;
    // The attributes are reported as stored even when the driver ignores the variable.
    EXPECT_EQ(a["attributes"], attributes);
    EXPECT_EQ(a["read_by_driver"], used);
    EXPECT_EQ(a["fields"]["CoreRatio"][2], used ? 44 : 0);
  }
}

}  // namespace
