// The variable services start-up publishes, the SetVariable entries of the
// SMM interfaces, and the driver's entry sequence.
#pragma once

#include "platform/smm_services.h"

// SetVariable of the runtime services table, the NvramInterfaceGuid protocol
// and the communication buffer: the memory-overwrite filter first, then
// SetVariableAndMirror. NvramMailBox under NvramInterfaceGuid is
// EFI_WRITE_PROTECTED here, whatever the attributes and the phase.
EFI_STATUS EFIAPI SmmSetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                 UINTN DataSize, const VOID *Data);
// SetVariable of EFI_SMM_VARIABLE_PROTOCOL: SmmSetVariable with
// UntrustedSource cleared while it runs.
EFI_STATUS EFIAPI SmmVariableSetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                         UINTN DataSize, const VOID *Data);

// The protocol instances installed at start-up.
extern EFI_SMM_VARIABLE_PROTOCOL gSmmVariableProtocol;    // EFI_SMM_VARIABLE_PROTOCOL
extern EFI_SMM_VARIABLE_PROTOCOL gNvramInterfaceProtocol;  // NvramInterfaceGuid

// The steps of the entry (driver_entry.cpp), in the order DriverEntry runs
// them; exposed for tests of their failure rules.
EFI_STATUS LibrarySetUp(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS DriverInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS InstallServices(VOID);
