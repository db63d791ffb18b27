// The GUIDs the tool's own tests name their variables with, and the one-line
// `varstore set` they build images with (tests of other folders that run the
// tool keep their own names).
#pragma once

#include <string>
#include <vector>

#include "tool_harness.h"

namespace varstore::tool::testing {

// GUIDs the tool tests name their variables with.
inline const std::string kVendor = "11111111-2222-3333-4444-555555555555";
inline const std::string kVendorA = "3f2a1b4c-5d6e-4f70-8192-a3b4c5d6e7f8";
inline const std::string kGlobal = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
inline const std::string kSetup = "ec87d643-eba4-4bb5-a1e5-3f3e36b20da9";

// `varstore set` of a kVendor variable; the running test fails if the tool does.
inline void Set(const fs::path &image, const std::string &name, const std::string &data,
                const std::string &attrs = "NV+BS", bool append = false) {
  std::vector<std::string> args = {"set", image.string(), name, "--guid", kVendor, "--data", data, "--attrs", attrs};
  if (append) args.push_back("--append");
  const ToolResult r = RunTool(args);
  ASSERT_EQ(r.exit, 0) << name << ": " << r.err;
}

}  // namespace varstore::tool::testing
