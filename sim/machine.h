// The reference platform: a whole simulated machine around varstore_mm, and
// the platform events a test or the tool raises on it.
//
// A Machine owns the SMM platform (sim/smm_platform.h), the flash chip with
// the NVRAM area(s), the flash-device protocol over it, the boot-time NVRAM
// driver stand-in (sim/boot_nvram.h), the HOB list and the built-in defaults
// file. Boot() runs the driver's entry point on it. PowerCycle() throws away
// everything but the flash chip (memory, SMRAM, tables, the boot-time copies,
// the driver's state) and boots again.
//
// Platform events, each raised once in the order a real boot raises them:
//   ReadyToLock()            installs the SMM ready-to-lock protocol, then
//                            poisons the boot services, the boot-time variable
//                            services and the boot-time driver's completion
//                            function (SmmPlatform::PoisonBootTimeCallouts)
//   EndOfPreBoot()           installs the end-of-pre-boot protocol (Secure Boot)
//   InstallSignatureService  installs the signature service protocol in SMM
//                            (InstallOpenSslSignatureService: the platform's
//                            service on OpenSSL; InstallSignatureServiceStub:
//                            a stand-in that refuses every call, see below)
//   ExitBootServices()       signals the boot-time exit-boot-services event
//                            group, installs the SMM exit-boot-services protocol
//                            and sends the boot-time driver's
//                            VAR_COMM_EXIT_BOOT_SERVICES request; then the
//                            boot services end (SmmPlatform::EndBootServices)
//
// The configuration is a plain struct, loadable from JSON (LoadMachineConfig);
// the defaults describe the reference platform: one NVRAM area of 0x30000
// bytes (a backup area when the image holds two), StoreConfig 0, four
// processors, in SMM, with every optional service present, a CMOS bank of
// zeros on ports 0x70/0x71 (other ports float high), and the Secure Boot
// set-up code that publishes "SetupMode" after each start of the driver
// (MachineConfig::SecureBootAgent). A fresh NVRAM area comes up in Setup
// Mode: its built-in defaults hold "DeploymentModeNv" = 1.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mm_interfaces/variable_check.h"
#include "mm_interfaces/variable_policy.h"
#include "sim/boot_nvram.h"
#include "sim/driver_images.h"
#include "sim/flash_chip.h"
#include "sim/flash_device_protocol.h"
#include "sim/hob_builder.h"
#include "sim/openssl_signature_service.h"
#include "sim/reference_defaults.h"
#include "sim/setting_service.h"
#include "sim/smm_platform.h"
#include "sim/super_io.h"

