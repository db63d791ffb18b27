// Reading every variable of an image: see tools/image_variables.h.
#include "tools/image_variables.h"

#include <memory>

#include "tools/image_file.h"
#include "tools/store_view.h"

namespace varstore::tool {
namespace {

// The ext-flags bit of a time-based authenticated record
// (EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS).
constexpr uint8_t kTimeBasedAuthFlag = 0x20;

void AddTimesOf(const StoreDump &dump, std::map<VariableId, EfiTimeBytes, VariableIdLess> *times) {
  for (const RecordInfo &head : dump.records) {
    // A head the record walk never reaches gives no variable its time.
    if (head.kind != "head" || !head.read || !head.id || !head.extFlags || !(*head.extFlags & kTimeBasedAuthFlag)) {
      continue;
    }
    // The chain's records lie in address order; the last one holds the
    // counter of the value the driver answers.
    const RecordInfo *last = &head;
    for (const RecordInfo &r : dump.records) {
      if (r.kind == "update" && r.head == head.offset && r.offset > last->offset) last = &r;
    }
    if (!last->authCounter) continue;
    if (auto time = SecondsToEfiTime(*last->authCounter)) (*times)[*head.id] = *time;
  }
}

// The booted driver, or none when the image is to be read as stored (the
// start-up would format it, or the driver does not start on it), as list
// and get decide.
std::unique_ptr<DriverSession> BootForReading(const std::string &path, const BootOptions &boot, CommandIo &io) {
  NvramImageFile file = ReadNvramImageFile(path);
  if (!file.warning.empty()) {
    io.err << "varstore: warning: " << path << ": " << file.warning << "; read as stored, without booting\n";
    return nullptr;
  }
  try {
    return DriverSession::Open(path, std::move(file), boot);
  } catch (const ToolError &e) {
    if (e.ExitCode() != kExitFailed) throw;
    io.err << "varstore: warning: " << e.what() << "; read as stored\n";
    return nullptr;
  }
}

}  // namespace

bool VariableIdLess::operator()(const VariableId &a, const VariableId &b) const {
  const std::string ga = FormatGuid(a.guid), gb = FormatGuid(b.guid);
  if (ga != gb) return ga < gb;
  return a.name < b.name;
}

StoredTimes ReadStoredTimes(const std::string &path, uint8_t storeConfig) {
  StoredTimes times;
  StoreView view = StoreView::Open(path, storeConfig);
  for (const char *store : {"main", "StdDefaults", "MfgDefaults"}) {
    StoreDump dump;
    try {
      dump = view.Dump(store);
    } catch (const ToolError &e) {
      if (e.ExitCode() != kExitFailed) throw;
      continue;  // the image has no such default store
    }
    AddTimesOf(dump, &times[store]);
  }
  return times;
}

std::vector<ImageVariable> ReadImageVariables(const std::string &path, std::optional<uint8_t> storeConfig,
                                              const BootOptions &boot, CommandIo &io) {
  BootOptions options = boot;
  if (storeConfig) options.storeConfig = storeConfig;
  std::vector<ImageVariable> vars;
  if (auto session = BootForReading(path, options, io)) {
    EFI_STATUS end = EFI_SUCCESS;
    const std::vector<VariableId> names = session->ListNames(&end);
    if (EFI_ERROR(end)) Fail(path + ": GetNextVariableName: " + StatusName(end));
    for (const VariableId &id : names) {
      DriverSession::Value value;
      const EFI_STATUS s = session->GetVariable(id, &value);
      if (s != EFI_SUCCESS) {
        io.err << "varstore: warning: " << EfivarName(id) << " is listed but GetVariable answers " << StatusName(s)
               << "; left out\n";
        continue;
      }
      vars.push_back({id, value.attributes, std::move(value.data), session->StoreOf(id), std::nullopt});
    }
  } else {
    StoreView view = StoreView::Open(path, storeConfig.value_or(0));
    for (const ListedVariable &v : view.List()) {
      std::optional<VariableValue> value = view.Get(v.id);
      if (!value) continue;
      vars.push_back({v.id, value->attributes, std::move(value->data), v.store, std::nullopt});
    }
  }
  const StoredTimes times = ReadStoredTimes(path, storeConfig.value_or(0));
  for (ImageVariable &v : vars) {
    auto store = times.find(v.store);
    if (store == times.end()) continue;
    auto t = store->second.find(v.id);
    if (t != store->second.end()) v.time = t->second;
  }
  return vars;
}

}  // namespace varstore::tool
