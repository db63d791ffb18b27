// A NOR flash chip model for the host simulator.
//
// Device rules (what real NOR parts do, and what the driver's flash layer
// relies on):
//   * Erase works on whole 4 KiB blocks and sets every byte of them to 0xFF.
//     An erase request erases every block that the range touches.
//   * Programming can only clear bits: the stored byte becomes old AND new.
//   * Reads return the array.
//   * Program and erase are refused while the write-enable latch is off
//     (the platform's FlashWriteEnable/FlashWriteDisable pair), unless the
//     harness turns that check off.
//
// Physics checks. A real part cannot turn a 0 bit back into 1 by
// programming, and erases only whole aligned blocks; the model goes on doing
// what a part does (AND, erase every touched block), but a request that
// would need more is a violation: a program whose data has a 1 bit where
// the array holds a 0, and an erase whose address or length is not a
// multiple of the block. Every violation is counted on the chip and passed
// to the process-wide handler (SetFlashViolationHandler): the test binaries
// install one that fails the running test, and with the environment
// variable VARSTORE_FLASH_PHYSICS=fatal (ctest sets it for every test, so
// it reaches the tool processes the tool tests start) the default handler
// prints the violation and aborts. A harness that programs over data on
// purpose says so with AllowPhysicsViolations(true): the violations are still
// counted, but not reported. Operations on a dead chip (after a power cut)
// change nothing and are not checked.
//
// Wear: every block has an erase counter (EraseCounts, BlockWear), counted
// for every erase that reached the block, a torn one included.
//
// The chip covers one contiguous address range [Base, Base + Size); any
// number of NVRAM areas can lie inside it at different addresses.
//
// Fault injection is addressed by operation number. Every operation kind is
// counted from 1 since the chip was made (or ResetCounters); a fault armed for
// operation N fires once, when that counter reaches N:
//   * FailErase(N) / FailProgram(N, prefix): the Nth erase / program reports an
//     error; a failed program may first have programmed `prefix` bytes.
//   * FailRead(N), FailWriteEnable(N): the Nth read / write-enable fails.
//   * CutPowerAt(K, seed): the Kth mutating operation (program or erase, the
//     count MutatingOps() reports) is torn, and from then on the chip is dead:
//     every program and erase changes nothing (they report success unless
//     SetDeadOpsFail(true)). The tear point comes from a RNG seeded with seed:
//     a torn program completes a prefix of its range and the byte at the tear
//     point gets only some of its bits cleared; a torn erase fully erases the
//     blocks before the torn block, a prefix of the torn block, and sets only
//     some bits of the byte at the tear point. PowerOn() revives the chip (a
//     reboot) with its contents as they were left.
// A harness counts K with a clean run, then reruns the scenario with
// CutPowerAt(k) for every k in 1..K and checks what a restart finds.
//
// Operations of length 0 succeed and count nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace sim {

inline constexpr uint64_t kFlashBlockSize = 0x1000;
// NOR parts program at most one 256-byte page per program command: a range
// that spans pages costs one page program per page it touches.
inline constexpr uint64_t kFlashPageSize = 0x100;

// Why a device operation failed.
enum class FlashError {
  None,
  OutOfRange,      // the range is not inside the chip (or wraps)
  WriteProtected,  // program/erase with the write-enable latch off
  Injected,        // an armed fault fired
};

class FlashChip;

// One request that a real part could not carry out.
struct FlashViolation {
  enum class Kind {
    ProgramSetsBits,  // the data has a 1 bit where the array holds a 0
    UnalignedErase,   // address or length is not a multiple of the block
  };
  Kind What = Kind::ProgramSetsBits;
  uint64_t Address = 0;  // the request's start and length
  uint64_t Length = 0;
  // ProgramSetsBits: the first byte concerned, what it held and what was asked.
  uint64_t FirstBadAddress = 0;
  uint8_t Held = 0xFF;
  uint8_t Wanted = 0xFF;
  uint64_t BadBytes = 0;  // bytes of the request that would need a 0 -> 1
};
std::string Describe(const FlashViolation &v);

