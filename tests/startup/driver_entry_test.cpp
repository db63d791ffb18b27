// varstore_mm's start-up on the reference machine: the entry sequence, its
// failure rules, the store import and the mirroring into the boot-time
// driver's copies. Everything is driven through DriverEntry, the
// communication-buffer SMI handler and the platform events, and observed
// through the platform (protocols, tables, flash, the boot-time buffers).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mm_interfaces/comm_buffer_handler.h"
#include "mm_interfaces/variable_check.h"
#include "mm_interfaces/variable_policy.h"
#include "platform/base_lib.h"
#include "platform/guids.h"
#include "platform/hob.h"
#include "platform/smm_services.h"
#include "sim/machine.h"
#include "sim/store_image_builder.h"
#include "startup/store_import.h"
#include "startup/variable_services.h"
#include "store/variable_read.h"
#include "store/driver_state.h"
#include "store/store_state.h"
#include "write/flash_area.h"
#include "write/nvram_update.h"
#include "write/set_variable_entry.h"

#include <algorithm>
#include <functional>

namespace {

using sim::Machine;
using sim::MachineConfig;
using sim::Service;

constexpr EFI_GUID kVendor = {0x5E1F0A11, 0x2B3C, 0x4D5E, {0x8F, 0x90, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}};
constexpr EFI_GUID kOther = {0x0BADF00D, 0x1111, 0x2222, {3, 3, 3, 3, 3, 3, 3, 3}};
constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kBs = EFI_VARIABLE_BOOTSERVICE_ACCESS;

bool Same(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The value of a variable as the boot-time driver reads it through the SMI.
std::vector<uint8_t> Read(Machine &m, const std::u16string &name, const EFI_GUID &guid, EFI_STATUS *status = nullptr,
                          UINT32 *attributes = nullptr) {
  std::vector<uint8_t> data;
  EFI_STATUS s = m.BootNvram().GetVariable(name, guid, attributes, &data, 0x1000);
  if (status) *status = s;
  return data;
}

bool ImageHolds(const std::vector<uint8_t> &image, const std::u16string &asciiName) {
  // Records store short names one byte per character, NUL-terminated.
  std::string needle(asciiName.begin(), asciiName.end());
  needle.push_back('\0');
  return std::search(image.begin(), image.end(), needle.begin(), needle.end()) != image.end();
}

// ---- The entry sequence ------------------------------------------------------------

TEST(DriverEntry, FreshMachineBootsIntoAUsableStoreAndPublishesEveryService) {
  Machine m;
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  sim::SmmPlatform &p = m.Platform();

  // The four places the services are published.
  EFI_RUNTIME_SERVICES *rt = p.SmmRuntimeServices();
  auto *smmVar = static_cast<EFI_SMM_VARIABLE_PROTOCOL *>(p.FindSmmProtocol(gEfiSmmVariableProtocolGuid));
  auto *nvramIf = static_cast<EFI_SMM_VARIABLE_PROTOCOL *>(p.FindSmmProtocol(gNvramInterfaceGuid));
  ASSERT_NE(smmVar, nullptr);
  ASSERT_NE(nvramIf, nullptr);
  EXPECT_EQ(rt->GetVariable, nvramIf->SmmGetVariable);
  EXPECT_EQ(rt->SetVariable, nvramIf->SmmSetVariable);
  EXPECT_EQ(rt->GetNextVariableName, smmVar->SmmGetNextVariableName);
  EXPECT_EQ(rt->QueryVariableInfo, smmVar->SmmQueryVariableInfo);
  EXPECT_NE(smmVar->SmmSetVariable, nvramIf->SmmSetVariable);  // the trusted-source entry
  EXPECT_EQ(p.SmiHandlerCount(&gNvramInterfaceGuid), 1u);
  EXPECT_NE(p.FindSmmProtocol(gNvramUpdateGuid), nullptr);
  // SMM variable protocol and update interface share a handle; the
  // NvramInterfaceGuid protocol has its own.
  EFI_HANDLE handles[4];
  UINTN size = sizeof handles;
  ASSERT_EQ(p.Smst()->SmmLocateHandle(ByProtocol, &gEfiSmmVariableProtocolGuid, nullptr, &size, handles), EFI_SUCCESS);
  EFI_HANDLE varHandle = handles[0];
  size = sizeof handles;
  ASSERT_EQ(p.Smst()->SmmLocateHandle(ByProtocol, &gNvramUpdateGuid, nullptr, &size, handles), EFI_SUCCESS);
  EXPECT_EQ(handles[0], varHandle);
  size = sizeof handles;
  ASSERT_EQ(p.Smst()->SmmLocateHandle(ByProtocol, &gNvramInterfaceGuid, nullptr, &size, handles), EFI_SUCCESS);
  EXPECT_NE(handles[0], varHandle);
  // The run-time access switch: an 8-byte cell holding a callable address.
  auto *cell = static_cast<EFI_STATUS(EFIAPI **)(BOOLEAN)>(p.FindSmmConfigurationTable(gRuntimeAccessControlGuid));
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ((*cell)(FALSE), EFI_SUCCESS);

  // The completion function ran once; the mailbox is gone from the stores;
  // HwErrRecSupport = 1 with NV+BS+RT.
  EXPECT_EQ(m.BootNvram().CompletionCalls(), 1u);
  EFI_STATUS s;
  Read(m, u"NvramMailBox", gNvramInterfaceGuid, &s);
  EXPECT_EQ(s, EFI_NOT_FOUND);
  UINT32 attr = 0;
  EXPECT_EQ(Read(m, u"HwErrRecSupport", gEfiGlobalVariableGuid, &s, &attr), (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(s, EFI_SUCCESS);
  EXPECT_EQ(attr, kNvBsRt);

  // A write through the SMI lands in flash and in the boot-time copy.
  ASSERT_EQ(m.BootNvram().SetVariable(u"Fresh", kVendor, kNvBs, {0xC0, 0xFF, 0xEE}), EFI_SUCCESS);
  EXPECT_EQ(Read(m, u"Fresh", kVendor), (std::vector<uint8_t>{0xC0, 0xFF, 0xEE}));
  EXPECT_TRUE(ImageHolds(m.MainAreaBytes(), u"Fresh"));
  EXPECT_TRUE(ImageHolds(m.BootNvram().MainCopy(), u"Fresh"));
  // The SMRAM-range list is kept in SMRAM for the run-time buffer checks.
  ASSERT_NE(gPlatform->SmramRanges, nullptr);
  EXPECT_TRUE(p.InSmram(gPlatform->SmramRanges));
}

TEST(DriverEntry, RegistrationsHappenInTheirOrder) {
  Machine m;
  m.Platform().ClearCalls();
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  // The order of the SMM registrations that others can observe.
  std::vector<std::string> order;
  for (const sim::PlatformCall &c : m.Platform().Calls()) {
    if (!c.Guid) continue;
    const EFI_GUID &g = *c.Guid;
    if (c.Which == Service::SmmRegisterProtocolNotify && Same(g, gSmmExitBootServicesProtocolGuid)) order.push_back("exit-bs notify");
    if (c.Which == Service::GetVariable && Same(g, gNvramInterfaceGuid)) order.push_back("mailbox read");
    // Secure Boot: the signature service looked up (not installed yet), its
    // notification, then the end-of-pre-boot notification.
    if (c.Which == Service::SmmLocateProtocol && Same(g, gSignatureServiceGuid)) order.push_back("signature lookup");
    if (c.Which == Service::SmmRegisterProtocolNotify && Same(g, gSignatureServiceGuid)) order.push_back("signature notify");
    if (c.Which == Service::SmmRegisterProtocolNotify && Same(g, gPreBootEndProtocolGuid)) order.push_back("pre-boot-end notify");
    if (c.Which == Service::SmiHandlerRegister && Same(g, gNvramInterfaceGuid)) order.push_back("comm handler");
    if (c.Which == Service::SmmRegisterProtocolNotify && Same(g, gSmmReadyToLockProtocolGuid)) order.push_back("ready-to-lock notify");
    if (c.Which == Service::SmmInstallProtocolInterface && Same(g, gEfiSmmVariableProtocolGuid)) order.push_back("smm variable");
    if (c.Which == Service::SmmInstallProtocolInterface && Same(g, gNvramUpdateGuid)) order.push_back("nvram update");
    if (c.Which == Service::SmmInstallProtocolInterface && Same(g, gNvramInterfaceGuid)) order.push_back("nvram interface");
    if (c.Which == Service::SmmInstallConfigurationTable && Same(g, gRuntimeAccessControlGuid)) order.push_back("access table");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"exit-bs notify", "mailbox read", "signature lookup", "signature notify",
                                             "pre-boot-end notify", "comm handler", "ready-to-lock notify",
                                             "smm variable", "nvram update", "nvram interface", "access table"}));
}

// Which failures end the start-up, with which status, and what stays behind.
TEST(DriverEntry, FailuresEndTheStartUpWithTheirStatus) {
  struct Case {
    const char *Name;
    std::function<void(Machine &)> Arrange;
    EFI_STATUS Expect;
    bool HandlerRegistered;  // the SMI handler stays after a late failure
  };
  const Case cases[] = {
      {"no mailbox", [](Machine &m) { m.Platform().BootVariables().clear(); }, EFI_NOT_FOUND, false},
      {"mailbox read fails", [](Machine &m) { m.Platform().FailService(Service::GetVariable, EFI_DEVICE_ERROR); },
       EFI_DEVICE_ERROR, false},
      {"no flash protocol", [](Machine &m) { m.Platform().RemoveSmmProtocol(gFlashDeviceProtocolGuid); }, EFI_NOT_FOUND,
       false},
      {"flash protocol without a device", [](Machine &m) { m.FlashService().SetGetDeviceResult(EFI_SUCCESS, true); },
       EFI_NOT_FOUND, false},
      {"no pages for the scratch pool",
       [](Machine &m) { m.Platform().FailService(Service::SmmAllocatePages, EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES, false},
      {"no pages for the main image",
       [](Machine &m) { m.Platform().FailService(Service::SmmAllocatePages, EFI_OUT_OF_RESOURCES, 1); },
       EFI_OUT_OF_RESOURCES, false},
      // The first registration is the variable-policy handler's, whose
      // failure does not stop the start-up; the second is the
      // communication-buffer handler's.
      {"SMI handler registration fails",
       [](Machine &m) { m.Platform().FailService(Service::SmiHandlerRegister, EFI_OUT_OF_RESOURCES, 1); },
       EFI_OUT_OF_RESOURCES, false},

      {"completion function fails", [](Machine &m) { m.BootNvram().SetCompletionStatus(EFI_ABORTED); }, EFI_ABORTED,
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    Machine m;
    c.Arrange(m);
    EXPECT_EQ(m.Boot(), c.Expect);
    sim::SmmPlatform &p = m.Platform();
    EXPECT_EQ(p.SmiHandlerCount(&gNvramInterfaceGuid), c.HandlerRegistered ? 1u : 0u);
    // What InstallServices put in place stays with the handler.
    EXPECT_EQ(p.FindSmmProtocol(gEfiSmmVariableProtocolGuid) != nullptr, c.HandlerRegistered);
    EXPECT_EQ(p.SmmNotifyCount(gSmmReadyToLockProtocolGuid), c.HandlerRegistered ? 1u : 0u);
    // Never published after a failure: the runtime services slots, the
    // NvramInterfaceGuid protocol and the access table.
    EXPECT_EQ(p.FindSmmProtocol(gNvramInterfaceGuid), nullptr);
    EXPECT_EQ(p.FindSmmConfigurationTable(gRuntimeAccessControlGuid), nullptr);
    EXPECT_EQ(p.SmmRuntimeServices()->GetVariable(u"HwErrRecSupport", &gEfiGlobalVariableGuid, nullptr, nullptr,
                                                   nullptr),
              EFI_UNSUPPORTED);
    EXPECT_EQ(gPlatform->SmramRanges, nullptr);  // freed
    EXPECT_EQ(p.Memory().BadFrees(), 0u);
  }
}

TEST(DriverEntry, OptionalServicesMissingDoNotStopTheStartUp) {
  MachineConfig c;
  c.Platform.BufferValidation = false;
  c.Platform.SmmRuntimeServices = false;
  c.Platform.DxeServices = false;
  Machine m(c);
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  // Without an SMM runtime services table the system table's gets the services.
  EFI_RUNTIME_SERVICES *rt = m.Platform().RuntimeServices();
  UINT16 v = 0;
  UINTN size = sizeof v;
  EXPECT_EQ(rt->GetVariable(u"HwErrRecSupport", &gEfiGlobalVariableGuid, nullptr, &size, &v), EFI_SUCCESS);
  EXPECT_EQ(v, 1);
  // Without the validation service the handler leaves every request alone.
  EXPECT_EQ(m.BootNvram().ExitBootServices(), VAR_COMM_EXIT_BOOT_SERVICES);
}

// ---- Store import ------------------------------------------------------------------

// A hand-over area smaller than 64 KiB: the scratch slots are still 64 KiB
// (they must hold the volatile store), but the main store is exactly the
// area. Formatting, writing, reclaiming and booting again never reach the
// flash behind the area (the backup area, or other firmware).
TEST(StoreImport, SmallHandOverAreaStaysInsideItsArea) {
  for (bool backup : {false, true}) {
    SCOPED_TRACE(backup ? "with a backup area" : "one area");
    MachineConfig c;
    c.AreaSize = 0x8000;
    c.BackupArea = backup;
    c.StoreConfig = STORE_CONFIG_RESTORE_DEFAULTS;
    Machine m(c);
    const uint64_t behind = m.MainArea() + c.AreaSize * (backup ? 2 : 1);
    const std::vector<uint8_t> firmware(Machine::kBytesBehindAreas, 0x3C);
    m.Flash().Poke(behind, firmware);
    ASSERT_EQ(m.Boot(), EFI_SUCCESS);
    EXPECT_EQ(gStore->MainStore->StoreSize, 0x8000u);
    EXPECT_EQ(gStore->VolatileStore->StoreSize, 0x10000u);
    EXPECT_EQ(gFlash->Scratch.Size, 0x30000u);
    // The one-time restore request is cleared in the HOB itself.
    const EFI_HOB_GUID_TYPE *hob = FindGuidHob(m.Platform().HobList(), &gNvramAreaHobGuid);
    ASSERT_NE(hob, nullptr);
    EXPECT_EQ(static_cast<const uint8_t *>(GuidHobData(hob))[24] & 0x02, 0);

    // Enough writes of one variable to need several reclaims.
    const EFI_GUID vendor = {0x5A11A4EA, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    const UINT32 attrs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
    for (int i = 0; i < 24; i++) {
      ASSERT_EQ(m.BootNvram().SetVariable(u"Churn", vendor, attrs, std::vector<uint8_t>(0x1800, uint8_t(i))),
                EFI_SUCCESS)
          << "write " << i;
    }
    EXPECT_GT(m.Flash().Stats().Erases, 0u);
    for (uint64_t area : {m.MainArea(), m.BackupArea()}) {
      if (area == 0) continue;
      std::vector<uint8_t> header = m.Flash().Snapshot(area, 0x28);
      EXPECT_EQ(ReadLe64(header.data() + 0x20), 0x8000u) << "FvLength of the area at " << std::hex << area;
    }
    EXPECT_EQ(m.Flash().Snapshot(behind, firmware.size()), firmware);

    ASSERT_EQ(m.PowerCycle(), EFI_SUCCESS);
    std::vector<uint8_t> data;
    ASSERT_EQ(m.BootNvram().GetVariable(u"Churn", vendor, nullptr, &data, 0x2000), EFI_SUCCESS);
    EXPECT_EQ(data, std::vector<uint8_t>(0x1800, 23));
    EXPECT_EQ(m.Flash().Snapshot(behind, firmware.size()), firmware);
  }
}

TEST(StoreImport, NvramRegionIsKeptOnlyWhenItHoldsBothAreas) {
  struct Case {
    const char *Name;
    uint64_t RegionBase, RegionSize;  // the memory-space entry added for the flash
    bool Dxe;
    bool Known;
  };
  const uint64_t nvram = MachineConfig{}.NvramBase;
  const Case cases[] = {
      {"region holds both areas", nvram - 0x10000, 0x100000, true, true},
      {"backup area ends past the region", nvram, 0x30000 + 0x20000, true, false},
      {"main area not in any region", 0x1000, 0x1000, true, false},
      {"no DXE services", nvram, 0x100000, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    MachineConfig cfg;
    cfg.BackupArea = true;
    cfg.FlashRegionBase = c.RegionBase;
    cfg.FlashRegionSize = c.RegionSize;
    cfg.Platform.DxeServices = c.Dxe;
    Machine m(cfg);
    ASSERT_EQ(m.Boot(), EFI_SUCCESS);
    EXPECT_EQ(gNvramUpdate->NvramRegionBase, c.Known ? c.RegionBase : 0u);
    EXPECT_EQ(gNvramUpdate->NvramRegionLength, c.Known ? c.RegionSize : 0u);
  }
}

TEST(StoreImport, WithoutHandOverTheMainStoreLivesInMemoryAndStartsAsTheBootCopy) {
  {
    MachineConfig c;
    c.HandOverHob = false;
    Machine m(c);
    ASSERT_EQ(m.Boot(), EFI_SUCCESS);
    EXPECT_EQ(gStore->MainStore->StoreSize, 0x30000u);
    EXPECT_EQ(gStore->MainStore->HeaderLength, 0u);
  }
  // A boot-time main copy of that shape holding a variable, laid out by an
  // independent writer.
  sim::StoreImageBuilder bootMain(0x30000);
  bootMain.Head({.Name = u"Carried", .Guid = kVendor, .Data = {7}, .Runtime = false});
  MachineConfig c;
  c.HandOverHob = false;
  c.BootMainImage = bootMain.Image();
  {
    Machine m(c);
    ASSERT_EQ(m.Boot(), EFI_SUCCESS);
    EXPECT_EQ(Read(m, u"Carried", kVendor), (std::vector<uint8_t>{7}));
  }
  // A boot-time main copy of another size is refused.
  c.BootMainStoreSize = 0x20000;
  Machine m(c);
  EXPECT_EQ(m.Boot(), EFI_INVALID_PARAMETER);
}

TEST(StoreImport, BootTimeBuffersOfTheWrongSizeOrInsideSmramAreRefused) {
  {
    MachineConfig c;
    c.BootVolatileStoreSize = 0x8000;
    Machine m(c);
    EXPECT_EQ(m.Boot(), EFI_INVALID_PARAMETER);
  }
  {
    // The boot-time volatile descriptor pointed into SMRAM.
    Machine m;
    void *smram = m.Platform().AllocateSmramPool(0x10000);
    uint8_t *desc = m.BootNvram().BootVolatileStore();
    uint64_t a = reinterpret_cast<uintptr_t>(smram);
    std::memcpy(desc, &a, 8);
    EXPECT_EQ(m.Boot(), EFI_INVALID_PARAMETER);
  }
  {
    // MirrorStatus inside SMRAM: start-up goes on, nothing is ever written there.
    Machine m;
    auto *smram = static_cast<uint8_t *>(m.Platform().AllocateSmramPool(16));
    std::memset(smram, 0, 16);
    std::vector<uint8_t> mb = m.BootNvram().Mailbox();
    uint64_t a = reinterpret_cast<uintptr_t>(smram);
    std::memcpy(&mb[16], &a, 8);
    m.Platform().SetBootVariable(u"NvramMailBox", gNvramInterfaceGuid, kBs, mb);
    ASSERT_EQ(m.Boot(), EFI_SUCCESS);
    ASSERT_EQ(m.BootNvram().SetVariable(u"X", kVendor, kNvBs, {1}), EFI_SUCCESS);
    EXPECT_EQ(smram[0], 0);
    EXPECT_EQ(smram[1], 0);
    EXPECT_FALSE(ImageHolds(m.BootNvram().MainCopy(), u"X"));
  }
}

TEST(StoreImport, RewriteMainStoreReplacesTheFlashStoreWithTheBootImage) {
  MachineConfig c;
  c.RewriteMainStore = true;
  // The boot-time copy of the main store, laid out by an independent writer.
  sim::StoreImageBuilder bootMain = sim::StoreImageBuilder::NvramArea(c.AreaSize);
  bootMain.Head({.Name = u"FromBoot", .Guid = kVendor, .Data = {0x42}, .Runtime = false});
  c.BootMainImage = bootMain.Image();
  Machine m(c);
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  EXPECT_EQ(Read(m, u"FromBoot", kVendor), (std::vector<uint8_t>{0x42}));
  EXPECT_TRUE(ImageHolds(m.MainAreaBytes(), u"FromBoot"));
}

TEST(StoreImport, PeiVariableListHobsBecomeOneQelPeiVarStr) {
  struct Case {
    const char *Name;
    std::vector<std::pair<std::u16string, EFI_GUID>> Hobs;
    int Entries;  // -1: not written
  };
  std::vector<std::pair<std::u16string, EFI_GUID>> many;
  for (int i = 0; i < 2000; ++i) many.push_back({u"Variable" + std::u16string(1, char16_t(u'A' + i % 26)) + std::u16string(i / 26 + 1, u'x'), kVendor});
  const Case cases[] = {
      {"same name and GUID twice", {{u"Abc", kVendor}, {u"Abc", kVendor}}, 1},
      {"same name, other GUID", {{u"Abc", kVendor}, {u"Abc", kOther}}, 2},
      {"names differing in case", {{u"abc", kVendor}, {u"Abc", kVendor}}, 2},
      {"more than 0xC000 bytes", many, -1},
      {"no HOBs", {}, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    MachineConfig cfg;
    cfg.PeiVariableList = c.Hobs;
    Machine m(cfg);
    ASSERT_EQ(m.Boot(), EFI_SUCCESS);
    EFI_STATUS s;
    UINT32 attr = 0;
    std::vector<uint8_t> v;
    EXPECT_EQ(m.BootNvram().GetVariable(u"QelPeiVarStr", gPeiVarListVariableGuid, &attr, &v, 0xC000), c.Entries < 0 ? EFI_NOT_FOUND : EFI_SUCCESS);
    if (c.Entries < 0) continue;
    EXPECT_EQ(attr, kNvBs);
    ASSERT_GE(v.size(), 2u);
    EXPECT_EQ(v[0] | v[1] << 8, c.Entries);
    // {u16 L; GUID; name} back to back.
    size_t at = 2;
    for (int i = 0; i < c.Entries; ++i) {
      ASSERT_LE(at + 18, v.size());
      at += 18 + (v[at] | v[at + 1] << 8);
    }
    EXPECT_EQ(at, v.size());
    (void)s;
  }
}

TEST(StoreImport, PeiStoreRecordsAreImportedInTheirFormat) {
  struct Case {
    const char *Name;
    bool Auth;
    uint8_t Format;
    bool Imported;
  };
  const Case cases[] = {{"plain", false, 0x5A, true},
                        {"authenticated", true, 0x5A, true},
                        {"not formatted", false, 0x00, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    sim::PeiStore store;
    store.Authenticated = c.Auth;
    store.Format = c.Format;
    store.Variables.push_back({u"PeiOne", kVendor, kNvBs, {1, 2, 3, 4, 5}});
    store.Variables.push_back({u"PeiDeleted", kVendor, kNvBs, {9}, 0x3C});  // not live
    store.Variables.push_back({u"PeiTwo", kOther, kNvBs, {6}});
    MachineConfig cfg;
    cfg.PeiVariableStore = store;
    Machine m(cfg);
    ASSERT_EQ(m.Boot(), EFI_SUCCESS);
    EFI_STATUS s;
    std::vector<uint8_t> one = Read(m, u"PeiOne", kVendor, &s);
    if (!c.Imported) {
      EXPECT_EQ(s, EFI_NOT_FOUND);
      continue;
    }
    EXPECT_EQ(one, (std::vector<uint8_t>{1, 2, 3, 4, 5}));  // its own DataSize
    EXPECT_EQ(Read(m, u"PeiTwo", kOther), (std::vector<uint8_t>{6}));
    Read(m, u"PeiDeleted", kVendor, &s);
    EXPECT_EQ(s, EFI_NOT_FOUND);
    // Imported before the final mirroring: the boot-time copy has them.
    EXPECT_TRUE(ImageHolds(m.BootNvram().MainCopy(), u"PeiOne"));
  }
}

// ---- Mirroring ---------------------------------------------------------------------

TEST(Mirroring, EachWriteCopiesTheStoresItMayHaveChanged) {
  Machine m;
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  sim::BootNvramDriver &b = m.BootNvram();
  EXPECT_EQ(b.UpdatedBits(), MIRROR_UPDATED_MAIN | MIRROR_UPDATED_VOLATILE);  // start-up copied both
  ASSERT_EQ(b.SetVariable(u"Nv", kVendor, kNvBs, {1}), EFI_SUCCESS);
  struct Case {
    const char *Name;
    std::u16string Var;
    UINT32 Attributes;
    std::vector<uint8_t> Data;
    uint8_t Bits;
  };
  const Case cases[] = {
      {"non-volatile write", u"Nv", kNvBs, {2}, MIRROR_UPDATED_MAIN},
      {"volatile boot-service write", u"Vol", kBs, {3}, MIRROR_UPDATED_VOLATILE},
      {"deletion", u"Nv", kNvBs, {}, MIRROR_UPDATED_MAIN | MIRROR_UPDATED_VOLATILE},
      {"append of nothing", u"Vol", kBs | EFI_VARIABLE_APPEND_WRITE, {}, MIRROR_UPDATED_VOLATILE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    b.ClearUpdatedBits();
    ASSERT_EQ(b.SetVariable(c.Var, kVendor, c.Attributes, c.Data), EFI_SUCCESS);
    EXPECT_EQ(b.UpdatedBits(), c.Bits);
  }
  // The copies are the stores, byte for byte.
  EXPECT_EQ(0, std::memcmp(b.VolatileImage(), gStore->VolatileStore->StoreBase, b.VolatileSize()));
  EXPECT_EQ(0, std::memcmp(b.MainImage(), gStore->MainStore->StoreBase, b.MainSize()));
  // A failed write copies nothing.
  b.ClearUpdatedBits();
  EXPECT_NE(b.SetVariable(u"Missing", kVendor, kNvBs, {}), EFI_SUCCESS);
  EXPECT_EQ(b.UpdatedBits(), 0);
}

TEST(Mirroring, OnceStoppedItNeverResumes) {
  Machine m;
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  sim::BootNvramDriver &b = m.BootNvram();
  b.SetStopByte(1);
  ASSERT_EQ(b.SetVariable(u"After", kVendor, kNvBs, {1}), EFI_SUCCESS);
  b.SetStopByte(0);  // cleared again by the boot-time side
  b.ClearUpdatedBits();
  ASSERT_EQ(b.SetVariable(u"Later", kVendor, kBs, {1}), EFI_SUCCESS);
  EXPECT_EQ(b.UpdatedBits(), 0);
  EXPECT_FALSE(ImageHolds(b.MainCopy(), u"After"));
  EXPECT_EQ(Read(m, u"After", kVendor), (std::vector<uint8_t>{1}));  // the store itself has it
}

TEST(Mirroring, BootCopyOfAnotherSizeStopsMirroringAndSaysSo) {
  MachineConfig c;
  c.BootMainStoreSize = 0x20000;  // not memory-only: start-up goes on
  Machine m(c);
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  EXPECT_EQ(m.BootNvram().StopByte(), 1);
  EXPECT_EQ(m.BootNvram().UpdatedBits(), 0);
  ASSERT_EQ(m.BootNvram().SetVariable(u"V", kVendor, kBs, {1}), EFI_SUCCESS);
  EXPECT_EQ(m.BootNvram().UpdatedBits(), 0);
}

// ---- Interfaces ----------------------------------------------------------------------

EFI_STATUS gSeenUntrusted = 0xFF;
EFI_STATUS RecordSource(const CHAR16 *, const EFI_GUID *, UINT32, UINTN, const VOID *) {
  gSeenUntrusted = gVarCheckInterface.UntrustedSource;
  return EFI_UNSUPPORTED;
}

TEST(SetVariableEntries, OnlyTheSmmVariableProtocolIsATrustedSource) {
  Machine m;
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  static const SET_VARIABLE_HOOK hooks[] = {RecordSource, nullptr};
  const SET_VARIABLE_HOOK *saved = gWriteEntry->SetHooks;
  gWriteEntry->SetHooks = hooks;
  auto *smmVar = static_cast<EFI_SMM_VARIABLE_PROTOCOL *>(m.Platform().FindSmmProtocol(gEfiSmmVariableProtocolGuid));
  const UINT8 one = 1;
  EXPECT_EQ(smmVar->SmmSetVariable(u"T", &kVendor, kNvBs, 1, &one), EFI_SUCCESS);
  EXPECT_EQ(gSeenUntrusted, FALSE);
  EXPECT_EQ(gVarCheckInterface.UntrustedSource, TRUE);
  EXPECT_EQ(m.Platform().SmmRuntimeServices()->SetVariable(u"T", &kVendor, kNvBs, 1, &one), EFI_SUCCESS);
  EXPECT_EQ(gSeenUntrusted, TRUE);
  EXPECT_EQ(m.BootNvram().SetVariable(u"T", kVendor, kNvBs, {1}), EFI_SUCCESS);
  EXPECT_EQ(gSeenUntrusted, TRUE);
  gWriteEntry->SetHooks = saved;
}

TEST(PlatformEvents, ExitBootServicesAndReadyToLockReachTheDriver) {
  Machine m;
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  ASSERT_EQ(m.BootNvram().SetVariable(u"BootOnly", kVendor, kNvBs, {1}), EFI_SUCCESS);
  EXPECT_FALSE(gFlags->ReadyToLockReached);
  ASSERT_EQ(m.ReadyToLock(), EFI_SUCCESS);
  EXPECT_TRUE(gFlags->ReadyToLockReached);
  // After ready-to-lock a lock request is refused.
  EXPECT_EQ(m.BootNvram().RequestToLock(u"X", kVendor), EFI_ACCESS_DENIED);
  EXPECT_FALSE(gFlags->BootServicesEnded);
  EXPECT_EQ(m.ExitBootServices(), EFI_SUCCESS);
  EXPECT_TRUE(gFlags->BootServicesEnded);
  EXPECT_TRUE(gFlags->AtRuntime);
  // At run time a variable without runtime access is hidden and cannot be
  // written; one with it can.
  EFI_STATUS s;
  Read(m, u"BootOnly", kVendor, &s);
  EXPECT_EQ(s, EFI_NOT_FOUND);
  EXPECT_EQ(m.BootNvram().SetVariable(u"BootOnly", kVendor, kNvBs, {2}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(m.BootNvram().SetVariable(u"Runtime", kVendor, kNvBsRt, {3}), EFI_SUCCESS);
  EXPECT_EQ(Read(m, u"Runtime", kVendor), (std::vector<uint8_t>{3}));
}

TEST(PlatformEvents, AtRunTimeTheDriverNeverCallsBootServices) {
  Machine m;
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  ASSERT_EQ(m.ReadyToLock(), EFI_SUCCESS);
  ASSERT_EQ(m.ExitBootServices(), EFI_SUCCESS);
  sim::BootNvramDriver &b = m.BootNvram();
  // Every kind of request, including a failing write (status codes) and a
  // rebuild-sized one.
  EXPECT_EQ(b.SetVariable(u"Rt", kVendor, kNvBsRt, std::vector<uint8_t>(0x800, 1)), EFI_SUCCESS);
  EXPECT_EQ(b.SetVariable(u"Rt", kVendor, kNvBsRt, {2}), EFI_SUCCESS);
  std::u16string name;
  EFI_GUID guid{};
  while (b.GetNextVariableName(&name, &guid, 512) == EFI_SUCCESS) {
  }
  UINT64 a, r, x;
  EXPECT_EQ(b.QueryVariableInfo(kNvBsRt, &a, &r, &x), EFI_SUCCESS);
  m.Flash().FailProgram(m.Flash().Stats().Programs + 1);
  b.SetVariable(u"Rt", kVendor, kNvBsRt, {3});
  EXPECT_EQ(b.SetVariable(u"Rt", kVendor, kNvBsRt, {}), EFI_SUCCESS);
  EXPECT_TRUE(m.Platform().BootServiceCallsAfterExit().empty());
}

TEST(PowerCycle, NonVolatileVariablesSurviveAndVolatileOnesDoNot) {
  Machine m;
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  ASSERT_EQ(m.BootNvram().SetVariable(u"Keep", kVendor, kNvBs, {5}), EFI_SUCCESS);
  ASSERT_EQ(m.BootNvram().SetVariable(u"Lose", kVendor, kBs, {6}), EFI_SUCCESS);
  ASSERT_EQ(m.PowerCycle(), EFI_SUCCESS);
  EXPECT_EQ(Read(m, u"Keep", kVendor), (std::vector<uint8_t>{5}));
  EFI_STATUS s;
  Read(m, u"Lose", kVendor, &s);
  EXPECT_EQ(s, EFI_NOT_FOUND);
  EXPECT_EQ(m.BootNvram().CompletionCalls(), 1u);
}

}  // namespace

// ---- A run outside SMM -------------------------------------------------------------

// The same image started outside SMM has no SMST: it keeps its stores in
// runtime-services memory from the boot services, registers nothing with
// SMM, serves through the system table's runtime services, and learns of
// exit-boot-services from the event group, which also switches it to run
// time.
TEST(OutsideSmm, StartsServesAndSwitchesToRunTimeOnTheEvent) {
  MachineConfig c;
  c.Platform.InSmm = false;
  Machine m(c);
  m.Platform().ClearCalls();
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  sim::SmmPlatform &p = m.Platform();
  EXPECT_FALSE(gPlatform->InSmm);
  EXPECT_EQ(gPlatform->Smst, nullptr);

  unsigned exitEvents = 0;
  for (const sim::PlatformCall &call : p.Calls()) {
    EXPECT_NE(call.Which, Service::SmmRegisterProtocolNotify);
    EXPECT_NE(call.Which, Service::SmiHandlerRegister);
    EXPECT_NE(call.Which, Service::SmmInstallProtocolInterface);
    EXPECT_NE(call.Which, Service::SmmInstallConfigurationTable);
    if (call.Which == Service::CreateEventEx && call.Guid && Same(*call.Guid, gExitBootServicesEventGroupGuid)) {
      EXPECT_EQ(call.Status, EFI_SUCCESS);
      ++exitEvents;
    }
  }
  EXPECT_EQ(exitEvents, 1u);
  EXPECT_EQ(p.SmiHandlerCount(&gNvramInterfaceGuid), 0u);
  EXPECT_EQ(p.FindSmmProtocol(gEfiSmmVariableProtocolGuid), nullptr);

  // The services sit in the system table's runtime services.
  EFI_RUNTIME_SERVICES *rt = p.RuntimeServices();
  EXPECT_EQ(rt->GetVariable, SmmGetVariable);
  EXPECT_EQ(rt->SetVariable, SmmSetVariable);
  // The stores are outside SMRAM, in memory the firmware keeps.
  ASSERT_NE(gStore->MainStore, nullptr);
  ASSERT_NE(gStore->VolatileStore, nullptr);
  EXPECT_TRUE(BufferOutsideSmram(gStore->MainStore->StoreBase, gStore->MainStore->StoreSize));
  EXPECT_TRUE(BufferOutsideSmram(gStore->VolatileStore->StoreBase, gStore->VolatileStore->StoreSize));

  sim::BootNvramDriver &b = m.BootNvram();
  // Its own locks hold: the policy engine has pool outside SMM too.
  EXPECT_EQ(ValidateSetVariable(u"HwErrRecSupport", &gEfiGlobalVariableGuid, kNvBsRt, 2, "\1\0"), EFI_WRITE_PROTECTED);
  ASSERT_EQ(b.SetVariable(u"Kept", kVendor, kNvBsRt, {1, 2, 3}), EFI_SUCCESS);
  ASSERT_EQ(b.SetVariable(u"BootOnly", kVendor, kNvBs, {4}), EFI_SUCCESS);
  EXPECT_EQ(Read(m, u"Kept", kVendor), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(ImageHolds(m.MainAreaBytes(), u"Kept"));

  EXPECT_EQ(m.ExitBootServices(), EFI_SUCCESS);
  EXPECT_TRUE(gFlags->BootServicesEnded);
  EXPECT_TRUE(gFlags->AtRuntime);
  EFI_STATUS s;
  Read(m, u"BootOnly", kVendor, &s);
  EXPECT_EQ(s, EFI_NOT_FOUND);
  EXPECT_EQ(b.SetVariable(u"BootOnly", kVendor, kNvBs, {5}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(b.SetVariable(u"Kept", kVendor, kNvBsRt, std::vector<uint8_t>(0x800, 6)), EFI_SUCCESS);
  EXPECT_EQ(Read(m, u"Kept", kVendor), std::vector<uint8_t>(0x800, 6));
  EXPECT_TRUE(p.BootServiceCallsAfterExit().empty());

  // What it wrote is on flash for the next start.
  ASSERT_EQ(m.PowerCycle(), EFI_SUCCESS);
  EXPECT_EQ(Read(m, u"Kept", kVendor), std::vector<uint8_t>(0x800, 6));
}

// In SMM without an SMST the driver does not fall back to the boot services:
// stores in boot-services memory would be open to code outside SMM. The
// start-up stops at the store set-up, with nothing allocated outside SMRAM.
TEST(OutsideSmm, InSmmWithoutAnSmstTakesNoBootServicesMemory) {
  Machine m;
  m.Platform().FailService(Service::GetSmstLocation, EFI_UNSUPPORTED);
  m.Platform().FailService(Service::GetSmstLocation, EFI_UNSUPPORTED);
  m.Platform().ResetServiceCalls();
  EXPECT_EQ(m.Boot(), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(gPlatform->InSmm);
  EXPECT_EQ(m.Platform().ServiceCalls(Service::AllocatePages), 0u);
  EXPECT_EQ(m.Platform().SmiHandlerCount(&gNvramInterfaceGuid), 0u);
  EXPECT_NE(m.Platform().RuntimeServices()->GetVariable, SmmGetVariable);
}
