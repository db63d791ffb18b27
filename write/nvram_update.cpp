// NvramUpdateInterface (see nvram_update.h).
//
// Invariants:
//   U1  A relocation accepts only areas that lie wholly inside NvramRegion,
//       do not wrap, and do not overlap each other: a backup area that
//       shared bytes with the main area would be erased over live records by
//       the next whole-store rewrite.
//   U2  Before the area addresses switch, a refusal undoes every allocation
//       it made except an enlarged ScratchPool (larger slots harm nobody).
//   U3  The main image and the ScratchPool are replaced only when the store
//       grows; the default-store descriptors point into the main image, so
//       they are re-pointed at the new image before the old one is freed.
//   U4  The variables the driver had are kept in a scratch copy until the
//       new area is loaded and the preserved ones copied into it; a failed
//       load or copy puts them back into the image.
//   U5  A new image handed in by an update agent is outside input: every
//       access stays inside the caller's buffer, and an image whose headers
//       or GUID table do not fit it is refused before anything is written.
//   U6  A failed load of the new main area switches the areas back: the
//       image put back under [U4] describes the old areas' flash, not the new
//       one, and the write path's check of an area compares only its state
//       byte. Kept on the new addresses, the driver would program records at
//       the old image's offsets into the new area (or, for a grown area,
//       fail every write), and the preserved variables would never reach
//       it. Switched back, the driver runs on as before the call, and the
//       caller, told of the failure, may try again.
//   U7  A merge carries every preserved variable the new image lacks into it
//       where a fresh scan of the merged image finds it, hiding nothing the
//       image held (checked by walking the merged image afresh), or fails
//       and leaves the caller's image as it was.
//   U8  A relocation whose preserved variables cannot all be carried into
//       the loaded new area (no room, a failed write) is undone as a failed
//       load is [U6]: kept on the new area, the driver would have lost the
//       preserved variables it reported it could not carry (the old area,
//       untouched, still holds them, but nothing reads it any more), and a
//       second attempt would copy from the new area onto itself. Switched
//       back, a caller who makes room may try again; records the copy had
//       already programmed stay in the new area's flash, where a retry
//       finds them and copies only what the area still lacks.
#include "write/nvram_update.h"

#include "platform/base_lib.h"
#include "platform/guids.h"
#include "store/driver_state.h"
#include "store/store_array.h"
#include "store/var_store.h"
#include "write/flash_area.h"
#include "write/preserved_filters.h"
#include "write/reclaim.h"
#include "write/scratch_pool.h"

NvramUpdateInterface gNvramUpdateInterface = {MergePreservedVariables, RelocateNvram};

