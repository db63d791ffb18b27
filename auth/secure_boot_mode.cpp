// The Secure Boot mode machine (see secure_boot_mode.h).
#include "auth/secure_boot_mode.h"

#include "auth/authenticated_write.h"
#include "auth/secure_boot_state.h"
#include "platform/base_lib.h"
#include "platform/cpu_io.h"
#include "platform/guids.h"
#include "store/driver_state.h"
#include "store/store_state.h"
#include "store/var_store.h"
#include "write/set_variable_core.h"

namespace {

constexpr UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | kBsRt;

// The Secure Boot names under EFI_GLOBAL_VARIABLE that only firmware
// creates; of them the driver itself writes only "SetupMode" and
// "VendorKeys".
const CHAR16 *const kReadOnlyGlobalNames[] = {
    u"SetupMode",  u"SecureBoot", u"AuditMode",  u"DeployedMode", u"VendorKeys", u"SignatureSupport",
    u"dbDefault",  u"dbxDefault", u"dbtDefault", u"dbrDefault",   u"PKDefault",  u"KEKDefault",
};

BOOLEAN SameName(const CHAR16 *A, const CHAR16 *B) { return StrCmp16(A, B) == 0; }

BOOLEAN IsName(const CHAR16 *Name, const EFI_GUID *Guid, const CHAR16 *Want, const EFI_GUID *WantGuid) {
  return GuidEqual(Guid, WantGuid) && SameName(Name, Want);
}

BOOLEAN IsModeVariable(const CHAR16 *Name, const EFI_GUID *Guid) {
  if (GuidEqual(Guid, &gEfiGlobalVariableGuid)) {
    for (const CHAR16 *ReadOnly : kReadOnlyGlobalNames) {
      if (SameName(Name, ReadOnly)) return TRUE;
    }
    return FALSE;
  }
  return IsName(Name, Guid, u"DeploymentModeNv", &gDeploymentModeNvGuid) ||
         IsName(Name, Guid, u"VendorKeysNv", &gVendorKeysNvGuid);
}

BOOLEAN Exists(const CHAR16 *Name, const EFI_GUID *Guid) {
  const UINT8 *Data = nullptr;
  UINTN Size = 0;
  return FindVariableData(Name, Guid, nullptr, &Data, &Size) == EFI_SUCCESS;
}

// The volatile store is a memory store: a byte changed in its image is the
// variable's new value. A flash-backed image must never change behind the
// flash, so a copy anywhere else is written through the core.
BOOLEAN InVolatileStore(const UINT8 *Data) {
  const VarStore *Volatile = gStore->VolatileStore;
  return Volatile != nullptr && Volatile->StoreBase != nullptr && Data >= Volatile->StoreBase &&
         Data < StoreEnd(Volatile);
}

BOOLEAN CmosSetupUnlocked(VOID) {
  IoWrite8(SECURE_BOOT_CMOS_INDEX_PORT, SECURE_BOOT_CMOS_REGISTER);
  return (IoRead8(SECURE_BOOT_CMOS_DATA_PORT) & SECURE_BOOT_CMOS_SETUP_UNLOCKED) != 0;
}

}  // namespace

EFI_STATUS GuardSecureBootSetup(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                UINTN DataSize, const VOID *Data) {
  (void)Attributes;
  (void)Data;
  if (!IsName(VariableName, VendorGuid, u"SecureBootSetup", &gSecureBootVendorGuid)) return EFI_UNSUPPORTED;
  if (CmosSetupUnlocked()) return EFI_UNSUPPORTED;
  if (gSecureBoot->PreBootEnded) return EFI_WRITE_PROTECTED;
  if (!SecureBootAccessGranted()) return EFI_WRITE_PROTECTED;
  return DataSize == SECURE_BOOT_SETUP_SIZE ? EFI_UNSUPPORTED : EFI_WRITE_PROTECTED;
}

EFI_STATUS WriteDeploymentMode(UINT8 Mode) {
  EFI_STATUS Status = SetVariableCore(u"DeploymentModeNv", &gDeploymentModeNvGuid, kNvBsRt, sizeof(Mode), &Mode);
  if (!EFI_ERROR(Status)) gSecureBoot->SecureBootMode = Mode;
  return Status;
}

