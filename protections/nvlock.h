// The NvLock: a locked/unlocked state that the boot-time side and the SMM
// side of this image share through the volatile variable "NvLockMailbox"
// (NvLockMailboxGuid, u64: 1 locked, 0 unlocked, attributes 0x2), and the
// setup-password variables that lock, unlock and change it.
//
//   - NvLockHook is the first SetVariable hook (write/set_variable_entry.h).
//     With the feature switch of "Setup" (byte 3207) off, only the four
//     password variables are answered (EFI_NOT_STARTED). With it on, the
//     mailbox may not be given runtime access, unlock offers go to
//     PasswordEntryHook, new passwords are stored into "QELKSUSetup" while
//     unlocked (NVLOCK_STATUS_HANDLED: dealt with, never stored), and, once
//     the write filter is armed (VAR_COMM_ENABLE_NV_LOCK) while locked, only
//     writes NvLockWriteFilter lets pass reach the preserved variables.
//   - The SMM side locks on its first hooked write at run time and from then
//     on stops reading the mailbox (RuntimeLocked): at run time only a
//     correct password unlocks it, and only for this run.
//   - Three failed offers while locked and no offer is considered until the
//     platform resets.
//   - Other SMM code may suspend the enforcement (SetNvLockEnforcement,
//     published as the NvLockEnforcementTableGuid configuration table) and
//     read or change NvLockFilterOption (NvLockOptionTableGuid, 1 byte).
//   - Outside SMM the image registers the three protocol notifications that
//     platform code uses to lock and unlock.
#pragma once

#include "platform/uefi_base.h"
#include "protections/setup_password.h"

// The status with which a password variable that was dealt with here comes
// back to its writer; the variable is not stored.
#define NVLOCK_STATUS_HANDLED 0x800000000000005FULL

#define NVLOCK_FEATURE_UNREAD 0xFFu
#define NVLOCK_SETUP_READ_SIZE 3373u
#define NVLOCK_SETUP_FEATURE_BYTE 3207u
#define NVLOCK_MAX_UNLOCK_FAILURES 3u

struct NvLockState {
  UINT8 Feature;  // NVLOCK_FEATURE_UNREAD at start; 0 off, else on
  BOOLEAN Locked;
  BOOLEAN RuntimeLocked;
  BOOLEAN Suspended;
  UINT8 FilterOption;  // 1 at start; published, other SMM code may change it
  UINT16 UnlockFailures;
  BOOLEAN BootSetUpDone;
  BOOLEAN EnforcementTableInstalled;
  BOOLEAN OptionTableInstalled;
  PasswordSettings Settings;  // from the platform at start-up
  UINT8 SetupReadBuffer[NVLOCK_SETUP_READ_SIZE];  // the feature switch's read of "Setup"
};
extern NvLockState *const gNvLock;

// The start values (Feature unread, FilterOption 1, the rest 0).
VOID NvLockStateReset(NvLockState *State);

// Reads the platform's password settings (called once by start-up).
VOID NvLockLoadSettings(const VOID *HobList);

// The SetVariable through which Lock and Unlock write the mailbox in SMM: the
// driver's own SmmSetVariable (startup/hook_tables.cpp), so that an SMM run
// never calls the boot-time variable service. Outside SMM the system table's
// runtime SetVariable is used.
extern const EFI_SET_VARIABLE gNvLockMailboxWriter;

EFI_STATUS NvLockHook(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize,
                      const VOID *Data);
EFI_STATUS PasswordEntryHook(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                             UINTN DataSize, const VOID *Data);

// Locked = 1 / 0 and the mailbox written; the write's error, else EFI_SUCCESS.
EFI_STATUS NvLockLock(VOID);
EFI_STATUS NvLockUnlock(VOID);

// EFI_SUCCESS for a write that may go on while locked and armed, else the
// refusal (EFI_WRITE_PROTECTED, or EFI_DEVICE_ERROR when the current
// "MonotonicCounter" cannot be read).
EFI_STATUS NvLockWriteFilter(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                             UINTN DataSize, const VOID *Data);

// Suspended = !Enable; always EFI_SUCCESS. Other SMM code calls it through
// the NvLockEnforcementTableGuid configuration table (8 bytes: its address).
typedef EFI_STATUS(EFIAPI *SET_NVLOCK_ENFORCEMENT)(BOOLEAN Enable);
EFI_STATUS EFIAPI SetNvLockEnforcement(BOOLEAN Enable);

// The boot-time side's notifications (EFI_EVENT_NOTIFY).
VOID EFIAPI NvLockTriggerNotify(EFI_EVENT Event, VOID *Context);   // NvLockTriggerGuid: lock
VOID EFIAPI PasswordCheckNotify(EFI_EVENT Event, VOID *Context);   // PasswordCheckGuid: unlock without passwords
VOID EFIAPI NvLockReleaseNotify(EFI_EVENT Event, VOID *Context);   // NvLockReleaseGuid: unlock
