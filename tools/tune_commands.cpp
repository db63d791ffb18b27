/*
 * Runs the tuning driver's SMI on a simulated processor package to show the mailbox traffic and
 * the core state it leaves, and shows or edits the settings variable that feeds the driver. The
 * driver gets its settings through a GetVariable function pointer, which carries no context, so
 * the settings source and the outcome of the last read pass through globals in this file. Runs
 * must therefore follow one another, not overlap. Settings come either straight from the image's
 * stores or from a booted variable driver. An edit goes through the booted driver and reaches the
 * image file only after it has read back unchanged.
 */
#include "tools/tune_commands.h"

#include <CLI/CLI.hpp>
#include <iomanip>
#include <memory>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "core_tune/oc_mailbox.h"
#include "core_tune/tuning_context.h"
#include "core_tune/tuning_handler.h"
#include "platform/base_lib.h"
#include "platform/guids.h"
#include "sim/machine.h"
#include "store/store_array.h"
#include "store/var_store.h"
#include "store/variable_read.h"
#include "tools/image_file.h"
#include "write/set_variable_core.h"
#include "sim/smm_platform.h"
#include "tools/command.h"
#include "tools/driver_session.h"
#include "tools/image_options.h"
#include "tools/store_session.h"
#include "tools/store_view.h"
#include "tools/var_naming.h"