namespace {

UINT8 *AllocateSmramPages(UINT64 Size) { return (UINT8 *)AllocateDriverPagesVia(gPlatform, Size); }

VOID FreeSmramPages(VOID *Base, UINT64 Size) { FreeDriverPagesVia(gPlatform, Base, Size); }

// [Start, Start + Length) inside the region; no wrap [U1].
BOOLEAN InsideRegion(EFI_PHYSICAL_ADDRESS Start, UINT64 Length) {
  UINT64 Base = gNvramUpdate->NvramRegionBase;
  UINT64 RegionEnd = Base + gNvramUpdate->NvramRegionLength;
  if (RegionEnd < Base) return FALSE;
  if (Start + Length < Start) return FALSE;
  return Start >= Base && Start + Length <= RegionEnd;
}

BOOLEAN AreasAcceptable(EFI_PHYSICAL_ADDRESS Main, EFI_PHYSICAL_ADDRESS Backup, UINT64 Length) {
  if (gNvramUpdate->NvramRegionBase == 0 || gNvramUpdate->NvramRegionLength == 0) return FALSE;
  if (!InsideRegion(Main, Length)) return FALSE;
  if (Backup == 0) return TRUE;
  if (!InsideRegion(Backup, Length)) return FALSE;
  return Backup + Length <= Main || Main + Length <= Backup;  // [U1]: disjoint
}

// The new main area must already be an NVRAM volume of this size: a usable
// volume header followed by the raw FFS file of the store that fills the
// rest of the volume.
BOOLEAN IsNvramVolume(const UINT8 *Area, UINT64 Length) {
  UINT32 H = FvHeaderLength(Area, (UINTN)Length);
  if (H == 0 || (UINT64)H + FFS_FILE_HEADER_SIZE > Length) return FALSE;
  const UINT8 *File = Area + H;
  if (!GuidEqual((const EFI_GUID *)(File + FFS_OFFSET_NAME), &gNvarStoreFileGuid)) return FALSE;
  if (File[FFS_OFFSET_TYPE] != FFS_FILE_TYPE_RAW) return FALSE;
  return ReadLe24(File + FFS_OFFSET_SIZE) == Length - H;
}

// Checks the two new areas through a scratch slot. EFI_SUCCESS or
// EFI_SECURITY_VIOLATION.
EFI_STATUS CheckNewAreas(EFI_PHYSICAL_ADDRESS Main, EFI_PHYSICAL_ADDRESS Backup, UINTN Length) {
  UINT8 *Buffer = ScratchAlloc(Length);
  if (Buffer == nullptr) return EFI_SECURITY_VIOLATION;
  EFI_STATUS Status = EFI_SUCCESS;
  if (Backup != 0 && (EFI_ERROR(FlashAreaRead(Backup, Length, Buffer)) || !IsBufferFilled(Buffer, Length, 0xFF))) {
    Status = EFI_SECURITY_VIOLATION;  // the new backup area must be erased
  }
  if (!EFI_ERROR(Status) && (EFI_ERROR(FlashAreaRead(Main, Length, Buffer)) || !IsNvramVolume(Buffer, Length))) {
    Status = EFI_SECURITY_VIOLATION;
  }
  ScratchFree(Buffer);
  return Status;
}

// Grows the ScratchPool so that one slot holds a store of Length bytes.
// On failure the pool is allocated again at its old size.
BOOLEAN GrowScratchPool(UINT64 Length) {
  UINT64 Wanted = 3 * Length;
  UINT32 OldSize = gFlash->Scratch.Size;
  if (Wanted <= OldSize) return TRUE;
  if (Wanted > 0xFFFFFFFFull) return FALSE;  // the pool size is a u32
  ScratchPoolRelease();
  if (!EFI_ERROR(ScratchPoolAllocate(Wanted))) return TRUE;
  if (OldSize != 0) (VOID) ScratchPoolAllocate(OldSize);
  return FALSE;
}

// [U3]: the default stores are opened over the main image; before that image
// is freed, point them at the new one (empty), so that the refresh after the
// load (which only re-opens descriptors inside the main image) finds them.
VOID RepointDefaultStores(const UINT8 *OldImage, UINT64 OldSize, UINT8 *NewImage) {
  StoreChanged();  // [K7]
  for (UINT32 I = 0; I < gStore->StoreCount; I++) {
    VarStore *S = &gStore->StoreArray[I];
    if (S == gStore->MainStore || S->StoreFlags != STORE_FLAGS_DEFAULT_STORE) {
      continue;
    }
    if (S->StoreBase < OldImage || S->StoreBase > OldImage + OldSize) continue;
    S->StoreBase = NewImage;
    S->StoreSize = 0;
    OpenStore(S);
  }
}

VOID ReopenMainStore(VarStore *Main) {
  StoreChanged();  // [K7]
  OpenStore(Main);
  ScanStore(Main);
}

VOID AfterMainImageChanged(VOID) {
  StoreChanged();  // [K7]
  gStore->EnumCursor = 0;
  RefreshDefaultsStores();
  NameCacheRebuild();
}

// What a reader of the image reaches: every live head a walk over a fresh
// scan visits, with its chain end, folded into a count and a sum [U7].
struct WalkDigest {
  UINT64 Count;
  UINT64 Sum;
};

UINT64 HeadMix(const UINT8 *Head, const UINT8 *End) {
  return ((UINT64)(UINTN)Head * 0x9E3779B97F4A7C15ull) ^ (UINT64)(UINTN)End;
}

WalkDigest FreshWalk(const VarStore *Store) {
  VarStore Fresh = *Store;
  OpenStore(&Fresh);
  WalkDigest D = {0, 0};
  for (VarRecord *R = FirstVariable(&Fresh); R != nullptr; R = NextVariable(R, &Fresh)) {
    D.Count++;
    D.Sum += HeadMix(R, FindChainEnd(R, &Fresh));
  }
  return D;
}

}  // namespace

