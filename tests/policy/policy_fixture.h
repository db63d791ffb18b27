// A booted driver on the reference machine and the pieces the variable-policy
// tests build: policy entries in their wire format and "VCPC" requests sent
// through the SMI as the boot-time side sends them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "mm_interfaces/policy_comm_handler.h"
#include "mm_interfaces/variable_policy.h"
#include "platform/guids.h"
#include "platform/smm_services.h"
#include "sim/boot_nvram.h"
#include "sim/machine.h"
#include "sim/smm_platform.h"

namespace policy_test {

using Bytes = std::vector<uint8_t>;

inline constexpr EFI_GUID kG = {0x6A1C0E55, 0x0D2E, 0x4B7A, {0x91, 0x3C, 0x5F, 0x00, 0x7E, 0x22, 0xA4, 0x10}};
inline constexpr EFI_GUID kH = {0x6A1C0E56, 0x0D2E, 0x4B7A, {0x91, 0x3C, 0x5F, 0x00, 0x7E, 0x22, 0xA4, 0x11}};
inline constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
inline constexpr UINT32 kNvBsRt = kNvBs | EFI_VARIABLE_RUNTIME_ACCESS;

inline void PutLe(Bytes &b, size_t at, uint64_t v, size_t width) {
  if (b.size() < at + width) b.resize(at + width, 0);
  for (size_t i = 0; i < width; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint64_t GetLe(const Bytes &b, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; i++) v |= static_cast<uint64_t>(b[at + i]) << (8 * i);
  return v;
}
inline Bytes Utf16z(const std::u16string &s) {
  Bytes b((s.size() + 1) * 2, 0);
  std::memcpy(b.data(), s.data(), s.size() * 2);
  return b;
}

// One policy as a test writes it down.
struct Policy {
  EFI_GUID Namespace = kG;
  std::optional<std::u16string> Name;  // none: the policy covers the whole namespace
  uint32_t MinSize = 0;
  uint32_t MaxSize = VARIABLE_POLICY_NO_MAX_SIZE;
  uint32_t MustHave = 0;
  uint32_t CantHave = 0;
  uint8_t LockType = POLICY_LOCK_NONE;
  EFI_GUID StateNamespace = kH;  // POLICY_LOCK_ON_VAR_STATE only
  std::u16string StateName;
  uint8_t StateValue = 0;
};

// The entry in its wire format, Size and OffsetToName as a well-behaved
// caller sets them.
inline Bytes Entry(const Policy &p) {
  Bytes e(POLICY_ENTRY_HEADER_SIZE, 0);
  PutLe(e, POLICY_ENTRY_VERSION, VARIABLE_POLICY_ENTRY_REVISION, 4);
  std::memcpy(e.data() + POLICY_ENTRY_NAMESPACE, &p.Namespace, 16);
  PutLe(e, POLICY_ENTRY_MIN_SIZE, p.MinSize, 4);
  PutLe(e, POLICY_ENTRY_MAX_SIZE, p.MaxSize, 4);
  PutLe(e, POLICY_ENTRY_MUST_HAVE, p.MustHave, 4);
  PutLe(e, POLICY_ENTRY_CANT_HAVE, p.CantHave, 4);
  e[POLICY_ENTRY_LOCK_TYPE] = p.LockType;
  if (p.LockType == POLICY_LOCK_ON_VAR_STATE) {
    Bytes state(18, 0);
    std::memcpy(state.data(), &p.StateNamespace, 16);
    state[16] = p.StateValue;
    Bytes n = Utf16z(p.StateName);
    state.insert(state.end(), n.begin(), n.end());
    e.insert(e.end(), state.begin(), state.end());
  }
  PutLe(e, POLICY_ENTRY_OFFSET_TO_NAME, e.size(), 2);
  if (p.Name) {
    Bytes n = Utf16z(*p.Name);
    e.insert(e.end(), n.begin(), n.end());
  }
  PutLe(e, POLICY_ENTRY_SIZE, e.size(), 2);
  return e;
}

// A "VCPC" request: header, then the parameters, the whole of Size bytes.
inline Bytes Vcpc(uint32_t command, const Bytes &params = {}, size_t size = 0) {
  Bytes r(VCPC_HEADER_SIZE, 0);
  PutLe(r, VCPC_SIGNATURE_OFFSET, VCPC_SIGNATURE, 4);
  PutLe(r, VCPC_REVISION_OFFSET, VCPC_REVISION, 4);
  PutLe(r, VCPC_COMMAND_OFFSET, command, 4);
  PutLe(r, VCPC_RESULT_OFFSET, 0x5A5A5A5A5A5A5A5Aull, 8);
  r.insert(r.end(), params.begin(), params.end());
  if (r.size() < size) r.resize(size, 0);
  return r;
}
inline Bytes DumpRequest(uint32_t page) {
  Bytes params(4, 0);
  PutLe(params, 0, page, 4);
  return Vcpc(VCPC_COMMAND_DUMP, params, VCPC_DUMP_MIN_SIZE);
}
inline EFI_STATUS ResultOf(const Bytes &r) { return GetLe(r, VCPC_RESULT_OFFSET, 8); }

class Booted : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(m.Boot(), EFI_SUCCESS); }

