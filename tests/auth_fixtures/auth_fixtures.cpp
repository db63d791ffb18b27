/*
 * Drives external signing tools and converts between raw bytes and the pieces of an authenticated
 * variable write. The first use of the key directory runs the key script, and the result is kept
 * for the life of the process; timestamps and the list owner are then looked up in a text file
 * there. To sign, the code builds the byte bundle, writes it to a numbered scratch file, runs
 * openssl on it and wraps the resulting SignedData in a descriptor. The external commands go
 * through one runner, which turns a failed exit into an exception carrying the tool's output.
 */
#include "auth_fixtures/auth_fixtures.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/asn1.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "platform/guids.h"

extern char **environ;

namespace auth_fixtures {

namespace fs = std::filesystem;

namespace {

// Being noreturn lets callers use a checked value straight after the test, with no else branch or
// dummy return.
[[noreturn]] void Fail(const std::string &what) { throw std::runtime_error("auth fixture: " + what); }

// The process's own scratch directory, removed when the process ends.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "auth-fixtures-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the
    // string holds the real path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) Fail("cannot make a scratch directory");
    dir_ = pattern;
  }
  ~Scratch() {
    // The error_code overload keeps a failed removal from throwing out of a destructor, which
    // would terminate the process.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path &Dir() const { return dir_; }

 private:
  fs::path dir_;
};

// Created on first use and destroyed at normal process exit, so paths handed out earlier stop
// existing then.
Scratch &TheScratch() {
  static Scratch scratch;
  return scratch;
}

// Runs a program (looked up in PATH) with its output in a scratch file;
// throws with that output when it fails.
void Run(const std::vector<std::string> &argv) {
  // Numbers the logs so that two runs, even from different threads, do not overwrite each other's
  // output.
  static std::atomic<unsigned> runs{0};
  const fs::path log = TheScratch().Dir() / ("run-" + std::to_string(runs++) + ".log");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the open of descriptor 1: stderr becomes a duplicate of it, so both streams share
  // one file offset and interleave in the log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // A tool that tries to read standard input gets end of file instead of waiting on the terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char *> args;
  // The pointers borrow from argv, which outlives the spawn call. No shell is involved, so an
  // element containing spaces, such as a timestamp, arrives as one argument.
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself instead of setting errno.
  if (spawned != 0) Fail("cannot run " + argv[0] + ": " + std::strerror(spawned));
  int status = 0;
  // A signal may interrupt the wait; retrying avoids leaving the child unreaped.
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) Fail("waitpid failed for " + argv[0]);
  // A child killed by a signal has no exit status and so falls through to the failure report.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  std::string command;
  for (const std::string &a : argv) command += (command.empty() ? "" : " ") + a;
  Fail(command + " failed: " + text.str());
}

// Appends the low byte first whatever the host order: 624 (0x270) becomes 70 02 00 00.
void PutU32(Bytes &b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(uint8_t(v >> (8 * i)));
}
void PutU16(Bytes &b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
// Copies the object's memory as it lies, so T must be trivially copyable and already have the wire
// layout, padding included.
template <typename T>
void PutRaw(Bytes &b, const T &v) {
  const auto *p = reinterpret_cast<const uint8_t *>(&v);
  b.insert(b.end(), p, p + sizeof v);
}

// Parsed once from KEY=value lines, split at the first '='. Lines without one are skipped and a
// repeated key keeps its last value. An unreadable file gives an empty map, which surfaces as a
// missing key in TimestampValue.
const std::map<std::string, std::string> &Timestamps() {
  static const std::map<std::string, std::string> values = [] {
    std::map<std::string, std::string> m;
    std::ifstream in(KeysDir() / "timestamps");
    std::string line;
    while (std::getline(in, line)) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return m;
  }();
  return values;
}

// The reference stays valid because the map is static and not modified after it is built.
const std::string &TimestampValue(const std::string &key) {
  const auto it = Timestamps().find(key);
  if (it == Timestamps().end()) Fail("no " + key + " in " + (KeysDir() / "timestamps").string());
  return it->second;
}

}  // namespace

const fs::path &KeysDir() {
  static const fs::path dir = [] {
    const char *env = std::getenv("VARSTORE_TEST_KEYS");
    // An empty variable counts as unset.
    fs::path d = env && *env ? fs::path(env) : fs::path(VARSTORE_TEST_KEYS_DIR);
    // Runs inside the static's initialiser: if the script fails, the exception leaves dir
    // uninitialised and the next call tries again.
    Run({VARSTORE_SOURCE_DIR "/scripts/make_test_keys", d.string()});
    return d;
  }();
  return dir;
}

fs::path KeyFile(const std::string &name) { return KeysDir() / name; }
Bytes ReadKeyFile(const std::string &name) { return ReadFileBytes(KeyFile(name)); }
Bytes CertificateDer(const std::string &signer) { return ReadKeyFile(signer + ".der"); }

