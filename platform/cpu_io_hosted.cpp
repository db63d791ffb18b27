// Hosted backend of cpu_io.h and audit_hook.h, and the entry point of a
// hosted image: linked only into the hosted flavour of a PE32+ image (the one
// the simulator loads). Port I/O, MSRs, CPUID, the spin-loop pause, delays and
// the audit halt go through the processor-access protocol
// (platform/processor_access.h) that the entry finds by its GUID before it
// runs the driver's own entry. The locked compare-exchange stays an instruction: it is
// not privileged, and the host threads that stand for processors share the
// words it works on.
//
// The protocol pointer is the one file-level variable of the image outside
// the driver context: it belongs to this backend, not to the driver, and an
// image is loaded afresh for every start of the driver.
#include "platform/audit_hook.h"
#include "platform/cpu_io.h"
#include "platform/guids.h"
#include "platform/processor_access.h"
#include "platform/platform_refs.h"
#include "platform/system_table.h"

#ifndef HOSTED_DRIVER_ENTRY
#error "HOSTED_DRIVER_ENTRY names the driver's entry point (scripts/build-efi defines it)"
#endif

extern "C" EFI_STATUS EFIAPI HOSTED_DRIVER_ENTRY(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {
PROCESSOR_ACCESS_PROTOCOL *gProcessorAccess = 0;

BOOLEAN Complete(const PROCESSOR_ACCESS_PROTOCOL *P) {
  return P != 0 && P->Revision >= PROCESSOR_ACCESS_PROTOCOL_REVISION && P->IoRead8 != 0 && P->IoWrite8 != 0 &&
         P->ReadMsr64 != 0 && P->WriteMsr64 != 0 && P->CpuidEx != 0 && P->Pause != 0 &&
         P->MicroSecondDelay != 0 && P->AuditFailed != 0;
}

// The platform publishes the interface as an entry of the system table's
// configuration table, so that finding it calls no platform service: the
// driver's own calls to the services are the first the platform sees, as
// with the firmware flavour.
PROCESSOR_ACCESS_PROTOCOL *LocateProcessorAccess(EFI_SYSTEM_TABLE *SystemTable) {
  if (SystemTable == 0) return 0;
  return (PROCESSOR_ACCESS_PROTOCOL *)FindConfigurationTable(SystemTable->ConfigurationTable,
                                                              SystemTable->NumberOfTableEntries,
                                                              &gProcessorAccessProtocolGuid);
}
}  // namespace

// Without the protocol the image could not touch a port or an MSR, so it does
// not start: the driver's entry never runs.
extern "C" EFI_STATUS EFIAPI HostedImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  PROCESSOR_ACCESS_PROTOCOL *P = LocateProcessorAccess(SystemTable);
  if (!Complete(P)) return EFI_UNSUPPORTED;
  gProcessorAccess = P;
  return HOSTED_DRIVER_ENTRY(ImageHandle, SystemTable);
}

UINT8 IoRead8(UINT16 Port) { return gProcessorAccess->IoRead8(Port); }
VOID IoWrite8(UINT16 Port, UINT8 Value) { gProcessorAccess->IoWrite8(Port, Value); }
UINT64 AsmReadMsr64(UINT32 Index) { return gProcessorAccess->ReadMsr64(Index); }
VOID AsmWriteMsr64(UINT32 Index, UINT64 Value) { gProcessorAccess->WriteMsr64(Index, Value); }
VOID AsmCpuidEx(UINT32 Leaf, UINT32 SubLeaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  gProcessorAccess->CpuidEx(Leaf, SubLeaf, Eax, Ebx, Ecx, Edx);
}
VOID CpuPause(VOID) { gProcessorAccess->Pause(); }
VOID MicroSecondDelay(UINTN Microseconds) { gProcessorAccess->MicroSecondDelay(Microseconds); }

UINT64 InterlockedCompareExchange64(volatile UINT64 *Value, UINT64 Compare, UINT64 Exchange) {
  __asm__ __volatile__("lock cmpxchgq %2, %1" : "+a"(Compare), "+m"(*Value) : "r"(Exchange) : "memory", "cc");
  return Compare;
}

[[noreturn]] VOID PlatformAuditFailed(const char *Message) {
  gProcessorAccess->AuditFailed(Message);
  for (;;) {
  }
}
