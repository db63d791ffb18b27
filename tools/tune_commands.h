// tune and tune-settings: the varstore tool's view of core_tune_mm.
//
// `tune` loads the real tuning driver into the simulated SMM platform with a
// simulated processor package behind its SMST, lets its GetVariable answer
// "VARSTORE_OCMR_SETTINGS_NAME" from the image, raises software SMI 0xAA and
// reports every mailbox transaction and the resulting per-core state.
// `tune-settings` shows the named fields of that variable and changes them
// through the booted variable driver's SetVariable (as `set` does), keeping
// every other byte.
//
// The pieces below are what the commands are made of; they deal in plain
// values so that tests can use them without an image.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core_tune/tuning_settings.h"
#include "platform/uefi_base.h"
#include "sim/cpu_package.h"

namespace sim {
class SmmPlatform;
}

namespace varstore::tool {

struct TunedCore {
  uint32_t cpu = 0;
  sim::CoreKind kind = sim::CoreKind::Performance;
  uint32_t ratio = 0;        // the per-core ratio word
  uint32_t voltageMode = 0;  // 1: the voltage is a fixed voltage
  int32_t voltageMv = 0;
  int32_t offsetMv = 0;
};

struct TuneResult {
  EFI_STATUS entryStatus = EFI_SUCCESS;
  EFI_STATUS smiStatus = EFI_SUCCESS;
  std::string topology;
  std::vector<sim::MailboxTransaction> transactions;  // in the order they happened
  std::vector<TunedCore> cores;                       // every processor, in order
};

// The settings variable as a store holds it.
inline constexpr uint32_t kSetupSettingsAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
struct SettingsVariable {
  std::vector<uint8_t> data;
  uint32_t attributes = kSetupSettingsAttributes;
};

// Whether the tuning driver uses a variable with these attributes: not with
// EFI_VARIABLE_RUNTIME_ACCESS (one the operating system could have written),
// which it treats as absent.
inline bool TuningDriverTrusts(uint32_t attributes) { return (attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0; }

// Where the driver's GetVariable finds "VARSTORE_OCMR_SETTINGS_NAME": asked
// on every call (none: the variable does not exist).
using SettingsSource = std::function<std::optional<SettingsVariable>()>;

// Loads core_tune_mm into `platform` with a package of `topology` behind its
// SMST and raises SMI 0xAA once. The driver reads its settings through the
// platform's SMM runtime services GetVariable as it finds it (for example
// varstore_mm's, on a booted sim::Machine).
// beforeSmi, when given, runs after a successful entry and before the SMI
// (to raise platform events in between).
TuneResult RunTuningOn(sim::SmmPlatform &platform, const sim::PackageTopology &topology,
                       const std::function<void()> &beforeSmi = {});

// RunTuningOn a bare platform of its own whose GetVariable answers from
// `settings` (with `attributes`). Needs the simulated SMM platform to itself
// (none may be alive).
TuneResult RunTuning(const sim::PackageTopology &topology, const SettingsSource &settings);
TuneResult RunTuning(const sim::PackageTopology &topology, const std::optional<std::vector<uint8_t>> &settings,
                     uint32_t attributes = kSetupSettingsAttributes);

// The topology `tune` uses without --topology.
inline constexpr const char *kDefaultTuneTopology = "hybrid-gen1-8p8e";

// The output contract of `tune --json`.
nlohmann::json TuneResultJson(const TuneResult &result);
// Every transaction grouped per processor, then the per-core state.
void PrintTuneResult(std::ostream &out, const TuneResult &result);

// One FIELD[INDEX]=VALUE of `tune-settings --set`. The index may be left out
// for one-element fields; VALUE is decimal or 0x-hex and must fit the field.
struct FieldAssignment {
  TUNING_FIELD field;
  size_t index = 0;
  uint16_t value = 0;
};
// Throws std::invalid_argument with a message fit for a usage error.
FieldAssignment ParseFieldAssignment(std::string_view text);
// The variable's new bytes: its old bytes with the assignments made. A missing
// variable starts as TUNING_SETTINGS_SIZE zero bytes; an existing one keeps
// its size unless an assignment lies beyond its end (then it grows, with
// zeros, just enough). No other byte changes.
std::vector<uint8_t> ApplyAssignments(const std::optional<std::vector<uint8_t>> &variable,
                                      const std::vector<FieldAssignment> &set);

// The fields as the driver reads them: bytes beyond the variable's end read
// as zero, and a variable larger than the driver's buffer, or one with
// runtime access (TuningDriverTrusts), is not read at all. `attributes` are
// the variable's (unknown: none).
nlohmann::json SettingsJson(const std::optional<std::vector<uint8_t>> &variable,
                            std::optional<uint32_t> attributes = std::nullopt);
void PrintSettings(std::ostream &out, const std::optional<std::vector<uint8_t>> &variable,
                   std::optional<uint32_t> attributes = std::nullopt);

}  // namespace varstore::tool
