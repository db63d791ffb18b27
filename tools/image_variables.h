// Every variable of an image with its value, as export and diff compare
// them: what list and get show (the booted driver answering through the
// communication buffer, in the asked phase and configuration; an image the
// driver would format or does not start on is read as stored, with a
// warning), plus the timestamp of each time-based authenticated variable,
// which no GetVariable answer carries and is read from its records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/command.h"
#include "tools/driver_session.h"
#include "tools/efi_time.h"
#include "tools/var_naming.h"

namespace varstore::tool {

struct ImageVariable {
  VariableId id;
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
  std::string store;                 // "main", "volatile", "StdDefaults", "MfgDefaults"
  std::optional<EfiTimeBytes> time;  // time-based authenticated variables only
};

// Orders variables by GUID (as its text sorts) and then by name (UTF-16 code
// units): the order of exports, so that two exports compare line by line.
struct VariableIdLess {
  bool operator()(const VariableId &a, const VariableId &b) const;
};

// The variables of the image in GetNextVariableName order. storeConfig: the
// --store-config byte when it was given.
std::vector<ImageVariable> ReadImageVariables(const std::string &path, std::optional<uint8_t> storeConfig,
                                              const BootOptions &boot, CommandIo &io);

// The timestamps the image's records hold for its time-based authenticated
// variables, per store ("main", "StdDefaults", "MfgDefaults") and variable:
// the AuthCounter of the last record of each live variable's update chain,
// as EFI_TIME. Read from the file with StoreView, so no driver session may be
// open meanwhile.
using StoredTimes = std::map<std::string, std::map<VariableId, EfiTimeBytes, VariableIdLess>>;
StoredTimes ReadStoredTimes(const std::string &path, uint8_t storeConfig);

}  // namespace varstore::tool
