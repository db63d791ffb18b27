// enroll: signed key updates (made by efitools from OpenSSL certificates at
// test time) go through the booted driver in the order db, dbx, KEK, PK,
// each with its status; the image is written only when every one was taken.
// The tests check the order, the report, the mode an enrolment or a PK
// deletion leads to and the all-or-nothing write-back.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <sys/stat.h>

#include "secure_boot_keys.h"
#include "tool_harness.h"
#include "tool_variables.h"

namespace varstore::tool::testing {
namespace {

using nlohmann::json;

const std::string kSecurityDb = "d719b2cb-3d3a-4596-a3bc-dad00e67656f";

struct ReportRow {
  std::string status, variable, attributes, file, what;
};

// The status table of enroll's output and its last line.
struct Report {
  std::vector<ReportRow> rows;
  std::string mode, summary;
};

Report ParseReport(const std::string &out) {
  Report r;
  std::istringstream s(out);
  std::string line;
  std::getline(s, line);
  EXPECT_EQ(line.rfind("STATUS ", 0), 0u) << out;
  static const std::regex row(R"((\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(.*))");
  while (std::getline(s, line)) {
    std::smatch m;
    if (line.rfind("mode: ", 0) == 0) {
      r.mode = line;
    } else if (r.mode.empty() && std::regex_match(line, m, row)) {
      r.rows.push_back({m[1], m[2], m[3], m[4], m[5]});
    } else {
      r.summary = line;
    }
  }
  return r;
}

// A signed update as sign-efi-sig-list lays it out: EFI_TIME, a
// WIN_CERTIFICATE_UEFI_GUID of `certificate` bytes of PKCS#7 data (here not
// a signature), then the lists. For the checks the tool makes itself.
Bytes SignedUpdateShape(const Bytes &lists, size_t certificate = 8, uint32_t lengthField = 0) {
  Bytes out = {0xEA, 0x07, 12, 25, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  AppendLe32(out, lengthField ? lengthField : uint32_t(24 + certificate));
  out.push_back(0x00);
  out.push_back(0x02);  // wRevision 0x0200
  out.push_back(0xF1);
  out.push_back(0x0E);  // WIN_CERT_TYPE_EFI_GUID
  AppendGuid(out, gEfiCertTypePkcs7Guid);
  Append(out, Bytes(certificate, 0x30));
  Append(out, lists);
  return out;
}

// A platform in Setup Mode as its flash holds it: "DeploymentModeNv" = 1 and
// no keys. ("SetupMode" is volatile: the platform's Secure Boot set-up code
// publishes it at each boot.)
void WriteSetupModeImage(const fs::path &image) { WriteKeyImage(image, {ModeVar(u"DeploymentModeNv", 1)}); }

// The files a platform owner makes with efitools: PK, KEK and db
// certificates as signature lists, a dbx of one image hash, PK and KEK
// signed by the PK, db and dbx by the KEK, and a signed PK deletion.
struct OwnerFiles {
  fs::path pk, kek, db, dbx, pkDeletion;
};

OwnerFiles MakeOwnerFiles(const fs::path &dir) {
  const Credential &pk = MakeCredential("Owner PK", "Varstore Tests");
  const Credential &kek = MakeCredential("Owner KEK", "Varstore Tests", &pk);
  const Credential &db = MakeCredential("Owner db", "Varstore Tests", &kek);
  auto run = [](const std::string &command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
  };
  auto q = [](const fs::path &p) { return "'" + p.string() + "'"; };
  for (const auto &[name, c] : {std::pair<const char *, const Credential *>{"PK", &pk}, {"KEK", &kek}, {"db", &db}}) {
    c->WritePem(dir / (std::string(name) + ".crt"), dir / (std::string(name) + ".key"));
    run("cert-to-efi-sig-list -g 11111111-2222-3333-4444-555555555555 " + q(dir / (std::string(name) + ".crt")) + " " +
        q(dir / (std::string(name) + ".esl")));
  }
  Bytes hash(32, 0x5A);
  WriteBytes(dir / "dbx.esl", SignatureList(gEfiCertSha256Guid, {{kOwner, hash}}));
  WriteBytes(dir / "empty.esl", {});
  auto sign = [&](const char *signer, const char *var, const char *esl, const char *out) {
    run("sign-efi-sig-list -k " + q(dir / (std::string(signer) + ".key")) + " -c " +
        q(dir / (std::string(signer) + ".crt")) + " " + var + " " + q(dir / esl) + " " + q(dir / out));
  };
  sign("PK", "PK", "PK.esl", "PK.auth");
  sign("PK", "KEK", "KEK.esl", "KEK.auth");
  sign("KEK", "db", "db.esl", "db.auth");
  sign("KEK", "dbx", "dbx.esl", "dbx.auth");
  sign("PK", "PK", "empty.esl", "PK-delete.auth");
  return {dir / "PK.auth", dir / "KEK.auth", dir / "db.auth", dir / "dbx.auth", dir / "PK-delete.auth"};
}

// Record offsets of the named variables' heads in the image's main store.
std::map<std::string, uint64_t> HeadOffsets(const fs::path &image) {
  const ToolResult r = RunTool({"dump", image.string(), "--json"});
  EXPECT_EQ(r.exit, 0) << r.err;
  std::map<std::string, uint64_t> out;
  const json dump = json::parse(r.out);
  for (const auto &rec : dump["records"]) {
    if (rec["kind"] == "head" && rec.contains("name")) out[rec["name"].get<std::string>()] = rec["offset"];
  }
  return out;
}

TEST(EnrollCommand, WritesDbDbxKekThenPkAndSavesOnlyACompleteEnrolment) {
  if (!HaveProgram("sign-efi-sig-list") || !HaveProgram("cert-to-efi-sig-list")) {
    GTEST_SKIP() << "efitools is not installed (scripts/deps installs it as root)";
  }
  TempDir dir;
  const OwnerFiles files = MakeOwnerFiles(dir.path());
  const fs::path image = dir / "setup.img";
  WriteSetupModeImage(image);
  const FileSnapshot before(image);

  // Given in another order on the command line.
  const ToolResult r = RunTool({"enroll", image.string(), "--pk", files.pk.string(), "--kek", files.kek.string(),
                                "--dbx", files.dbx.string(), "--db", files.db.string()});
  const Report report = ParseReport(r.out);
  ASSERT_EQ(report.rows.size(), 4u) << r.out;
  const std::vector<std::pair<std::string, fs::path>> order = {
      {kSecurityDb + "-db", files.db}, {kSecurityDb + "-dbx", files.dbx}, {kGlobal + "-KEK", files.kek}, {kGlobal + "-PK", files.pk}};
  for (size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(order[i].first);
    const ReportRow &row = report.rows[i];
    EXPECT_EQ(row.variable, order[i].first);
    EXPECT_EQ(row.attributes, "NV+BS+RT+TA");
    EXPECT_EQ(row.file, order[i].second.string());
    EXPECT_EQ(row.status, "EFI_SUCCESS");
    EXPECT_TRUE(std::regex_match(row.what, std::regex("[0-9]+ bytes of signature lists"))) << row.what;
  }
  // Setup Mode takes every one; the PK, written last, ends it.
  EXPECT_EQ(report.mode, "mode: Setup before, User after") << r.out;
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(report.summary, "4 of 4 taken; " + image.string() + " written");
  std::map<std::string, uint64_t> at = HeadOffsets(image);
  EXPECT_LT(at["db"], at["dbx"]);
  EXPECT_LT(at["dbx"], at["KEK"]);
  EXPECT_LT(at["KEK"], at["PK"]);
  const ToolResult sb = RunTool({"secureboot", image.string(), "--json"});
  ASSERT_EQ(sb.exit, 0) << sb.err;
  const json state = json::parse(sb.out);
  EXPECT_EQ(state["mode"], "user");
  EXPECT_EQ(state["pk_enrolled"], true);
  EXPECT_EQ(state["keys"]["db"][0]["subject"], "O=Varstore Tests, CN=Owner db");

  // User Mode: a db update signed by the db key itself (not by the KEK) is
  // refused by the driver, and a run with a refusal saves nothing, not even
  // the update it took.
  auto q = [](const fs::path &p) { return "'" + p.string() + "'"; };
  const fs::path &d = dir.path();
  const std::string later = " -t '2030-01-01 00:00:00' ";
  ASSERT_EQ(std::system(("sign-efi-sig-list" + later + "-k " + q(d / "db.key") + " -c " + q(d / "db.crt") + " db " +
                         q(d / "db.esl") + " " + q(d / "db-self.auth") + " >/dev/null 2>&1")
                            .c_str()),
            0);
  ASSERT_EQ(std::system(("sign-efi-sig-list" + later + "-k " + q(d / "KEK.key") + " -c " + q(d / "KEK.crt") +
                         " dbx " + q(d / "dbx.esl") + " " + q(d / "dbx-later.auth") + " >/dev/null 2>&1")
                            .c_str()),
            0);
  const FileSnapshot enrolled(image);
  const ToolResult refused = RunTool({"enroll", image.string(), "--db", (d / "db-self.auth").string(), "--dbx",
                                      (d / "dbx-later.auth").string()});
  const Report partial = ParseReport(refused.out);
  ASSERT_EQ(partial.rows.size(), 2u) << refused.out;
  EXPECT_EQ(partial.rows[0].status, "EFI_SECURITY_VIOLATION");
  EXPECT_EQ(partial.rows[1].status, "EFI_SUCCESS");
  EXPECT_EQ(refused.exit, 1);
  EXPECT_TRUE(IsOneLineError(refused)) << refused.err;
  EXPECT_EQ(partial.summary, "1 of 2 refused; " + image.string() + " not changed");
  EXPECT_TRUE(enrolled.Unchanged());

  // The owner deletes the PK with an empty update the PK signed: the
  // platform returns to Setup Mode and keeps KEK, db and dbx.
  ASSERT_EQ(std::system(("sign-efi-sig-list" + later + "-k " + q(d / "PK.key") + " -c " + q(d / "PK.crt") + " PK " +
                         q(d / "empty.esl") + " " + q(d / "PK-delete-later.auth") + " >/dev/null 2>&1")
                            .c_str()),
            0);
  const ToolResult deleted = RunTool({"enroll", image.string(), "--pk", (d / "PK-delete-later.auth").string()});
  const Report deletion = ParseReport(deleted.out);
  ASSERT_EQ(deletion.rows.size(), 1u) << deleted.out;
  EXPECT_EQ(deletion.rows[0].status, "EFI_SUCCESS");
  EXPECT_EQ(deletion.rows[0].what, "empty: deletes PK");
  EXPECT_EQ(deletion.mode, "mode: User before, Setup after") << deleted.out;
  EXPECT_EQ(deleted.exit, 0) << deleted.err;
  const ToolResult after = RunTool({"secureboot", image.string(), "--json"});
  ASSERT_EQ(after.exit, 0) << after.err;
  const json setup = json::parse(after.out);
  EXPECT_EQ(setup["mode"], "setup");
  EXPECT_EQ(setup["setup_mode"], 1);
  EXPECT_EQ(setup["pk_enrolled"], false);
  EXPECT_TRUE(setup["keys"]["PK"].empty());
  for (const char *key : {"KEK", "db", "dbx"}) EXPECT_EQ(setup["keys"][key].size(), 1u) << key;
}

TEST(EnrollCommand, AppendDeletionAndDryRunAreReportedAndDryRunWritesNothing) {
  TempDir dir;
  const fs::path image = dir / "setup.img";
  WriteSetupModeImage(image);
  const FileSnapshot before(image);
  const Bytes lists = SignatureList(gEfiCertSha256Guid, {{kOwner, Bytes(32, 1)}, {kOwner, Bytes(32, 2)}});
  WriteBytes(dir / "db.auth", SignedUpdateShape(lists));
  WriteBytes(dir / "PK-delete.auth", SignedUpdateShape({}));

  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> what;  // the last column, per row
    std::string attributes;
  };
  const Case cases[] = {
      {{"--db", (dir / "db.auth").string(), "--pk", (dir / "PK-delete.auth").string(), "--dry-run"},
       {std::to_string(lists.size()) + " bytes of signature lists", "empty: deletes PK"},
       "NV+BS+RT+TA"},
      {{"--db", (dir / "db.auth").string(), "--append", "--dry-run"},
       {std::to_string(lists.size()) + " bytes of signature lists"},
       "NV+BS+RT+TA+AP"},
      {{"--pk", (dir / "PK-delete.auth").string(), "--append", "--dry-run"}, {"empty: appends nothing"}, "NV+BS+RT+TA+AP"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {"enroll", image.string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    const ToolResult r = RunTool(args);
    const Report report = ParseReport(r.out);
    ASSERT_EQ(report.rows.size(), c.what.size()) << r.out;
    for (size_t i = 0; i < c.what.size(); ++i) {
      EXPECT_EQ(report.rows[i].what, c.what[i]);
      EXPECT_EQ(report.rows[i].attributes, c.attributes);
    }
    EXPECT_NE(report.summary.find(image.string() + " not changed"), std::string::npos) << r.out;
    EXPECT_EQ(r.exit == 0, report.summary.find("dry run") != std::string::npos) << r.out;
    EXPECT_TRUE(before.Unchanged());
  }
}

TEST(EnrollCommand, UnusableInputWritesNothing) {
  TempDir dir;
  const fs::path image = dir / "setup.img";
  WriteSetupModeImage(image);
  const Bytes lists = SignatureList(gEfiCertSha256Guid, {{kOwner, Bytes(32, 1)}});
  WriteBytes(dir / "db.esl", lists);
  const Bytes whole = SignedUpdateShape(lists);
  WriteBytes(dir / "short.auth", Bytes(whole.begin(), whole.begin() + 30));
  WriteBytes(dir / "long.auth", SignedUpdateShape(lists, 8, 0x10000));
  Bytes rsa = SignedUpdateShape(lists);
  rsa[16 + 6] = 0x02;  // WIN_CERT_TYPE_PKCS_SIGNED_DATA: not the UEFI GUID form
  WriteBytes(dir / "pkcs.auth", rsa);
  WriteBytes(dir / "db.auth", SignedUpdateShape(lists));
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"enroll", image.string()}, "give at least one of --db, --dbx, --kek, --pk"},
      {{"enroll", image.string(), "--db", (dir / "missing.auth").string()}, "cannot read"},
      {{"enroll", image.string(), "--db", (dir / "db.esl").string()}, "not a signed update for db"},
      {{"enroll", image.string(), "--kek", (dir / "short.auth").string()}, "30 bytes, too few for the descriptor"},
      {{"enroll", image.string(), "--dbx", (dir / "long.auth").string()}, "does not fit the file"},
      {{"enroll", image.string(), "--pk", (dir / "pkcs.auth").string()}, "no PKCS#7 WIN_CERTIFICATE_UEFI_GUID"},
      {{"enroll", (dir / "missing.img").string(), "--db", (dir / "db.auth").string()}, "missing.img"},
  };
  const FileSnapshot before(image);
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ToolResult r = RunTool(c.args);
    EXPECT_EQ(r.exit, 2);
    EXPECT_TRUE(IsOneLineError(r)) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // A file the user keeps read-only is refused before the driver boots.
  fs::permissions(image, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const ToolResult r = RunTool({"enroll", image.string(), "--db", (dir / "db.auth").string()});
  EXPECT_EQ(r.exit, 2);
  EXPECT_TRUE(IsOneLineError(r)) << r.err;
  EXPECT_TRUE(before.Unchanged());
}

}  // namespace
}  // namespace varstore::tool::testing
