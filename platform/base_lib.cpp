#include "platform/base_lib.h"

// The memory functions below work a 64-bit word at a time: the stores are
// tens to hundreds of KiB, mostly erased space, and every boot and write
// copies, fills and searches them several times over. They stay plain
// freestanding code (no compiler library call, no vector unit).
//
// Word access. A word is loaded and stored through a may_alias type, so it
// may read bytes that any object type wrote (strict aliasing); the
// aligned(1) variant stands at any address, which x86-64 loads and stores
// without a fault. Byte I of a loaded word is the byte at address + I
// (little-endian), which the searches rely on to name the first match.
//
// Bounds. No word ever reaches outside the range a caller passed: the words
// lie inside it and the bytes in front of and behind them are handled one
// at a time. A function that reads through an unaligned word also reads the
// range's last byte on its own (its word loop leaves at least one byte), so
// that an address checker that checks an unaligned word by its first
// granule only still sees every granule the range touches, the last one
// byte-exact: a Length that runs past its buffer is reported as it was by
// the byte loops.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the word-wise searches assume little-endian words");

namespace {

typedef UINT64 __attribute__((may_alias)) AlignedWord;
typedef UINT64 __attribute__((may_alias, aligned(1))) UnalignedWord;

constexpr UINTN kWordSize = sizeof(UINT64);
constexpr UINT64 kLowBits = 0x0101010101010101ull;
constexpr UINT64 kHighBits = 0x8080808080808080ull;

inline UINTN Misalignment(const VOID *P) { return (UINTN)P & (kWordSize - 1); }

// Bytes in front of the first word boundary at or after P (at most Length).
inline UINTN BytesToBoundary(const VOID *P, UINTN Length) {
  UINTN Head = (kWordSize - Misalignment(P)) & (kWordSize - 1);
  return Head < Length ? Head : Length;
}

// Nonzero exactly when some byte of X is zero; its lowest set bit is the
// high bit of the first (lowest-addressed) zero byte. Bits above it may be
// set for bytes that are not zero (a borrow), never below it.
inline UINT64 ZeroByteBits(UINT64 X) { return (X - kLowBits) & ~X & kHighBits; }

// Index of the first byte of X that is not zero; X must not be 0.
inline UINTN FirstNonZeroByte(UINT64 X) { return (UINTN)__builtin_ctzll(X) / 8; }
// Index of the last byte of X that is not zero; X must not be 0.
inline UINTN LastNonZeroByte(UINT64 X) { return (UINTN)(63 - __builtin_clzll(X)) / 8; }

}  // namespace

VOID *CopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  UINT8 *D = (UINT8 *)Destination;
  const UINT8 *S = (const UINT8 *)Source;
  if (D == S || Length == 0) return Destination;
  if (D < S || D >= S + Length) {
    // Forward. With D below S an overlap is safe word by word as well as
    // byte by byte: each word is loaded whole before it is stored, and a
    // store reaches no byte of S that a later load still needs.
    UINTN I = 0;
    UINTN Head = BytesToBoundary(D, Length);
    for (; I < Head; I++) D[I] = S[I];
    // Words while more than one word is left: the last byte is copied
    // alone (see Bounds above).
    for (; Length - I > kWordSize; I += kWordSize) {
      UINT64 W = *(const UnalignedWord *)(S + I);
      *(AlignedWord *)(D + I) = W;
    }
    for (; I < Length; I++) D[I] = S[I];
  } else {
    // Backward (D above S, overlapping): from the end down, mirrored. The
    // bytes behind D's last word boundary go one at a time, and at least
    // the last byte does, as does the first.
    UINTN I = Length;
    UINTN Tail = Misalignment(D + Length);
    if (Tail == 0) Tail = kWordSize;
    if (Tail > Length) Tail = Length;
    for (; I > Length - Tail; I--) D[I - 1] = S[I - 1];
    for (; I > kWordSize; I -= kWordSize) {
      UINT64 W = *(const UnalignedWord *)(S + I - kWordSize);
      *(AlignedWord *)(D + I - kWordSize) = W;
    }
    for (; I > 0; I--) D[I - 1] = S[I - 1];
  }
  return Destination;
}

VOID *SetMem(VOID *Buffer, UINTN Length, UINT8 Value) {
  // volatile: the loops are never turned back into a call of memset, which
  // the firmware images implement with this function.
  volatile UINT8 *B = (volatile UINT8 *)Buffer;
  UINTN I = 0;
  UINTN Head = BytesToBoundary(Buffer, Length);
  for (; I < Head; I++) B[I] = Value;
  const UINT64 Pattern = kLowBits * Value;
  for (; Length - I >= kWordSize; I += kWordSize) *(volatile AlignedWord *)(B + I) = Pattern;
  for (; I < Length; I++) B[I] = Value;
  return Buffer;
}

