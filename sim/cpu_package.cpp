/*
 * Simulates a processor package whose logical processors each have their own MSRs, CPUID answers
 * and command mailbox. A PackageTopology, built in or read from JSON, is validated and expanded
 * into one SimCpu per thread, with per-processor overrides applied on top. PlugInto routes the
 * platform's processor startups to StartupThisAp, which runs a procedure on the calling thread or
 * on a worker thread bound to the target processor. Mailbox writes made there go through WriteMsr
 * to Execute, which answers from the processor's own state and adds a transaction to the log
 * shared by the package. In threaded mode the running_ count lets a delay on another thread wait
 * until the started procedures are done.
 */
#include "sim/cpu_package.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "sim/smm_platform.h"

namespace sim {
namespace {

constexpr uint32_t kMsrCoreThreadCount = 0x35;
constexpr uint32_t kMsrOcMailbox = 0x150;
constexpr uint32_t kMsrFlexRatio = 0x194;
constexpr uint32_t kMsrTurboRatioLimit = 0x1AD;
constexpr uint32_t kMsrSecondaryTurboRatioLimit = 0x650;
// Bit 63 has two roles: in a written request it asks for execution, and in a value read back it
// means the command is not finished.
constexpr uint64_t kRunBusy = 0x8000000000000000ULL;

MailboxState DefaultMailbox(uint8_t ratio) {
  MailboxState m;
  m.capabilities = 0x700;
  m.vf[0] = ratio;      // ratio only: voltage and offset left to the processor
  m.vf[2] = 0x0000002E; // domain 2 carries a ratio of its own
  m.coreRatio = ratio;
  // Gives each group a distinct word, from 0x3636002A for index 0 to 0x36360031 for index 7, so an
  // answer from the wrong group shows.
  for (size_t g = 0; g < m.groups.size(); g++) m.groups[g] = 0x36360000u | uint32_t(0x2A + g);
  m.misc = 0x4;
  m.config = 0x0;
  return m;
}

// Both mailboxes take their ratio from the low byte of the default turbo limits at this moment.
// Changing a limit later changes the MSR value but not the mailbox ratio, which has to be set
// through the mailbox itself.
PackageTopology Make(std::string name, uint32_t signature, bool hybrid, uint32_t p, uint32_t tpc, uint32_t e) {
  PackageTopology t;
  t.name = std::move(name);
  t.signature = signature;
  t.hybrid = hybrid;
  t.performanceCores = p;
  t.threadsPerPerformanceCore = tpc;
  t.efficientCores = e;
  t.performanceMailbox = DefaultMailbox(uint8_t(t.turboRatioLimit));
  t.efficientMailbox = DefaultMailbox(uint8_t(t.secondaryTurboRatioLimit));
  return t;
}

// The numbers after the hybrid flag are performance cores, threads per performance core and
// efficient cores, so 8, 2, 16 makes 8 * 2 + 16 = 32 threads. The list is built anew on each call,
// so callers may change what they get.
std::vector<PackageTopology> BuiltIns() {
  return {
      // Hybrid desktop parts; signatures select the configuration-bit generation.
      Make("hybrid-gen1-8p16e", 0x000B0671, true, 8, 2, 16),  // 32 threads, generation 1
      Make("hybrid-gen1-8p8e", 0x000B0671, true, 8, 2, 8),    // 24 threads, generation 1
      Make("hybrid-gen0-8p8e", 0x00090672, true, 8, 2, 8),     // 24 threads, generation 0
      Make("hybrid-gen2-6p4e", 0x000B06F2, true, 6, 2, 4),  // 16 threads, generation 2
      Make("hybrid-gen0-4p8e-nosmt", 0x000906A4, true, 4, 1, 8),
      // Efficient cores only, not hybrid: typed by signature (generation 0).
      Make("efficient-gen0-8e", 0x000B06E0, false, 0, 1, 8),
      // Non-hybrid parts the configuration step does not know (generation 255).
      Make("desktop-8c16t", 0x000A0671, false, 8, 2, 0),
      Make("desktop-6c6t", 0x000906EA, false, 6, 1, 0),
  };
}

uint64_t Num(const nlohmann::json &v, const char *what) {
  if (v.is_number_unsigned() || v.is_number_integer()) return v.get<uint64_t>();
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    size_t used = 0;
    uint64_t n = 0;
    try {
      // Base 0 takes the radix from the prefix: "0x1F" is 31, "31" is 31 and "010" is 8.
      n = std::stoull(s, &used, 0);
    } catch (const std::exception &) {
      used = 0;
    }
    // The whole string has to be consumed, so "12abc" is refused. An empty string makes stoull
    // throw and leaves used at 0, equal to its size, which is why emptiness is tested as well.
    if (used == s.size() && !s.empty()) return n;
  }
  throw std::invalid_argument(std::string("topology: ") + what + " must be a number or a numeric string");
}

// An absent key leaves the target as it was, and that is how values of the base topology survive.
// A key that is present with null, a fraction or a boolean is refused by Num.
template <class T>
void Get(const nlohmann::json &j, const char *key, T &out) {
  if (j.contains(key)) out = T(Num(j.at(key), key));
}

// Works on a copy of the base state and returns it with the listed fields replaced. A short vf
// list changes only the leading domains: two words replace domains 0 and 1 and keep 2 to 4. The
// groups have to be given all together.
MailboxState MailboxFromJson(const nlohmann::json &j, MailboxState m) {
  Get(j, "capabilities", m.capabilities);
  Get(j, "core_ratio", m.coreRatio);
  Get(j, "misc", m.misc);
  Get(j, "config", m.config);
  if (j.contains("vf")) {
    const auto &vf = j.at("vf");
    if (!vf.is_array() || vf.size() > m.vf.size()) throw std::invalid_argument("topology: vf must list at most 5 words");
    for (size_t d = 0; d < vf.size(); d++) m.vf[d] = uint32_t(Num(vf[d], "vf"));
  }
  if (j.contains("groups")) {
    const auto &g = j.at("groups");
    if (!g.is_array() || g.size() != m.groups.size()) throw std::invalid_argument("topology: groups must list 8 words");
    for (size_t i = 0; i < g.size(); i++) m.groups[i] = uint32_t(Num(g[i], "groups"));
  }
  return m;
}

// A braced list of pairs that each begin with a string becomes a JSON object. The keys are those
// MailboxFromJson reads, so a state written here reads back unchanged.
nlohmann::json MailboxToJson(const MailboxState &m) {
  return {{"capabilities", m.capabilities}, {"core_ratio", m.coreRatio}, {"misc", m.misc},
          {"config", m.config},             {"vf", m.vf},                {"groups", m.groups}};
}

}  // namespace

