// Start-up of varstore_mm through DriverEntry, beyond the reference-machine
// tests of driver_entry_test.cpp: malformed hand-overs, the NVRAM region, a
// mailbox that the boot-time copies carry, boot-time copies of another shape,
// and hostile PEI store HOBs.
#include <gtest/gtest.h>

#include "sim/store_image_builder.h"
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
using boot::kOtherGuid;
using boot::kTestGuid;
using boot::BootSetup;

// Starts the driver from deliberately altered boot-time state and checks what it accepts, refuses
// or drops. Settings go into a BootSetup before the BootedDriver is constructed from it; changes
// to the mailbox, descriptors or store images are made on the constructed driver, before Start
// reads them. Results are then read through the driver's own requests, from the globals gPlatform
// and gNvramUpdate, or from the boot-time copies. The table-driven tests build a new setup and
// driver for each case, so no case sees the state of another. MaxStorage sends a query and decodes
// the answer from the same buffer, which Communicate overwrites.
uint64_t MaxStorage(BootedDriver &d, uint32_t attributes) {
  Bytes q = BootedDriver::QueryRequest(attributes);
  d.Communicate(q);
  EXPECT_EQ(BootedDriver::StatusOf(q), EFI_SUCCESS);
  return GetLe(q, VAR_COMM_QUERY_MAX_STORAGE, 8);
}

// Hand-overs the reference machine's own failure table does not cover: a
// malformed hand-over HOB, and a completion function that is not the
// boot-time driver's code.
TEST(StartUp, MalformedHandOversAndCompletionFunction) {
  struct Case {
    const char *What;
    std::function<void(BootSetup &)> Configure;
    // Runs between construction and Start, for state that exists only once the driver object does;
    // null when the case needs none.
    std::function<void(BootedDriver &)> Before;
    EFI_STATUS Expected;
    // Compared only when Expected is EFI_SUCCESS; refused starts carry 0 here.
    uint64_t MainSize;  // when started
  };
  const Case cases[] = {
      {"hand-over HOB with area size 0",
       [](BootSetup &s) { s.HandOverOverride = boot::HandOverHobData(boot::kFlashBase, 0, 0, 0); }, nullptr,
       EFI_INVALID_PARAMETER, 0},
      {"hand-over HOB with main address 0",
       [](BootSetup &s) { s.HandOverOverride = boot::HandOverHobData(0, 0, 0x10000, 0); }, nullptr,
       EFI_INVALID_PARAMETER, 0},
      {"hand-over HOB too short for its fields: no hand-over, a memory-only store",
       [](BootSetup &s) { s.HandOverOverride = Bytes(20, 0x11); }, nullptr, EFI_SUCCESS, STORE_DEFAULT_SIZE},
      {"completion function inside SMRAM", [](BootSetup &) {},
       [](BootedDriver &d) {
         Bytes mb = d.M().BootNvram().Mailbox();
         // A real pool allocation supplies the address, so it lies in SMRAM whatever the layout of
         // the run is.
         const uint64_t at = reinterpret_cast<uintptr_t>(d.P().AllocateSmramPool(64));
         // Only the 8 address bytes of the mailbox copy change. The copy has to be published again
         // as the boot variable, since editing it leaves the published one as it was.
         std::memcpy(&mb[NVRAM_MAILBOX_COMPLETION], &at, 8);
         d.P().SetBootVariable(u"NvramMailBox", gNvramInterfaceGuid, kBs, mb);
       },
       EFI_INVALID_PARAMETER, 0},
      {"no completion function", [](BootSetup &) {},
       [](BootedDriver &d) {
         Bytes mb = d.M().BootNvram().Mailbox();
         std::memset(&mb[NVRAM_MAILBOX_COMPLETION], 0, 8);
         d.P().SetBootVariable(u"NvramMailBox", gNvramInterfaceGuid, kBs, mb);
       },
       EFI_INVALID_PARAMETER, 0},
  };
  for (const Case &c : cases) {
    BootSetup setup;
    c.Configure(setup);
    BootedDriver driver(setup);
    if (c.Before) c.Before(driver);
    EXPECT_EQ(driver.Start(), c.Expected) << c.What;
    // A successful start calls the completion function exactly once, also with a memory-only
    // store; a refused one must not call it at all.
    EXPECT_EQ(driver.CompletionCalls(), c.Expected == EFI_SUCCESS ? 1u : 0u) << c.What;
    // A refused start must leave nothing behind: no access-control table for others to find and no
    // SMRAM ranges in gPlatform. The query below needs a started driver, hence the continue.
    if (c.Expected != EFI_SUCCESS) {
      EXPECT_EQ(driver.P().FindSmmConfigurationTable(gRuntimeAccessControlGuid), nullptr) << c.What;
      EXPECT_EQ(gPlatform->SmramRanges, nullptr) << c.What;
      continue;
    }
    EXPECT_EQ(MaxStorage(driver, kNvBs), c.MainSize) << c.What;
  }
}