VOID *ZeroMem(VOID *Buffer, UINTN Length) { return SetMem(Buffer, Length, 0); }

INTN CompareMem(const VOID *A, const VOID *B, UINTN Length) {
  const UINT8 *X = (const UINT8 *)A;
  const UINT8 *Y = (const UINT8 *)B;
  UINTN I = 0;
  UINTN Head = BytesToBoundary(X, Length);
  for (; I < Head; I++) {
    if (X[I] != Y[I]) return (INTN)X[I] - (INTN)Y[I];
  }
  for (; Length - I > kWordSize; I += kWordSize) {
    UINT64 Diff = *(const AlignedWord *)(X + I) ^ *(const UnalignedWord *)(Y + I);
    if (Diff != 0) {
      UINTN At = I + FirstNonZeroByte(Diff);
      return (INTN)X[At] - (INTN)Y[At];
    }
  }
  for (; I < Length; I++) {
    if (X[I] != Y[I]) return (INTN)X[I] - (INTN)Y[I];
  }
  return 0;
}

BOOLEAN IsBufferFilled(const VOID *Buffer, UINTN Length, UINT8 Value) {
  const UINT8 *P = (const UINT8 *)Buffer;
  UINTN I = 0;
  UINTN Head = BytesToBoundary(P, Length);
  for (; I < Head; I++) {
    if (P[I] != Value) return FALSE;
  }
  const UINT64 Pattern = kLowBits * Value;
  for (; Length - I >= kWordSize; I += kWordSize) {
    if (*(const AlignedWord *)(P + I) != Pattern) return FALSE;
  }
  for (; I < Length; I++) {
    if (P[I] != Value) return FALSE;
  }
  return TRUE;
}

UINTN FindByte(const VOID *Buffer, UINTN Length, UINT8 Value) {
  const UINT8 *P = (const UINT8 *)Buffer;
  UINTN I = 0;
  UINTN Head = BytesToBoundary(P, Length);
  for (; I < Head; I++) {
    if (P[I] == Value) return I;
  }
  const UINT64 Pattern = kLowBits * Value;
  for (; Length - I >= kWordSize; I += kWordSize) {
    UINT64 Hits = ZeroByteBits(*(const AlignedWord *)(P + I) ^ Pattern);
    if (Hits != 0) return I + FirstNonZeroByte(Hits);
  }
  for (; I < Length; I++) {
    if (P[I] == Value) return I;
  }
  return Length;
}

UINTN LengthBeforeFill(const VOID *Buffer, UINTN Length, UINT8 Value) {
  const UINT8 *P = (const UINT8 *)Buffer;
  UINTN I = Length;
  UINTN Tail = Misalignment(P + Length);
  if (Tail > Length) Tail = Length;
  for (; I > Length - Tail; I--) {
    if (P[I - 1] != Value) return I;
  }
  const UINT64 Pattern = kLowBits * Value;
  for (; I >= kWordSize; I -= kWordSize) {
    UINT64 Diff = *(const AlignedWord *)(P + I - kWordSize) ^ Pattern;
    if (Diff != 0) return I - kWordSize + LastNonZeroByte(Diff) + 1;
  }
  for (; I > 0; I--) {
    if (P[I - 1] != Value) return I;
  }
  return 0;
}

UINTN FindZeroUnit16(const VOID *Buffer, UINTN Units) {
  const UINT8 *P = (const UINT8 *)Buffer;
  constexpr UINT64 kLowUnits = 0x0001000100010001ull;
  constexpr UINT64 kHighUnits = 0x8000800080008000ull;
  UINTN I = 0;
  // Four units a word while more than four are left: the last unit is read
  // on its own (see Bounds above). Like ZeroByteBits, the lowest set bit
  // marks the first zero unit.
  for (; Units - I > 4; I += 4) {
    UINT64 W = *(const UnalignedWord *)(P + 2 * I);
    UINT64 Hits = (W - kLowUnits) & ~W & kHighUnits;
    if (Hits != 0) return I + (UINTN)__builtin_ctzll(Hits) / 16;
  }
  for (; I < Units; I++) {
    if (ReadLe16(P + 2 * I) == 0) return I;
  }
  return Units;
}

BOOLEAN GuidEqual(const EFI_GUID *A, const EFI_GUID *B) { return CompareMem(A, B, sizeof(EFI_GUID)) == 0; }

