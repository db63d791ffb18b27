// The TCG memory-overwrite request and its lock as a filter in front of
// SetVariable, and the ready-to-lock handler that arms it.
//
//   "MemoryOverwriteRequestControl"      0x00, 0x01 or 0x11 (attributes 0x7, 1 byte)
//   "MemoryOverwriteRequestControlLock"  0 unlocked, 1 locked, 2 locked with an 8-byte key
//
// The lock state and the key live in SMRAM only, so they last until the
// platform resets; every boot's ready-to-lock writes the lock variable back
// to 0. Before ready-to-lock the filter lets every write through.
//
// The key is a secret of the caller that set it: it is compared in constant
// time, zeroed after every comparison whatever the outcome (so a wrong key
// leaves the lock with no key that opens it), zeroed at start-up, and never
// reported anywhere.
//
// A lock-variable write that the filter makes itself (the 2 of a key lock,
// the 0 of the matching key) changes the lock state only when it succeeds:
// a failed key lock leaves the lock open and the key cleared, a failed
// unlock leaves the lock held (its key is spent all the same), so the state
// always agrees with what the caller was told.
#pragma once

#include "platform/uefi_base.h"

#define MOR_LOCK_KEY_SIZE 8

struct MorState {
  BOOLEAN FilterActive;  // set by ready-to-lock
  BOOLEAN Locked;        // with or without key
  UINT8 Key[MOR_LOCK_KEY_SIZE];  // the caller's key while locked with one, else 0
};
extern MorState *const gMor;

// What the filter and the ready-to-lock handler reach in the layers above and
// beside this one; bound in startup/hook_tables.cpp.
typedef EFI_STATUS (*MOR_SET_VARIABLE_FN)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                         UINT32 Attributes, UINTN DataSize, const VOID *Data);
typedef EFI_STATUS (*MOR_POLICY_LOCK_FN)(VOID);
struct MorServices {
  // The write path behind the filter: the entry path and the update of the
  // boot-time store copies.
  MOR_SET_VARIABLE_FN SetVariableAndMirror;
  // Closes the variable-policy table against further registrations.
  MOR_POLICY_LOCK_FN LockVariablePolicy;
};
extern const MorServices gMorServices;

// EFI_UNSUPPORTED: not a write the filter handles, the normal write goes
// ahead. Any other status is final.
EFI_STATUS MorFilter(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize,
                     const VOID *Data);

// Start-up's clearing of the key cell.
VOID MorClearLockKey(VOID);

// Notification on the SMM ready-to-lock protocol, in this order: the
// ReadyToLockReached flag, the lock variable written 0, the request variable
// created 0 when absent, the filter armed, the policy table locked, the check
// registration closed. The statuses of the two writes are not looked at.
EFI_STATUS EFIAPI OnReadyToLock(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
