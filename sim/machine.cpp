/*
 * Turns a JSON text into a MachineConfig and runs the variable driver on a simulated machine built
 * from it. The constructor creates the flash chip and the CMOS ports, which keep their contents
 * for the machine's life; Assemble builds the parts of one power-on around them: platform, flash
 * service, HOB list and boot-time driver. Boot starts the driver once per assembly and then
 * registers the configured checks, and PowerCycle tears the power-on parts down and starts again.
 * The driver context and the current port bus are process-wide, so booting one machine takes them
 * over from another. Configuration errors and refused registrations are thrown as
 * std::runtime_error, while driver results come back as EFI_STATUS.
 */
#include "sim/machine.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "platform/firmware_volume.h"
#include "platform/guids.h"
#include "startup/driver_entry.h"
#include "startup/varstore_context.h"
#include "store/record_format.h"

namespace sim {

// ---- Configuration -------------------------------------------------------------

EFI_GUID ParseGuid(const std::string &t) {
  // Eleven fields: three integers, then the eight bytes of Data4 as v[3] to v[10].
  unsigned v[11];
  char tail;
  // The extra %c catches leftovers that the length check lets through: in a last group of
  // "11223344556g" the final field reads just "6", tail takes the "g", the count becomes 12 and
  // the text is refused.
  if (t.size() != 36 || std::sscanf(t.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%c", &v[0], &v[1], &v[2], &v[3],
                                    &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &tail) != 11)
    throw std::runtime_error("not a GUID: \"" + t + "\"");
  EFI_GUID g{v[0], uint16_t(v[1]), uint16_t(v[2]), {}};
  // Data4 keeps the order of the text: "-0102-030405060708" gives 01 02 03 up to 08. The first
  // three groups are integers and so have the machine's byte order in memory.
  for (int i = 0; i < 8; ++i) g.Data4[i] = uint8_t(v[3 + i]);
  return g;
}

// Lays out a policy entry as the driver's interface takes it: fixed header, then for an
// on-var-state lock the state block with its name, then the variable name. Offsets and the total
// size are known only as the vector grows, so they are written after the part they measure.
std::vector<uint8_t> PolicyEntryBytes(const VariablePolicyRegistration &p) {
  std::vector<uint8_t> e(POLICY_ENTRY_HEADER_SIZE, 0);
  // Writes a little-endian field in place: put(at, 0x1234, 2) stores 34 12. It does not grow the
  // vector, so the target bytes must already exist.
  auto put = [&e](size_t at, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; i++) e[at + i] = uint8_t(v >> (8 * i));
  };
  // Adds a UTF-16LE string and its NUL at the end: u"Ab" becomes 41 00 62 00 00 00.
  auto append = [&e](const std::u16string &s) {
    for (char16_t u : s) e.insert(e.end(), {uint8_t(u), uint8_t(u >> 8)});
    e.insert(e.end(), {0, 0});
  };
  put(POLICY_ENTRY_VERSION, VARIABLE_POLICY_ENTRY_REVISION, 4);
  std::memcpy(e.data() + POLICY_ENTRY_NAMESPACE, &p.Namespace, sizeof(EFI_GUID));
  put(POLICY_ENTRY_MIN_SIZE, p.MinSize, 4);
  put(POLICY_ENTRY_MAX_SIZE, p.MaxSize, 4);
  put(POLICY_ENTRY_MUST_HAVE, p.AttributesMustHave, 4);
  put(POLICY_ENTRY_CANT_HAVE, p.AttributesCantHave, 4);
  e[POLICY_ENTRY_LOCK_TYPE] = p.LockType;
  if (p.LockType == POLICY_LOCK_ON_VAR_STATE) {
    // The state block's fixed fields lie between the header and POLICY_STATE_NAME. The vector has
    // to reach that far before the copies below, and append then puts the name exactly at that
    // offset.
    e.resize(POLICY_STATE_NAME, 0);
    std::memcpy(e.data() + POLICY_STATE_NAMESPACE, &p.StateNamespace, sizeof(EFI_GUID));
    e[POLICY_STATE_VALUE] = p.StateValue;
    append(p.StateName);
  }
  // put would silently drop the upper bits of a larger offset. The second check below is still
  // needed because the variable name adds to the size afterwards.
  if (e.size() > 0xFFFF) throw std::runtime_error("a variable policy's names do not fit its 16-bit size");
  // Without a name nothing is appended after this, so the name offset equals the entry size; that
  // equality marks a policy for the whole namespace.
  put(POLICY_ENTRY_OFFSET_TO_NAME, e.size(), 2);
  if (p.Name) append(*p.Name);
  if (e.size() > 0xFFFF) throw std::runtime_error("a variable policy's names do not fit its 16-bit size");
  put(POLICY_ENTRY_SIZE, e.size(), 2);
  return e;
}

