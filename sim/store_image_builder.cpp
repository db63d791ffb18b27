// NVRAM image layout, written from the format description (not from the
// driver's parser).
#include "sim/store_image_builder.h"

#include <cstring>
#include <stdexcept>

namespace sim {
namespace {

// Record header fields.
constexpr size_t kHeader = 10;
// Bits of the record's flags byte, offset 9. A valid runtime head with a one-byte name and an
// indexed GUID carries 0x80 | 0x02 | 0x01 = 0x83.
constexpr uint8_t kRuntime = 0x01, kAscii = 0x02, kFullGuid = 0x04, kDataOnly = 0x08, kExt = 0x10, kHwErr = 0x20,
                  kAuth = 0x40, kValid = 0x80;
// A bit of the extended header's own first byte, not of the record flags, where the same value
// means kRuntime.
constexpr uint8_t kExtChecksum = 0x01;

// EFI_FIRMWARE_FILE_SYSTEM2_GUID {8C8CE578-8A3D-4F1C-9935-896185C32DD3}.
constexpr EFI_GUID kFfs2Guid = {0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
// The NVRAM area's one file {CEF5B9A3-476D-497F-9FDC-E98143E0422C}.
constexpr EFI_GUID kNvarFileGuid = {0xCEF5B9A3, 0x476D, 0x497F, {0x9F, 0xDC, 0xE9, 0x81, 0x43, 0xE0, 0x42, 0x2C}};

void Append16(Bytes &B, uint16_t V) {
  B.push_back(uint8_t(V));
  B.push_back(uint8_t(V >> 8));
}
void Append64(Bytes &B, uint64_t V) {
  for (int I = 0; I < 8; I++) B.push_back(uint8_t(V >> (8 * I)));
}

}  // namespace

// The first three fields are stored low byte first whatever the host's byte order, and Data4 is
// copied as it stands. Data1 0x8C8CE578 becomes 78 E5 8C 8C.
std::array<uint8_t, 16> GuidToBytes(const EFI_GUID &Guid) {
  std::array<uint8_t, 16> Out{};
  for (int I = 0; I < 4; I++) Out[I] = uint8_t(Guid.Data1 >> (8 * I));
  Out[4] = uint8_t(Guid.Data2);
  Out[5] = uint8_t(Guid.Data2 >> 8);
  Out[6] = uint8_t(Guid.Data3);
  Out[7] = uint8_t(Guid.Data3 >> 8);
  for (int I = 0; I < 8; I++) Out[8 + I] = Guid.Data4[I];
  return Out;
}

// Inverse of GuidToBytes. It reads 16 bytes without a length check, so the caller must have them.
EFI_GUID GuidFromBytes(const uint8_t *B) {
  EFI_GUID G{};
  G.Data1 = uint32_t(B[0]) | uint32_t(B[1]) << 8 | uint32_t(B[2]) << 16 | uint32_t(B[3]) << 24;
  G.Data2 = uint16_t(B[4] | B[5] << 8);
  G.Data3 = uint16_t(B[6] | B[7] << 8);
  for (int I = 0; I < 8; I++) G.Data4[I] = B[8 + I];
  return G;
}

void PutLe16(Bytes &B, size_t O, uint16_t V) {
  B.at(O) = uint8_t(V);
  B.at(O + 1) = uint8_t(V >> 8);
}
// Stores the low 24 bits of V and drops the rest. As in the other Put helpers, at() throws
// std::out_of_range when a byte falls outside B.
void PutLe24(Bytes &B, size_t O, uint32_t V) {
  for (int I = 0; I < 3; I++) B.at(O + I) = uint8_t(V >> (8 * I));
}
void PutLe32(Bytes &B, size_t O, uint32_t V) {
  for (int I = 0; I < 4; I++) B.at(O + I) = uint8_t(V >> (8 * I));
}
void PutLe64(Bytes &B, size_t O, uint64_t V) {
  for (int I = 0; I < 8; I++) B.at(O + I) = uint8_t(V >> (8 * I));
}

StoreImageBuilder::StoreImageBuilder(size_t Size, size_t HeaderLength)
    : header_length_(HeaderLength), free_(HeaderLength), image_(Size, 0xFF) {
  if (HeaderLength > Size) throw std::length_error("header longer than the store");
}

StoreImageBuilder StoreImageBuilder::NvramArea(size_t AreaSize, const NvramAreaOptions &O) {
  size_t H = 72;
  // Rounds the end of the extension header up to 8 bytes, where the file header starts. Offset 72
  // with size 20 gives (92 + 7) & ~7 = 96, so records start at 120; without an extension header
  // they start at 72 + 24 = 96.
  if (O.ExtHeaderOffset != 0) H = (O.ExtHeaderOffset + O.ExtHeaderSize + 7) & ~size_t(7);
  StoreImageBuilder B(AreaSize, H + 24);
  Bytes &I = B.image_;
  // EFI_FIRMWARE_VOLUME_HEADER
  std::fill(I.begin(), I.begin() + 72, 0);
  auto Fs = GuidToBytes(kFfs2Guid);
  std::copy(Fs.begin(), Fs.end(), I.begin() + 16);
  PutLe64(I, 32, O.FvLength.value_or(AreaSize));
  PutLe32(I, 40, 0x4856465F);  // "_FVH"
  PutLe32(I, 44, 0x0004FEFF);  // attributes: readable, writable, erase polarity 1
  PutLe16(I, 48, O.HeaderLength.value_or(72));
  PutLe16(I, 52, O.ExtHeaderOffset);
  I[55] = 2;  // revision
  PutLe32(I, 56, uint32_t(AreaSize / O.BlockSize));
  PutLe32(I, 60, O.BlockSize);
  uint16_t Sum = 0;
  // The checksum field at offset 50 is still zero here, so storing the negated sum makes the 36
  // words add up to 0 modulo 0x10000. Any header field set after this loop would break that.
  for (size_t K = 0; K < 72; K += 2) Sum = uint16_t(Sum + (I[K] | I[K + 1] << 8));
  PutLe16(I, 50, uint16_t(0x10000 - Sum));
  // EFI_FIRMWARE_VOLUME_EXT_HEADER: FvName then ExtHeaderSize.
  if (O.ExtHeaderOffset != 0) {
    // Filling up to H also zeroes the alignment padding, which would otherwise stay 0xFF.
    std::fill(I.begin() + O.ExtHeaderOffset, I.begin() + H, 0);
    for (int K = 0; K < 16; K++) I[O.ExtHeaderOffset + K] = uint8_t(0x40 + K);
    PutLe32(I, O.ExtHeaderOffset + 16, O.ExtHeaderSize);
  }
  // EFI_FFS_FILE_HEADER
  auto Name = GuidToBytes(kNvarFileGuid);
  std::copy(Name.begin(), Name.end(), I.begin() + H);
  I[H + 18] = 0x01;  // EFI_FV_FILETYPE_RAW
  I[H + 19] = 0x00;  // attributes
  // The file runs from its own header to the end of the area, so its size takes in the records,
  // the free space and the GUID table.
  PutLe24(I, H + 20, uint32_t(AreaSize - H));
  I[H + 17] = 0xAA;  // file checksum: FFS_FIXED_CHECKSUM
  uint8_t HeaderSum = 0;
  for (size_t K = 0; K < 24; K++) {
    // Both checksum bytes and the State byte count as zero in the header sum. Bytes 16 and 23
    // still hold the erased 0xFF at this point, so adding them would give a wrong result.
    if (K != 16 && K != 17 && K != 23) HeaderSum = uint8_t(HeaderSum + I[H + K]);
  }
  I[H + 16] = uint8_t(0x100 - HeaderSum);
  I[H + 23] = O.StoredState;
  return B;
}

// Auto picks one byte per character only if every unit is below 0x100, so an empty name becomes a
// single zero byte. Forcing Ascii keeps just the low byte of wider units. Ascii may be null when
// the caller does not need the chosen form.
Bytes StoreImageBuilder::StoredName(const std::u16string &Name, NameForm Form, bool *Ascii) {
  bool OneByte = Form == NameForm::Ascii;
  if (Form == NameForm::Auto) {
    OneByte = true;
    for (char16_t C : Name) OneByte = OneByte && C < 0x100;
  }
  Bytes Out;
  for (char16_t C : Name) {
    if (OneByte) {
      Out.push_back(uint8_t(C));
    } else {
      Append16(Out, C);
    }
  }
  if (OneByte) {
    Out.push_back(0);
  } else {
    Append16(Out, 0);
  }
  if (Ascii) *Ascii = OneByte;
  return Out;
}

int StoreImageBuilder::FindGuid(const EFI_GUID &Guid) const {
  auto B = GuidToBytes(Guid);
  for (size_t I = 0; I < guids_.size(); I++) {
    if (guids_[I] == B) return int(I);
  }
  return -1;
}

size_t StoreImageBuilder::AddGuid(const EFI_GUID &Guid) {
  int Found = FindGuid(Guid);
  if (Found >= 0) return size_t(Found);
  // A record refers to a table entry by one byte, so index 255 is the last usable one.
  if (guids_.size() >= 256) throw std::length_error("GUID table full");
  size_t Index = guids_.size();
  // The table grows down from the end of the image while records grow up from the front. In a
  // 0x1000-byte image entry 0 sits at 0xFF0 and entry 1 at 0xFE0.
  size_t At = image_.size() - 16 * (Index + 1);
  if (At < free_) throw std::length_error("no room for a GUID table entry");
  auto B = GuidToBytes(Guid);
  std::copy(B.begin(), B.end(), image_.begin() + At);
  guids_.push_back(B);
  return Index;
}

size_t StoreImageBuilder::Place(Bytes Record, const RecordOverrides &Raw, size_t ExtSize) {
  // Record holds header, body and extended header with the true Size; apply
  // the checksum, then the overrides.
  if (Raw.Checksum) {
    // The checksum byte sits just before the ext size field.
    size_t CkAt = Record.size() - 3;
    Record[CkAt] = 0;
    // The signature (bytes 0 to 3) and Next (bytes 6 to 8) stay out of the sum, so Link can fill
    // in Next later without upsetting the checksum.
    uint8_t Sum = uint8_t(Record[4] + Record[5] + Record[9]);
    for (size_t K = kHeader; K < Record.size(); K++) Sum = uint8_t(Sum + Record[K]);
    Record[CkAt] = uint8_t(0x100 - Sum);
    if (Raw.CorruptChecksum) Record[CkAt] = uint8_t(Record[CkAt] + 1);
  }
  if (Raw.Flags) Record[9] = *Raw.Flags;
  if (Raw.Size) PutLe16(Record, 4, *Raw.Size);
  if (Raw.Next) PutLe24(Record, 6, *Raw.Next);
  // Without an extended header the last two bytes belong to the body, so the override is skipped.
  if (Raw.ExtSizeField && ExtSize) PutLe16(Record, Record.size() - 2, *Raw.ExtSizeField);
  if (!Raw.Signature) std::fill(Record.begin(), Record.begin() + 4, 0xFF);
  // Records may fill the space right up to the lowest GUID table entry. The check comes before the
  // copy, so a full store leaves the image and free_ as they were.
  size_t Limit = image_.size() - 16 * guids_.size();
  if (free_ + Record.size() > Limit) throw std::length_error("store full");
  size_t At = free_;
  std::copy(Record.begin(), Record.end(), image_.begin() + At);
  free_ += Record.size();
  return At;
}

namespace {

// Builds the extended header: flags, payload, [checksum], u16 size.
Bytes ExtHeader(uint8_t Flags, const Bytes &Payload, bool Checksum) {
  Bytes E;
  E.push_back(Flags | (Checksum ? kExtChecksum : 0));
  E.insert(E.end(), Payload.begin(), Payload.end());
  if (Checksum) E.push_back(0);
  // The size counts its own two bytes. A head's authentication payload of 8 + 32 bytes gives 1 +
  // 40 + 2 = 43, or 44 with a checksum byte.
  Append16(E, uint16_t(E.size() + 2));
  return E;
}

// Size stays zero until the caller knows the whole length. Next starts in the erased state, all
// ones, until Link writes it.
Bytes Header(uint8_t Flags) {
  Bytes R = {'N', 'V', 'A', 'R', 0, 0, 0xFF, 0xFF, 0xFF, Flags};
  return R;
}

}  // namespace

// Lays out header, GUID reference, name, data and extended header in that order. The GUID may
// enter the table before Place checks for room, so a head that fails with "store full" can still
// leave a new table entry behind.
size_t StoreImageBuilder::Head(const HeadSpec &S) {
  uint8_t Flags = kValid;
  if (!S.Valid) Flags = 0;
  if (S.Runtime) Flags |= kRuntime;
  if (S.HwErrorRecord) Flags |= kHwErr;
  bool Ascii = false;
  Bytes Name = StoredName(S.Name, S.Names, &Ascii);
  if (Ascii) Flags |= kAscii;
  Bytes GuidRef;
  if (S.GuidIndex) {
    GuidRef.push_back(*S.GuidIndex);
  } else {
    bool Full = S.Guids == GuidForm::Full;
    // Auto looks at the number of entries, not at the bytes left, so AddGuid can still throw when
    // the table has fewer than 256 entries but the image has no room.
    if (S.Guids == GuidForm::Auto) Full = FindGuid(S.Guid) < 0 && guids_.size() >= 256;
    if (Full) {
      auto B = GuidToBytes(S.Guid);
      GuidRef.assign(B.begin(), B.end());
    } else {
      GuidRef.push_back(uint8_t(AddGuid(S.Guid)));
    }
  }
  if (GuidRef.size() == 16) Flags |= kFullGuid;
  Bytes Ext;
  // Auth takes precedence: ExtPayload and ExtFlags are ignored when it is set.
  if (S.Auth) {
    Flags |= kExt | kAuth;
    Bytes P;
    Append64(P, S.Auth->Counter);
    P.insert(P.end(), S.Auth->KeyDigest.begin(), S.Auth->KeyDigest.end());
    Ext = ExtHeader(S.Auth->AttributeBits, P, S.Raw.Checksum);
  } else if (S.Raw.ExtPayload || S.Raw.Checksum) {
    Flags |= kExt;
    Ext = ExtHeader(S.Raw.ExtFlags, S.Raw.ExtPayload.value_or(Bytes{}), S.Raw.Checksum);
  }
  Bytes R = Header(Flags);
  R.insert(R.end(), GuidRef.begin(), GuidRef.end());
  R.insert(R.end(), Name.begin(), Name.end());
  R.insert(R.end(), S.Data.begin(), S.Data.end());
  R.insert(R.end(), Ext.begin(), Ext.end());
  // The limit keeps the 16-bit Size field from wrapping and from ever holding the erased value
  // 0xFFFF.
  if (R.size() > 0xFFFE) throw std::length_error("record larger than 65534 bytes");
  PutLe16(R, 4, uint16_t(R.size()));
  size_t At = Place(std::move(R), S.Raw, Ext.size());
  // A new head is the end of its own chain, so the first linked update is written into the head's
  // Next.
  chain_end_[At] = At;
  return At;
}

// The body is data alone, since name and GUID come from the head. With Auth only the counter is
// stored; the key digest and attribute bits are not used.
size_t StoreImageBuilder::Update(size_t HeadOffset, const UpdateSpec &S) {
  uint8_t Flags = kValid | kDataOnly;
  Bytes Ext;
  if (S.Auth) {
    Flags |= kExt | kAuth;
    Bytes P;
    Append64(P, S.Auth->Counter);
    Ext = ExtHeader(0, P, S.Raw.Checksum);
  } else if (S.Raw.ExtPayload || S.Raw.Checksum) {
    Flags |= kExt;
    Ext = ExtHeader(S.Raw.ExtFlags, S.Raw.ExtPayload.value_or(Bytes{}), S.Raw.Checksum);
  }
  Bytes R = Header(Flags);
  R.insert(R.end(), S.Data.begin(), S.Data.end());
  R.insert(R.end(), Ext.begin(), Ext.end());
  if (R.size() > 0xFFFE) throw std::length_error("record larger than 65534 bytes");
  PutLe16(R, 4, uint16_t(R.size()));
  size_t At = Place(std::move(R), S.Raw, Ext.size());
  // Links from the last linked record, not from the head. With a head at 96 and updates at 130 and
  // 170, the head's Next becomes 34 and the first update's becomes 40. An unlinked record leaves
  // the chain end alone, so the next linked update bypasses it.
  if (S.Link) {
    size_t End = ChainEnd(HeadOffset);
    Link(End, At);
    chain_end_[HeadOffset] = At;
  }
  return At;
}

size_t StoreImageBuilder::Raw(const Bytes &Data) {
  if (free_ + Data.size() > image_.size() - 16 * guids_.size()) throw std::length_error("store full");
  size_t At = free_;
  std::copy(Data.begin(), Data.end(), image_.begin() + At);
  free_ += Data.size();
  return At;
}

// Clears one bit and leaves the record's bytes in place, for example flags 0x83 become 0x03.
void StoreImageBuilder::Delete(size_t Offset) { image_.at(Offset + 9) &= uint8_t(~kValid); }

// Next is a distance from the start of the record at From, not an image offset. chain_end_ is not
// updated, so a link made by hand does not change where Update appends.
void StoreImageBuilder::Link(size_t From, size_t To) { PutLe24(image_, From + 6, uint32_t(To - From)); }

size_t StoreImageBuilder::ChainEnd(size_t HeadOffset) const {
  auto It = chain_end_.find(HeadOffset);
  if (It == chain_end_.end()) throw std::out_of_range("not a head record of this builder");
  return It->second;
}

}  // namespace sim
