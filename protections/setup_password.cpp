#include "protections/setup_password.h"

#include "platform/base_lib.h"
#include "platform/guids.h"
#include "platform/hob.h"
#include "store/driver_state.h"
#include "store/variable_read.h"
#include "write/set_variable_core.h"

namespace {

const CHAR16 kSetupPassword[] = u"$SETUPPASSWD";
const CHAR16 kSetupPasswordAny[] = u"$SETUPPASSWDANY";
const CHAR16 kSetAdminPassword[] = u"$SETADMINPASSWD";
const CHAR16 kSetUserPassword[] = u"$SETUSERPASSWD";
const CHAR16 kEngineSetup[] = u"QELKSUSetup";
const CHAR16 kSavedEngineSetup[] = u"SaveQELKSUSetup";

BOOLEAN Named(const CHAR16 *Name, const EFI_GUID *Guid, const CHAR16 *Want, const EFI_GUID *WantGuid) {
  return Name != 0 && Guid != 0 && GuidEqual(Guid, WantGuid) && StrCmp16(Name, Want) == 0;
}

BOOLEAN FieldEmpty(const UINT8 *Field) {
  UINT8 Any = 0;
  for (UINTN I = 0; I < PASSWORD_FIELD_SIZE; I++) Any |= Field[I];
  return Any == 0;
}

// The driver's own reads and writes of the password form. "QELKSUSetup" is
// a boot-time variable, which the run-time access check hides from every
// caller at run time; the check is for the operating system's requests, and
// the password logic must see the fields then too: otherwise a stored
// password would read as none, no correct offer could unlock at run time,
// and the no-password unlock value would.
EFI_STATUS ReadEngineSetup(UINT32 *Attributes, UINTN *Size, UINT8 *Buffer) {
  const BOOLEAN Check = gFlags->RuntimeAccessCheck;
  gFlags->RuntimeAccessCheck = FALSE;
  EFI_STATUS Status = GetVariableCore(kEngineSetup, &gEngineSetupGuid, Attributes, Size, Buffer);
  gFlags->RuntimeAccessCheck = Check;
  return Status;
}

EFI_STATUS WriteEngineSetup(UINT32 Attributes, UINTN Size, const UINT8 *Buffer) {
  const BOOLEAN Check = gFlags->RuntimeAccessCheck;
  gFlags->RuntimeAccessCheck = FALSE;
  EFI_STATUS Status = SetVariableCore(kEngineSetup, &gEngineSetupGuid, Attributes, Size, Buffer);
  gFlags->RuntimeAccessCheck = Check;
  return Status;
}

}  // namespace

EFI_STATUS ReadPasswordFields(UINT8 Buffer[ENGINE_SETUP_SIZE]) {
  UINTN Size = ENGINE_SETUP_SIZE;
  return ReadEngineSetup(0, &Size, Buffer);
}

VOID LoadPasswordSettings(PasswordSettings *Settings, const VOID *HobList) {
  ZeroMem(Settings, sizeof(*Settings));
  if (HobList == 0) return;
  const EFI_HOB_GUID_TYPE *Hob = FindGuidHob(HobList, &gPasswordSettingsHobGuid);
  if (Hob == 0 || Hob->Header.HobLength < sizeof(EFI_HOB_GUID_TYPE) ||
      GuidHobDataSize(Hob) < PASSWORD_SETTINGS_HOB_SIZE)
    return;
  const UINT8 *Data = (const UINT8 *)GuidHobData(Hob);
  Settings->EncodingMultiplier = ReadLe16(Data);
  CopyMem(Settings->NoPasswordUnlockValue, Data + 2, NO_PASSWORD_UNLOCK_SIZE);
  Settings->Loaded = TRUE;
}

BOOLEAN PasswordLength(const VOID *Data, UINTN DataSize, UINTN *Length) {
  UINTN L = DataSize;
  if (L >= 2 && Data != 0) {
    const UINT8 *Last = (const UINT8 *)Data + (L & ~(UINTN)1) - 2;
    if (Last[0] == 0 && Last[1] == 0) L = DataSize - 2;
  }
  *Length = L;
  return L >= PASSWORD_MIN_SIZE && L <= PASSWORD_FIELD_SIZE && Data != 0;
}

VOID WipeSecret(VOID *Buffer, UINTN Length) {
  volatile UINT8 *P = (volatile UINT8 *)Buffer;
  for (UINTN I = 0; I < Length; I++) P[I] = 0;
  __asm__ __volatile__("" : : "r"(Buffer) : "memory");
}

BOOLEAN SecretEqual(const VOID *A, const VOID *B, UINTN Length) {
  const volatile UINT8 *X = (const volatile UINT8 *)A;
  const volatile UINT8 *Y = (const volatile UINT8 *)B;
  UINT8 Diff = 0;
  for (UINTN I = 0; I < Length; I++) Diff |= (UINT8)(X[I] ^ Y[I]);
  return Diff == 0;
}

VOID EncodePassword(const VOID *Password, UINTN Length, UINT16 Multiplier, UINT8 Field[PASSWORD_FIELD_SIZE]) {
  ZeroMem(Field, PASSWORD_FIELD_SIZE);
  CopyMem(Field, Password, Length);
  for (UINT32 I = 1; I <= PASSWORD_FIELD_SIZE / 2; I++) {
    const UINT16 Key = (UINT16)(I * (UINT32)Multiplier);
    UINT8 *Unit = Field + 2 * (I - 1);
    WriteLe16(Unit, (UINT16)(ReadLe16(Unit) ^ Key));
  }
}

