// libFuzzer target: the varstore tool's own parsers of user input, through
// the commands that use them.
//
// Input byte 0 chooses what the rest is (its low two bits):
//   0  an NVRAM image file: parsed in memory by ParseNvramImage (the rules
//      ReadNvramImageFile applies to a file's bytes); an image it takes is
//      written to a file and one command runs on it, chosen by bits 2..3 of
//      byte 0: 0 `dump`, 2 `check` (the tool's own walks of the stored
//      image: no driver is booted), 1 or 3 `list --json` (boots the driver
//      on it). An input costs one command, and only a `list` input pays
//      for a boot;
//   1  `serve` request lines, to a session on a small formatted image
//      (read-only; at most four reboots, the input ends before a fifth);
//   2  a `--config` machine configuration file, for `list` on that image
//      (its PEI store, PEI variable list, built-in defaults ... reach the
//      driver's start-up);
//   3  a `--topology` file, for `tune` on that image.
// Every input runs on its own: the scratch image is made once per process
// and never written by a command (serve is read-only, list and tune only
// read), so a reproducer replays alone.
//
// Checked beyond the sanitizers: every command ends with exit 0, 1 or 2, and
// a failing one says why on stderr in lines of its own ("varstore: ..."); a
// serve session answers every request line with one JSON object line (a
// line that is no request included) and ends only at `quit` or the end of
// its input; no exception other than the tool's own errors leaves a command;
// an image the parser takes has one area, or two of the size it found.
//
// Campaign: scripts/fuzz tool_parsers_fuzz --seconds N (seeds from scripts/fuzz-seeds).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tools/cli.h"
#include "tools/command.h"
#include "tools/image_file.h"
#include "tools/serve_command.h"

namespace {

using varstore::tool::RunCli;
using varstore::tool::ToolError;

[[noreturn]] void Fail(const std::string &what, const std::string &detail = "") {
  std::fprintf(stderr, "tool_parsers_fuzz: %s\n%s\n", what.c_str(), detail.c_str());
  __builtin_trap();
}

// One scratch directory per process: the fixed image and the input file.
struct Scratch {
  std::string dir, image, input;
  Scratch() {
    char tmpl[] = "/tmp/tool_parsers_fuzz.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) Fail("no scratch directory");
    dir = tmpl;
    image = dir + "/small.bin";
    input = dir + "/input";
    std::ostringstream out, err;
    // 16 KiB: room for the reference platform's defaults and a few writes;
    // every boot on it (each serve session, list --config, tune) walks the
    // whole area, so a larger one only makes each input slower.
    if (RunCli({"create", image, "--size", "0x4000"}, out, err) != 0) Fail("create failed", err.str());
    // A variable to list and to read.
    if (RunCli({"set", image, "FuzzVar0-6d3f1a52-0b4e-4c8a-9a1d-2e57c033814f", "--attrs", "NV+BS+RT", "--data",
                "01020304"},
               out, err) != 0)
      Fail("set failed", err.str());
  }
  ~Scratch() {
    std::remove(input.c_str());
    std::remove(image.c_str());
    rmdir(dir.c_str());
  }
};

Scratch &TheScratch() {
  static Scratch s;
  return s;
}

void WriteInput(const std::string &path, const uint8_t *data, size_t size) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
}

// Runs one command and checks how it ended.
void Command(const std::vector<std::string> &args) {
  std::ostringstream out, err;
  const int exit = RunCli(args, out, err);
  std::string line = args.empty() ? "" : args[0];
  if (exit != 0 && exit != 1 && exit != 2) Fail(line + ": exit code " + std::to_string(exit), err.str());
  if (exit != 0) {
    const std::string e = err.str();
    if (e.empty() || e.back() != '\n') Fail(line + ": failed without a message line", e);
    std::istringstream lines(e);
    std::string l;
    while (std::getline(lines, l))
      if (l.rfind("varstore: ", 0) != 0) Fail(line + ": an error line without the tool's prefix", e);
  }
}

// Reboots one session runs at most: each is a whole start-up of the driver
// (milliseconds under ASan), and a session of dozens of them reaches nothing
// a few do not, while it would take the campaign's time (the fuzzer grows
// such sessions readily). The input ends before the first request past
// the bound, as if the session's input ended there.
constexpr size_t kMaxRebootsPerSession = 4;

std::string BoundedSession(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  size_t reboots = 0, at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    nlohmann::json request = nlohmann::json::parse(text.substr(at, end - at), nullptr, false);
    if (request.is_object() && request.contains("op") && request["op"] == "reboot" &&
        ++reboots > kMaxRebootsPerSession)
      return text.substr(0, at);
    at = end;
  }
  return text;
}

void ServeSession(const std::string &image, const uint8_t *data, size_t size) {
  const std::string text = BoundedSession(data, size);
  varstore::tool::ServeOptions options;
  options.image = image;
  options.readOnly = true;
  std::istringstream in(text);
  std::ostringstream out;
  try {
    varstore::tool::Serve(options, in, out);
  } catch (const ToolError &e) {
    Fail("serve refused its own image", e.what());
  } catch (const std::exception &e) {
    Fail("an exception left the serve session", e.what());
  }
  // Requests the session must have answered: every non-blank line up to the
  // first one that ended it (quit).
  size_t expected = 0;
  {
    std::istringstream lines(text);
    std::string l;
    while (std::getline(lines, l)) {
      if (l.find_first_not_of(" \t\r") == std::string::npos) continue;
      nlohmann::json request = nlohmann::json::parse(l, nullptr, false);
      if (request.is_object() && request.contains("op") && request["op"] == "quit") break;
      expected++;
    }
  }
  std::istringstream replies(out.str());
  std::string r;
  size_t answered = 0;
  while (std::getline(replies, r)) {
    nlohmann::json reply = nlohmann::json::parse(r, nullptr, false);
    if (!reply.is_object()) Fail("a serve reply is not a JSON object", r);
    answered++;
  }
  if (answered != expected)
    Fail("serve answered " + std::to_string(answered) + " of " + std::to_string(expected) + " requests", out.str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  Scratch &s = TheScratch();
  const uint8_t *rest = data + 1;
  const size_t n = size - 1;
  switch (data[0] & 3) {
    case 0: {
      try {
        varstore::tool::NvramImageFile f =
            varstore::tool::ParseNvramImage(std::vector<uint8_t>(rest, rest + n), s.input);
        if (f.areaSize == 0 || f.bytes.size() != (f.hasBackup ? 2 : 1) * f.areaSize) Fail("image file with a wrong area size");
      } catch (const ToolError &) {
        return 0;  // refused as an image: the commands refuse it the same way
      }
      WriteInput(s.input, rest, n);
      switch ((data[0] >> 2) & 3) {
        case 0: Command({"dump", s.input}); break;
        case 2: Command({"check", s.input}); break;
        default: Command({"list", s.input, "--json"}); break;
      }
      break;
    }
    case 1:
      ServeSession(s.image, rest, n);
      break;
    case 2:
      WriteInput(s.input, rest, n);
      Command({"list", s.image, "--config", s.input});
      break;
    case 3:
      WriteInput(s.input, rest, n);
      Command({"tune", s.image, "--topology", s.input});
      break;
  }
  return 0;
}
