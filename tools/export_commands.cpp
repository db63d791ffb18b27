// export and import: an image's variables in the forms users already have.
//
//   efivarfs  a directory with one file per variable, named Name-guid and
//             holding the u32 attributes and then the data, as Linux's
//             efivarfs presents them (so efivar reads it through
//             EFIVARFS_PATH=DIR/);
//   JSON      {"version": 2, "variables": [{"name", "guid", "attr", "data",
//             "time"?}]}, the layout other varstore editors read and write;
//             "time" (hex of the 16-byte EFI_TIME) when the variable is
//             time-based authenticated. Which store answers a variable
//             (list --json tells) is left out: a SetVariable cannot choose it
//             (a write of the value a default already gives stores nothing),
//             so an import could not reproduce it.
//
// export reads what list and get show (tools/image_variables.h) and never
// writes the image. Variables are exported sorted by GUID and name, so that
// two exports compare line by line and a round trip reproduces the file.
//
// import writes every variable through the booted driver's SetVariable, as
// set does. A variable the image already holds with the same attributes,
// data and timestamp is left alone (this covers what the start-up writes and
// the platform defaults an export carries along). The default-store
// variables (StdDefaults, MfgDefaults) go first: the driver reads a new
// container's variables at once, so the variables it holds are then
// compared with the new defaults instead of being written as main-store
// copies. The image is written once, at the end, when at least one write
// succeeded; every variable's status is printed, and the command fails
// (exit 1) when any variable was not taken.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "platform/guids.h"
#include "tools/command.h"
#include "tools/driver_session.h"
#include "tools/efi_time.h"
#include "tools/image_file.h"
#include "tools/image_options.h"
#include "tools/image_variables.h"
#include "tools/output_format.h"
#include "tools/var_naming.h"

