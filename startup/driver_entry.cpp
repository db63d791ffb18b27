// Image entry point of varstore_mm: the library set-up, then DriverInit with
// its stores, take-over and service installation, in the order and with the
// failure rules below.
//
// Failure rules:
//   - The library set-up stops the entry when the platform reports SMRAM
//     ranges that cannot be kept (no pool for the list): every buffer
//     check would pass SMRAM for outside it.
//   - It stops the entry with EFI_INVALID_PARAMETER, before anything is
//     registered, when the HOB list reaches into SMRAM (HobListOutsideSmram).
//   - DriverInit stops at the first failure of the mailbox read, the store
//     set-up, the take-over, InstallServices or the completion call, and the
//     entry returns that status after freeing the SMRAM-range list.
//   - A failure before InstallServices leaves nothing registered; a failure
//     of the completion call leaves the SMI handler, notifications and SMM
//     protocols in place but neither fills the runtime services table nor
//     installs the NvramInterfaceGuid protocol.
//   - Nothing else stops the start-up: a missing buffer-validation protocol,
//     SMM runtime services table or DXE services, a failed HwErrRecSupport
//     write, a work pool that could not be allocated.
#include "startup/driver_entry.h"

#include "auth/secure_boot_lifecycle.h"
#include "auth/work_pool.h"
#include "mm_interfaces/comm_buffer_handler.h"
#include "mm_interfaces/memory_overwrite_control.h"
#include "mm_interfaces/policy_comm_handler.h"
#include "mm_interfaces/variable_check.h"
#include "mm_interfaces/variable_policy.h"
#include "platform/base_lib.h"
#include "platform/buffer_validation.h"
#include "platform/dxe_services.h"
#include "platform/guids.h"
#include "platform/hob.h"
#include "platform/platform_refs.h"
#include "protections/nvlock.h"
#include "protections/runtime_setup_guard.h"
#include "startup/store_import.h"
#include "startup/variable_services.h"
#include "startup/varstore_context.h"
#include "store/driver_state.h"
#include "store/name_cache.h"
#include "store/variable_read.h"
#include "write/nvram_update.h"
#include "write/query_variable_info.h"
#include "write/set_variable_entry.h"

