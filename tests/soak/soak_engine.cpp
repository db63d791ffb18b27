#include "tests/soak/soak_engine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include "platform/base_lib.h"
#include "sim/flash_chip.h"
#include "sim/machine.h"

namespace soak {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kNv = 0x01, kBs = 0x02, kRt = 0x04, kAppend = 0x40;
constexpr uint64_t kNoRoomLimit = 0x20000;

// ---------------------------------------------------------------------------
// Small helpers.

std::string StatusText(EFI_STATUS s) {
  const char *n = EfiStatusName(s);
  if (n) return n;
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(s));
  return buffer;
}

std::string Printable(const std::u16string &name) {
  std::string out;
  for (char16_t c : name) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      char buffer[12];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
      out += buffer;
    }
  }
  return out;
}

std::string GuidText(const EFI_GUID &g) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buffer;
}

bool SameGuid(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct Key {
  std::u16string Name;
  EFI_GUID Guid{};
  bool operator<(const Key &o) const {
    if (Name != o.Name) return Name < o.Name;
    return std::memcmp(&Guid, &o.Guid, sizeof Guid) < 0;
  }
  bool operator==(const Key &o) const { return Name == o.Name && SameGuid(Guid, o.Guid); }
};

std::string KeyText(const Key &k) { return "\"" + Printable(k.Name) + "\" " + GuidText(k.Guid); }

struct Value {
  uint32_t Attributes = 0;
  Bytes Data;
  bool operator==(const Value &o) const { return Attributes == o.Attributes && Data == o.Data; }
};

std::string ValueText(const std::optional<Value> &v) {
  if (!v) return "absent";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "attrs 0x%x, %zu bytes", v->Attributes, v->Data.size());
  std::string s = buffer;
  if (!v->Data.empty()) {
    // A digest of the data tells two values of one size apart in a report.
    uint32_t h = 2166136261u;
    for (uint8_t b : v->Data) h = (h ^ b) * 16777619u;
    std::snprintf(buffer, sizeof buffer, ", fnv 0x%08x", h);
    s += buffer;
  }
  return s;
}

using Content = std::map<Key, Value>;

// ---------------------------------------------------------------------------
// The reference model. It follows the UEFI variable services as published
// (attribute combinations, delete by size 0 or by no access attributes, the
// append rule, the run-time visibility of variables) and the platform's
// documented rules where UEFI leaves the choice to the platform: a write of
// 64 KiB or more is refused with EFI_OUT_OF_RESOURCES; a variable keeps the
// attributes it was created with (a write with others is refused), and any
// request with boot-service access that would move it between the volatile
// and the non-volatile store is refused, a delete included; at run time only
// non-volatile runtime-access variables can be written and only
// runtime-access variables are seen; QueryVariableInfo reports the space
// that a compaction would leave.

struct Prediction {
  EFI_STATUS Status = EFI_SUCCESS;
  bool Changes = false;            // on success, the key takes NewValue
  std::optional<Value> NewValue;   // nullopt: deleted
  bool MayRunOut = false;          // the store may be too full (see the header)
  bool MustRunOut = false;         // the record cannot exist at all (over 65534 bytes)
  bool NonVolatile = false;        // the store the write goes to
};

class Model {
 public:
  Content Vars;
  bool Runtime = false;
  bool Locked = false;
  // QueryVariableInfo's remaining size of each store without any soak
  // variable in it ([0] volatile, [1] non-volatile).
  uint64_t BaseRemaining[2] = {0, 0};

  std::optional<Value> Find(const Key &k) const {
    auto it = Vars.find(k);
    if (it == Vars.end()) return std::nullopt;
    return it->second;
  }

  // What the services show of a variable in the current phase.
  std::optional<Value> Visible(const Key &k) const {
    auto v = Find(k);
    if (v && Runtime && !(v->Attributes & kRt)) return std::nullopt;
    return v;
  }

  // The bytes a variable takes in a compacted store: a head record of 10
  // header bytes, a one-byte GUID index, the name (one byte per character
  // when every code unit is below 0x100, else UTF-16) with its terminator,
  // and the data. The GUID table entries are counted per store.
  static uint64_t RecordSize(const Key &k, uint64_t dataSize) {
    bool narrow = std::all_of(k.Name.begin(), k.Name.end(), [](char16_t c) { return c < 0x100; });
    uint64_t name = narrow ? k.Name.size() + 1 : 2 * (k.Name.size() + 1);
    return 10 + 1 + name + dataSize;
  }

  // Space the soak variables of one store take after a compaction, leaving
  // out `exclude`.
  uint64_t Used(bool nv, const Key *exclude) const {
    uint64_t used = 0;
    std::set<std::string> guids;
    for (auto &[k, v] : Vars) {
      if (bool(v.Attributes & kNv) != nv || (exclude && k == *exclude)) continue;
      used += RecordSize(k, v.Data.size());
      guids.insert(GuidText(k.Guid));
    }
    return used + 16 * guids.size();
  }
  bool GuidUsed(bool nv, const EFI_GUID &g, const Key *exclude) const {
    for (auto &[k, v] : Vars) {
      if (bool(v.Attributes & kNv) == nv && !(exclude && k == *exclude) && SameGuid(k.Guid, g)) return true;
    }
    return false;
  }

