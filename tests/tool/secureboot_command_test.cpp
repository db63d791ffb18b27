// secureboot: the mode, the mode variables and every entry of PK, KEK, db
// and dbx as the booted driver answers them, on images built at test time
// from OpenSSL certificates, on the Microsoft lists of Debian's OVMF store
// (read by the driver's own PEI-store import, and enrolled through the
// driver in Setup Mode), and as mokutil and efitools read the same lists
// from an exported efivarfs directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <fstream>
#include <regex>
#include <sstream>

#include "auth/certificate_check.h"
#include "auth/work_pool.h"
#include "secure_boot_keys.h"
#include "sim/machine.h"
#include "tests/auth_fixtures/auth_fixtures.h"
#include "startup/driver_entry.h"
#include "startup/varstore_context.h"
#include "tool_harness.h"
#include "tools/output_format.h"
#include "write/set_variable_entry.h"

namespace varstore::tool::testing {
namespace {

using ojson = nlohmann::ordered_json;

const std::string kOwnerText = "11111111-2222-3333-4444-555555555555";
const std::string kOtherOwnerText = "77fa9abd-0359-4d32-bd60-28f4e78f784b";

Bytes Filled(size_t n, uint8_t first) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(first + i);
  return b;
}

std::string HexOf(size_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << v;
  return s.str();
}

std::string Hex(const Bytes &b) {
  static const char *digits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

ToolResult SecureBoot(const fs::path &image, bool json = false) {
  std::vector<std::string> args = {"secureboot", image.string()};
  if (json) args.push_back("--json");
  return RunTool(args);
}

ojson SecureBootJson(const fs::path &image) {
  const ToolResult r = SecureBoot(image, true);
  EXPECT_EQ(r.exit, 0) << r.err;
  return r.exit == 0 ? ojson::parse(r.out) : ojson();
}

ojson Entry(const std::string &owner, const std::string &type, const ojson &subject, const ojson &issuer,
            const ojson &sha256) {
  return {{"owner", owner}, {"type", type}, {"subject", subject}, {"issuer", issuer}, {"sha256", sha256}};
}

bool HasLine(const std::string &text, const std::string &line) {
  std::istringstream s(text);
  std::string l;
  while (std::getline(s, l))
    if (l == line) return true;
  return false;
}

// ---- images built from test certificates ----------------------------------------

TEST(SecureBootCommand, ShowsTheModeVariablesAndEveryEntryOfTheKeyHierarchy) {
  const Credential &pk = MakeCredential("Test Platform Key", "Varstore Tests");
  const Credential &kek = MakeCredential("Test KEK", "Varstore Tests", &pk);
  const Credential &signer = MakeCredential("Prüfstand Signing", "Bücher GmbH", &kek);  // UTF-8 kept as it is
  const Bytes rsaKey = Filled(256, 0x40), h1 = Filled(32, 1), h2 = Filled(32, 0x81), tbs = Filled(32, 0xC0),
              h4 = Filled(32, 0x20);
  // 2024-05-06 07:08:09 as EFI_TIME: the time of revocation of a certificate hash.
  const Bytes revoked = {0xE8, 0x07, 5, 6, 7, 8, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Bytes kekLists = SignatureList(gEfiCertX509Guid, {{kOwner, kek.Der()}});
  Append(kekLists, SignatureList(gEfiCertRsa2048Guid, {{kOtherOwner, rsaKey}}));
  Bytes dbLists = SignatureList(gEfiCertX509Guid, {{kOtherOwner, signer.Der()}});
  Append(dbLists, SignatureList(gEfiCertSha256Guid, {{kOwner, h1}, {kOwner, h2}}));
  Bytes tbsEntry = tbs;
  Append(tbsEntry, revoked);
  Bytes dbxLists = SignatureList(gEfiCertX509Sha256Guid, {{kOwner, tbsEntry}});
  Append(dbxLists, SignatureList(gEfiCertSha256Guid, {{kOtherOwner, h4}}));

  TempDir dir;
  const fs::path image = dir / "enrolled.img";
  WriteKeyImage(image, {ModeVar(u"DeploymentModeNv", 0), ModeVar(u"SetupMode", 0), ModeVar(u"SecureBoot", 1),
                        ModeVar(u"VendorKeys", 0), KeyVar(u"PK", SignatureList(gEfiCertX509Guid, {{kOwner, pk.Der()}})),
                        KeyVar(u"KEK", kekLists), KeyVar(u"db", dbLists), KeyVar(u"dbx", dbxLists)});
  const FileSnapshot before(image);

  const std::string pkName = "O=Varstore Tests, CN=Test Platform Key";
  const std::string kekName = "O=Varstore Tests, CN=Test KEK";
  const std::string signerName = "O=Bücher GmbH, CN=Prüfstand Signing";
  ojson rsa = Entry(kOtherOwnerText, "RSA2048", nullptr, nullptr, nullptr);
  rsa["data"] = Hex(rsaKey);
  const ojson expected = {
      {"mode", "user"},
      {"setup_mode", 0},
      {"secure_boot", 1},
      {"vendor_keys", 0},
      {"pk_enrolled", true},
      {"keys",
       {{"PK", {Entry(kOwnerText, "X509", pkName, pkName, pk.Fingerprint())}},
        {"KEK", {Entry(kOwnerText, "X509", kekName, pkName, kek.Fingerprint()), rsa}},
        {"db",
         {Entry(kOtherOwnerText, "X509", signerName, kekName, signer.Fingerprint()),
          Entry(kOwnerText, "SHA256", nullptr, nullptr, Hex(h1)), Entry(kOwnerText, "SHA256", nullptr, nullptr, Hex(h2))}},
        {"dbx",
         {Entry(kOwnerText, "X509_SHA256", nullptr, nullptr, Hex(tbs)),
          Entry(kOtherOwnerText, "SHA256", nullptr, nullptr, Hex(h4))}}}}};
  // Exactly this shape, keys in this order.
  EXPECT_EQ(SecureBootJson(image).dump(2), expected.dump(2));

  const ToolResult human = SecureBoot(image);
  ASSERT_EQ(human.exit, 0) << human.err;
  EXPECT_EQ(human.err, "");
  for (const std::string &line : {
           std::string("mode:        User Mode (DeploymentModeNv = 0)"),
           std::string("SetupMode:   0"),
           std::string("SecureBoot:  1"),
           std::string("VendorKeys:  0"),
           std::string("PK enrolled: yes"),
           std::string("PK: 1 entry in 1 list (NV+BS+RT+TA)"),
           std::string("KEK: 2 entries in 2 lists (NV+BS+RT+TA)"),
           std::string("  1. X509, owner " + kOtherOwnerText),
           "     subject: " + signerName,
           "     issuer:  " + kekName,
           "     sha256:  " + signer.Fingerprint(),
           std::string("  2. RSA2048, owner " + kOtherOwnerText),
           "     data:    " + Hex(rsaKey),
           std::string("db: 3 entries in 2 lists (NV+BS+RT+TA)"),
           "     sha256:  " + Hex(h2),
           std::string("  1. X509_SHA256, owner " + kOwnerText),
           std::string("     revoked: 2024-05-06 07:08:09"),
       }) {
    EXPECT_TRUE(HasLine(human.out, line)) << "missing line: " << line << "\n" << human.out;
  }
  EXPECT_EQ(human.out.find("note:"), std::string::npos) << human.out;  // User Mode with a PK: consistent
  EXPECT_TRUE(before.Unchanged());
}

// What an absent variable prints, how each stored mode reads, and when a PK
// counts as enrolled.
TEST(SecureBootCommand, ModesAbsentVariablesAndWhatCountsAsAnEnrolledPk) {
  const Bytes pkList = SignatureList(gEfiCertX509Guid, {{kOwner, MakeCredential("Test Platform Key", "Varstore Tests").Der()}});
  // An image without StdDefaults gets the platform's built-in defaults at
  // start-up, DeploymentModeNv = 1 among them (a copy in the main store wins
  // over it); the platform's set-up code then publishes SetupMode from the
  // mode; and the start-up writes a DeploymentModeNv of 0 or 1 again when it
  // disagrees with the stored PK.
  struct Case {
    const char *what;
    std::vector<ImageVar> vars;
    ojson mode;
    bool pkEnrolled;
    std::string modeLine, pkLine, note;
    ojson setupMode;
  };
  const Case cases[] = {
      {"a fresh image: Setup Mode from the defaults",
       {},
       "setup",
       false,
       "mode:        Setup Mode (DeploymentModeNv = 1)",
       "PK enrolled: no",
       "",
       1},
      {"Setup Mode",
       {ModeVar(u"DeploymentModeNv", 1)},
       "setup",
       false,
       "mode:        Setup Mode (DeploymentModeNv = 1)",
       "PK enrolled: no",
       "",
       1},
      {"Setup Mode with a PK: User Mode after the start-up",
       {ModeVar(u"DeploymentModeNv", 1), KeyVar(u"PK", pkList)},
       "user",
       true,
       "mode:        User Mode (DeploymentModeNv = 0)",
       "PK enrolled: yes",
       "",
       0},
      {"Audit Mode",
       {ModeVar(u"DeploymentModeNv", 2)},
       "audit",
       false,
       "mode:        Audit Mode (DeploymentModeNv = 2)",
       "PK enrolled: no",
       "",
       1},
      {"Deployed Mode, count-based PK",
       {ModeVar(u"DeploymentModeNv", 3), KeyVar(u"PK", pkList, 0x10)},
       "deployed",
       true,
       "mode:        Deployed Mode (DeploymentModeNv = 3)",
       "PK enrolled: yes",
       "",
       0},
      {"a mode the driver does not know",
       {ModeVar(u"DeploymentModeNv", 7), KeyVar(u"PK", pkList)},
       nullptr,
       true,
       "mode:        unknown (DeploymentModeNv = 0x07: no mode the driver changes from or to)",
       "PK enrolled: yes",
       "",
       0},
      {"a PK without an authenticated-write attribute: Setup Mode after the start-up",
       {ModeVar(u"DeploymentModeNv", 0), KeyVar(u"PK", pkList, 0)},
       "setup",
       false,
       "mode:        Setup Mode (DeploymentModeNv = 1)",
       "PK enrolled: no (PK is stored with NV+BS+RT, without an authenticated-write attribute)",
       "",
       1},
  };
  TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path image = dir / "modes.img";
    WriteKeyImage(image, c.vars);
    const ojson j = SecureBootJson(image);
    EXPECT_EQ(j["mode"], c.mode);
    EXPECT_EQ(j["pk_enrolled"], c.pkEnrolled);
    EXPECT_EQ(j["setup_mode"], c.setupMode);
    // Absent mode variables are null, never 0.
    for (const char *key : {"secure_boot", "vendor_keys"}) EXPECT_TRUE(j[key].is_null()) << key;
    EXPECT_EQ(j["keys"]["KEK"], ojson::array());
    const ToolResult r = SecureBoot(image);
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(HasLine(r.out, c.modeLine)) << r.out;
    EXPECT_TRUE(HasLine(r.out, c.pkLine)) << r.out;
    if (c.note.empty()) {
      EXPECT_EQ(r.out.find("note:"), std::string::npos) << r.out;
    } else {
      EXPECT_TRUE(HasLine(r.out, c.note)) << r.out;
    }
    EXPECT_TRUE(HasLine(r.out, "SetupMode:   " + std::to_string(c.setupMode.get<int>())));
    EXPECT_TRUE(HasLine(r.out, "VendorKeys:  absent (VendorKeysNv absent: the driver holds 1)"));
    EXPECT_TRUE(HasLine(r.out, "KEK: absent"));
  }
  // Where nothing publishes them, the driver's defaults aside: no
  // DeploymentModeNv (User Mode by rule, with the note), SetupMode absent,
  // shown as absent and null.
  {
    const fs::path image = dir / "bare.img";
    const fs::path config = dir / "bare.json";
    WriteKeyImage(image, {});
    std::ofstream(config) << R"({"secure_boot_agent": false, "builtin_defaults": false})";
    ToolResult r = RunTool({"secureboot", image.string(), "--config", config.string(), "--json"});
    ASSERT_EQ(r.exit, 0) << r.err;
    const ojson j = ojson::parse(r.out);
    EXPECT_EQ(j["mode"], "user");
    EXPECT_TRUE(j["setup_mode"].is_null());
    r = RunTool({"secureboot", image.string(), "--config", config.string()});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(HasLine(r.out, "mode:        User Mode (DeploymentModeNv absent: the driver starts in User Mode)"))
        << r.out;
    EXPECT_TRUE(HasLine(r.out, "SetupMode:   absent")) << r.out;
    EXPECT_TRUE(HasLine(r.out, "note: User Mode without an enrolled PK")) << r.out;
  }
  // After exit-boot-services VendorKeysNv (no runtime access) cannot be read,
  // so nothing is said about it.
  const fs::path image = dir / "modes.img";
  WriteKeyImage(image, {});
  const ToolResult r = RunTool({"secureboot", image.string(), "--phase", "runtime"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(HasLine(r.out, "VendorKeys:  absent")) << r.out;
}

// Broken signature lists are shown where they start, as entries with an
// "error", with one warning line; what can still be read is read.
TEST(SecureBootCommand, MalformedSignatureListsAreReportedAndTheRestIsRead) {
  const Credential &signer = MakeCredential("Test KEK", "Varstore Tests", &MakeCredential("Test Platform Key", "Varstore Tests"));
  const Bytes cert = SignatureList(gEfiCertX509Guid, {{kOwner, signer.Der()}});
  const Bytes hashes = SignatureList(gEfiCertSha256Guid, {{kOwner, Filled(32, 9)}});
  auto withField = [](Bytes list, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) list[at + i] = uint8_t(v >> (8 * i));
    return list;
  };
  auto join = [](std::vector<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) Append(out, p);
    return out;
  };
  Bytes certWithTail = signer.Der();
  Append(certWithTail, {0, 0, 0});
  const EFI_GUID unknownType = {0x0B6E5233, 0xA65C, 0x44C9, {0x94, 0x07, 0xD9, 0xAB, 0x83, 0xBF, 0xC8, 0xBD}};
  struct Case {
    const char *what;
    Bytes db;
    std::vector<std::string> entries;  // "type: error" ("-" no type, "" no error)
  };
  const Case cases[] = {
      {"trailing bytes after the last list",
       join({cert, Bytes(10, 0)}),
       {"X509: ", "-: signature list at offset " + HexOf(cert.size()) + ": 10 bytes left, too few for a list header (28 bytes)"}},
      {"a list size beyond the data",
       join({hashes, withField(hashes, 16, 0x1000)}),
       {"SHA256: ", "SHA256: signature list at offset 0x4c: SignatureListSize 0x1000 runs past the variable's end (76 bytes left)"}},
      {"a list size below its header",
       withField(hashes, 16, 4),
       {"SHA256: signature list at offset 0x0: SignatureListSize 0x4 is smaller than the 28-byte list header"}},
      {"a signature size below the owner GUID, then a sound list",
       join({withField(hashes, 24, 8), hashes}),
       {"SHA256: signature list at offset 0x0: SignatureSize 0x8 is smaller than the 16-byte owner GUID", "SHA256: "}},
      {"signatures that do not fill the list",
       join({withField(hashes, 24, 40), cert}),
       {"SHA256: signature list at offset 0x0: 48 bytes of signatures, not a multiple of SignatureSize 0x28", "X509: "}},
      {"a header beyond the list",
       withField(hashes, 20, 0x100),
       {"SHA256: signature list at offset 0x0: SignatureHeaderSize 0x100 runs past the list"}},
      {"a list without signatures",
       join({SignatureList(gEfiCertSha256Guid, {}), hashes}),
       {"SHA256: signature list at offset 0x0: no signatures", "SHA256: "}},
      {"a certificate that is no DER",
       SignatureList(gEfiCertX509Guid, {{kOwner, Filled(40, 0x30)}}),
       {"X509: not a DER X.509 certificate (40 bytes)"}},
      {"bytes after a certificate",
       SignatureList(gEfiCertX509Guid, {{kOwner, certWithTail}}),
       {"X509: 3 bytes after the certificate's DER"}},
      {"a hash of the wrong size",
       SignatureList(gEfiCertSha256Guid, {{kOwner, Filled(20, 1)}}),
       {"SHA256: SHA256 entry of 20 bytes (32 expected)"}},
  };
  TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path image = dir / "malformed.img";
    WriteKeyImage(image, {KeyVar(u"db", c.db)});
    const ToolResult r = SecureBoot(image, true);
    ASSERT_EQ(r.exit, 0) << r.err;
    const ojson j = ojson::parse(r.out);
    std::vector<std::string> got;
    size_t errors = 0;
    for (const ojson &e : j["keys"]["db"]) {
      const std::string error = e.value("error", "");
      errors += !error.empty();
      got.push_back((e["type"].is_null() ? std::string("-") : e["type"].get<std::string>()) + ": " + error);
      // Every entry keeps the five keys; a list that cannot be read has no owner.
      for (const char *key : {"owner", "type", "subject", "issuer", "sha256"}) EXPECT_TRUE(e.contains(key)) << key;
      EXPECT_EQ(e["owner"].is_null(), error.rfind("signature list at", 0) == 0);
    }
    EXPECT_EQ(got, c.entries);
    EXPECT_TRUE(IsOneLineError(r)) << r.err;
    EXPECT_NE(r.err.find("warning: db holds " + std::to_string(errors) + " malformed"), std::string::npos) << r.err;
    const ToolResult human = SecureBoot(image);
    EXPECT_EQ(human.exit, 0);
    EXPECT_NE(human.out.find("malformed: "), std::string::npos) << human.out;
  }

  // Cut anywhere, a sound value reads without a crash: what is left is
  // entries and, at the cut, an error.
  const Bytes whole = join({cert, hashes, SignatureList(gEfiCertX509Sha256Guid, {{kOwner, Filled(48, 3)}})});
  for (size_t cut = 1; cut < whole.size(); cut += (cut < 40 || whole.size() - cut < 80) ? 3 : 61) {
    SCOPED_TRACE(cut);
    const fs::path image = dir / "cut.img";
    WriteKeyImage(image, {KeyVar(u"dbx", Bytes(whole.begin(), whole.begin() + cut))});
    const ToolResult r = SecureBoot(image, true);
    ASSERT_EQ(r.exit, 0) << r.err;
    const ojson entries = ojson::parse(r.out)["keys"]["dbx"];
    ASSERT_FALSE(entries.empty());
    const bool atListEnd = cut == cert.size() || cut == cert.size() + hashes.size();
    EXPECT_EQ(entries.back().contains("error"), !atListEnd) << entries.back();
  }

  // What a bad certificate still tells: the fingerprint of its DER, its names.
  const fs::path image = dir / "tail.img";
  WriteKeyImage(image, {KeyVar(u"db", SignatureList(gEfiCertX509Guid, {{kOwner, certWithTail}}))});
  const ojson tail = SecureBootJson(image)["keys"]["db"][0];
  EXPECT_EQ(tail["sha256"], signer.Fingerprint());
  EXPECT_EQ(tail["subject"], "O=Varstore Tests, CN=Test KEK");

  // A type without a name here is no error: its GUID and its data are shown.
  WriteKeyImage(image, {KeyVar(u"db", SignatureList(unknownType, {{kOwner, Filled(28, 0)}}))});
  const ToolResult r = SecureBoot(image, true);
  ASSERT_EQ(r.exit, 0);
  EXPECT_EQ(r.err, "");
  const ojson e = ojson::parse(r.out)["keys"]["db"][0];
  EXPECT_EQ(e["type"], "0b6e5233-a65c-44c9-9407-d9ab83bfc8bd");
  EXPECT_EQ(e["data"], Hex(Filled(28, 0)));
}

TEST(SecureBootCommand, UnusableImagesAndConfigurationsAreRefused) {
  TempDir dir;
  ToolResult r = SecureBoot(dir / "missing.img");
  EXPECT_EQ(r.exit, 2);
  EXPECT_TRUE(IsOneLineError(r)) << r.err;
  // The machine configuration sets the CMOS bank; a register beyond it is
  // unusable input.
  WriteKeyImage(dir / "setup.img", {ModeVar(u"DeploymentModeNv", 1)});
  const fs::path config = dir / "board.json";
  const std::string good = R"({"cmos": {"0x78": 4}})";
  WriteBytes(config, Bytes(good.begin(), good.end()));
  r = RunTool({"secureboot", (dir / "setup.img").string(), "--config", config.string()});
  EXPECT_EQ(r.exit, 0) << r.err;
  const std::string bad = R"({"cmos": {"0x80": 4}})";
  WriteBytes(config, Bytes(bad.begin(), bad.end()));
  r = RunTool({"secureboot", (dir / "setup.img").string(), "--config", config.string()});
  EXPECT_EQ(r.exit, 2);
  EXPECT_TRUE(IsOneLineError(r)) << r.err;
  EXPECT_NE(r.err.find("beyond the 128-byte bank"), std::string::npos) << r.err;
  // An area without a store (its FFS file erased): the start-up would
  // format it, so the driver's view would not be the image's.
  WriteKeyImage(dir / "unformatted.img", {ModeVar(u"DeploymentModeNv", 1)});
  Bytes area = ReadBytes(dir / "unformatted.img");
  std::fill(area.begin() + 72, area.end(), 0xFF);
  WriteBytes(dir / "unformatted.img", area);
  r = SecureBoot(dir / "unformatted.img");
  EXPECT_EQ(r.exit, 2);
  EXPECT_TRUE(IsOneLineError(r)) << r.err;
  EXPECT_NE(r.err.find("would format"), std::string::npos) << r.err;
}

// ---- Debian's OVMF variable store ------------------------------------------------

const char *const kOvmfStores[] = {"/usr/share/OVMF/OVMF_VARS_4M.ms.fd", "/usr/share/OVMF/OVMF_VARS.ms.fd"};

struct ImportedVariable {
  std::u16string name;
  EFI_GUID guid;
  uint32_t attributes;
  Bytes data;
};
std::vector<ImportedVariable> gImported;

EFI_STATUS RecordImported(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN size,
                                 const VOID *data, EFI_STATUS) {
  const auto *bytes = static_cast<const uint8_t *>(data);
  gImported.push_back({std::u16string(reinterpret_cast<const char16_t *>(name)), *guid, attributes,
                       bytes ? Bytes(bytes, bytes + size) : Bytes()});
  return EFI_UNSUPPORTED;  // observe only
}
const POST_WRITE_HOOK kRecordImported[] = {RecordImported, nullptr};

// The variables of an OVMF_VARS file as the driver's PEI-store import reads
// them: the authenticated variable store after the firmware-volume header
// is handed to the start-up as the PEI variable store HOB, and every record
// the import sends to the SetVariable entry path is recorded after the path
// answered (whatever it answered: authenticated records without a signed
// descriptor are refused, and are what is wanted here).
std::vector<ImportedVariable> ImportOvmfStore(const fs::path &file) {
  const Bytes fd = ReadBytes(file);
  EXPECT_GE(fd.size(), 0x1000u);
  EXPECT_EQ(std::string(fd.begin() + 40, fd.begin() + 44), "_FVH");
  const size_t header = size_t(fd[48]) | size_t(fd[49]) << 8;
  EXPECT_EQ(header, 72u);  // no extension header: the store follows the volume header
  const size_t storeSize = size_t(fd[header + 16]) | size_t(fd[header + 17]) << 8 | size_t(fd[header + 18]) << 16 |
                           size_t(fd[header + 19]) << 24;
  EXPECT_LE(header + storeSize, fd.size());
  // A GUID HOB holds at most 0xFFE0 bytes; the import walks no further than
  // its HOB. What is cut off must be erased, so that no record is lost.
  const size_t kept = std::min<size_t>({storeSize, fd.size() - header, 0xFFE0});
  const Bytes store(fd.begin() + header, fd.begin() + header + kept);
  EXPECT_TRUE(std::all_of(fd.begin() + header + kept, fd.begin() + std::min(fd.size(), header + storeSize),
                          [](uint8_t b) { return b == 0xFF; }));
  sim::MachineConfig config;
  config.ExtraHobs.push_back({gAuthVariableStoreGuid, store});
  sim::Machine machine(config);
  gImported.clear();
  VarstoreContextReset();
  gWriteEntry->PostHooks = kRecordImported;
  EXPECT_EQ(DriverEntry(machine.Platform().ImageHandle(), machine.Platform().SystemTable()), EFI_SUCCESS);
  gWriteEntry->PostHooks = PostWriteHooks;
  return gImported;
}

// An image holding OVMF's PK, KEK, db and dbx as its store held them (its
// authenticated records carry no signed descriptor, so they are placed in
// the image, not written through the driver), and the mode variables.
void WriteOvmfKeyImage(const fs::path &image, const fs::path &ovmf, uint8_t setupMode, uint8_t secureBoot) {
  std::vector<ImageVar> vars = {ModeVar(u"DeploymentModeNv", setupMode), ModeVar(u"SetupMode", setupMode),
                                ModeVar(u"SecureBoot", secureBoot)};
  for (const ImportedVariable &v : ImportOvmfStore(ovmf)) {
    const bool global = std::memcmp(&v.guid, &gEfiGlobalVariableGuid, sizeof v.guid) == 0;
    const bool database = std::memcmp(&v.guid, &gEfiImageSecurityDatabaseGuid, sizeof v.guid) == 0;
    const bool key = (global && (v.name == u"PK" || v.name == u"KEK")) || (database && (v.name == u"db" || v.name == u"dbx"));
    if (!key) continue;
    EXPECT_EQ(v.attributes, 0x27u);  // NV+BS+RT+TA
    vars.push_back({v.name, v.guid, v.data, 0x20});
  }
  ASSERT_EQ(vars.size(), 7u) << "PK, KEK, db and dbx expected in " << ovmf;
  WriteKeyImage(image, vars);
}

std::vector<std::string> Subjects(const ojson &entries) {
  std::vector<std::string> out;
  for (const ojson &e : entries) out.push_back(e["subject"].is_null() ? "-" : e["subject"].get<std::string>());
  return out;
}

bool Mentions(const std::vector<std::string> &subjects, const std::string &cn) {
  return std::any_of(subjects.begin(), subjects.end(),
                     [&](const std::string &s) { return s.find("CN=" + cn) != std::string::npos; });
}

TEST(SecureBootCommand, ListsTheMicrosoftCertificatesOfOvmfsStore) {
  TempDir dir;
  size_t read = 0;
  for (const char *ovmf : kOvmfStores) {
    if (!HaveFile(ovmf)) continue;
    SCOPED_TRACE(ovmf);
    read++;
    const fs::path image = dir / "ovmf.img";
    WriteOvmfKeyImage(image, ovmf, 0, 1);
    const ToolResult r = SecureBoot(image, true);
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.err, "");  // every list well-formed, every certificate DER
    const ojson j = ojson::parse(r.out);
    EXPECT_EQ(j["mode"], "user");
    EXPECT_EQ(j["pk_enrolled"], true);
    EXPECT_TRUE(Mentions(Subjects(j["keys"]["KEK"]), "Microsoft Corporation KEK CA 2011")) << j["keys"]["KEK"];
    EXPECT_TRUE(Mentions(Subjects(j["keys"]["db"]), "Microsoft Windows Production PCA 2011")) << j["keys"]["db"];
    EXPECT_TRUE(Mentions(Subjects(j["keys"]["db"]), "Microsoft Corporation UEFI CA 2011")) << j["keys"]["db"];
    EXPECT_EQ(j["keys"]["PK"].size(), 1u);
    for (const char *key : {"PK", "KEK", "db"}) {
      for (const ojson &e : j["keys"][key]) {
        EXPECT_EQ(e["type"], "X509") << key;
        EXPECT_EQ(e["issuer"].is_null(), false) << key;
        EXPECT_TRUE(std::regex_match(e["sha256"].get<std::string>(), std::regex("[0-9a-f]{64}"))) << key;
      }
    }
    for (const ojson &e : j["keys"]["dbx"]) EXPECT_EQ(e["type"], "SHA256");
  }
  if (read == 0) GTEST_SKIP() << "Debian's ovmf package is not installed (scripts/deps installs it as root)";
}

