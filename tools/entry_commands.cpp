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
// A refusal by the firmware code ends the command with its status by name
// and exit code 1.
#include <CLI/CLI.hpp>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "platform/guids.h"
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

using json = nlohmann::ordered_json;  // keys in the order written

void Refused(const std::string &what, EFI_STATUS status) { Fail(what + ": " + StatusText(status)); }

std::vector<uint8_t> ReadWholeFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) BadInput("cannot read " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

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
    io.out << json{{"maximum_storage", maximum}, {"remaining_storage", remaining}, {"maximum_variable_size", variable}}
                  .dump(2)
           << '\n';
    return;
  }
  io.out << "maximum storage size:   " << maximum << '\n'
         << "remaining storage size: " << remaining << '\n'
         << "maximum variable size:  " << variable << '\n';
}

// ---- restore-defaults ----

struct RestoreOptions {
  ImageOptions image;
  std::string builtin;
};

void RunRestore(const RestoreOptions &o, CommandIo &io) {
  std::vector<uint8_t> builtIn;
  if (!o.builtin.empty()) {
    builtIn = ReadWholeFile(o.builtin);
    if (builtIn.size() < NVAR_MIN_SIZE + GUID_TABLE_ENTRY_SIZE) BadInput(o.builtin + ": too small for a defaults image");
  }
  const std::string &path = o.image.image;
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
  EFI_STATUS st = RestoreDefaultsFrom(session->Main(), builtIn.empty() ? nullptr : &image, DEFAULTS_RESTORE_OPTIONS);
  if (EFI_ERROR(st)) Refused("RestoreDefaults", st);
  session->Save();
  const std::string source = builtIn.empty() ? std::string("StdDefaults") : o.builtin;
  if (o.image.json) {
    io.out << json{{"image", path}, {"defaults", source}}.dump(2) << '\n';
  } else {
    io.out << "restored the defaults of " << path << " from " << source << '\n';
  }
}

// ---- update ----

struct UpdateOptions {
  ImageOptions image;
  std::string newImage;
  bool commit = false;
};

void RunUpdate(const UpdateOptions &o, CommandIo &io) {
  NvramImageFile target = ReadNvramImageFile(o.newImage);
  const size_t offset = target.usingBackup ? target.areaSize : 0;
  std::vector<uint8_t> area(target.bytes.begin() + offset, target.bytes.begin() + offset + target.areaSize);

  const std::string &path = o.image.image;
  auto session = StoreSession::Open(path, ParseStoreConfig(o.image.storeConfig));
  EFI_STATUS st = gNvramUpdateInterface.MergePreservedVariables(&gNvramUpdateInterface, area.data(), area.size(),
                                                                o.commit ? TRUE : FALSE);
  if (EFI_ERROR(st)) Refused("MergePreservedVariables", st);
  std::copy(area.begin(), area.end(), target.bytes.begin() + offset);
  WriteFileAtomically(o.newImage, target.bytes);
  if (o.commit) session->Save();
  if (o.image.json) {
    io.out << json{{"image", path}, {"new_image", o.newImage}, {"committed", o.commit}}.dump(2) << '\n';
    return;
  }
  io.out << "merged the preserved variables of " << path << " into " << o.newImage << '\n';
  if (o.commit) io.out << "replaced the store of " << path << " with the merged image\n";
}

}  // namespace

void RegisterEntryCommands(CLI::App &app, CommandIo &io) {
  auto q = std::make_shared<QueryOptions>();
  CLI::App *query = app.add_subcommand(
      "query", "boot the driver on the image and ask QueryVariableInfo: store size, room after a reclaim, largest variable");
  AddImageOptions(query, q->image);
  AddBootOptions(query, q->boot);
  query->add_option("--attrs", q->attrs, "attributes that select the store (default NV+BS+RT: the main store)")
      ->type_name("ATTRS");
  query->callback([q, &io] { RunQuery(*q, io); });

  auto r = std::make_shared<RestoreOptions>();
  CLI::App *restore = app.add_subcommand(
      "restore-defaults", "rebuild the store from its defaults, keeping preserved variables and boot options");
  AddImageOptions(restore, r->image);
  restore->add_option("--builtin", r->builtin, "the firmware's built-in defaults image (a store image)")
      ->type_name("FILE");
  restore->callback([r, &io] { RunRestore(*r, io); });

  auto u = std::make_shared<UpdateOptions>();
  CLI::App *update = app.add_subcommand(
      "update", "carry the preserved variables (PK, KEK, db, BootOrder and its options ...) into a new NVRAM image");
  AddImageOptions(update, u->image);
  update->add_option("NEW_IMAGE", u->newImage, "the new firmware's NVRAM image, changed in place")
      ->required()
      ->type_name("FILE");
  update->add_flag("--commit", u->commit, "also make the merged image IMAGE's store (the sizes must match)");
  update->callback([u, &io] { RunUpdate(*u, io); });
}

}  // namespace varstore::tool
