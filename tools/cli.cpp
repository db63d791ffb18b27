#include "tools/cli.h"

#include <CLI/CLI.hpp>
#include <iostream>

#include "tools/command.h"

namespace varstore::tool {
namespace {

// The tool's version, printed by --version: raised with every change of its
// command line or output that a script could notice.
constexpr const char *kToolVersion = "1.2.0";

}  // namespace

int RunCli(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  CLI::App app{"varstore: inspect and change UEFI NVRAM store images with the real driver code"};
  app.name("varstore");
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("varstore ") + kToolVersion, "print the tool's version and exit");
  CommandIo io{out, err};
  RegisterReadCommands(app, io);
  RegisterCreateCommands(app, io);
  RegisterWriteCommands(app, io);
  RegisterCheckCommands(app, io);
  RegisterEntryCommands(app, io);
  RegisterTuneCommands(app, io);
  RegisterServeCommands(app, io);
  RegisterHistoryCommands(app, io);
  RegisterMapCommands(app, io);
  RegisterExportCommands(app, io);
  RegisterDiffCommand(app, io);
  RegisterSecureBootCommands(app, io);
  RegisterPolicyCommands(app, io);
  RegisterPasswordCommands(app, io);

  // CLI11 takes the arguments in reverse order; subcommand callbacks run
  // inside parse(), so command failures arrive here as ToolError.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    if (!args.empty() && !args[0].empty() && args[0][0] != '-') {
      std::string known;
      bool found = false;
      for (const CLI::App *sub : app.get_subcommands({})) {
        found = found || sub->get_name() == args[0];
        known += (known.empty() ? "" : " ") + sub->get_name();
      }
      if (!found) throw ToolError(kExitUsage, "unknown command '" + args[0] + "' (commands: " + known + ")");
    }
    app.parse(reversed);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e, out, err);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e, out, err);
  } catch (const CLI::CallForVersion &e) {
    return app.exit(e, out, err);
  } catch (const CLI::ParseError &e) {
    // One line, like every other error of the tool.
    out.flush();
    err << "varstore: " << e.what() << " (see --help)\n";
    return kExitUsage;
  } catch (const ToolError &e) {
    out.flush();
    err << "varstore: " << e.what() << '\n';
    return e.ExitCode();
  } catch (const std::exception &e) {
    out.flush();
    err << "varstore: " << e.what() << '\n';
    return kExitFailed;
  }
  out.flush();
  return kExitOk;
}

int RunCli(int argc, char **argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return RunCli(args, std::cout, std::cerr);
}

}  // namespace varstore::tool
