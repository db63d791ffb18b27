// Secure Boot keys and signed variable updates for tests, made with the
// standard tools: scripts/make_test_keys (openssl and efitools) generates the
// keys, certificates, signature lists and sign-efi-sig-list updates once per
// build tree; the helpers here read them, take .auth files apart and sign new
// updates with openssl (for private variables, whose signed bytes efitools
// does not build reliably) or with sign-efi-sig-list.
//
// Every helper throws std::runtime_error when a tool or a file fails, with the
// tool's own error output in the message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/uefi_base.h"

namespace auth_fixtures {

using Bytes = std::vector<uint8_t>;

// The directory scripts/make_test_keys filled: VARSTORE_TEST_KEYS when set,
// else test-keys in the build tree. The script runs at the first call of the
// process (it returns at once when the directory is up to date).
const std::filesystem::path &KeysDir();
// A file of that directory by name ("db.auth", "KEK.esl", "PK.der", ...).
std::filesystem::path KeyFile(const std::string &name);
Bytes ReadKeyFile(const std::string &name);
// The DER certificate of a signer ("PK", "KEK", "db", "db2", "other",
// "rsa3072", "sha512").
Bytes CertificateDer(const std::string &signer);
Bytes ReadFileBytes(const std::filesystem::path &path);

// The timestamps the script signs with, by name ("T0" < "T1" < "T2"), in
// sign-efi-sig-list's form "YYYY-MM-DD HH:MM:SS" and as an EFI_TIME.
std::string TimestampText(const std::string &which);
EFI_TIME Timestamp(const std::string &which);
EFI_TIME MakeTime(uint16_t year, uint8_t month, uint8_t day, uint8_t hour = 0, uint8_t minute = 0,
                  uint8_t second = 0);
// The owner GUID of every signature list the script makes.
EFI_GUID ListOwner();

// An EFI_VARIABLE_AUTHENTICATION_2 write taken apart.
struct AuthFile {
  EFI_TIME TimeStamp{};
  Bytes SignedData;  // AuthInfo.CertData: the DER SignedData
  Bytes Payload;     // what follows the descriptor
  Bytes All;         // the whole file
};
// Throws when the descriptor is not a PKCS#7 WIN_CERTIFICATE_UEFI_GUID that
// fits in the bytes.
AuthFile ParseAuth(const Bytes &bytes);
AuthFile LoadAuth(const std::string &name);  // a file of KeysDir()
// The descriptor (timestamp, WIN_CERTIFICATE_UEFI_GUID with the PKCS#7 GUID,
// the SignedData) followed by the payload.
Bytes AssembleAuth(const EFI_TIME &time, const Bytes &signedData, const Bytes &payload);

// The bytes a time-based write signs: the name without its terminator
// (UTF-16LE), the vendor GUID, the attributes (u32 LE), the timestamp and the
// payload.
Bytes SignedBundle(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes, const EFI_TIME &time,
                   const Bytes &payload);
// Digest of bytes by "sha256", "sha384" or "sha512" (OpenSSL's one-shot).
Bytes Digest(const Bytes &message, const std::string &algorithm = "sha256");

struct SignOptions {
  std::string DigestAlgorithm = "sha256";  // openssl smime -md
  bool SignedAttributes = false;           // false: -noattr
  bool ContentInfo = false;                // true: the ContentInfo as openssl writes it
};
// `openssl smime -sign -binary -outform DER` of message by a signer's key and
// certificate, detached; the SignedData taken out of the ContentInfo, as an
// .auth file carries it (unless options.ContentInfo).
Bytes SignDetached(const Bytes &message, const std::string &signer, const SignOptions &options = {});
// The SignedData inside a DER ContentInfo (its [0] content, byte for byte).
Bytes SignedDataOfContentInfo(const Bytes &contentInfo);
// A time-based write to any variable, signed by `signer` with openssl.
Bytes MakeAuth(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes, const EFI_TIME &time,
               const Bytes &payload, const std::string &signer, const SignOptions &options = {});
// sign-efi-sig-list for variable `var` ("PK", "KEK", "db", "dbx", or any name
// with "-g GUID" among the options) over a signature-list file, signed by
// `signer` at `timestamp` ("YYYY-MM-DD HH:MM:SS"); the .auth bytes.
Bytes SignEfiSigList(const std::string &var, const std::filesystem::path &esl, const std::string &signer,
                     const std::string &timestamp, const std::vector<std::string> &options = {});
// sign-efi-sig-list -o: the bundle it would sign.
Bytes EfiSigListBundle(const std::string &var, const std::filesystem::path &esl, const std::string &timestamp,
                       const std::vector<std::string> &options = {});

// A file in a directory of the process's own (removed at exit).
std::filesystem::path ScratchFile(const std::string &name);
void WriteFileBytes(const std::filesystem::path &path, const Bytes &bytes);

}  // namespace auth_fixtures
