// Byte layout of everything varstore_mm keeps in NVRAM: the firmware-volume
// NVRAM area, the store image, the NVAR record (VarRecord), its extended
// header and the GUID table. All integers are little-endian; erased flash
// reads 0xFF and a write can only turn 1 bits into 0 bits, which every rule
// below relies on (a field still all ones has not been written yet).
//
// Store image (main, volatile and default stores alike):
//
//   StoreBase                         HeaderLength bytes (FV + FFS header for
//                                     the main store, 0 for the others)
//   StoreBase + HeaderLength          VarRecords back to back, no padding
//   FreePtr                           erased space (0xFF)
//   end - 16 * GuidCount .. end       GuidTable; entry i at end - 16 * (i + 1)
//
// Record (VarRecord):
//
//   0   u32  Signature "NVAR", written last (0xFFFFFFFF = unfinished write)
//   4   u16  Size of the whole record, 11..65534 (0xFFFF = erased space)
//   6   u24  Next: offset from this record to the next record of its update
//            chain; 0xFFFFFF = end of chain
//   9   u8   Flags (NVAR_FLAG_*)
//   10  head records only: GUID index (1 byte) or full GUID (16 bytes, with
//       NVAR_FLAG_GUID), then the name (one byte per character + 0x00 with
//       NVAR_FLAG_ASCII_NAME, else UTF-16LE + 0x0000)
//   ..  data (data-only update records: from offset 10)
//   ..  extended header (NVAR_FLAG_EXT_HEADER): ext flags byte first, u16 ext
//       size (the whole extended header) in the record's last two bytes
#pragma once

#include "platform/base_lib.h"

// A record is addressed by its first byte inside a store image.
typedef UINT8 VarRecord;

// ---- Record header ----
#define NVAR_SIGNATURE 0x5241564Eu  // "NVAR"
#define NVAR_HEADER_SIZE 10u
#define NVAR_MIN_SIZE 11u
#define NVAR_MAX_SIZE 65534u
#define NVAR_SIZE_ERASED 0xFFFFu
#define NVAR_NEXT_NONE 0xFFFFFFu

#define NVAR_OFFSET_SIGNATURE 0u
#define NVAR_OFFSET_SIZE 4u
#define NVAR_OFFSET_NEXT 6u
#define NVAR_OFFSET_FLAGS 9u
#define NVAR_OFFSET_GUID 10u           // GUID index or full GUID (head records)
#define NVAR_OFFSET_NAME 11u           // name after a one-byte GUID index
#define NVAR_OFFSET_NAME_FULL_GUID 26u  // name after a full GUID
#define NVAR_OFFSET_DATA_ONLY 10u      // data of an update record

// Field sizes the writers lay out.
#define NVAR_SIGNATURE_SIZE 4u         // the u32 Signature, programmed last
#define NVAR_SIGNATURE_ERASED 0xFFFFFFFFu
#define NVAR_NEXT_SIZE 3u              // the u24 Next, programmed to link an update
#define NVAR_GUID_INDEX_SIZE 1u        // head record's one-byte GUID reference
#define NVAR_FULL_GUID_SIZE 16u        // head record's full GUID (NVAR_FLAG_GUID)

// ---- Record flags (offset 9) ----
#define NVAR_FLAG_RUNTIME 0x01u          // EFI_VARIABLE_RUNTIME_ACCESS
#define NVAR_FLAG_ASCII_NAME 0x02u       // name stored one byte per character
#define NVAR_FLAG_GUID 0x04u             // full vendor GUID at offset 10
#define NVAR_FLAG_DATA_ONLY 0x08u        // update record: header, data, ext header
#define NVAR_FLAG_EXT_HEADER 0x10u       // record ends with an extended header
#define NVAR_FLAG_HW_ERROR_RECORD 0x20u  // EFI_VARIABLE_HARDWARE_ERROR_RECORD
#define NVAR_FLAG_AUTH_WRITE 0x40u       // authenticated; attribute bits in ext flags
#define NVAR_FLAG_VALID 0x80u            // live; a head with this clear is deleted
#define NVAR_FLAGS_ERASED 0xFFu          // never the flags of a record

// Flags of update records as they are written.
#define NVAR_FLAGS_UPDATE (NVAR_FLAG_VALID | NVAR_FLAG_DATA_ONLY)                                   // 0x88
#define NVAR_FLAGS_AUTH_UPDATE (NVAR_FLAGS_UPDATE | NVAR_FLAG_EXT_HEADER | NVAR_FLAG_AUTH_WRITE)  // 0xD8

// ---- Extended header ----
#define NVAR_EXT_FLAG_CHECKSUM 0x01u  // record covered by the 8-bit checksum
#define NVAR_EXT_FLAG_AUTH_MASK 0x30u  // EFI_VARIABLE_(TIME_BASED_)AUTHENTICATED_WRITE_ACCESS
#define NVAR_EXT_SIZE_FIELD 2u         // the u16 ext size at the record's end
// Extended headers as the write engine lays them out.
#define NVAR_EXT_AUTH_HEAD_SIZE 43u    // flags, AuthCounter u64, KeyDigest[32], ext size
#define NVAR_EXT_AUTH_UPDATE_SIZE 11u  // flags (0), AuthCounter u64, ext size
#define NVAR_EXT_OFFSET_FLAGS 0u
#define NVAR_EXT_OFFSET_AUTH_COUNTER 1u
#define NVAR_AUTH_COUNTER_SIZE 8u
#define NVAR_EXT_OFFSET_KEY_DIGEST 9u
#define NVAR_KEY_DIGEST_SIZE 32u