  Prediction PredictSet(const Key &k, uint32_t a, const Bytes &data) const {
    Prediction p;
    const uint64_t n = data.size();
    if ((a & ~0x7Fu) || (a & (kBs | kRt)) == kRt) return Fail(EFI_INVALID_PARAMETER);
    if (Runtime && a != 0 && (!(a & kNv) || !(a & kRt))) return Fail(EFI_INVALID_PARAMETER);
    if (n >= 0x10000) return Fail(EFI_OUT_OF_RESOURCES);
    std::optional<Value> w = Find(k);
    if (w) {
      if (Runtime && !(w->Attributes & kRt)) return Fail(EFI_INVALID_PARAMETER);
      if ((a & kBs) && (a & kNv) != (w->Attributes & kNv)) return Fail(EFI_INVALID_PARAMETER);
    }
    const uint64_t newSize = a ? n : 0;
    const bool del = (!(a & kAppend) && newSize == 0) || !(a & kBs);
    if (del) {
      if (!w) return Fail(EFI_NOT_FOUND);
      if (Runtime && !(w->Attributes & kNv)) return Fail(EFI_INVALID_PARAMETER);
      p.Changes = true;
      p.NewValue = std::nullopt;
      p.NonVolatile = w->Attributes & kNv;
      return p;
    }
    Value v;
    // A write keeps the attributes the variable was created with; other
    // attributes (beyond the append bit) are refused.
    if (w && (a & (kNv | kBs | kRt)) != w->Attributes) return Fail(EFI_INVALID_PARAMETER);
    if (w) {
      v.Attributes = w->Attributes;
      v.Data = (a & kAppend) ? w->Data : Bytes{};
      v.Data.insert(v.Data.end(), data.begin(), data.end());
    } else {
      v.Attributes = a & (kNv | kBs | kRt);
      v.Data = data;
    }
    p.NonVolatile = v.Attributes & kNv;
    p.Changes = true;
    if (w && *w == v) p.Changes = false;
    uint64_t record = RecordSize(k, v.Data.size());
    uint64_t needed = record + (GuidUsed(p.NonVolatile, k.Guid, &k) ? 0 : 16);
    uint64_t used = Used(p.NonVolatile, &k);
    uint64_t base = BaseRemaining[p.NonVolatile];
    // A slack for the store's own rounding (the 10 bytes the space rule
    // keeps free, one more table entry).
    p.MayRunOut = used + needed + 64 > base;
    p.MustRunOut = record > 0xFFFE;
    p.NewValue = v;
    return p;
  }

  void DropVolatile() {
    for (auto it = Vars.begin(); it != Vars.end();) {
      it = (it->second.Attributes & kNv) ? std::next(it) : Vars.erase(it);
    }
  }

 private:
  static Prediction Fail(EFI_STATUS s) {
    Prediction p;
    p.Status = s;
    return p;
  }
};

// ---------------------------------------------------------------------------
// The driver side: a reference machine, reached only through the boot-time
// driver's communication-buffer requests and the platform events.

struct Shape {
  uint32_t AreaSize;
  bool Backup;
};

Shape ShapeFor(const Options &o) {
  std::mt19937_64 r(o.Seed * 0x9E3779B97F4A7C15ull + 7);
  Shape s{o.AreaSize, o.Backup == 1};
  if (s.AreaSize == 0) s.AreaSize = (r() & 1) ? 0x30000 : 0x10000;
  if (o.Backup < 0) s.Backup = (r() >> 8) & 1;
  return s;
}

class Divergence {
 public:
  void Fail(const std::string &what) {
    if (message_.empty()) message_ = what;
  }
  bool Failed() const { return !message_.empty(); }
  const std::string &Message() const { return message_; }

 private:
  std::string message_;
};

// Everything a walk lists: the soak variables (under the soak GUIDs) and
// the platform's own.
struct Listing {
  Content Soak;
  Content Foreign;
};

class Harness {
 public:
  Harness(const Options &options, const std::vector<EFI_GUID> &guids)
      : options_(options), guids_(guids), shape_(ShapeFor(options)) {
    sim::MachineConfig config;
    config.AreaSize = shape_.AreaSize;
    config.BackupArea = shape_.Backup;
    machine_ = std::make_unique<sim::Machine>(config);
  }

  Divergence &D() { return d_; }
  Model &M() { return model_; }
  Result &R() { return result_; }
  sim::Machine &Machine() { return *machine_; }
  const Shape &MachineShape() const { return shape_; }

  bool Start() {
    EFI_STATUS s = machine_->Boot();
    if (s != EFI_SUCCESS) {
      d_.Fail("the first boot fails: " + StatusText(s));
      return false;
    }
    Calibrate();
    RecordForeign();
    return !d_.Failed();
  }

  void Apply(const Op &op, uint64_t index) {
    at_ = index;
    switch (op.What) {
      case Op::Kind::Get:
        DoGet(op);
        break;
      case Op::Kind::Walk:
        DoWalk(op);
        break;
      case Op::Kind::Set:
        DoSet(op);
        break;
      case Op::Kind::SetPowerCut:
        DoPowerCut(op);
        break;
      case Op::Kind::SetFlashFail:
        DoFlashFail(op);
        break;
      case Op::Kind::Query:
        DoQuery(op);
        break;
      case Op::Kind::ReadyToLock:
        DoReadyToLock();
        break;
      case Op::Kind::ExitBootServices:
        DoExitBootServices();
        break;
      case Op::Kind::Reboot:
        DoReboot();
        if (options_.TamperAfterReboot) {
          machine_->BootNvram().SetVariable(u"SoakTamper", guids_[0], kNv | kBs, {0xEE});
        }
        break;
    }
  }

 private:
  std::string Where() const { return "op " + std::to_string(at_) + ": "; }

  // The soak's variables are told from the platform's by their names.
  static bool IsSoakName(const std::u16string &name) { return name.rfind(u"Soak", 0) == 0; }

  // ---- Requests ----
  EFI_STATUS Get(const Key &k, uint64_t room, uint32_t *attributes, Bytes *data) {
    return machine_->BootNvram().GetVariable(k.Name, k.Guid, attributes, data, room);
  }

