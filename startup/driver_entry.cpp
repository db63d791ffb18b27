// Image entry point of varstore_mm: library set-up, DriverInit and
// InstallServices, in the order driver_entry.h gives.
//
// Failure rules: a failure of the NvramMailBox read, the store set-up, the
// take-over, InstallServices or the completion call ends the entry with that
// status (the SMRAM-range list is freed). A missing buffer-validation
// protocol, a missing SMM runtime services table, a failed lock request or a
// failed HwErrRecSupport write do not stop the start-up.
#include "startup/driver_entry.h"

#include "mm_interfaces/comm_buffer_handler.h"
#include "platform/base_lib.h"
#include "platform/buffer_validation.h"
#include "platform/guids.h"
#include "platform/smm_services.h"
#include "startup/store_import.h"
#include "store/driver_state.h"
#include "store/name_cache.h"
#include "store/variable_read.h"
#include "write/query_variable_info.h"
#include "write/set_variable_entry.h"

namespace {

// The protocol interfaces and the configuration-table cell live for the
// platform's lifetime; they are constant-initialised.
EFI_SMM_VARIABLE_PROTOCOL gSmmVariableInterface = {
    SmmGetVariable,
    SmmGetNextVariableName,
    SmmVariableSetVariable,
    QueryVariableInfo,
};
NVRAM_INTERFACE_PROTOCOL gNvramInterface = {
    SmmGetVariable,
    SmmGetNextVariableName,
    SmmSetVariable,
    QueryVariableInfo,
};
// The 8 bytes of the RuntimeAccessControlGuid configuration table: the
// address of BypassRuntimeAccessCheck.
BYPASS_RUNTIME_ACCESS_CHECK gRuntimeAccessControl = BypassRuntimeAccessCheck;
static_assert(sizeof(gRuntimeAccessControl) == 8, "the table entry is one 8-byte address");

// Both exit-boot-services callbacks only record that boot services ended.
EFI_STATUS EFIAPI OnSmmExitBootServices(const EFI_GUID *, VOID *, EFI_HANDLE) {
  gFlags->BootServicesEnded = TRUE;
  return EFI_SUCCESS;
}
VOID EFIAPI OnExitBootServicesEvent(EFI_EVENT, VOID *) { gFlags->BootServicesEnded = TRUE; }

// Ready-to-lock: from here on lock and property requests from the boot-time
// side are refused and registration of check handlers is closed. (The
// memory-overwrite filter and the variable-policy table join this callback
// when those subsystems are part of the build.)
EFI_STATUS EFIAPI OnSmmReadyToLock(const EFI_GUID *, VOID *, EFI_HANDLE) {
  gFlags->ReadyToLockReached = TRUE;
  gVarCommServices.EndOfRegistration();
  return EFI_SUCCESS;
}

VOID FreeSmramRanges(VOID) {
  if (gPlatform->SmramRanges != 0 && gPlatform->Smst != 0 && gPlatform->Smst->SmmFreePool != 0) {
    gPlatform->Smst->SmmFreePool(gPlatform->SmramRanges);
  }
  gPlatform->SmramRanges = 0;
  gPlatform->SmramRangeCount = 0;
}

EFI_SMM_BASE2_PROTOCOL *LocateSmmBase2(VOID) {
  EFI_BOOT_SERVICES *Bs = gPlatform->BootServices;
  VOID *Interface = 0;
  if (Bs == 0 || Bs->LocateProtocol == 0 ||
      EFI_ERROR(Bs->LocateProtocol(&gEfiSmmBase2ProtocolGuid, 0, &Interface))) {
    return 0;
  }
  return (EFI_SMM_BASE2_PROTOCOL *)Interface;
}

// The SMRAM-range list lives in SMM pool: the communication-buffer checks
// consult it at run time, when boot-services memory belongs to the
// operating system and could be rewritten to hide SMRAM.
VOID ReadSmramRanges(VOID) {
  EFI_BOOT_SERVICES *Bs = gPlatform->BootServices;
  EFI_SMM_SYSTEM_TABLE2 *Smst = gPlatform->Smst;
  VOID *Interface = 0;
  if (Bs == 0 || Smst == 0 || Smst->SmmAllocatePool == 0 ||
      EFI_ERROR(Bs->LocateProtocol(&gEfiSmmAccess2ProtocolGuid, 0, &Interface)) || Interface == 0) {
    return;
  }
  EFI_SMM_ACCESS2_PROTOCOL *Access = (EFI_SMM_ACCESS2_PROTOCOL *)Interface;
  UINTN Size = 0;
  if (Access->GetCapabilities(Access, &Size, 0) != EFI_BUFFER_TOO_SMALL || Size == 0) return;
  VOID *List = 0;
  if (EFI_ERROR(Smst->SmmAllocatePool(EfiRuntimeServicesData, Size, &List)) || List == 0) return;
  UINTN Filled = Size;
  if (EFI_ERROR(Access->GetCapabilities(Access, &Filled, (EFI_SMRAM_DESCRIPTOR *)List))) {
    Smst->SmmFreePool(List);
    return;
  }
  gPlatform->SmramRanges = (EFI_SMRAM_DESCRIPTOR *)List;
  gPlatform->SmramRangeCount = (Filled < Size ? Filled : Size) / sizeof(EFI_SMRAM_DESCRIPTOR);
}

VOID LibrarySetUp(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // 1. System table and boot services.
  gPlatform->ImageHandle = ImageHandle;
  gPlatform->SystemTable = SystemTable;
  gPlatform->BootServices = SystemTable != 0 ? SystemTable->BootServices : 0;
  if (gPlatform->BootServices == 0) return;
  // 2. The SMST.
  EFI_SMM_BASE2_PROTOCOL *Base2 = LocateSmmBase2();
  EFI_SMM_SYSTEM_TABLE2 *Smst = 0;
  if (Base2 != 0 && !EFI_ERROR(Base2->GetSmstLocation(Base2, &Smst))) gPlatform->Smst = Smst;
  // 3. The SMRAM ranges.
  ReadSmramRanges();
  // 4. The HOB list.
  gPlatform->HobList = FindConfigurationTable(SystemTable->ConfigurationTable, SystemTable->NumberOfTableEntries,
                                              &gHobListGuid);
  // 5. (The certificate checks' work pool joins here with authenticated
  //    variables.)
  // 6. The buffer-validation service; the driver runs without it (the
  //    communication buffer is then never answered).
  gPlatform->BufferValidation = 0;
  VOID *Interface = 0;
  if (gPlatform->Smst != 0 && !EFI_ERROR(gPlatform->Smst->SmmLocateProtocol(&gSmmBufferValidationProtocolGuid, 0,
                                                                            &Interface))) {
    gPlatform->BufferValidation = Interface;
  }
  // 7. The DXE services table.
  gPlatform->DxeServices = (DXE_SERVICES *)FindConfigurationTable(
      SystemTable->ConfigurationTable, SystemTable->NumberOfTableEntries, &gEfiDxeServicesTableGuid);
  // 8, 9. (Variable-policy set-up and the run-time setup guard join here
  //    with those subsystems.)
  // 10. Learn when boot services end.
  BOOLEAN InSmram = FALSE;
  if (Base2 != 0 && Base2->InSmm != 0) Base2->InSmm(Base2, &InSmram);
  if (InSmram && gPlatform->Smst != 0) {
    gPlatform->Smst->SmmRegisterProtocolNotify(&gSmmExitBootServicesProtocolGuid, OnSmmExitBootServices,
                                               &gDriverEntry->ExitBootServicesRegistration);
  } else if (gPlatform->BootServices->CreateEventEx != 0) {
    gPlatform->BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnExitBootServicesEvent, 0,
                                           &gExitBootServicesEventGroupGuid, &gDriverEntry->ExitBootServicesEvent);
  }
  gDriverEntry->LibrarySetUp = TRUE;
}

