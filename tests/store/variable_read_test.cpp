// GetVariable and GetNextVariableName over the whole StoreArray.
#include "store_fixture.h"

namespace storetest {
namespace {

// Hooks that record their calls.
std::vector<int> gHookCalls;
EFI_STATUS EFIAPI PassHook(const CHAR16 *, const EFI_GUID *, UINT32 *, UINTN *, VOID *) {
  gHookCalls.push_back(1);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI AnswerHook(const CHAR16 *Name, const EFI_GUID *, UINT32 *Attr, UINTN *Size, VOID *Data) {
  gHookCalls.push_back(2);
  if (std::u16string(Name) != u"Virtual") return EFI_UNSUPPORTED;
  if (Attr) *Attr = 0x06;
  if (*Size < 1) {
    *Size = 1;
    return EFI_BUFFER_TOO_SMALL;
  }
  *Size = 1;
  *(uint8_t *)Data = 0x5A;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI DenyHook(const CHAR16 *Name, const EFI_GUID *, UINT32 *, UINTN *, VOID *) {
  gHookCalls.push_back(3);
  return std::u16string(Name) == u"Secret" ? EFI_ACCESS_DENIED : EFI_UNSUPPORTED;
}
const GetVariableHook kHooks[] = {PassHook, AnswerHook, DenyHook, nullptr};

class ReadTest : public StoreFixture {
 protected:
  // Main: A(rt) Bs(boot only) Shared StdDefaults; StdDefaults: Shared Def;
  // volatile: VolatileVar(rt) W(boot only).
  void SetUpStores(uint8_t Config = 0) {
    StoreImageBuilder D(0x200);
    D.Head(Var(u"Shared", kGuidA, {'D'}));
    D.Head(Var(u"Def", kGuidA, {'d'}));
    auto M = StoreImageBuilder::NvramArea(0x2000);
    M.Head(Var(u"A", kGuidA, {1, 2, 3, 4, 5}, true));
    M.Head(Var(u"Bs", kGuidA, {2}, false));
    M.Head(Var(u"Shared", kGuidA, {'M'}));
    M.Head(Var(u"StdDefaults", gDefaultsVariableGuid, D.Image(), false));
    StoreImageBuilder V(0x400);
    V.Head(Var(u"VolatileVar", kGuidB, {7}, true));
    V.Head(Var(u"W", kGuidB, {8}, false));
    Bytes VI = V.Image();
    Start(M.Image(), (uint32_t)M.HeaderLength(), Config, &VI);
  }

  // Full enumeration from the empty name with a buffer of BufferSize bytes.
  std::vector<std::u16string> Enumerate(EFI_STATUS *Final = nullptr) {
    std::vector<std::u16string> Out;
    CHAR16 Name[64] = {0};
    EFI_GUID G{};
    for (int Guard = 0; Guard < 100; Guard++) {
      UINTN Size = sizeof(Name);
      EFI_STATUS St = SmmGetNextVariableName(&Size, Name, &G);
      if (St != EFI_SUCCESS) {
        if (Final) *Final = St;
        EXPECT_EQ(Name[0], 0) << "an ended enumeration leaves an empty name";
        return Out;
      }
      Out.push_back(Name);
    }
    ADD_FAILURE() << "enumeration did not end";
    return Out;
  }
};

TEST_F(ReadTest, HooksAnswerFirst) {
  SetUpStores();
  gStore->GetVariableHooks = kHooks;
  gHookCalls.clear();
  ReadResult R = Read(u"Virtual", kGuidC, true);
  EXPECT_EQ(R.Status, EFI_SUCCESS);
  EXPECT_EQ(R.Data, Bytes{0x5A});
  EXPECT_EQ(gHookCalls, (std::vector<int>{1, 2, 1, 2})) << "the too-small call and the retry";
  gHookCalls.clear();
  EXPECT_EQ(Read(u"Secret", kGuidA, true).Status, EFI_ACCESS_DENIED);
  EXPECT_EQ(gHookCalls, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(Read(u"A", kGuidA, true).Data, (Bytes{1, 2, 3, 4, 5})) << "all pass: the stores answer";
  EXPECT_EQ(Read(u"Virtual", kGuidC, false).Status, EFI_NOT_FOUND) << "GetVariableCore asks no hook";
  gHookCalls.clear();
  UINTN Size = 1;
  EXPECT_EQ(SmmGetVariable(u"A", &kGuidA, nullptr, &Size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SmmGetVariable(nullptr, &kGuidA, nullptr, &Size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(gHookCalls.empty()) << "bad arguments never reach a hook";
}

TEST_F(ReadTest, GetVariableArguments) {
  SetUpStores();
  uint8_t Buf[8];
  struct {
    const CHAR16 *Name;
    const EFI_GUID *Guid;
    bool SizePtr;
    UINTN Size;
    bool Buffer;
    bool AttrPtr;
    EFI_STATUS Status;
    UINTN SizeAfter;
    UINT32 Attr;
  } Cases[] = {
      {u"A", &kGuidA, true, 0, false, true, EFI_BUFFER_TOO_SMALL, 5, 0x07},
      {u"A", &kGuidA, true, 0, true, true, EFI_BUFFER_TOO_SMALL, 5, 0x07},
      {u"A", &kGuidA, true, 4, true, true, EFI_BUFFER_TOO_SMALL, 5, 0x07},
      {u"A", &kGuidA, true, 5, true, true, EFI_SUCCESS, 5, 0x07},
      {u"A", &kGuidA, true, 8, true, false, EFI_SUCCESS, 5, 0},
      {u"A", &kGuidA, true, 5, false, true, EFI_INVALID_PARAMETER, 5, 0},
      {u"A", nullptr, true, 8, true, true, EFI_INVALID_PARAMETER, 8, 0},
      {u"A", &kGuidA, false, 0, true, true, EFI_INVALID_PARAMETER, 0, 0},
      {nullptr, &kGuidA, true, 8, true, true, EFI_INVALID_PARAMETER, 8, 0},
      {u"A", &kGuidB, true, 8, true, true, EFI_NOT_FOUND, 8, 0},
      {u"W", &kGuidB, true, 8, true, true, EFI_SUCCESS, 1, 0x02},
  };
  for (auto Fn : {SmmGetVariable, GetVariableCore}) {
    for (const auto &C : Cases) {
      UINTN Size = C.Size;
      UINT32 Attr = 0;
      EFI_STATUS St = Fn(C.Name, C.Guid, C.AttrPtr ? &Attr : nullptr, C.SizePtr ? &Size : nullptr,
                         C.Buffer ? Buf : nullptr);
      EXPECT_EQ(St, C.Status) << C.Size;
      EXPECT_EQ(Size, C.SizeAfter);
      EXPECT_EQ(Attr, C.Attr);
    }
  }
}

TEST_F(ReadTest, RuntimeVisibility) {
  SetUpStores();
  struct {
    bool AtRuntime, Check;
    bool BootOnlyVisible;
  } Cases[] = {{false, true, true}, {true, true, false}, {true, false, true}, {false, false, true}};
  for (auto C : Cases) {
    SCOPED_TRACE(testing::Message() << "runtime " << C.AtRuntime << " check " << C.Check);
    gFlags->AtRuntime = C.AtRuntime;
    gFlags->RuntimeAccessCheck = C.Check;
    EXPECT_EQ(Read(u"Bs", kGuidA).Status, C.BootOnlyVisible ? EFI_SUCCESS : EFI_NOT_FOUND);
    EXPECT_EQ(Read(u"W", kGuidB).Status, C.BootOnlyVisible ? EFI_SUCCESS : EFI_NOT_FOUND);
    EXPECT_EQ(Read(u"A", kGuidA).Status, EFI_SUCCESS);
    std::vector<std::u16string> All = {u"A", u"Bs", u"Shared", u"StdDefaults", u"Def", u"VolatileVar", u"W"};
    std::vector<std::u16string> RuntimeOnly = {u"A", u"Shared", u"Def", u"VolatileVar"};
    EXPECT_EQ(Enumerate(), C.BootOnlyVisible ? All : RuntimeOnly);
    // A boot-service-only name is unknown to a runtime-only step.
    CHAR16 Name[8] = u"Bs";
    EFI_GUID G = kGuidA;
    UINTN Size = sizeof(Name);
    EXPECT_EQ(SmmGetNextVariableName(&Size, Name, &G), C.BootOnlyVisible ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
  }
}

TEST_F(ReadTest, EnumerationListsEachVariableOnceInStoreOrder) {
  for (uint8_t Config : {uint8_t(0), uint8_t(STORE_CONFIG_DEFAULTS_FIRST)}) {
    SCOPED_TRACE(int(Config));
    VarstoreContextReset();
    SetUpStores(Config);
    EFI_STATUS Final = EFI_SUCCESS;
    std::vector<std::u16string> Names = Enumerate(&Final);
    EXPECT_EQ(Final, EFI_NOT_FOUND);
    if (Config == 0) {
      EXPECT_EQ(Names, (std::vector<std::u16string>{u"A", u"Bs", u"Shared", u"StdDefaults", u"Def", u"VolatileVar", u"W"}));
    } else {
      EXPECT_EQ(Names, (std::vector<std::u16string>{u"Shared", u"Def", u"A", u"Bs", u"StdDefaults", u"VolatileVar", u"W"}));
    }
    EXPECT_EQ(gStore->EnumCursor, 0u);
    EXPECT_EQ(Read(u"Shared", kGuidA).Data, Bytes{uint8_t(Config ? 'D' : 'M')});
  }
}

TEST_F(ReadTest, NameMustEndInsideTheCallersBuffer) {
  SetUpStores();
  // "Shared" has 6 characters: 12 bytes + 2 for the terminator. Accepted
  // sizes get to the walk (the next name, "StdDefaults", needs 24 bytes).
  for (auto [Size, Expected] : {std::pair{UINTN(12), EFI_INVALID_PARAMETER}, {UINTN(13), EFI_INVALID_PARAMETER},
                                {UINTN(14), EFI_BUFFER_TOO_SMALL}, {UINTN(200), EFI_SUCCESS}}) {
    CHAR16 Name[100] = u"Shared";
    EFI_GUID G = kGuidA;
    UINTN S = Size;
    EXPECT_EQ(SmmGetNextVariableName(&S, Name, &G), Expected) << Size;
  }
  UINTN S = 10;
  CHAR16 N[8] = {0};
  EFI_GUID G{};
  EXPECT_EQ(SmmGetNextVariableName(nullptr, N, &G), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SmmGetNextVariableName(&S, nullptr, &G), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SmmGetNextVariableName(&S, N, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(ReadTest, UnknownNameIsInvalidAndLeftUnchanged) {
  SetUpStores();
  CHAR16 Name[16] = u"Nowhere";
  EFI_GUID G = kGuidA;
  UINTN Size = sizeof(Name);
  EXPECT_EQ(SmmGetNextVariableName(&Size, Name, &G), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ToU16(Name), u"Nowhere");
  EXPECT_EQ(gStore->EnumCursor, 0u);
}

TEST_F(ReadTest, BufferTooSmallThenRetryGivesTheSameName) {
  SetUpStores();
  // Inside a store ("A" -> "Bs", "Shared" -> "StdDefaults") and across a
  // store boundary ("Def", the last of StdDefaults -> "VolatileVar"): too
  // small, then retried with the size returned.
  for (const char16_t *From : {u"A", u"Shared", u"Def"}) {
    SCOPED_TRACE(std::string(From, From + std::u16string(From).size()));
    CHAR16 Name[64] = {0};
    std::u16string Start(From);
    std::copy(Start.begin(), Start.end(), Name);
    EFI_GUID G = kGuidA;
    EFI_GUID G0 = G;
    UINTN Size = (Start.size() + 1) * 2;
    EFI_STATUS St = SmmGetNextVariableName(&Size, Name, &G);
    ASSERT_EQ(St, EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(ToU16(Name), Start) << "name unchanged";
    EXPECT_TRUE(GuidEqual(&G, &G0)) << "GUID unchanged";
    UINTN Need = Size;
    EXPECT_EQ(SmmGetNextVariableName(&Size, Name, &G), EFI_SUCCESS);
    EXPECT_EQ(Size, Need);
    EXPECT_EQ(Size, (ToU16(Name).size() + 1) * 2);
  }
}

TEST_F(ReadTest, TwoInterleavedEnumerations) {
  SetUpStores();
  std::vector<std::u16string> Expected = Enumerate();
  CHAR16 N1[64] = {0}, N2[64] = {0};
  EFI_GUID G1{}, G2{};
  std::vector<std::u16string> Seen1, Seen2;
  bool Done1 = false, Done2 = false;
  // The second enumeration starts two steps later and runs two steps per
  // step of the first, so the cursor keeps pointing at the other's store.
  auto Step = [](CHAR16 *N, EFI_GUID *G, std::vector<std::u16string> &Seen, bool &Done) {
    if (Done) return;
    UINTN Size = 128;
    EFI_STATUS St = SmmGetNextVariableName(&Size, N, G);
    if (St == EFI_NOT_FOUND) {
      Done = true;
      return;
    }
    ASSERT_EQ(St, EFI_SUCCESS);
    Seen.push_back(N);
  };
  Step(N1, &G1, Seen1, Done1);
  Step(N1, &G1, Seen1, Done1);
  for (int I = 0; I < 40 && !(Done1 && Done2); I++) {
    Step(N2, &G2, Seen2, Done2);
    Step(N2, &G2, Seen2, Done2);
    Step(N1, &G1, Seen1, Done1);
  }
  EXPECT_EQ(Seen1, Expected);
  EXPECT_EQ(Seen2, Expected);
}

TEST_F(ReadTest, SingleStoreWalkMatchesGetNextAcrossStores) {
  SetUpStores();
  // GetNextAcrossStores over one store without a cursor lists that store.
  CHAR16 Name[64] = {0};
  EFI_GUID G{};
  std::vector<std::u16string> Seen;
  for (;;) {
    UINTN Size = sizeof(Name);
    EFI_STATUS St = GetNextAcrossStores(&Size, Name, &G, 1, gStore->VolatileStore, nullptr, FALSE);
    if (St != EFI_SUCCESS) {
      EXPECT_EQ(St, EFI_NOT_FOUND);
      break;
    }
    Seen.push_back(Name);
  }
  EXPECT_EQ(Seen, (std::vector<std::u16string>{u"VolatileVar", u"W"}));
}

TEST(GetNextAcrossStores, DuplicatesSkippedWhereverTheyLie) {
  // Store 1 skips variables that store 0 holds: at its start, in its middle
  // and at its end (then the walk moves on to store 2).
  struct {
    const char *What;
    std::vector<std::u16string> Second;
    std::vector<std::u16string> Expected;
  } Cases[] = {
      {"duplicate first", {u"X", u"Z"}, {u"X", u"Y", u"Z", u"T"}},
      {"duplicate last", {u"Z", u"Y"}, {u"X", u"Y", u"Z", u"T"}},
      {"only duplicates", {u"Y", u"X"}, {u"X", u"Y", u"T"}},
      {"nothing shared", {u"P", u"Q"}, {u"X", u"Y", u"P", u"Q", u"T"}},
      // Stepping past a held head keeps the store's own rules: a second
      // head of Z behind the held X is shadowed by the first Z (a search
      // by name finds that one), so Z is not listed again.
      {"second head behind a duplicate", {u"Z", u"X", u"Z"}, {u"X", u"Y", u"Z", u"T"}},
      // A head whose name cannot be handed out (empty) is passed over to
      // the next one, and that one is still tested against store 0.
      {"unnameable head before a duplicate", {u"", u"X", u"Z"}, {u"X", u"Y", u"Z", u"T"}},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.What);
    StoreImageBuilder B0(0x200), B1(0x200), B2(0x200);
    B0.Head(Var(u"X", kGuidA, {1}));
    B0.Head(Var(u"Y", kGuidA, {1}));
    for (const auto &N : C.Second) B1.Head(Var(N, kGuidA, {2}));
    B2.Head(Var(u"T", kGuidA, {3}));
    Image I0(B0.Image()), I1(B1.Image()), I2(B2.Image());
    VarStore Stores[3] = {OpenOver(I0), OpenOver(I1, 0, STORE_FLAGS_DEFAULT_STORE, false), OpenOver(I2)};
    for (bool WithCursor : {false, true})
    for (BOOLEAN RuntimeOnly : {FALSE, TRUE}) {
      UINT32 Cursor = 0;
      CHAR16 Name[16] = {0};
      EFI_GUID G{};
      std::vector<std::u16string> Seen;
      EFI_STATUS St;
      for (int Guard = 0; Guard < 20; Guard++) {
        UINTN Size = sizeof(Name);
        St = GetNextAcrossStores(&Size, Name, &G, 3, Stores, WithCursor ? &Cursor : nullptr, RuntimeOnly);
        if (St != EFI_SUCCESS) break;
        Seen.push_back(Name);
      }
      EXPECT_EQ(St, EFI_NOT_FOUND);
      EXPECT_EQ(Seen, C.Expected) << "cursor " << WithCursor << " runtime only " << int(RuntimeOnly);
    }
  }
}


TEST(GetNextAcrossStores, CopyInTheOtherNameFormIsADuplicate) {
  // A search by name matches a name stored in one byte or two per unit, so
  // the later store's copy in the other form is held by the earlier store:
  // listed once, and the walk ends with or without a cursor.
  for (bool EarlierAscii : {false, true}) {
    SCOPED_TRACE(EarlierAscii ? "earlier copy in bytes" : "earlier copy in UTF-16");
    StoreImageBuilder B0(0x200), B1(0x200);
    HeadSpec Earlier = Var(u"X", kGuidA, {1});
    Earlier.Names = EarlierAscii ? sim::NameForm::Ascii : sim::NameForm::Utf16;
    HeadSpec Later = Var(u"X", kGuidA, {2});
    Later.Names = EarlierAscii ? sim::NameForm::Utf16 : sim::NameForm::Ascii;
    B0.Head(Earlier);
    B1.Head(Later);
    B1.Head(Var(u"Y", kGuidA, {3}));
    Image I0(B0.Image()), I1(B1.Image());
    VarStore Stores[2] = {OpenOver(I0, 0, STORE_FLAGS_DEFAULT_STORE, false),
                          OpenOver(I1, 0, STORE_FLAG_NON_VOLATILE | STORE_FLAG_SKIP_DUPLICATES)};
    for (bool WithCursor : {false, true}) {
      UINT32 Cursor = 0;
      CHAR16 Name[16] = {0};
      EFI_GUID G{};
      std::vector<std::u16string> Seen;
      EFI_STATUS St = EFI_SUCCESS;
      for (int Guard = 0; Guard < 20 && St == EFI_SUCCESS; Guard++) {
        UINTN Size = sizeof(Name);
        St = GetNextAcrossStores(&Size, Name, &G, 2, Stores, WithCursor ? &Cursor : nullptr, FALSE);
        if (St == EFI_SUCCESS) Seen.push_back(Name);
      }
      EXPECT_EQ(St, EFI_NOT_FOUND);
      EXPECT_EQ(Seen, (std::vector<std::u16string>{u"X", u"Y"})) << "cursor " << WithCursor;
    }
  }
}
}  // namespace
}  // namespace storetest
