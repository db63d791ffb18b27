/*
 * Simulates a NOR flash chip in memory: programming can only clear bits, erasing sets whole blocks
 * to 0xFF, and each block counts its erases. Program and Erase pass through StartMutation, which
 * checks range and write enable, numbers the operation and decides whether a planned power cut
 * hits it. A cut leaves that operation half done and the chip dead until PowerOn. Other faults are
 * keyed to the running number of a read, program, erase or write enable and fire once. Poke, Fill
 * and the file loaders write the array directly, without these rules or counters. The functions at
 * the end recognise, load and save NVRAM area images.
 */
#include "sim/flash_chip.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace sim {

namespace {

// Pages that the count bytes from offset touch (offsets from a block-aligned
// base, so page boundaries are the chip's own).
uint64_t PagesTouched(size_t offset, uint64_t count) {
  // Without this, offset 0 with count 0 would wrap in the subtraction below. Example, if a page
  // were 256 bytes: 10 bytes from offset 250 end at 259, so 259/256 - 250/256 + 1 = 2 pages.
  if (count == 0) return 0;
  return (offset + count - 1) / kFlashPageSize - offset / kFlashPageSize + 1;
}

void DefaultViolationHandler(const FlashChip &, const FlashViolation &v) {
  // Evaluated on the first violation that reaches this handler and then kept, so later changes to
  // the variable have no effect.
  static const bool fatal = [] {
    const char *mode = std::getenv("VARSTORE_FLASH_PHYSICS");
    return mode != nullptr && std::strcmp(mode, "fatal") == 0;
  }();
  // Outside fatal mode the violation passes silently here; it still shows in the counters, which
  // are raised before the handler runs.
  if (!fatal) return;
  std::fprintf(stderr, "flash physics violation: %s\n", Describe(v).c_str());
  std::abort();
}

FlashViolationHandler gViolationHandler = DefaultViolationHandler;
// Shared by all chips in the process, unlike the per-chip program_violations_ and
// erase_violations_.
uint64_t gReportedViolations = 0;

std::string Hex(uint64_t v) {
  // The longest result is "0x", 16 digits and the terminator, 19 bytes.
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(v));
  return buffer;
}

}  // namespace

std::string Describe(const FlashViolation &v) {
  if (v.What == FlashViolation::Kind::UnalignedErase) {
    return "erase of " + Hex(v.Length) + " bytes at " + Hex(v.Address) + " is not whole aligned 4 KiB blocks";
  }
  return "program of " + Hex(v.Length) + " bytes at " + Hex(v.Address) + " would turn 0 bits into 1 in " +
         std::to_string(v.BadBytes) + " byte(s); first at " + Hex(v.FirstBadAddress) + ": holds " + Hex(v.Held) +
         ", asked " + Hex(v.Wanted);
}

FlashViolationHandler SetFlashViolationHandler(FlashViolationHandler handler) {
  FlashViolationHandler previous = gViolationHandler;
  // An empty handler brings back the default, so gViolationHandler can be called without a check.
  // The previous handler is returned so that a caller can put it back.
  gViolationHandler = handler ? handler : DefaultViolationHandler;
  return previous;
}

uint64_t ReportedFlashViolations() { return gReportedViolations; }

void FlashChip::Report(const FlashViolation &v) const {
  // Permitted violations skip both the global count and the handler, but the chip's own counter
  // has already been raised by the check that called this.
  if (allow_violations_) return;
  gReportedViolations++;
  gViolationHandler(*this, v);
}

// Compares the request with what the array holds now, so it must run before the bytes are changed.
// It only reports: the program then goes ahead with AND, and the offending bits stay 0.
void FlashChip::CheckProgram(uint64_t address, uint64_t length, const uint8_t *source) {
  const uint8_t *held = array_.data() + Offset(address);
  FlashViolation v;
  for (uint64_t i = 0; i < length; i++) {
    // Non-zero when the source wants a 1 where the cell holds 0. Example: held 0xF0, source 0x1F
    // gives 0x1F & 0x0F = 0x0F, a bad byte; source 0x30 gives 0 and is fine.
    if ((source[i] & ~held[i]) == 0) continue;
    // Counts each bad byte but keeps address and values of the first one alone.
    if (v.BadBytes++ == 0) {
      v.FirstBadAddress = address + i;
      v.Held = held[i];
      v.Wanted = source[i];
    }
  }
  if (v.BadBytes == 0) return;
  program_violations_++;
  v.What = FlashViolation::Kind::ProgramSetsBits;
  v.Address = address;
  v.Length = length;
  Report(v);
}

