// The variable-policy engine (wire format and state: variable_policy.h).
//
// Invariants:
//   P1  Every entry in the table passed PolicyEntryValid when it was added,
//       so the walks below may trust Size, OffsetToName and the two names'
//       terminators of a table entry.
//   P2  Entries are never read through struct pointers: they lie back to
//       back at any alignment, so fields and UTF-16 units are read bytewise.
//   P3  A refused registration, or a failed growth, leaves the table as it
//       was; entries are never removed or changed.
#include "mm_interfaces/variable_policy.h"

#include "platform/base_lib.h"
#include "platform/platform_refs.h"
#include "store/driver_state.h"

namespace {

constexpr UINT32 kTableGranule = 4096;
constexpr UINT8 kNamelessPriority = 255;
constexpr UINTN kMaxWildcards = 255;

UINT16 EntrySize(const UINT8 *E) { return ReadLe16(E + POLICY_ENTRY_SIZE); }
UINT16 EntryNameOffset(const UINT8 *E) { return ReadLe16(E + POLICY_ENTRY_OFFSET_TO_NAME); }
BOOLEAN EntryHasName(const UINT8 *E) { return EntryNameOffset(E) != EntrySize(E); }

BOOLEAN NamespaceEquals(const UINT8 *E, const EFI_GUID *Guid) {
  return CompareMem(E + POLICY_ENTRY_NAMESPACE, Guid, sizeof(EFI_GUID)) == 0;
}

BOOLEAN IsHexDigit(UINT16 C) {
  return (C >= u'0' && C <= u'9') || (C >= u'A' && C <= u'F') || (C >= u'a' && C <= u'f');
}

// The policy name at Pattern against Name (both UTF-16 at any alignment,
// both NUL-terminated: P1 for the pattern, the caller for Name). TRUE on a
// match, with *Wildcards the number of '#' that matched a digit.
BOOLEAN NameMatches(const UINT8 *Pattern, const UINT8 *Name, UINTN *Wildcards) {
  UINTN Count = 0;
  for (UINTN I = 0;; I++) {
    const UINT16 P = ReadLe16(Pattern + 2 * I);
    const UINT16 N = ReadLe16(Name + 2 * I);
    if (P == u'#') {
      // A '#' in the name is no digit, so it never matches a wildcard.
      if (!IsHexDigit(N)) return FALSE;
      Count++;
      continue;
    }
    if (P != N) return FALSE;
    if (P == 0) break;
  }
  *Wildcards = Count;
  return TRUE;
}

VOID *AllocatePool(UINTN Size) { return AllocateDriverPoolVia(gPlatform, Size); }

VOID FreePool(VOID *Buffer) { FreeDriverPoolVia(gPlatform, Buffer); }

// Reads the one-byte state of a POLICY_LOCK_ON_VAR_STATE policy. The state
// name sits in the table at any alignment (P2) while GetVariable takes
// CHAR16 units, so it is read from an aligned copy.
EFI_STATUS ReadLockState(const UINT8 *Entry, UINT8 *Value) {
  const UINTN NameSize = EntryNameOffset(Entry) - POLICY_STATE_NAME;  // P1: ends at OffsetToName
  alignas(8) UINT8 Local[256];
  UINT8 *Name = Local;
  if (NameSize > sizeof(Local)) {
    Name = (UINT8 *)AllocatePool(NameSize);
    if (Name == 0) return EFI_OUT_OF_RESOURCES;
  }
  CopyMem(Name, Entry + POLICY_STATE_NAME, NameSize);
  EFI_GUID Namespace;
  CopyMem(&Namespace, Entry + POLICY_STATE_NAMESPACE, sizeof(Namespace));
  UINTN Size = 1;
  EFI_STATUS Status = gPolicy->GetVariable((const CHAR16 *)Name, &Namespace, 0, &Size, Value);
  if (Name != Local) FreePool(Name);
  return Status;
}

}  // namespace

