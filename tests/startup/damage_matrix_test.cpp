// One damaged byte costs at most the variable it belongs to.
//
// A store with a defaults container, a dozen variables (update chains, a
// deleted head in front of a live one, a deleted variable, a UTF-16 name, an
// authenticated variable) is damaged one byte at a time: every byte of the
// record area and of the GUID table set to 0x00, set to 0xFF, and with one
// bit flipped, on an area with and without a backup area (the one with a
// backup area holds a default store with erased space in it, the other one
// without). Each damaged image boots, takes a write of a new variable and
// writes that fill the store until it is rebuilt, and boots again; then every
// variable the change did not touch must read its old value and attributes.
// A change inside a record touches that record's variable (the container's
// change touches the variables only it holds); a change in a GUID-table entry
// touches the variables that use it. A touched variable may read changed or
// be absent.
//
// The one change a reader cannot tell from a real record, a Size that still
// describes well-formed records all the way to the free space, is counted
// apart and not judged.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/guids.h"
#include "sim/machine.h"
#include "sim/reference_defaults.h"
#include "sim/store_image_builder.h"
#include "store/record_format.h"
#include "write/flash_area.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kAreaSize = 0x8000;
constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr EFI_GUID kVendor1 = {0x3c1f9a57, 0x2b6e, 0x4d80, {0x91, 0x3a, 0x5e, 0x07, 0xc2, 0x44, 0x8b, 0xd9}};
constexpr EFI_GUID kVendor2 = {0xa80d4b13, 0x96f2, 0x47c5, {0xbe, 0x21, 0x0f, 0x6a, 0x3d, 0x98, 0x52, 0x7e}};

struct Key {
  std::u16string Name;
  EFI_GUID Guid;
  bool operator<(const Key &o) const {
    if (Name != o.Name) return Name < o.Name;
    return std::memcmp(&Guid, &o.Guid, sizeof(Guid)) < 0;
  }
};