  // The whole listing; a broken walk is a divergence.
  std::optional<Listing> Walk(uint64_t room) {
    Listing l;
    std::set<Key> seen;
    std::u16string name;
    EFI_GUID guid{};
    for (int step = 0; step < 4096; step++) {
      uint64_t size = 0;
      std::u16string prev = name;
      EFI_GUID prevGuid = guid;
      EFI_STATUS s = machine_->BootNvram().GetNextVariableName(&name, &guid, room, &size);
      if (s == EFI_BUFFER_TOO_SMALL) {
        if (size <= std::max<uint64_t>(room, (prev.size() + 1) * 2)) {
          d_.Fail(Where() + "GetNextVariableName: EFI_BUFFER_TOO_SMALL with a size of " + std::to_string(size) +
                  " for a room of " + std::to_string(room));
          return std::nullopt;
        }
        name = prev;
        guid = prevGuid;
        uint64_t again = 0;
        s = machine_->BootNvram().GetNextVariableName(&name, &guid, size, &again);
        if (s == EFI_SUCCESS && (name.size() + 1) * 2 != size) {
          d_.Fail(Where() + "GetNextVariableName asked for " + std::to_string(size) + " bytes for \"" +
                  Printable(name) + "\"");
          return std::nullopt;
        }
      }
      if (s == EFI_NOT_FOUND) return l;
      if (s != EFI_SUCCESS) {
        d_.Fail(Where() + "GetNextVariableName after \"" + Printable(prev) + "\" fails: " + StatusText(s));
        return std::nullopt;
      }
      Key k{name, guid};
      if (!seen.insert(k).second) {
        d_.Fail(Where() + "the walk lists " + KeyText(k) + " twice");
        return std::nullopt;
      }
      uint32_t attributes = 0;
      Bytes data;
      EFI_STATUS g = Get(k, kNoRoomLimit, &attributes, &data);
      if (g != EFI_SUCCESS) {
        d_.Fail(Where() + "the walk lists " + KeyText(k) + " but GetVariable says " + StatusText(g));
        return std::nullopt;
      }
      (IsSoakName(name) ? l.Soak : l.Foreign)[k] = Value{attributes, data};
    }
    d_.Fail(Where() + "the walk does not end");
    return std::nullopt;
  }

  EFI_STATUS Remaining(bool nv, uint64_t *remaining) {
    uint64_t max = 0, maxVar = 0;
    uint32_t a = (nv ? kNv : 0) | kBs | (model_.Runtime ? kRt : 0);
    return machine_->BootNvram().QueryVariableInfo(a, &max, remaining, &maxVar);
  }

  // The space the platform's own variables leave to the soak's, as it is
  // now: measured after each boot and platform event (ready-to-lock adds
  // variables of the platform) and after an event that may have dropped
  // some of them; between these QueryVariableInfo must follow the model to
  // the byte.
  void Calibrate() {
    for (int nv = 0; nv < 2; nv++) {
      uint64_t remaining = 0;
      EFI_STATUS s = Remaining(nv, &remaining);
      if (s != EFI_SUCCESS) {
        d_.Fail(Where() + "QueryVariableInfo fails: " + StatusText(s));
        return;
      }
      model_.BaseRemaining[nv] = remaining + model_.Used(nv, nullptr);
    }
  }

  // The platform's own variables are recorded on the first walk of each
  // phase (before ready-to-lock, after it, at run time: ready-to-lock
  // publishes the memory-overwrite variables) and must read the same on
  // every later one.
  int Phase() const { return model_.Runtime ? 2 : model_.Locked ? 1 : 0; }
  void RecordForeign() {
    if (foreign_.count(Phase())) return;
    auto l = Walk(1024);
    if (l) foreign_[Phase()] = l->Foreign;
  }

  // Compares a listing with the model; `allowLoss` lets variables of the
  // non-volatile store (soak and platform ones) be absent instead of
  // unchanged.
  void CheckListing(const Listing &l, const std::string &when) {
    std::set<Key> keys;
    for (auto &[k, v] : l.Soak) keys.insert(k);
    for (auto &[k, v] : model_.Vars) keys.insert(k);
    for (const Key &k : keys) {
      std::optional<Value> want = model_.Visible(k);
      auto it = l.Soak.find(k);
      std::optional<Value> got = it == l.Soak.end() ? std::nullopt : std::optional<Value>(it->second);
      if (want != got) {
        d_.Fail(Where() + when + KeyText(k) + " is " + ValueText(got) + ", the model has " + ValueText(want));
        return;
      }
    }
    auto f = foreign_.find(Phase());
    if (f == foreign_.end()) {
      foreign_[Phase()] = l.Foreign;
      return;
    }
    if (f->second != l.Foreign) {
      std::set<Key> all;
      for (auto &[k, v] : l.Foreign) all.insert(k);
      for (auto &[k, v] : f->second) all.insert(k);
      for (const Key &k : all) {
        auto a = f->second.find(k);
        auto b = l.Foreign.find(k);
        std::optional<Value> was = a == f->second.end() ? std::nullopt : std::optional<Value>(a->second);
        std::optional<Value> now = b == l.Foreign.end() ? std::nullopt : std::optional<Value>(b->second);
        if (was != now) {
          d_.Fail(Where() + when + "the platform's variable " + KeyText(k) + " is " + ValueText(now) + ", was " +
                  ValueText(was));
          return;
        }
      }
    }
  }

