// varstore_mm's entry point and the service tables it publishes.
//
// Order of start-up (DriverEntry):
//   library set-up: system table, SMST, SMRAM ranges, HOB list, buffer
//   validation, DXE services, exit-boot-services notification;
//   DriverInit: runtime services table -> NvramMailBox read (stop on error)
//   -> SetUpStores (stop) -> TakeOverMailbox (stop) -> NameCacheRebuild ->
//   delete NvramMailBox -> InstallServices (stop) -> PEI import ->
//   MirrorToBootCopies(both) -> completion function (stop) -> runtime
//   services table slots -> NvramInterfaceGuid protocol -> the
//   RuntimeAccessControlGuid configuration table (its status is the result).
// SMIs and other SMM drivers can reach the driver from InstallServices on;
// callers of the runtime services table from the filling of its slots on.
#pragma once

#include "platform/system_table.h"

// EFI_SMM_VARIABLE_PROTOCOL, and the NvramInterfaceGuid protocol that has
// the same four operations in the same order.
struct EFI_SMM_VARIABLE_PROTOCOL {
  EFI_GET_VARIABLE SmmGetVariable;
  EFI_GET_NEXT_VARIABLE_NAME SmmGetNextVariableName;
  EFI_SET_VARIABLE SmmSetVariable;
  EFI_QUERY_VARIABLE_INFO SmmQueryVariableInfo;
};
typedef EFI_SMM_VARIABLE_PROTOCOL NVRAM_INTERFACE_PROTOCOL;

// The entry's own state beyond what PlatformRefs holds.
struct DriverEntryState {
  EFI_HANDLE ServicesHandle;   // the handle of the SMM protocols
  EFI_HANDLE InterfaceHandle;  // the handle of the NvramInterfaceGuid protocol
  EFI_HANDLE CommHandlerHandle;
  VOID *ExitBootServicesRegistration;
  VOID *ReadyToLockRegistration;
  EFI_EVENT ExitBootServicesEvent;
  BOOLEAN LibrarySetUp;
};
extern DriverEntryState *const gDriverEntry;

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS DriverInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS InstallServices(VOID);

// SetVariable as the runtime services table, the NvramInterfaceGuid protocol
// and the communication buffer offer it.
EFI_STATUS EFIAPI SmmSetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                 UINTN DataSize, const VOID *Data);
// SetVariable of EFI_SMM_VARIABLE_PROTOCOL: the same, marked as coming from
// another SMM driver (a trusted source for the check handlers).
EFI_STATUS EFIAPI SmmVariableSetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                         UINTN DataSize, const VOID *Data);
