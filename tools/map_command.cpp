// map: a picture of each NVRAM area of an image (SVG) and its fill levels.
//
// Every byte of an area belongs to exactly one span: the volume and FFS
// headers, one record (as StoreView::Dump walks them), bytes below the free
// pointer that no record walk reaches, the free space (erased, or not: bytes
// written outside any record), and the GUID table growing down from the
// area's end. A record is drawn in the colour of what it means for the
// store:
//   live        a live head that holds its variable's current value
//   update      an update record that holds its variable's current value
//   superseded  a head or update of a live variable that a later record
//               replaced (also a second live head, which readers never reach)
//   deleted     a deleted head and the updates of its chain
//   damaged     unfinished and malformed records, and update records that no
//               chain reaches (a write cut before it was linked)
// Each area is a grid of rows of bytesPerRow bytes, byte offsets
// proportional, so that a glance shows how full a store is, how much a
// reclaim would win and where damage lies. Both areas of a main + backup
// file are drawn; the one that is not current is read from its own bytes
// (tools/other_area.h).
//
// The image is never written and the driver is not booted.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "store/record_format.h"
#include "tools/command.h"
#include "tools/image_file.h"
#include "tools/image_options.h"
#include "tools/other_area.h"
#include "tools/output_format.h"
#include "tools/store_view.h"
#include "tools/var_naming.h"
#include "write/flash_area.h"

namespace varstore::tool {
namespace {

using SortedJson = nlohmann::json;  // keys sorted

struct MapOptions {
  ImageOptions image;
  std::string svg;
};

// The span classes, in legend order.
struct SpanClass {
  const char *name;
  const char *label;
  const char *colour;
};
constexpr SpanClass kClasses[] = {
    {"live", "live head", "#2e7d32"},
    {"update", "update (current value)", "#81c784"},
    {"superseded", "superseded", "#f9a825"},
    {"deleted", "deleted", "#8d6e63"},
    {"damaged", "damaged", "#d50000"},
    {"dirty", "written bytes that are no record", "#f06292"},
    {"unused", "erased, below the free pointer", "#b0bec5"},
    {"free", "free", "#eceff1"},
    {"guids", "GUID table", "#1565c0"},
    {"header", "headers", "#78909c"},
};

const SpanClass &ClassOf(const std::string &name) {
  for (const SpanClass &c : kClasses) {
    if (name == c.name) return c;
  }
  return kClasses[4];
}

struct Span {
  uint64_t offset = 0;
  uint64_t size = 0;
  std::string cls;
  std::string title;
  std::string kind;  // records: the dump kind ("head", "update", ...); empty for regions
};

struct AreaMap {
  std::string which;  // "main" or "backup"
  bool current = false;
  uint8_t state = 0;
  uint64_t size = 0;
  uint64_t bytesPerRow = 0;
  std::string note;   // what the area holds when it has no readable store
  std::vector<Span> spans;  // address order, covering [0, size)

