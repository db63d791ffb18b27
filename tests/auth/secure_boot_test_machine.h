// The reference machine with the platform's OpenSSL signature service, and
// readers of the Secure Boot variables through the communication buffer, for
// the mode-machine tests.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "auth/secure_boot_state.h"
#include "platform/guids.h"
#include "sim/machine.h"
#include "tests/auth_fixtures/auth_fixtures.h"

namespace sbtest {

using Bytes = std::vector<uint8_t>;
inline constexpr UINT32 kBs = EFI_VARIABLE_BOOTSERVICE_ACCESS;
inline constexpr UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | kBsRt;
inline constexpr UINT32 kNvBsRtTa = kNvBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
inline constexpr UINT32 kAppend = EFI_VARIABLE_APPEND_WRITE;

// A timestamp of day `day` of 2026, as sign-efi-sig-list takes it (later
// than every timestamp of the fixture files).
inline std::string Day(int day) {
  char text[32];
  std::snprintf(text, sizeof text, "2026-01-%02d 00:00:00", day);
  return text;
}

// sign-efi-sig-list of a signature-list file of the fixture directory.
inline Bytes Signed(const std::string &var, const std::string &esl, const std::string &signer, int day,
                    const std::vector<std::string> &options = {}) {
  return auth_fixtures::SignEfiSigList(var, auth_fixtures::KeyFile(esl), signer, Day(day), options);
}

inline const EFI_GUID &KeyGuid(const std::u16string &name) {
  return name == u"PK" || name == u"KEK" ? gEfiGlobalVariableGuid : gEfiImageSecurityDatabaseGuid;
}

class SecureBootMachine {
 public:
  explicit SecureBootMachine(sim::MachineConfig c = {}) : m_(std::move(c)) { Boot(); }

  sim::Machine &M() { return m_; }
  // Power cycle; the service is installed again, as the platform installs it
  // at every boot.
  void Reboot() {
    ASSERT_EQ(m_.PowerCycle(), EFI_SUCCESS);
    ASSERT_EQ(m_.InstallOpenSslSignatureService(), EFI_SUCCESS);
  }

  EFI_STATUS Set(const std::u16string &name, const EFI_GUID &guid, UINT32 attrs, const Bytes &data) {
    return m_.BootNvram().SetVariable(name, guid, attrs, data);
  }
  EFI_STATUS SetKey(const std::u16string &name, const Bytes &auth, UINT32 extra = 0) {
    return Set(name, KeyGuid(name), kNvBsRtTa | extra, auth);
  }
  std::optional<Bytes> Get(const std::u16string &name, const EFI_GUID &guid, UINT32 *attrs = nullptr) {
    Bytes data;
    if (m_.BootNvram().GetVariable(name, guid, attrs, &data, 0x10000) != EFI_SUCCESS) return std::nullopt;
    return data;
  }
  std::optional<Bytes> Key(const std::u16string &name) { return Get(name, KeyGuid(name)); }
  // One-byte state variables; -1 when absent.
  int Byte(const std::u16string &name, const EFI_GUID &guid) {
    std::optional<Bytes> b = Get(name, guid);
    return b && b->size() == 1 ? (*b)[0] : -1;
  }
  int DeploymentModeNv() { return Byte(u"DeploymentModeNv", gDeploymentModeNvGuid); }
  int SetupMode() { return Byte(u"SetupMode", gEfiGlobalVariableGuid); }
  int VendorKeys() { return Byte(u"VendorKeys", gEfiGlobalVariableGuid); }
  int VendorKeysNv() { return Byte(u"VendorKeysNv", gVendorKeysNvGuid); }

  // The mode as the variables publish it and as the driver holds it, in one
  // line, so that a failing expectation shows all of it.
  std::string State() {
    return "DeploymentModeNv " + std::to_string(DeploymentModeNv()) + ", SetupMode " + std::to_string(SetupMode()) +
           ", driver mode " + std::to_string(gSecureBoot->SecureBootMode) + ", PK " +
           (PlatformKeyEnrolled() ? "enrolled" : "absent");
  }
  std::string SetupModeState() { return "DeploymentModeNv 1, SetupMode 1, driver mode 1, PK absent"; }
  std::string UserModeState() { return "DeploymentModeNv 0, SetupMode 0, driver mode 0, PK enrolled"; }

 private:
  void Boot() {
    ASSERT_EQ(m_.Boot(), EFI_SUCCESS);
    ASSERT_EQ(m_.InstallOpenSslSignatureService(), EFI_SUCCESS);
  }
  sim::Machine m_;
};

}  // namespace sbtest
