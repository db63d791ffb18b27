/*
 * Turns a PE32+ x86-64 EFI driver file into code that runs from SMRAM. ParsePeImage checks the
 * headers, then the sections, then the entry point and the relocations, which are looked up in the
 * sections already collected; a refusal is a thrown PeImageError. The PeLayout it returns carries
 * the bounds that Load relies on, as Load copies and patches without range checks of its own. Load
 * takes pages under the platform's memory lock, fills them, relocates, and sets page protections,
 * in that order. The LoadedImage owns the pages until its destructor hands them back.
 */
#include "sim/pe_loader.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "sim/smm_platform.h"

namespace sim {
namespace {

constexpr uint32_t kPage = 4096;
constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr uint16_t kMagicPe32Plus = 0x20B;
constexpr uint16_t kSubsystemEfiBootServiceDriver = 11;
constexpr uint16_t kFileRelocsStripped = 0x0001;
constexpr uint16_t kFileExecutableImage = 0x0002;
constexpr uint32_t kScnMemExecute = 0x20000000;
constexpr uint32_t kScnMemRead = 0x40000000;
constexpr uint32_t kScnMemWrite = 0x80000000;
constexpr uint32_t kScnCntCode = 0x00000020;
constexpr unsigned kDirImport = 1;
constexpr unsigned kDirBaseReloc = 5;
constexpr unsigned kDirDelayImport = 13;
constexpr uint16_t kRelAbsolute = 0;
constexpr uint16_t kRelDir64 = 10;
// A driver image is tens of KiB; anything near this is not one.
constexpr uint32_t kMaxImageSize = 16u << 20;

// Throws rather than returning, so code after a failed check may rely on what was checked; Load
// puts the image's name in front of the message.
[[noreturn]] void Refuse(const std::string &why) { throw PeImageError(why); }

std::string Hex(uint64_t v) {
  std::ostringstream o;
  o << "0x" << std::hex << std::uppercase << v;
  return o.str();
}

// Little-endian reads that refuse to run past the end of the file.
struct Reader {
  const std::vector<uint8_t> &f;
  template <typename T>
  T At(uint64_t offset, const char *what) const {
    // The offset is compared first so that the subtraction cannot wrap. In a 64-byte file a 4-byte
    // read is accepted up to offset 60.
    if (offset > f.size() || f.size() - offset < sizeof(T)) Refuse(std::string("truncated: ") + what);
    T v;
    // Copied rather than dereferenced, as a file offset need not be aligned for T.
    std::memcpy(&v, f.data() + offset, sizeof v);
    return v;
  }
};

// Zero needs its own test, because 0 & (0 - 1) is 0 and would pass. 0x600 fails: 0x600 & 0x5FF is
// 0x400.
bool PowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Finds the section whose memory range holds all of [rva, rva+length), or null; a range that spans
// two sections is not found. The pointer goes into l.Sections and is valid until that vector
// changes.
const PeSection *SectionHolding(const PeLayout &l, uint32_t rva, uint32_t length) {
  for (const PeSection &s : l.Sections) {
    // Written without rva + length, which could wrap in 32 bits. For a section at 0x1000 of size
    // 0x200 and length 8, the last rva accepted is 0x11F8.
    if (rva >= s.VirtualAddress && length <= s.VirtualSize && rva - s.VirtualAddress <= s.VirtualSize - length)
      return &s;
  }
  return nullptr;
}

// The file bytes behind [rva, rva+length): inside one section's raw data.
const uint8_t *FileBytesAt(const std::vector<uint8_t> &f, const PeLayout &l, uint32_t rva, uint32_t length) {
  const PeSection *s = SectionHolding(l, rva, length);
  if (s == nullptr) return nullptr;
  uint32_t off = rva - s->VirtualAddress;
  // A range may lie inside the section's memory yet past its raw data, in the part that is
  // zero-filled at load. No file bytes stand behind that part, so the answer is null.
  if (off > s->RawSize || s->RawSize - off < length) return nullptr;
  return f.data() + s->RawOffset + off;
}

// Walks the blocks of the directory, each an 8-byte header (page, block size) followed by 2-byte
// entries, and collects the DIR64 targets. It needs l.Sections and l.SizeOfImage filled in.
void ParseRelocations(const std::vector<uint8_t> &f, PeLayout &l, uint32_t rva, uint32_t size) {
  if (size == 0) return;
  const uint8_t *p = FileBytesAt(f, l, rva, size);
  if (p == nullptr) Refuse("base relocation directory " + Hex(rva) + "+" + Hex(size) + " is not inside a section's data");
  uint32_t pos = 0;
  while (pos < size) {
    if (size - pos < 8) Refuse("base relocation block at " + Hex(rva + pos) + " is truncated");
    uint32_t page, blockSize;
    std::memcpy(&page, p + pos, 4);
    std::memcpy(&blockSize, p + pos + 4, 4);
    // A size of at least 8 keeps the loop moving forward, an even one keeps the last entry whole,
    // and the upper limit keeps pos from passing size.
    if (blockSize < 8 || blockSize % 2 != 0 || blockSize > size - pos)
      Refuse("base relocation block at " + Hex(rva + pos) + " has a bad size " + Hex(blockSize));
    for (uint32_t e = pos + 8; e < pos + blockSize; e += 2) {
      uint16_t entry;
      std::memcpy(&entry, p + e, 2);
      // The top 4 bits are the type, the low 12 the offset in the page: entry 0xA008 in the block
      // of page 0x2000 is type 10 (DIR64) at 0x2008.
      const uint16_t type = entry >> 12;
      const uint32_t target = page + (entry & 0xFFF);
      if (type == kRelAbsolute) continue;  // padding to a 4-byte block
      if (type != kRelDir64) Refuse("base relocation of type " + std::to_string(type) + " at " + Hex(target) + " is not supported (only DIR64)");
      // The page test comes first because page + offset may have wrapped to a small address;
      // SizeOfImage is at most 16 MiB, so a page within it cannot wrap. All 8 bytes must lie in
      // one section, since Load patches them unchecked.
      if (page > l.SizeOfImage || SectionHolding(l, target, 8) == nullptr)
        Refuse("base relocation at " + Hex(target) + " does not point into a section");
      l.Relocations.push_back({target});
    }
    pos += blockSize;
  }
}

}  // namespace

PeLayout ParsePeImage(const std::vector<uint8_t> &f) {
  Reader r{f};
  if (f.size() < 0x40 || r.At<uint16_t>(0, "DOS header") != 0x5A4D) Refuse("not a PE image: no MZ header");
  const uint32_t pe = r.At<uint32_t>(0x3C, "DOS header");
  if (r.At<uint32_t>(pe, "PE signature") != 0x00004550) Refuse("not a PE image: no PE signature at " + Hex(pe));
  // 64-bit from here on, so that a header offset near 4 GiB runs into the Reader's check instead
  // of wrapping to the start of the file.
  const uint64_t coff = uint64_t(pe) + 4;
  const uint16_t machine = r.At<uint16_t>(coff, "file header");
  if (machine != kMachineAmd64) Refuse("machine " + Hex(machine) + " is not x86-64");
  const uint16_t sectionCount = r.At<uint16_t>(coff + 2, "file header");
  const uint16_t optSize = r.At<uint16_t>(coff + 16, "file header");
  const uint16_t characteristics = r.At<uint16_t>(coff + 18, "file header");
  if ((characteristics & kFileExecutableImage) == 0) Refuse("not an executable image");
  const uint64_t opt = coff + 20;
  // 112 bytes is the fixed part of a PE32+ optional header, ahead of the data directories; the
  // directory count check below subtracts it from optSize.
  if (optSize < 112) Refuse("optional header too small for PE32+");
  if (r.At<uint16_t>(opt, "optional header") != kMagicPe32Plus) Refuse("not PE32+ (optional header magic)");
  if (opt + optSize > f.size()) Refuse("truncated: optional header");

  PeLayout l;
  l.EntryRva = r.At<uint32_t>(opt + 16, "optional header");
  l.ImageBase = r.At<uint64_t>(opt + 24, "optional header");
  const uint32_t sectionAlignment = r.At<uint32_t>(opt + 32, "optional header");
  const uint32_t fileAlignment = r.At<uint32_t>(opt + 36, "optional header");
  l.SizeOfImage = r.At<uint32_t>(opt + 56, "optional header");
  l.SizeOfHeaders = r.At<uint32_t>(opt + 60, "optional header");
  l.Subsystem = r.At<uint16_t>(opt + 68, "optional header");
  const uint32_t dirCount = r.At<uint32_t>(opt + 108, "optional header");
  l.RelocationsStripped = (characteristics & kFileRelocsStripped) != 0;

  if (l.Subsystem != kSubsystemEfiBootServiceDriver)
    Refuse("subsystem " + std::to_string(l.Subsystem) + " is not an EFI boot-service driver (11)");
  // Load protects each section separately, and mprotect works on whole pages.
  if (sectionAlignment != kPage) Refuse("section alignment " + Hex(sectionAlignment) + " is not the 4 KiB page");
  if (!PowerOfTwo(fileAlignment) || fileAlignment < 512 || fileAlignment > sectionAlignment)
    Refuse("file alignment " + Hex(fileAlignment) + " is not a power of two from 0x200 to the section alignment");
  if (l.SizeOfImage == 0 || l.SizeOfImage > kMaxImageSize || l.SizeOfImage % sectionAlignment != 0)
    Refuse("size of image " + Hex(l.SizeOfImage) + " is not a whole number of pages up to 16 MiB");
  // Load copies this many bytes from the file to the start of the image, so they must fit in both.
  if (l.SizeOfHeaders == 0 || l.SizeOfHeaders > f.size() || l.SizeOfHeaders > l.SizeOfImage)
    Refuse("size of headers " + Hex(l.SizeOfHeaders) + " runs past the file or the image");
  // Each directory entry takes 8 bytes: an optional header of 240 bytes has room for (240 - 112) /
  // 8 = 16.
  if (dirCount > (optSize - 112) / 8) Refuse("data directories run past the optional header");

  // A directory beyond the count reads as 0+0, the same as an empty one.
  auto dir = [&](unsigned i, uint32_t &rva, uint32_t &size) {
    rva = size = 0;
    if (i >= dirCount) return;
    rva = r.At<uint32_t>(opt + 112 + 8 * i, "data directory");
    size = r.At<uint32_t>(opt + 112 + 8 * i + 4, "data directory");
  };
  uint32_t rva, size;
  dir(kDirImport, rva, size);
  if (rva != 0 || size != 0) Refuse("the image has an import table (imports cannot be resolved in SMM)");
  dir(kDirDelayImport, rva, size);
  if (rva != 0 || size != 0) Refuse("the image has a delay-import table (imports cannot be resolved in SMM)");

  const uint64_t sectionTable = opt + optSize;
  if (sectionCount == 0) Refuse("the image has no sections");
  // The headers were checked against the file size, so this also bounds the direct copy of each
  // section name below.
  if (sectionTable + uint64_t(sectionCount) * 40 > l.SizeOfHeaders) Refuse("the section table runs past the headers");
  // The first page a section may start on. Headers of 0x400 bytes give 0x1000; a section at 0x1000
  // of size 0x1234 then moves it to 0x3000. Sections are thus in ascending order and no two share
  // a page, so their protections cannot clash.
  uint64_t nextFree = (uint64_t(l.SizeOfHeaders) + kPage - 1) / kPage * kPage;
  for (uint16_t i = 0; i < sectionCount; ++i) {
    const uint64_t h = sectionTable + uint64_t(i) * 40;
    PeSection s;
    // The ninth byte ends a name that fills all 8 bytes of its field.
    char name[9] = {};
    std::memcpy(name, f.data() + h, 8);
    s.Name = name;
    s.VirtualSize = r.At<uint32_t>(h + 8, "section header");
    s.VirtualAddress = r.At<uint32_t>(h + 12, "section header");
    s.RawSize = r.At<uint32_t>(h + 16, "section header");
    s.RawOffset = r.At<uint32_t>(h + 20, "section header");
    s.Characteristics = r.At<uint32_t>(h + 36, "section header");
    const std::string what = "section " + s.Name + ": ";
    if (s.VirtualAddress % sectionAlignment != 0) Refuse(what + "address " + Hex(s.VirtualAddress) + " is not page aligned");
    if (s.VirtualAddress < nextFree) Refuse(what + "overlaps the headers or the section before it");
    // The raw data is padded to the file alignment; only what the section
    // spans in memory is copied.
    if (s.RawSize != 0) {
      if (uint64_t(s.RawOffset) + s.RawSize > f.size())
        Refuse(what + "truncated: its data (" + Hex(s.RawOffset) + "+" + Hex(s.RawSize) + ") runs past the end of the file (" + Hex(f.size()) + ")");
      if (s.RawOffset % fileAlignment != 0) Refuse(what + "data offset " + Hex(s.RawOffset) + " is not file aligned");
    }
    // Must come before the clamp below, which would otherwise cut the raw data to nothing.
    if (s.VirtualSize == 0) s.VirtualSize = s.RawSize;
    // With 0x400 raw bytes and a virtual size of 0x234, 0x234 are copied; with 0x200 and 0x1000,
    // the other 0xE00 stay zero.
    s.RawSize = std::min(s.RawSize, s.VirtualSize);
    if (uint64_t(s.VirtualAddress) + s.VirtualSize > l.SizeOfImage) Refuse(what + "runs past the size of the image");
    nextFree = (uint64_t(s.VirtualAddress) + s.VirtualSize + kPage - 1) / kPage * kPage;
    l.Sections.push_back(s);
  }

  const PeSection *entry = SectionHolding(l, l.EntryRva, 1);
  if (entry == nullptr || (entry->Characteristics & kScnMemExecute) == 0)
    Refuse("entry point " + Hex(l.EntryRva) + " is not in an executable section");

  dir(kDirBaseReloc, rva, size);
  ParseRelocations(f, l, rva, size);
  // An empty list is accepted while the flag is clear: the file then does not claim to be tied to
  // its preferred base.
  if (l.Relocations.empty() && l.RelocationsStripped)
    Refuse("relocations stripped: the image can only run at " + Hex(l.ImageBase) + " and would be left unresolved");
  return l;
}

// An empty file gives an empty vector, which ParsePeImage refuses for its missing MZ header.
std::vector<uint8_t> ReadImageFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw PeImageError(path + ": cannot open the image file");
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::unique_ptr<LoadedImage> LoadedImage::Load(SmmPlatform &platform, const std::vector<uint8_t> &file,
                                               std::string name) {
  PeLayout layout;
  try {
    layout = ParsePeImage(file);
  } catch (const PeImageError &e) {
    throw PeImageError(name + ": " + e.what());
  }
  // The object exists before the pages do, so whatever throws later, its destructor gives them
  // back.
  std::unique_ptr<LoadedImage> img(new LoadedImage(platform, std::move(layout), std::move(name)));
  const PeLayout &l = img->layout_;
  const size_t pages = l.SizeOfImage / kPage;
  {
    // The lock ends with this block: the destructor takes it again, and would run if a later step
    // threw.
    std::lock_guard<std::mutex> g(platform.Memory().Lock());
    img->base_ = platform.Memory().Smram().AllocatePages(pages, UINTPTR_MAX, 0, EfiRuntimeServicesCode);
  }
  if (img->base_ == 0) throw std::bad_alloc();
  img->pages_ = pages;

  auto *base = reinterpret_cast<uint8_t *>(img->base_);
  // Clears what the copies below leave untouched: gaps between sections and the part of a section
  // beyond its raw data.
  std::memset(base, 0, l.SizeOfImage);
  std::memcpy(base, file.data(), l.SizeOfHeaders);
  for (const PeSection &s : l.Sections) std::memcpy(base + s.VirtualAddress, file.data() + s.RawOffset, s.RawSize);
  // Unsigned arithmetic makes a load below ImageBase work too. Loaded at 0x10000 with ImageBase
  // 0x400000, delta wraps, and a stored 0x401000 becomes 0x11000.
  const uint64_t delta = uint64_t(img->base_) - l.ImageBase;
  // Done while the pages are still writable, as a target may lie in a section that ends up
  // read-only.
  for (const PeRelocation &rel : l.Relocations) {
    uint64_t v;
    std::memcpy(&v, base + rel.Rva, 8);
    v += delta;
    std::memcpy(base + rel.Rva, &v, 8);
  }
  // Page protections last: the headers and each section's pages as the
  // section asks (pages no section covers stay read-only).
  if (mprotect(base, l.SizeOfImage, PROT_READ) != 0) throw std::runtime_error(img->name_ + ": mprotect failed");
  for (const PeSection &s : l.Sections) {
    // A section that asks for no access at all keeps the read-only default.
    if ((s.Characteristics & (kScnMemRead | kScnMemWrite | kScnMemExecute)) == 0) continue;
    int prot = PROT_READ;
    // Either flag makes the pages executable, though the entry point's section must carry the
    // execute flag itself.
    if (s.Characteristics & (kScnMemExecute | kScnCntCode)) prot |= PROT_EXEC;
    if (s.Characteristics & kScnMemWrite) prot |= PROT_WRITE;
    // Rounded up to whole pages, 0x1234 to 0x2000; the next section starts no earlier than that.
    const size_t span = (size_t(s.VirtualSize) + kPage - 1) / kPage * kPage;
    if (span != 0 && mprotect(base + s.VirtualAddress, span, prot) != 0)
      throw std::runtime_error(img->name_ + ": mprotect failed");
  }
  return img;
}

LoadedImage::~LoadedImage() {
  // The allocation failed, so there is nothing to return.
  if (base_ == 0) return;
  // The pages return to the SMRAM allocator writable, as it hands them out.
  mprotect(reinterpret_cast<void *>(base_), pages_ * kPage, PROT_READ | PROT_WRITE);
  // Whoever destroys an image must not hold this lock already, and the platform must still exist.
  std::lock_guard<std::mutex> g(platform_.Memory().Lock());
  platform_.Memory().Smram().FreePages(base_, pages_);
}

// Runs the driver's entry point on the calling thread and passes its status back unchanged;
// ParsePeImage has made sure that the address lies in an executable section.
EFI_STATUS LoadedImage::CallEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) const {
  using Entry = EFI_STATUS(EFIAPI *)(EFI_HANDLE, EFI_SYSTEM_TABLE *);
  auto entry = reinterpret_cast<Entry>(base_ + layout_.EntryRva);
  return entry(imageHandle, systemTable);
}

bool LoadedImage::Contains(const void *address) const {
  auto a = reinterpret_cast<uintptr_t>(address);
  // Covers the whole allocation, headers and gaps included, with the end excluded. Testing the
  // base first keeps the subtraction from wrapping.
  return a >= base_ && a - base_ < pages_ * kPage;
}

}  // namespace sim
