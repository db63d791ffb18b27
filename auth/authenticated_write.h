// The authenticated-write check every SetVariable passes before a record is
// written, and the authentication data carried between the write engine and
// the check.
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

// The signature service (the platform's SMM protocol under
// SignatureServiceGuid). Only its binding is kept here; its operations are
// declared with the signature checks that call them.
struct SIGNATURE_SERVICE_PROTOCOL;

// Driver-wide state of the authenticated-write check.
struct AuthWriteState {
  // The located signature service; null until the Secure Boot start-up binds
  // it. While null, every write that needs a signature check is refused with
  // EFI_UNSUPPORTED.
  SIGNATURE_SERVICE_PROTOCOL *SignatureService;
};
extern AuthWriteState *const gAuthWrite;

BOOLEAN SignatureServiceBound(VOID);

// Decides whether the write may happen and what is stored.
//   Data/DataSize: in, the caller's data; out on EFI_SUCCESS, the payload to
//     store (the authentication descriptor stripped).
//   CurrentData/CurrentSize: the existing variable's data in place (null and
//     0 when the variable does not exist).
//   AuthInfo: in, the existing variable's data; out, what the record stores.
// EFI_SUCCESS: write the payload. EFI_ALREADY_STARTED: nothing is left to
// write (the caller reports success without writing). Any other error: the
// caller writes nothing and returns it.
EFI_STATUS CheckAuthenticatedWrite(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                   const VOID **Data, UINTN *DataSize, const VOID *CurrentData,
                                   UINTN CurrentSize, VarAuthInfo *AuthInfo);
