// libFuzzer target: the signature-list rules on arbitrary bytes.
// ValidateSignatureLists on the first part, then FilterAppendedSignatures of
// the first part (the appended lists) against the second (the lists already
// stored).
//
// Input layout:
//   bytes 0..1  u16 split point (modulo the rest's length + 1)
//   rest        appended lists (up to the split), then existing lists
//
// Checked beyond the sanitizers (each buffer is its own exactly sized
// allocation, so any read or move outside it is caught):
//   - ValidateSignatureLists refuses a size above 0x30000 with
//     EFI_SECURITY_VIOLATION and answers only SUCCESS, INVALID_PARAMETER or
//     SECURITY_VIOLATION; on success it counted at least one list;
//   - the filter never grows the data and answers EFI_ALREADY_STARTED
//     exactly when nothing is left; on valid lists, run again on its own
//     output it removes nothing more. (Its output need not pass the list
//     rules again: a removed first certificate makes an unexamined later one
//     the first.)
//
// Campaign: scripts/fuzz signature_lists_fuzz --seconds N (seeds from scripts/fuzz-seeds).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "auth/authenticated_write.h"
#include "auth/work_pool.h"
#include "startup/varstore_context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Input, size_t Length) {
  if (Length < 2 || Length > 0x40002) return 0;
  VarstoreContextReset();
  // The certificate check's work pool, as start-up sets it up.
  alignas(16) static UINT8 Pool[WORK_POOL_SIZE];
  PoolInitialize(Pool);
  const size_t Rest = Length - 2;
  const size_t Split = (size_t)(Input[0] | (Input[1] << 8)) % (Rest + 1);
  std::vector<uint8_t> New(Input + 2, Input + 2 + Split);
  std::vector<uint8_t> Existing(Input + 2 + Split, Input + Length);

  UINTN Count = 99;
  const EFI_STATUS Valid = ValidateSignatureLists(New.data(), New.size(), &Count);
  if (Valid != EFI_SUCCESS && Valid != EFI_INVALID_PARAMETER && Valid != EFI_SECURITY_VIOLATION) __builtin_trap();
  if (New.size() > 0x30000 && Valid != EFI_SECURITY_VIOLATION) __builtin_trap();
  if (Valid == EFI_SUCCESS && Count == 0) __builtin_trap();
  if (Valid != EFI_SUCCESS && Count != 0) __builtin_trap();

  // The filter works in place: give it a buffer of exactly the new lists'
  // size (a fresh allocation, so ASan sees a move past its end).
  std::vector<uint8_t> Work(New);
  UINTN Size = Work.size();
  const EFI_STATUS Filtered = FilterAppendedSignatures(Work.empty() ? nullptr : Work.data(), &Size,
                                                       Existing.empty() ? nullptr : Existing.data(), Existing.size());
  if (Size > New.size()) __builtin_trap();
  if (Filtered != EFI_SUCCESS && Filtered != EFI_ALREADY_STARTED) __builtin_trap();
  if (!Existing.empty() && (Filtered == EFI_ALREADY_STARTED) != (Size == 0)) __builtin_trap();
  if (Existing.empty() && (Filtered != EFI_SUCCESS || Size != New.size())) __builtin_trap();
  if (Valid == EFI_SUCCESS && Size != 0) {
    std::vector<uint8_t> Out(Work.begin(), Work.begin() + Size);
    UINTN Again = Out.size();
    FilterAppendedSignatures(Out.data(), &Again, Existing.data(), Existing.size());
    if (Again != Size) __builtin_trap();
  }
  return 0;
}
