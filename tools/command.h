// What every command of the varstore tool shares: the output streams, the
// exit codes, the error type, and the registration functions that
// tools/cli.cpp calls to build the command line.
//
// Adding a command group: write tools/<group>_commands.cpp with a
// Register<Group>Commands(CLI::App &, CommandIo &) that adds its
// subcommands, declare it below and call it from tools/cli.cpp.
//
// A command reports failure by throwing ToolError; RunCli prints its message
// as one line on the error stream and returns its exit code. Nothing else is
// printed on the error stream by a failing command.
#pragma once

#include <ostream>
#include <stdexcept>
#include <string>

namespace CLI {
class App;
}

namespace varstore::tool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the operation failed: not found, refused by the firmware
inline constexpr int kExitUsage = 2;   // bad usage or unusable input (file, header, argument)

class ToolError : public std::runtime_error {
 public:
  ToolError(int exitCode, const std::string &message) : std::runtime_error(message), exitCode_(exitCode) {}
  int ExitCode() const { return exitCode_; }

 private:
  int exitCode_;
};

// Shorthands for the two kinds of failure.
[[noreturn]] inline void Fail(const std::string &message) { throw ToolError(kExitFailed, message); }
[[noreturn]] inline void BadInput(const std::string &message) { throw ToolError(kExitUsage, message); }

struct CommandIo {
  std::ostream &out;
  std::ostream &err;
};

// Command groups, in the order their commands appear in --help.
void RegisterReadCommands(CLI::App &app, CommandIo &io);    // list, get, dump (tools/read_commands.cpp)
void RegisterCreateCommands(CLI::App &app, CommandIo &io);  // create (tools/create_command.cpp)
void RegisterEntryCommands(CLI::App &app, CommandIo &io);   // query, restore-defaults, update (tools/entry_commands.cpp)
void RegisterTuneCommands(CLI::App &app, CommandIo &io);    // tune, tune-settings (tools/tune_commands.cpp)
void RegisterWriteCommands(CLI::App &app, CommandIo &io);   // set, delete, reclaim (tools/write_commands.cpp)
void RegisterCheckCommands(CLI::App &app, CommandIo &io);   // check (tools/check_command.cpp)
void RegisterServeCommands(CLI::App &app, CommandIo &io);   // serve (tools/serve_command.cpp)
void RegisterHistoryCommands(CLI::App &app, CommandIo &io); // history (tools/history_command.cpp)
void RegisterMapCommands(CLI::App &app, CommandIo &io);     // map (tools/map_command.cpp)
void RegisterExportCommands(CLI::App &app, CommandIo &io);  // export, import (tools/export_commands.cpp)
void RegisterDiffCommand(CLI::App &app, CommandIo &io);     // diff (tools/diff_command.cpp)
void RegisterSecureBootCommands(CLI::App &app, CommandIo &io);  // secureboot, enroll (tools/secureboot_commands.cpp)
void RegisterPolicyCommands(CLI::App &app, CommandIo &io);  // policy (tools/policy_command.cpp)
void RegisterPasswordCommands(CLI::App &app, CommandIo &io);  // password, nvlock (tools/password_commands.cpp)

}  // namespace varstore::tool
