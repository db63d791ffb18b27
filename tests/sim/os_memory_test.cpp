// What the operating system owns after exit-boot-services, and the record of
// SMM writes into it: the memory map the simulated platform hands over, the
// boot-time driver's buffers in runtime-services memory, a whole run that
// writes nothing into OS memory, and the recorder catching the writes that do.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/guids.h"
#include "sim/boot_nvram.h"
#include "sim/machine.h"
#include "sim/os_memory_guard.h"
#include "sim/smm_platform.h"
#include "startup/store_import.h"
#include "store/store_state.h"
#include "store/var_store.h"

namespace {

using sim::Machine;
using sim::MachineConfig;

constexpr EFI_GUID kVendor = {0x05EC0FF5, 0x1E55, 0x4D0E, {0x9A, 0x11, 0x0C, 0xA7, 0x1A, 0x2B, 0x3C, 0x4D}};
constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kNvBsRt = kNvBs | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Takes the records in place of the default report (which aborts), for the
// tests that look at them.
class CollectOsMemoryWrites {
 public:
  CollectOsMemoryWrites() {
    previous_ = sim::SetOsMemoryWriteHandler([this](const sim::OsMemoryWrite &w) { writes.push_back(w); });
  }
  ~CollectOsMemoryWrites() { sim::SetOsMemoryWriteHandler(std::move(previous_)); }
  std::string Text() const {
    std::string t;
    for (const auto &w : writes) t += sim::Describe(w) + "\n";
    return t;
  }
  std::vector<sim::OsMemoryWrite> writes;