  uint64_t Bytes(const std::string &cls) const {
    uint64_t n = 0;
    for (const Span &s : spans) {
      if (s.cls == cls) n += s.size;
    }
    return n;
  }
  size_t Records() const {
    return std::count_if(spans.begin(), spans.end(), [](const Span &s) { return !s.kind.empty(); });
  }
};

std::string StateName(uint8_t state) {
  switch (state) {
    case AREA_STATE_IN_USE: return "in use";
    case AREA_STATE_SUPERSEDED: return "superseded";
    case AREA_STATE_COMPLETE: return "complete, not taken over";
    case AREA_STATE_REWRITING: return "rewrite not completed";
    case EFI_FILE_HEADER_INVALID: return "invalid";
    default: return "other";
  }
}

std::string StateWithName(uint8_t state) { return HexNumber(state, 2) + " " + StateName(state); }

// Rows of a power of two bytes, at least 256, and at most 64 rows.
uint64_t BytesPerRow(uint64_t size) {
  uint64_t row = 256;
  while (row * 64 < size) row *= 2;
  return row;
}

// ---- classifying the records of one store walk -------------------------------------

// EfivarName escapes what Utf16ToUtf8 alone would fold together (unpaired
// surrogates), so that two names get one key only when they are equal.
std::string VariableKey(const VariableId &id) { return EfivarName(id); }

std::vector<Span> RecordSpans(const StoreDump &d) {
  // The head readers reach for each variable: the first live head (the
  // lowest address wins, as FindVariableInStore searches).
  std::map<std::string, uint64_t> firstLive;
  std::map<uint64_t, const RecordInfo *> byOffset;
  std::map<uint64_t, uint64_t> chainEnd;  // head offset -> offset of its last chain record
  for (const RecordInfo &r : d.records) {
    byOffset[r.offset] = &r;
    if (r.kind == "head" || r.kind == "deleted") chainEnd[r.offset] = r.offset;
    if (r.kind == "head" && r.id && r.read) firstLive.emplace(VariableKey(*r.id), r.offset);
  }
  for (const RecordInfo &r : d.records) {
    if (r.kind == "update" && r.head && chainEnd.count(*r.head)) {
      chainEnd[*r.head] = std::max(chainEnd[*r.head], r.offset);
    }
  }
  auto nameOf = [&](uint64_t head) -> std::string {
    const auto it = byOffset.find(head);
    return it != byOffset.end() && it->second->id ? EfivarName(*it->second->id) : "(unnamed)";
  };

  std::vector<Span> out;
  for (const RecordInfo &r : d.records) {
    Span s;
    s.offset = r.offset;
    s.size = r.size;
    s.kind = r.kind;
    std::string what;
    if (!r.read && r.problem.empty()) {
      // A well-formed record in bytes the driver's walk resumes past.
      s.cls = "damaged";
      what = r.kind + " record" + (r.id ? " " + EfivarName(*r.id) : std::string()) +
             ", never read (the record walk passes over it)";
    } else if (r.kind == "head") {
      const bool reached = !r.id || firstLive.at(VariableKey(*r.id)) == r.offset;
      const bool holdsValue = chainEnd.at(r.offset) == r.offset;
      what = "head " + nameOf(r.offset);
      if (!reached) {
        s.cls = "superseded";
        what += ", a second live head (readers reach the one at " + HexNumber(firstLive.at(VariableKey(*r.id)), 4) +
                ")";
      } else {
        s.cls = holdsValue ? "live" : "superseded";
        what += holdsValue ? ", current value" : ", value replaced by an update";
      }
    } else if (r.kind == "update" && r.head) {
      const RecordInfo &h = *byOffset.at(*r.head);
      what = "update of " + HexNumber(*r.head, 4) + " " + nameOf(*r.head);
      if (h.kind == "deleted") {
        s.cls = "deleted";
        what += ", variable deleted";
      } else {
        const bool reached = !h.id || firstLive.at(VariableKey(*h.id)) == h.offset;
        const bool holdsValue = reached && chainEnd.at(*r.head) == r.offset;
        s.cls = holdsValue ? "update" : "superseded";
        what += holdsValue ? ", current value" : ", value replaced";
      }
    } else if (r.kind == "update") {
      s.cls = "damaged";
      what = "update record that no chain reaches";
    } else if (r.kind == "deleted") {
      s.cls = "deleted";
      what = "deleted head " + nameOf(r.offset);
    } else {
      s.cls = "damaged";
      what = r.kind + " record" + (r.id ? " " + EfivarName(*r.id) : std::string());
    }
    s.title = HexNumber(r.offset, 4) + ", " + std::to_string(r.size) + " bytes: " + what;
    out.push_back(std::move(s));
  }
  return out;
}

// The free space [begin, end): erased runs and runs holding written bytes;
// an erased gap of less than 16 bytes between written bytes belongs to the
// written run around it, so that scattered bytes make one span.
void AddFreeSpans(const uint8_t *area, uint64_t begin, uint64_t end, std::vector<Span> *out) {
  std::vector<Span> runs;
  for (uint64_t p = begin; p < end;) {
    const bool erased = area[p] == 0xFF;
    uint64_t q = p;
    while (q < end && (area[q] == 0xFF) == erased) ++q;
    const bool gap = erased && q - p < 16 && p != begin && q != end;
    if ((!erased || gap) && !runs.empty() && runs.back().cls == "dirty") {
      runs.back().size += q - p;
    } else {
      runs.push_back({p, q - p, erased ? "free" : "dirty", "", ""});
    }
    p = q;
  }
  for (Span &r : runs) {
    r.title = HexNumber(r.offset, 4) + ", " + std::to_string(r.size) + " bytes: " +
              (r.cls == "free" ? "free space (erased)" : "free space holding written bytes");
    out->push_back(std::move(r));
  }
}

// Bytes below the free pointer that are no record of the walk: erased runs
// (space the driver writes nothing into until the next rebuild) and runs
// holding written bytes that are no record (the next rebuild drops them),
// grouped as AddFreeSpans groups them.
void AddGapSpans(const uint8_t *area, uint64_t begin, uint64_t end, std::vector<Span> *out) {
  const size_t from = out->size();
  AddFreeSpans(area, begin, end, out);
  for (size_t i = from; i < out->size(); ++i) {
    Span &r = (*out)[i];
    const bool erased = r.cls == "free";
    r.cls = erased ? "unused" : "dirty";
    r.title = HexNumber(r.offset, 4) + ", " + std::to_string(r.size) + " bytes: " +
              (erased ? "erased, below the free pointer (unused until the next rebuild)"
                      : "written bytes that are no record (the next rebuild drops them)");
  }
}

AreaMap MapStore(const StoreDump &d, const uint8_t *area, uint64_t areaSize) {
  AreaMap m;
  m.size = areaSize;
  m.state = d.area.state;
  const AreaInfo &a = d.area;
  m.spans.push_back({0, a.headerLength, "header",
                     "0x0000, " + std::to_string(a.headerLength) + " bytes: volume header (" +
                         std::to_string(a.fvHeaderLength) + " bytes) and FFS file header (" +
                         std::to_string(a.headerLength - a.fvHeaderLength) + " bytes)",
                     ""});
  std::vector<Span> records = RecordSpans(d);
  uint64_t end = a.headerLength;
  for (size_t i = 0; i < records.size(); ++i) {
    Span &s = records[i];
    if (s.offset < end) continue;  // inside a record already drawn (nested in a damaged Size's reach)
    AddGapSpans(area, end, s.offset, &m.spans);
    // A record whose Size leads to no record is drawn up to what follows it.
    const uint64_t limit = i + 1 < records.size() ? records[i + 1].offset : a.freeOffset;
    if (s.offset + s.size > limit && limit > s.offset) s.size = limit - s.offset;
    end = s.offset + s.size;
    m.spans.push_back(std::move(s));
  }
  if (end < a.freeOffset) {
    AddGapSpans(area, end, a.freeOffset, &m.spans);
    end = a.freeOffset;
  }
  AddFreeSpans(area, end, a.freeEnd, &m.spans);
  if (a.freeEnd < areaSize) {
    const uint64_t n = areaSize - a.freeEnd;
    m.spans.push_back({a.freeEnd, n, "guids",
                       HexNumber(a.freeEnd, 4) + ", " + std::to_string(n) + " bytes: GUID table, " +
                           std::to_string(n / GUID_TABLE_ENTRY_SIZE) + " entries",
                       ""});
  }
  return m;
}

// An area without a store that can be read: erased, or bytes of no use.
AreaMap MapUnreadable(const uint8_t *area, uint64_t areaSize, uint8_t state) {
  AreaMap m;
  m.size = areaSize;
  m.state = state;
  const bool erased = std::all_of(area, area + areaSize, [](uint8_t b) { return b == 0xFF; });
  m.note = erased ? "erased" : "no readable store";
  m.spans.push_back({0, areaSize, erased ? "free" : "damaged",
                     erased ? "the whole area is erased" : "no usable volume header: the area holds no store", ""});
  return m;
}

std::vector<AreaMap> MapImage(const ImageOptions &o, CommandIo &io) {
  const NvramImageFile file = ReadNvramImageFile(o.image);
  const uint8_t storeConfig = ParseStoreConfig(o.storeConfig);
  std::vector<AreaMap> maps(file.hasBackup ? 2 : 1);
  const size_t currentIndex = file.usingBackup ? 1 : 0;
  {
    StoreView view = OpenView(o, io);
    maps[currentIndex] = MapStore(view.Dump("main"), file.Current(), file.areaSize);
  }
  if (file.hasBackup) {
    const size_t otherIndex = 1 - currentIndex;
    const uint8_t *other = file.bytes.data() + otherIndex * file.areaSize;
    const uint8_t state = otherIndex == 0 ? file.mainState : file.backupState;
    const std::optional<StoreDump> d = DumpOtherArea(file, "main", storeConfig);
    maps[otherIndex] = d ? MapStore(*d, other, file.areaSize) : MapUnreadable(other, file.areaSize, state);
  }
  for (size_t i = 0; i < maps.size(); ++i) {
    maps[i].which = i == 0 ? "main" : "backup";
    maps[i].current = i == currentIndex;
    maps[i].bytesPerRow = BytesPerRow(maps[i].size);
  }
  return maps;
}

// ---- SVG ------------------------------------------------------------------------------

constexpr double kGridX = 72;      // row labels to the left
constexpr double kGridWidth = 1024;
constexpr double kRowHeight = 12;
constexpr double kRowPitch = 14;
constexpr double kTitleHeight = 24;
constexpr double kLegendRow = 16;
constexpr double kLegendColumn = 340;
constexpr int kLegendColumns = 3;
constexpr double kAreaGap = 28;

std::string Num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4f", v);
  std::string s = buf;
  s.erase(s.find_last_not_of('0') + 1);
  if (s.back() == '.') s.pop_back();
  return s;
}

// Text as XML character data or attribute value. Names reach here escaped
// (EfivarName writes control characters as \xNN); what XML 1.0 still cannot
// hold, control bytes and the non-characters U+FFFE/U+FFFF, is replaced so
// that the document stays well-formed whatever a record's name holds.
std::string Xml(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE) {
      out += "\xEF\xBF\xBD";
      i += 2;
      continue;
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// One decimal; a share too small for it but not nothing reads "<0.1%".
std::string Percent(uint64_t part, uint64_t whole) {
  const double share = whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
  if (part != 0 && share < 0.05) return "<0.1%";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f%%", share);
  return buf;
}

std::string AreaTitle(const AreaMap &m) {
  std::string t = m.which + " area (" + (m.current ? "current" : "not current") + "), state " + StateWithName(m.state) +
                  ", " + HexNumber(m.size) + " bytes";
  if (!m.note.empty()) return t + ": " + m.note;
  return t + ", " + std::to_string(m.Records()) + " records, " + std::to_string(m.bytesPerRow) + " bytes per row";
}

uint64_t Rows(const AreaMap &m) { return (m.size + m.bytesPerRow - 1) / m.bytesPerRow; }

double AreaHeight(const AreaMap &m) {
  const double legendRows = std::ceil(static_cast<double>(std::size(kClasses)) / kLegendColumns) + 1;
  return kTitleHeight + static_cast<double>(Rows(m)) * kRowPitch + 8 + legendRows * kLegendRow;
}

void WriteArea(std::ostream &svg, const AreaMap &m, double top) {
  const double scale = kGridWidth / static_cast<double>(m.bytesPerRow);
  const double gridTop = top + kTitleHeight;
  svg << "<g class=\"area\" data-which=\"" << m.which << "\" data-current=\"" << (m.current ? "true" : "false")
      << "\" data-state=\"" << static_cast<int>(m.state) << "\" data-size=\"" << m.size << "\" data-bytes-per-row=\""
      << m.bytesPerRow << "\" data-x0=\"" << Num(kGridX) << "\" data-y0=\"" << Num(gridTop) << "\" data-row-pitch=\""
      << Num(kRowPitch) << "\" data-scale=\"" << Num(scale) << "\">\n";
  svg << "<text x=\"" << Num(kGridX) << "\" y=\"" << Num(top + 16) << "\" font-size=\"13\" font-weight=\"bold\">"
      << Xml(AreaTitle(m)) << "</text>\n";
  for (uint64_t row = 0; row < Rows(m); ++row) {
    svg << "<text x=\"" << Num(kGridX - 6) << "\" y=\"" << Num(gridTop + static_cast<double>(row) * kRowPitch + 10)
        << "\" font-size=\"9\" text-anchor=\"end\">" << HexNumber(row * m.bytesPerRow, 5) << "</text>\n";
  }
  for (const Span &s : m.spans) {
    const SpanClass &c = ClassOf(s.cls);
    if (s.kind.empty()) {
      svg << "<g class=\"region\" data-class=\"" << c.name << "\"";
    } else {
      svg << "<g class=\"record\" data-class=\"" << c.name << "\" data-kind=\"" << s.kind << "\"";
    }
    svg << " data-offset=\"" << s.offset << "\" data-size=\"" << s.size << "\" fill=\"" << c.colour << "\">";
    svg << "<title>" << Xml(s.title) << "</title>";
    // A span that crosses the end of a row goes on in the next one.
    for (uint64_t p = s.offset, end = s.offset + s.size; p < end;) {
      const uint64_t row = p / m.bytesPerRow;
      const uint64_t stop = std::min(end, (row + 1) * m.bytesPerRow);
      svg << "<rect x=\"" << Num(kGridX + static_cast<double>(p - row * m.bytesPerRow) * scale) << "\" y=\""
          << Num(gridTop + static_cast<double>(row) * kRowPitch) << "\" width=\""
          << Num(static_cast<double>(stop - p) * scale) << "\" height=\"" << Num(kRowHeight) << "\"/>";
      p = stop;
    }
    svg << "</g>\n";
  }
  // Thin separators at record starts, so that neighbours of one colour stay
  // apart where a record is wide enough to show it.
  if (scale >= 0.5) {
    svg << "<g class=\"separators\" stroke=\"#ffffff\" stroke-width=\"0.5\">";
    for (const Span &s : m.spans) {
      if (s.kind.empty()) continue;
      const uint64_t row = s.offset / m.bytesPerRow;
      const double x = kGridX + static_cast<double>(s.offset - row * m.bytesPerRow) * scale;
      const double y = gridTop + static_cast<double>(row) * kRowPitch;
      svg << "<line x1=\"" << Num(x) << "\" y1=\"" << Num(y) << "\" x2=\"" << Num(x) << "\" y2=\""
          << Num(y + kRowHeight) << "\"/>";
    }
    svg << "</g>\n";
  }

  // The legend: one swatch per class with its bytes and share of the area,
  // then what a reclaim could win.
  double y = gridTop + static_cast<double>(Rows(m)) * kRowPitch + 8;
  svg << "<g class=\"legend\" font-size=\"11\">\n";
  int column = 0;
  for (const SpanClass &c : kClasses) {
    const uint64_t bytes = m.Bytes(c.name);
    const double x = kGridX + column * kLegendColumn;
    svg << "<g class=\"level\" data-class=\"" << c.name << "\" data-bytes=\"" << bytes << "\">"
        << "<rect x=\"" << Num(x) << "\" y=\"" << Num(y) << "\" width=\"12\" height=\"10\" fill=\"" << c.colour
        << "\" stroke=\"#555555\" stroke-width=\"0.5\"/>"
        << "<text x=\"" << Num(x + 18) << "\" y=\"" << Num(y + 9) << "\">" << Xml(c.label) << ": " << bytes
        << " bytes (" << Xml(Percent(bytes, m.size)) << ")</text></g>\n";
    if (++column == kLegendColumns) {
      column = 0;
      y += kLegendRow;
    }
  }
  if (column != 0) y += kLegendRow;
  const uint64_t stale = m.Bytes("superseded") + m.Bytes("deleted") + m.Bytes("damaged");
  svg << "<text x=\"" << Num(kGridX) << "\" y=\"" << Num(y + 9) << "\">in use by current values: "
      << Xml(Percent(m.Bytes("live") + m.Bytes("update"), m.size))
      << "; superseded, deleted and damaged records: " << stale
      << " bytes, which a reclaim would win back</text>\n";
  svg << "</g>\n</g>\n";
}

std::string Svg(const std::vector<AreaMap> &maps, const std::string &image) {
  double height = 32;
  for (const AreaMap &m : maps) height += AreaHeight(m) + kAreaGap;
  const double width = kGridX + kGridWidth + 24;
  std::ostringstream svg;
  svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" << Num(width) << "\" height=\""
      << Num(height) << "\" viewBox=\"0 0 " << Num(width) << ' ' << Num(height)
      << "\" font-family=\"monospace\">\n"
      << "<title>" << Xml("NVRAM map of " + image) << "</title>\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n"
      << "<text x=\"" << Num(kGridX) << "\" y=\"20\" font-size=\"15\" font-weight=\"bold\">"
      << Xml(std::filesystem::path(image).filename().string()) << "</text>\n";
  double top = 32;
  for (const AreaMap &m : maps) {
    WriteArea(svg, m, top);
    top += AreaHeight(m) + kAreaGap;
  }
  svg << "</svg>\n";
  return svg.str();
}

// ---- text and JSON summary --------------------------------------------------------------

void WriteSummary(const std::vector<AreaMap> &maps, bool asJson, CommandIo &io) {
  if (asJson) {
    SortedJson areas = SortedJson::array();
    for (const AreaMap &m : maps) {
      SortedJson levels = SortedJson::object();
      for (const SpanClass &c : kClasses) levels[c.name] = m.Bytes(c.name);
      SortedJson a = {{"which", m.which},
                {"current", m.current},
                {"state", m.state},
                {"size", m.size},
                {"records", m.Records()},
                {"bytes_per_row", m.bytesPerRow},
                {"levels", std::move(levels)}};
      if (!m.note.empty()) a["note"] = m.note;
      areas.push_back(std::move(a));
    }
    io.out << SortedJson{{"areas", std::move(areas)}}.dump(2) << '\n';
    return;
  }
  for (size_t i = 0; i < maps.size(); ++i) {
    const AreaMap &m = maps[i];
    if (i) io.out << '\n';
    io.out << AreaTitle(m) << '\n';
    TextTable table({"SPAN", "BYTES", "SHARE"});
    for (const SpanClass &c : kClasses) {
      table.Add({c.label, std::to_string(m.Bytes(c.name)), Percent(m.Bytes(c.name), m.size)});
    }
    table.Write(io.out, "  ");
  }
}

void RunMap(const MapOptions &o, CommandIo &io) {
  if (o.svg == "-" && o.image.json) BadInput("--svg - and --json both write to standard output");
  std::error_code ec;
  if (!o.svg.empty() && o.svg != "-" && std::filesystem::equivalent(o.svg, o.image.image, ec)) {
    BadInput("--svg " + o.svg + " is the image itself; nothing was written");
  }
  const std::vector<AreaMap> maps = MapImage(o.image, io);
  if (o.svg == "-") {
    io.out << Svg(maps, o.image.image);
    return;
  }
  if (!o.svg.empty()) {
    const std::string svg = Svg(maps, o.image.image);
    WriteFileAtomically(o.svg, std::vector<uint8_t>(svg.begin(), svg.end()));
  }
  WriteSummary(maps, o.image.json, io);
}

}  // namespace

void RegisterMapCommands(CLI::App &app, CommandIo &io) {
  auto o = std::make_shared<MapOptions>();
  CLI::App *cmd = app.add_subcommand(
      "map",
      "show how full and how fragmented each area is; --svg draws every record, the free space and the GUID table");
  AddImageOptions(cmd, o->image);
  cmd->add_option("--svg", o->svg, "write the picture of the areas to FILE as SVG ('-' for standard output)")
      ->type_name("FILE");
  cmd->callback([o, &io] { RunMap(*o, io); });
}

}  // namespace varstore::tool