// ---- Topology ------------------------------------------------------------------

CoreKind PackageTopology::KindOf(uint32_t cpu) const {
  // Processors are numbered with the threads of the performance cores first. With 8 such cores of
  // 2 threads, 0 to 15 are performance and 16 upwards efficient. There is no range check; Validate
  // refuses numbers beyond the last thread.
  return cpu < performanceCores * threadsPerPerformanceCore ? CoreKind::Performance : CoreKind::Efficient;
}

void PackageTopology::Validate() const {
  if (threadsPerPerformanceCore != 1 && threadsPerPerformanceCore != 2)
    throw std::invalid_argument("topology: threads per performance core must be 1 or 2");
  if (Threads() == 0) throw std::invalid_argument("topology: no processors");
  // The thread count shares an MSR with the core count, which starts at bit 16, so a larger count
  // would spill into it.
  if (Threads() > 0xFFFF) throw std::invalid_argument("topology: too many processors");
  if (bootCpu >= Threads()) throw std::invalid_argument("topology: boot processor out of range");
  for (const auto &o : overrides)
    if (o.cpu >= Threads()) throw std::invalid_argument("topology: override for a processor that does not exist");
}

std::vector<std::string> NamedTopologyNames() {
  std::vector<std::string> names;
  for (const auto &t : BuiltIns()) names.push_back(t.name);
  return names;
}

