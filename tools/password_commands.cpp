// password and nvlock: the setup engine's passwords and the NvLock as a boot
// of the driver on the image sees them.
//
//   password IMAGE --admin|--user [--stdin] [--phase P] [--config FILE]
//     reads the new password from the terminal (no echo) or, with --stdin,
//     one line of standard input; never from the command line, where other
//     users and shell histories would see it. It is sent as UTF-16 with a
//     NUL unit through "$SETADMINPASSWD" / "$SETUSERPASSWD" (NV+BS+RT), as
//     the setup engine writes it; the driver encodes it into "QELKSUSetup"
//     and answers NVLOCK_STATUS_HANDLED. The image is written only then.
//     The password is never printed, and the tool's copies are wiped.
//   nvlock IMAGE [--json] [--phase P] [--config FILE]
//     the feature switch ("Setup" byte 3207), the mailbox, whether each
//     password is set (never the fields), and the driver's NvLock state.
#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/guids.h"
#include "protections/nvlock.h"
#include "store/driver_state.h"
#include "tools/command.h"
#include "tools/driver_session.h"
#include "tools/image_options.h"

namespace varstore::tool {
namespace {

using OrderedJson = nlohmann::ordered_json;

struct PasswordOptions {
  std::string image;
  bool admin = false;
  bool user = false;
  bool fromStdin = false;
  BootOptions boot;
};

struct NvLockOptions {
  ImageOptions image;
  BootOptions boot;
};

// Wipes a string or byte buffer before it goes.
template <class T>
void Wipe(T &buffer) {
  if (!buffer.empty()) OPENSSL_cleanse(&buffer[0], buffer.size() * sizeof(buffer[0]));
  buffer.clear();
}

// One line from the terminal with echo off, the prompt on the terminal too.
std::string ReadFromTerminal(const char *prompt) {
  FILE *tty = std::fopen("/dev/tty", "r+");
  if (tty == nullptr) BadInput("no terminal to read the password from (use --stdin)");
  const int fd = fileno(tty);
  termios old{};
  const bool haveTermios = tcgetattr(fd, &old) == 0;
  if (haveTermios) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  std::fputs(prompt, tty);
  std::fflush(tty);
  std::string line;
  for (int c; (c = std::fgetc(tty)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
  if (haveTermios) tcsetattr(fd, TCSAFLUSH, &old);
  std::fputs("\n", tty);
  std::fclose(tty);
  return line;
}

std::string ReadFromStdin() {
  std::string line;
  for (int c; (c = std::cin.get()) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// UTF-8 to UTF-16 little-endian bytes with a NUL unit; characters beyond the
// BMP become surrogate pairs. BadInput for malformed UTF-8 (which is not
// echoed).
std::vector<uint8_t> PasswordBytes(const std::string &text) {
  std::vector<uint8_t> out;
  auto unit = [&](uint32_t u) {
    out.push_back(static_cast<uint8_t>(u));
    out.push_back(static_cast<uint8_t>(u >> 8));
  };
  for (size_t i = 0; i < text.size();) {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > text.size()) {
      Wipe(out);
      BadInput("the password is not valid UTF-8");
    }
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; k++) cp = (cp << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
    i += n;
  }
  unit(0);
  return out;
}

std::string Refusal(EFI_STATUS s) {
  switch (s) {
    case EFI_SECURITY_VIOLATION:
      return "the NvLock is locked (unlock with the current password first)";
    case EFI_INVALID_PARAMETER:
      return "a password is 3 to 20 UTF-16 units long";
    case EFI_NOT_STARTED:
      return "the NvLock feature is off in \"Setup\"";
    case EFI_NOT_READY:
      return "the platform supplies no password settings";
    case EFI_NOT_FOUND:
      return "the image holds no \"QELKSUSetup\"";
    default:
      return "refused";
  }
}

void RunPassword(const PasswordOptions &o, CommandIo &io) {
  if (o.admin == o.user) BadInput("give one of --admin and --user");
  std::string text = o.fromStdin ? ReadFromStdin() : ReadFromTerminal("New password: ");
  std::vector<uint8_t> data = PasswordBytes(text);
  Wipe(text);
  std::unique_ptr<DriverSession> session;
  try {
    session = DriverSession::OpenForWrite(o.image, o.boot);
  } catch (...) {
    Wipe(data);
    throw;
  }
  const VariableId id{o.admin ? u"$SETADMINPASSWD" : u"$SETUSERPASSWD", gPasswordVariableGuid};
  const EFI_STATUS s = session->SetVariable(
      id, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, data);
  Wipe(data);
  const char *who = o.admin ? "administrator" : "user";
  if (s != NVLOCK_STATUS_HANDLED)
    Fail(std::string(who) + " password not set: " + StatusName(s) + ": " + Refusal(s));
  session->Save();
  io.out << who << " password set; " << o.image << " written\n";
}

void RunNvLock(const NvLockOptions &o, CommandIo &io) {
  auto session = DriverSession::Open(o.image.image, BootOptionsFor(o.image, o.boot));
  DriverSession::Value setup, mailbox, engine;
  const EFI_STATUS setupStatus = session->GetVariable({u"Setup", gSetupVariableGuid}, &setup);
  const EFI_STATUS mailboxStatus = session->GetVariable({u"NvLockMailbox", gNvLockMailboxGuid}, &mailbox);
  const EFI_STATUS engineStatus = session->GetVariable({u"QELKSUSetup", gEngineSetupGuid}, &engine);
  std::string feature = "on (no \"Setup\" read)";
  if (setupStatus == EFI_SUCCESS)
    feature = setup.data.size() > NVLOCK_SETUP_FEATURE_BYTE && setup.data[NVLOCK_SETUP_FEATURE_BYTE] != 0 ? "on" : "off";
  std::string box = "absent";
  if (mailboxStatus == EFI_SUCCESS && mailbox.data.size() == 8) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | mailbox.data[i];
    box = v == 1 ? "locked" : v == 0 ? "unlocked" : "unknown value";
  }
  auto fieldSet = [&](size_t at) -> std::string {
    if (engineStatus != EFI_SUCCESS || engine.data.size() < at + PASSWORD_FIELD_SIZE) return "unknown";
    for (size_t i = 0; i < PASSWORD_FIELD_SIZE; i++)
      if (engine.data[at + i] != 0) return "set";
    return "not set";
  };
  const std::string user = fieldSet(ENGINE_SETUP_USER_FIELD), admin = fieldSet(ENGINE_SETUP_ADMIN_FIELD);
  Wipe(engine.data);
  const NvLockState &st = *gNvLock;
  if (o.image.json) {
    io.out << OrderedJson{{"phase", o.boot.phase},
                   {"feature", feature},
                   {"mailbox", box},
                   {"user_password", user},
                   {"admin_password", admin},
                   {"locked", bool(st.Locked)},
                   {"runtime_locked", bool(st.RuntimeLocked)},
                   {"filter_armed", bool(gFlags->NvLockFilterArmed)},
                   {"suspended", bool(st.Suspended)},
                   {"unlock_failures", st.UnlockFailures}}
                  .dump(2)
           << '\n';
    return;
  }
  io.out << "after " << o.boot.phase << '\n'
         << "feature         " << feature << '\n'
         << "mailbox         " << box << '\n'
         << "user password   " << user << '\n'
         << "admin password  " << admin << '\n'
         << "locked          " << (st.Locked ? "yes" : "no") << (st.RuntimeLocked ? " (run-time lock)" : "") << '\n'
         << "write filter    " << (gFlags->NvLockFilterArmed ? "armed" : "not armed") << '\n'
         << "unlock failures " << st.UnlockFailures << '\n';
}

}  // namespace

void RegisterPasswordCommands(CLI::App &app, CommandIo &io) {
  {
    auto o = std::make_shared<PasswordOptions>();
    CLI::App *cmd = app.add_subcommand(
        "password", "boot the driver on the image and set the administrator or user password (read without echo)");
    cmd->add_option("IMAGE", o->image, "NVRAM image: one area, or a main and a backup area back to back")
        ->required()
        ->type_name("FILE");
    cmd->add_flag("--admin", o->admin, "set the administrator password");
    cmd->add_flag("--user", o->user, "set the user password");
    cmd->add_flag("--stdin", o->fromStdin, "read the password as one line of standard input");
    AddBootOptions(cmd, o->boot);
    cmd->callback([o, &io] { RunPassword(*o, io); });
  }
  {
    auto o = std::make_shared<NvLockOptions>();
    CLI::App *cmd = app.add_subcommand(
        "nvlock", "boot the driver on the image and show the NvLock: feature, mailbox, passwords set, lock state");
    AddImageOptions(cmd, o->image);
    AddBootOptions(cmd, o->boot);
    cmd->callback([o, &io] { RunNvLock(*o, io); });
  }
}

}  // namespace varstore::tool
