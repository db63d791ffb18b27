// `set --file X.auth`: time-based authenticated writes made with efitools and
// openssl, through the tool on the reference platform (which installs the
// signature service), and the one-line reason of each refusal.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "auth_fixtures/auth_fixtures.h"
#include "platform/guids.h"
#include "tool_harness.h"
#include "tool_variables.h"

namespace varstore::tool::testing {
namespace {

namespace af = auth_fixtures;
using af::Bytes;

const std::string kDbGuid = "d719b2cb-3d3a-4596-a3bc-dad00e67656f";
const std::string kAuthVendor = "5e2a7c10-3b4d-4e6f-8091-a2b3c4d5e6f7";
constexpr EFI_GUID kVendorGuid = {0x5e2a7c10, 0x3b4d, 0x4e6f, {0x80, 0x91, 0xa2, 0xb3, 0xc4, 0xd5, 0xe6, 0xf7}};
constexpr uint32_t kTa = 0x27;  // NV+BS+RT+TA

bool Has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

Bytes Concat(const Bytes &a, const Bytes &b) {
  Bytes r = a;
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

class AuthSet : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = (dir_ / "nvram.img").string();
    ASSERT_EQ(RunTool({"create", image_}).exit, 0);
  }

  std::string File(const std::string &name, const Bytes &bytes) {
    const fs::path p = dir_ / name;
    WriteBytes(p, bytes);
    return p.string();
  }

  ToolResult Set(const std::string &name, const std::string &guid, const std::string &file,
                 std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"set", image_, name, "--guid", guid, "--attrs", "NV+BS+RT+TA", "--file", file};
    args.insert(args.end(), more.begin(), more.end());
    return RunTool(args);
  }
  ToolResult SetKeyFile(const std::string &name, const std::string &guid, const std::string &keyFile,
                        std::vector<std::string> more = {}) {
    return Set(name, guid, af::KeyFile(keyFile).string(), more);
  }

  // Setup Mode: KEK and then PK, unsigned checks; PK ends Setup Mode.
  void Enrol() {
    ASSERT_EQ(SetKeyFile("KEK", kGlobal, "KEK.auth").exit, 0);
    ASSERT_EQ(SetKeyFile("PK", kGlobal, "PK.auth").exit, 0);
  }

  std::string Value(const std::string &name, const std::string &guid) {
    const fs::path out = dir_ / "value.bin";
    const ToolResult r = RunTool({"get", image_, name, "--guid", guid, "--out", out.string()});
    if (r.exit != 0) return "<" + r.err + ">";
    const Bytes b = ReadBytes(out);
    return std::string(b.begin(), b.end());
  }

  TempDir dir_;
  std::string image_;
};

std::string Str(const Bytes &b) { return std::string(b.begin(), b.end()); }

// The reference platform takes efitools' updates: KEK and PK in Setup Mode,
// then db signed by KEK, an append, and a signed empty value that deletes.
TEST_F(AuthSet, EfitoolsUpdatesGoThroughTheTool) {
  ToolResult r = SetKeyFile("KEK", kGlobal, "KEK.auth");
  ASSERT_EQ(r.exit, 0) << r.err;
  const size_t kekSize = af::ReadKeyFile("KEK.esl").size();
  EXPECT_EQ(r.out.substr(0, r.out.find(';')),
            "set " + kGlobal + "-KEK (" + std::to_string(kekSize) + " bytes signed at " + af::TimestampText("T1") +
                ", NV+BS+RT+TA)");
  ASSERT_EQ(SetKeyFile("PK", kGlobal, "PK.auth").exit, 0);
  r = SetKeyFile("db", kDbGuid, "db.auth");
  ASSERT_EQ(r.exit, 0) << r.err;
  r = SetKeyFile("db", kDbGuid, "db-append.auth", {"--append"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "appended " + kDbGuid + "-db (")) << r.out;
  EXPECT_EQ(Value("db", kDbGuid), Str(Concat(af::ReadKeyFile("db.esl"), af::ReadKeyFile("db2.esl"))));
  // Nothing new and an older time: success, nothing written.
  FileSnapshot before(image_);
  r = SetKeyFile("db", kDbGuid, "db-append-same.auth", {"--append"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "nothing to program")) << r.out;
  EXPECT_TRUE(before.Unchanged());
  // PK signed by PK, empty: deletes PK (Setup Mode again).
  r = SetKeyFile("PK", kGlobal, "PK-delete.auth");
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "deleted " + kGlobal + "-PK (a signed empty value")) << r.out;
  EXPECT_TRUE(Has(Value("PK", kGlobal), "not found")) << Value("PK", kGlobal);
}

