// Inputs found by fuzz/boot_image_fuzz.cpp, replayed through the fuzz target
// itself (its invariant checks trap on a fault), plus a plain test of each
// fault found, so that the failure reads without the fuzzer.
#define LLVMFuzzerTestOneInput BootImageFuzzOneInput
#include "../../fuzz/boot_image_fuzz.cpp"
#undef LLVMFuzzerTestOneInput

#include <gtest/gtest.h>

#include "sim/store_image_builder.h"
#include "tests/fuzz_regressions/checked_in_inputs.h"

#include <string>
#include <vector>

namespace {

struct Reproducer {
  const char *Fault;
  std::vector<uint8_t> Input;
};

// FUZZ REGRESSION. Each entry: what went wrong, and the input that showed it.
const Reproducer kReproducers[] = {
    // MfgDefaults configuration, erased flash (the built-in defaults are
    // restored): "SaSetup", present only in StdDefaults (which lies after
    // the main store), written twice. The first write left the name cache
    // pointing at the default copy, so the second write did not find the
    // main store's head and wrote a second valid head; the enumeration then
    // listed "SaSetup" twice.
    {"second head after rewrite of a StdDefaults variable under MFG_DEFAULTS", {0x0a, 0x0a, 0x23}},
};

// An NVRAM area of 64 KiB: a StdDefaults store, so that start-up keeps the
// area as it is, and one variable, "Counter".
sim::StoreImageBuilder AreaWithCounter() {
  sim::StoreImageBuilder defaults(64);
  sim::HeadSpec timeout;
  timeout.Name = u"Timeout";
  timeout.Guid = gEfiGlobalVariableGuid;
  timeout.Data = {0x05, 0x00};
  defaults.Head(timeout);
  sim::StoreImageBuilder area = sim::StoreImageBuilder::NvramArea(0x10000);
  sim::HeadSpec std;
  std.Name = u"StdDefaults";
  std.Guid = gDefaultsVariableGuid;
  std.Runtime = false;
  std.Data = defaults.Image();
  area.Head(std);
  sim::HeadSpec head;
  head.Name = u"Counter";
  head.Guid = kFuzzGuid;
  head.Data = {0x01};
  area.Head(head);
  return area;
}

// That area, with its free space not wholly erased: the byte at Offset
// (from the free space start when FromFree, else from the area start) holds
// Leftover.
sim::Bytes AreaWithLeftover(size_t offset, bool fromFree, uint8_t leftover) {
  sim::StoreImageBuilder area = AreaWithCounter();
  sim::Bytes image = area.Image();
  image[fromFree ? area.FreeOffset() + offset : offset] = leftover;
  return image;
}

// A value that carries a sound head record named Name (GUID index 0, four
// bytes of data) behind a few bytes of its own, then Tail erased bytes.
std::vector<uint8_t> ValueCarryingARecord(const std::string &name, size_t head, size_t tail) {
  std::vector<uint8_t> inner = {'N', 'V', 'A', 'R', 0, 0, 0xFF, 0xFF, 0xFF, 0x83, 0x00};
  for (char ch : name) inner.push_back(uint8_t(ch));
  inner.push_back(0);
  inner.insert(inner.end(), {0xE1, 0xE2, 0xE3, 0xE4});
  inner[4] = uint8_t(inner.size());
  std::vector<uint8_t> value;
  for (size_t i = 0; i < head; i++) value.push_back(uint8_t(0x10 * (i + 1)));
  value.insert(value.end(), inner.begin(), inner.end());
  value.insert(value.end(), tail, 0xFF);
  return value;
}

TEST(BootImageFuzzReplay, FoundInputsRunClean) {
  for (const Reproducer &r : kReproducers) {
    SCOPED_TRACE(r.Fault);
    EXPECT_EQ(BootImageFuzzOneInput(r.Input.data(), r.Input.size()), 0);
  }
  // FUZZ REGRESSION. A non-erased byte in the free space, where the next
  // record goes: the driver programmed the record over it, flash kept the
  // AND of both, the image (and every read) the intended bytes until the
  // next boot, which read the damaged value. Set-up 0x42 (64 KiB area,
  // power cycle), plan 0x05 (one new variable, one rewrite, small data).
  sim::Bytes input = {0x42, 0x05};
  sim::Bytes image = AreaWithLeftover(0x100, true, 0x9B);
  input.insert(input.end(), image.begin(), image.end());
  EXPECT_EQ(BootImageFuzzOneInput(input.data(), input.size()), 0);
}

// The same fault stated plainly: whatever lies in the free space, a write
// that succeeds is what the next boot reads.
// The campaign's inputs, kept in inputs/boot_image_fuzz/. Among them
// (crash-0c1e7398...): set-up 0x43 (64 KiB area and a backup area, power
// cycle), plan 0x0f. The main area holds Boot0000, then a head
// "StdDefaults" under the all-ones GUID of table entry 0 (not a default
// store) whose data carries a sound record 0xd3 bytes in and ends in erased
// bytes. Start-up rebuilt the store around the restored StdDefaults and
// copied that head last: as the last record, with erased bytes behind it,
// it read like a damaged record whose Size had grown over the record inside
// it, so the scan resumed there, and later writes were appended inside the
// copied head until one ended exactly where its Size did. Then the walk took
// the head whole again (listed, while the name cache did not know it) and
// lost every variable written behind it. AValueCarryingARecordReadsBackAfterARestart
// states the fault plainly.
TEST(BootImageFuzzReplay, CampaignFindingsRunClean) {
  fuzzreplay::ReplayCheckedInInputs("boot_image_fuzz", BootImageFuzzOneInput);
}

// FUZZ REGRESSION. Two live heads of one variable (a damaged image; the
// walk reads the first) and a write that must rebuild the store: only the
// first head was hidden from the rebuild, which then copied the second as
// the variable's value, put the new record behind it, answered EFI_SUCCESS,
// and the variable read back the second head's old value.
TEST(BootImageFuzzReplay, RebuildingWriteOverTwoLiveHeadsKeepsTheNewValue) {
  sim::StoreImageBuilder area = sim::StoreImageBuilder::NvramArea(0x8000);
  for (uint8_t value : {0x11, 0x22}) {
    sim::HeadSpec head;
    head.Name = u"Twin";
    head.Guid = kFuzzGuid;
    head.Data = std::vector<uint8_t>(0x40, value);
    area.Head(head);
  }
  // Dead space, so that the write below finds no room and rebuilds.
  sim::HeadSpec dead;
  dead.Name = u"Dead";
  dead.Guid = kFuzzGuid;
  dead.Data = std::vector<uint8_t>(0x7300, 0x5A);
  dead.Valid = false;
  area.Head(dead);
  sim::MachineConfig config;
  config.AreaSize = 0x8000;
  config.Cpus = 1;
  config.BuiltInDefaults = {};  // no StdDefaults to restore at start-up: the store stays as built
  sim::Machine machine(config);
  machine.LoadImage(area.Image());
  ASSERT_EQ(machine.Boot(), EFI_SUCCESS);
  const CHAR16 *name = reinterpret_cast<const CHAR16 *>(u"Twin");
  auto read = [&]() {
    std::vector<uint8_t> back(0x2000);
    UINTN room = back.size();
    EXPECT_EQ(SmmGetVariable(name, &kFuzzGuid, nullptr, &room, back.data()), EFI_SUCCESS);
    back.resize(room);
    return back;
  };
  ASSERT_EQ(read(), std::vector<uint8_t>(0x40, 0x11));
  const std::vector<uint8_t> value(0x1000, 0xC3);
  const uint64_t erases = machine.Flash().Stats().Erases;
  ASSERT_EQ(SmmSetVariable(name, &kFuzzGuid, kNvBsRt, value.size(), value.data()), EFI_SUCCESS);
  EXPECT_GT(machine.Flash().Stats().Erases, erases) << "the write was meant to rebuild the store";
  EXPECT_EQ(read(), value);
  ASSERT_EQ(machine.PowerCycle(), EFI_SUCCESS);
  EXPECT_EQ(read(), value);
}

TEST(BootImageFuzzReplay, WriteOverLeftoverBytesSurvivesARestart) {
  struct Case {
    const char *What;
    size_t Offset;
    bool FromFree;
  };
  // Start-up appends HwErrRecSupport (29 bytes) first; the test's record
  // follows it.
  const Case cases[] = {
      {"inside the next record", 29 + 40, true},
      {"further into the free space", 0x8000, false},
      {"where the next GUID table entry goes", 0x10000 - 4 * 16 + 3, false},  // entry 3
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.What);
    sim::MachineConfig config;
    config.AreaSize = 0x10000;
    config.Cpus = 1;
    sim::Machine machine(config);
    machine.LoadImage(AreaWithLeftover(c.Offset, c.FromFree, 0x00));
    ASSERT_EQ(machine.Boot(), EFI_SUCCESS);
    const EFI_GUID other = {0x1B2C3D4E, 0x5F60, 0x7182, {0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9, 0x0A}};
    const std::vector<uint8_t> value(300, 0xEE);
    const CHAR16 *name = reinterpret_cast<const CHAR16 *>(u"Written");
    ASSERT_EQ(SmmSetVariable(name, &other, kNvBsRt, value.size(), value.data()), EFI_SUCCESS);

    ASSERT_EQ(machine.PowerCycle(), EFI_SUCCESS);
    std::vector<uint8_t> back(512);
    UINTN room = back.size();
    ASSERT_EQ(SmmGetVariable(name, &other, nullptr, &room, back.data()), EFI_SUCCESS);
    back.resize(room);
    EXPECT_EQ(back, value);
    room = back.size();
    std::vector<uint8_t> counter(16);
    room = counter.size();
    ASSERT_EQ(SmmGetVariable(reinterpret_cast<const CHAR16 *>(u"Counter"), &kFuzzGuid, nullptr, &room,
                             counter.data()),
              EFI_SUCCESS);
    EXPECT_EQ(room, 1u);
    EXPECT_EQ(counter[0], 0x01);
  }
}

