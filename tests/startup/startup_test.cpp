// Start-up of varstore_mm through DriverEntry: which hand-overs start the
// driver and which end the entry, the take-over of the boot-time copies,
// mirroring, the PEI imports, and what start-up leaves in the stores.
#include <gtest/gtest.h>

#include "startup/boot_fixture.h"
#include "store/store_state.h"
#include "write/flash_area.h"
#include "write/nvram_update.h"

namespace {

using boot::BootedDriver;
using boot::Bytes;
using boot::GetLe;
using boot::kBs;
using boot::kNvBs;
using boot::kNvBsRt;
using boot::kOtherGuid;
using boot::kTestGuid;
using boot::BootSetup;

uint64_t MaxStorage(BootedDriver &d, uint32_t attributes) {
  Bytes q = BootedDriver::QueryRequest(attributes);
  d.Communicate(q);
  EXPECT_EQ(BootedDriver::StatusOf(q), EFI_SUCCESS);
  return GetLe(q, VAR_COMM_QUERY_MAX_STORAGE, 8);
}

TEST(StartUp, HandOverVariantsThatStartTheDriver) {
  struct Case {
    const char *What;
    std::function<void(BootSetup &)> Configure;
    uint64_t MainSize;
  };
  const Case cases[] = {
      {"no HOB list: memory-only main store", [](BootSetup &s) { s.NoHobList = true; }, STORE_SIZE_WITHOUT_HANDOVER},
      {"HOB list without a hand-over HOB", [](BootSetup &) {}, STORE_SIZE_WITHOUT_HANDOVER},
      {"flash area of 0x8000 bytes: raised to 0x10000",
       [](BootSetup &s) {
         s.HandOver = true;
         s.AreaSize = 0x8000;
       },
       0x10000},
      {"flash area of 0x20000 bytes with a backup",
       [](BootSetup &s) {
         s.HandOver = true;
         s.AreaSize = 0x20000;
       },
       0x20000},
      {"flash area without a backup",
       [](BootSetup &s) {
         s.HandOver = true;
         s.Backup = false;
       },
       0x10000},
  };
  for (const Case &c : cases) {
    BootSetup setup;
    c.Configure(setup);
    BootedDriver driver(setup);
    ASSERT_EQ(driver.Start(), EFI_SUCCESS) << c.What;
    EXPECT_EQ(MaxStorage(driver, kNvBs), c.MainSize) << c.What;
    EXPECT_EQ(MaxStorage(driver, kBs), VOLATILE_STORE_SIZE) << c.What;
    EXPECT_EQ(driver.CompletionCalls(), 1u) << c.What;
    // The services are published everywhere.
    EXPECT_NE(driver.P().FindSmmProtocol(gEfiSmmVariableProtocolGuid), nullptr) << c.What;
    EXPECT_NE(driver.P().FindSmmProtocol(gNvramInterfaceGuid), nullptr) << c.What;
    EXPECT_NE(driver.P().FindSmmConfigurationTable(gRuntimeAccessControlGuid), nullptr) << c.What;
    EXPECT_EQ(driver.P().SmiHandlerCount(&gNvramInterfaceGuid), 1u) << c.What;
    // A write through the buffer works.
    EXPECT_EQ(driver.SetVariable(u"Probe", kTestGuid, kNvBs, Bytes{1}), EFI_SUCCESS) << c.What;
  }
}

TEST(StartUp, FailuresEndTheEntryWithTheirStatus) {
  struct Case {
    const char *What;
    std::function<void(BootSetup &)> Configure;
    std::function<void(BootedDriver &)> Before;
    EFI_STATUS Expected;
    bool HandlerRegistered;
  };
  const Case cases[] = {
      {"hand-over HOB with area size 0",
       [](BootSetup &s) { s.HandOverOverride = boot::HandOverHobData(boot::kFlashBase, 0, 0, 0); }, nullptr,
       EFI_INVALID_PARAMETER, false},
      {"hand-over HOB with main address 0",
       [](BootSetup &s) { s.HandOverOverride = boot::HandOverHobData(0, 0, 0x10000, 0); }, nullptr,
       EFI_INVALID_PARAMETER, false},
      {"hand-over HOB too short for its fields", [](BootSetup &s) { s.HandOverOverride = Bytes(20, 0); }, nullptr,
       EFI_INVALID_PARAMETER, false},
      {"flash-device protocol missing",
       [](BootSetup &s) {
         s.HandOver = true;
         s.FlashProtocol = false;
       },
       nullptr, EFI_NOT_FOUND, false},
      {"flash-device protocol fails to give its table", [](BootSetup &s) { s.HandOver = true; },
       [](BootedDriver &d) { d.Flash()->SetGetDeviceResult(EFI_DEVICE_ERROR); }, EFI_NOT_FOUND, false},
      {"flash-device protocol gives a null table", [](BootSetup &s) { s.HandOver = true; },
       [](BootedDriver &d) { d.Flash()->SetGetDeviceResult(EFI_SUCCESS, true); }, EFI_NOT_FOUND, false},
      {"no NvramMailBox", [](BootSetup &s) { s.MailBox = false; }, nullptr, EFI_NOT_FOUND, false},
      {"boot-time volatile image of another size", [](BootSetup &s) { s.BootVolatileSize = 0x8000; }, nullptr,
       EFI_INVALID_PARAMETER, false},
      {"memory-only: boot-time main image of another size", [](BootSetup &s) { s.BootMainSize = 0x20000; }, nullptr,
       EFI_INVALID_PARAMETER, false},
      {"boot-time volatile image inside SMRAM", [](BootSetup &) {},
       [](BootedDriver &d) {
         uint8_t *smram = static_cast<uint8_t *>(d.P().AllocateSmramPool(VOLATILE_STORE_SIZE));
         uint64_t at = reinterpret_cast<uintptr_t>(smram);
         std::memcpy(d.VolatileDescriptor, &at, 8);
       },
       EFI_INVALID_PARAMETER, false},
      {"completion function fails", [](BootSetup &s) { s.CompletionStatus = EFI_DEVICE_ERROR; }, nullptr,
       EFI_DEVICE_ERROR, true},
  };
  for (const Case &c : cases) {
    BootSetup setup;
    c.Configure(setup);
    BootedDriver driver(setup);
    if (c.Before) c.Before(driver);
    EXPECT_EQ(driver.Start(), c.Expected) << c.What;
    EXPECT_EQ(driver.P().SmiHandlerCount(&gNvramInterfaceGuid), c.HandlerRegistered ? 1u : 0u) << c.What;
    // The runtime services and the interface protocol are never published
    // by a failed entry.
    EXPECT_EQ(driver.P().FindSmmProtocol(gNvramInterfaceGuid), nullptr) << c.What;
    EXPECT_EQ(driver.P().FindSmmConfigurationTable(gRuntimeAccessControlGuid), nullptr) << c.What;
    EXPECT_EQ(gPlatform->SmramRanges, nullptr) << c.What << ": the SMRAM-range list is freed";
  }
}

TEST(StartUp, HwErrRecSupportWrittenAndMailboxNotKept) {
  // First boot: write NvramMailBox into the driver's stores on purpose, so
  // that the mirrored boot-time images carry it.
  Bytes main, vol;
  {
    BootedDriver first;
    ASSERT_EQ(first.Start(), EFI_SUCCESS);
    Bytes hw;
    uint32_t attributes = 0;
    EFI_STATUS s = EFI_SUCCESS;
    auto value = first.GetVariable(u"HwErrRecSupport", gEfiGlobalVariableGuid, &s, &attributes);
    ASSERT_TRUE(value.has_value()) << std::hex << s;
    EXPECT_EQ(*value, (Bytes{1, 0}));
    EXPECT_EQ(attributes, kNvBsRt);
    ASSERT_EQ(first.SetVariable(u"NvramMailBox", gNvramInterfaceGuid, boot::kBsRt, Bytes(32, 0)), EFI_SUCCESS);
    ASSERT_EQ(first.SetVariable(u"Kept", kTestGuid, kNvBs, Bytes{4, 2}), EFI_SUCCESS);
    main = first.MainBytes();
    vol = first.VolatileBytes();
  }
  // Second boot over those images (memory-only: the boot-time main image is
  // the store).
  BootedDriver second;
  std::memcpy(second.MainImage, main.data(), main.size());
  std::memcpy(second.VolatileImage, vol.data(), vol.size());
  ASSERT_EQ(second.Start(), EFI_SUCCESS);
  EFI_STATUS s = EFI_SUCCESS;
  EXPECT_FALSE(second.GetVariable(u"NvramMailBox", gNvramInterfaceGuid, &s).has_value());
  EXPECT_EQ(s, EFI_NOT_FOUND);
  auto kept = second.GetVariable(u"Kept", kTestGuid, &s);
  ASSERT_TRUE(kept.has_value()) << "the boot-time main image was taken over";
  EXPECT_EQ(*kept, (Bytes{4, 2}));
}

// The stores the driver holds, for comparing with the boot-time copies.
Bytes DriverMain() {
  return Bytes(gStore->MainStore->StoreBase, gStore->MainStore->StoreBase + gStore->MainStore->StoreSize);
}
Bytes DriverVolatile() {
  return Bytes(gStore->VolatileStore->StoreBase,
               gStore->VolatileStore->StoreBase + gStore->VolatileStore->StoreSize);
}

TEST(Mirroring, EachRequestCopiesTheStoresItMayHaveChanged) {
  BootedDriver driver;
  ASSERT_EQ(driver.Start(), EFI_SUCCESS);
  EXPECT_EQ(driver.MirrorStatus[1], MIRROR_UPDATED_MAIN | MIRROR_UPDATED_VOLATILE) << "both copied at start-up";
  EXPECT_EQ(driver.MainBytes(), DriverMain());
  EXPECT_EQ(driver.VolatileBytes(), DriverVolatile());
  struct Case {
    const char *What;
    std::u16string Name;
    uint32_t Attributes;
    Bytes Data;
    uint8_t Copied;
  };
  const Case cases[] = {
      {"non-volatile boot-service write: main only", u"NvVar", kNvBs, Bytes{1, 2}, MIRROR_UPDATED_MAIN},
      {"volatile boot-service write: volatile only", u"VolVar", kBs, Bytes{3}, MIRROR_UPDATED_VOLATILE},
      {"deletion: both", u"NvVar", 0, Bytes{}, MIRROR_UPDATED_MAIN | MIRROR_UPDATED_VOLATILE},
      {"append write: main only", u"VolVar2", kNvBs | EFI_VARIABLE_APPEND_WRITE, Bytes{5}, MIRROR_UPDATED_MAIN},
      {"failed write: nothing", u"Bad", EFI_VARIABLE_RUNTIME_ACCESS, Bytes{1}, 0},
  };
  for (const Case &c : cases) {
    driver.MirrorStatus[1] = 0;
    driver.SetVariable(c.Name, kTestGuid, c.Attributes, c.Data);
    EXPECT_EQ(driver.MirrorStatus[1], c.Copied) << c.What;
    if (c.Copied & MIRROR_UPDATED_MAIN) EXPECT_EQ(driver.MainBytes(), DriverMain()) << c.What;
    if (c.Copied & MIRROR_UPDATED_VOLATILE) EXPECT_EQ(driver.VolatileBytes(), DriverVolatile()) << c.What;
  }
}

TEST(Mirroring, StopByteEndsMirroringForGood) {
  BootedDriver driver;
  ASSERT_EQ(driver.Start(), EFI_SUCCESS);
  ASSERT_EQ(driver.SetVariable(u"Before", kTestGuid, kNvBs, Bytes{1}), EFI_SUCCESS);
  driver.MirrorStatus[0] = 1;  // the boot-time driver stops mirroring
  driver.MirrorStatus[1] = 0;
  const Bytes main = driver.MainBytes();
  ASSERT_EQ(driver.SetVariable(u"After", kTestGuid, kNvBs, Bytes{2}), EFI_SUCCESS);
  EXPECT_EQ(driver.MirrorStatus[1], 0);
  EXPECT_EQ(driver.MainBytes(), main);
  driver.MirrorStatus[0] = 0;  // clearing it again does not resume
  ASSERT_EQ(driver.SetVariable(u"Later", kTestGuid, kNvBs, Bytes{3}), EFI_SUCCESS);
  EXPECT_EQ(driver.MirrorStatus[1], 0);
  EXPECT_EQ(driver.MainBytes(), main);
}

TEST(Mirroring, BootCopiesOfAnotherShapeStopMirroringAtStartUp) {
  struct Case {
    const char *What;
    std::function<void(BootSetup &)> Configure;
    std::function<void(BootedDriver &)> Before;
  };
  const Case cases[] = {
      {"flash store, boot-time main image of another size",
       [](BootSetup &s) {
         s.HandOver = true;
         s.BootMainSize = 0x8000;
       },
       nullptr},
      {"flash store, boot-time main image inside SMRAM", [](BootSetup &s) { s.HandOver = true; },
       [](BootedDriver &d) {
         uint8_t *smram = static_cast<uint8_t *>(d.P().AllocateSmramPool(0x10000));
         uint64_t at = reinterpret_cast<uintptr_t>(smram);
         std::memcpy(d.MainDescriptor, &at, 8);
       }},
      {"memory-only store, header length differs", [](BootSetup &s) { s.BootMainHeaderLength = 0x60; }, nullptr},
  };
  for (const Case &c : cases) {
    BootSetup setup;
    c.Configure(setup);
    BootedDriver driver(setup);
    if (c.Before) c.Before(driver);
    ASSERT_EQ(driver.Start(), EFI_SUCCESS) << c.What;
    EXPECT_EQ(driver.MirrorStatus[0], 1) << c.What << ": mirroring signalled as stopped";
    EXPECT_EQ(driver.MirrorStatus[1], 0) << c.What << ": nothing copied";
    const Bytes vol = driver.VolatileBytes();
    ASSERT_EQ(driver.SetVariable(u"Vol", kTestGuid, kBs, Bytes{1}), EFI_SUCCESS) << c.What;
    EXPECT_EQ(driver.VolatileBytes(), vol) << c.What;
  }
}

// QelPeiVarStr as entries (name, GUID), from its data.
std::vector<std::pair<std::u16string, std::string>> PeiList(const Bytes &data) {
  std::vector<std::pair<std::u16string, std::string>> out;
  const size_t count = GetLe(data, 0, 2);
  size_t at = 2;
  for (size_t i = 0; i < count && at + 18 <= data.size(); i++) {
    const size_t l = GetLe(data, at, 2);
    EFI_GUID g;
    std::memcpy(&g, data.data() + at + 2, 16);
    std::u16string n(reinterpret_cast<const char16_t *>(data.data() + at + 18), l / 2);
    while (!n.empty() && n.back() == 0) n.pop_back();
    out.emplace_back(n, sim::GuidKey(g));
    at += 18 + l;
  }
  return out;
}

TEST(PeiImport, VariableListEntriesAreDeduplicated) {
  BootSetup setup;
  setup.Hobs = [](sim::HobListBuilder &h) {
    h.AddPeiVariableListEntry(u"Alpha", kTestGuid);
    h.AddPeiVariableListEntry(u"Beta", kTestGuid);
    h.AddPeiVariableListEntry(u"Alpha", kTestGuid);   // same name and GUID: once
    h.AddPeiVariableListEntry(u"Alpha", kOtherGuid);  // same name, other GUID: twice
  };
  BootedDriver driver(setup);
  ASSERT_EQ(driver.Start(), EFI_SUCCESS);
  uint32_t attributes = 0;
  EFI_STATUS s = EFI_SUCCESS;
  auto value = driver.GetVariable(u"QelPeiVarStr", gPeiVarListVariableGuid, &s, &attributes);
  ASSERT_TRUE(value.has_value()) << std::hex << s;
  EXPECT_EQ(attributes, kNvBs);
  auto list = PeiList(*value);
  const std::vector<std::pair<std::u16string, std::string>> expected = {
      {u"Alpha", sim::GuidKey(kTestGuid)}, {u"Beta", sim::GuidKey(kTestGuid)}, {u"Alpha", sim::GuidKey(kOtherGuid)}};
  EXPECT_EQ(list, expected);
  EXPECT_EQ(value->size(), 2 + 3 * 18 + 12 + 10 + 12);
}

TEST(PeiImport, OversizedVariableListImportsNothing) {
  BootSetup setup;
  // 0xC000 bytes in all: each entry 18 + 2 * 1000 bytes; 25 of them exceed it.
  setup.Hobs = [](sim::HobListBuilder &h) {
    std::u16string longName(999, u'n');
    for (int i = 0; i < 25; i++) {
      longName[0] = static_cast<char16_t>(u'A' + i);
      h.AddPeiVariableListEntry(longName, kTestGuid);
    }
  };
  BootedDriver driver(setup);
  ASSERT_EQ(driver.Start(), EFI_SUCCESS);
  EFI_STATUS s = EFI_SUCCESS;
  EXPECT_FALSE(driver.GetVariable(u"QelPeiVarStr", gPeiVarListVariableGuid, &s).has_value());
  EXPECT_EQ(s, EFI_NOT_FOUND);
}

TEST(PeiImport, StoreRecordsOfBothFormats) {
  for (bool authenticated : {false, true}) {
    sim::PeiStore store;
    store.Authenticated = authenticated;
    store.Variables = {
        {u"PeiOne", kTestGuid, kNvBs, Bytes{1, 2, 3}},
        {u"PeiOld", kTestGuid, kNvBs, Bytes{8}, 0x3C},  // deleted
        {u"PeiTwo", kOtherGuid, kBs, Bytes(40, 0x42)},
        // A record whose State was never written counts as a bare header;
        // the walk steps over it alone and finds no further record.
        {u"PeiGone", kTestGuid, kNvBs, Bytes{9}, 0xFF},
    };
    BootSetup setup;
    setup.Hobs = [&](sim::HobListBuilder &h) { h.AddPeiVariableStore(store); };
    BootedDriver driver(setup);
    ASSERT_EQ(driver.Start(), EFI_SUCCESS);
    const char *format = authenticated ? "authenticated" : "plain";
    EFI_STATUS s = EFI_SUCCESS;
    uint32_t attributes = 0;
    auto one = driver.GetVariable(u"PeiOne", kTestGuid, &s, &attributes);
    ASSERT_TRUE(one.has_value()) << format << std::hex << s;
    EXPECT_EQ(*one, (Bytes{1, 2, 3})) << format;
    EXPECT_EQ(attributes, kNvBs) << format;
    auto two = driver.GetVariable(u"PeiTwo", kOtherGuid, &s);
    ASSERT_TRUE(two.has_value()) << format;
    EXPECT_EQ(*two, Bytes(40, 0x42)) << format;
    EXPECT_FALSE(driver.GetVariable(u"PeiGone", kTestGuid, &s).has_value()) << format;
    EXPECT_FALSE(driver.GetVariable(u"PeiOld", kTestGuid, &s).has_value()) << format;
  }
}

TEST(PeiImport, InvalidStoreHeaderOrTruncatedStoreImportsSafely) {
  struct Case {
    const char *What;
    std::function<Bytes()> Build;
    bool Imported;
  };
  sim::PeiStore one;
  one.Variables = {{u"PeiOne", kTestGuid, kNvBs, Bytes{1, 2, 3}}};
  one.FreeSpace = 0;
  const Case cases[] = {
      {"format byte wrong",
       [&] {
         Bytes b = sim::BuildPeiStore(one);
         b[20] = 0x00;
         return b;
       },
       false},
      {"state byte wrong",
       [&] {
         Bytes b = sim::BuildPeiStore(one);
         b[21] = 0x00;
         return b;
       },
       false},
      {"erased header", [&] { return Bytes(64, 0xFF); }, false},
      {"Size claims more than the HOB holds",
       [&] {
         Bytes b = sim::BuildPeiStore(one);
         boot::PutLe(b, 16, 0x7FFFFFF0, 4);
         return b;
       },
       true},
      {"record's DataSize runs past the HOB",
       [&] {
         Bytes b = sim::BuildPeiStore(one);
         boot::PutLe(b, 28 + 12, 0x10000, 4);
         return b;
       },
       false},
      {"HOB shorter than the store header", [&] { return Bytes(12, 0); }, false},
  };
  for (const Case &c : cases) {
    BootSetup setup;
    const Bytes data = c.Build();
    setup.Hobs = [&](sim::HobListBuilder &h) { h.AddGuidHob(gVariableStoreGuid, data); };
    BootedDriver driver(setup);
    ASSERT_EQ(driver.Start(), EFI_SUCCESS) << c.What;
    EFI_STATUS s = EFI_SUCCESS;
    EXPECT_EQ(driver.GetVariable(u"PeiOne", kTestGuid, &s).has_value(), c.Imported) << c.What;
  }
}

}  // namespace