 private:
  sim::OsMemoryWriteHandler previous_;
};

uintptr_t Addr(const void *p) { return reinterpret_cast<uintptr_t>(p); }

void BootToRunTime(Machine &m) {
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  ASSERT_EQ(m.ReadyToLock(), EFI_SUCCESS);
  ASSERT_EQ(m.EndOfPreBoot(), EFI_SUCCESS);
  ASSERT_EQ(m.ExitBootServices(), EFI_SUCCESS);
}

TEST(OsMemory, ExitBootServicesHandsTheOsEverythingButWhatTheFirmwareKeeps) {
  Machine m;
  sim::SmmPlatform &p = m.Platform();
  const sim::PhysicalMemory &mem = p.Memory();
  // Kept pool gets pages of its own: a boot-services block allocated right
  // after a small runtime block does not share its page.
  void *kept = p.AllocateBootPool(8, EfiRuntimeServicesData);
  void *os = p.AllocateBootPool(8, EfiBootServicesData);
  EXPECT_NE(Addr(kept) / EFI_PAGE_SIZE, Addr(os) / EFI_PAGE_SIZE);
  EXPECT_TRUE(mem.OsPages().empty()) << "nothing is the OS's while boot services last";
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  ASSERT_EQ(m.ExitBootServices(), EFI_SUCCESS);

  sim::BootNvramDriver &boot = m.BootNvram();
  const struct {
    const char *What;
    const void *Address;
    bool OsOwns;
  } cases[] = {
      {"the boot-time main copy", boot.MainImage(), false},
      {"the end of the boot-time main copy", boot.MainImage() + boot.MainSize() - 1, false},
      {"the boot-time volatile copy", boot.VolatileImage(), false},
      {"MirrorStatus", boot.MirrorStatus(), false},
      {"the boot-time context", boot.BootContext(), false},
      {"the system table", p.SystemTable(), false},
      {"the runtime services table", p.RuntimeServices(), false},
      {"a runtime-services pool block", kept, false},
      {"the boot services table", p.BootServices(), true},
      {"the HOB list", p.HobList(), true},
      {"a boot-services pool block", os, true},
      {"free memory", reinterpret_cast<const void *>(mem.System().Base() + mem.System().Size() - 0x1000), true},
      {"SMRAM", reinterpret_cast<const void *>(mem.Smram().Base()), false},
  };
  for (const auto &c : cases) EXPECT_EQ(mem.OsOwns(Addr(c.Address)), c.OsOwns) << c.What;
  // Firmware memory cannot be had any more; the OS's can (the OS's own buffers).
  EXPECT_THROW(p.AllocateBootPool(8, EfiRuntimeServicesData), std::bad_alloc);
  EXPECT_TRUE(mem.OsOwns(Addr(p.AllocateBootPool(8, EfiLoaderData))));
}

// Start-up, boot-time writes, exit-boot-services, then run-time writes
// (updates, appends, deletions; volatile variables are boot-time only) until the main store has been reclaimed several times: every
// write mirrors into the boot-time copies, and none of it lands in memory
// the OS owns.
TEST(OsMemory, WholeRunRecordsNoSmmWriteIntoOsMemory) {
  CollectOsMemoryWrites record;
  Machine m;
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  sim::BootNvramDriver &boot = m.BootNvram();
  ASSERT_EQ(boot.SetVariable(u"BootOnly", kVendor, kNvBs, {1, 2, 3}), EFI_SUCCESS);
  ASSERT_EQ(boot.SetVariable(u"Early", kVendor, kBsRt, {4}), EFI_SUCCESS);
  ASSERT_EQ(m.ReadyToLock(), EFI_SUCCESS);
  ASSERT_EQ(m.EndOfPreBoot(), EFI_SUCCESS);
  ASSERT_EQ(m.ExitBootServices(), EFI_SUCCESS);
  ASSERT_FALSE(m.Platform().Memory().OsPages().empty());
  boot.ClearUpdatedBits();

  int reclaims = 0;
  const UINT8 *freeBefore = gStore->MainStore->FreePtr;
  for (int round = 0; round < 200; ++round) {
    ASSERT_EQ(boot.SetVariable(u"Hot", kVendor, kNvBsRt, std::vector<uint8_t>(0xC00, uint8_t(round))), EFI_SUCCESS)
        << "round " << round;
    ASSERT_EQ(boot.SetVariable(u"Log", kVendor, kNvBsRt | EFI_VARIABLE_APPEND_WRITE, {uint8_t(round)}), EFI_SUCCESS);
    if (round % 7 == 0) {
      ASSERT_EQ(boot.SetVariable(u"Log", kVendor, 0, {}), EFI_SUCCESS);
      std::vector<uint8_t> data;
      EXPECT_EQ(boot.GetVariable(u"Hot", kVendor, nullptr, &data, 0x1000), EFI_SUCCESS);
      std::u16string name;
      EFI_GUID guid{};
      EXPECT_EQ(boot.GetNextVariableName(&name, &guid), EFI_SUCCESS);
      UINT64 maxStorage = 0, remaining = 0, maxVariable = 0;
      EXPECT_EQ(boot.QueryVariableInfo(kNvBsRt, &maxStorage, &remaining, &maxVariable), EFI_SUCCESS);
    }
    if (gStore->MainStore->FreePtr < freeBefore) ++reclaims;
    freeBefore = gStore->MainStore->FreePtr;
  }
  EXPECT_GE(reclaims, 2);
  // The copies went on being made, into the boot-time driver's own memory.
  EXPECT_EQ(boot.UpdatedBits() & MIRROR_UPDATED_MAIN, MIRROR_UPDATED_MAIN);
  std::vector<uint8_t> copy = boot.MainCopy();
  const uint8_t *image = gStore->MainStore->StoreBase;
  EXPECT_TRUE(std::equal(copy.begin(), copy.end(), image)) << "the boot-time main copy is the main store";
  EXPECT_TRUE(record.writes.empty()) << record.Text();
  EXPECT_TRUE(m.Platform().OsMemoryWrites().empty());
}

// The buffers where a boot-time driver that is not a runtime driver leaves
// them, in boot-services pool: the first run-time write mirrors into memory
// the OS owns, and the recorder names each buffer it hit.
TEST(OsMemory, MirrorIntoBootServicesPoolIsRecorded) {
  CollectOsMemoryWrites record;
  MachineConfig c;
  c.BootBufferType = EfiBootServicesData;
  Machine m(c);
  BootToRunTime(m);
  ASSERT_TRUE(record.writes.empty()) << "nothing written before the run-time write: " << record.Text();
  sim::BootNvramDriver &boot = m.BootNvram();
  ASSERT_EQ(boot.SetVariable(u"Hot", kVendor, kNvBsRt, {1}), EFI_SUCCESS);
  auto hit = [&](const uint8_t *first, size_t size) {
    for (const auto &w : record.writes)
      if (w.Address >= Addr(first) && w.Address - Addr(first) < size) return true;
    return false;
  };
  EXPECT_TRUE(hit(boot.MirrorStatus(), 2)) << record.Text();
  EXPECT_TRUE(hit(boot.MainImage(), boot.MainSize())) << record.Text();
  for (const auto &w : record.writes) {
    EXPECT_NE(w.Pc, 0u);
    EXPECT_NE(w.Holds.find("EfiBootServicesData pool"), std::string::npos) << sim::Describe(w);
    EXPECT_NE(w.During.find(sim::GuidText(gNvramInterfaceGuid)), std::string::npos) << sim::Describe(w);
  }
  EXPECT_EQ(m.Platform().OsMemoryWrites().size(), record.writes.size());
}

// The communication buffer is the OS memory an SMI may write; a byte beside
// it on the same page is not, and neither is a write from a software SMI or
// from a processor-model thread. Without a handler of its own a test dies
// of the first record.
EFI_STATUS EFIAPI WriteThroughContext(EFI_HANDLE, const VOID *, VOID *buffer, UINTN *size) {
  uint8_t *b = static_cast<uint8_t *>(buffer);
  b[0] = 0x11;          // inside the buffer: allowed
  b[*size] = 0x22;      // just past it, on the same page
  return EFI_SUCCESS;
}
uint8_t *gTarget = nullptr;
EFI_STATUS EFIAPI WriteTarget(EFI_HANDLE, const VOID *, VOID *, UINTN *) {
  *gTarget = 0x33;
  return EFI_SUCCESS;
}
constexpr EFI_GUID kTestHandler = {0x7E57FA11, 0x0001, 0x0002, {3, 4, 5, 6, 7, 8, 9, 10}};

TEST(OsMemory, DeliberateWritesAreRecordedAndTheCommunicationBufferIsNot) {
  CollectOsMemoryWrites record;
  sim::SmmPlatform p;
  EFI_HANDLE h1 = nullptr;
  ASSERT_EQ(p.Smst()->SmiHandlerRegister(WriteThroughContext, &kTestHandler, &h1), EFI_SUCCESS);
  auto *buffer = static_cast<uint8_t *>(p.AllocateBootPool(64));
  // On a page of its own, away from the buffer's.
  gTarget = static_cast<uint8_t *>(p.AllocateBootPool(0x2000)) + 0x1000;
  // Before exit-boot-services the memory is the firmware's: nothing recorded.
  ASSERT_EQ(p.Communicate(kTestHandler, buffer, 32), EFI_SUCCESS);
  ASSERT_TRUE(record.writes.empty()) << record.Text();
  p.EndBootServices();

  buffer[32] = 0;
  ASSERT_EQ(p.Communicate(kTestHandler, buffer, 32), EFI_SUCCESS);
  ASSERT_EQ(record.writes.size(), 1u) << record.Text();
  EXPECT_EQ(record.writes[0].Address, Addr(buffer + 32));
  EXPECT_EQ(record.writes[0].Pc, 0u) << "found beside the buffer, not by a fault";
  EXPECT_EQ(buffer[0], 0x11);
  EXPECT_EQ(buffer[32], 0x22) << "the write itself is not undone";

  // A write through a registered handler that is not the buffer's.
  EFI_HANDLE h2 = nullptr;
  constexpr EFI_GUID kOther = {0x7E57FA11, 0x0003, 0x0004, {3, 4, 5, 6, 7, 8, 9, 10}};
  ASSERT_EQ(p.Smst()->SmiHandlerRegister(WriteTarget, &kOther, &h2), EFI_SUCCESS);
  ASSERT_EQ(p.Communicate(kOther, buffer, 32), EFI_SUCCESS);
  ASSERT_EQ(record.writes.size(), 2u) << record.Text();
  EXPECT_EQ(record.writes[1].Address, Addr(gTarget));
  EXPECT_NE(record.writes[1].Pc, 0u);
  EXPECT_EQ(*gTarget, 0x33);

  // Outside SMM the OS writes its memory freely.
  gTarget[1] = 0x44;
  std::memset(buffer, 0, 64);
  EXPECT_EQ(record.writes.size(), 2u);
  EXPECT_EQ(p.OsMemoryWrites().size(), 2u);
}

TEST(OsMemoryDeathTest, DefaultReportEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        sim::SmmPlatform p;
        EFI_HANDLE h = nullptr;
        p.Smst()->SmiHandlerRegister(WriteTarget, &kTestHandler, &h);
        gTarget = static_cast<uint8_t *>(p.AllocateBootPool(8));
        p.EndBootServices();
        std::vector<uint8_t> body(16);
        auto *buffer = static_cast<uint8_t *>(p.AllocateBootPool(16));
        p.Communicate(kTestHandler, buffer, body.size());
      },
      "SMM wrote into memory the operating system owns");
}

}  // namespace