constexpr EFI_GUID kSaSetupGuid = {0x72C5E28C, 0x7783, 0x43A1, {0x87, 0x67, 0xFA, 0xD7, 0x3F, 0xCC, 0xAF, 0xA4}};

// The fault above, stated plainly: with STORE_CONFIG_MFG_DEFAULTS and a
// variable whose only copy is in StdDefaults, every write after the first
// must update the main store's copy, and readers must see the latest value.
TEST(BootImageFuzzReplay, RewrittenDefaultVariableKeepsOneHeadUnderMfgDefaults) {
  sim::MachineConfig config;
  config.AreaSize = 0x10000;
  config.StoreConfig = STORE_CONFIG_MFG_DEFAULTS;
  config.Cpus = 1;
  sim::Machine machine(config);
  ASSERT_EQ(machine.Boot(), EFI_SUCCESS);
  const CHAR16 *name = reinterpret_cast<const CHAR16 *>(u"SaSetup");
  UINTN size = 0;
  UINT32 attributes = 0;
  ASSERT_EQ(SmmGetVariable(name, &kSaSetupGuid, &attributes, &size, nullptr), EFI_BUFFER_TOO_SMALL)
      << "the reference defaults hold SaSetup";

  const std::vector<std::vector<uint8_t>> values = {std::vector<uint8_t>(100, 0x11), std::vector<uint8_t>(64, 0x22),
                                                    std::vector<uint8_t>(64, 0x33)};
  for (const auto &v : values) {
    ASSERT_EQ(SmmSetVariable(name, &kSaSetupGuid, attributes, v.size(), v.data()), EFI_SUCCESS);
    std::vector<uint8_t> back(256);
    UINTN room = back.size();
    ASSERT_EQ(SmmGetVariable(name, &kSaSetupGuid, nullptr, &room, back.data()), EFI_SUCCESS);
    back.resize(room);
    EXPECT_EQ(back, v) << "a reader sees the value just written";
  }

  int listed = 0;
  std::vector<CHAR16> buffer(256, 0);
  EFI_GUID guid{};
  for (;;) {
    UINTN room = buffer.size() * sizeof(CHAR16);
    if (SmmGetNextVariableName(&room, buffer.data(), &guid) != EFI_SUCCESS) break;
    if (std::u16string(reinterpret_cast<const char16_t *>(buffer.data())) == u"SaSetup" &&
        std::memcmp(&guid, &kSaSetupGuid, sizeof guid) == 0)
      listed++;
  }
  EXPECT_EQ(listed, 1);

  // And the store agrees after a restart.
  machine.MutableConfig().StoreConfig = STORE_CONFIG_MFG_DEFAULTS;
  ASSERT_EQ(machine.PowerCycle(), EFI_SUCCESS);
  std::vector<uint8_t> back(256);
  UINTN room = back.size();
  ASSERT_EQ(SmmGetVariable(name, &kSaSetupGuid, nullptr, &room, back.data()), EFI_SUCCESS);
  back.resize(room);
  EXPECT_EQ(back, values.back());
}

