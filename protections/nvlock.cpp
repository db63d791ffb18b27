/*
 * Decides, for each SetVariable call handed to NvLockHook, whether the write goes on, is refused
 * or is consumed as a password operation. The decision rests on the shared state behind gNvLock,
 * which the hook first brings up to date from the feature switch, the one-time set-up and the
 * mailbox variable. Lock changes go through NvLockLock and NvLockUnlock, which alter the state and
 * then write the mailbox so that the other side sees them. Protocol notifications outside SMM and
 * a published function inside it change the same state between hooked writes.
 */
#include "protections/nvlock.h"

#include "platform/base_lib.h"
#include "platform/guids.h"
#include "store/driver_state.h"
#include "store/variable_read.h"
#include "write/preserved_filters.h"
#include "write/set_variable_core.h"

namespace {

const CHAR16 kNvLockMailbox[] = u"NvLockMailbox";
const CHAR16 kSetup[] = u"Setup";
const CHAR16 kSetupPassword[] = u"$SETUPPASSWD";
const CHAR16 kMonotonicCounter[] = u"MonotonicCounter";

// The cell published as the NvLockEnforcementTableGuid configuration table.
SET_NVLOCK_ENFORCEMENT gSetNvLockEnforcementCell = SetNvLockEnforcement;

// Picks the writer for the side this image runs on and stores Value as 8 little-endian bytes.
// Callers change Locked first, so their change stands in memory even when no writer exists or the
// write fails. Warnings are folded into EFI_SUCCESS.
EFI_STATUS WriteMailbox(UINT64 Value) {
  UINT8 Data[8];
  WriteLe64(Data, Value);
  EFI_SET_VARIABLE Writer = 0;
  if (gPlatform->InSmm) {
    Writer = gNvLockMailboxWriter;
  } else if (gPlatform->RuntimeServices != 0) {
    Writer = gPlatform->RuntimeServices->SetVariable;
  }
  if (Writer == 0) return EFI_NOT_READY;
  EFI_STATUS Status = Writer(kNvLockMailbox, &gNvLockMailboxGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(Data), Data);
  return EFI_ERROR(Status) ? Status : EFI_SUCCESS;
}

// Feature changes only on a full success, so after a failed read it stays 0xFF; the hook treats
// that as on, being nonzero, and tries again at the next write.
VOID ReadFeatureSwitch(VOID) {
  // 3.3 KiB is too much for a hook's share of the SMM stack: the buffer is
  // the state's, used by this read only and cleared after it.
  UINT8 *Buffer = gNvLock->SetupReadBuffer;
  // Cleared beforehand so that a "Setup" too short to reach the feature byte reads as 0, which
  // means off.
  ZeroMem(Buffer, NVLOCK_SETUP_READ_SIZE);
  UINTN Size = NVLOCK_SETUP_READ_SIZE;
  if (GetVariableCore(kSetup, &gSetupVariableGuid, 0, &Size, Buffer) == EFI_SUCCESS)
    gNvLock->Feature = Buffer[NVLOCK_SETUP_FEATURE_BYTE];
  ZeroMem(Buffer, NVLOCK_SETUP_READ_SIZE);
}

// Best effort: with no boot services or no event, the notification is simply not registered and
// the caller is not told.
VOID RegisterNotification(const EFI_GUID *Guid, EFI_EVENT_NOTIFY Notify) {
  EFI_BOOT_SERVICES *Bs = gPlatform->BootServices;
  if (Bs == 0 || Bs->CreateEvent == 0 || Bs->RegisterProtocolNotify == 0) return;
  EFI_EVENT Event = 0;
  if (EFI_ERROR(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Notify, 0, &Event))) return;
  VOID *Registration = 0;
  Bs->RegisterProtocolNotify(Guid, Event, &Registration);
}

// Once per run outside SMM: an offer left behind by an earlier boot goes, and
// the platform's lock and unlock protocols are watched.
VOID BootTimeSetUp(VOID) {
  // A zero size and null buffer only probe for existence: a status such as EFI_BUFFER_TOO_SMALL
  // also means the variable is there and must be deleted.
  UINTN Size = 0;
  if (GetVariableCore(kSetupPassword, &gPasswordVariableGuid, 0, &Size, 0) != EFI_NOT_FOUND)
    SetVariableCore(kSetupPassword, &gPasswordVariableGuid, 0, 0, 0);
  RegisterNotification(&gNvLockTriggerGuid, NvLockTriggerNotify);
  RegisterNotification(&gPasswordCheckGuid, PasswordCheckNotify);
  RegisterNotification(&gNvLockReleaseGuid, NvLockReleaseNotify);
  gNvLock->BootSetUpDone = TRUE;
}

