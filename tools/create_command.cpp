// create: writes a formatted, empty NVRAM image (one area, or a main area and
// an erased backup area after it). It refuses to replace an existing file
// unless --force is given, and areas larger than the reference platform
// boots.
#include <CLI/CLI.hpp>
#include <cctype>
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

// The largest area the reference machine boots. Its 32 MiB of SMRAM
// (sim::MemoryLayout) must hold, for an area of S bytes, three scratch slots
// of S bytes each (a rewrite builds the new store in one while the others
// hold copies), the main store image of S bytes, the 64 KiB volatile store,
// the certificate check's 64 KiB work pool and the driver's own pool
// allocations; at 0x7F8000 and above the start-up fails with
// EFI_OUT_OF_RESOURCES. (Near the limit the name cache's 64 KiB pool no
// longer fits; the driver then searches the stores instead.)
constexpr uint64_t kLargestBootableArea = 0x7F7000;

// Bytes, in decimal or 0x-hex, optionally with a K or M suffix (KiB, MiB;
// neither is a hex digit, so 0x10K is 16 KiB).
uint64_t ParseAreaSize(const std::string &text) {
  std::string number = text;
  uint64_t unit = 1;
  const char last = number.empty() ? 0 : static_cast<char>(std::toupper(static_cast<unsigned char>(number.back())));
  if (last == 'K' || last == 'M') {
    unit = last == 'K' ? 1024 : 1024 * 1024;
    number.pop_back();
  }
  size_t used = 0;
  unsigned long long value = 0;
  try {
    value = std::stoull(number, &used, 0);
  } catch (const std::exception &) {
    used = 0;
  }
  if (number.empty() || used != number.size() || !std::isdigit(static_cast<unsigned char>(number[0]))) {
    BadInput("malformed --size '" + text + "' (expected bytes, e.g. 0x30000, 192K or 1M)");
  }
  if (value > kMaxAreaSize) value = kMaxAreaSize + kAreaBlockSize;  // too large either way; no overflow
  value *= unit;
  if (value == 0 || value % kAreaBlockSize != 0) {
    BadInput("--size " + text + ": an area is a whole number of 4 KiB blocks");
  }
  if (value > kLargestBootableArea) {
    BadInput("--size " + text + ": the reference platform boots areas of at most " + HexNumber(kLargestBootableArea) +
             " bytes (its 32 MiB of SMRAM holds the store four times over); nothing was written");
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
  cmd->add_option("--size", o->size,
                  "bytes per area: a multiple of 4 KiB, decimal, 0x-hex or with a K/M suffix (default 0x30000, at "
                  "most " + HexNumber(kLargestBootableArea) + ")")
      ->type_name("BYTES");
  cmd->add_flag("--backup", o->backup, "add an erased backup area after the main one");
  cmd->add_flag("--force", o->force, "replace an existing file");
  cmd->callback([o, &io] { RunCreate(*o, io); });
}

}  // namespace varstore::tool
