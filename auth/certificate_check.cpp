// The structural check of DER X.509 certificates (see certificate_check.h).
//
// Every reader takes the range it may read as [P, End) and hands its
// sub-elements ranges inside its own content; ReadTlv admits a content only
// when it fits in what is left of the range, so no read ever leaves the
// caller's buffer. Cursors are always Content + Length of an element read
// this way, hence never past End.
//
// Working memory: the parse record and the copies of name attributes come
// from the work pool; the caller resets the pool before and after, which
// discards all of them at once.
#include "auth/certificate_check.h"

#include "auth/calendar_seconds.h"
#include "auth/work_pool.h"
#include "platform/base_lib.h"

namespace {

constexpr UINT32 kClassUniversal = 0;
constexpr UINT32 kClassContext = 2;

constexpr UINT32 kTagBoolean = 1;
constexpr UINT32 kTagInteger = 2;
constexpr UINT32 kTagBitString = 3;
constexpr UINT32 kTagOctetString = 4;
constexpr UINT32 kTagObjectIdentifier = 6;
constexpr UINT32 kTagSequence = 16;
constexpr UINT32 kTagSet = 17;
constexpr UINT32 kTagUtcTime = 23;
constexpr UINT32 kTagGeneralizedTime = 24;

constexpr UINT32 kMaxNameAttributes = 20;
constexpr UINT32 kMaxSerialNumberBytes = 20;

// ---- The parse record -------------------------------------------------------

struct CERT_NAME_ATTRIBUTE {
  CHAR8 *Value;  // a pool copy, zero bytes dropped, zero-terminated
  UINT32 Type;   // the last arc of the attribute type
  UINT32 Reserved;
};

struct CERT_NAME {
  CERT_NAME_ATTRIBUTE Attributes[kMaxNameAttributes];
  UINT32 Count;
  UINT32 Reserved;
  CHAR8 *EmailAddress;  // the last emailAddress seen, a pool copy
};

struct CERT_PARSE_FIELDS {
  UINT32 Version;
  UINT32 SerialLength;
  const UINT8 *Serial;
  DER_OBJECT_IDENTIFIER Signature;
  CERT_NAME Issuer;
  CERT_NAME Subject;
  UINT32 NotBefore;
  UINT32 NotAfter;
  DER_OBJECT_IDENTIFIER PublicKeyAlgorithm;
  UINT32 PublicKeyLength;
  const UINT8 *PublicKey;
  DER_OBJECT_IDENTIFIER SignatureAlgorithm;
  DER_OBJECT_IDENTIFIER Scratch;  // attribute types and extension identifiers
};

// 1088 bytes: the size the pool hands out for one certificate (nine blocks).
union CERT_PARSE_RECORD {
  CERT_PARSE_FIELDS F;
  UINT8 Bytes[1088];
};
static_assert(sizeof(CERT_PARSE_RECORD) == 1088, "the parse record is 1088 bytes");

struct Checker {
  CERT_PARSE_RECORD *Record;
  CERT_CHECK_PART Part;
  CERT_CHECK_RULE Rule;
};

BOOLEAN Refuse(Checker *C, CERT_CHECK_RULE Rule) {
  C->Rule = Rule;
  return FALSE;
}

const UINT8 *EndOf(const DER_TLV *T) { return T->Content + T->Length; }

// ---- ReadTlv ------------------------------------------------------------------

CERT_CHECK_RULE ReadTlvRule(const UINT8 *P, UINTN Length, DER_TLV *Tlv) {
  UINTN At = 0;
  if (Length == 0) return CERT_RULE_TLV_TRUNCATED;
  UINT8 B = P[At++];
  Tlv->Class = (UINT8)(B >> 6);
  Tlv->Constructed = (UINT8)((B >> 5) & 1);
  if ((B & 0x1F) == 0x1F) {
    // High tag number: base-128 groups. A number beyond 32 bits saturates,
    // so that no overlong tag wraps onto a small one such as SEQUENCE.
    UINT32 Tag = 0;
    UINT8 Byte;
    do {
      if (At >= Length) return CERT_RULE_TLV_TRUNCATED;
      Byte = P[At++];
      Tag = (Tag > (0xFFFFFFFFu >> 7)) ? 0xFFFFFFFFu : ((Tag << 7) | (Byte & 0x7Fu));
    } while ((Byte & 0x80) != 0);
    Tlv->Tag = Tag;
  } else {
    Tlv->Tag = B & 0x1Fu;
  }
  if (At >= Length) return CERT_RULE_TLV_TRUNCATED;
  UINT8 L = P[At++];
  UINT32 ContentLength;
  if (L < 0x80) {
    ContentLength = L;
  } else if (L == 0xFF) {
    return CERT_RULE_TLV_LENGTH_FORM;
  } else {
    // k length bytes, big-endian; k = 0 (the indefinite form) reads as 0.
    UINT32 K = L & 0x7Fu;
    if (K > 4) return CERT_RULE_TLV_LENGTH_FORM;
    ContentLength = 0;
    for (UINT32 I = 0; I < K; ++I) {
      if (At >= Length) return CERT_RULE_TLV_TRUNCATED;
      ContentLength = (ContentLength << 8) | P[At++];
    }
  }
  if ((UINT64)ContentLength > (UINT64)(Length - At)) return CERT_RULE_TLV_TRUNCATED;
  Tlv->Length = ContentLength;
  Tlv->Content = P + At;
  if (Tlv->Class == kClassUniversal && Tlv->Tag == kTagBoolean) {
    if (ContentLength != 1 || (Tlv->Content[0] != 0x00 && Tlv->Content[0] != 0xFF)) return CERT_RULE_BOOLEAN;
  }
  return CERT_RULE_NONE;
}

// The element at P inside [P, End).
BOOLEAN Element(Checker *C, const UINT8 *P, const UINT8 *End, DER_TLV *Tlv) {
  CERT_CHECK_RULE Rule = ReadTlvRule(P, (UINTN)(End - P), Tlv);
  return Rule == CERT_RULE_NONE ? TRUE : Refuse(C, Rule);
}

// The element at P, which must be universal with that tag.
BOOLEAN Universal(Checker *C, const UINT8 *P, const UINT8 *End, UINT32 Tag, DER_TLV *Tlv) {
  if (!Element(C, P, End, Tlv)) return FALSE;
  if (Tlv->Class != kClassUniversal || Tlv->Tag != Tag) return Refuse(C, CERT_RULE_UNEXPECTED_ELEMENT);
  return TRUE;
}

// ---- ReadObjectIdentifier --------------------------------------------------

CERT_CHECK_RULE ReadObjectIdentifierRule(const DER_TLV *Tlv, DER_OBJECT_IDENTIFIER *Oid, const UINT8 **Cursor) {
  if (Tlv->Class != kClassUniversal || Tlv->Tag != kTagObjectIdentifier) return CERT_RULE_UNEXPECTED_ELEMENT;
  if (Tlv->Length == 0) return CERT_RULE_OBJECT_IDENTIFIER;
  Oid->Count = 0;
  UINT32 At = 0;
  while (At < Tlv->Length) {
    // One base-128 number; beyond 32 bits it saturates (no wrap onto a
    // small arc that the rules look for).
    UINT32 Value = 0;
    UINT8 Byte;
    do {
      if (At >= Tlv->Length) return CERT_RULE_OBJECT_IDENTIFIER;
      Byte = Tlv->Content[At++];
      Value = (Value > (0xFFFFFFFFu >> 7)) ? 0xFFFFFFFFu : ((Value << 7) | (Byte & 0x7Fu));
    } while ((Byte & 0x80) != 0);
    if (Oid->Count == 0) {
      UINT32 First = Value / 40;
      if (First > 2) First = 2;
      Oid->Components[0] = First;
      Oid->Components[1] = Value - 40 * First;
      Oid->Count = 2;
    } else {
      if (Oid->Count >= DER_OID_MAX_COMPONENTS) return CERT_RULE_OBJECT_IDENTIFIER;
      Oid->Components[Oid->Count++] = Value;
    }
  }
  *Cursor = EndOf(Tlv);
  return CERT_RULE_NONE;
}

BOOLEAN ObjectIdentifier(Checker *C, const DER_TLV *Tlv, DER_OBJECT_IDENTIFIER *Oid) {
  const UINT8 *Cursor = nullptr;
  CERT_CHECK_RULE Rule = ReadObjectIdentifierRule(Tlv, Oid, &Cursor);
  return Rule == CERT_RULE_NONE ? TRUE : Refuse(C, Rule);
}

BOOLEAN OidIs(const DER_OBJECT_IDENTIFIER *Oid, const UINT32 *Arcs, UINT32 Count) {
  if (Oid->Count != Count) return FALSE;
  for (UINT32 I = 0; I < Count; ++I) {
    if (Oid->Components[I] != Arcs[I]) return FALSE;
  }
  return TRUE;
}

// ---- AlgorithmIdentifier -------------------------------------------------------

// A SEQUENCE whose first element is an object identifier; its parameters
// are not examined. *Cursor moves to the end of the SEQUENCE.
BOOLEAN AlgorithmIdentifier(Checker *C, const UINT8 **Cursor, const UINT8 *End, DER_OBJECT_IDENTIFIER *Oid) {
  DER_TLV Seq, Id;
  if (!Universal(C, *Cursor, End, kTagSequence, &Seq)) return FALSE;
  if (!Element(C, Seq.Content, EndOf(&Seq), &Id)) return FALSE;
  if (!ObjectIdentifier(C, &Id, Oid)) return FALSE;
  *Cursor = EndOf(&Seq);
  return TRUE;
}

// ---- Name -------------------------------------------------------------------------

enum AttributeKind { kAttributeOther, kAttributeRecorded, kAttributeEmail };

AttributeKind KindOf(const DER_OBJECT_IDENTIFIER *Type) {
  static const UINT32 kEmail[] = {1, 2, 840, 113549, 1, 9, 1};
  static const UINT32 kDomainComponent[] = {0, 9, 2342, 19200300, 100, 1, 25};
  if (Type->Count == 4 && Type->Components[0] == 2 && Type->Components[1] == 5 && Type->Components[2] == 4) {
    switch (Type->Components[3]) {
      case 3:   // CN
      case 6:   // C
      case 7:   // L
      case 8:   // ST
      case 10:  // O
      case 11:  // OU
        return kAttributeRecorded;
      default:
        return kAttributeOther;
    }
  }
  if (OidIs(Type, kDomainComponent, 7)) return kAttributeRecorded;
  if (OidIs(Type, kEmail, 7)) return kAttributeEmail;
  return kAttributeOther;
}

// A pool copy of the value with its zero bytes dropped, zero-terminated.
// Length + 1 bytes: a value of 32,640 bytes or more needs more than 255
// blocks and is refused by the pool.
CHAR8 *CopyValue(const DER_TLV *Value) {
  CHAR8 *Copy = (CHAR8 *)PoolAlloc((UINTN)Value->Length + 1);
  if (Copy == nullptr) return nullptr;
  UINTN Out = 0;
  for (UINT32 I = 0; I < Value->Length; ++I) {
    if (Value->Content[I] != 0) Copy[Out++] = (CHAR8)Value->Content[I];
  }
  Copy[Out] = 0;
  return Copy;
}

// Each element a SET whose first element is a SEQUENCE of an object
// identifier and a universal value; further elements of a SET are not
// examined.
BOOLEAN Name(Checker *C, const UINT8 **Cursor, const UINT8 *End, CERT_NAME *Out) {
  DER_TLV Seq;
  if (!Universal(C, *Cursor, End, kTagSequence, &Seq)) return FALSE;
  const UINT8 *At = Seq.Content;
  const UINT8 *NameEnd = EndOf(&Seq);
  DER_OBJECT_IDENTIFIER *Type = &C->Record->F.Scratch;
  while (At < NameEnd) {
    DER_TLV Set, Pair, Id, Value;
    if (!Universal(C, At, NameEnd, kTagSet, &Set)) return FALSE;
    if (!Universal(C, Set.Content, EndOf(&Set), kTagSequence, &Pair)) return FALSE;
    if (!Element(C, Pair.Content, EndOf(&Pair), &Id)) return FALSE;
    if (!ObjectIdentifier(C, &Id, Type)) return FALSE;
    if (!Element(C, EndOf(&Id), EndOf(&Pair), &Value)) return FALSE;
    if (Value.Class != kClassUniversal) return Refuse(C, CERT_RULE_UNEXPECTED_ELEMENT);
    switch (KindOf(Type)) {
      case kAttributeRecorded: {
        if (Out->Count >= kMaxNameAttributes) return Refuse(C, CERT_RULE_TOO_MANY_ATTRIBUTES);
        CHAR8 *Copy = CopyValue(&Value);
        if (Copy == nullptr) return Refuse(C, CERT_RULE_POOL);
        Out->Attributes[Out->Count].Value = Copy;
        Out->Attributes[Out->Count].Type = Type->Components[Type->Count - 1];
        Out->Count++;
        break;
      }
      case kAttributeEmail: {
        // One place of its own: the previous copy goes first, so any number
        // of emailAddress attributes needs only one slot at a time.
        PoolFree(Out->EmailAddress);
        Out->EmailAddress = CopyValue(&Value);
        if (Out->EmailAddress == nullptr) return Refuse(C, CERT_RULE_POOL);
        break;
      }
      case kAttributeOther:
        break;
    }
    At = EndOf(&Set);
  }
  *Cursor = NameEnd;
  return TRUE;
}

// ---- Time and Validity ------------------------------------------------------------

// The decimal number of up to Width characters at Content[At], stopping at
// the first non-digit. Characters past Length count as non-digits: a
// GeneralizedTime is not otherwise held to its length, and a short one must
// not have its fields read beyond its content.
UINT32 DecimalField(const UINT8 *Content, UINTN Length, UINTN At, UINTN Width) {
  UINT32 Value = 0;
  for (UINTN I = 0; I < Width; ++I) {
    if (At + I >= Length) break;
    UINT8 Ch = Content[At + I];
    if (Ch < '0' || Ch > '9') break;
    Value = Value * 10 + (UINT32)(Ch - '0');
  }
  return Value;
}

BOOLEAN Validity(Checker *C, const UINT8 **Cursor, const UINT8 *End) {
  DER_TLV Seq;
  if (!Universal(C, *Cursor, End, kTagSequence, &Seq)) return FALSE;
  const UINT8 *At = Seq.Content;
  UINT32 *Times[2] = {&C->Record->F.NotBefore, &C->Record->F.NotAfter};
  for (UINT32 *Seconds : Times) {
    DER_TLV Time;
    if (!Element(C, At, EndOf(&Seq), &Time)) return FALSE;
    if (Time.Class != kClassUniversal) return Refuse(C, CERT_RULE_UNEXPECTED_ELEMENT);
    if (!X509TimeToSeconds(Time.Content, Time.Length, Time.Tag, Seconds)) return Refuse(C, CERT_RULE_TIME);
    At = EndOf(&Time);
  }
  *Cursor = EndOf(&Seq);
  return TRUE;
}

// ---- SubjectPublicKeyInfo ----------------------------------------------------------

BOOLEAN PublicKeyInfo(Checker *C, const UINT8 **Cursor, const UINT8 *End) {
  DER_TLV Seq, Key;
  if (!Universal(C, *Cursor, End, kTagSequence, &Seq)) return FALSE;
  const UINT8 *At = Seq.Content;
  if (!AlgorithmIdentifier(C, &At, EndOf(&Seq), &C->Record->F.PublicKeyAlgorithm)) return FALSE;
  if (!Universal(C, At, EndOf(&Seq), kTagBitString, &Key)) return FALSE;
  if (Key.Length < 1) return Refuse(C, CERT_RULE_BIT_STRING);
  C->Record->F.PublicKey = Key.Content;
  C->Record->F.PublicKeyLength = Key.Length;
  *Cursor = EndOf(&Seq);
  return TRUE;
}

// ---- Extensions -----------------------------------------------------------------------

// basicConstraints: empty, or an optional cA BOOLEAN and then, when anything
// follows, a pathLenConstraint INTEGER; nothing else.
BOOLEAN BasicConstraints(Checker *C, const UINT8 *P, const UINT8 *End) {
  DER_TLV Seq, Item;
  if (!Universal(C, P, End, kTagSequence, &Seq)) return FALSE;
  const UINT8 *At = Seq.Content;
  const UINT8 *SeqEnd = EndOf(&Seq);
  if (At == SeqEnd) return TRUE;
  if (!Element(C, At, SeqEnd, &Item)) return FALSE;
  if (Item.Class == kClassUniversal && Item.Tag == kTagBoolean) {
    At = EndOf(&Item);
    if (At == SeqEnd) return TRUE;
    if (!Element(C, At, SeqEnd, &Item)) return FALSE;
  }
  if (Item.Class != kClassUniversal || Item.Tag != kTagInteger) return Refuse(C, CERT_RULE_UNEXPECTED_ELEMENT);
  if (EndOf(&Item) != SeqEnd) return Refuse(C, CERT_RULE_UNEXPECTED_ELEMENT);
  return TRUE;
}

// The content of the [3] element.
BOOLEAN Extensions(Checker *C, const UINT8 *P, const UINT8 *End) {
  DER_TLV Seq;
  if (!Universal(C, P, End, kTagSequence, &Seq)) return FALSE;
  const UINT8 *At = Seq.Content;
  const UINT8 *SeqEnd = EndOf(&Seq);
  DER_OBJECT_IDENTIFIER *Id = &C->Record->F.Scratch;
  while (At < SeqEnd) {
    DER_TLV Extension, IdTlv, Next;
    if (!Universal(C, At, SeqEnd, kTagSequence, &Extension)) return FALSE;
    const UINT8 *ExtEnd = EndOf(&Extension);
    if (!Element(C, Extension.Content, ExtEnd, &IdTlv)) return FALSE;
    if (!ObjectIdentifier(C, &IdTlv, Id)) return FALSE;
    if (!Element(C, EndOf(&IdTlv), ExtEnd, &Next)) return FALSE;
    if (Next.Class == kClassUniversal && Next.Tag == kTagBoolean) {
      // DER leaves a FALSE critical out; one spelt out is refused.
      if (Next.Content[0] != 0xFF) return Refuse(C, CERT_RULE_CRITICAL_FALSE);
      if (!Element(C, EndOf(&Next), ExtEnd, &Next)) return FALSE;
    }
    if (Next.Class != kClassUniversal || Next.Tag != kTagOctetString) return Refuse(C, CERT_RULE_UNEXPECTED_ELEMENT);
    if (Id->Count >= 4 && Id->Components[0] == 2 && Id->Components[1] == 5 && Id->Components[2] == 29) {
      if (Id->Components[3] == 15) {  // keyUsage
        DER_TLV Bits;
        if (!Universal(C, Next.Content, EndOf(&Next), kTagBitString, &Bits)) return FALSE;
        if (Bits.Length < 1) return Refuse(C, CERT_RULE_BIT_STRING);
      } else if (Id->Components[3] == 19) {  // basicConstraints
        if (!BasicConstraints(C, Next.Content, EndOf(&Next))) return FALSE;
      }
    }
    At = ExtEnd;
  }
  return TRUE;
}

// ---- The certificate -----------------------------------------------------------------

// tbsCertificate within [P, E), E its end.
BOOLEAN TbsCertificate(Checker *C, const UINT8 *P, const UINT8 *E) {
  CERT_PARSE_FIELDS *F = &C->Record->F;
  const UINT8 *At = P;
  DER_TLV First, Serial;
  // Version: an explicit context-class wrapper (its tag number is not
  // checked) around INTEGER 0, 1 or 2; without it, version 0 and the first
  // element is the serial number.
  C->Part = CERT_PART_VERSION;
  if (!Element(C, At, E, &First)) return FALSE;
  if (First.Class == kClassContext) {
    DER_TLV Version;
    if (!Universal(C, First.Content, EndOf(&First), kTagInteger, &Version)) return FALSE;
    if (Version.Length != 1 || Version.Content[0] > 2) return Refuse(C, CERT_RULE_INTEGER);
    F->Version = Version.Content[0];
    At = EndOf(&First);
    C->Part = CERT_PART_SERIAL_NUMBER;
    if (!Element(C, At, E, &Serial)) return FALSE;
  } else {
    F->Version = 0;
    Serial = First;
  }
  C->Part = CERT_PART_SERIAL_NUMBER;
  if (Serial.Class != kClassUniversal || Serial.Tag != kTagInteger) return Refuse(C, CERT_RULE_UNEXPECTED_ELEMENT);
  if (Serial.Length < 1 || Serial.Length > kMaxSerialNumberBytes) return Refuse(C, CERT_RULE_INTEGER);
  F->Serial = Serial.Content;
  F->SerialLength = Serial.Length;
  At = EndOf(&Serial);

  C->Part = CERT_PART_SIGNATURE;
  if (!AlgorithmIdentifier(C, &At, E, &F->Signature)) return FALSE;
  C->Part = CERT_PART_ISSUER;
  if (!Name(C, &At, E, &F->Issuer)) return FALSE;
  C->Part = CERT_PART_VALIDITY;
  if (!Validity(C, &At, E)) return FALSE;
  C->Part = CERT_PART_SUBJECT;
  if (!Name(C, &At, E, &F->Subject)) return FALSE;
  C->Part = CERT_PART_PUBLIC_KEY_INFO;
  if (!PublicKeyInfo(C, &At, E)) return FALSE;

  // A version-0 certificate ignores whatever follows its public key.
  if (At == E || F->Version == 0) return TRUE;
  // issuerUniqueID [1], subjectUniqueID [2] (skipped), extensions [3]; any
  // other context tag ends tbsCertificate.
  C->Part = CERT_PART_OPTIONAL_FIELDS;
  DER_TLV Next;
  if (!Element(C, At, E, &Next)) return FALSE;
  if (Next.Class != kClassContext) return Refuse(C, CERT_RULE_UNEXPECTED_ELEMENT);
  for (UINT32 UniqueId = 1; UniqueId <= 2; ++UniqueId) {
    if (Next.Tag != UniqueId) continue;
    At = EndOf(&Next);
    if (At == E) return TRUE;
    if (!Element(C, At, E, &Next)) return FALSE;
    if (Next.Class != kClassContext) return Refuse(C, CERT_RULE_UNEXPECTED_ELEMENT);
  }
  if (Next.Tag != 3) return TRUE;
  if (F->Version != 2) return Refuse(C, CERT_RULE_EXTENSIONS_VERSION);
  C->Part = CERT_PART_EXTENSIONS;
  return Extensions(C, Next.Content, EndOf(&Next));
}

BOOLEAN WholeCertificate(Checker *C, const UINT8 *P, UINTN Length) {
  DER_TLV Cert, Tbs, Signature;
  C->Part = CERT_PART_CERTIFICATE;
  if (!Universal(C, P, P + Length, kTagSequence, &Cert)) return FALSE;
  // Everything below stays inside the certificate's own SEQUENCE, which
  // ReadTlv has found inside [P, P + Length).
  const UINT8 *End = EndOf(&Cert);
  C->Part = CERT_PART_TBS_CERTIFICATE;
  if (!Universal(C, Cert.Content, End, kTagSequence, &Tbs)) return FALSE;
  if (!TbsCertificate(C, Tbs.Content, EndOf(&Tbs))) return FALSE;
  const UINT8 *At = EndOf(&Tbs);
  C->Part = CERT_PART_SIGNATURE_ALGORITHM;
  if (!AlgorithmIdentifier(C, &At, End, &C->Record->F.SignatureAlgorithm)) return FALSE;
  C->Part = CERT_PART_SIGNATURE_VALUE;
  if (!Universal(C, At, End, kTagBitString, &Signature)) return FALSE;
  if (Signature.Length < 1 || Signature.Content[0] != 0) return Refuse(C, CERT_RULE_BIT_STRING);
  return TRUE;
}

}  // namespace

