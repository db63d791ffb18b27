#include "tools/cli.h"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>

#include "sim/driver_images.h"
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
  // --images DIR: the commands that start the drivers (the booted commands,
  // serve, tune) load them from their hosted PE32+ images in DIR instead of
  // running the code linked into the tool. Set for this run only: the option
  // is parsed before any subcommand runs, and the previous default comes back
  // afterwards (tests run the tool many times in one process).
  struct RestoreImages {
    std::string previous = sim::DefaultDriverImages();
    ~RestoreImages() { sim::SetDefaultDriverImages(previous); }
  } restoreImages;
  app.add_option_function<std::string>(
         "--images",
         [](const std::string &dir) {
           // An empty DIR asks for the linked-in code (over VARSTORE_DRIVER_IMAGES).
           for (const char *name : {"varstore_mm.efi", "core_tune_mm.efi"}) {
             std::error_code ec;
             if (dir.empty()) break;
             if (!std::filesystem::is_regular_file(std::filesystem::path(dir) / name, ec))
               throw ToolError(kExitUsage, "--images " + dir + ": no " + name + " there (scripts/build-efi writes build/efi/hosted)");
           }
           sim::SetDefaultDriverImages(dir);
         },
         "start the drivers from their hosted PE32+ images in DIR (build/<preset>/efi/hosted) instead of the linked-in code (\"\": the linked-in code)")
      ->type_name("DIR");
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
