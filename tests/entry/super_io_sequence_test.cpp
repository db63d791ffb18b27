// The Super I/O sequences that bracket SetVariable, run against the simulated
// chip: the exact port traces for both probe outcomes, and the register state
// they leave behind.
#include <gtest/gtest.h>

#include <vector>

#include "sim/super_io.h"
#include "write/super_io_sequence.h"

namespace {

using sim::PortAccess;

// One step of a sequence as the board documents it, expanded below into the
// port accesses it must produce. Values are those the chip model returns.
enum class Op { ReadReg, WriteReg, EnterKeys, ExitKey, PostCodes };
struct Step {
  Op op;
  uint8_t ldn = 0, reg = 0, value = 0;  // value: read result or value written
};

std::vector<PortAccess> Expand(const std::vector<Step> &steps) {
  std::vector<PortAccess> out;
  auto select = [&](uint8_t ldn, uint8_t reg) {
    out.push_back({true, 0x2E, 0x07});
    out.push_back({true, 0x2F, ldn});
    out.push_back({true, 0x2E, reg});
  };
  for (const Step &s : steps) {
    switch (s.op) {
      case Op::ReadReg:
        select(s.ldn, s.reg);
        out.push_back({false, 0x2F, s.value});
        break;
      case Op::WriteReg:
        select(s.ldn, s.reg);
        out.push_back({true, 0x2F, s.value});
        break;
      case Op::EnterKeys:
        out.push_back({true, 0x2E, 0x87});
        out.push_back({true, 0x2E, 0x87});
        break;
      case Op::ExitKey:
        out.push_back({true, 0x2E, 0xAA});
        break;
      case Op::PostCodes:
        for (int i = 0; i < 5; i++) {
          for (uint8_t v : {0x55, 0xAA, 0x55, 0xAA}) out.push_back({true, 0xED, v});
        }
        break;
    }
  }
  return out;
}

// Start values chosen so that every read-modify-write has bits to keep.
struct ChipStart {
  uint8_t ldn, reg, value;
};
constexpr ChipStart kStart[] = {
    {0x0B, 0xE6, 0x81}, {0x0D, 0xF0, 0x01}, {0x08, 0x30, 0x80},
    {0x08, 0xF5, 0xFF}, {0x08, 0xF6, 0x55}, {0x08, 0xF7, 0xFF},
};

void Prepare(sim::SuperIoBus &bus, bool configuring) {
  for (const auto &s : kStart) bus.Chip().SetRegister(s.ldn, s.reg, s.value);
  bus.Chip().SetConfiguration(configuring);
  bus.Install();
  bus.ClearLog();
}

std::vector<Step> PreWriteSteps(uint8_t probe) {
  std::vector<Step> s = {
      {Op::ReadReg, 0x0B, 0x07, probe},
      {Op::EnterKeys},
      {Op::ReadReg, 0x0B, 0xE6, 0x81},  {Op::WriteReg, 0x0B, 0xE6, 0xC1},
      {Op::ReadReg, 0x0D, 0xF0, 0x01},  {Op::WriteReg, 0x0D, 0xF0, 0x81},
      {Op::ReadReg, 0x08, 0x30, 0x80},  {Op::WriteReg, 0x08, 0x30, 0x81},
      {Op::ReadReg, 0x08, 0xF5, 0xFF},  {Op::WriteReg, 0x08, 0xF5, 0xFD},
      {Op::WriteReg, 0x08, 0xF6, 0x00},
      {Op::ReadReg, 0x08, 0xF7, 0xFF},  {Op::WriteReg, 0x08, 0xF7, 0xEF},
      {Op::ReadReg, 0x08, 0xF5, 0xFD},  {Op::WriteReg, 0x08, 0xF5, 0xF5},
      {Op::ReadReg, 0x08, 0xF6, 0x00},
      {Op::WriteReg, 0x08, 0xF6, 0x0F},
  };
  if (probe == 0xFF) s.push_back({Op::ExitKey});
  return s;
}

// After the pre-write sequence has run on the start values.
std::vector<Step> PostWriteSteps(uint8_t probe) {
  std::vector<Step> s = {
      {Op::PostCodes},
      {Op::ReadReg, 0x0B, 0x07, probe},
      {Op::EnterKeys},
      {Op::ReadReg, 0x0B, 0xE6, 0xC1},  {Op::WriteReg, 0x0B, 0xE6, 0x81},
      {Op::ReadReg, 0x08, 0x30, 0x81},  {Op::WriteReg, 0x08, 0x30, 0x81},
      {Op::WriteReg, 0x08, 0xF6, 0x00},
      {Op::ReadReg, 0x08, 0xF7, 0xEF},  {Op::WriteReg, 0x08, 0xF7, 0xEF},
      {Op::ReadReg, 0x08, 0x30, 0x81},  {Op::WriteReg, 0x08, 0x30, 0x80},
  };
  if (probe == 0xFF) s.push_back({Op::ExitKey});
  return s;
}

std::string Dump(const std::vector<PortAccess> &log) {
  std::string out;
  for (const auto &a : log) out += sim::FormatPortAccess(a) + "\n";
  return out;
}

struct ProbeCase {
  const char *name;
  const char *what;
  bool configuring;  // the chip's mode before the sequence
  uint8_t probe;     // what the probe read returns then
};
constexpr ProbeCase kProbeCases[] = {
    {"Unconfigured", "chip outside configuration mode: probe floats high, mode entered and left", false, 0xFF},
    // In configuration mode the probe register is the LDN select register; the
    // sequence's own select of device 0x0B makes it read 0x0B.
    {"Configuring", "chip already in configuration mode: left as found", true, 0x0B},
};

class SuperIoSequenceTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(SuperIoSequenceTest, PreWriteTraceAndState) {
  const ProbeCase &c = GetParam();
  sim::SuperIoBus bus;
  Prepare(bus, c.configuring);
  SuperIoPreWriteSequence();
  auto expected = Expand(PreWriteSteps(c.probe));
  EXPECT_EQ(bus.Log(), expected) << "got:\n" << Dump(bus.Log()) << "expected:\n" << Dump(expected);
  EXPECT_EQ(bus.Chip().InConfiguration(), c.configuring);
  EXPECT_EQ(bus.Chip().Register(0x08, 0xF6), 0x0F);
  EXPECT_EQ(bus.Chip().History(0x08, 0xF6), (std::vector<uint8_t>{0x00, 0x0F}));
}

TEST_P(SuperIoSequenceTest, PostWriteTraceAndState) {
  const ProbeCase &c = GetParam();
  sim::SuperIoBus bus;
  Prepare(bus, c.configuring);
  SuperIoPreWriteSequence();
  bus.ClearLog();
  SuperIoPostWriteSequence();
  auto expected = Expand(PostWriteSteps(c.probe));
  EXPECT_EQ(bus.Log(), expected) << "got:\n" << Dump(bus.Log()) << "expected:\n" << Dump(expected);
  EXPECT_EQ(bus.Chip().InConfiguration(), c.configuring);
  EXPECT_EQ(bus.Chip().Register(0x08, 0xF6), 0x00);
  EXPECT_EQ(bus.Chip().Register(0x0B, 0xE6), 0x81);  // bit 0x40 released again
  EXPECT_EQ(bus.Chip().Register(0x08, 0x30), 0x80);  // bit 0x01 released again
}

INSTANTIATE_TEST_SUITE_P(Probe, SuperIoSequenceTest, ::testing::ValuesIn(kProbeCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SuperIoChipModel, ConfigurationModeProtocol) {
  sim::SuperIoBus bus;
  bus.Install();
  auto &chip = bus.Chip();
  // A single key, or a key followed by something else, does not enter.
  IoWrite8(0x2E, 0x87);
  IoWrite8(0x2E, 0x11);
  IoWrite8(0x2E, 0x87);
  EXPECT_FALSE(chip.InConfiguration());
  EXPECT_EQ(IoRead8(0x2F), 0xFF);
  IoWrite8(0x2E, 0x87);
  EXPECT_TRUE(chip.InConfiguration());
  IoWrite8(0x2E, 0x07);
  IoWrite8(0x2F, 0x08);
  IoWrite8(0x2E, 0xF6);
  IoWrite8(0x2F, 0x3C);
  EXPECT_EQ(chip.Register(0x08, 0xF6), 0x3C);
  EXPECT_EQ(chip.Register(0x09, 0xF6), 0x00);  // per-device register
  EXPECT_EQ(IoRead8(0x2F), 0x3C);
  IoWrite8(0x2E, 0xAA);
  EXPECT_FALSE(chip.InConfiguration());
  IoWrite8(0x2F, 0x00);  // ignored outside configuration mode
  EXPECT_EQ(chip.Register(0x08, 0xF6), 0x3C);
  // Unmodelled ports float high; CMOS keeps its bytes.
  EXPECT_EQ(IoRead8(0x80), 0xFF);
  IoWrite8(0x70, 0x80 | 0x78);  // NMI mask bit does not address
  IoWrite8(0x71, 0x5A);
  EXPECT_EQ(bus.Cmos().Byte(0x78), 0x5A);
  IoWrite8(0x70, 0x78);
  EXPECT_EQ(IoRead8(0x71), 0x5A);
}

}  // namespace
