// Inputs found by fuzz/boot_handover_fuzz.cpp, replayed through the fuzz
// target itself (its invariant checks trap on a fault), plus a plain test of
// each fault found, so that the failure reads without the fuzzer.
#define LLVMFuzzerTestOneInput BootHandoverFuzzOneInput
#include "../../fuzz/boot_handover_fuzz.cpp"
#undef LLVMFuzzerTestOneInput

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/store_image_builder.h"
#include "tests/fuzz_regressions/checked_in_inputs.h"

namespace {

// A 32 KiB NVRAM area: optionally a damaged first record (signature and Size
// unreadable, so that the walk resumes behind it), three variables, and right
// behind the last of them the remnant of a header: its signature and one Size
// byte, nothing else.
sim::Bytes AreaWithHeaderRemnant(bool damagedFirstRecord) {
  sim::StoreImageBuilder area = sim::StoreImageBuilder::NvramArea(0x8000);
  if (damagedFirstRecord) area.Raw({0x3F, 0x3E, 0x3D, 0x3C, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x83});
  const std::pair<std::u16string, sim::Bytes> vars[] = {
      {u"Boot0000", {0x01, 0x00, 0x00, 0x00}}, {u"BootOrder", {0x00, 0x00}}, {u"Timeout", {0x05, 0x00}}};
  for (const auto &[name, data] : vars) {
    sim::HeadSpec head;
    head.Name = name;
    head.Guid = gEfiGlobalVariableGuid;
    head.Data = data;
    area.Head(head);
  }
  area.Raw({'N', 'V', 'A', 'R', 0x18});
  return area.Image();
}

// The fuzz target's input for that area: no built-in defaults file, 32 KiB
// area, the platform's hand-over HOB; a write of the target's own variable
// and a power cycle follow the boot.
sim::Bytes TargetInput(const sim::Bytes &area) {
  sim::Bytes input = {0x10, 0x20, 0x00};
  input.push_back(uint8_t(area.size()));
  input.push_back(uint8_t(area.size() >> 8));
  input.insert(input.end(), area.begin(), area.end());
  return input;
}

TEST(BootHandoverFuzzReplay, FoundInputsRunClean) {
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged first record" : "sound first record");
    const sim::Bytes input = TargetInput(AreaWithHeaderRemnant(damaged));
    EXPECT_EQ(BootHandoverFuzzOneInput(input.data(), input.size()), 0);
  }
}

// FUZZ REGRESSION. Campaign findings kept as they were found
// (inputs/boot_handover_fuzz/): "a variable was lost without a rebuild" at the
// second boot (Boot0000, MfgDefaults, Timeout). Each image holds a record
// whose Size leads nowhere in front of the variables: the walk resumed behind
// it at the first record from which it reached the free pointer, so a record
// the first boot wrote behind bytes the walk could not step over moved that
// point past variables the first boot had shown. One more ("listed variable
// cannot be read", Setup): ten bytes with an erased signature and a Size no
// record can have, ending at the free pointer, were a torn header until the
// start-up appended HwErrRecSupport right behind them; the record whose
// Size led to them turned unusable and the name cache, filled before that
// write, no longer matched the walk. And "a variable was lost
// without a rebuild" after a refused relocation (Boot0000 and every other
// variable): the new main area, a copy of the old one, had no room for the
// preserved variables, and the driver stayed on it when their copy failed
// (tests/entry/nvram_update_test.cpp, FailedCopyKeepsTheOldVariables).
TEST(BootHandoverFuzzReplay, CampaignFindingsRunClean) {
  fuzzreplay::ReplayCheckedInInputs("boot_handover_fuzz", BootHandoverFuzzOneInput);
}