namespace {

using nlohmann::json;

// Takes a JSON integer or a string holding one, since JSON has no hexadecimal numbers. Fractions
// such as 1.5 and negative JSON numbers fall through to the exception.
uint64_t Number(const json &j, const std::string &key) {
  if (j.is_number_unsigned()) return j.get<uint64_t>();
  if (j.is_number_integer() && j.get<int64_t>() >= 0) return uint64_t(j.get<int64_t>());
  if (j.is_string()) {
    const std::string s = j.get<std::string>();
    size_t used = 0;
    uint64_t v = 0;
    try {
      // Base 0 picks the base from the prefix: "0x30000" is 196608, "010" is octal 8 and "10" is
      // ten.
      v = std::stoull(s, &used, 0);
    } catch (const std::exception &) {
      used = 0;
    }
    // Text after the digits makes used shorter than the string: "12abc" stops at 2 of 5 and is
    // refused. An empty string ends with used equal to its size, 0, hence the separate test.
    if (used == s.size() && !s.empty()) return v;
  }
  throw std::runtime_error("config: \"" + key + "\" must be a non-negative number");
}

// Accepts real JSON booleans only; 0, 1 and "true" are errors.
bool Flag(const json &j, const std::string &key) {
  if (!j.is_boolean()) throw std::runtime_error("config: \"" + key + "\" must be true or false");
  return j.get<bool>();
}

std::string Text(const json &j, const std::string &key) {
  if (!j.is_string()) throw std::runtime_error("config: \"" + key + "\" must be a string");
  return j.get<std::string>();
}

// Widens byte by byte, which is right only for ASCII: a UTF-8 sequence would come out as several
// wrong characters, so bytes from 0x80 up are refused.
std::u16string Utf16(const std::string &s) {
  std::u16string out;
  for (unsigned char c : s) {
    if (c >= 0x80) throw std::runtime_error("config: variable names must be ASCII: \"" + s + "\"");
    out.push_back(char16_t(c));
  }
  return out;
}

// Whitespace is removed before the digits are paired, so "01 02" and "0102" both give two bytes.
// An empty string gives an empty vector.
std::vector<uint8_t> Hex(const std::string &s, const std::string &key) {
  std::string h;
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) h.push_back(c);
  if (h.size() % 2 != 0) throw std::runtime_error("config: \"" + key + "\" has an odd number of hex digits");
  std::vector<uint8_t> out;
  for (size_t i = 0; i < h.size(); i += 2) {
    // Both characters are checked first because stoul is more lenient: it would read "1g" as 1 and
    // "+1" as 1.
    if (!std::isxdigit(static_cast<unsigned char>(h[i])) || !std::isxdigit(static_cast<unsigned char>(h[i + 1])))
      throw std::runtime_error("config: \"" + key + "\" is not hex");
    out.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// A key an object must have: its absence is a configuration error like any
// other (not the JSON library's out-of-range exception).
const json &Required(const json &obj, const std::string &key) {
  // The lookup below requires the key to exist, because operator[] on a const JSON object has no
  // defined result for a missing one. The returned reference points into obj and is valid as long
  // as obj is.
  if (!obj.is_object() || !obj.contains(key)) throw std::runtime_error("config: \"" + key + "\" is missing");
  return obj[key];
}

// A status as a number or by its UEFI name.
EFI_STATUS StatusValue(const json &j, const std::string &key) {
  static const std::pair<const char *, EFI_STATUS> kNames[] = {
      {"EFI_SUCCESS", EFI_SUCCESS},
      {"EFI_INVALID_PARAMETER", EFI_INVALID_PARAMETER},
      {"EFI_UNSUPPORTED", EFI_UNSUPPORTED},
      {"EFI_BUFFER_TOO_SMALL", EFI_BUFFER_TOO_SMALL},
      {"EFI_NOT_READY", EFI_NOT_READY},
      {"EFI_DEVICE_ERROR", EFI_DEVICE_ERROR},
      {"EFI_WRITE_PROTECTED", EFI_WRITE_PROTECTED},
      {"EFI_OUT_OF_RESOURCES", EFI_OUT_OF_RESOURCES},
      {"EFI_NOT_FOUND", EFI_NOT_FOUND},
      {"EFI_ACCESS_DENIED", EFI_ACCESS_DENIED},
      {"EFI_TIMEOUT", EFI_TIMEOUT},
      {"EFI_SECURITY_VIOLATION", EFI_SECURITY_VIOLATION},
  };
  // Names are tried first; a string that matches none goes on to Number, so "0x10" still works. A
  // number is used as it stands, so an error code written that way needs its high bit set.
  if (j.is_string()) {
    for (const auto &[name, value] : kNames)
      if (j.get<std::string>() == name) return value;
  }
  try {
    return Number(j, key);
  } catch (const std::runtime_error &) {
    throw std::runtime_error("config: \"" + key + "\" must be a status (a number or a name such as EFI_NOT_FOUND)");
  }
}

// Refuses unknown keys, so a misspelt one is reported instead of leaving a default in place
// unnoticed.
void CheckKeys(const json &obj, const std::set<std::string> &known, const std::string &where) {
  if (!obj.is_object()) throw std::runtime_error("config: " + where + " must be an object");
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (!known.count(it.key())) throw std::runtime_error("config: unknown key \"" + it.key() + "\" in " + where);
}

uint32_t Number32(const json &j, const std::string &key) {
  const uint64_t v = Number(j, key);
  if (v > 0xFFFFFFFFu) throw std::runtime_error("config: \"" + key + "\" must fit in 32 bits");
  return uint32_t(v);
}

// One entry of "variable_policies", in the form `varstore policy --json`
// prints a policy.
VariablePolicyRegistration PolicyFromJson(const json &e) {
  CheckKeys(e, {"namespace", "name", "min_size", "max_size", "attributes_must_have", "attributes_cant_have", "lock",
                "lock_state"},
            "a variable_policies entry");
  VariablePolicyRegistration r;
  r.Namespace = ParseGuid(Text(Required(e, "namespace"), "namespace"));
  // Leaving the name out and writing null mean the same, a policy for the whole namespace; r.Name
  // then stays unset. An empty string is refused so that it cannot be mistaken for that.
  if (e.contains("name") && !e["name"].is_null()) {
    r.Name = Utf16(Text(e["name"], "name"));
    if (r.Name->empty())
      throw std::runtime_error("config: a variable_policies entry has an empty name (null covers the namespace)");
  }
  if (e.contains("min_size")) r.MinSize = Number32(e["min_size"], "min_size");
  // A null max_size keeps the default of the registration, as leaving the key out does.
  if (e.contains("max_size") && !e["max_size"].is_null()) r.MaxSize = Number32(e["max_size"], "max_size");
  if (r.MaxSize == 0) throw std::runtime_error("config: a variable policy's max_size must not be 0");
  // Compared after both have been read, so a min_size given alone is still checked against the
  // default maximum.
  if (r.MinSize > r.MaxSize) throw std::runtime_error("config: a variable policy's min_size is above its max_size");
  if (e.contains("attributes_must_have")) r.AttributesMustHave = Number32(e["attributes_must_have"], "attributes_must_have");
  if (e.contains("attributes_cant_have")) r.AttributesCantHave = Number32(e["attributes_cant_have"], "attributes_cant_have");
  const std::string lock = e.contains("lock") ? Text(e["lock"], "lock") : "none";
  if (lock == "none") r.LockType = POLICY_LOCK_NONE;
  else if (lock == "now") r.LockType = POLICY_LOCK_NOW;
  else if (lock == "on-create") r.LockType = POLICY_LOCK_ON_CREATE;
  else if (lock == "on-var-state") r.LockType = POLICY_LOCK_ON_VAR_STATE;
  else throw std::runtime_error("config: \"lock\" must be none, now, on-create or on-var-state, not \"" + lock + "\"");
  // The two conditions must agree: "on-var-state" without lock_state fails, and so does "now" with
  // one.
  if ((r.LockType == POLICY_LOCK_ON_VAR_STATE) != e.contains("lock_state"))
    throw std::runtime_error("config: \"lock_state\" goes with \"lock\": \"on-var-state\" and only with it");
  if (r.LockType == POLICY_LOCK_ON_VAR_STATE) {
    const json &st = e["lock_state"];
    CheckKeys(st, {"namespace", "name", "value"}, "lock_state");
    r.StateNamespace = ParseGuid(Text(Required(st, "namespace"), "lock_state namespace"));
    r.StateName = Utf16(Text(Required(st, "name"), "lock_state name"));
    if (r.StateName.empty()) throw std::runtime_error("config: lock_state has an empty name");
    const uint64_t value = Number(Required(st, "value"), "lock_state value");
    if (value > 0xFF) throw std::runtime_error("config: lock_state value must be a byte");
    r.StateValue = uint8_t(value);
  }
  PolicyEntryBytes(r);  // an entry too large for its 16-bit Size is a configuration error
  return r;
}

}  // namespace

// Starts from the defaults of MachineConfig and overwrites what the text names, so an empty object
// yields the default machine as long as the final checks accept it.
MachineConfig ParseMachineConfig(const std::string &text) {
  json j;
  try {
    j = json::parse(text);
  } catch (const json::parse_error &e) {
    throw std::runtime_error(std::string("config: ") + e.what());
  }
  // The branches below have no final else because this call has already refused unknown keys. A
  // new key needs an entry here and a branch there; with the entry alone it would be accepted and
  // ignored.
  CheckKeys(j,
            {"nvram_base", "area_size", "backup_area", "flash_region_base", "flash_region_size", "hand_over_hob",
             "store_config", "boot_main_store_size", "boot_volatile_store_size", "rewrite_main_store",
             "boot_mailbox", "cpus", "in_smm", "buffer_validation", "smm_runtime_services", "dxe_services",
             "firmware_volume", "smram_ranges", "builtin_defaults", "builtin_defaults_file", "pei_store", "pei_variable_list", "cmos",
             "secure_boot_agent", "variable_properties", "variable_policies", "setting_service",
             "password_settings"},
            "the configuration");
  MachineConfig c;
  // The JSON library keeps object keys sorted, so branches run in key order and not in the order
  // of the text.
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string &k = it.key();
    const json &v = it.value();
    if (k == "nvram_base") c.NvramBase = Number(v, k);
    else if (k == "area_size") c.AreaSize = uint32_t(Number(v, k));
    else if (k == "backup_area") c.BackupArea = Flag(v, k);
    else if (k == "flash_region_base") c.FlashRegionBase = Number(v, k);
    else if (k == "flash_region_size") c.FlashRegionSize = Number(v, k);
    else if (k == "hand_over_hob") c.HandOverHob = Flag(v, k);
    else if (k == "store_config") c.StoreConfig = uint32_t(Number(v, k));
    else if (k == "boot_main_store_size") c.BootMainStoreSize = Number(v, k);
    else if (k == "boot_volatile_store_size") c.BootVolatileStoreSize = Number(v, k);
    else if (k == "rewrite_main_store") c.RewriteMainStore = Flag(v, k);
    else if (k == "boot_mailbox") c.BootMailbox = Flag(v, k);
    else if (k == "cpus") c.Cpus = unsigned(Number(v, k));
    else if (k == "secure_boot_agent") c.SecureBootAgent = Flag(v, k);
    else if (k == "password_settings") {
      // Three forms: true keeps the default settings, false removes them and with them the HOB,
      // and an object replaces them.
      if (v.is_boolean()) {
        if (!v.get<bool>()) c.PasswordSettings.reset();
      } else {
        CheckKeys(v, {"encoding_multiplier", "no_password_unlock_value"}, "password_settings");
        // Starts from its own defaults, so an object naming one of the two keys leaves the other
        // at its default.
        MachineConfig::PasswordSettingsConfig ps;
        if (v.contains("encoding_multiplier")) {
          const uint64_t m = Number(v["encoding_multiplier"], "encoding_multiplier");
          if (m > 0xFFFF) throw std::runtime_error("config: encoding_multiplier must be a 16-bit value");
          ps.EncodingMultiplier = uint16_t(m);
        }
        if (v.contains("no_password_unlock_value")) {
          const std::vector<uint8_t> u = Hex(Text(v["no_password_unlock_value"], "no_password_unlock_value"),
                                             "no_password_unlock_value");
          // The size must match exactly, since the copy below fills a fixed array from the vector
          // without a further bound.
          if (u.size() != ps.NoPasswordUnlockValue.size())
            throw std::runtime_error("config: no_password_unlock_value must be 6 bytes");
          std::copy(u.begin(), u.end(), ps.NoPasswordUnlockValue.begin());
        }
        c.PasswordSettings = ps;
      }
    }
    else if (k == "in_smm") c.Platform.InSmm = Flag(v, k);
    else if (k == "buffer_validation") c.Platform.BufferValidation = Flag(v, k);
    else if (k == "smm_runtime_services") c.Platform.SmmRuntimeServices = Flag(v, k);
    else if (k == "dxe_services") c.Platform.DxeServices = Flag(v, k);
    else if (k == "firmware_volume") c.Platform.FirmwareVolume = Flag(v, k);
    else if (k == "smram_ranges") c.Platform.SmramRangeCount = unsigned(Number(v, k));
    else if (k == "builtin_defaults") {
      // "builtin_defaults" sorts before "builtin_defaults_file", so with false here and a file
      // given, the list is cleared first and the file's bytes are then used.
      if (!Flag(v, k)) c.BuiltInDefaults.clear();
    } else if (k == "builtin_defaults_file") c.BuiltInDefaults = ReadFileBytes(Text(v, k));
    else if (k == "pei_store") {
      CheckKeys(v, {"authenticated", "variables", "format", "state"}, "pei_store");
      PeiStore s;
      if (v.contains("authenticated")) s.Authenticated = Flag(v["authenticated"], "authenticated");
      if (v.contains("format")) s.Format = uint8_t(Number(v["format"], "format"));
      if (v.contains("state")) s.State = uint8_t(Number(v["state"], "state"));
      if (v.contains("variables")) {
        for (const json &e : v["variables"]) {
          CheckKeys(e, {"name", "guid", "attributes", "data", "state"}, "a pei_store variable");
          // Keys left out keep the defaults of PeiVariable: non-volatile with boot-service access,
          // no data, and state 0x3F, a live record.
          PeiVariable pv;
          pv.Name = Utf16(Text(Required(e, "name"), "name"));
          pv.Guid = ParseGuid(Text(Required(e, "guid"), "guid"));
          if (e.contains("attributes")) pv.Attributes = uint32_t(Number(e["attributes"], "attributes"));
          if (e.contains("data")) pv.Data = Hex(Text(e["data"], "data"), "data");
          if (e.contains("state")) pv.State = uint8_t(Number(e["state"], "state"));
          s.Variables.push_back(pv);
        }
      }
      c.PeiVariableStore = s;
    } else if (k == "cmos") {
      if (!v.is_object()) throw std::runtime_error("config: \"cmos\" must be an object {register: value}");
      for (auto r = v.begin(); r != v.end(); ++r) {
        // Keys of a JSON object are strings, so the register number is wrapped in a JSON string to
        // go through Number; "0x40" and "64" name the same register.
        const uint64_t index = Number(json(r.key()), "cmos register " + r.key());
        if (index >= c.Cmos.size())
          throw std::runtime_error("config: cmos register " + r.key() + " is beyond the 128-byte bank");
        const uint64_t value = Number(r.value(), "cmos " + r.key());
        if (value > 0xFF) throw std::runtime_error("config: cmos " + r.key() + " must be a byte");
        c.Cmos[index] = uint8_t(value);
      }
    } else if (k == "variable_properties") {
      if (!v.is_array()) throw std::runtime_error("config: \"variable_properties\" must be an array");
      for (const json &e : v) {
        CheckKeys(e, {"name", "guid", "read_only", "attributes", "min_size", "max_size"}, "a variable_properties entry");
        VariablePropertyRegistration r;
        r.Name = Utf16(Text(Required(e, "name"), "name"));
        if (r.Name.empty()) throw std::runtime_error("config: a variable_properties entry has an empty name");
        r.Guid = ParseGuid(Text(Required(e, "guid"), "guid"));
        // Starts as a property that restricts nothing: no read-only flag, no attributes, minimum 0
        // and the largest possible maximum. The keys below tighten it.
        r.Property = VariableProperty{VAR_CHECK_PROPERTY_REVISION, 0, 0, 0, UINT64_MAX};
        if (e.contains("read_only") && Flag(e["read_only"], "read_only"))
          r.Property.Property = VAR_CHECK_PROPERTY_READ_ONLY;
        if (e.contains("attributes")) {
          const uint64_t a = Number(e["attributes"], "attributes");
          if (a > 0xFFFFFFFFu) throw std::runtime_error("config: \"attributes\" must fit in 32 bits");
          r.Property.Attributes = uint32_t(a);
        }
        if (e.contains("min_size")) r.Property.MinSize = Number(e["min_size"], "min_size");
        if (e.contains("max_size")) r.Property.MaxSize = Number(e["max_size"], "max_size");
        if (r.Property.MinSize > r.Property.MaxSize)
          throw std::runtime_error("config: a variable property's min_size is above its max_size");
        c.VariableProperties.push_back(r);
      }
    } else if (k == "variable_policies") {
      if (!v.is_array()) throw std::runtime_error("config: \"variable_policies\" must be an array");
      for (const json &e : v) c.VariablePolicies.push_back(PolicyFromJson(e));
    } else if (k == "setting_service") {
      if (!v.is_array()) throw std::runtime_error("config: \"setting_service\" must be an array");
      // Filled aside and assigned after the loop. An empty array thus still sets the optional, and
      // the machine gets a setting service without configured answers, unlike when the key is
      // absent.
      SettingAnswers answers;
      for (const json &e : v) {
        CheckKeys(e, {"id", "value", "get_status", "check_status"}, "a setting_service entry");
        if (!e.contains("id")) throw std::runtime_error("config: a setting_service entry has no \"id\"");
        const uint64_t id = Number(e["id"], "id");
        // Compares the parsed numbers, so 16 and "0x10" count as the same setting.
        if (answers.count(id)) {
          std::ostringstream o;
          o << "config: setting 0x" << std::hex << std::uppercase << id << " is answered twice";
          throw std::runtime_error(o.str());
        }
        SettingAnswer a;
        if (e.contains("value")) a.Value = Hex(Text(e["value"], "value"), "value");
        if (e.contains("get_status")) a.GetStatus = StatusValue(e["get_status"], "get_status");
        if (e.contains("check_status")) a.CheckStatus = StatusValue(e["check_status"], "check_status");
        answers[id] = a;
      }
      c.SettingService = answers;
    } else if (k == "pei_variable_list") {
      if (!v.is_array()) throw std::runtime_error("config: \"pei_variable_list\" must be an array");
      for (const json &e : v) {
        CheckKeys(e, {"name", "guid"}, "a pei_variable_list entry");
        c.PeiVariableList.push_back({Utf16(Text(Required(e, "name"), "name")), ParseGuid(Text(Required(e, "guid"), "guid"))});
      }
    }
  }
  // Checked after the loop so that the defaults are covered too. 0x30000 passes; 0x30800 is
  // refused.
  if (c.AreaSize == 0 || c.AreaSize % 0x1000 != 0)
    throw std::runtime_error("config: \"area_size\" must be a non-zero multiple of 4 KiB");
  if (c.Cpus == 0) throw std::runtime_error("config: \"cpus\" must be at least 1");
  return c;
}

