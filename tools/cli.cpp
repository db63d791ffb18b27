#include "tools/cli.h"

#include <CLI/CLI.hpp>

namespace varstore::tool {
int RunCli(int argc, char **argv) {
  CLI::App app{"varstore: inspect and change UEFI NVRAM store images with the real driver code"};
  app.require_subcommand(1);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  return 0;
}
}  // namespace varstore::tool
