// varstore serve: see tools/serve_command.h.
#include "tools/serve_command.h"

#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>

#include "mm_interfaces/comm_buffer_handler.h"
#include "platform/base_lib.h"
#include "sim/machine.h"
#include "tools/command.h"
#include "tools/driver_session.h"
#include "tools/var_naming.h"

namespace varstore::tool {
namespace {

using nlohmann::json;

std::string Status(EFI_STATUS s) { return StatusName(s); }

std::string ToHex(const std::vector<uint8_t> &bytes) {
  static const char *kDigits = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

// A request error: answered with {"error": ...}, the session goes on.
struct RequestError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::vector<uint8_t> FromHex(const std::string &text) {
  if (text.size() % 2 != 0) throw RequestError("hex data of odd length");
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); i++) {
    auto nibble = [&](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      throw RequestError("not a hex digit in data");
    };
    out[i] = static_cast<uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
  }
  return out;
}

const json &Field(const json &request, const char *name) {
  auto it = request.find(name);
  if (it == request.end()) throw RequestError(std::string("missing \"") + name + "\"");
  return *it;
}
std::string StringField(const json &request, const char *name) {
  const json &f = Field(request, name);
  if (!f.is_string()) throw RequestError(std::string("\"") + name + "\" must be a string");
  return f.get<std::string>();
}
uint64_t NumberField(const json &request, const char *name, uint64_t fallback) {
  auto it = request.find(name);
  if (it == request.end()) return fallback;
  if (!it->is_number_unsigned()) throw RequestError(std::string("\"") + name + "\" must be a number");
  return it->get<uint64_t>();
}
EFI_GUID GuidField(const json &request) {
  auto guid = ParseGuid(StringField(request, "guid"));
  if (!guid) throw RequestError("\"guid\" is not a GUID");
  return *guid;
}
std::u16string NameField(const json &request) {
  try {
    return Utf8ToUtf16(StringField(request, "name"));
  } catch (const ToolError &e) {
    throw RequestError(e.what());
  }
}
uint32_t AttributesField(const json &request) {
  const json &f = Field(request, "attributes");
  if (f.is_number_unsigned() && f.get<uint64_t>() <= 0xFFFFFFFFu) return static_cast<uint32_t>(f.get<uint64_t>());
  if (!f.is_string()) throw RequestError("\"attributes\" must be a number or names");
  try {
    return ParseAttributes(f.get<std::string>());
  } catch (const ToolError &e) {
    throw RequestError(e.what());
  }
}

class Session {
 public:
  Session(const ServeOptions &o) {
    BootOptions boot;
    boot.config = o.config;
    boot.phase = o.phase;
    driver_ = DriverSession::Open(o.image, boot);
  }

  // Writes the flash areas back to the image file (when they changed).
  void Save() { driver_->Save(); }

  // One request; false for quit.
  bool Handle(const json &request, json &reply) {
    sim::BootNvramDriver &boot = driver_->BootNvram();
    const std::string op = StringField(request, "op");
    if (op == "quit") return false;
    if (op == "get") {
      const std::u16string name = NameField(request);
      const EFI_GUID guid = GuidField(request);
      UINT32 attributes = 0;
      std::vector<uint8_t> data;
      uint64_t room = NumberField(request, "size", UINT64_MAX);
      EFI_STATUS s;
      if (room == UINT64_MAX) {
        DriverSession::Value value;
        s = driver_->GetVariable({name, guid}, &value);
        attributes = value.attributes;
        data = std::move(value.data);
      } else {
        if (room > (1u << 24)) throw RequestError("\"size\" too large");
        s = boot.GetVariable(name, guid, &attributes, &data, room);
      }
      reply["status"] = Status(s);
      if (s == EFI_SUCCESS || s == EFI_BUFFER_TOO_SMALL) {
        reply["attributes"] = attributes;
        reply["size"] = data.size();
      }
      if (s == EFI_SUCCESS) reply["data"] = ToHex(data);
    } else if (op == "set") {
      const std::u16string name = NameField(request);
      const EFI_GUID guid = GuidField(request);
      const uint32_t attributes = AttributesField(request);
      const std::vector<uint8_t> data = request.contains("data") ? FromHex(StringField(request, "data"))
                                                                 : std::vector<uint8_t>{};
      reply["status"] = Status(boot.SetVariable(name, guid, attributes, data));
    } else if (op == "next") {
      std::u16string name = request.contains("name") ? NameField(request) : std::u16string();
      EFI_GUID guid = request.contains("guid") ? GuidField(request) : EFI_GUID{};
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
    } else if (op == "list") {
      json variables = json::array();
      EFI_STATUS s = EFI_SUCCESS;
      for (const VariableId &v : driver_->ListNames(&s)) {
        variables.push_back({{"name", Utf16ToUtf8(v.name)}, {"guid", FormatGuid(v.guid)}});
      }
      reply["status"] = Status(s);
      reply["variables"] = variables;
    } else if (op == "query") {
      UINT64 maximum = 0, remaining = 0, variable = 0;
      const EFI_STATUS s = boot.QueryVariableInfo(AttributesField(request), &maximum, &remaining, &variable);
      reply["status"] = Status(s);
      if (s == EFI_SUCCESS) {
        reply["maximum"] = maximum;
        reply["remaining"] = remaining;
        reply["maximum_variable"] = variable;
      }
    } else if (op == "lock") {
      reply["status"] = Status(boot.RequestToLock(NameField(request), GuidField(request)));
    } else if (op == "exit-boot-services") {
      reply["status"] = Status(driver_->Machine().ExitBootServices());
    } else if (op == "enable-nv-lock") {
      reply["status"] = Status(boot.EnableNvLock());
    } else if (op == "ready-to-lock") {
      reply["status"] = Status(driver_->Machine().ReadyToLock());
    } else if (op == "raw") {
      std::vector<uint8_t> bytes = FromHex(StringField(request, "request"));
      if (bytes.size() > (1u << 24)) throw RequestError("\"request\" too large");
      boot.Send(bytes, NumberField(request, "misalign", 0) % 8);
      reply["response"] = ToHex(bytes);
    } else {
      throw RequestError("unknown op \"" + op + "\"");
    }
    return true;
  }

 private:
  std::unique_ptr<DriverSession> driver_;
};

}  // namespace

void Serve(const ServeOptions &options, std::istream &in, std::ostream &out) {
  if (options.phase != "boot" && options.phase != "locked" && options.phase != "runtime") {
    BadInput("--phase must be boot, locked or runtime");
  }
  Session session(options);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    json reply = json::object();
    bool more = true;
    try {
      const json request = json::parse(line);
      if (!request.is_object()) throw RequestError("a request is a JSON object");
      more = session.Handle(request, reply);
    } catch (const json::exception &e) {
      reply = {{"error", std::string("not a request: ") + e.what()}};
    } catch (const RequestError &e) {
      reply = {{"error", e.what()}};
    }
    if (!more) break;
    out << reply.dump() << '\n' << std::flush;
  }
  if (!options.readOnly) session.Save();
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
  cmd->callback([options, &io] { Serve(*options, std::cin, io.out); });
}

}  // namespace varstore::tool
