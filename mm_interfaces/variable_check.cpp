#include "mm_interfaces/variable_check.h"

#include "platform/base_lib.h"
#include "platform/guids.h"
#include "platform/platform_refs.h"
#include "store/driver_state.h"
#include "write/attribute_rules.h"

// Constant-initialised: the record is installed as an SMM protocol, and the
// flag starts at 1 (VarstoreContextReset sets it again for a fresh driver).
VarCheckInterface gVarCheckInterface = {RegisterSetVariableCheckHandler, VariablePropertySet, VariablePropertyGet,
                                        1};

namespace {

// The built-in wildcard rows: the last four characters of each name stand
// for four upper-case hex digits. Their property slots (gVarCheck) start with
// Revision 0, so no row has a property until one is set for its literal name.
struct WildcardRow {
  const EFI_GUID *Guid;
  const CHAR16 *Name;
};
const WildcardRow kWildcardRows[VAR_CHECK_WILDCARD_ROWS] = {
    {&gEfiGlobalVariableGuid, u"Boot####"},
    {&gEfiGlobalVariableGuid, u"Driver####"},
    {&gEfiGlobalVariableGuid, u"SysPrep####"},
    {&gEfiGlobalVariableGuid, u"Key####"},
    {&gEfiGlobalVariableGuid, u"PlatformRecovery####"},
    {&gEfiHardwareErrorVariableGuid, u"HwErrRec####"},
};

// Grow step of both tables, in slots.
constexpr UINTN kGrowSlots = 8;

BOOLEAN IsUpperHexDigit(CHAR16 C) { return (C >= u'0' && C <= u'9') || (C >= u'A' && C <= u'F'); }

// Name against a row's pattern: same length, equal up to the last four
// characters, and those four upper-case hex digits ('a'-'f' do not match:
// the names are written as "Boot%04X").
BOOLEAN WildcardMatches(const CHAR16 *Pattern, const CHAR16 *Name) {
  const UINTN Length = StrLen16(Pattern);
  if (StrLen16(Name) != Length || Length < 4) return FALSE;
  if (StrnCmp16(Pattern, Name, Length - 4) != 0) return FALSE;
  for (UINTN I = Length - 4; I < Length; I++) {
    if (!IsUpperHexDigit(Name[I])) return FALSE;
  }
  return TRUE;
}

const CHAR16 *EntryName(const PropertyEntry *Entry) {
  return (const CHAR16 *)((const UINT8 *)Entry + sizeof(PropertyEntry));
}

// The property slot for (Name, Guid), or null: the property table first (the
// first entry that matches exactly), then the wildcard rows in order. A row
// always matches its own literal name, so that setting a property for
// "Boot####" fills the row.
VariableProperty *FindProperty(const CHAR16 *Name, const EFI_GUID *Guid, BOOLEAN WildcardMatch) {
  for (UINTN I = 0; I < gVarCheck->PropertyCount; I++) {
    PropertyEntry *Entry = gVarCheck->Properties[I];
    if (GuidEqual(&Entry->Guid, Guid) && StrCmp16(EntryName(Entry), Name) == 0) return &Entry->Property;
  }
  for (UINTN Row = 0; Row < VAR_CHECK_WILDCARD_ROWS; Row++) {
    if (!GuidEqual(kWildcardRows[Row].Guid, Guid)) continue;
    if ((WildcardMatch && WildcardMatches(kWildcardRows[Row].Name, Name)) ||
        StrCmp16(kWildcardRows[Row].Name, Name) == 0) {
      return &gVarCheck->WildcardProperties[Row];
    }
  }
  return 0;
}

// Makes room for one more pointer-sized slot in a growable table: when it is
// full, a table of Capacity + 8 slots is allocated from SMM pool, the old
// slots copied over and the old table freed. A failed allocation leaves the
// table as it was.
EFI_STATUS MakeRoom(VOID **Table, UINTN Count, UINTN *Capacity) {
  if (Count < *Capacity) return EFI_SUCCESS;
  const UINTN Bytes = (*Capacity + kGrowSlots) * sizeof(VOID *);
  VOID *Grown = AllocateDriverPoolVia(gPlatform, Bytes);
  if (Grown == 0) return EFI_OUT_OF_RESOURCES;
  ZeroMem(Grown, Bytes);
  if (*Table != 0) {
    CopyMem(Grown, *Table, Count * sizeof(VOID *));
    FreeDriverPoolVia(gPlatform, *Table);
  }
  *Table = Grown;
  *Capacity += kGrowSlots;
  return EFI_SUCCESS;
}

// A new entry (GUID, property, copy of the name) appended to the property
// table.
EFI_STATUS AddPropertyEntry(const CHAR16 *Name, const EFI_GUID *Guid, const VariableProperty *Property) {
  const UINTN NameBytes = StrSize16(Name);
  VOID *Buffer = AllocateDriverPoolVia(gPlatform, sizeof(PropertyEntry) + NameBytes);
  if (Buffer == 0) return EFI_OUT_OF_RESOURCES;
  ZeroMem(Buffer, sizeof(PropertyEntry) + NameBytes);
  PropertyEntry *Entry = (PropertyEntry *)Buffer;
  CopyMem(&Entry->Guid, Guid, sizeof(EFI_GUID));
  CopyMem(&Entry->Property, Property, sizeof(VariableProperty));
  CopyMem((UINT8 *)Buffer + sizeof(PropertyEntry), Name, NameBytes);
  VOID *Table = gVarCheck->Properties;
  if (EFI_ERROR(MakeRoom(&Table, gVarCheck->PropertyCount, &gVarCheck->PropertyCapacity))) {
    FreeDriverPoolVia(gPlatform, Buffer);
    return EFI_OUT_OF_RESOURCES;
  }
  gVarCheck->Properties = (PropertyEntry **)Table;
  gVarCheck->Properties[gVarCheck->PropertyCount++] = Entry;
  return EFI_SUCCESS;
}

// A write that removes the variable: no data without APPEND_WRITE, or no
// attributes at all. Properties do not constrain it (except read-only).
BOOLEAN IsDeletion(UINT32 Attributes, UINTN DataSize) {
  return ((Attributes & EFI_VARIABLE_APPEND_WRITE) == 0 && DataSize == 0) || Attributes == 0;
}

}  // namespace

