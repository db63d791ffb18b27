// set, delete and reclaim: the commands that change an image.
//
// set and delete boot the driver on the image (tools/driver_session.h) and
// send a SetVariable request through the communication buffer, so the change
// takes the firmware's whole path (the memory-overwrite filter, the UEFI
// rules, the checks and hooks, SetVariableCore, the flash layer). reclaim
// rebuilds the store itself: the image file is loaded into a simulated NOR
// chip, the flash layer loads the store from it as start-up does, and the
// rebuild goes through the flash layer. The flash is written back to the
// file only when the operation completed; a failed operation leaves the file
// byte for byte as it was and reports the EFI status by name, with the
// reason the tool can find by asking the booted driver (WhyRefused).
//
// Each command reports what the flash did (bytes programmed, erases, whether
// the store was rebuilt), counted by the simulated chip from the moment the
// command's own operation starts. --dry-run does everything the real run
// does on the simulated flash, prints the same report, and saves nothing.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>

#include "platform/base_lib.h"
#include "platform/guids.h"
#include "sim/flash_chip.h"
#include "sim/flash_device_protocol.h"
#include "sim/machine.h"
#include "startup/varstore_context.h"
#include "store/record_format.h"
#include "store/store_array.h"
#include "store/var_store.h"
#include "tools/auth_refusal.h"
#include "tools/command.h"
#include "tools/driver_session.h"
#include "tools/efi_time.h"
#include "tools/store_session.h"
#include "tools/image_file.h"
#include "tools/output_format.h"
#include "tools/store_view.h"
#include "tools/var_naming.h"
#include "write/attribute_rules.h"
#include "write/flash_area.h"
#include "write/reclaim.h"
#include "write/scratch_pool.h"
#include "write/set_variable_core.h"
#include "write/set_variable_entry.h"

namespace varstore::tool {
namespace {

// Bytes between the free pointer and the GUID table in use.
uint64_t FreeBytes(const VarStore *m) {
  uint8_t *tableStart = m->GuidTableTop + 16 - 16 * (size_t)m->GuidCount;
  return tableStart > m->FreePtr ? (uint64_t)(tableStart - m->FreePtr) : 0;
}

std::vector<uint8_t> ParseHex(const std::string &text) {
  std::string digits;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == ' ' || c == ':' || c == '-' || c == '_' || c == ',') continue;
    if ((c == 'x' || c == 'X') && i > 0 && text[i - 1] == '0' && (digits.size() % 2) == 1) {
      digits.pop_back();  // a 0x prefix
      continue;
    }
    if (!std::isxdigit((unsigned char)c)) BadInput("--data: '" + std::string(1, c) + "' is not a hexadecimal digit");
    digits.push_back(c);
  }
  if (digits.size() % 2) BadInput("--data: an odd number of hexadecimal digits");
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < digits.size(); i += 2) bytes.push_back((uint8_t)std::stoul(digits.substr(i, 2), nullptr, 16));
  return bytes;
}

// The value from a file, or from standard input for "-".
std::vector<uint8_t> ReadValueFile(const std::string &path) {
  if (path == "-") {
    std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(std::cin), {});
    if (std::cin.bad()) BadInput("cannot read the value from standard input");
    std::cin.clear();
    return bytes;
  }
  std::ifstream f(path, std::ios::binary);
  if (!f) BadInput("cannot read " + path + ": " + std::strerror(errno));
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// What the flash chip counted during one operation.
struct FlashWork {
  uint64_t bytesProgrammed = 0;
  uint64_t erases = 0;
  uint64_t blocksErased = 0;
  // The whole store was rewritten: a reclaim to make room, or the rebuild of
  // a chain that can take no more updates. Every rewrite erases (the other
  // area, or the only one) before it programs the new store.
  bool rebuilt = false;
  bool Nothing() const { return bytesProgrammed == 0 && erases == 0; }
};

