// State shared by every subsystem of varstore_mm: the platform references
// kept from start-up and the driver flags. The flags are bytes, false at
// start unless noted, and never cleared once set.
#pragma once

#include "platform/platform_refs.h"

struct DriverFlags {
  BOOLEAN ReadyToLockReached;
  BOOLEAN AtRuntime;
  BOOLEAN NvLockFilterArmed;
  BOOLEAN BootServicesEnded;
  BOOLEAN RuntimeAccessCheck;  // true at start; switchable through BypassRuntimeAccessCheck
  BOOLEAN UntrustedSource;     // 1 except while a request from the SMM variable protocol runs
};

extern PlatformRefs *const gPlatform;
extern DriverFlags *const gFlags;
