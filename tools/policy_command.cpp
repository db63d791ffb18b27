// policy: the variable policies the booted driver holds, as the operating
// system would read them.
//
//   policy IMAGE [--json] [--phase P] [--config FILE]
//
// Boots the driver on the image to the phase (boot: what start-up
// registered; locked, runtime: the table as ready-to-lock closed it) and
// takes a paged dump through the "VCPC" SMI handler, page 0 first, then
// pages 1.. until HasMore is 0. Every entry is shown with its namespace,
// name ('#' standing for one hex digit; none: the whole namespace), size
// range, required and forbidden attributes, and its lock (with the state
// variable and value of a lock on a variable's state). The image file is
// never written.
//
// A handler that refuses the dump ends the command with its status by name
// and exit code 1; an entry the dump cannot hold (the driver never registers
// one) is reported the same way.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "mm_interfaces/policy_comm_handler.h"
#include "mm_interfaces/variable_policy.h"
#include "platform/base_lib.h"
#include "platform/guids.h"
#include "tools/command.h"
#include "tools/driver_session.h"
#include "tools/image_options.h"
#include "tools/output_format.h"
#include "tools/store_session.h"
#include "tools/var_naming.h"

namespace varstore::tool {
namespace {

using OrderedJson = nlohmann::ordered_json;

struct PolicyOptions {
  ImageOptions image;
  BootOptions boot;
};

struct DumpedPolicy {
  EFI_GUID ns{};
  std::optional<std::u16string> name;
  uint32_t minSize = 0, maxSize = 0, mustHave = 0, cantHave = 0;
  uint8_t lock = 0;
  EFI_GUID stateNs{};
  std::u16string stateName;
  uint8_t stateValue = 0;
};

std::vector<uint8_t> VcpcRequest(uint32_t command, size_t size) {
  std::vector<uint8_t> r(size, 0);
  WriteLe32(r.data() + VCPC_SIGNATURE_OFFSET, VCPC_SIGNATURE);
  WriteLe32(r.data() + VCPC_REVISION_OFFSET, VCPC_REVISION);
  WriteLe32(r.data() + VCPC_COMMAND_OFFSET, command);
  return r;
}

// One page request through the SMI; the handler's Result as its status.
EFI_STATUS DumpPage(DriverSession &session, uint32_t page, std::vector<uint8_t> &r) {
  r = VcpcRequest(VCPC_COMMAND_DUMP, VCPC_DUMP_MIN_SIZE);
  WriteLe32(r.data() + VCPC_DUMP_PAGE_REQUESTED, page);
  const EFI_STATUS s = session.Communicate(gPolicyCommHandlerGuid, r, 0, false);
  if (s != EFI_SUCCESS) Fail("the variable-policy handler did not take the dump request: " + StatusText(s));
  return ReadLe64(r.data() + VCPC_RESULT_OFFSET);
}

std::vector<uint8_t> DumpTable(DriverSession &session) {
  std::vector<uint8_t> r;
  EFI_STATUS s = DumpPage(session, 0, r);
  if (EFI_ERROR(s)) Fail("variable-policy dump: " + StatusText(s));
  const uint32_t total = ReadLe32(r.data() + VCPC_DUMP_TOTAL_SIZE);
  std::vector<uint8_t> table;
  for (uint32_t page = 1; r[VCPC_DUMP_HAS_MORE] == 1; page++) {
    s = DumpPage(session, page, r);
    if (EFI_ERROR(s)) Fail("variable-policy dump, page " + std::to_string(page) + ": " + StatusText(s));
    const uint32_t count = ReadLe32(r.data() + VCPC_DUMP_PAGE_SIZE_OFFSET);
    if (count > VCPC_DUMP_PAGE_SIZE) Fail("variable-policy dump: a page of " + std::to_string(count) + " bytes");
    table.insert(table.end(), r.begin() + VCPC_DUMP_PAGE, r.begin() + VCPC_DUMP_PAGE + count);
  }
  if (table.size() != total) {
    Fail("variable-policy dump: " + std::to_string(table.size()) + " bytes of " + std::to_string(total));
  }
  return table;
}

std::u16string NameAt(const uint8_t *p, size_t bytes) {
  std::u16string s;
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    const char16_t c = static_cast<char16_t>(ReadLe16(p + i));
    if (c == 0) break;
    s.push_back(c);
  }
  return s;
}

std::vector<DumpedPolicy> ParseTable(const std::vector<uint8_t> &table) {
  std::vector<DumpedPolicy> out;
  size_t at = 0;
  while (at < table.size()) {
    const uint8_t *e = table.data() + at;
    const size_t room = table.size() - at;
    if (room < POLICY_ENTRY_HEADER_SIZE) Fail("variable-policy dump: a cut entry at offset " + std::to_string(at));
    const size_t size = ReadLe16(e + POLICY_ENTRY_SIZE);
    const size_t nameAt = ReadLe16(e + POLICY_ENTRY_OFFSET_TO_NAME);
    if (size < POLICY_ENTRY_HEADER_SIZE || size > room || nameAt > size) {
      Fail("variable-policy dump: a malformed entry at offset " + std::to_string(at));
    }
    DumpedPolicy p;
    std::memcpy(&p.ns, e + POLICY_ENTRY_NAMESPACE, sizeof p.ns);
    p.minSize = ReadLe32(e + POLICY_ENTRY_MIN_SIZE);
    p.maxSize = ReadLe32(e + POLICY_ENTRY_MAX_SIZE);
    p.mustHave = ReadLe32(e + POLICY_ENTRY_MUST_HAVE);
    p.cantHave = ReadLe32(e + POLICY_ENTRY_CANT_HAVE);
    p.lock = e[POLICY_ENTRY_LOCK_TYPE];
    if (p.lock == POLICY_LOCK_ON_VAR_STATE && nameAt > POLICY_STATE_NAME) {
      std::memcpy(&p.stateNs, e + POLICY_STATE_NAMESPACE, sizeof p.stateNs);
      p.stateValue = e[POLICY_STATE_VALUE];
      p.stateName = NameAt(e + POLICY_STATE_NAME, nameAt - POLICY_STATE_NAME);
    }
    if (nameAt != size) p.name = NameAt(e + nameAt, size - nameAt);
    out.push_back(p);
    at += size;
  }
  return out;
}

std::string LockKind(uint8_t lock) {
  switch (lock) {
    case POLICY_LOCK_NONE: return "none";
    case POLICY_LOCK_NOW: return "now";
    case POLICY_LOCK_ON_CREATE: return "on-create";
    case POLICY_LOCK_ON_VAR_STATE: return "on-var-state";
    default: return "unknown(" + std::to_string(lock) + ")";
  }
}

std::string SizeRange(const DumpedPolicy &p) {
  const std::string max = p.maxSize == VARIABLE_POLICY_NO_MAX_SIZE ? "any" : std::to_string(p.maxSize);
  if (p.minSize == 0 && p.maxSize == VARIABLE_POLICY_NO_MAX_SIZE) return "any";
  return std::to_string(p.minSize) + ".." + max;
}

std::string LockText(const DumpedPolicy &p) {
  if (p.lock != POLICY_LOCK_ON_VAR_STATE) return LockKind(p.lock);
  return "while " + FormatGuid(p.stateNs) + ":" + Utf16ToUtf8(p.stateName, true) + " = " + HexNumber(p.stateValue, 2);
}

OrderedJson PolicyJson(const DumpedPolicy &p) {
  OrderedJson j{{"namespace", FormatGuid(p.ns)},
         {"name", p.name ? OrderedJson(Utf16ToUtf8(*p.name)) : OrderedJson(nullptr)},
         {"min_size", p.minSize},
         {"max_size", p.maxSize == VARIABLE_POLICY_NO_MAX_SIZE ? OrderedJson(nullptr) : OrderedJson(p.maxSize)},
         {"attributes_must_have", FormatAttributeHex(p.mustHave)},
         {"attributes_cant_have", FormatAttributeHex(p.cantHave)},
         {"lock", LockKind(p.lock)}};
  if (p.lock == POLICY_LOCK_ON_VAR_STATE) {
    j["lock_state"] = {{"namespace", FormatGuid(p.stateNs)}, {"name", Utf16ToUtf8(p.stateName)}, {"value", p.stateValue}};
  }
  return j;
}

void RunPolicy(const PolicyOptions &o, CommandIo &io) {
  auto session = DriverSession::Open(o.image.image, BootOptionsFor(o.image, o.boot));
  const std::vector<uint8_t> table = DumpTable(*session);
  const std::vector<DumpedPolicy> policies = ParseTable(table);
  if (o.image.json) {
    OrderedJson list = OrderedJson::array();
    for (const auto &p : policies) list.push_back(PolicyJson(p));
    io.out << OrderedJson{{"phase", o.boot.phase}, {"table_size", table.size()}, {"policies", list}}.dump(2) << '\n';
    return;
  }
  io.out << policies.size() << " polic" << (policies.size() == 1 ? "y" : "ies") << " (" << table.size()
         << " bytes) after " << o.boot.phase << '\n';
  if (policies.empty()) return;
  TextTable t({"NAMESPACE", "NAME", "SIZE", "MUST HAVE", "CAN'T HAVE", "LOCK"});
  for (const auto &p : policies) {
    t.Add({FormatGuid(p.ns), p.name ? Utf16ToUtf8(*p.name, true) : "(any)", SizeRange(p),
           FormatAttributeNames(p.mustHave), FormatAttributeNames(p.cantHave), LockText(p)});
  }
  t.Write(io.out);
}

}  // namespace

void RegisterPolicyCommands(CLI::App &app, CommandIo &io) {
  auto o = std::make_shared<PolicyOptions>();
  CLI::App *cmd = app.add_subcommand(
      "policy", "boot the driver on the image and list its variable policies (namespace, name, sizes, attributes, lock)");
  AddImageOptions(cmd, o->image);
  AddBootOptions(cmd, o->boot);
  cmd->callback([o, &io] { RunPolicy(*o, io); });
}

}  // namespace varstore::tool
