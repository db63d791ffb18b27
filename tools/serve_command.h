// varstore serve IMAGE: a session with the booted driver.
//
// The image is loaded into the flash of a simulated reference machine
// (sim/machine.h), varstore_mm's entry point runs on it, the machine is taken
// to the asked phase, and then every request comes as one JSON object per
// input line and is forwarded by the boot-time NVRAM driver stand-in through
// the communication buffer, exactly as the operating system's calls reach the
// firmware. Each request gets one JSON object per output line. At the end of
// the input (or {"op":"quit"}) the flash areas are written back to IMAGE,
// unless --read-only.
//
// Requests ("op" and its fields; names are UTF-8, GUIDs 8-4-4-4-12, data hex,
// attributes a number or NV+BS+RT...):
//   get   name guid [size]           -> status, attributes, size, data
//   set   name guid attributes data  -> status
//   next  name guid [size]           -> status, name, guid, size
//   list                             -> status, variables [{name, guid}]
//   query attributes                 -> status, maximum, remaining, maximum_variable
//   lock  name guid                  -> status
//   exit-boot-services | enable-nv-lock -> status
//   ready-to-lock                    -> status (the platform event)
//   raw   request (hex) [misalign]   -> response (hex): any bytes as a buffer
//   quit
// A line that is not such a request gets {"error": "..."}; the session goes on.
#pragma once

#include <istream>
#include <optional>
#include <ostream>
#include <string>

namespace varstore::tool {

struct ServeOptions {
  std::string image;
  std::optional<std::string> config;  // a machine configuration (JSON file)
  std::string phase = "boot";         // boot, locked (after ready-to-lock), runtime
  bool readOnly = false;
};

// Runs one session; ToolError for an unusable image, configuration or phase,
// or a driver that does not start.
void Serve(const ServeOptions &options, std::istream &in, std::ostream &out);

}  // namespace varstore::tool