EFI_STATUS EFIAPI MergePreservedVariables(NvramUpdateInterface *This, VOID *Image, UINTN ImageSize, BOOLEAN Commit) {
  StoreChanged();  // [K7]
  (VOID) This;
  VarStore *Main = gStore->MainStore;
  if (Image == nullptr || ImageSize == 0) return EFI_INVALID_PARAMETER;
  if (Main == nullptr) return EFI_NOT_READY;
  if (Commit && ImageSize != Main->StoreSize) return EFI_BAD_BUFFER_SIZE;
  UINT8 *Bytes = (UINT8 *)Image;
  UINT32 H = FvHeaderLength(Bytes, ImageSize);
  if (H == 0 || ImageSize < FV_OFFSET_FV_LENGTH + 8 || ReadLe64(Bytes + FV_OFFSET_FV_LENGTH) != ImageSize) {
    return EFI_VOLUME_CORRUPTED;
  }

  VarStore Updated;
  ZeroMem(&Updated, sizeof(Updated));
  Updated.StoreBase = Bytes;
  Updated.StoreSize = ImageSize;
  Updated.HeaderLength = H + FFS_FILE_HEADER_SIZE;
  Updated.StoreFlags = Main->StoreFlags;
  Updated.Ops = &MemoryStoreOps;
  ReopenMainStore(&Updated);
  // [U5]: the GUID table a scan derives from the records' indices must fit
  // between the records and the image's end; an image whose records name
  // more GUIDs than that is damaged (the writers would look GUIDs up outside
  // the caller's buffer).
  if ((UINT64)Updated.GuidCount * GUID_TABLE_ENTRY_SIZE > (UINT64)(StoreEnd(&Updated) - Updated.FreePtr)) {
    return EFI_VOLUME_CORRUPTED;
  }

  // [U7]: everything the copy writes lies between the free pointer and the
  // GUID table in use, bytes the scan found erased; a copy that fails puts
  // them back, so that the caller's image holds exactly what it held.
  UINT8 *const WrittenFrom = Updated.FreePtr;
  UINT8 *const WrittenTo = StoreEnd(&Updated) - GUID_TABLE_ENTRY_SIZE * (UINTN)Updated.GuidCount;
  if (WrittenTo < WrittenFrom || !IsBufferFilled(WrittenFrom, (UINTN)(WrittenTo - WrittenFrom), 0xFF)) {
    return EFI_VOLUME_CORRUPTED;
  }

  const WalkDigest Before = FreshWalk(&Updated);

  // Only the preserved variables the new image lacks are written; a variable
  // the new image already holds keeps the new image's value.
  EFI_STATUS Status = CopyStoreVariables(Main, &Updated, MatchAnyFilterCallback, (VOID *)PreservedFilters,
                                         RunBootOptionCopyHooks);
  if (!EFI_ERROR(Status)) {
    // [U7]: a reader of the merged image reaches what it reached before and
    // every record the copy wrote (head records, each its own chain), and
    // nothing else: a write that moved where a walk resumes after damage
    // would hide variables the image held.
    WalkDigest Want = Before;
    for (UINT8 *P = WrittenFrom; P < Updated.FreePtr && RecordSize(P) >= NVAR_MIN_SIZE; P += RecordSize(P)) {
      Want.Count++;
      Want.Sum += HeadMix(P, P);
    }
    const WalkDigest Got = FreshWalk(&Updated);
    if (Got.Count != Want.Count || Got.Sum != Want.Sum) Status = EFI_VOLUME_CORRUPTED;
  }
  if (EFI_ERROR(Status)) {
    SetMem(WrittenFrom, (UINTN)(WrittenTo - WrittenFrom), 0xFF);  // [U7]
    return Status;
  }
  if (Commit) return CommitStore(Main, &Updated);
  return Status;
}

