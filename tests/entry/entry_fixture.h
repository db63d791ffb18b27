// Shared pieces of the entry-path tests: a driver over a memory-only or flash
// main store (the write tests' fixture), the simulated Super I/O bus, and
// hook tables a test can fill.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/store_image_builder.h"
#include "sim/super_io.h"
#include "tests/write/write_fixture.h"
#include "write/set_variable_entry.h"

namespace entrytest {

using writetest::Content;
using writetest::Driver;
using writetest::DriverOptions;
using writetest::StatusName;
using writetest::U;
using writetest::VarKey;
using writetest::VarValue;

inline constexpr uint32_t kNvBsRt = writetest::kNvBsRt;  // 0x07
inline constexpr uint32_t kBsRt = writetest::kBsRt;      // 0x06
inline constexpr uint32_t kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;  // 0x03
inline constexpr uint32_t kTimeAuth = kNvBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;  // 0x27
inline constexpr EFI_GUID kVendor = writetest::kVendorA;

// What one hook call saw.
struct HookCall {
  std::u16string name;
  EFI_GUID guid;
  uint32_t attributes;
  std::vector<uint8_t> data;
  EFI_STATUS status;  // post-write hooks: the final status they were given
  uint8_t ldn8f6;     // Super I/O LDN 8 register 0xF6 while the hook ran
};

// Test hooks reach their behaviour through these globals: the hook tables
// take plain function pointers. Reset() before each test.
struct HookScript {
  std::vector<std::function<EFI_STATUS(const HookCall &)>> set;   // one per SetVariable hook slot
  std::vector<std::function<EFI_STATUS(const HookCall &)>> post;  // one per post-write hook slot
  std::vector<std::pair<int, HookCall>> setCalls, postCalls;      // (slot, what it saw)
  sim::SuperIoBus *bus = nullptr;
  void Reset() { *this = HookScript{}; }
};
inline HookScript gScript;

inline HookCall Capture(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN size, const VOID *data,
                        EFI_STATUS status) {
  HookCall c{};
  if (name) c.name = std::u16string(name);
  if (guid) c.guid = *guid;
  c.attributes = attributes;
  if (data) c.data.assign((const uint8_t *)data, (const uint8_t *)data + size);
  c.status = status;
  c.ldn8f6 = gScript.bus ? gScript.bus->Chip().Register(0x08, 0xF6) : 0;
  return c;
}

template <int Slot>
EFI_STATUS ScriptedSetHook(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN size, const VOID *data) {
  HookCall c = Capture(name, guid, attributes, size, data, 0);
  gScript.setCalls.push_back({Slot, c});
  return Slot < (int)gScript.set.size() && gScript.set[Slot] ? gScript.set[Slot](c) : EFI_UNSUPPORTED;
}

template <int Slot>
EFI_STATUS ScriptedPostHook(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN size, const VOID *data,
                            EFI_STATUS status) {
  HookCall c = Capture(name, guid, attributes, size, data, status);
  gScript.postCalls.push_back({Slot, c});
  return Slot < (int)gScript.post.size() && gScript.post[Slot] ? gScript.post[Slot](c) : EFI_UNSUPPORTED;
}

inline const SET_VARIABLE_HOOK kScriptedSetHooks[] = {ScriptedSetHook<0>, ScriptedSetHook<1>, ScriptedSetHook<2>,
                                                      nullptr};
inline const POST_WRITE_HOOK kScriptedPostHooks[] = {ScriptedPostHook<0>, ScriptedPostHook<1>, nullptr};

// Points the entry path at the scripted tables (after the driver booted,
// since booting resets the context).
inline void UseScriptedHooks() {
  gWriteEntry->SetHooks = kScriptedSetHooks;
  gWriteEntry->PostHooks = kScriptedPostHooks;
}

inline EFI_STATUS Entry(const std::string &name, const EFI_GUID &guid, uint32_t attributes,
                        const std::vector<uint8_t> &data) {
  std::u16string n = U(name);
  return SetVariableEntry(n.c_str(), &guid, attributes, data.size(), data.empty() ? nullptr : data.data());
}

inline std::vector<uint8_t> Ascii(const std::string &s) {
  std::vector<uint8_t> v(s.begin(), s.end());
  v.push_back(0);
  return v;
}

}  // namespace entrytest

#include "store/store_array.h"
#include "write/flash_area.h"
#include "write/record_writer.h"
#include "write/set_variable_core.h"