// Called for every violation of a chip that does not allow them; returns the
// handler it replaces. An empty handler restores the default (abort with
// VARSTORE_FLASH_PHYSICS=fatal, else nothing beyond the chip's count).
using FlashViolationHandler = void (*)(const FlashChip &chip, const FlashViolation &violation);
FlashViolationHandler SetFlashViolationHandler(FlashViolationHandler handler);
// Violations reported (not allowed ones) by every chip of the process.
uint64_t ReportedFlashViolations();

class FlashChip {
 public:
  // Base and Size must be multiples of the 4 KiB block; Size > 0. A new chip
  // is fully erased.
  FlashChip(uint64_t base, uint64_t size);

  uint64_t Base() const { return base_; }
  uint64_t Size() const { return array_.size(); }
  bool Contains(uint64_t address, uint64_t length) const;

  // ---- Device operations (counted; subject to faults) ----
  FlashError Read(uint64_t address, uint64_t length, void *buffer);
  FlashError Program(uint64_t address, uint64_t length, const void *source);
  FlashError Erase(uint64_t address, uint64_t length);
  FlashError WriteEnable();
  void WriteDisable();
  bool WriteEnabled() const { return write_enabled_; }
  // Program/erase with the latch off is refused (default) or allowed.
  void SetRequireWriteEnable(bool on) { require_write_enable_ = on; }

  // ---- Direct access for harnesses (not counted, no faults, no rules) ----
  uint8_t *Data(uint64_t address);  // address must be inside the chip
  const uint8_t *Data(uint64_t address) const;
  std::vector<uint8_t> Snapshot(uint64_t address, uint64_t length) const;
  // Overwrites bytes as they are (no AND rule): for setting up images.
  void Poke(uint64_t address, const void *bytes, uint64_t length);
  void Poke(uint64_t address, const std::vector<uint8_t> &bytes) { Poke(address, bytes.data(), bytes.size()); }
  void Fill(uint64_t address, uint64_t length, uint8_t value);
  bool IsErased(uint64_t address, uint64_t length) const;

  // ---- Statistics ----
  struct Counters {
    uint64_t Reads = 0;
    uint64_t BytesRead = 0;
    uint64_t Programs = 0;
    uint64_t BytesProgrammed = 0;
    uint64_t PagesProgrammed = 0;  // 256-byte pages the programmed bytes touched, per program
    uint64_t Erases = 0;          // erase requests (each may cover several blocks)
    uint64_t BlocksErased = 0;
    uint64_t WriteEnables = 0;
    uint64_t MutatingOps = 0;     // programs + erases, in the order they came
  };
  const Counters &Stats() const { return counters_; }
  uint64_t MutatingOps() const { return counters_.MutatingOps; }
  // Zeroes the counters (not the wear); fault numbers count from here.
  void ResetCounters() { counters_ = Counters{}; }
  // Erase count of the block holding address (wear).
  uint64_t BlockWear(uint64_t address) const;
  uint64_t MaxBlockWear() const;
  // Erase count of every 4 KiB block, block 0 at Base(); not zeroed by
  // ResetCounters (wear figures count over a chip's whole life).
  const std::vector<uint64_t> &EraseCounts() const { return wear_; }
  // Erase counts of the blocks of [address, address + length), which must lie
  // inside the chip (an area's wear).
  std::vector<uint64_t> EraseCounts(uint64_t address, uint64_t length) const;

  // ---- Physics checks ----
  // Violations of this chip since it was made (allowed ones included).
  uint64_t ProgramViolations() const { return program_violations_; }
  uint64_t EraseViolations() const { return erase_violations_; }
  // A harness that programs over data or erases part of a block on purpose
  // (a test of the model itself, a deliberate corruption) turns reporting
  // off for this chip; the counts above still grow.
  void AllowPhysicsViolations(bool on) { allow_violations_ = on; }
  bool PhysicsViolationsAllowed() const { return allow_violations_; }

