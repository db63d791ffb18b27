// Lays out NVRAM store images byte by byte: the firmware-volume NVRAM area
// (volume header, optional extension header, FFS file header), NVAR records
// (heads, update chains, deleted heads, unfinished writes, checksummed and
// full-GUID records, extended headers), the GUID table, and default stores
// (a store image that becomes the data of a StdDefaults/MfgDefaults record).
//
// The builder writes the on-flash format from its own description of it and
// shares no code with the driver's parser, so tests built on it cross-check
// the driver. It does not validate what it is told to build: overrides let a
// test lay out any malformed record it needs. Running out of room throws
// std::length_error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/uefi_base.h"

namespace sim {

using Bytes = std::vector<uint8_t>;

// 16 bytes of a GUID in EFI in-memory order.
std::array<uint8_t, 16> GuidToBytes(const EFI_GUID &Guid);
EFI_GUID GuidFromBytes(const uint8_t *Bytes16);

enum class NameForm { Auto, Ascii, Utf16 };  // Auto: one byte per character when every unit < 0x100
enum class GuidForm { Auto, Index, Full };   // Auto: index unless the table is full and lacks it

// Authentication data of a record (extended header of 43 bytes on a head,
// 11 bytes on an update).
struct AuthSpec {
  uint8_t AttributeBits = 0x20;  // EFI_VARIABLE_(TIME_BASED_)AUTHENTICATED_WRITE_ACCESS bits
  uint64_t Counter = 0;
  std::array<uint8_t, 32> KeyDigest{};
};

// Fields every record kind shares: the extended header and raw overrides.
struct RecordOverrides {
  // Adds an 8-bit checksum byte to the extended header (creating a 4-byte
  // one when the record has none) so that the record sums to 0 and sets
  // the checksum ext flag.
  bool Checksum = false;
  // Extra bytes of extended header after the ext-flags byte (plain records;
  // sets NVAR_FLAG_EXT_HEADER). ExtFlags is the flags byte written first.
  std::optional<Bytes> ExtPayload;
  uint8_t ExtFlags = 0;
  bool Signature = true;                 // false: an unfinished write (signature erased)
  std::optional<uint8_t> Flags;          // replaces the computed flags byte
  std::optional<uint16_t> Size;          // replaces the Size field (the bytes laid out stay)
  std::optional<uint32_t> Next;          // replaces the Next field
  std::optional<uint16_t> ExtSizeField;  // replaces the ext size field
  bool CorruptChecksum = false;          // checksum byte off by one
};

struct HeadSpec {
  std::u16string Name;
  EFI_GUID Guid{};
  Bytes Data;
  bool Runtime = true;
  bool HwErrorRecord = false;
  bool Valid = true;  // false: a deleted head
  NameForm Names = NameForm::Auto;
  GuidForm Guids = GuidForm::Auto;
  std::optional<uint8_t> GuidIndex;  // explicit index byte; the table is not touched
  std::optional<AuthSpec> Auth;
  RecordOverrides Raw;
};

struct UpdateSpec {
  Bytes Data;
  std::optional<AuthSpec> Auth;
  bool Link = true;  // write the previous chain end's Next to this record
  RecordOverrides Raw;
};

struct NvramAreaOptions {
  uint16_t ExtHeaderOffset = 0;  // 0: no extension header
  uint32_t ExtHeaderSize = 20;
  uint8_t StoredState = 0xF0;    // FFS State byte as stored (0xF0 reads 0x0F: in use)
  std::optional<uint64_t> FvLength;   // default: the area size
  std::optional<uint16_t> HeaderLength;  // default: 72
  uint32_t BlockSize = 0x1000;
};

class StoreImageBuilder {
 public:
  // A store image of Size bytes whose records start at HeaderLength (volatile
  // and default stores use 0); everything else erased (0xFF).
  explicit StoreImageBuilder(size_t Size, size_t HeaderLength = 0);
  // A whole NVRAM area of AreaSize bytes with its volume and file headers.
  static StoreImageBuilder NvramArea(size_t AreaSize, const NvramAreaOptions &Options = {});

  // Appends a head record; returns its offset in the image.
  size_t Head(const HeadSpec &Spec);
  // Appends a data-only record to the chain of the head at HeadOffset and
  // (unless Spec.Link is false) links it from the chain's current end.
  size_t Update(size_t HeadOffset, const UpdateSpec &Spec);
  // Appends raw bytes at the free offset (garbage, partial records).
  size_t Raw(const Bytes &Data);
  // Clears NVAR_FLAG_VALID of the record at Offset (a deletion).
  void Delete(size_t Offset);
  // Sets the Next field of the record at From to point at To.
  void Link(size_t From, size_t To);

  // Adds (or finds) a GUID table entry; returns its index.
  size_t AddGuid(const EFI_GUID &Guid);
  // Index of Guid in the table, or -1.
  int FindGuid(const EFI_GUID &Guid) const;
  size_t GuidCount() const { return guids_.size(); }

  size_t HeaderLength() const { return header_length_; }
  size_t FreeOffset() const { return free_; }
  size_t ChainEnd(size_t HeadOffset) const;
  Bytes &Image() { return image_; }
  const Bytes &Image() const { return image_; }

  // The stored form of a name (as the writer chooses it) and its size.
  static Bytes StoredName(const std::u16string &Name, NameForm Form, bool *Ascii);

 private:
  size_t Place(Bytes Record, const RecordOverrides &Raw, size_t ExtSize);
  size_t header_length_;
  size_t free_;
  Bytes image_;
  std::vector<std::array<uint8_t, 16>> guids_;
  std::map<size_t, size_t> chain_end_;
};

// Byte helpers for tests that poke at images.
void PutLe16(Bytes &B, size_t Offset, uint16_t V);
void PutLe24(Bytes &B, size_t Offset, uint32_t V);
void PutLe32(Bytes &B, size_t Offset, uint32_t V);
void PutLe64(Bytes &B, size_t Offset, uint64_t V);

}  // namespace sim
