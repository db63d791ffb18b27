// The Secure Boot mode machine: the three SetVariable hooks that guard the
// Secure Boot setup variable, carry out key-variable writes and keep the
// mode variables read-only, and the writes that move the mode.
//
// Hook order in SetVariableHooks (startup/hook_tables.cpp): after the
// setup-password protections, GuardSecureBootSetup, WriteKeyVariable,
// GuardModeVariables, then the platform's set hook. Each returns
// EFI_UNSUPPORTED to leave the request to the rest of the chain.
//
// The mode moves only on PK writes:
//   Setup    + PK enrolled -> User   ("DeploymentModeNv" = 0, "SetupMode" = 0)
//   User     + PK deleted  -> Setup  ("DeploymentModeNv" = 1, "SetupMode" = 1)
//   Audit    + PK enrolled -> Deployed asked: EFI_INVALID_PARAMETER, PK stays
//   Deployed + PK deleted  -> Setup asked:    EFI_INVALID_PARAMETER, deletion stays
// The driver's own state writes go to SetVariableCore directly, so the guard
// of the mode variables never filters them.
#pragma once

#include "platform/uefi_base.h"

// CMOS register whose bit 0x04 lets "SecureBootSetup" be written freely
// (the board's override), read through the index/data ports.
#define SECURE_BOOT_CMOS_INDEX_PORT 0x70u
#define SECURE_BOOT_CMOS_DATA_PORT 0x71u
#define SECURE_BOOT_CMOS_REGISTER 0x78u
#define SECURE_BOOT_CMOS_SETUP_UNLOCKED 0x04u

// "SecureBootSetup" (SecureBootVendorGuid): with the CMOS override bit set,
// passed on; otherwise only during the pre-boot phase, only while one of the
// first group of access checks holds, and only with exactly 7 bytes (passed
// on); every other write EFI_WRITE_PROTECTED. Other variables: passed on.
EFI_STATUS GuardSecureBootSetup(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                UINTN DataSize, const VOID *Data);

// PK, KEK, the signature databases and the OS-recovery variables: written
// through SetVariableCore (which runs the authenticated-write check), then
// the vendor-key and mode state follow (see above). Private variables are
// passed on.
EFI_STATUS WriteKeyVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                            UINTN DataSize, const VOID *Data);

// The read-only Secure Boot names under EFI_GLOBAL_VARIABLE,
// "DeploymentModeNv" and "VendorKeysNv": EFI_WRITE_PROTECTED once the
// pre-boot phase is over or once the variable exists; before that passed on,
// so that other firmware may create each one once.
EFI_STATUS GuardModeVariables(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                              UINTN DataSize, const VOID *Data);

// Moves SecureBootMode to NewMode as the table above allows (from User or
// Setup only; Audit and Deployed: EFI_INVALID_PARAMETER, nothing written).
EFI_STATUS ChangeMode(UINT8 NewMode);

// "DeploymentModeNv" = Mode (NV+BS+RT) through SetVariableCore;
// SecureBootMode follows only on success. The write's status.
EFI_STATUS WriteDeploymentMode(UINT8 Mode);

// A one-byte variable under EFI_GLOBAL_VARIABLE: changed in place when it
// exists with exactly one byte in the volatile store (where these variables
// live); otherwise written through SetVariableCore, one byte, with the
// attributes of the copy that exists (a flash store's image is never changed
// behind the flash) or, for a new one, BS+RT.
EFI_STATUS WriteGlobalByte(const CHAR16 *Name, UINT8 Value);

// Start-up, after the mode state is loaded: a stored "DeploymentModeNv" that
// says Setup Mode while a PK is enrolled, or User Mode while none is, is
// written again to agree with the PK. A PK write and the mode write after it
// are two flash writes; a power cut between them must not leave the platform
// in User Mode without a PK or in Setup Mode with one. An absent
// "DeploymentModeNv" (User Mode by rule), Audit and Deployed Mode are left
// as they are. The rewrite's status (EFI_SUCCESS when nothing was needed).
EFI_STATUS ReconcileModeWithPlatformKey(VOID);
