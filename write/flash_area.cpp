// The flash-backed store: FlashStoreOps over the platform's FlashDevice, the
// choice between the main and the backup NVRAM area, and the area state bytes
// that make a whole-store replacement survive a power failure.
//
// Invariants (cited below as [F1] .. [F7]):
//
//   F1  The image shows what flash holds. Every byte of the store image
//       equals the flash byte at image address + ImageDelta (in MainArea),
//       except bytes a caller has laid out in erased image space and not yet
//       handed to WriteRange, and the state byte that BeginRewrite sets
//       before it programs the new headers.
//   F2  After any failed flash operation the image is re-read from flash for
//       the affected range (for an erase: every byte of the touched blocks
//       that lies inside the image), which restores [F1] even when the
//       device programmed or erased part of the range.
//   F3  The device erases whole 4 KiB blocks, and every erase request names
//       whole aligned blocks. EraseAligned saves the bytes that share the
//       first and the last block with the range and writes them back, so an erase changes nothing outside its range unless it
//       fails (then [F2]).
//   F4  State changes only clear stored bits (set inverted state bits), each
//       with a one-byte program; no state byte is ever erased on its own.
//   F5  With a backup area, at every instant one area holds a complete store
//       that PreferMainArea chooses: the new area stays 0x03 (not valid)
//       until all its records are written; the old area turns 0x1F before
//       the new one turns 0x0F, and 0x0F beats 0x1F.
//   F6  MainArea and BackupArea trade places only in BeginRewrite (undone by
//       EndRewrite(failed) or by BeginRewrite's own failure, tracked by
//       RewritePending) and in LoadArea. ImageDelta is recomputed at every
//       trade.
//   F7  An erase skips the blocks whose bytes in the range read blank (all
//       0xFF): they are as good as erased ones (see EraseNonBlankBlocks).
//
// Area states (inverted values) and the function of each transition:
//
//    0x20 (erased) --LoadArea (format: BeginRewrite+EndRewrite)--> 0x0F
//    (new area)  0xFF --BeginRewrite (headers)--> 0x03 --EndRewrite step 4--> 0x0F
//    (old area)  0x0F --EndRewrite step 3--> 0x1F
//    0x07 (written by another agent) --LoadArea (take-over)--> 0x0F
#include "write/flash_area.h"

#include "platform/base_lib.h"
#include "store/driver_state.h"
#include "store/store_state.h"