namespace {

// The 8-byte cell published as the RuntimeAccessControlGuid configuration
// table: the address of BypassRuntimeAccessCheck.
BYPASS_RUNTIME_ACCESS_CHECK gBypassRuntimeAccessCheckCell = BypassRuntimeAccessCheck;

// Both exit-boot-services callbacks record that boot services ended, and
// both switch to run time: each is the platform's own signal that the
// operating system has the machine, while the communication-buffer message
// depends on the boot-time driver sending it (and outside SMM there is no
// communication buffer at all, so without the switch the operating system
// would see and write boot-service-only variables).
EFI_STATUS EFIAPI SmmExitBootServicesCallback(const EFI_GUID *, VOID *, EFI_HANDLE) {
  gFlags->BootServicesEnded = TRUE;
  SwitchToRuntime();
  return EFI_SUCCESS;
}
VOID EFIAPI BootExitBootServicesCallback(EFI_EVENT, VOID *) {
  gFlags->BootServicesEnded = TRUE;
  SwitchToRuntime();
}

VOID FreeSmramRanges(VOID) {
  if (gPlatform->SmramRanges == 0) return;
  if (gStartup->SmramRangesInSmram && gPlatform->Smst != 0) {
    gPlatform->Smst->SmmFreePool(gPlatform->SmramRanges);
  } else if (gPlatform->BootServices != 0) {
    gPlatform->BootServices->FreePool(gPlatform->SmramRanges);
  }
  gPlatform->SmramRanges = 0;
  gPlatform->SmramRangeCount = 0;
}

// The SMRAM ranges, for the buffer checks. The list is kept in SMRAM when the
// SMST is known: the checks run at OS run time, when boot-services memory
// belongs to the operating system and must not decide what SMRAM is.
// An error when the platform reports SMRAM but the list cannot be kept: the
// checks would then take every buffer, SMRAM included, for outside it.
EFI_STATUS LoadSmramRanges(VOID) {
  EFI_BOOT_SERVICES *Bs = gPlatform->BootServices;
  VOID *Interface = 0;
  if (Bs == 0 || EFI_ERROR(Bs->LocateProtocol(&gEfiSmmAccess2ProtocolGuid, 0, &Interface)) || Interface == 0)
    return EFI_SUCCESS;
  EFI_SMM_ACCESS2_PROTOCOL *Access = (EFI_SMM_ACCESS2_PROTOCOL *)Interface;
  UINTN Size = 0;
  EFI_STATUS Status = Access->GetCapabilities(Access, &Size, 0);
  if (Status != EFI_BUFFER_TOO_SMALL || Size == 0) return EFI_SUCCESS;
  VOID *List = 0;
  EFI_SMM_SYSTEM_TABLE2 *Smst = gPlatform->Smst;
  if (Smst != 0) {
    if (EFI_ERROR(Smst->SmmAllocatePool(EfiRuntimeServicesData, Size, &List))) return EFI_OUT_OF_RESOURCES;
    gStartup->SmramRangesInSmram = TRUE;
  } else {
    if (EFI_ERROR(Bs->AllocatePool(EfiBootServicesData, Size, &List))) return EFI_OUT_OF_RESOURCES;
    gStartup->SmramRangesInSmram = FALSE;
  }
  gPlatform->SmramRanges = (EFI_SMRAM_DESCRIPTOR *)List;
  Status = Access->GetCapabilities(Access, &Size, gPlatform->SmramRanges);
  if (EFI_ERROR(Status)) {
    FreeSmramRanges();
    return Status;
  }
  gPlatform->SmramRangeCount = Size / sizeof(EFI_SMRAM_DESCRIPTOR);
  return EFI_SUCCESS;
}

EFI_SMM_BASE2_PROTOCOL *LocateSmmBase2(VOID) {
  VOID *Interface = 0;
  EFI_BOOT_SERVICES *Bs = gPlatform->BootServices;
  if (Bs == 0 || EFI_ERROR(Bs->LocateProtocol(&gEfiSmmBase2ProtocolGuid, 0, &Interface))) return 0;
  return (EFI_SMM_BASE2_PROTOCOL *)Interface;
}

// Whether every HOB of the list, from its first header to the end HOB, lies
// wholly outside SMRAM. Start-up reads the list and writes the hand-over HOB
// in it; the list's address comes from the system table, outside SMRAM, so a
// list that reaches into SMRAM would let code outside SMM choose SMRAM bytes
// for start-up to import and overwrite. Each header is checked before it is
// read and each HOB before the walk steps over it, so the check itself reads
// nothing inside SMRAM. The walk ends where every later walk of the list
// ends (FindGuidHob): at the end HOB or at a HOB shorter than its header.
BOOLEAN HobListOutsideSmram(const VOID *List) {
  const UINT8 *At = (const UINT8 *)List;
  for (;;) {
    if (!BufferOutsideSmram(At, sizeof(EFI_HOB_GENERIC_HEADER))) return FALSE;
    const EFI_HOB_GENERIC_HEADER *Hob = (const EFI_HOB_GENERIC_HEADER *)At;
    if (Hob->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Hob->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) return TRUE;
    if (!BufferOutsideSmram(At, Hob->HobLength)) return FALSE;
    At += Hob->HobLength;
  }
}

VOID *SystemConfigurationTable(const EFI_GUID *Guid) {
  EFI_SYSTEM_TABLE *St = gPlatform->SystemTable;
  return St == 0 ? 0 : FindConfigurationTable(St->ConfigurationTable, St->NumberOfTableEntries, Guid);
}

}  // namespace