  // Takes the driver's state into the model after an operation whose
  // outcome the model leaves open: `touched` may hold any value of
  // `choices`; other variables of the non-volatile store (soak and platform
  // ones alike) must be unchanged, or may be absent when `nvLoss`; those of
  // the store `emergencyNv` names may all be gone at once (the emergency
  // rebuild keeps no soak variable).
  void Reconcile(const Key &touched, const std::vector<std::optional<Value>> &choices, bool nvLoss,
                 std::optional<bool> emergencyStore, const std::string &what) {
    std::vector<std::optional<Value>> allowed = choices;
    if (model_.Runtime && (nvLoss || emergencyStore)) {
      // At run time a listing hides the variables without runtime access,
      // so a loss among them would go unseen: a reboot shows them all.
      result_.Reboots++;
      EFI_STATUS b = machine_->PowerCycle();
      model_.Runtime = model_.Locked = false;
      model_.DropVolatile();
      for (auto &c : allowed) {
        if (c && !(c->Attributes & kNv)) c.reset();
      }
      if (b != EFI_SUCCESS) {
        d_.Fail(Where() + what + ": the reboot fails: " + StatusText(b));
        return;
      }
      foreignBeforeCut_ = LastForeignNv();
      foreign_.clear();
      foreign_[0] = foreignBeforeCut_;
      lenientForeign_ = true;
    }
    auto l = Walk(1024);
    if (!l) return;
    auto got = [&](const Key &k) {
      auto it = l->Soak.find(k);
      return it == l->Soak.end() ? std::nullopt : std::optional<Value>(it->second);
    };
    // The touched variable.
    std::optional<Value> t = got(touched);
    std::optional<Value> hidden;  // a run-time listing does not show a non-runtime value
    bool ok = false;
    for (const auto &c : allowed) {
      std::optional<Value> shown = c && model_.Runtime && !(c->Attributes & kRt) ? std::nullopt : c;
      if (shown == t) {
        ok = true;
        hidden = c;
        break;
      }
    }
    if (!ok) {
      std::string text;
      for (const auto &c : allowed) text += (text.empty() ? "" : " or ") + ValueText(c);
      d_.Fail(Where() + what + ": " + KeyText(touched) + " is " + ValueText(t) + ", allowed: " + text);
      return;
    }
    if (hidden) {
      model_.Vars[touched] = *hidden;
    } else {
      model_.Vars.erase(touched);
    }
    // The others.
    bool dropped = false, kept = false;
    std::vector<Key> lost;
    for (auto &[k, v] : model_.Vars) {
      if (k == touched) continue;
      std::optional<Value> want = model_.Visible(k);
      std::optional<Value> g = got(k);
      if (g == want) {
        if (emergencyStore && bool(v.Attributes & kNv) == *emergencyStore && want) kept = true;
        continue;
      }
      bool nv = v.Attributes & kNv;
      bool emergency = emergencyStore && nv == *emergencyStore;
      if (!g && ((nv && nvLoss) || emergency)) {
        if (emergency) dropped = true;
        lost.push_back(k);
        continue;
      }
      d_.Fail(Where() + what + ": " + KeyText(k) + " is " + ValueText(g) + ", the model has " + ValueText(want));
      return;
    }
    for (auto &[k, v] : l->Soak) {
      if (!model_.Vars.count(k)) {
        d_.Fail(Where() + what + ": " + KeyText(k) + " appears with " + ValueText(v));
        return;
      }
    }
    if (dropped && kept && !nvLoss) {
      d_.Fail(Where() + what + ": the rebuild dropped some soak variables of the store and kept others");
      return;
    }
    if (dropped) result_.EmergencyRebuilds++;
    if (!lost.empty() && nvLoss) result_.InPlaceLosses += lost.size();
    for (const Key &k : lost) model_.Vars.erase(k);
    // The platform's own variables: unchanged, or (after a loss) absent.
    auto f = foreign_.find(Phase());
    bool mayLose = nvLoss || emergencyStore.has_value();
    if (f != foreign_.end()) {
      for (auto &[k, v] : f->second) {
        auto b = l->Foreign.find(k);
        if (b != l->Foreign.end() && b->second == v) continue;
        if (b == l->Foreign.end() && mayLose) continue;
        d_.Fail(Where() + what + ": the platform's variable " + KeyText(k) + " is " +
                ValueText(b == l->Foreign.end() ? std::nullopt : std::optional<Value>(b->second)) + ", was " +
                ValueText(v));
        return;
      }
      for (auto &[k, v] : l->Foreign) {
        if (!f->second.count(k) && !mayLose && !lenientForeign_) {
          d_.Fail(Where() + what + ": the platform's variable " + KeyText(k) + " appears");
          return;
        }
      }
    }
    const bool foreignChanged = f != foreign_.end() && f->second != l->Foreign;
    if (lenientForeign_) {
      lenientForeign_ = false;
      foreign_.clear();
      foreign_[0] = l->Foreign;
    }
    if (mayLose && (!lost.empty() || dropped || foreignChanged)) {
      foreign_.clear();
      RecordForeign();
    }
    Calibrate();
  }

  // ---- Operations ----
  void DoGet(const Op &op) {
    result_.Gets++;
    Key k{op.Name, op.Guid};
    std::optional<Value> want = model_.Visible(k);
    uint32_t attributes = 0xFFFFFFFF;
    Bytes data;
    EFI_STATUS s = Get(k, op.Room, &attributes, &data);
    if (!want) {
      if (s != EFI_NOT_FOUND) d_.Fail(Where() + "GetVariable of absent " + KeyText(k) + " says " + StatusText(s));
      return;
    }
    if (op.Room < want->Data.size()) {
      if (s != EFI_BUFFER_TOO_SMALL || data.size() != want->Data.size() || attributes != want->Attributes) {
        d_.Fail(Where() + "GetVariable of " + KeyText(k) + " with room " + std::to_string(op.Room) + " says " +
                StatusText(s) + ", size " + std::to_string(data.size()) + "; the model has " + ValueText(want));
      }
      return;
    }
    if (s != EFI_SUCCESS || Value{attributes, data} != *want) {
      d_.Fail(Where() + "GetVariable of " + KeyText(k) + " says " + StatusText(s) + " with " +
              ValueText(Value{attributes, data}) + "; the model has " + ValueText(want));
    }
  }

  void DoWalk(const Op &op) {
    result_.Walks++;
    auto l = Walk(op.Room);
    if (l) CheckListing(*l, "walk: ");
  }

  // Reads the touched variable back after a write the model predicted.
  void CheckKey(const Key &k, const std::string &what) {
    std::optional<Value> want = model_.Visible(k);
    uint32_t attributes = 0;
    Bytes data;
    EFI_STATUS s = Get(k, kNoRoomLimit, &attributes, &data);
    std::optional<Value> got;
    if (s == EFI_SUCCESS) {
      got = Value{attributes, data};
    } else if (s != EFI_NOT_FOUND) {
      d_.Fail(Where() + what + ": GetVariable of " + KeyText(k) + " says " + StatusText(s));
      return;
    }
    if (got != want) {
      d_.Fail(Where() + what + ": " + KeyText(k) + " reads " + ValueText(got) + ", the model has " + ValueText(want));
    }
  }