uint32_t Le32At(const Bytes &b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// The X.509 entries of a variable's signature lists, in order (DER bytes).
std::vector<Bytes> X509Entries(const Bytes &lists) {
  std::vector<Bytes> out;
  size_t at = 0;
  while (at + 28 <= lists.size()) {
    const size_t listSize = Le32At(lists, at + 16), headerSize = Le32At(lists, at + 20),
                 entrySize = Le32At(lists, at + 24);
    EXPECT_TRUE(listSize >= 28 + headerSize && at + listSize <= lists.size() && entrySize > 16) << "list at " << at;
    if (listSize < 28 + headerSize || at + listSize > lists.size() || entrySize <= 16) break;
    const bool x509 = std::memcmp(lists.data() + at, &gEfiCertX509Guid, sizeof(EFI_GUID)) == 0;
    for (size_t e = at + 28 + headerSize; x509 && e + entrySize <= at + listSize; e += entrySize)
      out.emplace_back(lists.begin() + e + 16, lists.begin() + e + entrySize);
    at += listSize;
  }
  return out;
}

// The platform owner's first enrolment as it is made with the Microsoft
// lists that ship in Debian's OVMF store: the lists taken out of the store
// (through the driver's PEI-store import), each written unsigned (a
// descriptor with no signature, as efi-updatevar writes it in Setup Mode)
// through the booted driver with enroll, and the image listed again. Every
// certificate of them passes the driver's certificate check, and the
// driver's own check of each list's first certificate let them in.
TEST(SecureBootCommand, OvmfsMicrosoftListsEnrolUnsignedInSetupMode) {
  const char *ovmf = nullptr;
  for (const char *candidate : kOvmfStores)
    if (HaveFile(candidate)) ovmf = candidate;
  if (ovmf == nullptr) GTEST_SKIP() << "Debian's ovmf package is not installed (scripts/deps installs it as root)";
  TempDir dir;
  std::map<std::string, Bytes> lists;
  for (const ImportedVariable &v : ImportOvmfStore(ovmf)) {
    const bool global = std::memcmp(&v.guid, &gEfiGlobalVariableGuid, sizeof v.guid) == 0;
    const bool database = std::memcmp(&v.guid, &gEfiImageSecurityDatabaseGuid, sizeof v.guid) == 0;
    const std::string name(v.name.begin(), v.name.end());
    if ((global && (name == "PK" || name == "KEK")) || (database && (name == "db" || name == "dbx")))
      lists[name] = v.data;
  }
  ASSERT_EQ(lists.size(), 4u) << "PK, KEK, db and dbx expected in " << ovmf;

  // Every certificate passes the driver's structural check.
  std::vector<uint64_t> pool(WORK_POOL_SIZE / sizeof(uint64_t));
  PoolInitialize(pool.data());
  size_t certificates = 0;
  for (const auto &[name, data] : lists) {
    for (const Bytes &der : X509Entries(data)) {
      SCOPED_TRACE(name + " certificate " + HexString(auth_fixtures::Digest(der)));
      PoolReset();
      CERT_CHECK_REPORT report{};
      EXPECT_TRUE(CheckCertificateWithReport(der.data(), der.size(), &report))
          << "refused in part " << int(report.Part) << " by rule " << int(report.Rule);
      PoolReset();
      certificates++;
    }
  }
  gWorkPool->Region = nullptr;
  EXPECT_GE(certificates, 4u);  // the PK, the KEK CA and the two db CAs at least

  const fs::path image = dir / "nvram.img";
  ASSERT_EQ(RunTool({"create", image.string()}).exit, 0);
  ASSERT_EQ(SecureBootJson(image)["mode"], "setup");
  std::vector<std::string> args = {"enroll", image.string()};
  for (const auto &[name, data] : lists) {
    const fs::path file = dir / (name + ".auth");
    WriteBytes(file, auth_fixtures::AssembleAuth(auth_fixtures::MakeTime(2026, 1, 1), {}, data));
    std::string option = "--" + name;
    std::transform(option.begin(), option.end(), option.begin(), ::tolower);
    args.insert(args.end(), {option, file.string()});
  }
  const ToolResult r = RunTool(args);
  ASSERT_EQ(r.exit, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("4 of 4 taken"), std::string::npos) << r.out;

  const ojson j = SecureBootJson(image);
  EXPECT_EQ(j["mode"], "user");  // the PK came last and ended Setup Mode
  EXPECT_EQ(j["setup_mode"], 0);
  EXPECT_EQ(j["pk_enrolled"], true);
  for (const auto &[name, data] : lists) {
    SCOPED_TRACE(name);
    // Every certificate listed, in order, with a subject.
    std::vector<std::string> want;
    for (const Bytes &der : X509Entries(data)) want.push_back(HexString(auth_fixtures::Digest(der)));
    std::vector<std::string> listed;
    for (const ojson &e : j["keys"][name]) {
      if (e["type"] != "X509") continue;
      listed.push_back(e["sha256"].get<std::string>());
      EXPECT_TRUE(e["subject"].is_string() && !e["subject"].get<std::string>().empty()) << e;
    }
    EXPECT_EQ(listed, want);
  }
  EXPECT_TRUE(Mentions(Subjects(j["keys"]["KEK"]), "Microsoft Corporation KEK CA 2011")) << j["keys"]["KEK"];
  EXPECT_TRUE(Mentions(Subjects(j["keys"]["db"]), "Microsoft Windows Production PCA 2011")) << j["keys"]["db"];
  EXPECT_TRUE(Mentions(Subjects(j["keys"]["db"]), "Microsoft Corporation UEFI CA 2011")) << j["keys"]["db"];
  EXPECT_FALSE(j["keys"]["dbx"].empty());
}

// ---- mokutil and efitools on the exported directory -------------------------------

// mokutil prints subjects as OpenSSL's X509_print does: "/emailAddress=..."
// glued to the last RDN and '/' in values escaped. The same subject as
// secureboot prints it.
std::string MokutilSubject(std::string s) {
  s = std::regex_replace(s, std::regex("/emailAddress="), ", emailAddress=");
  return std::regex_replace(s, std::regex("\\\\/"), "/");
}

// The "Subject:" lines of mokutil's certificate listing, in its key order,
// and the SHA-256 lines of its hash entries.
std::vector<std::string> MokutilEntries(const std::string &out) {
  static const std::regex hashLine(" *([0-9a-f]{64})");
  std::vector<std::string> entries;
  std::istringstream s(out);
  std::string line;
  bool hashes = false;
  while (std::getline(s, line)) {
    const size_t at = line.find("Subject: ");
    if (at != std::string::npos && line.find_first_not_of(' ') == at) entries.push_back(MokutilSubject(line.substr(at + 9)));
    std::smatch m;
    if (line == "  [SHA-256]") {
      hashes = true;
    } else if (hashes && std::regex_match(line, m, hashLine)) {
      entries.push_back(m[1]);
    } else {
      hashes = false;
    }
  }
  return entries;
}

std::vector<std::string> SecureBootEntries(const ojson &entries) {
  std::vector<std::string> out;
  for (const ojson &e : entries) out.push_back(e["type"] == "X509" ? e["subject"].get<std::string>() : e["sha256"].get<std::string>());
  return out;
}

TEST(SecureBootCommand, MokutilAndEfitoolsReadTheExportedListsAlike) {
  const char *ovmf = kOvmfStores[0];
  if (!HaveFile(ovmf) || !HaveProgram("mokutil") || !HaveProgram("sig-list-to-certs")) {
    GTEST_SKIP() << "ovmf, mokutil or efitools is not installed (scripts/deps installs them as root)";
  }
  TempDir dir;
  struct Case {
    uint8_t setupMode, secureBoot;
    std::string state;  // mokutil --sb-state
  };
  const Case cases[] = {{0, 1, "SecureBoot enabled\n"},
                        {0, 0, "SecureBoot disabled\n"},
                        {1, 0, "SecureBoot disabled\nPlatform is in Setup Mode\n"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.state);
    const fs::path image = dir / "ovmf.img", vars = dir / "efivars";
    fs::remove_all(vars);
    WriteOvmfKeyImage(image, ovmf, c.setupMode, c.secureBoot);
    const ojson j = SecureBootJson(image);
    EXPECT_EQ(j["setup_mode"], c.setupMode);
    EXPECT_EQ(j["secure_boot"], c.secureBoot);
    ASSERT_EQ(RunTool({"export", image.string(), "--efivarfs", vars.string()}).exit, 0);
    // mokutil reads efivarfs through libefivar, which honours EFIVARFS_PATH
    // (the trailing slash is needed: the file name is appended to it as is).
    const std::string mokutil = "EFIVARFS_PATH='" + vars.string() + "/' mokutil ";
    EXPECT_EQ(CommandOutput(mokutil + "--sb-state 2>&1"), c.state);
    for (const auto &[option, key] : {std::pair{"--pk", "PK"}, {"--kek", "KEK"}, {"--db", "db"}, {"--dbx", "dbx"}}) {
      SCOPED_TRACE(option);
      EXPECT_EQ(MokutilEntries(CommandOutput(mokutil + option + " 2>&1")), SecureBootEntries(j["keys"][key]));
    }
  }

  // efitools' sig-list-to-certs takes the lists apart on its own: the same
  // owners and, for every certificate, the DER whose SHA-256 secureboot shows.
  const ojson j = SecureBootJson(dir / "ovmf.img");
  for (const auto &[key, file] : {std::pair{"KEK", "KEK-8be4df61-93ca-11d2-aa0d-00e098032b8c"},
                                  {"db", "db-d719b2cb-3d3a-4596-a3bc-dad00e67656f"}}) {
    SCOPED_TRACE(key);
    const Bytes exported = ReadBytes(dir / "efivars" / file);
    ASSERT_GT(exported.size(), 4u);
    const fs::path esl = dir / (std::string(key) + ".esl"), prefix = dir / key;
    WriteBytes(esl, Bytes(exported.begin() + 4, exported.end()));  // efivarfs files start with the attributes
    const std::string out = CommandOutput("sig-list-to-certs '" + esl.string() + "' '" + prefix.string() + "' 2>&1");
    const ojson &entries = j["keys"][key];
    for (size_t i = 0; i < entries.size(); ++i) {
      const fs::path der = prefix.string() + "-" + std::to_string(i) + ".der";
      ASSERT_TRUE(fs::exists(der)) << out;
      const Bytes bytes = ReadBytes(der);
      const unsigned char *p = bytes.data();
      std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, long(bytes.size())), X509_free);
      ASSERT_TRUE(cert);
      Credential c{nullptr, std::shared_ptr<X509>(cert.release(), X509_free)};
      EXPECT_EQ(entries[i]["sha256"], c.Fingerprint());
      EXPECT_NE(out.find("Guid " + entries[i]["owner"].get<std::string>()), std::string::npos) << out;
    }
  }
}

}  // namespace
}  // namespace varstore::tool::testing
