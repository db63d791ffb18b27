/*
 * Binds the shared options to a caller's ImageOptions and turns the StoreConfig text into a byte
 * only when boot options or a view are requested. CLI11 writes through the bound references while
 * parsing, so the struct must live at least that long.
 */
#include "tools/image_options.h"

#include <CLI/CLI.hpp>

#include "tools/output_format.h"

namespace varstore::tool {

void AddImageOptions(CLI::App *cmd, ImageOptions &o) {
  cmd->add_option("IMAGE", o.image, "NVRAM image: one area, or a main and a backup area back to back")
      ->required()
      ->type_name("FILE");
  cmd->add_option("--store-config", o.storeConfig,
                  "the hand-over StoreConfig byte that orders the stores: 0x01 MfgDefaults first, "
                  "0x04 StdDefaults before the main store (default 0)")
      ->type_name("BITS")
      ->each([&o](const std::string &) { o.storeConfigGiven = true; });
  cmd->add_flag("--json", o.json, "print JSON");
}

uint8_t ParseStoreConfig(const std::string &text, uint8_t allowed) {
  size_t used = 0;
  unsigned long value = 0;
  try {
    // Base 0 takes the radix from the prefix: "0x05" gives 5, "010" gives 8. No digits or overflow
    // throws.
    value = std::stoul(text, &used, 0);
  } catch (const std::exception &) {
    used = 0;
  }
  // Empty text needs its own test, since used and size would both be 0; "5x" stops at used 1 of 2.
  if (text.empty() || used != text.size() || text[0] == '-' || value > 0xFF) {
    BadInput("malformed --store-config '" + text + "' (expected a byte, e.g. 0x05)");
  }
  // With allowed 0x05, a value of 0x06 leaves 0x02 and is refused.
  if (value & ~static_cast<unsigned long>(allowed)) {
    BadInput("--store-config " + text + ": only the bits " + HexNumber(allowed, 2) + " apply here" +
             (allowed == kReadableStoreConfig ? " (0x01 MfgDefaults, 0x04 defaults first)" : ""));
  }
  return static_cast<uint8_t>(value);
}

BootOptions BootOptionsFor(const ImageOptions &image, BootOptions boot) {
  if (image.storeConfigGiven) boot.storeConfig = ParseStoreConfig(image.storeConfig);
  return boot;
}

StoreView OpenView(const ImageOptions &o, CommandIo &io) {
  StoreView view = StoreView::Open(o.image, ParseStoreConfig(o.storeConfig));
  if (!view.Warning().empty()) io.err << "varstore: warning: " << view.Warning() << '\n';
  return view;
}

}  // namespace varstore::tool