  // A SetVariable whose result the model fully predicts, except for a full
  // store.
  void DoSet(const Op &op) {
    result_.Sets++;
    Key k{op.Name, op.Guid};
    Prediction p = model_.PredictSet(k, op.Attributes, op.Data);
    EFI_STATUS s = machine_->BootNvram().SetVariable(op.Name, op.Guid, op.Attributes, op.Data);
    JudgeSet(k, p, s, "SetVariable");
  }

  void JudgeSet(const Key &k, const Prediction &p, EFI_STATUS s, const std::string &what) {
    if (p.Status != EFI_SUCCESS) {
      if (s != p.Status) {
        d_.Fail(Where() + what + " of " + KeyText(k) + " says " + StatusText(s) + ", the model " +
                StatusText(p.Status));
        return;
      }
      CheckKey(k, what);
      return;
    }
    if (s == EFI_OUT_OF_RESOURCES) {
      result_.OutOfResources++;
      if (!p.MayRunOut && !p.MustRunOut) {
        uint64_t remaining = 0;
        Remaining(p.NonVolatile, &remaining);
        d_.Fail(Where() + what + " of " + KeyText(k) + " (" + ValueText(p.NewValue) +
                ") is refused with EFI_OUT_OF_RESOURCES, but QueryVariableInfo leaves " + std::to_string(remaining) +
                " bytes and the model's store is far from full");
        return;
      }
      CheckKey(k, what);
      return;
    }
    if (p.MustRunOut) {
      d_.Fail(Where() + what + " of " + KeyText(k) + " says " + StatusText(s) + " for a record of more than 65534 bytes");
      return;
    }
    if (s != EFI_SUCCESS) {
      d_.Fail(Where() + what + " of " + KeyText(k) + " says " + StatusText(s) + ", the model EFI_SUCCESS");
      return;
    }
    if (p.Changes) {
      if (p.NewValue) {
        model_.Vars[k] = *p.NewValue;
      } else {
        model_.Vars.erase(k);
      }
    }
    if (p.MayRunOut && p.Changes && p.NewValue) {
      // The store was full: the write may have taken the emergency rebuild.
      Reconcile(k, {p.NewValue}, false, p.NonVolatile, what + " into a full store");
      return;
    }
    CheckKey(k, what);
  }

  void DoPowerCut(const Op &op) {
    result_.Sets++;
    result_.PowerCuts++;
    Key k{op.Name, op.Guid};
    Prediction p = model_.PredictSet(k, op.Attributes, op.Data);
    std::optional<Value> before = model_.Find(k);
    sim::FlashChip &chip = machine_->Flash();
    const uint64_t erasedBefore = chip.Stats().BlocksErased;
    chip.CutPowerAt(chip.MutatingOps() + op.CutAt, op.TearSeed);
    EFI_STATUS s = machine_->BootNvram().SetVariable(op.Name, op.Guid, op.Attributes, op.Data);
    const bool fired = chip.PowerLost();
    const bool erased = chip.Stats().BlocksErased > erasedBefore;
    if (!fired) {
      // The write needed fewer flash operations: it ran as a plain write,
      // and the power cycle is an ordinary reboot.
      chip.ClearFaults();
      JudgeSet(k, p, s, "SetVariable (the cut did not fire)");
      if (d_.Failed()) return;
      DoReboot();
      return;
    }
    result_.CutsThatFired++;
    EFI_STATUS booted = machine_->PowerCycle();
    result_.Reboots++;
    model_.Runtime = model_.Locked = false;
    model_.DropVolatile();
    if (booted != EFI_SUCCESS) {
      d_.Fail(Where() + "after a power cut the driver does not start: " + StatusText(booted));
      return;
    }
    // The platform's variables as the last boot left them, checked by
    // Reconcile (which lets them go missing only where soak variables may).
    foreignBeforeCut_ = LastForeignNv();
    foreign_.clear();
    foreign_[0] = foreignBeforeCut_;
    lenientForeign_ = true;
    std::vector<std::optional<Value>> choices{before};
    if (p.Status == EFI_SUCCESS && p.Changes && !p.MustRunOut) choices.push_back(p.NewValue);
    // A volatile variable is gone after any reboot.
    for (auto &c : choices) {
      if (c && !(c->Attributes & kNv)) c.reset();
    }
    const bool inPlace = !shape_.Backup && erased;
    if (inPlace) choices.push_back(std::nullopt);  // the touched variable too, when not yet rewritten
    std::optional<bool> emergency;
    if (p.MayRunOut && p.NonVolatile) emergency = true;
    Reconcile(k, choices, inPlace, emergency, "after a power cut in SetVariable of " + KeyText(k));
  }

  void DoFlashFail(const Op &op) {
    result_.Sets++;
    result_.FlashFailures++;
    Key k{op.Name, op.Guid};
    Prediction p = model_.PredictSet(k, op.Attributes, op.Data);
    std::optional<Value> before = model_.Find(k);
    sim::FlashChip &chip = machine_->Flash();
    const uint64_t erasedBefore = chip.Stats().BlocksErased;
    if (op.FailErase) {
      chip.FailErase(chip.Stats().Erases + op.FailAt);
    } else {
      chip.FailProgram(chip.Stats().Programs + op.FailAt, op.FailPrefix);
    }
    EFI_STATUS s = machine_->BootNvram().SetVariable(op.Name, op.Guid, op.Attributes, op.Data);
    chip.ClearFaults();
    if (p.Status != EFI_SUCCESS || s == EFI_SUCCESS || s == EFI_OUT_OF_RESOURCES) {
      JudgeSet(k, p, s, op.FailErase ? "SetVariable with a failing erase" : "SetVariable with a failing program");
      return;
    }
    // A failure reported as an error: the variable holds its old or its new value.
    result_.FailuresReported++;
    std::vector<std::optional<Value>> choices{before};
    if (p.Changes && !p.MustRunOut) choices.push_back(p.NewValue);
    std::optional<bool> emergency;
    if (p.MayRunOut) emergency = p.NonVolatile;
    // Without a backup area a rebuild erases the only copy and rewrites it
    // record by record; a program that fails on the way ends the rewrite,
    // and the variables not rewritten yet are gone, as at a power cut.
    const bool inPlace = !shape_.Backup && chip.Stats().BlocksErased > erasedBefore;
    if (inPlace) choices.push_back(std::nullopt);
    Reconcile(k, choices, inPlace, emergency, "after " + StatusText(s) + " from a SetVariable with a failing flash operation");
  }

