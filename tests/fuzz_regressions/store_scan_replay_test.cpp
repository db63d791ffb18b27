// Faults found by fuzz/store_scan_fuzz.cpp, stated plainly.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/guids.h"
#include "sim/machine.h"
#include "sim/store_image_builder.h"
#include "store/store_array.h"
#include "store/variable_read.h"
#include "startup/varstore_context.h"
#include "store/var_store.h"

namespace {

constexpr EFI_GUID kVendor = {0x6d3f1a52, 0x0b4e, 0x4c8a, {0x9a, 0x1d, 0x2e, 0x57, 0xc0, 0x33, 0x81, 0x4f}};

using Listing = std::vector<std::u16string>;

// A store that holds two live heads of "Twice" with a variable between them
// (an image cut off between writing a new head and clearing the old one, or
// a damaged one); the second head's name in the form given.
sim::StoreImageBuilder TwoHeads(sim::StoreImageBuilder b, sim::NameForm secondForm) {
  sim::HeadSpec first;
  first.Name = u"Twice";
  first.Guid = kVendor;
  first.Data = {0x01};
  first.Names = sim::NameForm::Ascii;
  b.Head(first);
  sim::HeadSpec between;
  between.Name = u"Between";
  between.Guid = kVendor;
  between.Data = {0x02};
  b.Head(between);
  sim::HeadSpec second = first;
  second.Data = {0x03, 0x03};
  second.Names = secondForm;
  b.Head(second);
  sim::HeadSpec after;
  after.Name = u"After";
  after.Guid = kVendor;
  after.Data = {0x04};
  b.Head(after);
  return b;
}

// The store_scan_fuzz input that showed it: a store filled with V0000 ...
// V0039, one of them (V0018) renamed V0036 by a mutation; the walk listed
// V0036 twice.
TEST(StoreScanFuzzReplay, ASecondHeadOfAVariableIsNotListedAgain) {
  for (sim::NameForm form : {sim::NameForm::Ascii, sim::NameForm::Utf16}) {
    SCOPED_TRACE(form == sim::NameForm::Ascii ? "same name form" : "other name form");
    // One store on its own.
    VarstoreContextReset();
    sim::Bytes image = TwoHeads(sim::StoreImageBuilder(0x1000), form).Image();
    VarStore s{};
    s.StoreBase = image.data();
    s.StoreSize = image.size();
    s.StoreFlags = STORE_FLAG_NON_VOLATILE;
    OpenStore(&s);
    ScanStore(&s);
    Listing listed;
    CHAR16 name[64] = {0};
    EFI_GUID guid{};
    for (int step = 0; step < 16; step++) {
      UINTN size = sizeof name;
      if (GetNextNameInStore(&size, name, &guid, &s) != EFI_SUCCESS) break;
      listed.emplace_back(reinterpret_cast<const char16_t *>(name));
    }
    EXPECT_EQ(listed, (Listing{u"Twice", u"Between", u"After"}));
    // The name reads the first head, the one a search finds.
    uint8_t data[8];
    UINTN room = sizeof data;
    ASSERT_EQ(GetVariableFromStore(reinterpret_cast<const CHAR16 *>(u"Twice"), &kVendor, nullptr, &room, data, &s,
                                   nullptr),
              EFI_SUCCESS);
    EXPECT_EQ(room, 1u);

    // The same through a booted driver and its GetNextVariableName.
    sim::MachineConfig config;
    config.AreaSize = 0x10000;
    config.Cpus = 1;
    sim::Machine machine(config);
    machine.LoadImage(TwoHeads(sim::StoreImageBuilder::NvramArea(0x10000), form).Image());
    ASSERT_EQ(machine.Boot(), EFI_SUCCESS);
    std::set<std::pair<std::u16string, std::string>> seen;
    name[0] = 0;
    for (int step = 0; step < 64; step++) {
      UINTN size = sizeof name;
      if (SmmGetNextVariableName(&size, name, &guid) != EFI_SUCCESS) break;
      std::u16string text(reinterpret_cast<const char16_t *>(name));
      EXPECT_TRUE(seen.insert({text, std::string(reinterpret_cast<const char *>(&guid), sizeof guid)}).second)
          << "listed twice";
    }
    EXPECT_TRUE(seen.count({u"Twice", std::string(reinterpret_cast<const char *>(&kVendor), sizeof kVendor)}));
  }
}

}  // namespace
