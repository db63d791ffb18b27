// A booted driver for the variable-check and memory-overwrite tests: writes
// from the boot-time side go through the communication buffer (untrusted
// once ready-to-lock is reached), writes of other SMM drivers through the
// SMM variable protocol (trusted), and check handlers and properties are
// registered through the VarCheckInterface protocol as platform drivers do.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "mm_interfaces/variable_check.h"
#include "platform/guids.h"
#include "startup/boot_fixture.h"

namespace props {

using boot::Bytes;
using boot::kNvBs;
using boot::kNvBsRt;
using boot::kTestGuid;

inline VariableProperty Property(uint16_t flags, uint32_t attributes, uint64_t min, uint64_t max,
                                 uint16_t revision = VAR_CHECK_PROPERTY_REVISION) {
  return VariableProperty{revision, flags, attributes, min, max};
}

class PropertyDriver : public boot::BootedDriver {
 public:
  explicit PropertyDriver(boot::BootSetup setup = {}) : boot::BootedDriver(std::move(setup)) {}

  EFI_STATUS Boot() {
    const EFI_STATUS s = Start();
    if (s == EFI_SUCCESS) {
      Check = static_cast<VarCheckInterface *>(P().FindSmmProtocol(gVarCheckInterfaceGuid));
      SmmVariable = static_cast<EFI_SMM_VARIABLE_PROTOCOL *>(P().FindSmmProtocol(gEfiSmmVariableProtocolGuid));
    }
    return s;
  }

  // VAR_COMM_SET_VARIABLE_PROPERTY / VAR_COMM_GET_VARIABLE_PROPERTY.
  EFI_STATUS CommSetProperty(const std::u16string &name, const EFI_GUID &guid, const VariableProperty &p) {
    Bytes r = PropertyRequest(VAR_COMM_SET_VARIABLE_PROPERTY, name, guid);
    boot::PutBytes(r, VAR_COMM_PROPERTY_RECORD, &p, sizeof p);
    Communicate(r);
    return StatusOf(r);
  }
  EFI_STATUS CommGetProperty(const std::u16string &name, const EFI_GUID &guid, VariableProperty *out = nullptr) {
    Bytes r = PropertyRequest(VAR_COMM_GET_VARIABLE_PROPERTY, name, guid);
    std::fill_n(r.begin() + VAR_COMM_PROPERTY_RECORD, sizeof(VariableProperty), 0);
    Communicate(r);
    if (out) std::memcpy(out, r.data() + VAR_COMM_PROPERTY_RECORD, sizeof *out);
    return StatusOf(r);
  }

  // A write of another SMM driver.
  EFI_STATUS TrustedSet(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes, const Bytes &data) {
    return SmmVariable->SmmSetVariable(reinterpret_cast<const CHAR16 *>(name.c_str()), &guid, attributes, data.size(),
                                       data.empty() ? nullptr : data.data());
  }

  VarCheckInterface *Check = nullptr;
  EFI_SMM_VARIABLE_PROTOCOL *SmmVariable = nullptr;
};

inline const CHAR16 *W(const std::u16string &s) { return reinterpret_cast<const CHAR16 *>(s.c_str()); }

}  // namespace props