EFI_STATUS WriteGlobalByte(const CHAR16 *Name, UINT8 Value) {
  const UINT8 *Data = nullptr;
  UINTN Size = 0;
  UINT32 Attributes = kBsRt;
  if (FindVariableData(Name, &gEfiGlobalVariableGuid, &Attributes, &Data, &Size) == EFI_SUCCESS) {
    if (Size == 1 && InVolatileStore(Data)) {
      *(UINT8 *)Data = Value;
      return FindVariableData(Name, &gEfiGlobalVariableGuid, nullptr, &Data, &Size);
    }
    // A copy in a flash-backed store (an old store may hold one) keeps its
    // attributes: the core refuses to move a variable between the stores,
    // and the value must change where readers find it.
  } else {
    Attributes = kBsRt;
  }
  return SetVariableCore(Name, &gEfiGlobalVariableGuid, Attributes, sizeof(Value), &Value);
}

EFI_STATUS ChangeMode(UINT8 NewMode) {
  const UINT8 Current = gSecureBoot->SecureBootMode;
  if (Current != SECURE_BOOT_MODE_USER && Current != SECURE_BOOT_MODE_SETUP) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = WriteDeploymentMode(NewMode);
  if (EFI_ERROR(Status)) return Status;
  if (Current == SECURE_BOOT_MODE_USER && (NewMode == SECURE_BOOT_MODE_SETUP || NewMode == SECURE_BOOT_MODE_AUDIT)) {
    return WriteGlobalByte(u"SetupMode", 1);
  }
  if (Current == SECURE_BOOT_MODE_SETUP && NewMode == SECURE_BOOT_MODE_USER) return WriteGlobalByte(u"SetupMode", 0);
  return Status;
}

EFI_STATUS WriteKeyVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                            UINTN DataSize, const VOID *Data) {
  const AuthVarClass Class = ClassifyAuthVariable(VariableName, VendorGuid);
  if (Class == AuthVarPrivate) return EFI_UNSUPPORTED;
  // The core runs the authenticated-write check: nothing below happens for a
  // key write it refused.
  EFI_STATUS Status = SetVariableCore(VariableName, VendorGuid, Attributes, DataSize, Data);
  if (EFI_ERROR(Status)) return Status;

  // A key changed without signatures by the user's unlock in User or
  // Deployed Mode: the keys are no longer the vendor's (once).
  const UINT8 Mode = gSecureBoot->SecureBootMode;
  if (UnsignedKeyUpdateAllowed() && (Mode == SECURE_BOOT_MODE_USER || Mode == SECURE_BOOT_MODE_DEPLOYED)) {
    Status = EFI_SUCCESS;
    if (gSecureBoot->VendorKeys == 1) {
      gSecureBoot->VendorKeys = 0;
      const UINT8 Zero = 0;
      Status = SetVariableCore(u"VendorKeysNv", &gVendorKeysNvGuid, kNvBs, sizeof(Zero), &Zero);
      if (!EFI_ERROR(Status)) Status = WriteGlobalByte(u"VendorKeys", 0);
      if (EFI_ERROR(Status)) return Status;
    }
  }
  if (Class != AuthVarPlatformKey) return Status;

  if (PlatformKeyEnrolled()) {  // enrolled or replaced
    if (Mode == SECURE_BOOT_MODE_SETUP) return ChangeMode(SECURE_BOOT_MODE_USER);
    if (Mode == SECURE_BOOT_MODE_AUDIT) return ChangeMode(SECURE_BOOT_MODE_DEPLOYED);
    return EFI_SUCCESS;
  }
  // deleted
  if (Mode == SECURE_BOOT_MODE_USER || Mode == SECURE_BOOT_MODE_DEPLOYED) return ChangeMode(SECURE_BOOT_MODE_SETUP);
  return EFI_SUCCESS;
}

EFI_STATUS GuardModeVariables(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                              UINTN DataSize, const VOID *Data) {
  (void)Attributes;
  (void)DataSize;
  (void)Data;
  if (!IsModeVariable(VariableName, VendorGuid)) return EFI_UNSUPPORTED;
  if (gSecureBoot->PreBootEnded || Exists(VariableName, VendorGuid)) return EFI_WRITE_PROTECTED;
  return EFI_UNSUPPORTED;
}

EFI_STATUS ReconcileModeWithPlatformKey(VOID) {
  if (!Exists(u"DeploymentModeNv", &gDeploymentModeNvGuid)) return EFI_SUCCESS;
  const UINT8 Mode = gSecureBoot->SecureBootMode;
  const BOOLEAN Enrolled = PlatformKeyEnrolled();
  if (Mode == SECURE_BOOT_MODE_SETUP && Enrolled) return WriteDeploymentMode(SECURE_BOOT_MODE_USER);
  if (Mode == SECURE_BOOT_MODE_USER && !Enrolled) return WriteDeploymentMode(SECURE_BOOT_MODE_SETUP);
  return EFI_SUCCESS;
}