// Returns a copy, taken before the temporary list goes away. The error text lists the accepted
// names.
PackageTopology NamedTopology(const std::string &name) {
  for (auto &t : BuiltIns())
    if (t.name == name) return t;
  std::string known;
  for (const auto &n : NamedTopologyNames()) known += (known.empty() ? "" : ", ") + n;
  throw std::invalid_argument("unknown topology '" + name + "' (known: " + known + ")");
}

// Keys (all optional; numbers may be JSON integers or strings like "0x1F"):
//   "base": a built-in topology to start from,
//   "name", "signature", "hybrid", "performance_cores",
//   "threads_per_performance_core", "efficient_cores", "turbo_ratio_limit",
//   "secondary_turbo_ratio_limit", "flex_ratio", "boot_cpu",
//   "performance_mailbox" / "efficient_mailbox": {"capabilities", "core_ratio",
//     "misc", "config", "vf": [up to 5 words], "groups": [8 words]},
//   "processors": [{"cpu", "flex_ratio", "mailbox": {...}, "refuse":
//     [{"command", "completion"}], "busy_reads", "busy_after_command",
//     "unstable_answers", "startup_failure", "never_runs" (true/false)}].
PackageTopology TopologyFromJson(const nlohmann::json &j) {
  if (!j.is_object()) throw std::invalid_argument("topology: expected a JSON object");
  // Without a base the start is a hybrid part with 8 * 2 + 8 = 24 threads; the keys below then
  // replace single values.
  PackageTopology t = j.contains("base") ? NamedTopology(j.at("base").get<std::string>())
                                         : Make("custom", 0x000B0671, true, 8, 2, 8);
  if (j.contains("name")) t.name = j.at("name").get<std::string>();
  Get(j, "signature", t.signature);
  if (j.contains("hybrid")) t.hybrid = j.at("hybrid").get<bool>();
  Get(j, "performance_cores", t.performanceCores);
  Get(j, "threads_per_performance_core", t.threadsPerPerformanceCore);
  Get(j, "efficient_cores", t.efficientCores);
  Get(j, "turbo_ratio_limit", t.turboRatioLimit);
  Get(j, "secondary_turbo_ratio_limit", t.secondaryTurboRatioLimit);
  Get(j, "flex_ratio", t.flexRatio);
  Get(j, "boot_cpu", t.bootCpu);
  if (j.contains("performance_mailbox")) t.performanceMailbox = MailboxFromJson(j.at("performance_mailbox"), t.performanceMailbox);
  if (j.contains("efficient_mailbox")) t.efficientMailbox = MailboxFromJson(j.at("efficient_mailbox"), t.efficientMailbox);
  // Handled after the core counts and package mailboxes, because an override looks up the kind of
  // its processor and starts from the mailbox of that kind as it stands by then.
  if (j.contains("processors")) {
    for (const auto &p : j.at("processors")) {
      ProcessorOverride o;
      if (!p.contains("cpu")) throw std::invalid_argument("topology: a processor entry needs \"cpu\"");
      o.cpu = uint32_t(Num(p.at("cpu"), "cpu"));
      if (p.contains("flex_ratio")) o.flexRatio = Num(p.at("flex_ratio"), "flex_ratio");
      if (p.contains("mailbox")) {
        // An entry may still name a processor that does not exist; KindOf then says efficient, and
        // Validate rejects the entry at the end.
        const MailboxState &base = t.KindOf(o.cpu) == CoreKind::Performance ? t.performanceMailbox : t.efficientMailbox;
        o.mailbox = MailboxFromJson(p.at("mailbox"), base);
      }
      // The key is the command with its parameters: command in bits 0 to 7, first parameter in
      // bits 8 to 15, second in bits 16 to 23. So 0x0210 refuses command 0x10 for parameter 2
      // only, while 0x10 refuses it for parameter 0. The completion code defaults to 1.
      if (p.contains("refuse")) {
        for (const auto &r : p.at("refuse"))
          o.refuse[uint32_t(Num(r.at("command"), "command"))] = uint8_t(Num(r.value("completion", nlohmann::json(1)), "completion"));
      }
      Get(p, "busy_reads", o.busyReads);
      Get(p, "busy_after_command", o.busyAfterCommand);
      Get(p, "unstable_answers", o.unstableAnswers);
      if (p.contains("startup_failure")) o.startupFailure = EFI_STATUS(Num(p.at("startup_failure"), "startup_failure"));
      if (p.contains("never_runs")) o.neverRuns = p.at("never_runs").get<bool>();
      t.overrides.push_back(std::move(o));
    }
  }
  // Checked last, since a boot processor or override can only be judged against the final thread
  // count.
  t.Validate();
  return t;
}

