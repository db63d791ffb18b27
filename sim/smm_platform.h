// The simulated PI SMM platform: what the firmware's DXE and SMM cores give a
// driver, on an ordinary host.
//
// One SmmPlatform object is the whole machine as the drivers see it:
//   - physical memory with an SMRAM range (sim/physical_memory.h), reported by
//     EFI_SMM_ACCESS2_PROTOCOL.GetCapabilities; boot-services pool and pages
//     come from system memory, SMM pool and pages from SMRAM. Every pointer is
//     a real host address inside the simulated address space.
//   - the UEFI system table with boot services and runtime services, and its
//     configuration table (HOB list, DXE services table);
//   - the SMST with its services and configuration table (holding the SMM
//     runtime services table), EFI_SMM_BASE2_PROTOCOL;
//   - two protocol databases (boot-time and SMM) with notifications, boot-time
//     events and event groups;
//   - SMI handler registration and SmiManage, the software-SMI dispatch
//     protocol (RaiseSwSmi), a communication path (Communicate);
//   - the SMM and runtime status-code protocols, recording every report;
//   - the buffer-validation protocol (outside-SMRAM check);
//   - EFI_FIRMWARE_VOLUME2_PROTOCOL serving firmware files given by the test;
//   - GetMemorySpaceDescriptor over the simulated memory map;
//   - a boot-time variable service (the system table's runtime GetVariable and
//     friends) backed by a plain map, which a boot-time NVRAM driver stand-in
//     fills.
//
// The UEFI and PI function pointers carry no context, so the platform is a
// process-wide singleton while it exists: constructing a second one while one
// is alive throws. Destroying it and constructing a new one is a power cycle
// of everything but what the caller keeps (for example a flash chip model).
//
// Threads: the services are meant to be called by one thread at a time (the
// SMM core dispatches one SMI at a time). The allocators are safe to call from
// other host threads (processor models running AP procedures).
//
// Processors. The SMST fields NumberOfCpus and CurrentlyExecutingCpu are plain
// data the driver reads; SetNumberOfCpus / SetCurrentCpu change them.
// SmmStartupThisAp calls the hook installed with SetStartupThisAp, which a
// processor-package model (sim/cpu_package.h) uses to run the procedure on the
// host thread that stands for that processor:
//     platform.SetNumberOfCpus(8);
//     platform.SetStartupThisAp([&](EFI_AP_PROCEDURE p, UINTN cpu, void *arg) {
//       return package.RunOn(cpu, p, arg);  // blocks until the AP is done
//     });
// Without a hook, SmmStartupThisAp checks the number (EFI_INVALID_PARAMETER for
// a number >= NumberOfCpus or the current processor) and runs the procedure on
// the calling thread. The hook is called only for valid numbers.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/buffer_validation.h"
#include "platform/dxe_services.h"
#include "platform/firmware_volume.h"
#include "platform/smm_services.h"
#include "platform/status_code.h"
#include "platform/system_table.h"
#include "sim/os_memory_guard.h"
#include "sim/physical_memory.h"