// Reads the whole file before parsing. A builtin_defaults_file path inside it is passed on as
// written and is not joined with this file's folder.
MachineConfig LoadMachineConfig(const std::string &path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("config: cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ParseMachineConfig(ss.str());
}

// Takes the area size and the presence of a backup area from the image, so that LoadImage accepts
// the same bytes afterwards. All other settings stay at their defaults.
MachineConfig ConfigForImage(const std::vector<uint8_t> &image) {
  MachineConfig c;
  auto layout = DetectNvramFileLayout(image);
  if (!layout) throw std::runtime_error("image: not an NVRAM image of one or two areas");
  c.AreaSize = uint32_t(layout->AreaSize);
  c.BackupArea = layout->HasBackup;
  return c;
}

// ---- Machine ---------------------------------------------------------------------

namespace {
// Rounds up to a multiple of a, which must not be 0: 0x30001 with 0x1000 gives 0x31000, and
// 0x30000 stays as it is.
uint64_t RoundUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }
}  // namespace

Machine::Machine(MachineConfig config) : config_(std::move(config)) {
  // The chip holds the area(s) and, behind them, 64 KiB of other firmware
  // (tests check that the driver never touches it), then the spare flash.
  uint64_t areas = config_.BackupArea ? 2 : 1;
  uint64_t size = uint64_t(config_.AreaSize) * areas + kBytesBehindAreas + config_.SpareFlash;
  // With two areas of 0x30000 and no spare flash the size is 0x60000 + 0x10000 = 0x70000 before
  // rounding to whole blocks.
  flash_ = std::make_unique<FlashChip>(config_.NvramBase, RoundUp(size, kFlashBlockSize));
  ports_ = std::make_unique<CmosPortBus>();
  // Loaded here and not in Assemble, so what a boot writes to CMOS is still there after
  // PowerCycle.
  for (size_t i = 0; i < config_.Cmos.size(); ++i) ports_->Cmos().SetByte(uint8_t(i), config_.Cmos[i]);
  Assemble();
}