  void DoQuery(const Op &op) {
    result_.Queries++;
    uint64_t max = 0, remaining = 0, maxVar = 0;
    uint32_t a = op.Attributes;
    EFI_STATUS s = machine_->BootNvram().QueryVariableInfo(a, &max, &remaining, &maxVar);
    bool valid = a != 0 && !(a & ~0x7Fu) && a != kNv && (a & (kBs | kRt)) != kRt;
    if (!valid) {
      if (s != EFI_INVALID_PARAMETER) {
        d_.Fail(Where() + "QueryVariableInfo(0x" + std::to_string(a) + ") says " + StatusText(s));
      }
      return;
    }
    if (s != EFI_SUCCESS) {
      d_.Fail(Where() + "QueryVariableInfo(" + std::to_string(a) + ") says " + StatusText(s));
      return;
    }
    bool nv = a & kNv;
    uint64_t size = nv ? shape_.AreaSize : 0x10000;
    uint64_t want = model_.BaseRemaining[nv] - model_.Used(nv, nullptr);
    uint64_t wantMaxVar = std::min<uint64_t>(want, 0xFFFF);
    wantMaxVar = wantMaxVar > 26 ? wantMaxVar - 26 : 0;
    if (max != size || remaining != want || maxVar != wantMaxVar) {
      d_.Fail(Where() + "QueryVariableInfo(" + std::to_string(a) + ") reports storage " + std::to_string(max) +
              ", remaining " + std::to_string(remaining) + ", largest variable " + std::to_string(maxVar) +
              "; the model: " + std::to_string(size) + ", " + std::to_string(want) + ", " +
              std::to_string(wantMaxVar));
    }
  }

  void DoReadyToLock() {
    // Ready-to-lock writes the platform's memory-overwrite variables; in a
    // nearly full store that small write may take the emergency rebuild,
    // which keeps no soak variable.
    const bool nearlyFull = model_.Used(true, nullptr) + 1024 > model_.BaseRemaining[1];
    EFI_STATUS s = machine_->ReadyToLock();
    if (s != EFI_SUCCESS) d_.Fail(Where() + "ready-to-lock fails: " + StatusText(s));
    model_.Locked = true;
    if (nearlyFull) {
      Reconcile(Key{}, {std::nullopt}, false, true, "ready-to-lock in a nearly full store");
      if (d_.Failed()) return;
    }
    RecordForeign();
    Calibrate();
  }

  void DoExitBootServices() {
    EFI_STATUS s = machine_->ExitBootServices();
    if (s != EFI_SUCCESS) d_.Fail(Where() + "exit-boot-services fails: " + StatusText(s));
    model_.Runtime = true;
    RecordForeign();
    Calibrate();
  }

  void DoReboot() {
    result_.Reboots++;
    EFI_STATUS s = machine_->PowerCycle();
    model_.Runtime = model_.Locked = false;
    model_.DropVolatile();
    if (s != EFI_SUCCESS) {
      d_.Fail(Where() + "the reboot fails: " + StatusText(s));
      return;
    }
    NewBoot();
    auto l = Walk(1024);
    if (l) CheckListing(*l, "after a reboot: ");
  }

  // A boot keeps the platform's non-volatile variables of the last phase
  // seen (ready-to-lock creates some) and starts the phases afresh.
  Content LastForeignNv() const {
    Content kept;
    for (int phase = 2; phase >= 0; phase--) {
      auto f = foreign_.find(phase);
      if (f == foreign_.end()) continue;
      for (auto &[k, v] : f->second) {
        if (v.Attributes & kNv) kept[k] = v;
      }
      break;
    }
    return kept;
  }

  void NewBoot() {
    Content kept = LastForeignNv();
    foreign_.clear();
    auto l = Walk(1024);
    if (!l) return;
    for (auto &[k, v] : kept) {
      auto it = l->Foreign.find(k);
      if (it == l->Foreign.end() || !(it->second == v)) {
        d_.Fail(Where() + "after a reboot the platform's variable " + KeyText(k) + " is " +
                ValueText(it == l->Foreign.end() ? std::nullopt : std::optional<Value>(it->second)) + ", was " +
                ValueText(v));
        return;
      }
    }
    foreign_[0] = l->Foreign;
    Calibrate();
  }

  Options options_;
  std::vector<EFI_GUID> guids_;
  Shape shape_;
  std::unique_ptr<sim::Machine> machine_;
  Model model_;
  Divergence d_;
  Result result_;
  std::map<int, Content> foreign_;
  Content foreignBeforeCut_;
  bool lenientForeign_ = false;  // Reconcile: volatile platform variables may appear (after a boot)
  uint64_t at_ = 0;
};

// ---------------------------------------------------------------------------
// The generator: names from a small pool (so that writes meet existing
// variables), three GUIDs of the run's own, sizes from a few bytes to past
// the 64 KiB limit.

