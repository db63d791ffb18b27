// What a booted varstore_mm shows through its variable services, as the
// boot-image fuzzers compare it before and after a boot or a write: every
// listed variable with its attributes and data.
//
// Reading as a caller does it also checks the read path itself: an
// enumeration ends, lists no name twice and lists only variables that
// GetVariable then reads (the size query answered with EFI_BUFFER_TOO_SMALL
// and the size, then the read with the same size). A record whose data cannot
// be located (an extended header claiming more than the record holds) may be
// listed and answer EFI_ABORTED: it is listed as unreadable, and a later loss
// of it is no loss.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "startup/variable_services.h"
#include "store/variable_read.h"

namespace fuzzsnap {

// Reports a broken invariant with the variable it concerns, then stops.
[[noreturn]] inline void Fail(const char *what, const std::u16string &name = u"", uint64_t a = 0, uint64_t b = 0) {
  std::string ascii;
  for (char16_t c : name) ascii.push_back(c < 0x80 && c >= 0x20 ? char(c) : '?');
  std::fprintf(stderr, "fuzz invariant: %s [name \"%s\"] %#llx %#llx\n", what, ascii.c_str(), (unsigned long long)a,
               (unsigned long long)b);
  __builtin_trap();
}

using Key = std::pair<std::u16string, std::string>;  // name, GUID bytes

inline Key MakeKey(const std::u16string &name, const EFI_GUID &guid) {
  return {name, std::string(reinterpret_cast<const char *>(&guid), sizeof guid)};
}
inline EFI_GUID GuidOf(const Key &key) {
  EFI_GUID g;
  std::memcpy(&g, key.second.data(), sizeof g);
  return g;
}
inline bool SameGuid(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// GetVariable as a caller does it: ask for the size, then read. Returns the
// final status; data and attributes on success.
inline EFI_STATUS Read(const std::u16string &name, const EFI_GUID &guid, uint32_t *attributes,
                       std::vector<uint8_t> *data) {
  UINTN size = 0;
  uint32_t attr = 0;
  EFI_STATUS s = SmmGetVariable(reinterpret_cast<const CHAR16 *>(name.c_str()), &guid, &attr, &size, nullptr);
  if (s == EFI_SUCCESS && size == 0) {
    data->clear();
    *attributes = attr;
    return s;
  }
  if (s != EFI_BUFFER_TOO_SMALL) return s;
  if (size == 0 || size > 0x20000) Fail("implausible data size", name, size);
  data->assign(size, 0);
  UINTN room = size;
  s = SmmGetVariable(reinterpret_cast<const CHAR16 *>(name.c_str()), &guid, &attr, &room, data->data());
  if (s == EFI_SUCCESS && room != size) Fail("data size changed between two reads", name, size, room);
  *attributes = attr;
  return s;
}

struct Value {
  uint32_t Attributes = 0;
  std::vector<uint8_t> Data;
};

struct Snapshot {
  std::map<Key, Value> Readable;  // in enumeration order of keys, not of the store
  std::set<Key> Unreadable;       // listed, answered EFI_ABORTED
  std::vector<Key> Order;         // readable ones in the order listed
};

// Every record has a 10-byte header: the main store (at most 128 KiB, its
// default stores inside it) and the 64 KiB volatile store list fewer names.
constexpr int kMaxEnumerated = 0x30000 / 10;

inline Snapshot Take() {
  Snapshot snap;
  std::set<Key> seen;
  std::vector<CHAR16> name(1, 0);
  EFI_GUID guid{};
  for (int step = 0; step <= kMaxEnumerated; step++) {
    std::vector<CHAR16> buffer(name.size() < 512 ? 512 : name.size());
    std::memcpy(buffer.data(), name.data(), name.size() * sizeof(CHAR16));
    UINTN size = buffer.size() * sizeof(CHAR16);
    EFI_STATUS s = SmmGetNextVariableName(&size, buffer.data(), &guid);
    if (s == EFI_BUFFER_TOO_SMALL) {
      if (size <= buffer.size() * sizeof(CHAR16) || size > 0x10000) Fail("implausible name size", u"", size);
      buffer.resize(size / sizeof(CHAR16) + 1);
      std::memcpy(buffer.data(), name.data(), name.size() * sizeof(CHAR16));
      size = buffer.size() * sizeof(CHAR16);
      s = SmmGetNextVariableName(&size, buffer.data(), &guid);
    }
    if (s == EFI_NOT_FOUND) return snap;
    if (s != EFI_SUCCESS) Fail("enumeration broke off with an error", u"", s);
    size_t len = 0;
    while (len < buffer.size() && buffer[len] != 0) len++;
    if (len == buffer.size()) Fail("listed name without terminator");
    name.assign(buffer.begin(), buffer.begin() + len + 1);
    std::u16string text(reinterpret_cast<const char16_t *>(buffer.data()), len);
    const Key key = MakeKey(text, guid);
    if (!seen.insert(key).second) Fail("variable listed twice", text);
    Value v;
    EFI_STATUS r = Read(text, guid, &v.Attributes, &v.Data);
    if (r != EFI_SUCCESS && r != EFI_ABORTED) Fail("listed variable cannot be read", text, r);
    if (r == EFI_ABORTED) {
      snap.Unreadable.insert(key);
      continue;
    }
    snap.Readable.emplace(key, std::move(v));
    snap.Order.push_back(key);
  }
  Fail("the enumeration does not end");
}

// The vendor GUID of the variables the fuzzers write.
constexpr EFI_GUID kFuzzGuid = {0x6d3f1a52, 0x0b4e, 0x4c8a, {0x9a, 0x1d, 0x2e, 0x57, 0xc0, 0x33, 0x81, 0x4f}};

// Variables that start-up writes on every boot (HwErrRecSupport, the
// hand-over mailbox, a damaged StdDefaults restored, the PEI hand-over):
// a second boot may show them changed.
inline bool WrittenByStartup(const Key &key) {
  static const std::u16string kNames[] = {u"HwErrRecSupport", u"NvramMailBox", u"StdDefaults", u"QelPeiVarStr"};
  if (SameGuid(GuidOf(key), kFuzzGuid)) return false;
  for (const std::u16string &n : kNames)
    if (key.first == n) return true;
  return false;
}

// What `before` showed and `after` no longer shows the same. Own:
// the variables this target created. A change of value is always a fault; a
// loss only when a rebuild happened and it is the emergency pass's loss.
inline void CompareKept(const char *what, const Snapshot &before, const Snapshot &after,
                 const std::set<Key> &exempt, const std::set<Key> &own, bool rebuilt, bool nonVolatileOnly) {
  size_t ownBefore = 0, ownLost = 0, otherLost = 0;
  std::u16string firstLost;
  for (const auto &[key, value] : before.Readable) {
    if (exempt.count(key)) continue;
    if (nonVolatileOnly && !(value.Attributes & EFI_VARIABLE_NON_VOLATILE)) continue;
    const bool isOwn = own.count(key) != 0;
    ownBefore += isOwn;
    auto it = after.Readable.find(key);
    if (it == after.Readable.end()) {
      (isOwn ? ownLost : otherLost)++;
      if (firstLost.empty()) firstLost = key.first;
      continue;
    }
    if (it->second.Data != value.Data) Fail(what, key.first, value.Data.size(), it->second.Data.size());
    if (it->second.Attributes != value.Attributes) Fail(what, key.first, value.Attributes, it->second.Attributes);
  }
  if (ownLost + otherLost == 0) return;
  if (!rebuilt) Fail("a variable was lost without a rebuild", firstLost, ownLost, otherLost);
  if (ownLost != 0 && ownLost != ownBefore) Fail("a rebuild dropped some unprotected variables and kept others", firstLost, ownLost, ownBefore);
  if (ownBefore != 0 && ownLost == 0) Fail("a rebuild dropped variables but kept the unprotected ones", firstLost, otherLost, ownBefore);
}

}  // namespace fuzzsnap