namespace sim {

// Services that can be failed on purpose (FailService) and that appear in the
// call log.
enum class Service : uint8_t {
  AllocatePool,
  FreePool,
  AllocatePages,
  FreePages,
  SmmAllocatePool,
  SmmFreePool,
  SmmAllocatePages,
  SmmFreePages,
  InstallProtocolInterface,
  UninstallProtocolInterface,
  HandleProtocol,
  LocateProtocol,
  LocateHandle,
  LocateHandleBuffer,
  RegisterProtocolNotify,
  CreateEvent,
  CreateEventEx,
  SignalEvent,
  InstallConfigurationTable,
  SmmInstallProtocolInterface,
  SmmUninstallProtocolInterface,
  SmmHandleProtocol,
  SmmLocateProtocol,
  SmmLocateHandle,
  SmmRegisterProtocolNotify,
  SmmInstallConfigurationTable,
  SmiHandlerRegister,
  SmiHandlerUnRegister,
  SmmStartupThisAp,
  GetSmstLocation,
  InSmm,
  GetCapabilities,
  GetMemorySpaceDescriptor,
  ReadSection,
  GetVariable,
  GetNextVariableName,
  SetVariable,
  QueryVariableInfo,
  ConvertPointer,
  SwRegister,
  SwUnRegister,
  ValidateBuffer,
  CloseEvent,
  Stall,
  Count
};
const char *ServiceName(Service s);

struct PlatformCall {
  Service Which;
  std::optional<EFI_GUID> Guid;  // the protocol, table, handler type or event group
  EFI_STATUS Status;
};

struct StatusCodeReport {
  EFI_STATUS_CODE_TYPE Type;
  EFI_STATUS_CODE_VALUE Value;
  UINT32 Instance;
  std::optional<EFI_GUID> CallerId;
  bool ThroughSmm;  // the SMM protocol (else the runtime one)
};

struct SmmPlatformOptions {
  MemoryLayout Memory;
  bool InSmm = true;               // EFI_SMM_BASE2_PROTOCOL.InSmm answer
  unsigned SmramRangeCount = 1;    // SMRAM split into this many descriptors (1..8)
  bool SmmRuntimeServices = true;  // SMST configuration table holds an SMM runtime services table
  bool BufferValidation = true;    // install the buffer-validation SMM protocol
  bool SmmStatusCode = true;       // install the SMM status-code protocol
  bool RuntimeStatusCode = true;   // install the runtime status-code protocol
  bool DxeServices = true;         // system configuration table holds the DXE services table
  bool FirmwareVolume = true;      // install one EFI_FIRMWARE_VOLUME2_PROTOCOL instance
  bool SwDispatch = true;          // install EFI_SMM_SW_DISPATCH2_PROTOCOL
  UINTN NumberOfCpus = 1;
};

// A bytes-in, bytes-out handle on a UEFI variable of the boot-time service.
struct BootVariable {
  UINT32 Attributes = 0;
  std::vector<uint8_t> Data;
};

class SmmPlatform {
 public:
  explicit SmmPlatform(const SmmPlatformOptions &options = {});
  ~SmmPlatform();
  SmmPlatform(const SmmPlatform &) = delete;
  SmmPlatform &operator=(const SmmPlatform &) = delete;

  // The live platform, or null.
  static SmmPlatform *Active();

  const SmmPlatformOptions &Options() const { return options_; }
  PhysicalMemory &Memory() { return memory_; }

  // ---- Tables ----
  EFI_SYSTEM_TABLE *SystemTable() { return st_; }
  EFI_BOOT_SERVICES *BootServices() { return bs_; }
  EFI_RUNTIME_SERVICES *RuntimeServices() { return rt_; }          // the system table's
  EFI_RUNTIME_SERVICES *SmmRuntimeServices() { return smmRt_; }    // null when not installed
  EFI_SMM_SYSTEM_TABLE2 *Smst() { return smst_; }
  DXE_SERVICES *DxeServices() { return dxe_; }
  EFI_SMM_BASE2_PROTOCOL *SmmBase2() { return base2_; }
  EFI_SMM_ACCESS2_PROTOCOL *SmmAccess2() { return access2_; }
  EFI_HANDLE ImageHandle() { return imageHandle_; }  // a handle standing for the driver image
  const std::vector<EFI_SMRAM_DESCRIPTOR> &SmramDescriptors() const { return smram_; }

  void SetInSmm(bool inSmm) { inSmm_ = inSmm; }

  // Entries of the system configuration table (kept in step with the table).
  EFI_STATUS InstallSystemConfigurationTable(const EFI_GUID &guid, void *table);
  void *FindSystemConfigurationTable(const EFI_GUID &guid) const;
  void *FindSmmConfigurationTable(const EFI_GUID &guid) const;

