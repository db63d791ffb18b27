// The write-engine test driver (tests/write/write_fixture.h) with a fake
// signature service bound, and readers of what a variable's records hold
// (value, attributes, counter, key digest).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

#include "tests/auth/fake_signature_service.h"
#include "tests/write/write_fixture.h"

namespace authtest {

inline constexpr UINT32 kTimeBased = EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
inline constexpr UINT32 kNvBsRtTa = writetest::kNvBsRt | kTimeBased;
inline constexpr UINT32 kAppend = EFI_VARIABLE_APPEND_WRITE;
inline constexpr EFI_GUID kVendor = writetest::kVendorA;

struct Stored {
  bool Found = false;
  Bytes Data;
  UINT32 Attributes = 0;
  UINT64 Counter = 0;
  std::array<UINT8, 32> KeyDigest{};
};

class AuthDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = std::make_unique<writetest::Driver>(writetest::DriverOptions{.AreaSize = 0x10000, .Backup = false});
    InstallWorkPool();
    svc_.Bind();
  }
  void Reboot() {
    d_->Reboot();
    InstallWorkPool();
    svc_.Bind();
  }
  writetest::Driver &D() { return *d_; }

  EFI_STATUS Set(const std::u16string &name, const EFI_GUID &guid, UINT32 attrs, const Bytes &data) {
    Bytes copy = data;  // the request's own copy, as the communication buffer handler makes it
    return SetVariableCore(name.c_str(), &guid, attrs, copy.size(), copy.empty() ? nullptr : copy.data());
  }

  Stored Read(const std::u16string &name, const EFI_GUID &guid) {
    Stored s;
    VariableCopies f;
    if (!FindVariableCopies(name.c_str(), &guid, &f) || f.WritableHead == nullptr) return s;
    s.Found = true;
    VarAuthInfo info{};
    GatherAuthInfo(f.WritableHead, f.WritableStore, &info);
    s.Counter = info.AuthCounter;
    std::memcpy(s.KeyDigest.data(), info.KeyDigest, 32);
    UINTN size = 0;
    GetVariableCore(name.c_str(), &guid, &s.Attributes, &size, nullptr);
    s.Data.assign(size, 0);
    GetVariableCore(name.c_str(), &guid, &s.Attributes, &size, s.Data.data());
    return s;
  }

  // Setup Mode: no PK, so the key variables are written without signatures.
  // Enrols KEK (the given lists) and then PK (one X.509 list of `pkCert`),
  // which ends Setup Mode.
  void EnrolKeys(const Bytes &kekLists, const Bytes &pkCert) {
    ASSERT_EQ(Set(u"KEK", gEfiGlobalVariableGuid, kNvBsRtTa, TimeBasedWrite(Time(2024, 1, 1), kekLists)),
              EFI_SUCCESS);
    ASSERT_EQ(Set(u"PK", gEfiGlobalVariableGuid, kNvBsRtTa,
                  TimeBasedWrite(Time(2024, 1, 1), SignatureList(gEfiCertX509Guid, {pkCert}))),
              EFI_SUCCESS);
    ASSERT_TRUE(PlatformKeyEnrolled());
    svc_.Clear();
  }

  std::unique_ptr<writetest::Driver> d_;
  FakeSignatureService svc_;
};

}  // namespace authtest
