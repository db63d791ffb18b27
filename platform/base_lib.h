// The small base library the drivers use in place of libc.
//
// All functions are plain and bounds-explicit; none allocates. Little-endian
// accessors read and write unaligned fields byte by byte so that record
// parsing never depends on alignment or host byte order. The memory
// functions and searches work a word at a time on the little-endian x86-64
// the drivers run on, and never touch a byte outside the range they are
// given (base_lib.cpp).
#pragma once

#include "platform/uefi_base.h"

// Memory.
VOID *CopyMem(VOID *Destination, const VOID *Source, UINTN Length);  // overlap-safe
VOID *SetMem(VOID *Buffer, UINTN Length, UINT8 Value);
VOID *ZeroMem(VOID *Buffer, UINTN Length);
INTN CompareMem(const VOID *A, const VOID *B, UINTN Length);  // <0, 0, >0 like memcmp
BOOLEAN IsBufferFilled(const VOID *Buffer, UINTN Length, UINT8 Value);
// Searches, a word at a time. FindByte: offset of the first byte equal to
// Value, Length when there is none. LengthBeforeFill: the length of Buffer
// without the run of Value bytes it ends with (the offset just behind its
// last byte that differs from Value; 0 when every byte is Value).
// FindZeroUnit16: index of the first 16-bit unit that is zero among Units
// little-endian units at Buffer (any alignment), Units when there is none.
UINTN FindByte(const VOID *Buffer, UINTN Length, UINT8 Value);
UINTN LengthBeforeFill(const VOID *Buffer, UINTN Length, UINT8 Value);
UINTN FindZeroUnit16(const VOID *Buffer, UINTN Units);

// GUIDs.
BOOLEAN GuidEqual(const EFI_GUID *A, const EFI_GUID *B);

// UTF-16 strings (NUL-terminated CHAR16).
UINTN StrLen16(const CHAR16 *S);                      // characters, without the NUL
UINTN StrSize16(const CHAR16 *S);                     // bytes, with the NUL
UINTN StrnLen16(const CHAR16 *S, UINTN MaxChars);     // stops at MaxChars
INTN StrCmp16(const CHAR16 *A, const CHAR16 *B);      // exact, case-sensitive
INTN StrnCmp16(const CHAR16 *A, const CHAR16 *B, UINTN MaxChars);

// Writes Prefix followed by Value as upper-case hex of exactly Digits digits
// and a NUL (the "Boot%04X" form). Returns the characters written without the
// NUL, or 0 when the buffer (in characters) is too small.
UINTN FormatPrefixedHex(CHAR16 *Buffer, UINTN BufferChars, const CHAR16 *Prefix, UINT32 Value, UINTN Digits);

// Little-endian field access on unaligned bytes.
static inline UINT16 ReadLe16(const VOID *P) {
  const UINT8 *B = (const UINT8 *)P;
  return (UINT16)(B[0] | (B[1] << 8));
}
static inline UINT32 ReadLe24(const VOID *P) {
  const UINT8 *B = (const UINT8 *)P;
  return (UINT32)B[0] | ((UINT32)B[1] << 8) | ((UINT32)B[2] << 16);
}
static inline UINT32 ReadLe32(const VOID *P) {
  const UINT8 *B = (const UINT8 *)P;
  return (UINT32)B[0] | ((UINT32)B[1] << 8) | ((UINT32)B[2] << 16) | ((UINT32)B[3] << 24);
}
static inline UINT64 ReadLe64(const VOID *P) {
  const UINT8 *B = (const UINT8 *)P;
  return (UINT64)ReadLe32(B) | ((UINT64)ReadLe32(B + 4) << 32);
}
static inline VOID WriteLe16(VOID *P, UINT16 V) {
  UINT8 *B = (UINT8 *)P;
  B[0] = (UINT8)V;
  B[1] = (UINT8)(V >> 8);
}
static inline VOID WriteLe24(VOID *P, UINT32 V) {
  UINT8 *B = (UINT8 *)P;
  B[0] = (UINT8)V;
  B[1] = (UINT8)(V >> 8);
  B[2] = (UINT8)(V >> 16);
}
static inline VOID WriteLe32(VOID *P, UINT32 V) {
  UINT8 *B = (UINT8 *)P;
  B[0] = (UINT8)V;
  B[1] = (UINT8)(V >> 8);
  B[2] = (UINT8)(V >> 16);
  B[3] = (UINT8)(V >> 24);
}
static inline VOID WriteLe64(VOID *P, UINT64 V) {
  WriteLe32(P, (UINT32)V);
  WriteLe32((UINT8 *)P + 4, (UINT32)(V >> 32));
}

// The UEFI name of a status ("EFI_NOT_FOUND"), or 0 for an unknown value.
const CHAR8 *EfiStatusName(EFI_STATUS Status);
