#include "startup/variable_services.h"

#include "mm_interfaces/memory_overwrite_control.h"
#include "mm_interfaces/variable_check.h"
#include "platform/base_lib.h"
#include "platform/guids.h"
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
  // NvramMailBox names the boot-time buffers and the completion function
  // that the next start-up takes over and calls from SMM. Only the boot-time
  // driver sets it, before this driver starts; start-up deletes it through
  // SetVariableEntry. No interface that reaches here (communication buffer,
  // SMM variable protocol, NvramInterfaceGuid protocol, runtime services
  // table) may write it, in any phase: a copy planted in the stores would
  // outlive the boot and be read by the next start-up.
  if (VariableName != 0 && VendorGuid != 0 && GuidEqual(VendorGuid, &gNvramInterfaceGuid) &&
      StrCmp16(VariableName, u"NvramMailBox") == 0) {
    return EFI_WRITE_PROTECTED;
  }
  // The memory-overwrite filter takes the two MOR variables first; whatever
  // it does not handle (EFI_UNSUPPORTED) is an ordinary write.
  EFI_STATUS Status = MorFilter(VariableName, VendorGuid, Attributes, DataSize, Data);
  if (Status != EFI_UNSUPPORTED) return Status;
  return SetVariableAndMirror(VariableName, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI SmmVariableSetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                         UINTN DataSize, const VOID *Data) {
  // Requests of other SMM drivers are told apart from the others by the check
  // handlers: UntrustedSource is 0 exactly while one runs.
  gVarCheckInterface.UntrustedSource = 0;
  EFI_STATUS Status = SmmSetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
  gVarCheckInterface.UntrustedSource = 1;
  return Status;
}
