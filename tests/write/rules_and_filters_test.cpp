// The attribute rules, the preserved-variable lists and filters, the boot
// option copy hook and the defaults-container rules.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "tests/write/write_fixture.h"
#include "write/attribute_rules.h"
#include "write/preserved_filters.h"

using namespace writetest;

namespace {

// One call of the attribute check and the status it must return. An empty Data stands for a
// delete-style call with size 0 and a null pointer.
struct AttributeCase {
  const char *Name;
  const EFI_GUID *Guid;
  uint32_t Attributes;
  std::vector<uint8_t> Data;
  EFI_STATUS Want;
};

// Appends the terminating NUL, which counts as part of the data size: Str("en") is three bytes.
// Cases that need a missing or misplaced NUL spell their bytes out instead.
std::vector<uint8_t> Str(const std::string &s) {
  std::vector<uint8_t> v(s.begin(), s.end());
  v.push_back(0);
  return v;
}

// Calls the attribute check directly, without a write through a Driver, so a status here comes
// from the rules alone. A mismatch is reported with the name and the attributes in hex, and the
// remaining cases still run.
void RunAttributeCases(const std::vector<AttributeCase> &cases) {
  for (const AttributeCase &c : cases) {
    std::u16string n = U(c.Name);
    EXPECT_EQ(StatusName(CheckSetVariableAttributes(n.c_str(), c.Guid, c.Attributes, c.Data.size(),
                                                    c.Data.empty() ? nullptr : c.Data.data())),
              StatusName(c.Want))
        << c.Name << " attrs 0x" << std::hex << c.Attributes;
  }
}

// In the low bits 0x01 is non-volatile, 0x02 boot service access and 0x04 runtime access, so 0x07
// has all three. 0x20 marks a time-based authenticated write and 0x40 an append.
TEST(AttributeRules, GlobalSecurityDatabaseAndHardwareErrorNames) {
  VarstoreContextReset();
  const EFI_GUID *G = &gEfiGlobalVariableGuid;
  const EFI_GUID *Db = &gEfiImageSecurityDatabaseGuid;
  const EFI_GUID *Hw = &gEfiHardwareErrorVariableGuid;
  const uint32_t HW = EFI_VARIABLE_HARDWARE_ERROR_RECORD;
  // Most refusals sit beside an accepted case that differs in one respect. Numbered names need
  // exactly four hex digits of either case: Boot00G1 has a bad digit, Boot0001A one too many.
  // Timeout is refused for four bytes of data where two pass, so the size is checked as well as
  // the attributes. The hardware error bit is refused under another vendor GUID even with a
  // well-formed name.
  RunAttributeCases({
      {"BootOrder", G, 0x07, {1, 0}, EFI_SUCCESS},
      {"BootOrder", G, 0x03, {1, 0}, EFI_INVALID_PARAMETER},
      {"BootOrder", G, 0x00, {}, EFI_SUCCESS},  // a delete is not subject to the rule
      {"BootOrder", G, 0x47, {1, 0}, EFI_SUCCESS},  // the append bit is not part of the comparison
      {"Boot000a", G, 0x07, {1}, EFI_SUCCESS},
      {"Boot000A", G, 0x07, {1}, EFI_SUCCESS},
      {"Boot00G1", G, 0x07, {1}, EFI_INVALID_PARAMETER},
      {"Boot0001A", G, 0x07, {1}, EFI_INVALID_PARAMETER},
      {"Boot0001", G, 0x06, {1}, EFI_INVALID_PARAMETER},
      {"PlatformRecovery0000", G, 0x06, {1}, EFI_SUCCESS},
      {"PlatformRecovery0000", G, 0x07, {1}, EFI_INVALID_PARAMETER},
      {"Key1F2e", G, 0x07, {1}, EFI_SUCCESS},
      {"Foo", G, 0x07, {1}, EFI_INVALID_PARAMETER},
      {"Foo", G, 0x06, {1}, EFI_INVALID_PARAMETER},
      {"Boot", G, 0x07, {1}, EFI_INVALID_PARAMETER},
      {"KEK", G, 0x27, std::vector<uint8_t>(40, 0), EFI_SUCCESS},
      {"Timeout", G, 0x07, {5, 0}, EFI_SUCCESS},
      {"Timeout", G, 0x07, {5, 0, 0, 0}, EFI_INVALID_PARAMETER},
      {"db", Db, 0x27, std::vector<uint8_t>(40, 0), EFI_SUCCESS},
      {"db", Db, 0x07, {1}, EFI_INVALID_PARAMETER},
      {"dbz", Db, 0x27, std::vector<uint8_t>(40, 0), EFI_INVALID_PARAMETER},
      {"HwErrRec0001", Hw, 0x07 | HW, {1}, EFI_SUCCESS},
      {"HwErrRec00aF", Hw, 0x07 | HW, {1}, EFI_SUCCESS},
      {"HwErrRec0001", &kVendorA, 0x07 | HW, {1}, EFI_INVALID_PARAMETER},
      {"HwErrRec001", Hw, 0x07 | HW, {1}, EFI_INVALID_PARAMETER},
      {"HwErrRec000G", Hw, 0x07 | HW, {1}, EFI_INVALID_PARAMETER},
      {"Anything", &kVendorA, 0x07, {1}, EFI_SUCCESS},
      {"Anything", &kVendorA, 0x05, {1}, EFI_INVALID_PARAMETER},  // runtime without boot service
      {"Anything", &kVendorA, 0x87, {1}, EFI_INVALID_PARAMETER},
  });
}

TEST(AttributeRules, RuntimeRules) {
  VarstoreContextReset();
  // Goes after the context reset, so that this test starts from fresh flags and changes just this
  // one.
  gFlags->AtRuntime = TRUE;
  RunAttributeCases({
      {"Vol", &kVendorA, 0x06, {1}, EFI_INVALID_PARAMETER},
      {"NvBs", &kVendorA, 0x03, {1}, EFI_INVALID_PARAMETER},
      {"Nv", &kVendorA, 0x07, {1}, EFI_SUCCESS},
      {"Delete", &kVendorA, 0x00, {}, EFI_SUCCESS},
  });
  // Lifts the refusal of variables without runtime access (0x03) but not that of volatile ones
  // (0x06): the two run-time rules are independent, and this flag governs the first alone.
  gFlags->RuntimeAccessCheck = FALSE;
  RunAttributeCases({
      {"NvBs", &kVendorA, 0x03, {1}, EFI_SUCCESS},
      {"Vol", &kVendorA, 0x06, {1}, EFI_INVALID_PARAMETER},
  });
}

// The rule depends on stored state: the check looks up PlatformLangCodes, so a Driver with working
// stores is needed here, and each later write of that list changes which codes pass.
TEST(AttributeRules, PlatformLangMustBeOneCodeOfTheList) {
  Driver d;
  const EFI_GUID *G = &gEfiGlobalVariableGuid;
  // Without PlatformLangCodes any well-formed code is accepted.
  RunAttributeCases({
      {"PlatformLang", G, 0x07, Str("xx-YY"), EFI_SUCCESS},
      {"PlatformLang", G, 0x07, Str("e"), EFI_INVALID_PARAMETER},           // too short
      {"PlatformLang", G, 0x07, {'e', 'n', '-', 'U'}, EFI_INVALID_PARAMETER},  // no terminator
      {"PlatformLang", G, 0x07, {'e', 0, 'n', 0}, EFI_INVALID_PARAMETER},   // NUL inside
      {"PlatformLang", G, 0x07, Str("en;fr"), EFI_INVALID_PARAMETER},
  });
  ASSERT_EQ(d.Set("PlatformLangCodes", Str("en-US;fr-FR"), kBsRt, gEfiGlobalVariableGuid), EFI_SUCCESS);
  // A code must equal a whole entry of the list. "en" is refused although "en-US" begins with it,
  // and the complete list text is refused although it matches byte for byte, because it holds a
  // separator.
  RunAttributeCases({
      {"PlatformLang", G, 0x07, Str("en-US"), EFI_SUCCESS},
      {"PlatformLang", G, 0x07, Str("en"), EFI_INVALID_PARAMETER},
      {"PlatformLang", G, 0x07, Str("fr-FR"), EFI_SUCCESS},
      {"PlatformLang", G, 0x07, Str("en-US;fr-FR"), EFI_INVALID_PARAMETER},
      {"PlatformLang", G, 0x07, Str("de-DE"), EFI_INVALID_PARAMETER},
      {"PlatformLang", G, 0x07, Str("en-US;fr-FR-x"), EFI_INVALID_PARAMETER},  // longer than the list
  });
  // A list without its terminating NUL: its end ends the last code, and
  // nothing past it is read.
  ASSERT_EQ(d.Set("PlatformLangCodes", {'e', 'n', ';', 'd', 'e'}, kBsRt, gEfiGlobalVariableGuid), EFI_SUCCESS);
  // "en" passes now, having failed above, because the five-byte list "en;de" replaced the earlier
  // one. "de" ends where the stored data ends, at byte 5.
  RunAttributeCases({
      {"PlatformLang", G, 0x07, Str("de"), EFI_SUCCESS},
      {"PlatformLang", G, 0x07, Str("en"), EFI_SUCCESS},
  });
}

TEST(AttributeRules, TimeBasedPayloadHandedToTheCheckIsBounded) {
  // A descriptor whose length field points past the data must not make the
  // pre-write check look outside the caller's buffer; the authenticated
  // write check refuses such data later.
  VarstoreContextReset();
  std::vector<uint8_t> data(24, 0);
  // The length field follows the 16-byte timestamp. It claims 0xFFFFFF00 bytes where only 24 - 16
  // = 8 remain in the buffer.
  WriteLe32(data.data() + 16, 0xFFFFFF00u);
  EXPECT_EQ(CheckSetVariableAttributes(u"Priv", &kVendorA, 0x27, data.size(), data.data()), EFI_SUCCESS);
}

// Runs the same names through each list and filter set, because they overlap without being equal.
// Names are compared with case ("pk" is not "PK") and together with the GUID, while some GUIDs
// match under whatever name the table tries, such as "anything".
TEST(PreservedFilters, NameListsAndFilters) {
  Driver d;
  struct Case {
    const char *Name;
    const EFI_GUID *Guid;
    // Preserved is expected of both IsPreservedVariable and PreservedFilters. The droppable GUID
    // is the row where Preserved and ForReclaim part: it counts as preserved, yet neither the
    // reclaim rule nor the emergency filters keep it. The PEI-list GUID is the reverse, absent
    // from the preserved filters but kept in an emergency.
    bool Preserved, ForReclaim, GuidList, Emergency;
  } cases[] = {
      {"PK", &gEfiGlobalVariableGuid, true, true, false, true},
      {"PK", &kVendorA, false, false, false, false},
      {"pk", &gEfiGlobalVariableGuid, false, false, false, false},
      {"anything", &gEfiImageSecurityDatabaseGuid, true, true, false, true},
      {"anything", &gReclaimDroppableGuid, true, false, false, false},
      {"MemoryOverwriteRequestControl", &gEfiMemoryOverwriteControlDataGuid, true, true, false, true},
      {"SaveQELKSUSetup", &gSetupSaveVariableGuid, true, true, false, true},
      {"x", &gPeiVarListVariableGuid, false, false, true, true},
      {"StdDefaults", &gDefaultsVariableGuid, false, false, false, true},
      {"MfgDefaults", &gDefaultsVariableGuid, false, false, false, true},
      {"OtherDefaults", &gDefaultsVariableGuid, false, false, false, false},
  };
  for (const Case &c : cases) {
    std::u16string n = U(c.Name);
    EXPECT_EQ((bool)IsPreservedVariable(n.c_str(), c.Guid), c.Preserved) << c.Name;
    // The wrapper above and the filter array must agree for every row, so both are held to the
    // same column.
    EXPECT_EQ((bool)MatchAnyFilter(PreservedFilters, n.c_str(), c.Guid), c.Preserved) << c.Name;
    EXPECT_EQ((bool)IsPreservedForReclaim(n.c_str(), c.Guid), c.ForReclaim) << c.Name;
    EXPECT_EQ((bool)MatchNameList(PreservedGuidList, n.c_str(), c.Guid), c.GuidList) << c.Name;
    EXPECT_EQ((bool)MatchAnyFilter(EmergencyKeepFilters, n.c_str(), c.Guid), c.Emergency) << c.Name;
  }
  // A null name or GUID matches nothing, even where the other argument belongs to a listed entry.
  // A null filter array acts as an empty one.
  EXPECT_FALSE(MatchNameList(PreservedVariableList, nullptr, &gEfiGlobalVariableGuid));
  EXPECT_FALSE(MatchNameList(PreservedVariableList, u"PK", nullptr));
  EXPECT_FALSE(MatchAnyFilter(nullptr, u"PK", &gEfiGlobalVariableGuid));
}

// The copy hook sees the source through two callbacks; here they are a
// map and a recorder.
std::map<std::u16string, std::vector<uint8_t>> gSource;
// Names in the order the hook asked for them, including requests that FakeCopy answered with an
// error. It grows across calls, so it is cleared before each new expectation.
std::vector<std::u16string> gCopied;
// Names that FakeCopy reports as already present in the destination.
std::set<std::u16string> gInDestination;
// Follows the GetVariable contract for sizes: a short buffer gets the needed size back and no
// data. The GUID is ignored, so gSource can hold one variable per name.
EFI_STATUS FakeGet(const CHAR16 *name, const EFI_GUID *, UINT32 *, UINTN *size, VOID *data) {
  auto it = gSource.find(name);
  if (it == gSource.end()) return EFI_NOT_FOUND;
  if (*size < it->second.size()) {
    *size = it->second.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  *size = it->second.size();
  std::memcpy(data, it->second.data(), it->second.size());
  return EFI_SUCCESS;
}
// Records the request before deciding the result, so that a test can see attempts that failed. The
// destination is consulted before the source, as CopyVariable also answers EFI_ALREADY_STARTED for
// a second copy.
EFI_STATUS FakeCopy(const CHAR16 *name, const EFI_GUID *) {
  gCopied.push_back(name);
  if (gInDestination.count(name)) return EFI_ALREADY_STARTED;
  return gSource.count(name) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// BootOrder is an array of little-endian 16-bit numbers: 03 00, 01 00, AB 00 lead to Boot0003,
// Boot0001 and Boot00AB, with upper-case hex digits.
TEST(PreservedFilters, BootOrderAndTheOptionsItLists) {
  gSource = {{u"BootOrder", {0x03, 0x00, 0x01, 0x00, 0xAB, 0x00}}, {u"Boot0003", {1}}, {u"Boot00AB", {2}}};
  gInDestination = {u"Boot00AB"};
  gCopied.clear();
  EXPECT_EQ(RunBootOptionCopyHooks(FakeGet, FakeCopy), EFI_SUCCESS);
  // Boot0001 is missing from the source and Boot00AB is already in the destination. Neither result
  // stops the walk or turns the overall status into an error.
  EXPECT_EQ(gCopied, (std::vector<std::u16string>{u"BootOrder", u"Boot0003", u"Boot0001", u"Boot00AB"}));

  // A BootOrder of more than 50 entries is not carried over at all.
  gSource = {{u"BootOrder", std::vector<uint8_t>(102, 0)}};
  // The 102 bytes are 51 entries, one above the limit. All of them name Boot0000, so an empty
  // recorder shows that neither BootOrder nor an option was requested.
  gCopied.clear();
  EXPECT_EQ(CopyBootOrderAndOptions(FakeGet, FakeCopy), EFI_SUCCESS);
  EXPECT_TRUE(gCopied.empty());
  gSource.clear();
  // Without a BootOrder there is nothing to copy, which counts as success, and so does a null hook
  // list below.
  EXPECT_EQ(CopyBootOrderAndOptions(FakeGet, FakeCopy), EFI_SUCCESS);
  EXPECT_TRUE(gCopied.empty());
  EXPECT_EQ(RunCopyHooks(nullptr, FakeGet, FakeCopy), EFI_SUCCESS);
}

// ---- Defaults containers ----

// A default-store image as a generator packs it: the records, then the
// GuidTable, no free space between (Slack adds erased bytes in between).
struct DefaultVar {
  std::string Name;
  uint32_t Attributes;
  std::vector<uint8_t> Data;
  // Not owned: it must point to a GUID that outlives the BuildDefaults call, such as the global
  // constants used here.
  const EFI_GUID *Guid = &kVendorB;
};
// Lets the driver's own WriteNewRecord lay out the records in a blank scratch buffer, then cuts
// out the unused middle. Records grow up from the start and the GuidTable grows down from the end,
// so the image is those two ends joined. Records and table together must fit in the 4096 bytes.
std::vector<uint8_t> BuildDefaults(const std::vector<DefaultVar> &vars, size_t slack = 0) {
  // 0xFF is the erased state of flash, which the store code takes as free space.
  std::vector<uint8_t> work(4096, 0xFF);
  VarStore s{};
  s.StoreBase = work.data();
  s.StoreSize = work.size();
  s.StoreFlags = STORE_FLAG_NON_VOLATILE;
  s.Ops = &MemoryStoreOps;
  OpenStore(&s);
  ScanStore(&s);
  for (const DefaultVar &v : vars) {
    std::u16string n = U(v.Name);
    // EXPECT rather than ASSERT, since the fatal form can't be used in a function that returns a
    // value.
    EXPECT_EQ(WriteNewRecord(n.c_str(), v.Guid, v.Attributes, v.Data.size(), v.Data.data(), &s, nullptr, nullptr,
                             nullptr, 0),
              EFI_SUCCESS);
  }
  std::vector<uint8_t> image(work.data(), s.FreePtr);
  image.insert(image.end(), slack, 0xFF);
  // Each GuidTable entry takes 16 bytes. The fixture's three variables use two GUIDs, so the last
  // 32 bytes of the buffer are appended.
  image.insert(image.end(), work.end() - 16 * s.GuidCount, work.end());
  return image;
}

// Starts each test with a default store already open: the main store holds the container variable,
// and the variables inside the container are served as defaults.
class DefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    current_ = BuildDefaults({{"Setup", kNvBsRt, {1, 2, 3, 4}},
                              {"Other", 0x03, {9}},
                              {"PlatformLang", kNvBsRt, {'e', 'n', 0}, &gEfiGlobalVariableGuid}});
    // The container is written before the store array knows it; a reboot
    // opens it as StdDefaults.
    ASSERT_EQ(d_.Set("StdDefaults", current_, kNvBsRt, gDefaultsVariableGuid), EFI_SUCCESS);
    d_.Reboot();
  }
  // Hands back the status instead of asserting it, because most replacements are meant to be
  // refused.
  EFI_STATUS Replace(const std::vector<uint8_t> &image) {
    return d_.Set("StdDefaults", image, kNvBsRt, gDefaultsVariableGuid);
  }
  Driver d_;
  std::vector<uint8_t> current_;
};

TEST_F(DefaultsTest, DefaultValuesReadBackAndCannotBeDeleted) {
  std::vector<uint8_t> v;
  ASSERT_EQ(d_.Get("Setup", &v, nullptr, kVendorB), EFI_SUCCESS);
  EXPECT_EQ(v, (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(d_.Delete("Setup", kVendorB), EFI_NOT_FOUND);  // only in the default store
  EXPECT_EQ(d_.Delete("StdDefaults", gDefaultsVariableGuid), EFI_WRITE_PROTECTED);

  // Writing the default value writes nothing; another value shadows it and
  // deleting that brings the default back.
  d_.Chip().ResetCounters();
  EXPECT_EQ(d_.Set("Setup", {1, 2, 3, 4}, kNvBsRt, kVendorB), EFI_SUCCESS);
  // The status alone would not tell a skipped write from a repeated one. Zero erase and program
  // operations since the counter reset does.
  EXPECT_EQ(d_.Chip().MutatingOps(), 0u);
  EXPECT_EQ(d_.Set("Setup", {7}, kBsRt, kVendorB), EFI_INVALID_PARAMETER);  // volatile over a default
  ASSERT_EQ(d_.Set("Setup", {5, 5}, kNvBsRt, kVendorB), EFI_SUCCESS);
  ASSERT_EQ(d_.Get("Setup", &v, nullptr, kVendorB), EFI_SUCCESS);
  EXPECT_EQ(v, (std::vector<uint8_t>{5, 5}));
  // This delete succeeds where the first one returned EFI_NOT_FOUND, because the main store now
  // has its own copy to remove.
  ASSERT_EQ(d_.Delete("Setup", kVendorB), EFI_SUCCESS);
  ASSERT_EQ(d_.Get("Setup", &v, nullptr, kVendorB), EFI_SUCCESS);
  EXPECT_EQ(v, (std::vector<uint8_t>{1, 2, 3, 4}));
}

// At run time a copy found only in a default store obeys the rule of a
// writable copy: without runtime access it is neither read nor changed (an
// append would carry the boot-only value into a record with runtime access,
// a plain write would shadow it for every boot-time reader, and a write of
// the same bytes must not confirm a guessed value). A default with runtime
// access stays writable.
TEST(DefaultsAtRuntime, ABootOnlyDefaultIsNeitherDisclosedNorChanged) {
  Driver d;
  const std::vector<uint8_t> secret = {0xAA, 0xBB, 0xCC, 0xDD};
  ASSERT_EQ(d.Set("StdDefaults", BuildDefaults({{"Secret", 0x03, secret}, {"Shown", kNvBsRt, {7}}}), kNvBsRt,
                  gDefaultsVariableGuid),
            EFI_SUCCESS);
  d.Reboot();
  // Set after the reboot that opens the container. Reboot brings back boot-time behaviour, which
  // is why the last part of this test can read Secret again.
  gFlags->AtRuntime = TRUE;
  std::vector<uint8_t> v;
  EXPECT_EQ(d.Get("Secret", &v, nullptr, kVendorB), EFI_NOT_FOUND);
  const struct {
    const char *What;
    uint32_t Attributes;
    std::vector<uint8_t> Data;
  } refused[] = {
      {"append", kNvBsRt | EFI_VARIABLE_APPEND_WRITE, {0x01}},
      {"plain write", kNvBsRt, {0x00}},
      {"write of the default's own bytes", kNvBsRt, secret},
      {"delete", 0, {}},
  };
  d.Chip().ResetCounters();
  for (const auto &r : refused) {
    std::u16string n = u"Secret";
    // All four requests get the same status. In particular the right bytes and wrong bytes are
    // answered alike, so the result reveals nothing about the stored value.
    EXPECT_EQ(StatusName(SetVariableCore(n.c_str(), &kVendorB, r.Attributes, r.Data.size(), r.Data.data())),
              StatusName(EFI_INVALID_PARAMETER))
        << r.What;
    EXPECT_EQ(d.Get("Secret", &v, nullptr, kVendorB), EFI_NOT_FOUND) << r.What;
  }
  EXPECT_EQ(d.Chip().MutatingOps(), 0u);
  // The append starts from the default's value: {7} plus {8} becomes a main store record of {7, 8}
  // that shadows the default.
  ASSERT_EQ(d.Set("Shown", {8}, kNvBsRt | EFI_VARIABLE_APPEND_WRITE, kVendorB), EFI_SUCCESS);
  ASSERT_EQ(d.Get("Shown", &v, nullptr, kVendorB), EFI_SUCCESS);
  EXPECT_EQ(v, (std::vector<uint8_t>{7, 8}));

  // The next boot reads the default as it was, and the main store never
  // got a copy of it.
  d.Reboot();
  ASSERT_EQ(d.Get("Secret", &v, nullptr, kVendorB), EFI_SUCCESS);
  EXPECT_EQ(v, secret);
  // Searches the main store directly, because Get would also be satisfied by the default and could
  // not show that no copy was made.
  EXPECT_EQ(FindVariableInStore(u"Secret", &kVendorB, d.Main(), nullptr), nullptr);
}

// The cases run in order against one store. Refused images leave the fixture's container in place,
// so each is compared with that one. The first accepted image then becomes the base for the last
// case, which therefore carries the longer PlatformLang too.
TEST_F(DefaultsTest, ContainerUpdatesMustKeepTheShape) {
  const EFI_GUID *Global = &gEfiGlobalVariableGuid;
  // Three and six bytes with their NULs, so the longer value adds 3 bytes to the container. That
  // is accepted when the container grows by exactly 3; two slack bytes make it 5 and the image is
  // refused. Growth of Setup is refused even though the container grows by the same amount.
  const std::vector<uint8_t> En = {'e', 'n', 0}, EnUs = {'e', 'n', '-', 'U', 'S', 0};
  struct Case {
    const char *What;
    std::vector<uint8_t> Image;
    EFI_STATUS Want;
  } cases[] = {
      {"a variable added",
       BuildDefaults({{"Setup", kNvBsRt, {1, 2, 3, 4}}, {"Other", 0x03, {9}}, {"PlatformLang", kNvBsRt, En, Global},
                      {"New", 0x03, {1}}}),
       EFI_ACCESS_DENIED},
      {"a variable removed", BuildDefaults({{"Setup", kNvBsRt, {1, 2, 3, 4}}, {"PlatformLang", kNvBsRt, En, Global}}),
       EFI_ACCESS_DENIED},
      {"a size changed",
       BuildDefaults({{"Setup", kNvBsRt, {1, 2, 3}}, {"Other", 0x03, {9}}, {"PlatformLang", kNvBsRt, En, Global}}),
       EFI_ACCESS_DENIED},
      {"attributes changed",
       BuildDefaults({{"Setup", 0x03, {1, 2, 3, 4}}, {"Other", 0x03, {9}}, {"PlatformLang", kNvBsRt, En, Global}}),
       EFI_ACCESS_DENIED},
      {"container grew without a variable growing",
       BuildDefaults({{"Setup", kNvBsRt, {1, 2, 3, 4}}, {"Other", 0x03, {9}}, {"PlatformLang", kNvBsRt, En, Global}},
                     2),
       EFI_ACCESS_DENIED},
      {"PlatformLang grew by 2 and the container by 4",
       BuildDefaults({{"Setup", kNvBsRt, {1, 2, 3, 4}}, {"Other", 0x03, {9}},
                      {"PlatformLang", kNvBsRt, EnUs, Global}}, 2),
       EFI_ACCESS_DENIED},
      {"another variable grew with the container",
       BuildDefaults({{"Setup", kNvBsRt, {1, 2, 3, 4, 5, 6}}, {"Other", 0x03, {9}},
                      {"PlatformLang", kNvBsRt, En, Global}}),
       EFI_ACCESS_DENIED},
      {"an invalid PlatformLang", BuildDefaults({{"Setup", kNvBsRt, {1, 2, 3, 4}}, {"Other", 0x03, {9}},
                                                  {"PlatformLang", kNvBsRt, {'e', ';', 0}, Global}}),
       EFI_ACCESS_DENIED},
      {"PlatformLang grew by 2 and the container with it",
       BuildDefaults({{"Setup", kNvBsRt, {1, 2, 3, 4}}, {"Other", 0x03, {9}},
                      {"PlatformLang", kNvBsRt, EnUs, Global}}),
       EFI_SUCCESS},
      {"one value changed",
       BuildDefaults({{"Setup", kNvBsRt, {9, 9, 9, 9}}, {"Other", 0x03, {9}}, {"PlatformLang", kNvBsRt, EnUs, Global}}),
       EFI_SUCCESS},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(StatusName(Replace(c.Image)), StatusName(c.Want)) << c.What;
  }
  std::vector<uint8_t> v;
  ASSERT_EQ(d_.Get("StdDefaults", &v, nullptr, gDefaultsVariableGuid), EFI_SUCCESS);
  // Compares with the last row's image, so the last row must remain an accepted one that sets
  // Setup to four nines. New refused cases belong above it.
  EXPECT_EQ(v, cases[sizeof(cases) / sizeof(cases[0]) - 1].Image);
  ASSERT_EQ(d_.Get("Setup", &v, nullptr, kVendorB), EFI_SUCCESS);  // the default store was re-opened
  EXPECT_EQ(v, (std::vector<uint8_t>{9, 9, 9, 9}));
}

// A variable qualifies by being found in an open default store, or by being a container itself.
// MfgDefaults qualifies by name and GUID alone, as this fixture writes only StdDefaults.
TEST_F(DefaultsTest, EmergencyReclaimKeepsVariablesThatHaveADefault) {
  std::u16string n = u"Setup";
  EXPECT_TRUE(HasDefaultOrIsContainer(n.c_str(), &kVendorB));
  EXPECT_FALSE(HasDefaultOrIsContainer(u"Nope", &kVendorB));
  EXPECT_TRUE(HasDefaultOrIsContainer(u"MfgDefaults", &gDefaultsVariableGuid));
}

}  // namespace