// Writes every package value out in full and no base, so reading the result back does not depend
// on the built-in list. Overrides list only what they set.
nlohmann::json TopologyToJson(const PackageTopology &t) {
  nlohmann::json j = {{"name", t.name},
                      {"signature", t.signature},
                      {"hybrid", t.hybrid},
                      {"performance_cores", t.performanceCores},
                      {"threads_per_performance_core", t.threadsPerPerformanceCore},
                      {"efficient_cores", t.efficientCores},
                      {"turbo_ratio_limit", t.turboRatioLimit},
                      {"secondary_turbo_ratio_limit", t.secondaryTurboRatioLimit},
                      {"flex_ratio", t.flexRatio},
                      {"boot_cpu", t.bootCpu},
                      {"performance_mailbox", MailboxToJson(t.performanceMailbox)},
                      {"efficient_mailbox", MailboxToJson(t.efficientMailbox)}};
  nlohmann::json procs = nlohmann::json::array();
  for (const auto &o : t.overrides) {
    nlohmann::json p = {{"cpu", o.cpu}};
    // This tests whether a value is present, not whether it is nonzero, so an override to zero is
    // written too.
    if (o.flexRatio) p["flex_ratio"] = *o.flexRatio;
    if (o.mailbox) p["mailbox"] = MailboxToJson(*o.mailbox);
    if (!o.refuse.empty()) {
      p["refuse"] = nlohmann::json::array();
      for (auto [c, code] : o.refuse) p["refuse"].push_back({{"command", c}, {"completion", code}});
    }
    if (o.busyReads) p["busy_reads"] = o.busyReads;
    if (o.busyAfterCommand) p["busy_after_command"] = o.busyAfterCommand;
    if (o.unstableAnswers) p["unstable_answers"] = o.unstableAnswers;
    if (o.startupFailure) p["startup_failure"] = *o.startupFailure;
    if (o.neverRuns) p["never_runs"] = true;
    procs.push_back(p);
  }
  if (!procs.empty()) j["processors"] = procs;
  return j;
}

// An existing regular file wins over a built-in topology of the same name. The error_code overload
// keeps a missing path from throwing, so such a string is simply looked up as a name.
PackageTopology LoadTopology(const std::string &nameOrFile) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(nameOrFile, ec)) {
    std::ifstream in(nameOrFile);
    nlohmann::json j;
    try {
      j = nlohmann::json::parse(in);
    } catch (const nlohmann::json::exception &e) {
      throw std::invalid_argument("topology file " + nameOrFile + ": " + e.what());
    }
    // Wrong JSON types raise the library's own exceptions here; they are turned into
    // std::invalid_argument with the file name, so callers have one type to catch for parsing,
    // conversion and validation.
    try {
      return TopologyFromJson(j);
    } catch (const nlohmann::json::exception &e) {
      throw std::invalid_argument("topology file " + nameOrFile + ": " + e.what());
    }
  }
  return NamedTopology(nameOrFile);
}

