// The options every command on an image shares, so that all commands spell
// them alike: the IMAGE positional, --store-config (the hand-over
// StoreConfig byte) and --json.
#pragma once

#include <cstdint>
#include <string>

#include "tools/command.h"
#include "tools/driver_session.h"
#include "tools/store_view.h"

namespace varstore::tool {

struct ImageOptions {
  std::string image;
  std::string storeConfig = "0";
  bool storeConfigGiven = false;  // --store-config was on the command line
  bool json = false;
};

// Adds IMAGE (required), --store-config BITS and --json to cmd.
void AddImageOptions(CLI::App *cmd, ImageOptions &o);

// The --store-config text as a byte; a usage error when it is not a number
// up to 0xFF or sets bits outside allowed.
uint8_t ParseStoreConfig(const std::string &text, uint8_t allowed = kReadableStoreConfig);

// The boot options of a command that boots the driver, with the image
// options' --store-config when it was given (it then overrides the machine
// configuration's store_config).
BootOptions BootOptionsFor(const ImageOptions &image, BootOptions boot);

// StoreView::Open with the options, printing its warning (if any) as one
// "varstore: warning: ..." line on the error stream.
StoreView OpenView(const ImageOptions &o, CommandIo &io);

}  // namespace varstore::tool