namespace varstore::tool {
namespace {

namespace fs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;

constexpr int kJsonVersion = 2;
constexpr size_t kGuidTextLength = 36;
constexpr size_t kMaxFileNameBytes = 255;  // NAME_MAX of Linux file systems
constexpr uint32_t kAuthenticatedAttributes =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

struct TransferOptions {
  std::string image;
  std::string storeConfig = "0";
  bool storeConfigGiven = false;
  BootOptions boot;
  std::optional<std::string> efivarfs;
  std::optional<std::string> json;
  bool force = false;
};

std::optional<uint8_t> StoreConfigOf(const TransferOptions &o) {
  if (!o.storeConfigGiven) return std::nullopt;
  return ParseStoreConfig(o.storeConfig);
}

std::vector<uint8_t> ParseHexBytes(const std::string &text, const std::string &what) {
  HexParse hex = ParseHexString(text);
  if (hex.oddLength) BadInput(what + ": an odd number of hexadecimal digits");
  if (!hex.ok) BadInput(what + ": '" + text.substr(hex.badAt, 2) + "' is not a hexadecimal byte");
  return std::move(hex.bytes);
}

// The efivarfs file name of a variable: Name-guid.
std::string EfivarfsName(const VariableId &id) { return Utf16ToUtf8(id.name) + "-" + FormatGuid(id.guid); }

// Why a name cannot be carried by the format, or empty. Both formats hold
// names as UTF-8, which an unpaired surrogate has no form in; efivarfs names
// are file names besides.
std::string Unrepresentable(const VariableId &id, bool asFileName) {
  const std::string utf8 = Utf16ToUtf8(id.name);
  bool roundTrips = false;
  try {
    roundTrips = Utf8ToUtf16(utf8) == id.name;
  } catch (const ToolError &) {
  }
  if (!roundTrips) return "its name has no UTF-8 form (an unpaired surrogate)";
  if (asFileName && utf8.find('/') != std::string::npos) return "its name holds a '/', which no file name can";
  if (asFileName && EfivarfsName(id).size() > kMaxFileNameBytes) {
    return "its file name would be longer than " + std::to_string(kMaxFileNameBytes) + " bytes";
  }
  return "";
}

// ---- export ---------------------------------------------------------------------

// The variables to export, in export order, without those the format cannot
// name (each left out with a warning).
std::vector<ImageVariable> VariablesToExport(const TransferOptions &o, bool asFileNames, CommandIo &io) {
  std::vector<ImageVariable> vars = ReadImageVariables(o.image, StoreConfigOf(o), o.boot, io);
  std::stable_sort(vars.begin(), vars.end(),
                   [](const ImageVariable &a, const ImageVariable &b) { return VariableIdLess{}(a.id, b.id); });
  std::vector<ImageVariable> out;
  for (ImageVariable &v : vars) {
    const std::string why = Unrepresentable(v.id, asFileNames);
    if (!why.empty()) {
      io.err << "varstore: warning: " << EfivarName(v.id) << " left out: " << why << '\n';
      continue;
    }
    out.push_back(std::move(v));
  }
  return out;
}

void RefuseImageAsOutput(const TransferOptions &o, const std::string &target) {
  std::error_code ec;
  if (fs::equivalent(target, o.image, ec)) BadInput(target + " is the image itself; nothing was written");
}

void ExportJson(const TransferOptions &o, CommandIo &io) {
  const std::string &target = *o.json;
  const bool toStdout = target == "-";
  if (!toStdout) {
    RefuseImageAsOutput(o, target);
    if (fs::exists(target) && !o.force) Fail(target + " exists (--force replaces it); nothing was written");
  }
  const std::vector<ImageVariable> vars = VariablesToExport(o, false, io);
  OrderedJson list = OrderedJson::array();
  for (const ImageVariable &v : vars) {
    OrderedJson e = {{"name", Utf16ToUtf8(v.id.name)},
              {"guid", FormatGuid(v.id.guid)},
              {"attr", v.attributes},
              {"data", HexString(v.data)}};
    if (v.time) e["time"] = HexString(*v.time);
    list.push_back(std::move(e));
  }
  const std::string text = OrderedJson{{"version", kJsonVersion}, {"variables", std::move(list)}}.dump(2) + "\n";
  if (toStdout) {
    io.out << text;
    return;
  }
  WriteFileAtomically(target, std::vector<uint8_t>(text.begin(), text.end()));
  io.out << "exported " << vars.size() << " variables to " << target << '\n';
}

// A file of an efivarfs directory that names a variable: Name-guid.
std::optional<VariableId> VariableOfFileName(const std::string &fileName) {
  if (fileName.size() < kGuidTextLength + 1 || fileName[fileName.size() - kGuidTextLength - 1] != '-') {
    return std::nullopt;
  }
  const std::optional<EFI_GUID> guid = ParseGuid(fileName.substr(fileName.size() - kGuidTextLength));
  if (!guid) return std::nullopt;
  const std::string name = fileName.substr(0, fileName.size() - kGuidTextLength - 1);
  try {
    return VariableId{Utf8ToUtf16(name), *guid};
  } catch (const ToolError &) {
    return std::nullopt;
  }
}

void ExportEfivarfs(const TransferOptions &o, CommandIo &io) {
  const fs::path dir = *o.efivarfs;
  std::error_code ec;
  if (fs::exists(dir, ec) && !fs::is_directory(dir, ec)) BadInput(dir.string() + " is not a directory");
  RefuseImageAsOutput(o, dir.string());
  if (fs::exists(dir, ec) && !fs::is_empty(dir, ec) && !o.force) {
    Fail(dir.string() + " is not empty (--force replaces the variable files in it); nothing was written");
  }
  const std::vector<ImageVariable> vars = VariablesToExport(o, true, io);
  fs::create_directories(dir, ec);
  if (ec) BadInput("cannot create " + dir.string() + ": " + ec.message());
  // A replaced export leaves no variable behind that the image no longer
  // holds; files that name no variable are not touched.
  if (o.force) {
    for (const auto &entry : fs::directory_iterator(dir)) {
      if (entry.is_regular_file() && VariableOfFileName(entry.path().filename().string())) {
        fs::remove(entry.path(), ec);
      }
    }
  }
  for (const ImageVariable &v : vars) {
    const fs::path file = dir / EfivarfsName(v.id);
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    const uint8_t attributes[4] = {static_cast<uint8_t>(v.attributes), static_cast<uint8_t>(v.attributes >> 8),
                                   static_cast<uint8_t>(v.attributes >> 16), static_cast<uint8_t>(v.attributes >> 24)};
    f.write(reinterpret_cast<const char *>(attributes), sizeof attributes);
    f.write(reinterpret_cast<const char *>(v.data.data()), static_cast<std::streamsize>(v.data.size()));
    f.close();
    if (!f) BadInput("cannot write " + file.string() + ": " + std::strerror(errno));
  }
  io.out << "exported " << vars.size() << " variables to " << dir.string() << " (efivarfs files)\n";
}

// ---- import ---------------------------------------------------------------------

struct Incoming {
  VariableId id;
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
  std::optional<EfiTimeBytes> time;
};

std::vector<Incoming> ReadJsonInput(const std::string &path) {
  const std::vector<uint8_t> bytes = ReadFileBytes(path);
  OrderedJson doc;
  try {
    doc = OrderedJson::parse(bytes.begin(), bytes.end());
  } catch (const OrderedJson::exception &e) {
    BadInput(path + ": not JSON (" + e.what() + ")");
  }
  if (!doc.is_object() || !doc.contains("version") || !doc.contains("variables")) {
    BadInput(path + ": expected {\"version\": 2, \"variables\": [...]}");
  }
  if (doc["version"] != kJsonVersion) BadInput(path + ": version " + doc["version"].dump() + " (only 2 is read)");
  if (!doc["variables"].is_array()) BadInput(path + ": \"variables\" is not an array");
  std::vector<Incoming> out;
  size_t index = 0;
  for (const OrderedJson &e : doc["variables"]) {
    const std::string where = path + ": variables[" + std::to_string(index++) + "]";
    if (!e.is_object()) BadInput(where + " is not an object");
    for (const char *key : {"name", "guid", "data"}) {
      if (!e.contains(key) || !e[key].is_string()) BadInput(where + ": \"" + key + "\" missing or not a string");
    }
    if (!e.contains("attr") || !e["attr"].is_number_unsigned() || e["attr"].get<uint64_t>() > 0xFFFFFFFFu) {
      BadInput(where + ": \"attr\" missing or not a 32-bit number");
    }
    Incoming v;
    v.id.name = Utf8ToUtf16(e["name"].get<std::string>());
    const std::optional<EFI_GUID> guid = ParseGuid(e["guid"].get<std::string>());
    if (!guid) BadInput(where + ": malformed GUID '" + e["guid"].get<std::string>() + "'");
    v.id.guid = *guid;
    v.attributes = e["attr"].get<uint32_t>();
    v.data = ParseHexBytes(e["data"].get<std::string>(), where + " data");
    if (e.contains("time") && !e["time"].is_null()) {
      if (!e["time"].is_string()) BadInput(where + ": \"time\" is not a string");
      const std::vector<uint8_t> t = ParseHexBytes(e["time"].get<std::string>(), where + " time");
      EfiTimeBytes time{};
      if (t.size() != time.size()) BadInput(where + ": \"time\" is not a 16-byte EFI_TIME");
      std::copy(t.begin(), t.end(), time.begin());
      if (!EfiTimeToSeconds(time)) BadInput(where + ": \"time\" is not a valid EFI_TIME");
      v.time = time;
    }
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<Incoming> ReadEfivarfsInput(const fs::path &dir, CommandIo &io) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) BadInput(dir.string() + " is not a directory");
  std::vector<fs::path> files;
  for (const auto &entry : fs::directory_iterator(dir, ec)) files.push_back(entry.path());
  if (ec) BadInput("cannot read " + dir.string() + ": " + ec.message());
  std::sort(files.begin(), files.end());
  std::vector<Incoming> out;
  for (const fs::path &file : files) {
    const std::optional<VariableId> id = VariableOfFileName(file.filename().string());
    if (!id || !fs::is_regular_file(file, ec)) {
      io.err << "varstore: warning: " << file.string() << " names no variable (Name-GUID); skipped\n";
      continue;
    }
    const std::vector<uint8_t> bytes = ReadFileBytes(file.string());
    if (bytes.size() < 4) BadInput(file.string() + ": shorter than its 4-byte attributes");
    Incoming v;
    v.id = *id;
    v.attributes = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
    v.data.assign(bytes.begin() + 4, bytes.end());
    out.push_back(std::move(v));
  }
  return out;
}

bool HoldsDefaultStore(const VariableId &id) {
  return std::memcmp(&id.guid, &gDefaultsVariableGuid, sizeof id.guid) == 0 &&
         (id.name == u"StdDefaults" || id.name == u"MfgDefaults");
}

class Importer {
 public:
  Importer(const std::string &path, const BootOptions &boot, StoredTimes times)
      : times_(std::move(times)), session_(DriverSession::OpenForWrite(path, boot)) {}