UINT8 PasswordMatch(const VOID *Data, UINTN DataSize, const PasswordSettings *Settings) {
  UINT8 Setup[ENGINE_SETUP_SIZE];
  ZeroMem(Setup, sizeof(Setup));
  UINTN Size = sizeof(Setup);
  UINT8 Result = PASSWORD_MATCH_FAILED;
  UINTN Length = 0;
  if (ReadEngineSetup(0, &Size, Setup) != EFI_SUCCESS ||
      (FieldEmpty(Setup + ENGINE_SETUP_USER_FIELD) && FieldEmpty(Setup + ENGINE_SETUP_ADMIN_FIELD))) {
    Result = PASSWORD_MATCH_NONE_STORED;
  } else if (PasswordLength(Data, DataSize, &Length)) {
    UINT8 Clear[PASSWORD_FIELD_SIZE];
    UINT8 Encoded[PASSWORD_FIELD_SIZE];
    ZeroMem(Clear, sizeof(Clear));
    CopyMem(Clear, Data, Length);
    // Without the platform's multiplier only the clear form can be compared;
    // the encoded form is then the clear one and compares the same.
    if (Settings->Loaded) {
      EncodePassword(Data, Length, Settings->EncodingMultiplier, Encoded);
    } else {
      CopyMem(Encoded, Clear, sizeof(Encoded));
    }
    // Every comparison runs, whatever an earlier one found.
    const UINT8 *Admin = Setup + ENGINE_SETUP_ADMIN_FIELD;
    const UINT8 *User = Setup + ENGINE_SETUP_USER_FIELD;
    const BOOLEAN AdminClear = SecretEqual(Clear, Admin, PASSWORD_FIELD_SIZE);
    const BOOLEAN AdminEncoded = SecretEqual(Encoded, Admin, PASSWORD_FIELD_SIZE);
    const BOOLEAN UserClear = SecretEqual(Clear, User, PASSWORD_FIELD_SIZE);
    const BOOLEAN UserEncoded = SecretEqual(Encoded, User, PASSWORD_FIELD_SIZE);
    // An empty field is "no password" and never matches: an offer of zero
    // units (6 to 40 zero bytes pass the length rule) pads to an all-zero
    // field and would otherwise unlock with the administrator's rights
    // whenever only a user password is set.
    if ((AdminClear | AdminEncoded) && !FieldEmpty(Admin)) {
      Result = PASSWORD_MATCH_ADMIN;
    } else if ((UserClear | UserEncoded) && !FieldEmpty(User)) {
      Result = PASSWORD_MATCH_USER;
    }
    WipeSecret(Clear, sizeof(Clear));
    WipeSecret(Encoded, sizeof(Encoded));
  }
  WipeSecret(Setup, sizeof(Setup));
  return Result;
}

EFI_STATUS StorePassword(const CHAR16 *VariableName, const VOID *Data, UINTN DataSize,
                         const PasswordSettings *Settings) {
  // The field form must be the one the setup engine reads; without the
  // platform's multiplier there is none.
  if (!Settings->Loaded) return EFI_NOT_READY;
  UINT8 Setup[ENGINE_SETUP_SIZE];
  ZeroMem(Setup, sizeof(Setup));
  UINTN Size = sizeof(Setup);
  UINT32 Attributes = 0;
  EFI_STATUS Status = ReadEngineSetup(&Attributes, &Size, Setup);
  if (EFI_ERROR(Status)) {
    WipeSecret(Setup, sizeof(Setup));
    return Status;
  }
  UINT8 *Field = Setup + (StrCmp16(VariableName, kSetAdminPassword) == 0 ? ENGINE_SETUP_ADMIN_FIELD
                                                                        : ENGINE_SETUP_USER_FIELD);
  EncodePassword(Data, DataSize, Settings->EncodingMultiplier, Field);
  Status = WriteEngineSetup(Attributes, Size, Setup);
  WipeSecret(Setup, sizeof(Setup));
  return Status;
}

BOOLEAN IsUnlockOffer(const CHAR16 *Name, const EFI_GUID *Guid) {
  return Named(Name, Guid, kSetupPassword, &gPasswordVariableGuid) ||
         Named(Name, Guid, kSetupPasswordAny, &gPasswordVariableGuid);
}

BOOLEAN IsNewPassword(const CHAR16 *Name, const EFI_GUID *Guid) {
  return Named(Name, Guid, kSetAdminPassword, &gPasswordVariableGuid) ||
         Named(Name, Guid, kSetUserPassword, &gPasswordVariableGuid);
}

BOOLEAN IsPasswordVariable(const CHAR16 *Name, const EFI_GUID *Guid) {
  return IsUnlockOffer(Name, Guid) || IsNewPassword(Name, Guid);
}

const PasswordBearingName PasswordBearingVariables[] = {
    {kEngineSetup, &gEngineSetupGuid},
    {kSavedEngineSetup, &gSetupSaveVariableGuid},
    {kSetupPassword, &gPasswordVariableGuid},
    {kSetupPasswordAny, &gPasswordVariableGuid},
    {kSetAdminPassword, &gPasswordVariableGuid},
    {kSetUserPassword, &gPasswordVariableGuid},
    {0, 0},
};

BOOLEAN IsPasswordBearingVariable(const CHAR16 *Name, const EFI_GUID *Guid) {
  for (const PasswordBearingName *P = PasswordBearingVariables; P->Name != 0; P++)
    if (Named(Name, Guid, P->Name, P->Guid)) return TRUE;
  return FALSE;
}
