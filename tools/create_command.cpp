// create: writes a formatted, empty NVRAM image (one area, or a main area and
// an erased backup area after it). It refuses to replace an existing file
// unless --force is given.
#include <CLI/CLI.hpp>
#include <filesystem>

#include "tools/area_format.h"
#include "tools/command.h"
#include "tools/image_file.h"
#include "tools/output_format.h"

namespace varstore::tool {
namespace {

struct CreateOptions {
  std::string image;
  std::string size = "0x30000";
  bool backup = false;
  bool force = false;
};

uint64_t ParseAreaSize(const std::string &text) {
  size_t used = 0;
  unsigned long long value = 0;
  try {
    value = std::stoull(text, &used, 0);
  } catch (const std::exception &) {
    used = 0;
  }
  if (text.empty() || used != text.size() || text[0] == '-') {
    BadInput("malformed --size '" + text + "' (expected bytes, e.g. 0x30000)");
  }
  if (value == 0 || value % kAreaBlockSize != 0 || value > kMaxAreaSize) {
    BadInput("--size " + text + ": an area is a whole number of 4 KiB blocks, at most " + HexNumber(kMaxAreaSize) +
             " bytes");
  }
  return value;
}

void RunCreate(const CreateOptions &o, CommandIo &io) {
  const uint64_t size = ParseAreaSize(o.size);
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::exists(o.image, ec) && !o.force) Fail(o.image + " already exists (use --force to replace it)");

  std::vector<uint8_t> bytes = FormatEmptyArea(size);
  if (o.backup) bytes.resize(2 * size, 0xFF);  // an erased backup area: the first rewrite fills it

  WriteFileAtomically(o.image, bytes);
  io.out << "created " << o.image << ": " << (o.backup ? "main and backup area" : "one area") << " of "
         << HexNumber(size) << " bytes\n";
}

}  // namespace

void RegisterCreateCommands(CLI::App &app, CommandIo &io) {
  auto o = std::make_shared<CreateOptions>();
  CLI::App *cmd = app.add_subcommand("create", "write a formatted, empty NVRAM image");
  cmd->add_option("IMAGE", o->image, "the image file to write")->required()->type_name("FILE");
  cmd->add_option("--size", o->size, "bytes per area, a multiple of 4 KiB (default 0x30000)")->type_name("BYTES");
  cmd->add_flag("--backup", o->backup, "add an erased backup area after the main one");
  cmd->add_flag("--force", o->force, "replace an existing file");
  cmd->callback([o, &io] { RunCreate(*o, io); });
}

}  // namespace varstore::tool