// The bytes of a variable's value are the caller's: a value that holds a
// record of the store's format followed by erased bytes (a fragment of an
// NVRAM image kept in a variable) must read back as written after every
// restart, with the record it carries never taken for a variable of the
// store. Such a value, written last, once read at the next boot as a
// damaged record whose Size had grown over the record inside it: the walk
// resumed at the inner record, listed it as a variable, and the next write
// was programmed over the value's erased tail.
TEST(BootImageFuzzReplay, AValueCarryingARecordReadsBackAfterARestart) {
  struct Case {
    const char *What;
    size_t Behind;  // erased bytes behind the carried record
    bool GuidInUse;  // another variable uses the GUID already: no new GUID entry
  };
  const Case cases[] = {
      {"new GUID, erased tail", 24, false},
      {"GUID in use, erased tail", 24, true},
      {"GUID in use, one erased byte", 1, true},
  };
  auto run = [](const Case &c) {
    const std::vector<uint8_t> value = ValueCarryingARecord("Injected", 7, c.Behind);

    sim::MachineConfig config;
    config.AreaSize = 0x10000;
    config.Cpus = 1;
    sim::Machine machine(config);
    ASSERT_EQ(machine.Boot(), EFI_SUCCESS);
    const CHAR16 *name = reinterpret_cast<const CHAR16 *>(u"Carrier");
    const uint8_t one = 1;
    if (c.GuidInUse)
      ASSERT_EQ(SmmSetVariable(reinterpret_cast<const CHAR16 *>(u"Before"), &kFuzzGuid, kNvBsRt, 1, &one), EFI_SUCCESS);
    ASSERT_EQ(SmmSetVariable(name, &kFuzzGuid, kNvBsRt, value.size(), value.data()), EFI_SUCCESS);
    auto check = [&](const char *when) {
      SCOPED_TRACE(when);
      std::vector<uint8_t> back(512);
      UINTN room = back.size();
      UINT32 attributes = 0;
      ASSERT_EQ(SmmGetVariable(name, &kFuzzGuid, &attributes, &room, back.data()), EFI_SUCCESS);
      back.resize(room);
      EXPECT_EQ(back, value);
      EXPECT_EQ(attributes, kNvBsRt);
      fuzzsnap::Snapshot listed = fuzzsnap::Take();
      for (const Key &k : listed.Order) EXPECT_NE(k.first, u"Injected") << "the carried record was listed";
    };
    check("written");
    ASSERT_EQ(machine.PowerCycle(), EFI_SUCCESS);
    check("after a restart");
    const std::vector<uint8_t> other(40, 0x5A);
    ASSERT_EQ(SmmSetVariable(reinterpret_cast<const CHAR16 *>(u"After"), &kFuzzGuid, kNvBsRt, other.size(),
                             other.data()),
              EFI_SUCCESS);
    check("after the next write");
    ASSERT_EQ(machine.PowerCycle(), EFI_SUCCESS);
    check("after a second restart");
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.What);
    run(c);
  }
}

