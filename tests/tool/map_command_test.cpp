// map: the SVG must be valid XML (parsed by python3's xml.etree), every area
// of the file must be drawn, its records must be exactly the records dump
// lists for that area, every byte must belong to one span, the rectangles
// must lie at the bytes they stand for, and the legend's fill levels must add
// up to what is drawn.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "tool_harness.h"
#include "tool_variables.h"

namespace varstore::tool::testing {
namespace {

using nlohmann::json;


// Reads an SVG map back: per area its attributes, every record and region
// group with the byte ranges its rectangles cover (from their geometry), and
// the legend's levels.
constexpr const char *kReader = R"(
import json, sys, xml.etree.ElementTree as ET
NS = '{http://www.w3.org/2000/svg}'
root = ET.parse(sys.argv[1]).getroot()
out = {'root': root.tag, 'areas': []}
for a in root.iter(NS + 'g'):
    if a.get('class') != 'area':
        continue
    x0, y0 = float(a.get('data-x0')), float(a.get('data-y0'))
    pitch, scale = float(a.get('data-row-pitch')), float(a.get('data-scale'))
    bpr = int(a.get('data-bytes-per-row'))
    area = {k: a.get('data-' + k) for k in ('which', 'current', 'state', 'size')}
    area['bytes_per_row'] = bpr
    spans, levels = [], {}
    for g in a.iter(NS + 'g'):
        c = g.get('class')
        if c in ('record', 'region'):
            covered = []
            for r in g.findall(NS + 'rect'):
                row = round((float(r.get('y')) - y0) / pitch)
                start = row * bpr + (float(r.get('x')) - x0) / scale
                covered.append([round(start), round(start + float(r.get('width')) / scale)])
            title = g.find(NS + 'title')
            spans.append({'group': c, 'class': g.get('data-class'), 'kind': g.get('data-kind'),
                          'offset': int(g.get('data-offset')), 'size': int(g.get('data-size')),
                          'covered': covered, 'title': title.text if title is not None else None})
        elif c == 'level':
            levels[g.get('data-class')] = int(g.get('data-bytes'))
    area['spans'] = spans
    area['levels'] = levels
    out['areas'].append(area)
json.dump(out, sys.stdout)
)";

json ReadSvg(const TempDir &dir, const fs::path &svg) {
  const fs::path script = dir / "read_svg.py";
  const fs::path result = dir / "svg.json";
  std::ofstream(script) << kReader;
  const std::string cmd = "python3 '" + script.string() + "' '" + svg.string() + "' > '" + result.string() + "'";
  if (std::system(cmd.c_str()) != 0) {
    ADD_FAILURE() << "the SVG does not parse: " << svg;
    return json();
  }
  std::ifstream f(result);
  return json::parse(f);
}

json Dump(const fs::path &image) {
  const ToolResult r = RunTool({"dump", image.string(), "--json"});
  EXPECT_EQ(r.exit, 0) << r.err;
  return json::parse(r.out);
}

// A file holding one area of a two-area image, for dump to read that area.
fs::path AreaCopy(const TempDir &dir, const fs::path &image, int index) {
  const std::vector<uint8_t> bytes = ReadBytes(image);
  const size_t half = bytes.size() / 2;
  const fs::path out = dir / ("area" + std::to_string(index) + ".img");
  WriteBytes(out, std::vector<uint8_t>(bytes.begin() + static_cast<long>(index * half),
                                       bytes.begin() + static_cast<long>((index + 1) * half)));
  return out;
}

// The checks every drawn area with a store must pass against the dump of
// that area; returns the span of each record offset for further checks.
std::map<uint64_t, json> CheckArea(const json &area, const json &dump) {
  std::map<uint64_t, json> records;
  const uint64_t size = std::stoull(area["size"].get<std::string>());
  EXPECT_EQ(size, dump["area"]["size"]);
  // Every byte in exactly one span, in address order.
  uint64_t next = 0;
  std::map<std::string, uint64_t> perClass;
  json recordList = json::array();
  for (const auto &s : area["spans"]) {
    const uint64_t offset = s["offset"], length = s["size"];
    EXPECT_EQ(offset, next) << s["title"];
    next = offset + length;
    perClass[s["class"]] += length;
    // The rectangles cover exactly the span's bytes, row by row.
    uint64_t at = offset;
    for (const auto &c : s["covered"]) {
      EXPECT_EQ(c[0].get<uint64_t>(), at) << s["title"];
      EXPECT_LE(c[1].get<uint64_t>() - c[0].get<uint64_t>(), area["bytes_per_row"].get<uint64_t>());
      at = c[1];
    }
    EXPECT_EQ(at, offset + length) << s["title"];
    EXPECT_TRUE(s["title"].is_string() && !s["title"].get<std::string>().empty());
    if (s["group"] == "record") {
      recordList.push_back({{"offset", offset}, {"size", length}, {"kind", s["kind"]}});
      records[offset] = s;
    }
  }
  EXPECT_EQ(next, size);
  json dumped = json::array();
  for (const auto &r : dump["records"]) {
    dumped.push_back({{"offset", r["offset"]}, {"size", r["size"]}, {"kind", r["kind"]}});
  }
  EXPECT_EQ(recordList, dumped);
  // The fixed parts, and the legend's levels.
  const json &first = area["spans"][0];
  EXPECT_EQ(first["class"], "header");
  EXPECT_EQ(first["size"], dump["area"]["header_length"]);
  EXPECT_EQ(perClass["guids"], 16 * dump["guids"].size());
  for (const auto &[cls, bytes] : area["levels"].items()) EXPECT_EQ(bytes.get<uint64_t>(), perClass[cls]) << cls;
  return records;
}

// The class map gives each fixture record: by variable (the head's name for
// an update), in address order; every other named record is live, and a
// record without a name (a damaged update) is damaged.
void CheckFixtureClasses(const std::map<uint64_t, json> &drawn, const json &dump) {
  const std::map<std::string, std::vector<std::string>> expected = {
      {"Timeout", {"superseded", "superseded", "update"}},
      {"BootOrder", {"deleted", "live"}},
      {"db", {"superseded", "update"}},
      {"Chained", {"superseded", "update"}},
      {"Broken", {"damaged"}},
      {"Torn", {"damaged"}},
  };
  std::map<uint64_t, std::string> nameAt;
  std::map<std::string, std::vector<std::string>> seen;
  for (const auto &r : dump["records"]) {
    const uint64_t offset = r["offset"];
    std::string name = r.value("name", "");
    if (r.contains("head")) name = nameAt[r["head"]];
    nameAt[offset] = name;
    const std::string cls = drawn.at(offset)["class"];
    if (name.empty()) {
      EXPECT_EQ(cls, "damaged") << offset;
    } else if (expected.count(name)) {
      seen[name].push_back(cls);
    } else {
      EXPECT_EQ(cls, "live") << name;
    }
  }
  for (const auto &[name, classes] : expected) EXPECT_EQ(seen[name], classes) << name;
}

TEST(MapCommand, TheFixtureDrawsAsDumpWalksIt) {
  TempDir dir;
  const fs::path image = dir / "fixture.img";
  MakeFixture(image);
  FileSnapshot before(image);
  const fs::path svg = dir / "map.svg";
  const ToolResult r = RunTool({"map", image.string(), "--svg", svg.string()});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("main area (current)"), std::string::npos) << r.out;
  const json m = ReadSvg(dir, svg);
  EXPECT_EQ(m["root"], "{http://www.w3.org/2000/svg}svg");
  ASSERT_EQ(m["areas"].size(), 1u);
  EXPECT_EQ(m["areas"][0]["which"], "main");
  EXPECT_EQ(m["areas"][0]["current"], "true");
  const json dump = Dump(image);
  CheckFixtureClasses(CheckArea(m["areas"][0], dump), dump);
  EXPECT_TRUE(before.Unchanged());

