// The tuning driver on the simulated SMM platform (sim/smm_platform.h) with a
// simulated processor package behind its SMST processor services, and a
// GetVariable that serves a settings buffer built through the field table.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "core_tune/tuning_context.h"
#include "core_tune/tuning_handler.h"
#include "core_tune/tuning_settings.h"
#include "platform/base_lib.h"
#include "platform/guids.h"
#include "sim/cpu_package.h"
#include "sim/driver_images.h"
#include "sim/smm_platform.h"

namespace tuning_test {

// A settings variable built through the field table.
struct Settings {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(TUNING_SETTINGS_SIZE, 0);
  Settings &Set(TUNING_FIELD f, size_t index, uint16_t value) {
    TuningSettingSet(bytes.data(), f, index, value);
    return *this;
  }
  Settings &Set(TUNING_FIELD f, uint16_t value) { return Set(f, 0, value); }
};

class TuningPlatform {
 public:
  explicit TuningPlatform(sim::PackageTopology topology,
                          sim::CpuPackage::ApMode mode = sim::CpuPackage::ApMode::Threads)
      : package(std::move(topology), mode) {
    active_ = this;
  }
  ~TuningPlatform() {
    package.WaitIdle();
    if (platform_) platform_->SetStartupThisAp(nullptr);
    if (active_ == this) active_ = nullptr;
  }

  // ---- Knobs, taken by LoadDriver ----
  bool inSmm = true;
  bool offerSwDispatch = true;
  EFI_STATUS registerStatus = EFI_SUCCESS;
  bool smmRuntimeTable = true;       // the SMST carries the SMM runtime services table
  std::function<void(sim::SmmPlatform &)> beforeEntry;  // last changes to the platform
  // ---- Knobs, taken by each RaiseSmi ----
  std::optional<Settings> variable;  // absent: GetVariable answers EFI_NOT_FOUND
  // What GetVariable reports for the variable; none: it leaves the
  // attributes untouched.
  std::optional<uint32_t> attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  int failPoolAllocation = -1;       // the n-th SMM pool allocation (0-based) of a run fails
  bool failPageAllocation = false;

  // ---- Observations ----
  int getVariableCalls = 0;
  int bootGetVariableCalls = 0;
  std::vector<UINTN> RegisteredValues() const {
    std::vector<UINTN> out;
    for (UINTN v = 0; v < 0x100; v++)
      if (platform_ && platform_->SwSmiRegistered(v)) out.push_back(v);
    return out;
  }
  // SMRAM allocations made by the last run and still live.
  size_t LivePool() const { return Live(sim::AllocKind::Pool) - poolBefore_; }
  size_t LivePages() const { return Live(sim::AllocKind::Pages) - pagesBefore_; }

  // Declared first: destroyed after the package's processor threads have
  // stopped.
  std::optional<sim::SmmPlatform> platform_;
  sim::CpuPackage package;
  // The driver image when the run is on the loaded images
  // (sim::DefaultDriverImages()); in platform_'s SMRAM, so released first.
  std::unique_ptr<sim::LoadedImage> image_;

  EFI_STATUS LoadDriver() {
    image_.reset();
    TuningContextReset();
    sim::SmmPlatformOptions o;
    o.InSmm = inSmm;
    o.SmmRuntimeServices = smmRuntimeTable;
    o.SwDispatch = offerSwDispatch;
    o.NumberOfCpus = package.Count();
    platform_.emplace(o);
    package.PlugInto(*platform_);
    if (platform_->SmmRuntimeServices()) platform_->SmmRuntimeServices()->GetVariable = GetVariableThunk;
    platform_->RuntimeServices()->GetVariable = BootGetVariableThunk;
    if (registerStatus != EFI_SUCCESS) platform_->FailService(sim::Service::SwRegister, registerStatus);
    if (beforeEntry) beforeEntry(*platform_);
    return sim::StartTuningDriver(*platform_, sim::DefaultDriverImages(), image_);
  }

  // Raises software SMI 0xAA on the package's executing processor (the test
  // thread stands for it); waits for every processor to be idle again.
  EFI_STATUS RaiseSmi() {
    EXPECT_TRUE(platform_) << "LoadDriver first";
    if (!platform_) return EFI_NOT_STARTED;
    if (failPoolAllocation >= 0)
      platform_->FailService(sim::Service::SmmAllocatePool, EFI_OUT_OF_RESOURCES, unsigned(failPoolAllocation));
    if (failPageAllocation) platform_->FailService(sim::Service::SmmAllocatePages, EFI_OUT_OF_RESOURCES);
    poolBefore_ = Live(sim::AllocKind::Pool);
    pagesBefore_ = Live(sim::AllocKind::Pages);
    platform_->SetCurrentCpu(package.ExecutingCpu());
    EFI_STATUS status;
    {
      sim::CpuPackage::ScopedExecutingThread bsp(package);
      status = platform_->RaiseSwSmi(TUNING_SW_SMI_VALUE);
    }
    package.WaitIdle();
    return status;
  }

 private:
  static inline TuningPlatform *active_ = nullptr;

  size_t Live(sim::AllocKind kind) const {
    return platform_ ? const_cast<sim::SmmPlatform &>(*platform_).Memory().Smram().LiveCount(kind) : 0;
  }
  static EFI_STATUS ServeVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attr, UINTN *size, VOID *data) {
    if (StrCmp16(name, TUNING_SETTINGS_NAME) != 0 || !GuidEqual(guid, &gTuningSettingsGuid)) return EFI_NOT_FOUND;
    if (!active_->variable) return EFI_NOT_FOUND;
    if (attr && active_->attributes) *attr = *active_->attributes;
    const auto &bytes = active_->variable->bytes;
    if (*size < bytes.size()) {
      *size = bytes.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    *size = bytes.size();
    CopyMem(data, bytes.data(), bytes.size());
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetVariableThunk(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attr, UINTN *size,
                                            VOID *data) {
    active_->getVariableCalls++;
    return ServeVariable(name, guid, attr, size, data);
  }
  static EFI_STATUS EFIAPI BootGetVariableThunk(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attr,
                                                UINTN *size, VOID *data) {
    active_->bootGetVariableCalls++;
    return ServeVariable(name, guid, attr, size, data);
  }

  size_t poolBefore_ = 0;
  size_t pagesBefore_ = 0;
};

// Transactions of one processor, or with one command word, from a log.
inline std::vector<sim::MailboxTransaction> OnCpu(const std::vector<sim::MailboxTransaction> &log, uint32_t cpu) {
  std::vector<sim::MailboxTransaction> out;
  for (const auto &t : log)
    if (t.cpu == cpu) out.push_back(t);
  return out;
}
inline std::vector<sim::MailboxTransaction> WithCommand(const std::vector<sim::MailboxTransaction> &log,
                                                        uint32_t word) {
  std::vector<sim::MailboxTransaction> out;
  for (const auto &t : log)
    if (t.CommandWord() == word) out.push_back(t);
  return out;
}

}  // namespace tuning_test