namespace sim {

// A variable property that platform code attaches before ready-to-lock.
struct VariablePropertyRegistration {
  std::u16string Name;  // a literal name, or a wildcard row's name such as "Boot####"
  EFI_GUID Guid;
  VariableProperty Property;
};

// A variable policy that platform code registers before ready-to-lock, in
// the terms of a VariablePolicyEntry.
struct VariablePolicyRegistration {
  EFI_GUID Namespace{};
  std::optional<std::u16string> Name;  // none: the policy covers the whole namespace; '#' = one hex digit
  uint32_t MinSize = VARIABLE_POLICY_NO_MIN_SIZE;
  uint32_t MaxSize = VARIABLE_POLICY_NO_MAX_SIZE;
  uint32_t AttributesMustHave = 0;
  uint32_t AttributesCantHave = 0;
  uint8_t LockType = POLICY_LOCK_NONE;
  // POLICY_LOCK_ON_VAR_STATE only: the variable whose one-byte value locks.
  EFI_GUID StateNamespace{};
  std::u16string StateName;
  uint8_t StateValue = 0;
};

// The registration as a VariablePolicyEntry in its wire format (Size and
// OffsetToName as a well-behaved caller sets them). Throws
// std::runtime_error when the entry would exceed the 16-bit Size.
std::vector<uint8_t> PolicyEntryBytes(const VariablePolicyRegistration &policy);

struct MachineConfig {
  // Flash: the NVRAM area(s) at NvramBase (backup right after the main area),
  // inside a flash region the DXE memory map reports as memory-mapped I/O.
  uint64_t NvramBase = 0xFF800000;
  uint32_t AreaSize = 0x30000;
  bool BackupArea = false;
  // Flash beyond the 64 KiB of other firmware behind the area(s): room for
  // the areas a relocation moves the store to.
  uint64_t SpareFlash = 0;
  uint64_t FlashRegionBase = 0xFF000000;
  uint64_t FlashRegionSize = 0x1000000;
  // The hand-over HOB (absent: a memory-only store).
  bool HandOverHob = true;
  uint32_t StoreConfig = 0;
  // The boot-time NVRAM driver's copies. 0: the driver's own sizes (the main
  // store size the driver will use, and 0x10000 for the volatile store).
  uint64_t BootMainStoreSize = 0;
  uint64_t BootVolatileStoreSize = 0;
  // HeaderLength of the boot-time main copy; unset: the main area's header
  // length (volume + file headers), 0 without a hand-over.
  std::optional<uint32_t> BootMainHeaderLength;
  bool RewriteMainStore = false;
  bool BootMailbox = true;
  // The memory type of the boot-time driver's buffers (BootNvramOptions).
  EFI_MEMORY_TYPE BootBufferType = EfiRuntimeServicesData;
  // What the boot-time copies hold when varstore_mm starts (empty: erased).
  std::vector<uint8_t> BootMainImage;
  std::vector<uint8_t> BootVolatileImage;
  // PEI-phase hand-over.
  std::optional<PeiStore> PeiVariableStore;
  std::vector<std::pair<std::u16string, EFI_GUID>> PeiVariableList;
  // The platform's password settings (the setup engine's encoding
  // multiplier and no-password unlock value), handed to varstore_mm in a HOB;
  // unset: no such HOB.
  struct PasswordSettingsConfig {
    uint16_t EncodingMultiplier = kReferencePasswordMultiplier;
    std::array<uint8_t, 6> NoPasswordUnlockValue = kReferenceNoPasswordUnlock;
  };
  std::optional<PasswordSettingsConfig> PasswordSettings = PasswordSettingsConfig{};
  // Further GUID-extension HOBs, appended as given (malformed ones included).
  std::vector<std::pair<EFI_GUID, std::vector<uint8_t>>> ExtraHobs;
  // The built-in defaults file (raw section of DefaultsFileGuid): the
  // reference setup defaults (sim/reference_defaults.h); empty: the firmware
  // volume has no such file.
  std::vector<uint8_t> BuiltInDefaults = ReferenceBuiltInDefaults();
  // The platform.
  SmmPlatformOptions Platform;
  unsigned Cpus = 4;
  // The CMOS bank (ports 0x70/0x71) when the machine is made; register 0x78
  // carries the board's Secure Boot setup override (bit 0x04). The bank is
  // battery-backed: a power cycle keeps what it holds then, and changes made
  // through MutableConfig() after construction do not reach it (Cmos() does).
  std::array<uint8_t, CmosBank::kSize> Cmos{};
  // The platform's Secure Boot set-up code, which runs in the pre-boot phase
  // right after varstore_mm has started: it publishes "SetupMode" (volatile,
  // BS+RT, through the communication buffer) from the mode the driver holds,
  // 1 for Setup or Audit Mode ("DeploymentModeNv" 1 or 2), else 0, unless
  // the variable exists already. Without a "DeploymentModeNv" it publishes
  // nothing (the driver then holds User Mode by rule, whatever the keys).
  bool SecureBootAgent = true;
  // What platform drivers register through the VarCheckInterface and
  // VariablePolicyInterface protocols after the driver has started and
  // before ready-to-lock: Boot() makes these calls right after a successful
  // entry (check handlers first, in order, then the properties, then the
  // policies) and throws std::runtime_error when the driver refuses one.
  // Handlers are SMM code, so only tests set them.
  std::vector<VariablePropertyRegistration> VariableProperties;
  std::vector<VAR_CHECK_SET_VARIABLE_HANDLER> CheckHandlers;
  std::vector<VariablePolicyRegistration> VariablePolicies;
  // The board's setting service (sim/setting_service.h) with these answers,
  // published in the SMST configuration table before every start of the
  // driver; unset: the platform has none (Machine::InstallSettingService
  // publishes one later).
  std::optional<SettingAnswers> SettingService;
  // Where the driver comes from: empty, the code linked into this program
  // (DriverEntry); else a directory of hosted PE32+ images
  // (sim/driver_images.h), whose varstore_mm.efi each boot loads into SMRAM
  // and starts. Defaults to sim::DefaultDriverImages(). A loaded driver keeps
  // its state in its own image: only what it installs in the tables reaches
  // the host, and the linked-in driver context stays untouched.
  std::string DriverImages = DefaultDriverImages();
};

// Reads a configuration from JSON text / a file. Unknown keys are errors (a
// typo must not silently leave a default). Keys: nvram_base, area_size,
// backup_area, flash_region_base, flash_region_size, hand_over_hob,
// store_config, boot_main_store_size, boot_volatile_store_size,
// rewrite_main_store, boot_mailbox, cpus, in_smm, buffer_validation,
// smm_runtime_services, dxe_services, firmware_volume, smram_ranges,
// builtin_defaults (false: none), builtin_defaults_file, pei_store {authenticated, variables: [{name, guid,
// attributes, data (hex)}]}, pei_variable_list [{name, guid}], secure_boot_agent, cmos {register: value} (registers 0..0x7F,
// values 0..0xFF, e.g. {"0x78": "0x04"}; registers not named hold 0), variable_properties [{name, guid,
// read_only (default false), attributes (default 0: any), min_size (default 0), max_size (default no
// limit)}] (names may be a wildcard row's, such as "Boot####"), variable_policies [{namespace, name
// (absent or null: the whole namespace), min_size (default 0), max_size (default or null: no limit),
// attributes_must_have, attributes_cant_have (default 0), lock ("none" (default), "now", "on-create",
// "on-var-state"), lock_state {namespace, name, value} (with "on-var-state" only)}], the form
// `varstore policy --json` prints, setting_service [{id, value (hex; absent: no value), get_status,
// check_status}] (statuses as numbers or UEFI names such as "EFI_WRITE_PROTECTED"; an empty array: the
// service with no answers), password_settings (false: no settings HOB, or {encoding_multiplier,
// no_password_unlock_value (hex, 6 bytes)}). Numbers may be
// JSON numbers or "0x..." strings. Throws std::runtime_error on errors.
MachineConfig ParseMachineConfig(const std::string &jsonText);
MachineConfig LoadMachineConfig(const std::string &path);
// The configuration for an NVRAM image file: its area size, and a backup
// area when the file holds two areas.
MachineConfig ConfigForImage(const std::vector<uint8_t> &image);

EFI_GUID ParseGuid(const std::string &text);  // "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"; throws

class Machine {
 public:
  // Flash behind the NVRAM area(s) that belongs to other firmware.
  static constexpr uint64_t kBytesBehindAreas = 0x10000;

