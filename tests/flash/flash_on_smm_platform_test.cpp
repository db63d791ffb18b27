// The flash layer on the full simulated SMM platform: the flash-device
// protocol found in the SMM protocol database, scratch pages and the image
// in SMRAM, and the status codes recorded by the platform's protocol.
#include <gtest/gtest.h>

#include "platform/base_lib.h"
#include "platform/guids.h"
#include "sim/flash_chip.h"
#include "sim/flash_device_protocol.h"
#include "sim/smm_platform.h"
#include "sim/varstore_binding.h"
#include "startup/varstore_context.h"
#include "write/flash_area.h"

namespace {

// The chip built below spans 0x40000 bytes, up to 0xFFC3FFFF. The main area takes its first
// 0x10000 bytes and the backup starts at 0xFFC20000, so the two areas never overlap and both fit.
constexpr uint64_t kChipBase = 0xFFC00000;
constexpr uint64_t kMain = kChipBase;
constexpr uint64_t kBackup = kChipBase + 0x20000;
constexpr uint64_t kSize = 0x10000;

TEST(FlashOnSmmPlatform, LocateLoadWriteAndReport) {
  sim::SmmPlatform platform;
  VarstoreContextReset();
  sim::BindVarstorePlatform(platform);
  sim::FlashChip chip(kChipBase, 0x40000);
  sim::FlashDeviceService service(chip);
  ASSERT_EQ(platform.InstallSmmProtocol(gFlashDeviceProtocolGuid, service.Protocol()), EFI_SUCCESS);

  VOID *iface = nullptr;
  ASSERT_EQ(gPlatform->Smst->SmmLocateProtocol(&gFlashDeviceProtocolGuid, nullptr, &iface), EFI_SUCCESS);
  FlashDevice *device = nullptr;
  ASSERT_EQ(static_cast<FlashDeviceProtocol *>(iface)->GetFlashDevice(&device), EFI_SUCCESS);
  ASSERT_NE(device, nullptr);

  ASSERT_EQ(ScratchPoolAllocate(3 * kSize), EFI_SUCCESS);
  EXPECT_TRUE(platform.InSmram(gFlash->Scratch.Base, gFlash->Scratch.Size));
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(gPlatform->Smst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, EFI_SIZE_TO_PAGES(kSize),
                                              &pages),
            EFI_SUCCESS);
  UINT8 *image = reinterpret_cast<UINT8 *>(pages);

  FlashAreaInit(kMain, kBackup, device);
  const StoreOps *ops = &gFlash->Area.Ops;
  UINT32 header_length = 0;
  // A new chip reads all 0xFF, so neither area holds a volume header and the load has to format
  // the store instead of accepting it.
  EXPECT_EQ(ops->LoadArea(ops, image, kSize, FALSE, &header_length), STORE_STATUS_FORMATTED);
  // 72 bytes of volume header plus 24 of file header; records start after them.
  EXPECT_EQ(header_length, 96u);
  EXPECT_EQ(platform.CountStatusCode(STATUS_STORE_ERASE_TYPE, STATUS_STORE_ERASE_VALUE), 1u);
  EXPECT_EQ(chip.Snapshot(gFlash->Area.MainArea, kSize), std::vector<uint8_t>(image, image + kSize));
  EXPECT_EQ(ops->CheckArea(ops, image), EFI_SUCCESS);

  // A failed erase is reported at run time too; a failed write is not.
  gFlags->AtRuntime = TRUE;
  ASSERT_TRUE(ops->BeginWrite(ops, image, kSize));
  UINT8 data[4] = {1, 2, 3, 4};
  // These bytes differ from 0xFF, which lets the last image check tell a skipped erase from a
  // completed one.
  ASSERT_TRUE(ops->WriteRange(ops, image + 0x1000, 4, data));
  // Injection numbers count from 1 over the chip's life, and formatting has already used some
  // erases, so the next one is the current count plus one.
  chip.FailErase(chip.Stats().Erases + 1);
  EXPECT_FALSE(ops->EraseRange(ops, image + 0x1000, 0x1000));
  chip.FailProgram(chip.Stats().Programs + 1);
  EXPECT_FALSE(ops->WriteRange(ops, image + 0x2000, 4, data));
  ops->EndWrite(ops, image, kSize);
  // Read after both failures: a count of 2 would mean that the failed write was reported as well.
  EXPECT_EQ(platform.CountStatusCode(STATUS_FLASH_ERROR_TYPE, STATUS_FLASH_ERROR_VALUE), 1u);
  EXPECT_EQ(image[0x1000], 1) << "the image still shows the bytes the failed erase left";

  // SmmFreePages is reached through the platform's table, so the pages go back while the platform
  // still exists.
  gPlatform->Smst->SmmFreePages(pages, EFI_SIZE_TO_PAGES(kSize));
  ScratchPoolRelease();
}

}  // namespace