  struct Result {
    std::string status;  // written, replaced, unchanged, skipped, FAILED
    std::string detail;
  };

  Result Apply(const Incoming &v) {
    DriverSession::Value current;
    const bool exists = session_->GetVariable(v.id, &current) == EFI_SUCCESS;
    const std::string store = exists ? session_->StoreOf(v.id) : "";
    if (exists && current.attributes == v.attributes && current.data == v.data && TimeMatches(v, store)) {
      return {"unchanged", ""};
    }
    if (!(v.attributes & EFI_VARIABLE_NON_VOLATILE)) {
      return {"skipped", "volatile: an image holds only non-volatile variables"};
    }
    // SetVariable reads a write of no data as a deletion: an empty variable
    // has no request that creates it, and sending one would delete the
    // image's variable of that name instead.
    if (v.data.empty() && !(v.attributes & EFI_VARIABLE_APPEND_WRITE)) {
      return {"FAILED", "no data: a SetVariable of size 0 deletes, so an empty variable cannot be written"};
    }
    const EFI_STATUS s = session_->SetVariable(v.id, v.attributes, v.data);
    if (s == EFI_SUCCESS) return Written({"written", ""});
    if (s == EFI_INVALID_PARAMETER && exists && current.attributes != v.attributes) {
      return ReplaceAttributes(v, current);
    }
    std::string detail = StatusName(s);
    if (v.attributes & kAuthenticatedAttributes) {
      detail += " (authenticated: a write needs a signed descriptor, which an export does not hold)";
    } else if (s == EFI_ACCESS_DENIED && HoldsDefaultStore(v.id)) {
      detail += " (a default store is replaced only by one with the same variables, attributes and sizes)";
    }
    return {"FAILED", detail};
  }

