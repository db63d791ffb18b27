// query, restore-defaults and update: the write engine's services that work
// on a whole store, run by the driver's own code on a session over the
// image file (tools/store_session.h).
//
//   query IMAGE [--attrs A]          QueryVariableInfo's three figures, asked
//                                    of the booted driver through the
//                                    communication buffer (--phase, --config)
//   restore-defaults IMAGE [--builtin FILE]
//                                    rebuild the store from its defaults, as
//                                    start-up does when asked to
//   update IMAGE NEW_IMAGE [--commit]
//                                    carry IMAGE's preserved variables into a
//                                    new firmware's NVRAM image (written back
//                                    to NEW_IMAGE); with --commit the merged
//                                    image also becomes IMAGE's store
//
// restore-defaults and update list what became of each variable of the
// store (carried, reset, dropped); --dry-run runs them on the simulated flash
// exactly as for real and writes no file.
//
// A refusal by the firmware code ends the command with its status by name
// and exit code 1.
#include <CLI/CLI.hpp>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "platform/base_lib.h"
#include "platform/guids.h"
#include "sim/flash_chip.h"
#include "store/record_format.h"
#include "store/store_array.h"
#include "store/var_store.h"
#include "tools/command.h"
#include "tools/driver_session.h"
#include "tools/image_file.h"
#include "tools/image_options.h"
#include "tools/store_session.h"
#include "tools/var_naming.h"
#include "write/nvram_update.h"
#include "write/query_variable_info.h"
#include "write/restore_defaults.h"

