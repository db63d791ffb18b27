// libFuzzer target: the structural certificate check on arbitrary bytes.
//
// Input: the certificate bytes as they stand, handed over in a buffer of
// exactly their size (ASan reports any read past it). The work pool is a
// 64 KiB heap region of exactly its size, so a pool slot or descriptor
// written past the region is reported too.
//
// Checked beyond the sanitizers:
//   - the report agrees with the answer (accepted exactly when it names no
//     part and no rule);
//   - after the check, before the reset, the pool is sound: its descriptors
//     lie between the lowest one and the top, every slot's blocks lie in the
//     block area below the lowest descriptor, slots do not overlap, and
//     HighWater covers every slot;
//   - bytes after the certificate do not change an acceptance (the check
//     reads only inside the certificate's own SEQUENCE);
//   - with the pool nearly used up, the answer is the same, or a refusal
//     that names the pool.
//
// Campaign: scripts/fuzz certificate_check_fuzz --seconds N (seeds from
// scripts/fuzz-seeds: CA certificates, cryptography test vectors and
// hand-made edge cases).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "auth/certificate_check.h"
#include "auth/work_pool.h"

namespace {

struct PoolRegion {
  PoolRegion() : Bytes(static_cast<uint8_t *>(std::aligned_alloc(16, WORK_POOL_SIZE))) {}
  ~PoolRegion() { std::free(Bytes); }
  uint8_t *Bytes;
};

void PoolIsSound() {
  const auto *H = reinterpret_cast<const WORK_POOL_HEADER *>(gWorkPool->Region);
  if (H->LowestSlot == 0) return;
  if (H->LowestSlot > H->TopSlot || (H->TopSlot - H->LowestSlot) % sizeof(WORK_POOL_SLOT) != 0) __builtin_trap();
  uint64_t PreviousEnd = H->BlockArea;
  // From the top down: the order in which the slots were opened.
  for (uint64_t At = H->TopSlot;; At -= sizeof(WORK_POOL_SLOT)) {
    const auto *Slot = reinterpret_cast<const WORK_POOL_SLOT *>(At);
    const uint64_t End = Slot->Address + uint64_t(Slot->Blocks) * WORK_POOL_BLOCK_SIZE;
    if (Slot->Address != PreviousEnd) __builtin_trap();
    if (End > H->LowestSlot || End > H->HighWater) __builtin_trap();
    PreviousEnd = End;
    if (At == H->LowestSlot) break;
  }
}

bool Check(const std::vector<uint8_t> &Bytes, size_t Length, CERT_CHECK_REPORT *Report) {
  PoolReset();
  const bool Accepted = CheckCertificateWithReport(Bytes.data(), Length, Report) != FALSE;
  if (Accepted != (Report->Part == CERT_PART_NONE && Report->Rule == CERT_RULE_NONE)) __builtin_trap();
  PoolIsSound();
  PoolReset();
  return Accepted;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Input, size_t Length) {
  static PoolRegion Region;
  PoolInitialize(Region.Bytes);

  const std::vector<uint8_t> Exact(Input, Input + Length);
  CERT_CHECK_REPORT Report{};
  const bool Accepted = Check(Exact, Length, &Report);

  if (Accepted) {
    std::vector<uint8_t> Longer(Exact);
    Longer.insert(Longer.end(), {0x30, 0x82, 0xFF, 0xFF, 0x00});
    CERT_CHECK_REPORT Again{};
    if (!Check(Longer, Longer.size(), &Again)) __builtin_trap();
  }

  // The same bytes with the pool nearly used up: slots of 255 blocks, then
  // single blocks until only the room of (first byte % 32) single blocks is
  // left.
  auto Fill = [](size_t Singles) {
    PoolReset();
    while (PoolAlloc(WORK_POOL_MAX_BLOCKS * WORK_POOL_BLOCK_SIZE) != nullptr) {
    }
    size_t Taken = 0;
    while (Taken < Singles && PoolAlloc(1) != nullptr) Taken++;
    return Taken;
  };
  static const size_t Capacity = Fill(SIZE_MAX);
  const size_t Left = Length == 0 ? 0 : Input[0] % 32;
  Fill(Capacity > Left ? Capacity - Left : 0);
  CERT_CHECK_REPORT Pressed{};
  const bool AcceptedPressed = CheckCertificateWithReport(Exact.data(), Length, &Pressed) != FALSE;
  PoolIsSound();
  PoolReset();
  if (AcceptedPressed && !Accepted) __builtin_trap();
  if (!AcceptedPressed && Accepted && Pressed.Rule != CERT_RULE_POOL) __builtin_trap();
  if (!AcceptedPressed && !Accepted && Pressed.Rule != CERT_RULE_POOL &&
      (Pressed.Part != Report.Part || Pressed.Rule != Report.Rule))
    __builtin_trap();
  return 0;
}
