// The reference machine's CMOS bank: set from the configuration (JSON too),
// reached by the booted driver through ports 0x70/0x71 as any port access,
// battery-backed across power cycles.
#include <gtest/gtest.h>

#include "platform/cpu_io.h"
#include "sim/machine.h"

namespace {

uint8_t ReadCmos(uint8_t index) {
  IoWrite8(0x70, index);
  return IoRead8(0x71);
}

TEST(MachineCmos, ConfiguredRegistersReadThroughThePortsAndIndexWritesSelect) {
  sim::MachineConfig c = sim::ParseMachineConfig(R"({"cmos": {"0x78": "0x04", "16": 90}})");
  EXPECT_EQ(c.Cmos[0x78], 0x04);
  EXPECT_EQ(c.Cmos[0x10], 0x5A);
  sim::Machine m(c);
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);

  EXPECT_EQ(ReadCmos(0x78), 0x04);
  EXPECT_EQ(ReadCmos(0x10), 0x5A);
  EXPECT_EQ(ReadCmos(0x77), 0x00);  // not configured
  // The selection stays until the next index write; bit 7 (NMI mask) does
  // not address.
  IoWrite8(0x70, 0x80 | 0x78);
  EXPECT_EQ(IoRead8(0x71), 0x04);
  EXPECT_EQ(IoRead8(0x71), 0x04);
  IoWrite8(0x71, 0x00);
  EXPECT_EQ(m.Cmos().Byte(0x78), 0x00);
  EXPECT_EQ(m.Cmos().Byte(0x10), 0x5A);  // only the selected register changed
  m.Cmos().SetByte(0x78, 0x07);
  EXPECT_EQ(ReadCmos(0x78), 0x07);
  // The index port is write-only; ports the machine does not model float.
  EXPECT_EQ(IoRead8(0x70), 0xFF);
  EXPECT_EQ(IoRead8(0x2F), 0xFF);

  // Battery-backed: a power cycle keeps the bank as it is, not as configured.
  ASSERT_EQ(m.PowerCycle(), EFI_SUCCESS);
  EXPECT_EQ(ReadCmos(0x78), 0x07);
}

TEST(MachineCmos, TheBusGoesWithTheMachine) {
  {
    sim::MachineConfig c;
    c.Cmos[0x78] = 0x04;
    sim::Machine m(c);
    EXPECT_EQ(ReadCmos(0x78), 0xFF);  // installed when the machine boots
    ASSERT_EQ(m.Boot(), EFI_SUCCESS);
    EXPECT_EQ(ReadCmos(0x78), 0x04);
  }
  // Nothing dangles: without a machine the ports float high.
  EXPECT_EQ(ReadCmos(0x78), 0xFF);
}

TEST(MachineCmos, JsonRegistersAndValuesAreChecked) {
  const char *bad[] = {R"({"cmos": [4]})",                  // not an object
                       R"({"cmos": {"0x80": 1}})",          // beyond the 128-byte bank
                       R"({"cmos": {"0x78": 256}})",        // not a byte
                       R"({"cmos": {"x78": 4}})",           // not a number
                       R"({"cmos": {"0x78": true}})"};
  for (const char *b : bad) EXPECT_THROW(sim::ParseMachineConfig(b), std::runtime_error) << b;
}

}  // namespace
