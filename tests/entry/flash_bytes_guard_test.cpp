// A guard for changes inside the store engine that must not show outside:
// a fixed, seeded sequence of requests through the communication buffer
// (creates, updates, appends, deletes, volatile variables, reclaims, reboots,
// QueryVariableInfo, enumeration) leaves a transcript (every status, every
// enumeration in order, every QueryVariableInfo answer, every value read) and
// flash bytes whose SHA-256 digests are recorded below. A change that only
// makes the engine faster or easier to read keeps both; a change that alters
// what a caller or the chip sees must say so by updating them.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "platform/guids.h"
#include "sim/machine.h"
#include "write/flash_area.h"

namespace {

constexpr UINT32 kNv = EFI_VARIABLE_NON_VOLATILE;
constexpr UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr EFI_GUID kVendor = {0x5b1e0c7a, 0x34d2, 0x4f6e, {0x8a, 0x09, 0x1c, 0x3b, 0x5d, 0x7f, 0x90, 0xe2}};

std::string Hex(const std::vector<uint8_t> &bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), md);
  std::string out;
  char two[3];
  for (unsigned char c : md) {
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

struct Transcript {
  std::vector<uint8_t> Bytes;
  void Add(const std::string &s) {
    Bytes.insert(Bytes.end(), s.begin(), s.end());
    Bytes.push_back('\n');
  }
};

std::string Narrow(const std::u16string &s) {
  std::string r;
  for (char16_t c : s) r.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return r;
}

void Enumerate(sim::Machine &m, Transcript &t) {
  std::u16string name;
  EFI_GUID guid{};
  std::string line = "list";
  for (int i = 0; i < 1000; i++) {
    EFI_STATUS s = m.BootNvram().GetNextVariableName(&name, &guid);
    if (s != EFI_SUCCESS) {
      line += " end " + std::to_string(s & 0xFF);
      break;
    }
    UINT32 attrs = 0;
    std::vector<uint8_t> data;
    EFI_STATUS g = m.BootNvram().GetVariable(name, guid, &attrs, &data, 0x4000);
    line += " " + Narrow(name) + "/" + std::to_string(guid.Data1) + "=" + std::to_string(g & 0xFF) + ":" +
            std::to_string(attrs) + ":" + std::to_string(data.size()) + ":" + Hex(data).substr(0, 8);
  }
  t.Add(line);
}

void Query(sim::Machine &m, Transcript &t) {
  for (UINT32 attrs : {kNv | kBsRt, kBsRt}) {
    UINT64 max = 0, remaining = 0, largest = 0;
    EFI_STATUS s = m.BootNvram().QueryVariableInfo(attrs, &max, &remaining, &largest);
    t.Add("query " + std::to_string(attrs) + " " + std::to_string(s & 0xFF) + " " + std::to_string(max) + " " +
          std::to_string(remaining) + " " + std::to_string(largest));
  }
}

struct Outcome {
  std::string TranscriptDigest, FlashDigest;
  size_t Rebuilds = 0;
};

Outcome RunSequence(bool backup) {
  sim::MachineConfig config;
  config.AreaSize = 0x10000;
  config.BackupArea = backup;
  config.Cpus = 1;
  sim::Machine m(config);
  Transcript t;
  t.Add("boot " + std::to_string(m.Boot() & 0xFF));
  size_t rebuilds = 0;
  auto countRebuilds = [&]() {
    size_t n = m.Platform().CountStatusCode(STATUS_STORE_ERASE_TYPE, STATUS_STORE_ERASE_VALUE);
    t.Add("rebuilds " + std::to_string(n));
    rebuilds += n;
  };
  std::mt19937 rng(20261225);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  for (int op = 0; op < 1500; op++) {
    const bool vol = pick(5) == 0;
    const std::u16string name = (vol ? u"Vol" : u"Var") + std::u16string(1, char16_t(u'A' + pick(vol ? 4 : 40)));
    const EFI_GUID &guid = pick(4) == 0 ? gEfiGlobalVariableGuid : kVendor;
    const UINT32 attrs = vol ? kBsRt : kNv | kBsRt;
    const uint32_t kind = pick(12);
    std::vector<uint8_t> data(kind == 0 ? 0 : 1 + pick(kind < 3 ? 3000 : 200), static_cast<uint8_t>(op * 7));
    EFI_STATUS s = m.BootNvram().SetVariable(name, guid, attrs | (kind == 1 ? EFI_VARIABLE_APPEND_WRITE : 0), data);
    t.Add("set " + Narrow(name) + " " + std::to_string(data.size()) + " " + std::to_string(s & 0xFF));
    if (op % 50 == 0) Enumerate(m, t);
    if (op % 75 == 0) Query(m, t);
    if (op % 300 == 299) {
      countRebuilds();
      t.Add("reboot " + std::to_string(m.PowerCycle() & 0xFF));
    }
  }
  Enumerate(m, t);
  Query(m, t);
  countRebuilds();
  std::vector<uint8_t> flash = m.MainAreaBytes();
  if (backup) {
    std::vector<uint8_t> all(config.AreaSize * 2);
    m.Flash().Read(m.MainArea(), all.size(), all.data());
    flash = all;
  }
  return {Hex(t.Bytes), Hex(flash), rebuilds};
}

TEST(FlashBytesGuard, FixedSequenceLeavesTheRecordedTranscriptAndFlash) {
  struct Case {
    bool Backup;
    const char *Transcript, *Flash;
  };
  const Case cases[] = {
      // The reference platform's defaults gained "SecureBootSetup", then
      // "DeploymentModeNv" = 1 (Setup Mode), and its Secure Boot set-up code
      // publishes the volatile "SetupMode" at every boot: more variables
      // listed, a larger StdDefaults in flash. Then "Setup" grew to 3300
      // bytes (the NvLock feature switch at byte 3207, on) and
      // "QELKSUSetup" joined (the password form, both fields empty).
      {false, "ca3c543e9437f86e569f58469f11dd87b9cc8551668b79a5e0f3cb85afe1c77e", "42816c4ccccf7c562af9deb2f5576638bbabe588b3db9af43e7339065c00b11a"},
      {true, "ca3c543e9437f86e569f58469f11dd87b9cc8551668b79a5e0f3cb85afe1c77e", "eae8ad3a07b2f6c71d9e84bcd2e2140f2181d23a40d5df896f07023f7d4cd05c"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Backup ? "with backup area" : "one area");
    const Outcome r = RunSequence(c.Backup);
    EXPECT_GE(r.Rebuilds, 5u) << "the sequence no longer reaches reclaims";
    EXPECT_EQ(r.TranscriptDigest, c.Transcript) << "what callers see changed";
    EXPECT_EQ(r.FlashDigest, c.Flash) << "the bytes left in flash changed";
  }
}

}  // namespace
