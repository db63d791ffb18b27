// The NVRAM area header, the well-formed test and the record layout, on
// images laid out byte by byte.
#include "store_fixture.h"

namespace storetest {
namespace {

struct FvCase {
  const char *What;
  sim::NvramAreaOptions Options;
  std::optional<uint32_t> Signature;
  size_t AreaSize;
  uint32_t Expected;
};

TEST(FvHeaderLength, HeaderAndExtensionBounds) {
  sim::NvramAreaOptions Plain;
  auto Ext = [](uint16_t Off, uint32_t Size) {
    sim::NvramAreaOptions O;
    O.ExtHeaderOffset = Off;
    O.ExtHeaderSize = Size;
    return O;
  };
  sim::NvramAreaOptions Hl;
  Hl.HeaderLength = 0x50;
  const FvCase Cases[] = {
      {"no extension header", Plain, {}, 0x1000, 72},
      {"extension at 72, size 20", Ext(72, 20), {}, 0x1000, 96},
      {"extension size rounded up to 8", Ext(72, 21), {}, 0x1000, 96},
      {"extension at the highest offset", Ext(212, 20), {}, 0x1000, 232},
      {"extension at 214", Ext(214, 20), {}, 0x1000, 0},
      {"extension offset below 72", Ext(64, 20), {}, 0x1000, 0},
      {"extension size 160", Ext(72, 160), {}, 0x1000, 232},
      {"extension size 164", Ext(72, 164), {}, 0x1000, 0},
      {"extension size 19", Ext(72, 19), {}, 0x1000, 0},
      {"header length not 72", Hl, {}, 0x1000, 0},
      {"signature not _FVH", Plain, 0x4856465E, 0x1000, 0},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.What);
    Bytes Area = StoreImageBuilder::NvramArea(C.AreaSize, C.Options).Image();
    if (C.Signature) sim::PutLe32(Area, 40, *C.Signature);
    Image Img(Area);
    EXPECT_EQ(FvHeaderLength(Img.Ptr(), Img.Size), C.Expected);
  }
}

TEST(FvHeaderLength, NeverReadsPastAShortArea) {
  // The header announces an extension header (and an FFS header behind it)
  // that the buffer cannot hold: no usable header, and no read outside it.
  sim::NvramAreaOptions O;
  O.ExtHeaderOffset = 200;
  O.ExtHeaderSize = 20;
  Bytes Full = StoreImageBuilder::NvramArea(0x1000, O).Image();
  for (size_t Size : {size_t(0), size_t(40), size_t(71), size_t(72), size_t(210), size_t(219), size_t(220),
                      size_t(247), size_t(248)}) {
    SCOPED_TRACE(Size);
    Image Img(Bytes(Full.begin(), Full.begin() + Size));
    UINT32 Expected = Size >= 224 + 24 ? 224 : 0;  // 200 + 20 rounded up to 8
    EXPECT_EQ(FvHeaderLength(Img.Ptr(), Img.Size), Expected);
  }
}

TEST(AreaFileState, ReadInverted) {
  struct {
    uint8_t Stored;
    uint8_t Value;
  } Cases[] = {{0xF0, 0x0F}, {0xF8, 0x07}, {0xFC, 0x03}, {0xE0, 0x1F}, {0xFF, 0x20}};
  for (auto C : Cases) {
    sim::NvramAreaOptions O;
    O.StoredState = C.Stored;
    Image Img(StoreImageBuilder::NvramArea(0x1000, O).Image());
    EXPECT_EQ(AreaFileState(Img.Ptr(), Img.Size), C.Value) << int(C.Stored);
  }
  Bytes Erased(0x1000, 0xFF);
  Image Img(Erased);
  EXPECT_EQ(AreaFileState(Img.Ptr(), Img.Size), EFI_FILE_HEADER_INVALID);
}

TEST(RecordLayout, BuilderMatchesTheDocumentedExample) {
  // Runtime + boot-service variable "A", GUID entry 0, data 01; then an
  // update to 02 03 linked from the head.
  StoreImageBuilder B(0x100);
  size_t H = B.Head(Var(u"A", kGuidA, {0x01}));
  size_t U = B.Update(H, Upd({0x02, 0x03}));
  const Bytes &I = B.Image();
  EXPECT_EQ(Bytes(I.begin() + H, I.begin() + H + 14),
            (Bytes{0x4E, 0x56, 0x41, 0x52, 0x0E, 0x00, 0x0E, 0x00, 0x00, 0x83, 0x00, 0x41, 0x00, 0x01}));
  EXPECT_EQ(Bytes(I.begin() + U, I.begin() + U + 12),
            (Bytes{0x4E, 0x56, 0x41, 0x52, 0x0C, 0x00, 0xFF, 0xFF, 0xFF, 0x88, 0x02, 0x03}));

  Image Img(I);
  VarStore S = OpenOver(Img);
  UINTN NameSize = 0;
  VarRecord *R = FindVariableInStore(u"A", &kGuidA, &S, &NameSize);
  ASSERT_EQ(R, Img.Ptr() + H);
  EXPECT_EQ(NameSize, 2u) << "one-byte name 'A' + terminator";
  UINTN Size = 0;
  UINT8 *Data = GetRecordData(R, NameSize, &S, &Size);
  ASSERT_NE(Data, nullptr);
  EXPECT_EQ(Bytes(Data, Data + Size), (Bytes{0x02, 0x03}));
}

// One record laid out at the start of a 0x200-byte store, then a tweak.
struct WellFormedCase {
  const char *What;
  std::function<void(StoreImageBuilder &)> Build;
  bool Expected;
};

TEST(IsRecordWellFormed, Boundaries) {
  auto WithRaw = [](std::function<void(sim::RecordOverrides &)> F, Bytes Data = {1, 2, 3, 4}) {
    return [F, Data](StoreImageBuilder &B) {
      HeadSpec S = Var(u"V", kGuidA, Data);
      F(S.Raw);
      B.Head(S);
    };
  };
  const WellFormedCase Cases[] = {
      {"plain record", WithRaw([](auto &) {}), true},
      {"erased signature", WithRaw([](auto &R) { R.Signature = false; }), false},
      {"flags 0xFF", WithRaw([](auto &R) { R.Flags = 0xFF; }), false},
      {"size 10", WithRaw([](auto &R) { R.Size = 10; }), false},
      {"size 11", WithRaw([](auto &R) { R.Size = 11; }), true},
      {"size 0xFFFF", WithRaw([](auto &R) { R.Size = 0xFFFF; }), false},
      {"size beyond the free pointer", WithRaw([](auto &R) { R.Size = 0x1F1; }), false},
      {"size exactly to the free pointer", WithRaw([](auto &R) { R.Size = 0x1F0; }), true},
      {"next smaller than size", WithRaw([](auto &R) { R.Next = 5; }), true},
      {"next equal to size", WithRaw([](auto &R) { R.Next = 17; }), true},  // the record is 17 bytes
      {"next one less than size", WithRaw([](auto &R) { R.Next = 16; }), true},
      {"next exactly to the free pointer", WithRaw([](auto &R) { R.Next = 0x1F0; }), true},
      {"next beyond the free pointer", WithRaw([](auto &R) { R.Next = 0x1F1; }), true},
      {"good checksum", WithRaw([](auto &R) { R.Checksum = true; }), true},
      {"bad checksum", WithRaw([](auto &R) {
         R.Checksum = true;
         R.CorruptChecksum = true;
       }),
       false},
      {"bad checksum on a deleted record", WithRaw([](auto &R) {
         R.Checksum = true;
         R.CorruptChecksum = true;
         R.Flags = 0x13;  // ascii + runtime + ext header, VALID clear
       }),
       true},
      // An ext size that points in front of the record's data would make the
      // ext-flags read and the data size leave the record.
      {"ext size 0", WithRaw([](auto &R) {
         R.ExtPayload = Bytes{};
         R.ExtSizeField = 0;
       }),
       false},
      {"ext size Size - 10", WithRaw([](auto &R) {
         R.ExtPayload = Bytes{};
         R.ExtSizeField = 10;  // record is 20 bytes
       }),
       true},
      {"ext size Size - 9", WithRaw([](auto &R) {
         R.ExtPayload = Bytes{};
         R.ExtSizeField = 11;
       }),
       false},
      {"ext size 0xFFFF", WithRaw([](auto &R) {
         R.ExtPayload = Bytes{};
         R.ExtSizeField = 0xFFFF;
       }),
       false},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.What);
    StoreImageBuilder B(0x200);
    C.Build(B);
    Image Img(B.Image());
    // The free pointer of an opened (not scanned) store is the GUID table
    // start here: FreePtr = 0x200 - 16 for the checks against it.
    VarStore S = OpenOver(Img, 0, STORE_FLAG_NON_VOLATILE, false);
    S.FreePtr = Img.Ptr() + 0x1F0;
    EXPECT_EQ(IsRecordWellFormed(Img.Ptr(), &S), C.Expected);
  }
}