// Each refusal of the authenticated-write check, as the tool words it, on
// one line, with the image unchanged.
TEST_F(AuthSet, EveryAuthenticatedRefusalSaysWhy) {
  const EFI_TIME t0 = af::Timestamp("T0"), t1 = af::Timestamp("T1"), t2 = af::Timestamp("T2");
  // Setup Mode refusals first: the signature-list rules of PK and KEK.
  const Bytes pkEsl = af::ReadKeyFile("PK.esl"), kekEsl = af::ReadKeyFile("KEK.esl");
  Bytes unknownType = kekEsl;
  unknownType[0] ^= 0x55;
  Bytes headerSize = kekEsl;
  headerSize[20] = 4;
  Bytes badCert = kekEsl;
  badCert[28 + 16 + 4] = 0x31;  // the tbsCertificate a SET
  const auto signedList = [&](const std::string &var, const Bytes &esl, const std::string &name,
                              std::vector<std::string> options = {}) {
    return File(name, af::SignEfiSigList(var, File(name + ".esl", esl), "PK", af::TimestampText("T1"), options));
  };
  struct Case {
    std::string name, guid, file;
    std::vector<std::string> more;
    std::string status, reason;
  };
  const std::vector<Case> setupMode = {
      {"PK", kGlobal, signedList("PK", Concat(pkEsl, kekEsl), "two"), {}, "EFI_INVALID_PARAMETER",
       "a PK payload holds exactly one signature list (one platform key), this one holds 2"},
      {"KEK", kGlobal, signedList("KEK", unknownType, "type"), {}, "EFI_INVALID_PARAMETER",
       "malformed signature list 1 (at payload offset 0): unknown SignatureType "},
      {"KEK", kGlobal, signedList("KEK", headerSize, "header"), {}, "EFI_INVALID_PARAMETER",
       "malformed signature list 1 (at payload offset 0): SignatureHeaderSize 4, not 0"},
      {"KEK", kGlobal, signedList("KEK", Concat(pkEsl, badCert), "cert"), {}, "EFI_INVALID_PARAMETER",
       "malformed signature list 2 (at payload offset " + std::to_string(pkEsl.size()) +
           "): its first X.509 certificate is refused in the tbsCertificate: an element of another class or tag"},
  };

  auto check = [&](const Case &c) {
    SCOPED_TRACE(c.name + " " + c.file);
    FileSnapshot before(image_);
    const ToolResult r = Set(c.name, c.guid, c.file, c.more);
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(IsOneLineError(r));
    EXPECT_TRUE(Has(r.err, c.status + ": " + c.reason)) << r.err;
    EXPECT_TRUE(before.Unchanged());
  };
  for (const Case &c : setupMode) check(c);

  Enrol();
  ASSERT_EQ(SetKeyFile("db", kDbGuid, "db.auth").exit, 0);
  const std::string priv = "E2eTool";
  const std::u16string priv16 = u"E2eTool";
  ASSERT_EQ(Set(priv, kAuthVendor, File("create.auth", af::MakeAuth(priv16, kVendorGuid, kTa, t1, {1}, "db"))).exit, 0);

  const Bytes dbAuth = af::ReadKeyFile("db.auth");
  Bytes wrongType = dbAuth;
  wrongType[22] = 0x02;
  Bytes wrongGuid = dbAuth;
  wrongGuid[24] ^= 0xFF;
  Bytes longLength = dbAuth;
  const uint32_t tooLong = uint32_t(dbAuth.size());
  std::memcpy(longLength.data() + 16, &tooLong, 4);
  Bytes flippedPayload = dbAuth;
  flippedPayload.back() ^= 0x01;
  EFI_TIME withZone = t2;
  withZone.TimeZone = 60;

  const std::vector<Case> cases = {
      {"db", kDbGuid, File("type.auth", wrongType), {}, "EFI_SECURITY_VIOLATION",
       "malformed descriptor: wCertificateType 0xE02, not WIN_CERT_TYPE_EFI_GUID (0xEF1)"},
      {"db", kDbGuid, File("guid.auth", wrongGuid), {}, "EFI_SECURITY_VIOLATION",
       "malformed descriptor: CertType "},
      {"db", kDbGuid, File("length.auth", longLength), {}, "EFI_SECURITY_VIOLATION",
       "malformed descriptor: dwLength " + std::to_string(tooLong) + " is outside 24.." +
           std::to_string(dbAuth.size() - 16)},
      {"db", kDbGuid, af::KeyFile("db.auth").string(), {}, "EFI_SECURITY_VIOLATION",
       "equal timestamp: the write carries " + af::TimestampText("T1") + ", the variable's is " +
           af::TimestampText("T1")},
      {"db", kDbGuid, File("old.auth", af::SignEfiSigList("db", af::KeyFile("db.esl"), "KEK", af::TimestampText("T0"))),
       {}, "EFI_SECURITY_VIOLATION",
       "older timestamp: the write carries " + af::TimestampText("T0") + ", the variable's is " +
           af::TimestampText("T1")},
      {"db", kDbGuid, File("flipped.auth", flippedPayload), {"--append"}, "EFI_SECURITY_VIOLATION",
       "bad signature: the SignedData does not sign this name, GUID, attributes, timestamp and value"},
      {"dbx", kDbGuid, af::KeyFile("db-by-db2.auth").string(), {}, "EFI_SECURITY_VIOLATION",
       "bad signature: the SignedData does not sign this name"},
      {"db", kDbGuid, af::KeyFile("db-by-other.auth").string(), {}, "EFI_SECURITY_VIOLATION",
       "not signed by a key of KEK or by the platform key"},
      {"KEK", kGlobal, File("kek.auth", af::SignEfiSigList("KEK", af::KeyFile("KEK.esl"), "KEK", af::TimestampText("T2"))),
       {}, "EFI_SECURITY_VIOLATION", "not signed by the platform key"},
      {"PK", kGlobal, File("pk-append.auth", af::SignEfiSigList("PK", af::KeyFile("PK.esl"), "PK",
                                                                af::TimestampText("T2"), {"-a"})),
       {"--append"}, "EFI_INVALID_PARAMETER", "PK cannot be appended to"},
      {priv, kAuthVendor, File("other.auth", af::MakeAuth(priv16, kVendorGuid, kTa, t2, {2}, "other")), {},
       "EFI_SECURITY_VIOLATION", "another signer: the variable belongs to the key that created it (identity "},
      {priv, kAuthVendor, File("zone.auth", af::MakeAuth(priv16, kVendorGuid, kTa, withZone, {2}, "db")), {},
       "EFI_SECURITY_VIOLATION",
       "timestamp " + af::TimestampText("T2") + ": Nanosecond, TimeZone, Daylight and the pad bytes must be 0"},
      {priv, kAuthVendor, File("older.auth", af::MakeAuth(priv16, kVendorGuid, kTa, t0, {2}, "db")), {},
       "EFI_SECURITY_VIOLATION",
       "older timestamp: the write carries " + af::TimestampText("T0") + ", the variable's is " +
           af::TimestampText("T1")},
      {priv, kAuthVendor, File("bad.auth", Concat(af::MakeAuth(priv16, kVendorGuid, kTa, t2, {2}, "db"), {3})), {},
       "EFI_SECURITY_VIOLATION", "bad signature: the SignedData does not sign this name"},
      {priv, kAuthVendor, File("late.auth", af::MakeAuth(priv16, kVendorGuid, kTa, t2, {2}, "db")),
       {"--no-signature-service"}, "EFI_UNSUPPORTED",
       "no signature service: the platform was booted without it (--no-signature-service)"},
  };
  for (const Case &c : cases) check(c);

  // Writes to the authenticated variable that are not signed updates.
  FileSnapshot before(image_);
  ToolResult r = RunTool({"set", image_, priv, "--guid", kAuthVendor, "--attrs", "NV+BS+RT", "--data", "05"});
  EXPECT_TRUE(Has(r.err, "EFI_SECURITY_VIOLATION: the variable is time-based (TA) authenticated")) << r.err;
  r = RunTool({"delete", image_, priv, "--guid", kAuthVendor});
  EXPECT_TRUE(Has(r.err, "EFI_SECURITY_VIOLATION: an authenticated variable is deleted by a signed write of an "
                         "empty value"))
      << r.err;
  EXPECT_TRUE(IsOneLineError(r));
  EXPECT_TRUE(before.Unchanged());
}

// On an image whose own StdDefaults hold no SecureBootSetup, the start-up
// never binds the signature service: the message says so.
TEST_F(AuthSet, WithoutSecureBootSetupTheServiceNeverBinds) {
  const fs::path image = dir_ / "fixture.img";
  MakeFixture(image, "--intact");
  FileSnapshot before(image);
  const ToolResult r = RunTool({"set", image.string(), "E2eTool", "--guid", kAuthVendor, "--attrs", "NV+BS+RT+TA",
                                "--file", File("a.auth", af::MakeAuth(u"E2eTool", kVendorGuid, kTa,
                                                                      af::Timestamp("T1"), {1}, "db"))});
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(IsOneLineError(r));
  EXPECT_TRUE(Has(r.err, "EFI_UNSUPPORTED: no signature service: the platform's start-up found no SecureBootSetup "
                         "(7b59104a-c00d-4158-87ff-f04d6396a915)"))
      << r.err;
  EXPECT_TRUE(before.Unchanged());
}

}  // namespace
}  // namespace varstore::tool::testing
