// varstore serve: see tools/serve_command.h.
#include "tools/serve_command.h"

#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "platform/base_lib.h"
#include "platform/guids.h"
#include "sim/machine.h"
#include "tools/command.h"
#include "tools/driver_session.h"
#include "tools/output_format.h"
#include "tools/var_naming.h"

namespace varstore::tool {
namespace {

using SortedJson = nlohmann::json;  // keys sorted

std::string Status(EFI_STATUS s) { return StatusName(s); }

// A request error: answered with {"error": ...}, the session goes on.
struct RequestError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

constexpr const char *kPowerLost = "power lost";
// The largest buffer a request may hand the driver.
constexpr size_t kMaxBuffer = 1u << 24;

std::vector<uint8_t> FromHex(const std::string &text) {
  HexParse hex = ParseHexString(text);
  if (hex.oddLength) throw RequestError("hex data of odd length");
  if (!hex.ok) throw RequestError("not a hex digit in data");
  return std::move(hex.bytes);
}

const SortedJson &Field(const SortedJson &request, const char *name) {
  auto it = request.find(name);
  if (it == request.end()) throw RequestError(std::string("missing \"") + name + "\"");
  return *it;
}
std::string StringField(const SortedJson &request, const char *name) {
  const SortedJson &f = Field(request, name);
  if (!f.is_string()) throw RequestError(std::string("\"") + name + "\" must be a string");
  return f.get<std::string>();
}
uint64_t NumberField(const SortedJson &request, const char *name, std::optional<uint64_t> fallback) {
  auto it = request.find(name);
  if (it == request.end()) {
    if (!fallback) throw RequestError(std::string("missing \"") + name + "\"");
    return *fallback;
  }
  if (!it->is_number_unsigned()) throw RequestError(std::string("\"") + name + "\" must be a non-negative integer");
  return it->get<uint64_t>();
}
bool BoolField(const SortedJson &request, const char *name, bool fallback) {
  auto it = request.find(name);
  if (it == request.end()) return fallback;
  if (!it->is_boolean()) throw RequestError(std::string("\"") + name + "\" must be true or false");
  return it->get<bool>();
}
std::vector<uint8_t> HexField(const SortedJson &request, const char *name) {
  if (!request.contains(name)) return {};
  std::vector<uint8_t> bytes = FromHex(StringField(request, name));
  if (bytes.size() > kMaxBuffer) throw RequestError(std::string("\"") + name + "\" too large");
  return bytes;
}
EFI_GUID GuidOf(const SortedJson &request, const char *name) {
  auto guid = ParseGuid(StringField(request, name));
  if (!guid) throw RequestError(std::string("\"") + name + "\" is not a GUID");
  return *guid;
}
// A variable's vendor GUID: as on the command line, the global-variable GUID
// when none is given.
EFI_GUID VendorGuid(const SortedJson &request) {
  return request.contains("guid") ? GuidOf(request, "guid") : gEfiGlobalVariableGuid;
}
std::u16string NameField(const SortedJson &request) {
  try {
    return Utf8ToUtf16(StringField(request, "name"));
  } catch (const ToolError &e) {
    throw RequestError(e.what());
  }
}
uint32_t AttributesField(const SortedJson &request) {
  const SortedJson &f = Field(request, "attributes");
  if (f.is_number_unsigned() && f.get<uint64_t>() <= 0xFFFFFFFFu) return static_cast<uint32_t>(f.get<uint64_t>());
  if (!f.is_string()) throw RequestError("\"attributes\" must be a number or names");
  try {
    return ParseAttributes(f.get<std::string>());
  } catch (const ToolError &e) {
    throw RequestError(e.what());
  }
}

// The status the variable handler wrote into a buffer placed `misalign`
// bytes past a multiple of 8: the u64 at the first multiple of 8 (the bytes
// there are, zero-extended, for a buffer too short to hold one).
EFI_STATUS StatusInBuffer(const std::vector<uint8_t> &bytes, size_t misalign) {
  const size_t at = (8 - misalign % 8) % 8;
  uint64_t status = 0;
  for (size_t i = 0; i < 8 && at + i < bytes.size(); i++) status |= uint64_t(bytes[at + i]) << (8 * i);
  return status;
}

// The platform events a request can raise, in the order a real boot raises
// them.
struct PlatformEvent {
  const char *Name;
  EFI_STATUS (sim::Machine::*Raise)();
};
constexpr PlatformEvent kEvents[] = {
    {"ready-to-lock", &sim::Machine::ReadyToLock},
    {"end-of-pre-boot", &sim::Machine::EndOfPreBoot},
    // The platform's signature service on OpenSSL (the refusing stand-in,
    // sim::Machine::InstallSignatureServiceStub, is for tests of a broken one).
    {"signature-service", &sim::Machine::InstallOpenSslSignatureService},
    {"exit-boot-services", &sim::Machine::ExitBootServices},
};

// The events that --phase raises after DriverEntry (DriverSession::RaisePhase).
std::vector<std::string> PhaseEvents(const std::string &phase) {
  if (phase == "locked") return {"ready-to-lock"};
  if (phase == "runtime") return {"ready-to-lock", "exit-boot-services"};
  return {};
}

class Session {
 public:
  explicit Session(const ServeOptions &o) : options_(o) {
    BootOptions boot;
    boot.config = o.config;
    boot.phase = o.phase;
    // A serve session raises the platform's events itself: the signature
    // service comes with its "signature-service" event, not at boot.
    boot.signatureService = false;
    driver_ = DriverSession::Open(o.image, boot);
    for (const std::string &e : PhaseEvents(o.phase)) raised_.insert(e);
  }

