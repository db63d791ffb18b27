// Walking one store: records, chains, names, GUIDs and the single-store
// GetVariable/GetNextVariableName steps.
#include "store_fixture.h"

namespace storetest {
namespace {

// Each test lays records into an image with StoreImageBuilder, opens it through OpenOver as a
// VarStore, and compares what the navigation calls return with the offsets the builder handed out.
// Lookups go by name and GUID to a head record and then along its update chain to the value, while
// enumeration steps from head to head in address order. FreePtr, GuidCount, FirstRecord and
// LastEnumerated in the VarStore are state that opening, scanning or walking leaves behind, so
// they are checked too. DataOf reads a value through a 64 KiB buffer and returns empty bytes on an
// error, so a test that must tell a failure from an empty value passes Status.
Bytes DataOf(VarStore &S, const std::u16string &Name, const EFI_GUID &Guid, EFI_STATUS *Status = nullptr) {
  UINTN Size = 0x10000;
  Bytes Buf(Size);
  EFI_STATUS St = GetVariableFromStore(Name.c_str(), &Guid, nullptr, &Size, Buf.data(), &S, nullptr);
  if (Status) *Status = St;
  if (EFI_ERROR(St)) return {};
  Buf.resize(Size);
  return Buf;
}

// One damaged byte in the first record costs that record only: the walk
// resumes at the next record, and the free pointer stays behind the last one.
TEST(Navigation, DamagedFirstRecordCostsOnlyItself) {
  StoreImageBuilder B(0x200);
  HeadSpec Bad = Var(u"Bad", kGuidA, {1});
  Bad.Raw.Size = 0xFFFF;  // reads as erased space
  B.Head(Bad);
  size_t Good = B.Head(Var(u"Good", kGuidA, {2}));
  Image Img(B.Image());
  VarStore S = OpenOver(Img);
  EXPECT_EQ(FirstVariable(&S), Img.Ptr() + Good);
  EXPECT_EQ(S.FreePtr, Img.Ptr() + B.FreeOffset());
  // The count is the highest GUID index in use plus one. "Good" refers to entry 0, which gives 1
  // without any help from the damaged record.
  EXPECT_EQ(S.GuidCount, 1u);
  EXPECT_EQ(DataOf(S, u"Good", kGuidA), (Bytes{2}));
  EFI_STATUS St;
  DataOf(S, u"Bad", kGuidA, &St);
  EXPECT_EQ(St, EFI_NOT_FOUND);
}

TEST(Navigation, WalkStepsOverUnfinishedAndDamagedRecordsAndResumesBehindABadSize) {
  StoreImageBuilder B(0x400);
  B.Head(Var(u"One", kGuidA, {1}));
  HeadSpec Unsigned = Var(u"Half", kGuidA, {2});
  // Without its signature the record counts as unfinished. Its size is still plausible, so the
  // walk can step over it to the next one.
  Unsigned.Raw.Signature = false;
  B.Head(Unsigned);
  HeadSpec BadSum = Var(u"Sum", kGuidA, {3});
  BadSum.Raw.Checksum = true;
  // A live record with a wrong checksum is not well formed, so "Sum" must be missing from the
  // names while the records behind it stay reachable.
  BadSum.Raw.CorruptChecksum = true;
  B.Head(BadSum);
  HeadSpec BackNext = Var(u"Back", kGuidA, {4});
  // The record takes 17 bytes (10 header, 1 GUID index, 5 name, 1 data), so a Next of 3 would land
  // inside the record itself.
  BackNext.Raw.Next = 3;
  B.Head(BackNext);
  size_t Two = B.Head(Var(u"Two", kGuidA, {5}));
  HeadSpec Tail = Var(u"Tail", kGuidA, {6});
  Tail.Raw.Size = 5;  // implausible: the walk resumes at the next record
  B.Head(Tail);
  B.Head(Var(u"Behind", kGuidA, {7}));
  Image Img(B.Image());
  VarStore S = OpenOver(Img);
  std::vector<std::u16string> Names;
  for (VarRecord *R = FirstVariable(&S); R; R = NextVariable(R, &S)) {
    CHAR16 Name[32];
    // Size goes in as the buffer's byte count and comes back as the name's byte count. It has to
    // be set again for each record, or a short name would shrink the room for the next one.
    UINTN Size = sizeof(Name);
    EFI_GUID G;
    ASSERT_EQ(GetRecordName(R, Name, &Size, &G, &S, FALSE), EFI_SUCCESS);
    Names.push_back(Name);
  }
  // "Back" has a Next that points backwards, as a torn link leaves it: the
  // record itself is intact and stays a variable whose chain ends at it.
  EXPECT_EQ(Names, (std::vector<std::u16string>{u"One", u"Back", u"Two", u"Behind"}));
  // The free pointer follows the last record, so nothing is written over
  // the damaged one.
  EXPECT_EQ(S.FreePtr, Img.Ptr() + B.FreeOffset());
  // Holds even if the builder's own free offset were wrong: the pointer must at least have passed
  // "Two", the last good record in front of the damaged size.
  EXPECT_GT(S.FreePtr, Img.Ptr() + Two);
}

TEST(Navigation, DeletedHeadBeforeLiveHeadOfTheSameName) {
  StoreImageBuilder B(0x200);
  size_t Old = B.Head(Var(u"Lang", kGuidA, {'e', 'n'}));
  // The deleted head stays in the image at the lower address. A lookup that ignored the deletion
  // would meet it first and return "en".
  B.Delete(Old);
  size_t New = B.Head(Var(u"Lang", kGuidA, {'f', 'r'}));
  Image Img(B.Image());
  VarStore S = OpenOver(Img);
  EXPECT_EQ(S.FirstRecord, Img.Ptr() + New) << "walks start at the first live head";
  EXPECT_EQ(FindVariableInStore(u"Lang", &kGuidA, &S, nullptr), Img.Ptr() + New);
  EXPECT_EQ(DataOf(S, u"Lang", kGuidA), (Bytes{'f', 'r'}));
}

// Tail receives the builder and the offset of a head that already holds {1}, and appends updates
// to it. Expected is the value read back, so {1} there means the head's own data is still current.
struct ChainCase {
  const char *What;
  std::function<void(StoreImageBuilder &, size_t Head)> Tail;
  Bytes Expected;
};

TEST(Navigation, ChainEndsAtTheLastGoodRecord) {
  const ChainCase Cases[] = {
      {"two updates", [](StoreImageBuilder &B, size_t H) {
         // Each update carries the whole value, not a change to the previous one: after {2} and
         // {3, 3} the result is {3, 3}, with nothing merged.
         B.Update(H, Upd({2}));
         B.Update(H, Upd({3, 3}));
       },
       {3, 3}},
      {"second update unsigned", [](StoreImageBuilder &B, size_t H) {
         B.Update(H, Upd({2}));
         UpdateSpec U = Upd({3});
         // The link to this update is in place but the record has no signature, as when a write
         // stops halfway. The chain then ends one record earlier, at {2}.
         U.Raw.Signature = false;
         B.Update(H, U);
       },
       {2}},
      {"second update with a bad checksum", [](StoreImageBuilder &B, size_t H) {
         B.Update(H, Upd({2}));
         UpdateSpec U = Upd({3});
         U.Raw.Checksum = true;
         // The second update is complete and linked, yet its checksum does not match, so the value
         // falls back to the first update.
         U.Raw.CorruptChecksum = true;
         B.Update(H, U);
       },
       {2}},
      {"update written but not linked", [](StoreImageBuilder &B, size_t H) {
         UpdateSpec U = Upd({9});
         // The update's bytes are in the store, but no Next leads to them. The head therefore
         // remains the end of its own chain and {1} stays the value.
         U.Link = false;
         B.Update(H, U);
       },
       {1}},
      {"checksummed update", [](StoreImageBuilder &B, size_t H) {
         UpdateSpec U = Upd({4, 5, 6});
         // The checksum is kept in an extended header behind the data. Exactly three bytes must
         // come back, with none of that header among them.
         U.Raw.Checksum = true;
         B.Update(H, U);
       },
       {4, 5, 6}},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.What);
    StoreImageBuilder B(0x200);
    size_t H = B.Head(Var(u"V", kGuidA, {1}));
    C.Tail(B, H);
    Image Img(B.Image());
    VarStore S = OpenOver(Img);
    EXPECT_EQ(DataOf(S, u"V", kGuidA), C.Expected);
  }
}

TEST(Navigation, AuthenticatedDataExcludesTheExtendedHeader) {
  StoreImageBuilder B(0x400);
  HeadSpec H = Var(u"db", kGuidA, {1, 1, 1, 1});
  H.Auth = sim::AuthSpec{0x20, 1, {}};
  size_t Head = B.Head(H);
  UpdateSpec U1 = Upd({2, 2});
  // The first AuthSpec member holds the attribute bits and the second the counter. Each update
  // gets its own counter, so the value read below shows which record the header came from.
  U1.Auth = sim::AuthSpec{0, 2, {}};
  B.Update(Head, U1);
  UpdateSpec U2 = Upd({3, 3, 3});
  U2.Auth = sim::AuthSpec{0, 3, {}};
  size_t Last = B.Update(Head, U2);
  Image Img(B.Image());
  VarStore S = OpenOver(Img);
  // The last update is 24 bytes long: 10 header, 3 data and 11 extended header. Data size is 24 -
  // 10 - 11 = 3; forgetting the extended header would return 14 bytes.
  EXPECT_EQ(DataOf(S, u"db", kGuidA), (Bytes{3, 3, 3}));
  UINTN Ext = 0;
  UINT8 *E = GetRecordExtHeader(Img.Ptr() + Last, &S, &Ext);
  ASSERT_NE(E, nullptr);
  // 11 is one flags byte, the 8-byte counter and the 2-byte size field at the end, which is why
  // the counter is read from E + 1.
  EXPECT_EQ(Ext, 11u);
  EXPECT_EQ(ReadLe64(E + 1), 3u) << "AuthCounter of the chain end";
  // Head alone: 43-byte extended header excluded too.
  StoreImageBuilder B2(0x200);
  // The head's extended header is 32 bytes longer than that of an update (43 against 11), so a
  // fixed length for both would cut the data wrongly.
  B2.Head(H);
  Image Img2(B2.Image());
  VarStore S2 = OpenOver(Img2);
  EXPECT_EQ(DataOf(S2, u"db", kGuidA), (Bytes{1, 1, 1, 1}));
}

TEST(Navigation, NameFormsAndExactComparison) {
  StoreImageBuilder B(0x400);
  size_t A = B.Head(Var(u"A", kGuidA, {1}));
  size_t W = B.Head(Var(u"\u0100B", kGuidA, {2}));  // one unit >= 0x100: whole name UTF-16
  size_t Z = B.Head(Var(u"x\u00E9", kGuidA, {3}));  // below 0x100: one byte per unit
  B.Head(Var(u"boot", kGuidA, {4}));
  Image Img(B.Image());
  VarStore S = OpenOver(Img);
  EXPECT_TRUE(RecordFlags(Img.Ptr() + A) & NVAR_FLAG_ASCII_NAME);
  EXPECT_FALSE(RecordFlags(Img.Ptr() + W) & NVAR_FLAG_ASCII_NAME);
  EXPECT_TRUE(RecordFlags(Img.Ptr() + Z) & NVAR_FLAG_ASCII_NAME);
  // NameSize is the stored length in bytes with its terminator, so it depends on the form: "boot"
  // takes 4 + 1 = 5, while the two-unit UTF-16 name takes (2 + 1) * 2 = 6. The misses cover letter
  // case, a foreign GUID, and a name that is longer or shorter than the stored one.
  struct {
    std::u16string Name;
    EFI_GUID Guid;
    bool Found;
    UINTN NameSize;
  } Cases[] = {
      {u"A", kGuidA, true, 2},       {u"a", kGuidA, false, 0},         {u"A", kGuidB, false, 0},
      {u"AB", kGuidA, false, 0},     {u"\u0100B", kGuidA, true, 6},    {u"\u0100", kGuidA, false, 0},
      {u"x\u00E9", kGuidA, true, 3}, {u"Boot", kGuidA, false, 0},      {u"boot", kGuidA, true, 5},
      {u"", kGuidA, false, 0},
  };
  for (const auto &C : Cases) {
    UINTN NameSize = 0;
    VarRecord *R = FindVariableInStore(C.Name.c_str(), &C.Guid, &S, &NameSize);
    EXPECT_EQ(R != nullptr, C.Found) << std::string(C.Name.begin(), C.Name.end());
    if (R) EXPECT_EQ(NameSize, C.NameSize);
  }
}

TEST(Navigation, FullGuidRecordsAndThe257thGuid) {
  StoreImageBuilder B(0x8000);
  // Every variable is called "G", so the GUID alone tells them apart. The store has ample room:
  // 256 records of 14 bytes and 256 table entries of 16 bytes take 7680 of 32768 bytes.
  for (uint32_t I = 0; I < 256; I++) B.Head(Var(u"G", NumberedGuid(I), {uint8_t(I)}));
  // A one-byte index reaches entries 0 to 255 only, so this variable has to carry its 16-byte GUID
  // inside the record.
  size_t Full = B.Head(Var(u"G", NumberedGuid(256), {0xEE}));
  EXPECT_EQ(B.GuidCount(), 256u) << "the table stays at 256 entries";
  Image Img(B.Image());
  VarStore S = OpenOver(Img);
  EXPECT_TRUE(RecordFlags(Img.Ptr() + Full) & NVAR_FLAG_GUID);
  EXPECT_EQ(S.GuidCount, 256u);
  // Samples both ends of the index range. Index 255 is stored as 0xFF, the same byte as erased
  // flash, and must still resolve as an ordinary index.
  for (uint32_t I : {0u, 1u, 200u, 255u}) EXPECT_EQ(DataOf(S, u"G", NumberedGuid(I)), Bytes{uint8_t(I)}) << I;
  EXPECT_EQ(DataOf(S, u"G", NumberedGuid(256)), Bytes{0xEE});
  EFI_GUID G;
  ASSERT_TRUE(GetRecordGuid(Img.Ptr() + Full, &S, &G));
  EFI_GUID Want = NumberedGuid(256);
  EXPECT_TRUE(GuidEqual(&G, &Want));
}

// The count is worked out from the records, because the table itself holds no count. Too low a
// result would leave entries that records still refer to outside the known table.
TEST(Navigation, GuidCountFromRecords) {
  struct {
    const char *What;
    std::function<void(StoreImageBuilder &)> Build;
    UINT16 Count;
  } Cases[] = {
      {"empty store", [](StoreImageBuilder &) {}, 0},
      {"only full GUIDs", [](StoreImageBuilder &B) {
         HeadSpec H = Var(u"F", kGuidA, {1});
         // The GUID sits in the record and no index is used, yet the expected count is 1; zero is
         // expected only for the store without records.
         H.Guids = sim::GuidForm::Full;
         B.Head(H);
       },
       1},
      {"highest index counts, deleted heads included", [](StoreImageBuilder &B) {
         B.Head(Var(u"A", kGuidA, {1}));
         B.Head(Var(u"B", kGuidB, {1}));
         size_t C = B.Head(Var(u"C", kGuidC, {1}));
         // C is the only record with index 2. Deleting it must not lower the count, so the result
         // stays 2 + 1 = 3, even though the last record goes back to index 0.
         B.Delete(C);
         B.Head(Var(u"D", kGuidA, {1}));
       },
       3},
      {"a deleted head in front of the first live one", [](StoreImageBuilder &B) {
         // Takes entry 0 for kGuidA, so X gets index 1. After the deletion the live Y uses index 0
         // only, and a scan that began at the first live head would count 1 instead of 2.
         B.AddGuid(kGuidA);
         size_t X = B.Head(Var(u"X", kGuidB, {1}));
         B.Delete(X);
         B.Head(Var(u"Y", kGuidA, {1}));
       },
       2},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.What);
    StoreImageBuilder B(0x400);
    C.Build(B);
    Image Img(B.Image());
    VarStore S = OpenOver(Img);
    EXPECT_EQ(S.GuidCount, C.Count);
  }
}

