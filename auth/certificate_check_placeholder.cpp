// Placeholder for the certificate check and its work pool until their real
// implementations (auth/certificate_check.cpp, auth/work_pool.cpp) are part
// of this build: a certificate is taken as well-formed when it starts like a
// DER SEQUENCE (0x30), and the pool hands out nothing. This file goes when
// they land.
#include "auth/certificate_check.h"
#include "auth/work_pool.h"

BOOLEAN CheckCertificate(const UINT8 *Certificate, UINTN Length) {
  return Certificate != nullptr && Length != 0 && Certificate[0] == 0x30;
}

VOID PoolReset(VOID) {}
VOID *PoolAlloc(UINTN Size) {
  (void)Size;
  return nullptr;
}
VOID PoolFree(VOID *Address) { (void)Address; }