// ---- One processor ----------------------------------------------------------------

SimCpu::SimCpu(CpuPackage *package, uint32_t number, CoreKind kind, const PackageTopology &t)
    : package_(package),
      number_(number),
      kind_(kind),
      signature_(t.signature),
      hybrid_(t.hybrid),
      threads_(t.Threads()),
      mailbox_(kind == CoreKind::Performance ? t.performanceMailbox : t.efficientMailbox) {
  // Threads go in the low 16 bits and cores from bit 16 up.
  msrs_[kMsrCoreThreadCount] = uint64_t(t.Threads()) | (uint64_t(t.Cores()) << 16);
  msrs_[kMsrFlexRatio] = t.flexRatio;
  msrs_[kMsrTurboRatioLimit] = t.turboRatioLimit;
  msrs_[kMsrSecondaryTurboRatioLimit] = t.secondaryTurboRatioLimit;
  // Several entries for one processor are applied in order: ratio, mailbox and busyAfterCommand
  // take the last one given, refusals merge by key, and busyReads and unstableAnswers add up.
  for (const auto &o : t.overrides) {
    if (o.cpu != number) continue;
    if (o.flexRatio) msrs_[kMsrFlexRatio] = *o.flexRatio;
    if (o.mailbox) mailbox_ = *o.mailbox;
    for (auto [c, code] : o.refuse) refuse_[c] = code;
    busyReads_ += o.busyReads;
    busyAfterCommand_ = o.busyAfterCommand;
    unstableLeft_ += o.unstableAnswers;
  }
}

// A look without side effects: unlike ReadMsr it uses up no busy read and counts nothing. An MSR
// that was never set reads as zero.
uint64_t SimCpu::Msr(uint32_t index) const {
  if (index == kMsrOcMailbox) return register_;
  auto it = msrs_.find(index);
  return it == msrs_.end() ? 0 : it->second;
}

// Each mailbox read passes through the stages in order: the busy reads configured for the start,
// then the busy reads after a command, then the answer. With busyAfterCommand at 2, two polls show
// the request with bit 63 set and the third shows the result.
uint64_t SimCpu::ReadMsr(uint32_t index) {
  if (index != kMsrOcMailbox) return Msr(index);
  mailboxReads_++;
  if (busyReads_ > 0) {
    busyReads_--;
    return register_ | kRunBusy;
  }
  if (pendingReads_ > 0) {  // the request is still being worked on
    pendingReads_--;
    return pendingRequest_ | kRunBusy;
  }
  // Execute resets toggle_, so the first read of an unstable answer has the mask applied, the
  // second is the true register, and so on in turn until the next mailbox write. A reader that
  // compares two successive reads sees them differ.
  if (unstable_) {
    toggle_ = !toggle_;
    return toggle_ ? register_ ^ unstableMask_ : register_;
  }
  return register_;
}

// Every mailbox write is kept in requests_, including those without the run bit. Such a write also
// ends an unstable answer.
void SimCpu::WriteMsr(uint32_t index, uint64_t value) {
  if (index != kMsrOcMailbox) {
    msrs_[index] = value;
    return;
  }
  mailboxWrites_++;
  requests_.push_back(value);
  if ((value & kRunBusy) == 0) {  // no run bit: the register just holds the value
    register_ = value;
    unstable_ = false;
    return;
  }
  Execute(value);
}

