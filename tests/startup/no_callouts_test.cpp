// No callouts after ready-to-lock: from then on the simulator poisons the
// boot services, the system table's boot-time variable services and the
// boot-time NVRAM driver's completion function (every call is refused and
// recorded). Requests of every communication-buffer function code, well
// formed and malformed, including writes that fill the store and force
// rebuilds, and the switch to run time, must be served without one call to
// them, and each must get the status it is due (a refused callout that
// cut the handling short shows as a wrong status).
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
constexpr UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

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

// One request sent and the status it must get.
struct Answer {
  std::string What;
  EFI_STATUS Got, Expected;
};

// Every function code, through the boot-time driver's requests and raw
// buffers, each with the status it must get: a request answered wrongly
// because a refused callout cut its handling short shows here even where the
// callout log stays empty. Phase: after ready-to-lock, or at run time (the
// requests have been sent once already).
std::vector<Answer> RequestsOfEveryCode(Machine &m, bool runtime) {
  sim::BootNvramDriver &boot = m.BootNvram();
  std::vector<Answer> answers;
  auto expect = [&](std::string what, EFI_STATUS got, EFI_STATUS expected) {
    answers.push_back({std::move(what), got, expected});
  };
  // At run time only non-volatile runtime variables may be written; the
  // volatile variable deleted in the first round is gone.
  const EFI_STATUS bsOnlyWrite = runtime ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
  UINT32 attributes = 0;
  std::vector<uint8_t> data;
  expect("get Timeout, no room", boot.GetVariable(u"Timeout", gEfiGlobalVariableGuid, &attributes, &data, 0),
         EFI_BUFFER_TOO_SMALL);
  expect("get Timeout", boot.GetVariable(u"Timeout", gEfiGlobalVariableGuid, &attributes, &data, 64), EFI_SUCCESS);
  expect("get a missing variable", boot.GetVariable(u"Missing", kVendor, &attributes, &data, 8), EFI_NOT_FOUND);
  std::u16string name;
  EFI_GUID guid{};
  size_t listed = 0;
  EFI_STATUS next = EFI_SUCCESS;
  while ((next = boot.GetNextVariableName(&name, &guid)) == EFI_SUCCESS) ++listed;
  expect("enumeration ends", next, EFI_NOT_FOUND);
  expect("enumeration lists variables", listed > 5 ? EFI_SUCCESS : EFI_NOT_FOUND, EFI_SUCCESS);
  name.clear();
  expect("next name, no room", boot.GetNextVariableName(&name, &guid, 2), EFI_BUFFER_TOO_SMALL);
  const struct {
    const char *What;
    UINT32 Attributes;
    EFI_STATUS Expected;
  } queries[] = {
      {"query NV+BS+RT", kNvBsRt, EFI_SUCCESS},
      {"query NV+BS", kNvBs, EFI_SUCCESS},
      {"query BS+RT", kBsRt, EFI_SUCCESS},
      {"query no attributes", 0, EFI_INVALID_PARAMETER},
  };
  for (const auto &q : queries) {
    UINT64 maximum = 0, remaining = 0, largest = 0;
    expect(q.What, boot.QueryVariableInfo(q.Attributes, &maximum, &remaining, &largest), q.Expected);
  }
  // Writes: new, update, append, volatile, delete; then enough updates of a
  // large value to fill the store and make the driver rebuild it.
  expect("set Alpha", boot.SetVariable(u"Alpha", kVendor, kNvBsRt, {1, 2, 3}), EFI_SUCCESS);
  expect("update Alpha", boot.SetVariable(u"Alpha", kVendor, kNvBsRt, {4}), EFI_SUCCESS);
  expect("append to Alpha", boot.SetVariable(u"Alpha", kVendor, kNvBsRt | EFI_VARIABLE_APPEND_WRITE, {5}),
         EFI_SUCCESS);
  expect("set volatile", boot.SetVariable(u"Vol", kVendor, kBsRt, {6}), bsOnlyWrite);
  expect("delete volatile", boot.SetVariable(u"Vol", kVendor, 0, {}), runtime ? EFI_NOT_FOUND : EFI_SUCCESS);
  // At run time the NvLock is locked, and the write filter armed by the
  // first round's "NV lock" keeps variables with a default ("Timeout") as
  // they are.
  expect("set Timeout", boot.SetVariable(u"Timeout", gEfiGlobalVariableGuid, kNvBsRt, {9, 0}),
         runtime ? EFI_SECURITY_VIOLATION : EFI_SUCCESS);
  expect("set an unknown global", boot.SetVariable(u"NotAGlobal", gEfiGlobalVariableGuid, kNvBsRt, {1}),
         EFI_INVALID_PARAMETER);
  for (int i = 0; i < 40; ++i) {
    expect("set Big #" + std::to_string(i),
           boot.SetVariable(u"Big", kVendor, kNvBs, std::vector<uint8_t>(0x2000, uint8_t(i))), bsOnlyWrite);
  }
  expect("lock request", boot.RequestToLock(u"Alpha", kVendor), EFI_ACCESS_DENIED);
  std::vector<uint8_t> property = PropertyRequest(VAR_COMM_SET_VARIABLE_PROPERTY, u"Alpha", 1, 16);
  expect("set property", boot.Send(property), EFI_ACCESS_DENIED);
  property = PropertyRequest(VAR_COMM_GET_VARIABLE_PROPERTY, u"Alpha", 0, 0);
  expect("get property", boot.Send(property), EFI_NOT_FOUND);
  expect("NV lock", boot.EnableNvLock(), runtime ? EFI_ALREADY_STARTED : EFI_SUCCESS);
  expect("NV lock again", boot.EnableNvLock(), EFI_ALREADY_STARTED);
  // Malformed requests and an unknown code: all refused as malformed.
  for (uint64_t code = VAR_COMM_GET_VARIABLE; code <= VAR_COMM_GET_VARIABLE_PROPERTY + 1; ++code) {
    std::vector<uint8_t> shortRequest(20, 0xA5);
    Put64(shortRequest, 0, code);
    expect("short request, code " + std::to_string(code), boot.Send(shortRequest, code % 8),
           EFI_INVALID_PARAMETER);
  }
  return answers;
}

void ExpectAnswers(const std::vector<Answer> &answers) {
  for (const Answer &a : answers) {
    EXPECT_EQ(a.Got, a.Expected) << a.What << ": got 0x" << std::hex << a.Got << ", expected 0x" << a.Expected;
  }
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

    ExpectAnswers(RequestsOfEveryCode(m, false));
    // The driver still serves: the last write of the large value reads back.
    std::vector<uint8_t> data;
    UINT32 attributes = 0;
    ASSERT_EQ(m.BootNvram().GetVariable(u"Big", kVendor, &attributes, &data, 0x2000), EFI_SUCCESS);
    EXPECT_EQ(data, std::vector<uint8_t>(0x2000, 39));
    if (c.runtime) {
      ASSERT_EQ(m.ExitBootServices(), EFI_SUCCESS);
      ExpectAnswers(RequestsOfEveryCode(m, true));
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
