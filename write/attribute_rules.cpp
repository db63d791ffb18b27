// UEFI attribute rules of SetVariable (see attribute_rules.h).
#include "write/attribute_rules.h"

#include "platform/base_lib.h"
#include "platform/guids.h"
#include "store/driver_state.h"
#include "store/store_array.h"
#include "store/variable_read.h"
#include "write/scratch_pool.h"

namespace {

struct NamedAttributes {
  const CHAR16 *Name;
  UINT32 Attributes;
};

// Names under EFI_GLOBAL_VARIABLE that may be written, each with the one
// attribute value it must carry. Searched in this order; the first row with
// the same name and attributes accepts.
constexpr NamedAttributes GlobalVariableTable[] = {
    {u"LangCodes", 0x06},
    {u"Lang", 0x07},
    {u"Timeout", 0x07},
    {u"PlatformLangCodes", 0x06},
    {u"PlatformLang", 0x07},
    {u"ConIn", 0x07},
    {u"ConOut", 0x07},
    {u"ErrOut", 0x07},
    {u"ConInDev", 0x06},
    {u"ConOutDev", 0x06},
    {u"ErrOutDev", 0x06},
    {u"BootOrder", 0x07},
    {u"BootNext", 0x07},
    {u"BootCurrent", 0x06},
    {u"BootOptionSupport", 0x06},
    {u"DriverOrder", 0x07},
    {u"SysPrepOrder", 0x07},
    {u"HwErrRecSupport", 0x07},
    {u"OsIndicationsSupported", 0x06},
    {u"OsIndications", 0x07},
    {u"SetupMode", 0x06},
    {u"KEK", 0x27},
    {u"PK", 0x27},
    {u"SignatureSupport", 0x06},
    {u"SecureBoot", 0x06},
    {u"KEKDefault", 0x06},
    {u"PKDefault", 0x06},
    {u"dbDefault", 0x06},
    {u"dbxDefault", 0x06},
    {u"dbtDefault", 0x06},
    {u"VendorKeys", 0x06},
    {u"dbrDefault", 0x06},
    {u"OsRecoveryOrder", 0x27},
    {u"AuditMode", 0x06},
    {u"DeployedMode", 0x06},
};

// Global names that end in four hexadecimal digits; the pattern's four '*'
// stand for the digits.
constexpr NamedAttributes GlobalVariablePatterns[] = {
    {u"Boot****", 0x07},
    {u"Driver****", 0x07},
    {u"Key****", 0x07},
    {u"SysPrep****", 0x07},
    {u"PlatformRecovery****", 0x06},
};

// The only names allowed under EFI_IMAGE_SECURITY_DATABASE_GUID.
constexpr NamedAttributes SecurityDatabaseNames[] = {
    {u"db", 0x27},
    {u"dbx", 0x27},
    {u"dbt", 0x27},
    {u"dbr", 0x27},
};

constexpr UINT32 kAttributeMask = 0x7F;

BOOLEAN IsHexDigit(CHAR16 C) {
  return (C >= u'0' && C <= u'9') || (C >= u'A' && C <= u'F') || (C >= u'a' && C <= u'f');
}

BOOLEAN AllHex(const CHAR16 *S, UINTN Count) {
  for (UINTN I = 0; I < Count; I++) {
    if (!IsHexDigit(S[I])) return FALSE;
  }
  return TRUE;
}

BOOLEAN InTable(const NamedAttributes *Table, UINTN Count, const CHAR16 *Name, UINT32 Attributes) {
  for (UINTN I = 0; I < Count; I++) {
    if (Table[I].Attributes == Attributes && StrCmp16(Table[I].Name, Name) == 0) return TRUE;
  }
  return FALSE;
}

// "PlatformLang" must hold one language code: an ASCII string with its NUL as
// the last byte, no ';', and (when "PlatformLangCodes" exists and can be
// read) one of the ';'-separated codes of that list.
EFI_STATUS CheckPlatformLang(UINTN DataSize, const UINT8 *Data) {
  if (DataSize < 3 || Data[DataSize - 1] != 0) return EFI_INVALID_PARAMETER;
  for (UINTN I = 0; I + 1 < DataSize; I++) {
    if (Data[I] == 0) return EFI_INVALID_PARAMETER;  // the first NUL must be the last byte
    if (Data[I] == ';') return EFI_INVALID_PARAMETER;
  }
  UINTN ListSize = 0;
  if (GetVariableCore(u"PlatformLangCodes", &gEfiGlobalVariableGuid, nullptr, &ListSize, nullptr) !=
      EFI_BUFFER_TOO_SMALL) {
    return EFI_SUCCESS;  // no list to check against
  }
  if (ListSize < DataSize) return EFI_INVALID_PARAMETER;
  UINT8 *List = (UINT8 *)ScratchAlloc(ListSize);
  if (List == nullptr) return EFI_SUCCESS;
  UINTN ReadSize = ListSize;
  if (EFI_ERROR(GetVariableCore(u"PlatformLangCodes", &gEfiGlobalVariableGuid, nullptr, &ReadSize, List)) ||
      ReadSize != ListSize) {
    ScratchFree(List);
    return EFI_SUCCESS;
  }
  // The code is the DataSize - 1 characters before the NUL; it must occur in
  // the list followed by the list's end (its NUL) or a ';'. Only the first
  // occurrence counts.
  UINTN CodeLength = DataSize - 1;
  EFI_STATUS Status = EFI_INVALID_PARAMETER;
  for (UINTN At = 0; At + CodeLength <= ListSize; At++) {
    if (CompareMem(List + At, Data, CodeLength) != 0) continue;
    // The end of the list ends its last code as its NUL would; the byte
    // after the list is never read.
    UINTN After = At + CodeLength;
    if (After == ListSize || List[After] == 0 || List[After] == ';') Status = EFI_SUCCESS;
    break;
  }
  ScratchFree(List);
  return Status;
}

EFI_STATUS CheckGlobalVariableValue(const CHAR16 *Name, UINTN DataSize, const VOID *Data) {
  if (StrCmp16(Name, u"Timeout") == 0) return DataSize == 2 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  if (StrCmp16(Name, u"PlatformLang") == 0) return CheckPlatformLang(DataSize, (const UINT8 *)Data);
  return EFI_SUCCESS;
}

}  // namespace