  // The end of the session: the flash goes back to IMAGE under the rule of
  // tools/serve_command.h.
  void End() {
    if (writeBack_ && !options_.readOnly) driver_->Save();
  }

  // One request; false for quit. The reply is filled in, or RequestError
  // thrown.
  bool Handle(const SortedJson &request, SortedJson &reply) {
    const std::string op = StringField(request, "op");
    if (op == "quit") return false;
    // A dead machine answers nothing but a reboot.
    if (dead_ && op != "reboot") throw RequestError(kPowerLost);
    const uint64_t before = FlashOps();
    const bool succeeded = Dispatch(op, request, reply);
    if (Chip().PowerLost()) {
      // The cut fired under this request. What the driver went on doing on
      // the dead chip changed nothing; it is left out of the count.
      dead_ = true;
      cut_.reset();
      deadOps_ += Chip().MutatingOps() - tornOp_;
      writeBack_ = true;
      throw RequestError(kPowerLost);
    }
    if (succeeded && FlashOps() > before) writeBack_ = true;
    return true;
  }

 private:
  struct ArmedCut {
    uint64_t ChipOp;  // the chip's own number of the operation to tear
    uint64_t Seed;
  };

  sim::FlashChip &Chip() { return driver_->Machine().Flash(); }
  // Mutating operations that reached the flash since the machine was made
  // (the start-up's included).
  uint64_t FlashOps() { return Chip().MutatingOps() - deadOps_; }

  EFI_STATUS RaiseEvent(const std::string &name) {
    for (const PlatformEvent &e : kEvents) {
      if (name != e.Name) continue;
      if (raised_.count(name)) throw RequestError(name + " was already raised");
      raised_.insert(name);
      return (driver_->Machine().*e.Raise)();
    }
    throw RequestError("unknown event \"" + name + "\"");
  }

