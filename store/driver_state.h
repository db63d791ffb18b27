// State shared by every subsystem of varstore_mm: the platform references
// kept from start-up and the driver flags. The flags are bytes, false at
// start unless noted, and never cleared once set. (UntrustedSource, which
// changes on every call of the SMM variable protocol, is kept in the
// VarCheckInterface record: mm_interfaces/variable_check.h.)
#pragma once

#include "platform/platform_refs.h"

struct DriverFlags {
  BOOLEAN ReadyToLockReached;
  BOOLEAN AtRuntime;
  BOOLEAN NvLockFilterArmed;
  BOOLEAN BootServicesEnded;
  BOOLEAN RuntimeAccessCheck;  // true at start; switchable through BypassRuntimeAccessCheck
};

extern PlatformRefs *const gPlatform;
extern DriverFlags *const gFlags;