TEST(StartUp, NvramRegionIsKeptOnlyWhenBothAreasFitInIt) {
  struct Case {
    const char *What;
    std::optional<std::pair<uint64_t, uint64_t>> Region;  // the flash region of the memory map
    bool Backup;
    // Both are 0 when the region is not kept.
    uint64_t ExpectedBase, ExpectedLength;
  };
  // The main area ends at base + 0x10000. A region of 0x18000 bytes therefore covers it but stops
  // inside the backup area and is dropped, while 0x10000 bytes are just enough when there is no
  // backup.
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
    // A region that does not fit is no reason to refuse the start: the driver runs without one.
    ASSERT_EQ(driver.Start(), EFI_SUCCESS) << c.What;
    EXPECT_EQ(gNvramUpdate->NvramRegionBase, c.ExpectedBase) << c.What;
    EXPECT_EQ(gNvramUpdate->NvramRegionLength, c.ExpectedLength) << c.What;
  }
}

TEST(StartUp, MailboxCarriedByTheBootCopiesIsDeleted) {
  // Boot-time images that carry NvramMailBox (in the volatile copy) besides
  // a variable of the main copy, laid out by an independent writer. The
  // main store is memory-only: the boot-time main image is the store.
  BootedDriver second;
  sim::StoreImageBuilder main(second.MainSize), vol(second.VolatileSize);
  main.Head({.Name = u"Kept", .Guid = kTestGuid, .Data = {4, 2}, .Runtime = false});
  vol.Head({.Name = u"NvramMailBox", .Guid = gNvramInterfaceGuid, .Data = Bytes(32, 0)});
  // The images replace the driver's boot-time copies after construction and before Start. The
  // builders were given the driver's own sizes, so they fit.
  std::memcpy(second.MainImage, main.Image().data(), main.Image().size());
  std::memcpy(second.VolatileImage, vol.Image().data(), vol.Image().size());
  ASSERT_EQ(second.Start(), EFI_SUCCESS);
  // Preset to success, so that the EFI_NOT_FOUND below can only come from the call.
  EFI_STATUS s = EFI_SUCCESS;
  EXPECT_FALSE(second.GetVariable(u"NvramMailBox", gNvramInterfaceGuid, &s).has_value());
  EXPECT_EQ(s, EFI_NOT_FOUND);
  auto kept = second.GetVariable(u"Kept", kTestGuid, &s);
  ASSERT_TRUE(kept.has_value()) << "the boot-time main image was taken over";
  EXPECT_EQ(*kept, (Bytes{4, 2}));
}

TEST(Mirroring, BootCopiesOfAnotherShapeStopMirroringAtStartUp) {
  struct Case {
    const char *What;
    std::function<void(BootSetup &)> Configure;
    std::function<void(BootedDriver &)> Before;
  };
  const Case cases[] = {
      {"flash store, boot-time main image inside SMRAM", [](BootSetup &s) { s.HandOver = true; },
       [](BootedDriver &d) {
         uint8_t *smram = static_cast<uint8_t *>(d.P().AllocateSmramPool(0x10000));
         uint64_t at = reinterpret_cast<uintptr_t>(smram);
         // The first 8 bytes of the descriptor hold the image address; they now point at the SMRAM
         // buffer.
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
    // Taken after Start, so the comparison below shows only what the following write does to the
    // copy.
    const Bytes vol = driver.VolatileBytes();
    // The variable is volatile and the write must succeed in the driver's own store. If it failed,
    // an unchanged copy would prove nothing about mirroring.
    ASSERT_EQ(driver.SetVariable(u"Vol", kTestGuid, kBs, Bytes{1}), EFI_SUCCESS) << c.What;
    EXPECT_EQ(driver.VolatileBytes(), vol) << c.What;
  }
}

TEST(PeiImport, InvalidStoreHeaderOrTruncatedStoreImportsSafely) {
  struct Case {
    const char *What;
    std::function<Bytes()> Build;
    // Whether PeiOne can be read after the start. The start itself must succeed in every case.
    bool Imported;
  };
  sim::PeiStore one;
  one.Variables = {{u"PeiOne", kTestGuid, kNvBs, Bytes{1, 2, 3}}};
  one.FreeSpace = 0;
  // The store header takes 28 bytes: a 16-byte GUID, Size at 16, the format byte at 20 and the
  // state byte at 21. The first record follows at 28. Each case damages an image built anew from
  // the same description.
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
         // An excessive Size alone does not cost the variable: its record lies whole inside the
         // HOB and is still imported.
         boot::PutLe(b, 16, 0x7FFFFFF0, 4);
         return b;
       },
       true},
      {"record's DataSize runs past the HOB",
       [&] {
         Bytes b = sim::BuildPeiStore(one);
         // DataSize is 12 bytes into the record, at 28 + 12 = 40. A HOB's length field has 16
         // bits, so 0x10000 bytes of data cannot fit in one and the record must be dropped.
         boot::PutLe(b, 28 + 12, 0x10000, 4);
         return b;
       },
       false},
      {"HOB shorter than the store header", [&] { return Bytes(12, 0); }, false},
  };
  for (const Case &c : cases) {
    BootSetup setup;
    const Bytes data = c.Build();
    // The lambda refers to data, which is declared before the driver and so outlives it.
    setup.Hobs = [&](sim::HobListBuilder &h) { h.AddGuidHob(gVariableStoreGuid, data); };
    BootedDriver driver(setup);
    ASSERT_EQ(driver.Start(), EFI_SUCCESS) << c.What;
    EFI_STATUS s = EFI_SUCCESS;
    EXPECT_EQ(driver.GetVariable(u"PeiOne", kTestGuid, &s).has_value(), c.Imported) << c.What;
  }
}

}  // namespace
