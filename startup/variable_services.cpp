#include "startup/variable_services.h"

#include "startup/store_import.h"
#include "store/driver_state.h"
#include "store/variable_read.h"
#include "write/query_variable_info.h"

EFI_SMM_VARIABLE_PROTOCOL gSmmVariableProtocol = {SmmGetVariable, SmmGetNextVariableName, SmmVariableSetVariable,
                                                  QueryVariableInfo};
EFI_SMM_VARIABLE_PROTOCOL gNvramInterfaceProtocol = {SmmGetVariable, SmmGetNextVariableName, SmmSetVariable,
                                                     QueryVariableInfo};

EFI_STATUS EFIAPI SmmSetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                 UINTN DataSize, const VOID *Data) {
  // The memory-overwrite filter takes the two MOR variables first; it is not
  // part of this build yet, so every request goes on as if it had answered
  // EFI_UNSUPPORTED.
  return SetVariableAndMirror(VariableName, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI SmmVariableSetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                         UINTN DataSize, const VOID *Data) {
  // Requests of other SMM drivers are told apart from the others by the check
  // handlers: UntrustedSource is 0 exactly while one runs.
  gFlags->UntrustedSource = FALSE;
  EFI_STATUS Status = SmmSetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
  gFlags->UntrustedSource = TRUE;
  return Status;
}