// FUZZ REGRESSION. A header remnant (signature, one Size byte) behind the
// last variable: the record in front of it was judged by the bytes between
// the remnant and the free pointer, so "Timeout" was hidden when the name
// cache was filled and shown once start-up appended HwErrRecSupport behind
// the remnant: GetNextVariableName listed it, GetVariable answered
// EFI_NOT_FOUND. With a damaged first record, the next boot resumed its walk
// behind the remnant (the only place from which the walk reached the free
// pointer) and lost all three variables. Every listed variable must read, at
// each boot and after writes, with the value the area holds.
TEST(BootHandoverFuzzReplay, VariablesInFrontOfAHeaderRemnantStayVisible) {
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged first record" : "sound first record");
    sim::MachineConfig config;
    config.AreaSize = 0x8000;
    config.Cpus = 1;
    config.BuiltInDefaults = {};
    config.HandOverHob = true;
    sim::Machine machine(config);
    machine.LoadImage(AreaWithHeaderRemnant(damaged));
    ASSERT_EQ(machine.Boot(), EFI_SUCCESS);

    auto expectAll = [](const char *when) {
      SCOPED_TRACE(when);
      std::set<std::u16string> listed;
      std::vector<CHAR16> name(512, 0);
      EFI_GUID guid{};
      for (int step = 0; step < 100; step++) {
        UINTN size = name.size() * sizeof(CHAR16);
        EFI_STATUS s = SmmGetNextVariableName(&size, name.data(), &guid);
        if (s == EFI_NOT_FOUND) break;
        ASSERT_EQ(s, EFI_SUCCESS);
        std::u16string text(reinterpret_cast<const char16_t *>(name.data()));
        UINTN dataSize = 0x1000;
        std::vector<uint8_t> data(dataSize);
        EXPECT_EQ(SmmGetVariable(name.data(), &guid, nullptr, &dataSize, data.data()), EFI_SUCCESS)
            << "listed but not read: " << std::string(text.begin(), text.end());
        listed.insert(text);
      }
      for (const char16_t *n : {u"Boot0000", u"BootOrder", u"Timeout"}) EXPECT_TRUE(listed.count(n)) << "not listed";
      UINTN dataSize = 2;
      uint8_t timeout[2] = {};
      EXPECT_EQ(SmmGetVariable(reinterpret_cast<const CHAR16 *>(u"Timeout"), &gEfiGlobalVariableGuid, nullptr,
                               &dataSize, timeout),
                EFI_SUCCESS);
      EXPECT_EQ(timeout[0], 0x05);
    };
    expectAll("first boot");
    const uint8_t one = 1;
    ASSERT_EQ(SmmSetVariable(reinterpret_cast<const CHAR16 *>(u"Written"), &kFuzzGuid, kNvBsRt, 1, &one),
              EFI_SUCCESS);
    expectAll("after a write");
    ASSERT_EQ(machine.PowerCycle(), EFI_SUCCESS);
    expectAll("second boot");
  }
}

// FUZZ REGRESSION. Two live heads of one variable in the main store (a
// damaged image, or one cut off between writing a new head and clearing the
// old one): a store search and the enumeration take the first, but the name
// cache, filled in address order, let the second take the node over, so
// GetVariable read the second head's value until a boot whose walk no longer
// reached it, and the value changed across the power cycle.
TEST(BootHandoverFuzzReplay, TwoLiveHeadsReadTheFirstAtEveryBoot) {
  sim::StoreImageBuilder area = sim::StoreImageBuilder::NvramArea(0x8000);
  for (uint8_t value : {0x05, 0x03}) {
    sim::HeadSpec head;
    head.Name = u"Timeout";
    head.Guid = gEfiGlobalVariableGuid;
    head.Data = {value, 0x00};
    area.Head(head);
  }
  sim::MachineConfig config;
  config.AreaSize = 0x8000;
  config.Cpus = 1;
  config.BuiltInDefaults = {};
  config.HandOverHob = true;
  sim::Machine machine(config);
  machine.LoadImage(area.Image());
  ASSERT_EQ(machine.Boot(), EFI_SUCCESS);
  auto timeout = []() {
    UINTN size = 2;
    uint8_t data[2] = {};
    EXPECT_EQ(SmmGetVariable(reinterpret_cast<const CHAR16 *>(u"Timeout"), &gEfiGlobalVariableGuid, nullptr, &size,
                             data),
              EFI_SUCCESS);
    return data[0];
  };
  EXPECT_EQ(timeout(), 0x05);
  const uint8_t one = 1;
  ASSERT_EQ(SmmSetVariable(reinterpret_cast<const CHAR16 *>(u"Written"), &kFuzzGuid, kNvBsRt, 1, &one), EFI_SUCCESS);
  EXPECT_EQ(timeout(), 0x05);
  ASSERT_EQ(machine.PowerCycle(), EFI_SUCCESS);
  EXPECT_EQ(timeout(), 0x05);
}

}  // namespace
