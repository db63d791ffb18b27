#include "platform/base_lib.h"

VOID *CopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  UINT8 *D = (UINT8 *)Destination;
  const UINT8 *S = (const UINT8 *)Source;
  if (D == S || Length == 0) return Destination;
  if (D < S || D >= S + Length) {
    for (UINTN I = 0; I < Length; I++) D[I] = S[I];
  } else {
    for (UINTN I = Length; I > 0; I--) D[I - 1] = S[I - 1];
  }
  return Destination;
}

VOID *SetMem(VOID *Buffer, UINTN Length, UINT8 Value) {
  volatile UINT8 *B = (volatile UINT8 *)Buffer;  // volatile: never turned back into a memset call loop
  for (UINTN I = 0; I < Length; I++) B[I] = Value;
  return Buffer;
}

VOID *ZeroMem(VOID *Buffer, UINTN Length) { return SetMem(Buffer, Length, 0); }

INTN CompareMem(const VOID *A, const VOID *B, UINTN Length) {
  const UINT8 *X = (const UINT8 *)A;
  const UINT8 *Y = (const UINT8 *)B;
  for (UINTN I = 0; I < Length; I++) {
    if (X[I] != Y[I]) return (INTN)X[I] - (INTN)Y[I];
  }
  return 0;
}

BOOLEAN IsBufferFilled(const VOID *Buffer, UINTN Length, UINT8 Value) {
  const UINT8 *B = (const UINT8 *)Buffer;
  for (UINTN I = 0; I < Length; I++) {
    if (B[I] != Value) return FALSE;
  }
  return TRUE;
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