  // The same picture on standard output; the summary as JSON.
  const ToolResult out = RunTool({"map", image.string(), "--svg", "-"});
  ASSERT_EQ(out.exit, 0) << out.err;
  const std::vector<uint8_t> file = ReadBytes(svg);
  EXPECT_EQ(out.out, std::string(file.begin(), file.end()));
  const ToolResult summary = RunTool({"map", image.string(), "--json"});
  ASSERT_EQ(summary.exit, 0) << summary.err;
  const json s = json::parse(summary.out);
  ASSERT_EQ(s["areas"].size(), 1u);
  EXPECT_EQ(s["areas"][0]["levels"], m["areas"][0]["levels"]);
  EXPECT_EQ(s["areas"][0]["records"], dump["records"].size());
  uint64_t total = 0;
  for (const auto &[cls, bytes] : s["areas"][0]["levels"].items()) total += bytes.get<uint64_t>();
  EXPECT_EQ(total, s["areas"][0]["size"]);
}

// Both areas are drawn, the current one as dump reads it, the other one as
// dump reads a file holding only its bytes; an erased area is one free span.
TEST(MapCommand, BothAreasAreDrawn) {
  TempDir dir;
  const struct {
    const char *layout;
    int current;
  } layouts[] = {{"--layout backup-current", 1}, {"--layout backup-untaken", 1}, {"--layout main-current", 0}};
  for (const auto &l : layouts) {
    SCOPED_TRACE(l.layout);
    const fs::path image = dir / "two.img";
    MakeFixture(image, l.layout);
    const fs::path svg = dir / "two.svg";
    const ToolResult r = RunTool({"map", image.string(), "--svg", svg.string()});
    ASSERT_EQ(r.exit, 0) << r.err;
    const json m = ReadSvg(dir, svg);
    ASSERT_EQ(m["areas"].size(), 2u);
    EXPECT_EQ(m["areas"][0]["which"], "main");
    EXPECT_EQ(m["areas"][1]["which"], "backup");
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(m["areas"][i]["current"], i == l.current ? "true" : "false");
    }
    const json current = Dump(image);
    CheckFixtureClasses(CheckArea(m["areas"][l.current], current), current);
    const json &other = m["areas"][1 - l.current];
    if (std::string(l.layout) == "--layout main-current") {
      ASSERT_EQ(other["spans"].size(), 1u);
      EXPECT_EQ(other["spans"][0]["class"], "free");
      EXPECT_EQ(other["levels"]["free"], other["spans"][0]["size"]);
      EXPECT_NE(r.out.find("erased"), std::string::npos) << r.out;
    } else {
      CheckArea(other, Dump(AreaCopy(dir, image, 1 - l.current)));
    }
  }
}