  // The HOB list: copies the bytes (a complete list, end HOB included) into
  // boot-services memory and points the configuration-table entry at the copy.
  // Returns the copy; an empty vector removes the entry (no HOB list).
  uint8_t *SetHobList(const std::vector<uint8_t> &hobs);
  uint8_t *HobList() { return hobList_; }

  // ---- Memory, for tests and platform models ----
  // The same allocators the services use; they throw std::bad_alloc when full
  // (and, after EndBootServices, for a type the firmware keeps).
  void *AllocateBootPool(size_t size, EFI_MEMORY_TYPE type = EfiBootServicesData);
  void FreeBootPool(void *p);
  void *AllocateSmramPool(size_t size);
  void FreeSmramPool(void *p);
  bool InSmram(const void *p, size_t length = 1) const { return memory_.InSmram(p, length); }

  // ---- Protocols ----
  // Installs through the services (notifications run). *handle null: new handle.
  EFI_STATUS InstallBootProtocol(const EFI_GUID &guid, void *iface, EFI_HANDLE *handle = nullptr);
  EFI_STATUS InstallSmmProtocol(const EFI_GUID &guid, void *iface, EFI_HANDLE *handle = nullptr);
  void *FindBootProtocol(const EFI_GUID &guid) const;
  void *FindSmmProtocol(const EFI_GUID &guid) const;
  // Removes every instance of the protocol from the database, without
  // notifications (a platform that lacks the protocol).
  void RemoveBootProtocol(const EFI_GUID &guid);
  void RemoveSmmProtocol(const EFI_GUID &guid);
  size_t SmmNotifyCount(const EFI_GUID &guid) const;
  size_t BootNotifyCount(const EFI_GUID &guid) const;

  // ---- SMIs ----
  // SmiManage as the SMM core runs it (handler type null: root handlers).
  EFI_STATUS ManageSmi(const EFI_GUID *handlerType, const void *context, void *commBuffer, UINTN *commBufferSize);
  // An EFI_MM_COMMUNICATE of a message whose body (the request block) is
  // `body`, `size` bytes: dispatches to the handlers of `handlerType` with that
  // body and size, as the SMM core does after taking the message header off.
  EFI_STATUS Communicate(const EFI_GUID &handlerType, void *body, UINTN size);
  size_t SmiHandlerCount(const EFI_GUID *handlerType) const;
  // A software SMI with this command-port value, taken on `cpu` (default: the
  // current processor). Returns the handler's status, EFI_NOT_FOUND when no
  // handler is registered for the value.
  EFI_STATUS RaiseSwSmi(UINTN value, std::optional<UINTN> cpu = std::nullopt, UINT8 dataPort = 0);
  bool SwSmiRegistered(UINTN value) const;

  // ---- Processors (see the header comment) ----
  using StartupThisApHook = std::function<EFI_STATUS(EFI_AP_PROCEDURE, UINTN, void *)>;
  void SetStartupThisAp(StartupThisApHook hook) { startupThisAp_ = std::move(hook); }
  void SetNumberOfCpus(UINTN n);
  void SetCurrentCpu(UINTN cpu);

  // ---- The end of boot time ----
  // After EndBootServices every boot service fails with EFI_UNSUPPORTED and
  // the call is recorded: SMM code must not use boot services at run time
  // (the memory and tables they manage belong to the operating system).
  // The runtime services and the SMST stay.
  // The memory passes too: every page of system memory that holds no
  // allocation of a type the firmware keeps (sim/physical_memory.h) is the
  // operating system's, and from then on a write that SMM code makes into it
  // is caught (sim/os_memory_guard.h: the pages are read-only while SMM code
  // runs), recorded in OsMemoryWrites and reported at the end of that SMM
  // code; the default report aborts the process. SMM code runs in ManageSmi,
  // Communicate, the SMST's SmiManage, RaiseSwSmi and SMM protocol
  // notifications; an SMI's communication buffer is the one OS memory it may
  // write.
  void EndBootServices();
  bool BootServicesEnded() const { return bootServicesEnded_; }
  const std::vector<Service> &BootServiceCallsAfterExit() const { return bootCallsAfterExit_; }
  const std::vector<OsMemoryWrite> &OsMemoryWrites() const { return osMemoryWrites_; }