EFI_STATUS EFIAPI RelocateNvram(NvramUpdateInterface *This, EFI_PHYSICAL_ADDRESS MainArea,
                                EFI_PHYSICAL_ADDRESS BackupArea, UINTN AreaSize) {
  StoreChanged();  // [K7]
  (VOID) This;
  VarStore *Main = gStore->MainStore;
  if (Main == nullptr || !IsFlashStoreOps(Main->Ops)) return EFI_UNSUPPORTED;
  if (AreaSize == 0) return EFI_INVALID_PARAMETER;
  if (!AreasAcceptable(MainArea, BackupArea, AreaSize)) return EFI_SECURITY_VIOLATION;

  const UINT64 OldSize = Main->StoreSize;
  const BOOLEAN Grows = AreaSize > OldSize;
  UINT8 *NewImage = nullptr;
  if (Grows) {
    NewImage = AllocateSmramPages(AreaSize);
    if (NewImage == nullptr) return EFI_UNSUPPORTED;
    if (!GrowScratchPool(AreaSize)) {
      FreeSmramPages(NewImage, AreaSize);
      return EFI_UNSUPPORTED;
    }
  }

  EFI_STATUS Status = CheckNewAreas(MainArea, BackupArea, AreaSize);
  if (EFI_ERROR(Status)) {
    FreeSmramPages(NewImage, AreaSize);  // [U2]
    return Status;
  }

  VarStore Old;  // [U4]
  Status = CreateScratchStore(&Old, OldSize, Main->HeaderLength, Main->StoreFlags);
  if (EFI_ERROR(Status)) {
    FreeSmramPages(NewImage, AreaSize);
    return Status;
  }
  CopyMem(Old.StoreBase, Main->StoreBase, OldSize);
  ReopenMainStore(&Old);

  // Switched: LoadArea reads from the new addresses. They stay unless the
  // new main area cannot be loaded [U6].
  const EFI_PHYSICAL_ADDRESS OldBackupArea = gFlash->Area.BackupArea;
  const EFI_PHYSICAL_ADDRESS OldMainArea = gFlash->Area.MainArea;
  gFlash->Area.BackupArea = BackupArea;
  gFlash->Area.MainArea = MainArea;

  // The old image is freed only once the preserved variables are in the
  // new area [U3, U6, U8].
  UINT8 *const OldImage = Main->StoreBase;
  if (Grows) {
    RepointDefaultStores(OldImage, OldSize, NewImage);  // [U3]
    Main->StoreBase = NewImage;
  }

  Main->StoreSize = AreaSize;
  Status = Main->Ops->LoadArea(Main->Ops, Main->StoreBase, AreaSize, FALSE, &Main->HeaderLength);
  if (!EFI_ERROR(Status)) {
    ReopenMainStore(Main);
    Status = CopyStoreVariables(&Old, Main, MatchAnyFilterCallback, (VOID *)PreservedFilters, RunBootOptionCopyHooks);
  }
  if (EFI_ERROR(Status)) {
    // [U4]: the image goes back to what the driver had, and [U6, U8]: so do the
    // areas, whose flash that image describes.
    if (Grows) {
      RepointDefaultStores(NewImage, AreaSize, OldImage);
      Main->StoreBase = OldImage;
      FreeSmramPages(NewImage, AreaSize);
    }
    Main->StoreSize = OldSize;
    Main->HeaderLength = Old.HeaderLength;
    CopyMem(Main->StoreBase, Old.StoreBase, OldSize);
    gFlash->Area.BackupArea = OldBackupArea;
    gFlash->Area.MainArea = OldMainArea;
    gFlash->Area.ImageDelta = (INT64)(OldMainArea - (UINT64)(UINTN)Main->StoreBase);
    gFlash->Area.ImageSize = OldSize;
    ReopenMainStore(Main);
    ScratchFree(Old.StoreBase);
    AfterMainImageChanged();
    return Status;
  }
  if (Grows) FreeSmramPages(OldImage, OldSize);

  ScratchFree(Old.StoreBase);
  AfterMainImageChanged();
  if (gNvramMirrorHook != nullptr) gNvramMirrorHook(TRUE, TRUE);
  return Status;
}
