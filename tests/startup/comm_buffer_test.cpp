// The communication-buffer SMI handler on a booted machine: the buffer
// gates, the alignment rule, the size rules of every function code, the
// copies taken before anything is checked, and the release of those copies.
// Requests are raw bytes sent the way the boot-time NVRAM driver sends them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mm_interfaces/comm_buffer_handler.h"
#include "platform/guids.h"
#include "sim/machine.h"
#include "store/driver_state.h"
#include "store/store_state.h"
#include "write/set_variable_entry.h"

namespace {

using sim::Machine;
using Bytes = std::vector<uint8_t>;

constexpr EFI_GUID kVendor = {0x6C0FFEE0, 0x1234, 0x5678, {9, 8, 7, 6, 5, 4, 3, 2}};
constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

void Put64(Bytes &b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
void Put32(Bytes &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
uint64_t Get64(const Bytes &b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b[at + i];
  return v;
}
Bytes Name(const std::u16string &n) {
  Bytes b((n.size() + 1) * 2, 0);
  std::memcpy(b.data(), n.c_str(), b.size());
  return b;
}
void PutBytes(Bytes &b, size_t at, const Bytes &v) { std::copy(v.begin(), v.end(), b.begin() + at); }

// A GET/SET_VARIABLE request: fixed part, name, `room` data bytes.
Bytes VariableRequest(uint64_t code, const std::u16string &name, uint64_t room, uint32_t attributes = 0) {
  Bytes n = Name(name);
  Bytes r(48 + n.size() + room, 0);
  Put64(r, 0, code);
  std::memcpy(&r[8], &kVendor, 16);
  Put32(r, 24, attributes);
  Put64(r, 32, n.size());
  Put64(r, 40, room);
  PutBytes(r, 48, n);
  return r;
}

Bytes NextRequest(const std::u16string &name, uint64_t nameRoom) {
  Bytes n = Name(name);
  Bytes r(32 + nameRoom, 0);
  Put64(r, 0, VAR_COMM_GET_NEXT_VARIABLE_NAME);
  Put64(r, 8, nameRoom);
  std::copy(n.begin(), n.begin() + std::min<size_t>(n.size(), nameRoom), r.begin() + 32);
  return r;
}

Bytes LockRequest(const std::u16string &name) {
  Bytes n = Name(name);
  Bytes r(32 + n.size(), 0);
  Put64(r, 0, VAR_COMM_REQUEST_TO_LOCK);
  Put64(r, 8, n.size());
  std::memcpy(&r[16], &kVendor, 16);
  PutBytes(r, 32, n);
  return r;
}

Bytes PropertyRequest(uint64_t code, const std::u16string &name) {
  Bytes n = Name(name);
  Bytes r(56 + n.size(), 0);
  Put64(r, 0, code);
  std::memcpy(&r[8], &kVendor, 16);
  Put64(r, 24, n.size());
  PutBytes(r, 56, n);
  return r;
}

Bytes Code(uint64_t code, size_t length = 8) {
  Bytes r(length, 0);
  Put64(r, 0, code);
  return r;
}

class CommBuffer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(m.Boot(), EFI_SUCCESS);
    ASSERT_EQ(m.BootNvram().SetVariable(u"Existing", kVendor, kNvBsRt, {0x11, 0x22, 0x33, 0x44}), EFI_SUCCESS);
  }
  // Sends a request and checks that every private copy was released.
  EFI_STATUS Send(Bytes &r, size_t misalign = 0) {
    size_t before = m.Platform().Memory().Smram().LiveCount(sim::AllocKind::Pool);
    EFI_STATUS s = m.BootNvram().Send(r, misalign);
    EXPECT_EQ(m.Platform().Memory().Smram().LiveCount(sim::AllocKind::Pool), before) << "a private copy leaked";
    return s;
  }
  Machine m;
};

// ---- The gates before any request is read --------------------------------------------

TEST_F(CommBuffer, BuffersThatMayNotBeTouchedAreLeftAlone) {
  // Inside SMRAM: refused by the validation service, untouched.
  auto *smram = static_cast<uint8_t *>(m.Platform().AllocateSmramPool(64));
  Bytes req = Code(VAR_COMM_EXIT_BOOT_SERVICES);
  std::memcpy(smram, req.data(), 8);
  m.Platform().Communicate(gNvramInterfaceGuid, smram, 8);
  EXPECT_EQ(0, std::memcmp(smram, req.data(), 8));
  EXPECT_FALSE(gFlags->AtRuntime);
  // A validation service that lets SMRAM through still does not open SMRAM:
  // the driver checks its own SMRAM ranges too.
  m.Platform().SetBufferValidator([](const void *, UINTN) { return EFI_SUCCESS; });
  m.Platform().Communicate(gNvramInterfaceGuid, smram, 8);
  EXPECT_EQ(0, std::memcmp(smram, req.data(), 8));
  EXPECT_FALSE(gFlags->AtRuntime);
  m.Platform().SetBufferValidator(nullptr);

  // Too short, before or after alignment.
  struct Case {
    size_t Size;
    size_t Misalign;
  };
  for (Case c : {Case{7, 0}, Case{0, 0}, Case{10, 5}, Case{8, 1}, Case{14, 1}}) {  // L = 7, 0, 7, 1, 7
    Bytes r(c.Size + 8, 0xAB);
    Put64(r, 0, VAR_COMM_EXIT_BOOT_SERVICES);
    Bytes sent(r.begin(), r.begin() + c.Size);
    Bytes copy = sent;
    Send(sent, c.Misalign);
    EXPECT_EQ(sent, copy) << "size " << c.Size << " misalign " << c.Misalign;
  }
  EXPECT_FALSE(gFlags->AtRuntime);
}

TEST_F(CommBuffer, MisalignedBufferIsAnsweredAtTheAlignedAddress) {
  // At an address ending in 3 with size 0x33: 5 bytes skipped, L = 0x2E, a
  // name buffer of 14 bytes, too small for "Existing" (18) or HwErrRecSupport.
  Bytes r(0x33, 0);
  Bytes inner = NextRequest(u"", 0x2E - 32);
  std::copy(inner.begin(), inner.end(), r.begin() + 5);
  EXPECT_EQ(Send(r, 3), EFI_BUFFER_TOO_SMALL);
  EXPECT_GT(Get64(r, 5 + 8), 14u);  // the size needed, at the aligned request
  EXPECT_EQ(r[0], 0);                // the skipped bytes are not touched
}

// ---- Size rules, code by code ----------------------------------------------------------

TEST_F(CommBuffer, EveryMalformedRequestIsInvalidAndReachesNoService) {
  struct Case {
    const char *Name;
    Bytes Request;
  };
  std::vector<Case> cases;
  auto get = [](auto edit) {
    Bytes r = VariableRequest(VAR_COMM_GET_VARIABLE, u"Existing", 4);
    edit(r);
    return r;
  };
  auto set = [](auto edit) {
    Bytes r = VariableRequest(VAR_COMM_SET_VARIABLE, u"Changed", 1, kNvBsRt);
    edit(r);
    return r;
  };
  cases.push_back({"get: only the fixed part", Code(VAR_COMM_GET_VARIABLE, 48)});
  cases.push_back({"get: odd name size", get([](Bytes &r) { Put64(r, 32, 17); })});
  cases.push_back({"get: name size 0", get([](Bytes &r) { Put64(r, 32, 0); })});
  cases.push_back({"get: name past the request", get([](Bytes &r) { Put64(r, 32, r.size()); })});
  cases.push_back({"get: name not terminated", get([](Bytes &r) { r[48 + 16] = 'x'; })});
  cases.push_back({"get: data size one more", get([](Bytes &r) { Put64(r, 40, 5); })});
  cases.push_back({"get: data size one less", get([](Bytes &r) { Put64(r, 40, 3); })});
  cases.push_back({"set: only the fixed part", Code(VAR_COMM_SET_VARIABLE, 48)});
  cases.push_back({"set: data size one less", set([](Bytes &r) { Put64(r, 40, 0); })});
  cases.push_back({"set: name not terminated", set([](Bytes &r) { r[48 + 14] = 'x'; })});
  cases.push_back({"next: only the fixed part", Code(VAR_COMM_GET_NEXT_VARIABLE_NAME, 32)});
  cases.push_back({"next: size not the rest", [] {
                     Bytes r = NextRequest(u"", 8);
                     Put64(r, 8, 6);
                     return r;
                   }()});
  cases.push_back({"next: no terminator", [] {
                     Bytes r = NextRequest(u"", 4);
                     r[32] = 'A';
                     r[34] = 'B';
                     return r;
                   }()});
  cases.push_back({"query: 48 bytes", Code(VAR_COMM_QUERY_VARIABLE_INFO, 48)});
  cases.push_back({"query: 32 bytes", Code(VAR_COMM_QUERY_VARIABLE_INFO, 32)});
  cases.push_back({"lock: size not the rest", [] {
                     Bytes r = LockRequest(u"Existing");
                     r.push_back(0);
                     r.push_back(0);
                     return r;
                   }()});
  cases.push_back({"lock: odd size", [] {
                     Bytes r = LockRequest(u"Existing");
                     r.push_back(0);
                     Put64(r, 8, r.size() - 32);
                     return r;
                   }()});
  cases.push_back({"exit boot services: 16 bytes", Code(VAR_COMM_EXIT_BOOT_SERVICES, 16)});
  cases.push_back({"enable NV lock: 16 bytes", Code(VAR_COMM_ENABLE_NV_LOCK, 16)});
  cases.push_back({"property get: name past the end", [] {
                     Bytes r = PropertyRequest(VAR_COMM_GET_VARIABLE_PROPERTY, u"Existing");
                     Put64(r, 24, r.size() - 56 + 2);
                     return r;
                   }()});
  cases.push_back({"property set: only the fixed part", Code(VAR_COMM_SET_VARIABLE_PROPERTY, 56)});
  cases.push_back({"unknown code", Code(0xC000000000000009ULL, 64)});
  cases.push_back({"unknown code 0", Code(0, 8)});

  for (Case &c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Send(c.Request), EFI_INVALID_PARAMETER);
  }
  // No service ran: no flag moved, nothing was written.
  EXPECT_FALSE(gFlags->AtRuntime);
  EXPECT_FALSE(gFlags->NvLockFilterArmed);
  std::vector<uint8_t> data;
  EXPECT_EQ(m.BootNvram().GetVariable(u"Changed", kVendor, nullptr, &data, 16), EFI_NOT_FOUND);
}