  // ---- Ready-to-lock: no callouts ----
  // From ready-to-lock on (sim::Machine::ReadyToLock calls this) SMM code
  // must not call code outside SMRAM: the boot-services table and the system
  // table's boot-time variable services are poisoned. Every such call fails
  // with EFI_ACCESS_DENIED and is recorded (after the end of boot services
  // the boot services report as above instead).
  void PoisonBootTimeCallouts() { calloutsPoisoned_ = true; }
  bool CalloutsPoisoned() const { return calloutsPoisoned_; }
  const std::vector<Service> &CalloutsAfterLock() const { return calloutsAfterLock_; }

  // ---- Boot-time events ----
  // Signals every event of the group, in TPL order (highest first) then
  // creation order, as the boot services do.
  void SignalEventGroup(const EFI_GUID &group);
  size_t EventCount(const std::optional<EFI_GUID> &group = std::nullopt) const;

  // ---- Status codes ----
  const std::vector<StatusCodeReport> &StatusCodes() const { return statusCodes_; }
  void ClearStatusCodes() { statusCodes_.clear(); }
  size_t CountStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value) const;

  // ---- Buffer validation ----
  // Replaces the decision of ValidateBuffer (default: non-null, no wrap, no
  // byte inside SMRAM).
  void SetBufferValidator(std::function<EFI_STATUS(const void *, UINTN)> fn) { validator_ = std::move(fn); }

  // ---- Firmware volume ----
  // A file of the firmware volume with its sections, in order.
  void AddFirmwareFile(const EFI_GUID &file, EFI_SECTION_TYPE type, std::vector<uint8_t> data);
  void RemoveFirmwareFile(const EFI_GUID &file);

  // ---- Memory-space map (GetMemorySpaceDescriptor) ----
  // Added ranges take precedence over the built-in map (system memory, SMRAM
  // as reserved, each MMIO window as memory-mapped I/O).
  void AddMemorySpace(EFI_PHYSICAL_ADDRESS base, UINT64 length, EFI_GCD_MEMORY_TYPE type);

  // ---- Boot-time variable service (system table's runtime services) ----
  std::map<std::pair<std::u16string, std::string>, BootVariable> &BootVariables() { return bootVars_; }
  void SetBootVariable(const std::u16string &name, const EFI_GUID &guid, UINT32 attributes,
                       std::vector<uint8_t> data);
  std::optional<BootVariable> GetBootVariable(const std::u16string &name, const EFI_GUID &guid) const;