  explicit Machine(MachineConfig config = {});
  ~Machine();

  const MachineConfig &Config() const { return config_; }
  MachineConfig &MutableConfig() { return config_; }  // takes effect at the next boot
  FlashChip &Flash() { return *flash_; }
  SmmPlatform &Platform() { return *platform_; }
  BootNvramDriver &BootNvram() { return *boot_; }
  FlashDeviceService &FlashService() { return *flashService_; }
  // The CMOS bank behind ports 0x70/0x71. The machine's port bus is installed
  // (sim::SetPortBus) when it boots, and uninstalled by the destructor when
  // it is still installed (a test may have put a SuperIoBus in its place).
  CmosBank &Cmos() { return ports_->Cmos(); }
  uint64_t MainArea() const { return config_.NvramBase; }
  uint64_t BackupArea() const { return config_.BackupArea ? config_.NvramBase + config_.AreaSize : 0; }

  // Loads an NVRAM image (one or two areas) into the flash.
  void LoadImage(const std::vector<uint8_t> &image);
  std::vector<uint8_t> MainAreaBytes() const;

  // Runs the driver entry on the current platform; the entry's status. A
  // machine boots once per power cycle.
  EFI_STATUS Boot();
  std::optional<EFI_STATUS> EntryStatus() const { return entryStatus_; }
  // The driver image this boot loaded (MachineConfig::DriverImages), or null.
  const LoadedImage *DriverImage() const { return image_.get(); }
  // Everything but the flash chip starts afresh, then Boot(). The chip powers
  // on with its faults cleared; beforeEntry, when given, runs on it just
  // before the entry point (to arm a fault that the start-up itself meets).
  EFI_STATUS PowerCycle(const std::function<void(FlashChip &)> &beforeEntry = {});