// The command takes effect at once; slowness is only imitated afterwards in ReadMsr. Request
// 0x800002110000002E splits into command 0x11, first parameter 2 and data 0x2E: it stores 0x2E in
// vf[2] and leaves a register with that word and the success code.
void SimCpu::Execute(uint64_t request) {
  const uint32_t data = uint32_t(request);
  const uint8_t command = uint8_t(request >> 32);
  const uint8_t p1 = uint8_t(request >> 40);
  const uint8_t p2 = uint8_t(request >> 48);
  const uint32_t word = command | (uint32_t(p1) << 8) | (uint32_t(p2) << 16);

  MailboxTransaction t;
  t.cpu = number_;
  t.command = command;
  t.param1 = p1;
  t.param2 = p2;
  uint32_t answer = 0;
  uint8_t completion = kOcSuccess;
  auto read = [&](uint32_t v) {
    t.write = false;
    answer = v;
  };
  auto write = [&](uint32_t &slot) {
    t.write = true;
    slot = data;
    answer = data;
  };
  // Groups are numbered from 1 in requests and from 0 in the array, whereas domains count from 0
  // in both.
  const bool group = p1 >= 1 && p1 <= 8;
  const bool domain = p1 < mailbox_.vf.size();
  // Set in advance because a refused or invalid command never reaches the read and write helpers,
  // and the log still has to show which kind it was.
  t.write = command == 0x11 || command == 0x15 || command == 0x1B || command == 0x1D || command == 0x25;
  // A refusal comes before the command is looked at, so the stored state stays unchanged and the
  // answer word is 0.
  if (auto it = refuse_.find(word); it != refuse_.end()) {
    completion = it->second;
  } else {
    switch (command) {
      case 0x01: read(mailbox_.capabilities); break;
      // The cast to void gives both arms of the conditional the same type as the helper call;
      // without it the expression would not compile.
      case 0x10: domain ? read(mailbox_.vf[p1]) : void(completion = kOcInvalidParameter); break;
      case 0x11: domain ? write(mailbox_.vf[p1]) : void(completion = kOcInvalidParameter); break;
      case 0x14: read(mailbox_.misc); break;
      case 0x15: write(mailbox_.misc); break;
      case 0x1A: read(mailbox_.config); break;
      case 0x1B: write(mailbox_.config); break;
      case 0x1C: read(mailbox_.coreRatio); break;
      case 0x1D: write(mailbox_.coreRatio); break;
      case 0x24: group ? read(mailbox_.groups[p1 - 1]) : void(completion = kOcInvalidParameter); break;
      case 0x25: group ? write(mailbox_.groups[p1 - 1]) : void(completion = kOcInvalidParameter); break;
      default: completion = kOcUnknownCommand; break;
    }
  }
  // A write is logged with the word that was sent, even when it failed; a failed read is logged
  // with 0.
  t.data = t.write ? data : answer;
  t.completion = completion;
  // The completion code takes the bits where the request had its command, and bit 63 is clear,
  // which is how a poll sees the end.
  register_ = (uint64_t(completion) << 32) | answer;
  // One unstable answer is used up per executed command, whether it succeeded or not.
  unstable_ = unstableLeft_ > 0;
  if (unstable_) unstableLeft_--;
  toggle_ = false;
  pendingRequest_ = request & ~kRunBusy;
  pendingReads_ = busyAfterCommand_;
  package_->Record(t);
}

// No real time passes for the microseconds themselves, but procedures already started on worker
// threads get to finish, as they would during a real delay.
void SimCpu::Delay(uint64_t microseconds) {
  delayedUs_ += microseconds;
  package_->LetProceduresEnd();
}

CpuidResult SimCpu::Cpuid(uint32_t leaf, uint32_t subleaf) {
  switch (leaf) {
    case 0x0:
      return {0x20, 0x756E6547, 0x6C65746E, 0x49656E69};  // "GenuineIntel"
    case 0x1: {
      // EBX holds the initial APIC ID in the top byte and the logical processor count in bits 16
      // to 23, capped at 255 to fit its field.
      uint32_t ebx = (number_ << 24) | (std::min<uint32_t>(threads_, 255) << 16);
      uint32_t edx = threads_ > 1 ? (1u << 28) : 0;  // HTT: more than one logical processor
      return {signature_, ebx, 0, edx};
    }
    case 0x7:
      if (subleaf != 0) return {};
      // EDX bit 15 marks a hybrid part; leaf 0x1A below gives core types only when it is set.
      return {0, 0, 0, hybrid_ ? (1u << 15) : 0u};
    case 0x1A:
      if (!hybrid_) return {};
      // The core type is the top byte of EAX: 0x40000001 for a performance core and 0x20000001 for
      // an efficient one.
      return {(kind_ == CoreKind::Performance ? 0x40u : 0x20u) << 24 | 0x1, 0, 0, 0};
    default:
      return {};
  }
}