TEST(Navigation, StoreWithOnlyDeletedRecords) {
  StoreImageBuilder B(0x200);
  size_t A = B.Head(Var(u"A", kGuidA, {1}));
  size_t Bb = B.Head(Var(u"B", kGuidA, {1}));
  B.Delete(A);
  B.Delete(Bb);
  Image Img(B.Image());
  VarStore S = OpenOver(Img);
  EXPECT_EQ(FirstVariable(&S), nullptr);
  EXPECT_EQ(S.FreePtr, Img.Ptr() + B.FreeOffset()) << "free pointer after the last deleted record";
  // 10 header bytes, 1 GUID index, 2 for the name "B" with its terminator and 1 data byte. A
  // deleted record counts as the last record like a live one.
  EXPECT_EQ(S.LastRecordSize, 14u);
}

TEST(Navigation, GetVariableFromStoreSizes) {
  StoreImageBuilder B(0x200);
  B.Head(Var(u"Four", kGuidA, {1, 2, 3, 4}));
  Image Img(B.Image());
  VarStore S = OpenOver(Img);
  uint8_t Buf[8];
  // Size is both input and output. A size that is too small wins over a missing buffer, so {0, no
  // buffer} works as a size query and returns 4. With size 5 the data would fit, which makes the
  // null buffer an invalid parameter and leaves Size at 5.
  struct {
    UINTN Size;
    bool WithBuffer;
    EFI_STATUS Status;
    UINTN SizeAfter;
  } Cases[] = {
      {0, false, EFI_BUFFER_TOO_SMALL, 4}, {0, true, EFI_BUFFER_TOO_SMALL, 4}, {5, false, EFI_INVALID_PARAMETER, 5},
      {3, true, EFI_BUFFER_TOO_SMALL, 4},  {4, true, EFI_SUCCESS, 4},          {8, true, EFI_SUCCESS, 4},
  };
  for (const auto &C : Cases) {
    UINTN Size = C.Size;
    UINT32 Attr = 0;
    EFI_STATUS St = GetVariableFromStore(u"Four", &kGuidA, &Attr, &Size, C.WithBuffer ? Buf : nullptr, &S, nullptr);
    EXPECT_EQ(St, C.Status) << C.Size << C.WithBuffer;
    EXPECT_EQ(Size, C.SizeAfter);
    // 0x07 is non-volatile (1), boot-service (2) and runtime access (4). A caller that only asks
    // for the size can thus learn the attributes in the same call.
    if (St != EFI_INVALID_PARAMETER) EXPECT_EQ(Attr, 0x07u) << "attributes filled even when too small";
  }
  UINTN Size = 8;
  EXPECT_EQ(GetVariableFromStore(u"Five", &kGuidA, nullptr, &Size, Buf, &S, nullptr), EFI_NOT_FOUND);
  // Attributes may be null, as the call above shows, but the GUID and the size pointer may not,
  // even when the name exists.
  EXPECT_EQ(GetVariableFromStore(u"Four", nullptr, nullptr, &Size, Buf, &S, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetVariableFromStore(u"Four", &kGuidA, nullptr, nullptr, Buf, &S, nullptr), EFI_INVALID_PARAMETER);
}

TEST(Navigation, GetRecordNameSizesAndForms) {
  StoreImageBuilder B(0x200);
  size_t Ascii = B.Head(Var(u"BootNext", kGuidA, {1}));
  size_t Wide = B.Head(Var(u"\u4E2D\u6587", kGuidB, {1}));
  Image Img(B.Image());
  VarStore S = OpenOver(Img);
  CHAR16 Name[16];
  EFI_GUID G;
  UINTN Size = 4;
  EXPECT_EQ(GetRecordName(Img.Ptr() + Ascii, Name, &Size, &G, &S, FALSE), EFI_BUFFER_TOO_SMALL);
  // Sizes are in bytes of the UTF-16 output, not of the stored form: (8 + 1) * 2 = 18, although
  // the store holds only 9 bytes for this name.
  EXPECT_EQ(Size, 18u) << "8 one-byte characters come out as UTF-16";
  // Size still holds the 18 from the failed call, so this also proves that the reported size is
  // exactly enough.
  EXPECT_EQ(GetRecordName(Img.Ptr() + Ascii, Name, &Size, &G, &S, FALSE), EFI_SUCCESS);
  EXPECT_EQ(ToU16(Name), u"BootNext");
  EXPECT_TRUE(GuidEqual(&G, &kGuidA));
  // A successful call remembers the record in the store, as the starting hint for the next
  // enumeration step.
  EXPECT_EQ(S.LastEnumerated, Img.Ptr() + Ascii);
  Size = sizeof(Name);
  EXPECT_EQ(GetRecordName(Img.Ptr() + Wide, Name, &Size, &G, &S, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Size, 6u);
  EXPECT_EQ(ToU16(Name), u"\u4E2D\u6587");
  EXPECT_TRUE(GuidEqual(&G, &kGuidB));
}

TEST(Navigation, GetRecordNameMovesPastAnUnterminatedName) {
  // A 14-byte head whose one-byte name "Bro" has no terminator inside it.
  StoreImageBuilder C(0x200);
  // Size is 14, Next is erased, the flags are 0x83 and the GUID index is 0. The name starts at
  // offset 11, and its three letters fill the record up to its last byte.
  C.Raw({'N', 'V', 'A', 'R', 14, 0, 0xFF, 0xFF, 0xFF, 0x83, 0x00, 'B', 'r', 'o'});
  C.Head(Var(u"Next", kGuidA, {1}, false));
  C.Head(Var(u"Rt", kGuidA, {1}, true));
  Image Img(C.Image());
  VarStore S = OpenOver(Img);
  CHAR16 Name[16];
  EFI_GUID G;
  UINTN Size = sizeof(Name);
  // The call is given the damaged record but delivers the name of the next usable one, so a caller
  // must not assume that the result belongs to the record it passed.
  EXPECT_EQ(GetRecordName(Img.Ptr(), Name, &Size, &G, &S, FALSE), EFI_SUCCESS);
  EXPECT_EQ(ToU16(Name), u"Next");
  Size = sizeof(Name);
  EXPECT_EQ(GetRecordName(Img.Ptr(), Name, &Size, &G, &S, TRUE), EFI_SUCCESS);
  EXPECT_EQ(ToU16(Name), u"Rt") << "runtime-only skips the boot-service variable";
}

TEST(Navigation, FindNextInStoreSteps) {
  StoreImageBuilder B(0x200);
  size_t A = B.Head(Var(u"A", kGuidA, {1}, true));
  size_t Bs = B.Head(Var(u"B", kGuidA, {1}, false));
  size_t C = B.Head(Var(u"C", kGuidA, {1}, true));
  Image Img(B.Image());
  VarStore S = OpenOver(Img);
  VarRecord *R = nullptr;
  // An empty name starts the enumeration and yields the first variable.
  EXPECT_EQ(FindNextInStore(u"", &kGuidA, &S, FALSE, &R), EFI_SUCCESS);
  EXPECT_EQ(R, Img.Ptr() + A);
  EXPECT_EQ(FindNextInStore(u"A", &kGuidA, &S, FALSE, &R), EFI_SUCCESS);
  EXPECT_EQ(R, Img.Ptr() + Bs);
  EXPECT_EQ(FindNextInStore(u"A", &kGuidA, &S, TRUE, &R), EFI_SUCCESS);
  EXPECT_EQ(R, Img.Ptr() + C) << "runtime-only skips B";
  EXPECT_EQ(FindNextInStore(u"B", &kGuidA, &S, TRUE, &R), EFI_INVALID_PARAMETER)
      << "a boot-service name is unknown to a runtime-only walk";
  EXPECT_EQ(FindNextInStore(u"Q", &kGuidA, &S, FALSE, &R), EFI_INVALID_PARAMETER) << "not EFI_NOT_FOUND";
  // The name exists, but only under kGuidA. Name and GUID must both match for a step to continue
  // from a variable.
  EXPECT_EQ(FindNextInStore(u"A", &kGuidB, &S, FALSE, &R), EFI_INVALID_PARAMETER);
  // Plants the hint on the last record. Reaching the end must clear it, so that a later
  // enumeration does not start from a finished one.
  S.LastEnumerated = Img.Ptr() + C;
  EXPECT_EQ(FindNextInStore(u"C", &kGuidA, &S, FALSE, &R), EFI_NOT_FOUND);
  EXPECT_EQ(S.LastEnumerated, nullptr);
  EXPECT_EQ(FindNextInStore(u"A", nullptr, &S, FALSE, &R), EFI_INVALID_PARAMETER);
}

TEST(Navigation, StaleEnumerationHintCostsOnlyASearch) {
  StoreImageBuilder B(0x200);
  B.Head(Var(u"A", kGuidA, {1}));
  size_t Bs = B.Head(Var(u"B", kGuidA, {1}));
  size_t C = B.Head(Var(u"C", kGuidA, {1}));
  Image Img(B.Image());
  VarStore S = OpenOver(Img);
  // The hints are a real record that is not "A", an address inside the first record, one too close
  // to the image end for a 10-byte header, and one outside the image. Each must be checked before
  // it is read, and then give way to a search by name.
  VarRecord *Hints[] = {Img.Ptr() + C, Img.Ptr() + 3, Img.Ptr() + Img.Size - 4, Img.Ptr() + Img.Size + 64};
  for (VarRecord *Hint : Hints) {
    S.LastEnumerated = Hint;
    VarRecord *R = nullptr;
    EXPECT_EQ(FindNextInStore(u"A", &kGuidA, &S, FALSE, &R), EFI_SUCCESS);
    EXPECT_EQ(R, Img.Ptr() + Bs);
  }
}

TEST(Navigation, GetNextNameInStoreListsInAddressOrder) {
  StoreImageBuilder B(0x400);
  B.Head(Var(u"Zeta", kGuidA, {1}));
  size_t D = B.Head(Var(u"Alpha", kGuidB, {1}));
  B.Head(Var(u"Mid", kGuidA, {1}));
  // The first "Alpha" is deleted before the second is added. The variable must be listed once, at
  // the position of its new head behind "Mid".
  B.Delete(D);
  B.Head(Var(u"Alpha", kGuidB, {2}));
  Image Img(B.Image());
  VarStore S = OpenOver(Img);
  // The empty name starts the listing. After that, Name and G carry the position from call to call
  // and must not be changed in the loop; only Size is set afresh.
  CHAR16 Name[32] = {0};
  EFI_GUID G{};
  std::vector<std::u16string> Seen;
  for (;;) {
    UINTN Size = sizeof(Name);
    EFI_STATUS St = GetNextNameInStore(&Size, Name, &G, &S);
    if (St == EFI_NOT_FOUND) break;
    ASSERT_EQ(St, EFI_SUCCESS);
    Seen.push_back(Name);
  }
  EXPECT_EQ(Seen, (std::vector<std::u16string>{u"Zeta", u"Mid", u"Alpha"}));
}

TEST(Navigation, SameVariable) {
  StoreImageBuilder NvB(0x200), VolB(0x200), Other(0x200);
  // This pushes kGuidA to index 1 here, while it has index 0 in the other stores. Comparing raw
  // index bytes would call the same variable different.
  Other.AddGuid(kGuidB);  // the same GUID at another index in another store
  size_t N = NvB.Head(Var(u"Var", kGuidA, {1}));
  size_t N2 = NvB.Head(Var(u"var", kGuidA, {1}));
  size_t Vv = VolB.Head(Var(u"Var", kGuidA, {1}));
  size_t O = Other.Head(Var(u"Var", kGuidA, {2}));
  HeadSpec Full = Var(u"Var", kGuidA, {3});
  Full.Guids = sim::GuidForm::Full;
  size_t OF = Other.Head(Full);
  Image INv(NvB.Image()), IVol(VolB.Image()), IO(Other.Image());
  // Store flags of 0 make Vol volatile. That alone separates its "Var" from the non-volatile one,
  // since name and GUID are equal. The data bytes differ between the stores and play no part in
  // the comparison.
  VarStore Nv = OpenOver(INv), Vol = OpenOver(IVol, 0, 0), Ot = OpenOver(IO, 0, STORE_FLAGS_DEFAULT_STORE);
  EXPECT_FALSE(SameVariable(INv.Ptr() + N, &Nv, IVol.Ptr() + Vv, &Vol)) << "volatile vs non-volatile";
  EXPECT_FALSE(SameVariable(INv.Ptr() + N, &Nv, INv.Ptr() + N2, &Nv)) << "letter case";
  EXPECT_TRUE(SameVariable(INv.Ptr() + N, &Nv, IO.Ptr() + O, &Ot)) << "GUIDs resolved per store";
  EXPECT_TRUE(SameVariable(INv.Ptr() + N, &Nv, IO.Ptr() + OF, &Ot)) << "index vs full GUID";
}

// Records whose parts run to the very end of the image: every read must stay
// inside (ASan checks the exactly-sized buffers).
TEST(Navigation, NoReadPastTheStoreEnd) {
  // In the second case three bytes are left for the name, one and a half UTF-16 units. In the
  // third only 6 of the 16 GUID bytes exist. In the last, a 4-byte extended header in a 16-byte
  // record starts at offset 12, where the name's terminator lies.
  struct {
    const char *What;
    Bytes Tail;  // the last bytes of the image: one record ending exactly at the end
  } Cases[] = {
      {"one-byte name without terminator", {'N', 'V', 'A', 'R', 14, 0, 0xFF, 0xFF, 0xFF, 0x83, 0, 'A', 'B', 'C'}},
      {"UTF-16 name, odd byte left", {'N', 'V', 'A', 'R', 14, 0, 0xFF, 0xFF, 0xFF, 0x81, 0, 'A', 0, 'B'}},
      {"full GUID cut short", {'N', 'V', 'A', 'R', 16, 0, 0xFF, 0xFF, 0xFF, 0x87, 1, 2, 3, 4, 5, 6}},
      {"name fits, ext header reaches over the name",
       {'N', 'V', 'A', 'R', 16, 0, 0xFF, 0xFF, 0xFF, 0x93, 0, 'A', 0, 0x00, 4, 0}},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.What);
    // No GUID table entries: the record ends exactly at the image end.
    Image Img(C.Tail);
    // The store is set up by hand over the bare record. OpenStore has to come before ScanStore,
    // which works on the opened store.
    VarStore S{};
    S.StoreBase = Img.Ptr();
    S.StoreSize = Img.Size;
    OpenStore(&S);
    ScanStore(&S);
    EXPECT_EQ(FindVariableInStore(u"A", &kGuidA, &S, nullptr), nullptr);
    EXPECT_EQ(FindVariableInStore(u"ABC", &kGuidA, &S, nullptr), nullptr);
    CHAR16 Name[16];
    UINTN Size = sizeof(Name);
    EFI_GUID G;
    // The results of these two calls are left unchecked on purpose: they are made for the reads
    // they perform at the image end.
    GetRecordName(Img.Ptr(), Name, &Size, &G, &S, FALSE);
    SameVariable(Img.Ptr(), &S, Img.Ptr(), &S);
    UINTN DataSize = 0;
    UINTN NameSize = 0;
    // The header fields of all four records are valid, so this test accepts them. Passing it says
    // nothing about the GUID and name behind the header, whose bounds the other functions must
    // check themselves.
    EXPECT_TRUE(IsRecordWellFormed(Img.Ptr(), &S));
    if (GetStoredNameSize(Img.Ptr(), &S, &NameSize)) {
      // In the overlapping case the name ends at offset 13 but the extended header starts at 12.
      // The data size would be -1, which wraps to a huge unsigned number unless it is caught.
      EXPECT_EQ(GetRecordData(Img.Ptr(), NameSize, &S, &DataSize), nullptr)
          << "parts that overlap leave no data";
    }
  }
}

TEST(Navigation, EmptyStoredNamesAreNotEnumerated) {
  // An empty name handed out would restart the enumeration when passed back:
  // a walk over such a store would never end. Both stored forms.
  for (sim::NameForm Form : {sim::NameForm::Ascii, sim::NameForm::Utf16}) {
    StoreImageBuilder B(0x200);
    B.Head(Var(u"First", kGuidA, {1}));
    HeadSpec Empty = Var(u"", kGuidA, {2});
    Empty.Names = Form;
    B.Head(Empty);
    B.Head(Var(u"Last", kGuidA, {3}));
    Image Img(B.Image());
    VarStore S = OpenOver(Img);
    std::vector<std::u16string> Seen;
    CHAR16 Name[16] = {0};
    EFI_GUID G{};
    // The limit turns an endless enumeration into a failed comparison below instead of a hanging
    // test.
    for (int Guard = 0; Guard < 10; Guard++) {
      UINTN Size = sizeof(Name);
      if (GetNextNameInStore(&Size, Name, &G, &S) != EFI_SUCCESS) break;
      Seen.push_back(Name);
    }
    EXPECT_EQ(Seen, (std::vector<std::u16string>{u"First", u"Last"}));
    EXPECT_EQ(DataOf(S, u"", kGuidA), Bytes{2}) << "still readable by its (empty) name";
  }
}

TEST(Navigation, GuidIndexBeyondASmallStoreIsUnresolved) {
  // A default store of 40 bytes whose record names GUID index 3: the entry
  // would lie in front of the store.
  StoreImageBuilder B(40);
  HeadSpec H = Var(u"X", kGuidA, {1});
  // Entries are counted back from the store end, 16 bytes each, so entry 3 would start at 40 - 4 *
  // 16 = -24, which is 24 bytes before the store.
  H.GuidIndex = 3;
  B.Head(H);
  Image Img(B.Image());
  VarStore S = OpenOver(Img, 0, STORE_FLAGS_DEFAULT_STORE, false);
  // The record itself is well formed and is still walked. Only the steps that need its GUID fail.
  EXPECT_NE(FirstVariable(&S), nullptr);
  EXPECT_EQ(FindVariableInStore(u"X", &kGuidA, &S, nullptr), nullptr);
  EFI_GUID G;
  EXPECT_FALSE(GetRecordGuid(FirstVariable(&S), &S, &G));
  CHAR16 Name[8];
  UINTN Size = sizeof(Name);
  // With its GUID unresolved the record is passed over like one with a broken name, and no other
  // record follows, hence EFI_NOT_FOUND.
  EXPECT_EQ(GetRecordName(FirstVariable(&S), Name, &Size, &G, &S, FALSE), EFI_NOT_FOUND);
}

}  // namespace
}  // namespace storetest
