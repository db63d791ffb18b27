// list, get and dump: the read-only commands. None of them writes the image.
//
// list and get boot the driver on the image (tools/driver_session.h) and ask
// it through the communication buffer, as the boot-time side asks: the
// GetNextVariableName walk, then GetVariable for each name. What they show is
// what the firmware of the configured platform answers in the asked phase,
// including what its start-up adds (HwErrRecSupport, the defaults-derived
// variables of an empty store). An image whose areas hold no valid store
// would be formatted by the start-up, and on some images the driver does not
// start at all; list and get then show what the file holds through StoreView
// instead, with a one-line warning, so that such an image can still be
// inspected. dump walks the records of the image itself
// (StoreView) and never boots.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tools/command.h"
#include "tools/driver_session.h"
#include "tools/image_file.h"
#include "tools/image_options.h"
#include "tools/output_format.h"
#include "tools/store_view.h"
#include "tools/var_naming.h"

namespace varstore::tool {
namespace {

using SortedJson = nlohmann::json;  // keys sorted

SortedJson VariableJson(const VariableId &id) {
  return {{"name", Utf16ToUtf8(id.name)}, {"guid", FormatGuid(id.guid)}};
}

// ---- the booted driver, or the stored image ---------------------------------------

struct ReadOptions {
  ImageOptions image;
  BootOptions boot;
};

// The booted driver, or none when the image is to be read as stored: when
// the start-up would format it, or the driver does not start on it (then the
// reason is printed as a warning).
std::unique_ptr<DriverSession> BootForReading(const ReadOptions &o, CommandIo &io) {
  NvramImageFile file = ReadNvramImageFile(o.image.image);
  if (!file.warning.empty()) {
    io.err << "varstore: warning: " << file.warning << "; shown as stored, without booting\n";
    return nullptr;
  }
  const BootOptions boot = BootOptionsFor(o.image, o.boot);
  try {
    return DriverSession::Open(o.image.image, std::move(file), boot);
  } catch (const ToolError &e) {
    if (e.ExitCode() != kExitFailed) throw;
    io.err << "varstore: warning: " << e.what() << "; shown as stored\n";
    return nullptr;
  }
}

std::vector<ListedVariable> ListThroughDriver(DriverSession &session, CommandIo &io) {
  EFI_STATUS end = EFI_SUCCESS;
  const std::vector<VariableId> names = session.ListNames(&end);
  if (EFI_ERROR(end)) Fail("GetNextVariableName: " + StatusName(end));
  std::vector<ListedVariable> out;
  for (const VariableId &id : names) {
    ListedVariable v;
    v.id = id;
    DriverSession::Value value;
    const EFI_STATUS s = session.GetVariable(id, &value);
    if (s == EFI_SUCCESS) {
      v.attributes = value.attributes;
      v.size = value.data.size();
    } else {
      io.err << "varstore: warning: " << EfivarName(id) << " is listed but GetVariable answers " << StatusName(s)
             << '\n';
    }
    v.store = session.StoreOf(id);
    out.push_back(std::move(v));
  }
  return out;
}

std::optional<VariableValue> GetThroughDriver(DriverSession &session, const VariableId &id) {
  DriverSession::Value value;
  const EFI_STATUS s = session.GetVariable(id, &value);
  if (s == EFI_NOT_FOUND) return std::nullopt;
  if (s != EFI_SUCCESS) Fail("GetVariable " + EfivarName(id) + ": " + StatusName(s));
  VariableValue v;
  v.id = id;
  v.attributes = value.attributes;
  v.data = std::move(value.data);
  v.store = session.StoreOf(id);
  return v;
}

// ---- list ---------------------------------------------------------------------

// Records of the stored image that every reader passes over: malformed ones
// (damaged checksums and Sizes that lead to no record included), and
// well-formed ones the driver's walk never reaches (in bytes it resumes
// past, or in a default store behind a Size that ends its walk).
// Interrupted writes (unfinished records) are not counted: they never held a
// published value. Opened after the listing, as only one driver context
// exists at a time.
void WarnAboutSkippedRecords(const ImageOptions &o, CommandIo &io) {
  StoreView view = StoreView::Open(o.image, ParseStoreConfig(o.storeConfig));
  size_t damaged = 0, unreached = 0;
  for (const std::string &store : view.Stores()) {
    const StoreDump d = view.Dump(store);
    for (const RecordInfo &r : d.records) {
      if (r.kind == "malformed") ++damaged;
      else if (!r.read && r.kind != "unfinished") ++unreached;
    }
    unreached += d.store.strayRecords.size();  // behind a Size that ends a default store's walk
  }
  if (damaged == 0 && unreached == 0) return;
  io.err << "varstore: warning: ";
  if (damaged) io.err << damaged << " damaged record(s) skipped";
  if (damaged && unreached) io.err << ", ";
  if (unreached) io.err << unreached << " record(s) the driver never reaches";
  io.err << " (see varstore check)\n";
}

void RunList(const ReadOptions &ro, bool verbose, CommandIo &io) {
  const ImageOptions &o = ro.image;
  std::vector<ListedVariable> vars;
  if (auto session = BootForReading(ro, io)) {
    vars = ListThroughDriver(*session, io);
  } else {
    StoreView view = StoreView::Open(o.image, ParseStoreConfig(o.storeConfig));
    vars = view.List();
  }
  WarnAboutSkippedRecords(o, io);
  if (o.json) {
    SortedJson out = SortedJson::array();
    for (const auto &v : vars) {
      SortedJson e = VariableJson(v.id);
      e["attributes"] = v.attributes;
      e["attribute_names"] = FormatAttributeNames(v.attributes);
      e["size"] = v.size;
      e["store"] = v.store;
      out.push_back(std::move(e));
    }
    io.out << out.dump(2) << '\n';
    return;
  }
  if (!verbose) {
    for (const auto &v : vars) io.out << EfivarName(v.id) << '\n';
    return;
  }
  TextTable table({"VARIABLE", "ATTRIBUTES", "", "SIZE", "STORE"});
  for (const auto &v : vars) {
    table.Add({EfivarName(v.id), FormatAttributeHex(v.attributes), FormatAttributeNames(v.attributes),
               std::to_string(v.size), v.store});
  }
  table.Write(io.out);
}

// ---- get ----------------------------------------------------------------------

struct GetOptions {
  ImageOptions image;
  BootOptions boot;
  std::string variable;
  std::optional<std::string> guid;
  std::string out;
};

void WriteRawValue(const GetOptions &o, const VariableValue &v, CommandIo &io) {
  if (o.out == "-") {
    io.out.write(reinterpret_cast<const char *>(v.data.data()), static_cast<std::streamsize>(v.data.size()));
    return;
  }
  std::error_code ec;
  if (std::filesystem::equivalent(o.out, o.image.image, ec)) {
    BadInput("--out " + o.out + " is the image itself; nothing was written");
  }
  std::ofstream f(o.out, std::ios::binary | std::ios::trunc);
  if (!f) BadInput("cannot write " + o.out + ": " + std::strerror(errno));
  f.write(reinterpret_cast<const char *>(v.data.data()), static_cast<std::streamsize>(v.data.size()));
  f.close();
  if (!f) BadInput("cannot write " + o.out);
}

void RunGet(const GetOptions &o, CommandIo &io) {
  const VariableId id = ParseVariableArgument(o.variable, o.guid);
  const ReadOptions ro{o.image, o.boot};
  std::optional<VariableValue> v;
  if (auto session = BootForReading(ro, io)) {
    v = GetThroughDriver(*session, id);
  } else {
    StoreView view = StoreView::Open(o.image.image, ParseStoreConfig(o.image.storeConfig));
    v = view.Get(id);
  }
  if (!v) Fail("variable " + EfivarName(id) + " not found");
  if (!o.out.empty()) {
    WriteRawValue(o, *v, io);
    return;
  }
  if (o.image.json) {
    SortedJson e = VariableJson(v->id);
    e["attributes"] = v->attributes;
    e["attribute_names"] = FormatAttributeNames(v->attributes);
    e["size"] = v->data.size();
    e["data"] = HexString(v->data);
    e["store"] = v->store;
    io.out << e.dump(2) << '\n';
    return;
  }
  io.out << "GUID: " << FormatGuid(v->id.guid) << '\n'
         << "Name: \"" << Utf16ToUtf8(v->id.name, true) << "\"\n"
         << "Attributes: " << FormatAttributeHex(v->attributes) << " (" << FormatAttributeNames(v->attributes)
         << ")\n"
         << "Size: " << v->data.size() << '\n'
         << "Store: " << v->store << '\n'
         << "Value:\n";
  WriteHexDump(io.out, v->data);
}

// ---- dump ---------------------------------------------------------------------

std::string StateBitNames(uint8_t state) {
  // The PI file-state bits that describe an NVRAM area.
  struct Bit {
    uint8_t bit;
    const char *name;
  };
  static constexpr Bit kBits[] = {
      {0x01, "HEADER_CONSTRUCTION"}, {0x02, "HEADER_VALID"}, {0x04, "DATA_VALID"},
      {0x08, "MARKED_FOR_UPDATE"},   {0x10, "DELETED"},      {0x20, "HEADER_INVALID"},
  };
  std::string out;
  for (const auto &b : kBits) {
    if (state & b.bit) out += (out.empty() ? "" : "+") + std::string(b.name);
  }
  return out.empty() ? "none" : out;
}

SortedJson AreaJson(const AreaInfo &a) {
  SortedJson j = {{"which", a.which},
            {"size", a.size},
            {"backup", a.hasBackup},
            {"fv_header_length", a.fvHeaderLength},
            {"header_length", a.headerLength},
            {"state_byte", a.stateByte},
            {"state", a.state},
            {"free_offset", a.freeOffset},
            {"free_bytes", a.freeBytes},
            {"free_erased", a.freeErased}};
  if (a.otherState) j["other_state"] = *a.otherState;
  return j;
}

void RunDump(const ImageOptions &o, const std::string &store, CommandIo &io) {
  StoreView view = OpenView(o, io);
  const StoreDump d = view.Dump(store);
  if (o.json) {
    SortedJson records = SortedJson::array();
    for (const auto &r : d.records) {
      SortedJson e = {{"offset", r.offset}, {"size", r.size}, {"flags", r.flags}, {"kind", r.kind}};
      e["next"] = r.next == 0xFFFFFF ? SortedJson(nullptr) : SortedJson(r.next);
      if (r.id) {
        e["name"] = Utf16ToUtf8(r.id->name);
        e["guid"] = FormatGuid(r.id->guid);
      }
      if (r.head) e["head"] = *r.head;
      if (!r.read) e["read"] = false;  // only marked where the driver's walk does not reach
      records.push_back(std::move(e));
    }
    SortedJson guids = SortedJson::array();
    for (const auto &g : d.guids) guids.push_back(FormatGuid(g));
    const StoreInfo &st = d.store;
    SortedJson store = {{"name", st.name},
                  {"offset", st.offset},
                  {"size", st.size},
                  {"free_offset", st.freeOffset},
                  {"free_bytes", st.freeBytes},
                  {"free_erased", st.freeErased}};
    SortedJson out = {{"area", AreaJson(d.area)},
                {"store", std::move(store)},
                {"records", std::move(records)},
                {"guids", std::move(guids)}};
    io.out << out.dump(2) << '\n';
    return;
  }
  const AreaInfo &a = d.area;
  TextTable area({"AREA", a.which + (a.hasBackup ? " (of main + backup)" : " (no backup)")});
  area.Add({"size", HexNumber(a.size)});
  area.Add({"volume header", HexNumber(a.fvHeaderLength)});
  area.Add({"records from", HexNumber(a.headerLength)});
  area.Add({"state", HexNumber(a.state, 2) + " " + StateBitNames(a.state) + " (stored byte " +
                         HexNumber(a.stateByte, 2) + ")"});
  if (a.otherState) area.Add({"other area", HexNumber(*a.otherState, 2) + " " + StateBitNames(*a.otherState)});
  area.Add({"free space", HexNumber(a.freeOffset) + ".." + HexNumber(a.freeEnd) + " (" +
                              std::to_string(a.freeBytes) + " bytes" +
                              (a.freeErased ? ", erased)" : ", NOT erased)")});
  if (d.store.name != "main") {
    const StoreInfo &st = d.store;
    area.Add({"store", st.name + " at " + HexNumber(st.offset) + ", " + HexNumber(st.size) + " bytes"});
    area.Add({"store free space", HexNumber(st.freeOffset) + ".." + HexNumber(st.freeEnd) + " (" +
                                      std::to_string(st.freeBytes) + " bytes" +
                                      (st.freeErased ? ", erased)" : ", NOT erased)")});
  }
  area.Write(io.out);
  io.out << '\n';

  TextTable records({"OFFSET", "SIZE", "NEXT", "FLAGS", "KIND", "VARIABLE"});
  auto nameAt = [&](uint64_t offset) -> std::string {
    for (const auto &h : d.records) {
      if (h.offset == offset && h.id) return EfivarName(*h.id);
    }
    return "";
  };
  for (const auto &r : d.records) {
    std::string variable = r.id ? EfivarName(*r.id) : "";
    if (r.head) variable = "(" + HexNumber(*r.head, 4) + ") " + nameAt(*r.head);
    records.Add({HexNumber(r.offset, 4), HexNumber(r.size), r.next == 0xFFFFFF ? "-" : "+" + HexNumber(r.next),
                 HexNumber(r.flags, 2), r.read ? r.kind : r.kind + " (not read)", variable});
  }
  records.Write(io.out);
  io.out << '\n';

  TextTable guids({"INDEX", "GUID"});
  for (size_t i = 0; i < d.guids.size(); ++i) guids.Add({std::to_string(i), FormatGuid(d.guids[i])});
  guids.Write(io.out);
}

}  // namespace

void RegisterReadCommands(CLI::App &app, CommandIo &io) {
  {
    auto o = std::make_shared<ReadOptions>();
    auto verbose = std::make_shared<bool>(false);
    CLI::App *cmd = app.add_subcommand("list", "boot the driver on the image and list every variable (GUID-Name, as efivar -l)");
    AddImageOptions(cmd, o->image);
    AddBootOptions(cmd, o->boot);
    cmd->add_flag("-v,--verbose", *verbose, "add attributes, size and store");
    cmd->callback([o, verbose, &io] { RunList(*o, *verbose, io); });
  }
  {
    auto o = std::make_shared<GetOptions>();
    CLI::App *cmd =
        app.add_subcommand("get", "boot the driver on the image and print one variable (as efivar -p), or write its value");
    AddImageOptions(cmd, o->image);
    AddBootOptions(cmd, o->boot);
    cmd->add_option("NAME", o->variable, "NAME with --guid, NAME-GUID (efivarfs) or GUID-NAME (efivar)")
        ->required()
        ->type_name("VARIABLE");
    cmd->add_option("--guid", o->guid, "vendor GUID (default: the EFI global-variable GUID)")->type_name("GUID");
    auto *out = cmd->add_option("--out", o->out, "write the raw value to FILE ('-' for standard output)")
                    ->type_name("FILE");
    out->excludes(cmd->get_option("--json"));
    cmd->callback([o, &io] { RunGet(*o, io); });
  }
  {
    auto o = std::make_shared<ImageOptions>();
    auto store = std::make_shared<std::string>("main");
    CLI::App *cmd = app.add_subcommand("dump", "show the area header, every record and the GUID table");
    AddImageOptions(cmd, *o);
    cmd->add_option("--store", *store, "the store to walk: main (default), StdDefaults or MfgDefaults")
        ->type_name("NAME");
    cmd->callback([o, store, &io] { RunDump(*o, *store, io); });
  }
}

}  // namespace varstore::tool