// Runs on each SMM write that gets past the mailbox check; the flags make each step take effect
// once, and a table whose installation failed is tried again at the next write.
VOID SmmSetUp(VOID) {
  NvLockState *S = gNvLock;
  if (!S->RuntimeLocked && gFlags->AtRuntime) {
    NvLockLock();
    S->RuntimeLocked = TRUE;
  }
  EFI_SMM_SYSTEM_TABLE2 *Smst = gPlatform->Smst;
  if (Smst == 0 || Smst->SmmInstallConfigurationTable == 0) return;
  if (!S->EnforcementTableInstalled &&
      !EFI_ERROR(Smst->SmmInstallConfigurationTable(Smst, &gNvLockEnforcementTableGuid, &gSetNvLockEnforcementCell,
                                                    sizeof(gSetNvLockEnforcementCell))))
    S->EnforcementTableInstalled = TRUE;
  // The state's own field is published, not a copy, because the hook consults that field before
  // filtering.
  if (!S->OptionTableInstalled &&
      !EFI_ERROR(Smst->SmmInstallConfigurationTable(Smst, &gNvLockOptionTableGuid, &S->FilterOption,
                                                    sizeof(S->FilterOption))))
    S->OptionTableInstalled = TRUE;
}

}  // namespace

// Also clears the set-up flags, the failure count and the password settings, so the settings must
// be loaded after this call, not before.
VOID NvLockStateReset(NvLockState *State) {
  ZeroMem(State, sizeof(*State));
  State->Feature = NVLOCK_FEATURE_UNREAD;
  State->FilterOption = 1;
}

VOID NvLockLoadSettings(const VOID *HobList) { LoadPasswordSettings(&gNvLock->Settings, HobList); }

EFI_STATUS NvLockLock(VOID) {
  gNvLock->Locked = TRUE;
  return WriteMailbox(1);
}

EFI_STATUS NvLockUnlock(VOID) {
  gNvLock->Locked = FALSE;
  return WriteMailbox(0);
}

// Suspending leaves Locked as it is: the hook skips the mailbox read and the write filter, but
// still refuses new passwords while locked.
EFI_STATUS EFIAPI SetNvLockEnforcement(BOOLEAN Enable) {
  gNvLock->Suspended = Enable ? FALSE : TRUE;
  return EFI_SUCCESS;
}

VOID EFIAPI NvLockTriggerNotify(EFI_EVENT, VOID *) { NvLockLock(); }

// Clearing RuntimeLocked as well lets the hook resume reading the mailbox. The failure count is
// kept.
VOID EFIAPI NvLockReleaseNotify(EFI_EVENT, VOID *) {
  gNvLock->Locked = FALSE;
  gNvLock->RuntimeLocked = FALSE;
  WriteMailbox(0);
}

VOID EFIAPI PasswordCheckNotify(EFI_EVENT, VOID *) {
  gNvLock->RuntimeLocked = FALSE;
  UINT8 Setup[ENGINE_SETUP_SIZE];
  ZeroMem(Setup, sizeof(Setup));
  BOOLEAN NoPassword = TRUE;
  if (ReadPasswordFields(Setup) == EFI_SUCCESS) {
    UINT8 Any = 0;
    // ORs both password fields together, so a single nonzero byte in either one means a password
    // exists.
    for (UINTN I = 0; I < 2 * PASSWORD_FIELD_SIZE; I++) Any |= Setup[I];
    NoPassword = Any == 0;
  }
  // Wiped before anything else is called; only the yes/no answer outlives the password data.
  WipeSecret(Setup, sizeof(Setup));
  if (NoPassword) NvLockUnlock();
}

// EFI_UNSUPPORTED means the write is no unlock offer and the hook carries on; any other status
// ends the write, so the offered password is not stored.
EFI_STATUS PasswordEntryHook(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                             UINTN DataSize, const VOID *Data) {
  (void)Attributes;
  if (!IsUnlockOffer(VariableName, VendorGuid)) return EFI_UNSUPPORTED;
  NvLockState *S = gNvLock;
  // Checked before the comparison, so once the limit is reached even the right password is
  // refused.
  if (S->UnlockFailures >= NVLOCK_MAX_UNLOCK_FAILURES) return EFI_ACCESS_DENIED;
  switch (PasswordMatch(Data, DataSize, &S->Settings)) {
    case PASSWORD_MATCH_NONE_STORED:
      // With no password stored, only the platform's preset value of exactly the right size
      // unlocks, and only if settings were loaded. Anything else locks without counting as a
      // failure.
      if (S->Settings.Loaded && DataSize == NO_PASSWORD_UNLOCK_SIZE && Data != 0 &&
          SecretEqual(Data, S->Settings.NoPasswordUnlockValue, NO_PASSWORD_UNLOCK_SIZE)) {
        NvLockUnlock();
        S->UnlockFailures = 0;
        return NVLOCK_STATUS_HANDLED;
      }
      NvLockLock();
      return EFI_NOT_READY;
    case PASSWORD_MATCH_USER:
    case PASSWORD_MATCH_ADMIN:
      NvLockUnlock();
      S->UnlockFailures = 0;
      return NVLOCK_STATUS_HANDLED;
    default:
      // A wrong offer while unlocked only locks and restarts the count. Starting unlocked, four
      // wrong offers leave the count at 0, 1, 2 and 3, and the fifth offer is denied unseen.
      if (S->Locked) {
        S->UnlockFailures++;
      } else {
        S->UnlockFailures = 0;
      }
      NvLockLock();
      return EFI_SECURITY_VIOLATION;
  }
}