const VARIABLE_POLICY_PROTOCOL gVariablePolicyProtocol = {
    VARIABLE_POLICY_PROTOCOL_REVISION, DisableVariablePolicy, IsVariablePolicyEnabled,
    RegisterVariablePolicy,            DumpVariablePolicy,    LockVariablePolicy,
};

VOID InitVariablePolicy(EFI_GET_VARIABLE GetVariable) {
  if (gPolicy->GetVariable == 0) gPolicy->GetVariable = GetVariable;
}

EFI_STATUS EFIAPI DisableVariablePolicy(VOID) {
  if (gPolicy->GetVariable == 0) return EFI_NOT_READY;
  // Enforcement has no off state: a caller that could switch it off could
  // undo every lock.
  return EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI IsVariablePolicyEnabled(BOOLEAN *State) {
  if (State == 0) return EFI_INVALID_PARAMETER;
  *State = gPolicy->GetVariable != 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LockVariablePolicy(VOID) {
  if (gPolicy->GetVariable == 0) return EFI_NOT_READY;
  if (gPolicy->Locked) return EFI_WRITE_PROTECTED;
  gPolicy->Locked = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DumpVariablePolicy(UINT8 *Buffer, UINT32 *Size) {
  if (gPolicy->GetVariable == 0) return EFI_NOT_READY;
  if (Size == 0 || (*Size != 0 && Buffer == 0)) return EFI_INVALID_PARAMETER;
  if (*Size < gPolicy->TableUsed) {
    *Size = gPolicy->TableUsed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (gPolicy->TableUsed != 0) CopyMem(Buffer, gPolicy->Table, gPolicy->TableUsed);
  *Size = gPolicy->TableUsed;
  return EFI_SUCCESS;
}

BOOLEAN PolicyEntryValid(const UINT8 *E) {
  if (E == 0) return FALSE;
  const UINT32 Size = EntrySize(E);
  if (Size < POLICY_ENTRY_HEADER_SIZE || ReadLe32(E + POLICY_ENTRY_VERSION) != VARIABLE_POLICY_ENTRY_REVISION)
    return FALSE;
  if ((UINTN)E + Size < (UINTN)E) return FALSE;  // the entry would wrap the address space
  if (ReadLe32(E + POLICY_ENTRY_MAX_SIZE) == 0 || E[POLICY_ENTRY_LOCK_TYPE] > POLICY_LOCK_ON_VAR_STATE) return FALSE;
  const UINT32 NameOffset = EntryNameOffset(E);
  if (E[POLICY_ENTRY_LOCK_TYPE] == POLICY_LOCK_ON_VAR_STATE) {
    if (POLICY_STATE_NAME >= Size) return FALSE;
    // The state name: whole UTF-16 units before the end, the first NUL
    // closing it; the policy name starts right after that NUL.
    UINT32 At = POLICY_STATE_NAME;
    for (;;) {
      if (At + 2 > Size) return FALSE;
      const UINT16 C = ReadLe16(E + At);
      At += 2;
      if (C == 0) break;
    }
    if (NameOffset != At) return FALSE;
  } else if (NameOffset != POLICY_ENTRY_HEADER_SIZE) {
    return FALSE;
  }
  if (NameOffset != Size) {
    // The name lies wholly inside the entry and its only NUL is the entry's
    // last unit, so a walk of it never runs past Size (P1).
    if (NameOffset > Size || ((Size - NameOffset) & 1) != 0) return FALSE;
    UINTN Wildcards = 0;
    for (UINT32 At = NameOffset; At < Size; At += 2) {
      const UINT16 C = ReadLe16(E + At);
      if (C == 0) return At + 2 == Size && Wildcards <= kMaxWildcards;
      if (C == u'#') Wildcards++;
    }
    return FALSE;
  }
  return TRUE;
}

const UINT8 *GetBestPolicyMatch(const VOID *VariableName, const EFI_GUID *VendorGuid, UINT8 *Priority) {
  const UINT8 *Best = 0;
  UINT8 BestPriority = 0;
  const UINT8 *E = gPolicy->Table;
  for (UINT32 I = 0; I < gPolicy->EntryCount; I++, E += EntrySize(E)) {
    if (!NamespaceEquals(E, VendorGuid)) continue;
    UINT8 Candidate = kNamelessPriority;
    if (EntryHasName(E)) {
      UINTN Wildcards = 0;
      if (!NameMatches(E + EntryNameOffset(E), (const UINT8 *)VariableName, &Wildcards)) continue;
      Candidate = Wildcards > kNamelessPriority ? kNamelessPriority : (UINT8)Wildcards;
    }
    // The first match of the lowest priority wins; an exact name cannot be
    // beaten, so it ends the walk.
    if (Best == 0 || Candidate < BestPriority) {
      Best = E;
      BestPriority = Candidate;
      if (Candidate == 0) break;
    }
  }
  if (Priority != 0) *Priority = Best == 0 ? 0 : BestPriority;
  return Best;
}

EFI_STATUS EFIAPI RegisterVariablePolicy(const VARIABLE_POLICY_ENTRY *Entry) {
  if (gPolicy->GetVariable == 0) return EFI_NOT_READY;
  if (gPolicy->Locked) return EFI_WRITE_PROTECTED;
  const UINT8 *E = (const UINT8 *)Entry;
  if (!PolicyEntryValid(E)) return EFI_INVALID_PARAMETER;
  // A policy for exactly this name and namespace exists already. (The empty
  // name stands for a nameless entry; a wildcard name never matches itself,
  // since a '#' only matches a digit.)
  static const CHAR16 kEmpty[1] = {0};
  const VOID *Name = EntryHasName(E) ? (const VOID *)(E + EntryNameOffset(E)) : (const VOID *)kEmpty;
  EFI_GUID Namespace;
  CopyMem(&Namespace, E + POLICY_ENTRY_NAMESPACE, sizeof(Namespace));
  UINT8 Priority = 0;
  if (GetBestPolicyMatch(Name, &Namespace, &Priority) != 0 && Priority == 0) return EFI_ALREADY_STARTED;

  const UINT32 Size = EntrySize(E);
  const UINT32 NewUsed = gPolicy->TableUsed + Size;
  if (NewUsed < gPolicy->TableUsed) return EFI_ABORTED;  // 32-bit carry
  if (NewUsed > gPolicy->TableAllocated) {
    const UINT64 Rounded = ((UINT64)NewUsed + kTableGranule - 1) / kTableGranule * kTableGranule;
    if (Rounded > 0xFFFFFFFFull) return EFI_ABORTED;
    UINT8 *Grown = (UINT8 *)AllocatePool((UINTN)Rounded);
    if (Grown == 0) return EFI_OUT_OF_RESOURCES;  // P3: the old table stays
    if (gPolicy->TableUsed != 0) CopyMem(Grown, gPolicy->Table, gPolicy->TableUsed);
    FreePool(gPolicy->Table);
    gPolicy->Table = Grown;
    gPolicy->TableAllocated = (UINT32)Rounded;
  }
  CopyMem(gPolicy->Table + gPolicy->TableUsed, E, Size);
  gPolicy->EntryCount++;
  gPolicy->TableUsed = NewUsed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ValidateSetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                               UINTN DataSize, const VOID *Data) {
  (void)Data;
  if (gPolicy->GetVariable == 0) return EFI_NOT_READY;
  if (VariableName == 0 || VendorGuid == 0) return EFI_INVALID_PARAMETER;
  const BOOLEAN Deletion = DataSize == 0 && (Attributes & EFI_VARIABLE_APPEND_WRITE) == 0;
  const UINT8 *E = GetBestPolicyMatch(VariableName, VendorGuid, 0);
  if (E == 0) return EFI_SUCCESS;
  if (!Deletion) {
    // Size and attribute rules shape what is stored; a deletion stores
    // nothing, so only the locks below can refuse it.
    const UINT32 MinSize = ReadLe32(E + POLICY_ENTRY_MIN_SIZE);
    const UINT32 MaxSize = ReadLe32(E + POLICY_ENTRY_MAX_SIZE);
    const UINT32 MustHave = ReadLe32(E + POLICY_ENTRY_MUST_HAVE);
    const UINT32 CantHave = ReadLe32(E + POLICY_ENTRY_CANT_HAVE);
    if ((MinSize > 0 && DataSize < MinSize) || (MaxSize > 0 && DataSize > MaxSize) ||
        (Attributes & MustHave) != MustHave || (Attributes & CantHave) != 0) {
      return EFI_INVALID_PARAMETER;
    }
  }
  switch (E[POLICY_ENTRY_LOCK_TYPE]) {
    case POLICY_LOCK_NOW:
      return EFI_WRITE_PROTECTED;
    case POLICY_LOCK_ON_CREATE: {
      UINTN Size = 0;
      const EFI_STATUS Status = gPolicy->GetVariable(VariableName, VendorGuid, 0, &Size, 0);
      return Status == EFI_BUFFER_TOO_SMALL ? EFI_WRITE_PROTECTED : EFI_SUCCESS;
    }
    case POLICY_LOCK_ON_VAR_STATE: {
      UINT8 Value = 0;
      const EFI_STATUS Status = ReadLockState(E, &Value);
      if (Status == EFI_SUCCESS) return Value == E[POLICY_STATE_VALUE] ? EFI_WRITE_PROTECTED : EFI_SUCCESS;
      // A missing state variable, or one that is not a single byte, holds
      // no state that locks.
      if (Status == EFI_NOT_FOUND || Status == EFI_BUFFER_TOO_SMALL) return EFI_SUCCESS;
      return EFI_ABORTED;
    }
    default:
      return EFI_SUCCESS;
  }
}

EFI_STATUS RequestToLock(const CHAR16 *VariableName, const EFI_GUID *VendorGuid) {
  if (VariableName == 0 || VendorGuid == 0 || VariableName[0] == 0) return EFI_INVALID_PARAMETER;
  const UINTN Length = StrnLen16(VariableName, 0xFFFF);
  const UINTN NameSize = 2 * Length + 2;
  const UINTN Size = POLICY_ENTRY_HEADER_SIZE + NameSize;
  if (Size > 0xFFFF) return EFI_BUFFER_TOO_SMALL;
  UINT8 *E = (UINT8 *)AllocatePool(Size);
  if (E == 0) return EFI_OUT_OF_RESOURCES;
  ZeroMem(E, Size);
  WriteLe32(E + POLICY_ENTRY_VERSION, VARIABLE_POLICY_ENTRY_REVISION);
  WriteLe16(E + POLICY_ENTRY_SIZE, (UINT16)Size);
  WriteLe16(E + POLICY_ENTRY_OFFSET_TO_NAME, POLICY_ENTRY_HEADER_SIZE);
  CopyMem(E + POLICY_ENTRY_NAMESPACE, VendorGuid, sizeof(EFI_GUID));
  WriteLe32(E + POLICY_ENTRY_MIN_SIZE, VARIABLE_POLICY_NO_MIN_SIZE);
  WriteLe32(E + POLICY_ENTRY_MAX_SIZE, VARIABLE_POLICY_NO_MAX_SIZE);
  E[POLICY_ENTRY_LOCK_TYPE] = POLICY_LOCK_NOW;
  CopyMem(E + POLICY_ENTRY_HEADER_SIZE, VariableName, 2 * Length);  // the NUL stays from ZeroMem
  EFI_STATUS Status = RegisterVariablePolicy((const VARIABLE_POLICY_ENTRY *)E);
  if (Status == EFI_ALREADY_STARTED) {
    // A policy for exactly this name exists: the request is met when that
    // policy (or a better one) already refuses every write.
    Status = ValidateSetVariable(VariableName, VendorGuid, 0, 0, 0) == EFI_WRITE_PROTECTED ? EFI_SUCCESS
                                                                                             : EFI_ACCESS_DENIED;
  }
  FreePool(E);
  return Status;
}