// The bus is cleared only if it is still this machine's: another machine may have been booted
// since, and its bus must stay. Without the reset the global pointer would outlive ports_.
Machine::~Machine() {
  Teardown();
  if (CurrentPortBus() == ports_.get()) SetPortBus(nullptr);
}

// Ends one power-on. The boot-time driver, flash service and loaded image go before the platform
// they were built on or installed into. Flash, ports, the setting service and the signature
// service object are kept for the next assembly.
void Machine::Teardown() {
  boot_.reset();
  flashService_.reset();
  image_.reset();
  platform_.reset();
  VarstoreContextReset();
}

// Builds a machine that is ready to start but does not start the driver. Everything the driver
// looks up on entry, such as protocols, HOBs and the firmware file, has to be in place when this
// returns.
void Machine::Assemble() {
  SmmPlatformOptions po = config_.Platform;
  // The CPU count comes from Cpus and replaces whatever Platform holds.
  po.NumberOfCpus = config_.Cpus;
  platform_ = std::make_unique<SmmPlatform>(po);
  flashService_ = std::make_unique<FlashDeviceService>(*flash_);
  // The flash part's driver publishes its protocol where the variable
  // driver runs: in SMM, or through the boot services on a platform that
  // starts it outside SMM.
  if (po.InSmm) platform_->InstallSmmProtocol(gFlashDeviceProtocolGuid, flashService_->Protocol());
  else platform_->InstallBootProtocol(gFlashDeviceProtocolGuid, flashService_->Protocol());
  platform_->AddMemorySpace(config_.FlashRegionBase, config_.FlashRegionSize, EfiGcdMemoryTypeMemoryMappedIo);
  // Board services that are there before the driver starts.
  if (config_.SettingService) InstallSettingService();

  // Apart from the list's own framing, each HOB depends on the configuration, so a test can start
  // the driver with any of them absent.
  HobListBuilder hobs;
  if (config_.HandOverHob) {
    NvramAreaHob h;
    h.MainArea = MainArea();
    h.BackupArea = BackupArea();
    h.AreaSize = config_.AreaSize;
    h.StoreConfig = config_.StoreConfig;
    hobs.AddNvramArea(h);
  }
  if (config_.PeiVariableStore) hobs.AddPeiVariableStore(*config_.PeiVariableStore);
  for (auto &[name, guid] : config_.PeiVariableList) hobs.AddPeiVariableListEntry(name, guid);
  if (config_.PasswordSettings)
    hobs.AddPasswordSettings(config_.PasswordSettings->EncodingMultiplier,
                             config_.PasswordSettings->NoPasswordUnlockValue);
  for (auto &[guid, data] : config_.ExtraHobs) hobs.AddGuidHob(guid, data);
  platform_->SetHobList(hobs.Build());

  if (!config_.BuiltInDefaults.empty())
    platform_->AddFirmwareFile(gDefaultsFileGuid, EFI_SECTION_RAW, config_.BuiltInDefaults);

  BootNvramOptions bo;
  // For the store sizes 0 means not configured. Without a hand-over HOB there is no area to match,
  // so the main store gets 0x30000 bytes; the volatile store defaults to 0x10000.
  uint64_t storeSize = config_.HandOverHob ? config_.AreaSize : 0x30000;
  bo.MainStoreSize = config_.BootMainStoreSize ? config_.BootMainStoreSize : storeSize;
  bo.VolatileStoreSize = config_.BootVolatileStoreSize ? config_.BootVolatileStoreSize : 0x10000;
  // The boot-time driver keeps its main copy with the layout of the area:
  // the record area starts after the volume and file headers (an area still
  // to be formatted gets the minimal ones); without an area it has none.
  bo.MainHeaderLength = 0;
  if (config_.HandOverHob) {
    // The flash is read at this moment; bytes poked in after Assemble do not change the length
    // computed here. The snapshot is at most 4 KiB and shorter for a smaller area.
    std::vector<uint8_t> head = flash_->Snapshot(MainArea(), std::min<uint64_t>(config_.AreaSize, 0x1000));
    UINT32 h = FvHeaderLength(head.data(), head.size());
    bo.MainHeaderLength = (h ? h : FV_HEADER_LENGTH) + FFS_FILE_HEADER_SIZE;
  }
  // Comes after the computed value so that it wins. This one is optional, so an explicit 0 is
  // honoured, unlike in the store sizes above.
  if (config_.BootMainHeaderLength) bo.MainHeaderLength = *config_.BootMainHeaderLength;
  bo.RewriteMainStore = config_.RewriteMainStore;
  bo.SetMailbox = config_.BootMailbox;
  bo.BufferType = config_.BootBufferType;
  bo.MainImage = config_.BootMainImage;
  bo.VolatileImage = config_.BootVolatileImage;
  boot_ = std::make_unique<BootNvramDriver>(*platform_, bo);
  entryStatus_.reset();
  booted_ = false;
}

