// The platform's flash-device protocol and the FlashDevice function table it
// yields.
//
// The protocol (FlashDeviceProtocolGuid, platform/guids.h) is located in SMM;
// its first operation hands out the FlashDevice table. Only the table's first
// six entries are defined; the fourth is not used by this system.
//
// Contract of the table (all addresses are flash addresses, every function
// returns an EFI status):
//   FlashRead(Address, Length, Buffer)   copies Length bytes of flash into
//                                        Buffer.
//   FlashErase(Address, Length)          erases the whole 4 KiB blocks of the
//                                        range (bytes become 0xFF). Address
//                                        and Length are multiples of 4 KiB:
//                                        NOR parts erase nothing smaller, and
//                                        a device may refuse or round any
//                                        other request.
//   FlashWrite(Address, Length, Source)  programs the range: a write can only
//                                        clear bits (stored = old AND new). A
//                                        failed write may have programmed a
//                                        part of the range.
//   FlashWriteEnable()/FlashWriteDisable()  open and close the flash for
//                                        erase and write; callers bracket
//                                        every sequence of them.
#pragma once

#include "platform/uefi_base.h"

// Erase granularity of the platform's flash.
#define FLASH_BLOCK_SIZE 0x1000u

typedef EFI_STATUS(EFIAPI *FLASH_DEVICE_READ)(EFI_PHYSICAL_ADDRESS Address, UINTN Length, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *FLASH_DEVICE_ERASE)(EFI_PHYSICAL_ADDRESS Address, UINTN Length);
typedef EFI_STATUS(EFIAPI *FLASH_DEVICE_WRITE)(EFI_PHYSICAL_ADDRESS Address, UINTN Length, const VOID *Source);
typedef EFI_STATUS(EFIAPI *FLASH_DEVICE_WRITE_ENABLE)(VOID);
typedef EFI_STATUS(EFIAPI *FLASH_DEVICE_WRITE_DISABLE)(VOID);

struct FlashDevice {
  FLASH_DEVICE_READ FlashRead;
  FLASH_DEVICE_ERASE FlashErase;
  FLASH_DEVICE_WRITE FlashWrite;
  VOID *Reserved;  // a platform operation this system does not use
  FLASH_DEVICE_WRITE_ENABLE FlashWriteEnable;
  FLASH_DEVICE_WRITE_DISABLE FlashWriteDisable;
};

// The protocol interface. GetFlashDevice fills *Device with the platform's
// table; an error or a null table means there is no usable flash.
typedef EFI_STATUS(EFIAPI *FLASH_DEVICE_GET)(FlashDevice **Device);

struct FlashDeviceProtocol {
  FLASH_DEVICE_GET GetFlashDevice;
};
