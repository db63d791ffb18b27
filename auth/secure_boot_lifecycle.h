// The Secure Boot state's lifecycle: its step of the driver's start-up and
// the end of the pre-boot phase it waits for.
//
// Both write through the SetVariable core, so this file sits above write/,
// beside the mode machine (auth/secure_boot_mode.*). The state itself and
// the questions the write engine asks of it (auth/secure_boot_state.*) sit
// below write/ and never write.
#pragma once

#include "platform/uefi_base.h"

// The Secure Boot step of the start-up: LoadModeState, then the stored mode
// made to agree with the stored PK (ReconcileModeWithPlatformKey,
// auth/secure_boot_mode.h); only when LoadModeState succeeded, binds the
// signature service if it is installed already (else registers
// BindSignatureService for its installation) and registers EndPreBootPhase
// for the end-of-pre-boot protocol. LoadModeState's status (the start-up
// goes on whatever it is).
EFI_STATUS StartSecureBoot(VOID);

// Notification callback (EFI_SMM_NOTIFY_FN) of the end-of-pre-boot
// protocol: ends the pre-boot phase for good and writes
// "AuthVarPreBootPhase" = 0 (volatile, BS+RT) through the SetVariable core;
// EFI_SUCCESS whatever the write returned.
EFI_STATUS EFIAPI EndPreBootPhase(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