BOOLEAN GlobalVariableAllowed(const CHAR16 *Name, UINT32 Attributes) {
  if (InTable(GlobalVariableTable, sizeof(GlobalVariableTable) / sizeof(GlobalVariableTable[0]), Name, Attributes)) {
    return TRUE;
  }
  UINTN Length = StrLen16(Name);
  if (Length <= 4) return FALSE;
  for (const NamedAttributes &Pattern : GlobalVariablePatterns) {
    if (StrLen16(Pattern.Name) != Length) continue;
    if (StrnCmp16(Pattern.Name, Name, Length - 4) != 0) continue;
    if (Pattern.Attributes != Attributes) continue;  // same stem, other attributes: try the next pattern
    return AllHex(Name + Length - 4, 4);             // this pattern decides
  }
  return FALSE;
}

BOOLEAN IsHardwareErrorRecordName(const CHAR16 *Name) {
  return StrLen16(Name) == 12 && StrnCmp16(Name, u"HwErrRec", 8) == 0 && AllHex(Name + 8, 4);
}

EFI_STATUS CheckSetVariableAttributes(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                      UINTN DataSize, const VOID *Data) {
  if (VariableName == nullptr || VariableName[0] == 0 || VendorGuid == nullptr) return EFI_INVALID_PARAMETER;
  if ((Attributes & ~kAttributeMask) != 0) return EFI_INVALID_PARAMETER;
  if ((Attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) == EFI_VARIABLE_RUNTIME_ACCESS) {
    return EFI_INVALID_PARAMETER;
  }
  if (DataSize > 0 && Data == nullptr) return EFI_INVALID_PARAMETER;

  if (gFlags->AtRuntime && Attributes != 0) {
    // Only non-volatile variables change at run time, and (while the check
    // is on) only those the OS can see.
    if ((Attributes & EFI_VARIABLE_NON_VOLATILE) == 0) return EFI_INVALID_PARAMETER;
    if ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0 && gFlags->RuntimeAccessCheck) return EFI_INVALID_PARAMETER;
  }

  UINT32 Passed = Attributes;
  BOOLEAN Writes = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0 || DataSize > 0;
  if (Writes && (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) != 0) {
    Passed = Attributes & ~EFI_VARIABLE_APPEND_WRITE;
    if (GuidEqual(VendorGuid, &gEfiGlobalVariableGuid)) {
      if (!GlobalVariableAllowed(VariableName, Passed)) return EFI_INVALID_PARAMETER;
      EFI_STATUS Status = CheckGlobalVariableValue(VariableName, DataSize, Data);
      if (EFI_ERROR(Status)) return Status;
    } else if (GuidEqual(VendorGuid, &gEfiImageSecurityDatabaseGuid)) {
      if (!InTable(SecurityDatabaseNames, sizeof(SecurityDatabaseNames) / sizeof(SecurityDatabaseNames[0]),
                   VariableName, Passed)) {
        return EFI_INVALID_PARAMETER;
      }
    } else if ((Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0) {
      if (!GuidEqual(VendorGuid, &gEfiHardwareErrorVariableGuid) || !IsHardwareErrorRecordName(VariableName)) {
        return EFI_INVALID_PARAMETER;
      }
    }
  }

  // The pre-write check sees the payload of a time-based authenticated
  // write, not its descriptor. The descriptor's length is only read here when
  // the data is long enough to hold its header; a shorter or inconsistent
  // descriptor is left for the authenticated-write check to refuse, and the
  // pre-write check then sees no payload.
  const UINT8 *Payload = (const UINT8 *)Data;
  UINTN PayloadSize = DataSize;
  if ((Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0) {
    UINT64 DescriptorSize = DataSize >= 20 ? 16 + (UINT64)ReadLe32(Payload + 16) : (UINT64)DataSize;
    if (DescriptorSize > DataSize) DescriptorSize = DataSize;
    Payload += DescriptorSize;
    PayloadSize -= DescriptorSize;
  }

  if (gSetVariableCheckHook == nullptr) return EFI_SUCCESS;
  UINT32 Source = (gFlags->ReadyToLockReached && gUntrustedSourceFlag != 0 && *gUntrustedSourceFlag != 0) ? REQUEST_SOURCE_UNTRUSTED
                                                                           : REQUEST_SOURCE_TRUSTED;
  EFI_STATUS Status = gSetVariableCheckHook(VariableName, VendorGuid, Passed, PayloadSize, Payload, Source);
  if (Status == EFI_SUCCESS || Status == EFI_NOT_READY) return EFI_SUCCESS;
  return Status;
}