  // ---- Platform events ----
  EFI_STATUS ReadyToLock();
  EFI_STATUS EndOfPreBoot();
  EFI_STATUS InstallSignatureService(void *iface);
  // The signature service as far as the simulator models it: an SMRAM
  // interface of kSignatureStubEntries function pointers that all answer
  // EFI_UNSUPPORTED, so that a driver that binds the service and calls it
  // meets a refusal, never a null pointer. The interface lives in the
  // platform's SMRAM and goes with it at the next power cycle.
  static constexpr size_t kSignatureStubEntries = 32;
  EFI_STATUS InstallSignatureServiceStub();
  // The platform's signature service (sim/openssl_signature_service.h): its
  // interface in the platform's SMRAM (gone at the next power cycle, like the
  // stub's), serving the one instance the machine owns for its lifetime.
  EFI_STATUS InstallOpenSslSignatureService();
  OpenSslSignatureService &SignatureService();
  // The board's setting service: its answers and its record of calls
  // (sim/setting_service.h). It lives as long as the machine; the machine
  // publishes it at every boot when the configuration has one, and
  // InstallSettingService publishes it on the running platform (a service
  // that comes after the driver has started).
  SettingService &Settings();
  EFI_STATUS InstallSettingService();
  EFI_STATUS ExitBootServices();
  // Exit-boot-services as above, but the boot-time driver never sends its
  // VAR_COMM_EXIT_BOOT_SERVICES request (it failed, or the operating system
  // bypassed it): only the platform's notifications mark the switch.
  EFI_STATUS ExitBootServicesWithoutMessage();

 private:
  EFI_STATUS EndBootServicesPhase(bool bootDriverMessage);
  // The VarCheckInterface and VariablePolicyInterface calls of the configuration.
  void RegisterPlatformChecks();
  void RegisterPlatformProperties(const std::function<std::string(EFI_STATUS)> &hex);
  void Assemble();  // platform, protocols, HOBs, boot-time driver
  void Teardown();
  // MachineConfig::SecureBootAgent: "SetupMode" from "DeploymentModeNv".
  void PublishSetupMode();

  MachineConfig config_;
  std::unique_ptr<FlashChip> flash_;
  std::unique_ptr<SmmPlatform> platform_;
  std::unique_ptr<LoadedImage> image_;  // in platform_'s SMRAM: destroyed first
  std::unique_ptr<FlashDeviceService> flashService_;
  std::unique_ptr<BootNvramDriver> boot_;
  std::unique_ptr<OpenSslSignatureService> signatureService_;
  std::unique_ptr<SettingService> settings_;
  std::unique_ptr<CmosPortBus> ports_;  // outlives power cycles, as the battery-backed bank does
  std::optional<EFI_STATUS> entryStatus_;
  bool booted_ = false;
};

}  // namespace sim
