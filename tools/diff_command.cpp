// diff: how two images differ.
//
// By default the comparison is logical: the variables list and get show on
// each image (the booted driver, tools/image_variables.h; one image after
// the other, as the driver has one context), matched by GUID and name, and
// compared in attributes, data and timestamp. Where a value is stored (main
// store or a default store) and how many superseded records lie behind it
// do not count, so an image and its reclaimed copy are equal.
//
// --records compares the records of one store of each image (dump's view:
// offset, kind, variable, size, next, flags, attributes, own data, auth
// counter), matched by offset, for power-loss and reclaim studies.
//
// Exit 0 when the images are equal, 1 when they differ (a one-line summary on
// the error stream, the differences on the output), 2 for unusable input.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "tools/command.h"
#include "tools/driver_session.h"
#include "tools/efi_time.h"
#include "tools/image_options.h"
#include "tools/image_variables.h"
#include "tools/output_format.h"
#include "tools/store_view.h"
#include "tools/var_naming.h"

namespace varstore::tool {
namespace {

using OrderedJson = nlohmann::ordered_json;

// Values up to this size print in full; longer ones by size and the first
// differing offset.
constexpr size_t kInlineValueBytes = 16;

// The options CLI11 fills while it parses; the initial values stand for options left out. `store`
// is read only by the record comparison, `json` by both comparisons.
struct DiffOptions {
  std::string a, b;
  std::string storeConfig = "0";
  // Tells a given --store-config from the default text: `--store-config 0` sets this and the
  // variable comparison passes on the parsed 0, while without the option it passes no value at
  // all. The record comparison ignores this flag and uses the text as it is.
  bool storeConfigGiven = false;
  BootOptions boot;
  bool records = false;
  std::string store = "main";
  bool json = false;
};

// Ends the command with exit code 1 by throwing when count is not zero. Call it after the
// differences have been written, since nothing behind it runs then; the "no differences" lines
// rely on that and need no test of their own.
void ReportDifference(const DiffOptions &o, size_t count, const std::string &what) {
  if (count == 0) return;
  Fail(o.a + " and " + o.b + " differ: " + what);
}

std::string CountText(size_t n, const char *what) { return std::to_string(n) + " " + what; }

// "0300 -> 0500", or sizes and where the two first differ.
std::string ValueChange(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
  // Both values must be short for this form: 16 bytes against 17 already goes to the size form
  // below. An empty side is spelled out so that the arrow never stands next to nothing.
  if (a.size() <= kInlineValueBytes && b.size() <= kInlineValueBytes) {
    return (a.empty() ? "(empty)" : HexString(a)) + " -> " + (b.empty() ? "(empty)" : HexString(b));
  }
  // Stops at the end of the shorter value, so when one value is a prefix of the other this is the
  // shorter length: 20 bytes against the same 20 plus 4 more gives offset 20.
  size_t first = 0;
  while (first < a.size() && first < b.size() && a[first] == b[first]) ++first;
  // Counts over the common length only. The text uses it just for equal sizes, because otherwise
  // the bytes past the shorter end would be missing from the count.
  size_t differing = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) differing += a[i] != b[i];
  std::string text = std::to_string(a.size()) + " -> " + std::to_string(b.size()) + " bytes, first difference at " +
                     HexNumber(first, 4);
  if (a.size() == b.size()) text += " (" + std::to_string(differing) + " bytes differ)";
  return text;
}

// ---- variables ------------------------------------------------------------------

OrderedJson VariableJson(const ImageVariable &v) {
  OrderedJson e = {{"name", Utf16ToUtf8(v.id.name)}, {"guid", FormatGuid(v.id.guid)}, {"attributes", v.attributes},
            {"size", v.data.size()},          {"data", HexString(v.data)},     {"store", v.store}};
  // The key is left out, not null, for a variable without a timestamp.
  if (v.time) e["time"] = HexString(*v.time);
  return e;
}

std::string Summary(const ImageVariable &v) {
  return FormatAttributeNames(v.attributes) + ", " + std::to_string(v.data.size()) + " bytes, " + v.store;
}

// Reads both images into maps ordered by variable id, sorts the ids into removed, added and
// changed, prints them as JSON or as a table, and only then reports the difference as a failure.
void RunVariableDiff(const DiffOptions &o, CommandIo &io) {
  std::optional<uint8_t> storeConfig;
  if (o.storeConfigGiven) storeConfig = ParseStoreConfig(o.storeConfig);
  using ById = std::map<VariableId, ImageVariable, VariableIdLess>;
  auto read = [&](const std::string &path) {
    ById out;
    // Indexing copies the id as the key before the assignment moves the variable out, so the key
    // stays intact. Should an id come up twice, the later variable wins.
    for (ImageVariable &v : ReadImageVariables(path, storeConfig, o.boot, io)) out[v.id] = std::move(v);
    return out;
  };
  // The lists below point into these two maps, so both must stay alive and unmodified until the
  // output is written.
  const ById a = read(o.a);
  const ById b = read(o.b);

  std::vector<const ImageVariable *> removed, added;
  struct Changed {
    const ImageVariable *a, *b;
    std::vector<std::string> fields;
  };
  std::vector<Changed> changed;
  for (const auto &[id, va] : a) {
    auto it = b.find(id);
    if (it == b.end()) {
      removed.push_back(&va);
      continue;
    }
    const ImageVariable &vb = it->second;
    Changed c{&va, &vb, {}};
    // The names pushed here are both the "fields" array of the JSON and the keys the table code
    // branches on. `store` is not compared, though the JSON still shows it for both sides.
    if (va.attributes != vb.attributes) c.fields.push_back("attributes");
    if (va.data != vb.data) c.fields.push_back("data");
    // Compares optionals: a timestamp on one side only counts as a change, two absent ones are
    // equal.
    if (va.time != vb.time) c.fields.push_back("time");
    if (!c.fields.empty()) changed.push_back(std::move(c));
  }
  // Ids present in both images were settled by the loop above, so only those missing from A are
  // left to find.
  for (const auto &[id, vb] : b) {
    if (!a.count(id)) added.push_back(&vb);
  }

  if (o.json) {
    OrderedJson out = {{"equal", removed.empty() && added.empty() && changed.empty()},
                {"added", OrderedJson::array()},
                {"removed", OrderedJson::array()},
                {"changed", OrderedJson::array()}};
    for (const ImageVariable *v : added) out["added"].push_back(VariableJson(*v));
    for (const ImageVariable *v : removed) out["removed"].push_back(VariableJson(*v));
    for (const Changed &c : changed) {
      out["changed"].push_back({{"name", Utf16ToUtf8(c.a->id.name)},
                                {"guid", FormatGuid(c.a->id.guid)},
                                {"fields", c.fields},
                                {"a", VariableJson(*c.a)},
                                {"b", VariableJson(*c.b)}});
    }
    io.out << out.dump(2) << '\n';
  } else {
    // One line per variable, in export order: '-' only in A, '+' only in B,
    // '~' in both but different.
    struct Line {
      // Points at the key inside one of the maps; it is used for sorting only and is not printed.
      const VariableId *id;
      std::vector<std::string> cells;
    };
    std::vector<Line> lines;
    for (const ImageVariable *v : removed) lines.push_back({&v->id, {"-", EfivarName(v->id), Summary(*v)}});
    for (const ImageVariable *v : added) lines.push_back({&v->id, {"+", EfivarName(v->id), Summary(*v)}});
    for (const Changed &c : changed) {
      std::string text;
      for (const std::string &f : c.fields) {
        text += text.empty() ? "" : "; ";
        if (f == "attributes") {
          text +=
              "attributes " + FormatAttributeNames(c.a->attributes) + " -> " + FormatAttributeNames(c.b->attributes);
        } else if (f == "data") {
          // The last branch takes whatever is neither attributes nor data, which today is just
          // "time". A new field name needs its own branch here.
          text += "data " + ValueChange(c.a->data, c.b->data);
        } else {
          auto when = [](const std::optional<EfiTimeBytes> &t) { return t ? EfiTimeText(*t) : std::string("none"); };
          text += "time " + when(c.a->time) + " -> " + when(c.b->time);
        }
      }
      lines.push_back({&c.a->id, {"~", EfivarName(c.a->id), text}});
    }
    // Merges the three lists into one order. An id can be in only one of them, so there are no
    // ties and the result is fixed although std::sort is not stable.
    std::sort(lines.begin(), lines.end(), [](const Line &x, const Line &y) { return VariableIdLess{}(*x.id, *y.id); });
    TextTable table({"", "VARIABLE", "DIFFERENCE"});
    for (Line &l : lines) table.Add(std::move(l.cells));
    if (!table.Empty()) table.Write(io.out);
  }
  ReportDifference(o, added.size() + removed.size() + changed.size(),
                   CountText(added.size(), "added") + ", " + CountText(removed.size(), "removed") + ", " +
                       CountText(changed.size(), "changed"));
  // Kept out of JSON mode so that the output stays a single JSON document.
  if (!o.json) io.out << "no differences: the images hold the same variables\n";
}

// ---- records --------------------------------------------------------------------

StoreDump DumpOf(const std::string &path, const DiffOptions &o, CommandIo &io) {
  ImageOptions image;
  image.image = path;
  image.storeConfig = o.storeConfig;
  StoreView view = OpenView(image, io);
  return view.Dump(o.store);
}

// The variable a record belongs to: its own name, or its head's.
std::optional<VariableId> RecordVariable(const StoreDump &d, const RecordInfo &r) {
  // Looks one step back only: a record without a name takes the id of the record at its head
  // offset, and has none if that record has no id either or is not in the dump. Offsets mean
  // something only within one image, so d must be the dump r came from.
  if (r.id) return r.id;
  if (!r.head) return std::nullopt;
  for (const RecordInfo &h : d.records) {
    if (h.offset == *r.head) return h.id;
  }
  return std::nullopt;
}

OrderedJson RecordJson(const StoreDump &d, const RecordInfo &r) {
  OrderedJson e = {{"offset", r.offset}, {"kind", r.kind}, {"size", r.size}, {"flags", r.flags}};
  // 0xFFFFFF marks a record without a next one; it becomes null here and "-" in the text form.
  e["next"] = r.next == 0xFFFFFF ? OrderedJson(nullptr) : OrderedJson(r.next);
  if (auto id = RecordVariable(d, r)) {
    e["name"] = Utf16ToUtf8(id->name);
    e["guid"] = FormatGuid(id->guid);
  }
  // When present, the name and guid above may be those of the head record and not the record's
  // own.
  if (r.head) e["head"] = *r.head;
  if (r.attributes) e["attributes"] = *r.attributes;
  e["data"] = HexString(r.data);
  if (r.authCounter) e["auth_counter"] = *r.authCounter;
  return e;
}

std::string RecordSummary(const StoreDump &d, const RecordInfo &r) {
  std::string text = r.kind;
  if (auto id = RecordVariable(d, r)) text += " " + EfivarName(*id);
  return text + ", " + std::to_string(r.size) + " bytes";
}

// The fields in which two records at one offset differ, as text.
std::vector<std::string> RecordChanges(const StoreDump &da, const RecordInfo &a, const StoreDump &db,
                                       const RecordInfo &b) {
  // An empty result means the records count as equal, so a field not tested here can change
  // unnoticed. The head offset is not compared by itself, only the variable it leads to.
  std::vector<std::string> out;
  // An absent value prints as "-"; format is called only with a value that exists.
  auto optionalText = [](const auto &v, auto format) { return v ? format(*v) : std::string("-"); };
  if (a.kind != b.kind) out.push_back("kind " + a.kind + " -> " + b.kind);
  const auto ida = RecordVariable(da, a), idb = RecordVariable(db, b);
  const auto name = [](const VariableId &id) { return EfivarName(id); };
  // The first test settles the case where just one side has a variable; after it, a set ida
  // implies a set idb, so both can be dereferenced.
  if (ida.has_value() != idb.has_value() ||
      (ida && (ida->name != idb->name || FormatGuid(ida->guid) != FormatGuid(idb->guid)))) {
    out.push_back("variable " + optionalText(ida, name) + " -> " + optionalText(idb, name));
  }
  if (a.size != b.size) out.push_back("size " + std::to_string(a.size) + " -> " + std::to_string(b.size));
  const auto next = [](uint32_t n) { return n == 0xFFFFFF ? std::string("-") : "+" + HexNumber(n); };
  if (a.next != b.next) out.push_back("next " + next(a.next) + " -> " + next(b.next));
  if (a.flags != b.flags) out.push_back("flags " + HexNumber(a.flags, 2) + " -> " + HexNumber(b.flags, 2));
  const auto attrs = [](uint32_t v) { return FormatAttributeNames(v); };
  if (a.attributes != b.attributes) {
    out.push_back("attributes " + optionalText(a.attributes, attrs) + " -> " + optionalText(b.attributes, attrs));
  }
  if (a.data != b.data) out.push_back("data " + ValueChange(a.data, b.data));
  const auto counter = [](uint64_t v) { return std::to_string(v); };
  if (a.authCounter != b.authCounter) {
    out.push_back("auth counter " + optionalText(a.authCounter, counter) + " -> " +
                  optionalText(b.authCounter, counter));
  }
  return out;
}

void RunRecordDiff(const DiffOptions &o, CommandIo &io) {
  const StoreDump da = DumpOf(o.a, o, io);
  const StoreDump db = DumpOf(o.b, o, io);
  // Pointers into the two dumps, which therefore must outlive these maps and keep their record
  // vectors unchanged.
  std::map<uint64_t, const RecordInfo *> ra, rb;
  for (const RecordInfo &r : da.records) ra[r.offset] = &r;
  for (const RecordInfo &r : db.records) rb[r.offset] = &r;
  // Bit 1 means the offset occurs in A, bit 2 in B: an offset in both ends up as 1 | 2 = 3 and
  // takes the last branch below. The map also yields the offsets in ascending order.
  std::map<uint64_t, int> offsets;
  for (const auto &[off, r] : ra) offsets[off] |= 1;
  for (const auto &[off, r] : rb) offsets[off] |= 2;

  OrderedJson list = OrderedJson::array();
  TextTable table({"", "OFFSET", "RECORD", "DIFFERENCE"});
  size_t removed = 0, added = 0, changed = 0;
  for (const auto &[off, where] : offsets) {
    // Each branch may index only the maps its bits vouch for: operator[] on a missing offset would
    // insert a null pointer, which is then dereferenced.
    if (where == 1) {
      removed++;
      list.push_back({{"offset", off}, {"change", "removed"}, {"a", RecordJson(da, *ra[off])}});
      table.Add({"-", HexNumber(off, 4), RecordSummary(da, *ra[off]), ""});
    } else if (where == 2) {
      added++;
      list.push_back({{"offset", off}, {"change", "added"}, {"b", RecordJson(db, *rb[off])}});
      table.Add({"+", HexNumber(off, 4), RecordSummary(db, *rb[off]), ""});
    } else {
      const std::vector<std::string> changes = RecordChanges(da, *ra[off], db, *rb[off]);
      // Equal records leave no trace in the list or the table, which is why an empty list can
      // stand for "equal" in the JSON.
      if (changes.empty()) continue;
      changed++;
      std::string text;
      for (const std::string &c : changes) text += (text.empty() ? "" : "; ") + c;
      list.push_back({{"offset", off},
                      {"change", "changed"},
                      {"fields", changes},
                      {"a", RecordJson(da, *ra[off])},
                      {"b", RecordJson(db, *rb[off])}});
      // The record column describes A's side; what B holds instead appears in the difference text.
      table.Add({"~", HexNumber(off, 4), RecordSummary(da, *ra[off]), text});
    }
  }
  if (o.json) {
    // Braced initialisers are evaluated left to right, so list.empty() is read before the list is
    // moved away. Keep "equal" ahead of "records".
    io.out << OrderedJson{{"equal", list.empty()}, {"store", o.store}, {"records", std::move(list)}}.dump(2) << '\n';
  } else if (!table.Empty()) {
    table.Write(io.out);
  }
  ReportDifference(o, removed + added + changed,
                   "records of the " + o.store + " store: " + CountText(added, "added") + ", " +
                       CountText(removed, "removed") + ", " + CountText(changed, "changed"));
  if (!o.json) io.out << "no differences: the " << o.store << " stores hold the same records\n";
}

}  // namespace