// ---- The package ------------------------------------------------------------------

CpuPackage::CpuPackage(PackageTopology topology, ApMode mode) : topology_(std::move(topology)), mode_(mode) {
  // Checked here too, as a topology may be assembled in code. The override loop below indexes
  // neverRuns_ by processor number and relies on it.
  topology_.Validate();
  for (uint32_t n = 0; n < topology_.Threads(); n++)
    cpus_.push_back(std::make_unique<SimCpu>(this, n, topology_.KindOf(n), topology_));
  executing_ = topology_.bootCpu;
  neverRuns_.assign(cpus_.size(), false);
  for (const auto &o : topology_.overrides) {
    if (o.startupFailure) startupFailures_[o.cpu] = *o.startupFailure;
    if (o.neverRuns) neverRuns_[o.cpu] = true;
  }
  // Only empty slots; Worker starts a thread when its processor is first used.
  workers_.resize(cpus_.size());
}

// A worker leaves its loop only when it has no procedure, so the join waits for one that is
// running or just handed over. Setting stop under the mutex keeps a worker from missing it between
// its test and its sleep.
CpuPackage::~CpuPackage() {
  for (auto &w : workers_) {
    if (!w) continue;
    {
      std::lock_guard<std::mutex> lk(w->m);
      w->stop = true;
    }
    w->cv.notify_all();
    w->thread.join();
    ProcessorThreadEnded();
  }
}

// StartupThisAp refuses this number as a target. PlugInto passes it to the platform, so it has to
// be set before that call.
void CpuPackage::SetExecutingCpu(UINTN cpu) {
  if (cpu >= cpus_.size()) throw std::out_of_range("executing processor out of range");
  executing_ = cpu;
}

CpuPackage::ApWorker &CpuPackage::Worker(UINTN cpu) {
  // Guards the slot against a simultaneous WaitIdle. The worker lives on the heap until the
  // destructor, so the returned reference stays valid after the lock is released.
  std::lock_guard<std::mutex> lk(workersMutex_);
  auto &w = workers_[cpu];
  if (!w) {
    w = std::make_unique<ApWorker>();
    // Counted before the thread exists, so CpuPause already yields when the new processor begins
    // to run.
    ProcessorThreadStarted();
    w->thread = std::thread(WorkerLoop, this, w.get(), cpus_[cpu].get());
  }
  return *w;
}

namespace {
// Set on the host threads that stand for processors: their delays are their
// own and never wait for other processors.
thread_local bool tProcessorThread = false;
}  // namespace

void CpuPackage::LetProceduresEnd() {
  // A worker's own procedure is part of running_, so waiting here from a worker would never end.
  // In inline mode the count stays 0 and the call returns at once.
  if (tProcessorThread || running_.load() == 0) return;
  std::unique_lock<std::mutex> lk(runningMutex_);
  runningEnded_.wait(lk, [this] { return running_.load() == 0; });
}

