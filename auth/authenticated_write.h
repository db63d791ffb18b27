// The authenticated-write check every SetVariable passes before a record is
// written, the signature-list rules it applies, and the authentication data
// carried between the write engine and the check.
//
// The write engine fills a VarAuthInfo from the existing variable
// (GatherAuthInfo), calls CheckAuthenticatedWrite, and stores what the check
// leaves in it (the counter and key digest in the record's extended header).
#pragma once

#include "platform/uefi_base.h"

// Authentication data of one variable.
struct VarAuthInfo {
  // Bits 0x10/0x20: the authentication attribute of the existing variable
  // (its record's ext-flags bits). Bit 0x01: the variable lies in a
  // non-volatile store (set by the write engine).
  UINT8 AuthKind;
  // Time-based: the timestamp in seconds since 1970-01-01; count-based: the
  // monotonic count.
  UINT64 AuthCounter;
  // Private time-based: the signer identity; count-based: SHA-256 of the
  // public key.
  UINT8 KeyDigest[32];
};

#define AUTH_KIND_NON_VOLATILE 0x01u
#define AUTH_KIND_ATTRIBUTE_MASK 0x30u

// Largest digest the signature service computes (SHA-512).
#define AUTH_DIGEST_MAX_SIZE 64u
#define AUTH_KEY_DIGEST_SIZE 32u

// Driver-wide state of the authenticated-write check: its digest buffers.
// They are driver-wide rather than on the stack because the service hands
// back pointers into what it was given (the signer identity is returned in
// the digest buffer itself); the check is not re-entrant, which holds since
// SMM runs one SetVariable at a time. The signature-service binding lives
// with the Secure Boot state (auth/secure_boot_state.h).
struct AuthWriteState {
  UINT8 Digest[AUTH_DIGEST_MAX_SIZE];     // digest of the write being checked
  UINT8 KeyDigest[AUTH_KEY_DIGEST_SIZE];  // count-based: SHA-256 of the public key
};
extern AuthWriteState *const gAuthWrite;

// Decides whether the write may happen and what is stored.
//   Data/DataSize: in, the caller's data; out on EFI_SUCCESS, the payload to
//     store (the authentication descriptor stripped). An append to a
//     signature database has the signatures already present removed from
//     the caller's buffer in place (it is the request's own copy).
//   CurrentData/CurrentSize: the existing variable's data where it lies in
//     the store (null and 0 when the variable does not exist: a null
//     CurrentData is what "the variable does not exist" means here).
//   AuthInfo: in, the existing variable's data; out, what the record stores.
// EFI_SUCCESS: write the payload (an empty one with EFI_VARIABLE_APPEND_WRITE
// records only the new counter). EFI_ALREADY_STARTED: nothing is left to
// write (the caller reports success without writing). Any other error: the
// caller writes nothing and returns it; AuthInfo may have been changed.
EFI_STATUS CheckAuthenticatedWrite(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                   const VOID **Data, UINTN *DataSize, const VOID *CurrentData,
                                   UINTN CurrentSize, VarAuthInfo *AuthInfo);

// Which keys authorise a variable, by vendor GUID and name (decided in this
// order): any name under EFI_IMAGE_SECURITY_DATABASE_GUID; "PK" and "KEK"
// under EFI_GLOBAL_VARIABLE; "OsRecoveryOrder" under EFI_GLOBAL_VARIABLE or
// "OsRecovery" and four upper-case hex digits under any GUID; the rest.
enum AuthVarClass : UINT8 {
  AuthVarSignatureDatabase,
  AuthVarPlatformKey,
  AuthVarKeyExchangeKey,
  AuthVarOsRecovery,
  AuthVarPrivate,
};
AuthVarClass ClassifyAuthVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid);

// EFI_TIME to seconds since 1970-01-01 00:00:00 (calendar_seconds.h gives
// the ranges; Nanosecond, TimeZone and Daylight do not enter).
// EFI_INVALID_PARAMETER and *Seconds = 0 when a field is out of range.
EFI_STATUS EfiTimeToSeconds(const EFI_TIME *Time, UINT64 *Seconds);

// The EFI_SIGNATURE_LIST rules of a PK, KEK or signature-database payload.
// Lists are walked while at least 28 bytes remain and they cover the
// current list's SignatureListSize; trailing bytes that do not are left
// unexamined. EFI_SECURITY_VIOLATION: Size above 0x30000.
// EFI_INVALID_PARAMETER: a list with an unknown SignatureType, a size
// outside 45..0x30000, a SignatureHeaderSize other than 0, a SignatureSize
// of 0 or not dividing the entries, an X.509 list whose first certificate
// does not parse, or no list at all. ListCount (optional): lists walked.
EFI_STATUS ValidateSignatureLists(const VOID *Data, UINTN Size, UINTN *ListCount);

// Removes from the appended lists NewData/NewSize every entry whose
// SignatureData is already in an existing list of the same SignatureType and
// SignatureSize (the owner is not compared), in place; a list left without
// entries goes with its header. Nothing happens when there is no existing
// data or it is the same buffer. EFI_SUCCESS, or EFI_ALREADY_STARTED when
// nothing new is left (NewSize 0).
EFI_STATUS FilterAppendedSignatures(VOID *NewData, UINTN *NewSize, const VOID *ExistingData, UINTN ExistingSize);