EFI_STATUS LibrarySetUp(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // 1.
  gPlatform->ImageHandle = ImageHandle;
  gPlatform->SystemTable = SystemTable;
  gPlatform->BootServices = SystemTable->BootServices;
  // 2. SMM base 2 and the SMST.
  EFI_SMM_BASE2_PROTOCOL *Base2 = LocateSmmBase2();
  BOOLEAN InSmm = FALSE;
  if (Base2 != 0) {
    EFI_SMM_SYSTEM_TABLE2 *Smst = 0;
    if (!EFI_ERROR(Base2->GetSmstLocation(Base2, &Smst))) gPlatform->Smst = Smst;
    if (EFI_ERROR(Base2->InSmm(Base2, &InSmm))) InSmm = FALSE;
  }
  // Where the driver's memory comes from follows this answer: an image that
  // runs in SMM but got no SMST allocates nothing (never boot-services
  // memory, which code outside SMM can read and change).
  gPlatform->InSmm = InSmm;
  // 3. The SMRAM ranges. Without them the start-up stops here, before
  //    anything is registered.
  EFI_STATUS Ranges = LoadSmramRanges();
  if (EFI_ERROR(Ranges)) return Ranges;
  // 4. The HOB list. One that reaches into SMRAM stops the start-up: going
  //    on as without a list would take the whole main store from the
  //    boot-time driver's memory (memory-only), and a corrupt or planted
  //    list pointer is no ground to run a variable service on.
  gPlatform->HobList = SystemConfigurationTable(&gHobListGuid);
  if (gPlatform->HobList != 0 && !HobListOutsideSmram(gPlatform->HobList)) {
    gPlatform->HobList = 0;
    return EFI_INVALID_PARAMETER;
  }
  // 5. The certificate check's work pool: allocated once from SMRAM, its
  //    header written afresh on every entry. A failed allocation does not
  //    stop the start-up (only a lost SMRAM-range list does): without a pool
  //    every allocation of the check fails, so every X.509 certificate
  //    offered to a key database is refused, which fails safe.
  if (gWorkPool->Region == 0) gWorkPool->Region = (UINT8 *)AllocateDriverPoolVia(gPlatform, WORK_POOL_SIZE);
  if (gWorkPool->Region != 0) PoolInitialize(gWorkPool->Region);
  // 6. The buffer-validation service; none is allowed.
  gPlatform->BufferValidation = 0;
  if (gPlatform->Smst != 0) {
    VOID *Interface = 0;
    if (!EFI_ERROR(gPlatform->Smst->SmmLocateProtocol(&gSmmBufferValidationProtocolGuid, 0, &Interface)))
      gPlatform->BufferValidation = Interface;
  }
  // 7. The DXE services.
  gPlatform->DxeServices = (DXE_SERVICES *)SystemConfigurationTable(&gEfiDxeServicesTableGuid);
  // 8. Variable-policy set-up, once: the engine reads variables through
  //    SmmGetVariable (which makes it initialised), its check is the first
  //    check handler, and the "VCPC" SMI handler is registered. A failed
  //    registration leaves the engine reachable through its SMM protocol and
  //    does not stop the start-up.
  if (gPolicy->GetVariable == 0) {
    InitVariablePolicy(SmmGetVariable);
    RegisterSetVariableCheckHandler(ValidateSetVariable);
    if (!gVarCheck->RegistrationClosed) RegisterSetVariableCheckHandler(RuntimeSetupGuard);
    if (gPlatform->Smst != 0) {
      EFI_HANDLE PolicyDispatch = 0;
      gPlatform->Smst->SmiHandlerRegister(PolicyCommHandler, &gPolicyCommHandlerGuid, &PolicyDispatch);
    }
  }
  // 9. The run-time setup guard as the second check handler, while
  //    registration is open (it is at a first start-up), and the platform's
  //    password settings, copied into SMRAM now that the HOB list is known
  //    to lie outside it.
  //    (Registered with the policy check, once per driver: see step 8.)
  NvLockLoadSettings(gPlatform->HobList);
  // 10. The exit-boot-services notification.
  if (InSmm && gPlatform->Smst != 0) {
    VOID *Registration = 0;
    gPlatform->Smst->SmmRegisterProtocolNotify(&gSmmExitBootServicesProtocolGuid, SmmExitBootServicesCallback,
                                               &Registration);
  } else if (gPlatform->BootServices != 0 && gPlatform->BootServices->CreateEventEx != 0) {
    EFI_EVENT Event = 0;
    gPlatform->BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, BootExitBootServicesCallback, 0,
                                           &gExitBootServicesEventGroupGuid, &Event);
  }
  return EFI_SUCCESS;
}

