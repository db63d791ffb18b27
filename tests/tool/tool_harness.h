// Helpers for the tool's tests: a temporary directory, the fixture generator
// (scripts/make_fixture_image.py, run with python3), and RunCli in-process
// with captured streams.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tools/cli.h"
#include "tools/serve_command.h"

namespace varstore::tool::testing {

namespace fs = std::filesystem;

inline fs::path SourceRoot() { return fs::path(__FILE__).parent_path().parent_path().parent_path(); }

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "varstore-tool-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path &path() const { return path_; }
  fs::path operator/(const std::string &name) const { return path_ / name; }

 private:
  fs::path path_;
};

struct ToolResult {
  int exit = -1;
  std::string out;
  std::string err;
};

inline ToolResult RunTool(const std::vector<std::string> &args) {
  std::ostringstream out, err;
  ToolResult r;
  r.exit = RunCli(args, out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

inline std::vector<uint8_t> ReadBytes(const fs::path &p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline void WriteBytes(const fs::path &p, const std::vector<uint8_t> &bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Runs the fixture generator; returns the manifest (null for layouts without).
inline nlohmann::json MakeFixture(const fs::path &image, const std::string &options = "") {
  const fs::path manifest = image.string() + ".json";
  const std::string cmd = "python3 '" + (SourceRoot() / "scripts" / "make_fixture_image.py").string() + "' '" +
                          image.string() + "' --manifest '" + manifest.string() + "' " + options;
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("fixture generator failed: " + cmd);
  std::ifstream f(manifest);
  return nlohmann::json::parse(f);
}

// The warning list prints on an image the generator wrote: its malformed
// records (the bad checksum and the damaged update of the main layouts, in
// the main store and the default stores) are skipped by every reader.
inline std::string SkippedRecordsWarning(const nlohmann::json &manifest) {
  size_t damaged = 0;
  auto count = [&](const nlohmann::json &records) {
    for (const auto &r : records) damaged += r["kind"] == "malformed";
  };
  if (manifest.is_null()) return "";
  count(manifest["records"]);
  for (const auto &[name, store] : manifest["stores"].items()) count(store["records"]);
  if (damaged == 0) return "";
  return "varstore: warning: " + std::to_string(damaged) + " damaged record(s) skipped (see varstore check)\n";
}

// A file's bytes and modification time, to show that a command wrote nothing.
struct FileSnapshot {
  explicit FileSnapshot(const fs::path &p) : path(p), bytes(ReadBytes(p)), mtime(fs::last_write_time(p)) {}
  bool Unchanged() const { return ReadBytes(path) == bytes && fs::last_write_time(path) == mtime; }
  fs::path path;
  std::vector<uint8_t> bytes;
  fs::file_time_type mtime;
};

// Standard output of a shell command (an outside program a test compares
// the tool with); empty when it cannot be started.
inline std::string CommandOutput(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// An error is one line on stderr, prefixed with the program name.
inline ::testing::AssertionResult IsOneLineError(const ToolResult &r) {
  if (r.err.rfind("varstore: ", 0) != 0) return ::testing::AssertionFailure() << "stderr: " << r.err;
  if (r.err.find('\n') != r.err.size() - 1) return ::testing::AssertionFailure() << "not one line: " << r.err;
  return ::testing::AssertionSuccess();
}

// Runs a `serve` session in-process on the given requests (one JSON line
// each) and returns its replies, one per line it wrote.
inline std::vector<nlohmann::json> ServeLines(const ServeOptions &options, const std::string &input) {
  std::istringstream in(input);
  std::ostringstream out;
  Serve(options, in, out);
  std::vector<nlohmann::json> replies;
  std::istringstream back(out.str());
  for (std::string line; std::getline(back, line);) replies.push_back(nlohmann::json::parse(line));
  return replies;
}
inline std::vector<nlohmann::json> ServeRequests(const ServeOptions &options,
                                                 const std::vector<nlohmann::json> &requests) {
  std::string input;
  for (const nlohmann::json &r : requests) input += r.dump() + "\n";
  return ServeLines(options, input);
}

}  // namespace varstore::tool::testing