  // ---- Fault injection ----
  void FailErase(uint64_t n) { fail_erase_.insert(n); }
  void FailProgram(uint64_t n, uint64_t programmed_prefix = 0) { fail_program_[n] = programmed_prefix; }
  void FailRead(uint64_t n) { fail_read_.insert(n); }
  void FailWriteEnable(uint64_t n) { fail_write_enable_.insert(n); }
  void CutPowerAt(uint64_t mutating_op, uint64_t seed);
  // The same cut with the tear point given instead of drawn: the operation
  // completes `prefix` bytes of its range (an erase counts from the start of
  // its first block; both clamp to the last byte), and the byte at the tear
  // point changes only the bits of `mask` among those the operation would
  // change. Lets a harness walk every torn state of a short program bit by
  // bit and replay any one of them.
  void CutPowerAtExact(uint64_t mutating_op, uint64_t prefix, uint8_t mask);
  void ClearFaults();
  bool PowerLost() const { return dead_; }
  // Whether operations on a dead chip report an error (default: success).
  void SetDeadOpsFail(bool on) { dead_ops_fail_ = on; }
  // Reboot: the chip works again (contents kept, latch off, faults cleared).
  void PowerOn();
  // Where the last torn operation tore: the address of the partly changed byte.
  std::optional<uint64_t> LastTearAddress() const { return last_tear_; }
  // The operation the last cut tore: its kind and range, the tear point as
  // an offset into it, and the bits of the torn byte that the operation
  // would have changed (cleared by a program, set by an erase).
  struct TornOperation {
    bool Erase = false;
    uint64_t Address = 0, Length = 0, Prefix = 0;
    uint8_t Changing = 0;
  };
  std::optional<TornOperation> LastTornOperation() const { return last_torn_op_; }

  // ---- Files ----
  // Loads the whole file at address (it must fit); returns its length.
  // Throws std::runtime_error on I/O errors or when the file does not fit.
  uint64_t LoadFile(const std::string &path, uint64_t address);
  void SaveFile(const std::string &path, uint64_t address, uint64_t length) const;

 private:
  size_t Offset(uint64_t address) const { return static_cast<size_t>(address - base_); }
  FlashError StartMutation(uint64_t address, uint64_t length, bool *torn);
  void TearProgram(size_t offset, uint64_t length, const uint8_t *source);
  void TearErase(size_t first_block, size_t block_count);
  void CheckProgram(uint64_t address, uint64_t length, const uint8_t *source);
  void CheckErase(uint64_t address, uint64_t length);
  void Report(const FlashViolation &v) const;

  uint64_t base_;
  std::vector<uint8_t> array_;
  std::vector<uint64_t> wear_;
  Counters counters_;
  bool write_enabled_ = false;
  bool require_write_enable_ = true;

  std::set<uint64_t> fail_erase_, fail_read_, fail_write_enable_;
  std::map<uint64_t, uint64_t> fail_program_;
  std::optional<uint64_t> cut_at_;
  std::mt19937_64 rng_;
  bool dead_ = false;
  bool dead_ops_fail_ = false;
  std::optional<uint64_t> last_tear_;
  std::optional<TornOperation> last_torn_op_;
  struct ExactTear {
    uint64_t Prefix;
    uint8_t Mask;
  };
  std::optional<ExactTear> exact_tear_;
  uint64_t program_violations_ = 0;
  uint64_t erase_violations_ = 0;
  bool allow_violations_ = false;
};

// How an NVRAM file is laid out: one area image, or two back to back (main
// then backup). The two cases are told apart by the FvLength of the first
// volume header: a file twice as long as FvLength holds two areas.
struct NvramFileLayout {
  uint64_t AreaSize = 0;
  bool HasBackup = false;
};
// nullopt when the file has no "_FVH" volume header at its start or its
// length is neither FvLength nor twice FvLength.
std::optional<NvramFileLayout> DetectNvramFileLayout(const std::vector<uint8_t> &file);

// Reads an NVRAM file into the chip: the first area at main_address and, for a
// two-area file, the second at backup_address (which must then be given,
// i.e. non-zero). Throws std::runtime_error on I/O or layout errors.
NvramFileLayout LoadNvramFile(FlashChip &chip, const std::string &path, uint64_t main_address,
                              uint64_t backup_address);
// Writes the main area, followed by the backup area when backup_address is
// not 0, to path.
void SaveNvramFile(const FlashChip &chip, const std::string &path, uint64_t main_address, uint64_t backup_address,
                   uint64_t area_size);

std::vector<uint8_t> ReadFileBytes(const std::string &path);
void WriteFileBytes(const std::string &path, const std::vector<uint8_t> &bytes);

}  // namespace sim
