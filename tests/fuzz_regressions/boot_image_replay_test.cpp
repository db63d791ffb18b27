// Inputs found by fuzz/boot_image_fuzz.cpp, replayed through the fuzz target
// itself (its invariant checks trap on a fault), plus a plain test of each
// fault found, so that the failure reads without the fuzzer.
#define LLVMFuzzerTestOneInput BootImageFuzzOneInput
#include "../../fuzz/boot_image_fuzz.cpp"
#undef LLVMFuzzerTestOneInput

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Reproducer {
  const char *Fault;
  std::vector<uint8_t> Input;
};

// FUZZ REGRESSION. Each entry: what went wrong, and the input that showed it.
const Reproducer kReproducers[] = {
    // MfgDefaults configuration, erased flash (the built-in defaults are
    // restored): "SaSetup", present only in StdDefaults (which lies after
    // the main store), written twice. The first write left the name cache
    // pointing at the default copy, so the second write did not find the
    // main store's head and wrote a second valid head; the enumeration then
    // listed "SaSetup" twice.
    {"second head after rewrite of a StdDefaults variable under MFG_DEFAULTS", {0x0a, 0x0a, 0x23}},
};

TEST(BootImageFuzzReplay, FoundInputsRunClean) {
  for (const Reproducer &r : kReproducers) {
    SCOPED_TRACE(r.Fault);
    EXPECT_EQ(BootImageFuzzOneInput(r.Input.data(), r.Input.size()), 0);
  }
}

constexpr EFI_GUID kSaSetupGuid = {0x72C5E28C, 0x7783, 0x43A1, {0x87, 0x67, 0xFA, 0xD7, 0x3F, 0xCC, 0xAF, 0xA4}};

// The fault above, stated plainly: with STORE_CONFIG_MFG_DEFAULTS and a
// variable whose only copy is in StdDefaults, every write after the first
// must update the main store's copy, and readers must see the latest value.
TEST(BootImageFuzzReplay, RewrittenDefaultVariableKeepsOneHeadUnderMfgDefaults) {
  sim::MachineConfig config;
  config.AreaSize = 0x10000;
  config.StoreConfig = STORE_CONFIG_MFG_DEFAULTS;
  config.Cpus = 1;
  sim::Machine machine(config);
  ASSERT_EQ(machine.Boot(), EFI_SUCCESS);
  const CHAR16 *name = reinterpret_cast<const CHAR16 *>(u"SaSetup");
  UINTN size = 0;
  UINT32 attributes = 0;
  ASSERT_EQ(SmmGetVariable(name, &kSaSetupGuid, &attributes, &size, nullptr), EFI_BUFFER_TOO_SMALL)
      << "the reference defaults hold SaSetup";

  const std::vector<std::vector<uint8_t>> values = {std::vector<uint8_t>(100, 0x11), std::vector<uint8_t>(64, 0x22),
                                                    std::vector<uint8_t>(64, 0x33)};
  for (const auto &v : values) {
    ASSERT_EQ(SmmSetVariable(name, &kSaSetupGuid, attributes, v.size(), v.data()), EFI_SUCCESS);
    std::vector<uint8_t> back(256);
    UINTN room = back.size();
    ASSERT_EQ(SmmGetVariable(name, &kSaSetupGuid, nullptr, &room, back.data()), EFI_SUCCESS);
    back.resize(room);
    EXPECT_EQ(back, v) << "a reader sees the value just written";
  }

  int listed = 0;
  std::vector<CHAR16> buffer(256, 0);
  EFI_GUID guid{};
  for (;;) {
    UINTN room = buffer.size() * sizeof(CHAR16);
    if (SmmGetNextVariableName(&room, buffer.data(), &guid) != EFI_SUCCESS) break;
    if (std::u16string(reinterpret_cast<const char16_t *>(buffer.data())) == u"SaSetup" &&
        std::memcmp(&guid, &kSaSetupGuid, sizeof guid) == 0)
      listed++;
  }
  EXPECT_EQ(listed, 1);

  // And the store agrees after a restart.
  machine.MutableConfig().StoreConfig = STORE_CONFIG_MFG_DEFAULTS;
  ASSERT_EQ(machine.PowerCycle(), EFI_SUCCESS);
  std::vector<uint8_t> back(256);
  UINTN room = back.size();
  ASSERT_EQ(SmmGetVariable(name, &kSaSetupGuid, nullptr, &room, back.data()), EFI_SUCCESS);
  back.resize(room);
  EXPECT_EQ(back, values.back());
}

}  // namespace