FlashWork WorkOf(const sim::FlashChip &chip) {
  const sim::FlashChip::Counters &c = chip.Stats();
  return {c.BytesProgrammed, c.Erases, c.BlocksErased, c.Erases > 0};
}

std::string Count(uint64_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string WorkText(const FlashWork &w) {
  return Count(w.bytesProgrammed, "byte", "bytes") + " programmed, " + Count(w.erases, "erase", "erases") + " (" +
         Count(w.blocksErased, "block", "blocks") + ")";
}

// ---- Why a write was refused -----------------------------------------------------

// The attributes the store holds for the variable, also for one the phase
// hides from GetVariable (at run time a variable without runtime access):
// looked up with the booted driver's own store search.
std::optional<uint32_t> StoredAttributes(DriverSession &session, const VariableId &id) {
  DriverSession::Value value;
  if (session.GetVariable(id, &value) == EFI_SUCCESS) return value.attributes;
  VarStore *store = nullptr;
  VarRecord *head = nullptr;
  if (!FindVariable(reinterpret_cast<const CHAR16 *>(id.name.c_str()), &id.guid, nullptr, &store, &head, nullptr,
                    nullptr, nullptr, nullptr) ||
      head == nullptr) {
    return std::nullopt;
  }
  UINT32 attributes = 0;
  if (EFI_ERROR(GetRecordAttributes(head, store, &attributes))) return std::nullopt;
  return attributes;
}

// The attributes the UEFI global-variable rule accepts for a name (none: the
// name is not one UEFI defines for that GUID), asked of the driver's own
// rule rather than of a copy of its table.
std::vector<uint32_t> GlobalAttributesFor(const std::u16string &name) {
  std::vector<uint32_t> allowed;
  const auto *n = reinterpret_cast<const CHAR16 *>(name.c_str());
  for (uint32_t a = 0; a <= 0x3F; ++a) {
    if (GlobalVariableAllowed(n, a)) allowed.push_back(a);
  }
  return allowed;
}

bool IsDeletion(uint32_t attributes, bool hasData) {
  const bool append = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  return (!append && !hasData) || (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0;
}

// The reason for a refusal as far as the tool can tell it, or "" when the
// status says all there is.
std::string WhyRefused(DriverSession &session, const VariableId &id, uint32_t attributes,
                       const std::vector<uint8_t> &data, EFI_STATUS status, const std::string &phase) {
  const uint32_t plain = attributes & ~EFI_VARIABLE_APPEND_WRITE;
  const bool deletion = IsDeletion(attributes, !data.empty());
  const bool runtime = phase == "runtime";
  const std::optional<uint32_t> existing = StoredAttributes(session, id);
  const bool global = GuidEqual(&id.guid, &gEfiGlobalVariableGuid);

  // The authenticated-write check comes after the attribute rules, but its
  // refusals are told apart by what it decides on (tools/auth_refusal.h).
  const std::string auth = WhyAuthenticatedWriteRefused(session, id, attributes, data, status);
  if (!auth.empty()) return auth;
  // The attribute rules refuse with EFI_INVALID_PARAMETER; other statuses
  // have other causes, whatever attributes the variable has.
  const bool ruleRefused = status == EFI_INVALID_PARAMETER;
  if (ruleRefused && existing && runtime && !(*existing & EFI_VARIABLE_RUNTIME_ACCESS)) {
    return "the existing variable has attributes " + DescribeAttributes(*existing) +
           ": without runtime access it cannot be changed after exit-boot-services";
  }
  if (ruleRefused && existing && !deletion && (*existing & ~EFI_VARIABLE_APPEND_WRITE) != plain) {
    return "the existing variable has attributes " + DescribeAttributes(*existing);
  }
  if (ruleRefused && runtime && attributes != 0) {
    if (!(attributes & EFI_VARIABLE_NON_VOLATILE)) {
      return "no volatile variable can be written after exit-boot-services (the attributes lack NV)";
    }
    if (!(attributes & EFI_VARIABLE_RUNTIME_ACCESS)) {
      return "no runtime access: after exit-boot-services only variables with RT can be written";
    }
  }
  if (ruleRefused && global && !deletion) {
    const std::vector<uint32_t> allowed = GlobalAttributesFor(id.name);
    const std::string name = Utf16ToUtf8(id.name, true);
    if (allowed.empty()) {
      return "'" + name + "' is not a UEFI global variable: under the EFI global-variable GUID only the names "
             "UEFI defines can be written (give --guid for a vendor variable)";
    }
    if (std::find(allowed.begin(), allowed.end(), plain) == allowed.end()) {
      std::string list;
      for (uint32_t a : allowed) list += (list.empty() ? "" : " or ") + DescribeAttributes(a);
      return name + " takes the attributes " + list;
    }
    if (id.name == u"Timeout" && data.size() != 2) return "Timeout holds exactly 2 bytes";
    if (id.name == u"PlatformLang") {
      return "PlatformLang holds one language code of PlatformLangCodes, ending with a NUL byte";
    }
  }
  if (status == EFI_NOT_FOUND && deletion) {
    const std::string store = existing ? session.StoreOf(id) : std::string();
    if (existing && store != "main" && store != "volatile") {
      return "only its default in " + store + " exists, and a default cannot be deleted";
    }
    if (!existing) {
      const char *why = attributes == 0 ? ""
                        : !(attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) ? " (a write without BS deletes)"
                                                                          : " (a write with empty data deletes)";
      return std::string("there is no such variable to delete") + why;
    }
  }
  if (status == EFI_WRITE_PROTECTED && id.name == u"NvramMailBox" && GuidEqual(&id.guid, &gNvramInterfaceGuid)) {
    return "NvramMailBox is the boot-time driver's hand-over to the start-up: only that driver sets it, before "
           "varstore_mm starts, and no interface of the driver writes it";
  }
  if (status == EFI_WRITE_PROTECTED) return "the variable is write-protected (locked, or a default-store container)";
  if (status == EFI_OUT_OF_RESOURCES && !deletion) {
    const uint64_t nameBytes = 2 * (id.name.size() + 1);
    uint64_t maximum = 0, remaining = 0, largest = 0;
    const uint32_t select = attributes & (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                          EFI_VARIABLE_RUNTIME_ACCESS);
    if (!EFI_ERROR(session.QueryVariableInfo(select, &maximum, &remaining, &largest))) {
      // QueryVariableInfo's largest variable is name and value together, in
      // a store compacted as a reclaim would; the room of a current value
      // that the write replaces comes on top.
      uint64_t fits = largest > nameBytes ? largest - nameBytes : 0;
      if (existing) {
        DriverSession::Value current;
        if (session.GetVariable(id, &current) == EFI_SUCCESS) fits += current.data.size();
      }
      const uint64_t recordLimit = 0xFFFF - 26 - nameBytes;  // one record holds header, GUID, name and value
      if (fits > recordLimit) fits = recordLimit;
      return "the value is " + std::to_string(data.size()) + " bytes; the largest that fits now is " +
             std::to_string(fits) + " bytes (QueryVariableInfo: " + std::to_string(remaining) +
             " bytes remain after a reclaim)";
    }
  }
  return "";
}

// ---- set / delete ---------------------------------------------------------------

struct SetOptions {
  std::string image;
  std::string variable;
  std::optional<std::string> guid;
  std::string attrs = "0x7";
  std::optional<std::string> data;
  std::optional<std::string> file;
  bool append = false;
  bool dryRun = false;
  bool force = false;
  BootOptions boot;
};

// One SetVariable through the booted driver, as set and delete send it, with
// the report of what happened (or would happen, with dryRun).
struct WriteOutcome {
  FlashWork work;
  bool defaultVisible = false;  // after a deletion: a default now answers
  std::string defaultStore;
};

WriteOutcome SendWrite(DriverSession &session, const std::string &command, const VariableId &id,
                       uint32_t attributes, const std::vector<uint8_t> &value, const BootOptions &boot, bool dryRun) {
  sim::FlashChip &chip = session.Machine().Flash();
  chip.ResetCounters();  // the start-up's own writes are not the command's
  const EFI_STATUS s = session.SetVariable(id, attributes, value);
  if (EFI_ERROR(s)) {
    const std::string why = WhyRefused(session, id, attributes, value, s, boot.phase);
    Fail(command + " " + EfivarName(id) + ": " + (dryRun ? "would fail: " : "") + StatusText(s) +
         (why.empty() ? "" : ": " + why) +
         (dryRun ? "; dry run, the image was not changed" : "; the image was not changed"));
  }
  WriteOutcome out;
  out.work = WorkOf(chip);
  if (IsDeletion(attributes, !value.empty())) {
    DriverSession::Value after;
    if (session.GetVariable(id, &after) == EFI_SUCCESS) {
      out.defaultVisible = true;
      out.defaultStore = session.StoreOf(id);
    }
  }
  return out;
}

// How the write went on the flash: nothing to do, in the free space (or, for
// a deletion, in place), or by rebuilding the store.
std::string FlashReport(const FlashWork &w, bool deletion, bool dryRun) {
  std::string how;
  if (w.Nothing()) {
    how = "nothing to program";
  } else if (w.rebuilt) {
    how = dryRun ? "needs a reclaim: the store is rebuilt" : "the store was rebuilt (reclaim)";
  } else if (deletion) {
    how = "marked deleted in place";
  } else {
    how = dryRun ? "fits in the free space" : "written to the free space";
  }
  return how + "; flash: " + WorkText(w);
}

// A time-based authenticated write as the driver takes it apart: the
// descriptor (EFI_TIME, then a WIN_CERTIFICATE whose dwLength covers its
// header and the SignedData) and the value behind it. None when the data
// hold no descriptor of that form (the driver refuses them).
struct SignedValue {
  size_t valueSize = 0;
  std::string time;  // "YYYY-MM-DD hh:mm:ss", or "0" for the all-zero time of a new variable
};
std::optional<SignedValue> SignedValueOf(uint32_t attributes, const std::vector<uint8_t> &data) {
  if (!(attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) || data.size() < 40) return std::nullopt;
  const uint32_t length = data[16] | data[17] << 8 | data[18] << 16 | uint32_t(data[19]) << 24;
  if (length < 24 || length > data.size() - 16) return std::nullopt;
  EfiTimeBytes time;
  std::copy(data.begin(), data.begin() + 16, time.begin());
  SignedValue v;
  v.valueSize = data.size() - 16 - length;
  v.time = std::all_of(time.begin(), time.begin() + 7, [](uint8_t b) { return b == 0; }) ? "0" : EfiTimeText(time);
  return v;
}

void RunSet(const SetOptions &o, CommandIo &io) {
  VariableId id = ParseVariableArgument(o.variable, o.guid);
  uint32_t attributes = ParseAttributes(o.attrs);
  if (o.append) attributes |= EFI_VARIABLE_APPEND_WRITE;
  std::vector<uint8_t> value = o.data ? ParseHex(*o.data) : ReadValueFile(*o.file);
  if (!o.dryRun) RequireWritable(o.image, o.force);
  auto session = DriverSession::OpenForWrite(o.image, o.boot);
  const WriteOutcome r = SendWrite(*session, "set", id, attributes, value, o.boot, o.dryRun);
  // A signed write of an empty value (not an append) deletes the variable.
  const std::optional<SignedValue> signedValue = SignedValueOf(attributes, value);
  const bool signedDeletion = signedValue && signedValue->valueSize == 0 && !o.append;
  const bool deletion = IsDeletion(attributes, !value.empty()) || signedDeletion;
  const bool isVolatile = !deletion && !(attributes & EFI_VARIABLE_NON_VOLATILE);
  // A volatile value never reaches the flash, nor does a value the variable
  // already holds; what the start-up wrote alone is no reason to rewrite
  // the file.
  const bool changed = !isVolatile && !r.work.Nothing();
  if (!o.dryRun && changed) session->Save();
  const std::string prefix = o.dryRun ? "dry run: would " : "";
  if (deletion) {
    io.out << prefix << (o.dryRun ? "delete " : "deleted ") << EfivarName(id) << " ("
           << (signedDeletion ? "a signed empty value"
               : attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS ? "empty data"
                                                                : "attributes without BS")
           << ": the driver deletes the variable)";
  } else if (signedValue) {
    // What is stored is the value behind the descriptor; an append keeps
    // only the signatures the variable does not hold yet.
    io.out << prefix << (o.append ? (o.dryRun ? "append to " : "appended ") : "set ") << EfivarName(id) << " ("
           << signedValue->valueSize << (signedValue->valueSize == 1 ? " byte" : " bytes") << " signed at "
           << signedValue->time << ", " << FormatAttributeNames(attributes) << ")";
  } else {
    io.out << prefix << (o.append ? (o.dryRun ? "append to " : "appended ") : "set ")
           << EfivarName(id) << " (" << value.size() << (value.size() == 1 ? " byte, " : " bytes, ")
           << FormatAttributeNames(attributes) << ")";
  }
  if (isVolatile) {
    io.out << ": volatile, it lives only until the next boot and is not in the image";
  } else {
    io.out << "; " << FlashReport(r.work, deletion, o.dryRun);
    if (r.defaultVisible) io.out << "; its default in " << r.defaultStore << " is visible again";
  }
  io.out << (o.dryRun || !changed ? "; the image was not changed\n" : "\n");
}

struct DeleteOptions {
  std::string image;
  std::string variable;
  std::optional<std::string> guid;
  bool dryRun = false;
  bool force = false;
  BootOptions boot;
};

void RunDelete(const DeleteOptions &o, CommandIo &io) {
  VariableId id = ParseVariableArgument(o.variable, o.guid);
  if (!o.dryRun) RequireWritable(o.image, o.force);
  auto session = DriverSession::OpenForWrite(o.image, o.boot);
  const WriteOutcome r = SendWrite(*session, "delete", id, 0, {}, o.boot, o.dryRun);
  // A volatile variable's deletion leaves the flash as the start-up left it.
  const bool changed = !r.work.Nothing();
  if (!o.dryRun && changed) session->Save();
  io.out << (o.dryRun ? "dry run: would delete " : "deleted ") << EfivarName(id) << "; "
         << FlashReport(r.work, true, o.dryRun);
  if (r.defaultVisible) io.out << "; its default in " << r.defaultStore << " is visible again";
  io.out << (o.dryRun || !changed ? "; the image was not changed\n" : "\n");
}

// ---- reclaim --------------------------------------------------------------------

struct ReclaimOptions {
  std::string image;
  bool dryRun = false;
  bool force = false;
};

void RunReclaim(const ReclaimOptions &o, CommandIo &io) {
  if (!o.dryRun) RequireWritable(o.image, o.force);
  auto session = StoreSession::Open(o.image, 0);
  const std::string failed = o.dryRun ? "reclaim: would fail: " : "reclaim: ";
  const std::string unchanged = o.dryRun ? "; dry run, the image was not changed" : "; the image was not changed";
  session->Chip().ResetCounters();
  VarStore *main = session->Main();
  EFI_STATUS s = RecoverStore(main);
  if (EFI_ERROR(s)) Fail(failed + StatusText(s) + unchanged);
  uint64_t before = FreeBytes(main);
  VarStore compacted{};
  s = BuildCompactedStore(main, nullptr, nullptr, &compacted, nullptr);
  if (!EFI_ERROR(s)) {
    s = CommitStore(main, &compacted);
    ScratchFree(compacted.StoreBase);
  }
  if (EFI_ERROR(s)) Fail(failed + StatusText(s) + unchanged);
  const uint64_t after = FreeBytes(session->Main());
  const FlashWork work = WorkOf(session->Chip());
  if (!o.dryRun) session->Save();
  const uint64_t freed = after > before ? after - before : 0;
  io.out << (o.dryRun ? "dry run: reclaim would free " : "reclaimed ") << Count(freed, "byte", "bytes") << " ("
         << before << " free before, " << after << " after); flash: " << WorkText(work);
  if (session->UsingBackup()) {
    io.out << "; the backup area " << (o.dryRun ? "would become" : "is now") << " the current one";
  }
  io.out << (o.dryRun ? "; the image was not changed\n" : "\n");
}

}  // namespace

void RegisterWriteCommands(CLI::App &app, CommandIo &io) {
  {
    auto o = std::make_shared<SetOptions>();
    CLI::App *cmd = app.add_subcommand("set", "boot the driver on the image and write a variable through its SetVariable");
    cmd->add_option("IMAGE", o->image, "NVRAM image file (one area, or main and backup back to back)")->required();
    cmd->add_option("NAME", o->variable, "NAME with --guid, NAME-GUID (efivarfs) or GUID-NAME (efivar)")
        ->required();
    cmd->add_option("--guid", o->guid, "vendor GUID (default: the EFI global-variable GUID)")->type_name("GUID");
    cmd->add_option("--attrs,--attributes", o->attrs, "attributes, a number or NV+BS+RT... (default 0x7)")
        ->type_name("A");
    auto *data = cmd->add_option("--data", o->data, "the value as hexadecimal bytes")->type_name("HEX");
    auto *file =
        cmd->add_option("--file", o->file, "read the value from FILE ('-': standard input)")->type_name("FILE");
    data->excludes(file);
    cmd->add_flag("--append", o->append, "append to the current value (EFI_VARIABLE_APPEND_WRITE)");
    cmd->add_flag("--dry-run", o->dryRun, "do the write on the simulated flash, report it, leave the file untouched");
    cmd->add_flag("--force", o->force, "write the image even when its mode does not allow it (the mode is kept)");
    AddBootOptions(cmd, o->boot);
    cmd->callback([o, data, file, &io] {
      if (data->count() == 0 && file->count() == 0) BadInput("set: give the value with --data HEX or --file FILE");
      RunSet(*o, io);
    });
  }
  {
    auto o = std::make_shared<DeleteOptions>();
    CLI::App *cmd = app.add_subcommand("delete", "boot the driver on the image and delete a variable through its SetVariable");
    cmd->add_option("IMAGE", o->image, "NVRAM image file")->required();
    cmd->add_option("NAME", o->variable, "NAME with --guid, NAME-GUID or GUID-NAME")->required();
    cmd->add_option("--guid", o->guid, "vendor GUID (default: the EFI global-variable GUID)")->type_name("GUID");
    cmd->add_flag("--dry-run", o->dryRun,
                  "do the deletion on the simulated flash, report it, leave the file untouched");
    cmd->add_flag("--force", o->force, "write the image even when its mode does not allow it (the mode is kept)");
    AddBootOptions(cmd, o->boot);
    cmd->callback([o, &io] { RunDelete(*o, io); });
  }
  {
    auto o = std::make_shared<ReclaimOptions>();
    CLI::App *cmd = app.add_subcommand("reclaim", "rebuild the main store with one record per live variable");
    cmd->add_option("IMAGE", o->image, "NVRAM image file")->required();
    cmd->add_flag("--dry-run", o->dryRun, "rebuild on the simulated flash, report it, leave the file untouched");
    cmd->add_flag("--force", o->force, "write the image even when its mode does not allow it (the mode is kept)");
    cmd->callback([o, &io] { RunReclaim(*o, io); });
  }
}

}  // namespace varstore::tool