  // Writes the image when a write succeeded; true when the file changed.
  bool Save() { return written_ && session_->Save(); }

 private:
  bool TimeMatches(const Incoming &v, const std::string &store) const {
    if (!v.time) return true;  // efivarfs files carry no timestamp
    auto s = times_.find(store);
    if (s == times_.end()) return false;
    auto t = s->second.find(v.id);
    return t != s->second.end() && t->second == *v.time;
  }

  Result Written(Result r) {
    written_ = true;
    return r;
  }

  // The driver refuses to change the attributes of a variable in place; the
  // imported variable replaces it (deleted, then written anew). When the new
  // write is refused, the old value is written back.
  Result ReplaceAttributes(const Incoming &v, const DriverSession::Value &old) {
    const std::string was = "attributes were " + FormatAttributeNames(old.attributes);
    EFI_STATUS s = session_->SetVariable(v.id, 0, {});
    if (s != EFI_SUCCESS) return {"FAILED", "EFI_INVALID_PARAMETER (" + was + "; delete: " + StatusName(s) + ")"};
    s = session_->SetVariable(v.id, v.attributes, v.data);
    if (s == EFI_SUCCESS) return Written({"replaced", was});
    const EFI_STATUS back = session_->SetVariable(v.id, old.attributes, old.data);
    if (back != EFI_SUCCESS) {
      written_ = true;  // the delete stands
      return {"FAILED",
              StatusName(s) + " (" + was + "; deleted, and writing it back answered " + StatusName(back) + ")"};
    }
    return {"FAILED", StatusName(s) + " (" + was + "; kept)"};
  }