// Accepts one area, or both when a backup area is configured: for 0x30000 that is 0x30000 or
// 0x60000 bytes, main area first. A one-area image leaves the backup area as it was.
void Machine::LoadImage(const std::vector<uint8_t> &image) {
  uint64_t area = config_.AreaSize;
  if (image.size() != area && !(config_.BackupArea && image.size() == 2 * area))
    throw std::runtime_error("image: size does not match the configured NVRAM area(s)");
  flash_->Poke(MainArea(), image.data(), area);
  if (image.size() == 2 * area) flash_->Poke(BackupArea(), image.data() + area, area);
}

std::vector<uint8_t> Machine::MainAreaBytes() const { return flash_->Snapshot(MainArea(), config_.AreaSize); }

// Starts the driver and, if it succeeds, does what the rest of the platform would do next:
// register checks and publish SetupMode. Returns the driver's entry status; a refused registration
// is thrown instead.
EFI_STATUS Machine::Boot() {
  if (booted_) throw std::logic_error("Machine::Boot: already booted; PowerCycle() first");
  // Set before the driver runs, so a start that fails or throws also needs a PowerCycle before the
  // next try.
  booted_ = true;
  VarstoreContextReset();
  // The driver context is the booted machine's, and so are the ports.
  SetPortBus(ports_.get());
  EFI_STATUS s;
  // Without driver images the driver linked into this program is called directly; otherwise it is
  // loaded from the images, with processor access installed beforehand.
  if (config_.DriverImages.empty()) {
    s = DriverEntry(platform_->ImageHandle(), platform_->SystemTable());
  } else {
    InstallProcessorAccess(*platform_);
    s = StartDriverImage(*platform_, config_.DriverImages, "varstore_mm", image_);
  }
  // Stored before the registrations below, which can throw, so the entry status is still recorded
  // then.
  entryStatus_ = s;
  // A warning status passes this test, but SetupMode on the next line needs a plain EFI_SUCCESS.
  if (!EFI_ERROR(s)) RegisterPlatformChecks();
  if (s == EFI_SUCCESS && config_.SecureBootAgent) PublishSetupMode();
  return s;
}