BOOLEAN ReadTlv(const UINT8 *P, UINTN Length, DER_TLV *Tlv) { return ReadTlvRule(P, Length, Tlv) == CERT_RULE_NONE; }

BOOLEAN ReadObjectIdentifier(const DER_TLV *Tlv, DER_OBJECT_IDENTIFIER *Oid, const UINT8 **Cursor) {
  return ReadObjectIdentifierRule(Tlv, Oid, Cursor) == CERT_RULE_NONE;
}

BOOLEAN X509TimeToSeconds(const UINT8 *Content, UINTN Length, UINT32 Tag, UINT32 *Seconds) {
  *Seconds = 0;
  UINT16 Year;
  UINTN At;
  if (Tag == kTagUtcTime) {
    if (Length != 13 || Content[12] != 'Z') return FALSE;
    UINT32 YY = DecimalField(Content, Length, 0, 2);
    Year = (UINT16)(YY < 50 ? 2000 + YY : 1900 + YY);
    At = 2;
  } else if (Tag == kTagGeneralizedTime) {
    if (Length == 0 || Content[Length - 1] != 'Z') return FALSE;
    Year = (UINT16)DecimalField(Content, Length, 0, 4);
    At = 4;
  } else {
    return FALSE;
  }
  UINT8 Fields[5];
  for (UINTN I = 0; I < 5; ++I) Fields[I] = (UINT8)DecimalField(Content, Length, At + 2 * I, 2);
  UINT64 Value = 0;
  if (EFI_ERROR(CalendarToSeconds(Year, Fields[0], Fields[1], Fields[2], Fields[3], Fields[4], &Value))) {
    // Out of range: a time before 1970 (a UTCTime of 1950..1969 among them)
    // reads as 0 and is kept; any other is refused.
    return Year < 1970 ? TRUE : FALSE;
  }
  // Past what 32 bits hold (after 2106): the latest time there is, never a
  // wrapped early one.
  *Seconds = Value > 0xFFFFFFFFull ? 0xFFFFFFFFu : (UINT32)Value;
  return TRUE;
}

