// Store import and mirroring. Invariants [I1..I5]: see store_import.h.
#include "startup/store_import.h"

#include "auth/authenticated_write.h"
#include "mm_interfaces/comm_buffer_handler.h"
#include "platform/base_lib.h"
#include "platform/dxe_services.h"
#include "platform/flash_device.h"
#include "platform/guids.h"
#include "protections/nvlock.h"
#include "store/driver_state.h"
#include "store/name_cache.h"
#include "store/record_format.h"
#include "store/store_array.h"
#include "write/flash_area.h"
#include "write/nvram_update.h"
#include "write/reclaim.h"
#include "write/restore_defaults.h"
#include "write/scratch_pool.h"
#include "write/set_variable_entry.h"

namespace {

// Pages for a long-lived buffer (SMRAM in SMM); null when they cannot be had.
UINT8 *AllocateSmramPages(UINT64 Size) { return (UINT8 *)AllocateDriverPagesVia(gPlatform, Size); }

// A boot-time buffer is usable when it is not null and lies wholly outside
// SMRAM [I2].
BOOLEAN BootBufferUsable(const VOID *Buffer, UINTN Length) {
  return Buffer != 0 && BufferOutsideSmram(Buffer, Length);
}

// The hand-over HOB, or null. A HOB too short for its fields counts as
// absent [I5].
EFI_HOB_GUID_TYPE *FindHandOverHob(VOID) {
  if (gPlatform->HobList == 0) return 0;
  const EFI_HOB_GUID_TYPE *Hob = FindGuidHob(gPlatform->HobList, &gNvramAreaHobGuid);
  if (Hob == 0 || GuidHobDataSize(Hob) < NVRAM_AREA_HOB_DATA_SIZE) return 0;
  return (EFI_HOB_GUID_TYPE *)Hob;
}

// The largest store that is written to (no STORE_FLAG_DEFAULTS).
UINT64 LargestWritableStore(VOID) {
  UINT64 Largest = 0;
  for (UINT32 I = 0; I < gStore->StoreCount; I++) {
    const VarStore *S = &gStore->StoreArray[I];
    if ((S->StoreFlags & STORE_FLAG_DEFAULTS) == 0 && S->StoreSize > Largest) Largest = S->StoreSize;
  }
  return Largest;
}

// NvramRegion: the memory-space region holding the areas, {0, 0} when it is
// unknown or does not hold both areas.
VOID FindNvramRegion(VOID) {
  gNvramUpdate->NvramRegionBase = 0;
  gNvramUpdate->NvramRegionLength = 0;
  DXE_SERVICES *Dxe = gPlatform->DxeServices;
  if (Dxe == 0 || Dxe->GetMemorySpaceDescriptor == 0) return;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR Descriptor;
  ZeroMem(&Descriptor, sizeof(Descriptor));
  if (EFI_ERROR(Dxe->GetMemorySpaceDescriptor(gStartup->MainArea, &Descriptor))) return;
  // Compared without wrapping: an area fits when it ends at or before the
  // region's end.
  const UINT64 Base = Descriptor.BaseAddress;
  const UINT64 End = Descriptor.Length > ~(UINT64)0 - Base ? ~(UINT64)0 : Base + Descriptor.Length;
  const UINT64 Size = gStartup->AreaSize;
  if (gStartup->MainArea > End || Size > End - gStartup->MainArea) return;
  if (gStartup->BackupArea != 0 && (gStartup->BackupArea > End || Size > End - gStartup->BackupArea)) return;
  gNvramUpdate->NvramRegionBase = Descriptor.BaseAddress;
  gNvramUpdate->NvramRegionLength = Descriptor.Length;
}

// Opens a descriptor over a store image whose base, size and header length
// are known ([I3]: walk pointers are never taken from outside).
VOID OpenImage(VarStore *Store, UINT8 *Base, UINT64 Size, UINT32 HeaderLength, UINT8 Flags, const StoreOps *Ops) {
  StoreChanged();  // [K7]
  ZeroMem(Store, sizeof(*Store));
  Store->StoreBase = Base;
  Store->StoreSize = Size;
  Store->HeaderLength = HeaderLength;
  Store->StoreFlags = Flags;
  Store->Ops = Ops;
  OpenStore(Store);
}

}  // namespace

// ---- Set-up -----------------------------------------------------------------

