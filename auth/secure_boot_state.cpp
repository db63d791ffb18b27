// The Secure Boot state and the signature-service binding (see
// secure_boot_state.h).
//
// Every variable read here goes to the stores directly (GetVariableCore or
// the store lookup), never through the platform's GetVariable hooks: the
// decisions must rest on what is stored, not on what a hook answers.
#include "auth/secure_boot_state.h"

#include "platform/base_lib.h"
#include "platform/guids.h"
#include "store/driver_state.h"
#include "store/store_array.h"
#include "store/var_store.h"
#include "store/variable_read.h"

const UINT8 kSecureBootSetupInitial[SECURE_BOOT_SETUP_SIZE] = {0x00, 0x01, 0x01, 0x01, 0x04, 0x04, 0x04};

namespace {

// Attributes exactly EFI_VARIABLE_BOOTSERVICE_ACCESS: a volatile variable
// that only boot-time code can have created (nothing at run time can).
constexpr UINT32 kBootServiceOnly = EFI_VARIABLE_BOOTSERVICE_ACCESS;

// Reads Name/Guid into Buffer of exactly Size bytes (a larger variable is
// EFI_BUFFER_TOO_SMALL); the read's status and attributes.
EFI_STATUS ReadExactly(const CHAR16 *Name, const EFI_GUID *Guid, UINT8 *Buffer, UINTN Size, UINT32 *Attributes) {
  UINTN DataSize = Size;
  *Attributes = 0;
  return GetVariableCore(Name, Guid, Attributes, &DataSize, Buffer);
}

// The first data byte of a one-byte state variable, when it exists.
BOOLEAN ReadStateByte(const CHAR16 *Name, const EFI_GUID *Guid, UINT8 *Value) {
  const UINT8 *Data = nullptr;
  UINTN Size = 0;
  if (EFI_ERROR(FindVariableData(Name, Guid, nullptr, &Data, &Size)) || Size == 0) return FALSE;
  *Value = Data[0];
  return TRUE;
}

}  // namespace

BOOLEAN SignatureServiceBound(VOID) { return gSecureBoot->SignatureService != nullptr; }

EFI_STATUS FindVariableData(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, const UINT8 **Data,
                            UINTN *DataSize) {
  if (Name == nullptr || Guid == nullptr || Data == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
  UINTN NameSize = 0;
  VarStore *Store = nullptr;
  VarRecord *Head = nullptr;
  VarRecord *End = nullptr;
  if (!FindVariable(Name, Guid, &NameSize, &Store, &Head, &End, nullptr, nullptr, nullptr) || End == nullptr) {
    return EFI_NOT_FOUND;
  }
  UINTN Size = 0;
  const UINT8 *Current = GetChainEndData(End, NameSize, Store, &Size);
  if (Current == nullptr) return EFI_NOT_FOUND;  // a chain whose data cannot be located holds no value
  if (Attributes != nullptr && EFI_ERROR(GetRecordAttributes(Head, Store, Attributes))) return EFI_NOT_FOUND;
  *Data = Current;
  *DataSize = Size;
  return EFI_SUCCESS;
}

BOOLEAN PlatformKeyEnrolled(VOID) {
  UINT32 Attributes = 0;
  const UINT8 *Data = nullptr;
  UINTN Size = 0;
  if (EFI_ERROR(FindVariableData(u"PK", &gEfiGlobalVariableGuid, &Attributes, &Data, &Size))) return FALSE;
  return (Attributes & (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)) !=
         0;
}

BOOLEAN SecureBootAccessVarCheck(VOID) {
  if (gSecureBoot->PreBootEnded) return FALSE;
  UINT8 Value = 0;
  UINT32 Attributes = 0;
  return ReadExactly(u"QelSecureBootAccess", &gSecureBootAccessGuid, &Value, 1, &Attributes) == EFI_SUCCESS &&
         Attributes == kBootServiceOnly;
}

BOOLEAN SystemAccessCheck(VOID) {
  UINT8 Value = 0xFF;
  UINT32 Attributes = 0;
  return ReadExactly(u"SystemAccess", &gSystemAccessGuid, &Value, 1, &Attributes) == EFI_SUCCESS &&
         Attributes == kBootServiceOnly && Value == 0;
}

BOOLEAN SecureBootAccessGranted(VOID) { return SecureBootAccessVarCheck() || SystemAccessCheck(); }

BOOLEAN SecureBootSetupCheck(VOID) {
  UINT8 Value[SECURE_BOOT_SETUP_SIZE] = {};
  UINT32 Attributes = 0;
  return ReadExactly(u"SecureBootSetup", &gSecureBootVendorGuid, Value, sizeof(Value), &Attributes) == EFI_SUCCESS &&
         Attributes == kBootServiceOnly && Value[1] == 1;
}

EFI_STATUS RefreshSecureBootSetup(VOID) {
  if (gSecureBoot->PreBootEnded) return EFI_SUCCESS;
  // Read straight into the cache: a failed read leaves it as it was (a
  // failing GetVariableCore copies nothing).
  UINTN Size = SECURE_BOOT_SETUP_SIZE;
  return GetVariableCore(u"SecureBootSetup", &gSecureBootVendorGuid, nullptr, &Size,
                         gSecureBoot->SecureBootSetupCache);
}

BOOLEAN UnsignedKeyUpdateAllowed(VOID) {
  if (gSecureBoot->PreBootEnded) return FALSE;
  RefreshSecureBootSetup();  // its status does not decide: the cache does
  if (!SecureBootAccessGranted()) return FALSE;
  if (SecureBootSetupCheck()) return TRUE;
  return gSecureBoot->SecureBootSetupCache[1] == 1;
}

EFI_STATUS LoadModeState(VOID) {
  UINT8 Value = 0;
  gSecureBoot->SecureBootMode = ReadStateByte(u"DeploymentModeNv", &gDeploymentModeNvGuid, &Value)
                                    ? Value
                                    : (UINT8)SECURE_BOOT_MODE_USER;
  gSecureBoot->VendorKeys = 1;
  if (ReadStateByte(u"VendorKeysNv", &gVendorKeysNvGuid, &Value)) gSecureBoot->VendorKeys = Value;
  return RefreshSecureBootSetup();
}

EFI_STATUS EFIAPI BindSignatureService(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  (void)Protocol;
  (void)Interface;
  (void)Handle;
  EFI_SMM_SYSTEM_TABLE2 *Smst = gPlatform->Smst;
  if (Smst == nullptr) return EFI_NOT_READY;
  VOID *Found = nullptr;
  EFI_STATUS Status = Smst->SmmLocateProtocol(&gSignatureServiceGuid, nullptr, &Found);
  // The binding is set once and never cleared: a failed lookup leaves it
  // as it was.
  if (!EFI_ERROR(Status) && Found != nullptr) gSecureBoot->SignatureService = (SIGNATURE_SERVICE_PROTOCOL *)Found;
  return Status;
}