namespace {

TEST(StartUp, ServicesReachTheStoresThroughEveryDoor) {
  BootedDriver driver;
  ASSERT_EQ(driver.Start(), EFI_SUCCESS);
  auto *smmVariable =
      static_cast<EFI_SMM_VARIABLE_PROTOCOL *>(driver.P().FindSmmProtocol(gEfiSmmVariableProtocolGuid));
  auto *nvramInterface = static_cast<NVRAM_INTERFACE_PROTOCOL *>(driver.P().FindSmmProtocol(gNvramInterfaceGuid));
  ASSERT_NE(smmVariable, nullptr);
  ASSERT_NE(nvramInterface, nullptr);
  ASSERT_NE(driver.P().FindSmmProtocol(gNvramUpdateGuid), nullptr);
  EFI_RUNTIME_SERVICES *rt = driver.P().SmmRuntimeServices();
  ASSERT_NE(rt, nullptr);

  const uint8_t one = 1, two = 2, three = 3;
  EXPECT_EQ(smmVariable->SmmSetVariable(u"ViaSmmVariable", &kTestGuid, kNvBs, 1, &one), EFI_SUCCESS);
  EXPECT_EQ(gFlags->UntrustedSource, 1) << "set again after the call";
  EXPECT_EQ(nvramInterface->SmmSetVariable(u"ViaInterface", &kTestGuid, kNvBs, 1, &two), EFI_SUCCESS);
  EXPECT_EQ(rt->SetVariable(u"ViaRuntime", &kTestGuid, kNvBs, 1, &three), EFI_SUCCESS);

  struct Read {
    const char16_t *Name;
    uint8_t Value;
  };
  for (const Read &r : {Read{u"ViaSmmVariable", 1}, Read{u"ViaInterface", 2}, Read{u"ViaRuntime", 3}}) {
    EFI_STATUS s = EFI_SUCCESS;
    auto value = driver.GetVariable(r.Name, kTestGuid, &s);
    ASSERT_TRUE(value.has_value()) << std::hex << s;
    EXPECT_EQ(*value, Bytes{r.Value});
    uint8_t byte = 0;
    UINTN size = 1;
    EXPECT_EQ(rt->GetVariable(r.Name, &kTestGuid, nullptr, &size, &byte), EFI_SUCCESS);
    EXPECT_EQ(byte, r.Value);
    size = 1;
    EXPECT_EQ(smmVariable->SmmGetVariable(r.Name, &kTestGuid, nullptr, &size, &byte), EFI_SUCCESS);
    EXPECT_EQ(byte, r.Value);
  }
  // The runtime-access switch is published as an SMM configuration table
  // holding the address of the switch.
  auto *cell = static_cast<uint64_t *>(driver.P().FindSmmConfigurationTable(gRuntimeAccessControlGuid));
  ASSERT_NE(cell, nullptr);
  auto bypass = reinterpret_cast<BYPASS_RUNTIME_ACCESS_CHECK>(*cell);
  EXPECT_EQ(bypass(TRUE), EFI_SUCCESS);
  EXPECT_EQ(gFlags->RuntimeAccessCheck, 0);
  EXPECT_EQ(bypass(FALSE), EFI_SUCCESS);
  EXPECT_EQ(gFlags->RuntimeAccessCheck, 1);
}

TEST(StartUp, NvramRegionIsKeptOnlyWhenBothAreasFitInIt) {
  struct Case {
    const char *What;
    std::optional<std::pair<uint64_t, uint64_t>> Region;  // the flash region of the memory map
    bool Backup;
    uint64_t ExpectedBase, ExpectedLength;
  };
  const uint64_t base = boot::kFlashBase;
  const Case cases[] = {
      {"no memory-space descriptor for the area", std::nullopt, true, 0, 0},
      {"region holds both areas", std::make_pair(base, uint64_t{0x100000}), true, base, 0x100000},
      {"region ends inside the backup area", std::make_pair(base, uint64_t{0x18000}), true, 0, 0},
      {"region ends inside the main area", std::make_pair(base, uint64_t{0x8000}), false, 0, 0},
      {"region ends where the main area ends, no backup", std::make_pair(base, uint64_t{0x10000}), false, base,
       0x10000},
  };
  for (const Case &c : cases) {
    BootSetup setup;
    setup.HandOver = true;
    setup.Backup = c.Backup;
    // Without a region of its own the flash lies in no memory-space range
    // (a far-away dummy region keeps the map from covering it).
    setup.FlashRegionBase = c.Region ? c.Region->first : 0x100000000ull;
    setup.FlashRegionSize = c.Region ? c.Region->second : 0x1000;
    BootedDriver driver(setup);
    ASSERT_EQ(driver.Start(), EFI_SUCCESS) << c.What;
    EXPECT_EQ(gNvramUpdate->NvramRegionBase, c.ExpectedBase) << c.What;
    EXPECT_EQ(gNvramUpdate->NvramRegionLength, c.ExpectedLength) << c.What;
  }
}

TEST(StartUp, RewriteMainStoreReplacesTheFlashStoreWithTheBootImage) {
  Bytes image;
  uint32_t headerLength = 0;
  {
    BootSetup setup;
    setup.HandOver = true;
    // The boot-time copy of a flash store carries the volume and file
    // headers; with the same header length it is mirrored.
    setup.BootMainHeaderLength = FV_HEADER_LENGTH + FFS_FILE_HEADER_SIZE;
    BootedDriver first(setup);
    ASSERT_EQ(first.Start(), EFI_SUCCESS);
    ASSERT_EQ(gStore->MainStore->HeaderLength, setup.BootMainHeaderLength);
    ASSERT_EQ(first.MirrorStatus[0], 0);
    ASSERT_EQ(first.SetVariable(u"FromBootImage", kTestGuid, kNvBs, Bytes{7, 7}), EFI_SUCCESS);
    image = first.MainBytes();
    headerLength = gStore->MainStore->HeaderLength;
  }
  for (bool rewrite : {false, true}) {
    BootSetup setup;
    setup.HandOver = true;
    setup.RewriteMain = rewrite;
    setup.BootMainHeaderLength = headerLength;
    BootedDriver second(setup);  // a fresh, erased flash chip
    std::memcpy(second.MainImage, image.data(), image.size());
    ASSERT_EQ(second.Start(), EFI_SUCCESS);
    EFI_STATUS s = EFI_SUCCESS;
    auto value = second.GetVariable(u"FromBootImage", kTestGuid, &s);
    EXPECT_EQ(value.has_value(), rewrite) << "RewriteMainStore " << rewrite;
    if (value) EXPECT_EQ(*value, (Bytes{7, 7}));
  }
}

}  // namespace
