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

// ---- Why a certificate was refused ---------------------------------------
// The part of the certificate being read when the check refused it, and the
// rule that refused it. Only diagnostics (tests, corpus runs) ask for them;
// the answer of CheckCertificate does not depend on them.
enum CERT_CHECK_PART : UINT8 {
  CERT_PART_NONE = 0,           // accepted
  CERT_PART_PARSE_RECORD,       // the parse record could not be allocated
  CERT_PART_CERTIFICATE,        // the outer SEQUENCE
  CERT_PART_TBS_CERTIFICATE,    // the tbsCertificate SEQUENCE
  CERT_PART_VERSION,
  CERT_PART_SERIAL_NUMBER,
  CERT_PART_SIGNATURE,          // tbsCertificate's AlgorithmIdentifier
  CERT_PART_ISSUER,
  CERT_PART_VALIDITY,
  CERT_PART_SUBJECT,
  CERT_PART_PUBLIC_KEY_INFO,
  CERT_PART_OPTIONAL_FIELDS,    // the unique identifiers and the [3] wrapper
  CERT_PART_EXTENSIONS,
  CERT_PART_SIGNATURE_ALGORITHM,
  CERT_PART_SIGNATURE_VALUE,
};

enum CERT_CHECK_RULE : UINT8 {
  CERT_RULE_NONE = 0,
  CERT_RULE_TLV_TRUNCATED,      // no byte left for a tag, a length or the content
  CERT_RULE_TLV_LENGTH_FORM,    // length byte 0xFF, or more than four length bytes
  CERT_RULE_BOOLEAN,            // a BOOLEAN not of one byte 0x00 or 0xFF
  CERT_RULE_UNEXPECTED_ELEMENT, // an element of another class or tag than the rule needs
  CERT_RULE_OBJECT_IDENTIFIER,  // empty, a number cut short, or more than 20 components
  CERT_RULE_INTEGER,            // a version or serial number of a size or value refused
  CERT_RULE_TIME,               // a time that is not read as one
  CERT_RULE_TOO_MANY_ATTRIBUTES,  // a 21st recorded attribute in one Name
  CERT_RULE_POOL,               // a work-pool allocation failed
  CERT_RULE_BIT_STRING,         // empty, or a signature with unused bits
  CERT_RULE_CRITICAL_FALSE,     // an extension that encodes critical as FALSE
  CERT_RULE_EXTENSIONS_VERSION, // extensions in a certificate below version 3
};

struct CERT_CHECK_REPORT {
  CERT_CHECK_PART Part;
  CERT_CHECK_RULE Rule;
};

// CheckCertificate, telling in *Report (when not null) where and why it
// refused; {CERT_PART_NONE, CERT_RULE_NONE} when it accepted.
BOOLEAN CheckCertificateWithReport(const UINT8 *Certificate, UINTN Length, CERT_CHECK_REPORT *Report);

// ---- The DER readers the check is made of ---------------------------------

// One DER header and where its content lies.
struct DER_TLV {
  UINT8 Class;        // bits 7..6 of the first byte: 0 universal, 2 context
  UINT8 Constructed;  // bit 5
  UINT32 Tag;         // the tag number (saturated at 0xFFFFFFFF when it does not fit)
  UINT32 Length;      // content length; the indefinite form (0x80) reads as 0
  const UINT8 *Content;
};

// Reads the header at P with Length bytes left. Refused: nothing left for
// the tag, a high tag number or the length bytes; length byte 0xFF or more
// than four length bytes; a content longer than what is left; a universal
// BOOLEAN that is not one byte 0x00 or 0xFF.
BOOLEAN ReadTlv(const UINT8 *P, UINTN Length, DER_TLV *Tlv);

#define DER_OID_MAX_COMPONENTS 20u

struct DER_OBJECT_IDENTIFIER {
  UINT32 Count;
  // The first encoded number gives the first two components; a component
  // too large for 32 bits reads as 0xFFFFFFFF (it matches no known arc).
  UINT32 Components[DER_OID_MAX_COMPONENTS];
};

// Decodes a universal OBJECT IDENTIFIER TLV of non-zero length; *Cursor is
// set past the TLV.
BOOLEAN ReadObjectIdentifier(const DER_TLV *Tlv, DER_OBJECT_IDENTIFIER *Oid, const UINT8 **Cursor);

// A UTCTime (tag 23) or GeneralizedTime (tag 24) content to seconds since
// 1970. A time whose fields fail the calendar ranges reads as 0 when its year
// is before 1970 and is refused otherwise; a time after 2106-02-07 06:28:15
// reads as 0xFFFFFFFF.
BOOLEAN X509TimeToSeconds(const UINT8 *Content, UINTN Length, UINT32 Tag, UINT32 *Seconds);
