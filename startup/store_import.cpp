// Store import and mirroring. Invariants I1-I4: see store_import.h.
//
// Start-up state diagram of the stores (function of each transition):
//   [nothing] --SetUpStores--> [main + defaults + volatile in SMRAM, cache]
//             --TakeOverMailbox--> [boot-time volatile (and memory-only main)
//             images taken over; boot-time buffers recorded]
//             --ImportPeiVariableList/ImportPeiStore--> [PEI variables in]
//   then, for every SetVariable: SetVariableAndMirror --MirrorToBootCopies-->
//   [boot-time copies equal to the stores] until MirrorStopped (I3).
#include "startup/store_import.h"

#include "mm_interfaces/comm_buffer_handler.h"
#include "platform/base_lib.h"
#include "platform/flash_device.h"
#include "platform/guids.h"
#include "store/driver_state.h"
#include "store/name_cache.h"
#include "store/store_array.h"
#include "write/flash_area.h"
#include "write/reclaim.h"
#include "write/restore_defaults.h"
#include "write/set_variable_entry.h"

namespace {

EFI_STATUS AllocateSmramPages(UINT64 Size, UINT8 **Out) {
  *Out = 0;
  EFI_SMM_SYSTEM_TABLE2 *Smst = gPlatform->Smst;
  if (Smst == 0 || Smst->SmmAllocatePages == 0) return EFI_OUT_OF_RESOURCES;
  EFI_PHYSICAL_ADDRESS Address = 0;
  if (EFI_ERROR(Smst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, EFI_SIZE_TO_PAGES(Size),
                                       &Address)) ||
      Address == 0) {
    return EFI_OUT_OF_RESOURCES;
  }
  *Out = (UINT8 *)(UINTN)Address;
  return EFI_SUCCESS;
}

// I1: a boot-time buffer may be used only when it is non-null and lies
// wholly outside SMRAM.
BOOLEAN BootBufferUsable(UINT64 Address, UINT64 Length) {
  return Address != 0 && Length != 0 && BufferOutsideSmram((const VOID *)(UINTN)Address, (UINTN)Length);
}

UINT64 RoundUp4(UINT64 Value) { return (Value + 3) & ~(UINT64)3; }

}  // namespace

// ---- Store set-up --------------------------------------------------------

