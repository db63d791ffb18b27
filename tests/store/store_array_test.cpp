// Store descriptors, the order of StoreArray, default stores and FindVariable.
#include "store_fixture.h"

#include "platform/firmware_volume.h"

namespace storetest {
namespace {

// Builds a bare store image with no volume or file header in front, so its records start at offset
// 0. It serves as the data of a StdDefaults or MfgDefaults variable and as the raw section of a
// firmware volume.
Bytes DefaultsImage(const std::vector<HeadSpec> &Vars, size_t Size = 0x200) {
  StoreImageBuilder D(Size);
  for (const auto &V : Vars) D.Head(V);
  return D.Image();
}

enum Kind { kMain, kStd, kMfg, kVolatile };

// The main and volatile stores are recognised by address, so S has to be the element of StoreArray
// itself; a copy of its descriptor would be taken for a default store.
Kind KindOf(const VarStore &S) {
  if (&S == gStore->MainStore) return kMain;
  if (&S == gStore->VolatileStore) return kVolatile;
  // Default stores: told apart by the variable they hold.
  UINTN Size = 0;
  // Only MfgDefaults holds "OnlyMfg", so a default store without it counts as kStd. "Shared" could
  // not tell the two apart by presence, since both hold it.
  if (FindVariableInStore(u"OnlyMfg", &kGuidA, &S, nullptr)) return kMfg;
  (void)Size;
  return kStd;
}

class StoreArrayTest : public StoreFixture {
 protected:
  // Main store: "Shared" (main value 'M'), "OnlyMain"; StdDefaults holding
  // "Shared" ('S') and "OnlyStd"; MfgDefaults holding "Shared" ('F') and
  // "OnlyMfg". Volatile store: "Vol".
  Bytes MainImage(bool WithStd = true, bool WithMfg = true) {
    // Header is taken from this builder below and has to match the image handed to Start.
    auto Area = StoreImageBuilder::NvramArea(0x4000);
    Area.Head(Var(u"Shared", kGuidA, {'M'}));
    Area.Head(Var(u"OnlyMain", kGuidA, {1}));
    if (WithStd) {
      Area.Head(Var(u"StdDefaults", gDefaultsVariableGuid,
                    DefaultsImage({Var(u"Shared", kGuidA, {'S'}), Var(u"OnlyStd", kGuidA, {2})})));
    }
    // MfgDefaults is written behind StdDefaults, yet a configuration can put it first in
    // StoreArray. The expected orders therefore come from StoreConfig and not from record
    // positions.
    if (WithMfg) {
      Area.Head(Var(u"MfgDefaults", gDefaultsVariableGuid,
                    DefaultsImage({Var(u"Shared", kGuidA, {'F'}), Var(u"OnlyMfg", kGuidA, {3})})));
    }
    Header = (uint32_t)Area.HeaderLength();
    return Area.Image();
  }
  Bytes VolatileImage() {
    StoreImageBuilder V(0x1000);
    V.Head(Var(u"Vol", kGuidB, {4}));
    return V.Image();
  }
  // Written by MainImage and read by the calls to Start. Build the image in a statement of its
  // own: as two arguments of one call, the write and the read would have no fixed order.
  uint32_t Header = 0;
};

// Checks that the configuration decides which default stores are opened and where they stand, and
// that a read answers from the first store holding the name. With config 0 an MfgDefaults in the
// image is not opened at all.
TEST_F(StoreArrayTest, OrderFollowsTheConfiguration) {
  struct {
    uint8_t Config;
    bool Std, Mfg;
    std::vector<Kind> Order;
    // The flags follow the configuration, not what the image holds: with STORE_CONFIG_MFG_DEFAULTS
    // and no MfgDefaults the main store stays first, but its flags are still 0x05.
    uint8_t MainFlags;
    // The value byte tells which copy of "Shared" was read. With STORE_CONFIG_MFG_DEFAULTS the
    // order is kMfg, kMain, kStd, so 'F' hides both 'M' and 'S'.
    char SharedFrom;
  } Cases[] = {
      {0, true, true, {kMain, kStd, kVolatile}, 0x01, 'M'},
      {STORE_CONFIG_DEFAULTS_FIRST, true, true, {kStd, kMain, kVolatile}, 0x05, 'S'},
      {STORE_CONFIG_MFG_DEFAULTS, true, true, {kMfg, kMain, kStd, kVolatile}, 0x05, 'F'},
      {STORE_CONFIG_MFG_DEFAULTS | STORE_CONFIG_DEFAULTS_FIRST, true, true, {kMfg, kStd, kMain, kVolatile}, 0x05, 'F'},
      {STORE_CONFIG_MFG_DEFAULTS, true, false, {kMain, kStd, kVolatile}, 0x05, 'M'},
      {STORE_CONFIG_DEFAULTS_FIRST, false, true, {kMain, kVolatile}, 0x05, 'M'},
      {0, false, false, {kMain, kVolatile}, 0x01, 'M'},
  };
  for (const auto &C : Cases) {
    // A pool of 0 bytes means no name cache. The same expectations hold for both sizes, so the
    // cache has to answer exactly as a search through the stores does.
    for (size_t Pool : {size_t(0), size_t(NAME_CACHE_POOL_SIZE)}) {
      SCOPED_TRACE(testing::Message() << "config " << int(C.Config) << " std " << C.Std << " mfg " << C.Mfg
                                      << " cache " << (Pool != 0));
      // SetUp runs once per test, not once per case, so each round has to drop the state of the
      // previous one itself.
      VarstoreContextReset();
      Bytes V = VolatileImage();
      Bytes M = MainImage(C.Std, C.Mfg);
      Start(M, Header, C.Config, &V, Pool);
      std::vector<Kind> Order;
      for (UINT32 I = 0; I < gStore->StoreCount; I++) Order.push_back(KindOf(gStore->StoreArray[I]));
      EXPECT_EQ(Order, C.Order);
      EXPECT_EQ(gStore->MainStore->StoreFlags, C.MainFlags);
      EXPECT_EQ(gStore->EnumCursor, 0u);
      for (UINT32 I = 0; I < gStore->StoreCount; I++) {
        const VarStore &S = gStore->StoreArray[I];
        if (KindOf(S) == kStd || KindOf(S) == kMfg) {
          EXPECT_EQ(S.StoreFlags, STORE_FLAGS_DEFAULT_STORE);
          EXPECT_EQ(S.Ops, nullptr);
          EXPECT_EQ(S.FreePtr, StoreEnd(&S)) << "default stores are not scanned";
          // A default store is not a copy: its base points into the main image, at the data of the
          // variable that holds it. Replacing the main buffer would leave such descriptors
          // dangling.
          EXPECT_GE(S.StoreBase, Main->Ptr());
          EXPECT_LT(S.StoreBase, Main->Ptr() + Main->Size);
        }
      }
      ReadResult R = Read(u"Shared", kGuidA);
      EXPECT_EQ(R.Status, EFI_SUCCESS);
      EXPECT_EQ(R.Data, Bytes{(uint8_t)C.SharedFrom});
      // A value from a default store reports the non-volatile bit too, so the attributes do not
      // reveal which store answered.
      EXPECT_EQ(R.Attributes, 0x07u);
      // The place of StdDefaults in the order does not matter here: no other store holds this
      // name, so it is found whenever the image has StdDefaults.
      EXPECT_EQ(Read(u"OnlyStd", kGuidA).Status, C.Std ? EFI_SUCCESS : EFI_NOT_FOUND);
      EXPECT_EQ(Read(u"Vol", kGuidB).Attributes, 0x06u) << "volatile: no NON_VOLATILE bit";
    }
  }
}

TEST_F(StoreArrayTest, MainStoreOverAnNvramArea) {
  Bytes V = VolatileImage();
  Bytes M = MainImage(false, false);
  Start(M, Header, 0, &V, 0);
  // 72 bytes of volume header and 24 bytes of file header put the first record at offset 96.
  EXPECT_EQ(Header, 72u + 24u);
  EXPECT_EQ(gStore->MainStore->FirstRecord, Main->Ptr() + 96);
  EXPECT_EQ(FvHeaderLength(Main->Ptr(), Main->Size) + FFS_FILE_HEADER_SIZE, Header);
  // "Shared" and "OnlyMain" share kGuidA, so the store needs one GUID entry for two variables. The
  // kGuidB of "Vol" belongs to the volatile store's own table.
  EXPECT_EQ(gStore->MainStore->GuidCount, 1u);
  // The GUID table grows down from the image end: entry 0 takes the last 16 bytes, and
  // GuidTableTop is the address of that entry, not of the lowest one.
  EXPECT_EQ(gStore->MainStore->GuidTableTop, Main->Ptr() + Main->Size - 16);
}

// A lookup yields two results: the copy readers see and the copy a write may change. The second
// comes from the main store even when a default store hides it, and is missing when only a default
// store has the variable.
TEST_F(StoreArrayTest, FindVariableWritableCopy) {
  Bytes V = VolatileImage();
  struct {
    const char16_t *Name;
    uint8_t Config;
    Kind Primary;
    std::optional<Kind> Writable;
  } Cases[] = {
      {u"Shared", 0, kMain, kMain},
      {u"Shared", STORE_CONFIG_DEFAULTS_FIRST, kStd, kMain},
      {u"Shared", STORE_CONFIG_MFG_DEFAULTS, kMfg, kMain},
      {u"OnlyStd", 0, kStd, std::nullopt},
      {u"OnlyStd", STORE_CONFIG_DEFAULTS_FIRST, kStd, std::nullopt},
      {u"OnlyMain", STORE_CONFIG_DEFAULTS_FIRST, kMain, kMain},
  };
  for (const auto &C : Cases) {
    for (size_t Pool : {size_t(0), size_t(NAME_CACHE_POOL_SIZE)}) {
      SCOPED_TRACE(testing::Message() << std::string(C.Name, C.Name + 3) << " config " << int(C.Config) << " cache "
                                      << (Pool != 0));
      VarstoreContextReset();
      Bytes M = MainImage();
      Start(M, Header, C.Config, &V, Pool);
      UINTN NameSize = 0;
      VarStore *S = nullptr, *WS = nullptr;
      // WH starts as a non-null dummy, so the null expected for a variable without a writable copy
      // proves that FindVariable stored it.
      VarRecord *H = nullptr, *E = nullptr, *WH = (VarRecord *)1, *WE = nullptr;
      // A failed lookup has to end the test here, because S and H are used right below.
      ASSERT_TRUE(FindVariable((const CHAR16 *)C.Name, &kGuidA, &NameSize, &S, &H, &E, &WH, &WE, &WS));
      EXPECT_EQ(KindOf(*S), C.Primary);
      // The chain end may come from the cache or from a search; either way it has to equal what a
      // new walk from the head gives.
      EXPECT_EQ(E, FindChainEnd(H, S));
      if (C.Writable) {
        ASSERT_NE(WH, nullptr);
        EXPECT_EQ(KindOf(*WS), *C.Writable);
        EXPECT_EQ(WE, FindChainEnd(WH, WS));
      } else {
        EXPECT_EQ(WH, nullptr);
      }
    }
  }
  VarstoreContextReset();
  Bytes M = MainImage();
  Start(M, Header, 0, &V, 0);
  // Callers that only ask whether a variable exists may pass null for every output.
  EXPECT_FALSE(FindVariable(u"Missing", &kGuidA, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
}

TEST_F(StoreArrayTest, RefreshDefaultsStores) {
  // Both default stores, MfgDefaults first; then StdDefaults is deleted and
  // MfgDefaults gets a new value in the main image.
  Bytes V = VolatileImage();
  auto Area = StoreImageBuilder::NvramArea(0x4000);
  size_t Mfg = Area.Head(Var(u"MfgDefaults", gDefaultsVariableGuid, DefaultsImage({Var(u"OnlyMfg", kGuidA, {3})})));
  size_t Std = Area.Head(Var(u"StdDefaults", gDefaultsVariableGuid, DefaultsImage({Var(u"OnlyStd", kGuidA, {2})})));
  Start(Area.Image(), (uint32_t)Area.HeaderLength(), STORE_CONFIG_MFG_DEFAULTS, &V, NAME_CACHE_POOL_SIZE);
  // With this configuration the slots are MfgDefaults 0, main 1, StdDefaults 2 and volatile 3. The
  // checks below rely on slots 0 and 2.
  ASSERT_EQ(gStore->StoreCount, 4u);
  // Change the image the way the write engine would: delete StdDefaults, and
  // append a new MfgDefaults value.
  StoreImageBuilder Copy = Area;
  Copy.Delete(Std);
  // The new value is 0x100 bytes where the old one had 0x200, so StoreSize shows which of the two
  // the refreshed descriptor covers.
  Copy.Update(Mfg, Upd(DefaultsImage({Var(u"OnlyMfg", kGuidA, {9})}, 0x100)));
  std::copy(Copy.Image().begin(), Copy.Image().end(), Main->Ptr());
  // The order matters: first the main store's own scan results, then the default descriptors that
  // lie in its variable data, and last the cache, whose nodes keep record pointers and store
  // indexes.
  ScanStore(gStore->MainStore);
  RefreshDefaultsStores();
  NameCacheRebuild();
  EXPECT_EQ(Read(u"OnlyMfg", kGuidA).Data, Bytes{9}) << "re-opened over the new value";
  EXPECT_EQ(gStore->StoreArray[0].StoreSize, 0x100u);
  // The slot of a deleted default store stays in the array and is emptied. Its base is still a
  // valid address, and with size 0 the store ends where it begins, so a walk finds nothing.
  const VarStore &Emptied = gStore->StoreArray[2];
  EXPECT_EQ(Emptied.StoreBase, Main->Ptr());
  EXPECT_EQ(Emptied.StoreSize, 0u);
  EXPECT_EQ(FirstVariable(&Emptied), nullptr);
  EXPECT_EQ(Read(u"OnlyStd", kGuidA).Status, EFI_NOT_FOUND);
}

TEST(OpenStore, HeaderLongerThanTheImageGivesAnEmptyStore) {
  Bytes B(0x40, 0xFF);
  Image Img(B);
  VarStore S{};
  S.StoreBase = Img.Ptr();
  S.StoreSize = Img.Size;
  // Base plus 0x100 would lie 0xC0 bytes behind the 0x40-byte buffer. The first record has to be
  // held at the store end instead.
  S.HeaderLength = 0x100;
  OpenStore(&S);
  ScanStore(&S);
  EXPECT_EQ(S.FirstRecord, StoreEnd(&S));
  EXPECT_EQ(S.FreePtr, StoreEnd(&S));
  EXPECT_EQ(FirstVariable(&S), nullptr);
}

TEST(ScanStore, StepsOverOneUnfinishedRecord) {
  struct {
    const char *What;
    std::function<void(StoreImageBuilder &)> After;
    // Bytes the scan has to pass beyond the end of "A". They are also counted into LastRecordSize,
    // so 17 extra bytes give 14 + 17 = 31.
    size_t Extra;
  } Cases[] = {
      {"erased space behind", [](StoreImageBuilder &) {}, 0},
      {"unfinished record behind", [](StoreImageBuilder &B) {
         HeadSpec H = Var(u"New", kGuidA, {1, 2});
         // Without its signature the head is unfinished, but its size is readable and fits.
         // Against the 14 bytes of "A" it has two more name characters and one more data byte,
         // hence 17.
         H.Raw.Signature = false;
         B.Head(H);
       },
       17},
      // Not a record that fits: not stepped over, but its programmed Size
      // bytes are never taken for free space either.
      {"a Size reaching into the GUID table", [](StoreImageBuilder &B) {
         // Behind "A" at offset 14, a Size of 0xF0 would end the record at 254, past offset 240
         // where the GUID entry starts. The free pointer therefore moves only over the 6 bytes
         // written here.
         B.Raw({0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0x00});
       },
       6},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.What);
    StoreImageBuilder B(0x100);
    B.Head(Var(u"A", kGuidA, {1}));
    // Taken before After adds its bytes, so it marks the end of "A".
    size_t Free = B.FreeOffset();
    C.After(B);
    Image Img(B.Image());
    VarStore S = OpenOver(Img);
    EXPECT_EQ(S.FreePtr, Img.Ptr() + Free + C.Extra);
    EXPECT_EQ(S.LastRecordSize, 14 + C.Extra);
  }
  // The last record ends exactly at the image end: nothing behind it to read.
  StoreImageBuilder B(0x20);
  // 32 - 13 - 16 leaves 3 data bytes. The record then fills offsets 0 to 15 and the GUID entry 16
  // to 31, with no free byte between them.
  HeadSpec Fill = Var(u"A", kGuidA, Bytes(0x20 - 13 - 16, 7));
  B.Head(Fill);
  Bytes I = B.Image();
  Image Img(I);
  VarStore S{};
  S.StoreBase = Img.Ptr();
  S.StoreSize = Img.Size;
  OpenStore(&S);
  S.GuidTableTop = StoreEnd(&S) - 16;
  ScanStore(&S);
  EXPECT_LE(S.FreePtr, StoreEnd(&S));
}

// ---- Built-in defaults through boot services and FV2 ----

struct FakeFv {
  // Has to stay the first member: ReadSection receives a pointer to it and casts that back to the
  // whole FakeFv.
  EFI_FIRMWARE_VOLUME2_PROTOCOL Protocol{};
  bool HasFile = false;
  Bytes Section;
};

// Boot services are plain function pointers without an object, so the fakes keep their state in
// static members, which each case has to set again.
struct FakePlatform {
  static inline std::vector<FakeFv *> Volumes;
  static inline std::vector<void *> Freed;
  static inline EFI_STATUS LocateStatus = EFI_SUCCESS;

  static EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Protocol, VOID *,
                                              UINTN *Count, EFI_HANDLE **Buffer) {
    if (Type != ByProtocol || !GuidEqual(Protocol, &gEfiFirmwareVolume2ProtocolGuid)) return EFI_INVALID_PARAMETER;
    if (EFI_ERROR(LocateStatus)) return LocateStatus;
    if (Volumes.empty()) return EFI_NOT_FOUND;
    // The caller owns this buffer and returns it through FreePool, which calls free; the
    // allocation has to be a malloc to match.
    auto *H = static_cast<EFI_HANDLE *>(malloc(sizeof(EFI_HANDLE) * Volumes.size()));
    // The handle is the FakeFv pointer itself, which HandleProtocol casts back.
    for (size_t I = 0; I < Volumes.size(); I++) H[I] = Volumes[I];
    *Count = Volumes.size();
    *Buffer = H;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface) {
    if (!GuidEqual(Protocol, &gEfiFirmwareVolume2ProtocolGuid)) return EFI_UNSUPPORTED;
    *Interface = &static_cast<FakeFv *>(Handle)->Protocol;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *Name,
                                       EFI_SECTION_TYPE Type, UINTN Instance, VOID **Buffer, UINTN *Size, UINT32 *) {
    auto *Fv = reinterpret_cast<const FakeFv *>(This);
    if (!Fv->HasFile || !GuidEqual(Name, &gDefaultsFileGuid) || Type != EFI_SECTION_RAW || Instance != 0) {
      return EFI_NOT_FOUND;
    }
    if (*Buffer != nullptr) return EFI_INVALID_PARAMETER;  // the volume allocates
    // Ownership of the section copy passes to the caller, so the store opened over it outlives
    // this call but not the buffer.
    void *B = malloc(Fv->Section.size());
    memcpy(B, Fv->Section.data(), Fv->Section.size());
    *Buffer = B;
    *Size = Fv->Section.size();
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI FreePool(VOID *P) {
    Freed.push_back(P);
    free(P);
    return EFI_SUCCESS;
  }
};

TEST(OpenBuiltInDefaults, FirstVolumeWithTheFileWins) {
  VarstoreContextReset();
  EFI_BOOT_SERVICES Bs{};
  Bs.LocateHandleBuffer = FakePlatform::LocateHandleBuffer;
  Bs.HandleProtocol = FakePlatform::HandleProtocol;
  Bs.FreePool = FakePlatform::FreePool;
  gPlatform->BootServices = &Bs;
  FakeFv Without, With, Later;
  for (FakeFv *F : {&Without, &With, &Later}) F->Protocol.ReadSection = FakePlatform::ReadSection;
  With.HasFile = true;
  With.Section = DefaultsImage({Var(u"Setup", kGuidA, {5, 6})}, 0x80);
  Later.HasFile = true;
  // Also has the file, but with 0x40 bytes instead of 0x80 and no variable in it. Both the size
  // and the read of "Setup" would show if this volume were chosen.
  Later.Section = Bytes(0x40, 0xFF);

  struct {
    const char *What;
    std::vector<FakeFv *> Volumes;
    // A failed handle lookup is reported as EFI_NOT_FOUND, not passed on: EFI_OUT_OF_RESOURCES
    // never reaches the caller, even though the volume has the file.
    EFI_STATUS Locate;
    EFI_STATUS Expected;
    size_t Size;
  } Cases[] = {
      {"second volume has it", {&Without, &With, &Later}, EFI_SUCCESS, EFI_SUCCESS, 0x80},
      {"no volume has it", {&Without}, EFI_SUCCESS, EFI_NOT_FOUND, 0},
      {"no volumes at all", {}, EFI_SUCCESS, EFI_NOT_FOUND, 0},
      {"handle lookup fails", {&With}, EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND, 0},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.What);
    FakePlatform::Volumes = C.Volumes;
    FakePlatform::LocateStatus = C.Locate;
    FakePlatform::Freed.clear();
    VarStore S{};
    EXPECT_EQ(OpenBuiltInDefaults(&S), C.Expected);
    if (C.Expected != EFI_SUCCESS) continue;
    EXPECT_EQ(S.StoreSize, C.Size);
    // Has to be checked before the section buffer is released at the end of the round, which adds
    // a second entry to Freed.
    EXPECT_EQ(FakePlatform::Freed.size(), 1u) << "the handle buffer is given back";
    // The caller's part: flags 0x07, no header, opened; then free the buffer.
    S.StoreFlags = STORE_FLAGS_DEFAULT_STORE;
    OpenStore(&S);
    UINT8 Buf[4];
    UINTN Size = sizeof(Buf);
    EXPECT_EQ(GetVariableFromStore(u"Setup", &kGuidA, nullptr, &Size, Buf, &S, nullptr), EFI_SUCCESS);
    EXPECT_EQ(Size, 2u);
    // StoreBase is the very buffer ReadSection allocated, so S must not be used after this.
    FakePlatform::FreePool(S.StoreBase);
  }
  EXPECT_EQ(OpenBuiltInDefaults(nullptr), EFI_INVALID_PARAMETER);
  // Stands for run time, and also keeps gPlatform from pointing at the local Bs once the test
  // returns.
  gPlatform->BootServices = nullptr;
  VarStore S{};
  EXPECT_EQ(OpenBuiltInDefaults(&S), EFI_NOT_FOUND) << "no boot services (run time)";
}

}  // namespace
}  // namespace storetest