// Reads the 32 bytes of NvramMailBox through the boot-time variable service.
// A shorter variable leaves the rest zero.
EFI_STATUS ReadMailBox(UINT8 *MailBox) {
  ZeroMem(MailBox, NVRAM_MAILBOX_SIZE);
  EFI_RUNTIME_SERVICES *Rt = gPlatform->SystemTable->RuntimeServices;
  if (Rt == 0 || Rt->GetVariable == 0) return EFI_NOT_FOUND;
  UINT8 Buffer[NVRAM_MAILBOX_SIZE];
  UINTN Size = sizeof(Buffer);
  UINT32 Attributes = 0;
  EFI_STATUS Status = Rt->GetVariable(u"NvramMailBox", &gNvramInterfaceGuid, &Attributes, &Size, Buffer);
  if (EFI_ERROR(Status)) return Status;
  CopyMem(MailBox, Buffer, Size < sizeof(Buffer) ? Size : sizeof(Buffer));
  return EFI_SUCCESS;
}

typedef EFI_STATUS(EFIAPI *COMPLETION_FUNCTION)(VOID);

}  // namespace

EFI_STATUS EFIAPI SmmSetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                 UINTN DataSize, const VOID *Data) {
  // (The memory-overwrite filter takes its two variables here first once it
  // is part of the build.)
  return SetVariableAndMirror(VariableName, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI SmmVariableSetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                         UINTN DataSize, const VOID *Data) {
  gFlags->UntrustedSource = FALSE;
  const EFI_STATUS Status = SmmSetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
  gFlags->UntrustedSource = TRUE;
  return Status;
}

EFI_STATUS InstallServices(VOID) {
  EFI_SMM_SYSTEM_TABLE2 *Smst = gPlatform->Smst;
  if (Smst == 0) return EFI_NOT_READY;
  // 1, 2. (The memory-overwrite lock key and the Secure Boot mode state, with
  //    its signature-service and pre-boot-end notifications, join here with
  //    those subsystems.)
  // 3. Hardware error records are supported.
  const UINT8 HwErrRecSupport[2] = {1, 0};
  (void)SetVariableEntry(u"HwErrRecSupport", &gEfiGlobalVariableGuid,
                         EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                         sizeof(HwErrRecSupport), HwErrRecSupport);
  // 4. Lock it and the PEI variable list against later writers.
  if (!gFlags->ReadyToLockReached) (void)gVarCommServices.RequestToLock(u"HwErrRecSupport", &gEfiGlobalVariableGuid);
  if (!gFlags->ReadyToLockReached) (void)gVarCommServices.RequestToLock(u"QelPeiVarStr", &gPeiVarListVariableGuid);
  // 5. The communication-buffer handler.
  EFI_STATUS Status = Smst->SmiHandlerRegister(MmCommBufferHandler, &gNvramInterfaceGuid,
                                               &gDriverEntry->CommHandlerHandle);
  if (EFI_ERROR(Status)) return Status;
  // 6. Ready-to-lock.
  (void)Smst->SmmRegisterProtocolNotify(&gSmmReadyToLockProtocolGuid, OnSmmReadyToLock,
                                        &gDriverEntry->ReadyToLockRegistration);
  // 7. The SMM protocols, on one new handle. (NvramUpdateInterface,
  //    VarCheckInterface and VariablePolicyInterface follow
  //    EFI_SMM_VARIABLE_PROTOCOL here, in that order, once part of the build;
  //    the status of the last one installed is the result.)
  gDriverEntry->ServicesHandle = 0;
  Status = Smst->SmmInstallProtocolInterface(&gDriverEntry->ServicesHandle, &gEfiSmmVariableProtocolGuid,
                                             EFI_NATIVE_INTERFACE, &gSmmVariableInterface);
  return Status;
}

EFI_STATUS DriverInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // 1.
  gPlatform->ImageHandle = ImageHandle;
  gPlatform->SystemTable = SystemTable;
  if (SystemTable == 0) return EFI_INVALID_PARAMETER;
  gPlatform->BootServices = SystemTable->BootServices;
  gPlatform->RuntimeServices = SystemTable->RuntimeServices;
  // 2. The runtime services table that receives the services.
  gPlatform->InSmm = FALSE;
  EFI_SMM_BASE2_PROTOCOL *Base2 = LocateSmmBase2();
  BOOLEAN InSmram = FALSE;
  EFI_SMM_SYSTEM_TABLE2 *Smst = 0;
  if (Base2 != 0 && !EFI_ERROR(Base2->InSmm(Base2, &InSmram)) && InSmram &&
      !EFI_ERROR(Base2->GetSmstLocation(Base2, &Smst)) && Smst != 0) {
    gPlatform->Smst = Smst;
    gPlatform->InSmm = TRUE;
    EFI_RUNTIME_SERVICES *SmmRt = (EFI_RUNTIME_SERVICES *)FindConfigurationTable(
        Smst->SmmConfigurationTable, Smst->NumberOfTableEntries, &gSmmRuntimeServicesTableGuid);
    if (SmmRt != 0) gPlatform->RuntimeServices = SmmRt;
  }
  // 3.
  EFI_STATUS Status = ReadMailBox(gStartup->MailBox);
  if (EFI_ERROR(Status)) return Status;
  // 4.
  Status = SetUpStores();
  if (EFI_ERROR(Status)) return Status;
  // 5.
  Status = TakeOverMailbox(gStartup->MailBox);
  if (EFI_ERROR(Status)) return Status;
  // 6. The take-over replaced store contents under the cache.
  if (gStore->Cache != 0) NameCacheRebuild();
  // 7. The mailbox is the boot-time driver's; the driver's own stores must
  //    not keep it.
  (void)SetVariableEntry(u"NvramMailBox", &gNvramInterfaceGuid, 0, 0, 0);
  // 8.
  Status = InstallServices();
  if (EFI_ERROR(Status)) return Status;
  // 9.
  FindPeiStoreHob();
  (void)ImportPeiVariableList();
  (void)ImportPeiStore();
  // 10.
  MirrorToBootCopies(TRUE, TRUE);
  // 11. A null completion function, or one inside SMRAM, is a malformed
  //     mailbox: calling it would crash or run SMRAM contents as code.
  const UINT64 Completion = ReadLe64(gStartup->MailBox + NVRAM_MAILBOX_COMPLETION);
  if (Completion == 0 || !BufferOutsideSmram((const VOID *)(UINTN)Completion, 1)) return EFI_INVALID_PARAMETER;
  Status = ((COMPLETION_FUNCTION)(UINTN)Completion)();
  if (EFI_ERROR(Status)) return Status;
  // 12.
  EFI_RUNTIME_SERVICES *Rt = gPlatform->RuntimeServices;
  if (Rt != 0) {
    Rt->GetVariable = SmmGetVariable;
    Rt->GetNextVariableName = SmmGetNextVariableName;
    Rt->SetVariable = SmmSetVariable;
    Rt->QueryVariableInfo = QueryVariableInfo;
  }
  // 13.
  if (gPlatform->Smst != 0) {
    gDriverEntry->InterfaceHandle = 0;
    (void)gPlatform->Smst->SmmInstallProtocolInterface(&gDriverEntry->InterfaceHandle, &gNvramInterfaceGuid,
                                                       EFI_NATIVE_INTERFACE, &gNvramInterface);
  }
  // 14.
  if (gPlatform->Smst == 0) return EFI_NOT_READY;
  return gPlatform->Smst->SmmInstallConfigurationTable(gPlatform->Smst, &gRuntimeAccessControlGuid,
                                                       &gRuntimeAccessControl, sizeof(gRuntimeAccessControl));
}

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  LibrarySetUp(ImageHandle, SystemTable);
  const EFI_STATUS Status = DriverInit(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) FreeSmramRanges();
  return Status;
}
