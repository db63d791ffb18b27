// Why the booted driver refused an authenticated write, in words a firmware
// engineer can act on: the authenticated-write check answers only a status
// (EFI_UNSUPPORTED, EFI_SECURITY_VIOLATION, EFI_INVALID_PARAMETER), so the
// tool goes through the same decisions again on the request it sent, with
// the driver's own state (the stored counter and signer, the enrolled keys,
// the service binding) and the platform's signature service.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/uefi_base.h"
#include "tools/var_naming.h"

namespace varstore::tool {

class DriverSession;

// The reason, or "" when the refusal is not the authenticated-write check's
// (the variable and the write are not authenticated, or no rule of the check
// explains the status). Asks the session's booted driver: call it right after
// the refused SetVariable, before anything else changes the store.
std::string WhyAuthenticatedWriteRefused(DriverSession &session, const VariableId &id, uint32_t attributes,
                                         const std::vector<uint8_t> &data, EFI_STATUS status);

}  // namespace varstore::tool