void FlashChip::CheckErase(uint64_t address, uint64_t length) {
  // Alignment is measured from the chip's base. As with programs, the erase is not refused: Erase
  // widens it to whole blocks.
  if ((address - base_) % kFlashBlockSize == 0 && length % kFlashBlockSize == 0) return;
  erase_violations_++;
  FlashViolation v;
  v.What = FlashViolation::Kind::UnalignedErase;
  v.Address = address;
  v.Length = length;
  Report(v);
}

FlashChip::FlashChip(uint64_t base, uint64_t size) : base_(base) {
  if (size == 0 || size % kFlashBlockSize != 0 || base % kFlashBlockSize != 0) {
    throw std::invalid_argument("flash chip base and size must be non-zero multiples of 4 KiB");
  }
  // Also refuses a range that ends exactly at 2^64, because the sum is then 0.
  if (base + size < base) throw std::invalid_argument("flash chip range wraps");
  // A new chip starts fully erased, with no wear.
  array_.assign(static_cast<size_t>(size), 0xFF);
  wear_.assign(static_cast<size_t>(size / kFlashBlockSize), 0);
}

bool FlashChip::Contains(uint64_t address, uint64_t length) const {
  if (address < base_) return false;
  uint64_t offset = address - base_;
  // Compares by subtraction, since address + length could wrap for huge lengths. A zero length is
  // accepted even at the end address, where offset equals the array size.
  return offset <= array_.size() && length <= array_.size() - offset;
}

FlashError FlashChip::Read(uint64_t address, uint64_t length, void *buffer) {
  if (length == 0) return FlashError::None;
  if (!Contains(address, length)) return FlashError::OutOfRange;
  // Empty and out-of-range reads return before this, so they take no number. Numbers start at 1.
  counters_.Reads++;
  counters_.BytesRead += length;
  // Removing the entry makes the fault fire once. The buffer is left untouched, though the read
  // and its bytes have been counted. A dead chip can still be read.
  if (fail_read_.erase(counters_.Reads)) return FlashError::Injected;
  std::memcpy(buffer, array_.data() + Offset(address), static_cast<size_t>(length));
  return FlashError::None;
}

// Common bookkeeping of program and erase. Returns an error when the request
// is refused; otherwise the operation proceeds, and *torn tells that the power
// cut fires on it. A dead chip reports through dead_ (the caller changes
// nothing).
FlashError FlashChip::StartMutation(uint64_t address, uint64_t length, bool *torn) {
  *torn = false;
  if (!Contains(address, length)) return FlashError::OutOfRange;
  // A dead chip skips this check, so that its answer depends on dead_ops_fail_ and not on the
  // write-enable state.
  if (require_write_enable_ && !write_enabled_ && !dead_) return FlashError::WriteProtected;
  // Refused requests take no number, while operations on a dead chip do. The numbers given to
  // CutPowerAt count the same way.
  counters_.MutatingOps++;
  if (dead_) return FlashError::None;
  if (cut_at_ && *cut_at_ == counters_.MutatingOps) {
    *torn = true;
    // Set already for the operation being torn, which is why callers save dead_ before calling:
    // was_dead tells later operations from the torn one.
    dead_ = true;
  }
  return FlashError::None;
}

FlashError FlashChip::Program(uint64_t address, uint64_t length, const void *source) {
  if (length == 0) return FlashError::None;
  bool was_dead = dead_;
  bool torn = false;
  FlashError e = StartMutation(address, length, &torn);
  if (e != FlashError::None) return e;
  counters_.Programs++;
  // The chip lost power earlier: the call is counted but changes nothing, and dead_ops_fail_
  // decides whether the caller is told.
  if (was_dead) return dead_ops_fail_ ? FlashError::Injected : FlashError::None;
  const uint8_t *src = static_cast<const uint8_t *>(source);
  size_t offset = Offset(address);
  CheckProgram(address, length, src);
  // The torn operation itself reports success. It also returns before the injected failures are
  // looked up, so an entry for this number stays in place.
  if (torn) {
    TearProgram(offset, length, src);
    return FlashError::None;
  }
  uint64_t count = length;
  FlashError result = FlashError::None;
  auto fail = fail_program_.find(counters_.Programs);
  if (fail != fail_program_.end()) {
    // The entry's value is how many bytes still get programmed before the error. Example: length
    // 100 with value 40 programs 40 bytes and returns Injected; a value of 200 programs all 100
    // and still returns Injected.
    count = std::min(length, fail->second);
    result = FlashError::Injected;
    fail_program_.erase(fail);
  }
  // AND models the cells: a 1 may become 0, but a 0 stays 0.
  for (uint64_t i = 0; i < count; i++) array_[offset + i] &= src[i];
  counters_.BytesProgrammed += count;
  counters_.PagesProgrammed += PagesTouched(offset, count);
  return result;
}

