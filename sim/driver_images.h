// Starting the drivers from their PE32+ image files instead of the code linked
// into the host program.
//
// A directory of hosted images (scripts/build-efi writes build/efi/hosted/)
// holds varstore_mm.efi and core_tune_mm.efi. A platform that starts a hosted
// image publishes the processor-access interface first (InstallProcessorAccess):
// the image's entry locates it and its port, MSR and CPUID accesses then reach
// the same simulated processors and port bus as the linked-in code's do
// (sim/cpu_backend.h).
//
// The process default (DefaultDriverImages) is what VARSTORE_DRIVER_IMAGES
// names (the image run of the test suite sets it) until
// SetDefaultDriverImages changes it (the tool's --images); MachineConfig and
// StartTuningDriver take it as their default. Empty: the linked-in code.
#pragma once

#include <memory>
#include <string>

#include "sim/pe_loader.h"

namespace sim {

inline constexpr const char *kDriverImagesVariable = "VARSTORE_DRIVER_IMAGES";

std::string DefaultDriverImages();
void SetDefaultDriverImages(const std::string &dir);

// Publishes the processor-access interface (platform/processor_access.h) as
// the system configuration table entry of its GUID; the interface lives in
// the platform's SMRAM.
void InstallProcessorAccess(SmmPlatform &platform);

// Loads DIR/NAME.efi into the platform's SMRAM and calls its entry point with
// the platform's image handle and system table; `keep` holds the image from
// before the call (the driver's handlers live in it). Throws PeImageError
// when the file is missing or refused.
EFI_STATUS StartDriverImage(SmmPlatform &platform, const std::string &dir, const std::string &name,
                            std::unique_ptr<LoadedImage> &keep);

// Starts core_tune_mm on the platform: TuningDriverEntry when `dir` is empty,
// else DIR/core_tune_mm.efi as above (processor access installed first).
EFI_STATUS StartTuningDriver(SmmPlatform &platform, const std::string &dir, std::unique_ptr<LoadedImage> &keep);

}  // namespace sim
