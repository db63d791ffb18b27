// StoreOps: the nine operations through which a store image is changed.
//
// The write engine never touches a store image or flash directly; it calls
// the operations of the store's table. Two implementations exist (declared
// in write/flash_area.h): MemoryStoreOps for stores that live only in memory
// and the flash area's table, which keeps an SMRAM image and the NVRAM area
// in flash in step.
//
// Contract shared by every implementation:
//   * Every operation takes the table itself as its first argument. For the
//     flash store the table is the first member of the FlashArea object, so
//     the implementation reaches its area addresses through it.
//   * Addresses passed in are addresses inside the store image in memory.
//   * Callers bracket every EraseRange/WriteRange sequence with BeginWrite ...
//     EndWrite over the range (or the whole store). EndWrite is called even
//     when the writes failed, and its result is ignored.
//   * When EraseRange or WriteRange fails, the image range they were given
//     shows what the backing medium holds afterwards (possibly a partly
//     programmed range), so a caller may inspect the image to learn what
//     reached flash.
//   * The four low operations return BOOLEAN (TRUE = success); the others an
//     EFI_STATUS.
#pragma once

#include "platform/uefi_base.h"

// Returned by BeginRewrite of a flash store that has no backup area: the one
// and only copy of the store was erased, and the caller must rewrite the
// records one at a time (each with the signature-last rule) instead of
// publishing a whole image at once. Not an error (bit 63 clear).
#define REWRITE_IN_PLACE ((EFI_STATUS)0x4000000000000001ULL)

struct StoreOps;

// Slot 0: TRUE when writing may start. The range is informational.
typedef BOOLEAN (*STORE_BEGIN_WRITE)(const StoreOps *This, UINT8 *Start, UINTN Length);
// Slot 1: TRUE on success; callers ignore the result.
typedef BOOLEAN (*STORE_END_WRITE)(const StoreOps *This, UINT8 *Start, UINTN Length);
// Slot 2: sets Start .. Start+Length-1 to 0xFF (erased). TRUE on success.
typedef BOOLEAN (*STORE_ERASE_RANGE)(const StoreOps *This, UINT8 *Start, UINTN Length);
// Slot 3: writes Length bytes from Source at Destination (a flash store can
// only clear bits, so the destination must be erased where Source has ones
// that the image lacks). Source may equal Destination: the image was already
// prepared and only the backing medium is to be programmed. TRUE on success.
typedef BOOLEAN (*STORE_WRITE_RANGE)(const StoreOps *This, UINT8 *Destination, UINTN Length, const VOID *Source);
// Slot 4: empties the store for a whole-store replacement; keeps the volume
// and file headers of an image that has them. EFI_SUCCESS, REWRITE_IN_PLACE
// or an error (the image then shows what the medium holds).
typedef EFI_STATUS (*STORE_BEGIN_REWRITE)(const StoreOps *This, UINT8 *Image, UINTN Length);
// Slot 5: publishes (Failed FALSE) or abandons (Failed TRUE) the replacement
// begun by BeginRewrite.
typedef EFI_STATUS (*STORE_END_REWRITE)(const StoreOps *This, BOOLEAN Failed, UINT8 *Image);
// Slot 6: the image moved to NewImage (virtual-address change); converts the
// operation's own pointers. EFI_SUCCESS.
typedef EFI_STATUS (*STORE_CONVERT_POINTERS)(const StoreOps *This, UINT8 *NewImage);
// Slot 7: is the backing medium still what the image says? EFI_SUCCESS,
// EFI_MEDIA_CHANGED (another agent wrote a complete store),
// EFI_VOLUME_CORRUPTED, EFI_INVALID_PARAMETER (the image has no valid state).
typedef EFI_STATUS (*STORE_CHECK_AREA)(const StoreOps *This, UINT8 *Image);
// Slot 8: reads the store image from the backing medium, choosing between
// the main and the backup copy and formatting when neither is usable (unless
// NoRepair). HeaderLength (optional) receives the offset of the record area.
// EFI_SUCCESS; 3 (EFI_WARN_WRITE_FAILURE's value): the area was formatted;
// 5 (EFI_WARN_STALE_DATA's value): an area written by another agent was taken
// over; or an error.
typedef EFI_STATUS (*STORE_LOAD_AREA)(const StoreOps *This, UINT8 *Image, UINTN Length, BOOLEAN NoRepair,
                                      UINT32 *HeaderLength);

// The table, in slot order. Implementations may embed it as the first member
// of a larger object (see FlashArea).
struct StoreOps {
  STORE_BEGIN_WRITE BeginWrite;
  STORE_END_WRITE EndWrite;
  STORE_ERASE_RANGE EraseRange;
  STORE_WRITE_RANGE WriteRange;
  STORE_BEGIN_REWRITE BeginRewrite;
  STORE_END_REWRITE EndRewrite;
  STORE_CONVERT_POINTERS ConvertPointers;
  STORE_CHECK_AREA CheckArea;
  STORE_LOAD_AREA LoadArea;
};

#define STORE_OPS_SLOT_COUNT 9
static_assert(sizeof(StoreOps) == STORE_OPS_SLOT_COUNT * sizeof(VOID *), "StoreOps is nine pointers");

// The two positive LoadArea/RecoverStore signals, by meaning.
#define STORE_STATUS_FORMATTED ((EFI_STATUS)3)   // the area was formatted: empty store
#define STORE_STATUS_TAKEN_OVER ((EFI_STATUS)5)  // another agent's complete area was taken over
