// RuntimeSetupGuard: after the end of boot services, the six setup variables
// below refuse writes with EFI_WRITE_PROTECTED, whatever the attributes or
// size (deletions too). It is a SetVariable check handler
// (mm_interfaces/variable_check.h) that start-up registers right after the
// variable-policy check; the check passes EFI_WRITE_PROTECTED over for
// trusted requests (other SMM drivers through the SMM variable protocol), so
// only untrusted writers are refused.
//
//   "SetupVolatileData", "InitSetupVariable", "SetupCpuFeatures"  SetupVariableGuid
//   "BoardInfoSetup"        {1E785E1A-8EC4-49E4-8275-FBBDEDED18E7}
//   "CpuSetupVolatileData"  {B08F97FF-E6E8-4193-A997-5E9E9B0ADB32}
//   "SecureBootEnable"      {F0A30BC7-AF08-4556-99C4-001009C93A44}
#pragma once

#include "platform/uefi_base.h"

EFI_STATUS EFIAPI RuntimeSetupGuard(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                    UINTN DataSize, const VOID *Data);
