// Loads a driver's PE32+ image into simulated SMRAM and runs its entry point,
// as an SMM core loads a driver from a firmware volume.
//
// ParsePeImage checks the file and works out its layout without touching
// memory; it refuses (PeImageError, with the reason) an image that
//   - is not PE32+ for x86-64 (MZ and PE signatures, machine 0x8664, optional
//     header magic 0x20B), is not an executable image, or is not an EFI
//     boot-service driver (subsystem 11, what SMM drivers are built as);
//   - has a section alignment other than the 4 KiB page (sections are mapped
//     with page protections) or a file alignment that is not a power of two
//     from 512 to the section alignment;
//   - has sections out of order, overlapping, outside SizeOfImage or
//     misaligned, or whose raw data runs past the end of the file (truncated);
//   - has an import or delay-import table: nothing outside the tables the
//     image is handed may be linked into SMM code;
//   - needs relocating but carries no base relocations (relocations
//     stripped), or carries a relocation block or entry that is malformed, of
//     a type other than DIR64 (and ABSOLUTE padding), or whose target is not
//     8 bytes inside one section's mapped bytes;
//   - has an entry point outside the executable sections.
//
// LoadedImage::Load maps the parsed image into whole SMRAM pages of the
// platform (memory type EfiRuntimeServicesCode): headers and sections copied,
// the rest of each section zero, base relocations applied for the load
// address, then each page given the protection of its section (code R-X,
// data RW-, read-only data and headers R--), so that code writing into its
// own text faults as it would under SMM page protection. The image's pages
// stay allocated until the LoadedImage is destroyed, which must happen while
// the platform lives (Machine destroys its images before its platform).
//
// Nothing but the tables crosses into the image: CallEntry passes the image
// handle and the system table, EFIAPI, and the image reaches the platform only
// through them.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/uefi_base.h"
#include "platform/system_table.h"

namespace sim {

class SmmPlatform;

struct PeImageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct PeSection {
  std::string Name;
  uint32_t VirtualAddress = 0;
  uint32_t VirtualSize = 0;   // bytes mapped (at least the raw bytes copied)
  uint32_t RawOffset = 0;
  uint32_t RawSize = 0;       // bytes copied from the file (<= VirtualSize)
  uint32_t Characteristics = 0;
};

struct PeRelocation {  // one DIR64 fix-up: the 8 bytes at Rva get the load delta added
  uint32_t Rva;
};

struct PeLayout {
  uint64_t ImageBase = 0;
  uint32_t SizeOfImage = 0;
  uint32_t SizeOfHeaders = 0;
  uint32_t EntryRva = 0;
  uint16_t Subsystem = 0;
  std::vector<PeSection> Sections;
  std::vector<PeRelocation> Relocations;
  bool RelocationsStripped = false;
};

// Throws PeImageError with the reason for a refused image.
PeLayout ParsePeImage(const std::vector<uint8_t> &file);

std::vector<uint8_t> ReadImageFile(const std::string &path);  // throws PeImageError when unreadable

class LoadedImage {
 public:
  // Parses, maps and relocates; throws PeImageError (refused image) or
  // std::bad_alloc (no SMRAM left). `name` is for messages.
  static std::unique_ptr<LoadedImage> Load(SmmPlatform &platform, const std::vector<uint8_t> &file,
                                           std::string name);
  ~LoadedImage();
  LoadedImage(const LoadedImage &) = delete;
  LoadedImage &operator=(const LoadedImage &) = delete;

  EFI_STATUS CallEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) const;

  const std::string &Name() const { return name_; }
  uintptr_t Base() const { return base_; }
  size_t Pages() const { return pages_; }
  size_t Bytes() const { return pages_ * 4096; }
  const PeLayout &Layout() const { return layout_; }
  // Whether `address` lies in the image's mapping (its code or data).
  bool Contains(const void *address) const;

 private:
  LoadedImage(SmmPlatform &platform, PeLayout layout, std::string name)
      : platform_(platform), layout_(std::move(layout)), name_(std::move(name)) {}

  SmmPlatform &platform_;
  PeLayout layout_;
  std::string name_;
  uintptr_t base_ = 0;
  size_t pages_ = 0;
};

}  // namespace sim