FlashError FlashChip::Erase(uint64_t address, uint64_t length) {
  if (length == 0) return FlashError::None;
  bool was_dead = dead_;
  bool torn = false;
  FlashError e = StartMutation(address, length, &torn);
  if (e != FlashError::None) return e;
  counters_.Erases++;
  if (was_dead) return dead_ops_fail_ ? FlashError::Injected : FlashError::None;
  CheckErase(address, length);
  // Rounds outward to whole blocks. Example: 0x1000 bytes at offset 0x1800 run to 0x27FF, so
  // blocks 1 and 2 are both erased. This stays inside the array because its size is a multiple of
  // the block size.
  size_t first = Offset(address) / kFlashBlockSize;
  size_t last = (Offset(address) + static_cast<size_t>(length) - 1) / kFlashBlockSize;
  size_t count = last - first + 1;
  if (torn) {
    TearErase(first, count);
    return FlashError::None;
  }
  // An injected erase failure leaves contents and wear as they were.
  if (fail_erase_.erase(counters_.Erases)) return FlashError::Injected;
  std::fill(array_.begin() + first * kFlashBlockSize, array_.begin() + (last + 1) * kFlashBlockSize, 0xFF);
  for (size_t b = first; b <= last; b++) wear_[b]++;
  counters_.BlocksErased += count;
  return FlashError::None;
}

// Programs the bytes before the tear fully, the byte at the tear partly, and leaves the rest
// alone. The tear lies in 0..length - 1, so there is always a torn byte; length must not be 0,
// which Program ensures.
void FlashChip::TearProgram(size_t offset, uint64_t length, const uint8_t *source) {
  uint64_t tear = exact_tear_ ? std::min(exact_tear_->Prefix, length - 1)
                              : std::uniform_int_distribution<uint64_t>(0, length - 1)(rng_);
  for (uint64_t i = 0; i < tear; i++) array_[offset + i] &= source[i];
  uint8_t &byte = array_[offset + tear];
  // Bits that the full program would still clear. Example: byte 0xFF and source 0x0F give 0xF0;
  // with mask 0x30 only 0x30 is cleared, leaving 0xCF.
  uint8_t to_clear = static_cast<uint8_t>(byte & ~source[tear]);
  uint8_t cleared = static_cast<uint8_t>(to_clear & (exact_tear_ ? exact_tear_->Mask : rng_()));
  // Records the candidate bits before the mask is applied, so the record does not depend on which
  // of them were cleared.
  last_torn_op_ = TornOperation{false, base_ + offset, length, tear, to_clear};
  byte = static_cast<uint8_t>(byte & ~cleared);
  counters_.BytesProgrammed += tear + 1;
  counters_.PagesProgrammed += PagesTouched(offset, tear + 1);
  last_tear_ = base_ + offset + tear;
}

// Erases block by block up to the torn one. In that block the bytes before the tear become 0xFF,
// one byte gets some of its bits set, and the rest keep their old contents.
void FlashChip::TearErase(size_t first_block, size_t block_count) {
  size_t torn_block, tear;
  if (exact_tear_) {
    // The prefix counts bytes from the start of the first block. Example: with two 4096-byte
    // blocks, prefix 5000 gives torn block first_block + 1 and tear 904.
    uint64_t at = std::min<uint64_t>(exact_tear_->Prefix, block_count * kFlashBlockSize - 1);
    torn_block = first_block + static_cast<size_t>(at / kFlashBlockSize);
    tear = static_cast<size_t>(at % kFlashBlockSize);
  } else {
    torn_block = first_block + std::uniform_int_distribution<size_t>(0, block_count - 1)(rng_);
    tear = std::uniform_int_distribution<size_t>(0, kFlashBlockSize - 1)(rng_);
  }
  for (size_t b = first_block; b < torn_block; b++) {
    std::fill_n(array_.begin() + b * kFlashBlockSize, kFlashBlockSize, 0xFF);
    wear_[b]++;
  }
  size_t start = torn_block * kFlashBlockSize;
  std::fill_n(array_.begin() + start, tear, 0xFF);
  // Must be taken before the OR below: these are the bits the erase still had to set in the torn
  // byte.
  const uint8_t to_set = static_cast<uint8_t>(~array_[start + tear]);
  last_torn_op_ = TornOperation{true, base_ + first_block * kFlashBlockSize, block_count * kFlashBlockSize,
                                (torn_block - first_block) * kFlashBlockSize + tear, to_set};
  array_[start + tear] |= static_cast<uint8_t>(exact_tear_ ? exact_tear_->Mask : rng_());
  // A partly erased block wears like a complete one and is included in BlocksErased.
  wear_[torn_block]++;
  counters_.BlocksErased += torn_block - first_block + 1;
  last_tear_ = base_ + start + tear;
}