  sim::SmmPlatform &P() { return m.Platform(); }
  const VARIABLE_POLICY_PROTOCOL *Protocol() {
    return static_cast<const VARIABLE_POLICY_PROTOCOL *>(P().FindSmmProtocol(gVariablePolicyInterfaceGuid));
  }
  EFI_SMM_VARIABLE_PROTOCOL *SmmVariable() {
    return static_cast<EFI_SMM_VARIABLE_PROTOCOL *>(P().FindSmmProtocol(gEfiSmmVariableProtocolGuid));
  }
  EFI_STATUS Register(const Policy &p) {
    Bytes e = Entry(p);
    return Protocol()->RegisterVariablePolicy(reinterpret_cast<const VARIABLE_POLICY_ENTRY *>(e.data()));
  }
  uint32_t TableSize() {
    UINT32 size = 0;
    const EFI_STATUS s = Protocol()->DumpVariablePolicy(nullptr, &size);
    EXPECT_EQ(s, size == 0 ? EFI_SUCCESS : EFI_BUFFER_TOO_SMALL);
    return size;
  }
  // The request in a boot-services buffer, the SMI for the "VCPC" handler
  // raised over it, and the buffer copied back. Guard bytes around it must
  // stay untouched. The SMM core's status: EFI_SUCCESS when the handler
  // took the buffer. With `direct` the handler is called as the core calls
  // it and its own status is returned.
  EFI_STATUS Send(Bytes &request, bool direct = false) {
    const size_t kGuard = 32;
    auto *raw = static_cast<uint8_t *>(P().AllocateBootPool(request.size() + 2 * kGuard));
    std::memset(raw, 0xA5, request.size() + 2 * kGuard);
    uint8_t *base = raw + kGuard;
    std::memcpy(base, request.data(), request.size());
    UINTN size = request.size();
    const EFI_STATUS s = direct ? PolicyCommHandler(nullptr, nullptr, base, &size)
                                : P().Communicate(gPolicyCommHandlerGuid, base, request.size());
    std::memcpy(request.data(), base, request.size());
    for (size_t i = 0; i < kGuard; i++) {
      EXPECT_EQ(raw[i], 0xA5) << "byte before the buffer written";
      EXPECT_EQ(base[request.size() + i], 0xA5) << "byte after the buffer written";
    }
    P().FreeBootPool(raw);
    return s;
  }
  // Writes as the operating system makes them (untrusted after
  // ready-to-lock) and as another SMM driver makes them (trusted).
  EFI_STATUS OsWrite(const std::u16string &name, const EFI_GUID &g, UINT32 attributes, const Bytes &data) {
    return m.BootNvram().SetVariable(name, g, attributes, data);
  }
  EFI_STATUS SmmWrite(const std::u16string &name, const EFI_GUID &g, UINT32 attributes, const Bytes &data) {
    return SmmVariable()->SmmSetVariable(reinterpret_cast<const CHAR16 *>(name.c_str()), &g, attributes,
                                         data.size(), data.empty() ? nullptr : data.data());
  }

  sim::Machine m;
};

}  // namespace policy_test
