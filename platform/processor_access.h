// The processor-access protocol: what the hosted flavour of a driver image
// calls in place of the privileged instructions (port I/O, MSRs, CPUID) and of
// the processor's halt. A host process cannot execute those, so the platform
// that runs a hosted image (the simulator) publishes this interface before it
// calls the entry point, as the entry of the system table's configuration
// table named gProcessorAccessProtocolGuid; the image's entry finds it there
// (a lookup that calls no platform service, so the driver's own service calls
// are the first the platform sees, as with the firmware flavour) and its
// cpu_io.h backend calls through it (platform/cpu_io_hosted.cpp). The firmware flavour of the same image never
// looks for it: it executes the instructions (platform/cpu_io_hw.cpp).
//
// Every member is required. Pause stands for the PAUSE of a spin loop: on the
// host it gives the processor up, so that the host threads that stand for
// other processors make progress. AuditFailed does not return.
#pragma once

#include "platform/uefi_base.h"

inline constexpr UINT64 PROCESSOR_ACCESS_PROTOCOL_REVISION = 1;

struct PROCESSOR_ACCESS_PROTOCOL {
  UINT64 Revision;
  UINT8(EFIAPI *IoRead8)(UINT16 Port);
  VOID(EFIAPI *IoWrite8)(UINT16 Port, UINT8 Value);
  UINT64(EFIAPI *ReadMsr64)(UINT32 Index);
  VOID(EFIAPI *WriteMsr64)(UINT32 Index, UINT64 Value);
  // Any output pointer may be null.
  VOID(EFIAPI *CpuidEx)(UINT32 Leaf, UINT32 SubLeaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx);
  VOID(EFIAPI *Pause)(VOID);
  VOID(EFIAPI *MicroSecondDelay)(UINTN Microseconds);
  VOID(EFIAPI *AuditFailed)(const char *Message);
};