// An image written without that care (another driver, an older one) may
// already end in such a value: the walk resumes inside it and appends go
// into its erased tail. A write that would end exactly where the value's
// Size ends would make the walk take the value whole again, over the
// records written behind it: every variable written since would vanish.
// Such a write must land elsewhere (the store is rebuilt first) and every
// variable keeps reading.
TEST(BootImageFuzzReplay, AWriteNeverCompletesTheSizeOfARecordTheWalkResumedInside) {
  const size_t tail = 0x40;
  const std::vector<uint8_t> value = ValueCarryingARecord("Inner", 3, tail);
  sim::StoreImageBuilder area = AreaWithCounter();
  sim::HeadSpec carrier;
  carrier.Name = u"Carrier";
  carrier.Guid = kFuzzGuid;
  carrier.Data = value;
  area.Head(carrier);

  // Records of every size from one that fits the tail exactly down to the
  // smallest, one machine each: whichever size ends at the Size's end.
  for (size_t data = 1; data <= tail; data++) {
    SCOPED_TRACE(data);
    sim::MachineConfig config;
    config.AreaSize = 0x10000;
    config.Cpus = 1;
    sim::Machine machine(config);
    machine.LoadImage(area.Image());
    ASSERT_EQ(machine.Boot(), EFI_SUCCESS);
    fuzzsnap::Snapshot before = fuzzsnap::Take();
    const std::vector<uint8_t> written(data, 0x77);
    const CHAR16 *name = reinterpret_cast<const CHAR16 *>(u"W");
    ASSERT_EQ(SmmSetVariable(name, &kFuzzGuid, kNvBsRt, written.size(), written.data()), EFI_SUCCESS);
    for (int boot = 0; boot < 2; boot++) {
      SCOPED_TRACE(boot == 0 ? "written" : "after a restart");
      fuzzsnap::Snapshot after = fuzzsnap::Take();
      for (const auto &[key, v] : before.Readable) {
        auto it = after.Readable.find(key);
        ASSERT_NE(it, after.Readable.end()) << std::string(key.first.begin(), key.first.end()) << " vanished";
        EXPECT_EQ(it->second.Data, v.Data);
      }
      auto w = after.Readable.find(MakeKey(u"W", kFuzzGuid));
      ASSERT_NE(w, after.Readable.end());
      EXPECT_EQ(w->second.Data, written);
      if (boot == 0) ASSERT_EQ(machine.PowerCycle(), EFI_SUCCESS);
    }
  }
}

}  // namespace
