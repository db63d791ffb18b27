/*
 * Finds configuration tables, reports status codes and manages driver memory through the
 * references in the caller's PlatformRefs. The allocation and free functions share one choice: a
 * non-null Smst wins, and boot services serve only when Smst is null and InSmm is false. A block
 * therefore goes back to the allocator it came from only if those fields stay unchanged in
 * between.
 */
#include "platform/platform_refs.h"

#include "platform/base_lib.h"

VOID *FindConfigurationTable(const EFI_CONFIGURATION_TABLE *Table, UINTN Count, const EFI_GUID *Guid) {
  if (Table == 0) return 0;
  for (UINTN I = 0; I < Count; I++) {
    if (GuidEqual(&Table[I].VendorGuid, Guid)) return Table[I].VendorTable;
  }
  return 0;
}

VOID ReportStatusCodeVia(PlatformRefs *Refs, EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value) {
  if (!Refs->StatusCodeLocated) {
    // Set before the lookup, so a failed lookup is not repeated on later reports, and a report
    // made during the lookup does not start another.
    Refs->StatusCodeLocated = TRUE;
    VOID *Interface = 0;
    if (Refs->InSmm && Refs->Smst != 0 && Refs->Smst->SmmLocateProtocol != 0) {
      if (!EFI_ERROR(Refs->Smst->SmmLocateProtocol(&gEfiSmmStatusCodeProtocolGuid, 0, &Interface))) {
        Refs->SmmStatusCode = (EFI_SMM_STATUS_CODE_PROTOCOL *)Interface;
      }
    } else if (Refs->BootServices != 0 && Refs->BootServices->LocateProtocol != 0) {
      if (!EFI_ERROR(Refs->BootServices->LocateProtocol(&gEfiStatusCodeRuntimeProtocolGuid, 0, &Interface))) {
        Refs->StatusCode = (EFI_STATUS_CODE_PROTOCOL *)Interface;
      }
    }
  }
  if (Refs->SmmStatusCode != 0) {
    // The SMM protocol takes itself as first argument; the runtime one below does not.
    Refs->SmmStatusCode->ReportStatusCode(Refs->SmmStatusCode, Type, Value, 0, 0, 0);
  } else if (Refs->StatusCode != 0) {
    Refs->StatusCode->ReportStatusCode(Type, Value, 0, 0, 0);
  }
}

VOID *AllocateDriverPagesVia(PlatformRefs *Refs, UINT64 Size) {
  if (Size == 0) return 0;
  EFI_PHYSICAL_ADDRESS Address = 0;
  EFI_SMM_SYSTEM_TABLE2 *Smst = Refs->Smst;
  if (Smst != 0) {
    // A failure here returns null and does not try boot services.
    if (Smst->SmmAllocatePages == 0 ||
        EFI_ERROR(Smst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, EFI_SIZE_TO_PAGES(Size), &Address)))
      return 0;
    return (VOID *)(UINTN)Address;
  }
  // Outside SMM: runtime-services pages, which the firmware keeps after
  // exit-boot-services (boot-services memory is the operating system's then).
  EFI_BOOT_SERVICES *Bs = Refs->BootServices;
  // InSmm with a null Smst ends in null, so an SMM driver never gets boot-services pages in place
  // of SMRAM.
  if (Refs->InSmm || Bs == 0 || Bs->AllocatePages == 0 ||
      EFI_ERROR(Bs->AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, EFI_SIZE_TO_PAGES(Size), &Address)))
    return 0;
  return (VOID *)(UINTN)Address;
}

VOID FreeDriverPagesVia(PlatformRefs *Refs, VOID *Buffer, UINT64 Size) {
  if (Buffer == 0) return;
  EFI_SMM_SYSTEM_TABLE2 *Smst = Refs->Smst;
  if (Smst != 0) {
    // Size is turned into a page count again, so it must give the count used at allocation: 0x1001
    // bytes took 2 pages.
    if (Smst->SmmFreePages != 0) Smst->SmmFreePages((EFI_PHYSICAL_ADDRESS)(UINTN)Buffer, EFI_SIZE_TO_PAGES(Size));
  } else if (!Refs->InSmm && Refs->BootServices != 0 && Refs->BootServices->FreePages != 0) {
    Refs->BootServices->FreePages((EFI_PHYSICAL_ADDRESS)(UINTN)Buffer, EFI_SIZE_TO_PAGES(Size));
  }
}

VOID *AllocateDriverPoolVia(PlatformRefs *Refs, UINTN Size) {
  VOID *Buffer = 0;
  EFI_SMM_SYSTEM_TABLE2 *Smst = Refs->Smst;
  if (Smst != 0) {
    if (Smst->SmmAllocatePool == 0 || EFI_ERROR(Smst->SmmAllocatePool(EfiRuntimeServicesData, Size, &Buffer))) return 0;
    return Buffer;
  }
  EFI_BOOT_SERVICES *Bs = Refs->BootServices;
  if (Refs->InSmm || Bs == 0 || Bs->AllocatePool == 0 ||
      EFI_ERROR(Bs->AllocatePool(EfiRuntimeServicesData, Size, &Buffer)))
    return 0;
  return Buffer;
}

VOID FreeDriverPoolVia(PlatformRefs *Refs, VOID *Buffer) {
  if (Buffer == 0) return;
  EFI_SMM_SYSTEM_TABLE2 *Smst = Refs->Smst;
  // Pool needs no size to be freed, but a block from boot services must not reach this branch.
  if (Smst != 0) {
    if (Smst->SmmFreePool != 0) Smst->SmmFreePool(Buffer);
  } else if (!Refs->InSmm && Refs->BootServices != 0 && Refs->BootServices->FreePool != 0) {
    Refs->BootServices->FreePool(Buffer);
  }
}