void RegisterDiffCommand(CLI::App &app, CommandIo &io) {
  // Shared because parsing happens after this function has returned: CLI11 writes into these
  // fields through references, and the copies of the pointer held by the lambdas below keep them
  // alive. io is captured by reference and must outlive the parse.
  auto o = std::make_shared<DiffOptions>();
  CLI::App *cmd = app.add_subcommand(
      "diff",
      "compare two images: variables added, removed or changed (--records: record by record); exit 1 when they differ");
  cmd->add_option("A", o->a, "the first NVRAM image")->required()->type_name("FILE");
  cmd->add_option("B", o->b, "the second NVRAM image")->required()->type_name("FILE");
  auto *records =
      cmd->add_flag("--records", o->records, "compare the records of one store (as dump shows them) by offset");
  // Giving --store without --records is a parse error, which RunCli turns into the usage exit
  // code.
  cmd->add_option("--store", o->store, "with --records: main (default), StdDefaults or MfgDefaults")
      ->type_name("NAME")
      ->needs(records);
  // The each() hook runs only when a value is given on the command line, which is what sets
  // storeConfigGiven.
  cmd->add_option("--store-config", o->storeConfig,
                  "the hand-over StoreConfig byte that orders the stores: 0x01 MfgDefaults first, "
                  "0x04 StdDefaults before the main store")
      ->type_name("BITS")
      ->each([o](const std::string &) { o->storeConfigGiven = true; });
  cmd->add_flag("--json", o->json, "print JSON");
  AddBootOptions(cmd, o->boot);
  cmd->callback([o, &io] {
    if (o->records) {
      RunRecordDiff(*o, io);
    } else {
      RunVariableDiff(*o, io);
    }
  });
}

}  // namespace varstore::tool
