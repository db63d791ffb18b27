/*
 * Answers the two setting-service functions from a table of prepared answers and keeps a record of
 * the calls. Install puts the interface in SMRAM, makes the object the live one and publishes the
 * table; the static entry points then find the object through gLive. Both decode the row with
 * Record, look up its SettingId in answers_ and append the finished call, with its status, to
 * calls_. Calls refused for a bad argument return before that and leave no record.
 */
#include "sim/setting_service.h"

#include <cstring>
#include <stdexcept>

#include "platform/guids.h"
#include "sim/smm_platform.h"

namespace sim {

namespace {
SettingService *gLive = nullptr;
}  // namespace

SettingService::SettingService(SettingAnswers answers) : answers_(std::move(answers)) {}

SettingService::~SettingService() {
  // With two services installed in turn, destroying the earlier one must leave the later one
  // answering.
  if (gLive == this) gLive = nullptr;
}

void SettingService::SetValue(uint64_t settingId, std::vector<uint8_t> value) {
  SettingAnswer &a = answers_[settingId];
  a.Value = std::move(value);
  // Clears an earlier error status, which would otherwise win over the new value; CheckStatus
  // keeps what it had.
  a.GetStatus = EFI_SUCCESS;
}

void SettingService::SetCheckStatus(uint64_t settingId, EFI_STATUS status) { answers_[settingId].CheckStatus = status; }

EFI_STATUS SettingService::Install(SmmPlatform &platform) {
  auto *iface = static_cast<SETTING_SERVICE_PROTOCOL *>(platform.AllocateSmramPool(sizeof(SETTING_SERVICE_PROTOCOL)));
  iface->GetSetting = &SettingService::GetSetting;
  iface->CheckSetting = &SettingService::CheckSetting;
  iface_ = iface;
  gLive = this;
  EFI_SMM_SYSTEM_TABLE2 *smst = platform.Smst();
  return smst->SmmInstallConfigurationTable(smst, &gSettingServiceGuid, iface, sizeof(*iface));
}

std::vector<SettingCall> SettingService::Calls(SettingCall::Op which) const {
  std::vector<SettingCall> r;
  for (const SettingCall &c : calls_)
    if (c.Which == which) r.push_back(c);
  return r;
}

SettingCall SettingService::Record(SettingCall::Op which, const SETTING_FIELD_ROW *row) const {
  // Read the row as a platform service would: by its documented offsets.
  const auto *bytes = reinterpret_cast<const uint8_t *>(row);
  SettingCall c{};
  c.Which = which;
  c.Row = row;
  std::memcpy(&c.SettingId, bytes + 0, 8);
  std::memcpy(&c.Guid, bytes + 8, 16);
  const char16_t *name = nullptr;
  std::memcpy(&name, bytes + 24, 8);
  if (name != nullptr) c.Name = name;
  std::memcpy(&c.Offset, bytes + 32, 8);
  std::memcpy(&c.Length, bytes + 40, 8);
  return c;
}

EFI_STATUS EFIAPI SettingService::GetSetting(const SETTING_FIELD_ROW *Row, const VOID **Value, UINT64 *Length) {
  SettingService *s = gLive;
  if (s == nullptr || Row == nullptr || Value == nullptr || Length == nullptr) return EFI_INVALID_PARAMETER;
  SettingCall c = s->Record(SettingCall::Op::Get, Row);
  auto it = s->answers_.find(c.SettingId);
  if (it == s->answers_.end() || (!EFI_ERROR(it->second.GetStatus) && !it->second.Value)) {
    c.Status = EFI_NOT_FOUND;
  } else if (EFI_ERROR(it->second.GetStatus)) {
    c.Status = it->second.GetStatus;
  } else {
    // Copied first, so the pointer handed out stays valid when answers_ changes; it lasts until
    // the next successful GetSetting.
    s->answered_ = *it->second.Value;
    *Value = s->answered_.data();
    *Length = s->answered_.size();
    c.Field = s->answered_;
    c.Status = EFI_SUCCESS;
  }
  s->calls_.push_back(c);
  return c.Status;
}

EFI_STATUS EFIAPI SettingService::CheckSetting(const SETTING_FIELD_ROW *Row, const VOID *Field, UINT64 Length) {
  SettingService *s = gLive;
  if (s == nullptr || Row == nullptr || (Field == nullptr && Length != 0)) return EFI_INVALID_PARAMETER;
  SettingCall c = s->Record(SettingCall::Op::Check, Row);
  c.LengthArgument = Length;
  const auto *f = static_cast<const uint8_t *>(Field);
  c.Field.assign(f, f + Length);
  auto it = s->answers_.find(c.SettingId);
  // A setting without an answer passes the check, so a test prepares just the refusals.
  c.Status = it == s->answers_.end() ? EFI_SUCCESS : it->second.CheckStatus;
  s->calls_.push_back(c);
  return c.Status;
}

}  // namespace sim
