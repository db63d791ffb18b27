// varstore serve IMAGE: a session with the booted driver, for a test harness.
//
// The image is loaded into the flash of a simulated reference machine
// (sim/machine.h), varstore_mm's entry point runs on it, the machine is taken
// to the asked phase, and then every request comes as one JSON object per
// input line; each gets one JSON object per output line. Variable requests
// are forwarded by the boot-time NVRAM driver stand-in through the
// communication buffer, exactly as the operating system's calls reach the
// firmware; `smi` reaches any registered SMI handler.
//
// Requests ("op" and its fields; names are UTF-8, GUIDs 8-4-4-4-12, data hex,
// attributes a number or NV+BS+RT...; "guid" defaults to the EFI
// global-variable GUID):
//   get   name [guid] [size]          -> status, attributes, size, data
//   set   name [guid] attributes data -> status
//   next  [name guid] [size]          -> status, size, name, guid
//   list                              -> status, variables [{name, guid}]
//   query attributes                  -> status, maximum, remaining, maximum_variable
//   lock  name [guid]                 -> status
//   enable-nv-lock                    -> status
//   raw   request (hex) [misalign]    -> response (hex): any bytes to the variable handler
//   smi   handler data [misalign] [in_smram] -> return (the SMM core's status), data
//   event name (ready-to-lock, end-of-pre-boot, signature-service,
//         exit-boot-services)         -> status; each event is raised once
//   ready-to-lock | exit-boot-services -> as event with that name
//   reboot                            -> status (DriverEntry's), events {name: status}
//   save                              -> saved (whether IMAGE was rewritten)
//   flash-ops                         -> flash_ops
//   cut   after [seed]                -> armed, at
//   quit
// Every reply carries the request's "id" when it had one. A line that is not
// such a request gets {"error": "..."}; the session goes on.
//
// Power loss. `cut` arms a tear of the after-th mutating flash operation from
// now (after 0 disarms), counted over everything that follows, a reboot's
// start-up included. The request under which it fires answers
// {"error":"power lost"}, and so does every request until `reboot`.
//
// Write-back. At the end (end of input or quit) the flash areas are written
// to IMAGE when, and only when, a request succeeded and changed the flash
// (its status EFI_SUCCESS and the mutating operation count grew; a reboot
// counts by DriverEntry's status), `save` was asked, or the power was cut;
// never with --read-only.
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
  bool force = false;  // write back even a file the user may not write
};

// Runs one session; ToolError for an unusable image, configuration or phase,
// or a driver that does not start.
void Serve(const ServeOptions &options, std::istream &in, std::ostream &out);

}  // namespace varstore::tool
