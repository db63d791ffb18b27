// A small SMM platform for the tuning driver: the system table with SMM
// Base2, an SMST whose processor services are a sim::CpuPackage, the
// software-SMI dispatch protocol, SMRAM pool and pages with failure
// injection, and a GetVariable that serves a settings buffer.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core_tune/tuning_context.h"
#include "core_tune/tuning_handler.h"
#include "core_tune/tuning_settings.h"
#include "platform/base_lib.h"
#include "platform/guids.h"
#include "sim/cpu_package.h"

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
    base2_.InSmm = InSmmThunk;
    base2_.GetSmstLocation = GetSmstThunk;
    swDispatch_.Register = RegisterThunk;
    swDispatch_.UnRegister = nullptr;
    swDispatch_.MaximumSwiValue = 0xFF;

    bs_.LocateProtocol = LocateProtocolThunk;
    st_.BootServices = &bs_;
    st_.RuntimeServices = &bootRt_;
    bootRt_.GetVariable = BootGetVariableThunk;
    smmRt_.GetVariable = GetVariableThunk;

    smst_.Hdr.Signature = SMM_SMST_SIGNATURE;
    smst_.SmmAllocatePool = AllocatePoolThunk;
    smst_.SmmFreePool = FreePoolThunk;
    smst_.SmmAllocatePages = AllocatePagesThunk;
    smst_.SmmFreePages = FreePagesThunk;
    smst_.SmmStartupThisAp = StartupThisApThunk;
    smst_.SmmLocateProtocol = SmmLocateProtocolThunk;
    smst_.CurrentlyExecutingCpu = package.ExecutingCpu();
    smst_.NumberOfCpus = package.NumberOfCpus();
    configTable_[0].VendorGuid = gSmmRuntimeServicesTableGuid;
    configTable_[0].VendorTable = &smmRt_;
    smst_.SmmConfigurationTable = configTable_;
    smst_.NumberOfTableEntries = 1;
  }
  ~TuningPlatform() {
    package.WaitIdle();
    for (auto &[p, size] : pool_) std::free(p);
    for (auto &[p, pages] : pageAllocs_) std::free(reinterpret_cast<void *>(p));
    if (active_ == this) active_ = nullptr;
  }

  // ---- Knobs ----
  bool inSmm = true;
  bool offerSwDispatch = true;
  EFI_STATUS registerStatus = EFI_SUCCESS;
  bool smmRuntimeTable = true;       // the SMST carries the SMM runtime services table
  std::optional<Settings> variable;  // absent: GetVariable answers EFI_NOT_FOUND
  int failPoolAllocation = -1;       // the n-th pool allocation (0-based) fails
  bool failPageAllocation = false;

  // ---- Observations ----
  int getVariableCalls = 0;
  int bootGetVariableCalls = 0;
  int poolAllocations = 0;
  std::vector<UINTN> registeredValues;
  size_t LivePool() const { return pool_.size(); }
  size_t LivePages() const { return pageAllocs_.size(); }

  sim::CpuPackage package;

  EFI_STATUS LoadDriver() {
    TuningContextReset();
    if (!smmRuntimeTable) smst_.NumberOfTableEntries = 0;
    return TuningDriverEntry(reinterpret_cast<EFI_HANDLE>(0x1000), &st_);
  }

  // Raises software SMI 0xAA on the package's executing processor; waits for
  // every processor to be idle again before returning.
  EFI_STATUS RaiseSmi() {
    EXPECT_NE(handler_, nullptr) << "no handler registered";
    if (handler_ == nullptr) return EFI_NOT_STARTED;
    smst_.CurrentlyExecutingCpu = package.ExecutingCpu();
    smst_.NumberOfCpus = package.NumberOfCpus();
    EFI_SMM_SW_CONTEXT context = {package.ExecutingCpu(), 0xAA, 0};
    UINTN size = sizeof(context);
    EFI_STATUS status;
    {
      sim::CpuPackage::ScopedExecutingThread bsp(package);
      status = handler_(dispatchHandle_, &registeredContext_, &context, &size);
    }
    package.WaitIdle();
    return status;
  }

  EFI_SMM_SYSTEM_TABLE2 *Smst() { return &smst_; }

 private:
  static inline TuningPlatform *active_ = nullptr;

  static EFI_STATUS EFIAPI InSmmThunk(const EFI_SMM_BASE2_PROTOCOL *, BOOLEAN *in) {
    *in = active_->inSmm ? TRUE : FALSE;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetSmstThunk(const EFI_SMM_BASE2_PROTOCOL *, EFI_SMM_SYSTEM_TABLE2 **smst) {
    *smst = &active_->smst_;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI LocateProtocolThunk(const EFI_GUID *guid, VOID *, VOID **iface) {
    if (GuidEqual(guid, &gEfiSmmBase2ProtocolGuid)) {
      *iface = &active_->base2_;
      return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  }
  static EFI_STATUS EFIAPI SmmLocateProtocolThunk(const EFI_GUID *guid, VOID *, VOID **iface) {
    if (active_->offerSwDispatch && GuidEqual(guid, &gEfiSmmSwDispatch2ProtocolGuid)) {
      *iface = &active_->swDispatch_;
      return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  }
  static EFI_STATUS EFIAPI RegisterThunk(const EFI_SMM_SW_DISPATCH2_PROTOCOL *, EFI_SMM_HANDLER_ENTRY_POINT2 fn,
                                         EFI_SMM_SW_REGISTER_CONTEXT *ctx, EFI_HANDLE *handle) {
    if (active_->registerStatus != EFI_SUCCESS) return active_->registerStatus;
    active_->registeredValues.push_back(ctx->SwSmiInputValue);
    active_->handler_ = fn;
    active_->registeredContext_ = *ctx;
    *handle = active_->dispatchHandle_;
    return EFI_SUCCESS;
  }
  static EFI_STATUS ServeVariable(const CHAR16 *name, const EFI_GUID *guid, UINTN *size, VOID *data) {
    if (StrCmp16(name, TUNING_SETTINGS_NAME) != 0 || !GuidEqual(guid, &gTuningSettingsGuid)) return EFI_NOT_FOUND;
    if (!active_->variable) return EFI_NOT_FOUND;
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
    if (attr) *attr = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
    return ServeVariable(name, guid, size, data);
  }
  static EFI_STATUS EFIAPI BootGetVariableThunk(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attr, UINTN *size,
                                                VOID *data) {
    active_->bootGetVariableCalls++;
    if (attr) *attr = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
    return ServeVariable(name, guid, size, data);
  }
  static EFI_STATUS EFIAPI AllocatePoolThunk(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
    int n = active_->poolAllocations++;
    if (n == active_->failPoolAllocation) return EFI_OUT_OF_RESOURCES;
    EXPECT_EQ(type, EfiRuntimeServicesData);
    void *p = std::malloc(size);
    // Fill with garbage so that a missing ZeroMem shows.
    std::memset(p, 0xA5, size);
    active_->pool_[p] = size;
    *buffer = p;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI FreePoolThunk(VOID *buffer) {
    if (active_->pool_.erase(buffer) == 0) {
      ADD_FAILURE() << "SmmFreePool of a buffer not allocated";
      return EFI_INVALID_PARAMETER;
    }
    std::free(buffer);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI AllocatePagesThunk(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE mem, UINTN pages,
                                              EFI_PHYSICAL_ADDRESS *address) {
    if (active_->failPageAllocation) return EFI_OUT_OF_RESOURCES;
    EXPECT_EQ(type, AllocateAnyPages);
    EXPECT_EQ(mem, EfiRuntimeServicesData);
    void *p = std::aligned_alloc(EFI_PAGE_SIZE, pages * EFI_PAGE_SIZE);
    std::memset(p, 0xA5, pages * EFI_PAGE_SIZE);
    *address = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(p);
    active_->pageAllocs_[*address] = pages;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI FreePagesThunk(EFI_PHYSICAL_ADDRESS address, UINTN pages) {
    auto it = active_->pageAllocs_.find(address);
    if (it == active_->pageAllocs_.end() || it->second != pages) {
      ADD_FAILURE() << "SmmFreePages of pages not allocated";
      return EFI_NOT_FOUND;
    }
    active_->pageAllocs_.erase(it);
    std::free(reinterpret_cast<void *>(address));
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI StartupThisApThunk(EFI_AP_PROCEDURE procedure, UINTN cpu, VOID *argument) {
    return active_->package.StartupThisAp(procedure, cpu, argument);
  }

  EFI_SYSTEM_TABLE st_{};
  EFI_BOOT_SERVICES bs_{};
  EFI_RUNTIME_SERVICES bootRt_{};
  EFI_RUNTIME_SERVICES smmRt_{};
  EFI_SMM_SYSTEM_TABLE2 smst_{};
  EFI_CONFIGURATION_TABLE configTable_[1]{};
  EFI_SMM_BASE2_PROTOCOL base2_{};
  EFI_SMM_SW_DISPATCH2_PROTOCOL swDispatch_{};
  EFI_SMM_HANDLER_ENTRY_POINT2 handler_ = nullptr;
  EFI_SMM_SW_REGISTER_CONTEXT registeredContext_{};
  EFI_HANDLE dispatchHandle_ = reinterpret_cast<EFI_HANDLE>(0x2000);
  std::map<void *, size_t> pool_;
  std::map<EFI_PHYSICAL_ADDRESS, UINTN> pageAllocs_;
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
