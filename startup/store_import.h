// Store import: taking the stores over from the flash area, the hand-over
// HOB, the boot-time NVRAM driver and the PEI phase, and keeping the
// boot-time driver's copies up to date afterwards (mirroring).
//
// Invariants (cited in store_import.cpp):
//   I1  The hand-over is read once, at start-up; nothing here runs later
//       except SetVariableAndMirror and MirrorToBootCopies.
//   I2  Every boot-time buffer is checked against the SMRAM ranges before it
//       is first read or written; a buffer that overlaps SMRAM (or is null)
//       counts as a buffer of the wrong size: its recorded size is 0, which
//       no store has, so the take-over refuses it and mirroring stops.
//   I3  Fields of boot-time structures are copied into SMRAM before they
//       are tested or used; the boot-time descriptor of the main store only
//       contributes its base, size and header length, its walk pointers are
//       recomputed over the image.
//   I4  Mirroring stops for good: once MirrorStopped is set (by a size
//       mismatch or because the boot-time side set byte 0 of MirrorStatus)
//       no copy is made again, by any caller.
//   I5  Every read of a HOB stays inside that HOB's data.
#pragma once

#include "platform/hob.h"
#include "platform/uefi_base.h"

struct VarStore;

// The mailbox variable the boot-time driver sets: {BootContext,
// CompletionFunction, MirrorStatus, RewriteMainStore(u8)}, 32 bytes.
#define NVRAM_MAILBOX_SIZE 32u
#define NVRAM_MAILBOX_CONTEXT 0u
#define NVRAM_MAILBOX_COMPLETION 8u
#define NVRAM_MAILBOX_MIRROR_STATUS 16u
#define NVRAM_MAILBOX_REWRITE_MAIN 24u
// Offsets inside the boot-time driver's context and structures.
#define BOOT_CONTEXT_MAIN_STORE 0x2E0u
#define BOOT_CONTEXT_VOLATILE_STORE 0x2E8u
#define BOOT_MAIN_STORE_SIZE 72u      // a VarStore in its shared layout
#define BOOT_VOLATILE_STORE_SIZE 16u  // {u64 address, u64 size}
// MirrorStatus bytes.
#define MIRROR_STATUS_SIZE 2u
#define MIRROR_STOP_BYTE 0u
#define MIRROR_UPDATED_BYTE 1u
#define MIRROR_UPDATED_MAIN 0x01u
#define MIRROR_UPDATED_VOLATILE 0x02u

// Store sizes.
#define STORE_DEFAULT_SIZE 0x30000u  // without a hand-over
#define STORE_MIN_SIZE 0x10000u      // scratch slots hold at least this much (a volatile store)
#define VOLATILE_STORE_SIZE 0x10000u

// The hand-over HOB's data (after the GUID-extension header).
#define NVRAM_AREA_HOB_MAIN 0u
#define NVRAM_AREA_HOB_BACKUP 8u
#define NVRAM_AREA_HOB_SIZE 16u
#define NVRAM_AREA_HOB_CONFIG 24u
#define NVRAM_AREA_HOB_DATA_SIZE 28u

// PEI variable store and variable list.
#define PEI_STORE_HEADER_SIZE 28u
#define PEI_STORE_FORMATTED 0x5Au
#define PEI_STORE_HEALTHY 0xFEu
#define PEI_RECORD_START_ID 0x55AAu
#define PEI_RECORD_ADDED 0x3Fu
#define PEI_PLAIN_HEADER_SIZE 32u
#define PEI_AUTH_HEADER_SIZE 60u
#define PEI_VAR_LIST_MAX 0xC000u
#define PEI_VAR_LIST_ENTRY_FIXED 18u

// The boot-time buffers recorded at take-over (for mirroring).
struct BootCopies {
  UINT8 *MirrorStatus;  // null: no usable status bytes (mirroring stopped)
  UINT8 *MainBase;
  UINT64 MainSize;      // 0 when the buffer is unusable [I2]
  UINT32 MainHeaderLength;
  UINT8 *VolatileBase;
  UINT64 VolatileSize;  // 0 when the buffer is unusable [I2]
};

struct StartupState {
  UINT8 Mailbox[NVRAM_MAILBOX_SIZE];  // NvramMailBox as read at start-up
  BootCopies Boot;
  BOOLEAN MirrorStopped;
  // Hand-over HOB fields as found (HaveHandOver FALSE: none).
  BOOLEAN HaveHandOver;
  EFI_PHYSICAL_ADDRESS MainArea;
  EFI_PHYSICAL_ADDRESS BackupArea;
  UINT32 AreaSize;
  UINT64 StoreSize;            // S: the scratch slot size, and the main store size unless the area is smaller
  BOOLEAN UseBuiltInDefaults;  // the main store had no StdDefaults
  // The PEI variable store HOB to import (null: not looked up, or none).
  const EFI_HOB_GUID_TYPE *PeiStoreHob;
  // Where the SMRAM-range list came from (SMM pool, else boot-services pool),
  // so that a failed start-up frees it to the right allocator.
  BOOLEAN SmramRangesInSmram;
};
extern StartupState *const gStartup;

// Store set-up: hand-over HOB, scratch pool, main store, volatile store,
// name cache. EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER, EFI_NOT_FOUND or a
// flash error.
EFI_STATUS SetUpStores(VOID);
EFI_STATUS LoadMainStore(VOID);
// Mailbox take-over (after NvramMailBox was read into gStartup->Mailbox).
EFI_STATUS TakeOverMailbox(VOID);

// PEI-phase imports; their statuses are not used by start-up.
const EFI_HOB_GUID_TYPE *FindPeiStoreHob(VOID);
// 1 valid, 0 erased, 2 otherwise. Length: bytes of store header available.
UINT8 CheckPeiStoreHeader(const UINT8 *Store, UINTN Length);
EFI_STATUS ImportPeiVariableList(VOID);
EFI_STATUS ImportPeiStore(VOID);

// SetVariableEntry, then the boot-time copies of what it changed.
EFI_STATUS SetVariableAndMirror(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                UINTN DataSize, const VOID *Data);
VOID MirrorToBootCopies(BOOLEAN CopyMain, BOOLEAN CopyVolatile);
// From the switch to run time on, the data of the password-bearing variables
// (protections/setup_password.h) reach the boot-time copies only as zeros:
// the boot-time driver serves no boot-only variable at run time, and the
// operating system can read its buffers. MirrorToBootCopies ends with this;
// the switch itself runs it once over the copies as they stand.
VOID ScrubBootCopiesAtRuntime(VOID);