EFI_STATUS InstallServices(VOID) {
  EFI_SMM_SYSTEM_TABLE2 *Smst = gPlatform->Smst;
  // Outside SMM there is no SMST and so no SMI handler, SMM notification or
  // SMM protocol to install; the services reach their callers through the
  // runtime services table alone (DriverInit step 12).
  if (Smst == 0 && gPlatform->InSmm) return EFI_NOT_READY;
  // 1. No MOR-lock key survives into this boot.
  MorClearLockKey();
  // 2. The Secure Boot mode state, then (only when it loaded) the binding of
  //    the signature service and the end-of-pre-boot notification. Its
  //    failure does not stop the start-up: authenticated writes then stay
  //    refused for the whole run.
  StartSecureBoot();
  // 3. HwErrRecSupport = 1; its status is ignored.
  const UINT16 HwErrRecSupport = 1;
  SetVariableEntry(u"HwErrRecSupport", &gEfiGlobalVariableGuid,
                   EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                   sizeof(HwErrRecSupport), &HwErrRecSupport);
  // 4. Lock HwErrRecSupport, then QelPeiVarStr, through the variable-lock
  //    front end while ready-to-lock has not been reached; a failed lock
  //    does not stop the start-up.
  if (!gFlags->ReadyToLockReached) gVarCommServices.RequestToLock(u"HwErrRecSupport", &gEfiGlobalVariableGuid);
  if (!gFlags->ReadyToLockReached) gVarCommServices.RequestToLock(u"QelPeiVarStr", &gPeiVarListVariableGuid);
  if (Smst == 0) return EFI_SUCCESS;
  // 5. The communication-buffer handler. Stops on error.
  EFI_HANDLE Dispatch = 0;
  EFI_STATUS Status = Smst->SmiHandlerRegister(MmCommBufferHandler, &gNvramInterfaceGuid, &Dispatch);
  if (EFI_ERROR(Status)) return Status;
  // 6. Ready-to-lock: the MOR filter armed, policy and check registration
  //    closed, requests from outside untrusted from then on.
  VOID *Registration = 0;
  Smst->SmmRegisterProtocolNotify(&gSmmReadyToLockProtocolGuid, OnReadyToLock, &Registration);
  // 7. The SMM protocols, on one new handle, in this order: the SMM variable
  //    protocol, the NVRAM update interface, the variable check interface,
  //    then the variable policy interface with its subsystem. The last
  //    status is the result.
  EFI_HANDLE Handle = 0;
  Status = Smst->SmmInstallProtocolInterface(&Handle, &gEfiSmmVariableProtocolGuid, EFI_NATIVE_INTERFACE,
                                             &gSmmVariableProtocol);
  Status = Smst->SmmInstallProtocolInterface(&Handle, &gNvramUpdateGuid, EFI_NATIVE_INTERFACE, &gNvramUpdateInterface);
  Status = Smst->SmmInstallProtocolInterface(&Handle, &gVarCheckInterfaceGuid, EFI_NATIVE_INTERFACE, &gVarCheckInterface);
  Status = Smst->SmmInstallProtocolInterface(&Handle, &gVariablePolicyInterfaceGuid, EFI_NATIVE_INTERFACE,
                                             (VOID *)&gVariablePolicyProtocol);
  return Status;
}

