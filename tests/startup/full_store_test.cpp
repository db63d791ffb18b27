// A store whose records reach the GUID table exactly and hold nothing a
// rebuild could drop: nothing can be appended, so any write that really
// writes must rebuild it. A write that
// would change nothing (the boot's own HwErrRecSupport, or a caller repeating
// a value) must leave such a store alone: a rebuild of a full store can fall
// back to keeping only the protected variables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/guids.h"
#include "sim/machine.h"
#include "sim/reference_defaults.h"
#include "sim/store_image_builder.h"

namespace {

constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr EFI_GUID kUserGuid = {0x5d1e7a42, 0x8c3b, 0x4f0e, {0x9a, 0x61, 0x27, 0xd4, 0x0b, 0x83, 0xe5, 0x1c}};
constexpr size_t kAreaSize = 0x10000;

struct Expected {
  std::u16string Name;
  EFI_GUID Guid;
  std::vector<uint8_t> Data;
};

// A record of exactly `size` bytes for an ASCII name and a one-byte GUID index.
std::vector<uint8_t> DataForRecordSize(const std::u16string &name, size_t size) {
  size_t overhead = 10 + 1 + name.size() + 1;
  return std::vector<uint8_t>(size - overhead, static_cast<uint8_t>(size));
}

// The full area: StdDefaults, HwErrRecSupport = 1 (what start-up writes),
// user variables, and a last record that ends where the
// GUID table begins.
std::vector<uint8_t> FullArea(std::vector<Expected> *expected) {
  sim::StoreImageBuilder area = sim::StoreImageBuilder::NvramArea(kAreaSize);
  sim::HeadSpec std;
  std.Name = u"StdDefaults";
  std.Guid = gDefaultsVariableGuid;
  std.Runtime = false;
  std.Data = sim::BuildDefaultStore(sim::ReferenceSetupDefaults());
  area.Head(std);
  sim::HeadSpec hw;
  hw.Name = u"HwErrRecSupport";
  hw.Guid = gEfiGlobalVariableGuid;
  hw.Data = {0x01, 0x00};
  area.Head(hw);
  expected->push_back({hw.Name, hw.Guid, hw.Data});
  for (int i = 0; i < 6; i++) {
    sim::HeadSpec v;
    v.Name = u"UserVar" + std::u16string(1, char16_t(u'A' + i));
    v.Guid = kUserGuid;
    v.Data = std::vector<uint8_t>(2000 + 97 * i, static_cast<uint8_t>(0x30 + i));
    area.Head(v);
    expected->push_back({v.Name, v.Guid, v.Data});
  }
  area.AddGuid(kUserGuid);
  // Fill up to the GUID table with big records, then one that fits exactly.
  for (int i = 0;; i++) {
    std::u16string name = u"Filler" + std::u16string(1, char16_t(u'0' + i));
    size_t room = kAreaSize - 16 * area.GuidCount() - area.FreeOffset();
    size_t size = room > 0x4000 + 64 ? 0x4000 : room;
    sim::HeadSpec f;
    f.Name = name;
    f.Guid = kUserGuid;
    f.Data = DataForRecordSize(name, size);
    area.Head(f);
    expected->push_back({f.Name, f.Guid, f.Data});
    if (size == room) break;
  }
  EXPECT_EQ(area.FreeOffset(), kAreaSize - 16 * area.GuidCount());
  return area.Image();
}

void ExpectAllReadable(sim::Machine &m, const std::vector<Expected> &expected) {
  for (const Expected &e : expected) {
    SCOPED_TRACE(std::string(e.Name.begin(), e.Name.end()));
    std::vector<uint8_t> data;
    EXPECT_EQ(m.BootNvram().GetVariable(e.Name, e.Guid, nullptr, &data, 0x10000), EFI_SUCCESS);
    EXPECT_EQ(data, e.Data);
  }
}

TEST(FullStore, BootAndRepeatedWritesChangeNothing) {
  for (bool backup : {false, true}) {
    SCOPED_TRACE(backup ? "with backup area" : "single area");
    std::vector<Expected> expected;
    std::vector<uint8_t> image = FullArea(&expected);
    sim::MachineConfig config;
    config.AreaSize = kAreaSize;
    config.BackupArea = backup;
    sim::Machine m(config);
    m.LoadImage(image);
    ASSERT_EQ(m.Boot(), EFI_SUCCESS);
    ExpectAllReadable(m, expected);
    EXPECT_TRUE(m.MainAreaBytes() == image) << "the area changed";

    // Every user variable set again to the value it holds (HwErrRecSupport
    // is locked once start-up has written it): success, nothing written.
    for (const Expected &e : expected) {
      if (e.Name == u"HwErrRecSupport") continue;
      SCOPED_TRACE(std::string(e.Name.begin(), e.Name.end()));
      EXPECT_EQ(m.BootNvram().SetVariable(e.Name, e.Guid, kNvBsRt, e.Data), EFI_SUCCESS);
    }
    EXPECT_TRUE(m.MainAreaBytes() == image) << "the area changed";
    ASSERT_EQ(m.PowerCycle(), EFI_SUCCESS);
    ExpectAllReadable(m, expected);
    EXPECT_TRUE(m.MainAreaBytes() == image) << "the area changed";
  }
}

}  // namespace