TEST(IsRecordWellFormed, HeaderNeverReadOutsideTheImage) {
  // A record pointer at the last bytes of the image (a stale cache node, a
  // Next that leads there) is rejected without reading past the image.
  Bytes B(0x40, 0xFF);
  Image Img(B);
  VarStore S = OpenOver(Img, 0, 0, false);
  S.FreePtr = StoreEnd(&S);
  for (size_t Back : {1, 5, 9, 10}) {
    EXPECT_FALSE(IsRecordWellFormed(Img.Ptr() + Img.Size - Back, &S)) << Back;
  }
  EXPECT_FALSE(IsRecordWellFormed(Img.Ptr() + Img.Size, &S));
  EXPECT_FALSE(IsRecordWellFormed(Img.Ptr() - 16, &S));
  EXPECT_EQ(NextRecord(Img.Ptr() + Img.Size - 3, &S), nullptr);
}

TEST(RecordAttributes, DerivedFromFlagsAndStore) {
  StoreImageBuilder B(0x400);
  HeadSpec Plain = Var(u"Plain", kGuidA, {1}, false);
  HeadSpec Rt = Var(u"Rt", kGuidA, {1}, true);
  HeadSpec Hw = Var(u"HwErrRec0001", kGuidA, {1}, true);
  Hw.HwErrorRecord = true;
  HeadSpec Auth = Var(u"db", kGuidA, {1}, true);
  Auth.Auth = sim::AuthSpec{0x20, 7, {}};
  HeadSpec AuthOld = Var(u"Old", kGuidA, {1}, true);
  AuthOld.Auth = sim::AuthSpec{0x10, 7, {}};
  size_t O[] = {B.Head(Plain), B.Head(Rt), B.Head(Hw), B.Head(Auth), B.Head(AuthOld)};
  size_t Upd1 = B.Update(O[1], Upd({2}));
  Image Img(B.Image());
  struct {
    uint8_t StoreFlags;
    UINT32 Expected[5];
  } Cases[] = {
      {STORE_FLAG_NON_VOLATILE, {0x03, 0x07, 0x0F, 0x27, 0x17}},
      {0, {0x02, 0x06, 0x0E, 0x26, 0x16}},
  };
  for (const auto &C : Cases) {
    VarStore S = OpenOver(Img, 0, C.StoreFlags);
    for (int I = 0; I < 5; I++) {
      UINT32 A = 0;
      EXPECT_EQ(GetRecordAttributes(Img.Ptr() + O[I], &S, &A), EFI_SUCCESS);
      EXPECT_EQ(A, C.Expected[I]) << I;
    }
    UINT32 A = 0;
    EXPECT_EQ(GetRecordAttributes(Img.Ptr() + Upd1, &S, &A), EFI_INVALID_PARAMETER);
    EXPECT_EQ(GetRecordAttributes(Img.Ptr() + O[0], nullptr, &A), EFI_INVALID_PARAMETER);
    EXPECT_EQ(GetRecordAttributes(Img.Ptr() + O[0], &S, nullptr), EFI_INVALID_PARAMETER);
  }
}

TEST(RecordAttributes, AuthFlagWithoutExtendedHeaderReadsNoExtFlags) {
  // NVAR_FLAG_AUTH_WRITE without NVAR_FLAG_EXT_HEADER: there is no ext size
  // to locate ext flags with, so no authentication bits are reported (and
  // nothing is read from in front of the record).
  StoreImageBuilder B(0x100);
  HeadSpec S = Var(u"X", kGuidA, {0x30, 0x30}, false);
  S.Raw.Flags = 0xC2;  // valid + auth + ascii
  size_t O = B.Head(S);
  Image Img(B.Image());
  VarStore St = OpenOver(Img, 0, 0);
  UINT32 A = 0;
  EXPECT_EQ(GetRecordAttributes(Img.Ptr() + O, &St, &A), EFI_SUCCESS);
  EXPECT_EQ(A, 0x02u);
}

}  // namespace
}  // namespace storetest
