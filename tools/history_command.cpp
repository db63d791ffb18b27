// history: every value an image still holds for one variable, oldest first.
//
// Records are only ever appended at the free pointer, so within one store
// address order is write order: a head record, the update records of its
// chain, perhaps a deletion (the head's VALID bit cleared) and a new head
// further on. Every record holds a complete value (an update holds the whole
// new value, an append-write update too), so each record is one entry.
//
// A rebuild (reclaim) keeps only the current values, but with a backup area
// the rebuild writes into the other area and marks the old one superseded;
// until the next rebuild erases it, the superseded area still holds the
// generation before. Its records come first (they are older than anything in
// the current area). An other area in any other state (a rebuild cut short,
// a store of another agent not taken over) has no place in this order and is
// left out.
//
// The records come from StoreView::Dump; the image is never written and the
// driver is not booted.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tools/command.h"
#include "tools/efi_time.h"
#include "tools/image_file.h"
#include "tools/image_options.h"
#include "tools/other_area.h"
#include "tools/output_format.h"
#include "tools/store_view.h"
#include "tools/var_naming.h"
#include "store/record_format.h"

namespace varstore::tool {
namespace {

using SortedJson = nlohmann::json;  // keys sorted

struct HistoryOptions {
  ImageOptions image;
  std::string variable;
  std::optional<std::string> guid;
  std::string store = "main";
};

struct Entry {
  std::string area;        // "main" or "backup": which area of the file holds the record
  bool currentArea = true;
  uint64_t offset = 0;
  uint32_t recordSize = 0;
  std::string kind;        // "head" or "update"
  std::optional<uint64_t> head;  // an update's head
  // current: the value the store gives the variable; superseded: replaced
  // by a later write; deleted: the last value of a deleted head; shadowed:
  // a second live head of the variable, which readers never reach (the
  // first one answers); unfinished / malformed: a record of the variable
  // that the driver does not accept (a head carrying the name, or an update
  // its chain links to): no value to show; hidden: a well-formed head in
  // bytes the driver's record walk passes over (its value is never read).
  std::string state;
  std::optional<uint32_t> attributes;
  std::vector<uint8_t> data;
  std::optional<uint64_t> authCounter;
};

bool SameId(const VariableId &a, const VariableId &b) {
  return a.name == b.name && std::memcmp(&a.guid, &b.guid, sizeof a.guid) == 0;
}

const RecordInfo *At(const StoreDump &d, uint64_t offset) {
  const auto it = std::lower_bound(d.records.begin(), d.records.end(), offset,
                                   [](const RecordInfo &r, uint64_t o) { return r.offset < o; });
  return it != d.records.end() && it->offset == offset ? &*it : nullptr;
}

// The entries one store walk holds for id, in address order. In an area
// that is no longer current nothing is current: a live value there was
// superseded by the rebuild.
std::vector<Entry> EntriesOf(const StoreDump &d, const VariableId &id, const std::string &area, bool currentArea) {
  std::vector<Entry> out;
  bool liveSeen = false;
  for (const RecordInfo &h : d.records) {
    if (!h.id || !SameId(*h.id, id)) continue;
    Entry head;
    head.area = area;
    head.currentArea = currentArea;
    head.offset = h.offset;
    head.recordSize = h.size;
    if (h.kind != "head" && h.kind != "deleted") {
      head.kind = "head";
      head.state = h.kind;
      out.push_back(std::move(head));
      continue;
    }
    if (!h.read) {
      // Well-formed, but in bytes the driver's record walk passes over: its
      // value is stored and never read.
      head.kind = "head";
      head.state = "hidden";
      head.attributes = h.attributes;
      head.data = h.data;
      head.authCounter = h.authCounter;
      out.push_back(std::move(head));
      continue;
    }
    head.kind = "head";
    head.attributes = h.attributes;
    head.data = h.data;
    head.authCounter = h.authCounter;
    std::vector<Entry> chain{std::move(head)};
    for (const RecordInfo &u : d.records) {
      if (u.kind != "update" || u.head != h.offset) continue;
      Entry e;
      e.area = area;
      e.currentArea = currentArea;
      e.offset = u.offset;
      e.recordSize = u.size;
      e.kind = "update";
      e.head = h.offset;
      e.attributes = h.attributes;  // an update carries the attributes of its head
      e.data = u.data;
      e.authCounter = u.authCounter;
      chain.push_back(std::move(e));
    }
    // A chain end that links to a record the driver does not accept (a
    // signature hit by a bit flip): the write is shown, without a value.
    std::optional<Entry> damagedLink;
    if (const RecordInfo *end = At(d, chain.back().offset); end && end->next != NVAR_NEXT_NONE) {
      const RecordInfo *n = At(d, end->offset + end->next);
      if (n && (n->flags & NVAR_FLAG_DATA_ONLY) && (n->kind == "malformed" || n->kind == "unfinished")) {
        damagedLink.emplace();
        damagedLink->area = area;
        damagedLink->currentArea = currentArea;
        damagedLink->offset = n->offset;
        damagedLink->recordSize = n->size;
        damagedLink->kind = "update";
        damagedLink->head = h.offset;
        damagedLink->state = n->kind;
      }
    }
    std::string last;
    if (h.kind == "deleted") {
      last = "deleted";
    } else if (liveSeen) {
      last = "shadowed";
    } else {
      last = currentArea ? "current" : "superseded";
      liveSeen = true;
    }
    for (size_t i = 0; i < chain.size(); ++i) {
      const bool end = i + 1 == chain.size();
      chain[i].state = end || last == "shadowed" ? last : "superseded";
      out.push_back(std::move(chain[i]));
    }
    if (damagedLink) out.push_back(std::move(*damagedLink));
  }
  std::stable_sort(out.begin(), out.end(), [](const Entry &a, const Entry &b) { return a.offset < b.offset; });
  return out;
}

std::vector<Entry> SupersededAreaEntries(const NvramImageFile &file, const std::string &store, const VariableId &id,
                                         uint8_t storeConfig) {
  if (!file.hasBackup) return {};
  const uint8_t state = file.usingBackup ? file.mainState : file.backupState;
  // Superseded: valid with DELETED set (0x1F), the state a rebuild leaves
  // the old area in.
  if ((state & EFI_FILE_DATA_VALID) == 0 || (state & EFI_FILE_DELETED) == 0 || state >= EFI_FILE_HEADER_INVALID) {
    return {};
  }
  const std::optional<StoreDump> d = DumpOtherArea(file, store, storeConfig);
  if (!d) return {};
  return EntriesOf(*d, id, d->area.which, false);
}

std::string StateLine(const Entry &e) {
  std::string s = HexNumber(e.offset, 4) + " " + e.kind;
  if (e.head) s += " of " + HexNumber(*e.head, 4);
  s += ", " + e.state;
  if (!e.currentArea) s += " (" + e.area + " area, replaced by a rebuild)";
  return s;
}

bool TimeBased(const Entry &e) {
  return e.attributes && (*e.attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS);
}

std::optional<std::string> TimestampText(const Entry &e) {
  if (!e.authCounter || !TimeBased(e)) return std::nullopt;
  const auto time = SecondsToEfiTime(*e.authCounter);
  if (!time) return std::nullopt;
  return EfiTimeText(*time);
}

bool HasValue(const Entry &e) { return e.state != "unfinished" && e.state != "malformed"; }

void WriteText(const VariableId &id, const std::string &store, const std::vector<Entry> &entries, CommandIo &io) {
  io.out << "Variable: " << EfivarName(id) << '\n'
         << "Store: " << store << '\n'
         << "Records: " << entries.size() << ", oldest first\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry &e = entries[i];
    io.out << '\n' << '[' << i + 1 << "] " << StateLine(e) << '\n';
    if (!HasValue(e)) {
      io.out << "    Record: " << e.recordSize << " bytes, not accepted by the driver (no value)\n";
      continue;
    }
    if (e.attributes) {
      io.out << "    Attributes: " << FormatAttributeHex(*e.attributes) << " (" << FormatAttributeNames(*e.attributes)
             << ")\n";
    }
    if (const auto ts = TimestampText(e)) {
      io.out << "    Timestamp: " << *ts << '\n';
    } else if (e.authCounter) {
      io.out << "    Monotonic count: " << *e.authCounter << '\n';
    }
    io.out << "    Size: " << e.data.size() << '\n';
    std::ostringstream dump;
    WriteHexDump(dump, e.data);
    std::istringstream lines(dump.str());
    for (std::string line; std::getline(lines, line);) io.out << "    " << line << '\n';
  }
}

void WriteJson(const VariableId &id, const std::string &store, const std::vector<Entry> &entries, CommandIo &io) {
  SortedJson values = SortedJson::array();
  for (const Entry &e : entries) {
    SortedJson j = {{"area", e.area},     {"current_area", e.currentArea}, {"offset", e.offset},
              {"kind", e.kind},     {"state", e.state},              {"record_size", e.recordSize}};
    if (e.head) j["head"] = *e.head;
    if (HasValue(e)) {
      j["attributes"] = e.attributes ? SortedJson(*e.attributes) : SortedJson(nullptr);
      j["size"] = e.data.size();
      j["data"] = HexString(e.data);
    }
    if (e.authCounter) j["auth_counter"] = *e.authCounter;
    if (const auto ts = TimestampText(e)) j["timestamp"] = *ts;
    values.push_back(std::move(j));
  }
  const SortedJson out = {{"name", Utf16ToUtf8(id.name)},
                    {"guid", FormatGuid(id.guid)},
                    {"store", store},
                    {"values", std::move(values)}};
  io.out << out.dump(2) << '\n';
}

void RunHistory(const HistoryOptions &o, CommandIo &io) {
  const VariableId id = ParseVariableArgument(o.variable, o.guid);
  const uint8_t storeConfig = ParseStoreConfig(o.image.storeConfig);
  std::vector<Entry> current;
  {
    StoreView view = OpenView(o.image, io);
    const StoreDump d = view.Dump(o.store);
    current = EntriesOf(d, id, d.area.which, true);
  }
  const NvramImageFile file = ReadNvramImageFile(o.image.image);
  std::vector<Entry> entries = SupersededAreaEntries(file, o.store, id, storeConfig);
  entries.insert(entries.end(), current.begin(), current.end());
  if (entries.empty()) Fail("no record of " + EfivarName(id) + " in the " + o.store + " store");
  if (o.image.json) {
    WriteJson(id, o.store, entries, io);
  } else {
    WriteText(id, o.store, entries, io);
  }
}

}  // namespace

void RegisterHistoryCommands(CLI::App &app, CommandIo &io) {
  auto o = std::make_shared<HistoryOptions>();
  CLI::App *cmd = app.add_subcommand(
      "history", "every value the image still holds for a variable, oldest first (superseded, deleted, current)");
  AddImageOptions(cmd, o->image);
  cmd->add_option("NAME", o->variable, "NAME with --guid, NAME-GUID (efivarfs) or GUID-NAME (efivar)")
      ->required()
      ->type_name("VARIABLE");
  cmd->add_option("--guid", o->guid, "vendor GUID (default: the EFI global-variable GUID)")->type_name("GUID");
  cmd->add_option("--store", o->store, "the store to search: main (default), StdDefaults or MfgDefaults")
      ->type_name("NAME");
  cmd->callback([o, &io] { RunHistory(*o, io); });
}

}  // namespace varstore::tool
