// No callouts after ready-to-lock: from then on the simulator poisons the
// boot services, the system table's boot-time variable services and the
// boot-time NVRAM driver's completion function (every call is refused and
// recorded). Requests of every communication-buffer function code, well
// formed and malformed, including writes that fill the store and force
// rebuilds, and the switch to run time, must be served without one call to
// them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mm_interfaces/comm_buffer_handler.h"
#include "platform/guids.h"
#include "sim/machine.h"

namespace {

using sim::Machine;

const EFI_GUID kVendor = {0x5eed1234, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};
constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kNvBsRt = kNvBs | EFI_VARIABLE_RUNTIME_ACCESS;

void Put64(std::vector<uint8_t> &r, size_t at, uint64_t v) { std::memcpy(&r[at], &v, 8); }

// A variable-property request (set or get) for name.
std::vector<uint8_t> PropertyRequest(uint64_t code, const std::u16string &name, uint64_t minSize, uint64_t maxSize) {
  const size_t nameSize = (name.size() + 1) * 2;
  std::vector<uint8_t> r(56 + nameSize, 0);
  Put64(r, 0, code);
  std::memcpy(&r[8], &kVendor, 16);
  Put64(r, 24, nameSize);
  const uint16_t revision = 1;
  std::memcpy(&r[32], &revision, 2);
  const uint32_t attributes = kNvBsRt;
  std::memcpy(&r[36], &attributes, 4);
  Put64(r, 40, minSize);
  Put64(r, 48, maxSize);
  std::memcpy(&r[56], name.c_str(), nameSize);
  return r;
}

// Every function code, through the boot-time driver's requests and raw
// buffers; returns how many requests were sent.
size_t RequestsOfEveryCode(Machine &m) {
  sim::BootNvramDriver &boot = m.BootNvram();
  size_t sent = 0;
  auto count = [&](EFI_STATUS) { ++sent; };
  UINT32 attributes = 0;
  std::vector<uint8_t> data;
  count(boot.GetVariable(u"Timeout", gEfiGlobalVariableGuid, &attributes, &data, 0));
  count(boot.GetVariable(u"Timeout", gEfiGlobalVariableGuid, &attributes, &data, 64));
  count(boot.GetVariable(u"Missing", kVendor, &attributes, &data, 8));
  std::u16string name;
  EFI_GUID guid{};
  while (boot.GetNextVariableName(&name, &guid) == EFI_SUCCESS) ++sent;
  count(boot.GetNextVariableName(&name, &guid, 2));  // too small
  for (UINT32 a : {kNvBsRt, kNvBs, UINT32(EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS), 0u}) {
    UINT64 maximum = 0, remaining = 0, largest = 0;
    count(boot.QueryVariableInfo(a, &maximum, &remaining, &largest));
  }
  // Writes: new, update, append, volatile, delete; then enough updates of a
  // large value to fill the store and make the driver rebuild it.
  count(boot.SetVariable(u"Alpha", kVendor, kNvBsRt, {1, 2, 3}));
  count(boot.SetVariable(u"Alpha", kVendor, kNvBsRt, {4}));
  count(boot.SetVariable(u"Alpha", kVendor, kNvBsRt | EFI_VARIABLE_APPEND_WRITE, {5}));
  count(boot.SetVariable(u"Vol", kVendor, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, {6}));
  count(boot.SetVariable(u"Vol", kVendor, 0, {}));
  count(boot.SetVariable(u"Timeout", gEfiGlobalVariableGuid, kNvBsRt, {9, 0}));
  count(boot.SetVariable(u"NotAGlobal", gEfiGlobalVariableGuid, kNvBsRt, {1}));  // refused
  for (int i = 0; i < 40; ++i) count(boot.SetVariable(u"Big", kVendor, kNvBs, std::vector<uint8_t>(0x2000, uint8_t(i))));
  count(boot.RequestToLock(u"Alpha", kVendor));  // EFI_ACCESS_DENIED after ready-to-lock
  std::vector<uint8_t> property = PropertyRequest(VAR_COMM_SET_VARIABLE_PROPERTY, u"Alpha", 1, 16);
  count(boot.Send(property));
  property = PropertyRequest(VAR_COMM_GET_VARIABLE_PROPERTY, u"Alpha", 0, 0);
  count(boot.Send(property));
  count(boot.EnableNvLock());
  count(boot.EnableNvLock());  // EFI_ALREADY_STARTED
  // Malformed requests and an unknown code.
  for (uint64_t code = VAR_COMM_GET_VARIABLE; code <= VAR_COMM_GET_VARIABLE_PROPERTY + 1; ++code) {
    std::vector<uint8_t> shortRequest(20, 0xA5);
    Put64(shortRequest, 0, code);
    count(boot.Send(shortRequest, code % 8));
  }
  return sent;
}

TEST(NoCallouts, RequestsAfterReadyToLockCallNothingOutsideSmram) {
  const struct {
    const char *name;
    bool backupArea;
    bool runtime;  // the requests again after exit-boot-services
  } cases[] = {{"one area", false, false}, {"main and backup area", true, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::MachineConfig config;
    config.AreaSize = 0x20000;
    config.BackupArea = c.backupArea;
    Machine m(config);
    ASSERT_EQ(m.Boot(), EFI_SUCCESS);
    const unsigned completions = m.BootNvram().CompletionCalls();
    ASSERT_EQ(m.ReadyToLock(), EFI_SUCCESS);
    ASSERT_TRUE(m.Platform().CalloutsPoisoned());

    EXPECT_GT(RequestsOfEveryCode(m), 50u);
    // The driver still serves: the last write of the large value reads back.
    std::vector<uint8_t> data;
    UINT32 attributes = 0;
    ASSERT_EQ(m.BootNvram().GetVariable(u"Big", kVendor, &attributes, &data, 0x2000), EFI_SUCCESS);
    EXPECT_EQ(data, std::vector<uint8_t>(0x2000, 39));
    if (c.runtime) {
      ASSERT_EQ(m.ExitBootServices(), EFI_SUCCESS);
      EXPECT_GT(RequestsOfEveryCode(m), 50u);
      EXPECT_TRUE(m.Platform().BootServiceCallsAfterExit().empty());
    }
    EXPECT_TRUE(m.Platform().CalloutsAfterLock().empty())
        << "first callout: service " << int(m.Platform().CalloutsAfterLock().front());
    EXPECT_EQ(m.BootNvram().CompletionCallsAfterLock(), 0u);
    EXPECT_EQ(m.BootNvram().CompletionCalls(), completions);
  }
}

// The poison is live: a boot service, a boot-time variable service or the
// completion function called after ready-to-lock is refused and recorded.
TEST(NoCallouts, ThePoisonCatchesEachKindOfCallout) {
  Machine m;
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  ASSERT_EQ(m.ReadyToLock(), EFI_SUCCESS);
  sim::SmmPlatform &p = m.Platform();
  VOID *buffer = nullptr;
  EXPECT_EQ(p.BootServices()->AllocatePool(EfiBootServicesData, 16, &buffer), EFI_ACCESS_DENIED);
  UINTN size = 0;
  EXPECT_EQ(p.SystemTable()->RuntimeServices->GetVariable(const_cast<CHAR16 *>(u"NvramMailBox"), &gNvramInterfaceGuid,
                                                          nullptr, &size, nullptr),
            EFI_ACCESS_DENIED);
  ASSERT_EQ(p.CalloutsAfterLock().size(), 2u);
  EXPECT_EQ(p.CalloutsAfterLock()[0], sim::Service::AllocatePool);
  EXPECT_EQ(p.CalloutsAfterLock()[1], sim::Service::GetVariable);
  EXPECT_EQ(m.BootNvram().CompletionFunction()(), EFI_ACCESS_DENIED);
  EXPECT_EQ(m.BootNvram().CompletionCallsAfterLock(), 1u);
}

}  // namespace
