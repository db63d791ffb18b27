#include "mm_interfaces/memory_overwrite_control.h"

#include "mm_interfaces/variable_check.h"
#include "platform/base_lib.h"
#include "platform/guids.h"
#include "store/driver_state.h"
#include "store/variable_read.h"

namespace {

constexpr UINT32 kMorAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
const CHAR16 kMorName[] = u"MemoryOverwriteRequestControl";
const CHAR16 kMorLockName[] = u"MemoryOverwriteRequestControlLock";

// Values of the lock variable.
constexpr UINT8 kLockUnlocked = 0;
constexpr UINT8 kLockLocked = 1;
constexpr UINT8 kLockLockedWithKey = 2;

// Request bits: bit 0 clears memory, bit 4 only together with it.
constexpr UINT8 kMorReservedBits = 0xEE;
constexpr UINT8 kMorDisableAutoDetectAlone = 0x10;

BOOLEAN IsVariable(const CHAR16 *Name, const EFI_GUID *Guid, const CHAR16 *Expected, const EFI_GUID *ExpectedGuid) {
  return Name != 0 && Guid != 0 && GuidEqual(Guid, ExpectedGuid) && StrCmp16(Name, Expected) == 0;
}

// Zeroes Length bytes through a volatile pointer so that the stores are not
// dropped as dead (the key must not outlive its use).
VOID Scrub(VOID *Buffer, UINTN Length) {
  volatile UINT8 *P = (volatile UINT8 *)Buffer;
  for (UINTN I = 0; I < Length; I++) P[I] = 0;
}

// Constant-time comparison of the offered bytes with the key: every byte pair
// is XORed and the differences ORed together, with no early exit and no
// branch on the data, so the time taken tells nothing about how many leading
// bytes were right. The volatile accumulator keeps the compiler from turning
// the loop back into a short-circuit comparison.
BOOLEAN KeyEqual(const UINT8 *Offered, const UINT8 *Key) {
  volatile UINT8 Difference = 0;
  for (UINTN I = 0; I < MOR_LOCK_KEY_SIZE; I++) Difference = (UINT8)(Difference | (Offered[I] ^ Key[I]));
  return Difference == 0;
}

// Whether a key is stored (any bit set), looked at without an early exit.
BOOLEAN KeyStored(VOID) {
  volatile UINT8 Bits = 0;
  for (UINTN I = 0; I < MOR_LOCK_KEY_SIZE; I++) Bits = (UINT8)(Bits | gMor->Key[I]);
  return Bits != 0;
}

EFI_STATUS WriteLockValue(UINT8 Value) {
  return gMorServices.SetVariableAndMirror(kMorLockName, &gEfiMemoryOverwriteRequestControlLockGuid, kMorAttributes,
                                           1, &Value);
}

EFI_STATUS FilterLockVariable(UINT32 Attributes, UINTN DataSize, const VOID *Data) {
  if (DataSize != 0 && Data == 0) return EFI_INVALID_PARAMETER;
  // The lock variable exists for the whole boot: it cannot be deleted, locked
  // or not.
  if (Attributes == 0 || DataSize == 0 || Data == 0) return EFI_WRITE_PROTECTED;
  if (Attributes != kMorAttributes || (DataSize != 1 && DataSize != MOR_LOCK_KEY_SIZE)) return EFI_INVALID_PARAMETER;
  const UINT8 *Bytes = (const UINT8 *)Data;
  if (gMor->Locked) {
    if (DataSize != MOR_LOCK_KEY_SIZE || !KeyStored()) return EFI_ACCESS_DENIED;
    const BOOLEAN Equal = KeyEqual(Bytes, gMor->Key);
    // One try per key: after any comparison the key is gone, so a wrong
    // guess leaves a lock that no key opens until the next reset.
    Scrub(gMor->Key, MOR_LOCK_KEY_SIZE);
    if (!Equal) return EFI_ACCESS_DENIED;
    // The lock opens only with the write that shows it open. Were it opened
    // first, a failed write would leave it open under a reported failure,
    // and the caller's retry with the same key would lock it again under a
    // reported success. After a failed write the lock stays, without a key.
    EFI_STATUS Status = WriteLockValue(kLockUnlocked);
    if (!EFI_ERROR(Status)) gMor->Locked = FALSE;
    return Status;
  }
  if (DataSize == 1) {
    if (Bytes[0] == kLockUnlocked) return EFI_UNSUPPORTED;
    if (Bytes[0] == kLockLocked) {
      gMor->Locked = TRUE;
      return EFI_UNSUPPORTED;
    }
    return EFI_INVALID_PARAMETER;
  }
  // Locked with a key. An all-zero key is kept as given; a stored key of 0
  // counts as none, so no key ever opens such a lock.
  CopyMem(gMor->Key, Bytes, MOR_LOCK_KEY_SIZE);
  gMor->Locked = TRUE;
  EFI_STATUS Status = WriteLockValue(kLockLockedWithKey);
  if (EFI_ERROR(Status)) {
    // A refused lock leaves the state as it was: unlocked, no key. Kept
    // locked, the caller would be told it failed, and its retry with the
    // same key would open the lock under a reported success.
    Scrub(gMor->Key, MOR_LOCK_KEY_SIZE);
    gMor->Locked = FALSE;
  }
  return Status;
}

EFI_STATUS FilterRequestVariable(UINT32 Attributes, UINTN DataSize, const VOID *Data) {
  if (Attributes != kMorAttributes || DataSize != 1) return EFI_INVALID_PARAMETER;
  if (Data != 0) {
    const UINT8 Value = *(const UINT8 *)Data;
    if ((Value & kMorReservedBits) != 0 || Value == kMorDisableAutoDetectAlone) return EFI_INVALID_PARAMETER;
  }
  return gMor->Locked ? EFI_ACCESS_DENIED : EFI_UNSUPPORTED;
}

}  // namespace

EFI_STATUS MorFilter(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize,
                     const VOID *Data) {
  if (!gMor->FilterActive) return EFI_UNSUPPORTED;
  if (IsVariable(VariableName, VendorGuid, kMorLockName, &gEfiMemoryOverwriteRequestControlLockGuid)) {
    return FilterLockVariable(Attributes, DataSize, Data);
  }
  if (IsVariable(VariableName, VendorGuid, kMorName, &gEfiMemoryOverwriteControlDataGuid)) {
    return FilterRequestVariable(Attributes, DataSize, Data);
  }
  return EFI_UNSUPPORTED;
}

VOID MorClearLockKey(VOID) { Scrub(gMor->Key, MOR_LOCK_KEY_SIZE); }

EFI_STATUS EFIAPI OnReadyToLock(const EFI_GUID *, VOID *, EFI_HANDLE) {
  gFlags->ReadyToLockReached = TRUE;
  // Every boot starts unlocked.
  WriteLockValue(kLockUnlocked);
  UINTN Size = 0;
  if (SmmGetVariable(kMorName, &gEfiMemoryOverwriteControlDataGuid, 0, &Size, 0) == EFI_NOT_FOUND) {
    const UINT8 NoRequest = 0;
    gMorServices.SetVariableAndMirror(kMorName, &gEfiMemoryOverwriteControlDataGuid, kMorAttributes, 1, &NoRequest);
  }
  gMor->FilterActive = TRUE;
  gMorServices.LockVariablePolicy();
  EndOfRegistration();
  return EFI_SUCCESS;
}