EFI_STATUS NvLockWriteFilter(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                             UINTN DataSize, const VOID *Data) {
  // 1. Authenticated writes carry their own proof.
  if (Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) return EFI_SUCCESS;
  // 2. The monotonic counter may only step by one.
  if (GuidEqual(VendorGuid, &gPeiVarListVariableGuid) && StrCmp16(VariableName, kMonotonicCounter) == 0) {
    if (DataSize != sizeof(UINT32) || Data == 0) return EFI_WRITE_PROTECTED;
    UINT8 Current[sizeof(UINT32)] = {0, 0, 0, 0};
    UINTN Size = sizeof(Current);
    if (SmmGetVariable(kMonotonicCounter, &gPeiVarListVariableGuid, 0, &Size, Current) != EFI_SUCCESS ||
        Size != sizeof(Current))
      return EFI_DEVICE_ERROR;
    // The cast keeps the sum in 32 bits, so 0xFFFFFFFF steps to 0. From 5 only 6 passes; 5 and 7
    // are refused.
    return ReadLe32(Data) == (UINT32)(ReadLe32(Current) + 1u) ? EFI_SUCCESS : EFI_WRITE_PROTECTED;
  }
  // 3. Only the variables a rebuild would keep are protected.
  if (!MatchAnyFilter(EmergencyKeepFilters, VariableName, VendorGuid)) return EFI_SUCCESS;
  // 4. The memory-overwrite variables have rules of their own.
  if (GuidEqual(VendorGuid, &gEfiMemoryOverwriteControlDataGuid) ||
      GuidEqual(VendorGuid, &gEfiMemoryOverwriteRequestControlLockGuid))
    return EFI_SUCCESS;
  return EFI_WRITE_PROTECTED;
}

// Returns EFI_UNSUPPORTED to let the write go on; any other status is the final answer. The order
// matters: the mailbox check precedes the set-up so that a mailbox write made by the set-up
// itself, when it comes back through this hook, leaves before starting the set-up again.
EFI_STATUS NvLockHook(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize,
                      const VOID *Data) {
  NvLockState *S = gNvLock;
  if (VariableName == 0 || VendorGuid == 0) return EFI_UNSUPPORTED;
  // 1. The feature switch, read until a read succeeds.
  if (S->Feature == NVLOCK_FEATURE_UNREAD) ReadFeatureSwitch();
  // 2. Off: the password variables are refused, everything else passes.
  if (S->Feature == 0) return IsPasswordVariable(VariableName, VendorGuid) ? EFI_NOT_STARTED : EFI_UNSUPPORTED;
  // 3. The mailbox itself never gets runtime access.
  if (GuidEqual(VendorGuid, &gNvLockMailboxGuid) && StrCmp16(VariableName, kNvLockMailbox) == 0)
    return (Attributes & EFI_VARIABLE_RUNTIME_ACCESS) ? EFI_ACCESS_DENIED : EFI_UNSUPPORTED;
  // 4./5. Per side.
  if (!gPlatform->InSmm) {
    if (!S->BootSetUpDone) BootTimeSetUp();
  } else {
    SmmSetUp();
  }
  // 6. The other side's word, while it counts.
  if (!S->Suspended && !S->RuntimeLocked) {
    // A mailbox that cannot be read leaves Locked unchanged; one that can be read overrides it,
    // and any value but 1 means unlocked.
    UINT8 Mailbox[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    UINTN Size = sizeof(Mailbox);
    if (GetVariableCore(kNvLockMailbox, &gNvLockMailboxGuid, 0, &Size, Mailbox) == EFI_SUCCESS)
      S->Locked = ReadLe64(Mailbox) == 1 ? TRUE : FALSE;
  }
  // 7. Unlock offers.
  EFI_STATUS Status = PasswordEntryHook(VariableName, VendorGuid, Attributes, DataSize, Data);
  if (Status != EFI_UNSUPPORTED) return Status;
  // 8. New passwords.
  if (IsNewPassword(VariableName, VendorGuid)) {
    if (S->Locked) return EFI_SECURITY_VIOLATION;
    UINTN Length = 0;
    if (!PasswordLength(Data, DataSize, &Length)) return EFI_INVALID_PARAMETER;
    // The password goes into the setup record instead of the named variable. NVLOCK_STATUS_HANDLED
    // has the error bit set, so the writer sees an error status even on success.
    Status = StorePassword(VariableName, Data, Length, &S->Settings);
    return EFI_ERROR(Status) ? Status : NVLOCK_STATUS_HANDLED;
  }
  // 9. The write filter, once armed, while locked and enforced.
  if (gFlags->NvLockFilterArmed && S->FilterOption != 0 && S->Locked && !S->Suspended)
    return EFI_ERROR(NvLockWriteFilter(VariableName, VendorGuid, Attributes, DataSize, Data)) ? EFI_SECURITY_VIOLATION
                                                                                             : EFI_UNSUPPORTED;
  return EFI_UNSUPPORTED;
}