TEST_F(CommBuffer, GetVariableReportsSizesAndWritesIntoTheRequest) {
  // Data room 0 and the request ending after the name: too small, size needed.
  Bytes r = VariableRequest(VAR_COMM_GET_VARIABLE, u"Existing", 0);
  EXPECT_EQ(Send(r), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Get64(r, 40), 4u);
  // Exactly enough room.
  r = VariableRequest(VAR_COMM_GET_VARIABLE, u"Existing", 4);
  EXPECT_EQ(Send(r), EFI_SUCCESS);
  EXPECT_EQ(r[24], kNvBsRt);
  EXPECT_EQ(Get64(r, 40), 4u);
  EXPECT_EQ(Bytes(r.end() - 4, r.end()), (Bytes{0x11, 0x22, 0x33, 0x44}));
  // Not there.
  r = VariableRequest(VAR_COMM_GET_VARIABLE, u"Absent", 4);
  EXPECT_EQ(Send(r), EFI_NOT_FOUND);
}

// GetVariable copies a name of up to 256 bytes onto the handler's stack and
// a longer one into SMM pool; either copy is what the terminator test and
// the service see, on both sides of the limit.
TEST_F(CommBuffer, GetVariableNamesOnBothSidesOfTheStackCopy) {
  struct Case {
    size_t Units;      // without the terminator
    uint64_t Pools;    // SMM pool allocations the request makes
  } cases[] = {{1, 0}, {127, 0}, {128, 1}, {300, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Units);
    std::u16string name(c.Units, u'n');
    name[0] = u'L';
    const Bytes value = {uint8_t(c.Units), 0x5A};
    ASSERT_EQ(m.BootNvram().SetVariable(name, kVendor, kNvBsRt, value), EFI_SUCCESS);
    Bytes r = VariableRequest(VAR_COMM_GET_VARIABLE, name, value.size());
    const uint64_t before = m.Platform().ServiceCalls(sim::Service::SmmAllocatePool);
    EXPECT_EQ(Send(r), EFI_SUCCESS);
    EXPECT_EQ(m.Platform().ServiceCalls(sim::Service::SmmAllocatePool) - before, c.Pools);
    EXPECT_EQ(Bytes(r.end() - 2, r.end()), value);
    // The same name without its terminator: refused on the copy.
    Bytes bad = r;
    bad[48 + 2 * c.Units] = 'x';
    Put64(bad, 0, VAR_COMM_GET_VARIABLE);
    EXPECT_EQ(Send(bad), EFI_INVALID_PARAMETER);
  }
}