namespace varstore::tool {
namespace {

using SortedJson = nlohmann::json;  // keys sorted

// Where the driver's GetVariable looks during one RunTuning.
const SettingsSource *gServedSettings = nullptr;

// What the tuning driver's last read of its settings answered (none: it did
// not ask), and the attributes a successful one gave, so that `tune` can say
// when it ran with zero settings.
std::optional<EFI_STATUS> gSettingsReadStatus;
// Has meaning only while gSettingsReadStatus holds EFI_SUCCESS. RunTune resets the two together
// before a run.
uint32_t gSettingsReadAttributes = 0;
// The GetVariable a booted varstore_mm put in the SMM runtime services
// table, called through RecordSettingsRead.
EFI_GET_VARIABLE gBootedGetVariable = nullptr;

// The GetVariable of a run without a booted variable driver. It knows one variable, and a request
// for another name or GUID gets EFI_NOT_FOUND without being recorded, so gSettingsReadStatus
// speaks of the settings alone.
EFI_STATUS EFIAPI ServeSettings(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *size,
                                VOID *data) {
  if (name == nullptr || guid == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  if (gServedSettings == nullptr || StrCmp16(name, TUNING_SETTINGS_NAME) != 0 || !GuidEqual(guid, &gTuningSettingsGuid)) {
    return EFI_NOT_FOUND;
  }
  std::optional<SettingsVariable> variable;
  // The source may throw while reading the stores. The caller is driver code that expects a
  // status, so the exception ends here and becomes one.
  try {
    variable = (*gServedSettings)();
  } catch (const std::exception &) {
    // Assigning to the optional yields the optional itself, so the dereference returns the status
    // that was just recorded.
    return *(gSettingsReadStatus = EFI_DEVICE_ERROR);  // the store could not be read
  }
  if (!variable) return *(gSettingsReadStatus = EFI_NOT_FOUND);
  const auto &bytes = variable->data;
  // A caller may probe with a small buffer, learn the needed size and ask again. Each answer
  // overwrites the recorded status, so after such a pair the successful read is what remains.
  if (*size < bytes.size()) {
    *size = bytes.size();
    return *(gSettingsReadStatus = EFI_BUFFER_TOO_SMALL);
  }
  gSettingsReadStatus = EFI_SUCCESS;
  gSettingsReadAttributes = variable->attributes;
  if (data == nullptr && !bytes.empty()) return EFI_INVALID_PARAMETER;
  if (attributes) *attributes = variable->attributes;
  *size = bytes.size();
  // An empty value may come with a null data pointer, since the check above lets that pair
  // through. Nothing is copied then.
  if (!bytes.empty()) CopyMem(data, bytes.data(), bytes.size());
  return EFI_SUCCESS;
}

// Forwards the request first and looks at it afterwards, so the driver gets varstore_mm's answer
// unaltered. gBootedGetVariable must be set before this function is put in the table.
EFI_STATUS EFIAPI RecordSettingsRead(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *size,
                                     VOID *data) {
  const EFI_STATUS st = gBootedGetVariable(name, guid, attributes, size, data);
  // The arguments went to the driver unchecked, so the pointers are tested here before they are
  // compared.
  if (name != nullptr && guid != nullptr && StrCmp16(name, TUNING_SETTINGS_NAME) == 0 &&
      GuidEqual(guid, &gTuningSettingsGuid)) {
    gSettingsReadStatus = st;
    // The attributes pointer is optional in GetVariable. Without it the recorded attributes keep
    // their earlier value, which is 0 after RunTune's reset.
    if (st == EFI_SUCCESS && attributes != nullptr) gSettingsReadAttributes = *attributes;
  }
  return st;
}

const char *KindName(sim::CoreKind k) { return k == sim::CoreKind::Performance ? "performance" : "efficient"; }

// The digit count is a minimum: Hex(0x1A, 4) gives 0x001A, and a longer value is printed in full.
// The prefix is written before setw, because setw applies only to the next item and would
// otherwise count it.
std::string Hex(uint64_t v, int digits) {
  std::ostringstream s;
  s << "0x" << std::hex << std::uppercase << std::setw(digits) << std::setfill('0') << v;
  return s.str();
}

std::string StatusString(EFI_STATUS s) {
  const char *name = EfiStatusName(s);
  return name ? std::string(name) : Hex(s, 16);
}

// Tells whether the driver would take the variable's bytes. One that is too large is refused
// whole, not cut down, while a shorter one is accepted. When the attributes are not known, size
// alone decides.
bool ReadByDriver(const std::optional<std::vector<uint8_t>> &variable, std::optional<uint32_t> attributes) {
  return variable && variable->size() <= TUNING_SETTINGS_SIZE && (!attributes || TuningDriverTrusts(*attributes));
}

// The result always has TUNING_SETTINGS_SIZE bytes, so callers can get any field from it without a
// length check. A short variable fills the front and the rest stays 0; a variable the driver
// refuses gives zeros throughout.
std::vector<uint8_t> AsDriverReads(const std::optional<std::vector<uint8_t>> &variable,
                                   std::optional<uint32_t> attributes) {
  std::vector<uint8_t> b(TUNING_SETTINGS_SIZE, 0);
  // The copy fits because ReadByDriver has already bounded the variable's size by the buffer's.
  if (ReadByDriver(variable, attributes)) std::copy(variable->begin(), variable->end(), b.begin());
  return b;
}

}  // namespace

TuneResult RunTuning(const sim::PackageTopology &topology, const std::optional<std::vector<uint8_t>> &settings,
                     uint32_t attributes) {
  // The lambda keeps a reference to settings, which is enough because the run is over before this
  // call returns.
  return RunTuning(topology, SettingsSource([&settings, attributes]() -> std::optional<SettingsVariable> {
                     if (!settings) return std::nullopt;
                     return SettingsVariable{*settings, attributes};
                   }));
}

TuneResult RunTuning(const sim::PackageTopology &topology, const SettingsSource &settings) {
  sim::SmmPlatformOptions o;
  o.NumberOfCpus = topology.Threads();
  sim::SmmPlatform platform(o);
  // The table entry is replaced before RunTuningOn starts the tuning driver, so reads made from
  // its entry point are answered by ServeSettings too.
  platform.SmmRuntimeServices()->GetVariable = ServeSettings;
  gServedSettings = &settings;
  // Clears the global on an exception as well, so that it never points at a source whose caller
  // has gone.
  struct Clear {
    ~Clear() { gServedSettings = nullptr; }
  } clear;
  return RunTuningOn(platform, topology);
}

// Starts the tuning driver, raises its SMI and collects what the processors did. beforeSmi runs
// between the two steps, and only if the entry point succeeded. After a failed entry no SMI is
// raised and the cores are still reported, so callers must check entryStatus before they trust the
// rest.
TuneResult RunTuningOn(sim::SmmPlatform &platform, const sim::PackageTopology &topology,
                       const std::function<void()> &beforeSmi) {
  TuneResult r;
  r.topology = topology.name;
  sim::CpuPackage package(topology, sim::CpuPackage::ApMode::Threads);
  package.PlugInto(platform);
  // The tuning driver's image (--images), released after its processors idle.
  std::unique_ptr<sim::LoadedImage> image;
  // Declared after the package and the image, so it is destroyed before both, also when an
  // exception leaves the function. The processors must be idle before the hook into the package is
  // removed and the driver's code is released.
  struct Unplug {
    sim::SmmPlatform &p;
    sim::CpuPackage &c;
    ~Unplug() {
      c.WaitIdle();
      p.SetStartupThisAp(nullptr);
    }
  } unplug{platform, package};

  r.entryStatus = sim::StartTuningDriver(platform, sim::DefaultDriverImages(), image);
  if (!EFI_ERROR(r.entryStatus)) {
    if (beforeSmi) beforeSmi();
    platform.SetCurrentCpu(package.ExecutingCpu());
    sim::CpuPackage::ScopedExecutingThread bsp(package);
    r.smiStatus = platform.RaiseSwSmi(TUNING_SW_SMI_VALUE);
  }
  package.WaitIdle();
  // The processors run as threads, so the log and the mailboxes are read only after the wait
  // above. Earlier they could still be changing.
  r.transactions = package.Transactions();
  for (uint32_t cpu = 0; cpu < package.Count(); cpu++) {
    const auto &m = package.Cpu(cpu).Mailbox();
    // Only the first entry of vf is decoded. Its voltage and offset are in mailbox units and are
    // converted to millivolts below.
    sim::VfWord w = sim::VfWord::Decode(m.vf[0]);
    TunedCore c;
    c.cpu = cpu;
    c.kind = package.Cpu(cpu).Kind();
    c.ratio = m.coreRatio;
    c.voltageMode = w.fixedMode ? 1 : 0;
    c.voltageMv = VoltUnitsToMv(w.voltageUnits);
    c.offsetMv = OffsetUnitsToMv(w.offsetUnits);
    r.cores.push_back(c);
  }
  return r;
}

// Values are plain JSON numbers, where PrintTuneResult prints the mailbox fields in hex. Neither
// the entry status nor the SMI status is included; RunTune reports failures of both itself.
SortedJson TuneResultJson(const TuneResult &r) {
  SortedJson tx = SortedJson::array();
  for (const auto &t : r.transactions) {
    tx.push_back({{"cpu", t.cpu},
                  {"kind", t.write ? "write" : "read"},
                  {"command", t.command},
                  {"param1", t.param1},
                  {"param2", t.param2},
                  {"data", t.data},
                  {"completion", t.completion}});
  }
  SortedJson cores = SortedJson::array();
  for (const auto &c : r.cores) {
    cores.push_back({{"cpu", c.cpu},
                     {"type", KindName(c.kind)},
                     {"ratio", c.ratio},
                     {"voltage_mode", c.voltageMode},
                     {"voltage_mv", c.voltageMv},
                     {"offset_mv", c.offsetMv}});
  }
  return {{"transactions", tx}, {"cores", cores}};
}

void PrintTuneResult(std::ostream &out, const TuneResult &r) {
  out << "topology " << r.topology << ": " << r.cores.size() << " logical processors; SMI 0xAA returned "
      << StatusString(r.smiStatus) << "\n";
  // Groups pointers into r.transactions by processor, so r must stay unchanged while they are in
  // use. Each group keeps the order of the log.
  std::map<uint32_t, std::vector<const sim::MailboxTransaction *>> perCpu;
  for (const auto &t : r.transactions) perCpu[t.cpu].push_back(&t);
  for (const auto &c : r.cores) {
    // Looked up with find because a processor without transactions has no entry. It still gets its
    // line, with a count of 0.
    auto it = perCpu.find(c.cpu);
    size_t n = it == perCpu.end() ? 0 : it->second.size();
    out << "cpu " << c.cpu << " (" << KindName(c.kind) << "): " << n << (n == 1 ? " transaction" : " transactions")
        << "\n";
    if (it == perCpu.end()) continue;
    for (const auto *t : it->second) {
      out << "  " << (t->write ? "write" : "read ") << " command " << Hex(t->command, 2) << " param1 "
          << Hex(t->param1, 2) << " param2 " << Hex(t->param2, 2) << " data " << Hex(t->data, 8) << " completion "
          << Hex(t->completion, 2) << "\n";
    }
  }
  out << "\n cpu  type         ratio  voltage_mode  voltage_mv  offset_mv\n";
  for (const auto &c : r.cores) {
    // std::left stays in force until it is changed, unlike setw, so std::right is restored after
    // the type column to keep the numbers aligned.
    out << std::setw(4) << c.cpu << "  " << std::left << std::setw(11) << KindName(c.kind) << std::right
        << std::setw(7) << c.ratio << std::setw(14) << c.voltageMode << std::setw(12) << c.voltageMv
        << std::setw(11) << c.offsetMv << "\n";
  }
}

// Splits the text at the first '=' and checks field, index and value in turn. For CoreRatio[0]=45
// the left side has 12 characters with '[' at position 9, so the index text starts at 10 and is 12
// - 9 - 2 = 1 character long: "0". Wrong input throws std::invalid_argument, which RunTuneSettings
// turns into a bad-input error.
FieldAssignment ParseFieldAssignment(std::string_view text) {
  const std::string whole(text);
  auto eq = text.find('=');
  if (eq == std::string_view::npos)
    throw std::invalid_argument("--set '" + whole + "': expected FIELD=VALUE or FIELD[INDEX]=VALUE");
  std::string_view lhs = text.substr(0, eq), rhs = text.substr(eq + 1);
  std::string_view name = lhs;
  std::optional<size_t> index;
  if (auto open = lhs.find('['); open != std::string_view::npos) {
    if (lhs.back() != ']') throw std::invalid_argument("--set '" + whole + "': missing ']'");
    name = lhs.substr(0, open);
    std::string idx(lhs.substr(open + 1, lhs.size() - open - 2));
    // Checked by hand because stoul would also accept leading spaces, a sign, or digits followed
    // by other text.
    if (idx.empty() || idx.find_first_not_of("0123456789") != std::string::npos)
      throw std::invalid_argument("--set '" + whole + "': the index must be a decimal number");
    index = std::stoul(idx);
  }
  // TuningFieldCount is one past the last field and serves as the "no match" mark until the loop
  // finds the name.
  FieldAssignment a{TuningFieldCount, 0, 0};
  for (int f = 0; f < TuningFieldCount; f++)
    if (name == TuningSettingsFields[f].Name) a.field = TUNING_FIELD(f);
  if (a.field == TuningFieldCount) {
    std::string known;
    for (const auto &f : TuningSettingsFields) known += (known.empty() ? "" : ", ") + std::string(f.Name);
    throw std::invalid_argument("--set '" + whole + "': unknown field '" + std::string(name) + "' (fields: " + known + ")");
  }
  const auto &f = TuningSettingsFields[a.field];
  // Only a field with several elements needs an index. A single-element field may be given plainly
  // or as [0], and both lead to index 0.
  if (!index && f.Count > 1)
    throw std::invalid_argument("--set '" + whole + "': " + f.Name + " has " + std::to_string(f.Count) +
                                " elements; name one as " + f.Name + "[0.." + std::to_string(f.Count - 1) + "]");
  a.index = index.value_or(0);
  if (a.index >= f.Count)
    throw std::invalid_argument("--set '" + whole + "': index " + std::to_string(a.index) + " is beyond " + f.Name +
                                "[0.." + std::to_string(f.Count - 1) + "]");
  std::string value(rhs);
  size_t used = 0;
  unsigned long long v = 0;
  // stoull accepts a minus sign and wraps the result, so -1 would become the largest 64-bit
  // number. A leading sign is therefore refused before the conversion.
  bool ok = !value.empty() && value[0] != '-' && value[0] != '+';
  if (ok) {
    try {
      // Base 0 lets the prefix choose the base, so 45 and 0x2D give the same value.
      v = std::stoull(value, &used, 0);
    } catch (const std::exception &) {
      ok = false;
    }
  }
  const unsigned long long max = f.Width == 1 ? 0xFF : 0xFFFF;
  // used is the number of characters stoull consumed. For "45x" it is 2 while the text has 3, so
  // trailing text is refused. For a one-byte field 255 passes and 256 does not.
  if (!ok || used != value.size() || v > max)
    throw std::invalid_argument("--set '" + whole + "': the value must be a number from 0 to " + std::to_string(max) +
                                " (decimal or 0x-hex)");
  a.value = uint16_t(v);
  return a;
}

// Works on the stored bytes, not on what the driver would make of them, so bytes outside the named
// elements survive. Assignments apply in order, and a later one to the same element wins. Field
// and index must already be in range, as ParseFieldAssignment leaves them.
std::vector<uint8_t> ApplyAssignments(const std::optional<std::vector<uint8_t>> &variable,
                                      const std::vector<FieldAssignment> &set) {
  std::vector<uint8_t> bytes = variable ? *variable : std::vector<uint8_t>(TUNING_SETTINGS_SIZE, 0);
  for (const auto &a : set) {
    const auto &f = TuningSettingsFields[a.field];
    // The end of the element, in bytes. A two-byte field at offset 4 with index 2 ends at 4 + 3 *
    // 2 = 10, so a shorter variable grows to 10 bytes.
    size_t end = size_t(f.Offset) + (a.index + 1) * f.Width;
    // A short variable grows only as far as the element needs. The added zeros change no other
    // field, since AsDriverReads already shows missing bytes as 0.
    if (bytes.size() < end) bytes.resize(end, 0);
    TuningSettingSet(bytes.data(), a.field, a.index, a.value);  // touches only that element's bytes
  }
  return bytes;
}

// The fields are what the driver would see, while size and attributes describe the variable as
// stored. A refused variable thus shows zeros beside its real size, and read_by_driver tells these
// from zeros that are really stored.
SortedJson SettingsJson(const std::optional<std::vector<uint8_t>> &variable, std::optional<uint32_t> attributes) {
  std::vector<uint8_t> b = AsDriverReads(variable, attributes);
  SortedJson fields = SortedJson::object();
  for (int i = 0; i < TuningFieldCount; i++) {
    const auto &f = TuningSettingsFields[i];
    if (f.Count == 1) {
      fields[f.Name] = TuningSettingGet(b.data(), TUNING_FIELD(i), 0);
    } else {
      SortedJson a = SortedJson::array();
      for (size_t n = 0; n < f.Count; n++) a.push_back(TuningSettingGet(b.data(), TUNING_FIELD(i), n));
      fields[f.Name] = a;
    }
  }
  SortedJson out = {{"present", variable.has_value()}, {"fields", fields}};
  out["size"] = variable ? SortedJson(variable->size()) : SortedJson(nullptr);
  out["attributes"] = variable && attributes ? SortedJson(*attributes) : SortedJson(nullptr);
  out["read_by_driver"] = ReadByDriver(variable, attributes);
  return out;
}

// The heading gives the first reason that applies, so a variable that is both too large and
// accessible at run time is reported as too large. The table below it shows the zeros the driver
// would use in that case.
void PrintSettings(std::ostream &out, const std::optional<std::vector<uint8_t>> &variable,
                   std::optional<uint32_t> attributes) {
  if (!variable) {
    out << "VARSTORE_OCMR_SETTINGS_NAME is not set: the driver reads all fields as 0\n";
  } else if (variable->size() > TUNING_SETTINGS_SIZE) {
    out << "VARSTORE_OCMR_SETTINGS_NAME is " << variable->size() << " bytes, more than the driver's "
        << TUNING_SETTINGS_SIZE << "-byte buffer: the driver reads all fields as 0\n";
  } else if (attributes && !TuningDriverTrusts(*attributes)) {
    out << "VARSTORE_OCMR_SETTINGS_NAME, " << variable->size() << " bytes, has runtime access (attributes "
        << DescribeAttributes(*attributes)
        << "), which the operating system can write: the driver ignores it and reads all fields as 0\n";
  } else {
    out << "VARSTORE_OCMR_SETTINGS_NAME, " << variable->size() << " bytes\n";
  }
  std::vector<uint8_t> b = AsDriverReads(variable, attributes);
  for (int i = 0; i < TuningFieldCount; i++) {
    const auto &f = TuningSettingsFields[i];
    out << "  " << std::left << std::setw(28) << f.Name << std::right << Hex(f.Offset, 4) << " ";
    // Column widths fit the largest value of each element size: 3 digits for 255, 5 for 65535.
    for (size_t n = 0; n < f.Count; n++) out << " " << std::setw(f.Width == 1 ? 3 : 5) << TuningSettingGet(b.data(), TUNING_FIELD(i), n);
    out << "\n";
  }
}

// ---- The commands ---------------------------------------------------------------

namespace {

// bootOptions matters only when boot is set. The command line enforces this by making --phase and
// --config need --boot.
struct TuneOptions {
  ImageOptions image;
  std::string topology = kDefaultTuneTopology;
  bool boot = false;
  BootOptions bootOptions;
};

struct TuneSettingsOptions {
  ImageOptions image;
  std::vector<std::string> set;
  bool dryRun = false;
  bool force = false;
  std::string attributes = "NV+BS";
  BootOptions boot;
};

const VariableId kSettingsId = {TUNING_SETTINGS_NAME, gTuningSettingsGuid};

// An exception from the store passes through here. During a tuning run ServeSettings catches it
// and answers EFI_DEVICE_ERROR.
std::optional<SettingsVariable> ReadSettings(StoreView &view) {
  auto v = view.Get(kSettingsId);
  if (!v) return std::nullopt;
  return SettingsVariable{v->data, v->attributes};
}

// varstore_mm booted on a reference machine holding the image
// (tools/driver_session.h), with the --phase and --config of the command.
std::unique_ptr<DriverSession> BootImage(const ImageOptions &o, const BootOptions &boot) {
  auto session = DriverSession::Open(o.image, BootOptionsFor(o, boot));
  // RunTune swaps an entry in this table, so its absence is reported here and not met as a null
  // pointer later.
  if (session->Machine().Platform().SmmRuntimeServices() == nullptr) {
    Fail("the booted machine has no SMM runtime services");
  }
  return session;
}

// The settings variable as the booted driver answers a GetVariable request
// in the communication buffer.
std::optional<std::vector<uint8_t>> ReadSettings(DriverSession &session, uint32_t *attributes = nullptr) {
  DriverSession::Value value;
  const EFI_STATUS st = session.GetVariable(kSettingsId, &value);
  // *attributes is left alone when the variable does not exist. RunTuneSettings relies on this to
  // keep the attributes it has chosen for a new variable.
  if (st == EFI_NOT_FOUND) return std::nullopt;
  if (st != EFI_SUCCESS) Fail("GetVariable of the settings failed: " + StatusString(st));
  if (attributes) *attributes = value.attributes;
  return value.data;
}

void RunTune(const TuneOptions &o, CommandIo &io) {
  sim::PackageTopology topology;
  try {
    topology = sim::LoadTopology(o.topology);
  } catch (const std::invalid_argument &e) {
    BadInput(e.what());
  }
  TuneResult r;
  // The record is global and would otherwise carry over from an earlier run in the same process.
  gSettingsReadStatus.reset();
  gSettingsReadAttributes = 0;
  std::optional<uint32_t> hiddenAttributes;  // the settings exist but the phase hides them
  if (o.boot) {
    // varstore_mm boots on a reference machine holding the image and fills
    // the SMM runtime services table; the tuning driver then reads its
    // settings through that GetVariable, as on the real platform. The image
    // file is not written.
    // The tuning driver is loaded during DXE, right after varstore_mm; the
    // platform is taken to the asked phase afterwards, before the SMI.
    BootOptions atLoad = o.bootOptions;
    atLoad.phase = "boot";
    auto booted = BootImage(o.image, atLoad);
    EFI_RUNTIME_SERVICES *smmRt = booted->Machine().Platform().SmmRuntimeServices();
    r = RunTuningOn(booted->Machine().Platform(), topology, [&] {
      // This runs after the driver's entry point, so only reads made during the SMI are recorded.
      // The original pointer has to be saved before the table entry is replaced, because
      // RecordSettingsRead forwards through it.
      booted->RaisePhase(o.bootOptions.phase);
      // The tuning driver's read is watched on its way to varstore_mm.
      gBootedGetVariable = smmRt->GetVariable;
      smmRt->GetVariable = RecordSettingsRead;
    });
    // The saved pointer is still null when the driver's entry failed and the callback never ran.
    // The table was not touched then, and there is nothing to restore.
    if (gBootedGetVariable != nullptr) smmRt->GetVariable = gBootedGetVariable;
    gBootedGetVariable = nullptr;
    if (gSettingsReadStatus == EFI_NOT_FOUND) {
      // Absent, or hidden from the phase (at run time a variable without
      // runtime access): the booted driver's own lookup tells which.
      VarStore *store = nullptr;
      VarRecord *head = nullptr;
      UINT32 attributes = 0;
      if (FindVariable(TUNING_SETTINGS_NAME, &gTuningSettingsGuid, nullptr, &store, &head, nullptr, nullptr, nullptr,
                       nullptr) &&
          head != nullptr && !EFI_ERROR(GetRecordAttributes(head, store, &attributes))) {
        // Set only when the variable is found in the stores, which is what separates "not visible"
        // from "absent" in the report.
        hiddenAttributes = attributes;
      }
    }
  } else {
    // The view is a local of this block, so it outlives the lambda that reads through it.
    StoreView view = OpenView(o.image, io);
    // The driver's GetVariable is answered by the image's stores, through the
    // variable driver's own read path, on each of its calls.
    r = RunTuning(topology, SettingsSource([&view] { return ReadSettings(view); }));
  }
  if (EFI_ERROR(r.entryStatus)) Fail("core_tune_mm entry failed: " + StatusString(r.entryStatus));
  // What the tuning driver read; it programs nothing from settings it could
  // not read (its buffer stays zero).
  std::string settings = "read", note;
  // The order of the cases matters. The empty status must be ruled out before it is dereferenced,
  // a hidden variable must come before an absent one because both answer EFI_NOT_FOUND, and the
  // general error case comes last because EFI_NOT_FOUND is an error too.
  if (!gSettingsReadStatus) {
    settings = "not read";
  } else if (*gSettingsReadStatus == EFI_SUCCESS && !TuningDriverTrusts(gSettingsReadAttributes)) {
    // GetVariable succeeded here; it is the tuning driver that drops the bytes because of their
    // attributes.
    settings = "ignored";
    note = "VARSTORE_OCMR_SETTINGS_NAME has runtime access (attributes " + DescribeAttributes(gSettingsReadAttributes) +
           "), which the operating system can write: the tuning driver ignored it and ran with zero settings";
  } else if (*gSettingsReadStatus == EFI_NOT_FOUND && hiddenAttributes) {
    settings = "not visible";
    note = "VARSTORE_OCMR_SETTINGS_NAME (attributes " + DescribeAttributes(*hiddenAttributes) +
           ") is not visible in the " + o.bootOptions.phase + " phase: the tuning driver ran with zero settings";
  } else if (*gSettingsReadStatus == EFI_NOT_FOUND) {
    settings = "absent";
    note = "VARSTORE_OCMR_SETTINGS_NAME is absent: the tuning driver ran with zero settings";
  } else if (EFI_ERROR(*gSettingsReadStatus)) {
    settings = "unreadable";
    note = "VARSTORE_OCMR_SETTINGS_NAME could not be read (" + StatusString(*gSettingsReadStatus) +
           (*gSettingsReadStatus == EFI_BUFFER_TOO_SMALL
                ? ": larger than the driver's " + std::to_string(TUNING_SETTINGS_SIZE) + "-byte buffer"
                : std::string()) +
           "): the tuning driver ran with zero settings";
  }
  if (o.image.json) {
    SortedJson out = TuneResultJson(r);
    out["settings"] = settings;
    io.out << out.dump(2) << '\n';
  } else {
    PrintTuneResult(io.out, r);
    if (!note.empty()) io.out << "\n" << note << '\n';
  }
  // Checked after the output, so the transactions made before the handler failed can still be
  // seen.
  if (EFI_ERROR(r.smiStatus)) Fail("the SMI 0xAA handler returned " + StatusString(r.smiStatus));
}

// With no --set this only shows the fields. With --dry-run the assignments are applied in memory
// and shown. Otherwise they are written as well, and the output shows the bytes that were written.
// Every assignment is parsed before the image is opened, so one bad --set stops the command before
// any is applied.
void RunTuneSettings(const TuneSettingsOptions &o, CommandIo &io) {
  std::vector<FieldAssignment> set;
  for (const auto &text : o.set) {
    try {
      set.push_back(ParseFieldAssignment(text));
    } catch (const std::invalid_argument &e) {
      BadInput(e.what());
    }
  }
  if (o.dryRun && set.empty()) BadInput("--dry-run needs at least one --set");
  std::optional<std::vector<uint8_t>> variable;
  // The variable driver is booted on the image and asked through the
  // communication buffer, as the boot-time side asks it.
  const uint32_t newAttributes = ParseAttributes(o.attributes);
  if (!set.empty() && !o.dryRun) RequireWritable(o.image.image, o.force);
  auto session = set.empty() || o.dryRun ? BootImage(o.image, o.boot)
                                         : DriverSession::OpenForWrite(o.image.image, BootOptionsFor(o.image, o.boot));
  // Starts as the attributes for a new variable. The read below replaces them when the variable
  // exists, so SetVariable gets the existing ones back.
  uint32_t attributes = newAttributes;
  variable = ReadSettings(*session, &attributes);
  // Empty only when there is no variable and none is being made. With --dry-run on a missing
  // variable, the attributes it would get are shown.
  const std::optional<uint32_t> shownAttributes =
      variable || !set.empty() ? std::optional<uint32_t>(attributes) : std::nullopt;
  if (!set.empty()) variable = ApplyAssignments(variable, set);
  if (!set.empty() && !o.dryRun) {
    // The changed bytes go through SetVariable (its attributes kept; a new
    // variable gets --attributes), are read back, and only then is the flash
    // saved to the file.
    EFI_STATUS st = session->SetVariable(kSettingsId, attributes, *variable);
    if (EFI_ERROR(st)) {
      Fail("the variable driver refused the change of VARSTORE_OCMR_SETTINGS_NAME: " + StatusString(st) +
           "; the image was not changed");
    }
    std::optional<std::vector<uint8_t>> after = ReadSettings(*session);
    // The whole value is compared, not just the changed elements. Failing here comes before Save,
    // so the file keeps its old contents.
    if (!after || *after != *variable) Fail("the changed settings did not read back; the image was not changed");
    session->Save();
  }
  if (o.image.json) {
    io.out << SettingsJson(variable, shownAttributes).dump(2) << '\n';
  } else {
    PrintSettings(io.out, variable, shownAttributes);
  }
}

}  // namespace

// CLI11 runs the callbacks while it parses, after this function has returned. Each callback
// therefore shares ownership of its options through the shared_ptr, while io is held by reference
// and must outlive the parsing.
void RegisterTuneCommands(CLI::App &app, CommandIo &io) {
  {
    auto o = std::make_shared<TuneOptions>();
    CLI::App *cmd = app.add_subcommand(
        "tune", "run core_tune_mm's SMI 0xAA on a simulated processor package with the image's tuning settings");
    AddImageOptions(cmd, o->image);
    std::string names;
    for (const auto &n : sim::NamedTopologyNames()) names += (names.empty() ? "" : ", ") + n;
    cmd->add_option("--topology", o->topology,
                    "a JSON topology file or one of: " + names + " (default " + kDefaultTuneTopology + ")");
    cmd->add_flag("--boot", o->boot,
                  "boot varstore_mm on a reference machine with the image and let the tuning driver read its "
                  "settings through varstore_mm's GetVariable (the image is not written)");
    AddBootOptions(cmd, o->bootOptions);
    // get_option throws for an unknown name, so AddBootOptions has to register the two options
    // first.
    cmd->get_option("--phase")->needs("--boot");
    cmd->get_option("--config")->needs("--boot");
    cmd->callback([o, &io] { RunTune(*o, io); });
  }
  {
    auto o = std::make_shared<TuneSettingsOptions>();
    CLI::App *cmd = app.add_subcommand("tune-settings", "show or change the fields of VARSTORE_OCMR_SETTINGS_NAME");
    AddImageOptions(cmd, o->image);
    // allow_extra_args(false) makes each --set take exactly one value, so the next word is not
    // swallowed as another assignment. take_all keeps the values of repeated options in the order
    // given.
    cmd->add_option("--set", o->set,
                    "FIELD=VALUE or FIELD[INDEX]=VALUE, e.g. CoreRatio[0]=45 (repeatable); written with the "
                    "variable driver's write engine, as set writes")
        ->allow_extra_args(false)
        ->take_all();
    cmd->add_flag("--dry-run", o->dryRun, "show the fields as --set would leave them; write nothing");
    cmd->add_flag("--force", o->force, "write the image even when its mode does not allow it (the mode is kept)");
    cmd->add_option("--attrs,--attributes", o->attributes,
                    "attributes of the variable when --set creates it (default NV+BS; an existing variable keeps "
                    "its own)");
    AddBootOptions(cmd, o->boot);
    cmd->callback([o, &io] { RunTuneSettings(*o, io); });
  }
}

}  // namespace varstore::tool
