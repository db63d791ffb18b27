// The setup engine's passwords: their fields in "QELKSUSetup", the encoding
// the engine shares with this driver, matching an offered password and
// storing a new one.
//
// "QELKSUSetup" (EngineSetupGuid), 81 bytes: bytes 0-39 the user password
// field, bytes 40-79 the administrator password field, byte 80 not ours. A
// field holds the encoded password; an all-zero field is "no password".
//
// Secrets: a password, offered or stored, is never printed, reported or
// kept. Every buffer here that holds a password or a field (the padded
// password, its encoded form, the read-back copy of "QELKSUSetup") is wiped
// before the function returns, and fields are compared in constant time (the
// time of a comparison tells nothing of where an offer first differs).
//
// The encoding multiplier and the no-password unlock value are settings of
// the platform (the "PasswordSettings" GUID HOB, read once at start-up into
// SMRAM); the driver has no values of its own. Without them no password can
// be set (EFI_NOT_READY), offers are only compared in their clear form, and
// the no-password unlock value never matches.
#pragma once

#include "platform/uefi_base.h"

#define PASSWORD_FIELD_SIZE 40u
#define PASSWORD_MIN_SIZE 6u
#define ENGINE_SETUP_SIZE 81u
#define ENGINE_SETUP_USER_FIELD 0u
#define ENGINE_SETUP_ADMIN_FIELD 40u
#define NO_PASSWORD_UNLOCK_SIZE 6u

// Data of the "PasswordSettings" GUID HOB: u16 PasswordEncodingMultiplier
// (little-endian), then the 6 bytes of NoPasswordUnlockValue.
#define PASSWORD_SETTINGS_HOB_SIZE 8u

// What PasswordMatch finds.
#define PASSWORD_MATCH_NONE_STORED 0u
#define PASSWORD_MATCH_USER 1u
#define PASSWORD_MATCH_ADMIN 2u
#define PASSWORD_MATCH_FAILED 3u

struct PasswordSettings {
  BOOLEAN Loaded;
  UINT16 EncodingMultiplier;
  UINT8 NoPasswordUnlockValue[NO_PASSWORD_UNLOCK_SIZE];
};

// Reads the settings HOB from the HOB list (null: none). A HOB shorter than
// its data leaves the settings unloaded.
VOID LoadPasswordSettings(PasswordSettings *Settings, const VOID *HobList);

// The length of a password in bytes: a trailing NUL unit is dropped (when
// DataSize >= 2 and the last whole UTF-16 unit is 0). FALSE when the rest is
// outside 6..40 bytes.
BOOLEAN PasswordLength(const VOID *Data, UINTN DataSize, UINTN *Length);

// Overwrites Length bytes with zeros in a way the compiler keeps even when
// the buffer is never read again.
VOID WipeSecret(VOID *Buffer, UINTN Length);

// TRUE when the Length bytes of A and B are equal; the time taken depends on
// Length only.
BOOLEAN SecretEqual(const VOID *A, const VOID *B, UINTN Length);

// The 40-byte field form of a password of Length bytes (checked): zero-padded,
// then unit i (1..20) XORed with the low 16 bits of i * Multiplier.
VOID EncodePassword(const VOID *Password, UINTN Length, UINT16 Multiplier, UINT8 Field[PASSWORD_FIELD_SIZE]);

// "QELKSUSetup" as the driver itself reads it (at run time too).
EFI_STATUS ReadPasswordFields(UINT8 Buffer[ENGINE_SETUP_SIZE]);

// PASSWORD_MATCH_*: none stored (or "QELKSUSetup" unreadable), the user's or
// the administrator's (the clear or the encoded form), or no match / a bad
// length.
UINT8 PasswordMatch(const VOID *Data, UINTN DataSize, const PasswordSettings *Settings);

// Encodes the password (DataSize bytes, length already checked) into the
// administrator field for "$SETADMINPASSWD", the user field otherwise, and
// writes "QELKSUSetup" back through SetVariableCore with the attributes and
// size read.
EFI_STATUS StorePassword(const CHAR16 *VariableName, const VOID *Data, UINTN DataSize,
                         const PasswordSettings *Settings);

// TRUE for the variables whose data hold a password or password fields:
// "QELKSUSetup", its saved copy "SaveQELKSUSetup", and the four password
// variables. Mirroring copies their data to the boot-time side only as zeros
// from the switch to run time on.
BOOLEAN IsPasswordBearingVariable(const CHAR16 *Name, const EFI_GUID *Guid);
struct PasswordBearingName {
  const CHAR16 *Name;
  const EFI_GUID *Guid;
};
extern const PasswordBearingName PasswordBearingVariables[];  // the same list; ends with a null name

// TRUE for one of the four password variables under PasswordVariableGuid.
BOOLEAN IsPasswordVariable(const CHAR16 *Name, const EFI_GUID *Guid);
BOOLEAN IsUnlockOffer(const CHAR16 *Name, const EFI_GUID *Guid);     // "$SETUPPASSWD", "$SETUPPASSWDANY"
BOOLEAN IsNewPassword(const CHAR16 *Name, const EFI_GUID *Guid);     // "$SETADMINPASSWD", "$SETUSERPASSWD"
