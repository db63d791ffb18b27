// The authenticated-write check (see authenticated_write.h).
//
// The decisions that need no signature are made here: a write that asks for
// the count-based attribute is refused, a write that involves no
// authentication passes untouched, a write whose attributes name another
// authentication kind than the variable's is refused, and an authenticated
// write without data is refused. Everything past that needs the signature
// service; without it the write is refused with EFI_UNSUPPORTED.
#include "auth/authenticated_write.h"

BOOLEAN SignatureServiceBound(VOID) { return gAuthWrite->SignatureService != nullptr; }

EFI_STATUS CheckAuthenticatedWrite(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                   const VOID **Data, UINTN *DataSize, const VOID *CurrentData,
                                   UINTN CurrentSize, VarAuthInfo *AuthInfo) {
  (void)VariableName;
  (void)VendorGuid;
  (void)CurrentData;
  (void)CurrentSize;
  UINT32 Requested = Attributes & AUTH_KIND_ATTRIBUTE_MASK;
  UINT32 Existing = AuthInfo->AuthKind & AUTH_KIND_ATTRIBUTE_MASK;

  // Count-based authentication cannot be asked for; existing count-based
  // variables are updated under their own rules below.
  if ((Attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) != 0) return EFI_UNSUPPORTED;
  if (Requested == 0 && Existing == 0) return EFI_SUCCESS;
  // A delete (attributes 0) may name no kind; any other write must name the
  // variable's own kind.
  if (Existing != 0 && Attributes != 0 && (Existing & Attributes) == 0) return EFI_SECURITY_VIOLATION;
  if (*DataSize == 0 || *Data == nullptr) return EFI_SECURITY_VIOLATION;
  if (!SignatureServiceBound()) return EFI_UNSUPPORTED;
  // The time-based and count-based checks are made through the signature
  // service; until they are linked in, a bound service does not make an
  // unverified write acceptable.
  return EFI_UNSUPPORTED;
}
