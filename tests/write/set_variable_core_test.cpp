// SetVariableCore on a flash-backed main store and the volatile store: the
// record layouts it writes, updates, appends and one-byte deletions, the
// errors it reports, and what a failed flash write leaves behind.
#include <gtest/gtest.h>

#include "auth/secure_boot_state.h"
#include "platform/signature_service.h"
#include "sim/store_image_builder.h"
#include "tests/write/write_fixture.h"
#include "write/attribute_rules.h"
#include "write/preserved_filters.h"

using namespace writetest;

namespace {

constexpr size_t kRecords = 96;  // FV header (72) + FFS file header (24)

class SetVariableCoreTest : public ::testing::Test {
 protected:
  void SetUp() override { d_ = std::make_unique<Driver>(); }
  Driver &D() { return *d_; }
  uint8_t *At(size_t offset) { return D().Image() + offset; }
  size_t FreeOffset() { return (size_t)(D().Main()->FreePtr - D().Image()); }
  std::unique_ptr<Driver> d_;
};

TEST_F(SetVariableCoreTest, NewVariableIsOneHeadRecordWithOneByteNameAndGuidIndex) {
  ASSERT_EQ(D().Set("Lang", {0x65, 0x6E, 0x67}), EFI_SUCCESS);
  // 10 header + 1 GUID index + "Lang\0" + 3 data = 19 bytes.
  const std::vector<uint8_t> expected = {'N', 'V', 'A', 'R', 19, 0, 0xFF, 0xFF, 0xFF, 0x83, 0x00,
                                         'L', 'a', 'n', 'g', 0,   0x65, 0x6E, 0x67};
  EXPECT_EQ(std::vector<uint8_t>(At(kRecords), At(kRecords + 19)), expected);
  EXPECT_EQ(FreeOffset(), kRecords + 19);
  EXPECT_EQ(D().Main()->GuidCount, 1);
  EXPECT_EQ(0, std::memcmp(D().Image() + D().Options().AreaSize - 16, &kVendorA, 16));
  // Flash holds exactly what the image shows.
  EXPECT_EQ(FirstDifference(D().FlashOfImage(), D().ImageBytes()), "");

  // A name with a code unit at or above 0x100 is stored in UTF-16 and a
  // second vendor GUID gets the next table entry.
  std::u16string wide = u"\u0141x";
  std::vector<uint8_t> one = {1};
  ASSERT_EQ(SetVariableCore(wide.c_str(), &kVendorB, kNvBsRt, 1, one.data()), EFI_SUCCESS);
  uint8_t *r = At(kRecords + 19);
  EXPECT_EQ(r[9], 0x81);   // runtime, UTF-16 name
  EXPECT_EQ(r[10], 0x01);  // GUID index 1
  EXPECT_EQ(ReadLe16(r + 11), 0x0141);
  EXPECT_EQ(ReadLe16(r + 15), 0);
  EXPECT_EQ(ReadLe16(r + 4), 10 + 1 + 6 + 1);
}

TEST_F(SetVariableCoreTest, UpdateAppendsLinkedDataOnlyRecordAndSameValueWritesNothing) {
  ASSERT_EQ(D().Set("A", {0x01}, kBsRt | EFI_VARIABLE_NON_VOLATILE), EFI_SUCCESS);
  uint8_t *head = At(kRecords);
  ASSERT_EQ(ReadLe16(head + 4), 14);
  ASSERT_EQ(D().Set("A", {0x02, 0x03}), EFI_SUCCESS);
  const std::vector<uint8_t> update = {'N', 'V', 'A', 'R', 12, 0, 0xFF, 0xFF, 0xFF, 0x88, 0x02, 0x03};
  EXPECT_EQ(std::vector<uint8_t>(At(kRecords + 14), At(kRecords + 26)), update);
  EXPECT_EQ(ReadLe24(head + 6), 14u);  // linked to the adjacent record
  std::vector<uint8_t> v;
  ASSERT_EQ(D().Get("A", &v), EFI_SUCCESS);
  EXPECT_EQ(v, (std::vector<uint8_t>{0x02, 0x03}));

  // Writing the value it already has programs nothing.
  D().Chip().ResetCounters();
  ASSERT_EQ(D().Set("A", {0x02, 0x03}), EFI_SUCCESS);
  EXPECT_EQ(D().Chip().MutatingOps(), 0u);
  EXPECT_EQ(FreeOffset(), kRecords + 26);

  // The second update links from the first update, not from the head.
  ASSERT_EQ(D().Set("A", {0x04}), EFI_SUCCESS);
  EXPECT_EQ(ReadLe24(head + 6), 14u);
  EXPECT_EQ(ReadLe24(At(kRecords + 14) + 6), 12u);
  ASSERT_EQ(D().Get("A", &v), EFI_SUCCESS);
  EXPECT_EQ(v, (std::vector<uint8_t>{0x04}));
  EXPECT_EQ(FirstDifference(D().FlashOfImage(), D().ImageBytes()), "");
}

// A power cut that tears the three Next bytes linking an update leaves them
// with more bits set than the link. The record they belong to still holds
// the last completed value; the variable must keep reading it, and the next
// update must not try to program over the torn bytes.
TEST_F(SetVariableCoreTest, TornLinkKeepsTheCompletedValueAndTheNextUpdateRebuilds) {
  struct TornCase {
    const char *What;
    std::vector<std::vector<uint8_t>> Before;  // completed writes
    uint8_t TornBytes[3];                      // what the cut left of the last link
    std::vector<uint8_t> Expected;             // value after reboot
  };
  // The in-flight update is always {0xEE} (12 bytes); its link is torn.
  const TornCase cases[] = {
      {"head's link, first byte torn", {{0x01}}, {0xFF, 0xFF, 0xFF}, {0x01}},
      {"head's link, low byte done", {{0x01}}, {0x0E, 0xFF, 0xFF}, {0x01}},
      {"head's link, high byte torn", {{0x01}}, {0x0E, 0x00, 0xF7}, {0x01}},
      {"update's link, high byte torn", {{0x01}, {0x02, 0x03}}, {0x0C, 0x00, 0x10}, {0x02, 0x03}},
  };
  for (const TornCase &c : cases) {
    SCOPED_TRACE(c.What);
    d_ = std::make_unique<Driver>();
    for (const auto &v : c.Before) ASSERT_EQ(D().Set("A", v), EFI_SUCCESS);
    // The last record of the chain, and the in-flight update laid out after
    // it, signature written, exactly as the writer leaves them before the link.
    size_t end = kRecords + (c.Before.size() == 1 ? 0 : 14);
    size_t fresh = FreeOffset();
    const std::vector<uint8_t> update = {'N', 'V', 'A', 'R', 12, 0, 0xFF, 0xFF, 0xFF, 0x88, 0xEE, 0xEE};
    auto program = [&](size_t offset, const uint8_t *bytes, size_t n) {  // NOR: old AND new
      std::vector<uint8_t> cur = D().Chip().Snapshot(D().MainAddress() + offset, n);
      for (size_t i = 0; i < n; i++) cur[i] &= bytes[i];
      D().Chip().Poke(D().MainAddress() + offset, cur);
    };
    program(fresh, update.data(), update.size());
    program(end + 6, c.TornBytes, 3);
    D().Reboot();
    std::vector<uint8_t> v;
    ASSERT_EQ(D().Get("A", &v), EFI_SUCCESS);
    EXPECT_EQ(v, c.Expected);
    ASSERT_EQ(D().Set("A", {0x04, 0x05}), EFI_SUCCESS);
    ASSERT_EQ(D().Get("A", &v), EFI_SUCCESS);
    EXPECT_EQ(v, (std::vector<uint8_t>{0x04, 0x05}));
    D().Reboot();
    ASSERT_EQ(D().Get("A", &v), EFI_SUCCESS);
    EXPECT_EQ(v, (std::vector<uint8_t>{0x04, 0x05}));
    EXPECT_EQ(FirstDifference(D().FlashOfImage(), D().ImageBytes()), "");
  }
}

TEST_F(SetVariableCoreTest, AppendStoresTheWholeNewValue) {
  ASSERT_EQ(D().Set("Log", Bytes(5, 1)), EFI_SUCCESS);
  ASSERT_EQ(D().Set("Log", Bytes(3, 9), kNvBsRt | EFI_VARIABLE_APPEND_WRITE), EFI_SUCCESS);
  size_t head = kRecords, upd = kRecords + 10 + 1 + 4 + 5;
  EXPECT_EQ(ReadLe16(At(upd) + 4), 10 + 8);  // 8 data bytes: old 5 then the 3 appended
  std::vector<uint8_t> want = Bytes(5, 1);
  std::vector<uint8_t> add = Bytes(3, 9);
  want.insert(want.end(), add.begin(), add.end());
  EXPECT_EQ(std::vector<uint8_t>(At(upd + 10), At(upd + 18)), want);
  EXPECT_EQ(ReadLe24(At(head) + 6), (uint32_t)(upd - head));

  // An empty append leaves the value alone but is still a write (not a
  // delete); an append creates a missing variable.
  ASSERT_EQ(D().Set("Log", {}, kNvBsRt | EFI_VARIABLE_APPEND_WRITE), EFI_SUCCESS);
  std::vector<uint8_t> v;
  ASSERT_EQ(D().Get("Log", &v), EFI_SUCCESS);
  EXPECT_EQ(v, want);
  ASSERT_EQ(D().Set("New", {7}, kNvBsRt | EFI_VARIABLE_APPEND_WRITE), EFI_SUCCESS);
  ASSERT_EQ(D().Get("New", &v), EFI_SUCCESS);
  EXPECT_EQ(v, std::vector<uint8_t>{7});
}

TEST_F(SetVariableCoreTest, DeleteClearsOnlyTheValidBitOfTheHead) {
  struct Case {
    uint32_t Attributes;  // of the variable
    uint32_t DeleteWith;  // attributes of the deleting request
    std::vector<uint8_t> DeleteData;
    uint8_t FlagsBefore, FlagsAfter;
  } cases[] = {
      {kNvBsRt, 0, {}, 0x83, 0x03},
      {EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, 0, {}, 0x82, 0x02},
      // Non-volatile without boot-service access deletes; the data is ignored.
      {kNvBsRt, EFI_VARIABLE_NON_VOLATILE, {1, 2, 3}, 0x83, 0x03},
      // Same attributes, no data, no append: a delete.
      {kNvBsRt, kNvBsRt, {}, 0x83, 0x03},
  };
  for (const Case &c : cases) {
    d_ = std::make_unique<Driver>();
    ASSERT_EQ(D().Set("Var", {1, 2}, c.Attributes), EFI_SUCCESS);
    ASSERT_EQ(D().Set("Var", {3}, c.Attributes), EFI_SUCCESS);
    EXPECT_EQ(At(kRecords)[9], c.FlagsBefore);
    std::vector<uint8_t> before = D().FlashOfImage();
    std::u16string n = u"Var";
    EXPECT_EQ(SetVariableCore(n.c_str(), &kVendorA, c.DeleteWith, c.DeleteData.size(),
                              c.DeleteData.empty() ? nullptr : c.DeleteData.data()),
              EFI_SUCCESS);
    std::vector<uint8_t> after = D().FlashOfImage();
    for (size_t i = 0; i < before.size(); i++) {
      if (i == kRecords + 9) {
        EXPECT_EQ(after[i], c.FlagsAfter);
      } else if (before[i] != after[i]) {
        ADD_FAILURE() << "byte " << i << " changed";
        break;
      }
    }
    std::vector<uint8_t> v;
    EXPECT_EQ(D().Get("Var", &v), EFI_NOT_FOUND);
    EXPECT_EQ(D().Delete("Var"), EFI_NOT_FOUND);
    D().Reboot();
    EXPECT_EQ(D().Get("Var", &v), EFI_NOT_FOUND);
  }
}

TEST_F(SetVariableCoreTest, RefusedRequestsChangeNothing) {
  ASSERT_EQ(D().Set("Vol", {1}, kBsRt), EFI_SUCCESS);
  ASSERT_EQ(D().Set("Nv", {1}, kNvBsRt), EFI_SUCCESS);
  ASSERT_EQ(D().Set("NvBs", {1}, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS), EFI_SUCCESS);
  std::vector<uint8_t> big(0x10000, 0xAB);
  std::u16string longName(200, u'x');
  struct Case {
    const char *What;
    std::u16string Name;
    uint32_t Attributes;
    std::vector<uint8_t> Data;
    EFI_STATUS Want;
  } cases[] = {
      {"volatile variable made non-volatile", u"Vol", kNvBsRt, {2}, EFI_INVALID_PARAMETER},
      {"non-volatile variable made volatile", u"Nv", kBsRt, {2}, EFI_INVALID_PARAMETER},
      {"runtime access added", u"NvBs", kNvBsRt, {2}, EFI_INVALID_PARAMETER},
      {"runtime access dropped", u"Nv", EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, {2},
       EFI_INVALID_PARAMETER},
      {"hardware-error flag added", u"Nv", kNvBsRt | EFI_VARIABLE_HARDWARE_ERROR_RECORD, {2}, EFI_INVALID_PARAMETER},
      {"runtime without boot-service access", u"X", EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS, {2},
       EFI_INVALID_PARAMETER},
      {"attribute bit above 0x7F", u"X", kNvBsRt | 0x80, {2}, EFI_INVALID_PARAMETER},
      {"empty name", u"", kNvBsRt, {2}, EFI_INVALID_PARAMETER},
      {"data of 0x10000 bytes", u"X", kNvBsRt, big, EFI_OUT_OF_RESOURCES},
      {"delete of a missing variable", u"Missing", 0, {}, EFI_NOT_FOUND},
      {"count-based authenticated write", u"X", kNvBsRt | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, {2},
       EFI_UNSUPPORTED},
      {"time-based write without a signature service", u"X",
       kNvBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, std::vector<uint8_t>(64, 0), EFI_UNSUPPORTED},
      {"time-based write without data", u"X", kNvBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, {},
       EFI_SECURITY_VIOLATION},
      {"delete of a defaults container", u"StdDefaults", 0, {}, EFI_NOT_FOUND},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> before = D().FlashOfImage();
    Content content = D().ReadAll();
    EXPECT_EQ(SetVariableCore(c.Name.c_str(), &kVendorA, c.Attributes, c.Data.size(),
                              c.Data.empty() ? nullptr : c.Data.data()),
              c.Want)
        << c.What;
    EXPECT_EQ(FirstDifference(D().FlashOfImage(), before), "") << c.What;
    EXPECT_EQ(D().ReadAll(), content) << c.What;
  }
  // Data present with a null pointer.
  std::u16string n = u"X";
  EXPECT_EQ(SetVariableCore(n.c_str(), &kVendorA, kNvBsRt, 4, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SetVariableCore(n.c_str(), nullptr, kNvBsRt, 0, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(SetVariableCoreTest, VolatileVariablesLiveInTheVolatileStoreOnly) {
  ASSERT_EQ(D().Set("Vol", {1, 2}, kBsRt), EFI_SUCCESS);
  ASSERT_EQ(D().Set("Vol", {3}, kBsRt), EFI_SUCCESS);
  uint32_t attrs = 0;
  std::vector<uint8_t> v;
  ASSERT_EQ(D().Get("Vol", &v, &attrs), EFI_SUCCESS);
  EXPECT_EQ(v, std::vector<uint8_t>{3});
  EXPECT_EQ(attrs, kBsRt);
  EXPECT_EQ(FreeOffset(), kRecords);  // the main store is untouched
  D().Reboot();
  EXPECT_EQ(D().Get("Vol", &v), EFI_NOT_FOUND);
}

// A failing program at each step of a record write. Before the link the old
// value stays readable and the failure is reported; a failed link leaves a
// complete but unlinked record (and possibly a partly programmed Next), the
// store is no longer appendable, and the write goes on as a reclaim with the
// change included. Either way the image keeps matching flash, the store goes
// on working and its content survives a reboot.
TEST_F(SetVariableCoreTest, FailedProgramAtEachStepOfARecordWrite) {
  struct Case {
    const char *What;
    bool Existing;    // an update (else a new variable with a new GUID)
    uint64_t Nth;     // which program fails, counted from the write's first
    uint64_t Prefix;  // bytes the failing program managed first
    EFI_STATUS Want;  // EFI_DEVICE_ERROR: old value kept; EFI_SUCCESS: new value
  } cases[] = {
      {"new: GUID table entry", false, 1, 0, EFI_DEVICE_ERROR},
      {"new: GUID table entry, partly programmed", false, 1, 5, EFI_DEVICE_ERROR},
      {"new: record body", false, 2, 0, EFI_DEVICE_ERROR},
      {"new: record body, partly programmed", false, 2, 7, EFI_DEVICE_ERROR},
      {"new: signature", false, 3, 0, EFI_DEVICE_ERROR},
      {"new: signature, partly programmed", false, 3, 2, EFI_DEVICE_ERROR},
      // The device programmed all four bytes and still reported a failure:
      // the record is complete but lies at the free pointer the driver
      // keeps, the store is no longer appendable, and the rebuild that
      // follows writes the variable exactly once.
      {"new: signature programmed, failure reported", false, 3, 4, EFI_SUCCESS},
      {"update: record body", true, 1, 0, EFI_DEVICE_ERROR},
      {"update: record body, partly programmed", true, 1, 6, EFI_DEVICE_ERROR},
      {"update: signature", true, 2, 0, EFI_DEVICE_ERROR},
      {"update: signature, partly programmed", true, 2, 3, EFI_DEVICE_ERROR},
      {"update: signature programmed, failure reported", true, 2, 4, EFI_SUCCESS},
      {"update: link", true, 3, 0, EFI_SUCCESS},
      {"update: link, partly programmed", true, 3, 1, EFI_SUCCESS},
  };
  for (const Case &c : cases) {
    d_ = std::make_unique<Driver>();
    ASSERT_EQ(D().Set("Keep", {9, 9}, kNvBsRt, kVendorB), EFI_SUCCESS);
    if (c.Existing) ASSERT_EQ(D().Set("Var", {1, 1, 1}), EFI_SUCCESS);
    Content before = D().ReadAll();
    D().Chip().ResetCounters();
    D().Chip().FailProgram(c.Nth, c.Prefix);
    EXPECT_EQ(D().Set("Var", {2, 2, 2, 2}), c.Want) << c.What;
    D().Chip().ClearFaults();
    Content expected = before;
    if (c.Want == EFI_SUCCESS) expected[VarKey{u"Var", kVendorA}] = VarValue{kNvBsRt, {2, 2, 2, 2}};
    EXPECT_EQ(D().ReadAll(), expected) << c.What << ": " << Describe(D().ReadAll());
    EXPECT_EQ(FirstDifference(D().FlashOfImage(), D().ImageBytes()), "") << c.What;
    ASSERT_EQ(D().Set("Var", {3}), EFI_SUCCESS) << c.What;
    ASSERT_EQ(D().Set("Other", {4}, kNvBsRt, kVendorB), EFI_SUCCESS) << c.What;
    Content after = D().ReadAll();
    EXPECT_EQ(after.size(), 3u) << c.What << ": " << Describe(after);
    D().Reboot();
    EXPECT_EQ(D().ReadAll(), after) << c.What;
    // Exactly one live head: a delete makes the variable go away.
    ASSERT_EQ(D().Delete("Var"), EFI_SUCCESS) << c.What;
    std::vector<uint8_t> v;
    EXPECT_EQ(D().Get("Var", &v), EFI_NOT_FOUND) << c.What;
  }
}

TEST_F(SetVariableCoreTest, RecordsOverTheSizeFieldAreRefusedBeforeAnythingIsLaidOut) {
  d_ = std::make_unique<Driver>(DriverOptions{.AreaSize = 0x40000});
  // 10 + 1 + 2 ("V\0") + data: the largest data that fits is 65521 bytes.
  ASSERT_EQ(D().Set("V", Bytes(65521, 3)), EFI_SUCCESS);
  std::vector<uint8_t> v;
  ASSERT_EQ(D().Get("V", &v), EFI_SUCCESS);
  EXPECT_EQ(v, Bytes(65521, 3));
  std::vector<uint8_t> before = D().FlashOfImage();
  size_t free = FreeOffset();
  struct Case {
    const char *What;
    std::string Name;
    size_t Size;
    uint32_t Attributes;
  } cases[] = {
      {"one byte too many for a head record", "W", 65522, kNvBsRt},
      {"the largest data size", "W", 0xFFFF, kNvBsRt},
      {"an update that would need a longer head", "V", 65522, kNvBsRt},
      {"an append past the limit", "V", 1, kNvBsRt | EFI_VARIABLE_APPEND_WRITE},
  };
  for (const Case &c : cases) {
    D().Chip().ResetCounters();
    EXPECT_EQ(D().Set(c.Name, Bytes(c.Size, 5), c.Attributes), EFI_OUT_OF_RESOURCES) << c.What;
    EXPECT_EQ(D().Chip().MutatingOps(), 0u) << c.What;
    EXPECT_EQ(FreeOffset(), free) << c.What;
    EXPECT_EQ(FirstDifference(D().FlashOfImage(), before), "") << c.What;
  }
  ASSERT_EQ(D().Get("V", &v), EFI_SUCCESS);
  EXPECT_EQ(v, Bytes(65521, 3));
}

TEST(AuthenticatedWriteCheck, StepsBeforeTheSignatureService) {
  VarstoreContextReset();
  const uint8_t data[64] = {};
  struct Case {
    const char *What;
    uint32_t Attributes;
    uint8_t ExistingKind;
    size_t Size;
    EFI_STATUS Want;
  } cases[] = {
      {"plain write", kNvBsRt, 0, 4, EFI_SUCCESS},
      {"plain delete", 0, 0, 0, EFI_SUCCESS},
      {"count-based asked for", kNvBsRt | 0x10, 0, 4, EFI_UNSUPPORTED},
      {"count-based asked for an existing count-based variable", kNvBsRt | 0x10, 0x10, 600, EFI_UNSUPPORTED},
      {"time-based, no data", kNvBsRt | 0x20, 0, 0, EFI_SECURITY_VIOLATION},
      {"plain write to a time-based variable", kNvBsRt, 0x20, 4, EFI_SECURITY_VIOLATION},
      {"delete of a time-based variable, no data", 0, 0x20, 0, EFI_SECURITY_VIOLATION},
      {"delete of a time-based variable with a descriptor", 0, 0x20, 40, EFI_UNSUPPORTED},
      {"time-based write, service not bound", kNvBsRt | 0x20, 0x20, 64, EFI_UNSUPPORTED},
  };
  for (const Case &c : cases) {
    VarAuthInfo info{};
    info.AuthKind = c.ExistingKind;
    const VOID *p = data;
    UINTN size = c.Size;
    EXPECT_EQ(CheckAuthenticatedWrite(u"X", &kVendorA, c.Attributes, &p, &size, nullptr, 0, &info), c.Want)
        << c.What;
    if (c.Want == EFI_SUCCESS) {
      EXPECT_EQ(p, (const VOID *)data) << c.What;
      EXPECT_EQ(size, c.Size) << c.What;
    }
  }
  // With a service bound the descriptor is checked: 40 zero bytes are no
  // EFI_VARIABLE_AUTHENTICATION_2 (dwLength 0), refused before the service
  // is asked anything (so an interface without entries will do here).
  SIGNATURE_SERVICE_PROTOCOL unused{};
  gSecureBoot->SignatureService = &unused;
  for (uint8_t kind : {0, 0x20}) {
    VarAuthInfo info{};
    info.AuthKind = kind;
    const VOID *p = data;
    UINTN size = 40;
    EXPECT_EQ(CheckAuthenticatedWrite(u"X", &kVendorA, kind == 0 ? kNvBsRt | 0x20 : 0, &p, &size, nullptr, 0, &info),
              EFI_SECURITY_VIOLATION);
  }
  gSecureBoot->SignatureService = nullptr;
}

}  // namespace

// A store whose records use a GUID index far beyond what its image can hold
// (damaged, or crafted by whoever wrote the image): the new record's GUID
// lookup must stay inside the image, and the write is refused for room.
TEST(WriteNewRecordOnDamagedStore, GuidLookupStaysInsideTheImage) {
  sim::StoreImageBuilder b(0x200);
  sim::HeadSpec h;
  h.Name = u"V";
  h.Data = {1};
  h.GuidIndex = 200;  // claims a 201-entry table: 3216 bytes in a 512-byte store
  b.Head(h);
  std::vector<uint8_t> image = b.Image();  // exactly sized: ASan sees any read before it
  VarStore s{};
  s.StoreBase = image.data();
  s.StoreSize = image.size();
  s.Ops = &MemoryStoreOps;
  OpenStore(&s);
  ScanStore(&s);
  ASSERT_EQ(s.GuidCount, 201);
  VarAuthInfo auth{};
  const uint8_t one = 1;
  EXPECT_EQ(WriteNewRecord(u"W", &kVendorB, kBsRt, 1, &one, &s, nullptr, &auth, nullptr, 0), EFI_OUT_OF_RESOURCES);
}

// A value that carries a record of the store's format followed by erased
// bytes ends its record elsewhere (a padded extended header), so that a
// fresh scan takes the record whole; the padding is invisible to readers:
// the value, the attributes and, for an authenticated variable, the counter
// and the key digest read as written. Heads and updates, plain and
// authenticated.
TEST(RecordLayout, AValueCarryingARecordIsPaddedAndReadsBack) {
  std::vector<uint8_t> carried = {'N', 'V', 'A', 'R', 0, 0, 0xFF, 0xFF, 0xFF, 0x83, 0x00, 'I', 0, 0xE1, 0xE2};
  carried[4] = uint8_t(carried.size());
  std::vector<uint8_t> value = {0x01, 0x02};
  value.insert(value.end(), carried.begin(), carried.end());
  value.insert(value.end(), 12, 0xFF);
  constexpr uint32_t kTimeAuth = kNvBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  for (uint32_t attributes : {kNvBsRt, kTimeAuth}) {
    for (bool update : {false, true}) {
      SCOPED_TRACE(testing::Message() << "attributes " << attributes << (update ? " update" : " head"));
      sim::StoreImageBuilder b(0x400);
      std::vector<uint8_t> image = b.Image();
      VarStore s{};
      s.StoreBase = image.data();
      s.StoreSize = image.size();
      s.StoreFlags = STORE_FLAG_NON_VOLATILE;
      s.Ops = &MemoryStoreOps;
      OpenStore(&s);
      VarAuthInfo auth{};
      auth.AuthCounter = 0x1122334455667788ull;
      for (size_t i = 0; i < sizeof auth.KeyDigest; i++) auth.KeyDigest[i] = uint8_t(0xA0 + i);
      const uint8_t first = 7;
      if (update) {
        ASSERT_EQ(WriteNewRecord(u"V", &kVendorA, attributes, 1, &first, &s, nullptr, &auth, nullptr, 0), EFI_SUCCESS);
        UINTN nameSize = 0;
        VarRecord *head = FindVariableInStore(u"V", &kVendorA, &s, &nameSize);
        ASSERT_NE(head, nullptr);
        auth.AuthCounter++;
        ASSERT_EQ(AppendUpdateRecord(head, nameSize, attributes, value.size(), value.data(), FindChainEnd(head, &s),
                                     &auth, &s),
                  EFI_SUCCESS);
      } else {
        ASSERT_EQ(WriteNewRecord(u"V", &kVendorA, attributes, value.size(), value.data(), &s, nullptr, &auth, nullptr, 0),
                  EFI_SUCCESS);
      }
      VarStore fresh = s;  // the next boot's view
      OpenStore(&fresh);
      EXPECT_EQ(fresh.FreePtr, s.FreePtr);
      EXPECT_EQ(FindVariableInStore(u"I", &kVendorA, &fresh, nullptr), nullptr) << "the carried record is listed";
      UINTN nameSize = 0;
      VarRecord *head = FindVariableInStore(u"V", &kVendorA, &fresh, &nameSize);
      ASSERT_NE(head, nullptr);
      EXPECT_NE(RecordFlags(FindChainEnd(head, &fresh)) & NVAR_FLAG_EXT_HEADER, 0) << "padded";
      std::vector<uint8_t> back(256);
      UINTN size = back.size();
      UINT32 got = 0;
      ASSERT_EQ(ReadVariableData(head, nameSize, &got, &size, back.data(), &fresh), EFI_SUCCESS);
      back.resize(size);
      EXPECT_EQ(back, value);
      EXPECT_EQ(got, attributes);
      if (attributes == kTimeAuth) {
        VarAuthInfo read{};
        GatherAuthInfo(head, &fresh, &read);
        EXPECT_EQ(read.AuthCounter, auth.AuthCounter);
        EXPECT_EQ(std::memcmp(read.KeyDigest, auth.KeyDigest, sizeof read.KeyDigest), 0);
      }
    }
  }
}