namespace varstore::tool {
namespace {

using OrderedJson = nlohmann::ordered_json;  // keys in the order written

void Refused(const std::string &what, EFI_STATUS status) { Fail(what + ": " + StatusText(status)); }

// ---- query ----

struct QueryOptions {
  ImageOptions image;
  std::string attrs = "NV+BS+RT";
  BootOptions boot;
};

void RunQuery(const QueryOptions &o, CommandIo &io) {
  const uint32_t attributes = ParseAttributes(o.attrs);
  // The booted driver answers through the communication buffer; the image
  // file is not written.
  auto session = DriverSession::Open(o.image.image, BootOptionsFor(o.image, o.boot));
  uint64_t maximum = 0, remaining = 0, variable = 0;
  EFI_STATUS st = session->QueryVariableInfo(attributes, &maximum, &remaining, &variable);
  if (EFI_ERROR(st)) Refused("QueryVariableInfo", st);
  if (o.image.json) {
    io.out << OrderedJson{{"maximum_storage", maximum}, {"remaining_storage", remaining}, {"maximum_variable_size", variable}}
                  .dump(2)
           << '\n';
    return;
  }
  io.out << "maximum storage size:   " << maximum << '\n'
         << "remaining storage size: " << remaining << '\n'
         << "maximum variable size:  " << variable << '\n';
}

// ---- what a store rebuild did -----------------------------------------------

struct StoredVariable {
  VariableId id;
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
};

// Every variable of one store, as its GetNextVariableName walk and
// GetVariable answer them.
std::vector<StoredVariable> VariablesOf(VarStore *store) {
  std::vector<StoredVariable> out;
  std::vector<CHAR16> name(256, 0);
  EFI_GUID guid{};
  for (size_t bound = 0; bound < (1u << 20); ++bound) {
    UINTN size = name.size() * sizeof(CHAR16);
    EFI_STATUS st = GetNextNameInStore(&size, name.data(), &guid, store);
    if (st == EFI_BUFFER_TOO_SMALL) {
      name.resize(size / sizeof(CHAR16) + 1, 0);
      continue;
    }
    if (st != EFI_SUCCESS) break;
    StoredVariable v;
    v.id = VariableId{std::u16string(reinterpret_cast<const char16_t *>(name.data())), guid};
    UINTN dataSize = 0;
    UINT32 attributes = 0;
    if (GetVariableFromStore(name.data(), &guid, &attributes, &dataSize, nullptr, store, nullptr) ==
        EFI_BUFFER_TOO_SMALL) {
      v.data.resize(dataSize);
      GetVariableFromStore(name.data(), &guid, &attributes, &dataSize, v.data.data(), store, nullptr);
    }
    v.attributes = attributes;
    out.push_back(std::move(v));
  }
  return out;
}

const StoredVariable *Find(const std::vector<StoredVariable> &vars, const VariableId &id) {
  for (const auto &v : vars) {
    if (v.id.name == id.name && GuidEqual(&v.id.guid, &id.guid)) return &v;
  }
  return nullptr;
}

// Each variable of the store before a rebuild, by what became of it:
// carried with its value, reset (the store now answers another value: its
// default, or the new firmware's), or dropped.
struct RebuildReport {
  std::vector<VariableId> carried, reset, dropped;
};

// after: the rebuilt store; fallback: a store that answers for a variable
// the rebuilt store lacks (its defaults), or none.
RebuildReport Compare(const std::vector<StoredVariable> &before, const std::vector<StoredVariable> &after,
                      const std::vector<StoredVariable> &fallback) {
  RebuildReport r;
  for (const auto &v : before) {
    const StoredVariable *now = Find(after, v.id);
    if (now == nullptr) now = Find(fallback, v.id);
    if (now == nullptr) {
      r.dropped.push_back(v.id);
    } else if (now->data == v.data && now->attributes == v.attributes) {
      r.carried.push_back(v.id);
    } else {
      r.reset.push_back(v.id);
    }
  }
  return r;
}

OrderedJson NamesJson(const std::vector<VariableId> &ids) {
  OrderedJson out = OrderedJson::array();
  for (const auto &id : ids) out.push_back({{"name", Utf16ToUtf8(id.name)}, {"guid", FormatGuid(id.guid)}});
  return out;
}

void AddReportJson(OrderedJson &out, const RebuildReport &r) {
  out["carried"] = NamesJson(r.carried);
  out["reset"] = NamesJson(r.reset);
  out["dropped"] = NamesJson(r.dropped);
}

void PrintReport(std::ostream &out, const RebuildReport &r, const char *resetMeaning, bool dryRun) {
  auto print = [&](const char *what, const char *meaning, const std::vector<VariableId> &ids) {
    out << (dryRun ? "would be " : "") << what << " (" << meaning << "): " << ids.size() << '\n';
    for (const auto &id : ids) out << "  " << EfivarName(id) << '\n';
  };
  print("carried", "value kept", r.carried);
  print("reset", resetMeaning, r.reset);
  print("dropped", "gone", r.dropped);
}

OrderedJson FlashJson(const sim::FlashChip &chip) {
  const auto &c = chip.Stats();
  return {{"bytes_programmed", c.BytesProgrammed}, {"erases", c.Erases}, {"blocks_erased", c.BlocksErased}};
}

std::string FlashText(const sim::FlashChip &chip) {
  const auto &c = chip.Stats();
  return std::to_string(c.BytesProgrammed) + " bytes programmed, " + std::to_string(c.Erases) +
         (c.Erases == 1 ? " erase (" : " erases (") + std::to_string(c.BlocksErased) +
         (c.BlocksErased == 1 ? " block)" : " blocks)");
}

// ---- restore-defaults ----

struct RestoreOptions {
  ImageOptions image;
  std::string builtin;
  bool dryRun = false;
  bool force = false;
};

void RunRestore(const RestoreOptions &o, CommandIo &io) {
  std::vector<uint8_t> builtIn;
  if (!o.builtin.empty()) {
    builtIn = ReadFileBytes(o.builtin);
    if (builtIn.size() < NVAR_MIN_SIZE + GUID_TABLE_ENTRY_SIZE) BadInput(o.builtin + ": too small for a defaults image");
  }
  const std::string &path = o.image.image;
  if (!o.dryRun) RequireWritable(path, o.force);
  auto session = StoreSession::Open(path, ParseStoreConfig(o.image.storeConfig), builtIn.size());
  VarStore image{};
  if (!builtIn.empty()) {
    image.StoreBase = builtIn.data();
    image.StoreSize = builtIn.size();
    image.StoreFlags = STORE_FLAGS_DEFAULT_STORE;
    image.HeaderLength = 0;
    OpenStore(&image);
    if (FindVariableInStore(u"StdDefaults", &gDefaultsVariableGuid, &image, nullptr) == nullptr) {
      BadInput(o.builtin + ": no StdDefaults variable in the defaults image");
    }
  } else if (FindVariableInStore(u"StdDefaults", &gDefaultsVariableGuid, session->Main(), nullptr) == nullptr) {
    Fail(path + " has no StdDefaults variable; give the firmware's defaults image with --builtin FILE");
  }
  const std::vector<StoredVariable> before = VariablesOf(session->Main());
  session->Chip().ResetCounters();
  EFI_STATUS st = RestoreDefaultsFrom(session->Main(), builtIn.empty() ? nullptr : &image, DEFAULTS_RESTORE_OPTIONS);
  if (EFI_ERROR(st)) {
    Fail(std::string(o.dryRun ? "RestoreDefaults would fail: " : "RestoreDefaults: ") + StatusText(st) +
         (o.dryRun ? "; dry run, the image was not changed" : "; the image was not changed"));
  }
  // A variable the rebuilt store lacks reads its default from the new
  // StdDefaults container.
  const std::vector<StoredVariable> after = VariablesOf(session->Main());
  std::vector<StoredVariable> defaults;
  VarStore stdDefaults{};
  if (OpenDefaultsStore(u"StdDefaults", session->Main(), &stdDefaults)) defaults = VariablesOf(&stdDefaults);
  const RebuildReport report = Compare(before, after, defaults);
  if (!o.dryRun) session->Save();
  const std::string source = builtIn.empty() ? std::string("StdDefaults") : o.builtin;
  if (o.image.json) {
    OrderedJson out = {{"image", path}, {"defaults", source}, {"dry_run", o.dryRun}};
    AddReportJson(out, report);
    out["flash"] = FlashJson(session->Chip());
    io.out << out.dump(2) << '\n';
    return;
  }
  io.out << (o.dryRun ? "dry run: would restore the defaults of " : "restored the defaults of ") << path << " from "
         << source << "; flash: " << FlashText(session->Chip()) << '\n';
  PrintReport(io.out, report, "reads its default", o.dryRun);
  if (o.dryRun) io.out << "the image was not changed\n";
}

// ---- update ----

struct UpdateOptions {
  ImageOptions image;
  std::string newImage;
  bool commit = false;
  bool dryRun = false;
  bool force = false;
};

void RunUpdate(const UpdateOptions &o, CommandIo &io) {
  NvramImageFile target = ReadNvramImageFile(o.newImage);
  const size_t offset = target.usingBackup ? target.areaSize : 0;
  std::vector<uint8_t> area(target.bytes.begin() + offset, target.bytes.begin() + offset + target.areaSize);

  const std::string &path = o.image.image;
  if (!o.dryRun) {
    RequireWritable(o.newImage, o.force);
    if (o.commit) RequireWritable(path, o.force);
  }
  auto session = StoreSession::Open(path, ParseStoreConfig(o.image.storeConfig));
  const std::vector<StoredVariable> before = VariablesOf(session->Main());
  session->Chip().ResetCounters();
  EFI_STATUS st = gNvramUpdateInterface.MergePreservedVariables(&gNvramUpdateInterface, area.data(), area.size(),
                                                                o.commit ? TRUE : FALSE);
  if (EFI_ERROR(st)) {
    Fail(std::string(o.dryRun ? "MergePreservedVariables would fail: " : "MergePreservedVariables: ") +
         StatusText(st) + (o.dryRun ? "; dry run, nothing was written" : "; nothing was written"));
  }
  // The merged image, read as the driver reads a store in memory.
  VarStore merged{};
  merged.StoreBase = area.data();
  merged.StoreSize = area.size();
  merged.HeaderLength = FvHeaderLength(area.data(), area.size()) + FFS_FILE_HEADER_SIZE;
  merged.StoreFlags = STORE_FLAG_NON_VOLATILE;
  OpenStore(&merged);
  ScanStore(&merged);
  // A variable the merged image lacks may still read a default there: the
  // new firmware's StdDefaults.
  std::vector<StoredVariable> newDefaults;
  VarStore mergedDefaults{};
  if (OpenDefaultsStore(u"StdDefaults", &merged, &mergedDefaults)) newDefaults = VariablesOf(&mergedDefaults);
  const RebuildReport report = Compare(before, VariablesOf(&merged), newDefaults);
  uint64_t changed = 0;
  for (size_t i = 0; i < area.size(); ++i) changed += area[i] != target.bytes[offset + i];
  if (!o.dryRun) {
    std::copy(area.begin(), area.end(), target.bytes.begin() + offset);
    WriteFileAtomically(o.newImage, target.bytes);
    if (o.commit) session->Save();
  }
  if (o.image.json) {
    OrderedJson out = {{"image", path}, {"new_image", o.newImage}, {"committed", o.commit && !o.dryRun},
                {"dry_run", o.dryRun}, {"new_image_bytes_changed", changed}};
    AddReportJson(out, report);
    out["flash"] = FlashJson(session->Chip());
    io.out << out.dump(2) << '\n';
    return;
  }
  io.out << (o.dryRun ? "dry run: would merge the preserved variables of " : "merged the preserved variables of ")
         << path << " into " << o.newImage << " (" << changed << " bytes of it change)\n";
  PrintReport(io.out, report, "the new image's value or default", o.dryRun);
  if (o.commit) {
    io.out << (o.dryRun ? "would replace the store of " : "replaced the store of ") << path
           << " with the merged image; flash: " << FlashText(session->Chip()) << '\n';
  }
  if (o.dryRun) io.out << "neither image was changed\n";
}

}  // namespace

void RegisterEntryCommands(CLI::App &app, CommandIo &io) {
  auto q = std::make_shared<QueryOptions>();
  CLI::App *query = app.add_subcommand(
      "query", "boot the driver on the image and ask QueryVariableInfo: store size, room after a reclaim, largest variable");
  AddImageOptions(query, q->image);
  AddBootOptions(query, q->boot);
  query->add_option("--attrs,--attributes", q->attrs, "attributes that select the store (default NV+BS+RT: the main store)")
      ->type_name("ATTRS");
  query->callback([q, &io] { RunQuery(*q, io); });

  auto r = std::make_shared<RestoreOptions>();
  CLI::App *restore = app.add_subcommand(
      "restore-defaults", "rebuild the store from its defaults, keeping preserved variables and boot options");
  AddImageOptions(restore, r->image);
  restore->add_option("--builtin", r->builtin, "the firmware's built-in defaults image (a store image)")
      ->type_name("FILE");
  restore->add_flag("--dry-run", r->dryRun, "rebuild on the simulated flash, report it, leave the file untouched");
  restore->add_flag("--force", r->force, "write the image even when its mode does not allow it (the mode is kept)");
  restore->callback([r, &io] { RunRestore(*r, io); });

  auto u = std::make_shared<UpdateOptions>();
  CLI::App *update = app.add_subcommand(
      "update", "carry the preserved variables (PK, KEK, db, BootOrder and its options ...) into a new NVRAM image");
  AddImageOptions(update, u->image);
  update->add_option("NEW_IMAGE", u->newImage, "the new firmware's NVRAM image, changed in place")
      ->required()
      ->type_name("FILE");
  update->add_flag("--commit", u->commit, "also make the merged image IMAGE's store (the sizes must match)");
  update->add_flag("--dry-run", u->dryRun,
                   "merge (and commit) in memory and on the simulated flash, report it, write neither file");
  update->add_flag("--force", u->force, "write the images even when their mode does not allow it (the mode is kept)");
  update->callback([u, &io] { RunUpdate(*u, io); });
}

}  // namespace varstore::tool