FlashError FlashChip::WriteEnable() {
  counters_.WriteEnables++;
  // On an injected failure the latch keeps its earlier state; it is not cleared.
  if (fail_write_enable_.erase(counters_.WriteEnables)) return FlashError::Injected;
  write_enabled_ = true;
  return FlashError::None;
}

void FlashChip::WriteDisable() { write_enabled_ = false; }

// Only the one byte at address is checked, so the caller must keep longer accesses inside the
// chip. Writes through the pointer bypass the counters, the physics checks and the faults.
uint8_t *FlashChip::Data(uint64_t address) {
  if (!Contains(address, 1)) throw std::out_of_range("address outside the flash chip");
  return array_.data() + Offset(address);
}

const uint8_t *FlashChip::Data(uint64_t address) const {
  if (!Contains(address, 1)) throw std::out_of_range("address outside the flash chip");
  return array_.data() + Offset(address);
}

std::vector<uint8_t> FlashChip::Snapshot(uint64_t address, uint64_t length) const {
  if (!Contains(address, length)) throw std::out_of_range("range outside the flash chip");
  auto begin = array_.begin() + static_cast<std::ptrdiff_t>(Offset(address));
  return std::vector<uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(length));
}

// Sets contents from outside the flash model: it can turn 0 bits into 1, works on a dead chip and
// adds no wear.
void FlashChip::Poke(uint64_t address, const void *bytes, uint64_t length) {
  if (!Contains(address, length)) throw std::out_of_range("range outside the flash chip");
  if (length) std::memcpy(array_.data() + Offset(address), bytes, static_cast<size_t>(length));
}

void FlashChip::Fill(uint64_t address, uint64_t length, uint8_t value) {
  if (!Contains(address, length)) throw std::out_of_range("range outside the flash chip");
  std::fill_n(array_.begin() + static_cast<std::ptrdiff_t>(Offset(address)), length, value);
}

// An empty range within the chip counts as erased.
bool FlashChip::IsErased(uint64_t address, uint64_t length) const {
  if (!Contains(address, length)) throw std::out_of_range("range outside the flash chip");
  auto begin = array_.begin() + static_cast<std::ptrdiff_t>(Offset(address));
  return std::all_of(begin, begin + static_cast<std::ptrdiff_t>(length), [](uint8_t b) { return b == 0xFF; });
}

uint64_t FlashChip::BlockWear(uint64_t address) const {
  if (!Contains(address, 1)) throw std::out_of_range("address outside the flash chip");
  return wear_[Offset(address) / kFlashBlockSize];
}

std::vector<uint64_t> FlashChip::EraseCounts(uint64_t address, uint64_t length) const {
  if (!Contains(address, length)) throw std::out_of_range("range outside the flash chip");
  // With length 0 the computation of the last block would step back one byte, and at offset 0 it
  // would wrap.
  if (length == 0) return {};
  size_t first = Offset(address) / kFlashBlockSize;
  size_t last = (Offset(address) + static_cast<size_t>(length) - 1) / kFlashBlockSize;
  return std::vector<uint64_t>(wear_.begin() + static_cast<std::ptrdiff_t>(first),
                               wear_.begin() + static_cast<std::ptrdiff_t>(last + 1));
}

// The dereference is valid because the constructor refuses size 0, so there is at least one block.
uint64_t FlashChip::MaxBlockWear() const { return *std::max_element(wear_.begin(), wear_.end()); }

// The number is compared with counters_.MutatingOps, not counted from this call: with 10
// operations done, 12 tears the second one that follows. The same seed and operations give the
// same tear.
void FlashChip::CutPowerAt(uint64_t mutating_op, uint64_t seed) {
  cut_at_ = mutating_op;
  exact_tear_.reset();
  rng_.seed(seed);
}