// Stands in for the agent that derives SetupMode from the deployment mode. It does nothing if the
// mode cannot be read.
void Machine::PublishSetupMode() {
  std::vector<uint8_t> mode;
  if (boot_->GetVariable(u"DeploymentModeNv", gDeploymentModeNvGuid, nullptr, &mode, 1) != EFI_SUCCESS) return;
  std::vector<uint8_t> existing;
  // Goes on only if SetupMode is known to be absent; an existing value is kept, and so is the
  // state after any other status.
  if (boot_->GetVariable(u"SetupMode", gEfiGlobalVariableGuid, nullptr, &existing, 0x100) != EFI_NOT_FOUND) return;
  // Modes 1 and 2 give 1, any other value gives 0. The variable is written without the
  // non-volatile attribute, so it is derived anew on a later boot.
  const uint8_t setupMode = (mode[0] == 1 || mode[0] == 2) ? 1 : 0;
  boot_->SetVariable(u"SetupMode", gEfiGlobalVariableGuid,
                     EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, {setupMode});
}

// Must run after the driver's entry, which installs the interfaces looked up here. An interface is
// required only if something is configured for it, so a driver without it still boots on a plain
// configuration.
void Machine::RegisterPlatformChecks() {
  auto hex = [](EFI_STATUS st) {
    std::ostringstream o;
    o << "0x" << std::hex << std::uppercase << st;
    return o.str();
  };
  if (!config_.CheckHandlers.empty() || !config_.VariableProperties.empty()) RegisterPlatformProperties(hex);
  if (config_.VariablePolicies.empty()) return;
  auto *policy =
      static_cast<const VARIABLE_POLICY_PROTOCOL *>(platform_->FindSmmProtocol(gVariablePolicyInterfaceGuid));
  if (policy == nullptr) throw std::runtime_error("platform: the driver installed no variable policy interface");
  for (const VariablePolicyRegistration &r : config_.VariablePolicies) {
    // The bytes live for one pass of the loop, so the pointer handed to the driver is good only
    // during the call.
    const std::vector<uint8_t> entry = PolicyEntryBytes(r);
    const EFI_STATUS st = policy->RegisterVariablePolicy(reinterpret_cast<const VARIABLE_POLICY_ENTRY *>(entry.data()));
    if (EFI_ERROR(st)) {
      // Names from a configuration are ASCII, checked by Utf16, so narrowing them for the message
      // loses nothing.
      const std::string name = r.Name ? std::string(r.Name->begin(), r.Name->end()) : std::string("(any)");
      throw std::runtime_error("platform: the variable policy for \"" + name + "\" was refused: " + hex(st));
    }
  }
}

