/*
 * Fills the driver's global platform references from the simulated platform, clearing them first
 * so that no pointer from an earlier binding survives. The SMM state is queried early because the
 * choice of Smst and runtime services depends on it.
 */
#include "sim/varstore_binding.h"

#include <cstring>

#include "platform/guids.h"
#include "store/driver_state.h"

namespace sim {

void BindVarstorePlatform(SmmPlatform &platform) {
  PlatformRefs &r = *gPlatform;
  std::memset(&r, 0, sizeof r);
  r.ImageHandle = platform.ImageHandle();
  r.SystemTable = platform.SystemTable();
  r.BootServices = platform.BootServices();
  BOOLEAN inSmm = FALSE;
  platform.SmmBase2()->InSmm(platform.SmmBase2(), &inSmm);
  r.InSmm = inSmm;
  if (inSmm) r.Smst = platform.Smst();
  r.RuntimeServices = platform.SmmRuntimeServices() != nullptr && inSmm ? platform.SmmRuntimeServices()
                                                                        : platform.RuntimeServices();
  const auto &d = platform.SmramDescriptors();
  // The driver state gets its own pool copy of the descriptors, which is not freed here, so each
  // call allocates a new one.
  r.SmramRanges = static_cast<EFI_SMRAM_DESCRIPTOR *>(platform.AllocateBootPool(d.size() * sizeof d[0]));
  std::memcpy(r.SmramRanges, d.data(), d.size() * sizeof d[0]);
  r.SmramRangeCount = d.size();
  r.HobList = platform.FindSystemConfigurationTable(gHobListGuid);
  r.DxeServices = static_cast<DXE_SERVICES *>(platform.FindSystemConfigurationTable(gEfiDxeServicesTableGuid));
  r.BufferValidation = platform.FindSmmProtocol(gSmmBufferValidationProtocolGuid);
}

}  // namespace sim
