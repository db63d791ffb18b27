// A session with the booted driver: the way every variable command of the
// tool (list, get, set, delete, query, serve, tune --boot, tune-settings)
// reaches varstore_mm.
//
// Open() reads the image file (one area, or a main and a backup area back to
// back), loads it into the flash of a simulated reference machine
// (sim/machine.h, configured by --config or the reference defaults, sized
// after the image), runs the driver's entry point and raises the platform
// events of the asked phase:
//   boot     DriverEntry only (before ready-to-lock: locks and property
//            registrations still open)
//   locked   then ready-to-lock
//   runtime  then ready-to-lock and exit-boot-services (variables without
//            runtime access are no longer visible or writable)
// Before the phase events the platform installs its signature service
// (BootOptions::signatureService); the driver binds it through its protocol
// notification, which start-up registers only when it could read
// "SecureBootSetup" (the reference platform's built-in defaults hold it).
// From then on requests go through the boot-time NVRAM driver stand-in
// (sim::BootNvramDriver): each is a request block in the communication buffer
// and an SMI, exactly as the boot-time side forwards the operating system's
// calls. The helpers below only add what a caller of those requests needs
// (asking for the size first, restarting a walk with a larger name buffer).
//
// The start-up itself writes to flash (HwErrRecSupport, a defaults-derived
// store on an empty image, the take-over of an area left half-rewritten), so
// the flash differs from the file after every boot. Save() is therefore the
// one and only way back to the file and is called by a command only after its
// operation succeeded; a command that fails, or only reads, leaves the file
// byte for byte as it was.
//
// The driver keeps its state in one global context: one session (or
// StoreView/StoreSession) is open at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/uefi_base.h"
#include "tools/image_file.h"
#include "tools/var_naming.h"

namespace CLI {
class App;
}

namespace sim {
class Machine;
class BootNvramDriver;
class FlashChip;
}  // namespace sim

namespace varstore::tool {

inline constexpr const char *kPhaseNames[] = {"boot", "locked", "runtime"};

struct BootOptions {
  std::optional<std::string> config;   // a machine configuration (JSON file, sim::LoadMachineConfig)
  std::string phase = "boot";          // boot, locked, runtime
  std::optional<uint8_t> storeConfig;  // the hand-over StoreConfig byte; unset: the configuration's
  // The reference platform installs its signature service (on OpenSSL,
  // sim/openssl_signature_service.h) once DriverEntry has run, before any
  // phase event; false (--no-signature-service) boots without it, so that
  // every authenticated write answers EFI_UNSUPPORTED.
  bool signatureService = true;
};

// Adds --phase, --config and --no-signature-service to cmd.
void AddBootOptions(CLI::App *cmd, BootOptions &o);

class DriverSession {
 public:
  // ToolError exit 2 for an unusable file, configuration or phase; exit 1
  // when the driver's entry point fails (its status by name).
  static std::unique_ptr<DriverSession> Open(const std::string &path, const BootOptions &options);
  // Boots on an image already read (the file is named for messages and Save).
  static std::unique_ptr<DriverSession> Open(const std::string &path, NvramImageFile file, const BootOptions &options);
  // For a command that writes: as Open, but an image that holds no valid
  // store is refused (exit 2) instead of being formatted by the start-up and
  // written back, so the tool never formats an image by accident.
  static std::unique_ptr<DriverSession> OpenForWrite(const std::string &path, const BootOptions &options);
  ~DriverSession();
  DriverSession(const DriverSession &) = delete;
  DriverSession &operator=(const DriverSession &) = delete;

  // Raises the platform events that take a session opened in phase "boot"
  // to `phase` (ready-to-lock, exit-boot-services); exit 1 when one fails.
  void RaisePhase(const std::string &phase);

  // Power-cycles the machine: only the flash survives, DriverEntry runs
  // again (beforeEntry, when given, first runs on the powered-on chip, see
  // sim::Machine::PowerCycle). The entry's status; the signature service is
  // installed again when the session has it, the phase's events are not
  // raised again (RaisePhase does that, or the caller).
  EFI_STATUS Reboot(const std::function<void(sim::FlashChip &)> &beforeEntry = {});

  sim::Machine &Machine() { return *machine_; }
  sim::BootNvramDriver &BootNvram();
  const std::string &Path() const { return path_; }
  const NvramImageFile &File() const { return file_; }
  // Whether the platform of this session installs the signature service.
  bool HasSignatureService() const { return signatureService_; }

  // ---- Requests through the communication buffer ----
  struct Value {
    uint32_t attributes = 0;
    std::vector<uint8_t> data;
  };
  // GetVariable: first with no data room (the driver answers
  // EFI_BUFFER_TOO_SMALL and the size), then with exactly that room.
  EFI_STATUS GetVariable(const VariableId &id, Value *value);
  EFI_STATUS SetVariable(const VariableId &id, uint32_t attributes, const std::vector<uint8_t> &data);
  EFI_STATUS QueryVariableInfo(uint32_t attributes, uint64_t *maximum, uint64_t *remaining, uint64_t *maxVariable);
  // The whole GetNextVariableName walk. *end: EFI_SUCCESS when the walk ended
  // with EFI_NOT_FOUND, else the status that stopped it.
  std::vector<VariableId> ListNames(EFI_STATUS *end);

  // Any SMI: `bytes` are placed in a fresh buffer `misalign` (0..7) bytes
  // past a multiple of 8, in boot-services memory or, with inSmram, inside
  // SMRAM; the SMI for handler type `handler` is raised over the buffer as
  // the SMM core dispatches a communicated message body, and `bytes` are then
  // the buffer as the handlers left it. The SMM core's status (SmiManage).
  // std::bad_alloc when that memory has no room for the buffer.
  EFI_STATUS Communicate(const EFI_GUID &handler, std::vector<uint8_t> &bytes, size_t misalign, bool inSmram);

  // The store whose copy the driver reads ("main", "volatile", "StdDefaults",
  // "MfgDefaults"); a diagnostic label looked up in the booted driver's
  // store array after a request answered, not part of any request.
  std::string StoreOf(const VariableId &id) const;

  // Writes the flash area(s) back to the file atomically when they differ
  // from what was read; true when the file was written.
  bool Save();

 private:
  DriverSession() = default;
  // Installs the platform's signature service when the session has it; exit
  // 1 when the installation fails.
  void InstallPlatformServices();
  std::string path_;
  bool signatureService_ = true;
  NvramImageFile file_;
  std::unique_ptr<sim::Machine> machine_;
};

// "EFI_NOT_FOUND", or the hex value of a status without a name.
std::string StatusName(EFI_STATUS status);

}  // namespace varstore::tool