void CpuPackage::WorkerLoop(CpuPackage *package, ApWorker *w, SimCpu *cpu) {
  SetThreadCpu(cpu);  // this host thread is that processor from now on
  tProcessorThread = true;
  std::unique_lock<std::mutex> lk(w->m);
  for (;;) {
    w->cv.wait(lk, [w] { return w->stop || w->procedure != nullptr; });
    // A pending procedure is tested before stopping, so work accepted earlier still runs during
    // shutdown.
    if (w->procedure == nullptr) break;  // stopping and idle
    EFI_AP_PROCEDURE procedure = w->procedure;
    VOID *argument = w->argument;
    // The procedure runs without the lock, so others can take the mutex and wait; w->procedure
    // stays set meanwhile and marks the processor as busy.
    lk.unlock();
    if (auto delay = package->apStartDelay_.load(); delay.count() > 0) std::this_thread::sleep_for(delay);
    procedure(argument);
    {
      // Held for the decrement so that LetProceduresEnd cannot test the count, miss the
      // notification and then sleep.
      std::lock_guard<std::mutex> ended(package->runningMutex_);
      package->running_--;
    }
    package->runningEnded_.notify_all();
    lk.lock();
    // Cleared only now, after the count went down, so whoever sees the worker idle also sees its
    // procedure no longer counted.
    w->procedure = nullptr;
    w->argument = nullptr;
    w->cv.notify_all();
  }
}

EFI_STATUS CpuPackage::StartupThisAp(EFI_AP_PROCEDURE procedure, UINTN cpu, VOID *argument) {
  if (procedure == nullptr || cpu >= cpus_.size() || cpu == executing_) return EFI_INVALID_PARAMETER;
  // A configured failure is returned before startups_ is raised, so that counter holds accepted
  // requests only, including those that are then dropped.
  if (auto it = startupFailures_.find(cpu); it != startupFailures_.end()) return it->second;
  startups_++;
  if (neverRuns_[cpu]) return EFI_SUCCESS;  // accepted, and dropped
  if (mode_ == ApMode::Inline) {
    // Register accesses follow the thread's processor, so it is switched for the call. Without
    // restoring it, the caller's later accesses would land on the target processor.
    CpuModel *previous = ThreadCpu();
    SetThreadCpu(cpus_[cpu].get());
    procedure(argument);
    SetThreadCpu(previous);
    return EFI_SUCCESS;
  }
  ApWorker &w = Worker(cpu);
  std::unique_lock<std::mutex> lk(w.m);
  w.cv.wait(lk, [&w] { return w.procedure == nullptr; });  // the processor ends its previous procedure first
  w.procedure = procedure;
  w.argument = argument;
  // Raised while the worker's mutex is held: the worker cannot take the procedure, and so cannot
  // lower the count, before this has happened.
  running_++;
  w.cv.notify_all();
  return EFI_SUCCESS;
}

// The callback keeps a pointer to this package, so the package has to outlive any startup the
// platform issues.
void CpuPackage::PlugInto(SmmPlatform &platform) {
  platform.SetNumberOfCpus(cpus_.size());
  platform.SetCurrentCpu(executing_);
  platform.SetStartupThisAp([this](EFI_AP_PROCEDURE procedure, UINTN cpu, void *argument) {
    return StartupThisAp(procedure, cpu, argument);
  });
}

// Waits for one processor after another and takes workersMutex_ only to fetch the pointer, so
// Worker is not blocked meanwhile. A procedure started on a processor already passed is not waited
// for.
void CpuPackage::WaitIdle() {
  for (size_t cpu = 0; cpu < workers_.size(); cpu++) {
    ApWorker *w;
    {
      std::lock_guard<std::mutex> lk(workersMutex_);
      w = workers_[cpu].get();
    }
    if (!w) continue;
    std::unique_lock<std::mutex> lk(w->m);
    w->cv.wait(lk, [w] { return w->procedure == nullptr; });
  }
}

// Hands out a copy taken under the lock, so the caller can walk it while workers go on logging.
std::vector<MailboxTransaction> CpuPackage::Transactions() const {
  std::lock_guard<std::mutex> lk(logMutex_);
  return log_;
}

void CpuPackage::ClearTransactions() {
  std::lock_guard<std::mutex> lk(logMutex_);
  log_.clear();
}

// Called from Execute on whichever thread stands for the processor, so entries of different
// processors appear in the order they got the lock.
void CpuPackage::Record(const MailboxTransaction &t) {
  std::lock_guard<std::mutex> lk(logMutex_);
  log_.push_back(t);
}

}  // namespace sim
