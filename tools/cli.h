// The varstore command line: parses arguments and runs one command.
#pragma once

namespace varstore::tool {
// Returns the process exit code: 0 success, 1 a failed operation (not found,
// refused by the firmware), 2 bad usage or unusable input.
int RunCli(int argc, char **argv);
}  // namespace varstore::tool