TEST_F(CommBuffer, GetNextVariableNameWalksAndReportsTheSizeNeeded) {
  // A 2-byte empty name starts the enumeration.
  Bytes r = NextRequest(u"", 2);
  std::memset(&r[16], 0x5A, 16);
  EXPECT_EQ(Send(r), EFI_BUFFER_TOO_SMALL);
  uint64_t need = Get64(r, 8);
  EXPECT_GT(need, 2u);
  // Name and GUID fields keep their old contents on that answer.
  EXPECT_EQ(r[32], 0);
  EXPECT_EQ(r[16], 0x5A);
  // An odd buffer size is accepted when a whole 0 unit is in it.
  r = NextRequest(u"", 3);
  EXPECT_EQ(Send(r), EFI_BUFFER_TOO_SMALL);
  // Walk every name with enough room; "Existing" is among them.
  std::u16string name;
  EFI_GUID guid{};
  bool seen = false;
  for (int i = 0; i < 64; ++i) {
    EFI_STATUS s = m.BootNvram().GetNextVariableName(&name, &guid, 512);
    if (s == EFI_NOT_FOUND) break;
    ASSERT_EQ(s, EFI_SUCCESS);
    seen |= name == u"Existing" && std::memcmp(&guid, &kVendor, 16) == 0;
  }
  EXPECT_TRUE(seen);
}