Bytes ReadFileBytes(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const fs::path &path, const Bytes &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
  if (!out) Fail("cannot write " + path.string());
}

fs::path ScratchFile(const std::string &name) { return TheScratch().Dir() / name; }

std::string TimestampText(const std::string &which) { return TimestampValue(which); }

EFI_TIME MakeTime(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second) {
  // Zeroes the fields not set below. They matter because PutRaw copies the whole structure into
  // both the signed bytes and the descriptor.
  EFI_TIME t{};
  t.Year = year;
  t.Month = month;
  t.Day = day;
  t.Hour = hour;
  t.Minute = minute;
  t.Second = second;
  return t;
}

EFI_TIME Timestamp(const std::string &which) {
  unsigned y, mo, d, h, mi, s;
  if (std::sscanf(TimestampText(which).c_str(), "%u-%u-%u %u:%u:%u", &y, &mo, &d, &h, &mi, &s) != 6)
    Fail("timestamp " + which + " is not YYYY-MM-DD HH:MM:SS");
  return MakeTime(uint16_t(y), uint8_t(mo), uint8_t(d), uint8_t(h), uint8_t(mi), uint8_t(s));
}

EFI_GUID ListOwner() {
  unsigned v[11];
  const std::string &t = TimestampValue("OWNER");
  // The widths split digits that have no separator between them; a plain %x would swallow the
  // whole group. The eleven values are one 32-bit field, two 16-bit fields and eight single bytes.
  if (std::sscanf(t.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                  &v[6], &v[7], &v[8], &v[9], &v[10]) != 11)
    Fail("OWNER is not a GUID");
  EFI_GUID g{v[0], uint16_t(v[1]), uint16_t(v[2]), {}};
  for (int i = 0; i < 8; i++) g.Data4[i] = uint8_t(v[3 + i]);
  return g;
}

AuthFile ParseAuth(const Bytes &bytes) {
  // EFI_TIME (16), then WIN_CERTIFICATE_UEFI_GUID: dwLength u32, wRevision
  // u16, wCertificateType u16 (0x0EF1), CertType GUID, CertData.
  if (bytes.size() < 40) Fail("an .auth file of " + std::to_string(bytes.size()) + " bytes has no descriptor");
  uint32_t length = 0;
  std::memcpy(&length, bytes.data() + 16, 4);
  uint16_t type = 0;
  std::memcpy(&type, bytes.data() + 22, 2);
  if (type != 0x0EF1 || std::memcmp(bytes.data() + 24, &gEfiCertTypePkcs7Guid, 16) != 0)
    Fail("not a PKCS#7 WIN_CERTIFICATE_UEFI_GUID");
  // dwLength counts from offset 16 and includes its own 24-byte header. In a 1000-byte file with
  // dwLength 624, SignedData is bytes 40 to 639 (600 bytes) and the payload is the last 360.
  // Exactly 24 gives an empty SignedData.
  if (length < 24 || length > bytes.size() - 16) Fail("dwLength " + std::to_string(length) + " out of range");
  AuthFile a;
  std::memcpy(&a.TimeStamp, bytes.data(), 16);
  a.SignedData.assign(bytes.begin() + 40, bytes.begin() + 16 + length);
  a.Payload.assign(bytes.begin() + 16 + length, bytes.end());
  a.All = bytes;
  return a;
}

AuthFile LoadAuth(const std::string &name) { return ParseAuth(ReadKeyFile(name)); }

