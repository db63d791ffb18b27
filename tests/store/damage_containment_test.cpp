// A record that is not usable costs its variable, or its latest value, and
// nothing else: the walk steps over it when its Size leads somewhere a
// record could be, resumes behind it otherwise, and never takes the records
// nested in a default store's data for records of the store around it.
#include <algorithm>

#include "store_fixture.h"

namespace storetest {
namespace {

std::vector<std::u16string> Walk(VarStore &S) {
  std::vector<std::u16string> Names;
  for (VarRecord *R = FirstVariable(&S); R; R = NextVariable(R, &S)) {
    CHAR16 Name[64];
    UINTN Size = sizeof(Name);
    EFI_GUID G;
    if (GetRecordName(R, Name, &Size, &G, &S, FALSE) == EFI_SUCCESS) Names.push_back(Name);
  }
  return Names;
}

// A container whose data is a default store, between two variables.
struct ContainerStore {
  StoreImageBuilder B{0x800};
  size_t Container = 0;
  // NestedSize 96: four 20-byte records and the GUID table, no free space.
  explicit ContainerStore(size_t NestedSize) {
    StoreImageBuilder Nested(NestedSize);
    for (int I = 0; I < 4; I++) Nested.Head(Var(u"Inner" + std::u16string(1, char16_t(u'0' + I)), kGuidB, {7, 7}));
    B.Head(Var(u"Before", kGuidA, {1}));
    HeadSpec C = Var(u"StdDefaults", gDefaultsVariableGuid, Nested.Image(), false);
    Container = B.Head(C);
    B.Head(Var(u"After", kGuidA, {2}));
    B.Head(Var(u"Last", kGuidA, {3}));
  }
};

TEST(DamageContainment, ResumedWalkPassesOverRecordsNestedInAContainer) {
  // The container's Size, made too small, lands inside its own data; made
  // too large, lands inside the record behind it. Either way nothing but
  // the container is touched: its nested records are not variables here.
  for (size_t Nested : {size_t(0x100), size_t(96)}) {
    for (int Delta : {-76, -56, -31, +7}) {  // -76, -56: onto the 2nd, 3rd nested record
      SCOPED_TRACE(testing::Message() << "nested store " << Nested << ", Size changed by " << Delta);
      ContainerStore C(Nested);
      Bytes Img0 = C.B.Image();
      size_t SizeAt = C.Container + 4;
      uint16_t Size = static_cast<uint16_t>(Img0[SizeAt] | (Img0[SizeAt + 1] << 8));
      sim::PutLe16(Img0, SizeAt, static_cast<uint16_t>(Size + Delta));
      Image Img(Img0);
      VarStore S = OpenOver(Img);
      // The container itself is touched: it may still read, with other data
      // (a Size that ends in the nested store's erased space looks like the
      // end of a record).
      std::vector<std::u16string> Names = Walk(S);
      Names.erase(std::remove(Names.begin(), Names.end(), u"StdDefaults"), Names.end());
      EXPECT_EQ(Names, (std::vector<std::u16string>{u"Before", u"After", u"Last"}));
      EXPECT_EQ(S.FreePtr, Img.Ptr() + C.B.FreeOffset());
    }
  }
}

TEST(DamageContainment, VariablesInFrontOfAnErasedGapStayReadWhenRecordsFollowIt) {
  // A first record whose Size and flags are damaged, two variables, erased
  // bytes and one stray byte the free pointer had to pass; then a record
  // written behind it. The walk resumes at the first variable before and
  // after that record is written: a variable that reads once reads again.
  StoreImageBuilder B(0x2000);
  HeadSpec Damaged = Var(u"First", kGuidA, {1, 2, 3});
  Damaged.Raw.Size = 0xFF00;
  Damaged.Raw.Flags = 0xFF;
  B.Head(Damaged);
  B.Head(Var(u"BootOrder", kGuidA, {0, 0}));
  B.Head(Var(u"Timeout", kGuidA, {5, 0}));
  B.Raw(Bytes(0x400, 0xFF));
  B.Raw(Bytes{0x00});
  Bytes Before = B.Image();
  B.Head(Var(u"Written", kGuidA, {1}));
  for (const Bytes *I0 : {&Before, &B.Image()}) {
    Image Img(*I0);
    VarStore S = OpenOver(Img);
    std::vector<std::u16string> Want{u"BootOrder", u"Timeout"};
    if (I0 != &Before) Want.push_back(u"Written");
    EXPECT_EQ(Walk(S), Want);
  }
}

TEST(DamageContainment, TornHeaderAtTheEndStaysOneWhenARecordIsAppendedBehindIt) {
  // Ten bytes behind the last record: signature erased, a Size no record in
  // the image can have, a stray last byte. They end at the free pointer, so
  // they are a torn header and the record in front of them reads; they stay
  // one when the next record is appended right behind them.
  StoreImageBuilder B(0x400);
  B.Head(Var(u"Kept", kGuidA, {1, 2}));
  B.Raw({0xFF, 0xFF, 0xFF, 0xFF, 0xDF, 0xFF, 0xFF, 0xFF, 0xFF, 0x2B});
  Bytes Before = B.Image();
  B.Head(Var(u"Appended", kGuidA, {3}));
  for (const Bytes *I0 : {&Before, &B.Image()}) {
    Image Img(*I0);
    VarStore S = OpenOver(Img);
    std::vector<std::u16string> Want{u"Kept"};
    if (I0 != &Before) Want.push_back(u"Appended");
    EXPECT_EQ(Walk(S), Want);
  }
}

TEST(DamageContainment, TornHeaderStaysOneWhenTheNextWriteIsCutToo) {
  // Two cuts in a row. The first tore a header inside its Size (signature
  // erased, the high Size byte only partly programmed, no record in the
  // image that large); the restart put the free pointer right behind it.
  // The second tore the next record, written there, before its signature:
  // erased (cut in its data) or torn (cut in the signature itself). The
  // complete variable in front of both reads before and after the second
  // cut, and a later write behind the unfinished record reads as well.
  StoreImageBuilder B(0x400);
  B.Head(Var(u"Kept", kGuidA, {1, 2}));
  B.Raw({0xFF, 0xFF, 0xFF, 0xFF, 0x12, 0xAE});
  const Bytes Before = B.Image();
  const size_t Second = B.FreeOffset();
  // Unfinished head "Torn" of 48 bytes under GUID index 0, cut in its data.
  Bytes CutInData = {0xFF, 0xFF, 0xFF, 0xFF, 0x30, 0x00, 0xFF, 0xFF, 0xFF, 0x83, 0x00,
                     'T',  'o',  'r',  'n',  0x00, 0x5A, 0x5A, 0x5A};
  Bytes Whole = CutInData;
  Whole.resize(0x30, 0x5A);
  Bytes SignatureTorn = Whole;
  std::copy_n(Bytes{'N', 0xD7, 0xFF, 0xFF}.begin(), 4, SignatureTorn.begin());
  Bytes SignatureErased = Whole;  // cut between its data and its signature
  std::fill_n(SignatureErased.begin(), 4, 0xFF);
  {
    Image Img(Before);
    VarStore S = OpenOver(Img);
    EXPECT_EQ(Walk(S), (std::vector<std::u16string>{u"Kept"}));
    EXPECT_EQ(S.FreePtr, Img.Ptr() + Second);
  }
  for (const Bytes *Cut : {&CutInData, &SignatureErased, &SignatureTorn}) {
    SCOPED_TRACE(Cut == &CutInData ? "cut in its data" : Cut == &SignatureTorn ? "signature torn" : "signature erased");
    Bytes Img0 = Before;
    std::copy(Cut->begin(), Cut->end(), Img0.begin() + Second);
    Image Img(Img0);
    VarStore S = OpenOver(Img);
    EXPECT_EQ(Walk(S), (std::vector<std::u16string>{u"Kept"}));
    // Nothing is ever programmed over what the second cut left [S12].
    EXPECT_GE(S.FreePtr, Img.Ptr() + Second + Cut->size());
    // The next write lands at the free pointer and reads too (the GUID
    // index of its own image is kGuidA's here as well).
    const size_t Third = (size_t)(S.FreePtr - Img.Ptr());
    StoreImageBuilder Next(0x40);
    const size_t At = Next.Head(Var(u"Later", kGuidA, {3}));
    Bytes Later(Next.Image().begin() + At, Next.Image().begin() + Next.FreeOffset());
    Bytes Img1 = Img0;
    std::copy(Later.begin(), Later.end(), Img1.begin() + Third);
    Image Img2(Img1);
    VarStore S2 = OpenOver(Img2);
    EXPECT_EQ(Walk(S2), (std::vector<std::u16string>{u"Kept", u"Later"}));
  }
}

TEST(DamageContainment, UnfinishedRecordCoveringLaterRecordsNeverEndsAtTheFreePointer) {
  // A damaged record, then an unfinished one (signature erased) whose Size
  // runs over the records behind it and past the free pointer, so far that
  // it ends exactly where the next record appended at the free pointer will
  // end. Before that append its Size is not plausible; after it, it would
  // end at the new free pointer, and the walk would step over every record
  // in between, the appended one included. The verdict must not change.
  StoreImageBuilder B(0x800);
  B.Head(Var(u"Front", kGuidA, {1}));
  HeadSpec Damaged = Var(u"Damaged", kGuidA, {2});
  Damaged.Raw.Flags = 0xFF;
  B.Head(Damaged);
  HeadSpec Torn = Var(u"Torn", kGuidA, {3, 3, 3});
  Torn.Raw.Signature = false;
  size_t TornAt = B.Head(Torn);
  B.Head(Var(u"Second", kGuidA, {4}));
  B.Head(Var(u"Third", kGuidA, {5}));
  Bytes Before = B.Image();
  B.Head(Var(u"Appended", kGuidA, {6}));
  const uint16_t Covering = static_cast<uint16_t>(B.FreeOffset() - TornAt);
  sim::PutLe16(Before, TornAt + 4, Covering);
  sim::PutLe16(B.Image(), TornAt + 4, Covering);
  for (const Bytes *I0 : {&Before, &B.Image()}) {
    SCOPED_TRACE(I0 == &Before ? "before the append" : "after the append");
    Image Img(*I0);
    VarStore S = OpenOver(Img);
    std::vector<std::u16string> Want{u"Front", u"Second", u"Third"};
    if (I0 != &Before) Want.push_back(u"Appended");
    EXPECT_EQ(Walk(S), Want);
  }
}

TEST(DamageContainment, EnlargedSizeDoesNotSwallowTheRecordsBehind) {
  StoreImageBuilder B(0x400);
  size_t First = B.Head(Var(u"First", kGuidA, {1}));
  B.Head(Var(u"Second", kGuidA, {2}));
  B.Head(Var(u"Third", kGuidA, {3}));
  Bytes I0 = B.Image();
  I0[First + 5] = 0x01;  // Size + 256: over both records into the free space
  Image Img(I0);
  VarStore S = OpenOver(Img);
  EXPECT_EQ(Walk(S), (std::vector<std::u16string>{u"Second", u"Third"}));
  EXPECT_EQ(S.FreePtr, Img.Ptr() + B.FreeOffset());
}

TEST(DamageContainment, GarbageIsNeverFreeSpace) {
  // Programmed bytes behind the last record: the free pointer follows them,
  // and the record in front of them stays readable.
  StoreImageBuilder B(0x200);
  B.Head(Var(u"Kept", kGuidA, {9}));
  size_t Free = B.FreeOffset();
  Bytes I0 = B.Image();
  I0[Free + 40] = 0x00;
  Image Img(I0);
  VarStore S = OpenOver(Img);
  EXPECT_EQ(S.FreePtr, Img.Ptr() + Free + 41);
  EXPECT_EQ(Walk(S), (std::vector<std::u16string>{u"Kept"}));
  EXPECT_EQ(S.GuidCount, 1u);
}

TEST(DamageContainment, GuidCountCoversProgrammedEntriesWhoseUserIsDamaged) {
  StoreImageBuilder B(0x200);
  B.Head(Var(u"A", kGuidA, {1}));
  size_t Only = B.Head(Var(u"B", kGuidB, {2}));  // the only user of index 1
  Bytes I0 = B.Image();
  I0[Only] = 'X';  // its signature
  Image Img(I0);
  VarStore S = OpenOver(Img);
  EXPECT_EQ(S.GuidCount, 2u) << "entry 1 is programmed: nothing may be written over it";
  EXPECT_EQ(Walk(S), (std::vector<std::u16string>{u"A"}));
}

TEST(DamageContainment, ChainDoesNotFollowALinkIntoAnotherVariable) {
  StoreImageBuilder B(0x200);
  size_t A = B.Head(Var(u"A", kGuidA, {1}));
  B.Update(A, Upd({2}));
  size_t Other = B.Head(Var(u"Other", kGuidA, {3, 3, 3}));
  Bytes I0 = B.Image();
  // A's chain end is its update; its Next now points at Other's head.
  size_t Update = A + 14;
  sim::PutLe24(I0, Update + 6, static_cast<uint32_t>(Other - Update));
  Image Img(I0);
  VarStore S = OpenOver(Img);
  UINTN NameSize = 0;
  VarRecord *H = FindVariableInStore(u"A", &kGuidA, &S, &NameSize);
  ASSERT_NE(H, nullptr);
  EXPECT_EQ(FindChainEnd(H, &S), Img.Ptr() + Update);
  UINTN Size = 0;
  UINT8 *Data = GetRecordData(H, NameSize, &S, &Size);
  ASSERT_NE(Data, nullptr);
  EXPECT_EQ(Bytes(Data, Data + Size), (Bytes{2}));
}

TEST(DamageContainment, TornHeaderWithARecordBehindItIsSteppedOver) {
  // A power cut tore a header inside its Size field; after the restart the
  // next record was written right behind the torn bytes.
  StoreImageBuilder B(0x200);
  B.Head(Var(u"Before", kGuidA, {1}));
  B.Raw({0xFF, 0xFF, 0xFF, 0xFF, 0x9D});
  B.Head(Var(u"Behind", kGuidA, {2}));
  Image Img(B.Image());
  VarStore S = OpenOver(Img);
  EXPECT_EQ(Walk(S), (std::vector<std::u16string>{u"Before", u"Behind"}));
  EXPECT_EQ(S.FreePtr, Img.Ptr() + B.FreeOffset());
}

// A head whose name runs into its extended header has no value that can be
// located: it is not handed out by the enumeration (a rebuild copies the
// store name by name and would fail on it every time).
TEST(DamageContainment, VariableWithoutALocatableValueIsNotEnumerated) {
  StoreImageBuilder B(0x300);
  HeadSpec A = Var(u"AuthVar", kGuidA, {1, 2, 3, 4, 5});
  A.Auth = sim::AuthSpec{};
  size_t At = B.Head(A);
  B.Head(Var(u"Plain", kGuidA, {6}));
  Bytes I0 = B.Image();
  I0[At + 11 + 7] = 0x40;  // the name's terminator: the name now ends inside the extended header
  Image Img(I0);
  VarStore S = OpenOver(Img);
  std::vector<std::u16string> Names;
  CHAR16 Name[128] = {0};
  EFI_GUID G{};
  for (;;) {
    UINTN Size = sizeof(Name);
    if (GetNextNameInStore(&Size, Name, &G, &S) != EFI_SUCCESS) break;
    Names.push_back(Name);
  }
  EXPECT_EQ(Names, (std::vector<std::u16string>{u"Plain"}));
}

}  // namespace
}  // namespace storetest