EFI_STATUS SetUpStores(VOID) {
  StoreChanged();  // [K7]
  // 1. The hand-over HOB. Restoring defaults is a one-time request: the bit
  //    is cleared in the HOB itself so that a later reader does not restore
  //    again.
  EFI_HOB_GUID_TYPE *Hob = FindHandOverHob();
  // The HOB is written below: it must lie outside SMRAM. It does when the
  // list passed the library set-up's check; this holds the write to it
  // whoever set the list.
  if (Hob != 0 && !BufferOutsideSmram(Hob, Hob->Header.HobLength)) return EFI_INVALID_PARAMETER;
  gStartup->HaveHandOver = Hob != 0;
  UINT64 S = STORE_DEFAULT_SIZE;
  if (Hob != 0) {
    UINT8 *Data = (UINT8 *)(Hob + 1);
    gStartup->MainArea = ReadLe64(Data + NVRAM_AREA_HOB_MAIN);
    gStartup->BackupArea = ReadLe64(Data + NVRAM_AREA_HOB_BACKUP);
    gStartup->AreaSize = ReadLe32(Data + NVRAM_AREA_HOB_SIZE);
    UINT32 Config = ReadLe32(Data + NVRAM_AREA_HOB_CONFIG);
    gStore->StoreConfig = (UINT8)Config;
    WriteLe32(Data + NVRAM_AREA_HOB_CONFIG, Config & ~(UINT32)STORE_CONFIG_RESTORE_DEFAULTS);
    // 2. S = the area size, at least 64 KiB.
    S = gStartup->AreaSize < STORE_MIN_SIZE ? STORE_MIN_SIZE : gStartup->AreaSize;
  }
  gStartup->StoreSize = S;

  // 3. A clean store array (the configuration byte just taken is kept for
  //    LoadMainStore, which sets it again).
  UINT8 Config = gStore->StoreConfig;
  ZeroMem(gStore->StoreArray, sizeof(gStore->StoreArray));
  gStore->StoreCount = 0;
  gStore->EnumCursor = 0;
  gStore->MainStore = 0;
  gStore->VolatileStore = 0;
  gStore->StoreConfig = Config;
  ZeroMem(&gFlash->Scratch, sizeof(gFlash->Scratch));

  // 4. Scratch pool: three slots of one store image each.
  if (EFI_ERROR(ScratchPoolAllocate(3 * S))) return EFI_OUT_OF_RESOURCES;

  // 5. The main store and the store array around it.
  EFI_STATUS Status = LoadMainStore();
  if (EFI_ERROR(Status)) return Status;

  // 6. The volatile store, appended after the main and default stores.
  UINT8 *Volatile = AllocateSmramPages(VOLATILE_STORE_SIZE);
  if (Volatile == 0 || gStore->StoreCount >= STORE_ARRAY_MAX) return EFI_OUT_OF_RESOURCES;
  SetMem(Volatile, VOLATILE_STORE_SIZE, 0xFF);
  VarStore *Slot = &gStore->StoreArray[gStore->StoreCount];
  OpenImage(Slot, Volatile, VOLATILE_STORE_SIZE, 0, 0x00, &MemoryStoreOps);
  gStore->StoreCount++;
  gStore->VolatileStore = Slot;

  // 7. Name cache; without its pool the driver searches the stores.
  UINT8 *Pool = AllocateSmramPages(NAME_CACHE_POOL_SIZE);
  if (Pool != 0) {
    NameCacheInstall(Pool, NAME_CACHE_POOL_SIZE);
    NameCacheRebuild();
  }

  // 8. Scratch slots must hold the largest store that is written to.
  UINT64 Largest = LargestWritableStore();
  if (Largest > S) {
    ScratchPoolRelease();
    if (EFI_ERROR(ScratchPoolAllocate(3 * Largest))) return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

EFI_STATUS LoadMainStore(VOID) {
  StoreChanged();  // [K7]
  const UINT64 S = gStartup->StoreSize;
  // 1. Areas and configuration.
  if (gStartup->HaveHandOver) {
    if (gStartup->MainArea == 0 || gStartup->AreaSize == 0) return EFI_INVALID_PARAMETER;
    FindNvramRegion();
  } else {
    gStore->StoreConfig = STORE_CONFIG_MEMORY_ONLY;
    gNvramUpdate->NvramRegionBase = 0;
    gNvramUpdate->NvramRegionLength = 0;
  }
  const BOOLEAN MemoryOnly = (gStore->StoreConfig & STORE_CONFIG_MEMORY_ONLY) != 0;

  // 2. The image. A store read from flash is exactly as long as its area:
  //    a hand-over area smaller than S still gives scratch slots of S bytes
  //    (they must hold the volatile store too), but the main store never
  //    reads, erases or programs flash past the end of its area (the bytes
  //    there belong to the backup area or to other firmware).
  const UINT64 Length = gStartup->HaveHandOver ? gStartup->AreaSize : S;
  UINT8 *Image = AllocateSmramPages(Length);
  if (Image == 0) return EFI_OUT_OF_RESOURCES;

  // 3. Read it from the area, or start empty.
  UINT32 HeaderLength = 0;
  if (gStartup->HaveHandOver) {
    // The flash-device protocol: an SMM protocol in SMM, a boot-services
    // protocol for a run outside SMM (there is no SMST then).
    VOID *Interface = 0;
    EFI_SMM_SYSTEM_TABLE2 *Smst = gPlatform->Smst;
    EFI_BOOT_SERVICES *Bs = gPlatform->BootServices;
    EFI_STATUS Located = EFI_NOT_FOUND;
    if (Smst != 0) Located = Smst->SmmLocateProtocol(&gFlashDeviceProtocolGuid, 0, &Interface);
    else if (!gPlatform->InSmm && Bs != 0) Located = Bs->LocateProtocol(&gFlashDeviceProtocolGuid, 0, &Interface);
    if (EFI_ERROR(Located) || Interface == 0) return EFI_NOT_FOUND;
    FlashDevice *Device = 0;
    if (EFI_ERROR(((FlashDeviceProtocol *)Interface)->GetFlashDevice(&Device)) || Device == 0) return EFI_NOT_FOUND;
    FlashAreaInit(gStartup->MainArea, gStartup->BackupArea, Device);
    EFI_STATUS Status = gFlash->Area.Ops.LoadArea(&gFlash->Area.Ops, Image, Length, MemoryOnly, &HeaderLength);
    if (EFI_ERROR(Status)) return Status;
  } else {
    SetMem(Image, Length, 0xFF);
  }

  // 4. The main store descriptor.
  VarStore Main;
  OpenImage(&Main, Image, Length, HeaderLength, STORE_FLAG_NON_VOLATILE,
            MemoryOnly ? &MemoryStoreOps : &gFlash->Area.Ops);

  // 5./6. A store without StdDefaults gets it from the built-in defaults;
  //       a requested restore uses the store's own StdDefaults. Unless the
  //       hand-over asked for a restore, every other variable is kept as it
  //       is: the StdDefaults record may only be damaged (the reader skips
  //       it), and a boot does not take the values flash holds.
  VarStore Defaults;
  gStartup->UseBuiltInDefaults = FALSE;
  const BOOLEAN Requested = (gStore->StoreConfig & STORE_CONFIG_RESTORE_DEFAULTS) != 0;
  if (!OpenDefaultsStore(u"StdDefaults", &Main, &Defaults)) {
    gStore->StoreConfig |= STORE_CONFIG_RESTORE_DEFAULTS;
    gStartup->UseBuiltInDefaults = TRUE;
  }
  if (gStore->StoreConfig & STORE_CONFIG_RESTORE_DEFAULTS) {
    RestoreDefaults(&Main, gStartup->UseBuiltInDefaults, Requested ? DEFAULTS_RESTORE_OPTIONS : DEFAULTS_KEEP_ALL);
    gStore->StoreConfig &= (UINT8)~STORE_CONFIG_RESTORE_DEFAULTS;
    OpenStore(&Main);  // the image may have been rebuilt
  }

  // 7. The store array.
  BuildStoreArray(&Main);
  return EFI_SUCCESS;
}

// ---- Mailbox take-over ----------------------------------------------------------

EFI_STATUS TakeOverMailbox(VOID) {
  StoreChanged();  // [K7]
  const UINT8 *Mailbox = gStartup->Mailbox;
  UINT8 *Context = (UINT8 *)(UINTN)ReadLe64(Mailbox + NVRAM_MAILBOX_CONTEXT);
  UINT8 *MirrorStatus = (UINT8 *)(UINTN)ReadLe64(Mailbox + NVRAM_MAILBOX_MIRROR_STATUS);
  const BOOLEAN Rewrite = Mailbox[NVRAM_MAILBOX_REWRITE_MAIN] != 0;

  // The boot-time descriptors, copied into SMRAM before use [I2, I3]. An
  // unusable context leaves both unusable.
  UINT8 MainDescriptor[BOOT_MAIN_STORE_SIZE];
  UINT8 VolatileDescriptor[BOOT_VOLATILE_STORE_SIZE];
  ZeroMem(MainDescriptor, sizeof(MainDescriptor));
  ZeroMem(VolatileDescriptor, sizeof(VolatileDescriptor));
  BOOLEAN HaveMain = FALSE, HaveVolatile = FALSE;
  if (Context != 0 && BootBufferUsable(Context + BOOT_CONTEXT_MAIN_STORE, 16)) {
    UINT8 Pointers[16];
    CopyMem(Pointers, Context + BOOT_CONTEXT_MAIN_STORE, sizeof(Pointers));
    const UINT8 *MainStore = (const UINT8 *)(UINTN)ReadLe64(Pointers);
    const UINT8 *VolatileStore = (const UINT8 *)(UINTN)ReadLe64(Pointers + 8);
    if (BootBufferUsable(MainStore, BOOT_MAIN_STORE_SIZE)) {
      CopyMem(MainDescriptor, MainStore, sizeof(MainDescriptor));
      HaveMain = TRUE;
    }
    if (BootBufferUsable(VolatileStore, BOOT_VOLATILE_STORE_SIZE)) {
      CopyMem(VolatileDescriptor, VolatileStore, sizeof(VolatileDescriptor));
      HaveVolatile = TRUE;
    }
  }
  UINT8 *MainBase = (UINT8 *)(UINTN)ReadLe64(MainDescriptor + 0);
  UINT64 MainSize = ReadLe64(MainDescriptor + 8);
  UINT32 MainHeaderLength = ReadLe32(MainDescriptor + 60);
  UINT8 *VolatileBase = (UINT8 *)(UINTN)ReadLe64(VolatileDescriptor + 0);
  UINT64 VolatileSize = ReadLe64(VolatileDescriptor + 8);
  if (!HaveMain || !BootBufferUsable(MainBase, MainSize)) MainSize = 0;
  if (!HaveVolatile || !BootBufferUsable(VolatileBase, VolatileSize)) VolatileSize = 0;

  VarStore *Main = gStore->MainStore;
  VarStore *Volatile = gStore->VolatileStore;

  // 1. The boot-time image replaces the main store; its status is not
  //    checked. Only an image of the main store's size and header length is
  //    taken, over a descriptor whose walk pointers are computed here.
  if (Rewrite && Main != 0 && MainSize != 0 && MainSize == Main->StoreSize &&
      MainHeaderLength == Main->HeaderLength) {
    VarStore Boot;
    OpenImage(&Boot, MainBase, MainSize, MainHeaderLength, Main->StoreFlags, 0);
    ScanStore(&Boot);
    CommitStore(Main, &Boot);
  }

  // 2. The buffers kept for mirroring.
  gStartup->Boot.MirrorStatus = BootBufferUsable(MirrorStatus, MIRROR_STATUS_SIZE) ? MirrorStatus : 0;
  if (gStartup->Boot.MirrorStatus == 0) gStartup->MirrorStopped = TRUE;
  gStartup->Boot.MainBase = MainBase;
  gStartup->Boot.MainSize = MainSize;
  gStartup->Boot.MainHeaderLength = MainHeaderLength;
  gStartup->Boot.VolatileBase = VolatileBase;
  gStartup->Boot.VolatileSize = VolatileSize;

  // 3. The volatile store starts as the boot-time copy.
  if (Volatile == 0 || VolatileSize != Volatile->StoreSize) return EFI_INVALID_PARAMETER;
  CopyMem(Volatile->StoreBase, VolatileBase, VolatileSize);
  OpenStore(Volatile);
  ScanStore(Volatile);

  // 4. A memory-only main store starts as the boot-time copy too.
  if (gStore->StoreConfig & STORE_CONFIG_MEMORY_ONLY) {
    if (Main == 0 || MainSize != Main->StoreSize) return EFI_INVALID_PARAMETER;
    CopyMem(Main->StoreBase, MainBase, MainSize);
    OpenStore(Main);
    ScanStore(Main);
    RefreshDefaultsStores();
  }
  return EFI_SUCCESS;
}

// ---- PEI-phase imports --------------------------------------------------------

const EFI_HOB_GUID_TYPE *FindPeiStoreHob(VOID) {
  gStartup->PeiStoreHob = 0;
  if (gPlatform->HobList == 0) return 0;
  const EFI_HOB_GUID_TYPE *Hob = FindGuidHob(gPlatform->HobList, &gAuthVariableStoreGuid);
  if (Hob == 0) Hob = FindGuidHob(gPlatform->HobList, &gVariableStoreGuid);
  gStartup->PeiStoreHob = Hob;
  return Hob;
}

UINT8 CheckPeiStoreHeader(const UINT8 *Store, UINTN Length) {
  if (Length < PEI_STORE_HEADER_SIZE) return 2;
  EFI_GUID Signature;
  CopyMem(&Signature, Store, sizeof(Signature));
  if ((GuidEqual(&Signature, &gAuthVariableStoreGuid) || GuidEqual(&Signature, &gVariableStoreGuid)) &&
      Store[20] == PEI_STORE_FORMATTED && Store[21] == PEI_STORE_HEALTHY)
    return 1;
  // Signature, Size, Format and State all erased: an erased store.
  if (IsBufferFilled(Store, 22, 0xFF)) return 0;
  return 2;
}

EFI_STATUS ImportPeiVariableList(VOID) {
  StoreChanged();  // [K7]
  if (gPlatform->HobList == 0) return EFI_NOT_FOUND;
  EFI_BOOT_SERVICES *Bs = gPlatform->BootServices;
  UINT8 *Buffer = 0;
  UINTN Size = 2;  // the entry count comes first
  UINT16 Count = 0;
  const EFI_HOB_GUID_TYPE *Hob = FindGuidHob(gPlatform->HobList, &gPeiVarListHobGuid);
  for (; Hob != 0; Hob = FindGuidHob(NextHob(&Hob->Header), &gPeiVarListHobGuid)) {
    const UINT8 *Entry = (const UINT8 *)GuidHobData(Hob);
    UINTN Available = GuidHobDataSize(Hob);
    // An entry that does not fit its HOB, or whose name is not a terminated
    // UTF-16 string, is not an entry [I5].
    if (Available < PEI_VAR_LIST_ENTRY_FIXED) continue;
    UINT16 L = ReadLe16(Entry);
    if (L < 2 || (L & 1) != 0 || (UINTN)PEI_VAR_LIST_ENTRY_FIXED + L > Available) continue;
    if (ReadLe16(Entry + PEI_VAR_LIST_ENTRY_FIXED + L - 2) != 0) continue;
    // 1. The buffer, on the first entry.
    if (Buffer == 0) {
      if (Bs == 0 || EFI_ERROR(Bs->AllocatePool(EfiBootServicesData, PEI_VAR_LIST_MAX, (VOID **)&Buffer)) ||
          Buffer == 0)
        return EFI_OUT_OF_RESOURCES;
    }
    // 2. All or nothing: a list that would not fit is not imported at all.
    if (Size + PEI_VAR_LIST_ENTRY_FIXED + L > PEI_VAR_LIST_MAX) {
      Bs->FreePool(Buffer);
      return EFI_BUFFER_TOO_SMALL;
    }
    // 3. One entry per name and GUID.
    BOOLEAN Duplicate = FALSE;
    for (UINTN At = 2; At < Size;) {
      UINT16 EL = ReadLe16(Buffer + At);
      if (CompareMem(Buffer + At + 2, Entry + 2, sizeof(EFI_GUID)) == 0 && EL == L &&
          CompareMem(Buffer + At + PEI_VAR_LIST_ENTRY_FIXED, Entry + PEI_VAR_LIST_ENTRY_FIXED, L) == 0) {
        Duplicate = TRUE;
        break;
      }
      At += PEI_VAR_LIST_ENTRY_FIXED + EL;
    }
    if (Duplicate) continue;
    CopyMem(Buffer + Size, Entry, PEI_VAR_LIST_ENTRY_FIXED + L);
    Size += PEI_VAR_LIST_ENTRY_FIXED + L;
    Count++;
  }
  // 4. Write the list as QelPeiVarStr.
  if (Buffer == 0) return EFI_NOT_FOUND;
  WriteLe16(Buffer, Count);
  EFI_STATUS Status = SetVariableEntry(u"QelPeiVarStr", &gPeiVarListVariableGuid,
                                       EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, Size, Buffer);
  Bs->FreePool(Buffer);
  return Status;
}

EFI_STATUS ImportPeiStore(VOID) {
  StoreChanged();  // [K7]
  const EFI_HOB_GUID_TYPE *Hob = gStartup->PeiStoreHob;
  if (Hob == 0) Hob = FindPeiStoreHob();
  if (Hob == 0) return EFI_NOT_FOUND;
  const BOOLEAN Auth = GuidEqual(&Hob->Name, &gAuthVariableStoreGuid);
  const UINT8 *Store = (const UINT8 *)GuidHobData(Hob);
  const UINTN HobBytes = GuidHobDataSize(Hob);
  gStartup->PeiStoreHob = 0;  // forgotten after this import, whatever it finds
  if (CheckPeiStoreHeader(Store, HobBytes) != 1) return EFI_INVALID_PARAMETER;

  // The walk ends at the store's end, and never beyond its HOB [I5].
  UINTN End = ((UINTN)ReadLe32(Store + 16) + 3) & ~(UINTN)3;
  if (End > HobBytes) End = HobBytes;
  const UINTN Header = Auth ? PEI_AUTH_HEADER_SIZE : PEI_PLAIN_HEADER_SIZE;
  const UINTN SizesAt = Auth ? 36 : 8;
  EFI_STATUS Result = EFI_SUCCESS;
  UINTN At = (PEI_STORE_HEADER_SIZE + 3) & ~(UINTN)3;
  while (At + Header <= End && ReadLe16(Store + At) == PEI_RECORD_START_ID) {
    const UINT8 *R = Store + At;
    UINT8 State = R[2];
    UINT32 Attributes = ReadLe32(R + 4);
    UINT32 NameSize = ReadLe32(R + SizesAt);
    UINT32 DataSize = ReadLe32(R + SizesAt + 4);
    if (State == 0xFF || Attributes == 0xFFFFFFFFu || NameSize == 0xFFFFFFFFu || DataSize == 0xFFFFFFFFu) {
      NameSize = 0;
      DataSize = 0;
    }
    // A record whose name or data runs past the store ends the walk.
    if ((UINT64)NameSize + DataSize > End - At - Header) break;
    if (State == PEI_RECORD_ADDED) {
      const UINT8 *Name = R + Header;
      EFI_STATUS Status;
      if (NameSize < 2 || (NameSize & 1) != 0 || ReadLe16(Name + NameSize - 2) != 0) {
        Status = EFI_INVALID_PARAMETER;  // not a terminated UTF-16 name
      } else {
        EFI_GUID Guid;
        CopyMem(&Guid, R + SizesAt + 8, sizeof(Guid));
        Status = SetVariableEntry((const CHAR16 *)Name, &Guid, Attributes, DataSize, Name + NameSize);
      }
      if (EFI_ERROR(Status)) Result = Status;
    }
    At += (Header + NameSize + DataSize + 3) & ~(UINTN)3;
  }
  return Result;
}

// ---- Mirroring ---------------------------------------------------------------------

namespace {

// Zeroes, in Copy (the boot-time image of S, same layout), the data bytes of
// every record of a password-bearing variable: live and deleted heads and
// every update record of their chains, so that no password field, current or
// earlier, is readable outside SMRAM. Headers, names and extended headers
// stay, so the copy keeps its record structure.
VOID ScrubPasswordData(const VarStore *S, UINT8 *Copy) {
  if (S == 0 || Copy == 0 || S->FirstRecord == 0) return;
  VarRecord *R = S->FirstRecord;
  if (!IsRecordWellFormed(R, S)) R = NextRecord(R, S);
  for (; R != 0; R = NextRecord(R, S)) {
    if (RecordFlags(R) & NVAR_FLAG_DATA_ONLY) continue;
    UINTN NameSize = 0;
    BOOLEAN Bearing = FALSE;
    for (const PasswordBearingName *P = PasswordBearingVariables; P->Name != 0 && !Bearing; P++)
      Bearing = RecordMatches(R, P->Name, P->Guid, S, &NameSize);
    if (!Bearing) continue;
    // The head, then each update record its chain links (forward only, so
    // the walk ends).
    VarRecord *P = R;
    while (P != 0) {
      UINTN DataSize = 0;
      UINT8 *Data = GetChainEndData(P, NameSize, S, &DataSize);
      if (Data != 0) ZeroMem(Copy + (Data - S->StoreBase), DataSize);
      if (!RecordLinksForward(P, S)) break;
      VarRecord *Next = P + RecordNext(P);
      if (!IsRecordUsable(Next, S) || (RecordFlags(Next) & NVAR_FLAG_DATA_ONLY) == 0) break;
      P = Next;
    }
  }
}

}  // namespace

VOID ScrubBootCopiesAtRuntime(VOID) {
  if (!gFlags->AtRuntime || gStartup->MirrorStopped || gStartup->Boot.MirrorStatus == 0) return;
  const VarStore *Main = gStore->MainStore;
  const VarStore *Volatile = gStore->VolatileStore;
  if (Main != 0 && gStartup->Boot.MainBase != 0 && gStartup->Boot.MainSize == Main->StoreSize)
    ScrubPasswordData(Main, gStartup->Boot.MainBase);
  if (Volatile != 0 && gStartup->Boot.VolatileBase != 0 && gStartup->Boot.VolatileSize == Volatile->StoreSize)
    ScrubPasswordData(Volatile, gStartup->Boot.VolatileBase);
}

EFI_STATUS SetVariableAndMirror(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                UINTN DataSize, const VOID *Data) {
  // 1.
  EFI_STATUS Status = SetVariableEntry(VariableName, VendorGuid, Attributes, DataSize, Data);
  // A password variable comes back NVLOCK_STATUS_HANDLED: not stored itself,
  // but "QELKSUSetup" may have changed under it, so the copies follow.
  if (Status == NVLOCK_STATUS_HANDLED) {
    MirrorToBootCopies(TRUE, TRUE);
    return Status;
  }
  if (EFI_ERROR(Status) || gStartup->MirrorStopped) return Status;
  // 2. The boot-time side stopped mirroring [I4].
  if (gStartup->Boot.MirrorStatus[MIRROR_STOP_BYTE] != 0) {
    gStartup->MirrorStopped = TRUE;
    return Status;
  }
  // 3. A write of boot-service-visible data changes one store; anything else
  //    (deletions, variables without boot-service access) may have changed
  //    either.
  BOOLEAN WritesData = DataSize != 0 || (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  BOOLEAN CopyMain = TRUE, CopyVolatile = TRUE;
  // A key variable's write also changes the Secure Boot state variables
  // (SetupMode and VendorKeys in the volatile store, DeploymentModeNv and
  // VendorKeysNv in the main store), so it may change both.
  if (WritesData && (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) != 0 &&
      ClassifyAuthVariable(VariableName, VendorGuid) == AuthVarPrivate) {
    CopyMain = (Attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
    CopyVolatile = !CopyMain;
  }
  // 4.
  MirrorToBootCopies(CopyMain, CopyVolatile);
  return Status;
}

VOID MirrorToBootCopies(BOOLEAN CopyMain, BOOLEAN CopyVolatile) {
  // [I4]: nothing is copied once mirroring stopped, whoever asks.
  if (gStartup->MirrorStopped || gStartup->Boot.MirrorStatus == 0) return;
  UINT8 *Status = gStartup->Boot.MirrorStatus;
  if (Status[MIRROR_STOP_BYTE] != 0) {
    gStartup->MirrorStopped = TRUE;
    return;
  }
  const VarStore *Main = gStore->MainStore;
  const VarStore *Volatile = gStore->VolatileStore;
  if (Main == 0 || Volatile == 0 || gStartup->Boot.MainSize != Main->StoreSize ||
      gStartup->Boot.VolatileSize != Volatile->StoreSize || gStartup->Boot.MainHeaderLength != Main->HeaderLength) {
    gStartup->MirrorStopped = TRUE;
    Status[MIRROR_STOP_BYTE] = 1;
    return;
  }
  if (CopyMain) {
    Status[MIRROR_UPDATED_BYTE] |= MIRROR_UPDATED_MAIN;
    CopyMem(gStartup->Boot.MainBase, Main->StoreBase, Main->StoreSize);
  }
  if (CopyVolatile) {
    Status[MIRROR_UPDATED_BYTE] |= MIRROR_UPDATED_VOLATILE;
    CopyMem(gStartup->Boot.VolatileBase, Volatile->StoreBase, Volatile->StoreSize);
  }
  ScrubBootCopiesAtRuntime();
}
