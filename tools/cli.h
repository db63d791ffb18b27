// The varstore command line: parses arguments and runs one command.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace varstore::tool {
// Returns the process exit code: 0 success, 1 a failed operation (not found,
// refused by the firmware), 2 bad usage or unusable input.
int RunCli(int argc, char **argv);

// The same with the arguments after the program name and explicit streams
// (for tests and for callers that embed the tool).
int RunCli(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);
}  // namespace varstore::tool