BOOLEAN CheckCertificateWithReport(const UINT8 *Certificate, UINTN Length, CERT_CHECK_REPORT *Report) {
  Checker C;
  C.Part = CERT_PART_PARSE_RECORD;
  C.Rule = CERT_RULE_NONE;
  C.Record = (CERT_PARSE_RECORD *)PoolAlloc(sizeof(CERT_PARSE_RECORD));
  BOOLEAN Accepted = FALSE;
  if (C.Record == nullptr) {
    C.Rule = CERT_RULE_POOL;
  } else {
    // The pool hands out cleared blocks after a reset; cleared here as
    // well, since the emailAddress rule frees the copy the record names.
    ZeroMem(C.Record, sizeof(*C.Record));
    if (Certificate == nullptr) {
      C.Part = CERT_PART_CERTIFICATE;
      C.Rule = CERT_RULE_TLV_TRUNCATED;
    } else {
      Accepted = WholeCertificate(&C, Certificate, Length);
    }
  }
  if (Report != nullptr) {
    Report->Part = Accepted ? CERT_PART_NONE : C.Part;
    Report->Rule = Accepted ? CERT_RULE_NONE : C.Rule;
  }
  return Accepted;
}

BOOLEAN CheckCertificate(const UINT8 *Certificate, UINTN Length) {
  return CheckCertificateWithReport(Certificate, Length, nullptr);
}
