/*
 * Builds byte images of a HOB list and of the variable stores that can be carried in its GUID
 * HOBs, writing integers little-endian at explicit offsets. The constructor lays down the hand-off
 * HOB, the Add methods append behind it in call order, and Build closes a copy of the list with
 * the end HOB. FindGuidHobData walks a finished list by the same header fields.
 */
#include "sim/hob_builder.h"

#include <cstring>
#include <stdexcept>

#include "platform/guids.h"
#include "platform/hob.h"

namespace sim {

namespace {
// The Put helpers overwrite in place, so the vector must already reach past the field.
void Put16(std::vector<uint8_t> &v, size_t at, uint16_t x) {
  v[at] = uint8_t(x);
  v[at + 1] = uint8_t(x >> 8);
}
void Put32(std::vector<uint8_t> &v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (8 * i));
}
void Put64(std::vector<uint8_t> &v, size_t at, uint64_t x) {
  for (int i = 0; i < 8; ++i) v[at + i] = uint8_t(x >> (8 * i));
}
void PutBytes(std::vector<uint8_t> &v, size_t at, const void *p, size_t n) {
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
  if (n) std::memcpy(v.data() + at, p, n);
}
// Rounds up to a multiple of a: Align(69, 4) is 72, and 72 stays 72.
size_t Align(size_t v, size_t a) { return (v + a - 1) / a * a; }

// length covers the whole HOB, header included. The reserved bytes and the payload start as zero,
// so callers fill in only what they need.
void AppendHeader(std::vector<uint8_t> &v, uint16_t type, uint16_t length) {
  size_t at = v.size();
  v.resize(at + length, 0);
  Put16(v, at, type);
  Put16(v, at + 2, length);
}

constexpr size_t kPeiStoreHeader = 28;
constexpr size_t kPlainRecordHeader = 32;
constexpr size_t kAuthRecordHeader = 60;
}  // namespace

std::vector<uint8_t> BuildPeiStore(const PeiStore &store) {
  const size_t hdr = store.Authenticated ? kAuthRecordHeader : kPlainRecordHeader;
  // Reserves the store header, which is written last because it holds the final size.
  std::vector<uint8_t> v(Align(kPeiStoreHeader, 4), 0xFF);
  for (const PeiVariable &var : store.Variables) {
    size_t at = Align(v.size(), 4);
    // Counts bytes with the terminating null: a two-character name takes 6.
    size_t nameSize = (var.Name.size() + 1) * 2;
    // In a plain store, a first record with a 6-byte name and 3 data bytes starts at 28, ends at
    // 28 + 32 + 6 + 3 = 67 + 2 = 69 and is padded to 72.
    v.resize(at + hdr + nameSize + var.Data.size(), 0);
    Put16(v, at, 0x55AA);
    v[at + 2] = var.State;
    v[at + 3] = 0;
    Put32(v, at + 4, var.Attributes);
    // Offset of the two size fields; the 16-byte GUID follows them and ends the record header: 8 +
    // 8 + 16 = 32 plain, 36 + 8 + 16 = 60 authenticated.
    size_t sizes = 8;
    if (store.Authenticated) {
      Put64(v, at + 8, var.MonotonicCount);
      PutBytes(v, at + 16, &var.TimeStamp, sizeof var.TimeStamp);
      Put32(v, at + 32, var.PubKeyIndex);
      sizes = 36;
    }
    Put32(v, at + sizes, uint32_t(nameSize));
    Put32(v, at + sizes + 4, uint32_t(var.Data.size()));
    PutBytes(v, at + sizes + 8, &var.Guid, 16);
    PutBytes(v, at + hdr, var.Name.c_str(), nameSize);
    PutBytes(v, at + hdr + nameSize, var.Data.data(), var.Data.size());
    // This padding is not included in the record's data size.
    v.resize(Align(v.size(), 4), 0xFF);
  }
  v.resize(v.size() + store.FreeSpace, 0xFF);
  // A given Size goes into the header as it is. With 72 bytes of content, Size 100 grows the image
  // to 100, while Size 40 writes 40 and still returns 72 bytes.
  uint32_t size = store.Size ? store.Size : uint32_t(v.size());
  if (size > v.size()) v.resize(size, 0xFF);
  const EFI_GUID &sig = store.Authenticated ? gAuthVariableStoreGuid : gVariableStoreGuid;
  PutBytes(v, 0, &sig, 16);
  Put32(v, 16, size);
  v[20] = store.Format;
  v[21] = store.State;
  // Clears the rest of the header, still 0xFF from the initial fill.
  std::memset(v.data() + 22, 0, 6);
  return v;
}