// Handlers are registered first, in configured order, then the properties. The first refusal
// throws and leaves the earlier registrations in place.
void Machine::RegisterPlatformProperties(const std::function<std::string(EFI_STATUS)> &hex) {
  auto *check = static_cast<VarCheckInterface *>(platform_->FindSmmProtocol(gVarCheckInterfaceGuid));
  if (check == nullptr) throw std::runtime_error("platform: the driver installed no variable check interface");
  for (VAR_CHECK_SET_VARIABLE_HANDLER h : config_.CheckHandlers) {
    const EFI_STATUS st = check->RegisterSetVariableCheckHandler(h);
    if (EFI_ERROR(st)) throw std::runtime_error("platform: a check handler was refused: " + hex(st));
  }
  for (const VariablePropertyRegistration &r : config_.VariableProperties) {
    const EFI_STATUS st = check->VariablePropertySet(reinterpret_cast<const CHAR16 *>(r.Name.c_str()), &r.Guid,
                                                     &r.Property);
    if (EFI_ERROR(st)) {
      std::string name(r.Name.begin(), r.Name.end());
      throw std::runtime_error("platform: the property of \"" + name + "\" was refused: " + hex(st));
    }
  }
}

// The flash chip object stays, so its contents carry over, while the platform and the driver state
// are new. beforeEntry runs between Assemble and Boot, which lets a test alter the flash just
// before the driver sees it.
EFI_STATUS Machine::PowerCycle(const std::function<void(FlashChip &)> &beforeEntry) {
  Teardown();
  flash_->PowerOn();
  Assemble();
  if (beforeEntry) beforeEntry(*flash_);
  return Boot();
}