EFI_STATUS EFIAPI RegisterSetVariableCheckHandler(VAR_CHECK_SET_VARIABLE_HANDLER Handler) {
  if (Handler == 0) return EFI_INVALID_PARAMETER;
  if (gVarCheck->RegistrationClosed) return EFI_ACCESS_DENIED;
  VOID *Table = (VOID *)gVarCheck->Handlers;
  EFI_STATUS Status = MakeRoom(&Table, gVarCheck->HandlerCount, &gVarCheck->HandlerCapacity);
  if (EFI_ERROR(Status)) return Status;
  gVarCheck->Handlers = (VAR_CHECK_SET_VARIABLE_HANDLER *)Table;
  gVarCheck->Handlers[gVarCheck->HandlerCount++] = Handler;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI VariablePropertySet(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                      const VariableProperty *Property) {
  // The argument checks come before the registration state: a malformed
  // request is told so in every phase.
  if (VariableName == 0 || VariableName[0] == 0 || VendorGuid == 0 || Property == 0 ||
      Property->Revision != VAR_CHECK_PROPERTY_REVISION) {
    return EFI_INVALID_PARAMETER;
  }
  if (gVarCheck->RegistrationClosed) return EFI_ACCESS_DENIED;
  VariableProperty *Existing = FindProperty(VariableName, VendorGuid, FALSE);
  if (Existing != 0) {
    CopyMem(Existing, Property, sizeof(VariableProperty));
    return EFI_SUCCESS;
  }
  return AddPropertyEntry(VariableName, VendorGuid, Property);
}

EFI_STATUS EFIAPI VariablePropertyGet(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                      VariableProperty *Property) {
  if (VariableName == 0 || VariableName[0] == 0 || VendorGuid == 0 || Property == 0) return EFI_INVALID_PARAMETER;
  const VariableProperty *Found = FindProperty(VariableName, VendorGuid, TRUE);
  if (Found == 0 || Found->Revision != VAR_CHECK_PROPERTY_REVISION) return EFI_NOT_FOUND;
  CopyMem(Property, Found, sizeof(VariableProperty));
  return EFI_SUCCESS;
}

EFI_STATUS SetVariableCheck(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                            UINTN DataSize, const VOID *Data, UINT32 RequestSource) {
  // Nothing is enforced while platform code may still be registering: the
  // rules are only complete once registration has closed.
  if (!gVarCheck->RegistrationClosed) return EFI_SUCCESS;
  const BOOLEAN Trusted = RequestSource == REQUEST_SOURCE_TRUSTED;
  const VariableProperty *Property = FindProperty(VariableName, VendorGuid, TRUE);
  if (Property != 0 && Property->Revision == VAR_CHECK_PROPERTY_REVISION) {
    if (!Trusted && (Property->Property & VAR_CHECK_PROPERTY_READ_ONLY) != 0) return EFI_WRITE_PROTECTED;
    if (!IsDeletion(Attributes, DataSize)) {
      if (Property->Attributes != 0 && (Attributes & ~EFI_VARIABLE_APPEND_WRITE) != Property->Attributes) {
        return EFI_INVALID_PARAMETER;
      }
      if (DataSize != 0 && (DataSize < Property->MinSize || DataSize > Property->MaxSize)) {
        return EFI_INVALID_PARAMETER;
      }
    }
  }
  for (UINTN I = 0; I < gVarCheck->HandlerCount; I++) {
    EFI_STATUS Status = gVarCheck->Handlers[I](VariableName, VendorGuid, Attributes, DataSize, Data);
    // A handler's write protection binds the untrusted callers only; the SMM
    // variable protocol's callers (and everyone before ready-to-lock) pass.
    if (Status == EFI_WRITE_PROTECTED && Trusted) continue;
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

VOID EndOfRegistration(VOID) { gVarCheck->RegistrationClosed = TRUE; }