  // Runs one request; whether it succeeded (for the write-back rule).
  bool Dispatch(const std::string &op, const SortedJson &request, SortedJson &reply) {
    sim::BootNvramDriver &boot = driver_->BootNvram();
    if (op == "get") {
      const std::u16string name = NameField(request);
      const EFI_GUID guid = VendorGuid(request);
      UINT32 attributes = 0;
      std::vector<uint8_t> data;
      const uint64_t room = NumberField(request, "size", UINT64_MAX);
      EFI_STATUS s;
      if (room == UINT64_MAX) {
        DriverSession::Value value;
        s = driver_->GetVariable({name, guid}, &value);
        attributes = value.attributes;
        data = std::move(value.data);
      } else {
        if (room > kMaxBuffer) throw RequestError("\"size\" too large");
        s = boot.GetVariable(name, guid, &attributes, &data, room);
      }
      reply["status"] = Status(s);
      if (s == EFI_SUCCESS || s == EFI_BUFFER_TOO_SMALL) {
        reply["attributes"] = attributes;
        reply["size"] = data.size();
      }
      if (s == EFI_SUCCESS) reply["data"] = HexString(data);
      return s == EFI_SUCCESS;
    }
    if (op == "set") {
      const std::u16string name = NameField(request);
      const EFI_GUID guid = VendorGuid(request);
      const uint32_t attributes = AttributesField(request);
      const std::vector<uint8_t> data = HexField(request, "data");
      const EFI_STATUS s = boot.SetVariable(name, guid, attributes, data);
      reply["status"] = Status(s);
      return s == EFI_SUCCESS;
    }
    if (op == "next") {
      // No name: the walk's start, where the GUID does not matter.
      std::u16string name = request.contains("name") ? NameField(request) : std::u16string();
      EFI_GUID guid = request.contains("guid") || !name.empty() ? VendorGuid(request) : EFI_GUID{};
      uint64_t size = 0;
      const uint64_t room = NumberField(request, "size", 1024);
      if (room > (1u << 20)) throw RequestError("\"size\" too large");
      const EFI_STATUS s = boot.GetNextVariableName(&name, &guid, room, &size);
      reply["status"] = Status(s);
      reply["size"] = size;
      if (s == EFI_SUCCESS) {
        reply["name"] = Utf16ToUtf8(name);
        reply["guid"] = FormatGuid(guid);
      }
      return s == EFI_SUCCESS;
    }
    if (op == "list") {
      SortedJson variables = SortedJson::array();
      EFI_STATUS s = EFI_SUCCESS;
      for (const VariableId &v : driver_->ListNames(&s)) {
        variables.push_back({{"name", Utf16ToUtf8(v.name)}, {"guid", FormatGuid(v.guid)}});
      }
      reply["status"] = Status(s);
      reply["variables"] = variables;
      return s == EFI_SUCCESS;
    }
    if (op == "query") {
      UINT64 maximum = 0, remaining = 0, variable = 0;
      const EFI_STATUS s = boot.QueryVariableInfo(AttributesField(request), &maximum, &remaining, &variable);
      reply["status"] = Status(s);
      if (s == EFI_SUCCESS) {
        reply["maximum"] = maximum;
        reply["remaining"] = remaining;
        reply["maximum_variable"] = variable;
      }
      return s == EFI_SUCCESS;
    }
    if (op == "lock") {
      const std::u16string name = NameField(request);
      const EFI_STATUS s = boot.RequestToLock(name, VendorGuid(request));
      reply["status"] = Status(s);
      return s == EFI_SUCCESS;
    }
    if (op == "enable-nv-lock") {
      const EFI_STATUS s = boot.EnableNvLock();
      reply["status"] = Status(s);
      return s == EFI_SUCCESS;
    }
    if (op == "raw") {
      std::vector<uint8_t> bytes = HexField(request, "request");
      const size_t misalign = NumberField(request, "misalign", 0) % 8;
      const EFI_STATUS s = boot.Send(bytes, misalign);
      reply["response"] = HexString(bytes);
      return s == EFI_SUCCESS;
    }
    if (op == "smi") {
      const EFI_GUID handler = GuidOf(request, "handler");
      std::vector<uint8_t> bytes = HexField(request, "data");
      const uint64_t misalign = NumberField(request, "misalign", 0);
      if (misalign > 7) throw RequestError("\"misalign\" must be 0 to 7");
      const bool inSmram = BoolField(request, "in_smram", false);
      EFI_STATUS r;
      try {
        r = driver_->Communicate(handler, bytes, misalign, inSmram);
      } catch (const std::bad_alloc &) {
        throw RequestError(std::string("no room for the buffer in ") + (inSmram ? "SMRAM" : "boot-services memory"));
      }
      reply["return"] = Status(r);
      reply["data"] = HexString(bytes);
      // The variable handler answers EFI_SUCCESS for every buffer it looked
      // at and puts the request's own status in it.
      if (GuidEqual(&handler, &gNvramInterfaceGuid)) {
        return r == EFI_SUCCESS && StatusInBuffer(bytes, misalign) == EFI_SUCCESS;
      }
      return !EFI_ERROR(r);
    }
    if (op == "event" || op == "ready-to-lock" || op == "exit-boot-services") {
      const EFI_STATUS s = RaiseEvent(op == "event" ? StringField(request, "name") : op);
      reply["status"] = Status(s);
      return s == EFI_SUCCESS;
    }
    if (op == "reboot") return Reboot(reply);
    if (op == "save") {
      if (options_.readOnly) throw RequestError("a --read-only session does not write IMAGE");
      writeBack_ = true;
      try {
        reply["saved"] = driver_->Save();
      } catch (const ToolError &e) {
        throw RequestError(e.what());
      }
      return true;
    }
    if (op == "flash-ops") {
      reply["flash_ops"] = FlashOps();
      return true;
    }
    if (op == "cut") {
      const uint64_t after = NumberField(request, "after", std::nullopt);
      const uint64_t seed = NumberField(request, "seed", 0);
      if (after == 0) {
        cut_.reset();
        Chip().ClearFaults();
        reply["armed"] = false;
        return true;
      }
      if (after > UINT64_MAX - Chip().MutatingOps()) throw RequestError("\"after\" too large");
      cut_ = ArmedCut{Chip().MutatingOps() + after, seed};
      Chip().CutPowerAt(cut_->ChipOp, cut_->Seed);
      tornOp_ = cut_->ChipOp;
      reply["armed"] = true;
      reply["at"] = FlashOps() + after;
      return true;
    }
    throw RequestError("unknown op \"" + op + "\"");
  }