class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {
    for (int i = 0; i < 3; i++) {
      EFI_GUID g;
      uint8_t *b = reinterpret_cast<uint8_t *>(&g);
      for (size_t j = 0; j < sizeof g; j++) b[j] = static_cast<uint8_t>(rng_());
      guids_.push_back(g);
    }
    for (int i = 0; i < 24; i++) names_.push_back(RandomName());
  }
  const std::vector<EFI_GUID> &Guids() const { return guids_; }

  Op Next(const Model &m) {
    uint64_t roll = Below(1000);
    Op op;
    if (roll < 140) {
      op.What = Op::Kind::Get;
      PickKey(m, &op);
      op.Room = PickRoom(m, op);
    } else if (roll < 170) {
      op.What = Op::Kind::Walk;
      op.Room = Below(4) == 0 ? 2 + 2 * Below(12) : 1024;
    } else if (roll < 820) {
      op.What = Op::Kind::Set;
      PickSet(m, &op);
    } else if (roll < 870) {
      op.What = Op::Kind::SetPowerCut;
      PickSet(m, &op);
      // A plain write is two or three flash operations (record, signature,
      // link); a rebuild is dozens.
      uint64_t r = Below(10);
      op.CutAt = 1 + (r < 7 ? Below(3) : r < 9 ? Below(16) : Below(200));
      op.TearSeed = rng_();
    } else if (roll < 900) {
      op.What = Op::Kind::SetFlashFail;
      PickSet(m, &op);
      op.FailErase = Below(4) == 0;
      op.FailAt = 1 + Below(4);
      op.FailPrefix = Below(2) ? 0 : Below(64);
    } else if (roll < 940) {
      op.What = Op::Kind::Query;
      static const uint32_t kAttrs[] = {kNv | kBs, kNv | kBs | kRt, kBs, kBs | kRt, 0, kNv, kRt, 0x80};
      op.Attributes = kAttrs[Below(8)];
      if (m.Runtime && Below(2)) op.Attributes |= kRt;
    } else if (roll < 955 && !m.Locked) {
      op.What = Op::Kind::ReadyToLock;
    } else if (roll < 970 && m.Locked && !m.Runtime) {
      op.What = Op::Kind::ExitBootServices;
    } else if (roll < 985) {
      op.What = Op::Kind::Reboot;
    } else {
      op.What = Op::Kind::Walk;
      op.Room = 1024;
    }
    return op;
  }

 private:
  uint64_t Below(uint64_t n) { return n ? rng_() % n : 0; }

  std::u16string RandomName() {
    std::u16string n = u"Soak";
    uint64_t len = Below(8) == 0 ? 20 + Below(100) : 1 + Below(10);
    bool wide = Below(5) == 0;
    for (uint64_t i = 0; i < len; i++) {
      uint64_t r = Below(10);
      if (wide && r == 0) {
        n.push_back(static_cast<char16_t>(0x100 + Below(0x2F00)));
      } else if (r == 1) {
        n.push_back(static_cast<char16_t>(0xA0 + Below(0x60)));  // below 0x100: stored one byte each
      } else {
        static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
        n.push_back(static_cast<char16_t>(kChars[Below(sizeof kChars - 1)]));
      }
    }
    return n;
  }

  void PickKey(const Model &m, Op *op) {
    if (!m.Vars.empty() && Below(3) != 0) {
      auto it = m.Vars.begin();
      std::advance(it, static_cast<long>(Below(m.Vars.size())));
      op->Name = it->first.Name;
      op->Guid = it->first.Guid;
      return;
    }
    op->Name = names_[Below(names_.size())];
    op->Guid = guids_[Below(guids_.size())];
  }

  uint64_t PickRoom(const Model &m, const Op &op) {
    auto v = m.Visible(Key{op.Name, op.Guid});
    uint64_t size = v ? v->Data.size() : 16;
    switch (Below(5)) {
      case 0:
        return 0;
      case 1:
        return size ? size - 1 : 0;
      case 2:
        return size;
      default:
        return size + Below(64);
    }
  }

  uint64_t PickSize() {
    uint64_t r = Below(100);
    if (r < 55) return 1 + Below(64);
    if (r < 80) return 65 + Below(2000);
    if (r < 94) return 2048 + Below(14000);
    if (r < 98) return 16000 + Below(0x10000 - 16000);
    return 0xFFE0 + Below(64);  // around the limit of one record
  }

  Bytes RandomData(uint64_t n) {
    Bytes d(n);
    uint8_t fill = static_cast<uint8_t>(rng_());
    for (uint64_t i = 0; i < n; i++) d[i] = Below(4) ? static_cast<uint8_t>(fill + i) : static_cast<uint8_t>(rng_());
    return d;
  }

  void PickSet(const Model &m, Op *op) {
    PickKey(m, op);
    auto w = m.Find(Key{op->Name, op->Guid});
    // At run time most writes are the ones the phase allows.
    static const uint32_t kCreate[] = {kNv | kBs, kNv | kBs | kRt, kBs, kBs | kRt};
    uint64_t kind = Below(100);
    if (w && kind < 45) {  // update with the variable's attributes
      op->Attributes = w->Attributes;
      op->Data = RandomData(PickSize());
    } else if (w && kind < 60) {  // append
      op->Attributes = w->Attributes | kAppend;
      op->Data = RandomData(Below(3) == 0 ? 0 : PickSize() / 4 + 1);
    } else if (w && kind < 75) {  // delete, by size 0 or by no access attributes
      switch (Below(3)) {
        case 0:
          op->Attributes = w->Attributes;
          break;
        case 1:
          op->Attributes = 0;
          break;
        default:
          op->Attributes = 0;
          op->Data = RandomData(1 + Below(8));
          break;
      }
    } else if (w && kind < 80) {  // a write that would move it to the other store
      op->Attributes = (w->Attributes ^ kNv) | kBs;
      op->Data = RandomData(1 + Below(32));
    } else if (kind < 95) {  // create (or update, when it exists under the other attributes)
      op->Attributes = kCreate[Below(4)];
      if (m.Runtime && Below(4) != 0) op->Attributes = kNv | kBs | kRt;
      if (Below(6) == 0) op->Attributes |= kAppend;
      op->Data = RandomData(PickSize());
    } else {  // malformed attributes, or a delete of a variable that may not exist
      static const uint32_t kOdd[] = {kRt, kNv | kRt, 0x100, 0, kNv};
      op->Attributes = kOdd[Below(5)];
      op->Data = op->Attributes == 0 ? Bytes{} : RandomData(1 + Below(16));
    }
  }

  std::mt19937_64 rng_;
  std::vector<EFI_GUID> guids_;
  std::vector<std::u16string> names_;
};