  // ---- Fault injection and the call log ----
  // The next call of `which` after `skip` successful-or-not calls returns
  // `status` without doing anything (one shot per FailService call; several
  // queue up).
  void FailService(Service which, EFI_STATUS status, unsigned skip = 0);
  // Drops every armed FailService fault that has not fired.
  void ClearServiceFaults() { faults_.clear(); }
  // How many times `which` was called since the platform was made (or
  // ResetServiceCalls), failed calls included. A harness counts the calls a
  // clean run makes, then fails each of them in turn:
  //     platform.FailService(Service::SmmAllocatePool, EFI_OUT_OF_RESOURCES, n - 1);
  uint64_t ServiceCalls(Service which) const { return serviceCalls_[static_cast<size_t>(which)]; }
  void ResetServiceCalls() {
    for (auto &c : serviceCalls_) c = 0;
  }
  // Consulted before every service call; a value is returned as the status.
  using FaultHook = std::function<std::optional<EFI_STATUS>(Service, const EFI_GUID *, UINTN)>;
  void SetFaultHook(FaultHook hook) { faultHook_ = std::move(hook); }
  // Registrations and installations, in order (allocations are not logged).
  const std::vector<PlatformCall> &Calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }
  // The logged calls of one service, in order, as their GUIDs.
  std::vector<EFI_GUID> CallGuids(Service which) const;

  // ---- Internals shared with the service thunks (not for tests) ----
  struct Impl;
  Impl &I() { return *impl_; }

 private:
  friend struct Impl;
  // Brackets SMM code that the platform runs (see EndBootServices).
  void EnterSmm(const void *commBuffer = nullptr, size_t size = 0) { osGuard_.Enter(commBuffer, size); }
  // `during()` names the SMM code for the records; it is called only when
  // the scope found a write, so that an SMI that writes nowhere it must not
  // (every SMI of a passing test) does not format a name it never shows.
  template <class Describe>
  void LeaveSmm(const Describe &during) {
    std::vector<OsMemoryGuard::Hit> hits = osGuard_.Leave();
    if (!hits.empty()) RecordOsMemoryWrites(hits, during());
  }
  void RecordOsMemoryWrites(const std::vector<OsMemoryGuard::Hit> &hits, const std::string &during);
  // Counts the call; without a hook or an armed fault that is all (inline:
  // every service call of every test passes here).
  std::optional<EFI_STATUS> Fault(Service which, const EFI_GUID *guid = nullptr, UINTN size = 0) {
    CountCall(which);
    if (!FaultArmed()) return std::nullopt;
    return ArmedFault(which, guid, size);
  }
  void CountCall(Service which) { serviceCalls_[static_cast<size_t>(which)].fetch_add(1, std::memory_order_relaxed); }
  bool FaultArmed() const { return faultHook_ || !faults_.empty(); }
  std::optional<EFI_STATUS> ArmedFault(Service which, const EFI_GUID *guid, UINTN size);
  EFI_STATUS Log(Service which, const EFI_GUID *guid, EFI_STATUS status);
  template <class T>
  T *NewIn(Arena &arena, EFI_MEMORY_TYPE type);
  void Build();

  SmmPlatformOptions options_;
  PhysicalMemory memory_;
  std::unique_ptr<Impl> impl_;
  bool inSmm_ = true;
  bool bootServicesEnded_ = false;
  std::vector<Service> bootCallsAfterExit_;
  // After memory_: it lifts its protection before the mapping goes.
  OsMemoryGuard osGuard_;
  std::vector<OsMemoryWrite> osMemoryWrites_;
  bool calloutsPoisoned_ = false;
  std::vector<Service> calloutsAfterLock_;

  EFI_SYSTEM_TABLE *st_ = nullptr;
  EFI_BOOT_SERVICES *bs_ = nullptr;
  EFI_RUNTIME_SERVICES *rt_ = nullptr;
  EFI_RUNTIME_SERVICES *smmRt_ = nullptr;
  EFI_SMM_SYSTEM_TABLE2 *smst_ = nullptr;
  DXE_SERVICES *dxe_ = nullptr;
  EFI_SMM_BASE2_PROTOCOL *base2_ = nullptr;
  EFI_SMM_ACCESS2_PROTOCOL *access2_ = nullptr;
  EFI_HANDLE imageHandle_ = nullptr;
  uint8_t *hobList_ = nullptr;
  std::vector<EFI_SMRAM_DESCRIPTOR> smram_;

  StartupThisApHook startupThisAp_;
  std::function<EFI_STATUS(const void *, UINTN)> validator_;
  std::vector<StatusCodeReport> statusCodes_;
  std::map<std::pair<std::u16string, std::string>, BootVariable> bootVars_;
  std::map<Service, std::deque<std::pair<unsigned, EFI_STATUS>>> faults_;
  FaultHook faultHook_;
  // Atomic: the allocators are also called from processor-model threads.
  std::array<std::atomic<uint64_t>, static_cast<size_t>(Service::Count)> serviceCalls_{};
  std::vector<PlatformCall> calls_;
};

// Key of BootVariables(): the GUID as its 16 bytes.
std::string GuidKey(const EFI_GUID &guid);
// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" for test messages.
std::string GuidText(const EFI_GUID &guid);

}  // namespace sim