EFI_STATUS Machine::ReadyToLock() {
  // The protocol is a pure signal, hence the null interface. It is installed before the callouts
  // are poisoned, so code notified by it can still use boot services.
  const EFI_STATUS s = platform_->InstallSmmProtocol(gSmmReadyToLockProtocolGuid, nullptr);
  // From here on SMM code may not call out of SMRAM (a driver that runs
  // outside SMM keeps its boot services).
  if (config_.Platform.InSmm) platform_->PoisonBootTimeCallouts();
  return s;
}

EFI_STATUS Machine::EndOfPreBoot() { return platform_->InstallSmmProtocol(gPreBootEndProtocolGuid, nullptr); }

// The pointer is installed as given, so the caller has to keep the interface alive while the
// platform is in use. Assemble does not repeat this, so the service must be installed again after
// a PowerCycle.
EFI_STATUS Machine::InstallSignatureService(void *iface) {
  return platform_->InstallSmmProtocol(gSignatureServiceGuid, iface);
}

namespace {
EFI_STATUS EFIAPI SignatureServiceUnsupported() { return EFI_UNSUPPORTED; }
}  // namespace

// Gives the driver a service that is present but answers EFI_UNSUPPORTED from every slot of its
// table, for tests of that path without real signature checks.
EFI_STATUS Machine::InstallSignatureServiceStub() {
  using Entry = EFI_STATUS(EFIAPI *)();
  auto *entries = static_cast<Entry *>(platform_->AllocateSmramPool(kSignatureStubEntries * sizeof(Entry)));
  std::fill_n(entries, kSignatureStubEntries, &SignatureServiceUnsupported);
  return InstallSignatureService(entries);
}

// Created on first use and kept across power cycles, so the reference stays valid for the life of
// the machine.
OpenSslSignatureService &Machine::SignatureService() {
  if (!signatureService_) signatureService_ = std::make_unique<OpenSslSignatureService>();
  return *signatureService_;
}

// The interface is taken from the current platform's SMRAM pool and bound before it is installed,
// so the driver does not meet an unbound one. The service object behind it is shared by later
// installations.
EFI_STATUS Machine::InstallOpenSslSignatureService() {
  using Interface = OpenSslSignatureService::Interface;
  auto *iface = static_cast<Interface *>(platform_->AllocateSmramPool(sizeof(Interface)));
  SignatureService().Bind(*iface);
  return InstallSignatureService(iface);
}

// Takes the configured answers once, on first use, or none if the configuration has no setting
// service. The object outlives PowerCycle, so a test's changes to it carry over to the next boot.
SettingService &Machine::Settings() {
  if (!settings_) settings_ = std::make_unique<SettingService>(config_.SettingService.value_or(SettingAnswers{}));
  return *settings_;
}

// Assemble calls this when the configuration has a setting service; otherwise a test calls it
// itself, again after each PowerCycle.
EFI_STATUS Machine::InstallSettingService() { return Settings().Install(*platform_); }

EFI_STATUS Machine::ExitBootServices() { return EndBootServicesPhase(true); }
EFI_STATUS Machine::ExitBootServicesWithoutMessage() { return EndBootServicesPhase(false); }

// Runs the end of boot services in order: event group, SMM protocol, the boot-time driver's
// message if wanted, then the end of the services themselves.
EFI_STATUS Machine::EndBootServicesPhase(bool bootDriverMessage) {
  platform_->SignalEventGroup(gExitBootServicesEventGroupGuid);
  EFI_STATUS s = platform_->InstallSmmProtocol(gSmmExitBootServicesProtocolGuid, nullptr);
  // A failure here returns with boot services still running. A failed message below does not stop
  // the sequence; its status is returned after the services have ended.
  if (EFI_ERROR(s)) return s;
  if (bootDriverMessage) s = boot_->ExitBootServices();
  // From here on the operating system owns the machine.
  platform_->EndBootServices();
  return s;
}

}  // namespace sim