  // Power-cycles the machine and takes it to the session's phase again (the
  // events of --phase; events raised by requests are not repeated). An armed
  // cut stays armed: it may tear the start-up's own writes.
  bool Reboot(SortedJson &reply) {
    const EFI_STATUS entry = driver_->Reboot([this](sim::FlashChip &chip) {
      if (cut_) chip.CutPowerAt(cut_->ChipOp, cut_->Seed);
    });
    dead_ = false;
    raised_.clear();
    SortedJson events = SortedJson::object();
    bool succeeded = entry == EFI_SUCCESS;
    for (const std::string &e : PhaseEvents(options_.phase)) {
      if (Chip().PowerLost()) break;
      const EFI_STATUS s = RaiseEvent(e);
      events[e] = Status(s);
      succeeded = succeeded && s == EFI_SUCCESS;
    }
    reply["status"] = Status(entry);
    reply["events"] = events;
    return succeeded;
  }

  ServeOptions options_;
  std::unique_ptr<DriverSession> driver_;
  std::set<std::string> raised_;
  std::optional<ArmedCut> cut_;
  uint64_t tornOp_ = 0;   // the chip's number of the last armed cut
  uint64_t deadOps_ = 0;  // operations the driver made on a dead chip
  bool dead_ = false;
  bool writeBack_ = false;
};

}  // namespace

void Serve(const ServeOptions &options, std::istream &in, std::ostream &out) {
  if (options.phase != "boot" && options.phase != "locked" && options.phase != "runtime") {
    BadInput("--phase must be boot, locked or runtime");
  }
  // A session may end by writing IMAGE back: refuse a file the user may not
  // write before anything runs (a read-only session never writes it).
  if (!options.readOnly) RequireWritable(options.image, options.force);
  Session session(options);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    SortedJson reply = SortedJson::object();
    SortedJson id;
    bool more = true;
    try {
      const SortedJson request = SortedJson::parse(line);
      if (!request.is_object()) throw RequestError("a request is a JSON object");
      if (request.contains("id")) id = request["id"];
      more = session.Handle(request, reply);
    } catch (const SortedJson::exception &e) {
      reply = {{"error", std::string("not a request: ") + e.what()}};
    } catch (const RequestError &e) {
      reply = {{"error", e.what()}};
    }
    if (!more) break;
    if (!id.is_null()) reply["id"] = id;
    // An error message may quote the line's bytes, which need not be UTF-8.
    out << reply.dump(-1, ' ', false, SortedJson::error_handler_t::replace) << '\n' << std::flush;
  }
  session.End();
}

void RegisterServeCommands(CLI::App &app, CommandIo &io) {
  auto options = std::make_shared<ServeOptions>();
  CLI::App *cmd = app.add_subcommand(
      "serve", "boot the driver on IMAGE and answer JSON-lines requests through the communication buffer");
  cmd->add_option("IMAGE", options->image, "NVRAM image file (one area, or main and backup)")->required();
  cmd->add_option("--config", options->config, "the simulated platform's configuration (a JSON machine configuration)")
      ->type_name("FILE");
  cmd->add_option("--phase", options->phase,
                  "boot (default: before ready-to-lock), locked (after ready-to-lock) or runtime (after "
                  "exit-boot-services)")
      ->check(CLI::IsMember({"boot", "locked", "runtime"}))
      ->type_name("PHASE");
  cmd->add_flag("--read-only", options->readOnly, "do not write the flash back to IMAGE");
  cmd->add_flag("--force", options->force, "write IMAGE back even when the user may not write it (mode kept)");
  cmd->callback([options, &io] { Serve(*options, std::cin, io.out); });
}

}  // namespace varstore::tool
