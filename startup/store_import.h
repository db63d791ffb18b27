// Store import: building the stores at start-up from the hand-over HOB, the
// flash area and the boot-time NVRAM driver's copies, importing what the PEI
// phase left in HOBs, and afterwards keeping the boot-time copies of the
// stores up to date (mirroring).
//
// Invariants (cited in store_import.cpp):
//   (I1) Every boot-time buffer named through NvramMailBox lies outside SMRAM.
//        Each is checked once, when it is recorded, before the first byte is
//        read from or written to it; a buffer that overlaps SMRAM (or wraps,
//        or is null) is treated like a buffer of the wrong size, so it is
//        never touched.
//   (I2) The recorded addresses and sizes are SMRAM copies taken once; later
//        changes of the boot-time descriptors do not reach the driver.
//   (I3) Mirroring stops for good the first time either side asks for it or a
//        size no longer matches; nothing resumes it.
//   (I4) Reads of HOB data stay inside the HOB: every field is bounds-checked
//        against the HOB's data size before it is read.
#pragma once

#include "platform/hob.h"
#include "platform/uefi_base.h"

// Layout of NvramMailBox's 32 bytes.
#define NVRAM_MAILBOX_SIZE 32u
#define NVRAM_MAILBOX_BOOT_CONTEXT 0
#define NVRAM_MAILBOX_COMPLETION 8
#define NVRAM_MAILBOX_MIRROR_STATUS 16
#define NVRAM_MAILBOX_REWRITE_MAIN 24

// Offsets inside the boot-time driver's context and its store descriptors.
#define BOOT_CONTEXT_MAIN_STORE 0x2E0u
#define BOOT_CONTEXT_VOLATILE_STORE 0x2E8u
#define BOOT_MAIN_STORE_DESCRIPTOR_SIZE 72u  // natural-alignment VarStore layout, through Ops
#define BOOT_VOLATILE_STORE_DESCRIPTOR_SIZE 16u

// MirrorStatus bytes.
#define MIRROR_STATUS_STOP 0          // byte 0: 1 = mirroring stopped (either side)
#define MIRROR_STATUS_UPDATED 1       // byte 1: which images were updated
#define MIRROR_UPDATED_MAIN 0x01u
#define MIRROR_UPDATED_VOLATILE 0x02u

// Hand-over HOB data (after the GUID-extension header).
#define NVRAM_HOB_MAIN_AREA 0
#define NVRAM_HOB_BACKUP_AREA 8
#define NVRAM_HOB_AREA_SIZE 16
#define NVRAM_HOB_STORE_CONFIG 24
#define NVRAM_HOB_DATA_SIZE 28u

#define STORE_SIZE_MINIMUM 0x10000u
#define STORE_SIZE_WITHOUT_HANDOVER 0x30000u
#define VOLATILE_STORE_SIZE 0x10000u

// PEI variable store HOB.
#define PEI_STORE_HEADER_SIZE 28u
#define PEI_STORE_FORMATTED 0x5Au
#define PEI_STORE_HEALTHY 0xFEu
#define PEI_RECORD_START_ID 0x55AAu
#define PEI_RECORD_ADDED 0x3Fu
#define PEI_HEADER_VALID 1
#define PEI_HEADER_ERASED 0
#define PEI_HEADER_INVALID 2

// PEI variable list and QelPeiVarStr.
#define PEI_VAR_LIST_MAX 0xC000u
#define PEI_VAR_LIST_ENTRY_FIXED 18u

struct StartupState {
  // Hand-over HOB, as read (I4).
  BOOLEAN HaveHandOver;
  EFI_PHYSICAL_ADDRESS HobMainArea;
  EFI_PHYSICAL_ADDRESS HobBackupArea;
  UINT32 HobAreaSize;
  UINT32 HobStoreConfig;
  UINT64 StoreSize;  // S: the size of the main store and of each scratch slot
  BOOLEAN UseBuiltInDefaults;

  // NvramMailBox as read at start-up.
  UINT8 MailBox[NVRAM_MAILBOX_SIZE];

  // Recorded boot-time buffers (I1, I2). A buffer that failed its check is
  // recorded with size 0 (or MirrorStatus null), which no store matches.
  UINT8 *MirrorStatus;
  UINT8 *BootMainBase;
  UINT64 BootMainSize;
  UINT32 BootMainHeaderLength;
  UINT8 *BootVolatileBase;
  UINT64 BootVolatileSize;
  BOOLEAN MirrorStopped;  // I3

  // The PEI store HOB found and not yet imported.
  const EFI_HOB_GUID_TYPE *PeiStoreHob;

  // Pages of the stores allocated here (for the record; they live until reset).
  UINT8 *MainImage;
  UINT8 *VolatileImage;
  UINT8 *NameCachePool;
};
extern StartupState *const gStartup;

EFI_STATUS SetUpStores(VOID);
EFI_STATUS LoadMainStore(VOID);
// MailBox: the 32 bytes of NvramMailBox.
EFI_STATUS TakeOverMailbox(const UINT8 *MailBox);

VOID FindPeiStoreHob(VOID);
// PEI_HEADER_VALID, PEI_HEADER_ERASED or PEI_HEADER_INVALID; Length is the
// bytes available at Header.
UINT8 CheckPeiStoreHeader(const UINT8 *Header, UINTN Length);
EFI_STATUS ImportPeiVariableList(VOID);
EFI_STATUS ImportPeiStore(VOID);

EFI_STATUS SetVariableAndMirror(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                UINTN DataSize, const VOID *Data);
VOID MirrorToBootCopies(BOOLEAN CopyMain, BOOLEAN CopyVolatile);
