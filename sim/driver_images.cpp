/*
 * Lets the tuning driver run either as code linked into the host program or as a loaded image,
 * against the same simulated processors. The Access functions are thin EFIAPI wrappers around the
 * host's port, MSR, CPUID and delay calls, and InstallProcessorAccess puts their addresses in a
 * table that an image finds by GUID. StartTuningDriver chooses the path from its directory
 * argument. A process-wide default directory, guarded by a mutex, is kept beside this.
 */
#include "sim/driver_images.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "core_tune/tuning_context.h"
#include "core_tune/tuning_handler.h"

#include "platform/audit_hook.h"
#include "platform/cpu_io.h"
#include "platform/guids.h"
#include "platform/processor_access.h"
#include "sim/smm_platform.h"

namespace sim {
namespace {
// The image calls these EFIAPI; they forward to the host backend of cpu_io.h
// (sim/cpu_io_sim.cpp), which serves the processor the calling thread stands
// for, as it does for the linked-in code.
UINT8 EFIAPI AccessIoRead8(UINT16 Port) { return IoRead8(Port); }
VOID EFIAPI AccessIoWrite8(UINT16 Port, UINT8 Value) { IoWrite8(Port, Value); }
UINT64 EFIAPI AccessReadMsr64(UINT32 Index) { return AsmReadMsr64(Index); }
VOID EFIAPI AccessWriteMsr64(UINT32 Index, UINT64 Value) { AsmWriteMsr64(Index, Value); }
VOID EFIAPI AccessCpuidEx(UINT32 Leaf, UINT32 SubLeaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  AsmCpuidEx(Leaf, SubLeaf, Eax, Ebx, Ecx, Edx);
}
VOID EFIAPI AccessPause(VOID) { CpuPause(); }
VOID EFIAPI AccessMicroSecondDelay(UINTN Microseconds) { MicroSecondDelay(Microseconds); }
VOID EFIAPI AccessAuditFailed(const char *Message) { PlatformAuditFailed(Message); }
}  // namespace

namespace {
std::mutex gDefaultLock;
// Unset means that the environment has not been consulted yet; an empty string is a real setting
// and means the linked-in code.
std::optional<std::string> gDefault;
}  // namespace

std::string DefaultDriverImages() {
  std::lock_guard<std::mutex> g(gDefaultLock);
  // The variable is read once, on the first call. If SetDefaultDriverImages ran earlier, gDefault
  // is already set and the environment is not consulted.
  if (!gDefault) {
    const char *v = std::getenv(kDriverImagesVariable);
    gDefault = v != nullptr ? std::string(v) : std::string();
  }
  return *gDefault;
}

void SetDefaultDriverImages(const std::string &dir) {
  std::lock_guard<std::mutex> g(gDefaultLock);
  gDefault = dir;
}

void InstallProcessorAccess(SmmPlatform &platform) {
  // The initializer below is positional, so its order must match the fields of
  // PROCESSOR_ACCESS_PROTOCOL.
  auto *p = static_cast<PROCESSOR_ACCESS_PROTOCOL *>(platform.AllocateSmramPool(sizeof(PROCESSOR_ACCESS_PROTOCOL)));
  *p = PROCESSOR_ACCESS_PROTOCOL{PROCESSOR_ACCESS_PROTOCOL_REVISION,
                                 AccessIoRead8,
                                 AccessIoWrite8,
                                 AccessReadMsr64,
                                 AccessWriteMsr64,
                                 AccessCpuidEx,
                                 AccessPause,
                                 AccessMicroSecondDelay,
                                 AccessAuditFailed};
  platform.InstallSystemConfigurationTable(gProcessorAccessProtocolGuid, p);
}

EFI_STATUS StartDriverImage(SmmPlatform &platform, const std::string &dir, const std::string &name,
                            std::unique_ptr<LoadedImage> &keep) {
  const std::string path = dir + "/" + name + ".efi";
  keep = LoadedImage::Load(platform, ReadImageFile(path), path);
  return keep->CallEntry(platform.ImageHandle(), platform.SystemTable());
}

EFI_STATUS StartTuningDriver(SmmPlatform &platform, const std::string &dir, std::unique_ptr<LoadedImage> &keep) {
  // Releases a previously held image before the new start; the assignment in StartDriverImage
  // would drop it only after the new image was loaded.
  keep.reset();
  if (dir.empty()) {
    TuningContextReset();
    return TuningDriverEntry(platform.ImageHandle(), platform.SystemTable());
  }
  InstallProcessorAccess(platform);
  return StartDriverImage(platform, dir, "core_tune_mm", keep);
}

}  // namespace sim