TEST_F(CommBuffer, QueryVariableInfoFillsItsThreeFields) {
  Bytes r = Code(VAR_COMM_QUERY_VARIABLE_INFO, 40);
  Put32(r, 8, kNvBsRt);
  EXPECT_EQ(Send(r), EFI_SUCCESS);
  EXPECT_GT(Get64(r, 16), 0u);
  EXPECT_LE(Get64(r, 24), Get64(r, 16));
  EXPECT_GT(Get64(r, 32), 0u);
}

TEST_F(CommBuffer, FlagRequestsAndReadyToLockOrdering) {
  Bytes r = Code(VAR_COMM_ENABLE_NV_LOCK);
  EXPECT_EQ(Send(r), EFI_SUCCESS);
  r = Code(VAR_COMM_ENABLE_NV_LOCK);
  EXPECT_EQ(Send(r), EFI_ALREADY_STARTED);
  EXPECT_TRUE(gFlags->NvLockFilterArmed);

  // Before ready-to-lock the lock request reaches its front end.
  r = LockRequest(u"Existing");
  EXPECT_NE(Send(r), EFI_ACCESS_DENIED);
  ASSERT_EQ(m.ReadyToLock(), EFI_SUCCESS);
  // After it: size tests first for the lock request, the lock test first
  // for the property set.
  struct Case {
    const char *Name;
    Bytes Request;
    EFI_STATUS Expect;
  };
  Bytes badLock = LockRequest(u"Existing");
  Put64(badLock, 8, 3);
  Bytes badProperty = Code(VAR_COMM_SET_VARIABLE_PROPERTY, 20);
  std::vector<Case> cases = {
      {"lock, well formed", LockRequest(u"Existing"), EFI_ACCESS_DENIED},
      {"lock, malformed", badLock, EFI_INVALID_PARAMETER},
      {"property set, well formed", PropertyRequest(VAR_COMM_SET_VARIABLE_PROPERTY, u"Existing"), EFI_ACCESS_DENIED},
      {"property set, malformed", badProperty, EFI_ACCESS_DENIED},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Send(c.Request), c.Expect);
  }
  // Exit boot services: repeated, harmless; the cache goes away.
  for (int i = 0; i < 2; ++i) {
    r = Code(VAR_COMM_EXIT_BOOT_SERVICES);
    EXPECT_EQ(Send(r), EFI_SUCCESS);
  }
  EXPECT_TRUE(gFlags->AtRuntime);
  EXPECT_EQ(gStore->Cache, nullptr);
  // A write after ready-to-lock still works (runtime variable).
  EXPECT_EQ(m.BootNvram().SetVariable(u"Late", kVendor, kNvBsRt, {1}), EFI_SUCCESS);
}

// ---- Copies before checks ---------------------------------------------------------------

uint8_t *gRequest = nullptr;
size_t gRequestSize = 0;
EFI_STATUS Scribble(const CHAR16 *, const EFI_GUID *, UINT32, UINTN, const VOID *) {
  // The caller rewrites its buffer while the SMI runs.
  if (gRequest) std::memset(gRequest + 8, 0xEE, gRequestSize - 8);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Capture(EFI_HANDLE, const VOID *, VOID *buf, UINTN *size) {
  gRequest = static_cast<uint8_t *>(buf);
  gRequestSize = *size;
  return EFI_WARN_INTERRUPT_SOURCE_PENDING;  // let the driver's handler run next
}

TEST(CommBufferCopies, TheServiceSeesTheRequestAsItWasChecked) {
  // A capture handler registered before the driver sees the buffer first.
  Machine m;
  EFI_HANDLE h;
  ASSERT_EQ(m.Platform().Smst()->SmiHandlerRegister(Capture, &gNvramInterfaceGuid, &h), EFI_SUCCESS);
  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  static const SET_VARIABLE_HOOK hooks[] = {Scribble, nullptr};
  gWriteEntry->SetHooks = hooks;
  EXPECT_EQ(m.BootNvram().SetVariable(u"Copied", kVendor, kNvBsRt, {1, 2, 3}), EFI_SUCCESS);
  gWriteEntry->SetHooks = SetVariableHooks;
  gRequest = nullptr;
  std::vector<uint8_t> data;
  EXPECT_EQ(m.BootNvram().GetVariable(u"Copied", kVendor, nullptr, &data, 16), EFI_SUCCESS);
  EXPECT_EQ(data, (Bytes{1, 2, 3}));
}

}  // namespace