EFI_STATUS DriverInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  // 1.
  gPlatform->SystemTable = SystemTable;
  gPlatform->BootServices = SystemTable->BootServices;
  gPlatform->RuntimeServices = SystemTable->RuntimeServices;
  // 2. In SMM the services go into the SMM runtime services table when the
  //    SMST has one, and status codes go through the SMM protocol.
  //    InSmm keeps the platform's answer even when the SMST cannot be had:
  //    such a run has no memory and stops at the store set-up, rather than
  //    taking the boot-services route of a run outside SMM.
  EFI_SMM_BASE2_PROTOCOL *Base2 = LocateSmmBase2();
  gPlatform->InSmm = FALSE;
  if (Base2 != 0) {
    BOOLEAN InSmm = FALSE;
    EFI_SMM_SYSTEM_TABLE2 *Smst = 0;
    if (EFI_ERROR(Base2->InSmm(Base2, &InSmm))) InSmm = FALSE;
    gPlatform->InSmm = InSmm;
    if (InSmm && !EFI_ERROR(Base2->GetSmstLocation(Base2, &Smst)) && Smst != 0) {
      gPlatform->Smst = Smst;
      VOID *SmmRuntime =
          FindConfigurationTable(Smst->SmmConfigurationTable, Smst->NumberOfTableEntries, &gSmmRuntimeServicesTableGuid);
      if (SmmRuntime != 0) gPlatform->RuntimeServices = (EFI_RUNTIME_SERVICES *)SmmRuntime;
    }
  }
  // 3. NvramMailBox through the boot-time GetVariable. Stops on error.
  ZeroMem(gStartup->Mailbox, sizeof(gStartup->Mailbox));
  UINTN Size = sizeof(gStartup->Mailbox);
  UINT32 Attributes = 0;
  EFI_RUNTIME_SERVICES *BootRuntime = SystemTable->RuntimeServices;
  if (BootRuntime == 0 || BootRuntime->GetVariable == 0) return EFI_NOT_FOUND;
  EFI_STATUS Status = BootRuntime->GetVariable(u"NvramMailBox", &gNvramInterfaceGuid, &Attributes, &Size,
                                               gStartup->Mailbox);
  if (EFI_ERROR(Status)) return Status;
  // 4. The stores. Stops on error.
  Status = SetUpStores();
  if (EFI_ERROR(Status)) return Status;
  // 5. The boot-time copies. Stops on error.
  Status = TakeOverMailbox();
  if (EFI_ERROR(Status)) return Status;
  // 6.
  NameCacheRebuild();
  // 7. The mailbox has served; it goes from the driver's own stores.
  SetVariableEntry(u"NvramMailBox", &gNvramInterfaceGuid, 0, 0, 0);
  // 8. Handlers, notifications and SMM protocols. Stops on error.
  Status = InstallServices();
  if (EFI_ERROR(Status)) return Status;
  // 9. What the PEI phase recorded.
  FindPeiStoreHob();
  ImportPeiVariableList();
  ImportPeiStore();
  // 10. Both stores to the boot-time copies.
  MirrorToBootCopies(TRUE, TRUE);
  // 11. The boot-time driver's completion function. Stops on error; a
  //     mailbox without one cannot complete the hand-over.
  EFI_STATUS(EFIAPI * Completion)(VOID) =
      (EFI_STATUS(EFIAPI *)(VOID))(UINTN)ReadLe64(gStartup->Mailbox + NVRAM_MAILBOX_COMPLETION);
  // Nor can one that points into SMRAM: calling it would run SMRAM contents
  // chosen by code outside SMM.
  if (Completion == 0 || !BufferOutsideSmram((const VOID *)(UINTN)Completion, 1)) return EFI_INVALID_PARAMETER;
  Status = Completion();
  if (EFI_ERROR(Status)) return Status;
  // 12. The runtime services table.
  EFI_RUNTIME_SERVICES *Rt = gPlatform->RuntimeServices;
  Rt->GetVariable = SmmGetVariable;
  Rt->GetNextVariableName = SmmGetNextVariableName;
  Rt->SetVariable = SmmSetVariable;
  Rt->QueryVariableInfo = QueryVariableInfo;
  // 13. The NvramInterfaceGuid protocol on a handle of its own; status ignored.
  if (gPlatform->Smst != 0) {
    EFI_HANDLE Handle = 0;
    gPlatform->Smst->SmmInstallProtocolInterface(&Handle, &gNvramInterfaceGuid, EFI_NATIVE_INTERFACE,
                                                 &gNvramInterfaceProtocol);
  }
  // 14. The run-time access switch for other SMM agents; its status is the
  //     entry's.
  //     Outside SMM there are no SMM agents and no SMM table to hold it.
  if (gPlatform->Smst == 0) return gPlatform->InSmm ? EFI_NOT_READY : EFI_SUCCESS;
  return gPlatform->Smst->SmmInstallConfigurationTable(gPlatform->Smst, &gRuntimeAccessControlGuid,
                                                       &gBypassRuntimeAccessCheckCell,
                                                       sizeof(gBypassRuntimeAccessCheckCell));
}

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  VarstoreContextPrepare();
  EFI_STATUS Status = LibrarySetUp(ImageHandle, SystemTable);
  if (!EFI_ERROR(Status)) Status = DriverInit(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) FreeSmramRanges();
  return Status;
}
