// NvramUpdateInterface: the SMM protocol through which a firmware-update
// agent keeps the variables that must survive an update.
//
//   MergePreservedVariables: carries the preserved variables (PK, KEK, the
//     security databases, BootOrder and its Boot#### options, ...) of the
//     current main store into the NVRAM image of the new firmware, in the
//     caller's buffer; with Commit the merged image also becomes the main
//     store's content.
//   RelocateNvram: moves the main store to new flash areas (after an update
//     changed the flash layout). The new areas must lie inside NvramRegion,
//     the new main area must already hold a formatted NVRAM volume, and a new
//     backup area must be erased. The preserved variables are carried over
//     from memory into whatever the new main area holds.
//
// State machine of RelocateNvram (each arrow names the step that makes it):
//   checked --(areas accepted: MainArea/BackupArea switched)--> switched
//   switched --(LoadArea fails)--> old image and old addresses restored
//   switched --(LoadArea succeeds)--> loaded --(preserved copied)--> done
//   loaded --(a preserved variable cannot be copied)--> old image and old
//     addresses restored
// Every refusal before "switched" leaves areas, image and pool unchanged
// (except that an enlarged ScratchPool stays enlarged); so does a failed
// load or copy, in memory (the driver goes on with the areas it had; a
// failed copy may have written some preserved variables into the new area).
#pragma once

#include "platform/uefi_base.h"

struct NvramUpdateInterface;

typedef EFI_STATUS(EFIAPI *NVRAM_MERGE_PRESERVED_VARIABLES)(NvramUpdateInterface *This, VOID *Image, UINTN ImageSize,
                                                            BOOLEAN Commit);
typedef EFI_STATUS(EFIAPI *NVRAM_RELOCATE)(NvramUpdateInterface *This, EFI_PHYSICAL_ADDRESS MainArea,
                                           EFI_PHYSICAL_ADDRESS BackupArea, UINTN AreaSize);

// Installed under NvramUpdateGuid; the two operations in this order.
struct NvramUpdateInterface {
  NVRAM_MERGE_PRESERVED_VARIABLES MergePreservedVariables;
  NVRAM_RELOCATE RelocateNvram;
};
extern NvramUpdateInterface gNvramUpdateInterface;

// Called after a relocation to refresh the boot-time driver's copies of both
// stores (bound in startup/hook_tables.cpp; null: nothing to refresh).
typedef VOID (*NVRAM_MIRROR_HOOK)(BOOLEAN CopyMain, BOOLEAN CopyVolatile);
extern const NVRAM_MIRROR_HOOK gNvramMirrorHook;

// State of the update interface inside the driver context.
struct NvramUpdateState {
  // The firmware memory-space region that holds the NVRAM areas, found at
  // start-up; both 0 when unknown (then no relocation is accepted).
  EFI_PHYSICAL_ADDRESS NvramRegionBase;
  UINT64 NvramRegionLength;
};
extern NvramUpdateState *const gNvramUpdate;

EFI_STATUS EFIAPI MergePreservedVariables(NvramUpdateInterface *This, VOID *Image, UINTN ImageSize, BOOLEAN Commit);
EFI_STATUS EFIAPI RelocateNvram(NvramUpdateInterface *This, EFI_PHYSICAL_ADDRESS MainArea,
                                EFI_PHYSICAL_ADDRESS BackupArea, UINTN AreaSize);
