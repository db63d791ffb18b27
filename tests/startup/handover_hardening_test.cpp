// Hand-over data that does not keep to its format: the driver reads only
// inside each HOB and each boot-time structure, imports what is well formed,
// and never copies into or out of SMRAM on the boot-time driver's word.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/guids.h"
#include "platform/hob.h"
#include "sim/hob_builder.h"
#include "sim/machine.h"
#include "sim/physical_memory.h"
#include "startup/store_import.h"
#include "store/driver_state.h"
#include "store/store_state.h"

namespace {

using sim::Machine;
using sim::MachineConfig;
constexpr EFI_GUID kVendor = {0x7E57AB1E, 0x0001, 0x0002, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

EFI_STATUS Has(Machine &m, const std::u16string &name, const EFI_GUID &guid) {
  std::vector<uint8_t> data;
  return m.BootNvram().GetVariable(name, guid, nullptr, &data, 0x100);
}

void Put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

TEST(HandOverHardening, PeiStoreIsWalkedOnlyInsideItsHob) {
  sim::PeiStore store;
  store.FreeSpace = 0;
  store.Variables.push_back({u"Inside", kVendor, kNvBs, {1, 2}});
  store.Variables.push_back({u"Cut", kVendor, kNvBs, std::vector<uint8_t>(64, 7)});
  std::vector<uint8_t> bytes = sim::BuildPeiStore(store);
  // The header claims far more than the HOB holds, and the second record's
  // data runs past the HOB's end.
  Put32(bytes, 16, 0x100000);
  bytes.resize(bytes.size() - 40);
  MachineConfig c;
  c.ExtraHobs.push_back({gVariableStoreGuid, bytes});
  Machine m(c);
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  EXPECT_EQ(Has(m, u"Inside", kVendor), EFI_SUCCESS);
  EXPECT_EQ(Has(m, u"Cut", kVendor), EFI_NOT_FOUND);
}

TEST(HandOverHardening, PeiRecordWithoutATerminatedNameIsSkipped) {
  sim::PeiStore store;
  store.Variables.push_back({u"Bad", kVendor, kNvBs, {1}});
  store.Variables.push_back({u"Good", kVendor, kNvBs, {2}});
  std::vector<uint8_t> bytes = sim::BuildPeiStore(store);
  // The first record's name: "Bad" without its terminator (NameSize 6).
  Put32(bytes, 28 + 8, 6);
  Put32(bytes, 28 + 12, 3);  // and two more data bytes so the record keeps its length
  MachineConfig c;
  c.ExtraHobs.push_back({gVariableStoreGuid, bytes});
  Machine m(c);
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  EXPECT_EQ(Has(m, u"Bad", kVendor), EFI_NOT_FOUND);
  EXPECT_EQ(Has(m, u"Good", kVendor), EFI_SUCCESS);
}

TEST(HandOverHardening, MalformedVariableListEntriesAreNotEntries) {
  struct Case {
    const char *Name;
    std::vector<uint8_t> Data;
  };
  auto entry = [](uint16_t l, const std::u16string &name) {
    std::vector<uint8_t> d(18 + (name.size() + 1) * 2, 0);
    d[0] = uint8_t(l);
    d[1] = uint8_t(l >> 8);
    std::memcpy(&d[2], &kVendor, 16);
    std::memcpy(&d[18], name.c_str(), (name.size() + 1) * 2);
    return d;
  };
  const Case cases[] = {
      {"size beyond the HOB", entry(0x200, u"Long")},
      {"odd size", entry(5, u"Ab")},
      {"no terminator", entry(4, u"Abc")},
      {"shorter than the fixed part", std::vector<uint8_t>(10, 0)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    MachineConfig cfg;
    cfg.ExtraHobs.push_back({gPeiVarListHobGuid, c.Data});
    cfg.PeiVariableList.push_back({u"Fine", kVendor});
    Machine m(cfg);
    ASSERT_EQ(m.Boot(), EFI_SUCCESS);
    std::vector<uint8_t> v;
    ASSERT_EQ(m.BootNvram().GetVariable(u"QelPeiVarStr", gPeiVarListVariableGuid, nullptr, &v, 0x1000), EFI_SUCCESS);
    EXPECT_EQ(v[0] | v[1] << 8, 1);  // only "Fine"
  }
}

TEST(HandOverHardening, ShortHandOverHobCountsAsNoHandOver) {
  MachineConfig c;
  c.HandOverHob = false;
  c.ExtraHobs.push_back({gNvramAreaHobGuid, std::vector<uint8_t>(16, 0x11)});
  Machine m(c);
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  EXPECT_EQ(gStore->MainStore->StoreSize, 0x30000u);
  EXPECT_EQ(gStore->StoreConfig & 0x08, 0x08);  // memory-only
}

// A HOB list that reaches into SMRAM, whole or from one HOB on: start-up
// neither writes the hand-over HOB (whose restore request it would clear)
// nor goes on with what it holds; it stops before registering anything and
// leaves the flash alone.
TEST(HandOverHardening, HobListReachingIntoSmramIsRefusedUnwritten) {
  enum class Place { InSmram, RunningIntoSmram };
  for (Place place : {Place::InSmram, Place::RunningIntoSmram}) {
    SCOPED_TRACE(place == Place::InSmram ? "list in SMRAM" : "hand-over HOB running into SMRAM");
    MachineConfig c;
    c.StoreConfig = STORE_CONFIG_RESTORE_DEFAULTS;
    Machine m(c);
    sim::HobListBuilder b;
    b.AddNvramArea({m.MainArea(), m.BackupArea(), c.AreaSize, 0, STORE_CONFIG_RESTORE_DEFAULTS});
    std::vector<uint8_t> list = b.Build();
    sim::SmmPlatform &p = m.Platform();
    uint8_t *at = nullptr;
    if (place == Place::InSmram) {
      at = static_cast<uint8_t *>(p.AllocateSmramPool(list.size()));
    } else {
      // The hand-over HOB (after the 56-byte hand-off table) ends the system
      // memory with its fields and claims 4 KiB, the rest lying in SMRAM,
      // which follows system memory.
      Put32(list, 56, EFI_HOB_TYPE_GUID_EXTENSION | 0x1000u << 16);
      const uintptr_t end = p.Memory().System().Base() + p.Memory().System().Size();
      ASSERT_EQ(end, p.Memory().Smram().Base());
      at = reinterpret_cast<uint8_t *>(end - 56 - 64);
      sim::UnpoisonRange(end - 56 - 64, 56 + 64);
      list.resize(56 + 64);
    }
    std::memcpy(at, list.data(), list.size());
    ASSERT_EQ(p.InstallSystemConfigurationTable(gHobListGuid, at), EFI_SUCCESS);
    const std::vector<uint8_t> flash = m.MainAreaBytes();

    EXPECT_EQ(m.Boot(), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(std::equal(list.begin(), list.end(), at)) << "the HOB list was written";
    EXPECT_EQ(p.SmiHandlerCount(&gNvramInterfaceGuid), 0u);
    EXPECT_EQ(p.SmmNotifyCount(gSmmExitBootServicesProtocolGuid), 0u);
    EXPECT_TRUE(m.MainAreaBytes() == flash) << "the flash was written";
  }
}

TEST(HandOverHardening, MailboxWithoutContextOrCompletionFailsCleanly) {
  struct Case {
    const char *Name;
    size_t Field;  // mailbox offset zeroed
    EFI_STATUS Expect;
  };
  for (Case c : {Case{"no context", 0, EFI_INVALID_PARAMETER}, Case{"no completion", 8, EFI_INVALID_PARAMETER}}) {
    SCOPED_TRACE(c.Name);
    Machine m;
    std::vector<uint8_t> mb = m.BootNvram().Mailbox();
    std::memset(&mb[c.Field], 0, 8);
    m.Platform().SetBootVariable(u"NvramMailBox", gNvramInterfaceGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, mb);
    EXPECT_EQ(m.Boot(), c.Expect);
  }
}

TEST(HandOverHardening, NoCallerCanRestartMirroringOnceStopped) {
  Machine m;
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  m.BootNvram().SetStopByte(1);
  ASSERT_EQ(m.BootNvram().SetVariable(u"Stop", kVendor, kNvBs, {1}), EFI_SUCCESS);
  m.BootNvram().SetStopByte(0);
  m.BootNvram().ClearUpdatedBits();
  // The store-rebuild and relocation paths refresh the copies through the
  // same function; it copies nothing now either.
  MirrorToBootCopies(TRUE, TRUE);
  EXPECT_EQ(m.BootNvram().UpdatedBits(), 0);
  EXPECT_EQ(m.BootNvram().StopByte(), 0);
}

}  // namespace
