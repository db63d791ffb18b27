// The reference platform's setting service (platform/setting_service.h):
// board code that owns some fields of the setup variables, published in the
// SMST configuration table under SettingServiceGuid.
//
// What it answers is set by the test (or the machine configuration), per
// SettingId:
//   GetSetting    the answer's status when that is an error; else the value
//                 bytes (EFI_SUCCESS), and EFI_NOT_FOUND for a setting with no
//                 value or no answer at all;
//   CheckSetting  the answer's CheckStatus (EFI_SUCCESS for a setting with no
//                 answer). EFI_WRITE_PROTECTED says the platform kept its own
//                 value. The service never changes its answers by itself.
// Every call is recorded with the row as the service read it from the
// address it was given (so the row layout is checked on every call) and,
// for CheckSetting, the field bytes it was handed.
//
// The functions carry no context, so one service is live at a time: the one
// installed last. The interface lives in the platform's SMRAM and goes with
// the platform at a power cycle; the answers and the record stay with the
// object (sim::Machine installs it again at every boot).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/setting_service.h"

namespace sim {

class SmmPlatform;

struct SettingAnswer {
  std::optional<std::vector<uint8_t>> Value;  // GetSetting's bytes; none: EFI_NOT_FOUND
  EFI_STATUS GetStatus = EFI_SUCCESS;         // an error answers GetSetting in place of the value
  EFI_STATUS CheckStatus = EFI_SUCCESS;       // CheckSetting's answer
};
using SettingAnswers = std::map<uint64_t, SettingAnswer>;

struct SettingCall {
  enum class Op { Get, Check };
  Op Which;
  const SETTING_FIELD_ROW *Row;  // the address the driver passed
  // The row's fields as read through that address.
  uint64_t SettingId;
  EFI_GUID Guid;
  std::u16string Name;
  uint64_t Offset;
  uint64_t Length;
  std::vector<uint8_t> Field;  // CheckSetting: the bytes handed in; GetSetting: the value answered
  uint64_t LengthArgument;     // CheckSetting: the length argument
  EFI_STATUS Status;           // what the service answered
};

class SettingService {
 public:
  explicit SettingService(SettingAnswers answers = {});
  ~SettingService();
  SettingService(const SettingService &) = delete;
  SettingService &operator=(const SettingService &) = delete;

  SettingAnswers &Answers() { return answers_; }
  // Shorthands: GetSetting answers EFI_SUCCESS with `value`; CheckSetting
  // answers `status`.
  void SetValue(uint64_t settingId, std::vector<uint8_t> value);
  void SetCheckStatus(uint64_t settingId, EFI_STATUS status);

  // Places the interface in the platform's SMRAM, publishes it in the SMST
  // configuration table and makes this the live service. The
  // SmmInstallConfigurationTable status.
  EFI_STATUS Install(SmmPlatform &platform);
  // The interface installed last (null before Install).
  const SETTING_SERVICE_PROTOCOL *Interface() const { return iface_; }

  const std::vector<SettingCall> &Calls() const { return calls_; }
  std::vector<SettingCall> Calls(SettingCall::Op which) const;
  void ClearCalls() { calls_.clear(); }

 private:
  static EFI_STATUS EFIAPI GetSetting(const SETTING_FIELD_ROW *Row, const VOID **Value, UINT64 *Length);
  static EFI_STATUS EFIAPI CheckSetting(const SETTING_FIELD_ROW *Row, const VOID *Field, UINT64 Length);
  SettingCall Record(SettingCall::Op which, const SETTING_FIELD_ROW *row) const;

  SettingAnswers answers_;
  std::vector<uint8_t> answered_;  // the bytes of the last GetSetting answer
  std::vector<SettingCall> calls_;
  SETTING_SERVICE_PROTOCOL *iface_ = nullptr;
};

}  // namespace sim