EFI_STATUS SetUpStores(VOID) {
  StartupState *S = gStartup;
  S->HaveHandOver = FALSE;
  const EFI_HOB_GUID_TYPE *Hob = gPlatform->HobList != 0 ? FindGuidHob(gPlatform->HobList, &gNvramAreaHobGuid) : 0;
  if (Hob != 0) {
    // I4: a hand-over HOB too short for its fields is malformed; starting
    // without the flash it names would silently lose every non-volatile
    // variable, so the start-up fails instead.
    if (GuidHobDataSize(Hob) < NVRAM_HOB_DATA_SIZE) return EFI_INVALID_PARAMETER;
    UINT8 *Data = (UINT8 *)GuidHobData(Hob);
    S->HaveHandOver = TRUE;
    S->HobMainArea = ReadLe64(Data + NVRAM_HOB_MAIN_AREA);
    S->HobBackupArea = ReadLe64(Data + NVRAM_HOB_BACKUP_AREA);
    S->HobAreaSize = ReadLe32(Data + NVRAM_HOB_AREA_SIZE);
    S->HobStoreConfig = ReadLe32(Data + NVRAM_HOB_STORE_CONFIG);
    // A later reader of the HOB must not restore the defaults again.
    WriteLe32(Data + NVRAM_HOB_STORE_CONFIG, S->HobStoreConfig & ~(UINT32)STORE_CONFIG_RESTORE_DEFAULTS);
  }
  UINT64 Size = STORE_SIZE_WITHOUT_HANDOVER;
  if (S->HaveHandOver) Size = S->HobAreaSize < STORE_SIZE_MINIMUM ? STORE_SIZE_MINIMUM : S->HobAreaSize;
  S->StoreSize = Size;

  // A fresh store array; the cache and the hook table stay as they are.
  ZeroMem(gStore->StoreArray, sizeof(gStore->StoreArray));
  gStore->StoreCount = 0;
  gStore->StoreConfig = 0;
  gStore->EnumCursor = 0;
  gStore->MainStore = 0;
  gStore->VolatileStore = 0;
  ZeroMem(&gFlash->Scratch, sizeof(gFlash->Scratch));

  if (EFI_ERROR(ScratchPoolAllocate(3 * Size))) return EFI_OUT_OF_RESOURCES;

  EFI_STATUS Status = LoadMainStore();
  if (EFI_ERROR(Status)) return Status;

  // The volatile store: memory only, 64 KiB, appended after the stores that
  // BuildStoreArray placed.
  if (gStore->StoreCount >= STORE_ARRAY_MAX) return EFI_OUT_OF_RESOURCES;
  if (EFI_ERROR(AllocateSmramPages(VOLATILE_STORE_SIZE, &S->VolatileImage))) return EFI_OUT_OF_RESOURCES;
  SetMem(S->VolatileImage, VOLATILE_STORE_SIZE, 0xFF);
  VarStore *Volatile = &gStore->StoreArray[gStore->StoreCount];
  ZeroMem(Volatile, sizeof(*Volatile));
  Volatile->StoreBase = S->VolatileImage;
  Volatile->StoreSize = VOLATILE_STORE_SIZE;
  Volatile->StoreFlags = 0;
  Volatile->HeaderLength = 0;
  Volatile->Ops = &MemoryStoreOps;
  OpenStore(Volatile);
  gStore->StoreCount++;
  gStore->VolatileStore = Volatile;

  // The name cache is an optimisation: without its pool the driver searches
  // the stores on every lookup.
  if (!EFI_ERROR(AllocateSmramPages(NAME_CACHE_POOL_SIZE, &S->NameCachePool))) {
    NameCacheInstall(S->NameCachePool, NAME_CACHE_POOL_SIZE);
    NameCacheRebuild();
  }

  // Every writable store must fit a scratch slot (a rebuild copies a whole
  // image into one).
  UINT64 Largest = Size;
  for (UINT32 I = 0; I < gStore->StoreCount; I++) {
    const VarStore *Store = &gStore->StoreArray[I];
    if ((Store->StoreFlags & STORE_FLAG_DEFAULTS) == 0 && Store->StoreSize > Largest) Largest = Store->StoreSize;
  }
  if (Largest > Size) {
    ScratchPoolRelease();
    if (EFI_ERROR(ScratchPoolAllocate(3 * Largest))) return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

EFI_STATUS LoadMainStore(VOID) {
  StartupState *S = gStartup;
  gPlatform->NvramRegionBase = 0;
  gPlatform->NvramRegionLength = 0;
  if (S->HaveHandOver) {
    gStore->StoreConfig = (UINT8)S->HobStoreConfig;
    if (S->HobMainArea == 0 || S->HobAreaSize == 0) return EFI_INVALID_PARAMETER;
    DXE_SERVICES *Dxe = gPlatform->DxeServices;
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR Descriptor;
    if (Dxe != 0 && Dxe->GetMemorySpaceDescriptor != 0 &&
        !EFI_ERROR(Dxe->GetMemorySpaceDescriptor(S->HobMainArea, &Descriptor))) {
      const UINT64 Base = Descriptor.BaseAddress;
      const UINT64 Length = Descriptor.Length;
      // Compare without wrapping: an area fits when it ends at or before the
      // region's end.
      const UINT64 End = Length > ~(UINT64)0 - Base ? ~(UINT64)0 : Base + Length;
      BOOLEAN Fits = S->HobMainArea <= End && S->HobAreaSize <= End - S->HobMainArea;
      if (S->HobBackupArea != 0) {
        Fits = Fits && S->HobBackupArea <= End && S->HobAreaSize <= End - S->HobBackupArea;
      }
      if (Fits) {
        gPlatform->NvramRegionBase = Base;
        gPlatform->NvramRegionLength = Length;
      }
    }
  } else {
    gStore->StoreConfig = STORE_CONFIG_MEMORY_ONLY;
  }
  const BOOLEAN MemoryOnly = (gStore->StoreConfig & STORE_CONFIG_MEMORY_ONLY) != 0;

  if (EFI_ERROR(AllocateSmramPages(S->StoreSize, &S->MainImage))) return EFI_OUT_OF_RESOURCES;

  UINT32 HeaderLength = 0;
  if (S->HaveHandOver) {
    VOID *Interface = 0;
    EFI_SMM_SYSTEM_TABLE2 *Smst = gPlatform->Smst;
    if (Smst == 0 || Smst->SmmLocateProtocol == 0 ||
        EFI_ERROR(Smst->SmmLocateProtocol(&gFlashDeviceProtocolGuid, 0, &Interface)) || Interface == 0) {
      return EFI_NOT_FOUND;
    }
    FlashDeviceProtocol *Protocol = (FlashDeviceProtocol *)Interface;
    FlashDevice *Device = 0;
    if (Protocol->GetFlashDevice == 0 || EFI_ERROR(Protocol->GetFlashDevice(&Device)) || Device == 0) {
      return EFI_NOT_FOUND;
    }
    FlashAreaInit(S->HobMainArea, S->HobBackupArea, Device);
    EFI_STATUS Status =
        gFlash->Area.Ops.LoadArea(&gFlash->Area.Ops, S->MainImage, (UINTN)S->StoreSize, MemoryOnly, &HeaderLength);
    if (EFI_ERROR(Status)) return Status;
  } else {
    SetMem(S->MainImage, (UINTN)S->StoreSize, 0xFF);
  }

  VarStore Main;
  ZeroMem(&Main, sizeof(Main));
  Main.StoreBase = S->MainImage;
  Main.StoreSize = S->StoreSize;
  Main.HeaderLength = HeaderLength;
  Main.StoreFlags = STORE_FLAG_NON_VOLATILE;
  Main.Ops = MemoryOnly ? &MemoryStoreOps : &gFlash->Area.Ops;
  OpenStore(&Main);

  VarStore Defaults;
  S->UseBuiltInDefaults = FALSE;
  if (!OpenDefaultsStore(u"StdDefaults", &Main, &Defaults)) {
    gStore->StoreConfig |= STORE_CONFIG_RESTORE_DEFAULTS;
    S->UseBuiltInDefaults = TRUE;
  }
  if ((gStore->StoreConfig & STORE_CONFIG_RESTORE_DEFAULTS) != 0) {
    // A failed restore leaves the store as it was; the driver still starts.
    (void)RestoreDefaults(&Main, S->UseBuiltInDefaults, DEFAULTS_RESTORE_OPTIONS);
    gStore->StoreConfig &= (UINT8)~STORE_CONFIG_RESTORE_DEFAULTS;
  }
  BuildStoreArray(&Main);
  return EFI_SUCCESS;
}

// ---- Mailbox take-over ---------------------------------------------------

EFI_STATUS TakeOverMailbox(const UINT8 *MailBox) {
  StartupState *S = gStartup;
  const UINT64 BootContext = ReadLe64(MailBox + NVRAM_MAILBOX_BOOT_CONTEXT);

  // The two descriptor addresses in the boot-time context, and copies of the
  // descriptors (I1, I2). Anything unusable stays zero.
  UINT8 MainDescriptor[BOOT_MAIN_STORE_DESCRIPTOR_SIZE];
  UINT8 VolatileDescriptor[BOOT_VOLATILE_STORE_DESCRIPTOR_SIZE];
  ZeroMem(MainDescriptor, sizeof(MainDescriptor));
  ZeroMem(VolatileDescriptor, sizeof(VolatileDescriptor));
  if (BootContext <= ~(UINT64)0 - BOOT_CONTEXT_VOLATILE_STORE - 8 &&
      BootBufferUsable(BootContext + BOOT_CONTEXT_MAIN_STORE, 16)) {
    const UINT8 *Context = (const UINT8 *)(UINTN)BootContext;
    const UINT64 MainAddress = ReadLe64(Context + BOOT_CONTEXT_MAIN_STORE);
    const UINT64 VolatileAddress = ReadLe64(Context + BOOT_CONTEXT_VOLATILE_STORE);
    if (BootBufferUsable(MainAddress, sizeof(MainDescriptor))) {
      CopyMem(MainDescriptor, (const VOID *)(UINTN)MainAddress, sizeof(MainDescriptor));
    }
    if (BootBufferUsable(VolatileAddress, sizeof(VolatileDescriptor))) {
      CopyMem(VolatileDescriptor, (const VOID *)(UINTN)VolatileAddress, sizeof(VolatileDescriptor));
    }
  }
  const UINT64 BootMainBase = ReadLe64(MainDescriptor + 0);
  const UINT64 BootMainSize = ReadLe64(MainDescriptor + 8);
  const UINT32 BootMainHeaderLength = ReadLe32(MainDescriptor + 60);
  const BOOLEAN BootMainUsable = BootBufferUsable(BootMainBase, BootMainSize);

  // 1. The boot-time driver asks for its main image to replace the store.
  //    The descriptor used is one this driver opens itself over the image,
  //    never the boot-time driver's own pointers. The result is not checked.
  if (MailBox[NVRAM_MAILBOX_REWRITE_MAIN] != 0 && BootMainUsable && BootMainHeaderLength < BootMainSize) {
    VarStore Boot;
    ZeroMem(&Boot, sizeof(Boot));
    Boot.StoreBase = (UINT8 *)(UINTN)BootMainBase;
    Boot.StoreSize = BootMainSize;
    Boot.HeaderLength = BootMainHeaderLength;
    Boot.StoreFlags = gStore->MainStore->StoreFlags;
    Boot.Ops = 0;
    OpenStore(&Boot);
    ScanStore(&Boot);
    (void)CommitStore(gStore->MainStore, &Boot);
  }

  // 2. Record the boot-time buffers (I1: size 0 or null when unusable).
  const UINT64 MirrorStatus = ReadLe64(MailBox + NVRAM_MAILBOX_MIRROR_STATUS);
  S->MirrorStatus = BootBufferUsable(MirrorStatus, 2) ? (UINT8 *)(UINTN)MirrorStatus : 0;
  S->BootMainBase = BootMainUsable ? (UINT8 *)(UINTN)BootMainBase : 0;
  S->BootMainSize = BootMainUsable ? BootMainSize : 0;
  S->BootMainHeaderLength = BootMainHeaderLength;
  const UINT64 BootVolatileBase = ReadLe64(VolatileDescriptor + 0);
  const UINT64 BootVolatileSize = ReadLe64(VolatileDescriptor + 8);
  const BOOLEAN BootVolatileUsable = BootBufferUsable(BootVolatileBase, BootVolatileSize);
  S->BootVolatileBase = BootVolatileUsable ? (UINT8 *)(UINTN)BootVolatileBase : 0;
  S->BootVolatileSize = BootVolatileUsable ? BootVolatileSize : 0;
  S->MirrorStopped = FALSE;

  // 3. The boot-time volatile variables.
  VarStore *Volatile = gStore->VolatileStore;
  if (S->BootVolatileSize != Volatile->StoreSize) return EFI_INVALID_PARAMETER;
  CopyMem(Volatile->StoreBase, S->BootVolatileBase, (UINTN)Volatile->StoreSize);
  OpenStore(Volatile);
  ScanStore(Volatile);

  // 4. Without flash the boot-time main image is the only copy of the
  //    non-volatile variables.
  if ((gStore->StoreConfig & STORE_CONFIG_MEMORY_ONLY) != 0) {
    VarStore *Main = gStore->MainStore;
    if (S->BootMainSize != Main->StoreSize) return EFI_INVALID_PARAMETER;
    CopyMem(Main->StoreBase, S->BootMainBase, (UINTN)Main->StoreSize);
    OpenStore(Main);
    ScanStore(Main);
    RefreshDefaultsStores();
  }
  return EFI_SUCCESS;
}

// ---- PEI-phase variables -------------------------------------------------

VOID FindPeiStoreHob(VOID) {
  gStartup->PeiStoreHob = 0;
  if (gPlatform->HobList == 0) return;
  const EFI_HOB_GUID_TYPE *Hob = FindGuidHob(gPlatform->HobList, &gAuthVariableStoreGuid);
  if (Hob == 0) Hob = FindGuidHob(gPlatform->HobList, &gVariableStoreGuid);
  gStartup->PeiStoreHob = Hob;
}

UINT8 CheckPeiStoreHeader(const UINT8 *Header, UINTN Length) {
  if (Length < PEI_STORE_HEADER_SIZE) return PEI_HEADER_INVALID;
  EFI_GUID Signature;
  CopyMem(&Signature, Header, sizeof(Signature));
  if ((GuidEqual(&Signature, &gAuthVariableStoreGuid) || GuidEqual(&Signature, &gVariableStoreGuid)) &&
      Header[20] == PEI_STORE_FORMATTED && Header[21] == PEI_STORE_HEALTHY) {
    return PEI_HEADER_VALID;
  }
  if (IsBufferFilled(Header, 22, 0xFF)) return PEI_HEADER_ERASED;
  return PEI_HEADER_INVALID;
}

namespace {

// Whether the list entry (name size L, GUID, name) is already in the buffer
// of Used bytes (after the 2-byte count). Names compare as UTF-16 strings
// up to their terminator, each bounded by its own size.
BOOLEAN ListHasEntry(const UINT8 *Buffer, UINTN Used, UINT16 NameSize, const UINT8 *Guid, const UINT8 *Name) {
  UINTN Offset = 2;
  while (Offset + PEI_VAR_LIST_ENTRY_FIXED <= Used) {
    const UINT16 EntrySize = ReadLe16(Buffer + Offset);
    const UINT8 *EntryGuid = Buffer + Offset + 2;
    const UINT8 *EntryName = Buffer + Offset + PEI_VAR_LIST_ENTRY_FIXED;
    if (CompareMem(EntryGuid, Guid, sizeof(EFI_GUID)) == 0) {
      BOOLEAN Same = TRUE;
      for (UINTN I = 0;; I += 2) {
        const BOOLEAN InA = I + 2 <= EntrySize;
        const BOOLEAN InB = I + 2 <= NameSize;
        const UINT16 A = InA ? ReadLe16(EntryName + I) : 0;
        const UINT16 B = InB ? ReadLe16(Name + I) : 0;
        if (A != B) {
          Same = FALSE;
          break;
        }
        if (A == 0) break;
      }
      if (Same) return TRUE;
    }
    Offset += PEI_VAR_LIST_ENTRY_FIXED + EntrySize;
  }
  return FALSE;
}

}  // namespace

EFI_STATUS ImportPeiVariableList(VOID) {
  if (gPlatform->HobList == 0) return EFI_NOT_FOUND;
  EFI_BOOT_SERVICES *Bs = gPlatform->BootServices;
  UINT8 *Buffer = 0;
  UINTN Used = 0;
  UINT16 Count = 0;
  const VOID *From = gPlatform->HobList;
  for (const EFI_HOB_GUID_TYPE *Hob = FindGuidHob(From, &gPeiVarListHobGuid); Hob != 0;
       Hob = FindGuidHob(NextHob(&Hob->Header), &gPeiVarListHobGuid)) {
    const UINT8 *Data = (const UINT8 *)GuidHobData(Hob);
    const UINTN DataSize = GuidHobDataSize(Hob);
    // I4: an entry that claims more bytes than its HOB carries is skipped.
    if (DataSize < PEI_VAR_LIST_ENTRY_FIXED) continue;
    const UINT16 NameSize = ReadLe16(Data);
    if (DataSize < PEI_VAR_LIST_ENTRY_FIXED + (UINTN)NameSize) continue;
    if (Buffer == 0) {
      VOID *Pool = 0;
      if (Bs == 0 || Bs->AllocatePool == 0 || EFI_ERROR(Bs->AllocatePool(EfiBootServicesData, PEI_VAR_LIST_MAX, &Pool)) ||
          Pool == 0) {
        return EFI_OUT_OF_RESOURCES;
      }
      Buffer = (UINT8 *)Pool;
      Used = 2;
    }
    if (Used + PEI_VAR_LIST_ENTRY_FIXED + NameSize > PEI_VAR_LIST_MAX) {
      Bs->FreePool(Buffer);
      return EFI_BUFFER_TOO_SMALL;
    }
    if (ListHasEntry(Buffer, Used, NameSize, Data + 2, Data + PEI_VAR_LIST_ENTRY_FIXED)) continue;
    CopyMem(Buffer + Used, Data, PEI_VAR_LIST_ENTRY_FIXED + NameSize);
    Used += PEI_VAR_LIST_ENTRY_FIXED + NameSize;
    Count++;
  }
  if (Buffer == 0) return EFI_NOT_FOUND;
  WriteLe16(Buffer, Count);
  EFI_STATUS Status = SetVariableEntry(u"QelPeiVarStr", &gPeiVarListVariableGuid,
                                       EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, Used, Buffer);
  Bs->FreePool(Buffer);
  return Status;
}

EFI_STATUS ImportPeiStore(VOID) {
  if (gStartup->PeiStoreHob == 0) FindPeiStoreHob();
  const EFI_HOB_GUID_TYPE *Hob = gStartup->PeiStoreHob;
  if (Hob == 0) return EFI_NOT_FOUND;
  gStartup->PeiStoreHob = 0;  // forgotten after this import, whatever it finds
  const BOOLEAN Authenticated = GuidEqual(&Hob->Name, &gAuthVariableStoreGuid);
  const UINT8 *Store = (const UINT8 *)GuidHobData(Hob);
  const UINTN Available = GuidHobDataSize(Hob);
  if (CheckPeiStoreHeader(Store, Available) != PEI_HEADER_VALID) return EFI_INVALID_PARAMETER;

  // I4: the walk never leaves the HOB, whatever Size claims.
  UINT64 End = RoundUp4(ReadLe32(Store + 16));
  if (End > Available) End = Available;
  const UINT64 Fixed = Authenticated ? 60 : 32;
  const UINT64 NameSizeOffset = Authenticated ? 36 : 8;
  const UINT64 DataSizeOffset = Authenticated ? 40 : 12;
  const UINT64 GuidOffset = Authenticated ? 44 : 16;

  EFI_STATUS Result = EFI_SUCCESS;
  UINT64 Offset = RoundUp4(PEI_STORE_HEADER_SIZE);
  while (Offset + Fixed <= End && ReadLe16(Store + Offset) == PEI_RECORD_START_ID) {
    const UINT8 *Record = Store + Offset;
    const UINT8 State = Record[2];
    const UINT32 Attributes = ReadLe32(Record + 4);
    UINT64 NameSize = ReadLe32(Record + NameSizeOffset);
    UINT64 DataSize = ReadLe32(Record + DataSizeOffset);
    if (State == 0xFF || Attributes == 0xFFFFFFFFu || NameSize == 0xFFFFFFFFu || DataSize == 0xFFFFFFFFu) {
      NameSize = 0;
      DataSize = 0;
    }
    const UINT64 Next = RoundUp4(Offset + Fixed + NameSize + DataSize);
    if (State == PEI_RECORD_ADDED) {
      // A live record must hold its whole name and data, and the name must
      // be a terminated UTF-16 string; otherwise the store ends here.
      if (Offset + Fixed + NameSize + DataSize > End) break;
      const UINT8 *Name = Record + Fixed;
      if (NameSize >= 2 && (NameSize & 1) == 0 && ReadLe16(Name + NameSize - 2) == 0) {
        EFI_GUID Guid;
        CopyMem(&Guid, Record + GuidOffset, sizeof(Guid));
        EFI_STATUS Status = SetVariableEntry((const CHAR16 *)Name, &Guid, Attributes, (UINTN)DataSize,
                                             DataSize != 0 ? Name + NameSize : 0);
        if (EFI_ERROR(Status)) Result = Status;
      } else {
        Result = EFI_INVALID_PARAMETER;
      }
    }
    Offset = Next;
  }
  return Result;
}

// ---- Mirroring -----------------------------------------------------------

EFI_STATUS SetVariableAndMirror(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                UINTN DataSize, const VOID *Data) {
  const EFI_STATUS Status = SetVariableEntry(VariableName, VendorGuid, Attributes, DataSize, Data);
  StartupState *S = gStartup;
  if (EFI_ERROR(Status) || S->MirrorStopped) return Status;
  if (S->MirrorStatus == 0 || S->MirrorStatus[MIRROR_STATUS_STOP] != 0) {
    S->MirrorStopped = TRUE;  // I3
    return Status;
  }
  const BOOLEAN WritesData = DataSize != 0 || (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  if (WritesData && (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) != 0) {
    const BOOLEAN NonVolatile = (Attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
    MirrorToBootCopies(NonVolatile, !NonVolatile);
  } else {
    // A deletion or a request without boot-service access may have touched
    // either store.
    MirrorToBootCopies(TRUE, TRUE);
  }
  return Status;
}

VOID MirrorToBootCopies(BOOLEAN CopyMain, BOOLEAN CopyVolatile) {
  StartupState *S = gStartup;
  // I3: once stopped, never resumed, whoever calls.
  if (S->MirrorStopped) return;
  if (S->MirrorStatus == 0) {
    S->MirrorStopped = TRUE;
    return;
  }
  if (S->MirrorStatus[MIRROR_STATUS_STOP] != 0) {
    S->MirrorStopped = TRUE;
    return;
  }
  const VarStore *Main = gStore->MainStore;
  const VarStore *Volatile = gStore->VolatileStore;
  if (Main == 0 || Volatile == 0 || S->BootMainSize != Main->StoreSize || S->BootVolatileSize != Volatile->StoreSize ||
      S->BootMainHeaderLength != Main->HeaderLength) {
    S->MirrorStopped = TRUE;
    S->MirrorStatus[MIRROR_STATUS_STOP] = 1;
    return;
  }
  if (CopyMain) {
    S->MirrorStatus[MIRROR_STATUS_UPDATED] |= MIRROR_UPDATED_MAIN;
    CopyMem(S->BootMainBase, Main->StoreBase, (UINTN)Main->StoreSize);
  }
  if (CopyVolatile) {
    S->MirrorStatus[MIRROR_STATUS_UPDATED] |= MIRROR_UPDATED_VOLATILE;
    CopyMem(S->BootVolatileBase, Volatile->StoreBase, (UINTN)Volatile->StoreSize);
  }
}