UINTN StrLen16(const CHAR16 *S) {
  UINTN N = 0;
  while (S[N] != 0) N++;
  return N;
}

UINTN StrSize16(const CHAR16 *S) { return (StrLen16(S) + 1) * sizeof(CHAR16); }

UINTN StrnLen16(const CHAR16 *S, UINTN MaxChars) {
  UINTN N = 0;
  while (N < MaxChars && S[N] != 0) N++;
  return N;
}

INTN StrCmp16(const CHAR16 *A, const CHAR16 *B) {
  while (*A != 0 && *A == *B) {
    A++;
    B++;
  }
  return (INTN)*A - (INTN)*B;
}

INTN StrnCmp16(const CHAR16 *A, const CHAR16 *B, UINTN MaxChars) {
  for (UINTN I = 0; I < MaxChars; I++) {
    if (A[I] != B[I]) return (INTN)A[I] - (INTN)B[I];
    if (A[I] == 0) return 0;
  }
  return 0;
}

UINTN FormatPrefixedHex(CHAR16 *Buffer, UINTN BufferChars, const CHAR16 *Prefix, UINT32 Value, UINTN Digits) {
  UINTN PrefixLen = StrLen16(Prefix);
  if (Digits > 8 || BufferChars < PrefixLen + Digits + 1) return 0;
  CopyMem(Buffer, Prefix, PrefixLen * sizeof(CHAR16));
  for (UINTN I = 0; I < Digits; I++) {
    UINT32 Nibble = (Value >> (4 * (Digits - 1 - I))) & 0xF;
    Buffer[PrefixLen + I] = (CHAR16)(Nibble < 10 ? u'0' + Nibble : u'A' + Nibble - 10);
  }
  Buffer[PrefixLen + Digits] = 0;
  return PrefixLen + Digits;
}

const CHAR8 *EfiStatusName(EFI_STATUS Status) {
  static const struct {
    EFI_STATUS Value;
    const CHAR8 *Name;
  } Names[] = {
      {EFI_SUCCESS, "EFI_SUCCESS"},
      {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
      {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
      {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
      {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE"},
      {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
      {EFI_NOT_READY, "EFI_NOT_READY"},
      {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
      {EFI_WRITE_PROTECTED, "EFI_WRITE_PROTECTED"},
      {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
      {EFI_VOLUME_CORRUPTED, "EFI_VOLUME_CORRUPTED"},
      {EFI_VOLUME_FULL, "EFI_VOLUME_FULL"},
      {EFI_NO_MEDIA, "EFI_NO_MEDIA"},
      {EFI_MEDIA_CHANGED, "EFI_MEDIA_CHANGED"},
      {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
      {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
      {EFI_NO_RESPONSE, "EFI_NO_RESPONSE"},
      {EFI_NO_MAPPING, "EFI_NO_MAPPING"},
      {EFI_TIMEOUT, "EFI_TIMEOUT"},
      {EFI_NOT_STARTED, "EFI_NOT_STARTED"},
      {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED"},
      {EFI_ABORTED, "EFI_ABORTED"},
      {EFI_PROTOCOL_ERROR, "EFI_PROTOCOL_ERROR"},
      {EFI_INCOMPATIBLE_VERSION, "EFI_INCOMPATIBLE_VERSION"},
      {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
      {EFI_CRC_ERROR, "EFI_CRC_ERROR"},
      {EFI_END_OF_MEDIA, "EFI_END_OF_MEDIA"},
      {EFI_END_OF_FILE, "EFI_END_OF_FILE"},
      {EFI_INVALID_LANGUAGE, "EFI_INVALID_LANGUAGE"},
      {EFI_COMPROMISED_DATA, "EFI_COMPROMISED_DATA"},
      {EFI_WARN_UNKNOWN_GLYPH, "EFI_WARN_UNKNOWN_GLYPH"},
      {EFI_WARN_DELETE_FAILURE, "EFI_WARN_DELETE_FAILURE"},
      {EFI_WARN_WRITE_FAILURE, "EFI_WARN_WRITE_FAILURE"},
      {EFI_WARN_BUFFER_TOO_SMALL, "EFI_WARN_BUFFER_TOO_SMALL"},
      {EFI_WARN_STALE_DATA, "EFI_WARN_STALE_DATA"},
  };
  for (UINTN I = 0; I < sizeof(Names) / sizeof(Names[0]); I++) {
    if (Names[I].Value == Status) return Names[I].Name;
  }
  return 0;
}