namespace entrytest {

// One variable of a store image built for a test.
struct Planted {
  std::string name;
  EFI_GUID guid;
  uint32_t attributes;
  std::vector<uint8_t> data;
};

// A store image in the record format with the record area at offset
// `header` (0 for the data of a defaults container; any other value: a whole
// NVRAM area with its volume and file headers), laid out by
// sim::StoreImageBuilder, which shares no code with the driver, so that what
// the driver reads from it is checked against an independent writer.
// `flags` (the descriptor's store flags the image is meant for) do not
// change the bytes.
inline std::vector<uint8_t> BuildStoreImage(size_t size, const std::vector<Planted> &vars, uint32_t header = 0,
                                            uint8_t flags = STORE_FLAGS_DEFAULT_STORE) {
  (void)flags;
  sim::StoreImageBuilder b = header != 0 ? sim::StoreImageBuilder::NvramArea(size) : sim::StoreImageBuilder(size);
  for (const Planted &v : vars) {
    sim::HeadSpec h;
    h.Name = U(v.name);
    h.Guid = v.guid;
    h.Data = v.data;
    h.Runtime = (v.attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0;
    h.HwErrorRecord = (v.attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0;
    const uint32_t authBits =
        v.attributes & (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS);
    if (authBits != 0) {
      h.Auth = sim::AuthSpec{};
      h.Auth->AttributeBits = static_cast<uint8_t>(authBits);
    }
    b.Head(h);
  }
  return b.Image();
}

// Lays a store into an NVRAM area image with an empty record area at offset
// 96: a first record whose Size ends inside the next record's data
// (damaged), the variable Keep (kVendor, GUID entry 0), and leftovers in
// the seven GUID-table entries above entry 0 that hold record-like bytes
// (a sound header whose Size leads to a signature 25 bytes before the end).
// A scan of this image finds Keep and ends the records behind it; one more
// GUID entry below the leftovers would make a scan take them for records.
inline void LayOutLeftoversAboveRecords(std::vector<uint8_t> &image) {
  const size_t n = image.size();
  auto head = [&](size_t at, uint16_t size, const char *name, size_t length, uint8_t fill) {
    const uint8_t header[] = {'N', 'V', 'A', 'R', (uint8_t)size, (uint8_t)(size >> 8), 0xFF, 0xFF, 0xFF, 0x83, 0};
    std::copy(std::begin(header), std::end(header), image.begin() + at);
    size_t p = at + sizeof(header);
    for (const char *c = name; *c; c++) image[p++] = (uint8_t)*c;
    image[p++] = 0;
    std::fill(image.begin() + p, image.begin() + at + length, fill);
  };
  head(96, 50, "Broken", 30, 0x11);
  head(126, 56, "Keep", 56, 0x33);
  std::memcpy(image.data() + n - 16, &kVendor, 16);
  const size_t leftovers = n - 8 * 16, landing = n - 25;
  head(leftovers, (uint16_t)(landing - leftovers), "J", n - 16 - leftovers, 0x26);
  const uint8_t tail[] = {'N', 'V', 'A', 'R', 0x01, 0x01};
  std::copy(std::begin(tail), std::end(tail), image.begin() + landing);
}

// Keep's value in that store.
inline VarValue LeftoversImageKeep() { return VarValue{kNvBsRt, std::vector<uint8_t>(40, 0x33)}; }

// Writes a variable straight into the main store, past the UEFI rules and
// the authenticated-write check (a test's way to have PK, db ... in a
// store), and refreshes the lookup structures as a write does.
inline void PlantInMain(const Planted &v) {
  std::u16string n = U(v.name);
  VarAuthInfo info{};
  EFI_STATUS st = WriteNewRecord(n.c_str(), &v.guid, v.attributes, v.data.size(), v.data.data(), gStore->MainStore,
                                 nullptr, (v.attributes & 0x30) ? &info : nullptr, nullptr, 0);
  if (st != EFI_SUCCESS) throw std::runtime_error("PlantInMain: " + StatusName(st) + " for " + v.name);
  RefreshDefaultsStores();
  NameCacheRebuild();
}

inline std::vector<uint8_t> Le16List(std::initializer_list<uint16_t> values) {
  std::vector<uint8_t> v;
  for (uint16_t x : values) {
    v.push_back((uint8_t)x);
    v.push_back((uint8_t)(x >> 8));
  }
  return v;
}

}  // namespace entrytest