// Damage made by hand on an image the firmware wrote: a second copy of a
// live head after the first (readers never reach it: superseded, and
// history calls it shadowed), bytes written into the free space, and a name
// that XML cannot hold as it is. The
// 0x30000 area has rows of 4096 bytes, so that the free space crosses many
// rows.
TEST(MapCommand, ShowsASecondLiveHeadAndWrittenFreeSpace) {
  TempDir dir;
  const fs::path image = dir / "nvram.img";
  ASSERT_EQ(RunTool({"create", image.string()}).exit, 0);
  for (const char *v : {"01", "02"}) {
    ASSERT_EQ(RunTool({"set", image.string(), "Gone", "--guid", kVendor, "--data", v, "--attrs", "NV+BS"}).exit, 0);
  }
  ASSERT_EQ(RunTool({"delete", image.string(), "Gone", "--guid", kVendor}).exit, 0);
  // A name with what XML must escape or cannot hold at all.
  const std::string awkward = "A<&>\"\x01\xef\xbf\xbf";
  ASSERT_EQ(RunTool({"set", image.string(), awkward, "--guid", kVendor, "--data", "01", "--attrs", "NV+BS"}).exit, 0);
  ASSERT_EQ(RunTool({"set", image.string(), "Twice", "--guid", kVendor, "--data", "aabb", "--attrs", "NV+BS"}).exit, 0);
  json dump = Dump(image);
  const json head = dump["records"].back();
  ASSERT_EQ(head["name"], "Twice");
  const uint64_t freeOffset = dump["area"]["free_offset"];
  ASSERT_EQ(freeOffset, head["offset"].get<uint64_t>() + head["size"].get<uint64_t>());
  std::vector<uint8_t> bytes = ReadBytes(image);
  std::copy_n(bytes.begin() + static_cast<long>(head["offset"].get<uint64_t>()), head["size"].get<uint64_t>(),
              bytes.begin() + static_cast<long>(freeOffset));
  const uint64_t dirtyAt = 0x9000;  // well inside the free space, in row 9
  bytes[dirtyAt] = 0x00;
  bytes[dirtyAt + 5] = 0x12;  // an erased gap of four bytes between: one span
  WriteBytes(image, bytes);

  dump = Dump(image);
  const fs::path svg = dir / "map.svg";
  ASSERT_EQ(RunTool({"map", image.string(), "--svg", svg.string()}).exit, 0);
  const json m = ReadSvg(dir, svg);
  ASSERT_EQ(m["areas"].size(), 1u);
  EXPECT_EQ(m["areas"][0]["bytes_per_row"], 4096);
  const std::map<uint64_t, json> drawn = CheckArea(m["areas"][0], dump);
  EXPECT_EQ(drawn.at(head["offset"])["class"], "live");
  EXPECT_EQ(drawn.at(freeOffset)["class"], "superseded");
  std::vector<std::string> gone;
  for (const auto &[offset, s] : drawn) {
    if (s["title"].get<std::string>().find("Gone") != std::string::npos) gone.push_back(s["class"]);
  }
  EXPECT_EQ(gone, (std::vector<std::string>{"deleted", "deleted"}));
  bool awkwardSeen = false;
  for (const auto &[offset, s] : drawn) {
    const std::string title = s["title"];
    awkwardSeen = awkwardSeen || title.find(kVendor + "-A<&>\"\\x01\xef\xbf\xbd") != std::string::npos;
  }
  EXPECT_TRUE(awkwardSeen);
  bool dirtySeen = false;
  for (const auto &s : m["areas"][0]["spans"]) {
    if (s["class"] != "dirty") continue;
    EXPECT_FALSE(dirtySeen) << "one span for the written bytes";
    dirtySeen = true;
    EXPECT_EQ(s["offset"], dirtyAt);
    EXPECT_EQ(s["size"], 6);
  }
  EXPECT_TRUE(dirtySeen);
  EXPECT_EQ(m["areas"][0]["levels"]["dirty"], 6);
  // The written bytes are no record, and the free pointer lies behind them:
  // the erased bytes up to them are no free space either.
  EXPECT_EQ(dump["area"]["free_offset"], dirtyAt + 6);
  const uint64_t copyEnd = freeOffset + head["size"].get<uint64_t>();
  EXPECT_EQ(m["areas"][0]["levels"]["unused"], dirtyAt - copyEnd);
  EXPECT_EQ(drawn.count(copyEnd), 0u);  // no record there

  const ToolResult h = RunTool({"history", image.string(), "Twice", "--guid", kVendor, "--json"});
  ASSERT_EQ(h.exit, 0) << h.err;
  const json values = json::parse(h.out)["values"];
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0]["state"], "current");
  EXPECT_EQ(values[1]["state"], "shadowed");
  EXPECT_EQ(values[1]["offset"], freeOffset);
}

TEST(MapCommand, RefusalsWriteNothing) {
  TempDir dir;
  const fs::path image = dir / "fixture.img";
  MakeFixture(image);
  const fs::path junk = dir / "junk.img";
  WriteBytes(junk, std::vector<uint8_t>(0x1000, 0x5a));
  FileSnapshot before(image);
  const fs::path svg = dir / "out.svg";
  const struct {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{"map", image.string(), "--svg", "-", "--json"}, "standard output"},
      {{"map", image.string(), "--svg", image.string()}, "the image itself"},
      {{"map", image.string(), "--svg", dir.path().string()}, "directory"},
      {{"map", junk.string(), "--svg", svg.string()}, "firmware-volume header"},
      {{"map", (dir / "absent.img").string(), "--svg", svg.string()}, "cannot open"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ToolResult r = RunTool(c.args);
    EXPECT_EQ(r.exit, 2);
    EXPECT_TRUE(IsOneLineError(r));
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(svg));
  }
  EXPECT_TRUE(before.Unchanged());
}

}  // namespace
}  // namespace varstore::tool::testing