// The inverse of ParseAuth: 600 bytes of SignedData give a dwLength of 624, and the payload is not
// counted.
Bytes AssembleAuth(const EFI_TIME &time, const Bytes &signedData, const Bytes &payload) {
  Bytes b;
  PutRaw(b, time);
  PutU32(b, uint32_t(24 + signedData.size()));
  PutU16(b, 0x0200);  // WIN_CERT_REVISION
  PutU16(b, 0x0EF1);  // WIN_CERT_TYPE_EFI_GUID
  PutRaw(b, gEfiCertTypePkcs7Guid);
  b.insert(b.end(), signedData.begin(), signedData.end());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// Order and widths are part of what is signed, so any change alters the digest. For u"db" the
// fixed part is 4 + 16 + 4 + 16 = 40 bytes before the payload.
Bytes SignedBundle(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes, const EFI_TIME &time,
                   const Bytes &payload) {
  Bytes b;
  for (char16_t c : name) PutU16(b, uint16_t(c));
  PutRaw(b, guid);
  PutU32(b, attributes);
  PutRaw(b, time);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes Digest(const Bytes &message, const std::string &algorithm) {
  const EVP_MD *md = EVP_get_digestbyname(algorithm.c_str());
  if (md == nullptr) Fail("no digest " + algorithm);
  // Sized for the largest digest, then cut to the length OpenSSL reports, 32 bytes for sha256.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (EVP_Digest(message.data(), message.size(), out.data(), &size, md, nullptr) != 1) Fail("digest failed");
  out.resize(size);
  return out;
}

Bytes SignedDataOfContentInfo(const Bytes &der) {
  // ContentInfo ::= SEQUENCE { contentType OBJECT IDENTIFIER, content [0] EXPLICIT ANY }
  const unsigned char *p = der.data();
  const unsigned char *const end = der.data() + der.size();
  long length = 0;
  int tag = 0, cls = 0;
  // ASN1_get_object moves p past the tag and length it reads and sets 0x80 in its result on a bad
  // header or a length beyond the given limit. After this call p is at the first element inside
  // the SEQUENCE.
  if ((ASN1_get_object(&p, &length, &tag, &cls, long(der.size())) & 0x80) || tag != V_ASN1_SEQUENCE)
    Fail("not a ContentInfo");
  if ((ASN1_get_object(&p, &length, &tag, &cls, end - p) & 0x80) || tag != V_ASN1_OBJECT)
    Fail("ContentInfo without a content type");
  // Steps over the identifier's value, which is not compared with any particular type.
  p += length;
  if ((ASN1_get_object(&p, &length, &tag, &cls, end - p) & 0x80) || cls != V_ASN1_CONTEXT_SPECIFIC || tag != 0)
    Fail("ContentInfo without content");
  // The [0] tag is explicit, so its content is a complete element and the copy keeps the inner
  // header.
  return Bytes(p, p + length);
}

Bytes SignDetached(const Bytes &message, const std::string &signer, const SignOptions &options) {
  static std::atomic<unsigned> n{0};
  const std::string tag = std::to_string(n++);
  const fs::path in = ScratchFile("message-" + tag), out = ScratchFile("signed-" + tag + ".p7");
  WriteFileBytes(in, message);
  // -binary stops openssl from converting line endings, which would change the signed bytes.
  std::vector<std::string> argv = {"openssl", "smime", "-sign", "-binary", "-md", options.DigestAlgorithm,
                                   "-outform", "DER", "-signer", KeyFile(signer + ".crt").string(),
                                   "-inkey", KeyFile(signer + ".key").string(), "-in", in.string(),
                                   "-out", out.string()};
  // Without attributes the signature covers the message digest directly; with them it covers the
  // attribute set that contains that digest.
  if (!options.SignedAttributes) argv.push_back("-noattr");
  Run(argv);
  const Bytes contentInfo = ReadFileBytes(out);
  return options.ContentInfo ? contentInfo : SignedDataOfContentInfo(contentInfo);
}

// The same time and payload go into the bundle and the descriptor. The name, GUID and attributes
// are only signed, not stored in the result, so the caller must submit the write with the same
// values.
Bytes MakeAuth(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes, const EFI_TIME &time,
               const Bytes &payload, const std::string &signer, const SignOptions &options) {
  const Bytes signedData = SignDetached(SignedBundle(name, guid, attributes, time, payload), signer, options);
  return AssembleAuth(time, signedData, payload);
}

Bytes SignEfiSigList(const std::string &var, const fs::path &esl, const std::string &signer,
                     const std::string &timestamp, const std::vector<std::string> &options) {
  static std::atomic<unsigned> n{0};
  const fs::path out = ScratchFile("update-" + std::to_string(n++) + ".auth");
  std::vector<std::string> argv = {"sign-efi-sig-list"};
  // Extra options go ahead of the positional arguments, which end the command as variable, list
  // file and output file. An option and its value are separate elements.
  argv.insert(argv.end(), options.begin(), options.end());
  for (const std::string &a : {std::string("-t"), timestamp, std::string("-k"), KeyFile(signer + ".key").string(),
                               std::string("-c"), KeyFile(signer + ".crt").string(), var, esl.string(),
                               out.string()})
    argv.push_back(a);
  Run(argv);
  return ReadFileBytes(out);
}

// Takes no signer because -o writes out the bytes to be signed, so no key or certificate is
// passed.
Bytes EfiSigListBundle(const std::string &var, const fs::path &esl, const std::string &timestamp,
                       const std::vector<std::string> &options) {
  static std::atomic<unsigned> n{0};
  const fs::path out = ScratchFile("bundle-" + std::to_string(n++));
  std::vector<std::string> argv = {"sign-efi-sig-list", "-o"};
  argv.insert(argv.end(), options.begin(), options.end());
  for (const std::string &a : {std::string("-t"), timestamp, var, esl.string(), out.string()}) argv.push_back(a);
  Run(argv);
  return ReadFileBytes(out);
}

}  // namespace auth_fixtures
