// Structural check of a DER X.509 certificate: the first certificate of an
// X.509 signature list written to PK, KEK or a signature database must parse.
// The check proves only that the certificate is well-formed; it trusts
// nothing and keeps no result. Every read stays inside [Certificate,
// Certificate + Length).
//
// It takes its working memory from the work pool (auth/work_pool.h); the
// caller resets the pool before and after each call.
#pragma once

#include "platform/uefi_base.h"

BOOLEAN CheckCertificate(const UINT8 *Certificate, UINTN Length);
