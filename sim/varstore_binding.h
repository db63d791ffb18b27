// Binds varstore_mm's platform references (gPlatform) to the simulated
// platform without running the driver entry, for tests of the lower layers
// (store, flash, write engine) that allocate SMRAM, read the HOB list or report
// status codes through the platform.
//
// What it fills is what the entry's library set-up and DriverInit keep:
// ImageHandle, SystemTable, BootServices, RuntimeServices (the SMM runtime
// services table when the SMST configuration table has one, else the system
// table's), Smst, InSmm, the SMRAM-range list (allocated from boot-services
// pool, as the driver does), HobList, DxeServices and BufferValidation. The
// status-code protocol is left to be located on first use, so reports go
// through the platform's recording protocols.
//
// Call VarstoreContextReset() first when a fresh driver is wanted; binding
// changes nothing but gPlatform.
#pragma once

#include "sim/smm_platform.h"

namespace sim {

void BindVarstorePlatform(SmmPlatform &platform);

}  // namespace sim