// ---- GUID table ----
#define GUID_TABLE_ENTRY_SIZE 16u
#define GUID_TABLE_MAX_ENTRIES 256u

// ---- Store flags (VarStore.StoreFlags) ----
#define STORE_FLAG_NON_VOLATILE 0x01u    // variables report EFI_VARIABLE_NON_VOLATILE
#define STORE_FLAG_DEFAULTS 0x02u        // read-only default store
#define STORE_FLAG_SKIP_DUPLICATES 0x04u  // enumeration skips copies held by earlier stores
// RAM only, set and cleared by every scan (ScanRecordArea): the walk met
// bytes it could not step over by a trusted Size (damage, a torn header,
// programmed bytes that are no record). Writers check each record they
// append to such a store with a fresh walk [W9].
#define STORE_FLAG_WALK_RESUMED 0x08u
#define STORE_FLAGS_DEFAULT_STORE (STORE_FLAG_NON_VOLATILE | STORE_FLAG_DEFAULTS | STORE_FLAG_SKIP_DUPLICATES)

// ---- Store configuration (from the hand-over HOB) ----
#define STORE_CONFIG_MFG_DEFAULTS 0x01u      // MfgDefaults store used and placed first
#define STORE_CONFIG_RESTORE_DEFAULTS 0x02u  // rebuild the main store from defaults at start-up
#define STORE_CONFIG_DEFAULTS_FIRST 0x04u    // StdDefaults precedes the main store
#define STORE_CONFIG_MEMORY_ONLY 0x08u       // main store lives in memory only

// ---- NVRAM area: firmware-volume header (PI layout, fields read here) ----
#define FV_OFFSET_FV_LENGTH 32u           // u64, must equal the area size
#define FV_OFFSET_SIGNATURE 40u           // u32 "_FVH"
#define FV_OFFSET_HEADER_LENGTH 48u       // u16, must be 72
#define FV_OFFSET_EXT_HEADER_OFFSET 52u   // u16, 0 = no extension header
#define FV_SIGNATURE 0x4856465Fu          // "_FVH"
#define FV_HEADER_LENGTH 72u              // 56 fixed + one block-map entry + terminator
#define FV_EXT_HEADER_OFFSET_MIN 72u
#define FV_EXT_HEADER_OFFSET_MAX 212u
#define FV_EXT_OFFSET_EXT_HEADER_SIZE 16u  // u32 after the 16-byte FvName
#define FV_EXT_HEADER_SIZE_MIN 20u
#define FV_EXT_HEADER_SIZE_MAX 160u

// ---- NVRAM area: the FFS file header that follows the volume header ----
#define FFS_FILE_HEADER_SIZE 24u
#define FFS_OFFSET_NAME 0u
#define FFS_OFFSET_TYPE 18u
#define FFS_OFFSET_SIZE 20u   // u24: area size - FV header length
#define FFS_OFFSET_STATE 23u  // stored inverted (value = byte ^ 0xFF)
#define FFS_FILE_TYPE_RAW 0x01u

// PI file-state bits, as the inverted state byte reads.
#define EFI_FILE_HEADER_CONSTRUCTION 0x01u
#define EFI_FILE_HEADER_VALID 0x02u
#define EFI_FILE_DATA_VALID 0x04u
#define EFI_FILE_MARKED_FOR_UPDATE 0x08u
#define EFI_FILE_DELETED 0x10u
#define EFI_FILE_HEADER_INVALID 0x20u
// Stored state byte of a complete area in use by this driver (reads 0x0F);
// also the byte a rebuilt header gets.
#define FFS_STATE_IN_USE_STORED 0xF0u

// Length of the firmware-volume header of an NVRAM area (volume header plus
// extension header, rounded up to 8), or 0 when the area has no usable
// header. The FFS file header follows at that offset, the records at the
// result + FFS_FILE_HEADER_SIZE. Reads only inside Area[0 .. AreaSize): an area
// too short to hold the headers it announces (and the FFS header after them)
// has no usable header.
UINT32 FvHeaderLength(const UINT8 *Area, UINT64 AreaSize);

// The FFS state value of an area (stored byte XOR 0xFF) given its FV header
// length; an area without a usable header, or whose state byte would lie
// outside it, reads as EFI_FILE_HEADER_INVALID, as does a stored 0xFF.
UINT8 AreaFileState(const UINT8 *Area, UINT64 AreaSize);

// ---- Raw field access (no validation; see IsRecordWellFormed) ----
static inline UINT32 RecordSignature(const VarRecord *R) { return ReadLe32(R + NVAR_OFFSET_SIGNATURE); }
static inline UINT16 RecordSize(const VarRecord *R) { return ReadLe16(R + NVAR_OFFSET_SIZE); }
static inline UINT32 RecordNext(const VarRecord *R) { return ReadLe24(R + NVAR_OFFSET_NEXT); }
static inline UINT8 RecordFlags(const VarRecord *R) { return R[NVAR_OFFSET_FLAGS]; }
static inline UINT32 RecordNameOffset(const VarRecord *R) {
  return (RecordFlags(R) & NVAR_FLAG_GUID) ? NVAR_OFFSET_NAME_FULL_GUID : NVAR_OFFSET_NAME;
}
