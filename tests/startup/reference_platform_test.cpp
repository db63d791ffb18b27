// The reference platform boots a fresh NVRAM area into a complete store: the
// built-in defaults provide the setup defaults, and they stay the fallback of
// every setup variable afterwards.
#include <gtest/gtest.h>

#include <vector>

#include "platform/guids.h"
#include "sim/machine.h"
#include "sim/reference_defaults.h"
#include "write/flash_area.h"

namespace {

using sim::Machine;
constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

std::vector<uint8_t> Read(Machine &m, const std::u16string &name, const EFI_GUID &guid, EFI_STATUS *status,
                          UINT32 *attributes = nullptr) {
  std::vector<uint8_t> data;
  *status = m.BootNvram().GetVariable(name, guid, attributes, &data, 0x6000);
  return data;
}

TEST(ReferencePlatform, FreshAreaBootsWithEverySetupDefault) {
  Machine m;
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  // The rebuild from defaults was reported once.
  EXPECT_EQ(m.Platform().CountStatusCode(STATUS_DEFAULTS_REBUILD_TYPE, STATUS_DEFAULTS_REBUILD_VALUE), 1u);
  for (const sim::DefaultVariable &d : sim::ReferenceSetupDefaults()) {
    SCOPED_TRACE(std::string(d.Name.begin(), d.Name.end()));
    EFI_STATUS s;
    UINT32 attr = 0;
    EXPECT_EQ(Read(m, d.Name, d.Guid, &s, &attr), d.Data);
    EXPECT_EQ(s, EFI_SUCCESS);
    EXPECT_EQ(attr, d.Runtime ? kNvBsRt : kNvBs);
  }
  // Other SMM drivers read the defaults through the SMM runtime services table.
  std::vector<uint8_t> setup(0x1000, 0xEE);
  UINTN size = setup.size();
  EXPECT_EQ(m.Platform().SmmRuntimeServices()->GetVariable(u"Setup", &gSetupVariableGuid, nullptr, &size, setup.data()),
            EFI_SUCCESS);
  EXPECT_EQ(size, sim::kReferenceSetupSize);
  EXPECT_EQ(setup[2], 0x05);
  EXPECT_EQ(setup[sim::kReferenceNvLockSwitch], 0x01) << "the NvLock feature is on";
  // The container is in the main store and in flash.
  EFI_STATUS s;
  Read(m, u"StdDefaults", gDefaultsVariableGuid, &s);
  EXPECT_EQ(s, EFI_SUCCESS);
}

TEST(ReferencePlatform, ADeletedSetupVariableFallsBackToItsDefaultAcrossPowerCycles) {
  Machine m;
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  ASSERT_EQ(m.BootNvram().SetVariable(u"Timeout", gEfiGlobalVariableGuid, kNvBsRt, {0x0A, 0x00}), EFI_SUCCESS);
  EFI_STATUS s;
  EXPECT_EQ(Read(m, u"Timeout", gEfiGlobalVariableGuid, &s), (std::vector<uint8_t>{0x0A, 0x00}));
  ASSERT_EQ(m.PowerCycle(), EFI_SUCCESS);
  // The area has its defaults now: no second rebuild; the written value stays.
  EXPECT_EQ(m.Platform().CountStatusCode(STATUS_DEFAULTS_REBUILD_TYPE, STATUS_DEFAULTS_REBUILD_VALUE), 0u);
  EXPECT_EQ(Read(m, u"Timeout", gEfiGlobalVariableGuid, &s), (std::vector<uint8_t>{0x0A, 0x00}));
  ASSERT_EQ(m.BootNvram().SetVariable(u"Timeout", gEfiGlobalVariableGuid, kNvBsRt, {}), EFI_SUCCESS);
  EXPECT_EQ(Read(m, u"Timeout", gEfiGlobalVariableGuid, &s), (std::vector<uint8_t>{0x05, 0x00}));
  EXPECT_EQ(s, EFI_SUCCESS);
}

TEST(ReferencePlatform, WithoutBuiltInDefaultsTheStoreStartsEmpty) {
  sim::MachineConfig c = sim::ParseMachineConfig(R"({"builtin_defaults": false})");
  Machine m(c);
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  EFI_STATUS s;
  Read(m, u"Timeout", gEfiGlobalVariableGuid, &s);
  EXPECT_EQ(s, EFI_NOT_FOUND);
  Read(m, u"HwErrRecSupport", gEfiGlobalVariableGuid, &s);
  EXPECT_EQ(s, EFI_SUCCESS);
}

}  // namespace