HobListBuilder::HobListBuilder() {
  // EFI_HOB_HANDOFF_INFO_TABLE: header, version, boot mode, five addresses.
  AppendHeader(bytes_, EFI_HOB_TYPE_HANDOFF, 56);
  Put32(bytes_, 8, 9);  // EFI_HOB_HANDOFF_TABLE_VERSION
}

HobListBuilder &HobListBuilder::AddGuidHob(const EFI_GUID &name, const std::vector<uint8_t> &data) {
  // Padding becomes part of the HOB length: 28 data bytes give 24 + 28 = 52, rounded to 56, so a
  // reader sees 4 extra zero bytes.
  size_t length = Align(sizeof(EFI_HOB_GUID_TYPE) + data.size(), 8);
  // 0xFFF8 is the largest multiple of 8 that the 16-bit length field can hold.
  if (length > 0xFFF8) throw std::length_error("HobListBuilder: GUID HOB data too large");
  size_t at = bytes_.size();
  AppendHeader(bytes_, EFI_HOB_TYPE_GUID_EXTENSION, uint16_t(length));
  PutBytes(bytes_, at + 8, &name, 16);
  PutBytes(bytes_, at + 24, data.data(), data.size());
  return *this;
}

HobListBuilder &HobListBuilder::AddNvramArea(const NvramAreaHob &hob) {
  std::vector<uint8_t> d(kNvramAreaHobDataSize, 0);
  Put64(d, 0, hob.MainArea);
  Put64(d, 8, hob.BackupArea);
  Put32(d, 16, hob.AreaSize);
  Put32(d, 20, hob.Unused);
  Put32(d, 24, hob.StoreConfig);
  return AddGuidHob(gNvramAreaHobGuid, d);
}

HobListBuilder &HobListBuilder::AddPasswordSettings(uint16_t multiplier,
                                                    const std::array<uint8_t, 6> &noPasswordUnlock) {
  // Two multiplier bytes and six unlock bytes make 8, so this HOB needs no padding.
  std::vector<uint8_t> d = {uint8_t(multiplier), uint8_t(multiplier >> 8)};
  d.insert(d.end(), noPasswordUnlock.begin(), noPasswordUnlock.end());
  return AddGuidHob(gPasswordSettingsHobGuid, d);
}

HobListBuilder &HobListBuilder::AddPeiVariableStore(const PeiStore &store) {
  return AddGuidHob(store.Authenticated ? gAuthVariableStoreGuid : gVariableStoreGuid, BuildPeiStore(store));
}

HobListBuilder &HobListBuilder::AddPeiVariableListEntry(const std::u16string &name, const EFI_GUID &guid) {
  size_t nameSize = (name.size() + 1) * 2;
  std::vector<uint8_t> d(18 + nameSize, 0);
  // The stored name size lets a reader tell the name from the HOB's padding.
  Put16(d, 0, uint16_t(nameSize));
  PutBytes(d, 2, &guid, 16);
  PutBytes(d, 18, name.c_str(), nameSize);
  return AddGuidHob(gPeiVarListHobGuid, d);
}

HobListBuilder &HobListBuilder::AddOtherHob(uint16_t type, uint16_t length) {
  // The 16-bit type already caps a multiple of 8 at 0xFFF8, so only the lower bound and the
  // alignment need testing.
  if (length < 8 || length % 8 != 0) throw std::invalid_argument("HobListBuilder: HOB length must be 8..0xFFF8, x8");
  AppendHeader(bytes_, type, length);
  return *this;
}

std::vector<uint8_t> HobListBuilder::Build() const {
  // Working on a copy keeps the end HOB out of bytes_, so more HOBs can be added and Build called
  // again.
  std::vector<uint8_t> out = bytes_;
  AppendHeader(out, EFI_HOB_TYPE_END_OF_HOB_LIST, 8);
  // The hand-off table's EfiEndOfHobList (offset 48) points at the end HOB
  // relative to the list start; a consumer that needs absolute addresses
  // walks the list instead.
  Put64(out, 48, out.size() - 8);
  return out;
}

// Returns the offset of the first match's data from the list start, or -1.
long FindGuidHobData(const std::vector<uint8_t> &list, const EFI_GUID &name) {
  size_t at = 0;
  while (at + 8 <= list.size()) {
    uint16_t type = uint16_t(list[at] | list[at + 1] << 8);
    uint16_t length = uint16_t(list[at + 2] | list[at + 3] << 8);
    // A length below the header size would stall the walk; zero would loop forever.
    if (type == EFI_HOB_TYPE_END_OF_HOB_LIST || length < 8) break;
    if (type == EFI_HOB_TYPE_GUID_EXTENSION && length >= 24 && std::memcmp(&list[at + 8], &name, 16) == 0)
      return long(at + 24);
    at += length;
  }
  return -1;
}

}  // namespace sim