std::string Narrow(const std::u16string &s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// Deterministic filler: data with every byte value, few long runs.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  uint32_t x = 0x9E3779B9u * (seed + 1);
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    b[i] = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

// The store, and which variables each byte of it belongs to.
struct Fixture {
  Bytes Area;
  size_t RecordsBegin = 0, RecordsEnd = 0, TableBegin = 0;
  // [begin, end) of each record with the variables a change there touches.
  struct Span {
    size_t Begin, End;
    std::set<Key> Touches;
  };
  std::vector<Span> Records;
  std::map<size_t, std::set<Key>> ByGuidIndex;  // GUID table index -> its users
  std::set<Key> Names;                        // every variable read back
};

// The reference setup defaults as a default store; with Padded, with erased
// space between its records and its GUID table (as a store that was built
// with room to spare).
Bytes DefaultStore(bool padded) {
  if (!padded) return sim::BuildDefaultStore(sim::ReferenceSetupDefaults());
  size_t exact = sim::BuildDefaultStore(sim::ReferenceSetupDefaults()).size();
  sim::StoreImageBuilder nested(exact + 0x40);
  for (const sim::DefaultVariable &d : sim::ReferenceSetupDefaults()) {
    sim::HeadSpec h;
    h.Name = d.Name;
    h.Guid = d.Guid;
    h.Data = d.Data;
    h.Runtime = d.Runtime;
    nested.Head(h);
  }
  return nested.Image();
}

Fixture BuildFixture(bool paddedDefaults) {
  Fixture f;
  sim::StoreImageBuilder b = sim::StoreImageBuilder::NvramArea(kAreaSize);
  f.RecordsBegin = b.HeaderLength();
  auto record = [&](size_t begin, std::set<Key> touches) {
    f.Records.push_back({begin, b.FreeOffset(), std::move(touches)});
  };
  auto head = [&](sim::HeadSpec wanted, std::set<Key> extra = {}) {
    size_t begin = b.FreeOffset();
    size_t at = b.Head(wanted);
    Key k{wanted.Name, wanted.Guid};
    extra.insert(k);
    f.Names.insert(k);
    record(begin, extra);
    f.ByGuidIndex[static_cast<size_t>(b.FindGuid(wanted.Guid))].insert(extra.begin(), extra.end());
    return at;
  };
  auto update = [&](size_t headAt, const Key &k, Bytes data) {
    size_t begin = b.FreeOffset();
    sim::UpdateSpec u;
    u.Data = std::move(data);
    b.Update(headAt, u);
    record(begin, {k});
  };

  // The container: its change touches it and the variables only it holds.
  std::set<Key> defaultsOnly = {{u"StdDefaults", gDefaultsVariableGuid}};
  for (const sim::DefaultVariable &d : sim::ReferenceSetupDefaults()) {
    if (d.Name != u"Timeout" && d.Name != u"Lang") defaultsOnly.insert({d.Name, d.Guid});
    f.Names.insert({d.Name, d.Guid});
  }
  sim::HeadSpec std;
  std.Name = u"StdDefaults";
  std.Guid = gDefaultsVariableGuid;
  std.Runtime = false;
  std.Data = DefaultStore(paddedDefaults);
  head(std, defaultsOnly);

  sim::HeadSpec hw;
  hw.Name = u"HwErrRecSupport";
  hw.Guid = gEfiGlobalVariableGuid;
  hw.Data = {0x01, 0x00};
  head(hw);

  auto var = [](std::u16string name, const EFI_GUID &guid, Bytes data) {
    sim::HeadSpec h;
    h.Name = std::move(name);
    h.Guid = guid;
    h.Data = std::move(data);
    return h;
  };
  size_t timeout = head(var(u"Timeout", gEfiGlobalVariableGuid, {0x0A, 0x00}));
  head(var(u"BootOrder", gEfiGlobalVariableGuid, {0x01, 0x00, 0x02, 0x00}));
  size_t boot1 = head(var(u"Boot0001", gEfiGlobalVariableGuid, Pattern(40, 1)));
  size_t old = head(var(u"Old", kVendor1, Pattern(12, 2)));
  b.Delete(old);
  size_t user = head(var(u"UserVarA", kVendor1, Pattern(100, 3)));
  update(boot1, {u"Boot0001", gEfiGlobalVariableGuid}, Pattern(44, 4));
  head(var(u"UserVarB", kVendor1, Pattern(7, 5)));
  size_t gone = head(var(u"Gone", kVendor2, Pattern(9, 6)));
  b.Delete(gone);
  head(var(u"Config", kVendor2, Pattern(300, 7)));
  update(timeout, {u"Timeout", gEfiGlobalVariableGuid}, {0x0B, 0x00});
  head(var(u"Old", kVendor1, Pattern(16, 8)));
  head(var(u"Lang", gEfiGlobalVariableGuid, {'f', 'r', 'a'}));
  head(var(u"Wide\u0416", kVendor2, Pattern(20, 9)));
  sim::HeadSpec auth = var(u"AuthVar", kVendor2, Pattern(33, 10));
  auth.Auth = sim::AuthSpec{};
  auth.Auth->Counter = 0x1234;
  size_t authAt = head(auth);
  size_t counter = head(var(u"Counter", kVendor1, {0x01}));
  update(user, {u"UserVarA", kVendor1}, Pattern(100, 11));
  for (uint8_t v = 2; v <= 4; v++) update(counter, {u"Counter", kVendor1}, {v});
  update(boot1, {u"Boot0001", gEfiGlobalVariableGuid}, Pattern(48, 12));
  head(var(u"Boot0002", gEfiGlobalVariableGuid, Pattern(24, 13)));
  (void)authAt;

  f.RecordsEnd = b.FreeOffset();
  f.TableBegin = kAreaSize - 16 * b.GuidCount();
  f.Area = b.Image();
  return f;
}

struct Reading {
  EFI_STATUS Status;
  UINT32 Attributes;
  Bytes Data;
  bool operator==(const Reading &o) const {
    return Status == o.Status && (EFI_ERROR(Status) || (Attributes == o.Attributes && Data == o.Data));
  }
};

std::map<Key, Reading> ReadAll(sim::Machine &m, const std::set<Key> &names) {
  std::map<Key, Reading> out;
  for (const Key &k : names) {
    Reading r{};
    r.Status = m.BootNvram().GetVariable(k.Name, k.Guid, &r.Attributes, &r.Data, 0x2000);
    out[k] = r;
  }
  return out;
}

const Key kNewVar{u"WrittenAfterBoot", kVendor1};
const Key kFiller{u"Filler", kVendor2};
const Bytes kNewValue = {0xAB, 0xCD, 0xEF};

sim::MachineConfig Config(bool backup) {
  sim::MachineConfig c;
  c.AreaSize = kAreaSize;
  c.BackupArea = backup;
  c.Cpus = 1;
  return c;
}

// The flash file: the area, and an erased backup area after it.
Bytes FileOf(const Bytes &area, bool backup) {
  Bytes file = area;
  if (backup) file.insert(file.end(), kAreaSize, 0xFF);
  return file;
}

// The reading of every variable after boot, write, boot.
std::map<Key, Reading> Cycle(const Bytes &area, bool backup, const std::set<Key> &names, std::string *problem) {
  sim::Machine m(Config(backup));
  m.LoadImage(FileOf(area, backup));
  if (m.Boot() != EFI_SUCCESS) *problem = "the first boot failed";
  EFI_STATUS s = m.BootNvram().SetVariable(kNewVar.Name, kNewVar.Guid, kNvBsRt, kNewValue);
  if (problem->empty() && s != EFI_SUCCESS) *problem = "the write after the boot failed";
  // Then values big enough that the store fills up and is rebuilt: the
  // rebuild must carry every variable the reader recovered.
  size_t rebuilds = m.Platform().CountStatusCode(STATUS_STORE_ERASE_TYPE, STATUS_STORE_ERASE_VALUE);
  for (uint8_t i = 0; i < 6 && m.Platform().CountStatusCode(STATUS_STORE_ERASE_TYPE, STATUS_STORE_ERASE_VALUE) == rebuilds;
       i++) {
    s = m.BootNvram().SetVariable(kFiller.Name, kFiller.Guid, kNvBsRt, Pattern(10000, static_cast<uint8_t>(100 + i)));
    if (problem->empty() && s != EFI_SUCCESS) *problem = "a filling write failed: " + std::to_string(s & 0xFF);
  }
  if (problem->empty() && m.Platform().CountStatusCode(STATUS_STORE_ERASE_TYPE, STATUS_STORE_ERASE_VALUE) == rebuilds)
    *problem = "the store was never rebuilt";
  if (m.PowerCycle() != EFI_SUCCESS && problem->empty()) *problem = "the second boot failed";
  std::set<Key> all = names;
  all.insert(kNewVar);
  return ReadAll(m, all);
}

// TRUE when a changed Size of the record at `begin` still describes
// well-formed records all the way to the free space: nothing tells it from a
// real record.
bool SizeChangeIndistinguishable(const Fixture &f, const Bytes &area, size_t begin) {
  auto le16 = [&](size_t o) { return static_cast<size_t>(area[o] | (area[o + 1] << 8)); };
  size_t p = begin;
  for (;;) {
    if (p == f.RecordsEnd) return true;
    if (p + 10 > f.RecordsEnd || std::memcmp(&area[p], "NVAR", 4) != 0) return false;
    size_t size = le16(p + 4);
    if (size < 11 || size > 65534 || p + size > f.RecordsEnd) return false;
    p += size;
  }
}

enum class Change { Zero, Erase, FlipBit };

// The area with a backup area also holds its defaults with erased space
// inside them, so that both layouts of a nested default store are damaged.
void RunMatrix(bool backup, Change change) {
  const Fixture f = BuildFixture(backup);
  std::string problem;
  const std::map<Key, Reading> clean = Cycle(f.Area, backup, f.Names, &problem);
  ASSERT_TRUE(problem.empty()) << problem;
  ASSERT_EQ(clean.at(kNewVar).Data, kNewValue);
  for (const Key &k : f.Names) {
    if (k.Name != u"Gone") ASSERT_EQ(clean.at(k).Status, EFI_SUCCESS) << Narrow(k.Name);
  }

  std::vector<size_t> offsets;
  for (size_t o = f.RecordsBegin; o < f.RecordsEnd; o++) offsets.push_back(o);
  for (size_t o = f.TableBegin; o < kAreaSize; o++) offsets.push_back(o);

  size_t images = 0, indistinguishable = 0, losses = 0;
  std::vector<std::string> reports;
  for (size_t o : offsets) {
    Bytes area = f.Area;
    uint8_t before = area[o];
    switch (change) {
      case Change::Zero: area[o] = 0x00; break;
      case Change::Erase: area[o] = 0xFF; break;
      case Change::FlipBit: area[o] ^= static_cast<uint8_t>(1u << (o % 8)); break;
    }
    if (area[o] == before) continue;  // the change changes nothing
    images++;

    std::set<Key> touched;
    size_t recordBegin = SIZE_MAX;
    if (o >= f.TableBegin) {
      touched = f.ByGuidIndex.at((kAreaSize - 1 - o) / 16);
    } else {
      for (const Fixture::Span &s : f.Records) {
        if (o >= s.Begin && o < s.End) {
          touched = s.Touches;
          recordBegin = s.Begin;
        }
      }
    }
    if (recordBegin != SIZE_MAX && (o - recordBegin == 4 || o - recordBegin == 5) &&
        SizeChangeIndistinguishable(f, area, recordBegin)) {
      indistinguishable++;
      continue;
    }

    std::string problem;
    std::map<Key, Reading> got = Cycle(area, backup, f.Names, &problem);
    std::vector<std::string> lost;
    if (!problem.empty()) lost.push_back(problem);
    if (!(got.at(kNewVar).Status == EFI_SUCCESS && got.at(kNewVar).Data == kNewValue)) lost.push_back("the new variable");
    for (const auto &[k, want] : clean) {
      if (k.Name == kNewVar.Name || touched.count(k)) continue;
      if (!(got.at(k) == want)) lost.push_back(Narrow(k.Name));
    }
    if (lost.empty()) continue;
    losses++;
    if (reports.size() < 12) {
      char head[96];
      std::snprintf(head, sizeof head, "offset 0x%zx (0x%02x -> 0x%02x):", o, before, area[o]);
      std::string line = head;
      for (const std::string &l : lost) line += " " + l;
      reports.push_back(line);
    }
  }
  static const char *const kChangeNames[] = {"set to 0x00", "set to 0xFF", "one bit flipped"};
  std::printf("[damage] %s, every byte %s: %zu images, %zu indistinguishable Size changes, %zu with losses\n",
              backup ? "with backup area" : "single area", kChangeNames[static_cast<int>(change)], images,
              indistinguishable, losses);
  for (const std::string &r : reports) ADD_FAILURE() << r;
  EXPECT_EQ(losses, 0u);
}

// A StdDefaults record that cannot be read is restored from the built-in
// defaults at start-up; every other variable keeps its value, also one that
// has a default. Only a restore the hand-over asks for resets those.
TEST(DamagedDefaults, StartUpRestoresTheContainerAndKeepsEveryVariable) {
  for (bool requested : {false, true}) {
    SCOPED_TRACE(requested ? "restore requested" : "no restore requested");
    Fixture f = BuildFixture(false);
    f.Area[f.RecordsBegin + 1] = 'X';  // the container's signature
    sim::MachineConfig c = Config(false);
    if (requested) c.StoreConfig = STORE_CONFIG_RESTORE_DEFAULTS;
    sim::Machine m(c);
    m.LoadImage(f.Area);
    ASSERT_EQ(m.Boot(), EFI_SUCCESS);
    EXPECT_EQ(m.Platform().CountStatusCode(STATUS_DEFAULTS_REBUILD_TYPE, STATUS_DEFAULTS_REBUILD_VALUE), 1u);
    std::map<Key, Reading> got = ReadAll(m, f.Names);
    Bytes container;
    ASSERT_EQ(m.BootNvram().GetVariable(u"StdDefaults", gDefaultsVariableGuid, nullptr, &container, 0x2000),
              EFI_SUCCESS);
    EXPECT_EQ(container, sim::BuildDefaultStore(sim::ReferenceSetupDefaults()));
    EXPECT_EQ(got.at({u"Setup", gSetupVariableGuid}).Status, EFI_SUCCESS);
    EXPECT_EQ(got.at({u"UserVarB", kVendor1}).Data, Pattern(7, 5));
    EXPECT_EQ(got.at({u"Config", kVendor2}).Data, Pattern(300, 7));
    // Timeout has a default (5) and a value of its own (0x0B).
    EXPECT_EQ(got.at({u"Timeout", gEfiGlobalVariableGuid}).Data, requested ? Bytes({0x05, 0x00}) : Bytes({0x0B, 0x00}));
  }
}

TEST(DamageMatrix, SingleAreaBytesZeroed) { RunMatrix(false, Change::Zero); }
TEST(DamageMatrix, SingleAreaBytesErased) { RunMatrix(false, Change::Erase); }
TEST(DamageMatrix, SingleAreaBitsFlipped) { RunMatrix(false, Change::FlipBit); }
TEST(DamageMatrix, BackupAreaBytesZeroed) { RunMatrix(true, Change::Zero); }
TEST(DamageMatrix, BackupAreaBytesErased) { RunMatrix(true, Change::Erase); }
TEST(DamageMatrix, BackupAreaBitsFlipped) { RunMatrix(true, Change::FlipBit); }

}  // namespace