  StoredTimes times_;
  std::unique_ptr<DriverSession> session_;
  bool written_ = false;
};

void RunImport(const TransferOptions &o, CommandIo &io) {
  std::vector<Incoming> input = o.json ? ReadJsonInput(*o.json) : ReadEfivarfsInput(*o.efivarfs, io);
  std::set<VariableId, VariableIdLess> seen;
  for (const Incoming &v : input) {
    if (!seen.insert(v.id).second) BadInput("variable " + EfivarName(v.id) + " is given twice");
  }
  BootOptions boot = o.boot;
  if (auto config = StoreConfigOf(o)) boot.storeConfig = config;
  // An image the start-up would format is refused before anything reads it;
  // its timestamps are read before the driver takes the one context.
  const NvramImageFile file = ReadNvramImageFile(o.image);
  if (!file.warning.empty()) BadInput(o.image + ": " + file.warning + "; nothing was written");
  StoredTimes times;
  if (std::any_of(input.begin(), input.end(), [](const Incoming &v) { return v.time.has_value(); })) {
    times = ReadStoredTimes(o.image, boot.storeConfig.value_or(0));
  }
  Importer importer(o.image, boot, std::move(times));

  std::vector<Importer::Result> results(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    if (HoldsDefaultStore(input[i].id)) results[i] = importer.Apply(input[i]);
  }
  for (size_t i = 0; i < input.size(); ++i) {
    if (!HoldsDefaultStore(input[i].id)) results[i] = importer.Apply(input[i]);
  }

  TextTable table({"STATUS", "VARIABLE", "ATTRIBUTES", "SIZE", ""});
  size_t failed = 0;
  std::map<std::string, size_t> counts;
  for (size_t i = 0; i < input.size(); ++i) {
    const Incoming &v = input[i];
    counts[results[i].status]++;
    if (results[i].status == "FAILED") failed++;
    table.Add({results[i].status, EfivarName(v.id), FormatAttributeNames(v.attributes), std::to_string(v.data.size()),
               results[i].detail});
  }
  if (!table.Empty()) table.Write(io.out);
  const bool saved = importer.Save();
  std::string summary;
  for (const char *status : {"written", "replaced", "unchanged", "skipped", "FAILED"}) {
    if (counts[status]) summary += (summary.empty() ? "" : ", ") + std::to_string(counts[status]) + " " + status;
  }
  if (summary.empty()) summary = "no variables";
  const std::string outcome = saved ? o.image + " written" : o.image + " not changed";
  io.out << summary << "; " << outcome << '\n';
  if (failed) {
    Fail("import: " + std::to_string(failed) + " of " + std::to_string(input.size()) + " variables not imported; " +
         outcome + (saved ? " with the others" : ""));
  }
}

void AddTransferOptions(CLI::App *cmd, TransferOptions &o, const char *efivarfsHelp, const char *jsonHelp) {
  cmd->add_option("IMAGE", o.image, "NVRAM image: one area, or a main and a backup area back to back")
      ->required()
      ->type_name("FILE");
  auto *efivarfs = cmd->add_option("--efivarfs", o.efivarfs, efivarfsHelp)->type_name("DIR");
  auto *json = cmd->add_option("--json", o.json, jsonHelp)->type_name("FILE");
  efivarfs->excludes(json);
  cmd->add_option("--store-config", o.storeConfig,
                  "the hand-over StoreConfig byte that orders the stores: 0x01 MfgDefaults first, "
                  "0x04 StdDefaults before the main store (default: the configuration's)")
      ->type_name("BITS")
      ->each([&o](const std::string &) { o.storeConfigGiven = true; });
  AddBootOptions(cmd, o.boot);
}

void RequireOneFormat(const TransferOptions &o, const std::string &command) {
  if (!o.efivarfs && !o.json) BadInput(command + ": give --efivarfs DIR or --json FILE");
}

}  // namespace

void RegisterExportCommands(CLI::App &app, CommandIo &io) {
  {
    auto o = std::make_shared<TransferOptions>();
    CLI::App *cmd = app.add_subcommand(
        "export", "boot the driver on the image and write every variable it shows as efivarfs files or JSON");
    AddTransferOptions(cmd, *o, "write one Name-GUID file per variable (u32 attributes, then the data) into DIR",
                       "write {\"version\": 2, \"variables\": [...]} to FILE ('-': standard output)");
    cmd->add_flag("--force", o->force, "replace an existing FILE, or the variable files of a non-empty DIR");
    cmd->callback([o, &io] {
      RequireOneFormat(*o, "export");
      if (o->json) {
        ExportJson(*o, io);
      } else {
        ExportEfivarfs(*o, io);
      }
    });
  }
  {
    auto o = std::make_shared<TransferOptions>();
    CLI::App *cmd = app.add_subcommand(
        "import",
        "boot the driver on the image and write every variable of efivarfs files or JSON through SetVariable");
    AddTransferOptions(cmd, *o, "read the Name-GUID files of DIR (u32 attributes, then the data)",
                       "read {\"version\": 2, \"variables\": [...]} from FILE");
    cmd->callback([o, &io] {
      RequireOneFormat(*o, "import");
      RunImport(*o, io);
    });
  }
}

}  // namespace varstore::tool