void FlashChip::CutPowerAtExact(uint64_t mutating_op, uint64_t prefix, uint8_t mask) {
  // Here the tear comes from prefix and mask, so the random generator is neither seeded nor used.
  cut_at_ = mutating_op;
  exact_tear_ = ExactTear{prefix, mask};
}

// Cancels planned faults only. A chip that is already dead stays dead; PowerOn revives it.
void FlashChip::ClearFaults() {
  fail_erase_.clear();
  fail_read_.clear();
  fail_write_enable_.clear();
  fail_program_.clear();
  cut_at_.reset();
  exact_tear_.reset();
}

// Contents, wear and counters survive, as after a real power cycle, but writes must be enabled
// again.
void FlashChip::PowerOn() {
  ClearFaults();
  dead_ = false;
  write_enabled_ = false;
}

uint64_t FlashChip::LoadFile(const std::string &path, uint64_t address) {
  std::vector<uint8_t> bytes = ReadFileBytes(path);
  // Checked before Poke so that the error names the file.
  if (!Contains(address, bytes.size())) throw std::runtime_error(path + ": does not fit in the flash chip");
  Poke(address, bytes);
  return bytes.size();
}

void FlashChip::SaveFile(const std::string &path, uint64_t address, uint64_t length) const {
  WriteFileBytes(path, Snapshot(address, length));
}

std::vector<uint8_t> ReadFileBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path + ": cannot open");
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error(path + ": read error");
  return bytes;
}

void WriteFileBytes(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error(path + ": cannot create");
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error(path + ": write error");
}

std::optional<NvramFileLayout> DetectNvramFileLayout(const std::vector<uint8_t> &file) {
  constexpr size_t kFvLengthOffset = 32, kSignatureOffset = 40;
  // Ensures that both header fields read below, at 32..39 and 40..43, lie inside the file.
  if (file.size() < kSignatureOffset + 4) return std::nullopt;
  auto le = [&](size_t at, int n) {
    uint64_t v = 0;
    // Little-endian, built from the highest byte down: 5F 46 56 48 gives 0x4856465F.
    for (int i = n - 1; i >= 0; i--) v = (v << 8) | file[at + static_cast<size_t>(i)];
    return v;
  };
  if (le(kSignatureOffset, 4) != 0x4856465F) return std::nullopt;  // "_FVH"
  uint64_t fv_length = le(kFvLengthOffset, 8);
  if (fv_length == 0) return std::nullopt;
  if (file.size() == fv_length) return NvramFileLayout{fv_length, false};
  // The first comparison keeps 2 * fv_length from wrapping. Without it, a length of
  // 0x8000000000010000 would double to 0x20000 and match a file of that size.
  if (fv_length <= file.size() / 2 && file.size() == 2 * fv_length) return NvramFileLayout{fv_length, true};
  return std::nullopt;
}

NvramFileLayout LoadNvramFile(FlashChip &chip, const std::string &path, uint64_t main_address,
                              uint64_t backup_address) {
  std::vector<uint8_t> bytes = ReadFileBytes(path);
  std::optional<NvramFileLayout> layout = DetectNvramFileLayout(bytes);
  if (!layout) throw std::runtime_error(path + ": not an NVRAM area image (no volume header, or a length that is "
                                               "neither FvLength nor twice FvLength)");
  uint64_t n = layout->AreaSize;
  if (!chip.Contains(main_address, n)) throw std::runtime_error(path + ": main area does not fit in the flash chip");
  chip.Poke(main_address, bytes.data(), n);
  // A file with the main area alone leaves the chip's backup area unchanged. Address 0 stands for
  // no backup area, here and in SaveNvramFile.
  if (layout->HasBackup) {
    if (backup_address == 0) throw std::runtime_error(path + ": holds a backup area but none is configured");
    if (!chip.Contains(backup_address, n)) {
      throw std::runtime_error(path + ": backup area does not fit in the flash chip");
    }
    chip.Poke(backup_address, bytes.data() + n, n);
  }
  return *layout;
}

void SaveNvramFile(const FlashChip &chip, const std::string &path, uint64_t main_address, uint64_t backup_address,
                   uint64_t area_size) {
  // Main area first, then backup, the order LoadNvramFile expects. For the file to be recognised
  // again, area_size must equal the FvLength in the volume header.
  std::vector<uint8_t> bytes = chip.Snapshot(main_address, area_size);
  if (backup_address != 0) {
    std::vector<uint8_t> backup = chip.Snapshot(backup_address, area_size);
    bytes.insert(bytes.end(), backup.begin(), backup.end());
  }
  WriteFileBytes(path, bytes);
}

}  // namespace sim