// Runs ops on a fresh machine. Generated ops are appended to *ops when gen
// is given (and ops->size() < total).
Result RunSequence(const Options &options, const std::vector<EFI_GUID> &guids, std::vector<Op> *ops,
                   Generator *gen, uint64_t total) {
  Harness h(options, guids);
  auto finish = [&](Result r) {
    r.MaxBlockErases = h.Machine().Flash().MaxBlockWear();
    r.FlashPhysicsViolations = h.Machine().Flash().ProgramViolations() + h.Machine().Flash().EraseViolations();
    return r;
  };
  if (!h.Start()) {
    Result r = h.R();
    r.Diverged = true;
    r.Divergence = h.D().Message();
    return finish(r);
  }
  uint64_t count = gen ? total : ops->size();
  for (uint64_t i = 0; i < count; i++) {
    if (gen) ops->push_back(gen->Next(h.M()));
    h.Apply((*ops)[i], i);
    if (h.D().Failed()) {
      Result r = h.R();
      r.Diverged = true;
      r.OpsRun = i;
      r.Divergence = h.D().Message() + "\n  operation: " + Describe((*ops)[i]);
      if (gen) ops->resize(i + 1);
      return finish(r);
    }
    if (options.ProgressEvery && (i + 1) % options.ProgressEvery == 0) {
      std::printf("[soak] seed %llu: %llu operations\n", (unsigned long long)options.Seed,
                  (unsigned long long)(i + 1));
      std::fflush(stdout);
    }
  }
  Result r = h.R();
  r.OpsRun = count;
  return finish(r);
}

std::vector<Op> Shrink(const Options &options, const std::vector<EFI_GUID> &guids, std::vector<Op> ops,
                       std::string *divergence) {
  uint64_t budget = options.ShrinkBudget;
  // A candidate that diverges replaces the sequence, cut right after the
  // operation where it diverged (its shortest failing prefix).
  auto tryCandidate = [&](std::vector<Op> candidate) {
    if (budget == 0) return false;
    budget--;
    Result r = RunSequence(options, guids, &candidate, nullptr, 0);
    if (!r.Diverged) return false;
    candidate.resize(std::min<size_t>(candidate.size(), r.OpsRun + 1));
    ops = candidate;
    *divergence = r.Divergence;
    return true;
  };
  // Drop chunks of operations, halving the chunk size down to single
  // operations; the last operation (where the divergence shows) stays.
  for (size_t chunk = std::max<size_t>(1, ops.size() / 2); budget > 0; chunk /= 2) {
    for (size_t start = 0; start + 1 < ops.size() && budget > 0;) {
      size_t end = std::min(ops.size() - 1, start + chunk);
      std::vector<Op> candidate(ops.begin(), ops.begin() + static_cast<long>(start));
      candidate.insert(candidate.end(), ops.begin() + static_cast<long>(end), ops.end());
      if (!tryCandidate(candidate)) start = end;
    }
    if (chunk == 1) break;
  }
  return ops;
}

}  // namespace

std::string Describe(const Op &op) {
  std::ostringstream o;
  auto key = [&] { o << " \"" << Printable(op.Name) << "\" " << GuidText(op.Guid); };
  auto set = [&] {
    key();
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, " attrs 0x%x", op.Attributes);
    o << buffer << ", " << op.Data.size() << " bytes";
  };
  switch (op.What) {
    case Op::Kind::Get:
      o << "GetVariable";
      key();
      o << " room " << op.Room;
      break;
    case Op::Kind::Walk:
      o << "GetNextVariableName walk, name room " << op.Room;
      break;
    case Op::Kind::Set:
      o << "SetVariable";
      set();
      break;
    case Op::Kind::SetPowerCut:
      o << "SetVariable";
      set();
      o << ", power cut at its flash operation " << op.CutAt << " (tear seed " << op.TearSeed << ")";
      break;
    case Op::Kind::SetFlashFail:
      o << "SetVariable";
      set();
      o << ", its " << (op.FailErase ? "erase " : "program ") << op.FailAt << " fails";
      if (!op.FailErase) o << " after " << op.FailPrefix << " bytes";
      break;
    case Op::Kind::Query:
      o << "QueryVariableInfo attrs 0x" << std::hex << op.Attributes;
      break;
    case Op::Kind::ReadyToLock:
      o << "ready-to-lock";
      break;
    case Op::Kind::ExitBootServices:
      o << "exit-boot-services";
      break;
    case Op::Kind::Reboot:
      o << "reboot";
      break;
  }
  return o.str();
}

std::string Result::Summary() const {
  std::ostringstream o;
  o << OpsRun << " operations: " << Sets << " writes (" << OutOfResources << " refused for space, " << EmergencyRebuilds
    << " emergency rebuilds), " << PowerCuts << " power cuts (" << CutsThatFired << " fired, " << InPlaceLosses
    << " in-place losses), " << FlashFailures << " flash failures (" << FailuresReported << " reported), " << Gets
    << " reads, " << Walks << " walks, " << Queries << " queries, " << Reboots << " reboots; most-erased block "
    << MaxBlockErases << " erases; flash physics violations " << FlashPhysicsViolations;
  return o.str();
}

Result Run(const Options &options) {
  Generator gen(options.Seed);
  std::vector<Op> ops;
  Result r = RunSequence(options, gen.Guids(), &ops, &gen, options.Ops);
  if (!r.Diverged) return r;
  r.ShrunkDivergence = r.Divergence;
  r.Shrunk = Shrink(options, gen.Guids(), ops, &r.ShrunkDivergence);
  return r;
}

Result Replay(const Options &options, const std::vector<Op> &ops) {
  Generator gen(options.Seed);
  std::vector<Op> copy = ops;
  return RunSequence(options, gen.Guids(), &copy, nullptr, 0);
}

}  // namespace soak
