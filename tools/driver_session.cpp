// The booted-driver session: see tools/driver_session.h.
#include "tools/driver_session.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include <stdlib.h>
#include <unistd.h>

#include "platform/base_lib.h"
#include "platform/smm_services.h"
#include "sim/boot_nvram.h"
#include "sim/machine.h"
#include "startup/varstore_context.h"
#include "store/store_array.h"
#include "store/var_store.h"
#include "tools/command.h"
#include "tools/store_view.h"

namespace varstore::tool {

std::string StatusName(EFI_STATUS s) {
  const char *name = EfiStatusName(s);
  if (name != nullptr) return name;
  // What SmiManage and SMI handlers answer (PI SMM).
  if (s == EFI_INTERRUPT_PENDING) return "EFI_INTERRUPT_PENDING";
  if (s == EFI_WARN_INTERRUPT_SOURCE_PENDING) return "EFI_WARN_INTERRUPT_SOURCE_PENDING";
  if (s == EFI_WARN_INTERRUPT_SOURCE_QUIESCED) return "EFI_WARN_INTERRUPT_SOURCE_QUIESCED";
  char b[24];
  std::snprintf(b, sizeof b, "0x%016llX", static_cast<unsigned long long>(s));
  return b;
}

void AddBootOptions(CLI::App *cmd, BootOptions &o) {
  cmd->add_option("--phase", o.phase,
                  "the platform phase the driver is taken to: boot (default: before ready-to-lock), locked "
                  "(after ready-to-lock), runtime (after exit-boot-services)")
      ->check(CLI::IsMember({"boot", "locked", "runtime"}))
      ->type_name("PHASE");
  cmd->add_option("--config", o.config, "the simulated platform's configuration (a JSON machine configuration)")
      ->type_name("FILE");
  cmd->add_flag("--no-signature-service", [&o](int64_t) { o.signatureService = false; },
                "boot the platform without its signature service (authenticated writes answer EFI_UNSUPPORTED)");
}

std::unique_ptr<DriverSession> DriverSession::Open(const std::string &path, const BootOptions &options) {
  return Open(path, ReadNvramImageFile(path), options);
}

std::unique_ptr<DriverSession> DriverSession::Open(const std::string &path, NvramImageFile file,
                                                   const BootOptions &options) {
  if (options.phase != "boot" && options.phase != "locked" && options.phase != "runtime") {
    BadInput("--phase must be boot, locked or runtime");
  }
  std::unique_ptr<DriverSession> s(new DriverSession());
  s->path_ = path;
  s->file_ = std::move(file);
  sim::MachineConfig config;
  try {
    if (options.config) config = sim::LoadMachineConfig(*options.config);
    // The flash holds what the file holds: its area size and, when the file
    // has two areas, a backup area (either of which may be erased).
    if (s->file_.areaSize > 0xFFFFFFFFull) BadInput(path + ": area too large");
    config.AreaSize = static_cast<uint32_t>(s->file_.areaSize);
    config.BackupArea = s->file_.hasBackup;
  } catch (const std::runtime_error &e) {
    BadInput(e.what());
  }
  if (options.storeConfig) config.StoreConfig = *options.storeConfig;
  s->machine_ = std::make_unique<sim::Machine>(config);
  s->machine_->LoadImage(s->file_.bytes);
  const EFI_STATUS st = s->machine_->Boot();
  if (EFI_ERROR(st)) Fail("the driver did not start on " + path + ": " + StatusName(st));
  s->signatureService_ = options.signatureService;
  s->InstallPlatformServices();
  s->RaisePhase(options.phase);
  return s;
}

void DriverSession::RaisePhase(const std::string &phase) {
  if (phase == "locked" || phase == "runtime") {
    const EFI_STATUS r = machine_->ReadyToLock();
    if (EFI_ERROR(r)) Fail("ready-to-lock failed: " + StatusName(r));
  }
  if (phase == "runtime") {
    const EFI_STATUS r = machine_->ExitBootServices();
    if (EFI_ERROR(r)) Fail("exit-boot-services failed: " + StatusName(r));
  }
}

std::unique_ptr<DriverSession> DriverSession::OpenForWrite(const std::string &path, const BootOptions &options) {
  NvramImageFile file = ReadNvramImageFile(path);
  if (!file.warning.empty()) BadInput(path + ": " + file.warning + "; nothing was written");
  return Open(path, std::move(file), options);
}

DriverSession::~DriverSession() = default;

sim::BootNvramDriver &DriverSession::BootNvram() { return machine_->BootNvram(); }

void DriverSession::InstallPlatformServices() {
  if (!signatureService_) return;
  const EFI_STATUS r = machine_->InstallOpenSslSignatureService();
  if (EFI_ERROR(r)) Fail("installing the signature service failed: " + StatusName(r));
}

EFI_STATUS DriverSession::Reboot(const std::function<void(sim::FlashChip &)> &beforeEntry) {
  const EFI_STATUS entry = machine_->PowerCycle(beforeEntry);
  // A power cut during the start-up leaves a dead machine: nothing more runs.
  if (!EFI_ERROR(entry) && !machine_->Flash().PowerLost()) InstallPlatformServices();
  return entry;
}

EFI_STATUS DriverSession::Communicate(const EFI_GUID &handler, std::vector<uint8_t> &bytes, size_t misalign,
                                      bool inSmram) {
  sim::SmmPlatform &platform = machine_->Platform();
  const size_t skew = misalign % 8;
  // Room to move the start to the next multiple of 8 before skewing it, and
  // at least one byte so that an empty message still has an address.
  const size_t room = bytes.size() + skew + 8;
  void *raw = inSmram ? platform.AllocateSmramPool(room) : platform.AllocateBootPool(room);
  const uintptr_t aligned = (reinterpret_cast<uintptr_t>(raw) + 7) & ~uintptr_t(7);
  auto *buffer = reinterpret_cast<uint8_t *>(aligned + skew);
  std::copy(bytes.begin(), bytes.end(), buffer);
  const EFI_STATUS status = platform.Communicate(handler, buffer, bytes.size());
  std::copy(buffer, buffer + bytes.size(), bytes.begin());
  if (inSmram) {
    platform.FreeSmramPool(raw);
  } else {
    platform.FreeBootPool(raw);
  }
  return status;
}

EFI_STATUS DriverSession::GetVariable(const VariableId &id, Value *value) {
  sim::BootNvramDriver &boot = BootNvram();
  UINT32 attributes = 0;
  std::vector<uint8_t> data;
  EFI_STATUS s = boot.GetVariable(id.name, id.guid, &attributes, &data, 0);
  // A variable may grow between the two requests only if something else
  // writes; nothing does here, but a second EFI_BUFFER_TOO_SMALL is answered
  // with the new size rather than trusted blindly.
  for (int round = 0; round < 3 && s == EFI_BUFFER_TOO_SMALL; ++round) {
    s = boot.GetVariable(id.name, id.guid, &attributes, &data, data.size());
  }
  if (s == EFI_SUCCESS && value != nullptr) {
    value->attributes = attributes;
    value->data = std::move(data);
  }
  return s;
}

EFI_STATUS DriverSession::SetVariable(const VariableId &id, uint32_t attributes, const std::vector<uint8_t> &data) {
  return BootNvram().SetVariable(id.name, id.guid, attributes, data);
}

EFI_STATUS DriverSession::QueryVariableInfo(uint32_t attributes, uint64_t *maximum, uint64_t *remaining,
                                            uint64_t *maxVariable) {
  UINT64 m = 0, r = 0, v = 0;
  const EFI_STATUS s = BootNvram().QueryVariableInfo(attributes, &m, &r, &v);
  if (maximum) *maximum = m;
  if (remaining) *remaining = r;
  if (maxVariable) *maxVariable = v;
  return s;
}

std::vector<VariableId> DriverSession::ListNames(EFI_STATUS *end) {
  sim::BootNvramDriver &boot = BootNvram();
  std::vector<VariableId> names;
  std::u16string name;
  EFI_GUID guid{};
  uint64_t room = 1024;
  EFI_STATUS s = EFI_SUCCESS;
  // A store holds far fewer names than this; the bound only keeps a driver
  // that never ends its walk from hanging the tool.
  constexpr size_t kMaxNames = 1u << 20;
  while (names.size() < kMaxNames) {
    std::u16string next = name;
    EFI_GUID nextGuid = guid;
    uint64_t needed = 0;
    s = boot.GetNextVariableName(&next, &nextGuid, room, &needed);
    if (s == EFI_BUFFER_TOO_SMALL && needed > room && needed <= (1u << 20)) {
      room = needed;  // a long name: ask again with room for it
      continue;
    }
    if (s != EFI_SUCCESS) break;
    names.push_back({next, nextGuid});
    name = std::move(next);
    guid = nextGuid;
  }
  if (end) *end = (s == EFI_NOT_FOUND) ? EFI_SUCCESS : s;
  return names;
}

namespace {
// A driver started from its image (--images) keeps its stores in its own
// SMRAM, out of the tool's reach; the store is then found as the read-only
// commands find it, by StoreView over the flash the driver wrote. A variable
// the driver answers for that no flash store holds lives in its memory:
// volatile, or, when non-volatile, the built-in defaults file that stands in
// for StdDefaults.
std::string StoreOfOnFlash(sim::Machine &machine, const VariableId &id) {
  UINT32 attributes = 0;
  std::vector<uint8_t> data;
  const EFI_STATUS s = machine.BootNvram().GetVariable(id.name, id.guid, &attributes, &data, 1u << 20);
  if (s != EFI_SUCCESS) return "";
  const sim::MachineConfig &c = machine.Config();
  const std::vector<uint8_t> bytes = machine.Flash().Snapshot(c.NvramBase, uint64_t(c.AreaSize) * (c.BackupArea ? 2 : 1));
  char path[] = "/tmp/varstore-flash-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "";
  close(fd);
  std::string store;
  try {
    WriteFileAtomically(path, bytes);
    StoreView view = StoreView::Open(path, uint8_t(c.StoreConfig));
    if (auto v = view.Get(id)) store = v->store;
  } catch (const std::exception &) {
  }
  std::remove(path);
  if (!store.empty()) return store;
  return (attributes & EFI_VARIABLE_NON_VOLATILE) ? "StdDefaults" : "volatile";
}
}  // namespace

std::string DriverSession::StoreOf(const VariableId &id) const {
  if (machine_->DriverImage() != nullptr) return StoreOfOnFlash(*machine_, id);
  VarStore *store = nullptr;
  if (!FindVariable(reinterpret_cast<const CHAR16 *>(id.name.c_str()), &id.guid, nullptr, &store, nullptr, nullptr,
                    nullptr, nullptr, nullptr) ||
      store == nullptr) {
    return "";
  }
  if (store == gStore->MainStore) return "main";
  if (store == gStore->VolatileStore) return "volatile";
  if (gStore->MainStore != nullptr) {
    VarStore mfg{};
    if (OpenDefaultsStore(u"MfgDefaults", gStore->MainStore, &mfg) && mfg.StoreBase == store->StoreBase) {
      return "MfgDefaults";
    }
  }
  // The StdDefaults variable's store, or the built-in defaults file that
  // stands in for it.
  if (store->StoreFlags & STORE_FLAG_DEFAULTS) return "StdDefaults";
  return "store " + std::to_string(StoreIndexOf(store));
}

bool DriverSession::Save() {
  const sim::MachineConfig &c = machine_->Config();
  const uint64_t length = uint64_t(c.AreaSize) * (c.BackupArea ? 2 : 1);
  std::vector<uint8_t> bytes = machine_->Flash().Snapshot(c.NvramBase, length);
  if (bytes == file_.bytes) return false;
  WriteFileAtomically(path_, bytes);
  file_.bytes = std::move(bytes);
  return true;
}

}  // namespace varstore::tool