namespace {

const UINTN kUnbounded = ~(UINTN)0;
const UINT64 kBlockMask = FLASH_BLOCK_SIZE - 1;

#define STORED_STATE_REWRITING 0xFCu  // inverted 0x03

// The flash area whose first member is This. The descriptor holds the table
// as const; the object itself is the driver's mutable state.
FlashArea *AreaOf(const StoreOps *This) { return (FlashArea *)(UINTN)This; }

UINT64 FlashAddressOf(const FlashArea *Area, const UINT8 *ImageAddress) {
  return (UINT64)(UINTN)ImageAddress + (UINT64)Area->ImageDelta;
}

VOID RecomputeDelta(FlashArea *Area, const UINT8 *Image) {
  Area->ImageDelta = (INT64)(Area->MainArea - (UINT64)(UINTN)Image);
}

VOID SwapAreas(FlashArea *Area, const UINT8 *Image) {
  EFI_PHYSICAL_ADDRESS Old = Area->MainArea;
  Area->MainArea = Area->BackupArea;
  Area->BackupArea = Old;
  RecomputeDelta(Area, Image);
}

VOID ReportFlashError(BOOLEAN EvenAtRuntime) {
  ReportStoreStatusCode(STATUS_FLASH_ERROR_TYPE, STATUS_FLASH_ERROR_VALUE, EvenAtRuntime);
}

EFI_STATUS DeviceRead(FlashArea *Area, UINT64 Address, UINTN Length, VOID *Buffer) {
  if (Length == 0) return EFI_SUCCESS;
  return Area->FlashDevice->FlashRead(Address, Length, Buffer);
}

BOOLEAN DeviceWrite(FlashArea *Area, UINT64 Address, UINTN Length, const VOID *Source) {
  if (Length == 0) return TRUE;
  if (!EFI_ERROR(Area->FlashDevice->FlashWrite(Address, Length, Source))) return TRUE;
  ReportFlashError(FALSE);
  return FALSE;
}

BOOLEAN DeviceWriteEnable(FlashArea *Area) {
  if (!EFI_ERROR(Area->FlashDevice->FlashWriteEnable())) return TRUE;
  ReportFlashError(FALSE);
  return FALSE;
}

BOOLEAN DeviceWriteDisable(FlashArea *Area) { return !EFI_ERROR(Area->FlashDevice->FlashWriteDisable()); }

// Erases every block that the range touches and puts back the bytes outside
// the range that share its first and last block (Saved: Head bytes before
// the range, Tail bytes after it) [F3].
BOOLEAN EraseTouchedBlocks(FlashArea *Area, UINT64 Address, UINT64 Length, const UINT8 *Saved, UINTN Head,
                           UINTN Tail) {
  // The device erases whole blocks only: the request names every block the
  // range touches, from its first byte to its last.
  BOOLEAN Ok = !EFI_ERROR(Area->FlashDevice->FlashErase(Address - Head, Head + Length + Tail));
  if (Ok && Head > 0) Ok = DeviceWrite(Area, Address - Head, Head, Saved);
  if (Ok && Tail > 0) Ok = DeviceWrite(Area, Address + Length, Tail, Saved + Head);
  return Ok;
}

// TRUE when the bytes of the erase range inside block B (of Count, the
// first starting Head bytes before the range, the last ending Tail bytes
// after it) are all 0xFF.
BOOLEAN RangePartBlank(const UINT8 *Blocks, UINTN B, UINTN Count, UINTN Head, UINTN Tail) {
  UINTN From = B == 0 ? Head : 0;
  UINTN To = B + 1 == Count ? FLASH_BLOCK_SIZE - Tail : FLASH_BLOCK_SIZE;
  return IsBufferFilled(Blocks + B * FLASH_BLOCK_SIZE + From, To - From, 0xFF);
}

// The same result as EraseTouchedBlocks, given Blocks: what flash holds in
// every block the range touches (from Address - Head on). Only blocks whose
// bytes inside the range are not all 0xFF are erased, each run of them with
// one erase request (in address order, as one request for the whole range
// would go); the saved bytes of a first or last block go back only when it
// was erased (a block left alone keeps them, and its bytes in the range are
// the 0xFF an erase would leave).
//
// [F7] A block that reads all 0xFF in the range is left as it is. That is
// safe: an erase leaves exactly such bytes, and nothing but its bytes
// decides what a read or a program of a block does (a program clears bits,
// and every bit of a blank byte can still be cleared). A power cut during an earlier
// erase cannot leave a block that reads blank and is not: a torn erase
// leaves the blocks it reached erased, the torn block's bytes behind the
// tear point as they were and the byte at the tear point with only some
// bits set, so a torn block reads blank only when it is blank. A power cut
// during this sequence leaves what the one request would have left at the
// same block: the blocks before the cut erased (or blank already), the
// cut block torn, the rest as they were.
BOOLEAN EraseNonBlankBlocks(FlashArea *Area, UINT64 Address, UINT64 Length, const UINT8 *Blocks, UINTN Head,
                            UINTN Tail) {
  const UINT64 First = Address - Head;
  const UINTN Count = (UINTN)((Head + Length + Tail) / FLASH_BLOCK_SIZE);
  BOOLEAN FirstErased = FALSE;
  BOOLEAN LastErased = FALSE;
  UINTN B = 0;
  while (B < Count) {
    if (RangePartBlank(Blocks, B, Count, Head, Tail)) {
      B++;
      continue;
    }
    UINTN E = B + 1;
    while (E < Count && !RangePartBlank(Blocks, E, Count, Head, Tail)) E++;
    // Blocks B .. E - 1, whole: the device erases nothing but whole
    // aligned blocks, so the request is never cut to the range.
    UINT64 RunStart = First + (UINT64)B * FLASH_BLOCK_SIZE;
    UINT64 RunEnd = First + (UINT64)E * FLASH_BLOCK_SIZE;
    if (EFI_ERROR(Area->FlashDevice->FlashErase(RunStart, RunEnd - RunStart))) return FALSE;
    if (B == 0) FirstErased = TRUE;
    if (E == Count) LastErased = TRUE;
    B = E;
  }
  BOOLEAN Ok = TRUE;
  if (FirstErased && Head > 0) Ok = DeviceWrite(Area, First, Head, Blocks);
  if (Ok && LastErased && Tail > 0) {
    Ok = DeviceWrite(Area, Address + Length, Tail, Blocks + (UINTN)(Head + Length));
  }
  return Ok;
}

// Erases Length bytes of flash at Address, keeping the bytes outside the range
// that share its first and last block [F3]. Without a free scratch slot for
// those bytes nothing is erased. With a slot for all the blocks the range
// touches, they are read first and only those that are not blank are
// erased [F7]; the flash bytes afterwards are the same.
BOOLEAN EraseAligned(FlashArea *Area, UINT64 Address, UINT64 Length) {
  if (Length == 0) return TRUE;
  UINTN Head = (UINTN)(Address & kBlockMask);
  UINTN Tail = (UINTN)(kBlockMask - ((Address + Length - 1) & kBlockMask));
  UINT64 Span = Head + Length + Tail;
  UINT8 *Blocks = Span <= ScratchSlotSize() ? ScratchAlloc((UINTN)Span) : 0;
  if (Blocks != 0) {
    BOOLEAN Ok = FALSE;
    BOOLEAN Read = !EFI_ERROR(DeviceRead(Area, Address - Head, (UINTN)Span, Blocks));
    if (Read) Ok = EraseNonBlankBlocks(Area, Address, Length, Blocks, Head, Tail);
    ScratchFree(Blocks);
    if (Read) {
      if (!Ok) ReportFlashError(TRUE);  // a failed erase is reported even at run time
      return Ok;
    }
    // Without the blocks' contents every block is erased, as below.
  }
  UINT8 *Slot = 0;
  if (Head + Tail > 0) {
    Slot = ScratchAlloc(Head + Tail);
    if (Slot == 0) return FALSE;
    if (EFI_ERROR(DeviceRead(Area, Address - Head, Head, Slot)) ||
        EFI_ERROR(DeviceRead(Area, Address + Length, Tail, Slot + Head))) {
      ScratchFree(Slot);
      return FALSE;
    }
  }
  BOOLEAN Ok = EraseTouchedBlocks(Area, Address, Length, Slot, Head, Tail);
  if (Slot != 0) ScratchFree(Slot);
  if (!Ok) ReportFlashError(TRUE);  // a failed erase is reported even at run time
  return Ok;
}

// [F2] for a failed erase of the image range X..X+Length-1: the blocks the
// erase touched may have lost bytes outside the range too, so every byte of
// them that lies inside the image is re-read.
VOID ResyncAfterErase(FlashArea *Area, UINT8 *X, UINTN Length) {
  UINT64 F = FlashAddressOf(Area, X);
  UINT64 Begin = F & ~kBlockMask;
  UINT64 End = ((F + Length - 1) | kBlockMask) + 1;
  if (Area->ImageSize == 0) {
    Begin = F;
    End = F + Length;
  } else {
    UINT64 ImageBegin = Area->MainArea;
    UINT64 ImageEnd = Area->MainArea + Area->ImageSize;
    if (Begin < ImageBegin) Begin = ImageBegin;
    if (End > ImageEnd) End = ImageEnd;
    if (Begin > F) Begin = F;  // never less than the range itself
    if (End < F + Length) End = F + Length;
  }
  DeviceRead(Area, Begin, (UINTN)(End - Begin), X - (F - Begin));
}

// The inverted state of an area in flash; Offset is the state byte's offset.
UINT8 ReadAreaState(FlashArea *Area, EFI_PHYSICAL_ADDRESS AreaAddress, UINTN Offset) {
  UINT8 Signature[4];
  if (EFI_ERROR(DeviceRead(Area, AreaAddress + FV_OFFSET_SIGNATURE, 4, Signature))) return EFI_FILE_HEADER_INVALID;
  if (ReadLe32(Signature) != FV_SIGNATURE) return EFI_FILE_HEADER_INVALID;
  UINT8 Stored = 0xFF;
  if (EFI_ERROR(DeviceRead(Area, AreaAddress + Offset, 1, &Stored))) return EFI_FILE_HEADER_INVALID;
  return Stored == 0xFF ? (UINT8)EFI_FILE_HEADER_INVALID : (UINT8)(Stored ^ 0xFF);
}

BOOLEAN IsAreaValid(UINT8 State) { return (State & EFI_FILE_DATA_VALID) != 0 && State < EFI_FILE_HEADER_INVALID; }

UINTN ImageBound(const FlashArea *Area) { return Area->ImageSize != 0 ? (UINTN)Area->ImageSize : kUnbounded; }

// ---- The nine operations ----

BOOLEAN FlashBeginWrite(const StoreOps *This, UINT8 *Start, UINTN Length) {
  StoreChanged();  // [K7]
  (VOID) Start;
  (VOID) Length;
  return DeviceWriteEnable(AreaOf(This));
}

BOOLEAN FlashEndWrite(const StoreOps *This, UINT8 *Start, UINTN Length) {
  StoreChanged();  // [K7]
  (VOID) Start;
  (VOID) Length;
  return DeviceWriteDisable(AreaOf(This));
}

BOOLEAN FlashEraseRange(const StoreOps *This, UINT8 *X, UINTN Length) {
  StoreChanged();  // [K7]
  FlashArea *Area = AreaOf(This);
  if (Length == 0) return TRUE;
  if (IsBufferFilled(X, Length, 0xFF)) return TRUE;  // already erased: flash is not touched [F1]
  BOOLEAN Ok = EraseAligned(Area, FlashAddressOf(Area, X), Length);
  if (Area->ImageDelta == 0) return Ok;  // the image is the flash area itself
  if (Ok) {
    SetMem(X, Length, 0xFF);
    return TRUE;
  }
  ResyncAfterErase(Area, X, Length);  // [F2]
  return FALSE;
}

BOOLEAN FlashWriteRange(const StoreOps *This, UINT8 *X, UINTN Length, const VOID *Source) {
  StoreChanged();  // [K7]
  FlashArea *Area = AreaOf(This);
  if (Length == 0) return TRUE;
  UINT64 F = FlashAddressOf(Area, X);
  if (DeviceWrite(Area, F, Length, Source)) {
    // With ImageDelta 0 the image is flash and already holds what was
    // programmed; it is never written as memory.
    if (Area->ImageDelta != 0 && (const VOID *)X != Source) CopyMem(X, Source, Length);
    return TRUE;
  }
  if (Area->ImageDelta != 0) DeviceRead(Area, F, Length, X);  // [F2]: possibly a partly programmed range
  return FALSE;
}

// A failure of BeginRewrite after its erase/program began. With a backup area
// the areas were already swapped: the swap is undone and the image re-read
// from the area still in use, which holds the complete old store [F5, F6].
// Without one the image is re-read from the only area for RereadLength bytes.
EFI_STATUS RewriteFailed(FlashArea *Area, UINT8 *Image, UINTN Length, UINTN RereadLength) {
  if (Area->RewritePending) {
    SwapAreas(Area, Image);
    Area->RewritePending = FALSE;
    RereadLength = Length;
  }
  DeviceRead(Area, Area->MainArea, RereadLength, Image);
  return EFI_DEVICE_ERROR;
}

// Erases the target area and puts fresh headers on it, so that the caller
// can write the records. With a backup area the target is the other area
// (state 0x03 until EndRewrite); without one the only copy is erased and the
// caller must rewrite the records one at a time (REWRITE_IN_PLACE).
EFI_STATUS FlashBeginRewrite(const StoreOps *This, UINT8 *Image, UINTN Length) {
  StoreChanged();  // [K7]
  FlashArea *Area = AreaOf(This);
  Area->ImageSize = Length;
  ReportStoreStatusCode(STATUS_STORE_ERASE_TYPE, STATUS_STORE_ERASE_VALUE, FALSE);
  BOOLEAN Had = EnsureAreaHeader(Image, Length, TRUE);
  UINT32 H = FvHeaderLength(Image, Length);
  if (H == 0) return EFI_UNSUPPORTED;
  UINTN HeadersLength = (UINTN)H + FFS_FILE_HEADER_SIZE;

  if (Area->BackupArea != 0) {
    if (!Had) {
      // The current area gets the rebuilt headers over an empty record area.
      if (!DeviceWriteEnable(Area)) return EFI_DEVICE_ERROR;
      if (!EraseAligned(Area, Area->MainArea, Length)) {
        DeviceWriteDisable(Area);
        DeviceRead(Area, Area->MainArea, Length, Image);
        return EFI_DEVICE_ERROR;
      }
      BOOLEAN Written = DeviceWrite(Area, Area->MainArea, HeadersLength, Image);
      DeviceWriteDisable(Area);
      if (!Written) {
        DeviceRead(Area, Area->MainArea, HeadersLength, Image);
        return EFI_DEVICE_ERROR;
      }
    }
    SwapAreas(Area, Image);  // [F6]
    Area->RewritePending = TRUE;
    Image[H + FFS_OFFSET_STATE] = STORED_STATE_REWRITING;
  }

  if (!DeviceWriteEnable(Area)) return RewriteFailed(Area, Image, Length, 0);
  if (!EraseAligned(Area, Area->MainArea, Length)) {
    DeviceWriteDisable(Area);
    return RewriteFailed(Area, Image, Length, Length);
  }
  BOOLEAN Written = DeviceWrite(Area, Area->MainArea, HeadersLength, Image);
  DeviceWriteDisable(Area);
  if (!Written) return RewriteFailed(Area, Image, Length, HeadersLength);
  SetMem(Image + HeadersLength, Length - HeadersLength, 0xFF);  // matches the erased record area [F1]
  return Area->BackupArea != 0 ? EFI_SUCCESS : REWRITE_IN_PLACE;
}

// Publishes (or, Failed, abandons) the rewrite begun by BeginRewrite: the old
// area is marked superseded before the new one is marked in use [F5].
EFI_STATUS FlashEndRewrite(const StoreOps *This, BOOLEAN Failed, UINT8 *Image) {
  StoreChanged();  // [K7]
  FlashArea *Area = AreaOf(This);
  if (Area->BackupArea == 0) return EFI_SUCCESS;
  if (Failed) {
    if (Area->RewritePending) {  // a failed BeginRewrite has already undone its swap
      SwapAreas(Area, Image);
      Area->RewritePending = FALSE;
    }
    return EFI_SUCCESS;
  }
  if (!Area->RewritePending) return EFI_NOT_STARTED;

  // The old area (now BackupArea): 0x0F -> 0x1F.
  UINT8 *StateByte = Image;
  UINT8 Stored = EFI_FILE_DELETED | EFI_FILE_MARKED_FOR_UPDATE | EFI_FILE_DATA_VALID;  // 0x1C
  if (EFI_ERROR(SetStateBits(&StateByte, &Stored))) return EFI_DEVICE_ERROR;
  EFI_PHYSICAL_ADDRESS OldStateAddress = Area->BackupArea + (UINT64)(StateByte - Image);
  if (!DeviceWriteEnable(Area)) return EFI_DEVICE_ERROR;
  BOOLEAN Ok = DeviceWrite(Area, OldStateAddress, 1, &Stored);
  DeviceWriteDisable(Area);
  if (!Ok) return EFI_DEVICE_ERROR;  // both areas keep their states: the old one still wins

  // The new area: 0x03 -> 0x0F, in flash and image.
  StateByte = Image;
  Stored = EFI_FILE_MARKED_FOR_UPDATE | EFI_FILE_DATA_VALID;  // 0x0C
  if (EFI_ERROR(SetStateBits(&StateByte, &Stored))) return EFI_DEVICE_ERROR;
  if (!This->BeginWrite(This, StateByte, 1)) return EFI_DEVICE_ERROR;
  Ok = This->WriteRange(This, StateByte, 1, &Stored);
  This->EndWrite(This, StateByte, 1);
  if (!Ok) return EFI_DEVICE_ERROR;
  Area->RewritePending = FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS FlashConvertPointers(const StoreOps *This, UINT8 *NewImage) {
  StoreChanged();  // [K7]
  FlashArea *Area = AreaOf(This);
  EFI_CONVERT_POINTER Convert = 0;
  if (gPlatform->RuntimeServices != 0) Convert = gPlatform->RuntimeServices->ConvertPointer;
  if (Convert != 0) Convert(0, (VOID **)&Area->MainArea);
  RecomputeDelta(Area, NewImage);
  if (Convert == 0) return EFI_SUCCESS;
  if (Area->BackupArea != 0) Convert(0, (VOID **)&Area->BackupArea);
  Convert(0, (VOID **)&Area->FlashDevice);
  VOID **Slots = (VOID **)&Area->Ops;
  for (UINTN I = 0; I < STORE_OPS_SLOT_COUNT; I++) Convert(0, &Slots[I]);
  return EFI_SUCCESS;
}

// Is flash still what the image says? The image's state must be the main
// area's state in flash, and the main area must still be the one chosen.
EFI_STATUS FlashCheckArea(const StoreOps *This, UINT8 *Image) {
  StoreChanged();  // [K7]
  FlashArea *Area = AreaOf(This);
  UINTN Bound = ImageBound(Area);
  UINT32 H = FvHeaderLength(Image, Bound);
  if (H == 0) return EFI_INVALID_PARAMETER;
  UINT8 ImageState = AreaFileState(Image, Bound);
  if ((ImageState & EFI_FILE_DATA_VALID) == 0) return EFI_INVALID_PARAMETER;
  UINTN Offset = (UINTN)H + FFS_OFFSET_STATE;
  UINT8 M = ReadAreaState(Area, Area->MainArea, Offset);
  UINT8 B = Area->BackupArea != 0 ? ReadAreaState(Area, Area->BackupArea, Offset) : (UINT8)EFI_FILE_HEADER_INVALID;
  if (M == ImageState && (B == EFI_FILE_HEADER_INVALID || PreferMainArea(M, B, 0))) return EFI_SUCCESS;
  if (M == AREA_STATE_COMPLETE || (Area->BackupArea != 0 && B == AREA_STATE_COMPLETE)) return EFI_MEDIA_CHANGED;
  return EFI_VOLUME_CORRUPTED;
}

// Marks the backup area superseded (0x0F -> 0x1F) when it is valid and not
// superseded yet; TRUE when nothing had to be written or the write worked.
BOOLEAN SupersedeOtherArea(FlashArea *Area) {
  if (Area->BackupArea == 0) return TRUE;
  UINT8 Header[256];
  if (EFI_ERROR(DeviceRead(Area, Area->BackupArea, sizeof(Header), Header))) return FALSE;
  UINT8 State = AreaFileState(Header, sizeof(Header));
  if (!IsAreaValid(State) || (State & EFI_FILE_DELETED) != 0) return TRUE;
  UINT32 H = FvHeaderLength(Header, sizeof(Header));
  UINT8 Stored = (UINT8)(Header[H + FFS_OFFSET_STATE] & ~(EFI_FILE_DELETED | EFI_FILE_MARKED_FOR_UPDATE |
                                                         EFI_FILE_DATA_VALID));
  if (EFI_ERROR(Area->FlashDevice->FlashWriteEnable())) {
    ReportFlashError(FALSE);
    return FALSE;
  }
  BOOLEAN Ok = DeviceWrite(Area, Area->BackupArea + H + FFS_OFFSET_STATE, 1, &Stored);
  Area->FlashDevice->FlashWriteDisable();
  return Ok;
}

// A load whose read failed leaves no store in the image. What the reads put
// there before (the probed headers of an area, a part of it) must not pass
// for the image flash holds: a caller that checks the image against flash
// (CheckArea compares the state bytes) would keep a chosen area's header
// over its own records, take that for the store, and program its next
// records at offsets that mean nothing in that area.
EFI_STATUS FailedRead(UINT8 *Image, UINTN Length, EFI_STATUS Status) {
  SetMem(Image, Length, 0xFF);
  return Status;
}

// Reads the store image from flash: decides between the areas from their
// first 256 bytes, reads the chosen one whole, formats when neither is usable
// and takes over an area that another agent completed.
EFI_STATUS FlashLoadArea(const StoreOps *This, UINT8 *Image, UINTN Length, BOOLEAN NoRepair,
                         UINT32 *HeaderLength) {
  StoreChanged();  // [K7]
  const UINTN Probe = 256;
  FlashArea *Area = AreaOf(This);
  Area->RewritePending = FALSE;
  if (Length < Probe) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = DeviceRead(Area, Area->MainArea, Probe, Image);
  if (EFI_ERROR(Status)) return FailedRead(Image, Length, Status);
  UINT8 M = AreaFileState(Image, Probe);
  UINT8 B = EFI_FILE_HEADER_INVALID;
  if (Area->BackupArea != 0) {
    if (Length < 2 * Probe) return EFI_OUT_OF_RESOURCES;
    Status = DeviceRead(Area, Area->BackupArea, Probe, Image + Probe);
    if (EFI_ERROR(Status)) return FailedRead(Image, Length, Status);
    B = AreaFileState(Image + Probe, Probe);
  }
  BOOLEAN BackupValid = FALSE;
  BOOLEAN UseMain = PreferMainArea(M, B, &BackupValid);
  BOOLEAN Swapped = !UseMain && BackupValid;
  if (Swapped) SwapAreas(Area, Image);  // [F6]
  BOOLEAN AnyValid = IsAreaValid(M) || BackupValid;

  RecomputeDelta(Area, Image);
  Area->ImageSize = Length;
  Status = DeviceRead(Area, Area->MainArea, Length, Image);
  if (EFI_ERROR(Status)) {
    // The chosen area could not be read: keep the areas as they were, so
    // that a caller that puts its previous image back has it match flash.
    if (Swapped) SwapAreas(Area, Image);
    return FailedRead(Image, Length, Status);
  }

  Status = EFI_SUCCESS;
  if (!AnyValid) {
    if (NoRepair) {
      Status = EFI_VOLUME_CORRUPTED;
    } else {
      // A header that survived (a rewrite torn after the volume header was
      // programmed, before the state byte) is kept by BeginRewrite as it
      // is; give it the in-use state, or the formatted area would read as
      // unusable again at the next check and every write would fail.
      UINT32 H = FvHeaderLength(Image, Length);
      if (H != 0) Image[H + FFS_OFFSET_STATE] = FFS_STATE_IN_USE_STORED;
      EFI_STATUS R1 = This->BeginRewrite(This, Image, Length);
      EFI_STATUS R2 = This->EndRewrite(This, EFI_ERROR(R1), Image);
      Status = (!EFI_ERROR(R1) && !EFI_ERROR(R2)) ? STORE_STATUS_FORMATTED : EFI_DEVICE_ERROR;
    }
  }
  if (!EFI_ERROR(Status) && ReadLe64(Image + FV_OFFSET_FV_LENGTH) != (UINT64)Length) Status = EFI_INVALID_PARAMETER;
  if (!NoRepair && !EFI_ERROR(Status) && AreaFileState(Image, Length) == AREA_STATE_COMPLETE) {
    // Take over the area another agent completed: 0x07 -> 0x0F. The other
    // area, when it still holds a complete store in use (0x0F), is marked
    // superseded first: otherwise both would read 0x0F afterwards and the
    // next load would pick by address, possibly the store just replaced.
    // In this order a power failure between the two writes leaves 0x1F
    // against 0x07, which the completed area wins.
    BOOLEAN Ok = SupersedeOtherArea(Area);
    UINT8 *StateByte = Image;
    UINT8 Stored = EFI_FILE_MARKED_FOR_UPDATE;
    Ok = Ok && !EFI_ERROR(SetStateBits(&StateByte, &Stored)) && This->BeginWrite(This, StateByte, 1);
    if (Ok) {
      Ok = This->WriteRange(This, StateByte, 1, &Stored);
      This->EndWrite(This, StateByte, 1);
    }
    Status = Ok ? STORE_STATUS_TAKEN_OVER : EFI_DEVICE_ERROR;
  }
  if (HeaderLength != 0) {
    UINT32 H = FvHeaderLength(Image, Length);
    *HeaderLength = H == 0 ? 0 : H + FFS_FILE_HEADER_SIZE;
  }
  return Status;
}

}  // namespace

extern const StoreOps FlashStoreOps = {
    FlashBeginWrite,   FlashEndWrite,        FlashEraseRange, FlashWriteRange, FlashBeginRewrite,
    FlashEndRewrite,   FlashConvertPointers, FlashCheckArea,  FlashLoadArea,
};

// ---- Area state rules ----

BOOLEAN PreferMainArea(UINT8 MainState, UINT8 BackupState, BOOLEAN *BackupValid) {
  BOOLEAN MainOk = IsAreaValid(MainState);
  BOOLEAN BackupOk = IsAreaValid(BackupState);
  if (BackupValid != 0) *BackupValid = BackupOk;
  if (!MainOk || !BackupOk) return MainOk;
  if (BackupState & EFI_FILE_DELETED) return TRUE;
  if (MainState & EFI_FILE_DELETED) return FALSE;
  if (MainState & EFI_FILE_MARKED_FOR_UPDATE) return (BackupState & EFI_FILE_MARKED_FOR_UPDATE) != 0;
  return TRUE;
}

EFI_STATUS SetStateBits(UINT8 **Image, UINT8 *Bits) {
  if (*Bits == 0) return EFI_INVALID_PARAMETER;
  UINT32 H = FvHeaderLength(*Image, kUnbounded);
  if (H == 0) return EFI_DEVICE_ERROR;
  *Image = *Image + H + FFS_OFFSET_STATE;
  *Bits = (UINT8)(~*Bits & **Image);
  return EFI_SUCCESS;
}

BOOLEAN EnsureAreaHeader(UINT8 *Image, UINTN Length, BOOLEAN Rebuild) {
  if (FvHeaderLength(Image, Length) != 0 && ReadLe64(Image + FV_OFFSET_FV_LENGTH) == (UINT64)Length) return TRUE;
  if (Rebuild && Length >= FV_HEADER_LENGTH + FFS_FILE_HEADER_SIZE) {
    WriteLe64(Image + FV_OFFSET_FV_LENGTH, Length);
    WriteLe32(Image + FV_OFFSET_SIGNATURE, FV_SIGNATURE);
    WriteLe16(Image + FV_OFFSET_HEADER_LENGTH, FV_HEADER_LENGTH);
    WriteLe16(Image + FV_OFFSET_EXT_HEADER_OFFSET, 0);
    Image[FV_HEADER_LENGTH + FFS_OFFSET_STATE] = FFS_STATE_IN_USE_STORED;
  }
  return FALSE;
}

// ---- Set-up and shared helpers ----

VOID FlashAreaInit(EFI_PHYSICAL_ADDRESS MainArea, EFI_PHYSICAL_ADDRESS BackupArea, struct FlashDevice *Device) {
  FlashArea *Area = &gFlash->Area;
  Area->Ops = FlashStoreOps;
  Area->BackupArea = BackupArea;
  Area->ImageDelta = 0;
  Area->MainArea = MainArea;
  Area->FlashDevice = Device;
  Area->ImageSize = 0;
  Area->RewritePending = FALSE;
}

BOOLEAN IsFlashStoreOps(const StoreOps *Ops) { return Ops != 0 && Ops == &gFlash->Area.Ops; }

EFI_STATUS FlashAreaRead(EFI_PHYSICAL_ADDRESS Address, UINTN Length, VOID *Buffer) {
  FlashArea *Area = &gFlash->Area;
  if (Area->FlashDevice == 0 || Area->FlashDevice->FlashRead == 0) return EFI_NOT_READY;
  return DeviceRead(Area, Address, Length, Buffer);
}

VOID ReportStoreStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, BOOLEAN EvenAtRuntime) {
  if (gFlags->AtRuntime && !EvenAtRuntime) return;
  ReportStatusCodeVia(gPlatform, Type, Value);
}
